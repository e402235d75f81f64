// What the Java bridge's three programs share: the names of the manager's and a dispatcher's
// pipes and of a dispatcher's mapping, the one rule for the workstation id, the commands and
// answers of both pipes, and the layout of the mapping with its bounds check. Header only,
// no system calls.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/cprb.h"

// The workstation id of the manager's names: the first two characters of an explicit id, or
// else of "ORV_WSID" with its blanks trimmed, upper-cased; none when neither is given. The
// manager and every client use this rule, so both find the same pipe.
inline std::string bridgeWorkstationId(const char* explicitId) {
  std::string id;
  if (explicitId) {
    id = explicitId;
  } else if (const char* env = std::getenv("ORV_WSID")) {
    id = env;
    size_t first = id.find_first_not_of(' ');
    size_t last = id.find_last_not_of(' ');
    id = first == std::string::npos ? "" : id.substr(first, last - first + 1);
  }
  id = id.substr(0, 2);
  for (char& c : id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return id;
}

inline std::string managerPipeName(const std::string& workstationId) {
  return "\\\\.\\PIPE\\orvjman" + workstationId;
}
inline std::string managerLockName(const std::string& workstationId) {
  return "orvjman" + workstationId;
}
inline std::string dispatcherPipeName(uint32_t processId) {
  return "\\\\.\\PIPE\\orvjdisp" + std::to_string(processId);
}
inline std::string dispatcherMappingName(uint32_t processId) {
  return "orvjfmap" + std::to_string(processId);
}

// Commands and answers, each sent with its NUL unless said otherwise.
constexpr char CMD_REGISTER[] = "REGISTER";
constexpr char CMD_STOP[] = "STOP";  // to the manager, from the platform's user only
constexpr char CMD_RMTREQ[] = "RMTREQ";
constexpr char CMD_DIE[] = "DIE";
constexpr char CMD_OWNER[] = "OWNER";  // manager to dispatcher, with the client's peer
constexpr char ANS_REGISTER_SUCCEED[] = "REGISTERSUCCEED";
constexpr char ANS_REQUEST_TIMEOUT[] = "REQUESTTIMEOUT";  // sent without its NUL
constexpr char ANS_REQUEST_ABANDON[] = "REQUESTABANDON";  // sent without its NUL
constexpr char ANS_RMTREQ_SUCC[] = "RMTREQSUCC";
constexpr char ANS_RMTREQ_FAIL[] = "RMTREQFAIL";
constexpr char ANS_DIE_SUCCEED[] = "DIESUCCEED";
constexpr char ANS_OWNER_SUCC[] = "OWNERSUCC";

// A command compared over the bytes read: the text and its NUL.
inline bool isCommand(const char* got, uint32_t length, const char* command) {
  size_t n = std::strlen(command) + 1;
  return length >= n && std::memcmp(got, command, n) == 0;
}
// An answer compared over the bytes read (at most its own length with the NUL).
inline bool isAnswer(const char* got, uint32_t length, const char* answer) {
  size_t n = std::strlen(answer);
  return length >= n && std::memcmp(got, answer, n) == 0;
}

// Time-outs of the pipes, in platform ms (scaled by ORV_TIME_SCALE).
constexpr int64_t MANAGER_OPEN_WAIT_MS = 10000;
constexpr int64_t DISPATCHER_OPEN_WAIT_MS = 5000;
constexpr int64_t MANAGER_TIMEOUT_MS = 5000;
constexpr int64_t DISPATCHER_TIMEOUT_MS = 1000;
// A request may wait its whole time-out in the dispatcher: the client waits for its answer
// as long as the dispatcher's call may take.
constexpr int64_t DISPATCHER_ANSWER_WAIT_MS = -1;

// The mapping: the 104-byte block image, then the four areas without padding.
constexpr uint32_t MAPPING_AREAS_SIZE = 115000;
constexpr uint32_t MAPPING_SIZE = CPRB_LENGTH + MAPPING_AREAS_SIZE;

struct MappingAreas {
  uint32_t requestParm, requestData, replyParm, replyData;  // offsets in the mapping
};
// The areas of block in a mapping of size bytes: false when they pass its end, so that no
// copy reaches beyond the object.
inline bool mappingAreas(const CprbImage& block, uint64_t size, MappingAreas* areas) {
  uint64_t at = CPRB_LENGTH;
  areas->requestParm = static_cast<uint32_t>(at);
  at += block.orvqparml;
  areas->requestData = static_cast<uint32_t>(at);
  at += block.orvqdatal;
  areas->replyParm = static_cast<uint32_t>(at);
  at += block.orvrparml;
  areas->replyData = static_cast<uint32_t>(at);
  at += block.orvrdatal;
  return at <= size && size >= CPRB_LENGTH;
}
