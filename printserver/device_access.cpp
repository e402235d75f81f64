// Device access (see device_access.h).
#include "printserver/device_access.h"

#include <cstring>

#include "printserver/document_status.h"
#include "printserver/printer_state.h"
#include "printserver/reply_codes.h"
#include "printserver/printer_trace.h"
#include "runtime/codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

// Wraps the device calls so that their results and status words land in the port record and the
// request record. After a write or read, filterReturn decides whether the result needs a status
// call; testErrorResponse makes that call and passes the words to the recovery for the printer or
// the stripe unit. Status asked for outside a failure goes through doDeviceStatus, which decodes
// the words instead. Both use statusCall, which bounds the number of waits. dynamicState combines
// getInitialStatus with the key rules, and getPrinterVariables fills the fields that describe the
// printer.
constexpr uint16_t POR_MARK = 0x0080, POR_JOURNAL_1 = 0x0001, POR_JOURNAL_4 = 0x0004,
                   POR_JOURNAL_PAPER = 0x2000;
// This bit works the other way round from the ones above: set means there is no stripe unit, so a
// word of 0 counts as fitted.
constexpr uint16_t POR_NO_STRIPE = 0x0100;
constexpr int32_t STATUS_WAIT_LONG_MS = 2500;
constexpr int32_t STATUS_WAIT_FAILED_MS = 500;
constexpr int32_t STATUS_WAIT_SETENV_MS = 30;
constexpr unsigned REPLY_PENDING = 0;   // reply parameter byte 1
constexpr unsigned REPLY_COUNT = 9;     // reply parameter bytes 10 and 11
const uint8_t TWO_RETURNS[2] = {0x0D, 0x0D};

constexpr uint16_t F(char a, char b) { return functionCode(a, b); }

// Low byte first: a count of 300 (0x012C) puts 0x2C at index 9 and 0x01 at index 10.
void putCount(uint8_t* reply, uint16_t count) {
  reply[REPLY_COUNT] = uint8_t(count & 0xFF);
  reply[REPLY_COUNT + 1] = uint8_t(count >> 8);
}

// The wait of a status read for the request being handled.
int32_t statusWait(const PortRecord& p, const RuleContext& ctx) {
  // The close is tested first, so its 2000 ms wait holds even after a DF or an I5 answer, which
  // would otherwise give 2500 ms.
  if (ctx.current == F('C', 'L')) return STATUS_WAIT_CLOSE_MS;
  if (ctx.previous == F('D', 'F') || ctx.previousCode == replyCode('I', '5') || p.print.eodState > 1)
    return STATUS_WAIT_LONG_MS;
  return STATUS_WAIT_MS;
}
// Lies in the high byte of the feature word, which getPrinterVariables keeps when it replaces the
// low byte with the switches.
constexpr uint16_t FEATURE_STRIPE = 0x8000;
constexpr uint8_t SWITCH_PANEL = 0x80;
constexpr uint8_t SWITCH_DOUBLE_LINE = 0x10;

// The real printer id from the microcode level (the ids used for margins and offsets).
}  // namespace

// Finds the band that holds the microcode level and accepts the reported id if it is one of the
// band's two; otherwise the band's first id replaces it. Level 130 with id 27 gives 28, while
// level 115 accepts both 27 and 25.
uint16_t realPrinterId(uint16_t microcode, uint16_t printerId, uint16_t featureWord) {
  struct Row {
    uint16_t low, high, first, second;
  };
  static const Row ROWS[] = {
      {0, 63, 224, 224},  {64, 64, 30, 30},   {65, 79, 240, 240}, {80, 95, 64, 64},
      {96, 111, 0, 0},    {112, 119, 27, 25}, {120, 127, 0, 0},   {128, 135, 28, 28},
      {136, 143, 27, 27}, {144, 159, 28, 27}, {160, 175, 28, 208}, {192, 239, 0, 0},
      {240, 255, 0, 0},
  };
  uint16_t id = printerId;
  for (const Row& row : ROWS) {
    // A band with two zeros says nothing about the id, and levels 176 to 191 have no band; in both
    // cases the reported id stays.
    if (microcode < row.low || microcode > row.high || (row.first == 0 && row.second == 0)) continue;
    if (id != row.first && id != row.second) id = row.first;
    break;
  }
  // Has to follow the table, since it also applies to an id the table has just set: level 115 with
  // id 30 becomes 27, then 11 if the 0x08 bit is set.
  if (id == 27 && (featureWord & 0x08)) id = 11;
  return id;
}

namespace {

// Makes the status call and leaves the raw words to the caller, without touching the request
// record. A negative wait means synchronous: it never returns PRT_NO_NEW_STATUS, because silence
// through all tries becomes PRT_STATUS_PENDING. With a bounded wait the caller gets
// PRT_NO_NEW_STATUS and must handle it.
uint16_t statusCall(unsigned port, uint16_t component, int32_t waitMs, uint16_t* words) {
  PortRecord& p = printerServer().ports[port];
  traceLine("doDeviceStatus : Begin");
  // The library caps each wait; a synchronous write's unlimited wait is a bounded number of
  // them, so that a printer that never answers does not hold the server.
  unsigned tries = waitMs < 0 ? SYNC_STATUS_TRIES : 1;
  uint16_t rc = 0, length = 0;
  unsigned loops = 0;
  while (loops < tries) {
    ++loops;
    // The words and the length are set again for each try, because the call takes the buffer size
    // in length and writes back through it.
    std::memset(words, 0, PRT_STATUS_WORDS * sizeof(uint16_t));
    length = PRT_STATUS_WORDS * sizeof(uint16_t);
    traceLine("doDeviceStatus : PrtDeviceStatus - %d (wait time = %d)", component, waitMs);
    rc = PrtDeviceStatus(p.handle, component, waitMs, words, &length);
    // A stop request ends the loop after the try in progress, so shutdown does not wait for the
    // remaining ones.
    if (rc != PRT_NO_NEW_STATUS || printerServer().stopRequested) break;
  }
  traceLine("doDeviceStatus : rc = %d Size of Status = %d After %d Loops", rc, length, loops);
  if (rc == PRT_NO_NEW_STATUS && waitMs < 0) {
    traceLine("doDeviceStatus : No Status after a synchronous write");
    p.noNewStatus = true;
    return PRT_STATUS_PENDING;
  }
  return rc;
}

}  // namespace

uint16_t doDeviceStatus(unsigned port, uint16_t component, int32_t waitMs) {
  PortRecord& p = printerServer().ports[port];
  uint16_t words[PRT_STATUS_WORDS];
  uint16_t rc = statusCall(port, component, waitMs, words);
  // Silence counts as success here, and noNewStatus is how callers such as dynamicState tell it
  // from a real status. The record's words stay as they were.
  if (rc == PRT_NO_NEW_STATUS) {
    traceLine("doDeviceStatus : No New Status");
    p.noNewStatus = true;
    return 0;
  }
  p.noNewStatus = false;
  if (rc != 0) return rc;
  RequestRecord& record = currentRecord(p);
  // The first two words are stored only when nonzero, so a later clear status within the same
  // request does not wipe out an exception or error already noted. The third word follows the
  // latest status.
  if (words[0]) record.exceptionWord = words[0];
  if (words[1]) record.errorWord = words[1];
  record.thirdWord = words[2];
  RuleContext ctx = ruleContext(p);
  if (component == PRT_COMPONENT_PRINTER) return decodePrinterStatus(p, ctx, words);
  return decodeStripeStatus(p, words);
}

uint16_t readPrinterStatus(unsigned port) {
  PortRecord& p = printerServer().ports[port];
  return doDeviceStatus(port, PRT_COMPONENT_PRINTER, statusWait(p, ruleContext(p)));
}

bool callsForStatusTest(uint16_t result, uint16_t moved) {
  return result == PRT_STATUS_PENDING || result == PRT_REQUEST_ERROR ||
         result == PRT_EXCEPTION || result == PRT_DEVICE_INFO || (result == 0 && moved == 0);
}

namespace {

// Changes the caller's result as well as judging it: PRT_DEVICE_INFO from the stripe unit becomes
// 0. With 20 bytes moved that is plain success and needs no test; with 0 bytes moved it still
// does.
bool filterReturn(uint16_t component, uint16_t* rc, uint16_t moved) {
  if (component == PRT_COMPONENT_STRIPE && *rc == PRT_DEVICE_INFO) *rc = 0;
  if (*rc == 0 && moved == 0) {
    traceLine("filterReturn : Test Printer Status when 0 return 0 bytes Written or Read");
    return true;
  }
  return callsForStatusTest(*rc, moved);
}

// The status after a failed write or read, and what it means for the document.
uint16_t testErrorResponse(unsigned port, uint16_t component, uint16_t lastResult, bool synchronous) {
  PortRecord& p = printerServer().ports[port];
  uint16_t words[PRT_STATUS_WORDS];
  // A synchronous write passes -1 and so gets up to SYNC_STATUS_TRIES waits; other callers get one
  // of 500 ms.
  uint16_t rc = statusCall(port, component, synchronous ? -1 : STATUS_WAIT_FAILED_MS, words);
  if (rc == PRT_NO_NEW_STATUS) {
    p.noNewStatus = true;
    // With no news the recovery still runs, on zero words, so it has only lastResult to judge by.
    std::memset(words, 0, sizeof words);
  } else if (rc != 0) {
    // Returns without recovery. This is also the way out for a synchronous write whose printer
    // stayed silent, as statusCall then answers PRT_STATUS_PENDING.
    return rc;
  } else {
    p.noNewStatus = false;
    RequestRecord& record = currentRecord(p);
    if (words[0]) record.exceptionWord = words[0];
    if (words[1]) record.errorWord = words[1];
    record.thirdWord = words[2];
  }
  // The recovery gets this call's words, not the record's, which may still hold nonzero words from
  // an earlier status.
  if (component == PRT_COMPONENT_STRIPE) return tryRemsRecovery(p, words[0], words[1], lastResult);
  return tryFprRecovery(p, ruleContext(p), words[0], words[1], lastResult);
}

}  // namespace

uint16_t doWriteTo(unsigned port, uint16_t component, const void* data, uint16_t length,
                   uint16_t* moved, char mode) {
  PortRecord& p = printerServer().ports[port];
  traceLine("doWriteTo --- Component = : %d", component);
  traceMaskedBlock(length);
  // Goes in as the number of bytes to write and comes back as the number accepted, which can be
  // smaller.
  uint16_t n = length;
  uint16_t rc = PrtWriteDevice(p.handle, component, data, &n);
  traceLine("doWriteTo : PrtWriteDevice rc = %2.2x, %d bytes written", rc, n);
  *moved = n;
  // Keeps the device's own result, before the next line and filterReturn turn some results into 0.
  p.lastWriteResult = rc;
  if (rc == PRT_NO_NEW_STATUS) rc = 0;
  bool synchronous = mode == 'S';
  // Returns early only for an asynchronous write that moved bytes and whose result needs no test.
  // That result can still be nonzero. When no byte was accepted the status is tested whatever the
  // result.
  if (!filterReturn(component, &rc, n) && n > 0 && !synchronous) return rc;
  return testErrorResponse(port, component, rc, synchronous);
}

uint16_t doReadFm(unsigned port, uint16_t component, void* buffer, uint16_t* length) {
  PortRecord& p = printerServer().ports[port];
  traceLine("doReadFm --- Component = : %d", component);
  uint16_t rc = PrtReadDevice(p.handle, component, buffer, length);
  traceLine("doReadFm : PrtReadDevice rc = %2.2x, %d bytes read", rc, *length);
  // Kept before filterReturn, which may change rc to 0 for the stripe unit.
  p.lastReadResult = rc;
  if (filterReturn(component, &rc, *length)) return testErrorResponse(port, component, rc, false);
  traceLine("doReadFm : Get Read Stats from the Printer ....");
  // A good read is also followed by a status call, so the port record is current afterwards. The
  // read's own result wins over the status if both are nonzero.
  uint16_t status = doDeviceStatus(port, component, STATUS_WAIT_FAILED_MS);
  return rc ? rc : status;
}

uint16_t doSetEnv(unsigned port, const uint8_t* variables) {
  PortRecord& p = printerServer().ports[port];
  traceLine("doSetEnv --- Component = REMS");
  uint16_t rc = PrtSetEnvVars(p.handle, variables, PRT_STRIPE_VARIABLES);
  // The first set counts as try 1, so the loop adds at most four more. If the printer still
  // answers PRT_EXCEPTION or PRT_STATUS_PENDING after the fifth, that result is returned.
  for (unsigned tries = 1; (rc == PRT_EXCEPTION || rc == PRT_STATUS_PENDING) && tries < SET_ENV_TRIES;
       ++tries) {
    // Its result is not used: only the next set decides whether the loop goes on.
    doDeviceStatus(port, PRT_COMPONENT_PRINTER, STATUS_WAIT_SETENV_MS);
    rc = PrtSetEnvVars(p.handle, variables, PRT_STRIPE_VARIABLES);
  }
  if (rc == PRT_REQUEST_ERROR || rc == PRT_DEVICE_INFO) rc = 0;
  return rc;
}

uint16_t getInitialStatus(unsigned port) {
  PrinterServer& s = printerServer();
  PortRecord& p = s.ports[port];
  RuleContext ctx = ruleContext(p);
  uint16_t rc = 0;
  // An unfinished write is reported with 'P' and its byte count; a WE is asked of the stripe unit,
  // a WR of the printer.
  if (p.pending && (p.pendingFunction == F('W', 'E') || p.pendingFunction == F('W', 'R'))) {
    s.replyParameter[REPLY_PENDING] = 'P';
    bool stripe = p.pendingFunction == F('W', 'E');
    // The count is zeroed before the status call so that a nonzero value afterwards can only be a
    // new one. If none came, the saved count is used.
    uint16_t before = p.pendingCount;
    p.pendingCount = 0;
    rc = doDeviceStatus(port, stripe ? PRT_COMPONENT_STRIPE : PRT_COMPONENT_PRINTER, statusWait(p, ctx));
    uint16_t count = p.pendingCount ? p.pendingCount : before;
    if (!p.form.media || p.form.media != 'J')
      count = count > p.serverAddedBytes ? uint16_t(count - p.serverAddedBytes) : 0;
    // The client sees only its own bytes: 50 counted with 2 added by the server gives 48, and 1
    // with 2 gives 0 rather than wrapping round. Media 'J' reports the full count.
    putCount(s.replyParameter, count);
  } else {
    s.replyParameter[REPLY_PENDING] = ' ';
    if (ctx.previous == F('D', 'F')) {
      uint16_t n = 0;
      // Written straight to the device, so neither lastWriteResult nor the recovery is involved,
      // and the result is ignored.
      PrtWriteDevice(p.handle, PRT_COMPONENT_PRINTER, TWO_RETURNS, &(n = 2));
    }
    // Without a form, or with automatic start outside a CH, no status is read: the answer is 0 and
    // noNewStatus keeps its earlier value.
    bool notNeeded = !p.formDefined || (p.autoStart && ctx.current != F('C', 'H'));
    if (!notNeeded) rc = doDeviceStatus(port, PRT_COMPONENT_PRINTER, statusWait(p, ctx));
  }
  // A failed status leaves the flag set, so the unfinished write is not taken as settled.
  if (rc == 0) p.pending = false;
  return rc;
}

uint16_t dynamicState(unsigned port) {
  PrinterServer& s = printerServer();
  PortRecord& p = s.ports[port];
  traceLine("dynamicState : Begin");
  s.replyParameter[REPLY_PENDING] = ' ';
  putCount(s.replyParameter, 0);
  // Taken once, before the rounds, so every round judges by the same context even though the
  // status calls change the port.
  RuleContext ctx = ruleContext(p);
  uint16_t c = 0;
  // Another round, with a fresh status, follows only while the answer is CONDITION_NO_START_KEY;
  // after the last round that condition goes on to overrideStateCheck.
  for (unsigned round = 0; round < STATE_ROUNDS; ++round) {
    uint16_t rc = getInitialStatus(port);
    if (rc != 0) {
      // A status read that fails answers its device result as it is.
      p.stopKey = false;
      traceLine("dynamicState : Finished rc = %2.2x", rc);
      return rc;
    }
    if (p.autoStart) {
      if (ctx.previous == F('D', 'F') && p.noNewStatus && !p.documentPresent) {
        traceLine("dynamicState :  No Status so Force End of Document States");
        p.endOfDocument = true;
      }
      c = 0;
    } else if (startKeyRuleApplies(p, ctx)) {
      c = startKeyState(p, ctx);
      if (c == CONDITION_START_KEY) p.stopKey = false;
    } else {
      p.startKeyEarlier = false;
      c = stopKeyState(p);
    }
    if (c != CONDITION_NO_START_KEY) break;
  }
  // Has the last word on the answer, but a failed status read has already returned above and does
  // not reach it.
  c = overrideStateCheck(p, ctx, c);
  traceLine("dynamicState : Finished rc = %2.2x", c);
  return c;
}

// Read and write formats are built separately but share their last three flags. A word of 0x0029
// gives read 'I','B',0,1,0 and write 'I','E',0,1,0. The 0x0008 bit beats 0x0004 for writing.
void setupRemsAttributes(PortRecord& p) {
  uint16_t word = uint16_t(p.stripeVariables[0] | (p.stripeVariables[1] << 8));
  uint8_t read[5] = {'I', 'I', 0, 0, 0}, write[5] = {'I', 'I', 0, 0, 0};
  if (word & 0x0001) {
    traceLine("changeReadFormat : QEX FORMAT");
    read[1] = 'B';
  } else {
    traceLine("changeReadFormat : ISO/DIN FORMAT");
    read[1] = 'D';
  }
  if (word & 0x0008) {
    traceLine("changeWriteFormat : INVALID FORMAT");
    write[1] = 'E';
  } else {
    write[1] = (word & 0x0004) ? 'B' : 'D';
  }
  for (int i = 0; i < 3; ++i) {
    // Bits 0x10, 0x20 and 0x40 go to positions 2, 3 and 4.
    bool on = word & (0x0010 << i);
    read[2 + i] = write[2 + i] = on ? 1 : 0;
  }
  std::memcpy(p.stripeReadAttributes, read, 5);
  std::memcpy(p.stripeWriteAttributes, write, 5);
}

uint16_t getPrinterVariables(unsigned port) {
  PortRecord& p = printerServer().ports[port];
  // The operator panel starts from its initial state; a printer without one ignores it.
  static const uint8_t PANEL_INITIALISE[9] = {0x1B, '[', 'c', 4, 0, 0x02, 0x17, 0x20, 0x01};
  uint16_t written = sizeof PANEL_INITIALISE;
  PrtWriteDevice(p.handle, PRT_COMPONENT_PRINTER, PANEL_INITIALISE, &written);
  uint16_t last = 0;
  for (uint8_t index = 0; index <= 4; ++index) {
    // The first byte tells the call which variable set is wanted; the answer comes back in the
    // same buffer, so it is built anew for each index.
    uint8_t buffer[PRT_PRINTER_DATA] = {index};
    uint16_t rc = PrtGetEnvVars(p.handle, PRT_COMPONENT_PRINTER, buffer, sizeof buffer);
    if (rc != 0) {
      last = rc;
      continue;  // an index that fails is skipped
    }
    uint16_t word = uint16_t(buffer[0] | (buffer[1] << 8));
    switch (index) {
      case 0:
        std::memcpy(p.printerData, buffer, sizeof p.printerData);
        break;
      case 1:
        traceLine("getPrinterVariables : POR Status      - %4.4x ", word);
        p.porStatus = word;
        if (word & POR_MARK) p.powerOnDone = true;
        if (word & (POR_JOURNAL_1 | POR_JOURNAL_4)) p.journalFeature = true;
        if (word & POR_JOURNAL_PAPER) {
          p.journalPaperLow = true;
          // Must come after the journal bits are tested: 0x2004 first sets the feature and then
          // clears it here, while 0x2001 keeps it with paper low.
          if (word & POR_JOURNAL_4) p.journalFeature = false;
        }
        if (!(word & POR_NO_STRIPE)) {
          p.featureWord |= FEATURE_STRIPE;
          uint16_t remsRc = PrtGetEnvVars(p.handle, PRT_COMPONENT_STRIPE, p.stripeVariables,
                                          sizeof p.stripeVariables);
          // A failure here is only traced and does not count in last; the read and write formats
          // then stay as they were.
          traceLine("getRemsVariables : EnvVars - %2.2x", remsRc);
          if (remsRc == 0) setupRemsAttributes(p);
        }
        break;
      case 2:
        traceLine("getPrinterVariables : MicroCode Level - %4.4x ", word);
        p.microcodeLevel = word;
        break;
      case 3:
        traceLine("getPrinterVariables : Printer Id      - %4.4x ", word);
        p.printerId = word;
        break;
      case 4:
        traceLine("getPrinterVariables : Internal Sw's   - %4.4x ", word);
        p.panelFitted = (buffer[0] & SWITCH_PANEL) != 0;
        p.lineSpacingFactor = (buffer[0] & SWITCH_DOUBLE_LINE) ? 2 : 1;
        traceLine(p.panelFitted ? "getPrinterVariables : MUOP Fitted" : "getPrinterVariables : MUOP Not Fitted");
        // Only the low byte is replaced, because index 1 may already have set FEATURE_STRIPE in
        // the high byte.
        p.featureWord = uint16_t((p.featureWord & 0xFF00) | buffer[0]);
        break;
    }
  }
  // Waits for the end of the loop because it needs the level, the id and the switches from indexes
  // 2, 3 and 4.
  p.realPrinterId = realPrinterId(p.microcodeLevel, p.printerId, p.featureWord);
  traceLine("getPrinterVariables : Real Printer Id - %4.4x ", p.realPrinterId);
  // Only a printer that answered none of the indexes has no variables.
  return p.printerId == 0 && last != 0 ? last : 0;
}
