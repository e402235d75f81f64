// A stand-in cross-system partner of the shared-file server: it runs its arguments as steps
// (client_steps.h), sending each request with the partner's 36-byte parameter (letters, unit
// id, journal sequence, and the stream number of a numbered conversation). Steps:
//   register,NAME          becomes a resource of the workstation under NAME -> "register RC"
//   server,NAME            the server of the following requests (default RECSRV##)
//   as,NAME                the requester name of the following requests (default ORVSFD01)
//   letters,XY  unit,N  seq,N   letters, unit id and the next journal sequence (counted up by
//                          every request)
//   stream,N               the following requests are numbered from N, the first flagged as
//                          the start of the stream; 0 ends the numbering
//   number,N[,first]       the next request is numbered N (flagged as the stream's first)
//   oneway,CODE[,VIEW[,OP[,DATA]]]   the request one way, nobody waiting -> "sent CODE RC"
//   short                  the next request carries only the 26-byte parameter
//   save,PATH              every record "NL" returns is appended to PATH
//   ship,PATH              "PL" of every record in PATH, in order      -> "PL RC" each
//   walk                   "NL" from 0 on with the last returned sequence until not 0
//   inserts,VIEW,COUNT,LENGTH   up to COUNT units of one "IS" each (BT, IS, ET; unit ids and
//                          the keys "%08u" counted on from the last, the record filled to
//                          LENGTH), until a request answers other than 0
//                          -> "inserts N" when all went in, else "inserts N CODE-CODE" (how
//                          many went in, the request and its code)
//   await,CODE             waits (a minute at most) for a block of CODE, answers it (0) and lets
//                          go of every other -> "CODE BYTE from NAME" (its first data byte, -1
//                          none; "one way" when it came so)
//   locks                  how the last reply says the lock count changed (reply parameter
//                          bytes 26 to 31) -> "locks RELEASED MORE COUNT", "locks -" when short
//   mark,PATH              creates PATH (a test's sign that the steps before are done)
//   quit                   ends at once, without signing off
//   CODE[,VIEW[,OP[,DATA]]]   any request; VIEW "-" for none; DATA parts joined by "+": "#N"
//                          a 32-bit number, "%N" one byte, else text -> "CODE RC ..." with
//                          what the reply says ("w" when the reply flags a journal write)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/programs/client_steps.h"
#include "tools/sfping/sf_request.h"

namespace {

constexpr uint16_t PARTNER_PARAMETER = 36;

struct PartnerRequest {
  CPRB block;
  uint8_t parameter[PARTNER_PARAMETER];
  uint8_t replyParameter[PARTNER_PARAMETER];
  uint8_t reply[8192];
  uint8_t data[8192];
};

PartnerRequest request;
std::string requesterName = "ORVSFD01";
std::string serverName = SHARED_FILE_SERVER;
char letters[2] = {' ', ' '};
uint32_t unitId = 0, sequence = 1;
uint16_t streamNumber = 0;
bool streamFirst = false, shortNext = false;
std::string savePath;
uint32_t lastSequence = 0;  // of the last record "NL" returned

uint32_t number(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)); }

std::vector<uint8_t> dataOf(const std::string& text) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t plus = text.find('+', start);
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (part.size() > 1 && part[0] == '#') {
      uint32_t v = part == "#last" ? lastSequence : number(part.substr(1));
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
      out.insert(out.end(), p, p + 4);
    } else if (part.size() > 1 && part[0] == '%') {
      out.push_back(static_cast<uint8_t>(number(part.substr(1))));
    } else {
      out.insert(out.end(), part.begin(), part.end());
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Sends the request (one way: no reply); the code as sfCode gives it.
std::string send(char a, char b, const std::string& view, const std::string& op, const std::vector<uint8_t>& data,
                 bool oneWay = false) {
  PartnerRequest& r = request;
  uint16_t length = static_cast<uint16_t>(data.size() < sizeof r.data ? data.size() : sizeof r.data);
  if (length) std::memcpy(r.data, data.data(), length);
  fillRequest(&r.block, serverName.c_str(), functionCode(a, b), 20, length ? r.data : nullptr, length, r.reply,
              sizeof r.reply);
  std::memset(r.block.orvresource_origin, ' ', 8);
  std::memcpy(r.block.orvresource_origin, requesterName.data(), std::min<size_t>(requesterName.size(), 8));
  std::memset(r.parameter, 0, sizeof r.parameter);
  std::memset(r.parameter, ' ', 15);
  if (op.size() == 2) std::memcpy(r.parameter, op.data(), 2);
  if (!view.empty() && view != "-") std::memcpy(r.parameter + 2, view.data(), std::min<size_t>(view.size(), 8));
  if (streamNumber) {
    r.parameter[15] = streamFirst ? 1 : 0;
    std::memcpy(r.parameter + 16, &streamNumber, 2);
    streamFirst = false;
    streamNumber = static_cast<uint16_t>(streamNumber == 0xFFFF ? 1 : streamNumber + 1);
  }
  std::memcpy(r.parameter + 26, letters, 2);
  std::memcpy(r.parameter + 28, &unitId, 4);
  std::memcpy(r.parameter + 32, &sequence, 4);
  sequence++;
  r.block.orvqparm = r.parameter;
  r.block.orvqparml = shortNext ? SF_PARAMETER : PARTNER_PARAMETER;
  shortNext = false;
  std::memset(r.replyParameter, 0, sizeof r.replyParameter);
  r.block.orvrparm = r.replyParameter;
  r.block.orvrparml = PARTNER_PARAMETER;
  if (oneWay) {
    r.block.orvrdata = nullptr;
    r.block.orvrdatal = 0;
    r.block.orvrparm = nullptr;
    r.block.orvrparml = 0;
    return sfCode(RMTAREQ32(&r.block, nullptr), r.block);
  }
  return sfCode(RMTREQ32(&r.block, nullptr), r.block);
}

std::string opText(const uint8_t* head) {
  char text[3] = {static_cast<char>(head[17 + 1]), static_cast<char>(head[17]), 0};
  return text;
}

// What a journal record says: operation, name, sequence, unit and kind.
std::string recordText(const uint8_t* r) {
  char text[96];
  uint8_t nameLength = r[8] > 8 ? 8 : r[8];
  while (nameLength > 0 && r[9 + nameLength - 1] == ' ') nameLength--;
  std::snprintf(text, sizeof text, " %s %.*s%s seq %u unit %u kind %u", opText(r).c_str(), nameLength,
                reinterpret_cast<const char*>(r + 9), nameLength ? "" : "-", get32(r + 27), get32(r + 23), r[4]);
  return text;
}

std::string details(const std::string& code, char a, char b) {
  const PartnerRequest& r = request;
  uint32_t n = r.block.orvreplddlen;
  std::string line;
  if (a == 'T' && b == 'S' && n >= 12 && r.reply[0] == '1' && r.reply[1] == 'S') {
    uint16_t prepared;
    std::memcpy(&prepared, r.reply + 10, 2);
    line = " 1S committed " + std::to_string(get32(r.reply + 2)) + " sequence " + std::to_string(get32(r.reply + 6)) +
           " prepared " + std::to_string(prepared);
    for (uint32_t i = 0; i < prepared && 12 + 4 * i + 4 <= n; ++i) line += " " + std::to_string(get32(r.reply + 12 + 4 * i));
  } else if (a == 'Q' && b == 'T' && n >= 1) {
    line = " " + std::to_string(r.reply[0]);
    if (n >= 1 + 47) line += recordText(r.reply + 1);
  } else if (a == 'N' && b == 'L' && n >= 47 && code == "0") {
    line = recordText(r.reply);
    lastSequence = get32(r.reply + 27);
    if (!savePath.empty()) {
      std::ofstream out(savePath, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(&n), 4);
      out.write(reinterpret_cast<const char*>(r.reply), n);
    }
  } else if (n) {
    line = " ";
    while (n > 1 && r.reply[n - 1] == 0) n--;  // a record's zero fill
    for (uint32_t i = 0; i < n && i < 64; ++i) {
      uint8_t c = r.reply[i];
      if (c >= ' ' && c < 127) line += static_cast<char>(c);
      else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "<%u>", c);
        line += hex;
      }
    }
  }
  if (r.block.orvrepldplen >= 16 && r.replyParameter[15] == 1) line += " w";
  return line;
}

void ship(FILE* out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint32_t n = 0;
  while (in.read(reinterpret_cast<char*>(&n), 4)) {
    std::vector<uint8_t> record(n);
    if (!in.read(reinterpret_cast<char*>(record.data()), n)) break;
    std::string code = send('P', 'L', "-", "", record);
    std::fprintf(out, "PL %s\n", code.c_str());
  }
}

uint32_t lastInserted = 0;

void inserts(FILE* out, const std::string& view, uint32_t count, size_t length) {
  uint32_t done = 0;
  for (; done < count; ++done) {
    uint32_t n = ++lastInserted;
    char key[16];
    std::snprintf(key, sizeof key, "%08u", n);
    std::string record = key;
    record.resize(length < record.size() ? record.size() : length, 'x');
    unitId = 1000 + n;
    struct Request {
      char code[3];
      const char* view;
      std::vector<uint8_t> data;
    } requests[] = {{"BT", "-", {}}, {"IS", view.c_str(), dataOf(record)}, {"ET", "-", {}}};
    for (const Request& r : requests) {
      std::string code = send(r.code[0], r.code[1], r.view, "", r.data);
      if (code != "0") {
        std::fprintf(out, "inserts %u %s-%s\n", done, r.code, code.c_str());
        return;
      }
    }
  }
  std::fprintf(out, "inserts %u\n", done);
}

// GETREQ32 has no time-out: a notice that never comes ends the program by the alarm.
void await(FILE* out, const std::string& code) {
  std::fflush(out);
  alarm(60);
  for (;;) {
    CPRB b{};
    if (uint16_t rc = GETREQ32(&b, nullptr)) {
      std::fprintf(out, "await GETREQ32 %u\n", rc);
      break;
    }
    bool hit = code.size() == 2 && b.orvfunct == functionCode(code[0], code[1]);
    if (hit) {
      const uint8_t* data = static_cast<const uint8_t*>(b.orvqdata);
      std::fprintf(out, "%s %d from %.8s%s\n", code.c_str(), b.orvqdatal && data ? data[0] : -1, b.orvresource_origin,
                   b.orvverb_type == CALL_STATE_ONE_WAY ? " one way" : "");
    }
    RMTRPLY32(&b);  // a one-way block is let go of here
    if (hit) break;
  }
  alarm(0);
}

void step(FILE* out, const std::vector<std::string>& f) {
  const std::string& what = f[0];
  std::string arg = f.size() > 1 ? f[1] : "";
  if (what == "register") {
    ServerNames record{static_cast<uint32_t>(arg.size() + 1 < 8 ? 8 : arg.size() + 1), arg.c_str()};
    std::fprintf(out, "register %u\n", SRVINIT32(0, 0, 0, &record));
  } else if (what == "server") {
    serverName = arg;
  } else if (what == "as") {
    requesterName = arg;
  } else if (what == "letters" && arg.size() == 2) {
    std::memcpy(letters, arg.data(), 2);
  } else if (what == "unit") {
    unitId = number(arg);
  } else if (what == "seq") {
    sequence = number(arg);
  } else if (what == "stream") {
    streamNumber = static_cast<uint16_t>(number(arg));
    streamFirst = streamNumber != 0;
  } else if (what == "number") {
    streamNumber = static_cast<uint16_t>(number(arg));
    streamFirst = f.size() > 2 && f[2] == "first";
  } else if (what == "oneway" && f.size() > 1 && arg.size() == 2) {
    std::string view = f.size() > 2 ? f[2] : "", op = f.size() > 3 ? f[3] : "", data = f.size() > 4 ? f[4] : "";
    std::fprintf(out, "sent %s %s\n", arg.c_str(), send(arg[0], arg[1], view, op, dataOf(data), true).c_str());
  } else if (what == "short") {
    shortNext = true;
  } else if (what == "save") {
    savePath = arg;
  } else if (what == "ship") {
    ship(out, arg);
  } else if (what == "walk") {
    // "NL" from the journal's start until it answers otherwise.
    std::string code = "0";
    for (std::string data = "#0"; code == "0"; data = "#last") {
      code = send('N', 'L', "-", "", dataOf(data));
      std::fprintf(out, "NL %s%s\n", code.c_str(), details(code, 'N', 'L').c_str());
    }
  } else if (what == "inserts" && f.size() == 4) {
    inserts(out, arg, number(f[2]), number(f[3]));
  } else if (what == "await" && f.size() == 2) {
    await(out, arg);
  } else if (what == "until" && f.size() > 2 && f[2].size() == 2) {
    // A two-letter request sent again, for up to two seconds, until its line ends as given:
    // one-way blocks sent just before it may still be on their way to the server.
    const std::string& req = f[2];
    std::string line;
    for (int i = 0; i < 200; ++i) {
      std::string code = send(req[0], req[1], f.size() > 3 ? f[3] : "", "", dataOf(""));
      line = req + " " + code + details(code, req[0], req[1]);
      if (line.size() >= arg.size() && line.compare(line.size() - arg.size(), arg.size(), arg) == 0) break;
      usleep(10000);
    }
    std::fprintf(out, "%s\n", line.c_str());
  } else if (what == "locks") {
    const uint8_t* p = request.replyParameter;
    if (request.block.orvrepldplen < 32) std::fprintf(out, "locks -\n");
    else std::fprintf(out, "locks %u %u %u\n", p[26], p[27], get32(p + 28));
  } else if (what == "mark") {
    std::fclose(std::fopen(arg.c_str(), "w"));
  } else if (what == "quit") {
    std::fflush(out);
    _exit(0);
  } else if (what.size() == 2) {
    std::string op = f.size() > 2 ? f[2] : "", data = f.size() > 3 ? f[3] : "";
    std::string code = send(what[0], what[1], arg, op, dataOf(data));
    std::fprintf(out, "%s %s%s\n", what.c_str(), code.c_str(), details(code, what[0], what[1]).c_str());
  } else {
    std::fprintf(out, "unknown step %s\n", what.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) { return runClientSteps(argc, argv, step); }
