// The parts of the samples that read replies: the printer server's name from the server list
// and the stripe reply's track blocks, on replies made here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "samples/printdesk/printdesk.h"
#include "samples/stripedesk/stripedesk.h"

namespace {

// 25-byte status entries with the names at offset 9.
std::vector<uint8_t> statusList(const std::vector<std::string>& names) {
  std::vector<uint8_t> list(names.size() * 25, ' ');
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(list.data() + i * 25 + 9, names[i].data(), 8);
  return list;
}

TEST(PrintdeskServerList, TheLastPrinterServerWithASuffixIsTaken) {
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  } cases[] = {
      {{"HUB     ", "PRR3Q8A1", "RECSRV01", "PRR3Q8B2"}, "PRR3Q8B2"},
      {{"PRR3Q8B2", "PRR3Q8A1", "PRR3Q8##"}, "PRR3Q8A1"},
      {{"PRR3Q8##", "HUB     "}, "PRR3Q8##"},
      {{"PRR3Q7A1", "XPRR3Q8A"}, "PRR3Q8##"},
      {{}, "PRR3Q8##"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> list = statusList(c.names);
    EXPECT_EQ(printServerFromList(list.data(), list.size()), c.expected) << c.names.size();
  }
  // An entry cut by the replied length is not read.
  std::vector<uint8_t> list = statusList({"PRR3Q8A1", "PRR3Q8B2"});
  EXPECT_EQ(printServerFromList(list.data(), list.size() - 1), "PRR3Q8A1");
}

TEST(StripedeskTracks, EachBlockGoesToTheEditOfItsTrack) {
  struct Case {
    std::vector<uint8_t> reply;
    std::vector<std::pair<int, std::string>> shown;
  } cases[] = {
      // length, track flags, start sentinel, the bytes, end sentinel
      {{0x05, 0x02, 0x0B, 0x0A, 0xF3, 0x0F}, {{STRIPE_TRACK2, "0a f3 "}}},
      {{0x04, 0x04, 0x0B, 0x31, 0x0F, 0x05, 0x01, 0x0B, 0x32, 0x33, 0x0F},
       {{STRIPE_TRACK1, "31 "}, {STRIPE_TRACK3, "32 33 "}}},
      {{0x04, 0x03, 0x0B, 0x41, 0x0F}, {{STRIPE_TRACK3, "41 "}}},  // bit 0x01 comes first
      {{0x04, 0x08, 0x0B, 0x41, 0x0F}, {}},                        // no track bit: not shown
      {{0x01, 0x02, 0x0B, 0x0F, 0x04, 0x02, 0x0B, 0x7F, 0x0F},
       {{STRIPE_TRACK2, ""}, {STRIPE_TRACK2, "7f "}}},  // a block shorter than 3: the next at p + 4
      {{0x09, 0x02, 0x0B, 0x11}, {{STRIPE_TRACK2, "11 "}}},  // a length past the reply stops at its end
  };
  for (const Case& c : cases) {
    ShownTrack shown[8];
    size_t n = stripeTracks(c.reply.data(), c.reply.size(), shown, 8);
    ASSERT_EQ(n, c.shown.size());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(shown[i].control, c.shown[i].first);
      EXPECT_EQ(shown[i].text.toStdString(), c.shown[i].second);
    }
  }
}

}  // namespace
