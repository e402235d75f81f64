/* Code pages and country information of ORVMAP: the process's code pages, the translation
 * of strings between code pages, the country record, the double-byte ranges and case
 * mapping. Every Dos call returns a TOPA error number, 0 on success. */
#ifndef ORV_CODEPAGES_H
#define ORV_CODEPAGES_H

#include "orv/abi.h"

/* Last errors of WinCpTranslateString. */
#define PMERR_INVALID_PARAMETER 4099u
#define PMERR_INVALID_SOURCE_CP 4125u /* no table from that code page */
#define PMERR_INVALID_TARGET_CP 4126u /* tables from it, none to that one */

typedef struct CountryCode {
  uint32_t country;  /* 0 the current one */
  uint32_t codePage; /* 0 the current one */
} CountryCode;
ORV_STATIC_ASSERT(sizeof(CountryCode) == 8, "CountryCode size");
ORV_STATIC_ASSERT(offsetof(CountryCode, codePage) == 4, "CountryCode codePage");

#pragma pack(push, 1)
/* DosQueryCtryInfo's record; texts in the OEM code page, without a terminator when full. */
typedef struct CountryInfo {
  uint32_t country;
  uint32_t codePage;
  uint32_t dateFormat; /* 0 month-day-year, 1 day-month-year, 2 year-month-day */
  char currency[5];
  char thousandsSeparator[2];
  char decimalSeparator[2];
  char dateSeparator[2];
  char timeSeparator[2];
  uint8_t currencyFormat; /* 0 symbol first, 1 symbol after, 2 and 3 the same with a blank */
  uint8_t currencyDecimals;
  uint8_t timeFormat; /* 0 12-hour, 1 24-hour */
  uint8_t reserved1[4];
  char listSeparator[2];
  uint8_t reserved2[3];
} CountryInfo;
#pragma pack(pop)

ORV_STATIC_ASSERT(sizeof(CountryInfo) == 37, "CountryInfo size");
ORV_STATIC_ASSERT(offsetof(CountryInfo, currency) == 12, "CountryInfo currency");
ORV_STATIC_ASSERT(offsetof(CountryInfo, thousandsSeparator) == 17, "CountryInfo thousandsSeparator");
ORV_STATIC_ASSERT(offsetof(CountryInfo, timeSeparator) == 23, "CountryInfo timeSeparator");
ORV_STATIC_ASSERT(offsetof(CountryInfo, currencyFormat) == 25, "CountryInfo currencyFormat");
ORV_STATIC_ASSERT(offsetof(CountryInfo, timeFormat) == 27, "CountryInfo timeFormat");
ORV_STATIC_ASSERT(offsetof(CountryInfo, listSeparator) == 32, "CountryInfo listSeparator");

ORV_BEGIN_DECLS
/* length: the buffer's size in bytes (length / 4 code pages); 473 below 4. */
ORV_API uint32_t DosQueryCp(uint32_t length, uint32_t* codePages, uint32_t* outLength);
/* A code page without a table gives 472. */
ORV_API uint32_t DosSetProcessCp(uint32_t codePage);
ORV_API uint32_t DosQueryCtryInfo(uint32_t length, const CountryCode* country, CountryInfo* info,
                                  uint32_t* outLength);
/* Writes at most length (12) bytes. */
ORV_API uint32_t DosQueryDBCSEnv(uint32_t length, const CountryCode* country, uint8_t* buffer);
ORV_API uint32_t DosMapCase(uint32_t length, const CountryCode* country, char* buffer);
/* Translates a terminated string; 1, or 0 with the thread's last error (WinGetLastError)
 * set. The target must hold the string and its terminator, also for equal code pages. */
ORV_API uint32_t WinCpTranslateString(uint32_t anchor, uint32_t sourceCodePage, const char* string,
                                      uint32_t targetCodePage, uint32_t targetLength, char* target);
ORV_END_DECLS

#endif
