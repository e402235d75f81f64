// Child program of the shared memory tests: runs the steps of its command line in order
// and prints one line per step ("alloc 0 50000000"). Addresses are hex or "cur" (the last
// one a step returned). Steps:
//   out PATH | alloc NAME|- SIZE FLAGS | getnamed NAME FLAGS | get ADDR FLAGS |
//   give ADDR PID FLAGS | free ADDR | fill ADDR BYTE COUNT | sum ADDR COUNT | pid | base |
//   post EVENT | wait EVENT | lock MUTEX | gap | atomcut | die | hang | segments |
//   semcreate KIND NAME (creates an event or mutex semaphore and closes it) |
//   semopen KIND NAME (opens one and closes it)
// With SEGPROBE_OCCUPY=hex set, that address is taken before the library loads.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/errors.h"
#include "host/objects.h"
#include "host/process.h"
#include "portability/atoms.h"
#include "portability/memory.h"
#include "portability/region.h"
#include "portability/semaphores.h"

namespace {

// Runs before the libraries' constructors, when only the start environment is readable.
void occupy(int, char**, char** envp) {
  const char* at = nullptr;
  for (char** e = envp; *e; ++e)
    if (strncmp(*e, "SEGPROBE_OCCUPY=", 16) == 0) at = *e + 16;
  if (!at) return;
  void* address = reinterpret_cast<void*>(strtoull(at, nullptr, 16));
  mmap(address, REGION_UNIT, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}
__attribute__((section(".preinit_array"), used)) void (*occupyFirst)(int, char**, char**) = occupy;

FILE* out = stdout;
uint32_t cur = 0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fflush(out);
}

uint32_t number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }
uint32_t address(const char* text) {
  return strcmp(text, "cur") == 0 ? cur : static_cast<uint32_t>(strtoul(text, nullptr, 16));
}
uint8_t* pointer(uint32_t a) { return reinterpret_cast<uint8_t*>(uintptr_t(a)); }

HostHandle event(const char* name) {
  bool existed = false;
  return hostCreateEvent(name, true, false, &existed);
}

// Holding the region mutex: leaves the records as a split cut short would (a gap after a
// free block), for the next holder to repair.
void makeGap() {
  HostHandle control = hostOpenObject(REGION_CONTROL_NAME, HOST_OBJECT_MAPPING);
  uint64_t size = 0;
  auto* records = static_cast<SegmentRecord*>(control ? hostMapView(control, &size, nullptr, false) : nullptr);
  if (!records) {
    say("gap 1");
    return;
  }
  int count = static_cast<int>((size - sizeof(RegionSettings)) / sizeof(SegmentRecord));
  for (int i = 0; i < count; ++i) {
    if (records[i].state == SEGMENT_FREE && records[i].length >= 2) {
      records[i].length = static_cast<uint16_t>(records[i].length - 1);
      say("gap 0");
      return;
    }
  }
  say("gap 2");
}

// Holding the atom mutex: takes the first free atom off the chain as an add cut short
// before it wrote the name would.
void cutAtomChain() {
  HostHandle mapping = hostOpenObject(ATOM_TABLE_NAME, HOST_OBJECT_MAPPING);
  uint64_t size = 0;
  auto* table = static_cast<AtomTable*>(mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr);
  if (!table || table->freeHead == ATOM_CHAIN_EMPTY) {
    say("atomcut 1");
    return;
  }
  uint16_t atom = table->freeHead;
  uint32_t next = table->values[atom];
  table->freeHead = next <= ATOM_STRING_MAX ? static_cast<uint16_t>(next) : ATOM_CHAIN_EMPTY;
  if (table->freeHead == ATOM_CHAIN_EMPTY) table->freeTail = ATOM_CHAIN_EMPTY;
  say("atomcut 0 %u", atom);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : ""; };
    if (step == "out") {
      out = fopen(arg(1), "w");
      if (!out) return 2;
      i += 1;
    } else if (step == "alloc") {
      const char* name = strcmp(arg(1), "-") == 0 ? nullptr : arg(1);
      uint32_t a = 0;
      uint32_t rc = DosAllocSharedMem(&a, name, number(arg(2)), number(arg(3)));
      if (rc == 0) cur = a;
      say("alloc %u %x", rc, a);
      i += 3;
    } else if (step == "semcreate" || step == "semopen") {
      bool mutex = strcmp(arg(1), "mutex") == 0;
      uint32_t h = 0, rc = 0, closed = 0;
      if (step == "semcreate") rc = mutex ? DosCreateMutexSem(arg(2), &h, 0, 0) : DosCreateEventSem(arg(2), &h, 0, 0);
      else rc = mutex ? DosOpenMutexSem(arg(2), &h) : DosOpenEventSem(arg(2), &h);
      if (rc == 0) closed = mutex ? DosCloseMutexSem(h) : DosCloseEventSem(h);
      say("%s %u %u", step.c_str(), rc, closed);
      i += 2;
    } else if (step == "getnamed") {
      uint32_t a = 0;
      uint32_t rc = DosGetNamedSharedMem(&a, arg(1), number(arg(2)));
      if (rc == 0) cur = a;
      say("getnamed %u %x", rc, a);
      i += 2;
    } else if (step == "get") {
      say("get %u", DosGetSharedMem(address(arg(1)), number(arg(2))));
      i += 2;
    } else if (step == "give") {
      say("give %u", DosGiveSharedMem(address(arg(1)), number(arg(2)), number(arg(3))));
      i += 3;
    } else if (step == "free") {
      say("free %u", DosFreeMem(pointer(address(arg(1)))));
      i += 1;
    } else if (step == "fill") {
      memset(pointer(address(arg(1))), static_cast<int>(number(arg(2))), number(arg(3)));
      say("fill 0");
      i += 3;
    } else if (step == "sum") {
      const uint8_t* p = pointer(address(arg(1)));
      uint32_t n = number(arg(2)), sum = 0;
      for (uint32_t k = 0; k < n; ++k) sum = sum * 31 + p[k];
      say("sum %x", sum);
      i += 2;
    } else if (step == "pid") {
      say("pid %u", hostSelfPid());
    } else if (step == "segments") {
      // The segments allocated in the region, this probe's own included.
      HostHandle control = hostOpenObject(REGION_CONTROL_NAME, HOST_OBJECT_MAPPING);
      uint64_t size = 0;
      auto* view = static_cast<uint8_t*>(control ? hostMapView(control, &size, nullptr, false) : nullptr);
      int count = 0;
      if (view) {
        auto* records = reinterpret_cast<const SegmentRecord*>(view);
        size_t n = (size - sizeof(RegionSettings)) / sizeof(SegmentRecord);
        for (size_t r = 0; r < n; ++r) count += records[r].state == SEGMENT_ALLOCATED;
      }
      say("segments %d", count);
    } else if (step == "base") {
      HostHandle control = hostOpenObject(REGION_CONTROL_NAME, HOST_OBJECT_MAPPING);
      uint64_t size = 0;
      auto* view = static_cast<uint8_t*>(control ? hostMapView(control, &size, nullptr, false) : nullptr);
      RegionSettings settings = {};
      if (view) memcpy(&settings, view + size - sizeof settings, sizeof settings);
      say("base %x %x", settings.base, settings.size);
    } else if (step == "post") {
      say("post %u", hostSetEvent(event(arg(1))));
      i += 1;
    } else if (step == "wait") {
      say("wait %u", hostWaitObject(event(arg(1)), -1));
      i += 1;
    } else if (step == "lock") {
      HostHandle mutex = hostOpenObject(arg(1), HOST_OBJECT_MUTEX);
      say("lock %u", mutex ? hostWaitObject(mutex, -1) : hostGetLastError());
      i += 1;
    } else if (step == "gap") {
      makeGap();
    } else if (step == "atomcut") {
      cutAtomChain();
    } else if (step == "die") {
      raise(SIGKILL);
    } else if (step == "hang") {
      for (;;) pause();
    } else {
      say("unknown %s", step.c_str());
      return 2;
    }
  }
  return 0;
}
