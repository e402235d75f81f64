/*
 * Starts a program with the host layer's spawn call and does every later wait, signal and release
 * on the HostChild it filled in.
 */
#include "tests/support/testchild.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/testenv.h"

TestChild::TestChild(const char* program, std::vector<std::string> args, const char* const* env) {
  std::string path = program[0] == '/' ? program : testProgram(program);
  args.insert(args.begin(), path);
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  EXPECT_EQ(hostSpawn(path.c_str(), argv.data(), env, nullptr, &child), 0u) << program;
}

int TestChild::finish() {
  EXPECT_EQ(hostChildWait(&child, -1), 0u);
  return child.exitCode;
}

void TestChild::kill() {
  hostChildSignal(&child, SIGKILL);
  finish();
}

TestChild::~TestChild() {
  // The wait with time-out 0 only asks whether the child has ended; one still running is killed
  // and reaped before the release.
  if (child.pidfd >= 0 && !child.ended && hostChildWait(&child, 0) != 0) kill();
  hostChildRelease(&child);
}
