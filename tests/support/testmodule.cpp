// A module for the module tests: loaded by name, its procedures found and called.
#include "host/export.h"

extern "C" ORV_EXPORT int TestModuleAdd(int a, int b) { return a + b; }
extern "C" ORV_EXPORT int TestModuleAnswer() { return 42; }
