// The keyboard and mouse sources and their watcher threads.
#include "runtime/wait_sources.h"

uint32_t sourceMutex() { return 0; }
bool startKeyboardSource() { return false; }
bool startMouseSource() { return false; }
bool keyboardSourceExists() { return false; }
bool mouseSourceExists() { return false; }
uint32_t keyboardEvent() { return 0; }
uint32_t mouseEvent() { return 0; }
SourceReadiness keyboardReadiness(uint32_t* error) {
  *error = 0;
  return SOURCE_NOT_AVAILABLE;
}
SourceReadiness mouseReadiness() { return SOURCE_NOT_AVAILABLE; }
void closeWaitSources() {}
