// The namespace's process table. Every attached process holds a slot with its OS pid and a
// 16-bit platform process id unique among the live processes of the workstation. A slot is
// alive while its process holds an OFD lock on the slot's byte of the control file, so
// liveness is exact and immune to OS pid reuse. The OS pid never leaves host/.
#pragma once
#include <cstdint>
#include "host/export.h"

typedef uint16_t HostPid;  // platform process id; 0 is never used

// This process's platform process id (attaches first; 0 when the namespace is unusable).
ORV_EXPORT HostPid hostSelfPid();
// True while the process with that platform id is alive in this namespace. A query only:
// it reaps nothing (hostReapDead does).
ORV_EXPORT bool hostProcessAlive(HostPid pid);
// The OS pid of a live platform process, 0 when there is none. For host/ only.
int hostOsPidOf(HostPid pid);
// The platform id of a live process by OS pid, 0 when it is not attached.
ORV_EXPORT HostPid hostPidOfOsPid(int osPid);
// Platform ids of children. Before it starts a child, a process reserves an id for it and
// names it in the child's environment (HOST_CHILD_PID_VARIABLE=id); the child takes that id
// when it attaches, so the starter knows the child's id at once. A reserved id is nobody
// else's: it is freed by hostReleaseChildPid once the child has ended without attaching,
// when the starter detaches, or when the starter is reaped.
constexpr const char* HOST_CHILD_PID_VARIABLE = "ORV_CHILD_PID";
// 0 when the namespace is unusable or the table is full.
ORV_EXPORT HostPid hostReserveChildPid();
// Ties a reserved id to the child started with it (spawn.h's HostChild).
struct HostChild;
ORV_EXPORT void hostChildPidStarted(HostPid pid, const HostChild* child);
// Frees a reserved id that its child has not taken (child nullptr: the start failed).
ORV_EXPORT void hostReleaseChildPid(HostPid pid, const HostChild* child);
// Program path of a live platform process, as given at its attach ("" when unknown).
ORV_EXPORT bool hostProcessProgram(HostPid pid, char* buffer, uint32_t size);

// Reaping. Each layer that keeps per-process state in shared memory registers a reaper
// under its own bit; reaping a dead slot runs, in the reaping process, every registered
// reaper whose bit the slot has not been reaped for. A reaper returns true once its layer
// holds nothing of the dead process; false leaves the bit clear, so that a later reap (here
// or in another process) runs it again. A slot is freed once every layer known in the
// namespace has reaped it. Reapers run with no host lock held and must be idempotent.
enum HostReaperLayer : uint32_t {
  HOST_REAP_HOST = 1u << 0,      // host objects (always)
  HOST_REAP_PORTABILITY = 1u << 1,
  HOST_REAP_RUNTIME = 1u << 2,
};
typedef bool (*HostReaper)(HostPid dead);
ORV_EXPORT void hostRegisterReaper(uint32_t layerBit, HostReaper reaper);
// Reaps every dead slot now. Runs at attach and whenever a call meets a dead owner.
ORV_EXPORT void hostReapDead();
// Advances whenever a dead process of the namespace has been reaped: a layer that holds
// handles to other processes' objects looks for dead owners among them when it changed.
ORV_EXPORT uint32_t hostReapCount();
