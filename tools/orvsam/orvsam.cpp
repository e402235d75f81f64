// ORVSAM: the stand-in for the administration server "ORVSAM  ". It knows the backup pairs
// of ORV_HOME/ORVSAM.INI and answers the shared-file servers' "GS", "SS", "SP" and "XM" as
// that file says, appending each to ORV_HOME/ORVSAM.LOG. It answers the supervisor's "IN",
// and ends after answering "ES" from "HUB     " or after a service stop.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "orv/requests.h"
#include "orv/service.h"
#include "tools/orvsam/administration.h"

namespace {

constexpr const char* ADMINISTRATION_SERVER = "ORVSAM  ";
constexpr const char* CONFIGURATION_FILE = "ORVSAM.INI";
constexpr const char* LOG_FILE = "ORVSAM.LOG";
constexpr uint32_t RC_UNKNOWN_FUNCTION = ORV_RETURN_CODE('P', 'F');
constexpr uint16_t FUNCTION_WAKE = ORV_FUNCTION_CODE('Z', 'W');
// A server's start-up result for a missing or bad configuration.
constexpr int START_BAD_CONFIGURATION = 1;

std::atomic<bool> stopRequested{false};

bool fromSupervisor(const CPRB& block) {
  return std::memcmp(block.orvresource_origin, "HUB     ", 8) == 0;
}

std::string homeFile(const char* name) {
  const char* home = std::getenv("ORV_HOME");
  return std::string(home && *home ? home : ".") + "/" + name;
}

int readConfiguration(Administration* administration) {
  std::string path = homeFile(CONFIGURATION_FILE);
  std::ifstream file(path);
  std::ostringstream text;
  std::string error;
  if (!file) {
    error = "cannot be read";
  } else {
    text << file.rdbuf();
    readAdministration(text.str(), administration, &error);
  }
  if (error.empty()) return 0;
  std::printf("ORVSAM: %s %s\n", path.c_str(), error.c_str());
  std::fflush(stdout);
  return START_BAD_CONFIGURATION;
}

}  // namespace

// The request loop waits in GETREQ32: a request to itself wakes it to see the stop.
void ServiceStop() {
  stopRequested = true;
  CPRB block{};
  block.orvcprblen = ORV_CPRB_LENGTH;
  block.orvlevel = ORV_CPRB_LEVEL;
  block.orvfunct = FUNCTION_WAKE;
  block.orvtimeout = 5;
  block.orvservnamlen = ORV_CPRB_SERVER_NAME_LENGTH;
  std::memcpy(block.orvserver, ADMINISTRATION_SERVER, 8);
  RMTREQ32(&block, nullptr);
}

int ServerMain(int, char**) {
  static Administration administration;
  if (int rc = readConfiguration(&administration)) return rc;
  administration.logPath = homeFile(LOG_FILE);
  char names[9];
  std::memcpy(names, ADMINISTRATION_SERVER, sizeof names);
  ServerNames record{8, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) return rc;
  while (!stopRequested) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) return rc;
    bool end = block.orvfunct == ORV_FUNCTION_ES && fromSupervisor(block);
    if (!answerAdministration(&administration, &block)) {
      bool signOn = block.orvfunct == ORV_FUNCTION_IN && fromSupervisor(block);
      block.orvservrc = end || signOn || block.orvfunct == FUNCTION_WAKE ? 0 : RC_UNKNOWN_FUNCTION;
      block.orvrepldplen = 0;
      block.orvreplddlen = 0;
    }
    RMTRPLY32(&block);
    if (end) return 0;
  }
  return 0;
}
