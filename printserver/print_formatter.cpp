// The print formatter (see print_formatter.h).
#include "printserver/print_formatter.h"

#include <cstring>

#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"

namespace {

// Rewrites a block of print data for the printer while tracking where printing stands on the form.
// parseData walks the block in steps; each takes a control byte, an escape sequence or a
// character, writes the printer's version of it and returns the bytes taken with a condition that
// may end the walk. Position and tab racks live in port.print and carry over between calls until
// resetPrintPosition starts them anew. At the end parseData may add a form feed or line end, and
// data without room is kept in pos.overflow. checkPrintLine and the message makers position the
// form itself.
constexpr uint8_t ESC = 0x1B, CR = 0x0D, LF = 0x0A, FF = 0x0C, HT = 0x09, VT = 0x0B, BS = 0x08,
                  SI = 0x0F, SO = 0x0E, DC2 = 0x12, DC4 = 0x14, POSITION = 0x06,
                  BOLD_ON = 0x03, BOLD_OFF = 0x04, NEW_LINE = 0x05;
// Vertical movement is counted in 1/216 inch, the same unit as the step count of ESC 'J', so both
// can be added to verticalSteps.
constexpr uint16_t STEPS_PER_INCH = 216;
// Lines per page in the end rule for media other than 'P', whatever page length the form gives.
constexpr uint16_t PAGE_SIZE_OTHER = 84;
constexpr unsigned RACK_BYTES_MAX = TAB_RACK_SIZE + 1;  // positions and the closing zero
// The end rule may still append a line end or form feed after the data filled the buffer.
constexpr size_t END_RESERVE = 2;

// One step of the formatter: what it took of the data and the condition it ends with.
struct Step {
  // Counts bytes of the data, not bytes written. A step that finds no room returns 0, so its
  // element is kept whole for the overflow. Without a condition it must be at least 1, or the loop
  // in parseData would not end.
  size_t taken;
  uint16_t condition;
};

// Working state of one parseData call; port, settings and out belong to the caller. Steps read
// ahead from at but leave it alone: parseData advances it by what each step took.
struct Formatter {
  PortRecord& port;
  const FormatterSettings& settings;
  PrintOutput& out;
  const uint8_t* data;
  size_t length;
  size_t at;
  bool full = false;  // a write did not fit

  // With a capacity of 4,096 the steps may fill 4,094 bytes. Past that limit the result is 0
  // instead of wrapping to a huge number.
  size_t room() const {
    size_t limit = out.capacity > END_RESERVE ? out.capacity - END_RESERVE : 0;
    return out.length < limit ? limit - out.length : 0;
  }
  // The capacity is checked before every write: all or nothing.
  bool put(const uint8_t* bytes, size_t n) {
    if (n > room()) {
      full = true;
      return false;
    }
    std::memcpy(out.data + out.length, bytes, n);
    out.length += n;
    return true;
  }
  bool put1(uint8_t byte) { return put(&byte, 1); }
  // For bytes that the data did not contain; insertedCount keeps them apart from the copied ones.
  bool inserted(const uint8_t* bytes, size_t n) {
    if (!put(bytes, n)) return false;
    port.print.insertedCount = uint16_t(port.print.insertedCount + n);
    return true;
  }
  size_t left() const { return length - at; }
};

// The escape key and its rows, in the key's order.
enum EscapeKind : uint8_t {
  ESC_COPY,          // fixed length, copied
  ESC_VARIABLE_LINE, // '2'
  ESC_TOP_OF_FORM,   // '4'
  ESC_12_CPI,        // ':'
  ESC_LINE_SPACING,  // 'A'
  ESC_VERTICAL_RACK, // 'B'
  ESC_HORIZONTAL_RACK,
  ESC_DEFAULT_RACK,  // 'R'
  ESC_MARGINS,       // 'X'
  ESC_8_LPI,         // '0'
  ESC_COUNTED,       // n + length, copied as it stands
};

// A counted sequence is length plus its own count: ESC 'K' 10 0 is 4 + 10 = 14 bytes, and ESC '['
// 'c' 5 0 is 5 + 5 = 10.
struct EscapeRow {
  char key;
  uint8_t length;  // fixed length, or for ESC_COUNTED the bytes besides n
  EscapeKind kind;
  uint8_t countAt; // ESC_COUNTED: offset of the 16-bit count
  const char* trace;
};

const EscapeRow ESCAPE_TABLE[] = {
    {'2', 2, ESC_VARIABLE_LINE, 0, "0x32 Invoke Variable Line Spacing ( see 0x41 below )"},
    {'4', 2, ESC_TOP_OF_FORM, 0, "0x34 Set Top Of Form"},
    {'6', 2, ESC_COPY, 0, "0x36 Set Character 2 Decode"},
    {'7', 2, ESC_COPY, 0, "0x37 Set Character 1 Decode"},
    {':', 2, ESC_12_CPI, 0, "0x3a Set 12 Cpi"},
    {'A', 3, ESC_LINE_SPACING, 0, "0x41 Set Variable Text Line Spaceing"},
    {'B', 2, ESC_VERTICAL_RACK, 0, "0x42 Set Vertical Tab Rack"},
    {'D', 2, ESC_HORIZONTAL_RACK, 0, "0x44 Set Horizontal Tab Rack"},
    {'R', 2, ESC_DEFAULT_RACK, 0, "0x52 Set Default Tab Rack"},
    {'X', 4, ESC_MARGINS, 0, "0x58 Set Horizontal Margins"},
    {'0', 2, ESC_8_LPI, 0, "0x30 Set 8 Lpi LineSpaceing"},
    {'[', 5, ESC_COUNTED, 3, "0x5b Type 3 Control Code Sequence"},
    {'=', 4, ESC_COUNTED, 2, "0x3d Set Character Image Download"},
    {'K', 4, ESC_COUNTED, 2, "0x4b Set Normal Density Bit Image Graphics"},
    {'L', 4, ESC_COUNTED, 2, "0x4c Set 1/2 Density Bit Image Graphics"},
    {'Y', 4, ESC_COUNTED, 2, "0x59 Set Dual Density Bit Image Graphics"},
    {'Z', 4, ESC_COUNTED, 2, "0x5a Set Quad Density Bit Image Graphics"},
    {'\\', 4, ESC_COUNTED, 2, "0x5c Print All Continous Characters"},
    {'1', 2, ESC_COPY, 0, "0x31 Set 7dot VertSpace'g"},
    {'C', 2, ESC_COPY, 0, "0x43 Not Used"},
    {'E', 2, ESC_COPY, 0, "0x45 Start Emphasized Mode"},
    {'F', 2, ESC_COPY, 0, "0x46 End Emphasized Mode"},
    {'G', 2, ESC_COPY, 0, "0x47 Start NLQ"},
    {'H', 2, ESC_COPY, 0, "0x48 End NLQ"},
    {'T', 2, ESC_COPY, 0, "0x54 End Sub/Superscript"},
    {']', 2, ESC_COPY, 0, "0x5d Reverse Line Feed"},
    {'-', 3, ESC_COPY, 0, "0x2d Set Auto Underscore"},
    {'3', 3, ESC_COPY, 0, "0x33 Graphics Mode Spac'g"},
    {'5', 3, ESC_COPY, 0, "0x35 Set Auto LF on CR"},
    {'I', 3, ESC_COPY, 0, "0x49 Select Print Mode"},
    {'J', 3, ESC_COPY, 0, "0x4a Move Relative Base Line"},
    {'S', 3, ESC_COPY, 0, "0x53 Start sub/superscript"},
    {'U', 3, ESC_COPY, 0, "0x55 Set Print Direction"},
    {'W', 3, ESC_COPY, 0, "0x57 Set Double Wide"},
    {'^', 3, ESC_COPY, 0, "0x5e All Single Chars"},
    {'_', 3, ESC_COPY, 0, "0x5f Overscore"},
};
// A row added or removed must be matched here, or the build stops.
static_assert(sizeof ESCAPE_TABLE / sizeof ESCAPE_TABLE[0] == 36);

const EscapeRow* findEscape(uint8_t key) {
  for (const EscapeRow& row : ESCAPE_TABLE)
    if (uint8_t(row.key) == key) return &row;
  return nullptr;
}

// Control sets: A has 11 entries, B those with some texts of its own and four more.
enum ControlKind : uint8_t {
  CTL_ESCAPE, CTL_CR, CTL_LF, CTL_FF, CTL_HT, CTL_VT, CTL_DC2, CTL_SI, CTL_SO, CTL_DC4, CTL_BS,
  CTL_POSITION, CTL_BOLD_ON, CTL_BOLD_OFF, CTL_NEW_LINE,
};

struct ControlRow {
  uint8_t code;
  ControlKind kind;
  const char* trace;
};

const ControlRow CONTROL_SET_A[] = {
    {ESC, CTL_ESCAPE, "monitorPrintEffects : 0x1b ESC sequence detected"},
    {CR, CTL_CR, "monitorPrintEffects : 0x0d Set Carriage Return"},
    {LF, CTL_LF, "monitorPrintEffects : 0x0a Set Line Feed"},
    {FF, CTL_FF, "monitorPrintEffects : 0x0c Set Form Feed"},
    {HT, CTL_HT, "monitorPrintEffects : 0x09 Set Horizontal Tabulation"},
    {VT, CTL_VT, "monitorPrintEffects : 0x0b Set Vertical Tabulation"},
    {DC2, CTL_DC2, "monitorPrintEffects : 0x12 Set Device Control 2, Restore 10 CPI"},
    {SI, CTL_SI, "monitorPrintEffects : 0x0f Set Shift In to 17 CPI"},
    {SO, CTL_SO, "monitorPrintEffects : 0x0e Set Shift Out to Double-Wide Print"},
    {DC4, CTL_DC4, "monitorPrintEffects : 0x14 Set Device Control 4, Cancel Double-Wide Print"},
    {BS, CTL_BS, "monitorPrintEffects : 0x08 Set Backspace"},
};

const ControlRow CONTROL_SET_B[] = {
    {ESC, CTL_ESCAPE, "monitorPrintEffects : 0x1b Esc sequence detected"},
    {CR, CTL_CR, "monitorPrintEffects : 0x0d Set Carriage Return"},
    {LF, CTL_LF, "monitorPrintEffects : 0x0a Set Line K620 Feed"},
    {FF, CTL_FF, "monitorPrintEffects : 0x0c Set Form Feed"},
    {HT, CTL_HT, "monitorPrintEffects : 0x09 Monitor Horizontal Tab"},
    {VT, CTL_VT, "monitorPrintEffects : 0x0b Monitor Vertical Tab"},
    {DC2, CTL_DC2, "monitorPrintEffects : 0x12 Set DC2, Restore 10 CPI"},
    {SI, CTL_SI, "monitorPrintEffects : 0x0f Set Shift In to 17 CPI"},
    {SO, CTL_SO, "monitorPrintEffects : 0x0e Set Shift Out to Double-Wide Print"},
    {DC4, CTL_DC4, "monitorPrintEffects : 0x14 Set DC4, Cancel Double-Wide Print"},
    {BS, CTL_BS, "monitorPrintEffects : 0x08 Set Backspace"},
    {POSITION, CTL_POSITION, "monitorPrintEffects : 0x06 Set Vertical/Horizontal Alignment"},
    {BOLD_ON, CTL_BOLD_ON, "monitorPrintEffects : 0x03 Set Start Bold Sequence"},
    {BOLD_OFF, CTL_BOLD_OFF, "monitorPrintEffects : 0x04 Set End Bold Sequence"},
    {NEW_LINE, CTL_NEW_LINE, "monitorPrintEffects : 0x05 Set New Line Sequence"},
};

// Null when the chosen set lacks the code; the byte is then copied as it stands. 0x03 to 0x06 have
// rows in set B only.
const ControlRow* findControl(uint8_t code, bool setB) {
  const ControlRow* rows = setB ? CONTROL_SET_B : CONTROL_SET_A;
  size_t count = setB ? std::size(CONTROL_SET_B) : std::size(CONTROL_SET_A);
  for (size_t i = 0; i < count; ++i)
    if (rows[i].code == code) return &rows[i];
  return nullptr;
}

// At 6 lines per inch a line is 216 / 6 = 36 steps, doubled 18. The division drops fractions: 8
// lines doubled give 216 / 16 = 13. A spacing of 0 counts as 6, which also keeps the divisor from
// being zero.
uint16_t stepsPerLine(uint8_t lpi, bool doubled) {
  if (lpi == 0) lpi = 6;
  return uint16_t(STEPS_PER_INCH / (doubled ? 2 * lpi : lpi));
}

void nextLine(PortRecord& port, uint16_t lines) {
  PrintPosition& pos = port.print;
  // The printer's own spacing factor makes every line it moves that many lines high.
  uint16_t factor = port.lineSpacingFactor > 1 ? port.lineSpacingFactor : 1;
  // With a factor of 3 and no doubling, one line feed moves line by 3 and, at 36 steps per line,
  // verticalSteps by 108. Doubled spacing counts two lines for each.
  uint16_t unit = uint16_t((port.form.doubledSpacing ? 2 : 1) * factor);
  pos.line = uint16_t(pos.line + lines * unit);
  pos.verticalSteps += uint32_t(lines) * factor * pos.stepsPerLine;
  port.lineCount = pos.line;
}

// Characters per line and lines per page at the spacing now in force.
void setTolerances(PortRecord& port) {
  PrintPosition& pos = port.print;
  const FormState& form = port.form;
  // The form's length is scaled to the current pitch: 80 characters at 10 per inch become 80 x 12
  // / 10 = 96 at 12. A form pitch of 0 leaves the length as it is. Since parseData calls this
  // before every step, a pitch change applies from the next element on.
  uint16_t chars = form.cpi ? uint16_t(form.lineLength * pos.cpi / form.cpi) : form.lineLength;
  if (chars != pos.charactersPerLine) {
    pos.charactersPerLine = chars;
    traceLine("setCPITolerances : CHANGE - Form Width = %d (Inches), CPI = %d, Nos Of Chars = %d",
              form.cpi ? form.lineLength / form.cpi : 0, pos.cpi, chars);
  }
  // Same scaling for the page: 66 lines at 6 per inch become 88 at 8.
  uint16_t lines = form.lpi ? uint16_t(form.pageLength * pos.lpi / form.lpi) : form.pageLength;
  if (lines != pos.linesPerPage) {
    pos.linesPerPage = lines;
    traceLine("setLPITolerances : CHANGE - Form Lngth = %d (Inches), LPI = %d, Nos Of Lines = %d",
              form.lpi ? form.pageLength / form.lpi : 0, pos.lpi, lines);
  }
}

// The setting for 0x05 alone has no effect with control set B, where CR, 0x05 and 0x04 all end a
// line.
bool isLineEnd(const FormatterSettings& settings, uint8_t c) {
  if (settings.lineEndOnly05 && !settings.controlSetB) return c == NEW_LINE;
  return c == CR || c == NEW_LINE || (settings.controlSetB && c == BOLD_OFF);
}

// The rack of ESC 'B' or 'D': ESC 'R' inserted, the two bytes, each translated position and
// the zero. A rack cut by the data's end or longer than the rack is closed by the server.
Step captureTabRack(Formatter& f, bool vertical) {
  PortRecord& port = f.port;
  const FormState& form = port.form;
  PrintPosition& pos = port.print;
  static const uint8_t RESET[2] = {ESC, 'R'};
  // The caller has seen at least two bytes, so the ESC and its key can be copied without another
  // length test. The reset goes first so that the new rack replaces the old one.
  if (!f.inserted(RESET, 2) || !f.put(f.data + f.at, 2)) return {0, CONDITION_SIZE_OVERFLOW};
  uint8_t* rack = vertical ? pos.verticalTabs : pos.horizontalTabs;
  uint8_t count = 0;
  size_t i = f.at + 2;
  while (i < f.length && f.data[i] != 0 && count < TAB_RACK_SIZE) {
    uint8_t requested = f.data[i];
    unsigned translated;
    if (vertical) {
      traceLine("captureTabRack : Requested VTab Position = %2.2x [Hex]", requested);
      translated = requested + form.initialLine;
      if (form.media == 'P') {
        if (form.stripeForm) translated += form.stripePosition;
        else translated -= 1;
        if (form.foldOrientation == 'H' && form.foldSkip && translated >= form.foldLine)
          translated += form.foldSkip;
        traceLine("captureTabRack : Passbook VTab Position = %2.2x [Hex]", translated & 0xFF);
      }
    } else {
      traceLine("captureTabRack : Requested HTab Position = %2.2x [Hex]", requested);
      translated = requested + form.leftMargin;
      if (form.media == 'P' && form.foldOrientation == 'V' && form.foldSkip &&
          translated >= form.foldLine)
        translated += form.foldSkip;
    }
    // Each position has one byte. Cut to that byte, 256 would turn into 0 and close the rack
    // early.
    if (translated > 0xFF) translated = 0xFF;
    traceLine("captureTabRack : Final Tab Position = %2.2x [Hex]", translated);
    if (!f.put1(uint8_t(translated))) return {0, CONDITION_SIZE_OVERFLOW};
    // The printer gets the translated position, but the server keeps the requested one, because
    // the tab controls compare it with its own line and column counts.
    rack[count++] = requested;
    ++i;
  }
  // Positions past the rack's room go with it: they are never printed.
  while (i < f.length && f.data[i] != 0) ++i;
  static const uint8_t END = 0;
  bool closedByData = i < f.length && f.data[i] == 0;
  // A closing zero from the data is a copied byte; one supplied here counts as inserted.
  if (closedByData ? !f.put1(END) : !f.inserted(&END, 1)) return {0, CONDITION_SIZE_OVERFLOW};
  if (vertical) pos.verticalTabCount = count;
  else pos.horizontalTabCount = count;
  // The skipped positions are part of what was taken, and so is the closing zero if the data had
  // one.
  return {i - f.at + (closedByData ? 1 : 0), 0};
}

Step escapeSequence(Formatter& f) {
  PortRecord& port = f.port;
  PrintPosition& pos = port.print;
  const uint8_t* seq = f.data + f.at;
  // A lone ESC at the end of the data has no key to look up and is handled like an unknown one.
  const EscapeRow* row = f.left() >= 2 ? findEscape(seq[1]) : nullptr;
  if (!row) {
    // Not a sequence: the ESC is copied as a control character.
    if (!f.put1(ESC)) return {0, CONDITION_SIZE_OVERFLOW};
    ++pos.controlCount;
    return {1, 0};
  }
  traceLine("monitorPrintEffects : %s", row->trace);
  size_t need = row->length;
  if (row->kind == ESC_COUNTED) {
    // When even the count is cut off, the impossible size makes the length test below fail.
    // Otherwise the count is read low byte first.
    if (f.left() < size_t(row->countAt) + 2) need = SIZE_MAX;
    else need += seq[row->countAt] | (seq[row->countAt + 1] << 8);
  }
  if (row->kind != ESC_VERTICAL_RACK && row->kind != ESC_HORIZONTAL_RACK && need > f.left()) {
    // Nothing of a cut sequence is written, because the printer would take the following bytes as
    // the rest of it. The remaining data counts as taken, so it does not become overflow.
    traceLine("processDataStream : Sequence exceeds the data - Quit");
    return {f.left(), CONDITION_LINE_TRUNCATED};
  }
  ++pos.controlCount;
  switch (row->kind) {
    case ESC_VARIABLE_LINE:
      // parseData clears the flag at its start, so the line spacing is sent ahead of the first
      // such sequence in each block and not repeated for later ones.
      if (!pos.variableSpacing) {
        static const uint8_t SPACING[3] = {ESC, 'A', 0x0A};
        if (!f.inserted(SPACING, 3)) return {0, CONDITION_SIZE_OVERFLOW};
        pos.variableSpacing = true;
        pos.stepsPerLine = 12 * STEPS_PER_INCH / 72;
      }
      break;
    case ESC_TOP_OF_FORM:
      pos.line = 0;
      pos.verticalSteps = 0;
      break;
    case ESC_12_CPI:
      pos.cpi = 12;
      break;
    case ESC_LINE_SPACING:
      // The operand is in 1/72 inch, three steps each: 10 gives 30 steps.
      pos.stepsPerLine = uint16_t(seq[2] * STEPS_PER_INCH / 72);
      break;
    case ESC_VERTICAL_RACK:
    case ESC_HORIZONTAL_RACK:
      return captureTabRack(f, row->kind == ESC_VERTICAL_RACK);
    case ESC_DEFAULT_RACK:
      pos.verticalTabCount = pos.horizontalTabCount = 0;
      break;
    case ESC_MARGINS:
      // Other printers do not get this sequence: it is taken and counted as a control, but neither
      // written nor stored in the form.
      if (port.realPrinterId != 240 && port.realPrinterId != 64) return {need, 0};
      port.form.leftMargin = seq[2];
      port.form.rightMargin = seq[3];
      break;
    case ESC_8_LPI:
      pos.lpi = 8;
      pos.stepsPerLine = stepsPerLine(8, port.form.doubledSpacing);
      break;
    case ESC_COPY:
    case ESC_COUNTED:
      break;
  }
  // The sequences that broke out of the switch are copied unchanged; here only the server's own
  // record was updated.
  if (!f.put(seq, need)) return {0, CONDITION_SIZE_OVERFLOW};
  return {need, 0};
}

// A new line, CR LF, inserted by the server.
bool insertNewLine(Formatter& f) {
  static const uint8_t CRLF[2] = {CR, LF};
  if (!f.inserted(CRLF, 2)) return false;
  f.port.print.column = 0;
  nextLine(f.port, 1);
  return true;
}

// 0x06 flags offset (control set B).
Step setPosition(Formatter& f) {
  PortRecord& port = f.port;
  PrintPosition& pos = port.print;
  // The code needs its flags and offset bytes; if the data ends before them, the rest is dropped
  // and the block ends as truncated.
  if (f.left() < 3) {
    traceLine("processDataStream : Sequence exceeds the data - Quit");
    return {f.left(), CONDITION_LINE_TRUNCATED};
  }
  ++pos.controlCount;
  uint8_t flags = f.data[f.at + 1], offset = f.data[f.at + 2];
  bool horizontal = flags & 0x04, absolute = flags & 0x08, steps = flags & 0x10;
  // The horizontal flag wins over the step flag; only a vertical move can be made in steps.
  if (horizontal || !steps) {
    unsigned current = horizontal ? pos.column : pos.line;
    // Relative example: column 5 with offset 10 gives 15, an absolute offset of 10 gives 10.
    unsigned target = absolute ? offset : current + offset;
    if (absolute && target == current) {
      traceLine("ucSetPosition : Abs Tab request filtered out - Doc at Initial Line or Char");
      return {3, 0};
    }
    // The target must fit one rack byte, and 0 would close the rack, so such a request is taken
    // without any output.
    if (target == 0 || target > 0xFF) {
      traceLine("usSetPosition : ZERO tab position");
      return {3, 0};
    }
    // The move is made by tabbing: clear the racks, set a rack with the target as its single stop,
    // then tab to it. The three source bytes are not copied.
    const uint8_t msg[7] = {ESC, 'R', ESC, uint8_t(horizontal ? 'D' : 'B'), uint8_t(target), 0x00,
                            horizontal ? HT : VT};
    if (!f.inserted(msg, sizeof msg)) return {0, CONDITION_SIZE_OVERFLOW};
    if (horizontal) {
      pos.column = uint16_t(target);
    } else {
      nextLine(port, uint16_t(target > pos.line ? target - pos.line : 0));
      pos.line = uint16_t(target);
    }
    return {3, 0};
  }
  if (offset == 0) {
    traceLine("usSetPosition : ZERO tab position");
    return {3, 0};
  }
  const uint8_t msg[3] = {ESC, 'J', offset};
  if (!f.inserted(msg, sizeof msg)) return {0, CONDITION_SIZE_OVERFLOW};
  pos.verticalSteps += offset;
  return {3, 0};
}

Step controlEffect(Formatter& f, const ControlRow& row) {
  PortRecord& port = f.port;
  PrintPosition& pos = port.print;
  uint8_t c = f.data[f.at];
  if (row.kind != CTL_ESCAPE) traceLine("%s", row.trace);
  // Any control ends the state after a tab, so the flag is saved before clearing; only a backspace
  // directly behind the tab still sees it.
  bool wasAfterTab = pos.afterTab;
  pos.afterTab = false;
  switch (row.kind) {
    case CTL_ESCAPE:
      traceLine("%s", row.trace);
      return escapeSequence(f);
    case CTL_POSITION:
      return setPosition(f);
    case CTL_BOLD_ON:
    case CTL_BOLD_OFF: {
      // One data byte becomes three, so two are counted as inserted. The 0x03 or 0x04 itself is
      // not written.
      const uint8_t msg[3] = {ESC, 'W', uint8_t(row.kind == CTL_BOLD_ON ? 1 : 0)};
      if (!f.put(msg, 3)) return {0, CONDITION_SIZE_OVERFLOW};
      ++pos.controlCount;
      pos.insertedCount = uint16_t(pos.insertedCount + 2);
      pos.doubleWidth = row.kind == CTL_BOLD_ON;
      return {1, 0};
    }
    case CTL_NEW_LINE:
      ++pos.controlCount;
      if (pos.linesPerPage && pos.line + 1u >= pos.linesPerPage) {
        traceLine("usAddNewLine : Size Overflow Detected!");
        return {1, CONDITION_SIZE_OVERFLOW};
      }
      if (!insertNewLine(f)) return {0, CONDITION_SIZE_OVERFLOW};
      pos.lineOverrun = false;
      return {1, 0};
    case CTL_SI: {
      // DC2 returns to 10 characters per inch before SI selects 17. Two bytes replace one, so one
      // is inserted.
      const uint8_t msg[2] = {DC2, SI};
      if (!f.put(msg, 2)) return {0, CONDITION_SIZE_OVERFLOW};
      ++pos.controlCount;
      ++pos.insertedCount;
      pos.cpi = 17;
      return {1, 0};
    }
    default:
      break;
  }
  // Controls that write something else have returned by now. The rest are copied first, then their
  // effect on the position is recorded.
  if (!f.put1(c)) return {0, CONDITION_SIZE_OVERFLOW};
  ++pos.controlCount;
  switch (row.kind) {
    case CTL_CR:
      // A line cut at a CR-only line end is over: the next line starts whole.
      pos.column = 0;
      pos.lineOverrun = false;
      break;
    case CTL_LF:
      nextLine(port, 1);
      // A plain line feed keeps the column; only when the line was cut does it also start the next
      // one at column 0.
      if (pos.lineOverrun) {
        pos.column = 0;
        pos.lineOverrun = false;
      }
      break;
    case CTL_FF:
      // The form feed is already written, and its condition stops the walk in parseData.
      return {1, assertEOD(port)};
    case CTL_HT:
      // The first stop beyond the current column is used; if there is none, the column stays. This
      // relies on the stops being in rising order.
      for (uint8_t i = 0; i < pos.horizontalTabCount; ++i) {
        if (pos.horizontalTabs[i] > pos.column) {
          pos.tabColumnBefore = pos.column;
          pos.afterTab = true;
          pos.column = pos.horizontalTabs[i];
          break;
        }
      }
      break;
    case CTL_VT:
      for (uint8_t i = 0; i < pos.verticalTabCount; ++i) {
        if (pos.verticalTabs[i] > pos.line) {
          uint32_t steps = uint32_t(pos.verticalTabs[i] - pos.line) * pos.stepsPerLine;
          // ESC 'J' carries its steps in one byte, so a longer move is split: 10 lines of 36 steps
          // are 360, sent as 255 and 105.
          while (steps > 0) {
            uint8_t n = uint8_t(steps > 0xFF ? 0xFF : steps);
            const uint8_t msg[3] = {ESC, 'J', n};
            if (!f.inserted(msg, 3)) return {0, CONDITION_SIZE_OVERFLOW};
            steps -= n;
          }
          nextLine(port, uint16_t(pos.verticalTabs[i] - pos.line));
          pos.line = pos.verticalTabs[i];
          break;
        }
      }
      break;
    case CTL_DC2:
      pos.cpi = 10;
      break;
    case CTL_SO:
      pos.doubleWidth = true;
      break;
    case CTL_DC4:
      pos.doubleWidth = false;
      break;
    case CTL_BS:
      // From column 3, a tab to 10 followed by a backspace returns to 3, not to 9. At column 0 a
      // backspace moves nothing.
      if (wasAfterTab) pos.column = pos.tabColumnBefore;
      else if (pos.column > 0) --pos.column;
      break;
    default:
      break;
  }
  return {1, 0};
}

bool lineLengthCheck(const PortRecord& port) {
  const PrintPosition& pos = port.print;
  // Columns count characters, and a double-width one fills two places: a line of 80 holds 40 of
  // them.
  uint16_t limit = pos.doubleWidth ? pos.charactersPerLine / 2 : pos.charactersPerLine;
  if (pos.column < limit) return false;
  traceLine("lineLengthCheck : Line Overrun Detected");
  traceLine(" Chars = %2.2x [HEX] Slice Position = %2.2x [HEX ] Linelength = %2.2x [HEX] Slice Length = %2.2x [HEX ] ",
            pos.column, pos.column, limit, limit);
  return true;
}

Step graphicCharacter(Formatter& f) {
  PortRecord& port = f.port;
  PrintPosition& pos = port.print;
  const FormState& form = port.form;
  if (lineLengthCheck(port)) {
    if (!form.autoNewLine) {
      pos.lineOverrun = true;
      // The text beyond the line is skipped up to the line end, which is left for the next step so
      // that its control effect still happens. The current byte is never a line end, so at least
      // one byte is taken.
      for (size_t i = f.at; i < f.length; ++i) {
        uint8_t c = f.data[i];
        if (c == CR || c == LF || isLineEnd(f.settings, c)) {
          traceLine("processDataStream : Line Truncated .. EOL Found in Line");
          return {i - f.at, 0};
        }
      }
      traceLine("processDataStream : Line Truncated .. Quit");
      return {f.left(), CONDITION_LINE_TRUNCATED};
    }
    traceLine("processDataStream : Insert AutoNewLine");
    // This comes before the fold test, since the new line may be the one that reaches the fold.
    // The current character then starts it.
    if (!insertNewLine(f)) return {0, CONDITION_SIZE_OVERFLOW};
  }
  if (form.media == 'P' && form.foldSkip) {
    if (form.foldOrientation == 'H' && !pos.foldPassed && pos.line >= form.foldLine) {
      traceLine("skipHFold : Add Skip %2.2x Lines", form.foldSkip);
      uint8_t lines[255];
      std::memset(lines, LF, form.foldSkip);
      if (!f.inserted(lines, form.foldSkip)) return {0, CONDITION_SIZE_OVERFLOW};
      nextLine(port, form.foldSkip);
      pos.foldPassed = true;
    } else if (form.foldOrientation == 'V' && pos.column == form.foldLine && form.foldLine) {
      // The test is for the exact column, so the blanks go in once per pass: fold 40 with skip 4
      // moves the column to 44.
      traceLine("skipVFold : Add Skip %2.2x Characters", form.foldSkip);
      uint8_t blanks[255];
      std::memset(blanks, ' ', form.foldSkip);
      if (!f.inserted(blanks, form.foldSkip)) return {0, CONDITION_SIZE_OVERFLOW};
      pos.column = uint16_t(pos.column + form.foldSkip);
    }
  }
  if (!f.put1(f.data[f.at])) return {0, CONDITION_SIZE_OVERFLOW};
  ++pos.graphicCount;
  ++pos.column;
  pos.afterTab = false;
  return {1, 0};
}

Step processDataStream(Formatter& f) {
  uint8_t c = f.data[f.at];
  // A zero byte is treated as a printable character here, so it takes up a column.
  if (c < 0x20 && c != 0) {
    const ControlRow* row = findControl(c, f.settings.controlSetB);
    Step step{1, 0};
    if (row) {
      step = controlEffect(f, *row);
    } else {
      // A control without a row is passed on unchanged and does not move the position.
      if (!f.put1(c)) return {0, CONDITION_SIZE_OVERFLOW};
      ++f.port.print.controlCount;
    }
    // The line end a cut line was skipped to ends that line, whatever its own effect (0x04
    // of control set B, 0x05 under /X), as a CR does: the next line starts whole.
    PrintPosition& pos = f.port.print;
    if (step.taken && pos.lineOverrun && isLineEnd(f.settings, c)) {
      pos.column = 0;
      pos.lineOverrun = false;
    }
    return step;
  }
  return graphicCharacter(f);
}

bool endsWithLineEnd(const FormatterSettings& settings, const uint8_t* data, size_t length) {
  size_t end = length;
  // "AB" CR LF is judged by its CR and ends a line; "AB" LF is judged by the B and does not.
  if (end > 0 && data[end - 1] == LF) --end;  // a final LF is looked through
  return end > 0 && isLineEnd(settings, data[end - 1]);
}

uint16_t appendEodOrAnl(Formatter& f) {
  PortRecord& port = f.port;
  PrintPosition& pos = port.print;
  const FormState& form = port.form;
  traceLine("realLineCount : Actual Line = %d", pos.line);
  // Only a 'P' form is held to its own page length.
  uint16_t pageSize = form.media == 'P' ? pos.linesPerPage : PAGE_SIZE_OTHER;
  if (pos.line < pageSize) {
    if (form.warningLine && pos.line >= form.warningLine) {
      traceLine("appendEod_or_Anl : Warning Line Exceeded");
      // The warning is repeated for each block that ends at or past this line, and no line end is
      // added then. The state is only raised, so a later stage is kept.
      if (pos.eodState < 1) pos.eodState = 1;
      return CONDITION_WARNING_LINE;
    }
    // The output is checked rather than the data, so a line end inserted by the server counts too.
    if (f.out.length >= 2 && f.out.data[f.out.length - 2] == CR && f.out.data[f.out.length - 1] == LF) {
      traceLine("appendEod_or_Anl : CRLF already at end of print stream");
    } else if (form.autoNewLine) {
      traceLine("appendEod_or_Anl : Insert AutoNewLine");
      static const uint8_t CRLF[2] = {CR, LF};
      // The reserve kept by every other write holds these two bytes.
      std::memcpy(f.out.data + f.out.length, CRLF, 2);
      f.out.length += 2;
      pos.insertedCount = uint16_t(pos.insertedCount + 2);
      pos.column = 0;
      nextLine(port, 1);
    } else {
      traceLine("appendEod_or_Anl : No conditions asserted");
    }
    return 0;
  }
  traceLine("appendEod_or_Anl : EOD Line Exceeded");
  // Exactly at the page size the data is printed and followed by a form feed. Past it, the whole
  // output is discarded, including what stood there before this block, and only the form feed goes
  // out.
  if (pos.line > pageSize) {
    traceLine("appendEod_or_Anl : Attempt to print after EOD ");
    pos.eodState = 3;
    f.out.length = 0;
  }
  f.out.data[f.out.length++] = FF;
  ++pos.insertedCount;
  return assertEOD(port);
}

}  // namespace

FormatterSettings formatterSettings(const PortRecord& port) {
  const ServerOptions& options = printerServer().options;
  // The values are matched to the struct's fields by position, so a change in the field order must
  // be made here too.
  return {port.printerType == '4', options.topaRems, options.noAutoNewLine};
}

void resetPrintPosition(PortRecord& port) {
  PrintPosition& pos = port.print;
  // The whole record is replaced, so tab racks, end state and kept overflow data go with the old
  // position. The form must be set beforehand, because the pitch and line spacing are taken from
  // it.
  pos = PrintPosition{};
  pos.cpi = port.form.cpi;
  pos.lpi = port.form.lpi;
  pos.stepsPerLine = stepsPerLine(pos.lpi, port.form.doubledSpacing);
  port.lineCount = 0;
}

uint16_t assertEOD(PortRecord& port) {
  traceLine("assertEOD : EOD Detected");
  // State 3, set when printing ran past the page, survives this.
  if (port.print.eodState < 2) port.print.eodState = 2;
  port.documentPresent = false;
  port.endOfDocument = true;
  port.transactionCount = 0;
  // Returned so that callers can pass the end of the document straight on as their own condition.
  return CONDITION_END_OF_DOCUMENT;
}

uint16_t parseData(PortRecord& port, const FormatterSettings& settings, PrintOutput& out,
                   const uint8_t* data, size_t length) {
  PrintPosition& pos = port.print;
  traceLine("parseData : Begin Line = %2.2x [Hex] and Vertical Position = %2.2x [Hex]", pos.line,
            unsigned(pos.verticalSteps));
  // The counts cover this block only; the line and column go on from the previous one.
  pos.graphicCount = pos.controlCount = pos.insertedCount = 0;
  pos.variableSpacing = false;
  // Later writes at the end rely on the two reserved bytes, so an output without them is refused
  // before any data is taken.
  if (out.capacity < END_RESERVE || out.length > out.capacity - END_RESERVE)
    return CONDITION_SIZE_OVERFLOW;
  Formatter f{port, settings, out, data, length, 0};
  uint16_t condition = 0;

  if (port.form.media == 0) {
    for (; f.at < length; ++f.at) {
      if (!f.put1(data[f.at])) {
        condition = CONDITION_SIZE_OVERFLOW;
        break;
      }
      ++pos.graphicCount;
      // On unformatted media the bytes pass through uninterpreted, and only a form feed ends the
      // document. One at offset 10 is copied without doing so.
      if (data[f.at] == FF && f.at != 10) {
        ++f.at;
        condition = assertEOD(port);
        break;
      }
    }
  } else {
    while (f.at < length) {
      setTolerances(port);
      Step step = processDataStream(f);
      // Added even when the step ended with a condition, because the overflow copy below starts at
      // this point.
      f.at += step.taken;
      condition = step.condition;
      // A failed write outranks whatever condition the step reported.
      if (f.full) condition = CONDITION_SIZE_OVERFLOW;
      if (condition) break;
    }
  }
  traceLine("parseData : ANL Test - EOD Detected = %2.2x AutoNewLine = %2.2x", pos.eodState,
            port.form.autoNewLine);

  if (condition == CONDITION_SIZE_OVERFLOW) {
    if (f.at < length) {
      traceLine("parseData : Overflow Buffer contains data");
      // Starts with the element that found no room and replaces what an earlier block left here.
      pos.overflow.assign(data + f.at, data + length);
    } else {
      traceLine("parseData : No overflowdata to copy");
    }
    // The steps stop two bytes short of the capacity, so this byte fits even in a full output. The
    // caller then sees an end of document instead of the size overflow.
    out.data[out.length++] = FF;
    ++pos.insertedCount;
    condition = assertEOD(port);
  } else if (condition == 0 && port.form.media != 0 && port.form.media != 'J' &&
             (pos.eodState < 2 || port.printerId == 25 || port.printerId == 64)) {
    // Reached only if no condition stopped the walk. Once the document has ended, the end rule is
    // left out, except for printers 25 and 64.
    traceLine("parseData : No EOD in Data Stream, and Not a Journal");
    if (endsWithLineEnd(settings, data, length)) {
      traceLine("parseData : Assert EOD or ANL inhibited - Line Termination Characters at End of Data Stream");
    } else {
      traceLine("parseData : No Line Termination Characters");
      // A page of 0 lines has no limit. The setting that suppresses the end rule works only with
      // control set B and while the page is not full.
      bool withinPage = pos.linesPerPage == 0 || pos.line < pos.linesPerPage;
      if (pos.graphicCount == 0 || (settings.noEodAtEnd && settings.controlSetB && withinPage))
        traceLine("parseData : Assert EOD or ANL inhibited - Only Cntrl Chars or /S argument selected");
      else
        condition = appendEodOrAnl(f);
    }
  }
  traceLine("parseData : Finished. Graphic Characters      = %2.2x [Hex]", pos.graphicCount);
  traceLine("parseData : Finished. Control Characters      = %2.2x [Hex]", pos.controlCount);
  traceLine("parseData : Finished. Extra (Inserted) Chars  = %2.2x [Hex]", pos.insertedCount);
  return condition;
}

bool makeESKJMsg(PrintOutput& out, uint8_t steps) {
  traceLine("makeESKJMsg : Position to  %2.2x Step", steps);
  // These makers may use the full capacity, unlike the formatter's steps, which keep two bytes
  // back. Without room nothing is written.
  if (out.capacity - out.length < 3) return false;
  const uint8_t msg[3] = {ESC, 'J', steps};
  std::memcpy(out.data + out.length, msg, 3);
  out.length += 3;
  return true;
}

bool makeTabMsg(PrintOutput& out, uint8_t line, uint8_t steps) {
  traceLine("makeTabMsg : Position to  %2.2x Line, %2.2x Step Adjustment %2.2x Line %2.2x Step", line,
            steps, line, steps);
  if (out.capacity - out.length < 11) return false;
  // Sets a vertical rack with line as its only stop, tabs there, then moves on by steps.
  // checkPrintLine counts these 11 bytes as added by the server, so a change in length must be
  // made there too.
  const uint8_t msg[11] = {ESC, 'R', ESC, 'B', line, 0x00, VT, ESC, 'J', steps, 0x00};
  std::memcpy(out.data + out.length, msg, sizeof msg);
  out.length += sizeof msg;
  traceLine("makeTabMsg : Start Line set to %2.2x", line);
  return true;
}

bool makePosnMsg(PrintOutput& out, uint8_t line, uint8_t steps) {
  traceLine("makePosnMsg : Position to  %2.2x Line, %2.2x Step Adjustment %2.2x Line %2.2x Step", line,
            steps, line, steps);
  if (out.capacity - out.length < 10) return false;
  // The length field 5, 0 covers the five bytes behind it, which makes 10 in all; line and steps
  // come last.
  const uint8_t msg[10] = {ESC, '[', 'c', 5, 0, 0x02, 0x34, 0x02, line, steps};
  std::memcpy(out.data + out.length, msg, sizeof msg);
  out.length += sizeof msg;
  traceLine("makePosnMsg : Start Line set to %2.2x", line);
  return true;
}

// False means only that the message had no room; true also covers the cases where nothing had to
// be sent. The stripe and eject flags are read but not cleared here.
bool checkPrintLine(PortRecord& port, PrintOutput& out) {
  const FormState& form = port.form;
  if (form.media != 'P' && form.media != 'C') {
    traceLine("fprPositionState : Journal or Unformatted Media - inhibit line offset");
    return true;
  }
  if (port.atStripePosition) {
    // A stripe read or encode moved the form: back to where printing stands.
    traceLine("checkPrintLine : Form Located at REMS Position - Return to PrintLine");
    uint8_t line = uint8_t(port.print.line ? port.print.line : form.initialLine);
    if (!makeTabMsg(out, line, form.initialStep)) return false;
    port.print.line = line;
    port.serverAddedBytes = uint16_t(port.serverAddedBytes + 11);
    return true;
  }
  // While printing continues on the same form the printer is already in place, and another move
  // would displace the text. Only an ejected form or the very first print needs one.
  bool first = port.transactionCount == 0 && port.print.line == 0;
  if (!port.mediaEjected && !first) return true;
  traceLine(port.mediaEjected ? "checkPrintLine : Form was Ejected - Return to PrintLine"
                              : "checkPrintLine : Initial Form Position");
  if (form.initialLine == 0 && form.initialStep == 0) return true;
  if (!makeTabMsg(out, form.initialLine, form.initialStep)) return false;
  // Counting starts at the line the printer was sent to, and a line above 0 keeps the next call
  // from taking the form as new.
  port.print.line = form.initialLine;
  port.serverAddedBytes = uint16_t(port.serverAddedBytes + 11);
  return true;
}
