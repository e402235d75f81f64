/*
 * Runs the read and encode operations of one magnetic-stripe unit over a port driver that is
 * either loaded by name or handed in. The calls share one Device, guarded by its lock, and most of
 * them begin by comparing the caller's handle with the open one. A read or encode arms an event,
 * releases the lock while it waits for the card, then takes the lock again to fetch and decode the
 * tracks. MagAbort and MagClose use that gap to set the abort flag and post the event. MagOpen has
 * to succeed first, since it sets the handle, the configuration word and the track blocks the
 * other calls work with.
 */
#include "stripe/mag_device.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "host/registry.h"
#include "orv/semaphores.h"
#include "portability/modules.h"
#include "stripe/port_driver.h"
#include "stripe/track_codec.h"

namespace {

// Stands for no open unit in Device::handle. checkHandle refuses it even when a caller passes this
// very value.
constexpr uint32_t CLOSED = 0xFEDC;
constexpr uint16_t CONFIG_INIT_FAILED = 0x1000, CONFIG_ERROR = 0x2000, CONFIG_NO_ANSWER = 0x4000;
// The order of this table is shared: index i picks the track bit, its commands, its block and its
// error counters (i for reads, 3 + i for writes).
constexpr uint8_t TRACK_BITS[TRACK_BLOCKS] = {4, 2, 1};
constexpr uint8_t READ_COMMAND[TRACK_BLOCKS] = {0xF6, 0xF7, 0xF9};
constexpr uint8_t STREAM_COMMAND[TRACK_BLOCKS] = {0xEA, 0xEB, 0xED};
constexpr uint8_t WRITE_COMMAND[TRACK_BLOCKS] = {0xE1, 0xF3, 0xF4};
constexpr size_t RAW_MAX = 255;

// The members are read and changed under lock. busy is seen as true by another thread during a
// card wait, as the lock is otherwise held until the operation ends.
struct Device {
  std::mutex lock;
  std::condition_variable idle;  // a read or encode has ended
  PortDriverCalls driver{};
  bool driverLoaded = false;
  uint32_t handle = CLOSED;
  uint8_t category = 0x80;
  HEV event = 0;
  uint16_t config = 0;
  TrackBlock blocks[TRACK_BLOCKS];
  uint8_t errors[6] = {};  // read errors of tracks 4, 2, 1, then write errors
  uint16_t operationMode = 0;
  bool busy = false;
  // Set by MagAbort or MagClose and tested after the card wait; finish clears it for the next
  // operation.
  bool abort = false;
  // Values given by MagOpenParms, used until the next close or failed open.
  bool given = false;
  uint16_t port = 1, mode = 1, options = 0;
};

Device& device() {
  static Device d;
  return d;
}

// Stops at 255 instead of wrapping to 0, so a worn unit does not look like a good one.
void countError(uint8_t& counter) {
  if (counter < 255) ++counter;
}

// An absent value or one of another type gives the default, but a number over 0xFFFF gives 0.
// MagOpen treats a 0 for the port as out of range, so 70000 is refused and not cut to 4464.
uint16_t registryValue(const char* name, uint16_t missing) {
  uint32_t type = 0, value = 0, size = sizeof value;
  if (hostRegGetValue("HKEY_CLASSES_ROOT", "QEX_T900_FIO_DEVICES\\QEXM550", name, &type, &value, &size) != 0 ||
      type != HOST_REG_DWORD)
    return missing;
  return value > 0xFFFF ? 0 : uint16_t(value);
}

bool loadDriver(Device& d, uint16_t mode) {
  // The first driver stays for the life of the process, so a later mode does not load the other
  // library.
  if (d.driverLoaded) return true;
  HMODULE module = 0;
  char failure[64];
  if (DosLoadModule(failure, sizeof failure, mode == 2 ? "WNTQ8PDD" : "WNTQ9PDD", &module) != 0) return false;
  PFN open = nullptr, ioctl = nullptr, close = nullptr;
  // The three addresses are stored after all of them have been found, so a failed lookup leaves
  // the driver calls as they were.
  if (DosQueryProcAddr(module, 0, "PddOpen", &open) || DosQueryProcAddr(module, 0, "PddDevIOCtl", &ioctl) ||
      DosQueryProcAddr(module, 0, "PddClose", &close))
    return false;
  d.driver.open = reinterpret_cast<decltype(d.driver.open)>(reinterpret_cast<void (*)()>(open));
  d.driver.ioctl = reinterpret_cast<decltype(d.driver.ioctl)>(reinterpret_cast<void (*)()>(ioctl));
  d.driver.close = reinterpret_cast<decltype(d.driver.close)>(reinterpret_cast<void (*)()>(close));
  d.driverLoaded = true;
  return true;
}

// One device command: 0, or 1 when the driver or the command's result word says it failed.
int command(Device& d, uint8_t byte, uint16_t flags, const uint8_t* send = nullptr, size_t sendLength = 0,
            uint8_t* receive = nullptr, size_t* received = nullptr, size_t capacity = 0) {
  // The result word starts as 0xFFFF, so a driver that returns without filling it counts as a
  // failure. The capacity in the transfer goes in as the room and comes back as the number of
  // bytes received.
  DeviceCommand c{0xFFFF, uint16_t(flags | byte), d.event};
  DeviceTransfer t{uint16_t(capacity), receive, uint16_t(sendLength), send};
  if (d.driver.ioctl(&t, &c, PDD_COMMAND, d.category, d.handle) != 0 || c.result != 0) return 1;
  if (received) *received = t.capacity;
  return 0;
}

// The operations send 0x20 when they repeat an attempt, and 0 at their first start and at their
// end.
int indicator(Device& d, uint8_t value, uint16_t extra = 0) {
  return command(d, 0xDF, uint16_t(CMD_KIND_SEND | extra), &value, 1);
}

void resetUnit(Device& d) {
  DeviceCommand c{0xFFFF, 0, d.event};
  d.driver.ioctl(nullptr, &c, PDD_RESET, d.category, d.handle);
}

// The configuration word from the unit status: the kind gives the track bits, and the
// status low byte keeps only what does not overlap them.
uint16_t configOf(uint16_t status) {
  // The low four bits are the tracks that can be written, the next four those that can be read.
  // Status 0x0400 gives 0x0033: tracks 2 and 1, both ways. A kind not listed gives no tracks at
  // all.
  uint16_t tracks = 0;
  switch (status & DEVICE_KIND_MASK) {
    case 0x200: tracks = 0x60; break;
    case 0x400: tracks = 0x33; break;
    case 0x600: tracks = 0x66; break;
    case 0x800: tracks = 0x30; break;
  }
  return uint16_t((status & ~0x0F77) | tracks);
}

uint16_t readStatus(Device& d, uint16_t* status) {
  uint16_t words[2] = {};
  if (d.driver.ioctl(nullptr, words, PDD_STATUS, d.category, d.handle) != 0) return 1;
  *status = words[1];
  return 0;
}

uint16_t checkHandle(const Device& d, uint32_t handle) {
  // A closed device is tested first, so the stored sentinel cannot match as a handle.
  return (d.handle == CLOSED || handle != d.handle) ? MAG_BAD_HANDLE : 0;
}

// A broken unit is reported ahead of a busy one. MagResetDevice makes its own tests instead,
// because it has to accept a unit that is in error.
uint16_t checkReady(const Device& d) {
  if (d.config & CONFIG_INIT_FAILED) return MAG_DEVICE_FAILED;
  if (d.config & CONFIG_NO_ANSWER) return MAG_NO_ANSWER;
  if (d.config & CONFIG_ERROR) return MAG_UNIT_ERROR;
  return d.busy ? MAG_BUSY : 0;
}

void forgetGiven(Device& d) { d.given = false; }

// Arms the card wait and waits for it with the lock released: 0, or 1550 on an abort.
uint16_t waitForCard(Device& d, std::unique_lock<std::mutex>& lock, bool repeat, bool* failed) {
  *failed = false;
  // The comma expression sets *failed and returns 0, so callers must look at *failed as well as at
  // the result.
  if (indicator(d, repeat ? 0x20 : 0)) return *failed = true, 0;
  uint32_t posts = 0;
  // Reset before arming: an old post would end the wait at once, and a reset after arming could
  // wipe out an attention that has just come.
  DosResetEventSem(d.event, &posts);
  if (command(d, 0xF0, CMD_KIND_NONE | CMD_ARM)) return *failed = true, 0;
  // Set before the lock is released, so that a call arriving during the wait sees the unit as
  // busy.
  d.busy = true;
  lock.unlock();
  DosWaitEventSem(d.event, -1);
  lock.lock();
  // The event is also posted by an abort or a close, so waking up does not yet mean that a card
  // came.
  return d.abort ? MAG_ABORTED : 0;
}

// The card status after the attention: true when data was captured without an error.
bool cardCaptured(Device& d, bool* failed) {
  // The first byte received is the port driver's lead byte, so the status proper starts at
  // status[1]. There 0x02 counts as captured and 0x06 does not.
  uint8_t status[3] = {};
  size_t got = 0;
  *failed = command(d, 0xE9, CMD_KIND_RECEIVE, nullptr, 0, status, &got, 3) != 0 || got != 3;
  return !*failed && (status[1] & 0x02) && !(status[1] & 0x04);
}

// Failure to end the operation replaces a success, but an error found earlier is kept. With signal
// set, the port driver also posts the event if it is still armed.
uint16_t endOperation(Device& d, uint16_t result, bool signal) {
  if (command(d, 0xF1, uint16_t(CMD_KIND_NONE | (signal ? CMD_SIGNAL : 0))) || indicator(d, 0)) {
    if (result == 0) result = MAG_DEVICE_FAILED;
  }
  return result;
}

// Ends a read or encode: the flags cleared and a waiting close told.
uint16_t finish(Device& d, uint16_t result) {
  d.busy = false;
  d.abort = false;
  d.idle.notify_all();
  return result;
}

// The reset comes before finish, so a waiting MagClose cannot close the driver until it is done.
uint16_t failDevice(Device& d, uint16_t result) {
  resetUnit(d);
  return finish(d, result);
}

// Copies up to *length bytes of a piece of the shared state; *length becomes the count.
uint16_t copyOut(Device& d, uint32_t handle, const void* from, uint8_t size, uint8_t* buffer, uint8_t* length) {
  // With six counters, *length 4 copies the first four and *length 10 copies six and becomes 6. A
  // bad handle sets it to 0.
  std::lock_guard<std::mutex> hold(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return *length = 0, rc;
  if (*length == 0) return MAG_TOO_SMALL;
  if (*length > size) *length = size;
  memcpy(buffer, from, *length);
  return 0;
}

// The read bits lie four above the write bits: track 4 is tested as 0x40 here and as 0x04 in
// canWrite.
bool canRead(const Device& d, uint8_t track) { return d.config & (track << 4); }
bool canWrite(const Device& d, uint8_t track) { return d.config & track; }

}  // namespace

void magUsePortDriver(const PortDriverCalls& calls) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  d.driver = calls;
  // Marks the driver as loaded, so loadDriver keeps these calls and MagOpen no longer insists on a
  // valid mode.
  d.driverLoaded = true;
}

extern "C" {

uint16_t MagOpen(uint32_t* handle) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  if (!handle) return MAG_BAD_OPEN;
  // Values from MagOpenParms replace the three registry values as a set; the two sources are not
  // mixed.
  uint16_t mode = d.given ? d.mode : registryValue("Mode", 1);
  uint16_t port = d.given ? d.port : registryValue("ComPort", 1);
  uint16_t options = d.given ? d.options : registryValue("OptionS", 0);
  if (mode != 1 && mode != 2) mode = 0;
  if (port < 1 || port > 255) port = 0;  // the driver takes one byte
  if (!d.driverLoaded && mode == 0) return forgetGiven(d), MAG_BAD_OPEN;
  if (!loadDriver(d, mode)) return forgetGiven(d), MAG_NO_DRIVER;
  if (port == 0) return forgetGiven(d), 2;
  uint16_t unit = options ? 2 : 0;
  uint32_t opened = 0;
  if (uint16_t rc = d.driver.open(uint8_t(port), unit, &opened)) return forgetGiven(d), rc;
  d.handle = opened;
  // The port driver checks category against handle, so unit 2 needs 0x82. It must be set before
  // readStatus, which already uses it.
  d.category = uint8_t(0x80 + unit);
  uint16_t status = 0;
  if (DosCreateEventSem("\\SEM32\\WNTM550_EVENT", &d.event, 0, 0) != 0 ||
      readStatus(d, &status) != 0) {
    // A half-finished open is undone: the event, the driver's handle and the given values go, so
    // the next MagOpen starts from the registry.
    if (d.event) DosCloseEventSem(d.event);
    d.event = 0;
    d.driver.close(d.handle);
    d.handle = CLOSED;
    forgetGiven(d);
    return MAG_DEVICE_FAILED;
  }
  d.config = configOf(status);
  // The blocks are set anew from the status at each open, so those of MagLoadDevParms have to be
  // loaded again after a close.
  trackDefaultBlocks(d.blocks, status);
  memset(d.errors, 0, sizeof d.errors);
  d.busy = d.abort = false;
  d.operationMode = 0;
  *handle = d.handle;
  return 0;
}

uint16_t MagOpenParms(uint32_t* handle, uint16_t port, uint16_t mode, uint16_t options) {
  Device& d = device();
  {
    // The inner block releases the lock before MagOpen takes it; a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> hold(d.lock);
    if (port < 1 || port > 255 || (mode != 1 && mode != 2) || options > 1) return MAG_BAD_OPEN;
    d.given = true;
    d.port = port;
    d.mode = mode;
    d.options = options;
  }
  return MagOpen(handle);
}

uint16_t MagClose(uint32_t handle) {
  Device& d = device();
  std::unique_lock<std::mutex> lock(d.lock);
  forgetGiven(d);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  if (d.busy) {
    // The waiting read or encode ends with 1550 before the unit goes.
    d.abort = true;
    DosPostEventSem(d.event);
    // The wait gives up the lock, which the other thread needs to see the abort flag and reach
    // finish. The event may be closed once busy is false.
    d.idle.wait(lock, [&] { return !d.busy; });
  }
  uint16_t rc = d.driver.close(d.handle);
  if (rc == 0) d.handle = CLOSED;
  DosCloseEventSem(d.event);
  d.event = 0;
  return rc;
}

uint16_t MagLoadDevParms(uint32_t handle, const uint8_t* blocks) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  if (d.busy) return MAG_BUSY;
  // The blocks are checked in a local copy, so one bad block leaves the old three in force. A bad
  // second block gives 1546.
  TrackBlock given[TRACK_BLOCKS];
  memcpy(given, blocks, sizeof given);
  for (int i = 0; i < TRACK_BLOCKS; ++i)
    if (!trackBlockValid(given[i])) return uint16_t(MAG_BAD_BLOCK1 + i);
  memcpy(d.blocks, given, sizeof given);
  return 0;
}

uint16_t MagReadDevParms(uint32_t handle, uint8_t* buffer, uint8_t* length) {
  Device& d = device();
  return copyOut(d, handle, d.blocks, sizeof d.blocks, buffer, length);
}

uint16_t MagSetOperationMode(uint32_t handle, uint16_t mode) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  if (d.busy) return MAG_BUSY;
  // With 0 a read needs each requested track to be good; with another value one good track is
  // enough.
  d.operationMode = mode;
  return 0;
}

uint16_t MagReadConfigStatus(uint32_t handle, uint16_t* word) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  *word = d.config;
  return 0;
}

uint16_t MagReadErrorStats(uint32_t handle, uint8_t* buffer, uint8_t* length) {
  Device& d = device();
  return copyOut(d, handle, d.errors, sizeof d.errors, buffer, length);
}

uint16_t MagResetDevice(uint32_t handle) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  // CONFIG_ERROR is let through here, since the reset is what may clear it; if it is still set
  // afterwards the result is 1549.
  if (d.config & CONFIG_INIT_FAILED) return MAG_DEVICE_FAILED;
  if (d.config & CONFIG_NO_ANSWER) return MAG_NO_ANSWER;
  if (d.busy) return MAG_BUSY;
  DeviceCommand c{0xFFFF, 0, d.event};
  uint16_t status = 0;
  if (d.driver.ioctl(nullptr, &c, PDD_RESET, d.category, d.handle) != 0 || c.result != 0 ||
      readStatus(d, &status) != 0)
    return MAG_DEVICE_FAILED;
  d.config = configOf(status);
  return (d.config & CONFIG_ERROR) ? MAG_RESET_FAILED : 0;
}

uint16_t MagAbort(uint32_t handle) {
  Device& d = device();
  std::lock_guard<std::mutex> hold(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  // With no card wait to end, an abort succeeds without touching the unit.
  if (!d.busy) return 0;
  // The lock is held to the end of this call, so the woken thread sees the flag after the commands
  // below have gone out.
  d.abort = true;
  // The card status is read before the end command is tried again and before a reset,
  // which clears it.
  uint8_t status[3];
  size_t got = 0;
  DeviceCommand c{0xFFFF, CMD_KIND_NONE | CMD_SIGNAL | 0xF1, d.event};
  if (d.driver.ioctl(nullptr, &c, PDD_COMMAND, d.category, d.handle) != 0) {
    command(d, 0xE9, CMD_KIND_RECEIVE, nullptr, 0, status, &got, 3);
    c = DeviceCommand{0xFFFF, CMD_KIND_NONE | CMD_SIGNAL | 0xF1, d.event};
    if (d.driver.ioctl(nullptr, &c, PDD_COMMAND, d.category, d.handle) != 0) {
      // The post is made on the failing paths too; otherwise the read or encode would stay in its
      // wait.
      DosPostEventSem(d.event);
      resetUnit(d);
      return MAG_DEVICE_FAILED;
    }
  }
  if (c.result != 0) {
    command(d, 0xE9, CMD_KIND_RECEIVE, nullptr, 0, status, &got, 3);
    DosPostEventSem(d.event);
    resetUnit(d);
    return MAG_DEVICE_FAILED;
  }
  DosPostEventSem(d.event);  // the wait ends even when the unit had no attention armed
  if (indicator(d, 0, CMD_SIGNAL)) {
    resetUnit(d);
    return MAG_DEVICE_FAILED;
  }
  return 0;
}

uint16_t MagReadData(uint32_t handle, uint16_t flags, uint8_t* buffer, uint16_t* length) {
  Device& d = device();
  std::unique_lock<std::mutex> lock(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  if (uint16_t rc = checkReady(d)) return rc;
  uint8_t tracks = flags & 7;
  if (tracks == 0) return MAG_NOT_READABLE;
  for (uint8_t t : TRACK_BITS)
    if ((tracks & t) && !canRead(d, t)) return MAG_NOT_READABLE;
  if (*length <= 3) return MAG_TOO_SMALL;
  const bool retry = !(flags & MAG_NO_RETRY);
  // The room is kept before *length is cleared. From there on *length stays 0 unless the read
  // succeeds.
  const size_t capacity = *length;
  *length = 0;
  for (bool repeat = false;; repeat = true) {
    TrackRecords records{buffer, capacity, 0};  // each attempt starts an empty buffer
    bool failed = false;
    uint16_t rc = waitForCard(d, lock, repeat, &failed);
    if (rc == MAG_ABORTED) return finish(d, rc);
    if (failed) return failDevice(d, retry ? MAG_DEVICE_FAILED : MAG_READ_FAILED);
    if (!cardCaptured(d, &failed)) {
      if (failed) return failDevice(d, retry ? MAG_DEVICE_FAILED : MAG_READ_FAILED);
      // With MAG_NO_RETRY a bad card ends the read. Otherwise the loop asks for another card until
      // a read succeeds, an abort comes or a command fails.
      if (!retry) return finish(d, endOperation(d, MAG_READ_FAILED, false));
      continue;
    }
    int good = 0, asked = 0;
    bool allGood = true;
    for (int i = 0; i < TRACK_BLOCKS; ++i) {
      uint8_t t = TRACK_BITS[i];
      if (!(tracks & t)) continue;
      ++asked;
      // Tested for each track, because the records of the tracks before it have used up part of
      // the buffer.
      if (capacity - records.used < 2) return finish(d, endOperation(d, MAG_TOO_SMALL, false));
      uint8_t raw[RAW_MAX];
      size_t got = 0;
      if (command(d, READ_COMMAND[i], CMD_KIND_RECEIVE, nullptr, 0, raw, &got, RAW_MAX))
        return failDevice(d, retry ? MAG_DEVICE_FAILED : MAG_READ_FAILED);
      TrackDecodeResult r = trackDecode(d.blocks[i], t, raw, got, 1, records);
      // A decoder code ends the read at once, whereas a track that is merely not valid is counted
      // and may lead to a new attempt.
      if (r.code) return finish(d, endOperation(d, r.code, false));
      if (r.valid) {
        ++good;
        continue;
      }
      countError(d.errors[i]);
      allGood = false;
      if (d.operationMode == 0) break;
    }
    // When tracks 4, 2 and 1 are requested and one is bad, mode 0 fails and another mode succeeds
    // with the two others.
    bool success = d.operationMode == 0 ? (allGood && good == asked) : good > 0;
    if (success) {
      *length = uint16_t(records.used);
      return finish(d, endOperation(d, 0, false));
    }
    if (!retry) return finish(d, endOperation(d, MAG_READ_FAILED, false));
  }
}

uint16_t MagEncodeData(uint32_t handle, uint16_t length, const uint8_t* data) {
  Device& d = device();
  std::unique_lock<std::mutex> lock(d.lock);
  if (uint16_t rc = checkHandle(d, handle)) return rc;
  if (uint16_t rc = checkReady(d)) return rc;
  if (length <= 1) return MAG_TOO_SMALL;
  // The operation opens with the indicator; data refused below ends it as a normal end does.
  if (indicator(d, 0)) return failDevice(d, MAG_DEVICE_FAILED);
  // One or two records of [n][track][n-1 characters], each inside the input.
  struct Record { int index; const uint8_t* chars; size_t n; uint8_t stream[TRACK_STREAM_MAX]; size_t streamLength; };
  Record records[2];
  int recordCount = 0;
  // For the bytes 3, 4, x, y the count 3 covers the track and two characters: index 0, n 2, and at
  // moves to 4, the end. The count must be at least 1 so that the track byte exists. busy is not
  // yet set, so refusals need no finish.
  for (size_t at = 0; at < length; ++recordCount) {
    uint8_t n = data[at];
    if (recordCount == 2 || n < 1 || at + 1 + n > length) return endOperation(d, MAG_BAD_ENCODE, true);
    int index = trackBlockIndex(data[at + 1]);
    if (index < 0) return endOperation(d, MAG_BAD_ENCODE, true);
    records[recordCount] = {index, data + at + 2, size_t(n - 1), {}, 0};
    at += 1 + n;
  }
  // Both records are checked and built before the first stream is sent, so a bad second record
  // does not leave the first one loaded.
  for (int r = 0; r < recordCount; ++r) {
    Record& rec = records[r];
    if (!canWrite(d, TRACK_BITS[rec.index])) return endOperation(d, MAG_NOT_WRITABLE, true);
    if (trackBuildStream(d.blocks[rec.index], rec.chars, rec.n, rec.stream, &rec.streamLength))
      return endOperation(d, MAG_BAD_ENCODE, true);
  }
  for (bool repeat = false;; repeat = true) {
    if (repeat && indicator(d, 0x20)) return failDevice(d, MAG_DEVICE_FAILED);
    for (int r = 0; r < recordCount; ++r) {
      const Record& rec = records[r];
      if (command(d, STREAM_COMMAND[rec.index], CMD_KIND_SEND, rec.stream, rec.streamLength) ||
          command(d, WRITE_COMMAND[rec.index], CMD_KIND_NONE))
        return failDevice(d, MAG_DEVICE_FAILED);
    }
    // The same order as in waitForCard: reset the event, arm, mark busy, then release the lock.
    uint32_t posts = 0;
    DosResetEventSem(d.event, &posts);
    if (command(d, 0xF0, CMD_KIND_NONE | CMD_ARM)) return failDevice(d, MAG_DEVICE_FAILED);
    d.busy = true;
    lock.unlock();
    DosWaitEventSem(d.event, -1);
    lock.lock();
    if (d.abort) return finish(d, MAG_ABORTED);
    bool failed = false;
    bool written = cardCaptured(d, &failed);
    if (failed) return failDevice(d, MAG_DEVICE_FAILED);
    if (!written)
      for (int r = 0; r < recordCount; ++r) countError(d.errors[3 + records[r].index]);
    // What was written is read back from the unit and compared. The loop stops at the first track
    // that differs, and the next card is then encoded with the full set of records.
    for (int r = 0; written && r < recordCount; ++r) {
      const Record& rec = records[r];
      const TrackBlock& block = d.blocks[rec.index];
      uint8_t raw[RAW_MAX], readBack[RAW_MAX];
      size_t got = 0;
      if (command(d, READ_COMMAND[rec.index], CMD_KIND_RECEIVE, nullptr, 0, raw, &got, RAW_MAX))
        return failDevice(d, MAG_DEVICE_FAILED);
      int copies = (block.repeat & 0x80) ? 2 : 1;
      TrackRecords back{readBack, sizeof readBack, 0};
      TrackDecodeResult result = trackDecode(block, TRACK_BITS[rec.index], raw, got, copies, back);
      written = result.code == 0 && result.valid;
      // Each copy must hold the start sentinel, the characters and the end sentinel.
      uint8_t mask = uint8_t((1u << (block.bitsPerChar - 1)) - 1);
      // A record holds its count, the track, the start sentinel, the characters and the end
      // sentinel. For n = 2 the count is 5, the sentinels stand at 2 and 5, and the next record
      // begins at 6. The mask drops the top bit of a character: 5 bits give 0x0F.
      for (size_t at = 0; written && at < back.used; at += 1 + readBack[at]) {
        written = readBack[at] == rec.n + 3 && readBack[at + 2] == (block.start & mask) &&
                  readBack[at + 3 + rec.n] == (block.end & mask);
        for (size_t i = 0; written && i < rec.n; ++i) written = readBack[at + 3 + i] == (rec.chars[i] & mask);
      }
      if (!written) countError(d.errors[3 + rec.index]);
    }
    if (written) return finish(d, endOperation(d, 0, true));
  }
}
}
