// The function table and request cycle (see dispatch.h).
#include "printserver/dispatch.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/clock.h"
#include "printserver/forms.h"
#include "printserver/keypad.h"
#include "printserver/print_requests.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"
#include "printserver/sessions.h"
#include "runtime/codes.h"

namespace {

// Takes one request block through lookup, checks, handler and reply. handleRequest copies the
// request into the server state, finds the caller's workstation row and port, and looks the
// function up in the table. functionCheck tests port state and ownership before the length rules,
// and the handler runs only if the answer is 0; a supervisor's timer tick skips these checks.
// Handlers take no arguments, so the request reaches them through the server state, from which
// fillReply copies the reply parameter. That state has room for one request, so each must finish
// before the next starts.
constexpr uint16_t F(char a, char b) { return functionCode(a, b); }
constexpr uint16_t X = RULE_BY_FUNCTION;
constexpr uint16_t TIMER_TICK = F('T', 'T');
constexpr uint8_t FEATURE_STRIPE_FORM = 0x01;  // third feature byte: a stripe form is defined

// Rows in search order. "CC" has no handler: it is a function this server does not serve.
const FunctionRow FUNCTION_TABLE[FUNCTION_ROWS] = {
    {F('&', '&'), AM_request, 0, 0, 0, false, true, 0},
    {F('A', 'R'), AR_request, X, 26, 0, true, false, 0},
    {F('*', '*'), AS_request, 0, 0, 0, false, true, 0},
    {F('C', 'D'), CD_request, 0, 2, 0, true, false, 0},
    {F('C', 'C'), nullptr, 0, 2, 0, false, false, 0},
    {F('C', 'H'), CH_request, 0, 26, 0, true, false, 11},
    {F('C', 'L'), CL_request, 0, 26, 0, true, true, 11},
    {F('D', 'F'), DF_request, X, 26, 0, true, false, 11},
    {F('D', 'U'), DU_request, X, 2, 0, true, true, 11},
    {F('E', 'C'), EC_request, 0, 26, 27, true, false, 0},
    {F('E', 'S'), ES_request, 0, 0, 0, false, true, 0},
    {F('I', 'N'), IN_request, 0, 8, 0, false, true, 0},
    {F('L', 'L'), LL_request, 3, 26, 0, true, false, 11},
    {F('O', 'P'), OP_request, 0, 26, 0, false, true, 0},
    {F('R', 'C'), RC_request, 0, 26, 4, true, false, 11},
    {F('R', 'D'), RD_request, 0, 26, X, true, false, 11},
    {F('S', 'C'), SC_request, 4, 26, 0, true, false, 11},
    {F('T', 'T'), TT_request, 0, 26, 0, true, true, 11},
    {F('W', 'R'), WR_request, X, 26, 0, true, true, 11},
};

// While a keypad sequence is armed on the port, only these requests that need the open port
// go through: the tick, the panel read and the two that cancel the timer.
bool passesArmedPort(uint16_t code) {
  // A tick from the supervisor does not come this way, since handleRequest runs it without
  // functionCheck; TT is listed for a tick from any other caller.
  return code == F('T', 'T') || code == F('R', 'D') || code == F('C', 'D') || code == F('C', 'L');
}

// Runs once the parameter length is known to match the row, and answers 0 or the reply code of the
// refusal. It judges lengths and a few parameter bytes; only SC looks into the data itself.
uint16_t lengthRuleByFunction(const FunctionRow& row, const CPRB& b, const PrinterServer& s) {
  const uint8_t* parm = s.requestParameter;
  uint16_t data = b.orvqdatal, reply = b.orvrdatal;
  switch (row.code) {
    case F('A', 'R'):
      if (parm[1] != 'O') return REPLY_P8;
      // A length of 3 falls in the gap and is refused.
      return data == 2 || (data >= 4 && data <= 36) ? 0 : REPLY_PZ;
    case F('D', 'F'):
      if (data == 0) return 0;
      // With 'D' first, 13 is accepted in either case, plus 3 when the second byte is 'R' or 11
      // when it is not.
      if (parm[0] == 'D') return data == 13 || data == (parm[1] == 'R' ? 3 : 11) ? 0 : REPLY_P2;
      return data == 8 ? 0 : REPLY_P2;
    case F('D', 'U'):
      if (parm[1] != 'O') return REPLY_P8;
      // Whole groups of nine, up to eight of them; no data at all also passes.
      return data % 9 == 0 && data <= 72 ? 0 : REPLY_P2;
    case F('E', 'C'):
      return reply >= 12 && reply <= 27 && data == 0 ? 0 : REPLY_P2;
    case F('L', 'L'):
      return reply == 0 && data >= 3 ? 0 : REPLY_P2;
    case F('R', 'C'):
      return reply >= 4 && data == 0 ? 0 : REPLY_P2;
    case F('S', 'C'): {
      // Length and pointer are checked before the four bytes are read. Bytes after the fourth are
      // accepted unchecked.
      if (data < 4 || !b.orvqdata) return REPLY_PZ;
      const uint8_t* bytes = static_cast<const uint8_t*>(b.orvqdata);
      for (int i = 0; i < 4; ++i)
        if (!std::isdigit(bytes[i])) return REPLY_PZ;
      return 0;
    }
    case F('W', 'R'): {
      if (parm[1] == 'O') return data <= 32 ? 0 : REPLY_P2;
      const PortRecord& p = s.ports[s.port];
      if (parm[1] == 'R') {
        if (!(p.features[2] & FEATURE_STRIPE_FORM)) return REPLY_P7;
        // Position code 4 is looked at first, so its limit of 36 holds even with double recording,
        // which otherwise lowers 105 to 45.
        uint16_t most = p.stripePositionCode == 4 ? 36 : p.stripeDoubleRecording ? 45 : 105;
        return data <= most ? 0 : REPLY_P2;
      }
      // Port 0 is the parallel port, where any length passes; a serial port needs 1 to 4096 bytes.
      if (s.port == 0) return 0;
      return data >= 1 && data <= 4096 ? 0 : REPLY_P2;
    }
    default:
      return data == 0 ? 0 : REPLY_P2;
  }
}

// The answer's server return code, reply parameter and replied lengths.
void fillReply(CPRB* block, const FunctionRow* row, uint16_t code, bool ran) {
  PrinterServer& s = printerServer();
  block->orvservrc = code == 0 ? 0 : RETURN_CODE_PREFIX | code;
  // Must stay ahead of the lines below: for an unknown function row is null, and ran is false in
  // that case.
  if (!ran) return;
  // A block without a reply area counts as room 0, whatever length it states, so nothing is
  // copied.
  uint16_t room = block->orvrparm ? block->orvrparml : 0;
  uint16_t copied = std::min<uint16_t>(room, PARAMETER_SIZE);
  if (copied) std::memcpy(block->orvrparm, s.replyParameter, copied);
  // A smaller reply area gets what it holds rather than a failed reply.
  block->orvrepldplen = std::min(row->repliedParm, copied);
}

void traceStart(const CPRB& b) {
  if (!traceIsOn()) return;
  traceLine(">>>>>>>>>>>>>>>>PROCESS REQUEST START <<<<<<<<<<<<<<<<<<< %1c%1c",
            functionFirst(b.orvfunct), functionSecond(b.orvfunct));
  traceLine("Caller WS: %2.2s   Server Name: %8.8s", b.orvpc_id, b.orvserver);
  traceLine("processRequest : Request Parameters");
  traceBlock(b.orvqparm, b.orvqparml);
}

void traceFinish(const CPRB& b, uint16_t code, uint64_t startMs) {
  if (!traceIsOn()) return;
  traceLine("processRequest : Reply Length %2.2x", b.orvrparml);
  traceLine("processRequest : Reply Parameters");
  traceBlock(b.orvrparm, std::min<uint16_t>(b.orvrparml, PARAMETER_SIZE));
  // The code is two characters packed high byte first; a zero byte is traced as a blank.
  char first = char(code >> 8), second = char(code & 0xFF);
  traceLine("processRequest : rc= %02x Hex  %1c%1c Ascii", code, first ? first : ' ', second ? second : ' ');
  uint64_t elapsed = hostMonotonicMs() - startMs;
  traceLine(" processRequest : Elapsed time   %d.%03u Seconds", int(elapsed / 1000), unsigned(elapsed % 1000));
  traceLine("PROCESS REQUEST FINISH");
}

}  // namespace

const FunctionRow* functionTable() { return FUNCTION_TABLE; }

const FunctionRow* findFunction(uint16_t code) {
  for (const FunctionRow& row : FUNCTION_TABLE)
    if (row.code == code) return &row;
  return nullptr;
}

uint16_t whichUserAreYou(const CPRB& block) {
  const PrinterServer& s = printerServer();
  // A server name ending in "##" takes the first row with the caller's workstation id, whatever
  // its suffix; otherwise characters 7 and 8 must match the suffix too.
  bool anySuffix = block.orvserver[6] == '#' && block.orvserver[7] == '#';
  for (uint16_t i = 0; i < s.rowCount; ++i) {
    const WorkstationRow& row = s.rows[i];
    if (std::memcmp(row.id, block.orvpc_id, 2) != 0) continue;
    if (anySuffix || std::memcmp(row.suffix, block.orvserver + 6, 2) == 0) {
      traceLine("whichUserAreYou : WorkStn Configured for Server Id = %2.2s WorkStn Id = %2.2s ",
                row.suffix, row.id);
      return i;
    }
  }
  return NO_ROW;
}

uint16_t checkCprbRules(const FunctionRow& row) {
  const PrinterServer& s = printerServer();
  const CPRB& b = *s.block;
  traceLine("checkCprbRules : Req Parameter %2.2x : Req Data %2.2x : Rply Data %2.2x Lngths",
            b.orvqparml, b.orvqdatal, b.orvrdatal);
  // A wrong parameter length answers at once, so the rules by function can rely on the row's
  // length.
  uint16_t rc = b.orvqparml != row.parmLength ? REPLY_PZ : lengthRuleByFunction(row, b, s);
  traceLine("checkCprbRules : End - return code = %2.2x [Hex]", rc);
  return rc;
}

uint16_t functionCheck(const FunctionRow& row, uint16_t callerRow) {
  PrinterServer& s = printerServer();
  // Functions marked this way, such as OP and IN, are checked for lengths alone; neither a known
  // workstation nor ownership is required.
  if (!row.needsOpenPort) return checkCprbRules(row);
  // Must precede the ownership test, which uses callerRow as an index into the rows.
  if (callerRow == NO_ROW) {
    traceLine("functionCheck - Printer not owned by Originator");
    return REPLY_P3;
  }
  const PortRecord& p = s.ports[s.port];
  if (p.state != PORT_OPEN) {
    traceLine("functionCheck - Port is Closed ... Transaction Ended");
    return REPLY_P3;
  }
  // Comes before the ownership test, so while a sequence is armed a workstation that does not own
  // the port also gets P9.
  if (p.timerFlag && !passesArmedPort(row.code)) {
    traceLine("functionCheck - ARm Sequence in progress");
    return replyCode('P', '9');
  }
  // Both must agree: the port belongs to this workstation row, and the row's owner is the origin
  // named in the block. Another origin on the same workstation is refused.
  if (p.ownerRow != callerRow || s.rows[callerRow].owner != s.block->orvpid_origin) {
    traceLine("functionCheck - Printer not owned by Originator");
    return REPLY_P3;
  }
  if (s.port == 0 && !row.parallelAllowed) {
    if (row.code == F('A', 'R')) {
      traceLine("functionCheck - for ARm - No MUOP fitted P8 Error");
      return REPLY_P8;
    }
    traceLine("functionCheck - Attempted to use Parallel port");
    return REPLY_P1;
  }
  return checkCprbRules(row);
}

uint16_t handleRequest(CPRB* block) {
  PrinterServer& s = printerServer();
  // Set before any check, since functionCheck and checkCprbRules read the block from here, and
  // cleared at the end so it does not outlive the request.
  s.block = block;
  block->orvservrc = 0;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  uint64_t startMs = hostMonotonicMs();
  traceStart(*block);
  // Zeroed first so that a parameter shorter than the area reads as zeros, not as bytes of the
  // previous request.
  std::memset(s.requestParameter, 0, sizeof s.requestParameter);
  if (block->orvqparm && block->orvqparml)
    std::memcpy(s.requestParameter, block->orvqparm, std::min<uint16_t>(block->orvqparml, PARAMETER_SIZE));
  std::memset(s.replyParameter, ' ', sizeof s.replyParameter);

  s.callerRow = whichUserAreYou(*block);
  s.port = s.callerRow == NO_ROW ? 0 : s.rows[s.callerRow].port;
  // An unknown caller gets port number 0 but no port record, so its request leaves the parallel
  // port's history alone.
  PortRecord* port = s.callerRow == NO_ROW ? nullptr : &s.ports[s.port];
  if (port) {
    // Switches between two records, so the previous request's function, status words and code stay
    // readable in the other one. This happens before the checks, so a refused request takes a
    // record too.
    port->currentRecord ^= 1;
    currentRecord(*port) = RequestRecord{block->orvfunct};
  }

  const FunctionRow* row = findFunction(block->orvfunct);
  // The answer for a function code that has no row in the table.
  uint16_t code = REPLY_P3;
  bool ran = false;
  if (row) {
    // The timer's tick comes from the supervisor with the runtime's 2-byte parameter, for no
    // workstation: the rules of the clients' requests do not apply to it.
    if (row->code == TIMER_TICK && fromSupervisor()) {
      // The first two reply bytes re-arm the timer: 0 unless the handler arms it again.
      s.replyParameter[0] = s.replyParameter[1] = 0;
      code = row->handler ? row->handler() : 0;
      ran = true;
    } else {
      code = functionCheck(*row, s.callerRow);
      if (code == 0) {
        // A row without a handler, as for CC, answers P1 and still counts as run, so the blank
        // reply parameter is copied back.
        code = row->handler ? row->handler() : REPLY_P1;
        ran = true;
      }
    }
  }
  fillReply(block, row, code, ran);
  traceFinish(*block, code, startMs);
  // Stored for refusals as well as for handled requests, so the next request on this port finds it
  // in the other record.
  if (port) currentRecord(*port).code = code;
  s.block = nullptr;
  return code;
}
