// PERCOL: applies one installation's variable parameters, from the statement "LANCONFG" of
// "PERCOL.SPC" in the current directory, to its configuration files: NAME into "GALT#GDT"
// (in the directory of the path table "GALTPATH.DAT"), SUFFIX into the last field of
// "lan.cfg" and "gwy.cfg", IDW385 into "DEVSPKV.TAB". After full success the parameter file
// is kept as "PERCOL.OLD" (written and synced first) and "PERCOL.SPC" is deleted.
// Names are Windows names, found without regard to case through the files layer.
// Exit 0 (also when there is no "PERCOL.SPC"), or the status of the first failure.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "host/datafiles.h"
#include "host/files.h"
#include "host/paths.h"

namespace {

// Runs as a chain of steps joined by one integer status: zero lets the next step run, anything
// else skips the rest and becomes the exit code. The parameter file is read whole, reduced to a
// single compact statement and searched once per parameter, which fills blank-padded fields and
// their flags in Parameters. Each flagged field is then written over bytes of fixed place and
// width in its target file. Because the parameter file goes last and every patch puts the same
// bytes in the same place, a run that failed halfway can be repeated.
constexpr int STATUS_PARAMETER_FILE = 1;
constexpr int STATUS_PATH_TABLE = 2;
constexpr int STATUS_NAME_FILE = 3;
constexpr int STATUS_SUFFIX = 4;
constexpr int STATUS_DEVICE_TABLE = 5;
constexpr int STATUS_NO_SUFFIX_FIELD = 6;
constexpr int STATUS_KEEPING = 7;  // "PERCOL.OLD" not written or "PERCOL.SPC" not deleted

constexpr size_t MAX_LINE = 255;
constexpr size_t MAX_STATEMENT = 4095;
constexpr size_t MAX_KEYWORD = 8;
// Counts the separator too, so a parameter name has at most 7 characters.
constexpr size_t NAME_LOOKBACK = 8;
// Record i starts at 40 * i. The header takes the place of record 0, so the entries begin at byte
// 40.
constexpr uint32_t PATH_RECORD = 40;
constexpr uint32_t NAME_OFFSET = 1024;
constexpr const char* PATH_KEY = "SMGR    03";

// The character arrays are fixed fields without a terminating zero, and each holds a value only
// when its flag is set.
struct Parameters {
  bool nameGiven = false, suffixGiven = false, deviceGiven = false;
  char name[8], suffix[8], device[2];
  std::string lastSearch;  // the parameter whose search began last
  std::string parameterFile;  // the file's bytes, kept as "PERCOL.OLD"
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The Linux path of a Windows name; "" when the files layer refuses it.
std::string linuxPath(const std::string& windowsName) {
  std::string path;
  return hostPathToLinux(windowsName.c_str(), &path) == 0 ? path : "";
}

// Present: the file opens for reading, or is held by another open that shares nothing.
bool present(const std::string& path) {
  // Error 32 counts as present so that a file in use is not taken for a missing one: a parameter
  // file held elsewhere then ends in a status instead of a quiet exit 0, and a held "gwy.cfg" is
  // not skipped.
  HostOpenMode mode;
  int handle = -1;
  uint32_t error = hostFileOpen(path.c_str(), mode, &handle, nullptr);
  if (error == 0) hostFileClose(handle);
  return error == 0 || error == 32;
}

uint32_t openForUpdate(const std::string& path, int* handle) {
  HostOpenMode mode;
  mode.access = HOST_ACCESS_READ | HOST_ACCESS_WRITE;
  return hostFileOpen(path.c_str(), mode, handle, nullptr);
}

// Reads until a read delivers zero bytes. After a read error the result is false, though bytes may
// already hold the beginning of the file.
bool readWhole(const std::string& path, std::string* bytes) {
  HostOpenMode mode;
  int handle = -1;
  if (hostFileOpen(path.c_str(), mode, &handle, nullptr) != 0) return false;
  char buffer[4096];
  uint32_t done = 0;
  bool ok = true;
  bytes->clear();
  while ((ok = hostFileRead(handle, buffer, sizeof buffer, &done) == 0) && done > 0) bytes->append(buffer, done);
  hostFileClose(handle);
  return ok;
}

// ---- The statement ----

// Removes comments from line; *inComment carries an open comment to the next line.
std::string withoutComments(const std::string& line, bool* inComment) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (*inComment) {
      if (line.compare(i, 2, "*/") == 0) *inComment = false, ++i;
    } else if (line.compare(i, 2, "/*") == 0) {
      *inComment = true, ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Brings one line to the form the search expects: upper case outside quotes, no tabs or line ends,
// and no space at the start, at the end or beside a separator. " name = ab , suffix = c" becomes
// "NAME=AB,SUFFIX=C". False when a quote opened on the line is not closed on it.
bool compact(const std::string& text, std::string* out) {
  bool quoted = false;
  out->clear();
  for (char c : text) {
    if (c == '\t' || isLineEnd(c)) continue;
    if (c == ' ') {
      if (!out->empty() && !std::strchr("()=, ", out->back())) *out += ' ';
      continue;
    }
    // Runs of spaces were already reduced to one, so removing a single character is enough.
    if (std::strchr(")=,", c) && !out->empty() && out->back() == ' ') out->pop_back();
    if (c == '"') quoted = !quoted;
    *out += quoted ? c : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!out->empty() && out->back() == ' ') out->pop_back();
  return !quoted;
}

// The parameter file's text in lines of at most MAX_LINE characters, a longer one in pieces.
bool buildStatement(const std::string& text, std::string* keyword, std::string* statement) {
  // Both results are appended to, so the caller must pass them in empty.
  bool inComment = false, found = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - at > MAX_LINE) end = at + MAX_LINE;
    std::string line = withoutComments(text.substr(at, end - at), &inComment);
    at = end;
    size_t i = 0;
    // Until the keyword is found, text in the first column counts as a label and is skipped, so
    // the keyword needs a blank or a label before it. Lines that yield no keyword are passed over.
    // Once it is found, later lines are parameter text from their first column.
    if (!found) {
      if (i < line.size() && !isBlank(line[i]))
        while (i < line.size() && !isBlank(line[i])) ++i;  // a label
      while (i < line.size() && isBlank(line[i])) ++i;
      while (i < line.size() && !isBlank(line[i]) && !isLineEnd(line[i])) {
        if (keyword->size() == MAX_KEYWORD) return false;
        *keyword += line[i++];
      }
      if (keyword->empty()) continue;
      found = true;
    }
    std::string rest;
    if (!compact(line.substr(i), &rest)) return false;
    // The space marks a line that ended without a comma. It is taken back if the next text starts
    // with one, so "NAME=AB" followed by ",SUFFIX=C" joins to "NAME=AB,SUFFIX=C"; otherwise it
    // stays and the check for inner spaces below refuses the statement.
    if (!rest.empty() && rest.back() != ',') rest += ' ';
    if (!rest.empty() && rest[0] == ',' && !statement->empty() && statement->back() == ' ')
      statement->pop_back();
    *statement += rest;
    if (statement->size() > MAX_STATEMENT) return false;
  }
  if (!statement->empty() && statement->back() == ' ') statement->pop_back();
  bool quoted = false;
  for (char c : *statement) {
    if (c == '"') quoted = !quoted;
    if (c == ' ' && !quoted) return false;
  }
  // The keyword was stored as written, hence the comparison without regard to case. A file without
  // any keyword gives eight blanks here and is refused.
  std::string padded = *keyword;
  padded.resize(MAX_KEYWORD, ' ');
  return strcasecmp(padded.c_str(), "LANCONFG") == 0;
}

bool valueCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("#$%@", c);
}

// A parameter that is not given is allowed and leaves its target alone; a failed search refuses
// the whole parameter file.
enum SearchResult { SEARCH_NOT_GIVEN, SEARCH_FOUND, SEARCH_FAILED };

// Goes from one equals sign to the next and looks backwards from each for the start of the name.
// In "NAME=AB,SUFFIX=C" the sign at 4 yields NAME; the one at 14 meets the comma at 7 and yields
// SUFFIX with the value "C". The first match counts, later duplicates are not looked at, and names
// other than the wanted one are passed over.
SearchResult findParameter(const std::string& statement, const char* wanted, std::string* value) {
  for (size_t equals = statement.find('='); equals != std::string::npos;
       equals = statement.find('=', equals + 1)) {
    size_t start = std::string::npos;
    for (size_t back = 1; back <= NAME_LOOKBACK; ++back) {
      // No separator before the start of the statement: the name is its first word.
      if (back > equals) { start = 0; break; }
      char c = statement[equals - back];
      if (c == ',' || c == ' ') { start = equals - back + 1; break; }
    }
    // An overlong name fails the search even if it is not the wanted one, provided it stands
    // before it.
    if (start == std::string::npos) return SEARCH_FAILED;
    std::string name = statement.substr(start, equals - start);
    name.resize(8, ' ');
    if (strcasecmp(name.c_str(), wanted) != 0) continue;
    size_t end = statement.find(',', equals + 1);
    *value = statement.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
    for (char c : *value)
      if (!valueCharacter(c)) return SEARCH_FAILED;
    return SEARCH_FOUND;
  }
  return SEARCH_NOT_GIVEN;
}

// One parameter into its blank-padded field; false for a failure of the statement.
bool takeParameter(const std::string& statement, const char* wanted, size_t minLength, size_t width,
                   bool* given, char* field, std::string* lastSearch) {
  *lastSearch = wanted;
  std::string value;
  SearchResult result = findParameter(statement, wanted, &value);
  if (result == SEARCH_FAILED) return false;
  if (result == SEARCH_NOT_GIVEN) return true;
  // An empty value passes where minLength is 0, so "NAME=" gives a field of eight blanks. IDW385
  // must have exactly two characters.
  if (value.size() > width || value.size() < minLength) return false;
  std::memset(field, ' ', width);
  std::memcpy(field, value.data(), value.size());
  *given = true;
  return true;
}

// 0 with the parameters read, -1 when there is no parameter file, else a status.
int readParameterFile(Parameters* p) {
  std::string path = linuxPath("PERCOL.SPC");
  // A missing file means there is nothing to apply, which main turns into exit code 0.
  if (path.empty() || !present(path)) return -1;
  if (!readWhole(path, &p->parameterFile)) return STATUS_PARAMETER_FILE;
  std::string keyword, statement;
  if (!buildStatement(p->parameterFile, &keyword, &statement)) return STATUS_PARAMETER_FILE;
  // The order matters for the message: the first failure ends the chain, and lastSearch then names
  // the parameter at fault. If the statement itself was refused, lastSearch is still empty.
  if (!takeParameter(statement, "NAME    ", 0, 8, &p->nameGiven, p->name, &p->lastSearch) ||
      !takeParameter(statement, "SUFFIX  ", 0, 8, &p->suffixGiven, p->suffix, &p->lastSearch) ||
      !takeParameter(statement, "IDW385  ", 2, 2, &p->deviceGiven, p->device, &p->lastSearch))
    return STATUS_PARAMETER_FILE;
  if (!p->nameGiven && !p->suffixGiven && !p->deviceGiven) return STATUS_PARAMETER_FILE;
  return 0;
}

// ---- The files ----

bool pathValid(const std::string& path) {
  // Accepts a drive root followed by up to three directories of 1 to 8 characters, each closed by
  // a backslash. "C:\GALT\DATA\" passes and "C:\GALT" does not, because the caller appends the
  // file name directly. Letters in directory names must be upper case already.
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      path[2] != '\\')
    return false;
  int components = 0;
  size_t length = 0;
  for (size_t i = 3; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '\\') {
      if (length == 0 || ++components > 3) return false;
      length = 0;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("#$%@", c) ||
               c == 165 || c == 225) {
      if (++length > 8) return false;
    } else {
      return false;
    }
  }
  return length == 0;
}

// A field of the table from offset: at most width bytes, ended by a zero byte or behind a
// line end.
std::string tableText(const std::string& table, size_t offset, size_t width, bool zeroEnds) {
  std::string out;
  // Reading stops at the end of the table, so a record beyond it gives a short or empty text that
  // matches no key.
  for (size_t i = offset; i < table.size() && i < offset + width; ++i) {
    if (zeroEnds && table[i] == '\0') break;
    out += table[i];
    if (table[i] == '\n') break;
  }
  return out;
}

bool readPathTable(std::string* directory) {
  std::string table;
  std::string path = linuxPath("GALTPATH.DAT");
  if (path.empty() || !readWhole(path, &table)) return false;
  if (table.size() < 6 || table.compare(0, 4, "PATH") != 0) return false;
  // The count is stored low byte first: the bytes 03 00 mean three records, at 40, 80 and 120.
  uint32_t count = static_cast<uint8_t>(table[4]) | (static_cast<uint8_t>(table[5]) << 8);
  for (uint32_t i = 1; i <= count; ++i) {
    if (tableText(table, size_t(PATH_RECORD) * i, 10, false) != PATH_KEY) continue;
    std::string field = tableText(table, size_t(PATH_RECORD) * i + 10, 30, true);
    for (char& c : field) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t first = field.find_first_not_of(" \r\n"), last = field.find_last_not_of(" \r\n");
    *directory = first == std::string::npos ? "" : field.substr(first, last - first + 1);
    // The first record with the key decides; if its path is invalid, no later record is tried.
    return pathValid(*directory);
  }
  return false;
}

// True only when all the bytes were written and the flush succeeded too.
bool writeAt(int handle, uint64_t offset, const char* bytes, uint32_t length) {
  uint64_t position = 0;
  uint32_t done = 0;
  return hostFileSeek(handle, int64_t(offset), 0, &position) == 0 &&
         hostFileWrite(handle, bytes, length, &done) == 0 && done == length && hostFileFlush(handle) == 0;
}

int writeName(const Parameters& p) {
  std::string directory;
  if (!readPathTable(&directory)) return STATUS_PATH_TABLE;
  std::string path = linuxPath(directory + "GALT#GDT");
  int handle = -1;
  if (path.empty() || !present(path) || openForUpdate(path, &handle) != 0) return STATUS_NAME_FILE;
  bool ok = writeAt(handle, NAME_OFFSET, p.name, 8);
  hostFileClose(handle);
  return ok ? 0 : STATUS_NAME_FILE;
}

// The last 15 bytes of an open file: "SUFFIX=" and the suffix.
int patchSuffixField(int handle, const char* suffix) {
  HostFileStatus status;
  // 15 bytes are 7 for "SUFFIX=" and 8 for the value, so a shorter file cannot hold the field.
  if (hostFileStatus(handle, &status) != 0 || status.size < 15) return STATUS_SUFFIX;
  uint64_t position = 0;
  char field[14];
  uint32_t done = 0;
  if (hostFileSeek(handle, int64_t(status.size - 15), 0, &position) != 0 ||
      hostFileRead(handle, field, sizeof field, &done) != 0)
    return STATUS_SUFFIX;
  const void* lineEnd = std::memchr(field, '\n', done);
  if (lineEnd) done = uint32_t(static_cast<const char*>(lineEnd) - field + 1);
  if (done < 7 || std::memcmp(field, "SUFFIX=", 7) != 0) return STATUS_NO_SUFFIX_FIELD;
  char replaced[15];
  std::memcpy(replaced, "SUFFIX=", 7);
  std::memcpy(replaced + 7, suffix, 8);
  // The file is cut before the field and grows back to its old length: with 200 bytes it is cut to
  // 185 and 15 are written. A line end inside those last 15 bytes is replaced along with the old
  // suffix.
  if (hostFileSetSize(handle, status.size - 15) != 0 || !writeAt(handle, status.size - 15, replaced, 15))
    return STATUS_SUFFIX;
  return 0;
}

// The optional flag excuses only a missing file; one that is there but cannot be opened or lacks
// the field still fails.
int patchSuffixFile(const char* name, bool optional, const char* suffix) {
  std::string path = linuxPath(name);
  bool there = !path.empty() && present(path);
  if (!there) return optional ? 0 : STATUS_SUFFIX;
  int handle = -1;
  if (openForUpdate(path, &handle) != 0) return STATUS_SUFFIX;
  int status = patchSuffixField(handle, suffix);
  hostFileClose(handle);
  return status;
}

int patchSuffix(const Parameters& p) {
  if (int status = patchSuffixFile("lan.cfg", false, p.suffix)) return status;
  return patchSuffixFile("gwy.cfg", true, p.suffix);
}

int patchDeviceTable(const Parameters& p) {
  std::string path = linuxPath("DEVSPKV.TAB");
  int handle = -1;
  if (path.empty() || !present(path) || openForUpdate(path, &handle) != 0) return STATUS_DEVICE_TABLE;
  uint64_t position = 0;
  char tag[4];
  uint32_t done = 0;
  // The tag at bytes 30 to 33 is checked first, so a table with anything else there is left
  // unchanged. The two characters go directly behind it, at 34 and 35.
  bool ok = hostFileSeek(handle, 30, 0, &position) == 0 && hostFileRead(handle, tag, 4, &done) == 0 &&
            done == 4 && std::memcmp(tag, "W385", 4) == 0 && writeAt(handle, 34, p.device, 2);
  hostFileClose(handle);
  return ok ? 0 : STATUS_DEVICE_TABLE;
}

// The parameter file is deleted only once its copy is on the disk.
int keepParameterFile(const Parameters& p) {
  std::string old = linuxPath("PERCOL.OLD"), spc = linuxPath("PERCOL.SPC");
  const HostFileMethods* files = hostFiles();
  int handle = -1;
  if (old.empty() || spc.empty() || files->open(old.c_str(), HOST_FILE_CREATE, &handle) != 0)
    return STATUS_KEEPING;
  uint32_t done = 0;
  bool ok = files->writeAt(handle, p.parameterFile.data(), uint32_t(p.parameterFile.size()), 0, &done) == 0 &&
            done == p.parameterFile.size() && files->sync(handle) == 0;
  // The close stands first in the condition so that the handle is released even after a failed
  // write, and a failing close also keeps the parameter file from being deleted.
  ok = files->close(handle) == 0 && ok;
  if (!ok || hostRemoveFile(spc.c_str()) != 0) return STATUS_KEEPING;
  return 0;
}

int fail(int status, const Parameters& p) {
  if (status == STATUS_PARAMETER_FILE)
    std::printf("\nRC=89-%d %s\n", status, p.lastSearch.c_str());
  else if (status == STATUS_KEEPING)
    std::printf("\nRC=89-%d PERCOL.SPC kept: PERCOL.OLD not written or PERCOL.SPC not deleted\n", status);
  else
    std::printf("\nRC=89-%d\n", status);
  return status;
}

}  // namespace

int main() {
  static Parameters p;
  int status = readParameterFile(&p);
  if (status < 0) return 0;
  if (status == 0 && p.nameGiven) status = writeName(p);
  if (status == 0 && p.suffixGiven) status = patchSuffix(p);
  if (status == 0 && p.deviceGiven) status = patchDeviceTable(p);
  // Must stay last: deleting the parameter file earlier would leave nothing to repeat a failed run
  // with.
  if (status == 0) status = keepParameterFile(p);
  return status == 0 ? 0 : fail(status, p);
}
