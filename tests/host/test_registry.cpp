// The registry stand-in: values of each type read back byte for byte, names compare
// without case and keep theirs, Win32's answers for missing items and short buffers,
// subkey enumeration, names that must not reach outside the registry directory, and
// writers in several processes on one key.
#include "host/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tests/support/testenv.h"

namespace {

// The calls take a root name and a backslash path, which become nested directories below the test
// home, with a key's values in a .values file inside its directory. The tests therefore check both
// the returned Win32 numbers and what is on disk. A key has to be created before a value can be
// set in it, so each test starts by making its own. Most successful reads go through getValue,
// which turns the size-in, size-out call into a string.
constexpr const char* HKLM = "HKEY_LOCAL_MACHINE";

std::string registryDir() { return testHomeDir() + "/registry"; }

// Every path below the workstation directory, for "nothing was made" checks.
std::set<std::string> treeOf(const std::string& root) {
  // Directory iteration has no fixed order; a set lets two snapshots be compared directly. Only
  // paths are compared, not file contents.
  std::set<std::string> paths;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) paths.insert(e.path());
  return paths;
}

// size goes in as the room in the buffer and comes back as the length of the data, so the string
// keeps NUL bytes. An empty result can be an empty value or a failure, and only rc tells them
// apart.
std::string getValue(const char* key, const char* name, uint32_t* type, uint32_t* rc) {
  char buffer[1024];
  uint32_t size = sizeof buffer;
  *rc = hostRegGetValue(HKLM, key, name, type, buffer, &size);
  return *rc == 0 ? std::string(buffer, size) : std::string();
}

TEST(Registry, ValuesOfEachTypeReadBackExactly) {
  const char* key = "SOFTWARE\\QEX\\ZAVEL\\4.0";
  ASSERT_EQ(hostRegCreateKey(HKLM, key), 0u);
  std::string allBytes;
  // All 256 byte values include NUL, tab, newline and backslash, which a values file with one line
  // per value and a tab after the name cannot store as they are.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  uint32_t dword = 0x50000000;
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"SharedMemAddress", HOST_REG_DWORD, std::string(reinterpret_cast<char*>(&dword), 4)},
      {"Path", HOST_REG_SZ, std::string("C:\\ORV\\BIN", 11)},  // with its NUL
      {"Blob", HOST_REG_BINARY, allBytes},
      {"Empty", HOST_REG_BINARY, ""},
      {"", HOST_REG_SZ, std::string("default", 8)},             // the key's default value
      {"odd\tname\nwith\\escapes", HOST_REG_SZ, std::string("x", 2)},
  };
  for (const Case& c : cases)
    ASSERT_EQ(hostRegSetValue(HKLM, key, c.name, c.type, c.data.data(),
                              static_cast<uint32_t>(c.data.size())), 0u) << c.name;
  // Reading starts only after all values are set, so each one must also have survived the writes
  // that followed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t type = 0, rc = 0;
    EXPECT_EQ(getValue(key, c.name, &type, &rc), c.data);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(type, c.type);
  }
  // Replacing a value changes its type and data; the others stay.
  uint32_t one = 1;
  // The old data had 11 bytes and the new has 4, so leftovers of the longer value would show in
  // the read below.
  ASSERT_EQ(hostRegSetValue(HKLM, key, "Path", HOST_REG_DWORD, &one, 4), 0u);
  uint32_t type = 0, rc = 0;
  // The number 1 is stored in little-endian order, lowest byte first.
  EXPECT_EQ(getValue(key, "Path", &type, &rc), std::string("\1\0\0\0", 4));
  EXPECT_EQ(type, HOST_REG_DWORD);
  EXPECT_EQ(getValue(key, "Blob", &type, &rc), allBytes);

  struct stat st;
  std::string keyDir = registryDir() + "/HKEY_LOCAL_MACHINE/SOFTWARE/QEX/ZAVEL/4.0";
  ASSERT_EQ(stat(keyDir.c_str(), &st), 0);
  // Key directories are open to their owner alone and so is the values file, and a finished write
  // leaves no temporary file beside it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((keyDir + "/.values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(keyDir + "/.values.tmp"));
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirOwn) {
  ASSERT_EQ(hostRegCreateKey(HKLM, "Software\\CaseTest\\MixedName"), 0u);
  // The root and the first three parts match existing names in another case, so only Inner is new.
  ASSERT_EQ(hostRegCreateKey("hkey_local_machine", "SOFTWARE\\casetest\\MIXEDNAME\\Inner"), 0u);
  EXPECT_TRUE(hostRegKeyExists(HKLM, "software\\CASETEST\\mixedname\\inner"));
  // One directory per key, under the name it was made with.
  std::string base = registryDir() + "/HKEY_LOCAL_MACHINE";
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(base + "/Software/CaseTest"))
    entries.push_back(e.path().filename());
  // A second spelling would add a second directory and split the key in two. The check has to
  // precede the first value set on CaseTest, because its .values file would appear in this listing
  // as well.
  EXPECT_EQ(entries, std::vector<std::string>{"MixedName"});
  char name[64];
  ASSERT_EQ(hostRegEnumKey(HKLM, "SOFTWARE\\CASETEST", 0, name, sizeof name), 0u);
  EXPECT_STREQ(name, "MixedName");

  uint32_t v = 7;
  ASSERT_EQ(hostRegSetValue(HKLM, "Software\\CaseTest", "TraceLevel", HOST_REG_DWORD, &v, 4), 0u);
  v = 9;
  // The second write matches the first name without regard to case: the data changes from 7 to 9,
  // while the file keeps one line and the first spelling.
  ASSERT_EQ(hostRegSetValue(HKLM, "SOFTWARE\\CASETEST", "TRACELEVEL", HOST_REG_DWORD, &v, 4), 0u);
  uint32_t type, rc;
  EXPECT_EQ(getValue("software\\casetest", "tracelevel", &type, &rc), std::string("\x09\0\0\0", 4));
  std::string values = testReadFile(base + "/Software/CaseTest/.values");
  EXPECT_EQ(testLines(values).size(), 1u);
  EXPECT_EQ(values.rfind("TraceLevel\t", 0), 0u) << values;
}

TEST(Registry, MissingItemsAndShortBuffersAnswerAsWin32) {
  ASSERT_EQ(hostRegCreateKey(HKLM, "SOFTWARE\\Answers"), 0u);
  const char text[] = "0123456789";
  // The length 11 is ten digits and the closing NUL; sizes count the NUL throughout.
  ASSERT_EQ(hostRegSetValue(HKLM, "SOFTWARE\\Answers", "Ten", HOST_REG_SZ, text, 11), 0u);

  char buffer[32];
  uint32_t type = 0, size = sizeof buffer;
  EXPECT_FALSE(hostRegKeyExists(HKLM, "SOFTWARE\\Nowhere"));
  EXPECT_EQ(hostRegGetValue(HKLM, "SOFTWARE\\Nowhere", "Ten", &type, buffer, &size), 2u);
  EXPECT_EQ(hostRegGetValue(HKLM, "SOFTWARE\\Answers", "Eleven", &type, buffer, &size), 2u);
  // Setting a value does not create the key on the way; it answers 2, not found, like the reads.
  EXPECT_EQ(hostRegSetValue(HKLM, "SOFTWARE\\Nowhere", "Ten", HOST_REG_SZ, text, 11), 2u);
  EXPECT_EQ(hostRegDeleteValue(HKLM, "SOFTWARE\\Answers", "Eleven"), 2u);
  EXPECT_EQ(hostRegDeleteKey(HKLM, "SOFTWARE\\Nowhere"), 2u);
  // An unknown root answers 6, invalid handle, and not the 2 of a missing key.
  EXPECT_EQ(hostRegGetValue("HKEY_NOWHERE", "SOFTWARE", "Ten", &type, buffer, &size), 6u);

  // size is rewritten by the calls, so it is set again before each one. A buffer of 4 gives 234,
  // more data, and size then holds the 11 bytes needed.
  size = 4;
  EXPECT_EQ(hostRegGetValue(HKLM, "SOFTWARE\\Answers", "Ten", &type, buffer, &size), 234u);
  EXPECT_EQ(size, 11u);
  size = 0;
  // A null buffer only asks for the length, so it succeeds even with size 0.
  EXPECT_EQ(hostRegGetValue(HKLM, "SOFTWARE\\Answers", "Ten", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 11u);
  size = 11;
  EXPECT_EQ(hostRegGetValue(HKLM, "SOFTWARE\\Answers", "Ten", &type, buffer, &size), 0u);
  EXPECT_STREQ(buffer, text);

  EXPECT_EQ(hostRegDeleteValue(HKLM, "SOFTWARE\\Answers", "TEN"), 0u);
  EXPECT_EQ(hostRegGetValue(HKLM, "SOFTWARE\\Answers", "Ten", &type, buffer, &size), 2u);
  // A key with subkeys is not deleted; once they are gone it is.
  ASSERT_EQ(hostRegCreateKey(HKLM, "SOFTWARE\\Answers\\Child"), 0u);
  // The refusal is 5, access denied, and leaves the parent in place, so its delete succeeds once
  // the child is gone.
  EXPECT_EQ(hostRegDeleteKey(HKLM, "SOFTWARE\\Answers"), 5u);
  EXPECT_EQ(hostRegDeleteKey(HKLM, "software\\answers\\child"), 0u);
  EXPECT_EQ(hostRegDeleteKey(HKLM, "SOFTWARE\\Answers"), 0u);
  EXPECT_FALSE(hostRegKeyExists(HKLM, "SOFTWARE\\Answers"));
}

TEST(Registry, EnumeratesSubkeysInNameOrder) {
  const char* parent = "SOFTWARE\\Enum";
  for (const char* k : {"gamma", "Beta", "alpha", "ALPHA2", "Delta"})
    ASSERT_EQ(hostRegCreateKey(HKLM, (std::string(parent) + "\\" + k).c_str()), 0u);
  uint32_t v = 1;
  ASSERT_EQ(hostRegSetValue(HKLM, parent, "NotAKey", HOST_REG_DWORD, &v, 4), 0u);
  std::vector<std::string> names;
  char name[64];
  uint32_t rc;
  // The index rises until the call fails, and rc keeps that last answer, so the check below tells
  // a normal end, 259, from a real error.
  for (uint32_t i = 0; (rc = hostRegEnumKey(HKLM, parent, i, name, sizeof name)) == 0; ++i)
    names.push_back(name);
  EXPECT_EQ(rc, 259u);
  // The order ignores case: by plain bytes ALPHA2, Beta and Delta would come before alpha. The
  // value NotAKey is no subkey and does not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "ALPHA2", "Beta", "Delta", "gamma"}));
  EXPECT_EQ(hostRegEnumKey(HKLM, parent, 0, name, 5), 234u);  // "alpha" needs 6
  EXPECT_EQ(hostRegEnumKey(HKLM, parent, 0, name, 6), 0u);
  // A key without subkeys ends at index 0 with 259, while a missing key gives 2.
  EXPECT_EQ(hostRegEnumKey(HKLM, "SOFTWARE\\Enum\\alpha", 0, name, sizeof name), 259u);
  EXPECT_EQ(hostRegEnumKey(HKLM, "SOFTWARE\\NoSuchKey", 0, name, sizeof name), 2u);
}

TEST(Registry, NamesThatWouldLeaveTheRegistryAreRefused) {
  // SOFTWARE has to exist, so that the paths below are refused for their form and not because
  // their parent is missing. The snapshot comes after it, so this key does not count as a change.
  ASSERT_EQ(hostRegCreateKey(HKLM, "SOFTWARE"), 0u);
  std::set<std::string> before = treeOf(testHomeDir());
  // The list covers dot parts, forward slashes, empty parts at the start, middle and end, and
  // names that begin like the values file in either case.
  const char* bad[] = {"..",          "SOFTWARE\\..\\..\\..\\escape", ".",
                       "SOFTWARE\\.", "../escape",                   "SOFTWARE\\a/b",
                       "\\SOFTWARE",  "SOFTWARE\\\\x",                "SOFTWARE\\",
                       "SOFTWARE\\.values", "SOFTWARE\\.VALUES.tmp"};
  uint32_t v = 1, type, size = 4;
  char name[64];
  for (const char* key : bad) {
    SCOPED_TRACE(key);
    // The answer is 87, invalid parameter, from every call that returns a number, reads and
    // deletes included.
    EXPECT_EQ(hostRegCreateKey(HKLM, key), 87u);
    EXPECT_FALSE(hostRegKeyExists(HKLM, key));
    EXPECT_EQ(hostRegSetValue(HKLM, key, "v", HOST_REG_DWORD, &v, 4), 87u);
    EXPECT_EQ(hostRegGetValue(HKLM, key, "v", &type, &v, &size), 87u);
    EXPECT_EQ(hostRegDeleteKey(HKLM, key), 87u);
    EXPECT_EQ(hostRegEnumKey(HKLM, key, 0, name, sizeof name), 87u);
  }
  EXPECT_EQ(treeOf(testHomeDir()), before);
  // The values file is never taken for a subkey.
  ASSERT_EQ(hostRegSetValue(HKLM, "SOFTWARE", "v", HOST_REG_DWORD, &v, 4), 0u);
  EXPECT_EQ(hostRegEnumKey(HKLM, "SOFTWARE", 0, name, sizeof name), 259u);
}

TEST(Registry, WritersInSeveralProcessesLoseNoValue) {
  constexpr int kWriters = 5, kValues = 60;
  const char* key = "SOFTWARE\\Shared";
  ASSERT_EQ(hostRegCreateKey(HKLM, key), 0u);
  std::vector<HostChild> children(kWriters);
  std::string program = testProgram("faultprobe"), count = std::to_string(kValues);
  std::string go = testHomeDir() + "/go-registry";
  std::vector<std::string> prefixes;
  // Each writer has its own prefix, so the 5 * 60 = 300 names never collide and a missing one can
  // only be a lost write.
  for (int i = 0; i < kWriters; ++i) prefixes.push_back("w" + std::to_string(i) + "_");
  for (int i = 0; i < kWriters; ++i) {
    const char* argv[] = {"faultprobe", "regset", key, prefixes[i].c_str(), count.c_str(),
                          go.c_str(), nullptr};
    ASSERT_EQ(hostSpawn(program.c_str(), argv, nullptr, nullptr, &children[i]), 0u);
  }
  // The file each writer was told about appears only once all of them have been started, so that
  // their writes overlap.
  std::ofstream(go) << "go";
  // Every writer has to end with code 0 before the values are read, or a value still to be written
  // would look lost.
  for (HostChild& c : children) {
    ASSERT_EQ(hostChildWait(&c, -1), 0u);
    EXPECT_EQ(c.exitCode, 0);
    hostChildRelease(&c);
  }
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kValues; ++i) {
      uint32_t type = 0, rc = 0;
      std::string name = prefixes[w] + std::to_string(i);
      uint32_t expected = static_cast<uint32_t>(i);
      // The expected data follows from the name: w3_17 must hold the number 17 as four bytes.
      EXPECT_EQ(getValue(key, name.c_str(), &type, &rc),
                std::string(reinterpret_cast<char*>(&expected), 4)) << name;
    }
}

}  // namespace
