/* System information, date and time, the environment selector, the beep, the NETBIOS entry
 * point and the stubs of ORVMAP. Setting the clock reports the system's refusal (5) where
 * the process may not set it. There is no NETBIOS network on Linux: every command but the
 * adapter enumeration (which finds none) fails with 0x23. */
#ifndef ORV_SYSTEM_H
#define ORV_SYSTEM_H

#include "orv/abi.h"

#pragma pack(push, 1)
typedef struct DateTime {
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
  uint8_t hundredths;
  uint8_t day;
  uint8_t month;
  uint16_t year;
  int16_t timeZone; /* minutes to add to local time to get UTC */
  uint8_t weekday;  /* 0 Sunday */
} DateTime;
#pragma pack(pop)

ORV_STATIC_ASSERT(sizeof(DateTime) == 11, "DateTime size");
ORV_STATIC_ASSERT(offsetof(DateTime, day) == 4, "DateTime day");
ORV_STATIC_ASSERT(offsetof(DateTime, year) == 6, "DateTime year");
ORV_STATIC_ASSERT(offsetof(DateTime, timeZone) == 8, "DateTime timeZone");
ORV_STATIC_ASSERT(offsetof(DateTime, weekday) == 10, "DateTime weekday");

/* The network control block, in native layout (a program fills it in its own memory). */
typedef struct NetworkControlBlock {
  uint8_t command;
  uint8_t returnCode;
  uint8_t localSession;
  uint8_t nameNumber;
  uint8_t* buffer;
  uint16_t length;
  char callName[16];
  char name[16];
  uint8_t receiveTimeout;
  uint8_t sendTimeout;
  void (*post)(struct NetworkControlBlock*);
  uint8_t lanaNumber;
  uint8_t commandComplete;
  uint8_t reserved[10];
  void* event;
} NetworkControlBlock;

ORV_STATIC_ASSERT(sizeof(NetworkControlBlock) == 88, "NetworkControlBlock size");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, buffer) == 8, "NetworkControlBlock buffer");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, length) == 16, "NetworkControlBlock length");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, callName) == 18, "NetworkControlBlock callName");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, name) == 34, "NetworkControlBlock name");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, receiveTimeout) == 50,
                  "NetworkControlBlock receiveTimeout");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, post) == 56, "NetworkControlBlock post");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, lanaNumber) == 64, "NetworkControlBlock lanaNumber");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, reserved) == 66, "NetworkControlBlock reserved");
ORV_STATIC_ASSERT(offsetof(NetworkControlBlock, event) == 80, "NetworkControlBlock event");

#define NCBENUM ((uint8_t)0x37)
#define NRC_GOODRET ((uint8_t)0x00)
#define NRC_BRIDGE ((uint8_t)0x23) /* no such adapter */

ORV_BEGIN_DECLS
ORV_API uint32_t DosGetDateTime(DateTime* when);
/* 87 for a date or time that does not exist, 5 when the system refuses to set the clock. */
ORV_API uint32_t DosSetDateTime(const DateTime* when);
ORV_API uint32_t DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t length);
ORV_API uint32_t DosGetEnv(uint16_t* selector, uint16_t* commandOffset);
/* Rings the terminal's bell and takes the tone's time (at most 10 seconds). */
ORV_API uint32_t DosBeep(uint32_t frequency, uint32_t duration);
ORV_API uint32_t NETBIOS(NetworkControlBlock* block);
ORV_API uint32_t DosError(uint32_t flags);                          /* stub: 87 */
ORV_API uint32_t DosGetInfoSeg(uint16_t* global, uint16_t* local);  /* stub: 1 */
ORV_API void GreInitialize(void);                                   /* stub */
ORV_END_DECLS

#endif
