#include "sharedfile/server/recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sharedfile/server/btree.h"
#include "sharedfile/server/keys.h"
#include "sharedfile/server/requests.h"

namespace {

constexpr uint32_t CHUNK_BYTES = 65535;
constexpr uint8_t CHAIN_FIRST_FLAG = 0x01;

void say(const RecoveryReport& r, const char* format, const char* text = "") {
  if (!r.text) return;
  char line[FILE_NAME_SIZE + 64];
  std::snprintf(line, sizeof line, format, text);
  r.text(r.context, line);
}

FileDefinition& definition(FileSet* fs, uint32_t f) { return *fs->cfg->fileTable[f]; }

bool chainedFile(const FileDefinition& d) { return d.recordLength > d.segmentLength; }

// Calls visit(unit, bytes) for every unit 1 .. next unit - 1, read in chunks of 64 KB.
template <typename Visit>
uint32_t eachUnit(FileSet* fs, uint32_t f, Visit visit) {
  FileDefinition& d = definition(fs, f);
  uint32_t size = DataUnitSize(d);
  uint32_t per = CHUNK_BYTES / size ? CHUNK_BYTES / size : 1;
  std::vector<uint8_t> chunk(static_cast<size_t>(per) * size);
  uint32_t next = d.data.header.nextUnit;
  for (uint32_t unit = 1; unit < next; unit += per) {
    uint32_t count = next - unit < per ? next - unit : per;
    uint32_t error = SeekAndRead(fs->layer, &d.data.file, unit, chunk.data(), count);
    if (error) return error;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t e = visit(unit + i, chunk.data() + static_cast<size_t>(i) * size);
      if (e) return e;
    }
  }
  return 0;
}

// Every unit whose LinkWord is not 0 becomes the free chain, in ascending order.
uint32_t chainFree(FileSet* fs, uint32_t f, const std::vector<uint32_t>& free) {
  FileDefinition& d = definition(fs, f);
  for (size_t i = 0; i < free.size(); ++i) {
    int32_t link = i + 1 < free.size() ? static_cast<int32_t>(free[i + 1]) : LINK_CHAIN_END;
    uint32_t error = WriteLinkWord(fs->layer, &d.data, free[i], link);
    if (error) return error;
  }
  d.data.header.freeHead = free.empty() ? LINK_CHAIN_END : static_cast<int32_t>(free[0]);
  d.data.header.freeCount = static_cast<uint32_t>(free.size());
  return 0;
}

int32_t linkOf(const uint8_t* unit) {
  int32_t link = 0;
  std::memcpy(&link, unit, 4);
  return link;
}

bool indexHeaderMatches(FileSet* fs, uint32_t f, uint32_t x) {
  FileDefinition& d = definition(fs, f);
  const FileHeader& h = fs->indexes[f][x].index.header;
  FileIdentity id = IndexIdentity(*fs->cfg, d, x);
  size_t nameLength = strnlen(d.name, 8);
  return h.isIndex == 1 && h.nameLength == nameLength && std::memcmp(h.name, d.name, nameLength) == 0 &&
         h.segmentLengthPlus2 == d.segmentLength + 2 && h.indexCount == d.indexCount &&
         h.checksum == id.checksum && h.openCounter == d.data.header.openCounter &&
         h.state != FILE_CHANGED;
}

bool dataHeaderMatches(const FileDefinition& d) {
  const FileHeader& h = d.data.header;
  size_t nameLength = strnlen(d.name, 8);
  return h.isIndex == 0 && h.nameLength == nameLength && std::memcmp(h.name, d.name, nameLength) == 0 &&
         h.segmentLengthPlus2 == d.segmentLength + 2 && h.indexCount == d.indexCount &&
         h.checksum == DefinitionChecksum(d);
}

void closeDataFiles(FileSet* fs, uint32_t count) {
  for (uint32_t f = count; f-- > 0;) CloseFile(fs->layer, &definition(fs, f).data.file);
}

// An "RB" end record whose chain still ends in a change not marked backed out: the unit was
// backed out where its changes came from (a partner that shipped only the end), so they are
// undone here, newest first, as a backout at the end's position would. A chain marked already
// was undone by the replay of its newest record; a record the partner undid is no link of it.
uint32_t redoBackoutEnd(FileSet* fs, uint32_t previous, uint32_t position) {
  Journal* j = fs->journal;
  uint32_t error = ReadLogRecord(j, previous);
  if (error) return error;
  uint8_t kind = RecordHead(j)->kind;
  if (kind != LOG_ORDINARY && kind != LOG_PREPARED) return 0;
  return BackOutChain(fs, previous, false, position);
}

// Redo from start to the journal end; chain ends of open units are found on the way. Units
// end at their end records: a unit is committed once its end record is durable, and the
// header that closes it is written after that, so the header may still show it open. A
// change in a slot with no open unit opens one there, whose header may not have reached
// the disk before the crash. Below the end the header on disk gave, that header knew every
// slot's unit: a change in a slot it shows closed there is of a unit ended by then, which a
// journal of an earlier build closed by the header alone, with no end record.
uint32_t redoPass(FileSet* fs, uint32_t start, RecoveryResult* result, const RecoveryReport& report) {
  Journal* j = fs->journal;
  uint32_t end = j->header.end;
  bool closedInHeader[LOG_SLOTS];
  for (uint32_t slot = 0; slot < LOG_SLOTS; ++slot) closedInHeader[slot] = j->header.firstRecord[slot] == 0;
  say(report, "LR (%s) :   0 %%\b\b\b\b\b", fs->cfg->settings.configurationName);
  for (uint32_t position = start; position < end;) {
    uint32_t error = ReadLogRecord(j, position);
    if (error) return error;
    const LogRecordHead* head = RecordHead(j);
    uint32_t length = head->length, slot = head->slot, previous = head->previous;
    uint8_t kind = head->kind;
    bool backoutEnd = head->operation == RequestCode('R', 'B') && previous != 0;
    // A record marked backed out is never an open unit's newest link: a backout marks its
    // first record as the last one; only a record a partner undid, kept out of the chain,
    // is marked so.
    if (slot < LOG_SLOTS) {
      uint32_t& first = j->header.firstRecord[slot];
      uint16_t op = head->operation;
      bool ended = closedInHeader[slot] && position < j->headerEnd;
      if (first == 0 && ChangesRecord(op) && !ended) first = position;
      if (first != 0 && first <= position && kind != LOG_BACKED_OUT) j->chainEnd[slot] = position;
      if (first != 0 && first <= position && EndsUnit(op)) {
        first = 0;
        j->chainEnd[slot] = 0;
      }
    }
    if ((kind == LOG_ORDINARY || kind == LOG_PREPARED) && backoutEnd) {
      error = redoBackoutEnd(fs, previous, position);
    } else if (kind == LOG_ORDINARY || kind == LOG_PREPARED) {
      int32_t f = FindDataFile(fs, head);
      // Changes before the file's journal position are in the file already.
      if (f >= 0 && position >= definition(fs, static_cast<uint32_t>(f)).data.header.rootOrJournal) {
        error = ApplyLogRecord(fs, false, false);
        result->redone++;
      }
    } else if (kind == LOG_BACKOUT_LAST) {
      // A backout that was done: replayed where the file does not hold it yet.
      error = BackOutChain(fs, position, false, position);
    }
    if (error) return error;
    position += length;
    if (report.text) {
      char line[32];
      uint64_t percent = ((position - start) / 16 + 1) * 100ull / ((end - start) / 16 + 1);
      std::snprintf(line, sizeof line, "%3lu\b\b\b", static_cast<unsigned long>(percent));
      report.text(report.context, line);
    }
  }
  say(report, "\n\r");
  return 0;
}

// Backs out every unit left open. Its changes reach the data files before its journal word
// is cleared.
uint32_t undoPass(FileSet* fs, RecoveryResult* result) {
  Journal* j = fs->journal;
  for (uint32_t slot = 0; slot < LOG_SLOTS; ++slot) {
    if (j->chainEnd[slot] == 0 && j->header.firstRecord[slot] == 0) continue;
    if (j->chainEnd[slot] != 0) {
      uint32_t error = ReadLogRecord(j, j->chainEnd[slot]);
      uint16_t workstation = error ? 0 : RecordHead(j)->workstation;
      uint32_t unit = error ? 0 : RecordHead(j)->crossKey;
      if (!error) error = BackOutChain(fs, j->chainEnd[slot], false, 0);
      if (error) return error;
      // A primary's journal says that the unit was backed out, for its backup to follow.
      if (fs->cfg->settings.mirroringRole == 1) {
        error = WriteLogRecord(j, slot, workstation, RequestCode('R', 'B'), nullptr, nullptr, 0, 0, nullptr);
        if (error) return error;
      }
      if (unit && j->unitBackedOut) {
        error = j->unitBackedOut(j->crossContext, slot, workstation, unit);
        if (error) return error;
      }
      for (auto& file : fs->cfg->fileTable) {
        if (file->data.file.handle != FILE_CLOSED) FlushFile(fs->layer, &file->data.file);
      }
      result->backedOut++;
      if (fs->cfg->settings.mirroringRole != 1) result->code = RECOVERY_BACKED_OUT;
    } else if (j->unitBackedOut && ReadLogRecord(j, j->header.firstRecord[slot]) == 0 &&
               RecordHead(j)->crossKey) {
      // Nothing in the chain to undo (a partner unit of records the partner undid): it still
      // ends as backed out.
      uint32_t error = j->unitBackedOut(j->crossContext, slot, RecordHead(j)->workstation, RecordHead(j)->crossKey);
      if (error) return error;
    }
    j->chainEnd[slot] = 0;
    j->header.firstRecord[slot] = 0;
    uint32_t error = WriteLogHeader(j, slot < LOG_HALF_SLOTS);
    if (error) return error;
  }
  return 0;
}

struct KeyEntry {
  std::vector<uint8_t> key;
  uint32_t record;
};

}  // namespace

void RebuildFreeChain(FileSet* fs, uint32_t f) {
  std::vector<uint32_t> free;
  eachUnit(fs, f, [&](uint32_t unit, const uint8_t* bytes) {
    if (linkOf(bytes) != LINK_LIVE) free.push_back(unit);
    return 0u;
  });
  chainFree(fs, f, free);
}

bool FreeChainSound(FileSet* fs, uint32_t f) {
  return FreeChainWalks(fs->layer, &definition(fs, f).data);
}

uint32_t RebuildIndex(FileSet* fs, uint32_t f, uint32_t x, bool laterIndex, const RecoveryReport& report) {
  FileDefinition& d = definition(fs, f);
  IndexContext* ctx = &fs->indexes[f][x];
  CloseFile(fs->layer, &ctx->index.file);
  uint32_t error = CreateIndexFile(fs->cache, ctx, IndexIdentity(*fs->cfg, d, x));
  if (error) return error;
  say(report, "F: %s", ctx->index.file.fileName);
  if (d.data.header.nextUnit <= 1) {
    say(report, "\n\r");
    return 0;
  }
  say(report, "  RR : ");
  const IndexDefinition& def = d.indexes[x];
  std::vector<uint32_t> free;
  std::vector<KeyEntry> keys;
  std::vector<uint8_t> record(d.recordLength + 8);
  bool chained = chainedFile(d);
  uint8_t key[MAX_KEY_BYTES + 1];
  error = eachUnit(fs, f, [&](uint32_t unit, const uint8_t* bytes) -> uint32_t {
    int32_t link = linkOf(bytes);
    bool allZero = link == 0 && d.recordLength <= d.segmentLength &&
                   std::all_of(bytes + 4, bytes + 4 + d.recordLength, [](uint8_t b) { return b == 0; });
    if (link == 0 && allZero && fs->cfg->settings.duplicateKeyMode == 1) link = LINK_CHAIN_END;
    if (link != LINK_LIVE) {
      if (!laterIndex) free.push_back(unit);
      return 0;
    }
    uint32_t length = d.recordLength;
    const uint8_t* recordBytes = bytes + 4;
    if (chained) {
      if (!(bytes[4] & CHAIN_FIRST_FLAG)) return 0;  // a later unit of a chain
      uint32_t e = ReadRecord(fs->layer, &d.data, d.recordLength, unit, record.data(),
                              static_cast<uint32_t>(record.size()), &length);
      if (e) return e;
      recordBytes = record.data();
    }
    if (BuildRecordKey(*fs->cfg, def, recordBytes, length, key)) {
      keys.push_back({std::vector<uint8_t>(key, key + def.keyLength), unit});
    }
    return 0;
  });
  if (error) return error;
  std::sort(keys.begin(), keys.end(), [](const KeyEntry& a, const KeyEntry& b) {
    return a.key != b.key ? a.key < b.key : a.record < b.record;
  });
  IndexContext* previous = SelectIndex(fs->cache, ctx);
  uint32_t result = 0;
  uint8_t mode = fs->cfg->settings.duplicateKeyMode;
  for (const KeyEntry& k : keys) {
    bool present = false;
    error = InsertEntry(fs->cache, k.key.data(), static_cast<int32_t>(k.record), &present);
    if (error) break;
    if (!present) continue;
    result = RECOVERY_DUPLICATE_KEYS;
    if (mode >= 2 && report.text) {
      std::string text = "\b\b\b\b\b           \n\r" + std::to_string(k.record) + " ";
      for (uint8_t c : k.key) text += c < 33 ? '.' : static_cast<char>(c);
      text += " RR: ";
      report.text(report.context, text.c_str());
    }
    if (mode == 3) {
      FreeRecord(fs->layer, &d.data, d.recordLength, k.record);
      if (!laterIndex) free.push_back(k.record);
    }
  }
  SelectIndex(fs->cache, previous);
  if (error) return error;
  if (!laterIndex) {
    std::sort(free.begin(), free.end());
    free.erase(std::unique(free.begin(), free.end()), free.end());
    error = chainFree(fs, f, free);
    if (error) return error;
  }
  say(report, "\n\r");
  return result;
}

RecoveryResult StartupRecovery(FileSet* fs, const RecoveryReport& report) {
  RecoveryResult result;
  Journal* j = fs->journal;
  SharedFileConfiguration* cfg = fs->cfg;
  fs->cache->startingUp = true;
  // Role check.
  uint8_t previousRole = static_cast<uint8_t>((j->header.flags >> 8) & 3);
  uint8_t role = cfg->settings.mirroringRole;
  bool forceRebuilds = false;
  if (previousRole != role) {
    if (role == 0 || (previousRole == 0 && j->header.end != LOG_HEADER_SIZE)) {
      result.code = RECOVERY_ROLE_CHANGED;
      fs->cache->startingUp = false;
      return result;
    }
    forceRebuilds = role == 1;
    // Where a backup took over: the old primary, coming back as the backup, winds its journal
    // back to this position.
    if (previousRole == 2 && role == 1) {
      j->header.mirrorKept = j->header.end;
      if (WriteLogHeader(j, false) != 0) {
        result.code = EXIT_FILE_ERROR;
        fs->cache->startingUp = false;
        return result;
      }
    }
  }
  // Data file checks.
  uint32_t files = static_cast<uint32_t>(cfg->fileTable.size());
  uint32_t redoStart = j->header.end;
  for (uint32_t f = 0; f < files; ++f) {
    FileDefinition& d = definition(fs, f);
    fs->touched[f] = 0;
    uint32_t error = OpenHeaderedFile(fs->layer, &d.data, DataUnitSize(d));
    if (error && IsMissingFileError(error)) {
      error = CreateHeaderedFile(fs->layer, &d.data, DataUnitSize(d), DataIdentity(d, j->header.end));
      say(report, "F: %s\n\r", d.data.file.fileName);
      fs->touched[f] = 1;
    } else if (!error) {
      d.data.header.openCounter++;
      say(report, " \b");
      if (!dataHeaderMatches(d)) {
        say(report, "%s\r", d.data.file.fileName);
        result.keptText = d.data.file.fileName;
        result.code = RECOVERY_FILE_MISMATCH;
        closeDataFiles(fs, f + 1);
        fs->cache->startingUp = false;
        return result;
      }
    }
    if (error) {
      // A header that does not fit the defined unit size does not match the definition.
      result.code = error == REPLY_FC ? uint32_t{RECOVERY_FILE_MISMATCH} : EXIT_FILE_ERROR;
      result.keptText = d.data.file.fileName;
      closeDataFiles(fs, f + 1);
      fs->cache->startingUp = false;
      return result;
    }
    uint32_t position = d.data.header.rootOrJournal;
    if (j->header.checkpoint == 0) position = LOG_HEADER_SIZE;
    // With the cross-system index the file starts at the checkpoint whatever it says: a file
    // copied from the partner says where the partner's journal stood, and the records the
    // partner shipped into this journal may lie below that.
    if (position < j->header.checkpoint || (cfg->keepCrossSystemIndex && j->header.checkpoint))
      position = j->header.checkpoint;
    d.data.header.rootOrJournal = position;
    if (position < redoStart) redoStart = position;
  }
  for (uint32_t slot = 0; slot < LOG_SLOTS; ++slot) {
    uint32_t first = j->header.firstRecord[slot];
    if (first != 0 && first < redoStart) redoStart = first;
  }
  if (redoStart < LOG_HEADER_SIZE) redoStart = LOG_HEADER_SIZE;
  uint32_t error = 0;
  if (redoStart < j->header.end) error = redoPass(fs, redoStart, &result, report);
  if (!error && role != 2) error = undoPass(fs, &result);
  if (error) {
    result.code = EXIT_FILE_ERROR;
    closeDataFiles(fs, files);
    fs->cache->startingUp = false;
    return result;
  }
  // Index checks and free chains, file by file.
  for (uint32_t f = 0; f < files && result.code != RECOVERY_DUPLICATE_KEYS; ++f) {
    FileDefinition& d = definition(fs, f);
    bool anyRebuilt = false, secondPass = false;
    int32_t failed = -1;
    for (uint32_t x = 0; x < d.indexCount; ++x) {
      IndexContext* ctx = &fs->indexes[f][x];
      uint32_t e = OpenIndexFile(fs->cache, ctx);
      bool rebuild = e != 0 || fs->touched[f] || forceRebuilds;
      if (e == 0) {
        ctx->index.header.openCounter++;
        rebuild = rebuild || !indexHeaderMatches(fs, f, x);
        // An index kept as it is keeps its free chain: one that does not walk to its end
        // with its count would hand out a page twice, so the index is built anew.
        uint32_t links = 0;
        if (!rebuild && cfg->settings.freeChainCheck &&
            (!FreeChainWalks(fs->layer, &ctx->index, &links) || links != ctx->index.header.freeCount))
          rebuild = true;
      }
      if (!rebuild) {
        say(report, " \b");
        continue;
      }
      uint32_t code = RebuildIndex(fs, f, x, anyRebuilt, report);
      anyRebuilt = true;
      result.rebuiltIndexes++;
      if (code == RECOVERY_DUPLICATE_KEYS && cfg->settings.duplicateKeyMode == 3) {
        secondPass = true;
      } else if (code) {
        result.code = code;
        failed = static_cast<int32_t>(x);
        break;
      }
    }
    if (secondPass && result.code != RECOVERY_DUPLICATE_KEYS) {
      for (uint32_t x = 0; x < d.indexCount; ++x) {
        uint32_t code = RebuildIndex(fs, f, x, x > 0, report);
        if (code && code != RECOVERY_DUPLICATE_KEYS) result.code = code;
      }
    }
    for (uint32_t x = 0; x < d.indexCount; ++x) {
      IndexContext* ctx = &fs->indexes[f][x];
      ctx->index.header.openCounter = d.data.header.openCounter;
      CloseIndex(fs->cache, ctx, static_cast<int32_t>(x) == failed);
      if (static_cast<int32_t>(x) == failed) {
        // Left marked changed, so that the next start rebuilds it again.
        ctx->index.header.state = FILE_CHANGED;
        WriteHeader(fs->layer, &ctx->index);
        CloseFile(fs->layer, &ctx->index.file);
      }
    }
    int32_t head = d.data.header.freeHead;
    bool rebuildChain = (cfg->settings.rebuildIndexes && d.data.header.nextUnit != 0) ||
                        (!anyRebuilt && (fs->touched[f] || forceRebuilds)) || head == 0 ||
                        head == LINK_DELETED_IN_UNIT;
    if (rebuildChain) {
      RebuildFreeChain(fs, f);
    } else if (cfg->settings.freeChainCheck && role != 2 && !FreeChainSound(fs, f)) {
      say(report, "BF: %s\n\r", d.data.file.fileName);
      result.code = RECOVERY_BAD_FREE_CHAIN;
    }
    fs->touched[f] = 0;
    CloseHeaderedFile(fs->layer, &d.data, j->header.end);
  }
  for (uint32_t f = 0; f < files; ++f) CloseFile(fs->layer, &definition(fs, f).data.file);
  fs->cache->startingUp = false;
  if (result.code == 0 && role == 1 && previousRole != 1) {
    j->header.flags = static_cast<uint16_t>((j->header.flags & ~0x0300) | 0x0100);
  }
  if (result.code == 0 || result.code == RECOVERY_BACKED_OUT) {
    fs->owedFrom = 0;  // redone
    if (j->header.checkpoint < j->header.end || result.code == RECOVERY_BACKED_OUT) {
      j->header.checkpoint = j->header.end;
      j->header.lastStop = PackedNow();
    }
    WriteLogHeader(j, false);
  }
  // Not for a paired server: its partner's journal would not be reset with it.
  if (result.code == 0 && (j->mode & 1) && j->fileSize > LOG_RESET_SIZE && role == 0 &&
      !(j->header.flags & LOG_FLAG_NO_RESET)) {
    ResetJournal(j);
  }
  return result;
}

uint32_t FinishRecovery(FileSet* fs, uint32_t code, bool startingUp) {
  Journal* j = fs->journal;
  if (code == 0) {
    j->serverState = 0;
    return 0;
  }
  bool withoutJournals = code == JOURNAL_MISSING || code == JOURNAL2_MISSING;
  if (!withoutJournals) CloseJournals(j);
  if (!startingUp) {
    // Kept for the next "OL", which hands it out.
    fs->layer->keptJournalCode = code;
    std::snprintf(fs->layer->keptJournalText, sizeof fs->layer->keptJournalText, "%s", fs->keptText.c_str());
    j->serverState = 2;
    return code;
  }
  // Without journals the server serves reads only: updates are refused while none is in use.
  if (withoutJournals) {
    CloseJournals(j);
    return 0;
  }
  return code;
}

uint32_t StartFileSet(FileSet* fs, const RecoveryReport& report, RecoveryResult* result) {
  uint32_t code = JournalOpen(fs->journal, fs->layer, *fs->cfg);
  RecoveryResult r;
  if (code == 0) {
    r = StartupRecovery(fs, report);
    code = r.code;
  }
  r.code = code;
  if (result) *result = r;
  return FinishRecovery(fs, code, true);
}

ReopenAnswer ReopenJournalsRequest(FileSet* fs, bool withData, bool ownWorkstation,
                                   const RecoveryReport& report) {
  ReopenAnswer answer;
  Journal* j = fs->journal;
  FileLayer* layer = fs->layer;
  switch (j->serverState) {
    case 0:
      answer.code = REPLY_YO;
      return answer;
    case 2:
      answer.text = layer->keptJournalText;
      answer.code = JOURNAL_FAILURE_BASE + (layer->keptJournalCode & 0xFF);
      j->serverState = 1;
      return answer;
    case 1:
      break;
    default:
      answer.code = REPLY_UPLUS;
      return answer;
  }
  if (withData || !ownWorkstation) {
    answer.code = REPLY_UPLUS;
    return answer;
  }
  CloseJournals(j);
  for (uint32_t f = 0; f < fs->cfg->fileTable.size(); ++f) {
    FileDefinition& d = *fs->cfg->fileTable[f];
    for (uint32_t x = 0; x < d.indexCount; ++x) CloseIndex(fs->cache, &fs->indexes[f][x]);
    CloseHeaderedFile(layer, &d.data, j->header.end);
  }
  uint32_t code = JournalOpen(j, layer, *fs->cfg);
  RecoveryResult r;
  if (code == 0) {
    r = StartupRecovery(fs, report);
    code = r.code;
  }
  fs->keptText = r.keptText.empty() ? std::to_string(code) : r.keptText;
  FinishRecovery(fs, code, false);
  return answer;
}
