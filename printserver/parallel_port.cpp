// The port-0 print transaction (see parallel_port.h).
#include "printserver/parallel_port.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstring>

#include "host/print_jobs.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"

namespace {

constexpr uint16_t REPLY_U2 = replyCode('U', '2'), REPLY_U4 = replyCode('U', '4'),
                   REPLY_U5 = replyCode('U', '5');
constexpr double POINTS_PER_INCH = 72;
constexpr double PAGE_WIDTH = 8.5 * POINTS_PER_INCH, PAGE_HEIGHT = 11 * POINTS_PER_INCH;
constexpr double LINE_X = 10;

// One record, cleared at every start.
struct PortZero {
  FILE* stream = nullptr;
  bool textMode = false;  // "w": a CR before every LF, as the text mode of the stream would
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double lineHeight = 0;  // in 300-dpi units
  unsigned pages = 0;
  PrintJob job;          // the CUPS job of a network printer
  std::string pending;   // PDF bytes the drawing gave that have not gone to the job yet
  uint32_t jobError = 0;
};

PortZero portZero;

bool documentMode() {
  const ServerOptions& o = printerServer().options;
  return o.networkPrinter && !o.raw;
}

bool spooled() {
  const ServerOptions& o = printerServer().options;
  return o.networkPrinter && o.printQueue;
}

// The drawing's output waits here until a page is done: a document that never got a page
// is cancelled rather than printed blank.
cairo_status_t keepDocumentBytes(void*, const unsigned char* data, unsigned int length) {
  portZero.pending.append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

uint16_t sendDocumentBytes() {
  if (portZero.jobError) return REPLY_U2;
  if (portZero.pending.empty()) return 0;
  portZero.jobError = printJobWrite(&portZero.job, portZero.pending.data(), portZero.pending.size());
  portZero.pending.clear();
  if (portZero.jobError) traceLine("usPrintGdi : Job Write Fail %d", int(portZero.jobError));
  return portZero.jobError ? REPLY_U2 : 0;
}

std::string sinkPath() {
  if (!parallelSinkPath().empty()) return parallelSinkPath();
  return documentMode() ? DOCUMENT_DEFAULT_SINK : PARALLEL_DEFAULT_SINK;
}

uint16_t startStream() {
  const ServerOptions& o = printerServer().options;
  std::string path = sinkPath();
  // A device or FIFO is written in place, a file is begun again.
  portZero.stream = std::fopen(path.c_str(), "wb");
  portZero.textMode = o.parallelAttached && !o.raw;
  if (!portZero.stream) {
    traceLine("usStartPPrnTrans : Unable to open the Parallel Printer");
    return REPLY_U2;
  }
  return 0;
}

// The transaction's CUPS job. A queue that is gone answers noQueueCode, any other refusal
// "U2"; each is traced with the text of its mode.
struct JobStart {
  const char* title;
  const char* format;
  const char* noQueueText;
  uint16_t noQueueCode;
  const char* refusedText;
};
constexpr JobStart SPOOLER_JOB = {"ZavEl Document", PRINT_FORMAT_RAW, "usStartPPrnTrans : Open Spooler Fail",
                                  REPLY_U2, "usStartPPrnTrans : Start (Splr) Document Failed"};
constexpr JobStart DOCUMENT_JOB = {"ZavEL Document", PRINT_FORMAT_PDF, "usStartPPrnTrans : No device context!",
                                   REPLY_U4, "usStartPPrnTrans : Unable to Start Doc!"};

uint16_t startJob(const JobStart& kind) {
  uint32_t rc = printJobStart(&portZero.job, parallelQueueName(), kind.title, kind.format);
  if (rc == 0) return 0;
  bool gone = rc == PRINT_NO_QUEUE;
  traceLine("%s %d", gone ? kind.noQueueText : kind.refusedText, int(rc));
  return gone ? kind.noQueueCode : REPLY_U2;
}

// The document's surface: the PDF file of the sink, or a CUPS job; null with *refused set.
cairo_surface_t* createDocumentSurface(uint16_t* refused) {
  if (!spooled()) return cairo_pdf_surface_create(sinkPath().c_str(), PAGE_WIDTH, PAGE_HEIGHT);
  if ((*refused = startJob(DOCUMENT_JOB)) != 0) return nullptr;
  return cairo_pdf_surface_create_for_stream(keepDocumentBytes, nullptr, PAGE_WIDTH, PAGE_HEIGHT);
}

uint16_t startDocument() {
  uint16_t refused = 0;
  cairo_surface_t* surface = createDocumentSurface(&refused);
  if (!surface) return refused;
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    traceLine("usStartPPrnTrans : No device context! %d", int(cairo_surface_status(surface)));
    cairo_surface_destroy(surface);
    return REPLY_U4;
  }
  cairo_t* cr = cairo_create(surface);
  // Drawn in 300-dpi units, as the printer's device context counts them.
  cairo_scale(cr, POINTS_PER_INCH / DOCUMENT_DPI, POINTS_PER_INCH / DOCUMENT_DPI);
  cairo_select_font_face(cr, "Courier", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, DOCUMENT_FONT_POINTS * DOCUMENT_DPI / POINTS_PER_INCH);
  cairo_font_extents_t extents;
  cairo_font_extents(cr, &extents);
  portZero.surface = surface;
  portZero.cr = cr;
  // The text height; the face's own line gap stands for the external leading.
  portZero.lineHeight = extents.height;
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS || portZero.lineHeight <= 0) {
    traceLine("usStartPPrnTrans : Unable to Start Doc! %d", int(cairo_status(cr)));
    return REPLY_U2;
  }
  return 0;
}

uint16_t startTransaction() {
  uint16_t ended = endParallelTransaction();  // a transaction is never left behind
  if (ended) traceLine("usStartPPrnTrans : Earlier transaction ended with %2.2x", ended);
  portZero = PortZero{};
  if (documentMode()) return startDocument();
  return spooled() ? startJob(SPOOLER_JOB) : startStream();
}

uint16_t endTransaction() { return endParallelTransaction(); }

uint16_t printStream(const uint8_t* data, size_t length) {
  traceLine("printStream : Begin");
  if (!portZero.stream) {
    traceLine("printStream : Error No LPT resources");
    return REPLY_U2;
  }
  size_t printed = 0;
  for (size_t i = 0; i < length; ++i) {
    if (portZero.textMode && data[i] == '\n' && std::fputc('\r', portZero.stream) == EOF) break;
    if (std::fputc(data[i], portZero.stream) == EOF) break;
    ++printed;
  }
  bool flushed = std::fflush(portZero.stream) == 0;
  traceLine("printStream : Mode %s Number of bytes in buffer = %2.2x printed = %2.2x",
            portZero.textMode ? "w" : "wb", unsigned(length), unsigned(printed));
  traceLine("printStream : End");
  if (printed < length || !flushed) {
    traceLine("printStream : Error putting data to print buffer");
    return REPLY_U4;
  }
  return 0;
}

uint16_t printSpooler(const uint8_t* data, size_t length) {
  traceLine("usPrintSplr - Begin");
  uint16_t rc = 0;
  if (!printJobOpen(portZero.job)) {
    rc = REPLY_U2;
  } else if (uint32_t written = printJobWrite(&portZero.job, data, length)) {
    traceLine("usPrintSplr : Write Fail %d", int(written));
    rc = REPLY_U2;
  } else {
    traceLine("usPrintSplr : Write Ok");
  }
  traceLine("usPrintSplr : End");
  return rc;
}

void endPage() {
  cairo_show_page(portZero.cr);
  ++portZero.pages;
  if (spooled()) sendDocumentBytes();
}

uint16_t printDocument(const uint8_t* data, size_t length) {
  traceLine("usPrintGdi - Begin");
  if (!portZero.cr) return REPLY_U2;
  traceLine("usPrintGdi : Into print_buffer");
  // Cairo draws UTF-8: bytes above 0x7F are taken as Latin-1, control bytes as blanks.
  char line[2 * DOCUMENT_LINE_MAX + 1];
  unsigned k = 0;
  bool drawn = false;
  size_t at = 0;
  while (at < length) {
    size_t n = 0;
    for (unsigned characters = 0; at < length && data[at] != '\n' && characters < DOCUMENT_LINE_MAX; ++at) {
      uint8_t c = data[at];
      if (c == '\r') continue;
      ++characters;
      if (c < 0x20 || c == 0x7F) {
        line[n++] = ' ';
      } else if (c < 0x80) {
        line[n++] = char(c);
      } else {
        line[n++] = char(0xC0 | (c >> 6));
        line[n++] = char(0x80 | (c & 0x3F));
      }
    }
    if (at < length && data[at] == '\n') ++at;
    line[n] = 0;
    // Text drawn at its baseline: the line's top at k x line height.
    cairo_font_extents_t extents;
    cairo_font_extents(portZero.cr, &extents);
    cairo_move_to(portZero.cr, LINE_X, k * portZero.lineHeight + extents.ascent);
    cairo_show_text(portZero.cr, line);
    drawn = true;
    if ((k + 1) * portZero.lineHeight > DOCUMENT_PAGE_RULE) {
      endPage();
      drawn = false;
      k = 0;
    } else {
      ++k;
    }
  }
  if (drawn) endPage();
  if (portZero.jobError) return REPLY_U2;
  return cairo_status(portZero.cr) == CAIRO_STATUS_SUCCESS ? 0 : REPLY_U2;
}

}  // namespace

ParallelTransaction& parallelTransaction() {
  static ParallelTransaction transaction{startTransaction, endTransaction};
  return transaction;
}

std::string& parallelSinkPath() {
  static std::string path;
  return path;
}

uint16_t printParallel(const uint8_t* data, size_t length) {
  PrinterServer& s = printerServer();
  traceLine("printParallel - Begin");
  // Checked before the copy: the buffer holds the factor's units and no more.
  if (!s.buffers[0] || length > s.bufferSize || (length && !data)) {
    traceLine("printParallel : Data length %x beyond the buffer", unsigned(length));
    return REPLY_P2;
  }
  if (length) std::memcpy(s.buffers[0], data, length);
  traceLine("printParallel : Bytes copied to Printer Buffer = %2x", unsigned(length));
  traceLine("printFpr : Contents of Print Buffer");
  traceMaskedBlock(uint16_t(length));
  uint16_t rc;
  if (documentMode()) {
    traceLine("printParallel : GDI Print on Network Prn (Raw = false)");
    rc = printDocument(s.buffers[0], length);
  } else {
    traceLine(s.options.networkPrinter ? "printParallel : Spooler Print on Network Prn (Raw = true)"
                                       : "printParallel : Stream data to Lpt1 in Binary Mode ( Raw = true )");
    rc = spooled() ? printSpooler(s.buffers[0], length) : printStream(s.buffers[0], length);
  }
  traceLine("printParallel : Finished Error Detected = %2.2x", rc);
  return rc;
}

uint16_t endParallelTransaction() {
  uint16_t rc = 0;
  if (portZero.stream && std::fclose(portZero.stream) != 0) {
    traceLine("bEndPPrnTransaction :  flushing/closing print buffer");
    rc = REPLY_U5;
  }
  portZero.stream = nullptr;
  if (portZero.cr) {
    cairo_destroy(portZero.cr);
    cairo_surface_finish(portZero.surface);
    if (cairo_surface_status(portZero.surface) != CAIRO_STATUS_SUCCESS) rc = REPLY_U5;
    cairo_surface_destroy(portZero.surface);
    // The document's tail goes to a job only after a page; without one the job is dropped.
    if (portZero.pages && sendDocumentBytes()) rc = REPLY_U5;
  }
  portZero.cr = nullptr;
  portZero.surface = nullptr;
  portZero.pending.clear();
  if (printJobOpen(portZero.job)) {
    if (uint32_t ended = printJobEnd(&portZero.job)) {
      traceLine("bEndPPrnTransaction :  Job not ended %d", int(ended));
      rc = REPLY_U5;
    }
  }
  return rc;
}

std::string& parallelQueueName() {
  static std::string name;
  return name;
}

uint32_t obtainPrinterName() {
  const ServerOptions& o = printerServer().options;
  if (!o.networkPrinter || !o.printQueue || !parallelQueueName().empty()) return 0;
  if (printDefaultQueue(&parallelQueueName()) != 0) {
    parallelQueueName().clear();
    return START_NO_PRINTER_NAME;
  }
  traceLine("ObtainPrnSetting : Printer Name is %s", parallelQueueName().c_str());
  return 0;
}

void releaseDocumentFonts() {
  if (portZero.cr) return;
  cairo_debug_reset_static_data();
  FcFini();
}

unsigned parallelDocumentPages() { return portZero.pages; }
