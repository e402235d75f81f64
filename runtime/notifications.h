// Window notifications: a window process hands the library a wait list with "SP", and a
// thread of the library sends the window a message each time an item of it is ready; "QE"
// fetches the last item reported, "TP" takes items off or ends the notifications. The three
// run under their group mutex; the table has a lock of its own that the threads share.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

uint16_t setNotificationFunction(CPRB* block, RequestControl* control);    // "SP"
uint16_t queryNotificationFunction(CPRB* block, RequestControl* control);  // "QE"
uint16_t takeNotificationFunction(CPRB* block, RequestControl* control);   // "TP"

// Frees every notification entry and its list (sign-off teardown); each entry's thread
// then ends by itself.
void notificationsTeardown();
