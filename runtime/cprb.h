// The request block: `CPRB` as a program fills it in its own memory (native pointers for the
// five addresses) and `CprbImage`, the packed 104-byte image that goes into shared memory,
// queues and messages. Converting to an image stores 32-bit shared-region addresses, or the
// offsets 104 / 104 + orvqparml where the block leaves the workstation; nothing else fits.
// `newRequestBlock` gives a new block its fixed fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "orv/requests.h"
#include "runtime/codes.h"

constexpr uint16_t CPRB_LENGTH = ORV_CPRB_LENGTH;
constexpr uint16_t CPRB_LEVEL = ORV_CPRB_LEVEL;
constexpr uint16_t CPRB_SERVER_NAME_LENGTH = ORV_CPRB_SERVER_NAME_LENGTH;

// CPRB itself is the public one (orv/requests.h).

#pragma pack(push, 1)
struct CprbImage {
  uint16_t orvcprblen;
  uint16_t orvlevel;
  uint32_t orvretcode;
  uint8_t orvverb_type;
  uint8_t orv_flags;
  uint16_t orvfunct;
  int16_t orvtimeout;
  uint16_t orvqparml;
  uint32_t orvqparm;
  uint16_t orvqdatal;
  uint32_t orvqdata;
  uint16_t orvrparml;
  uint32_t orvrparm;
  uint16_t orvrdatal;
  uint32_t orvrdata;
  char orv_event_id[2];
  uint32_t orvservrc;
  uint16_t orvrepldplen;
  uint16_t orvreplddlen;
  char orvpc_id[2];
  char orvresource_origin[8];
  char orvdest_pc_id[2];
  uint32_t orvelement;
  uint16_t orvseq;
  char orvfirst_pc_origin[2];
  char orvfirst_res_origin[8];
  uint8_t orvfields_meaningful;
  uint8_t orvreg_level;
  uint16_t orvreserved78;
  uint32_t orvload_stamp;
  uint16_t orvpid_origin;
  uint16_t orvpid_dest;
  uint32_t orvreserved88;
  uint16_t orvreserved92;
  uint16_t orvservnamlen;
  char orvserver[8];
};
#pragma pack(pop)

static_assert(sizeof(CprbImage) == CPRB_LENGTH);
static_assert(offsetof(CprbImage, orvcprblen) == 0);
static_assert(offsetof(CprbImage, orvlevel) == 2);
static_assert(offsetof(CprbImage, orvretcode) == 4);
static_assert(offsetof(CprbImage, orvverb_type) == 8);
static_assert(offsetof(CprbImage, orv_flags) == 9);
static_assert(offsetof(CprbImage, orvfunct) == 10);
static_assert(offsetof(CprbImage, orvtimeout) == 12);
static_assert(offsetof(CprbImage, orvqparml) == 14);
static_assert(offsetof(CprbImage, orvqparm) == 16);
static_assert(offsetof(CprbImage, orvqdatal) == 20);
static_assert(offsetof(CprbImage, orvqdata) == 22);
static_assert(offsetof(CprbImage, orvrparml) == 26);
static_assert(offsetof(CprbImage, orvrparm) == 28);
static_assert(offsetof(CprbImage, orvrdatal) == 32);
static_assert(offsetof(CprbImage, orvrdata) == 34);
static_assert(offsetof(CprbImage, orv_event_id) == 38);
static_assert(offsetof(CprbImage, orvservrc) == 40);
static_assert(offsetof(CprbImage, orvrepldplen) == 44);
static_assert(offsetof(CprbImage, orvreplddlen) == 46);
static_assert(offsetof(CprbImage, orvpc_id) == 48);
static_assert(offsetof(CprbImage, orvresource_origin) == 50);
static_assert(offsetof(CprbImage, orvdest_pc_id) == 58);
static_assert(offsetof(CprbImage, orvelement) == 60);
static_assert(offsetof(CprbImage, orvseq) == 64);
static_assert(offsetof(CprbImage, orvfirst_pc_origin) == 66);
static_assert(offsetof(CprbImage, orvfirst_res_origin) == 68);
static_assert(offsetof(CprbImage, orvfields_meaningful) == 76);
static_assert(offsetof(CprbImage, orvreg_level) == 77);
static_assert(offsetof(CprbImage, orvreserved78) == 78);
static_assert(offsetof(CprbImage, orvload_stamp) == 80);
static_assert(offsetof(CprbImage, orvpid_origin) == 84);
static_assert(offsetof(CprbImage, orvpid_dest) == 86);
static_assert(offsetof(CprbImage, orvreserved88) == 88);
static_assert(offsetof(CprbImage, orvreserved92) == 92);
static_assert(offsetof(CprbImage, orvservnamlen) == 94);
static_assert(offsetof(CprbImage, orvserver) == 96);

// Where shared memory lies in this process (the region: one base in every process).
struct SharedRange {
  uint32_t base;
  uint32_t size;
};

enum CprbConvertResult : uint32_t {
  CPRB_CONVERT_OK = 0,
  CPRB_CONVERT_NOT_SHARED = 1,       // an address outside the shared region
  CPRB_CONVERT_OUTSIDE_MESSAGE = 2,  // an area that runs past the message it came in
};

// A newly made block of either form to the server of name (8 bytes, blank-padded): its
// length, level, function and server name set, every other field 0 for the caller to fill.
template <typename Block>
inline Block newRequestBlock(FunctionCode function, const char* server) {
  Block block{};
  block.orvcprblen = CPRB_LENGTH;
  block.orvlevel = CPRB_LEVEL;
  block.orvfunct = function;
  block.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  std::memcpy(block.orvserver, server, 8);
  return block;
}

// ---- Conversions (header-only, no system calls) ----

namespace cprb_detail {
// Fields other than the five addresses are the same in both forms.
template <typename To, typename From>
inline void copyPlainFields(To& to, const From& from) {
  to.orvcprblen = from.orvcprblen;
  to.orvlevel = from.orvlevel;
  to.orvretcode = from.orvretcode;
  to.orvverb_type = from.orvverb_type;
  to.orv_flags = from.orv_flags;
  to.orvfunct = from.orvfunct;
  to.orvtimeout = from.orvtimeout;
  to.orvqparml = from.orvqparml;
  to.orvqdatal = from.orvqdatal;
  to.orvrparml = from.orvrparml;
  to.orvrdatal = from.orvrdatal;
  std::memcpy(to.orv_event_id, from.orv_event_id, 2);
  to.orvservrc = from.orvservrc;
  to.orvrepldplen = from.orvrepldplen;
  to.orvreplddlen = from.orvreplddlen;
  std::memcpy(to.orvpc_id, from.orvpc_id, 2);
  std::memcpy(to.orvresource_origin, from.orvresource_origin, 8);
  std::memcpy(to.orvdest_pc_id, from.orvdest_pc_id, 2);
  to.orvseq = from.orvseq;
  std::memcpy(to.orvfirst_pc_origin, from.orvfirst_pc_origin, 2);
  std::memcpy(to.orvfirst_res_origin, from.orvfirst_res_origin, 8);
  to.orvfields_meaningful = from.orvfields_meaningful;
  to.orvreg_level = from.orvreg_level;
  to.orvreserved78 = from.orvreserved78;
  to.orvload_stamp = from.orvload_stamp;
  to.orvpid_origin = from.orvpid_origin;
  to.orvpid_dest = from.orvpid_dest;
  to.orvreserved88 = from.orvreserved88;
  to.orvreserved92 = from.orvreserved92;
  to.orvservnamlen = from.orvservnamlen;
  std::memcpy(to.orvserver, from.orvserver, 8);
}

// An area of length bytes at address as a 32-bit shared address. An empty area's address
// is never used: one that is not shared goes in as 0 rather than leaking a private address.
inline bool sharedAddress(const void* address, uint64_t length, const SharedRange& shared,
                          uint32_t* out) {
  uint64_t a = reinterpret_cast<uintptr_t>(address);
  uint64_t base = shared.base, end = base + shared.size;
  bool inside = a >= base && a < end && a + (length ? length : 1) <= end;
  if (address == nullptr || inside) {
    *out = static_cast<uint32_t>(a);
    return true;
  }
  *out = 0;
  return length == 0;
}

inline void* nativeAddress(uint32_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}
}  // namespace cprb_detail

// The image of a block whose areas and element lie in shared memory.
inline CprbConvertResult cprbToImage(const CPRB& block, const SharedRange& shared,
                                     CprbImage* image) {
  using cprb_detail::sharedAddress;
  CprbImage out{};
  cprb_detail::copyPlainFields(out, block);
  // Image fields are unaligned: the addresses are worked out apart and then stored.
  uint32_t qparm, qdata, rparm, rdata, element;
  bool ok = sharedAddress(block.orvqparm, block.orvqparml, shared, &qparm) &&
            sharedAddress(block.orvqdata, block.orvqdatal, shared, &qdata) &&
            sharedAddress(block.orvrparm, block.orvrparml, shared, &rparm) &&
            sharedAddress(block.orvrdata, block.orvrdatal, shared, &rdata) &&
            sharedAddress(block.orvelement, 1, shared, &element);
  if (!ok) return CPRB_CONVERT_NOT_SHARED;
  out.orvqparm = qparm;
  out.orvqdata = qdata;
  out.orvrparm = rparm;
  out.orvrdata = rdata;
  out.orvelement = element;
  *image = out;
  return CPRB_CONVERT_OK;
}

// The image of a block that leaves the workstation: its request parameter follows the
// image at offset 104 and its data at 104 + orvqparml; the other addresses as above.
inline CprbConvertResult cprbToRemoteImage(const CPRB& block, const SharedRange& shared,
                                           CprbImage* image) {
  CPRB local = block;
  local.orvqparm = nullptr;
  local.orvqdata = nullptr;
  CprbConvertResult result = cprbToImage(local, shared, image);
  if (result != CPRB_CONVERT_OK) return result;
  image->orvqparm = CPRB_LENGTH;
  image->orvqdata = CPRB_LENGTH + uint32_t(block.orvqparml);
  return CPRB_CONVERT_OK;
}

// The block of an image in shared memory of this workstation.
inline void cprbFromImage(const CprbImage& image, CPRB* block) {
  using cprb_detail::nativeAddress;
  CPRB out{};
  cprb_detail::copyPlainFields(out, image);
  out.orvqparm = nativeAddress(image.orvqparm);
  out.orvqdata = nativeAddress(image.orvqdata);
  out.orvrparm = nativeAddress(image.orvrparm);
  out.orvrdata = nativeAddress(image.orvrdata);
  out.orvelement = nativeAddress(image.orvelement);
  *block = out;
}

// The block of an image that came from another workstation at the start of a message of
// messageLength bytes: the request areas point into the message, checked against its end;
// the other addresses are the sender's and are not carried (null).
inline CprbConvertResult cprbFromRemoteImage(const CprbImage& image, const uint8_t* message,
                                             uint32_t messageLength, CPRB* block) {
  auto fits = [&](uint32_t offset, uint16_t length) {
    return length == 0 ||
           (offset >= CPRB_LENGTH && uint64_t(offset) + length <= messageLength);
  };
  if (!fits(image.orvqparm, image.orvqparml) || !fits(image.orvqdata, image.orvqdatal))
    return CPRB_CONVERT_OUTSIDE_MESSAGE;
  CPRB out{};
  cprb_detail::copyPlainFields(out, image);
  out.orvqparm = image.orvqparml ? const_cast<uint8_t*>(message) + image.orvqparm : nullptr;
  out.orvqdata = image.orvqdatal ? const_cast<uint8_t*>(message) + image.orvqdata : nullptr;
  *block = out;
  return CPRB_CONVERT_OK;
}
