// A fresh directory as drive C: for each file test (under the test program's workstation
// directory), with small helpers to make and read files in it by their Linux names.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/paths.h"
#include "tests/support/testenv.h"

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testHomeDir() + "/drive-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root = pattern;
    ASSERT_EQ(hostSetDriveRoot('C', root.c_str()), 0u);
    for (char d = 'D'; d <= 'Z'; ++d) hostSetDriveRoot(d, nullptr);
    ASSERT_EQ(hostSetCurrentDir("C:\\"), 0u);
  }
  void TearDown() override {
    chdir("/");
    std::filesystem::remove_all(root);
  }
  std::string at(const std::string& relative) const { return root + "/" + relative; }
  void makeFile(const std::string& relative, const std::string& data = "") const {
    std::ofstream(at(relative), std::ios::binary) << data;
  }
  void makeDir(const std::string& relative) const { mkdir(at(relative).c_str(), 0770); }
  std::string readFile(const std::string& relative) const { return testReadFile(at(relative)); }
  bool exists(const std::string& relative) const { return std::filesystem::exists(at(relative)); }

  std::string root;
};
