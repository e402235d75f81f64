// The sign-off "EJ" and the exit-list clean-up between real processes, with this test
// standing in for HUB (the platform's objects and its router queue): a name that no entry
// has, a further name, the last name, data in the request, another process's name, a new
// sign-on after a sign-off, an arming of the timer during the teardown, the GETREQ32 of a
// child forked from a server, a server of two names ended by the platform's kill, and one
// that ends after the platform was loaded again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "portability/queues.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/elements.h"
#include "runtime/requests.h"
#include "tests/portability/segtables.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;

class Platform : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(objects.open()); }
  void TearDown() override { objects.close(); }
};
const auto* platformEnvironment = ::testing::AddGlobalTestEnvironment(new Platform);

// A packed field by value.
template <typename T>
T val(T value) {
  return value;
}

InfoPool& pool() { return *objects.created.pool; }

const ServerEntry* entryOf(const char* name) {
  for (const ServerEntry& entry : pool().servers)
    if (entry.kind != SERVER_FREE && memcmp(entry.name, name, 8) == 0) return &entry;
  return nullptr;
}

// The one-way notices on the router queue since the last call: "CODE ORIGIN".
std::vector<std::string> routerNotices() {
  std::vector<std::string> seen;
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  while (DosReadQueue(objects.router, &request, &length, &address, 0, QUE_NOWAIT, &priority,
                      0) == 0) {
    if (request.requestWord != 3) continue;
    const CprbImage* block = reinterpret_cast<const CprbImage*>(uintptr_t(address));
    seen.push_back(std::string{functionFirst(block->orvfunct), functionSecond(block->orvfunct)} +
                   " " + std::string(block->orvresource_origin, 8));
  }
  return seen;
}

// The child's lines without their step names: "result=... ret=... srv=... attached=N".
std::vector<std::string> client(const std::vector<std::string>& steps) {
  std::vector<std::string> argv = {testProgram("supfnclient")};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  EXPECT_EQ(testRun(argv, &out), 0) << out;
  std::vector<std::string> lines;
  for (const std::string& line : testLines(out)) {
    size_t at = line.find(' ');
    if (at != std::string::npos) lines.push_back(line.substr(at + 1));
  }
  return lines;
}

std::string line(unsigned result, unsigned ret, unsigned srv, int attached) {
  char text[96];
  snprintf(text, sizeof text, "result=%04X ret=%08X srv=%08X attached=%d", result, ret, srv,
           attached);
  return text;
}

const std::string SIGNED_ON = line(0, 0, 0, 1);
const std::string SIGNED_OFF = line(0, 0, 0, 0);
const std::string NOT_ATTACHED = line(0x0402, RC_NOT_ATTACHED, 0, 0);

TEST(SignOff, EachNameAndRefusal) {
  // Another process's server, whose name a client must not be able to sign off.
  TestChild other("supfnclient", {"srv,OTHERSRV", "hold"});
  for (int i = 0; i < 2000 && !(entryOf("OTHERSRV") && entryOf("OTHERSRV")->state == 2); ++i)
    DosSleep(10);
  const ServerEntry* otherEntry = entryOf("OTHERSRV");
  ASSERT_NE(otherEntry, nullptr);
  uint32_t otherPid = otherEntry->processId;
  routerNotices();

  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a name that no entry has changes nothing",
       {"in", "ej,NOSUCH", "ii"},
       {SIGNED_ON, SIGNED_ON, SIGNED_ON}},
      {"request data is refused",
       {"in", "ejdata", "ej,-"},
       {SIGNED_ON, line(0x0609, RC_UNEXPECTED_DATA, 0, 1), SIGNED_OFF}},
      {"another process's name is refused",
       {"in", "ej,OTHERSRV", "ii", "ej,-"},
       {SIGNED_ON, line(0x4C35, 0, RC_L5, 1), SIGNED_ON, SIGNED_OFF}},
      {"a process signed off signs on again",
       {"in", "ej,-", "ii", "ej,-", "in", "ii", "ej,-"},
       {SIGNED_ON, SIGNED_OFF, NOT_ATTACHED, line(0x0402, RC_NOT_ATTACHED, 0, 0), SIGNED_ON,
        SIGNED_ON, SIGNED_OFF}},
      {"a sign-off whose own request queue is gone ends and answers L5",
       {"in", "closerq", "ej,-", "ii"},
       {SIGNED_ON, SIGNED_ON, line(0x4C35, 0, RC_L5, 0), NOT_ATTACHED}},
      {"a sign-off whose own request queue is full ends and answers L5",
       {"in", "fillrq", "ej,-", "ii"},
       {SIGNED_ON, line(334, 0, 0, 1), line(0x4C35, 0, RC_L5, 0), NOT_ATTACHED}},
      {"a further name leaves the server attached, its first name ends the attachment",
       {"srv,FIRSTSRV;SECNDSRV", "ej,SECNDSRV", "ii", "ej,FIRSTSRV", "ii"},
       {line(0, 0, 0, 1), SIGNED_ON, SIGNED_ON, SIGNED_OFF, NOT_ATTACHED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client(c.steps), c.lines);
  }
  // The refused sign-off left the other server's entry as it was.
  otherEntry = entryOf("OTHERSRV");
  ASSERT_NE(otherEntry, nullptr);
  EXPECT_EQ(otherEntry->state, 2);
  EXPECT_EQ(val(otherEntry->processId), otherPid);
  EXPECT_EQ(otherEntry->link, 1);
  other.kill();
}

// An arming of the one-shot timer from another thread that waited for the sign-off's lock
// comes after the teardown told the timer's thread to stop: it cannot fire, and is refused.
TEST(SignOff, AnArmingThatComesDuringTheTeardownIsRefused) {
  struct Case {
    const char* what;
    const char* step;
  };
  const Case cases[] = {
      {"a timer running", "ej-arm,100"},
      {"no timer yet", "ej-arm,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client({"in", c.step}),
              (std::vector<std::string>{SIGNED_ON, SIGNED_OFF, "arming=0402"}));
  }
}

// The pool's semaphores (the element events, bufferMutex, poolMutex, endEvent) are opened
// once for an attachment, however many names it signs on with, and closed with it: a
// server of several names, signed off and on again, holds as many opens as one of one.
TEST(SignOff, FurtherNamesTakeNoFurtherHoldsOfThePoolsSemaphores) {
  // The first sign-off leaves what a process makes once for its sends: cycles are compared
  // from the second attachment on.
  std::vector<std::string> lines =
      client({"srv,OPENSRV1", "opens", "srv,OPENSRV2;OPENSRV3;OPENSRV4", "opens", "ej,-",
              "srv,OPENSRV5;OPENSRV6;OPENSRV7", "opens", "ej,-", "srv,OPENSRV8;OPENSRV9", "opens"});
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i : {0u, 2u, 5u, 8u}) EXPECT_EQ(lines[i], line(0, 0, 0, 1)) << i;
  for (size_t i : {4u, 7u}) EXPECT_EQ(lines[i], SIGNED_OFF) << i;
  EXPECT_GT(atol(lines[1].c_str()), 175);  // at least the element events
  EXPECT_EQ(lines[3], lines[1]);
  EXPECT_EQ(lines[9], lines[6]);
}

// A child forked from a server after its sign-on finds queues that are not its own: its
// GETREQ32 returns at once instead of looking again and again.
TEST(SignOff, AForkedChildsGetreqFindsItselfNotAttached) {
  EXPECT_EQ(client({"srv,FORKSRV1", "fork-getreq", "ej,-"}),
            (std::vector<std::string>{line(0, 0, 0, 1), "result=0402 srv=01000402", SIGNED_OFF}));
}

// A request queue that the queue layer cannot look at: GETREQ32 returns the failure, in
// orvservrc too, rather than looking again for ever. A repaired queue (333) or one found
// empty after a wake (342) is looked at again for a while, any other code ends it at once.
TEST(SignOff, AGetreqWhosePeeksKeepFailingReturnsTheFailure) {
  struct Case {
    const char* code;
    const char* line;
  };
  const Case cases[] = {
      {"87", "result=0057 srv=00000057 peeks=1"},
      {"334", "result=014E srv=0000014E peeks=1"},
      {"333", "result=014D srv=0000014D peeks=100"},
      {"342", "result=0156 srv=00000156 peeks=100"},
  };
  std::vector<std::string> steps = {"srv,PEEKSRV1"};
  std::vector<std::string> expected = {line(0, 0, 0, 1)};
  for (const Case& c : cases) {
    steps.push_back(std::string("peekfail,") + c.code);
    expected.push_back(c.line);
  }
  steps.push_back("ej,-");
  expected.push_back(SIGNED_OFF);
  EXPECT_EQ(client(steps), expected);
}

// A sign-on and sign-off cycle of this process keeps no segment: the sign-off's "**" to
// its own queue is released when the ending dispatcher empties the queues.
TEST(SignOff, ACycleOfSignOnAndSignOffKeepsNoSegment) {
  RegionTables& tables = RegionTables::get();
  ASSERT_NE(tables.records, nullptr);
  auto allocated = [&] {
    int n = 0;
    for (int i = 0; i < tables.count; ++i) n += tables.records[i].state == SEGMENT_ALLOCATED;
    return n;
  };
  // The notices to the supervisor are this test's to release, as the router would.
  auto releaseRouted = [] {
    RequestData request{};
    uint32_t length = 0, address = 0;
    uint8_t priority = 0;
    while (DosReadQueue(objects.router, &request, &length, &address, 0, QUE_NOWAIT, &priority,
                        0) == 0)
      if (request.requestWord == 3) messageRelease(address);
  };
  auto cycle = [&] {
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
    CPRB signOff{};
    memcpy(signOff.orvserver, "HUB     ", 8);
    memset(signOff.orvresource_origin, ' ', 8);
    signOff.orvfunct = functionCode('E', 'J');
    ASSERT_EQ(RMTREQ32(&signOff, nullptr), 0);
    DosSleep(1500);  // the ending dispatcher empties and closes the queues
    releaseRouted();
  };
  ASSERT_NO_FATAL_FAILURE(cycle());
  int before = allocated();
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  EXPECT_EQ(allocated(), before);
}

TEST(SignOff, NoticesNameEveryEntryGone) {
  routerNotices();
  EXPECT_EQ(client({"srv,NOTESRV1;NOTESRV2", "ej,-"}),
            (std::vector<std::string>{line(0, 0, 0, 1), SIGNED_OFF}));
  std::vector<std::string> expected = {"IS NOTESRV1", "IS NOTESRV2", "** NOTESRV1",
                                       "** NOTESRV2"};
  EXPECT_EQ(routerNotices(), expected);
  for (const char* name : {"NOTESRV1", "NOTESRV2"}) {
    const ServerEntry* entry = entryOf(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->state, 0) << name;
  }
}

// The kill's clean-up runs on a thread of its own while the server may still be signing on
// under its names: it waits for a name being registered until its "IS" has gone, and no name
// is registered after it. Every entry the server made is announced gone after its "IS", and
// cleared.
TEST(ExitCleanUp, AKilledServerOfTwoNamesLeavesBothEntriesCleared) {
  struct Case {
    const char* what;
    const char* names;
    std::vector<std::string> steps;  // before the sign-on
    const char* killAt;              // the kill comes once this entry is registered
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"both names registered",
       "KILLSRV1;KILLSRV2",
       {},
       "KILLSRV2",
       {"IS KILLSRV1", "IS KILLSRV2", "** KILLSRV1", "** KILLSRV2"}},
      {"the second name's notice held until the kill",
       "LATESRV1;LATESRV2",
       {"slowis,LATESRV2,200"},
       "LATESRV2",
       {"IS LATESRV1", "IS LATESRV2", "** LATESRV1", "** LATESRV2"}},
      {"the first name's notice held until the kill: the second is not registered",
       "EARLSRV1;EARLSRV2",
       {"slowis,EARLSRV1,200"},
       "EARLSRV1",
       {"IS EARLSRV1", "** EARLSRV1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    routerNotices();
    std::vector<std::string> steps = c.steps;
    steps.push_back(std::string("srv,") + c.names);
    steps.push_back("hold");
    TestChild server("supfnclient", steps);
    for (int i = 0; i < 2000 && !(entryOf(c.killAt) && entryOf(c.killAt)->state == 2); ++i)
      DosSleep(10);
    const ServerEntry* killAt = entryOf(c.killAt);
    ASSERT_NE(killAt, nullptr);
    ASSERT_EQ(killAt->state, 2);
    uint32_t pid = killAt->processId;
    EXPECT_EQ(DosKillProcess(1, pid), 0u);
    server.finish();
    for (const std::string& name : {std::string(c.names, 8), std::string(c.names + 9, 8)}) {
      SCOPED_TRACE(name);
      const ServerEntry* entry = entryOf(name.c_str());
      if (entry == nullptr) continue;  // never registered
      EXPECT_EQ(entry->state, 0);
      EXPECT_EQ(val(entry->processId), 0u);
      EXPECT_EQ(entry->link, 0);
    }
    EXPECT_EQ(routerNotices(), c.notices);
  }
}

TEST(ExitCleanUp, AProcessOfAnEarlierLoadLeavesTheNewPoolsEntriesAlone) {
  routerNotices();
  TestChild server("supfnclient", {"srv,OLDLOAD1", "hold"});
  // The entry is registered before its sign-on notice goes out: the kill waits for both.
  std::vector<std::string> notices;
  for (int i = 0; i < 2000 && !(entryOf("OLDLOAD1") && entryOf("OLDLOAD1")->state == 2 &&
                                !notices.empty());
       ++i) {
    for (const std::string& notice : routerNotices()) notices.push_back(notice);
    DosSleep(10);
  }
  EXPECT_EQ(notices, std::vector<std::string>{"IS OLDLOAD1"});
  ServerEntry* entry = const_cast<ServerEntry*>(entryOf("OLDLOAD1"));
  ASSERT_NE(entry, nullptr);
  uint32_t pid = entry->processId;
  uint32_t stamp = pool().loadStamp;
  pool().loadStamp = stamp + 1;  // as a supervisor started again would have it
  EXPECT_EQ(DosKillProcess(1, pid), 0u);
  server.finish();
  pool().loadStamp = stamp;
  EXPECT_EQ(entry->state, 2);
  EXPECT_EQ(val(entry->processId), pid);
  EXPECT_EQ(routerNotices(), std::vector<std::string>{});
  *entry = ServerEntry{};
}

}  // namespace
