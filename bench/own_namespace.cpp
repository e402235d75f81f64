// The test support's view of the namespace for a benchmark that makes its namespace itself
// (own_namespace.h): it supplies these instead of the test programs' start-up.
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>

#include "bench/own_namespace.h"
#include "tests/support/testenv.h"

namespace {

// The workstations' own directories, made by the program once it runs in its namespace.
std::string homeDirectory;

}  // namespace

void setOwnHomeDirectory(const std::string& dir) { homeDirectory = dir; }

const std::string& testRunDir() {
  static const std::string dir = std::getenv("ORV_RUNDIR") ? std::getenv("ORV_RUNDIR") : "";
  return dir;
}
const std::string& testHomeDir() { return homeDirectory; }
void testRemoveOwnDirectories() {
  std::error_code ec;
  if (!homeDirectory.empty()) std::filesystem::remove_all(homeDirectory, ec);
  leaveOwnNamespace();
}

std::string ownProgramPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = 0;
  return path;
}

bool enterOwnWorkstations(char** argv, const char* name) {
  if (!enterOwnNamespace(argv)) return false;
  std::string pattern = std::string("/tmp/orv-bench-") + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    leaveOwnNamespace();
    return false;
  }
  setOwnHomeDirectory(pattern);
  // The workstation harness finds the programs beside this one.
  std::string self = ownProgramPath();
  setenv("ORV_BIN", self.substr(0, self.rfind('/')).c_str(), 0);
  return true;
}
