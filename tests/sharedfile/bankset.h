// A small bank's file set for journal and recovery tests: ACCOUNTS (100-byte records, a
// unique number index and a duplicate name index) and NOTES (300-byte records chained over
// 64-byte segments, a unique index), its configuration written by the image functions, a
// fresh journal, and the whole server start (configuration, journal open, recovery).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sharedfile/server/btree.h"
#include "sharedfile/server/keys.h"
#include "sharedfile/server/recovery.h"
#include "tests/sharedfile/treecheck.h"
#include "tests/support/testenv.h"
#include "tests/sharedfile/bankdescription.h"

// One run of the server's storage over the set in the current directory.
struct BankServer {
  FileLayer layer;
  PageCache cache{};
  SharedFileConfiguration cfg;
  Journal journal;
  FileSet fs;
  RecoveryResult recovery;
  std::string fatalText;
  std::string progress;  // the recovery's console texts
  bool cacheReady = false;

  explicit BankServer(const HostFileMethods* host = hostFiles()) {
    InitFileLayer(&layer, host, DEFAULT_OPEN_FILE_LIMIT);
    layer.hooks.context = &fatalText;
    layer.hooks.fatal = [](void* c, const char* text) { *static_cast<std::string*>(c) = text; };
    layer.serverState = &journal.serverState;
    cfg.files = &layer;
  }
  // The server's process ends.
  ~BankServer() {
    abandonFiles(&layer, &journal, &cfg, &fs);
    if (cacheReady) FreePageCache(&cache);
  }

  uint32_t load(std::vector<const char*> args = {}) {
    args.insert(args.begin(), "RECSRV");
    uint32_t code = LoadConfiguration(&cfg, static_cast<int>(args.size()), args.data());
    if (code) return code;
    cacheReady = InitPageCache(&cache, &layer, BASE_PAGE_BUFFERS);
    PrepareFileSet(&fs, &cfg, &layer, &cache, &journal);
    return 0;
  }

  // Configuration, journal open, recovery: the server's start-up code.
  uint32_t start(std::vector<const char*> args = {}) {
    uint32_t code = load(args);
    if (code) return code;
    RecoveryReport report{&progress, [](void* c, const char* text) { *static_cast<std::string*>(c) += text; }};
    code = StartFileSet(&fs, report, &recovery);
    return code ? code : recovery.code;
  }

  // After a good start: the files open for requests.
  uint32_t open() {
    layer.serving = true;
    return OpenFileSetFiles(&fs);
  }
};

// A fresh set: configuration, an empty journal and empty files.
inline void makeBankSet(const std::string& dir, uint16_t journalUnits = 64,
                        const HostFileMethods* host = hostFiles()) {
  writeBankConfiguration(dir);
  BankServer s(host);
  ASSERT_EQ(0u, s.load());
  ASSERT_EQ(0u, CreateJournalFile(&s.layer, "C:\\LOG.DAT", journalUnits, 16));
  ASSERT_EQ(0u, JournalOpen(&s.journal, &s.layer, s.cfg));
  ASSERT_EQ(0u, CreateFileSetFiles(&s.fs));
  ASSERT_EQ(0u, ShutdownFiles(&s.fs));
}

// Bytes of a file in the current directory, patched in place.
inline void patchFile(const std::string& path, size_t offset, const void* bytes, size_t n) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}
inline void patchWord(const std::string& path, size_t offset, uint32_t value) {
  patchFile(path, offset, &value, 4);
}
inline uint32_t fileWord(const std::string& path, size_t offset) {
  std::string bytes = testReadFile(path);
  uint32_t value = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// A record of either file: its 8-byte number first, a name behind it.
inline std::string bankRecord(uint32_t file, int number, const std::string& text, size_t length = 0) {
  char head[9];
  std::snprintf(head, sizeof head, "%08d", number);
  std::string r = std::string(head) + text;
  size_t size = length ? length : (file == ACCOUNTS ? 100 : 300);
  r.resize(size, file == ACCOUNTS ? ' ' : '.');
  return r;
}

// Live records of a file by number, read through the file layer from the units on disk.
inline std::map<std::string, std::string> liveRecords(BankServer& s, uint32_t file) {
  std::map<std::string, std::string> out;
  FileDefinition& d = *s.cfg.fileTable[file];
  uint32_t size = DataUnitSize(d);
  bool chained = d.recordLength > d.segmentLength;
  std::vector<uint8_t> unit(size), record(d.recordLength);
  for (uint32_t u = 1; u < d.data.header.nextUnit; ++u) {
    EXPECT_EQ(0u, ReadUnit(&s.layer, &d.data, u, unit.data()));
    int32_t link = 0;
    std::memcpy(&link, unit.data(), 4);
    if (link != 0 || (chained && !(unit[4] & 1))) continue;
    uint32_t length = 0;
    EXPECT_EQ(0u, ReadRecord(&s.layer, &d.data, d.recordLength, u, record.data(),
                             static_cast<uint32_t>(record.size()), &length));
    std::string r(reinterpret_cast<const char*>(record.data()), length);
    EXPECT_EQ(0u, out.count(r.substr(0, 8))) << "two live records numbered " << r.substr(0, 8);
    out[r.substr(0, 8)] = r;
  }
  return out;
}

// Every index equals the one built from its data file's live records, and keeps the tree's
// rules.
inline void expectIndexesMatchData(BankServer& s) {
  for (uint32_t f = 0; f < s.cfg.fileTable.size(); ++f) {
    FileDefinition& d = *s.cfg.fileTable[f];
    std::vector<std::pair<std::string, int32_t>> expected;
    uint32_t size = DataUnitSize(d);
    bool chained = d.recordLength > d.segmentLength;
    std::vector<uint8_t> unit(size), record(d.recordLength);
    for (uint32_t u = 1; u < d.data.header.nextUnit; ++u) {
      ASSERT_EQ(0u, ReadUnit(&s.layer, &d.data, u, unit.data()));
      int32_t link = 0;
      std::memcpy(&link, unit.data(), 4);
      if (link != 0 || (chained && !(unit[4] & 1))) continue;
      uint32_t length = 0;
      ASSERT_EQ(0u, ReadRecord(&s.layer, &d.data, d.recordLength, u, record.data(),
                               static_cast<uint32_t>(record.size()), &length));
      for (uint32_t x = 0; x < d.indexCount; ++x) {
        uint8_t key[MAX_KEY_BYTES + 1];
        if (!BuildRecordKey(s.cfg, d.indexes[x], record.data(), length, key)) continue;
        expected.push_back({std::to_string(x) + std::string(reinterpret_cast<char*>(key), d.indexes[x].keyLength),
                            static_cast<int32_t>(u)});
      }
    }
    std::vector<std::pair<std::string, int32_t>> found;
    for (uint32_t x = 0; x < d.indexCount; ++x) {
      SelectIndex(&s.cache, &s.fs.indexes[f][x]);
      for (const TreeEntry& e : checkTree(&s.cache, &s.layer)) found.push_back({std::to_string(x) + e.key, e.record});
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(expected, found) << "indexes of " << d.name;
  }
}
