// The main of every test program. The namespace and directory the tests run in are made
// before the libraries load and removed at exit, after the library's own detach (see testenv).
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Also what links the namespace set-up into a program that calls nothing else of it.
  if (testRunDir().empty()) {
    std::fprintf(stderr, "no test namespace was made\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
