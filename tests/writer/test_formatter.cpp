// ORVTRACF on trace and log files the test writes byte by byte: listings of a wrapped trace
// file (as text and with /H) and a log file match their golden listings, and damaged or
// short files are listed up to the damage with their message and exit code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

// Builds trace and log files in memory, runs ORVTRACF on them as a separate program and checks its
// exit code, console text and listing. A Record holds one entry's fields as text; recordBytes lays
// them out, poolFile puts a 128-byte header before them, and writeFile stores the result in the
// test's home directory for format to pass on. The damage cases patch or cut one sound log file,
// so their offsets depend on poolFile's header layout.
struct Record {
  std::string entry, date, time, function, component, event, rc, hundredths, data;
};

std::string fixed(std::string text, size_t width, char fill = ' ') {
  text.resize(width, fill);
  return text;
}

// Only function, component and data are padded here; the other fields must come in at their exact
// width or the 64-byte check fails. The length must be at least 64, since length - 64 is unsigned
// and would wrap.
std::string recordBytes(const Record& r, uint32_t length) {
  std::string h = r.entry + "0394" + r.date + r.time + fixed(r.function, 3) + "01" + " " + "0000" +
                  "TESTPROD" + " 100" + fixed(r.component, 8, '\0') + r.event + r.rc + "T" +
                  r.hundredths + "  ";
  EXPECT_EQ(h.size(), 64u);
  return h + fixed(r.data, length - 64);
}

// A pool file: header with N, L, write pointer and wrap, then the records and zero slots.
std::string poolFile(const char* identifier, uint32_t n, uint32_t l, uint32_t written, char wrap,
                     const std::vector<Record>& records) {
  char text[64];
  std::string header = identifier;
  // After the 8-byte identifier this puts the count at offset 8, the record length at 16 and the
  // write pointer at 20. The pointer is a byte offset into the records, in hex: 3 records of 150
  // bytes give 450, written 000001C2.
  std::snprintf(text, sizeof text, "%08u%04u%08X000000000000", n, l, written * l);
  header += text;
  header += fixed("0000", 4) + std::string(1, '\1') + "0" + std::string(6, '\0') + wrap;
  uint32_t copy = written * l;
  header.append(reinterpret_cast<const char*>(&copy), 4);
  header += "WORKGRP1";
  header += "\4";
  header += std::string(1, '\0') + std::string(61, '\0');
  EXPECT_EQ(header.size(), 128u);
  std::string file = header;
  for (const Record& r : records) file += recordBytes(r, l);
  // Unused slots become zeros up to the full pool: 512 slots of 150 bytes make 128 + 76800 bytes.
  file.resize(128 + size_t(n) * l, '\0');
  return file;
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  std::string path = testHomeDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

int format(std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), testProgram("ORVTRACF"));
  out->clear();
  return testRun(args, out);
}

// Request-block trace data: text, four labelled samples, the "##" mark and the block.
std::string blockData() {
  std::string d = fixed("RMTREQ32 entry    Requester 01 CLIENT01   Server ORVECHO", 88);
  const char* labels[] = {"QPRM", "QDAT", "RPRM", "RDAT"};
  for (int area = 0; area < 4; ++area) {
    d += labels[area];
    // Each byte value occurs once over the four samples, 0 to 25 in QPRM up to 78 to 103 in RDAT,
    // so a misplaced byte shows in the listing.
    for (int i = 0; i < 26; ++i) d += static_cast<char>(area * 26 + i);
  }
  d += fixed("", 208 - d.size());
  d += "####";
  uint32_t thread = 0x00ABCDEF;
  d.append(reinterpret_cast<const char*>(&thread), 4);
  // The four samples end at 88 + 4 * 30 = 208; the mark and thread number bring that to 216, and
  // six blanks put the block at 222. Its 104 bytes end at 326, within the 330 data bytes of a
  // 394-byte record.
  d += fixed("", 222 - d.size());
  for (int i = 0; i < 104; ++i) d += static_cast<char>(0xF0 - i);
  return d;
}

// The pool has wrapped with one record written since, so slot 0 holds the newest entry, 0004, and
// the oldest, 0001, is in slot 1. Reading in time order means slots 1, 2, 3, 0. The tab, newline
// and \x01 put control characters in the listing's way.
std::string traceFile() {
  std::vector<Record> records = {
      {"0004", "261215", "101502", "RQ", "CLIENT01", "A", "00000000", "07", blockData()},
      {"0001", "261215", "101459", "TST", "ORVECHO", " ", "0100" "4C35", "99", "reply\tL5\n"},
      {"0002", "261215", "101500", "TST", "ORVECHO", "B", "01000A0B", "00", "code not letters"},
      {"0003", "261215", "101501", "T\x01T", "HUB", " ", "0000005C", "50", "third"},
  };
  return poolFile("ORVTRACE", 4, 394, 1, '1', records);
}

std::string logFile() {
  std::vector<Record> records = {
      {"0000", "261231", "235959", "   ", "ORVTRACW", " ", "0000005C", "12",
       "ZAVEL, ORVTRACN line 140: Invalid option /B:1 "},
      {"0001", "270101", "000000", "LOG", "CLIENT01", "E", "01004C31", "00", "no server"},
      {"FFFF", "270101", "000001", "LOG", "CLIENT01", "E", "00000000", "01", "last of the numbers"},
  };
  return poolFile("ORVLOG  ", 512, 150, 3, '0', records);
}

TEST(TraceFormatter, ListingsMatchTheirGoldenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
    const char* golden;
  };
  const std::vector<Case> cases = {
      {"ORVTRC01.DAT", traceFile(), {}, "tests/writer/golden/trace.FMT"},
      {"ORVTRC02.DAT", traceFile(), {"/h", "/O:", "/o:" + testHomeDir() + "/hex.lst"},
       "tests/writer/golden/trace-hex.FMT"},
      {"ORVLOG01.DAT", logFile(), {"/H"}, "tests/writer/golden/log.FMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    std::string input = writeFile(c.name, c.bytes), out;
    std::vector<std::string> args = {input};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(format(args, &out), 0) << out;
    // Without an output option the listing takes the input's name with .DAT replaced by .FMT. In
    // the hex case an empty /O: comes first, and the name in the later /o: must be the one used.
    std::string output = c.options.empty() || c.options.back().rfind("/o:", 0) != 0
                             ? input.substr(0, input.size() - 4) + ".FMT"
                             : c.options.back().substr(3);
    EXPECT_NE(out.find("Formatted trace/log will be written to " + output + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Trace/Log formatted successfully to " + output + "\n"), std::string::npos) << out;
    EXPECT_EQ(testReadFile(output), testReadFile(testSourceFile(c.golden)));
  }
}

TEST(TraceFormatter, DamagedFilesAreListedUpToTheDamage) {
  std::string sound = logFile();
  // Overwrites as many bytes as the text has, so the size and all later offsets stay as they were.
  auto with = [&](size_t offset, const std::string& text) {
    std::string bytes = sound;
    bytes.replace(offset, text.size(), text);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    int exitCode;
    const char* message;
    size_t lines;  // of the output file
  };
  // Offset 52 is the wrap flag; the bad count is tested with it set to 1. The two cut files end
  // differently: with the flag set, 2 whole records of a claimed 512 give exit code 1 and an end
  // notice, while a cut 80 bytes into the second record gives 255 after listing the first.
  const std::vector<Case> cases = {
      {"short header", sound.substr(0, 50), 255, "Error: Trace/Log file is unreadable or invalid\n", 0},
      {"identifier", with(0, "ORVTRAC "), 255, "Error: Trace/Log file is unreadable or invalid\n", 0},
      {"length too small", with(16, "0063"), 255, "Error: Record Length in the trace/log file header is invalid\n", 0},
      {"length not digits", with(16, "1x50"), 255, "Error: Record Length in the trace/log file header is invalid\n", 0},
      {"count not digits", with(52, "1").replace(8, 8, "0000005z"), 255,
       "Error: Number of Records in the trace/log file header is invalid\n", 0},
      {"pointer not hex", with(20, "0000G000"), 255,
       "Error: Write Pointer in the trace/log file header is invalid\n", 0},
      {"no entries", with(20, "00000000"), 255, "Error: No trace/log entries to format\n", 0},
      {"count past the end", with(52, "1").substr(0, 128 + 2 * 150), 1, "", 7},
      {"cut in a record", sound.substr(0, 128 + 150 + 80), 255, "Error: Error reading trace data\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = writeFile("DAMAGED.DAT", c.bytes), out;
    EXPECT_EQ(format({input}, &out), c.exitCode) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // All cases share this file name. Those expecting no lines run before the two that produce a
    // listing, so they cannot pick up an earlier one.
    std::string listing = testReadFile(testHomeDir() + "/DAMAGED.FMT");
    EXPECT_EQ(testLines(listing).size(), c.lines) << listing;
    if (c.exitCode == 1) {
      EXPECT_NE(listing.find(" ************ Unexpected End of Trace/Log File ************\n"),
                std::string::npos);
    }
  }
}

TEST(TraceFormatter, CommandLineWithoutAFileOrAskingForHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* text;
  };
  // Asking for help exits with 1, not 0, and a leading ? is enough whatever follows it. A missing
  // name or file exits with 255.
  const std::vector<Case> cases = {
      {{}, 255, "Error: Name of ZAVEL trace or log file must be specified.\n       Enter ORVTRACF ? for help.\n"},
      {{"-?"}, 1, "\nUsage: ORVTRACF <tracefile> [/O:<outputfile>] [/H] [/?]\n\n"},
      {{"?x"}, 1, "Usage: ORVTRACF"},
      {{testHomeDir() + "/MISSING.DAT"}, 255, "Error: Unable to open trace/log file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
    std::string out;
    EXPECT_EQ(format(c.args, &out), c.exitCode) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

}  // namespace
