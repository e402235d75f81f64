/* The handles, messages and style bits of the dialog layer, shared by its C++ interface
 * and by the C exports of the libraries built on it. Messages and bits keep the values of
 * the system's window interface, so dialog procedures read as they were written. */
#ifndef ORV_GUITOOLS_GUITYPES_H
#define ORV_GUITOOLS_GUITYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvWindowTag* OrvWindow; /* a dialog or a control */
typedef struct OrvModuleTag* OrvModule; /* what holds dialog templates */
typedef struct OrvFontTag* OrvFont;     /* a font made from a font description */

typedef intptr_t (*OrvDialogProc)(OrvWindow dialog, uint32_t message, uintptr_t wParam,
                                  intptr_t lParam);

/* The parameter of the initialisation message of every dialog shown through ORVUTILS. */
typedef struct DialogCallRecord {
  OrvWindow owner;
  OrvModule module;
  intptr_t user1;
  intptr_t user2;
} DialogCallRecord;

/* A template named by number is passed as that number in place of the name. */
#define DIALOG_NUMBER(n) ((const char*)(uintptr_t)(uint16_t)(n))
#define DIALOG_IS_NUMBER(p) (((uintptr_t)(p)) <= 0xFFFF)

/* Messages delivered to dialog procedures. */
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_CLOSE 0x0010
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_HELP 0x0053
#define WM_CONTEXTMENU 0x007B
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_DESTROY 0x0002
#define WM_USER 0x0400 /* private messages from WM_USER + 1 */

/* Command notifications (high word of the command's first parameter). */
#define BN_CLICKED 0
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5
#define CBN_SELCHANGE 1
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7

#define IDOK 1
#define IDCANCEL 2
#define IDRETRY 4
#define IDYES 6
#define IDNO 7

/* Window and dialog styles. */
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define DS_SETFONT 0x00000040u
#define DS_MODALFRAME 0x00000080u
#define DS_CENTER 0x00000800u

/* Control styles. */
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_TYPEMASK 0xFu
#define BS_PUSHLIKE 0x1000u
#define ES_CENTER 0x1u
#define ES_RIGHT 0x2u
#define ES_MULTILINE 0x4u
#define ES_PASSWORD 0x20u
#define ES_AUTOHSCROLL 0x80u
#define ES_READONLY 0x800u
#define ES_NUMBER 0x2000u
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_TYPEMASK 0x1Fu
#define SS_NOPREFIX 0x80u
#define SS_SUNKEN 0x1000u
#define LBS_NOTIFY 0x1u
#define LBS_USETABSTOPS 0x80u
#define CBS_DROPDOWN 0x2u
#define CBS_DROPDOWNLIST 0x3u
#define SBS_VERT 0x1u

/* Predefined control classes by ordinal. */
#define CLASS_BUTTON 0x80
#define CLASS_EDIT 0x81
#define CLASS_STATIC 0x82
#define CLASS_LISTBOX 0x83
#define CLASS_SCROLLBAR 0x84
#define CLASS_COMBOBOX 0x85

/* Message boxes. */
#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_YESNO 0x4u
#define MB_RETRYCANCEL 0x5u
#define MB_ICONSTOP 0x10u
#define MB_ICONQUESTION 0x20u
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONINFORMATION 0x40u

/* Errors the layer reports as the last error. */
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DATA 13
#define ERROR_INVALID_PARAMETER 87
#define ERROR_CANNOT_FIND_WND_CLASS 1407
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814

#ifdef __cplusplus
}
#endif

#endif
