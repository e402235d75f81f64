// A child program for the host tests: faults under exception frames, event-log and
// registry writers that run beside each other, and a reporter of what a spawned child got.
//   faultprobe decline MARKER        frame declines a SIGSEGV (each filter call adds a line to MARKER)
//   faultprobe filter-faults MARKER  the filter itself faults
//   faultprobe unhandled MARKER      the frame declines, the unhandled filter takes it
//   faultprobe trap-int3 | trap-raise   a breakpoint that no frame takes
//   faultprobe own-handler           a handler set before ours stays in charge
//   faultprobe overflow              a frame catches a stack overflow (alternate stack)
//   faultprobe exit N | sleep | report FILE [FD]
//   faultprobe eventlog COUNT ID PAD | eventlog-once   (exit 1 when a write failed)
//   faultprobe regset SUBKEY PREFIX COUNT GO   (starts once the file GO exists)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/eventlog.h"
#include "host/fault.h"
#include "host/registry.h"

namespace {

const char* marker = nullptr;
volatile int* unmappedPage = nullptr;

volatile int* makeUnmappedPage() {
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<volatile int*>(p);
}

void writeMarker() {
  int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t ignored = write(fd, "filter\n", 7);
    (void)ignored;
    close(fd);
  }
}

int decliningFilter(HostExceptionPointers*) {
  writeMarker();
  return 0;
}

int faultingFilter(HostExceptionPointers*) {
  writeMarker();
  *unmappedPage = 2;
  return 1;
}

int takingFilter(HostExceptionPointers*) { return 1; }

int unhandledFilter(HostExceptionPointers*) {
  int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t ignored = write(fd, "unhandled\n", 10);
    (void)ignored;
    close(fd);
  }
  return 1;
}

int runUnderFrame(HostExceptionFilter filter, void (*body)()) {
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, filter) == 0) {
    body();
    hostPopFrame(&frame);
    return 3;  // the fault did not happen
  }
  printf("caught\n");
  return 0;
}

void touchUnmapped() { *unmappedPage = 1; }
void breakpoint() { __asm__ volatile("int3"); }
void raiseTrap() { raise(SIGTRAP); }

int recurse(int depth) {
  volatile char block[1024];
  block[0] = static_cast<char>(depth);
  if (depth > 1000000) return 0;  // far past any stack limit
  return recurse(depth + 1) + block[0];
}
void overflowStack() { recurse(0); }

void ownHandler(int) { _exit(42); }

int probeEventLog(int count, int id, int pad) {
  std::string padding;
  for (int i = 0; i < pad; ++i) padding += (i % 61 == 0) ? '\t' : static_cast<char>('a' + i % 26);
  for (int i = 0; i < count; ++i) {
    std::string who = std::to_string(id), seq = std::to_string(i);
    const char* strings[] = {who.c_str(), seq.c_str(), padding.c_str()};
    uint32_t rc = hostEventLogWrite("Probe", HOST_EVENTLOG_INFORMATION, 3,
                                    1000 + static_cast<uint32_t>(id), strings, 3);
    if (rc != 0) {
      printf("%u\n", rc);
      return 1;
    }
  }
  return 0;
}

int report(const char* path, int fdToCheck) {
  FILE* out = fopen(path, "w");
  if (!out) return 1;
  char cwd[4096];
  fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  const char* value = getenv("ORV_PROBE_VALUE");
  fprintf(out, "value=%s\n", value ? value : "(none)");
  fprintf(out, "session=%d\n", getsid(0) == getpid() ? 1 : 0);
  // What the descriptor number given on the command line refers to here, if anything.
  char target[4096] = "(none)";
  if (fdToCheck >= 0) {
    std::string link = "/proc/self/fd/" + std::to_string(fdToCheck);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    if (n <= 0) snprintf(target, sizeof target, "(none)");
  }
  fprintf(out, "fd=%s\n", target);
  fclose(out);
  return 0;
}

int probeRegistry(const char* subKey, const char* prefix, int count, const char* go) {
  while (access(go, F_OK) != 0) usleep(1000);  // every writer starts at once
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(prefix) + std::to_string(i);
    uint32_t v = static_cast<uint32_t>(i);
    if (hostRegSetValue("HKEY_LOCAL_MACHINE", subKey, name.c_str(), HOST_REG_DWORD, &v, 4) != 0)
      return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  alarm(60);  // a probe that hangs ends by SIGALRM, which no test expects
  unmappedPage = makeUnmappedPage();

  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "sleep") {
    sleep(30);
    return 0;
  }
  if (mode == "report" && argc > 2) return report(argv[2], argc > 3 ? atoi(argv[3]) : -1);
  if (mode == "eventlog" && argc > 4) return probeEventLog(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (mode == "eventlog-once") {
    const char* strings[] = {"once"};
    uint32_t rc = hostEventLogWrite("Probe", HOST_EVENTLOG_ERROR, 0, 1, strings, 1);
    printf("%u\n", rc);
    return rc == 0 ? 0 : 1;
  }
  if (mode == "regset" && argc > 5) return probeRegistry(argv[2], argv[3], atoi(argv[4]), argv[5]);

  if (mode == "own-handler") signal(SIGSEGV, ownHandler);
  hostFaultHandlersInstall();
  if (argc > 2) marker = argv[2];
  if (mode == "decline" && marker) return runUnderFrame(decliningFilter, touchUnmapped);
  if (mode == "filter-faults" && marker) return runUnderFrame(faultingFilter, touchUnmapped);
  if (mode == "unhandled" && marker) {
    hostSetUnhandledFilter(unhandledFilter);
    return runUnderFrame(decliningFilter, touchUnmapped);
  }
  if (mode == "trap-int3") return runUnderFrame(nullptr, breakpoint);
  if (mode == "trap-raise") return runUnderFrame(nullptr, raiseTrap);
  if (mode == "own-handler") return runUnderFrame(takingFilter, touchUnmapped);
  if (mode == "overflow") return runUnderFrame(takingFilter, overflowStack);
  return 2;
}
