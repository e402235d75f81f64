// The switch of a module preloaded into a test workstation's programs: on in the program
// that the environment variable programVariable names, while the file that flagVariable
// names exists.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

inline bool preloadSwitchOn(const char* flagVariable, const char* programVariable) {
  const char* flag = std::getenv(flagVariable);
  const char* program = std::getenv(programVariable);
  return flag && program && std::strcmp(program_invocation_short_name, program) == 0 && access(flag, F_OK) == 0;
}
