// sfteller: a teller's program against the shared-file server, for trying it by hand, for the
// cross-process tests and for the teller figures.
//   sfteller script FILE [OUT]   requests one a line: "CODE [VIEW [OP [DATA]]]" ("-" for no
//                                view or operator), "wait PATH",
//                                "mark PATH", "register NAME" (the program becomes a resource
//                                of the workstation, whose end the servers hear of), "quit"
//                                (ends at once, without signing off), "session C" (the
//                                requests after it select session C, "session -" none);
//                                prints "CODE RC RECORD DATA" for each request ("QP" with a
//                                session: "QP RC VIEW:RECORD ...")
//   sfteller load VIEW FIRST COUNT   inserts COUNT account records numbered from FIRST, in
//                                units of 500 with journaling off
//   sfteller teller ID SECONDS ACCOUNTS LOG [TIMES [N]]   random units for SECONDS: a point
//                                read, then "BT", "HU" of a random account, "RP" with its
//                                balance one up, "IS" of a movement record, "ET" (one in N
//                                "RB", default 8, 0 never); every committed movement goes to
//                                LOG, the latencies in nanoseconds to TIMES ("U" units, "P"
//                                point reads)
//   sfteller reads VIEW SECONDS ACCOUNTS TIMES   point reads of random accounts without hold
//                                for SECONDS, their latencies in nanoseconds to TIMES ("P")
//   sfteller dump VIEW           every record through the view, "RECORD DATA" a line
// Before the mode, "-e FILE" ends a teller at its first unit once FILE exists (SECONDS stay its
// longest run), "-s SERVER" names the server (default "RECSRV##") and "-w WS[,WS...]" sends
// every request to that server on the first workstation of the list; a teller whose request
// fails in the platform there (the server or its workstation is gone) tries the next one in
// turn, opening its slot again, for up to a minute. Its LOG then has "U KEY ACCOUNT" for a unit
// whose "ET" got no answer (committed or not) and "F" where it moved on.
// Accounts and movements are 151-byte records: number (8 digits), branch (4), balance (12),
// the account a movement belongs to (8).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/sfping/sf_request.h"
#include "tools/sfteller/teller_record.h"

namespace {


SfRequest request;
std::string lastData;
const char* serverName = SHARED_FILE_SERVER;
const char* endFile = nullptr;  // a teller ends once it exists
std::vector<std::string> stations;  // the server's workstations to try in turn; none: by name
size_t station = 0;
char sessionSelector = 0;  // parameter bytes 10 and 11 are "&" and it; 0 none

std::string ask(char a, char b, const char* view, const char* op, const std::string& data) {
  sfFill(&request, a, b, view, data.data(), static_cast<uint16_t>(data.size()), false);
  std::memset(request.block.orvserver, ' ', sizeof request.block.orvserver);
  std::memcpy(request.block.orvserver, serverName, std::min<size_t>(std::strlen(serverName), 8));
  if (!stations.empty()) {
    request.block.orv_flags |= ORV_CPRB_FLAG_DESTINATION;
    std::memcpy(request.block.orvdest_pc_id, (stations[station] + " ").data(), 2);
  }
  if (op) std::memcpy(request.parameter, op, 2);
  if (sessionSelector) {
    request.parameter[10] = '&';
    request.parameter[11] = static_cast<uint8_t>(sessionSelector);
  }
  std::memset(request.parameter + 18, 0, 8);
  std::string code = sfCode(RMTREQ32(&request.block, nullptr), request.block);
  lastData.assign(reinterpret_cast<const char*>(request.reply), request.block.orvreplddlen);
  return code;
}

uint32_t replyRecord() {
  uint32_t r = 0;
  if (request.block.orvrepldplen >= 22) std::memcpy(&r, request.replyParameter + 18, 4);
  return r;
}

std::string number8(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08u", n);
  return text;
}

uint64_t balanceOf(const std::string& r) { return r.size() >= 24 ? std::strtoull(r.substr(12, 12).c_str(), nullptr, 10) : 0; }

std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) out += (c >= ' ' && c < 127) ? c : '.';
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int runScript(const char* file, const char* outName) {
  std::ifstream in(file);
  FILE* out = outName ? std::fopen(outName, "w") : stdout;
  if (!in || !out) return 2;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("wait ", 0) == 0) {
      for (int i = 0; i < 3000 && !std::ifstream(line.substr(5)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (line.rfind("mark ", 0) == 0) {
      std::ofstream(line.substr(5)) << "1";
      continue;
    }
    if (line == "quit") {
      std::fflush(out);
      std::exit(0);
    }
    if (line.rfind("session ", 0) == 0) {
      sessionSelector = line.size() > 8 && line[8] != '-' ? line[8] : 0;
      continue;
    }
    if (line.rfind("register ", 0) == 0) {
      std::string name = line.substr(9);
      ServerNames record{static_cast<uint32_t>(name.size() + 1 < 8 ? 8 : name.size() + 1), name.c_str()};
      std::fprintf(out, "register %u\n", SRVINIT32(0, 0, 0, &record));
      continue;
    }
    char view[9] = {}, op[3] = {};
    std::string data;
    size_t at = 2;
    auto word = [&](char* into, size_t n) {
      while (at < line.size() && line[at] == ' ') at++;
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      std::snprintf(into, n + 1, "%s", line.substr(at, end - at).c_str());
      at = end;
    };
    word(view, 8);
    word(op, 2);
    if (std::strcmp(view, "-") == 0) view[0] = 0;
    if (std::strcmp(op, "-") == 0) op[0] = 0;
    if (at + 1 < line.size()) data = line.substr(at + 1);
    std::string code = ask(line[0], line[1], view[0] ? view : nullptr, op[0] ? op : "  ", data);
    if (line.rfind("RH", 0) == 0) {
      std::fprintf(out, "%s\n", sfDescriptionLine(view, code, reinterpret_cast<const uint8_t*>(lastData.data()),
                                                   static_cast<uint32_t>(lastData.size()), false).c_str());
    } else if (line.rfind("QP", 0) == 0 && data.size() > 9 && data[8] == '&') {
      std::fprintf(out, "QP %s", code.c_str());
      for (size_t at = 0; at + 12 <= lastData.size(); at += 12) {
        uint32_t record = 0;
        std::memcpy(&record, lastData.data() + at + 8, 4);
        std::string name = lastData.substr(at, 8);
        std::fprintf(out, " %s:%u", name.substr(0, name.find(' ')).c_str(), record);
      }
      std::fprintf(out, "\n");
    } else {
      std::fprintf(out, "%c%c %s %u %s\n", line[0], line[1], code.c_str(), replyRecord(), printable(lastData).c_str());
    }
    std::fflush(out);
  }
  if (out != stdout) std::fclose(out);
  return 0;
}

bool openSlot() {
  std::string gf = ask('G', 'F', nullptr, nullptr, "O");
  std::string oo = gf == "0" || gf == "YP" ? ask('O', 'O', nullptr, nullptr, "") : "-";
  if (oo == "0") return true;
  std::fprintf(stderr, "sfteller: no slot (GF %s, OO %s)\n", gf.c_str(), oo.c_str());
  return false;
}

// A failure of the platform's own (no answer of the server) on a teller that may move on.
bool serverLost(const std::string& code) { return !stations.empty() && code.rfind("call ", 0) == 0; }

// Opens a slot on the next workstations in turn until one answers; false after a minute, or
// at once when there is no other.
bool moveToNextServer() {
  if (stations.size() < 2) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    station = (station + 1) % stations.size();
    if (openSlot()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int load(const char* view, uint32_t first, uint32_t count) {
  if (!openSlot()) return 1;
  if (ask('I', 'L', nullptr, nullptr, "") != "0") return 1;
  for (uint32_t i = 0; i < count; i += 500) {
    if (ask('B', 'T', nullptr, nullptr, "") != "0") return 1;
    for (uint32_t n = first + i; n < first + i + 500 && n < first + count; ++n) {
      std::string code = ask('I', 'S', view, "  ", tellerRecord(n, n % 97, 0));
      if (code != "0") {
        std::fprintf(stderr, "sfteller: IS %u %s\n", n, code.c_str());
        return 1;
      }
    }
    if (ask('E', 'T', nullptr, nullptr, "") != "0") return 1;
  }
  ask('H', 'L', nullptr, nullptr, "");
  ask('C', 'S', nullptr, nullptr, "");
  return 0;
}

int teller(uint32_t id, double seconds, uint32_t accounts, const char* logName, const char* timesName,
           uint32_t backoutOneIn) {
  // A first workstation that does not answer is left for the next, as later in the run.
  if (!openSlot() && !moveToNextServer()) return 1;
  FILE* log = std::fopen(logName, "w");
  FILE* times = timesName ? std::fopen(timesName, "w") : nullptr;
  if (!log) return 2;
  std::mt19937 random(id * 7919u + 17u);
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  uint32_t sequence = 0, units = 0, conflicts = 0, backouts = 0, failures = 0;
  const char* view = "TELL";
  // After a move to another server the teller goes on for a while, so that the new one is seen
  // to commit units too.
  auto moveOn = [&] {
    std::fprintf(log, "F\n");
    std::fflush(log);
    if (!moveToNextServer()) return false;
    end = std::max(end, decltype(end)(Clock::now() + std::chrono::seconds(2)));
    return true;
  };
  while (Clock::now() < end && !(endFile && access(endFile, F_OK) == 0)) {
    uint32_t a = random() % accounts + 1;
    auto readStart = Clock::now();
    std::string code = ask('G', 'U', view, "EQ", number8(a));
    if (serverLost(code)) {
      if (!moveOn()) {
        failures++;
        break;
      }
      continue;
    }
    if (code != "0") {
      failures++;
      std::fprintf(stderr, "sfteller %u: GU %s\n", id, code.c_str());
    }
    auto unitStart = Clock::now();
    code = ask('B', 'T', nullptr, nullptr, "");
    if (serverLost(code) && moveOn()) continue;
    if (code != "0") {
      failures++;
      std::fprintf(stderr, "sfteller %u: BT %s\n", id, code.c_str());
      break;
    }
    code = ask('H', 'U', view, "EQ", number8(a));
    if (code == "RL") {
      conflicts++;
      ask('R', 'B', nullptr, nullptr, "");
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      continue;
    }
    bool good = code == "0";
    uint64_t balance = balanceOf(lastData);
    uint32_t key = TELLER_MOVEMENT_BASE * id + ++sequence;
    if (good) good = (code = ask('R', 'P', view, "  ", tellerRecord(a, a % 97, balance + 1))) == "0";
    if (good) good = (code = ask('I', 'S', view, "  ", tellerRecord(key, a % 97, 1, a))) == "0";
    bool commit = good && (backoutOneIn == 0 || random() % backoutOneIn != 0);
    if (good) code = commit ? ask('E', 'T', nullptr, nullptr, "") : ask('R', 'B', nullptr, nullptr, "");
    auto unitEnd = Clock::now();
    if (serverLost(code)) {
      if (commit && good) std::fprintf(log, "U %u %u\n", key, a);
      if (moveOn()) continue;
      failures++;
      break;
    }
    if (!good || code != "0") {
      failures++;
      std::fprintf(stderr, "sfteller %u: unit failed (%s)\n", id, code.c_str());
      continue;
    }
    if (commit) {
      units++;
      std::fprintf(log, "C %u %u\n", key, a);
      std::fflush(log);  // what a teller saw committed outlives the teller
    } else {
      backouts++;
    }
    if (times) {
      std::fprintf(times, "U %lld\nP %lld\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(unitEnd - unitStart).count()),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(unitStart - readStart).count()));
    }
  }
  std::fprintf(log, "E %u %u %u %u\n", units, conflicts, backouts, failures);
  std::fclose(log);
  if (times) std::fclose(times);
  ask('C', 'S', nullptr, nullptr, "");
  return failures ? 3 : 0;
}

int reads(const char* view, double seconds, uint32_t accounts, const char* timesName) {
  if (!openSlot()) return 1;
  FILE* times = std::fopen(timesName, "w");
  if (!times) return 2;
  std::mt19937 random(1);
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  int rc = 0;
  while (Clock::now() < end && rc == 0) {
    auto start = Clock::now();
    if (ask('G', 'U', view, "EQ", number8(random() % accounts + 1)) != "0") rc = 3;
    std::fprintf(times, "P %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
  }
  std::fclose(times);
  ask('C', 'S', nullptr, nullptr, "");
  return rc;
}

int dump(const char* view) {
  if (!openSlot()) return 1;
  for (std::string code = ask('G', 'N', view, "  ", ""); code == "0"; code = ask('G', 'N', view, "  ", ""))
    std::printf("%u %s\n", replyRecord(), printable(lastData).c_str());
  ask('C', 'S', nullptr, nullptr, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (; argc > 2 && argv[1][0] == '-'; argc -= 2, argv += 2) {
    if (std::strcmp(argv[1], "-s") == 0) {
      serverName = argv[2];
    } else if (std::strcmp(argv[1], "-e") == 0) {
      endFile = argv[2];
    } else if (std::strcmp(argv[1], "-w") == 0) {
      for (const char* at = argv[2]; *at;) {
        const char* comma = std::strchr(at, ',');
        size_t n = comma ? size_t(comma - at) : std::strlen(at);
        stations.emplace_back(at, n);
        at += n + (comma ? 1 : 0);
      }
    } else {
      break;
    }
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: sfteller [-e FILE] [-s SERVER] [-w WS[,WS...]] script FILE [OUT] | load VIEW FIRST COUNT | teller ID SECONDS ACCOUNTS LOG [TIMES [N]] | reads VIEW SECONDS ACCOUNTS TIMES | dump VIEW\n");
    return 2;
  }
  if (uint16_t rc = sfSignOn(true)) {
    std::fprintf(stderr, "sfteller: sign-on to HUB failed (%u)\n", rc);
    return 1;
  }
  std::string mode = argv[1];
  int rc = 2;
  if (mode == "script") rc = runScript(argv[2], argc > 3 ? argv[3] : nullptr);
  else if (mode == "load" && argc >= 5) rc = load(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  else if (mode == "teller" && argc >= 6)
    rc = teller(std::strtoul(argv[2], nullptr, 10), std::strtod(argv[3], nullptr), std::strtoul(argv[4], nullptr, 10), argv[5],
                argc > 6 ? argv[6] : nullptr, argc > 7 ? std::strtoul(argv[7], nullptr, 10) : 8);
  else if (mode == "reads" && argc >= 6)
    rc = reads(argv[2], std::strtod(argv[3], nullptr), std::strtoul(argv[4], nullptr, 10), argv[5]);
  else if (mode == "dump") rc = dump(argv[2]);
  sfSignOn(false);
  return rc;
}
