// The trace writer ORVTRACW on a real workstation (HUB and the writer under orvload):
// records of client processes land in its files, its pipe answers a display's commands and
// lets a silent client go, a second writer gives 66, a failed set-up is the supervisor's
// answer, and a killed writer lets every client go and a restarted one takes them again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>


#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "tests/trace/trace_support.h"
#include "trace/pool.h"

namespace {

std::string fileOf(const TestWorkstation& ws, const std::string& name) {
  return testReadFile(ws.directory() + "/" + name);
}

// The records of a pool file from slot 0 up to its write pointer, data only.
std::vector<std::string> recordData(const std::string& file) {
  std::vector<std::string> records;
  if (file.size() < TRACE_POOL_HEADER_SIZE) return records;
  // A writer sizes its file before it writes the header: a header not yet written holds none.
  const std::string lengthText = file.substr(16, 4), pointerText = file.substr(20, 8);
  uint32_t length = static_cast<uint32_t>(std::strtoul(lengthText.c_str(), nullptr, 10));
  uint32_t pointer = static_cast<uint32_t>(std::strtoul(pointerText.c_str(), nullptr, 16));
  if (length <= TRACE_RECORD_HEADER_SIZE) return records;
  for (uint32_t at = 0; at < pointer && TRACE_POOL_HEADER_SIZE + at + length <= file.size(); at += length)
    records.push_back(file.substr(TRACE_POOL_HEADER_SIZE + at + TRACE_RECORD_HEADER_SIZE,
                                  length - TRACE_RECORD_HEADER_SIZE));
  return records;
}

bool anyStartsWith(const std::vector<std::string>& records, const std::string& text) {
  for (const std::string& r : records)
    if (r.rfind(text, 0) == 0) return true;
  return false;
}

// The workstation's own link to the writer, so that its directory is the writer's.
struct WriterChild {
  HostChild child = {-1, 0, 0, false};
  explicit WriterChild(TestWorkstation& ws) {
    std::string path = ws.directory() + "/ORVTRACW";
    if (access(path.c_str(), F_OK) != 0) {
      EXPECT_EQ(symlink(testProgram("ORVTRACW").c_str(), path.c_str()), 0);
    }
    const char* argv[] = {path.c_str(), nullptr};
    EXPECT_EQ(hostSpawn(path.c_str(), argv, ws.environment(), nullptr, &child), 0u);
  }
  ~WriterChild() {
    if (!child.ended && hostChildWait(&child, 0) != 0) kill();
    hostChildRelease(&child);
  }
  int finish() {
    EXPECT_EQ(hostChildWait(&child, -1), 0u);
    return child.exitCode;
  }
  void kill() {
    hostChildSignal(&child, SIGKILL);
    finish();
  }
};

int runWriter(TestWorkstation& ws, std::vector<std::string> options, std::string* out = nullptr) {
  options.insert(options.begin(), ws.directory() + "/ORVTRACW");
  return testRun(options, out, {"ORV_RUNDIR=" + ws.runDirectory(), "ORV_HOME=" + ws.directory()});
}

TEST(TraceWriter, RecordsOfClientsLandInTheFilesAndThePipeAnswers) {
  TestWorkstation ws(workstationDescription({"ORVTRACW /T:FILE /M:T:8 /L:T:128"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  EXPECT_NE(ws.output().find("ORVTRACW loaded"), std::string::npos) << ws.output();

  std::string out;
  EXPECT_EQ(ws.run({"writerprobe", "records", "3", "client"}, &out), 0) << out;
  EXPECT_EQ(ws.run({"writerprobe", "records", "2", "other"}, &out), 0) << out;

  std::string trace = fileOf(ws, "ORVTRC01.DAT"), log = fileOf(ws, "ORVLOG01.DAT");
  ASSERT_EQ(trace.substr(0, 20), "ORVTRACE000000080128");
  ASSERT_EQ(log.substr(0, 20), "ORVLOG  000005120150");
  EXPECT_EQ(trace[44], 1) << "running flag";
  std::vector<std::string> logRecords = recordData(log);
  for (const char* text : {"client L0", "client L2", "other L1"})
    EXPECT_TRUE(anyStartsWith(logRecords, text)) << text;
  EXPECT_FALSE(anyStartsWith(logRecords, "client T0"));
  // 10 trace-pool records (log records are copied there) in 8 slots: it has wrapped.
  EXPECT_EQ(trace[52], '1');
  EXPECT_TRUE(anyStartsWith(recordData(trace), "other T1"));

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"names"}, "trace=" + ws.directory() + "/ORVTRC01.DAT|log=" + ws.directory() + "/ORVLOG01.DAT\n"},
      {{"command", "3"}, "answer 1040 0 zero\n"},
      {{"command", "1"}, "answer 260 47 data\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"writerprobe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    out.clear();
    EXPECT_EQ(ws.run(argv, &out), 0) << out;
    EXPECT_EQ(out, c.line);
  }

  // A client that connects and says nothing is let go; the next one is served.
  TestChild silent("writerprobe", {"silent", "60000"}, ws.environment());
  out.clear();
  EXPECT_EQ(ws.run({"writerprobe", "names"}, &out), 0) << out;
  silent.kill();

  // While one writer runs a second one ends with 66.
  out.clear();
  EXPECT_NE(runWriter(ws, {}, &out), 0) << out;
  EXPECT_NE(out.find("RC = 66"), std::string::npos) << out;
  // Its failure record finds the log pool taken: it leaves no file of its own behind.
  EXPECT_NE(access((ws.directory() + "/ORVLOG!!.DAT").c_str(), F_OK), 0);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  // The loader stops the writer with a service stop, or the supervisor's "ES" ends it first.
  EXPECT_TRUE(ws.output().find("stopping ORVTRACW\n") != std::string::npos ||
              ws.output().find("ORVTRACW ended, exit code 0\n") != std::string::npos)
      << ws.output();
}

// Trace records of a pool file whose Component and Function are these, of class 'T'.
size_t countRecords(const std::string& file, const std::string& component, const char* function) {
  return countWritten(file, component, [function](const std::string& header) {
    return header.compare(20, 2, function) == 0 && header[59] == 'T';
  });
}

// Log records of a pool file whose Component is this program and whose code is this one.
size_t countLogged(const std::string& file, const std::string& component, const char* code) {
  return countWritten(file, component,
                      [code](const std::string& header) { return header.compare(51, 8, code) == 0; });
}

// Which calls write a request record at which trace level: at level 0 only the entry and
// return of a send and of the server start; a send that leaves its reply to a later
// collection has no return record, and the collection none at level 0. A "PC" withdrawal
// in a reply is traced as the "Z3" that would have brought it. Above level 0 the
// supervisor's router writes the "in" record of every element it reads, one-way ones too.
// A reply that does not come in time is logged only when the request is kept for a later
// collection, not when it is given up.
TEST(TraceWriter, RequestCallsAndTheRouterWriteTheirRecordsAtTheirPoints) {
  struct Case {
    const char* component;
    const char* function;
    size_t level0, level1;  // records at each trace level (SIZE_MAX: some)
  };
  const size_t some = SIZE_MAX;
  const Case cases[] = {
      {"ROADCLIE", "EC", 2, some},  // the send's entry and return
      {"ROADCLIE", "SL", 1, some},  // sent with a notification: the entry only
      {"ROADECHO", "IN", 2, some},  // SRVINIT32's entry and return
      {"HUB", "IS", 0, some},       // the router reads the client's one-way announcement
      {"ROADCLIE", "Z3", 1, some},  // the withdrawal the "PW" reply carries
  };
  const struct {
    const char* step;
    size_t logged;  // time-outs logged
  } timeOuts[] = {
      {"async,ROADECHO,NA,0,0,0,1,0", 0},  // given up
      {"async,ROADECHO,NA,0,0,1,1,0", 1},  // kept
  };
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    std::string hub = level == 0 ? "run HUB /01\n" : "run HUB /01 /T:1\n";
    TestWorkstation ws("section 01\nstation 01\n" + hub + "run ORVTRACW /T:FILE /L:T:150\nrun roadecho\n");
    ASSERT_TRUE(ws.start()) << ws.output();
    std::string out;
    EXPECT_EQ(ws.run({"roadclient", "send,ROADECHO,EC,0,4,0,4,5", "async,ROADECHO,SL,0,0,0,5,0",
                      "async,ROADECHO,PW,0,0,0,5,0"},
                     &out),
              0)
        << out;
    std::string trace = fileOf(ws, "ORVTRC01.DAT");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.component) + " " + c.function);
      size_t expected = level == 0 ? c.level0 : c.level1;
      size_t found = countRecords(trace, c.component, c.function);
      if (expected == some)
        EXPECT_GT(found, 0u);
      else
        EXPECT_EQ(found, expected);
    }
    for (const auto& t : timeOuts) {
      SCOPED_TRACE(t.step);
      size_t before = countLogged(fileOf(ws, "ORVLOG01.DAT"), "ROADCLIE", "01004C38");
      out.clear();
      EXPECT_EQ(ws.run({"roadclient", t.step}, &out), 0) << out;
      EXPECT_NE(out.find("async-collect result=4C38"), std::string::npos) << out;
      EXPECT_EQ(countLogged(fileOf(ws, "ORVLOG01.DAT"), "ROADCLIE", "01004C38"), before + t.logged);
    }
    EXPECT_EQ(ws.stop(), 0) << ws.output();
  }
}

bool waitUntil(bool (*check)(const TestWorkstation&), const TestWorkstation& ws) {
  for (int i = 0; i < 3000; ++i) {
    if (check(ws)) return true;
    usleep(10000);
  }
  return false;
}

TEST(TraceWriter, AKilledWriterLetsEveryClientGoAndARestartedOneIsFoundAgain) {
  TestWorkstation ws;
  ASSERT_TRUE(ws.start()) << ws.output();
  WriterChild writer(ws);
  TestChild first("writerprobe", {"watch", "first"}, ws.environment());
  TestChild second("writerprobe", {"watch", "second"}, ws.environment());
  // Each probe writes "before" once it is attached.
  ASSERT_TRUE(waitUntil([](const TestWorkstation& w) {
    int count = 0;
    for (const std::string& r : recordData(fileOf(w, "ORVLOG01.DAT"))) count += r.rfind("before", 0) == 0;
    return count == 2;
  }, ws));
  writer.kill();
  EXPECT_TRUE(waitUntil([](const TestWorkstation& w) {
    return access((w.directory() + "/first.detached").c_str(), F_OK) == 0 &&
           access((w.directory() + "/second.detached").c_str(), F_OK) == 0;
  }, ws));
  // A new writer signs on under the dead one's name and takes both clients' records again.
  WriterChild again(ws);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  std::vector<std::string> records = recordData(fileOf(ws, "ORVLOG01.DAT"));
  EXPECT_TRUE(anyStartsWith(records, "first"));
  EXPECT_TRUE(anyStartsWith(records, "second"));
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// Without options the log file is ORVLOG and the workstation id in the workstation's
// directory, and the trace pool lives in memory (the pipe names no file for it).
TEST(TraceWriter, DefaultsPutTheLogIntoTheDirectoryAndTheTraceIntoMemory) {
  TestWorkstation ws(workstationDescription({"ORVTRACW"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  EXPECT_EQ(ws.run({"writerprobe", "names"}, &out), 0) << out;
  EXPECT_EQ(out, "trace=|log=" + ws.directory() + "/ORVLOG01.DAT\n");
  EXPECT_EQ(fileOf(ws, "ORVLOG01.DAT").substr(0, 20), "ORVLOG  000005120150");
  EXPECT_EQ(access((ws.directory() + "/ORVTRC01.DAT").c_str(), F_OK), -1);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A bad option ends the start with 92 and a record naming the option; a failed set-up is
// the writer's answer to "IN", so the workstation reports the writer failed.
TEST(TraceWriter, BadSettingsAreRecordedAndAFailedSetUpIsReported) {
  TestWorkstation ws(workstationDescription({"ORVTRACW /P:L:nodir/ORVLOG!!.DAT"}));
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("ORVTRACW failed, code 92")) << ws.output();
  const std::vector<std::vector<std::string>> badOptions = {
      {"/M:T:10", "/M:L:10", "/M:T:20"}, {"/B:1"}, {"/L:T:63"}, {"X"}, {"/T:MEMORY", "/T:NO"},
  };
  for (const auto& options : badOptions) {
    EXPECT_NE(runWriter(ws, options), 0) << options.back();
  }
  std::vector<std::string> records = recordData(fileOf(ws, "ORVLOG!!.DAT"));
  ASSERT_EQ(records.size(), 1 + badOptions.size());
  EXPECT_NE(records[0].find("SetCurrentDirectory"), std::string::npos) << records[0];
  for (size_t i = 0; i < badOptions.size(); ++i) {
    SCOPED_TRACE(badOptions[i].back());
    EXPECT_EQ(records[i + 1].rfind("ZAVEL, ORVTRACN line ", 0), 0u) << records[i + 1];
    EXPECT_NE(records[i + 1].find("Invalid option " + badOptions[i].back() + " "), std::string::npos)
        << records[i + 1];
  }
  std::string file = fileOf(ws, "ORVLOG!!.DAT");
  EXPECT_EQ(file.substr(128 + 51, 9), "0000005CF") << "return code 92 and class F";
  EXPECT_EQ(file.substr(128 + 42, 8), "ORVTRACW");
}

// The log that the failure record opens takes the settings read before the bad option,
// and its new header has no workgroup yet: zeros.
TEST(TraceWriter, AnOptionErrorOpensTheDefaultLogWithTheSettingsSoFar) {
  TestWorkstation ws(workstationDescription({"ORVTRACW /M:L:300 /L:L:100 X"}));
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("ORVTRACW failed, code 92")) << ws.output();
  std::string file = fileOf(ws, "ORVLOG!!.DAT");
  ASSERT_EQ(file.size(), 128u + 300 * 100);
  EXPECT_EQ(file.substr(0, 20), "ORVLOG  000003000100");
  EXPECT_EQ(file.substr(57, 8), std::string(8, '\0'));
  std::vector<std::string> records = recordData(file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("ZAVEL, ORVTRACN line ", 0), 0u) << records[0];
  EXPECT_EQ(records[0].size(), 36u) << "L - 64 bytes";
}

// A trace pool that cannot be opened fails the set-up with 90, recorded in the log pool
// that the set-up opened before it.
TEST(TraceWriter, ATracePoolThatCannotBeOpenedIsRecordedInTheLog) {
  TestWorkstation ws(workstationDescription({"ORVTRACW /T:FILE /P:T:/proc/ORVTRC.DAT"}));
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("ORVTRACW failed, code 90")) << ws.output();
  std::string log = fileOf(ws, "ORVLOG01.DAT");
  std::vector<std::string> records = recordData(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("ZAVEL, ORVTRACN line ", 0), 0u) << records[0];
  EXPECT_NE(records[0].find("Open trace pool failed"), std::string::npos) << records[0];
  EXPECT_EQ(log.substr(128 + 23, 2), "01") << "the workstation id is known by then";
  EXPECT_EQ(log.substr(128 + 51, 9), "0000005AF");
}

}  // namespace
