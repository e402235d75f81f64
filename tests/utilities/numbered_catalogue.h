// A message catalogue for the utilities' tests in which every text is its number and its
// inserts ("#24 C:\LOG|"), so that a test reads which message came with what.
#pragma once
#include <fstream>
#include <string>

#include "tests/support/testenv.h"

inline std::string numberedCatalogue() {
  std::string path = testHomeDir() + "/NUMBERED.txt";
  std::ofstream out(path);
  for (int n = 1; n <= 420; ++n) out << n << " #" << n << " %1|%2|%3\n";
  return path;
}

// The numbered lines of an output, one a line, CR LF taken off; other lines are left out.
inline std::string numberedLines(const std::string& output) {
  std::string out;
  for (const std::string& line : testLines(output)) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    if (!l.empty() && l[0] == '#') out += l + "\n";
  }
  return out;
}
