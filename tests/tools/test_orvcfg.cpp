// orvcfg: the files it writes hold exactly the bytes HUB reads (header, workstation fields,
// fixed records, '*', '!', "SUFFIX="), the program list orvload reads, and the links to the
// programs; a bad description is refused with its line and reason and writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

// Gives a new name under the test home directory at each call and does not create it. The refusal
// tests rely on this: a directory that exists after orvcfg has run was made by orvcfg. A test that
// needs the directory beforehand must make it itself.
std::string freshDirectory() {
  static int count = 0;
  return testHomeDir() + "/cfg-" + std::to_string(++count);
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// path is handed to orvcfg. Binary mode keeps the text exactly as given, because the line numbers
// in the messages are compared.
std::string writeDescription(const std::string& text) {
  static int count = 0;
  std::string path = testHomeDir() + "/description-" + std::to_string(++count);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// orvcfg's exit code; what it printed on either stream in *messages.
int runOrvcfg(const std::vector<std::string>& args, std::string* messages = nullptr) {
  std::string command = testProgram("orvcfg");
  // Single quotes keep spaces and shell characters inside one argument, so an argument must not
  // contain a single quote itself.
  for (const std::string& arg : args) command += " '" + arg + "'";
  std::string out;
  // The shell is there for the redirection, which joins standard error to the one stream that is
  // captured.
  int rc = testRun({"/bin/sh", "-c", command + " 2>&1"}, &out);
  if (messages) *messages = out;
  return rc;
}

bool exists(const std::string& path) {
  // lstat looks at the name itself, so a link whose target is missing still counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The explicit size keeps zero bytes; building a string from the literal alone would stop at the
// first of them.
std::string bytes(const char* data, size_t size) { return std::string(data, size); }

TEST(Orvcfg, WritesEveryFileByteForByte) {
  // Mixes given and omitted values: the wake scan is hexadecimal and the wake character decimal,
  // some platform digits are left out, and the second section has neither servers nor aliases.
  std::string description =
      "# two workstations; this one is 01\n"
      "hub 45 0x1C 13\n"
      "options 0100000001\n"
      "suffix BR01\n"
      "section 01\n"
      "  server LAN 01\n"
      "  server PRR3Q8 02 1\n"
      "  station 01\n"
      "  station 02 1\n"
      "  alias PRINTER PRR3Q8\n"
      "section 3 1\n"
      "  station 01\n"
      "run HUB /01 /T:1\n"
      "run svcprobe results\n";
  std::string dir = freshDirectory();
  std::string messages;
  ASSERT_EQ(runOrvcfg({writeDescription(description), dir}, &messages), 0) << messages;
  EXPECT_EQ(messages, "");

  // 101 zero bytes come before the wake key and the time-out, which makes 105 bytes in total.
  std::string hub(101, '\0');
  hub += bytes("\x1C\x0D\x2D\x00", 4);  // wake scan, wake character, 45 little-endian
  EXPECT_EQ(testReadFile(dir + "/HUB.CFG"), hub);

  std::string lan = "&LAN";
  // The ten option flags become bytes of value 0 or 1, not the characters '0' and '1': 0100000001
  // sets the second and the last.
  lan += bytes("\0\1\0\0\0\0\0\0\0\1", 10);
  lan += "  ";
  // An id is padded to 6 characters and followed by the platform digit, 4 where the description
  // gives none. A server record puts a name padded to 8 in front, 15 characters in all. Servers
  // come before '*', stations after it, and '!' ends the section.
  lan += "01    4" "LAN     01    4" "PRR3Q8  02    1" "*" "01    4" "02    1" "!";
  lan += "3     1" "*" "01    4" "!";
  // The suffix is padded to 8 characters like a name.
  lan += "SUFFIX=BR01    ";
  EXPECT_EQ(testReadFile(dir + "/LAN.CFG"), lan);

  std::string alias = "&RAL            ";
  // An alias record is two names of 8 characters. Section 3 has no alias but still gets its id
  // record and its '!'.
  alias += "01    4" "PRINTER PRR3Q8  " "!" "3     1" "!";
  EXPECT_EQ(testReadFile(dir + "/RESALIAS.CFG"), alias);

  EXPECT_EQ(testReadFile(dir + "/PROGRAMS.LST"), "HUB /01 /T:1\nsvcprobe results\n");
  for (const char* name : {"HUB.CFG", "LAN.CFG", "RESALIAS.CFG", "PROGRAMS.LST"}) {
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
    // The mask drops the file type bits of st_mode; what remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(exists(dir + "/HUB"));  // no links without a bin directory
}

TEST(Orvcfg, TheDefaultWorkstationIsWorkstation01WithHubTheEchoServerAndAFileSet) {
  std::string dir = freshDirectory();
  ASSERT_EQ(runOrvcfg({"-d", dir}), 0);
  std::string hub(101, '\0');
  // Without a wake key both its bytes are zero; the default time-out is 0x1E, 30 seconds.
  hub += bytes("\0\0\x1E\0", 4);
  EXPECT_EQ(testReadFile(dir + "/HUB.CFG"), hub);
  // With no suffix the file ends at the '!' of its section, without a "SUFFIX=" record.
  EXPECT_EQ(testReadFile(dir + "/LAN.CFG"),
            "&LAN" + std::string(10, '\0') + "  " + "01    4" "*" "01    4" "!");
  EXPECT_EQ(testReadFile(dir + "/RESALIAS.CFG"), "&RAL            01    4!");
  EXPECT_EQ(testReadFile(dir + "/PROGRAMS.LST"), "HUB /01\nORVTRACW\norvecho\nRECSRV /X:##\n");
  // The shared-file server's sample set: its workstation list, definitions, the collating
  // table of the name key and a fresh journal.
  for (const char* name : {"SERVICES.CFG", "CONFIGUR.DBD", "CONFIGUR.PCB", "CONFIGUR.SEQ", "LOG.DAT"})
    EXPECT_TRUE(exists(dir + "/" + name)) << name;
  EXPECT_EQ(testReadFile(dir + "/SERVICES.CFG").substr(0, 4), "&SER");
}

TEST(Orvcfg, LinksTheListedProgramsAndTheCatalogueAndReplacesOnlyLinks) {
  std::string bin = testProgram("orvcfg");
  bin = bin.substr(0, bin.rfind('/'));
  char resolved[PATH_MAX];
  // Both sides of the later comparison are resolved, so a bin directory that is itself reached
  // through a link does not fail the test.
  ASSERT_NE(realpath(bin.c_str(), resolved), nullptr);
  std::string description = writeDescription("section 01\nrun svcprobe a\nrun msgclient b\n");
  std::string dir = freshDirectory();
  ASSERT_EQ(runOrvcfg({"-b", bin, description, dir}), 0);
  ASSERT_EQ(runOrvcfg({"-b", bin, description, dir}), 0);  // a second run replaces its links
  // ORVMSG.txt is not in the description; it is linked whenever a bin directory is given.
  for (const char* name : {"svcprobe", "msgclient", "ORVMSG.txt"}) {
    // readlink writes no terminating zero. The cleared buffer and the size less one leave one in
    // place.
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink((dir + "/" + name).c_str(), target, sizeof target - 1), 0) << name;
    char linked[PATH_MAX];
    // realpath fails for a missing file, so this also proves that the link leads somewhere.
    ASSERT_NE(realpath(target, linked), nullptr) << target;
    EXPECT_EQ(std::string(linked), std::string(resolved) + "/" + name);
  }

  std::string messages;
  // The description itself is well formed, so this failure gives exit code 2, where a bad
  // description gives 1.
  EXPECT_EQ(runOrvcfg({"-b", bin, writeDescription("section 01\nrun nosuchprogram\n"),
                       freshDirectory()},
                      &messages),
            2);
  EXPECT_NE(messages.find("no program nosuchprogram in"), std::string::npos) << messages;

  std::string own = freshDirectory();
  // Made beforehand so that a plain file can stand where the link would go; orvcfg must refuse and
  // leave its content alone.
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  std::ofstream(own + "/svcprobe") << "mine";
  EXPECT_EQ(runOrvcfg({"-b", bin, description, own}, &messages), 2);
  EXPECT_NE(messages.find("exists and is not a link"), std::string::npos) << messages;
  EXPECT_EQ(testReadFile(own + "/svcprobe"), "mine");
}

TEST(Orvcfg, RefusesABadDescriptionWithItsLineAndWritesNothing) {
  std::string stations = "section 01\n";
  for (int i = 0; i < 251; ++i) stations += "station 02\n";
  struct Case {
    std::string description;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "no section: LAN.CFG needs the section of its workstation"},
      {"frobnicate 1\n", "line 1: unknown statement: frobnicate"},
      {"server LAN 01\n", "line 1: server before the first section"},
      {"section ab\n", "line 1: not a workstation id (1 or 2 digits or upper-case letters): ab"},
      {"section ABC\n", "line 1: not a workstation id"},
      {"section 01\nsection 01\n", "line 2: a second section for workstation 01"},
      {"section 01 X\n", "line 1: platform is not one digit: X"},
      {"section 01\nserver ABCDEFGHI 01\n", "line 2: name longer than 8 characters: ABCDEFGHI"},
      {"section 01\nserver LAN 01\n# the same again\nserver LAN 02\n",
       "line 4: server LAN twice in one section"},
      {"section 01\nserver *LAN 01\n", "line 2: name beginning with '*': *LAN"},
      {"section 01\nalias !X LAN\n", "line 2: name beginning with '!': !X"},
      {"section 01\nalias PRINTER\n", "line 2: expected \"alias NAME TARGET\""},
      {stations, "line 252: more than 250 stations in one section"},
      {"hub 65536\nsection 01\n", "line 1: time-out is not a number of seconds from 0 to 65535"},
      {"hub 30 1\nsection 01\n", "line 1: expected \"hub TIMEOUT [WAKESCAN WAKECHAR]\""},
      {"hub 30 256 0\nsection 01\n", "line 1: wake key is not two numbers from 0 to 255"},
      {"hub 30\nhub 30\n", "line 2: hub given twice"},
      {"options 012\n", "line 1: options are not 10 flags of 0 or 1: 012"},
      {"suffix ABCDEFGHI\n", "line 1: name longer than 8 characters"},
      {"section 01\nrun ../HUB /01\n", "line 2: not a program name of the directory: ../HUB"},
      {"section 01\nrun\n", "line 2: expected \"run PROGRAM [ARGS...]\""},
      {"section 01\nrun HUB /01\nrun HUB.bin /02\n",
       "line 3: a second program of the service HUB: HUB.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::string path = writeDescription(c.description);
    std::string dir = freshDirectory();
    std::string messages;
    EXPECT_EQ(runOrvcfg({path, dir}, &messages), 1);
    // rfind from position 0 matches at the very start or not at all, so a case may give just the
    // beginning of its message.
    EXPECT_EQ(messages.rfind("orvcfg: " + path + ": " + c.message, 0), 0u) << messages;
    EXPECT_FALSE(exists(dir));
  }
  // Wrong usage gives the same exit code as a bad description: here -d without its directory, then
  // an unknown option.
  EXPECT_EQ(runOrvcfg({"-d"}), 1);
  EXPECT_EQ(runOrvcfg({"-x", "a", "b"}), 1);
}

}  // namespace
