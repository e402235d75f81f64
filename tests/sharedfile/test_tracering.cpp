// Trace ring: records wrap with the tail on a length byte, a dump holds the header and the
// ring as it lies and reads back whole, and no more than ten dumps are written in a run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sharedfile/server/tracering.h"
#include "tests/sharedfile/faultfiles.h"
#include "tests/support/testenv.h"

namespace {

// A request's two records: 14 and 7 bytes.
void traceRequest(TraceRing* r, uint8_t n) {
  uint8_t request[13] = {TRACE_REQUEST, 'G', 'N', n};
  uint8_t reply[6] = {TRACE_REPLY, n};
  TracePutRecord(r, request, sizeof request);
  TracePutRecord(r, reply, sizeof reply);
}

}  // namespace

TEST(TraceRing, WrapKeepsTheLastRequestsAndTheTailOnALengthByte) {
  TraceRing r;
  InitTraceRing(&r, 256);
  for (uint8_t n = 0; n < 40; n++) {
    traceRequest(&r, n);
    // Walking the records from the tail ends exactly at the head.
    uint32_t at = r.tail, steps = 0;
    while (at != r.head && steps < 256) {
      at = (at + r.bytes[at] + 1) % r.size;
      steps++;
    }
    ASSERT_EQ(at, r.head) << "after request " << int(n);
  }
  // 256 bytes hold 12 whole requests of 21 bytes.
  uint32_t held = (r.head + r.size - r.tail) % r.size;
  EXPECT_GE(held, 12u * 21u);
  EXPECT_LT(held, 13u * 21u + 14u);
}

TEST(TraceRing, DumpReadsBackWholeAndStopsAfterTen) {
  ASSERT_NE("", freshDirectory("tracering"));
  FileLayer layer;
  InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
  layer.serving = true;
  TraceRing r;
  InitTraceRing(&r, 300);
  for (uint8_t n = 0; n < 20; n++) traceRequest(&r, n);
  std::string name = TraceDumpName("", 0, 1234);
  EXPECT_EQ(12u, name.size());  // HHMMSS34.TRC
  EXPECT_EQ("34.TRC", name.substr(6));
  bool written = false;
  ASSERT_EQ(0u, DumpTraceRing(&r, &layer, name, &written));
  ASSERT_TRUE(written);
  std::string bytes = testReadFile(name);
  ASSERT_EQ(TRACE_HEADER_SIZE + 300u, bytes.size());
  TraceDumpHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(0, std::memcmp(h.magic, "&TRA", 4));
  EXPECT_EQ(300, h.size);
  EXPECT_EQ(r.tail, h.tail);
  EXPECT_EQ(r.head, h.head);
  EXPECT_EQ(0, std::memcmp(bytes.data() + TRACE_HEADER_SIZE, r.bytes.get(), 300));
  for (int i = 1; i < 10; i++) {
    ASSERT_EQ(0u, DumpTraceRing(&r, &layer, "D" + std::to_string(i) + ".TRC", &written));
    EXPECT_TRUE(written);
  }
  ASSERT_EQ(0u, DumpTraceRing(&r, &layer, "ELEVENTH.TRC", &written));
  EXPECT_FALSE(written);
  EXPECT_EQ("", testReadFile("ELEVENTH.TRC"));
}
