// A client that speaks to a shared-file server as its mirroring partner would, one line per
// step:  partnerprobe [-o ORIGIN] [-r] SERVER STEP...   (-r: registered as the server ORIGIN,
// so that the platform announces it under that name; else it only signs on)
//   gf                      "GF" with the data "O"                        -> "GF CODE"
//   gfwait                  "GF" again while it is refused "AD", up to 10 s -> "GF CODE"
//   xs NAME END SEQUENCE    "XS" with a journal header of configuration NAME, end position
//                           END and last mirroring sequence SEQUENCE      -> "XS CODE status S end E flags F"
//   xl POSITION LINK SEQ    "XL" of a whole "ET" record of slot 0         -> "XL CODE"
//   xlempty                 "XL" without data                             -> "XL CODE"
//   xllong POSITION         "XL" whose record claims more bytes than came -> "XL CODE"
//   xa                      "XA"                                          -> "XA CODE"
//   ended                   a one-way "**" (a pretended end notice)       -> "** CODE"
//   started                 a one-way "&&" (a pretended start notice)     -> "&& CODE"
// Exit code 0 when every step ran, 2 for a bad command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/journal.h"
#include "tests/programs/sign_on.h"
#include "tools/sfping/sf_request.h"

namespace {

constexpr uint32_t XS_BYTES = 1029;
constexpr uint16_t PARTNER_PARAMETER = 36;

CPRB block;
uint8_t parameter[PARTNER_PARAMETER];
uint8_t data[2048];
uint8_t reply[2048];
std::string origin = "RECSRV01";
std::string server;

std::string send(char a, char b, uint16_t length, uint16_t replyLength, bool oneWay = false) {
  fillRequest(&block, server.c_str(), functionCode(a, b), 10, length ? data : nullptr, length,
              replyLength ? reply : nullptr, replyLength);
  std::memset(parameter, 0, sizeof parameter);
  block.orvqparm = parameter;
  block.orvqparml = sizeof parameter;
  block.orvrparm = oneWay ? nullptr : parameter;
  block.orvrparml = oneWay ? 0 : sizeof parameter;
  std::memset(block.orvresource_origin, ' ', 8);
  std::memcpy(block.orvresource_origin, origin.data(), std::min<size_t>(origin.size(), 8));
  uint16_t call = oneWay ? RMTAREQ32(&block, nullptr) : RMTREQ32(&block, nullptr);
  return sfCode(call, block);
}

// An "ET" record as a primary's journal holds it: head, a zero image word, CRC and length.
uint32_t endRecord(uint8_t* at, uint32_t sequence) {
  LogRecordHead head{};
  head.length = LOG_MIN_RECORD;
  std::memset(head.fileName, ' ', sizeof head.fileName);
  head.operation = functionCode('E', 'T');
  head.sequence = sequence;
  std::memset(at, 0, LOG_MIN_RECORD);
  std::memcpy(at, &head, sizeof head);
  uint32_t crc = LogRecordCrc(at, LOG_MIN_RECORD);
  std::memcpy(at + LOG_MIN_RECORD - 8, &crc, 4);
  std::memcpy(at + LOG_MIN_RECORD - 4, &head.length, 4);
  return LOG_MIN_RECORD;
}

uint32_t number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "-o") {
    origin = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  bool registered = !args.empty() && args[0] == "-r";
  if (registered) args.erase(args.begin());
  if (args.empty()) return 2;
  server = args[0];
  static CPRB signOnBlock;
  if (registered) {
    std::string names = origin;
    while (!names.empty() && names.back() == ' ') names.pop_back();
    ServerNames record{static_cast<uint32_t>(names.size() + 1), names.data()};
    if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
      std::printf("SRVINIT32 %04X\n", rc);
      return 1;
    }
    // The supervisor announces the server once it answered the supervisor's "IN".
    for (bool answered = false; !answered;) {
      CPRB in{};
      if (uint16_t rc = GETREQ32(&in, nullptr)) {
        std::printf("GETREQ32 %04X\n", rc);
        return 1;
      }
      answered = in.orvfunct == FUNCTION_IN && std::memcmp(in.orvresource_origin, "HUB     ", 8) == 0;
      RMTRPLY32(&in);
    }
  } else if (signOn(&signOnBlock)) {
    return 1;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    auto operand = [&](size_t k) { return i + k < args.size() ? args[i + k].c_str() : "0"; };
    if (step == "gf" || step == "gfwait") {
      data[0] = 'O';
      std::string code = send('G', 'F', 1, 0);
      // The notice of this registration travels beside the request: its first try may come first.
      for (int tries = 0; step == "gfwait" && code == "AD" && tries < 100; ++tries) {
        usleep(100000);
        code = send('G', 'F', 1, 0);
      }
      std::printf("GF %s\n", code.c_str());
    } else if (step == "xs") {
      std::memset(data, 0, XS_BYTES);
      LogHeader h{};
      h.length = h.lengthAgain = LOG_HEADER_SIZE;
      h.format = LOG_FORMAT;
      std::string name = operand(1);
      h.nameLength = static_cast<uint8_t>(name.size());
      std::memset(h.name, ' ', sizeof h.name);
      std::memcpy(h.name, name.data(), std::min<size_t>(name.size(), 8));
      h.end = number(operand(2));
      h.mirrorKept = h.end;
      h.mirrorSequence = number(operand(3));
      uint32_t next = h.mirrorSequence + 1;
      std::memcpy(data + 1, &next, 4);
      std::memcpy(data + 5, &h, sizeof h);
      std::memset(reply, 0xFF, XS_BYTES);
      std::string code = send('X', 'S', XS_BYTES, XS_BYTES);
      LogHeader own{};
      std::memcpy(&own, reply + 5, sizeof own);
      std::printf("XS %s status %u end %u flags %04X\n", code.c_str(), reply[0], own.end, own.flags);
      i += 3;
    } else if (step == "xl" || step == "xllong") {
      uint32_t position = number(operand(1));
      std::memcpy(data, &position, 4);
      data[4] = static_cast<uint8_t>(step == "xl" ? number(operand(2)) : 1);
      uint32_t n = endRecord(data + 5, step == "xl" ? number(operand(3)) : 1);
      if (step == "xllong") {
        uint32_t claimed = 1500;
        std::memcpy(data + 5, &claimed, 4);
      }
      std::printf("XL %s\n", send('X', 'L', static_cast<uint16_t>(5 + n + 4), 0).c_str());
      i += step == "xl" ? 3 : 1;
    } else if (step == "xlempty") {
      std::printf("XL %s\n", send('X', 'L', 0, 0).c_str());
    } else if (step == "xa") {
      std::printf("XA %s\n", send('X', 'A', 0, 0).c_str());
    } else if (step == "ended") {
      std::printf("** %s\n", send('*', '*', 0, 0, true).c_str());
    } else if (step == "started") {
      std::printf("&& %s\n", send('&', '&', 0, 0, true).c_str());
    } else {
      return 2;
    }
  }
  sfSignOn(false);
  return 0;
}
