// The printer server's single state (see printer_state.h).
#include "printserver/printer_state.h"

#include <cstdlib>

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
