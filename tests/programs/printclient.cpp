// Client of the printer server tests: signs on as the workstation's application, sends each
// argument as one request and prints one line per request, then signs off. With "-o FILE"
// first, the lines go to FILE.
//   SERVER,FUNC,PARM[,DATA[,RP[,RD[,TIMEOUT]]]]
// PARM: the request parameter as text, padded with blanks to 26 bytes unless it ends with
// '!' (then exactly the text before it; "!" alone is no parameter); DATA: bytes of data
// (a pattern of 'x'), "t:TEXT" the bytes of TEXT or "h:HEX" those bytes; RP, RD: reply
// areas (default 26 and 0); TIMEOUT seconds (default 30).
// Line form: "FUNC result=HHHH srv=HHHHHHHH rp=N byte8=C", then for "WR" " count=N" (reply
// bytes 10 and 11) and for replied data " data=TEXT". The argument "wait,PATH" waits (at
// most a minute) until the file PATH exists; "notice,SECONDS" waits that long for the next
// request handed to the application, past the supervisor's notices of servers that came or
// went: "notice func=FF parm=HEX from=ORIGIN" (a byte of FF outside ASCII's printable range
// shows as '.'; the first three parameter bytes) or "notice none".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/client_steps.h"

namespace {

void send(FILE* out, const std::vector<std::string>& f) {
  if (f.size() < 3 || f[1].size() != 2) return;
  std::string parm = f[2];
  if (!parm.empty() && parm.back() == '!') parm.pop_back();
  else parm.resize(26, ' ');
  bool text = f.size() > 3 && f[3].rfind("t:", 0) == 0;
  bool hex = f.size() > 3 && f[3].rfind("h:", 0) == 0;
  size_t data = text  ? f[3].size() - 2
                : hex ? (f[3].size() - 2) / 2
                : f.size() > 3 ? strtoul(f[3].c_str(), nullptr, 10)
                               : 0;
  size_t rp = f.size() > 4 ? strtoul(f[4].c_str(), nullptr, 10) : 26;
  size_t rd = f.size() > 5 ? strtoul(f[5].c_str(), nullptr, 10) : 0;
  int timeout = f.size() > 6 ? atoi(f[6].c_str()) : 30;
  std::vector<char> dataBytes(data + 1, 'x'), replyParm(rp + 1, 0), replyData(rd + 1, 0);
  if (text) std::memcpy(dataBytes.data(), f[3].data() + 2, data);
  for (size_t i = 0; hex && i < data; ++i)
    dataBytes[i] = char(strtoul(f[3].substr(2 + 2 * i, 2).c_str(), nullptr, 16));
  CPRB block;
  fillRequest(&block, f[0].c_str(), functionCode(f[1][0], f[1][1]), int16_t(timeout),
              dataBytes.data(), uint16_t(data), replyData.data(), uint16_t(rd));
  block.orvqparm = parm.empty() ? nullptr : parm.data();
  block.orvqparml = uint16_t(parm.size());
  block.orvrparm = replyParm.data();
  block.orvrparml = uint16_t(rp);
  uint16_t result = RMTREQ32(&block, nullptr);
  char byte8 = block.orvrepldplen >= 8 ? replyParm[7] : '-';
  fprintf(out, "%s result=%04X srv=%08X rp=%u byte8=%c", f[1].c_str(), result, block.orvservrc,
          block.orvrepldplen, byte8);
  if (f[1] == "WR" && block.orvrepldplen >= 11)
    fprintf(out, " count=%u", unsigned(uint8_t(replyParm[9]) | (uint8_t(replyParm[10]) << 8)));
  if (block.orvreplddlen) fprintf(out, " data=%.*s", int(block.orvreplddlen), replyData.data());
  fprintf(out, "\n");
}

void notice(FILE* out, int seconds) {
  static bool reading = (startNoticeReader(), true);  // the notices wait in the queue till then
  (void)reading;
  ApplicationNotice n;
  bool taken = nextNotice(seconds, &n);
  while (taken && (n.function == FUNCTION_RESOURCES_UP || n.function == FUNCTION_RESOURCES_DOWN))
    taken = nextNotice(seconds, &n);
  if (!taken) {
    fprintf(out, "notice none\n");
    return;
  }
  auto shown = [](unsigned c) { return c < 0x20 || c > 0x7E ? '.' : char(c); };
  fprintf(out, "notice func=%c%c parm=", shown(n.function & 0xFF), shown(n.function >> 8));
  for (size_t i = 0; i < n.parameter.size() && i < 3; ++i) fprintf(out, "%02X", uint8_t(n.parameter[i]));
  fprintf(out, " from=%s\n", n.origin.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return runClientSteps(argc, argv, [](FILE* out, const std::vector<std::string>& f) {
    if (f[0] == "notice" && f.size() == 2) {
      notice(out, atoi(f[1].c_str()));
    } else {
      send(out, f);
    }
  });
}
