// Child for the terminal tests: types bytes on a pseudo-terminal of its own that stands as
// its standard input, reads keys through the console and prints each one. Exits 0 when it
// ran (2 on bad usage, 3 when the terminal could not be made).
//   consoleprobe pty HEX COUNT   types the bytes HEX (two hex digits each) and reads COUNT
//                                keys; prints "raw I C S" (the terminal's ICANON, ECHO,
//                                ISIG once reading), one "CHAR SCAN STATUS SHIFT" line per
//                                key in hex, "click ROW COLUMN", and at exit "restored I"
//   consoleprobe charin none|hungup  KbdCharIn with wait, its standard input /dev/null or a
//                                pseudo-terminal whose other end closes while it waits;
//                                prints "charin RC CHAR SCAN" once it returns
//   consoleprobe vioconfig [closed]  VioGetConfig, with standard output closed first when
//                                asked: exit 0 for adapter type 3, 10 for 436, else 11
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "portability/console.h"

namespace {

void reportRestored() {
  termios mode;
  if (tcgetattr(0, &mode) == 0) std::printf("restored %d\n", (mode.c_lflag & ICANON) ? 1 : 0);
  std::fflush(stdout);
}

std::string bytesOf(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += char(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16));
  return out;
}

int typeAndRead(const char* hex, int count) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || dup2(slave, 0) != 0) return 3;
  std::atexit(reportRestored);  // runs after the console has put the mode back
  KeyRecord key = {};
  KbdCharIn(&key, KBD_NOWAIT, 0);  // takes the terminal raw before anything is typed
  termios mode;
  tcgetattr(0, &mode);
  std::printf("raw %d %d %d\n", (mode.c_lflag & ICANON) ? 1 : 0, (mode.c_lflag & ECHO) ? 1 : 0,
              (mode.c_lflag & ISIG) ? 1 : 0);
  std::string bytes = bytesOf(hex);
  if (write(master, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return 3;
  for (int i = 0; i < count; ++i) {
    KbdCharIn(&key, KBD_WAIT, 0);
    std::printf("%02x %02x %02x %04x\n", key.character, key.scanCode, key.status, key.shiftState);
  }
  uint16_t row = 0, column = 0;
  VioGetClickPos(&row, &column);
  std::printf("click %u %u\n", row, column);
  std::fflush(stdout);
  return 0;
}

int charInWithoutTerminal(bool hungUp) {
  int master = -1, slave = -1;
  if (hungUp ? openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || dup2(slave, 0) != 0
             : (slave = open("/dev/null", O_RDONLY)) < 0 || dup2(slave, 0) != 0)
    return 3;
  KeyRecord key = {};
  if (hungUp) {
    KbdCharIn(&key, KBD_NOWAIT, 0);  // the terminal is being read before it goes
    std::thread([master] {
      usleep(200 * 1000);
      close(master);
    }).detach();
  }
  key.character = key.scanCode = 0x55;
  uint32_t rc = KbdCharIn(&key, KBD_WAIT, 0);
  std::printf("charin %u %02x %02x\n", rc, key.character, key.scanCode);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int videoConfig(bool closed) {
  if (closed) close(1);
  VideoConfig config = {};
  uint32_t rc = VioGetConfig(0, &config, 0);
  if (rc == 0) return config.adapterType == 3 ? 0 : 11;
  return rc == 436 ? 10 : 11;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "pty") == 0) return typeAndRead(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "charin") == 0)
    return charInWithoutTerminal(std::strcmp(argv[2], "hungup") == 0);
  if (argc >= 2 && std::strcmp(argv[1], "vioconfig") == 0)
    return videoConfig(argc == 3 && std::strcmp(argv[2], "closed") == 0);
  return 2;
}
