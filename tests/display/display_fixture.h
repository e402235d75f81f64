// Trace and log files for the display's tests, built record by record as the trace client
// lays them out (64-byte header, then data), appended with the pool code so that wrap and
// write pointer are the pool's own.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trace/numbers.h"
#include "trace/pool.h"

struct FixtureRecord {
  uint16_t entry = 0;
  std::string date = "261216";  // yymmdd
  std::string time = "101500";  // hhmmss
  std::string hundredths = "00";
  std::string function = "RQ ";
  std::string pc = "01";
  std::string component = std::string("HUB\0\0\0\0\0", 8);
  std::string returnCode = "00000000";
  char recordClass = 'T';
  std::string data;
};

// The request trace text of a record: origin and destination with their process ids, and
// the "Qp:" marks that tell a request-block record.
inline std::string cprbText(const std::string& origin, const std::string& originPid,
                            const std::string& destination, const std::string& destinationPid) {
  std::string t(328, ' ');
  auto put = [&t](size_t at, const std::string& s) { t.replace(at, s.size(), s); };
  put(0, origin.substr(0, 2));
  put(3, origin.substr(2));
  put(12, originPid);
  put(18, "--> ");
  put(22, destination.substr(0, 2));
  put(25, destination.substr(2));
  put(34, destinationPid);
  put(40, "Qp:104");
  put(48, "Qd:0");
  put(56, "Pp:0");
  put(64, "Pd:0");
  put(72, "Dp:0");
  put(80, "Dd:0");
  put(88, "QpA:");
  put(118, "QdA:");
  put(148, "PpA:");
  put(178, "PdA:");
  return t;
}

inline std::string recordBytes(const FixtureRecord& r, uint32_t recordLength) {
  std::string b(64, ' ');
  char entry[5];
  std::snprintf(entry, sizeof entry, "%04X", r.entry);
  b.replace(0, 4, entry);
  char asked[5];
  std::snprintf(asked, sizeof asked, "%04u", static_cast<unsigned>((r.data.size() + 64) % 10000));
  b.replace(4, 4, asked);
  b.replace(8, 6, r.date);
  b.replace(14, 6, r.time);
  b.replace(20, 3, r.function);
  b.replace(23, 2, r.pc);
  b[25] = ' ';
  b.replace(26, 4, "0001");
  b.replace(30, 8, "ZAVEL/NT");
  b.replace(38, 4, " 400");
  b.replace(42, 8, r.component);
  b[50] = 'A';
  b.replace(51, 8, r.returnCode);
  b[59] = r.recordClass;
  b.replace(60, 2, r.hundredths);
  std::string data = r.data.substr(0, recordLength - 64);
  data.resize(recordLength - 64, ' ');
  return b + data;
}

// A pool image of N slots of L bytes holding the records appended in order.
inline std::string poolImage(const char* identifier, uint32_t records, uint32_t recordLength,
                             const std::vector<std::string>& appended, const char* workgroup = "BRANCH01") {
  std::vector<uint8_t> image(TRACE_POOL_HEADER_SIZE + uint64_t(records) * recordLength, 0);
  auto* h = reinterpret_cast<TracePoolHeader*>(image.data());
  std::memset(h, '0', sizeof *h);
  std::memcpy(h->identifier, identifier, 8);
  OrvNumberToDec(records, h->recordCount, 8);
  OrvNumberToDec(recordLength, h->recordLength, 4);
  h->wrap = '0';
  h->running = 0;
  uint32_t zero = 0;
  std::memcpy(&h->writePointerCopy, &zero, 4);
  std::memset(&h->notifyMessage, 0, 2);
  std::memset(&h->notifyWindow, 0, 4);
  std::memcpy(h->workgroup, workgroup, 8);
  h->versionMajor = 4;
  h->versionMinor = 0;
  std::memset(h->reserved, 0, sizeof h->reserved);
  TracePoolView view{image.data(), image.size(), records, recordLength};
  for (const std::string& r : appended) {
    std::string record = r;
    record.resize(recordLength, ' ');
    tracePoolAppend(view, record.data());
    tracePoolAdvanceWriteNo(view);
  }
  return std::string(reinterpret_cast<char*>(image.data()), image.size());
}

inline bool writeFixture(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The fixed trace file of the listings: six request-block records of two workstations and
// three components, one of them a log copy, L = 394, N = 8.
inline std::string fixedTraceFile() {
  std::vector<std::string> records;
  struct Row {
    const char* function;
    const char* pc;
    const char* component;
    const char* rc;
    char cls;
    const char* time;
    const char* cc;
    std::string data;
  };
  const std::vector<Row> rows = {
      {"RQ ", "01", "TELLER\0\0", "00000000", 'T', "101500", "07", cprbText("01TELLER  ", "1201", "01RECSRV  ", "88")},
      {"RP ", "01", "RECSRV\0\0", "01004C35", 'T', "101500", "42", cprbText("01RECSRV  ", "88", "01TELLER  ", "1201")},
      {"RQ ", "02", "TELLER\0\0", "01002A2A", 'T', "101501", "10", cprbText("02TELLER  ", "1302", "01RECSRV  ", "88")},
      {"ER ", "02", "HUB\0\0\0\0\0", "000000FF", 'E', "101502", "55", "HUB: element pool low"},
      {"RP ", "01", "RECSRV\0\0", "01002626", 'T', "101503", "01", cprbText("01RECSRV  ", "88", "02TELLER  ", "1302")},
      {"   ", "01", "TELLER\0\0", "00000000", 'T', "101504", "99", cprbText("01TELLER  ", "1201", "01PRINTER ", "77")},
  };
  uint16_t entry = 0;
  for (const Row& r : rows) {
    FixtureRecord f;
    f.entry = entry++;
    f.function = r.function;
    f.pc = r.pc;
    f.component = std::string(r.component, 8);
    f.returnCode = r.rc;
    f.recordClass = r.cls;
    f.time = r.time;
    f.hundredths = r.cc;
    f.data = r.data;
    records.push_back(recordBytes(f, 394));
  }
  return poolImage("ORVTRACE", 8, 394, records);
}
