/* ORVUTILS: dialogs shown in a font chosen at run time (the template is re-fonted in memory),
 * the font chooser with size limits, point sizes, and the system's about box (dialog 500).
 * The dialog procedure gets a DialogCallRecord as the parameter of WM_INITDIALOG; the
 * record lives only during that message. Call from the GUI thread, with a QApplication. */
#ifndef ORV_GUITOOLS_ORVUTILS_H
#define ORV_GUITOOLS_ORVUTILS_H

#include "guitools/dialogs/guitypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ABOUT_DIALOG 500
#define ABOUT_SPLASH_MS 2000

OrvFont GetInitialFont(void);
/* A new font, or none when the user cancels; sizes are offered from smallest to largest. */
OrvFont UserSelectFont(OrvWindow owner, OrvFont current, int32_t smallest, int32_t largest);
uint16_t GetPointSize(OrvWindow window, OrvFont font);
intptr_t DisplayDialog(OrvWindow owner, OrvModule module, OrvFont font, const char* templateName,
                       OrvDialogProc proc, intptr_t user1, intptr_t user2);
OrvWindow DisplayModelessDialog(OrvWindow owner, OrvModule module, OrvFont font,
                                const char* templateName, OrvDialogProc proc, intptr_t user1,
                                intptr_t user2);
/* 1 with *copy a template block (see templateBlockFree); 0 when it cannot be had. */
int32_t LoadDialogTemplate(OrvModule module, const char* templateName, void** copy);
/* Always 0; a template without DS_SETFONT, or one that cannot be read, is left as it is. */
int32_t SetFontToTemplate(void** templateCopy, OrvFont font, uint16_t pointSize);
/* 0 for OK or the splash's time-out, 1 for Cancel. The caption is a zero-terminated UTF-16
 * string or none. */
int32_t DisplayAboutDialog(OrvWindow owner, const uint16_t* caption, int32_t splash);

#ifdef __cplusplus
}
#endif

#endif
