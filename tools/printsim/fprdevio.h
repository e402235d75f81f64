// fprdevio: the financial printer device library, C linkage. Every call returns 0 or a
// device result (0x0501 to 0x0514; 0x0002 or 0x01DC from PrtSetCP). This build drives the
// printer simulator printsim of the workstation's namespace; a zero or stale handle gives
// 0x0504, a simulator that cannot be reached 0x0506. Ports 1 to 4; component 1 is the
// printer (its panel included), component 2 the magnetic-stripe unit.
//
// Settled here, where the call list leaves it open:
// - PrtGetEnvVars, component 1: on entry the first byte of the buffer holds the index 0 to 4;
//   index 0 returns the 8 bytes of printer data, 1 to 4 a 16-bit word at offset 0 (power-on
//   status, microcode level, printer id, internal switches), the rest of the buffer zero.
//   Component 2 returns the 48 bytes of stripe-unit variables; the index is not read.
// - PrtGetCP reports the code page alone. The font of the current code page is the one last
//   passed to PrtSetCP on the handle, 0 (the built-in font) after open: the caller keeps it.
// - PrtDeviceStatus waits at most FPRDEVIO_STATUS_WAIT_CAP_MS for new status, also for -1.
#pragma once
#include <cstdint>

#include "host/export.h"

constexpr uint16_t PRT_OK = 0;
constexpr uint16_t PRT_CODE_PAGE_FILE_MISSING = 0x0002;
constexpr uint16_t PRT_CODE_PAGE_UNKNOWN = 0x01DC;
constexpr uint16_t PRT_NOT_AVAILABLE = 0x0501;
constexpr uint16_t PRT_INVALID_PARAMETERS = 0x0502;
constexpr uint16_t PRT_BUFFER_OVERFLOW = 0x0503;
constexpr uint16_t PRT_BAD_HANDLE = 0x0504;
constexpr uint16_t PRT_BAD_COMPONENT = 0x0505;
constexpr uint16_t PRT_NO_COMMUNICATION = 0x0506;
constexpr uint16_t PRT_REQUEST_ERROR = 0x0507;
constexpr uint16_t PRT_EXCEPTION = 0x0508;
constexpr uint16_t PRT_NOT_SUPPORTED = 0x0509;
constexpr uint16_t PRT_DEVICE_INFO = 0x050A;
constexpr uint16_t PRT_NO_NEW_STATUS = 0x050B;
constexpr uint16_t PRT_INTERNAL_ERROR = 0x050C;
constexpr uint16_t PRT_POWER_ON_PENDING = 0x050D;
constexpr uint16_t PRT_ACCESS_DENIED = 0x050E;
constexpr uint16_t PRT_STATUS_PENDING = 0x050F;
constexpr uint16_t PRT_POR_STATUS_ONLY = 0x0513;

constexpr uint16_t PRT_COMPONENT_PRINTER = 1;
constexpr uint16_t PRT_COMPONENT_STRIPE = 2;
constexpr uint16_t PRT_FIRST_PORT = 1;
constexpr uint16_t PRT_LAST_PORT = 4;

// The status block: 16-bit words, exception word 0, error word 1, word count at word 4.
constexpr uint16_t PRT_STATUS_WORDS = 8;
constexpr uint16_t PRT_STRIPE_VARIABLES = 48;
constexpr uint16_t PRT_PRINTER_DATA = 8;
constexpr int32_t FPRDEVIO_STATUS_WAIT_CAP_MS = 2000;

extern "C" {
// mode 2 raises the clear-to-send line before the next open.
ORV_EXPORT uint16_t PrtSetCTSLine(uint16_t mode);
// A tone for the operator at the printer of a port: the workstation has no speaker of its
// own, so the printer's simulator takes it as an event of that port.
ORV_EXPORT uint16_t PrtBeep(uint16_t port, uint16_t frequency, uint16_t durationMs);
ORV_EXPORT uint16_t PrtOpenDevice(uint32_t* handle, uint16_t port, uint16_t reserved);
ORV_EXPORT uint16_t PrtOpenDeviceParms(uint32_t* handle, uint16_t port, uint16_t reserved,
                                       uint16_t comPort, uint16_t baudRate, uint16_t stopBits,
                                       uint16_t codePage);
ORV_EXPORT uint16_t PrtCloseDevice(uint32_t handle);
ORV_EXPORT uint16_t PrtBeginTrans(uint32_t handle, uint16_t mode);
ORV_EXPORT uint16_t PrtEndTrans(uint32_t handle);
// waitMs: how long to wait for new status (-1 the cap). *length: in the room of status in
// bytes, out the bytes filled (the words cut to the room).
ORV_EXPORT uint16_t PrtDeviceStatus(uint32_t handle, uint16_t component, int32_t waitMs,
                                    void* status, uint16_t* length);
// *length: in the bytes of data, out the bytes the device accepted.
ORV_EXPORT uint16_t PrtWriteDevice(uint32_t handle, uint16_t component, const void* data,
                                   uint16_t* length);
// *length: in the room of buffer, out the bytes read.
ORV_EXPORT uint16_t PrtReadDevice(uint32_t handle, uint16_t component, void* buffer,
                                  uint16_t* length);
ORV_EXPORT uint16_t PrtGetEnvVars(uint32_t handle, uint16_t component, void* buffer,
                                  uint16_t length);
ORV_EXPORT uint16_t PrtSetEnvVars(uint32_t handle, const void* variables, uint16_t length);
ORV_EXPORT uint16_t PrtSetCP(uint32_t handle, uint16_t codePage, uint16_t font);
ORV_EXPORT uint16_t PrtGetCP(uint32_t handle, uint16_t* codePage);
// *status: the MICR line's status byte.
ORV_EXPORT uint16_t PrtReqMicrDevice(uint32_t handle, uint16_t length, void* buffer,
                                     uint8_t* status);
}
