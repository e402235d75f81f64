// The path module and the directory calls: Windows path forms to the files they name
// (drive letters, both separators, "." and "..", names found without regard to case),
// refusals of bad names with their codes, and the current drive and directories.
#include <gtest/gtest.h>

#include <string>

#include "host/paths.h"
#include "portability/files.h"
#include "tests/portability/drives.h"

namespace {

class Paths : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    makeDir("Work");
    makeDir("Work/data");
    makeFile("Work/data/File.Txt");
    makeFile("Work/Y.DAT");
    makeFile("Work/Case.txt");
    makeFile("Work/CASE.TXT");
    ASSERT_EQ(DosSetCurrentDir("C:\\WORK"), 0u);
  }
};

TEST_F(Paths, FormsNameTheFilesWindowsWould) {
  struct Case {
    const char* windows;
    const char* linux;  // below the drive's directory
    bool parentMissing;
  } cases[] = {
      {"C:\\WORK\\Y.DAT", "Work/Y.DAT", false},
      {"c:/work/y.dat", "Work/Y.DAT", false},
      {"Y.DAT", "Work/Y.DAT", false},
      {"data\\file.txt", "Work/data/File.Txt", false},
      {"..\\Work\\.\\Y.DAT", "Work/Y.DAT", false},
      {"\\WORK\\data\\\\", "Work/data", false},
      {"C:y.dat", "Work/Y.DAT", false},
      {"\\Work\\New.Dat", "Work/New.Dat", false},
      {"nodir\\x.dat", "Work/nodir/x.dat", true},
      {"Case.txt", "Work/Case.txt", false},   // the exact name first
      {"case.TXT", "Work/CASE.TXT", false},   // else the lowest of those that differ by case
      {"C:\\", "", false},
  };
  for (const Case& c : cases) {
    std::string path, full;
    bool parentMissing = !c.parentMissing;
    ASSERT_EQ(hostPathToLinux(c.windows, &path, 0, &parentMissing, &full), 0u) << c.windows;
    EXPECT_EQ(path, *c.linux ? at(c.linux) : root) << c.windows;
    EXPECT_EQ(parentMissing, c.parentMissing) << c.windows;
    EXPECT_EQ(full.substr(0, 3), "C:\\") << c.windows;
  }
  std::string full;
  std::string path;
  ASSERT_EQ(hostPathToLinux("data\\..\\y.dat", &path, 0, nullptr, &full), 0u);
  EXPECT_EQ(full, "C:\\Work\\y.dat");
  std::string back;
  ASSERT_EQ(hostPathFromLinux(at("Work/data").c_str(), &back), 0u);
  EXPECT_EQ(back, "C:\\Work\\data");
  EXPECT_EQ(hostPathFromLinux("/proc", &back), 3u);
}

TEST_F(Paths, BadNamesAreRefusedWithTheirCodes) {
  std::string longPath = "C:\\" + std::string(257, 'a');
  std::string longName = std::string(256, 'b');
  struct Case {
    const char* windows;
    uint32_t error;
  } cases[] = {
      {"..\\..\\etc", 5},          // would climb above the drive's directory
      {"C:\\..\\x", 5},
      {"\\..", 5},
      {"D:\\x", 3},                // no such drive
      {"\\\\server\\share\\x", 3},  // network paths lead nowhere here
      {"", 3},
      {"Y.DAT\\x", 3},             // a file on the way
      {"a<b", 123},
      {"a|b", 123},
      {"a\"b", 123},
      {"ab:c", 123},
      {"x:y", 3},                 // drive X is not configured
      {"a*b", 123},                // wildcards only in a search
      {"dir*\\x", 123},
      {"a\tb", 123},
      {longPath.c_str(), 206},
      {longName.c_str(), 206},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(hostPathToLinux(c.windows, &path), c.error) << c.windows;
  }
  std::string path;
  EXPECT_EQ(hostPathToLinux(nullptr, &path), 87u);
  EXPECT_EQ(hostPathToLinux("a*b", &path, HOST_PATH_PATTERN), 0u);
  EXPECT_EQ(path, at("Work/a*b"));
}

TEST_F(Paths, NameMatchingIgnoresCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", "x", true},          {"*.*", "NOEXT", true},    {"*.dat", "Y.DAT", true},
      {"y.*", "Y.DAT", true},    {"?.DAT", "y.dat", true},  {"??.DAT", "y.dat", false},
      {"*.TXT", "Y.DAT", false}, {"A*B*C", "axxbyyc", true}, {"A*B*C", "axxbyy", false},
      {"file.txt", "File.Txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(hostNameMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST_F(Paths, CurrentDirectoryAndDrive) {
  ASSERT_EQ(DosSetCurrentDir("data"), 0u);
  char buffer[64];
  uint32_t length = sizeof buffer;
  ASSERT_EQ(DosQueryCurrentDir(0, buffer, &length), 0u);
  EXPECT_STREQ(buffer, "WORK\\DATA");
  EXPECT_EQ(length, 9u);
  length = 5;
  EXPECT_EQ(DosQueryCurrentDir(3, buffer, &length), 111u);
  length = sizeof buffer;
  EXPECT_EQ(DosQueryCurrentDir(4, buffer, &length), 15u);  // no drive D
  EXPECT_EQ(DosQueryCurrentDir(27, buffer, &length), 15u);
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd), at("Work/data"));  // the process's directory follows

  EXPECT_EQ(DosSetCurrentDir("C:\\NOPE"), 2u);
  EXPECT_EQ(DosSetCurrentDir("C:\\NOPE\\DEEPER"), 3u);
  EXPECT_EQ(DosSetCurrentDir("C:\\WORK\\Y.DAT"), 5u);
  EXPECT_EQ(DosSetCurrentDir("..\\..\\.."), 5u);
  EXPECT_EQ(DosSetCurrentDir(std::string(300, 'x').c_str()), 206u);

  EXPECT_EQ(DosSetDefaultDisk(4), 15u);
  EXPECT_EQ(DosSetDefaultDisk(0), 15u);
  makeDir("d");
  ASSERT_EQ(hostSetDriveRoot('D', at("d").c_str()), 0u);
  ASSERT_EQ(DosSetDefaultDisk(4), 0u);
  uint32_t drive = 0, map = 0;
  EXPECT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
  EXPECT_EQ(drive, 4u);
  EXPECT_EQ(map, (1u << 2) | (1u << 3));
  // Drive C keeps its own current directory.
  length = sizeof buffer;
  ASSERT_EQ(DosQueryCurrentDir(3, buffer, &length), 0u);
  EXPECT_STREQ(buffer, "WORK\\DATA");
  std::string path;
  ASSERT_EQ(hostPathToLinux("C:File.Txt", &path), 0u);
  EXPECT_EQ(path, at("Work/data/File.Txt"));
}

}  // namespace
