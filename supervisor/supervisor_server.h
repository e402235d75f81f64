// The supervisor thread: the server "HUB     " of its workstation. It reads
// "\QUEUES\ZAVEL\HUB.ORV", takes in the processes that register ("IS"), sends each new server
// its "IN", reports the server's start-up result to the loader, announces servers with the
// notices "&&" and "**", and answers its own requests. Only this thread reads its queue.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/infopool.h"

constexpr uint32_t NOTICE_PRIORITY = 15;
constexpr uint32_t INIT_MESSAGE_SIZE = 112;
// The supervisor's exit routine in the exit list: add, order 0x20 (before the runtime's).
constexpr uint32_t SUPERVISOR_EXIT_ACTION = 0x2001;

// The thread's body, started by the start-up; posts "\SEM32\ORVINIT" once the supervisor's
// queue and its own server entry exist. Never returns.
void SupervisorLoop(uintptr_t);

// The end of the platform when the router has ended (and again from the exit list): the
// pool is marked not loaded with no valid stamp, every waiter is woken, and the
// supervisor's queues close.
void EndPlatform();

// The notice "&&" or "**" about an entry of this workstation.
CprbImage NoticeFor(const ServerEntry& entry, FunctionCode code);

// Copies of a notice for every local process that takes them (kind set, active, own link,
// type neither 'R' nor 'V', and not 'A' when excludeApplications).
void Broadcast(const CprbImage& notice, FunctionCode code, bool excludeApplications);
