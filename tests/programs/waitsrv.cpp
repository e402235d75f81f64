// Server "WAITSRV" of the wait tests, run to its end inside a workstation with ROADECHO: it
// attaches, then waits in GETREQ32 on a list of a reply slot of its own and requests, and is
// woken in turn by the slow answer of ROADECHO ("SL") and by a request it sent to itself;
// last it waits in "WM" with a time limit. Prints one line per wake:
// "wake CODE ORIGIN result=HHHH ret=HHHHHHHH".
// "waitsrv cancel KIND" instead waits once in "WM" with the cancel parameter "S" and a handle
// of KIND (zero, number, mutex, closed, posted) and prints
// "cancel KIND result=HHHH servrc=HHHHHHHH replied=CC".
// "waitsrv signoff LIST" has a second thread wait in GETREQ32 on a list of only request
// items (requests), a timer item (timer) or only a registered semaphore (semaphore), and then
// signs off ("EJ"), or for "drop" drops the semaphore ("DS"); it prints
// "signoff LIST woken CODE result=HHHH ret=HHHHHHHH", or "signoff LIST asleep" when the
// wait has not returned a second after the sign-off (or drop) did.
// "waitsrv hubgone KIND NAME" registers as NAME, answers the supervisor's "IN", prints "up"
// and waits on a list of only request items in GETREQ32 (list) or in "WM" (wm) until the
// wait returns: "hubgone KIND CODE result=HHHH ret=HHHHHHHH" (CODE the letters woken by).
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "host/objects.h"
#include "orv/semaphores.h"
#include "runtime/requests.h"

namespace {

const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};

WaitItem item(char a, char b, const char* name) {
  WaitItem w{functionCode(a, b), {}};
  memcpy(w.name, name, 8);
  return w;
}

void print(uint16_t result, const CPRB& block) {
  printf("wake %c%c %.8s result=%04X ret=%08X\n", functionFirst(block.orvfunct),
         functionSecond(block.orvfunct), block.orvresource_origin, result, block.orvretcode);
  fflush(stdout);
}

CPRB blockTo(const char* server, char a, char b) {
  CPRB block{};
  memcpy(block.orvserver, server, 8);
  memset(block.orvresource_origin, ' ', 8);
  block.orvfunct = functionCode(a, b);
  block.orvtimeout = 30;
  return block;
}

// Waits on the list; the supervisor's own requests ("IN") are answered and waited past.
uint16_t waitOn(CPRB* block, const WaitItem* list, uint16_t count) {
  for (;;) {
    WaitControl control{};
    control.listLength = uint16_t(count * sizeof(WaitItem));
    control.list = list;
    *block = CPRB{};
    uint16_t result = GETREQ32(block, &control);
    if (result == 0 && block->orvverb_type == 1 && memcmp(block->orvresource_origin, SUPERVISOR, 8) == 0) {
      block->orvservrc = 0;
      block->orvrepldplen = 0;
      block->orvreplddlen = 0;
      RMTRPLY32(block);
      continue;
    }
    return result;
  }
}

}  // namespace

// One "WM" with a cancel handle of the kind named.
int cancelWait(const char* kind) {
  uint32_t handle = 0;
  if (!strcmp(kind, "number")) handle = 0x7FFF1234;
  else if (!strcmp(kind, "mutex")) DosCreateMutexSem(nullptr, &handle, 0, 0);
  else if (!strcmp(kind, "closed") || !strcmp(kind, "posted")) DosCreateEventSem(nullptr, &handle, 0, 1);
  if (!strcmp(kind, "closed")) DosCloseEventSem(handle);
  CPRB wait = blockTo("HUB     ", 'W', 'M');
  uint8_t parameter[5] = {'S'};
  memcpy(parameter + 1, &handle, 4);
  char replied[10] = {};
  wait.orvqparml = sizeof parameter;
  wait.orvqparm = parameter;
  wait.orvrparml = sizeof replied;
  wait.orvrparm = replied;
  uint16_t result = RMTREQ32(&wait, nullptr);
  printf("cancel %s result=%04X servrc=%08X replied=%.2s\n", kind, result, wait.orvservrc,
         replied[0] ? replied : "--");
  return 0;
}

// A request to "HUB     " carried out in this process.
uint16_t supervisorCall(char a, char b, void* data, uint16_t length, void* reply, uint16_t room) {
  CPRB block = blockTo("HUB     ", a, b);
  block.orvqdata = data;
  block.orvqdatal = length;
  block.orvrdata = reply;
  block.orvrdatal = room;
  return RMTREQ32(&block, nullptr);
}

int signOffWait(const char* kind) {
  bool semaphore = !strcmp(kind, "semaphore") || !strcmp(kind, "drop");
  char slot[2] = {};
  if (semaphore) {
    uint32_t event = hostCreateEvent(nullptr, true, false, nullptr);
    if (uint16_t rc = supervisorCall('A', 'S', &event, 4, slot, 2)) {
      printf("as result=%04X\n", rc);
      return 1;
    }
  }
  WaitItem list[2];
  uint16_t count = 1;
  if (semaphore) {
    list[0] = item(slot[0], slot[1], SUPERVISOR);
  } else {
    list[0] = item('Q', 'Z', "NOBODY  ");
    if (!strcmp(kind, "timer")) list[count++] = item('T', '1', SUPERVISOR);
  }
  std::atomic<bool> done{false};
  CPRB block{};
  uint16_t result = 0;
  std::thread waiter([&] {
    result = waitOn(&block, list, count);
    done.store(true);
  });
  usleep(300000);  // the waiter is asleep by then
  if (!strcmp(kind, "drop")) supervisorCall('D', 'S', slot, 2, nullptr, 0);
  else supervisorCall('E', 'J', nullptr, 0, nullptr, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done.load() && std::chrono::steady_clock::now() < until) usleep(10000);
  if (!done.load()) {
    printf("signoff %s asleep\n", kind);
    fflush(stdout);
    _exit(0);
  }
  waiter.join();
  printf("signoff %s woken %c%c result=%04X ret=%08X\n", kind, functionFirst(block.orvfunct),
         functionSecond(block.orvfunct), result, block.orvretcode);
  return 0;
}

int supervisorGoneWait(const char* kind) {
  CPRB block{};
  if (uint16_t rc = GETREQ32(&block, nullptr)) {
    printf("getreq result=%04X\n", rc);
    return 1;
  }
  block.orvservrc = 0;
  block.orvrepldplen = 0;
  block.orvreplddlen = 0;
  RMTRPLY32(&block);  // the supervisor's "IN"
  printf("up\n");
  fflush(stdout);
  WaitItem requestsOnly[1] = {item('Q', 'Z', "NOBODY  ")};
  uint16_t result = 0;
  char code[2] = {};
  if (!strcmp(kind, "list")) {
    result = waitOn(&block, requestsOnly, 1);
    code[0] = functionFirst(block.orvfunct);
    code[1] = functionSecond(block.orvfunct);
  } else {
    block = blockTo("HUB     ", 'W', 'M');
    char replied[10] = {};
    block.orvqdatal = sizeof requestsOnly;
    block.orvqdata = requestsOnly;
    block.orvrparml = sizeof replied;
    block.orvrparm = replied;
    result = RMTREQ32(&block, nullptr);
    memcpy(code, replied, 2);
  }
  printf("hubgone %s %.2s result=%04X ret=%08X\n", kind, code, result, block.orvretcode);
  fflush(stdout);  // the moment the wait ended, not the end of the process after it
  return 0;
}

int main(int argc, char** argv) {
  char names[9] = "WAITSRV";
  if (argc == 4 && !strcmp(argv[1], "hubgone")) snprintf(names, sizeof names, "%s", argv[3]);
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    printf("srvinit result=%04X\n", rc);
    return 1;
  }
  if (argc == 3 && !strcmp(argv[1], "cancel")) return cancelWait(argv[2]);
  if (argc == 3 && !strcmp(argv[1], "signoff")) return signOffWait(argv[2]);
  if (argc == 4 && !strcmp(argv[1], "hubgone")) return supervisorGoneWait(argv[2]);
  // A slow answer, collected through its reply slot.
  CPRB slow = blockTo("ROADECHO", 'S', 'L');
  uint16_t ms = 300;
  slow.orvqparml = sizeof ms;
  slow.orvqparm = &ms;
  ReplyNotification slowNotice{16, {0, 0}, 0, 0, 0};
  RequestControl slowControl{12, 0, nullptr, &slowNotice};
  if (uint16_t rc = RMTREQ32(&slow, &slowControl)) {
    printf("send result=%04X\n", rc);
    return 1;
  }
  WaitItem list[2] = {item(slowNotice.replyId[0], slowNotice.replyId[1], SUPERVISOR),
                      item('Q', 'Z', "NOBODY  ")};
  CPRB block{};
  print(waitOn(&block, list, 2), block);
  GETRPLY32(&slow, &slowControl);

  // A request to itself wakes the same wait as a request.
  CPRB own = blockTo("WAITSRV ", 'Q', 'A');
  memcpy(own.orvresource_origin, "WAITSRV ", 8);
  ReplyNotification ownNotice{16, {0, 0}, 0, 0, 0};
  RequestControl ownControl{12, 0, nullptr, &ownNotice};
  if (uint16_t rc = RMTREQ32(&own, &ownControl)) {
    printf("send result=%04X\n", rc);
    return 1;
  }
  WaitItem requestsOnly[1] = {item('Q', 'Z', "NOBODY  ")};
  uint16_t result = waitOn(&block, requestsOnly, 1);
  print(result, block);
  if (result == 0) {
    block.orvservrc = 0;
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    RMTRPLY32(&block);
  }
  GETRPLY32(&own, &ownControl);

  // Nothing more comes: the time limit of one second ends the wait.
  CPRB wait = blockTo("HUB     ", 'W', 'M');
  uint8_t limit[7] = {'T', 0, 0, 0, 0, 0, 1};
  char replied[10] = {};
  wait.orvqparml = sizeof limit;
  wait.orvqparm = limit;
  wait.orvrparml = sizeof replied;
  wait.orvrparm = replied;
  result = RMTREQ32(&wait, nullptr);
  printf("wake %.2s%.8s result=%04X ret=%08X\n", replied, replied + 2, result, wait.orvretcode);
  return 0;
}
