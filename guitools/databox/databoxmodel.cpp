// The byte-buffer control's model: the shown text of each view with the bytes behind each
// character, and the cursor and edit rules over them.
#include "guitools/databox/databoxmodel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "guitools/xlate/orvxlate.h"

namespace {

// Turns a byte buffer into display text and a parallel list of units, where a unit records which
// bytes stand behind a shown character. Edits change data_ and cursor_ first and then call
// remake(), which rebuilds text_ and units_ from scratch, so offsets taken from units_ are stale
// after that call. The cursor is kept as a byte offset, with lowHalf_ for the second hexadecimal
// digit, and is converted to and from character positions through units_. When the bytes cannot be
// shown in the current view, remake() falls back to hexadecimal.
constexpr uint8_t SHIFT_OUT = 0x0E, SHIFT_IN = 0x0F;
constexpr uint8_t PC_BLANK = 0x20;
constexpr char16_t UNSHOWABLE = 0xFFFD;

iconv_t openPage(const char* to, const char* from) { return iconv_open(to, from); }

std::string pageName(uint32_t codePage) { return "CP" + std::to_string(codePage); }

// Probes the code page by translating a lone shift-out with the stop flag set. A page without
// shifts treats 0E as an ordinary byte and gives another result code.
bool hostIsMixed(uint32_t pcCodePage, uint32_t hostCodePage) {
  // A mixed page takes a shift-out as a shift, which the stop flag reports.
  uint8_t so = SHIFT_OUT, out[4];
  uint32_t length = sizeof out;
  return TranslateEA(&so, 1, hostCodePage, out, &length, pcCodePage, 1) == XLATE_SHIFT_STOPPED;
}

}  // namespace

DataboxModel::DataboxModel(uint32_t pcCodePage, uint32_t hostCodePage)
    : pcCodePage_(pcCodePage), hostCodePage_(hostCodePage) {
  // Either descriptor may come back as iconv_t(-1) when iconv does not know the page. The methods
  // below test for that and degrade: bytes under 0x80 still show, and typing through pcBytes()
  // yields nothing.
  toUnicode_ = openPage("UTF-32LE", pageName(pcCodePage).c_str());
  fromUnicode_ = openPage(pageName(pcCodePage).c_str(), "UTF-32LE");
  remake();
}

DataboxModel::~DataboxModel() {
  if (toUnicode_ != iconv_t(-1)) iconv_close(toUnicode_);
  if (fromUnicode_ != iconv_t(-1)) iconv_close(fromUnicode_);
}

// Returns exactly one UTF-16 unit whatever the bytes are, which keeps text_[i] matched to
// units_[i] outside the hexadecimal view. Unconvertible bytes, a conversion that fills less than
// four output bytes, and characters above U+FFFF become U+FFFD.
char16_t DataboxModel::pcCharacter(const uint8_t* bytes, size_t length) const {
  if (toUnicode_ == iconv_t(-1)) return length == 1 && bytes[0] < 0x80 ? bytes[0] : UNSHOWABLE;
  // The all-null call returns the descriptor to its initial state, so a character left incomplete
  // by an earlier call cannot affect this one.
  iconv(toUnicode_, nullptr, nullptr, nullptr, nullptr);
  char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes));
  size_t inLeft = length;
  uint32_t u = 0;
  char* out = reinterpret_cast<char*>(&u);
  size_t outLeft = sizeof u;
  if (iconv(toUnicode_, &in, &inLeft, &out, &outLeft) == size_t(-1) || outLeft || u > 0xFFFF) return UNSHOWABLE;
  return char16_t(u);
}

// Finds the length by offering iconv the first byte alone. The last byte of the buffer counts as
// one character even if it could begin a pair.
size_t DataboxModel::pcCharacterLength(const uint8_t* bytes, size_t available) const {
  if (toUnicode_ == iconv_t(-1) || available < 2) return 1;
  iconv(toUnicode_, nullptr, nullptr, nullptr, nullptr);
  char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes));
  size_t inLeft = 1;
  uint32_t u;
  char* out = reinterpret_cast<char*>(&u);
  size_t outLeft = sizeof u;
  // A first byte that leaves the character incomplete begins a double-byte one.
  return iconv(toUnicode_, &in, &inLeft, &out, &outLeft) == size_t(-1) && errno == EINVAL ? 2 : 1;
}

// An empty result means the character does not exist in the PC page; type() turns that into a
// beep.
std::vector<uint8_t> DataboxModel::pcBytes(char32_t character) const {
  if (fromUnicode_ == iconv_t(-1)) return {};
  iconv(fromUnicode_, nullptr, nullptr, nullptr, nullptr);
  uint32_t u = character;
  char* in = reinterpret_cast<char*>(&u);
  size_t inLeft = sizeof u;
  char buffer[8];
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  if (iconv(fromUnicode_, &in, &inLeft, &out, &outLeft) == size_t(-1)) return {};
  return std::vector<uint8_t>(buffer, out);
}

// Fills text and units for a view without touching the model, so setView() can try a view and
// discard it. False means an unknown view number or EBCDIC bytes that failed to translate.
bool DataboxModel::makeText(int view, uint32_t host, std::u16string* text, std::vector<Unit>* units) const {
  text->clear();
  units->clear();
  const uint8_t* d = data_.data();
  size_t n = data_.size();
  // Three characters per byte but one unit per byte: bytes 41 0A give "41 0a " and two units, so
  // here a unit index equals a byte offset.
  if (view == VIEW_HEX) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      *text += char16_t(digits[d[i] >> 4]);
      *text += char16_t(digits[d[i] & 15]);
      *text += u' ';
      units->push_back({i, 1});
    }
    return true;
  }
  if (view == VIEW_ASCII) {
    for (size_t i = 0; i < n;) {
      size_t length = pcCharacterLength(d + i, n - i);
      *text += pcCharacter(d + i, length);
      units->push_back({i, length});
      i += length;
    }
    return true;
  }
  if (view != VIEW_EBCDIC) return false;
  // The whole must translate; then each character is translated on its own to know its bytes.
  // The translation's own limit is the source's first 4,096 bytes; the walk below has none.
  size_t checked = std::min<size_t>(n, XLATE_MAX_SOURCE);
  // Two spare bytes keep the buffer non-empty, so TranslateEA gets a real source pointer even when
  // there is no data.
  std::vector<uint8_t> pc(checked * 2 + 2);
  uint32_t length = uint32_t(pc.size());
  int32_t code = TranslateEA(checked ? d : pc.data(), uint32_t(checked), host, pc.data(), &length, pcCodePage_, 0);
  if (code != XLATE_OK && code != XLATE_BROKEN_PAIR) return false;
  bool mixed = hostIsMixed(pcCodePage_, host);
  bool pairs = false;
  for (size_t i = 0; i < n;) {
    // Shift bytes switch the mode but get no character and no unit. On a mixed page 0E 42 C1 0F C1
    // gives two units, bytes 1 to 2 and byte 4.
    if (mixed && ((!pairs && d[i] == SHIFT_OUT) || (pairs && d[i] == SHIFT_IN))) {
      pairs = d[i] == SHIFT_OUT;
      ++i;
      continue;
    }
    uint8_t unit[3];
    size_t take = pairs ? std::min<size_t>(2, n - i) : 1;
    size_t at = 0;
    // Each pair is translated alone, so it needs its own shift-out in front to be read as
    // double-byte.
    if (pairs) unit[at++] = SHIFT_OUT;
    std::memcpy(unit + at, d + i, take);
    uint8_t out[4];
    uint32_t outLength = sizeof out;
    TranslateEA(unit, uint32_t(at + take), host, out, &outLength, pcCodePage_, 0);
    outLength = std::min<uint32_t>(outLength, sizeof out);
    *text += outLength ? pcCharacter(out, outLength) : UNSHOWABLE;
    units->push_back({i, take});
    i += take;
  }
  return true;
}

// Must follow every change to data_. It also pulls the cursor back inside the data and clears
// lowHalf_ at the end, where there is no byte to have a second digit.
void DataboxModel::remake() {
  if (!makeText(view_, hostCodePage_, &text_, &units_)) {
    // The view's text cannot be made from these bytes: show them as hexadecimal.
    view_ = VIEW_HEX;
    makeText(view_, hostCodePage_, &text_, &units_);
  }
  cursor_ = std::min(cursor_, data_.size());
  if (cursor_ == data_.size()) lowHalf_ = false;
}

// Bytes beyond the capacity are dropped, and a null pointer empties the buffer.
void DataboxModel::setData(const uint8_t* bytes, size_t length) {
  length = bytes ? std::min<size_t>(length, capacity_) : 0;
  data_.assign(bytes, bytes + length);
  cursor_ = 0;
  lowHalf_ = false;
  remake();
}

size_t DataboxModel::copyData(uint8_t* buffer, size_t maximum) const {
  if (!buffer) return 0;
  size_t n = std::min(maximum, data_.size());
  // An empty buffer has no data pointer to copy from.
  if (n) std::memcpy(buffer, data_.data(), n);
  return n;
}

// Works on local copies, so a failure leaves view, code page and cursor as they were. A host code
// page of -1 keeps the present one. The cursor moves to the first byte of its character: on C1 in
// 0E 42 C1 0F it goes from byte 2 to byte 1.
bool DataboxModel::setView(int view, int32_t hostCodePage) {
  if (view < VIEW_ASCII || view > VIEW_EBCDIC) return false;
  uint32_t host = hostCodePage == -1 ? hostCodePage_ : uint32_t(hostCodePage);
  std::u16string text;
  std::vector<Unit> units;
  if (!makeText(view, host, &text, &units)) return false;
  view_ = view;
  hostCodePage_ = host;
  text_ = std::move(text);
  units_ = std::move(units);
  lowHalf_ = false;
  // The cursor stays on its byte, at the start of the character that holds it.
  cursor_ = cursor_ < data_.size() ? units_.empty() ? 0 : units_[std::min(unitAt(cursor_), units_.size() - 1)].byte : data_.size();
  return true;
}

// Below the data's size, the data is cut and the cursor kept within it. Otherwise the data is
// filled up to the capacity with blanks and the cursor returns to the start: 10 bytes with
// capacity 16 gain six 0x20 bytes.
void DataboxModel::setCapacity(uint32_t capacity) {
  capacity_ = capacity;
  if (capacity < data_.size()) {
    data_.resize(capacity);
    cursor_ = std::min<size_t>(cursor_, capacity);
  } else {
    data_.resize(capacity, PC_BLANK);
    cursor_ = 0;
    lowHalf_ = false;
  }
  remake();
}

void DataboxModel::setLayout(size_t charactersPerLine, size_t linesPerPage) {
  // A line holds whole hexadecimal triples, so 50 characters become 48, and fewer than 3 become 3.
  // The minimums also keep the divisions by perLine_ away from zero.
  perLine_ = std::max<size_t>(3, charactersPerLine - charactersPerLine % 3);
  perPage_ = std::max<size_t>(1, linesPerPage);
}

// Binary search for the first unit that ends after the byte. A byte between units, such as a
// shift, gives the unit after it, and one behind the last unit gives units_.size().
size_t DataboxModel::unitAt(size_t byte) const {
  auto it = std::lower_bound(units_.begin(), units_.end(), byte,
                             [](const Unit& u, size_t b) { return u.byte + u.length <= b; });
  return size_t(it - units_.begin());
}

size_t DataboxModel::cursorCharacter() const {
  if (view_ == VIEW_HEX) return cursor_ * 3 + (lowHalf_ ? 1 : 0);
  return cursor_ >= data_.size() ? units_.size() : unitAt(cursor_);
}

// In hexadecimal, character 7 is byte 2 with remainder 1, so the cursor takes the low digit; the
// blank after a byte also counts as its low digit. The position one past the last character is
// allowed and means the end of the data.
void DataboxModel::moveToCharacterClamped(long character) {
  size_t end = view_ == VIEW_HEX ? data_.size() * 3 : units_.size();
  size_t c = size_t(std::clamp<long>(character, 0, long(end)));
  if (view_ == VIEW_HEX) {
    cursor_ = std::min(c / 3, data_.size());
    lowHalf_ = cursor_ < data_.size() && c % 3 != 0;
    return;
  }
  cursor_ = c >= units_.size() ? data_.size() : units_[c].byte;
}

// The cap keeps the value in range of a 32-bit long.
void DataboxModel::moveToCharacter(size_t character) { moveToCharacterClamped(long(std::min<size_t>(character, 1u << 30))); }

bool DataboxModel::removeUnit(size_t unit) {
  if (unit >= units_.size()) return true;
  const Unit& u = units_[unit];
  data_.erase(data_.begin() + long(u.byte), data_.begin() + long(u.byte + u.length));
  // The unit's start must be read before remake(), which refills units_ and leaves u dangling.
  cursor_ = u.byte;
  lowHalf_ = false;
  remake();
  return true;
}

// Works in character positions: c is the cursor, end the position after the last character. Up on
// the first line and Down on the last leave the cursor where it is, while the page keys clamp to
// the start or end.
bool DataboxModel::key(DataboxKey key) {
  long c = long(cursorCharacter());
  long end = long(view_ == VIEW_HEX ? data_.size() * 3 : units_.size());
  long line = long(perLine_);
  long lineStart = c / line * line;
  switch (key) {
    case DataboxKey::Right:
      if (view_ == VIEW_HEX) {
        if (cursor_ >= data_.size()) return true;
        if (lowHalf_) {
          ++cursor_;
          lowHalf_ = false;
        } else {
          lowHalf_ = true;
        }
      } else {
        moveToCharacterClamped(c + 1);
      }
      return true;
    case DataboxKey::Left:
      if (view_ == VIEW_HEX) {
        if (lowHalf_) {
          lowHalf_ = false;
        } else if (cursor_ > 0) {
          --cursor_;
          lowHalf_ = true;
        }
      } else {
        moveToCharacterClamped(c - 1);
      }
      return true;
    case DataboxKey::Up:
      if (c - line >= 0) moveToCharacterClamped(c - line);
      return true;
    case DataboxKey::Down:
      if (c / line < end / line) moveToCharacterClamped(std::min(c + line, end));
      return true;
    case DataboxKey::PageUp: moveToCharacterClamped(c - line * long(perPage_)); return true;
    case DataboxKey::PageDown: moveToCharacterClamped(std::min(c + line * long(perPage_), end)); return true;
    case DataboxKey::Home: moveToCharacterClamped(lineStart); return true;
    case DataboxKey::End: {
      long last = std::min(lineStart + line - 1, end);
      // Steps back from the blank to the low digit: with 48 per line, position 47 becomes 46.
      if (view_ == VIEW_HEX && last < end && last % 3 == 2) --last;
      moveToCharacterClamped(last);
      return true;
    }
    case DataboxKey::CtrlHome: moveToCharacterClamped(0); return true;
    case DataboxKey::CtrlEnd: moveToCharacterClamped(end); return true;
    case DataboxKey::Insert: insert_ = !insert_; return true;
    case DataboxKey::Delete:
      if (readOnly_) return false;
      if (cursor_ >= data_.size()) return true;
      // In hexadecimal the byte offset serves directly as the unit index.
      return removeUnit(view_ == VIEW_HEX ? cursor_ : unitAt(cursor_));
    case DataboxKey::Backspace:
      if (view_ == VIEW_HEX || readOnly_) return this->key(DataboxKey::Left);
      if (c == 0) return true;
      return removeUnit(size_t(c - 1));
  }
  return true;
}

// Writes the bytes of one character at the cursor: over the character there, or before it.
bool DataboxModel::put(const std::vector<uint8_t>& bytes) {
  size_t at = cursor_;
  size_t replaced = 0;
  if (!insert_) {
    if (at >= data_.size()) return false;
    size_t unit = unitAt(at);
    at = units_[unit].byte;
    replaced = units_[unit].length;
  }
  // Replacing can change the size, as when a double-byte character overwrites a single-byte one,
  // so the limit is tested on the resulting length before anything is erased.
  if (data_.size() - replaced + bytes.size() > capacity_) return false;
  data_.erase(data_.begin() + long(at), data_.begin() + long(at + replaced));
  data_.insert(data_.begin() + long(at), bytes.begin(), bytes.end());
  cursor_ = at + bytes.size();
  remake();
  return true;
}

bool DataboxModel::type(char32_t ch) {
  // Control characters are ignored without a beep.
  if (!((ch >= 32 && ch <= 126) || ch >= 160)) return true;
  if (readOnly_) return false;
  if (view_ == VIEW_HEX) {
    int digit = ch >= '0' && ch <= '9' ? int(ch - '0') : ch >= 'a' && ch <= 'f' ? int(ch - 'a' + 10)
              : ch >= 'A' && ch <= 'F' ? int(ch - 'A' + 10) : -1;
    if (digit < 0) return false;
    // The first digit inserts a new byte and the second completes it through the overwrite path
    // below: typing a then 5 stores A0, then A5.
    if (insert_ && !lowHalf_) {
      if (data_.size() + 1 > capacity_) return false;
      data_.insert(data_.begin() + long(cursor_), uint8_t(digit << 4));
      lowHalf_ = true;
      remake();
      return true;
    }
    if (cursor_ >= data_.size()) return false;
    uint8_t& b = data_[cursor_];
    b = lowHalf_ ? uint8_t((b & 0xF0) | digit) : uint8_t((b & 0x0F) | (digit << 4));
    if (lowHalf_) ++cursor_;
    lowHalf_ = !lowHalf_;
    remake();
    return true;
  }
  std::vector<uint8_t> pc = pcBytes(ch);
  if (pc.empty()) return false;
  if (view_ == VIEW_ASCII) return put(pc);
  uint8_t host[4];
  uint32_t length = sizeof host;
  int32_t code = TranslateAE(pc.data(), uint32_t(pc.size()), pcCodePage_, host, &length, hostCodePage_, 0);
  // A failed translation, or a result over two bytes, is dropped without a beep.
  if (code != XLATE_OK || length == 0 || length > 2) return true;  // nothing written
  return put(std::vector<uint8_t>(host, host + length));
}
