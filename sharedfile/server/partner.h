// The cross-system partner: its record (who it is, its side, letters and journal reading
// position), its requests ("TS", "QT", "NL", "RS", "PL", "EI", "PC", "ML"), the cross-system
// index kept after every journal record of a partner unit, and the numbered stream of a
// receiving partner's requests. The partner is the process the platform registered under
// its "ORVSFD"/"ORVSFR" name (or that a link router forwarded under it); every later request
// is its own only by workstation and process. Request-loop thread, except the stream, which
// the receiver drives under the work queue's mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "sharedfile/server/crossindex.h"
#include "sharedfile/server/recordservice.h"
#include "sharedfile/server/recovery.h"
#include "sharedfile/server/workqueue.h"

// A slot whose process ended while its unit was prepared: the unit stays in doubt and no
// requester matches the slot.
constexpr int32_t SLOT_PROCESS_IN_DOUBT = -2;

enum ServerStateByte : uint8_t {
  SERVER_NORMAL = 0, SERVER_RECEIVING = 3, SERVER_RECEIVING_FAILED = 4
};

struct CrossPartner {
  uint16_t workstation = 0;  // first character in the high byte; 0 before "TS"
  uint16_t process = 0;
  char side = 0;             // 'D' or 'R'
  char letters[2] = {0, 0};  // set by "EI"
  uint32_t readPosition = 0;
  uint32_t lastSequence = 0;
};

// The receiving partner's numbered requests, queued in their order.
struct PartnerStream {
  std::atomic<uint32_t> owner{0};  // (workstation << 16) | process of a side-R partner; 0 none
  // Under the work queue's mutex.
  uint16_t expected = 0;           // 0: the next first-of-stream request fixes it
  RequestNode* held = nullptr;     // out of order, ascending
  uint16_t heldCount = 0;
  std::atomic<uint32_t> highestRecorded{0};  // for "CD"
};

struct CrossSystem {
  bool on = false;
  FileSet* fs = nullptr;
  Journal* journal = nullptr;
  SlotTable* slots = nullptr;
  RecordService* work = nullptr;
  const SharedFileConfiguration* cfg = nullptr;
  RecoveryReport report;
  CrossPartner partner;
  CrossIndex index;
  PartnerStream stream;
  WorkQueue* queue = nullptr;
  // Gives back a request of an ended stream unserved: answers or lets go of its block.
  void (*giveBackHeld)(CPRB* block) = nullptr;
  uint32_t changes[LOG_SLOTS] = {};  // per slot: changes since its unit's last sequence entry
  uint32_t recordsWritten = 0;
};

// Sets up the journal hooks; with cross-system mode the index is made anew from the journal
// (which must be open) and the server waits in the receiving state for the partner's "EI".
uint32_t StartCrossSystem(CrossSystem* x, FileSet* fs, SlotTable* slots, RecordService* work,
                          WorkQueue* queue, const RecoveryReport& report);
// "ES" and the service stop: the index is written and closed.
void StopCrossSystem(CrossSystem* x);

bool IsPartner(const CrossSystem* x, uint16_t workstation, uint16_t process);
// Admission of a workstation-bound request from (workstation, process) in slot state: a
// partner-only request of anybody else is "AD"; the partner's parameter must have 36 bytes
// ("PZ") and the letters of a unit request must be its registered ones ("IT"). The request's
// unit id and sequence are taken for the journal (cleared for everybody else).
uint32_t AdmitCrossSystem(CrossSystem* x, const FunctionTableEntry& row, uint16_t workstation,
                          uint16_t process, uint8_t slotState, const RecordRequest& req,
                          bool* fromPartner);

// "TS": name is the requester's 8-character name; registered says that the platform knows the
// requester under it (registered on this workstation, or forwarded by the link router).
uint32_t ServeStatusRequest(CrossSystem* x, RecordRequest* req, const char* name, bool registered,
                            uint16_t workstation, uint16_t process);
// "QT", "NL", "RS", "PL", "EI", "PC", "ML"; false for any other code.
bool ServeCrossSystemRequest(CrossSystem* x, RecordRequest* req, uint32_t* code);

// "**" of the process of the slot: true when the slot's unit is prepared and stays in doubt.
bool KeepUnitInDoubt(CrossSystem* x, uint32_t slot);
// A slot whose unit is prepared (a forced "RF" leaves it).
bool UnitPrepared(void* crossSystem, uint32_t slot);
// Two letters of request data equal the partner's registered ones, in either case.
bool PartnerLetters(void* crossSystem, const uint8_t* letters);

// Receiver thread: queues a side-R partner's numbered request in its order or holds it;
// false when the request is not one of the stream (the caller queues it by priority).
bool QueueNumberedRequest(CrossSystem* x, RequestNode* node, uint16_t workstation, uint16_t process);
// "**" of (workstation, process), or of every process of the workstation: when that is the
// receiving partner, its stream ends and every request held behind a gap in its numbering is
// given back unserved (giveBackHeld) and its node freed. A new "TS" does the same with the
// stream it replaces. How many were given back. Request-loop thread.
uint32_t EndPartnerStream(CrossSystem* x, uint16_t workstation, uint16_t process, bool everyProcess);
// Receiver thread, for "CD": the highest sequence recorded, the next expected, how many
// requests are held out of order and the number of the first of them (0 none).
void StreamFigures(CrossSystem* x, uint32_t* highest, uint16_t* expected, uint16_t* held,
                   uint16_t* firstHeld);
