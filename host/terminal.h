// The terminal on the standard descriptors, for the virtual console of ORVMAP: raw input
// taken once and given back when the process ends, bytes read with a time-out, bytes
// written, the window size. Without a terminal on standard input every call fails harmlessly.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"

// Standard input is a terminal.
ORV_EXPORT bool hostTerminalInput();
// Standard output is a terminal.
ORV_EXPORT bool hostTerminalOutput();
// Standard output is open, terminal or not.
ORV_EXPORT bool hostOutputOpen();
// Puts standard input in raw mode (no line editing, no echo, every byte as typed); signals
// keeps Ctrl-C and the other signal keys as signals. The first call saves the terminal's
// mode, which is put back at the process's normal end. 0, or a Win32 error (6 no terminal).
ORV_EXPORT uint32_t hostTerminalRaw(bool signals);
// Puts back the saved mode now (nothing when the mode was never changed).
ORV_EXPORT void hostTerminalRestore();
// Reads what is waiting, up to size bytes, waiting up to timeoutMs for the first one
// (-1 for ever, 0 poll). Returns the count, 0 after the time-out, -1 at end of input or on
// an error.
ORV_EXPORT int hostTerminalRead(uint8_t* buffer, size_t size, int64_t timeoutMs);
// Writes all of the bytes to standard output. 0, or a Win32 error.
ORV_EXPORT uint32_t hostTerminalWrite(const void* bytes, size_t size);
// Rows and columns of the terminal on standard output (or input); false when unknown.
ORV_EXPORT bool hostTerminalSize(uint16_t* rows, uint16_t* columns);
