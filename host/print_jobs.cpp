// CUPS print jobs (see print_jobs.h).
#include "host/print_jobs.h"

#include <cups/cups.h>

namespace {

http_t* connectionOf(const PrintJob& job) { return static_cast<http_t*>(job.connection); }

// For use after a failed call. IPP_STATUS_OK is 0, which callers would take for success, so it is
// replaced by an internal error.
uint32_t lastStatus() {
  ipp_status_t status = cupsLastError();
  return status == IPP_STATUS_OK ? uint32_t(IPP_STATUS_ERROR_INTERNAL) : uint32_t(status);
}

// Resetting every field makes a second call harmless and leaves the null connection that marks a
// job as not open.
void closeJob(PrintJob* job) {
  if (job->connection) httpClose(connectionOf(*job));
  *job = PrintJob{};
}

}  // namespace

uint32_t printDefaultQueue(std::string* name) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!dest) return PRINT_NO_QUEUE;
  *name = dest->name;
  // Frees the name too, which is why it is copied first.
  cupsFreeDests(1, dest);
  return name->empty() ? PRINT_NO_QUEUE : 0;
}

uint32_t printJobStart(PrintJob* job, const std::string& queue, const char* title, const char* format) {
  closeJob(job);
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr);
  if (!http) return uint32_t(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE);
  // Stored at once, so that closeJob releases the connection on the failures below.
  job->connection = http;
  // Only checks that the queue exists; the job itself is created by queue name.
  cups_dest_t* dest = cupsGetNamedDest(http, queue.c_str(), nullptr);
  if (!dest) {
    closeJob(job);
    return PRINT_NO_QUEUE;
  }
  cupsFreeDests(1, dest);
  int id = cupsCreateJob(http, queue.c_str(), title, 0, nullptr);
  if (id <= 0) {
    // Read before closeJob, while the last error is still that of cupsCreateJob.
    uint32_t rc = lastStatus();
    closeJob(job);
    return rc;
  }
  job->id = id;
  job->queue = queue;
  job->title = title;
  job->format = format;
  return 0;
}

uint32_t printJobWrite(PrintJob* job, const void* data, size_t length) {
  http_t* http = connectionOf(*job);
  if (!http) return uint32_t(IPP_STATUS_ERROR_NOT_FOUND);
  // Returns before the document starts, so a job given only empty writes is still cancelled by
  // printJobEnd.
  if (length == 0) return 0;
  if (!job->documentStarted) {
    http_status_t started = cupsStartDocument(http, job->queue.c_str(), job->id, job->title.c_str(),
                                              job->format.c_str(), 1);
    // HTTP_STATUS_CONTINUE means the server is ready for data. On any other status documentStarted
    // stays false, so the next write tries again and printJobEnd cancels.
    if (started != HTTP_STATUS_CONTINUE) return uint32_t(started);
    job->documentStarted = true;
  }
  http_status_t written = cupsWriteRequestData(http, static_cast<const char*>(data), length);
  return written == HTTP_STATUS_CONTINUE ? 0 : uint32_t(written);
}

uint32_t printJobEnd(PrintJob* job) {
  http_t* http = connectionOf(*job);
  if (!http) return uint32_t(IPP_STATUS_ERROR_NOT_FOUND);
  uint32_t rc = 0;
  if (job->documentStarted) {
    ipp_status_t status = cupsFinishDocument(http, job->queue.c_str());
    // IPP has several success codes, up to this one; a job accepted with ignored attributes (1),
    // for example, still gives 0.
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) rc = uint32_t(status);
  } else {
    ipp_status_t status = cupsCancelJob2(http, job->queue.c_str(), job->id, 0);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) rc = uint32_t(status);
  }
  // Comes last because finishing and cancelling both need the connection; it runs even when they
  // fail.
  closeJob(job);
  return rc;
}

bool printJobOpen(const PrintJob& job) { return job.connection != nullptr; }
