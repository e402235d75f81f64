// ORVTRACW, the trace writer: a server program under the service wrapper that owns the
// workstation's trace and log pools. It sets them up on the supervisor's first "IN", serves
// the pipe that tells a display the pools' files, records its own failures in the log pool
// and ends after "ES" or a service stop.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/errors.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/infopool.h"
#include "runtime/messages.h"
#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"
#include "trace/pool.h"
#include "trace/writer/writer_options.h"
#include "trace/writer/writer_paths.h"
#include "trace/writer/writer_pipe.h"
#include "trace/writer/writer_records.h"

namespace {

constexpr size_t DIRECTORY_MAX = 246;  // with its terminating zero
constexpr uint32_t SECOND_TRY_MS = 5000;
constexpr int64_t RUNNING_FLAG_WAIT_MS = 10000;
constexpr int16_t WAKE_TIMEOUT_S = 5;
const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
const char WRITER_NAME[8] = {'O', 'R', 'V', 'T', 'R', 'A', 'C', 'W'};

struct Writer {
  std::atomic<bool> stop{false};
  WriterSettings settings;
  std::string currentDirectory;
  char workgroup[8] = {};
  bool setUpDone = false;  // the first "IN" came
  uint32_t setUpResult = 0;
  WriterLog log;
  TracePool trace{HOST_NO_HANDLE, -1, {}, false};
  HostHandle traceMutex = HOST_NO_HANDLE;
  HostHandle interlock = HOST_NO_HANDLE;
  HostHandle running = HOST_NO_HANDLE;
  WriterPipe pipe;
};

Writer& writer() {
  static Writer w;
  return w;
}

// ---- Start ----

uint32_t readCurrentDirectory(Writer& w) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) {
    uint32_t error = hostSetLastErrorFromErrno();
    WRITER_FAILURE(&w.log, WRITER_SYSTEM_FAILED, error, "GetCurrentDirectory");
    return WRITER_SYSTEM_FAILED;
  }
  size_t length = std::strlen(buffer);
  if (length + 1 > DIRECTORY_MAX) {
    WRITER_FAILURE(&w.log, WRITER_SYSTEM_FAILED, static_cast<uint32_t>(length), "Directory too long");
    return WRITER_SYSTEM_FAILED;
  }
  w.currentDirectory = buffer;
  w.log.currentDirectory = w.currentDirectory.c_str();
  return 0;
}

// The single-instance object; a writer that is just ending gets one more chance.
uint32_t takeInterlock(Writer& w) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool existed = false;
    HostHandle handle = hostCreateEvent(TRACE_WRITER_INTERLOCK, false, false, &existed);
    if (handle == HOST_NO_HANDLE) {
      WRITER_FAILURE(&w.log, WRITER_SYSTEM_FAILED, hostGetLastError(), "CreateSemaphore");
      return WRITER_SYSTEM_FAILED;
    }
    if (!existed) {
      w.interlock = handle;
      return 0;
    }
    hostCloseHandle(handle);
    if (attempt == 0) DosSleep(SECOND_TRY_MS);
  }
  WRITER_FAILURE(&w.log, WRITER_ALREADY_RUNNING, 0, "Trace writer already running");
  return WRITER_ALREADY_RUNNING;
}

uint32_t startSteps(Writer& w, int argc, char** argv) {
  if (uint32_t rc = readCurrentDirectory(w)) return rc;
  if (uint32_t rc = takeInterlock(w)) return rc;
  std::string bad;
  uint32_t rc = parseWriterOptions(argc, argv, &w.settings, &bad);
  // A log that the failure record has to open takes the settings read up to the bad option.
  w.log.records = w.settings.log.records;
  w.log.recordLength = w.settings.log.recordLength;
  if (rc != 0) {
    std::string text = "Invalid option " + bad;
    WRITER_FAILURE(&w.log, rc, 0, text.c_str());
  }
  return rc;
}

// ---- Set-up on "IN" ----

// The workstation id and workgroup from the supervisor's "II". The area starts with what
// this process's attachment knows, so a failed request leaves usable values.
void askSupervisor(Writer& w) {
  char reply[10] = {};
  if (InfoPool* pool = attachState().pool) {
    std::memcpy(reply, pool->workstationId, 2);
    std::memcpy(reply + 2, pool->suffix, 8);
  }
  char parameter = 'L';
  CPRB block = newRequestBlock<CPRB>(FUNCTION_II, SUPERVISOR);
  block.orvqparml = 1;
  block.orvqparm = &parameter;
  block.orvrdatal = sizeof reply;
  block.orvrdata = reply;
  if (RMTREQ32(&block, nullptr) == 0 && block.orvreplddlen == 2) std::memset(reply + 2, 0, 8);
  std::memcpy(w.log.workstationId, reply, 2);
  std::memcpy(w.workgroup, reply + 2, 8);
}

uint32_t resolvePaths(Writer& w, std::string* logPath, std::string* tracePath) {
  const char* failedCall = nullptr;
  const char* id = w.log.workstationId;
  uint32_t rc = resolvePoolPath(w.settings.log.path, LOG_FILE_STEM, id, w.currentDirectory,
                                logPath, &failedCall);
  if (rc == 0 && w.settings.mode == TRACE_MODE_FILE)
    rc = resolvePoolPath(w.settings.trace.path, TRACE_FILE_STEM, id, w.currentDirectory,
                         tracePath, &failedCall);
  if (rc != 0) {
    WRITER_FAILURE(&w.log, rc, 0, failedCall);
    return rc;
  }
  if (w.settings.mode == TRACE_MODE_FILE && samePoolPath(*logPath, *tracePath)) {
    WRITER_FAILURE(&w.log, WRITER_BAD_SETTING, 0, "Trace file same as log file");
    return WRITER_BAD_SETTING;
  }
  if (w.settings.mode == TRACE_MODE_MEMORY) *tracePath = w.settings.trace.path;
  return 0;
}

uint32_t openPools(Writer& w, const std::string& logPath, const std::string& tracePath) {
  if (!w.log.pool.view.base) {
    TracePoolSetup setup{LOG_POOL_MAPPING, LOG_POOL_IDENTIFIER, logPath.c_str(),
                         w.settings.log.records, w.settings.log.recordLength, w.workgroup};
    if (uint32_t error = tracePoolOpen(setup, &w.log.pool)) {
      WRITER_FAILURE(&w.log, WRITER_LOG_POOL_FAILED, error, "Open log pool failed");
      return WRITER_LOG_POOL_FAILED;
    }
  }
  if (w.settings.mode == TRACE_MODE_NO) return 0;
  TracePoolSetup setup{TRACE_POOL_MAPPING, TRACE_POOL_IDENTIFIER, tracePath.c_str(),
                       w.settings.trace.records, w.settings.trace.recordLength, w.workgroup};
  if (uint32_t error = tracePoolOpen(setup, &w.trace)) {
    WRITER_FAILURE(&w.log, WRITER_TRACE_POOL_FAILED, error, "Open trace pool failed");
    return WRITER_TRACE_POOL_FAILED;
  }
  return 0;
}

uint32_t createMutexes(Writer& w) {
  w.traceMutex = hostCreateMutex(TRACE_POOL_MUTEX, false, nullptr);
  if (w.log.mutex == HOST_NO_HANDLE) w.log.mutex = hostCreateMutex(LOG_POOL_MUTEX, false, nullptr);
  if (w.traceMutex == HOST_NO_HANDLE || w.log.mutex == HOST_NO_HANDLE) {
    uint32_t error = hostGetLastError();
    WRITER_FAILURE(&w.log, error, error, "CreateMutex");
    return error ? error : HOST_ERROR_GEN_FAILURE;
  }
  return 0;
}

uint32_t createRunningMutex(Writer& w) {
  bool existed = false;
  w.running = hostCreateMutex(TRACE_WRITER_RUNNING_MUTEX, true, &existed);
  if (w.running != HOST_NO_HANDLE && !existed) return 0;
  uint32_t error = existed ? uint32_t(HOST_ERROR_ALREADY_EXISTS) : hostGetLastError();
  if (w.running != HOST_NO_HANDLE) hostCloseHandle(w.running);
  w.running = HOST_NO_HANDLE;
  WRITER_FAILURE(&w.log, error, error, "CreateMutex running mutex");
  return error;
}

uint32_t setRunningFlag(Writer& w, HostHandle mutex, const TracePool& pool, uint8_t value,
                        const char* timedOut) {
  if (!pool.view.base) return 0;
  uint32_t rc = hostWaitObject(mutex, RUNNING_FLAG_WAIT_MS);
  if (rc == HOST_WAIT_TIMEOUT) {
    WRITER_FAILURE(&w.log, WRITER_SYSTEM_FAILED, rc, timedOut);
    return WRITER_SYSTEM_FAILED;
  }
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) {
    WRITER_FAILURE(&w.log, WRITER_SYSTEM_FAILED, rc, "WaitForSingleObject");
    return WRITER_SYSTEM_FAILED;
  }
  tracePoolHeader(pool.view)->running = value;
  hostReleaseMutex(mutex);
  return 0;
}

uint32_t setUp(Writer& w) {
  askSupervisor(w);
  std::string logPath, tracePath;
  if (uint32_t rc = resolvePaths(w, &logPath, &tracePath)) return rc;
  if (uint32_t rc = openPools(w, logPath, tracePath)) return rc;
  if (uint32_t rc = createMutexes(w)) return rc;
  w.pipe.logPath = w.log.pool.fd >= 0 ? logPath : "";
  w.pipe.tracePath = w.trace.fd >= 0 ? tracePath : "";
  writerStartPipe(&w.pipe);  // without a pipe the writer still runs
  if (uint32_t rc = createRunningMutex(w)) return rc;
  if (uint32_t rc = setRunningFlag(w, w.log.mutex, w.log.pool, 1, "Wait for log mutex timed out"))
    return rc;
  return setRunningFlag(w, w.traceMutex, w.trace, 1, "Wait for trace mutex timed out");
}

// ---- Requests ----

bool fromSupervisor(const CPRB& block) {
  return std::memcmp(block.orvresource_origin, SUPERVISOR, sizeof SUPERVISOR) == 0;
}

void handleInit(Writer& w, CPRB* block) {
  if (!w.setUpDone) {
    w.setUpDone = true;
    w.setUpResult = setUp(w);
    // Through the loader when there is one, so that its next line starts a line of its own.
    ORVMESSAGE32(w.setUpResult == 0 ? "Server initialised successfully"
                                    : "Server did not initialise",
                 nullptr);
  }
  // The supervisor learns of a failed set-up from the answer.
  block->orvservrc = w.setUpResult;
}

void answer(Writer& w, CPRB* block) {
  block->orvservrc = 0;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  if (block->orvfunct == FUNCTION_IN && fromSupervisor(*block)) {
    handleInit(w, block);
  } else if (block->orvfunct == FUNCTION_ES) {
    w.stop = true;
  }
}

// ---- Stop ----

void cleanUp(Writer& w) {
  // The files keep their running flag; clients learn of the end from the running mutex.
  tracePoolClose(&w.trace);
  if (w.traceMutex != HOST_NO_HANDLE) hostCloseHandle(w.traceMutex);
  tracePoolClose(&w.log.pool);
  if (w.log.mutex != HOST_NO_HANDLE) hostCloseHandle(w.log.mutex);
  w.traceMutex = w.log.mutex = HOST_NO_HANDLE;
  if (w.running != HOST_NO_HANDLE) {
    hostReleaseMutex(w.running);
    hostCloseHandle(w.running);
    w.running = HOST_NO_HANDLE;
  }
  if (w.interlock != HOST_NO_HANDLE) hostCloseHandle(w.interlock);
  w.interlock = HOST_NO_HANDLE;
}

}  // namespace

// The loop waits in GETREQ32: a request to the writer itself lets it see the stop.
void ServiceStop() {
  writer().stop = true;
  CPRB block = newRequestBlock<CPRB>(functionCode('S', 'T'), WRITER_NAME);
  block.orvtimeout = WAKE_TIMEOUT_S;
  RMTREQ32(&block, nullptr);
}

int ServerMain(int argc, char** argv) {
  Writer& w = writer();
  w.stop = false;
  uint32_t status = startSteps(w, argc, argv);
  if (SRVINIT32(0, status, 0, nullptr) != 0) {
    cleanUp(w);
    return 0;
  }
  while (true) {
    CPRB block{};
    if (GETREQ32(&block, nullptr) != 0) break;
    answer(w, &block);
    if (RMTRPLY32(&block) != 0 || w.stop) break;
  }
  cleanUp(w);
  return 0;
}
