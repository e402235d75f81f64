// Inside ORVUTILS: its module (which holds dialog 500), the about box's procedure, and the
// font chooser behind UserSelectFont.
#pragma once
#include "guitools/dialogs/guitypes.h"

OrvModule orvUtilsModule();
intptr_t aboutProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
OrvFont chooseFont(OrvWindow owner, OrvFont current, int32_t smallest, int32_t largest);
