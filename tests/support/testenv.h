// Every test program runs in a namespace and a workstation directory of its own, made
// fresh before the first test and removed after the last, so tests run in parallel and
// never see a workstation of the machine. Children started by a test inherit both.
#pragma once
#include <string>
#include <vector>

// The run directory and workstation directory of this test program. testnamespace.cpp
// makes them; a program that makes its namespace itself defines these two and
// testRemoveOwnDirectories instead, and so never links that file.
const std::string& testRunDir();
const std::string& testHomeDir();
// A program built with the platform (bin directory of the build).
std::string testProgram(const char* name);
// A file shipped in the source tree.
std::string testSourceFile(const char* relative);
// Reads a whole file ("" when missing).
std::string testReadFile(const std::string& path);
// Splits text into lines.
std::vector<std::string> testLines(const std::string& text);
// Runs a program to its end and returns its exit code (128 + signal after a signal);
// its standard output goes to *out when given. extraEnv's NAME=VALUE strings replace the
// test's own values of those names.
int testRun(const std::vector<std::string>& argv, std::string* out = nullptr,
            const std::vector<std::string>& extraEnv = {});
// Runs a simulator's steering command: program, its option, then the blank-separated words
// of line ("printsim -c 1 insert passbook"). True when it exited with 0.
bool testSteer(const std::string& program, const std::string& option, const std::string& line,
               const std::vector<std::string>& extraEnv = {});
// The bound, in milliseconds, within which a test expects what the platform does "at once"
// (a death noticed, a wait ended) to be seen from outside: ms in the plain build, three
// times that under the sanitizers, whose programs run two to three times slower. Either is
// far below the time-outs that would otherwise end such a wait.
constexpr long long testPromptMs(long long ms) {
#if defined(__SANITIZE_ADDRESS__)
  return 3 * ms;
#else
  return ms;
#endif
}
// Removes both directories when this program made them; an exit handler does so after the
// library's own exit handlers in any case.
void testRemoveOwnDirectories();
