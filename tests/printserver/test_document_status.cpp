// The status rules as tables: each device answer and port state against the next state, the
// condition and the recovery step; the no-document, end-of-document, start-key, stop-key and
// override rules.
#include <gtest/gtest.h>

#include <cstring>

#include "printserver/document_status.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

// Calls the status rules directly on PortRecords made on the spot, with no server state set up. A
// table row sets the port fields and the RuleContext that a rule reads, the loop calls the rule
// once, and the returned condition and the fields changed in the port are compared. Status goes in
// as words, the exception bits first and the error bits second, or as two arguments to the
// recovery rules. Rules leave marks in the port they are given, so the loops make a new record per
// row; checks that follow one another on one record depend on their order.
constexpr uint16_t F(const char* c) { return functionCode(c[0], c[1]); }

// The port after a decode, as far as the rules read it.
struct Seen {
  // The tables and seen() fill this by position, and five neighbouring bools accept any order
  // without an error, so a field moved here has to be moved in both.
  bool document, end, ejected, stop, start;
  char startKey, keyState;
};

Seen seen(const PortRecord& p) {
  return {p.documentPresent, p.endOfDocument, p.mediaEjected, p.stopKey, p.startSelected,
          p.startKeyPressed, p.keyState};
}

void expectSeen(const Seen& got, const Seen& want, const char* name) {
  EXPECT_EQ(got.document, want.document) << name;
  EXPECT_EQ(got.end, want.end) << name;
  EXPECT_EQ(got.ejected, want.ejected) << name;
  EXPECT_EQ(got.stop, want.stop) << name;
  EXPECT_EQ(got.start, want.start) << name;
  EXPECT_EQ(got.startKey, want.startKey) << name;
  EXPECT_EQ(got.keyState, want.keyState) << name;
}

TEST(StatusRules, PrinterWordsDecodeIntoTheDocumentAndPanel) {
  struct Case {
    const char* name;
    uint16_t exception, error;
    bool tiverno;
    uint16_t result;
    Seen after;
    char replyByte8;
  };
  // Bits combine: 0x0028 is document inserted, 0x0008, with start A, 0x0020. Start B alone,
  // 0x0010, also leaves a document present. 0x0080 has two meanings: without an error bit it is a
  // reset, and the start A bit in 0x00A8 is ignored, while together with error 0x0010 it gives an
  // internal error.
  const Case cases[] = {
      {"document inserted and start A", 0x0028, 0, false, 0, {true, false, false, false, true, 'A', ' '}, 'A'},
      {"start B", 0x0010, 0, false, 0, {true, false, false, false, true, 'B', ' '}, 'B'},
      {"stop key: ejected", 0x0001, 0, false, 0, {false, false, true, true, false, ' ', ' '}, ' '},
      {"a document overrides the stop key", 0x0009, 0, false, 0, {true, false, false, false, false, ' ', ' '}, ' '},
      {"Enter and key 1: the last set wins", 0x0840, 0, false, 0, {false, false, false, false, false, ' ', '1'}, ' '},
      {"key 2 and key 3", 0x8100, 0, false, 0, {false, false, false, false, false, ' ', '2'}, ' '},
      {"end of document", 0x0200, 0, false, 0, {false, true, false, false, false, ' ', ' '}, ' '},
      {"media ejected", 0x4000, 0, false, 0, {false, false, true, false, false, ' ', ' '}, ' '},
      {"power-on reset: nothing else decoded", 0x00A8, 0, false, 0, {true, false, false, false, false, ' ', ' '}, ' '},
      {"diagnostic hardware error", 0x0080, 0x0010, false, PRT_INTERNAL_ERROR, {}, ' '},
      {"hardware error operator check", 0x0008, 0x0010, false, CONDITION_WRONG_START_KEY, {}, ' '},
      {"message overflow", 0, 0x0040, false, PRT_INTERNAL_ERROR, {}, ' '},
      {"panel error", 0, 0x0080, false, PRT_INTERNAL_ERROR, {}, ' '},
      {"patch data error", 0, 0x0020, false, PRT_INTERNAL_ERROR, {}, ' '},
      {"no stripe unit is ignored", 0, 0x0001, false, 0, {}, ' '},
      {"unused bits ignored", 0, 0x0100, false, 0, {}, ' '},
  };
  for (const Case& c : cases) {
    PortRecord p;
    p.startKeyPressed = ' ';
    uint8_t reply[26];
    std::memset(reply, ' ', sizeof reply);
    RuleContext ctx;
    ctx.tiverno = c.tiverno;
    ctx.replyParameter = reply;
    uint16_t words[8] = {c.exception, c.error, 0, 0, 5};
    EXPECT_EQ(decodePrinterStatus(p, ctx, words), c.result) << c.name;
    // The Seen of an error row is empty and is not compared; for those rows only the result and
    // the reply byte count.
    if (c.error == 0) expectSeen(seen(p), c.after, c.name);
    EXPECT_EQ(reply[7], uint8_t(c.replyByte8)) << c.name;
  }
  PortRecord p;
  RuleContext tiverno;
  tiverno.tiverno = true;
  // Set beforehand so that the false below has to come from the decode. With tiverno set, error
  // 0x0020 means low journal paper and returns 0, where the table above has an internal error, and
  // 0x0008 does not count as an inserted document.
  p.documentPresent = true;
  uint16_t words[8] = {0x0008, 0x0020};
  EXPECT_EQ(decodePrinterStatus(p, tiverno, words), 0);
  EXPECT_TRUE(p.journalPaperLow);
  EXPECT_FALSE(p.documentPresent);
  uint16_t none[8] = {};
  EXPECT_EQ(decodePrinterStatus(p, tiverno, none), 0);
  EXPECT_TRUE(p.noNewStatus);
  // A document gone in the middle of a transaction on a shared printer is a stop key.
  PortRecord shared;
  shared.form.media = 'P';
  // The table has the same word 0x4000 without a stop key; here the passbook, the running
  // transactions and the row's start key A turn it into one.
  shared.transactionCount = 2;
  RuleContext row;
  row.rowStartKey = 'A';
  uint16_t gone[8] = {0x4000};
  decodePrinterStatus(shared, row, gone);
  EXPECT_TRUE(shared.stopKey);
}

TEST(StatusRules, StripeWordsGiveTheirConditions) {
  struct Case {
    uint16_t exception, error, result;
  };
  // Several bits still give one condition, by precedence: 0x000C holds the read bit 0x0008 and
  // 0x0004 and comes out as an encode error. Exceptions narrow in the same way: 0x0001 is no
  // document, adding 0x0002 makes it no stripe, and adding 0x0010 makes it skew.
  const Case cases[] = {
      {0, 0x1008, CONDITION_STRIPE_HARDWARE},  // the hardware error overrides the read error
      {0, 0x0008, CONDITION_STRIPE_READ},      {0, 0x000C, CONDITION_STRIPE_ENCODE},
      {0, 0x8000, CONDITION_STRIPE_LENGTH},    {0, 0x2000, CONDITION_STRIPE_DATA},
      {0, 0x0400, CONDITION_STRIPE_PARAMETERS}, {0, 0x0104, CONDITION_STRIPE_POSITION},
      {0x0001, 0, CONDITION_NO_DOCUMENT},      {0x0003, 0, CONDITION_NO_STRIPE},
      {0x0013, 0, CONDITION_SKEW},             {0x0300, 0, 0},
  };
  for (const Case& c : cases) {
    PortRecord p;
    uint16_t words[8] = {c.exception, c.error, 0, 0, 7};
    EXPECT_EQ(decodeStripeStatus(p, words), c.result) << std::hex << c.exception << " " << c.error;
  }
  PortRecord p;
  uint16_t words[8] = {0x0500, 0, 0, 0, 7};
  decodeStripeStatus(p, words);
  EXPECT_EQ(p.stripeReadFormat, 'I');
  EXPECT_TRUE(p.endOfInquiry);
  EXPECT_EQ(p.stripeCount, 7);
}

TEST(StatusRules, PrinterRecoveryDecidesTheDocumentAndTheCondition) {
  struct Case {
    const char* name;
    char media;
    bool journalLow;
    uint16_t exception, error, last, current, result;
    bool document, ejected, stop;
  };
  // Without status bits the result of the failed call goes back unchanged. The bit 0x0400 depends
  // on the form: a passbook loses its document, which is a condition for WR but not for DF, while
  // the journal with enough paper counts as inserted. In error 0x0011 the bit 0x0010 prevails over
  // the missing stripe unit, 0x0001.
  const Case cases[] = {
      {"no status: the result stands", 'P', false, 0, 0, PRT_EXCEPTION, F("WR"), PRT_EXCEPTION, false, false, false},
      {"a panel key echo counts as inserted", 'P', false, 0x0100, 0, PRT_EXCEPTION, F("WR"), 0, true, false, false},
      {"no document on a passbook", 'P', false, 0x0400, 0, PRT_DEVICE_INFO, F("WR"), CONDITION_NO_DOCUMENT, false, true, false},
      {"device info during a DF", 'P', false, 0x0400, 0, PRT_DEVICE_INFO, F("DF"), 0, false, true, false},
      {"stop key", 'P', false, 0x0001, 0, PRT_EXCEPTION, F("WR"), CONDITION_STOP_KEY, false, true, true},
      {"inserted, no stripe unit", 'C', false, 0x0008, 0x0001, PRT_EXCEPTION, F("WR"), CONDITION_NO_PANEL, true, false, false},
      {"inserted, hardware overrides", 'C', false, 0x0008, 0x0011, PRT_EXCEPTION, F("WR"), CONDITION_COMMS, true, false, false},
      {"journal inserted", 'J', false, 0x0400, 0, PRT_DEVICE_INFO, F("WR"), 0, true, false, false},
      {"journal low and removed", 'J', true, 0x0400, 0, PRT_EXCEPTION, F("WR"), CONDITION_NO_DOCUMENT, false, true, false},
  };
  for (const Case& c : cases) {
    PortRecord p;
    p.form.media = c.media;
    p.journalPaperLow = c.journalLow;
    p.journalPresent = true;
    RuleContext ctx;
    ctx.current = c.current;
    EXPECT_EQ(tryFprRecovery(p, ctx, c.exception, c.error, c.last), c.result) << c.name;
    EXPECT_EQ(p.documentPresent, c.document) << c.name;
    EXPECT_EQ(p.mediaEjected, c.ejected) << c.name;
    EXPECT_EQ(p.stopKey, c.stop) << c.name;
  }
}

TEST(StatusRules, StripeRecoveryDecidesThePassbookAndTheCondition) {
  struct Case {
    uint16_t exception, error, last, result;
    bool document;
  };
  // With both words 0 the result of the last call decides: a request error is a stripe read error,
  // the others here mean no document. Exception 0x0200 puts the passbook in place, even where the
  // condition is still no document, as with error 0x0100. Error 0x8000 gives COMMS here but a
  // length condition in decodeStripeStatus, so the two mappings are not interchangeable.
  const Case cases[] = {
      {0, 0, PRT_EXCEPTION, CONDITION_NO_DOCUMENT, false}, {0, 0, PRT_STATUS_PENDING, CONDITION_NO_DOCUMENT, false},
      {0, 0, PRT_REQUEST_ERROR, CONDITION_STRIPE_READ, false}, {0, 0, 0, CONDITION_NO_DOCUMENT, false},
      {0x0001, 0x0008, 0, CONDITION_NO_DOCUMENT, false},     {0x0200, 0x0108, 0, CONDITION_STRIPE_READ, true},
      {0x0200, 0x0400, 0, 0x0510, true},                    {0x0200, 0x8000, 0, CONDITION_COMMS, true},
      {0x0200, 0x0204, 0, CONDITION_STRIPE_ENCODE, true},   {0x0200, 0x0100, 0, CONDITION_NO_DOCUMENT, true},
      {0x0200, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    PortRecord p;
    EXPECT_EQ(tryRemsRecovery(p, c.exception, c.error, c.last), c.result) << std::hex << c.exception << " " << c.error;
    EXPECT_EQ(p.documentPresent, c.document) << std::hex << c.exception << " " << c.error;
  }
}

TEST(StatusRules, NoDocumentAndEndOfDocumentRules) {
  struct NoDoc {
    char media;
    bool stop;
    uint16_t last, current, result;
  };
  // Device info is a condition only where a document was needed: not without media, not on a
  // journal and not for SC. After an exception a set stop key is what gets reported, and a journal
  // reports a stop even when stopKey is down.
  const NoDoc noDoc[] = {
      {'P', false, PRT_DEVICE_INFO, F("WR"), CONDITION_NO_DOCUMENT}, {0, false, PRT_DEVICE_INFO, F("WR"), 0},
      {'J', false, PRT_DEVICE_INFO, F("WR"), 0},                      {'P', false, PRT_DEVICE_INFO, F("SC"), 0},
      {'P', true, PRT_EXCEPTION, F("WR"), CONDITION_STOP_KEY},        {'P', false, PRT_EXCEPTION, F("WR"), CONDITION_NO_DOCUMENT},
      {'J', false, PRT_EXCEPTION, F("WR"), CONDITION_STOP_KEY},       {'P', false, 0, F("WR"), CONDITION_NO_DOCUMENT},
  };
  for (const NoDoc& c : noDoc) {
    PortRecord p;
    p.form.media = c.media;
    p.stopKey = c.stop;
    RuleContext ctx;
    ctx.current = c.current;
    EXPECT_EQ(noDocumentRule(p, ctx, c.last), c.result) << c.media << " " << std::hex << c.last;
  }
  struct Eod {
    char media;
    bool stop, alternate;
    uint8_t eodState;
    uint16_t last;
    bool formFeedFirst;
    uint16_t result;
  };
  // For a passbook with eodState 2 after an exception, formFeedFirst makes the difference between
  // no document and end of document; with eodState 3 it is no document even after a result of 0.
  // With alternateEod set, device info passes as 0.
  const Eod eod[] = {
      {'J', false, false, 2, PRT_EXCEPTION, false, CONDITION_NO_DOCUMENT},
      {'J', true, false, 2, PRT_EXCEPTION, false, CONDITION_STOP_KEY},
      {'J', false, false, 2, 0, false, 0},
      {'P', false, true, 2, PRT_DEVICE_INFO, false, 0},
      {'P', false, false, 3, 0, false, CONDITION_NO_DOCUMENT},
      {'P', false, false, 2, PRT_EXCEPTION, false, CONDITION_NO_DOCUMENT},
      {'P', false, false, 2, PRT_EXCEPTION, true, CONDITION_END_OF_DOCUMENT},
      {'C', false, false, 2, 0, false, CONDITION_END_OF_DOCUMENT},
  };
  for (const Eod& c : eod) {
    PortRecord p;
    p.form.media = c.media;
    p.stopKey = c.stop;
    p.print.eodState = c.eodState;
    // Starts above 0 so that the 0 expected afterwards shows the rule ending the transaction, also
    // in the rows whose result is 0.
    p.transactionCount = 4;
    RuleContext ctx;
    ctx.alternateEod = c.alternate;
    EXPECT_EQ(eodRuleCheck(p, ctx, c.last, c.formFeedFirst), c.result) << c.media << " " << std::hex << c.last;
    EXPECT_EQ(p.transactionCount, 0);
  }
}

TEST(StatusRules, StartAndStopKeys) {
  struct Case {
    bool startSelected;
    char pressed, row;
    bool earlier;
    uint16_t result;
    bool earlierAfter;
  };
  // A blank row key takes the key that was pressed, while row key A refuses B. When A matches row
  // key A, startKeyEarlier is set; a query without a new key then succeeds on that mark and clears
  // it, so an early press counts once.
  const Case cases[] = {
      {true, 'A', ' ', false, CONDITION_START_KEY, false},
      {true, 'A', 'A', false, CONDITION_START_KEY, true},
      {true, 'B', 'A', false, CONDITION_WRONG_START_KEY, false},  // "IR"
      {false, ' ', ' ', false, CONDITION_NO_START_KEY, false},
      {false, ' ', 'A', true, CONDITION_START_KEY, false},
      {false, ' ', 'A', false, CONDITION_NO_START_KEY, false},
  };
  for (const Case& c : cases) {
    PortRecord p;
    p.startSelected = c.startSelected;
    p.startKeyPressed = c.pressed;
    p.startKeyEarlier = c.earlier;
    RuleContext ctx;
    ctx.rowStartKey = c.row;
    EXPECT_EQ(startKeyState(p, ctx), c.result) << c.pressed << c.row;
    EXPECT_EQ(p.startKeyEarlier, c.earlierAfter) << c.pressed << c.row;
  }
  PortRecord p;
  p.stopKey = true;
  p.autoStart = false;
  EXPECT_EQ(stopKeyState(p), CONDITION_STOP_KEY);
  EXPECT_TRUE(p.stopKeyHistory);
  // The mark was set by the first call, so finding it false shows that an auto-start port clears
  // it and does not merely leave it alone.
  p.autoStart = true;
  EXPECT_EQ(stopKeyState(p), 0);
  EXPECT_FALSE(p.stopKeyHistory);

  PortRecord rule;
  rule.form.startKeyRequired = true;
  RuleContext ctx;
  ctx.current = F("DF");
  EXPECT_TRUE(startKeyRuleApplies(rule, ctx)) << "a DF needs no document";
  ctx.current = F("WR");
  EXPECT_FALSE(startKeyRuleApplies(rule, ctx)) << "a WR needs one";
  // These checks build on one record. With the document present the WR no longer fails for lack of
  // one; the count of 2 now keeps the rule from applying, until stopKeyHistory brings it back.
  rule.documentPresent = true;
  rule.transactionCount = 2;
  EXPECT_FALSE(startKeyRuleApplies(rule, ctx)) << "within a transaction without a stop";
  rule.stopKeyHistory = true;
  EXPECT_TRUE(startKeyRuleApplies(rule, ctx));
}

TEST(StatusRules, OverridesGiveTheFinalCondition) {
  struct Case {
    const char* name;
    bool document, startKeyForm, autoStart, mark;
    uint16_t transactions, current, previous, previousCode, c, result;
    bool documentAfter;
  };
  // previousCode holds a reply code, unlike the condition numbers such as 0x1015 in the
  // neighbouring columns, so its values have to be built with replyCode.
  const uint16_t I4 = replyCode('I', '4'), I9 = replyCode('I', '9');
  // 0x1015 stays as it is in an unmarked transaction and for a first DF, but becomes 0x1013 when
  // stopKeyHistory marks the transaction or when the first WR follows a DF. A marked transaction
  // that comes in with 0 ends as a stop key.
  const Case cases[] = {
      {"inserted, no start key form, auto-start", true, false, true, true, 0, F("WR"), F("WR"), 0, 0x1015, 0, true},
      {"inserted, no start key form, marked", true, false, false, true, 0, F("WR"), F("WR"), 0, 0, CONDITION_STOP_KEY, true},
      {"inserted, in a transaction, unmarked", true, true, false, false, 2, F("WR"), F("WR"), 0, 0x1015, 0x1015, true},
      {"inserted, in a transaction, marked, no key", true, true, false, true, 2, F("WR"), F("WR"), 0, 0x1015, 0x1013, true},
      {"inserted, in a transaction, marked, other", true, true, false, true, 2, F("WR"), F("WR"), 0, 0, CONDITION_STOP_KEY, true},
      {"inserted, in a transaction, wrong key stays", true, true, false, true, 2, F("WR"), F("WR"), 0, 0x1013, 0x1013, true},
      {"inserted, first write, start key", true, true, false, false, 0, F("WR"), F("DF"), 0, 0x1014, 0x1014, true},
      {"inserted, first write, no key", true, true, false, false, 0, F("WR"), F("DF"), 0, 0x1015, 0x1013, true},
      {"inserted, first DF, no key", true, true, false, false, 0, F("DF"), F("OP"), 0, 0x1015, 0x1015, true},
      {"no document, marked, after OP", false, false, false, true, 0, F("DF"), F("OP"), 0, 0, CONDITION_NO_DOCUMENT, false},
      {"no document, not auto-start", false, false, false, false, 0, F("WR"), F("WR"), 0, 0, CONDITION_NO_DOCUMENT, false},
      {"no document, not auto-start, marked", false, false, false, true, 0, F("WR"), F("WR"), 0, 0, CONDITION_STOP_KEY, false},
      {"no document, auto-start, marked", false, false, true, true, 0, F("WR"), F("WR"), 0, 0, CONDITION_STOP_KEY, false},
      {"auto-start, a write after a write", false, false, true, false, 1, F("WR"), F("WR"), 0, 0, 0, true},
      {"auto-start, a write after an I4", false, false, true, false, 1, F("WR"), F("WR"), I4, 0, CONDITION_NO_DOCUMENT, false},
      {"auto-start, a write after OP", false, false, true, false, 0, F("WR"), F("OP"), I9, 0, CONDITION_NO_DOCUMENT, false},
  };
  for (const Case& c : cases) {
    PortRecord p;
    p.documentPresent = c.document;
    p.form.startKeyRequired = c.startKeyForm;
    p.autoStart = c.autoStart;
    p.stopKeyHistory = c.mark;
    p.transactionCount = c.transactions;
    RuleContext ctx;
    ctx.current = c.current;
    ctx.previous = c.previous;
    ctx.previousCode = c.previousCode;
    EXPECT_EQ(overrideStateCheck(p, ctx, c.c), c.result) << c.name;
    // Differs from the starting value in one row: an auto-start WR after a WR that got 0 is taken
    // to have a document, and documentPresent is set. After I4, or right after OP, the same write
    // reports no document.
    EXPECT_EQ(p.documentPresent, c.documentAfter) << c.name;
  }
}

}  // namespace
