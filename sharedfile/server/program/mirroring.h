// The backup pair of RECSRV: pairing through "ORVSAM  " at start-up, the takeover, the link
// handshake, the mirroring queue and its thread Xlogger, and the partner's requests ("XL",
// "XS", "XA", "GF" from the partner, the notices and the takeover countdown). Everything the
// request loop and Xlogger share is under Mirroring::lock; a partner is known by the
// workstation the pair's record gives it and the process the platform reports, never by name.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cprb.h"
#include "sharedfile/server/pairing.h"
#include "sharedfile/server/units.h"
#include "sharedfile/server/workqueue.h"

enum MirrorRole : uint8_t { ROLE_NONE = 0, ROLE_PRIMARY = 1, ROLE_BACKUP = 2 };
enum MirrorLinkState : uint8_t { LINK_NOT_IN_STEP = 0, LINK_IN_STEP = 1, LINK_CATCHING_UP = 2 };
enum MirrorNodeState : uint8_t {
  NODE_FREE = 0, NODE_QUEUED = 1, NODE_SENT = 2, NODE_DONE = 3, NODE_FAILED = 4
};
enum MirrorKind : uint8_t { KIND_OTHER = 0, KIND_UPDATE = 1, KIND_CATCH_UP = 2 };

// Pairing and takeover codes.
enum PairingCode : uint32_t {
  PAIRING_SIGN_ON_FAILED = 69,
  PAIRING_GS_FAILED = 185,
  PAIRING_SP_FAILED = 186,
  PAIRING_NOT_IN_PAIR = 187,
  PAIRING_SS_FAILED = 188,
};

constexpr uint16_t LOG_FLAG_PARTNER_BEHIND = 0x0080;  // journal header flags bit 7
constexpr uint32_t XS_DATA = 1029;                      // status, sequence, LogHeader
constexpr uint32_t XL_HEAD = 5;                         // position and link state

struct MirrorNode {
  MirrorNode* next = nullptr;
  RequestNode* request = nullptr;  // whose reply waits for the acknowledgement
  uint8_t state = NODE_FREE;
  uint8_t kind = KIND_OTHER;
  bool replyDue = false;
  uint32_t sequence = 0;
  // What "XL" carries for it: position, link state, the record, four bytes that carry
  // nothing (one block carries the nodes queued in order one behind the other).
  std::vector<uint8_t> wire;
  uint32_t position() const;
  uint32_t recordLength() const { return static_cast<uint32_t>(wire.size()) - XL_HEAD - 4; }
};

// Who the partner is: its workstation from the pair's record, its process from the
// platform's notice of its registration (or its first request from that workstation).
struct PartnerIdentity {
  char workstation[2] = {0, 0};
  uint16_t process = 0;
  bool processKnown = false;
};

// What the program gives the mirroring to work on.
struct MirrorHost {
  Journal* journal = nullptr;
  FileSet* fileSet = nullptr;
  WorkQueue* queue = nullptr;
  SharedFileConfiguration* cfg = nullptr;
  uint8_t* mode = nullptr;        // file-set mode; MODE_CLOSED is 0
  uint16_t* interval = nullptr;   // the timer interval the next "TT" answer gives
  char* name = nullptr;           // the own registration name, 8 characters
  // Closes the file set or the journals as "ES" does.
  uint32_t (*closeFileSet)() = nullptr;
  void (*console)(const char* text) = nullptr;
  // The acknowledgement of a held request came: one hold of its node less (null: the reply
  // goes out and the node returns at once).
  void (*finishRequest)(RequestNode* node) = nullptr;
  // Ends the server with a start-up code.
  void (*fatal)(uint32_t code) = nullptr;
};

struct Mirroring {
  MirrorHost host;
  uint8_t role = ROLE_NONE;
  bool noPairWait = false;
  uint16_t takeoverCount = 0;
  char suffix[2] = {'#', '#'};
  char ownWorkstation[2] = {' ', ' '};
  char supervisorStation[2] = {' ', ' '};
  PairRecord pair = {};
  char pairName[8] = {};          // the pair's name as pairing asked for it; kept for "GS"/"SS"
  bool pairingFlag = false;
  PartnerIdentity partner;
  // The partner's server name as the pair's record gives it for the partner's workstation;
  // set by StartMirroring, under the lock.
  char partnerServer[8] = {};
  bool partnerAnnounced = false;  // its registration was seen and it has not ended since
  bool partnerContact = false;    // the backup: the partner has spoken to it
  bool partnerStationUp = false;  // the backup: the supervisor reported the partner's workstation
  uint16_t ownProcess = 0;        // the platform's id of this process
  uint16_t countdown = 0;
  uint32_t takeoverFailure = 0;   // kept for "OL"
  bool signedOff = false;         // the old name is signed off; the receiver registers anew

  // Shared with Xlogger.
  std::mutex lock;
  std::condition_variable changed;
  bool eventSet = false;
  MirrorNode* head = nullptr;
  uint8_t linkState = LINK_NOT_IN_STEP;
  uint32_t partnerPosition = 0;
  bool xsPending = true;
  bool catchUpMayContinue = false;
  bool catchUpPaused = false;
  bool firstRecordSent = false;
  uint32_t failureCode = 0;
  bool failureSeen = false;       // the request loop has reacted to failureCode
  bool partnerLost = false;
  // A send failed while the partner was in step, and it has not been told since: it may
  // still take over with the journal it has, so every reply that would say committed waits.
  bool partnerUnwarned = false;
  uint32_t queueSequence = 0;
  bool expectedKnown = false;
  uint32_t expectedSequence = 0;
  bool releaseHeld = false;       // the partner came in step: held replies may go
  RequestNode* serving = nullptr; // the request in service, whose records are queued
  bool replied = false;           // the request in service was answered by its handler
  std::thread thread;
  bool threadStarted = false;
};

// ---- platform requests and messages (pairing.cpp) ----
// A request to a server; the platform's code, or when it is 0 the server's. With station
// the request goes to that workstation, wherever the configuration places the name.
uint32_t SendServerRequest(Mirroring* m, uint16_t function, void* parameter, uint16_t parameterLength,
                           uint16_t replyParameterLength, void* data, uint16_t dataLength,
                           uint16_t replyDataLength, const char* server, CPRB* sent = nullptr,
                           const char* origin = nullptr, int16_t timeout = 20,
                           const char* station = nullptr);
// Message number with up to three inserts, to the console.
void ShowServerMessage(Mirroring* m, uint32_t number, uint32_t severity, const char* a = "",
                       const char* b = "", const char* c = "");
// The same text as "XM" to "ORVSAM  ".
void ReportToAdministration(Mirroring* m, uint32_t number, uint32_t severity, const char* a = "",
                            const char* b = "", const char* c = "");
// Start-up pairing: 0 (role set) or the start-up code.
uint32_t PairWithPartner(Mirroring* m);
// The backup's takeover of the primary part at "ORVSAM  ": 0, 185, 186 or 188.
uint32_t TakeOverPrimary(Mirroring* m);
// "EJ" under the name as it is registered.
void SignOffName(Mirroring* m, const char* name);
// "RECSRV"/"BKFILE" with the pair suffix.
void PairName(const Mirroring* m, const char* prefix, char out[8]);

// ---- queue, thread, handshake and catch-up (mirroring.cpp) ----
// Numbers the journal's records for the role and starts Xlogger once; after the file set
// was started, and again after a takeover.
void StartMirroring(Mirroring* m);
void QueueMirrorRecord(Mirroring* m, const uint8_t* record, uint32_t length, uint32_t position,
                       bool catchUp);
void LinkHandshake(Mirroring* m);
// While the partner is unwarned: the handshake again, briefly, so that a partner that can be
// reached learns that it is behind ("XS" answered 4 puts it catching up, where it does not
// take over) and the held replies may go. Called after the failure and on the timer.
void WarnPartner(Mirroring* m);
void AnnounceInStep(Mirroring* m);
// The request loop's part while the queue is empty: the reaction to a send failure and the
// catch-up of the partner.
void MirrorIdleStep(Mirroring* m);
// Before the request is served: nothing queued by it yet.
void MirrorRequestBegins(Mirroring* m, RequestNode* node);
// The reply step: true when Xlogger sends the reply and returns the node.
bool MirrorHoldsReply(Mirroring* m, RequestNode* node, bool replyWanted);
// The platform reported the partner's process ended: held replies go out, since it cannot
// take over with an older journal.
void PartnerEnded(Mirroring* m);
// Sets or clears header flag bit 7 and writes the first half of the header.
void MarkPartnerBehind(Mirroring* m, bool behind);

// ---- the partner's requests (mirror_requests.cpp) ----
// Admission: 0, or the refusal ("AD") of a request the role does not take from this sender.
// station and process are the sender as the platform gives it (the first origin of a
// forwarded block).
uint32_t AdmitMirrorRequest(Mirroring* m, const CPRB& b, uint16_t code, const char station[2],
                            uint16_t process);
// "&&" and "**" before their general handling; true when the request is done.
bool MirrorStartNotice(Mirroring* m, CPRB* b);
bool MirrorEndNotice(Mirroring* m, CPRB* b);
// "TT" on a backup with a running countdown: true when it took the tick (the interval to
// answer is set), false for the timer's usual work.
bool MirrorTimer(Mirroring* m, CPRB* b);
// "GF": 0 to open as usual, or the refusal.
uint32_t MirrorOpenFileSet(Mirroring* m, const CPRB& b);
// After a "GF" that opened the file set.
void MirrorFileSetOpened(Mirroring* m);
void ProcessXA(Mirroring* m, CPRB* b);
// "XL": the reply goes out here; the request loop sends none.
void ProcessXL(Mirroring* m, CPRB* b);
void ProcessXS(Mirroring* m, CPRB* b);
