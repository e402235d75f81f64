// Attachment: queue names, program names, the version check, the pool use count, the
// server-table registration rules, and the attach itself against a real pool, router queue
// and platform mutex (not loaded, a server's name taken by an application, a reload, a
// holder of the platform mutex killed, a name still held by a process that is gone).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "host/process.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/lookups.h"
#include "runtime/messages.h"
#include "supervisor/infopool_create.h"
#include "tests/support/testchild.h"
#include "tests/runtime/event_entries.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

// Google Test takes its arguments by reference, and a reference cannot bind to a packed field.
// Passing through here makes a copy that can be bound.
template <typename T>
T val(T value) {
  return value;
}

// Only the low sixteen bits of the id count and no leading zeros are written: 0x7001A4 loses its
// 0x70 and gives 1a4, the same names as 0x1A4, while 7 gives a single digit. Two processes whose
// ids differ only above bit 15 would therefore share queue names.
TEST(QueueNames, LowSixteenBitsInLowerCaseHex) {
  struct Case {
    uint32_t pid;
    const char* input;
    const char* request;
  };
  const Case cases[] = {{0x1A4, "\\QUEUES\\ZAVEL\\1a4.ORV", "\\QUEUES\\ZAVEL\\Z1a4.ORV"},
                        {0x7001A4, "\\QUEUES\\ZAVEL\\1a4.ORV", "\\QUEUES\\ZAVEL\\Z1a4.ORV"},
                        {0xFFFF, "\\QUEUES\\ZAVEL\\ffff.ORV", "\\QUEUES\\ZAVEL\\Zffff.ORV"},
                        {7, "\\QUEUES\\ZAVEL\\7.ORV", "\\QUEUES\\ZAVEL\\Z7.ORV"}};
  for (const Case& c : cases) {
    char input[QUEUE_NAME_LENGTH], request[QUEUE_NAME_LENGTH];
    create_queues_name(input, request, c.pid, nullptr);
    EXPECT_STREQ(input, c.input);
    EXPECT_STREQ(request, c.request);
  }
}

// The directory, the extension and the arguments are dropped, then the rest is brought to eight
// characters: "teller" gains two blanks, "cash desk" is cut to "CASH DES". Quotes keep a path with
// blanks together. An empty command line, empty quotes or a path ending in a backslash yields no
// name.
TEST(ProgramName, FileNameUpperCaseCutAndPadded) {
  struct Case {
    const char* commandLine;
    const char* name;  // null: no name
  };
  const Case cases[] = {{"C:\\ORV\\BIN\\teller.exe -x 3", "TELLER  "},
                        {"/opt/orv/verylongprogram", "VERYLONG"},
                        {"hub.exe", "HUB     "},
                        {"\"C:\\Program Files\\ORV\\cash desk.exe\" -x", "CASH DES"},
                        {"\"\" si,2", nullptr},
                        {"", nullptr},
                        {"C:\\DIR\\", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // Eight characters without a terminator, so the comparison below gives the length. The buffer
    // is read only after a true result, since nothing has filled it before the call.
    char name[8];
    bool got = attachProgramName(c.commandLine, name);
    ASSERT_EQ(got, c.name != nullptr);
    if (got) {
      EXPECT_EQ(std::string(name, 8), c.name);
    }
  }
}

TEST(Version, DifferenceOfTheTwoNumbersAndTraceOn) {
  EXPECT_EQ(CHECK_GALT_VERSION(), 23);
  EXPECT_TRUE(attachState().traceRecording);
}

// Calls the table's registration rules directly on a pool of its own for each test. No attach
// takes place, so neither the platform mutex nor the router queue is needed.
class Registration : public ::testing::Test {
 protected:
  CreatedPool created;
  void SetUp() override {
    InfoPoolStart start;
    start.workstationId = "7";
    ASSERT_EQ(createInfoPool(start, &created), 0u);
    lookupsUsePool(created.pool);
  }
  // The lookups let go of the pool before it is destroyed; in the other order they would keep a
  // pointer to a pool that is gone.
  void TearDown() override {
    lookupsUsePool(nullptr);
    destroyInfoPool(&created);
  }
  InfoPool& pool() { return *created.pool; }
  // Names must be given blank-padded to eight characters, because entries are compared over
  // exactly eight bytes.
  uint32_t reg(const char* name, uint32_t pid, char type) {
    return attachRegister(&pool(), name, "7 ", pid, type, "PROGRAM ");
  }
  // Gives -1 when no entry in use has the name. The tests use the result as an index only after an
  // asserted registration of that name, which rules -1 out.
  int indexOf(const char* name) {
    for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
      if (pool().servers[i].kind != SERVER_FREE && memcmp(pool().servers[i].name, name, 8) == 0) return i;
    return -1;
  }
};

TEST_F(Registration, ServersApplicationsAndFurtherNames) {
  // The server is this process: a name whose holder runs stays its own.
  const uint32_t self = hostSelfPid();
  ASSERT_NE(self, 0u);
  ASSERT_EQ(reg("TELLER  ", self, 'S'), 0u);
  const ServerEntry& server = pool().servers[indexOf("TELLER  ")];
  EXPECT_EQ(server.kind, SERVER_ROUTABLE);
  EXPECT_EQ(server.type, 'S');
  EXPECT_EQ(val(server.state), 2);
  EXPECT_EQ(val(server.processId), self);
  EXPECT_EQ(server.platform, '4');
  EXPECT_EQ(std::string(server.target, 8), "TELLER  ");
  EXPECT_EQ(std::string(server.program, 8), "PROGRAM ");
  // A server's name is not an application's, nor a second server's.
  EXPECT_EQ(reg("TELLER  ", 11, 'A'), START_ALREADY_REGISTERED);
  EXPECT_EQ(reg("TELLER  ", 11, 'S'), START_ALREADY_REGISTERED);
  // An application gets a local entry.
  ASSERT_EQ(reg("CLIENT  ", 12, 'A'), 0u);
  EXPECT_EQ(pool().servers[indexOf("CLIENT  ")].kind, SERVER_LOCAL);
  // A further name behind an alias takes the alias's target.
  pool().aliasCount = 1;
  pool().aliases[0].inUse = 1;
  memcpy(pool().aliases[0].name, "CASH    ", 8);
  memcpy(pool().aliases[0].target, "TELLER  ", 8);
  // The same process now has two entries: TELLER from its sign-on as a server and CASH as a
  // further name. Requests to CASH find TELLER as the target because the alias set up above says
  // so.
  ASSERT_EQ(reg("CASH    ", self, 'V'), 0u);
  EXPECT_EQ(std::string(pool().servers[indexOf("CASH    ")].target, 8), "TELLER  ");
  EXPECT_EQ(pool().servers[indexOf("CASH    ")].kind, SERVER_ROUTABLE);
}

// State 0 is what makes an entry available again to a server of the same name: process 20 takes
// the slot process 10 had, and the index does not change.
TEST_F(Registration, RestartedServerReusesItsEntryAndAFullTableGives65) {
  ASSERT_EQ(reg("TELLER  ", 10, 'S'), 0u);
  int index = indexOf("TELLER  ");
  pool().servers[index].state = 0;  // the server died
  ASSERT_EQ(reg("TELLER  ", 20, 'S'), 0u);
  EXPECT_EQ(indexOf("TELLER  "), index);
  EXPECT_EQ(val(pool().servers[index].processId), 20u);
  EXPECT_EQ(val(pool().servers[index].state), 2);

  // A name with '#' in the table covers the server's.
  pool().servers[index].state = 0;
  // The four '#' stand for any characters, so "TELL####" matches "TELLERXY" and process 21 gets
  // this slot instead of a new one.
  memcpy(pool().servers[index].name, "TELL####", 8);
  ASSERT_EQ(reg("TELLERXY", 21, 'S'), 0u);
  EXPECT_EQ(val(pool().servers[index].processId), 21u);

  // Marks the remaining free entries as taken without giving them names. Neither new name matches
  // an entry then, and there is no free one to fall back on, for an application or a server.
  for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
    if (pool().servers[i].kind == SERVER_FREE) pool().servers[i].kind = SERVER_LOCAL;
  EXPECT_EQ(reg("NEWAPP  ", 30, 'A'), START_NO_SERVER_ENTRY);
  EXPECT_EQ(reg("NEWSRV  ", 30, 'S'), START_NO_SERVER_ENTRY);
}

// Asks from a thread of its own because a mutex semaphore can be requested again by the thread
// that owns it: asked from the caller's thread, a mutex left held by an attach would look free.
// The request does not wait, and a mutex obtained is given back at once.
bool platformMutexFree(HMTX platform) {
  uint32_t rc = 1;
  std::thread other([&] {
    rc = DosRequestMutexSem(platform, SEM_IMMEDIATE_RETURN);
    if (rc == 0) DosReleaseMutexSem(platform);
  });
  other.join();
  return rc == 0;
}

// The steps build on each other, since the attachment state belongs to the process: refusals
// first, then the one successful attach, then the reload. After each refusal the platform mutex
// must be free again, or the next attach would wait for it.
TEST(Attach, NotLoadedThenAServersNameThenSignOnAndReload) {
  // No platform at all.
  EXPECT_EQ(GETINFOPOOL(), START_NOT_LOADED);
  EXPECT_EQ(attachSerialised('A', nullptr), START_NOT_LOADED);

  CreatedPool created;
  InfoPoolStart start;
  start.workstationId = "7";
  ASSERT_EQ(createInfoPool(start, &created), 0u);
  InfoPool& pool = *created.pool;
  HMTX platform = 0;
  ASSERT_EQ(DosCreateMutexSem(PLATFORM_MUTEX_NAME, &platform, DC_SEM_SHARED, 0), 0u);
  uint32_t router = 0;
  ASSERT_EQ(DosCreateQueue(&router, QUE_FIFO, ROUTER_QUEUE_NAME), 0u);

  // Pool there, start-up not complete.
  EXPECT_EQ(attachSerialised('A', nullptr), START_NOT_LOADED);
  EXPECT_TRUE(platformMutexFree(platform));
  EXPECT_FALSE(attachState().attached);

  pool.loaded = 1;
  ASSERT_EQ(attachRegister(&pool, "SRVX    ", "7 ", 999, 'S', "SRVX    "), 0u);
  EXPECT_EQ(attachSerialised('A', "SRVX    "), START_ALREADY_REGISTERED);
  EXPECT_TRUE(platformMutexFree(platform));
  EXPECT_FALSE(attachState().attached);
  // Semaphores made by that attempt are kept; a later attach only resets the events.
  uint32_t wakeUp = attachState().events[0];
  // Posted on purpose: the same handle after the next attach shows that the semaphore was kept,
  // and the wait that gives 640 instead of 0 shows that the attach reset it.
  ASSERT_EQ(DosPostEventSem(wakeUp), 0u);

  ASSERT_EQ(attachSerialised('A', nullptr), 0u);
  EXPECT_EQ(attachState().events[0], wakeUp);
  EXPECT_EQ(DosWaitEventSem(wakeUp, SEM_IMMEDIATE_RETURN), 640u);
  EXPECT_TRUE(platformMutexFree(platform));
  AttachState& state = attachState();
  EXPECT_TRUE(state.attached);
  EXPECT_EQ(state.loadStamp, val(pool.loadStamp));
  EXPECT_EQ(std::string(state.registrationName, 8), "RUNTIME_");
  PidRecord self{};
  DosGetPID(&self);
  int found = -1;
  // With no name passed, the attach registers under the program's file name in upper case, cut to
  // eight characters, which is how "RUNTIME_" gets into the table.
  for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
    if (memcmp(pool.servers[i].name, "RUNTIME_", 8) == 0) found = i;
  ASSERT_GE(found, 0);
  EXPECT_EQ(val(pool.servers[found].processId), uint32_t(self.processId));
  EXPECT_EQ(pool.servers[found].type, 'A');
  // The process's own queues carry its id.
  char input[QUEUE_NAME_LENGTH], request[QUEUE_NAME_LENGTH];
  // Builds the names from the id again and opens the request queue by name. The owner reported
  // must be this process, so a queue left by another one would not pass.
  create_queues_name(input, request, self.processId, nullptr);
  uint32_t owner = 0, handle = 0;
  EXPECT_EQ(DosOpenQueue(&owner, &handle, request), 0u);
  EXPECT_EQ(owner, uint32_t(self.processId));
  // Its private semaphores exist.
  EXPECT_NE(state.registrationMutex, 0u);
  EXPECT_NE(state.replyIdMutex, 0u);
  // A post that succeeds proves the handle is a real event. The timer events are waited on
  // instead, since they must exist and also be unposted.
  for (uint32_t event : state.events) EXPECT_EQ(DosPostEventSem(event), 0u);
  for (auto& pair : state.timerEvents)
    for (uint32_t event : pair) EXPECT_EQ(DosWaitEventSem(event, SEM_IMMEDIATE_RETURN), 640u);
  // The attach holds a use of the pool.
  EXPECT_EQ(state.poolUses, 1u);
  EXPECT_EQ(attachLoadStampTest(), 0u);
  EXPECT_EQ(attachSerialised('A', nullptr), 0u);  // attached already
  // The attachment keeps the stamp it found in the pool. Once the pool's stamp moves on by one the
  // two differ, and the test that gave 0 a moment ago now answers that the process is not
  // attached.
  pool.loadStamp = pool.loadStamp + 1;             // the supervisor restarted
  EXPECT_EQ(attachLoadStampTest(), RC_NOT_ATTACHED);

  DosCloseQueue(handle);
  DosCloseQueue(router);
  DosCloseMutexSem(platform);
  destroyInfoPool(&created);
}

}  // namespace

namespace {

// A loaded workstation as far as attaching needs: pool, platform mutex, router queue.
class LoadedPlatform : public ::testing::Test {
 protected:
  // Must stay declared before the two references below, which are bound to its members when the
  // fixture is constructed.
  PlatformObjects objects;
  CreatedPool& created = objects.created;
  HMTX& platform = objects.platform;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(objects.open());
  }
  void TearDown() override {
    objects.close();
  }
  // Looks at the pool that the child processes register in, so the answer can change while a child
  // runs. The name must be eight characters long, blanks included.
  int entryOf(const char* name) {
    for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
      if (created.pool->servers[i].kind != SERVER_FREE &&
          memcmp(created.pool->servers[i].name, name, 8) == 0)
        return i;
    return -1;
  }
};

TEST_F(LoadedPlatform, ChildAttachesAndItsEntryGoesWhenItEnds) {
  std::string out;
  // With "-" the child registers under its own program name, which is why the entry looked for
  // below is ATTACHPR.
  ASSERT_EQ(testRun({testProgram("attachprobe"), "-"}, &out), 0);
  unsigned rc = 99, pid = 0;
  ASSERT_EQ(sscanf(out.c_str(), "attach %u %u", &rc, &pid), 2) << out;
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(entryOf("ATTACHPR"), -1);  // freed by the exit routine

  // A configured entry keeps its place, marked not active.
  ASSERT_EQ(attachRegister(created.pool, "SRVX    ", "7 ", 999, 'S', "SRVX    "), 0u);
  out.clear();
  // Asking without "server", the child is refused and the entry keeps process 999. Only a child
  // that asks as a server takes over the name of a process that is gone, as the next test shows.
  ASSERT_EQ(testRun({testProgram("attachprobe"), "SRVX"}, &out), 0);
  // Searching backwards from position 0 tests whether the output starts with this text; the blank
  // after the number keeps a longer number from matching.
  EXPECT_EQ(out.rfind("attach 66 ", 0), 0u) << out;
  int server = entryOf("SRVX    ");
  ASSERT_GE(server, 0);
  EXPECT_EQ(val(created.pool->servers[server].processId), 999u);
  EXPECT_TRUE(platformMutexFree(platform));
}

TEST_F(LoadedPlatform, ANameStillHeldByAProcessThatIsGoneGoesToTheNextServer) {
  // Entries of processes that no reap has cleared yet, registered and active: no process
  // holds these ids.
  for (uint8_t state : {2, 1}) {
    SCOPED_TRACE(int(state));
    ASSERT_EQ(attachRegister(created.pool, "SRVZ    ", "7 ", 999, 'S', "SRVZ    "), 0u);
    int server = entryOf("SRVZ    ");
    ASSERT_GE(server, 0);
    // Registration leaves the entry in state 2, so the second round has to set state 1 by hand. In
    // both rounds the holder's id, not the state, must decide that the name can be taken.
    created.pool->servers[server].state = state;
    std::string out;
    ASSERT_EQ(testRun({testProgram("attachprobe"), "SRVZ", "server"}, &out), 0);
    unsigned rc = 99, pid = 0;
    ASSERT_EQ(sscanf(out.c_str(), "attach %u %u", &rc, &pid), 2) << out;
    EXPECT_EQ(rc, 0u) << out;
    EXPECT_EQ(entryOf("SRVZ    "), server);  // taken over, not a second entry
    EXPECT_TRUE(platformMutexFree(platform));
  }
}

TEST_F(LoadedPlatform, AServerKilledWithoutItsExitListLeavesItsNameFreeForTheNext) {
  {
    TestChild server("attachprobe", {"SRVY", "serve"});
    // Waits up to ten seconds (2000 times 5 ms) for the child's entry. Killing it earlier could
    // leave no entry behind, and the test would prove nothing.
    for (int i = 0; i < 2000 && entryOf("SRVY    ") < 0; ++i) usleep(5000);
    ASSERT_GE(entryOf("SRVY    "), 0);
    server.kill();
    server.finish();
  }
  // Nothing in this process met the dead server; the next attach must not find its name taken.
  std::string out;
  ASSERT_EQ(testRun({testProgram("attachprobe"), "SRVY", "server"}, &out), 0);
  EXPECT_EQ(out.rfind("attach 0 ", 0), 0u) << out;
}

TEST_F(LoadedPlatform, AFaultInTheDispatcherThreadWritesTheTrapReportAndEvent20) {
  // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a modifiable
  // string.
  std::string pattern = testHomeDir() + "/trap-XXXXXX";
  std::string directory = mkdtemp(pattern.data());
  // The event carries the program's path, and the last check compares it as a whole, so the child
  // is started by its resolved path.
  std::string program = std::filesystem::canonical(testProgram("attachprobe")).string();
  // The log may hold such events from earlier runs, so the test counts one more than before
  // instead of exactly one.
  size_t eventsBefore = eventEntries(ORV_EVENT_EXCEPTION).size();
  // Keeps the address sanitizer, when built in, from handling these signals itself; the fault then
  // reaches the program's own handling, which writes the report.
  const std::vector<std::string> faultsToHost = {
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};
  EXPECT_EQ(testRun({program, "-", "fault", directory}, nullptr, faultsToHost), 128 + SIGSEGV);
  std::vector<std::string> lines = testLines(testReadFile(directory + "/ORVZAVEL.TRP"));
  ASSERT_GT(lines.size(), 13u);
  EXPECT_EQ(lines[13], "Exception code:      C0000005");
  std::vector<EventEntry> events = eventEntries(ORV_EVENT_EXCEPTION);
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(events.back().strings, std::vector<std::string>{program});
}

TEST_F(LoadedPlatform, AnAttachWhileTheEndingDispatcherDrainsKeepsWorkingQueues) {
  std::string out;
  // The child signs on again while the dispatcher of its earlier attachment is still emptying the
  // queues. Both the attach and the queue check must give 0; the line end in the text searched for
  // pins the second number to exactly 0.
  ASSERT_EQ(testRun({testProgram("attachprobe"), "-", "reattach"}, &out), 0);
  EXPECT_NE(out.find("reattach 0 queue 0\n"), std::string::npos) << out;
}

// Everything exists except the loaded mark, so the child gets as far as the pool and must back
// out, leaving no held mutex and no entry.
TEST_F(LoadedPlatform, NotLoadedGives69AndLeavesThePlatformMutexFree) {
  created.pool->loaded = 0;
  std::string out;
  ASSERT_EQ(testRun({testProgram("attachprobe"), "-"}, &out), 0);
  EXPECT_EQ(out.rfind("attach 69 ", 0), 0u) << out;
  EXPECT_TRUE(platformMutexFree(platform));
  EXPECT_EQ(entryOf("ATTACHPR"), -1);
}

TEST_F(LoadedPlatform, AttachesGoOnAfterAHolderOfThePlatformMutexWasKilled) {
  HEV ready = 0;
  ASSERT_EQ(DosCreateEventSem("\\SEM32\\PLATFORM_HELD", &ready, 0, 0), 0u);
  {
    TestChild holder("semprobe", {"hold", PLATFORM_MUTEX_NAME, "\\SEM32\\PLATFORM_HELD"});
    // The child signals once it holds the mutex. A kill before that would leave the mutex free,
    // and the attaches below would have no dead owner to deal with.
    ASSERT_EQ(DosWaitEventSem(ready, 30000), 0u) << holder.finish();
    holder.kill();
    holder.finish();
  }
  // Each later attach takes the mutex over, and gives it back.
  for (int round = 0; round < 2; ++round) {
    std::string out;
    ASSERT_EQ(testRun({testProgram("attachprobe"), "-"}, &out), 0);
    EXPECT_EQ(out.rfind("attach 0 ", 0), 0u) << round << ": " << out;
    EXPECT_TRUE(platformMutexFree(platform));
  }
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
}

}  // namespace
