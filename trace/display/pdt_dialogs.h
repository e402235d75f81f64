// ORVPDT's dialogs, written once as template data in the program's module: 600 Select
// Items, 900 Select Filters, 801 File Header, 741 a single record, 500 the settings in its
// four forms. Each is shown through DisplayDialog in the display's dialog font; what it
// changes comes back through the structure handed to it as user value 1.
#pragma once
#include <cstdint>
#include <vector>

#include "guitools/dialogs/guitypes.h"
#include "trace/display/filters.h"
#include "trace/display/settings.h"
#include "trace/display/view.h"

constexpr int DLG_ITEMS = 600;
constexpr int DLG_FILTERS = 900;
constexpr int DLG_FILE_HEADER = 801;
constexpr int DLG_RECORD = 741;
constexpr int DLG_SETTINGS = 500;

// Control ids the tests and the window use.
constexpr int ID_HEADER_ITEM_FIRST = 603;  // 603-616
constexpr int ID_DATA_ORIGIN = 650;        // 650, 652-663
constexpr int ID_ALL_DATA = 700, ID_ALL_FIELDS = 701, ID_ALL_CPRB = 702;
constexpr int ID_FILTER_ACTIVE = 901;      // 901-903
constexpr int ID_FILTER_FROM = 904;        // 904, 906, 908; To one after each
constexpr int ID_HEADER_VALUE_FIRST = 810; // File Header values, in label order
constexpr int ID_RECORD_STATIC_FIRST = 720, ID_RECORD_DUMP = 744, ID_RECORD_PREV = 742,
              ID_RECORD_NEXT = 743, ID_RECORD_HEX = 755;
constexpr int ID_SETTINGS_PROMPT = 501, ID_SETTINGS_ALL = 502, ID_SETTINGS_FIRST = 510;  // 510-516

OrvModule pdtModule();
// The data item a check box of dialog 600 stands for, -1 for none.
int dataItemOfControl(int id);

struct ItemsChoice {
  uint32_t header[ROW_ITEMS];
  uint32_t data[ROW_ITEMS];
};
// IDOK when the user stored new flags.
intptr_t showItemsDialog(OrvWindow owner, OrvFont font, ItemsChoice* choice);

struct FiltersChoice {
  Filter filters[FILTER_KINDS];
  DateStyle style;
};
intptr_t showFiltersDialog(OrvWindow owner, OrvFont font, FiltersChoice* choice);

intptr_t showFileHeaderDialog(OrvWindow owner, OrvFont font, const TracePoolHeader& header);

// The record dialog over the rows on show; it moves view->framed with Prev and Next and
// calls moved after each move.
struct RecordChoice {
  DisplayView* view;
  void (*moved)(void* context);
  void* context;
};
intptr_t showRecordDialog(OrvWindow owner, OrvFont font, RecordChoice* choice);
// Whether the record dialog shows addresses in hexadecimal (kept between openings).
bool recordDialogHexAddresses();

enum SettingsForm : uint32_t { FORM_SAVE = 0, FORM_DEFAULT = 1, FORM_RESTORE = 2, FORM_CLOSING = 3 };
// IDOK with *groups the checked groups; the boxes keep their state between the dialogs.
intptr_t showSettingsDialog(OrvWindow owner, OrvFont font, uint32_t form, uint32_t* groups);
