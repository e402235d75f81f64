// Test child: hands each argument to the loader through ORVMESSAGE32 and appends each
// call's result as a line to RESULTFILE.
//   msgclient RESULTFILE ARG...
//     =KIND,CODE  a start-up result        !env    each string of the record's environment
//     !sleep      "sleeping PID", then waits for a signal      other   a text, as given
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/objects.h"
#include "host/process.h"
#include "runtime/messages.h"

namespace {

FILE* results = nullptr;

void note(const std::string& line) {
  std::fprintf(results, "%s\n", line.c_str());
  std::fflush(results);
}

void sendEnvironment() {
  HostHandle mapping = hostOpenObject(LOADER_RECORD_NAME, HOST_OBJECT_MAPPING);
  uint64_t size = 0;
  void* view = mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr;
  if (!view) {
    note("no record");
    return;
  }
  const char* block = static_cast<const LoaderRecord*>(view)->environment;
  const char* end = static_cast<const char*>(view) + size;
  for (const char* entry = block; entry < end && *entry; entry += std::strlen(entry) + 1)
    note(std::to_string(ORVMESSAGE32((std::string(entry) + "\n").c_str(), nullptr)));
  hostUnmapView(view, size);
  hostCloseHandle(mapping);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !(results = std::fopen(argv[1], "a"))) return 2;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '=') {
      LoaderMessage message{hostSelfPid(), 0, 0};
      unsigned kind = 0, code = 0;
      std::sscanf(arg + 1, "%u,%u", &kind, &code);
      message.kind = static_cast<uint16_t>(kind);
      message.code = code;
      note(std::to_string(ORVMESSAGE32("", &message)));
    } else if (std::strcmp(arg, "!env") == 0) {
      sendEnvironment();
    } else if (std::strcmp(arg, "!sleep") == 0) {
      note("sleeping " + std::to_string(getpid()));
      for (;;) pause();
    } else {
      note(std::to_string(ORVMESSAGE32(arg, nullptr)));
    }
  }
  return 0;
}
