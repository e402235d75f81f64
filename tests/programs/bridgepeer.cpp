// Another process beside a Java client, for the bridge's tests. Each argument is a step that
// prints one line:
//   forge            registers with the manager, then puts blocks in its dispatcher's mapping
//                    whose areas pass the mapping's end (lengths too large; the object cut
//                    short), prints each answer, and ends the dispatcher with "DIE"
//   intrude,ID       "RMTREQ" to dispatcher ID, which is another client's
//   nobody,ID        as user nobody: connect to the manager and to dispatcher ID
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/bridge_objects.h"
#include "host/errors.h"
#include "host/pipes.h"
#include "javabridge/bridge_protocol.h"

namespace {

std::string command(const std::string& pipe, const char* text) {
  int fd = -1;
  if (uint32_t rc = hostPipeOpen(pipe.c_str(), 1000, &fd)) return "open " + std::to_string(rc);
  char answer[64] = {};
  uint32_t length = 0;
  hostPipeWrite(fd, text, static_cast<uint32_t>(std::strlen(text) + 1));
  uint32_t rc = hostPipeRead(fd, answer, sizeof answer - 1, &length, 3000);
  hostPipeCloseClient(fd);
  return rc ? "no answer " + std::to_string(rc) : std::string(answer, strnlen(answer, length));
}

uint32_t registerOne() {
  int fd = -1;
  if (hostPipeOpen(managerPipeName(bridgeWorkstationId(nullptr)).c_str(), 5000, &fd)) return 0;
  hostPipeWrite(fd, CMD_REGISTER, sizeof CMD_REGISTER);
  char answer[64] = {};
  uint32_t length = 0;
  hostPipeRead(fd, answer, sizeof answer, &length, 5000);
  if (length == sizeof ANS_REGISTER_SUCCEED) hostPipeRead(fd, answer + length, 16, &length, 5000);
  hostPipeCloseClient(fd);
  return static_cast<uint32_t>(std::atoi(answer + sizeof ANS_REGISTER_SUCCEED));
}

void forge() {
  uint32_t id = registerOne();
  HostSharedObject mapping;
  if (id == 0 || hostSharedObjectOpen(dispatcherMappingName(id).c_str(), &mapping)) {
    std::printf("forge no dispatcher\n");
    return;
  }
  CprbImage image = newRequestBlock<CprbImage>(ORV_FUNCTION_CODE('E', 'C'), "ORVECHO ");
  image.orvqdatal = 60000;
  image.orvrdatal = 60000;
  std::memcpy(mapping.base, &image, sizeof image);
  std::string tooLong = command(dispatcherPipeName(id), CMD_RMTREQ);
  image.orvqdatal = 100;
  image.orvrdatal = 100;
  std::memcpy(mapping.base, &image, sizeof image);
  ftruncate(mapping.fd, 200);
  std::string cut = command(dispatcherPipeName(id), CMD_RMTREQ);
  std::string die = command(dispatcherPipeName(id), CMD_DIE);
  std::printf("forge %s %s %s\n", tooLong.c_str(), cut.c_str(), die.c_str());
  hostSharedObjectClose(&mapping, nullptr);
}

void nobody(uint32_t id) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      std::printf("nobody cannot become nobody (%s)\n", std::strerror(errno));
      _exit(0);
    }
    std::string manager = command(managerPipeName(bridgeWorkstationId(nullptr)), CMD_REGISTER);
    std::string dispatcher = command(dispatcherPipeName(id), CMD_DIE);
    std::printf("nobody manager=[%s] dispatcher=[%s]\n", manager.c_str(), dispatcher.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "forge") forge();
    else if (a.rfind("intrude,", 0) == 0)
      std::printf("intrude %s\n", command(dispatcherPipeName(std::stoul(a.substr(8))), CMD_RMTREQ).c_str());
    else if (a.rfind("nobody,", 0) == 0) nobody(static_cast<uint32_t>(std::stoul(a.substr(7))));
    std::fflush(stdout);
  }
  return 0;
}
