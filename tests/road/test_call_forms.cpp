// The exported forms of the six request calls, looked up by name in the runtime: the plain,
// the "32" and the "STD" form of one call give the same result and leave the same block.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "runtime/attach.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

// Fetches each call by name from the loaded runtime and checks that the forms agree in result code
// and in the bytes left in the request block. The suite attaches the process once. A table then
// drives the five calls that take a block and an untyped second argument, and the start call,
// which has another signature, is tried by itself. Each case is built to end in an error result,
// so none needs a partner that answers.
PlatformObjects objects;

using BlockCall = uint16_t (*)(CPRB*, void*);
using StartCall = uint16_t (*)(uint32_t, uint32_t, uint32_t, const ServerNames*);

class CallForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(objects.open());
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  }
  static void TearDownTestSuite() { objects.close(); }

  // RTLD_NOLOAD finds the library only if it is already loaded, so the symbol comes from the
  // instance the suite attached. dlclose gives back just the reference taken here, and the address
  // stays usable afterwards.
  static void* lookUp(const std::string& name) {
    void* library = dlopen("liborvruntime.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << dlerror();
    if (library == nullptr) return nullptr;
    void* symbol = dlsym(library, name.c_str());
    dlclose(library);
    return symbol;
  }

  static std::string bytesOf(const CPRB& block) {
    return std::string(reinterpret_cast<const char*>(&block), sizeof block);
  }
};

TEST_F(CallForms, TheThreeFormsOfEachCallAgree) {
  // Static storage lets the captureless lambdas use the area, and keeps its address the same for
  // all three forms, since pointers are part of the compared bytes.
  static uint8_t area[8];
  static WaitControl listWait{};
  // One byte is less than one wait item, and the list pointer stays null, so GETREQ has to answer
  // RC_LB.
  listWait.listLength = 1;
  struct Case {
    const char* call;
    void (*prepare)(CPRB&);
    void* second;
    uint16_t expected;
  };
  const Case cases[] = {
      {"RMTREQ",
       [](CPRB& b) {
         memcpy(b.orvserver, "NOBODY  ", 8);
         b.orvtimeout = 1;
       },
       nullptr, apiResult(RC_L1)},
      {"RMTRPLY", [](CPRB& b) { b.orvverb_type = CALL_STATE_RECEIVE; }, nullptr,
       apiResult(RC_LB)},
      {"RMTAREQ",
       [](CPRB& b) {
         b.orvfunct = FUNCTION_Z4;
         memcpy(b.orvserver, "HUB     ", 8);
         b.orvqparml = 2;
         b.orvqparm = area;
         b.orvqdatal = 1;
         b.orvqdata = area;
       },
       nullptr, apiResult(RC_UNEXPECTED_DATA)},
      {"GETREQ", [](CPRB&) {}, &listWait, apiResult(RC_LB)},
      {"GETRPLY", [](CPRB&) {}, nullptr, apiResult(RC_LB)},
  };
  for (const Case& c : cases) {
    std::string reference;
    for (const char* suffix : {"", "32", "STD"}) {
      std::string name = std::string(c.call) + suffix;
      SCOPED_TRACE(name);
      auto call = reinterpret_cast<BlockCall>(lookUp(name));
      ASSERT_NE(call, nullptr);
      CPRB block{};
      block.orvfunct = functionCode('X', 'Y');
      memset(block.orvresource_origin, ' ', 8);
      c.prepare(block);
      EXPECT_EQ(call(&block, c.second), c.expected);
      // The plain form runs first and sets the reference, which the other two are then held
      // against.
      if (reference.empty()) reference = bytesOf(block);
      EXPECT_EQ(bytesOf(block), reference);
    }
  }
  ServerNames tooShort{4, "ABC"};
  for (const char* name : {"SRVINIT", "SRVINIT32", "SRVINITSTD"}) {
    SCOPED_TRACE(name);
    auto call = reinterpret_cast<StartCall>(lookUp(name));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call(0, 0, 0, &tooShort), apiResult(RC_LB));
  }
}

}  // namespace
