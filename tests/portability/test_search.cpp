// Directory searches list what a Windows listing would (wildcards without regard to case,
// "." and ".." below the top, attributes filtered), one entry per call on the system
// handle or handles of their own; the environment lookup and the path search.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "portability/files.h"
#include "tests/portability/drives.h"

namespace {

class Search : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    makeDir("LIST");
    makeFile("LIST/b.dat", "12345");
    makeFile("LIST/A.DAT");
    makeFile("LIST/c.TXT");
    makeFile("LIST/.hidden");
    makeDir("LIST/Sub");
    makeDir("LIST/.git");
    makeFile("LIST/readonly.dat");
    chmod(at("LIST/readonly.dat").c_str(), 0440);
  }

  // Every entry a search lists, as name and attributes; the last code in *rc.
  std::vector<std::string> listing(const char* pattern, uint32_t attribute, uint32_t* rc,
                                   HDIR start = HDIR_CREATE) {
    std::vector<std::string> names;
    FileFindRecord r;
    HDIR h = start;
    uint32_t count = 1;
    *rc = DosFindFirst(pattern, &h, attribute, &r, sizeof r, &count, 1);
    while (*rc == 0) {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(r.nextEntryOffset, 0u);
      EXPECT_EQ(r.nameLength, std::strlen(r.name));
      names.push_back(std::string(r.name) + ":" + std::to_string(r.attributes));
      *rc = DosFindNext(h, &r, sizeof r, &count);
    }
    if (!names.empty()) {
      EXPECT_EQ(DosFindClose(h), 0u);
    }
    return names;
  }
};

TEST_F(Search, ListsWhatDirWould) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* pattern;
    uint32_t attribute;
    uint32_t end;  // code after the last entry
    Names names;
  } cases[] = {
      {"C:\\LIST\\*", 0, 18, {"A.DAT:32", "b.dat:32", "c.TXT:32", "readonly.dat:33"}},
      {"list\\*.*", 0x10, 18, {".:16", "..:16", "A.DAT:32", "b.dat:32", "c.TXT:32", "readonly.dat:33", "Sub:16"}},
      {"LIST\\*.DAT", 0, 18, {"A.DAT:32", "b.dat:32", "readonly.dat:33"}},
      {"LIST\\?.dat", 0, 18, {"A.DAT:32", "b.dat:32"}},
      {"LIST\\*.txt", 0, 18, {"c.TXT:32"}},
      {"LIST\\B.DAT", 0, 18, {"b.dat:32"}},
      {"LIST\\*", 0x12, 18, {".git:18", "A.DAT:32", "b.dat:32", "c.TXT:32", "readonly.dat:33"}},
      {"LIST\\sub", 0, 18, {}},        // names match, attributes do not
      {"LIST\\*.NONE", 0, 2, {}},      // no name matches
      {"NOWHERE\\*", 0, 3, {}},
      {"LIST\\", 0, 2, {}},
      {"..\\*", 0, 87, {}},            // would leave the drive
      {"LI*\\*", 0, 87, {}},           // wildcards in a directory
  };
  for (const Case& c : cases) {
    uint32_t rc = 0;
    EXPECT_EQ(listing(c.pattern, c.attribute, &rc), c.names) << c.pattern;
    EXPECT_EQ(rc, c.end) << c.pattern;
  }
  // The top of a drive has no "." and "..".
  uint32_t rc = 0;
  EXPECT_EQ(listing("C:\\*", 0x10, &rc), Names({"LIST:16"}));
}

TEST_F(Search, RecordsAndHandles) {
  FileFindRecord r;
  uint32_t count = 0;
  HDIR h = HDIR_CREATE;
  ASSERT_EQ(DosFindFirst("LIST\\b.*", &h, 0, &r, sizeof r, &count, 1), 0u);
  EXPECT_EQ(r.fileSize, 5u);
  EXPECT_EQ(r.allocatedSize, 5u);
  EXPECT_NE(r.lastWriteDate, 0u);
  EXPECT_LE(r.lastWriteDate, 0xFFFFu);
  EXPECT_NE(h, HDIR_SYSTEM);

  // A second search of its own keeps its own place and attribute.
  HDIR other = HDIR_CREATE;
  ASSERT_EQ(DosFindFirst("LIST\\*", &other, 0x10, &r, sizeof r, &count, 1), 0u);
  EXPECT_STREQ(r.name, ".");
  EXPECT_NE(other, h);
  EXPECT_EQ(DosFindNext(h, &r, sizeof r, &count), 18u);
  EXPECT_EQ(DosFindNext(other, &r, sizeof r, &count), 0u);
  EXPECT_STREQ(r.name, "..");
  // A search keeps its own attribute, whatever search began after it.
  HDIR files = HDIR_CREATE, dirs = HDIR_CREATE;
  ASSERT_EQ(DosFindFirst("LIST\\*", &files, 0, &r, sizeof r, &count, 1), 0u);
  ASSERT_EQ(DosFindFirst("LIST\\*", &dirs, 0x10, &r, sizeof r, &count, 1), 0u);
  while (DosFindNext(files, &r, sizeof r, &count) == 0) EXPECT_NE(r.attributes & FILE_DIRECTORY, FILE_DIRECTORY) << r.name;
  EXPECT_EQ(DosFindClose(files), 0u);
  EXPECT_EQ(DosFindClose(dirs), 0u);
  EXPECT_EQ(DosFindClose(h), 0u);
  EXPECT_EQ(DosFindClose(h), 6u);
  EXPECT_EQ(DosFindNext(h, &r, sizeof r, &count), 6u);
  EXPECT_EQ(DosFindClose(other), 0u);

  // The system handle: a new search closes the one before.
  HDIR system = HDIR_SYSTEM;
  ASSERT_EQ(DosFindFirst("LIST\\*.DAT", &system, 0, &r, sizeof r, &count, 1), 0u);
  EXPECT_EQ(system, HDIR_SYSTEM);
  ASSERT_EQ(DosFindFirst("LIST\\*.TXT", &system, 0, &r, sizeof r, &count, 1), 0u);
  EXPECT_STREQ(r.name, "c.TXT");
  EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &r, sizeof r, &count), 18u);
  EXPECT_EQ(DosFindClose(HDIR_SYSTEM), 0u);
  EXPECT_EQ(DosFindClose(HDIR_SYSTEM), 6u);

  HDIR bad = 7;
  EXPECT_EQ(DosFindFirst("LIST\\*", &bad, 0, &r, sizeof r, &count, 1), 6u);
  h = HDIR_CREATE;
  EXPECT_EQ(DosFindFirst("LIST\\*", &h, 0, &r, sizeof r, &count, 2), 254u);
  EXPECT_EQ(DosFindFirst("LIST\\*", &h, 0, &r, sizeof r - 1, &count, 1), 111u);
  system = HDIR_SYSTEM;
  EXPECT_EQ(DosFindFirst("LIST\\*", &system, 0, &r, 100, &count, 1), 111u);  // never past the buffer
  EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &r, 297, &count), 111u);
  EXPECT_EQ(DosFindFirst(("C:\\" + std::string(300, 'x')).c_str(), &h, 0, &r, sizeof r, &count, 1), 206u);
  EXPECT_EQ(DosFindFirst(nullptr, &h, 0, &r, sizeof r, &count, 1), 87u);
}

TEST_F(Search, EnvironmentAndPathSearch) {
  setenv("OrvSearchTest", "C:\\LIST;\\NOWHERE;C:\\LIST\\SUB", 1);
  const char* value = nullptr;
  ASSERT_EQ(DosScanEnv("ORVSEARCHTEST", &value), 0u);
  EXPECT_STREQ(value, "C:\\LIST;\\NOWHERE;C:\\LIST\\SUB");
  EXPECT_EQ(DosScanEnv("ORVSEARCH", &value), 203u);  // a prefix is no name
  EXPECT_EQ(DosScanEnv("", &value), 203u);
  EXPECT_EQ(DosScanEnv(nullptr, &value), 87u);
  EXPECT_EQ(DosScanEnv("PATH", nullptr), 87u);

  makeFile("LIST/Sub/only.sub");
  makeFile("HERE.DAT");
  char buffer[128];
  struct Case {
    uint32_t flags;
    const char* path;
    const char* file;
    uint32_t result;
    const char* found;
  } cases[] = {
      {0x2, "OrvSearchTest", "a.dat", 0, "C:\\LIST\\a.dat"},
      {0x2, "orvsearchtest", "ONLY.SUB", 0, "C:\\LIST\\SUB\\ONLY.SUB"},
      {0x0, "C:\\LIST\\SUB;C:\\LIST", "b.dat", 0, "C:\\LIST\\b.dat"},
      {0x1, "C:\\LIST", "HERE.DAT", 0, "C:\\HERE.DAT"},  // the current directory first
      {0x0, "C:\\LIST", "HERE.DAT", 2, ""},
      {0x2, "NO_SUCH_VARIABLE_HERE", "a.dat", 203, ""},
      {0x0, "..\\..;C:\\NOWHERE", "a.dat", 2, ""},
  };
  for (const Case& c : cases) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(DosSearchPath(c.flags, c.path, c.file, buffer, sizeof buffer), c.result) << c.file;
    EXPECT_STREQ(buffer, c.found) << c.file;
  }
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(DosSearchPath(0x2, "OrvSearchTest", "a.dat", buffer, 8), 111u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(DosSearchPath(0, "C:\\LIST", nullptr, buffer, sizeof buffer), 87u);
  unsetenv("OrvSearchTest");
}

}  // namespace
