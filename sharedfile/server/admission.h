// Who a request belongs to and whether it may run now: the workstation slots (one per
// workstation for its first process, process slots for further processes), the file-set
// mode against the request's row, and the release of slots that are no longer open.
// Request-loop thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "sharedfile/server/configuration.h"
#include "sharedfile/server/requests.h"
#include "sharedfile/server/statistics.h"

enum FileSetMode : uint8_t { MODE_CLOSED = 0, MODE_BATCH = 1, MODE_ONLINE = 2 };

constexpr uint16_t SESSION_FREE = 0xFFFF;
constexpr uint16_t PROCESS_SLOT_MARK = 255;  // high byte of a process slot's session entry
constexpr int32_t SLOT_PROCESS_FREE = -1;
// A slot closed while its unit's backout had failed: the half-undone unit keeps the slot and
// its locks, owned by nobody, until a later backout finishes it.
constexpr int32_t SLOT_PROCESS_BACKOUT_OWED = -3;

struct SlotTable {
  uint32_t workstationSlots = 0;   // W: entry w of the workstation table is slot w
  std::vector<uint16_t> sessions;  // slot W + j: (number << 8) + w, SESSION_FREE
  std::vector<uint8_t> state;      // SlotState
  std::vector<int32_t> process;
  std::vector<SlotStatistics> statistics;
};

void InitSlots(SlotTable* t, const SharedFileConfiguration& cfg);
// The workstation-table entry of a slot.
uint32_t WorkstationOfSlot(const SlotTable& t, uint32_t slot);

// The slot of (workstation, process): its entry in the workstation table (made when
// missing, "NT" when full), then the workstation slot, the process's process slot, the free
// workstation slot, or a new process slot ("NS" when none is free). selector is request
// parameter bytes 10 and 11; "&" and a digit choose a session the process opened.
uint32_t ChooseSlot(SlotTable* t, std::vector<WorkstationEntry>* stations, uint16_t workstation,
                    uint16_t process, const uint8_t* selector, uint32_t* slot);

// The file-set mode against the request's row and slot state: 0 or the refusal.
uint32_t AdmitByMode(const FunctionTableEntry& row, uint8_t mode, uint8_t slotState,
                     uint8_t serverState, uint16_t code);

// After the reply: a process or workstation slot whose state is 0 is freed, and so is an
// unlisted workstation entry with nothing left open (with its counters of the class).
void ReleaseIdleSlot(SlotTable* t, std::vector<WorkstationEntry>* stations, uint32_t slot,
                     uint8_t statisticsClass);
// Every slot of the workstation used by process (all of them when everyProcess), for "**".
std::vector<uint32_t> SlotsOfProcess(const SlotTable& t, const std::vector<WorkstationEntry>& stations,
                                     uint16_t workstation, uint16_t process, bool everyProcess);
