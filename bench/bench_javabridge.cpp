// The Java bridge's figures, in one run on a workstation of its own (HUB, ORVECHO and the
// Java manager): echo requests from a Java client in mode 0 (in its own process) and in mode
// 1 (through a dispatcher), beside the same requests from a C++ client, and the cost of one
// REGISTER. Prints requests per second, p50 and the ratio of each to the C++ client.
//   bench_javabridge [--seconds S] [--bytes N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/own_namespace.h"
#include "host/spawn.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

struct Figure {
  double rate = 0, p50 = 0;
};

void readFigures(const std::string& out, std::map<std::string, Figure>* figures) {
  std::istringstream lines(out);
  std::string road;
  Figure f;
  while (lines >> road >> f.rate >> f.p50) (*figures)[road] = f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seconds = "2", bytes = "100";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = argv[i + 1];
    else if (!std::strcmp(argv[i], "--bytes")) bytes = argv[i + 1];
  }
  if (!enterOwnWorkstations(argv, "java")) return 2;
  std::string self = ownProgramPath();
  std::string bin = self.substr(0, self.rfind('/'));

  TestWorkstation ws(workstationDescription({"orvecho"}));
  if (!ws.start()) {
    fprintf(stderr, "the workstation did not start:\n%s\n", ws.output().c_str());
    testRemoveOwnDirectories();
    return 1;
  }
  std::vector<std::string> env = {"ORV_RUNDIR=" + ws.runDirectory(), "ORV_HOME=" + ws.directory(), "ORV_WSID=01"};
  std::string manager = bin + "/ZVLJMAN";
  const char* managerArgv[] = {manager.c_str(), "/W:01", "/P:4", nullptr};
  HostChild managerChild{-1, 0, 0, false};
  hostSpawn(manager.c_str(), managerArgv, ws.environment(), nullptr, &managerChild);

  std::map<std::string, Figure> figures;
  std::string out;
  testRun({bin + "/echotimer", seconds, bytes}, &out, env);
  readFigures(out, &figures);
  out.clear();
  // The manager's pipe is there once its pool is up; the Java client waits for it.
  testRun({ORV_BENCH_JAVA, "-Xmx256m", "-Djava.library.path=" + bin, "-cp",
           bin + "/zavel.jar:" + bin + "/bridgebench.jar", "BridgeBench", seconds, bytes},
          &out, env);
  readFigures(out, &figures);

  testRun({manager, "/W:01", "STOP"}, nullptr, env);
  hostChildWait(&managerChild, 10000);
  hostChildRelease(&managerChild);
  ws.stop();

  double reference = figures["cxx"].rate;
  printf("%-14s %12s %10s %10s  (%s-byte echoes, %s s each)\n", "client", "requests/s", "p50 us",
         "rate/C++", bytes.c_str(), seconds.c_str());
  for (const char* road : {"cxx", "java-mode0", "java-mode1"}) {
    const Figure& f = figures[road];
    printf("%-14s %12.0f %10.1f %10.2f\n", road, f.rate, f.p50, reference > 0 ? f.rate / reference : 0.0);
  }
  printf("%-14s %12s %10.1f   (one REGISTER, p50 of %s)\n", "java-register", "", figures["java-register"].p50, "200");
  testRemoveOwnDirectories();
  return figures.size() == 4 ? 0 : 1;
}
