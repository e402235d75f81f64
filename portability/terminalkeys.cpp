// Terminal input to console records: plain bytes are keys of the US layout, ESC-prefixed
// bytes are Alt keys, CSI and SS3 sequences are the grey and function keys (with the
// xterm modifier parameter), and CSI < ... M/m is an SGR mouse report.
#include <cstring>

#include "portability/console.h"
#include "portability/keytables.h"

namespace {

// Turns a run of terminal bytes into console input records. The decoder at the end walks the
// bytes, sorts them by what follows an ESC, and hands them to the plain key, CSI or SS3 routine;
// SS3 goes on through the CSI one. All of them append to a shared Output over the caller's array.
// An unfinished sequence at the end is left unconsumed unless the input is final, so the caller
// must offer those bytes again with the ones that follow.
constexpr uint8_t ESC = 0x1B;
// Counted from the ESC. Without this bound, a sequence that never ends would hold back all later
// input.
constexpr size_t SEQUENCE_MAX = 32;

struct Output {
  ConsoleInputRecord* records;
  size_t max;
  size_t count;
  bool room(size_t n) const { return count + n <= max; }
  // Does not check the bound itself: the decoding loop makes sure of room beforehand.
  void push(const ConsoleInputRecord& r) { records[count++] = r; }
  void key(uint16_t vk, uint16_t scan, uint8_t character, uint32_t keys) {
    push(consoleKey(true, vk, scan, character, keys));
    push(consoleKey(false, vk, scan, character, keys));
  }
};

// The parameter is one more than a bit set: 6 gives bits 5, which is Shift and Ctrl. Values below
// 2 mean no modifier.
uint32_t modifierKeys(int parameter) {
  if (parameter < 2) return 0;
  int bits = parameter - 1;
  uint32_t keys = 0;
  if (bits & 1) keys |= CONSOLE_SHIFT;
  if (bits & 2) keys |= CONSOLE_LEFT_ALT;
  if (bits & 4) keys |= CONSOLE_LEFT_CTRL;
  return keys;
}

// A byte typed on its own, with Alt when it came after ESC.
void plainKey(Output& out, uint8_t b, uint32_t keys) {
  if (b == 0x7F || b == 0x08) return out.key(VKEY_BACK, 14, 8, keys);
  if (b == '\r') return out.key(VKEY_RETURN, 28, 13, keys);
  if (b == '\n') return out.key(VKEY_RETURN, 28, 10, keys | CONSOLE_LEFT_CTRL);
  if (b == '\t') return out.key(VKEY_TAB, 15, 9, keys);
  if (b == ESC) return out.key(VKEY_ESCAPE, 1, 27, keys);
  if (b == 0) return out.key(VKEY_SPACE, 57, 0, keys | CONSOLE_LEFT_CTRL);
  // Control bytes map to letters, so 3 is Ctrl+C. Bytes 8, 9, 10 and 13 were taken above and
  // arrive as Backspace, Tab and Enter, so this test must stay after them.
  if (b >= 1 && b <= 26) return out.key(uint16_t('A' + b - 1), usLayoutScanCode(uint16_t('A' + b - 1)), b, keys | CONSOLE_LEFT_CTRL);
  if (b >= 0x1C && b <= 0x1F) {
    const uint8_t scans[4] = {43, 27, 7, 12};
    uint8_t scan = scans[b - 0x1C];
    return out.key(usLayoutVirtualKey(scan), scan, b, keys | CONSOLE_LEFT_CTRL | (b == 0x1E ? CONSOLE_SHIFT : 0));
  }
  // Finds the key by searching the layout, unshifted before shifted, so 'A' is found in the shift
  // column and gains Shift. Bytes from 0x80 up skip the search and go out one by one without a
  // key.
  for (uint8_t scan = 1; scan < 128 && b < 0x80; ++scan) {
    const KeyRow& row = usLayoutRow(scan);
    if (row.normal.character == b && row.normal.scanCode == scan)
      return out.key(usLayoutVirtualKey(scan), scan, b, keys);
    if (row.shift.character == b && row.shift.scanCode == scan)
      return out.key(usLayoutVirtualKey(scan), scan, b, keys | CONSOLE_SHIFT);
  }
  out.key(0, 0, b, keys);  // a character of no key of the layout
}

void greyKey(Output& out, uint16_t vk, uint32_t keys) {
  out.key(vk, usLayoutScanCode(vk), 0, keys | CONSOLE_ENHANCED_KEY);
}

void functionKey(Output& out, int n, uint32_t keys) {  // n 1 to 12
  uint16_t vk = uint16_t(VKEY_F1 + n - 1);
  out.key(vk, usLayoutScanCode(vk), 0, keys);
}

// CSI < b ; x ; y M (press, motion, wheel) or m (release).
void mouseReport(Output& out, const int* p, int n, bool release) {
  if (n < 3) return;
  int b = p[0];
  ConsoleInputRecord r = {};
  r.type = CONSOLE_MOUSE_EVENT;
  // Reports count cells from 1 and records from 0; a zero or absent position stays at 0.
  r.column = int16_t(p[1] > 0 ? p[1] - 1 : 0);
  r.row = int16_t(p[2] > 0 ? p[2] - 1 : 0);
  if (b & 4) r.controlKeyState |= CONSOLE_SHIFT;
  if (b & 8) r.controlKeyState |= CONSOLE_LEFT_ALT;
  if (b & 16) r.controlKeyState |= CONSOLE_LEFT_CTRL;
  // The wheel bit is tested before the motion bit, so it wins when both are set.
  if (b & 64) r.eventFlags = CONSOLE_MOUSE_WHEELED;
  else if (b & 32) r.eventFlags = CONSOLE_MOUSE_MOVED;
  const uint32_t buttons[4] = {CONSOLE_LEFT_BUTTON, 0x4, CONSOLE_RIGHT_BUTTON, 0};
  // The low two bits pick the button, 3 meaning none: 35 is motion (32) with no button held.
  // Releases and wheel reports keep buttonState at 0.
  if (!release && !(b & 64)) r.buttonState = buttons[b & 3];
  out.push(r);
}

void csiSequence(Output& out, const uint8_t* body, size_t length, uint8_t final) {
  bool mouse = length > 0 && body[0] == '<';
  int p[8] = {};
  int n = 0;
  bool digits = false;
  for (size_t i = mouse ? 1 : 0; i < length; ++i) {
    if (body[i] >= '0' && body[i] <= '9') {
      // The limit stops growth at 999999, so a long run of digits cannot overflow the int.
      // Parameters past the eighth are dropped.
      if (n < 8 && p[n] < 100000) p[n] = p[n] * 10 + (body[i] - '0');
      digits = true;
    } else if (body[i] == ';') {
      if (n < 8) ++n;
    }
  }
  // Turns the index of the last parameter into a count: "1;5" leaves n at 1 and makes it 2, while
  // an empty body stays 0.
  if (digits || n > 0) ++n;
  if (mouse) {
    if (final == 'M' || final == 'm') mouseReport(out, p, n, final == 'm');
    return;
  }
  uint32_t keys = modifierKeys(n >= 2 ? p[1] : 0);
  switch (final) {
    case 'A': return greyKey(out, VKEY_UP, keys);
    case 'B': return greyKey(out, VKEY_DOWN, keys);
    case 'C': return greyKey(out, VKEY_RIGHT, keys);
    case 'D': return greyKey(out, VKEY_LEFT, keys);
    case 'H': return greyKey(out, VKEY_HOME, keys);
    case 'F': return greyKey(out, VKEY_END, keys);
    case 'P': return functionKey(out, 1, keys);
    case 'Q': return functionKey(out, 2, keys);
    case 'R': return functionKey(out, 3, keys);
    case 'S': return functionKey(out, 4, keys);
    case 'Z': return out.key(VKEY_TAB, 15, 9, CONSOLE_SHIFT);
    case '~': break;
    default: return;  // a report this console does not use
  }
  switch (p[0]) {
    case 1: case 7: return greyKey(out, VKEY_HOME, keys);
    case 2: return greyKey(out, VKEY_INSERT, keys);
    case 3: return greyKey(out, VKEY_DELETE, keys);
    case 4: case 8: return greyKey(out, VKEY_END, keys);
    case 5: return greyKey(out, VKEY_PRIOR, keys);
    case 6: return greyKey(out, VKEY_NEXT, keys);
  }
  // The position gives the key number, and the codes have gaps: 15 is F5 but 17 is F6. A code not
  // listed yields no record.
  static const int FUNCTION_CODES[12] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (int i = 0; i < 12; ++i)
    if (FUNCTION_CODES[i] == p[0]) return functionKey(out, i + 1, keys);
}

void ss3Sequence(Output& out, uint8_t final) {
  const uint8_t finals[] = {'A', 'B', 'C', 'D', 'H', 'F', 'P', 'Q', 'R', 'S'};
  // Limits SS3 to these finals, so 'Z' and '~' never reach their CSI cases. Other finals are
  // consumed without a record.
  if (!std::memchr(finals, final, sizeof finals)) return;
  csiSequence(out, nullptr, 0, final);
}

}  // namespace

// Returns the number of bytes consumed and stores the record count in produced. With final set, no
// more bytes are awaited, so a lone ESC becomes the Escape key.
size_t consoleDecodeTerminal(const uint8_t* bytes, size_t count, bool final, ConsoleInputRecord* records,
                             size_t max, size_t* produced) {
  Output out = {records, max, 0};
  size_t at = 0;
  // A key needs two records, press and release, and one pass makes at most one key or mouse
  // record. Stopping here keeps the pair together.
  while (at < count && out.room(2)) {
    uint8_t b = bytes[at];
    if (b != ESC) {
      plainKey(out, b, 0);
      ++at;
      continue;
    }
    if (at + 1 >= count) {
      if (!final) break;
      plainKey(out, ESC, 0);
      ++at;
      continue;
    }
    uint8_t next = bytes[at + 1];
    if (next == '[') {
      size_t end = at + 2;
      while (end < count && end - at < SEQUENCE_MAX && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
      if (end < count && end - at < SEQUENCE_MAX) {
        csiSequence(out, bytes + at + 2, end - at - 2, bytes[end]);
        at = end + 1;
        continue;
      }
      // May still be completed by later bytes, so nothing is consumed. Otherwise ESC [ becomes
      // Alt+[ and the bytes after it are decoded afresh.
      if (!final && end - at < SEQUENCE_MAX) break;
      plainKey(out, '[', CONSOLE_LEFT_ALT);  // not a sequence after all
      at += 2;
      continue;
    }
    if (next == 'O') {
      if (at + 2 < count) {
        ss3Sequence(out, bytes[at + 2]);
        at += 3;
        continue;
      }
      if (!final) break;
      plainKey(out, 'O', CONSOLE_LEFT_ALT);
      at += 2;
      continue;
    }
    // Consumes just the first ESC, since the second may open a sequence: ESC ESC [ A gives Escape,
    // then Up.
    if (next == ESC) {
      plainKey(out, ESC, 0);
      ++at;
      continue;
    }
    plainKey(out, next, CONSOLE_LEFT_ALT);
    at += 2;
  }
  if (produced) *produced = out.count;
  return at;
}
