// The request table: every code and alias against its documented row, aliases resolve to the
// row before them, unknown codes fall on the terminator row and are refused "AD", a short
// parameter is refused "PZ", and the return codes carry their two letters.
#include "sharedfile/server/requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

// code bound class intent minState statistics aliasOf priority partnerOnly ("-" is 0)
const char* const DOCUMENTED[] = {
    "IN 0 0 0 0 - - 18 1", "ES 0 0 0 0 - - 255 1", "&& 0 0 0 0 - - 18 1",
    "** 0 0 0 0 - - 1 1",  "TT 0 0 0 0 - - 0 1",   "TS 1 0 0 0 - - 14 0",
    "CE 1 0 0 0 - TS 14 0", "SR 1 0 0 0 - - 14 1", "SE 1 0 0 0 - SR 14 1",
    "OS 1 0 0 0 - - 1 0",  "CS 1 0 0 0 - - 6 0",   "HL 1 4 0 0 - - 14 1",
    "IL 1 4 0 0 - - 14 1", "TR 1 0 0 0 - - 18 0",  "GF 1 1 0 0 - - 1 1",
    "PF 1 1 0 0 - GF 1 1", "OL 0 0 0 0 - - 18 1",  "OB 1 2 0 0 - - 1 1",
    "AB 1 2 0 0 - OB 1 1", "CB 1 2 0 2 - - 8 1",   "CO 1 3 0 1 - - 8 0",
    "OO 1 3 0 0 - - 1 0",  "AO 1 3 0 0 - OO 1 0",  "BT 1 3 0 1 1 - 14 1",
    "AT 1 3 0 1 1 BT 14 1", "ET 1 3 0 2 - - 8 1",  "FT 1 3 0 2 - ET 8 1",
    "CP 1 4 0 2 - - 20 1", "RF 1 4 0 0 - - 2 1",   "DF 1 4 0 0 - RF 2 1",
    "ID 1 4 1 1 - - 12 0", "IP 1 4 0 1 - - 12 0",  "RB 1 4 0 2 5 - 4 1",
    "DL 1 4 3 2 3 - 4 1",  "EX 1 4 1 2 - - 12 1",  "FN 1 4 1 1 6 - 6 1",
    "FP 1 4 1 1 6 - 6 1",  "FU 1 4 1 1 6 - 6 1",   "GN 1 4 1 1 6 - 6 0",
    "GP 1 4 1 1 6 - 6 0",  "GU 1 4 1 1 6 - 6 0",   "HN 1 4 2 2 6 - 6 1",
    "HP 1 4 2 2 6 - 6 1",  "HU 1 4 2 2 6 - 6 1",   "KN 1 4 2 2 6 - 6 1",
    "KP 1 4 2 2 6 - 6 1",  "KU 1 4 2 2 6 - 6 1",   "IS 1 4 3 2 2 - 4 1",
    "RH 1 4 1 1 - - 12 0", "RP 1 4 3 2 4 - 4 1",   "ZD 1 4 3 2 - - 2 1",
    "QP 1 0 0 0 - - 14 0", "QT 1 0 0 0 - - 6 1",   "QB 1 4 1 0 - - 14 1",
    "NL 1 0 0 0 - - 6 1",  "PL 1 0 0 0 - - 18 1",  "EI 1 1 0 0 - - 18 1",
    "RS 1 0 0 0 - - 4 1",  "PC 1 4 0 2 - - 4 1",   "ML 1 0 0 0 - - 4 1",
    "XA 1 0 0 0 - - 20 1", "XL 1 4 0 0 - - 20 1",  "XS 1 0 0 0 - - 20 1",
};

// Only the first two characters count, so each code in this file is written as exactly two, the
// blank pair included.
uint16_t codeOf(const std::string& text) { return RequestCode(text[0], text[1]); }
// An empty word makes stoul throw, so a row with a missing column fails the test instead of
// passing as zeros.
unsigned numberOf(const std::string& word) { return word == "-" ? 0 : std::stoul(word); }

TEST(RequestTable, EveryCodeMatchesItsDocumentedRow) {
  // The loop below reads 63 rows, so a shorter list has to stop the test here. A lost comma would
  // join two rows into one and leave 62.
  ASSERT_EQ(63u, sizeof DOCUMENTED / sizeof DOCUMENTED[0]);
  for (uint32_t i = 0; i < 63; ++i) {
    std::istringstream row(DOCUMENTED[i]);
    std::string code, bound, cls, intent, state, stats, alias, priority, partner;
    row >> code >> bound >> cls >> intent >> state >> stats >> alias >> priority >> partner;
    SCOPED_TRACE(code);
    const FunctionTableEntry& e = FunctionTable[i];
    // This pins the order of the table as well as its contents: TS has to be found at index 5, not
    // just somewhere.
    EXPECT_EQ(i, FindRequest(codeOf(code)));
    // The plus hands the macro a promoted copy instead of a reference to the member, and a
    // byte-sized field prints as a number.
    EXPECT_EQ(codeOf(code), +e.code);
    EXPECT_EQ(0, +e.reserved);
    EXPECT_EQ(numberOf(bound), +e.workstationBound);
    EXPECT_EQ(numberOf(cls), +e.requestClass);
    EXPECT_EQ(numberOf(intent), +e.lockIntent);
    EXPECT_EQ(numberOf(state), +e.minimumSlotState);
    EXPECT_EQ(numberOf(stats), +e.statisticsClass);
    // The table holds the base's code here, not its index: the CE row carries the code of TS.
    EXPECT_EQ(alias == "-" ? 0 : codeOf(alias), +e.aliasOf);
    EXPECT_EQ(numberOf(priority), +e.priority);
    EXPECT_EQ(numberOf(partner), +e.partnerOnly);
    // CE at index 6 has to resolve to TS at 5. A row inserted between an alias and its base would
    // break this.
    if (alias != "-") {
      // An alias is its base row in every column but its own code.
      EXPECT_EQ(i - 1, ResolveAlias(i));
      const FunctionTableEntry& base = FunctionTable[i - 1];
      EXPECT_EQ(codeOf(alias), +base.code);
      EXPECT_EQ(base.requestClass, +e.requestClass);
      EXPECT_EQ(base.lockIntent, +e.lockIntent);
      EXPECT_EQ(base.minimumSlotState, +e.minimumSlotState);
      EXPECT_EQ(base.priority, +e.priority);
    } else {
      // A code without an alias resolves to itself, so ResolveAlias can be applied to any known
      // index without asking first.
      EXPECT_EQ(i, ResolveAlias(i));
    }
  }
  // FindRequest returns this index for a code it can't match, so the row has to be readable like
  // the others and hold definite values.
  const FunctionTableEntry& end = FunctionTable[UNKNOWN_REQUEST_INDEX];
  EXPECT_EQ(0, +end.code);
  EXPECT_EQ(1u, +end.workstationBound);
  EXPECT_EQ(18, +end.priority);
  EXPECT_EQ(0u, +end.partnerOnly);
}

TEST(RequestTable, UnknownCodesAndShortParameters) {
  // "in" differs from the known IN only by case, so the lookup must be case-sensitive.
  for (const char* code : {"CD", "ZZ", "in", "  "}) {
    SCOPED_TRACE(code);
    uint32_t index = FindRequest(codeOf(code));
    EXPECT_EQ(UNKNOWN_REQUEST_INDEX, index);
    // Length 26 is enough for every known code, so the refusal can only come from the code being
    // unknown.
    EXPECT_EQ(REPLY_AD, CheckRequestShape(index, 26, false));
  }
  // Zero is the terminator's own code, yet it gives the same index as a code with no match.
  EXPECT_EQ(UNKNOWN_REQUEST_INDEX, FindRequest(0));
  for (uint32_t i = 0; i < UNKNOWN_REQUEST_INDEX; ++i) {
    SCOPED_TRACE(i);
    bool bound = FunctionTable[i].workstationBound;
    // The limit for a bound code is 26, or 36 when the last argument is true. GN is refused at 25
    // and 35 and accepted one higher; OL, which is not bound, passes at all four lengths.
    EXPECT_EQ(bound ? REPLY_PZ : REPLY_OK, CheckRequestShape(i, 25, false));
    EXPECT_EQ(REPLY_OK, CheckRequestShape(i, 26, false));
    EXPECT_EQ(bound ? REPLY_PZ : REPLY_OK, CheckRequestShape(i, 35, true));
    EXPECT_EQ(REPLY_OK, CheckRequestShape(i, 36, true));
  }
}

TEST(RequestTable, ReturnCodesCarryTheirLetters) {
  // The low two bytes are the letters in reading order, 0x41 for A and 0x44 for D, under an upper
  // half of 0x0100 that all three codes share.
  EXPECT_EQ(0x01004144u, static_cast<uint32_t>(REPLY_AD));
  EXPECT_EQ(0x0100505Au, static_cast<uint32_t>(REPLY_PZ));
  EXPECT_EQ(0x0100552Bu, static_cast<uint32_t>(REPLY_UPLUS));
}

}  // namespace
