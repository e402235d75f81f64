// A "ZN" handed over to a server, from both ends.
//   handover wait NAME CODE PIDFILE OUT   registers as NAME, writes its process id into
//                                     PIDFILE and waits (half a minute at most) for a block of
//                                     CODE, answering or letting go of every other one
//                                     -> OUT: "CODE BYTE from ORIGIN one way|request"
//   handover send WS PIDFILE CODE BYTE   "ZN" to "HUB     " with the hand-over flag, event id
//                                     CODE, destination workstation WS and the process in
//                                     PIDFILE, one byte of data -> "sent RC"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "portability/threads.h"
#include "tests/programs/application.h"

namespace {

int waitFor(const std::string& name, const std::string& code, const std::string& pidFile, FILE* out) {
  ServerNames record{static_cast<uint32_t>(name.size() + 1 < 8 ? 8 : name.size() + 1), name.c_str()};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    std::printf("register %u\n", rc);
    return 1;
  }
  PidRecord self{};
  DosGetPID(&self);
  {
    std::ofstream out(pidFile + ".part");
    out << self.processId << "\n";
  }
  std::rename((pidFile + ".part").c_str(), pidFile.c_str());
  alarm(30);
  for (;;) {
    CPRB b{};
    if (uint16_t rc = GETREQ32(&b, nullptr)) {
      std::printf("GETREQ32 %u\n", rc);
      return 1;
    }
    bool hit = b.orvfunct == functionCode(code[0], code[1]);
    if (hit) {
      const uint8_t* data = static_cast<const uint8_t*>(b.orvqdata);
      std::fprintf(out, "%s %d from %.8s %s\n", code.c_str(), b.orvqdatal && data ? data[0] : -1, b.orvresource_origin,
                  b.orvverb_type == CALL_STATE_ONE_WAY ? "one way" : "request");
    }
    RMTRPLY32(&b);  // a one-way block is let go of here
    if (hit) return 0;
  }
}

int send(const std::string& workstation, const std::string& pidFile, const std::string& code, int byte) {
  uint32_t pid = 0;
  std::ifstream(pidFile) >> pid;
  uint8_t data[1] = {static_cast<uint8_t>(byte)};
  CPRB b = newRequestBlock<CPRB>(FUNCTION_ZN, "HUB     ");
  std::memcpy(b.orvresource_origin, "HANDOVER", 8);
  b.orv_flags = CPRB_FLAG_HAND_OVER;
  FunctionCode event = functionCode(code[0], code[1]);
  std::memcpy(b.orv_event_id, &event, 2);
  std::memcpy(b.orvdest_pc_id, workstation.data(), 2);
  b.orvpid_dest = static_cast<uint16_t>(pid);
  b.orvqdata = data;
  b.orvqdatal = 1;
  std::printf("sent %u\n", RMTAREQ32(&b, nullptr));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  CPRB block;
  if ((mode != "wait" || argc != 6) && (mode != "send" || argc != 6)) {
    std::fprintf(stderr, "usage: handover wait NAME CODE PIDFILE OUT | send WS PIDFILE CODE BYTE\n");
    return 2;
  }
  if (std::strlen(argv[mode == "wait" ? 3 : 4]) != 2) return 2;
  if (registerAsApplication(&block) != 0) {
    std::printf("signon failed ret=%08X\n", block.orvretcode);
    return 1;
  }
  int rc = 0;
  if (mode == "wait") {
    FILE* out = std::fopen(argv[5], "w");
    if (!out) return 2;
    rc = waitFor(argv[2], argv[3], argv[4], out);
    std::fclose(out);
  } else {
    rc = send(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return rc;
}
