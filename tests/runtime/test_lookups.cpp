// Lookups in the server and alias tables: the '#' match, resumable scans with the index the
// caller keeps, where a scan leaves the index when nothing is found, and the filters by
// workstation, kind, process id and type.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "orv/pool.h"
#include "runtime/attach.h"
#include "runtime/lookups.h"

namespace {

// One line of a test's server table. target and program may be left out of the braces; they are
// then null and add() uses the name for them.
struct Server {
  int index;
  char kind;
  const char* name;
  const char* workstation;
  uint32_t processId;
  char type;
  const char* target;
  const char* program;
};

// A name as the tables hold it: 8 characters, blank-padded.
std::string name8(const char* text) { return (std::string(text) + "        ").substr(0, 8); }

// Fills the field with blanks first and then copies at most width characters, without a
// terminator: "HUB" in 8 bytes becomes HUB and five blanks. Longer text is cut at the width.
void put(char* field, const char* text, size_t width) {
  memset(field, ' ', width);
  memcpy(field, text, strnlen(text, width));
}

// Runs the look-ups on a pool in ordinary memory, without supervisor or semaphores, since they
// read nothing but the tables. Tests place entries at chosen indexes, because the index a scan
// stops at is part of what is checked.
class Lookups : public ::testing::Test {
 protected:
  std::unique_ptr<InfoPool> pool = std::make_unique<InfoPool>();

  void SetUp() override {
    // An entry of zeros counts as free, so whatever a test does not add is a free entry.
    memset(pool.get(), 0, sizeof(InfoPool));
    pool->serverCapacity = INFOPOOL_SERVERS;
    lookupsUsePool(pool.get());
  }
  // Detaches the look-ups while the pool still exists; it is freed afterwards, together with the
  // fixture.
  void TearDown() override { lookupsUsePool(nullptr); }

  void add(const Server& s) {
    ServerEntry& e = pool->servers[s.index];
    e.kind = s.kind;
    put(e.name, s.name, 8);
    put(e.workstationId, s.workstation, 2);
    e.processId = s.processId;
    e.type = s.type;
    // An entry without a target or program of its own answers to its name in these fields too, so
    // a search by target can also meet it.
    put(e.target, s.target ? s.target : s.name, 8);
    put(e.program, s.program ? s.program : s.name, 8);
  }
  void fill(std::initializer_list<Server> servers) {
    for (const Server& s : servers) add(s);
  }
  // Does not touch aliasCount. The test sets the count itself and can so place an entry beyond it.
  void alias(int index, uint8_t inUse, const char* name, const char* target) {
    AliasEntry& a = pool->aliases[index];
    a.inUse = inUse;
    put(a.name, name, 8);
    put(a.target, target, 8);
  }
};

TEST(MoreGeneral, ExactBeforePatternAndOnlyTheTableNameHoldsWildcards) {
  struct Case {
    const char* name;
    const char* table;
    uint16_t length, result;
  };
  const Case cases[] = {
      {"PRINTER ", "PRINTER ", 8, LOOKUP_EXACT},
      {"PRINT###", "PRINT###", 8, LOOKUP_EXACT},  // equal bytes win even with '#'
      {"PRINTR01", "PRINTR##", 8, LOOKUP_PATTERN},
      {"PRINTR  ", "PRINTR##", 8, LOOKUP_PATTERN},
      {"PRINTX01", "PRINTR##", 8, LOOKUP_NOT_FOUND},
      {"ANYTHING", "########", 8, LOOKUP_PATTERN},
      {"PRINTR##", "PRINTR01", 8, LOOKUP_NOT_FOUND},  // '#' in the searched name is plain
      {"printer ", "PRINTER ", 8, LOOKUP_NOT_FOUND},  // no case folding
      {"AB", "A#", 2, LOOKUP_PATTERN},
      {"ABXXXXXX", "ABYYYYYY", 2, LOOKUP_EXACT},  // only length bytes count
  };
  // The result says how the match came about. PRINTR01 meets PRINTR## with six equal characters
  // and two covered by '#', which gives LOOKUP_PATTERN, and a blank is covered just as well.
  // Swapped round, the '#' stands in the searched name and must equal the table's character, so
  // nothing is found.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.table);
    // The length must bound the reading: "AB" and "A#" are literals of three bytes, and a
    // comparison of 8 would run past their ends.
    EXPECT_EQ(MOREGENERAL(c.name, c.table, c.length), c.result);
  }
}

TEST_F(Lookups, FindSrvByEachNameFieldAndWhereTheIndexIsLeft) {
  // Entries 0 to 3 are in use and 4 is the first free one, which explains the 4 in the cases that
  // find nothing.
  fill({{0, 'R', "HUB", "01", 100, 'R'},
        {1, 'L', "PRINTR##", "01", 101, 'S', "PRR3Q8", "PRR3Q8"},
        {2, 'R', "RECSRV", "01", 102, 'S', "RECSRV", "RECSRVP"},
        {3, 'R', "RECSRV", "02", 103, 'S'}});
  struct Case {
    const char* name;
    int16_t from;
    uint16_t type, result;
    int16_t index;
  };
  // The index is also an answer when nothing is found. HUB from 1 passes entries 1 to 3 without a
  // match and reports the free entry 4. A start of 100 or -2 lies outside the table, so no entry
  // is met and LOOKUP_END comes back.
  const Case cases[] = {
      {"HUB", 0, LOOKUP_BY_NAME, LOOKUP_EXACT, 0},
      {"PRINTR07", 0, LOOKUP_BY_NAME, LOOKUP_PATTERN, 1},
      {"RECSRV", 0, LOOKUP_BY_NAME, LOOKUP_EXACT, 2},
      {"RECSRV", 3, LOOKUP_BY_NAME, LOOKUP_EXACT, 3},  // resumed past the first
      {"PRR3Q8", 0, LOOKUP_BY_TARGET, LOOKUP_EXACT, 1},
      {"RECSRVP", 0, LOOKUP_BY_PROGRAM, LOOKUP_EXACT, 2},
      {"RECSRVP", 0, LOOKUP_BY_NAME, LOOKUP_NOT_FOUND, 4},
      {"HUB", 0, 4, LOOKUP_NOT_FOUND, 4},             // no such name field
      {"ABSENT", 0, LOOKUP_BY_NAME, LOOKUP_NOT_FOUND, 4},  // first free entry met
      {"HUB", 1, LOOKUP_BY_NAME, LOOKUP_NOT_FOUND, 4},
      {"HUB", 100, LOOKUP_BY_NAME, LOOKUP_NOT_FOUND, LOOKUP_END},
      {"HUB", -2, LOOKUP_BY_NAME, LOOKUP_NOT_FOUND, LOOKUP_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.from));
    // A fresh copy for each case, because the call overwrites the index it is given.
    int16_t index = c.from;
    EXPECT_EQ(FINDSRV(name8(c.name).c_str(), &index, c.type), c.result);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(Lookups, FindSrvOnAFullTableLeavesMinusTwo) {
  // Takes all the entries under another name, so the scan meets neither a match nor a free entry.
  for (int i = 0; i < INFOPOOL_SERVERS; ++i) add({i, 'L', "APPL", "01", uint32_t(200 + i), 'A'});
  int16_t index = 0;
  EXPECT_EQ(FINDSRV("ABSENT  ", &index, LOOKUP_BY_NAME), LOOKUP_NOT_FOUND);
  EXPECT_EQ(index, LOOKUP_END);
  // The first free entry is the one met after the starting index, not before it.
  pool->servers[5].kind = SERVER_FREE;
  pool->servers[40].kind = SERVER_FREE;
  // Starting at 10 passes over the free entry 5, so 40 is the one reported.
  index = 10;
  EXPECT_EQ(FINDSRV("ABSENT  ", &index, LOOKUP_BY_NAME), LOOKUP_NOT_FOUND);
  EXPECT_EQ(index, 40);
  // A pool claiming more entries than the table holds is scanned to the table's end only.
  pool->serverCapacity = 0x7FFF;
  // Only the last entry is left to scan, and it is in use. A scan that believed the claimed
  // capacity would go on into the fields behind the table; this one must end with LOOKUP_END.
  index = 99;
  EXPECT_EQ(FINDSRV("ABSENT  ", &index, LOOKUP_BY_NAME), LOOKUP_NOT_FOUND);
  EXPECT_EQ(index, LOOKUP_END);
}

TEST_F(Lookups, SearchLTableFiltersByWorkstationKindAndProcess) {
  // Entry 4 is left free on purpose. Entry 5 must still be found beyond it, and a search that has
  // rejected entry 5 reports 6 and not 4, because its last scan starts behind 5.
  fill({{0, 'L', "SPOOL", "01", 300, 'A'},
        {1, 'R', "SPOOL", "02", 301, 'S'},
        {2, 'L', "SPOOL", "02", 302, 'S'},
        {3, 'R', "SPOOL##", "02", 303, 'V'},
        {5, 'R', "SPOOL", "03", 305, 'S'}});
  struct Case {
    const char* workstation;
    uint16_t registeredOnly;
    uint32_t processId;  // 0: SEARCHLTABLE, else WHILE_SEARCHLTABLE
    uint16_t result;
    int16_t index;
  };
  // A name match that fails a filter is passed over and the search goes on. With registeredOnly
  // set, an entry of kind 'L' does not count: workstation 01 has only entry 0, an 'L', so the same
  // search finds it without the flag and nothing with it. Process 302 on workstation 02 behaves
  // alike, as entry 2 is an 'L' too.
  const Case cases[] = {
      // Not found: the index of the last scan's first free entry (6, past entry 5).
      {"01", 0, 0, LOOKUP_EXACT, 0},       {"01", 1, 0, LOOKUP_NOT_FOUND, 6},
      {"02", 0, 0, LOOKUP_EXACT, 1},       {"02", 1, 0, LOOKUP_EXACT, 1},
      {"03", 0, 0, LOOKUP_EXACT, 5},       {"04", 0, 0, LOOKUP_NOT_FOUND, 6},
      {"02", 0, 302, LOOKUP_EXACT, 2},     {"02", 1, 302, LOOKUP_NOT_FOUND, 6},
      {"02", 1, 303, LOOKUP_EXACT, 3},     // found through '#', reported as found
      {"01", 0, 301, LOOKUP_NOT_FOUND, 6}, // the process is on another workstation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.workstation) + " " + std::to_string(c.processId));
    int16_t index = 0;
    uint16_t result = c.processId == 0
                          ? SEARCHLTABLE("SPOOL   ", c.workstation, c.registeredOnly, &index, LOOKUP_BY_NAME)
                          : WHILE_SEARCHLTABLE(c.processId, "SPOOL   ", c.workstation, c.registeredOnly,
                                               &index, LOOKUP_BY_NAME);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(index, c.index);
  }
  // A pattern entry found by SEARCHLTABLE keeps its pattern result.
  int16_t index = 3;
  // The two '#' of SPOOL## cover blanks of the searched name. WHILE_SEARCHLTABLE reports this same
  // entry as LOOKUP_EXACT in the case of process 303, so callers cannot expect the two functions
  // to tell a pattern apart alike.
  EXPECT_EQ(SEARCHLTABLE("SPOOL   ", "02", 0, &index, LOOKUP_BY_NAME), LOOKUP_PATTERN);
  EXPECT_EQ(index, 3);
}

TEST_F(Lookups, FindResourceCountsTargetsOnTheWorkstation) {
  fill({{0, 'R', "HUB", "01", 100, 'R'},
        {1, 'R', "FPRINT1", "01", 401, 'S', "PRR3Q8"},
        {2, 'R', "FPRINT2", "02", 402, 'S', "PRR3Q8"},
        {3, 'R', "FPRINT3", "01", 403, 'V', "PRR3Q8"},
        {4, 'R', "SHARED", "01", 404, 'S', "RECSRV##"}});
  struct Case {
    const char* name;
    const char* workstation;
    int16_t from;
    uint16_t result;
    int16_t index;
  };
  // Only entries from the starting index on are counted. PRR3Q8 on workstation 01 is the target of
  // entries 1 and 3, so a start at 0 gives LOOKUP_SEVERAL, while a start at 2 sees entry 3 alone
  // and gives LOOKUP_EXACT. Entry 2 has the same target but lies on 02.
  const Case cases[] = {
      {"PRR3Q8  ", "01", 0, LOOKUP_SEVERAL, 3},  // two on 01: the index of the second
      {"PRR3Q8  ", "02", 0, LOOKUP_EXACT, 2},
      {"PRR3Q8  ", "01", 2, LOOKUP_EXACT, 3},
      {"RECSRV01", "01", 0, LOOKUP_EXACT, 4},    // through the target's '#'
      {"PRR3Q8  ", "09", 0, LOOKUP_NOT_FOUND, 5},
      {"ABSENT  ", "01", 0, LOOKUP_NOT_FOUND, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + c.workstation + std::to_string(c.from));
    int16_t index = c.from;
    EXPECT_EQ(FINDRESOURCE(c.name, c.workstation, &index), c.result);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(Lookups, FindPidAndFindRas) {
  fill({{0, 'R', "HUB", "01", 100, 'R'},
        {1, 'L', "TELLER1", "01", 501, 'A'},
        {2, 'R', "RECSRV", "01", 502, 'S'},
        {3, 'R', "RECSRV2", "01", 502, 'V'},
        {4, 'R', "RECSRV", "02", 501, 'S'}});
  pool->servers[6].processId = 777;  // a free entry's stale process id is never found
  pool->servers[6].type = 'Z';
  memcpy(pool->servers[6].workstationId, "01", 2);
  struct PidCase {
    const char* workstation;
    uint32_t processId;
    int16_t from;
    uint16_t result;
    int16_t index;
  };
  // A failed FINDPID leaves the index as the caller set it, unlike FINDSRV, which moves it to a
  // free entry or to LOOKUP_END. A start of -1 finds nothing even though entry 0 holds process 100
  // on workstation 01.
  const PidCase pids[] = {
      {"01", 501, 0, LOOKUP_EXACT, 1},     {"02", 501, 0, LOOKUP_EXACT, 4},
      {"01", 502, 3, LOOKUP_EXACT, 3},     {"01", 777, 0, LOOKUP_NOT_FOUND, 0},
      {"01", 0, 5, LOOKUP_NOT_FOUND, 5},   {"01", 100, -1, LOOKUP_NOT_FOUND, -1},
  };
  for (const PidCase& c : pids) {
    SCOPED_TRACE(std::to_string(c.processId) + c.workstation);
    int16_t index = c.from;
    EXPECT_EQ(FINDPID(c.workstation, c.processId, &index), c.result);
    EXPECT_EQ(index, c.index);
  }
  // A process id of 0 is not found even where an entry holds 0.
  add({7, 'L', "NOPID", "01", 0, 'A'});
  int16_t index = 0;
  // Entry 7 is in use on workstation 01 and really holds 0, so it is the process id itself that is
  // refused here.
  EXPECT_EQ(FINDPID("01", 0, &index), LOOKUP_NOT_FOUND);

  struct RasCase {
    char type;
    int16_t from;
    uint16_t result;
    int16_t index;
  };
  // 'S' from 3 passes the 'V' of entry 3 and stops at 4. 'Z' stands only in the free entry 6 and
  // is not found. As with FINDPID, the index stays as it was on failure, even at 100, outside the
  // table.
  const RasCase types[] = {
      {'R', 0, LOOKUP_EXACT, 0}, {'S', 0, LOOKUP_EXACT, 2}, {'S', 3, LOOKUP_EXACT, 4},
      {'V', 0, LOOKUP_EXACT, 3}, {'Z', 0, LOOKUP_NOT_FOUND, 0}, {'S', 100, LOOKUP_NOT_FOUND, 100},
  };
  for (const RasCase& c : types) {
    SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.from));
    index = c.from;
    EXPECT_EQ(FINDRAS(c.type, &index), c.result);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(Lookups, FindAliasIsExactAndStopsAtTheCount) {
  alias(0, 1, "ACCOUNTS", "RECSRV");
  alias(1, 0, "FREEONE", "RECSRV");
  alias(2, 1, "PRINT##", "PRR3Q8");
  alias(3, 1, "ACCOUNTS", "RECSRV2");
  alias(4, 1, "BEYOND", "RECSRV");
  // The count covers indexes 0 to 3. BEYOND at 4 is in use and must still not be found.
  pool->aliasCount = 4;
  struct Case {
    const char* name;
    int16_t from;
    uint16_t result;
    int16_t index;
  };
  // Here '#' is an ordinary character: PRINT01 does not match the alias PRINT##, and only the same
  // bytes do. FREEONE has the right name, but its entry is not in use.
  const Case cases[] = {
      {"ACCOUNTS", 0, LOOKUP_EXACT, 0},     {"ACCOUNTS", 1, LOOKUP_EXACT, 3},
      {"PRINT01 ", 0, LOOKUP_NOT_FOUND, 0}, {"PRINT## ", 0, LOOKUP_EXACT, 2},
      {"FREEONE ", 0, LOOKUP_NOT_FOUND, 0}, {"BEYOND  ", 0, LOOKUP_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t index = c.from;
    EXPECT_EQ(FINDALIAS(c.name, &index), c.result);
    EXPECT_EQ(index, c.index);
  }
}

// The exported look-ups and helpers are called by applications: a null argument is
// refused (not found, or nothing done), never followed.
TEST_F(Lookups, NullArgumentsAreRefused) {
  // A matching entry and alias exist, so a result of not found comes from the null argument and
  // not from an empty table.
  fill({{0, SERVER_ROUTABLE, "TELLER", "01", 7, 'S', nullptr, nullptr}});
  alias(0, 1, "ALIAS", "TELLER");
  pool->aliasCount = 1;
  int16_t index = 0;
  char name[8];
  put(name, "TELLER", 8);
  // Neither this id nor name above ends in a NUL; the calls must go by the field widths of 2 and
  // 8.
  const char ws[2] = {'0', '1'};
  struct Case {
    const char* call;
    uint16_t result;
  };
  const Case cases[] = {
      {"FINDSRV name", FINDSRV(nullptr, &index, LOOKUP_BY_NAME)},
      {"FINDSRV index", FINDSRV(name, nullptr, LOOKUP_BY_NAME)},
      {"SEARCHLTABLE workstation", SEARCHLTABLE(name, nullptr, 0, &index, LOOKUP_BY_NAME)},
      {"SEARCHLTABLE index", SEARCHLTABLE(name, ws, 0, nullptr, LOOKUP_BY_NAME)},
      {"FINDRESOURCE name", FINDRESOURCE(nullptr, ws, &index)},
      {"FINDRESOURCE workstation", FINDRESOURCE(name, nullptr, &index)},
      {"FINDPID workstation", FINDPID(nullptr, 7, &index)},
      {"FINDPID index", FINDPID(ws, 7, nullptr)},
      {"FINDRAS index", FINDRAS('S', nullptr)},
      {"FINDALIAS name", FINDALIAS(nullptr, &index)},
      {"FINDALIAS index", FINDALIAS(name, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, LOOKUP_NOT_FOUND) << c.call;
  // 0 is also an ordinary value of the counter after its wrap, so a caller cannot recognise the
  // refusal by it.
  EXPECT_EQ(seq_num(nullptr), 0);
  // These two calls return nothing to check; the test is that they come back at all.
  create_queues_name(nullptr, nullptr, 7, nullptr);
  set_pc_id(nullptr);
  // The same calls with their arguments still find the entry.
  index = 0;
  EXPECT_NE(FINDSRV(name, &index, LOOKUP_BY_NAME), LOOKUP_NOT_FOUND);
}

TEST(LookupsWithoutPool, FindNothing) {
  // This test has no fixture, so it puts the look-ups into the state without a pool itself.
  lookupsUsePool(nullptr);
  int16_t index = 0;
  EXPECT_EQ(FINDSRV("HUB     ", &index, LOOKUP_BY_NAME), LOOKUP_NOT_FOUND);
  EXPECT_EQ(index, LOOKUP_END);
  // FINDSRV has just left LOOKUP_END in the index. Without the reset the calls below could fail
  // for their starting index instead of for the absent pool.
  index = 0;
  EXPECT_EQ(FINDPID("01", 5, &index), LOOKUP_NOT_FOUND);
  EXPECT_EQ(FINDALIAS("HUB     ", &index), LOOKUP_NOT_FOUND);
  EXPECT_EQ(FINDRAS('R', &index), LOOKUP_NOT_FOUND);
}

}  // namespace
