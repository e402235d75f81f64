// The service wrapper (see service_wrapper.h).
#include "supervisor/service/service_wrapper.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/errors.h"
#include "host/fault.h"
#include "host/objects.h"
#include "host/process.h"
#include "portability/threads.h"
#include "runtime/loader.h"
#include "runtime/messages.h"

namespace {

constexpr const char* SOURCE = "..\\service";
constexpr int LINE_THREAD = 293;
constexpr int LINE_WAIT_FAILED = 365;
constexpr int LINE_WAIT_OTHER = 407;
constexpr int LINE_OPEN_MAPPING = 526;
constexpr int LINE_MAP_VIEW = 539;
constexpr int LINE_OPEN_PROCESS = 574;
constexpr int LINE_DUP_POST = 591;
constexpr int LINE_DUP_DECISION = 606;
constexpr int LINE_SET_STATUS = 699;

constexpr int64_t DECISION_STEP_MS = 3000;
constexpr int HIGH_PRIORITY_NICE = -5;

struct LoaderAttachment {
  HostHandle mapping;
  LoaderRecord* record;
  uint64_t size;
  HostHandle postEvent;
  HostHandle decisionEvent;
};

std::string serviceName;
bool serviceMode = false;
// Linux lets only a privileged process raise itself; the raise is then kept as a wish.
bool highPriority = false;
bool highPriorityVirtual = false;

std::mutex statusLock;  // reports come from three threads; each writes the whole block
ServiceStatus serviceStatus{};
uint32_t checkPoint = 1;

std::mutex attachLock;
LoaderAttachment loader{};
bool attached = false;

sem_t stopRequests;  // posted by the SIGTERM handler, taken by the control thread

ServiceTableEntry* tableEntry = nullptr;  // this service's entry in the manager's table

int serviceArgc = 0;
char** serviceArgv = nullptr;

void reportFailure(const char* callName, uint32_t error, int line) {
  hostSetLastError(error);
  OrvLogSysErr(callName, SOURCE, line);
}

// Rank of a state in the order a service goes through them.
int stateRank(uint32_t state) {
  switch (state) {
    case SERVICE_STATE_START_PENDING: return 1;
    case SERVICE_STATE_RUNNING: return 2;
    case SERVICE_STATE_STOP_PENDING: return 3;
    case SERVICE_STATE_STOPPED: return 4;
    default: return 0;
  }
}

void raisePriority() {
  errno = 0;
  int current = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && current <= HIGH_PRIORITY_NICE) {
    highPriority = true;
    return;
  }
  if (setpriority(PRIO_PROCESS, 0, HIGH_PRIORITY_NICE) == 0) {
    highPriority = true;
  } else {
    highPriorityVirtual = true;
  }
}

// "/x/y/HUB.bin" (or "C:\X\HUB.EXE"): the directory becomes the current one, the file name
// cut at its first '.' the service name.
void takeProgramPath(const char* path) {
  std::string whole = path ? path : "";
  size_t cut = whole.find_last_of("/\\");
  std::string fileName = whole;
  if (cut != std::string::npos) {
    std::string directory = whole.substr(0, cut);
    fileName = whole.substr(cut + 1);
    if (chdir(directory.empty() ? "/" : directory.c_str()) != 0) {
      // The program still runs from where it was started.
    }
  }
  serviceName = fileName.substr(0, fileName.find('.'));
}

// The view stays mapped for the life of the process: reports come until its end.
void findTableEntry() {
  HostHandle table = hostOpenObject(SERVICE_TABLE_NAME, HOST_OBJECT_MAPPING);
  if (table == HOST_NO_HANDLE) return;
  uint64_t size = 0;
  void* view = hostMapView(table, &size, nullptr, false);
  hostCloseHandle(table);
  if (!view) return;
  auto* entries = static_cast<ServiceTableEntry*>(view);
  uint64_t count = size / sizeof(ServiceTableEntry);
  for (uint64_t i = 0; i < count && i < SERVICE_TABLE_ENTRIES; ++i) {
    if (serviceName.size() < SERVICE_NAME_SIZE &&
        std::strncmp(entries[i].name, serviceName.c_str(), SERVICE_NAME_SIZE) == 0) {
      tableEntry = &entries[i];
      return;
    }
  }
  hostUnmapView(view, size);
}

// Each NAME=VALUE with a name goes into the process's environment; the record is only read.
void copyEnvironment(const LoaderRecord* record, uint64_t size) {
  const char* entry = record->environment;
  const char* end = reinterpret_cast<const char*>(record) + size;
  bool first = true;
  while (entry < end) {
    size_t length = strnlen(entry, static_cast<size_t>(end - entry));
    if (length == static_cast<size_t>(end - entry)) break;  // unterminated at the view's end
    if (length == 0 && !first) break;
    first = false;
    const char* equals = static_cast<const char*>(std::memchr(entry, '=', length));
    if (equals && equals != entry) {
      std::string name(entry, static_cast<size_t>(equals - entry));
      setenv(name.c_str(), equals + 1, 1);
    }
    entry += length + 1;
  }
}

bool stillAttached() {
  std::lock_guard<std::mutex> guard(attachLock);
  return attached;
}

// The decision is read under the lock: ServiceMain may detach the record at any time.
bool readDecision(uint16_t* kind, uint32_t* result) {
  std::lock_guard<std::mutex> guard(attachLock);
  if (!attached) return false;
  *kind = loader.record->kind;
  *result = loader.record->result;
  return true;
}

void ServiceControlHandler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    ReportServiceStatus(SERVICE_STATE_STOP_PENDING, 0, 0);
    ServiceStop();
    return;
  }
  uint32_t state;
  {
    std::lock_guard<std::mutex> guard(statusLock);
    state = serviceStatus.currentState;
  }
  ReportServiceStatus(state, 0, 0);
}

// Waits for the loader's decision; a result of 72 ends the process at once.
void statusThreadBody() {
  HostHandle decision;
  {
    std::lock_guard<std::mutex> guard(attachLock);
    if (!attached) return;
    decision = loader.decisionEvent;
  }
  bool endAtOnce = false;
  for (;;) {
    uint32_t waited = hostWaitObject(decision, DECISION_STEP_MS);
    if (waited == HOST_WAIT_TIMEOUT) {
      ReportServiceStatus(SERVICE_STATE_START_PENDING, 0, DECISION_STEP_MS);
      continue;
    }
    if (waited == 0) {
      uint16_t kind = 0;
      uint32_t result = 0;
      if (!readDecision(&kind, &result)) break;
      if (kind == LOADER_KIND_LOADED) {
        ReportServiceStatus(SERVICE_STATE_RUNNING, 0, 0);
      } else if (kind == LOADER_KIND_FAILED) {
        ReportServiceStatus(SERVICE_STATE_STOP_PENDING, result, 0);
        endAtOnce = result == SERVICE_END_AT_ONCE;
      }
      break;
    }
    if (waited == HOST_ERROR_INVALID_HANDLE) {
      if (stillAttached()) reportFailure("WaitForSingleObject", waited, LINE_WAIT_FAILED);
      break;
    }
    reportFailure("WaitForSingleObject", waited, LINE_WAIT_OTHER);
  }
  DetachLoaderRecord();
  if (endAtOnce) {
    std::fflush(nullptr);
    _exit(static_cast<int>(SERVICE_END_AT_ONCE));
  }
}

void* ServiceStatusThread(void*) {
  hostAltStackForThread();
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    statusThreadBody();
    hostPopFrame(&frame);
  }
  return nullptr;
}

// Only posts: ServiceStop runs on the control thread, never in the handler.
void onStopRequest(int) { sem_post(&stopRequests); }

// Stop requests arrive as SIGTERM; threads the libraries started before the entry point
// may take the signal too, so it is caught rather than blocked.
void* ServiceControlThread(void*) {
  hostAltStackForThread();
  for (;;) {
    if (sem_wait(&stopRequests) != 0) continue;
    HostExceptionFrame frame;
    if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
      ServiceControlHandler(SERVICE_CONTROL_STOP);
      hostPopFrame(&frame);
    }
  }
  return nullptr;
}

bool startThread(void* (*body)(void*)) {
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, body, nullptr);
  if (rc != 0) {
    reportFailure("_beginthread", hostErrorFromErrno(rc), LINE_THREAD);
    return false;
  }
  pthread_detach(thread);
  return true;
}

// The service's exit code once it has stopped.
uint32_t serviceMainBody(int argc, char** argv) {
  if (AttachLoaderRecord() != 0) {
    // The manager would otherwise wait on a start-pending service for ever.
    uint32_t error = hostGetLastError();
    if (error == 0) error = HOST_ERROR_FILE_NOT_FOUND;
    ReportServiceStatus(SERVICE_STATE_STOPPED, error, 0);
    return error;
  }
  uint32_t exitCode = 0;
  {
    std::lock_guard<std::mutex> guard(statusLock);
    serviceStatus.serviceType = SERVICE_TYPE_OWN_PROCESS;
    serviceStatus.serviceSpecificExitCode = 0;
  }
  if (startThread(ServiceControlThread) && startThread(ServiceStatusThread)) {
    if (ReportServiceStatus(SERVICE_STATE_START_PENDING, 0, DECISION_STEP_MS))
      exitCode = static_cast<uint32_t>(ServerMain(argc, argv));
    else  // a stop came first: the service no longer starts
      reportFailure("SetServiceStatus", HOST_ERROR_INVALID_PARAMETER, LINE_SET_STATUS);
  }
  ReportServiceStatus(SERVICE_STATE_STOPPED, exitCode, 0);
  DetachLoaderRecord();
  return exitCode;
}

void serviceMainFrame() {
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    uint32_t exitCode = serviceMainBody(serviceArgc, serviceArgv);
    hostPopFrame(&frame);
    std::fflush(nullptr);
    // The status and control threads may still wait; the service ends here, through the
    // exit list, so that the program's names are announced gone and its entries cleared.
    DosExit(1, exitCode & 0xFF);
  }
}

void consoleFrame(int argc, char** argv) {
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    ServerMain(argc, argv);
    hostPopFrame(&frame);
    exitListAwaitAnEndElsewhere();
  }
}

}  // namespace

bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  std::lock_guard<std::mutex> guard(statusLock);
  if (stateRank(state) < stateRank(serviceStatus.currentState)) return false;
  serviceStatus.serviceType = SERVICE_TYPE_OWN_PROCESS;
  serviceStatus.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  serviceStatus.currentState = state;
  serviceStatus.exitCode = exitCode;
  serviceStatus.waitHint = waitHint;
  if (state == SERVICE_STATE_RUNNING || state == SERVICE_STATE_STOPPED)
    serviceStatus.checkPoint = 0;
  else
    serviceStatus.checkPoint = checkPoint++;
  if (tableEntry) {
    tableEntry->processId = hostSelfPid();
    std::memcpy(&tableEntry->status, &serviceStatus, sizeof serviceStatus);
  }
  return true;
}

void ServiceCurrentStatus(ServiceStatus* status) {
  std::lock_guard<std::mutex> guard(statusLock);
  *status = serviceStatus;
}

bool ServiceModeActive() { return serviceMode; }
const char* ServiceName() { return serviceName.c_str(); }

int AttachLoaderRecord() {
  std::lock_guard<std::mutex> guard(attachLock);
  if (attached) return 0;
  LoaderAttachment found{};
  found.mapping = hostOpenObject(LOADER_RECORD_NAME, HOST_OBJECT_MAPPING);
  if (found.mapping == HOST_NO_HANDLE) {
    OrvLogSysErr("OpenFileMapping", SOURCE, LINE_OPEN_MAPPING);
    return 1;
  }
  void* view = hostMapView(found.mapping, &found.size, nullptr, false);
  // A record too small for its fixed fields would let the copy run past the view.
  if (!view || found.size <= sizeof(LoaderRecord)) {
    uint32_t error = view ? HOST_ERROR_INVALID_PARAMETER : hostGetLastError();
    if (view) hostUnmapView(view, found.size);
    hostCloseHandle(found.mapping);
    reportFailure("MapViewOfFile", error, LINE_MAP_VIEW);
    return 1;
  }
  found.record = static_cast<LoaderRecord*>(view);
  copyEnvironment(found.record, found.size);
  uint32_t failure = 0;
  int line = 0;
  const char* call = nullptr;
  uint32_t loaderPid = found.record->loaderProcessId;
  if (loaderPid == 0 || loaderPid > 0xFFFF || !hostProcessAlive(static_cast<HostPid>(loaderPid))) {
    failure = HOST_ERROR_INVALID_PARAMETER, call = "OpenProcess", line = LINE_OPEN_PROCESS;
  } else if (uint32_t rc = hostDuplicateHandle(found.record->postEvent)) {
    failure = rc, call = "DuplicateHandle", line = LINE_DUP_POST;
  } else {
    found.postEvent = found.record->postEvent;
    if (uint32_t rc2 = hostDuplicateHandle(found.record->decisionEvent)) {
      failure = rc2, call = "DuplicateHandle", line = LINE_DUP_DECISION;
    } else {
      found.decisionEvent = found.record->decisionEvent;
    }
  }
  if (failure) {
    if (found.postEvent) hostCloseHandle(found.postEvent);
    hostUnmapView(view, found.size);
    hostCloseHandle(found.mapping);
    reportFailure(call, failure, line);
    return 1;
  }
  loader = found;
  attached = true;
  return 0;
}

void DetachLoaderRecord() {
  std::lock_guard<std::mutex> guard(attachLock);
  if (!attached) return;
  attached = false;
  hostUnmapView(loader.record, loader.size);
  hostCloseHandle(loader.decisionEvent);
  hostCloseHandle(loader.postEvent);
  hostCloseHandle(loader.mapping);
  loader = LoaderAttachment{};
}

namespace {

// Kept out of ServiceEntry so that nothing it holds lives across the frame's sigsetjmp.
__attribute__((noinline)) void entryBody(int argc, char** argv) {
  raisePriority();
  takeProgramPath(argc > 0 ? argv[0] : nullptr);
  const char* asked = std::getenv(SERVICE_MODE_VARIABLE);
  serviceMode = asked && !serviceName.empty() && serviceName == asked;
  if (asked) unsetenv(SERVICE_MODE_VARIABLE);  // the program's own children are not services
  if (serviceMode) {
    findTableEntry();
    sem_init(&stopRequests, 0, 0);
    struct sigaction action{};
    action.sa_handler = onStopRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    serviceArgc = argc;
    serviceArgv = argv;
    serviceMainFrame();
  } else {
    consoleFrame(argc, argv);
  }
}

}  // namespace

int ServiceEntry(int argc, char** argv) {
  hostFaultHandlersInstall();
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) != 0) return 0;
  entryBody(argc, argv);
  hostPopFrame(&frame);
  return 0;
}

int main(int argc, char** argv) { return ServiceEntry(argc, argv); }
