// The stripe server's state, request table and handlers (see stripe_server.h).
#include "stripe/stripe_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <semaphore>
#include <thread>

#include "host/clock.h"
#include "runtime/cprb.h"
#include "runtime/requests.h"
#include "runtime/trace_client.h"
#include "stripe/mag_device.h"
#include "stripe/track_data.h"

namespace {

constexpr uint16_t F(char a, char b) { return functionCode(a, b); }
// The first letter goes into the high byte, so R('P', '1') is 0x5031. sendAlert compares manager
// return codes in this same form.
constexpr uint16_t R(char a, char b) { return uint16_t((uint8_t(a) << 8) | uint8_t(b)); }

constexpr uint16_t P1 = R('P', '1'), P2 = R('P', '2'), P3 = R('P', '3'), P4 = R('P', '4'),
                   P6 = R('P', '6'), P7 = R('P', '7'), P8 = R('P', '8'), PZ = R('P', 'Z'),
                   I1 = R('I', '1'), I2 = R('I', '2'), I5 = R('I', '5'), I6 = R('I', '6'),
                   I9 = R('I', '9'), L1 = R('L', '1'), U1 = R('U', '1'), U3 = R('U', '3'),
                   U4 = R('U', '4'), U6 = R('U', '6');

// An owner's workstation holding this value means the device is free. funOpen, funDisc and funStop
// test that one field and not the other two.
constexpr uint16_t FREE = 0x2525;  // "%%"
// The values are bit combinations: 128 marks a read, 64 an encode, and adding 8 means finished
// (136 and 72). funKill relies on this when it tests state & READ_ARMED to recognise a read in
// either stage.
constexpr uint8_t IDLE = 0, READ_ARMED = 128, READ_DONE = 136, ENCODE_ARMED = 64, ENCODE_DONE = 72;
constexpr uint16_t CONFIG_NOT_READY = 0x4000;
// BLOCKS is three parameter blocks of 8 bytes, one per track. BUFFER is both the capacity offered
// to a read and the limit for the records funWR builds.
constexpr size_t PARM = 26, BLOCKS = 24, BUFFER = 252;
constexpr int64_t DISARM_WAIT_MS = 512;
// An internal code that openCode puts in place of the driver's 2, so that replyOf answers U6
// instead of the default U4.
constexpr uint16_t OPEN_FAILED = 110;

struct Owner {
  uint16_t workstation = FREE, process = FREE, suffix = FREE;
};

// One instance is shared by the request loop and the worker thread. The loop arms the device by
// setting an armed state and starting the worker; the worker fills the result, sets the done state
// and ends; the loop then collects the result and goes back to IDLE. The buffer and its length are
// not atomic, so the loop may touch them only while no worker runs, which is why the collecting
// handlers join first.
struct StripeServer {
  uint16_t port = 1, mode = 1, options = 0;
  bool trace = false;
  uint32_t handle = 0;
  bool open = false, closing = false;
  Owner owner;
  std::atomic<uint8_t> state{IDLE};
  uint8_t writable = 0, readable = 0;  // bits 0-2 and 4-6 of the configuration word
  uint8_t modeByte = 0x22;
  uint8_t storedMode = 0x22;  // kept across opens: "OP" with 'K' takes it back
  // Bytes 0-7 belong to track bit 4, 8-15 to bit 2 and 16-23 to bit 1. current is the last reading
  // from the device, stored the set to go back to, and working the copy funWR alters for one
  // encode.
  uint8_t current[BLOCKS]{}, stored[BLOCKS]{}, working[BLOCKS]{};
  // Set once funWR has loaded its temporary blocks. funCH and funKill then write the stored ones
  // back.
  bool restoreParms = false;
  uint8_t counters[6]{};
  bool overflow[6]{};
  uint8_t killedDone = 0, killedArmed = 0;
  bool killedDoneOver = false, killedArmedOver = false;
  uint8_t buffer[ENCODE_RECORDS_MAX]{};
  uint16_t bufferLength = 0;
  // The outcome of the "IN" probe, U6 or I1. While it is set, funOpen refuses each client with it
  // before looking at anything else.
  uint16_t startCode = 0;
  std::atomic<uint16_t> readResult{0};
  std::atomic<uint16_t> encodeResult{0};
  // Set by the worker after its notice and cleared by the handler that collects or kills the
  // operation, which then sends the notice once more with the '0' mark.
  std::atomic<bool> noticeDue{false};
  uint8_t readTracks = 0;  // bits 0-2
  bool cardFormat = false;
  uint16_t armedBy = 0;
  // Alerts go out while this is 0 or 1. A higher value silences them, and funConn does not bring
  // it back down.
  uint8_t alertState = 0;
  // Two zero bytes mean that no manager is known yet.
  char managerWorkstation[2]{};
  std::atomic<bool> stopRequested{false};  // set by the service wrapper's thread
  // The hand-over: the worker posts once it holds the device, so the loop answers only then;
  // a semaphore, since the releasing thread is not the taking one.
  std::binary_semaphore handOver{0};
  // The worker holds this for the whole device call. It is a timed mutex so that disarmDev can
  // wait for a bounded time and then abort again.
  std::timed_mutex deviceBusy;
  std::thread worker;
  // Valid only while handleStripeRequest runs. It is null when the loop calls funStop on its way
  // out, and funStop tests for that.
  CPRB* block = nullptr;
  uint8_t parm[PARM]{};
};

StripeServer& server() {
  static StripeServer s;
  return s;
}

void trace(const char* format, ...) {
  StripeServer& s = server();
  if (!s.trace) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", std::localtime(&now));
  if (FILE* f = std::fopen("msrekv##.trc", "a")) {
    // The stamp is 8 characters of date, a blank, then the time, so "%.8s" prints the date and
    // stamp + 9 the time.
    std::fprintf(f, "%.8s %s :  %s\n", stamp, stamp + 9, text);
    std::fclose(f);
  }
}

// Turns a device return code into the two-letter reply. The state matters for MAG_TOO_SMALL:
// during an armed operation it is the caller's P2, otherwise U1. An abort counts as success,
// because the server itself asked for it.
uint16_t replyOf(uint16_t rc) {
  const bool armed = server().state == READ_ARMED || server().state == ENCODE_ARMED;
  switch (rc) {
    case 0: case MAG_ABORTED: return 0;
    case OPEN_FAILED: case 1553: case 1554: return U6;
    case MAG_NO_ANSWER: return I1;
    case MAG_UNIT_ERROR: return U3;
    case MAG_NOT_READABLE: case MAG_NOT_WRITABLE: case MAG_BAD_BLOCK1: case 1546: case 1547: return P4;
    case MAG_BAD_ENCODE: return P6;
    case MAG_TOO_SMALL: return armed ? P2 : U1;
    case 1537: case MAG_BAD_HANDLE: case MAG_BUSY: case MAG_DEVICE_FAILED: return U1;
    default: return U4;
  }
}

// Logs the raw device code, not the reply, whenever the reply is an error. Success and an abort
// both give 0 and leave no error entry.
uint16_t analCode(uint16_t rc) {
  trace("...Anal_Code, rc = %X", rc);
  uint16_t code = replyOf(rc);
  if (code == U4) stripeErrorLog("WNTQ5MAG", " Unexpected", " Device rc = ", rc);
  else if (code != 0) stripeErrorLog("WNTQ5MAG", " Error:", " Device rc = ", rc);
  return code;
}

// All three parts must match: workstation, process and the last two characters of the server name
// the client addressed. A second session of the same process under another suffix is therefore not
// the owner.
bool isOwner(const CPRB& b) {
  const Owner& o = server().owner;
  uint16_t ws, suffix;
  std::memcpy(&ws, b.orvpc_id, 2);
  std::memcpy(&suffix, b.orvserver + 6, 2);
  return o.workstation == ws && o.process == b.orvpid_origin && o.suffix == suffix;
}

bool fromSupervisor(const CPRB& b) { return std::memcmp(b.orvresource_origin, "HUB     ", 8) == 0; }

bool hasData(const CPRB& b) { return b.orvqdatal != 0 || b.orvrdatal != 0; }

// A sum above 254 restarts the counter at 128 and sets the flag, which is not cleared again: 250 +
// 4 is stored as 254, while 250 + 5 becomes 128 with the flag on.
void countInto(uint8_t& counter, bool& over, unsigned add) {
  unsigned sum = counter + add;
  if (sum > 254) {
    counter = 128;
    over = true;
  } else {
    counter = uint8_t(sum);
  }
}

// Reads the device's counters; while closing, adds them into the accumulated ones.
uint8_t deviceErrors[6]{};
// Handlers that are about to start work call this first and give up with its code if the device
// does not answer. Outside closing nothing is accumulated, since funEC adds the live reading to
// the totals itself.
uint16_t errCount() {
  StripeServer& s = server();
  uint8_t length = sizeof deviceErrors;
  uint16_t rc = MagReadErrorStats(s.handle, deviceErrors, &length);
  if (rc == 0 && s.closing)
    for (int i = 0; i < 6; ++i) countInto(s.counters[i], s.overflow[i], deviceErrors[i]);
  return rc == 0 ? 0 : analCode(rc);
}

// The driver's 2 is a port or unit that cannot be opened (an absent unit, a port in use):
// an open that failed, not an unexpected error.
uint16_t openCode(uint16_t rc) { return analCode(rc == 2 ? OPEN_FAILED : rc); }

uint16_t openDev() {
  StripeServer& s = server();
  uint16_t rc = MagOpenParms(&s.handle, s.port, s.mode, s.options);
  if (rc) return openCode(rc);
  s.open = true;
  return 0;
}

// Does nothing when the device is not open, so error paths may call it freely. The counters are
// read first because they need the handle. The open flag is dropped before MagClose, so a failed
// close is not tried a second time.
uint16_t closeDev() {
  StripeServer& s = server();
  if (!s.open) return 0;
  s.closing = true;
  errCount();
  s.closing = false;
  s.open = false;
  return analCode(MagClose(s.handle));
}

// Splits the configuration word: 0x0073 gives writable 0x03 and readable 0x70. A unit that is not
// ready returns I1 and leaves the earlier masks unchanged.
uint16_t getConfig() {
  StripeServer& s = server();
  uint16_t word = 0;
  if (uint16_t rc = MagReadConfigStatus(s.handle, &word)) return analCode(rc);
  if (word & CONFIG_NOT_READY) return I1;
  s.writable = word & 0x07;
  s.readable = word & 0x70;
  return 0;
}

uint16_t writeParam(const uint8_t* blocks) {
  return analCode(MagLoadDevParms(server().handle, blocks));
}

// Reads the blocks back from the device instead of trusting what was sent, and saves the mode byte
// with them, so that an "OP" with 'K' finds a matching pair. A length other than 24 gives U1 and
// leaves the stored set as it was.
uint16_t storeParam() {
  StripeServer& s = server();
  uint8_t length = BLOCKS;
  if (uint16_t rc = MagReadDevParms(s.handle, s.current, &length)) return analCode(rc);
  if (length != BLOCKS) return U1;
  std::memcpy(s.stored, s.current, BLOCKS);
  s.storedMode = s.modeByte;
  return 0;
}

uint16_t restoreParam() {
  StripeServer& s = server();
  // Cleared before the write, so a failing restore is reported once and not repeated by the next
  // "CH" or "KL".
  s.restoreParms = false;
  return writeParam(s.stored);
}

// Sends a "Z5" request addressed to the owner's workstation and process, with "MSREKV" plus the
// owner's suffix as its origin. It runs on the worker thread as well as the loop. A failed send is
// logged and has no effect on the operation's result.
void sendNotice(uint16_t function, bool earlier) {
  StripeServer& s = server();
  CPRB b = newRequestBlock<CPRB>(F('Z', '5'), "HUB     ");
  std::memcpy(b.orvdest_pc_id, &s.owner.workstation, 2);
  b.orv_flags |= ORV_CPRB_FLAG_DESTINATION;
  b.orvpid_dest = s.owner.process;
  std::memcpy(b.orvresource_origin, "MSREKV", 6);
  std::memcpy(b.orvresource_origin + 6, &s.owner.suffix, 2);
  // The code as orvfunct holds it: the owner's dispatcher hands the notice over under it.
  uint8_t parm[3] = {0, 0, uint8_t(earlier ? '0' : 0)};
  std::memcpy(parm, &function, 2);
  b.orvqparm = parm;
  b.orvqparml = sizeof parm;
  if (uint16_t rc = RMTAREQ32(&b, nullptr)) {
    trace(" RMTAREQ rc = %X", rc);
    stripeErrorLog(STRIPE_SERVER_NAME, " RMTAREQ rc = ", "", rc);
  }
}

void noticeIfDue(uint16_t function) {
  // Testing and clearing in one exchange means that one worker run leads to at most one repeated
  // notice.
  if (server().noticeDue.exchange(false)) sendNotice(function, true);
}

void sendAlert(uint16_t code) {
  StripeServer& s = server();
  trace("...Send_Alert");
  if (s.alertState > 1) return;
  // The text is "YY0291", or "YY0292" for I1 and I9; the remaining 20 bytes are zero. The same
  // area also receives the reply.
  uint8_t parm[PARM] = {'Y', 'Y', '0', '2', '9', '1'};
  if (code == I1 || code == I9) parm[5] = '2';
  CPRB b = newRequestBlock<CPRB>(F('A', 'N'), "SMGR    ");
  std::memcpy(b.orvresource_origin, STRIPE_SERVER_NAME, 8);
  b.orvqparm = parm;
  b.orvqparml = PARM;
  b.orvrparm = parm;
  b.orvrparml = PARM;
  uint16_t rc = RMTAREQ32(&b, nullptr);
  // These return codes stop further alerts by raising the state above 1. Any other failure leaves
  // it alone, so the next alerting error tries again.
  if (rc == R('L', '1') || rc == R('L', '3')) s.alertState = 3;
  else if (rc == R('L', '2') || rc == R('L', '4') || rc == R('L', '5')) s.alertState = 2;
  if (rc != 0) return;
  // The request was answered, so the workstation in the block is kept as the manager's. funConn
  // and funDisc compare later messages with it.
  std::memcpy(s.managerWorkstation, b.orvdest_pc_id, 2);
  if (b.orvservrc == 0) s.alertState = 0;
  else if ((b.orvservrc & 0xFFFF) == I6) s.alertState = 4;
}

// The worker: takes the device, lets the loop answer, runs the call, and marks the result.
void runWorker(bool read) {
  StripeServer& s = server();
  // The lock is taken before the hand-over is posted. Otherwise the loop could answer, receive a
  // "KL" and find the mutex free while the device call was still to come.
  s.deviceBusy.lock();
  s.handOver.release();
  uint16_t rc;
  if (read) {
    // In and out: the capacity on the way in, the received length on return. A failed read leaves
    // a length of 0.
    uint16_t length = BUFFER;
    rc = MagReadData(s.handle, s.readTracks, s.buffer, &length);
    s.bufferLength = rc == 0 ? length : 0;
  } else {
    rc = MagEncodeData(s.handle, s.bufferLength, s.buffer);
  }
  // This has to come before the state changes, because replyOf gives P2 for a buffer that is too
  // small only while the state is still armed.
  uint16_t code = analCode(rc);
  if (read) s.readResult = code;
  else s.encodeResult = code;
  // An aborted call sends no notice and leaves none due.
  if (rc != MAG_ABORTED) {
    sendNotice(read ? F('R', 'D') : F('W', 'R'), false);
    s.noticeDue = true;
  }
  // Set after the result and the notice flag, so a handler that sees a done state finds both in
  // place.
  s.state = read ? READ_DONE : ENCODE_DONE;
  s.deviceBusy.unlock();
}

// Safe to call repeatedly: without a started worker, or after an earlier join, it returns at once.
void joinWorker() {
  StripeServer& s = server();
  if (s.worker.joinable()) s.worker.join();
}

uint16_t startWorker(bool read) {
  StripeServer& s = server();
  // A finished thread stays joinable until it is joined, and assigning a new std::thread over a
  // joinable one would terminate the program.
  joinWorker();
  // The std::thread constructor throws when the system cannot create a thread. The callers then
  // put the state back to IDLE.
  try {
    s.worker = std::thread(runWorker, read);
  } catch (...) {
    trace("WIN/NT   Unexpected");
    stripeErrorLog("WIN/NT  ", " Unexpected", "", U4);
    return U4;
  }
  // Blocks until the worker holds the device, so a request that follows the reply can rely on the
  // mutex being taken.
  s.handOver.acquire();
  return 0;
}

// Ends whatever operation is running and returns with no worker left. It does not reset the state;
// an aborted worker still marks it done, so callers set IDLE afterwards.
void disarmDev() {
  StripeServer& s = server();
  if (s.state == READ_ARMED || s.state == ENCODE_ARMED) {
    // A worker that is just finishing gets 1 ms before any abort. After that each round aborts and
    // waits up to 512 ms. It repeats because the worker takes the lock before it enters the device
    // call, so an abort may arrive too early.
    while (!s.deviceBusy.try_lock_for(std::chrono::milliseconds(1))) {
      MagAbort(s.handle);
      if (s.deviceBusy.try_lock_for(std::chrono::milliseconds(DISARM_WAIT_MS))) break;
    }
    // Getting the lock only proves that the device call is over; nothing is done under it.
    s.deviceBusy.unlock();
  }
  joinWorker();
  errCount();
}

void freeOwner() { server().owner = Owner{}; }

// The order matters: the worker must be gone before the handle it uses is closed, and the owner is
// freed last.
void releaseDevice() {
  StripeServer& s = server();
  disarmDev();
  s.state = IDLE;
  closeDev();
  freeOwner();
}

// ---- handlers ----

uint16_t funConn() {
  StripeServer& s = server();
  const CPRB& b = *s.block;
  bool known = s.managerWorkstation[0] || s.managerWorkstation[1];
  if (s.alertState <= 1 && std::memcmp(b.orvresource_origin, "SMGR    ", 8) == 0 &&
      (!known || std::memcmp(s.managerWorkstation, b.orvpc_id, 2) == 0)) {
    s.alertState = 0;
    std::memcpy(s.managerWorkstation, b.orvpc_id, 2);
  }
  return 0;
}

uint16_t funDisc() {
  StripeServer& s = server();
  const CPRB& b = *s.block;
  uint16_t ws;
  std::memcpy(&ws, b.orvpc_id, 2);
  bool fromHub = fromSupervisor(b);
  bool fromManager = std::memcmp(b.orvresource_origin, "SMGR    ", 8) == 0;
  bool managerWs = std::memcmp(s.managerWorkstation, b.orvpc_id, 2) == 0;
  bool known = s.managerWorkstation[0] || s.managerWorkstation[1];
  // The owning process itself has gone, so its operation is ended and the device released. The
  // suffix is not compared here.
  if (s.owner.workstation != FREE && ws == s.owner.workstation && b.orvpid_origin == s.owner.process) {
    releaseDevice();
  } else if (s.owner.workstation != FREE && ws == s.owner.workstation && fromHub) {
    if (managerWs) s.alertState = 2;
    releaseDevice();
  } else if (s.alertState <= 1) {
    if (fromHub && known && managerWs) s.alertState = 2;
    if (fromManager && (!known || managerWs)) {
      s.alertState = 2;
      std::memcpy(s.managerWorkstation, b.orvpc_id, 2);
    }
  }
  return 0;
}

// Only the supervisor ends the server; a client's "ES" is an unknown function to it.
uint16_t funStop() {
  StripeServer& s = server();
  if (s.block && !fromSupervisor(*s.block)) return P1;
  if (s.owner.workstation != FREE) releaseDevice();
  return 0;
}

uint16_t funIN() {
  StripeServer& s = server();
  // A client's probe would fail on a device in use and lock every later "OP" out.
  if (!fromSupervisor(*s.block)) return P1;
  s.startCode = 0;
  s.readTracks = 0;
  s.cardFormat = false;
  uint16_t rc = openDev();
  // A failed open counts as a successful start: the supervisor gets 0, no alert follows, and the
  // reason is kept for clients that try "OP".
  if (rc == U6) {
    s.startCode = U6;
    return 0;
  }
  if (rc) return rc;
  rc = getConfig();
  if (rc == I1) {
    s.startCode = I1;
  } else if (rc == 0) {
    // Reading the blocks here gives the stored set its first content, which a later "OP" with 'K'
    // writes back.
    MagSetOperationMode(s.handle, 1);
    storeParam();
  }
  // One close: a second one would give 1540 and so "U1", which ends the server.
  return closeDev();
}

// Opens the device for one client. The owner is recorded before the device is questioned, so a
// failure in any later step has to undo both the open and the ownership. A second "OP" gets I9,
// even from the owner.
uint16_t funOpen() {
  StripeServer& s = server();
  const CPRB& b = *s.block;
  if (s.startCode == U6) return U6;
  if (s.startCode == I1) return I1;
  if (hasData(b)) return P2;
  if (s.owner.workstation != FREE) return I9;
  if (b.orvserver[6] == '#' && b.orvserver[7] == '#') return L1;
  if (uint16_t rc = openDev()) return rc;
  std::memcpy(&s.owner.workstation, b.orvpc_id, 2);
  s.owner.process = b.orvpid_origin;
  std::memcpy(&s.owner.suffix, b.orvserver + 6, 2);
  uint16_t rc = getConfig();
  if (rc == 0) rc = errCount();
  if (rc == 0) {
    if (s.parm[0] == 'K') {
      // Keeps the read bits and drops write bits the unit lacks: a stored 0x22 stays 0x22 with
      // writable 0x03, but becomes 0x20 with writable 0x01.
      s.modeByte = uint8_t(s.storedMode & (s.writable + 0xF0));
      rc = restoreParam();
    } else {
      // The default is to read track bit 2, and to write it too if the unit can: 0x22 or 0x20.
      s.modeByte = 0x20 | (s.writable & 0x2);
    }
  }
  // Without this the device would stay owned by a client whose open had failed, and each later
  // "OP" would get I9.
  if (rc) {
    closeDev();
    freeOwner();
    return rc;
  }
  s.readResult = 0;
  s.bufferLength = 0;
  s.state = IDLE;
  s.noticeDue = false;
  return 0;
}

// Refused with P8 until the last operation has been collected or killed. The owner is freed even
// if the close fails, since closeDev no longer regards the device as open by then.
uint16_t funClose() {
  StripeServer& s = server();
  if (hasData(*s.block)) return P2;
  if (s.state != IDLE) return P8;
  joinWorker();
  uint16_t rc = closeDev();
  freeOwner();
  return rc;
}

uint16_t loadParam(const uint8_t* data) {
  StripeServer& s = server();
  uint8_t mode = data[0];
  // The mode byte has read tracks in bits 4-6 and write tracks in bits 0-2. It must name at least
  // one, and none the unit lacks: with writable 0x03, mode 0x24 leaves 0x04 over and gives P4.
  if (!(mode & 0x77) || (mode & 0x07 & ~s.writable) || (mode & 0x70 & ~s.readable)) return P4;
  uint8_t blocks[BLOCKS];
  std::memcpy(blocks, data + 1, BLOCKS);
  uint8_t length = BLOCKS;
  if (uint16_t rc = MagReadDevParms(s.handle, s.current, &length)) return analCode(rc);
  // Each mask joins the read and write bit of one track. A track not selected keeps the device's
  // present block: mode 0x22 takes only bytes 8-15 from the request.
  const uint8_t selects[3] = {0x44, 0x22, 0x11};
  for (int i = 0; i < 3; ++i)
    if (!(mode & selects[i])) std::memcpy(blocks + 8 * i, s.current + 8 * i, 8);
  if (uint16_t rc = writeParam(blocks)) {
    restoreParam();
    return rc;
  }
  // Set before storeParam, which copies it into storedMode.
  s.modeByte = mode;
  return storeParam();
}

// A zero or blank first parameter byte loads settings, 'R' reads them back. Both use 25 bytes, the
// mode byte followed by the 24 block bytes.
uint16_t funDV() {
  StripeServer& s = server();
  const CPRB& b = *s.block;
  if (s.state != IDLE) return P8;
  if (uint16_t rc = errCount()) return rc;
  if (s.parm[0] == 0 || s.parm[0] == ' ') {
    if (b.orvqdatal != 25 || !b.orvqdata) return P2;
    return loadParam(static_cast<const uint8_t*>(b.orvqdata));
  }
  if (s.parm[0] != 'R') return P4;
  if (b.orvrdatal != 25 || !b.orvrdata) return P2;
  uint8_t reply[25]{s.modeByte};
  uint8_t length = BLOCKS;
  if (uint16_t rc = MagReadDevParms(s.handle, reply + 1, &length)) return analCode(rc);
  std::memcpy(b.orvrdata, reply, 25);
  // A short answer from the device is reported as its length plus the mode byte, so 16 block bytes
  // give 17.
  s.block->orvreplddlen = length < BLOCKS ? length + 1 : 25;
  return 0;
}

// The common part of "AR" and "AT". Tracks and state are set before the worker starts, because it
// reads the tracks at once and its reply codes depend on the armed state.
uint16_t arm(uint8_t tracks, uint16_t opMode, uint16_t by) {
  StripeServer& s = server();
  if (uint16_t rc = errCount()) return rc;
  if (uint16_t rc = MagSetOperationMode(s.handle, opMode)) return analCode(rc);
  s.readTracks = tracks;
  s.cardFormat = opMode == 1;
  s.armedBy = by;
  s.readResult = 0;
  s.bufferLength = 0;
  s.state = READ_ARMED;
  if (uint16_t rc = startWorker(true)) {
    s.state = IDLE;
    return rc;
  }
  return 0;
}

uint16_t funAR() {
  StripeServer& s = server();
  if (hasData(*s.block)) return P2;
  if (s.state != IDLE) return P8;
  if (!(s.modeByte & 0x70)) return P6;
  // The tracks come from the mode byte, so 0x22 arms track bit 2. A 'C' selects operation mode 1
  // and with it the card layout.
  return arm((s.modeByte >> 4) & 7, s.parm[0] == 'C' ? 1 : 0, F('A', 'R'));
}

uint16_t funAT() {
  StripeServer& s = server();
  if (hasData(*s.block)) return P2;
  if (s.state != IDLE) return P8;
  uint8_t tracks = s.parm[1] & 7;
  if (s.parm[1] == 0 || (s.parm[1] & ~7)) return P4;
  // The request has the tracks in bits 0-2, the unit's mask in bits 4-6. Tracks 5 become 0x50, and
  // with readable 0x30 the bit 0x40 is left over, which gives P6.
  if ((tracks << 4) & ~s.readable) return P6;
  return arm(tracks, s.parm[3] & 1, F('A', 'T'));
}

// Track_Data from the device buffer, in the layout of the arming request.
uint16_t fillDat(uint8_t* out, uint16_t room, uint16_t* produced) {
  StripeServer& s = server();
  if (uint16_t rc = s.readResult) return rc;
  // A read armed by "AT" gets the status layout whatever its operation mode; the card format
  // matters for "AR" alone.
  TrackLayout layout = s.armedBy == F('A', 'T') ? TrackLayout::Status
                       : s.cardFormat           ? TrackLayout::Card
                                                : TrackLayout::Plain;
  size_t length = 0;
  TrackDataResult result = buildTrackData(s.buffer, s.bufferLength, s.readTracks, layout, out, room, &length);
  *produced = uint16_t(length);
  // The length has already been passed back, so a reply that was cut still tells the caller how
  // much was produced.
  if (result == TrackDataResult::Inconsistent) return U1;
  return result == TrackDataResult::Cut ? P2 : 0;
}

// Collects a finished read. Once past the checks the buffer is wiped and the state is IDLE
// whatever the result, so the data can be fetched once: after a P2 for a short area, a second "RD"
// gives P7.
uint16_t funRead() {
  StripeServer& s = server();
  CPRB& b = *s.block;
  if (b.orvqdatal != 0) return P2;
  if (s.state == READ_ARMED) return I5;
  if (s.state != READ_DONE) return P7;
  joinWorker();
  uint16_t produced = 0;
  uint16_t rc = fillDat(static_cast<uint8_t*>(b.orvrdata), b.orvrdata ? b.orvrdatal : 0, &produced);
  b.orvreplddlen = produced;
  std::memset(s.buffer, 0, sizeof s.buffer);
  s.bufferLength = 0;
  noticeIfDue(F('R', 'D'));
  s.state = IDLE;
  return rc;
}

// Picks at most two tracks, the highest one named and its lower neighbour: 7 gives 6, 5 gives 4, 3
// stays 3.
uint8_t encodeTracks(uint8_t mode) {
  uint8_t w = mode & 7;
  if (w & 4) return w & 6;
  if (w & 2) return w & 3;
  return w & 1;
}

// The caller must have filled the buffer and its length. If no worker starts, the stored blocks
// are written back, since funWR may already have changed them.
uint16_t startEncode() {
  StripeServer& s = server();
  s.encodeResult = 0;
  s.state = ENCODE_ARMED;
  if (uint16_t rc = startWorker(false)) {
    s.state = IDLE;
    restoreParam();
    return rc;
  }
  return 0;
}

// Encodes the tracks chosen by the mode byte. The first and last byte of each record are not sent
// as data but loaded into the track's parameter block, so this handler changes the device's
// parameters for the time of one encode.
uint16_t funWR() {
  StripeServer& s = server();
  const CPRB& b = *s.block;
  if (s.state != IDLE) return P8;
  if (b.orvqdatal < 2 || b.orvqdatal > 255 || !b.orvqdata || b.orvrdatal != 0) return P2;
  if (uint16_t rc = errCount()) return rc;
  uint8_t tracks = encodeTracks(s.modeByte);
  if (!tracks) return P6;
  const uint8_t* data = static_cast<const uint8_t*>(b.orvqdata);
  const uint16_t length = b.orvqdatal;
  // One record as it stands, or two each after its byte count.
  struct Record { const uint8_t* bytes; uint16_t n; } records[2];
  unsigned count = 0;
  uint8_t ids[2];
  // Highest track first, which fixes the order of the two records in the request.
  for (int i = 0; i < 3 && count < 2; ++i)
    if (tracks & (4 >> i)) ids[count++] = uint8_t(4 >> i);
  if (count == 1) {
    records[0] = {data, length};
  } else {
    // Two records look like 3 a b c 2 d e: first is 3, the second count is at offset 4, and 2 + 3
    // + 2 equals the length of 7. The first test keeps the second count inside the data.
    uint16_t first = data[0];
    if (1 + first + 1 > length) return P2;
    uint16_t second = data[1 + first];
    if (2 + first + second != length) return P2;
    records[0] = {data + 1, first};
    records[1] = {data + 2 + first, second};
  }
  std::memcpy(s.working, s.stored, BLOCKS);
  uint16_t used = 0;
  for (unsigned r = 0; r < count; ++r) {
    if (records[r].n < 2) return P2;
    int index = ids[r] == 4 ? 0 : ids[r] == 2 ? 1 : 2;
    // For a record of 5 bytes on track bit 2, the first goes to working[10] and the last to
    // working[12]. The buffer gets 4, 2 and the 3 bytes between them, the 4 counting the track
    // byte as well.
    s.working[8 * index + 2] = records[r].bytes[0];
    s.working[8 * index + 4] = records[r].bytes[records[r].n - 1];
    uint16_t chars = records[r].n - 2;
    // A single record can therefore be at most 252 bytes long, although the request may carry 255.
    if (size_t(used) + 2 + chars > BUFFER) return P2;
    s.buffer[used++] = uint8_t(1 + chars);
    s.buffer[used++] = ids[r];
    std::memcpy(s.buffer + used, records[r].bytes + 1, chars);
    used += chars;
  }
  s.bufferLength = used;
  if (uint16_t rc = writeParam(s.working)) {
    restoreParam();
    return rc;
  }
  s.restoreParms = true;
  return startEncode();
}

// The data already has the device's record form and is copied unchanged. Tracks are checked
// against what the unit can write, not against the mode byte, and the parameter blocks stay as
// they are.
uint16_t funWT() {
  StripeServer& s = server();
  const CPRB& b = *s.block;
  const uint8_t* data = static_cast<const uint8_t*>(b.orvqdata);
  if (!data || b.orvrdatal != 0 || !encodeRecordsWellFormed(data, b.orvqdatal)) return P2;
  if (s.state != IDLE) return P8;
  if (uint16_t rc = errCount()) return rc;
  if (!encodeTracksWritable(data, b.orvqdatal, s.writable)) return P6;
  std::memcpy(s.buffer, data, b.orvqdatal);
  s.bufferLength = b.orvqdatal;
  return startEncode();
}

// Reports the end of an encode, from "WR" or "WT", and frees the state for the next operation. I5
// means it is still running, P7 that there is nothing to collect.
uint16_t funCH() {
  StripeServer& s = server();
  if (hasData(*s.block)) return P2;
  if (s.state == ENCODE_ARMED) return I5;
  if (s.state != ENCODE_DONE) return P7;
  joinWorker();
  noticeIfDue(F('W', 'R'));
  s.state = IDLE;
  // The encode's own result is the answer: a failed encode wrote nothing.
  uint16_t encoded = s.encodeResult.exchange(0);
  // The stored blocks are put back even after a failed encode, but an error from doing so shows
  // only if the encode itself succeeded.
  uint16_t restored = s.restoreParms ? restoreParam() : 0;
  return encoded ? encoded : restored;
}

uint16_t funKill() {
  StripeServer& s = server();
  if (hasData(*s.block)) return P2;
  // Copied first, because an aborted worker changes the state to done. The notice and the counters
  // below must go by what was there when the request came.
  uint8_t state = s.state;
  if (state == IDLE) return 0;
  disarmDev();
  noticeIfDue(state & READ_ARMED ? F('R', 'D') : F('W', 'R'));
  // A read that had finished but was never collected is counted apart; everything else, a finished
  // encode included, goes to the other counter. Both stop at 255.
  uint8_t& counter = state == READ_DONE ? s.killedDone : s.killedArmed;
  bool& over = state == READ_DONE ? s.killedDoneOver : s.killedArmedOver;
  if (counter < 255 && ++counter == 255) over = true;
  s.state = IDLE;
  s.bufferLength = 0;
  return s.restoreParms ? restoreParam() : 0;
}

// Open to callers that do not own the device. With the device closed the live counts are zero and
// the reply has the accumulated ones alone. The values stand at odd offsets with zero bytes
// between; the 24-byte form adds the tracks the unit can read and write.
uint16_t funEC() {
  StripeServer& s = server();
  CPRB& b = *s.block;
  if (b.orvqdatal != 0 || (b.orvrdatal != 20 && b.orvrdatal != 24) || !b.orvrdata) return P2;
  uint8_t reply[24]{};
  uint8_t length = sizeof deviceErrors;
  std::memset(deviceErrors, 0, sizeof deviceErrors);
  if (s.open) MagReadErrorStats(s.handle, deviceErrors, &length);
  const int at[6] = {1, 3, 5, 15, 17, 19};
  for (size_t i = 0; i < 6; ++i) {
    // The sum is capped as the accumulation is, rather than wrapping past a byte.
    unsigned value = s.counters[i];
    if (!s.overflow[i]) value = std::min(255u, value + deviceErrors[i]);
    reply[at[i]] = uint8_t(value);
  }
  reply[9] = s.killedDone;
  reply[11] = s.killedArmed;
  if (b.orvrdatal == 24) {
    reply[21] = s.readable >> 4;
    reply[23] = s.writable;
  }
  std::memcpy(b.orvrdata, reply, b.orvrdatal);
  b.orvreplddlen = b.orvrdatal;
  return 0;
}

// Does nothing but get an answer. requestStripeStop sends it to wake the loop.
uint16_t funTT() { return fromSupervisor(*server().block) ? 0 : P1; }

// handleStripeRequest tests the lengths (PZ) before the ownership (P3), so a handler marked for
// both can rely on them.
struct FunctionRow {
  uint16_t code;
  uint16_t (*handler)();
  bool checked;     // 26-byte parameter and reply areas
  bool ownerOnly;
};

// A code without a row is answered with P1. "OP" is not limited to the owner because there is none
// before it.
const FunctionRow FUNCTION_TABLE[] = {
    {F('&', '&'), funConn, false, false},  {F('*', '*'), funDisc, false, false},
    {F('E', 'S'), funStop, false, false},  {F('I', 'N'), funIN, false, false},
    {F('T', 'T'), funTT, false, false},    {F('O', 'P'), funOpen, true, false},
    {F('C', 'L'), funClose, true, true},   {F('D', 'V'), funDV, true, true},
    {F('A', 'R'), funAR, true, true},      {F('A', 'T'), funAT, true, true},
    {F('R', 'D'), funRead, true, true},    {F('W', 'R'), funWR, true, true},
    {F('W', 'T'), funWT, true, true},      {F('C', 'H'), funCH, true, true},
    {F('K', 'L'), funKill, true, true},    {F('E', 'C'), funEC, true, false},
};

// Trouble with the device or the system is alerted. Errors in the request and the ordinary I5 and
// I9 are not.
bool alerts(uint16_t code) {
  return code == U1 || code == U3 || code == U4 || code == U6 || code == I1 || code == I2;
}

// One-letter options of four characters, "/x:d", or "/T".
bool decode(int argc, char** argv) {
  StripeServer& s = server();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    size_t n = std::strlen(a);
    char letter = n >= 2 ? char(std::toupper(uint8_t(a[1]))) : 0;
    if (a[0] != '/') return false;
    if (n == 2 && letter == 'T') {
      s.trace = true;
      continue;
    }
    if (n != 4 || a[2] != ':' || a[3] < '0' || a[3] > '9') return false;
    uint16_t v = uint16_t(a[3] - '0');
    if (letter == 'C') s.port = v;
    else if (letter == 'D') s.mode = v;
    else if (letter == 'O') s.options = v;
    else return false;
  }
  return true;
}

}  // namespace

// Builds one line such as the source padded to 8 characters, the two texts, and the code in
// hexadecimal, right-aligned in 8 columns: 1553 prints as 611 after five blanks.
void stripeErrorLog(const char* source, const char* first, const char* second, uint32_t code) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "%-8.8s%s%s%8X\n", source, first, second, code);
  TraceItem item;
  std::memset(&item, ' ', sizeof item);
  item.size = TRACE_ITEM_SIZE;
  item.function[0] = '0';
  item.event = '0';
  item.bucket = 'F';
  item.recordClass = TRACE_CLASS_TRACE;
  item.returnCode = code;
  std::memcpy(item.product, TRACE_PRODUCT, sizeof item.product);
  std::memcpy(item.level, " 400", sizeof item.level);
  // snprintf returns the length the whole text would have had, so the length is capped at the 95
  // characters that fit.
  item.dataLength = uint16_t(n < int(sizeof text) ? n : int(sizeof text) - 1);
  item.data = text;
  ORVTRACE32(&item, nullptr);
}

// Tries the port once with a local handle, leaving the server's own handle and open flag alone. A
// port that cannot be opened prevents the start. Returns 1 for bad options, otherwise 0 or the
// reply code.
uint32_t startStripeServer(int argc, char** argv) {
  StripeServer& s = server();
  if (!decode(argc, argv)) {
    trace("Parameter error, value = %s", argc > 1 ? argv[argc - 1] : "");
    return 1;
  }
  trace("Entry Point, Debug Option set");
  trace("ComPort = %d", s.port);
  trace("Mode = %d", s.mode);
  trace("OptionS = %d", s.options);
  uint32_t handle = 0;
  uint16_t code = openCode(MagOpenParms(&handle, s.port, s.mode, s.options));
  if (code == 0) code = analCode(MagClose(handle));
  if (code) {
    trace("error rc = %X in MagOpenParms or MagClose", code);
    stripeErrorLog(STRIPE_SERVER_NAME, " Unrecoverable", " Error:", code);
    return code;
  }
  trace("LoadDLLs returned OK");
  return 0;
}

// Carries out one request and leaves the answer in the block; the caller sends it. Handlers reach
// the request through the server's block pointer and the parameter copy.
uint16_t handleStripeRequest(CPRB* block) {
  StripeServer& s = server();
  s.block = block;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  // Shorter parameters are padded with zeros and longer ones cut to 26, so a handler without a
  // length check cannot pick up bytes of an earlier request.
  std::memset(s.parm, 0, sizeof s.parm);
  if (block->orvqparm && block->orvqparml)
    std::memcpy(s.parm, block->orvqparm, std::min<size_t>(block->orvqparml, PARM));
  trace("GETREQ OK, Function = %c%c", char(block->orvfunct >> 8), char(block->orvfunct));
  uint16_t code = P1;
  for (const FunctionRow& row : FUNCTION_TABLE) {
    if (row.code != block->orvfunct) continue;
    if (row.checked && (block->orvqparml != PARM || block->orvrparml != PARM)) code = PZ;
    else if (row.ownerOnly && !isOwner(*block)) code = P3;
    else code = row.handler();
    break;
  }
  if (code) {
    trace("Error in Function %c%c, rc = %X", char(block->orvfunct >> 8), char(block->orvfunct), code);
    if (alerts(code)) sendAlert(code);
  }
  // The two-letter code is in the low 16 bits, with the prefix combined into it. Success is a
  // plain 0.
  block->orvservrc = code ? RETURN_CODE_PREFIX | code : 0;
  s.block = nullptr;
  return code;
}

// Serves requests one at a time until an accepted "ES", a stop request or too many failed intakes
// in a row. Each of these ways out goes through funStop, which releases a device still in use.
int runStripeLoop() {
  StripeServer& s = server();
  unsigned failures = 0;
  while (!s.stopRequested) {
    CPRB block{};
    uint16_t rc = GETREQ32(&block, nullptr);
    if (rc != 0) {
      trace("GETREQ bad rc = %X", rc);
      stripeErrorLog(STRIPE_SERVER_NAME, " GETREQ rc = ", "", rc);
      // A failing intake pauses, and after a bound ends the server rather than spinning.
      if (++failures >= INTAKE_FAILURES_MAX) {
        funStop();
        return rc;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(hostScaledTimeout(INTAKE_PAUSE_MS)));
      continue;
    }
    // Any request received starts the count again, so the bound applies to consecutive failures.
    failures = 0;
    uint16_t code = handleStripeRequest(&block);
    if (uint16_t r = RMTRPLY32(&block)) {
      trace("Error in RMTRPLY, rc = %X", r);
      stripeErrorLog(STRIPE_SERVER_NAME, " RMTRPLY rc = ", "", r);
    }
    // Tested after the reply, so the supervisor gets its answer first. A refused "ES" has code P1
    // and the loop goes on.
    if (block.orvfunct == F('E', 'S') && code == 0) return 0;
  }
  funStop();
  return 0;
}

// The flag is set before the request goes out, because the loop looks at it only between requests:
// the "TT" wakes a waiting GETREQ32, and the next test ends the loop. The answer to the "TT" does
// not matter.
void requestStripeStop() {
  server().stopRequested = true;
  CPRB block = newRequestBlock<CPRB>(F('T', 'T'), STRIPE_SERVER_NAME);
  block.orvtimeout = 5;
  RMTREQ32(&block, nullptr);
}
