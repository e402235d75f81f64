// The main of every test program. The namespace and directory the tests ran in are removed
// at exit, after the library's own detach (see testenv).
#include <gtest/gtest.h>

#include "tests/support/testenv.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
