// Forms (see forms.h).
#include "printserver/forms.h"

#include <cstring>

#include "printserver/device_access.h"
#include "printserver/printer_config.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"
#include "tools/printsim/fprdevio.h"

namespace {

// Turns a form definition into the port's FormState and into the escape messages that set up the
// printer or the stripe unit. DF_request drives it: it checks the device state, finds the
// definition, lets df_2_FprDev and dev_2_FprMsgs or stripeForm fill the form and the port's output
// buffer, and sends that buffer in one write. The fields are filled before the messages because
// the messages are built from them. dfProgress records the stage reached.
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t FEATURE_STRIPE_FORM = 0x01;  // third feature byte
constexpr uint16_t FEATURE_STRIPE = 0x8000;
constexpr uint16_t SINGLE_DENSITY_BYTES = 7;

uint8_t parameterByte(unsigned number) { return printerServer().requestParameter[number - 1]; }

// The flag bits common to the passbook and cut form.
void takeFlags(FormState& form, uint8_t flags) {
  form.startKeyRequired = flags & 0x20;
  form.autoStart = flags & 0x10;
  form.autoNewLine = flags & 0x04;
  form.lpi = (flags & 0x02) ? 6 : 5;
  form.lineEnd = (flags & 0x01) ? 0x0C : 0x0A;
}

// Spacing byte: bits 2 and 3 the character spacing code, bits 0 and 1 the print mode.
void takeSpacing(FormState& form, uint8_t spacing, uint16_t printerId) {
  // Example for a printer other than 208: spacing 0x09 has character code 2, giving 12 per inch,
  // and print mode 1, which turns the first attribute on and the second off.
  form.cpi = decodeCPI(uint8_t((spacing >> 2) & 0x03), true, printerId);
  form.printMode = spacing & 0x03;
  form.printAttributes[0] = spacing & 0x01;
  form.printAttributes[1] = spacing & 0x02;
}

bool append(PrintOutput& out, const uint8_t* bytes, size_t n) {
  // Comparing against the room left avoids an overflow in length + n, and relies on length never
  // exceeding capacity. When the bytes do not fit, nothing is copied.
  if (out.capacity - out.length < n) return false;
  std::memcpy(out.data + out.length, bytes, n);
  out.length += n;
  return true;
}

}  // namespace

// Maps either of two codings to characters per inch: the two-bit code of the spacing byte or the
// full byte at the end of a definition. Printer 208 gets 15 for every code. The result is never 0,
// which matters because df_2_FprDev divides by it.
uint8_t decodeCPI(uint8_t code, bool twoBit, uint16_t printerId) {
  bool fifteen = printerId == 208;
  if (twoBit) {
    if (code == 0) return fifteen ? 15 : 10;
    if (fifteen) return 15;
    return code == 1 ? 10 : code == 2 ? 12 : 17;
  }
  // The masks are decimal and test bits, not equality: 17 is 0x11, so code 29 (0x1D) also gives
  // 17. Code 12 gives 12, and code 10 matches none of them and gives 10.
  if ((code & 17) == 17) return fifteen ? 15 : 17;
  if ((code & 15) == 15) return fifteen ? 15 : 12;
  if ((code & 12) == 12) return fifteen ? 15 : 12;
  return fifteen ? 15 : 10;
}

uint16_t df_2_FprDev(FormState& form, const uint8_t* d, size_t length, uint16_t printerId) {
  // The copy is padded with zeros, so a definition shorter than its layout reads as 0 in the
  // missing fields instead of running past the caller's data.
  uint8_t data[FORM_DATA_MAX] = {};
  if (length > FORM_DATA_MAX || length == 0) return REPLY_P2;
  std::memcpy(data, d, length);
  // DF_request sets this flag before the call, so it has to survive the reset of the form. All
  // other fields start again from their defaults.
  bool skip = form.skipInitialisation;
  form = FormState{};
  form.skipInitialisation = skip;
  switch (data[0]) {
    case 0: form.media = 'P'; break;
    case 1: form.media = 'C'; break;
    case 2:
    case 'R': form.media = 'J'; break;
    case 0x11: form.media = 0; break;
    default: return REPLY_P4;
  }
  if (form.media == 'P') {
    form.pageLength = data[1];
    form.foldLine = data[2];
    form.foldSkip = data[3];
    form.initialLine = data[4];
    form.initialStep = data[5];
    form.leftMargin = data[6];
    form.lineLength = data[7];
    if (form.lineLength == 0) {
      traceLine("setPassbookMedia : LineLength is ZERO");
      return REPLY_P2;
    }
    uint8_t flags = data[8];
    form.foldOrientation = (flags & 0x80) ? 'V' : 'H';
    takeFlags(form, flags);
    if (flags & 0x08) takeSpacing(form, data[9], printerId);
    if (flags & 0x40) form.doubledSpacing = data[10] & 0x10;
    // Comes after takeSpacing, so a non-zero last byte of a full-length definition overrides the
    // spacing taken from data[9].
    if (length == FORM_DATA_MAX && data[11]) form.cpi = decodeCPI(data[11], false, printerId);
    form.warningLine = 0;
  } else if (form.media == 'J') {
    form.pageLength = data[1];
    form.warningLine = data[2];
    form.lineLength = data[3];
    uint8_t flags = data[4];
    form.lineEnd = (flags & 0x01) ? 0x0C : 0x0A;
    if (flags & 0x08) {
      form.cpi = decodeCPI(uint8_t((data[5] >> 2) & 0x03), true, printerId);
      form.printAttributes[0] = data[5] & 0x80;
      form.printAttributes[1] = data[5] & 0x20;
      form.printAttributes[2] = data[5] & 0x10;
    }
    // Without this flag a journal starts by itself at 6 lines per inch. With it, start key and
    // autostart exclude each other: data[6] of 0x88 requires the key, turns autostart off and
    // gives 8 lines per inch.
    if (flags & 0x40) {
      form.startKeyRequired = data[6] & 0x80;
      form.autoStart = !form.startKeyRequired;
      form.lpi = (data[6] & 0x08) ? 8 : 6;
    } else {
      form.autoStart = true;
      form.lpi = 6;
    }
  } else {  // cut form, with or without a media type
    form.pageLength = data[1];
    form.warningLine = data[2];
    form.initialLine = data[3];
    form.initialStep = data[4];
    form.lineLength = data[5];
    if (form.lineLength == 0) {
      traceLine("setCutFormMedia : LineLength is ZERO");
      return REPLY_P2;
    }
    uint8_t flags = data[6];
    takeFlags(form, flags);
    if (flags & 0x08) takeSpacing(form, data[7], printerId);
    if (flags & 0x40) form.leftMargin = data[9];
    if (length == FORM_DATA_MAX && data[11]) form.cpi = decodeCPI(data[11], false, printerId);
  }
  form.previousCpi = form.cpi;
  form.previousLpi = form.lpi;
  // Whole inches, rounded down: 80 characters at 12 per inch trace as 6. If no spacing was given,
  // cpi is still the default of FormState, which must therefore stay non-zero.
  traceLine("df_2_FprDev : Form Length = %d and Width = %d (Inches) ", form.pageLength / form.lpi,
            form.lineLength / form.cpi);
  return 0;
}

bool dev_2_FprMsgs(const FormState& form, PrintOutput& out, uint16_t* added) {
  traceLine("dev_2_FprMsgs : Begin");
  *added = 0;
  bool ok = true;
  if (form.media == 'J') {
    const uint8_t journal[6] = {ESC, '5', 0, ESC, 'C', uint8_t(form.pageLength ? form.pageLength : 1)};
    ok = ok && append(out, journal, sizeof journal);
  }
  // Each attribute is sent as an explicit on or off, so none carries over from the previous form.
  // The eighth byte is padding, which is why 7 is passed to append instead of the array size.
  const uint8_t attributes[8] = {ESC, 'I', uint8_t(form.printAttributes[0] ? 6 : 4),
                                 ESC, uint8_t(form.printAttributes[1] ? 'E' : 'F'),
                                 ESC, uint8_t(form.printAttributes[2] ? 'G' : 'H'), 0};
  ok = ok && append(out, attributes, 7);
  static const uint8_t RESET_RACKS[2] = {ESC, 'R'};
  ok = ok && append(out, RESET_RACKS, 2);
  // The 7 bytes sent here are also reported through added, which DF_request keeps in
  // serverAddedBytes. In these messages the two bytes after the letter count what follows: 2, 0
  // before two bytes here.
  if (form.lpi == 5) {
    traceLine("parseData : Force Single Density when LPI = 5");
    static const uint8_t SINGLE_DENSITY[SINGLE_DENSITY_BYTES] = {ESC, '[', 'J', 2, 0, 0x20, 0x01};
    ok = ok && append(out, SINGLE_DENSITY, SINGLE_DENSITY_BYTES);
    *added = SINGLE_DENSITY_BYTES;
  }
  if (!form.skipInitialisation) {
    // Options: lines per inch, characters per inch, page length in lines.
    const uint8_t message[8] = {ESC, '[', 'F', 3, 0, form.lpi, form.cpi, form.pageLength};
    ok = ok && append(out, message, sizeof message);
  }
  traceLine("dev_2_FprMsgs : End");
  return ok;
}

// Gives 1 to 4: odd numbers are QEX and even ones ISO, 1 and 2 are position 1, 3 and 4 position 2.
// Displacing moves by 2 and so keeps the format: code 13 gives 2, displaced 4. stripeMessage and
// initializeRems rely on the odd or even number.
uint8_t calcRemsPosition(uint8_t code, bool displaced) {
  uint8_t position;
  if (code & 0x08) {
    traceLine("calcRemsPosition - ISO Format");
    position = code == 13 ? 2 : 4;
  } else {
    traceLine("calcRemsPosition - QEX Format");
    position = code == 4 ? 1 : 3;
  }
  traceLine(position <= 2 ? "calcRemsPosition - Position 1" : "calcRemsPosition - Position 2");
  if (displaced) {
    traceLine("calcRemsPosition - Move to Displaced Position");
    if (position <= 2) {
      traceLine("calcRemsPosition - Move to Position 2");
      position = uint8_t(position + 2);
    } else {
      traceLine("calcRemsPosition - Move to Position 1");
      position = uint8_t(position - 2);
    }
  }
  return position;
}

uint8_t calcTopaPosition(uint8_t code, bool displaced) {
  // The older rule knew one ISO/DIN position: the second one lands on the first.
  uint8_t position;
  if (code & 0x08) {
    traceLine("calcTopaPosition - ISO Format");
    // Code 14 gives 2 here but 4 in calcRemsPosition; displaced, it gives 4 here and 2 there.
    position = 2;
    traceLine(code == 13 ? "calcTopaPosition - Position 1" : "calcTopaPosition - Position 2 INCORRECTLY SELECTS ISO 1");
  } else {
    traceLine("calcTopaPosition - QEX Format");
    position = code == 4 ? 1 : 3;
    traceLine(position == 1 ? "calcTopaPosition - Position 1" : "calcTopaPosition - Position 2");
  }
  if (displaced) {
    traceLine("calcTopaPosition - Move to Displaced Position");
    position = position <= 2 ? uint8_t(position + 2) : uint8_t(position - 2);
  }
  return position;
}

bool stripeMessage(const FormState& form, PrintOutput& out) {
  // Reads stripePosition and stripeAttributes, so both must be set before the call. Bit 0x10 of
  // the attributes is the double recording bit.
  bool maker = form.stripePosition & 1;
  uint8_t format = maker ? 0x01 : 0x02;
  const uint8_t message[10] = {ESC, '[', 'c', 5, 0, 0x01, 0x02, format,
                               uint8_t(form.stripeAttributes & 0x10 ? 1 : 0), format};
  traceLine("initializeRems : Parameters -");
  traceBlock(message, sizeof message);
  traceLine("initializeRems : Media Format = %2x", format);
  return append(out, message, sizeof message);
}

namespace {

// The stripe form: its position, attributes and message, and the word set in the unit.
uint16_t initializeRems(unsigned port, PortRecord& p, PrintOutput& out, bool topa) {
  traceLine(topa ? "initializeTopaRems : Begin" : "initializeRems : Begin");
  FormState& form = p.form;
  uint16_t word = 0;
  if (form.stripeInterlock) {
    traceLine("initializeRems : Set Interlock");
    word |= 0x40;
  }
  if (p.stripeDoubleRecording) {
    traceLine("initializeRems : Set Double Recording");
    word |= 0x10;
  }
  if (form.stripePosition & 1) {
    traceLine("initializeRems : Set QEX FORMAT");
    word |= 0x05;
  } else {
    traceLine("initializeRems : Set ISO/DIN FORMAT");
  }
  form.stripeAttributes = word;
  if (!stripeMessage(form, out)) return REPLY_P2;
  uint8_t variables[PRT_STRIPE_VARIABLES];
  // Works on a copy, so the port's stripe variables change only once doSetEnv has succeeded. On
  // failure stripeAttributes goes back to 0.
  std::memcpy(variables, p.stripeVariables, sizeof variables);
  variables[0] = uint8_t(word & 0xFF);
  variables[1] = uint8_t(word >> 8);
  uint16_t rc = doSetEnv(port, variables);
  if (rc == 0) std::memcpy(p.stripeVariables, variables, 2);
  else form.stripeAttributes = 0;
  traceLine(topa ? "initializeTopaRems : End" : "initializeRems : End");
  return convertErrorCode(rc);
}

uint16_t stripeForm(unsigned port, PortRecord& p, const uint8_t* data, size_t length, PrintOutput& out) {
  PrinterServer& s = printerServer();
  if (!(p.featureWord & FEATURE_STRIPE) || !p.stripeSelected || length < 3 || data[0] != 0)
    return REPLY_P4;
  // The stripe fields join the printer form in force: its lines still print as defined.
  FormState& form = p.form;
  form.media = 'P';
  if (form.lineLength == 0) form.lineLength = 1;
  form.stripeForm = true;
  uint8_t code = data[1] & 0x0F;
  form.stripeDisplaced = data[1] & 0x80;
  form.stripeOption = data[1] & 0x20;
  form.stripeInterlock = data[1] & 0x10;
  form.stripeByte2 = data[2];
  p.stripePositionCode = code;
  // This bit is inverted: a clear 0x40 turns double recording on. With data[1] of 0x1D the code is
  // 13, the interlock is on and nothing is displaced; the position becomes 2 (ISO), and
  // initializeRems builds the word 0x50 from interlock and double recording.
  p.stripeDoubleRecording = !(data[1] & 0x40);
  form.stripePosition = s.options.topaRems ? calcTopaPosition(code, form.stripeDisplaced)
                                           : calcRemsPosition(code, form.stripeDisplaced);
  uint16_t rc = initializeRems(port, p, out, s.options.topaRems);
  if (rc == 0) p.features[2] |= FEATURE_STRIPE_FORM;
  return rc;
}

}  // namespace

uint16_t DF_request() {
  PrinterServer& s = printerServer();
  unsigned port = s.port;
  PortRecord& p = s.ports[port];
  const CPRB& b = *s.block;
  const uint8_t* data = static_cast<const uint8_t*>(b.orvqdata);
  size_t length = data ? b.orvqdatal : 0;
  traceLine("DF_request");
  if (traceIsOn()) {
    traceLine("DF_request : Request Data");
    traceBlock(data, length);
  }
  p.form.skipInitialisation = parameterByte(5) == 'Y';
  uint16_t state = dynamicState(port);
  // A condition that converts to 0 (the start key selected) lets the form go on rather than
  // answering success for a form never sent.
  if (state != 0 && state != CONDITION_NO_DOCUMENT && state != CONDITION_STOP_KEY &&
      convertErrorCode(state) != 0) {
    traceLine("DF_request : Finished");
    return convertErrorCode(state);
  }
  p.dfProgress = 0;
  PrintOutput out{s.buffers[port], s.bufferSize, 0};
  if (!out.data) return REPLY_P2;
  // Keeps the copy into definition below within its FORM_DATA_MAX bytes.
  if (length > FORM_DATA_MAX) {
    traceLine("DF_request : Request Data Length Error");
    return REPLY_P2;
  }
  uint8_t definition[FORM_DATA_MAX];
  size_t definitionLength = 0;
  // Unless the first parameter byte is 'D', the request data is a form id to look up. With 'D' the
  // data is the definition itself, and empty data selects DEFAULT_FORM.
  if (parameterByte(1) != 'D') {
    traceLine("DF_request : Internal Form Id");
    if (length < FORM_ID_SIZE ||
        readDFTables(reinterpret_cast<const char*>(data), FORM_ID_SIZE, definition, &definitionLength) != 0) {
      p.dfProgress = DF_LOOKUP_FAILED;
      return REPLY_P2;
    }
  } else if (length > 0) {
    traceLine("DF_request : Request Data Form Definition");
    std::memcpy(definition, data, length);
    definitionLength = length;
  } else {
    traceLine("DF_request : Default Data Form Definition");
    std::memcpy(definition, DEFAULT_FORM, sizeof DEFAULT_FORM);
    definitionLength = sizeof DEFAULT_FORM;
  }
  p.lineCount = 0;
  if (!p.form.skipInitialisation) {
    static const uint8_t INITIALISE[2] = {ESC, '4'};
    std::memcpy(out.data, INITIALISE, 2);
    out.length = 2;
  }
  p.dfProgress = DF_RESOLVED;
  uint16_t rc;
  uint16_t added = 0;
  if (parameterByte(2) != 'R') {
    rc = df_2_FprDev(p.form, definition, definitionLength, p.printerId);
    if (rc == 0 && !dev_2_FprMsgs(p.form, out, &added)) rc = REPLY_P2;
  } else {
    rc = stripeForm(port, p, definition, definitionLength, out);
  }
  // A failed build leaves no form in force, since df_2_FprDev may already have overwritten part of
  // the old one. With media 0, mediaChecks no longer turns a missing document into a stop.
  if (rc != 0) {
    p.dfProgress = DF_BUILD_FAILED;
    p.form.media = 0;
    p.journalMedia = false;
    traceLine("DF_request : Finished");
    return rc;
  }
  p.dfProgress = DF_BUILT;
  p.atStripePosition = false;
  p.journalMedia = p.form.media == 'J';
  // The port keeps its own copy, which stopKeyState and overrideStateCheck read. Clearing
  // transactionCount makes the next write the first of a transaction.
  p.autoStart = p.form.autoStart;
  p.transactionCount = 0;
  p.serverAddedBytes = added;
  resetPrintPosition(p);
  traceLine("DF_request :  ESC DATA Size %2.2x ", unsigned(out.length));
  traceBlock(out.data, out.length);
  uint16_t moved = 0;
  uint16_t written = doWriteTo(port, PRT_COMPONENT_PRINTER, out.data, uint16_t(out.length), &moved);
  // A missing document does not fail the form: it stays defined, so the document can be inserted
  // afterwards. Other errors withdraw the form again.
  if (written != 0 && written != CONDITION_NO_DOCUMENT) {
    traceLine("DF_request : Format Failed");
    p.form.media = 0;
    p.journalMedia = false;
    p.dfProgress = DF_SEND_FAILED;
    traceLine("DF_request : Finished");
    return convertErrorCode(written);
  }
  p.dfProgress = DF_SENT;
  traceLine("DF_request : Sent to Printer OK Chars Written %2.2x ", moved);
  p.formDefined = true;
  traceLine("DF_request : Fpr Formatted");
  traceLine("DF_request : Finished");
  return 0;
}
