// The keyboard and mouse of a process as wait sources: watcher threads started once, events
// they post under the source mutex, and the readiness the multi-source wait asks.
#pragma once
#include <cstdint>

enum SourceReadiness { SOURCE_NOT_AVAILABLE, SOURCE_NOT_READY, SOURCE_READY, SOURCE_ERROR };

// The process's source mutex: watchers post, and waits examine their sources, under it.
uint32_t sourceMutex();
// Start the watcher once (source mutex held); true when the source exists afterwards.
bool startKeyboardSource();
bool startMouseSource();
bool keyboardSourceExists();
bool mouseSourceExists();
uint32_t keyboardEvent();
uint32_t mouseEvent();
// SOURCE_ERROR leaves the system's error number in *error.
SourceReadiness keyboardReadiness(uint32_t* error);
SourceReadiness mouseReadiness();
// Closes the keyboard monitor and the mouse when they were opened (teardown, exit clean-up).
void closeWaitSources();
