// orvcfg's "link" and "peer" statements: the communication server's LANLINK.CFG as LAN reads
// it, only for descriptions that ask for it, and the faults orvcfg refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/testenv.h"
#include "tools/lan/lan_config.h"

namespace {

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
                           "section 02\nstation 01\nstation 02\nlink 41002\npeer 1 41001\n"
                           "peer 03 41003\nrun HUB /02\nrun LAN\n",
                           &out),
            0)
      << out;
  LinkConfig config;
  ASSERT_TRUE(parseLinkConfig(testReadFile(testHomeDir() + "/linked/LANLINK.CFG"), &config));
  EXPECT_EQ(config.port, 41002);
  ASSERT_EQ(config.peers.size(), 2u);
  EXPECT_EQ(std::string(config.peers[0].id, 2), "1 ");
  EXPECT_EQ(config.peers[0].port, 41001);
  EXPECT_EQ(std::string(config.peers[1].id, 2), "03");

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
      {"peer without port", "section 01\nlink 1\npeer 02\n", "line 3: expected \"peer ID PORT\""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(writeDirectory("refused", c.text, &out), 1) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
  }
}

}  // namespace
