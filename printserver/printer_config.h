// The printer server's configuration files in the current directory: the workstation
// assignment file TES.CFG (workstation rows and their ports) and the predefined form table
// "DEVR3Q8.TAB". Both are read once at start-up; every count and size is checked against
// the bytes the file holds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "printserver/printer_state.h"

constexpr const char* TES_CFG_NAME = "TES.CFG";
constexpr const char* FORM_TABLE_NAME = "DEVR3Q8.TAB";
constexpr size_t TES_HEADER_SIZE = 50;
constexpr size_t TES_RECORD_SIZE = 50;
constexpr size_t FORM_HEADER_SIZE = 16;
constexpr size_t FORM_ID_SIZE = 8;
constexpr uint16_t SHORT_FORM_RECORD = 21;

#pragma pack(push, 1)
struct TesHeader {
  char signature[4];  // "&TES"
  uint16_t count;
  uint8_t unused[44];
};
struct TesRecord {
  char ident[7];      // its first two characters are the workstation id
  char service[8];    // its last two characters are the server suffix
  char device[8];     // bytes 6 and 7 (21 and 22 of the record) the port number
  char startKey;      // ' ', 'A' or 'B'
  uint8_t unused[26];
};
struct FormHeader {
  uint8_t unused0;
  uint16_t blockSelector;  // 21: an 11-byte block follows the header, else 13 bytes
  uint8_t unused3[7];
  uint16_t recordSize;
  uint8_t unused12[2];
  uint16_t recordCount;
};
#pragma pack(pop)
static_assert(sizeof(TesHeader) == TES_HEADER_SIZE);
static_assert(offsetof(TesHeader, count) == 4);
static_assert(sizeof(TesRecord) == TES_RECORD_SIZE);
static_assert(offsetof(TesRecord, service) == 7);
static_assert(offsetof(TesRecord, device) == 15);
static_assert(offsetof(TesRecord, startKey) == 23);
static_assert(sizeof(FormHeader) == FORM_HEADER_SIZE);
static_assert(offsetof(FormHeader, blockSelector) == 1);
static_assert(offsetof(FormHeader, recordSize) == 10);
static_assert(offsetof(FormHeader, recordCount) == 14);

// Start-up codes.
constexpr uint32_t START_FORMS_MISSING = 128;
constexpr uint32_t START_FORMS_UNREADABLE = 129;
constexpr uint32_t START_CONFIG_MISSING = 131;
constexpr uint32_t START_CONFIG_INVALID = 132;
constexpr uint32_t START_NO_BUFFERS = 134;

// TES.CFG into the workstation rows: 0, 131 or 132 (also for more rows than the table holds).
uint32_t extractCfgData();
// "DEVR3Q8.TAB" into the form table: 0, 128 or 129.
uint32_t extractPreDefinedFormats();
// The buffers, then both files: 0 or a start-up code.
uint32_t readTabAndCfgFiles();
// The form data of a predefined form (11 or 13 bytes) into data: 0 or "P2".
uint16_t readDFTables(const char* id, size_t idLength, uint8_t* data, size_t* dataLength);
