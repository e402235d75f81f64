// Serial ports on termios for the serial device control: the port of "COMn" is the path in
// ORV_COMn (else /dev/ttyS<n-1>), opened raw and for one handle at a time; reads and writes
// keep the Win32 time-outs with poll. What a pseudo-terminal lacks is given by a fake port:
// a pty whose configured path has a lines file beside it ("PATH.lines": byte 0 the modem
// inputs that the other end sets, byte 1 the outputs the port sets, DTR 0x01 and RTS 0x02);
// it also keeps the data bits and parity, which a pty drops, (byte 2) the line errors that
// the other end reports and (byte 3) the bytes it reports still waiting in the port's output
// queue, as a UART's that has not sent them yet: a pty's own output queue is always empty.
#pragma once
#include <cstdint>
#include <string>
#include "host/export.h"

// Modem inputs as the serial device control reports them.
constexpr uint8_t HOST_MODEM_CTS = 0x10;
constexpr uint8_t HOST_MODEM_DSR = 0x20;
constexpr uint8_t HOST_MODEM_RING = 0x40;
constexpr uint8_t HOST_MODEM_CARRIER = 0x80;
// Modem outputs of a fake port.
constexpr uint8_t HOST_MODEM_DTR = 0x01;
constexpr uint8_t HOST_MODEM_RTS = 0x02;

enum HostLineControl : uint8_t {  // DTR and RTS control
  HOST_LINE_OFF = 0,
  HOST_LINE_ON = 1,
  HOST_LINE_HANDSHAKE = 2,
  HOST_LINE_TOGGLE = 3,  // RTS only: on while sending
};

// The port state as Win32's device control block holds it.
struct HostSerialState {
  uint32_t bitRate = 9600;
  uint8_t dataBits = 8;
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
  bool ctsOutFlow = false;
  bool dsrOutFlow = false;
  bool dsrSensitivity = false;
  uint8_t dtrControl = HOST_LINE_ON;
  uint8_t rtsControl = HOST_LINE_ON;
  bool xonOutput = false;
  bool xonInput = false;
  bool replaceErrors = false;
  bool stripNul = false;
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
  uint8_t errorChar = 0;
};

// Read and write time-outs in ms. A read waits for all of its bytes up to readTotalMs plus
// readPerByteMs per byte asked for (-1: without limit); readImmediate returns at once with
// what is there. A write likewise (-1: without limit).
struct HostSerialTimeouts {
  bool readImmediate = false;
  int64_t readTotalMs = -1;
  int64_t readPerByteMs = 0;
  int64_t writeTotalMs = -1;
  int64_t writePerByteMs = 0;
};

// The Linux path of "COMn" (n from 1).
ORV_EXPORT std::string hostSerialPortPath(uint32_t number);
// Opens a port raw, for this handle alone (another open gives 5). The handle is closed with
// hostFileClose; reads and writes go through hostFileRead and hostFileWrite.
ORV_EXPORT uint32_t hostSerialOpen(const char* linuxPath, int* handle);
// 6 when the handle is not a port.
ORV_EXPORT uint32_t hostSerialGetState(int handle, HostSerialState* state);
// 87 for a value the port cannot take (bit rate, data bits, parity, stop bits).
ORV_EXPORT uint32_t hostSerialSetState(int handle, const HostSerialState& state);
ORV_EXPORT uint32_t hostSerialSetTimeouts(int handle, const HostSerialTimeouts& timeouts);
// The modem inputs (HOST_MODEM_CTS ...); 31 on a pty that is not a fake port.
ORV_EXPORT uint32_t hostSerialModemLines(int handle, uint8_t* lines);

// Line errors, numbered as the serial device control reports them.
constexpr uint32_t HOST_LINE_OVERRUN = 0x02;
constexpr uint32_t HOST_LINE_PARITY = 0x04;
constexpr uint32_t HOST_LINE_FRAME = 0x08;
constexpr uint32_t HOST_LINE_BREAK = 0x10;
// As Win32's ClearCommError: the line errors since the last call (then cleared) and the
// bytes waiting in the input and in the output queue. Errors are taken only when asked for. A fake port has the errors its other
// end set (hostFakePortSetLineErrors); a port whose driver counts none reports none.
ORV_EXPORT uint32_t hostSerialLineStatus(int handle, uint32_t* errors, uint32_t* inputQueued,
                                         uint32_t* outputQueued);
// Drops what waits in the input queue.
ORV_EXPORT uint32_t hostSerialPurgeInput(int handle);

// A fake port at path: a pty whose slave path is linked there, with its lines file. Returns
// the other end (the pty master), which the caller closes.
ORV_EXPORT uint32_t hostFakePortCreate(const char* path, int* otherEnd);
ORV_EXPORT uint32_t hostFakePortSetInputs(const char* path, uint8_t lines);
ORV_EXPORT uint32_t hostFakePortOutputs(const char* path, uint8_t* lines);
// The other end of a fake port reports line errors (HOST_LINE_*) to the port's next status.
ORV_EXPORT uint32_t hostFakePortSetLineErrors(const char* path, uint8_t errors);
// The other end of a fake port reports count bytes still waiting in the port's output queue
// (0: it is empty), which the port's status adds to its own.
ORV_EXPORT uint32_t hostFakePortSetOutputQueued(const char* path, uint8_t count);
// Waits up to ms for at least count bytes to wait in the port's input: a pty hands what its
// other end wrote to the port a moment later, where a UART's bytes are in with their error.
ORV_EXPORT uint32_t hostFakePortAwaitInput(const char* path, uint32_t count, int ms);

// For host/files.cpp.
bool hostSerialRead(int fd, void* buffer, uint32_t length, uint32_t* done, uint32_t* error);
bool hostSerialWrite(int fd, const void* buffer, uint32_t length, uint32_t* done, uint32_t* error);
void hostSerialForget(int fd);
