// Sessions on the ports (see sessions.h).
#include "printserver/sessions.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "host/clock.h"
#include "portability/system.h"
#include "printserver/device_access.h"
#include "printserver/keypad.h"
#include "printserver/line_settings.h"
#include "printserver/parallel_port.h"
#include "printserver/print_formatter.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

// Opens, continues and ends the session a workstation holds on its port. OP_request takes the port
// from the caller's row, opens the device or starts the parallel transaction, and records the
// owner and the open state only after that succeeds. CL_request undoes this for the port in the
// shared server state, and AS_request reuses it for each session of a lost workstation or process.
// Device calls yield raw codes, which are converted to two-letter answers before they leave.
// Ending the server closes the devices first and releases the memory last.
constexpr int STOP_LOOK_MS = 50;
constexpr uint8_t FORM_FEED = 0x0C;

// Parameter bytes are numbered from 1, as the requests document them.
uint8_t parameterByte(unsigned number) { return printerServer().requestParameter[number - 1]; }

// Clears what describes the form and leaves the printer's own data alone: printerId, variablesRead
// and the line settings outlive a form reset.
void resetFormState(PortRecord& p) {
  p.form = FormState{};
  resetPrintPosition(p);  // the tab racks and any held data with it
  p.formDefined = false;
  p.journalMedia = false;
  p.stripePositionCode = 0;
  p.stripeDoubleRecording = false;
}

// The wait between two begins; false when the server is asked to stop meanwhile.
bool waitForSettlement() {
  uint64_t end = hostMonotonicMs() + uint64_t(hostScaledTimeout(POWER_ON_WAIT_MS));
  traceLine("waitForSettlement : Event %llu", static_cast<unsigned long long>(end));
  while (hostMonotonicMs() < end) {
    // Sleeping in short steps lets a stop request be noticed after about 50 ms instead of at the
    // end of the whole wait.
    if (printerServer().stopRequested) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(STOP_LOOK_MS));
  }
  traceLine("waitForSettlement Lapse Time %llu", static_cast<unsigned long long>(hostMonotonicMs()));
  return true;
}

bool stripeAsked() {
  return parameterByte(2) == 'R';
}

}  // namespace

bool fromSupervisor() {
  // The name is compared over its full 8 bytes, blanks included, so a longer name that starts with
  // "HUB" does not pass. Without a current request the answer is false.
  const CPRB* block = printerServer().block;
  return block && std::memcmp(block->orvresource_origin, "HUB     ", 8) == 0;
}

bool isPrinterActive(unsigned port) { return printerServer().ports[port].state == PORT_OPEN; }

// Returns a raw device code, or 0 when the transaction has begun. The caller has to end the
// transaction and close the device when it is not 0.
uint16_t doBeginTransaction(unsigned port) {
  traceLine("doBeginTransaction : Start");
  PortRecord& p = printerServer().ports[port];
  uint16_t rc = PrtBeginTrans(p.handle, 1);
  traceLine("doBeginTransaction - PrtBeginTrans return = %2.2x [Hex]", rc);
  // Bounded: the server has one thread, and the other ports' workstations wait behind it.
  for (unsigned tries = 1; rc == PRT_POWER_ON_PENDING && tries < POWER_ON_BEGIN_TRIES; ++tries) {
    traceLine("doBeginTransaction : Loop - POR State not finished");
    if (!waitForSettlement()) break;
    // The pending transaction is ended before a new one is begun on the same handle.
    PrtEndTrans(p.handle);
    rc = PrtBeginTrans(p.handle, 1);
    traceLine("doBeginTransaction - PrtBeginTrans return = %2.2x [Hex]", rc);
  }
  // These results ask for a look at the status rather than report a failed begin, so the status is
  // read into the port record and the begin counts as done.
  if (rc == PRT_POR_STATUS_ONLY || callsForStatusTest(rc, 1)) {
    readPrinterStatus(port);
    rc = 0;
  }
  traceLine("doBeginTransaction : Finished");
  return rc;
}

void closeFinancialPrinter(uint16_t rowIndex) {
  PrinterServer& s = printerServer();
  // Also turns away NO_ROW: it is 255, while the table holds at most 250 rows.
  if (rowIndex >= s.rowCount) return;
  WorkstationRow& row = s.rows[rowIndex];
  PortRecord& p = s.ports[row.port];
  if (p.handle != 0) {
    traceLine("closeFinancialPrinter : Dropping Serial Port %d Reasources Assigned to WorkStn %2.2s",
              row.port, row.id);
    PrtCloseDevice(p.handle);
    // A handle of 0 is the sign that the port is free. It keeps a second call from closing the
    // device twice and lets openFinancialPrinter open the port again.
    p.handle = 0;
  } else {
    traceLine("closeFinancialPrinter : Clear Workstn %2.2s Status as Resources for Port %d already Dropped",
              row.id, row.port);
  }
  // The row becomes ready even when no device was open. The port's owner and state are not touched
  // here; CL_request clears those itself.
  row.state = ROW_READY;
}

uint16_t openFinancialPrinter(unsigned port, uint16_t rowIndex) {
  traceLine("openFinancialPrinter : Started");
  PrinterServer& s = printerServer();
  PortRecord& p = s.ports[port];
  WorkstationRow& row = s.rows[rowIndex];
  // A live handle is never opened over: the same row gets 0 and keeps its device, another row gets
  // "I9".
  if (p.handle != 0) {
    if (p.ownerRow == rowIndex) return 0;
    traceLine("openFinancialPrinter : Port %d Already Assigned to %d", port, p.ownerRow);
    return REPLY_I9;
  }
  // This value stands if the row is not ready, so that case ends in "U6" below without a device
  // call.
  uint16_t rc = PRT_NOT_AVAILABLE;
  if (row.state == ROW_READY) {
    // The line settings have to be in the port record before the open, which passes them on to the
    // device.
    findRegistrySetup(port, &p.line);
    if (s.options.performance) {
      traceLine("openFinancialPrinter : Performance Mode ON");
      PrtSetCTSLine(2);
    } else {
      traceLine("openFinancialPrinter : Performance Mode OFF");
    }
    if (s.options.posPrinter)
      rc = PrtOpenDevice(&p.handle, uint16_t(port), 0);
    else
      rc = PrtOpenDeviceParms(&p.handle, uint16_t(port), 0, uint16_t(p.line.comPort),
                              uint16_t(p.line.baudRate), uint16_t(p.line.stopBits),
                              uint16_t(p.line.codePage));
    if (rc != 0) {
      traceLine("openFinancialPrinter : Printer Resources Not Assigned )");
    } else {
      traceLine("openFinancialPrinter : Printer Resources Assigned");
      row.state = ROW_ASSIGNED;
    }
  } else {
    traceLine("openFinancialPrinter : Resource already Assigned to this User");
  }
  if (rc != 0 || p.handle == 0) {
    traceLine("openFinancialPrinter : Could not open device %d", port);
    // Whatever a failed open left in the handle is cleared, or the next "OP" would take the port
    // for one in use.
    p.handle = 0;
    traceLine("openFinancialPrinter Finished");
    return REPLY_U6;
  }
  traceLine("openFinancialPrinter : Printer Open - Device OK");
  p.pending = false;
  p.autoStart = true;
  p.startSelected = p.stopKey = false;
  p.lineCount = 0;
  uint16_t result = doBeginTransaction(port);
  if (result != 0) {
    traceLine("openFinancialPrinter : BeginTransaction Error = %2.2x", result);
    PrtEndTrans(p.handle);
    closeFinancialPrinter(rowIndex);
  } else {
    traceLine("openFinancialPrinter : Begin Transaction Ok");
    bool stripeWanted = stripeAsked() && p.printerId > 27;
    // The variables are read once and kept across sessions. They are read again only when the wish
    // for the stripe differs from stripeSelected, which OP_request updates after this function
    // returns.
    if (!p.variablesRead || stripeWanted != p.stripeSelected) {
      result = getPrinterVariables(port);
      if (result != 0) {
        traceLine("openFinancialPrinter : Printer Attributes Error = %2.2x - Close Handle", result);
        // The row is freed with the device, so that the next "OP" opens it again.
        PrtEndTrans(p.handle);
        closeFinancialPrinter(rowIndex);
      } else {
        traceLine("openFinancialPrinter : Attributes Intialised Ok");
        p.variablesRead = true;
      }
    }
  }
  traceLine("openFinancialPrinter Finished");
  // The result is still a raw code here. The early returns above are already answers and must not
  // go through the conversion.
  return convertErrorCode(result);
}

// With the trace on an "OP" is heard at the printer: a tone as it starts and one when the
// port is open. A serial printer's tone goes through the device library; elsewhere the host's.
static void operatorBeep(unsigned port, uint16_t frequency, uint16_t durationMs) {
  if (!traceIsOn()) return;
  if (port >= PRT_FIRST_PORT && port <= PRT_LAST_PORT) PrtBeep(uint16_t(port), frequency, durationMs);
  else DosBeep(frequency, durationMs);
}

uint16_t OP_request() {
  PrinterServer& s = printerServer();
  // An unknown workstation has no port; 0 serves only to choose where the tone sounds.
  unsigned port = s.callerRow == NO_ROW ? 0 : s.rows[s.callerRow].port;
  operatorBeep(port, 500, 250);
  traceLine("OP_request");
  if (s.callerRow == NO_ROW) {
    traceLine("OP_request : Workstation Not Known");
    return REPLY_U9;
  }
  WorkstationRow& row = s.rows[s.callerRow];
  PortRecord& p = s.ports[port];
  uint16_t rc = 0;
  if (p.state == PORT_OPEN) {
    // Only the process that opened the session continues it.
    if (p.ownerRow == s.callerRow && row.owner == s.block->orvpid_origin) {
      traceLine("OP_request : Current Transaction not closed ... continue");
      return 0;
    }
    traceLine("OP_request : Port %d Already Assigned to %d", port, p.ownerRow);
    return REPLY_I9;
  }
  traceLine("OP_request : Assign Port %d to %2.2s", port, row.id);
  // Set before the open; it gains meaning once the port is open, as the checks of the owner look
  // at the port's state first.
  row.owner = s.block->orvpid_origin;
  p.printerType = parameterByte(9) == '4' ? '4' : 0;
  std::memset(p.features, 0, sizeof p.features);
  p.startKeyEarlier = false;
  p.transactionCount = 0;
  // CL_request clears formDefined, so an "OP" after a normal close starts with a fresh form even
  // without the 'R'.
  if (parameterByte(3) == 'R' || !p.formDefined) resetFormState(p);
  if (port > 0) {
    rc = openFinancialPrinter(port, s.callerRow);
    if (rc == 0) {
      p.ownerRow = s.callerRow;
      // Set last, so a failed open leaves the port closed and the next "OP" tries again.
      p.state = PORT_OPEN;
    }
  } else {
    rc = parallelTransaction().start();
    // A port whose start failed stays closed.
    if (rc == 0) {
      // Port 0 has no device handle. With 0 here, closeFinancialPrinter only marks such a row
      // ready.
      p.handle = 0;
      p.ownerRow = s.callerRow;
      p.state = PORT_OPEN;
    }
  }
  // Worked out after the open, because reading the printer variables can change the printerId it
  // depends on.
  p.stripeSelected = stripeAsked() && p.printerId > 27;
  if (rc == 0) {
    traceLine("OP_request : OK Printer ID : %02.2X ", p.printerId);
    operatorBeep(port, 600, 250);
  }
  traceLine("OP_request : Return Code = %2.2x", rc);
  return rc;
}

// Works on s.port, which must be set beforehand, and ends the session even when a device call
// fails: the failure shows only in the answer.
uint16_t CL_request() {
  PrinterServer& s = printerServer();
  traceLine("CL_request");
  unsigned port = s.port;
  PortRecord& p = s.ports[port];
  if (p.state != PORT_OPEN) {
    traceLine("Cl_request Printer %d NOT Active!!", port);
    return REPLY_P3;
  }
  traceLine("CL_request : Requested Printer is Open");
  uint16_t rc = 0;
  if (port > 0) {
    traceLine("CL_request : Financial Printer (Serial)");
    // A document still in the printer is moved out with a form feed; a journal stays where it is.
    // This and the status read need the handle, so they come before the close.
    if (p.documentPresent && !p.journalMedia) {
      uint16_t moved = 0;
      doWriteTo(port, PRT_COMPONENT_PRINTER, &FORM_FEED, 1, &moved);
      p.endOfDocument = true;
    }
    readPrinterStatus(port);
    uint16_t ended = PrtEndTrans(p.handle);
    if (ended != 0) {
      traceLine("CL_request : Could not end Trans %d", ended);
      rc = convertErrorCode(ended);
    } else {
      traceLine("CL_request : Current Print Transaction Ended");
    }
    if (p.timerFlag) cancelTimer(port, s.block->orvpc_id);
    // The owner is needed here and is reset further down. With NO_ROW already in place the call
    // would return at once and leave the device open.
    closeFinancialPrinter(p.ownerRow);
  } else {
    traceLine("CL_Request : Parallel Printer");
    rc = parallelTransaction().end();
    if (p.ownerRow < s.rowCount) s.rows[p.ownerRow].state = ROW_READY;
  }
  p.startKeyPressed = ' ';
  // Byte 8 of the reply carries the start key, blank once the session is over.
  s.replyParameter[7] = ' ';
  p.pending = false;
  p.formDefined = false;
  p.lineCount = 0;
  p.transactionCount = 0;
  p.keyState = ' ';  // an armed sequence ends with its session
  p.ownerRow = NO_ROW;
  p.state = PORT_CLOSED;
  if (parameterByte(3) == 'R') resetFormState(p);
  return rc;
}

uint16_t IN_request() {
  PrinterServer& s = printerServer();
  traceLine("IN_request");
  if (!fromSupervisor()) return REPLY_P1;
  s.replyParameter[0] = s.replyParameter[1] = 0;
  // With the flag down, a later CL_request has no timer to cancel.
  s.ports[s.port].timerFlag = false;
  traceLine("IN_request OK");
  return 0;
}

void endPrinterServer() {
  PrinterServer& s = printerServer();
  // Where two rows name the same port, the first closes the device and the second finds the handle
  // 0 and is just marked ready.
  for (uint16_t row = 0; row < s.rowCount; ++row) closeFinancialPrinter(row);
  endParallelTransaction();
  releaseDocumentFonts();
  releasePrinterMemory();
}

uint16_t ES_request() {
  traceLine("ES_request");
  // Only the supervisor ends the server; the runtime ends it at its next GETREQ32 too.
  if (!fromSupervisor()) return REPLY_P1;
  endPrinterServer();
  return 0;
}

// Answers 0 and changes no state.
uint16_t AM_request() {
  traceLine("AM_request");
  return 0;
}

uint16_t AS_request() {
  PrinterServer& s = printerServer();
  const CPRB& block = *s.block;
  traceLine("AS_request");
  // The sessions of the workstation that went down, or of the one process that ended.
  for (uint16_t index = 0; index < s.rowCount; ++index) {
    const WorkstationRow& row = s.rows[index];
    PortRecord& p = s.ports[row.port];
    // Rows can share a port, so the row must also be the port's owner; otherwise one workstation's
    // loss would end another's session.
    if (std::memcmp(row.id, block.orvpc_id, 2) != 0 || p.state != PORT_OPEN || p.ownerRow != index)
      continue;
    // Process id 0 stands for the whole workstation. With id 42, only sessions opened by process
    // 42 are closed.
    if (block.orvpid_origin != 0 && row.owner != block.orvpid_origin) continue;
    traceLine("LAN Disconnect. Type = : %d for WrkStn %2.2s (Offset %d)", block.orvverb_type,
              block.orvpc_id, index);
    unsigned saved = s.port;
    // CL_request takes its port from here, so the value is switched for the call and put back
    // afterwards.
    s.port = row.port;
    // The result is not looked at, so a port that fails to close cleanly does not keep the
    // remaining sessions from being closed.
    CL_request();
    s.port = saved;
  }
  return 0;
}
