// Client of the stripe server tests, an application of its workstation (so the supervisor
// hands it the server's "Z5" notices): runs each argument as one step (client_steps.h) and
// prints one line per step.
//   SERVER,FUNC,PARM[,DATA[,RD]]  a request; PARM text padded with blanks to 26 bytes;
//                                 DATA "h:HEX" bytes or a count of 'x'; RD the reply data area
//   until,SERVER,FUNC,RD[,MS]    repeats the request while the server says not yet, "I5"
//                                (unfinished) or "I9" (owned by another), every MS
//                                milliseconds (100), at most a minute
//   z5,SECONDS                   waits for a "Z5" notice of a stripe server
// Lines: "FUNC srv=HHHHHHHH rd=HEX" and "Z5 FUNC from=RESOURCE", FUNC the function the
// notice hands over ("RD" or "WR"); "Z5 none" when none came.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/client_steps.h"

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02X", bytes[i]);
    text += two;
  }
  return text;
}

std::vector<uint8_t> dataOf(const std::string& field) {
  if (field.rfind("h:", 0) == 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i + 1 < field.size(); i += 2)
      bytes.push_back(uint8_t(strtoul(field.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
  }
  return std::vector<uint8_t>(field.empty() ? 0 : strtoul(field.c_str(), nullptr, 10), 'x');
}

uint32_t request(const std::string& server, const std::string& func, std::string parm,
                 std::vector<uint8_t> data, size_t rd, std::string* line) {
  parm.resize(26, ' ');
  std::vector<uint8_t> replyData(rd + 1, 0);
  char replyParm[26]{};
  CPRB block;
  fillRequest(&block, server.c_str(), functionCode(func[0], func[1]), 30,
              data.empty() ? nullptr : data.data(), uint16_t(data.size()), replyData.data(), uint16_t(rd));
  block.orvqparm = parm.data();
  block.orvqparml = 26;
  block.orvrparm = replyParm;
  block.orvrparml = 26;
  RMTREQ32(&block, nullptr);
  char head[64];
  snprintf(head, sizeof head, "%s srv=%08X rd=", func.c_str(), block.orvservrc);
  *line = head + hex(replyData.data(), std::min<size_t>(block.orvreplddlen, rd));
  return block.orvservrc;
}

// The supervisor passes a "Z5" on as a one-way request of the function it carries; the
// resource notices ("&&", "**") that an application also gets are left aside.
void awaitNotice(int seconds, FILE* out) {
  ApplicationNotice notice;
  for (int i = 0; i < seconds * 10; ++i) {
    if (!nextNotice(0, &notice) && !nextNotice(1, &notice)) continue;
    if (notice.origin.compare(0, 6, "MSREKV") != 0 || notice.function == FUNCTION_RESOURCES_UP ||
        notice.function == FUNCTION_RESOURCES_DOWN)
      continue;
    fprintf(out, "Z5 %c%c from=%s\n", char(notice.function >> 8), char(notice.function), notice.origin.c_str());
    return;
  }
  fprintf(out, "Z5 none\n");
}

constexpr uint32_t UNFINISHED = 0x01004935, OWNED_BY_ANOTHER = 0x01004939;  // "I5", "I9"

void step(FILE* out, const std::vector<std::string>& f) {
  std::string line;
  if (f[0] == "z5" && f.size() == 2) {
    awaitNotice(atoi(f[1].c_str()), out);
  } else if (f[0] == "until" && (f.size() == 4 || f.size() == 5)) {
    int pauseMs = f.size() == 5 ? std::max(1, atoi(f[4].c_str())) : 100;
    for (int k = 0; k < 60000 / pauseMs; ++k) {
      uint32_t rc = request(f[1], f[2], "", {}, strtoul(f[3].c_str(), nullptr, 10), &line);
      if (rc != UNFINISHED && rc != OWNED_BY_ANOTHER) break;
      usleep(useconds_t(pauseMs) * 1000);
    }
    fprintf(out, "%s\n", line.c_str());
  } else if (f.size() >= 3 && f[1].size() == 2) {
    request(f[0], f[1], f[2], f.size() > 3 ? dataOf(f[3]) : std::vector<uint8_t>{},
            f.size() > 4 ? strtoul(f[4].c_str(), nullptr, 10) : 0, &line);
    fprintf(out, "%s\n", line.c_str());
  }
}

void readNotices(FILE*) { startNoticeReader(); }

}  // namespace

int main(int argc, char** argv) { return runClientSteps(argc, argv, step, readNotices); }
