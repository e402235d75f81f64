// Client of the supervisor's stop and server-list tests: signs on, carries out each argument
// and prints one line for it, then signs off (unless it stopped the workstation). Arguments
// (fields separated by ','); no sign-off follows once the platform has gone:
//   si,RP,RD[,listen]  "SI" with reply areas of RP and RD bytes (listen: parameter bit 0);
//       prints the codes, the replied lengths, the count, the names of the entries written
//       and whether a well-formed trailer follows them, then the names of the active ones.
//   es[,NAME[,F]]  "ES" for NAME ("HUB" when left out; a 2-character NAME as 2 bytes of
//       data), forced with F.
//   na,SERVER  a request that SERVER never answers, waited for without a time-out.
//   elements  the number of elements of the router's range in use.
//   ready  creates $ORV_HOME/CLIENT.READY (the test may go on).
//   za,SECONDS,N  waits until N "ZA" notices have come since the last "za", or SECONDS
//       have passed; prints how many came.
// Line form: "WHAT result=HHHH ret=HHHHHHHH srv=HHHHHHHH rp=N rd=N count=N names=A,B trailer=T"
// ("si" adds " active=A").
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/infopool.h"
#include "portability/threads.h"
#include "runtime/requests.h"
#include "supervisor/server_info.h"
#include "tests/programs/fields.h"

namespace {

CPRB blockTo(const std::string& server, FunctionCode function) {
  CPRB block{};
  block.orvcprblen = CPRB_LENGTH;
  block.orvlevel = CPRB_LEVEL;
  block.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  block.orvfunct = function;
  memset(block.orvserver, ' ', 8);
  memcpy(block.orvserver, server.data(), std::min<size_t>(server.size(), 8));
  memset(block.orvresource_origin, ' ', 8);
  return block;
}

void printResult(const char* what, uint16_t result, const CPRB& block) {
  printf("%s result=%04x ret=%08x srv=%08x rp=%u rd=%u", what, result, block.orvretcode,
         block.orvservrc, block.orvrepldplen, block.orvreplddlen);
}

bool trailerAt(const uint8_t* at) {
  ServerInfoTrailer trailer;
  memcpy(&trailer, at, sizeof trailer);
  return memcmp(trailer.workstationId, "01", 2) == 0 && trailer.platform == '4' &&
         memcmp(trailer.level, "600004", 6) == 0 && trailer.cprbLevel == CPRB_LEVEL;
}

void serverList(const std::vector<std::string>& f) {
  uint16_t rp = uint16_t(std::stoul(f.at(1))), rd = uint16_t(std::stoul(f.at(2)));
  bool listen = f.size() > 3 && f[3] == "listen";
  std::vector<uint8_t> parameter(rp + 1, 0xEE), data(rd + 1, 0xEE);
  uint8_t ask = 1;
  CPRB block = blockTo("HUB", FUNCTION_SI);
  block.orvtimeout = 10;
  if (listen) {
    block.orvqparm = &ask;
    block.orvqparml = 1;
  }
  block.orvrparm = parameter.data();
  block.orvrparml = rp;
  block.orvrdata = data.data();
  block.orvrdatal = rd;
  uint16_t result = RMTREQ32(&block, nullptr);
  printResult("si", result, block);
  uint16_t count = 0;
  if (rp >= 2) memcpy(&count, parameter.data(), 2);
  std::string names, active;
  uint32_t entries = block.orvreplddlen >= sizeof(ServerInfoTrailer)
                         ? (std::min<uint32_t>(block.orvreplddlen, rd) / sizeof(ServerInfoEntry))
                         : 0;
  uint32_t written = 0;
  for (; written < entries; ++written) {
    ServerInfoEntry entry;
    memcpy(&entry, data.data() + written * sizeof entry, sizeof entry);
    if (entry.name[0] == 0) break;
    std::string name(entry.name, strnlen(entry.name, 8));
    names += (names.empty() ? "" : ",") + name;
    if (entry.flags & SERVER_INFO_ACTIVE) active += (active.empty() ? "" : ",") + name;
  }
  uint32_t trailerOffset = written * sizeof(ServerInfoEntry);
  bool trailer = trailerOffset + sizeof(ServerInfoTrailer) <= rd && trailerAt(data.data() + trailerOffset);
  // Names without blanks keep the line one word per field.
  for (std::string* text : {&names, &active})
    for (char& c : *text)
      if (c == ' ') c = '_';
  printf(" count=%u names=%s trailer=%d active=%s\n", count, names.empty() ? "-" : names.c_str(),
         trailer, active.empty() ? "-" : active.c_str());
}

void stop(const std::vector<std::string>& f) {
  std::string name = f.size() > 1 ? f[1] : "";
  bool forced = f.size() > 2 && f[2] == "F";
  char named[8];
  memset(named, ' ', 8);
  memcpy(named, name.data(), std::min<size_t>(name.size(), 8));
  char parameter = 'F';
  CPRB block = blockTo("HUB", FUNCTION_ES);
  block.orvtimeout = 120;
  if (!name.empty()) {
    block.orvqdata = named;
    // A two-character name goes as 2 bytes of data alone, the length of the process form.
    block.orvqdatal = name.size() == 2 ? 2 : 8;
  }
  if (forced) {
    block.orvqparm = &parameter;
    block.orvqparml = 1;
  }
  uint16_t result = RMTREQ32(&block, nullptr);
  printResult("es", result, block);
  printf("\n");
}

// True when the platform has gone meanwhile.
bool neverAnswered(const std::vector<std::string>& f) {
  CPRB block = blockTo(f.at(1), functionCode('N', 'A'));
  block.orvtimeout = TIMEOUT_FOREVER;
  printf("na sent\n");
  fflush(stdout);
  uint16_t result = RMTREQ32(&block, nullptr);
  printResult("na", result, block);
  printf("\n");
  return block.orvretcode == RC_NOT_LOADED;
}

void routerElements() {
  InfoPool* pool = attachState().pool;
  unsigned used = 0;
  if (pool)
    for (uint32_t i = ROUTER_ELEMENT_FIRST; i < INFOPOOL_ELEMENTS; ++i) used += pool->elements[i].allocated;
  printf("elements used=%u\n", used);
}

// Notices are read by a thread of its own, started by the first "za"; others than "ZA"
// are passed over.
std::atomic<int> noticesHeard{0};

void awaitNotices(const std::vector<std::string>& f) {
  int seconds = std::stoi(f.at(1)), wanted = std::stoi(f.at(2));
  static bool reading = false;
  if (!reading) {
    reading = true;
    std::thread([] {
      for (;;) {
        CPRB block{};
        if (GETREQ32(&block, nullptr) != 0) return;
        if (block.orvfunct == FUNCTION_ZA) ++noticesHeard;
      }
    }).detach();
  }
  for (int i = 0; i < seconds * 100 && noticesHeard.load() < wanted; ++i) DosSleep(10);
  printf("za heard=%d\n", noticesHeard.exchange(0));
}

void ready() {
  const char* home = getenv("ORV_HOME");
  std::string path = std::string(home ? home : ".") + "/CLIENT.READY";
  fclose(fopen(path.c_str(), "w"));
}

}  // namespace

int main(int argc, char** argv) {
  char reply[6];
  CPRB on = blockTo("HUB", FUNCTION_IN);
  on.orvrparm = reply;
  on.orvrparml = sizeof reply;
  uint16_t result = RMTREQ32(&on, nullptr);
  printResult("signon", result, on);
  printf("\n");
  fflush(stdout);
  if (result != 0) return 1;
  bool stopped = false;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> f = splitFields(argv[i]);
    if (f[0] == "si") serverList(f);
    if (f[0] == "es") {
      stop(f);
      stopped = stopped || f.size() == 1 || f[1] == "HUB";
    }
    if (f[0] == "na" && neverAnswered(f)) stopped = true;
    if (f[0] == "elements") routerElements();
    if (f[0] == "ready") ready();
    if (f[0] == "za") awaitNotices(f);
    fflush(stdout);
  }
  if (!stopped) {
    CPRB off = blockTo("HUB", FUNCTION_EJ);
    RMTREQ32(&off, nullptr);
  }
  return 0;
}
