// Device access for the serial ports 1 to 4: every write, read and status call to a
// financial printer goes through here, so the port record always holds what the device
// last showed (document, panel, power-on reset) and the request record its status words.
#pragma once
#include <cstdint>

constexpr int32_t STATUS_WAIT_MS = 1000;
constexpr int32_t STATUS_WAIT_CLOSE_MS = 2000;
// Bounds of loops the device could otherwise keep going: the status calls that stand for a
// synchronous write's unlimited wait, the stripe-variable sets while the printer answers
// 0x0508 or 0x050F, and the rounds of the state rule.
constexpr unsigned SYNC_STATUS_TRIES = 3;
constexpr unsigned SET_ENV_TRIES = 5;
constexpr unsigned STATE_ROUNDS = 3;

struct PortRecord;

// One status call and its decoding: the device result (0x050B, no new status, is 0).
uint16_t doDeviceStatus(unsigned port, uint16_t component, int32_t waitMs);
// The printer's status with the wait of the request being handled.
uint16_t readPrinterStatus(unsigned port);
// A write of length bytes; *moved the bytes accepted. Print data is traced masked.
// A result that calls for a status test runs the recovery, whose answer is returned (0 or a
// condition 0x1000 to 0x1019 or a device result). mode 'S': synchronous, always tested.
uint16_t doWriteTo(unsigned port, uint16_t component, const void* data, uint16_t length,
                   uint16_t* moved, char mode = 0);
uint16_t doReadFm(unsigned port, uint16_t component, void* buffer, uint16_t* length);
// The 48 bytes of stripe-unit variables; 0x0507 and 0x050A count as 0.
uint16_t doSetEnv(unsigned port, const uint8_t* variables);
// The status before a panel or check function; also the first step of dynamicState.
uint16_t getInitialStatus(unsigned port);
// The state rule before a form, write or stripe read: 0 or a condition.
uint16_t dynamicState(unsigned port);
// Results after which the device's status must be read: 0x050F, 0x0507, 0x0508, 0x050A,
// and 0 with no byte moved.
bool callsForStatusTest(uint16_t result, uint16_t moved);
// The printer variables of a port at its first open (indexes 0 to 4, then the stripe unit's
// when it is fitted): the device result.
uint16_t getPrinterVariables(unsigned port);
// The id used for margins and step offsets, from the microcode level.
uint16_t realPrinterId(uint16_t microcode, uint16_t printerId, uint16_t featureWord);
// The stripe read and write formats from the first word of the stripe-unit variables.
void setupRemsAttributes(PortRecord& port);
