// Groups of records (see groups.h).
#include "trace/display/groups.h"

#include <cstring>
#include <map>

#include "trace/display/rows.h"

namespace {

// Sorts the records of a source into groups by one field. A table gives the places of key and
// label for each field; groupKey cuts both out of a record, and buildGroups collects the slots
// under equal keys in a map, which yields the groups in key order. Origin and destination are read
// only from records with a "Qp:" mark in their data, and the other records share one group.
constexpr uint32_t LABEL_MAX = 16;
constexpr uint32_t DATA_AT = 64;
constexpr uint32_t QP_AT = DATA_AT + 40;

struct FieldRule {
  // Key and label may differ: an origin is grouped by the 5 bytes at 76 but shown by the 18 bytes
  // at 64, which contain them.
  uint32_t field;
  const char* name;
  uint32_t keyAt, keyLength, labelAt, labelLength;
};
constexpr FieldRule RULES[] = {
    {INDEX_WORKSTATION, "Workstation ID", 23, 2, 23, 2},
    {INDEX_COMPONENT, "Component", 42, 8, 42, 8},
    {INDEX_FUNCTION, "Function", 20, 3, 20, 3},
    {INDEX_RETURN_CODE, "Return Code", 51, 8, 51, 8},
    {INDEX_ORIGIN, "Origin Data", 76, 5, 64, 18},
    {INDEX_DESTINATION, "Destination Data", 98, 5, 86, 18},
};

const FieldRule* ruleOf(uint32_t field) {
  for (const FieldRule& r : RULES)
    if (r.field == field) return &r;
  return nullptr;
}

// Bytes of the record from at, as many of length as it holds.
std::string bytesAt(const uint8_t* record, uint32_t recordLength, uint32_t at, uint32_t length) {
  // Has to come first, since the unsigned subtraction below would wrap. A 70-byte record asked for
  // 18 bytes at 64 gives 6.
  if (at >= recordLength) return "";
  uint32_t n = recordLength - at < length ? recordLength - at : length;
  return std::string(reinterpret_cast<const char*>(record) + at, n);
}

std::string labelOf(std::string text) {
  // A leading zero byte is dropped together with the byte after it, so an 18-byte label leaves 16,
  // the most that is kept.
  if (!text.empty() && text[0] == '\0') text = text.size() > 2 ? text.substr(2) : "";
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > LABEL_MAX) text.resize(LABEL_MAX);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text.empty() ? "<BLANK>" : text;
}

}  // namespace

const char* indexFieldName(uint32_t field) {
  const FieldRule* rule = ruleOf(field);
  return rule ? rule->name : "";
}

bool indexFieldValid(uint32_t field) { return ruleOf(field) != nullptr; }

void groupKey(const uint8_t* record, uint32_t recordLength, uint32_t field, std::string* key,
              std::string* label) {
  const FieldRule* rule = ruleOf(field);
  if (!rule) rule = &RULES[0];
  if ((field == INDEX_ORIGIN || field == INDEX_DESTINATION) &&
      (recordLength < QP_AT + 3 || std::memcmp(record + QP_AT, "Qp:", 3) != 0)) {
    *key = "RawData";
    *label = "Non-CPRB records";
    return;
  }
  *key = bytesAt(record, recordLength, rule->keyAt, rule->keyLength);
  if (field == INDEX_RETURN_CODE) {
    // A record too short for the whole code is labelled as zeros, while its key stays as read.
    std::string rc = key->size() == 8 ? *key : std::string(8, '0');
    char letters[2];
    std::string text = rc == "00000000" ? "OK"
                       : returnCodeLetters(rc.c_str(), letters) ? std::string(letters, 2)
                                                                 : rc.substr(4);
    *label = "0x" + rc + " (" + text + ")";
    return;
  }
  *label = labelOf(bytesAt(record, recordLength, rule->labelAt, rule->labelLength));
}

std::vector<RecordGroup> buildGroups(const DisplaySource& source, uint32_t field) {
  const SourceGeometry& g = source.geometry;
  std::vector<RecordGroup> groups(1);
  groups[0].key = "";
  groups[0].label = "All";
  std::map<std::string, RecordGroup> byKey;
  std::vector<uint8_t> record(g.recordLength);
  std::string key, label;
  for (uint32_t p = 0; p < g.inUse; ++p) {
    uint32_t slot = sourceSlotAt(g, p);
    if (!sourceRecord(source, slot, record.data())) break;
    groups[0].entries.push_back(slot);
    groupKey(record.data(), g.recordLength, field, &key, &label);
    RecordGroup& group = byKey[key];
    // A group without entries has just been made by the map, so the label comes from the first
    // record with this key.
    if (group.entries.empty()) {
      group.key = key;
      group.label = label;
    }
    group.entries.push_back(slot);
  }
  for (auto& [k, group] : byKey) groups.push_back(std::move(group));
  return groups;
}
