// Winding a journal back to a position the partner's journal ends at: a server that ran as
// primary and comes back as the backup gives up the records its partner never had, newest
// first, so that both journals are the same up to that position and the data files hold
// exactly what its records up to there say. Request-loop thread, file set open.
#pragma once
#include <cstdint>

#include "sharedfile/server/units.h"

// What the wind-back found (the handshake's status for it).
enum WindBackStatus : uint32_t {
  WIND_BACK_DONE = 0,         // the journal ends at the position
  WIND_BACK_NOT_MET = 3,      // no record begins at the position: nothing changed
  WIND_BACK_EMPTIED_FILE = 7, // a file emptied ("ZD") beyond it cannot be undone: nothing changed
};

// Backs out every change recorded beyond position (each record alone, its kind 2 and its
// previous link cleared on disk, so that a start after a crash backs out only it); a unit
// that begins beyond it leaves its slot free again, one that ended beyond it is open again,
// and one that was backed out beyond it has its earlier records applied again. The journal
// then ends at position (its checkpoint and every data file's journal position no later),
// and the last mirroring number is the last record's. *status says whether it was done;
// the result is 0 or a file error.
uint32_t WindBackJournal(FileSet* fs, uint32_t position, uint32_t* status);
