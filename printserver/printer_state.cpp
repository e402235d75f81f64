// The printer server's single state (see printer_state.h).
#include "printserver/printer_state.h"

#include <cstdlib>
#include <cstring>

// Keeps the server's one state, built on the first call and handed out by reference. Start-up adds
// rows and claims the print buffers in it. Releasing frees the buffers and empties the form table,
// and a reset releases first, then puts options, ports and request fields back to their start
// values.
PrinterServer& printerServer() {
  static PrinterServer server;
  return server;
}

void releasePrinterMemory() {
  PrinterServer& s = printerServer();
  for (uint8_t*& buffer : s.buffers) {
    std::free(buffer);
    buffer = nullptr;
  }
  s.bufferSize = 0;
  s.forms = FormTable{};
  s.memoryHeld = false;
}

void resetPrinterServer() {
  releasePrinterMemory();
  PrinterServer& s = printerServer();
  s.options = ServerOptions{};
  for (PortRecord& port : s.ports) port = PortRecord{};
  s.rowCount = 0;
  s.block = nullptr;
  s.callerRow = NO_ROW;
  s.port = 0;
  s.stopRequested = false;
}

WorkstationRow& addWorkstationRow(const char* id, const char* suffix, uint16_t port, char startKey) {
  PrinterServer& s = printerServer();
  WorkstationRow& row = s.rows[s.rowCount++];
  std::memcpy(row.id, id, 2);
  std::memcpy(row.suffix, suffix, 2);
  row.owner = 0;
  row.port = port;
  row.startKey = startKey;
  row.state = ROW_READY;
  return row;
}

bool holdPrintBuffers(unsigned factor) {
  PrinterServer& s = printerServer();
  // Factor 9 gives 9 x 1,568 = 14,112 bytes for each port.
  s.bufferSize = size_t(factor) * BUFFER_UNIT;
  s.memoryHeld = true;
  for (uint8_t*& buffer : s.buffers) {
    buffer = static_cast<uint8_t*>(std::calloc(1, s.bufferSize));
    // Buffers already claimed stay in place for releasePrinterMemory to free.
    if (!buffer) return false;
  }
  return true;
}
