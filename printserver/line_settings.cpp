// The registry's line settings (see line_settings.h).
#include "printserver/line_settings.h"

#include <cstdio>

#include "host/registry.h"
#include "printserver/printer_trace.h"

namespace {

// Reads the serial line settings of a port from its registry key, starting from the defaults and
// replacing all four values once the key exists.
constexpr const char* ROOT = "HKEY_CLASSES_ROOT";

uint32_t readNumber(const char* key, const char* name) {
  uint32_t value = 0, type = 0, size = sizeof value;
  // A value of another type or size gives 0 as a missing one does, so callers cannot tell either
  // from a stored 0.
  if (hostRegGetValue(ROOT, key, name, &type, &value, &size) != 0 || type != HOST_REG_DWORD ||
      size != sizeof value)
    return 0;
  return value;
}

}  // namespace

bool findRegistrySetup(unsigned port, LineSettings* settings) {
  traceLine("findRegistrySetup - Begin");
  *settings = LineSettings{};
  settings->comPort = port;
  // The fixed part takes 34 characters and a 32-bit number at most 10, so 64 bytes hold the name
  // and its terminator.
  char key[64];
  std::snprintf(key, sizeof key, "QEX_SBCS_FINANCE_PRINTERS\\PRINTER_%u", port);
  bool found = hostRegKeyExists(ROOT, key);
  if (!found) {
    traceLine("findRegistrySetup : Unable to Open NT Registery");
  } else {
    settings->codePage = readNumber(key, "CodePage");
    settings->baudRate = readNumber(key, "BaudRate");
    settings->stopBits = readNumber(key, "StopBits");
    settings->comPort = readNumber(key, "ComPort");
  }
  traceLine("findRegistrySetup : CodePage - %u, BaudRate - %u", settings->codePage, settings->baudRate);
  traceLine("findRegistrySetup : StopBits - %u, ComPort - %u", settings->stopBits, settings->comPort);
  traceLine("findRegistrySetup - End");
  return found;
}
