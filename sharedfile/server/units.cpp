/*
 * Stores records in units of the data files and keeps the index entries in step, journaling a
 * change before it reaches a file. Insert, replace and delete build an image of the units, journal
 * it, then touch data and keys. Units they release wait in fs->deleted until CommitUnit frees them
 * or BackOutOpenUnit restores them. ApplyLogRecord replays one journal record forwards or
 * backwards, for backouts as well as for the partner's records. PrepareFileSet comes first, then
 * creating or opening the files; CheckpointStep and ShutdownFiles later settle the journal
 * positions in the file headers.
 */
#include "sharedfile/server/units.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "sharedfile/server/btree.h"
#include "sharedfile/server/keys.h"
#include "sharedfile/server/requests.h"

namespace {

constexpr uint32_t MOST_UNITS = 256;
constexpr uint16_t OP_IS = RequestCode('I', 'S'), OP_DL = RequestCode('D', 'L'),
                   OP_RP = RequestCode('R', 'P'), OP_ZD = RequestCode('Z', 'D');

FileDefinition& definition(FileSet* fs, uint32_t file) { return *fs->cfg->fileTable[file]; }
uint32_t unitBytes(const FileDefinition& d) { return DataUnitSize(d) - 4u; }  // after the LinkWord

// The record's units as the journal carries them: each unit's number, then its bytes.
uint32_t captureImage(FileSet* fs, uint32_t file, uint32_t recordNumber, std::vector<uint8_t>* out) {
  FileDefinition& d = definition(fs, file);
  uint32_t units[MOST_UNITS], count = 0;
  uint32_t error = RecordUnits(fs->layer, &d.data, d.recordLength, recordNumber, units, MOST_UNITS, &count);
  if (error) return error;
  uint32_t size = DataUnitSize(d);
  std::vector<uint8_t> unit(size);
  for (uint32_t i = 0; i < count; ++i) {
    error = ReadUnit(fs->layer, &d.data, units[i], unit.data());
    if (error) return error;
    // The number takes the place of the LinkWord, so an image is a whole multiple of DataUnitSize:
    // with a segmentLength of 64, three units make 204 bytes.
    const uint8_t* number = reinterpret_cast<const uint8_t*>(&units[i]);
    out->insert(out->end(), number, number + 4);
    out->insert(out->end(), unit.begin() + 4, unit.end());
  }
  return 0;
}

// Unit numbers of an image (n bytes from at).
std::vector<uint32_t> imageUnits(const FileDefinition& d, const uint8_t* at, uint32_t n) {
  std::vector<uint32_t> units;
  uint32_t step = 4 + unitBytes(d);
  for (uint32_t i = 0; i + step <= n; i += step) {
    uint32_t u = 0;
    std::memcpy(&u, at + i, 4);
    units.push_back(u);
  }
  return units;
}

// The record's bytes from an image.
std::vector<uint8_t> imageRecord(const FileDefinition& d, const uint8_t* at, uint32_t n) {
  std::vector<uint8_t> record;
  uint32_t bytes = unitBytes(d), step = 4 + bytes;
  bool isChain = d.recordLength > bytes;
  for (uint32_t i = 0; i + step <= n; i += step) {
    const uint8_t* u = at + i + 4;
    if (!isChain) {
      // No length is read from a single unit, so the result is recordLength bytes long even when a
      // shorter record was put in.
      record.insert(record.end(), u, u + (d.recordLength < bytes ? d.recordLength : bytes));
      break;
    }
    // A chain unit opens with a flag byte and a four-byte word. The word is read as a length only
    // where flag 0x02 marks the last unit; the others count as full. With 64 bytes to a unit each
    // carries 59, so 130 bytes lie as 59, 59 and 12.
    uint32_t next = 0;
    std::memcpy(&next, u + 1, 4);
    bool last = u[0] & 0x02;
    uint32_t piece = last ? next : bytes - 5;
    if (piece > bytes - 5) piece = bytes - 5;
    record.insert(record.end(), u + 5, u + 5 + piece);
    if (last) break;
  }
  return record;
}

// Writes an image back into its units, each unit's LinkWord set to link; consecutive units
// go out in one write.
uint32_t writeImage(FileSet* fs, uint32_t file, const uint8_t* at, uint32_t n, int32_t link) {
  FileDefinition& d = definition(fs, file);
  uint32_t size = DataUnitSize(d), count = n / size;
  std::vector<uint32_t> units(count);
  std::vector<uint8_t> images(static_cast<size_t>(count) * size);
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(&units[i], at + i * size, 4);
    // Number 0 never belongs to a record, since a zero word separates the two images of a replace.
    // The whole image is refused before a unit is written.
    if (units[i] == 0) return ReportFileError(fs->layer, &d.data.file, ERROR_FILE_CORRUPT);
    std::memcpy(&images[i * size], &link, 4);
    std::memcpy(&images[i * size + 4], at + i * size + 4, size - 4);
  }
  uint32_t error = WriteUnitRuns(fs->layer, &d.data, images.data(), units.data(), count);
  if (error) return error;
  for (uint32_t u : units) {
    // A replayed image may name units past the end the header knows of. Unit 12 with nextUnit at
    // 10 moves it to 13, so a later append does not hand out the same unit again.
    if (u >= d.data.header.nextUnit) d.data.header.nextUnit = u + 1;
  }
  return 0;
}

uint32_t markLinks(FileSet* fs, uint32_t file, const std::vector<uint32_t>& units, int32_t link) {
  FileDefinition& d = definition(fs, file);
  for (uint32_t u : units) {
    uint32_t error = WriteLinkWord(fs->layer, &d.data, u, link);
    if (error) return error;
  }
  return 0;
}

// Units of a that b does not use.
std::vector<uint32_t> beyond(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  for (uint32_t u : a) {
    bool used = false;
    for (uint32_t v : b) used = used || v == u;
    if (!used) out.push_back(u);
  }
  return out;
}

bool uniqueKind(uint8_t kind) { return kind == 0 || kind == 2; }

// Adds (add) or removes the record's keys in every index of the file. With the record's other
// image (a replace), an index where both give the same key is left alone: its entry (key,
// record number) is the same either way, and a removal and insert of it would only churn pages.
uint32_t changeKeys(FileSet* fs, uint32_t file, const std::vector<uint8_t>& record,
                    uint32_t recordNumber, bool add, const std::vector<uint8_t>* other = nullptr) {
  FileDefinition& d = definition(fs, file);
  uint8_t key[MAX_KEY_BYTES + 1], otherKey[MAX_KEY_BYTES + 1];
  for (uint32_t x = 0; x < d.indexCount; ++x) {
    if (!BuildRecordKey(*fs->cfg, d.indexes[x], record.data(), static_cast<uint32_t>(record.size()), key)) continue;
    if (other && BuildRecordKey(*fs->cfg, d.indexes[x], other->data(), static_cast<uint32_t>(other->size()), otherKey) &&
        std::memcmp(key, otherKey, d.indexes[x].keyLength) == 0)
      continue;
    // The index calls work on whichever index the cache has selected, so the former choice is put
    // back before an error is looked at.
    IndexContext* previous = SelectIndex(fs->cache, &fs->indexes[file][x]);
    bool flag = false;
    int32_t held = 0;
    uint32_t error = add ? InsertEntry(fs->cache, key, static_cast<int32_t>(recordNumber), &flag)
                         : DeleteEntry(fs->cache, key, static_cast<int32_t>(recordNumber), &flag, &held);
    SelectIndex(fs->cache, previous);
    if (error) return error;
  }
  return 0;
}

// "II" when a unique index of the file holds the record's key for another record.
uint32_t checkUnique(FileSet* fs, uint32_t file, const void* record, uint32_t length,
                     uint32_t self) {
  FileDefinition& d = definition(fs, file);
  uint8_t key[MAX_KEY_BYTES + 1];
  for (uint32_t x = 0; x < d.indexCount; ++x) {
    if (!uniqueKind(d.indexes[x].kind)) continue;
    if (!BuildRecordKey(*fs->cfg, d.indexes[x], static_cast<const uint8_t*>(record), length, key)) continue;
    IndexContext* previous = SelectIndex(fs->cache, &fs->indexes[file][x]);
    bool found = false;
    int32_t holder = 0;
    uint32_t error = SearchEqual(fs->cache, key, &found, &holder);
    SelectIndex(fs->cache, previous);
    if (error) return error;
    // An insert passes 0 as self, which no record has, so a holder of any number counts. A replace
    // passes its own record number and may keep its key.
    if (found && static_cast<uint32_t>(holder) != self) return REPLY_II;
  }
  return 0;
}

uint32_t journal(FileSet* fs, uint32_t slot, uint16_t op, uint32_t file,
                 const std::vector<uint8_t>& image) {
  if (slot < LOG_SLOTS && fs->unjournaled[slot]) return 0;
  return WriteLogRecord(fs->journal, slot, static_cast<uint16_t>(fs->workstation), op,
                        definition(fs, file).name, image.data(),
                        static_cast<uint32_t>(image.size()), 0, nullptr);
}

// New units for a record: the given ones first, then from the free chain or appended.
uint32_t takeUnits(FileSet* fs, uint32_t file, uint32_t count, std::vector<uint32_t>* units,
                   bool append = false) {
  FileDefinition& d = definition(fs, file);
  bool isChain = d.recordLength > unitBytes(d);
  while (units->size() < count) {
    // The list may already hold the units a replace keeps. Then a chain goes on with
    // ALLOC_CHAIN_NEXT; only an empty list asks for ALLOC_CHAIN_FIRST.
    uint8_t purpose = !isChain ? ALLOC_SINGLE : (units->empty() ? ALLOC_CHAIN_FIRST : ALLOC_CHAIN_NEXT);
    uint32_t unit = 0;
    uint32_t error = AllocateUnit(fs->layer, &d.data, append, purpose, &unit);
    if (error) return error;
    units->push_back(unit);
  }
  return 0;
}

std::vector<uint8_t> layOut(FileSet* fs, uint32_t file, const void* record, uint32_t length,
                            const std::vector<uint32_t>& units) {
  FileDefinition& d = definition(fs, file);
  uint32_t size = DataUnitSize(d);
  std::vector<uint8_t> images(units.size() * size);
  LayOutRecordUnits(&d.data, d.recordLength, record, length, units.data(),
                    static_cast<uint32_t>(units.size()), images.data());
  // The journal's form: each unit's number in place of its LinkWord.
  for (size_t i = 0; i < units.size(); ++i) std::memcpy(&images[i * size], &units[i], 4);
  return images;
}

// A unit a backout gives back: cut off when it is the file's last, so a backed-out append
// leaves the file as it was; else onto the free chain.
void giveBack(FileSet* fs, uint32_t file, uint32_t unit, uint32_t* error) {
  FileDefinition& d = definition(fs, file);
  if (!GiveBackLastUnit(fs->layer, &d.data, unit, error) && !*error) FreeUnit(fs->layer, &d.data, unit, error);
}

}  // namespace

uint16_t DataUnitSize(const FileDefinition& d) { return static_cast<uint16_t>(d.segmentLength + 4); }

FileIdentity DataIdentity(const FileDefinition& d, uint32_t journalEnd) {
  return FileIdentity{d.name, d.segmentLength, d.indexCount, DefinitionChecksum(d), false, journalEnd};
}

FileIdentity IndexIdentity(const SharedFileConfiguration& cfg, const FileDefinition& d,
                           uint32_t index) {
  return FileIdentity{d.name, d.segmentLength, d.indexCount, IndexFileChecksum(cfg, d, index), true, 0};
}

void PrepareFileSet(FileSet* fs, SharedFileConfiguration* cfg, FileLayer* layer,
                    PageCache* cache, Journal* journal) {
  fs->cfg = cfg;
  fs->layer = layer;
  fs->cache = cache;
  fs->journal = journal;
  fs->indexes.clear();
  fs->touched.assign(cfg->fileTable.size(), 0);
  for (auto& file : cfg->fileTable) {
    std::unique_ptr<IndexContext[]> contexts(new IndexContext[file->indexCount ? file->indexCount : 1]());
    for (uint32_t x = 0; x < file->indexCount; ++x) {
      const IndexDefinition& def = file->indexes[x];
      PrepareIndexContext(&contexts[x], def.fileName, def.keyLength, KindAllowsDuplicates(def.kind));
    }
    fs->indexes.push_back(std::move(contexts));
  }
  for (auto& list : fs->deleted) list.clear();
}

uint32_t CreateFileSetFiles(FileSet* fs) {
  for (uint32_t f = 0; f < fs->cfg->fileTable.size(); ++f) {
    FileDefinition& d = definition(fs, f);
    uint32_t error = CreateHeaderedFile(fs->layer, &d.data, DataUnitSize(d),
                                        DataIdentity(d, fs->journal->header.end));
    for (uint32_t x = 0; x < d.indexCount && !error; ++x) {
      error = CreateIndexFile(fs->cache, &fs->indexes[f][x], IndexIdentity(*fs->cfg, d, x));
    }
    if (error) return error;
  }
  return 0;
}

uint32_t OpenFileSetFiles(FileSet* fs) {
  for (uint32_t f = 0; f < fs->cfg->fileTable.size(); ++f) {
    FileDefinition& d = definition(fs, f);
    uint32_t error = OpenHeaderedFile(fs->layer, &d.data, DataUnitSize(d));
    // A position past the journal's end (a journal reset or made anew while the file was
    // closed) would make a redo skip every change journaled from now on.
    if (!error && d.data.header.rootOrJournal > fs->journal->header.end) {
      d.data.header.rootOrJournal = fs->journal->header.end;
      error = WriteHeader(fs->layer, &d.data);
    }
    for (uint32_t x = 0; x < d.indexCount && !error; ++x) {
      error = OpenIndexFile(fs->cache, &fs->indexes[f][x]);
    }
    if (error) return error;
  }
  return 0;
}

int32_t FindDataFile(const FileSet* fs, const LogRecordHead* head) {
  if (head->fileNameLength == 0 || head->fileNameLength > 8) return -1;
  for (uint32_t f = 0; f < fs->cfg->fileTable.size(); ++f) {
    const char* name = fs->cfg->fileTable[f]->name;
    // Names fill up to eight bytes and need no terminator. The lengths must agree first, or a
    // journaled ORD would match a file named ORDERS.
    if (strnlen(name, 8) == head->fileNameLength &&
        std::memcmp(name, head->fileName, head->fileNameLength) == 0) {
      return static_cast<int32_t>(f);
    }
  }
  return -1;
}

uint32_t InsertRecord(FileSet* fs, uint32_t slot, uint32_t file, const void* record,
                      uint32_t length, uint32_t* recordNumber, bool append) {
  FileDefinition& d = definition(fs, file);
  if (length == 0 || length > d.recordLength) return REPLY_PI;
  if (uint32_t code = checkUnique(fs, file, record, length, 0)) return code;
  uint32_t count = RecordUnitCount(&d.data, d.recordLength, length);
  // takeUnits changes the header in memory as it allocates, and this copy is what undoes that.
  FileHeader before = d.data.header;
  std::vector<uint32_t> units;
  uint32_t error = takeUnits(fs, file, count, &units, append);
  std::vector<uint8_t> image;
  if (!error) {
    image = layOut(fs, file, record, length, units);
    // Once this record is in the journal, a later failure is not cleaned up here: the backout of
    // the open unit undoes the change from the journal.
    error = journal(fs, slot, OP_IS, file, image);
  }
  if (error) {
    d.data.header = before;  // nothing was written: the units stay where they were
    return error;
  }
  error = writeImage(fs, file, image.data(), static_cast<uint32_t>(image.size()), LINK_LIVE);
  if (!error) error = MarkFileChanged(fs->layer, &d.data);
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
  if (!error) error = changeKeys(fs, file, bytes, units[0], true);
  // The record number is the number of the first unit: units {12, 15} make record 12. It is set
  // only on success.
  if (!error) *recordNumber = units[0];
  return error;
}

uint32_t ReplaceRecord(FileSet* fs, uint32_t slot, uint32_t file, uint32_t recordNumber,
                       const void* record, uint32_t length) {
  FileDefinition& d = definition(fs, file);
  if (length == 0 || length > d.recordLength) return REPLY_PI;
  if (uint32_t code = checkUnique(fs, file, record, length, recordNumber)) return code;
  std::vector<uint8_t> image;
  uint32_t error = captureImage(fs, file, recordNumber, &image);
  if (error) return error;
  std::vector<uint32_t> oldUnits = imageUnits(d, image.data(), static_cast<uint32_t>(image.size()));
  std::vector<uint8_t> oldRecord = imageRecord(d, image.data(), static_cast<uint32_t>(image.size()));
  uint32_t count = RecordUnitCount(&d.data, d.recordLength, length);
  // The new record keeps the old units from the front, so its record number stays the same. Old
  // units {5, 6, 9} with a count of 2 give {5, 6}; with a count of 4 all three are kept and one
  // more is taken.
  std::vector<uint32_t> units(oldUnits.begin(), oldUnits.begin() + (count < oldUnits.size() ? count : oldUnits.size()));
  FileHeader before = d.data.header;
  error = takeUnits(fs, file, count, &units);
  std::vector<uint8_t> after;
  if (!error) {
    after = layOut(fs, file, record, length, units);
    uint32_t separator = 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&separator);
    // Both images go into one journal record with a zero word between them. As no unit has the
    // number 0, a reader finds the border by stepping through the unit numbers.
    std::vector<uint8_t> both = image;
    both.insert(both.end(), s, s + 4);
    both.insert(both.end(), after.begin(), after.end());
    error = journal(fs, slot, OP_RP, file, both);
  }
  if (error) {
    d.data.header = before;
    return error;
  }
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
  // Old keys leave before the data is overwritten and new ones enter after it. Each call gets the
  // other record too, so an index whose key did not change is passed over both times.
  error = changeKeys(fs, file, oldRecord, recordNumber, false, &bytes);
  if (!error) error = writeImage(fs, file, after.data(), static_cast<uint32_t>(after.size()), LINK_LIVE);
  // Units the old chain used beyond the new one: deleted now, free at the unit's end.
  for (uint32_t u : beyond(oldUnits, units)) {
    if (!error) error = WriteLinkWord(fs->layer, &d.data, u, LINK_DELETED_IN_UNIT);
    // Each of these units is listed, even after an error has stopped the marking, so the list for
    // the slot is complete.
    fs->deleted[slot].push_back({file, u});
  }
  if (!error) error = MarkFileChanged(fs->layer, &d.data);
  if (!error) error = changeKeys(fs, file, bytes, recordNumber, true, &oldRecord);
  return error;
}

uint32_t DeleteRecord(FileSet* fs, uint32_t slot, uint32_t file, uint32_t recordNumber) {
  FileDefinition& d = definition(fs, file);
  std::vector<uint8_t> image;
  uint32_t error = captureImage(fs, file, recordNumber, &image);
  if (!error) error = journal(fs, slot, OP_DL, file, image);
  if (error) return error;
  std::vector<uint8_t> record = imageRecord(d, image.data(), static_cast<uint32_t>(image.size()));
  error = changeKeys(fs, file, record, recordNumber, false);
  std::vector<uint32_t> units = imageUnits(d, image.data(), static_cast<uint32_t>(image.size()));
  // Marked rather than freed: a freed unit could be taken for another record before the commit,
  // and a backout could then not restore it in place.
  if (!error) error = markLinks(fs, file, units, LINK_DELETED_IN_UNIT);
  for (uint32_t u : units) fs->deleted[slot].push_back({file, u});
  if (!error) error = MarkFileChanged(fs->layer, &d.data);
  return error;
}

uint32_t ReadBeforeImage(FileSet* fs, uint32_t file, uint32_t position, std::vector<uint8_t>* record) {
  Journal* j = fs->journal;
  uint32_t error = ReadLogRecord(j, position);
  if (error) return error;
  FileDefinition& d = definition(fs, file);
  const uint8_t* image = RecordImage(j);
  // The walk stops at the zero word of a replace or, in the other records, at the end of the
  // image. With a step of 68 a before image of two units ends at 136, and the after image is left
  // out.
  uint32_t n = RecordImageLength(j), step = 4 + unitBytes(d), split = 0;
  while (split + step <= n) {
    uint32_t u = 0;
    std::memcpy(&u, image + split, 4);
    if (u == 0) break;
    split += step;
  }
  *record = imageRecord(d, image, split);
  return 0;
}

uint32_t EmptyDataFile(FileSet* fs, uint32_t slot, uint32_t file) {
  FileDefinition& d = definition(fs, file);
  if (!(slot < LOG_SLOTS && fs->unjournaled[slot])) {
    // The journal record carries no image, so this cannot be backed out: BackOutChain stops with
    // REPLY_IE when it meets it.
    uint32_t error = WriteLogRecord(fs->journal, slot, static_cast<uint16_t>(fs->workstation), OP_ZD,
                                    d.name, nullptr, 0, 0, nullptr);
    if (error) return error;
  }
  for (uint32_t x = 0; x < d.indexCount; ++x) {
    IndexContext* ctx = &fs->indexes[file][x];
    CloseIndex(fs->cache, ctx);
    uint32_t error = CreateIndexFile(fs->cache, ctx, IndexIdentity(*fs->cfg, d, x));
    if (error) return error;
  }
  CloseFile(fs->layer, &d.data.file);
  // Units waiting to be freed belong to the old contents. Left in a list, they would be freed by a
  // later commit in the new file, where the same numbers may hold other records. After an erase, i
  // already stands at the next entry.
  for (auto& list : fs->deleted) {
    for (size_t i = 0; i < list.size();) {
      if (list[i].file == file) list.erase(list.begin() + static_cast<long>(i));
      else ++i;
    }
  }
  // If a "ZD" record was written, header.end already lies past it, so the new file's position
  // keeps a redo from bringing back earlier changes.
  return CreateHeaderedFile(fs->layer, &d.data, DataUnitSize(d), DataIdentity(d, fs->journal->header.end));
}

uint32_t CommitUnit(FileSet* fs, uint32_t slot) {
  Journal* j = fs->journal;
  // The end record names the request that ended the unit; "FT" and "CO" commit as "ET".
  uint16_t end = EndsUnit(fs->operation) && fs->operation != RequestCode('R', 'B') ? fs->operation
                                                                                  : RequestCode('E', 'T');
  // A partner unit's end record, once written, also serves the mirroring.
  uint32_t before = j->header.end;
  uint32_t error = j->unitEnding ? j->unitEnding(j->crossContext, slot, end) : 0;
  if (!error)
    error = EndOfUnit(j, slot, static_cast<uint16_t>(fs->workstation), j->header.end != before ? 0 : end);
  if (error) return error;
  // Freed only after the end record is written: until then a backout must be able to bring these
  // units back.
  for (const DeletedRecord& r : fs->deleted[slot]) {
    FreeUnit(fs->layer, &definition(fs, r.file).data, r.unit, &error);
    if (error) break;
  }
  fs->deleted[slot].clear();
  return error;
}

uint32_t ApplyLogRecord(FileSet* fs, bool backingOut, bool keepIndexes) {
  Journal* j = fs->journal;
  // The caller must have read the record already; it is taken from the journal's current one.
  // Other operations, and files not in the configuration, return 0 with nothing changed.
  const LogRecordHead* head = RecordHead(j);
  uint16_t op = head->operation;
  if (op != OP_IS && op != OP_DL && op != OP_RP && op != OP_ZD) return 0;
  int32_t found = FindDataFile(fs, head);
  if (found < 0) return 0;
  uint32_t file = static_cast<uint32_t>(found);
  FileDefinition& d = definition(fs, file);
  const uint8_t* image = RecordImage(j);
  uint32_t n = RecordImageLength(j);
  uint32_t error = 0;
  if (op == OP_ZD) {
    if (backingOut) return REPLY_IE;
    CloseFile(fs->layer, &d.data.file);
    error = CreateHeaderedFile(fs->layer, &d.data, DataUnitSize(d), DataIdentity(d, j->header.end));
    fs->touched[file] = 1;
    return error;
  }
  // In a replace only units[0] of this list is used, as the zero word puts the later numbers out
  // of step. It is the record number in both images, because ReplaceRecord keeps the first unit.
  std::vector<uint32_t> units = imageUnits(d, image, n);
  if (units.empty()) return 0;
  if (op == OP_RP) {
    // Before image, a zero word, after image.
    uint32_t step = 4 + unitBytes(d), split = 0;
    while (split + step <= n) {
      uint32_t u = 0;
      std::memcpy(&u, image + split, 4);
      if (u == 0) break;
      split += step;
    }
    // With a step of 68, one old and two new units make 68 + 4 + 136 = 208 bytes: split stops at
    // 68 and 136 bytes are left for the after image. An image without room for the zero word is
    // reported as corrupt.
    if (split + 4 > n) return ReportFileError(fs->layer, &d.data.file, ERROR_FILE_CORRUPT);
    const uint8_t* oldImage = image;
    const uint8_t* newImage = image + split + 4;
    uint32_t oldLength = split, newLength = n - split - 4;
    std::vector<uint32_t> oldUnits = imageUnits(d, oldImage, oldLength);
    std::vector<uint32_t> newUnits = imageUnits(d, newImage, newLength);
    // The image in put must stand at the end, and drop is the one it displaces, so redo and
    // backout share the steps below with the roles exchanged.
    const uint8_t* put = backingOut ? oldImage : newImage;
    uint32_t putLength = backingOut ? oldLength : newLength;
    const uint8_t* drop = backingOut ? newImage : oldImage;
    uint32_t dropLength = backingOut ? newLength : oldLength;
    std::vector<uint8_t> dropped = imageRecord(d, drop, dropLength), kept = imageRecord(d, put, putLength);
    if (keepIndexes) error = changeKeys(fs, file, dropped, units[0], false, &kept);
    if (!error) error = writeImage(fs, file, put, putLength, LINK_LIVE);
    std::vector<uint32_t> spare = backingOut ? beyond(newUnits, oldUnits) : beyond(oldUnits, newUnits);
    if (!error) error = markLinks(fs, file, spare, LINK_DELETED_IN_UNIT);
    if (keepIndexes) {
      // Given back from the highest number down: with 8 and 9 at the end of the file, 9 is cut off
      // first and 8 is then the last. The other way round, 8 would go onto the free chain.
      std::sort(spare.begin(), spare.end());
      for (size_t i = spare.size(); i-- > 0 && !error;) giveBack(fs, file, spare[i], &error);
    }
    if (keepIndexes && !error) error = changeKeys(fs, file, kept, units[0], true, &dropped);
  } else {
    // A redone insert and a backed-out delete leave the record live; a backed-out insert and a
    // redone delete leave its units marked deleted.
    bool live = (op == OP_IS) != backingOut;
    std::vector<uint8_t> record = imageRecord(d, image, n);
    if (keepIndexes && !live) error = changeKeys(fs, file, record, units[0], false);
    if (!error) error = writeImage(fs, file, image, n, live ? LINK_LIVE : LINK_DELETED_IN_UNIT);
    if (keepIndexes && live && !error) error = changeKeys(fs, file, record, units[0], true);
    if (keepIndexes && !live) {
      // A backed-out insert gives its units back at once; a redone delete waits for recovery.
      for (uint32_t i = units.size(); i-- > 0 && !error;) giveBack(fs, file, units[i], &error);
    }
  }
  if (!error) error = MarkFileChanged(fs->layer, &d.data, keepIndexes);
  fs->touched[file] = 1;
  return error;
}

uint32_t BackOutChain(FileSet* fs, uint32_t position, bool keepIndexes, uint32_t skipFrom,
                      uint32_t* stoppedAt, bool passMarked) {
  Journal* j = fs->journal;
  // The walk goes from the newest record to the oldest through previous, undoing changes in
  // reverse order, so a record changed twice ends with its oldest image.
  bool first = true;
  uint32_t handled = 0;
  if (stoppedAt) *stoppedAt = 0;
  while (position != 0) {
    if (stoppedAt) *stoppedAt = position;
    uint32_t error = ReadLogRecord(j, position);
    if (error) return error;
    if (RecordHead(j)->operation == OP_ZD) return REPLY_IE;
    uint8_t onDisk = RecordHead(j)->kind;
    uint8_t kind = first ? LOG_BACKOUT_LAST : LOG_BACKED_OUT;
    int32_t file = FindDataFile(fs, RecordHead(j));
    // A file whose journal position lies beyond skipFrom is not changed: with skipFrom 4000, a
    // file at 5000 is passed over and one at 3000 is worked on. 0 turns the test off.
    bool skip = skipFrom != 0 && file >= 0 &&
                fs->cfg->fileTable[file]->data.header.rootOrJournal > skipFrom;
    // A record of an open unit already marked backed out was undone by an earlier backout
    // that stopped further down the chain.
    if (passMarked && (onDisk == LOG_BACKED_OUT || onDisk == LOG_BACKOUT_LAST)) skip = true;
    if (!skip) error = ApplyLogRecord(fs, true, keepIndexes);
    if (error) return error;
    // The mark follows the change, so a stop between the two leaves the record unmarked and it is
    // undone once more. Kinds already marked are not written again; a record skipped because of
    // skipFrom is still marked.
    if (onDisk == LOG_ORDINARY || onDisk == LOG_PREPARED) {
      error = WriteRecordKind(j, position, kind);
      if (error) return error;
    }
    first = false;
    position = RecordHead(j)->previous;
    // A chain longer than the journal can hold is a damaged one.
    if (++handled > j->header.end / LOG_MIN_RECORD) return REPLY_LB;
  }
  if (stoppedAt) *stoppedAt = 0;
  return 0;
}

uint32_t BackOutOpenUnit(FileSet* fs, uint32_t slot) {
  Journal* j = fs->journal;
  if (slot >= LOG_SLOTS) return REPLY_NA;
  // A backout that stops leaves the unit open, its chain ending at the record not undone
  // (a "ZD" record, or the one whose change failed): a second backout goes on from there.
  uint32_t stoppedAt = 0;
  uint32_t error = BackOutChain(fs, j->chainEnd[slot], true, 0, &stoppedAt, true);
  if (error) {
    if (stoppedAt) j->chainEnd[slot] = stoppedAt;
    return error;
  }
  // The backout reaches the data files before the unit is closed on disk: a crash after the
  // close finds no open unit to back out again.
  for (auto& file : fs->cfg->fileTable) {
    if (file->data.file.handle == FILE_CLOSED) continue;
    error = FlushFile(fs->layer, &file->data.file);
    if (error) return error;
  }
  // The kind marks too: a unit closed on disk with its changes still marked live would be
  // redone at the next start.
  error = FlushJournals(j);
  if (error) return error;
  fs->deleted[slot].clear();  // restored by the backout
  uint32_t before = j->header.end;
  if (j->unitEnding) error = j->unitEnding(j->crossContext, slot, RequestCode('R', 'B'));
  return error ? error
               : EndOfUnit(j, slot, static_cast<uint16_t>(fs->workstation),
                           j->header.end != before ? 0 : RequestCode('R', 'B'));
}

uint32_t ApplyPartnerRecord(FileSet* fs, uint32_t at, bool filesOpen) {
  Journal* j = fs->journal;
  // Copied now, because a backout reads other records and RecordHead(j) then shows one of those.
  uint16_t op = RecordHead(j)->operation;
  uint32_t previous = RecordHead(j)->previous;
  bool backout = op == RequestCode('R', 'B') && previous != 0;
  uint32_t error = 0;
  if (!filesOpen) {
    error = REPLY_EP;
  } else if (op == OP_IS || op == OP_DL || op == OP_RP || op == OP_ZD) {
    error = ApplyLogRecord(fs, false, true);
  } else if (backout) {
    error = BackOutChain(fs, previous, true, 0);
  }
  if (!error) return 0;
  uint32_t owed = at;
  if (backout) {
    // The chain's last record marked as backed out: the redo from there backs it all out.
    owed = previous;
    if (ReadLogRecord(j, previous) == 0 && RecordHead(j)->kind != LOG_BACKOUT_LAST)
      WriteRecordKind(j, previous, LOG_BACKOUT_LAST);
  }
  // owedFrom is the earliest position still to be redone, with 0 for none: 4000 followed by 3200
  // becomes 3200, and a later 5000 changes nothing. While it is set, CheckpointStep does no work
  // and ShutdownFiles closes the files with it as their position.
  if (fs->owedFrom == 0 || owed < fs->owedFrom) fs->owedFrom = owed;
  return error;
}

uint32_t CheckpointStep(FileSet* fs) {
  // One call cleans at most one file or writes one header, so the work can be spread between
  // requests. It returns 0 after each such step, to be called again, 1 when nothing can be done or
  // the journal was reset, and otherwise the error from closing an index.
  Journal* j = fs->journal;
  if (fs->owedFrom) return 1;
  for (uint32_t f = 0; f < fs->cfg->fileTable.size(); ++f) {
    FileDefinition& d = definition(fs, f);
    if (d.data.header.state == FILE_CLEAN) continue;
    // Indexes first, then the data, then the header that moves the journal position.
    for (uint32_t x = 0; x < d.indexCount; ++x) {
      IndexContext* ctx = &fs->indexes[f][x];
      if (ctx->index.file.handle == FILE_CLOSED && ctx->changedPages == 0) continue;
      uint32_t error = CloseIndex(fs->cache, ctx, true);
      if (error) return error;
    }
    // Moved only once the indexes are closed: any earlier, the header would claim changes that an
    // index had not yet received.
    d.data.header.rootOrJournal = j->header.end;
    d.data.header.state = FILE_CLEAN;
    WriteHeader(fs->layer, &d.data);
    return 0;
  }
  // Reached only when no file is left to clean, so the checkpoint does not pass a change still
  // outstanding in a file.
  if (j->header.checkpoint < j->header.end) {
    j->header.checkpoint = j->header.end;
    WriteLogHeader(j, true);
    return 0;
  }
  // A paired server's journal is the same record for record as its partner's: a reset on
  // one side alone would leave the next record at a position the other never had.
  if (!j->resetWanted || fs->cfg->settings.mirroringRole != 0) return 1;
  for (uint32_t s = 0; s < LOG_SLOTS; ++s) {
    // An open unit still needs its records for a backout, so one open slot puts off the reset.
    if (j->header.firstRecord[s]) return 1;
  }
  for (auto& file : fs->cfg->fileTable) {
    // A reset journal starts again at LOG_HEADER_SIZE. The files are lowered to that first, one
    // per call; a header left at 5000 would lie past the new end, and a redo would skip the
    // records written next.
    if (file->data.header.rootOrJournal > LOG_HEADER_SIZE) {
      file->data.header.rootOrJournal = LOG_HEADER_SIZE;
      WriteHeader(fs->layer, &file->data);
      return 0;
    }
  }
  if (j->header.flags & LOG_FLAG_NO_RESET) return 0;
  ResetJournal(j);
  return 1;
}

uint32_t ShutdownFiles(FileSet* fs) {
  Journal* j = fs->journal;
  // The first error is kept and the work goes on, so one failing file does not keep the others or
  // the journal from being closed.
  uint32_t first = 0;
  for (uint32_t f = 0; f < fs->cfg->fileTable.size(); ++f) {
    FileDefinition& d = definition(fs, f);
    for (uint32_t x = 0; x < d.indexCount; ++x) {
      uint32_t error = CloseIndex(fs->cache, &fs->indexes[f][x]);
      if (error && !first) first = error;
    }
    // Owed changes hold the position back: with owedFrom at 3200 and the end at 5000, the file
    // closes at 3200 and a later redo can start from there.
    uint32_t error = CloseHeaderedFile(fs->layer, &d.data, fs->owedFrom ? fs->owedFrom : j->header.end);
    if (error && !first) first = error;
  }
  if (fs->cfg->settings.writeStatistics && fs->statistics) {
    uint32_t error = WriteStatisticsFile(*fs->cfg, *fs->statistics, time(nullptr), &fs->statisticsFile);
    if (error && !first) first = error;
  }
  j->header.lastStop = PackedNow();
  uint32_t kept = fs->owedFrom ? fs->owedFrom : j->header.end;
  if (j->header.checkpoint < kept) j->header.checkpoint = kept;
  if (JournalUsable(j)) WriteLogHeader(j, false);
  CloseJournals(j);
  return first;
}
