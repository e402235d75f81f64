// The listing of a trace or log file (see listing.h).
#include "trace/formatter/listing.h"

#include <cctype>
#include <cstring>

namespace {

constexpr uint32_t HEADER_SIZE = 128;
constexpr uint32_t RECORD_HEADER_SIZE = 64;
// A record of the minimum length is a header with no data; the maximum leaves 1024 bytes of data.
constexpr uint32_t RECORD_LENGTH_MIN = 64;
constexpr uint32_t RECORD_LENGTH_MAX = 1088;
constexpr uint32_t TEXT_PART = 88;
// Offsets into the data after the record header. Each label takes 4 bytes and its sample 26, so 88
// + 4 = 92 and 92 + 26 = 118, the next label; the last sample ends at 208, where the mark begins.
constexpr uint32_t LABEL_AT[] = {88, 118, 148, 178};
constexpr uint32_t SAMPLE_AT[] = {92, 122, 152, 182};
constexpr uint32_t SAMPLE_BYTES = 26;
constexpr uint32_t MARK_AT = 208;
constexpr uint32_t THREAD_AT = 212;
constexpr uint32_t BLOCK_AT = 222;
constexpr uint32_t BLOCK_BYTES = 104;
// Data must be longer than this before the mark is looked at, which puts the mark, the thread
// number and at least 9 bytes of the block inside the record.
constexpr uint32_t BLOCK_MIN_DATA = 230;

// Control characters become blanks so that a record stays on one line and the columns hold; bytes
// from 0x80 up pass unchanged.
char shown(uint8_t c) { return c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c); }

void appendText(std::string* line, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) *line += shown(bytes[i]);
}

// Two bytes a group of 4 hexadecimal digits, the first byte high; an odd last byte is left out.
void appendHex(std::string* line, const uint8_t* bytes, uint32_t length) {
  char group[8];
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    std::snprintf(group, sizeof group, "%02X%02X", bytes[i], bytes[i + 1]);
    *line += group;
  }
}

// The whole fixed-width field must consist of digits: a blank or sign fails it, and *value is then
// left alone. In base 16, "001F" gives 31.
bool digits(const char* text, uint32_t width, int base, uint64_t* value) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < width; ++i) {
    int c = std::toupper(static_cast<unsigned char>(text[i]));
    int d = std::isdigit(c) ? c - '0' : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    n = n * uint64_t(base) + uint64_t(d);
  }
  *value = n;
  return true;
}

int hexDigit(char c) {
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

}  // namespace

// Reads eight characters that need no terminator. "01004142" gives the letters AB; a pair that is
// not hexadecimal or not alphanumeric makes it false, and letters may then be partly filled.
bool recordPlatformCode(const char* rc, char* letters) {
  if (std::memcmp(rc, "0100", 4) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    int high = hexDigit(rc[4 + 2 * i]), low = hexDigit(rc[5 + 2 * i]);
    if (high < 0 || low < 0) return false;
    letters[i] = static_cast<char>(high * 16 + low);
    if (!std::isalnum(static_cast<unsigned char>(letters[i]))) return false;
  }
  return true;
}

namespace {

// The message goes to standard output, not into the listing, and the code is handed back so that a
// caller can report and return in one statement.
int failed(const char* message, int code) {
  std::fputs(message, stdout);
  return code;
}

}  // namespace

// Builds the fixed columns from the record header's character fields, which lie at fixed offsets
// without terminators. Reads up to byte 61, so the caller must supply the full 64-byte header.
std::string recordPrefix(const uint8_t* header) {
  const char* h = reinterpret_cast<const char*>(header);
  uint64_t entry = 0;
  // An unreadable entry number is printed as 00000 and does not stop the listing.
  if (!digits(h, 4, 16, &entry)) entry = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%05u ", static_cast<unsigned>(entry));
  std::string line = text;
  // The date's three pairs are written in reverse order: 240131 becomes 31-01-24. The time's last
  // two digits come from bytes 60 and 61, apart from the rest.
  const char date[] = {h[12], h[13], '-', h[10], h[11], '-', h[8], h[9]};
  const char time[] = {h[14], h[15], ':', h[16], h[17], ':', h[18], h[19], '.', h[60], h[61]};
  line.append(date, sizeof date) += ' ';
  line.append(time, sizeof time) += ' ';
  line.append(h + 42, 8) += ' ';
  line.append(h + 20, 3) += h[50];
  line += ' ';
  char letters[2];
  // All three branches add exactly eight characters, which keeps the columns after the return code
  // aligned.
  if (std::memcmp(h + 51, "00000000", 8) == 0) {
    line += "      OK";
  } else if (recordPlatformCode(h + 51, letters)) {
    line += "      ";
    line.append(letters, 2);
  } else {
    line.append(h + 51, 8);
  }
  line += ' ';
  // Done once at the end, because the header bytes were appended raw and may hold control
  // characters.
  for (char& c : line) c = shown(static_cast<uint8_t>(c));
  return line;
}

// The length covers the data without the record header. Text mode shows every byte; hex mode shows
// the leading text, up to four labelled samples and, if marked, the thread and block, each cut to
// the data present.
std::string recordBody(const uint8_t* data, uint32_t length, bool hex) {
  std::string line;
  if (!hex) {
    appendText(&line, data, length);
    return line;
  }
  appendText(&line, data, length < TEXT_PART ? length : TEXT_PART);
  for (int area = 0; area < 4; ++area) {
    // For 100 bytes of data the first label is whole, its sample has 8 bytes left and gives 4
    // groups, and the next area at 118 ends the loop.
    if (LABEL_AT[area] >= length) break;
    uint32_t label = length - LABEL_AT[area] < 4 ? length - LABEL_AT[area] : 4;
    appendText(&line, data + LABEL_AT[area], label);
    if (SAMPLE_AT[area] < length) {
      uint32_t left = length - SAMPLE_AT[area];
      appendHex(&line, data + SAMPLE_AT[area], left < SAMPLE_BYTES ? left : SAMPLE_BYTES);
    }
    line += ' ';
  }
  // The length test comes first so that the mark is never read past the end of short data.
  if (length > BLOCK_MIN_DATA && data[MARK_AT] == '#' && data[MARK_AT + 1] == '#') {
    uint32_t thread = 0;
    // Copied rather than read through a pointer, since the position in the buffer promises no
    // alignment. The value is taken in the machine's own byte order.
    std::memcpy(&thread, data + THREAD_AT, sizeof thread);
    char text[32];
    std::snprintf(text, sizeof text, "ThrId: %8.8lX CPRB: ", static_cast<unsigned long>(thread));
    line += text;
    uint32_t left = length - BLOCK_AT;
    appendHex(&line, data + BLOCK_AT, left < BLOCK_BYTES ? left : BLOCK_BYTES);
  }
  return line;
}

// Reads the input forward from its current position, which must be the start of the file. Records
// are listed in file order, so in a wrapped file the oldest need not come first.
int formatListing(FILE* input, FILE* output, bool hex) {
  char header[HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, input) != sizeof header)
    return failed("Error: Trace/Log file is unreadable or invalid\n", LISTING_FAILED);
  bool trace = std::memcmp(header, "ORVTRACE", 8) == 0;
  if (!trace && std::memcmp(header, "ORVLOG  ", 8) != 0)
    return failed("Error: Trace/Log file is unreadable or invalid\n", LISTING_FAILED);
  // A header whose numbers cannot be read would size and place records at random.
  uint64_t recordLength = 0, count = 0, pointer = 0;
  if (!digits(header + 16, 4, 10, &recordLength) || recordLength < RECORD_LENGTH_MIN ||
      recordLength > RECORD_LENGTH_MAX)
    return failed("Error: Record Length in the trace/log file header is invalid\n", LISTING_FAILED);
  bool wrapped = header[52] == '1';
  // A wrapped file has every slot in use, so the header's record count applies. Otherwise the
  // write pointer tells how far records reach.
  if (wrapped && (!digits(header + 8, 8, 10, &count)))
    return failed("Error: Number of Records in the trace/log file header is invalid\n", LISTING_FAILED);
  if (!wrapped) {
    if (!digits(header + 20, 8, 16, &pointer))
      return failed("Error: Write Pointer in the trace/log file header is invalid\n", LISTING_FAILED);
    // The pointer is hexadecimal, while the length and count are decimal: "00000500" is 1280,
    // which with 128-byte records makes 10.
    count = pointer / recordLength;
  }
  if (count == 0) return failed("Error: No trace/log entries to format\n", LISTING_FAILED);
  std::fprintf(output, trace ? "ZAVEL Trace, Trace entries = %li, Wrap = %s, "
                             : "ZAVEL Log, Log entries = %li, Wrap = %s, ",
               static_cast<long>(count), wrapped ? "YES" : "NO");
  std::fprintf(output, "Workgroup = %.8s\n\n", std::string(header + 57, 8).c_str());
  std::fputs("No.   Date     Time        Compo.   Fn E Rc       Requester             Server\n", output);
  std::fputs("---   ----     ----        ------   -- - --       ---------             ------\n", output);
  uint8_t record[RECORD_LENGTH_MAX];
  // Cannot go below zero or beyond the record buffer, because the record length was checked
  // against both limits above.
  uint32_t dataLength = static_cast<uint32_t>(recordLength) - RECORD_HEADER_SIZE;
  for (uint64_t i = 0; i < count; ++i) {
    size_t got = std::fread(record, 1, RECORD_HEADER_SIZE, input);
    // A read error fails the listing, but a file that merely stops short is noted in the listing
    // itself and gets its own return code, with the records so far kept.
    if (got != RECORD_HEADER_SIZE) {
      if (std::ferror(input)) return failed("Error: Error reading trace/log file\n", LISTING_IO_ERROR);
      std::fputs(" ************ Unexpected End of Trace/Log File ************\n", output);
      return LISTING_ENDED_EARLY;
    }
    std::string line = recordPrefix(record);
    got = std::fread(record + RECORD_HEADER_SIZE, 1, dataLength, input);
    if (got != dataLength) {
      // The header columns were already built, so they are still written before the failure is
      // reported.
      std::fputs((line + "\n").c_str(), output);
      return failed("Error: Error reading trace data\n", LISTING_FAILED);
    }
    line += recordBody(record + RECORD_HEADER_SIZE, dataLength, hex) + "\n";
    if (std::fputs(line.c_str(), output) < 0)
      return failed("Error: Error writing formatted trace\n", LISTING_IO_ERROR);
  }
  return LISTING_OK;
}
