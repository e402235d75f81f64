// A client of the trace writer for its tests, run inside a test workstation.
//   writerprobe names               asks the pipe for both file names: "trace=<path>|log=<path>"
//   writerprobe command N           sends command N: "answer LENGTH FIRST-BYTE ALL-ZERO"
//   writerprobe silent MS           connects to the pipe and says nothing for MS ms
//   writerprobe records COUNT TEXT  writes COUNT trace and COUNT log records of TEXT
//   writerprobe watch TEXT          writes a log record, waits until the writer's end lets it
//                                   go ("detached", and the file TEXT.detached in ORV_HOME),
//                                   then until a new writer takes its
//                                   records again ("again"), and writes TEXT to the log pool
// Exit code 0 when every step worked, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/pipes.h"
#include "portability/threads.h"
#include "runtime/trace_client.h"
#include "trace/pipe.h"

namespace {

constexpr int WAIT_STEPS = 6000;
constexpr uint32_t STEP_MS = 10;

uint16_t writeRecord(char recordClass, const std::string& text) {
  TraceItem t;
  std::memset(&t, ' ', sizeof t);
  t.size = TRACE_ITEM_SIZE;
  std::memcpy(t.function, "PRB", 3);
  t.recordClass = recordClass;
  t.returnCode = 0;
  std::memcpy(t.product, "TESTPROD", 8);
  std::memcpy(t.level, " 100", 4);
  std::memcpy(t.formatNumber, "0001", 4);
  t.dataLength = static_cast<uint16_t>(text.size());
  t.data = text.data();
  return ORVTRACE32(&t, nullptr);
}

int names() {
  char trace[TRACE_PIPE_NAME_ANSWER] = {}, log[TRACE_PIPE_NAME_ANSWER] = {};
  uint32_t rc = tracePipeAskNames(trace, log);
  std::printf("trace=%s|log=%s\n", trace, log);
  return rc == 0 ? 0 : 1;
}

int command(uint32_t value) {
  int fd = -1;
  if (hostPipeOpen(TRACE_PIPE_NAME, TRACE_PIPE_WAIT_MS, &fd) != 0) return 1;
  uint8_t answer[2048];
  uint32_t length = 0;
  uint32_t rc = hostPipeWrite(fd, &value, sizeof value);
  if (rc == 0) rc = hostPipeRead(fd, answer, sizeof answer, &length, 5000);
  bool zero = true;
  for (uint32_t i = 0; i < length; ++i) zero = zero && answer[i] == 0;
  std::printf("answer %u %u %s\n", length, length ? answer[0] : 0u, zero ? "zero" : "data");
  hostPipeCloseClient(fd);
  return rc == 0 ? 0 : 1;
}

int silent(uint32_t ms) {
  int fd = -1;
  if (hostPipeOpen(TRACE_PIPE_NAME, TRACE_PIPE_WAIT_MS, &fd) != 0) return 1;
  std::printf("connected\n");
  std::fflush(stdout);
  DosSleep(ms);
  hostPipeCloseClient(fd);
  return 0;
}

int records(int count, const std::string& text) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (writeRecord(TRACE_CLASS_TRACE, text + " T" + std::to_string(i)) != 0) ++failed;
    if (writeRecord(TRACE_CLASS_ERROR, text + " L" + std::to_string(i)) != 0) ++failed;
  }
  std::printf("written %d failed %d\n", 2 * count - failed, failed);
  return failed == 0 ? 0 : 1;
}

bool waitFor(bool attached) {
  for (int i = 0; i < WAIT_STEPS; ++i) {
    if (attached) writeRecord(TRACE_CLASS_TRACE, "probe");
    if (traceAttached() == attached) return true;
    DosSleep(STEP_MS);
  }
  return false;
}

int watch(const std::string& text) {
  if (!waitFor(true) || writeRecord(TRACE_CLASS_ERROR, "before") != 0) return 1;
  std::printf("attached\n");
  std::fflush(stdout);
  if (!waitFor(false)) return 1;
  std::printf("detached\n");
  std::fflush(stdout);
  if (const char* home = std::getenv("ORV_HOME")) {
    if (FILE* mark = std::fopen((std::string(home) + "/" + text + ".detached").c_str(), "w"))
      std::fclose(mark);
  }
  if (!waitFor(true)) return 1;
  std::printf("again\n");
  return writeRecord(TRACE_CLASS_ERROR, text) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "names") return names();
  if (verb == "command" && argc > 2) return command(static_cast<uint32_t>(std::atoi(argv[2])));
  if (verb == "silent" && argc > 2) return silent(static_cast<uint32_t>(std::atoi(argv[2])));
  if (verb == "records" && argc > 3) return records(std::atoi(argv[2]), argv[3]);
  if (verb == "watch" && argc > 2) return watch(argv[2]);
  return 2;
}
