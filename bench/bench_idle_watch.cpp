// The supervisor's own CPU while processes sit signed on and idle: HUB of a workstation of its
// own, first with none attached (the reference), then with N processes that signed on and
// wait on a pipe. Over the given seconds each, HUB's utime + stime from /proc/<pid>/stat and
// its threads' run time from /proc/<pid>/task/*/schedstat.
//
//   bench_idle_watch [--processes 100] [--seconds 10]
//
// Clients are this program started again with a role; they tell they are signed on by a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/own_namespace.h"
#include "host/spawn.h"
#include "runtime/requests.h"
#include "tests/programs/sign_on.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

std::string readFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  fclose(f);
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The HUB process whose environment names the run directory, or 0.
int hubOf(const std::string& runDir) {
  std::string mark = "ORV_RUNDIR=" + runDir;
  int found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) {
    int pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::error_code ec;
    if (std::filesystem::read_symlink(base + "/exe", ec).filename() != "HUB" || ec) continue;
    std::string environment = readFile(base + "/environ");
    for (size_t at = 0; at < environment.size();) {
      size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(at, end - at, mark) == 0) found = pid;
      at = end + 1;
    }
  }
  closedir(proc);
  return found;
}

// utime + stime in clock ticks (fields 14 and 15, counted after the command's parenthesis).
long long cpuTicks(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = stat.c_str() + close + 2;
  long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && *p; ++field) {
    if (field == 14) utime = atoll(p);
    if (field == 15) stime = atoll(p);
    p = strchr(p, ' ');
    if (!p) break;
    ++p;
  }
  return utime + stime;
}

// The run time of all its threads in ns (their schedstat's first field).
long long runNs(int pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long sum = 0;
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    sum += atoll(readFile(tasks + "/" + entry->d_name + "/schedstat").c_str());
  }
  closedir(dir);
  return sum;
}

int threadsOf(int pid) {
  int count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

void sleepSeconds(double seconds) {
  timespec t{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Signs on, tells so, and waits until the parent closes the pipe's last writer.
int idleClient(const std::string& dir, const std::string& index) {
  if (!freopen("/dev/null", "w", stdout)) return 2;
  CPRB block;
  uint16_t rc = signOn(&block);
  int fd = rc == 0 ? open((dir + "/hold").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  FILE* f = fopen((dir + "/ready." + index).c_str(), "w");
  if (f) {
    fprintf(f, "%u %08X", rc, block.orvretcode);
    fclose(f);
  }
  if (rc != 0) return 1;
  char byte;
  for (ssize_t n = 1; fd >= 0 && n != 0;) {
    n = read(fd, &byte, 1);
    if (n < 0 && errno != EINTR) break;
  }
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}

void measure(int hub, int attached, double seconds) {
  long long ticks = cpuTicks(hub), ns = runNs(hub);
  sleepSeconds(seconds);
  long long ticksAfter = cpuTicks(hub), nsAfter = runNs(hub);
  double tick = double(sysconf(_SC_CLK_TCK));
  printf("%-10d %8.1f %8d %14lld %10.3f %14.3f %10.4f\n", attached, seconds, threadsOf(hub),
         ticksAfter - ticks, 100.0 * double(ticksAfter - ticks) / tick / seconds,
         double(nsAfter - ns) / 1e6, 100.0 * double(nsAfter - ns) / 1e9 / seconds);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--idle-client") == 0) return idleClient(argv[2], argv[3]);
  int processes = 100;
  double seconds = 10.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--processes") == 0) processes = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else {
      fprintf(stderr, "usage: bench_idle_watch [--processes 100] [--seconds 10]\n");
      return 2;
    }
  }
  if (!enterOwnWorkstations(argv, "idle")) return 2;
  int rc = 0;
  {
    TestWorkstation workstation{workstationDescription()};
    int hub = 0;
    if (!workstation.start() || (hub = hubOf(workstation.runDirectory())) == 0) {
      fprintf(stderr, "the workstation did not start:\n%s\n", workstation.output().c_str());
      testRemoveOwnDirectories();
      return 2;
    }
    printf("%-10s %8s %8s %14s %10s %14s %10s\n", "attached", "seconds", "threads",
           "utime+stime", "cpu %", "run ms", "run %");
    measure(hub, 0, seconds);

    // The pipe's writer is this process alone: the clients' reads end when it closes it.
    std::string dir = testHomeDir() + "/idle";
    std::string self = ownProgramPath();
    std::filesystem::create_directories(dir);
    std::string hold = dir + "/hold";
    mkfifo(hold.c_str(), 0600);
    int writer = open(hold.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<HostChild> children(static_cast<size_t>(processes));
    for (int i = 0; i < processes; ++i) {
      std::string index = std::to_string(i);
      const char* args[] = {self.c_str(), "--idle-client", dir.c_str(), index.c_str(), nullptr};
      if (hostSpawn(self.c_str(), args, workstation.environment(), nullptr, &children[size_t(i)]) != 0) {
        fprintf(stderr, "cannot start a client\n");
        return 2;
      }
    }
    bool ready = false;
    for (int waited = 0; waited < 120000 && !ready; ++waited) {
      ready = true;
      for (int i = 0; i < processes && ready; ++i)
        ready = exists(dir + "/ready." + std::to_string(i)) || hostChildWait(&children[size_t(i)], 0) == 0;
      if (!ready) usleep(1000);
    }
    int failed = 0;
    for (int i = 0; i < processes && ready; ++i) {
      std::string said = readFile(dir + "/ready." + std::to_string(i));
      if (said.compare(0, 2, "0 ") != 0) {
        if (failed++ == 0)
          fprintf(stderr, "a client failed: sign-on \"%s\", exit %d\n", said.c_str(),
                  children[size_t(i)].ended ? children[size_t(i)].exitCode : -1);
      }
    }
    if (!ready || failed) {
      fprintf(stderr, "%d of %d processes did not sign on\n", ready ? failed : processes, processes);
      rc = 1;
    } else {
      sleepSeconds(1.0);  // the sign-ons' own work is over
      measure(hub, processes, seconds);
    }
    close(writer);
    for (HostChild& child : children) {
      hostChildWait(&child, -1);
      if (child.exitCode != 0) rc = 1;
      hostChildRelease(&child);
    }
    workstation.stop();
  }
  testRemoveOwnDirectories();
  return rc;
}
