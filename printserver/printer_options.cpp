// The option table (see printer_options.h).
#include "printserver/printer_options.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "printserver/parallel_port.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"

namespace {

using Setter = bool (*)(ServerOptions&, const char* value);

struct OptionRow {
  const char* option;
  unsigned compareLength;
  Setter set;
  const char* traceText;
};

bool traceOn(ServerOptions& o, const char*) {
  o.trace = true;
  traceCreate();
  return true;
}
bool performance(ServerOptions& o, const char*) { return o.performance = true; }
bool network(ServerOptions& o, const char*) {
  o.networkPrinter = true;
  o.parallelAttached = false;
  return true;
}
bool raw(ServerOptions& o, const char*) { return o.raw = true; }
// The decimal number after "/K:"; above 9 it is 9. No number or 0 is refused.
bool bufferFactor(ServerOptions& o, const char* value) {
  unsigned factor = 0;
  for (const char* c = value; std::isdigit(static_cast<unsigned char>(*c)) && factor <= BUFFER_FACTOR_MAX; ++c)
    factor = factor * 10 + unsigned(*c - '0');
  if (factor == 0) return false;
  o.bufferFactor = factor > BUFFER_FACTOR_MAX ? BUFFER_FACTOR_MAX : factor;
  return true;
}
bool alternateEod(ServerOptions& o, const char*) { return o.alternateEod = true; }
bool tiverno(ServerOptions& o, const char*) { return o.tiverno = true; }
bool posPrinter(ServerOptions& o, const char*) { return o.posPrinter = true; }
bool topaRems(ServerOptions& o, const char*) { return o.topaRems = true; }
bool noAutoNewLine(ServerOptions& o, const char*) { return o.noAutoNewLine = true; }
// The port-0 sink: a device, FIFO or file for the stream, the PDF file for the document.
bool sinkPath(ServerOptions&, const char* value) {
  parallelSinkPath() = value;
  return true;
}

// A network printer that is a CUPS queue: the one named after "/C:", else the default.
bool printQueue(ServerOptions& o, const char* value) {
  o.printQueue = true;
  parallelQueueName() = value;
  return true;
}

const OptionRow OPTION_TABLE[] = {
    {"/D", 2, traceOn, "decodeArguments : Turn Trace On"},
    {"/T", 2, traceOn, "decodeArguments : Turn Trace On"},
    {"/P", 2, performance, "decodeArguments : Turn Performance On"},
    {"/N", 2, network, "decodeArguments : Network Attached Ptr"},
    {"/R", 2, raw, "decodeArguments : Do Not Parse Data"},
    {"/K:", 3, bufferFactor, "decodeArguments : Change Buffer Size"},
    {"/L1", 3, alternateEod, "decodeArguments : Set alternate EOD Rtns"},
    {"/TIVERNO", 8, tiverno, "decodeArguments : Tiverno Mods"},
    {"/QEXP830", 8, posPrinter, "decodeArguments : P830 Printer Mods"},
    {"/X", 2, topaRems, "decodeArguments : TOPA Rems Decode Rule"},
    {"/S", 2, noAutoNewLine, "decodeArguments : No AutoNl at Eob"},
    {"/F:", 3, sinkPath, "decodeArguments : Port 0 Output"},
    {"/C", 2, printQueue, "decodeArguments : Print Through CUPS"},
};

}  // namespace

uint32_t decodeArguments(int argc, char** argv) {
  ServerOptions& options = printerServer().options;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // The longest matching row wins: "/TIVERNO" would otherwise always be taken as "/T".
    const OptionRow* found = nullptr;
    for (const OptionRow& row : OPTION_TABLE) {
      if (strncasecmp(argument, row.option, row.compareLength) != 0) continue;
      if (!found || row.compareLength > found->compareLength) found = &row;
    }
    if (found) {
      const OptionRow& row = *found;
      // The trace text goes after the setter only for the rows that turn the trace on.
      if (row.set != traceOn) traceLine("%s", row.traceText);
      const char* value = std::strlen(argument) > 3 ? argument + 3 : "";
      if (!row.set(options, value)) {
        traceLine("decodeArguments : Option refused '%s'", argument);
        return START_BAD_BUFFER_FACTOR;
      }
      if (row.set == traceOn) traceLine("%s", row.traceText);
    }
  }
  return 0;
}
