// Client of the one-way tests: signs on, asks the supervisor for "SI" (its answer comes once
// the sign-on's notice is taken), notes the shared segments and request elements in use,
// sends COUNT one-way blocks of SIZE data bytes (byte i = i * 7 + 2) to SERVER, asks the
// server with "LG" what it received, waits (up to ten seconds) until segments and elements
// are back at the noted numbers, and signs off. Arguments: SERVER COUNT SIZE [nowait]; with
// "nowait" it signs off right after the sends (for a server that cannot answer).
// Lines: "sent N FAILURES", "before SEGMENTS ELEMENTS",
// "after SEGMENTS ELEMENTS", "received N MATCHED TIMER RESULT" (the server's counts).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/objects.h"
#include "portability/region.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/requests.h"

namespace {

CPRB blockTo(const char* server, const char* code) {
  CPRB block{};
  memset(block.orvserver, ' ', 8);
  memcpy(block.orvserver, server, strnlen(server, 8));
  memset(block.orvresource_origin, ' ', 8);
  block.orvfunct = functionCode(code[0], code[1]);
  return block;
}

int segmentsInUse() {
  static SegmentRecord* records = nullptr;
  static int count = 0;
  if (records == nullptr) {
    HostHandle mapping = hostOpenObject(REGION_CONTROL_NAME, HOST_OBJECT_MAPPING);
    uint64_t size = 0;
    void* view = mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr;
    if (view == nullptr) return -1;
    records = static_cast<SegmentRecord*>(view);
    count = int((size - sizeof(RegionSettings)) / sizeof(SegmentRecord));
  }
  int n = 0;
  for (int i = 0; i < count; ++i) n += records[i].state == SEGMENT_ALLOCATED;
  return n;
}

int elementsInUse() {
  InfoPool* pool = attachState().pool;
  if (pool == nullptr) return -1;
  int n = 0;
  for (const RequestElement& element : pool->elements) n += element.allocated != 0;
  return n;
}

uint16_t signOnOff(const char* code) {
  CPRB block = blockTo("HUB", code);
  char level[6];
  block.orvrparm = level;
  block.orvrparml = code[0] == 'I' ? sizeof level : 0;
  return RMTREQ32(&block, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4 || signOnOff("IN") != 0) return 1;
  const char* server = argv[1];
  int count = atoi(argv[2]);
  size_t size = strtoul(argv[3], nullptr, 10);
  // The sign-on's notice holds a segment until the supervisor has taken it; the supervisor
  // answers a later "SI" only after that. Without room for the list its answer is a code of
  // the server (0x0100xxxx), which is all that is wanted here.
  CPRB list = blockTo("HUB", "SI");
  RMTREQ32(&list, nullptr);
  if (list.orvretcode != 0 && (list.orvretcode >> 16) != 0x0100) {
    printf("si %08X\n", list.orvretcode);
    return 1;
  }
  int segments = segmentsInUse(), elements = elementsInUse();
  printf("before %d %d\n", segments, elements);

  std::vector<uint8_t> data(size + 1);
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + 2);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    CPRB block = blockTo(server, "OW");
    block.orvqdatal = uint16_t(size);
    block.orvqdata = data.data();
    if (RMTAREQ32(&block, nullptr) != 0 || block.orvretcode != 0) ++failures;
  }
  printf("sent %d %d\n", count, failures);
  if (argc > 4 && strcmp(argv[4], "nowait") == 0) {
    signOnOff("EJ");
    return 0;
  }

  uint16_t counts[3] = {0, 0, 0};
  CPRB ask = blockTo(server, "LG");
  ask.orvrdatal = sizeof counts;
  ask.orvrdata = counts;
  ask.orvtimeout = 10;
  uint16_t rc = RMTREQ32(&ask, nullptr);
  printf("received %u %u %u %04X\n", counts[0], counts[1], counts[2], rc);

  for (int i = 0; i < 200 && (segmentsInUse() != segments || elementsInUse() != elements); ++i)
    DosSleep(50);
  printf("after %d %d\n", segmentsInUse(), elementsInUse());
  signOnOff("EJ");
  return 0;
}
