// Request dispatch of the printer server: the table of its 19 functions with their length,
// open, owner and parallel rules, and the handling of one request block from the checks to
// the reply fields. The port a request works on is the caller's row's port.
#pragma once
#include <cstdint>

#include "runtime/cprb.h"

constexpr uint16_t RULE_BY_FUNCTION = 99;  // a rule that the function's own check replaces
constexpr unsigned FUNCTION_ROWS = 19;

using Handler = uint16_t (*)();

struct FunctionRow {
  uint16_t code;        // FunctionCode
  Handler handler;      // nullptr: not served, answered "P1"
  uint16_t dataRule;
  uint16_t parmLength;  // the request parameter length the block must carry exactly
  uint16_t replyRule;
  bool needsOpenPort;
  bool parallelAllowed; // allowed on port 0
  uint16_t repliedParm; // reply parameter bytes returned (0 or 11)
};

const FunctionRow* functionTable();
const FunctionRow* findFunction(uint16_t code);
// The caller's workstation row, or NO_ROW.
uint16_t whichUserAreYou(const CPRB& block);
// The open, owner and parallel rules, then checkCprbRules: 0 or a reply code.
uint16_t functionCheck(const FunctionRow& row, uint16_t callerRow);
uint16_t checkCprbRules(const FunctionRow& row);
// Everything between GETREQ32 and RMTRPLY32 for one block: the checks, the handler, the
// reply parameter and lengths and the server return code. Returns the 16-bit answer.
uint16_t handleRequest(CPRB* block);
