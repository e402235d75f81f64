// Muxwait semaphores: a member record (MuxWaitRecord, its own mapping) guarded by the
// muxwait's host mutex, and the wait on all or any of the members' host objects, which
// happens outside every lock.
#include <algorithm>

#include "host/errors.h"
#include "portability/semaphores.h"

namespace {

// A member may be a mutex or an event, never another muxwait; lookups of new members use this
// mask.
constexpr uint32_t MEMBER_KINDS = SEM_KIND_MUTEX | SEM_KIND_EVENT;
constexpr uint32_t MESSAGE_USER_VALUE = 2;

// Keeps the semaphore map held shared for a scope, which the semLookupHeld calls below rely on. It
// is taken before a guard and let go after it, since each function releases the guard before its
// scope ends.
struct MapHold {
  MapHold() { semMapHoldShared(); }
  ~MapHold() { semMapReleaseShared(); }
};

// The guard of a member record. A holder that died left the record whole: every change
// to it is a single store of a count or a word.
uint32_t guardTake(const SemRef& mux) {
  // An abandoned wait still hands over the mutex, so it counts as success and the caller must call
  // guardRelease. On failure nothing is held.
  uint32_t rc = hostWaitObject(mux.object, -1);
  return rc == 0 || rc == HOST_WAIT_ABANDONED ? 0u : uint32_t(HOST_ERROR_INVALID_HANDLE);
}

void guardRelease(const SemRef& mux) { hostReleaseMutex(mux.object); }

// The stored count is capped so that no loop over it can run past the member arrays.
uint32_t memberCount(const MuxWaitRecord* r) { return std::min(r->count, SEM_MUXWAIT_MAX); }
// Bits 8 to 15 of the flags hold the members' kind; the low eight hold the creation attributes.
// The owner-died mark is masked out so that it is never taken for a kind.
uint32_t memberKindFlags(const MuxWaitRecord* r) { return (r->flags >> 8) & 0xFF & ~(MUX_OWNER_DIED >> 8); }

bool hasMember(const MuxWaitRecord* r, uint32_t handle) {
  for (uint32_t i = 0; i < memberCount(r); ++i)
    if (r->members[i] == handle) return true;
  return false;
}

bool memberOwnerDied(uint32_t handle) {
  SemRef m;
  // A handle that no longer names a mutex counts as not died, so events and closed members do not
  // keep the muxwait marked.
  if (semLookupHeld(handle, SEM_KIND_MUTEX, &m)) return false;
  return semLoad(semRecord(m.index), offsetof(SemRecord, ownerDied)) != 0;
}

// Checks the members of a new muxwait against its first and each other.
uint32_t checkMembers(const SemRef& mux, uint32_t count, const SEMRECORD* members, uint32_t* kindFlags) {
  SemRef first;
  if (semLookupHeld(members[0].hsemCur, MEMBER_KINDS, &first)) return HOST_ERROR_INVALID_HANDLE;
  // A shared muxwait needs a shared first member, and the check at each later member then forces
  // all of them to be shared. With a private first member, later ones may be either.
  if ((mux.kindFlags & SEM_KIND_SHARED) && !(first.kindFlags & SEM_KIND_SHARED)) return 292;
  for (uint32_t i = 1; i < count; ++i) {
    SemRef m;
    if (semLookupHeld(members[i].hsemCur, MEMBER_KINDS, &m)) return HOST_ERROR_INVALID_HANDLE;
    if ((m.kindFlags & SEM_KIND_MASK) != (first.kindFlags & SEM_KIND_MASK)) return 292;
    if ((first.kindFlags & SEM_KIND_SHARED) && !(m.kindFlags & SEM_KIND_SHARED)) return 292;
    // Each handle is compared with those before it: for 5, 7, 5 the third matches the first and
    // the result is 284.
    for (uint32_t j = 0; j < i; ++j)
      if (members[j].hsemCur == members[i].hsemCur) return 284;
  }
  *kindFlags = first.kindFlags & 0xFF;
  return 0;
}

// What a wait needs, copied under the guard.
struct WaitSet {
  // The three arrays run in parallel, so the index a wait reports picks the handle, user value and
  // host object of one member.
  uint32_t count;
  uint32_t kinds;
  bool waitAll;
  uint32_t members[SEM_MUXWAIT_MAX];
  uint32_t userValues[SEM_MUXWAIT_MAX];
  HostHandle objects[SEM_MUXWAIT_MAX];
};

uint32_t readWaitSet(HMUX handle, WaitSet* set) {
  MapHold hold;
  SemRef mux;
  if (semLookupHeld(handle, SEM_KIND_MUXWAIT, &mux)) return HOST_ERROR_INVALID_HANDLE;
  if (guardTake(mux)) return HOST_ERROR_INVALID_HANDLE;
  const MuxWaitRecord* r = mux.view;
  uint32_t rc = 0;
  set->count = memberCount(r);
  set->kinds = memberKindFlags(r) & SEM_KIND_MASK;
  set->waitAll = (r->flags & DCMW_WAIT_ALL) != 0;
  // The mark is tested before the count, so a marked muxwait gives 105 even when empty.
  if (r->flags & MUX_OWNER_DIED) rc = 105;
  else if (set->count == 0) rc = 286;
  for (uint32_t i = 0; rc == 0 && i < set->count; ++i) {
    // Cleared first, so that a failed lookup stores an empty object rather than an undefined one.
    // The loop ends at the first failure.
    SemRef m = {};
    if (semLookupHeld(r->members[i], set->kinds, &m)) rc = HOST_ERROR_INVALID_HANDLE;
    else if ((m.kindFlags & SEM_KIND_MUTEX) && semLoad(semRecord(m.index), offsetof(SemRecord, ownerDied))) rc = 105;
    set->members[i] = r->members[i];
    set->userValues[i] = r->userValues[i];
    set->objects[i] = m.object;
  }
  guardRelease(mux);
  return rc;
}

void markOwnerDied(HMUX handle) {
  MapHold hold;
  SemRef mux;
  // The guard is tried only once the lookup succeeds; if either fails there is nothing to release.
  if (semLookupHeld(handle, SEM_KIND_MUXWAIT, &mux) || guardTake(mux)) return;
  mux.view->flags |= MUX_OWNER_DIED;
  guardRelease(mux);
}

uint32_t muxWait(HMUX handle, int32_t timeout, uint32_t* user, bool messages) {
  if (!user) return HOST_ERROR_INVALID_PARAMETER;
  critSecSafePoint();
  WaitSet set;
  // Both the map and the guard are free again when this returns, so members can be added or
  // deleted during the sleep. The wait goes on with the copied set.
  if (uint32_t rc = readWaitSet(handle, &set)) return rc;
  uint32_t which = 0;
  bool message = false;
  SemMessageWait messageWait = messages ? semMessageWait() : nullptr;
  uint32_t rc = messageWait ? messageWait(set.objects, set.count, set.waitAll, semTimeout(timeout), &which, &message)
                            : hostWaitObjects(set.objects, set.count, set.waitAll, semTimeout(timeout), &which);
  if (rc == 0 && message) {
    *user = MESSAGE_USER_VALUE;
    return 0;
  }
  if (rc == HOST_WAIT_TIMEOUT) return 640;
  // Keeps the index valid for the arrays below, whatever the wait left in it.
  if (which >= set.count) which = 0;
  bool mutexes = set.kinds & SEM_KIND_MUTEX;
  if (rc == 0 && mutexes) {
    // A mutex marked owner-died by another taker while this wait slept is not taken: it
    // gives 105 as a request would, and the mutex is let go, or no one could take it.
    bool died = false;
    for (uint32_t i = 0; i < set.count; ++i) {
      // A wait for any took just one member, so the others' state does not matter here.
      if (!set.waitAll && i != which) continue;
      SemRef m;
      died = died || (semLookup(set.members[i], SEM_KIND_MUTEX, &m) == 0 &&
                      semLoad(semRecord(m.index), offsetof(SemRecord, ownerDied)) != 0);
    }
    if (died) {
      // The mark makes later waits return 105 at once, until the dead member is deleted.
      markOwnerDied(handle);
      for (uint32_t i = 0; i < set.count; ++i)
        if (set.waitAll || i == which) hostReleaseMutex(set.objects[i]);
      return 105;
    }
  }
  if (rc == 0) {
    *user = set.userValues[which];
    if (mutexes) {
      if (!set.waitAll) semMutexTaken(set.members[which]);
      else
        for (uint32_t i = 0; i < set.count; ++i) semMutexTaken(set.members[i]);
    }
    return 0;
  }
  // Other failures took no member, so they are passed on with no mark and no release.
  if (rc != HOST_WAIT_ABANDONED) return rc;
  markOwnerDied(handle);
  if (!set.waitAll) {
    semMutexOwnerDied(set.members[which]);
    hostReleaseMutex(set.objects[which]);
    return 105;
  }
  // A wait for all took every member; each one that a holder still claims was left by it.
  for (uint32_t i = 0; i < set.count; ++i) {
    // The plain lookup is used because no MapHold is alive here. Every member is released, even
    // one whose lookup fails, because the wait took them all.
    SemRef m;
    if (semLookup(set.members[i], SEM_KIND_MUTEX, &m) == 0 &&
        semLoad(semRecord(m.index), offsetof(SemRecord, ownerProcess)) != 0)
      semMutexOwnerDied(set.members[i]);
    hostReleaseMutex(set.objects[i]);
  }
  return 105;
}

}  // namespace

uint32_t DosCreateMuxWaitSem(const char* name, HMUX* handle, uint32_t count, SEMRECORD* members,
                             uint32_t attributes) {
  threadListAdd();
  if (!handle || !members) return HOST_ERROR_INVALID_PARAMETER;
  if (count > SEM_MUXWAIT_MAX) return 100;
  SemRef mux;
  HMUX h = 0;
  if (uint32_t rc = semCreate(name, SEM_KIND_MUXWAIT, attributes, true, &h, &mux)) return rc;
  uint32_t rc = 0;
  {
    MapHold hold;
    MuxWaitRecord* r = mux.view;
    uint32_t kindFlags = 0;
    // The record starts out empty and the count is stored last, so failed checks leave no
    // half-filled list behind.
    r->count = 0;
    r->flags = attributes & 0xFF;
    if (count > 0) rc = checkMembers(mux, count, members, &kindFlags);
    if (count > 0 && rc == 0) {
      for (uint32_t i = 0; i < count; ++i) {
        r->members[i] = members[i].hsemCur;
        r->userValues[i] = members[i].ulUser;
      }
      r->flags |= kindFlags << 8;
      r->count = count;
    }
    // No guardTake precedes this: the code relies on semCreate returning with the guard already
    // held.
    guardRelease(mux);
  }
  if (rc) {
    // The close comes after the block, when the guard and the map hold are both released.
    semClose(h, SEM_KIND_MUXWAIT);
    *handle = 0;
    return rc;
  }
  *handle = h;
  return 0;
}

uint32_t DosOpenMuxWaitSem(const char* name, HMUX* handle) { return semOpen(name, SEM_KIND_MUXWAIT, handle); }

uint32_t DosCloseMuxWaitSem(HMUX handle) { return semClose(handle, SEM_KIND_MUXWAIT); }

uint32_t DosAddMuxWaitSem(HMUX handle, SEMRECORD* member) {
  threadListAdd();
  if (!member) return HOST_ERROR_INVALID_PARAMETER;
  MapHold hold;
  SemRef mux, m;
  if (semLookupHeld(handle, SEM_KIND_MUXWAIT, &mux)) return HOST_ERROR_INVALID_HANDLE;
  if (semLookupHeld(member->hsemCur, MEMBER_KINDS, &m)) return HOST_ERROR_INVALID_HANDLE;
  if (guardTake(mux)) return HOST_ERROR_INVALID_HANDLE;
  MuxWaitRecord* r = mux.view;
  uint32_t n = memberCount(r);
  // The first member of an empty muxwait decides its kind. All flags above the low eight are
  // replaced, so the kind of earlier, deleted members does not linger.
  if (n == 0) r->flags = (r->flags & 0xFF) | ((m.kindFlags & 0xFF) << 8);
  uint32_t rc = 0;
  if (r->flags & MUX_OWNER_DIED) rc = 105;
  else if (n >= SEM_MUXWAIT_MAX) rc = 100;
  else if ((memberKindFlags(r) & SEM_KIND_MASK) != (m.kindFlags & SEM_KIND_MASK)) rc = 292;
  else if (hasMember(r, member->hsemCur)) rc = 284;
  if (rc == 0) {
    // The slot is filled before the count covers it: with two members, slot 2 is written and then
    // the count becomes 3.
    r->members[n] = member->hsemCur;
    r->userValues[n] = member->ulUser;
    r->count = n + 1;
  }
  guardRelease(mux);
  return rc;
}

uint32_t DosDeleteMuxWaitSem(HMUX handle, uint32_t member) {
  threadListAdd();
  MapHold hold;
  SemRef mux;
  if (semLookupHeld(handle, SEM_KIND_MUXWAIT, &mux)) return HOST_ERROR_INVALID_HANDLE;
  if (guardTake(mux)) return HOST_ERROR_INVALID_HANDLE;
  MuxWaitRecord* r = mux.view;
  uint32_t n = memberCount(r);
  // An index equal to the count means not found.
  uint32_t at = n;
  for (uint32_t i = 0; i < n; ++i)
    if (r->members[i] == member) at = i;
  uint32_t rc = n == 0 ? 286u : at == n ? uint32_t(HOST_ERROR_INVALID_HANDLE) : 0u;
  if (rc == 0) {
    // Later members move down one place and keep their order: deleting index 1 of 4 moves 2 to 1
    // and 3 to 2, leaving a count of 3.
    for (uint32_t i = at; i + 1 < n; ++i) {
      r->members[i] = r->members[i + 1];
      r->userValues[i] = r->userValues[i + 1];
    }
    r->count = n - 1;
    // Deleting is how a muxwait recovers from 105. The mark goes once no remaining member is
    // owner-died, which holds trivially when the last one is removed.
    if (r->flags & MUX_OWNER_DIED) {
      bool stillDied = false;
      for (uint32_t i = 0; i + 1 < n; ++i) stillDied = stillDied || memberOwnerDied(r->members[i]);
      if (!stillDied) r->flags &= ~MUX_OWNER_DIED;
    }
  }
  guardRelease(mux);
  return rc;
}

uint32_t DosWaitMuxWaitSem(HMUX handle, int32_t timeout, uint32_t* user) {
  return muxWait(handle, timeout, user, false);
}

uint32_t semWaitAnyEvent(const HEV* events, uint32_t count, int32_t timeout, uint32_t* which) {
  // The upper limit matches the fixed array below, and zero events is refused because there would
  // be nothing to wait for.
  if (!events || !which || count == 0 || count > SEM_MUXWAIT_MAX) return HOST_ERROR_INVALID_PARAMETER;
  critSecSafePoint();
  HostHandle objects[SEM_MUXWAIT_MAX];
  for (uint32_t i = 0; i < count; ++i) {
    SemRef ref;
    if (semLookup(events[i], SEM_KIND_EVENT, &ref)) return HOST_ERROR_INVALID_HANDLE;
    objects[i] = ref.object;
  }
  // Waits for any one event without a muxwait record or guard; the host's index goes straight to
  // the caller and matches the order of the events given.
  uint32_t rc = hostWaitObjects(objects, count, false, semTimeout(timeout), which);
  if (rc == HOST_WAIT_TIMEOUT) return 640;
  return rc == 0 ? 0 : uint32_t(HOST_ERROR_INVALID_HANDLE);
}

// Until the window message queue sets its wait (semSetMessageWait), this is the plain wait.
uint32_t WinWaitMuxWaitSem(HMUX handle, int32_t timeout, uint32_t* user) {
  return muxWait(handle, timeout, user, true);
}

uint32_t DosQueryMuxWaitSem(HMUX handle, uint32_t* count, SEMRECORD* members, uint32_t* attributes) {
  threadListAdd();
  if (!count || !members || !attributes) return HOST_ERROR_INVALID_PARAMETER;
  MapHold hold;
  SemRef mux;
  if (semLookupHeld(handle, SEM_KIND_MUXWAIT, &mux)) return HOST_ERROR_INVALID_HANDLE;
  if (guardTake(mux)) return HOST_ERROR_INVALID_HANDLE;
  const MuxWaitRecord* r = mux.view;
  uint32_t n = memberCount(r);
  uint32_t rc = 0;
  // An empty muxwait gives 286 and leaves all outputs untouched. A short buffer gets only the
  // needed count: room for 2 with 5 members returns 289 and sets the count to 5.
  if (n == 0) {
    rc = 286;
  } else if (*count < n) {
    *count = n;
    rc = 289;
  } else {
    for (uint32_t i = 0; i < n; ++i) members[i] = {r->members[i], r->userValues[i]};
    *count = n;
    *attributes = r->flags & 0xFF;
    // Unlike a wait, a query of a marked muxwait still fills every output and reports 105 beside
    // them, so the caller can look for the member to delete.
    rc = (r->flags & MUX_OWNER_DIED) ? 105 : 0;
  }
  guardRelease(mux);
  return rc;
}
