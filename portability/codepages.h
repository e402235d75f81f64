// Code pages and country information of ORVMAP: the process's code pages, the translation
// between host and PC code pages through the shared tables (codepages/tables.h), the
// country record from the user's locale, the double-byte ranges and case mapping. The OEM
// code page is the registry value "OEMCP" of the code-page key (437 without it). The
// records and calls are the public ones (orv/codepages.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/codepages.h"

constexpr const char* CODE_PAGE_KEY = "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\NLS\\CODEPAGE";
constexpr uint32_t DEFAULT_OEM_CODE_PAGE = 437;

// The OEM code page of the system.
uint32_t oemCodePage();
