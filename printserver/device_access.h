// Device access for the serial ports 1 to 4: every write, read and status call to a
// financial printer goes through here, so the port record always holds what the device
// last showed (document, panel, power-on reset) and the request record its status words.
#pragma once
#include <cstdint>

constexpr int32_t STATUS_WAIT_MS = 1000;
constexpr int32_t STATUS_WAIT_CLOSE_MS = 2000;

// One status call and its decoding: the device result (0x050B, no new status, is 0).
uint16_t doDeviceStatus(unsigned port, uint16_t component, int32_t waitMs);
// The printer's status with the wait of the request being handled.
uint16_t readPrinterStatus(unsigned port);
// A write of length bytes; *moved the bytes accepted. Print data is traced masked.
uint16_t doWriteTo(unsigned port, uint16_t component, const void* data, uint16_t length,
                   uint16_t* moved);
// Results after which the device's status must be read: 0x050F, 0x0507, 0x0508, 0x050A,
// and 0 with no byte moved.
bool callsForStatusTest(uint16_t result, uint16_t moved);
// The printer variables of a port at its first open (indexes 0 to 4, then the stripe unit's
// when it is fitted): the device result.
uint16_t getPrinterVariables(unsigned port);
