// Comma-separated fields of a child program's argument ("a,b,,c" gives four, "" gives one).
#pragma once
#include <string>
#include <vector>

inline std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}
