// Helpers of the trace tests: a stand-in trace writer run as a child program and told by
// named events when to stop, a pool image read back from its file or live mapping, and the
// written records of a pool file counted.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/objects.h"
#include "host/spawn.h"
#include "portability/threads.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "trace/pool.h"

inline HostHandle testEvent(const std::string& name) {
  HostHandle event = hostCreateEvent(name.c_str(), true, false, nullptr);
  EXPECT_NE(event, HOST_NO_HANDLE) << name;
  return event;
}

// Waits for an event while the child runs; false when it ended first or 60 s went by.
inline bool waitWhileRunning(HostHandle event, TestChild& child) {
  for (int i = 0; i < 600; ++i) {
    if (hostWaitObject(event, 100) == 0) return true;
    if (hostChildWait(&child.child, 0) == 0) return hostWaitObject(event, 0) == 0;
  }
  return false;
}

struct PoolSpec {
  std::string path = "-";  // "-" no file; for the trace pool "off": none at all
  uint32_t records = 512;
  uint32_t recordLength = 150;
};

class TestWriter {
 public:
  TestWriter(const std::string& tag, const PoolSpec& log, const PoolSpec& trace, bool hold = false)
      : tag_(tag), ready_(testEvent(tag + ".READY")), stop_(testEvent(tag + ".STOP")),
        holding_(testEvent(tag + ".HOLDING")) {
    child_ = std::make_unique<TestChild>(
        "tracewriter",
        std::vector<std::string>{tag, log.path, trace.path, std::to_string(log.records),
                                 std::to_string(log.recordLength), std::to_string(trace.records),
                                 std::to_string(trace.recordLength), hold ? "hold" : "run"});
    started_ = waitWhileRunning(ready_, *child_);
  }
  ~TestWriter() {
    if (child_ && hostChildWait(&child_->child, 0) != 0) stop();
    hostCloseHandle(ready_);
    hostCloseHandle(stop_);
    hostCloseHandle(holding_);
  }
  bool started() const { return started_; }
  bool holding() { return hostWaitObject(holding_, 0) == 0; }
  // A clean stop: 0 when the writer ended well.
  int stop() {
    hostSetEvent(stop_);
    return child_->finish();
  }
  void kill() { child_->kill(); }

 private:
  std::string tag_;
  HostHandle ready_, stop_, holding_;
  std::unique_ptr<TestChild> child_;
  bool started_ = false;
};

// The pool as its file or mapping holds it.
struct PoolImage {
  std::string bytes;
  uint32_t records = 0;
  uint32_t recordLength = 0;

  std::string field(size_t offset, size_t width) const { return bytes.substr(offset, width); }
  std::string record(uint32_t slot) const {
    return bytes.substr(TRACE_POOL_HEADER_SIZE + size_t(slot) * recordLength, recordLength);
  }
  std::string writePointer() const { return field(20, 8); }
  std::string nextWriteNo() const { return field(36, 4); }
  char wrap() const { return bytes[52]; }
};

inline PoolImage poolImageOf(std::string bytes) {
  PoolImage image;
  image.bytes = std::move(bytes);
  if (image.bytes.size() >= TRACE_POOL_HEADER_SIZE) {
    image.records = static_cast<uint32_t>(std::strtoul(image.field(8, 8).c_str(), nullptr, 10));
    image.recordLength = static_cast<uint32_t>(std::strtoul(image.field(16, 4).c_str(), nullptr, 10));
  }
  return image;
}

inline PoolImage poolImageFromFile(const std::string& path) { return poolImageOf(testReadFile(path)); }

// Records of a pool file, from slot 0 up to its write pointer, whose Component is this
// program and whose 64-byte header match accepts.
template <typename Match>
size_t countWritten(const std::string& file, const std::string& component, Match match) {
  size_t count = 0;
  if (file.size() < TRACE_POOL_HEADER_SIZE) return 0;
  uint32_t length = static_cast<uint32_t>(std::stoul(file.substr(16, 4)));
  uint32_t pointer = static_cast<uint32_t>(std::stoul(file.substr(20, 8), nullptr, 16));
  std::string name = component + std::string(8 - component.size(), '\0');
  for (uint32_t at = 0; at < pointer && TRACE_POOL_HEADER_SIZE + at + length <= file.size(); at += length) {
    std::string header = file.substr(TRACE_POOL_HEADER_SIZE + at, TRACE_RECORD_HEADER_SIZE);
    if (header.substr(42, 8) == name && match(header)) ++count;
  }
  return count;
}

// A live pool without a file, copied while the writer runs.
inline PoolImage poolImageFromMapping(const char* name) {
  HostHandle mapping = hostOpenObject(name, HOST_OBJECT_MAPPING);
  if (mapping == HOST_NO_HANDLE) return {};
  uint64_t size = 0;
  void* view = hostMapView(mapping, &size, nullptr, false);
  PoolImage image = view ? poolImageOf(std::string(static_cast<const char*>(view), size)) : PoolImage{};
  if (view) hostUnmapView(view, size);
  hostCloseHandle(mapping);
  return image;
}

// Waits (bounded) until this process's client has let go of the pools.
inline bool waitDetached(bool (*attached)()) {
  for (int i = 0; i < 6000 && attached(); ++i) DosSleep(5);
  return !attached();
}
