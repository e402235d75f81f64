// ORVCINFO: prints the server table of the workstation it runs on. Signs on to the
// supervisor, asks it for the server list ("SI"), prints one line per entry under a header,
// and signs off. Takes no arguments; exit code 0, or 3 after one line naming the failure.
#include <cstdio>
#include <cstring>

#include "runtime/requests.h"
#include "supervisor/server_info.h"

namespace {

constexpr int EXIT_FAILED = 3;
constexpr uint16_t LIST_BYTES = 4096;

// Names of the platform digits '0' to '5', 6 characters each; '4' is this system.
const char* const PLATFORM_NAMES[] = {"DOS   ", "OS/2  ", "WIN   ", "WIN NT", "LINUX ", "UNIX  "};

// Prints the failure of a request as the tool reports it; true when the request failed.
bool failed(const char* function, uint16_t result, const CPRB& block) {
  if (result == 0 && block.orvservrc == 0) return false;
  unsigned long code = block.orvretcode != 0 ? block.orvretcode : result;
  if (result != 0 && code == START_NOT_LOADED) {
    std::printf("ZAVEL not loaded\n");
  } else if (result != 0) {
    std::printf("Router error issuing function %s: %.8lX\n", function, code);
  } else {
    std::printf("Server error issuing function %s: %.8lX\n", function,
                static_cast<unsigned long>(block.orvservrc));
  }
  return true;
}

void printHeader() {
  char line[67];
  std::memset(line, ' ', 66);
  line[66] = '\0';
  auto put = [&line](int column, const char* text) { std::memcpy(line + column, text, std::strlen(text)); };
  put(0, "Local Access");
  put(14, "Server Name");
  put(27, "Server Alias");
  put(41, "PC");
  put(46, "System");
  put(54, "Status");
  put(63, "PID");
  std::printf("%s\n", line);
}

void printEntry(const ServerInfoEntry& entry) {
  const char* platform = "";
  if (entry.platform >= '0' && entry.platform <= '5') platform = PLATFORM_NAMES[entry.platform - '0'];
  std::printf("     %s    %.8s     %.8s      %.2s   %s   %s  %u\n",
              entry.flags & SERVER_INFO_ROUTABLE ? "YES  " : "NO   ", entry.target, entry.name,
              entry.workstationId, platform, entry.flags & SERVER_INFO_ACTIVE ? "ON    " : "OFF   ",
              static_cast<unsigned>(entry.processId));
}

}  // namespace

int main() {
  CPRB block = newRequestBlock<CPRB>(FUNCTION_IN, "HUB     ");
  if (failed("IN", RMTREQ32(&block, nullptr), block)) return EXIT_FAILED;

  static uint8_t list[LIST_BYTES];
  uint8_t count[2] = {};
  block = newRequestBlock<CPRB>(FUNCTION_SI, "HUB     ");
  block.orvrparm = count;
  block.orvrparml = sizeof count;
  block.orvrdata = list;
  block.orvrdatal = sizeof list;
  if (failed("SI", RMTREQ32(&block, nullptr), block)) return EXIT_FAILED;

  printHeader();
  int entries = static_cast<int8_t>(count[0]);
  for (int i = 0; i < entries && (i + 1) * sizeof(ServerInfoEntry) <= sizeof list; ++i) {
    ServerInfoEntry entry;
    std::memcpy(&entry, list + i * sizeof entry, sizeof entry);
    printEntry(entry);
  }

  block = newRequestBlock<CPRB>(FUNCTION_EJ, "HUB     ");
  if (failed("EJ", RMTREQ32(&block, nullptr), block)) return EXIT_FAILED;
  return 0;
}
