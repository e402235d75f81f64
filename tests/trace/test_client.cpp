// The trace client against a running stand-in writer: records as laid out, the log pool's
// copy in the trace pool, many processes at once, wrap and entry numbers, a writer that
// dies holding a pool mutex, notifications, damaged pools, and the request trace.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/memory.h"
#include "host/msgqueue.h"
#include "runtime/attach.h"
#include "runtime/registrations.h"
#include "runtime/trace_client.h"
#include "tests/runtime/event_entries.h"
#include "tests/trace/trace_support.h"
#include "trace/numbers.h"

namespace {

// The item is blanked first, so a field that is not set here holds blanks rather than leftover
// stack bytes. The default return code 0xABCD appears in a record as eight hexadecimal digits,
// 0000ABCD.
TraceItem testItem(char recordClass, const std::string& data, uint32_t rc = 0xABCD) {
  TraceItem t;
  std::memset(&t, ' ', sizeof t);
  t.size = TRACE_ITEM_SIZE;
  std::memcpy(t.function, "TST", 3);
  t.event = '7';
  t.bucket = 'B';
  t.recordClass = recordClass;
  std::memcpy(t.formatNumber, "0042", 4);
  t.returnCode = rc;
  std::memcpy(t.product, "TESTPROD", 8);
  std::memcpy(t.level, " 123", 4);
  t.dataLength = static_cast<uint16_t>(data.size());
  t.data = data.data();
  return t;
}

// Returns the client's own code. A 0 does not prove that a record was written: records dropped for
// lack of a writer or a pool give 0 too.
uint16_t trace(char recordClass, const std::string& data) {
  TraceItem t = testItem(recordClass, data);
  return ORVTRACE32(&t, nullptr);
}

bool allDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

std::string path(const char* name) { return testHomeDir() + "/" + name; }

// Attachment is state of the process and outlives a test. TearDown waits until the client has let
// go of the stopped writer's pools, so that the next test can start detached.
class TraceClient : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(waitDetached(traceAttached)); }
};

TEST_F(TraceClient, DropsWithoutWriterThenAttachesAndLaysRecordsOut) {
  // No writer runs yet, so the record is dropped. The same call attaches by itself once a writer
  // has started.
  EXPECT_EQ(trace('T', "before"), 0);
  EXPECT_FALSE(traceAttached());

  // The first pool given is the log pool, the second the trace pool, each as file, number of
  // records and record length. In other tests "-" gives a pool that lives only in memory and "off"
  // gives none.
  TestWriter writer("LAYOUT", {path("L1.LOG"), 8, 150}, {path("L1.TRC"), 8, 150});
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(trace('T', "hello"), 0);
  EXPECT_TRUE(traceAttached());
  TraceItem wrongSize = testItem('T', "never");
  wrongSize.size = 37;
  EXPECT_EQ(ORVTRACE32(&wrongSize, nullptr), TRACE_BAD_SIZE);
  std::string longData(500, 'x');
  for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(trace('T', longData), 0);
  EXPECT_EQ(trace('E', "logged"), 0);

  PoolImage tracePool = poolImageFromFile(path("L1.TRC"));
  PoolImage logPool = poolImageFromFile(path("L1.LOG"));
  // The record of the wrong size wrote nothing; the log record kept its own number.
  EXPECT_EQ(tracePool.nextWriteNo(), "0002");
  // The write pointer is a hexadecimal byte offset that leaves out the header: 0x1C2 is 450. It
  // runs ahead of the entry numbers because the copy of the log record takes a slot in this pool
  // but none of its numbers.
  EXPECT_EQ(tracePool.writePointer(), "000001C2");  // three slots of 150
  EXPECT_EQ(logPool.nextWriteNo(), "0001");

  // The first 64 bytes of a record are fixed fields; the data follows. The length at offset 4 is
  // decimal and counts both parts, so the five bytes of hello give 64 + 5 = 0069.
  std::string r = tracePool.record(0);
  EXPECT_EQ(r.substr(0, 4), "0000");
  EXPECT_EQ(r.substr(4, 4), "0069");
  EXPECT_TRUE(allDigits(r.substr(8, 12))) << r;
  EXPECT_EQ(r.substr(20, 3), "TST");
  EXPECT_EQ(r.substr(23, 2), "  ");  // no workstation id before the sign-on
  EXPECT_EQ(r[25], 'B');
  EXPECT_EQ(r.substr(26, 4), "0042");
  EXPECT_EQ(r.substr(30, 8), "TESTPROD");
  EXPECT_EQ(r.substr(38, 4), " 123");
  EXPECT_EQ(r.substr(42, 8), "TRACE_TE");
  EXPECT_EQ(r[50], '7');
  EXPECT_EQ(r.substr(51, 8), "0000ABCD");
  EXPECT_EQ(r[59], 'T');
  EXPECT_TRUE(allDigits(r.substr(60, 2)));
  EXPECT_EQ(r.substr(62, 2), "  ");
  EXPECT_EQ(r.substr(64), "hello" + std::string(150 - 64 - 5, ' '));

  r = tracePool.record(1);
  // The length field tells the full 64 + 500 = 564, although the slot of 150 keeps only the first
  // 86 data bytes. A reader has to bound the data by the pool's record length as well.
  EXPECT_EQ(r.substr(0, 8), "00010564");
  EXPECT_EQ(r.substr(64), longData.substr(0, 150 - 64));

  std::string logged = logPool.record(0);
  EXPECT_EQ(logged.substr(0, 8), "00000070");
  EXPECT_EQ(logged[59], 'E');
  EXPECT_EQ(tracePool.record(2), logged);  // the same record, the log pool's number
  EXPECT_EQ(writer.stop(), 0);
}

TEST_F(TraceClient, LogPoolWithoutTracePoolWritesErrorsAndDropsTraces) {
  TestWriter writer("NOTRACE", {path("L2.LOG"), 8, 150}, {"off", 8, 150});
  ASSERT_TRUE(writer.started());
  // With the trace pool off there is no mapping, but its mutex still exists, so the mutex is no
  // sign that the pool is there.
  EXPECT_EQ(hostOpenObject(TRACE_POOL_MAPPING, HOST_OBJECT_MAPPING), HOST_NO_HANDLE);
  HostHandle traceMutex = hostOpenObject(TRACE_POOL_MUTEX, HOST_OBJECT_MUTEX);
  EXPECT_NE(traceMutex, HOST_NO_HANDLE);
  hostCloseHandle(traceMutex);
  // Class T has only the trace pool to go to and is dropped, while class F goes to the log pool.
  // The next number of 1 shows that the dropped record used up none.
  EXPECT_EQ(trace('T', "dropped"), 0);
  EXPECT_EQ(trace('F', "fatal one"), 0);
  EXPECT_TRUE(traceAttached());
  PoolImage logPool = poolImageFromFile(path("L2.LOG"));
  EXPECT_EQ(logPool.nextWriteNo(), "0001");
  EXPECT_EQ(logPool.record(0).substr(64, 9), "fatal one");
  EXPECT_EQ(writer.stop(), 0);
}

TEST_F(TraceClient, EightProcessesAppendWholeNumberedRecordsInOrder) {
  constexpr int kProcesses = 8, kRecords = 60, kLength = 150;
  // 512 slots are more than the 8 times 60 = 480 records to come, so nothing wraps and each record
  // stands at the slot of its number.
  TestWriter writer("EIGHT", {"-", 16, 150}, {path("L3.TRC"), 512, kLength});
  ASSERT_TRUE(writer.started());
  HostHandle go = testEvent("EIGHT.GO");
  std::vector<std::unique_ptr<TestChild>> clients;
  for (int id = 0; id < kProcesses; ++id)
    clients.push_back(std::make_unique<TestChild>(
        "traceclient", std::vector<std::string>{"append", "EIGHT", std::to_string(id),
                                                std::to_string(kRecords), "T",
                                                std::to_string(kLength - 64)}));
  // Set only after all eight children have been created, to let their appends overlap rather than
  // run one process after another.
  hostSetEvent(go);
  for (auto& client : clients) EXPECT_EQ(client->finish(), 0);
  EXPECT_EQ(writer.stop(), 0);
  hostCloseHandle(go);

  PoolImage pool = poolImageFromFile(path("L3.TRC"));
  char expectedNext[5];
  OrvNumberToHex(kProcesses * kRecords, expectedNext, 4);
  EXPECT_EQ(pool.nextWriteNo(), std::string(expectedNext, 4));
  std::map<int, int> nextSeq;
  // Each slot must carry its own index as entry number. If a number were taken apart from its
  // slot, two processes could cross over, and it would show here.
  for (uint32_t slot = 0; slot < kProcesses * kRecords; ++slot) {
    std::string r = pool.record(slot);
    char entry[5];
    OrvNumberToHex(slot, entry, 4);
    ASSERT_EQ(r.substr(0, 4), std::string(entry, 4)) << slot;
    int id = 0, seq = 0;
    ASSERT_EQ(std::sscanf(r.c_str() + 64, "P%02d S%05d ", &id, &seq), 2) << r;
    char piece[32];
    std::snprintf(piece, sizeof piece, "P%02d S%05d ", id, seq);
    // The data is one piece of 11 characters, such as P03 S00017 and a blank, repeated and cut to
    // 86. Rebuilding it finds bytes of another process anywhere in the record, not just at its
    // start.
    std::string whole;
    while (whole.size() < kLength - 64) whole += piece;
    ASSERT_EQ(r.substr(64), whole.substr(0, kLength - 64)) << "slot " << slot;
    // nextSeq gives 0 for an id not seen yet, so each process's records must run from 0 upwards
    // without a gap, a repeat or a change of order, however the processes interleave.
    ASSERT_EQ(seq, nextSeq[id]) << "process " << id;
    nextSeq[id] = seq + 1;
  }
  for (int id = 0; id < kProcesses; ++id) EXPECT_EQ(nextSeq[id], kRecords);
  EXPECT_EQ(pool.record(kProcesses * kRecords), std::string(kLength, '\0'));
}

TEST_F(TraceClient, FullPoolWrapsAndEntryNumberRunsFromFFFFTo0000) {
  // A valid trace file that is full and whose next entry is FFFF; the writer keeps it.
  std::string file(128 + 4 * 64, '\0');
  std::memset(file.data(), '0', 128);
  // In order: the identifier, 4 records, length 64, write pointer 0x100 and, from offset 36, the
  // next entry number FFFF. The pointer of 256 equals 4 times 64, so the pool is full and the next
  // append has to start over at slot 0.
  std::memcpy(file.data(), "ORVTRACE0000000400640000010000000000FFFF0000", 44);
  file[52] = '0';
  uint32_t copy = 0x100;
  std::memcpy(file.data() + 53, &copy, 4);
  std::memset(file.data() + 67, 0, 61);
  for (int slot = 0; slot < 4; ++slot) std::memset(file.data() + 128 + slot * 64, 'O', 64);
  std::ofstream(path("L4.TRC"), std::ios::binary) << file;

  TestWriter writer("WRAP", {"-", 8, 150}, {path("L4.TRC"), 512, 394});
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(trace('T', "first"), 0);
  EXPECT_EQ(trace('T', "second"), 0);
  PoolImage pool = poolImageFromFile(path("L4.TRC"));
  EXPECT_EQ(pool.records, 4u);
  EXPECT_EQ(pool.recordLength, 64u);
  EXPECT_EQ(pool.record(0).substr(0, 4), "FFFF");
  EXPECT_EQ(pool.record(1).substr(0, 4), "0000");
  // Slot 2 still holds the old fill, since a wrap overwrites slot by slot and clears nothing
  // ahead. The pointer then stands behind two records, 2 times 64 = 0x80.
  EXPECT_EQ(pool.record(2), std::string(64, 'O'));
  EXPECT_EQ(pool.wrap(), '1');
  EXPECT_EQ(pool.writePointer(), "00000080");
  EXPECT_EQ(pool.nextWriteNo(), "0001");
  EXPECT_EQ(writer.stop(), 0);
}

TEST_F(TraceClient, WriterKilledHoldingAPoolMutexDetachesEveryClientAndANewOneIsFound) {
  constexpr int kClients = 4;
  // The last argument has the writer take a pool mutex and keep it, which holding() confirms
  // before a client starts. The kill then leaves the mutex with a dead owner.
  std::unique_ptr<TestWriter> writer = std::make_unique<TestWriter>(
      "KILL", PoolSpec{"-", 64, 150}, PoolSpec{"-", 64, 150}, true);
  ASSERT_TRUE(writer->started());
  ASSERT_TRUE(writer->holding());
  std::vector<HostHandle> attached, detached;
  std::vector<std::unique_ptr<TestChild>> clients;
  for (int id = 0; id < kClients; ++id) {
    attached.push_back(testEvent("KILL.ATTACHED." + std::to_string(id)));
    detached.push_back(testEvent("KILL.DETACHED." + std::to_string(id)));
    clients.push_back(std::make_unique<TestChild>(
        "traceclient", std::vector<std::string>{"watch", "KILL", std::to_string(id)}));
  }
  for (int id = 0; id < kClients; ++id) ASSERT_TRUE(waitWhileRunning(attached[id], *clients[id]));
  EXPECT_EQ(trace('T', "test process"), 0);
  EXPECT_TRUE(traceAttached());

  writer->kill();
  for (int id = 0; id < kClients; ++id)
    EXPECT_TRUE(waitWhileRunning(detached[id], *clients[id])) << "client " << id;
  // This process was attached as well and must let go before the next writer starts, since a pool
  // cannot be opened while a mapping of its name exists.
  EXPECT_TRUE(waitDetached(traceAttached));
  writer.reset();

  TestWriter next("KILL2", {"-", 64, 150}, {path("L5.TRC"), 64, 150});
  ASSERT_TRUE(next.started());
  for (auto& client : clients) EXPECT_EQ(client->finish(), 0);
  EXPECT_EQ(trace('T', "test process again"), 0);
  EXPECT_TRUE(traceAttached());
  EXPECT_EQ(next.stop(), 0);
  PoolImage pool = poolImageFromFile(path("L5.TRC"));
  std::vector<bool> seen(kClients, false);
  for (uint32_t slot = 0; slot < pool.records; ++slot) {
    std::string data = pool.record(slot).substr(64);
    for (int id = 0; id < kClients; ++id)
      if (data.rfind("again " + std::to_string(id) + " ", 0) == 0) seen[id] = true;
  }
  for (int id = 0; id < kClients; ++id) EXPECT_TRUE(seen[id]) << "client " << id;
  for (HostHandle h : attached) hostCloseHandle(h);
  for (HostHandle h : detached) hostCloseHandle(h);
}

TEST_F(TraceClient, FatalErrorOfAChildLandsInBothPoolsAndLeavesNoDumpAboveLevel0) {
  TestWriter writer("FATAL", {path("L6.LOG"), 8, 150}, {path("L6.TRC"), 8, 394});
  ASSERT_TRUE(writer.started());
  std::string dir = path("fatal-child");
  std::filesystem::create_directories(dir);
  std::string out;
  EXPECT_EQ(testRun({testProgram("traceerror"), dir, "ZAVEL/NT", "F", "0x01000404", "1", "1"}, &out), 1);
  EXPECT_EQ(out.find("\nRC = 1000404"), 0u) << out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/ORVZAVEL.LGD"));
  EXPECT_EQ(writer.stop(), 0);
  std::string logged = poolImageFromFile(path("L6.LOG")).record(0);
  EXPECT_EQ(logged.substr(0, 8), "00000128");
  EXPECT_EQ(logged.substr(30, 12), "ZAVEL/NT 600");
  EXPECT_EQ(logged.substr(42, 8), "TRACEERR");
  EXPECT_EQ(logged.substr(51, 9), "01000404F");
  EXPECT_EQ(logged.substr(64, 64), "ZAVEL/NT Line-417   File-longsour Date-Jan  3 2003 Time-00:58:06");
  std::string traced = poolImageFromFile(path("L6.TRC")).record(0);
  EXPECT_EQ(traced, logged + std::string(394 - 150, ' '));
}

// A registration the table refuses leaves a "Z DISCARDED" record once tracing is on, and
// none at trace level 0.
TEST_F(TraceClient, ARefusedRegistrationIsTracedAsDiscarded) {
  TestWriter writer("ZDISC", {"-", 8, 150}, {path("L7.TRC"), 8, 200});
  ASSERT_TRUE(writer.started());
  // Trace level and registration table belong to the process, so both are put back at the end. The
  // loop uses EXPECT, not ASSERT, because leaving early would carry a changed level into later
  // tests.
  uint16_t saved = attachState().traceLevel;
  struct Case {
    uint16_t level;
    const char* name;
    uint8_t registrationLevel;
    ReturnCode code;
  };
  const Case cases[] = {
      {0, "NOHASH  ", 3, RC_BAD_NAME_OR_LENGTHS},  // no record at level 0
      {1, "NOHASH  ", 3, RC_BAD_NAME_OR_LENGTHS},  // no '#': record 0
      {1, "TELL##  ", 10, RC_OK},                  // "TELL01  " at level 10
      {1, "TELL##  ", 7, RC_BAD_NAME_OR_LENGTHS},  // below the level rule: record 1
  };
  // The cases build on one another: the third registers TELL01 at level 10, and only then can the
  // fourth be refused for asking for level 7. Its record shows both, HUB_num 10 for the level held
  // and Z1/Z3 7 for the one asked for.
  for (const Case& c : cases) {
    attachState().traceLevel = c.level;
    EXPECT_EQ(registrationApply(true, c.registrationLevel, "01", "  ", c.name, "01", "PC", false),
              c.code)
        << c.name << " " << int(c.registrationLevel);
  }
  attachState().traceLevel = saved;
  registrationClear();
  PoolImage pool = poolImageFromFile(path("L7.TRC"));
  ASSERT_EQ(pool.nextWriteNo(), "0002");
  EXPECT_EQ(pool.record(0).substr(64, 100),
            "Z DISCARDED=> Z_num: 0 HUB_num: 0 Z1/Z3: 3 type: 1 orig: NOHASH  " +
                std::string(100 - 65, ' '));
  EXPECT_EQ(pool.record(0).substr(51, 9), "01000C04T");
  std::string second = pool.record(1).substr(64, 100);
  EXPECT_EQ(second.substr(0, 14), "Z DISCARDED=> ");
  EXPECT_NE(second.find("HUB_num: 10 Z1/Z3: 7 type: 1 orig: TELL01  "), std::string::npos) << second;
  EXPECT_EQ(writer.stop(), 0);
}

// The live pool's header, changed under its mutex as a display or a fault would.
template <typename Change>
void changeLiveHeader(const char* mappingName, const char* mutexName, Change change) {
  // Opens the pool by name as another process would and makes the change under its mutex, so that
  // no append sees half of it. A failed ASSERT leaves only this helper; the calling test runs on.
  HostHandle mapping = hostOpenObject(mappingName, HOST_OBJECT_MAPPING);
  HostHandle mutex = hostOpenObject(mutexName, HOST_OBJECT_MUTEX);
  ASSERT_NE(mapping, HOST_NO_HANDLE);
  ASSERT_NE(mutex, HOST_NO_HANDLE);
  uint64_t size = 0;
  auto* header = static_cast<TracePoolHeader*>(hostMapView(mapping, &size, nullptr, false));
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(hostWaitObject(mutex, 10000), 0u);
  change(header);
  hostReleaseMutex(mutex);
  hostUnmapView(header, size);
  hostCloseHandle(mutex);
  hostCloseHandle(mapping);
}

TEST_F(TraceClient, DisplayWindowIsNotifiedFromAnotherProcess) {
  TestWriter writer("NOTIFY", {"-", 8, 150}, {"-", 8, 150});
  ASSERT_TRUE(writer.started());
  HostWindow window = 0;
  ASSERT_EQ(hostMessageQueueCreate(&window), 0u);
  changeLiveHeader(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX, [&](TracePoolHeader* h) {
    uint16_t message = 1025;
    std::memcpy(&h->notifyMessage, &message, 2);
    std::memcpy(&h->notifyWindow, &window, 4);
  });
  HostHandle go = testEvent("NOTIFY.GO");
  hostSetEvent(go);
  TestChild client("traceclient", {"append", "NOTIFY", "1", "2", "T", "20"});
  HostMessage got{};
  // wParam carries the slot's byte offset, 0 and then 150; lParam carries the wrap code, still '0'
  // because the pool has room for eight records.
  for (uint64_t slot : {0u, 150u}) {
    ASSERT_EQ(hostGetMessage(window, &got, 60000), 0u);
    EXPECT_EQ(got.message, 1025u);
    EXPECT_EQ(got.wParam, slot);
    EXPECT_EQ(got.lParam, static_cast<uint64_t>('0'));
  }
  EXPECT_EQ(client.finish(), 0);
  // The window is taken out of the header before it is destroyed, so that no later append posts to
  // it.
  changeLiveHeader(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX,
                   [](TracePoolHeader* h) { std::memset(&h->notifyWindow, 0, 4); });
  hostMessageQueueDestroy(window);
  // A window that is gone makes the post fail, not the record.
  EXPECT_EQ(hostPostMessage(window, 1, 0, 0), HOST_ERROR_INVALID_WINDOW_HANDLE);
  hostCloseHandle(go);
  EXPECT_EQ(writer.stop(), 0);
}

TEST_F(TraceClient, DamagedLivePoolRefusesRecords) {
  TestWriter writer("DAMAGED", {"-", 8, 150}, {"-", 8, 150});
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(trace('T', "sound"), 0);
  changeLiveHeader(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX, [](TracePoolHeader* h) {
    // 300 is a possible pointer for records of 150 and lies inside the pool, so the append can be
    // refused only because copy and text disagree.
    uint32_t wrong = 0x12C;
    std::memcpy(&h->writePointerCopy, &wrong, 4);  // the text says 0x96
  });
  EXPECT_EQ(trace('T', "refused"), TRACE_REFUSED);
  PoolImage pool = poolImageFromMapping(TRACE_POOL_MAPPING);
  EXPECT_EQ(pool.nextWriteNo(), "0001");
  EXPECT_EQ(pool.record(1), std::string(150, '\0'));
  EXPECT_EQ(writer.stop(), 0);
}

TEST_F(TraceClient, PoolWithImpossibleHeaderIsRefusedWithAnEventAndNeverUsed) {
  TestWriter writer("IMPOSSIBLE", {"-", 8, 150}, {"-", 8, 150});
  ASSERT_TRUE(writer.started());
  // Both headers are damaged before this process writes a record, so the client meets them when it
  // tries to attach. A length of 12 is below the 64 bytes of fixed fields, and 99999999 records
  // run far past the mapping.
  changeLiveHeader(LOG_POOL_MAPPING, LOG_POOL_MUTEX,
                   [](TracePoolHeader* h) { std::memcpy(h->recordLength, "0012", 4); });
  changeLiveHeader(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX,
                   [](TracePoolHeader* h) { std::memcpy(h->recordCount, "99999999", 8); });
  EXPECT_EQ(trace('E', "nowhere"), 0);
  EXPECT_FALSE(traceAttached());
  bool reported = false;
  for (const EventEntry& e : eventEntries(0))
    if (!e.strings.empty() &&
        e.strings[0] == "Trace pool FILEMAP_LOGPOOL.ORV refused: Record Length is not a length from 64 to 1088")
      reported = true;
  EXPECT_TRUE(reported);
  // Mended, the next record attaches; the trace pool that runs past its end is still refused.
  changeLiveHeader(LOG_POOL_MAPPING, LOG_POOL_MUTEX,
                   [](TracePoolHeader* h) { std::memcpy(h->recordLength, "0150", 4); });
  // One bad pool keeps the client off both: this record is meant for the log pool, which is mended
  // by now, and is dropped all the same.
  EXPECT_EQ(trace('E', "still nowhere"), 0);
  EXPECT_FALSE(traceAttached());
  changeLiveHeader(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX,
                   [](TracePoolHeader* h) { std::memcpy(h->recordCount, "00000008", 8); });
  EXPECT_EQ(trace('E', "landed"), 0);
  EXPECT_TRUE(traceAttached());
  EXPECT_EQ(poolImageFromMapping(LOG_POOL_MAPPING).record(0).substr(64, 6), "landed");
  EXPECT_EQ(writer.stop(), 0);
}

// ---- Request trace ----

struct TextCase {
  const char* name;
  uint8_t verbType;
  std::vector<std::pair<size_t, std::string>> expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The lengths are fixed whatever buffers come in, so a readable area has to be at least that long:
// 10, 40, 12 and 300 bytes. Origin process 4660 is 0x1234, which the request trace test finds as
// format number 1234.
CPRB sampleBlock(uint8_t verbType, char* qparm, char* qdata, char* rparm, char* rdata) {
  CPRB b{};
  b.orvcprblen = CPRB_LENGTH;
  b.orvverb_type = verbType;
  b.orvfunct = functionCode('R', 'D');
  std::memcpy(b.orvpc_id, "A1", 2);
  std::memcpy(b.orvresource_origin, "CLIENT  ", 8);
  b.orvpid_origin = 4660;
  std::memcpy(b.orvdest_pc_id, "B2", 2);
  std::memcpy(b.orvserver, "RECSRV  ", 8);
  b.orvpid_dest = 77;
  b.orvqparml = 10, b.orvqparm = qparm;
  b.orvqdatal = 40, b.orvqdata = qdata;
  b.orvrparml = 12, b.orvrparm = rparm;
  b.orvrdatal = 300, b.orvrdata = rdata;
  b.orvrepldplen = 3;
  b.orvreplddlen = 30;
  b.orvseq = 12345;
  return b;
}

class CprbText : public ::testing::TestWithParam<TextCase> {};

// The text has 328 characters: names and process numbers, six length fields of 8 from offset 40,
// four areas of 30 from offset 88, and from 208 a part of 120 that stays blank at level 1.
TEST_P(CprbText, FieldsFollowTheBlockAndItsCallState) {
  const TextCase& c = GetParam();
  char qparm[] = "QPARAMETER", qdata[] = "request data, more than twenty-six bytes";
  char rparm[] = "REPLYPARAM..", rdata[300];
  std::memset(rdata, 'd', sizeof rdata);
  CPRB b = sampleBlock(c.verbType, qparm, qdata, rparm, rdata);
  char text[CPRB_TRACE_TEXT_LENGTH];
  cprbTraceText(&b, 1, text);
  std::string t(text, sizeof text);
  EXPECT_EQ(t.substr(0, 43), "A1 CLIENT   4660  --> B2 RECSRV   77    Qp:");
  for (auto [offset, value] : c.expected) EXPECT_EQ(t.substr(offset, value.size()), value) << offset;
  EXPECT_EQ(t.substr(208), std::string(120, ' '));  // below trace level 3
}

// A request under way shows its own lengths and areas, with the buffer lengths of the reply side.
// Once completed, Dp and Dd give the lengths returned, and these bound the reply areas: with Dp 3
// only REP is shown, and 30 bytes of data are cut to the 26 an area holds.
const TextCase kTexts[] = {
    {"Request", CALL_STATE_IN_PROGRESS,
     {{40, "Qp:10   Qd:40   Pp:12   Pd:300  Dp:     Dd:     "},
      {88, "QpA:QPARAMETER" + std::string(16, ' ')},
      {118, "QdA:request data, more than tw"},
      {148, "PpA:" + std::string(26, ' ')}}},
    {"OneWay", CALL_STATE_ONE_WAY, {{40, "Qp:10   Qd:40   Pp:12   Pd:300  Dp:     Dd:     "}}},
    {"Reply", CALL_STATE_COMPLETED,
     {{40, "Qp:     Qd:     Pp:12   Pd:300  Dp:3    Dd:30   "},
      {88, "QpA:" + std::string(26, ' ')},
      {148, "PpA:REP" + std::string(23, ' ')},
      {178, "PdA:" + std::string(26, 'd')}}},
    {"OtherState", CALL_STATE_RECEIVE,
     {{40, "Qp:     Qd:     Pp:     Pd:     Dp:     Dd:     QpA:" + std::string(26, ' ')}}},
};
INSTANTIATE_TEST_SUITE_P(States, CprbText, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CprbTextAreas, UnreadableAreaStaysBlankWithItsLengthShownAndLevel3AddsTheBlock) {
  // A page that is only reserved cannot be read, so it serves as a pointer that is not null and
  // still bad. The reply parameter pointer is null although its length is 12, which the text has
  // to survive too.
  void* noAccess = hostMemReserve(nullptr, HOST_PAGE_SIZE);
  ASSERT_NE(noAccess, nullptr);
  char qparm[] = "QPARAMETER", rdata[300] = {};
  CPRB b = sampleBlock(CALL_STATE_IN_PROGRESS, qparm, static_cast<char*>(noAccess), nullptr, rdata);
  char text[CPRB_TRACE_TEXT_LENGTH];
  cprbTraceText(&b, 3, text);
  std::string t(text, sizeof text);
  EXPECT_EQ(t.substr(48, 8), "Qd:40   ");
  EXPECT_EQ(t.substr(118, 30), "QdA:" + std::string(26, ' '));
  EXPECT_EQ(t.substr(208, 4), "##  ");
  CprbImage image;
  std::memcpy(&image, text + 222, sizeof image);
  uint16_t length = image.orvcprblen, function = image.orvfunct, sequence = image.orvseq;
  uint32_t dataAddress = image.orvqdata;
  EXPECT_EQ(length, CPRB_LENGTH);
  EXPECT_EQ(function, functionCode('R', 'D'));
  EXPECT_EQ(sequence, 12345);
  EXPECT_EQ(dataAddress, 0u);  // private addresses stay in the process
  EXPECT_EQ(t.substr(326), "  ");
  hostMemRelease(noAccess);
}

TEST_F(TraceClient, RequestTraceWritesTheGatedCallPoints) {
  TestWriter writer("CPRB", {"-", 8, 150}, {"-", 32, 394});
  ASSERT_TRUE(writer.started());
  char qparm[] = "QPARAMETER", qdata[64] = "data", rparm[16] = {}, rdata[300] = {};
  CPRB b = sampleBlock(CALL_STATE_IN_PROGRESS, qparm, qdata, rparm, rdata);
  b.orvservrc = 0x01004C35;
  CprbTraceCall call = {CPRB_TRACE_CALL_SIZE, TRACE_KIND_REQUESTER, TRACE_POINT_ENTRY, CPRB_LENGTH, &b};
  attachState().traceLevel = 0;
  EXPECT_EQ(OrvTraceCprb(nullptr), 0);
  call.callPoint = TRACE_POINT_WAIT_ENTRY;  // not traced at level 0
  EXPECT_EQ(OrvTraceCprb(&call), 0);
  call.callPoint = TRACE_POINT_ENTRY;
  EXPECT_EQ(OrvTraceCprb(&call), 0);
  CPRB info = b;
  info.orvfunct = functionCode('I', 'I');
  std::memcpy(info.orvresource_origin, "ORVINFO ", 8);
  // Copied while the call point is the entry, so the later change of call to the wait entry does
  // not reach infoCall.
  CprbTraceCall infoCall = call;
  infoCall.block = &info;
  EXPECT_EQ(OrvTraceCprb(&infoCall), 0);  // not traced below level 3
  // Level 3 lets the ORVINFO request through and adds the block image, marked ##, to its record.
  // The wait entry is then tried with the request trace switched off and leaves no record; both
  // settings are put back for later tests.
  attachState().traceLevel = 3;
  call.callPoint = TRACE_POINT_WAIT_ENTRY;
  EXPECT_EQ(OrvTraceCprb(&infoCall), 0);
  traceSetRequestTrace(false);
  EXPECT_EQ(OrvTraceCprb(&call), 0);
  traceSetRequestTrace(true);
  attachState().traceLevel = 0;

  PoolImage pool = poolImageFromMapping(TRACE_POOL_MAPPING);
  EXPECT_EQ(pool.nextWriteNo(), "0002");
  std::string r = pool.record(0);
  EXPECT_EQ(r.substr(4, 4), "0392");
  EXPECT_EQ(r.substr(20, 3), std::string("RD\0", 3));
  EXPECT_EQ(r.substr(26, 4), "1234");
  EXPECT_EQ(r.substr(30, 12), "ZAVEL/NT 600");
  EXPECT_EQ(r[50], '1');
  EXPECT_EQ(r.substr(51, 8), "01004C35");
  EXPECT_EQ(r.substr(64, 6), "A1 CLI");
  EXPECT_EQ(pool.record(1).substr(20, 3), std::string("II\0", 3));
  EXPECT_EQ(pool.record(1).substr(64 + 208, 2), "##");
  EXPECT_EQ(writer.stop(), 0);
}

}  // namespace
