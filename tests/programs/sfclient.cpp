// A shared-file client of the server tests. Signs on, runs its steps in order, each printing
// one line, and signs off:
//   oneway CODE COUNT  COUNT one-way requests CODE with the 26-byte parameter -> "sent CODE COUNT"
//   ask CODE COUNT     COUNT requests CODE, one after the other               -> "CODE RESULT*N ..."
//   open               "GF" for online work                                   -> "GF RESULT"
//   cd QUEUED          "CD" (time-out 10 s) until it reports QUEUED requests queued or in
//                      service, at most 500 times                             -> "CD RESULT queued N"
//   cdonce SECONDS     one "CD" with that time-out                            -> "CD RESULT queued N"
//   served             the trace ring ("TR", a ring that has not wrapped): the requests served
//                      from the last "GF" to the "TR" itself, a run of one code as CODE*N
//                                                                             -> "served GF CP*3 ... TR"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/sfping/sf_request.h"

namespace {

constexpr uint32_t RING_ROOM = 32767;
constexpr uint8_t TRACE_REQUEST_KIND = 5;

SfRequest request;
uint8_t ring[RING_ROOM];

std::string oneWay(const char* code, int count) {
  for (int i = 0; i < count; ++i) {
    sfFill(&request, code[0], code[1], nullptr, nullptr, 0, false);
    request.block.orvrdata = nullptr;
    request.block.orvrdatal = 0;
    request.block.orvrparm = nullptr;
    request.block.orvrparml = 0;
    if (uint16_t rc = RMTAREQ32(&request.block, nullptr))
      return "oneway " + std::string(code) + " failed " + sfCode(rc, request.block);
  }
  return "sent " + std::string(code) + " " + std::to_string(count);
}

std::string ask(const char* code, int count) {
  std::vector<std::pair<std::string, int>> results;
  for (int i = 0; i < count; ++i) {
    sfFill(&request, code[0], code[1], nullptr, nullptr, 0, false);
    std::string result = sfCode(RMTREQ32(&request.block, nullptr), request.block);
    if (results.empty() || results.back().first != result) results.push_back({result, 0});
    results.back().second++;
  }
  std::string line = code;
  for (const auto& r : results) line += " " + r.first + "*" + std::to_string(r.second);
  return line;
}

std::string queueStatistics(int16_t seconds, int* queued) {
  sfFill(&request, 'C', 'D', nullptr, nullptr, 0, false);
  request.block.orvtimeout = seconds;
  std::string result = sfCode(RMTREQ32(&request.block, nullptr), request.block);
  *queued = -1;
  if (result == "0" && request.block.orvreplddlen >= 12)
    *queued = request.reply[6] | (request.reply[7] << 8);
  return "CD " + result + " queued " + std::to_string(*queued);
}

std::string queueUntil(int want) {
  std::string line;
  int queued = -1;
  for (int i = 0; i < 500; ++i) {
    line = queueStatistics(10, &queued);
    if (queued == want) break;
    usleep(20000);
  }
  return line;
}

std::string served() {
  sfFill(&request, 'T', 'R', nullptr, nullptr, 0, false);
  request.block.orvrdata = ring;
  request.block.orvrdatal = sizeof ring;
  std::string result = sfCode(RMTREQ32(&request.block, nullptr), request.block);
  if (result != "0") return "served " + result;
  std::vector<std::string> codes;
  uint32_t size = request.block.orvreplddlen;
  for (uint32_t at = 0; at < size && ring[at] != 0; at += ring[at] + 1u) {
    if (at + 3 >= size || ring[at + 1] != TRACE_REQUEST_KIND) continue;
    std::string code{static_cast<char>(ring[at + 2]), static_cast<char>(ring[at + 3])};
    if (code == "GF") codes.clear();
    codes.push_back(code);
    if (code == "TR" && codes.front() == "GF") break;
  }
  std::string line = "served";
  for (size_t i = 0; i < codes.size();) {
    size_t run = 1;
    while (i + run < codes.size() && codes[i + run] == codes[i]) ++run;
    line += " " + codes[i] + (run > 1 ? "*" + std::to_string(run) : "");
    i += run;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (sfSignOn(true)) return 1;
  int rc = 0;
  for (int i = 1; i < argc && rc == 0; ++i) {
    std::string step = argv[i];
    bool two = i + 2 < argc && (step == "oneway" || step == "ask");
    std::string line;
    if (two) {
      line = step == "oneway" ? oneWay(argv[i + 1], std::atoi(argv[i + 2]))
                              : ask(argv[i + 1], std::atoi(argv[i + 2]));
      i += 2;
    } else if (step == "cd" && i + 1 < argc) {
      line = queueUntil(std::atoi(argv[++i]));
    } else if (step == "open") {
      sfFill(&request, 'G', 'F', nullptr, "O", 1, false);
      line = "GF " + sfCode(RMTREQ32(&request.block, nullptr), request.block);
    } else if (step == "cdonce" && i + 1 < argc) {
      int queued = 0;
      line = queueStatistics(static_cast<int16_t>(std::atoi(argv[++i])), &queued);
    } else if (step == "served") {
      line = served();
    } else {
      std::fprintf(stderr, "sfclient: bad step %s\n", argv[i]);
      rc = 2;
      break;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  sfSignOn(false);
  return rc;
}
