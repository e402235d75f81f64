// Port 0, the branch's ordinary printer: "OP" starts a transaction, each "WR" prints into
// it, "CL" (also "**" and the stop) ends whatever was started. The sink is chosen at
// start-up: a raw stream to a device or file (the parallel printer: "/dev/usb/lp0", a FIFO,
// a file), raw bytes with "/N /R", or with "/N" alone a text document drawn as PDF at
// 300 dpi; with "/N /C" the raw bytes or the PDF go as one CUPS job per transaction.
// Nothing outlives the transaction; the data never exceeds the port's buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* PARALLEL_DEFAULT_SINK = "LPT1.PRN";
constexpr const char* DOCUMENT_DEFAULT_SINK = "PRR3Q8.PDF";
// The text document: 300 dpi, lines of at most 1,024 characters at x = 10, a new page once
// the next line would pass 3,200.
constexpr double DOCUMENT_DPI = 300;
constexpr unsigned DOCUMENT_LINE_MAX = 1024;
constexpr double DOCUMENT_PAGE_RULE = 3200;
constexpr double DOCUMENT_FONT_POINTS = 12;

struct ParallelTransaction {
  uint16_t (*start)();
  uint16_t (*end)();
};

// The hooks "OP" and "CL" call; replaceable so that a test can make a start fail.
ParallelTransaction& parallelTransaction();
// The sink's path ("/F:"); empty for the default of the mode.
std::string& parallelSinkPath();
// The CUPS queue of a network printer ("/C:"); empty until the start-up finds the default.
std::string& parallelQueueName();
// With "/N /C" and no queue named, the user's default queue: 0, or START_NO_PRINTER_NAME.
constexpr uint32_t START_NO_PRINTER_NAME = 21812;  // the letters "U4"
uint32_t obtainPrinterName();
// "WR" on port 0: 0, "P2" (more data than the buffer holds), "U2", "U4" or "I4".
uint16_t printParallel(const uint8_t* data, size_t length);
// Ends an open transaction (the stop of the server): its result.
uint16_t endParallelTransaction();
// The drawing library's font caches, given back at the server's end once no document is open.
void releaseDocumentFonts();
// Pages drawn into the open document so far (tests).
unsigned parallelDocumentPages();
