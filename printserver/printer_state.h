// The printer server's state: options, the five port records, the workstation rows of
// TES.CFG, the form table, the print buffers and the work areas of the request being
// handled. One instance; only the request loop's thread touches it (ServiceStop only sets
// stopRequested).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cprb.h"

constexpr unsigned PORT_COUNT = 5;         // port 0 parallel or network, 1 to 4 serial
constexpr uint16_t NO_ROW = 255;
constexpr unsigned WORKSTATION_ROWS_MAX = 250;
constexpr unsigned PARAMETER_SIZE = 26;    // request parameter copy and reply parameter block
constexpr unsigned BUFFER_UNIT = 1568;     // bytes of a print buffer per unit of the factor
constexpr unsigned BUFFER_FACTOR_MAX = 9;

constexpr char PORT_OPEN = 'O';
constexpr char PORT_CLOSED = 'C';
constexpr char ROW_READY = 'R';
constexpr char ROW_ASSIGNED = 'A';

struct ServerOptions {
  bool trace = false;
  bool performance = false;
  bool networkPrinter = false;
  bool parallelAttached = true;
  bool raw = false;
  unsigned bufferFactor = 1;
  bool alternateEod = false;
  bool tiverno = false;
  bool posPrinter = false;
  bool topaRems = false;
  bool noAutoNewLine = false;
};

struct LineSettings {
  uint32_t codePage = 437;
  uint32_t baudRate = 9600;
  uint32_t stopBits = 2;
  uint32_t comPort = 0;
};

// What one request did on its port: read by the status rules of the next request.
struct RequestRecord {
  uint16_t function = 0;
  uint16_t code = 0;
  uint16_t exceptionWord = 0;
  uint16_t errorWord = 0;
  uint16_t thirdWord = 0;
};

struct PortRecord {
  uint32_t handle = 0;
  uint16_t ownerRow = NO_ROW;
  char state = 0;
  LineSettings line;
  bool notShared = false;
  bool autoStart = false;
  // Document, keys and panel as the last status showed them.
  bool documentPresent = false;
  bool endOfDocument = false;
  bool mediaEjected = false;
  bool powerOnDone = false;
  bool noNewStatus = false;
  bool stopKey = false;
  bool startSelected = false;
  char startKeyPressed = ' ';
  bool startKeyEarlier = false;
  bool pending = false;
  bool timerFlag = false;
  bool panelFitted = false;
  char keyState = ' ';
  uint16_t lineCount = 0;
  // Printer variables, read at the first open.
  uint8_t printerData[8] = {};
  uint16_t porStatus = 0;
  uint16_t microcodeLevel = 0;
  uint16_t printerId = 0;
  uint16_t realPrinterId = 0;
  uint16_t featureWord = 0;
  uint8_t stripeVariables[48] = {};
  bool variablesRead = false;
  bool stripeSelected = false;
  char printerType = 0;
  uint8_t features[3] = {};
  bool formDefined = false;
  bool journalMedia = false;          // the form's media is a journal
  uint8_t stripePositionCode = 0;     // of the stripe form
  bool stripeDoubleRecording = false;
  uint16_t font = 0;  // the font last set: the device reports the code page alone
  RequestRecord records[2];
  uint8_t currentRecord = 0;
};

struct WorkstationRow {
  char id[2];
  char suffix[2];
  uint16_t owner;  // origin process id of the "OP" that assigned the port
  uint16_t port;
  char startKey;   // ' ', 'A' or 'B'
  char state;      // ROW_READY or ROW_ASSIGNED
};

struct FormTable {
  uint16_t recordSize = 0;
  uint16_t count = 0;
  std::vector<uint8_t> records;
};

struct PrinterServer {
  ServerOptions options;
  PortRecord ports[PORT_COUNT];
  WorkstationRow rows[WORKSTATION_ROWS_MAX];
  uint16_t rowCount = 0;
  FormTable forms;
  uint8_t* buffers[PORT_COUNT] = {};
  size_t bufferSize = 0;
  bool memoryHeld = false;
  // The request being handled.
  CPRB* block = nullptr;
  uint16_t callerRow = NO_ROW;
  unsigned port = 0;  // the port the request works on
  uint8_t requestParameter[PARAMETER_SIZE] = {};
  uint8_t replyParameter[PARAMETER_SIZE] = {};
  std::atomic<bool> stopRequested{false};
};

PrinterServer& printerServer();
// Back to the state before start-up (tests run several start-ups in one process).
void resetPrinterServer();
// The buffers and the form table, released once (at "ES", at the stop, after a failed start).
void releasePrinterMemory();

inline RequestRecord& currentRecord(PortRecord& port) { return port.records[port.currentRecord]; }
inline RequestRecord& previousRecord(PortRecord& port) {
  return port.records[port.currentRecord ^ 1];
}
