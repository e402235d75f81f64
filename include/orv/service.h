/* The service wrapper linked into a server program (library orvservice): it owns the
 * program's entry point, runs the program as a service of the loader or, started by hand,
 * as a console program, and calls the two hooks the program supplies. */
#ifndef ORV_SERVICE_H
#define ORV_SERVICE_H

#include "orv/abi.h"

ORV_BEGIN_DECLS

/* The program's work, given the command line; its result is the program's exit code. */
int ServerMain(int argc, char** argv);
/* Runs on the wrapper's control thread while ServerMain runs, when the service is asked to
 * stop: it must only tell the program's own loop to end. */
void ServiceStop(void);

ORV_END_DECLS

#endif
