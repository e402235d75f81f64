// The service wrapper linked into every server program: it owns the entry point, runs the
// program as a service of orvload or as a console program, and ties the service's state to
// the loader's start-up decision. The program supplies ServerMain and ServiceStop.
//
// orvload starts a program as a service by setting ORV_SERVICE to its service name (the
// program's file name cut at its first '.'); a stop request is SIGTERM, which the wrapper
// turns into a ServiceStop call on its own control thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include "orv/service.h"

constexpr const char* SERVICE_MODE_VARIABLE = "ORV_SERVICE";

// Service states, numbered as the service manager numbers them.
constexpr uint32_t SERVICE_STATE_STOPPED = 1;
constexpr uint32_t SERVICE_STATE_START_PENDING = 2;
constexpr uint32_t SERVICE_STATE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_STATE_RUNNING = 4;

constexpr uint32_t SERVICE_TYPE_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// The loader's result that ends the program at once with this exit code.
constexpr uint32_t SERVICE_END_AT_ONCE = 72;

struct ServiceStatus {
  uint32_t serviceType;
  uint32_t currentState;
  uint32_t controlsAccepted;
  uint32_t exitCode;
  uint32_t serviceSpecificExitCode;
  uint32_t checkPoint;
  uint32_t waitHint;
};
static_assert(sizeof(ServiceStatus) == 28);

// The service manager's table "ORVLOADER_SERVICES", which orvload creates: it names each
// service it starts in an entry, and the wrapper of that service writes every status it
// reports there (with its process id). Without the table the reports stay in the process.
constexpr const char* SERVICE_TABLE_NAME = "ORVLOADER_SERVICES";
constexpr uint32_t SERVICE_TABLE_ENTRIES = 32;
constexpr uint32_t SERVICE_NAME_SIZE = 16;

#pragma pack(push, 1)
struct ServiceTableEntry {
  char name[SERVICE_NAME_SIZE];  // zero-filled; "" for a free entry
  uint32_t processId;            // the service's platform process id, 0 before its first report
  ServiceStatus status;
};
#pragma pack(pop)
static_assert(sizeof(ServiceTableEntry) == 48);
static_assert(offsetof(ServiceTableEntry, processId) == 16);
static_assert(offsetof(ServiceTableEntry, status) == 20);

// The hooks of the program, ServerMain and ServiceStop, are declared in orv/service.h.

// The entry point: main calls it. Always 0, except that in service mode the process then
// ends with the service's last exit code.
int ServiceEntry(int argc, char** argv);

// Reports a state. A report never takes the service back to an earlier state (start-pending,
// running, stop-pending, stopped): such a report is dropped. True when reported.
bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
// The last status reported; currentState 0 before the first report.
void ServiceCurrentStatus(ServiceStatus* status);
// True when the program runs as a service of the loader.
bool ServiceModeActive();
// The service name ("HUB" for /x/HUB.bin).
const char* ServiceName();

// The loader record: 0 attached, 1 failed (reported). Detach is done once per attach.
int AttachLoaderRecord();
void DetachLoaderRecord();
