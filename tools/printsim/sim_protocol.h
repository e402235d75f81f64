// The messages between fprdevio (or a test's command) and the printer simulator printsim,
// over the namespace's pipe "\\.\PIPE\PRINTSIM": one request, one reply, one connection per
// call. Lengths are checked by the receiver before the payload is read.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* PRINTSIM_PIPE = "\\\\.\\PIPE\\PRINTSIM";
constexpr uint32_t SIM_PAYLOAD_MAX = 16384;  // room for the largest print buffer, 9 x 1,568

enum SimCall : uint16_t {
  SIM_OPEN = 1,
  SIM_CLOSE,
  SIM_BEGIN,
  SIM_END,
  SIM_STATUS,
  SIM_WRITE,
  SIM_READ,
  SIM_GET_ENV,
  SIM_SET_ENV,
  SIM_SET_CP,
  SIM_GET_CP,
  SIM_MICR,
  SIM_CTS,
  SIM_COMMAND,  // payload: a command line of text (see printsim.cpp)
  SIM_BEEP,     // port, args[0] the frequency in Hz, args[1] the duration in ms
};

#pragma pack(push, 1)
struct SimRequest {
  uint16_t call;       // SimCall
  uint16_t port;       // SIM_OPEN, SIM_CTS, SIM_COMMAND, SIM_BEEP: the port; otherwise from the handle
  uint32_t handle;
  uint16_t component;
  uint16_t length;     // payload bytes, or the room asked for by a read
  uint16_t args[4];    // open: comPort, baudRate, stopBits, codePage; setcp: page, font
  uint8_t payload[SIM_PAYLOAD_MAX];
};
struct SimReply {
  uint16_t result;
  uint16_t length;     // payload bytes, or bytes accepted by a write
  uint32_t handle;     // open: the new handle
  uint16_t value;      // getcp: the code page; micr: the status byte
  uint8_t waitable;    // status: 1 when waiting for new status makes sense
  uint8_t reserved;
  uint8_t payload[SIM_PAYLOAD_MAX];
};
#pragma pack(pop)

constexpr size_t SIM_REQUEST_HEADER = offsetof(SimRequest, payload);
constexpr size_t SIM_REPLY_HEADER = offsetof(SimReply, payload);
static_assert(SIM_REQUEST_HEADER == 20);
static_assert(SIM_REPLY_HEADER == 12);
