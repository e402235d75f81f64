// Server "HUBSRVA" of the stop tests (see hub_stop_server.h).
#define HUB_STOP_SERVER_NAME "HUBSRVA"
#include "tests/programs/hub_stop_server.h"
