// The statistics file the server writes at its shutdown with /E: per workstation slot and per
// session slot twelve 16-bit counters, a failed and a good count for each statistics class.
// Written anew and in one piece, named by the stop time. Request-loop thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sharedfile/server/configuration.h"

constexpr uint32_t STATISTICS_COUNTERS = 12;

struct SlotStatistics {
  uint16_t counters[STATISTICS_COUNTERS] = {};  // per class BT, IS, DL, RP, RB, reads: failed, good
  bool used = false;
};

// Counts one request of a statistics class (1 to 6) on the slot; the counters wrap.
void CountRequest(SlotStatistics* slot, uint8_t statisticsClass, bool good);
// The file's bytes: the workstation slots listed or used with a non-zero id, then every
// session slot.
std::vector<uint8_t> StatisticsImage(const SharedFileConfiguration& cfg,
                                     const std::vector<SlotStatistics>& slots);
// "<directory>MMDDhhmm.EST" for the time; 0 or the Win32 error.
uint32_t WriteStatisticsFile(const SharedFileConfiguration& cfg,
                             const std::vector<SlotStatistics>& slots, time_t when,
                             std::string* name);
