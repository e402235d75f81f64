// "SP", "QE", "TP": window notifications and their threads.
#include "runtime/notifications.h"

#include "runtime/supervisor_functions.h"

uint16_t setNotificationFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint16_t queryNotificationFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint16_t takeNotificationFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

void notificationsTeardown() {}
