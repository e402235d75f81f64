// The main of every test program: the tests, then the namespace and directory they ran in.
#include <gtest/gtest.h>

#include "tests/support/testenv.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  testRemoveOwnDirectories();
  return rc;
}
