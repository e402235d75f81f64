// Named events, mutexes and mappings across real processes: one handle and one object in
// every process, Win32 "exists" semantics, lifetime by holders (close, exit, kill -9),
// stale handles, abandoned mutexes, backing files left by a holder of the table lock that
// was killed, waits on several objects and views.
#include "host/objects.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>
#include <fstream>
#include <string>
#include <thread>

#include "host/errors.h"
#include "host/namespace.h"
#include "host/sync.h"
#include "tests/host/probe.h"
#include "tests/support/testenv.h"

namespace {

// Most tests act from two sides: this process calls the host functions directly, and a Probe child
// runs text commands against the same objects and answers in one line. A handle travels to the
// child as decimal text, so str is on nearly every path. Probe::ask sends a command and waits for
// its answer, which fixes the order of steps between the processes; send and answer are used apart
// where several children have to run at once. Tests close what they open, because a leftover
// holder would keep a name alive for a later create or open.
std::string str(uint32_t n) { return std::to_string(n); }

// Counts the run directory's entries that begin with "map-". A directory that cannot be opened
// counts as 0, and other mappings may have files there too, so callers compare two counts rather
// than expect a fixed one.
int backingFiles() {
  int count = 0;
  if (DIR* d = opendir(testRunDir().c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "map-", 4) == 0) ++count;
    closedir(d);
  }
  return count;
}

TEST(Objects, NamedObjectIsOneObjectInEveryProcess) {
  struct Case {
    const char* create;
    const char* name;
    HostObjectKind kind;
  };
  const Case cases[] = {
      {"create-event seen-event", "seen-event", HOST_OBJECT_EVENT},
      {"create-mutex seen-mutex own", "seen-mutex", HOST_OBJECT_MUTEX},
      {"create-mapping seen-mapping 8192", "seen-mapping", HOST_OBJECT_MAPPING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe child;
    // The child creates the object first, so the open by name below can succeed only through state
    // both processes share.
    std::string made = child.ask(c.create);
    ASSERT_EQ(Probe::field(made, "error"), 0u) << made;
    HostHandle handle = Probe::field(made, "handle");
    HostHandle opened = hostOpenObject(c.name, c.kind);
    // The handle is the same number in both processes, which is why h can be sent to the child
    // unchanged in the steps below.
    ASSERT_EQ(opened, handle);
    EXPECT_EQ(hostObjectKind(opened), c.kind);
    std::string h = str(handle);
    switch (c.kind) {
      case HOST_OBJECT_EVENT:  // auto-reset: one wait consumes one set
        // The first poll shows that the event starts clear. The set made here then satisfies the
        // child's endless wait, and that wait uses it up, so the last poll times out again.
        EXPECT_EQ(child.ask("wait " + h + " 0", "wait"), HOST_WAIT_TIMEOUT);
        EXPECT_EQ(hostSetEvent(handle), 0u);
        EXPECT_EQ(child.ask("wait " + h + " -1", "wait"), 0u);
        EXPECT_EQ(child.ask("wait " + h + " 0", "wait"), HOST_WAIT_TIMEOUT);
        break;
      case HOST_OBJECT_MUTEX:
        // The child made the mutex with "own", so a poll here times out and a release here is
        // refused. The refused release must not change the owner: the child's own release
        // afterwards still succeeds.
        EXPECT_EQ(hostWaitObject(handle, 0), HOST_WAIT_TIMEOUT);
        EXPECT_EQ(hostReleaseMutex(handle), HOST_ERROR_NOT_OWNER);
        EXPECT_EQ(child.ask("release " + h), "0");
        EXPECT_EQ(hostWaitObject(handle, 0), 0u);
        EXPECT_EQ(child.ask("wait " + h + " 0", "wait"), HOST_WAIT_TIMEOUT);
        EXPECT_EQ(hostReleaseMutex(handle), 0u);
        break;
      // Mappings take this branch. The child writes before this process has any view, so the bytes
      // seen here come from the shared object.
      default: {
        ASSERT_EQ(child.ask("write " + h + " 0 written-by-child"), "write 0");
        uint64_t size = 0;
        char* view = static_cast<char*>(hostMapView(handle, &size, nullptr, false));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(size, 8192u);
        EXPECT_EQ(hostMappingSize(handle), 8192u);
        EXPECT_EQ(std::string(view, 16), "written-by-child");
        // The ten bytes fill offsets 8180 to 8189. The read asks for 100 bytes, which would reach
        // 8280 in a mapping of 8192, and still answers with just the text.
        memcpy(view + 8180, "last-bytes", 10);
        EXPECT_EQ(child.ask("read " + h + " 8180 100"), "read last-bytes");
        // Eight bytes at 8190 would end at 8198, past 8192. The write is refused with 87, the
        // invalid parameter error, instead of being cut short.
        EXPECT_EQ(child.ask("write " + h + " 8190 too-long"), "write 87");  // never past the end
        EXPECT_EQ(hostUnmapView(view, size), 0u);
      }
    }
    EXPECT_EQ(hostCloseHandle(opened), 0u);
  }
}

// Create of an existing name returns that object (Win32 ERROR_ALREADY_EXISTS); a name of
// another kind is refused.
TEST(Objects, CreateOfAnExistingName) {
  // This child keeps all three objects open for the whole test, so the names stay taken even after
  // the loop closes this process's handles.
  Probe child;
  ASSERT_EQ(child.ask("create-event taken-event", "error"), 0u);
  ASSERT_EQ(child.ask("create-mutex taken-mutex", "error"), 0u);
  ASSERT_EQ(child.ask("create-mapping taken-mapping 4096", "error"), 0u);
  struct Case {
    const char* name;
    HostObjectKind kind;
    bool sameKind;
  };
  const Case cases[] = {
      {"taken-event", HOST_OBJECT_EVENT, true},    {"taken-mutex", HOST_OBJECT_MUTEX, true},
      {"taken-mapping", HOST_OBJECT_MAPPING, true}, {"taken-event", HOST_OBJECT_MUTEX, false},
      {"taken-mutex", HOST_OBJECT_MAPPING, false}, {"taken-mapping", HOST_OBJECT_EVENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as kind " + str(c.kind));
    bool existed = false;
    // The arguments ask for more than the child made: ownership of the mutex, and 1048576 bytes
    // where the mapping has 4096. A create that applied them to the existing object would show in
    // the checks after the loop.
    HostHandle handle = c.kind == HOST_OBJECT_EVENT   ? hostCreateEvent(c.name, true, true, &existed)
                        : c.kind == HOST_OBJECT_MUTEX ? hostCreateMutex(c.name, true, &existed)
                                                      : hostCreateMapping(c.name, 1 << 20, &existed);
    if (c.sameKind) {
      EXPECT_TRUE(existed);
      // The call succeeds and still leaves an error number, so the handle, not the last error,
      // tells success from failure. The error has to be read before the next host call.
      EXPECT_EQ(hostGetLastError(), HOST_ERROR_ALREADY_EXISTS);
      EXPECT_EQ(handle, child.ask(std::string("open ") + (c.kind == HOST_OBJECT_EVENT   ? "event "
                                                          : c.kind == HOST_OBJECT_MUTEX ? "mutex "
                                                                                        : "mapping ") +
                                      c.name,
                                  "handle"));
      EXPECT_EQ(hostCloseHandle(handle), 0u);
    } else {
      EXPECT_EQ(handle, HOST_NO_HANDLE);
      // A refused kind does not count as "existed": the flag stays false and only the missing
      // handle and the error tell what happened.
      EXPECT_FALSE(existed);
      EXPECT_EQ(hostGetLastError(), HOST_ERROR_INVALID_HANDLE);
    }
  }
  // The existing object keeps what its creator made: no initial owner, no new size.
  HostHandle mutex = hostCreateMutex("taken-mutex", true, nullptr);
  // The create above passed true for ownership, yet the child takes the mutex at once. Had this
  // process become owner, the answer would be HOST_WAIT_TIMEOUT.
  EXPECT_EQ(child.ask("wait " + str(mutex) + " 0", "wait"), 0u);
  HostHandle mapping = hostCreateMapping("taken-mapping", 1 << 20, nullptr);
  EXPECT_EQ(hostMappingSize(mapping), 4096u);
  hostCloseHandle(mutex);
  hostCloseHandle(mapping);
}

// An object exists while a live process holds it: however its last holder goes, it is gone
// for the next open, with its backing file.
TEST(Objects, ObjectIsGoneWhenItsLastHolderGoes) {
  enum How { CLOSE, EXIT, KILL };
  const How cases[] = {CLOSE, EXIT, KILL};
  for (How how : cases) {
    SCOPED_TRACE(how);
    hostReapDead();  // what earlier children left goes first
    int filesBefore = backingFiles();
    Probe creator;
    HostHandle handle = creator.ask("create-mapping life-map 4096", "handle");
    ASSERT_NE(handle, HOST_NO_HANDLE);
    EXPECT_EQ(backingFiles(), filesBefore + 1);
    {
      Probe helper;
      // Two processes now hold the mapping. Killing this one must remove its hold alone.
      ASSERT_EQ(helper.ask("open mapping life-map", "handle"), handle);
      helper.kill9();  // one holder less; the creator still holds it
    }
    // This open comes after the helper's death and before the creator goes, so it shows that one
    // dead holder did not take the object along. It is closed again at once, because otherwise
    // this process would be the last holder and the object would outlive the creator.
    HostHandle mine = hostOpenObject("life-map", HOST_OBJECT_MAPPING);
    ASSERT_EQ(mine, handle);
    EXPECT_EQ(hostCloseHandle(mine), 0u);
    // CLOSE gives up the handle while the process lives on, EXIT ends it normally with code 0, and
    // KILL gives it no chance to clean up. The checks below are the same for all three.
    if (how == CLOSE) {
      EXPECT_EQ(creator.ask("close " + str(handle)), "0");
    } else if (how == EXIT) {
      EXPECT_EQ(creator.finish(), 0);
    } else {
      creator.kill9();
    }
    EXPECT_EQ(hostOpenObject("life-map", HOST_OBJECT_MAPPING), HOST_NO_HANDLE);
    EXPECT_EQ(hostGetLastError(), HOST_ERROR_FILE_NOT_FOUND);
    // The number dies with the name: the old handle now reads as a free entry. With one file
    // present at the start, the file counts of a round run 1, 2, 1.
    EXPECT_EQ(hostObjectKind(handle), HOST_OBJECT_FREE);
    EXPECT_EQ(backingFiles(), filesBefore);
  }
}

// A process killed inside the table lock while it made or freed a mapping leaves a backing
// file that no entry names; the next taker of the lock removes it and keeps the others.
TEST(Objects, BackingFileLeftByAProcessKilledInTheTableLockGoes) {
  HostHandle kept = hostCreateMapping("kept-map", 4096, nullptr);
  ASSERT_NE(kept, HOST_NO_HANDLE);
  const std::string left = testRunDir() + "/map-8000-77";
  // The helper program dies by SIGKILL, which testRun reports as 128 + 9 = 137. Any other result
  // means it did not die at the intended point and the leftover file proves nothing.
  EXPECT_EQ(testRun({testProgram("tablelockkill"), "map-8000-77"}), 128 + SIGKILL);
  // access looks only at the file system and does not take the table lock, so the leftover is
  // still there at this point.
  EXPECT_EQ(access(left.c_str(), F_OK), 0);
  // This create takes the table lock, and that is what triggers the cleanup checked two lines
  // below.
  HostHandle next = hostCreateMapping("next-map", 4096, nullptr);
  ASSERT_NE(next, HOST_NO_HANDLE);
  EXPECT_EQ(access(left.c_str(), F_OK), -1);
  // One mapping is older than the cleanup and the other was made by the very call that ran it.
  // Both must still give a view, so files that belong to live entries were spared.
  for (HostHandle mapping : {kept, next}) {
    uint64_t size = 0;
    void* view = hostMapView(mapping, &size, nullptr, false);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(hostUnmapView(view, size), 0u);
    EXPECT_EQ(hostCloseHandle(mapping), 0u);
  }
}

// Create and duplicate give this process two opens of one handle. The first close leaves one, so
// the child still finds the name; the child's own open and close do not touch this process's
// count. The second close drops the last open and the name is gone.
TEST(Objects, OpensAreCountedPerProcess) {
  HostHandle event = hostCreateEvent("counted", false, false, nullptr);
  ASSERT_NE(event, HOST_NO_HANDLE);
  ASSERT_EQ(hostDuplicateHandle(event), 0u);
  Probe child;
  EXPECT_EQ(hostCloseHandle(event), 0u);
  EXPECT_EQ(child.ask("open event counted", "handle"), event);
  EXPECT_EQ(child.ask("close " + str(event)), "0");
  EXPECT_EQ(hostCloseHandle(event), 0u);
  EXPECT_EQ(child.ask("open event counted", "error"), HOST_ERROR_FILE_NOT_FOUND);
  // A third close has no open left to give up and is refused, so the count cannot fall below zero.
  EXPECT_EQ(hostCloseHandle(event), HOST_ERROR_INVALID_HANDLE);
}

// Handles are documented as (generation << 13) | entry index.
TEST(Objects, StaleHandleIsRefusedAfterItsEntryIsReused) {
  // The low 13 bits are the entry index. For entry 5, generation 1 gives 8192 + 5 = 8197 and
  // generation 2 gives 16384 + 5 = 16389: the same entry under another number.
  HostHandle old = hostCreateEvent(nullptr, true, false, nullptr);
  ASSERT_NE(old, HOST_NO_HANDLE);
  ASSERT_EQ(hostCloseHandle(old), 0u);
  HostHandle reused = hostCreateEvent(nullptr, true, false, nullptr);
  ASSERT_NE(reused, HOST_NO_HANDLE);
  // The test depends on the freed entry being the next one handed out. If another entry were used,
  // refusing the old handle would say nothing about generations.
  ASSERT_EQ(reused & 0x1FFF, old & 0x1FFF);
  EXPECT_NE(reused, old);
  Probe child;
  // These are the reused entry's old handle, zero, all bits set, and the number next to a live
  // handle. Every call has to refuse them without touching the live event.
  for (HostHandle bad : {old, HostHandle(0), HostHandle(0xFFFFFFFF), reused + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(hostObjectKind(bad), HOST_OBJECT_FREE);
    EXPECT_EQ(hostSetEvent(bad), HOST_ERROR_INVALID_HANDLE);
    EXPECT_EQ(hostWaitObject(bad, 0), HOST_ERROR_INVALID_HANDLE);
    EXPECT_EQ(hostDuplicateHandle(bad), HOST_ERROR_INVALID_HANDLE);
    EXPECT_EQ(hostCloseHandle(bad), HOST_ERROR_INVALID_HANDLE);
    EXPECT_EQ(child.ask("set " + str(bad)), "6");
  }
  // The child never opened this unnamed event, yet the bare number is enough to set it. The query
  // below then reads the state without consuming it.
  EXPECT_EQ(child.ask("set " + str(reused)), "0");
  bool set = false;
  EXPECT_EQ(hostEventIsSet(reused, &set), 0u);
  EXPECT_TRUE(set);
  EXPECT_EQ(hostCloseHandle(reused), 0u);
}

TEST(Objects, MutexOfAKilledOwnerIsAbandonedToTheNextTaker) {
  // Immediate take, a taker already waiting, and a wait on several objects.
  enum How { POLL, BLOCKED, MANY };
  for (How how : {POLL, BLOCKED, MANY}) {
    SCOPED_TRACE(how);
    Probe owner;
    HostHandle mutex = owner.ask("create-mutex abandoned own", "handle");
    ASSERT_NE(mutex, HOST_NO_HANDLE);
    // This process needs a hold of its own. Without it the killed owner would be the last holder,
    // the mutex would vanish, and there would be nothing left to take over.
    ASSERT_EQ(hostOpenObject("abandoned", HOST_OBJECT_MUTEX), mutex);
    // The event is never set, so in the MANY case only the mutex at index 1 can end the wait.
    HostHandle event = hostCreateEvent(nullptr, true, false, nullptr);
    // 99 is no valid index here, so a wait that forgot to store its result would be noticed.
    uint32_t result = 0, which = 99;
    bool takerReleased = false;
    if (how == BLOCKED) {
      // The taker thread gives it back before it ends (ending would abandon it again).
      std::thread taker([&] {
        // The kill may come before or after this wait begins, and both orders must end as
        // abandoned. The release is in the same thread because that thread is the owner.
        result = hostWaitObject(mutex, -1);
        takerReleased = hostReleaseMutex(mutex) == 0;
      });
      owner.kill9();
      // The join must come before result and takerReleased are read: they are plain variables
      // written by the other thread.
      taker.join();
    } else {
      // The timeout proves that the owner still held the mutex just before it was killed.
      EXPECT_EQ(hostWaitObject(mutex, 0), HOST_WAIT_TIMEOUT);
      owner.kill9();
      HostHandle both[2] = {event, mutex};
      // POLL allows no waiting time, so the death has to be noticed by the very first try after
      // kill9 returns.
      result = how == POLL ? hostWaitObject(mutex, 0) : hostWaitObjects(both, 2, false, -1, &which);
    }
    EXPECT_EQ(result, HOST_WAIT_ABANDONED);
    if (how == MANY) {
      EXPECT_EQ(which, 1u);
    }
    Probe next;
    if (how == BLOCKED) {
      EXPECT_TRUE(takerReleased);
    } else {
      EXPECT_EQ(next.ask("wait " + str(mutex) + " 0", "wait"), HOST_WAIT_TIMEOUT);  // the taker owns it
      EXPECT_EQ(hostReleaseMutex(mutex), 0u);
    }
    EXPECT_EQ(next.ask("wait " + str(mutex) + " 0", "wait"), 0u);  // reported once only
    EXPECT_EQ(next.ask("release " + str(mutex)), "0");
    EXPECT_EQ(hostCloseHandle(mutex), 0u);
    EXPECT_EQ(hostCloseHandle(event), 0u);
  }
}

TEST(Objects, WaitOnSeveralObjectsSetByAnotherProcess) {
  HostHandle events[3];
  // The events have no names, so the child reaches them by handle number. They are manual-reset: a
  // wait that succeeds leaves them set.
  for (HostHandle& e : events) e = hostCreateEvent(nullptr, true, false, nullptr);
  Probe child;
  uint32_t which = 99;
  EXPECT_EQ(child.ask("set " + str(events[2])), "0");
  // The return value is 0 for success and the index comes back separately in which, unlike Win32,
  // where the two are added into one number.
  EXPECT_EQ(hostWaitObjects(events, 3, false, -1, &which), 0u);
  EXPECT_EQ(which, 2u);
  // Only the third event is set, so waiting for all of them times out. That event stays set and
  // counts again in the later wait for all.
  EXPECT_EQ(hostWaitObjects(events, 3, true, 0, &which), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(child.ask("set " + str(events[0])), "0");
  EXPECT_EQ(child.ask("set " + str(events[1])), "0");
  EXPECT_EQ(hostWaitObjects(events, 3, true, -1, &which), 0u);
  EXPECT_EQ(hostWaitObjects(events, 0, false, 0, &which), HOST_ERROR_INVALID_PARAMETER);
  HostHandle mapping = hostCreateMapping(nullptr, 4096, nullptr);
  // The handle is valid, but a mapping cannot be waited on, and that gives the same error as a bad
  // handle.
  EXPECT_EQ(hostWaitObject(mapping, 0), HOST_ERROR_INVALID_HANDLE);
  for (HostHandle e : events) hostCloseHandle(e);
  hostCloseHandle(mapping);
}

TEST(Objects, ViewAtAFixedAddress) {
  HostHandle mapping = hostCreateMapping("fixed-view", 3 * 4096, nullptr);
  ASSERT_NE(mapping, HOST_NO_HANDLE);
  // Four inaccessible pages keep the address range occupied, one page more than the mapping needs.
  void* reserved = mmap(nullptr, 4 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  uint64_t size = 0;
  // With false as last argument an occupied address is refused and the reservation stays. With
  // true, below, the view replaces the pages there.
  EXPECT_EQ(hostMapView(mapping, &size, reserved, false), nullptr);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_INVALID_ADDRESS);
  char* fixed = static_cast<char*>(hostMapView(mapping, &size, reserved, true));
  ASSERT_EQ(fixed, reserved);
  EXPECT_EQ(size, 3u * 4096);
  char* other = static_cast<char*>(hostMapView(mapping, &size, nullptr, false));
  ASSERT_NE(other, nullptr);
  // Offset 5000 lies in the second 4096-byte page, so the two views are shown to agree beyond
  // their first page.
  strcpy(fixed + 5000, "one object");
  EXPECT_STREQ(other + 5000, "one object");
  EXPECT_EQ(hostUnmapView(other, size), 0u);
  // Unmapping the whole reserved range removes the fixed view and the spare fourth page together,
  // so the fixed view needs no unmap call of its own.
  munmap(reserved, 4 * 4096);
  hostCloseHandle(mapping);
}

TEST(Objects, MappingOverAnOutsideFile) {
  std::string path = testHomeDir() + "/pool.dat";
  // 10000 is not a multiple of 4096, so a size rounded up to whole pages, 12288, would fail the
  // first case.
  std::string content(10000, 'p');
  content.replace(0, 9, "pool-head");
  // The temporary stream closes at the end of this statement, so the whole content is in the file
  // before it is mapped.
  std::ofstream(path, std::ios::binary) << content;
  struct Case {
    const char* path;
    uint64_t size;
    uint32_t error;
    uint64_t viewSize;
  };
  std::string missing = testHomeDir() + "/missing.dat";
  const Case cases[] = {
      {path.c_str(), 0, 0, 10000},  // size 0: the file's own
      {path.c_str(), 8192, 0, 8192},
      {path.c_str(), 20000, HOST_ERROR_INVALID_PARAMETER, 0},  // never past the file's end
      {missing.c_str(), 4096, HOST_ERROR_FILE_NOT_FOUND, 0},
  };
  Probe child;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + str(static_cast<uint32_t>(c.size)));
    // Every case uses the same name. The close at the end of a successful round lets the next one
    // start afresh; an object still alive would keep its old size of 10000 and the 8192 case would
    // fail.
    HostHandle mapping = hostCreateFileMapping("pool-map", c.path, c.size, nullptr);
    EXPECT_EQ(hostGetLastError(), c.error);
    if (c.error != 0) {
      EXPECT_EQ(mapping, HOST_NO_HANDLE);
      continue;
    }
    EXPECT_EQ(hostMappingSize(mapping), c.viewSize);
    EXPECT_EQ(child.ask("read " + str(mapping) + " 0 9"), "read pool-head");
    EXPECT_EQ(child.ask("write " + str(mapping) + " 9 -written"), "write 0");
    uint64_t size = 0;
    char* view = static_cast<char*>(hostMapView(mapping, &size, nullptr, false));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(size, c.viewSize);
    // Nine bytes of "pool-head" and eight of "-written" make 17, the second part coming from the
    // child.
    EXPECT_EQ(std::string(view, 17), "pool-head-written");
    hostUnmapView(view, size);
    EXPECT_EQ(hostCloseHandle(mapping), 0u);
    EXPECT_EQ(testReadFile(path).substr(0, 17), "pool-head-written");  // the file itself
  }
}

TEST(Objects, NamesAndParameters) {
  std::string longest(HOST_OBJECT_NAME_MAX, 'n');
  std::string tooLong(HOST_OBJECT_NAME_MAX + 1, 'n');
  // The limit counts characters without the closing NUL: a name of exactly HOST_OBJECT_NAME_MAX is
  // accepted and one more is refused.
  HostHandle named = hostCreateEvent(longest.c_str(), false, false, nullptr);
  EXPECT_NE(named, HOST_NO_HANDLE);
  EXPECT_EQ(hostOpenObject(longest.c_str(), HOST_OBJECT_EVENT), named);
  EXPECT_EQ(hostCreateEvent(tooLong.c_str(), false, false, nullptr), HOST_NO_HANDLE);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_FILENAME_EXCED_RANGE);
  // Names compare exactly, as the system writes them.
  bool existed = true;
  HostHandle upper = hostCreateMutex("\\SEM32\\ORVINREQ", false, &existed);
  EXPECT_FALSE(existed);
  HostHandle lower = hostCreateMutex("\\sem32\\orvinreq", false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(upper, lower);
  // Unnamed objects are never found and never meet each other.
  HostHandle first = hostCreateEvent("", false, false, &existed);
  EXPECT_FALSE(existed);
  HostHandle second = hostCreateEvent(nullptr, false, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(first, second);
  // An empty name is legal for create but not for open, and the error differs from that of a name
  // nobody made.
  EXPECT_EQ(hostOpenObject("", HOST_OBJECT_EVENT), HOST_NO_HANDLE);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hostOpenObject("never-made", HOST_OBJECT_EVENT), HOST_NO_HANDLE);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_FILE_NOT_FOUND);
  // Size 0 has a meaning only for a mapping over a file, where it stands for the file's length.
  EXPECT_EQ(hostCreateMapping("empty-mapping", 0, nullptr), HOST_NO_HANDLE);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_INVALID_PARAMETER);
  // named is listed twice because the create and the later open each added one open.
  for (HostHandle h : {named, named, upper, lower, first, second}) EXPECT_EQ(hostCloseHandle(h), 0u);
}

// Processes that create, take and close one named mutex at once always meet the same
// object while any of them holds it, and leave nothing behind.
TEST(Objects, ConcurrentCreateAndCloseMeetOneObject) {
  constexpr int CHILDREN = 4, ROUNDS = 2000;
  HostHandle mapping = hostCreateMapping(nullptr, 4096, nullptr);
  ASSERT_NE(mapping, HOST_NO_HANDLE);
  std::vector<std::unique_ptr<Probe>> children;
  for (int i = 0; i < CHILDREN; ++i) {
    children.push_back(std::make_unique<Probe>());
    // Waiting for each child's answer makes sure all of them are running before any starts its
    // rounds.
    ASSERT_NE(children.back()->ask("pid", "pid"), 0u);
  }
  // All commands go out before the first answer is read. Using ask here would run the children one
  // after another and nothing would compete.
  for (auto& child : children) child->send("churn churn-mutex " + str(mapping) + " " + str(ROUNDS));
  for (auto& child : children) EXPECT_EQ(child->answer(), "churn 0");
  uint64_t size = 0;
  auto* counter = static_cast<uint32_t*>(hostMapView(mapping, &size, nullptr, false));
  ASSERT_NE(counter, nullptr);
  // The total must be 4 * 2000 = 8000. Children that met different mutexes under the one name
  // could overwrite each other's additions and leave it lower.
  EXPECT_EQ(*counter, uint32_t(CHILDREN * ROUNDS));
  hostUnmapView(counter, size);
  EXPECT_EQ(hostOpenObject("churn-mutex", HOST_OBJECT_MUTEX), HOST_NO_HANDLE);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_FILE_NOT_FOUND);
  hostCloseHandle(mapping);
}

TEST(Errors, EveryNumberFromTheErrnoTableHasItsText) {
  EXPECT_EQ(hostErrorFromErrno(0), 0u);
  EXPECT_EQ(hostErrorFromErrno(ENOENT), HOST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hostErrorFromErrno(EHWPOISON), HOST_ERROR_GEN_FAILURE);  // one the table does not know
  // The range runs to 133, the number of EHWPOISON on common Linux platforms, and includes numbers
  // Linux leaves unassigned, such as 41. They too must map to an error that has a text.
  for (int err = 1; err < 134; ++err) EXPECT_NE(hostErrorText(hostErrorFromErrno(err)), nullptr) << err;
  EXPECT_STREQ(hostErrorText(2), "The system cannot find the file specified.");
  // An unknown number gives null, so callers have to check before they print.
  EXPECT_EQ(hostErrorText(424242), nullptr);
}

}  // namespace
