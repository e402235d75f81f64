// The information pool "\SHAREMEM\INFOPOOL.ORV": the one shared record of a workstation's
// platform (server, workstation and alias tables, settings, counters, locks and the 500
// request elements), byte for byte as every process maps it. Layout only; the supervisor
// creates it, the runtime library reads and updates it under poolMutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include "runtime/cprb.h"

constexpr const char* INFOPOOL_NAME = "\\SHAREMEM\\INFOPOOL.ORV";
constexpr const char* SRIUBUFF_NAME = "\\SHAREMEM\\SRIUBUFF.ORV";
constexpr uint32_t INFOPOOL_SIZE = 76989;
constexpr uint32_t SRIUBUFF_SIZE = 65536;

constexpr uint16_t INFOPOOL_SERVERS = 100;
constexpr uint16_t INFOPOOL_WORKSTATIONS = 250;
constexpr uint16_t INFOPOOL_ALIASES = 100;
constexpr uint32_t INFOPOOL_ELEMENTS = 500;
constexpr uint32_t ROUTER_ELEMENT_FIRST = 175;  // elements 0-174 requesters, 175-499 the router
constexpr uint16_t NO_ROUTER = 0xFFFF;

// ServerEntry kind.
constexpr char SERVER_FREE = 0;
constexpr char SERVER_ROUTABLE = 'R';  // found by lookups for routable servers
constexpr char SERVER_LOCAL = 'L';     // found by plain lookups only

// WorkstationEntry route.
constexpr char ROUTE_LAN = 'L';
constexpr char ROUTE_OTHER = 'T';
constexpr char ROUTE_NONE = 'N';

// RequestElement kind.
constexpr uint8_t ELEMENT_REQUEST = 1;
constexpr uint8_t ELEMENT_REPLY = 2;
constexpr uint8_t ELEMENT_ONE_WAY = 3;

// Index in lanOptions of the access-control flag (pool offset 5847).
constexpr uint32_t LAN_OPTION_ACCESS_CONTROL = 1;

#pragma pack(push, 1)

struct ServerEntry {
  char kind;              // SERVER_FREE, SERVER_ROUTABLE, SERVER_LOCAL
  char name[8];           // '#' in a stored name matches any character
  char workstationId[2];
  char platform;          // '4' for this platform's own processes
  uint32_t processId;     // 0 none
  uint8_t link;           // 0 none, 1 own process, 2 served by the server named in target
  uint32_t inputQueue;    // handles in the supervisor's process, 0 none
  uint32_t requestQueue;
  uint8_t state;          // 0 not active, 1 active, 2 registered not yet active
  char type;              // 'R' supervisor, 'S' first server name, 'V' further name, 'A' application
  char target[8];
  char program[8];
};
static_assert(sizeof(ServerEntry) == 43);
static_assert(offsetof(ServerEntry, kind) == 0);
static_assert(offsetof(ServerEntry, name) == 1);
static_assert(offsetof(ServerEntry, workstationId) == 9);
static_assert(offsetof(ServerEntry, platform) == 11);
static_assert(offsetof(ServerEntry, processId) == 12);
static_assert(offsetof(ServerEntry, link) == 16);
static_assert(offsetof(ServerEntry, inputQueue) == 17);
static_assert(offsetof(ServerEntry, requestQueue) == 21);
static_assert(offsetof(ServerEntry, state) == 25);
static_assert(offsetof(ServerEntry, type) == 26);
static_assert(offsetof(ServerEntry, target) == 27);
static_assert(offsetof(ServerEntry, program) == 35);

struct WorkstationEntry {
  char id[2];
  uint16_t level;  // request-block level of that workstation's platform
  uint8_t up;
  char route;      // ROUTE_LAN, ROUTE_OTHER, ROUTE_NONE
};
static_assert(sizeof(WorkstationEntry) == 6);
static_assert(offsetof(WorkstationEntry, id) == 0);
static_assert(offsetof(WorkstationEntry, level) == 2);
static_assert(offsetof(WorkstationEntry, up) == 4);
static_assert(offsetof(WorkstationEntry, route) == 5);

struct AliasEntry {
  uint8_t inUse;
  char name[8];
  char target[8];
  char workstationId[2];  // of the server entry of the same name, 0 none
  char platform;
};
static_assert(sizeof(AliasEntry) == 20);
static_assert(offsetof(AliasEntry, inUse) == 0);
static_assert(offsetof(AliasEntry, name) == 1);
static_assert(offsetof(AliasEntry, target) == 9);
static_assert(offsetof(AliasEntry, workstationId) == 17);
static_assert(offsetof(AliasEntry, platform) == 19);

struct RoutingBlock {
  uint32_t event;          // the element's event semaphore, posted when the reply is there
  uint16_t requesterPid;   // low 16 bits
  uint16_t serverIndex;    // target's entry in the server table
  uint32_t requesterCprb;  // valid in the requester's process only
  uint32_t message;        // request message, or reply message from another workstation
  uint16_t messageLength;
  char targetWorkstation[2];
};
static_assert(sizeof(RoutingBlock) == 20);
static_assert(offsetof(RoutingBlock, event) == 0);
static_assert(offsetof(RoutingBlock, requesterPid) == 4);
static_assert(offsetof(RoutingBlock, serverIndex) == 6);
static_assert(offsetof(RoutingBlock, requesterCprb) == 8);
static_assert(offsetof(RoutingBlock, message) == 12);
static_assert(offsetof(RoutingBlock, messageLength) == 16);
static_assert(offsetof(RoutingBlock, targetWorkstation) == 18);

struct RequestElement {
  CprbImage cprb;          // orvelement names this element; areas point into the message
  uint8_t allocated;
  RoutingBlock routing;
  uint8_t kind;            // ELEMENT_REQUEST, ELEMENT_REPLY, ELEMENT_ONE_WAY
  uint32_t notifyWindow;   // of the requester's ReplyNotification, 0 none
  uint32_t notifyMessage;
  uint32_t allocTime;      // seconds since 1970-01-01
};
static_assert(sizeof(RequestElement) == 138);
static_assert(offsetof(RequestElement, cprb) == 0);
static_assert(offsetof(RequestElement, allocated) == 104);
static_assert(offsetof(RequestElement, routing) == 105);
static_assert(offsetof(RequestElement, kind) == 125);
static_assert(offsetof(RequestElement, notifyWindow) == 126);
static_assert(offsetof(RequestElement, notifyMessage) == 130);
static_assert(offsetof(RequestElement, allocTime) == 134);

struct InfoPool {
  uint32_t poolMutex;
  uint32_t endEvent;       // posted when the supervisor ends
  uint8_t loaded;          // 1 once start-up has completed
  char workstationId[2];
  uint32_t supervisorQueue;
  uint16_t lanRouter;      // server index of "LAN     ", NO_ROUTER none
  uint16_t otherRouter;
  uint16_t sequence;       // advanced under poolMutex
  uint32_t loadStamp;      // seconds since 1970 at creation, unique per load; 0 once ended
  uint16_t activeCount;
  uint16_t serverCapacity;
  ServerEntry servers[INFOPOOL_SERVERS];
  uint16_t workstationCount;
  WorkstationEntry workstations[INFOPOOL_WORKSTATIONS];
  uint16_t defaultTimeout;
  uint8_t wakeChar;
  uint8_t wakeScan;
  uint8_t stopping;
  uint32_t optionC;
  int32_t optionP;
  uint16_t traceLevel;
  uint8_t lanOptions[10];
  uint16_t managerFilter;
  uint8_t managerId[8];
  char managerOptions[10];
  uint32_t elementCount;
  char suffix[8];
  uint32_t routerElementFirst;
  uint32_t nextRouterElement;
  uint32_t nextRequesterElement;
  uint8_t unused1[4];
  uint16_t aliasCount;
  AliasEntry aliases[INFOPOOL_ALIASES];
  uint32_t bufferMutex;    // guards bufferUseCount
  uint32_t bufferUseCount;
  uint8_t bufferReserved;  // always 0
  uint8_t unused2[2];
  uint8_t routerData[6][12];  // the "RT" registration data, in six slots
  RequestElement elements[INFOPOOL_ELEMENTS];
};
static_assert(sizeof(InfoPool) == INFOPOOL_SIZE);
static_assert(offsetof(InfoPool, poolMutex) == 0);
static_assert(offsetof(InfoPool, endEvent) == 4);
static_assert(offsetof(InfoPool, loaded) == 8);
static_assert(offsetof(InfoPool, workstationId) == 9);
static_assert(offsetof(InfoPool, supervisorQueue) == 11);
static_assert(offsetof(InfoPool, lanRouter) == 15);
static_assert(offsetof(InfoPool, otherRouter) == 17);
static_assert(offsetof(InfoPool, sequence) == 19);
static_assert(offsetof(InfoPool, loadStamp) == 21);
static_assert(offsetof(InfoPool, activeCount) == 25);
static_assert(offsetof(InfoPool, serverCapacity) == 27);
static_assert(offsetof(InfoPool, servers) == 29);
static_assert(offsetof(InfoPool, workstationCount) == 4329);
static_assert(offsetof(InfoPool, workstations) == 4331);
static_assert(offsetof(InfoPool, defaultTimeout) == 5831);
static_assert(offsetof(InfoPool, wakeChar) == 5833);
static_assert(offsetof(InfoPool, wakeScan) == 5834);
static_assert(offsetof(InfoPool, stopping) == 5835);
static_assert(offsetof(InfoPool, optionC) == 5836);
static_assert(offsetof(InfoPool, optionP) == 5840);
static_assert(offsetof(InfoPool, traceLevel) == 5844);
static_assert(offsetof(InfoPool, lanOptions) == 5846);
static_assert(offsetof(InfoPool, managerFilter) == 5856);
static_assert(offsetof(InfoPool, managerId) == 5858);
static_assert(offsetof(InfoPool, managerOptions) == 5866);
static_assert(offsetof(InfoPool, elementCount) == 5876);
static_assert(offsetof(InfoPool, suffix) == 5880);
static_assert(offsetof(InfoPool, routerElementFirst) == 5888);
static_assert(offsetof(InfoPool, nextRouterElement) == 5892);
static_assert(offsetof(InfoPool, nextRequesterElement) == 5896);
static_assert(offsetof(InfoPool, unused1) == 5900);
static_assert(offsetof(InfoPool, aliasCount) == 5904);
static_assert(offsetof(InfoPool, aliases) == 5906);
static_assert(offsetof(InfoPool, bufferMutex) == 7906);
static_assert(offsetof(InfoPool, bufferUseCount) == 7910);
static_assert(offsetof(InfoPool, bufferReserved) == 7914);
static_assert(offsetof(InfoPool, unused2) == 7915);
static_assert(offsetof(InfoPool, routerData) == 7917);
static_assert(offsetof(InfoPool, elements) == 7989);

#pragma pack(pop)
