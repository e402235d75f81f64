// The keyboard and mouse of a process as wait sources: watcher threads started once, events
// they post under the source mutex, and the readiness the multi-source wait asks. Also the
// timer-0 key thread of a text process, which writes the configured key when timer 0 runs out.
#pragma once
#include <cstdint>
#include "host/export.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_SOURCES_API ORV_EXPORT
#else
#define ORV_SOURCES_API
#endif

enum SourceReadiness { SOURCE_NOT_AVAILABLE, SOURCE_NOT_READY, SOURCE_READY, SOURCE_ERROR };

// A text process (full screen or text window) has a keyboard to watch.
ORV_SOURCES_API bool textProcess();

// The process's source mutex: watchers post, and waits examine their sources, under it.
ORV_SOURCES_API uint32_t sourceMutex();
// Start the watcher once (source mutex held); true when the source exists afterwards.
ORV_SOURCES_API bool startKeyboardSource();
ORV_SOURCES_API bool startMouseSource();
ORV_SOURCES_API bool keyboardSourceExists();
ORV_SOURCES_API bool mouseSourceExists();
ORV_SOURCES_API uint32_t keyboardEvent();
ORV_SOURCES_API uint32_t mouseEvent();
// SOURCE_ERROR leaves the system's error number in *error.
ORV_SOURCES_API SourceReadiness keyboardReadiness(uint32_t* error);
ORV_SOURCES_API SourceReadiness mouseReadiness();
// Starts the timer-0 key thread unless it runs (source mutex held).
ORV_SOURCES_API void startTimerKeyThread();
// The keyboard as a refused monitor registration leaves it: started, no source, until
// closeWaitSources.
ORV_SOURCES_API void keyboardSourceRefused();
// Closes the keyboard monitor and the mouse when they were opened (teardown, exit clean-up).
ORV_SOURCES_API void closeWaitSources();
