/* The whole application interface: the request calls, pool lookups, trace, messages and
 * event log of ORVWINNT, and the control-program calls of ORVMAP. */
#ifndef ORV_ORV_H
#define ORV_ORV_H

#include "orv/control.h"
#include "orv/messages.h"
#include "orv/pool.h"
#include "orv/requests.h"
#include "orv/trace.h"

#endif
