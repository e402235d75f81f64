// A file layer for the shared-file tests: the real files, except that a chosen write fails
// (ENOSPC as 112, EIO as 1117, optionally after half of it reached the file) or, from a
// crash point on, is lost while reported done. Each test directory is fresh and current.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/datafiles.h"
#include "tests/support/testenv.h"

struct FaultPlan {
  int failAtWrite = -1;    // 0-based index of the write that fails; -1 none
  uint32_t error = 112;
  bool halfWritten = false;
  int loseFromWrite = -1;  // from this write on, writes are dropped and reported done
  int writes = 0;
  int sparedHandle = -1;   // writes to this handle (a journal) never fail and are not counted
};

inline FaultPlan& faultPlan() {
  static FaultPlan plan;
  return plan;
}

inline uint32_t faultyWrite(int handle, const void* buffer, uint32_t size, uint64_t offset,
                            uint32_t* done) {
  FaultPlan& plan = faultPlan();
  if (handle == plan.sparedHandle) return hostFiles()->writeAt(handle, buffer, size, offset, done);
  int index = plan.writes++;
  if (plan.loseFromWrite >= 0 && index >= plan.loseFromWrite) {
    *done = size;
    return 0;
  }
  if (index == plan.failAtWrite) {
    *done = 0;
    if (plan.halfWritten && size > 1) hostFiles()->writeAt(handle, buffer, size / 2, offset, done);
    return plan.error;
  }
  return hostFiles()->writeAt(handle, buffer, size, offset, done);
}

inline const HostFileMethods* faultyFiles() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *hostFiles();
    m.writeAt = faultyWrite;
    return m;
  }();
  return &methods;
}

// A fresh directory under the test's workstation directory, made current.
inline std::string freshDirectory(const std::string& name) {
  std::string path = testHomeDir() + "/" + name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  if (chdir(path.c_str()) != 0) return "";
  faultPlan() = FaultPlan{};
  return path;
}

inline std::string fileBytes(const std::string& path) { return testReadFile(path); }
