// printdesk's dialog procedure.
#include "samples/printdesk/printdesk.h"

#include <cstring>

#include "guitools/dialogs/dialogs.h"
#include "samples/skeleton/sampletemplate.h"

namespace {

const char* const TITLE = "ZAVEL Sample Application: printdesk";
const char* const SUPERVISOR = "HUB     ";
// An entry of the server list is 25 bytes long and its 8-byte name starts at offset 9, so the
// second entry's name lies at 25 + 9 = 34.
constexpr size_t STATUS_ENTRY = 25, STATUS_NAME = 9;

// Chosen once by findPrintServer at the start, then used by the open, write and close of each
// print, so that all three go to the same server.
std::string printServer = "PRR3Q8##";

std::vector<uint8_t> mainTemplate() {
  DialogDescription d = sampleDialogDescription(TITLE, 300, 200);
  d.items = {
      sampleStatic(u"Type the text to print, then click 'Print'.", 7, 6, 286, 10),
      sampleEdit(PRINT_TEXT, 7, 20, 286, 150, ES_MULTILINE | WS_VSCROLL),
      sampleButton(u"Print", PRINT_PRINT, 80, 178),
      sampleButton(u"Clear", PRINT_CLEAR, 170, 178),
  };
  return sampleTemplateBuild(d);
}

// Asks the supervisor for its list. A failure is not reported: the default name set here simply
// stays.
void findPrintServer() {
  static SampleRequest r;
  static char listKind = 'T';
  static uint8_t list[4096];
  printServer = "PRR3Q8##";
  sampleFill(&r, 'I', 'I', SUPERVISOR);
  // Replaces the blank 26-byte parameter from sampleFill with a single byte, so the length has to
  // change with the pointer.
  r.block.orvqparm = &listKind;
  r.block.orvqparml = 1;
  sampleSetReply(&r, list, sizeof list);
  // The length of the reply, not the size of the area, bounds the search. The area has room for
  // 163 whole entries (163 * 25 = 4075).
  if (sampleSend(&r) == 0) printServer = printServerFromList(list, r.block.orvreplddlen);
}

// The failure of one request of the session, with the side that failed.
void reportStep(const char* code, const CPRB& b) {
  // The router's code is looked at first; the server's code is shown only when the router reports
  // 0. Both appear in hexadecimal, so a value of 1028 reads 404.
  if (b.orvretcode != 0)
    sampleMessage(QString("%1 Function Failed - Router Return Code %2")
                      .arg(code)
                      .arg(QString::number(b.orvretcode, 16).toUpper()));
  else
    sampleMessage(QString("%1 Function failed - Server Return Code %2").arg(code).arg(b.orvservrc, 0, 16));
}

void onPrint(OrvWindow dialog) {
  static QByteArray text;
  // The cut comes before the conversion to one byte per character, so the length is at most 4096
  // and fits the 16-bit data length.
  text = dlgItemText(dialog, PRINT_TEXT).left(PRINT_TEXT_LIMIT).toLatin1();
  if (!sampleRegistered()) {
    sampleMessage("Not registered with ZAVEL. Check that ZAVEL is running and restart the application");
    return;
  }
  static SampleRequest r;
  // When the open fails there is no session to write to or close, so the method ends here.
  sampleFill(&r, 'O', 'P', printServer.c_str());
  if (sampleSend(&r) != 0) {
    reportStep("OP", r.block);
    return;
  }
  sampleFill(&r, 'W', 'R', printServer.c_str());
  sampleSetData(&r, text.data(), uint16_t(text.size()));
  // A failed write does not return, because the opened session still has to be closed.
  if (sampleSend(&r) != 0) reportStep("WR", r.block);
  sampleFill(&r, 'C', 'L', printServer.c_str());
  if (sampleSend(&r) != 0) reportStep("CL", r.block);
}

intptr_t printdeskProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case WM_INITDIALOG:
      dlgLimitText(dialog, PRINT_TEXT, PRINT_TEXT_LIMIT);
      // The list is requested only after a successful sign-on. Otherwise the dialog still opens,
      // and onPrint refuses to print.
      if (sampleSignOn(false)) findPrintServer();
      return 1;
    case WM_COMMAND:
      switch (lowWord(wParam)) {
        case PRINT_PRINT: onPrint(dialog); return 1;
        case PRINT_CLEAR: dlgSetItemText(dialog, PRINT_TEXT, ""); return 1;
        case IDCANCEL:
          sampleSignOff(false);
          dlgEnd(dialog, IDCANCEL);
          return 1;
        default: return 0;
      }
    default:
      return 0;
  }
}

}  // namespace

std::string printServerFromList(const uint8_t* entries, size_t length) {
  std::string found = "PRR3Q8##";
  // Only whole entries count: with a length of 60, those at 0 and 25 are examined and the last 10
  // bytes are ignored. The loop does not stop at a match, so a later one replaces an earlier one.
  for (size_t at = 0; at + STATUS_ENTRY <= length; at += STATUS_ENTRY) {
    std::string name(reinterpret_cast<const char*>(entries + at + STATUS_NAME), 8);
    if (name.compare(0, 6, "PRR3Q8") == 0 && name.compare(6, 2, "##") != 0) found = name;
  }
  return found;
}

const SampleProgram& printdeskProgram() {
  static const SampleProgram program{"printdesk", TITLE, mainTemplate, printdeskProc};
  return program;
}
