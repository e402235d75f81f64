// Ports, workstations and sessions: "OP" assigns and opens the caller's port and begins the
// device transaction, "CL" ends it and closes the port; the supervisor's "IN", "ES", "&&"
// and "**"; and the release at the end of the server. Handlers run on the request loop's
// thread with printerServer().block, callerRow and port set by the dispatcher.
#pragma once
#include <cstdint>

// Begins tried while the printer answers that its power-on reset is not finished, 5 s apart.
constexpr unsigned POWER_ON_BEGIN_TRIES = 3;
constexpr int64_t POWER_ON_WAIT_MS = 5000;

uint16_t OP_request();
uint16_t CL_request();
uint16_t IN_request();
uint16_t ES_request();
uint16_t AM_request();
uint16_t AS_request();

uint16_t openFinancialPrinter(unsigned port, uint16_t row);
void closeFinancialPrinter(uint16_t row);
uint16_t doBeginTransaction(unsigned port);
bool isPrinterActive(unsigned port);
// Closes the devices of all rows and releases the buffers and the form table, once.
void endPrinterServer();
// True when the block comes from the supervisor ("HUB     ").
bool fromSupervisor();
