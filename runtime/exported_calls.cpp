// The exported forms of the six request calls: a plain name, the "32" name and the "STD"
// name, one worker behind each three. Every form runs its worker inside a frame whose
// filter writes the trap report and lets the fault go on to the caller's own handlers.
// x86-64 has a single calling convention, so the "STD" (callee-pops) forms are the same
// functions under another name; the '@n' of their names is left out, as ELF linkers read
// '@' as the start of a symbol version.
#include "host/export.h"
#include "host/fault.h"
#include "runtime/messages.h"
#include "runtime/requests.h"

namespace {

template <typename Worker>
uint16_t inTrapFrame(Worker worker) {
  HostExceptionFrame frame;
  volatile uint16_t result = 0;
  // OrvTermHandler never takes the fault, so the frame's handler branch never runs.
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    result = worker();
    hostPopFrame(&frame);
  }
  return result;
}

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

extern "C" {
ORV_EXPORT uint16_t exportedRmtreq(CPRB* b, RequestControl* c) __asm__("RMTREQ");
ORV_EXPORT uint16_t exportedRmtreq32(CPRB* b, RequestControl* c) __asm__("RMTREQ32");
ORV_EXPORT uint16_t exportedRmtreqStd(CPRB* b, RequestControl* c) __asm__("RMTREQSTD");
ORV_EXPORT uint16_t exportedRmtrply(CPRB* b, void* unused) __asm__("RMTRPLY");
ORV_EXPORT uint16_t exportedRmtrply32(CPRB* b, void* unused) __asm__("RMTRPLY32");
ORV_EXPORT uint16_t exportedRmtrplyStd(CPRB* b, void* unused) __asm__("RMTRPLYSTD");
ORV_EXPORT uint16_t exportedRmtareq(CPRB* b, RequestControl* c) __asm__("RMTAREQ");
ORV_EXPORT uint16_t exportedRmtareq32(CPRB* b, RequestControl* c) __asm__("RMTAREQ32");
ORV_EXPORT uint16_t exportedRmtareqStd(CPRB* b, RequestControl* c) __asm__("RMTAREQSTD");
ORV_EXPORT uint16_t exportedGetreq(CPRB* b, WaitControl* w) __asm__("GETREQ");
ORV_EXPORT uint16_t exportedGetreq32(CPRB* b, WaitControl* w) __asm__("GETREQ32");
ORV_EXPORT uint16_t exportedGetreqStd(CPRB* b, WaitControl* w) __asm__("GETREQSTD");
ORV_EXPORT uint16_t exportedGetrply(CPRB* b, RequestControl* c) __asm__("GETRPLY");
ORV_EXPORT uint16_t exportedGetrply32(CPRB* b, RequestControl* c) __asm__("GETRPLY32");
ORV_EXPORT uint16_t exportedGetrplyStd(CPRB* b, RequestControl* c) __asm__("GETRPLYSTD");
ORV_EXPORT uint16_t exportedSrvinit(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n)
    __asm__("SRVINIT");
ORV_EXPORT uint16_t exportedSrvinit32(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n)
    __asm__("SRVINIT32");
ORV_EXPORT uint16_t exportedSrvinitStd(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n)
    __asm__("SRVINITSTD");

uint16_t exportedRmtreq(CPRB* b, RequestControl* c) { return sendAndWait(b, c); }
uint16_t exportedRmtreq32(CPRB* b, RequestControl* c) { return sendAndWait(b, c); }
uint16_t exportedRmtreqStd(CPRB* b, RequestControl* c) { return sendAndWait(b, c); }
uint16_t exportedRmtrply(CPRB* b, void* unused) { return reply(b, unused); }
uint16_t exportedRmtrply32(CPRB* b, void* unused) { return reply(b, unused); }
uint16_t exportedRmtrplyStd(CPRB* b, void* unused) { return reply(b, unused); }
uint16_t exportedRmtareq(CPRB* b, RequestControl* c) { return oneWay(b, c); }
uint16_t exportedRmtareq32(CPRB* b, RequestControl* c) { return oneWay(b, c); }
uint16_t exportedRmtareqStd(CPRB* b, RequestControl* c) { return oneWay(b, c); }
uint16_t exportedGetreq(CPRB* b, WaitControl* w) { return takeRequest(b, w); }
uint16_t exportedGetreq32(CPRB* b, WaitControl* w) { return takeRequest(b, w); }
uint16_t exportedGetreqStd(CPRB* b, WaitControl* w) { return takeRequest(b, w); }
uint16_t exportedGetrply(CPRB* b, RequestControl* c) { return collectReply(b, c); }
uint16_t exportedGetrply32(CPRB* b, RequestControl* c) { return collectReply(b, c); }
uint16_t exportedGetrplyStd(CPRB* b, RequestControl* c) { return collectReply(b, c); }
uint16_t exportedSrvinit(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n) {
  return serverStart(f, s, t, n);
}
uint16_t exportedSrvinit32(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n) {
  return serverStart(f, s, t, n);
}
uint16_t exportedSrvinitStd(uint32_t f, uint32_t s, uint32_t t, const ServerNames* n) {
  return serverStart(f, s, t, n);
}
}
