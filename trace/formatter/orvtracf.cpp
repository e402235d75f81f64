// ORVTRACF: lists a trace or log file as text, by default into the file of the same name
// with extension ".FMT".
//   ORVTRACF <tracefile> [/O:<outputfile>] [/H] [/?]
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sharedfile/utilities/utilities.h"
#include "trace/formatter/listing.h"

namespace {

// Turns the command line into one formatListing call and passes its result back as the exit code.
// The first argument is the input and the later ones are options. The input is opened before the
// output, so a missing input leaves no output file created or emptied. Success is reported only
// once the output has been closed, because the close can still fail.
const char* const USAGE =
    "\n"
    "Usage: ORVTRACF <tracefile> [/O:<outputfile>] [/H] [/?]\n\n"
    "where: <tracefile> is the name of the ZAVEL trace/log file to be \n"
    "       formatted \n\n"
    "       <outputfile> is the name of the file to contain the formatted\n"
    "       trace/log. \n"
    "       If the /O: parameter is not specified, the output file will \n"
    "       default to the pathname & filename of the trace/log file \n"
    "       with extension FMT \n\n"
    "       If /H is specified the Parameter and Data fields will be  \n"
    "       formatted in Hex.\n\n";

// Only the leading characters are compared, so "?x" and "/?more" ask for the usage text too.
bool isUsage(const char* arg) {
  return strncasecmp(arg, "?", 1) == 0 || strncasecmp(arg, "/?", 2) == 0 ||
         strncasecmp(arg, "-?", 2) == 0;
}

// The input name with its extension replaced by ".FMT" (or ".FMT" added).
std::string defaultOutput(const std::string& input) {
  size_t dot = input.rfind('.');
  size_t separator = input.find_last_of("/\\");
  // A dot counts only after the last separator: "logs.d/run" becomes "logs.d/run.FMT", and
  // "logs.d/run.trc" gives the same name.
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
    return input.substr(0, dot) + ".FMT";
  return input + ".FMT";
}

}  // namespace

int main(int argc, char** argv) {
  PrintBanner();
  std::printf("\n\n");
  if (argc < 2) {
    std::printf("Error: Name of ZAVEL trace or log file must be specified.\n");
    std::printf("       Enter ORVTRACF ? for help.\n");
    return LISTING_FAILED;
  }
  if (isUsage(argv[1])) {
    std::fputs(USAGE, stdout);
    return 1;
  }
  std::string input = argv[1], output = defaultOutput(input);
  bool hex = false;
  for (int i = 2; i < argc; ++i) {
    if (strncasecmp(argv[i], "/H", 2) == 0) {
      hex = true;
      std::printf("Parameter and Data fields will be formatted in hex\n");
    } else if (strncasecmp(argv[i], "/O:", 3) == 0 && argv[i][3] != '\0') {
      // A bare "/O:" does not get here and leaves the default in place; of several names the last
      // one wins.
      output = argv[i] + 3;
    }
  }
  std::printf("Formatted trace/log will be written to %s\n", output.c_str());
  FILE* in = std::fopen(input.c_str(), "rb");
  if (!in) {
    std::printf("Error: Unable to open trace/log file %s\n", input.c_str());
    return LISTING_FAILED;
  }
  FILE* out = std::fopen(output.c_str(), "w");
  if (!out) {
    std::fclose(in);
    std::printf("Error: Unable to open output file %s\n", output.c_str());
    return LISTING_FAILED;
  }
  int rc = formatListing(in, out, hex);
  std::fclose(in);
  // Buffered text may reach the file only at the close, so a failure here turns a success into
  // LISTING_IO_ERROR; an earlier error code is kept.
  if (std::fclose(out) != 0 && rc == LISTING_OK) {
    std::printf("Error: Error writing formatted trace\n");
    rc = LISTING_IO_ERROR;
  }
  if (rc == LISTING_OK) std::printf("Trace/Log formatted successfully to %s\n", output.c_str());
  return rc;
}
