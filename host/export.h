// Symbol visibility of the platform's shared libraries: everything is hidden unless marked.
#pragma once

#define ORV_EXPORT __attribute__((visibility("default")))
