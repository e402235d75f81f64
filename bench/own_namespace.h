// A benchmark program's namespace of its own, so that no workstation of the machine is met.
// The library joins its namespace when it loads, so the program starts itself again with the
// namespace set (enterOwnNamespace returns only in that second run, or on failure with
// false), and removes the namespace at the end (leaveOwnNamespace).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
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

// Where the test support finds the workstations' directories once the program runs in its
// namespace (own_namespace.cpp supplies the test support's view of it).
void setOwnHomeDirectory(const std::string& dir);
// This program's own path, or "" when it cannot be read.
std::string ownProgramPath();
// The namespace entered, a home directory for the workstations made under /tmp with name in
// it, and ORV_BIN set to this program's directory unless set: false, with nothing left, when
// one of them failed.
bool enterOwnWorkstations(char** argv, const char* name);
