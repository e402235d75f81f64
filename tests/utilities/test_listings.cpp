// The listings on files the shared-file server wrote: RECSRV itself under a real workstation
// (journal header, statistics file, the configuration it loaded), and the server's own unit
// code for journal records (RECSRV does not serve record requests yet). Every LOGLIST form,
// STATLIST and CFGPRINT against golden listings; /D with one journal's counter moved on names
// the journal behind.
#include <gtest/gtest.h>

#include "tests/utilities/utility_runs.h"

namespace {

struct Form {
  const char* golden;
  std::vector<std::string> args;
};

TEST(Listings, OfFilesTheServerWrote) {
  TestWorkstation ws(workstationDescription({"RECSRV /E /X:##"}) + FILE_SET_STATEMENTS);
  ASSERT_TRUE(ws.write()) << ws.output();
  const std::string dir = ws.directory();
  makeDataFiles(dir);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(0, ws.run({"sfping"}, &out)) << out;
  // Refused for a slot that is not open, and so counted as failed requests of their class.
  ASSERT_EQ(0, ws.run({"sfcount", "IS", "IS", "DL", "RP", "GN", "BT"}, &out)) << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();

  const Form serverForms[] = {
      {"loglist_header", {"LOGLIST", "/H"}},
      {"loglist_extra", {"LOGLIST", "/A"}},
      {"statlist", {"STATLIST"}},
      {"cfgprint", {"CFGPRINT"}},
      {"cfgprint_one_file", {"CFGPRINT", "/D:NOTES"}},
  };
  for (const Form& f : serverForms) {
    SCOPED_TRACE(f.golden);
    EXPECT_EQ(0, runUtility(dir, f.args, &out)) << out;
    expectGolden(f.golden, out);
  }

  writeJournalRecords(dir);
  // The true end: the header's end position is only as new as its last write.
  uint32_t end = 1024;
  while (uint32_t length = fileWord(dir + "/LOG.DAT", end)) end += length;
  const Form recordForms[] = {
      {"loglist_all", {"LOGLIST"}},
      {"loglist_open", {"LOGLIST", "/O"}},
      {"loglist_station", {"LOGLIST", "/W:02"}},
      {"loglist_open_station", {"LOGLIST", "/o", "/w:01"}},
      {"loglist_from", {"LOGLIST", "/R:4"}},
      {"loglist_past_the_end", {"LOGLIST", "/R:40"}},
      {"loglist_forward", {"LOGLIST", "/RBD:1024"}},
      {"loglist_backward", {"LOGLIST", "/RBU:" + std::to_string(end)}},
  };
  for (const Form& f : recordForms) {
    SCOPED_TRACE(f.golden);
    EXPECT_EQ(0, runUtility(dir, f.args, &out)) << out;
    expectGolden(f.golden, out);
  }

  // A second journal like the first whose write counter moved on: the first is behind.
  std::filesystem::copy_file(dir + "/LOG.DAT", dir + "/LOG2.DAT");
  patchWord(dir + "/LOG2.DAT", 32, fileWord(dir + "/LOG.DAT", 32) + 1);
  const Form bothForms[] = {
      {"loglist_both_header", {"LOGLIST", "/H", "/D"}},
      {"loglist_both", {"LOGLIST", "/D"}},
  };
  for (const Form& f : bothForms) {
    SCOPED_TRACE(f.golden);
    EXPECT_EQ(0, runUtility(dir, f.args, &out)) << out;
    EXPECT_NE(out.find("The journal LOG.DAT is behind."), std::string::npos) << out;
    expectGolden(f.golden, out);
  }
}

}  // namespace
