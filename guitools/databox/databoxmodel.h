// The editing model of the byte-buffer control: one buffer of bytes shown as PC characters,
// as hexadecimal, or as host EBCDIC through orvxlate; the cursor in bytes and in the shown
// text; the keys and typed characters of each view. No drawing and no Qt: a test drives it
// as the widget does. Every offset it is given is checked against its buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iconv.h>
#include <string>
#include <vector>

enum DataboxView : int { VIEW_ASCII = 0, VIEW_HEX = 1, VIEW_EBCDIC = 2 };

enum class DataboxKey { Left, Right, Up, Down, PageUp, PageDown, Home, End, CtrlHome, CtrlEnd, Insert, Delete, Backspace };

constexpr uint32_t DATABOX_CAPACITY = 1024;

class DataboxModel {
 public:
  explicit DataboxModel(uint32_t pcCodePage = 1252, uint32_t hostCodePage = 500);
  ~DataboxModel();
  DataboxModel(const DataboxModel&) = delete;
  DataboxModel& operator=(const DataboxModel&) = delete;

  // The private messages of the control.
  void setData(const uint8_t* bytes, size_t length);
  size_t copyData(uint8_t* buffer, size_t maximum) const;
  // False when the text of that view cannot be made; the view then stays.
  bool setView(int view, int32_t hostCodePage);
  void setCapacity(uint32_t capacity);

  // What a key or a typed character does. False when the control beeps.
  bool key(DataboxKey key);
  bool type(char32_t character);
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // Puts the cursor on a character of the shown text.
  void moveToCharacter(size_t character);
  // Characters per line (a multiple of 3) and lines per page, from the widget's layout.
  void setLayout(size_t charactersPerLine, size_t linesPerPage);

  const std::vector<uint8_t>& data() const { return data_; }
  const std::u16string& text() const { return text_; }
  int view() const { return view_; }
  uint32_t hostCodePage() const { return hostCodePage_; }
  uint32_t pcCodePage() const { return pcCodePage_; }
  uint32_t capacity() const { return capacity_; }
  bool insertMode() const { return insert_; }
  size_t cursor() const { return cursor_; }
  size_t cursorCharacter() const;
  size_t charactersPerLine() const { return perLine_; }
  size_t linesPerPage() const { return perPage_; }
  size_t cursorLine() const { return cursorCharacter() / perLine_; }
  size_t cursorColumn() const { return cursorCharacter() % perLine_; }
  size_t lineCount() const { return text_.size() / perLine_ + 1; }

 private:
  // One shown character: the bytes of the data it stands for.
  struct Unit {
    size_t byte;
    size_t length;
  };
  bool makeText(int view, uint32_t hostCodePage, std::u16string* text, std::vector<Unit>* units) const;
  void remake();
  size_t unitAt(size_t byte) const;
  void moveToCharacterClamped(long character);
  bool removeUnit(size_t unit);
  bool put(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> pcBytes(char32_t character) const;
  char16_t pcCharacter(const uint8_t* bytes, size_t length) const;
  size_t pcCharacterLength(const uint8_t* bytes, size_t available) const;

  int view_ = VIEW_ASCII;
  uint32_t pcCodePage_;
  uint32_t hostCodePage_;
  bool insert_ = false;
  bool readOnly_ = false;
  uint32_t capacity_ = DATABOX_CAPACITY;
  std::vector<uint8_t> data_;
  size_t cursor_ = 0;
  bool lowHalf_ = false;  // the hexadecimal view's cursor on a byte's second digit
  std::u16string text_;
  std::vector<Unit> units_;  // of the shown text, in order; Hex: one per byte
  size_t perLine_ = 48;
  size_t perPage_ = 8;
  iconv_t toUnicode_;
  iconv_t fromUnicode_;
};
