// Tellers' programs against RECSRV on a real workstation (HUB, RECSRV, sfteller clients in a
// namespace of their own): two clients meet on held records and get the hints R, A and D in
// the order the waits-for links give them; a client that ends inside a unit leaves nothing of
// it; eight clients run random units on shared accounts and every committed unit is found
// whole afterwards, none of a backed-out one, with the indexes equal to their data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "tools/sfteller/teller_record.h"

namespace {


// Session slots give every further process of the workstation a slot of its own.
std::string description() { return workstationDescription({"RECSRV /S:16 /X:##"}) + TELLER_FILE_SET + "journal LOG.DAT 64 64\n"; }

std::string account(uint32_t n, uint32_t branch, uint64_t balance) { return tellerRecord(n, branch, balance); }

std::string script(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& l : lines) out << l << "\n";
  return path;
}

struct Record {
  uint32_t unit;
  uint64_t balance;
  uint32_t of;
};

// "sfteller dump": number -> record.
std::map<uint32_t, Record> dumpAccounts(TestWorkstation& ws, const char* view = "TELL") {
  std::string out;
  EXPECT_EQ(0, ws.run({"sfteller", "dump", view}, &out));
  std::map<uint32_t, Record> records;
  std::istringstream in(out);
  uint32_t unit = 0;
  std::string data;
  while (in >> unit >> data) {
    if (data.size() < 32) continue;
    uint32_t number = static_cast<uint32_t>(std::stoul(data.substr(0, 8)));
    EXPECT_EQ(0u, records.count(number)) << number;
    records[number] = Record{unit, std::stoull(data.substr(12, 12)), static_cast<uint32_t>(std::stoul(data.substr(24, 8)))};
  }
  return records;
}

TEST(Tellers, HeldRecordsGiveRetryBackOutAndDeadlockHints) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(0, ws.run({"sfteller", "load", "TELL", "1", "10"}, &out)) << out;
  std::string d = ws.directory() + "/";
  std::string hold7 = "HU TELL EQ 00000007", hold9 = "HU TELL EQ 00000009";
  std::string a = script(d + "a.txt", {"GF - - O", "OO", "BT", "mark " + d + "A1", "wait " + d + "B1", hold7,
                                        "mark " + d + "A2", "wait " + d + "B2", hold9, hold9, "mark " + d + "A3",
                                        "wait " + d + "B3", "RB", "mark " + d + "A4"});
  std::string b = script(d + "b.txt", {"wait " + d + "A1", "GF - - O", "OO", "BT", "mark " + d + "B1", "wait " + d + "A2",
                                        hold7, "GU TELL EQ 00000007", "RP TELL - " + account(7, 7, 99), hold9,
                                        "mark " + d + "B2", "wait " + d + "A3", hold7, hold7, "mark " + d + "B3",
                                        "wait " + d + "A4", hold7, "RP TELL - " + account(7, 7, 99), "ET"});
  TestChild first("sfteller", {"script", a, d + "a.out"}, ws.environment());
  TestChild second("sfteller", {"script", b, d + "b.out"}, ws.environment());
  EXPECT_EQ(0, first.finish());
  EXPECT_EQ(0, second.finish());
  EXPECT_EQ("GF YP 0 \nOO 0 0 \nBT 0 0 \nHU 0 7 00000007000700000000000000000000\n"
            "HU RL 0 R\nHU RL 0 R\nRB 0 0 \n",
            testReadFile(d + "a.out"));
  EXPECT_EQ("GF YP 0 \nOO 0 0 \nBT 0 0 \n"
            "HU RL 0 R\n"                                          // B holds nothing yet
            "GU 0 7 00000007000700000000000000000000\n"           // a held record can be read
            "RP DJ 0 \n"                                           // but not replaced
            "HU 0 9 00000009000900000000000000000000\n"
            "HU RL 0 A\n"                                          // B waits for nobody yet
            "HU RL 0 D\n"                                          // B waits for A, A for B
            "HU 0 7 00000007000700000000000000000000\nRP 0 7 \nET 0 0 \n",
            testReadFile(d + "b.out"));
  EXPECT_EQ(99u, dumpAccounts(ws)[7].balance);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(Tellers, AClientThatEndsInsideAUnitLeavesNothingOfIt) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(0, ws.run({"sfteller", "load", "TELL", "1", "5"}, &out)) << out;
  std::string d = ws.directory() + "/";
  // A program that is a resource of the workstation: its end is the platform's notice "**".
  std::string s = script(d + "c.txt", {"register TELLERC", "GF - - O", "OO", "BT", "IS TELL - " + account(11, 1, 5), "HU TELL EQ 00000003",
                                        "RP TELL - " + account(3, 3, 77), "quit"});
  ASSERT_EQ(0, ws.run({"sfteller", "script", s}, &out));
  EXPECT_NE(out.find("register 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("RP 0 3"), std::string::npos) << out;
  // The platform's notice of the end reaches the server after the client is gone.
  std::map<uint32_t, Record> records;
  for (int i = 0; i < 200; ++i) {
    records = dumpAccounts(ws);
    if (!records.count(11) && records[3].balance == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(5u, records.size());
  EXPECT_EQ(0u, records[3].balance);
  // Its lock went with the unit.
  // A release closes the file set; it opens again and takes changes.
  std::string t = script(d + "d.txt", {"GF - - O", "OO", "BT", "HU TELL EQ 00000003", "ET", "RF", "BT", "GF - - O", "OO",
                                        "BT", "IS TELL - " + account(12, 1, 5), "ET"});
  out.clear();
  ASSERT_EQ(0, ws.run({"sfteller", "script", t}, &out));
  EXPECT_EQ("GF YP 0 \nOO 0 0 \nBT 0 0 \nHU 0 3 00000003000300000000000000000000\nET 0 0 \nRF 0 0 \nBT FD 0 \n"
            "GF 0 0 \nOO 0 0 \nBT 0 0 \nIS 0 6 \nET 0 0 \n",
            out) << ws.output();
  EXPECT_EQ(1u, dumpAccounts(ws).count(12));
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// Eight tellers on 40 shared accounts. Every committed unit raised one balance by one and
// inserted one movement; a backed-out unit did neither.
TEST(Tellers, EightClientsRandomUnitsAllCommittedUnitsWhole) {
  constexpr uint32_t ACCOUNTS = 40, CLIENTS = 8;
  const char* seconds = std::getenv("SFTELLER_SECONDS");
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(0, ws.run({"sfteller", "load", "TELL", "1", std::to_string(ACCOUNTS)}, &out)) << out;
  std::string d = ws.directory() + "/";
  std::vector<std::unique_ptr<TestChild>> tellers;
  for (uint32_t c = 1; c <= CLIENTS; ++c) {
    tellers.push_back(std::make_unique<TestChild>(
        "sfteller", std::vector<std::string>{"teller", std::to_string(c), seconds ? seconds : "20", std::to_string(ACCOUNTS),
                                             d + "teller" + std::to_string(c) + ".log"},
        ws.environment()));
  }
  for (auto& t : tellers) EXPECT_EQ(0, t->finish());
  std::map<uint32_t, uint32_t> committed;  // movement -> account
  std::map<uint32_t, uint64_t> perAccount;
  uint32_t units = 0, backouts = 0, conflicts = 0;
  for (uint32_t c = 1; c <= CLIENTS; ++c) {
    std::istringstream log(testReadFile(d + "teller" + std::to_string(c) + ".log"));
    std::string kind;
    bool ended = false;
    while (log >> kind) {
      if (kind == "C") {
        uint32_t key = 0, of = 0;
        log >> key >> of;
        committed[key] = of;
        perAccount[of]++;
      } else if (kind == "E") {
        uint32_t u = 0, k = 0, b = 0, f = 0;
        log >> u >> k >> b >> f;
        units += u;
        conflicts += k;
        backouts += b;
        EXPECT_EQ(0u, f) << "teller " << c;
        ended = true;
      }
    }
    EXPECT_TRUE(ended) << "teller " << c;
  }
  EXPECT_GT(units, 100u);
  EXPECT_GT(backouts, 0u);
  std::map<uint32_t, Record> records = dumpAccounts(ws);
  for (uint32_t a = 1; a <= ACCOUNTS; ++a) {
    ASSERT_EQ(1u, records.count(a)) << a;
    EXPECT_EQ(perAccount[a], records[a].balance) << "account " << a;
  }
  uint32_t movements = 0;
  for (const auto& [number, r] : records) {
    if (number <= ACCOUNTS) continue;
    movements++;
    ASSERT_EQ(1u, committed.count(number)) << "movement " << number << " of no committed unit";
    EXPECT_EQ(committed[number], r.of) << number;
  }
  EXPECT_EQ(committed.size(), movements);
  // The duplicate index holds every record too.
  EXPECT_EQ(records.size(), dumpAccounts(ws, "BYBRANCH").size());
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  std::printf("%u units committed, %u backed out, %u lock conflicts\n", units, backouts, conflicts);
}

}  // namespace
