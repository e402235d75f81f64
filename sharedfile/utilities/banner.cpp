// The banner block: fixed 80-byte slots, printed one a line.
#include <cstdio>

#include "sharedfile/utilities/utilities.h"

namespace {

// The loop in PrintBanner takes its count from this array, so an added line prints by itself; each
// must fit its slot with the terminator.
const char BANNER[][BANNER_SLOT_SIZE] = {
    "ZAVEL Branch Workstation Platform - Version 4.0",
    "Copyright holders reserve all rights to this program.",
    "Use of this program is subject to the terms of its licence.",
    "ZAVEL is a trademark of its owner.",
    "Other product names may be trademarks of their owners.",
};

}  // namespace

void PrintBanner() {
  for (const char* slot : BANNER) std::printf("\n%s", slot);
  std::printf("\n");
}

void ShowBanner() {
  PrintBanner();
  // Leaves a blank line after the banner.
  std::printf("\r\n");
}
