// Server "WAITSRV" of the wait tests, run to its end inside a workstation with ROADECHO: it
// attaches, then waits in GETREQ32 on a list of a reply slot of its own and requests, and is
// woken in turn by the slow answer of ROADECHO ("SL") and by a request it sent to itself;
// last it waits in "WM" with a time limit. Prints one line per wake:
// "wake CODE ORIGIN result=HHHH ret=HHHHHHHH".
#include <cstdio>
#include <cstring>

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

int main() {
  char names[] = "WAITSRV";
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    printf("srvinit result=%04X\n", rc);
    return 1;
  }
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
