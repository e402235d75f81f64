// The small bank's file set of the journal and recovery tests and figures: ACCOUNTS
// (100-byte records, a unique number index and a duplicate name index) and NOTES (300-byte
// records chained over 64-byte segments, a unique index), and its configuration files.
#pragma once
#include <fstream>
#include <string>

#include "sharedfile/server/units.h"
#include "tools/orvcfg/sharedfile_images.h"

constexpr uint32_t ACCOUNTS = 0, NOTES = 1;

inline SharedFileDescription bankDescription() {
  SharedFileDescription d;
  SfFile accounts;
  accounts.name = "ACCOUNTS";
  accounts.path = "C:\\DATA\\ACCOUNTS";
  accounts.recordLength = 100;
  SfIndex number;
  number.name = "NUMBER";
  number.kind = '0';
  number.keyLength = 8;
  SfIndex name;
  name.name = "NAME";
  name.kind = '1';
  name.keyLength = 20;
  name.keyOffset = 8;
  accounts.indexes = {number, name};
  SfFile notes;
  notes.name = "NOTES";
  notes.path = "C:\\DATA\\NOTES";
  notes.recordLength = 300;
  notes.segmentLength = 64;
  SfIndex id;
  id.name = "NOTEID";
  id.kind = '0';
  id.keyLength = 8;
  notes.indexes = {id};
  d.files = {accounts, notes};
  d.views = {{"ACCT", "ACCOUNTS", "NUMBER"}, {"NOTE", "NOTES", "NOTEID"}};
  d.services = {{"RECSRV##", {"01", "02"}}};
  return d;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void writeBankConfiguration(const std::string& dir,
                                   const SharedFileDescription& d = bankDescription()) {
  writeBytes(dir + "/SERVICES.CFG", servicesImage(d.services));
  writeBytes(dir + "/CONFIGUR.DBD", databaseImage(d));
  writeBytes(dir + "/CONFIGUR.PCB", viewImage(d.views));
}

// A server's process ends: its handles close, nothing more is written.
inline void abandonFiles(FileLayer* layer, Journal* journal, SharedFileConfiguration* cfg, FileSet* fs) {
  auto drop = [layer](FileControlBlock* f) {
    if (f->handle != FILE_CLOSED) layer->host->close(f->handle);
    f->handle = FILE_CLOSED;
  };
  for (int k = 0; k < 2; ++k) drop(&journal->file[k]);
  for (uint32_t f = 0; f < cfg->fileTable.size() && f < fs->indexes.size(); ++f) {
    drop(&cfg->fileTable[f]->data.file);
    for (uint32_t x = 0; x < cfg->fileTable[f]->indexCount; ++x) drop(&fs->indexes[f][x].index.file);
  }
}
