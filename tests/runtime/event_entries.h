// Reads the entries of the workstation's event log back for tests: one entry a line, tab
// separated (time, source, type, category, number, strings) with \t \n \r \\ escaped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/eventlog.h"
#include "tests/support/testenv.h"

struct EventEntry {
  std::string source;
  std::string type;
  uint32_t category;
  uint32_t number;
  std::vector<std::string> strings;
};

inline std::string unescapeEventText(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out.push_back(field[i]);
      continue;
    }
    char c = field[++i];
    out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Every entry of the log with that event number, oldest first.
inline std::vector<EventEntry> eventEntries(uint32_t number) {
  std::vector<EventEntry> entries;
  for (const std::string& line : testLines(testReadFile(hostEventLogPath()))) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(unescapeEventText(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 5) continue;
    EventEntry entry{fields[1], fields[2], static_cast<uint32_t>(std::stoul(fields[3])),
                     static_cast<uint32_t>(std::stoul(fields[4])), {}};
    entry.strings.assign(fields.begin() + 5, fields.end());
    if (entry.number == number) entries.push_back(entry);
  }
  return entries;
}
