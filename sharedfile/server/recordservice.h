// The work of the slots on the open file set: each slot's position in each view (the record
// it last read there, its key, whether it holds it), its unit of work, its locks, and the
// files held exclusively; the record, slot, unit-of-work and batch requests run on it. A
// request comes as a RecordRequest and leaves with its return code, reply data and reply
// parameter filled; every copy is bounded by the view's record length and the areas given.
// Request-loop thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "sharedfile/server/admission.h"
#include "sharedfile/server/locks.h"
#include "sharedfile/server/units.h"

struct RecordRequest {
  uint16_t code;  // resolved: an alias is already its base code
  uint32_t slot;
  int32_t view;   // the named view, -1 for requests without one
  const uint8_t* parameter;
  uint32_t parameterLength;
  const uint8_t* data;
  uint32_t dataLength;
  uint8_t* reply;
  uint32_t replyCapacity;
  uint32_t replyLength;
  uint8_t* replyParameter;
  uint32_t replyParameterCapacity;
  uint32_t replyParameterLength;
  bool byteSwapped;
  bool fromPartner;
};

struct RecordService {
  FileSet* fs = nullptr;
  SlotTable* slots = nullptr;
  const uint32_t* dispatch = nullptr;  // the work queue's dispatch sequence
  uint8_t* mode = nullptr;             // FileSetMode
  uint16_t* interval = nullptr;        // the timer interval, 54 again after a change
  LockTable locks;
  std::vector<std::vector<uint8_t>> positions;  // per view: a position area per slot
  std::vector<uint32_t> unitId;                 // per slot
  std::vector<int32_t> journalingOffBy;         // per slot: the process whose "IL" holds
  std::vector<uint8_t> owner;                   // per data file: the exclusive slot, NO_SLOT
  uint32_t openUnits = 0;
  // The locks the positions of the request being served took and let go: the partner's
  // reply says how its lock count changed.
  uint32_t locksTaken = 0;
  uint32_t locksReleased = 0;
  bool releasePending = false;
  // Committed units whose end is not durable yet keep their locks: slot and the end's ticket.
  std::vector<std::pair<uint32_t, uint64_t>> lingering;
  // Closes the file set (the program's own steps); called when a release completes.
  void* context = nullptr;
  uint32_t (*closeFileSet)(void* context) = nullptr;
  // Cross-system mode: a prepared unit is not backed out by a forced release.
  void* crossSystem = nullptr;
  bool (*unitPrepared)(void* crossSystem, uint32_t slot) = nullptr;
  // Two letters of a partner's request data against its registered ones, in either case.
  bool (*partnerLetters)(void* crossSystem, const uint8_t* letters) = nullptr;
};

void InitRecordService(RecordService* svc, FileSet* fs, SlotTable* slots, const uint32_t* dispatch,
                       uint8_t* mode, uint16_t* interval);
// "GF": lock files made anew, no positions, no owners, no units.
uint32_t OpenRecordService(RecordService* svc);
// The file set closes: the lock files are closed and deleted.
void CloseRecordService(RecordService* svc);

// Runs the request if it is one of the record, slot, unit-of-work or batch requests; false
// when it is none of them (the caller answers it).
bool ServeRecordRequest(RecordService* svc, RecordRequest* req, uint32_t* code);

// Closing a slot ("CS", "**"): its open unit is backed out, journaling enabled again when
// asked, its positions dropped; state 0 and its process and session are free.
uint32_t CloseWorkSlot(RecordService* svc, uint32_t slot, bool enableJournaling);
// The backouts that failed at a slot's close, tried again (the timer's): each that goes
// through frees its slot. True when one is still owed.
bool FinishOwedBackouts(RecordService* svc);

// Shared by the record and slot requests.
uint8_t* PositionArea(RecordService* svc, uint32_t view, uint32_t slot);
uint32_t PositionRecord(RecordService* svc, uint32_t view, uint32_t slot);
bool PositionHeld(RecordService* svc, uint32_t view, uint32_t slot);
// The slot took the file with "EX" (in batch work every file counts as the slot's alone).
bool ExclusivelyOwned(const RecordService* svc, uint32_t file, uint32_t slot);
bool TookFile(const RecordService* svc, uint32_t file, uint32_t slot);
// Another slot took the file with "EX": the slot's unit-of-work requests on it get "BL".
bool HeldByAnotherSlot(const RecordService* svc, uint32_t file, uint32_t slot);
// Sets the slot's position in the view after a read with the letter (F, G, H, K; 'I' for
// an insert, which holds with kind 1). "RL" when another slot holds the record. key is the
// record's key in the view's index when the caller has it, else null (it is read).
uint32_t SetPosition(RecordService* svc, RecordRequest* req, char letter, uint32_t view,
                     uint32_t record, const uint8_t* key = nullptr);
// Drops the slot's positions (and holds) in every view of the file, or of all files (-1).
uint32_t DropPositions(RecordService* svc, uint32_t slot, int32_t file);
// The "RL" answer naming the holder: the hint into the reply data.
uint32_t LockConflict(RecordService* svc, RecordRequest* req, uint8_t holder);
// The end of the slot's unit: committed ("ET", "CB", "CP") or after a backout; its locks
// go, its deleted units are freed on a commit, the exclusive files are given back unless kept.
uint32_t EndWorkUnit(RecordService* svc, uint32_t slot, bool commit, bool keepOwnership);
// The locks of committed units whose end has become durable go.
void ReleaseDurableLocks(RecordService* svc);
// Backs out the slot's unit ("LI" when its journaling is off), then ends it.
uint32_t BackOutWorkUnit(RecordService* svc, uint32_t slot);
// The record requests of record_requests.cpp.
uint32_t ServeRecordOperation(RecordService* svc, RecordRequest* req, bool* served);
void PutReplyRecordNumber(RecordRequest* req, uint32_t record);
