/*
 * Keeps the latest records in a fixed circular buffer and writes it out whole on demand. Records
 * go in byte by byte through TracePutByte, which moves the tail over whole records as the head
 * reaches it. InitTraceRing must come first, since it allocates the bytes the others use.
 */
#include "sharedfile/server/tracering.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "sharedfile/server/constants.h"

void InitTraceRing(TraceRing* r, uint16_t size) {
  r->size = size < 256 ? 256 : size;
  r->bytes = std::make_unique<uint8_t[]>(r->size);
  r->head = r->tail = 0;
  r->dumps = 0;
}

void TracePutByte(TraceRing* r, uint8_t b) {
  r->bytes[r->head] = b;
  r->head = static_cast<uint16_t>((r->head + 1) % r->size);
  // The tail passes the whole oldest record: with size 256, tail 250 and a length byte of 9 it
  // moves to (250 + 9 + 1) % 256 = 4.
  if (r->head == r->tail)
    r->tail = static_cast<uint16_t>((r->tail + r->bytes[r->tail] + 1) % r->size);
}

void TracePutRecord(TraceRing* r, const void* data, uint8_t n) {
  // The length byte goes in first, so a wrap that drops the oldest record reads its length.
  TracePutByte(r, n);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint8_t i = 0; i < n; i++) TracePutByte(r, p[i]);
}

void TracePutMark(TraceRing* r, uint8_t step) {
  TracePutByte(r, 1);
  TracePutByte(r, step);
}

std::string TraceDumpName(const std::string& directory, time_t when, uint32_t dispatch) {
  struct tm t{};
  localtime_r(&when, &t);
  char name[160];
  std::snprintf(name, sizeof name, SharedFileConstants::DatedFileFormat, directory.c_str(),
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(dispatch % 100),
                SharedFileConstants::TraceExtension);
  return name;
}

uint32_t DumpTraceRing(TraceRing* r, FileLayer* layer, const std::string& name, bool* written) {
  *written = false;
  if (r->dumps >= TRACE_DUMP_LIMIT) return 0;
  std::vector<uint8_t> image(TRACE_HEADER_SIZE + r->size);
  TraceDumpHeader h;
  std::memcpy(h.magic, SharedFileConstants::TraceMagic, 4);
  h.size = r->size;
  h.tail = r->tail;
  h.head = r->head;
  std::memcpy(image.data(), &h, sizeof h);
  std::memcpy(image.data() + TRACE_HEADER_SIZE, r->bytes.get(), r->size);
  // Counted before the write, so a failed attempt uses up one of the dumps too.
  r->dumps++;
  uint32_t rc = WriteNewFile(layer, name.c_str(), image.data(), static_cast<uint32_t>(image.size()));
  *written = rc == 0;
  return rc;
}
