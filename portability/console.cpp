// The virtual console: input buffer, input mode, screen buffer and the per-process state of
// the Kbd, Vio and Mou calls, all under one lock. The terminal feed is a thread that turns
// terminal bytes into input records; it starts with the first call that reads input.
#include "portability/console.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/errors.h"
#include "host/terminal.h"
#include "portability/keytables.h"
#include "portability/semaphores.h"
#include "portability/threads.h"

namespace {

constexpr uint32_t PROCESS_TYPE_WINDOW = 3;
constexpr uint32_t VIO_INVALID_HANDLE = 436;
constexpr uint32_t VIO_FAILED = 465;
constexpr uint32_t KBD_BAD_LENGTH = 376;
constexpr uint32_t SCREEN_SIDE_MAX = 32766;
// The limit on one side alone would let a screen grow to about a thousand million cells of two
// bytes; this one stops at 16,777,216.
constexpr uint32_t SCREEN_CELLS_MAX = 16u << 20;
// A cell holds the character in its low byte and the attribute in its high byte, so a blank is
// 0x0720.
constexpr uint16_t BLANK_CELL = ' ' | (7 << 8);
constexpr uint16_t PIXELS_PER_ROW = 16;
constexpr uint64_t DOUBLE_CLICK_MS = 500;

// Never freed: the feed thread may still run while the library's statics are destroyed.
struct Console {
  std::mutex lock;
  // Signalled when records are added and when the feed ends, since a waiting KbdCharIn must wake
  // for both.
  std::condition_variable arrived;
  std::deque<ConsoleInputRecord> input;
  uint32_t mode = CONSOLE_PROCESSED_INPUT | CONSOLE_LINE_INPUT | CONSOLE_ECHO_INPUT | CONSOLE_MOUSE_INPUT;
  // When false, input comes from consoleWriteInput alone, and an empty buffer is then worth
  // waiting on even without a terminal.
  bool useTerminal = true;
  // Set once and not cleared when the feed ends, so no second feed is started; feedEnded tells the
  // two states apart.
  bool feeding = false;
  bool feedEnded = false;  // the terminal hung up or was closed: no key comes from it again
  // Makes the change of input mode happen at the first KbdCharIn only.
  bool inputTaken = false;
  // Set by VioGetConfig. Until then the Vio calls that use the screen buffer or the cursor answer
  // 436.
  bool outputKnown = false;
  bool insertOn = false;
  bool shiftReport = false;
  uint16_t clickRow = 0, clickColumn = 0;
  uint16_t rows = 25, columns = 80;
  uint16_t cursorRow = 0, cursorColumn = 0;
  // Row by row, always rows * columns long: the cell of a position is at row * columns + column.
  // The three must change together under the lock.
  std::vector<uint16_t> cells;
  // terminal state
  bool painting = false;
  bool mouseReporting = false;
  uint64_t lastLeftPressMs = 0;
  // A row of -1 means that no earlier press can pair with the next one.
  int16_t lastLeftRow = -1, lastLeftColumn = -1;
};

// The first caller makes the console; without a terminal for output it keeps 25 rows and 80
// columns. This function does not take the lock, so callers do so themselves before they touch a
// field.
Console& console() {
  static Console* c = [] {
    Console* made = new Console();
    if (hostTerminalOutput()) hostTerminalSize(&made->rows, &made->columns);
    made->cells.assign(size_t(made->rows) * made->columns, BLANK_CELL);
    return made;
  }();
  return *c;
}

bool windowProcess() {
  ProcessInfoBlock* process = nullptr;
  return DosGetInfoBlocks(nullptr, &process) == 0 && process && process->processType == PROCESS_TYPE_WINDOW;
}

// ---- Terminal feed ----

void stopMouseReporting() {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  // The count is the exact length of the two sequences, eight bytes each. This runs at exit, as
  // otherwise the shell that follows would receive mouse reports as typed text.
  if (c.mouseReporting) hostTerminalWrite("\x1b[?1006l\x1b[?1000l", 16);
  c.mouseReporting = false;
}

// Lock held. Keeps the terminal's modes in step with the console's input mode.
void applyMode(Console& c) {
  // Before the feed runs the terminal is left alone: a mode set earlier is only stored, and
  // startFeed applies it.
  if (!c.feeding) return;
  hostTerminalRaw((c.mode & CONSOLE_PROCESSED_INPUT) != 0);
  bool mouse = (c.mode & CONSOLE_MOUSE_INPUT) && hostTerminalOutput();
  // The sequences are written only on a change, so repeated calls send nothing to the terminal.
  if (mouse == c.mouseReporting) return;
  if (mouse) {
    static bool registered = false;
    if (!registered) std::atexit(stopMouseReporting);
    registered = true;
  }
  hostTerminalWrite(mouse ? "\x1b[?1000h\x1b[?1006h" : "\x1b[?1006l\x1b[?1000l", 16);
  c.mouseReporting = mouse;
}

// Lock held. A terminal reports presses only; a second left press on the same cell soon
// after the first is a double click, as the console would report it.
void markDoubleClick(Console& c, ConsoleInputRecord* r) {
  if (r->eventFlags != 0 || r->buttonState != CONSOLE_LEFT_BUTTON) return;
  uint64_t now = hostMonotonicMs();
  // Presses on one cell at 1000 and 1400 ms make a double click. Clearing the row afterwards makes
  // a third press at 1500 ms a plain one that starts a new pair.
  if (r->row == c.lastLeftRow && r->column == c.lastLeftColumn && now - c.lastLeftPressMs < DOUBLE_CLICK_MS) {
    r->eventFlags = CONSOLE_DOUBLE_CLICK;
    c.lastLeftRow = -1;
    return;
  }
  c.lastLeftPressMs = now;
  c.lastLeftRow = r->row;
  c.lastLeftColumn = r->column;
}

// Runs until the terminal ends. Bytes are read and decoded without the lock, which is taken only
// to hand over records, so callers are not held up while the read waits.
void feedThread() {
  uint8_t bytes[512];
  size_t have = 0;
  ConsoleInputRecord records[2 * sizeof bytes];  // room for every byte as a key, so each pass empties the buffer
  for (;;) {
    // A sequence cut off at the end of a read gets a moment to complete.
    int n = hostTerminalRead(bytes + have, sizeof bytes - have, have ? 30 : -1);
    bool ended = n < 0;
    if (n > 0) have += size_t(n);
    size_t produced = 0;
    // When the read brought nothing or failed, the decoder is told so, so that it need not hold
    // back a cut-off sequence for bytes that are not coming.
    size_t used = consoleDecodeTerminal(bytes, have, n <= 0, records, sizeof records / sizeof records[0], &produced);
    // The undecoded rest moves to the front, where the next read continues it.
    std::memmove(bytes, bytes + used, have - used);
    have -= used;
    if (produced) {
      Console& c = console();
      std::lock_guard<std::mutex> hold(c.lock);
      for (size_t i = 0; i < produced; ++i) {
        if (records[i].type == CONSOLE_MOUSE_EVENT) {
          // The mode is looked at when the record arrives: mouse events that come while mouse
          // input is off are lost, not kept for later.
          if (!(c.mode & CONSOLE_MOUSE_INPUT)) continue;
          markDoubleClick(c, &records[i]);
        }
        c.input.push_back(records[i]);
      }
      c.arrived.notify_all();
    }
    if (ended) {
      Console& c = console();
      std::lock_guard<std::mutex> hold(c.lock);
      // Set after the last records are queued, so a reader still gets those before it is told that
      // no more can come.
      c.feedEnded = true;
      c.arrived.notify_all();
      return;
    }
  }
}

// Lock held. Starts the terminal feed once, when there is a terminal and it may be used.
void startFeed(Console& c) {
  if (c.feeding || !c.useTerminal || !hostTerminalInput()) return;
  // Must be set before applyMode, which does nothing while it is false.
  c.feeding = true;
  applyMode(c);
  std::thread(feedThread).detach();
}

// ---- Screen output to the terminal ----

void appendAttribute(std::string& out, uint8_t attribute) {
  // The console has blue in bit 0 and red in bit 2, while ANSI has them the other way round, so
  // the table swaps these bits. Attribute 0x1F, bright white on blue, becomes "0;97;44".
  static const uint8_t ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  uint8_t fg = attribute & 0xF, bg = attribute >> 4;
  out += "\x1b[0;" + std::to_string((fg & 8 ? 90 : 30) + ANSI[fg & 7]) + ";" +
         std::to_string((bg & 8 ? 100 : 40) + ANSI[bg & 7]) + "m";
}

// Lock held. Paints cells from a position on the terminal, when the console shows there.
void paint(Console& c, uint32_t first, uint32_t count) {
  if (!c.painting) return;
  std::string out;
  int lastAttribute = -1;
  for (uint32_t i = first; i < first + count; ++i) {
    uint32_t row = i / c.columns, column = i % c.columns;
    // The terminal's position is set at the start of each row instead of relying on its line wrap,
    // since its width may differ from the console's. Terminal positions count from 1.
    if (i == first || column == 0) out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
    uint8_t ch = c.cells[i] & 0xFF, attribute = c.cells[i] >> 8;
    if (attribute != lastAttribute) appendAttribute(out, attribute);
    lastAttribute = attribute;
    // Only the picture on the terminal is reduced to plain ASCII; the cell keeps its byte, which
    // consoleCell still gives.
    out += char(ch >= 0x20 && ch < 0x7F ? ch : '?');
  }
  // Puts the visible cursor back where the console has it, as painting moved it. With a count of 0
  // this is nearly all that is sent, which is how VioSetCurPos moves it.
  out += "\x1b[0m\x1b[" + std::to_string(c.cursorRow + 1) + ";" + std::to_string(c.cursorColumn + 1) + "H";
  hostTerminalWrite(out.data(), out.size());
}

// ---- Key records ----

bool isShiftKey(uint16_t vk) {
  return vk == VKEY_SHIFT || vk == VKEY_CONTROL || vk == VKEY_MENU || vk == VKEY_CAPITAL || vk == VKEY_NUMLOCK ||
         vk == VKEY_SCROLL;
}

uint16_t shiftStateOf(uint32_t keys) {
  uint16_t s = 0;
  if (keys & CONSOLE_SHIFT) s |= SHIFT_SHIFT;
  // AltGr arrives as left Ctrl together with right Alt, so left Ctrl is ignored then; otherwise
  // such a key would also count as a Ctrl key.
  if ((keys & CONSOLE_LEFT_CTRL) && !(keys & CONSOLE_RIGHT_ALT)) s |= SHIFT_CONTROL | SHIFT_LEFT_CONTROL;
  if (keys & CONSOLE_RIGHT_CTRL) s |= SHIFT_CONTROL | SHIFT_RIGHT_CONTROL;
  if (keys & CONSOLE_LEFT_ALT) s |= SHIFT_ALT | SHIFT_LEFT_ALT;
  if (keys & CONSOLE_RIGHT_ALT) s |= SHIFT_ALT | SHIFT_RIGHT_ALT;
  if (keys & CONSOLE_SCROLL_LOCK) s |= SHIFT_SCROLL_LOCK_ON;
  if (keys & CONSOLE_NUM_LOCK) s |= SHIFT_NUM_LOCK_ON;
  if (keys & CONSOLE_CAPS_LOCK) s |= SHIFT_CAPS_LOCK_ON;
  return s;
}

uint16_t keyDownBit(uint16_t vk) {
  switch (vk) {
    case VKEY_SNAPSHOT: return SHIFT_SYSREQ_DOWN;
    case VKEY_CAPITAL: return SHIFT_CAPS_LOCK_DOWN;
    case VKEY_NUMLOCK: return SHIFT_NUM_LOCK_DOWN;
    case VKEY_SCROLL: return SHIFT_SCROLL_LOCK_DOWN;
  }
  return 0;
}

// Alt wins over Ctrl and Ctrl over Shift, so Ctrl+Shift with a key gives the control pair.
KeyPair choosePair(const KeyRow& row, uint16_t shift) {
  if (shift & SHIFT_ALT) return row.alt;
  if (shift & SHIFT_CONTROL) return row.control;
  if (shift & SHIFT_SHIFT) return row.shift;
  return row.normal;
}

// Lock held. Whether KbdCharIn reports this record, and the key it gives.
bool charInKey(Console& c, const ConsoleInputRecord& r, KeyRecord* key) {
  *key = {};
  if (r.type == CONSOLE_KEY_EVENT) {
    bool shiftKey = isShiftKey(r.virtualKey);
    // Shift keys are reported on press and release, but only after KbdSetStatus asked for them;
    // other keys are reported on press only.
    if (shiftKey ? !c.shiftReport : !r.keyDown) return false;
    uint16_t shift = shiftStateOf(r.controlKeyState);
    if (r.keyDown) shift |= keyDownBit(r.virtualKey);
    bool enhanced = r.controlKeyState & CONSOLE_ENHANCED_KEY;
    if (shiftKey || r.virtualKey == VKEY_PAUSE) {
      key->status = KEY_STATUS_SHIFT;
    } else {
      KeyPair pair = {uint8_t(r.scanCode), r.character};
      // A key without a row in the table keeps the scan code and character of its record.
      if (const KeyRow* row = charInRow(r.virtualKey, enhanced)) pair = choosePair(*row, shift);
      // The status is settled before the next lines clear the character, so an Alt key whose pair
      // has a character keeps KEY_STATUS_CHARACTER although its character is then 0.
      key->status = pair.character != 0 && pair.character != 0xE0 ? KEY_STATUS_CHARACTER : KEY_STATUS_EXTENDED;
      if (pair.character == 0xE0 && !enhanced) pair.character = 0;
      if ((shift & SHIFT_ALT) && pair.character != 0 && pair.character != 0xE0) pair.character = 0;
      key->character = pair.character;
      key->scanCode = pair.scanCode;
      // Scan 82 flips the toggle whatever its character: the pad's 0 under num lock too.
      if (key->scanCode == 82) c.insertOn = !c.insertOn;
    }
    // Comes after the toggle, so the key that turns insert on already shows it in its own shift
    // state.
    if (c.insertOn) shift |= SHIFT_INSERT_ON;
    key->shiftState = shift;
    return true;
  }
  if (r.type == CONSOLE_MOUSE_EVENT) {
    bool doubleClick = (r.eventFlags & CONSOLE_DOUBLE_CLICK) && (r.buttonState & CONSOLE_LEFT_BUTTON);
    bool press = r.eventFlags == 0 && (r.buttonState & (CONSOLE_LEFT_BUTTON | CONSOLE_RIGHT_BUTTON));
    if (!doubleClick && !press) return false;
    key->character = 0xE0;
    // A double click at the terminal reads as two keys, 255 for the first press and 254 for the
    // second; a right press gives 254 as well.
    key->scanCode = doubleClick ? 254 : (r.buttonState & CONSOLE_LEFT_BUTTON) ? 255 : 254;
    key->status = KEY_STATUS_EXTENDED;
    key->shiftState = shiftStateOf(r.controlKeyState) | (c.insertOn ? SHIFT_INSERT_ON : 0);
    // Kept for VioGetClickPos, which a program calls after it got this key. Negative positions
    // become 0.
    c.clickRow = uint16_t(std::max<int16_t>(r.row, 0));
    c.clickColumn = uint16_t(std::max<int16_t>(r.column, 0));
    return true;
  }
  return false;
}

// ---- Screen buffer ----

// Lock held. 436 before VioGetConfig, 465 for a position outside the buffer.
uint32_t checkPosition(const Console& c, uint16_t row, uint16_t column) {
  if (!c.outputKnown) return VIO_INVALID_HANDLE;
  return row < c.rows && column < c.columns ? 0 : VIO_FAILED;
}

// Lock held. Writes count cells from a position on, wrapping at row ends and stopping at
// the end of the buffer; cell(i) gives the new value from the old.
template <typename CellOf>
uint32_t writeCells(Console& c, uint32_t count, uint16_t row, uint16_t column, CellOf cell) {
  if (uint32_t rc = checkPosition(c, row, column)) return rc;
  uint32_t first = uint32_t(row) * c.columns + column;
  // The position was checked, so first lies inside the buffer and the subtraction cannot wrap. On
  // an 80 by 25 screen, 5 cells from row 24, column 78 start at 1998, and only 2 are written; the
  // call still returns 0.
  uint32_t n = std::min<uint32_t>(count, uint32_t(c.cells.size()) - first);
  for (uint32_t i = 0; i < n; ++i) c.cells[first + i] = cell(i, c.cells[first + i]);
  paint(c, first, n);
  return 0;
}

}  // namespace

// ---- The feed API ----

ConsoleInputRecord consoleKey(bool down, uint16_t virtualKey, uint16_t scanCode, uint8_t character,
                              uint32_t controlKeyState) {
  ConsoleInputRecord r = {};
  r.type = CONSOLE_KEY_EVENT;
  r.keyDown = down;
  r.repeatCount = 1;
  r.virtualKey = virtualKey;
  r.scanCode = scanCode;
  r.character = character;
  r.controlKeyState = controlKeyState;
  return r;
}

// Records are queued as given, without regard to the input mode and without double-click
// detection. It takes the lock itself, so it must not be called with the lock held.
void consoleWriteInput(const ConsoleInputRecord* records, size_t count) {
  if (!records) return;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  c.input.insert(c.input.end(), records, records + count);
  c.arrived.notify_all();
}

// Returns the number of records waiting, which may be more than max; null records asks for the
// count alone. Nothing is removed.
size_t consolePeekInput(ConsoleInputRecord* records, size_t max) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  for (size_t i = 0; records && i < max && i < c.input.size(); ++i) records[i] = c.input[i];
  return c.input.size();
}

uint32_t consoleInputMode() {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.mode;
}

// A feed that already runs is not stopped, and painting follows the new choice only at the next
// VioGetConfig.
void consoleUseTerminal(bool use) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  c.useTerminal = use;
}

void consoleScreenSize(uint16_t* rows, uint16_t* columns) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (rows) *rows = c.rows;
  if (columns) *columns = c.columns;
}

bool consoleCell(uint16_t row, uint16_t column, uint16_t* cell) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (row >= c.rows || column >= c.columns || !cell) return false;
  *cell = c.cells[size_t(row) * c.columns + column];
  return true;
}

// ---- Kbd ----

uint32_t KbdCharIn(KeyRecord* key, uint16_t wait, uint16_t) {
  if (!key) return HOST_ERROR_INVALID_PARAMETER;
  // Both calls are made before the lock is taken, so nothing they do happens while the console is
  // held.
  threadListAdd();
  critSecSafePoint();
  Console& c = console();
  std::unique_lock<std::mutex> hold(c.lock);
  if (!c.inputTaken) {
    c.inputTaken = true;
    // Done once, so a program that changes the mode afterwards keeps its choice.
    c.mode = (c.mode & ~(CONSOLE_PROCESSED_INPUT | CONSOLE_WINDOW_INPUT)) | CONSOLE_MOUSE_INPUT;
    applyMode(c);
  }
  startFeed(c);
  for (;;) {
    // Records are taken off one by one until one makes a key. Those charInKey turns down are gone
    // for good, so a call without wait may empty a buffer of key releases and still return no key.
    if (c.input.empty()) {
      if (wait == KBD_NOWAIT) {
        *key = {};
        return 0;
      }
      // No terminal to read, or one that hung up: no key can come, and a wait would never end.
      auto noTerminal = [&] { return c.useTerminal && (!c.feeding || c.feedEnded); };
      if (noTerminal()) {
        *key = {};
        return HOST_ERROR_INVALID_HANDLE;
      }
      // The wait gives up the lock, without which the feed could not add a record; the condition
      // is checked again under the lock on waking.
      c.arrived.wait(hold, [&] { return !c.input.empty() || noTerminal(); });
      continue;
    }
    ConsoleInputRecord r = c.input.front();
    c.input.pop_front();
    if (charInKey(c, r, key)) return 0;
  }
}

uint32_t KbdPeek(KeyRecord* key, uint16_t) {
  if (!key) return HOST_ERROR_INVALID_PARAMETER;
  *key = {};
  if (windowProcess()) return 0;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  startFeed(c);
  // Records stay where they are, so a later read takes them in the order they came; key
  // releases and focus, menu and size events before the first press are dropped.
  for (auto it = c.input.begin(); it != c.input.end();) {
    if (it->type == CONSOLE_KEY_EVENT && it->keyDown) {
      // Only the status is filled in: it tells that a press is waiting, and its character and scan
      // code have to be read with KbdCharIn.
      key->status = KEY_STATUS_CHARACTER;
      break;
    }
    if (it->type == CONSOLE_MOUSE_EVENT) ++it;
    else it = c.input.erase(it);
  }
  return 0;
}

uint32_t KbdSetStatus(const KeyboardStatus* status, uint16_t) {
  if (!status) return HOST_ERROR_INVALID_PARAMETER;
  if (status->length != sizeof(KeyboardStatus)) return KBD_BAD_LENGTH;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  // Both bits must be set; a mask with only one of them, such as 0x100, turns the reports off.
  c.shiftReport = (status->mask & 0x104) == 0x104;
  return 0;
}

// Works on the caller's record alone: shiftState carries the held keys and locks from one call to
// the next, so a program must pass in the same state for each scan code, releases (bit 7 set)
// included.
uint32_t KbdXlate(KeyTranslation* t, uint16_t) {
  if (!t) return HOST_ERROR_INVALID_PARAMETER;
  bool release = t->scanCode & 0x80;
  uint8_t scan = t->scanCode & 0x7F;
  uint16_t s = t->shiftState;
  auto hold = [&](uint16_t bit) { s = release ? uint16_t(s & ~bit) : uint16_t(s | bit); };
  auto lock = [&](uint16_t downBit, uint16_t lockBit) {
    // The lock flips on the first press only. Auto-repeat finds the down bit set and changes
    // nothing, and the release clears that bit but leaves the lock as it is.
    if (!release && !(s & downBit)) s ^= lockBit;
    hold(downBit);
  };
  bool shiftKey = true;
  switch (scan) {
    case 29: hold(SHIFT_LEFT_CONTROL); break;
    case 42: hold(SHIFT_SHIFT); break;
    case 54: hold(SHIFT_RIGHT_SHIFT); break;
    case 56: hold(SHIFT_LEFT_ALT); break;
    case 58: lock(SHIFT_CAPS_LOCK_DOWN, SHIFT_CAPS_LOCK_ON); break;
    case 69: lock(SHIFT_NUM_LOCK_DOWN, SHIFT_NUM_LOCK_ON); break;
    case 70: lock(SHIFT_SCROLL_LOCK_DOWN, SHIFT_SCROLL_LOCK_ON); break;
    default: shiftKey = false;
  }
  // The combined bits are worked out anew from the left and right ones, so releasing left Ctrl
  // while right Ctrl is held still leaves Ctrl on.
  s &= uint16_t(~(SHIFT_CONTROL | SHIFT_ALT));
  if (s & (SHIFT_LEFT_CONTROL | SHIFT_RIGHT_CONTROL)) s |= SHIFT_CONTROL;
  if (s & (SHIFT_LEFT_ALT | SHIFT_RIGHT_ALT)) s |= SHIFT_ALT;
  t->shiftState = s;
  if (shiftKey) {
    t->scanCode = 0;
    t->deviceFlags = release ? 0x47 : 0x07;
    return 0;
  }
  bool shifted = s & (SHIFT_SHIFT | SHIFT_RIGHT_SHIFT);
  // Caps lock reverses Shift for letters instead of adding to it, so Shift with caps lock on gives
  // the normal pair; num lock does the same for the pad digits.
  if (usLayoutIsLetter(scan) && (s & SHIFT_CAPS_LOCK_ON)) shifted = !shifted;
  if (usLayoutIsPadDigit(scan) && (s & SHIFT_NUM_LOCK_ON)) shifted = !shifted;
  const KeyRow& row = usLayoutRow(scan);
  KeyPair p = (s & SHIFT_ALT) ? row.alt : (s & SHIFT_CONTROL) ? row.control : shifted ? row.shift : row.normal;
  t->character = p.character;
  t->scanCode = p.scanCode;
  t->deviceFlags = 0;
  // An empty pair means the key has no translation in this shift state. Its release gives 0x3F
  // with 0x40 added, 0x7F.
  if (p.scanCode == 0 && p.character == 0) t->deviceFlags = 0x3F;
  if (release) t->deviceFlags |= 0x40;
  return 0;
}

// ---- Vio ----

uint32_t VioGetConfig(uint16_t, VideoConfig* config, uint16_t) {
  if (!config) return VIO_FAILED;
  if (!hostOutputOpen()) return VIO_INVALID_HANDLE;  // nothing to write the screen to
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  c.outputKnown = true;
  // Decided here, so a program that never calls this leaves the terminal's screen untouched.
  c.painting = c.useTerminal && hostTerminalOutput();
  config->adapterType = 3;
  return 0;
}

uint32_t VioGetMode(VideoMode* mode, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.outputKnown) return VIO_INVALID_HANDLE;
  if (!mode) return VIO_FAILED;
  // Only this field is written. 25 rows give 400; from 4096 rows on the product no longer fits 16
  // bits and 0xFFFF is given.
  mode->verticalResolution = uint16_t(std::min<uint32_t>(uint32_t(c.rows) * PIXELS_PER_ROW, 0xFFFF));
  return 0;
}

uint32_t VioSetMode(const VideoMode* mode, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.outputKnown) return VIO_INVALID_HANDLE;
  if (!mode) return VIO_FAILED;
  // Widened to 32 bits for the product below, which is computed only after both sides passed their
  // limit and so cannot overflow.
  uint32_t columns = mode->columns, rows = mode->rows;
  if (columns == 0 || rows == 0 || columns > SCREEN_SIDE_MAX || rows > SCREEN_SIDE_MAX ||
      columns * rows > SCREEN_CELLS_MAX)
    return VIO_FAILED;
  std::vector<uint16_t> cells(size_t(rows) * columns, BLANK_CELL);
  // The part common to both sizes keeps its place from the top left corner. It must be copied
  // while c.columns still has the old width, as the two buffers have different row lengths.
  for (uint32_t r = 0; r < std::min<uint32_t>(rows, c.rows); ++r)
    for (uint32_t k = 0; k < std::min<uint32_t>(columns, c.columns); ++k)
      cells[r * columns + k] = c.cells[r * c.columns + k];
  c.cells.swap(cells);
  c.rows = uint16_t(rows);
  c.columns = uint16_t(columns);
  // The cursor must stay inside a smaller screen, because the other calls use it without checking.
  c.cursorRow = uint16_t(std::min<uint32_t>(c.cursorRow, rows - 1));
  c.cursorColumn = uint16_t(std::min<uint32_t>(c.cursorColumn, columns - 1));
  return 0;
}

uint32_t VioGetCurPos(uint16_t* row, uint16_t* column, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.outputKnown) return VIO_INVALID_HANDLE;
  if (!row || !column) return VIO_FAILED;
  *row = c.cursorRow;
  *column = c.cursorColumn;
  return 0;
}

uint32_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (uint32_t rc = checkPosition(c, row, column)) return rc;
  c.cursorRow = row;
  c.cursorColumn = column;
  paint(c, 0, 0);
  return 0;
}

uint32_t VioWrtCharStr(const char* text, uint16_t length, uint16_t row, uint16_t column, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  // A missing text still answers 436 first when VioGetConfig was not called, the same precedence
  // as in checkPosition.
  if (!text && length) return c.outputKnown ? VIO_FAILED : VIO_INVALID_HANDLE;
  // Each cell keeps its attribute, and the cursor does not move.
  return writeCells(c, length, row, column,
                    [&](uint32_t i, uint16_t old) { return uint16_t((old & 0xFF00) | uint8_t(text[i])); });
}

uint32_t VioWrtCharStrAtt(const char* text, uint16_t length, uint16_t row, uint16_t column,
                          const uint8_t* attribute, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if ((!text && length) || !attribute) return c.outputKnown ? VIO_FAILED : VIO_INVALID_HANDLE;
  return writeCells(c, length, row, column,
                    [&](uint32_t i, uint16_t) { return uint16_t(uint8_t(text[i]) | (*attribute << 8)); });
}

uint32_t VioWrtNChar(const char* character, uint16_t count, uint16_t row, uint16_t column, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!character) return c.outputKnown ? VIO_FAILED : VIO_INVALID_HANDLE;
  return writeCells(c, count, row, column,
                    [&](uint32_t, uint16_t old) { return uint16_t((old & 0xFF00) | uint8_t(*character)); });
}

uint32_t VioWrtNCell(const uint8_t* cell, uint16_t count, uint16_t row, uint16_t column, uint16_t) {
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!cell) return c.outputKnown ? VIO_FAILED : VIO_INVALID_HANDLE;
  // The first byte is the character and the second the attribute: 0x41, 0x1F becomes the cell
  // 0x1F41.
  uint16_t value = uint16_t(cell[0] | (cell[1] << 8));
  return writeCells(c, count, row, column, [&](uint32_t, uint16_t) { return value; });
}

// Gives the place of the last click that KbdCharIn returned as a key, or 0, 0 before any. Events
// taken by MouGetNumQueEl do not change it, and VioGetConfig is not needed first.
uint32_t VioGetClickPos(uint16_t* row, uint16_t* column) {
  if (!row || !column) return HOST_ERROR_INVALID_PARAMETER;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  *row = c.clickRow;
  *column = c.clickColumn;
  return 0;
}

// ---- Mou ----

uint32_t MouOpen(const char*, uint16_t*) { return 1; }
uint32_t MouClose(uint16_t) { return 1; }

// Despite its name this takes an event: the first mouse event is removed and reported as 1, so the
// count is never higher, and calling again moves on to the next one.
uint32_t MouGetNumQueEl(uint16_t* count, uint16_t) {
  if (!count) return HOST_ERROR_INVALID_PARAMETER;
  *count = 0;
  if (windowProcess()) return 0;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  // Asking for mouse events turns mouse input on, as without it the feed would drop them.
  if (!(c.mode & CONSOLE_MOUSE_INPUT)) {
    c.mode |= CONSOLE_MOUSE_INPUT;
    applyMode(c);
  }
  startFeed(c);
  // Key events stay in place for the keyboard calls, in their order.
  for (auto it = c.input.begin(); it != c.input.end();) {
    if (it->type == CONSOLE_MOUSE_EVENT) {
      c.input.erase(it);
      *count = 1;
      break;
    }
    if (it->type == CONSOLE_KEY_EVENT) ++it;
    else it = c.input.erase(it);
  }
  return 0;
}

// ---- Keyboard monitors ----

uint32_t DosMonOpen(const char*, uint16_t*) { return 0; }
uint32_t DosMonClose(uint16_t) { return 0; }
uint32_t DosMonReg(uint16_t, uint8_t*, uint8_t*, uint16_t, uint16_t) { return 0; }

// Does not wait: with no key event in the buffer it returns 0 and an empty packet. length goes in
// as the room, which must hold a whole packet, and comes out as the packet's size.
uint32_t DosMonRead(uint8_t*, uint16_t, MonitorPacket* packet, uint16_t* length) {
  if (!packet || !length || *length < sizeof(MonitorPacket)) return HOST_ERROR_INVALID_PARAMETER;
  *packet = {};
  *length = sizeof(MonitorPacket);
  if (windowProcess()) return 0;
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.lock);
  startFeed(c);
  // The input mode has no part here: the buffer is looked at directly. Mouse events stay in place for the mouse calls; the first key event is taken.
  for (auto it = c.input.begin(); it != c.input.end();) {
    if (it->type == CONSOLE_KEY_EVENT) {
      packet->character = it->character;
      packet->scanCode = uint8_t(it->scanCode);
      packet->status = KEY_STATUS_CHARACTER;
      // A release is marked, so that writing the packet back gives a release again.
      packet->deviceFlags = it->keyDown ? 0 : 0x40;
      c.input.erase(it);
      break;
    }
    if (it->type == CONSOLE_MOUSE_EVENT) ++it;
    else it = c.input.erase(it);
  }
  return 0;
}

uint32_t DosMonWrite(uint8_t*, const MonitorPacket* packet, uint16_t length) {
  if (!packet || length < sizeof(MonitorPacket)) return HOST_ERROR_INVALID_PARAMETER;
  // Packets with any flag set are accepted but not queued.
  if (packet->flags != 0 || windowProcess()) return 0;
  uint8_t scan = packet->scanCode;
  uint32_t keys = 0;
  if (packet->character == 0) {
    // Shifted function keys have scan codes of their own and no character. They are turned back
    // into the plain key and its shift: 106 becomes 61 with left Alt, 94 becomes 59 with left Ctrl
    // and 84 becomes 59 with Shift.
    if (scan >= 104 && scan <= 113) scan = uint8_t(scan - 104 + 59), keys = CONSOLE_LEFT_ALT;
    else if (scan >= 94 && scan <= 103) scan = uint8_t(scan - 94 + 59), keys = CONSOLE_LEFT_CTRL;
    else if (scan >= 84 && scan <= 93) scan = uint8_t(scan - 84 + 59), keys = CONSOLE_SHIFT;
  }
  // Only deviceFlags of 0 makes a press, so the 0x40 that DosMonRead sets on a release comes back
  // as one. The record goes to the end of the buffer, behind keys that arrived in the meantime.
  ConsoleInputRecord r = consoleKey(packet->deviceFlags == 0, usLayoutVirtualKey(scan), scan, packet->character, keys);
  consoleWriteInput(&r, 1);
  return 0;
}
