// The Java bridge against a real workstation: Java mains run under -Xcheck:jni (no JNI
// warning may be printed), in mode 0 and through the manager's dispatchers in mode 1, as
// servers answering a C++ client, and beside processes that must not reach their pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

std::string bin(const char* name) { return testProgram(name); }

// A sanitized ZVLJAVA cannot load into a Java VM that was not started with the sanitizer's
// runtime first; the plain build runs these tests.
#ifdef ORV_TEST_SANITIZED
#define SKIP_WITHOUT_PLAIN_JVM() GTEST_SKIP() << "a Java VM cannot load the sanitized bridge"
#else
#define SKIP_WITHOUT_PLAIN_JVM() (void)0
#endif

// A Java main of the tests' jars, in the workstation, with the checks of JNI on.
std::vector<std::string> javaArgs(const std::vector<std::string>& steps, const std::string& heap = "-Xmx256m",
                                  const std::string& classPath = "") {
  std::vector<std::string> argv = {ORV_TEST_JAVA, "-Xcheck:jni", heap,
                                   "-Djava.library.path=" + bin("")};
  argv.push_back("-cp");
  argv.push_back(classPath.empty() ? bin("zavel.jar") + ":" + bin("bridgeprobe.jar") : classPath);
  if (classPath.empty()) argv.push_back("BridgeProbe");
  argv.insert(argv.end(), steps.begin(), steps.end());
  return argv;
}

std::vector<std::string> inWorkstation(TestWorkstation& ws, std::vector<std::string> extra = {}) {
  extra.push_back("ORV_RUNDIR=" + ws.runDirectory());
  extra.push_back("ORV_HOME=" + ws.directory());
  return extra;
}

// Runs argv with its standard error in *out as well, so that whatever the JVM prints is seen.
int runWithErrors(std::vector<std::string> argv, std::string* out, const std::vector<std::string>& env) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
  out->clear();
  return testRun(argv, out, env);
}

int runJava(TestWorkstation& ws, const std::vector<std::string>& steps, std::string* out,
            const std::string& heap = "-Xmx256m", std::vector<std::string> env = {}) {
  return runWithErrors(javaArgs(steps, heap), out, inWorkstation(ws, env));
}

// A program of the build in the workstation, with ORV_WSID set.
int runPeer(TestWorkstation& ws, const std::vector<std::string>& steps, std::string* out) {
  std::vector<std::string> argv = {bin("bridgepeer")};
  argv.insert(argv.end(), steps.begin(), steps.end());
  out->clear();
  return testRun(argv, out, inWorkstation(ws, {"ORV_WSID=01"}));
}

void expectNoJniWarning(const std::string& out) {
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
}

bool contains(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

const char* const ECHO_LINES[] = {" IN 0 0000", " EC 0 0 0000 0 same", " EC 100 0 0000 100 same",
                                  " EC 4096 0 0000 4096 same", " SI 0 0000 entries", " EJ 0 0000"};

// Waits until the named server answers a C++ client (it registered).
bool waitForServer(TestWorkstation& ws, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    std::string out;
    ws.run({"javacaller", name, "UP", "x", "0", "1"}, &out);
    if (out.rfind("result=0000", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(JavaClient, ModeZeroReachesTheEchoServerAndHubWhateverTheHeap) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  // The JVM keeps its heap at 2 GB and above (or far above 4 GB) and its class data outside
  // the region: heaps below, around and above 4 GB each leave the region's base free.
  for (const char* heap : {"-Xmx64m", "-Xmx1g", "-Xmx2g", "-Xmx3g", "-Xmx6g"}) {
    SCOPED_TRACE(heap);
    std::string out;
    // "linger" gives the VM's periodic checks time to see whether its signal handlers
    // were taken: they say so under -Xcheck:jni.
    EXPECT_EQ(runJava(ws, {"mode0", "zavel", "linger"}, &out, heap), 0) << out;
    for (const char* line : ECHO_LINES) EXPECT_TRUE(contains(out, std::string("mode0") + line)) << out;
    EXPECT_TRUE(contains(out, "zavel 0 0 teller")) << out;
    expectNoJniWarning(out);
  }
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaClient, EdgeCasesOfTheSendCalls) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  struct Case {
    std::string step, line;
  };
  const std::vector<Case> cases = {
      {"mode2", "mode2 105 [Specified mode is invalid\n]"},
      {"nopid", "nopid 104"},
      // A field that cannot be read throws with the result, and nothing is sent.
      {"field,length", "field length 102 [orvqparml is not a length of 0 to 65535\n]"},
      {"field,nocprb", "field nocprb 102 [cprb field of RmtReq class holds no Cprb\n]"},
      // A failed GETREQ is the result, and the fields keep what they held.
      {"getreqfail,ORVECHO", "getreqfail 66 0402 QQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::string out;
    EXPECT_EQ(runJava(ws, {c.step}, &out), 0) << out;
    EXPECT_TRUE(contains(out, c.line)) << out;
    expectNoJniWarning(out);
  }
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// The connect() calls a Java step makes to sockets in the workstation's run directory, as
// strace sees them; -1 when strace cannot follow the VM here.
int connectsIntoRunDirectory(TestWorkstation& ws, const std::string& step, std::string* out,
                             const std::vector<std::string>& env) {
  std::string traced = ws.directory() + "/connects.txt";
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-s", "512", "-e", "trace=connect", "-o", traced};
  std::vector<std::string> java = javaArgs({step}, "-Xmx64m");
  argv.insert(argv.end(), java.begin(), java.end());
  if (runWithErrors(argv, out, inWorkstation(ws, env)) != 0) return -1;
  std::string calls = testReadFile(traced);
  if (calls.empty()) return -1;
  int n = 0;
  for (const std::string& line : testLines(calls))
    if (contains(line, "connect(") && contains(line, "sun_path=\"" + ws.runDirectory())) ++n;
  return n;
}

// Mode 1 with processID 0 is refused before any pipe is looked for: no connect() at all into
// the run directory, where a REGISTER that finds no manager tries its socket.
TEST(JavaClient, ModeOneWithoutAProcessIdTouchesNoSocket) {
  SKIP_WITHOUT_PLAIN_JVM();
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to watch the VM's connects";
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  struct Case {
    const char* step;
    const char* line;
    bool connects;
  };
  const Case cases[] = {
      {"nopid", "nopid 104", false},
      {"register", "register 205", true},  // the watch sees what it looks for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::string out;
    int connects = connectsIntoRunDirectory(ws, c.step, &out, {"ORV_TIME_SCALE=0.01", "ORV_WSID=07"});
    if (connects < 0) GTEST_SKIP() << "strace cannot follow the Java VM here: " << out;
    EXPECT_TRUE(contains(out, c.line)) << out;
    if (c.connects) EXPECT_GT(connects, 0);
    else EXPECT_EQ(connects, 0);
  }
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaClient, MissingFieldsAreThrownOnceWithEveryName) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  std::string classPath = bin("bridgelacking.jar") + ":" + bin("zavel.jar");
  std::vector<std::string> argv = javaArgs({}, "-Xmx64m", classPath);
  argv.push_back("com.qex.zavel.Zavel");
  EXPECT_EQ(runWithErrors(argv, &out, inWorkstation(ws)), 0) << out;
  EXPECT_TRUE(contains(out, "missing 0 [debug field not found in ZAVEL class\n"
                            "orvrparml field not found in ZAVEL class\n"
                            "orvrdatal field not found in ZAVEL class\n"
                            "timeout field not found in ZAVEL class\n"
                            "orvqparm field not found in ZAVEL class\n"))
      << out;
  EXPECT_TRUE(contains(out, "orvreplddlen field not found in ZAVEL class\n")) << out;
  // The request itself went: the sign-on's code is written back.
  EXPECT_TRUE(contains(out, "missing retcode 0")) << out;
  expectNoJniWarning(out);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaClient, DebugDumpsAreNewPrivateFilesThatFollowNoLink) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string dir = ws.directory() + "/dumps";
  mkdir(dir.c_str(), 0700);
  std::string target = ws.directory() + "/precious";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), (dir + "/cprb.out").c_str()), 0);
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir};
  for (const std::string& a : javaArgs({"debug"})) argv.push_back(a);
  std::string out;
  EXPECT_EQ(runWithErrors(argv, &out, inWorkstation(ws)), 0) << out;
  EXPECT_TRUE(contains(out, "debug 0000")) << out;
  EXPECT_EQ(testReadFile(target), "keep");
  for (const char* name : {"qdata.out", "qparm.out", "cprb.out", "cprbret.out", "rdata.out", "rparm.out"}) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(testReadFile(dir + "/cprb.out").size(), 104u);
  EXPECT_EQ(testReadFile(dir + "/qdata.out"), "dump");
  EXPECT_EQ(testReadFile(dir + "/rdata.out"), "dump");
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaServer, AnswersACxxClientAndP3SendsTheLengthsOnly) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription());
  ASSERT_TRUE(ws.start()) << ws.output();
  // Three requests: the one that finds it registered and the two below.
  std::vector<std::string> args = javaArgs({"server,JAVASRV,3"});
  TestChild server(ORV_TEST_JAVA, std::vector<std::string>(args.begin() + 1, args.end()), ws.environment());
  ASSERT_TRUE(waitForServer(ws, "JAVASRV"));
  std::string out;
  EXPECT_EQ(ws.run({"javacaller", "JAVASRV", "UP", "teller", "8", "16"}, &out), 0);
  EXPECT_EQ(out, "result=0000 ret=00000000 srv=00000000 rp=4 rd=6 parm=PARM data=TELLER\n");
  out.clear();
  EXPECT_EQ(ws.run({"javacaller", "JAVASRV", "P3", "teller", "8", "16"}, &out), 0);
  // The lengths arrive; the areas hold none of the server's bytes (only what the shared
  // message held before).
  EXPECT_EQ(out.rfind("result=5033 ret=00000000 srv=01005033 rp=4 rd=6 parm=", 0), 0u) << out;
  EXPECT_EQ(out.find("PARM"), std::string::npos) << out;
  EXPECT_EQ(out.find("TELLER"), std::string::npos) << out;
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// ---- The manager and its dispatchers ----

struct Manager {
  explicit Manager(TestWorkstation& ws, std::vector<std::string> args = {})
      : child(bin("ZVLJMAN").c_str(), args, ws.environment()) {}
  TestChild child;
};

bool waitForPipe(TestWorkstation& ws, const std::string& name, bool present) {
  for (int i = 0; i < 400; ++i) {
    struct stat st{};
    bool there = lstat((ws.runDirectory() + "/pipe." + name).c_str(), &st) == 0;
    if (there == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int zombiesNow(int pid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = testReadFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' && parent == pid)
      ++count;
  }
  if (proc) closedir(proc);
  return count;
}

// The manager reaps an ended dispatcher at its next round: the count once it is 0 (two
// seconds at most), or the last seen.
int zombiesOf(int pid) {
  int count = 0;
  for (int i = 0; i < 80 && (count = zombiesNow(pid)) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return count;
}

std::vector<int> registeredIds(const std::string& out) {
  std::vector<int> ids;
  for (const std::string& line : testLines(out)) {
    int rc = -1, id = 0;
    if (std::sscanf(line.c_str(), "register %d %d", &rc, &id) == 2 && rc == 0) ids.push_back(id);
  }
  return ids;
}

TEST(JavaManager, APoolOfFourServesFiveRegistersAndModeOneCarriesRequests) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  Manager manager(ws, {"/P:4", "/W:01"});
  ASSERT_TRUE(waitForPipe(ws, "orvjman01", true));
  std::string out;
  std::vector<std::string> env = {"ORV_WSID= 01 "};
  EXPECT_EQ(runJava(ws, {"register", "mode1", "unregister"}, &out, "-Xmx256m", env), 0) << out;
  for (const char* line : ECHO_LINES) EXPECT_TRUE(contains(out, std::string("mode1") + line)) << out;
  EXPECT_TRUE(contains(out, "unregister 0")) << out;
  expectNoJniWarning(out);

  EXPECT_EQ(runJava(ws, {"register", "register", "register", "register", "areas,0,100,0,100",
                         "areas,60000,60000,0,0", "unregister"},
                    &out, "-Xmx256m", env),
            0)
      << out;
  std::vector<int> ids = registeredIds(out);
  EXPECT_EQ(ids.size(), 4u) << out;
  // Not signed on in this run: the platform's answer comes back through the dispatcher.
  EXPECT_TRUE(contains(out, "areas 0 0402 0")) << out;
  // Areas that pass the mapping's end are refused before anything is copied.
  EXPECT_TRUE(contains(out, "areas 101")) << out;
  // The fifth comes from the first entry's replacement: five different dispatchers.
  std::string fifth;
  EXPECT_EQ(runJava(ws, {"register", "unregister"}, &fifth, "-Xmx256m", env), 0) << fifth;
  std::vector<int> more = registeredIds(fifth);
  ASSERT_EQ(more.size(), 1u) << fifth;
  for (int id : ids) EXPECT_NE(id, more[0]);
  // Every dispatcher handed out has ended with its client and been reaped.
  for (int id : ids) EXPECT_TRUE(waitForPipe(ws, "orvjdisp" + std::to_string(id), false)) << id;
  EXPECT_EQ(zombiesOf(manager.child.child.osPid), 0);

  out.clear();
  EXPECT_EQ(ws.run({"ZVLJMAN", "/W:01"}, &out), 111) << out;
  EXPECT_EQ(ws.run({"ZVLJMAN", "/W:01", "STOP"}, &out), 0) << out;
  EXPECT_EQ(manager.child.finish(), 0);
  out.clear();
  EXPECT_EQ(ws.run({"ZVLJMAN", "/W:01", "STOP"}, &out), 0) << out;
  EXPECT_TRUE(contains(out, "The Java manager has ended.")) << out;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaManager, OptionsAndAMissingDispatcherProgram) {
  TestWorkstation ws(workstationDescription());
  ASSERT_TRUE(ws.write());
  std::string out;
  EXPECT_EQ(ws.run({"ZVLJMAN", "/P:33"}, &out), 101) << out;
  // Without ZVLJDISP beside it the manager says so and ends instead of trying for ever.
  std::string dir = ws.directory() + "/alone";
  mkdir(dir.c_str(), 0700);
  std::string copy = dir + "/ZVLJMAN";
  ASSERT_EQ(testRun({"/bin/cp", bin("ZVLJMAN"), copy}), 0);
  ASSERT_EQ(symlink(bin("liborvhost.so").c_str(), (dir + "/liborvhost.so").c_str()), 0);
  EXPECT_EQ(testRun({copy, "/W:01"}, &out, inWorkstation(ws, {"ORV_MSGFILE=" + bin("ORVMSG.txt")})), 105) << out;
  EXPECT_TRUE(contains(out, "The Java manager ends with error 105.")) << out;
}

TEST(JavaManager, RegisterWithoutAManagerGives205AfterItsWait) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription());
  ASSERT_TRUE(ws.write());
  std::string out;
  EXPECT_EQ(runJava(ws, {"register"}, &out, "-Xmx64m", {"ORV_TIME_SCALE=0.01", "ORV_WSID=07"}), 0) << out;
  int rc = 0, id = 0, ms = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "register %d %d %dms", &rc, &id, &ms), 3) << out;
  EXPECT_EQ(rc, 205);
  EXPECT_GE(ms, 95);  // 10,000 ms scaled by 0.01
  expectNoJniWarning(out);
}

TEST(JavaManager, OnlyTheOwnerReachesItsDispatcherAndNoOtherUserReachesAny) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  Manager manager(ws, {"/P:2", "/W:01"});
  ASSERT_TRUE(waitForPipe(ws, "orvjman01", true));
  std::string out;
  EXPECT_EQ(runPeer(ws, {"forge"}, &out), 0);
  // Blocks whose areas pass the mapping's end, by their lengths or by a mapping cut short,
  // are refused; the dispatcher is still there to confirm its end.
  EXPECT_EQ(out, "forge RMTREQFAIL RMTREQFAIL DIESUCCEED\n");

  // A Java client that holds its dispatcher while others try it.
  std::string dir = ws.directory() + "/hold";
  mkdir(dir.c_str(), 0700);
  std::vector<std::string> args = javaArgs({"register", "hold," + dir}, "-Xmx64m");
  std::vector<std::string> env;
  for (const char* const* e = ws.environment(); *e; ++e) env.push_back(*e);
  env.push_back("ORV_WSID=01");
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  TestChild client(ORV_TEST_JAVA, std::vector<std::string>(args.begin() + 1, args.end()), envp.data());
  std::string idText;
  for (int i = 0; i < 400 && idText.empty(); ++i) {
    idText = testReadFile(dir + "/id");
    if (idText.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(idText.empty());
  std::string id = std::to_string(std::stoi(idText));
  EXPECT_EQ(runPeer(ws, {"intrude," + id, "nobody," + id}, &out), 0);
  // Another process of the same user gets no answer from a dispatcher that is not its own;
  // another user reaches neither the manager nor a dispatcher.
  EXPECT_TRUE(contains(out, "intrude no answer")) << out;
  // Whether the other user's part ran is said in the output, with the reason when not.
  for (const std::string& line : testLines(out))
    if (line.rfind("nobody ", 0) == 0)
      std::printf("%s\n", contains(line, "cannot become nobody")
                               ? ("[ SKIPPED  ] the part as user nobody: " + line.substr(7)).c_str()
                               : ("[ RAN      ] the part as user nobody (uid 65534): " + line.substr(7)).c_str());
  if (!contains(out, "cannot become nobody")) {
    EXPECT_TRUE(contains(out, "nobody manager=[open ")) << out;
    EXPECT_TRUE(contains(out, "dispatcher=[open ")) << out;
  }
  { std::ofstream(dir + "/go") << "go"; }
  EXPECT_EQ(client.finish(), 0);
  // Its client has ended: the dispatcher went with it and was reaped.
  EXPECT_TRUE(waitForPipe(ws, "orvjdisp" + id, false));
  EXPECT_EQ(zombiesOf(manager.child.child.osPid), 0);
  EXPECT_EQ(ws.run({"ZVLJMAN", "/W:01", "STOP"}, &out), 0) << out;
  EXPECT_EQ(manager.child.finish(), 0);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaSamples, TheClientInBothModesAndTheServerRunAsTheReadmeSays) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  Manager manager(ws, {"/W:01"});
  ASSERT_TRUE(waitForPipe(ws, "orvjman01", true));
  std::string classPath = bin("zavel.jar") + ":" + bin("zavelsamples.jar");
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> argv = {ORV_TEST_JAVA, "-Xcheck:jni", "-Djava.library.path=" + bin(""), "-cp",
                                     classPath, "ClientSample", mode, "deposit 100.00"};
    std::string out;
    EXPECT_EQ(runWithErrors(argv, &out, inWorkstation(ws, {"ORV_WSID=01"})), 0) << out;
    EXPECT_EQ(out, "ORVECHO answered 0x0000: deposit 100.00\n");
  }
  std::vector<std::string> args = {"-Xcheck:jni", "-Djava.library.path=" + bin(""), "-cp", classPath, "ServerSample"};
  TestChild server(ORV_TEST_JAVA, args, ws.environment());
  ASSERT_TRUE(waitForServer(ws, "JAVAECHO"));
  std::string out;
  EXPECT_EQ(ws.run({"javacaller", "JAVAECHO", "EC", "teller", "0", "16"}, &out), 0);
  EXPECT_EQ(out, "result=0000 ret=00000000 srv=00000000 rp=0 rd=6 parm= data=teller\n");
  EXPECT_EQ(ws.run({"ZVLJMAN", "/W:01", "STOP"}, nullptr), 0);
  EXPECT_EQ(manager.child.finish(), 0);
  // The workstation's stop sends the Java server "ES", after which it ends by itself.
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
