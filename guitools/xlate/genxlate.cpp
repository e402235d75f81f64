// Writes the translation tables of orvxlate as C++ data, from the C library's iconv.
// Single-byte tables are completed into bijections (characters the other page lacks are
// paired in byte order), so every byte goes there and back; double-byte characters the
// other page lacks become its substitute.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Asks iconv about one byte or one byte pair at a time, by way of UTF-32, and prints the answers
// as arrays of numbers. main opens the four converters of a page pair, has a builder fill the
// table of each direction, emits both and closes the converters. The builders share nothing but
// these converters, whose shift state convert clears before each string. The table numbers are
// gathered on the way and written last, as an index over the arrays above it.
constexpr uint8_t PC_SUBSTITUTE = 0x1A;
constexpr uint8_t HOST_SUBSTITUTE = 0x3F;
constexpr uint8_t HOST_DB_SUBSTITUTE = 0xFE;
constexpr uint8_t PC_DB_SUBSTITUTE = 0x3F;  // "??"
constexpr uint32_t NONE = 0xFFFFFFFF;
constexpr size_t ROW = 512;

// One conversion of a whole short string; "" when iconv refuses it or leaves it incomplete.
std::string convert(iconv_t cd, const std::string& in, bool* incomplete = nullptr) {
  // A mixed host converter remembers its shift state, and a failed call can leave it shifted, so
  // the state is cleared before each string.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[64];
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out;
  size_t ol = sizeof out;
  if (incomplete) *incomplete = false;
  // A lone lead byte makes iconv fail with EINVAL, a byte that is no character with EILSEQ; isLead
  // rests on this difference.
  if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) {
    if (incomplete) *incomplete = errno == EINVAL;
    return "";
  }
  iconv(cd, nullptr, nullptr, &op, &ol);  // the closing shift-in, if any
  return std::string(out, size_t(op - out));
}

// Four bytes are one character; empty output or two characters give NONE. The number is only
// compared and turned back into the same bytes, so its byte order does not matter.
uint32_t oneCharacter(const std::string& utf32) {
  if (utf32.size() != 4) return NONE;
  uint32_t u;
  std::memcpy(&u, utf32.data(), 4);
  return u;
}

std::string characterText(uint32_t u) { return std::string(reinterpret_cast<const char*>(&u), 4); }

// The host bytes of a character without the shift bytes that frame a double-byte one.
std::string hostBytes(iconv_t toHost, uint32_t u) {
  // A double-byte character comes back as four bytes, 0x0E, the pair and 0x0F. The shift bytes
  // have to go before the caller judges the length, since it accepts exactly two.
  std::string bytes = convert(toHost, characterText(u));
  std::string plain;
  for (char c : bytes)
    if (c != 0x0E && c != 0x0F) plain += c;
  return plain;
}

struct Converters {
  iconv_t pcToU, uToPc, hostToU, uToHost;
};

Converters open(const char* pc, const char* host) {
  Converters c{iconv_open("UTF-32LE", pc), iconv_open(pc, "UTF-32LE"), iconv_open("UTF-32LE", host),
               iconv_open(host, "UTF-32LE")};
  if (c.pcToU == iconv_t(-1) || c.uToPc == iconv_t(-1) || c.hostToU == iconv_t(-1) ||
      c.uToHost == iconv_t(-1)) {
    std::fprintf(stderr, "genxlate: iconv lacks %s or %s\n", pc, host);
    std::exit(1);
  }
  return c;
}

void close(const Converters& c) {
  for (iconv_t cd : {c.pcToU, c.uToPc, c.hostToU, c.uToHost}) iconv_close(cd);
}

bool isLead(const Converters& c, int b) {
  bool incomplete;
  convert(c.pcToU, std::string(1, char(b)), &incomplete);
  return incomplete;
}

// The single-byte pair: pc -> host and host -> pc.
void singleByte(const Converters& c, bool mixed, std::vector<uint8_t>* toHost,
                std::vector<uint8_t>* toPc) {
  uint32_t pcU[256], hostU[256];
  bool pcEligible[256], hostEligible[256];
  for (int b = 0; b < 256; ++b) {
    // In a mixed page the PC's SO and SI controls would read as shift bytes on the host.
    pcEligible[b] = !(mixed && (isLead(c, b) || b == 0x0E || b == 0x0F));
    pcU[b] = pcEligible[b] ? oneCharacter(convert(c.pcToU, std::string(1, char(b)))) : NONE;
    hostEligible[b] = !(mixed && (b == 0x0E || b == 0x0F));
    hostU[b] = hostEligible[b] ? oneCharacter(convert(c.hostToU, std::string(1, char(b)))) : NONE;
  }
  std::map<uint32_t, int> hostOf, pcOf;
  // Running down from 255 lets the lowest byte win when two bytes mean the same character, because
  // it is stored last.
  for (int b = 255; b >= 0; --b) {
    if (hostU[b] != NONE) hostOf[hostU[b]] = b;
    if (pcU[b] != NONE) pcOf[pcU[b]] = b;
  }
  toHost->assign(256, HOST_SUBSTITUTE);
  toPc->assign(256, PC_SUBSTITUTE);
  bool pcDone[256] = {}, hostDone[256] = {};
  for (int b = 0; b < 256; ++b) {
    if (pcU[b] == NONE) continue;
    auto h = hostOf.find(pcU[b]);
    // Only the lowest of several PC bytes for one character takes the match; the others wait for
    // the second pass. The letter A is 0x41 in CP1252 and 0xC1 in IBM500, so toHost[0x41] becomes
    // 0xC1 and toPc[0xC1] becomes 0x41.
    if (h == hostOf.end() || hostDone[h->second] || pcOf[pcU[b]] != b) continue;
    (*toHost)[b] = uint8_t(h->second);
    (*toPc)[h->second] = uint8_t(b);
    pcDone[b] = hostDone[h->second] = true;
  }
  int h = 0;
  // What is left on both sides is paired in rising order, and h does not go back. Were PC bytes
  // 0x80 and 0x82 and host bytes 0x04 and 0x06 left, 0x80 would pair with 0x04 and 0x82 with 0x06.
  // Bytes that are not eligible take no part and keep the substitute.
  for (int b = 0; b < 256; ++b) {
    if (pcDone[b] || !pcEligible[b]) continue;
    while (h < 256 && (hostDone[h] || !hostEligible[h])) ++h;
    if (h == 256) break;
    (*toHost)[b] = uint8_t(h);
    (*toPc)[h] = uint8_t(b);
    pcDone[b] = hostDone[h] = true;
  }
}

// Row 0 tells for each first byte 1 (stands alone) or the row of its second bytes.
std::vector<uint8_t> doubleBytePcToHost(const Converters& c) {
  // Row 1 stays zero and holds no pairs, because the value 1 in row 0 means a byte that stands
  // alone; real rows start at 2.
  std::vector<uint8_t> table(2 * ROW, 0);
  int next = 2;
  for (int b1 = 0; b1 < 256; ++b1) {
    if (!isLead(c, b1)) {
      table[b1] = 1;
      continue;
    }
    table[b1] = uint8_t(next);
    table.resize(size_t(next + 1) * ROW, 0);
    for (int b2 = 0; b2 < 256; ++b2) {
      // An entry is two bytes: the first lead byte has row 2, so its second byte 0x40 lies at 2 *
      // 512 + 64 * 2 = 1152.
      size_t at = size_t(next) * ROW + size_t(b2) * 2;
      std::string pair{char(b1), char(b2)};
      uint32_t u = oneCharacter(convert(c.pcToU, pair));
      std::string host = u == NONE ? "" : hostBytes(c.uToHost, u);
      // A character that is a single byte on the host gets the substitute too, since an entry has
      // to hold two bytes.
      if (host.size() == 2) {
        table[at] = uint8_t(host[0]);
        table[at + 1] = uint8_t(host[1]);
      } else {
        table[at] = table[at + 1] = HOST_DB_SUBSTITUTE;
      }
    }
    ++next;
  }
  return table;
}

// Every first byte has a row here: its own for 0x40 to 0xFE, one substitute row for the rest.
std::vector<uint8_t> doubleByteHostToPc(const Converters& c) {
  std::vector<uint8_t> table(2 * ROW, 0);
  int next = 2;
  // These 191 first bytes take rows 2 to 192 and the substitute row is 193, so a row number still
  // fits in one byte.
  for (int b1 = 0x40; b1 <= 0xFE; ++b1) {
    table[b1] = uint8_t(next);
    table.resize(size_t(next + 1) * ROW, 0);
    for (int b2 = 0; b2 < 256; ++b2) {
      size_t at = size_t(next) * ROW + size_t(b2) * 2;
      // The host converter starts in single-byte mode and reads a pair as one character only
      // between the shift bytes.
      std::string framed{char(0x0E), char(b1), char(b2), char(0x0F)};
      uint32_t u = oneCharacter(convert(c.hostToU, framed));
      std::string pc = u == NONE ? "" : convert(c.uToPc, characterText(u));
      if (pc.size() == 2) {
        table[at] = uint8_t(pc[0]);
        table[at + 1] = uint8_t(pc[1]);
      } else {
        table[at] = table[at + 1] = PC_DB_SUBSTITUTE;
      }
    }
    ++next;
  }
  int substitute = next;
  // resize gives the fill value only to the bytes it adds, so the earlier rows keep theirs and the
  // new row is all substitute.
  table.resize(size_t(substitute + 1) * ROW, PC_DB_SUBSTITUTE);
  for (int b1 = 0; b1 < 256; ++b1)
    if (!table[b1]) table[b1] = uint8_t(substitute);
  return table;
}

void emit(std::FILE* out, int number, const std::vector<uint8_t>& bytes) {
  std::fprintf(out, "const unsigned char TABLE_%d[%zu] = {", number, bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    std::fprintf(out, "%s%u,", i % 32 ? "" : "\n", bytes[i]);
  std::fprintf(out, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: genxlate OUTPUT.cpp\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  std::fprintf(out, "// Generated by genxlate from the C library's iconv.\n");
  // The header's extern declarations give the const index external linkage; without them it would
  // be local to the generated file.
  std::fprintf(out, "#include \"guitools/xlate/xlatetables.h\"\nnamespace {\n");
  struct Single { int toHost, toPc; const char *pc, *host; bool mixed; };
  const Single singles[] = {{100, 101, "CP1252", "IBM500", false}, {120, 121, "CP1254", "IBM500", false},
                            {106, 107, "CP936", "IBM935", true},   {114, 115, "CP950", "IBM937", true},
                            {116, 117, "CP949", "IBM933", true}};
  std::vector<int> numbers;
  for (const Single& s : singles) {
    Converters c = open(s.pc, s.host);
    std::vector<uint8_t> toHost, toPc;
    singleByte(c, s.mixed, &toHost, &toPc);
    emit(out, s.toHost, toHost);
    emit(out, s.toPc, toPc);
    numbers.push_back(s.toHost);
    numbers.push_back(s.toPc);
    close(c);
  }
  struct Double { int toHost, toPc; const char *pc, *host; };
  // CP936 is tabled for two host pages; the row table of orvxlate joins both to the single-byte
  // tables 106 and 107.
  const Double doubles[] = {{108, 109, "CP936", "IBM935"}, {110, 111, "CP936", "IBM1388"},
                            {118, 119, "CP950", "IBM937"}, {112, 113, "CP949", "IBM933"}};
  for (const Double& d : doubles) {
    Converters c = open(d.pc, d.host);
    emit(out, d.toHost, doubleBytePcToHost(c));
    emit(out, d.toPc, doubleByteHostToPc(c));
    numbers.push_back(d.toHost);
    numbers.push_back(d.toPc);
    close(c);
  }
  std::fprintf(out, "}  // namespace\nconst XlateResource XLATE_RESOURCES[] = {\n");
  for (int n : numbers) std::fprintf(out, "  {%d, TABLE_%d, sizeof TABLE_%d},\n", n, n, n);
  std::fprintf(out, "};\nconst size_t XLATE_RESOURCE_COUNT = %zu;\n", numbers.size());
  // fclose writes out what is still buffered, so its failure has to reach the exit status.
  return std::fclose(out) == 0 ? 0 : 1;
}
