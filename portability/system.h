// System information, date and time, the environment selector, the beep, the NETBIOS entry
// point and the stubs of ORVMAP. Setting the clock goes through the host and reports the
// system's refusal (5) where the process may not set it. There is no NETBIOS network on
// Linux: every command but the adapter enumeration (which finds none) fails with 0x23.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"

#pragma pack(push, 1)
struct DateTime {
  uint8_t hours;
  uint8_t minutes;
  uint8_t seconds;
  uint8_t hundredths;
  uint8_t day;
  uint8_t month;
  uint16_t year;
  int16_t timeZone;  // minutes to add to local time to get UTC
  uint8_t weekday;   // 0 Sunday
};
#pragma pack(pop)

static_assert(sizeof(DateTime) == 11);
static_assert(offsetof(DateTime, day) == 4);
static_assert(offsetof(DateTime, year) == 6);
static_assert(offsetof(DateTime, timeZone) == 8);
static_assert(offsetof(DateTime, weekday) == 10);

// The network control block, in native layout (a program fills it in its own memory).
struct NetworkControlBlock {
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
  void (*post)(NetworkControlBlock*);
  uint8_t lanaNumber;
  uint8_t commandComplete;
  uint8_t reserved[10];
  void* event;
};

constexpr uint8_t NCBENUM = 0x37;
constexpr uint8_t NRC_GOODRET = 0x00;
constexpr uint8_t NRC_BRIDGE = 0x23;  // no such adapter

extern "C" {
ORV_EXPORT uint32_t DosGetDateTime(DateTime* when);
// 87 for a date or time that does not exist, 5 when the system refuses to set the clock.
ORV_EXPORT uint32_t DosSetDateTime(const DateTime* when);
ORV_EXPORT uint32_t DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t length);
ORV_EXPORT uint32_t DosGetEnv(uint16_t* selector, uint16_t* commandOffset);
// Rings the terminal's bell and takes the tone's time (at most 10 seconds).
ORV_EXPORT uint32_t DosBeep(uint32_t frequency, uint32_t duration);
ORV_EXPORT uint32_t NETBIOS(NetworkControlBlock* block);
ORV_EXPORT uint32_t DosError(uint32_t flags);                          // stub: 87
ORV_EXPORT uint32_t DosGetInfoSeg(uint16_t* global, uint16_t* local);  // stub: 1
ORV_EXPORT void GreInitialize();                                       // stub
}
