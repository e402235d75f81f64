// The frame that the exported calls and the library's own threads run in: a fault inside it
// is written to "ORVZAVEL.TRP" and event 20 by OrvTermHandler, which never takes it, so the
// fault then goes on to the caller's own handlers or ends the process as it would have.
#pragma once
#include <cstdint>

#include "host/fault.h"
#include "runtime/messages.h"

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

// A thread start routine that runs Body inside the frame.
template <void (*Body)(uintptr_t)>
void inTrapFrameThread(uintptr_t parameter) {
  inTrapFrame([&] {
    Body(parameter);
    return uint16_t(0);
  });
}
