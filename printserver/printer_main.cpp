// PRR3Q8, the financial printer server: a server program under the service wrapper that
// owns the branch's passbook and form printers and serves the workstations assigned to them
// in TES.CFG. Single-threaded: one request at a time, in arrival order.
#include <cstring>

#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/request_loop.h"
#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"

// Runs on the wrapper's control thread: the loop does the clean-up on its own thread.
void ServiceStop() { requestPrinterStop(); }

int ServerMain(int argc, char** argv) {
  if (uint32_t rc = startPrinterServer(argc, argv)) return int(rc);
  char names[9];
  std::memcpy(names, PRINTER_SERVER_NAME, sizeof names);
  ServerNames record{8, names};
  if (uint16_t rc = SRVINIT32(1, 0, 0, &record)) {
    traceLine("Exit  after SRVINIT %04X", rc);
    releasePrinterMemory();
    return rc;
  }
  if (traceIsOn()) {
    traceLine(" ");
    traceFileList("*.pch", "Listing of *.PCH Files");
    traceFileList("*.dcp", "Listing of *.DCP Files");
    traceFileList("*.dll", "Listing of *.DLL Files");
    traceLine(" ");
  }
  return runRequestLoop();
}
