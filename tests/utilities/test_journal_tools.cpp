// JRNRESET, LOGSWAP and DEFMERGE with the real programs: the reset is refused while RECSRV
// holds the journal and, after its stop, leaves the checkpoint at 0 so that RECSRV's next
// start replays the whole journal onto restored data files; a write that fails on a full
// disk is reported; LOGSWAP through HUB and RECSRV; a definition added and removed again
// leaves the target's files as they were, and RECSRV starts on the merged set.
#include <gtest/gtest.h>

#include "tests/utilities/numbered_catalogue.h"
#include "tests/utilities/utility_runs.h"
#include "tools/orvcfg/sharedfile_images.h"

namespace {

// Three units of one insert each, committed, and the files shut down.
void writeCommittedUnits(const std::string& dir) {
  ASSERT_EQ(0, chdir(dir.c_str()));
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  s.fs.workstation = stationWord("01");
  for (int n = 1; n <= 3; ++n) {
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, bankRecord(ACCOUNTS, n, "HOLDER").data(), 100, &number));
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  }
  ASSERT_EQ(0u, ShutdownFiles(&s.fs));
}

// A fresh directory with the bank's set and three committed units in its journal.
void makeCommittedSet(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(0, chdir(dir.c_str()));
  makeBankSet(dir);
  writeCommittedUnits(dir);
}

// The roll-forward with the real server: three committed units, refused while RECSRV holds
// the journal; after its stop the data files go back to the backup taken before the units
// and a start without the reset redoes nothing; the reset leaves the checkpoint at 0, and
// the next start redoes the whole journal onto them.
TEST(JournalReset, RefusedWhileTheServerRunsThenTheNextStartReplaysAll) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:##"}) + FILE_SET_STATEMENTS);
  ASSERT_TRUE(ws.write()) << ws.output();
  const std::string dir = ws.directory();
  makeDataFiles(dir);
  std::filesystem::copy(dir + "/DATA", dir + "/BACKUP", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> lines = {"GF - - O", "OO"};
  for (int n = 1; n <= 3; ++n) lines.insert(lines.end(), {"BT", "IS ACCT - " + bankRecord(ACCOUNTS, n, "HOLDER"), "ET"});
  std::string out;
  ASSERT_EQ(0, ws.run({"sfteller", "script", writeScript(dir + "/units.txt", lines)}, &out)) << out;
  EXPECT_EQ("GF 0 0 \nOO 0 0 \nBT 0 0 \nIS 0 1 \nET 0 0 \nBT 0 0 \nIS 0 2 \nET 0 0 \nBT 0 0 \nIS 0 3 \nET 0 0 \n", out);
  std::string before = testReadFile(dir + "/LOG.DAT");
  EXPECT_EQ(161, runUtility(dir, {"JRNRESET", "/F"}, &out)) << out;
  EXPECT_NE(out.find("The file C:\\LOG.DAT is in use by another program."), std::string::npos) << out;
  EXPECT_NE(out.find("return code A1"), std::string::npos) << out;
  EXPECT_EQ(before, testReadFile(dir + "/LOG.DAT")) << "nothing changed";
  EXPECT_EQ(0, ws.stop()) << ws.output();
  ASSERT_NE(0u, fileWord(dir + "/LOG.DAT", 24)) << "the stop moved the checkpoint on";

  std::filesystem::remove_all(dir + "/DATA");
  std::filesystem::rename(dir + "/BACKUP", dir + "/DATA");
  // The redo pass reports its progress on the console, a line the loader rewrites in place.
  const std::string redoPass = "LR (CONFIGUR) :";
  struct Start {
    bool reset;
    const char* records;
  };
  for (const Start& start : {Start{false, ""}, Start{true, "1 00000001HOLDER\n2 00000002HOLDER\n3 00000003HOLDER\n"}}) {
    SCOPED_TRACE(start.reset ? "after the reset" : "without the reset");
    if (start.reset) {
      EXPECT_EQ(0, runUtility(dir, {"JRNRESET", "/F"}, &out)) << out;
      EXPECT_EQ(0u, fileWord(dir + "/LOG.DAT", 24));
    }
    ASSERT_TRUE(ws.start()) << ws.output();
    EXPECT_EQ(start.reset, ws.output().find(redoPass) != std::string::npos) << ws.output();
    out.clear();
    ASSERT_EQ(0, ws.run({"sfteller", "dump", "ACCT"}, &out)) << out;
    EXPECT_EQ(start.records, out);
    EXPECT_EQ(0, ws.stop()) << ws.output();
  }
}

// Without a server: the "LOG.OLD" check, the two journals together, and the faults that must
// stop the reset before it writes.
TEST(JournalReset, EveryCheckBeforeTheWrite) {
  const std::string catalogue = numberedCatalogue();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    void (*prepare)(const std::string& dir);
    int code;
    const char* lines;
    uint32_t checkpoint1, checkpoint2;  // afterwards; UINT32_MAX: as it was
  };
  auto sameOld = [](const std::string& d) {
    std::filesystem::copy_file(d + "/LOG.DAT", d + "/LOG.OLD");
    patchWord(d + "/LOG.OLD", 20, fileWord(d + "/LOG.DAT", 16));
  };
  constexpr uint32_t KEPT = UINT32_MAX;
  const Case cases[] = {
      {"LOG.OLD of the backup", {"JRNRESET"}, sameOld, 0, "", 0, KEPT},
      {"LOG.OLD of another backup", {"JRNRESET"},
       [](const std::string& d) {
         std::filesystem::copy_file(d + "/LOG.DAT", d + "/LOG.OLD");
         patchWord(d + "/LOG.OLD", 20, fileWord(d + "/LOG.DAT", 16) + 2);
       },
       146, "#86 C:\\LOG.DAT||\n#87 C:\\LOG.OLD||\n#90 92||\n", KEPT, KEPT},
      {"no LOG.OLD", {"JRNRESET"}, [](const std::string&) {}, 162,
       "#23 C:\\LOG.OLD||\n#87 C:\\LOG.OLD||\n#90 A2||\n", KEPT, KEPT},
      {"no LOG.OLD with /F", {"JRNRESET", "/f"}, [](const std::string&) {}, 0, "", 0, KEPT},
      {"a LOG.OLD cut short", {"JRNRESET"},
       [](const std::string& d) {
         std::string bytes = testReadFile(d + "/LOG.DAT").substr(0, 100);
         std::ofstream(d + "/LOG.OLD", std::ios::binary) << bytes;
       },
       151, "#29 C:\\LOG.OLD||\n#87 C:\\LOG.OLD||\n#90 97||\n", KEPT, KEPT},
      {"reset since the backup", {"JRNRESET", "/F"},
       [](const std::string& d) { patchFile(d + "/LOG.DAT", 38, "\x00\x40", 2); }, 176,
       "#99 C:\\LOG.DAT||\n#90 B0||\n", KEPT, KEPT},
      {"not a journal", {"JRNRESET", "/F"}, [](const std::string& d) { patchFile(d + "/LOG.DAT", 2, "\x26", 1); },
       168, "#401 C:\\LOG.DAT||\n#90 A8||\n", KEPT, KEPT},
      {"no LOG2.DAT", {"JRNRESET", "/F", "/D"}, [](const std::string&) {}, 173,
       "#23 C:\\LOG2.DAT||\n#90 AD||\n", KEPT, KEPT},
      {"both alike", {"JRNRESET", "/F", "/D"},
       [](const std::string& d) { std::filesystem::copy_file(d + "/LOG.DAT", d + "/LOG2.DAT"); }, 0, "", 0, 0},
      {"journal 2 ahead", {"JRNRESET", "/F", "/D"},
       [](const std::string& d) {
         std::filesystem::copy_file(d + "/LOG.DAT", d + "/LOG2.DAT");
         patchWord(d + "/LOG.DAT", 32, 10);
         patchWord(d + "/LOG2.DAT", 32, 11);
       },
       174, "#97 LOG.DAT||\n#90 AE||\n", KEPT, KEPT},
      {"journal 2 behind", {"JRNRESET", "/F", "/D"},
       [](const std::string& d) {
         std::filesystem::copy_file(d + "/LOG.DAT", d + "/LOG2.DAT");
         patchWord(d + "/LOG.DAT", 32, 11);
         patchWord(d + "/LOG2.DAT", 32, 10);
       },
       175, "#97 LOG2.DAT||\n#90 AF||\n", KEPT, KEPT},
      {"/D before /F", {"JRNRESET", "/D", "/F"}, [](const std::string&) {}, 1, "#21 2||\n", KEPT, KEPT},
      {"three arguments", {"JRNRESET", "/F", "/F", "/D"}, [](const std::string&) {}, 1, "#22 ||\n", KEPT, KEPT},
      {"a long switch", {"JRNRESET", "/FD"}, [](const std::string&) {}, 1, "#21 1||\n", KEPT, KEPT},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = testHomeDir() + "/reset" + std::to_string(n++);
    makeCommittedSet(dir);
    c.prepare(dir);
    uint32_t kept1 = fileWord(dir + "/LOG.DAT", 24), kept2 = fileWord(dir + "/LOG2.DAT", 24);
    std::string out;
    EXPECT_EQ(c.code, runUtility(dir, c.args, &out, {"ORV_MSGFILE=" + catalogue}));
    EXPECT_EQ(c.lines, numberedLines(out));
    EXPECT_EQ(c.checkpoint1 == KEPT ? kept1 : c.checkpoint1, fileWord(dir + "/LOG.DAT", 24));
    EXPECT_EQ(c.checkpoint2 == KEPT ? kept2 : c.checkpoint2, fileWord(dir + "/LOG2.DAT", 24));
  }
}

// A write that fails as on a full disk: the reset ends with 151 and its message. When the
// second journal's write fails, the first gets its checkpoint back; when that write fails
// too, the first journal is named as left changed.
TEST(JournalReset, AFailedWriteIsReported) {
  const std::string catalogue = numberedCatalogue();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fullFiles;  // the files whose writes fail, from their N-th with ":N"
    const char* lines;
    bool checkpoint1Reset;
  };
  const Case cases[] = {
      {"journal 1", {"JRNRESET", "/F"}, "LOG.DAT", "#27 ||\n#90 97||\n", false},
      {"journal 2, journal 1 restored", {"JRNRESET", "/F", "/D"}, "LOG2.DAT", "#27 ||\n#90 97||\n", false},
      {"journal 2 and the restore of journal 1", {"JRNRESET", "/F", "/D"}, "LOG2.DAT LOG.DAT:2",
       "#27 ||\n#27 ||\n#87 C:\\LOG.DAT||\n#90 97||\n", true},
  };
  // The preloaded library comes before the sanitizer's runtime.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string sanitizerOptions = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = testHomeDir() + "/full" + std::to_string(n++);
    makeCommittedSet(dir);
    std::filesystem::copy_file(dir + "/LOG.DAT", dir + "/LOG2.DAT");
    uint32_t kept = fileWord(dir + "/LOG.DAT", 24);
    ASSERT_NE(0u, kept);
    std::string out;
    EXPECT_EQ(151, runUtility(dir, c.args, &out,
                              {"ORV_MSGFILE=" + catalogue, "LD_PRELOAD=" + testProgram("fullfiles.so"),
                               std::string("ORV_FULL_FILES=") + c.fullFiles, sanitizerOptions}));
    EXPECT_EQ(c.lines, numberedLines(out)) << out;
    EXPECT_EQ(c.checkpoint1Reset ? 0u : kept, fileWord(dir + "/LOG.DAT", 24));
    EXPECT_EQ(kept, fileWord(dir + "/LOG2.DAT", 24));
  }
}

TEST(JournalReopen, ThroughTheRealSupervisorAndServer) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:01"}) + FILE_SET_STATEMENTS);
  ASSERT_TRUE(ws.write()) << ws.output();
  makeDataFiles(ws.directory());
  std::string out;
  auto logswap = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "LOGSWAP");
    out.clear();
    return ws.run(args, &out);
  };
  EXPECT_EQ(1, logswap({})) << out;
  EXPECT_EQ("The sign-on to the platform failed; is the workstation running?\r\n", out);
  ASSERT_TRUE(ws.start()) << ws.output();
  EXPECT_EQ(0, logswap({})) << out;
  EXPECT_EQ("Asking the shared-file server to reopen its journals.\r\n"
            "The server has nothing left to reopen: its journals are open.\r\n", out);
  EXPECT_EQ(0, logswap({"/01"})) << out;
  EXPECT_EQ(1, logswap({"/xy"})) << out;
  EXPECT_EQ("Asking the shared-file server to reopen its journals.\r\n"
            "The request to RECSRVXY failed.\r\n", out);
  EXPECT_EQ(1, logswap({"/0"})) << out;
  EXPECT_EQ("Argument 1 is not valid.\r\n", out);
  EXPECT_EQ(1, logswap({"/01", "/02"})) << out;
  EXPECT_EQ("Too many arguments.\r\n", out);
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// A server whose journals wait for the cross-system partner's "EI" (the receiving state
// after "RS", and state 4 after a failed "EI") is busy with its partner, whoever asks.
TEST(JournalReopen, TheReceivingStatesBelongToThePartner) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:01"}) + FILE_SET_STATEMENTS + "crosssystem\n");
  ASSERT_TRUE(ws.write()) << ws.output();
  makeDataFiles(ws.directory());
  ASSERT_TRUE(ws.start()) << ws.output();
  const std::string busy =
      "Asking the shared-file server to reopen its journals.\r\n"
      "The server is busy with its backup partner; try again.\r\n";
  std::string out;
  auto run = [&](std::vector<std::string> argv) {
    out.clear();
    return ws.run(argv, &out);
  };
  const std::vector<std::string> partner = {"sfpartner", "server,RECSRV01", "register,ORVSFD01", "as,ORVSFD01",
                                            "TS,-,,D", "EI,-,,AB"};
  std::vector<std::string> steps = partner;
  steps.push_back("RS");
  ASSERT_EQ(0, run(steps));
  EXPECT_EQ("register 0\nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\nRS 0\n", out);
  EXPECT_EQ(1, run({"LOGSWAP"})) << out;
  EXPECT_EQ(busy, out);
  // A data file that no longer matches its definition fails the recovery of "EI".
  patchFile(ws.directory() + "/DATA/ACCOUNTS.DAT", 32, "\x01\x01", 2);
  ASSERT_EQ(0, run(partner));
  EXPECT_EQ("register 0\nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\n", out);
  EXPECT_EQ(1, run({"LOGSWAP"})) << out;
  EXPECT_EQ(busy, out);
  // The partner's next "EI" hands out the failure; the journals stay the partner's.
  ASSERT_EQ(0, run(partner));
  EXPECT_NE(out.find("EI 01005515 C:\\DATA\\ACCOUNTS.DAT\n"), std::string::npos) << out;  // 149, the file
  EXPECT_EQ(1, run({"LOGSWAP"})) << out;
  EXPECT_EQ(busy, out);
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// The source configuration SRC: NOTES with a composite key collated by the .SEQ table, and
// its view.
void writeSource(const std::string& dir, uint8_t tableChange) {
  SharedFileDescription d;
  SfFile notes = bankDescription().files[NOTES];
  notes.indexes[0].keyLength = 0;
  notes.indexes[0].segments = {SfSegment{0, 8, 0, '1', 0}, SfSegment{2, 4, 8, 0, ' '}};
  d.files = {notes};
  d.views = {{"NOTE", "NOTES", "NOTEID"}};
  writeBytes(dir + "/SRC.DBD", databaseImage(d));
  writeBytes(dir + "/SRC.PCB", viewImage(d.views));
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  table['a'] = tableChange;
  writeBytes(dir + "/SRC.SEQ", collatingImage(table));
}

TEST(DefinitionMerge, AddThenRemoveLeavesTheTargetAsItWas) {
  // The target already holds a composite key, so the added one becomes extension record 1.
  const char* target =
      "services RECSRV## 01 02\n"
      "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
      "index NUMBER 0 8 0\n"
      "composite NAME 1\n"
      "segment 0 20 8\n"
      "view ACCT ACCOUNTS NUMBER\n"
      "journal LOG.DAT 64 16\n";
  TestWorkstation ws(workstationDescription({"RECSRV /X:##"}) + target);
  ASSERT_TRUE(ws.write()) << ws.output();
  const std::string dir = ws.directory();
  writeSource(dir, 'a');
  std::string dbd = testReadFile(dir + "/CONFIGUR.DBD"), pcb = testReadFile(dir + "/CONFIGUR.PCB"), out;
  ASSERT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.SEQ"));

  ASSERT_EQ(0, runUtility(dir, {"DEFMERGE", "configur", "src", "/add:notes"}, &out)) << out;
  std::string merged = testReadFile(dir + "/CONFIGUR.DBD");
  ASSERT_EQ(5u * 340, merged.size()) << "header, two files, two extension records";
  EXPECT_EQ(4, merged[6]) << "records after the header";
  EXPECT_EQ(2, merged[8]) << "files";
  EXPECT_EQ(1, merged[2 * 340 + 100 + 10]) << "the added key's extension record";
  EXPECT_EQ(testReadFile(dir + "/SRC.SEQ"), testReadFile(dir + "/CONFIGUR.SEQ")) << "its table came along";
  EXPECT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.DBT"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.PCT"));
  ASSERT_EQ(0, runUtility(dir, {"CFGPRINT", "/D:NOTES"}, &out)) << out;
  EXPECT_NE(out.find("Key length        12"), std::string::npos) << out;

  makeDataFiles(dir);
  ASSERT_TRUE(ws.start()) << ws.output();
  ASSERT_EQ(0, ws.run({"sfping"}, &out)) << out;
  EXPECT_NE(out.find("QP 0 ACCT NOTE\n"), std::string::npos) << out;
  // Known to the server: a view it lacked would be "NP"; this one wants an open slot.
  EXPECT_NE(out.find("RH NOTE     NO\n"), std::string::npos) << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();

  ASSERT_EQ(0, runUtility(dir, {"DEFMERGE", "CONFIGUR", "/EXT:NOTES"}, &out)) << out;
  EXPECT_EQ(dbd, testReadFile(dir + "/CONFIGUR.DBD"));
  EXPECT_EQ(pcb, testReadFile(dir + "/CONFIGUR.PCB"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.SEQ")) << "no key uses the table any more";
}

// A collating table both configurations hold: the same table is kept, a different one
// refuses the addition and leaves the target unchanged.
TEST(DefinitionMerge, ATableOnBothSides) {
  const std::string catalogue = numberedCatalogue();
  struct Case {
    uint8_t targetChange;
    int code;
    const char* lines;
  };
  const Case cases[] = {
      {'a', 0, ""},
      {'b', 1, "#415 CONFIGUR.SEQ|SRC.SEQ|\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetChange);
    std::string dir = testHomeDir() + "/tables" + std::to_string(n++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    writeBankConfiguration(dir);
    writeSource(dir, 'a');
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    table['a'] = c.targetChange;
    writeBytes(dir + "/CONFIGUR.SEQ", collatingImage(table));
    // The bank's own NOTES is taken out first, so that the source's may come in.
    std::string out;
    ASSERT_EQ(0, runUtility(dir, {"DEFMERGE", "CONFIGUR", "/EXT:NOTES"}, &out)) << out;
    std::string dbd = testReadFile(dir + "/CONFIGUR.DBD"), seq = testReadFile(dir + "/CONFIGUR.SEQ");
    EXPECT_EQ(c.code, runUtility(dir, {"DEFMERGE", "CONFIGUR", "SRC", "/ADD:NOTES"}, &out,
                                 {"ORV_MSGFILE=" + catalogue}));
    EXPECT_EQ(c.lines, numberedLines(out));
    if (c.code) {
      EXPECT_EQ(dbd, testReadFile(dir + "/CONFIGUR.DBD"));
    }
    EXPECT_EQ(seq, testReadFile(dir + "/CONFIGUR.SEQ"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.DBT"));
  }
}

// A collating file is its 16-byte header and its 256-byte table: bytes behind them come
// along with the file (the server reads past them too), a file that ends inside them is
// refused (28) and leaves the target as it was.
TEST(DefinitionMerge, ACollatingFileIsItsHeaderAndTableAndWhatFollows) {
  const std::string catalogue = numberedCatalogue();
  struct Case {
    const char* what;
    int change;  // bytes added behind the table, or taken off its end
    int code;
    const char* lines;
  };
  const Case cases[] = {
      {"bytes behind the table", 12, 0, ""},
      {"a file that ends inside the table", -1, 1, "#28 SRC.SEQ||\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = testHomeDir() + "/longtables" + std::to_string(n++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    writeBankConfiguration(dir);
    writeSource(dir, 'a');
    std::string seq = testReadFile(dir + "/SRC.SEQ");
    if (c.change > 0) seq += std::string(static_cast<size_t>(c.change), 'x');
    else seq.resize(seq.size() - static_cast<size_t>(-c.change));
    writeBytes(dir + "/SRC.SEQ", seq);
    std::string out;
    ASSERT_EQ(0, runUtility(dir, {"DEFMERGE", "CONFIGUR", "/EXT:NOTES"}, &out)) << out;
    std::string dbd = testReadFile(dir + "/CONFIGUR.DBD");
    EXPECT_EQ(c.code, runUtility(dir, {"DEFMERGE", "CONFIGUR", "SRC", "/ADD:NOTES"}, &out,
                                 {"ORV_MSGFILE=" + catalogue}));
    EXPECT_EQ(c.lines, numberedLines(out));
    if (c.code == 0) {
      EXPECT_EQ(seq, testReadFile(dir + "/CONFIGUR.SEQ")) << "the file came whole";
    } else {
      EXPECT_EQ(dbd, testReadFile(dir + "/CONFIGUR.DBD"));
      EXPECT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.SEQ"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/CONFIGUR.DBT"));
  }
}

}  // namespace
