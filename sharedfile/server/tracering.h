// The server's own short history: a ring of length-prefixed records (each request, each
// reply, each file error), overwritten oldest first, and its dumps to <dir>HHMMSSNN.TRC,
// at most ten in a run. Writing never blocks or allocates. Request-loop thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sharedfile/server/files.h"

constexpr uint32_t TRACE_DUMP_LIMIT = 10;
constexpr uint32_t TRACE_HEADER_SIZE = 10;

enum TraceKind : uint8_t { TRACE_REQUEST = 5, TRACE_REPLY = 6, TRACE_FILE_ERROR = 31 };

#pragma pack(push, 1)
struct TraceDumpHeader {
  char magic[4];  // "&TRA"
  uint16_t size;
  uint16_t tail;
  uint16_t head;
};
#pragma pack(pop)
static_assert(sizeof(TraceDumpHeader) == TRACE_HEADER_SIZE);
static_assert(offsetof(TraceDumpHeader, tail) == 6);

struct TraceRing {
  std::unique_ptr<uint8_t[]> bytes;
  uint16_t size = 0;
  uint16_t head = 0;  // where the next byte goes
  uint16_t tail = 0;  // length byte of the oldest record
  uint32_t dumps = 0;
};

void InitTraceRing(TraceRing* r, uint16_t size);
void TracePutByte(TraceRing* r, uint8_t b);
void TracePutRecord(TraceRing* r, const void* data, uint8_t n);
void TracePutMark(TraceRing* r, uint8_t step);
// <directory>HHMMSSNN.TRC for the time and the dispatch sequence.
std::string TraceDumpName(const std::string& directory, time_t when, uint32_t dispatch);
// Writes the header and the ring through the file layer unless ten dumps were written;
// 0, or the Win32 error. *written tells whether a file was made.
uint32_t DumpTraceRing(TraceRing* r, FileLayer* layer, const std::string& name, bool* written);
