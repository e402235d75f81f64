// The test clients as the workstation's application: signed on, and known to the supervisor,
// which hands the application the notices of servers ("Z5"); they arrive as requests.
#pragma once
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/attach.h"
#include "runtime/lookups.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "tests/programs/sign_on.h"

// Signs on and waits (at most ten seconds) until the supervisor has taken the process's
// entry; a notice sent before would find no queue of it. Returns what the sign-on returned,
// or RC_L5 when the supervisor never took it.
inline uint32_t registerAsApplication(CPRB* block) {
  if (uint32_t rc = signOn(block)) return rc;
  for (int i = 0; i < 1000; ++i) {
    InfoPool* pool = requestPool();
    int16_t index = 0;
    if (pool && FINDPID(pool->workstationId, attachState().processId & 0xFFFF, &index) == LOOKUP_EXACT &&
        pool->servers[index].type == REGISTER_APPLICATION && pool->servers[index].state == 1)
      return 0;
    usleep(10000);
  }
  return RC_L5;
}

// What the application was handed: the function code as it arrived, the request parameter,
// the origin and its workstation.
struct ApplicationNotice {
  FunctionCode function = 0;
  std::string parameter;
  std::string origin;
  std::string workstation;
};

// Takes the application's requests on a thread of its own from now on; nextNotice gives
// them in order, waiting at most seconds for one (false when none came).
inline std::mutex& noticeLock() {
  static std::mutex lock;
  return lock;
}
inline std::deque<ApplicationNotice>& noticesTaken() {
  static std::deque<ApplicationNotice> notices;
  return notices;
}
inline void startNoticeReader() {
  std::thread([] {
    for (;;) {
      CPRB block{};
      if (GETREQ32(&block, nullptr) != 0) return;
      ApplicationNotice notice;
      notice.function = block.orvfunct;
      if (block.orvqparm) notice.parameter.assign(static_cast<const char*>(block.orvqparm), block.orvqparml);
      notice.origin.assign(block.orvresource_origin, 8);
      notice.workstation.assign(block.orvpc_id, 2);
      std::lock_guard<std::mutex> hold(noticeLock());
      noticesTaken().push_back(notice);
    }
  }).detach();
}
inline bool nextNotice(int seconds, ApplicationNotice* notice) {
  for (int i = 0; i < seconds * 100; ++i) {
    {
      std::lock_guard<std::mutex> hold(noticeLock());
      if (!noticesTaken().empty()) {
        *notice = noticesTaken().front();
        noticesTaken().pop_front();
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}
