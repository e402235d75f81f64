// HUB's start-up with real processes: under orvload and started directly, its files read
// into the InfoPool, the start-up codes that reach the loader, one HUB per namespace, and
// its clean end on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/attach.h"
#include "runtime/infopool.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;

namespace {

// The test's own view of the running HUB's pool, let go before HUB ends.
struct PoolView {
  // Null means the attach failed. Tests assert on it before they read the pool, and the destructor
  // relies on it too.
  InfoPool* pool = nullptr;
  PoolView() {
    // GETINFOPOOL hands back only a return code, so the pointer is fetched from the attach state,
    // and only after a zero return.
    if (GETINFOPOOL() == 0) pool = attachState().pool;
  }
  ~PoolView() {
    // Pairs with the one successful GETINFOPOOL. Tests keep the view in an inner block so that
    // this runs before they stop HUB.
    if (pool) FREEINFOPOOL();
  }
};

// Compares exactly eight bytes, so name has to be blank-padded to that width, as in "ECHOSRV ".
// Entries of kind 0 are skipped whatever name they hold. The result points into the pool itself,
// so use it only while the PoolView lives.
const ServerEntry* entryNamed(const InfoPool* pool, const char* name) {
  for (const ServerEntry& entry : pool->servers)
    if (entry.kind != 0 && memcmp(entry.name, name, 8) == 0) return &entry;
  return nullptr;
}

// The pool's character fields have a fixed width and need not end in a zero byte. Taking n bytes
// as they stand keeps blanks and zero bytes in the comparison.
std::string text(const char* bytes, size_t n) { return std::string(bytes, n); }

TEST(HubStartup, ComesUpUnderTheLoaderWithItsFilesInThePool) {
  std::string options(10, '\0');
  options[1] = 1;
  // The section of workstation 2 comes first, so a HUB that took the first section instead of the
  // one for /1 would show OTHER in the pool.
  std::string lan = lanConfig({{"2", {{"OTHER", "2"}}, {field("2")}},
                               {"1",
                                {{"ECHOSRV", "1"}, {"PRR3Q8##", "2", '2'}},
                                {field("1", '4'), field("2", '2'), field("3", '9')}}},
                              options, "xxSUFFIX=BRANCH01");
  // Here too section 2 comes first and maps the same name to WRONG, which would turn up in the
  // target of ECHOSRV if the sections were mixed up.
  std::string alias = aliasConfig({{"2", {{"ECHOSRV", "WRONG"}}},
                                   {"1", {{"ECHOSRV", "ECHOMAIN"}, {"PRINTER", "PRR3Q8##"}}}});
  Workstation ws("loader", hubConfig(105, 0x1C, 0x0D, 45), lan, alias);
  // The lower-case /p is deliberate input: the pool must show -5 from it just as it shows 2 and 4
  // from the upper-case options.
  Program loader({testProgram("orvload"), ws.hub(), "/1", "/C:2", "/p:-5", "/T:4"});
  ASSERT_TRUE(loader.awaitText(LOADED_LINE)) << loader.seen;
  // Five banner lines come before the result.
  auto lines = testLines(loader.seen);
  auto loaded = std::find(lines.begin(), lines.end(), "HUB loaded");
  // Guards the loop below: with fewer than five lines ahead of the result, loaded - 5 would lie
  // before the start of the vector.
  ASSERT_GE(loaded - lines.begin(), 5);
  for (auto line = loaded - 5; line != loaded; ++line) {
    EXPECT_FALSE(line->empty());
    EXPECT_LE(line->size(), 80u);
  }
  {
    PoolView view;
    InfoPool* pool = view.pool;
    ASSERT_NE(pool, nullptr);
    // The unary plus passes gtest a promoted value instead of a reference to the field, and makes
    // one-byte fields print as numbers.
    EXPECT_EQ(+pool->loaded, 1);
    EXPECT_EQ(text(pool->workstationId, 2), "1 ");
    EXPECT_EQ(+pool->optionC, 2u);
    EXPECT_EQ(+pool->optionP, -5);
    EXPECT_EQ(+pool->traceLevel, 4);
    EXPECT_EQ(+pool->defaultTimeout, 45);
    EXPECT_EQ(+pool->wakeScan, 0x1C);
    EXPECT_EQ(+pool->wakeChar, 0x0D);
    // Compared as a string of length ten, because the options contain zero bytes that would end a
    // C string after the first byte.
    EXPECT_EQ(text(reinterpret_cast<const char*>(pool->lanOptions), 10), options);
    EXPECT_EQ(+pool->lanRouter, NO_ROUTER);
    EXPECT_EQ(+pool->otherRouter, NO_ROUTER);
    EXPECT_EQ(+pool->bufferUseCount, 1u);
    EXPECT_EQ(text(pool->suffix, 8), "BRANCH01");
    EXPECT_NE(+pool->loadStamp, 0u);

    // HUB enters itself in the first slot, ahead of the servers from LAN.CFG.
    const ServerEntry& hub = pool->servers[0];
    EXPECT_EQ(text(hub.name, 8), "HUB     ");
    EXPECT_EQ(+hub.kind, 'R');
    EXPECT_EQ(+hub.type, 'R');
    EXPECT_EQ(+hub.state, 1);
    EXPECT_EQ(+hub.link, 1);
    EXPECT_NE(+hub.processId, 0u);
    // HUB's own entry names the same queue for both uses, the one the pool publishes as the
    // supervisor's.
    EXPECT_EQ(+hub.inputQueue, +pool->supervisorQueue);
    EXPECT_EQ(+hub.requestQueue, +pool->supervisorQueue);
    EXPECT_EQ(+pool->activeCount, 1);

    // ECHOSRV is known from the configuration but not started: state and process id are 0, and
    // activeCount above counts HUB alone.
    const ServerEntry* echo = entryNamed(pool, "ECHOSRV ");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(+echo->kind, 'R');
    EXPECT_EQ(+echo->type, 'S');
    EXPECT_EQ(+echo->state, 0);
    EXPECT_EQ(+echo->processId, 0u);
    EXPECT_EQ(text(echo->target, 8), "ECHOMAIN");  // its alias of this workstation
    EXPECT_EQ(text(echo->program, 8), "ECHOSRV ");
    const ServerEntry* printer = entryNamed(pool, "PRR3Q8##");
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(text(printer->workstationId, 2), "2 ");
    EXPECT_EQ(+printer->platform, '2');
    EXPECT_EQ(entryNamed(pool, "OTHER   "), nullptr);  // another workstation's section

    ASSERT_EQ(+pool->workstationCount, 3);
    // In the order of the fields in section 1: '4' gives 0x1103, '2' gives 0x2100 and '9' gives 0.
    const uint16_t levels[3] = {0x1103, 0x2100, 0};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(+pool->workstations[i].level, levels[i]) << i;
      EXPECT_EQ(+pool->workstations[i].route, 'N');
      EXPECT_EQ(+pool->workstations[i].up, 0);
    }
    ASSERT_EQ(+pool->aliasCount, 2);
    EXPECT_EQ(text(pool->aliases[0].workstationId, 2), "1 ");  // linked to ECHOSRV
    // ECHOSRV runs on workstation 1, whose field carries '4', and the alias takes over that value.
    EXPECT_EQ(+pool->aliases[0].platform, '4');
    // The target PRR3Q8## does name a server, yet the platform stays 0: an alias is linked by its
    // own name, not by its target.
    EXPECT_EQ(+pool->aliases[1].platform, 0);  // no server named PRINTER
  }
  EXPECT_EQ(loader.stop(SIGTERM), 0) << loader.seen;
}

TEST(HubStartup, GoodCommandLinesAreTakenAsWritten) {
  struct Case {
    std::vector<std::string> args;
    const char* id;
    uint16_t traceLevel;
    int32_t optionP;
  };
  // The first case gives no options and so pins the defaults, trace level 0 and P 15. The second
  // takes P at 31, the last value before the failing 32 of the table below, and a lower-case /t.
  const Case cases[] = {
      {{"/3"}, "3 ", 0, 15},
      {{"/A7", "/t:4", "/P:31", "/C:0"}, "A7", 4, 31},
  };
  for (const Case& c : cases) {
    std::string id(c.id, 2);
    // The configuration needs a section for the id even without servers in it, since HUB ends with
    // 85 when it finds none for its workstation.
    Workstation ws("good" + id.substr(0, 1), hubConfig(), lanConfig({{id, {}, {}}}));
    std::vector<std::string> argv = {testProgram("orvload"), ws.hub()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Program loader(argv);
    ASSERT_TRUE(loader.awaitText(LOADED_LINE)) << loader.seen;
    {
      PoolView view;
      ASSERT_NE(view.pool, nullptr);
      EXPECT_EQ(text(view.pool->workstationId, 2), c.id);
      EXPECT_EQ(+view.pool->traceLevel, c.traceLevel);
      EXPECT_EQ(+view.pool->optionP, c.optionP);
      EXPECT_EQ(+view.pool->aliasCount, 0);  // no RESALIAS.CFG
      // Without a SUFFIX the field holds eight zero bytes, so the expected string is built with
      // its length.
      EXPECT_EQ(std::string(view.pool->suffix, 8), std::string(8, '\0'));
    }
    EXPECT_EQ(loader.stop(SIGTERM), 0) << loader.seen;
  }
}

// hub, lan and alias are the contents of the three files, and "-" leaves a file out. The code is
// expected both as the loader's exit code and in its message.
struct FailureCase {
  const char* title;
  std::vector<std::string> args;
  std::string hub, lan, alias;
  int code;
  const char* printed;
};

// Each case is a test of its own, so the cases run side by side.
const std::vector<FailureCase>& failureCases() {
  // Built on the first call, so the table is ready whenever gtest asks for its size or titles, and
  // an index means the same case everywhere.
  static const std::vector<FailureCase> cases = [] {
    // The two entries differ in their workstation, so the name alone makes them duplicates.
    std::string twoServers = lanConfig({{"1", {{"ECHOSRV", "1"}, {"ECHOSRV", "2"}}, {}}});
    std::vector<std::string> many;
    for (int i = 0; i < 251; ++i) many.push_back(field(std::string(1, char('A' + i % 26)) + char('0' + i % 10)));
    // Command-line mistakes give 80, except a lower-case id with 81. HUB.CFG gives 87 for a wrong
    // size (104 bytes, where the first test loads with 105) and 88 when absent. LAN.CFG gives 84
    // when absent and 85 for bad contents, and a bad RESALIAS.CFG gives 79.
    return std::vector<FailureCase>{
        {"lower-case id", {"/ab"}, hubConfig(), plainLan(), "-", 81, ""},
        {"id too long", {"/ABC"}, hubConfig(), plainLan(), "-", 80, ""},
        {"no slash", {"1"}, hubConfig(), plainLan(), "-", 80, ""},
        {"no arguments", {}, hubConfig(), plainLan(), "-", 80, ""},
        {"five arguments", {"/1", "/C:1", "/P:1", "/T:1", "/C:2"}, hubConfig(), plainLan(), "-", 80, ""},
        {"C out of range", {"/1", "/C:5"}, hubConfig(), plainLan(), "-", 80, "CC"},
        {"P below", {"/1", "/P:-32"}, hubConfig(), plainLan(), "-", 80, "\nP1\n"},
        {"P above", {"/1", "/P:32"}, hubConfig(), plainLan(), "-", 80, "\nP2\n"},
        {"T zero", {"/1", "/T:0"}, hubConfig(), plainLan(), "-", 80, ""},
        {"option without colon", {"/1", "/T4"}, hubConfig(), plainLan(), "-", 80, ""},
        {"unknown option", {"/1", "/X:1"}, hubConfig(), plainLan(), "-", 80, ""},
        {"HUB.CFG of 104 bytes", {"/1"}, hubConfig(104), plainLan(), "-", 87, ""},
        {"no HUB.CFG", {"/1"}, "-", plainLan(), "-", 88, ""},
        {"no LAN.CFG", {"/1"}, hubConfig(), "-", "-", 84, ""},
        {"LAN.CFG wrong magic", {"/1"}, hubConfig(), "&NAL" + plainLan().substr(4), "-", 85, ""},
        {"no section here", {"/1"}, hubConfig(), lanConfig({{"2", {}, {}}}), "-", 85, ""},
        {"duplicate server", {"/1"}, hubConfig(), twoServers, "-", 85, ""},
        {"251 workstations", {"/1"}, hubConfig(), lanConfig({{"1", {}, many}}), "-", 85, ""},
        {"RESALIAS.CFG wrong magic", {"/1"}, hubConfig(), plainLan(), "&LAR" + std::string(12, ' '), 79, ""},
    };
  }();
  return cases;
}

// The parameter is an index into failureCases(), so gtest prints a plain number and the naming
// function can look up the title.
class HubStartupFailure : public ::testing::TestWithParam<size_t> {};

TEST_P(HubStartupFailure, ReachesTheLoaderWithItsCode) {
  const FailureCase& c = failureCases()[GetParam()];
  Workstation ws("fail" + std::to_string(GetParam()), c.hub, c.lan, c.alias);
  std::vector<std::string> argv = {testProgram("orvload"), ws.hub()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Program loader(argv);
  EXPECT_EQ(loader.finish(), c.code) << loader.seen;
  // The line end belongs to the search, so that code 80 cannot match the start of a longer number.
  EXPECT_NE(loader.seen.find("HUB failed, code " + std::to_string(c.code) + "\n"), std::string::npos)
      << loader.seen;
  EXPECT_NE(loader.seen.find(c.printed), std::string::npos) << loader.seen;
  // A HUB that fails must stop before its banner is complete.
  EXPECT_EQ(loader.seen.find(BANNER_END), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryCode, HubStartupFailure, ::testing::Range(size_t(0), failureCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           // gtest accepts only letters, digits and underscores in these names: "P
                           // below" becomes P_below. Titles must still differ after this, because
                           // test names have to be unique.
                           for (const char* t = failureCases()[info.param].title; *t; ++t)
                             name += isalnum(static_cast<unsigned char>(*t)) ? *t : '_';
                           return name;
                         });

TEST(HubStartup, OneHubPerNamespace) {
  Workstation ws("one");
  Program first({ws.hub(), "/1"});
  // The first HUB has to be up before the second starts, otherwise either of them could be the one
  // that is refused.
  ASSERT_TRUE(first.awaitText(BANNER_END)) << first.seen;  // no loader: the banner on its output

  Program second({testProgram("orvload"), ws.hub(), "/1"});
  EXPECT_EQ(second.finish(), 70) << second.seen;
  EXPECT_NE(second.seen.find("HUB failed, code 70"), std::string::npos);

  Namespace other;
  // Only the run directory differs; the program and the workstation id are the same. So it is the
  // namespace that admits one HUB, not the workstation.
  Program beside({testProgram("orvload"), ws.hub(), "/1"}, {"ORV_RUNDIR=" + other.runDir});
  EXPECT_TRUE(beside.awaitText(LOADED_LINE)) << beside.seen;
  EXPECT_EQ(beside.stop(SIGTERM), 0) << beside.seen;

  {
    PoolView view;  // the second HUB took nothing from the first
    ASSERT_NE(view.pool, nullptr);
    EXPECT_EQ(+view.pool->loaded, 1);
  }
  EXPECT_EQ(first.stop(SIGINT), 0) << first.seen;
}

TEST(HubStop, SigintAndSigtermEndHubAndLeaveTheNamespaceEmpty) {
  Workstation ws("stop");
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // A fresh namespace for each signal, so nothing left by the SIGINT round can affect the
    // SIGTERM round.
    Namespace own;
    std::vector<std::string> env = {"ORV_RUNDIR=" + own.runDir};
    Program hub({ws.hub(), "/1"}, env);
    ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
    EXPECT_EQ(+hub.stop(signal), 0) << hub.seen;
    // Compares the whole listing, so any file other than control that HUB leaves behind fails the
    // test.
    EXPECT_EQ(own.files(), std::vector<std::string>{"control"});
    // The namespace is free again: the next HUB loads in it.
    Program again({testProgram("orvload"), ws.hub(), "/1"}, env);
    EXPECT_TRUE(again.awaitText(LOADED_LINE)) << again.seen;
    EXPECT_EQ(again.stop(SIGTERM), 0) << again.seen;
  }
}

}  // namespace
