/*
 * Counts requests per slot during the run and turns the slots into the bytes of the statistics
 * file. CountRequest fills the counters; WriteStatisticsFile has StatisticsImage build the image
 * and hands it to the file layer under a name made from the local time. The slots vector holds the
 * workstations first and the session slots after them, in the order of the configuration, and
 * whoever fills it must keep to that layout.
 */
#include "sharedfile/server/statistics.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "sharedfile/server/constants.h"

void CountRequest(SlotStatistics* slot, uint8_t statisticsClass, bool good) {
  if (statisticsClass < 1 || statisticsClass > STATISTICS_COUNTERS / 2) return;
  // Each class owns two neighbouring counters, failed then good: class 3 counts a failure in
  // counters[4] and a good request in counters[5].
  slot->counters[(statisticsClass - 1) * 2 + (good ? 1 : 0)]++;
  slot->used = true;
}

std::vector<uint8_t> StatisticsImage(const SharedFileConfiguration& cfg,
                                     const std::vector<SlotStatistics>& slots) {
  // The first two bytes are kept free for the number of workstation entries, known only after the
  // loop.
  std::vector<uint8_t> out(2, 0);
  uint16_t listed = 0;
  uint32_t workstations = static_cast<uint32_t>(cfg.workstations.size());
  for (uint32_t i = 0; i < workstations; ++i) {
    const WorkstationEntry& w = cfg.workstations[i];
    bool used = i < slots.size() && slots[i].used;
    if (w.id == 0 || !(w.listed || used)) continue;
    out.push_back(static_cast<uint8_t>(w.id >> 8));
    out.push_back(static_cast<uint8_t>(w.id & 0xFF));
    SlotStatistics none;
    const SlotStatistics& s = i < slots.size() ? slots[i] : none;
    const uint8_t* c = reinterpret_cast<const uint8_t*>(s.counters);
    out.insert(out.end(), c, c + sizeof s.counters);
    listed++;
  }
  std::memcpy(out.data(), &listed, 2);
  for (uint32_t k = 0; k < cfg.settings.sessionSlots; ++k) {
    SlotStatistics none;
    uint32_t i = workstations + k;
    const SlotStatistics& s = i < slots.size() ? slots[i] : none;
    const uint8_t* c = reinterpret_cast<const uint8_t*>(s.counters);
    out.insert(out.end(), c, c + sizeof s.counters);
  }
  return out;
}

uint32_t WriteStatisticsFile(const SharedFileConfiguration& cfg,
                             const std::vector<SlotStatistics>& slots, time_t when,
                             std::string* name) {
  struct tm t;
  localtime_r(&when, &t);
  char file[FILE_NAME_SIZE + 32];
  std::string directory = cfg.startDirectory.empty() ? "" : cfg.startDirectory + "/";
  std::snprintf(file, sizeof file, SharedFileConstants::DatedFileFormat, directory.c_str(),
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, SharedFileConstants::StatisticsExtension);
  if (name) *name = file;
  std::vector<uint8_t> bytes = StatisticsImage(cfg, slots);
  return WriteNewFile(cfg.files, file, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
