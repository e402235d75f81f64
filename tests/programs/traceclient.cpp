// A trace client for the tests.
//   traceclient append TAG ID COUNT CLASS LENGTH  attach, wait for TAG.GO, write COUNT records
//                                               of LENGTH data bytes ("P<id> S<seq> " repeated)
//   traceclient watch TAG ID                    attach, set TAG.ATTACHED.<id>, write log records
//                                               until detached, set TAG.DETACHED.<id>, attach
//                                               again and write the trace record "again <id>"
// Exits 0 when every record was written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/objects.h"
#include "portability/threads.h"
#include "runtime/trace_client.h"

namespace {

constexpr int ATTACH_TRIES = 12000;
constexpr uint32_t RETRY_MS = 5;

TraceItem item(char recordClass, const void* data, uint16_t length) {
  TraceItem t;
  std::memset(&t, ' ', sizeof t);
  t.size = TRACE_ITEM_SIZE;
  std::memcpy(t.function, "TST", 3);
  t.recordClass = recordClass;
  t.returnCode = 0;
  std::memcpy(t.product, "TESTPROD", 8);
  t.dataLength = length;
  t.data = data;
  return t;
}

// An item of the wrong size writes nothing, and attaches the process on the way.
bool attachWithin(int tries) {
  TraceItem probe = item('T', nullptr, 0);
  probe.size = TRACE_ITEM_SIZE - 1;
  for (int i = 0; i < tries; ++i) {
    if (ORVTRACE32(&probe, nullptr) == TRACE_BAD_SIZE && traceAttached()) return true;
    DosSleep(RETRY_MS);
  }
  return false;
}

void setEvent(const std::string& name) {
  HostHandle event = hostOpenObject(name.c_str(), HOST_OBJECT_EVENT);
  if (event) hostSetEvent(event);
}

int append(const std::string& tag, int id, int count, char recordClass, int length) {
  if (!attachWithin(ATTACH_TRIES)) return 3;
  HostHandle go = hostOpenObject((tag + ".GO").c_str(), HOST_OBJECT_EVENT);
  if (!go || hostWaitObject(go, -1) != 0) return 4;
  int failed = 0;
  std::string data;
  for (int seq = 0; seq < count; ++seq) {
    char piece[32];
    std::snprintf(piece, sizeof piece, "P%02d S%05d ", id, seq);
    data.clear();
    while (data.size() < static_cast<size_t>(length)) data += piece;
    data.resize(static_cast<size_t>(length));
    TraceItem t = item(recordClass, data.data(), static_cast<uint16_t>(length));
    if (ORVTRACE32(&t, nullptr) != 0) ++failed;
  }
  return failed == 0 ? 0 : 1;
}

int watch(const std::string& tag, int id) {
  if (!attachWithin(ATTACH_TRIES)) return 3;
  setEvent(tag + ".ATTACHED." + std::to_string(id));
  const char text[] = "error while the writer runs";
  TraceItem t = item('E', text, sizeof text - 1);
  for (int i = 0; traceAttached(); ++i) {
    ORVTRACE32(&t, nullptr);
    DosSleep(1);
  }
  setEvent(tag + ".DETACHED." + std::to_string(id));
  // An attach made while the ended writer's running mutex still lingered lets go at once;
  // the record counts once it was written while attached.
  std::string again = "again " + std::to_string(id);
  TraceItem last = item('T', again.data(), static_cast<uint16_t>(again.size()));
  for (int i = 0; i < ATTACH_TRIES; ++i) {
    if (!attachWithin(ATTACH_TRIES)) return 5;
    if (ORVTRACE32(&last, nullptr) != 0) return 6;
    if (traceAttached()) return 0;
  }
  return 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "append") == 0)
    return append(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5][0], std::atoi(argv[6]));
  if (argc >= 4 && std::strcmp(argv[1], "watch") == 0) return watch(argv[2], std::atoi(argv[3]));
  return 2;
}
