// The shipped message catalogue: found next to the program, and a missing catalogue that
// still gives every caller the fallback text and says why in event 0.
#include <gtest/gtest.h>

#include <string>

#include "runtime/messages.h"
#include "tests/runtime/event_entries.h"
#include "tests/support/testenv.h"

namespace {

// Runs in the test process itself, so the search for the catalogue must not be steered by
// ORV_MSGFILE; the assertion stops the test if it is set.
TEST(MessageCatalogue, ShippedCatalogueIsFoundNextToTheProgram) {
  ASSERT_EQ(std::getenv("ORV_MSGFILE"), nullptr);
  // Events may already exist, so the counts are judged relative to this one.
  size_t before = eventEntries(ORV_EVENT_FREE_TEXT).size();
  char text[256];
  OrvFormatMsg(20, 1, text, sizeof text, "C:\\ZAVEL\\HUB.EXE", nullptr);
  // rfind with position 0 can match only at the start, which makes this a "does not begin with"
  // test.
  EXPECT_NE(std::string(text).rfind("ORV0020", 0), 0u) << text;  // not the fallback
  EXPECT_NE(std::string(text).find("C:\\ZAVEL\\HUB.EXE"), std::string::npos) << text;
  EXPECT_EQ(std::string(text).find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_EQ(eventEntries(ORV_EVENT_FREE_TEXT).size(), before);

  OrvFormatMsg(3, 1, text, sizeof text, "A", "B", nullptr);  // no such number
  // Two inserts are followed by seven blanks, and the single insert in the next test by eight:
  // nine places either way, an unused one leaving just its blank.
  EXPECT_EQ(std::string(text), "ORV0003 A B" + std::string(7, ' '));
  EXPECT_EQ(eventEntries(ORV_EVENT_FREE_TEXT).size(), before + 1);
}

TEST(MessageCatalogue, MissingCatalogueGivesTheFallbackAndEventZero) {
  std::string missing = "ORV_MSGFILE=" + testHomeDir() + "/nowhere/ORVMSG.txt";
  size_t before = eventEntries(ORV_EVENT_FREE_TEXT).size();
  std::string out;
  ASSERT_EQ(testRun({testProgram("fmtclient"), "lib", "17", "100", "a"}, &out, {missing}), 0);
  EXPECT_EQ(out, "ORV0017 a" + std::string(8, ' '));
  out.clear();
  ASSERT_EQ(testRun({testProgram("fmtclient"), "lib", "480", "6"}, &out, {missing}), 0);
  // A size of 6 leaves room for five characters and the terminating null, so the fallback is cut
  // inside its number.
  EXPECT_EQ(out, "ORV04");
  std::vector<EventEntry> events = eventEntries(ORV_EVENT_FREE_TEXT);
  // Each of the two client runs adds its own entry, in the order of the runs.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].strings, std::vector<std::string>{
                                   "LoadLibraryEx for ORVMSG.DLL failed with RC = 0x2 for "
                                   "message ORV0017"});
  EXPECT_EQ(events[before + 1].strings, std::vector<std::string>{
                                   "LoadLibraryEx for ORVMSG.DLL failed with RC = 0x2 for "
                                   "message ORV0480"});
}

}  // namespace
