// Units of work over the open file set: every change is journalled before the data file is
// written (insert, replace, delete), a unit ends by clearing its journal word (the commit)
// or by backing out its journal chain; the checkpoint step and the shutdown of the files.
// Record images in the journal are the record's units as stored, each led by its unit
// number. Request-loop thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "sharedfile/server/cache.h"
#include "sharedfile/server/configuration.h"
#include "sharedfile/server/journal.h"
#include "sharedfile/server/statistics.h"

struct DeletedRecord {
  uint32_t file;
  uint32_t unit;
};

struct FileSet {
  SharedFileConfiguration* cfg = nullptr;
  FileLayer* layer = nullptr;
  PageCache* cache = nullptr;
  Journal* journal = nullptr;
  std::vector<std::unique_ptr<IndexContext[]>> indexes;  // per data file, per index
  std::vector<uint8_t> touched;                          // per data file, by recovery
  // Units deleted inside each slot's open unit; chained into the free chain at its end.
  std::vector<DeletedRecord> deleted[LOG_SLOTS];
  // Slots whose changes are not journalled ("IL"): their units cannot be backed out.
  uint8_t unjournaled[LOG_SLOTS] = {};
  uint32_t workstation = 0;  // of the current request, into the journal records
  uint16_t operation = 0;    // function code of the current request
  // The request loop's counters, written at the shutdown with /E; null: none kept.
  const std::vector<SlotStatistics>* statistics = nullptr;
  std::string statisticsFile;  // the name the last shutdown wrote
  std::string keptText;        // what failed in the last reopening
  // The first journal record the data files may lack (a backup's apply that failed or found
  // the files shut); 0: none. Recovery redoes it and clears it.
  uint32_t owedFrom = 0;
};

// Index contexts for every index of the configuration's files.
void PrepareFileSet(FileSet* fs, SharedFileConfiguration* cfg, FileLayer* layer,
                    PageCache* cache, Journal* journal);
// Creates every data and index file empty (a fresh file set), or opens them ("GF"); a data
// file's journal position past the journal's end is brought back to it on disk.
uint32_t CreateFileSetFiles(FileSet* fs);
uint32_t OpenFileSetFiles(FileSet* fs);
FileIdentity DataIdentity(const FileDefinition& d, uint32_t journalEnd);
FileIdentity IndexIdentity(const SharedFileConfiguration& cfg, const FileDefinition& d,
                           uint32_t index);
uint16_t DataUnitSize(const FileDefinition& d);
// The data file whose name the journal record carries; -1 when none.
int32_t FindDataFile(const FileSet* fs, const LogRecordHead* head);

// Changes inside the slot's unit. Each refuses a unique key that is taken ("DB") before it
// writes anything.
// With append the units are taken at the end of the file, never from the free chain.
uint32_t InsertRecord(FileSet* fs, uint32_t slot, uint32_t file, const void* record,
                      uint32_t length, uint32_t* recordNumber, bool append = false);
uint32_t ReplaceRecord(FileSet* fs, uint32_t slot, uint32_t file, uint32_t recordNumber,
                       const void* record, uint32_t length);
uint32_t DeleteRecord(FileSet* fs, uint32_t slot, uint32_t file, uint32_t recordNumber);
// The old record of a replace, read from its journal record at the position.
uint32_t ReadBeforeImage(FileSet* fs, uint32_t file, uint32_t position, std::vector<uint8_t>* record);
// A "ZD" record for the file (no image), then the data file and its indexes made empty.
uint32_t EmptyDataFile(FileSet* fs, uint32_t slot, uint32_t file);
// "ET": the unit's journal word is cleared on disk, then its deleted units are freed.
uint32_t CommitUnit(FileSet* fs, uint32_t slot);
// "RB": every change of the unit is undone, newest first; its records are marked 2 and 1.
// A failure leaves the unit open, to be backed out again from the record that failed.
uint32_t BackOutOpenUnit(FileSet* fs, uint32_t slot);

// Applies a journal record (in fs->journal->record at the position) to its data file: redo,
// or backout when backingOut. With keepIndexes the keys follow; recovery rebuilds instead.
uint32_t ApplyLogRecord(FileSet* fs, bool backingOut, bool keepIndexes);
// Backs out the chain that ends at the position: the first record gets kind 2, the older 1.
// A record whose data file's journal position lies above skipFrom is left alone (0: none).
// *stoppedAt gets the record at which a failure stopped it (0 when it went through). With
// passMarked, records already marked backed out (by a backout that stopped) are passed over.
uint32_t BackOutChain(FileSet* fs, uint32_t position, bool keepIndexes, uint32_t skipFrom,
                      uint32_t* stoppedAt = nullptr, bool passMarked = false);

// The backup's apply of a record its primary sent, which the journal holds at position at
// (and its record buffer): a change is applied, a backout backs out the chain before it. A
// failure, or a file set that is not open, leaves the files owing it: until a recovery
// redoes it no close and no checkpoint passes it.
uint32_t ApplyPartnerRecord(FileSet* fs, uint32_t at, bool filesOpen);

// One step of the timer's checkpoint: 0 when it did a piece of work, 1 when none was left.
uint32_t CheckpointStep(FileSet* fs);
// Writes back and closes every data and index file; with /E the statistics file is written;
// the header takes the stop time and the checkpoint; the journals close.
uint32_t ShutdownFiles(FileSet* fs);
