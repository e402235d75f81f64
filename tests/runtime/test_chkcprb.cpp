// The block check of the request calls, case by case over real memory with readable,
// read-only and inaccessible pages, and the pre-send test of the send calls.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "runtime/chkcprb.h"
#include "runtime/codes.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

namespace {

// mprotect works on whole pages from a page boundary, so the regions below start at multiples of
// this size.
constexpr size_t kPage = 4096;
// 33 pages are 135,168 bytes. The furthest area placed within the limit cases starts at 60,000 and
// is 607 bytes long, so those cases meet only readable and writable memory and are decided by
// length alone.
constexpr size_t kBigPages = 33;  // room for 57,000 + 500 and more

// [read/write big][read-only page][read/write page][no-access page], made once.
struct Memory {
  uint8_t* big;
  // Follows the big region directly: an area of 10 bytes that starts 4 bytes before the end of big
  // has its last 6 bytes here.
  uint8_t* readOnly;
  // Followed directly by the no-access page, so a control placed at the end of this page shows
  // whether its stated length is tested beyond its own bytes.
  uint8_t* small;
  uint8_t* none;
};

const Memory& memory() {
  // The lambda runs on the first call only. The mapping is not released, so pointers handed out by
  // big(), readOnly() and none() stay valid for every later case.
  static Memory m = [] {
    size_t pages = kBigPages + 3;
    auto* base = static_cast<uint8_t*>(
        mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) abort();
    Memory r{base, base + kBigPages * kPage, base + (kBigPages + 1) * kPage,
             base + (kBigPages + 2) * kPage};
    // Protection is set after the whole range was mapped in one piece; separate mappings would not
    // be certain to lie next to each other, which the cases that cross a page border need.
    mprotect(r.readOnly, kPage, PROT_READ);
    mprotect(r.none, kPage, PROT_NONE);
    return r;
  }();
  return m;
}

void* big(size_t offset = 0) { return memory().big + offset; }
void* readOnly() { return memory().readOnly; }
void* none() { return memory().none; }

struct CallSetup {
  CPRB block;
  // Stays null unless the case sets it, since the test starts from a zeroed CallSetup.
  RequestControl* control;  // what the call is given
  // The control and the notification live in the setup itself, so the pointers a fill function
  // stores last as long as the call. A filled CallSetup must not be copied: the copy would still
  // point into the first one.
  RequestControl ownControl;
  ReplyNotification ownNotification;
};

// A control of the caller's with a notification.
void withNotification(CallSetup& s) {
  // 16 is the full size of a ReplyNotification, the smallest length the cases show as accepted; 15
  // is refused.
  s.ownNotification = ReplyNotification{16, {' ', ' '}, 0, 0, 0};
  s.ownControl = RequestControl{sizeof(RequestControl), 0, nullptr, &s.ownNotification};
  s.control = &s.ownControl;
}
// The length is a parameter because it need not match the structure: 3 is refused and 4 accepted,
// although the object behind it is always complete.
void withControlOnly(CallSetup& s, uint16_t length) {
  s.ownControl = RequestControl{length, 0, nullptr, nullptr};
  s.control = &s.ownControl;
}
// Both areas are bad but each would give a different code, so the expected code also tells which
// of them was tested first. The lengths must not be zero, or the areas would be skipped.
void badReplyAreas(CPRB& b) {
  b.orvrparm = none();
  b.orvrparml = 10;
  b.orvrdata = readOnly();
  b.orvrdatal = 10;
}
// Same arrangement for the request side: the data area is tested before the parameter area, so
// RC_REQUEST_DATA_AREA is the answer when both are bad.
void badRequestAreas(CPRB& b) {
  b.orvqparm = none();
  b.orvqparml = 10;
  b.orvqdata = readOnly();
  b.orvqdatal = 10;
}
// Only the addresses are set. The lengths stay zero, and that alone must keep the check away from
// memory that cannot be touched.
void garbageAddresses(CallSetup& s) {
  s.block.orvqparm = s.block.orvqdata = s.block.orvrparm = s.block.orvrdata = none();
}

struct Case {
  const char* name;
  uint32_t type;
  uint32_t limit;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they reach the
  // test memory through the functions above.
  void (*fill)(CallSetup&);
  uint32_t expected;
};

constexpr uint32_t SEND = CHECK_SEND, REPLY = CHECK_REPLY, ONE_WAY = CHECK_ONE_WAY,
                   WAIT = CHECK_WAIT_LIST, COLLECT = CHECK_COLLECT;
// The cases below put the last accepted sums at 57,500 for REQ and 57,606 for RPL; one byte more
// gives RC_L0.
constexpr uint32_t REQ = REQUEST_AREAS_LIMIT, RPL = REPLY_AREAS_LIMIT;

const Case kCases[] = {
    // Empty areas are never looked at.
    {"empty areas, send", SEND, REQ, garbageAddresses, 0},
    {"empty areas, reply", REPLY, RPL, garbageAddresses, 0},
    {"empty areas, one-way", ONE_WAY, REQ, garbageAddresses, 0},
    {"empty areas, wait list", WAIT, RPL, garbageAddresses, 0},
    {"empty replied lengths, platform copy reply", REPLY, RPL,
     [](CallSetup& s) { garbageAddresses(s); s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY;
                    // The areas have lengths of 10, but the replied lengths are zero, and for a
                    // platform copy's reply those decide whether an area is looked at.
                    s.block.orvrparml = s.block.orvrdatal = 10; }, 0},

    // Parameter plus data against the limit.
    {"request 57,000 + 500", SEND, REQ,
     [](CallSetup& s) { s.block.orvqparm = big(); s.block.orvqparml = 57000;
                    // 57,000 + 500 = 57,500 is exactly the limit. The data starts at 60,000, clear
                    // of the parameter's end at 57,000.
                    s.block.orvqdata = big(60000); s.block.orvqdatal = 500; }, 0},
    {"request 57,000 + 501", SEND, REQ,
     [](CallSetup& s) { s.block.orvqparm = big(); s.block.orvqparml = 57000;
                    s.block.orvqdata = big(60000); s.block.orvqdatal = 501; }, RC_L0},
    {"request parameter alone 57,501", SEND, REQ,
     [](CallSetup& s) { s.block.orvqparm = big(); s.block.orvqparml = 57501; }, RC_L0},
    {"one-way 57,000 + 501", ONE_WAY, REQ,
     [](CallSetup& s) { s.block.orvqparm = big(); s.block.orvqparml = 57000;
                    s.block.orvqdata = big(60000); s.block.orvqdatal = 501; }, RC_L0},
    {"reply 57,000 + 606", REPLY, RPL,
     [](CallSetup& s) { s.block.orvrparm = big(); s.block.orvrparml = 57000;
                    s.block.orvrdata = big(60000); s.block.orvrdatal = 606; }, 0},
    {"reply 57,000 + 607", REPLY, RPL,
     [](CallSetup& s) { s.block.orvrparm = big(); s.block.orvrparml = 57000;
                    s.block.orvrdata = big(60000); s.block.orvrdatal = 607; }, RC_L0},
    {"wait-list reply parameter alone 57,607", WAIT, RPL,
     [](CallSetup& s) { s.block.orvrparm = big(); s.block.orvrparml = 57607; }, RC_L0},

    // Each area must be readable and writable, each judged on its own.
    {"request data not accessible", SEND, REQ,
     [](CallSetup& s) { s.block.orvqdata = none(); s.block.orvqdatal = 10; }, RC_REQUEST_DATA_AREA},
    {"request parameter read-only", ONE_WAY, REQ,
     [](CallSetup& s) { s.block.orvqparm = readOnly(); s.block.orvqparml = 10; },
     RC_REQUEST_PARM_AREA},
    {"request data running into a read-only page", SEND, REQ,
     [](CallSetup& s) { s.block.orvqdata = big(kBigPages * kPage - 4); s.block.orvqdatal = 10; },
     RC_REQUEST_DATA_AREA},
    {"request data tested before its parameter", SEND, REQ,
     [](CallSetup& s) { badRequestAreas(s.block); }, RC_REQUEST_DATA_AREA},
    {"parameter judged afresh after good data", SEND, REQ,
     [](CallSetup& s) { s.block.orvqdata = big(); s.block.orvqdatal = 10;
                    // The data passes first, so this catches a result carried over from one area
                    // to the next.
                    s.block.orvqparm = none(); s.block.orvqparml = 10; }, RC_REQUEST_PARM_AREA},
    {"reply data read-only", SEND, REQ,
     [](CallSetup& s) { s.block.orvrdata = readOnly(); s.block.orvrdatal = 10; }, RC_REPLY_DATA_AREA},
    {"reply parameter read-only", REPLY, RPL,
     [](CallSetup& s) { s.block.orvrparm = readOnly(); s.block.orvrparml = 10; }, RC_REPLY_PARM_AREA},
    {"reply parameter judged afresh after good data", WAIT, RPL,
     [](CallSetup& s) { s.block.orvrdata = big(); s.block.orvrdatal = 10;
                    s.block.orvrparm = none(); s.block.orvrparml = 10; }, RC_REPLY_PARM_AREA},
    {"request areas before reply areas", REPLY, RPL,
     [](CallSetup& s) { badRequestAreas(s.block); badReplyAreas(s.block); }, RC_REQUEST_DATA_AREA},

    // Which tests run for which caller.
    {"one-way leaves reply areas alone", ONE_WAY, REQ,
     [](CallSetup& s) { badReplyAreas(s.block); }, 0},
    {"wait list tests reply areas", WAIT, RPL,
     [](CallSetup& s) { badReplyAreas(s.block); }, RC_REPLY_DATA_AREA},
    {"platform copy send leaves reply areas alone", SEND, REQ,
     [](CallSetup& s) { badReplyAreas(s.block); s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; }, 0},
    {"platform copy send still tests request areas", SEND, REQ,
     [](CallSetup& s) { badRequestAreas(s.block); s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; },
     RC_REQUEST_DATA_AREA},
    {"platform copy reply tests only the replied areas", REPLY, RPL,
     [](CallSetup& s) { badRequestAreas(s.block); badReplyAreas(s.block);
                    // Four bad areas still pass: the request areas are not tested for a platform
                    // copy's reply, and both replied lengths are zero.
                    s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; }, 0},
    {"replied data read-only", REPLY, RPL,
     [](CallSetup& s) { badReplyAreas(s.block); s.block.orvreplddlen = 4;
                    // Only the data has a replied length. The inaccessible parameter keeps a
                    // replied length of zero, so it cannot be what causes the code.
                    s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; }, RC_REPLY_DATA_AREA},
    {"replied parameter not accessible", REPLY, RPL,
     [](CallSetup& s) { s.block.orvrparm = none(); s.block.orvrparml = 10; s.block.orvrepldplen = 4;
                    s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; }, RC_REPLY_PARM_AREA},
    {"replied data of reply areas over the limit", REPLY, RPL,
     [](CallSetup& s) { s.block.orvrdata = big(); s.block.orvrdatal = 57607; s.block.orvreplddlen = 1;
                    // One replied byte is enough to have the area judged, but the limit is held
                    // against its full length: 57,607 is one over 57,606.
                    s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; }, RC_L0},

    // The RequestControl and its ReplyNotification.
    {"control of length 3", SEND, REQ, [](CallSetup& s) { withControlOnly(s, 3); }, RC_LB},
    {"control of length 4 without notification", SEND, REQ,
     [](CallSetup& s) { withControlOnly(s, 4); }, 0},
    {"control without notification keeps the reply test", SEND, REQ,
     [](CallSetup& s) { withControlOnly(s, 4); badReplyAreas(s.block); }, RC_REPLY_DATA_AREA},
    {"notification defers the reply test", SEND, REQ,
     [](CallSetup& s) { withNotification(s); badReplyAreas(s.block); }, 0},
    {"notification of length 15", SEND, REQ,
     [](CallSetup& s) { withNotification(s); s.ownNotification.length = 15; }, RC_LB},
    {"notification not accessible", SEND, REQ,
     [](CallSetup& s) { withNotification(s);
                    // The control itself is good, so the refusal can come only from the address of
                    // the notification.
                    s.ownControl.notification = static_cast<ReplyNotification*>(none()); }, RC_LB},
    {"notification read-only", SEND, REQ,
     [](CallSetup& s) { withNotification(s);
                    auto* n = static_cast<ReplyNotification*>(readOnly());
                    s.ownControl.notification = n; }, RC_LB},
    {"control not accessible", SEND, REQ,
     [](CallSetup& s) { s.control = static_cast<RequestControl*>(none()); }, RC_LB},
    {"control length running into a no-access page", SEND, REQ,
     [](CallSetup& s) {
       // The control ends on the last byte of the page. The object is fully accessible, but its
       // stated length of 100 reaches into the no-access page behind it, so the refusal shows that
       // the stated length is what gets tested.
       auto* c = reinterpret_cast<RequestControl*>(memory().small + kPage - sizeof(RequestControl));
       *c = RequestControl{100, 0, nullptr, nullptr};
       s.control = c; }, RC_LB},
    {"control at the end of its page", SEND, REQ,
     [](CallSetup& s) {
       // Same place, but with the true length: the tested range ends exactly at the page border
       // and must not touch the next page.
       auto* c = reinterpret_cast<RequestControl*>(memory().small + kPage - sizeof(RequestControl));
       *c = RequestControl{sizeof(RequestControl), 0, nullptr, nullptr};
       s.control = c; }, 0},
    {"platform copy still tests a given control", SEND, REQ,
     [](CallSetup& s) { withControlOnly(s, 3); s.block.orv_flags = CPRB_FLAG_PLATFORM_COPY; }, RC_LB},
    {"collect with control and notification", COLLECT, RPL, withNotification, 0},
    {"collect ignores areas", COLLECT, RPL,
     [](CallSetup& s) { withNotification(s); badRequestAreas(s.block); badReplyAreas(s.block); }, 0},
    {"collect without control", COLLECT, RPL, [](CallSetup&) {}, RC_LB},
    {"collect without notification", COLLECT, RPL, [](CallSetup& s) { withControlOnly(s, 24); },
     RC_LB},
    {"collect with notification of length 15", COLLECT, RPL,
     [](CallSetup& s) { withNotification(s); s.ownNotification.length = 15; }, RC_LB},

    // Time-outs are the calls' own to judge: the block check passes every value.
    {"time-out -3", SEND, REQ, [](CallSetup& s) { s.block.orvtimeout = -3; }, 0},
    {"time-out -32768", SEND, REQ, [](CallSetup& s) { s.block.orvtimeout = -32768; }, 0},
    {"collect time-out -3", COLLECT, RPL,
     [](CallSetup& s) { withNotification(s); s.block.orvtimeout = -3; }, 0},

    {"unknown check type", 6, RPL, [](CallSetup&) {}, RC_LB},
};

TEST(Chkcprb, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Value-initialised afresh for each case: lengths, flags and addresses are zero and the
    // control is null. A case therefore states only what differs, and nothing leaks from the case
    // before.
    CallSetup s{};
    s.block.orvcprblen = CPRB_LENGTH;
    c.fill(s);
    // Taken after fill, so the comparison below sees only what the check itself changed.
    CPRB before = s.block;
    EXPECT_EQ(CHKCPRB(&s.block, s.control, c.limit, c.type), c.expected);
    EXPECT_EQ(std::memcmp(&before, &s.block, sizeof before), 0) << "the check wrote the block";
  }
}

// A block that is not readable and writable gives "LB" for every caller, untouched.
TEST(Chkcprb, InaccessibleBlockIsRefusedAndNotWritten) {
  // Uses pages of its own instead of memory(), because the protection changes from round to round
  // and every byte is compared with the fill pattern.
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  std::memset(pages, 0xA5, 2 * kPage);
  struct Place {
    const char* name;
    uint8_t* at;
    int protection;  // of the second page
  };
  // The third place starts 16 bytes before the protected page. Its beginning is readable and
  // writable, so it is refused only if the check covers the block beyond its first bytes.
  const Place places[] = {
      {"no-access page", pages + kPage, PROT_NONE},
      {"read-only page", pages + kPage, PROT_READ},
      {"block running into a no-access page", pages + kPage - 16, PROT_NONE},
  };
  // A valid control and notification, so that RC_LB for the send and collect types cannot be
  // blamed on them.
  ReplyNotification note{16, {' ', ' '}, 0, 0, 0};
  RequestControl control{sizeof(RequestControl), 0, nullptr, &note};
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(mprotect(pages + kPage, kPage, p.protection), 0);
    // Walks the check types by number and so relies on CHECK_SEND being the lowest and
    // CHECK_COLLECT the highest of consecutive values.
    for (uint32_t type = CHECK_SEND; type <= CHECK_COLLECT; type++) {
      RequestControl* given = type == CHECK_SEND || type == CHECK_COLLECT ? &control : nullptr;
      EXPECT_EQ(CHKCPRB(reinterpret_cast<CPRB*>(p.at), given, RPL, type), RC_LB) << type;
    }
    // The comparison has to read the second page, which would fault while it is still PROT_NONE.
    ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_READ), 0);
    for (size_t i = 0; i < 2 * kPage; i++)
      ASSERT_EQ(pages[i], 0xA5) << "byte " << i << " written";
    ASSERT_EQ(mprotect(pages + kPage, kPage, PROT_READ | PROT_WRITE), 0);
  }
  EXPECT_EQ(CHKCPRB(nullptr, nullptr, REQ, CHECK_SEND), RC_LB);
  munmap(pages, 2 * kPage);
}

TEST(CheckBeforeSend, Cases) {
  struct SendCase {
    const char* name;
    // Exactly eight characters, padded with blanks: the loop copies 8 bytes without looking for a
    // terminator, so a shorter text would leave the null inside the field.
    const char* origin;
    uint8_t flags;
    uint8_t state;
    FunctionCode function;
    ReturnCode expected;
  };
  // Neighbouring rows differ in one input where possible. The Z1 rows show that a '#' anywhere in
  // the origin, even as the eighth character, or the registration flag lets a one-way Z1 through,
  // and that a synchronous Z1 needs neither. The row with a false origin and "&&" would fail both
  // tests, so its code fixes their order.
  const SendCase cases[] = {
      {"ordinary request", "CLIENT  ", 0, CALL_STATE_IN_PROGRESS, functionCode('R', 'D'), 0},
      {"false supervisor origin", "HUB     ", 0, CALL_STATE_IN_PROGRESS, FUNCTION_IN,
       RC_FALSE_SUPERVISOR},
      {"supervisor origin of a platform copy", "HUB     ", CPRB_FLAG_PLATFORM_COPY,
       CALL_STATE_IN_PROGRESS, FUNCTION_IN, 0},
      {"false origin checked first", "HUB     ", 0, CALL_STATE_IN_PROGRESS,
       FUNCTION_RESOURCES_UP, RC_FALSE_SUPERVISOR},
      {"synchronous \"&&\"", "CLIENT  ", 0, CALL_STATE_IN_PROGRESS, FUNCTION_RESOURCES_UP, RC_LB},
      {"synchronous \"**\"", "CLIENT  ", 0, CALL_STATE_IN_PROGRESS, FUNCTION_RESOURCES_DOWN,
       RC_LB},
      {"one-way \"&&\"", "CLIENT  ", 0, CALL_STATE_ONE_WAY, FUNCTION_RESOURCES_UP, 0},
      {"one-way Z1 without '#'", "CLIENT  ", 0, CALL_STATE_ONE_WAY, FUNCTION_Z1,
       RC_BAD_NAME_OR_LENGTHS},
      {"one-way Z3 without '#'", "CLIENT  ", 0, CALL_STATE_ONE_WAY, FUNCTION_Z3,
       RC_BAD_NAME_OR_LENGTHS},
      {"one-way Z1 with '#'", "CLI#NT  ", 0, CALL_STATE_ONE_WAY, FUNCTION_Z1, 0},
      {"one-way Z1 with '#' last", "CLIENT #", 0, CALL_STATE_ONE_WAY, FUNCTION_Z1, 0},
      {"one-way Z1 carrying its level", "CLIENT  ", CPRB_FLAG_REGISTRATION, CALL_STATE_ONE_WAY,
       FUNCTION_Z1, 0},
      {"one-way Z4 without '#'", "CLIENT  ", 0, CALL_STATE_ONE_WAY, FUNCTION_Z4, 0},
      {"synchronous Z1 without '#'", "CLIENT  ", 0, CALL_STATE_IN_PROGRESS, FUNCTION_Z1, 0},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed, so the four fields set below are the only ones that can influence the result.
    CPRB block{};
    std::memcpy(block.orvresource_origin, c.origin, 8);
    block.orv_flags = c.flags;
    block.orvverb_type = c.state;
    block.orvfunct = c.function;
    EXPECT_EQ(checkBeforeSend(block), c.expected);
  }
}

}  // namespace
