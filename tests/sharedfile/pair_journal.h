// What a test or figure reads of a backup pair from outside its processes: a workstation's
// journal header as it stands on disk, whether the backup says it is in step, and a loaded
// file set handed to another workstation's directory before it starts.
#pragma once
#include <cstring>
#include <filesystem>
#include <string>

#include "sharedfile/server/journal.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

// Journal header flags: the partner may lack records; the role of the last start.
constexpr uint16_t PARTNER_NOT_IN_STEP = 0x0080;
constexpr uint16_t HEADER_ROLE_BITS = 0x0300, HEADER_ROLE_PRIMARY = 0x0100, HEADER_ROLE_BACKUP = 0x0200;

inline LogHeader journalHeader(TestWorkstation& ws) {
  LogHeader header{};
  std::string bytes = testReadFile(ws.directory() + "/LOG.DAT");
  if (bytes.size() >= sizeof header) std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

// The backup has recorded its role and cleared the bit its start set: it has every record.
inline bool backupInStep(TestWorkstation& backup) {
  uint16_t flags = journalHeader(backup).flags;
  return (flags & HEADER_ROLE_BITS) == HEADER_ROLE_BACKUP && !(flags & PARTNER_NOT_IN_STEP);
}

// The journal and the data and index files of a stopped workstation, into another directory
// (the same file set's configuration written there by orvcfg).
inline void copyFileSet(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to + "/DATA");
  fs::copy_file(from + "/LOG.DAT", to + "/LOG.DAT", fs::copy_options::overwrite_existing);
  for (const auto& e : fs::directory_iterator(from + "/DATA"))
    fs::copy_file(e.path(), to + "/DATA/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}
