// stripedesk's dialog procedure: "EC" at the start for the readable tracks, then per read
// "OP", "AT", the swipe prompt, "RD" and "CL". A read still armed when "RD" found nothing
// is ended with "KL", so that the device is left free.
#include "samples/stripedesk/stripedesk.h"

#include <cstring>

#include "guitools/dialogs/dialogs.h"
#include "samples/skeleton/sampletemplate.h"

namespace {

const char* const TITLE = "ZAVEL Sample Application: stripedesk";
const char* const CANNOT_READ = "Device can not read this track";
// One bit for each track, so a set of tracks is a sum: 0x06 stands for tracks 1 and 2.
constexpr uint8_t TRACK1 = 0x04, TRACK2 = 0x02, TRACK3 = 0x01;

// The tracks the device can read, as the "EC" reply gave them. It stays 0 when that request
// failed, and "AT" passes it on as the tracks to arm.
uint8_t trackFlags = 0;
// Set once "OP" succeeds and cleared once "CL" succeeds, so a failed "CL" leaves it set and the
// cancel command tries again.
bool deviceOpen = false;

std::vector<uint8_t> mainTemplate() {
  DialogDescription d = sampleDialogDescription(TITLE, 300, 190);
  uint32_t shown = ES_MULTILINE | ES_READONLY | WS_VSCROLL;
  d.items = {
      sampleStatic(u"Click on 'Read Magnetic Stripe' then follow isntructions.", 7, 6, 286, 10),
      sampleStatic(u"The data read from the Magnetic Stripe will be written in the approriate 'Track' box.", 7, 16,
                   286, 10),
      sampleButton(u"Read Magnetic Stripe", STRIPE_READ, 100, 30, 100, 14),
      sampleStatic(u"Track 1", 7, 52, 60, 10),
      sampleEdit(STRIPE_TRACK1, 7, 62, 286, 30, shown),
      sampleStatic(u"Track 2", 7, 96, 60, 10),
      sampleEdit(STRIPE_TRACK2, 7, 106, 286, 30, shown),
      sampleStatic(u"Track 3", 7, 140, 60, 10),
      sampleEdit(STRIPE_TRACK3, 7, 150, 286, 30, shown),
  };
  return sampleTemplateBuild(d);
}

void request(SampleRequest* r, char first, char second) {
  sampleFill(r, first, second, STRIPE_SERVER);
}

void readCapabilities(OrvWindow dialog) {
  static SampleRequest r;
  static uint8_t counters[24];
  request(&r, 'E', 'C');
  sampleSetReply(&r, counters, sizeof counters);
  if (sampleSend(&r) != 0) {
    sampleReportFailure(r.block, SampleServer::MSRE);
    return;
  }
  trackFlags = counters[21];
  const std::pair<int, uint8_t> tracks[] = {{STRIPE_TRACK1, TRACK1}, {STRIPE_TRACK2, TRACK2}, {STRIPE_TRACK3, TRACK3}};
  for (const auto& [control, bit] : tracks)
    if (!(trackFlags & bit)) dlgSetItemText(dialog, control, CANNOT_READ);
}

// "KL" for a read that may still be armed, then "CL"; each failure is shown.
void closeDevice(bool killPending) {
  static SampleRequest r;
  if (killPending) {
    request(&r, 'K', 'L');
    if (sampleSend(&r) != 0) sampleReportFailure(r.block, SampleServer::MSRE);
  }
  // "CL" goes out even when "KL" failed, so a refused kill does not stop the attempt to close.
  request(&r, 'C', 'L');
  if (sampleSend(&r) != 0) {
    sampleReportFailure(r.block, SampleServer::MSRE);
    return;
  }
  deviceOpen = false;
}

// Each step is sent only when the one before succeeded, so r.block holds the reply of the last
// request sent, which is the one reported below. pending covers the time between an accepted "AT"
// and a completed "RD".
void onReadStripe(OrvWindow dialog) {
  static SampleRequest r;
  static uint8_t tracks[512];
  bool pending = false;
  request(&r, 'O', 'P');
  bool ok = sampleSend(&r) == 0;
  if (ok) {
    deviceOpen = true;
    request(&r, 'A', 'T');
    r.parameter[ARM_TRACKS_OFFSET] = trackFlags;
    r.parameter[ARM_MODE_OFFSET] = 1;
    ok = sampleSend(&r) == 0;
  }
  if (ok) {
    pending = true;
    dlgMessageBox(dialog,
                  "Please swipe your magentic swipe through the device.\n Only click the OK button when you have "
                  "swiped your magentic stripe.",
                  TITLE, MB_OK);
    request(&r, 'R', 'D');
    sampleSetReply(&r, tracks, sizeof tracks);
    ok = sampleSend(&r) == 0;
    // A read that came back is over; any other answer may leave it armed.
    if (ok) pending = false;
  }
  if (!ok) {
    sampleReportFailure(r.block, SampleServer::MSRE);
  } else {
    ShownTrack shown[64];
    // The reply length bounds the walk, so bytes left in the static buffer by a longer earlier
    // read are not shown.
    size_t n = stripeTracks(tracks, r.block.orvreplddlen, shown, 64);
    for (size_t i = 0; i < n; ++i) dlgSetItemText(dialog, shown[i].control, shown[i].text);
  }
  closeDevice(pending);
}

intptr_t stripedeskProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case WM_INITDIALOG:
      trackFlags = 0;
      deviceOpen = false;
      if (sampleSignOn(true)) readCapabilities(dialog);
      return 1;
    case WM_COMMAND:
      switch (lowWord(wParam)) {
        case STRIPE_READ: onReadStripe(dialog); return 1;
        case IDCANCEL:
          // A device this program still holds goes back before it signs off.
          if (deviceOpen) closeDevice(true);
          if (sampleRegistered()) sampleSignOff(true);
          dlgEnd(dialog, IDCANCEL);
          return 1;
        default: return 0;
      }
    default:
      return 0;
  }
}

}  // namespace

// Walks the blocks of a read: byte 0 is the length, byte 1 the track flags, and the shown data
// starts at byte 3. A length of 6 at p = 0 shows bytes 3 to 5 and moves p to 7. Returns the number
// of entries written, which most limits.
size_t stripeTracks(const uint8_t* data, size_t length, ShownTrack* out, size_t most) {
  size_t n = 0;
  for (size_t p = 0; p < length && n < most;) {
    size_t blockLength = data[p];
    uint8_t flags = p + 1 < length ? data[p + 1] : 0;
    // With several bits set the higher track number wins; a block with none of them is passed over
    // without taking an entry.
    int control = flags & TRACK3 ? STRIPE_TRACK3 : flags & TRACK2 ? STRIPE_TRACK2 : flags & TRACK1 ? STRIPE_TRACK1 : 0;
    if (control) {
      QString text;
      for (size_t i = p + 3; i + 1 <= p + blockLength && i < length; ++i)
        text += QString::asprintf("%02x ", data[i]);
      out[n++] = {control, text};
    }
    // A length below 3 leaves no data to show, and the fixed step of 4 keeps the walk moving, so a
    // length of 0 cannot hold it in place.
    p += blockLength >= 3 ? blockLength + 1 : 4;
  }
  return n;
}

const SampleProgram& stripedeskProgram() {
  static const SampleProgram program{"stripedesk", TITLE, mainTemplate, stripedeskProc};
  return program;
}
