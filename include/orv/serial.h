/* Serial device control of ORVMAP: the serial subset of DosDevIOCtl (category 1) on a port
 * opened with DosOpen ("COM1" to "COM9"): bit rate, line characteristics, the device
 * control record with its time-outs, the modem inputs, the queue counts and the line
 * errors; and of category 11 the flush of the input. Returns a TOPA error number. */
#ifndef ORV_SERIAL_H
#define ORV_SERIAL_H

#include "orv/abi.h"
#include "orv/files.h"

#define IOCTL_ASYNC 1u
#define ASYNC_SETBAUDRATE 0x41u
#define ASYNC_SETLINECTRL 0x42u
#define ASYNC_SETDCBINFO 0x53u
#define ASYNC_GETMODEMINPUT 0x67u
#define ASYNC_GETINQUECOUNT 0x68u  /* data: SerialQueueCount */
#define ASYNC_GETOUTQUECOUNT 0x69u /* data: SerialQueueCount */
#define ASYNC_GETCOMMERROR 0x6Du   /* data: u16 errors since the last call, then cleared */
#define IOCTL_GENERAL 11u
#define DEV_FLUSHINPUT 0x01u /* parameter: one byte 0 */

/* Bits of the line error word. */
#define COMM_ERROR_HARDWARE_OVERRUN 0x0002u
#define COMM_ERROR_PARITY 0x0004u
#define COMM_ERROR_FRAMING 0x0008u
#define COMM_ERROR_BREAK 0x0010u

#pragma pack(push, 1)
/* The device control record of function 0x53. */
typedef struct SerialControlRecord {
  uint16_t writeTimeout; /* hundredths of a second */
  uint16_t readTimeout;
  uint8_t handshakeFlags;
  uint8_t flowReplacementFlags;
  uint8_t timeoutFlags;
  uint8_t errorReplacementChar;
  uint8_t breakReplacementChar;
  uint8_t xonChar;
  uint8_t xoffChar;
} SerialControlRecord;
/* The data of functions 0x68 and 0x69: bytes waiting and the queue's size. */
typedef struct SerialQueueCount {
  uint16_t count;
  uint16_t size;
} SerialQueueCount;
#pragma pack(pop)

ORV_STATIC_ASSERT(sizeof(SerialQueueCount) == 4, "SerialQueueCount size");
ORV_STATIC_ASSERT(sizeof(SerialControlRecord) == 11, "SerialControlRecord size");
ORV_STATIC_ASSERT(offsetof(SerialControlRecord, readTimeout) == 2, "SerialControlRecord readTimeout");
ORV_STATIC_ASSERT(offsetof(SerialControlRecord, handshakeFlags) == 4,
                  "SerialControlRecord handshakeFlags");
ORV_STATIC_ASSERT(offsetof(SerialControlRecord, timeoutFlags) == 6, "SerialControlRecord timeoutFlags");
ORV_STATIC_ASSERT(offsetof(SerialControlRecord, xoffChar) == 10, "SerialControlRecord xoffChar");

ORV_BEGIN_DECLS
ORV_API uint32_t DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* parameters,
                             uint32_t parameterMax, uint32_t* parameterLength, void* data,
                             uint32_t dataMax, uint32_t* dataLength);
ORV_END_DECLS

#endif
