// The display's records apart from its windows: the header check of a file (every way a
// header can lie is refused with its message, nothing read past the file), rows in the
// user's date format, the six groupings, the filters' checks and bounds, saving in the six
// types (golden listings, the selected-records image read back by the display and by
// ORVTRACF), the settings group by group in the user's own store, and a live pool followed
// and saved under its mutex.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/registry.h"
#include "tests/display/display_fixture.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "trace/display/filters.h"
#include "trace/display/groups.h"
#include "trace/display/rows.h"
#include "trace/display/saving.h"
#include "trace/display/settings.h"
#include "trace/display/source.h"
#include "trace/display/view.h"

namespace {

// Rows and filter cases below are written in this style: a stored date of 261216 shows as
// 12/16/26, and a stored time of 101500 with hundredths 07 shows as 10:15:00.07.
const DateStyle US = dateStyleFrom("%m/%d/%y", "%H:%M:%S", ".");

// The tests of this program share one directory, so two tests that write under the same name would
// overwrite each other's file.
std::string tempFile(const std::string& name) { return testHomeDir() + "/" + name; }

// Builds one stored record whose whole length is the given length: the 64-byte header is part of
// it, and the data is cut or filled with spaces to length - 64 bytes.
std::string record(uint16_t entry, const std::string& data = "", const std::string& rc = "00000000",
                   uint32_t length = 394) {
  FixtureRecord r;
  r.entry = entry;
  r.returnCode = rc;
  r.data = data;
  return recordBytes(r, length);
}

// The entry number and the text both carry the index, so a record read back tells which one it is.
// Appended to a pool that does not wrap, record i also lies in slot i.
std::vector<std::string> records(int count, uint32_t length = 394) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(record(static_cast<uint16_t>(i), "record " + std::to_string(i), "00000000", length));
  return out;
}

// Opens bytes as a file source.
uint32_t openBytes(const std::string& name, const std::string& bytes, DisplaySource* source, uint32_t* verdict) {
  // The bytes go through a real file, because the header check measures the header against the
  // size of the file it is in.
  std::string path = tempFile(name);
  EXPECT_TRUE(writeFixture(path, bytes));
  return sourceOpenFile(path.c_str(), source, verdict);
}

// Overwrites text in place: as many bytes go out as come in, so the image keeps its size and the
// fields behind keep their offsets. The offsets used below are 0 identifier, 8 record count, 16
// record length and 20 write pointer in hex.
void setHeader(std::string* image, size_t at, const std::string& text) { image->replace(at, text.size(), text); }
// The header holds the write pointer a second time as four binary bytes at offset 53. That offset
// is not aligned for a uint32_t, hence memcpy. A case that means to move the pointer must set this
// copy along with the hex text at 20.
void setPointerCopy(std::string* image, uint32_t value) { std::memcpy(&(*image)[53], &value, 4); }

// Declared ahead because the test on the writer's files saves with it before its definition among
// the saving tests.
ListingLook defaultLook();

// ---- On what the real writer wrote.

// The edge cases of the records on the files ORVTRACW wrote while HUB traced the requests a
// client sent to ROADECHO: one whose server answered 0, one 0x01002A2A and one 0x000000FF;
// the log records of a client of the writer.
TEST(DisplayWriterFiles, TheRecordsEdgeCasesOnWhatTheWriterWroteWhileHubServed) {
  // The script names the section and station and the programs to start. Their 01 returns in the
  // names ORVTRC01.DAT and ORVLOG01.DAT opened below.
  TestWorkstation ws("section 01\nstation 01\nrun HUB /01 /T:1\nrun ORVTRACW /T:FILE\nrun roadecho\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(ws.run({"roadclient", "send,ROADECHO,EC,8,8,8,8,30", "send,ROADECHO,R*,8,8,8,8,30",
                    "send,ROADECHO,RF,8,8,8,8,30"},
                   &out),
            0)
      << out;
  // Log records beside them, from a client of the writer.
  ASSERT_EQ(ws.run({"writerprobe", "records", "2", "logged"}, &out), 0) << out;
  // The workstation is stopped before the files are opened, so the write pointer and the records
  // stay as they are through all the checks below.
  ASSERT_EQ(ws.stop(), 0) << ws.output();
  DisplaySource trace, log;
  uint32_t verdict = 0;
  ASSERT_EQ(sourceOpenFile((ws.directory() + "/ORVTRC01.DAT").c_str(), &trace, &verdict), 0u) << headerMessage(verdict);
  ASSERT_EQ(sourceOpenFile((ws.directory() + "/ORVLOG01.DAT").c_str(), &log, &verdict), 0u) << headerMessage(verdict);
  const SourceGeometry& g = trace.geometry;
  const uint32_t L = g.recordLength;
  // Takes a position counted from the oldest record and turns it into a slot first. The two are
  // equal until a pool wraps; after that, position 0 can be slot 2.
  auto recordAt = [&](const DisplaySource& s, uint32_t position) {
    std::vector<uint8_t> r(s.geometry.recordLength);
    EXPECT_TRUE(sourceRecord(s, sourceSlotAt(s.geometry, position), r.data()));
    return r;
  };
  // The slots of the records whose function and stored return code are these.
  auto slotsOf = [&](const std::string& function, const std::string& rcHex) {
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < g.inUse; ++i) {
      // Picks records by their formatted row, where the function begins at column 47 and the
      // stored return code in hex at column 51. A change of the row's layout must be followed
      // here.
      std::string row = formatRow(recordAt(trace, i).data(), L, US);
      if (row.substr(47, 2) == function && row.substr(51, 8) == rcHex) slots.push_back(sourceSlotAt(g, i));
    }
    return slots;
  };
  // The checks share the two opened files through their captures. Each is a function of its own,
  // so a failed ASSERT leaves only that check and the later ones still run; ASSERT also requires
  // that they return void.
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"records in use from the write pointer, All holds each",
       [&] {
         EXPECT_TRUE(g.trace);
         EXPECT_FALSE(g.wrapped);
         // The write pointer counts bytes behind the header. Until the first wrap it therefore
         // gives the number of records when divided by L, which would no longer hold afterwards.
         EXPECT_EQ(g.inUse, g.writePointer / L);
         EXPECT_GE(g.inUse, 6u);
         EXPECT_EQ(buildGroups(trace, INDEX_WORKSTATION)[0].entries.size(), g.inUse);
       }},
      {"the return codes as text",
       [&] {
         struct Rc {
           const char* function;
           const char* hex;
           const char* ascii;
         };
         // Three forms of the text: zero as 0, 0x01002A2A as the two characters its low bytes
         // spell (2A is an asterisk), and 0xFF as decimal 255. The column is 8 wide, hence the
         // trailing spaces.
         for (Rc rc : {Rc{"EC", "00000000", "0       "}, Rc{"R*", "01002A2A", "**      "}, Rc{"RF", "000000FF", "255     "}}) {
           std::vector<uint32_t> slots = slotsOf(rc.function, rc.hex);
           // Guards slots[0] below, which must not be read from an empty vector.
           ASSERT_FALSE(slots.empty()) << rc.function << " " << rc.hex;
           std::vector<uint8_t> r(L);
           ASSERT_TRUE(sourceRecord(trace, slots[0], r.data()));
           EXPECT_EQ(formatRow(r.data(), L, US).substr(59, 8), rc.ascii) << rc.function;
         }
       }},
      {"the newest record alone reached by its entry number",
       [&] {
         std::vector<uint8_t> newest = recordAt(trace, g.inUse - 1);
         Filter filters[FILTER_KINDS];
         filters[FILTER_ENTRY].active = true;
         filters[FILTER_ENTRY].from = std::to_string(filterField(FILTER_ENTRY, newest.data()));
         // The check also converts: it rewrites the typed text in its kept form and puts the
         // number into fromValue. It has to run before the bounds are worked out from the filters.
         ASSERT_EQ(filterCheck(FILTER_ENTRY, &filters[FILTER_ENTRY].from, US, &filters[FILTER_ENTRY].fromValue), nullptr);
         std::vector<RecordGroup> all = buildGroups(trace, INDEX_WORKSTATION);
         // Only a lower bound is set, so everything from that entry to the end of the pool is
         // selected. As the entry is the newest, that is a single slot.
         EXPECT_EQ(selectedSlots(all[0], g, filterBounds(trace, filters)), std::vector<uint32_t>{sourceSlotAt(g, g.inUse - 1)});
       }},
      {"three of its records saved alone: Wrap 0, write pointer 3 x L, All holds three",
       [&] {
         // at(0) throws when no record matches, and the test framework reports that as a failure;
         // plain indexing would read outside the vector.
         std::vector<uint32_t> three = {slotsOf("EC", "00000000").at(0), slotsOf("R*", "01002A2A").at(0),
                                        slotsOf("RF", "000000FF").at(0)};
         std::string saved = tempFile("writer-three.dat");
         ASSERT_EQ(saveSource(saved.c_str(), trace, SAVE_IMAGE_SELECTED, three, defaultLook()), 0u);
         DisplaySource back;
         uint32_t v = 0;
         ASSERT_EQ(sourceOpenFile(saved.c_str(), &back, &v), 0u) << headerMessage(v);
         EXPECT_FALSE(back.geometry.wrapped);
         // The saved pool has exactly as many slots as records, so its write pointer stands at the
         // very end, 3 x L. The header check must accept that value as sound.
         EXPECT_EQ(back.geometry.writePointer, 3u * L);
         EXPECT_EQ(back.geometry.inUse, 3u);
         EXPECT_EQ(buildGroups(back, INDEX_WORKSTATION)[0].entries.size(), 3u);
         std::vector<uint8_t> r(L);
         ASSERT_TRUE(sourceRecord(trace, three[1], r.data()));
         // Position 1 of the new file has to be the second slot handed in, byte for byte: the
         // records keep the order of the selection and their own header.
         EXPECT_EQ(recordAt(back, 1), r);
         sourceClose(&back);
       }},
      {"the log file by Origin Data: all raw data",
       [&] {
         // A record is grouped by origin only if its data carries the request-block marks. Log
         // text has none, so a single group beside All takes every record.
         std::vector<RecordGroup> groups = buildGroups(log, INDEX_ORIGIN);
         ASSERT_EQ(groups.size(), 2u);
         EXPECT_GT(groups[0].entries.size(), 0u);
         EXPECT_EQ(groups[1].label, "Non-CPRB records");
         EXPECT_EQ(groups[1].entries.size(), groups[0].entries.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
  sourceClose(&trace);
  sourceClose(&log);
}

// ---- The header check.

struct HeaderCase {
  // Serves as the file name too, with .DAT added, so it must be unique among the cases and valid
  // in a path.
  const char* name;
  std::string bytes;
  uint32_t verdict;
};

// Each refused case but the two cut short starts from a fresh copy of the sound image and spoils
// one property. The verdict then belongs to that property and not to a leftover of the case
// before.
std::vector<HeaderCase> headerCases() {
  std::vector<HeaderCase> cases;
  // The base image is 128 + 8 x 394 = 3280 bytes. Its write pointer is 3 x 394 = 1182, or 0x49E,
  // both as text and in the copy.
  std::string sound = poolImage("ORVTRACE", 8, 394, records(3));
  cases.push_back({"ThreeRecordsNoWrap", sound, HEADER_SOUND});
  std::string log = poolImage("ORVLOG  ", 4, 150, records(2, 150));
  cases.push_back({"LogFile", log, HEADER_SOUND});
  std::string bad = sound;
  setHeader(&bad, 0, "ORVTRACX");
  cases.push_back({"WrongIdentifier", bad, HEADER_INVALID});
  // 100 bytes are fewer than the 128 of the header, so its fields cannot all be read.
  cases.push_back({"ShorterThanItsHeader", sound.substr(0, 100), HEADER_INVALID});
  cases.push_back({"EmptyFile", "", HEADER_INVALID});
  bad = sound;
  // One less than the 64 bytes of a record's own header. A length accepted here would make length
  // - 64, the size of the data, wrap round in unsigned arithmetic.
  setHeader(&bad, 16, "0063");
  cases.push_back({"RecordLengthBelow64", bad, HEADER_INVALID});
  bad = sound;
  // Nine slots need 128 + 9 x 394 = 3674 bytes, while the file has 3280.
  setHeader(&bad, 8, "00000009");
  cases.push_back({"RecordsPastTheFile", bad, HEADER_INVALID});
  bad = sound;
  setHeader(&bad, 8, "99999999");
  // The product is 99999999 x 1088 = 108799998912, which does not fit in 32 bits. The comparison
  // with the file size has to be made in 64 bits, or it would work on a wrapped number.
  setHeader(&bad, 16, "1088");
  cases.push_back({"HugeNTimesL", bad, HEADER_INVALID});
  bad = sound;
  setHeader(&bad, 8, "0000000X");
  cases.push_back({"CountNotDigits", bad, HEADER_INVALID});
  bad = sound;
  setHeader(&bad, 20, "00000C50");  // 3152 = 8 x 394 + 0 is the end; one more slot beyond
  setPointerCopy(&bad, 0xC50 + 394);
  // 0xDDA is 3546 = 3152 + 394, the same as the binary copy and a multiple of L. With both of
  // those rules kept, only the range of the pointer is left to refuse it.
  setHeader(&bad, 20, "00000DDA");
  cases.push_back({"WritePointerBeyondTheRecords", bad, HEADER_BAD_POINTER});
  bad = sound;
  // The text still says 1182 and the copy now says 394. Each would be valid alone, being a
  // multiple of L within the pool; the disagreement is what counts.
  setPointerCopy(&bad, 394);
  cases.push_back({"WritePointerAndCopyDisagree", bad, HEADER_BAD_POINTER});
  bad = sound;
  setHeader(&bad, 20, "00000100");
  // 0x100 is 256, which lies inside the pool and agrees with the text, but falls in the middle of
  // the first 394-byte slot.
  setPointerCopy(&bad, 0x100);
  cases.push_back({"WritePointerNotAMultipleOfL", bad, HEADER_BAD_POINTER});
  bad = sound;
  setHeader(&bad, 20, "0000G000");
  cases.push_back({"WritePointerNotHex", bad, HEADER_BAD_POINTER});
  return cases;
}

TEST(DisplayHeader, EveryLyingHeaderIsRefusedWithItsMessage) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.name);
    DisplaySource source;
    // A start value that none of the cases expects, so that a call which leaves the verdict unset
    // is noticed.
    uint32_t verdict = 99;
    uint32_t rc = openBytes(std::string(c.name) + ".DAT", c.bytes, &source, &verdict);
    EXPECT_EQ(verdict, c.verdict) << headerMessage(verdict);
    EXPECT_EQ(rc, c.verdict == HEADER_SOUND ? 0u : 13u);
    if (c.verdict == HEADER_SOUND) {
      std::vector<RecordGroup> groups = buildGroups(source, INDEX_WORKSTATION);
      EXPECT_EQ(groups[0].label, "All");
      EXPECT_EQ(groups[0].entries.size(), source.geometry.inUse);
    } else {
      // A refused file leaves the source in the state of none opened, and the close below is
      // called on it all the same.
      EXPECT_EQ(source.kind, uint32_t(SOURCE_NONE));
    }
    sourceClose(&source);
  }
  EXPECT_STREQ(headerMessage(HEADER_INVALID), "File header is invalid");
  EXPECT_STREQ(headerMessage(HEADER_BAD_POINTER), "File header is invalid - error in write pointer");
}

TEST(DisplayHeader, ThreeRecordsWithoutWrapAreThree) {
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("three.DAT", poolImage("ORVTRACE", 8, 394, records(3)), &source, &verdict), 0u);
  EXPECT_EQ(source.geometry.inUse, 3u);
  EXPECT_EQ(source.geometry.writePointer, 3u * 394);
  EXPECT_EQ(buildGroups(source, INDEX_WORKSTATION)[0].entries.size(), 3u);
  // The source is named by the file alone, although it was opened with its full path.
  EXPECT_EQ(source.name, "three.DAT");
  sourceClose(&source);
}

TEST(DisplayHeader, AWrappedPoolStartsAtItsOldestRecord) {
  DisplaySource source;
  uint32_t verdict = 0;
  // Six records in four slots: entries 4 and 5 overwrite slots 0 and 1, which leaves entry 2 in
  // slot 2 as the oldest.
  ASSERT_EQ(openBytes("wrapped.DAT", poolImage("ORVTRACE", 4, 64, records(6, 64)), &source, &verdict), 0u);
  EXPECT_TRUE(source.geometry.wrapped);
  EXPECT_EQ(source.geometry.inUse, 4u);
  EXPECT_EQ(source.geometry.startSlot, 2u);
  // Entries are slot numbers in the order of age, oldest first, and not in the order of the file.
  // Slots 2, 3, 0, 1 hold entries 2, 3, 4, 5.
  std::deque<uint32_t> expected = {2, 3, 0, 1};
  EXPECT_EQ(buildGroups(source, INDEX_WORKSTATION)[0].entries, expected);
  sourceClose(&source);
}

// A record changed under the display (a live writer) changes what a row says, never how far
// it reads: every byte of a slot of the smallest length, each of 256 values.
TEST(DisplayRows, ARowReadsOnlyItsSlotWhateverTheBytes) {
  for (uint32_t length : {64u, 65u, 107u, 150u, 394u}) {
    for (int value = 0; value < 256; ++value) {
      // The vector is exactly as long as the slot, so one byte read too far leaves the allocation,
      // where a memory checker such as AddressSanitizer can report it. At length 64 there is no
      // data at all behind the header.
      std::vector<uint8_t> slot(length, static_cast<uint8_t>(value));
      std::string row = formatRow(slot.data(), length, US);
      // The width depends on the record length alone, even for bytes that are no digits or no
      // printable text. Code that cuts columns out of a row relies on this.
      EXPECT_EQ(row.size(), ROW_HEADER_WIDTH + length - 64);
      for (uint32_t field = INDEX_WORKSTATION; field <= INDEX_DESTINATION; ++field) {
        std::string key, label;
        groupKey(slot.data(), length, field, &key, &label);
        EXPECT_LE(key.size(), 8u);
      }
      // The value is dropped on purpose: bytes that are no number have no meaningful result, and
      // the call only has to return without reading elsewhere.
      for (uint32_t kind = 0; kind < FILTER_KINDS; ++kind) filterField(kind, slot.data());
    }
  }
}

// ---- Rows.

TEST(DisplayRows, ReturnCodesAsText) {
  struct Case {
    const char* rc;
    const char* text;
  } cases[] = {
      {"01002A2A", "**"}, {"01002626", "&&"}, {"000000FF", "255"}, {"00000000", "0"},
      {"01004C35", "L5"}, {"01000102", "16777474"}, {"FFFFFFFF", "42949672"}, {"0100ZZZZ", "0100ZZZZ"},
  };
  for (const Case& c : cases) EXPECT_EQ(returnCodeText(c.rc), c.text) << c.rc;
}

// The user's format supplies the order of the parts and the separators, while the widths are
// fixed: 8 columns for the date and 11 for the time. So %Y still gives two digits of the year, and
// %r gives a 24-hour time with hundredths and no AM or PM.
TEST(DisplayRows, DatesAndTimesInTheUsersFormat) {
  struct Case {
    const char* date;
    const char* time;
    const char* decimal;
    const char* shownDate;
    const char* shownTime;
  } cases[] = {
      {"%m/%d/%y", "%H:%M:%S", ".", "12/16/26", "10:15:00.07"},
      {"%d.%m.%Y", "%H:%M:%S", ",", "16.12.26", "10:15:00,07"},
      {"%d/%m/%y", "%H.%M.%S", ".", "16/12/26", "10.15.00.07"},
      {"%Y-%m-%d", "%T", ".", "26-12-16", "10:15:00.07"},
      {"%D", "%r", ".", "12/16/26", "10:15:00.07"},
      {"%F", "%H:%M:%S", ".", "26-12-16", "10:15:00.07"},
  };
  FixtureRecord r;
  // A value below ten shows that the hundredths keep their leading zero.
  r.hundredths = "07";
  std::string bytes = recordBytes(r, 64);
  for (const Case& c : cases) {
    DateStyle style = dateStyleFrom(c.date, c.time, c.decimal);
    std::string row = formatRow(reinterpret_cast<const uint8_t*>(bytes.data()), 64, style);
    EXPECT_EQ(row.substr(5, 8), c.shownDate) << c.date;
    EXPECT_EQ(row.substr(13, 11), c.shownTime) << c.time;
  }
}

TEST(DisplayRows, TheRowsColumns) {
  FixtureRecord r;
  r.entry = 0x2A;
  r.returnCode = "01002A2A";
  r.recordClass = 'E';
  r.data = "payload";
  std::string bytes = recordBytes(r, 80);
  std::string row = formatRow(reinterpret_cast<const uint8_t*>(bytes.data()), 80, US);
  // The stored entry 002A appears as decimal 00042. The columns begin at 0 entry, 5 date, 13 time,
  // 47 function, 51 return code in hex, 59 return code as text and 67 record class; the data
  // follows at 72.
  EXPECT_EQ(row.substr(0, 72),
            "0004212/16/2610:15:00.00ZAVEL/NT 400 01HUB     RQ A01002A2A**      E0001");
  // A length of 80 leaves 16 bytes of data, so the 7 of the text are followed by 9 spaces.
  EXPECT_EQ(row.substr(72), "payload" + std::string(9, ' '));
}

// ---- Groups.

TEST(DisplayGroups, EachFieldGroupsInKeyOrder) {
  // The fixture has six records, and in each row below the sizes after All add up to six: a record
  // belongs to All and to exactly one further group. The order follows the keys and not the
  // labels, which is why 01 RECSRV can come after 02 TELLER.
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("fixed.DAT", fixedTraceFile(), &source, &verdict), 0u);
  struct Case {
    uint32_t field;
    std::vector<std::string> labels;
    std::vector<size_t> sizes;
  } cases[] = {
      {INDEX_WORKSTATION, {"All", "01", "02"}, {6, 4, 2}},
      {INDEX_COMPONENT, {"All", "HUB", "RECSRV", "TELLER"}, {6, 1, 2, 3}},
      {INDEX_FUNCTION, {"All", "<BLANK>", "ER", "RP", "RQ"}, {6, 1, 1, 2, 2}},
      {INDEX_RETURN_CODE,
       {"All", "0x00000000 (OK)", "0x000000FF (00FF)", "0x01002626 (&&)", "0x01002A2A (**)", "0x01004C35 (L5)"},
       {6, 2, 1, 1, 1, 1}},
      // Keyed on the process id as text: "1201 " < "1302 " < "77   " < "88   " < "RawData".
      {INDEX_ORIGIN, {"All", "01 TELLER   1201", "02 TELLER   1302", "01 RECSRV   88", "Non-CPRB records"},
       {6, 2, 1, 2, 1}},
      {INDEX_DESTINATION,
       {"All", "01 TELLER   1201", "02 TELLER   1302", "01 PRINTER  77", "01 RECSRV   88", "Non-CPRB records"},
       {6, 1, 1, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(indexFieldName(c.field));
    std::vector<RecordGroup> groups = buildGroups(source, c.field);
    std::vector<std::string> labels;
    std::vector<size_t> sizes;
    for (const RecordGroup& g : groups) {
      labels.push_back(g.label);
      sizes.push_back(g.entries.size());
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(sizes, c.sizes);
  }
  sourceClose(&source);
}

TEST(DisplayGroups, ALogFileByOriginIsAllRawData) {
  std::vector<std::string> logs;
  for (uint16_t i = 0; i < 3; ++i) logs.push_back(record(i, "ZAVEL, ORVTRACN line 12: no pipe", "0000005C", 150));
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("log.DAT", poolImage("ORVLOG  ", 16, 150, logs), &source, &verdict), 0u);
  std::vector<RecordGroup> groups = buildGroups(source, INDEX_ORIGIN);
  ASSERT_EQ(groups.size(), 2u);
  // The key is what sorts this group behind the process ids, since a letter compares higher than
  // the digits they start with; the label is only what is shown.
  EXPECT_EQ(groups[1].key, "RawData");
  EXPECT_EQ(groups[1].label, "Non-CPRB records");
  EXPECT_EQ(groups[1].entries.size(), 3u);
  sourceClose(&source);
}

TEST(DisplayGroups, ALabelThatBeginsWithZeroIsTakenFromItsThirdByte) {
  std::string bytes = record(0);
  // The component lies at offset 42 of the record. Its two leading zero bytes are skipped, and the
  // label runs from S to the next zero byte.
  bytes.replace(42, 8, std::string("\0\0SRV\0\0\0", 8));
  std::string key, label;
  groupKey(reinterpret_cast<const uint8_t*>(bytes.data()), 394, INDEX_COMPONENT, &key, &label);
  EXPECT_EQ(label, "SRV");
}

// ---- Filters.

TEST(DisplayFilters, FormatsAreChecked) {
  struct Case {
    uint32_t kind;
    const char* typed;
    const char* message;
    const char* kept;
    uint32_t value;
  } cases[] = {
      {FILTER_ENTRY, "42", nullptr, "00042", 42},
      {FILTER_ENTRY, "65535", nullptr, "65535", 65535},
      {FILTER_ENTRY, "65536", "Entry number format is invalid", "", 0},
      {FILTER_ENTRY, "4x", "Entry number format is invalid", "", 0},
      {FILTER_ENTRY, "123456", "Entry number format is invalid", "", 0},
      {FILTER_DATE, "12/16/26", nullptr, "12/16/26", 261216},
      {FILTER_DATE, "12-16-26", "Date format does not match trace", "", 0},
      {FILTER_DATE, "12/16/2026", "Date format does not match trace", "", 0},
      {FILTER_DATE, "13/16/26", "Date format does not match trace", "", 0},
      {FILTER_TIME, "10:15:00.42", nullptr, "10:15:00.42", 10150042},
      {FILTER_TIME, "10:15:00,42", "Time format does not match trace", "", 0},
      {FILTER_TIME, "10:15:00", "Time format does not match trace", "", 0},
      {FILTER_TIME, "25:15:00.00", "Time format does not match trace", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string text = c.typed;
    uint32_t value = 0;
    const char* message = filterCheck(c.kind, &text, US, &value);
    // A null message means accepted. EXPECT_STREQ takes null on either side, so one comparison
    // covers both outcomes.
    EXPECT_STREQ(message, c.message);
    if (!c.message) {
      EXPECT_EQ(text, c.kept);
      EXPECT_EQ(value, c.value);
    }
  }
}

// Runs one filter the way the display does: check both texts, which fills the two numbers, then
// work out the bounds, then cut the All group. An empty text passes the check and leaves that side
// open. The result holds slot numbers.
std::vector<uint32_t> selectedBy(const DisplaySource& source, uint32_t kind, const char* from, const char* to) {
  Filter filters[FILTER_KINDS];
  Filter& f = filters[kind];
  f.active = true;
  f.from = from;
  f.to = to;
  EXPECT_EQ(filterCheck(kind, &f.from, US, &f.fromValue), nullptr);
  EXPECT_EQ(filterCheck(kind, &f.to, US, &f.toValue), nullptr);
  std::vector<RecordGroup> groups = buildGroups(source, INDEX_WORKSTATION);
  return selectedSlots(groups[0], source.geometry, filterBounds(source, filters));
}

// The fixture does not wrap, so slots and entries agree. Its times run 10:15:00.07, 00.42, 01.10,
// 02.55, 03.01 and 04.99, from which the expected slots can be read.
TEST(DisplayFilters, BoundsInRecordOrder) {
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("filtered.DAT", fixedTraceFile(), &source, &verdict), 0u);
  struct Case {
    uint32_t kind;
    const char* from;
    const char* to;
    std::vector<uint32_t> slots;
  } cases[] = {
      {FILTER_ENTRY, "5", "", {5}},              // only the newest reaches it
      {FILTER_ENTRY, "1", "3", {1, 2, 3}},
      {FILTER_ENTRY, "6", "", {}},               // none reaches it: nothing, not everything
      {FILTER_TIME, "10:15:00.42", "10:15:01.10", {1, 2}},  // equal seconds decided by hundredths
      {FILTER_TIME, "", "10:15:00.41", {0}},
      {FILTER_DATE, "12/16/26", "12/16/26", {0, 1, 2, 3, 4, 5}},
      {FILTER_DATE, "12/17/26", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ".." + c.to);
    EXPECT_EQ(selectedBy(source, c.kind, c.from, c.to), c.slots);
  }
  sourceClose(&source);
}

// ---- Saving.

ListingLook defaultLook() {
  ListingLook look{};
  DisplaySettings s = settingsBaseDefaults();
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    look.headerShown[i] = s.baseItems[i] != 0;
    look.dataShown[i] = s.dataItems[i] != 0;
  }
  look.style = US;
  return look;
}

TEST(DisplaySaving, ThreeSelectedRecordsMakeAFileOfThemAlone) {
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("ten.DAT", poolImage("ORVTRACE", 16, 394, records(10)), &source, &verdict), 0u);
  std::vector<uint32_t> selected = {2, 5, 7};
  std::string saved = tempFile("three.dat");
  ASSERT_EQ(saveSource(saved.c_str(), source, SAVE_IMAGE_SELECTED, selected, defaultLook()), 0u);
  std::string bytes = testReadFile(saved);
  // The new file is cut to the selection: 3 slots and 1310 bytes in place of the 16 slots of the
  // source.
  ASSERT_EQ(bytes.size(), 128u + 3 * 394);
  EXPECT_EQ(bytes.substr(8, 8), "00000003");
  // 0x49E is 1182 = 3 x 394. The binary copy read below must say the same, or the header check
  // would refuse the saved file.
  EXPECT_EQ(bytes.substr(20, 8), "0000049E");
  uint32_t copy = 0;
  std::memcpy(&copy, bytes.data() + 53, 4);
  EXPECT_EQ(copy, 0x49Eu);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bytes.substr(128 + i * 394, 394), record(static_cast<uint16_t>(selected[i]), "record " + std::to_string(selected[i])));

  DisplaySource back;
  ASSERT_EQ(sourceOpenFile(saved.c_str(), &back, &verdict), 0u) << headerMessage(verdict);
  EXPECT_EQ(back.geometry.inUse, 3u);
  std::vector<uint8_t> r(394);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(sourceRecord(back, sourceSlotAt(back.geometry, i), r.data()));
    EXPECT_EQ(std::string(r.begin(), r.end()), bytes.substr(128 + i * 394, 394));
  }
  sourceClose(&back);

  std::string out, listed = tempFile("three.lst");
  // The saved file is also read by a separate program, so a mistake shared by the display's own
  // writing and reading would still come to light.
  ASSERT_EQ(testRun({testProgram("ORVTRACF"), saved, "/O:" + listed}, &out), 0) << out;
  std::vector<std::string> lines = testLines(testReadFile(listed));
  ASSERT_EQ(lines.size(), 7u) << testReadFile(listed);
  EXPECT_EQ(lines[0], "ZAVEL Trace, Trace entries = 3, Wrap = NO, Workgroup = BRANCH01");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[4 + i].substr(0, 5), "0000" + std::to_string(selected[i]));
    // In this listing the data begins at column 50, against 72 in the display's full row.
    EXPECT_EQ(lines[4 + i].substr(50, 8), "record " + std::to_string(selected[i]));
  }
  sourceClose(&source);
}

TEST(DisplaySaving, TheWholeImageIsTheFileAsItIs) {
  std::string image = poolImage("ORVTRACE", 4, 64, records(6, 64));
  DisplaySource source;
  uint32_t verdict = 0;
  // Bytes behind the last slot do not make a file invalid, but they are no part of the pool: the
  // save ends at 128 + 4 x 64 = 384 bytes.
  ASSERT_EQ(openBytes("whole.DAT", image + "tail beyond the pool", &source, &verdict), 0u);
  std::string saved = tempFile("whole.dat");
  ASSERT_EQ(saveSource(saved.c_str(), source, SAVE_IMAGE_ALL, {}, defaultLook()), 0u);
  EXPECT_EQ(testReadFile(saved), image);
  sourceClose(&source);
}

// Each ASCII type against its golden listing of the fixed trace file; 24 writes what 23 does.
TEST(DisplaySaving, ListingsMatchTheirGoldenFiles) {
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("golden.DAT", fixedTraceFile(), &source, &verdict), 0u);
  ListingLook look = defaultLook();
  look.dataShown[3] = look.dataShown[4] = false;  // Qp and Qd hidden
  look.headerShown[1] = false;                     // no Date
  std::vector<uint32_t> selected = {1, 2, 4};
  struct Case {
    uint32_t type;
    const char* golden;
  } cases[] = {
      {SAVE_ASCII_ALL, "list23.fmt"},
      {SAVE_ASCII_ALL_SHOWN, "list23.fmt"},
      {SAVE_ASCII_SELECTED, "list25.fmt"},
      {SAVE_ASCII_SELECTED_SHOWN, "list26.fmt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string saved = tempFile("golden" + std::to_string(c.type) + ".fmt");
    ASSERT_EQ(saveSource(saved.c_str(), source, c.type, selected, look), 0u);
    // The golden file is read before it may be rewritten below. A run that writes new golden files
    // therefore still compares with the old content, and a changed listing fails once before it
    // passes.
    std::string golden = testReadFile(testSourceFile((std::string("tests/display/golden/") + c.golden).c_str()));
    // Set this variable to renew the golden files; ORV_SOURCE must then name the source directory.
    // Type 24 is left out because it shares the file that 23 has just written.
    if (getenv("ORV_WRITE_GOLDEN") && c.type != SAVE_ASCII_ALL_SHOWN)
      writeFixture(std::string(getenv("ORV_SOURCE")) + "/tests/display/golden/" + c.golden, testReadFile(saved));
    EXPECT_EQ(testReadFile(saved), golden);
  }
  std::string none = tempFile("none.fmt");
  // An empty selection has a result code of its own and does not produce an empty listing.
  EXPECT_EQ(saveSource(none.c_str(), source, SAVE_ASCII_SELECTED, {}, look), SAVE_NOTHING_SELECTED);
  sourceClose(&source);
}

TEST(DisplaySaving, AListingOfANeverWrappedLogStartsWithEntryZero) {
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(openBytes("neverwrapped.DAT", poolImage("ORVLOG  ", 16, 150, records(4, 150)), &source, &verdict), 0u);
  std::string out;
  ASSERT_EQ(saveOutput(source, SAVE_ASCII_ALL, {}, defaultLook(), &out), 0u);
  std::vector<std::string> lines = testLines(out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ZAVEL Log, Log = 4, Wrap = NO, Workgroup = BRANCH01");
  EXPECT_EQ(lines[4].substr(0, 5), "00000");
  // The listing ends with the byte 0x1A, the old DOS mark for the end of a text file.
  EXPECT_EQ(out.back(), '\x1A');
  sourceClose(&source);
}

TEST(DisplaySaving, TheTypesOfferedPerSource) {
  EXPECT_EQ(saveTypesFor(SOURCE_FILE), (std::vector<uint32_t>{23, 24, 25, 26, 21, 22}));
  // The types for selected records, 25, 26 and 22, are offered for a file only. The vectors also
  // fix the order in which the types are listed.
  EXPECT_EQ(saveTypesFor(SOURCE_LIVE_TRACE), (std::vector<uint32_t>{23, 24, 21}));
  EXPECT_EQ(saveTypesFor(SOURCE_LIVE_LOG), (std::vector<uint32_t>{23, 24, 21}));
  EXPECT_STREQ(saveTypeText(22), "Trace/Log file - selected records");
}

// ---- A live pool in this process's namespace, made with the writer's own pool code.

struct LiveFixture {
  TracePool pool{};
  HostHandle mutex = HOST_NO_HANDLE;
  LivePool live;
  // A constructor returns nothing, so each test must assert this before it uses the pool. It is
  // true only when the pool, the mutex and the attachment all succeeded.
  bool made = false;
  explicit LiveFixture(uint32_t records = 8, uint32_t length = 128) {
    TracePoolSetup setup{TRACE_POOL_MAPPING, TRACE_POOL_IDENTIFIER, "", records, length, "BRANCH01"};
    // The destructor runs after this early return as well, which is why the mutex starts as
    // HOST_NO_HANDLE and is closed only if it was made.
    if (tracePoolOpen(setup, &pool) != 0) return;
    mutex = hostCreateMutex(TRACE_POOL_MUTEX, false, nullptr);
    made = mutex != HOST_NO_HANDLE && livePoolAttach(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX, &live) == 0;
  }
  ~LiveFixture() {
    // The reader lets go first, then the mutex and the pool are closed, in the reverse order of
    // the constructor.
    livePoolDetach(&live, 0);
    if (mutex != HOST_NO_HANDLE) hostCloseHandle(mutex);
    tracePoolClose(&pool);
  }
  // Writes as the pool's writer does: the record and the step of the write pointer belong together
  // under the mutex, so whoever holds it never finds one without the other. A notice to each
  // attached window results, which the following test reads.
  void append(uint16_t entry, char fill) {
    hostWaitObject(mutex, -1);
    std::string r = record(entry, std::string(pool.view.recordLength - 64, fill), "00000000", pool.view.recordLength);
    tracePoolAppend(pool.view, r.data());
    tracePoolAdvanceWriteNo(pool.view);
    hostReleaseMutex(mutex);
  }
};

TEST(DisplayLive, FollowingShowsTheNewestUnlessFrozen) {
  LiveFixture f(8, 128);
  ASSERT_TRUE(f.made);
  for (uint16_t i = 0; i < 3; ++i) f.append(i, 'a');
  HostWindow window = 0;
  // The queue must exist before the source is opened, because the window is handed over there as
  // the place to send the notices, together with their message number 1025.
  ASSERT_EQ(hostMessageQueueCreate(&window), 0u);
  DisplayView view;
  view.style = US;
  view.visibleRows = 4;
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(sourceOpenLive(&f.live, SOURCE_LIVE_TRACE, window, 1025, &source, &verdict), 0u);
  viewShowSource(&view, &source);
  EXPECT_EQ(view.shown.size(), 3u);
  EXPECT_EQ(view.framed, 2);
  // Empties the queue without waiting, as the timeout is 0, and passes each notice on as a
  // display's message loop would.
  auto deliver = [&]() {
    HostMessage m{};
    while (hostGetMessage(window, &m, 0) == 0) {
      EXPECT_EQ(m.message, 1025u);
      EXPECT_TRUE(viewNewRecord(&view, m.wParam, m.lParam));
    }
  };
  for (uint16_t i = 3; i < 6; ++i) f.append(i, 'b');
  deliver();
  ASSERT_EQ(view.shown.size(), 6u);
  EXPECT_EQ(view.framed, 5);
  // Six records in a view of four rows: following the newest puts row 2 at the top, so that row 5
  // is the last one visible.
  EXPECT_EQ(view.top, 2u);
  EXPECT_EQ(viewRow(&view, 5).substr(0, 5), "00005");

  viewFreeze(&view, true);
  // After these, entries 4 to 11 are left in the eight slots. Entries 2 and 3, the first two rows
  // in view, are gone, so the frozen view begins at the oldest one that remains, entry 4.
  for (uint16_t i = 6; i < 12; ++i) f.append(i, 'c');  // past the 8 slots: the oldest go
  deliver();
  EXPECT_EQ(view.shown.size(), 8u);
  EXPECT_EQ(viewRow(&view, view.top).substr(0, 5), "00004") << "the records in view stay in view";
  viewFreeze(&view, false);
  // Releasing the view jumps to the newest again: 8 rows with 4 visible give top 4, and the framed
  // row is entry 11.
  EXPECT_EQ(view.top, 4u);
  EXPECT_EQ(viewRow(&view, static_cast<uint32_t>(view.framed)).substr(0, 5), "00011");
  EXPECT_EQ(viewWrapText(view), "Wrap = Yes, Lan ID = BRANCH01");

  // Notices lost on the way (a full queue): the next one brings the view up to the pool.
  for (uint16_t i = 12; i < 15; ++i) f.append(i, 'd');
  HostMessage m{};
  ASSERT_EQ(hostGetMessage(window, &m, 0), 0u);  // the notice of record 12 is lost
  // Two notices arrive for three new records. The view must take its rows from the pool's write
  // pointer and not add one row per notice, or entry 12 would be lacking below.
  deliver();
  EXPECT_EQ(view.shown.size(), 8u);
  EXPECT_EQ(viewRow(&view, 7).substr(0, 5), "00014");
  EXPECT_EQ(viewRow(&view, 6).substr(0, 5), "00013");
  EXPECT_EQ(viewRow(&view, 5).substr(0, 5), "00012");
  EXPECT_EQ(viewRow(&view, 0).substr(0, 5), "00007");

  // A message whose offset is no slot of the pool is ignored.
  EXPECT_FALSE(viewNewRecord(&view, 127, '1'));
  // 1024 is a multiple of 128 but one slot too far; the last slot begins at 896.
  EXPECT_FALSE(viewNewRecord(&view, 8 * 128, '1'));
  // The view is emptied first, since it refers to the source. The window is then detached from the
  // pool before its queue is destroyed, so that no notice goes to a queue that no longer exists.
  viewReset(&view);
  livePoolDetach(&f.live, window);
  hostMessageQueueDestroy(window);
}

// The copy of a live pool for a save is taken under its mutex: records appended while the
// test holds the mutex before the save can take it are in the saved file, whole.
TEST(DisplayLive, SavingCopiesThePoolUnderItsMutex) {
  LiveFixture f(8, 128);
  ASSERT_TRUE(f.made);
  for (uint16_t i = 0; i < 2; ++i) f.append(i, 'a');
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(sourceOpenLive(&f.live, SOURCE_LIVE_TRACE, 0, 0, &source, &verdict), 0u);
  ASSERT_EQ(hostWaitObject(f.mutex, -1), 0u);
  std::atomic<bool> done{false};
  std::string saved = tempFile("live.dat");
  uint32_t rc = 99;
  // The save needs a thread of its own: it blocks on the mutex while this thread still has a
  // record to append and the mutex to release.
  std::thread saver([&] {
    rc = saveSource(saved.c_str(), source, SAVE_IMAGE_ALL, {}, defaultLook());
    done = true;
  });
  // While the mutex is held the save waits; the pool changes meanwhile.
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(done.load());
  std::string extra = record(2, std::string(64, 'z'), "00000000", 128);
  tracePoolAppend(f.pool.view, extra.data());
  tracePoolAdvanceWriteNo(f.pool.view);
  hostReleaseMutex(f.mutex);
  // rc is a plain variable written by the other thread, so it may be read only after the join.
  saver.join();
  ASSERT_EQ(rc, 0u);
  std::string bytes = testReadFile(saved);
  ASSERT_EQ(bytes.size(), 128u + 8 * 128);
  // 0x180 is 384 = 3 x 128. A header copied before the wait for the mutex would still say two
  // records, 0x100.
  EXPECT_EQ(bytes.substr(20, 8), "00000180") << "the header of the copy counts the third record";
  EXPECT_EQ(bytes.substr(128 + 2 * 128 + 64, 64), std::string(64, 'z'));
  sourceClose(&source);
}

// ---- Settings, in the user's own store.

struct SettingsStore : ::testing::Test {
  // Each test gets a directory named after itself, so values saved by one cannot turn up in
  // another. The defaults are then given recognisable values for the widths, fonts, separator and
  // window, the parts that a running display would supply.
  void SetUp() override {
    std::string dir = testHomeDir() + "/config-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    defaults = settingsBaseDefaults();
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) defaults.baseWidths[i] = 40 + int32_t(i);
    defaults.paneSeparator = 300;
    defaults.displayFont[0] = 'D';
    defaults.statusFont[0] = 'S';
    int32_t rect[4] = {100, 80, 900, 480};
    std::memcpy(defaults.windowRect, rect, sizeof rect);
  }
  // Differs from the defaults in every group of settings, so a group that is not saved or not
  // restored shows up in a comparison.
  DisplaySettings changed() const {
    DisplaySettings s = defaults;
    s.baseItems[ITEM_RC_HEX] = 1;
    s.dataItems[3] = 0;
    Filter f;
    f.active = true;
    f.from = "00042";
    f.fromValue = 42;
    s.filters[0] = filterToSetting(f);
    s.indexedOn = INDEX_RETURN_CODE;
    s.displayFont[0] = 'd';
    s.statusFont[0] = 's';
    s.baseWidths[0] = 77;
    s.paneSeparator = 512;
    s.tabbedData = 1;
    s.hexData = 1;
    s.windowRect[2] = 1000;
    s.maximised = 1;
    return s;
  }
  DisplaySettings defaults;
};

TEST_F(SettingsStore, TheStoreIsTheUsersOwn) {
  EXPECT_EQ(hostUserConfigDirectory(), std::string(getenv("XDG_CONFIG_HOME")) + "/orv");
  ASSERT_EQ(settingsSave(SETTINGS_ALL, changed()), 0u);
  struct stat st{};
  // The store is a directory tree in which each part of the key is a directory, below the user's
  // own configuration directory.
  EXPECT_EQ(stat((hostUserConfigDirectory() + "/registry/HKEY_CURRENT_USER/SOFTWARE/QEX/ZAVEL Trace Display/CurrentVersion").c_str(), &st), 0);
  uint32_t type = 0, size = 0;
  // With no buffer given, the call reports only the type and the size of the value.
  EXPECT_EQ(hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, "Base Items", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, HOST_REG_BINARY);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, "Filter 2", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 188u);
  EXPECT_EQ(hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, "Maximised", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, HOST_REG_DWORD);
  // Without XDG_CONFIG_HOME the directory is derived from HOME, with .config added.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(hostUserConfigDirectory(), "/home/someone/.config/orv");
}

TEST_F(SettingsStore, NothingSavedGivesTheDefaults) {
  // Starting from changed values makes the difference visible: what the restore resets goes back
  // to the default, and what it never reaches keeps the change.
  DisplaySettings s = changed();
  EXPECT_EQ(settingsRestore(SETTINGS_ALL, defaults, &s), 0u);
  // The first value is missing: it is set to its default and nothing after it is read.
  EXPECT_EQ(std::memcmp(s.baseItems, defaults.baseItems, sizeof s.baseItems), 0);
  EXPECT_EQ(s.baseItems[ITEM_RC_HEX], 0u);
  EXPECT_EQ(s.hexData, 1u) << "values after the missing one are not read";
}

TEST_F(SettingsStore, EachGroupIsSavedRestoredAndDefaulted) {
  const uint32_t groups[] = {SETTINGS_ITEMS, SETTINGS_FILTERS, SETTINGS_INDEXES, SETTINGS_FONTS,
                             SETTINGS_WIDTHS, SETTINGS_DATA, SETTINGS_WINDOW};
  DisplaySettings saved = changed();
  ASSERT_EQ(settingsSave(SETTINGS_ALL, saved), 0u);
  for (uint32_t group : groups) {
    SCOPED_TRACE(group);
    DisplaySettings s = defaults;
    // The result is a mask of the groups that were restored completely, so asking for one group
    // must return just that group.
    EXPECT_EQ(settingsRestore(group, defaults, &s), group);
    DisplaySettings expected = defaults;
    settingsDefault(SETTINGS_ALL & ~group, defaults, &expected);
    // Exactly the group's values came back from the store.
    DisplaySettings only = saved;
    // Builds the expected outcome: everything that was saved, with all groups but the one under
    // test set back to the defaults.
    settingsDefault(SETTINGS_ALL & ~group, defaults, &only);
    EXPECT_EQ(std::memcmp(&s, &only, sizeof s), 0);
    settingsDefault(group, defaults, &s);
    EXPECT_EQ(std::memcmp(&s, &defaults, sizeof s), 0);
  }
}

TEST_F(SettingsStore, AWrongSizedBaseItemsStopsTheRestore) {
  ASSERT_EQ(settingsSave(SETTINGS_ALL, changed()), 0u);
  // 52 bytes in place of the 56 that a full set of items takes. The size has to match exactly; a
  // shorter value is not used in part.
  uint8_t shorter[52] = {};
  ASSERT_EQ(hostRegSetValue(SETTINGS_ROOT, SETTINGS_KEY, "Base Items", HOST_REG_BINARY, shorter, sizeof shorter), 0u);
  DisplaySettings s = defaults;
  // Without a change here the settings would equal the defaults from the start, and the comparison
  // below would hold even if the restore did nothing.
  s.baseItems[0] = 0;
  EXPECT_EQ(settingsRestore(SETTINGS_ALL, defaults, &s), 0u);
  EXPECT_EQ(std::memcmp(s.baseItems, defaults.baseItems, sizeof s.baseItems), 0) << "header items back to defaults";
  EXPECT_EQ(s.indexedOn, defaults.indexedOn) << "the groups after it are not restored";
  EXPECT_EQ(s.hexData, 0u);
  // A font of the wrong size keeps the font in use.
  ASSERT_EQ(settingsSave(SETTINGS_ALL, changed()), 0u);
  ASSERT_EQ(hostRegSetValue(SETTINGS_ROOT, SETTINGS_KEY, "Display Font", HOST_REG_DWORD, shorter, 4), 0u);
  DisplaySettings t = defaults;
  t.displayFont[0] = 'K';
  // Groups are read in a fixed order, so the mask shows how far the restore came: items, filters
  // and indexes were done, the fonts failed, and the widths and all after them were not reached.
  EXPECT_EQ(settingsRestore(SETTINGS_ALL, defaults, &t), SETTINGS_ITEMS | SETTINGS_FILTERS | SETTINGS_INDEXES);
  // Unlike the header items, which go back to their defaults, a font that cannot be read leaves
  // the current one in place.
  EXPECT_EQ(t.displayFont[0], 'K');
  EXPECT_EQ(t.baseWidths[0], defaults.baseWidths[0]);
}

}  // namespace
