// A benchmark program's namespace of its own, so that no workstation of the machine is met.
// The library joins its namespace when it loads, so the program starts itself again with the
// namespace set (enterOwnNamespace returns only in that second run, or on failure with
// false), and removes the namespace at the end (leaveOwnNamespace).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

inline bool enterOwnNamespace(char** argv) {
  if (std::getenv("ORV_RUNDIR")) return true;
  char pattern[] = "/dev/shm/orv-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  setenv("ORV_RUNDIR", pattern, 1);
  setenv("ORV_BENCH_OWN_RUNDIR", "1", 1);
  execv("/proc/self/exe", argv);
  return false;
}

inline void leaveOwnNamespace() {
  if (!std::getenv("ORV_BENCH_OWN_RUNDIR")) return;
  std::error_code ec;
  std::filesystem::remove_all(std::getenv("ORV_RUNDIR"), ec);
}
