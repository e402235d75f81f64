// Child program of the attach tests: attaches as an application, under the name given or
// its program name, prints "attach RC PID" and ends normally (the exit list then runs), or
// waits to be killed when "hang" follows. "server" attaches as a server and ends, "serve"
// attaches as a server and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/attach.h"

int main(int argc, char** argv) {
  char name[8];
  const char* given = nullptr;
  if (argc > 1 && strcmp(argv[1], "-") != 0) {
    memset(name, ' ', 8);
    memcpy(name, argv[1], strnlen(argv[1], 8));
    given = name;
  }
  const char* mode = argc > 2 ? argv[2] : "";
  bool serve = strcmp(mode, "serve") == 0;
  bool server = serve || strcmp(mode, "server") == 0;
  uint32_t rc = attachSerialised(server ? REGISTER_SERVER : REGISTER_APPLICATION, given);
  printf("attach %u %u\n", rc, attachState().processId);
  fflush(stdout);
  if (serve || strcmp(mode, "hang") == 0)
    for (;;) pause();
  return 0;
}
