// The printer server's start-up in-process: options, TES.CFG, "DEVR3Q8.TAB" and their
// start-up codes, the predefined forms, the line settings of the registry, the trace file,
// and a request intake that keeps failing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/registry.h"
#include "printserver/dispatch.h"
#include "printserver/line_settings.h"
#include "printserver/parallel_port.h"
#include "printserver/printer_config.h"
#include "printserver/printer_options.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/request_loop.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "tests/support/testenv.h"

namespace {

// A TES.CFG record: workstation "01", server "PRR3Q8" + suffix, port bytes, start key.
std::string record(const char* suffix, const char* portBytes, char startKey = ' ') {
  // Fixed layout: workstation id at 0, server name at 7 to 14, port name at 15 to 22, start key at
  // 23. Suffix and port bytes must be two characters each, since replace with a longer or shorter
  // string would shift every field behind it.
  std::string r(50, ' ');
  r.replace(0, 7, "01TELLR");
  r.replace(7, 8, std::string("PRR3Q8") + suffix);
  r.replace(15, 8, std::string("FPRDEV") + portBytes);
  r[23] = startKey;
  return r;
}

// The 50-byte header holds the signature at 0 and the record count at 4, low byte first. A
// negative count means the true number of records; passing another value makes a file whose header
// disagrees with its contents.
std::string tesFile(const std::vector<std::string>& records, int count = -1, const char* magic = "&TES") {
  std::string header(50, '\0');
  header.replace(0, 4, magic);
  unsigned n = count < 0 ? unsigned(records.size()) : unsigned(count);
  header[4] = char(n & 0xFF);
  header[5] = char(n >> 8);
  std::string file = header;
  for (const std::string& r : records) file += r;
  return file;
}

// A form table of records of 21 bytes (11 bytes of data).
std::string formFile(const std::vector<std::string>& ids) {
  // Bytes 10 and 11 are the record size, 14 and 15 the number of records, low byte first. Only the
  // low bytes are set here, so the list must stay below 256 ids.
  std::string header(16, '\0');
  header[1] = 21;
  header[10] = 21;
  header[14] = char(ids.size());
  std::string file = header + std::string(11, '\0');
  // Each id must be 8 characters: 8 + 2 zero bytes + 11 of data make the 21 in the header. The
  // data is filled with 'a' for the first record, 'b' for the second, so a test can tell which one
  // was found.
  for (size_t i = 0; i < ids.size(); ++i) file += ids[i] + std::string(2, '\0') + std::string(11, char('a' + i));
  return file;
}

// Gives each test its own current directory with a good pair of files, which a test may overwrite
// before calling start. The server's state belongs to the process, so it is reset after each test.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    dir = testHomeDir() + "/startup-" + std::to_string(++count);
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    put("TES.CFG", tesFile({record("01", "01"), record("02", " 2", 'A')}));
    put("DEVR3Q8.TAB", formFile({"FORM1   ", "PASS_B-2"}));
  }
  void TearDown() override {
    resetPrinterServer();
    EXPECT_EQ(chdir(testHomeDir().c_str()), 0);
  }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a following start reads it. An existing file is replaced.
  void put(const char* name, const std::string& bytes) { std::ofstream(name, std::ios::binary) << bytes; }
  // The arguments are taken by value because argv needs writable characters. The pointers are
  // collected after the insert, which moves the strings, and hold only until this call returns.
  uint32_t start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "PRR3Q8");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return startPrinterServer(int(argv.size()), argv.data());
  }
  std::string dir;
};

TEST_F(Startup, GoodFilesGiveTheRowsAndTheForms) {
  ASSERT_EQ(start(), 0u);
  PrinterServer& s = printerServer();
  ASSERT_EQ(s.rowCount, 2);
  EXPECT_EQ(std::string(s.rows[0].suffix, 2), "01");
  EXPECT_EQ(s.rows[0].port, 1);
  EXPECT_EQ(s.rows[1].port, 2) << "a blank before the digit reads as 0";
  EXPECT_EQ(s.rows[1].startKey, 'A');
  EXPECT_EQ(s.rows[1].state, ROW_READY);
  EXPECT_TRUE(s.ports[1].notShared);
  EXPECT_FALSE(s.ports[2].notShared);
  EXPECT_EQ(s.bufferSize, 1568u);
  EXPECT_TRUE(s.memoryHeld);

  // The two zero bytes between id and data are not handed back: the length is 11 and the first
  // byte is already the fill letter.
  uint8_t data[13];
  size_t length = 0;
  EXPECT_EQ(readDFTables("form1   ", 8, data, &length), 0) << "letters compare in either case";
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(data[0], 'a');
  EXPECT_EQ(readDFTables("pass_b-2", 8, data, &length), 0);
  EXPECT_EQ(data[0], 'b');
  // A character outside the accepted set, a name not padded to 8 and an unknown id all get the
  // same reply.
  EXPECT_EQ(readDFTables("FORM1.  ", 8, data, &length), REPLY_P2);
  EXPECT_EQ(readDFTables("FORM1", 5, data, &length), REPLY_P2);
  EXPECT_EQ(readDFTables("FORM9   ", 8, data, &length), REPLY_P2);
}

TEST_F(Startup, BadFilesEndTheStartWithTheirCodes) {
  struct Case {
    const char* what;
    std::string tes;
    std::string forms;
    uint32_t code;
  };
  std::string goodForms = formFile({"FORM1   "});
  std::string goodTes = tesFile({record("01", "01")});
  // Count and records agree here, so the file is not short; it is the number of rows that must be
  // refused.
  std::vector<std::string> tooMany(251, record("01", "01"));
  std::string shortTable = formFile({"FORM1   "});
  // One byte less than the header promises: 47 instead of 16 + 11 + 21 = 48.
  shortTable.resize(shortTable.size() - 1);
  const std::vector<Case> cases = {
      {"TES.CFG missing", "", goodForms, START_CONFIG_MISSING},
      {"empty TES.CFG", std::string(), goodForms, START_CONFIG_INVALID},
      {"signature", tesFile({record("01", "01")}, -1, "&TEX"), goodForms, START_CONFIG_INVALID},
      {"port 5", tesFile({record("01", "01"), record("02", "05")}), goodForms, START_CONFIG_INVALID},
      {"port not digits", tesFile({record("01", "0X")}), goodForms, START_CONFIG_INVALID},
      {"start key", tesFile({record("01", "01", 'C')}), goodForms, START_CONFIG_INVALID},
      {"records missing", tesFile({record("01", "01")}, 2), goodForms, START_CONFIG_INVALID},
      {"more rows than the table holds", tesFile(tooMany), goodForms, START_CONFIG_INVALID},
      {"table missing", goodTes, "", START_FORMS_MISSING},
      {"table header short", goodTes, std::string(10, '\0'), START_FORMS_UNREADABLE},
      {"table records short", goodTes, shortTable, START_FORMS_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what SetUp or the case before left, or a missing file would still be found.
    unlink("TES.CFG");
    unlink("DEVR3Q8.TAB");
    // The label decides whether the file is left out, so it must match the table's text exactly.
    // An existing file of no bytes is a separate case with a different code.
    if (std::string(c.what) != "TES.CFG missing") put("TES.CFG", c.tes);
    if (std::string(c.what) != "table missing") put("DEVR3Q8.TAB", c.forms);
    EXPECT_EQ(start(), c.code);
    // Nothing resets the server between cases, so a failed start has to release its memory itself.
    EXPECT_FALSE(printerServer().memoryHeld) << "released after a failed start";
  }
}

// A header whose counts ask for 4 GB of records the file does not hold: the start answers
// 129 within a memory limit far below that, in a child so that the limit stays there.
TEST_F(Startup, AFormTableAskingForMoreThanItHoldsIsUnreadable) {
  std::string header(16, '\0');
  header[1] = 21;
  header[10] = header[11] = char(0xFF);  // record size 65,535
  header[14] = header[15] = char(0xFF);  // 65,535 records
  put("DEVR3Q8.TAB", header + std::string(13, '\0') + std::string(100, 'x'));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // The limit is the address space in use now plus 1 GiB, so reserving the 4 GB up front would
    // fail. AddressSanitizer reserves far more address space than that, hence the exclusion.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    struct rlimit memory = {limit, limit};
    setrlimit(RLIMIT_AS, &memory);
#endif
    // _exit keeps the child from running the rest of the test program. An exit status carries 8
    // bits, enough for 129.
    _exit(int(start() & 0xFF));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), int(START_FORMS_UNREADABLE));
}

TEST_F(Startup, AnEmptyWorkstationTableStartsAndKnowsNoWorkstation) {
  put("TES.CFG", tesFile({}));
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(printerServer().rowCount, 0);
  uint8_t parm[26];
  std::memset(parm, ' ', sizeof parm);
  CPRB block{};
  block.orvfunct = functionCode('O', 'P');
  // The same server and workstation as the first record SetUp wrote, so the refusal comes from the
  // empty table.
  std::memcpy(block.orvserver, "PRR3Q801", 8);
  std::memcpy(block.orvpc_id, "01", 2);
  block.orvqparm = parm;
  block.orvqparml = 26;
  EXPECT_EQ(handleRequest(&block), replyCode('U', '9'));
}

TEST_F(Startup, OptionsAreTakenByPrefixWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    unsigned factor;
  };
  const std::vector<Case> cases = {
      {{"/K:12"}, 0, 9},   {{"/k:3"}, 0, 3},   {{"/K:0"}, START_BAD_BUFFER_FACTOR, 0},
      {{"/K:"}, START_BAD_BUFFER_FACTOR, 0},   {{"/K:x"}, START_BAD_BUFFER_FACTOR, 0},
      {{"/Z", "nothing"}, 0, 1},
  };
  // The factor multiplies the 1568-byte buffer: "/K:12" is held to 9 and gives 14112, while zero
  // or no digit ends the start. Unknown arguments are passed over and leave the factor at 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(start(c.args), c.code);
    if (c.code == 0) {
      EXPECT_EQ(printerServer().options.bufferFactor, c.factor);
      EXPECT_EQ(printerServer().bufferSize, c.factor * 1568u);
    }
  }
  ASSERT_EQ(start({"/dx", "/p", "/QEXP830", "/TIVERNO", "/l1", "/s", "/x", "/r"}), 0u);
  const ServerOptions& o = printerServer().options;
  EXPECT_TRUE(o.trace && o.performance && o.posPrinter && o.alternateEod && o.noAutoNewLine &&
              o.topaRems && o.raw);
  EXPECT_TRUE(o.tiverno) << "the longer option is not taken as /T";
  EXPECT_FALSE(o.networkPrinter);
  EXPECT_TRUE(o.parallelAttached);
  EXPECT_FALSE(o.printQueue);
  // A queue named at start-up is taken as it stands: no default is looked for.
  ASSERT_EQ(start({"/n", "/c:BRANCH"}), 0u);
  EXPECT_TRUE(printerServer().options.networkPrinter && printerServer().options.printQueue);
  EXPECT_EQ(parallelQueueName(), "BRANCH");
  // The name is kept outside the options, so it is cleared here and not carried into later tests.
  parallelQueueName().clear();
}

TEST_F(Startup, TheTraceFileIsPrivateAndShowsNoCardOrPrintData) {
  ASSERT_EQ(start({"/D"}), 0u);
  struct stat st;
  ASSERT_EQ(stat(PRINTER_TRACE_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The percent sign sits in the argument, so it must come out unchanged and not be formatted a
  // second time.
  traceLine("a line with %s", "50% of it");
  const char account[] = "5412751234123456";
  // Only the length is passed, without the terminating zero, so 16 masked groups are expected.
  traceMaskedBlock(sizeof account - 1);
  traceBlock("\x01\xab", 2);
  std::string file = testReadFile(PRINTER_TRACE_FILE);
  EXPECT_NE(file.find("Start Service .... "), std::string::npos);
  EXPECT_NE(file.find("ID=PRR3Q8## VL=N6003"), std::string::npos);
  EXPECT_NE(file.find(":: a line with 50% of it\n"), std::string::npos);
  EXPECT_NE(file.find(":: ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** ** \n"), std::string::npos);
  EXPECT_NE(file.find(":: 01 ab \n"), std::string::npos);
  // These are the hex codes of 5412, the first digits of the account.
  EXPECT_EQ(file.find("35 34 31 32"), std::string::npos);
  resetPrinterServer();
  traceLine("not while the trace is off");
  EXPECT_EQ(testReadFile(PRINTER_TRACE_FILE).find("not while"), std::string::npos);
}

TEST_F(Startup, LineSettingsComeFromTheRegistryWithTheDefaultsWhenTheKeyIsMissing) {
  const char* root = "HKEY_CLASSES_ROOT";
  const char* key = "QEX_SBCS_FINANCE_PRINTERS\\PRINTER_2";
  ASSERT_EQ(hostRegCreateKey(root, key), 0u);
  uint32_t page = 850, stop = 1;
  ASSERT_EQ(hostRegSetValue(root, key, "CodePage", HOST_REG_DWORD, &page, 4), 0u);
  ASSERT_EQ(hostRegSetValue(root, key, "StopBits", HOST_REG_DWORD, &stop, 4), 0u);
  LineSettings line;
  EXPECT_FALSE(findRegistrySetup(3, &line));
  EXPECT_EQ(line.codePage, 437u);
  EXPECT_EQ(line.baudRate, 9600u);
  EXPECT_EQ(line.stopBits, 2u);
  EXPECT_EQ(line.comPort, 3u);
  // The same structure still holds the defaults from printer 3, so the zeros below show that
  // values missing from a present key are overwritten, not left at 9600 or 3.
  EXPECT_TRUE(findRegistrySetup(2, &line));
  EXPECT_EQ(line.codePage, 850u);
  EXPECT_EQ(line.baudRate, 0u) << "missing from a present key";
  EXPECT_EQ(line.stopBits, 1u);
  EXPECT_EQ(line.comPort, 0u);
}

TEST_F(Startup, AnIntakeThatKeepsFailingEndsTheLoopWithItsCode) {
  ASSERT_EQ(start(), 0u);
  // Not attached: every GETREQ32 fails at once.
  EXPECT_EQ(runRequestLoop(), int(RC_NOT_ATTACHED & 0xFFFF));
  // Checked before TearDown resets anything: the loop itself releases the memory when it ends.
  EXPECT_FALSE(printerServer().memoryHeld);
}

}  // namespace
