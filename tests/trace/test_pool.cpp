// The pool code: header checks that refuse impossible sizes before anything is placed,
// appending with wrap and entry numbers, the writer's open of a pool file (kept, set aside,
// refused), and the pipe protocol against a running writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/msgqueue.h"
#include "host/pipes.h"
#include "tests/trace/trace_support.h"
#include "trace/numbers.h"
#include "trace/pipe.h"
#include "trace/pool.h"

namespace {

// A pool image in memory: header texts as given, binary pointer copy equal to the text.
std::vector<uint8_t> makeImage(const char* count, const char* length, uint64_t bytes,
                               const char* writePointer = "00000000") {
  // Starts from zeros so that the record slots read as unused, then writes the header's texts over
  // a fill of '0' characters. An image shorter than the header is returned as zeros, since the
  // header would not fit into it.
  std::vector<uint8_t> image(bytes, 0);
  if (bytes < TRACE_POOL_HEADER_SIZE) return image;
  auto* header = reinterpret_cast<TracePoolHeader*>(image.data());
  std::memset(header, '0', sizeof *header);
  std::memcpy(header->identifier, "ORVTRACE", 8);
  std::memcpy(header->recordCount, count, 8);
  std::memcpy(header->recordLength, length, 4);
  std::memcpy(header->writePointer, writePointer, 8);
  uint32_t copy = static_cast<uint32_t>(OrvHexToNumber(writePointer, 8));
  std::memcpy(&header->writePointerCopy, &copy, 4);
  header->wrap = '0';
  return image;
}

// A header and image size with the fault expected for them. Sound rows must describe 4 records of
// 64, because the test checks the view for these numbers.
struct GeometryCase {
  const char* name;
  const char* count;
  const char* length;
  uint64_t bytes;
  uint32_t fault;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class PoolGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(PoolGeometry, ImpossibleHeadersAreRefused) {
  const GeometryCase& c = GetParam();
  std::vector<uint8_t> image = makeImage(c.count, c.length, c.bytes);
  TracePoolView view{};
  EXPECT_EQ(tracePoolCheckGeometry(image.data(), image.size(), &view), c.fault)
      << tracePoolFaultText(tracePoolCheckGeometry(image.data(), image.size(), &view));
  if (c.fault == TRACE_POOL_SOUND) {
    EXPECT_EQ(view.records, 4u);
    EXPECT_EQ(view.recordLength, 64u);
  }
}

// An image needs 128 bytes of header plus count times length. Five records of 64 need 448 bytes
// and find 384, while 100 bytes too many do no harm. 99999999 times 1088 is about 108.8 billion,
// more than 32 bits can hold. 00A0 is refused because the length is decimal.
const GeometryCase kGeometry[] = {
    {"Sound", "00000004", "0064", 128 + 4 * 64, TRACE_POOL_SOUND},
    {"LongerImageIsSound", "00000004", "0064", 128 + 4 * 64 + 100, TRACE_POOL_SOUND},
    {"ShorterThanHeader", "00000004", "0064", 100, TRACE_POOL_TOO_SHORT},
    {"NoRecords", "00000000", "0064", 128 + 256, TRACE_POOL_BAD_COUNT},
    {"CountNotDigits", "0000000X", "0064", 128 + 256, TRACE_POOL_BAD_COUNT},
    {"LengthBelow64", "00000004", "0063", 128 + 256, TRACE_POOL_BAD_LENGTH},
    {"LengthAbove1088", "00000004", "1089", 128 + 4 * 1089, TRACE_POOL_BAD_LENGTH},
    {"LengthNotDigits", "00000004", "00A0", 128 + 256, TRACE_POOL_BAD_LENGTH},
    {"RecordsPastTheEnd", "00000005", "0064", 128 + 4 * 64, TRACE_POOL_SIZE_PAST_END},
    {"HugeCount", "99999999", "1088", 128 + 4 * 64, TRACE_POOL_SIZE_PAST_END},
};
INSTANTIATE_TEST_SUITE_P(Headers, PoolGeometry, ::testing::ValuesIn(kGeometry),
                         [](const auto& info) { return std::string(info.param.name); });

// The geometry check does not look at the write pointer, so each image still passes as sound and
// the append itself has to refuse it. The whole image is compared afterwards, because a refusal
// must not change the header either.
TEST(PoolAppend, DamagedWritePointersRefuseTheRecordAndWriteNothing) {
  struct Case {
    const char* text;
    int32_t copyDelta;
  } cases[] = {
      {"00000040", 64},   // text and binary copy disagree
      {"00000140", 0},    // past N x L (256)
      {"00000041", 0},    // not a multiple of L
      {"0000004G", 0},    // not hexadecimal
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = makeImage("00000004", "0064", 128 + 256, "00000000");
    auto* header = reinterpret_cast<TracePoolHeader*>(image.data());
    std::memcpy(header->writePointer, c.text, 8);
    // In the first row the copy becomes 64 + 64 = 128, itself a possible pointer, so only the
    // disagreement is wrong. In the other rows the copy follows the text, which leaves the text's
    // own fault.
    uint32_t copy = static_cast<uint32_t>(OrvHexToNumber(c.text, 8)) + c.copyDelta;
    std::memcpy(&header->writePointerCopy, &copy, 4);
    TracePoolView view{};
    ASSERT_EQ(tracePoolCheckGeometry(image.data(), image.size(), &view), TRACE_POOL_SOUND);
    std::vector<uint8_t> before = image;
    std::string record(64, 'R');
    EXPECT_EQ(tracePoolAppend(view, record.data()), 6u) << c.text;
    EXPECT_EQ(image, before) << c.text;
  }
}

// Three slots take five records, a to e. After the third the pointer stands at 192, the end; only
// the fourth append goes back to slot 0 and sets the wrap code to '1', which then stays. Slot 2
// keeps c.
TEST(PoolAppend, WrapsToSlotZeroAndPostsTheSlotAndWrapCode) {
  std::vector<uint8_t> image = makeImage("00000003", "0064", 128 + 3 * 64);
  TracePoolView view{};
  ASSERT_EQ(tracePoolCheckGeometry(image.data(), image.size(), &view), TRACE_POOL_SOUND);
  HostWindow window = 0;
  ASSERT_EQ(hostMessageQueueCreate(&window), 0u);
  auto* header = tracePoolHeader(view);
  uint16_t message = 1234;
  std::memcpy(&header->notifyMessage, &message, 2);
  std::memcpy(&header->notifyWindow, &window, 4);
  const uint64_t expectedSlot[] = {0, 64, 128, 0, 64};
  const char expectedWrap[] = {'0', '0', '0', '1', '1'};
  for (int i = 0; i < 5; ++i) {
    std::string record(64, static_cast<char>('a' + i));
    ASSERT_EQ(tracePoolAppend(view, record.data()), 0u);
    EXPECT_EQ(header->wrap, expectedWrap[i]);
    uint32_t copy = 0;
    std::memcpy(&copy, &header->writePointerCopy, 4);
    EXPECT_EQ(copy, expectedSlot[i] + 64);
    EXPECT_EQ(OrvHexToNumber(header->writePointer, 8), copy);
    HostMessage got{};
    // A wait of 0 is enough because the message has been posted by the time the append returns. It
    // carries the offset of the slot just written, not the new write pointer.
    ASSERT_EQ(hostGetMessage(window, &got, 0), 0u);
    EXPECT_EQ(got.message, 1234u);
    EXPECT_EQ(got.wParam, expectedSlot[i]);
    EXPECT_EQ(got.lParam, static_cast<uint64_t>(expectedWrap[i]));
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data()) + 128, 64), std::string(64, 'd'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data()) + 192, 64), std::string(64, 'e'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data()) + 256, 64), std::string(64, 'c'));
  EXPECT_EQ(hostMessageQueueDestroy(window), 0u);
}

TEST(PoolAppend, NextWriteNoRunsFromFFFFTo0000) {
  std::vector<uint8_t> image = makeImage("00000003", "0064", 128 + 3 * 64);
  TracePoolView view{};
  ASSERT_EQ(tracePoolCheckGeometry(image.data(), image.size(), &view), TRACE_POOL_SOUND);
  std::memcpy(tracePoolHeader(view)->nextWriteNo, "FFFE", 4);
  const char* expected[] = {"FFFF", "0000", "0001"};
  for (const char* next : expected) {
    // Appending and counting are separate steps, so the number can be advanced here without a
    // record. As it rolls over after FFFF, the highest number in a pool need not belong to the
    // newest record.
    tracePoolAdvanceWriteNo(view);
    EXPECT_EQ(std::string(tracePoolHeader(view)->nextWriteNo, 4), next);
  }
}

// A value too wide for its field loses its leading digits instead of running over the field:
// 123456 in 4 places gives 3456. Reading is strict, so a blank between digits fails the whole
// field.
TEST(Numbers, FixedWidthTextKeepsTheLastDigits) {
  char text[9] = {};
  OrvNumberToDec(123456, text, 4);
  EXPECT_EQ(std::string(text, 4), "3456");
  OrvNumberToHex(0x1ABCDEF, text, 8);
  EXPECT_EQ(std::string(text, 8), "01ABCDEF");
  EXPECT_EQ(OrvHexToNumber("00ff", 4), 0xFFu);
  uint64_t value = 0;
  EXPECT_FALSE(traceDecField("12 4", 4, &value));
  EXPECT_TRUE(traceHexField("aB09", 4, &value));
  EXPECT_EQ(value, 0xAB09u);
}

// ---- The writer's open of a pool file ----

class PoolFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testHomeDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/ORVLOG.LOG";
  }
  // Opens under the log pool's mapping name, so only one pool opened through here can exist at a
  // time; a test has to close it before it opens again.
  uint32_t open(TracePool* pool, uint32_t records = 8, uint32_t length = 150) {
    TracePoolSetup setup = {LOG_POOL_MAPPING, LOG_POOL_IDENTIFIER, path_.c_str(), records, length,
                            "WORKGRP1"};
    return tracePoolOpen(setup, pool);
  }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the pool is opened.
  void writeFile(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string dir_, path_;
};

TEST_F(PoolFile, NewFileGetsAFreshHeaderAndItsFullSize) {
  TracePool pool{};
  ASSERT_EQ(open(&pool), 0u);
  EXPECT_FALSE(pool.keptFile);
  tracePoolClose(&pool);
  PoolImage image = poolImageFromFile(path_);
  ASSERT_EQ(image.bytes.size(), 128u + 8 * 150);
  // The header mixes characters and binary values: the running flag at 44, message and window from
  // 46 and the pointer copy at 53 are binary zeros, while 45 and the wrap code hold the character
  // '0'.
  EXPECT_EQ(image.field(0, 44), "ORVLOG  000000080150000000000000000000000000");
  EXPECT_EQ(image.bytes[44], 0);  // running
  EXPECT_EQ(image.bytes[45], '0');
  EXPECT_EQ(image.field(46, 6), std::string(6, '\0'));  // message and window
  EXPECT_EQ(image.wrap(), '0');
  EXPECT_EQ(image.field(53, 4), std::string(4, '\0'));
  EXPECT_EQ(image.field(57, 8), "WORKGRP1");
  EXPECT_EQ(image.bytes[65], 4);
  EXPECT_EQ(image.bytes[66], 0);
  EXPECT_EQ(image.field(67, 61), std::string(61, '\0'));
  EXPECT_EQ(image.record(0), std::string(150, '\0'));
}

TEST_F(PoolFile, ValidFileIsKeptWithItsOwnGeometry) {
  TracePool pool{};
  ASSERT_EQ(open(&pool, 4, 64), 0u);
  std::string record(64, 'K');
  ASSERT_EQ(tracePoolAppend(pool.view, record.data()), 0u);
  tracePoolAdvanceWriteNo(pool.view);
  // Left set at the close, so that the next open has to clear it while it keeps the records, the
  // write pointer and the entry number.
  tracePoolHeader(pool.view)->running = 1;
  tracePoolClose(&pool);

  // The file's geometry wins over the settings, because its records were laid out at a length of
  // 64 and could not be found again at steps of 150.
  ASSERT_EQ(open(&pool, 512, 150), 0u);  // the writer's settings differ
  EXPECT_TRUE(pool.keptFile);
  EXPECT_EQ(pool.view.records, 4u);
  EXPECT_EQ(pool.view.recordLength, 64u);
  EXPECT_EQ(tracePoolHeader(pool.view)->running, 0);
  tracePoolClose(&pool);
  PoolImage image = poolImageFromFile(path_);
  EXPECT_EQ(image.writePointer(), "00000040");
  EXPECT_EQ(image.nextWriteNo(), "0001");
  EXPECT_EQ(image.record(0), record);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ORVLOG.BAK"));
}

struct InvalidCase {
  const char* name;
  const char* identifier;
  const char* count;
  const char* length;
  uint64_t bytes;
};

// Each round leaves a .BAK file, so from the second on the file set aside has to replace an older
// one. The first row is wrong only in its identifier, which shows that a pool of the other kind is
// not taken over.
TEST_F(PoolFile, InvalidFilesAreSetAsideAndReplaced) {
  const InvalidCase cases[] = {
      {"TraceFileAsLogFile", "ORVTRACE", "00000004", "0064", 128 + 256},
      {"RecordLengthBelow64", "ORVLOG  ", "00000004", "0012", 128 + 256},
      {"RecordsPastTheFile", "ORVLOG  ", "00100000", "0064", 128 + 256},
  };
  for (const InvalidCase& c : cases) {
    std::vector<uint8_t> image = makeImage(c.count, c.length, c.bytes);
    std::memcpy(image.data(), c.identifier, 8);
    std::string bytes(image.begin(), image.end());
    writeFile(bytes);
    TracePool pool{};
    ASSERT_EQ(open(&pool), 0u) << c.name;
    EXPECT_FALSE(pool.keptFile) << c.name;
    EXPECT_EQ(pool.view.records, 8u);
    tracePoolClose(&pool);
    EXPECT_EQ(testReadFile(dir_ + "/ORVLOG.BAK"), bytes) << c.name;
    EXPECT_EQ(poolImageFromFile(path_).field(0, 20), "ORVLOG  000000080150") << c.name;
  }
}

TEST_F(PoolFile, ShortOrBusyFilesCannotBeOpened) {
  TracePool pool{};
  for (size_t size : {size_t(100), size_t(0)}) {  // an empty file that was there is no new one
    // Files shorter than the header are refused with 13 and, unlike the invalid ones above,
    // neither set aside nor replaced.
    writeFile(std::string(size, '0'));
    EXPECT_EQ(open(&pool), 13u) << size;
    EXPECT_EQ(testReadFile(path_), std::string(size, '0')) << "left as it was";
  }

  std::filesystem::remove(path_);
  ASSERT_EQ(open(&pool), 0u);
  TracePool second{};
  // The mapping name is a different one here, so it is the file already in use that makes this
  // open fail.
  TracePoolSetup other = {TRACE_POOL_MAPPING, LOG_POOL_IDENTIFIER, path_.c_str(), 8, 150, ""};
  EXPECT_EQ(tracePoolOpen(other, &second), static_cast<uint32_t>(HOST_ERROR_SHARING_VIOLATION));
  // The pool's mapping is taken: an open on a file of its own fails and makes no file.
  std::string elsewhere = dir_ + "/ORVLOG!!.DAT";
  TracePoolSetup twin = {LOG_POOL_MAPPING, LOG_POOL_IDENTIFIER, elsewhere.c_str(), 8, 150, ""};
  EXPECT_EQ(tracePoolOpen(twin, &second), static_cast<uint32_t>(HOST_ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  tracePoolClose(&pool);
}

TEST(PoolMemory, PoolWithoutFileLivesInAMapping) {
  TracePoolSetup setup = {TRACE_POOL_MAPPING, TRACE_POOL_IDENTIFIER, "", 16, 394, "WG"};
  TracePool pool{};
  ASSERT_EQ(tracePoolOpen(setup, &pool), 0u);
  // A descriptor of -1 marks a pool without a file, whose contents are reached through the
  // mapping's name. Closing the pool ends that name as well, as the failed open at the end shows.
  EXPECT_EQ(pool.fd, -1);
  PoolImage image = poolImageFromMapping(TRACE_POOL_MAPPING);
  EXPECT_EQ(image.bytes.size(), 128u + 16 * 394);
  EXPECT_EQ(image.field(0, 20), "ORVTRACE000000160394");
  EXPECT_EQ(image.field(57, 8), std::string("WG\0\0\0\0\0\0", 8)) << "zeros after the supervisor's suffix";
  TracePool twin{};
  EXPECT_EQ(tracePoolOpen(setup, &twin), static_cast<uint32_t>(HOST_ERROR_ALREADY_EXISTS));
  tracePoolClose(&pool);
  EXPECT_EQ(hostOpenObject(TRACE_POOL_MAPPING, HOST_OBJECT_MAPPING), HOST_NO_HANDLE);
}

// ---- The pipe ----

TEST(TracePipe, AnswersEveryCommandAsItsProtocolSays) {
  std::string logPath = testHomeDir() + "/pipe-ORVLOG.LOG";
  TestWriter writer("PIPE", {logPath, 8, 150}, {"-", 8, 394});
  ASSERT_TRUE(writer.started());

  char tracePath[TRACE_PIPE_NAME_ANSWER], logName[TRACE_PIPE_NAME_ANSWER];
  ASSERT_EQ(tracePipeAskNames(tracePath, logName), 0u);
  EXPECT_EQ(tracePath[0], '\0');  // the trace pool lives in memory
  EXPECT_EQ(std::string(logName), logPath);

  int fd = -1;
  ASSERT_EQ(hostPipeOpen(TRACE_PIPE_NAME, TRACE_PIPE_WAIT_MS, &fd), 0u);
  uint8_t answer[2000];
  uint32_t length = 0;
  // A command is a message of exactly four bytes. Command 3 asks for neither name and is still
  // answered, with zeros of a fixed length, so the client does not wait in vain.
  uint32_t three = 3;
  ASSERT_EQ(hostPipeWrite(fd, &three, 4), 0u);
  ASSERT_EQ(hostPipeRead(fd, answer, sizeof answer, &length, 10000), 0u);
  EXPECT_EQ(length, TRACE_PIPE_OTHER_ANSWER);
  EXPECT_EQ(std::vector<uint8_t>(answer, answer + length), std::vector<uint8_t>(length, 0));
  // A message of another length, an empty one too, is not answered; the conversation goes on.
  uint16_t shortMessage = 1;
  ASSERT_EQ(hostPipeWrite(fd, &shortMessage, 2), 0u);
  ASSERT_EQ(hostPipeWrite(fd, &shortMessage, 0), 0u);
  // Had one of the two short messages been answered, the read below would get that answer first;
  // instead it gets the log pool's path for command 2.
  uint32_t two = 2;
  ASSERT_EQ(hostPipeWrite(fd, &two, 4), 0u);
  ASSERT_EQ(hostPipeRead(fd, answer, sizeof answer, &length, 10000), 0u);
  EXPECT_EQ(length, TRACE_PIPE_NAME_ANSWER);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer)), logPath);
  // The end command gets no answer; the conversation is closed from the other side, so the read
  // fails with a broken pipe.
  uint32_t end = TRACE_PIPE_END;
  ASSERT_EQ(hostPipeWrite(fd, &end, 4), 0u);
  EXPECT_EQ(hostPipeRead(fd, answer, sizeof answer, &length, 10000),
            static_cast<uint32_t>(HOST_ERROR_BROKEN_PIPE));
  hostPipeCloseClient(fd);

  // The next client is served after the last one ended.
  ASSERT_EQ(tracePipeAskNames(tracePath, logName), 0u);
  EXPECT_EQ(writer.stop(), 0);
}

TEST(TracePipe, SecondServerIsRefusedAndNoServerMeansNotFound) {
  int fd = -1;
  EXPECT_EQ(hostPipeOpen(TRACE_PIPE_NAME, 0, &fd), static_cast<uint32_t>(HOST_ERROR_FILE_NOT_FOUND));
  HostPipeServer first{}, second{};
  ASSERT_EQ(hostPipeCreate(TRACE_PIPE_NAME, &first), 0u);
  // One server at a time can own the name. Both failed creates leave second without a pipe, so
  // only first is closed.
  EXPECT_EQ(hostPipeCreate(TRACE_PIPE_NAME, &second), static_cast<uint32_t>(HOST_ERROR_PIPE_BUSY));
  EXPECT_EQ(hostPipeCreate("TRCPOOL.ORV", &second), static_cast<uint32_t>(HOST_ERROR_INVALID_NAME));
  hostPipeClose(&first);
}

}  // namespace
