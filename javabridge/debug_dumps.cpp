// Debug dumps of the Java bridge (see debug_dumps.h).
#include "javabridge/debug_dumps.h"

#include "host/bridge_objects.h"
#include "runtime/cprb.h"

void dumpBytes(const char* fileName, const void* data, uint32_t length) {
  static const char nothing = 0;
  // Null data is swapped for the address of a static byte and a length of 0, so the host call
  // still receives a usable pointer.
  hostWriteNewFile(fileName, data ? data : &nothing, data ? length : 0);
}

void dumpBlock(const char* fileName, const CPRB& block) {
  CprbImage image{};
  cprb_detail::copyPlainFields(image, block);
  dumpBytes(fileName, &image, sizeof image);
}
