// acctdesk's dialog procedure: the start opens the file set and a slot, the buttons add,
// delete, clear and refresh, the end closes the slot and signs off.
#include "samples/acctdesk/acctdesk.h"

#include <cstring>

#include <QStringList>

#include "guitools/dialogs/dialogs.h"
#include "samples/skeleton/samplefile.h"
#include "samples/skeleton/sampletemplate.h"

namespace {

const char* const TITLE = "ZAVEL Sample Application: acctdesk";

// Holds the records of the last read. Entries at recordCount and beyond may be left over from an
// earlier, longer read, so no loop may run past recordCount.
CustomerRecord table[SAMPLE_TABLE_RECORDS];
// Set by sampleReadAllRecords and also tested by onAdd, so the limit on adding follows the last
// read and not the file's present state.
int recordCount = 0;

std::vector<uint8_t> mainTemplate() {
  DialogDescription d = sampleDialogDescription(TITLE, 520, 300);
  d.items = {
      sampleGroup(u"Customer Details", 7, 4, 250, 92),
      sampleStatic(u"Account Number:", 14, 18, 60, 10),
      sampleEdit(ACCT_NUMBER, 78, 16, 60),
      sampleStatic(u"Name:", 14, 34, 60, 10),
      sampleEdit(ACCT_NAME, 78, 32, 170),
      sampleStatic(u"Address:", 14, 50, 60, 10),
      sampleEdit(ACCT_ADDRESS, 78, 48, 170),
      sampleStatic(u"E-mail:", 14, 66, 60, 10),
      sampleEdit(ACCT_EMAIL, 78, 64, 170),
      sampleButton(u"Add", ACCT_ADD, 14, 80, 50, 13),
      sampleButton(u"Delete", ACCT_DELETE, 72, 80, 50, 13),
      sampleButton(u"Clear", ACCT_CLEAR, 130, 80, 50, 13),
      sampleButton(u"Refresh", ACCT_REFRESH, 188, 80, 50, 13),
      sampleStatic(u"How to Add a new Customer Account:", 266, 6, 250, 9),
      sampleStatic(u"1. Enter Customer details in the text boxes provided in 'Customer Details'.", 272, 15, 244, 9),
      sampleStatic(u"2. Click the 'Add' Button.", 272, 24, 244, 9),
      sampleStatic(u"How to Delete a Customer Account:", 266, 36, 250, 9),
      sampleStatic(u"1. Enter the Account Number in the text box provided in 'Customer Details'.", 272, 45, 244, 9),
      sampleStatic(u"2. Click the 'Delete' button", 272, 54, 244, 9),
      sampleStatic(u"How to Refresh the Account Balance when a transaction is entered:", 266, 66, 250, 9),
      sampleStatic(u"Click the 'Refresh' button.", 272, 75, 244, 9),
      sampleGroup(u"Customer Accounts", 7, 100, 506, 194),
      sampleListView(ACCT_LIST, 14, 112, 492, 176),
  };
  return sampleTemplateBuild(d);
}

// Reads the whole view first and touches the list only after that succeeds. When the read fails
// the old rows stay on screen, although table and recordCount may already have changed.
void refreshList(OrvWindow dialog) {
  if (!sampleRegistered()) return;  // the sign-on has said why nothing is listed
  static const char lowestNumber[8] = {};
  int held = 0;
  if (!sampleReadAllRecords(CUSTOMER_VIEW, sizeof(CustomerRecord), reinterpret_cast<uint8_t*>(table),
                            &recordCount, &held, lowestNumber, sizeof lowestNumber)) {
    sampleMessage("Problem Reading Shared File Server");
    return;
  }
  dlgSendItemMessage(dialog, ACCT_LIST, LVM_DELETEALLITEMS, 0, 0);
  for (int i = 0; i < recordCount; ++i) {
    const CustomerRecord& c = table[i];
    // The order of these texts must match the columns set up in onInit. The character fields carry
    // no terminator, so each width has to equal the field's size in CustomerRecord.
    QStringList row{sampleFieldText(c.accountNumber, 8), sampleFieldText(c.name, 25),
                    sampleFieldText(c.address, 55), sampleFieldText(c.email, 55),
                    QString::asprintf("%.2f", c.balance)};
    // Passing the address of a local is enough, because the list view builds its item from the
    // texts while it handles the message.
    dlgSendItemMessage(dialog, ACCT_LIST, LVM_INSERTITEM, 0, intptr_t(&row));
  }
  sampleTellHeld(held, recordCount, "accounts");
}

// Builds the record from the edit fields and inserts it in a unit of its own. Apart from the
// full-table case, each path ends in refreshList, so the list shows what the file holds and not
// what was typed.
void onAdd(OrvWindow dialog) {
  if (recordCount >= SAMPLE_TABLE_RECORDS) {
    sampleMessage("You have reached the maximum number of records allowed by this application");
    return;
  }
  // The static record keeps the values of the previous add, so each of its five members has to be
  // assigned again before the insert.
  static CustomerRecord record;
  sampleField(record.accountNumber, 8, dlgItemText(dialog, ACCT_NUMBER));
  sampleField(record.name, 25, dlgItemText(dialog, ACCT_NAME));
  sampleField(record.address, 55, dlgItemText(dialog, ACCT_ADDRESS));
  sampleField(record.email, 55, dlgItemText(dialog, ACCT_EMAIL));
  record.balance = 0.0;
  // A failed begin needs no message here, since sampleBeginUnit has already reported it. The
  // insert is then skipped.
  if (!sampleRegistered()) {
    sampleMessage("Not registered with ZAVEL");
  } else if (sampleBeginUnit() == 0) {
    static SampleRequest r;
    sampleFileRequest(&r, 'I', 'S', CUSTOMER_VIEW);
    sampleSetData(&r, &record, sizeof record);
    // A refused insert is reported, and the unit is still ended afterwards, so it does not stay
    // open across the next button press.
    if (sampleSend(&r) != 0) sampleReportFailure(r.block, SampleServer::SHARED_FILE);
    sampleEndUnit();
  }
  refreshList(dialog);
}

// Deletes by account number alone; the other edit fields are ignored. It takes two requests in one
// unit: the first fetches the record with exactly this key, the second deletes it.
void onDelete(OrvWindow dialog) {
  static CustomerRecord record;
  std::memset(&record, ' ', sizeof record);
  sampleField(record.accountNumber, 8, dlgItemText(dialog, ACCT_NUMBER));
  if (sampleRegistered()) {
    if (sampleBeginUnit() != 0) {
      sampleMessage("Could not open a transaction");
    } else {
      static SampleRequest r;
      static CustomerRecord held;
      sampleFileRequest(&r, 'H', 'U', CUSTOMER_VIEW, "EQ");
      sampleSetData(&r, record.accountNumber, sizeof record.accountNumber);
      sampleSetReply(&r, &held, sizeof held);
      bool ok = sampleSend(&r) == 0;
      if (ok) {
        // Refilling the block drops the key and the reply area, so the delete names no record
        // itself. It relies on the fetch just before it, and for that reason runs only when the
        // fetch succeeded.
        sampleFileRequest(&r, 'D', 'L', CUSTOMER_VIEW);
        ok = sampleSend(&r) == 0;
      }
      // Both requests share one block, so it describes whichever of the two failed.
      if (!ok) sampleReportFailure(r.block, SampleServer::SHARED_FILE);
      sampleEndUnit();
    }
  }
  refreshList(dialog);
}

// The text limits equal the field widths in CustomerRecord, so the user cannot type more than
// sampleField would keep.
void onInit(OrvWindow dialog) {
  dlgLimitText(dialog, ACCT_NUMBER, 8);
  dlgLimitText(dialog, ACCT_NAME, 25);
  dlgLimitText(dialog, ACCT_ADDRESS, 55);
  dlgLimitText(dialog, ACCT_EMAIL, 55);
  // Five columns for the five texts of a row in refreshList. A new column needs a new text there
  // and a new count in the call below.
  static const SampleColumn columns[] = {
      {"Account Number", 110}, {"Name", 100}, {"Address", 120}, {"E-mail", 100}, {"Balance (\u00a3)", 100}};
  sampleListColumns(dialog, ACCT_LIST, columns, 5);
  recordCount = 0;
  if (sampleFileStart(dialog)) refreshList(dialog);
}

// Gets the messages that the shared main procedure does not handle itself. 1 means handled, 0
// leaves the message to the dialog.
intptr_t acctdeskProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case WM_INITDIALOG:
      onInit(dialog);
      return 1;
    case WM_COMMAND:
      switch (lowWord(wParam)) {
        case ACCT_ADD: onAdd(dialog); return 1;
        case ACCT_DELETE: onDelete(dialog); return 1;
        case ACCT_CLEAR:
          for (int id : {ACCT_NUMBER, ACCT_NAME, ACCT_ADDRESS, ACCT_EMAIL}) dlgSetItemText(dialog, id, "");
          return 1;
        case ACCT_REFRESH: refreshList(dialog); return 1;
        case IDCANCEL:
          // The slot is closed and the sign-off sent while the dialog still exists, because a
          // failure of either shows a message box over it.
          sampleFileSignOff();
          dlgEnd(dialog, IDCANCEL);
          return 1;
        default: return 0;
      }
    default:
      return 0;
  }
}

}  // namespace

const SampleProgram& acctdeskProgram() {
  // sampleRun keeps a pointer to the program, so it is a static object that outlives the call.
  static const SampleProgram program{"acctdesk", TITLE, mainTemplate, acctdeskProc};
  return program;
}
