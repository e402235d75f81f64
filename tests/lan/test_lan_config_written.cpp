// orvcfg's "link", "peer", "key" and "keyfile" statements: the communication server's
// LANLINK.CFG as LAN reads it and its key files of mode 0600, only for descriptions that ask
// for them, and the faults orvcfg refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/testenv.h"
#include "tools/lan/lan_auth.h"
#include "tools/lan/lan_config.h"

namespace {

// Feeds small workstation descriptions to the real orvcfg program and checks what it leaves on
// disk, or how it refuses them. Each description goes into a text file under the test home
// directory, orvcfg runs on it through the shell with its error output joined to its normal
// output, and the results are read back with the LAN's own parseLinkConfig and readLinkKeyFile.
// The file is closed before orvcfg starts, since the unnamed stream ends with its statement. Names
// are placed between single quotes, so they must not contain one.
int writeDirectory(const std::string& name, const std::string& description, std::string* out) {
  std::string path = testHomeDir() + "/" + name + ".txt";
  std::ofstream(path, std::ios::binary) << description;
  return testRun({"/bin/sh", "-c",
                  "'" + testProgram("orvcfg") + "' '" + path + "' '" + testHomeDir() + "/" + name +
                      "' 2>&1"},
                 out);
}

TEST(LinkStatements, WriteTheLinkFile) {
  std::string out;
  ASSERT_EQ(writeDirectory("linked",
                           "section 02\nstation 01\nstation 02\nlink 41002 0.0.0.0\npeer 1 41001\n"
                           "peer 03 41003 192.168.7.3\nkey 1 00112233445566778899aabbccddeeff\n"
                           "keyfile 03 " + testHomeDir() + "/shared.key\nrun HUB /02\nrun LAN\n",
                           &out),
            0)
      << out;
  // Reading the file back with the LAN's own parser ties the two programs together: a layout that
  // only orvcfg understands fails here.
  LinkConfig config;
  ASSERT_TRUE(parseLinkConfig(testReadFile(testHomeDir() + "/linked/LANLINK.CFG"), &config));
  EXPECT_EQ(config.port, 41002);
  EXPECT_EQ(config.address, 0u);
  ASSERT_EQ(config.peers.size(), 2u);
  // A one-character id is filled up with a blank to two characters, so "peer 1" is stored as "1 "
  // and not as "01".
  EXPECT_EQ(std::string(config.peers[0].id, 2), "1 ");
  EXPECT_EQ(config.peers[0].port, 41001);
  // Peer 1 was given no address and gets the loopback address. Addresses are kept in network byte
  // order, hence htonl here and inet_addr below.
  EXPECT_EQ(config.peers[0].address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(std::string(config.peers[1].id, 2), "03");
  EXPECT_EQ(config.peers[1].address, inet_addr("192.168.7.3"));

  // Each link's key in a file of mode 0600; a key file named by path is made once and
  // shared with the other workstation's description.
  std::string why;
  // The length 16 is given because the key's first byte is zero: without it the string would end
  // before its first character.
  EXPECT_EQ(readLinkKeyFile(testHomeDir() + "/linked/LINK1.KEY", &why),
            std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16))
      << why;
  std::string shared = readLinkKeyFile(testHomeDir() + "/shared.key", &why);
  // The size is checked as well as the equality below, since a key file that is refused reads as
  // an empty string and two refusals would compare equal.
  EXPECT_EQ(shared.size(), LINK_KEY_BYTES) << why;
  EXPECT_EQ(readLinkKeyFile(testHomeDir() + "/linked/LINK03.KEY", &why), shared) << why;
  struct stat st {};
  ASSERT_EQ(stat((testHomeDir() + "/linked/LINK03.KEY").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This must run after the first description: it names the same shared.key from the other side of
  // the link, and must take up the key already there instead of making a new one.
  ASSERT_EQ(writeDirectory("other", "section 03\nstation 02\nstation 03\nlink 41003\npeer 02 41002\n"
                           "keyfile 02 " + testHomeDir() + "/shared.key\nrun HUB /03\nrun LAN\n", &out), 0)
      << out;
  EXPECT_EQ(readLinkKeyFile(testHomeDir() + "/other/LINK02.KEY", &why), shared) << why;

  // A key file others may read is no key.
  chmod((testHomeDir() + "/other/LINK02.KEY").c_str(), 0644);
  EXPECT_EQ(readLinkKeyFile(testHomeDir() + "/other/LINK02.KEY", &why), "");
  EXPECT_NE(why.find("mode 0600"), std::string::npos) << why;

  // A description without them writes no such file.
  ASSERT_EQ(writeDirectory("plain", "section 01\nstation 01\nrun HUB /01\n", &out), 0) << out;
  EXPECT_EQ(testReadFile(testHomeDir() + "/plain/LANLINK.CFG"), "");
}

TEST(LinkStatements, FaultsAreRefusedWithTheirLine) {
  struct Case {
    const char* what;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"peer without link", "section 01\npeer 02 41002\n", "peer without link"},
      {"port 0", "section 01\nlink 0\n", "line 2: not a port"},
      {"port too large", "section 01\nlink 65536\n", "line 2: not a port"},
      {"link twice", "section 01\nlink 1\nlink 2\n", "line 3: link given twice"},
      {"peer twice", "section 01\nlink 1\npeer 02 3\npeer 02 4\n", "line 4: peer 02 given twice"},
      {"peer id", "section 01\nlink 1\npeer x1 3\n", "line 3: not a workstation id"},
      {"peer without port", "section 01\nlink 1\npeer 02\n", "line 3: expected \"peer ID PORT [ADDRESS]\""},
      {"address", "section 01\nlink 1 localhost\n", "line 2: not an IPv4 address"},
      {"peer without key", "section 01\nlink 1\npeer 02 3\n", "peer 02 without a key"},
      {"key for no peer", "section 01\nlink 1\nkey 02 00112233445566778899aabbccddeeff\n",
       "key of 02 for no peer"},
      {"short key", "section 01\nlink 1\npeer 02 3\nkey 02 0011\n", "line 4: not a key"},
      {"key twice", "section 01\nlink 1\npeer 02 3\nkeyfile 02 a\nkeyfile 02 b\n",
       "line 5: key of 02 given twice"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Each case reuses the name "refused" and overwrites the text file of the case before. The
    // exit status must be exactly 1, so a shell that cannot start orvcfg does not pass for a
    // refusal.
    EXPECT_EQ(writeDirectory("refused", c.text, &out), 1) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
  }
}

}  // namespace
