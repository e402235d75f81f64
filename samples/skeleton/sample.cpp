// The application of the samples: module, main dialog, about dialog, help, sign-on and
// sign-off, request blocks and the failure report.
#include "samples/skeleton/sample.h"

#include <cstring>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/help/helpseam.h"
#include "samples/skeleton/sampletemplate.h"

namespace {

const char* const SUPERVISOR = "HUB     ";

// State of the one running sample, shared by the functions below. A second program at the same
// time would overwrite it.
struct Application {
  const SampleProgram* program = nullptr;
  OrvModule module = nullptr;
  OrvWindow dialog = nullptr;
  bool registered = false;
};
Application app;

std::vector<uint8_t> aboutTemplate(const SampleProgram& program) {
  DialogDescription d = sampleDialogDescription(QString("About %1").arg(program.name), 200, 70);
  // The description is the one the main dialogs use too; an empty menu name keeps the menu out of
  // the about dialog.
  d.menu = TemplateName();
  std::u16string name = QString(program.name).toStdU16String();
  d.items = {
      dialogItem(CLASS_STATIC, name + u" - a sample application of ZAVEL", 101, 10, 10, 180, 10, WS_CHILD | WS_VISIBLE),
      dialogItem(CLASS_STATIC, u"It signs on, sends its requests with RMTREQ32 and signs off.", 102, 10, 24, 180, 20,
                 WS_CHILD | WS_VISIBLE),
      dialogItem(CLASS_BUTTON, u"OK", IDOK, 75, 50, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON),
  };
  return templateBuild(d);
}

intptr_t aboutProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  if (message == WM_INITDIALOG) return 1;
  if (message == WM_COMMAND && (lowWord(wParam) == IDOK || lowWord(wParam) == IDCANCEL)) {
    dlgEnd(dialog, lowWord(wParam));
    return 1;
  }
  return 0;
}

// Runs modally over the main dialog. The template is looked up in the module, where sampleRun put
// it; if it is not found, nothing is shown.
void showAbout() {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (moduleFindDialog(app.module, DIALOG_NUMBER(SAMPLE_ABOUT_DIALOG), &bytes, &size))
    dlgRunModal(app.dialog, app.module, bytes, size, aboutProc, 0);
}

// The main dialog's procedure: the shared items first, the program's own messages after.
intptr_t mainProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WM_INITDIALOG:
      // Must be set before the program's procedure gets this message: the programs sign on there,
      // and a failure message needs the dialog as its parent.
      app.dialog = dialog;
      break;
    case WM_COMMAND:
      if (lowWord(wParam) == SAMPLE_ABOUT_ITEM) {
        showAbout();
        return 1;
      }
      if (lowWord(wParam) == SAMPLE_HELP_ITEM) {
        helpShow(app.program->name, SAMPLE_MAIN_DIALOG);
        return 1;
      }
      break;
    case WM_HELP: {
      const auto* info = reinterpret_cast<const DialogHelpInfo*>(lParam);
      // A control without a context id, or a missing info block, falls back to the help of the
      // main dialog.
      helpShow(app.program->name, info && info->contextId ? info->contextId : SAMPLE_MAIN_DIALOG);
      return 1;
    }
    case WM_CONTEXTMENU:
      // The right button on a control shows that control's help.
      if (wParam != 0) {
        helpShow(app.program->name, uint32_t(wParam));
        return 1;
      }
      return 0;
    default:
      break;
  }
  // Reached by WM_INITDIALOG, by commands other than the two shared items and by messages not
  // named above. The program's result is passed on unchanged.
  return app.program->proc(dialog, message, wParam, lParam);
}

}  // namespace

// The order matters: the list view class is registered and the menu and both dialogs are in the
// module before the main dialog is created from them. The call returns when that dialog ends.
intptr_t sampleRun(const SampleProgram& program) {
  // Clears what an earlier run left, including its sign-on. Only the address of the program is
  // kept, so it must live as long as the application state is used.
  app = Application();
  app.program = &program;
  sampleRegisterListView();
  app.module = moduleCreate(program.name);
  moduleAddMenu(app.module, SAMPLE_MENU, sampleMenu(program.name));
  moduleAddDialog(app.module, DIALOG_NUMBER(SAMPLE_MAIN_DIALOG), program.mainTemplate());
  moduleAddDialog(app.module, DIALOG_NUMBER(SAMPLE_ABOUT_DIALOG), aboutTemplate(program));
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!moduleFindDialog(app.module, DIALOG_NUMBER(SAMPLE_MAIN_DIALOG), &bytes, &size)) return -1;
  intptr_t end = dlgRunModal(nullptr, app.module, bytes, size, mainProc, 0);
  // Later calls of sampleMainDialog then return null, while the program pointer stays set.
  app.dialog = nullptr;
  return end;
}

OrvWindow sampleMainDialog() { return app.dialog; }
const SampleProgram* sampleProgram() { return app.program; }
bool sampleRegistered() { return app.registered; }

// Clears the whole request, so it must come before sampleSetData and sampleSetReply, whose
// settings it would erase. A server name is padded with blanks to 8 characters or cut there. The
// block points into the request itself, so a copied SampleRequest would still use the parameter of
// the original.
void sampleFill(SampleRequest* r, char first, char second, const char* server) {
  std::memset(r, 0, sizeof *r);
  r->block.orvfunct = ORV_FUNCTION_CODE(first, second);
  std::memset(r->block.orvserver, ' ', sizeof r->block.orvserver);
  std::memcpy(r->block.orvserver, server, std::min<size_t>(std::strlen(server), 8));
  std::memset(r->parameter, ' ', sizeof r->parameter);
  r->block.orvqparm = r->parameter;
  r->block.orvqparml = SAMPLE_PARAMETER_LENGTH;
  // Request and reply share this one area, so a replied parameter overwrites the one that was
  // sent.
  r->block.orvrparm = r->parameter;
  r->block.orvrparml = SAMPLE_PARAMETER_LENGTH;
}

// Stores the pointer, not the bytes: the data must stay valid and unchanged until sampleSend
// returns. Length 0 also clears the pointer.
void sampleSetData(SampleRequest* r, void* data, uint16_t length) {
  r->block.orvqdata = length ? data : nullptr;
  r->block.orvqdatal = length;
}

void sampleSetReply(SampleRequest* r, void* area, uint16_t length) {
  r->block.orvrdata = length ? area : nullptr;
  r->block.orvrdatal = length;
}

static SampleRequestCall requestCall = RMTREQ32;
void sampleSetRequestCall(SampleRequestCall call) { requestCall = call ? call : RMTREQ32; }
// Every request of the samples passes through here, so replacing requestCall redirects them all.
uint16_t sampleSend(SampleRequest* r) { return requestCall(&r->block, nullptr); }

QString sampleFailureText(const CPRB& block, SampleServer server) {
  // A router code other than 0 wins over the server's code, which then does not appear in the
  // text. The server's code is shown in hexadecimal: 16 reads 10.
  if (block.orvretcode != 0)
    return "Could not connect to ZAVEL.\nPlease check that ZAVEL is loaded and reload the applicaiton";
  const char* name = server == SampleServer::SUPERVISOR    ? "Supervisor"
                     : server == SampleServer::SHARED_FILE ? "Shared File Server"
                                                           : "MSRE Server";
  return QString("ZAVEL's %1 returned %2. Use ZAVEL's Problem Determination guide to resolve this")
      .arg(name)
      .arg(block.orvservrc, 0, 16);
}

void sampleMessage(const QString& text) {
  // Before the first sampleRun there is no program, so the title is empty.
  dlgMessageBox(app.dialog, text, app.program ? app.program->title : "", MB_OK);
}

void sampleReportFailure(const CPRB& block, SampleServer server) { sampleMessage(sampleFailureText(block, server)); }

namespace {
// "IN" or "EJ" to the supervisor; its result.
uint16_t supervisorRequest(SampleRequest* r, char first, char second, bool withParameter) {
  sampleFill(r, first, second, SUPERVISOR);
  // sampleFill sets both lengths to 26; only the lengths are taken back here, and the pointers
  // stay.
  if (!withParameter) {
    r->block.orvqparml = 0;
    r->block.orvrparml = 0;
  }
  return sampleSend(r);
}
}  // namespace

// On failure the flag is not touched, and it was cleared by sampleRun. The programs test it
// through sampleRegistered before they send requests.
bool sampleSignOn(bool withParameter) {
  static SampleRequest r;
  if (supervisorRequest(&r, 'I', 'N', withParameter) != 0) {
    sampleReportFailure(r.block, SampleServer::SUPERVISOR);
    return false;
  }
  app.registered = true;
  return true;
}

void sampleSignOff(bool withParameter) {
  static SampleRequest r;
  if (supervisorRequest(&r, 'E', 'J', withParameter) != 0) sampleMessage("ZAVEL EJ Function failed");
  // Cleared even when the sign-off failed, so no further request is made under this registration.
  app.registered = false;
}
