// The bytes of each file orvcfg writes for a description: HUB.CFG, LAN.CFG, RESALIAS.CFG
// and the program list. Pure functions of the description, which the parser has checked.
#pragma once
#include <string>

#include "tools/orvcfg/description.h"

std::string hubConfigImage(const Description& description);
// Every section in order, then "SUFFIX=" and the suffix when one is given: behind the last
// section, where HUB's search from the local section's end finds it and no section's
// search for its start meets it.
std::string networkConfigImage(const Description& description);
std::string aliasConfigImage(const Description& description);
