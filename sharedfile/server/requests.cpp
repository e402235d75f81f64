// The request table (see requests.h).
#include "sharedfile/server/requests.h"

namespace {
// Turns a request's two-letter code into a row of a constant table and makes the first length
// check against that row. FindRequest searches the table and yields an index, ResolveAlias moves
// an alias's index back to its base row, and CheckRequestShape takes an index and answers with a
// reply code. The order of the rows matters: an alias has to stand directly after its base, and
// the zero row has to stay last, because its index doubles as the answer for an unknown code.
constexpr uint16_t R(char a, char b) { return RequestCode(a, b); }
}  // namespace

// code, reserved, bound, class, intent, min state, statistics, alias of, priority, partner
const FunctionTableEntry FunctionTable[FUNCTION_TABLE_ROWS] = {
    {R('I', 'N'), 0, 0, 0, 0, 0, 0, 0, 18, 1},
    {R('E', 'S'), 0, 0, 0, 0, 0, 0, 0, 255, 1},
    {R('&', '&'), 0, 0, 0, 0, 0, 0, 0, 18, 1},
    {R('*', '*'), 0, 0, 0, 0, 0, 0, 0, 1, 1},
    {R('T', 'T'), 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {R('T', 'S'), 0, 1, 0, 0, 0, 0, 0, 14, 0},
    {R('C', 'E'), 0, 1, 0, 0, 0, 0, R('T', 'S'), 14, 0},
    {R('S', 'R'), 0, 1, 0, 0, 0, 0, 0, 14, 1},
    {R('S', 'E'), 0, 1, 0, 0, 0, 0, R('S', 'R'), 14, 1},
    {R('O', 'S'), 0, 1, 0, 0, 0, 0, 0, 1, 0},
    {R('C', 'S'), 0, 1, 0, 0, 0, 0, 0, 6, 0},
    {R('H', 'L'), 0, 1, 4, 0, 0, 0, 0, 14, 1},
    {R('I', 'L'), 0, 1, 4, 0, 0, 0, 0, 14, 1},
    {R('T', 'R'), 0, 1, 0, 0, 0, 0, 0, 18, 0},
    {R('G', 'F'), 0, 1, 1, 0, 0, 0, 0, 1, 1},
    {R('P', 'F'), 0, 1, 1, 0, 0, 0, R('G', 'F'), 1, 1},
    {R('O', 'L'), 0, 0, 0, 0, 0, 0, 0, 18, 1},
    {R('O', 'B'), 0, 1, 2, 0, 0, 0, 0, 1, 1},
    {R('A', 'B'), 0, 1, 2, 0, 0, 0, R('O', 'B'), 1, 1},
    {R('C', 'B'), 0, 1, 2, 0, 2, 0, 0, 8, 1},
    {R('C', 'O'), 0, 1, 3, 0, 1, 0, 0, 8, 0},
    {R('O', 'O'), 0, 1, 3, 0, 0, 0, 0, 1, 0},
    {R('A', 'O'), 0, 1, 3, 0, 0, 0, R('O', 'O'), 1, 0},
    {R('B', 'T'), 0, 1, 3, 0, 1, 1, 0, 14, 1},
    {R('A', 'T'), 0, 1, 3, 0, 1, 1, R('B', 'T'), 14, 1},
    {R('E', 'T'), 0, 1, 3, 0, 2, 0, 0, 8, 1},
    {R('F', 'T'), 0, 1, 3, 0, 2, 0, R('E', 'T'), 8, 1},
    {R('C', 'P'), 0, 1, 4, 0, 2, 0, 0, 20, 1},
    {R('R', 'F'), 0, 1, 4, 0, 0, 0, 0, 2, 1},
    {R('D', 'F'), 0, 1, 4, 0, 0, 0, R('R', 'F'), 2, 1},
    {R('I', 'D'), 0, 1, 4, 1, 1, 0, 0, 12, 0},
    {R('I', 'P'), 0, 1, 4, 0, 1, 0, 0, 12, 0},
    {R('R', 'B'), 0, 1, 4, 0, 2, 5, 0, 4, 1},
    {R('D', 'L'), 0, 1, 4, 3, 2, 3, 0, 4, 1},
    {R('E', 'X'), 0, 1, 4, 1, 2, 0, 0, 12, 1},
    {R('F', 'N'), 0, 1, 4, 1, 1, 6, 0, 6, 1},
    {R('F', 'P'), 0, 1, 4, 1, 1, 6, 0, 6, 1},
    {R('F', 'U'), 0, 1, 4, 1, 1, 6, 0, 6, 1},
    {R('G', 'N'), 0, 1, 4, 1, 1, 6, 0, 6, 0},
    {R('G', 'P'), 0, 1, 4, 1, 1, 6, 0, 6, 0},
    {R('G', 'U'), 0, 1, 4, 1, 1, 6, 0, 6, 0},
    {R('H', 'N'), 0, 1, 4, 2, 2, 6, 0, 6, 1},
    {R('H', 'P'), 0, 1, 4, 2, 2, 6, 0, 6, 1},
    {R('H', 'U'), 0, 1, 4, 2, 2, 6, 0, 6, 1},
    {R('K', 'N'), 0, 1, 4, 2, 2, 6, 0, 6, 1},
    {R('K', 'P'), 0, 1, 4, 2, 2, 6, 0, 6, 1},
    {R('K', 'U'), 0, 1, 4, 2, 2, 6, 0, 6, 1},
    {R('I', 'S'), 0, 1, 4, 3, 2, 2, 0, 4, 1},
    {R('R', 'H'), 0, 1, 4, 1, 1, 0, 0, 12, 0},
    {R('R', 'P'), 0, 1, 4, 3, 2, 4, 0, 4, 1},
    {R('Z', 'D'), 0, 1, 4, 3, 2, 0, 0, 2, 1},
    {R('Q', 'P'), 0, 1, 0, 0, 0, 0, 0, 14, 0},
    {R('Q', 'T'), 0, 1, 0, 0, 0, 0, 0, 6, 1},
    {R('Q', 'B'), 0, 1, 4, 1, 0, 0, 0, 14, 1},
    {R('N', 'L'), 0, 1, 0, 0, 0, 0, 0, 6, 1},
    {R('P', 'L'), 0, 1, 0, 0, 0, 0, 0, 18, 1},
    {R('E', 'I'), 0, 1, 1, 0, 0, 0, 0, 18, 1},
    {R('R', 'S'), 0, 1, 0, 0, 0, 0, 0, 4, 1},
    {R('P', 'C'), 0, 1, 4, 0, 2, 0, 0, 4, 1},
    {R('M', 'L'), 0, 1, 0, 0, 0, 0, 0, 4, 1},
    {R('X', 'A'), 0, 1, 0, 0, 0, 0, 0, 20, 1},
    {R('X', 'L'), 0, 1, 4, 0, 0, 0, 0, 20, 1},
    {R('X', 'S'), 0, 1, 0, 0, 0, 0, 0, 20, 1},
    {0, 0, 1, 0, 0, 0, 0, 0, 18, 0},
};

uint32_t FindRequest(uint16_t code) {
  // Code 0 belongs to the terminator row, so it is treated as unknown and never as a match.
  if (code == 0) return UNKNOWN_REQUEST_INDEX;
  // The search stops before row 63, so a code found nowhere falls through to the terminator's
  // index.
  for (uint32_t i = 0; i < UNKNOWN_REQUEST_INDEX; ++i) {
    if (FunctionTable[i].code == code) return i;
  }
  return UNKNOWN_REQUEST_INDEX;
}

uint32_t ResolveAlias(uint32_t index) {
  // Index 0 has no row before it, and an index past the table must not be read. Only one step back
  // is taken: "CE" at index 6 becomes 5, the row of "TS".
  if (index > 0 && index < FUNCTION_TABLE_ROWS && FunctionTable[index].aliasOf != 0) {
    return index - 1;
  }
  return index;
}

uint32_t CheckRequestShape(uint32_t index, uint32_t parameterLength, bool fromPartner) {
  // This test comes before the table is read, so it also keeps an index past the end from being
  // used.
  if (index >= UNKNOWN_REQUEST_INDEX) return REPLY_AD;
  // Rows such as "IN" or "OL" need no slot, so their parameter may have any length, even 0.
  if (!FunctionTable[index].workstationBound) return REPLY_OK;
  // A parameter of 30 bytes passes from an ordinary requester, which needs 26, but is "PZ" from
  // the partner, which needs 36.
  uint32_t least = fromPartner ? PARTNER_PARAMETER_SIZE : FILE_PARAMETER_SIZE;
  return parameterLength < least ? REPLY_PZ : REPLY_OK;
}
