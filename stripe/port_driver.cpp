/*
 * Drives up to three units on one serial line through a byte-by-byte exchange in which each byte
 * sent is answered before the next. PddOpen, PddClose and PddDevIOCtl build request packets, and
 * pddStrategy runs them one at a time under the request lock. During initialisation the calling
 * thread reads the port itself; afterwards a receiver thread feeds bytes into the current
 * transaction while a tick thread ends steps that take too long. The caller of a command waits in
 * transact until one of these threads marks it done. Units have to be initialised in the order 0,
 * 1, 2, because the first opens the port and the last starts the receiver.
 */
#include "stripe/port_driver.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "orv/semaphores.h"
#include "portability/files.h"

namespace {

constexpr int UNITS = 3;
constexpr uint8_t ADDRESS[UNITS] = {0xB0, 0xB1, 0xB2};
// A unit with one of these bits is refused by ioctl, its status query included, and gets no
// closing exchange.
constexpr uint16_t UNIT_BAD = UNIT_INIT_FAILED | UNIT_ERROR | UNIT_ABSENT;
constexpr int STEP_TICKS = 160;      // 5,120 ms
constexpr int RESET_TICKS = 25;      // 800 ms
constexpr int PAUSE_TICKS = 3;       // 90 ms
constexpr int PROBE_TICKS = 30;
// Longer than one step, so a step that gets no answer normally fails by its own count before the
// whole command is given up.
constexpr int COMPLETION_TICKS = 234;  // 7,500 ms
constexpr int MAX_REPEATS = 7;
constexpr int POLL_MS = 10;
constexpr uint32_t ERROR_ALREADY_POSTED = 299;  // DosPostEventSem on an event already set

// A command starts in Echo and ends in ExpectE0. Between them lie Sending or Receiving followed by
// Checksum, or, for a reset, ResetWait, LineAA and Line55.
enum class Phase { Echo, ExpectE0, Sending, Receiving, Checksum, ResetWait, LineAA, Line55 };

// armed holds for one attention: signalling clears it, and the next wait needs a new command with
// CMD_ARM.
struct Unit {
  uint16_t status = 0;
  bool present = false;
  bool open = false;
  uint32_t opener = 0;
  bool closing = false;
  uint32_t event = 0;
  bool armed = false;
  bool attentionLost = false;  // an attention outside any command could not be signalled
  bool wasAbsent = false;  // absent at the initialisation before this one
};

// Filled afresh by transact for each command and then advanced by the two threads under the state
// lock.
struct Transaction {
  bool active = false;
  bool done = false;
  uint8_t unit = 0;
  uint16_t word = 0;
  Phase phase = Phase::Echo;
  // Points into the caller's data, which stays in place because transact does not return before
  // the transaction has ended.
  const uint8_t* send = nullptr;
  size_t sendLength = 0, sent = 0;
  uint8_t room[PDD_DATA_MAX];
  size_t roomSize = 0, received = 0;
  // XOR of the data bytes in the direction of the transfer, compared with the unit's answer in the
  // Checksum phase.
  uint8_t sum = 0;
  int repeats = 0;
  int nonZeroRun = 0, zeroRun = 0;
  bool countZeros = false;
  bool failed = false, checksumError = false;
  bool attentionFailed = false;  // the armed event could not be set: result 19
};

// A request takes the request lock first and the state lock inside it. The two threads use just
// the state lock, so a caller can wait for them while it holds the request lock.
struct Driver {
  std::mutex request;  // one request at a time
  std::mutex state;    // the transaction, units and ticks, shared with both threads
  std::condition_variable changed;
  HFILE port = 0;
  bool portOpen = false;
  bool everOpened = false;
  uint8_t portNumber = 0;
  Unit units[UNITS];
  Transaction tx;
  std::chrono::steady_clock::time_point timerEnd{};  // when the tick count runs out
  bool timerRunning = false;
  bool resetRunning = false;
  // Kept so that unexpected can send the last byte again when the unit did not understand it.
  uint8_t lastSent = 0;
  bool haveLast = false;
  bool stopping = false;
  std::thread receiver, ticker;
  bool noGoodbye = false;
  int tickMs = 32;
};

// One driver per process. Defined before the unloader below, so that it outlives it.
Driver theDriver;

Driver& driver() { return theDriver; }

std::atomic<int> injectedErrors{0};

// Serial access, through the serial calls of the portability layer.

bool portOpen(Driver& d, uint8_t number) {
  char name[8];
  snprintf(name, sizeof name, "COM%u", unsigned(number));
  uint32_t action = 0;
  if (DosOpen(name, &d.port, &action, 0, 0, 0x01, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE,
              nullptr) != 0)
    return false;
  uint16_t rate = 9600;
  uint8_t line[3] = {8, 1, 0};  // 8 data bits, odd parity, 1 stop bit
  SerialControlRecord r{};
  // Time-outs are in hundredths of a second: 100 is one second for writes, and POLL_MS / 10 makes
  // a read wait 10 ms.
  r.writeTimeout = 100;
  r.readTimeout = POLL_MS / 10;
  r.handshakeFlags = 0;        // DTR off, no flow control
  r.flowReplacementFlags = 0;  // RTS off
  r.timeoutFlags = 0x02;       // reads wait up to their time-out
  r.xonChar = 0x11;            // unused: no software flow control
  r.xoffChar = 0x13;
  uint32_t length = 0, none = 0;
  bool ok = true;
  length = sizeof r;
  // The chain stops at the first setting that fails, and the port is then closed and not left half
  // configured.
  ok = ok && DosDevIOCtl(d.port, IOCTL_ASYNC, ASYNC_SETDCBINFO, &r, length, &length, nullptr, 0, &none) == 0;
  length = sizeof rate;
  ok = ok && DosDevIOCtl(d.port, IOCTL_ASYNC, ASYNC_SETBAUDRATE, &rate, length, &length, nullptr, 0, &none) == 0;
  length = sizeof line;
  ok = ok && DosDevIOCtl(d.port, IOCTL_ASYNC, ASYNC_SETLINECTRL, line, length, &length, nullptr, 0, &none) == 0;
  if (!ok) {
    DosClose(d.port);
    return false;
  }
  d.portOpen = true;
  return true;
}

// One byte within POLL_MS. lineError: the byte came with a parity, framing or break error.
bool portRead(Driver& d, uint8_t* byte, bool* lineError) {
  uint32_t done = 0;
  *lineError = false;
  if (DosRead(d.port, byte, 1, &done) != 0 || done != 1) return false;
  int left = injectedErrors.load();
  // Takes one from the count for a byte that did arrive. A failed exchange reloads left, so the
  // count does not fall below zero when two threads meet here.
  while (left > 0 && !injectedErrors.compare_exchange_weak(left, left - 1)) {}
  *lineError = left > 0;
  return true;
}

void portPurge(Driver& d) {
  uint8_t byte;
  bool error;
  // Ends when no byte has come for one read time-out.
  while (portRead(d, &byte, &error)) {}
}

// Before each byte: input that came with a line error is purged, and the byte waits until
// the output queue is empty (at most a second, the line's write time-out). The wait does
// not count against a running tick count, which starts once the byte is sent.
void lineReady(Driver& d) {
  uint16_t errors = 0;
  SerialQueueCount in{}, out{};
  uint32_t none = 0, length = sizeof errors;
  if (DosDevIOCtl(d.port, IOCTL_ASYNC, ASYNC_GETCOMMERROR, nullptr, 0, &none, &errors, length, &length) == 0 &&
      errors) {
    length = sizeof in;
    if (DosDevIOCtl(d.port, IOCTL_ASYNC, ASYNC_GETINQUECOUNT, nullptr, 0, &none, &in, length, &length) == 0 &&
        in.count) {
      uint8_t command = 0;
      length = sizeof command;
      DosDevIOCtl(d.port, IOCTL_GENERAL, DEV_FLUSHINPUT, &command, length, &length, nullptr, 0, &none);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // A queue query that fails ends the wait as well, and the byte is then sent regardless.
  for (auto now = start;; now = std::chrono::steady_clock::now()) {
    length = sizeof out;
    if (DosDevIOCtl(d.port, IOCTL_ASYNC, ASYNC_GETOUTQUECOUNT, nullptr, 0, &none, &out, length, &length) != 0 ||
        out.count == 0 || now - start >= std::chrono::seconds(1)) {
      if (d.timerRunning) d.timerEnd += now - start;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void portWrite(Driver& d, uint8_t byte) {
  lineReady(d);
  uint32_t done = 0;
  DosWrite(d.port, &byte, 1, &done);
  // 0xFF breaks off an exchange and is not part of one, so it must not become the byte that gets
  // repeated.
  if (byte != 0xFF) {
    d.lastSent = byte;
    d.haveLast = true;
  }
}

// A byte within ticks, for the initialisation (before the receiver runs).
bool readWithin(Driver& d, int ticks, uint8_t* byte) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ticks * d.tickMs);
  bool error;
  // The port is read at least once, even with a time already run out. Bytes with a line error are
  // skipped and the wait goes on.
  do {
    if (portRead(d, byte, &error) && !error) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void pause(Driver& d, int ticks) { std::this_thread::sleep_for(std::chrono::milliseconds(ticks * d.tickMs)); }

// Starts the tick count. Its end is a time on the clock, so that a tick thread woken late
// (a loaded machine) or early (any notification) neither stretches nor shortens the count.
void startTicks(Driver& d, int ticks) {
  // Moves the end of the count but does not switch it on: transact sets timerRunning and finish
  // clears it.
  d.timerEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ticks * d.tickMs);
}

bool ticksRunOut(const Driver& d) {
  return d.timerRunning && std::chrono::steady_clock::now() >= d.timerEnd;
}

bool exchange(Driver& d, uint8_t send, uint8_t expect, uint8_t* got = nullptr) {
  portWrite(d, send);
  uint8_t byte = 0;
  if (!readWithin(d, STEP_TICKS, &byte)) return false;
  // With got given, whatever byte comes is accepted and expect is ignored; this is how status and
  // checksum bytes are fetched.
  if (got) *got = byte;
  return got || byte == expect;
}

// The transaction's steps, run by the receiver and tick threads under the state lock.

// Sets the unit's armed event and disarms it; false when the event cannot be set (one
// already set is no failure).
bool signalAttention(Unit& u) {
  uint32_t rc = DosPostEventSem(u.event);
  // Disarmed even when the post fails, so one attention is reported once.
  u.armed = false;
  return rc == 0 || rc == ERROR_ALREADY_POSTED;
}

// The count is stopped before 0xFF is written, and done is set last, after attentionFailed,
// because the waiting caller builds its result from these flags. CMD_SIGNAL posts the event here
// if no attention has used it up.
void finish(Driver& d) {
  Transaction& t = d.tx;
  t.active = false;
  d.timerRunning = false;
  if (t.failed || t.checksumError) portWrite(d, 0xFF);
  Unit& u = d.units[t.unit];
  if ((t.word & CMD_SIGNAL) && u.armed && !signalAttention(u)) t.attentionFailed = true;
  t.done = true;
  d.changed.notify_all();
}

void fail(Driver& d) {
  d.tx.failed = true;
  finish(d);
}

// The count starts before the write, which moves its end by the time it had to wait for the line.
// Each new step gets its own set of repeats.
void step(Driver& d, Phase next, uint8_t send) {
  d.tx.phase = next;
  d.tx.repeats = 0;
  startTicks(d, STEP_TICKS);
  portWrite(d, send);
}

void unexpected(Driver& d) {
  // Seven repeats are allowed, so the eighth wrong answer in one step fails the command.
  if (++d.tx.repeats > MAX_REPEATS) return fail(d);
  portWrite(d, d.haveLast ? d.lastSent : 0xF5);
}

void afterCommand(Driver& d) {
  Transaction& t = d.tx;
  uint8_t command = uint8_t(t.word);
  uint16_t kind = t.word & 0x700;
  // A reset gets no direct answer. The second startTicks replaces the 160 ticks of step by 25, and
  // here the end of the count leads on to the line test.
  if (command == 0xEF || command == 0xEE) {
    step(d, Phase::ResetWait, command);
    startTicks(d, RESET_TICKS);
  } else if (command == 0xF2 || kind == CMD_KIND_NONE) {
    step(d, Phase::ExpectE0, command);
  } else if (kind == CMD_KIND_SEND) {
    step(d, Phase::Sending, command);
  } else {
    step(d, Phase::Receiving, command);
  }
}

void receive(Driver& d, uint8_t byte) {
  Transaction& t = d.tx;
  // The first byte has to be one of the two lead bytes; it is stored with the data but left out of
  // the sum.
  if (t.received == 0 && byte != 0x85 && byte != 0x8E) return unexpected(d);
  t.room[t.received++] = byte;
  if (t.received > 1) t.sum ^= byte;  // the leading 0x85 or 0x8E is not data
  if (byte) {
    t.zeroRun = 0;
    // Three non-zero bytes in a row mark the start of real data, and from then on a run of 11
    // zeros ends the transfer early. Zeros before that, such as a blank leader, do not count.
    if (++t.nonZeroRun >= 3) t.countZeros = true;
  } else {
    t.nonZeroRun = 0;
    if (t.countZeros) ++t.zeroRun;
  }
  // 0xF2 asks for the checksum in place of a further byte; 0xFE below asks for the next one.
  if (t.received >= t.roomSize || t.zeroRun > 10) return step(d, Phase::Checksum, 0xF2);
  startTicks(d, STEP_TICKS);
  portWrite(d, 0xFE);
}

// An attention that cannot be signalled fails the command running for that unit, or the
// next one: the caller waiting for it would otherwise never learn of it.
void attention(Driver& d, int unit) {
  Unit& u = d.units[unit];
  // An attention nobody has armed for is dropped, and one that was signalled needs nothing more.
  if (!u.armed || signalAttention(u)) return;
  if (d.tx.active && d.tx.unit == unit)
    d.tx.attentionFailed = true;
  else
    u.attentionLost = true;
}

void handle(Driver& d, uint8_t byte) {
  Transaction& t = d.tx;
  // While data or a checksum is expected, 0xC0 to 0xC2 are ordinary values and must not be taken
  // for attentions.
  bool dataExpected = t.active && (t.phase == Phase::Receiving || t.phase == Phase::Checksum);
  // Comes before the test for an active transaction, because attentions also arrive between
  // commands. 0xC2 belongs to unit 2.
  if (byte >= 0xC0 && byte <= 0xC2 && !dataExpected) return attention(d, byte - 0xC0);
  if (!t.active) return;
  startTicks(d, STEP_TICKS);
  // 0xF5 is answered by sending the last byte again, but in the data phases it is a plain value.
  if (byte == 0xF5 && t.phase != Phase::Receiving && t.phase != Phase::Checksum) return unexpected(d);
  switch (t.phase) {
    case Phase::Echo:
      if (byte != ADDRESS[t.unit]) return unexpected(d);
      return afterCommand(d);
    case Phase::ExpectE0:
      if (byte != 0xE0) return unexpected(d);
      return finish(d);
    case Phase::Sending:
      if (byte != 0xFE) return unexpected(d);
      // Each 0xFE from the unit releases one more byte. Once the last is acknowledged, 0xF2 asks
      // the unit for its own sum of what it received.
      if (t.sent < t.sendLength) {
        uint8_t next = t.send[t.sent++];
        t.sum ^= next;
        d.tx.repeats = 0;
        return portWrite(d, next);
      }
      return step(d, Phase::Checksum, 0xF2);
    case Phase::Receiving:
      return receive(d, byte);
    case Phase::Checksum:
      // A wrong sum is noted and the exchange still runs to its end, so the unit is not left in
      // the middle of it; the command then gives result 7.
      if (byte != t.sum) t.checksumError = true;
      return step(d, Phase::ExpectE0, 0xF2);
    case Phase::LineAA:
      if (byte != 0xAA) return unexpected(d);
      return step(d, Phase::Line55, 0x55);
    case Phase::Line55:
      if (byte != 0x55) return unexpected(d);
      return step(d, Phase::ExpectE0, 0xF2);
    case Phase::ResetWait:
      return unexpected(d);
  }
}

bool anyArmed(const Driver& d) {
  for (const Unit& u : d.units)
    if (u.armed) return true;
  return false;
}

void receiverLoop(Driver& d) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(d.state);
      // The line is read while a command runs or a unit is armed. Otherwise the thread sleeps
      // until transact, commandUnit or stopThreads notifies it.
      d.changed.wait(lock, [&] { return d.stopping || d.tx.active || anyArmed(d); });
      if (d.stopping) return;
    }
    uint8_t byte;
    bool lineError;
    // Read without the state lock, so the tick thread and the callers are not held up by the read
    // time-out.
    if (!portRead(d, &byte, &lineError)) continue;
    std::lock_guard<std::mutex> lock(d.state);
    if (lineError) {
      if (!d.tx.active) portPurge(d);
      continue;  // within a transaction the byte is dropped
    }
    handle(d, byte);
  }
}

void tickLoop(Driver& d) {
  std::unique_lock<std::mutex> lock(d.state);
  while (!d.stopping) {
    d.changed.wait_for(lock, std::chrono::milliseconds(d.tickMs));
    // A notification also ends the wait, so the clock decides and not the fact of waking up.
    if (d.stopping || !ticksRunOut(d)) continue;
    // At the end of the reset wait the unit is ready for the line test with 0xAA and 0x55; in
    // other phases the end of the count is a failure.
    if (d.tx.active && d.tx.phase == Phase::ResetWait)
      step(d, Phase::LineAA, 0xAA);
    else if (d.tx.active)
      fail(d);
  }
}

void stopThreads(Driver& d) {
  {
    // The lock is released before the joins, as both threads need it to see the flag. The flag is
    // cleared afterwards so that a later open can start new threads.
    std::lock_guard<std::mutex> lock(d.state);
    d.stopping = true;
    d.changed.notify_all();
  }
  if (d.receiver.joinable()) d.receiver.join();
  if (d.ticker.joinable()) d.ticker.join();
  d.stopping = false;
}

void closePort(Driver& d) {
  // The threads end first, because the receiver would otherwise read from a closed port.
  stopThreads(d);
  if (d.portOpen) DosClose(d.port);
  d.portOpen = false;
  for (Unit& u : d.units) u.armed = false;
}

// Runs one command on unit 0 or 2; the result word (0, 6 or 7).
uint16_t transact(Driver& d, uint8_t unit, uint16_t word, const uint8_t* send, size_t sendLength,
                  size_t room, uint8_t* received, size_t* receivedLength) {
  std::unique_lock<std::mutex> lock(d.state);
  Transaction& t = d.tx;
  t = Transaction{};
  t.unit = unit;
  t.word = word;
  t.send = send;
  t.sendLength = sendLength;
  t.roomSize = room < PDD_DATA_MAX ? room : PDD_DATA_MAX;
  // An attention lost between commands is charged to this one, and the mark is cleared so that it
  // is reported once.
  t.attentionFailed = d.units[unit].attentionLost;
  d.units[unit].attentionLost = false;
  t.active = true;
  // The count is set and running before the address goes out, so that waiting time in portWrite is
  // added to it.
  startTicks(d, STEP_TICKS);
  d.timerRunning = true;
  portWrite(d, ADDRESS[unit]);
  d.changed.notify_all();
  // The wait releases the state lock, which lets the two threads move the transaction on. At 32 ms
  // a tick it lasts at most 7,488 ms.
  bool done = d.changed.wait_for(lock, std::chrono::milliseconds(COMPLETION_TICKS * d.tickMs),
                                 [&] { return t.done; });
  if (!done && t.phase != Phase::ResetWait && ticksRunOut(d)) {
    fail(d);  // the step ran out first; the tick thread has not been scheduled to see it yet
    done = true;
  }
  if (!done) {
    // Clearing active under the lock keeps the threads from touching the send data after the
    // caller has returned.
    t.active = false;
    d.timerRunning = false;
    return 6;
  }
  // Bytes that did arrive are handed over even when the command failed; the result word tells
  // whether they count.
  if (received) {
    memcpy(received, t.room, t.received);
    *receivedLength = t.received;
  }
  // A failed exchange takes precedence over a lost attention, so 19 means that the command itself
  // went through.
  if (t.failed || t.checksumError) return 7;
  return t.attentionFailed ? 19 : 0;
}

// The status word from the two status bytes.
uint16_t statusWord(uint8_t s1, uint8_t s2) {
  // The top three bits of s1 move to bits 9 to 11. With s1 = 0x40 and s2 = 0x03 the word is
  // 0x0403, whose kind 0x400 the device library turns into tracks.
  return uint16_t(((s1 >> 5) << 9) | ((s1 & 0x10) ? UNIT_ERROR : 0) | s2);
}

// Units 0 and 2: the probe, the end of any old operation, a reset and the status.
uint16_t initialiseUnit(Driver& d, uint8_t unit) {
  Unit& u = d.units[unit];
  portWrite(d, ADDRESS[unit]);
  pause(d, PAUSE_TICKS);
  uint8_t byte = 0;
  if (!readWithin(d, PROBE_TICKS, &byte) || byte != ADDRESS[unit]) return UNIT_ABSENT;
  // The echo alone makes the unit present. openUnit relies on this to open a unit whose later
  // steps fail.
  u.present = true;
  uint8_t s1 = 0, s2 = 0, sum = 0;
  bool ok = exchange(d, 0xF2, 0xE0) && exchange(d, 0xF2, 0xE0) && exchange(d, 0xF1, 0xE0);
  if (ok) {
    // The reset is not answered; the unit gets its time and then has to return 0xAA and 0x55
    // unchanged.
    portWrite(d, 0xEF);
    pause(d, RESET_TICKS);
    ok = exchange(d, 0xAA, 0xAA) && exchange(d, 0x55, 0x55) && exchange(d, 0xF2, 0xE0);
  }
  // Fetches the two status bytes one by one and then their XOR: 0x40 and 0x03 need 0x43. The chain
  // stops at the first wrong answer.
  ok = ok && exchange(d, 0xE9, 0x85) && exchange(d, 0xFE, 0, &s1) && exchange(d, 0xFE, 0, &s2) &&
       exchange(d, 0xF2, 0, &sum) && sum == (s1 ^ s2) && exchange(d, 0xF2, 0xE0);
  if (!ok) return UNIT_INIT_FAILED;
  uint16_t status = statusWord(s1, s2);
  return (status & UNIT_ERROR) ? uint16_t(status | UNIT_INIT_FAILED) : status;
}

// Unit 1 speaks frames: the probe and two frame exchanges.
bool frameExchange(Driver& d, const uint8_t* frame, size_t n, uint8_t* answer) {
  for (size_t i = 0; i < n; ++i) portWrite(d, frame[i]);
  uint8_t first = 0;
  if (!readWithin(d, STEP_TICKS, &first)) return false;
  // The low four bits of the first byte give the bytes beyond the smallest frame of 5: 0x03 means
  // 8 in all. The largest is 20, so answer must hold 20 bytes.
  size_t length = (first & 0x0F) + 5;
  answer[0] = first;
  uint8_t sum = first;
  for (size_t i = 1; i < length; ++i) {
    if (!readWithin(d, STEP_TICKS, &answer[i])) return false;
    sum ^= answer[i];
  }
  // The last byte of a frame makes the XOR over the whole frame zero.
  return sum == 0;
}

uint16_t initialiseFrameUnit(Driver& d) {
  Unit& u = d.units[1];
  const uint8_t hello[] = {0x00, 0x05, 0x00, 0x00, 0x05};
  const uint8_t zeros[] = {0, 0, 0, 0, 0};
  uint8_t answer[20] = {};
  for (int pass = 0; pass < 2; ++pass) {
    portWrite(d, ADDRESS[1]);
    pause(d, PAUSE_TICKS);
    uint8_t byte = 0;
    // Silence at the first probe means absent; at the second, a unit that has already answered has
    // failed.
    if (!readWithin(d, PROBE_TICKS, &byte) || byte != ADDRESS[1]) return pass ? UNIT_INIT_FAILED : UNIT_ABSENT;
    u.present = true;
    if (!frameExchange(d, pass ? zeros : hello, 5, answer)) return UNIT_INIT_FAILED;
    if (pass == 0 && answer[2] != 0 && answer[2] != 9) return UNIT_INIT_FAILED;
  }
  uint16_t status = (answer[3] & 0x80) ? 1 : 0;
  if (answer[3] & 0x0F) status |= UNIT_ERROR | UNIT_INIT_FAILED;
  return status;
}

uint16_t initialise(Driver& d, uint8_t unit) {
  if (unit == 0) {
    // A setting that is not a positive number gives 32 ms. The multiplied waits follow this value,
    // so a smaller tick shortens them together.
    if (const char* ms = getenv("ORV_PDD_TICK_MS")) d.tickMs = atoi(ms) > 0 ? atoi(ms) : 32;
    // A unit marked absent by the last initialisation that answers now is told apart.
    bool wasAbsent[UNITS];
    // Read before the units are cleared below, since the old status would be lost.
    for (int i = 0; i < UNITS; ++i) wasAbsent[i] = d.everOpened && (d.units[i].status & UNIT_ABSENT);
    for (int i = 0; i < UNITS; ++i) {
      d.units[i] = Unit{};
      d.units[i].wasAbsent = wasAbsent[i];
    }
    if (!portOpen(d, d.portNumber)) {
      for (Unit& u : d.units) u.status = UNIT_INIT_FAILED;
      return 2;
    }
    d.everOpened = true;
    // Harmless during initialisation: no count is running yet, so the tick thread just wakes and
    // waits.
    d.ticker = std::thread(tickLoop, std::ref(d));
  }
  if (!d.portOpen) return 2;
  portWrite(d, 0xFF);
  pause(d, PAUSE_TICKS);
  Unit& u = d.units[unit];
  u.status = unit == 1 ? initialiseFrameUnit(d) : initialiseUnit(d, unit);
  if (u.wasAbsent && !(u.status & UNIT_ABSENT)) u.status |= UNIT_ANSWERED_AGAIN;
  if (unit == 2) {
    // One usable unit keeps the port open. When none is usable the port is closed, and the next
    // PddOpen probes the line again.
    bool anyUsable = false;
    for (const Unit& u : d.units) anyUsable = anyUsable || !(u.status & UNIT_BAD);
    if (!anyUsable) {
      closePort(d);
      return 2;
    }
    // Leftover bytes are removed before the receiver starts, so it does not take them for
    // attentions or answers. Until here the calling thread has been the port's reader.
    portPurge(d);
    d.receiver = std::thread(receiverLoop, std::ref(d));
  }
  return 0;
}

uint16_t openUnit(Driver& d, uint8_t unit, uint32_t process) {
  Unit& u = d.units[unit];
  if (u.open) return 2;
  bool othersOpen = false, othersMine = true;
  for (int i = 0; i < UNITS; ++i) {
    if (i == unit || !d.units[i].open) continue;
    othersOpen = true;
    // One process may hold several units, but a second process is refused while another has a unit
    // open.
    othersMine = othersMine && d.units[i].opener == process;
  }
  // A unit that answered but failed its initialisation opens too: its IOCtls are refused,
  // which tells the device library that the device does not answer.
  if (u.present && (!othersOpen || othersMine)) {
    u.open = true;
    u.opener = process;
    return 0;
  }
  // An absent unit with nothing else open closes the port again, so a unit switched on later is
  // found by the next open.
  if (!u.present && !othersOpen) closePort(d);
  return 2;
}

int openUnits(const Driver& d) {
  int n = 0;
  for (const Unit& u : d.units) n += u.open;
  return n;
}

void goodbye(Driver& d, uint8_t unit) {
  if (unit == 1) {
    const uint8_t hello[] = {0x00, 0x05, 0x00, 0x00, 0x05};
    uint8_t answer[20];
    portWrite(d, ADDRESS[1]);
    frameExchange(d, hello, 5, answer);
    return;
  }
  const uint8_t zero = 0;
  // The results are ignored, so a unit that no longer answers cannot prevent the close.
  transact(d, unit, 0xF2, nullptr, 0, 0, nullptr, nullptr);
  transact(d, unit, CMD_KIND_NONE | 0xF1, nullptr, 0, 0, nullptr, nullptr);
  transact(d, unit, CMD_KIND_SEND | 0xDF, &zero, 1, 0, nullptr, nullptr);
}

uint16_t closeUnit(Driver& d, uint8_t unit, uint32_t process) {
  Unit& u = d.units[unit];
  // Closing a unit that is not open succeeds and changes nothing.
  if (!u.open) return 0;
  if (u.closing) return 2;
  if (u.opener != process) return 1;
  u.closing = true;
  // Sent while the port and threads still exist, since transact needs them; closePort follows
  // after the last open unit.
  if (!(u.status & UNIT_BAD)) goodbye(d, unit);
  u.closing = false;
  u.open = false;
  u.armed = false;
  u.attentionLost = false;
  if (openUnits(d) == 0) closePort(d);
  return 0;
}

uint16_t resetUnit(Driver& d, uint8_t unit, DeviceCommand& command) {
  d.resetRunning = true;
  uint8_t status[PDD_DATA_MAX];
  size_t got = 0;
  uint16_t result = transact(d, unit, 0xF2, nullptr, 0, 0, nullptr, nullptr);
  // Each command runs if the one before gave 0, so the first failure is what the result word
  // shows.
  if (result == 0) result = transact(d, unit, CMD_KIND_NONE | 0xEF, nullptr, 0, 0, nullptr, nullptr);
  if (result == 0) result = transact(d, unit, CMD_KIND_RECEIVE | 0xE9, nullptr, 0, 3, status, &got);
  if (result == 0 && got == 3) {
    Unit& u = d.units[unit];
    // The reset replaces the error and track information but keeps the two marks about presence,
    // which the unit's own status bytes do not carry.
    u.status = uint16_t((u.status & (UNIT_ABSENT | UNIT_ANSWERED_AGAIN)) | statusWord(status[1], status[2]));
  } else if (result == 0) {
    result = 7;
  }
  d.resetRunning = false;
  command.result = result;
  // 12 says that a command failed; the reason is in command.result.
  return result ? 12 : 0;
}

uint16_t commandUnit(Driver& d, uint8_t unit, DeviceCommand& command, DeviceTransfer* transfer) {
  uint16_t kind = command.word & 0x700;
  if (kind != CMD_KIND_SEND && kind != CMD_KIND_RECEIVE && kind != 0x300 && kind != CMD_KIND_NONE) {
    // The command's own result says why; the IOCtl fails as every failed command does.
    command.result = 19;
    return 12;
  }
  if (kind != CMD_KIND_NONE && !transfer) return 1;
  if (kind == CMD_KIND_SEND && transfer->sendLength > PDD_DATA_MAX) return 1;
  Unit& u = d.units[unit];
  if (command.word & CMD_ARM) {
    // Armed before the command is sent, because the attention may follow right behind the unit's
    // answer. The notification wakes a receiver that had nothing to listen for.
    std::lock_guard<std::mutex> lock(d.state);
    u.event = command.event;
    u.armed = true;
    d.changed.notify_all();
  }
  uint8_t received[PDD_DATA_MAX];
  size_t got = 0;
  bool receiving = kind == CMD_KIND_RECEIVE || kind == 0x300;
  command.result = transact(d, unit, command.word, kind == CMD_KIND_SEND ? transfer->send : nullptr,
                            kind == CMD_KIND_SEND ? transfer->sendLength : 0,
                            receiving ? transfer->capacity : 0, received, &got);
  if (receiving) {
    // A transaction stores its first byte even with no room, so the copy is limited again by the
    // caller's capacity. Capacity then becomes the count.
    size_t n = got < transfer->capacity ? got : transfer->capacity;
    if (transfer->receive) memcpy(transfer->receive, received, n);
    transfer->capacity = uint16_t(n);
  }
  return command.result ? 12 : 0;
}

uint16_t ioctl(Driver& d, uint8_t unit, RequestPacket& p) {
  Unit& u = d.units[unit];
  // The unit's condition is tested before function and owner, so a failed unit gives 2 to whoever
  // asks.
  if (!d.portOpen || (u.status & UNIT_BAD)) return 2;
  if (p.function != PDD_COMMAND && p.function != PDD_RESET && p.function != PDD_STATUS) return 3;
  if (d.resetRunning) return 2;
  if (!u.open || u.opener != p.processId) return 1;
  if (!p.parameter) return 1;
  if (p.function == PDD_STATUS) {
    // The status stands in the second word, where the device library's readStatus picks it up.
    uint16_t words[2] = {0, u.status};
    memcpy(p.parameter, words, sizeof words);
    return 0;
  }
  if (unit == 1) return 19;  // unit 1's framed commands are not used by the device library
  auto& command = *static_cast<DeviceCommand*>(p.parameter);
  if (p.function == PDD_RESET) return resetUnit(d, unit, command);
  return commandUnit(d, unit, command, static_cast<DeviceTransfer*>(p.data));
}

RequestPacket packetFor(uint8_t command) {
  RequestPacket p{};
  p.command = command;
  p.processId = uint32_t(getpid());
  return p;
}

// Handles are the unit plus 16, so 16, 17 and 18 are valid and a zero handle is not.
bool validHandle(uint32_t handle) { return handle >= 16 && handle < 16 + UNITS; }

}  // namespace

void pddStrategy(uint8_t unit, RequestPacket& packet) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.request);
  uint16_t error = 0;
  if (unit >= UNITS) {
    error = 1;
  } else {
    switch (packet.command) {
      case PDD_INIT: error = initialise(d, unit); break;
      case PDD_OPEN: error = d.portOpen ? openUnit(d, unit, packet.processId) : 2; break;
      case PDD_CLOSE: error = closeUnit(d, unit, packet.processId); break;
      case PDD_IOCTL: error = ioctl(d, unit, packet); break;
      default: error = 0x16; break;
    }
  }
  // The error number sits in the low byte under PDD_ERROR, from where the entry points take it out
  // again.
  packet.status = error ? uint16_t(PDD_ERROR | error) : PDD_DONE;
}

void pddInjectLineErrors(int count) { injectedErrors.store(count); }

void pddUnload() {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.request);
  if (!d.portOpen) return;
  // With the threads gone, the bytes below are written without waiting for answers and without the
  // state lock.
  stopThreads(d);
  if (!d.noGoodbye) {
    for (uint8_t unit = 0; unit < UNITS; ++unit) {
      if (!d.units[unit].present) continue;
      if (unit == 1) {
        for (int i = 0; i < 20; ++i) portWrite(d, 0xFF);
        const uint8_t bye[] = {0xB1, 0x00, 0x05, 0x00, 0x00, 0x05};
        for (uint8_t b : bye) portWrite(d, b);
        continue;
      }
      for (uint8_t b : {ADDRESS[unit], uint8_t(0xF2), uint8_t(0xF2), uint8_t(0xF1)}) {
        portWrite(d, b);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  DosClose(d.port);
  d.portOpen = false;
  for (Unit& u : d.units) u = Unit{};
}

extern "C" {

uint16_t PddOpen(uint8_t port, uint16_t unit, uint32_t* handle) {
  Driver& d = driver();
  if (unit >= UNITS || !handle) return 2;
  if (!d.portOpen) {
    d.portNumber = port;
    for (uint8_t u = 0; u < UNITS; ++u) {
      RequestPacket p = packetFor(PDD_INIT);
      pddStrategy(u, p);
      // Without unit 0 there is no port, so the others are not tried. A failure of unit 1 or 2
      // alone does not stop the loop.
      if (p.status != PDD_DONE && u == 0) break;
    }
    // Tested again because the initialisation of unit 2 closes the port when no unit is usable.
    if (!d.portOpen) return 2;
  } else if (port != d.portNumber) {
    return 2;
  }
  RequestPacket p = packetFor(PDD_OPEN);
  pddStrategy(uint8_t(unit), p);
  if (p.status != PDD_DONE) return uint16_t(p.status & 0xFF);
  *handle = uint32_t(unit) + 16;
  return 0;
}

uint16_t PddClose(uint32_t handle) {
  if (!validHandle(handle)) return 1;
  RequestPacket p = packetFor(PDD_CLOSE);
  pddStrategy(uint8_t(handle - 16), p);
  return uint16_t(p.status & 0xFF);
}

uint16_t PddDevIOCtl(void* data, void* parameter, uint8_t function, uint8_t category, uint32_t handle) {
  if (!validHandle(handle)) return 0xFF01;
  RequestPacket p = packetFor(PDD_IOCTL);
  p.category = category;
  p.function = function;
  p.parameter = parameter;
  p.data = data;
  uint8_t unit = uint8_t(category - 0x80);
  // Category and handle must name the same unit: 0x82 goes with handle 18.
  if (unit != handle - 16) return 0xFF01;
  pddStrategy(unit, p);
  // The driver's error comes back under 0xFF00, so a failed command, 12, is returned as 0xFF0C.
  return p.status == PDD_DONE ? 0 : uint16_t(0xFF00 | (p.status & 0xFF));
}

uint16_t PddTrace(uint32_t) {
  // From this call on pddUnload sends no closing bytes; closing a unit by PddClose still does.
  driver().noGoodbye = true;
  return 0;
}
}

namespace {
// The goodbye at unload, and the threads joined before the library goes.
struct Unloader {
  // A std::thread that is destroyed while still joinable ends the process, so the threads have to
  // be joined before theDriver goes.
  ~Unloader() { pddUnload(); }
} unloader;
}  // namespace
