// The file calls on a fresh drive: open modes against share modes (32 where Windows
// refuses, also from another process), dispositions and their actions, reads, writes and
// positions, file information, delete, copy and directories, and bad input of every kind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "portability/files.h"
#include "tests/portability/drives.h"

namespace {

// Runs the file calls against a drive kept in a host directory and compares result codes and
// returned actions with what the host then holds. The Files fixture adds a short open call, whose
// mode joins one access constant and one share constant. Tests place files on the host with
// makeFile, act through the Dos calls, and look at the outcome with readFile, exists and sizeOf.
// Handles are closed between cases, because one left open could make later opens, copies and
// deletes fail with 32.
constexpr uint32_t R = OPEN_ACCESS_READONLY, W = OPEN_ACCESS_WRITEONLY, RW = OPEN_ACCESS_READWRITE;
constexpr uint32_t DRW = OPEN_SHARE_DENYREADWRITE, DW = OPEN_SHARE_DENYWRITE, DR = OPEN_SHARE_DENYREAD,
                   DN = OPEN_SHARE_DENYNONE;

class Files : public DriveTest {
 protected:
  // Reorders the arguments for DosOpen and gives it a place for the action even when the caller
  // wants none. The default flags open an existing file and fail when there is none. The last
  // argument is fixed at null, so tests that pass extended attributes call DosOpen themselves.
  uint32_t open(const char* name, uint32_t mode, HFILE* h, uint32_t flags = 0x01, uint32_t* action = nullptr,
                uint32_t size = 0, uint32_t attributes = 0) {
    uint32_t ignored = 0;
    return DosOpen(name, h, action ? action : &ignored, size, attributes, flags, mode, nullptr);
  }
  uint64_t sizeOf(const std::string& relative) { return std::filesystem::file_size(at(relative)); }
};

TEST_F(Files, OpenModesAgainstShareModes) {
  makeFile("SHARED.DAT", "data");
  // Two opens fit together only if each one's access is allowed by the other's share mode. With RW
  // | DN first and R | DW second the first denies nothing, yet the result is 32, because the
  // second denies the writing that the first already holds. The entry with a bare R shows that no
  // share bits at all refuse even a reader.
  struct Case {
    uint32_t first, second, result;
  } cases[] = {
      {R | DN, R | DN, 0},    {R | DN, RW | DN, 0},   {R | DW, R | DN, 0},    {R | DW, W | DN, 32},
      {R | DW, R | DW, 0},    {RW | DN, R | DW, 32},  {R | DRW, R | DN, 32},  {W | DR, R | DN, 32},
      {W | DR, W | DN, 0},    {W | DR, W | DR, 0},    {R | DN, R | DR, 32},   {R, R | DN, 32},
      {W | DRW, R | DN, 32},  {RW | DW, R | DN, 0},   {RW | DW, R | DW, 32},
  };
  for (const Case& c : cases) {
    HFILE first = 0, second = 0;
    // The two opens spell the name differently, so the conflict must be found by file and not by
    // the text of the name.
    ASSERT_EQ(open("shared.dat", c.first, &first), 0u);
    EXPECT_EQ(open("SHARED.DAT", c.second, &second), c.result) << std::hex << c.first << " " << c.second;
    if (c.result == 0) {
      EXPECT_EQ(DosClose(second), 0u);
    }
    EXPECT_EQ(DosClose(first), 0u);
    // Once the first is closed the second always opens.
    ASSERT_EQ(open("SHARED.DAT", c.second, &second), 0u);
    EXPECT_EQ(DosClose(second), 0u);
  }
  // A replacing open that the share modes refuse empties nothing.
  HFILE holder = 0, replacer = 0;
  ASSERT_EQ(open("SHARED.DAT", R | DW, &holder), 0u);
  // The flags 0x12 empty an existing file, so the share modes have to be checked before anything
  // is truncated.
  EXPECT_EQ(open("SHARED.DAT", RW | DN, &replacer, 0x12), 32u);
  EXPECT_EQ(DosClose(holder), 0u);
  EXPECT_EQ(readFile("SHARED.DAT"), "data");  // a refused open changed nothing
}

TEST_F(Files, ShareModesHoldAcrossProcesses) {
  makeFile("X.DAT");
  // Two pipes fix the order: the child reports on ready once it has tried its open, then blocks on
  // done and keeps the handle until the parent has made its attempts.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    HFILE h = 0;
    uint32_t action = 0;
    // The child sends its outcome as a letter, since a failed expectation there would not be
    // counted in the parent.
    char c = DosOpen("C:\\X.DAT", &h, &action, 0, 0, 0x01, RW | DRW, nullptr) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Ends the child without running the test program's exit handlers or its remaining tests. The
    // handle is not closed first, so the end of the process has to release the share mode.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  HFILE h = 0;
  EXPECT_EQ(open("X.DAT", R | DN, &h), 32u);
  EXPECT_EQ(DosDelete("X.DAT"), 32u);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  // The child must be gone before the next open, which could otherwise still meet its share mode
  // and return 32.
  waitpid(child, &status, 0);
  EXPECT_EQ(open("X.DAT", R | DN, &h), 0u);
  EXPECT_EQ(DosClose(h), 0u);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Files, DispositionsAndActions) {
  // The low hex digit tells what happens to an existing file: 0 fails, 1 opens it, 2 empties it,
  // and 3 opens it like 1. The digit 1 above it creates a missing file. So 0x12 creates or
  // replaces, while 0x10 on an existing file gives 110.
  struct Case {
    uint32_t flags;
    bool exists;
    uint32_t result, action;
    const char* content;  // after the open, "-" when there is no file
  } cases[] = {
      {0x01, false, 2, 0, "-"},     {0x01, true, 0, FILE_EXISTED, "old"},
      {0x10, false, 0, FILE_CREATED, ""}, {0x10, true, 110, 0, "old"},
      {0x11, false, 0, FILE_CREATED, ""}, {0x11, true, 0, FILE_EXISTED, "old"},
      {0x12, false, 0, FILE_CREATED, ""}, {0x12, true, 0, FILE_TRUNCATED, ""},
      {0x13, true, 0, FILE_EXISTED, "old"}, {0x00, true, 87, 0, "old"},
      {0x20, false, 87, 0, "-"},
  };
  for (const Case& c : cases) {
    // The case before may have created or emptied the file, so each case starts from nothing.
    std::filesystem::remove(at("F.DAT"));
    if (c.exists) makeFile("F.DAT", "old");
    HFILE h = 0;
    uint32_t action = 99;
    uint32_t rc = open("F.DAT", RW | DN, &h, c.flags, &action);
    EXPECT_EQ(rc, c.result) << std::hex << c.flags << " " << c.exists;
    if (rc == 0) {
      EXPECT_EQ(action, c.action) << std::hex << c.flags << " " << c.exists;
      DosClose(h);
    }
    // The dash keeps a missing file apart from an empty one, which reads as an empty string.
    EXPECT_EQ(exists("F.DAT") ? readFile("F.DAT") : "-", c.content) << std::hex << c.flags;
  }
  HFILE h = 0;
  // A missing directory gives 3, where a missing file in an existing directory gives 2.
  EXPECT_EQ(open("nodir\\f.dat", RW | DN, &h, 0x10), 3u);
  EXPECT_EQ(open("C:\\", R | DN, &h), 5u);  // a directory is no file
  makeDir("SUB");
  EXPECT_EQ(open("sub", R | DN, &h), 5u);
  uint32_t action = 0;
  int eas = 0;
  EXPECT_NE(DosOpen("EA.DAT", &h, &action, 0, 0, 0x10, RW | DN, &eas), 0u);
  EXPECT_FALSE(exists("EA.DAT"));
}

TEST_F(Files, InitialSizeBelongsToNewOrReplacedFiles) {
  HFILE h = 0;
  ASSERT_EQ(open("NEW.DAT", RW | DN, &h, 0x12, nullptr, 100), 0u);
  // Starts at 1 so that the 0 expected below must come from the call: setting the initial size may
  // not move the position.
  uint32_t position = 1;
  EXPECT_EQ(DosSetFilePtr(h, 0, 1, &position), 0u);
  EXPECT_EQ(position, 0u);
  DosClose(h);
  EXPECT_EQ(sizeOf("NEW.DAT"), 100u);
  makeFile("OLD.DAT", std::string(300, 'x'));
  ASSERT_EQ(open("OLD.DAT", RW | DN, &h, 0x01, nullptr, 100), 0u);  // opened, not replaced
  DosClose(h);
  EXPECT_EQ(sizeOf("OLD.DAT"), 300u);
  // The file is created, but through a read-only handle the initial size has no effect.
  ASSERT_EQ(open("RO.DAT", R | DN, &h, 0x10, nullptr, 100), 0u);
  DosClose(h);
  EXPECT_EQ(sizeOf("RO.DAT"), 0u);
}

TEST_F(Files, ReadWriteAndPositions) {
  HFILE h = 0;
  ASSERT_EQ(open("RW.DAT", RW | DRW, &h, 0x10), 0u);
  uint32_t done = 0, position = 0;
  ASSERT_EQ(DosWrite(h, "hello world", 11, &done), 0u);
  EXPECT_EQ(done, 11u);
  // Offset 6 from the start skips "hello " and leaves the five letters of "world".
  ASSERT_EQ(DosSetFilePtr(h, 6, 0, &position), 0u);
  char buffer[32] = {};
  // Asking for 32 bytes with 5 left is a success; the count returned is what tells the caller how
  // much was read.
  ASSERT_EQ(DosRead(h, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(std::string(buffer, done), "world");
  EXPECT_EQ(DosRead(h, buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(done, 0u);  // at the end
  // Method 2 counts from the end: the file has 11 bytes, so -3 leads to 8.
  EXPECT_EQ(DosSetFilePtr(h, -3, 2, &position), 0u);
  EXPECT_EQ(position, 8u);
  EXPECT_EQ(DosSetFilePtr(h, -1, 0, &position), 1u);  // before the start
  EXPECT_EQ(DosSetFilePtr(h, 0, 3, &position), 1u);   // no such method
  EXPECT_EQ(DosSetFilePtr(h, 0, 1, &position), 0u);
  EXPECT_EQ(position, 8u);                             // a refused move moved nothing
  // The file shrinks below the position, which stays at 8, now past the end.
  ASSERT_EQ(DosSetFileSize(h, 4), 0u);
  EXPECT_EQ(DosSetFilePtr(h, 0, 1, &position), 0u);
  EXPECT_EQ(position, 8u);                             // the size leaves the position
  EXPECT_EQ(DosResetBuffer(h), 0u);
  EXPECT_EQ(DosClose(h), 0u);
  EXPECT_EQ(readFile("RW.DAT"), "hell");
  // The first close made the handle invalid, so closing it again gives 6.
  EXPECT_EQ(DosClose(h), 6u);

  ASSERT_EQ(open("RW.DAT", R | DN, &h), 0u);
  EXPECT_EQ(DosWrite(h, "x", 1, &done), 5u);  // read-only handle
  EXPECT_EQ(DosSetFileSize(h, 0), 5u);
  DosClose(h);
  ASSERT_EQ(open("RW.DAT", W | DN, &h), 0u);
  EXPECT_EQ(DosRead(h, buffer, 1, &done), 5u);  // write-only handle
  DosClose(h);
}

TEST_F(Files, BadHandlesAndLengthsGiveClearCodes) {
  HFILE h = 0;
  ASSERT_EQ(open("B.DAT", RW | DN, &h, 0x10), 0u);
  char buffer[8];
  uint32_t done = 0, position = 0;
  // Lengths from 0x80000000 up are refused before any transfer, though the buffer here has only 8
  // bytes.
  EXPECT_EQ(DosRead(h, buffer, 0x80000000u, &done), 87u);   // a negative length
  EXPECT_EQ(DosRead(h, buffer, 0xFFFFFFFFu, &done), 87u);
  EXPECT_EQ(DosWrite(h, buffer, 0xFFFFFFFFu, &done), 87u);
  EXPECT_EQ(DosRead(h, nullptr, 4, &done), 87u);
  EXPECT_EQ(DosSetFileSize(h, 0xFFFFFFFFu), 0u);             // 4 GB is a size a file may have
  EXPECT_EQ(DosSetFileSize(h, 0), 0u);
  DosClose(h);
  // The value 3 could well be an open descriptor of the host process, but it is not accepted as a
  // handle.
  const HFILE bad[] = {12345, 0xFFFFFFFFu, 3};
  for (HFILE b : bad) {
    EXPECT_EQ(DosRead(b, buffer, 1, &done), 6u);
    EXPECT_EQ(DosWrite(b, buffer, 1, &done), 6u);
    EXPECT_EQ(DosClose(b), 6u);
    EXPECT_EQ(DosSetFilePtr(b, 0, 0, &position), 6u);
    EXPECT_EQ(DosSetFileSize(b, 0), 6u);
    EXPECT_EQ(DosResetBuffer(b), 6u);
    FileStatusRecord r;
    EXPECT_EQ(DosQueryFileInfo(b, 1, &r, sizeof r), 6u);
  }
  EXPECT_EQ(DosClose(0), 6u);  // the standard handles stay open
  uint32_t action = 0;
  EXPECT_EQ(DosOpen(nullptr, &h, &action, 0, 0, 0x01, R, nullptr), 87u);
  EXPECT_EQ(open(("C:\\" + std::string(300, 'n')).c_str(), R | DN, &h), 206u);
  // The path would climb above the drive's root. The check on the host's parent directory makes
  // sure that the refusal also created nothing there.
  EXPECT_EQ(open("..\\outside.dat", RW | DN, &h, 0x10), 5u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root).parent_path() / "outside.dat"));
}

TEST_F(Files, FileInformation) {
  HFILE h = 0;
  ASSERT_EQ(open("I.DAT", RW | DN, &h, 0x10), 0u);
  uint32_t done = 0;
  DosWrite(h, "12345678", 8, &done);
  FileStatusRecord r;
  EXPECT_EQ(DosQueryFileInfo(h, 2, &r, sizeof r), 124u);
  ASSERT_EQ(DosQueryFileInfo(h, 1, &r, sizeof r), 0u);
  EXPECT_EQ(r.fileSize, 8u);
  EXPECT_EQ(r.allocatedSize, 8u);
  EXPECT_EQ(r.attributes, FILE_ARCHIVED);
  uint8_t small[16];
  std::memset(small, 0xEE, sizeof small);
  // A short buffer is accepted and filled with the first 10 bytes of the record; byte 10 is the
  // first that must stay untouched.
  ASSERT_EQ(DosQueryFileInfo(h, 1, small, 10), 0u);  // at most the length is written
  EXPECT_EQ(small[10], 0xEE);

  FileStatusRecord set = r;
  // Packed as years since 1980, month and day: 21 * 512 + 2 * 32 + 3 = 10819.
  set.lastWriteDate = uint16_t(((2001 - 1980) << 9) | (2 << 5) | 3);
  // Seconds are stored in steps of two, so the 3 stands for 6 seconds.
  set.lastWriteTime = uint16_t((4 << 11) | (5 << 5) | 3);  // 04:05:06
  set.lastAccessDate = set.lastAccessTime = 0;             // left alone
  // The size in the record is applied as well: the file of 8 bytes is cut to 3.
  set.fileSize = 3;
  // Unlike the query, setting needs the whole record, and 20 bytes are refused.
  EXPECT_EQ(DosSetFileInfo(h, 1, &set, 20), 87u);
  EXPECT_EQ(DosSetFileInfo(h, 2, &set, sizeof set), 124u);
  ASSERT_EQ(DosSetFileInfo(h, 1, &set, sizeof set), 0u);
  FileStatusRecord after;
  ASSERT_EQ(DosQueryFileInfo(h, 1, &after, sizeof after), 0u);
  EXPECT_EQ(after.lastWriteDate, set.lastWriteDate);
  EXPECT_EQ(after.lastWriteTime, set.lastWriteTime);
  EXPECT_EQ(after.lastAccessDate, r.lastAccessDate);
  EXPECT_EQ(after.fileSize, 3u);
  FileStatusRecord bad = set;
  bad.lastWriteDate = uint16_t(((2001 - 1980) << 9) | (13 << 5) | 3);  // month 13
  EXPECT_EQ(DosSetFileInfo(h, 1, &bad, sizeof bad), 87u);
  DosClose(h);

  // The attribute does not bind the handle that creates the file, so the write below succeeds.
  ASSERT_EQ(open("RDONLY.DAT", RW | DN, &h, 0x10, nullptr, 0, FILE_READONLY), 0u);
  EXPECT_EQ(DosWrite(h, "x", 1, &done), 0u);  // the new handle still writes
  ASSERT_EQ(DosQueryFileInfo(h, 1, &r, sizeof r), 0u);
  EXPECT_EQ(r.attributes, FILE_READONLY | FILE_ARCHIVED);
  DosClose(h);
}

TEST_F(Files, DosDatesAndTimes) {
  uint16_t date = 0, time = 0;
  // A DOS date cannot lie before 1980, so the result is held at 1 January 1980: 0 * 512 + 1 * 32 +
  // 1 = 33.
  dosDateTime(0, &date, &time);  // 1970: before the DOS epoch
  EXPECT_EQ(date, 33u);
  EXPECT_EQ(time, 0u);
  // Year 45 is 2025, and 4 steps are 8 seconds. An even number of seconds comes back unchanged; an
  // odd one could not be stored.
  time_t when = dosTimeOf(uint16_t((45 << 9) | (6 << 5) | 15), uint16_t((14 << 11) | (5 << 5) | 4));
  dosDateTime(when, &date, &time);
  EXPECT_EQ(date, (45 << 9) | (6 << 5) | 15);  // 15 June 2025
  EXPECT_EQ(time, (14 << 11) | (5 << 5) | 4);  // 14:05:08
  // An impossible day must be refused and not rolled over into March, as mktime would do.
  EXPECT_EQ(dosTimeOf(uint16_t((45 << 9) | (2 << 5) | 30), 0), time_t(-1));  // 30 February
}

TEST_F(Files, DeleteCopyAndDirectories) {
  makeFile("SRC.DAT", "source");
  makeDir("DIR");
  HFILE h = 0;
  struct Case {
    const char* name;
    uint32_t result;
  } deletes[] = {{"MISSING.DAT", 2}, {"NODIR\\X.DAT", 3}, {"DIR", 5}, {"*.DAT", 5},
                 {"..\\X.DAT", 5},   {nullptr, 87}};
  for (const Case& c : deletes) EXPECT_EQ(DosDelete(c.name), c.result) << (c.name ? c.name : "null");
  std::string longName = "C:\\" + std::string(270, 'x');
  EXPECT_EQ(DosDelete(longName.c_str()), 206u);

  // Append alone reports success although no target appears, so the result does not prove that a
  // copy was made.
  EXPECT_EQ(DosCopy("SRC.DAT", "DST.DAT", DCPY_APPEND), 0u);
  EXPECT_FALSE(exists("DST.DAT"));  // append copies nothing
  ASSERT_EQ(DosCopy("src.dat", "DST.DAT", 0), 0u);
  EXPECT_EQ(readFile("DST.DAT"), "source");
  makeFile("SRC.DAT", "newer");
  EXPECT_EQ(DosCopy("SRC.DAT", "dst.dat", 0), 80u);  // the target exists, whatever its case
  EXPECT_EQ(readFile("DST.DAT"), "source");
  // The existing file is found whatever the case and keeps its stored name, so no second file
  // dst.dat appears beside it.
  ASSERT_EQ(DosCopy("SRC.DAT", "dst.dat", DCPY_EXISTING), 0u);
  EXPECT_EQ(readFile("DST.DAT"), "newer");
  EXPECT_FALSE(exists("dst.dat"));
  // Both names lead to one file. Emptying the target before noticing that would destroy the
  // source.
  EXPECT_EQ(DosCopy("SRC.DAT", "C:\\src.dat", DCPY_EXISTING), 32u);  // the same file
  EXPECT_EQ(DosCopy("NONE.DAT", "N.DAT", 0), 2u);
  EXPECT_EQ(DosCopy("SRC.DAT", "NODIR\\N.DAT", 0), 3u);
  EXPECT_EQ(DosCopy("DIR", "D2", 0), 5u);
  // A handle that denies all sharing blocks copy and delete even within the process that holds it.
  ASSERT_EQ(open("SRC.DAT", RW | DRW, &h), 0u);
  EXPECT_EQ(DosCopy("SRC.DAT", "OTHER.DAT", 0), 32u);
  EXPECT_EQ(DosDelete("SRC.DAT"), 32u);
  DosClose(h);
  EXPECT_EQ(DosDelete("src.dat"), 0u);
  EXPECT_FALSE(exists("SRC.DAT"));

  int eas = 0;
  // Extended attributes are refused before anything is made, which is why the same name can be
  // created on the next line.
  EXPECT_EQ(DosCreateDir("NEWDIR", &eas), 254u);
  EXPECT_EQ(DosCreateDir("NEWDIR", nullptr), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(at("NEWDIR")));
  EXPECT_EQ(DosCreateDir("newdir", nullptr), 5u);  // exists
  EXPECT_EQ(DosCreateDir("A\\B", nullptr), 3u);
  EXPECT_EQ(DosCreateDir("..\\ESCAPE", nullptr), 5u);
  EXPECT_EQ(DosCreateDir(longName.c_str(), nullptr), 206u);
  EXPECT_EQ(DosSetMaxFH(64), 0u);
}

TEST_F(Files, DriveAllocation) {
  DriveAllocationRecord r{};
  EXPECT_EQ(DosQueryFSInfo(0, 2, &r, sizeof r), 124u);
  EXPECT_EQ(DosQueryFSInfo(0, 1, &r, 19), 111u);
  // Drives count from 1 for A, so 27 lies beyond Z, and 3 below is C.
  EXPECT_EQ(DosQueryFSInfo(27, 1, &r, sizeof r), 15u);
  EXPECT_EQ(DosQueryFSInfo(4, 1, &r, sizeof r), 15u);  // D is not configured
  ASSERT_EQ(DosQueryFSInfo(3, 1, &r, sizeof r), 0u);
  EXPECT_EQ(r.fileSystemId, 0u);
  EXPECT_EQ(r.bytesPerSector, 512u);
  EXPECT_GE(r.sectorsPerUnit, 1u);
  EXPECT_GT(r.totalUnits, 0u);
  EXPECT_LE(r.freeUnits, r.totalUnits);
}

}  // namespace
