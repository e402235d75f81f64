// A shared-file client of the server tests. Signs on, runs its steps in order, each printing
// one line, and signs off:
//   oneway CODE COUNT  COUNT one-way requests CODE with the 26-byte parameter -> "sent CODE COUNT"
//   ask CODE COUNT     COUNT requests CODE, one after the other               -> "CODE RESULT*N ..."
//   clients CODE COUNT COUNT threads, each one request CODE (time-out 120 s), all at once
//                                                                             -> "CODE RESULT*N ..."
//   onewayclients CODE COUNT  COUNT threads, each one one-way request CODE    -> "sent CODE COUNT"
//                      (exit code 3 after these two when a call of a client failed)
//   open               "GF" for online work                                   -> "GF RESULT"
//   cd QUEUED          "CD" (time-out 10 s) until it reports QUEUED requests queued or in
//                      service, at most 500 times                             -> "CD RESULT queued N"
//   cdonce SECONDS     one "CD" with that time-out                            -> "CD RESULT queued N"
//   served             the trace ring ("TR", a ring that has not wrapped): the requests served
//                      from the last "GF" to the "TR" itself, a run of one code as CODE*N
//                                                                             -> "served GF CP*3 ... TR"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tools/sfping/sf_request.h"

namespace {

constexpr uint32_t RING_ROOM = 32767;
constexpr uint8_t TRACE_REQUEST_KIND = 5;

SfRequest request;
uint8_t ring[RING_ROOM];

void fillOneWay(SfRequest* r, const char* code) {
  sfFill(r, code[0], code[1], nullptr, nullptr, 0, false);
  r->block.orvrdata = nullptr;
  r->block.orvrdatal = 0;
  r->block.orvrparm = nullptr;
  r->block.orvrparml = 0;
}

std::string oneWay(const char* code, int count) {
  for (int i = 0; i < count; ++i) {
    fillOneWay(&request, code);
    if (uint16_t rc = RMTAREQ32(&request.block, nullptr))
      return "oneway " + std::string(code) + " failed " + sfCode(rc, request.block);
  }
  return "sent " + std::string(code) + " " + std::to_string(count);
}

std::string resultLine(const char* code, const std::vector<std::string>& each) {
  std::vector<std::pair<std::string, int>> results;
  for (const std::string& result : each) {
    if (results.empty() || results.back().first != result) results.push_back({result, 0});
    results.back().second++;
  }
  std::string line = code;
  for (const auto& r : results) line += " " + r.first + "*" + std::to_string(r.second);
  return line;
}

std::string ask(const char* code, int count) {
  std::vector<std::string> each;
  for (int i = 0; i < count; ++i) {
    sfFill(&request, code[0], code[1], nullptr, nullptr, 0, false);
    each.push_back(sfCode(RMTREQ32(&request.block, nullptr), request.block));
  }
  return resultLine(code, each);
}

// Each client a thread of its own with a request of its own, all sent at once.
std::string clients(const char* code, int count, bool oneWay) {
  std::vector<std::unique_ptr<SfRequest>> requests;
  std::vector<std::string> each(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) requests.push_back(std::make_unique<SfRequest>());
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      SfRequest* r = requests[i].get();
      if (oneWay) {
        fillOneWay(r, code);
        each[i] = sfCode(RMTAREQ32(&r->block, nullptr), r->block);
      } else {
        sfFill(r, code[0], code[1], nullptr, nullptr, 0, false);
        r->block.orvtimeout = 120;
        each[i] = sfCode(RMTREQ32(&r->block, nullptr), r->block);
      }
    });
  for (std::thread& t : threads) t.join();
  std::sort(each.begin(), each.end());
  if (oneWay && each.front() == "0" && each.back() == "0")
    return "sent " + std::string(code) + " " + std::to_string(count);
  return resultLine(code, each);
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
    bool two = i + 2 < argc && (step == "oneway" || step == "ask" || step == "clients" ||
                                step == "onewayclients");
    std::string line;
    if (two) {
      const char* code = argv[i + 1];
      int count = std::atoi(argv[i + 2]);
      if (step == "oneway") line = oneWay(code, count);
      else if (step == "ask") line = ask(code, count);
      else {
        line = clients(code, count, step == "onewayclients");
        if (line.find(" call ") != std::string::npos) rc = 3;  // a client got no answer
      }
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
