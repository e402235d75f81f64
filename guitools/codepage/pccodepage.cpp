// The PC code page read from the registry stand-in.
#include "guitools/codepage/pccodepage.h"

#include <algorithm>
#include <cstdlib>

#include "host/registry.h"

// Reads the ANSI code page as decimal text and falls back to 1252 when the value is absent, of
// another type, without leading digits, zero or above 65535, so callers get a usable number.
uint32_t guiPcCodePage() {
  char text[16] = {};
  uint32_t type = 0, size = sizeof text - 1;
  if (hostRegGetValue("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY, "ACP", &type, text, &size) != 0 || type != HOST_REG_SZ)
    return DEFAULT_PC_CODE_PAGE;
  text[std::min<uint32_t>(size, sizeof text - 1)] = '\0';
  char* end = nullptr;
  unsigned long page = std::strtoul(text, &end, 10);
  if (end == text || page == 0 || page > 65535) return DEFAULT_PC_CODE_PAGE;
  return uint32_t(page);
}
