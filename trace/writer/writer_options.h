// The trace writer's settings and its command line: one set per pool (path, record count,
// record length) and the trace mode. Parsing stops at the first bad argument and names it.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t WRITER_PATH_MAX = 259;
constexpr uint32_t WRITER_COUNT_MAX = 50000;

// Start-up and set-up codes of the writer.
constexpr uint32_t WRITER_ALREADY_RUNNING = 66;
constexpr uint32_t WRITER_TRACE_POOL_FAILED = 90;
constexpr uint32_t WRITER_LOG_POOL_FAILED = 91;
constexpr uint32_t WRITER_BAD_SETTING = 92;
constexpr uint32_t WRITER_SYSTEM_FAILED = 93;

enum TraceMode : uint32_t { TRACE_MODE_NO, TRACE_MODE_MEMORY, TRACE_MODE_FILE };

struct PoolSettings {
  std::string path;  // "" a pool in the paging file
  uint32_t records;
  uint32_t recordLength;
};

struct WriterSettings {
  TraceMode mode = TRACE_MODE_MEMORY;
  bool tracePathGiven = false;  // by /P:T:
  PoolSettings trace{"", 512, 394};
  PoolSettings log{"ORVLOG!!.DAT", 512, 150};
};

// 0, or WRITER_BAD_SETTING with the offending argument in *bad. argv[0] is the program.
uint32_t parseWriterOptions(int argc, char** argv, WriterSettings* settings, std::string* bad);
