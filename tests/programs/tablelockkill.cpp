// Child of the object tests: ends inside the namespace's table lock as a process killed in
// the middle of making or freeing a mapping does. Attaches, takes the control file's table
// mutex, writes the backing file named by its argument into the run directory and kills
// itself; 3 when a step fails.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/control.h"
#include "host/namespace.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* runDir = std::getenv("ORV_RUNDIR");
  if (!runDir || hostAttach() != 0) return 3;
  int fd = open((std::string(runDir) + "/control").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 3;
  void* map = mmap(nullptr, sizeof(ControlFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 3;
  ControlFile* control = static_cast<ControlFile*>(map);
  int rc = pthread_mutex_lock(&control->header.tableMutex);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&control->header.tableMutex);
  else if (rc != 0) return 3;
  int file = open((std::string(runDir) + "/" + argv[1]).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return 3;
  close(file);
  raise(SIGKILL);
  return 3;
}
