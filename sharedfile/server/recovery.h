// Start-up recovery: every data file is checked against its definition, the journal is
// replayed from the oldest position a file or an open unit still needs, every unit left open
// is backed out, and indexes and free chains are checked or rebuilt from the data files.
// Progress texts go to the report hook. Start-up thread, or the request loop for "OL".
#pragma once
#include <cstdint>
#include <string>

#include "sharedfile/server/units.h"

// Recovery codes beside the journal's.
enum RecoveryCode : uint32_t {
  RECOVERY_FILE_MISMATCH = 149,
  RECOVERY_BACKED_OUT = 152,
  RECOVERY_BAD_FREE_CHAIN = 167,
  RECOVERY_ROLE_CHANGED = 168,
  RECOVERY_DUPLICATE_KEYS = 170,
};

struct RecoveryReport {
  void* context = nullptr;
  void (*text)(void* context, const char* text) = nullptr;
};

struct RecoveryResult {
  uint32_t code = 0;
  uint32_t redone = 0;      // records applied forward
  uint32_t backedOut = 0;   // units backed out by the undo pass
  uint32_t rebuiltIndexes = 0;
  std::string keptText;     // for "OL": the file that failed
};

// After JournalOpen left 0. The files of fs must be closed; they are closed again after.
RecoveryResult StartupRecovery(FileSet* fs, const RecoveryReport& report);
// What start-up does with the code: 0 go on serving (also without journals on 150 and 173,
// then refusing updates); any other code ends the start-up with it.
uint32_t FinishRecovery(FileSet* fs, uint32_t code, bool startingUp);
// The whole start: JournalOpen, then recovery when it left 0, then FinishRecovery.
uint32_t StartFileSet(FileSet* fs, const RecoveryReport& report, RecoveryResult* result);

// "OL" by the server state byte: 0 "YO"; 2 the kept failure text and 0x01005480 plus its
// code, the state becoming 1; 1 (no request data, from the server's own workstation, else
// "U+") the files and journals close and open again, with recovery; 0 or the failure.
struct ReopenAnswer {
  uint32_t code = 0;
  std::string text;  // reply data
};
ReopenAnswer ReopenJournalsRequest(FileSet* fs, bool withData, bool ownWorkstation,
                                   const RecoveryReport& report);

// Rebuilds index x of file f from its data file (the first of the file also makes the free
// chain anew); 0, or 170 when a unique key was met twice.
uint32_t RebuildIndex(FileSet* fs, uint32_t f, uint32_t x, bool laterIndex, const RecoveryReport& report);
void RebuildFreeChain(FileSet* fs, uint32_t f);
// Walks the free chain: every link inside the file, no cycle. False when damaged.
bool FreeChainSound(FileSet* fs, uint32_t f);
