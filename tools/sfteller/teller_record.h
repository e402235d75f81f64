// The teller workload's record, shared by sfteller, its tests and the teller figures: 151
// bytes of number (8 digits), branch (4), balance (12) and the account a movement belongs
// to (8), blank padded.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint32_t TELLER_RECORD_LENGTH = 151;
// Movements are numbered from id times this: eight digits hold 99 tellers of 999,999 units
// each beside up to 999,999 accounts.
constexpr uint32_t TELLER_MOVEMENT_BASE = 1000000;

// orvcfg statements of the teller file: a unique number and a duplicate branch index, the
// views TELL (by number) and BYBRANCH; the journal statement is the user's.
constexpr const char* TELLER_FILE_SET =
    "services RECSRV## 01\n"
    "file TELLER C:\\DATA\\TELLER 151\n"
    "index NUMBER 0 8 0\n"
    "index BRANCH 1 4 8\n"
    "view TELL TELLER NUMBER\n"
    "view BYBRANCH TELLER BRANCH\n";

inline std::string tellerRecord(uint32_t number, uint32_t branch, uint64_t balance, uint32_t of = 0) {
  char text[TELLER_RECORD_LENGTH + 1];
  std::snprintf(text, sizeof text, "%08u%04u%012llu%08u", number, branch, static_cast<unsigned long long>(balance), of);
  std::string r(text);
  r.resize(TELLER_RECORD_LENGTH, ' ');
  return r;
}
