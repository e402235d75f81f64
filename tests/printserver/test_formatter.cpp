// The print formatter in-process: golden byte streams for both control sets, the escape
// table, tab racks, folds, line overruns and the end-of-document rules; every sequence
// bounded by the data's end and the output's capacity; and a randomized run over arbitrary
// data and forms that must stay inside both buffers (the sanitizer build checks it).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "printserver/print_formatter.h"
#include "printserver/reply_codes.h"

namespace {

// Feeds print data written in hexadecimal to parseData and compares what comes out, again in
// hexadecimal, together with the returned condition. portWith turns a Form into a port with its
// print position reset, bytes() decodes the test data, and hex() writes two digits per byte, so
// that strip() only has to take the blanks out of an expected stream. PrintOutput holds the
// buffer, its capacity and the length written, which is 0 when a write begins. The port carries
// state from one write to the next, so a case that wants a fresh document makes a fresh port.
std::string hex(const uint8_t* data, size_t length) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    text += two;
  }
  return text;
}

std::vector<uint8_t> bytes(const std::string& hexText) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hexText.size(); i += 2) {
    if (hexText[i] == ' ') {
      // Steps back one so that the loop's two move past the single blank: in "41 05" the blank at
      // 2 sets i to 1 and the next pass starts at 3. Blanks may therefore stand only between
      // pairs. At index 0 the unsigned value wraps and comes back to 1.
      --i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(hexText.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string strip(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// Filled by position, with the defaults for what is left out; Form{'C', 40, 2} changes only the
// page length, from 60 to 2.
struct Form {
  char media = 'C';
  uint8_t lineLength = 40, pageLength = 60, warningLine = 0;
  bool autoNewLine = false;
  uint8_t initialLine = 0, leftMargin = 0;
  char fold = 'H';
  uint8_t foldLine = 0, foldSkip = 0;
};

PortRecord portWith(const Form& f) {
  PortRecord p;
  p.form.media = f.media;
  p.form.lineLength = f.lineLength;
  p.form.pageLength = f.pageLength;
  p.form.warningLine = f.warningLine;
  p.form.autoNewLine = f.autoNewLine;
  p.form.initialLine = f.initialLine;
  p.form.leftMargin = f.leftMargin;
  p.form.foldOrientation = f.fold;
  p.form.foldLine = f.foldLine;
  p.form.foldSkip = f.foldSkip;
  // Neither 240 nor 64, so ESC X is dropped in the tests that keep this number.
  p.realPrinterId = 28;
  resetPrintPosition(p);
  return p;
}

struct Golden {
  const char* name;
  Form form;
  bool setB;
  const char* data;      // hexadecimal
  const char* expected;  // hexadecimal, as the printer receives it
  uint16_t condition;
};

const Form PASSBOOK_H_FOLD{'P', 40, 20, 0, false, 0, 0, 'H', 2, 3};
const Form PASSBOOK_V_FOLD{'P', 40, 20, 0, false, 0, 0, 'V', 2, 3};
const Form SHORT_LINE{'C', 3, 60};
const Form SHORT_LINE_ANL{'C', 3, 60, 0, true};
const Form TWO_LINE_PASSBOOK{'P', 40, 2};
const Form WARNING_FORM{'C', 40, 10, 2};
const Form ANL_FORM{'C', 40, 10, 0, true};
const Form RACK_FORM{'C', 40, 60, 0, false, 3, 4};
const Form NO_MEDIA{0};

// A count in the data covers bytes that would otherwise act: ESC K with 3 takes four bytes of its
// own and then 0d, 0a and 0c without ending a line or the page. In set B, 06 0c 05 becomes a rack
// with one column and a tab. On a page of two lines, text at the end of the data on the third line
// gets a form feed after it, but when that line is ended and more follows, only the form feed goes
// out.
const Golden GOLDEN[] = {
    {"two letters and a form feed end a passbook", PASSBOOK_H_FOLD, false, "41420c", "41420c", CONDITION_END_OF_DOCUMENT},
    {"unformatted copy ends at a form feed", NO_MEDIA, false, "41420c43", "41420c", CONDITION_END_OF_DOCUMENT},
    {"unformatted copy passes the eleventh byte's form feed", NO_MEDIA, false, "000102030405060708090c41", "000102030405060708090c41", 0},
    {"A: CR LF at the end needs no end rule", Form{}, false, "41420d0a", "41420d0a", 0},
    {"A: shift in becomes DC2 SI; DC2, SO, DC4, BS copied", Form{}, false, "0f41120e42140843 0d",
     "120f41120e421408430d", 0},
    {"A: horizontal rack with the left margin, then a tab", RACK_FORM, false, "1b44050a00 41 09 42 0d",
     "1b521b44090e00 41 09 42 0d", 0},
    {"A: vertical rack from the start line, then a vertical tab", RACK_FORM, false, "1b42020500 0b 41 0d",
     "1b521b42050800 0b 1b4a48 41 0d", 0},
    {"A: default rack clears both racks", RACK_FORM, false, "1b440500 1b52 09 41 0d", "1b521b440900 1b52 09 41 0d", 0},
    {"A: ESC K with a count of 3 takes 7 bytes as they stand", Form{}, false, "1b4b0300 0d0a0c 41 0d",
     "1b4b03000d0a0c 41 0d", 0},
    {"A: ESC [ takes its count after one more byte", Form{}, false, "1b5b46020001 02 41 0d", "1b5b4602000102 41 0d", 0},
    {"A: ESC X is dropped on a printer other than 240 or 64", Form{}, false, "1b58050a 41 0d", "41 0d", 0},
    {"A: the first ESC 2 of a write brings its spacing", Form{}, false, "1b32 1b32 41 0d", "1b410a1b32 1b32 41 0d", 0},
    {"A: ESC followed by a character outside the key is a control", Form{}, false, "1b21 41 0d", "1b21 41 0d", 0},
    {"A: three-byte sequences", Form{}, false, "1b2d01 1b5701 1b4a10 41 0d", "1b2d01 1b5701 1b4a10 41 0d", 0},
    {"horizontal fold: lines skipped before the fold line's text", PASSBOOK_H_FOLD, false, "410d0a 420d0a 430d0a",
     "410d0a 420d0a 0a0a0a 430d0a", 0},
    {"vertical fold: characters skipped at the fold column", PASSBOOK_V_FOLD, false, "41424344 0d",
     "4142 202020 4344 0d", 0},
    {"overrun without ANL skips to the line end", SHORT_LINE, false, "4142434445 0d 46 0d", "414243 0d 46 0d", 0},
    {"overrun without ANL and no line end: truncated", SHORT_LINE, false, "4142434445", "414243", CONDITION_LINE_TRUNCATED},
    {"overrun with ANL goes on in a new line", SHORT_LINE_ANL, false, "4142434445 0d", "414243 0d0a 4445 0d", 0},
    {"no line end with ANL: CR LF appended", ANL_FORM, false, "4142", "4142 0d0a", 0},
    {"warning line reached", WARNING_FORM, false, "410d0a 420d0a 43", "410d0a 420d0a 43", CONDITION_WARNING_LINE},
    {"page end reached: form feed appended", TWO_LINE_PASSBOOK, false, "410a 420a 43", "410a 420a 43 0c",
     CONDITION_END_OF_DOCUMENT},
    {"print after the page end: buffer emptied", TWO_LINE_PASSBOOK, false, "410a 420a 430a 44", "0c",
     CONDITION_END_OF_DOCUMENT},
    {"only control characters: no end rule", ANL_FORM, false, "1b45", "1b45", 0},
    {"B: bold on and off, 0x04 ends the line", Form{}, true, "03 58 04", "1b5701 58 1b5700", 0},
    {"B: 0x05 is a new line", Form{}, true, "41 05", "41 0d0a", 0},
    {"B: absolute horizontal position", Form{}, true, "060c05 41 05", "1b521b44050009 41 0d0a", 0},
    {"B: absolute vertical line", Form{}, true, "060804 41 05", "1b521b4204000b 41 0d0a", 0},
    {"B: relative steps", Form{}, true, "061020 41 05", "1b4a20 41 0d0a", 0},
    {"B: absolute tab where the document stands is dropped", Form{}, true, "060c00 41 05", "41 0d0a", 0},
    {"B: the texts of A's codes still act", Form{}, true, "0f 41 0d", "120f 41 0d", 0},
    {"B: 0x05 on the last line is a size overflow", Form{'C', 40, 2}, true, "41 05 42 05 43",
     "41 0d0a 42 0c", CONDITION_END_OF_DOCUMENT},
};

class Formatter : public ::testing::TestWithParam<Golden> {};

TEST_P(Formatter, GivesTheGoldenStream) {
  const Golden& g = GetParam();
  PortRecord p = portWith(g.form);
  std::vector<uint8_t> data = bytes(g.data), out(1568);
  PrintOutput o{out.data(), out.size(), 0};
  FormatterSettings settings{g.setB, false, false};
  uint16_t rc = parseData(p, settings, o, data.data(), data.size());
  EXPECT_EQ(hex(out.data(), o.length), strip(g.expected));
  EXPECT_EQ(rc, g.condition);
}

// Test names may hold only letters, digits and underscores and must differ, so two descriptions
// that become equal after the replacement cannot stand in the table together. The cast keeps
// isalnum away from negative values.
INSTANTIATE_TEST_SUITE_P(Streams, Formatter, ::testing::ValuesIn(GOLDEN), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(uint8_t(*c)) ? *c : '_';
  return name;
});

TEST(FormatterState, EndOfDocumentAndOverflowLeaveThePortConsistent) {
  PortRecord p = portWith(Form{'C', 40, 2});
  p.documentPresent = true;
  p.transactionCount = 3;
  std::vector<uint8_t> data = bytes("41 05 42 05 43 44"), out(64);
  PrintOutput o{out.data(), out.size(), 0};
  EXPECT_EQ(parseData(p, {true, false, false}, o, data.data(), data.size()), CONDITION_END_OF_DOCUMENT);
  EXPECT_EQ(hex(p.print.overflow.data(), p.print.overflow.size()), "4344") << "held for the next write";
  EXPECT_FALSE(p.documentPresent);
  EXPECT_TRUE(p.endOfDocument);
  EXPECT_EQ(p.transactionCount, 0);
  EXPECT_GE(p.print.eodState, 2);
  // 41 and 42 went out. The first 05 became CR and LF; the second met the end of the page and gave
  // way to the form feed, so three bytes were inserted. 43 and 44 stay in the overflow.
  EXPECT_EQ(p.print.graphicCount, 2);
  EXPECT_EQ(p.print.insertedCount, 3) << "CR LF and the form feed";
}

// Sequences whose length comes from the data, or that run to a zero byte, or that need more
// bytes than are left: nothing is read past the data's end, nothing of a cut sequence goes out.
TEST(FormatterBounds, EverySequenceEndsAtTheDataAndTheBuffer) {
  struct Case {
    const char* name;
    bool setB;
    std::vector<uint8_t> data;
    const char* expected;
    uint16_t condition;
  };
  // 30 positions and no closing zero: 28 go out, up to 0x1c, the formatter adds the zero, and the
  // last two are not printed as text.
  std::vector<uint8_t> longRack = {0x1b, 'D'};
  for (int i = 1; i <= 30; ++i) longRack.push_back(uint8_t(i));
  std::vector<uint8_t> graphics = {0x1b, 'K', 0xff, 0xff};
  graphics.resize(60, 0x55);
  // A sequence cut short, apart from a rack, is dropped and gives CONDITION_LINE_TRUNCATED, while
  // the 41 before it stays in the output. A lone ESC goes out as a control character.
  const Case cases[] = {
      {"ESC K with n = 65,535", false, graphics, "", CONDITION_LINE_TRUNCATED},
      {"ESC [ with a count past the end", false, {0x41, 0x1b, '[', 'F', 0xff, 0xff, 1}, "41", CONDITION_LINE_TRUNCATED},
      {"ESC = with its count cut", false, {0x1b, '=', 0x05}, "", CONDITION_LINE_TRUNCATED},
      {"a lone ESC at the end", false, {0x41, 0x1b}, "411b0d0a", 0},
      {"ESC A without its byte", false, {0x1b, 'A'}, "", CONDITION_LINE_TRUNCATED},
      {"a rack without its zero is closed by the server", false, {0x1b, 'D', 5}, "1b521b440500", 0},
      {"a rack longer than 28 positions keeps the rest to itself", false, longRack,
       "1b521b44" "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c" "00", 0},
      {"0x06 without its two bytes", true, {0x41, 0x06, 0x0c}, "41", CONDITION_LINE_TRUNCATED},
  };
  for (const Case& c : cases) {
    // The line of 200 is longer than the data of the cases, so a truncation comes from a cut
    // sequence and not from the line length.
    PortRecord p = portWith(Form{'C', 200, 60, 0, true});
    std::vector<uint8_t> data(c.data), out(256);
    PrintOutput o{out.data(), out.size(), 0};
    uint16_t rc = parseData(p, {c.setB, false, false}, o, data.data(), data.size());
    EXPECT_EQ(hex(out.data(), o.length), c.expected) << c.name;
    EXPECT_EQ(rc, c.condition) << c.name;
  }
}

TEST(FormatterBounds, AFullBufferKeepsTheRestAndNeverWritesBeyondIt) {
  for (bool setB : {false, true}) {
    PortRecord p = portWith(Form{'C', 200, 60});
    std::vector<uint8_t> data(100, 'x'), out(16);
    PrintOutput o{out.data(), out.size(), 0};
    EXPECT_EQ(parseData(p, {setB, false, false}, o, data.data(), data.size()), CONDITION_END_OF_DOCUMENT);
    // 14 letters and a form feed take 15 of the 16 bytes, and the other 86 of the 100 letters wait
    // in the overflow.
    EXPECT_EQ(o.length, 15u);
    EXPECT_EQ(out[14], 0x0C);
    EXPECT_EQ(p.print.overflow.size(), 86u);
  }
  PortRecord p = portWith(Form{});
  uint8_t one[1];
  PrintOutput tiny{one, 1, 0};
  uint8_t data[] = {'x'};
  EXPECT_EQ(parseData(p, {}, tiny, data, 1), CONDITION_SIZE_OVERFLOW) << "no room even for the end";
  EXPECT_EQ(tiny.length, 0u);
}

TEST(FormatterBounds, PositioningMessagesNeedTheirRoom) {
  std::vector<uint8_t> out(11);
  // One byte short of the 11 that the tab message needs. The refusal leaves the length at 0, since
  // the positioning message, 8 bytes and the 2 values, then fits exactly into 10.
  PrintOutput o{out.data(), 10, 0};
  EXPECT_FALSE(makeTabMsg(o, 5, 6));
  EXPECT_TRUE(makePosnMsg(o, 5, 6));
  EXPECT_EQ(hex(out.data(), o.length), "1b5b630500023402" "0506");
  PrintOutput t{out.data(), out.size(), 0};
  EXPECT_TRUE(makeTabMsg(t, 5, 6));
  EXPECT_EQ(hex(out.data(), t.length), "1b521b4205000b1b4a0600");
  EXPECT_FALSE(makeESKJMsg(t, 1));
}

// Arbitrary data on arbitrary forms: inputs and outputs are exact-size heap blocks, so the
// sanitizer build sees any byte read or written outside them.
TEST(FormatterRandom, ArbitraryDataStaysInsideItsBuffers) {
  // A fixed seed gives the same inputs in each run, so a failure can be repeated. Changing the
  // order or number of the draws changes the inputs that follow.
  std::mt19937 random(20261216);
  const uint8_t interesting[] = {0x1b, 0x1b, 0x1b, 0x0d, 0x0a, 0x0c, 0x09, 0x0b, 0x08, 0x0e, 0x0f, 0x12,
                                 0x14, 0x03, 0x04, 0x05, 0x06, 0x00, 0xff, 'B', 'D', 'K', '[', 'X',
                                 '2', 'A', '=', '\\', 'Z', 'R', ':', '0'};
  const char medias[] = {0, 'P', 'C', 'J'};
  unsigned inputs = 0;
  for (; inputs < 300000; ++inputs) {
    Form f;
    f.media = medias[random() % 4];
    f.lineLength = uint8_t(random() % 8 == 0 ? 0 : random() % 120);
    f.pageLength = uint8_t(random() % 90);
    f.warningLine = uint8_t(random() % 90);
    f.autoNewLine = random() & 1;
    f.initialLine = uint8_t(random());
    f.leftMargin = uint8_t(random());
    f.fold = random() & 1 ? 'H' : 'V';
    f.foldLine = uint8_t(random() % 40);
    f.foldSkip = uint8_t(random());
    PortRecord p = portWith(f);
    p.realPrinterId = random() & 1 ? 240 : 28;
    size_t length = random() % 400;
    std::vector<uint8_t> data(length);
    // Two bytes in three come from the list above on average, so that sequences, and ones cut off
    // by the end of the data, turn up often.
    for (uint8_t& b : data) b = random() % 3 ? interesting[random() % sizeof interesting] : uint8_t(random());
    std::vector<uint8_t> out(1 + random() % 600);
    PrintOutput o{out.data(), out.size(), 0};
    FormatterSettings settings{bool(random() & 1), bool(random() % 4 == 0), bool(random() % 4 == 0)};
    // Two writes in a row, as a document gets them.
    for (int write = 0; write < 2; ++write) {
      // The output starts over, but p keeps its state, so the second write meets the position and
      // overflow left by the first.
      o.length = 0;
      uint16_t rc = parseData(p, settings, o, data.empty() ? nullptr : data.data(), data.size());
      ASSERT_LE(o.length, out.size());
      // Relies on the conditions from CONDITION_WARNING_LINE to CONDITION_SIZE_OVERFLOW being
      // numbered in one run; a return value outside that range, other than 0, stops the test.
      ASSERT_TRUE(rc == 0 || (rc >= CONDITION_WARNING_LINE && rc <= CONDITION_SIZE_OVERFLOW)) << rc;
    }
  }
  std::printf("formatter inputs run: %u\n", inputs);
  RecordProperty("inputs", int(inputs));
}

}  // namespace
