// Test child that writes straight into the supervisor's and the router's queues, as any local
// process can, without the request calls and their checks. One line on standard output for
// what it did.
//   queuewriter app                 attaches as an application, prints "up PID" (its platform
//                                   process id, hex) and waits to be ended
//   queuewriter supervisor          writes into "\QUEUES\ZAVEL\HUB.ORV": a one-way element at
//                                   an address nobody mapped, a workstation notice "**" for
//                                   a workstation of the table, a stop "ES" of the supervisor
//                                   in an element of its own; prints "written N"
//   queuewriter manager-reply       a reply "SN" of "SMGR    " whose message and data lie at an
//                                   address nobody mapped, on the router queue
//   queuewriter false-event         a reply for a requester here whose event is no event
//   queuewriter false-event-left    the same, its element's event left written over
//   queuewriter forge-reply QUEUE ELEMENT
//                                   answers the request in ELEMENT (hex) itself: its element
//                                   completed with server code "XY", a reply written into
//                                   QUEUE ("router", "supervisor", or "lan": the LAN
//                                   router's carry queue); prints "forged RC" once the
//                                   router or supervisor queue's reader has taken it, at
//                                   once for "lan"
//   queuewriter carry-again NAME    writes the element of another process's request for the
//                                   server NAME on another workstation, with its message, into
//                                   the LAN router's carry queue a second time; prints
//                                   "written RC" ("none" when there is no such element)
//   queuewriter carry-platform NAME ID
//                                   writes requests of its own for the server NAME on
//                                   workstation ID whose message is the pool, then GIVEN.ORV,
//                                   into the LAN router's carry queue; prints "written RC"
//   queuewriter stray-event         writes over the event of the last requester element
//                                   and ends; prints "strayed"
//   queuewriter foreign PROBE       a request "EC" to the server PROBE whose block claims
//                                   workstation "2 " and flag bit 7; prints "ret HEX" with
//                                   the element's return code once it has one (or "ret none")
//   queuewriter is NAME             sends the supervisor a one-way "IS" that names the process
//                                   of the server NAME as the one signing on; prints "is RC"
//   queuewriter twice COUNT         COUNT times one give of a one-way message to the supervisor's
//                                   process and two writes of it on the router queue: for the
//                                   supervisor, then for nobody; prints "twice N" (writes)
//   queuewriter late NAME           sends the server NAME a request "EC" without waiting, waits
//                                   until the server has ended and the supervisor has taken its
//                                   end, then collects the reply; prints "late RET SRV" (hex)
//   queuewriter fill PID            writes one-way elements into the input queue of process
//                                   PID (hex) until it is full; prints "filled N RC"
//   queuewriter fill-server NAME    the same with the request queue of the server NAME
//   queuewriter z5                  sends the supervisor one "Z5" for the application;
//                                   prints "z5 RC"
//   queuewriter reused HOLDER SERVER ORDER MESSAGE
//                                   sends the server HOLDER a request "EC" (prints "sent");
//                                   once it has ended with "L5" (HOLDER's end), the element
//                                   is reused for a request "EC" to SERVER, with a new message
//                                   or the same one (MESSAGE "new" or "same"), and the old
//                                   request's entry is written again, before or after the
//                                   new one (ORDER); prints "reused" once the router has
//                                   read them, or "ended RET" when the first did not end
//                                   with "L5"
//   queuewriter fuzz SEED COUNT     COUNT elements of random codes, addresses, lengths and
//                                   blocks into both queues; prints "fuzzed N"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "portability/memory.h"
#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/elements.h"
#include "runtime/link_road.h"
#include "runtime/requests.h"

namespace {

constexpr const char* SUPERVISOR_QUEUE = "\\QUEUES\\ZAVEL\\HUB.ORV";
constexpr uint32_t UNMAPPED = 0x1000;

InfoPool* attach() {
  if (uint32_t rc = attachSerialised(REGISTER_APPLICATION, nullptr)) {
    printf("attach %u\n", rc);
    exit(1);
  }
  return attachState().pool;
}

uint32_t openQueue(const char* name) {
  uint32_t owner = 0, queue = 0;
  if (uint32_t rc = DosOpenQueue(&owner, &queue, name)) {
    printf("open %s %u\n", name, rc);
    exit(1);
  }
  return queue;
}

RequestElement* ownElement() {
  uint32_t record = 0;
  if (GaltAllocPool(&record, ELEMENT_RANGE_REQUESTER) != 0) {
    printf("no element\n");
    exit(1);
  }
  return reinterpret_cast<RequestElement*>(uintptr_t(record));
}

uint32_t addressOf(const void* p) { return uint32_t(uintptr_t(p)); }

CprbImage localBlock(const InfoPool* pool, FunctionCode code, const char* server) {
  CprbImage block{};
  block.orvcprblen = CPRB_LENGTH;
  block.orvlevel = CPRB_LEVEL;
  block.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  block.orvfunct = code;
  block.orvverb_type = CALL_STATE_IN_PROGRESS;
  block.orvpid_origin = uint16_t(attachState().processId);
  memcpy(block.orvpc_id, pool->workstationId, 2);
  memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  memcpy(block.orvresource_origin, "QWRITER ", 8);
  memset(block.orvserver, ' ', 8);
  memcpy(block.orvserver, server, strnlen(server, 8));
  return block;
}

int app() {
  attach();
  printf("up %X\n", unsigned(attachState().processId));
  fflush(stdout);
  for (;;) pause();
}

int supervisor() {
  InfoPool* pool = attach();
  uint32_t queue = openQueue(SUPERVISOR_QUEUE);
  int written = 0;
  // A workstation notice that only a communication server may give.
  uint32_t message = 0;
  if (messageAllocate(&message, CPRB_LENGTH) == 0) {
    CprbImage notice = localBlock(pool, FUNCTION_RESOURCES_DOWN, "HUB     ");
    notice.orvverb_type = CALL_STATE_ONE_WAY;
    memcpy(notice.orvresource_origin, "HUB     ", 8);
    memcpy(notice.orvpc_id, "2 ", 2);
    notice.orvelement = message;
    memcpy(reinterpret_cast<void*>(uintptr_t(message)), &notice, sizeof notice);
    written += DosWriteQueue(queue, 3, CPRB_LENGTH, message, 0) == 0;
  }
  // A stop of the whole workstation, past the router's access control.
  RequestElement* element = ownElement();
  element->cprb = localBlock(pool, FUNCTION_ES, "HUB     ");
  element->cprb.orvelement = addressOf(element);
  element->routing.requesterPid = uint16_t(attachState().processId);
  written += DosWriteQueue(queue, 1, 0, addressOf(element), 0) == 0;
  // A notice whose message is nowhere.
  written += DosWriteQueue(queue, 3, 200, UNMAPPED, 0) == 0;
  printf("written %d\n", written);
  return 0;
}

int managerReply() {
  InfoPool* pool = attach();
  RequestElement* element = ownElement();
  CprbImage block = localBlock(pool, functionCode('S', 'N'), "SMGR    ");
  block.orvverb_type = CALL_STATE_COMPLETED;
  block.orvreplddlen = 70;
  block.orvrdatal = 70;
  block.orvrdata = UNMAPPED;
  block.orvelement = addressOf(element);
  element->cprb = block;
  element->routing.message = UNMAPPED;
  element->routing.messageLength = 0xFFFF;
  element->routing.requesterPid = uint16_t(attachState().processId);
  uint32_t rc = DosWriteQueue(openQueue(ROUTER_QUEUE_NAME), 2, UNMAPPED, addressOf(element), 0);
  printf("forged %u\n", rc);
  return rc == 0 ? 0 : 1;
}

// A request of HUB sent after an element written at priority 15 is read after it.
void awaitQueueRead() {
  CPRB after{};
  after.orvfunct = functionCode('Q', 'Q');
  memcpy(after.orvserver, "HUB     ", 8);
  RMTREQ32(&after, nullptr);
}

int forgeReply(const std::string& queueName, const char* elementText) {
  attach();
  auto* element = reinterpret_cast<RequestElement*>(uintptr_t(strtoul(elementText, nullptr, 16)));
  element->cprb.orvservrc = returnCode('X', 'Y');
  element->cprb.orvretcode = 0;
  element->cprb.orvrepldplen = element->cprb.orvreplddlen = 0;
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  if (queueName == "lan") {
    InfoPool* pool = attachState().pool;
    char name[QUEUE_NAME_LENGTH];
    linkCarryQueueName(name, pool->servers[pool->lanRouter].processId);
    uint32_t rc = DosWriteQueue(openQueue(name), 2, element->routing.message, addressOf(element), 15);
    printf("forged %u\n", rc);
    return rc == 0 ? 0 : 1;
  }
  uint32_t queue = openQueue(queueName == "router" ? ROUTER_QUEUE_NAME : SUPERVISOR_QUEUE);
  uint32_t rc = DosWriteQueue(queue, 2, element->routing.message, addressOf(element), 15);
  awaitQueueRead();
  printf("forged %u\n", rc);
  return rc == 0 ? 0 : 1;
}

int carryAgain(const char* name) {
  InfoPool* pool = attach();
  char server[8];
  memset(server, ' ', 8);
  memcpy(server, name, strnlen(name, 8));
  for (uint32_t i = 0; i < ROUTER_ELEMENT_FIRST; ++i) {
    RequestElement& element = pool->elements[i];
    if (!element.allocated || element.kind != ELEMENT_REQUEST ||
        element.routing.requesterPid == attachState().processId ||
        memcmp(element.cprb.orvserver, server, 8) != 0 ||
        memcmp(element.cprb.orvdest_pc_id, pool->workstationId, 2) == 0)
      continue;
    char queue[QUEUE_NAME_LENGTH];
    linkCarryQueueName(queue, pool->servers[pool->lanRouter].processId);
    uint32_t rc = DosWriteQueue(openQueue(queue), 1, element.routing.message, addressOf(&element), 15);
    printf("written %u\n", rc);
    return rc == 0 ? 0 : 1;
  }
  printf("written none\n");
  return 1;
}

// A request of its own for the server NAME on workstation ID whose element names a segment of
// the platform's (the pool, GIVEN.ORV) as its message, written into the LAN router's carry
// queue as a requester's: a link router that took it would send that segment's bytes away
// and free it under itself.
int carryPlatform(const char* name, const char* id) {
  InfoPool* pool = attach();
  const void* segments[] = {pool, givenRequests()};
  char queue[QUEUE_NAME_LENGTH];
  linkCarryQueueName(queue, pool->servers[pool->lanRouter].processId);
  uint32_t handle = openQueue(queue), rc = 0;
  for (const void* segment : segments) {
    RequestElement* element = ownElement();
    element->cprb = localBlock(pool, functionCode('E', 'C'), name);
    memcpy(element->cprb.orvdest_pc_id, id, 2);
    element->cprb.orvelement = addressOf(element);
    element->kind = ELEMENT_REQUEST;
    element->routing.requesterPid = uint16_t(attachState().processId);
    element->routing.message = addressOf(segment);
    element->routing.messageLength = CPRB_LENGTH;
    memcpy(element->routing.targetWorkstation, id, 2);
    rc |= DosWriteQueue(handle, 1, element->routing.message, addressOf(element), 15);
  }
  printf("written %u\n", rc);
  return rc == 0 ? 0 : 1;
}

int strayEvent() {
  InfoPool* pool = attach();
  pool->elements[ROUTER_ELEMENT_FIRST - 1].routing.event = 0x7A7A7A7A;
  printf("strayed\n");
  return 0;
}

int falseEvent(bool putBack) {
  InfoPool* pool = attach();
  RequestElement* element = ownElement();
  element->cprb = localBlock(pool, functionCode('E', 'C'), "PROBEA  ");
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  element->cprb.orvelement = addressOf(element);
  // Each element keeps its event for good, and every attach opens them all: the element's
  // own is put back once the router has read the forged one (it reads by priority, so the
  // answer to a request sent after it comes after).
  uint32_t own = element->routing.event;
  element->routing.event = 0x7A7A7A7A;
  element->routing.requesterPid = uint16_t(attachState().processId);
  uint32_t rc = DosWriteQueue(openQueue(ROUTER_QUEUE_NAME), 2, 0, addressOf(element), 15);
  CPRB after{};
  after.orvfunct = functionCode('Q', 'Q');
  memcpy(after.orvserver, "HUB     ", 8);
  RMTREQ32(&after, nullptr);
  if (putBack) element->routing.event = own;
  printf("forged %u\n", rc);
  return rc == 0 ? 0 : 1;
}

int foreign(const char* probe) {
  InfoPool* pool = attach();
  RequestElement* element = ownElement();
  CprbImage block = localBlock(pool, functionCode('E', 'C'), probe);
  memcpy(block.orvpc_id, "2 ", 2);
  block.orv_flags |= CPRB_FLAG_ACCESS_CONTROL;
  block.orvelement = addressOf(element);
  element->cprb = block;
  element->kind = ELEMENT_REQUEST;
  element->routing.requesterPid = uint16_t(attachState().processId);
  memcpy(element->routing.targetWorkstation, pool->workstationId, 2);
  for (uint16_t i = 0; i < INFOPOOL_SERVERS; ++i)
    if (pool->servers[i].kind != 0 && memcmp(pool->servers[i].name, block.orvserver, 8) == 0)
      element->routing.serverIndex = i;
  uint32_t message = 0;
  if (messageAllocate(&message, CPRB_LENGTH) != 0) return 1;
  memcpy(reinterpret_cast<void*>(uintptr_t(message)), &block, sizeof block);
  element->routing.message = message;
  element->routing.messageLength = CPRB_LENGTH;
  uint32_t rc = DosWriteQueue(openQueue(ROUTER_QUEUE_NAME), 1, message, addressOf(element), 0);
  if (rc != 0) {
    printf("write %u\n", rc);
    return 1;
  }
  for (int i = 0; i < 500 && element->cprb.orvverb_type != CALL_STATE_COMPLETED; ++i) usleep(10000);
  if (element->cprb.orvverb_type == CALL_STATE_COMPLETED)
    printf("ret %08X\n", unsigned(element->cprb.orvretcode));
  else
    printf("ret none\n");
  return 0;
}

int signOnOf(const char* name) {
  InfoPool* pool = attach();
  CprbImage block = localBlock(pool, FUNCTION_IS, "HUB     ");
  memset(block.orvresource_origin, ' ', 8);
  memcpy(block.orvresource_origin, name, strnlen(name, 8));
  for (const ServerEntry& entry : pool->servers)
    if (entry.kind != 0 && memcmp(entry.name, block.orvresource_origin, 8) == 0)
      block.orvpid_origin = uint16_t(entry.processId);
  block.orvverb_type = CALL_STATE_ONE_WAY;
  block.orvpid_dest = uint16_t(attachState().routerOwner);
  uint32_t message = 0;
  if (messageAllocate(&message, CPRB_LENGTH) != 0) return 1;
  block.orvelement = message;
  memcpy(reinterpret_cast<void*>(uintptr_t(message)), &block, sizeof block);
  // Given to the supervisor's process, as the one-way calls give it.
  messageGive(message, attachState().routerOwner);
  uint32_t rc = DosWriteQueue(openQueue(ROUTER_QUEUE_NAME), 3, CPRB_LENGTH, message, 15);
  awaitQueueRead();
  printf("is %u\n", rc);
  return rc == 0 ? 0 : 1;
}

// The router and the supervisor thread each take the message for one of its entries: for
// one give, one of them finds it let go of already.
int twice(long count) {
  InfoPool* pool = attach();
  uint32_t queue = openQueue(ROUTER_QUEUE_NAME);
  uint32_t message = 0;
  if (messageAllocate(&message, CPRB_LENGTH) != 0) return 1;
  auto* block = reinterpret_cast<CprbImage*>(uintptr_t(message));
  long written = 0;
  auto write = [&]() {
    // A full queue waits for the router, for ten seconds at most: under the sanitizer on a
    // loaded machine it may take it longer than a moment to read a queue full.
    uint32_t rc = DosWriteQueue(queue, 3, CPRB_LENGTH, message, 0);
    for (int wait = 0; rc == 334 && wait < 5000; ++wait) {
      usleep(2000);
      rc = DosWriteQueue(queue, 3, CPRB_LENGTH, message, 0);
    }
    if (rc == 0) ++written;
  };
  for (long n = 0; n < count; ++n) {
    *block = localBlock(pool, functionCode('Q', 'Q'), "HUB     ");
    block->orvverb_type = CALL_STATE_ONE_WAY;
    block->orvpid_dest = uint16_t(attachState().routerOwner);
    block->orvelement = message;
    messageGive(message, attachState().routerOwner);
    write();
    block->orvpid_dest = 0;
    memcpy(block->orvserver, "NOBODY  ", 8);
    write();
  }
  awaitQueueRead();
  printf("twice %ld\n", written);
  return 0;
}

// A reply collected only after its server's end has been announced.
int late(const char* name) {
  InfoPool* pool = attach();
  char padded[8];
  memset(padded, ' ', 8);
  memcpy(padded, name, strnlen(name, 8));
  CPRB block{};
  block.orvfunct = functionCode('E', 'C');
  memcpy(block.orvserver, padded, 8);
  memset(block.orvresource_origin, ' ', 8);
  block.orvtimeout = 10;
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  if (uint16_t rc = RMTREQ32(&block, &control)) {
    printf("send %04X\n", rc);
    return 1;
  }
  // The entry goes with the server's end notice; the supervisor ends what was sent to the
  // server once it has reset the entry, before it takes the request that follows.
  auto active = [&]() {
    for (const ServerEntry& entry : pool->servers)
      if (entry.kind != 0 && entry.state == 1 && memcmp(entry.name, padded, 8) == 0) return true;
    return false;
  };
  for (int i = 0; i < 1000 && active(); ++i) usleep(10000);
  awaitQueueRead();
  CPRB collect{};
  collect.orvfunct = block.orvfunct;
  memcpy(collect.orvserver, padded, 8);
  collect.orvtimeout = 10;
  GETRPLY32(&collect, &control);
  printf("late %08X %08X\n", unsigned(collect.orvretcode), unsigned(collect.orvservrc));
  return 0;
}

// Fills the input queue of process pid, or its request queue.
int fillQueue(uint32_t pid, bool requestQueue) {
  char input[QUEUE_NAME_LENGTH], request[QUEUE_NAME_LENGTH];
  create_queues_name(input, request, pid, nullptr);
  uint32_t queue = openQueue(requestQueue ? request : input);
  int count = 0;
  uint32_t rc = 0;
  while ((rc = DosWriteQueue(queue, 9, 0, 0, 0)) == 0) ++count;
  printf("filled %d %u\n", count, rc);
  return 0;
}

int fill(const char* pidText) {
  attach();
  return fillQueue(uint32_t(strtoul(pidText, nullptr, 16)), false);
}

int fillServer(const char* name) {
  InfoPool* pool = attach();
  char padded[8];
  memset(padded, ' ', 8);
  memcpy(padded, name, strnlen(name, 8));
  for (const ServerEntry& entry : pool->servers)
    if (entry.kind != 0 && memcmp(entry.name, padded, 8) == 0) return fillQueue(entry.processId, true);
  printf("no %s\n", name);
  return 1;
}

int z5() {
  InfoPool* pool = attach();
  CPRB block{};
  block.orvfunct = FUNCTION_Z5;
  memcpy(block.orvserver, "HUB     ", 8);
  memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  char key[3] = {'0', '1', '1'};
  block.orvqparm = key;
  block.orvqparml = sizeof key;
  printf("z5 %u\n", RMTAREQ32(&block, nullptr));
  return 0;
}

int serverIndex(const InfoPool* pool, const char* padded) {
  for (uint16_t i = 0; i < INFOPOOL_SERVERS; ++i)
    if (pool->servers[i].kind != 0 && pool->servers[i].state == 1 && memcmp(pool->servers[i].name, padded, 8) == 0)
      return i;
  return -1;
}

// The request "EC" to the server name in element, in message (allocated when 0), given to
// the server's process; the message's address.
uint32_t requestIn(InfoPool* pool, RequestElement* element, const char* name, uint16_t seq, uint32_t message) {
  CprbImage block = localBlock(pool, functionCode('E', 'C'), name);
  int index = serverIndex(pool, block.orvserver);
  if (index < 0) {
    printf("no %s\n", name);
    exit(1);
  }
  block.orvpid_dest = uint16_t(pool->servers[index].processId);
  block.orvseq = seq;
  block.orvelement = addressOf(element);
  if (message == 0 && messageAllocate(&message, CPRB_LENGTH) != 0) exit(1);
  memcpy(reinterpret_cast<void*>(uintptr_t(message)), &block, sizeof block);
  messageGive(message, pool->servers[index].processId);
  element->cprb = block;
  element->kind = ELEMENT_REQUEST;
  element->routing.requesterPid = uint16_t(attachState().processId);
  element->routing.serverIndex = uint16_t(index);
  memcpy(element->routing.targetWorkstation, pool->workstationId, 2);
  element->routing.message = message;
  element->routing.messageLength = CPRB_LENGTH;
  return message;
}

int reused(const char* holder, const char* server, const std::string& order, const std::string& which) {
  InfoPool* pool = attach();
  uint32_t queue = openQueue(ROUTER_QUEUE_NAME);
  RequestElement* element = ownElement();
  uint32_t first = requestIn(pool, element, holder, 0x5151, 0);
  if (uint32_t rc = DosWriteQueue(queue, 1, first, addressOf(element), 15)) {
    printf("write %u\n", rc);
    return 1;
  }
  printf("sent\n");
  for (int i = 0; i < 2000 && element->cprb.orvretcode != RC_L5; ++i) usleep(10000);
  if (element->cprb.orvretcode != RC_L5 || element->cprb.orvverb_type != CALL_STATE_COMPLETED) {
    printf("ended %08X %u\n", unsigned(element->cprb.orvretcode), unsigned(element->cprb.orvverb_type));
    return 1;
  }
  // The requester has its answer: the element takes its next request.
  uint32_t second = requestIn(pool, element, server, 0x5152, which == "same" ? first : 0);
  auto writeOld = [&] { return DosWriteQueue(queue, 1, first, addressOf(element), 15); };
  auto writeNew = [&] { return DosWriteQueue(queue, 1, second, addressOf(element), 15); };
  uint32_t rc = 0;
  if (order == "before") {
    rc = writeOld();
    if (rc == 0) rc = writeNew();
  } else {
    rc = writeNew();
    awaitQueueRead();
    if (rc == 0) rc = writeOld();
  }
  awaitQueueRead();
  if (rc != 0) {
    printf("write %u\n", rc);
    return 1;
  }
  printf("reused\n");
  return 0;
}

// Codes that a process may rightly send and that change the workstation for good (a stop,
// the clock, the workstation of a name) are left out: the run asks whether what is wrong
// is refused, not what is allowed.
const char* const FUZZ_CODES[] = {"IS", "&&", "**", "Z1", "Z3", "Z5", "SI", "SS", "IN",
                                  "BD", "RS", "SD", "SN", "SO", "QQ", "EC", "ZA", "RT"};
const char* const FUZZ_NAMES[] = {"HUB     ", "SMGR    ", "LAN     ", "QWRITER ", "NOBODY  "};

int fuzz(unsigned seed, long count) {
  InfoPool* pool = attach();
  std::mt19937 random(seed);
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  uint32_t queues[2] = {openQueue(SUPERVISOR_QUEUE), openQueue(ROUTER_QUEUE_NAME)};
  std::vector<RequestElement*> elements;
  for (int i = 0; i < 8; ++i) elements.push_back(ownElement());
  std::vector<uint32_t> messages;
  for (uint32_t size : {104u, 200u, 4096u, 70000u}) {
    uint32_t m = 0;
    if (messageAllocate(&m, size) == 0) messages.push_back(m);
  }
  uint32_t region = addressOf(pool) & 0xFF000000u;
  long written = 0;
  for (long n = 0; n < count; ++n) {
    // An address: nothing, the low page, a random one, one in the region, an element of the
    // pool, one of its own messages, or somewhere inside one.
    auto address = [&]() -> uint32_t {
      switch (pick(7)) {
        case 0: return 0;
        case 1: return UNMAPPED + pick(4096);
        case 2: return uint32_t(random());
        case 3: return region + pick(0x2000000);
        case 4: return addressOf(&pool->elements[pick(INFOPOOL_ELEMENTS)]) + (pick(4) == 0 ? pick(300) : 0);
        case 5: return messages.empty() ? 0 : messages[pick(uint32_t(messages.size()))];
        default: return messages.empty() ? 0 : messages[pick(uint32_t(messages.size()))] + pick(5000);
      }
    };
    auto fillBlock = [&](CprbImage* block) {
      const char* code = FUZZ_CODES[pick(sizeof FUZZ_CODES / sizeof *FUZZ_CODES)];
      *block = localBlock(pool, functionCode(code[0], code[1]), FUZZ_NAMES[pick(5)]);
      if (pick(3) == 0) memcpy(block->orvresource_origin, FUZZ_NAMES[pick(5)], 8);
      if (pick(4) == 0) memcpy(block->orvpc_id, pick(2) ? "2 " : "9Z", 2);
      if (pick(4) == 0) block->orvpid_origin = uint16_t(random());
      if (pick(3) == 0) block->orvpid_dest = uint16_t(random());
      block->orvverb_type = uint8_t(pick(4));
      block->orv_flags = uint8_t(random());
      block->orvqparml = uint16_t(pick(3) ? pick(300) : random());
      block->orvqdatal = uint16_t(pick(3) ? pick(300) : random());
      block->orvrparml = uint16_t(pick(3) ? pick(300) : random());
      block->orvrdatal = uint16_t(pick(3) ? pick(300) : random());
      block->orvrepldplen = uint16_t(pick(2) ? 0 : random());
      block->orvreplddlen = uint16_t(pick(2) ? 0 : random());
      block->orvqparm = address();
      block->orvqdata = address();
      block->orvrparm = address();
      block->orvrdata = address();
      block->orvretcode = pick(3) ? 0 : uint32_t(random());
      block->orvservrc = pick(3) ? 0 : uint32_t(random());
      block->orvseq = uint32_t(random());
      block->orvelement = address();
      // Now and then a byte anywhere in the block.
      if (pick(2) == 0) reinterpret_cast<uint8_t*>(block)[pick(CPRB_LENGTH)] = uint8_t(random());
    };
    uint32_t word = pick(6);
    uint32_t length = 0, at = 0;
    if (word == 1 || word == 2) {
      RequestElement* element = elements[pick(uint32_t(elements.size()))];
      element->allocated = 1;
      fillBlock(&element->cprb);
      element->kind = uint8_t(pick(4));
      // Its event stays: every attach opens the events of all elements (a reply that names
      // no event is a case of its own).
      element->routing.requesterPid = uint16_t(pick(2) ? attachState().processId : random());
      element->routing.serverIndex = uint16_t(pick(3) ? pick(INFOPOOL_SERVERS) : random());
      element->routing.requesterCprb = address();
      element->routing.message = address();
      element->routing.messageLength = uint16_t(random());
      memcpy(element->routing.targetWorkstation, pick(2) ? pool->workstationId : "2 ", 2);
      at = pick(8) ? addressOf(element) : address();
      length = pick(2) ? element->routing.message : address();
    } else {
      if (!messages.empty() && pick(3)) {
        uint32_t m = messages[pick(uint32_t(messages.size()))];
        fillBlock(reinterpret_cast<CprbImage*>(uintptr_t(m)));
        // Given to the supervisor's process as a one-way message is; it lets go after use.
        if (pick(4)) messageGive(m, attachState().routerOwner);
        at = m;
      } else {
        at = address();
      }
      length = pick(3) ? 104 + pick(600) : uint32_t(random());
    }
    uint32_t q = pick(2);
    uint8_t priority = uint8_t(pick(16));
    uint32_t rc = DosWriteQueue(queues[q], word, length, at, priority);
    // The queues hold 1,021 elements: a full one is given time to drain.
    for (int wait = 0; rc == 334 && wait < 100; ++wait) {
      usleep(2000);
      rc = DosWriteQueue(queues[q], word, length, at, priority);
    }
    if (rc == 0) ++written;
  }
  // The router has read what it was given once the answer to a request sent after it is
  // back; then the elements are this process's again, for its end to free.
  CPRB after{};
  after.orvfunct = functionCode('Q', 'Q');
  memcpy(after.orvserver, "HUB     ", 8);
  RMTREQ32(&after, nullptr);
  for (RequestElement* element : elements) {
    element->allocated = 1;
    element->routing.requesterPid = uint16_t(attachState().processId);
  }
  printf("fuzzed %ld\n", written);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "app") return app();
  if (what == "supervisor") return supervisor();
  if (what == "manager-reply") return managerReply();
  if (what == "false-event") return falseEvent(true);
  if (what == "false-event-left") return falseEvent(false);
  if (what == "stray-event") return strayEvent();
  if (what == "forge-reply" && argc == 4) return forgeReply(argv[2], argv[3]);
  if (what == "foreign" && argc == 3) return foreign(argv[2]);
  if (what == "carry-again" && argc == 3) return carryAgain(argv[2]);
  if (what == "carry-platform" && argc == 4) return carryPlatform(argv[2], argv[3]);
  if (what == "is" && argc == 3) return signOnOf(argv[2]);
  if (what == "twice" && argc == 3) return twice(atol(argv[2]));
  if (what == "late" && argc == 3) return late(argv[2]);
  if (what == "fill" && argc == 3) return fill(argv[2]);
  if (what == "fill-server" && argc == 3) return fillServer(argv[2]);
  if (what == "z5") return z5();
  if (what == "reused" && argc == 6) return reused(argv[2], argv[3], argv[4], argv[5]);
  if (what == "fuzz" && argc == 4) return fuzz(unsigned(strtoul(argv[2], nullptr, 10)), atol(argv[3]));
  fprintf(stderr,
          "usage: queuewriter app | supervisor | manager-reply | false-event | false-event-left |\n"
          "       stray-event | forge-reply QUEUE ELEMENT | carry-again NAME | carry-platform NAME ID |\n"
          "       foreign PROBE |\n"
          "       is NAME | twice COUNT | late NAME | fill PID | fill-server NAME | z5 |\n"
          "       reused HOLDER SERVER ORDER MESSAGE | fuzz SEED COUNT\n");
  return 2;
}
