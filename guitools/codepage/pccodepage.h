// The PC code page of the operator tools: the system's ANSI code page, which the registry
// stand-in keeps where the system keeps it (HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\Nls\CodePage", value "ACP", a decimal string); 1252
// when it is missing or not a number.
#pragma once
#include <cstdint>

constexpr uint32_t DEFAULT_PC_CODE_PAGE = 1252;
constexpr const char* CODE_PAGE_KEY = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";

uint32_t guiPcCodePage();
