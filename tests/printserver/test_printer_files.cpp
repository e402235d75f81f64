// orvcfg's printer statements: TES.CFG and "DEVR3Q8.TAB" hold exactly the bytes the printer
// server reads, and a bad statement is refused with its line and reason.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

// orvcfg on a description in a directory of its own: its exit code, messages in *messages.
int orvcfgOn(const std::string& description, std::string* directory, std::string* messages) {
  // The counter gives each call in this process a new base path, so output left by an earlier
  // description can't satisfy a later check.
  static int made = 0;
  std::string base = testHomeDir() + "/printers-" + std::to_string(++made);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // description before orvcfg reads it.
  std::ofstream(base + ".txt", std::ios::binary) << description;
  *directory = base;
  // The single quotes keep a path with spaces in one piece, and 2>&1 puts error messages into the
  // captured text.
  return testRun({"/bin/sh", "-c", "'" + testProgram("orvcfg") + "' '" + base + ".txt' '" + base + "' 2>&1"},
                 messages);
}

TEST(PrinterFiles, AreWrittenByteForByte) {
  std::string dir, messages;
  // FORM1 has 22 hex digits, 11 bytes, and pass_2 has 26, 13 bytes. Either length is accepted
  // alone, but the first form fixes it for the rest.
  ASSERT_EQ(orvcfgOn("section 01\n"
                     "printer 01 01 1\n"
                     "printer 3 AB 0 B\n"
                     "form FORM1 0102030405060708090a0b\n"
                     "form pass_2 ffeeddccbbaa99887766554433\n"
                     "form X2 000000000000000000000000\n",
                     &dir, &messages),
            1)
      << "forms of two lengths";
  EXPECT_NE(messages.find("line 5: form data of another length than the first form's: pass_2"),
            std::string::npos)
      << messages;

  ASSERT_EQ(orvcfgOn("section 01\n"
                     "printer 01 01 1\n"
                     "printer 3 AB 0 B\n"
                     "form FORM1 0102030405060708090a0b\n"
                     "form pass_2 ffeeddccbbaa9988776655\n",
                     &dir, &messages),
            0)
      << messages;
  std::string tes = testReadFile(dir + "/TES.CFG");
  // Three blocks of 50 bytes: the header at 0, then the printers at 50 and 100 in statement order.
  ASSERT_EQ(tes.size(), 150u);
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(tes.substr(0, 6), std::string("&TES\x02\x00", 6));
  // The id is padded to 7 characters; the last three are a blank, the port and the start key,
  // blank if none was given.
  EXPECT_EQ(tes.substr(50, 24), "01     PRR3Q801FPRPOR 1 ");
  EXPECT_EQ(tes.substr(100, 24), "3      PRR3Q8ABFPRPOR 0B");
  std::string forms = testReadFile(dir + "/DEVR3Q8.TAB");
  // A record is 8 bytes of name, 2 zero bytes and 11 of data, 21 in all, so the records start at
  // 27 and 48.
  ASSERT_EQ(forms.size(), 16u + 11 + 2 * 21);
  EXPECT_EQ(forms.substr(0, 3), std::string("\x00\x15\x00", 3));
  EXPECT_EQ(forms.substr(10, 2), std::string("\x15\x00", 2)) << "record size 21";
  EXPECT_EQ(forms.substr(14, 2), std::string("\x02\x00", 2)) << "two forms";
  EXPECT_EQ(forms.substr(27, 21), std::string("FORM1   \x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 21));
  EXPECT_EQ(forms.substr(48, 10), std::string("pass_2  \x00\x00", 10));
}

TEST(PrinterFiles, ABadStatementIsRefusedWithItsLine) {
  struct Case {
    std::string statement;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"printer 01 01 5", "not a printer port from 0 to 4: 5"},
      {"printer 01 01", "expected \"printer ID SUFFIX PORT [A|B]\""},
      {"printer ab 01 1", "not a workstation id"},
      {"printer 01 1 1", "suffix is not 2 printable characters: 1"},
      {"printer 01 01 1 C", "start key is not A or B: C"},
      {"form TOOLONGID 0102030405060708090a0b", "form name longer than 8 characters"},
      {"form F.1 0102030405060708090a0b", "form name with a character other than"},
      {"form F1 01020304", "form data is not 11 or 13 bytes in hexadecimal: 01020304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::string dir, messages;
    EXPECT_EQ(orvcfgOn("section 01\n" + c.statement + "\n", &dir, &messages), 1);
    EXPECT_NE(messages.find("line 2: " + c.message), std::string::npos) << messages;
    EXPECT_EQ(testReadFile(dir + "/TES.CFG"), "");
  }
}

}  // namespace
