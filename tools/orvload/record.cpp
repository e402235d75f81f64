// The loader's side of the loader record (see record.h).
#include "tools/orvload/record.h"

#include <cstring>

#include "host/errors.h"
#include "host/process.h"

namespace {

// Builds the shared record in a fixed order: mapping, view, events, environment block, then the
// handles and process id. A step that fails after the mapping exists hands the partly filled
// LoaderSide to closeLoaderRecord, which skips what was not made. The error is read before that
// cleanup, whose own calls could change it, and a last error of 0 becomes the fallback, so that a
// failure is not returned as success.
uint32_t lastErrorOr(uint32_t fallback) {
  uint32_t error = hostGetLastError();
  return error != 0 ? error : fallback;
}

// NAME=VALUE strings, each zero-terminated, ended by an empty string.
bool writeEnvironment(const std::vector<std::string>& environment, char* block, uint64_t room) {
  uint64_t used = 0;
  for (const std::string& entry : environment) {
    if (used + entry.size() + 2 > room) return false;  // the entry and the block's end
    std::memcpy(block + used, entry.c_str(), entry.size() + 1);
    used += entry.size() + 1;
  }
  // The loop kept this byte free after each entry, so the test matters only for an empty list with
  // no room.
  if (used + 1 > room) return false;
  block[used] = '\0';
  return true;
}

HostHandle createAutoResetEvent() { return hostCreateEvent(nullptr, false, false, nullptr); }

}  // namespace

uint32_t createLoaderRecord(const std::vector<std::string>& environment, LoaderSide* loader) {
  *loader = LoaderSide{};
  bool existed = false;
  loader->mapping = hostCreateMapping(LOADER_RECORD_NAME, LOADER_MAPPING_SIZE, &existed);
  if (loader->mapping == HOST_NO_HANDLE) return lastErrorOr(HOST_ERROR_NOT_ENOUGH_MEMORY);
  // The record belongs to another loader: this handle is given back before the view is cleared
  // below, which would wipe the contents in use.
  if (existed) {
    closeLoaderRecord(loader);
    return HOST_ERROR_ALREADY_EXISTS;
  }
  void* view = hostMapView(loader->mapping, &loader->size, nullptr, false);
  if (!view || loader->size < sizeof(LoaderRecord)) {
    uint32_t error = lastErrorOr(HOST_ERROR_NOT_ENOUGH_MEMORY);
    // loader->record is not set yet, so closeLoaderRecord would not unmap this view.
    if (view) hostUnmapView(view, loader->size);
    closeLoaderRecord(loader);
    return error;
  }
  loader->record = static_cast<LoaderRecord*>(view);
  std::memset(view, 0, loader->size);
  loader->postEvent = createAutoResetEvent();
  loader->takenEvent = createAutoResetEvent();
  loader->decisionEvent = createAutoResetEvent();
  if (!loader->postEvent || !loader->takenEvent || !loader->decisionEvent) {
    uint32_t error = lastErrorOr(HOST_ERROR_NOT_ENOUGH_MEMORY);
    closeLoaderRecord(loader);
    return error;
  }
  if (!writeEnvironment(environment, loader->record->environment,
                        loader->size - sizeof(LoaderRecord))) {
    closeLoaderRecord(loader);
    return HOST_ERROR_NOT_ENOUGH_MEMORY;
  }
  loader->record->postEvent = loader->postEvent;
  loader->record->takenEvent = loader->takenEvent;
  loader->record->decisionEvent = loader->decisionEvent;
  loader->record->loaderProcessId = hostSelfPid();
  return 0;
}

void closeLoaderRecord(LoaderSide* loader) {
  if (loader->record) hostUnmapView(loader->record, loader->size);
  loader->record = nullptr;
  // Each handle is reset once closed, so a second call finds nothing to close.
  for (HostHandle* handle : {&loader->decisionEvent, &loader->takenEvent, &loader->postEvent,
                             &loader->mapping}) {
    if (*handle != HOST_NO_HANDLE) hostCloseHandle(*handle);
    *handle = HOST_NO_HANDLE;
  }
}
