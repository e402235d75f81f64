// Forms: "DF" turns a form definition (predefined by id, in the request, or the built-in
// default) into the port's form state and the printer's control messages, sent in one write;
// a stripe form sets the stripe position and attributes in the stripe unit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "printserver/print_formatter.h"
#include "printserver/printer_state.h"

constexpr size_t FORM_DATA_MAX = 13;
constexpr uint8_t DEFAULT_FORM[FORM_DATA_MAX] = {0x11, 0x37, 0x35, 0, 0, 0x60, 0x1A, 0x04, 0, 0, 0, 0, 0};
constexpr uint16_t REPLY_P4 = (uint16_t('P') << 8) | '4';

enum DfProgress : uint8_t {
  DF_RESOLVED = 1, DF_LOOKUP_FAILED, DF_BUILT, DF_BUILD_FAILED, DF_SENT, DF_SEND_FAILED,
};

// Characters per inch of a spacing code: a 2-bit code (twoBit) or the byte of 13-byte forms.
uint8_t decodeCPI(uint8_t code, bool twoBit, uint16_t printerId);
// Media and geometry of printer form data into form: 0, "P2" or "P4".
uint16_t df_2_FprDev(FormState& form, const uint8_t* data, size_t length, uint16_t printerId);
// The printer messages of the form appended to out; *added the bytes the server adds to the
// print stream (counted out of the replied counts). False without room.
bool dev_2_FprMsgs(const FormState& form, PrintOutput& out, uint16_t* added);
// The stripe position 1 to 4 from the position code (option "/X": the older rule).
uint8_t calcRemsPosition(uint8_t code, bool displaced);
uint8_t calcTopaPosition(uint8_t code, bool displaced);
// The 10-byte stripe message of a stripe form whose attributes are set.
bool stripeMessage(const FormState& form, PrintOutput& out);

uint16_t DF_request();
