// The line settings of a serial printer port, read from the registry stand-in at every open:
// "CodePage", "BaudRate", "StopBits" and "ComPort" under HKEY_CLASSES_ROOT
// "QEX_SBCS_FINANCE_PRINTERS\PRINTER_n". Without the key the defaults hold (437, 9600, 2,
// the port number); a value missing from a present key reads as 0.
#pragma once
#include "printserver/printer_state.h"

// Fills *settings; true when the key was found.
bool findRegistrySetup(unsigned port, LineSettings* settings);
