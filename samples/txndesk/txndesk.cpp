// txndesk's dialog procedure: the start as acctdesk's, "Add Transaction" books one unit.
#include "samples/txndesk/txndesk.h"

#include <cmath>
#include <cstring>

#include <QStringList>

#include "guitools/dialogs/dialogs.h"
#include "samples/acctdesk/acctdesk.h"
#include "samples/skeleton/samplefile.h"
#include "samples/skeleton/sampletemplate.h"

namespace {

const char* const TITLE = "ZAVEL Sample Application: txndesk";

// The records of the last reading; recordCount tells how many entries are filled and also stops
// additions once the table is full.
TransactionRecord table[SAMPLE_TABLE_RECORDS];
int recordCount = 0;
// Follows the radio buttons through their commands and is copied into the record as it stands, so
// it must agree with the button checked at the start.
char transactionType = 'W';

std::vector<uint8_t> mainTemplate() {
  DialogDescription d = sampleDialogDescription(TITLE, 520, 290);
  // Only the first radio button carries WS_GROUP and WS_TABSTOP, which puts both into one group
  // that the Tab key enters once.
  d.items = {
      sampleGroup(u"Transaction Details", 7, 4, 260, 100),
      dialogItem(CLASS_BUTTON, u"Withdrawal", TXN_WITHDRAWAL, 14, 16, 60, 10,
                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON),
      dialogItem(CLASS_BUTTON, u"Deposit", TXN_DEPOSIT, 80, 16, 60, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON),
      sampleStatic(u"Account Number:", 14, 32, 60, 10),
      sampleEdit(TXN_NUMBER, 78, 30, 60),
      sampleStatic(u"Description:", 14, 48, 60, 10),
      sampleEdit(TXN_DESCRIPTION, 78, 46, 180),
      sampleStatic(u"Amount:", 14, 64, 60, 10),
      sampleEdit(TXN_AMOUNT, 78, 62, 60),
      sampleButton(u"Add Transaction", TXN_ADD, 78, 82, 80, 14),
      sampleStatic(u"How to use:", 276, 6, 236, 9),
      sampleStatic(u"1. Enter transaction data in the text boxes provided in Transaction Details.", 282, 16, 230, 18),
      sampleStatic(u"2. Click on the 'Add Transaction' button to insert data in the TRANSACC Shared File.", 282, 36, 230,
                   18),
      sampleStatic(u"3. The transactions shown below are updated by the sample itself after each one.", 282, 56, 230, 18),
      sampleListView(TXN_LIST, 7, 110, 506, 174),
  };
  return sampleTemplateBuild(d);
}

void refreshList(OrvWindow dialog) {
  if (!sampleRegistered()) return;  // the sign-on has said why nothing is listed
  int held = 0;
  if (!sampleReadAllRecords(TRANSACTION_VIEW, sizeof(TransactionRecord), reinterpret_cast<uint8_t*>(table),
                            &recordCount, &held)) {
    sampleMessage("Problem Reading Shared File Server");
    return;
  }
  // The old rows go after the reading has succeeded, so a failed one leaves them on the screen.
  dlgSendItemMessage(dialog, TXN_LIST, LVM_DELETEALLITEMS, 0, 0);
  for (int i = 0; i < recordCount; ++i) {
    const TransactionRecord& t = table[i];
    QString amount = QString::asprintf("%.2f", t.amount);
    bool withdrawal = t.type == 'W';
    // The cells follow the column order set in onInit: a deposit has its amount under Credit, a
    // withdrawal under Debit, and the other cell stays empty. A type other than 'W' is listed as a
    // deposit.
    QStringList row{sampleFieldText(t.accountNumber, 8), withdrawal ? "Withdrawal" : "Deposit",
                    sampleFieldText(t.description, 75), withdrawal ? "" : amount, withdrawal ? amount : ""};
    // The message carries the address of this local row, so the list has to take its texts before
    // the call returns.
    dlgSendItemMessage(dialog, TXN_LIST, LVM_INSERTITEM, 0, intptr_t(&row));
  }
  sampleTellHeld(held, recordCount, "transactions");
}

// The amount as a decimal number; false for a text that is none (the sample books nothing).
bool readAmount(const QString& text, double* amount) {
  bool ok = false;
  *amount = text.left(255).trimmed().toDouble(&ok);
  return ok && std::isfinite(*amount);
}

// "RB" after a failed change; false when it failed, in the platform or at the server.
bool backOut() {
  sampleMessage("Problem occured in processing your request.\nWe will rollback the request");
  static SampleRequest r;
  sampleFileRequest(&r, 'R', 'B');
  if (sampleSend(&r) == 0) return true;
  sampleReportFailure(r.block, SampleServer::SHARED_FILE);
  return false;
}

// Books one transaction. The input is checked first, so a wrong amount or a missing sign-on starts
// no unit. Within the unit the account is held, its balance replaced and the transaction inserted.
// Each path after sampleBeginUnit rereads the list, so the rows come from the server's data and
// not from this program's own idea of the outcome.
void onAddTransaction(OrvWindow dialog) {
  if (recordCount >= SAMPLE_TABLE_RECORDS) {
    sampleMessage("You have reached the maximum number of records allowed by this application");
    return;
  }
  static TransactionRecord transaction;
  sampleField(transaction.accountNumber, 8, dlgItemText(dialog, TXN_NUMBER));
  transaction.type = transactionType;
  sampleField(transaction.description, 75, dlgItemText(dialog, TXN_DESCRIPTION));
  double amount = 0;  // read apart: the record's field is not aligned
  if (!readAmount(dlgItemText(dialog, TXN_AMOUNT), &amount)) {
    sampleMessage("The amount is not a number - Transaction not valid");
    return;
  }
  transaction.amount = amount;
  if (!sampleRegistered()) {
    sampleMessage("Not registered with ZAVEL");
    return;
  }
  if (sampleBeginUnit() != 0) {
    refreshList(dialog);
    return;
  }
  static SampleRequest r;
  static CustomerRecord customer;
  sampleFileRequest(&r, 'H', 'U', CUSTOMER_VIEW, "EQ");
  sampleSetData(&r, transaction.accountNumber, sizeof transaction.accountNumber);
  sampleSetReply(&r, &customer, sizeof customer);
  if (sampleSend(&r) != 0) {
    // A platform code of 0 with this server code means the request was answered and no customer
    // has the number; that case gets its own text instead of the general failure report.
    if (r.block.orvretcode == 0 && r.block.orvservrc == SF_NOT_FOUND)
      sampleMessage("Invalid Account Number - Transaction not valid");
    else
      sampleReportFailure(r.block, SampleServer::SHARED_FILE);
    // Nothing has been changed yet, so the unit is ended without a backout.
    sampleEndUnit();
    refreshList(dialog);
    return;
  }
  // From a balance of 100, a deposit of 30 gives 130 and a withdrawal of 30 gives 70.
  customer.balance += transaction.type == 'D' ? transaction.amount : -transaction.amount;
  // The whole customer record goes back, so the fields other than the balance return as "HU"
  // delivered them.
  sampleFileRequest(&r, 'R', 'P', CUSTOMER_VIEW);
  sampleSetData(&r, &customer, sizeof customer);
  bool changed = sampleSend(&r) == 0;
  if (changed) {
    sampleFill(&r, 'I', 'S', SAMPLE_FILE_SERVER);
    // The parameter is cleared before the view name goes to offset 2, so no key operator from an
    // earlier request remains at offset 0.
    std::memset(r.parameter, 0, sizeof r.parameter);
    std::memcpy(r.parameter + 2, TRANSACTION_VIEW, 8);
    sampleSetData(&r, &transaction, sizeof transaction);
    changed = sampleSend(&r) == 0;
  }
  if (!changed) {
    sampleReportFailure(r.block, SampleServer::SHARED_FILE);
    // A unit that "RB" ended has nothing left for "ET" to end; one whose "RB" failed may
    // still be open at the server, and "ET" ends it.
    if (!backOut()) sampleEndUnit();
    refreshList(dialog);
    return;
  }
  sampleEndUnit();
  refreshList(dialog);
}

void onInit(OrvWindow dialog) {
  dlgCheckRadio(dialog, TXN_WITHDRAWAL, TXN_DEPOSIT, TXN_WITHDRAWAL);
  transactionType = 'W';
  // The limits match what is kept later: 8 and 75 characters are the widths of the record's
  // fields, and readAmount looks at 255.
  dlgLimitText(dialog, TXN_NUMBER, 8);
  dlgLimitText(dialog, TXN_DESCRIPTION, 75);
  dlgLimitText(dialog, TXN_AMOUNT, 255);
  dlgSetTooltip(dialog, TXN_ADD, "Click this button to add the transaction details to the TRANSACC Shared File");
  static const SampleColumn columns[] = {
      {"Account Number", 110}, {"Type", 100}, {"Description", 120}, {"Credit (\u00a3)", 100}, {"Debit (\u00a3)", 100}};
  sampleListColumns(dialog, TXN_LIST, columns, 5);
  // The count outlives a dialog; without the reset a failed start would leave an old one for the
  // full-table test in onAddTransaction.
  recordCount = 0;
  if (sampleFileStart(dialog)) refreshList(dialog);
}

intptr_t txndeskProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case WM_INITDIALOG:
      onInit(dialog);
      return 1;
    case WM_COMMAND:
      switch (lowWord(wParam)) {
        case TXN_WITHDRAWAL: transactionType = 'W'; return 1;
        case TXN_DEPOSIT: transactionType = 'D'; return 1;
        case TXN_ADD: onAddTransaction(dialog); return 1;
        case IDCANCEL:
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

const SampleProgram& txndeskProgram() {
  static const SampleProgram program{"txndesk", TITLE, mainTemplate, txndeskProc};
  return program;
}
