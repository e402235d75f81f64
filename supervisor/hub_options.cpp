// The supervisor's command line (see hub_options.h).
#include "supervisor/hub_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const char* text, FILE* out) {
  if (!out) return;
  std::fputs(text, out);
  std::fflush(out);
}

bool idFirst(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool idSecond(char c) { return idFirst(c) || c == ' '; }

// At most width characters of the value; a value that is not a number reads as 0.
long valueOf(const char* value, size_t width) {
  // The cut comes before the conversion: "/P:-310" with width 3 reads "-31" and is accepted, while
  // "/C:45" with width 2 reads 45 and is refused.
  std::string text(value, strnlen(value, width));
  return std::strtol(text.c_str(), nullptr, 10);
}

uint32_t takeOption(const char* argument, HubOptions* options, FILE* out) {
  if (argument[0] != '/') return START_BAD_COMMAND_LINE;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
  // A letter of 0 is the end of the string; testing it first keeps argument[2] from being read
  // past that end.
  if (letter == 0 || argument[2] != ':') return START_BAD_COMMAND_LINE;
  const char* value = argument + 3;
  switch (letter) {
    case 'C': {
      long c = valueOf(value, 2);
      if (c < 0 || c > 4) {
        say("CC", out);
        return START_BAD_COMMAND_LINE;
      }
      options->optionC = static_cast<uint32_t>(c);
      return 0;
    }
    case 'P': {
      long p = valueOf(value, 3);
      if (p < -31 || p > 31) {
        say(p < -31 ? "\nP1\n" : "\nP2\n", out);
        return START_BAD_COMMAND_LINE;
      }
      options->optionP = static_cast<int32_t>(p);
      return 0;
    }
    case 'T': {
      long t = valueOf(value, 2);
      // Zero is refused here, so a value that is not a number gives 80, whereas /C: and /P: take
      // it as 0. Trace level 0 comes from leaving /T: out.
      if (t < 1 || t > 4) return START_BAD_COMMAND_LINE;
      options->traceLevel = static_cast<uint16_t>(t);
      return 0;
    }
    default:
      return START_BAD_COMMAND_LINE;
  }
}

}  // namespace

uint32_t ParseHubOptions(int argc, char** argv, HubOptions* options, FILE* out) {
  if (argc < 2 || argc > 5) return START_BAD_COMMAND_LINE;
  const char* first = argv[1];
  if (first[0] != '/') return START_BAD_COMMAND_LINE;
  size_t idLength = strlen(first + 1);
  if (idLength > 2) return START_BAD_COMMAND_LINE;
  // With "/" alone first[1] is the end of the string, and idLength catches it below. "/7" becomes
  // "7 ", and "/a1" gives 81 because small letters are refused.
  char id[2] = {first[1], idLength == 2 ? first[2] : ' '};
  if (idLength == 0 || !idFirst(id[0]) || !idSecond(id[1])) return START_BAD_WORKSTATION_ID;
  memcpy(options->workstationId, id, 2);
  // An option may be given twice; the later value stays.
  for (int i = 2; i < argc; ++i)
    if (uint32_t rc = takeOption(argv[i], options, out)) return rc;
  if (out) std::fflush(out);
  return 0;
}
