// STATLIST: prints a statistics file of the shared-file server: the newest one of the current
// or a given directory, or a named file. Every workstation and session slot with a counter
// that is not 0 gets its six counter pairs. The file is read whole and every entry is checked
// against its size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/files.h"
#include "host/paths.h"
#include "sharedfile/server/constants.h"
#include "sharedfile/server/definitions.h"
#include "sharedfile/utilities/utilities.h"

namespace {

// Row n labels counters[2n] and counters[2n + 1], so the order here has to match the order of the
// counters in the file. The longest label, 19 characters, still ends before FIRST_COLUMN.
const char* const ROW_LABELS[6] = {"BT", "IS", "DL", "RP", "RB", "GET/HOLD/KEEP/FETCH"};
constexpr size_t FIRST_COLUMN = 25, SECOND_COLUMN = 43, LINE_WIDTH = 80;

// The newest "*.EST" of a directory ("" the current one): the largest MMDDhhmm number.
int newestFile(const std::string& directory, std::string* chosen) {
  std::string local;
  bool parentMissing = false;
  uint32_t error = UtilityLocalPath(directory.empty() ? "." : directory, &local, &parentMissing);
  std::vector<std::string> names;
  if (!error) error = hostListDirectory(local.c_str(), &names);
  // Errors 2 and 3 are file not found and path not found; both mean there is no such directory to
  // list.
  if (error == 2 || error == 3) {
    PrintMessage(24, {directory});
    return 1;
  }
  if (error) {
    PrintMessage(30, {directory});
    return 1;
  }
  std::string pattern = std::string("*") + SharedFileConstants::StatisticsExtension;
  bool found = false;
  unsigned long best = 0;
  for (const std::string& name : names) {
    if (!hostNameMatches(pattern.c_str(), name.c_str())) continue;
    // The digits before the first dot are the sort key: "03151230.EST" gives 3151230. A name that
    // doesn't start with a number counts as 0.
    unsigned long number = std::strtoul(name.substr(0, name.find('.')).c_str(), nullptr, 10);
    // The found flag lets a file with key 0 win when it comes first, since 0 is not greater than
    // the initial best.
    if (!found || number > best) {
      found = true;
      best = number;
      *chosen = directory + name;
    }
  }
  if (found) return 0;
  if (directory.empty()) PrintMessage(49);
  else PrintMessage(48, {directory});
  return 1;
}

// Returns 0 with *file set, or 1 after the reason has been printed, so the caller adds no message
// of its own.
int chooseFile(int argc, char** argv, std::string* file) {
  if (argc > 2) {
    PrintMessage(22);
    return 1;
  }
  if (argc == 1) return newestFile("", file);
  std::string a = argv[1];
  // Four characters are the minimum because at least one must follow "/p:"; path.back() below
  // relies on a path that isn't empty.
  if (a.size() < 4 || a[0] != '/' || (a[1] != 'p' && a[1] != 'P') || a[2] != ':') {
    PrintMessage(21, {"1"});
    return 1;
  }
  std::string path = a.substr(3);
  // newestFile puts the file name straight after this text, so it must end in a colon or
  // backslash. A bare drive such as "D:" qualifies; a directory found further down gets its
  // backslash added first.
  if ((path.size() == 2 && path[1] == ':') || path.back() == '\\') return newestFile(path, file);
  std::string local;
  bool parentMissing = false;
  uint32_t error = UtilityLocalPath(path, &local, &parentMissing);
  HostFileStatus status;
  if (!error) error = hostPathStatus(local.c_str(), &status);
  if (error == 0) {
    if (status.attributes & HOST_ATTR_DIRECTORY) return newestFile(path + "\\", file);
    *file = path;
    return 0;
  }
  if (error == HOST_ERROR_FILENAME_EXCED_RANGE) {
    PrintMessage(21, {"1"});
    return 1;
  }
  // This test must precede the one for error 2 alone, or a path in a missing directory would get
  // the extension added and be returned as a success.
  if ((error == 2 || error == 3) && parentMissing) {
    PrintMessage(24, {path});
    return 1;
  }
  if (error == 2) {
    if (path.find('.') != std::string::npos) {
      PrintMessage(23, {path});
      return 1;
    }
    *file = path + SharedFileConstants::StatisticsExtension;
    // The extended name isn't looked up here; if it doesn't exist either, listFile reports the
    // failed read.
    return 0;
  }
  PrintMessage(30, {path});
  return 1;
}

void printRow(const char* label, uint16_t first, uint16_t second) {
  std::string line(LINE_WIDTH, ' ');
  line.replace(0, std::strlen(label), label);
  std::string a = std::to_string(first), b = std::to_string(second);
  line.replace(FIRST_COLUMN, a.size(), a);
  line.replace(SECOND_COLUMN, b.size(), b);
  // Cuts the blanks after the second number: a second counter of 7 leaves a line of 44 characters.
  line.resize(SECOND_COLUMN + b.size());
  PrintMessage(54, {line});
}

void printEntry(const StatisticsCounters& c, uint32_t message, const std::string& label) {
  bool any = false;
  for (uint16_t v : c.counters) any = any || v != 0;
  if (!any) return;
  PrintLineEnd();
  PrintMessage(message, {label});
  PrintLineEnd();
  PrintMessage(53);
  for (int row = 0; row < 6; ++row) printRow(ROW_LABELS[row], c.counters[2 * row], c.counters[2 * row + 1]);
  PrintLineEnd();
}

int listFile(const std::string& file) {
  std::vector<uint8_t> bytes;
  if (uint32_t error = ReadWholeFile(file, &bytes)) return ReportSystemError(error, file);
  PrintLineEnd();
  PrintMessage(50, {file});
  // The count and every entry must lie inside the file: a cut file is damaged, never read past.
  if (bytes.size() < 2) {
    PrintMessage(28, {file});
    return 1;
  }
  // The count is stored low byte first: 03 00 means three entries with an id.
  uint16_t listed = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  size_t at = 2;
  uint32_t session = 0;
  while (at < bytes.size()) {
    bool withId = listed > 0;
    size_t entry = (withId ? STATISTICS_ID_BYTES : 0) + sizeof(StatisticsCounters);
    // Compares with the bytes left, which can't wrap because the loop guarantees at <
    // bytes.size().
    if (bytes.size() - at < entry) {
      PrintMessage(28, {file});
      return 1;
    }
    StatisticsCounters c;
    // The counters are the tail of both kinds of entry, so one offset from the entry's end serves
    // with or without an id.
    std::memcpy(&c, &bytes[at + entry - sizeof c], sizeof c);
    if (withId) {
      printEntry(c, 51, std::string(reinterpret_cast<const char*>(&bytes[at]), 2));
      --listed;
    } else {
      // The number advances even when printEntry skips a slot whose counters are all 0, so printed
      // numbers stay true slot positions.
      printEntry(c, 52, std::to_string(session++));
    }
    at += entry;
  }
  // Catches a file that ends exactly between entries but too early: a count of 3 with two entries
  // leaves listed at 1.
  if (listed > 0) {
    PrintMessage(28, {file});
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ShowBanner();
  std::string file;
  int rc = chooseFile(argc, argv, &file);
  if (rc == 0) rc = listFile(file);
  std::fflush(stdout);
  return rc;
}
