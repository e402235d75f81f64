// The frames that communication servers exchange over TCP: a 16-byte header and a body.
// A body is a message as the platform lays it out (a 104-byte request block image followed
// by its areas), with the areas given as offsets from the body's start. Every frame from the
// other end is checked here, header first, then the body's block against the body's length,
// before a byte of it is used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/cprb.h"

constexpr char FRAME_MAGIC[2] = {'L', 'F'};

enum FrameType : uint8_t {
  FRAME_HELLO = 1,      // the connector's first frame: who it is and its nonce (32 bytes)
  FRAME_SD = 2,         // a forwarded request, reply, one-way request or notice for the supervisor
  FRAME_BD = 3,         // a resource notice, 104 bytes
  FRAME_CHALLENGE = 4,  // the acceptor's answer: its nonce and its proof of the key (64 bytes)
  FRAME_PROOF = 5,      // the connector's proof of the key (32 bytes)
};

// Body lengths of the handshake frames.
constexpr uint32_t HELLO_BODY = 32;
constexpr uint32_t CHALLENGE_BODY = 64;
constexpr uint32_t PROOF_BODY = 32;

// The kind of a forwarded message, as the forwarding request names it.
enum ForwardKind : uint8_t {
  FORWARD_NOTICE = 0,   // a notice for the other workstation's supervisor
  FORWARD_REQUEST = 1,  // a request; its reply comes back as FORWARD_REPLY
  FORWARD_REPLY = 2,
  FORWARD_ONE_WAY = 3,
};

// Parameter and data of a request, or the reply areas, never exceed these.
constexpr uint32_t FRAME_BODY_LIMIT = CPRB_LENGTH + 2u * 0xFFFFu;

#pragma pack(push, 1)
struct FrameHeader {
  char magic[2];         // FRAME_MAGIC
  uint8_t type;          // FrameType
  uint8_t kind;          // ForwardKind for FRAME_SD, 0 otherwise
  char from[2];          // the sending workstation
  char to[2];            // the workstation the body is for
  uint32_t bodyLength;   // bytes after the header
  uint32_t reserved;     // 0
};
#pragma pack(pop)
static_assert(sizeof(FrameHeader) == 16);
static_assert(offsetof(FrameHeader, type) == 2);
static_assert(offsetof(FrameHeader, kind) == 3);
static_assert(offsetof(FrameHeader, from) == 4);
static_assert(offsetof(FrameHeader, to) == 6);
static_assert(offsetof(FrameHeader, bodyLength) == 8);
static_assert(offsetof(FrameHeader, reserved) == 12);

enum FrameCheck : uint32_t {
  FRAME_OK = 0,
  FRAME_BAD_MAGIC,
  FRAME_BAD_TYPE,
  FRAME_BAD_KIND,
  FRAME_BAD_LENGTH,       // the body's length does not fit its type or the limit
  FRAME_NOT_FOR_US,       // addressed to another workstation
  FRAME_BAD_BLOCK,        // the block's own length, level or name length
  FRAME_BAD_AREAS,        // an area's length or offset runs outside the body
  FRAME_BAD_ORIGIN,       // a request or notice that names another workstation than its sender
};

namespace lan_detail {


inline bool validId(const char id[2]) {
  for (int i = 0; i < 2; ++i) {
    char c = id[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (i == 1 && c == ' ');
    if (!ok) return false;
  }
  return true;
}

// An area of length bytes that must start at offset and end inside the body.
inline bool areaInside(uint32_t address, uint32_t length, uint32_t offset, uint32_t bodyLength) {
  if (length == 0) return true;
  return address == offset && uint64_t(offset) + length <= bodyLength;
}

// A shared address of an area as its offset from the message, when the area lies inside.
// An address that is already an offset (a block laid out for another workstation) stays.
inline bool toOffset(uint32_t address, uint32_t length, uint32_t message, uint32_t messageLength,
                     uint32_t* offset) {
  *offset = 0;
  if (length == 0) return true;
  if (address < messageLength) {
    *offset = address;
    return address >= CPRB_LENGTH && address + uint64_t(length) <= messageLength;
  }
  if (address < message + uint64_t(CPRB_LENGTH)) return false;
  uint64_t from = uint64_t(address) - message;
  if (from + length > messageLength) return false;
  *offset = uint32_t(from);
  return true;
}

}  // namespace lan_detail

inline FrameHeader frameHeader(FrameType type, uint8_t kind, const char from[2], const char to[2],
                        uint32_t bodyLength) {
  FrameHeader header{};
  memcpy(header.magic, FRAME_MAGIC, 2);
  header.type = type;
  header.kind = kind;
  memcpy(header.from, from, 2);
  memcpy(header.to, to, 2);
  header.bodyLength = bodyLength;
  return header;
}

// The header alone; local is this workstation's id.
inline FrameCheck checkFrameHeader(const FrameHeader& header, const char local[2]) {
  if (memcmp(header.magic, FRAME_MAGIC, 2) != 0 || header.reserved != 0) return FRAME_BAD_MAGIC;
  if (!lan_detail::validId(header.from)) return FRAME_BAD_MAGIC;
  switch (header.type) {
    case FRAME_HELLO:
      if (header.kind != 0) return FRAME_BAD_KIND;
      if (header.bodyLength != HELLO_BODY) return FRAME_BAD_LENGTH;
      return FRAME_OK;
    case FRAME_CHALLENGE:
    case FRAME_PROOF:
      if (header.kind != 0) return FRAME_BAD_KIND;
      if (header.bodyLength != (header.type == FRAME_CHALLENGE ? CHALLENGE_BODY : PROOF_BODY))
        return FRAME_BAD_LENGTH;
      break;
    case FRAME_SD:
      if (header.kind > FORWARD_ONE_WAY) return FRAME_BAD_KIND;
      if (header.bodyLength < CPRB_LENGTH || header.bodyLength > FRAME_BODY_LIMIT)
        return FRAME_BAD_LENGTH;
      break;
    case FRAME_BD:
      if (header.kind != 0) return FRAME_BAD_KIND;
      if (header.bodyLength != CPRB_LENGTH) return FRAME_BAD_LENGTH;
      break;
    default:
      return FRAME_BAD_TYPE;
  }
  if (memcmp(header.to, local, 2) != 0) return FRAME_NOT_FOR_US;
  return FRAME_OK;
}
// The body of a header that passed: for SD and BD frames the block and its areas.
inline FrameCheck checkFrameBody(const FrameHeader& header, const uint8_t* body, uint32_t length) {
  if (header.type == FRAME_HELLO || header.type == FRAME_CHALLENGE || header.type == FRAME_PROOF)
    return length == header.bodyLength ? FRAME_OK : FRAME_BAD_LENGTH;
  if (length != header.bodyLength || length < CPRB_LENGTH) return FRAME_BAD_LENGTH;
  CprbImage image;
  memcpy(&image, body, sizeof image);
  if (image.orvcprblen != CPRB_LENGTH || image.orvservnamlen == 0 ||
      image.orvservnamlen > CPRB_SERVER_NAME_LENGTH)
    return FRAME_BAD_BLOCK;
  // A reply names its requester's workstation; everything else speaks for its sender's.
  if ((header.type == FRAME_BD || header.kind != FORWARD_REPLY) &&
      memcmp(image.orvpc_id, header.from, 2) != 0)
    return FRAME_BAD_ORIGIN;
  // A notice is its block alone.
  if (header.type == FRAME_BD)
    return image.orvqparml == 0 && image.orvqdatal == 0 ? FRAME_OK : FRAME_BAD_AREAS;
  if (header.kind == FORWARD_REPLY) {
    // The reply parameter buffer, then the replied data behind it.
    if (image.orvrepldplen > image.orvrparml || image.orvreplddlen > image.orvrdatal)
      return FRAME_BAD_AREAS;
    if (uint32_t(image.orvrparml) + image.orvrdatal > REPLY_AREAS_LIMIT) return FRAME_BAD_AREAS;
    uint32_t data = CPRB_LENGTH + uint32_t(image.orvrparml);
    if (uint64_t(data) + image.orvreplddlen > length) return FRAME_BAD_AREAS;
    if (!lan_detail::areaInside(image.orvrparm, image.orvrepldplen, CPRB_LENGTH, length) ||
        !lan_detail::areaInside(image.orvrdata, image.orvreplddlen, data, length))
      return FRAME_BAD_AREAS;
    return FRAME_OK;
  }
  uint32_t data = CPRB_LENGTH + uint32_t(image.orvqparml);
  if (uint32_t(image.orvqparml) + image.orvqdatal > REQUEST_AREAS_LIMIT) return FRAME_BAD_AREAS;
  if (uint32_t(image.orvrparml) + image.orvrdatal > REPLY_AREAS_LIMIT) return FRAME_BAD_AREAS;
  if (uint64_t(data) + image.orvqdatal != length) return FRAME_BAD_AREAS;
  if (!lan_detail::areaInside(image.orvqparm, image.orvqparml, CPRB_LENGTH, length) ||
      !lan_detail::areaInside(image.orvqdata, image.orvqdatal, data, length))
    return FRAME_BAD_AREAS;
  return FRAME_OK;
}

// Turns the block at the start of a message of length bytes at shared address message into
// the wire form: the request areas (reply false) or the replied areas (reply true) as
// offsets from the message, the other areas 0. False when an area is not inside the message.
inline bool wireImage(CprbImage* image, uint32_t message, uint32_t length, bool reply) {
  uint32_t first = 0, second = 0;
  if (reply) {
    // A reply carries only its reply areas.
    if (!lan_detail::toOffset(image->orvrparm, image->orvrepldplen, message, length, &first) ||
        !lan_detail::toOffset(image->orvrdata, image->orvreplddlen, message, length, &second))
      return false;
    image->orvqparm = image->orvqdata = 0;
    image->orvrparm = first;
    image->orvrdata = second;
    return true;
  }
  if (!lan_detail::toOffset(image->orvqparm, image->orvqparml, message, length, &first) ||
      !lan_detail::toOffset(image->orvqdata, image->orvqdatal, message, length, &second))
    return false;
  image->orvqparm = first;
  image->orvqdata = second;
  image->orvrparm = image->orvrdata = 0;
  return true;
}
