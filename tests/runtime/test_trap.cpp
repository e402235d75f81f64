// The termination handler: event 20 and the trap report "ORVZAVEL.TRP", from fabricated
// exception contexts (exact lines, a stack that ends part-way, several threads at once) and
// from real faults of a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/namespace.h"
#include "host/process.h"
#include "runtime/messages.h"
#include "tests/runtime/event_entries.h"
#include "tests/support/testenv.h"

namespace {

// mmap returns page-aligned memory and mprotect works on whole pages, so the readable part of a
// GuardedStack can end exactly on a page boundary.
constexpr size_t PAGE = 4096;
constexpr size_t HEADER_LINES = 27;  // up to and including "Stack:"

// A crashing child's faults must reach the host's handlers, under a sanitizer too.
const std::vector<std::string> FAULTS_TO_HOST = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};

// Eight digits is the minimum, not a limit: 0x42 becomes 00000042, while 0x1122334455667788 keeps
// all sixteen digits. Expected lines therefore grow with wide values, as the report's do.
std::string hex8(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%8.8llX", static_cast<unsigned long long>(value));
  return text;
}

// mkdtemp replaces the X's in the string's own buffer, so the pattern has to be a writable local.
// Reports are appended to an existing file, so each test needs a directory of its own.
std::string freshDirectory() {
  std::string pattern = testHomeDir() + "/trap-XXXXXX";
  return mkdtemp(pattern.data());
}

// Readable pages followed by one that is not; the readable bytes form a known pattern.
struct GuardedStack {
  uint8_t* base = nullptr;
  size_t readable = 0;
  explicit GuardedStack(size_t readablePages) : readable(readablePages * PAGE) {
    void* p = mmap(nullptr, readable + PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    base = static_cast<uint8_t*>(p);
    // Every 16 bytes run from 0x30 to 0x3E and end in 0x07. The last is unprintable, which makes
    // the text column show its '.' replacement. As the base is page-aligned, every 16-byte line of
    // the dump looks the same apart from its address.
    for (size_t i = 0; i < readable; ++i) base[i] = i % 16 == 15 ? 0x07 : 0x30 + i % 16;
    // From here on a read at end() or beyond it faults, which is how the tests make a stack stop
    // part-way.
    mprotect(base + readable, PAGE, PROT_NONE);
  }
  ~GuardedStack() { munmap(base, readable + PAGE); }
  uint64_t end() const { return reinterpret_cast<uint64_t>(base) + readable; }
};

struct FabricatedFault {
  HostExceptionRecord record{HOST_EXCEPTION_ACCESS_VIOLATION, 1, 0xDEADBEEF, 0x10, SIGSEGV};
  ucontext_t context{};
  // These point at the object's own members, so the object must outlive the handler call, and a
  // copy would still refer to the original.
  HostExceptionPointers pointers{&record, &context};
  explicit FabricatedFault(uint64_t stackPointer) {
    greg_t* g = context.uc_mcontext.gregs;
    // A value wider than 32 bits shows that the report does not cut registers to eight digits.
    g[REG_RAX] = static_cast<greg_t>(0x1122334455667788ull);
    g[REG_RBX] = 0x42;
    g[REG_RSP] = static_cast<greg_t>(stackPointer);
    g[REG_RIP] = 0xDEADBEEF;
    g[REG_EFL] = 0x246;
    // One register slot packs three selectors of 16 bits each: CS in the lowest, then GS, then FS.
    // The report must separate them into CS 33, GS 1234 and FS 5678.
    g[REG_CSGSFS] = static_cast<greg_t>(0x33 | (0x1234ull << 16) | (0x5678ull << 32));
  }
};

// Valid only for an address a multiple of 16 from the start of a GuardedStack; at any other the
// bytes would begin elsewhere in the pattern.
std::string patternLine(uint64_t address) {
  return hex8(address) +
         "  30 31 32 33  34 35 36 37  38 39 3A 3B  3C 3D 3E 07  *0123456789:;<=>.*";
}

std::string unreadableLine(uint64_t address) {
  return hex8(address) + "  ?? ?? ?? ??  ?? ?? ?? ??  ?? ?? ?? ??  ?? ?? ?? ??  *" +
         std::string(16, '?') + "*";
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Matches a whole line against a pattern in which 'H' stands for 8 to 16 hexadecimal
// digits, '#' for one decimal digit and '?' for any one character; each H's value is kept.
bool matches(const std::string& line, const char* pattern, std::vector<uint64_t>* values = nullptr) {
  size_t at = 0;
  for (const char* p = pattern; *p; ++p) {
    // The run of digits is taken greedily and never given back, so a pattern must not put a
    // hexadecimal digit straight after an H. A literal capital H cannot be matched at all.
    if (*p == 'H') {
      size_t start = at;
      while (at < line.size() && at - start < 16 && isHexDigit(line[at])) ++at;
      if (at - start < 8) return false;
      // Values are stored as they are found, so after a failed match the list may already hold
      // some.
      if (values) values->push_back(std::stoull(line.substr(start, at - start), nullptr, 16));
    } else if (*p == '#') {
      if (at >= line.size() || line[at] < '0' || line[at] > '9') return false;
      ++at;
    } else {
      if (at >= line.size() || (*p != '?' && line[at] != *p)) return false;
      ++at;
    }
  }
  // Text left over in the line counts as a mismatch.
  return at == line.size();
}

// A stack line as the report writes it; gives its address.
bool wellFormedStackLine(const std::string& line, uint64_t* address) {
  std::string pattern = "H  ";
  for (int group = 0; group < 4; ++group) pattern += "?? ?? ?? ??  ";
  pattern += "*" + std::string(16, '?') + "*";
  std::vector<uint64_t> values;
  if (!matches(line, pattern.c_str(), &values)) return false;
  for (size_t i = 0; i < 16; ++i) {
    // Skips the address and its two blanks, then three characters per byte plus one more blank per
    // finished group of four. Byte 5 is thus 15 + 1 = 16 characters into the dump.
    size_t at = line.find("  ") + 2 + 3 * i + i / 4;
    std::string byte = line.substr(at, 2);
    if (byte != "??" && !(isHexDigit(byte[0]) && isHexDigit(byte[1]))) return false;
  }
  *address = values[0];
  return true;
}

// The handler takes no path and writes its report to the current directory. The fixture therefore
// moves the whole process into a fresh directory and back again, which other tests in the same
// process rely on.
class TrapReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hostAttach(), 0u);
    previous = std::filesystem::current_path();
    directory = freshDirectory();
    std::filesystem::current_path(directory);
  }
  void TearDown() override { std::filesystem::current_path(previous); }
  std::vector<std::string> reportLines() { return testLines(testReadFile(directory + "/ORVZAVEL.TRP")); }

  std::filesystem::path previous;
  std::string directory;
};

TEST_F(TrapReport, WritesTheReportLineByLineAndEndsTheStackAtTheFirstUnreadableByte) {
  GuardedStack stack(1);
  uint64_t sp = stack.end() - 59;  // rounded down to end - 64, less 128: 12 readable lines
  FabricatedFault fault(sp);
  // Other tests here log the same event, so only the difference counts.
  size_t eventsBefore = eventEntries(ORV_EVENT_EXCEPTION).size();
  EXPECT_EQ(OrvTermHandler(&fault.pointers), 0);

  std::vector<std::string> lines = reportLines();
  // Twelve readable lines, from end - 192 up to end, plus one line of question marks at which the
  // dump stops.
  ASSERT_EQ(lines.size(), HEADER_LINES + 13);
  const std::vector<std::string> expected = {
      std::string(80, '='),
      "",
      "QEX ZAVEL exception handler Version 6.0 (2002)",
      std::string(46, '-'),
      "",
      "(time)",
      "",
      std::string("Module:    ") + hostProgramPath(),
      "",
      "Processid:           " + hex8(hostSelfPid()),
      "",
      "Threadid:            " + hex8(hostThreadNumber()),
      "",
      "Exception code:      C0000005",
      "Exception flags:     00000001",
      "Exception address:   DEADBEEF",
      "Context flags:       00010007",
      "",
      "EAX:1122334455667788  EBX:00000042  ECX:00000000  EDX:00000000  EBP:00000000",
      "",
      "ESI:00000000  EDI:00000000" + std::string(30, ' ') + "ESP:" + hex8(sp),
      "",
      " DS:00000000   ES:00000000   FS:00005678   GS:00001234   SS:00000000",
      "",
      " CS:00000033  EIP:DEADBEEF  FLG:00000246",
      "",
      "Stack:",
  };
  for (size_t i = 0; i < HEADER_LINES; ++i) {
    // The clock cannot be predicted, so this one line is checked for its shape only; "(time)"
    // merely marks its place.
    if (expected[i] == "(time)") {
      EXPECT_TRUE(matches(lines[i], "The system detected an exception at ##:##:##  ##/##/##"))
          << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    }
  }
  uint64_t first = stack.end() - 192;
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(lines[HEADER_LINES + i], patternLine(first + 16 * i));
  EXPECT_EQ(lines.back(), unreadableLine(stack.end()));
  // The last line needs its line end too, or the next report appended would start in the middle of
  // it.
  EXPECT_EQ(testReadFile(directory + "/ORVZAVEL.TRP").back(), '\n');

  std::vector<EventEntry> events = eventEntries(ORV_EVENT_EXCEPTION);
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(events.back().strings, std::vector<std::string>{hostProgramPath()});
  // The second entry point writes the same report but returns 1 where OrvTermHandler returned 0.
  // The file grows from 40 lines to 80.
  EXPECT_EQ(OrvTermHandlerExec(&fault.pointers), 1);
  EXPECT_EQ(reportLines().size(), 2 * lines.size());  // appended, not replaced
}

TEST_F(TrapReport, BreakpointAndSingleStepLeaveNothing) {
  GuardedStack stack(1);
  size_t eventsBefore = eventEntries(ORV_EVENT_EXCEPTION).size();
  for (uint32_t code : {HOST_EXCEPTION_BREAKPOINT, HOST_EXCEPTION_SINGLE_STEP}) {
    // The stack pointer lies well inside readable memory, so a missing report can only come from
    // the exception code.
    FabricatedFault fault(stack.end() - 512);
    fault.record.code = code;
    EXPECT_EQ(OrvTermHandler(&fault.pointers), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(directory + "/ORVZAVEL.TRP"));
  EXPECT_EQ(eventEntries(ORV_EVENT_EXCEPTION).size(), eventsBefore);
}

TEST_F(TrapReport, ThreadsAtOnceEachAppendAWholeReport) {
  // The dump starts at base + 256 - 128 and takes 400 * 16 = 6400 bytes, so it ends at offset
  // 6528. That is inside two pages of 4096 but beyond one.
  GuardedStack stack(2);  // room for all 400 stack lines
  constexpr int THREADS = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&stack] {
      FabricatedFault fault(reinterpret_cast<uint64_t>(stack.base) + 256);
      OrvTermHandler(&fault.pointers);
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<std::string> lines = reportLines();
  const size_t reportSize = HEADER_LINES + 400;
  ASSERT_EQ(lines.size(), THREADS * reportSize);
  std::set<std::string> threadIds;
  for (int t = 0; t < THREADS; ++t) {
    // Each report must fill one unbroken block of 427 lines. Lines mixed in from another thread
    // would break the separator or the address sequence checked below.
    const std::string* report = &lines[t * reportSize];
    EXPECT_EQ(report[0], std::string(80, '='));
    threadIds.insert(report[11]);
    uint64_t first = (reinterpret_cast<uint64_t>(stack.base) + 256) - 128;
    for (size_t i = 0; i < 400; ++i)
      ASSERT_EQ(report[HEADER_LINES + i], patternLine(first + 16 * i)) << "report " << t;
  }
  EXPECT_EQ(threadIds.size(), static_cast<size_t>(THREADS));
}

TEST(TrapReportOfAChild, AFaultInsideAFrameIsReportedAndStillEndsTheProcess) {
  std::string directory = freshDirectory();
  // The report and the event name the program by its resolved path, so the expected string has to
  // be resolved as well.
  std::string program = std::filesystem::canonical(testProgram("crasher")).string();
  size_t eventsBefore = eventEntries(ORV_EVENT_EXCEPTION).size();
  // The handler only reports; the child must still die of its signal, which shows here as 128 plus
  // the signal number.
  EXPECT_EQ(testRun({program, directory, "segv"}, nullptr, FAULTS_TO_HOST), 128 + SIGSEGV);

  std::vector<std::string> lines = testLines(testReadFile(directory + "/ORVZAVEL.TRP"));
  ASSERT_GT(lines.size(), HEADER_LINES);
  EXPECT_EQ(lines[0], std::string(80, '='));
  EXPECT_EQ(lines[2], "QEX ZAVEL exception handler Version 6.0 (2002)");
  EXPECT_EQ(lines[3], std::string(46, '-'));
  EXPECT_EQ(lines[7], "Module:    " + program);
  EXPECT_EQ(lines[13], "Exception code:      C0000005");
  EXPECT_TRUE(matches(lines[18], "EAX:H  EBX:H  ECX:H  EDX:H  EBP:H")) << lines[18];
  // Receives the three values of the line in order, ESI, EDI and ESP, so the stack pointer is
  // esp[2].
  std::vector<uint64_t> esp;
  ASSERT_TRUE(matches(lines[20], ("ESI:H  EDI:H" + std::string(30, ' ') + "ESP:H").c_str(), &esp))
      << lines[20];
  EXPECT_TRUE(matches(lines[24], " CS:H  EIP:H  FLG:H")) << lines[24];
  EXPECT_EQ(lines[26], "Stack:");

  // The dump starts 128 bytes below the stack pointer rounded down to 32: an ESP of 0x1010F gives
  // 0x10100 and then 0x10080.
  uint64_t expectedAddress = (esp[2] & ~uint64_t{31}) - 128;
  size_t stackLines = lines.size() - HEADER_LINES;
  // A real stack may become unreadable before the limit of 400 lines, so fewer are accepted.
  EXPECT_LE(stackLines, 400u);
  // The contents of a real stack are unknown, so each line is checked only for its form and for an
  // address 16 above the one before.
  for (size_t i = HEADER_LINES; i < lines.size(); ++i, expectedAddress += 16) {
    uint64_t address = 0;
    ASSERT_TRUE(wellFormedStackLine(lines[i], &address)) << lines[i];
    ASSERT_EQ(address, expectedAddress) << lines[i];
  }

  std::vector<EventEntry> events = eventEntries(ORV_EVENT_EXCEPTION);
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(events.back().strings, std::vector<std::string>{program});
}

// The fault comes while the faulting thread holds the heap's lock: the handler must write
// its event and report without the heap, stdio or the zone lookup, and the process end.
TEST(TrapReportOfAChild, AFaultInsideTheHeapIsReportedAndEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  // GTEST_SKIP returns from the test, so in such a build the rest is compiled but does not run.
  GTEST_SKIP() << "the sanitizer owns the allocator the probe would stand in for";
#endif
  std::string directory = freshDirectory();
  std::string program = std::filesystem::canonical(testProgram("crasher")).string();
  size_t eventsBefore = eventEntries(ORV_EVENT_EXCEPTION).size();
  // A handler that allocated memory would wait for a lock its own thread holds, and the child
  // would never reach this exit status.
  EXPECT_EQ(testRun({program, directory, "segv-in-heap"}, nullptr, FAULTS_TO_HOST), 128 + SIGSEGV);
  std::vector<std::string> lines = testLines(testReadFile(directory + "/ORVZAVEL.TRP"));
  ASSERT_GT(lines.size(), HEADER_LINES);
  EXPECT_EQ(lines[13], "Exception code:      C0000005");
  std::vector<EventEntry> events = eventEntries(ORV_EVENT_EXCEPTION);
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(events.back().strings, std::vector<std::string>{program});
}

TEST(TrapReportOfAChild, ABreakpointLeavesNeitherEventNorReport) {
  std::string directory = freshDirectory();
  size_t eventsBefore = eventEntries(ORV_EVENT_EXCEPTION).size();
  // The handler leaves no trace of a breakpoint, yet the signal still ends the child, hence
  // SIGTRAP in the status.
  EXPECT_EQ(testRun({testProgram("crasher"), directory, "breakpoint"}, nullptr, FAULTS_TO_HOST), 128 + SIGTRAP);
  EXPECT_FALSE(std::filesystem::exists(directory + "/ORVZAVEL.TRP"));
  EXPECT_EQ(eventEntries(ORV_EVENT_EXCEPTION).size(), eventsBefore);
}

}  // namespace
