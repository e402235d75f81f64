// CHKCPRB and the pre-send test. Every range is probed afresh with its own CHKPTR record
// (the record's flags are only ever set), and nothing is written into the block.
#include "runtime/chkcprb.h"

#include <cstring>

#include "portability/memory.h"
#include "runtime/attach.h"
#include "runtime/lookups.h"

namespace {

constexpr int CHECKED_AREAS = 16;

struct CheckedAreas {
  int depth = 0;
  int count = 0;  // areas noted; the oldest give way when more come
  uintptr_t from[CHECKED_AREAS], to[CHECKED_AREAS];
};
thread_local CheckedAreas checkedAreas;

bool isReadable(const void* address, uint32_t length) {
  PointerCheckRecord record{};
  CHKPTR(address, static_cast<uint16_t>(length), &record);
  if (record.readable != 0) noteCheckedArea(address, length);
  return record.readable != 0;
}

bool isReadWrite(const void* address, uint32_t length) {
  PointerCheckRecord record{};
  bool good = CHKPTR(address, static_cast<uint16_t>(length), &record) == 0 && record.readable != 0;
  if (good) noteCheckedArea(address, length);
  return good;
}

// One area: untested when empty; total is the parameter plus data of its side.
ReturnCode checkArea(uint16_t length, const void* address, uint32_t total, uint32_t limit,
                     ReturnCode notAccessible) {
  if (length == 0) return RC_OK;
  if (total > limit) return RC_L0;
  return isReadWrite(address, length) ? RC_OK : notAccessible;
}

ReturnCode checkRequestAreas(const CPRB& b, uint32_t limit) {
  uint32_t total = uint32_t(b.orvqparml) + b.orvqdatal;
  if (ReturnCode rc = checkArea(b.orvqdatal, b.orvqdata, total, limit, RC_REQUEST_DATA_AREA))
    return rc;
  return checkArea(b.orvqparml, b.orvqparm, total, limit, RC_REQUEST_PARM_AREA);
}

ReturnCode checkReplyAreas(const CPRB& b, uint32_t limit) {
  uint32_t total = uint32_t(b.orvrparml) + b.orvrdatal;
  if (ReturnCode rc = checkArea(b.orvrdatal, b.orvrdata, total, limit, RC_REPLY_DATA_AREA))
    return rc;
  return checkArea(b.orvrparml, b.orvrparm, total, limit, RC_REPLY_PARM_AREA);
}

// What the server wrote must lie in the areas the block names.
ReturnCode checkRepliedAreas(const CPRB& b, uint32_t limit) {
  uint32_t total = uint32_t(b.orvrparml) + b.orvrdatal;
  if (ReturnCode rc = checkArea(b.orvreplddlen, b.orvrdata, total, limit, RC_REPLY_DATA_AREA))
    return rc;
  return checkArea(b.orvrepldplen, b.orvrparm, total, limit, RC_REPLY_PARM_AREA);
}

// The library reads both blocks past their length words and writes the element address and
// the reply id into them, so their fixed parts must be readable and writable too.
ReturnCode checkControl(const RequestControl* control, bool notificationRequired) {
  if (control == nullptr) return notificationRequired ? RC_LB : RC_OK;
  if (!isReadable(control, 2) || control->length < REQUEST_CONTROL_MIN_LENGTH ||
      !isReadable(control, control->length) || !isReadWrite(control, sizeof(RequestControl)))
    return RC_LB;
  const ReplyNotification* notification =
      control->length >= REQUEST_CONTROL_NOTIFICATION_END ? control->notification : nullptr;
  if (notification == nullptr) return notificationRequired ? RC_LB : RC_OK;
  if (!isReadable(notification, 2) || notification->length < REPLY_NOTIFICATION_MIN_LENGTH ||
      !isReadable(notification, notification->length) ||
      !isReadWrite(notification, sizeof(ReplyNotification)))
    return RC_LB;
  return RC_OK;
}

ReturnCode checkSend(const CPRB& b, const RequestControl* control, uint32_t limit) {
  if (ReturnCode rc = checkRequestAreas(b, limit)) return rc;
  // A control is the caller's own and is used whatever the block claims to be.
  if (ReturnCode rc = checkControl(control, false)) return rc;
  if (b.orv_flags & CPRB_FLAG_PLATFORM_COPY) return RC_OK;
  // With a notification the reply areas are tested when the reply is collected.
  if (control != nullptr && control->length >= REQUEST_CONTROL_NOTIFICATION_END &&
      control->notification != nullptr)
    return RC_OK;
  return checkReplyAreas(b, limit);
}

}  // namespace

uint32_t CHKCPRB(CPRB* block, RequestControl* control, uint32_t limit, uint32_t checkType) {
  if (!isReadWrite(block, sizeof(CPRB))) return RC_LB;
  const CPRB& b = *block;
  switch (checkType) {
    case CHECK_SEND:
      return checkSend(b, control, limit);
    case CHECK_REPLY:
      if (b.orv_flags & CPRB_FLAG_PLATFORM_COPY) return checkRepliedAreas(b, limit);
      if (ReturnCode rc = checkRequestAreas(b, limit)) return rc;
      return checkReplyAreas(b, limit);
    case CHECK_ONE_WAY:
      return checkRequestAreas(b, limit);
    case CHECK_WAIT_LIST:
      if (ReturnCode rc = checkRequestAreas(b, limit)) return rc;
      return checkReplyAreas(b, limit);
    case CHECK_COLLECT:
      return checkControl(control, true);
    default:
      return RC_LB;
  }
}

// A server of this workstation that another process registered: a block under its name would
// speak for it, and its partners on other workstations know it only by that name.
bool originOfAnotherServer(const CPRB& block) {
  const AttachState& state = attachState();
  if (!state.pool || isBlankName(block.orvresource_origin)) return false;
  // The sign-off names there the entry to sign off, and refuses another process's itself.
  if (block.orvfunct == FUNCTION_EJ && std::memcmp(block.orvserver, "HUB     ", 8) == 0) return false;
  return servedByAnotherProcess(block.orvresource_origin, state.pool->workstationId,
                                state.processId & 0xFFFF);
}

ReturnCode checkBeforeSend(const CPRB& block) {
  bool platformCopy = (block.orv_flags & CPRB_FLAG_PLATFORM_COPY) != 0;
  if (!platformCopy && (std::memcmp(block.orvresource_origin, "HUB     ", 8) == 0 ||
                        originOfAnotherServer(block)))
    return RC_FALSE_SUPERVISOR;
  if (block.orvverb_type == CALL_STATE_IN_PROGRESS &&
      (block.orvfunct == FUNCTION_RESOURCES_UP || block.orvfunct == FUNCTION_RESOURCES_DOWN))
    return RC_LB;
  if (block.orvverb_type == CALL_STATE_ONE_WAY &&
      (block.orvfunct == FUNCTION_Z1 || block.orvfunct == FUNCTION_Z3) &&
      !(block.orv_flags & CPRB_FLAG_REGISTRATION) &&
      std::memchr(block.orvresource_origin, '#', 8) == nullptr)
    return RC_BAD_NAME_OR_LENGTHS;
  return RC_OK;
}

CheckedCall::CheckedCall() { ++checkedAreas.depth; }

CheckedCall::~CheckedCall() {
  if (--checkedAreas.depth == 0) checkedAreas.count = 0;
}

void noteCheckedArea(const void* address, uint32_t length) {
  CheckedAreas& a = checkedAreas;
  if (a.depth == 0 || address == nullptr || length == 0) return;
  int slot = a.count++ % CHECKED_AREAS;
  a.from[slot] = reinterpret_cast<uintptr_t>(address);
  a.to[slot] = a.from[slot] + length;
}

bool areaChecked(const void* address, uint32_t length) {
  const CheckedAreas& a = checkedAreas;
  if (a.depth == 0 || address == nullptr) return false;
  uintptr_t from = reinterpret_cast<uintptr_t>(address), to = from + length;
  int noted = a.count < CHECKED_AREAS ? a.count : CHECKED_AREAS;
  for (int i = 0; i < noted; ++i)
    if (from >= a.from[i] && to <= a.to[i] && to >= from) return true;
  return false;
}
