// The autostart service by role, against systemdsim (the stand-in of systemd's D-Bus
// interface) on a private dbus-daemon: install, display, stop and remove as root, as a power
// user and as another user; the command-line codes; no manager to be reached; every state's
// message; the service role's start-up script that fails, runs past its wait, or may have
// been changed by others than root. The service and its stand-in need the superuser: as
// anyone else every case is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/registry.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER_USER = 65534;
constexpr const char* POWER_GROUP = "users";

std::string busDir;  // socket, configuration, unit files; open to the other users
std::string unitDir;
TestChild* busDaemon = nullptr;
TestChild* manager = nullptr;

// Bounded by the clock: a check that spawns ORVAUTO takes seconds on a loaded machine, so
// a count of checks would stretch the bound many times over.
bool waitFor(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::string eventLog() { return testReadFile(testHomeDir() + "/log/events.log"); }

class AutostartService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char dir[] = "/tmp/orv-bus-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    busDir = dir;
    chmod(dir, 0755);
    unitDir = busDir + "/units";
    mkdir(unitDir.c_str(), 0755);
    writeFile(busDir + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <listen>unix:path=" + busDir + "/bus</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
              "  </policy>\n</busconfig>\n",
              0644);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busDir + "/bus").c_str(), 1);
    setenv("ORV_UNIT_DIR", unitDir.c_str(), 1);
    // The service's 60 s wait for its script becomes 30 s: the service must still be running
    // when a loaded machine's tests have seen it start and asked for its stop.
    setenv("ORV_TIME_SCALE", "0.5", 1);
    busDaemon = new TestChild("/usr/bin/dbus-daemon", {"--nofork", "--config-file=" + busDir + "/bus.conf"});
    ASSERT_TRUE(waitFor([] { return fs::exists(busDir + "/bus"); }, 10));
    manager = new TestChild("systemdsim", {"serve", unitDir, busDir + "/notify", busDir + "/ready"});
    ASSERT_TRUE(waitFor([] { return fs::exists(busDir + "/ready"); }, 10));
    // The platform's configuration names the power users' group, readable by them.
    ASSERT_EQ(hostRegCreateKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\QEX\\ZAVEL\\4.0"), 0u);
    ASSERT_EQ(hostRegSetValue("HKEY_LOCAL_MACHINE", "SOFTWARE\\QEX\\ZAVEL\\4.0", "PowerUsersGroup",
                              HOST_REG_SZ, POWER_GROUP, 5),
              0u);
    fs::create_directory(busDir + "/home");
    fs::copy(testHomeDir() + "/registry", busDir + "/home/registry", fs::copy_options::recursive);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(busDir + "/home"))
      chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    chmod((busDir + "/home").c_str(), 0755);
    ASSERT_EQ(chdir(testHomeDir().c_str()), 0);  // the workstation directory
  }
  static void TearDownTestSuite() {
    delete manager;
    delete busDaemon;
    if (!busDir.empty()) fs::remove_all(busDir);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service and systemd's stand-in need the superuser";
    logStart = eventLog().size();
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    // Every test leaves the service removed.
    run({"/R:"});
    fs::remove(testHomeDir() + "/AUTOGALT.SH");
  }

  enum class As { Root, PowerUser, OtherUser };
  // ORVAUTO with its output; the other users get a home of their own with the configuration.
  static int run(std::vector<std::string> args, std::string* out = nullptr, As as = As::Root) {
    std::vector<std::string> argv;
    if (as != As::Root) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(OTHER_USER),
              "--regid=" + std::to_string(OTHER_USER)};
      argv.push_back(as == As::PowerUser ? std::string("--groups=") + POWER_GROUP : "--clear-groups");
    }
    argv.push_back(testProgram("ORVAUTO"));
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    std::vector<std::string> env;
    if (as != As::Root) env.push_back("ORV_HOME=" + busDir + "/home");
    return testRun(argv, out ? out : &ignored, env);
  }
  static std::string state() {
    std::string out;
    run({"/D:"}, &out);
    return out;
  }
  // Puts the start-up script in place with place(path), installs the service and starts it
  // as the machine's boot would.
  static void installAndStart(const std::function<void(const std::string&)>& place) {
    place(testHomeDir() + "/AUTOGALT.SH");
    ASSERT_EQ(run({}), 0);
    ASSERT_TRUE(testRun({testProgram("systemdsim"), "start", "orvauto.service"}) == 0);
  }
  static void installAndStart(const std::string& script, mode_t mode = 0755, uid_t owner = 0) {
    installAndStart([&](const std::string& path) {
      writeFile(path, script, mode);
      ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    });
  }
  // What the event log got since the test began.
  std::string newEvents() const {
    std::string log = eventLog();
    return logStart <= log.size() ? log.substr(logStart) : log;
  }

  size_t logStart = 0;
};

const std::string STOPPED = "\nThe service ORVAUTO is stopped.\n";
const std::string RUNNING = "\nThe service ORVAUTO is running.\n";
const std::string NO_RIGHTS = "\nYou lack the rights for this action. (RC = 0x43)\n";
const std::string NO_SERVICE = "\nThe service ORVAUTO cannot be opened. (RC = 0x4A)\n";
const std::string BAD_LINE =
    "\nThe command line is not valid. Give no option to install the service, /D: to display its "
    "state, /S: to stop it or /R: to remove it. (RC = 0x50)\n";

TEST_F(AutostartService, CommandLineAndRightsByRoleAndState) {
  const std::string unitFile = unitDir + "/orvauto.service";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    As as;
    std::string out;
    int exitCode;
  };
  const std::vector<Case> notInstalled = {
      {"install by another user", {}, As::OtherUser, NO_RIGHTS, 67},
      {"install by a power user", {}, As::PowerUser, NO_RIGHTS, 67},
      {"display", {"/D:"}, As::Root, NO_SERVICE, 74},
      {"stop", {"/s:"}, As::Root, NO_SERVICE, 74},
      {"remove", {"/R:"}, As::Root, NO_SERVICE, 74},
      {"a value after the colon", {"/D:X"}, As::Root, BAD_LINE, 80},
      {"two options", {"/D:", "/S:"}, As::Root, BAD_LINE, 80},
      {"no colon", {"/D"}, As::Root, BAD_LINE, 80},
      {"another letter", {"/X:"}, As::Root, BAD_LINE, 80},
  };
  for (const Case& c : notInstalled) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(run(c.args, &out, c.as), c.exitCode);
    EXPECT_EQ(out, c.out);
    EXPECT_FALSE(fs::exists(unitFile));
  }

  std::string out;
  ASSERT_EQ(run({}, &out), 0);
  EXPECT_EQ(out, "");
  const std::string expected = "[Unit]\nDescription=ZAVEL ORVAUTO\n\n[Service]\nType=notify\nNotifyAccess=main\n"
                               "ExecStart=" + fs::canonical(testProgram("ORVAUTO")).string() +
                               "\nWorkingDirectory=" + testHomeDir() +
                               "\nKillMode=process\n\n[Install]\nWantedBy=multi-user.target\n";
  EXPECT_EQ(testReadFile(unitFile), expected);
  EXPECT_TRUE(fs::is_symlink(unitDir + "/multi-user.target.wants/orvauto.service"));

  const std::vector<Case> installed = {
      {"install again", {}, As::Root, "", 0},
      {"install again by another user", {}, As::OtherUser, "", 0},
      {"display, lower case", {"/d:"}, As::Root, STOPPED, 0},
      {"display by another user", {"/D:"}, As::OtherUser, STOPPED, 0},
      {"the first plain argument ends the options", {"/D:", "X", "/S:"}, As::Root, STOPPED, 0},
      {"stop by another user", {"/S:"}, As::OtherUser, NO_RIGHTS, 67},
      {"remove by another user", {"/R:"}, As::OtherUser, NO_RIGHTS, 67},
      {"remove by a power user", {"/R:"}, As::PowerUser, NO_RIGHTS, 67},
      {"stop of a stopped service by a power user", {"/S:"}, As::PowerUser, "", 0},
  };
  for (const Case& c : installed) {
    SCOPED_TRACE(c.what);
    out.clear();
    EXPECT_EQ(run(c.args, &out, c.as), c.exitCode);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(testReadFile(unitFile), expected);
  }

  out.clear();
  ASSERT_EQ(run({"/R:"}, &out), 0);
  EXPECT_FALSE(fs::exists(unitFile));
  EXPECT_FALSE(fs::exists(unitDir + "/multi-user.target.wants/orvauto.service"));
  EXPECT_EQ(state(), NO_SERVICE);

  // No service manager to be reached: the failed call is logged and the code is 71.
  out.clear();
  EXPECT_EQ(testRun({testProgram("ORVAUTO"), "/D:"}, &out, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + busDir + "/none"}),
            71);
  EXPECT_EQ(out, "\nA system call failed; the system event log names the call and its error. (RC = 0x47)\n");
  EXPECT_NE(newEvents().find("\t120\tLoadUnit\t"), std::string::npos) << newEvents();
}

// A power user stops the running service; the script it started runs on. The script ends
// only once the stop has been asked for, so the service runs until then.
TEST_F(AutostartService, APowerUserStopsTheRunningServiceButCannotRemoveIt) {
  // Bounded by the clock: each check is an ORVAUTO run, and a failed test must not leave it
  // checking for minutes.
  installAndStart("end=$(($(date +%s) + 60))\nuntil " + testProgram("ORVAUTO") +
                  " /D: | grep -q stopping || [ $(date +%s) -ge $end ]; do sleep 0.1; done\n"
                  "echo done > stopped.out\n");
  ASSERT_TRUE(waitFor([] { return state() == RUNNING; }, 10)) << state();
  std::string out;
  EXPECT_EQ(run({"/S:"}, &out, As::PowerUser), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(state(), STOPPED);
  out.clear();
  EXPECT_EQ(run({"/R:"}, &out, As::PowerUser), 67);
  EXPECT_EQ(out, NO_RIGHTS);
  EXPECT_TRUE(fs::exists(unitDir + "/orvauto.service"));
  EXPECT_TRUE(waitFor([] { return fs::exists(testHomeDir() + "/stopped.out"); }, 15));
}

TEST_F(AutostartService, AScriptThatFailsIsReportedWithItsExitCode) {
  installAndStart("echo ran > failed.out\nexit 3\n");
  ASSERT_TRUE(waitFor([] { return fs::exists(testHomeDir() + "/failed.out") && state() == STOPPED; }, 10));
  EXPECT_NE(newEvents().find("\t542\tORVAUTO\tAUTOGALT.SH\t0x3\n"), std::string::npos) << newEvents();
}

// The wait is bounded: the service logs the failed wait and stops, the script goes on.
TEST_F(AutostartService, AScriptRunningPastTheWaitOutlivesTheService) {
  const std::string finished = testHomeDir() + "/long.out";
  // The script ends only once the test lets it, after the service has stopped.
  const std::string go = testHomeDir() + "/go";
  installAndStart("i=0\nwhile [ ! -f go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\necho done > long.out\nexit 5\n");
  ASSERT_TRUE(waitFor([] { return state() == RUNNING; }, 10));
  ASSERT_TRUE(waitFor([] { return state() == STOPPED; }, 60)) << state();
  EXPECT_FALSE(fs::exists(finished));
  std::ofstream(go).put('\n');
  std::string log = newEvents();
  EXPECT_NE(log.find("\t120\twaitid\t"), std::string::npos) << log;
  EXPECT_NE(log.find("The wait operation timed out."), std::string::npos) << log;
  EXPECT_TRUE(waitFor([&] { return fs::exists(finished); }, 15));
  // Its end came after the service's: no exit code of it was read, nor one of a script that
  // was still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(newEvents().find("\t542\t"), std::string::npos) << newEvents();
}

// A privileged service runs only a script that nobody but root can have changed.
TEST_F(AutostartService, AScriptOthersCouldChangeIsNotRun) {
  const std::string trusted = busDir + "/trusted.sh";
  writeFile(trusted, "echo ran > untrusted.out\n", 0755);
  auto script = [](mode_t mode, uid_t owner) {
    return [=](const std::string& path) {
      writeFile(path, "echo ran > untrusted.out\n", mode);
      ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;
    const char* reason;
  };
  const Case cases[] = {
      {"writable by its group", script(0775, 0), "is writable by others than its owner"},
      {"writable by anyone", script(0757, 0), "is writable by others than its owner"},
      {"owned by another user", script(0755, OTHER_USER), "is not owned by root"},
      // Whoever can change the link chooses the script, whatever the script's own rights.
      {"a link to a script of root's",
       [&](const std::string& path) { ASSERT_EQ(symlink(trusted.c_str(), path.c_str()), 0); },
       "is a symbolic link"},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       "is not a regular file"},
      // Nobody writes to it: opening it must not wait for a writer.
      {"a named pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marker = testHomeDir() + "/untrusted.out";
    installAndStart(c.place);
    ASSERT_TRUE(waitFor([] { return state() == STOPPED; }, 10)) << state();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(newEvents().find("/AUTOGALT.SH " + std::string(c.reason) + "; it was not run."), std::string::npos)
        << newEvents();
    run({"/R:"});
    fs::remove(testHomeDir() + "/AUTOGALT.SH");
    logStart = eventLog().size();
  }
}

// Every state the manager can report has its message; the passing ones are held by the
// stand-in, as a slow start, a slow stop or a freeze would show them.
TEST_F(AutostartService, EachStateOfTheUnitHasItsMessage) {
  ASSERT_EQ(run({}), 0);
  struct Case {
    const char* activeState;
    const char* freezerState;
    const char* message;
  };
  const Case cases[] = {
      {"inactive", "running", "is stopped"},        {"failed", "running", "is stopped"},
      {"activating", "running", "is starting"},     {"deactivating", "running", "is stopping"},
      {"active", "running", "is running"},          {"active", "frozen", "is paused"},
      {"active", "freezing", "is pausing"},         {"active", "thawing", "is continuing"},
      {"reloading", "running", "is in an unknown state"},
      {"maintenance", "running", "is in an unknown state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.activeState) + "/" + c.freezerState);
    ASSERT_EQ(testRun({testProgram("systemdsim"), "hold", "orvauto.service", c.activeState, c.freezerState}), 0);
    std::string out;
    EXPECT_EQ(run({"/D:"}, &out), 0);
    EXPECT_EQ(out, "\nThe service ORVAUTO " + std::string(c.message) + ".\n");
    out.clear();
    EXPECT_EQ(run({"/d:"}, &out, As::OtherUser), 0);
    EXPECT_EQ(out, "\nThe service ORVAUTO " + std::string(c.message) + ".\n");
  }
  ASSERT_EQ(testRun({testProgram("systemdsim"), "hold", "orvauto.service"}), 0);
  EXPECT_EQ(state(), STOPPED);
}

}  // namespace
