// Child program of the attach tests: attaches as an application, under the name given or
// its program name, prints "attach RC PID" and ends normally (the exit list then runs), or
// waits to be killed when "hang" follows.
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
  uint32_t rc = attachSerialised(REGISTER_APPLICATION, given);
  printf("attach %u %u\n", rc, attachState().processId);
  fflush(stdout);
  if (argc > 2 && strcmp(argv[2], "hang") == 0)
    for (;;) pause();
  return 0;
}
