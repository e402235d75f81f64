// Print, read and panel requests (see print_requests.h).
#include "printserver/print_requests.h"

#include <algorithm>
#include <cstring>

#include "printserver/device_access.h"
#include "printserver/document_status.h"
#include "printserver/forms.h"
#include "printserver/keypad.h"
#include "printserver/parallel_port.h"
#include "printserver/print_formatter.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

constexpr uint8_t ESC = 0x1B;
// Zero-based places in the reply parameter area. The count takes two bytes, 9 and 10.
constexpr unsigned REPLY_STATE = 0, REPLY_DOCUMENT = 3, REPLY_START_KEY = 7, REPLY_PANEL = 8,
                   REPLY_COUNT = 9;
// Limits the text written to the panel as well as the keys read from it.
constexpr uint16_t PANEL_READ_MAX = 32;
constexpr uint16_t STRIPE_READ_MAX = 300;
constexpr uint16_t MICR_BUFFER = 128;
constexpr size_t ENV_BLOCK = 27;
constexpr uint16_t F(char a, char b) { return functionCode(a, b); }

// What a handler works on: p refers to the server's own port record, so changes to it outlive the
// request, while data still points into the caller's block and is not a copy.
struct Request {
  PrinterServer& s;
  unsigned port;
  PortRecord& p;
  const uint8_t* data;
  uint16_t length;
};

// A null data pointer gives length 0 whatever the block says, so code that is bounded by length
// does not touch the pointer.
Request current() {
  PrinterServer& s = printerServer();
  const uint8_t* data = static_cast<const uint8_t*>(s.block->orvqdata);
  return Request{s, s.port, s.ports[s.port], data, uint16_t(data ? s.block->orvqdatal : 0)};
}

// Parameters are numbered from 1, so number must not be 0. The print and read requests choose the
// device with parameter 2 and the mode with parameter 3.
uint8_t parameterByte(unsigned number) { return printerServer().requestParameter[number - 1]; }

// Low byte first: a count of 300 (0x012C) is stored as 0x2C, 0x01.
void putCount(uint8_t* reply, uint16_t count) {
  reply[REPLY_COUNT] = uint8_t(count & 0xFF);
  reply[REPLY_COUNT + 1] = uint8_t(count >> 8);
}

// The request's reply data: at most the area's length; the replied length is set.
void replyData(const void* bytes, size_t n) {
  CPRB* b = printerServer().block;
  // Longer data is cut without an error, and a missing area gives length 0. A caller for whom a
  // cut reply is wrong has to compare with orvrdatal first, as readMicr and readPanel do.
  size_t copied = b->orvrdata ? std::min<size_t>(n, b->orvrdatal) : 0;
  if (copied) std::memcpy(b->orvrdata, bytes, copied);
  b->orvreplddlen = uint16_t(copied);
}

// ESC '[' 'c' (or another third byte), the 16-bit length, the bytes: false without room.
bool appendMessage(PrintOutput& out, uint8_t kind, const uint8_t* bytes, uint16_t n) {
  // The 5 is the header: ESC, '[', the kind and two length bytes. The test comes before any store,
  // so a refused message leaves out unchanged.
  if (out.length + 5u + n > out.capacity) return false;
  uint8_t* at = out.data + out.length;
  at[0] = ESC;
  at[1] = '[';
  at[2] = kind;
  at[3] = uint8_t(n & 0xFF);
  at[4] = uint8_t(n >> 8);
  if (n) std::memcpy(at + 5, bytes, n);
  out.length += 5u + n;
  return true;
}

bool append(PrintOutput& out, const uint8_t* bytes, size_t n) {
  if (out.length + n > out.capacity) return false;
  std::memcpy(out.data + out.length, bytes, n);
  out.length += n;
  return true;
}

// Sends one control message by itself, outside the port's print buffer. With the 5-byte header, 64
// bytes leave room for 59; the longest message built here is the panel text, 35 bytes. A longer
// one returns REPLY_P2 and nothing is sent.
uint16_t writeMessage(unsigned port, uint8_t kind, const uint8_t* bytes, uint16_t n) {
  uint8_t message[64];
  PrintOutput out{message, sizeof message, 0};
  if (!appendMessage(out, kind, bytes, n)) return REPLY_P2;
  uint16_t moved = 0;
  return doWriteTo(port, PRT_COMPONENT_PRINTER, message, uint16_t(out.length), &moved);
}

// A start key condition does not stop a request; any other nonzero state is returned to the
// caller.
bool stateLetsGoOn(uint16_t state) { return state == 0 || state == CONDITION_START_KEY; }

// The form to the stripe position unless it is there already.
uint16_t toStripePosition(Request& r) {
  if (r.p.atStripePosition) return 0;
  const uint8_t message[4] = {0x02, 0x34, 0x01, r.p.form.stripePosition};
  traceLine("Go To Rems Encode/Read Mag Stripe Position %x", r.p.form.stripePosition);
  uint16_t rc = writeMessage(r.port, 'c', message, sizeof message);
  if (rc != 0) traceLine("Rems Position Error");
  // Set only on success, so that after a failed move the next stripe request tries again.
  // writePrinter clears it when a print takes the form away.
  r.p.atStripePosition = rc == 0;
  return rc;
}

uint16_t writePanel(Request& r) {
  traceLine("printFpr : MUOP write");
  if (!r.p.panelFitted) return CONDITION_NO_PANEL;
  uint8_t text[3 + PANEL_READ_MAX] = {0x02, 0x17, 0x00};
  // Text past 32 bytes is cut: 40 bytes of data send 32, as a message of 35 with the three leading
  // bytes. Empty data sends the three leading bytes alone.
  uint16_t n = std::min<uint16_t>(r.length, PANEL_READ_MAX);
  if (n) std::memcpy(text + 3, r.data, n);
  traceLine("WR_Muop : DATA BUFFER");
  uint16_t rc = writeMessage(r.port, 'c', text, uint16_t(n + 3));
  traceLine("printFpr : MUOP write : Finished");
  return rc;
}

// Encodes the data on the stripe: the form is moved first, then at most 128 bytes go out, with an
// 'A' in front where the format needs one. Mode 'S' replies the count at once; otherwise it is
// left pending in the port record.
uint16_t writeStripe(Request& r, char mode) {
  traceLine("printFpr : Write to REMS");
  if (!(r.p.featureWord & 0x8000)) return REPLY_P8;
  r.s.replyParameter[REPLY_START_KEY] = 0;
  uint16_t rc = toStripePosition(r);
  if (rc != 0) return rc;
  // One byte more than the data limit, for the 'A' that may go in front of a full 128 bytes.
  uint8_t prepared[1 + 128];
  uint16_t n = std::min<uint16_t>(r.length, 128);
  size_t at = 0;
  uint8_t code = r.p.stripePositionCode;
  // Data that already starts with 'A' is not given a second one. Empty data does get it, so a
  // single byte is then sent.
  if ((code == 4 || code == 5) && !(n > 0 && r.data[0] == 'A')) {
    traceLine("QEX Media Format - Add 'A' ");
    prepared[at++] = 'A';
  } else {
    traceLine("ISO/DIN Media Format - No additions");
  }
  if (n) std::memcpy(prepared + at, r.data, n);
  uint16_t moved = 0;
  rc = doWriteTo(r.port, PRT_COMPONENT_STRIPE, prepared, uint16_t(at + n), &moved, mode);
  // Bytes taken by the device prove that a form is in, even when rc reports an error. The count
  // includes an added 'A'.
  if (moved > 0) {
    r.p.documentPresent = true;
    if (mode == 'S') {
      traceLine("WR_REMS_request Sequencial Write Checks");
      traceLine("REMS Bytes Written %d rc = %d", moved, rc);
      putCount(r.s.replyParameter, moved);
    } else {
      traceLine("WR_REMS_request Asynchronous Write");
      r.p.pending = true;
      r.p.pendingFunction = F('W', 'E');
      r.p.pendingCount = moved;
    }
  } else {
    traceLine("WR_REMS_request Write Failed");
  }
  traceLine("WR_Rems : Finished Error Detected = %2.2x", rc);
  return rc;
}

// The spacing messages put in front of the first write of a document.
bool documentStart(const PortRecord& p, PrintOutput& out) {
  uint8_t lpi = p.form.lpi, cpi = p.form.cpi;
  // The value is the line height in 1/72 inch: 72/8 = 9, 72/6 = 12, and 72/5 rounded down to 14.
  // The closing ESC joins the '2' appended next, and ESC '2' puts the spacing into effect.
  const uint8_t lines[4] = {ESC, 'A', uint8_t(lpi == 5 ? 14 : lpi == 8 ? 9 : 12), ESC};
  const uint8_t two = '2';
  if (!append(out, lines, 4) || !append(out, &two, 1)) return false;
  static const uint8_t CPI10[] = {0x12}, CPI12[] = {0x12, ESC, ':'}, CPI17[] = {0x12, 0x0F};
  static const uint8_t CPI15_208[] = {0x12, ESC, '[', 'I', 6, 0, 0, 0, 0, 0x60, 0x01};
  // Any pitch not matched here falls to the 12 cpi sequence, including 15 cpi on a printer other
  // than 208.
  bool ok = cpi == 10   ? append(out, CPI10, 1)
            : cpi == 17 ? append(out, CPI17, 2)
            : cpi == 15 && p.printerId == 208 ? append(out, CPI15_208, sizeof CPI15_208)
                        : append(out, CPI12, 3);
  static const uint8_t SPEED[] = {ESC, '[', 'c', 3, 0, 0x03, 0x4F, 0x03}, UNIDIRECTION[] = {ESC, 'U', 0};
  traceLine("printFpr : Line 0 LPI =  %1d CPI =  %1d Print Speed =  %1d ", lpi, cpi, 3);
  return ok && append(out, SPEED, sizeof SPEED) && append(out, UNIDIRECTION, sizeof UNIDIRECTION);
}

// The form back where a write began, or at its top when the document is gone.
void rollBackPosition(PortRecord& p, const PrintPosition& started, uint16_t startedLineCount,
                      bool toTopOfForm) {
  // Only the position goes back; the other fields of p.print are the caller's business.
  // toTopOfForm wins over the saved position, because without a document that position has no
  // meaning.
  p.print.line = started.line;
  p.print.verticalSteps = started.verticalSteps;
  p.print.column = started.column;
  p.lineCount = startedLineCount;
  if (toTopOfForm) {
    p.print.line = 0;
    p.print.verticalSteps = 0;
    p.print.column = 0;
    p.lineCount = 0;
  }
}

// Builds the whole output in the port's buffer (start sequences, positioning, held data, new
// data), sends it once, and then makes the port record agree with what the device took. The
// formatter moves the position before anything is printed, so each failure after the send has to
// roll it back.
uint16_t writePrinter(Request& r, char mode) {
  PortRecord& p = r.p;
  PrintOutput out{r.s.buffers[r.port], r.s.bufferSize, 0};
  if (!out.data) return REPLY_P2;
  p.print.graphicCount = p.print.controlCount = p.print.insertedCount = 0;
  const bool startedAtStripe = p.atStripePosition;
  uint16_t inserted = 0;
  // The count rises only after a write that printed, so a first write that failed sends the start
  // sequences again. They count as inserted bytes, not as the caller's.
  if (p.transactionCount == 0) {
    if (!documentStart(p, out)) return REPLY_P2;
    inserted = uint16_t(out.length);
  }
  if (p.print.lineOverrun) return CONDITION_LINE_TRUNCATED;
  // What the write changes of the port: a write the device takes nothing of leaves it so.
  const PrintPosition started = p.print;
  // These lie outside p.print and need their own copies. The snapshot has to come before the held
  // data is taken out below, so that restoring p.print also brings that data back.
  const uint16_t startedLineCount = p.lineCount, startedTransactions = p.transactionCount,
                 startedAdded = p.serverAddedBytes;
  const bool startedDocument = p.documentPresent, startedEnd = p.endOfDocument;
  size_t before = out.length;
  if (!checkPrintLine(p, out)) return REPLY_P2;
  // Cleared after checkPrintLine, so that the call still finds the flag as the last request left
  // it.
  p.atStripePosition = false;
  if (out.length > before) traceLine("gotoPrintLine : Position Inserted");
  inserted = uint16_t(inserted + (out.length - before));
  FormatterSettings settings = formatterSettings(p);
  uint16_t parsed = 0;
  std::vector<uint8_t> held;
  // The swap empties overflow, so parseData can store a new remainder there while it reads the old
  // one from held.
  held.swap(p.print.overflow);
  uint16_t heldGraphic = 0, heldInserted = 0;
  if (!held.empty()) {
    traceLine("printFpr : Insert Overflow Data First");
    parsed = parseData(p, settings, out, held.data(), held.size());
    heldGraphic = p.print.graphicCount;
    heldInserted = p.print.insertedCount;
    // The caller's data waits behind what is still held: it is printed, never dropped.
    if (parsed != 0) p.print.overflow.insert(p.print.overflow.end(), r.data, r.data + r.length);
  }
  // Skipped when the held data ended the parse; the new data has then been queued in overflow.
  // Otherwise the counts of both parses are added, so that the later tests cover held and new data
  // together.
  if (parsed == 0) {
    parsed = parseData(p, settings, out, r.data, r.length);
    p.print.graphicCount = uint16_t(p.print.graphicCount + heldGraphic);
    p.print.insertedCount = uint16_t(p.print.insertedCount + heldInserted);
  }
  inserted = uint16_t(inserted + p.print.insertedCount);
  traceLine("printFpr : Contents of Print Buffer");
  traceBlock(out.data, out.length);
  traceLine("printFpr : Write to Printer");
  uint16_t moved = 0;
  uint16_t rc = doWriteTo(r.port, PRT_COMPONENT_PRINTER, out.data, uint16_t(out.length), &moved, mode);
  traceLine("printFpr : Bytes printed = %2.2x [Hex], rc = %2.2x [Hex]", moved, rc);
  // An empty buffer also moves nothing, but that is no failure and goes on below.
  if (moved == 0 && out.length > 0) {
    // Nothing printed: the form, the document and the held data stay as they were, and the
    // answer is a failure even when the status shows a document in.
    p.print = started;
    // The position is already back through p.print; this call restores the line count and, when
    // the document is gone, sets everything to the top of the form.
    rollBackPosition(p, started, startedLineCount, rc == CONDITION_NO_DOCUMENT);
    p.transactionCount = startedTransactions;
    p.serverAddedBytes = startedAdded;
    // Without this the next write would not know that the form still stands at the stripe.
    p.atStripePosition = startedAtStripe;
    if (rc != CONDITION_NO_DOCUMENT) {
      // The end of document that the formatter saw was never printed.
      p.documentPresent = p.documentPresent || startedDocument;
      p.endOfDocument = !p.documentPresent && startedEnd;
    }
    // A success code with no bytes taken must not reach the caller as success. The device's last
    // result is used if it says something, otherwise a communication error.
    if (rc == 0) {
      uint16_t device = p.lastWriteResult;
      rc = device != 0 && device != PRT_NO_NEW_STATUS ? device : CONDITION_COMMS;
    }
    return rc;
  }
  // A synchronous write that ends with no document is not rolled back: its count is still replied,
  // and rc stays as it is unless a branch below replaces it. Other errors return here with the
  // count of 0 that printFpr stored.
  if (rc != 0 && !(rc == CONDITION_NO_DOCUMENT && mode == 'S')) {
    traceLine(startedLineCount ? "printFpr : Error following Write Reseting Line Count"
                               : "printFpr : Error following Write");
    if (rc == CONDITION_NO_DOCUMENT) traceLine("printFpr : No Document Error Reset to TopOfForm");
    rollBackPosition(p, started, startedLineCount, rc == CONDITION_NO_DOCUMENT);
    return rc;
  }
  if (parsed == CONDITION_END_OF_DOCUMENT) {
    traceLine("printFpr : Problem Detected in Parse State");
    RuleContext ctx = ruleContext(p);
    // The last argument is true only when the output begins with a form feed. On a document's
    // first write the start sequences come first, so it is false then.
    rc = eodRuleCheck(p, ctx, p.lastWriteResult, out.length > 0 && out.data[0] == 0x0C);
  } else if (parsed != 0) {
    // A warning line or a cut line: the line printed and the document goes on.
    traceLine("printFpr : Problem Detected in Parse State");
    ++p.transactionCount;
    if (!p.journalMedia && p.print.graphicCount > 0) p.documentPresent = true;
    rc = parsed;
  } else {
    traceLine("printFpr : Incrementing Transaction Count");
    ++p.transactionCount;
    if (p.autoStart) p.stopKey = false;
    if (!p.journalMedia) {
      if (p.print.graphicCount > 0) {
        p.documentPresent = true;
      } else if (!p.documentPresent) {
        // The write still counts as a transaction and its count is replied, but controls alone do
        // not prove that a form is in.
        traceLine("printFpr : Control Sequence only was sent and accepted OK");
        rc = CONDITION_NO_DOCUMENT;
      }
    }
  }
  // The caller should see its own bytes only. With the 19 start bytes of 12 cpi inserted, 119
  // moved gives 100; if just 10 moved, the result is 0 rather than a wrapped number. Journal media
  // reports everything moved.
  uint16_t count = p.journalMedia ? moved : uint16_t(moved > inserted ? moved - inserted : 0);
  p.serverAddedBytes = inserted;
  if (mode == 'S') {
    traceLine("printFpr : Synchronous Write");
    putCount(r.s.replyParameter, count);
  } else {
    traceLine("printFpr : Asynchronous Write");
    p.pending = true;
    p.pendingFunction = F('W', 'R');
    // The raw count, unlike the synchronous reply; the inserted part is kept beside it in
    // serverAddedBytes.
    p.pendingCount = moved;
  }
  return rc;
}

uint16_t printFpr(Request& r) {
  traceLine("printFpr : Financial Printer");
  const RuleContext ctx = ruleContext(r.p);
  // Within a running document whose last request was good, the full state check is skipped and the
  // status is fetched only if a write is pending. The first write of a document has transaction
  // count 0 and so gets dynamicState.
  bool runningWrite = (ctx.current == F('W', 'R') && r.p.transactionCount > 0) || ctx.current == F('R', 'D');
  bool previousGood = (ctx.previous == F('W', 'R') || ctx.previous == F('R', 'D')) && ctx.previousCode == 0;
  uint16_t state = runningWrite && previousGood ? (r.p.pending ? getInitialStatus(r.port) : 0)
                                                : dynamicState(r.port);
  if (!stateLetsGoOn(state)) return state;
  putCount(r.s.replyParameter, 0);
  // Anything but 'S' means asynchronous.
  char mode = parameterByte(3) == 'S' ? 'S' : 0;
  uint16_t rc;
  if (parameterByte(2) == 'O') rc = writePanel(r);
  else if (parameterByte(2) == 'R') rc = writeStripe(r, mode);
  else rc = writePrinter(r, mode);
  traceLine("printFpr : Finished Return Code = %2.2x", rc);
  return rc;
}

uint16_t readMicr(Request& r) {
  traceLine("MICR  READ");
  if (r.p.realPrinterId != 64 && r.p.printerId != 64) return CONDITION_NO_PANEL;
  char mode = char(parameterByte(3));
  // The mode decides which messages surround the read: 'E' sends BEFORE and AFTER, 'P' only
  // BEFORE, 'R' only AFTER, and 'C' neither.
  if (mode != 'E' && mode != 'P' && mode != 'R' && mode != 'C') return CONDITION_NO_PANEL;
  static const uint8_t BEFORE[5] = {0x06, 0, 0, 0, 0x01}, AFTER[5] = {0x02, 0, 0, 0, 0};
  if (mode == 'E' || mode == 'P') {
    uint16_t rc = writeMessage(r.port, 'F', BEFORE, sizeof BEFORE);
    if (rc != 0) return rc;
  }
  uint8_t line[MICR_BUFFER + 1] = {};
  uint8_t status = 0;
  uint16_t rc = PrtReqMicrDevice(r.p.handle, MICR_BUFFER, line, &status);
  if (rc != 0) return rc;
  if (status != 0) {
    static const uint16_t BY_STATUS[5] = {0, 0x1001, 0x1000, 0x1009, 0x1019};
    if (status > 4) traceLine("Micr read invalid status byte  %d", status);
    // The device's status byte indexes the table, so status 2 gives 0x1000. Entry 0 just fills the
    // place, since status 0 does not come here.
    return status <= 4 ? BY_STATUS[status] : PRT_INTERNAL_ERROR;
  }
  size_t n = strnlen(reinterpret_cast<const char*>(line), MICR_BUFFER);
  traceLine("Micr read return code %2.2x  Data Read :- ", rc);
  traceBlock(line, n);
  // A line that does not fit is refused whole, and AFTER is not sent. RD_request has already set
  // the replied length to 0.
  if (n > r.s.block->orvrdatal) return CONDITION_STRIPE_LENGTH;
  replyData(line, n);
  if (mode == 'E' || mode == 'R') {
    rc = writeMessage(r.port, 'F', AFTER, sizeof AFTER);
    if (rc != 0) return rc;
  }
  if (r.p.autoStart) r.p.stopKey = false;
  return 0;
}

uint16_t readPanel(Request& r) {
  traceLine("MUOP  READ");
  if (!r.p.panelFitted) return CONDITION_NO_PANEL;
  // No key waiting is a good read with no data.
  if (r.p.keyState == ' ') return 0;
  uint8_t keys[PANEL_READ_MAX];
  uint16_t n = sizeof keys;
  uint16_t rc = PrtReadDevice(r.p.handle, PRT_COMPONENT_PRINTER, keys, &n);
  if (rc != 0) return rc;
  // The key that the status showed, when the device keeps no key bytes of its own.
  if (n == 0 && r.p.keyState != 'P') {
    keys[0] = uint8_t(r.p.keyState == 'X' ? ' ' : r.p.keyState);
    n = r.p.keyState == 'X' ? 0 : 1;
  }
  if (n > r.s.block->orvrdatal) return REPLY_P2;
  replyData(keys, n);
  // The key is used up only once it is in the reply, so the error returns above leave it waiting.
  // Clearing the timer flag lets RD_request accept stripe reads again.
  r.p.keyState = ' ';
  r.p.timerFlag = false;
  r.s.replyParameter[REPLY_PANEL] = ' ';
  return 0;
}

uint16_t readStripe(Request& r) {
  if (!(r.p.featureWord & 0x8000)) {
    traceLine("RD_request : Rems Feature Not Installed = %2.2x ", r.p.featureWord);
    return REPLY_P8;
  }
  if (!r.p.form.stripeForm) {
    traceLine("RD_request NO Rems DF request");
    return REPLY_P7;
  }
  uint16_t state = dynamicState(r.port);
  if (!stateLetsGoOn(state)) {
    traceLine("RD_request : Dynamic State Error");
    return state;
  }
  uint16_t rc = toStripePosition(r);
  if (rc != 0) {
    traceLine("RD_request : Unable to position media");
    return rc;
  }
  traceLine("RD_request : ISSUING READ");
  uint8_t bytes[STRIPE_READ_MAX];
  uint16_t n = sizeof bytes;
  rc = doReadFm(r.port, PRT_COMPONENT_STRIPE, bytes, &n);
  traceLine("RD_request : Read Completed");
  if (rc != 0) {
    traceLine("RD_request : Rems Read Failure ");
    return rc;
  }
  // Success without data is reported as an error. This also guarantees that bytes[0] is valid for
  // the test of the leading 'A' below.
  if (n == 0) {
    traceLine("RD_request : Rems Read Failure [OK with no data]");
    return replyCode('I', '3');
  }
  if (r.p.autoStart) r.p.stopKey = false;
  r.p.documentPresent = true;
  const uint8_t* from = bytes;
  // Takes off the format's leading 'A': 40 bytes read become 39 replied. A lone 'A' gives an empty
  // but good reply.
  if (r.p.stripeReadFormat == 'B' && from[0] == 'A') {
    ++from;
    --n;
  }
  traceLine("RD_request : Rems Data");
  traceBlock(from, n);
  traceLine("             Bytes Read %d", n);
  replyData(from, n);
  return 0;
}

bool codePageRefused(uint16_t printerId, unsigned codePage) {
  static const unsigned ON_208[] = {813, 876, 877};
  static const unsigned ON_OTHERS[] = {813, 868, 869, 874, 876, 877};
  // Printer 208 has the shorter list: 868, 869 and 874 pass here but are refused on the other
  // listed printers. For an id not listed nothing is refused.
  if (printerId == 208) return std::find(std::begin(ON_208), std::end(ON_208), codePage) != std::end(ON_208);
  if (printerId == 28 || printerId == 11 || printerId == 27 || printerId == 25 || printerId == 64)
    return std::find(std::begin(ON_OTHERS), std::end(ON_OTHERS), codePage) != std::end(ON_OTHERS);
  return false;
}

}  // namespace

uint16_t WR_request() {
  Request r = current();
  traceLine("WR_request");
  traceLine("WR_request : Data length: %2.2x [Hex]", r.length);
  traceLine("WR_request : Request Data");
  traceMaskedBlock(r.length);
  // Port 0 is the parallel printer; its result goes back without convertErrorCode.
  if (r.port == 0) return printParallel(r.data, r.length);
  uint16_t rc = printFpr(r);
  traceLine("WriteRequest : End Error Detected = %2.2x", rc);
  return convertErrorCode(rc);
}

uint16_t RD_request() {
  Request r = current();
  traceLine("RD_request");
  r.s.block->orvreplddlen = 0;
  uint8_t selector = parameterByte(2);
  uint16_t rc;
  if (selector == 'M') {
    rc = readMicr(r);
  } else if (selector == 'O') {
    // The panel and MICR reads come before the timer test, so they work while the timer flag is
    // set. With the flag set, any other selector gets P9, even an incorrect one.
    rc = readPanel(r);
  } else if (r.p.timerFlag) {
    return replyCode('P', '9');
  } else if (selector != 'R') {
    traceLine("RD_request Incorrect Component Parameter Selection");
    return REPLY_P4;
  } else {
    rc = readStripe(r);
  }
  return convertErrorCode(rc);
}

uint16_t LL_request() {
  Request r = current();
  static const uint8_t BITS[3] = {0x01, 0x02, 0x08};
  for (int i = 0; i < 3; ++i) {
    // One character for each option bit: '0' clears it, anything else sets it, and the other bits
    // stay. With "101" the bits 0x01 and 0x08 are set and 0x02 is cleared.
    if (r.data[i] == '0') r.p.lineOptions &= uint8_t(~BITS[i]);
    else r.p.lineOptions |= BITS[i];
  }
  uint16_t id = r.p.printerId;
  const uint8_t message[3] = {uint8_t(id == 25 || id == 64 ? 1 : 2), 0x17, r.p.lineOptions};
  return convertErrorCode(writeMessage(r.port, 'c', message, sizeof message));
}

uint16_t SC_request() {
  Request r = current();
  traceLine("SC_request DATA");
  traceBlock(r.data, r.length);
  // Three digits of code page and one of font: "8503" gives code page 850 and font 3, the mask
  // turning '3' into 3.
  unsigned codePage = unsigned(r.data[0] - '0') * 100 + unsigned(r.data[1] - '0') * 10 + unsigned(r.data[2] - '0');
  uint16_t font = r.data[3] & 0x0F;
  traceLine("SC_request : CodePage = %d, FontId = %2x", codePage, font);
  uint16_t id = r.p.printerId;
  uint16_t rc;
  // Font 0 is accepted only together with code page 000, and not on printer 208, which needs font
  // 3 or higher.
  if (font > 8 || (font == 0 && codePage != 0) || (font < 3 && id == 208) || codePageRefused(id, codePage)) {
    rc = PRT_INVALID_PARAMETERS;
  } else {
    rc = PrtSetCP(r.p.handle, uint16_t(codePage), font);
    // Kept only when the device accepted it, because RC_request replies this font from the port
    // record.
    if (rc == 0) r.p.font = font;
  }
  traceLine("SC_request End");
  return convertErrorCode(rc);
}

uint16_t RC_request() {
  Request r = current();
  uint16_t codePage = 0;
  uint16_t rc = PrtGetCP(r.p.handle, &codePage);
  if (rc != 0) return convertErrorCode(rc);
  // A code page above 999 shows as 999: the reply has three digits for it.
  unsigned shown = std::min<unsigned>(codePage, 999);
  // The reverse of SC_request: code page 850 with font 3 is replied as "8503".
  const uint8_t digits[4] = {uint8_t('0' + shown / 100), uint8_t('0' + shown / 10 % 10),
                             uint8_t('0' + shown % 10), uint8_t('0' + r.p.font % 10)};
  traceLine("RC_request : Request Data");
  traceBlock(digits, 4);
  replyData(digits, 4);
  return 0;
}

uint16_t EC_request() {
  Request r = current();
  traceLine("EC_request");
  uint8_t block[ENV_BLOCK] = {};
  uint16_t rc = 0;
  for (uint8_t index = 0; index <= 4 && rc == 0; ++index) {
    // The first byte asks for a group of values, and the answer comes back in the same buffer.
    uint8_t buffer[PRT_PRINTER_DATA] = {index};
    rc = PrtGetEnvVars(r.p.handle, PRT_COMPONENT_PRINTER, buffer, sizeof buffer);
    if (rc != 0) break;
    if (index == 0) {
      // Where the answers go: group 0 fills bytes 0-3 and 19-22, group 1 bytes 4-5, groups 2 to 4
      // one byte each at 6 to 8, and the stripe unit bytes 12-13. The rest stays zero.
      std::memcpy(block, buffer, 4);
      std::memcpy(block + 19, buffer + 4, 4);
    } else if (index == 1) {
      std::memcpy(block + 4, buffer, 2);
    } else {
      block[4 + index] = buffer[0];
    }
  }
  if (rc == 0 && (r.p.featureWord & 0x8000)) {
    uint8_t stripe[PRT_STRIPE_VARIABLES] = {};
    rc = PrtGetEnvVars(r.p.handle, PRT_COMPONENT_STRIPE, stripe, sizeof stripe);
    if (rc == 0) std::memcpy(block + 12, stripe, 2);
  }
  r.s.replyParameter[REPLY_STATE] = 'O';
  traceLine("EC_request : Return Data");
  traceBlock(block, sizeof block);
  // Replied even after an error, with the values collected up to then.
  replyData(block, sizeof block);
  return convertErrorCode(rc);
}

uint16_t CH_request() {
  Request r = current();
  traceLine("CH_request : Begin");
  r.s.replyParameter[REPLY_START_KEY] = ' ';
  r.s.replyParameter[REPLY_DOCUMENT] = 'N';
  // The result is ignored on purpose of the answer: the request returns 0 and tells the caller 'Y'
  // or 'N' from documentPresent, read after this call.
  getInitialStatus(r.port);
  if (r.p.documentPresent) r.s.replyParameter[REPLY_DOCUMENT] = 'Y';
  traceLine("CH_request : End");
  return 0;
}

uint16_t CD_request() {
  Request r = current();
  uint16_t rc = getInitialStatus(r.port);
  if (rc != 0) return convertErrorCode(rc);
  if (!r.p.panelFitted) return convertErrorCode(CONDITION_NO_PANEL);
  // The timer is cancelled before the panel is reset. The key state is then cleared whatever the
  // reset write returns.
  if (r.p.timerFlag) cancelTimer(r.port, r.s.block->orvpc_id);
  static const uint8_t RESET[3] = {0x02, 0x17, 0x82};
  rc = writeMessage(r.port, 'c', RESET, sizeof RESET);
  r.p.keyState = ' ';
  return convertErrorCode(rc);
}

uint16_t DU_request() {
  Request r = current();
  traceLine("DU_request : Begin");
  uint16_t rc = getInitialStatus(r.port);
  if (rc != 0) return convertErrorCode(rc);
  // Each image takes 9 bytes, its number and 8 bytes of pattern. A remainder is ignored: 20 bytes
  // make 2 images.
  unsigned images = r.length / 9u;
  traceLine("sendDownloadImages : Number of Images %d", images);
  for (unsigned i = 0; i < images && rc == 0; ++i) {
    const uint8_t* image = r.data + 9 * i;
    traceLine("sendDownloadImages : Next Image");
    // A number above 7 ends the request with an error, but the images before it have already been
    // sent.
    if (image[0] > 7) {
      rc = PRT_INVALID_PARAMETERS;
      break;
    }
    // Each image has 8 bytes, so the number times 8 is its offset: image 3 starts at 24.
    uint8_t message[12] = {0x02, 0x17, 0x83, uint8_t(image[0] * 8)};
    std::memcpy(message + 4, image + 1, 8);
    rc = writeMessage(r.port, 'c', message, sizeof message);
  }
  traceLine("sendDownloadImages : Finished");
  return convertErrorCode(rc);
}
