// printsim: the financial printers of a workstation, simulated for fprdevio and for tests.
// Per port (1 to 4) it models the media, the power-on reset, the keys and the panel, the
// "new status" flag, the stripe unit and scripted answers, and logs every device call to
// PRINTSIMn.LOG in its log directory.
//
//   printsim [-d LOGDIR]           serves "\\.\PIPE\PRINTSIM" of the namespace (LOGDIR:
//                                  default $ORV_HOME, else the current directory)
//   printsim -c PORT WORDS...      sends one command to the running simulator
//
// Commands (PORT first, 1 to 4; "0 quit" ends the simulator):
//   insert passbook|form|journal   remove          por N|forever
//   press stop|A|B|1|2|3|enter      panel on|off    stripe on|off
//   error WORD                      micr TEXT       env INDEX VALUE (0: 16 hex digits)
//   micr-status N (the status byte of the MICR reads, 0 to 255)
//   status-wait on|off              next CALL RESULT, next write [RESULT] accept K,
//   next getenv INDEX RESULT        (CALL: open begin end status write read getenv setenv
//                                    setcp micr; RESULT a number, 0x for hexadecimal)
// -c exits with 0 when the command was taken, 1 when it was refused, 2 when the simulator
// cannot be reached.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/pipes.h"
#include "tools/printsim/fprdevio.h"
#include "tools/printsim/sim_protocol.h"

namespace {

// Runs the simulated ports in one process, or with -c acts as a client of that process. serve
// takes one client at a time and serveOne handles one request of it, so the global sim needs no
// lock. A request is either a text line for command, which changes a port's media, keys, flags or
// queued answers, or a device call for deviceCall, which reports and uses up what the commands
// left. Port state outlives the handle, so a test can prepare a port before the program under test
// opens it.
constexpr int64_t CLIENT_READ_MS = 2000;
constexpr uint16_t KNOWN_CODE_PAGES[] = {437, 850, 852, 857, 858, 860, 863, 865, 866, 1250, 1252};

enum Media { MEDIA_NONE, MEDIA_PASSBOOK, MEDIA_FORM, MEDIA_JOURNAL };

// Exception word bits as the printer reports them.
constexpr uint16_t EX_STOP = 0x0001, EX_DOCUMENT = 0x0008, EX_START_B = 0x0010,
                   EX_START_A = 0x0020, EX_ENTER = 0x0040, EX_POR = 0x0080, EX_KEY3 = 0x0100,
                   EX_NO_JOURNAL = 0x0400, EX_KEY1 = 0x0800, EX_PANEL = 0x1000,
                   EX_EJECTED = 0x4000, EX_KEY2 = 0x8000;
// Bits that a status read uses up. The document, journal and panel bits are absent because
// exceptionWord derives them anew from the port's state each time.
constexpr uint16_t ONE_SHOT_BITS = EX_STOP | EX_START_A | EX_START_B | EX_ENTER | EX_POR |
                                   EX_KEY1 | EX_KEY2 | EX_KEY3 | EX_EJECTED;

struct Scripted {
  uint16_t result;
  int accepted;  // write: bytes accepted, -1 all (result 0) or none (other results)
};

// State belongs to the port, not to the handle: a close clears only the handle, so media, code
// page, waiting events and queued answers are still there after the next open. newStatus starts
// true, so the first status read has something to report.
struct Port {
  uint32_t handle = 0;
  uint32_t generation = 0;
  Media media = MEDIA_NONE;
  long porRemaining = 0;  // begins still answered 0x050D; -1 for ever
  uint16_t events = 0;    // one-shot exception bits not yet reported
  uint16_t errorWord = 0;
  bool newStatus = true;
  bool panel = true;
  bool stripeFitted = true;
  bool statusWait = false;
  uint16_t codePage = 437, font = 0;
  std::string stripe;
  std::string micr;
  uint8_t micrStatus = 0;
  std::string panelKeys;  // keys pressed on the panel, read by a component-1 read
  // Must stay 8 bytes long, as getenv copies that many without looking at the size.
  std::string printerData = "SIMPRT01";
  std::map<int, uint16_t> envWords;  // index 1 to 4 set by command
  // Answers queued by "next", under the call's name. Those for a component-1 getenv wait in
  // nextEnv under their index instead, so a failure can be aimed at one index.
  std::map<std::string, std::deque<Scripted>> next;
  std::map<int, std::deque<uint16_t>> nextEnv;
  uint8_t stripeVariables[PRT_STRIPE_VARIABLES] = {};
};

struct Simulator {
  Port ports[PRT_LAST_PORT + 1];
  std::string logDirectory;
  bool quit = false;
};

Simulator sim;

std::string hex(const uint8_t* data, size_t length) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    text += two;
  }
  return text;
}

// The file is opened anew for each line, so a test may read or remove it while the simulator runs.
// A failed open, also of a symbolic link, loses the line but does not change the answer to the
// call.
void logLine(unsigned port, const std::string& line) {
  std::string path = sim.logDirectory + "/PRINTSIM" + std::to_string(port) + ".LOG";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

// Takes the oldest queued answer, each good for one call. find, unlike the map's operator[], adds
// no empty queue for calls that were never scripted.
bool scripted(Port& port, const char* call, Scripted* out) {
  auto it = port.next.find(call);
  if (it == port.next.end() || it->second.empty()) return false;
  *out = it->second.front();
  it->second.pop_front();
  return true;
}

// The port of a handle that is open now; 0 for a zero or stale one.
unsigned portOf(uint32_t handle) {
  // The low byte of a handle is its port: 0x0302 is port 2's third open. Comparing with the port's
  // present handle then refuses one that was closed or replaced by a later open.
  unsigned n = handle & 0xFF;
  if (handle == 0 || n < PRT_FIRST_PORT || n > PRT_LAST_PORT) return 0;
  return sim.ports[n].handle == handle ? n : 0;
}

// The lasting bits are added to the events at each report. A passbook with the panel on and no
// event gives 0x0008, 0x0400 and 0x1000, together 0x1408, for a passbook is no journal.
uint16_t exceptionWord(const Port& port) {
  uint16_t word = port.events;
  if (port.media != MEDIA_NONE) word |= EX_DOCUMENT;
  if (port.media != MEDIA_JOURNAL) word |= EX_NO_JOURNAL;
  if (port.panel) word |= EX_PANEL;
  return word;
}

uint16_t envWord(const Port& port, int index) {
  // A word set by the env command wins over the derived default and stays, since nothing removes
  // it.
  auto it = port.envWords.find(index);
  if (it != port.envWords.end()) return it->second;
  switch (index) {
    // 0x0080 with the stripe unit fitted, 0x0180 without.
    case 1: return uint16_t(EX_POR | (port.stripeFitted ? 0 : 0x0100));
    case 2: return 0x0080;  // microcode level 128
    case 3: return 28;      // printer id
    case 4: return port.panel ? 0x80 : 0x00;
    default: return 0;
  }
}

// A form feed outside the escape sequences: the argument bytes of ESC A 12 or of a message
// length of 12 are no form feed.
bool ejects(const uint8_t* data, size_t length) {
  static const char WITH_ARGUMENT[] = "ACIJU35";
  // Each write is scanned from its start as if outside any sequence, so an escape sequence must
  // lie whole within one write.
  for (size_t i = 0; i < length;) {
    if (data[i] == 0x0C) return true;
    if (data[i] != 0x1B || i + 1 >= length) {
      ++i;
    } else if (data[i + 1] == '[') {
      // ESC [ and one more byte are followed by a length, low byte first. 1B 5B 41 0C 00 has
      // length 12, so 17 bytes are skipped and the 0C among them does not count. A header cut
      // short ends the scan.
      i += i + 4 < length ? 5 + size_t(data[i + 3] | (data[i + 4] << 8)) : length;
    } else {
      i += std::strchr(WITH_ARGUMENT, data[i + 1]) ? 3 : 2;
    }
  }
  return false;
}

void event(Port& port, uint16_t bits) {
  port.events |= bits;
  port.newStatus = true;
}

// ---- Device calls ----

uint16_t deviceCall(const SimRequest& rq, size_t payloadLength, SimReply& reply) {
  // Set first so that an error answer carries no payload by default. In the cases below a queued
  // answer is returned before the model changes: a scripted setcp, for instance, leaves the code
  // page as it was.
  reply.length = 0;
  if (rq.call == SIM_CTS) {
    for (unsigned k = PRT_FIRST_PORT; k <= PRT_LAST_PORT; ++k) logLine(k, "cts " + std::to_string(rq.args[0]));
    return PRT_OK;
  }
  if (rq.call == SIM_BEEP) {
    if (rq.port < PRT_FIRST_PORT || rq.port > PRT_LAST_PORT) return PRT_NOT_AVAILABLE;
    logLine(rq.port, "beep " + std::to_string(rq.args[0]) + " " + std::to_string(rq.args[1]));
    return PRT_OK;
  }
  unsigned n = rq.call == SIM_OPEN ? rq.port : portOf(rq.handle);
  if (rq.call == SIM_OPEN) {
    if (n < PRT_FIRST_PORT || n > PRT_LAST_PORT) return PRT_NOT_AVAILABLE;
  } else if (n == 0) {
    return PRT_BAD_HANDLE;
  }
  Port& port = sim.ports[n];
  Scripted s{};
  switch (rq.call) {
    case SIM_OPEN: {
      logLine(n, "open " + std::to_string(rq.args[0]) + " " + std::to_string(rq.args[1]) + " " +
                     std::to_string(rq.args[2]) + " " + std::to_string(rq.args[3]));
      if (scripted(port, "open", &s)) return s.result;
      if (port.handle) return PRT_ACCESS_DENIED;
      port.handle = (++port.generation << 8) | n;
      port.font = 0;
      reply.handle = port.handle;
      return PRT_OK;
    }
    case SIM_CLOSE:
      logLine(n, "close");
      port.handle = 0;
      return PRT_OK;
    case SIM_BEGIN:
      logLine(n, "begin");
      if (scripted(port, "begin", &s)) return s.result;
      if (port.porRemaining != 0) {
        // After "por 2" the first begin counts 2 to 1, the second 1 to 0 and raises the power-on
        // event; both answer 0x050D and the third succeeds. -1 is not counted down, so it lasts
        // until another por command.
        if (port.porRemaining > 0 && --port.porRemaining == 0) event(port, EX_POR);
        return PRT_POWER_ON_PENDING;
      }
      return PRT_OK;
    case SIM_END:
      logLine(n, "end");
      if (scripted(port, "end", &s)) return s.result;
      return PRT_OK;
    case SIM_STATUS: {
      // Set before the scripted answer is looked up, so PrtDeviceStatus also polls on after a
      // scripted 0x050B when status-wait is on.
      reply.waitable = port.statusWait ? 1 : 0;
      if (scripted(port, "status", &s)) return s.result;
      if (rq.component == PRT_COMPONENT_STRIPE && !port.stripeFitted) return PRT_NOT_AVAILABLE;
      // One flag serves both components: a status read of either clears it, and 0x050B follows
      // until an event, a write or a command such as insert sets it again.
      if (!port.newStatus) return PRT_NO_NEW_STATUS;
      uint16_t words[PRT_STATUS_WORDS] = {};
      if (rq.component == PRT_COMPONENT_PRINTER) {
        words[0] = exceptionWord(port);
        words[1] = port.errorWord;
        // Events and the error word are reported once; the read that delivers them clears them.
        port.events &= uint16_t(~ONE_SHOT_BITS);
        port.errorWord = 0;
      } else {
        // With a document the unit reports its read format (ISO/DIN).
        words[0] = port.media == MEDIA_NONE ? 0x0001 : 0x0400;
        words[4] = uint16_t(port.stripe.size());
      }
      port.newStatus = false;
      std::memcpy(reply.payload, words, sizeof words);
      reply.length = sizeof words;
      return PRT_OK;
    }
    case SIM_WRITE: {
      const uint8_t* data = rq.payload;
      logLine(n, "write " + std::to_string(rq.component) + " " + hex(data, payloadLength));
      reply.length = uint16_t(payloadLength);
      if (scripted(port, "write", &s)) {
        // For 10 bytes, a queued accept 4 gives a length of 4 and accept 50 gives 10; without
        // accept, a result of 0 takes all 10 and another result none. A scripted write ends here,
        // so stripe and media stay as they were.
        reply.length = uint16_t(s.accepted < 0 ? (s.result == PRT_OK ? payloadLength : 0)
                                               : std::min<size_t>(size_t(s.accepted), payloadLength));
        return s.result;
      }
      if (rq.component == PRT_COMPONENT_STRIPE) {
        if (!port.stripeFitted) {
          reply.length = 0;
          return PRT_NOT_AVAILABLE;
        }
        port.stripe.assign(reinterpret_cast<const char*>(data), payloadLength);
      } else if (ejects(data, payloadLength) && port.media != MEDIA_NONE &&
                 port.media != MEDIA_JOURNAL) {
        port.media = MEDIA_NONE;
        event(port, EX_EJECTED);
      }
      port.newStatus = true;  // a finished write has its status, as a synchronous write waits for
      return PRT_OK;
    }
    case SIM_READ: {
      logLine(n, "read " + std::to_string(rq.component));
      if (scripted(port, "read", &s)) return s.result;
      if (rq.component == PRT_COMPONENT_STRIPE) {
        if (!port.stripeFitted) return PRT_NOT_AVAILABLE;
        reply.length = uint16_t(port.stripe.size());
        std::memcpy(reply.payload, port.stripe.data(), port.stripe.size());
      } else {
        reply.length = uint16_t(port.panelKeys.size());
        std::memcpy(reply.payload, port.panelKeys.data(), port.panelKeys.size());
        // Keys are handed out once, whereas the stripe's data stays for further reads.
        port.panelKeys.clear();
      }
      return PRT_OK;
    }
    case SIM_GET_ENV: {
      int index = rq.args[0];
      logLine(n, "getenv " + std::to_string(rq.component) + " " + std::to_string(index));
      // The stripe unit answers with all its variables whatever the index is, and its scripted
      // results come from the queue named getenv.
      if (rq.component == PRT_COMPONENT_STRIPE) {
        if (scripted(port, "getenv", &s)) return s.result;
        if (!port.stripeFitted) return PRT_NOT_AVAILABLE;
        std::memcpy(reply.payload, port.stripeVariables, PRT_STRIPE_VARIABLES);
        reply.length = PRT_STRIPE_VARIABLES;
        return PRT_OK;
      }
      auto failing = port.nextEnv.find(index);
      if (failing != port.nextEnv.end() && !failing->second.empty()) {
        uint16_t result = failing->second.front();
        failing->second.pop_front();
        return result;
      }
      if (index == 0) {
        std::memcpy(reply.payload, port.printerData.data(), PRT_PRINTER_DATA);
        reply.length = PRT_PRINTER_DATA;
      } else if (index <= 4) {
        uint16_t word = envWord(port, index);
        std::memcpy(reply.payload, &word, 2);
        reply.length = 2;
      } else {
        return PRT_INVALID_PARAMETERS;
      }
      return PRT_OK;
    }
    case SIM_SET_ENV:
      logLine(n, "setenv " + hex(rq.payload, payloadLength));
      if (scripted(port, "setenv", &s)) return s.result;
      if (payloadLength != PRT_STRIPE_VARIABLES) return PRT_INVALID_PARAMETERS;
      std::memcpy(port.stripeVariables, rq.payload, PRT_STRIPE_VARIABLES);
      return PRT_OK;
    case SIM_SET_CP: {
      logLine(n, "setcp " + std::to_string(rq.args[0]) + " " + std::to_string(rq.args[1]));
      if (scripted(port, "setcp", &s)) return s.result;
      bool known = false;
      for (uint16_t page : KNOWN_CODE_PAGES) known = known || page == rq.args[0];
      if (!known) return PRT_CODE_PAGE_UNKNOWN;
      port.codePage = rq.args[0];
      port.font = rq.args[1];
      return PRT_OK;
    }
    case SIM_GET_CP:
      reply.value = port.codePage;
      return PRT_OK;
    case SIM_MICR:
      logLine(n, "micr");
      if (scripted(port, "micr", &s)) return s.result;
      reply.length = uint16_t(std::min<size_t>(port.micr.size(), SIM_PAYLOAD_MAX));
      std::memcpy(reply.payload, port.micr.data(), reply.length);
      reply.value = port.micrStatus;
      return PRT_OK;
    default:
      return PRT_NOT_SUPPORTED;
  }
}

// ---- Commands ----

bool number(const std::string& text, long* value) {
  // Base 0 takes decimal, 0x050D as 1293 and 010 as octal 8. The whole word must be used up, so
  // 12a is refused.
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 0);
  return *end == '\0';
}

// Each name must be the string deviceCall passes to scripted; close and the code page query look
// up no script and so are not listed.
const char* const SCRIPTABLE[] = {"open", "begin", "end", "status", "write",
                                  "read", "getenv", "setenv", "setcp", "micr"};

bool commandNext(Port& port, const std::vector<std::string>& w) {
  long value = 0;
  // The word count tells the forms apart: "next getenv 3 0x0507" goes to index 3 of component 1,
  // while "next getenv 0x0507" has three words and falls to the queue by call name, which the
  // stripe unit reads.
  if (w.size() == 4 && w[1] == "getenv" && w.size() == 4) {
    long index = 0;
    if (!number(w[2], &index) || !number(w[3], &value)) return false;
    port.nextEnv[int(index)].push_back(uint16_t(value));
    return true;
  }
  if (w.size() == 4 && w[1] == "write" && w[2] == "accept") {
    if (!number(w[3], &value) || value < 0) return false;
    port.next["write"].push_back({PRT_OK, int(value)});
    return true;
  }
  if (w.size() == 5 && w[1] == "write" && w[3] == "accept") {
    long accepted = 0;
    if (!number(w[2], &value) || !number(w[4], &accepted) || accepted < 0) return false;
    port.next["write"].push_back({uint16_t(value), int(accepted)});
    return true;
  }
  if (w.size() != 3 || !number(w[2], &value)) return false;
  for (const char* call : SCRIPTABLE) {
    if (w[1] == call) {
      port.next[call].push_back({uint16_t(value), -1});
      return true;
    }
  }
  return false;
}

bool command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  long n = 0;
  if (w.size() < 2 || !number(w[0], &n)) return false;
  // Tested before the port range, since "0 quit" names no port. serve sees the flag after this
  // request has been answered.
  if (w[1] == "quit") {
    sim.quit = true;
    return true;
  }
  if (n < PRT_FIRST_PORT || n > PRT_LAST_PORT) return false;
  Port& port = sim.ports[n];
  w.erase(w.begin());
  long value = 0;
  bool on = w.size() == 2 && w[1] == "on";
  bool onOff = w.size() == 2 && (w[1] == "on" || w[1] == "off");
  if (w[0] == "insert" && w.size() == 2) {
    Media media = w[1] == "passbook" ? MEDIA_PASSBOOK
                : w[1] == "form"     ? MEDIA_FORM
                : w[1] == "journal"  ? MEDIA_JOURNAL
                                     : MEDIA_NONE;
    if (media == MEDIA_NONE) return false;
    port.media = media;
    port.newStatus = true;
  } else if (w[0] == "remove" && w.size() == 1) {
    port.media = MEDIA_NONE;
    event(port, EX_EJECTED);
  } else if (w[0] == "por" && w.size() == 2) {
    if (w[1] == "forever") port.porRemaining = -1;
    else if (number(w[1], &value) && value >= 0) port.porRemaining = value;
    else return false;
  } else if (w[0] == "press" && w.size() == 2) {
    static const std::map<std::string, uint16_t> keys = {
        {"stop", EX_STOP}, {"A", EX_START_A}, {"B", EX_START_B}, {"1", EX_KEY1},
        {"2", EX_KEY2},    {"3", EX_KEY3},    {"enter", EX_ENTER}};
    auto it = keys.find(w[1]);
    if (it == keys.end()) return false;
    event(port, it->second);
    // Keys 1 to 3 and enter are both an event and input for a panel read, enter as '4': pressing 2
    // and enter leaves "24". stop, A and B are events alone.
    if (w[1] != "stop" && w[1] != "A" && w[1] != "B") port.panelKeys += w[1] == "enter" ? '4' : w[1][0];
  } else if (w[0] == "panel" && onOff) {
    port.panel = on;
  } else if (w[0] == "stripe" && onOff) {
    port.stripeFitted = on;
  } else if (w[0] == "status-wait" && onOff) {
    port.statusWait = on;
  } else if (w[0] == "error" && w.size() == 2 && number(w[1], &value)) {
    port.errorWord = uint16_t(value);
    port.newStatus = true;
  } else if (w[0] == "micr-status" && w.size() == 2 && number(w[1], &value) && value >= 0 && value <= 255) {
    port.micrStatus = uint8_t(value);
  } else if (w[0] == "micr" && w.size() >= 2) {
    // Cut from the line, not from w, to keep spaces inside the text: in "1 micr 12 34" the word
    // micr stands at 2, so the text starts at 7 and is "12 34".
    port.micr = line.substr(line.find("micr") + 5);
  } else if (w[0] == "env" && w.size() == 3 && number(w[1], &value)) {
    // Index 0 takes two hex digits for each of the 8 bytes: 53494D5052543031 gives SIMPRT01.
    if (value == 0) {
      if (w[2].size() != 2 * PRT_PRINTER_DATA) return false;
      std::string bytes;
      for (size_t i = 0; i < w[2].size(); i += 2)
        bytes += char(std::strtol(w[2].substr(i, 2).c_str(), nullptr, 16));
      port.printerData = bytes;
    } else {
      long word = 0;
      if (value > 4 || !number(w[2], &word)) return false;
      port.envWords[int(value)] = uint16_t(word);
    }
  } else if (w[0] == "next") {
    return commandNext(port, w);
  } else {
    return false;
  }
  // Reached only by a command that was carried out; the port number is left off, as the log file
  // is the port's own.
  logLine(unsigned(n), "command " + line.substr(line.find(w[0])));
  return true;
}

// ---- Serving ----

void serveOne(HostPipeServer& server) {
  static SimRequest request;
  static SimReply reply;
  uint32_t length = 0;
  uint32_t rc = hostPipeRead(server.clientFd, &request, sizeof request, &length, CLIENT_READ_MS);
  // The header's size is checked first, so the subtraction cannot wrap, and the stated payload
  // must have arrived in full. A malformed request gets no reply.
  if (rc != 0 || length < SIM_REQUEST_HEADER || request.length > length - SIM_REQUEST_HEADER)
    return;
  // The buffers are static and still hold the last exchange, so the header is cleared lest an old
  // field go out again.
  std::memset(&reply, 0, SIM_REPLY_HEADER);
  size_t payloadLength = request.length;
  if (request.call == SIM_COMMAND) {
    std::string line(reinterpret_cast<const char*>(request.payload), payloadLength);
    reply.result = command(line) ? 0 : 1;
  } else {
    reply.result = deviceCall(request, payloadLength, reply);
  }
  hostPipeWrite(server.clientFd, &reply, uint32_t(SIM_REPLY_HEADER + reply.length));
}

int serve(const std::string& logDirectory) {
  sim.logDirectory = logDirectory;
  HostPipeServer server;
  if (uint32_t rc = hostPipeCreate(PRINTSIM_PIPE, &server)) {
    std::fprintf(stderr, "printsim: cannot create the pipe: error %u\n", rc);
    return 1;
  }
  // Printed only once the pipe exists, so a script that waits for this line can connect; flushed
  // because output to a pipe or file is buffered.
  std::printf("printsim ready\n");
  std::fflush(stdout);
  while (!sim.quit) {
    if (hostPipeConnect(&server) != 0) continue;
    serveOne(server);
    hostPipeDisconnect(&server);
  }
  hostPipeClose(&server);
  return 0;
}

int sendCommand(int argc, char** argv) {
  std::string line;
  // Joins the words with one space, so -c 1 insert form sends "1 insert form"; a quoted argument
  // with spaces reaches command as several words.
  for (int i = 2; i < argc; ++i) line += std::string(i > 2 ? " " : "") + argv[i];
  static SimRequest request;
  static SimReply reply;
  std::memset(&request, 0, SIM_REQUEST_HEADER);
  request.call = SIM_COMMAND;
  if (line.size() > SIM_PAYLOAD_MAX) return 1;
  request.length = uint16_t(line.size());
  std::memcpy(request.payload, line.data(), line.size());
  int fd = -1;
  if (hostPipeOpen(PRINTSIM_PIPE, 2000, &fd) != 0) return 2;
  uint32_t length = 0;
  // Stays 2 unless at least a whole reply header comes back.
  int status = 2;
  if (hostPipeWrite(fd, &request, uint32_t(SIM_REQUEST_HEADER + request.length)) == 0 &&
      hostPipeRead(fd, &reply, sizeof reply, &length, 5000) == 0 && length >= SIM_REPLY_HEADER)
    status = reply.result == 0 ? 0 : 1;
  hostPipeCloseClient(fd);
  if (status == 1) std::fprintf(stderr, "printsim: command refused: %s\n", line.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "-c") == 0) return sendCommand(argc, argv);
  std::string logDirectory;
  if (argc == 3 && std::strcmp(argv[1], "-d") == 0) {
    logDirectory = argv[2];
  } else if (argc == 1) {
    const char* home = std::getenv("ORV_HOME");
    logDirectory = home && *home ? home : ".";
  } else {
    std::fprintf(stderr, "usage: printsim [-d LOGDIR] | printsim -c PORT WORDS...\n");
    return 2;
  }
  return serve(logDirectory);
}
