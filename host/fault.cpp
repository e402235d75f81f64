// Faults as exceptions: the signal handler that turns a fault into an exception record and
// offers it to the thread's frames, the per-thread alternate stack, and safe memory reads.
// Everything the handler touches is async-signal-safe: initial-exec thread-locals, system
// calls, no allocation.
#include "host/fault.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <mutex>

#include "host/memory.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t kAltStackSize = 64 * 1024;
constexpr uint32_t kNonContinuable = 1;

// The handler reads these; initial-exec keeps the access free of lazy TLS allocation even
// when the library is loaded late.
#define HOST_SIGNAL_TLS thread_local __attribute__((tls_model("initial-exec")))
HOST_SIGNAL_TLS HostExceptionFrame* topFrame = nullptr;
HOST_SIGNAL_TLS int handlerDepth = 0;

// What each fault signal had before our handler, for chaining.
struct sigaction previousActions[NSIG];

std::atomic<HostExceptionFilter> unhandledFilter{nullptr};
std::once_flag installOnce;

// The thread's alternate stack; disabled and unmapped when the thread ends. The thread-local
// itself has no destructor: registering one takes the dynamic loader's lock, which a thread
// started while a library loads (ORVMAP loaded by dlopen, as the Java bridge does) would
// wait on for ever. A key's destructor does the unmapping instead.
struct AltStack {
  void* base;
  size_t size;
};
thread_local AltStack altStack = {nullptr, 0};
pthread_key_t altStackKey;
std::once_flag altStackKeyOnce;

void releaseAltStack(void* stack) {
  auto* s = static_cast<AltStack*>(stack);
  if (!s || !s->base) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(s->base, s->size);
  s->base = nullptr;
}

uint32_t exceptionCode(int sig, int siCode) {
  switch (sig) {
    case SIGSEGV: return HOST_EXCEPTION_ACCESS_VIOLATION;
    // On Linux SIGBUS nearly always means a mapped file page that cannot be brought in
    // (past the end of the file, or an I/O error): what IN_PAGE_ERROR stands for.
    case SIGBUS:
      return siCode == BUS_ADRALN ? HOST_EXCEPTION_DATATYPE_MISALIGNMENT : HOST_EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return HOST_EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      return siCode == FPE_INTDIV ? HOST_EXCEPTION_INT_DIVIDE_BY_ZERO : HOST_EXCEPTION_FLT_INVALID;
    case SIGTRAP:
      // int3 arrives as SI_KERNEL on x86, a raised one as SI_USER/SI_TKILL: all breakpoints.
      return siCode == TRAP_TRACE ? HOST_EXCEPTION_SINGLE_STEP : HOST_EXCEPTION_BREAKPOINT;
  }
  return HOST_EXCEPTION_ACCESS_VIOLATION;
}

bool sentByProcess(const siginfo_t* info) { return info->si_code <= 0; }

// Puts the default action back and lets it happen: a fault re-executes its instruction and
// ends the process by the same signal; a trap or a sent signal would not recur, so it is
// raised again (it is delivered when the handler returns).
void takeDefaultAction(int sig, const siginfo_t* info) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (sig == SIGTRAP || sentByProcess(info)) raise(sig);
}

void chainOrDefault(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = previousActions[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) { prev.sa_sigaction(sig, info, context); return; }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  takeDefaultAction(sig, info);
}

void faultHandler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  if (handlerDepth > 0) {
    // A fault inside a filter: asking the frames again would loop.
    takeDefaultAction(sig, info);
    errno = savedErrno;
    return;
  }
  ++handlerDepth;
  auto* uc = static_cast<ucontext_t*>(context);

  HostExceptionRecord record{};
  record.code = exceptionCode(sig, info->si_code);
  record.flags = kNonContinuable;
  record.signal = sig;
  record.address = uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
  if (sig == SIGTRAP && info->si_code == SI_KERNEL && record.address) {
    // The instruction pointer is past the int3; the exception names the int3 itself.
    unsigned char op = 0;
    if (hostReadMemory(reinterpret_cast<const void*>(record.address - 1), &op, 1) == 1 &&
        op == 0xCC)
      record.address -= 1;
  }
  if ((sig == SIGSEGV || sig == SIGBUS) && !sentByProcess(info))
    record.dataAddress = reinterpret_cast<uint64_t>(info->si_addr);

  HostExceptionPointers pointers{&record, uc};
  for (HostExceptionFrame* frame = topFrame; frame; frame = frame->outer) {
    if (!frame->filter || frame->filter(&pointers) != 1) continue;
    topFrame = frame->outer;  // the frame and every inner one are gone
    std::atomic_signal_fence(std::memory_order_seq_cst);
    handlerDepth = 0;
    // The frames save no signal mask: the jump takes that of the code that faulted, in
    // case this delivery blocked more (ours blocks nothing, another's that chains may).
    if (uc) pthread_sigmask(SIG_SETMASK, &uc->uc_sigmask, nullptr);
    siglongjmp(frame->jump, 1);
  }

  HostExceptionFilter last = unhandledFilter.load(std::memory_order_acquire);
  if (last && last(&pointers) == 1)
    takeDefaultAction(sig, info);
  else
    chainOrDefault(sig, info, context);
  --handlerDepth;
  errno = savedErrno;
}

void installHandlers() {
  // Cached now, so a report written from the handler need not allocate. (The log path is
  // not: install may run before main, when $ORV_HOME may not be set yet.)
  hostProgramPath();
  for (int sig : kFaultSignals) {
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0) continue;
    bool isDefault = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (!isDefault) continue;  // a Java VM or a sanitizer keeps its own
    struct sigaction ours{};
    ours.sa_sigaction = faultHandler;
    // SA_NODEFER: a fault inside a filter reaches the handler, which sends it to the
    // default action instead of the kernel killing the thread on a blocked fault signal.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    previousActions[sig] = current;
    sigaction(sig, &ours, nullptr);
  }
}

}  // namespace

void hostFaultHandlersInstall() {
  std::call_once(installOnce, installHandlers);
  hostAltStackForThread();
}

HostExceptionFilter hostSetUnhandledFilter(HostExceptionFilter filter) {
  return unhandledFilter.exchange(filter, std::memory_order_acq_rel);
}

void hostAltStackForThread() {
  if (altStack.base) return;
  stack_t existing{};
  if (sigaltstack(nullptr, &existing) == 0 && !(existing.ss_flags & SS_DISABLE)) return;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = kAltStackSize;
  long minimum = sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size)
    size = (static_cast<size_t>(minimum) * 4 + page - 1) / page * page;
  // One guard page below the stack, so an overflow of the handler faults instead of
  // writing over whatever lies beneath.
  void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  mprotect(base, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(base, size + page);
    return;
  }
  altStack.base = base;
  altStack.size = size + page;
  std::call_once(altStackKeyOnce, [] { pthread_key_create(&altStackKey, releaseAltStack); });
  pthread_setspecific(altStackKey, &altStack);
}

void hostPushFrame(HostExceptionFrame* frame, HostExceptionFilter filter) {
  frame->filter = filter;
  frame->outer = topFrame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  topFrame = frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void hostPopFrame(HostExceptionFrame* frame) {
  // Unwinds to the frame's outer one even when inner frames were left without a pop.
  for (HostExceptionFrame* f = topFrame; f; f = f->outer) {
    if (f != frame) continue;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    topFrame = frame->outer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return;
  }
}

uint64_t hostReadMemory(const void* address, void* buffer, uint64_t size) {
  if (!address || !buffer) return 0;
  const uint64_t page = static_cast<uint64_t>(getpagesize());
  const pid_t self = getpid();
  uint64_t done = 0;
  // Page by page: the kernel may stop anywhere inside one request, so the count read is
  // only exact when each request lies within one page.
  while (done < size) {
    uint64_t from = reinterpret_cast<uint64_t>(address) + done;
    uint64_t chunk = page - (from % page);
    if (chunk > size - done) chunk = size - done;
    iovec local{static_cast<char*>(buffer) + done, chunk};
    iovec remote{reinterpret_cast<void*>(from), chunk};
    ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < chunk) break;
  }
  return done;
}

const char* hostProgramPath() {
  static const char* path = [] {
    static char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    buffer[n > 0 ? n : 0] = '\0';
    return buffer;
  }();
  return path;
}

namespace {
HOST_SIGNAL_TLS uint32_t ownThreadId = 0;
void forgetThreadIdInChild() { ownThreadId = 0; }
}  // namespace

bool hostThreadGone(uint32_t threadId) {
  return threadId == 0 || (syscall(SYS_tgkill, getpid(), pid_t(threadId), 0) != 0 && errno == ESRCH);
}

uint32_t hostThreadId() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, forgetThreadIdInChild), true);
  (void)registered;
  if (ownThreadId == 0) ownThreadId = static_cast<uint32_t>(gettid());
  return ownThreadId;
}

namespace {

// Platform thread ids in use in this process, one bit each; the search goes on from the
// last id given, so that an id just given up is not taken again at once.
pthread_mutex_t numbersLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t numbersUsed[65536 / 64];
uint32_t numbersNext = 1;
pthread_key_t numberKey;
bool numberKeyMade = false;
HOST_SIGNAL_TLS uint16_t ownThreadNumber = 0;

void markNumber(uint16_t n, bool used) {
  if (used)
    numbersUsed[n / 64] |= uint64_t(1) << (n % 64);
  else
    numbersUsed[n / 64] &= ~(uint64_t(1) << (n % 64));
}

void giveUpThreadNumber(void* value) {
  uint16_t n = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(value));
  pthread_mutex_lock(&numbersLock);
  markNumber(n, false);
  pthread_mutex_unlock(&numbersLock);
  ownThreadNumber = 0;
}

// The child of a fork has only the thread that forked, which keeps its id.
void keepOnlyOwnNumberInChild() {
  numbersLock = PTHREAD_MUTEX_INITIALIZER;
  memset(numbersUsed, 0, sizeof numbersUsed);
  if (ownThreadNumber != 0) markNumber(ownThreadNumber, true);
}

void makeNumberKey() {
  numberKeyMade = pthread_key_create(&numberKey, giveUpThreadNumber) == 0;
  pthread_atfork(nullptr, nullptr, keepOnlyOwnNumberInChild);
}

}  // namespace

uint16_t hostThreadNumber() {
  if (ownThreadNumber != 0) return ownThreadNumber;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, makeNumberKey);
  pthread_mutex_lock(&numbersLock);
  for (uint32_t tries = 0; tries < 65535 && ownThreadNumber == 0; ++tries) {
    uint32_t n = numbersNext;
    numbersNext = n == 65535 ? 1 : n + 1;
    if (numbersUsed[n / 64] & (uint64_t(1) << (n % 64))) continue;
    markNumber(static_cast<uint16_t>(n), true);
    ownThreadNumber = static_cast<uint16_t>(n);
  }
  pthread_mutex_unlock(&numbersLock);
  if (ownThreadNumber != 0 && numberKeyMade)
    pthread_setspecific(numberKey, reinterpret_cast<void*>(uintptr_t(ownThreadNumber)));
  return ownThreadNumber;
}
