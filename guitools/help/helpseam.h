// The one road by which the GUI tools open their help: a tool's help is an HTML file
// shipped beside it ("help/<tool>.html" under the directory of the program), shown at
// the anchor of a context number ("#<context>") by the desktop's URL handler. Tests put
// a recorder in place of the desktop and read what the seam was asked.
#pragma once
#include <cstdint>
#include <string>

struct HelpRequest {
  std::string tool;     // the tool's name, as its help file is named
  uint32_t context;     // the help context of the control or command
  std::string url;      // what would be handed to the desktop
};

// Returns true when the help was shown. nullptr puts the desktop's handler back.
using HelpOpener = bool (*)(const HelpRequest& request);
void helpSetOpener(HelpOpener opener);

// The URL of a tool's help at a context; the directory defaults to the program's own.
std::string helpUrl(const char* tool, uint32_t context, const char* directory = nullptr);

// Opens the help; false for a missing tool name or when the opener could not show it.
bool helpShow(const char* tool, uint32_t context);
