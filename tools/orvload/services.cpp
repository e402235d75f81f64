// The loader's table of service states (see services.h).
#include "tools/orvload/services.h"

#include <cstring>

// Makes the shared table and clears the whole view, even when the mapping existed before, so that
// every entry starts free. When the mapping or view fails, the ServiceTable is left zeroed; the
// other functions test for that, and callers can go on without a table.
void openServiceTable(ServiceTable* table) {
  *table = ServiceTable{};
  bool existed = false;
  const uint64_t wanted = SERVICE_TABLE_ENTRIES * sizeof(ServiceTableEntry);
  table->mapping = hostCreateMapping(SERVICE_TABLE_NAME, wanted, &existed);
  if (table->mapping == HOST_NO_HANDLE) return;
  void* view = hostMapView(table->mapping, &table->size, nullptr, false);
  if (!view || table->size < wanted) {
    if (view) hostUnmapView(view, table->size);
    hostCloseHandle(table->mapping);
    *table = ServiceTable{};
    return;
  }
  table->entries = static_cast<ServiceTableEntry*>(view);
  std::memset(view, 0, table->size);
}

void closeServiceTable(ServiceTable* table) {
  if (table->entries) hostUnmapView(table->entries, table->size);
  if (table->mapping != HOST_NO_HANDLE) hostCloseHandle(table->mapping);
  *table = ServiceTable{};
}

ServiceTableEntry* nameServiceEntry(ServiceTable* table, uint32_t index, const std::string& name) {
  if (!table->entries || index >= SERVICE_TABLE_ENTRIES) return nullptr;
  ServiceTableEntry* entry = &table->entries[index];
  std::memset(entry, 0, sizeof *entry);
  // The entry was just zeroed and its last name byte is not written, so a longer name is cut but
  // still zero-terminated.
  std::strncpy(entry->name, name.c_str(), SERVICE_NAME_SIZE - 1);
  return entry;
}
