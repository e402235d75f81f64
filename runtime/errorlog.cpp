// The error log and the error dump (see errorlog.h).
#include "runtime/errorlog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/eventlog.h"
#include "host/fault.h"
#include "host/process.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/messages.h"
#include "runtime/trace_client.h"

namespace {

constexpr const char* DUMP_BANNER = "QEX ZAVEL Error Dump Facility Version 6.0 (2002)";
constexpr uint32_t DUMP_RULE_LENGTH = 53;
constexpr uint32_t CATEGORY_LENGTH = 8;
constexpr uint32_t PROCESS_ACTION = 1;

// Copies at most width characters, stops early at the terminator and writes neither padding nor a
// terminator, so the target must be blank-filled beforehand. A null text leaves its field blank.
void putText(char* to, const char* text, size_t width) {
  for (size_t i = 0; i < width && text && text[i]; ++i) to[i] = text[i];
}

// The file name without its directory, as the record shows it.
const char* baseName(const char* path) {
  if (!path) return "";
  const char* name = path;
  // Either kind of slash counts as a separator: "runtime/errorlog.cpp" gives "errorlog.cpp", and a
  // path ending in a slash gives an empty name.
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// The category as a terminated text of at most 8 characters.
void categoryText(const char* category, char* text) {
  size_t n = 0;
  // The length is tested before the character is read, so an 8-character category needs no
  // terminator. The caller's buffer must hold 9 bytes; null gives an empty text.
  while (category && n < CATEGORY_LENGTH && category[n]) {
    text[n] = category[n];
    ++n;
  }
  text[n] = '\0';
}

bool quietCode(uint32_t code) {
  return code == ERROR_CODE_OWNER_DIED || code == ERROR_CODE_ALREADY_POSTED ||
         code == ERROR_CODE_ALREADY_RESET;
}

uint16_t traceLevel() { return attachState().traceLevel; }

void logFatalEvent(const char* category, uint32_t code, const char* sourceFile,
                   const char* buildDate, uint16_t line) {
  char name[CATEGORY_LENGTH + 1];
  categoryText(category, name);
  const char* path = hostProgramPath();
  char text[1024];
  // A text that is too long is cut to fit the buffer, terminator included; null strings are
  // replaced because %s must not get one.
  std::snprintf(text, sizeof text, "%s %s RC(0x%X) %s(%d) %s", name, path ? path : "", code,
                sourceFile ? sourceFile : "", static_cast<int>(line), buildDate ? buildDate : "");
  OrvLogEvent(HOST_EVENTLOG_ERROR, ORV_EVENT_FREE_TEXT, text, nullptr);
}

}  // namespace

void errorLogText(const char* category, const char* sourceFile, const char* buildDate,
                  const char* buildTime, uint16_t line, char* text) {
  // The blanks show through wherever a text is shorter than its field and between the fields. The
  // last field starts at 56 and is 8 wide, so it ends exactly at 64.
  std::memset(text, ' ', ERROR_LOG_TEXT_LENGTH);
  putText(text, category, 8);
  putText(text + 9, "Line-", 5);
  // A 16-bit line number has at most five digits (65535), so it fits here and in its 5-character
  // field.
  char number[8];
  std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(line));
  putText(text + 14, number, 5);
  putText(text + 20, "File-", 5);
  putText(text + 25, baseName(sourceFile), 8);
  putText(text + 34, "Date-", 5);
  putText(text + 39, buildDate, 11);
  putText(text + 51, "Time-", 5);
  putText(text + 56, buildTime, 8);
}

uint32_t OrvErrorDump(const char*, char, uint32_t code, uint16_t, const char* sourceFile,
                      const char* buildDate, const char*, uint16_t line) {
  FILE* file = std::fopen(ERROR_DUMP_FILE, "a+");
  FILE* out = file ? file : stdout;
  time_t now = std::time(nullptr);
  struct tm local{};
  // The result goes into this call's own structure, since several threads may be logging at once.
  localtime_r(&now, &local);
  char timeText[16], dateText[16];
  std::strftime(timeText, sizeof timeText, "%H:%M:%S", &local);
  std::strftime(dateText, sizeof dateText, "%m/%d/%y", &local);
  char rule[DUMP_RULE_LENGTH + 1];
  std::memset(rule, '-', DUMP_RULE_LENGTH);
  rule[DUMP_RULE_LENGTH] = '\0';
  uint16_t priority = 0;
  DosGetPrty(2, &priority, 0);
  const char* path = hostProgramPath();

  std::fprintf(out, "%s\n%s\n", DUMP_BANNER, rule);
  std::fprintf(out, "The system detected a Fatal Error in %s  %s\n", timeText, dateText);
  std::fprintf(out, " Module: %s\n", sourceFile ? sourceFile : "");
  std::fprintf(out, " Date  : %s\n", buildDate ? buildDate : "");
  std::fprintf(out, " Line:   %d\n", static_cast<int>(line));
  std::fprintf(out, " Rc(dec)= %d Rc(hex)= %x\n", static_cast<int>(code), code);
  // This routine lives in the library, so the library is always loaded here.
  std::fprintf(out, "The process is using ORVWINNT.DLL\n");
  std::fprintf(out, "ORVWINNT_Start is at: %.8lX\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&ORVTOPA_Start)));
  std::fprintf(out, "Thread number %u, priority %.8X\n", unsigned(hostThreadNumber()),
               static_cast<unsigned>(priority));
  std::fprintf(out, "Process Id : %lu .EXE name : %s\n", static_cast<unsigned long>(hostSelfPid()),
               path && *path ? path : "??????");
  std::fprintf(out, "/*----- End of Error Dump -----*/\n");
  // Standard output is only flushed, not closed: the process may go on using it after the dump.
  if (file)
    std::fclose(file);
  else
    std::fflush(stdout);
  return 0;
}

uint32_t OrvLogError(const char* category, char type, uint32_t code, uint16_t fatal,
                     const char* sourceFile, const char* buildDate, const char* buildTime,
                     uint16_t line) {
  char text[ERROR_LOG_TEXT_LENGTH];
  errorLogText(category, sourceFile, buildDate, buildTime, line, text);
  TraceItem item;
  std::memset(&item, ' ', sizeof item);
  item.size = TRACE_ITEM_SIZE;
  item.recordClass = type;
  item.returnCode = code;
  std::memcpy(item.product, TRACE_PRODUCT, sizeof item.product);
  std::memcpy(item.level, TRACE_LEVEL_TEXT, sizeof item.level);
  item.dataLength = ERROR_LOG_TEXT_LENGTH;
  // The text has no terminator, so the item carries its length beside the pointer.
  item.data = text;

  // Read once, so that the record and the dump below are decided on the same level.
  uint16_t level = traceLevel();
  uint32_t result = 0;
  // A quiet code at level 0 skips the trace client and leaves result at 0, as if written.
  if (!(quietCode(code) && level == 0)) result = ORVTRACE32(&item, nullptr);
  if (!fatal || code == ERROR_CODE_ALREADY_POSTED || code == ERROR_CODE_ALREADY_RESET)
    return result;

  logFatalEvent(category, code, sourceFile, buildDate, line);
  char name[CATEGORY_LENGTH + 1];
  categoryText(category, name);
  // Platform codes are shown in hex, others in decimal: 342 prints as 156 under "ZAVEL/NT" and as
  // 342 under "OS ERROR".
  if (std::strcmp(name, ERROR_CATEGORY_PLATFORM) == 0)
    std::printf("\nRC = %X", code);
  else
    std::printf("\nRC = %d", static_cast<int>(code));
  // The line starts with a newline but does not end with one, so line-buffered output would hold
  // it back without this.
  std::fflush(stdout);
  // The dump stands in for the trace record: it is written when the trace client returned a
  // failure or the level is 0.
  if (result != 0 || level == 0)
    OrvErrorDump(category, type, code, fatal, sourceFile, buildDate, buildTime, line);
  if (code == ERROR_CODE_QUEUE_EMPTY) return result;
  DosExit(PROCESS_ACTION, 1);
  // Callers count on a fatal entry not coming back, so this thread sleeps on even if DosExit
  // should return.
  for (;;) DosSleep(0xFFFFFFFF);
}
