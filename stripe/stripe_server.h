// MSREKV, the magnetic-stripe server: one owner at a time (workstation, process, suffix)
// for the reader/encoder, its request table, and a worker thread per read or encode so that
// the loop stays free for busy, abort and status requests. Track data is never traced.
#pragma once
#include <cstdint>

#include "orv/requests.h"

constexpr const char* STRIPE_SERVER_NAME = "MSREKV##";
constexpr unsigned INTAKE_FAILURES_MAX = 20;  // GETREQ32 failures in a row that end the server
constexpr int64_t INTAKE_PAUSE_MS = 50;

// Options and the device probe: 0 or a start-up code.
uint32_t startStripeServer(int argc, char** argv);
// One request between GETREQ32 and RMTRPLY32; returns its 16-bit answer.
uint16_t handleStripeRequest(CPRB* block);
// Until "ES" or a service stop: 0, or the code of a GETREQ32 that kept failing.
int runStripeLoop();
void requestStripeStop();
// One error-log record through the trace client (record class 'T', level " 400"): the
// 8-character source, the two texts and the code in hexadecimal. Any thread may call it.
void stripeErrorLog(const char* source, const char* first, const char* second, uint32_t code);
