// Messages, event log and termination handler (see messages.h).
#include "runtime/messages.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/errors.h"
#include "runtime/catalogue.h"
#include "host/eventlog.h"
#include "host/namespace.h"
#include "host/objects.h"
#include "host/process.h"

namespace {

// Carries a program's messages outward by three routes. ORVMESSAGE32 hands a text or start-up
// result to the loader through a shared record and its events, and prints a text when there is no
// loader to take it. OrvFormatMsg builds numbered texts, and OrvLogEvent and OrvLogSysErr write to
// the event log, which also receives failures of the other two routes. OrvTermHandler logs a fault
// and appends a register and stack report to a file, relying on the clock offset and event log
// preparation that messagesLoad does at load time.
constexpr uint32_t INSERT_COUNT = CATALOGUE_INSERT_COUNT;
constexpr uint32_t EVENT_STRING_COUNT = 10;
constexpr const char* EVENT_SOURCE = "ZAVEL";
constexpr const char* MESSAGE_LIBRARY = "ORVMSG.DLL";

bool endsWithLine(const char* text) {
  size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == '\n';
}

// Logs directly and not through OrvFormatMsg, which calls this when its own lookup fails; going
// back through it could recurse. Texts over 511 characters are cut.
void logFreeText(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logFreeText(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OrvLogEvent(HOST_EVENTLOG_ERROR, ORV_EVENT_FREE_TEXT, text, nullptr);
}

// ---------------------------------------------------------------------------------------
// Loader hand-over. Every handle taken by the attach lives in one attachment per call.

constexpr const char* MESSAGE_SOURCE = "..\\orvmess";
// Bounds the wait in ORVMESSAGE32, so a loader that stops taking texts cannot block the program
// forever.
constexpr int64_t TEXT_TAKEN_TIMEOUT_MS = 20000;

// A field is filled only once this process holds the resource, so detachLoaderRecord can release
// an attachment that failed halfway.
struct LoaderAttachment {
  HostHandle mapping;
  LoaderRecord* record;
  uint64_t size;
  HostHandle postEvent;
  HostHandle takenEvent;
};

// OrvLogSysErr reads the last error, so a code that came back as a return value must be put there
// first.
void reportFailure(const char* callName, uint32_t error, int line) {
  hostSetLastError(error);
  OrvLogSysErr(callName, MESSAGE_SOURCE, line);
}

// On false the attachment may be partly filled; the caller must still pass it to
// detachLoaderRecord.
bool attachLoaderRecord(LoaderAttachment* loader) {
  loader->mapping = hostOpenObject(LOADER_RECORD_NAME, HOST_OBJECT_MAPPING);
  if (loader->mapping == HOST_NO_HANDLE) {
    // A missing record is the ordinary case of a program started without the loader, so it is not
    // logged.
    if (hostGetLastError() != HOST_ERROR_FILE_NOT_FOUND)
      OrvLogSysErr("OpenFileMapping", MESSAGE_SOURCE, __LINE__);
    return false;
  }
  void* view = hostMapView(loader->mapping, &loader->size, nullptr, false);
  if (!view) {
    OrvLogSysErr("MapViewOfFile", MESSAGE_SOURCE, __LINE__);
    return false;
  }
  // Stored before the checks below, so that a refused record is still unmapped by the detach.
  loader->record = static_cast<LoaderRecord*>(view);
  // A record too small for its fixed fields would let the copy run past the view.
  if (loader->size < sizeof(LoaderRecord)) {
    reportFailure("MapViewOfFile", HOST_ERROR_INVALID_PARAMETER, __LINE__);
    return false;
  }
  uint32_t loaderPid = loader->record->loaderProcessId;
  // The record is refused when its loader has ended, since nobody would then answer its events.
  // Process ids must fit 16 bits.
  if (loaderPid == 0 || loaderPid > 0xFFFF || !hostProcessAlive(static_cast<HostPid>(loaderPid))) {
    reportFailure("OpenProcess", HOST_ERROR_INVALID_PARAMETER, __LINE__);
    return false;
  }
  HostHandle post = loader->record->postEvent;
  if (uint32_t rc = hostDuplicateHandle(post)) {
    reportFailure("DuplicateHandle", rc, __LINE__);
    return false;
  }
  // Stored only after the duplication succeeded; otherwise the detach would close a handle this
  // process does not hold.
  loader->postEvent = post;
  HostHandle taken = loader->record->takenEvent;
  if (uint32_t rc = hostDuplicateHandle(taken)) {
    reportFailure("DuplicateHandle", rc, __LINE__);
    return false;
  }
  loader->takenEvent = taken;
  return true;
}

void detachLoaderRecord(LoaderAttachment* loader) {
  if (loader->record) {
    if (uint32_t rc = hostUnmapView(loader->record, loader->size))
      reportFailure("UnmapViewOfFile", rc, __LINE__);
    loader->record = nullptr;
  }
  // The loop runs over addresses, so each reset reaches the attachment itself and a second detach
  // finds nothing left to close.
  for (HostHandle* handle : {&loader->takenEvent, &loader->postEvent, &loader->mapping}) {
    if (*handle != HOST_NO_HANDLE) hostCloseHandle(*handle);
    *handle = HOST_NO_HANDLE;
  }
}

// ---------------------------------------------------------------------------------------
// Trap report. Runs inside a fault handler: no allocation, no stdio, no locale; a fixed
// buffer written with write(2) to a file opened O_APPEND under an OFD lock, so that reports
// of several threads or processes never interleave.

constexpr const char* TRAP_FILE = "ORVZAVEL.TRP";
constexpr const char* TRAP_BANNER = "QEX ZAVEL exception handler Version 6.0 (2002)";
// At 16 bytes a line, the dump covers at most 6400 bytes.
constexpr int STACK_LINES = 400;
constexpr uint32_t CONTEXT_FULL = 0x00010007;  // control, integer and segment registers
constexpr int TRAP_LOCK_TRIES = 300;           // 10 ms apart

std::atomic<long> localClockOffset{0};  // seconds east of UTC, taken at load

struct TrapWriter {
  int fd;
  uint32_t used;
  char buffer[1024];
};

void trapFlush(TrapWriter* w) {
  const char* p = w->buffer;
  uint32_t left = w->used;
  while (left > 0) {
    ssize_t n = ::write(w->fd, p, left);
    // A signal may interrupt the write before a byte is out; the same bytes are then tried again.
    // A short write continues behind the bytes already taken.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the report fails silently
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  // Reset even after a failed write, because putChar relies on finding room after a flush.
  w->used = 0;
}

void putChar(TrapWriter* w, char c) {
  // Flushing before the store keeps the used count within the buffer.
  if (w->used == sizeof w->buffer) trapFlush(w);
  w->buffer[w->used++] = c;
}

void put(TrapWriter* w, const char* text) {
  while (*text) putChar(w, *text++);
}

void putRepeat(TrapWriter* w, char c, int count) {
  while (count-- > 0) putChar(w, c);
}

// "%8.8X" widened to 64 bits: at least `digits` digits, never truncated.
void putHex(TrapWriter* w, uint64_t value, int digits) {
  // 64 bits give at most 16 hex digits, and the padding width must not exceed 16 either. Digits
  // come out lowest first: 0x1F with width 8 is collected as F, 1 and six zeros, then written
  // backwards as 0000001F.
  char reversed[16];
  int n = 0;
  do {
    reversed[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n < digits) reversed[n++] = '0';
  while (n > 0) putChar(w, reversed[--n]);
}

void putTwoDigits(TrapWriter* w, unsigned value) {
  putChar(w, static_cast<char>('0' + value / 10 % 10));
  putChar(w, static_cast<char>('0' + value % 10));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // Moves day 0 to 1 March of year 0, so that the leap day falls at the end of a counted year. Day
  // 0 becomes 719468: era 4, day 135080 of the era, year 369, day 306 of the year. That gives
  // shifted month 10, which is January, day 1, and the year 369 + 1600 + 1 = 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // lowered first: day -1 belongs to era -1, not 0.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives whole years.
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Counted from March, each run of five months has 153 days (31, 30, 31, 30, 31), which lets this
  // division find the month without a table.
  unsigned shifted = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  *month = shifted < 10 ? shifted + 3 : shifted - 9;
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// "hh:mm:ss " and " mm/dd/yy" of the local clock. The zone offset was taken at load:
// localtime_r takes locks and may allocate, which a fault handler must not.
void putTimeAndDate(TrapWriter* w) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t local = static_cast<int64_t>(now.tv_sec) + localClockOffset.load();
  // Rounds down for times before 1970 as well: -1 second gives day -1 and second 86399, which is
  // 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t seconds = local - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, &year, &month, &day);
  put(w, "The system detected an exception at ");
  putTwoDigits(w, static_cast<unsigned>(seconds / 3600));
  putChar(w, ':');
  putTwoDigits(w, static_cast<unsigned>(seconds / 60 % 60));
  putChar(w, ':');
  putTwoDigits(w, static_cast<unsigned>(seconds % 60));
  put(w, "  ");
  putTwoDigits(w, month);
  putChar(w, '/');
  putTwoDigits(w, day);
  putChar(w, '/');
  putTwoDigits(w, static_cast<unsigned>(year % 100));
  put(w, "\n\n");
}

// The labels are the 32-bit names, but the fields hold full 64-bit values.
struct TrapRegisters {
  uint64_t eax, ebx, ecx, edx, ebp, esi, edi, esp, eip, flags;
  uint64_t ds, es, fs, gs, ss, cs;
};

void takeRegisters(const ucontext_t* context, TrapRegisters* r) {
  // Clearing first gives the report zeros for whatever is not copied below: DS, ES and SS, and the
  // whole set without a context or on another processor.
  std::memset(r, 0, sizeof *r);
  if (!context) return;
#if defined(__x86_64__)
  const greg_t* g = context->uc_mcontext.gregs;
  r->eax = g[REG_RAX];
  r->ebx = g[REG_RBX];
  r->ecx = g[REG_RCX];
  r->edx = g[REG_RDX];
  r->ebp = g[REG_RBP];
  r->esi = g[REG_RSI];
  r->edi = g[REG_RDI];
  r->esp = g[REG_RSP];
  r->eip = g[REG_RIP];
  r->flags = g[REG_EFL];
  uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);  // cs, gs, fs: 16 bits each
  r->cs = segments & 0xFFFF;
  r->gs = (segments >> 16) & 0xFFFF;
  r->fs = (segments >> 32) & 0xFFFF;
#endif
}

void putRegister(TrapWriter* w, const char* label, uint64_t value) {
  put(w, label);
  putHex(w, value, 8);
}

void putStackLine(TrapWriter* w, uint64_t address, const uint8_t* bytes, uint64_t readable) {
  putChar(w, '\n');
  putHex(w, address, 8);
  put(w, "  ");
  for (uint64_t i = 0; i < 16; ++i) {
    if (i < readable) {
      putHex(w, bytes[i], 2);
      putChar(w, ' ');
    } else {
      put(w, "?? ");
    }
    if (i % 4 == 3) putChar(w, ' ');
  }
  putChar(w, '*');
  // The readable test comes first for that reason. Control characters become dots so that they
  // cannot break the line; bytes from 0x7F up are written unchanged.
  for (uint64_t i = 0; i < 16; ++i)
    putChar(w, i >= readable ? '?' : bytes[i] < 0x20 ? '.' : static_cast<char>(bytes[i]));
  putChar(w, '*');
}

// Missing pointers, record or context still give the full layout, with zeros in place of the
// values.
void writeTrapReport(TrapWriter* w, const HostExceptionPointers* pointers, const char* path) {
  const HostExceptionRecord* record = pointers ? pointers->record : nullptr;
  const ucontext_t* context = pointers ? pointers->context : nullptr;
  TrapRegisters r;
  takeRegisters(context, &r);

  putRepeat(w, '=', 80);
  put(w, "\n\n");
  put(w, TRAP_BANNER);
  putChar(w, '\n');
  putRepeat(w, '-', 46);
  put(w, "\n\n");
  putTimeAndDate(w);
  put(w, "Module:    ");
  put(w, path);
  put(w, "\n\n");
  // Before the process is attached to the host layer, the system's own process id is used.
  uint64_t processId = hostAttached() ? hostSelfPid() : static_cast<uint64_t>(getpid());
  putRegister(w, "Processid:           ", processId);
  put(w, "\n\n");
  putRegister(w, "Threadid:            ", hostThreadNumber());
  put(w, "\n\n");
  putRegister(w, "Exception code:      ", record ? record->code : 0);
  putRegister(w, "\nException flags:     ", record ? record->flags : 0);
  putRegister(w, "\nException address:   ", record ? record->address : 0);
  putRegister(w, "\nContext flags:       ", context ? CONTEXT_FULL : 0);
  put(w, "\n\n");
  putRegister(w, "EAX:", r.eax);
  putRegister(w, "  EBX:", r.ebx);
  putRegister(w, "  ECX:", r.ecx);
  putRegister(w, "  EDX:", r.edx);
  putRegister(w, "  EBP:", r.ebp);
  put(w, "\n\n");
  putRegister(w, "ESI:", r.esi);
  putRegister(w, "  EDI:", r.edi);
  putRegister(w, "                              ESP:", r.esp);
  put(w, "\n\n");
  putRegister(w, " DS:", r.ds);
  putRegister(w, "   ES:", r.es);
  putRegister(w, "   FS:", r.fs);
  putRegister(w, "   GS:", r.gs);
  putRegister(w, "   SS:", r.ss);
  put(w, "\n\n");
  putRegister(w, " CS:", r.cs);
  putRegister(w, "  EIP:", r.eip);
  putRegister(w, "  FLG:", r.flags);
  put(w, "\n\nStack:");

  // Starts below the stack pointer on a 32-byte boundary: for an ESP of 0x1234, the aligned
  // address is 0x1220 and the first line is 0x11A0.
  uint64_t address = (r.esp & ~uint64_t{31}) - 128;
  for (int line = 0; line < STACK_LINES; ++line, address += 16) {
    uint8_t bytes[16];
    // Copied through the host instead of read directly, because a damaged stack pointer may lead
    // to memory that cannot be read.
    uint64_t readable = hostReadMemory(reinterpret_cast<const void*>(address), bytes, sizeof bytes);
    putStackLine(w, address, bytes, readable);
    // The first incomplete line is still printed and then ends the dump.
    if (readable < sizeof bytes) break;
  }
  putChar(w, '\n');
  // Writes out what is left in the buffer; without it the tail of the report would be lost.
  trapFlush(w);
}

// Waits a bounded time for the report lock: a crashing thread must never hang here.
void lockTrapFile(int fd) {
  // Zero start and length cover the whole file, however far it grows. An OFD lock belongs to the
  // open file, so it also holds back another thread of this process that has opened the file
  // itself.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // 300 tries of 10 ms make about 3 seconds. After that, or on an error other than a held lock or
  // an interruption, the report is written without the lock.
  for (int i = 0; i < TRAP_LOCK_TRIES; ++i) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Runs when the module is loaded, ahead of any fault, to do the work a fault handler may not do.
// localClockOffset is initialised at compile time, so no later initialiser can overwrite the value
// stored here.
__attribute__((constructor)) void messagesLoad() {
  time_t now = time(nullptr);
  struct tm local{};
  if (localtime_r(&now, &local)) localClockOffset.store(local.tm_gmtoff);
  hostEventLogPrepareForFaults();
#if defined(ORV_BUILDING_ORVWINNT)
  hostFaultHandlersInstall();
  hostAltStackForThread();
#endif
}

}  // namespace

// -----------------------------------------------------------------------------------------

int ORVMESSAGE32(const char* text, const LoaderMessage* message) {
  if (!text) text = "";
  LoaderAttachment loader{};
  if (!attachLoaderRecord(&loader)) {
    // Without a loader a text goes to standard output, while a start-up result is dropped. Both
    // return 1.
    if (!message) {
      std::fputs(text, stdout);
      std::fflush(stdout);
    }
    detachLoaderRecord(&loader);
    return 1;
  }
  if (message) {
    loader.record->result = message->code;
    loader.record->kind = message->kind;
  } else {
    // Longer texts are cut: the field holds 255 characters and the terminator.
    size_t length = strnlen(text, LOADER_TEXT_SIZE - 1);
    std::memcpy(loader.record->text, text, length);
    loader.record->text[length] = '\0';
  }
  // Set only after the record is filled, since this event tells the loader that there is something
  // to read.
  if (uint32_t rc = hostSetEvent(loader.postEvent)) {
    reportFailure("SetEvent", rc, __LINE__);
    detachLoaderRecord(&loader);
    return 1;
  }
  int result = 0;
  // The record has room for one text, so the call waits until the loader has taken it; a following
  // text could otherwise overwrite it. A start-up result returns without waiting.
  if (!message) {
    uint32_t rc = hostWaitObject(loader.takenEvent, TEXT_TAKEN_TIMEOUT_MS);
    if (rc != 0) {
      reportFailure("WaitForSingleObject", rc, __LINE__);
      result = static_cast<int>(rc);
    }
  }
  detachLoaderRecord(&loader);
  return result;
}

char* OrvFormatMsg(uint32_t number, int fromLibrary, char* buffer, uint32_t length, ...) {
  // Refusing length 0 here also keeps length - 1 below from wrapping round.
  if (!buffer || length == 0) return buffer;
  const char* inserts[INSERT_COUNT];
  uint32_t given = 0;
  va_list args;
  va_start(args, length);
  // The inserts must end with a null pointer unless all INSERT_COUNT are given; a missing end
  // would read arguments that were not passed.
  while (given < INSERT_COUNT) {
    const char* insert = va_arg(args, const char*);
    if (!insert) break;
    inserts[given++] = insert;
  }
  va_end(args);
  // Inserts not given become empty strings, so a text that names more of them than the caller
  // passed still finds valid pointers.
  for (uint32_t i = given; i < INSERT_COUNT; ++i) inserts[i] = "";

  const char* prefix = fromLibrary ? "ORV" : "SYS";
  std::string text;
  bool formatted = false;
  if (fromLibrary) {
    // A catalogue that could not be loaded, or a number it lacks, is logged, and the caller gets
    // the fallback text below.
    const MessageCatalogue& messages = TheMessageCatalogue();
    if (messages.error != 0) {
      logFreeText("LoadLibraryEx for %s failed with RC = 0x%X for message ORV%4.4d",
                  MESSAGE_LIBRARY, messages.error, static_cast<int>(number));
    } else {
      auto found = messages.texts.find(number);
      uint32_t rc = found == messages.texts.end()
                        ? ERROR_MR_MID_NOT_FOUND
                        : FormatCatalogueText(found->second.c_str(), inserts, true, &text);
      if (rc == 0) {
        formatted = true;
      } else {
        logFreeText("FormatMessage failed with RC = 0x%X for message %s%4.4d", rc, prefix,
                    static_cast<int>(number));
      }
    }
  } else {
    const char* system = hostErrorText(number);
    formatted = system && FormatCatalogueText(system, inserts, !endsWithLine(system), &text) == 0;
  }
  if (!formatted) {
    // Keeps the number and inserts visible when no text was found. snprintf turns each %%1 into
    // %1, which the second formatting fills in: message 7 with inserts A and B begins ORV0007 A B.
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "%s%4.4d %%1 %%2 %%3 %%4 %%5 %%6 %%7 %%8 %%9\n",
                  prefix, static_cast<int>(number));
    text.clear();
    FormatCatalogueText(fallback, inserts, false, &text);
  }
  if (text.size() > 2) text.resize(text.size() - 2);  // the line end
  // One byte is kept for the terminator: a buffer of 10 takes at most 9 characters.
  size_t copied = text.size() < length - 1 ? text.size() : length - 1;
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  return buffer;
}

int OrvLogEvent(uint16_t type, uint32_t eventNumber, ...) {
  const char* strings[EVENT_STRING_COUNT];
  uint32_t count = 0;
  va_list args;
  va_start(args, eventNumber);
  // Reads up to a null pointer or 10 strings, whichever comes first; strings beyond the tenth are
  // ignored.
  while (count < EVENT_STRING_COUNT) {
    const char* string = va_arg(args, const char*);
    if (!string) break;
    strings[count++] = string;
  }
  va_end(args);
  // The host's code 0 for success becomes 1 here, and a failure becomes 0.
  return hostEventLogWrite(EVENT_SOURCE, type, 0, eventNumber, strings, count) == 0 ? 1 : 0;
}

void OrvLogSysErr(const char* callName, const char* sourceFile, int line) {
  // Taken before anything else, because the calls below may change the last error.
  uint32_t error = hostGetLastError();
  char systemText[256];
  // Asks for the system's text and not the catalogue's, so a catalogue that fails to load cannot
  // disturb this report.
  OrvFormatMsg(error, 0, systemText, sizeof systemText, nullptr);
  char path[260];
  const char* program = hostProgramPath();
  std::snprintf(path, sizeof path, "%s", program ? program : "");
  char lineText[16];
  std::snprintf(lineText, sizeof lineText, "%d", line);
  OrvLogEvent(HOST_EVENTLOG_ERROR, ORV_EVENT_SYSTEM_ERROR, callName ? callName : "", path,
              sourceFile ? sourceFile : "", lineText, systemText, nullptr);
}

int OrvTermHandler(HostExceptionPointers* pointers) {
  const HostExceptionRecord* record = pointers ? pointers->record : nullptr;
  uint32_t code = record ? record->code : 0;
  // Breakpoints and single steps belong to debugging and leave no report.
  if (code == HOST_EXCEPTION_BREAKPOINT || code == HOST_EXCEPTION_SINGLE_STEP) return 0;
  // Restored at the end, so the code that was interrupted does not see an errno changed by the
  // report.
  int savedErrno = errno;
  const char* path = hostProgramPath();
  if (!path) path = "";
  // Logged before the file is opened, so the fault leaves an event even when the report cannot be
  // written.
  hostEventLogWriteInFault(EVENT_SOURCE, HOST_EVENTLOG_ERROR, 0, ORV_EVENT_EXCEPTION, &path, 1);
  // The name is relative, so the report lands in the current directory. O_APPEND puts each write
  // at the end of the file, behind earlier reports.
  int fd = ::open(TRAP_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd >= 0) {
    lockTrapFile(fd);
    TrapWriter writer;
    writer.fd = fd;
    writer.used = 0;
    writeTrapReport(&writer, pointers, path);
    ::close(fd);  // drops the lock
  }
  errno = savedErrno;
  return 0;
}

// Writes the same report, but the result is 1 in each case, including the breakpoints that
// OrvTermHandler passes over without a report.
int OrvTermHandlerExec(HostExceptionPointers* pointers) {
  OrvTermHandler(pointers);
  return 1;
}
