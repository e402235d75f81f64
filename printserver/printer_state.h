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
  bool printQueue = false;  // a network printer is a CUPS queue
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

constexpr unsigned TAB_RACK_SIZE = 28;

// A form as "DF" left it: media, geometry, spacing and the stripe options.
struct FormState {
  char media = 0;               // 'P' passbook, 'C' cut form, 'J' journal, 0 none
  uint8_t pageLength = 0;       // lines
  uint8_t warningLine = 0;      // 0: none
  uint8_t foldLine = 0;         // passbook: line (horizontal) or column (vertical) of the fold
  uint8_t foldSkip = 0;         // lines or characters skipped at the fold
  char foldOrientation = 'H';
  uint8_t initialLine = 0;
  uint8_t initialStep = 0;
  uint8_t leftMargin = 0;
  uint8_t rightMargin = 0;       // 0: none; set by ESC 'X' on the printers that take it
  uint8_t lineLength = 0;       // characters at the form's own spacing
  bool startKeyRequired = false;
  bool autoStart = true;
  bool autoNewLine = false;
  uint8_t lineEnd = 0x0A;       // line feed or form feed
  uint8_t printMode = 0;
  bool printAttributes[3] = {};
  uint8_t cpi = 10, lpi = 6;    // of the form; the formatter follows changes in PrintPosition
  uint8_t previousCpi = 10, previousLpi = 6;
  bool doubledSpacing = false;
  bool skipInitialisation = false;
  // The stripe form.
  bool stripeForm = false;
  uint8_t stripePosition = 0;   // 1 to 4; odd the maker's format, even ISO/DIN
  bool stripeDisplaced = false, stripeInterlock = false, stripeOption = false;
  uint8_t stripeByte2 = 0;
  uint16_t stripeAttributes = 0;
};

// Where the formatter stands on the form, and what the current write added.
struct PrintPosition {
  uint16_t line = 0;            // lines from the top of the form
  uint32_t verticalSteps = 0;   // 1/216 inch
  uint16_t column = 0;
  uint16_t tabColumnBefore = 0; // the column before the last horizontal tab
  bool afterTab = false;
  uint8_t cpi = 10, lpi = 6;
  uint16_t stepsPerLine = 36;
  uint16_t charactersPerLine = 0;
  uint16_t linesPerPage = 0;
  bool doubleWidth = false;
  bool lineOverrun = false;
  bool variableSpacing = false; // ESC '2' met in this write
  bool foldPassed = false;
  uint8_t eodState = 0;         // 0 none, 1 warning line passed, 2 end, 3 print after the end
  uint8_t verticalTabs[TAB_RACK_SIZE] = {};
  uint8_t horizontalTabs[TAB_RACK_SIZE] = {};
  uint8_t verticalTabCount = 0, horizontalTabCount = 0;
  uint16_t graphicCount = 0, controlCount = 0, insertedCount = 0;
  std::vector<uint8_t> overflow; // data held back after a size overflow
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
  uint8_t lineSpacingFactor = 1;  // 2 when the printer's switches double every line
  uint8_t stripeVariables[48] = {};
  bool variablesRead = false;
  bool stripeSelected = false;
  char printerType = 0;
  uint8_t features[3] = {};
  bool formDefined = false;
  bool journalMedia = false;          // the form's media is a journal
  uint8_t stripePositionCode = 0;     // of the stripe form
  bool stripeDoubleRecording = false;
  uint8_t lineOptions = 0;       // "LL": bits 0, 1 and 3
  bool atStripePosition = false; // the form stands at the stripe position
  uint16_t font = 0;  // the font last set: the device reports the code page alone
  FormState form;
  PrintPosition print;
  uint16_t transactionCount = 0; // print writes since the document began
  bool stopKeyHistory = false;   // a stop key seen by an earlier state rule
  bool journalPresent = false, journalPaperLow = false, journalFeature = false;
  bool endOfInquiry = false;
  char stripeReadFormat = 0;
  uint16_t stripeCount = 0;
  uint16_t lastWriteResult = 0, lastReadResult = 0;
  uint16_t pendingFunction = 0;  // "WR" or "WE" while pending
  uint16_t pendingCount = 0;
  uint16_t serverAddedBytes = 0; // bytes of the last write the server itself added
  uint8_t dfProgress = 0;
  uint8_t stripeReadAttributes[5] = {}, stripeWriteAttributes[5] = {};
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
// A workstation row at the end of the table, ready (the table has room: the caller checks).
WorkstationRow& addWorkstationRow(const char* id, const char* suffix, uint16_t port, char startKey);
// The five print buffers of factor x 1,568 bytes, zeroed; false without memory.
bool holdPrintBuffers(unsigned factor);
// The buffers and the form table, released once (at "ES", at the stop, after a failed start).
void releasePrinterMemory();

inline RequestRecord& currentRecord(PortRecord& port) { return port.records[port.currentRecord]; }
inline RequestRecord& previousRecord(PortRecord& port) {
  return port.records[port.currentRecord ^ 1];
}
inline const RequestRecord& currentRecord(const PortRecord& port) {
  return port.records[port.currentRecord];
}
inline const RequestRecord& previousRecord(const PortRecord& port) {
  return port.records[port.currentRecord ^ 1];
}
