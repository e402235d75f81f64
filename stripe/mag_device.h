// The magnetic-stripe device library: one reader/encoder per process, driven through the
// port driver's three entry points; it turns raw track streams into characters and back
// (track_codec.h) and runs the read and encode machines in the caller's thread. Every call
// holds the library's lock, except a read or encode while it waits for the card, so that
// MagAbort and MagClose can end that wait.
#pragma once
#include <cstdint>

#include "host/export.h"

constexpr uint16_t MAG_NO_ANSWER = 1538, MAG_UNIT_ERROR = 1539, MAG_BAD_HANDLE = 1540,
                   MAG_BUSY = 1541, MAG_NOT_READABLE = 1542, MAG_NOT_WRITABLE = 1543,
                   MAG_BAD_ENCODE = 1544, MAG_BAD_BLOCK1 = 1545, MAG_TOO_SMALL = 1548,
                   MAG_RESET_FAILED = 1549, MAG_ABORTED = 1550, MAG_DEVICE_FAILED = 1551,
                   MAG_READ_FAILED = 1552, MAG_BAD_OPEN = 1555, MAG_NO_DRIVER = 1556;
constexpr uint16_t MAG_NO_RETRY = 0x8000;  // MagReadData flag

// The port driver's entry points, as the library finds them in WNTQ9PDD.
struct PortDriverCalls {
  uint16_t (*open)(uint8_t port, uint16_t unit, uint32_t* handle);
  uint16_t (*ioctl)(void* data, void* parameter, uint8_t function, uint8_t category, uint32_t handle);
  uint16_t (*close)(uint32_t handle);
};
// Tests hand the library a driver linked into them instead of the loaded one.
void magUsePortDriver(const PortDriverCalls& calls);

extern "C" {
ORV_EXPORT uint16_t MagOpen(uint32_t* handle);
ORV_EXPORT uint16_t MagOpenParms(uint32_t* handle, uint16_t port, uint16_t mode, uint16_t options);
ORV_EXPORT uint16_t MagClose(uint32_t handle);
ORV_EXPORT uint16_t MagLoadDevParms(uint32_t handle, const uint8_t* blocks);
ORV_EXPORT uint16_t MagReadDevParms(uint32_t handle, uint8_t* buffer, uint8_t* length);
ORV_EXPORT uint16_t MagSetOperationMode(uint32_t handle, uint16_t mode);
ORV_EXPORT uint16_t MagReadConfigStatus(uint32_t handle, uint16_t* word);
ORV_EXPORT uint16_t MagReadErrorStats(uint32_t handle, uint8_t* buffer, uint8_t* length);
ORV_EXPORT uint16_t MagResetDevice(uint32_t handle);
ORV_EXPORT uint16_t MagAbort(uint32_t handle);
ORV_EXPORT uint16_t MagReadData(uint32_t handle, uint16_t flags, uint8_t* buffer, uint16_t* length);
ORV_EXPORT uint16_t MagEncodeData(uint32_t handle, uint16_t length, const uint8_t* data);
}
