// Faults as exceptions: which code and context a filter sees for each kind of fault, how
// frames nest, what happens when no frame takes a fault (in a child), and safe reads.
#include "host/fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <thread>

#include "tests/support/testenv.h"

namespace {

const long kPage = sysconf(_SC_PAGESIZE);

// What the last filter saw.
HostExceptionRecord seen;
uint64_t seenRip, seenRsp;
bool seenContext;
int innerFilterCalls;

int recordingFilter(HostExceptionPointers* p) {
  seen = *p->record;
  seenContext = p->context != nullptr;
  if (p->context) {
    seenRip = static_cast<uint64_t>(p->context->uc_mcontext.gregs[REG_RIP]);
    seenRsp = static_cast<uint64_t>(p->context->uc_mcontext.gregs[REG_RSP]);
  }
  return 1;
}

int decliningFilter(HostExceptionPointers*) {
  ++innerFilterCalls;
  return 0;
}

volatile int* noAccessPage;
volatile char* pastEndOfFile;

__attribute__((noinline)) void touchNoAccess() { *noAccessPage = 1; }
__attribute__((noinline)) void touchPastEndOfFile() { (void)*pastEndOfFile; }
__attribute__((noinline)) void illegalInstruction() { __asm__ volatile("ud2"); }
__attribute__((noinline)) void divideByZero() {
  __asm__ volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx"
                   ::: "eax", "ecx", "edx", "cc");
}
__attribute__((noinline)) void breakpoint() { __asm__ volatile("int3"); }
__attribute__((noinline)) void raiseTrap() { raise(SIGTRAP); }

// Runs body under a frame with the recording filter; true when the handler branch ran.
bool caughtUnder(void (*body)()) {
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, recordingFilter) == 0) {
    body();
    hostPopFrame(&frame);
    return false;
  }
  return true;
}

class Fault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Someone else owns SIGSEGV when a sanitizer runs without handle_segv=0.
    struct sigaction current{};
    sigaction(SIGSEGV, nullptr, &current);
    ownedElsewhere = (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL;
    hostFaultHandlersInstall();
    void* p = mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    noAccessPage = static_cast<volatile int*>(p);
    // A shared mapping of an empty file: touching it is SIGBUS.
    FILE* f = tmpfile();
    void* q = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fileno(f), 0);
    pastEndOfFile = static_cast<volatile char*>(q);
  }
  void SetUp() override {
    if (ownedElsewhere) GTEST_SKIP() << "fault signals are owned by another handler";
    seen = {};
    seenContext = false;
    innerFilterCalls = 0;
  }
  static bool ownedElsewhere;
};
bool Fault::ownedElsewhere = false;

struct FaultCase {
  const char* name;
  void (*body)();
  uint32_t code;
  int signal;
  bool addressInBody;  // the address names an instruction of the body itself
};

TEST_F(Fault, FilterSeesCodeAddressAndContextOfEachFault) {
  const FaultCase cases[] = {
      {"access violation", touchNoAccess, HOST_EXCEPTION_ACCESS_VIOLATION, SIGSEGV, true},
      {"page past end of file", touchPastEndOfFile, HOST_EXCEPTION_IN_PAGE_ERROR, SIGBUS, true},
      {"illegal instruction", illegalInstruction, HOST_EXCEPTION_ILLEGAL_INSTRUCTION, SIGILL, true},
      {"divide by zero", divideByZero, HOST_EXCEPTION_INT_DIVIDE_BY_ZERO, SIGFPE, true},
      {"int3", breakpoint, HOST_EXCEPTION_BREAKPOINT, SIGTRAP, true},
      {"raised trap", raiseTrap, HOST_EXCEPTION_BREAKPOINT, SIGTRAP, false},
  };
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  // Twice: a handled fault leaves the thread's signal mask as it was, so the same fault is
  // caught again rather than ending the process.
  for (int pass = 0; pass < 2; ++pass) {
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      volatile int stackMark = 0;
      ASSERT_TRUE(caughtUnder(c.body));
      sigset_t after;
      pthread_sigmask(SIG_BLOCK, nullptr, &after);
      EXPECT_EQ(sigismember(&after, c.signal), sigismember(&before, c.signal));
      EXPECT_EQ(seen.code, c.code);
      EXPECT_EQ(seen.signal, c.signal);
      EXPECT_EQ(seen.flags, 1u);
      uint64_t dataAddress = 0;
      if (c.body == touchNoAccess) dataAddress = reinterpret_cast<uint64_t>(noAccessPage);
      if (c.body == touchPastEndOfFile) dataAddress = reinterpret_cast<uint64_t>(pastEndOfFile);
      EXPECT_EQ(seen.dataAddress, dataAddress);
      ASSERT_TRUE(seenContext);
      EXPECT_EQ(seen.address, seenRip - (c.body == breakpoint ? 1 : 0));
      if (c.addressInBody) {
        auto start = reinterpret_cast<uint64_t>(c.body);
        EXPECT_GE(seen.address, start);
        EXPECT_LT(seen.address, start + 256);
      }
      // The stack pointer at the fault lies just below this frame, on the thread's stack.
      auto mark = reinterpret_cast<uint64_t>(&stackMark);
      EXPECT_LT(seenRsp, mark);
      EXPECT_GT(seenRsp, mark - (1u << 20));
    }
  }
}

// The frame a newly pushed frame would have as its outer one.
HostExceptionFrame* currentTop() {
  HostExceptionFrame probe;
  hostPushFrame(&probe, decliningFilter);
  HostExceptionFrame* top = probe.outer;
  hostPopFrame(&probe);
  return top;
}

TEST_F(Fault, OuterFrameTakesWhatInnerDeclines) {
  HostExceptionFrame* before = currentTop();
  HostExceptionFrame outer, inner;
  volatile bool outerHandler = false, innerHandler = false;
  if (HOST_FRAME_ENTER(outer, recordingFilter) == 0) {
    if (HOST_FRAME_ENTER(inner, decliningFilter) == 0) {
      touchNoAccess();
      hostPopFrame(&inner);
    } else {
      innerHandler = true;
    }
    hostPopFrame(&outer);
  } else {
    outerHandler = true;
  }
  EXPECT_TRUE(outerHandler);
  EXPECT_FALSE(innerHandler);
  EXPECT_EQ(innerFilterCalls, 1);
  EXPECT_EQ(seen.code, HOST_EXCEPTION_ACCESS_VIOLATION);
  // Taking the fault unwound the inner frame too.
  EXPECT_EQ(currentTop(), before);
  EXPECT_TRUE(caughtUnder(touchNoAccess));
  EXPECT_EQ(innerFilterCalls, 1);
  EXPECT_EQ(currentTop(), before);
}

TEST_F(Fault, FramesBelongToTheirThread) {
  // A thread with its own alternate stack catches its own fault; the frames of this
  // thread are not asked.
  HostExceptionFrame mine;
  volatile bool mineRan = false;
  if (HOST_FRAME_ENTER(mine, decliningFilter) == 0) {
    bool threadCaught = false;
    std::thread t([&] {
      hostAltStackForThread();
      threadCaught = caughtUnder(touchNoAccess);
    });
    t.join();
    EXPECT_TRUE(threadCaught);
    hostPopFrame(&mine);
  } else {
    mineRan = true;
  }
  EXPECT_FALSE(mineRan);
  EXPECT_EQ(innerFilterCalls, 0);
}

struct ChildCase {
  const char* mode;
  int status;           // exit status (128 + signal when ended by one)
  const char* filters;  // what the filters wrote, one line per call
};

TEST(FaultChild, WhatHappensWhenNoFrameTakesTheFault) {
  const ChildCase cases[] = {
      {"decline", 128 + SIGSEGV, "filter\n"},        // ends by the fault, after the filter ran
      {"filter-faults", 128 + SIGSEGV, "filter\n"},  // a fault inside the filter does not loop
      {"unhandled", 128 + SIGSEGV, "filter\nunhandled\n"},  // frames first, then the last chance
      {"trap-int3", 128 + SIGTRAP, ""},              // a trap does not recur by itself
      {"trap-raise", 128 + SIGTRAP, ""},
      {"own-handler", 42, ""},                       // a handler set before ours keeps the signal
      {"overflow", 0, ""},                           // the handler runs on the alternate stack
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string marker = testHomeDir() + "/marker-" + c.mode;
    std::string out;
    EXPECT_EQ(testRun({testProgram("faultprobe"), c.mode, marker}, &out), c.status);
    EXPECT_EQ(testReadFile(marker), c.filters);
    if (c.status == 0) {
      EXPECT_EQ(out, "caught\n");
    }
  }
}

int unhandledCalls;
int countingUnhandledFilter(HostExceptionPointers*) {
  ++unhandledCalls;
  return 0;
}

TEST_F(Fault, UnhandledFilterIsAskedOnlyAfterEveryFrame) {
  EXPECT_EQ(hostSetUnhandledFilter(countingUnhandledFilter), nullptr);
  EXPECT_TRUE(caughtUnder(touchNoAccess));
  EXPECT_EQ(unhandledCalls, 0);
  EXPECT_EQ(hostSetUnhandledFilter(nullptr), countingUnhandledFilter);
}

TEST(ReadMemory, StopsExactlyAtTheFirstUnreadableByte) {
  char* area = static_cast<char*>(
      mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  for (long i = 0; i < 2 * kPage; ++i) area[i] = static_cast<char>(i * 7);
  ASSERT_EQ(mprotect(area + 2 * kPage, kPage, PROT_NONE), 0);
  std::vector<char> buffer(3 * kPage);

  // Across a readable page boundary, then into the unreadable page.
  EXPECT_EQ(hostReadMemory(area + 100, buffer.data(), 2 * kPage - 200), uint64_t(2 * kPage - 200));
  EXPECT_EQ(memcmp(buffer.data(), area + 100, 2 * kPage - 200), 0);
  EXPECT_EQ(hostReadMemory(area + 100, buffer.data(), 3 * kPage), uint64_t(2 * kPage - 100));
  EXPECT_EQ(hostReadMemory(area + 2 * kPage, buffer.data(), 16), 0u);
  EXPECT_EQ(hostReadMemory(nullptr, buffer.data(), 16), 0u);
  munmap(area, 3 * kPage);
}

TEST(ProcessInfo, ProgramPathAndThreadId) {
  EXPECT_EQ(std::filesystem::path(hostProgramPath()).filename(), "host_test_fault");
  EXPECT_EQ(hostThreadId(), static_cast<uint32_t>(gettid()));
  uint32_t other = 0;
  std::thread([&] { other = hostThreadId(); }).join();
  EXPECT_NE(other, hostThreadId());
}

}  // namespace
