/* The control-program calls of ORVMAP, all of them: memory, semaphores and timers, queues,
 * threads, processes and exit lists, the console and the window message queue. */
#ifndef ORV_CONTROL_H
#define ORV_CONTROL_H

#include "orv/console.h"
#include "orv/memory.h"
#include "orv/queues.h"
#include "orv/semaphores.h"
#include "orv/threads.h"
#include "orv/winqueue.h"

#endif
