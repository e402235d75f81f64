// Code pages, the host/PC translation, country information and case mapping.
#include "portability/codepages.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "codepages/tables.h"
#include "host/errors.h"
#include "host/registry.h"

namespace {

constexpr uint32_t ERROR_COUNTRY_INFO_FAILED = 397;  // the locale could not be read
constexpr uint32_t ERROR_COUNTRY_INFO_LENGTH = 399;
constexpr uint32_t ERROR_INVALID_CODE_PAGE = 472;
constexpr uint32_t ERROR_CP_BUFFER_SHORT = 473;
constexpr uint32_t ERROR_COUNTRY_NOT_SUPPORTED = 476;
constexpr const char* MACHINE = "HKEY_LOCAL_MACHINE";

// DosQueryCp probes these in this order, so the list sets both the order of its answer and its
// limit: an installed page missing here is reported only when it is the OEM page.
const uint32_t KNOWN_CODE_PAGES[] = {37,  437,  500,  850,  852,  855,  857,  860,  861,  863,  865,
                                     866, 869,  875,  1026, 1250, 1251, 1252, 1253, 1254, 10000};

std::atomic<uint32_t> processCodePage{0};  // 0: the OEM code page

// A registry text value as a number; 0 when missing or not a number.
uint32_t numberValue(const char* name) {
  char text[32] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text for
  // strtoul when the stored value has no terminator.
  uint32_t type = 0, size = sizeof text - 1;
  if (hostRegGetValue(MACHINE, CODE_PAGE_KEY, name, &type, text, &size) != 0) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // Text after the digits is ignored, so "850x" gives 850, while "70000" is over 0xFFFF and gives
  // 0, the same answer as a missing value.
  return end != text && value <= 0xFFFF ? uint32_t(value) : 0;
}

// The installed code pages: a value named by the number, with more than one byte of data.
bool installed(uint32_t codePage) {
  char name[16], data[64];
  std::snprintf(name, sizeof name, "%u", codePage);
  uint32_t type = 0, size = sizeof data;
  uint32_t rc = hostRegGetValue(MACHINE, CODE_PAGE_KEY, name, &type, data, &size);
  // An empty text has only its terminator, a size of 1, so a page that is named without data does
  // not count.
  return (rc == 0 || rc == 234) && size > 1;
}

// The locale of the user's environment; one that is not installed reads as "C", as it does
// for every C program. Null only when not even that can be made.
locale_t userLocale() {
  // Made on the first call and kept for the life of the process, so a later change of the
  // environment's locale is not seen. No caller may free it.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", locale_t(0));
    return l ? l : newlocale(LC_ALL_MASK, "C", locale_t(0));
  }();
  return loc;
}

// Next code point of UTF-8 text (U+FFFD for a broken sequence).
uint32_t nextCodePoint(const unsigned char*& p) {
  uint32_t c = *p++;
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (c >= 0x80 && !more) return 0xFFFD;
  // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // following bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  if (more) c &= 0x3F >> more;
  for (int i = 0; i < more; ++i) {
    // The byte that breaks the sequence is not consumed. It may be the terminator, and stepping
    // over it would take the caller past the end of the text.
    if ((*p & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (*p++ & 0x3F);
  }
  return c;
}

// A locale text (at most 9 characters, as the system reads 10 with the terminator) in the
// OEM code page, into a field; terminated only when it is shorter than the field.
void putText(const char* utf8, const char* fallback, char* field, size_t size) {
  if (!utf8 || !*utf8) utf8 = fallback;
  const CodePageTable* table = codePageTable(oemCodePage());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
  std::memset(field, 0, size);
  // The loop counts characters, not UTF-8 bytes, since each code point becomes one byte of the OEM
  // page; one that has no place there becomes '?'.
  for (size_t n = 0; *p && n < 9; ++n) {
    uint32_t c = nextCodePoint(p);
    uint8_t byte = '?';
    if (c < 0x80)
      byte = uint8_t(c);
    else if (!table || c > 0xFFFF || !codePageByte(*table, uint16_t(c), &byte))
      byte = '?';
    if (n < size) field[n] = char(byte);
  }
}

// The separator between the first two fields of a date or time format.
const char* separatorOf(const char* format, const char* fallback) {
  // The result lives in this buffer until the thread's next call, so a caller has to use it up
  // before asking for another separator.
  static thread_local char separator[8];
  for (const char* p = format; p && *p; ++p) {
    if (*p != '%' || !p[1]) continue;
    const char* q = p + 2;
    size_t n = 0;
    while (q[n] && q[n] != '%' && n < sizeof separator - 1) ++n;
    // "%d.%m.%Y" gives "." and "%H:%M" gives ":". When nothing stands between the conversions, or
    // no second one follows as in "%r", the fallback is given.
    if (n == 0 || !q[n]) return fallback;
    std::memcpy(separator, q, n);
    separator[n] = '\0';
    return separator;
  }
  return fallback;
}

// Gives 0 for month first, 1 for day first and 2 for year first, from the order of the
// conversions: "%m/%d/%y" is 0, "%d.%m.%Y" is 1, "%Y-%m-%d" is 2. A format in which one of the
// three is not found counts as 0.
uint32_t dateFormatOf(const char* format) {
  if (!format) return 0;
  if (std::strstr(format, "%F")) return 2;
  const char* d = std::strstr(format, "%d");
  const char* m = std::strstr(format, "%m");
  const char* y = std::strstr(format, "%y");
  if (!y) y = std::strstr(format, "%Y");
  if (!d || !m || !y) return 0;
  if (y < m && m < d) return 2;
  return d < m ? 1 : 0;
}

// The country number is the international telephone prefix of the locale, for example 49 for a
// German one. A locale without a prefix, such as "C", gives 1.
uint32_t currentCountry() {
  locale_t loc = userLocale();
  if (!loc) return 1;
  const char* prefix = nl_langinfo_l(_NL_TELEPHONE_INT_PREFIX, loc);
  uint32_t country = prefix ? uint32_t(std::strtoul(prefix, nullptr, 10)) : 0;
  return country ? country : 1;
}

// A code page of 0 in the country record means the OEM page. The caller must look at known before
// it uses the table, which is null for a page that has none.
const CodePageTable* upperTableFor(const CountryCode* country, bool* known) {
  uint32_t cp = country && country->codePage ? country->codePage : oemCodePage();
  const CodePageTable* table = codePageTable(cp);
  *known = table != nullptr;
  return table;
}

}  // namespace

// The registry is read on each call and nothing is cached, so a changed value takes effect at
// once; a value of 0 falls back to the default too.
uint32_t oemCodePage() {
  uint32_t value = numberValue("OEMCP");
  return value ? value : DEFAULT_OEM_CODE_PAGE;
}

// length is in bytes and each page takes four, so 10 bytes hold two pages. The first slot is the
// OEM page and the installed ones follow; a list cut short by the room still returns 0, with
// outLength giving the bytes filled.
uint32_t DosQueryCp(uint32_t length, uint32_t* codePages, uint32_t* outLength) {
  if (length < 4 || !codePages) {
    if (outLength) *outLength = 0;
    return ERROR_CP_BUFFER_SHORT;
  }
  uint32_t room = length / 4, count = 0;
  codePages[count++] = oemCodePage();
  if (hostRegKeyExists(MACHINE, CODE_PAGE_KEY))
    for (uint32_t cp : KNOWN_CODE_PAGES) {
      if (count == room) break;
      // The OEM page is not left out here, so when it is installed it appears twice: in the first
      // slot and again in its place in the list.
      if (installed(cp)) codePages[count++] = cp;
    }
  if (outLength) *outLength = count * 4;
  return 0;
}

uint32_t DosSetProcessCp(uint32_t codePage) {
  // The console of the platform is a byte stream: a page counts when it has a table.
  if (!codePageTable(codePage)) return ERROR_INVALID_CODE_PAGE;
  processCodePage = codePage;
  return 0;
}

uint32_t DosQueryCtryInfo(uint32_t length, const CountryCode* country, CountryInfo* info,
                          uint32_t* outLength) {
  auto fail = [&](uint32_t rc) {
    if (outLength) *outLength = 0;
    return rc;
  };
  // Only the user's own country can be asked for, by a null record or one with both numbers 0.
  if (country && (country->country || country->codePage)) return fail(ERROR_COUNTRY_NOT_SUPPORTED);
  if (length < sizeof(CountryInfo) || !info) return fail(ERROR_COUNTRY_INFO_LENGTH);
  locale_t loc = userLocale();
  if (!loc) return fail(ERROR_COUNTRY_INFO_FAILED);
  // localeconv reads the calling thread's current locale, so the user's locale is put in force for
  // this thread only. No return may come between here and the restoring call, or the thread would
  // keep the wrong locale.
  locale_t before = uselocale(loc);
  const lconv* lc = localeconv();
  CountryInfo r{};
  r.country = currentCountry();
  r.codePage = oemCodePage();
  const char* dateFormat = nl_langinfo_l(D_FMT, loc);
  const char* timeFormat = nl_langinfo_l(T_FMT, loc);
  r.dateFormat = dateFormatOf(dateFormat);
  putText(lc->currency_symbol, "$", r.currency, sizeof r.currency);
  putText(lc->thousands_sep, ",", r.thousandsSeparator, sizeof r.thousandsSeparator);
  putText(lc->decimal_point, ".", r.decimalSeparator, sizeof r.decimalSeparator);
  putText(separatorOf(dateFormat, "/"), "/", r.dateSeparator, sizeof r.dateSeparator);
  putText(separatorOf(timeFormat, ":"), ":", r.timeSeparator, sizeof r.timeSeparator);
  bool after = lc->p_cs_precedes == 0;
  bool blank = lc->p_sep_by_space == 1;
  // Bit 0 puts the symbol after the amount and bit 1 sets a blank between them: "$5" is 0 and "5
  // kr" is 3. The "C" locale leaves both settings at CHAR_MAX, which gives 0.
  r.currencyFormat = uint8_t((after ? 1 : 0) + (blank ? 2 : 0));
  // CHAR_MAX is how lconv says that the locale does not state the number of decimals.
  r.currencyDecimals = lc->frac_digits == CHAR_MAX ? 2 : uint8_t(lc->frac_digits);
  r.timeFormat = timeFormat && (std::strstr(timeFormat, "%I") || std::strstr(timeFormat, "%r")) ? 0 : 1;
  // A decimal comma would be mistaken for the comma of a list, so such locales separate list items
  // with ";".
  putText(r.decimalSeparator[0] == ',' ? ";" : ",", ",", r.listSeparator, sizeof r.listSeparator);
  uselocale(before);
  std::memcpy(info, &r, sizeof r);
  if (outLength) *outLength = sizeof r;
  return 0;
}

uint32_t DosQueryDBCSEnv(uint32_t length, const CountryCode* country, uint8_t* buffer) {
  if (!buffer) return length ? uint32_t(HOST_ERROR_INVALID_PARAMETER) : 0u;
  // Only the country number selects the ranges; a code page given in the record has no influence.
  uint32_t code = country && country->country ? country->country : currentCountry();
  uint8_t ranges[12] = {};
  if (code == 82 || code == 86 || code == 88 || code == 886) ranges[0] = ranges[1] = ranges[2] = ranges[3] = 1;
  // A short buffer gets the first bytes of the 12 and a longer one keeps its content beyond them.
  std::memcpy(buffer, ranges, length < sizeof ranges ? length : sizeof ranges);
  return 0;
}

uint32_t DosMapCase(uint32_t length, const CountryCode* country, char* buffer) {
  if (!buffer && length) return ERROR_COUNTRY_INFO_FAILED;
  bool known = false;
  const CodePageTable* table = upperTableFor(country, &known);
  if (!known) return ERROR_COUNTRY_INFO_FAILED;
  static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // The whole page is mapped first and the buffer is then run through the result, which keeps the
  // locale calls at 256 at most, however long the buffer is.
  uint8_t upper[256];
  for (int b = 0; b < 256; ++b) {
    upper[b] = uint8_t(b);
    uint16_t u = table->unicode[b];
    // The plain letters are mapped without the locale, so they still work when "C.UTF-8" could not
    // be made.
    if (b >= 'a' && b <= 'z' && u == uint16_t(b)) upper[b] = uint8_t(b - 'a' + 'A');
    if (!unicode || u == CODE_PAGE_UNDEFINED) continue;
    wint_t up = towupper_l(wint_t(u), unicode);
    uint8_t byte;
    // A capital that the page lacks leaves the byte as it was. In page 437, 0x81 (U+00FC) becomes
    // 0x9A (U+00DC), but 0x98 (U+00FF) stays because U+0178 is not in that page.
    if (up != wint_t(u) && up <= 0xFFFF && codePageByte(*table, uint16_t(up), &byte)) upper[b] = byte;
  }
  // Exactly length bytes are mapped in place; a zero byte does not end the work.
  for (uint32_t i = 0; i < length; ++i) buffer[i] = char(upper[static_cast<uint8_t>(buffer[i])]);
  return 0;
}

// Returns 1 on success, or 0 with the reason in the last error. The pages are checked before the
// buffers, so an unknown pair is reported even when a pointer is null. Equal pages need no table
// and are simply copied.
uint32_t WinCpTranslateString(uint32_t, uint32_t sourceCodePage, const char* string,
                              uint32_t targetCodePage, uint32_t targetLength, char* target) {
  auto roomy = [&] { return string && target && targetLength >= std::strlen(string) + 1; };
  const CodePagePair* pair = nullptr;
  if (sourceCodePage != targetCodePage && !(pair = codePagePair(sourceCodePage, targetCodePage))) {
    // There is no pair for the two pages; the source is blamed only if no pair at all starts from
    // it, otherwise the target is.
    bool fromSource = false;
    for (size_t i = 0; i < CODE_PAGE_PAIR_COUNT; ++i)
      if (CODE_PAGE_PAIRS[i].source == sourceCodePage) fromSource = true;
    hostSetLastError(fromSource ? PMERR_INVALID_TARGET_CP : PMERR_INVALID_SOURCE_CP);
    return 0;
  }
  // Also a copy between equal pages needs room for the string and its terminator.
  if (!roomy()) {
    hostSetLastError(PMERR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = std::strlen(string);
  if (!pair) {
    std::memmove(target, string, length + 1);
    return 1;
  }
  // One byte gives one byte, so the room checked for the source length is enough. The length was
  // taken beforehand and each byte is read before its place is written, so string and target may
  // be the same buffer.
  for (size_t i = 0; i < length; ++i) target[i] = char(pair->bytes[static_cast<uint8_t>(string[i])]);
  target[length] = '\0';
  return 1;
}
