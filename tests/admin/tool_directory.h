// A console tool run in a directory of its own per case: the files before, what it prints,
// its exit code, and every file's bytes afterwards. A file below a directory is named
// "DIR/NAME"; an empty directory is "/".
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "tests/support/testenv.h"

using Files = std::map<std::string, std::string>;

inline void writeFiles(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    std::string path = dir + "/" + name;
    size_t slash = name.find('/');
    if (slash != std::string::npos) mkdir((dir + "/" + name.substr(0, slash)).c_str(), 0700);
    if (bytes == "/") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    } else {
      std::ofstream(path, std::ios::binary) << bytes;
    }
  }
}

inline Files readFiles(const std::string& dir, const std::string& below = "") {
  Files files;
  std::vector<std::string> names;
  EXPECT_EQ(hostListDirectory((dir + "/" + below).c_str(), &names), 0u);
  for (const std::string& name : names) {
    struct stat st;
    std::string path = dir + "/" + below + name;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Files inner = readFiles(dir, below + name + "/");
      if (inner.empty()) files[below + name] = "/";
      files.insert(inner.begin(), inner.end());
    } else {
      files[below + name] = testReadFile(path);
    }
  }
  return files;
}

// Where the tool finds its files: its current directory, or that directory as drive C: too.
enum class ToolDirectory { Current, CurrentAndDriveC };

// Runs the program with dir as its current directory; its exit code and output.
inline int runToolIn(const char* program, const std::string& dir, std::string* out,
                     ToolDirectory where = ToolDirectory::Current) {
  char here[4096];
  if (!getcwd(here, sizeof here) || chdir(dir.c_str()) != 0) return -1;
  std::vector<std::string> env;
  if (where == ToolDirectory::CurrentAndDriveC) env.push_back("ORV_DRIVE_C=" + dir);
  int code = testRun({testProgram(program)}, out, env);
  EXPECT_EQ(chdir(here), 0);
  return code;
}

struct ToolCase {
  const char* what;
  Files before;
  std::string out;
  int exitCode;
  Files after;
};

// Each case in a fresh directory below the test's home, named after the program.
inline void runToolCases(const char* program, const std::vector<ToolCase>& cases,
                         ToolDirectory where = ToolDirectory::Current) {
  int n = 0;
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = testHomeDir() + "/" + program + std::to_string(n++);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    writeFiles(dir, c.before);
    std::string out;
    EXPECT_EQ(runToolIn(program, dir, &out, where), c.exitCode);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(readFiles(dir), c.after);
  }
}
