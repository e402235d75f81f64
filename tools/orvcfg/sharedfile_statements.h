// The statements of a workstation description that describe the shared-file server's
// configuration files (see README, "Shared-file configuration"). Each is checked against
// the limits the server enforces, so orvcfg never writes a set the server would refuse.
#pragma once
#include <string>
#include <vector>

#include "tools/orvcfg/sharedfile_images.h"

// false when words[0] is not one of these statements; otherwise *ok says whether it was
// well formed, and *why names the fault.
bool parseSharedFileStatement(const std::vector<std::string>& words,
                              SharedFileDescription* description, bool* ok, std::string* why);
// The checks that need the whole description (a view's file and index).
bool checkSharedFileDescription(const SharedFileDescription& description, std::string* why);
