// The port driver: up to three reader/encoder units on one serial port, driven by a
// receiver thread and a 32-ms tick thread through the byte handshake of the line protocol
// (tools/stripesim/PROTOCOL.md). One request at a time; the caller waits for completion.
// Both threads are joined when the last unit closes the port or the driver is unloaded.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/export.h"

#pragma pack(push, 1)
// What each export hands to the strategy routine (addresses widened to pointers).
struct RequestPacket {
  uint8_t unused0[2];
  uint8_t command;      // PDD_INIT, PDD_OPEN, PDD_CLOSE, PDD_IOCTL
  uint16_t status;      // PDD_DONE, or PDD_ERROR plus the error code
  uint8_t unused5[8];
  uint8_t category;     // 0x80 + unit
  uint8_t function;     // PDD_COMMAND, PDD_RESET, PDD_STATUS
  void* parameter;      // DeviceCommand
  void* data;           // DeviceTransfer
  uint32_t processId;   // the caller's (open and close carry it here too)
};

// The IOCtl parameter: the command and its result.
struct DeviceCommand {
  uint16_t result;  // 0, 6, 7 or 19
  uint16_t word;    // low byte the command byte; CMD_KIND_*, CMD_ARM, CMD_SIGNAL
  uint32_t event;   // HEV posted on attention or when CMD_SIGNAL asks
};

// The IOCtl data: what is received and what is sent.
struct DeviceTransfer {
  uint16_t capacity;  // on return: bytes received
  uint8_t* receive;
  uint16_t sendLength;
  const uint8_t* send;
};
#pragma pack(pop)
static_assert(offsetof(RequestPacket, command) == 2 && offsetof(RequestPacket, status) == 3);
static_assert(offsetof(RequestPacket, category) == 13 && offsetof(RequestPacket, parameter) == 15);
static_assert(sizeof(DeviceCommand) == 8);

constexpr uint8_t PDD_INIT = 0, PDD_OPEN = 13, PDD_CLOSE = 14, PDD_IOCTL = 16;
constexpr uint16_t PDD_DONE = 0x0100, PDD_ERROR = 0x8100;
constexpr uint8_t PDD_COMMAND = 0x40, PDD_RESET = 0x41, PDD_STATUS = 0x60;
constexpr uint16_t CMD_KIND_SEND = 0x100, CMD_KIND_RECEIVE = 0x200, CMD_KIND_NONE = 0x400;
constexpr uint16_t CMD_ARM = 0x800, CMD_SIGNAL = 0x1000;
constexpr uint16_t UNIT_INIT_FAILED = 0x1000, UNIT_ERROR = 0x2000, UNIT_ABSENT = 0x4000,
                   UNIT_ANSWERED_AGAIN = 0x8000;  // answered after being marked absent
constexpr size_t PDD_DATA_MAX = 205;

// The strategy routine, for the exports and the tests (which forge a packet's process).
void pddStrategy(uint8_t unit, RequestPacket& packet);
// Test seam: the next count bytes read from the line arrive with a parity error.
void pddInjectLineErrors(int count);
// Stops the threads and closes the port, with the goodbye unless PddTrace was called.
void pddUnload();

extern "C" {
ORV_EXPORT uint16_t PddOpen(uint8_t port, uint16_t unit, uint32_t* handle);
ORV_EXPORT uint16_t PddClose(uint32_t handle);
ORV_EXPORT uint16_t PddDevIOCtl(void* data, void* parameter, uint8_t function, uint8_t category,
                                uint32_t handle);
ORV_EXPORT uint16_t PddTrace(uint32_t unused);
}
