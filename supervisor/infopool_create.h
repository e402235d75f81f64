// Creation of the workstation's InfoPool at the supervisor's start-up: its named segments,
// the pool's mutexes and events, and the pool's initial values. The caller fills the
// HUB.CFG, RESALIAS.CFG and LAN.CFG parts afterwards and sets loaded last.
#pragma once
#include <cstdint>
#include "runtime/infopool.h"

struct InfoPoolStart {
  const char* workstationId = "";  // 1 or 2 characters from the command line
  uint32_t optionC = 4;
  int32_t optionP = 15;
  uint16_t traceLevel = 0;
};

struct GivenRequests;

struct CreatedPool {
  InfoPool* pool = nullptr;
  void* sriuBuffer = nullptr;
  GivenRequests* given = nullptr;  // GIVEN.ORV, cleared for the new load
};

// 0, or the portability layer's code of the call that failed (183: a pool of this
// workstation exists); on failure nothing is left allocated. Each load gets a load stamp
// no earlier load had, which may take up to a second.
uint32_t createInfoPool(const InfoPoolStart& start, CreatedPool* created);

// Closes every semaphore the pool holds and ends this process's use of its segments.
void destroyInfoPool(CreatedPool* created);
