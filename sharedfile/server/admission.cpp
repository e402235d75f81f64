/*
 * Gives each request a slot and decides whether it may run. ChooseSlot maps a workstation and
 * process to a slot number, AdmitByMode tests the slot's state against the file-set mode, and
 * ReleaseIdleSlot takes a slot back once it is no longer open. They work on the SlotTable, whose
 * per-slot vectors hold the workstation slots first and the session slots after them.
 */
#include "sharedfile/server/admission.h"

// The session vector gets one entry more than there are session slots; the loops stop before it,
// as it has no state, process or statistics. With 10 workstations and 4 sessions, slots 0 to 13
// exist and sessions has 5 entries.
void InitSlots(SlotTable* t, const SharedFileConfiguration& cfg) {
  t->workstationSlots = static_cast<uint32_t>(cfg.workstations.size());
  uint32_t sessions = cfg.settings.sessionSlots;
  t->sessions.assign(sessions + 1, SESSION_FREE);
  uint32_t slots = t->workstationSlots + sessions;
  t->state.assign(slots, SLOT_NOT_OPEN);
  t->process.assign(slots, SLOT_PROCESS_FREE);
  t->statistics.assign(slots, SlotStatistics{});
}

// The low byte of a session entry is the workstation index, so the entry must still be in use:
// SESSION_FREE would yield 255.
uint32_t WorkstationOfSlot(const SlotTable& t, uint32_t slot) {
  if (slot < t.workstationSlots) return slot;
  return t.sessions[slot - t.workstationSlots] & 0xFF;
}

namespace {

int32_t findStation(const std::vector<WorkstationEntry>& stations, uint16_t id) {
  for (size_t w = 0; w < stations.size(); w++)
    if (stations[w].id == id) return static_cast<int32_t>(w);
  return -1;
}

int32_t findSession(const SlotTable& t, uint16_t entry) {
  for (size_t j = 0; j + 1 < t.sessions.size(); j++)
    if (t.sessions[j] == entry) return static_cast<int32_t>(j);
  return -1;
}

}  // namespace

namespace {

// The order of the tests matters: a process that already has a slot gets it again before a new one
// is given out. t->process is wider than a process id, so the negative marks for free and owed
// slots equal no process.
uint32_t chooseSlot(SlotTable* t, int32_t w, uint16_t process, const uint8_t* selector, uint32_t* slot) {
  uint32_t W = t->workstationSlots;
  if (selector && selector[0] == '&') {
    uint32_t number = static_cast<uint8_t>(selector[1] - '0');
    // For "&2" from workstation index 3 the entry sought is 0x0203. The slot must also belong to
    // this process, so a session cannot be entered from another one.
    int32_t j = findSession(*t, static_cast<uint16_t>((number << 8) + w));
    if (j < 0 || t->process[W + j] != process) return REPLY_NS;
    *slot = W + j;
    return 0;
  }
  if (t->process[w] == process) {
    *slot = w;
    return 0;
  }
  for (size_t j = 0; j + 1 < t->sessions.size(); j++)
    if (t->sessions[j] != SESSION_FREE && (t->sessions[j] & 0xFF) == w &&
        t->process[W + j] == process) {
      *slot = static_cast<uint32_t>(W + j);
      return 0;
    }
  if (t->process[w] == SLOT_PROCESS_FREE) {
    t->process[w] = process;
    *slot = w;
    return 0;
  }
  // The lowest session number this workstation does not use yet.
  for (uint32_t number = 1; number < 255; number++) {
    bool used = false;
    for (size_t j = 0; j + 1 < t->sessions.size() && !used; j++)
      used = t->sessions[j] != SESSION_FREE && (t->sessions[j] & 0xFF) == w &&
             (t->sessions[j] >> 8) == number;
    if (used) continue;
    int32_t j = findSession(*t, SESSION_FREE);
    if (j < 0) return REPLY_NS;
    // The mark in the high byte is what lets ReleaseIdleSlot free this slot later, unlike a
    // numbered session.
    t->sessions[j] = static_cast<uint16_t>((PROCESS_SLOT_MARK << 8) + w);
    t->process[W + j] = process;
    t->state[W + j] = SLOT_NOT_OPEN;
    *slot = W + j;
    return 0;
  }
  return REPLY_NS;
}

}  // namespace

uint32_t ChooseSlot(SlotTable* t, std::vector<WorkstationEntry>* stations, uint16_t workstation,
                    uint16_t process, const uint8_t* selector, uint32_t* slot) {
  int32_t w = findStation(*stations, workstation);
  bool made = w < 0;
  if (made) {
    // An entry with id 0 is free, so an unknown workstation takes the first of those.
    w = findStation(*stations, 0);
    if (w < 0) return REPLY_NT;
    (*stations)[w] = WorkstationEntry{workstation, 0, 0};
  }
  uint32_t code = chooseSlot(t, w, process, selector, slot);
  // A refused request has no slot to free its entry after the reply: it goes now.
  if (code && made) (*stations)[w].id = 0;
  return code;
}

// Returns 0 to admit. In batch and online mode the class is tested before the slot state, so a
// request of the wrong mode gets that refusal even when its slot is not open either.
uint32_t AdmitByMode(const FunctionTableEntry& row, uint8_t mode, uint8_t slotState,
                     uint8_t serverState, uint16_t code) {
  uint8_t cls = row.requestClass;
  switch (mode) {
    case MODE_BATCH:
      if (cls == CLASS_FILE_SET) return REPLY_YP;
      if (cls == CLASS_ONLINE) return REPLY_DO;
      if (slotState < row.minimumSlotState) return REPLY_NB;
      return 0;
    case MODE_ONLINE:
      if (cls == CLASS_FILE_SET) return REPLY_YP;
      if (cls == CLASS_BATCH) return REPLY_DB;
      if (slotState < row.minimumSlotState) return slotState == SLOT_NOT_OPEN ? REPLY_NO : REPLY_NA;
      return 0;
    default:
      // With the file set closed, classes other than these three pass. Of these, "CO" passes for a
      // slot still open while serverState is 0, so a program can give its slot back after the file
      // set has closed.
      if (cls == CLASS_BATCH || cls == CLASS_ONLINE || cls == CLASS_FILE) {
        if (serverState != 0) return REPLY_OP;
        if (code == RequestCode('C', 'O') && slotState == SLOT_OPEN) return 0;
        return REPLY_FD;
      }
      return 0;
  }
}

void ReleaseIdleSlot(SlotTable* t, std::vector<WorkstationEntry>* stations, uint32_t slot,
                     uint8_t statisticsClass) {
  if (slot >= t->state.size() || t->state[slot] != SLOT_NOT_OPEN) return;
  uint32_t W = t->workstationSlots;
  // Taken before the session entry is cleared below, as its low byte names the workstation.
  uint32_t w = WorkstationOfSlot(*t, slot);
  if (slot >= W) {
    // Only process slots go; a numbered session stays until it is closed.
    if ((t->sessions[slot - W] >> 8) == PROCESS_SLOT_MARK) {
      t->sessions[slot - W] = SESSION_FREE;
      t->process[slot] = SLOT_PROCESS_FREE;
    }
  } else {
    t->process[slot] = SLOT_PROCESS_FREE;
  }
  // The workstation entry goes once it is unlisted, its own slot is closed and unowned, and no
  // session entry points to it. Clearing it earlier would let another workstation take an index
  // still in use.
  if (w >= stations->size() || (*stations)[w].listed || t->state[w] != SLOT_NOT_OPEN) return;
  for (size_t j = 0; j + 1 < t->sessions.size(); j++)
    if (t->sessions[j] != SESSION_FREE && (t->sessions[j] & 0xFF) == w) return;
  if (t->process[w] != SLOT_PROCESS_FREE) return;
  (*stations)[w].id = 0;
  if (statisticsClass >= STATS_BEGIN_UNIT && statisticsClass <= STATS_READ) {
    // A class has two neighbouring counters: a class value of 2 would clear counters 2 and 3.
    uint32_t pair = 2u * (statisticsClass - 1);
    for (uint32_t s : {slot, w}) {
      t->statistics[s].counters[pair] = 0;
      t->statistics[s].counters[pair + 1] = 0;
    }
  }
}

// Session slots come first and the workstation's own slot last. With everyProcess that one is
// listed even when no process owns it.
std::vector<uint32_t> SlotsOfProcess(const SlotTable& t, const std::vector<WorkstationEntry>& stations,
                                     uint16_t workstation, uint16_t process, bool everyProcess) {
  std::vector<uint32_t> slots;
  int32_t w = findStation(stations, workstation);
  if (w < 0) return slots;
  uint32_t W = t.workstationSlots;
  for (size_t j = 0; j + 1 < t.sessions.size(); j++)
    if (t.sessions[j] != SESSION_FREE && (t.sessions[j] & 0xFF) == w &&
        (everyProcess || t.process[W + j] == process))
      slots.push_back(static_cast<uint32_t>(W + j));
  if (everyProcess || t.process[w] == process) slots.push_back(static_cast<uint32_t>(w));
  return slots;
}
