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

#include "host/pipes.h"
#include "javabridge/bridge_protocol.h"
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

// The arguments of /bin/sh that run argv (a program and its arguments) with its standard
// output and error in file: for a Java main that runs beside the test under TestChild.
std::vector<std::string> outputInto(const std::string& file, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"-c", "exec \"$@\" >\"$0\" 2>&1", file};
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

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

// Mode 1 with processID 0 is refused before any pipe is looked for. The test itself holds
// the pipes such a client could try, in its own run directory, and sees whether anybody
// connected to them; a REGISTER, which does try the manager's, shows that the watch works.
TEST(JavaClient, ModeOneWithoutAProcessIdTouchesNoSocket) {
  SKIP_WITHOUT_PLAIN_JVM();
  struct Case {
    const char* step;
    const char* line;
    bool connects;
  };
  const Case cases[] = {
      {"nopid", "nopid 104", false},
      {"register", "register ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    HostPipeServer pipes[] = {{-1, -1}, {-1, -1}};
    ASSERT_EQ(hostPipeCreate(managerPipeName("07").c_str(), &pipes[0]), 0u);
    ASSERT_EQ(hostPipeCreate(dispatcherPipeName(0).c_str(), &pipes[1]), 0u);
    std::string out;
    EXPECT_EQ(runWithErrors(javaArgs({c.step}, "-Xmx64m"), &out, {"ORV_TIME_SCALE=0.01", "ORV_WSID=07"}), 0) << out;
    EXPECT_TRUE(contains(out, c.line)) << out;
    expectNoJniWarning(out);
    int connects = 0;
    for (HostPipeServer& pipe : pipes) {
      if (hostPipeConnectWithin(&pipe, 0) == 0) ++connects;
      hostPipeClose(&pipe);
    }
    if (c.connects) {
      EXPECT_GT(connects, 0);
    } else {
      EXPECT_EQ(connects, 0);
    }
  }
}

// Classes of an older build that lack fields: every call clears what JNI raised, goes on,
// and throws once with the name of every field it missed.
TEST(JavaClient, MissingFieldsAreThrownOnceWithEveryName) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  struct Case {
    const char* jar;
    const char* mainClass;
    std::vector<std::string> lines;
    size_t calls;  // each throws once
  };
  const Case cases[] = {
      {"bridgelacking.jar",
       "com.qex.zavel.Zavel",
       {"missing 0 [debug field not found in ZAVEL class\n"
        "orvrparml field not found in ZAVEL class\n"
        "orvrdatal field not found in ZAVEL class\n"
        "timeout field not found in ZAVEL class\n"
        "orvqparm field not found in ZAVEL class\n",
        "orvreplddlen field not found in ZAVEL class\n",
        // The request itself went: the sign-on's code is written back.
        "missing retcode 0\n"},
       1},
      // RmtReq's Cprb: nothing is sent without every field the request needs.
      {"bridgelacking.jar",
       "com.qex.zavel.Cprb",
       {"cprb 102 [orvrdatal field not found in Cprb class\n"
        "timeout field not found in Cprb class\n"
        "orvqdata field not found in Cprb class\n]\n",
        "cprb retcode 0\n"},
       1},
      // A server that cannot name itself is not registered, so it has nothing to get.
      {"bridgelackinginit.jar",
       "com.qex.zavel.ZavelServer",
       {"srvinit -1 [initerror field not found in ZAVEL class\n"
        "orvserver field not found in ZAVEL class at srvInit time\n]\n",
        "getreq -1 [getReq before a successful srvInit\n]\n", "rmtreply -1 [rmtReply before a successful srvInit\n]\n"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mainClass);
    std::string out;
    std::vector<std::string> argv = javaArgs({}, "-Xmx64m", bin(c.jar) + ":" + bin("zavel.jar"));
    argv.push_back(c.mainClass);
    EXPECT_EQ(runWithErrors(argv, &out, inWorkstation(ws)), 0) << out;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(out, line)) << line << "\nin\n" << out;
    size_t thrown = 0;
    for (size_t at = out.find(" ["); at != std::string::npos; at = out.find(" [", at + 1)) ++thrown;
    EXPECT_EQ(thrown, c.calls) << out;
    expectNoJniWarning(out);
  }

  // A server whose class lacks fields that getReq writes and rmtReply reads: both go on with
  // the others, throw once, and the C++ client still gets its answer.
  const std::string serverOut = ws.directory() + "/lacking.out";
  std::vector<std::string> argv = javaArgs({}, "-Xmx64m", bin("bridgelacking.jar") + ":" + bin("zavel.jar"));
  argv.push_back("com.qex.zavel.ZavelServer");
  argv.push_back("LACKING");
  TestChild server("/bin/sh", outputInto(serverOut, argv), ws.environment());
  ASSERT_TRUE(waitForServer(ws, "LACKING"));
  EXPECT_EQ(server.finish(), 0);
  std::string out = testReadFile(serverOut);
  std::string getReqMissed;
  for (const char* name : {"debug", "orvqdata", "orv_event_id", "orvservnamlen", "orvpid_origin", "orvpid_dest",
                           "orvverb_type", "orv_flags", "orvfields_meaningful", "orvdest_pc_id", "orvfirst_pc_origin",
                           "orvresource_origin", "orvfirst_res_origin"})
    getReqMissed += std::string(name) + " field not found in Zavel class (getReq)\n";
  EXPECT_EQ(out, "srvinit returned 0\n"
                 "getreq 0 [" + getReqMissed + "]\n"
                 "getreq got UP 1\n"
                 "rmtreply 0 [orvservrc field not found in ZavelServer class (rmtRply)\n"
                 "orvreplddlen field not found in Zavel class (rmtRply)\n"
                 "debug field not found in Zavel class (rmtRply)\n]\n");
  expectNoJniWarning(out);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// ZVLJAVA loads ORVWINNT itself, at the first request, from beside it: without it (107), or
// with a library of that name that lacks the entry points (108), the request says so. That it
// loads at all without ORVWINNT shows that it is not linked to it.
TEST(JavaClient, WithoutAUsableOrvwinntTheRequestSaysWhy) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription());
  ASSERT_TRUE(ws.write());
  struct Case {
    const char* what;
    const char* orvwinnt;  // what ORVWINNT.so beside ZVLJAVA is a copy of; "" for none
    const char* line;
  };
  const Case cases[] = {
      {"no ORVWINNT", "", "mode0 IN 107 "},
      {"an ORVWINNT without its entry points", "libZVLJAVA.so", "mode0 IN 108 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bridge's libraries alone in a directory of their own.
    std::string dir = ws.directory() + "/bridge" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const char* library : {"libZVLJAVA.so", "liborvhost.so"})
      ASSERT_EQ(testRun({"/bin/cp", bin(library), dir + "/" + library}), 0);
    if (*c.orvwinnt) {
      ASSERT_EQ(testRun({"/bin/cp", bin(c.orvwinnt), dir + "/ORVWINNT.so"}), 0);
    }
    std::vector<std::string> argv = javaArgs({"mode0"}, "-Xmx64m");
    for (std::string& a : argv)
      if (a.rfind("-Djava.library.path=", 0) == 0) a = "-Djava.library.path=" + dir;
    std::string out;
    EXPECT_EQ(runWithErrors(argv, &out, inWorkstation(ws)), 0) << out;
    EXPECT_TRUE(contains(out, c.line)) << out;
    expectNoJniWarning(out);
  }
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
  expectNoJniWarning(out);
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

  // A server's dumps: the block of the request it got and of the reply it gave.
  std::string serverDir = ws.directory() + "/serverdumps";
  mkdir(serverDir.c_str(), 0700);
  ASSERT_EQ(symlink(target.c_str(), (serverDir + "/cprbget.out").c_str()), 0);
  std::vector<std::string> serverArgv = {"/usr/bin/env", "-C", serverDir};
  for (const std::string& a : javaArgs({"server,DUMPSRV,1,debug"})) serverArgv.push_back(a);
  const std::string serverOut = ws.directory() + "/dumpserver.out";
  TestChild server("/bin/sh", outputInto(serverOut, serverArgv), ws.environment());
  ASSERT_TRUE(waitForServer(ws, "DUMPSRV"));
  EXPECT_EQ(server.finish(), 0);
  expectNoJniWarning(testReadFile(serverOut));
  EXPECT_EQ(testReadFile(target), "keep");
  for (const char* name : {"cprbget.out", "cprbrply.out"}) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(lstat((serverDir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string block = testReadFile(serverDir + "/" + name);
    EXPECT_EQ(block.size(), 104u);
    EXPECT_NE(block.find("DUMPSRV "), std::string::npos);
  }
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(JavaServer, AnswersACxxClientAndP3SendsTheLengthsOnly) {
  SKIP_WITHOUT_PLAIN_JVM();
  TestWorkstation ws(workstationDescription());
  ASSERT_TRUE(ws.start()) << ws.output();
  // Three requests: the one that finds it registered and the two below.
  const std::string serverOut = ws.directory() + "/server.out";
  TestChild server("/bin/sh", outputInto(serverOut, javaArgs({"server,JAVASRV,3"})), ws.environment());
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
  expectNoJniWarning(testReadFile(serverOut));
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
  expectNoJniWarning(out);
  // The fifth comes from the first entry's replacement: five different dispatchers.
  std::string fifth;
  EXPECT_EQ(runJava(ws, {"register", "unregister"}, &fifth, "-Xmx256m", env), 0) << fifth;
  std::vector<int> more = registeredIds(fifth);
  ASSERT_EQ(more.size(), 1u) << fifth;
  expectNoJniWarning(fifth);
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
  const std::string clientOut = ws.directory() + "/hold.out";
  std::vector<std::string> args = outputInto(clientOut, javaArgs({"register", "hold," + dir}, "-Xmx64m"));
  std::vector<std::string> env;
  for (const char* const* e = ws.environment(); *e; ++e) env.push_back(*e);
  env.push_back("ORV_WSID=01");
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  TestChild client("/bin/sh", args, envp.data());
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
  expectNoJniWarning(testReadFile(clientOut));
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
  const std::string serverOut = ws.directory() + "/sample.out";
  TestChild server("/bin/sh",
                   outputInto(serverOut, {ORV_TEST_JAVA, "-Xcheck:jni", "-Djava.library.path=" + bin(""), "-cp",
                                          classPath, "ServerSample"}),
                   ws.environment());
  ASSERT_TRUE(waitForServer(ws, "JAVAECHO"));
  std::string out;
  EXPECT_EQ(ws.run({"javacaller", "JAVAECHO", "EC", "teller", "0", "16"}, &out), 0);
  EXPECT_EQ(out, "result=0000 ret=00000000 srv=00000000 rp=0 rd=6 parm= data=teller\n");
  EXPECT_EQ(ws.run({"ZVLJMAN", "/W:01", "STOP"}, nullptr), 0);
  EXPECT_EQ(manager.child.finish(), 0);
  // The workstation's stop sends the Java server "ES", after which it ends by itself.
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_EQ(server.finish(), 0);
  expectNoJniWarning(testReadFile(serverOut));
}

}  // namespace
