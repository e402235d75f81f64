// The workstation form of the loader: starts the programs of a workstation directory's
// PROGRAMS.LST one at a time (the first is HUB), each as a service, awaiting each start-up
// decision before the next; shows which run; on a stop request asks HUB for the ordered end
// and stops what is left in reverse order (all of them when HUB does not end in time).
// Called by the loader's main with the record and table made and the stop signals set.
#pragma once
#include <string>
#include <vector>

#include "tools/orvload/program_list.h"
#include "tools/orvload/record.h"
#include "tools/orvload/services.h"

// Lines it prints, besides the programs' texts and the decision lines of decisions.h:
//   "running: NAME..."            every program that loaded, once all have their result
//   "not started: NAME..."        those that did not (after "running:")
//   "Ctrl-C stops the workstation"
//   "NAME ended, exit code N"     a program that ends on its own while the workstation runs
//   "stopping the workstation through HUB"  the stop request "ES" to HUB, which ends its
//                                 servers last started first and then itself
//   "NAME ended, exit code N"     each program that ended with it, last started first
//   "stopping NAME"               for each program still running, last started first
//   "workstation stopped"
// A first program that does not load ends the start: what was started is stopped.
// Exit code: 0 when every program loaded and each ended with 0 after the stop;
// the first program's failure code when it failed (1 when that is not 1..255); else 1.
int runWorkstation(LoaderSide* loader, ServiceTable* table, const std::string& directory,
                   const std::vector<ListedProgram>& programs);
