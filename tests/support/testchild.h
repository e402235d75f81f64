// A platform program started by a test and running beside it; ended with SIGKILL when the
// test leaves without waiting for it, so no child outlives its test.
#pragma once
#include <string>
#include <vector>

#include "host/spawn.h"

struct TestChild {
  HostChild child = {-1, 0, 0, false};
  // program: a name from the build's bin directory, or an absolute path; args: its
  // arguments after argv[0].
  TestChild(const char* program, std::vector<std::string> args, const char* const* env = nullptr);
  ~TestChild();
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  // Waits for the end and returns the exit code (128 + signal after a signal).
  int finish();
  void kill();
};
