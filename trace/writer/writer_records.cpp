// The writer's own records (see writer_records.h).
#include "trace/writer/writer_records.h"

#include <time.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "trace/numbers.h"
#include "trace/writer/writer_options.h"
#include "trace/writer/writer_paths.h"

namespace {

// Builds fixed-layout failure records and appends them to the log pool, which is used as a ring. A
// failure first makes sure that a pool and its mutex exist, then formats a record on the stack and
// appends it. The write pointer, the wrap mark and the entry number in the pool are read and
// changed only while the mutex is held.
constexpr uint32_t LOG_MUTEX_WAIT_MS = 10000;

void stampClock(char* record) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900, so 2024 arrives as 124 and is stored as 24.
  OrvNumberToDec(local.tm_year % 100, record + 8, 2);
  OrvNumberToDec(local.tm_mon + 1, record + 10, 2);
  OrvNumberToDec(local.tm_mday, record + 12, 2);
  OrvNumberToDec(local.tm_hour, record + 14, 2);
  OrvNumberToDec(local.tm_min, record + 16, 2);
  OrvNumberToDec(local.tm_sec, record + 18, 2);
  // Hundredths of a second: 987654321 ns gives 98.
  OrvNumberToDec(static_cast<uint64_t>(now.tv_nsec / 10000000), record + 60, 2);
}

bool openDefaultLog(WriterLog* log) {
  // The "!!" of the default name is not replaced here, unlike in resolvePoolPath.
  std::string path = std::string(log->currentDirectory) + "/" + LOG_FILE_DEFAULT_NAME;
  char workgroup[8] = {};
  TracePoolSetup setup{LOG_POOL_MAPPING, LOG_POOL_IDENTIFIER, path.c_str(), log->records,
                       log->recordLength, workgroup};
  return tracePoolOpen(setup, &log->pool) == 0;
}

}  // namespace

void writerBuildRecord(const char* workstationId, const char* prefix, const char* module,
                       int line, const char* text, uint32_t returnCode, uint32_t recordLength,
                       char* record) {
  // Blanks the whole record first, so bytes 0 to 3 wait for the entry number and unused data stays
  // blank. recordLength must be at least the header size, or the room computed below wraps around,
  // and at most the size of the caller's buffer.
  std::memset(record, ' ', recordLength);
  OrvNumberToDec(recordLength, record + 4, 4);
  std::memcpy(record + 20, "   ", 3);
  std::memcpy(record + 23, workstationId, 2);
  record[25] = ' ';
  std::memcpy(record + 26, "0000", 4);
  std::memcpy(record + 30, "ZAVEL/NT", 8);
  std::memcpy(record + 38, " 400", 4);
  std::memcpy(record + 42, "ORVTRACW", 8);
  record[50] = ' ';
  OrvNumberToHex(returnCode, record + 51, 8);
  record[59] = 'F';
  stampClock(record);
  std::memcpy(record + 62, "  ", 2);
  char data[TRACE_RECORD_LENGTH_MAX];
  int n = std::snprintf(data, sizeof data, "%s, %s line %d: %s ", prefix, module, line, text);
  size_t room = recordLength - TRACE_RECORD_HEADER_SIZE;
  // snprintf returns the length the full text would have had, so the limit both cuts long text to
  // the record and keeps the copy inside data.
  size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), room);
  std::memcpy(record + TRACE_RECORD_HEADER_SIZE, data, length);
}

bool writerAppend(WriterLog* log, char* record) {
  const TracePoolView& view = log->pool.view;
  if (!view.base || log->mutex == HOST_NO_HANDLE) return false;
  uint32_t rc = hostWaitObject(log->mutex, LOG_MUTEX_WAIT_MS);
  // An abandoned mutex is still acquired by this wait, so the append carries on and releases it as
  // usual.
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) return false;
  TracePoolHeader* header = tracePoolHeader(view);
  uint64_t end = uint64_t(view.records) * view.recordLength;
  // The pointer is a byte offset from the end of the pool header to the next free slot.
  uint64_t pointer = OrvHexToNumber(header->writePointer, 8);
  // A pointer nobody could have written would place the record outside the pool.
  if (pointer % view.recordLength != 0 || pointer > end) pointer = end;
  // With 512 records of 150 bytes the end is 76800. The last slot leaves the pointer there, and
  // the next append goes back to 0 and marks the wrap.
  if (pointer >= end) {
    pointer = 0;
    header->wrap = '1';
  }
  OrvNumberToHex(tracePoolNextWriteNo(view), record, 4);
  // Copies the pool's record length, so the record must have been built with that length.
  std::memcpy(view.base + TRACE_POOL_HEADER_SIZE + pointer, record, view.recordLength);
  pointer += view.recordLength;
  OrvNumberToHex(pointer, header->writePointer, 8);
  // The header holds the pointer twice, as hex text and as a binary number, and both must change
  // together.
  uint32_t copy = static_cast<uint32_t>(pointer);
  std::memcpy(&header->writePointerCopy, &copy, sizeof copy);
  tracePoolAdvanceWriteNo(view);
  hostReleaseMutex(log->mutex);
  return true;
}

void writerRecordFailure(WriterLog* log, uint32_t code, uint32_t systemError, int line,
                         const char* text) {
  if (!log->pool.view.base && !openDefaultLog(log)) return;
  // A failure before the set-up made the pool's mutex still needs it.
  if (log->mutex == HOST_NO_HANDLE) log->mutex = hostCreateMutex(LOG_POOL_MUTEX, false, nullptr);
  char record[TRACE_RECORD_LENGTH_MAX];
  // Taken from the open pool and not from log->recordLength, which only applies to a pool opened
  // here.
  uint32_t length = log->pool.view.recordLength;
  if (code == WRITER_SYSTEM_FAILED) {
    writerBuildRecord(log->workstationId, "WINNT", WRITER_SOURCE_MODULE, line, text, systemError,
                      length, record);
    writerAppend(log, record);
  }
  writerBuildRecord(log->workstationId, "ZAVEL", WRITER_SOURCE_MODULE, line, text, code, length,
                    record);
  writerAppend(log, record);
}
