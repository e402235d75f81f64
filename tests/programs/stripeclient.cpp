// Client of the stripe server tests: signs on, runs each argument as one step and prints one
// line per step to FILE ("-o FILE" first) or standard output, then signs off.
//   SERVER,FUNC,PARM[,DATA[,RD]]  a request; PARM text padded with blanks to 26 bytes;
//                                 DATA "h:HEX" bytes or a count of 'x'; RD the reply data area
//   until,SERVER,FUNC,RD         repeats the request while it answers "I5" (at most a minute)
//   z5,SECONDS                   waits for a "Z5" notice
//   wait,PATH                    waits (at most a minute) until PATH exists
// Lines: "FUNC srv=HHHHHHHH rd=HEX" and "Z5 parm=HEX from=RESOURCE".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/fields.h"
#include "tests/programs/sign_on.h"

namespace {

FILE* out = stdout;
std::mutex noticeLock;
std::vector<std::string> notices;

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

void readNotices() {
  std::thread([] {
    for (;;) {
      CPRB block{};
      uint8_t parm[8]{};
      block.orvrparm = parm;  // unused; notices carry their parameter in orvqparm
      if (GETREQ32(&block, nullptr) != 0) return;
      if (block.orvfunct != functionCode('Z', '5')) continue;
      const uint8_t* p = static_cast<const uint8_t*>(block.orvqparm);
      std::string line = "Z5 parm=" + (p ? hex(p, std::min<uint16_t>(block.orvqparml, 3)) : "") +
                         " from=" + std::string(block.orvresource_origin, 8);
      std::lock_guard<std::mutex> hold(noticeLock);
      notices.push_back(line);
    }
  }).detach();
}

void awaitNotice(int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    {
      std::lock_guard<std::mutex> hold(noticeLock);
      if (!notices.empty()) {
        fprintf(out, "%s\n", notices.front().c_str());
        notices.erase(notices.begin());
        return;
      }
    }
    usleep(10000);
  }
  fprintf(out, "Z5 none\n");
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-o") == 0) {
    out = fopen(argv[2], "w");
    if (!out) return 2;
    first = 3;
  }
  CPRB block;
  if (signOn(&block) != 0) {
    fprintf(out, "signon failed ret=%08X\n", block.orvretcode);
    return 1;
  }
  readNotices();
  for (int i = first; i < argc; ++i) {
    std::vector<std::string> f = splitFields(argv[i]);
    std::string line;
    if (f[0] == "wait" && f.size() == 2) {
      for (int k = 0; k < 6000 && access(f[1].c_str(), F_OK) != 0; ++k) usleep(10000);
      continue;
    }
    if (f[0] == "z5" && f.size() == 2) {
      awaitNotice(atoi(f[1].c_str()));
    } else if (f[0] == "until" && f.size() == 4) {
      for (int k = 0; k < 600; ++k) {
        if (request(f[1], f[2], "", {}, strtoul(f[3].c_str(), nullptr, 10), &line) != 0x01004935) break;
        usleep(100000);
      }
      fprintf(out, "%s\n", line.c_str());
    } else if (f.size() >= 3 && f[1].size() == 2) {
      request(f[0], f[1], f[2], f.size() > 3 ? dataOf(f[3]) : std::vector<uint8_t>{},
              f.size() > 4 ? strtoul(f[4].c_str(), nullptr, 10) : 0, &line);
      fprintf(out, "%s\n", line.c_str());
    }
    fflush(out);
  }
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}
