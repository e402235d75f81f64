// The serial subset of DosDevIOCtl (category 1): bit rate, line characteristics, the device
// control record with its time-outs, the modem inputs, queue counts and line errors, and
// the input flush of category 11, on host/serial.h. Each setting
// reads the port state, changes it and writes it back, as Win32's device control block is.
#include <algorithm>
#include <cstring>

#include "host/errors.h"
#include "host/serial.h"
#include "portability/errorfilter.h"
#include "portability/files.h"

namespace {

// Turns category and function numbers into calls on the host's serial port, with DosDevIOCtl as
// the single entry point. Functions that set something check the parameter room first, then go
// through updateState; the device control record also passes through setControl, which adds the
// time-outs. Functions that return something ask the host for the value, and queue counts and line
// errors go out through giveData. No state is kept here between calls.
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_INVALID_CATEGORY = 117;
// Lets the host's error bits be masked with the COMM_ERROR_ constants and handed out with no
// translation.
static_assert(HOST_LINE_OVERRUN == COMM_ERROR_HARDWARE_OVERRUN && HOST_LINE_PARITY == COMM_ERROR_PARITY &&
              HOST_LINE_FRAME == COMM_ERROR_FRAMING && HOST_LINE_BREAK == COMM_ERROR_BREAK);

// The queues as the serial device control describes them; the host's own are larger.
constexpr uint16_t QUEUE_SIZE = 32;

// Writes one value of the data area, as the functions that return data do.
uint32_t giveData(void* data, uint32_t dataMax, uint32_t* dataLength, const void* value, uint32_t size) {
  // The length is stored before the room is checked, so a caller that gets 111 still learns the
  // size it needs.
  if (!data || !dataLength) return HOST_ERROR_INVALID_PARAMETER;
  *dataLength = size;
  if (dataMax < size) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(data, value, size);
  return 0;
}

// Reads the state, lets change alter it and writes it back.
template <typename Change>
uint32_t updateState(int handle, Change change) {
  HostSerialState state;
  if (hostSerialGetState(handle, &state)) return HOST_ERROR_INVALID_HANDLE;
  // A nonzero answer from change ends the call before the write, leaving the port as it was.
  if (uint32_t rc = change(state)) return rc;
  return letThrough(hostSerialSetState(handle, state), {6, 87}, HOST_ERROR_GEN_FAILURE);
}

uint32_t setControl(int handle, const SerialControlRecord& r) {
  uint32_t rc = updateState(handle, [&](HostSerialState& s) -> uint32_t {
    s.ctsOutFlow = (r.handshakeFlags & 0x08) != 0;
    s.dsrOutFlow = (r.handshakeFlags & 0x10) != 0;
    s.dsrSensitivity = (r.handshakeFlags & 0x40) != 0;
    uint8_t dtr = r.handshakeFlags & 0x03;
    // Values 2 and 3 both select handshake.
    s.dtrControl = dtr == 0 ? HOST_LINE_OFF : dtr == 1 ? HOST_LINE_ON : HOST_LINE_HANDSHAKE;
    s.xonOutput = (r.flowReplacementFlags & 0x01) != 0;
    s.xonInput = (r.flowReplacementFlags & 0x02) != 0;
    s.replaceErrors = (r.flowReplacementFlags & 0x04) != 0;
    s.stripNul = (r.flowReplacementFlags & 0x08) != 0;
    // The top two bits of the byte, passed on as a number from 0 to 3: 0x80 gives 2.
    s.rtsControl = uint8_t((r.flowReplacementFlags >> 6) & 0x03);
    s.xonChar = r.xonChar;
    s.xoffChar = r.xoffChar;
    s.errorChar = r.errorReplacementChar;
    return 0;
  });
  // If the line settings fail, the time-outs are not touched.
  if (rc) return rc;
  // Bits 1 and 2 hold the read mode: flags 0x06 give 3, an immediate read, while 1 and 2 are
  // treated alike as timed reads.
  uint8_t readMode = (r.timeoutFlags >> 1) & 0x03;
  if (readMode == 0) return HOST_ERROR_GEN_FAILURE;
  HostSerialTimeouts t;
  // With bit 0 set, the write fields of t keep their initial values.
  if (!(r.timeoutFlags & 0x01)) {
    t.writeTotalMs = int64_t(r.writeTimeout) * 10;
    t.writePerByteMs = r.writeTimeout / 2;
  }
  if (readMode == 3) {
    t.readImmediate = true;
  } else {
    // The record counts in hundredths of a second: a readTimeout of 100 gives 1000 ms in total
    // plus 50 ms per byte.
    t.readTotalMs = int64_t(r.readTimeout) * 10;
    t.readPerByteMs = r.readTimeout / 2;
  }
  return hostSerialSetTimeouts(handle, t) ? uint32_t(HOST_ERROR_INVALID_PARAMETER) : 0u;
}

}  // namespace

uint32_t DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* parameters,
                     uint32_t parameterMax, uint32_t* parameterLength, void* data, uint32_t dataMax,
                     uint32_t* dataLength) {
  if (category != IOCTL_ASYNC && category != IOCTL_GENERAL) return ERROR_INVALID_CATEGORY;
  if ((parameters && !parameterLength) || (data && !dataLength)) return HOST_ERROR_INVALID_PARAMETER;
  int fd = int(handle);
  if (category == IOCTL_GENERAL) {
    if (function != DEV_FLUSHINPUT) return 1;
    return letThrough(hostSerialPurgeInput(fd), {6}, HOST_ERROR_GEN_FAILURE);
  }
  // The caller's room for parameters: what it says it passes, or the maximum.
  uint32_t room = parameterLength ? std::max(*parameterLength, parameterMax) : 0;
  // False for null parameters too, so the cases below may read p once it holds.
  auto need = [&](uint32_t size) { return parameters && room >= size; };
  const uint8_t* p = static_cast<const uint8_t*>(parameters);
  switch (function) {
    case ASYNC_SETBAUDRATE: {
      if (!need(2)) return HOST_ERROR_INVALID_PARAMETER;
      uint16_t rate;
      // Copied bytewise because the caller's buffer need not be aligned; 16 bits limit the rate to
      // 65535.
      std::memcpy(&rate, p, 2);
      return updateState(fd, [&](HostSerialState& s) -> uint32_t {
        s.bitRate = rate;
        return 0;
      });
    }
    case ASYNC_SETLINECTRL: {
      if (!need(3)) return HOST_ERROR_INVALID_PARAMETER;
      return updateState(fd, [&](HostSerialState& s) -> uint32_t {
        // Three consecutive bytes, stored in the state without conversion.
        s.dataBits = p[0];
        s.parity = p[1];
        s.stopBits = p[2];
        return 0;
      });
    }
    case ASYNC_SETDCBINFO: {
      if (!need(sizeof(SerialControlRecord))) return HOST_ERROR_INVALID_PARAMETER;
      SerialControlRecord r;
      std::memcpy(&r, p, sizeof r);
      return setControl(fd, r);
    }
    case ASYNC_GETMODEMINPUT: {
      if (!data || !dataLength) return HOST_ERROR_INVALID_PARAMETER;
      // With no room, the needed length is reported before the port is asked.
      if (dataMax == 0) {
        *dataLength = 1;
        return ERROR_BUFFER_OVERFLOW;
      }
      HostSerialState state;
      // The state itself is not used; reading it makes a handle that fails here answer invalid
      // handle.
      if (hostSerialGetState(fd, &state)) return HOST_ERROR_INVALID_HANDLE;
      uint8_t lines = 0;
      if (uint32_t rc = hostSerialModemLines(fd, &lines)) return rc;
      *static_cast<uint8_t*>(data) = lines;
      *dataLength = 1;
      return 0;
    }
    case ASYNC_GETINQUECOUNT:
    case ASYNC_GETOUTQUECOUNT: {
      uint32_t in = 0, out = 0;
      if (uint32_t rc = hostSerialLineStatus(fd, nullptr, &in, &out)) return rc;
      uint32_t queued = function == ASYNC_GETINQUECOUNT ? in : out;
      // The count field has 16 bits, so a larger count is capped instead of wrapping: 70000 is
      // reported as 65535, not 4464.
      SerialQueueCount q{uint16_t(queued > 0xFFFF ? 0xFFFF : queued), QUEUE_SIZE};
      return giveData(data, dataMax, dataLength, &q, sizeof q);
    }
    case ASYNC_GETCOMMERROR: {
      uint32_t errors = 0;
      if (uint32_t rc = hostSerialLineStatus(fd, &errors, nullptr, nullptr)) return rc;
      // Keeps just the four line error bits; anything else the host reports is dropped.
      uint16_t word = uint16_t(errors & (COMM_ERROR_HARDWARE_OVERRUN | COMM_ERROR_PARITY | COMM_ERROR_FRAMING | COMM_ERROR_BREAK));
      return giveData(data, dataMax, dataLength, &word, sizeof word);
    }
    default:
      return 1;
  }
}
