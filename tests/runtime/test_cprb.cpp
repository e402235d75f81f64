// The request block field by field against its documented layout, the conversions between
// the program's block and its 104-byte image, and the codes built from two letters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/codes.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

namespace {

// One row sets the documented place of a field beside its measured places in the image and in the
// native block. The rows also drive the conversion tests, so a field absent from the table would
// not be compared there.
struct Field {
  const char* name;
  size_t offset;  // documented offset in the image
  size_t size;    // documented size
  size_t imageOffset, imageSize;
  size_t nativeOffset, nativeSize;
  // Marks fields that hold 4 bytes in the image but a full pointer in the native block; they are
  // compared by value, the others byte by byte.
  bool address;
};

// Works only while a field has the same name in CprbImage and CPRB.
#define FIELD(n, off, sz, addr) \
  {#n, off, sz, offsetof(CprbImage, n), sizeof(CprbImage::n), offsetof(CPRB, n), sizeof(CPRB::n), addr}

// Rows must stay in layout order, because the tests check each offset against the end of the row
// before: orvqparm at 16 with 4 bytes makes orvqdatal start at 20.
const Field kFields[] = {
    FIELD(orvcprblen, 0, 2, false),          FIELD(orvlevel, 2, 2, false),
    FIELD(orvretcode, 4, 4, false),          FIELD(orvverb_type, 8, 1, false),
    FIELD(orv_flags, 9, 1, false),           FIELD(orvfunct, 10, 2, false),
    FIELD(orvtimeout, 12, 2, false),         FIELD(orvqparml, 14, 2, false),
    FIELD(orvqparm, 16, 4, true),            FIELD(orvqdatal, 20, 2, false),
    FIELD(orvqdata, 22, 4, true),            FIELD(orvrparml, 26, 2, false),
    FIELD(orvrparm, 28, 4, true),            FIELD(orvrdatal, 32, 2, false),
    FIELD(orvrdata, 34, 4, true),            FIELD(orv_event_id, 38, 2, false),
    FIELD(orvservrc, 40, 4, false),          FIELD(orvrepldplen, 44, 2, false),
    FIELD(orvreplddlen, 46, 2, false),       FIELD(orvpc_id, 48, 2, false),
    FIELD(orvresource_origin, 50, 8, false), FIELD(orvdest_pc_id, 58, 2, false),
    FIELD(orvelement, 60, 4, true),          FIELD(orvseq, 64, 2, false),
    FIELD(orvfirst_pc_origin, 66, 2, false), FIELD(orvfirst_res_origin, 68, 8, false),
    FIELD(orvfields_meaningful, 76, 1, false), FIELD(orvreg_level, 77, 1, false),
    FIELD(orvreserved78, 78, 2, false),      FIELD(orvload_stamp, 80, 4, false),
    FIELD(orvpid_origin, 84, 2, false),      FIELD(orvpid_dest, 86, 2, false),
    FIELD(orvreserved88, 88, 4, false),      FIELD(orvreserved92, 92, 2, false),
    FIELD(orvservnamlen, 94, 2, false),      FIELD(orvserver, 96, 8, false),
};

// Covers 0x50000000 up to, but not including, 0x52000000. The tests map nothing there, so these
// addresses may be compared but not read through.
constexpr SharedRange kShared{0x50000000u, 0x2000000u};

// The top byte is widened before the shift; as a plain int, a value of 0x80 or more would be
// shifted into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A block whose every byte of every field differs, with its addresses in shared memory.
CPRB patternBlock() {
  CPRB block{};
  auto* raw = reinterpret_cast<uint8_t*>(&block);
  for (size_t i = 0; i < std::size(kFields); i++) {
    const Field& f = kFields[i];
    if (f.address) {
      // Addresses lie 0x10000 apart, more than a 16-bit length can span, and the last row still
      // falls well inside the region. Any pattern value in a length field thus gives an area that
      // ends in shared memory.
      void* p = reinterpret_cast<void*>(uintptr_t(kShared.base + 0x10000 * (i + 1)));
      std::memcpy(raw + f.nativeOffset, &p, sizeof p);
    } else {
      // The start value moves with the row and the value rises with each byte: row 2, orvretcode,
      // gets 25 26 27 28 in hex. Swapped fields or reversed bytes therefore show up.
      for (size_t k = 0; k < f.size; k++) raw[f.nativeOffset + k] = uint8_t(0x21 + 2 * i + k);
    }
  }
  return block;
}

TEST(CprbLayout, ImageHoldsEveryFieldAtItsDocumentedOffset) {
  size_t next = 0;
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.imageOffset, f.offset);
    EXPECT_EQ(f.imageSize, f.size);
    // Equality leaves no room for padding in the image.
    EXPECT_EQ(f.offset, next) << "gap or overlap before the field";
    next = f.offset + f.size;
  }
  EXPECT_EQ(next, sizeof(CprbImage));
  EXPECT_EQ(sizeof(CprbImage), 104u);
}

TEST(CprbLayout, NativeBlockKeepsOrderAndWidthsWithNativeAddresses) {
  size_t previousEnd = 0;
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    // Here a gap is allowed, since the compiler may align the native pointers; only order and
    // overlap are tested.
    EXPECT_GE(f.nativeOffset, previousEnd) << "out of order";
    EXPECT_EQ(f.nativeSize, f.address ? sizeof(void*) : f.size);
    previousEnd = f.nativeOffset + f.nativeSize;
  }
}

TEST(CprbLayout, RequestControlAndReplyNotification) {
  EXPECT_EQ(sizeof(ReplyNotification), 16u);
  EXPECT_EQ(offsetof(RequestControl, length), 0u);
  EXPECT_LT(offsetof(RequestControl, element), offsetof(RequestControl, notification));
}

TEST(CprbConvert, ImageCarriesEveryFieldAndComesBackUnchanged) {
  CPRB block = patternBlock();
  CprbImage image;
  ASSERT_EQ(cprbToImage(block, kShared, &image), CPRB_CONVERT_OK);
  const auto* native = reinterpret_cast<const uint8_t*>(&block);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    if (f.address) {
      uintptr_t p;
      std::memcpy(&p, native + f.nativeOffset, sizeof p);
      // Compares the 32-bit image value with the whole native address, which can match because the
      // shared region lies below 4 GiB.
      EXPECT_EQ(le32(bytes + f.offset), p);
    } else {
      EXPECT_EQ(std::memcmp(bytes + f.offset, native + f.nativeOffset, f.size), 0);
    }
  }
  CPRB back;
  // Filled with a foreign value, so a field that cprbFromImage leaves unset fails the comparison.
  std::memset(&back, 0xEE, sizeof back);
  cprbFromImage(image, &back);
  const auto* again = reinterpret_cast<const uint8_t*>(&back);
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(std::memcmp(again + f.nativeOffset, native + f.nativeOffset, f.nativeSize), 0);
  }
}

TEST(CprbConvert, PrivateAddressNeverGoesIntoAnImage) {
  static uint8_t privateArea[64];
  // 0x51FFFFF8, eight bytes before the end: a length of 8 ends exactly at the border and passes, a
  // length of 9 runs one byte over.
  void* edge = reinterpret_cast<void*>(uintptr_t(kShared.base + kShared.size - 8));
  struct Case {
    const char* name;
    // Member pointers let one loop body set any address field together with its length.
    void* CPRB::*address;
    uint16_t CPRB::*length;  // nullptr for the element
    void* value;
    uint16_t size;
    bool passes;
    uint32_t stored;  // image value when it passes
  };
  // The last two rows carry no usable area: with length 0 even a private address is accepted, but
  // it is stored as 0 and so does not reach the image.
  const Case cases[] = {
      {"request parameter", &CPRB::orvqparm, &CPRB::orvqparml, privateArea, 10, false, 0},
      {"request data", &CPRB::orvqdata, &CPRB::orvqdatal, privateArea, 10, false, 0},
      {"reply parameter", &CPRB::orvrparm, &CPRB::orvrparml, privateArea, 10, false, 0},
      {"reply data", &CPRB::orvrdata, &CPRB::orvrdatal, privateArea, 10, false, 0},
      {"element", &CPRB::orvelement, nullptr, privateArea, 0, false, 0},
      {"area running past the region", &CPRB::orvqdata, &CPRB::orvqdatal, edge, 9, false, 0},
      {"area ending at the region's end", &CPRB::orvqdata, &CPRB::orvqdatal, edge, 8, true,
       kShared.base + kShared.size - 8},
      {"empty area with a private address", &CPRB::orvrdata, &CPRB::orvrdatal, privateArea, 0,
       true, 0},
      {"null address", &CPRB::orvrparm, &CPRB::orvrparml, nullptr, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All other addresses are shared and valid, so the outcome depends on the one field replaced
    // here.
    CPRB block = patternBlock();
    block.*c.address = c.value;
    if (c.length) block.*c.length = c.size;
    CprbImage image;
    std::memset(&image, 0x5A, sizeof image);
    // A copy of the filled image, to show that a refused conversion leaves the target as it was.
    CprbImage untouched = image;
    CprbConvertResult result = cprbToImage(block, kShared, &image);
    if (!c.passes) {
      EXPECT_EQ(result, CPRB_CONVERT_NOT_SHARED);
      EXPECT_EQ(std::memcmp(&image, &untouched, sizeof image), 0) << "image written on failure";
      continue;
    }
    ASSERT_EQ(result, CPRB_CONVERT_OK);
    CPRB probe{};
    // Turns the member pointer into a native offset, which then finds the matching row and its
    // offset in the image. Zero can stand for "not found" because only orvcprblen lies there, and
    // it is no address.
    size_t native = size_t(reinterpret_cast<uint8_t*>(&(probe.*c.address)) -
                           reinterpret_cast<uint8_t*>(&probe));
    size_t offset = 0;
    for (const Field& f : kFields)
      if (f.nativeOffset == native) offset = f.offset;
    ASSERT_NE(offset, 0u);
    EXPECT_EQ(le32(reinterpret_cast<uint8_t*>(&image) + offset), c.stored);
  }
}

TEST(CprbConvert, RemoteImageCarriesOffsetsAndComesBackInsideTheMessage) {
  CPRB block = patternBlock();
  static uint8_t parm[3] = {'P', 'Q', 'R'}, data[5] = {'D', 'A', 'T', 'A', '!'};
  block.orvqparm = parm;  // private: the message carries the areas, not their addresses
  block.orvqparml = 3;
  block.orvqdata = data;
  block.orvqdatal = 5;
  CprbImage image;
  ASSERT_EQ(cprbToRemoteImage(block, kShared, &image), CPRB_CONVERT_OK);
  // The areas follow the 104-byte image, parameter first: it starts at 104, and the data at 104 +
  // 3 = 107.
  EXPECT_EQ(uint32_t(image.orvqparm), 104u);
  EXPECT_EQ(uint32_t(image.orvqdata), 107u);
  EXPECT_EQ(uint32_t(image.orvrparm), uint32_t(reinterpret_cast<uintptr_t>(block.orvrparm)));

  // Must be put together in the order the offsets assume: image, parameter, data, 112 bytes in
  // all. With one byte less, the data's end at 107 + 5 = 112 lies outside the message.
  std::vector<uint8_t> message(sizeof image);
  std::memcpy(message.data(), &image, sizeof image);
  message.insert(message.end(), parm, parm + 3);
  message.insert(message.end(), data, data + 5);
  CPRB back;
  ASSERT_EQ(cprbFromRemoteImage(image, message.data(), uint32_t(message.size()), &back),
            CPRB_CONVERT_OK);
  EXPECT_EQ(std::memcmp(back.orvqparm, parm, 3), 0);
  EXPECT_EQ(std::memcmp(back.orvqdata, data, 5), 0);
  // The image did carry the reply address as a number, but it is not handed on to the receiver's
  // block.
  EXPECT_EQ(back.orvrparm, nullptr);
  EXPECT_EQ(back.orvelement, nullptr);
  EXPECT_EQ(std::memcmp(back.orvserver, block.orvserver, 8), 0);

  // Lengths and offsets from another workstation are checked against the message.
  EXPECT_EQ(cprbFromRemoteImage(image, message.data(), uint32_t(message.size() - 1), &back),
            CPRB_CONVERT_OUTSIDE_MESSAGE);
  CprbImage bad = image;
  bad.orvqparm = 100;  // inside the image itself
  EXPECT_EQ(cprbFromRemoteImage(bad, message.data(), uint32_t(message.size()), &back),
            CPRB_CONVERT_OUTSIDE_MESSAGE);
  bad = image;
  // Far beyond the 112 bytes of the message, although offset plus length, 0xFFFFFFF5, still fits
  // in 32 bits.
  bad.orvqdata = 0xFFFFFFF0u;
  EXPECT_EQ(cprbFromRemoteImage(bad, message.data(), uint32_t(message.size()), &back),
            CPRB_CONVERT_OUTSIDE_MESSAGE);
}

TEST(CprbCodes, TwoLettersMakeTheDocumentedValues) {
  // The first letter is the high byte: 'I' is 0x49 and 'N' is 0x4E. In little-endian memory the
  // letters therefore stand reversed, as the next checks show.
  EXPECT_EQ(FUNCTION_IN, 0x494E);
  FunctionCode in = FUNCTION_IN;
  const auto* bytes = reinterpret_cast<const char*>(&in);
  EXPECT_EQ(bytes[0], 'N');
  EXPECT_EQ(bytes[1], 'I');
  EXPECT_EQ(functionFirst(FUNCTION_ZN), 'Z');
  EXPECT_EQ(functionSecond(FUNCTION_ZN), 'N');
  // The low half holds the two letters, 'L' as 0x4C and '5' as 0x35, below a high half of 0x0100.
  EXPECT_EQ(RC_L5, 0x01004C35u);
  EXPECT_EQ(RC_LB, 0x01004C42u);
  EXPECT_EQ(RC_L0, 0x01004C30u);
  EXPECT_EQ(returnNumber(0x402), RC_NOT_ATTACHED);
  // Only the low 16 bits remain: 0x01004C35 becomes 0x4C35.
  EXPECT_EQ(apiResult(RC_L5), 0x4C35);
}

}  // namespace
