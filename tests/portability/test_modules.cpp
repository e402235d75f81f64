// Modules: a test library loaded by its name in any case, its procedures found and called,
// its handle and file name queried, loads counted; unknown names and procedures give
// their codes and the failure buffer the name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "portability/modules.h"

namespace {

TEST(Modules, LoadFindAndCall) {
  char failure[32] = "untouched";
  HMODULE module = 0;
  ASSERT_EQ(DosLoadModule(failure, sizeof failure, "testmodule", &module), 0u);
  EXPECT_STREQ(failure, "untouched");
  EXPECT_NE(module, 0u);
  PFN add = nullptr;
  ASSERT_EQ(DosQueryProcAddr(module, 0, "TestModuleAdd", &add), 0u);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(add)(2, 3), 5);
  PFN answer = nullptr;
  ASSERT_EQ(DosQueryProcAddr(module, 0, "TestModuleAnswer", &answer), 0u);
  EXPECT_EQ(answer(), 42);
  uint32_t type = 0;
  EXPECT_EQ(DosQueryProcType(module, 0, "TestModuleAnswer", &type), 0u);
  EXPECT_EQ(type, 1u);

  PFN none = add;
  EXPECT_EQ(DosQueryProcAddr(module, 0, "NoSuchProcedure", &none), 123u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(DosQueryProcAddr(module, 1, nullptr, &none), 123u);  // no ordinals in a shared library
  EXPECT_EQ(DosQueryProcAddr(module, 0, nullptr, &none), 123u);
  EXPECT_EQ(DosQueryProcAddr(9999, 0, "TestModuleAdd", &none), 6u);

  char name[512];
  ASSERT_EQ(DosQueryModuleName(module, sizeof name, name), 0u);
  std::string file = name;
  EXPECT_EQ(file.substr(file.size() - 14), "/TESTMODULE.so");
  EXPECT_EQ(DosQueryModuleName(module, 5, name), 6u);
  EXPECT_EQ(DosQueryModuleName(9999, sizeof name, name), 6u);

  HMODULE found = 0;
  ASSERT_EQ(DosQueryModuleHandle("TESTMODULE.DLL", &found), 0u);
  EXPECT_EQ(found, module);

  // Two loads, two frees: the module stays until the last.
  HMODULE again = 0;
  ASSERT_EQ(DosLoadModule(nullptr, 0, "TestModule.so", &again), 0u);
  EXPECT_EQ(again, module);
  EXPECT_EQ(DosFreeModule(module), 0u);
  EXPECT_EQ(DosQueryProcAddr(module, 0, "TestModuleAdd", &add), 0u);
  EXPECT_EQ(DosFreeModule(module), 0u);
  EXPECT_EQ(DosFreeModule(module), 6u);
  EXPECT_EQ(DosQueryProcAddr(module, 0, "TestModuleAdd", &add), 6u);
  EXPECT_EQ(DosQueryModuleHandle("TESTMODULE", &found), 123u);
  EXPECT_EQ(found, 0u);
}

TEST(Modules, UnknownNamesGiveTheirCodes) {
  char failure[8];
  std::memset(failure, 'x', sizeof failure);
  HMODULE module = 77;
  EXPECT_EQ(DosLoadModule(failure, sizeof failure, "NOSUCHMODULE", &module), 2u);
  EXPECT_STREQ(failure, "NOSUCHM");  // cut to the buffer, terminated
  char roomy[32];
  EXPECT_EQ(DosLoadModule(roomy, sizeof roomy, "NOSUCHMODULE", &module), 2u);
  EXPECT_STREQ(roomy, "NOSUCHMODULE");
  EXPECT_EQ(DosLoadModule(nullptr, 0, "NOSUCHMODULE", &module), 2u);
  EXPECT_EQ(DosLoadModule(roomy, sizeof roomy, "", &module), 95u);
  EXPECT_EQ(DosLoadModule(roomy, sizeof roomy, nullptr, &module), 95u);
  EXPECT_EQ(DosLoadModule(roomy, sizeof roomy, "TESTMODULE", nullptr), 87u);
  HMODULE found = 5;
  EXPECT_EQ(DosQueryModuleHandle("NOSUCHMODULE", &found), 123u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(DosFreeModule(0), 6u);
}

TEST(Modules, TheLibraryItselfIsFoundLoaded) {
  HMODULE self = 0;
  ASSERT_EQ(DosQueryModuleHandle("ORVMAP", &self), 0u);
  PFN load = nullptr;
  ASSERT_EQ(DosQueryProcAddr(self, 0, "DosLoadModule", &load), 0u);
  EXPECT_EQ(reinterpret_cast<void*>(load), reinterpret_cast<void*>(&DosLoadModule));
  EXPECT_EQ(DosFreeModule(self), 6u);  // found, not loaded by the caller: nothing to free
}

}  // namespace
