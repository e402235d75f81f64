// The shared-file server's start-up configuration (see configuration.h).
#include "sharedfile/server/configuration.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sharedfile/server/constants.h"
#include "sharedfile/server/definitions.h"

namespace {

// Low byte first, assembled byte by byte so that neither the host's byte order nor the alignment
// of the pointer matters.
uint16_t word16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// A configuration file read through the file layer; closed (and out of the window) when done.
struct ConfigFile {
  // The layer is borrowed and must outlive this object, whose destructor still uses it. The block
  // is prepared in the constructor, so open comes before read or sizeInUnits.
  FileLayer* layer;
  FileControlBlock block;
  ConfigFile(FileLayer* l, const std::string& name) : layer(l) {
    PrepareFileBlock(&block, name.c_str(), FILE_ORDINARY, true);
  }
  ~ConfigFile() { CloseFile(layer, &block); }
  // 0, a missing-file error, or STARTUP_FILE_ERROR.
  uint32_t open(uint16_t unitSize) {
    uint32_t error = OpenExisting(layer, &block, unitSize);
    // A missing file keeps the layer's own error, so a caller can treat absence differently from a
    // broken read. Once the layer has recorded a fatal code, even a missing file is reported as
    // STARTUP_FILE_ERROR.
    if (error && IsMissingFileError(error) && layer->fatalCode == 0) return error;
    return error ? static_cast<uint32_t>(STARTUP_FILE_ERROR) : 0u;
  }
  // Reads count units at unit; a short read is the layer's error 222, fatal at start-up.
  uint32_t read(uint32_t unit, void* buffer, uint32_t count) {
    // The unit is the size given to open: a byte offset for files opened with 1, a record number
    // for those opened with a record size.
    return SeekAndRead(layer, &block, unit, buffer, count) ? static_cast<uint32_t>(STARTUP_FILE_ERROR) : 0u;
  }
  uint32_t sizeInUnits(uint32_t* units) {
    return FileSizeInUnits(layer, &block, units, nullptr) ? static_cast<uint32_t>(STARTUP_FILE_ERROR) : 0u;
  }
};

std::string configFileName(const SharedFileConfiguration* cfg, const char* extension) {
  std::string name = std::string(cfg->settings.configurationName) + extension;
  return cfg->startDirectory.empty() ? name : cfg->startDirectory + "/" + name;
}

std::string servicesFileName(const SharedFileConfiguration* cfg) {
  const char* name = SharedFileConstants::ServicesFile;
  return cfg->startDirectory.empty() ? name : cfg->startDirectory + "/" + name;
}

// Stores the text and hands the code back, so a failure can be returned in one statement.
// STARTUP_FILE_ERROR is returned without passing through here and leaves the report as it was.
uint32_t fail(SharedFileConfiguration* cfg, uint32_t code, const std::string& text) {
  cfg->report = text;
  return code;
}

// A name field up to its first blank or NUL.
std::string fieldName(const uint8_t* at, size_t width) {
  size_t n = 0;
  while (n < width && at[n] != ' ' && at[n] != '\0') ++n;
  return std::string(reinterpret_cast<const char*>(at), n);
}

// The target must have room for 9 bytes; a longer name is cut to 8 characters and the terminator
// is still written.
void copyName(char* out, const std::string& name) {
  std::snprintf(out, 9, "%s", name.c_str());
}

bool parseDigits(const char* text, uint32_t* value) {
  size_t n = std::strlen(text);
  // Five digits give at most 99999, so the sum cannot overflow. Signs, blanks and an empty text
  // are refused, and *value is written only on success.
  if (n < 1 || n > 5) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  *value = v;
  return true;
}

uint32_t numericSwitch(ServerSettings* s, char letter, uint32_t n) {
  switch (letter) {
    case 'A':
      if (n > 999) return STARTUP_BAD_SWITCH;
      s->takeoverDelay = static_cast<uint16_t>(n);
      return 0;
    case 'B': {
      // The limit works out as n + 30 > 998, so 968 is the largest n accepted.
      if (n + 2 * BASE_PAGE_BUFFERS - 128 > 998) return STARTUP_BAD_SWITCH;
      // n counts half buffers on top of the current number: 100 gives 79 + 50 = 129. From 840 on
      // the result stays at the cap of 499, so a larger accepted n is not an error.
      uint32_t total = s->pageBuffers + n / 2;
      s->pageBuffers = static_cast<uint16_t>(total > MAX_PAGE_BUFFERS ? MAX_PAGE_BUFFERS : total);
      return 0;
    }
    case 'F':
      if (n < 10 || n > 245) return STARTUP_BAD_SWITCH;
      s->openFileLimit = static_cast<uint16_t>(n);
      return 0;
    case 'L':
      if (n > 3) return STARTUP_BAD_SWITCH;
      s->journalMode = static_cast<uint8_t>(n);
      return 0;
    case 'P':
      if (n < 1 || n > MAX_SLOTS) return STARTUP_BAD_SWITCH;
      s->minimumWorkstationSlots = static_cast<uint16_t>(n);
      return 0;
    case 'S':
      // This bounds the session slots alone. Their sum with the workstation slots is checked in
      // LoadWorkstationTable, because the services file can still raise the workstation part.
      if (n > MAX_SLOTS) return STARTUP_BAD_SWITCH;
      s->sessionSlots = static_cast<uint16_t>(n);
      return 0;
    case 'T':
      if (n < 256 || n > 32767) return STARTUP_BAD_SWITCH;
      s->traceRingSize = static_cast<uint16_t>(n);
      return 0;
    case 'W':
      // Mode 1 is set by the letter without a value, so a number can choose only 2 or 3.
      if (n < 2 || n > 3) return STARTUP_BAD_SWITCH;
      s->duplicateKeyMode = static_cast<uint8_t>(n);
      return 0;
    default:
      return STARTUP_BAD_SWITCH;
  }
}

// Accepts one argument with or without the leading slash, in either letter case. Letters that
// stand alone are settled first, then C and X with their text values, and the rest goes to
// numericSwitch as a number.
uint32_t parseSwitch(ServerSettings* s, const char* argument, bool* seen) {
  const char* p = argument[0] == '/' ? argument + 1 : argument;
  // The cast is needed because a negative char is not a valid argument for isalpha. The test also
  // comes before the letter is used as an index into seen.
  if (!std::isalpha(static_cast<unsigned char>(p[0]))) return STARTUP_BAD_SWITCH;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  // Each letter may appear once on the command line, whatever its form: "/W" followed by "/W:2"
  // fails on the second.
  if (seen[letter - 'A']) return STARTUP_BAD_SWITCH;
  seen[letter - 'A'] = true;
  if (p[1] == '\0') {
    switch (letter) {
      case 'E': s->writeStatistics = true; return 0;
      case 'N': s->freeChainCheck = false; return 0;
      case 'O': s->noPairWait = true; return 0;
      case 'R': s->rebuildIndexes = true; return 0;
      case 'W': s->duplicateKeyMode = 1; return 0;
      default: return STARTUP_BAD_SWITCH;
    }
  }
  // The colon is optional: "/P:20" and "P20" both leave "20" here.
  const char* rest = p[1] == ':' ? p + 2 : p + 1;
  size_t length = std::strlen(rest);
  if (length == 0) return STARTUP_BAD_SWITCH;
  if (letter == 'C') {
    if (length > 8) return STARTUP_BAD_SWITCH;
    // Runs to i == length so that the terminator is copied too; with at most 8 characters it lands
    // within the 9-byte field.
    for (size_t i = 0; i <= length; ++i) {
      s->configurationName[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[i])));
    }
    return 0;
  }
  if (letter == 'X') {
    // The two characters keep their case, unlike the configuration name. Giving a suffix also
    // turns pairing off.
    if (length != 2) return STARTUP_BAD_SWITCH;
    s->instanceSuffix[0] = rest[0];
    s->instanceSuffix[1] = rest[1];
    s->instanceSuffix[2] = '\0';
    s->pairing = false;
    return 0;
  }
  uint32_t n = 0;
  if (!parseDigits(rest, &n)) return STARTUP_BAD_SWITCH;
  return numericSwitch(s, letter, n);
}

}  // namespace

// Takes the directory from the environment when it is usable and otherwise from the built-in
// default, then appends the file name. Existence of the directory is not tested here.
std::string SpecialFilePath(const char* variable, const char* fileName) {
  const char* value = std::getenv(variable);
  std::string directory = SharedFileConstants::DefaultDirectory;
  if (value) {
    while (*value == ' ') ++value;
    size_t n = std::strlen(value);
    // Leading blanks do not count towards the 66 characters. An empty or longer value is ignored
    // as a whole rather than cut, which would name a different directory.
    if (n > 0 && n <= 66) directory = value;
  }
  if (directory.back() != '\\') directory += '\\';
  return directory + fileName;
}

// Applies the arguments from left to right and stops at the first bad one, with that argument as
// the report. Settings changed by earlier arguments stay changed. The two lock index names are
// built only after the switches have been accepted.
uint32_t ParseServerSwitches(SharedFileConfiguration* cfg, int argc, const char* const* argv) {
  // Shared by the whole loop, which is how parseSwitch notices a repeated letter.
  bool seen[26] = {};
  for (int i = 1; i < argc; ++i) {
    if (parseSwitch(&cfg->settings, argv[i], seen) != 0) {
      return fail(cfg, STARTUP_BAD_SWITCH, argv[i]);
    }
  }
  std::snprintf(cfg->lockIndexNames[0], FILE_NAME_SIZE, "%s",
                SpecialFilePath(SharedFileConstants::LocksPathVariable,
                                SharedFileConstants::LockIndexFile1).c_str());
  std::snprintf(cfg->lockIndexNames[1], FILE_NAME_SIZE, "%s",
                SpecialFilePath(SharedFileConstants::LocksPathVariable,
                                SharedFileConstants::LockIndexFile2).c_str());
  return 0;
}

uint16_t CollatingChecksum(const uint8_t* table) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i < COLLATING_TABLE_SIZE; ++i) {
    // The shift makes the sum depend on position: a byte of 3 at index 9 adds 3 << 1 = 6, at index
    // 8 it adds 3. The sum wraps at 16 bits.
    sum = static_cast<uint16_t>(sum + (table[i] << (i % 8)));
  }
  return sum;
}

// The slot's extension must already be set, which LoadWorkstationTable does. Results 98 and 99 are
// not start-up codes; the caller decides whether they are failures and writes the report.
uint32_t LoadCollatingFile(SharedFileConfiguration* cfg, uint32_t slot) {
  CollatingSlot& s = cfg->collating[slot];
  ConfigFile file(cfg->files, configFileName(cfg, s.extension));
  uint32_t error = file.open(1);
  if (error == STARTUP_FILE_ERROR) return error;
  // What open returns besides 0 and STARTUP_FILE_ERROR is a missing file.
  if (error) return 98;
  // Only the header and the table are read; a file that ends before them is a short read.
  uint8_t header[COLLATING_HEADER_SIZE];
  if ((error = file.read(0, header, sizeof header)) != 0) return error;
  if (std::memcmp(header, SharedFileConstants::CollatingMagic, 4) != 0) return 99;
  if ((error = file.read(COLLATING_HEADER_SIZE, s.table, COLLATING_TABLE_SIZE)) != 0) return error;
  // Marked loaded only after both reads have succeeded, so a slot that failed is tried again by
  // the next key that names it.
  s.state = 0;
  s.checksum = CollatingChecksum(s.table);
  return 0;
}

// Builds the workstation slots from the services file and prepares the collating slots. It must
// run before the definitions are loaded, since they depend on slotCount and on the slots'
// extensions.
uint32_t LoadWorkstationTable(SharedFileConfiguration* cfg) {
  ServerSettings& s = cfg->settings;
  uint32_t entries = 0;
  std::vector<WorkstationEntry> listed;
  {
    ConfigFile file(cfg->files, servicesFileName(cfg));
    uint32_t error = file.open(1);
    if (error == STARTUP_FILE_ERROR) return error;
    // A missing services file is accepted: there are then no listed entries and the table consists
    // of empty slots.
    if (error == 0) {
      uint8_t magic[4];
      if ((error = file.read(0, magic, 4)) != 0) return error;
      if (std::memcmp(magic, SharedFileConstants::ServicesMagic, 4) != 0) {
        return fail(cfg, STARTUP_BAD_SERVICES, SharedFileConstants::ServicesFile);
      }
      // Sections run to the end of the file; one that is cut short is a read past it.
      uint32_t size = 0;
      if ((error = file.sizeInUnits(&size)) != 0) return error;
      // After the 4-byte magic come sections: an 8-byte name, 7-byte entries, and a single 0xFF
      // byte as the end. With one entry, the first section has its name at 4, the entry at 12, the
      // end mark at 19, and the next section starts at 20.
      uint32_t at = 4;
      bool found = false;
      while (!found && at < size) {
        uint8_t name[8];
        if ((error = file.read(at, name, 8)) != 0) return error;
        at += 8;
        // Only the first 6 of the 8 name bytes are compared, so the last two may hold anything.
        // The search ends with the first section that matches.
        found = std::memcmp(name, "RECSRV", 6) == 0;
        // Sections carry no length, so the entries of a section that is not wanted must be walked
        // as well to find the next one.
        for (;;) {
          uint8_t entry[7];
          // The first byte is read alone because the end mark has no further bytes; reading 7 at
          // once could run past the end of the file.
          if ((error = file.read(at, entry, 1)) != 0) return error;
          at += 1;
          if (entry[0] == 0xFF) break;
          if ((error = file.read(at, entry + 1, 6)) != 0) return error;
          at += 6;
          if (found) {
            // Identifier bytes 'A' and '1' become 0x4131. The other five bytes of the entry are
            // not kept.
            WorkstationEntry w{static_cast<uint16_t>((entry[0] << 8) | entry[1]), 1, 0};
            listed.push_back(w);
          }
        }
      }
      entries = static_cast<uint32_t>(listed.size());
    }
  }
  // With 5 entries and a minimum of 8 there are 8 slots, the last three empty; with 12 entries
  // there are 12.
  uint32_t slots = entries > s.minimumWorkstationSlots ? entries : s.minimumWorkstationSlots;
  // Tested before the table is allocated and before slotCount is set, so later sizes per slot can
  // rely on at most 243.
  if (slots + s.sessionSlots > MAX_SLOTS) {
    return fail(cfg, STARTUP_BAD_SWITCH, "too many workstation and session slots");
  }
  cfg->workstations.assign(slots, WorkstationEntry{0, 0, 0});
  for (uint32_t i = 0; i < entries; ++i) cfg->workstations[i] = listed[i];
  cfg->slotCount = slots + s.sessionSlots;
  static const char* const extensions[COLLATING_SLOTS] = {
      ".SEQ", ".SE1", ".SE2", ".SE3", ".SE4", ".SE5", ".SE6", ".SE7",
      ".SE8", ".SE9", ".SEA", ".SEB", ".SEC", ".SED", ".SEE", ".SEF"};
  for (uint32_t i = 0; i < COLLATING_SLOTS; ++i) {
    cfg->collating[i] = CollatingSlot{};
    // Five bytes include the terminator. Slot n from 1 to 15 ends in its hexadecimal digit, and
    // slot 0 is ".SEQ".
    std::memcpy(cfg->collating[i].extension, extensions[i], 5);
  }
  // The standard table is loaded now, but its absence (98) is no error yet: ResolveKeyType reports
  // it when a key of type '1' asks for it. Slots 1 to 15 are loaded on first use.
  uint32_t loaded = LoadCollatingFile(cfg, 0);
  if (loaded == STARTUP_FILE_ERROR) return loaded;
  if (loaded == 99) return fail(cfg, STARTUP_BAD_MAGIC, configFileName(cfg, ".SEQ"));
  return 0;
}

// The double-byte pages listed here must match those in isLeadByte and isTrailByte; a page missing
// there would be stepped through one byte at a time.
uint8_t WidestCharacter(uint16_t codePage) {
  switch (codePage) {
    case 932: case 936: case 949: case 950: case 1361: return 2;
    case CODE_PAGE_UTF8: return 4;
    default: return 1;
  }
}

namespace {

bool inRange(uint8_t b, uint8_t low, uint8_t high) { return b >= low && b <= high; }

// A byte outside these ranges is a character of its own, such as the half-width katakana between
// the two ranges of 932.
bool isLeadByte(uint16_t codePage, uint8_t b) {
  switch (codePage) {
    case 932: return inRange(b, 0x81, 0x9F) || inRange(b, 0xE0, 0xFC);
    case 936: case 949: case 950: return inRange(b, 0x81, 0xFE);
    case 1361: return inRange(b, 0x84, 0xD3) || inRange(b, 0xD8, 0xF9);
    default: return false;
  }
}

// Trail bytes overlap ASCII: 0x5C, the backslash, is a valid second byte in 932. Text must
// therefore be walked from the start of a character, not searched from the middle.
bool isTrailByte(uint16_t codePage, uint8_t b) {
  switch (codePage) {
    case 932: return inRange(b, 0x40, 0x7E) || inRange(b, 0x80, 0xFC);
    case 936: return inRange(b, 0x40, 0xFE) && b != 0x7F;
    case 949: return inRange(b, 0x41, 0x5A) || inRange(b, 0x61, 0x7A) || inRange(b, 0x81, 0xFE);
    case 950: return inRange(b, 0x40, 0x7E) || inRange(b, 0xA1, 0xFE);
    case 1361: return inRange(b, 0x31, 0x7E) || inRange(b, 0x81, 0xFE);
    default: return false;
  }
}

// A UTF-8 character: its length from the first byte, its second byte within the range that
// keeps it shortest and off the surrogates, every further byte a continuation byte.
uint32_t utf8Length(const uint8_t* p, uint32_t available) {
  uint8_t b = p[0];
  // Size 0 marks a byte that cannot begin a character: a continuation byte, 0xC0 or 0xC1, or one
  // above 0xF4.
  uint32_t size = b < 0x80 ? 1 : inRange(b, 0xC2, 0xDF) ? 2 : inRange(b, 0xE0, 0xEF) ? 3 : inRange(b, 0xF0, 0xF4) ? 4 : 0;
  if (size <= 1) return size;
  // Must precede the look at p[1], which may lie beyond the available bytes.
  if (size > available) return 0;
  // E0 80 80 would spell a character that fits in one byte, so E0 needs at least A0 next; for the
  // same reason F0 needs at least 90.
  uint8_t low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  // ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000, above the last code
  // point.
  uint8_t high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (!inRange(p[1], low, high)) return 0;
  for (uint32_t i = 2; i < size; ++i)
    if (!inRange(p[i], 0x80, 0xBF)) return 0;
  return size;
}

// The code sets of a locale that the keys know, by name without '-' and '_', upper case.
struct CodeSetName {
  const char* name;
  uint16_t codePage;
};
// Entries must be in the reduced spelling or the comparison in LocaleCodePage never matches.
// GB2312 and EUC-CN can share 936, and EUC-KR 949, because those pages extend them.
const CodeSetName CODE_SETS[] = {
    {"SHIFTJIS", 932}, {"SJIS", 932},  {"CP932", 932},   {"WINDOWS31J", 932}, {"GBK", 936},
    {"CP936", 936},    {"GB2312", 936}, {"EUCCN", 936},  {"EUCKR", 949},      {"CP949", 949},
    {"UHC", 949},      {"BIG5", 950},   {"CP950", 950},  {"BIG5HKSCS", 950},  {"JOHAB", 1361},
    {"UTF8", CODE_PAGE_UTF8},
};

}  // namespace

// Returns 0 both at the end of the input and for a broken or cut character, so a caller that
// advances by the result must stop on 0. In 932, 82 A0 gives 2, 82 20 gives 0, and a lone 82 gives
// 0.
uint32_t CharacterLength(uint16_t codePage, const uint8_t* p, uint32_t available) {
  if (available == 0) return 0;
  if (codePage == CODE_PAGE_UTF8) return utf8Length(p, available);
  if (!isLeadByte(codePage, p[0])) return 1;
  return available >= 2 && isTrailByte(codePage, p[1]) ? 2 : 0;
}

uint16_t LocaleCodePage() {
  // Read without making it the process's locale: the code set is all the keys need.
  locale_t user = newlocale(LC_ALL_MASK, "", locale_t(0));
  // A locale that is not installed on the system is no start-up failure; keys are then handled as
  // single-byte.
  if (!user) return SINGLE_BYTE_CODE_PAGE;
  std::string set;
  // "EUC-KR" is reduced to "EUCKR" and found as 949. The characters are copied into set before
  // freelocale, after which the returned text may no longer be valid.
  for (const char* c = nl_langinfo_l(CODESET, user); c && *c; ++c) {
    if (*c != '-' && *c != '_') set += static_cast<char>(std::toupper(static_cast<uint8_t>(*c)));
  }
  freelocale(user);
  for (const CodeSetName& n : CODE_SETS)
    if (set == n.name) return n.codePage;
  return SINGLE_BYTE_CODE_PAGE;
}

// Must run before the definitions are loaded, because ResolveKeyType tests multiByte for keys of
// type '3'. A code page that is already set is kept and the locale is not consulted. The result is
// 0 in each case, to fit the chain in LoadConfiguration.
uint32_t SetLocaleMode(SharedFileConfiguration* cfg) {
  if (cfg->settings.codePage == CODE_PAGE_OF_LOCALE) cfg->settings.codePage = LocaleCodePage();
  cfg->widestCharacter = WidestCharacter(cfg->settings.codePage);
  cfg->multiByte = cfg->widestCharacter > 1;
  return 0;
}

// A choice is returned even when loading failed, so callers must test *code and not the result.
// Choice 1 is the standard table, 2 double-byte, 0xF1 to 0xFF a numbered table, and 0 stands for
// the remaining key types.
uint8_t ResolveKeyType(SharedFileConfiguration* cfg, uint8_t keyType, const char* name,
                       uint32_t* code) {
  *code = 0;
  if (keyType == '1') {
    if (cfg->collating[0].state != 0) {
      *code = fail(cfg, STARTUP_COLLATING_MISSING, configFileName(cfg, ".SEQ"));
    }
    return 1;
  }
  if (keyType == '3') {
    if (!cfg->multiByte) *code = fail(cfg, STARTUP_DOUBLE_BYTE, name);
    return 2;
  }
  if (keyType >= 0xF1) {
    // The low four bits are the slot: 0xF3 gives slot 3 and the extension ".SE3". Later keys of
    // the same type find the slot loaded and share its table.
    uint32_t slot = keyType - 0xF0u;
    if (cfg->collating[slot].state != 0) {
      uint32_t loaded = LoadCollatingFile(cfg, slot);
      if (loaded == STARTUP_FILE_ERROR) *code = loaded;
      else if (loaded == 98) {
        *code = fail(cfg, STARTUP_COLLATING_MISSING,
                     configFileName(cfg, cfg->collating[slot].extension));
      } else if (loaded == 99) {
        *code = fail(cfg, STARTUP_BAD_MAGIC, configFileName(cfg, cfg->collating[slot].extension));
      }
    }
    // The byte itself is the choice; choiceChecksum takes it modulo 16 to get back to the slot.
    return keyType;
  }
  return 0;
}

namespace {

// The data file's directory must exist; missing levels are made one by one.
uint32_t prepareDirectory(SharedFileConfiguration* cfg, const std::string& directory) {
  FileLayer* layer = cfg->files;
  char path[FILE_NAME_SIZE + 256];
  if (!LocalPathOf(layer, directory.c_str(), path, sizeof path)) return STARTUP_DBD_MISSING;
  uint32_t error = layer->host->isDirectory(path);
  if (error == 0) return 0;
  // Results 2 and 3 lead on to creating the levels; another error means that creation is not
  // attempted.
  if (error != 2 && error != 3) return STARTUP_DBD_MISSING;
  // Skips the drive part. For "C:\A\B" the scan starts at 3 and makes "C:\A" and then "C:\A\B".
  size_t from = directory.size() >= 3 && directory[1] == ':' ? 3 : 0;
  // Runs to directory.size() inclusive, since the last level has no backslash after it.
  for (size_t at = from; at <= directory.size(); ++at) {
    if (at < directory.size() && directory[at] != '\\') continue;
    // A leading backslash would otherwise yield an empty level.
    if (at == 0) continue;
    std::string level = directory.substr(0, at);
    if (!LocalPathOf(layer, level.c_str(), path, sizeof path)) return STARTUP_DBD_MISSING;
    error = layer->host->makeDirectory(path);
    // Upper levels that exist already are also passed to makeDirectory, so 183 and 5 do not end
    // the loop.
    if (error != 0 && error != 183 && error != 5) return STARTUP_DBD_MISSING;
  }
  return 0;
}

// Decodes one descriptor in either of two forms. A nonzero key length means a simple key, with
// offset and type in the descriptor. Zero means a composite key: the type byte then holds the
// number of segments and the offset selects an extension record that describes them.
uint32_t readIndex(SharedFileConfiguration* cfg, ConfigFile* file, uint32_t fileCount,
                   const DbdIndexDescriptor& descriptor, IndexDefinition* index) {
  // Zeroes the unused segments and, for a composite key, the index's own collating choice.
  std::memset(index, 0, sizeof *index);
  copyName(index->name, fieldName(reinterpret_cast<const uint8_t*>(descriptor.name), 8));
  uint32_t keyLength = descriptor.keyLength;
  // The index layer knows kinds 0 to 3 only; any other would be neither unique nor take
  // duplicates, so a second equal key would be stored without an entry.
  if (descriptor.kind < '0' || descriptor.kind > '3') {
    return fail(cfg, STARTUP_BAD_INDEX, index->name);
  }
  index->kind = static_cast<uint8_t>(descriptor.kind - '0');
  uint32_t code = 0;
  if (keyLength > 0) {
    index->keyOffset = descriptor.keyOffset;
    index->collating = ResolveKeyType(cfg, descriptor.keyType, index->name, &code);
    if (code) return code;
  } else {
    uint32_t count = descriptor.keyType;
    // Checked before the loop, which writes one element of segments per count.
    if (count > MAX_KEY_SEGMENTS) return fail(cfg, STARTUP_BAD_INDEX, index->name);
    uint8_t extension[DBD_RECORD_SIZE];
    // Record 0 is the header and the file records follow, so extension records start at fileCount
    // + 1: with 12 files and offset 0 this is record 13.
    uint32_t record = fileCount + 1 + descriptor.keyOffset;
    if ((code = file->read(record, extension, 1)) != 0) return code;
    uint32_t offset = 32767;
    for (uint32_t j = 0; j < count; ++j) {
      DbdKeySegment d;
      std::memcpy(&d, extension + sizeof d * j, sizeof d);
      KeySegment& s = index->segments[j];
      // An unknown kind is treated as a plain segment rather than refused.
      s.kind = (d.kind >= 1 && d.kind <= 3) ? d.kind : 0;
      s.length = d.length;
      s.offset = d.offset;
      s.collating = ResolveKeyType(cfg, d.keyType, index->name, &code);
      if (code) return code;
      // Cleared for the other kinds so that a stray byte in the descriptor does not enter
      // DefinitionChecksum.
      s.fill = (s.kind == 2 || s.kind == 3) ? d.fill : 0;
      s.extra = d.extra;
      // An indicator segment adds nothing to the key length, yet its offset still counts for the
      // minimum below. A 10-byte plain segment at 4 with an indicator at 0 gives key length 10 and
      // key offset 0.
      if (s.kind != 1) keyLength += s.length;
      if (s.offset < offset) offset = s.offset;
    }
    index->segmentCount = static_cast<uint8_t>(count);
    index->keyOffset = static_cast<uint16_t>(offset);
  }
  // Also catches a composite key without segments or with indicators alone, whose length stays 0.
  // The upper limit bounds the position areas of the views.
  if (keyLength < 1 || keyLength > 255) return fail(cfg, STARTUP_BAD_INDEX, index->name);
  index->keyLength = static_cast<uint16_t>(keyLength);
  return 0;
}

// Turns one file record into a definition, making the data file's directory on the way. Lengths
// are checked before they are stored in 16-bit fields, and the indexes are read last because
// composite ones need further records from the same file.
uint32_t readFileRecord(SharedFileConfiguration* cfg, ConfigFile* file, uint32_t fileCount,
                        const uint8_t* bytes, FileDefinition* def) {
  DbdFileRecord r;
  std::memcpy(&r, bytes, sizeof r);
  std::string path = fieldName(reinterpret_cast<const uint8_t*>(r.path), sizeof r.path);
  size_t slash = path.rfind('\\');
  if (slash != std::string::npos && slash > 0) {
    std::string directory = path.substr(0, slash);
    // "C:" alone would mean the current directory of that drive, so a file at its root gets "C:\".
    if (directory.size() == 2 && directory[1] == ':') directory += '\\';
    if (prepareDirectory(cfg, directory) != 0) return fail(cfg, STARTUP_DBD_MISSING, directory);
  }
  copyName(def->name, fieldName(reinterpret_cast<const uint8_t*>(r.name), sizeof r.name));
  uint32_t recordLength = r.recordLength;
  // When the segment length is unset or zero, the record length takes its place and must pass the
  // same range check.
  uint32_t segment = r.segmentUnset == 0 ? r.segmentLength : 0;
  if (segment == 0) segment = recordLength;
  if (recordLength > 32767 || segment < DBD_MIN_SEGMENT_LENGTH || segment > DBD_MAX_SEGMENT_LENGTH)
    return fail(cfg, STARTUP_BAD_RECORD_LENGTH, def->name);
  // A segment carries its length less 5 bytes of the record. When a record would fill more than
  // 200, the segment is enlarged: record 32000 with segment 100 gives 32000 / 95 = 336, so the
  // segment becomes 160 + 5 = 165 and the quotient 200. The remainder adds one byte to round up.
  if (recordLength / (segment - 5) > 200) {
    segment = recordLength / 200 + 5 + (recordLength % 200 ? 1 : 0);
  }
  // Adds one for the remainder, and one too many for an exact multiple, so the size is an upper
  // bound. Record 500 with segment 105 gives 6 pieces and 500 + 54 = 554 bytes.
  uint32_t pieces = recordLength / (segment - 5) + 1;
  uint32_t journalRecord = recordLength + 9 * pieces;
  // Keeps the maximum over the files; LoadViewDefinitions sizes the record buffer from it.
  if (journalRecord > cfg->largestJournalRecord) cfg->largestJournalRecord = journalRecord;
  def->recordLength = static_cast<uint16_t>(recordLength);
  def->segmentLength = static_cast<uint16_t>(segment);
  uint32_t indexCount = r.indexCount;
  // The record has room for 15 descriptors; a larger count would read beyond it.
  if (indexCount > MAX_INDEXES) return fail(cfg, STARTUP_BAD_INDEX, def->name);
  def->indexCount = static_cast<uint8_t>(indexCount);
  PrepareFileBlock(&def->data.file, (path + SharedFileConstants::DataExtension).c_str());
  for (uint32_t u = 0; u < indexCount; ++u) {
    IndexDefinition* index = &def->indexes[u];
    uint32_t code = readIndex(cfg, file, fileCount, r.indexes[u], index);
    if (code) return code;
    uint32_t number = u + 1;
    // Indexes 1 to 9 give ".IX1" to ".IX9", and 10 to 15 give ".I10" to ".I15", so the extension
    // stays at three characters.
    char extension[5] = {'.', 'I', number < 10 ? 'X' : '1', static_cast<char>('0' + number % 10), 0};
    std::snprintf(index->fileName, FILE_NAME_SIZE, "%s%s", path.c_str(), extension);
  }
  return 0;
}

}  // namespace

// Reads the header record and then one record per file, in order; a file's position in fileTable
// is the number the views store. The collating slots and multiByte must be set up beforehand,
// since the keys are resolved here.
uint32_t LoadDatabaseDefinitions(SharedFileConfiguration* cfg) {
  ConfigFile file(cfg->files, configFileName(cfg, ".DBD"));
  uint32_t error = file.open(DBD_RECORD_SIZE);
  if (error == STARTUP_FILE_ERROR) return error;
  if (error) return fail(cfg, STARTUP_DBD_MISSING, file.block.fileName);
  uint8_t record[DBD_RECORD_SIZE];
  if ((error = file.read(0, record, 1)) != 0) return error;
  if (std::memcmp(record, SharedFileConstants::DatabaseMagic, 4) != 0) {
    return fail(cfg, STARTUP_BAD_MAGIC, file.block.fileName);
  }
  uint32_t count = word16(record + 8);
  // Needs both the flag in the header and no mirroring role; crossSystemIndexName is filled only
  // then.
  cfg->keepCrossSystemIndex = record[10] == '1' && cfg->settings.mirroringRole == 0;
  if (cfg->keepCrossSystemIndex) {
    std::snprintf(cfg->crossSystemIndexName, FILE_NAME_SIZE, "%s",
                  SpecialFilePath(SharedFileConstants::CrossSystemPathVariable,
                                  SharedFileConstants::CrossSystemIndexFile).c_str());
  }
  // Views hold plain pointers to these definitions, so the views must be loaded again after this.
  cfg->fileTable.clear();
  for (uint32_t i = 1; i <= count; ++i) {
    if ((error = file.read(i, record, 1)) != 0) return error;
    // Allocated singly, so a definition keeps its address while the vector grows. The nothrow form
    // turns a shortage of memory into a start-up code.
    std::unique_ptr<FileDefinition> def(new (std::nothrow) FileDefinition());
    if (!def) return fail(cfg, STARTUP_NO_MEMORY, "file table");
    if ((error = readFileRecord(cfg, &file, count, record, def.get())) != 0) return error;
    cfg->fileTable.push_back(std::move(def));
  }
  return 0;
}

// Links each view to its file and index by name and allocates its position areas, then sizes the
// shared record buffer. It needs fileTable, slotCount and largestJournalRecord from the earlier
// steps.
uint32_t LoadViewDefinitions(SharedFileConfiguration* cfg) {
  ConfigFile file(cfg->files, configFileName(cfg, ".PCB"));
  uint32_t error = file.open(PCB_RECORD_SIZE);
  if (error == STARTUP_FILE_ERROR) return error;
  if (error) return fail(cfg, STARTUP_PCB_MISSING, file.block.fileName);
  uint8_t record[PCB_RECORD_SIZE];
  if ((error = file.read(0, record, 1)) != 0) return error;
  if (std::memcmp(record, SharedFileConstants::ViewMagic, 4) != 0) {
    return fail(cfg, STARTUP_BAD_MAGIC, file.block.fileName);
  }
  uint32_t count = word16(record + 8);
  cfg->viewTable.clear();
  cfg->viewTable.reserve(count);
  for (uint32_t i = 1; i <= count; ++i) {
    if ((error = file.read(i, record, 1)) != 0) return error;
    ViewDefinition view{};
    for (int c = 0; c < 8; ++c) {
      uint8_t b = record[c];
      // The terminator after the eighth character comes from the zeroed view. The file and index
      // names below are compared exactly, without a change of case.
      view.name[c] = b == 0 ? ' ' : static_cast<char>(std::toupper(b));
    }
    std::string fileName = fieldName(record + 8, 8);
    FileDefinition* def = nullptr;
    for (size_t f = 0; f < cfg->fileTable.size() && !def; ++f) {
      if (fileName == cfg->fileTable[f]->name) {
        def = cfg->fileTable[f].get();
        view.fileNumber = static_cast<uint16_t>(f);
      }
    }
    if (!def) return fail(cfg, STARTUP_UNKNOWN_FILE, fileName);
    view.file = def;
    // A blank index name leaves these values: physical order, with 5 bytes per position.
    view.indexNumber = NO_INDEX;
    view.positionLength = 5;
    std::string indexName = fieldName(record + 16, 8);
    if (!indexName.empty()) {
      for (uint32_t u = 0; u < def->indexCount; ++u) {
        if (indexName == def->indexes[u].name) view.indexNumber = static_cast<uint16_t>(u);
      }
      if (view.indexNumber == NO_INDEX) return fail(cfg, STARTUP_BAD_INDEX, indexName);
      // A position has room for the key as well: a 12-byte key gives 17 bytes per slot, 170 for 10
      // slots.
      view.positionLength = static_cast<uint16_t>(5 + def->indexes[view.indexNumber].keyLength);
    }
    size_t areas = static_cast<size_t>(view.positionLength) * cfg->slotCount;
    view.positions.reset(new (std::nothrow) uint8_t[areas ? areas : 1]());
    if (!view.positions) return fail(cfg, STARTUP_NO_MEMORY, "view table");
    cfg->viewTable.push_back(std::move(view));
  }
  // The buffer must hold the largest of three things: two journal records, 12 bytes per view, or
  // 26 bytes per slot plus 2. With the initial 1024, 100 views and 243 slots these are 2048, 1200
  // and 6320, so the buffer gets 6320 + 49 = 6369 bytes.
  uint32_t largest = 2 * cfg->largestJournalRecord;
  uint32_t views = 12 * count, slots = 26 * cfg->slotCount + 2;
  if (views > largest) largest = views;
  if (slots > largest) largest = slots;
  cfg->recordBufferSize = 49 + largest;
  // From here on the field holds the whole buffer size instead of the largest single record
  // computed from the files.
  cfg->largestJournalRecord = cfg->recordBufferSize;
  cfg->recordBuffer.reset(new (std::nothrow) uint8_t[cfg->recordBufferSize]());
  if (!cfg->recordBuffer) return fail(cfg, STARTUP_NO_MEMORY, "record buffer");
  return 0;
}

// Stops at the first step that fails and returns its code; what earlier steps filled in remains.
uint32_t LoadConfiguration(SharedFileConfiguration* cfg, int argc, const char* const* argv) {
  uint32_t code = ParseServerSwitches(cfg, argc, argv);
  // Set before the first configuration file is opened, so the limit from the switches already
  // applies to them.
  if (code == 0 && cfg->files) SetOpenFileLimit(cfg->files, cfg->settings.openFileLimit);
  if (code == 0) code = LoadWorkstationTable(cfg);
  if (code == 0) code = SetLocaleMode(cfg);
  if (code == 0) code = LoadDatabaseDefinitions(cfg);
  if (code == 0) code = LoadViewDefinitions(cfg);
  return code;
}

namespace {
// Exchanges the two bytes of the low 16 bits: 5 becomes 0x0500.
uint16_t swapped(uint32_t v) {
  uint16_t w = static_cast<uint16_t>(v);
  return static_cast<uint16_t>((w >> 8) | (w << 8));
}
}  // namespace

// Adds up names, offsets, lengths and kinds modulo 65536. An index "A" of kind 1 with offset 4 and
// length 10 adds 65 + 1280 + 1 + 10 + 1 = 1357. Collating choices are left out here and enter
// through IndexFileChecksum. Changing a term changes the checksums expected in file headers.
uint16_t DefinitionChecksum(const FileDefinition& file) {
  uint16_t sum = 0;
  for (uint32_t u = 0; u < file.indexCount; ++u) {
    const IndexDefinition& x = file.indexes[u];
    size_t nameLength = std::strlen(x.name);
    for (size_t c = 0; c < nameLength; ++c) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(x.name[c]));
    sum = static_cast<uint16_t>(sum + swapped(x.keyOffset + 1u) + nameLength + x.keyLength + x.kind);
    for (uint32_t j = 0; j < x.segmentCount; ++j) {
      const KeySegment& s = x.segments[j];
      sum = static_cast<uint16_t>(sum + swapped(s.offset + 1u) + s.length + s.fill + s.kind);
    }
  }
  return sum;
}

namespace {
// Choices 0 and 2 use no table and add nothing. A table that is not loaded has checksum 0, so the
// definitions must have been loaded first.
uint16_t choiceChecksum(const SharedFileConfiguration& cfg, uint8_t choice) {
  if (choice == 1) return cfg.collating[0].checksum;
  if (choice >= 3) return cfg.collating[choice % 16].checksum;
  return 0;
}
}  // namespace

// The index must be below file.indexCount. A simple key adds the checksum of its one table, a
// composite key one per segment, so a table used by two segments counts twice.
uint16_t IndexFileChecksum(const SharedFileConfiguration& cfg, const FileDefinition& file,
                           uint32_t index) {
  uint16_t sum = DefinitionChecksum(file);
  const IndexDefinition& x = file.indexes[index];
  if (x.segmentCount == 0) sum = static_cast<uint16_t>(sum + choiceChecksum(cfg, x.collating));
  for (uint32_t j = 0; j < x.segmentCount; ++j) {
    sum = static_cast<uint16_t>(sum + choiceChecksum(cfg, x.segments[j].collating));
  }
  return sum;
}
