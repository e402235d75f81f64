// fprdevio over the printer simulator: each call is one exchange on the simulator's pipe.
#include "tools/printsim/fprdevio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/clock.h"
#include "host/pipes.h"
#include "tools/printsim/sim_protocol.h"

namespace {

// Turns each printer call into a request to the simulator's process, and the reply back into a
// result code and output arguments. Calls that take a handle refuse zero before anything is sent;
// requestFor then fills the header, and exchange opens the pipe, writes, reads and closes it. No
// state is kept here between calls: the handle comes from the simulator at open and has to be
// passed to the later calls. PrtDeviceStatus alone may make several exchanges in one call.
constexpr int64_t PIPE_OPEN_WAIT_MS = 2000;
constexpr int64_t REPLY_WAIT_MS = 5000;
constexpr int STATUS_POLL_MS = 20;

// One exchange; the reply's result, or 0x0506 when the simulator cannot be reached or
// answers out of form.
uint16_t exchange(SimRequest& request, SimReply& reply) {
  int fd = -1;
  if (hostPipeOpen(PRINTSIM_PIPE, PIPE_OPEN_WAIT_MS, &fd) != 0) return PRT_NO_COMMUNICATION;
  // Starts from 0x0506 and takes the reply's result only when the write, the read and both length
  // checks succeed. A caller must not use the reply after 0x0506, as it may never have been
  // filled.
  uint16_t result = PRT_NO_COMMUNICATION;
  uint32_t length = 0;
  if (hostPipeWrite(fd, &request, uint32_t(SIM_REQUEST_HEADER + request.length)) == 0 &&
      hostPipeRead(fd, &reply, sizeof reply, &length, REPLY_WAIT_MS) == 0 &&
      length >= SIM_REPLY_HEADER && reply.length <= SIM_PAYLOAD_MAX)
    result = reply.result;
  hostPipeCloseClient(fd);
  return result;
}

// Clears the header alone, so header fields left unset go out as zero. A caller with a payload
// must set length and fill that many bytes, since exchange sends no more than that.
SimRequest requestFor(SimCall call, uint32_t handle, uint16_t component = 0) {
  SimRequest request;
  std::memset(&request, 0, SIM_REQUEST_HEADER);
  request.call = call;
  request.handle = handle;
  request.component = component;
  return request;
}

// The reply's payload into a caller's buffer of room bytes, the rest of it zero.
void copyPayload(void* buffer, uint16_t room, const SimReply& reply) {
  // Clearing the whole room first leaves no old bytes behind a short reply: 2 bytes into a room of
  // 48 are followed by 46 zeros.
  std::memset(buffer, 0, room);
  std::memcpy(buffer, reply.payload, std::min(room, reply.length));
}

bool validComponent(uint16_t component) {
  return component == PRT_COMPONENT_PRINTER || component == PRT_COMPONENT_STRIPE;
}

uint16_t simple(SimCall call, uint32_t handle) {
  if (handle == 0) return PRT_BAD_HANDLE;
  SimRequest request = requestFor(call, handle);
  SimReply reply;
  return exchange(request, reply);
}

// parms, when given, must hold as many words as request.args, whose size sets the copy. The handle
// is zeroed before the port check, so a failed open leaves a value that the calls taking a handle
// refuse with 0x0504.
uint16_t open(uint32_t* handle, uint16_t port, const uint16_t* parms) {
  if (!handle) return PRT_INVALID_PARAMETERS;
  *handle = 0;
  if (port < PRT_FIRST_PORT || port > PRT_LAST_PORT) return PRT_NOT_AVAILABLE;
  SimRequest request = requestFor(SIM_OPEN, 0);
  request.port = port;
  if (parms) std::memcpy(request.args, parms, sizeof request.args);
  SimReply reply;
  uint16_t result = exchange(request, reply);
  if (result == PRT_OK) *handle = reply.handle;
  return result;
}

}  // namespace

extern "C" {

// No handle is needed: the simulator takes this before any port is open and logs it for all four
// ports.
uint16_t PrtSetCTSLine(uint16_t mode) {
  SimRequest request = requestFor(SIM_CTS, 0);
  request.args[0] = mode;
  SimReply reply;
  return exchange(request, reply);
}

uint16_t PrtBeep(uint16_t port, uint16_t frequency, uint16_t durationMs) {
  SimRequest request = requestFor(SIM_BEEP, 0);
  request.port = port;
  request.args[0] = frequency;
  request.args[1] = durationMs;
  SimReply reply;
  return exchange(request, reply);
}

uint16_t PrtOpenDevice(uint32_t* handle, uint16_t port, uint16_t) {
  return open(handle, port, nullptr);
}

uint16_t PrtOpenDeviceParms(uint32_t* handle, uint16_t port, uint16_t, uint16_t comPort,
                            uint16_t baudRate, uint16_t stopBits, uint16_t codePage) {
  const uint16_t parms[4] = {comPort, baudRate, stopBits, codePage};
  return open(handle, port, parms);
}

uint16_t PrtCloseDevice(uint32_t handle) { return simple(SIM_CLOSE, handle); }

uint16_t PrtBeginTrans(uint32_t handle, uint16_t mode) {
  if (handle == 0) return PRT_BAD_HANDLE;
  SimRequest request = requestFor(SIM_BEGIN, handle);
  request.args[0] = mode;
  SimReply reply;
  return exchange(request, reply);
}

uint16_t PrtEndTrans(uint32_t handle) { return simple(SIM_END, handle); }

uint16_t PrtDeviceStatus(uint32_t handle, uint16_t component, int32_t waitMs, void* status,
                         uint16_t* length) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!validComponent(component)) return PRT_BAD_COMPONENT;
  if (!status || !length) return PRT_INVALID_PARAMETERS;
  // -1 and 5000 both become 2000, while 100 stays 100. The deadline is taken once, so polling does
  // not extend it.
  int32_t wait = waitMs < 0 ? FPRDEVIO_STATUS_WAIT_CAP_MS : std::min(waitMs, FPRDEVIO_STATUS_WAIT_CAP_MS);
  uint64_t deadline = hostMonotonicMs() + uint64_t(hostScaledTimeout(wait));
  for (;;) {
    // Each poll is a separate exchange. The simulator serves one client at a time, so the gap
    // between polls lets in the command that brings the new status.
    SimRequest request = requestFor(SIM_STATUS, handle, component);
    SimReply reply;
    uint16_t result = exchange(request, reply);
    // Retried only while the simulator marks the answer as waitable and time is left; the first
    // exchange is made even with waitMs 0.
    if (result == PRT_NO_NEW_STATUS && reply.waitable && hostMonotonicMs() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_POLL_MS));
      continue;
    }
    if (result == PRT_OK) {
      uint16_t n = std::min<uint16_t>(*length, reply.length);
      std::memcpy(status, reply.payload, n);
      *length = n;
    } else {
      *length = 0;
    }
    return result;
  }
}

uint16_t PrtWriteDevice(uint32_t handle, uint16_t component, const void* data, uint16_t* length) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!validComponent(component)) return PRT_BAD_COMPONENT;
  if (!length || (*length && !data)) return PRT_INVALID_PARAMETERS;
  if (*length > SIM_PAYLOAD_MAX) return PRT_BUFFER_OVERFLOW;
  SimRequest request = requestFor(SIM_WRITE, handle, component);
  request.length = *length;
  if (*length) std::memcpy(request.payload, data, *length);
  SimReply reply;
  // A result of 0 can come with fewer bytes than were sent: of 10 bytes the simulator may accept
  // 4, and *length becomes 4. After 0x0506 the reply is unusable, so the count is 0.
  uint16_t result = exchange(request, reply);
  *length = result == PRT_NO_COMMUNICATION ? 0 : std::min(reply.length, request.length);
  return result;
}

uint16_t PrtReadDevice(uint32_t handle, uint16_t component, void* buffer, uint16_t* length) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!validComponent(component)) return PRT_BAD_COMPONENT;
  if (!length || (*length && !buffer)) return PRT_INVALID_PARAMETERS;
  SimRequest request = requestFor(SIM_READ, handle, component);
  uint16_t room = *length;
  SimReply reply;
  uint16_t result = exchange(request, reply);
  uint16_t n = result == PRT_NO_COMMUNICATION ? 0 : std::min(room, reply.length);
  if (n) std::memcpy(buffer, reply.payload, n);
  *length = n;
  return result;
}

uint16_t PrtGetEnvVars(uint32_t handle, uint16_t component, void* buffer, uint16_t length) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!validComponent(component)) return PRT_BAD_COMPONENT;
  if (!buffer || length == 0) return PRT_INVALID_PARAMETERS;
  SimRequest request = requestFor(SIM_GET_ENV, handle, component);
  // The buffer is input and output: its first byte, the index, must be taken before copyPayload
  // clears it. On failure the buffer stays as it was.
  request.args[0] = static_cast<const uint8_t*>(buffer)[0];
  SimReply reply;
  uint16_t result = exchange(request, reply);
  if (result == PRT_OK) copyPayload(buffer, length, reply);
  return result;
}

uint16_t PrtSetEnvVars(uint32_t handle, const void* variables, uint16_t length) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!variables || length != PRT_STRIPE_VARIABLES) return PRT_INVALID_PARAMETERS;
  // The component is fixed because the variables belong to the stripe unit; the simulator replaces
  // all 48 bytes at once.
  SimRequest request = requestFor(SIM_SET_ENV, handle, PRT_COMPONENT_STRIPE);
  request.length = length;
  std::memcpy(request.payload, variables, length);
  SimReply reply;
  return exchange(request, reply);
}

uint16_t PrtSetCP(uint32_t handle, uint16_t codePage, uint16_t font) {
  if (handle == 0) return PRT_BAD_HANDLE;
  SimRequest request = requestFor(SIM_SET_CP, handle);
  request.args[0] = codePage;
  request.args[1] = font;
  SimReply reply;
  return exchange(request, reply);
}

uint16_t PrtGetCP(uint32_t handle, uint16_t* codePage) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!codePage) return PRT_INVALID_PARAMETERS;
  SimRequest request = requestFor(SIM_GET_CP, handle);
  SimReply reply;
  uint16_t result = exchange(request, reply);
  if (result == PRT_OK) *codePage = reply.value;
  return result;
}

// The line travels in the reply's payload and the status byte in its value; both outputs are left
// alone unless the result is 0. A line longer than the buffer is cut with no closing zero, a
// shorter one is followed by zeros.
uint16_t PrtReqMicrDevice(uint32_t handle, uint16_t length, void* buffer, uint8_t* status) {
  if (handle == 0) return PRT_BAD_HANDLE;
  if (!buffer || !status || length == 0) return PRT_INVALID_PARAMETERS;
  SimRequest request = requestFor(SIM_MICR, handle, PRT_COMPONENT_PRINTER);
  SimReply reply;
  uint16_t result = exchange(request, reply);
  if (result == PRT_OK) {
    copyPayload(buffer, length, reply);
    *status = static_cast<uint8_t>(reply.value);
  }
  return result;
}

}  // extern "C"
