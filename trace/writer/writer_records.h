// The writer's own records: class 'F' records about its failures, appended to the log pool
// under its mutex whatever the running flag. A code 93 failure also records the system's
// error ("WINNT" record) before the writer's own ("ZAVEL" record).
#pragma once
#include <cstdint>
#include "host/objects.h"
#include "trace/pool.h"

constexpr const char* WRITER_SOURCE_MODULE = "ORVTRACN";

struct WriterLog {
  TracePool pool{HOST_NO_HANDLE, -1, {}, false};
  HostHandle mutex = HOST_NO_HANDLE;
  char workstationId[2] = {0, 0};  // two zero bytes until the supervisor told it
  const char* currentDirectory = ".";
  uint32_t records = 512;  // settings for a pool that has to be opened here
  uint32_t recordLength = 150;
};

// Builds one record of recordLength bytes (no Entry Number, which the append fills in).
void writerBuildRecord(const char* workstationId, const char* prefix, const char* module,
                       int line, const char* text, uint32_t returnCode, uint32_t recordLength,
                       char* record);
// Records a failure of the given start-up code; opens the log pool on "ORVLOG!!.DAT" in
// the current directory first when none is open (nothing is written when that fails).
void writerRecordFailure(WriterLog* log, uint32_t code, uint32_t systemError, int line,
                         const char* text);
// Appends a built record to the log pool under its mutex; false when it could not.
bool writerAppend(WriterLog* log, char* record);

#define WRITER_FAILURE(log, code, systemError, text) \
  writerRecordFailure((log), (code), (systemError), __LINE__, (text))
