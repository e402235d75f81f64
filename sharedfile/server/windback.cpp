#include "sharedfile/server/windback.h"

#include <cstring>
#include <vector>

#include "sharedfile/server/requests.h"

namespace {

constexpr uint16_t OP_ZD = RequestCode('Z', 'D'), OP_RB = RequestCode('R', 'B');

bool backedOut(uint8_t kind) { return kind == LOG_BACKED_OUT || kind == LOG_BACKOUT_LAST; }

// Where each record beyond position begins, newest first; the status when the records do
// not lead back to it exactly or one of them cannot be undone.
uint32_t survey(Journal* j, uint32_t position, std::vector<uint32_t>* starts) {
  if (position < LOG_HEADER_SIZE) return WIND_BACK_NOT_MET;
  for (uint32_t at = j->header.end; at > position;) {
    if (ReadLogRecordBefore(j, at) != 0) return WIND_BACK_NOT_MET;
    uint32_t start = at - RecordHead(j)->length;
    if (start < position) return WIND_BACK_NOT_MET;
    if (RecordHead(j)->operation == OP_ZD) return WIND_BACK_EMPTIED_FILE;
    starts->push_back(start);
    at = start;
  }
  return WIND_BACK_DONE;
}

// The record in j->record, backed out alone: applied backward, then kind 2 and no previous
// link on disk in one write, so that the record stays whole.
uint32_t backOutAlone(FileSet* fs, uint32_t at) {
  Journal* j = fs->journal;
  if (uint32_t error = ApplyLogRecord(fs, true, true)) return error;
  std::vector<uint8_t> record = j->record;
  LogRecordHead head;
  std::memcpy(&head, record.data(), sizeof head);
  uint32_t n = head.length;
  head.kind = LOG_BACKOUT_LAST;
  head.previous = 0;
  std::memcpy(record.data(), &head, sizeof head);
  uint32_t crc = LogRecordCrc(record.data(), n);
  std::memcpy(record.data() + n - LOG_RECORD_TAIL, &crc, 4);
  return WriteJournalBytes(j, at, record.data(), n);
}

// A unit ended beyond position: its first record (the slot's word again while it began
// before position) and, when a backout ended it, its records before position applied again
// in their order with their kind back to ordinary.
uint32_t reopenUnit(FileSet* fs, uint32_t slot, uint32_t previous, bool backout, uint32_t position) {
  Journal* j = fs->journal;
  std::vector<uint32_t> before;
  uint32_t first = 0, walked = 0;
  for (uint32_t at = previous; at != 0; at = RecordHead(j)->previous) {
    if (uint32_t error = ReadLogRecord(j, at)) return error;
    if (++walked > j->header.end / LOG_MIN_RECORD) return REPLY_LB;  // a damaged chain
    first = at;
    if (at < position && backedOut(RecordHead(j)->kind)) before.push_back(at);
  }
  if (first == 0 || first >= position) return 0;
  j->header.firstRecord[slot] = first;
  if (!backout) return 0;
  for (size_t i = before.size(); i-- > 0;) {
    if (uint32_t error = ReadLogRecord(j, before[i])) return error;
    if (uint32_t error = ApplyLogRecord(fs, false, true)) return error;
    if (uint32_t error = WriteRecordKind(j, before[i], LOG_ORDINARY)) return error;
  }
  return 0;
}

}  // namespace

uint32_t WindBackJournal(FileSet* fs, uint32_t position, uint32_t* status) {
  Journal* j = fs->journal;
  std::vector<uint32_t> starts;
  *status = survey(j, position, &starts);
  if (*status != WIND_BACK_DONE) return 0;
  for (uint32_t at : starts) {
    if (uint32_t error = ReadLogRecord(j, at)) return error;
    LogRecordHead head;
    std::memcpy(&head, j->record.data(), sizeof head);
    uint32_t error = 0;
    // A change that a backout beyond the position undid already stays undone.
    if (ChangesRecord(head.operation) && !backedOut(head.kind)) error = backOutAlone(fs, at);
    if (!error && EndsUnit(head.operation))
      error = reopenUnit(fs, head.slot, head.previous, head.operation == OP_RB, position);
    if (error) return error;
    // The unit that begins here began beyond the position: the slot has none there.
    if (head.previous == 0) j->header.firstRecord[head.slot] = 0;
    j->chainEnd[head.slot] = head.previous;
  }
  // The backouts are in the data files before the journal stops showing their records.
  for (auto& file : fs->cfg->fileTable) {
    HeaderedFile& data = file->data;
    if (data.header.rootOrJournal > position) {
      data.header.rootOrJournal = position;
      if (uint32_t error = WriteHeader(fs->layer, &data)) return error;
    }
    if (data.file.handle != FILE_CLOSED) {
      if (uint32_t error = FlushFile(fs->layer, &data.file)) return error;
    }
  }
  // The end mark first: a start that reads an older header still stops at it.
  uint32_t zero = 0;
  if (uint32_t error = WriteJournalBytes(j, position, &zero, sizeof zero)) return error;
  j->header.end = position;
  if (j->header.checkpoint > position) j->header.checkpoint = position;
  j->mirrorSequence = j->header.mirrorSequence;
  if (position > LOG_HEADER_SIZE) {
    if (uint32_t error = ReadLogRecordBefore(j, position)) return error;
    j->mirrorSequence = RecordHead(j)->sequence;
  }
  if (uint32_t error = WriteLogHeader(j, false)) return error;
  return FlushJournals(j);
}
