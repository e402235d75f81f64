// stripesim: the magnetic-stripe reader/encoder, unit 0 of the port driver (and, when
// steered present, a second one as unit 2), on the master end of a fake serial port; its
// side of the line protocol is in PROTOCOL.md beside it.
// Every byte the host sends is appended to stripesim.bytes in the log directory; the
// output queue's holds are recorded in stripesim.events there.
//
//   stripesim -p PORTPATH [-d LOGDIR]   makes the fake port and serves "\\.\PIPE\STRIPESIM"
//   stripesim -c WORDS...               sends one command to the running simulator
//
// Commands:
//   swipe [T4 T2 T1]   a card passes; each track is data ("1234": digits for tracks 2 and
//                      1, characters from 0x20 for track 4), "-" empty, "!" damaged; without
//                      tracks the card as it is, which records a pending encode
//   silence N          answer nothing after N more host bytes ("silence -1" talks again)
//   badsum             the next checksum is wrong
//   repeat N           answer the next N host bytes with 0xF5
//   absent | present   the unit does not answer at all, or again
//   writefail          the next encode fails (card status 0x04)
//   kind HEX           the device kind (default 600)
//   lowbyte HEX        the second status byte (default 0)
//   noise N            N bytes 0x00 of line noise reach the host now, with a framing error
//   outqueue MS        the port's output queue shows a byte waiting for MS ms (a UART still
//                      sending): stripesim.events gets "held N" and then "empty N", N the
//                      count of host bytes sent by then
//   on 2 COMMAND       the command for unit 2 (0xB2), which is absent until "on 2 present"
//   quit
// -c exits with 0 when the command was taken, 1 when it was refused, 2 when the simulator
// cannot be reached.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/pipes.h"
#include "host/serial.h"
#include "stripe/track_codec.h"

namespace {

constexpr const char* PIPE = "\\\\.\\PIPE\\STRIPESIM";
constexpr int TRACK_BITS[TRACK_BLOCKS] = {4, 2, 1};

enum class Mode { Command, Out, In };

// What both units share: the line, the byte log and the steering lock.
struct Line {
  std::mutex lock;
  int port = -1;
  int log = -1;
  int events = -1;
  long hostBytes = 0;  // bytes the host has sent
  bool quit = false;
};

struct Unit {
  uint8_t address = 0xB0;
  bool selected = false;
  Mode mode = Mode::Command;
  std::vector<uint8_t> out;  // what the unit sends: the lead byte, then data
  size_t outIndex = 0;
  uint8_t sum = 0;
  uint8_t inCommand = 0;
  std::vector<uint8_t> in;
  uint8_t last = 0;
  // Steering.
  bool absent = false;
  long silenceAfter = -1;
  bool badSum = false;
  int repeats = 0;
  bool writeFail = false;
  uint16_t kind = 0x600;
  uint8_t statusLow = 0;  // the second status byte, 0 on a real unit
  // The card and the head.
  bool armed = false;
  uint8_t cardStatus = 0;
  std::vector<uint8_t> card[TRACK_BLOCKS];  // raw stream per track, lead byte included
  std::vector<uint8_t> pending[TRACK_BLOCKS];
  bool toWrite[TRACK_BLOCKS] = {};
};

Line line;
// Unit 0, and unit 2, which answers only when steered present ("on 2 present").
Unit units[2] = {Unit{}, Unit{.address = 0xB2, .absent = true}};
Unit* unit = &units[0];  // the unit a byte or a steering command is for
std::string thePortPath;

void send(uint8_t byte) {
  unit->last = byte;
  if (write(line.port, &byte, 1) != 1) {}
}

int bitsOf(int index) { return index == 0 ? 7 : 5; }

std::vector<uint8_t> rawOfStream(const std::vector<uint8_t>& stream, int index) {
  std::vector<uint8_t> raw(1 + (stream.size() * bitsOf(index) + 7) / 8);
  raw.resize(trackPackStream(stream.data(), stream.size(), bitsOf(index), raw.data()));
  return raw;
}

// A track as the swipe command gives it.
bool trackFromText(int index, const std::string& text, std::vector<uint8_t>* raw) {
  if (text == "-") {
    raw->clear();
    return true;
  }
  if (text == "!") {
    *raw = std::vector<uint8_t>(40, 0xFF);
    (*raw)[0] = 0x85;
    return true;
  }
  TrackBlock blocks[TRACK_BLOCKS];
  trackDefaultBlocks(blocks, unit->kind);
  std::vector<uint8_t> data;
  for (char c : text) data.push_back(index == 0 ? uint8_t(c - 0x20) : uint8_t(c - '0'));
  uint8_t stream[TRACK_STREAM_MAX];
  size_t length = 0;
  if (trackBuildStream(blocks[index], data.data(), data.size(), stream, &length) != 0) return false;
  *raw = rawOfStream(std::vector<uint8_t>(stream, stream + length), index);
  return true;
}

uint8_t statusByte() { return uint8_t(((unit->kind >> 9) & 7) << 5 | unit->cardStatus); }

void swipe() {
  if (!unit->armed) return;
  unit->armed = false;
  unit->cardStatus = 0x02;
  bool writing = false;
  for (int i = 0; i < TRACK_BLOCKS; ++i) writing = writing || unit->toWrite[i];
  if (writing && unit->writeFail) {
    unit->cardStatus = 0x04;  // a failed write leaves the card as it was
    unit->writeFail = false;
  } else {
    for (int i = 0; i < TRACK_BLOCKS; ++i)
      if (unit->toWrite[i]) unit->card[i] = rawOfStream(unit->pending[i], i);
  }
  for (bool& w : unit->toWrite) w = false;
  send(uint8_t(0xC0 | (unit->address & 0x0F)));  // the attention byte of this unit
}

void startOut(std::vector<uint8_t> bytes) {
  unit->out = std::move(bytes);
  unit->outIndex = 0;
  unit->sum = 0;
  unit->mode = Mode::Out;
  send(unit->out[0]);
}

int trackOfCommand(uint8_t command, const uint8_t* commands) {
  for (int i = 0; i < TRACK_BLOCKS; ++i)
    if (commands[i] == command) return i;
  return -1;
}

void command(uint8_t h) {
  static const uint8_t readCommands[] = {0xF6, 0xF7, 0xF9};
  static const uint8_t streamCommands[] = {0xEA, 0xEB, 0xED};
  static const uint8_t writeCommands[] = {0xE1, 0xF3, 0xF4};
  int track;
  switch (h) {
    case 0xAA: case 0x55: return send(h);
    case 0xF2: return send(0xE0);
    case 0xF1: unit->armed = false; return send(0xE0);
    case 0xEF:
      unit->cardStatus = 0;
      for (bool& w : unit->toWrite) w = false;
      return;  // the host checks the line after its pause
    case 0xEE: return;
    case 0xF0:
      unit->armed = true;
      unit->cardStatus = 0;
      return send(0xE0);
    case 0xE9: return startOut({0x85, statusByte(), unit->statusLow});
    case 0xDF:
      unit->inCommand = h;
      unit->in.clear();
      unit->sum = 0;
      unit->mode = Mode::In;
      return send(0xFE);
  }
  if ((track = trackOfCommand(h, readCommands)) >= 0) {
    if (unit->card[track].empty()) return startOut({TRACK_NO_DATA, 0xFF, 0xFF});
    return startOut(unit->card[track]);
  }
  if ((track = trackOfCommand(h, streamCommands)) >= 0) {
    unit->inCommand = h;
    unit->in.clear();
    unit->sum = 0;
    unit->mode = Mode::In;
    return send(0xFE);
  }
  if ((track = trackOfCommand(h, writeCommands)) >= 0) {
    unit->toWrite[track] = true;
    return send(0xE0);
  }
  send(0xF5);
}

void sendSum() {
  uint8_t sum = unit->sum;
  if (unit->badSum) {
    sum ^= 0x5A;
    unit->badSum = false;
  }
  unit->mode = Mode::Command;
  send(sum);
}

void unitByte(uint8_t h) {
  if (unit->absent) return;
  if (unit->silenceAfter == 0) return;
  if (unit->silenceAfter > 0) --unit->silenceAfter;
  if (unit->mode != Mode::In || h == 0xF2) {
    if (h == 0xFF) {
      unit->selected = false;
      unit->mode = Mode::Command;
      return;
    }
    if (h >= 0xB0 && h <= 0xB2) {
      unit->selected = h == unit->address;
      unit->mode = Mode::Command;
      if (unit->selected) send(h);
      return;
    }
  }
  if (!unit->selected) return;
  if (unit->repeats > 0 && h != 0xF5) {
    --unit->repeats;
    return send(0xF5);
  }
  if (h == 0xF5) return send(unit->last);
  switch (unit->mode) {
    case Mode::Command: return command(h);
    case Mode::Out:
      if (h == 0xF2) return sendSum();
      if (h != 0xFE) return send(0xF5);
      ++unit->outIndex;
      {
        uint8_t next = unit->outIndex < unit->out.size() ? unit->out[unit->outIndex] : 0;
        unit->sum ^= next;
        return send(next);
      }
    case Mode::In:
      if (h == 0xF2) {
        static const uint8_t streamCommands[] = {0xEA, 0xEB, 0xED};
        int track = trackOfCommand(unit->inCommand, streamCommands);
        if (track >= 0) unit->pending[track] = unit->in;
        return sendSum();
      }
      unit->in.push_back(h);
      unit->sum ^= h;
      return send(0xFE);
  }
}

// Both units see every byte; only the selected one answers.
void hostByte(uint8_t h) {
  ++line.hostBytes;
  if (write(line.log, &h, 1) != 1) {}
  for (Unit& u : units) {
    unit = &u;
    unitByte(h);
  }
  unit = &units[0];
}

void noteEvent(const char* what, long count) {
  std::string text = std::string(what) + " " + std::to_string(count) + "\n";
  if (write(line.events, text.data(), text.size()) != ssize_t(text.size())) {}
}

bool steer(std::istringstream& words) {
  std::string verb;
  words >> verb;
  if (verb == "quit") return line.quit = true;
  if (verb == "absent") return unit->absent = true;
  if (verb == "present") return !(unit->absent = false);
  if (verb == "badsum") return unit->badSum = true;
  if (verb == "writefail") return unit->writeFail = true;
  long n = 0;
  if (verb == "silence" && (words >> n)) return (unit->silenceAfter = n), true;
  if (verb == "repeat" && (words >> n)) return (unit->repeats = int(n)), true;
  if (verb == "noise" && (words >> n) && n > 0 && n < 256) {
    // A UART reports the error with the bytes: they are in the host's input before the
    // error shows, so a host that sees the error finds them there to purge.
    std::vector<uint8_t> noise(size_t(n), 0);
    if (write(line.port, noise.data(), noise.size()) != n) return false;
    hostFakePortAwaitInput(thePortPath.c_str(), uint32_t(n), 1000);
    hostFakePortSetLineErrors(thePortPath.c_str(), HOST_LINE_FRAME);
    return true;
  }
  if (verb == "outqueue" && (words >> n) && n > 0 && n <= 10000) {
    hostFakePortSetOutputQueued(thePortPath.c_str(), 1);
    noteEvent("held", line.hostBytes);
    std::thread([n] {
      usleep(useconds_t(n) * 1000);
      std::lock_guard<std::mutex> lock(line.lock);
      // Bytes the host sent that this side has not read yet were sent while held too.
      int waiting = 0;
      if (ioctl(line.port, FIONREAD, &waiting) != 0) waiting = 0;
      noteEvent("empty", line.hostBytes + waiting);
      hostFakePortSetOutputQueued(thePortPath.c_str(), 0);
    }).detach();
    return true;
  }
  std::string hex;
  if (verb == "kind" && (words >> hex)) return (unit->kind = uint16_t(strtoul(hex.c_str(), nullptr, 16))), true;
  if (verb == "lowbyte" && (words >> hex)) return (unit->statusLow = uint8_t(strtoul(hex.c_str(), nullptr, 16))), true;
  if (verb == "swipe") {
    std::string tracks[TRACK_BLOCKS];
    int given = 0;
    while (given < TRACK_BLOCKS && (words >> tracks[given])) ++given;
    if (given != 0 && given != TRACK_BLOCKS) return false;
    for (int i = 0; i < given; ++i)
      if (!trackFromText(i, tracks[i], &unit->card[i])) return false;
    swipe();
    return true;
  }
  return false;
}

bool control(const std::string& text) {
  std::istringstream words(text);
  std::lock_guard<std::mutex> lock(line.lock);
  if (text.rfind("on 2 ", 0) == 0) {
    std::string on, two;
    words >> on >> two;
    unit = &units[1];
  }
  bool taken = steer(words);
  unit = &units[0];
  return taken;
}

void serveControl() {
  HostPipeServer server;
  if (hostPipeCreate(PIPE, &server) != 0) return;
  for (;;) {
    if (hostPipeConnect(&server) != 0) continue;
    char buffer[512];
    uint32_t length = 0;
    if (hostPipeRead(server.clientFd, buffer, sizeof buffer - 1, &length, 5000) == 0) {
      uint8_t result = control(std::string(buffer, length)) ? 0 : 1;
      hostPipeWrite(server.clientFd, &result, 1);
    }
    hostPipeDisconnect(&server);
    std::lock_guard<std::mutex> lock(line.lock);
    if (line.quit) break;
  }
  hostPipeClose(&server);
}

int serve(const std::string& portPath, const std::string& logDirectory) {
  thePortPath = portPath;
  if (hostFakePortCreate(portPath.c_str(), &line.port) != 0) {
    std::fprintf(stderr, "stripesim: cannot make the port %s\n", portPath.c_str());
    return 1;
  }
  std::string logPath = logDirectory + "/stripesim.bytes";
  line.log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::string eventsPath = logDirectory + "/stripesim.events";
  line.events = open(eventsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::thread controller(serveControl);
  std::printf("stripesim ready\n");
  std::fflush(stdout);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(line.lock);
      if (line.quit) break;
    }
    pollfd p{line.port, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t bytes[64];
    ssize_t n = read(line.port, bytes, sizeof bytes);
    if (n <= 0) {
      if (p.revents & POLLHUP) usleep(10000);  // no one has the port open
      continue;
    }
    std::lock_guard<std::mutex> lock(line.lock);
    for (ssize_t i = 0; i < n; ++i) hostByte(bytes[i]);
  }
  controller.join();
  close(line.port);
  unlink(portPath.c_str());
  unlink((portPath + ".lines").c_str());
  return 0;
}

int sendCommand(int argc, char** argv) {
  std::string line;
  for (int i = 2; i < argc; ++i) line += std::string(i > 2 ? " " : "") + argv[i];
  int fd = -1;
  if (hostPipeOpen(PIPE, 2000, &fd) != 0) return 2;
  uint8_t result = 2;
  uint32_t length = 0;
  int status = 2;
  if (hostPipeWrite(fd, line.data(), uint32_t(line.size())) == 0 &&
      hostPipeRead(fd, &result, 1, &length, 5000) == 0 && length == 1)
    status = result == 0 ? 0 : 1;
  hostPipeCloseClient(fd);
  if (status == 1) std::fprintf(stderr, "stripesim: command refused: %s\n", line.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "-c") == 0) return sendCommand(argc, argv);
  std::string portPath, logDirectory = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-p") == 0) portPath = argv[i + 1];
    else if (std::strcmp(argv[i], "-d") == 0) logDirectory = argv[i + 1];
  }
  if (portPath.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: stripesim -p PORTPATH [-d LOGDIR] | stripesim -c WORDS...\n");
    return 2;
  }
  // A unit answers in its own time whatever the host is doing: the stand-in runs before the
  // host's programs where it may, so that a busy machine does not make it miss the driver's
  // answer windows (a few ticks of 4 ms in the tests).
  setpriority(PRIO_PROCESS, 0, -10);
  return serve(portPath, logDirectory);
}
