// The workstation's configuration files (see hub_config.h).
#include "supervisor/hub_config.h"

#include <dirent.h>
#include <strings.h>

#include <cstring>

#include "portability/memory.h"
#include "portability/threads.h"
#include "supervisor/hub_log.h"

namespace {

constexpr uint32_t FIELD_LENGTH = 7;  // WorkstationField: id, 4 bytes unread, platform digit
constexpr uint32_t NAME_LENGTH = 8;
constexpr uint32_t SUFFIX_WINDOW = 4096;
constexpr uint32_t SUFFIX_BUFFER = 4296;
constexpr uint32_t SUFFIX_OVERLAP = 15;  // "SUFFIX=" and its 8 characters
constexpr uint32_t ALLOC_ATTEMPTS = 10;
constexpr uint32_t ALLOC_RETRY_MS = 1000;
constexpr char SUFFIX_KEYWORD[] = "SUFFIX=";
constexpr char SECTION_END = '!';
constexpr char SERVERS_END = '*';

// Reads exactly length bytes: 0, or 83 on a read error, 82 when the short field begins with
// '!', else 85.
uint32_t ReadField(FILE* file, void* buffer, uint32_t length) {
  size_t got = std::fread(buffer, 1, length, file);
  if (got == length) return 0;
  if (std::ferror(file)) return START_NETWORK_READ_ERROR;
  // The test of got comes first, since with nothing read the buffer's first byte was never set; a
  // file that ends right before the field gives 85.
  if (got > 0 && static_cast<const char*>(buffer)[0] == SECTION_END) return START_FIELD_AT_END;
  return START_FILE_FORMAT;
}

// True when the next byte is c; the byte stays unread.
bool nextIs(FILE* file, char c) {
  // End of file counts as no match, so a loop that runs until the marker goes on to its record
  // read and fails there, instead of ending as if the marker had come.
  int next = std::fgetc(file);
  if (next == EOF) return false;
  std::ungetc(next, file);
  return next == static_cast<unsigned char>(c);
}

// Leaves the file at the body of the local workstation's section; field gets its header.
uint32_t FindSection(FILE* file, const char* localId, char* field) {
  if (uint32_t rc = ReadField(file, field, FIELD_LENGTH)) return rc;
  // The id is the header's first two bytes. After a mismatch everything up to the next '!' is
  // skipped, and the next header starts in the byte right after it.
  while (memcmp(field, localId, 2) != 0) {
    int c;
    while ((c = std::fgetc(file)) != EOF && c != SECTION_END) {
    }
    if (c == EOF) return START_FILE_FORMAT;
    if (uint32_t rc = ReadField(file, field, FIELD_LENGTH)) return rc;
  }
  return 0;
}

bool readExactly(FILE* file, void* buffer, uint32_t length) {
  return std::fread(buffer, 1, length, file) == length;
}

// Takes the first free entry without looking for the name: two records with one name are both
// kept, and aliasOf finds the one nearer the start of the table.
uint32_t addAlias(InfoPool* pool, const char* name, const char* target) {
  for (AliasEntry& entry : pool->aliases) {
    if (entry.inUse) continue;
    entry.inUse = 1;
    memcpy(entry.name, name, NAME_LENGTH);
    memcpy(entry.target, target, NAME_LENGTH);
    ++pool->aliasCount;
    return 0;
  }
  return START_TABLE_FULL;
}

const AliasEntry* aliasOf(const InfoPool* pool, const char* name) {
  for (const AliasEntry& entry : pool->aliases)
    if (entry.inUse && memcmp(entry.name, name, NAME_LENGTH) == 0) return &entry;
  return nullptr;
}

uint32_t addServer(InfoPool* pool, const char* name, const char* field) {
  for (const ServerEntry& entry : pool->servers)
    if (entry.kind != SERVER_FREE && memcmp(entry.name, name, NAME_LENGTH) == 0)
      return START_FILE_FORMAT;
  for (ServerEntry& entry : pool->servers) {
    if (entry.kind != SERVER_FREE) continue;
    entry.kind = SERVER_ROUTABLE;
    memcpy(entry.name, name, NAME_LENGTH);
    memcpy(entry.program, name, NAME_LENGTH);
    memcpy(entry.workstationId, field, 2);
    entry.platform = field[6];
    entry.processId = 0;
    entry.link = 0;
    entry.type = 'S';
    // The alias table has to be filled by now, or target falls back to the server's own name;
    // LoadPlatform therefore reads the alias file first.
    const AliasEntry* alias = aliasOf(pool, name);
    memcpy(entry.target, alias ? alias->target : name, NAME_LENGTH);
    return 0;
  }
  return START_TABLE_FULL;
}

uint32_t readServers(FILE* file, InfoPool* pool) {
  while (!nextIs(file, SERVERS_END)) {
    char name[NAME_LENGTH], field[FIELD_LENGTH];
    if (uint32_t rc = ReadField(file, name, NAME_LENGTH)) return rc;
    if (!readExactly(file, field, FIELD_LENGTH)) return START_FILE_FORMAT;
    if (uint32_t rc = addServer(pool, name, field)) return rc;
  }
  // Takes the '*' that nextIs left unread; otherwise it would become the first byte of the first
  // workstation record.
  std::fgetc(file);
  return 0;
}

// On success the '!' is still unread, and readNetworkBody takes its offset as the place from which
// searchSuffix steps back. workstationCount is set at the end, so a failed read leaves the old
// count.
uint32_t readWorkstations(FILE* file, InfoPool* pool) {
  uint16_t count = 0;
  while (!nextIs(file, SECTION_END)) {
    char field[FIELD_LENGTH];
    if (!readExactly(file, field, FIELD_LENGTH)) return START_FILE_FORMAT;
    if (count == INFOPOOL_WORKSTATIONS) return START_FILE_FORMAT;
    WorkstationEntry& entry = pool->workstations[count++];
    memcpy(entry.id, field, 2);
    entry.level = platformLevel(field[6]);
  }
  pool->workstationCount = count;
  return 0;
}

uint32_t allocateWorkBuffer(char** buffer) {
  for (uint32_t attempt = 1;; ++attempt) {
    void* memory = nullptr;
    uint32_t rc = DosAllocMem(&memory, SUFFIX_BUFFER, PAG_COMMIT | PAG_READ | PAG_WRITE);
    if (rc == 0) {
      *buffer = static_cast<char*>(memory);
      return 0;
    }
    // Only code 8, not enough memory, is tried again. The tenth failure returns 68 without a
    // further wait, so the tries spend about 9 seconds asleep.
    if (rc != 8) return rc;
    HUB_LOG(LOG_OS_ERROR, rc);
    if (attempt == ALLOC_ATTEMPTS) return START_NO_MEMORY;
    DosSleep(ALLOC_RETRY_MS);
  }
}

// Windows of up to 4,096 bytes from 15 bytes before the section's '!', each overlapping the
// last by 15 so that a keyword across two windows is still seen whole.
uint32_t searchSuffix(FILE* file, long length, char* buffer, InfoPool* pool) {
  long start = std::ftell(file) - long(SUFFIX_OVERLAP);
  if (start < 0 || std::fseek(file, start, SEEK_SET) != 0) return START_FILE_FORMAT;
  for (;;) {
    long left = length - start;
    uint32_t want = left < long(SUFFIX_WINDOW) ? uint32_t(left < 0 ? 0 : left) : SUFFIX_WINDOW;
    if (std::fread(buffer, 1, want, file) != want) return START_FILE_FORMAT;
    // The buffer is larger than a window, so the end mark that strstr needs fits even after a full
    // 4,096 bytes.
    buffer[want] = 0;
    const char* found = std::strstr(buffer, SUFFIX_KEYWORD);
    // A hit counts only with all its 8 characters in the window. At offset 4081 of a full window,
    // 4081 + 15 = 4096 fits; at 4082 it does not, and the next window, which starts at 4081, holds
    // it whole at offset 1.
    if (found && uint32_t(found - buffer) + SUFFIX_OVERLAP <= want) {
      memcpy(pool->suffix, found + strlen(SUFFIX_KEYWORD), sizeof pool->suffix);
      return 0;
    }
    // With 15 bytes left, start would move by 15 - 15 = 0 and the loop would never end. Running
    // out without a keyword is no error and leaves pool->suffix as it was.
    if (left < long(SUFFIX_OVERLAP) + 1) return 0;
    start += long(want) - long(SUFFIX_OVERLAP);
    if (std::fseek(file, start, SEEK_SET) != 0) return START_FILE_FORMAT;
  }
}

uint32_t readNetworkBody(FILE* file, InfoPool* pool) {
  char magic[4];
  if (!readExactly(file, magic, 4) || memcmp(magic, "&LAN", 4) != 0) return START_FILE_FORMAT;
  if (!readExactly(file, pool->lanOptions, sizeof pool->lanOptions)) return START_FILE_FORMAT;
  char unread[2];
  if (!readExactly(file, unread, 2)) return START_FILE_FORMAT;
  char field[FIELD_LENGTH];
  if (uint32_t rc = FindSection(file, pool->workstationId, field)) return rc;
  if (uint32_t rc = readServers(file, pool)) return rc;
  if (uint32_t rc = readWorkstations(file, pool)) return rc;
  long position = std::ftell(file);
  // The seek to the end only measures the file; the position is restored because searchSuffix
  // works out its start from ftell.
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return START_FILE_FORMAT;
  long length = std::ftell(file);
  if (length < 0 || std::fseek(file, position, SEEK_SET) != 0) return START_FILE_FORMAT;
  char* buffer = nullptr;
  if (uint32_t rc = allocateWorkBuffer(&buffer)) return rc;
  uint32_t rc = searchSuffix(file, length, buffer, pool);
  DosFreeMem(buffer);
  return rc;
}

}  // namespace

uint16_t platformLevel(char digit) {
  switch (digit) {
    case '0': return 0x0100;
    case '1': return 0x1103;
    case '2': return 0x2100;
    case '3': return 0x3100;
    case '4': return 0x1103;
    default: return 0;
  }
}

FILE* openConfigFile(const char* name) {
  if (FILE* file = std::fopen(name, "rb")) return file;
  DIR* directory = opendir(".");
  if (!directory) return nullptr;
  FILE* file = nullptr;
  while (dirent* entry = readdir(directory)) {
    if (strcasecmp(entry->d_name, name) == 0) {
      // The first match decides: if it cannot be opened, the result is null. It is opened before
      // closedir because entry->d_name belongs to the directory stream.
      file = std::fopen(entry->d_name, "rb");
      break;
    }
  }
  closedir(directory);
  return file;
}

uint32_t ReadHubConfig(InfoPool* pool) {
  FILE* file = openConfigFile(HUB_CONFIG_FILE);
  if (!file) return START_HUB_FILE_MISSING;
  uint8_t bytes[4];
  uint32_t rc = 0;
  // A seek past the end of a file succeeds, so a file of fewer than 105 bytes shows up in the
  // read, as 87 and not as 89.
  if (std::fseek(file, HUB_CONFIG_OFFSET, SEEK_SET) != 0)
    rc = START_HUB_FILE_SEEK;
  else if (!readExactly(file, bytes, sizeof bytes))
    rc = START_HUB_FILE_SHORT;
  std::fclose(file);
  if (rc != 0) return rc;
  pool->wakeScan = bytes[0];
  pool->wakeChar = bytes[1];
  // Low byte first: bytes 0x2C 0x01 give 0x012C, which is 300.
  pool->defaultTimeout = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  return 0;
}

uint32_t ReadAliasConfig(InfoPool* pool) {
  FILE* file = openConfigFile(ALIAS_CONFIG_FILE);
  if (!file) return 0;
  uint32_t rc = 0;
  char magic[4], unread[12], field[FIELD_LENGTH];
  if (!readExactly(file, magic, 4) || memcmp(magic, "&RAL", 4) != 0) {
    rc = START_ALIAS_FILE_BAD;
  } else if (!readExactly(file, unread, sizeof unread)) {
    rc = START_FILE_FORMAT;
  } else if (FindSection(file, pool->workstationId, field) == 0) {
    // A file that ends before the '!' gives 79; the aliases added up to then stay in the table.
    while (rc == 0 && !nextIs(file, SECTION_END)) {
      char name[NAME_LENGTH], target[NAME_LENGTH];
      if (!readExactly(file, name, NAME_LENGTH) || !readExactly(file, target, NAME_LENGTH))
        rc = START_ALIAS_FILE_BAD;
      else
        rc = addAlias(pool, name, target);
    }
  }
  std::fclose(file);
  return rc;
}

uint32_t ReadNetworkConfig(InfoPool* pool) {
  FILE* file = openConfigFile(NETWORK_CONFIG_FILE);
  if (!file) return START_NETWORK_FILE_MISSING;
  uint32_t rc = readNetworkBody(file, pool);
  std::fclose(file);
  return rc;
}

// Runs after both tables are filled. It matches the alias's name, not its target; an alias without
// a server of that name keeps its workstationId and platform as they were.
void LinkAliases(InfoPool* pool) {
  for (AliasEntry& alias : pool->aliases) {
    if (!alias.inUse) continue;
    for (const ServerEntry& entry : pool->servers) {
      if (entry.kind == SERVER_FREE || memcmp(entry.name, alias.name, NAME_LENGTH) != 0) continue;
      memcpy(alias.workstationId, entry.workstationId, 2);
      alias.platform = entry.platform;
      break;
    }
  }
}
