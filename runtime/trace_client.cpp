// The trace and log client (see trace_client.h).
//
// Appends hold `use` shared for as long as they touch a pool view; attach and detach hold it
// exclusively, so the watcher never unmaps a pool under an append of another thread.
// Lock order: the startup mutex, then `use`, then the pool mutexes.
#include "runtime/trace_client.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>

#include "host/clock.h"
#include "host/errors.h"
#include "host/eventlog.h"
#include "host/fault.h"
#include "host/memory.h"
#include "host/objects.h"
#include "host/process.h"
#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/errorlog.h"
#include "runtime/messages.h"
#include "trace/numbers.h"
#include "trace/pool.h"

namespace {

// How long an attach waits for a running mutex that may be held by another client's probe.
constexpr uint32_t RUNNING_PROBE_MS = 2;

constexpr const char* STARTUP_MUTEX_FORMAT = "%s_%d";
constexpr const char* STARTUP_MUTEX_BASE = "ORVTRCNT_STARTUP_MUTEX";
// Bounds on locks that are held only while a record is appended or an attach is made: real
// time, so that a test's shortened clock does not drop records while a holder waits for a CPU.
constexpr int64_t STARTUP_WAIT_MS = 1000;
constexpr int64_t POOL_WAIT_MS = 1000;
constexpr uint16_t POOL_MISSING = 1;
constexpr uint32_t ERROR_INVALID_DATA = 13;

struct ClientPool {
  const char* mappingName;
  const char* mutexName;
  HostHandle mapping = HOST_NO_HANDLE;
  HostHandle mutex = HOST_NO_HANDLE;
  TracePoolView view = {nullptr, 0, 0, 0};
  bool attached = false;
  bool refusalReported = false;
};

struct Watcher {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  HostHandle stop = HOST_NO_HANDLE;  // set to end the watcher
};

struct ClientState {
  std::mutex startupMade;  // guards making and forgetting the startup mutex
  HostHandle startup = HOST_NO_HANDLE;
  std::atomic<bool> attached{false};
  std::atomic<uint32_t> generation{0};  // of the current attach, for its watcher
  std::shared_mutex use;
  ClientPool log{LOG_POOL_MAPPING, LOG_POOL_MUTEX};
  ClientPool trace{TRACE_POOL_MAPPING, TRACE_POOL_MUTEX};
  char pcId[2] = {' ', ' '};
  char component[8] = {};
  std::atomic<bool> requestTrace{false};
  std::once_flag requestTraceChecked;
  // One watcher per attach. It ends at the writer's end, at the detach of its attach, or
  // when the process ends; each is joined once (or, when it stops itself, detached).
  std::mutex watchersLock;
  std::list<Watcher> watchers;
  bool exiting = false;  // the process ends: attaches start no watcher any more
  std::once_flag exitRegistered;
};

ClientState& client() {
  static ClientState* state = new ClientState;  // never freed: exit handlers may trace
  return *state;
}

uint16_t systemError(uint32_t error) { return static_cast<uint16_t>(TRACE_SYSTEM_ERROR + error); }

// ---- The startup mutex ----

uint32_t ensureStartupMutex(ClientState& s) {
  std::lock_guard<std::mutex> guard(s.startupMade);
  if (s.startup != HOST_NO_HANDLE) return 0;
  char name[64];
  std::snprintf(name, sizeof name, STARTUP_MUTEX_FORMAT, STARTUP_MUTEX_BASE,
                static_cast<int>(hostSelfPid()));
  HostHandle made = hostCreateMutex(name, false, nullptr);
  if (made == HOST_NO_HANDLE) return hostGetLastError();
  s.startup = made;
  return 0;
}

bool takeStartup(ClientState& s) {
  HostHandle startup;
  {
    std::lock_guard<std::mutex> guard(s.startupMade);
    startup = s.startup;
  }
  if (startup == HOST_NO_HANDLE) return false;
  uint32_t rc = hostWaitObject(startup, hostRealTimeout(STARTUP_WAIT_MS));
  return rc == 0 || rc == HOST_WAIT_ABANDONED;
}

void releaseStartup(ClientState& s) {
  std::lock_guard<std::mutex> guard(s.startupMade);
  if (s.startup != HOST_NO_HANDLE) hostReleaseMutex(s.startup);
}

// ---- Pools ----

void detachPool(ClientPool* pool) {
  if (pool->view.base) hostUnmapView(pool->view.base, pool->view.size);
  if (pool->mutex != HOST_NO_HANDLE) hostCloseHandle(pool->mutex);
  if (pool->mapping != HOST_NO_HANDLE) hostCloseHandle(pool->mapping);
  pool->mapping = pool->mutex = HOST_NO_HANDLE;
  pool->view = {nullptr, 0, 0, 0};
  pool->attached = false;
}

void reportRefusal(ClientPool* pool, uint32_t fault) {
  if (pool->refusalReported) return;
  pool->refusalReported = true;
  char text[256];
  std::snprintf(text, sizeof text, "Trace pool %s refused: %s", pool->mappingName,
                tracePoolFaultText(fault));
  OrvLogEvent(HOST_EVENTLOG_ERROR, ORV_EVENT_FREE_TEXT, text, nullptr);
}

// 0, 1 the mapping does not exist, 2 its running flag is 0, or 1000 + the error number.
uint16_t attachPool(ClientPool* pool) {
  pool->mapping = hostOpenObject(pool->mappingName, HOST_OBJECT_MAPPING);
  if (pool->mapping == HOST_NO_HANDLE) {
    uint32_t error = hostGetLastError();
    return error == HOST_ERROR_FILE_NOT_FOUND ? POOL_MISSING : systemError(error);
  }
  uint16_t rc = 0;
  pool->mutex = hostOpenObject(pool->mutexName, HOST_OBJECT_MUTEX);
  uint64_t size = 0;
  uint8_t* base = nullptr;
  if (pool->mutex == HOST_NO_HANDLE) rc = systemError(hostGetLastError());
  if (rc == 0) {
    base = static_cast<uint8_t*>(hostMapView(pool->mapping, &size, nullptr, false));
    if (!base) rc = systemError(hostGetLastError());
  }
  if (rc == 0) {
    pool->view = {base, size, 0, 0};
    if (size >= TRACE_POOL_HEADER_SIZE && reinterpret_cast<TracePoolHeader*>(base)->running != 1) {
      rc = TRACE_POOLS_STOPPED;
    } else if (uint32_t fault = tracePoolCheckGeometry(base, size, &pool->view)) {
      // A header whose sizes run past the mapping is never used to place a record.
      reportRefusal(pool, fault);
      rc = systemError(ERROR_INVALID_DATA);
    }
  }
  if (rc != 0) {
    detachPool(pool);
    return rc;
  }
  pool->attached = true;
  return 0;
}

// The program's file name: the first word of the command line without directory and
// extension, upper case, NUL-padded to 8.
void takeComponent(char* component) {
  std::memset(component, 0, 8);
  const char* path = program_invocation_name;
  if (!path || !*path) path = hostProgramPath();
  if (!path) return;
  const char* name = path;
  for (const char* p = path; *p && *p != ' '; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  size_t length = 0;
  while (name[length] && name[length] != ' ') ++length;
  for (size_t i = length; i > 0; --i)
    if (name[i - 1] == '.') {
      length = i - 1;
      break;
    }
  for (size_t i = 0; i < length && i < 8; ++i) {
    char c = name[i];
    component[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

void watchWriter(HostHandle running, HostHandle stop, uint32_t generation,
                 std::shared_ptr<std::atomic<bool>> done);

// Ends a watcher taken off the list: told to stop, then joined, or detached when it is the
// calling thread itself. Nothing here throws.
void endWatcher(Watcher& watcher) {
  if (watcher.stop != HOST_NO_HANDLE) hostSetEvent(watcher.stop);
  if (watcher.thread.joinable()) {
    if (watcher.thread.get_id() == std::this_thread::get_id()) {
      watcher.thread.detach();
      return;  // its stop event stays open: it is still waiting on it
    }
    try {
      watcher.thread.join();
    } catch (...) {
      watcher.thread.detach();
    }
  }
  if (watcher.stop != HOST_NO_HANDLE) hostCloseHandle(watcher.stop);
  watcher.stop = HOST_NO_HANDLE;
}

// Ends every watcher (those that ended by themselves are only joined).
void stopWatchers(ClientState& s, bool processEnds) {
  std::list<Watcher> ending;
  {
    std::lock_guard<std::mutex> guard(s.watchersLock);
    if (processEnds) s.exiting = true;
    ending.splice(ending.end(), s.watchers);
  }
  for (Watcher& watcher : ending) endWatcher(watcher);
}

void stopWatchersAtExit() { stopWatchers(client(), true); }

// Starts the watcher of an attach, which then owns running. False when none could start;
// at the process's end none is needed (running is closed here).
bool startWatcher(ClientState& s, HostHandle running, uint32_t generation) {
  std::call_once(s.exitRegistered, [] { std::atexit(stopWatchersAtExit); });
  std::list<Watcher> ended;
  std::lock_guard<std::mutex> guard(s.watchersLock);
  if (s.exiting) {
    hostCloseHandle(running);
    return true;
  }
  for (auto it = s.watchers.begin(); it != s.watchers.end();) {
    auto next = std::next(it);
    if (it->done->load()) ended.splice(ended.end(), s.watchers, it);
    it = next;
  }
  for (Watcher& watcher : ended) endWatcher(watcher);
  s.watchers.emplace_back();
  Watcher& watcher = s.watchers.back();
  watcher.stop = hostCreateEvent(nullptr, true, false, nullptr);
  if (watcher.stop != HOST_NO_HANDLE) {
    try {
      watcher.thread = std::thread(watchWriter, running, watcher.stop, generation, watcher.done);
      return true;
    } catch (...) {
    }
    hostCloseHandle(watcher.stop);
  }
  s.watchers.pop_back();
  return false;
}

// `use` held exclusively, under the startup mutex.
void detachPools(ClientState& s) {
  s.attached.store(false);
  detachPool(&s.log);
  detachPool(&s.trace);
}

// True when attached. Under the startup mutex.
bool attachPools(ClientState& s) {
  if (s.attached.load()) return true;
  std::unique_lock<std::shared_mutex> exclusive(s.use);
  detachPools(s);  // what a stopped writer's pools left behind
  HostHandle running = hostOpenObject(TRACE_WRITER_RUNNING_MUTEX, HOST_OBJECT_MUTEX);
  if (running == HOST_NO_HANDLE) return false;
  // A running mutex that can be taken has no writer holding it: the writer has ended and
  // other clients still hold the object open. Another client's probe holds it only for a
  // moment, so the probe waits that long before it counts the writer as running; a killed
  // writer's pools still say running, and a record written there would be lost.
  uint32_t probe = hostWaitObject(running, RUNNING_PROBE_MS);
  if (probe != HOST_WAIT_TIMEOUT) {
    if (probe == 0 || probe == HOST_WAIT_ABANDONED) hostReleaseMutex(running);
    hostCloseHandle(running);
    return false;
  }
  bool ok = attachPool(&s.log) == 0;
  if (ok) {
    uint16_t traceRc = attachPool(&s.trace);
    ok = traceRc == 0 || traceRc == POOL_MISSING;
  }
  // The watcher starts once the pools are attached, so a failed attach leaves no thread.
  uint32_t generation = s.generation.load() + 1;
  if (ok) ok = startWatcher(s, running, generation);
  if (!ok) {
    detachPools(s);
    hostCloseHandle(running);
    return false;
  }
  takeComponent(s.component);
  s.generation.store(generation);
  s.attached.store(true);
  return true;
}

bool attach(ClientState& s) {
  if (!takeStartup(s)) return false;
  bool ok = attachPools(s);
  releaseStartup(s);
  s.requestTrace.store(ok);
  return ok;
}

// One per attach: waits for the writer's end and lets go of its pools.
void watchWriter(HostHandle running, HostHandle stop, uint32_t generation,
                 std::shared_ptr<std::atomic<bool>> done) {
  ClientState& s = client();
  HostHandle objects[2] = {running, stop};
  uint32_t which = 0;
  uint32_t rc = hostWaitObjects(objects, 2, false, -1, &which);
  if ((rc == 0 || rc == HOST_WAIT_ABANDONED) && which == 1) {  // its attach ends
    hostCloseHandle(running);
    done->store(true);
    return;
  }
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) {
    ORV_LOG_ERROR(ERROR_CATEGORY_OS, ERROR_TYPE_FATAL, rc, 1);
    hostCloseHandle(running);
    done->store(true);
    return;
  }
  hostReleaseMutex(running);
  if (takeStartup(s)) {
    if (s.generation.load() == generation) {
      std::unique_lock<std::shared_mutex> exclusive(s.use);
      detachPools(s);
    }
    releaseStartup(s);
  }
  hostCloseHandle(running);
  done->store(true);
}

// ---- Records ----

// A copy of the caller's bytes: what the traced call has checked, and what lies on the
// caller's stack, are copied at once; anything else is read without faulting (a short count
// when it cannot be read).
uint64_t readCallerMemory(const void* address, void* buffer, uint64_t size) {
  if (areaChecked(address, uint32_t(size)) || hostOnOwnStack(address, size)) {
    std::memcpy(buffer, address, size);
    return size;
  }
  return hostReadMemory(address, buffer, size);
}

void localStamp(char* date, char* time, char* hundredths) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local{};
  localtime_r(&now.tv_sec, &local);
  OrvNumberToDec(local.tm_year % 100, date, 2);
  OrvNumberToDec(local.tm_mon + 1, date + 2, 2);
  OrvNumberToDec(local.tm_mday, date + 4, 2);
  OrvNumberToDec(local.tm_hour, time, 2);
  OrvNumberToDec(local.tm_min, time + 2, 2);
  OrvNumberToDec(local.tm_sec, time + 4, 2);
  OrvNumberToDec(static_cast<uint64_t>(now.tv_nsec / 10000000), hundredths, 2);
}

// The record in the caller's storage: the header but for Entry Number and clock, then the
// data cut or blank-filled to recordLength.
void buildRecord(const ClientState& s, const TraceItem& item, uint32_t recordLength, char* record) {
  std::memset(record, ' ', recordLength);
  char* h = record;
  OrvNumberToDec(uint64_t(item.dataLength) + TRACE_RECORD_HEADER_SIZE, h + 4, 4);
  std::memcpy(h + 20, item.function, 3);
  std::memcpy(h + 23, s.pcId, 2);
  h[25] = item.bucket;
  std::memcpy(h + 26, item.formatNumber, 4);
  std::memcpy(h + 30, item.product, 8);
  std::memcpy(h + 38, item.level, 4);
  std::memcpy(h + 42, s.component, 8);
  h[50] = item.event;
  OrvNumberToHex(item.returnCode, h + 51, 8);
  h[59] = item.recordClass;
  uint32_t room = recordLength - TRACE_RECORD_HEADER_SIZE;
  uint32_t length = item.dataLength < room ? item.dataLength : room;
  if (length && item.data) {
    uint64_t got = readCallerMemory(item.data, record + TRACE_RECORD_HEADER_SIZE, length);
    // What cannot be read stays blank.
    std::memset(record + TRACE_RECORD_HEADER_SIZE + got, ' ', length - got);
  }
}

void stampRecord(char* record, uint16_t entry) {
  OrvNumberToHex(entry, record, 4);
  localStamp(record + 8, record + 14, record + 60);
}

uint16_t writeTrace(ClientState& s, const TraceItem& item) {
  std::shared_lock<std::shared_mutex> shared(s.use);
  if (!s.attached.load() || !s.trace.attached) return 0;  // no trace pool: dropped
  const TracePoolView& view = s.trace.view;
  char record[TRACE_RECORD_LENGTH_MAX];
  buildRecord(s, item, view.recordLength, record);
  uint32_t rc = hostWaitObject(s.trace.mutex, hostRealTimeout(POOL_WAIT_MS));
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) return systemError(rc);
  TracePoolHeader* header = tracePoolHeader(view);
  if (header->running == 0) {
    s.attached.store(false);
    hostReleaseMutex(s.trace.mutex);
    return TRACE_POOLS_STOPPED;
  }
  uint16_t entry = tracePoolNextWriteNo(view);
  stampRecord(record, entry);
  uint32_t appended = tracePoolAppend(view, record);
  if (appended == 0) tracePoolAdvanceWriteNo(view);
  hostReleaseMutex(s.trace.mutex);
  return appended == 0 ? TRACE_OK : TRACE_REFUSED;
}

uint16_t writeLog(ClientState& s, const TraceItem& item) {
  std::shared_lock<std::shared_mutex> shared(s.use);
  if (!s.attached.load()) return 0;
  const TracePoolView& view = s.log.view;
  bool withTrace = s.trace.attached;
  char record[TRACE_RECORD_LENGTH_MAX];
  buildRecord(s, item, view.recordLength, record);
  HostHandle mutexes[2] = {s.log.mutex, s.trace.mutex};
  uint32_t which = 0;
  uint32_t rc = hostWaitObjects(mutexes, withTrace ? 2 : 1, true, hostRealTimeout(POOL_WAIT_MS), &which);
  if (rc == HOST_WAIT_TIMEOUT) return TRACE_TIMEOUT;
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) return systemError(rc);
  uint16_t waited = rc == HOST_WAIT_ABANDONED ? static_cast<uint16_t>(HOST_WAIT_ABANDONED + which) : 0;
  auto release = [&] {
    if (withTrace) hostReleaseMutex(s.trace.mutex);
    hostReleaseMutex(s.log.mutex);
  };
  if (tracePoolHeader(view)->running == 0) {
    s.attached.store(false);
    release();
    return TRACE_POOLS_STOPPED;
  }
  stampRecord(record, tracePoolNextWriteNo(view));
  uint32_t appended = tracePoolAppend(view, record);
  if (appended == 0) tracePoolAdvanceWriteNo(view);
  if (withTrace && tracePoolHeader(s.trace.view)->running == 1) {
    // The same record, with the log pool's Entry Number, in a trace slot.
    const TracePoolView& traceView = s.trace.view;
    char copy[TRACE_RECORD_LENGTH_MAX];
    std::memset(copy, ' ', traceView.recordLength);
    std::memcpy(copy, record, view.recordLength < traceView.recordLength ? view.recordLength
                                                                         : traceView.recordLength);
    tracePoolAppend(traceView, copy);
  }
  release();
  return appended == 0 ? waited : TRACE_REFUSED;
}

void takePcId(ClientState& s) {
  if (s.pcId[0] != ' ' || s.pcId[1] != ' ') return;
  const char* id = attachState().traceWorkstationId;
  if (id[0] == ' ' && id[1] == ' ') return;
  s.pcId[0] = id[0];
  s.pcId[1] = id[1];
  std::printf("Local pc id = %c%c\n", id[0], id[1]);
}

// ---- Request trace ----

void putNumber(char* at, uint32_t value, size_t width) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u", value);
  std::memcpy(at, text, static_cast<size_t>(n) < width ? static_cast<size_t>(n) : width);
}

void putLabel(char* at, const char* label) { std::memcpy(at, label, std::strlen(label)); }

// The first bytes of an area, only when the whole area can be read. An area that the call
// being traced has checked, or one on the caller's stack, is read without a probe.
void putArea(char* at, const void* address, uint16_t length) {
  if (!address || length == 0) return;
  uint16_t shown = length < CPRB_TRACE_AREA_BYTES ? length : CPRB_TRACE_AREA_BYTES;
  if (areaChecked(address, length) || hostOnOwnStack(address, length)) {
    std::memcpy(at, address, shown);
    return;
  }
  bool readable = false, writable = false;
  hostMemProbe(address, length, &readable, &writable);
  if (!readable) return;
  hostReadMemory(address, at, shown);
}

CprbImage traceImage(const CPRB& block) {
  // Private addresses stay in the process: the image carries 0 for every address.
  CprbImage image{};
  cprb_detail::copyPlainFields(image, block);
  return image;
}

bool untracedBelowLevel3(const CPRB& block) {
  return (block.orvfunct == functionCode('I', 'I') &&
          std::memcmp(block.orvresource_origin, "ORVINFO ", 8) == 0) ||
         (block.orvfunct == functionCode('W', 'M') &&
          std::memcmp(block.orvresource_origin, "ORVVDMIR", 8) == 0);
}

uint16_t traceBlock(const CprbTraceCall* call, uint16_t level, bool useFlag) {
  if (!call || !call->block) return 0;
  if (level == 0 && call->callPoint != TRACE_POINT_ENTRY && call->callPoint != TRACE_POINT_RETURN)
    return 0;
  ClientState& s = client();
  if (useFlag) {
    std::call_once(s.requestTraceChecked, [&s] {
      HostHandle pool = hostOpenObject(TRACE_POOL_MAPPING, HOST_OBJECT_MAPPING);
      if (pool != HOST_NO_HANDLE) {
        s.requestTrace.store(true);
        hostCloseHandle(pool);
      }
    });
    if (!s.requestTrace.load()) return 0;
  }
  CPRB block;
  if (readCallerMemory(call->block, &block, sizeof block) != sizeof block) return 0;
  if (level < 3 && untracedBelowLevel3(block)) return 0;
  char text[CPRB_TRACE_TEXT_LENGTH];
  cprbTraceText(&block, level, text);
  TraceItem item;
  std::memset(&item, ' ', sizeof item);
  item.size = TRACE_ITEM_SIZE;
  item.function[0] = functionFirst(block.orvfunct);
  item.function[1] = functionSecond(block.orvfunct);
  item.function[2] = '\0';
  item.event = static_cast<char>('0' + block.orvverb_type);
  item.recordClass = TRACE_CLASS_TRACE;
  char sequence[16];
  std::snprintf(sequence, sizeof sequence, "%u", static_cast<unsigned>(block.orvseq));
  for (size_t i = 0; i < sizeof item.formatNumber && sequence[i]; ++i) item.formatNumber[i] = sequence[i];
  item.returnCode = block.orvretcode != 0 ? block.orvretcode : block.orvservrc;
  std::memcpy(item.product, TRACE_PRODUCT, sizeof item.product);
  std::memcpy(item.level, TRACE_LEVEL_TEXT, sizeof item.level);
  item.dataLength = CPRB_TRACE_TEXT_LENGTH;
  item.data = text;
  return ORVTRACE32(&item, nullptr);
}

}  // namespace

void cprbTraceText(const CPRB* block, uint16_t traceLevel, char* text) {
  std::memset(text, ' ', CPRB_TRACE_TEXT_LENGTH);
  const CPRB& b = *block;
  std::memcpy(text + 0, b.orvpc_id, 2);
  std::memcpy(text + 3, b.orvresource_origin, 8);
  putNumber(text + 12, b.orvpid_origin, 6);
  putLabel(text + 18, "--> ");
  std::memcpy(text + 22, b.orvdest_pc_id, 2);
  std::memcpy(text + 25, b.orvserver, 8);
  putNumber(text + 34, b.orvpid_dest, 6);
  putLabel(text + 40, "Qp:");
  putLabel(text + 48, "Qd:");
  putLabel(text + 56, "Pp:");
  putLabel(text + 64, "Pd:");
  putLabel(text + 72, "Dp:");
  putLabel(text + 80, "Dd:");
  putLabel(text + 88, "QpA:");
  putLabel(text + 118, "QdA:");
  putLabel(text + 148, "PpA:");
  putLabel(text + 178, "PdA:");
  if (b.orvverb_type == CALL_STATE_IN_PROGRESS || b.orvverb_type == CALL_STATE_ONE_WAY) {
    putNumber(text + 43, b.orvqparml, 5);
    putNumber(text + 51, b.orvqdatal, 5);
    putNumber(text + 59, b.orvrparml, 5);
    putNumber(text + 67, b.orvrdatal, 5);
    putArea(text + 92, b.orvqparm, b.orvqparml);
    putArea(text + 122, b.orvqdata, b.orvqdatal);
  } else if (b.orvverb_type == CALL_STATE_COMPLETED) {
    putNumber(text + 59, b.orvrparml, 5);
    putNumber(text + 67, b.orvrdatal, 5);
    putNumber(text + 75, b.orvrepldplen, 5);
    putNumber(text + 83, b.orvreplddlen, 5);
    putArea(text + 152, b.orvrparm, b.orvrepldplen);
    putArea(text + 182, b.orvrdata, b.orvreplddlen);
  }
  if (traceLevel >= 3) {
    putLabel(text + 208, "##");
    uint32_t thread = hostThreadNumber();
    std::memcpy(text + 212, &thread, sizeof thread);
    uint32_t address = 0;  // a private address never leaves the process
    std::memcpy(text + 217, &address, sizeof address);
    CprbImage image = traceImage(b);
    std::memcpy(text + 222, &image, sizeof image);
  }
}

uint16_t ORVTRACE32(const TraceItem* item, void*) {
  ClientState& s = client();
  if (uint32_t rc = ensureStartupMutex(s)) return systemError(rc);
  if (!s.attached.load() && !attach(s)) return 0;
  if (!item) return TRACE_BAD_SIZE;
  TraceItem copy;
  if (readCallerMemory(item, &copy, sizeof copy) != sizeof copy || copy.size != TRACE_ITEM_SIZE)
    return TRACE_BAD_SIZE;
  takePcId(s);
  return copy.recordClass == TRACE_CLASS_TRACE ? writeTrace(s, copy) : writeLog(s, copy);
}

uint16_t OrvTraceCprb(const CprbTraceCall* call) {
  return traceBlock(call, attachState().traceLevel, true);
}

uint16_t traceCprbAtLevel(const CprbTraceCall* call, uint16_t traceLevel) {
  return traceBlock(call, traceLevel, false);
}

void traceDetach() {
  ClientState& s = client();
  if (takeStartup(s)) {
    {
      std::unique_lock<std::shared_mutex> exclusive(s.use);
      detachPools(s);
    }
    releaseStartup(s);
  }
  // The watcher of the attach goes with it: a process that signs on and off keeps no thread.
  stopWatchers(s, false);
  std::lock_guard<std::mutex> guard(s.startupMade);
  if (s.startup != HOST_NO_HANDLE) hostCloseHandle(s.startup);
  s.startup = HOST_NO_HANDLE;
}

bool traceAttached() { return client().attached.load(); }

void traceSetRequestTrace(bool on) { client().requestTrace.store(on); }
