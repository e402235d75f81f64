// The loader's table of service states "ORVLOADER_SERVICES": the loader names each service
// in an entry before it starts the program, and the program's service wrapper writes every
// status it reports there. Without the table a run goes on; the loader then sees no states.
#pragma once
#include <cstdint>
#include <string>

#include "host/objects.h"
#include "supervisor/service/service_wrapper.h"

struct ServiceTable {
  HostHandle mapping;
  ServiceTableEntry* entries;  // null when the table could not be made
  uint64_t size;
};

// Makes the table, all entries free.
void openServiceTable(ServiceTable* table);
void closeServiceTable(ServiceTable* table);
// Names entry index (cleared first); the entry, null when there is none.
ServiceTableEntry* nameServiceEntry(ServiceTable* table, uint32_t index, const std::string& name);
