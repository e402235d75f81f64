// Faults as exceptions. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) becomes an
// exception record with the Win32 code it stands for and the signal's register context. The
// filters of the thread's exception frames are asked innermost first: a filter that returns
// 1 makes its frame's handler run (the frame's HOST_FRAME_ENTER returns non-zero); 0 lets
// the search go on. When no frame takes it, the process's unhandled filter is asked, then
// the previous handler runs (or the default action, which ends the process as the fault
// would have). A fault inside a filter goes straight to the default action.
// Handlers are installed only where the disposition is still the default (a Java VM or a
// sanitizer keeps its own), on an alternate stack of the thread.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <ucontext.h>
#include "host/export.h"

constexpr uint32_t HOST_EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t HOST_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr uint32_t HOST_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr uint32_t HOST_EXCEPTION_FLT_INVALID = 0xC0000090;
constexpr uint32_t HOST_EXCEPTION_BREAKPOINT = 0x80000003;
constexpr uint32_t HOST_EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr uint32_t HOST_EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr uint32_t HOST_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr uint32_t HOST_EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;

// SIGBUS is reported as IN_PAGE_ERROR: on Linux it means a mapped file page that cannot be
// brought in. int3 arrives past the instruction; the record names the int3 itself.
struct HostExceptionRecord {
  uint32_t code;
  uint32_t flags;     // 1 (non-continuable) for every fault
  uint64_t address;   // the faulting instruction
  uint64_t dataAddress;  // the address that could not be accessed, 0 when none
  int signal;
};

struct HostExceptionPointers {
  HostExceptionRecord* record;
  ucontext_t* context;  // registers at the fault; nullptr when raised by hand
};

typedef int (*HostExceptionFilter)(HostExceptionPointers* pointers);

struct HostExceptionFrame {
  sigjmp_buf jump;
  HostExceptionFilter filter;
  HostExceptionFrame* outer;
};

// Installs the fault handlers once per process and the alternate stack of the calling
// thread (each thread that the host starts gets its own).
ORV_EXPORT void hostFaultHandlersInstall();
ORV_EXPORT void hostAltStackForThread();

// The process's last-chance filter, asked when no frame takes a fault: 1 ends the process
// at once by the fault's signal, 0 leaves the fault to the previous handler or the default
// action. nullptr removes it. Returns the filter it replaces.
ORV_EXPORT HostExceptionFilter hostSetUnhandledFilter(HostExceptionFilter filter);

ORV_EXPORT void hostPushFrame(HostExceptionFrame* frame, HostExceptionFilter filter);
ORV_EXPORT void hostPopFrame(HostExceptionFrame* frame);
// Usage:  HostExceptionFrame f;
//         if (HOST_FRAME_ENTER(f, filter) == 0) { ...body...; hostPopFrame(&f); }
//         else { ...handler: the frame is already popped... }
// The signal mask is not saved here, which would cost a system call per frame: the
// handler jumps with the mask of the code that faulted.
#define HOST_FRAME_ENTER(frame, filterFn) \
  (hostPushFrame(&(frame), (filterFn)), sigsetjmp((frame).jump, 0))

// Copies up to size bytes from address without faulting; returns how many could be read
// (a short count means the byte after them is unreadable).
ORV_EXPORT uint64_t hostReadMemory(const void* address, void* buffer, uint64_t size);
// The full path of this process's executable.
ORV_EXPORT const char* hostProgramPath();
// The calling thread's OS thread id, for ownership and liveness within host-side words; it
// may be any size the host hands out, so it never goes into a block, record or report.
// True once the thread of this process with that id has ended entirely (its stack free).
ORV_EXPORT bool hostThreadGone(uint32_t threadId);
ORV_EXPORT uint32_t hostThreadId();
// The calling thread's platform thread id: 1 to 65,535, unique among the live threads of
// this process (the first thread to ask gets 1), given up when the thread ends and not
// handed out again before the others have been. 0 only when every id is taken.
ORV_EXPORT uint16_t hostThreadNumber();
