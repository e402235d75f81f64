// Code pages and country information of ORVMAP: the process's code pages, the translation
// between host and PC code pages through the shared tables (codepages/tables.h), the
// country record from the user's locale, the double-byte ranges and case mapping. The OEM
// code page is the registry value "OEMCP" of the code-page key (437 without it).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"

constexpr const char* CODE_PAGE_KEY = "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\NLS\\CODEPAGE";
constexpr uint32_t DEFAULT_OEM_CODE_PAGE = 437;

// Last errors of WinCpTranslateString.
constexpr uint32_t PMERR_INVALID_PARAMETER = 4099;
constexpr uint32_t PMERR_INVALID_SOURCE_CP = 4125;  // no table from that code page
constexpr uint32_t PMERR_INVALID_TARGET_CP = 4126;  // tables from it, none to that one

struct CountryCode {
  uint32_t country;   // 0 the current one
  uint32_t codePage;  // 0 the current one
};

#pragma pack(push, 1)
// DosQueryCtryInfo's record; texts in the OEM code page, without a terminator when full.
struct CountryInfo {
  uint32_t country;
  uint32_t codePage;
  uint32_t dateFormat;  // 0 month-day-year, 1 day-month-year, 2 year-month-day
  char currency[5];
  char thousandsSeparator[2];
  char decimalSeparator[2];
  char dateSeparator[2];
  char timeSeparator[2];
  uint8_t currencyFormat;  // 0 symbol first, 1 symbol after, 2 and 3 the same with a blank
  uint8_t currencyDecimals;
  uint8_t timeFormat;  // 0 12-hour, 1 24-hour
  uint8_t reserved1[4];
  char listSeparator[2];
  uint8_t reserved2[3];
};
#pragma pack(pop)

static_assert(sizeof(CountryInfo) == 37);
static_assert(offsetof(CountryInfo, currency) == 12);
static_assert(offsetof(CountryInfo, thousandsSeparator) == 17);
static_assert(offsetof(CountryInfo, timeSeparator) == 23);
static_assert(offsetof(CountryInfo, currencyFormat) == 25);
static_assert(offsetof(CountryInfo, timeFormat) == 27);
static_assert(offsetof(CountryInfo, listSeparator) == 32);

// The OEM code page of the system.
uint32_t oemCodePage();

extern "C" {
// length: the buffer's size in bytes (length / 4 code pages); 473 below 4.
ORV_EXPORT uint32_t DosQueryCp(uint32_t length, uint32_t* codePages, uint32_t* outLength);
// A code page without a table gives 472.
ORV_EXPORT uint32_t DosSetProcessCp(uint32_t codePage);
ORV_EXPORT uint32_t DosQueryCtryInfo(uint32_t length, const CountryCode* country, CountryInfo* info,
                                     uint32_t* outLength);
// Writes at most length (12) bytes.
ORV_EXPORT uint32_t DosQueryDBCSEnv(uint32_t length, const CountryCode* country, uint8_t* buffer);
ORV_EXPORT uint32_t DosMapCase(uint32_t length, const CountryCode* country, char* buffer);
// Translates a terminated string; 1, or 0 with the thread's last error (WinGetLastError)
// set. The target must hold the string and its terminator, also for equal code pages.
ORV_EXPORT uint32_t WinCpTranslateString(uint32_t anchor, uint32_t sourceCodePage, const char* string,
                                         uint32_t targetCodePage, uint32_t targetLength, char* target);
}
