// Records grouped by one field (menu Index On): "All" first with every record, then one
// group a key in ascending key order, each holding its records' slots in record order.
// Keys and labels are read only within a record's own bytes.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "trace/display/source.h"

enum IndexField : uint32_t {
  INDEX_WORKSTATION = 260,
  INDEX_COMPONENT = 261,
  INDEX_FUNCTION = 262,
  INDEX_RETURN_CODE = 263,
  INDEX_ORIGIN = 264,
  INDEX_DESTINATION = 265,
};
const char* indexFieldName(uint32_t field);  // "Workstation ID", ...
bool indexFieldValid(uint32_t field);

struct RecordGroup {
  std::string key;
  std::string label;
  std::deque<uint32_t> entries;
};

// The key and label of one record of recordLength bytes.
void groupKey(const uint8_t* record, uint32_t recordLength, uint32_t field, std::string* key,
              std::string* label);
// Walks every record of the source in record order.
std::vector<RecordGroup> buildGroups(const DisplaySource& source, uint32_t field);
