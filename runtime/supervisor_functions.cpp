// The table of supervisor functions carried out in the caller's process, and the mutexes of
// their groups.
#include "runtime/supervisor_functions.h"

#include "portability/semaphores.h"
#include "runtime/multiwait.h"
#include "runtime/notifications.h"
#include "runtime/numbered_timers.h"
#include "runtime/registered_semaphores.h"
#include "runtime/request_state.h"
#include "runtime/server_table_functions.h"
#include "runtime/signon.h"

namespace {

// Functions of one group never run at once in a process; NONE runs without a mutex.
enum FunctionGroup : int {
  // Starting at -1 makes the next group 0, so the other values index groupMutexes directly:
  // GROUP_STATUS is 3 and "II" runs under groupMutexes[3]. This value must not reach groupMutex,
  // where it would index before the array.
  GROUP_NONE = -1,
  GROUP_READY_SOURCES,
  GROUP_SEMAPHORES,
  GROUP_STOP,
  GROUP_STATUS,
  GROUP_OPTIONS,
  GROUP_NOTIFICATIONS,
  GROUP_ROUTER,
  GROUP_SERVER_LIST,
  GROUP_MANAGER,
  GROUP_TIMERS,
  // Sizes groupMutexes, so a new group goes above it.
  GROUP_COUNT
};

// Keeps the low 16 bits of signOn's result as they are; the sign-off's result goes through
// apiResult instead.
uint16_t runSignOn(CPRB* block, RequestControl*) { return uint16_t(signOn(block)); }
uint16_t runSignOff(CPRB* block, RequestControl*) { return apiResult(signOff(block)); }

struct SupervisorFunctionRow {
  FunctionCode code;
  SupervisorFunction run;
  FunctionGroup group;
};

// Searched from the top for the first row with the block's code, so a second row for the same code
// would not be reached.
const SupervisorFunctionRow SUPERVISOR_FUNCTIONS[] = {
    {FUNCTION_AA, readySourcesFunction, GROUP_READY_SOURCES},
    {FUNCTION_AS, addSemaphoreFunction, GROUP_SEMAPHORES},
    {FUNCTION_CR, changeWorkstationFunction, GROUP_NONE},
    {FUNCTION_DS, dropSemaphoreFunction, GROUP_SEMAPHORES},
    {FUNCTION_EJ, runSignOff, GROUP_NONE},  // the sign-off sequence serialises itself
    {FUNCTION_ES, endServerFunction, GROUP_STOP},
    {FUNCTION_II, serverStatusFunction, GROUP_STATUS},
    {FUNCTION_IN, runSignOn, GROUP_NONE},  // as does the sign-on
    {FUNCTION_LI, networkOptionsFunction, GROUP_OPTIONS},
    {FUNCTION_QE, queryNotificationFunction, GROUP_NOTIFICATIONS},
    {FUNCTION_RT, registerRouterFunction, GROUP_ROUTER},
    {FUNCTION_SI, sendToSupervisor, GROUP_SERVER_LIST},
    {FUNCTION_SP, setNotificationFunction, GROUP_NOTIFICATIONS},
    {FUNCTION_SS, sendToSupervisor, GROUP_MANAGER},
    {FUNCTION_T0, timerFunction, GROUP_TIMERS},
    {FUNCTION_T1, timerFunction, GROUP_TIMERS},
    {FUNCTION_T2, timerFunction, GROUP_TIMERS},
    {FUNCTION_T3, timerFunction, GROUP_TIMERS},
    {FUNCTION_T4, timerFunction, GROUP_TIMERS},
    {FUNCTION_T5, timerFunction, GROUP_TIMERS},
    {FUNCTION_T6, timerFunction, GROUP_TIMERS},
    {FUNCTION_T7, timerFunction, GROUP_TIMERS},
    {FUNCTION_T8, timerFunction, GROUP_TIMERS},
    {FUNCTION_T9, timerFunction, GROUP_TIMERS},
    {FUNCTION_TP, takeNotificationFunction, GROUP_NOTIFICATIONS},
    {FUNCTION_WM, waitFunction, GROUP_NONE},
};

// Made on first use; a creation or request failure ends the process.
HMTX groupMutexes[GROUP_COUNT] = {};

// Returns the handle without owning the mutex; runSupervisorFunction requests it afterwards. The
// guard is thus held only for the lookup, and a long call in one group does not hold up callers of
// another.
HMTX groupMutex(FunctionGroup group) {
  // A static local is initialised once even when threads arrive together. The guard is not in
  // groupMutexes, so closing the group mutexes leaves it usable.
  static HMTX guard = [] {
    HMTX made = 0;
    if (uint32_t rc = DosCreateMutexSem(nullptr, &made, 0, 0)) REQUEST_FATAL(rc);
    return made;
  }();
  if (uint32_t rc = DosRequestMutexSem(guard, SEM_INDEFINITE_WAIT)) REQUEST_FATAL(rc);
  // Zero means not made yet, or closed since. Testing and creating under the guard keeps two
  // threads from making separate mutexes for one group.
  if (groupMutexes[group] == 0)
    if (uint32_t rc = DosCreateMutexSem(nullptr, &groupMutexes[group], 0, 0)) REQUEST_FATAL(rc);
  HMTX mutex = groupMutexes[group];
  DosReleaseMutexSem(guard);
  return mutex;
}

}  // namespace

uint16_t supervisorFunctionNotSupported(CPRB* block, RequestControl*) {
  block->orvservrc = RC_P1;
  return apiResult(RC_P1);
}

uint16_t runSupervisorFunction(CPRB* block, RequestControl* control) {
  for (const SupervisorFunctionRow& row : SUPERVISOR_FUNCTIONS) {
    if (row.code != block->orvfunct) continue;
    // Must come before the lookup, as these rows have no slot in groupMutexes.
    if (row.group == GROUP_NONE) return row.run(block, control);
    HMTX mutex = groupMutex(row.group);
    if (uint32_t rc = DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT)) REQUEST_FATAL(rc);
    uint16_t result = row.run(block, control);
    DosReleaseMutexSem(mutex);
    return result;
  }
  return supervisorFunctionNotSupported(block, control);
}

void closeSupervisorFunctionMutexes() {
  for (HMTX& mutex : groupMutexes) {
    if (mutex == 0) continue;
    DosReleaseMutexSem(mutex);  // in case this thread ends holding it
    DosCloseMutexSem(mutex);
    // Zero makes groupMutex create a new one at the next use instead of returning the closed
    // handle.
    mutex = 0;
  }
}
