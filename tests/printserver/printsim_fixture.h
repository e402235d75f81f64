// The printer simulator beside a test: started in the test's namespace (or a workstation's,
// given its environment), steered with "printsim -c", ended with its "quit" command.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

class PrinterSimulator {
 public:
  PrinterSimulator(const std::string& logDirectory, const char* const* env = nullptr,
                   std::vector<std::string> extraEnv = {})
      : logDirectory_(logDirectory), extraEnv_(std::move(extraEnv)) {
    if (env) {
      for (const char* const* e = env; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("ORV_RUNDIR=", 0) == 0 || entry.rfind("ORV_HOME=", 0) == 0)
          extraEnv_.push_back(entry);
      }
    }
    child_ = std::make_unique<TestChild>("printsim", std::vector<std::string>{"-d", logDirectory}, env);
    for (int i = 0; i < 500 && !command("1 panel on"); ++i) usleep(10000);
  }
  ~PrinterSimulator() {
    command("0 quit");
    child_->finish();
  }
  // True when the simulator took the command ("1 insert passbook").
  bool command(const std::string& line) {
    return testSteer(testProgram("printsim"), "-c", line, extraEnv_);
  }
  // The lines the simulator logged for a port.
  std::vector<std::string> log(unsigned port) const {
    return testLines(testReadFile(logDirectory_ + "/PRINTSIM" + std::to_string(port) + ".LOG"));
  }

 private:
  std::string logDirectory_;
  std::vector<std::string> extraEnv_;
  std::unique_ptr<TestChild> child_;
};

// A suite whose tests share one simulator in the test's namespace.
class SimulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim = new PrinterSimulator(testHomeDir()); }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  inline static PrinterSimulator* sim = nullptr;
};

// A hexadecimal stream written with blanks between its parts, without them.
inline std::string strip(const char* text) {
  std::string out;
  for (const char* c = text; *c; ++c)
    if (*c != ' ') out += *c;
  return out;
}
