// Jobs on a CUPS print server, the branch's ordinary printers: the server is the one of the
// environment (CUPS_SERVER, client.conf, else the local one), the default queue the user's
// (LPDEST, PRINTER, lpoptions, else the server's). A job is one document streamed as it
// comes; one that never got a byte is cancelled at its end, so nothing empty prints.
// Calls return 0 or the nonzero IPP or HTTP status that refused them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Document formats as CUPS names them.
constexpr const char* PRINT_FORMAT_RAW = "application/vnd.cups-raw";
constexpr const char* PRINT_FORMAT_PDF = "application/pdf";
// No such queue on the server, or none is the default.
constexpr uint32_t PRINT_NO_QUEUE = 0x0406;  // IPP's not-found

struct PrintJob {
  void* connection = nullptr;  // the job's own connection to the server
  int id = 0;
  std::string queue;
  std::string title;
  std::string format;
  bool documentStarted = false;
};

// The user's default queue into *name: 0, or PRINT_NO_QUEUE when there is none.
uint32_t printDefaultQueue(std::string* name);
// A job titled title on queue; its document, of format, begins with the first write.
uint32_t printJobStart(PrintJob* job, const std::string& queue, const char* title, const char* format);
uint32_t printJobWrite(PrintJob* job, const void* data, size_t length);
// Ends the document, or cancels a job that has none, and closes the connection; the job is
// empty afterwards whatever the result.
uint32_t printJobEnd(PrintJob* job);
bool printJobOpen(const PrintJob& job);
