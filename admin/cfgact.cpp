// CFGACT: puts delivered configuration files into service in the current directory, renaming
// each from its delivery extension to its run-time extension: everything that is found, or,
// when a run-time file of a new name is already there, nothing. Every conflict is seen
// before the first rename, and a rename never replaces a file that appeared since.
// Names are matched without regard to case; of several matches of a pattern the first by
// name (sorted without regard to case) is taken. Exit code 0, or the failing row's code.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "host/datafiles.h"
#include "host/errors.h"
#include "host/files.h"
#include "host/paths.h"

namespace {

// Names are short names kept in 13-character slots: longer ones are refused, not cut.
constexpr size_t MAX_NAME = 12;
constexpr size_t MAX_ERROR_TEXT = 128;

struct RenameRow {
  const char* pattern;
  const char* runtimeExtension;
  int exitCode;
};
const RenameRow RENAME_TABLE[] = {
    {"*.PCN", "PCB", 1},        {"*.DBN", "DBD", 2},        {"EJOU.PRN", "PRO", 3},
    {"STOR.PRN", "PRO", 4},     {"FORW.PRN", "PRO", 5},     {"SFRSRV.CFN", "CFG", 6},
    {"SFDSRV.CFN", "CFG", 7},   {"SFRSTART.CFN", "CFG", 8},
};

struct FoundRename {
  int exitCode;
  std::string foundName;
  std::string newName;
};

bool isDirectory(const std::string& name) {
  HostFileStatus status;
  return hostPathStatus(name.c_str(), &status) == 0 && (status.attributes & HOST_ATTR_DIRECTORY);
}

// The first name of the listing that pattern matches; "" when none does.
std::string firstMatch(const std::vector<std::string>& names, const char* pattern) {
  for (const std::string& name : names)
    if (hostNameMatches(pattern, name.c_str())) return name;
  return "";
}

// Phase 1: every row's rename, or the code of the first row that cannot be done.
int findRenames(std::vector<FoundRename>* renames) {
  std::vector<std::string> names;
  if (uint32_t error = hostListDirectory(".", &names)) {
    const char* text = hostErrorText(error);
    std::printf("RC = 8A (unable to read the current directory - '%s')\n", text ? text : "");
    return RENAME_TABLE[0].exitCode;
  }
  for (const RenameRow& row : RENAME_TABLE) {
    std::string found = firstMatch(names, row.pattern);
    if (found.empty() || isDirectory(found)) continue;
    std::string renamed = found.substr(0, found.rfind('.') + 1) + row.runtimeExtension;
    if (found.size() > MAX_NAME || renamed.size() > MAX_NAME) {
      std::printf("RC = 8D %d (file name '%s' longer than %zu characters)\n", row.exitCode,
                  found.size() > MAX_NAME ? found.c_str() : renamed.c_str(), MAX_NAME);
      return row.exitCode;
    }
    for (const std::string& name : names) {
      if (strcasecmp(renamed.c_str(), name.c_str()) == 0) {
        std::printf("RC = 8C %d (runtime file '%s' already exists)\n", row.exitCode, renamed.c_str());
        return row.exitCode;
      }
    }
    renames->push_back({row.exitCode, found, renamed});
  }
  return 0;
}

// Phase 2: the renames in table order; what was renamed before a failure stays renamed.
int applyRenames(const std::vector<FoundRename>& renames) {
  for (const FoundRename& rename : renames) {
    if (uint32_t error = hostRenameNoReplace(rename.foundName.c_str(), rename.newName.c_str())) {
      const char* text = hostErrorText(error);
      std::printf("RC = 8B (unable to rename file '%s' - '%.*s')\n", rename.foundName.c_str(),
                  static_cast<int>(MAX_ERROR_TEXT), text ? text : "");
      return rename.exitCode;
    }
    std::printf("File %s renamed to %s\n", rename.foundName.c_str(), rename.newName.c_str());
  }
  return 0;
}

}  // namespace

int main() {
  std::vector<FoundRename> renames;
  if (int code = findRenames(&renames)) return code;
  return applyRenames(renames);
}
