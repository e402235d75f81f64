// The writer's pipe thread (see writer_pipe.h).
#include "trace/writer/writer_pipe.h"

#include <cstring>
#include <thread>

#include "host/errors.h"
#include "portability/threads.h"
#include "trace/pipe.h"

namespace {

// Answers clients that ask for the pool file names. A detached thread loops over conversations,
// each of which reads four-byte commands and sends a fixed-size answer until the end command, a
// failed read or write, or a silence. The strings in WriterPipe are read without a lock, so they
// have to be set before the thread starts.
constexpr uint32_t COMMAND_LENGTH = 4;
constexpr uint32_t CONNECT_RETRY_MS = 100;

uint32_t sendName(int fd, const std::string& path) {
  char answer[TRACE_PIPE_NAME_ANSWER] = {};
  // At most one byte less than the buffer is copied, so a long path is cut and a zero always ends
  // it.
  std::memcpy(answer, path.data(), std::min<size_t>(path.size(), TRACE_PIPE_NAME_ANSWER - 1));
  return hostPipeWrite(fd, answer, sizeof answer);
}

// Answers one command; false when the conversation is over.
bool answer(WriterPipe* pipe, uint32_t command) {
  int fd = pipe->server.clientFd;
  if (command == TRACE_PIPE_END) return false;
  if (command == TRACE_PIPE_TRACE_FILE) return sendName(fd, pipe->tracePath) == 0;
  if (command == TRACE_PIPE_LOG_FILE) return sendName(fd, pipe->logPath) == 0;
  uint8_t zeros[TRACE_PIPE_OTHER_ANSWER] = {};
  return hostPipeWrite(fd, zeros, sizeof zeros) == 0;
}

void pipeThread(WriterPipe* pipe) {
  for (;;) {
    // Only a failed connect gives nonzero; the pause then keeps the loop from spinning, while a
    // finished conversation leads straight to the next connect.
    if (writerServeClient(pipe, WRITER_PIPE_IDLE_MS) != 0) {
      hostPipeDisconnect(&pipe->server);
      DosSleep(CONNECT_RETRY_MS);
    }
  }
}

}  // namespace

uint32_t writerServeClient(WriterPipe* pipe, int64_t idleMs) {
  if (uint32_t rc = hostPipeConnect(&pipe->server)) return rc;
  for (;;) {
    uint8_t message[TRACE_PIPE_OTHER_ANSWER];
    uint32_t length = 0;
    uint32_t rc = hostPipeRead(pipe->server.clientFd, message, sizeof message, &length, idleMs);
    if (rc != 0 && rc != HOST_ERROR_MORE_DATA) break;  // gone away, or silent too long
    // Messages of another length get no answer, and the conversation goes on.
    if (rc != 0 || length != COMMAND_LENGTH) continue;
    uint32_t command = 0;
    std::memcpy(&command, message, sizeof command);
    if (!answer(pipe, command)) break;
  }
  hostPipeDisconnect(&pipe->server);
  return 0;
}

bool writerStartPipe(WriterPipe* pipe) {
  if (hostPipeCreate(TRACE_PIPE_NAME, &pipe->server) != 0) return false;
  // The thread never ends, so *pipe must live as long as the process.
  std::thread(pipeThread, pipe).detach();
  return true;
}
