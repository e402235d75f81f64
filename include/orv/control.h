/* The control-program calls of ORVMAP, all of them: memory, semaphores and timers, queues,
 * threads, processes and exit lists, the console and the window message queue, files,
 * directories, search and serial control, code pages, modules, system information, date
 * and time. */
#ifndef ORV_CONTROL_H
#define ORV_CONTROL_H

#include "orv/codepages.h"
#include "orv/console.h"
#include "orv/files.h"
#include "orv/memory.h"
#include "orv/modules.h"
#include "orv/queues.h"
#include "orv/semaphores.h"
#include "orv/serial.h"
#include "orv/system.h"
#include "orv/threads.h"
#include "orv/winqueue.h"

#endif
