// The trace writer's pipe protocol (see pipe.h).
#include "trace/pipe.h"

#include <cstring>

#include "host/errors.h"

namespace {

// Runs both ends of a question and answer conversation on a pipe. The server loops over one
// client's commands until the end command or a failed read or write; the asking side sends its two
// name commands and then the end. Commands travel as raw integers in the machine's byte order, and
// names in messages of one fixed size, so a whole answer is known by its length.
constexpr uint32_t COMMAND_LENGTH = 4;

uint32_t sendName(int fd, const char* path) {
  char answer[TRACE_PIPE_NAME_ANSWER] = {};
  if (path) {
    size_t n = std::strlen(path);
    // Cutting at 259 characters leaves the last byte of the zero-filled answer as terminator.
    if (n > TRACE_PIPE_NAME_ANSWER - 1) n = TRACE_PIPE_NAME_ANSWER - 1;
    std::memcpy(answer, path, n);
  }
  return hostPipeWrite(fd, answer, sizeof answer);
}

uint32_t ask(int fd, uint32_t command, char* name) {
  if (uint32_t rc = hostPipeWrite(fd, &command, sizeof command)) return rc;
  uint32_t length = 0;
  if (uint32_t rc = hostPipeRead(fd, name, TRACE_PIPE_NAME_ANSWER, &length, TRACE_PIPE_WAIT_MS)) return rc;
  if (length != TRACE_PIPE_NAME_ANSWER) return HOST_ERROR_INVALID_PARAMETER;
  // Makes the name a terminated string whatever bytes the other end sent.
  name[TRACE_PIPE_NAME_ANSWER - 1] = '\0';
  return 0;
}

}  // namespace

uint32_t tracePipeServeClient(HostPipeServer* server, const char* tracePath, const char* logPath) {
  if (uint32_t rc = hostPipeConnect(server)) return rc;
  for (;;) {
    uint8_t message[TRACE_PIPE_OTHER_ANSWER];
    uint32_t length = 0;
    uint32_t rc = hostPipeRead(server->clientFd, message, sizeof message, &length, -1);
    if (rc != 0 && rc != HOST_ERROR_MORE_DATA) break;  // the client went away
    if (rc != 0 || length != COMMAND_LENGTH) continue;
    uint32_t command = 0;
    std::memcpy(&command, message, sizeof command);
    if (command == TRACE_PIPE_END) break;
    if (command == TRACE_PIPE_TRACE_FILE) {
      rc = sendName(server->clientFd, tracePath);
    } else if (command == TRACE_PIPE_LOG_FILE) {
      rc = sendName(server->clientFd, logPath);
    } else {
      std::memset(message, 0, sizeof message);
      rc = hostPipeWrite(server->clientFd, message, sizeof message);
    }
    if (rc != 0) break;
  }
  hostPipeDisconnect(server);
  return 0;
}

uint32_t tracePipeAskNames(char* tracePath, char* logPath) {
  int fd = -1;
  if (uint32_t rc = hostPipeOpen(TRACE_PIPE_NAME, TRACE_PIPE_WAIT_MS, &fd)) return rc;
  uint32_t rc = ask(fd, TRACE_PIPE_TRACE_FILE, tracePath);
  if (rc == 0) rc = ask(fd, TRACE_PIPE_LOG_FILE, logPath);
  uint32_t end = TRACE_PIPE_END;
  // The result is ignored because both names are already in hand; after a failed question the
  // close alone ends the conversation.
  if (rc == 0) hostPipeWrite(fd, &end, sizeof end);
  hostPipeCloseClient(fd);
  return rc;
}
