// The exported forms of the six request calls: a plain name, the "32" name and the "STD"
// name, one worker behind each three. Every form runs its worker inside a frame whose
// filter writes the trap report and lets the fault go on to the caller's own handlers.
// x86-64 has a single calling convention, so the "STD" (callee-pops) forms are the same
// functions under another name; the '@n' of their names is left out, as ELF linkers read
// '@' as the start of a symbol version.
#include "runtime/requests.h"
#include "runtime/trap_frame.h"

namespace {

uint16_t sendAndWait(CPRB* block, RequestControl* control) {
  return inTrapFrame([&] { return RMTREQ32(block, control); });
}
uint16_t reply(CPRB* block, void*) {
  return inTrapFrame([&] { return RMTRPLY32(block); });
}
uint16_t oneWay(CPRB* block, RequestControl* control) {
  return inTrapFrame([&] { return RMTAREQ32(block, control); });
}
uint16_t takeRequest(CPRB* block, WaitControl* wait) {
  return inTrapFrame([&] { return GETREQ32(block, wait); });
}
uint16_t collectReply(CPRB* block, RequestControl* control) {
  return inTrapFrame([&] { return GETRPLY32(block, control); });
}
uint16_t serverStart(uint32_t first, uint32_t status, uint32_t third, const ServerNames* names) {
  return inTrapFrame([&] { return SRVINIT32(first, status, third, names); });
}

}  // namespace

// The plain and "STD" forms are the calls of orv/requests.h. The "32" forms are defined
// under names of their own, as inside the library the "32" names are the workers.
extern "C" {
ORV_API uint16_t exportedRmtreq32(CPRB* b, RequestControl* c) __asm__("RMTREQ32");
ORV_API uint16_t exportedRmtrply32(CPRB* b, void* unused) __asm__("RMTRPLY32");
ORV_API uint16_t exportedRmtareq32(CPRB* b, RequestControl* c) __asm__("RMTAREQ32");
ORV_API uint16_t exportedGetreq32(CPRB* b, WaitControl* w) __asm__("GETREQ32");
ORV_API uint16_t exportedGetrply32(CPRB* b, RequestControl* c) __asm__("GETRPLY32");
ORV_API uint16_t exportedSrvinit32(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n)
    __asm__("SRVINIT32");

uint16_t RMTREQ(CPRB* b, RequestControl* c) { return sendAndWait(b, c); }
uint16_t exportedRmtreq32(CPRB* b, RequestControl* c) { return sendAndWait(b, c); }
uint16_t RMTREQSTD(CPRB* b, RequestControl* c) { return sendAndWait(b, c); }
uint16_t RMTRPLY(CPRB* b, void* unused) { return reply(b, unused); }
uint16_t exportedRmtrply32(CPRB* b, void* unused) { return reply(b, unused); }
uint16_t RMTRPLYSTD(CPRB* b, void* unused) { return reply(b, unused); }
uint16_t RMTAREQ(CPRB* b, RequestControl* c) { return oneWay(b, c); }
uint16_t exportedRmtareq32(CPRB* b, RequestControl* c) { return oneWay(b, c); }
uint16_t RMTAREQSTD(CPRB* b, RequestControl* c) { return oneWay(b, c); }
uint16_t GETREQ(CPRB* b, WaitControl* w) { return takeRequest(b, w); }
uint16_t exportedGetreq32(CPRB* b, WaitControl* w) { return takeRequest(b, w); }
uint16_t GETREQSTD(CPRB* b, WaitControl* w) { return takeRequest(b, w); }
uint16_t GETRPLY(CPRB* b, RequestControl* c) { return collectReply(b, c); }
uint16_t exportedGetrply32(CPRB* b, RequestControl* c) { return collectReply(b, c); }
uint16_t GETRPLYSTD(CPRB* b, RequestControl* c) { return collectReply(b, c); }
uint16_t SRVINIT(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n) {
  return serverStart(f, s, t, n);
}
uint16_t exportedSrvinit32(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n) {
  return serverStart(f, s, t, n);
}
uint16_t SRVINITSTD(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n) {
  return serverStart(f, s, t, n);
}
}
