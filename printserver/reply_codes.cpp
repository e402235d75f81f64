// The error-code table (see reply_codes.h).
#include "printserver/reply_codes.h"

#include <iterator>

#include "printserver/printer_trace.h"

namespace {

// Turns a device result or an internal condition into the two-letter answer a workstation
// receives, by looking it up in one constant table. The lookup traces the code that came in, the
// text of the matching row and the answer that goes out. Nothing is stored between calls, and the
// same table can be read row by row through errorCodeTable.
constexpr uint16_t R(char a, char b) { return replyCode(a, b); }

// An answer of 0 marks a code that is no error for the caller, such as 0x050B (no new status) or
// 0x1014 (start key selected). Several codes share one answer, for example 0x1001, 0x1003 and
// 0x1010 all give "I3", so the code cannot be recovered from the answer and only the trace tells
// them apart. The numbers have gaps: 0x1009 is followed by 0x1010, and 0x100A has no row.
const ErrorCodeRow ERROR_CODE_TABLE[] = {
    {0x0000, 0, "convertErrorCode : Function was completed correctly"},
    {0x0002, R('P', '6'), "convertErrorCode : Code Page File was not found"},
    {0x01DC, R('P', '6'), "convertErrorCode : Incorrect Code Page Id"},
    {0x0501, R('U', '2'), "convertErrorCode : Printer Component is not available"},
    {0x0502, R('P', '1'), "convertErrorCode : Invalid Parameters specified"},
    {0x0503, R('P', '2'), "convertErrorCode : Printer Buffer Overflow"},
    {0x0504, R('U', '2'), "convertErrorCode : PrtHandle does not match Open Device"},
    {0x0505, R('U', '8'), "convertErrorCode : Invalid Print Component Id"},
    {0x0506, R('I', '2'), "convertErrorCode : Unable to Communicate with the Printer"},
    {0x0507, R('U', '5'), "convertErrorCode : Request Error. Operation not completed"},
    {0x0508, R('U', '1'), "convertErrorCode : Printer/Rems Expn. Operation not completed"},
    {0x0509, R('P', '1'), "convertErrorCode : Function not supported"},
    {0x050A, 0, "convertErrorCode : NO ERROR Printer returned Device Info"},
    {0x050B, 0, "convertErrorCode : NO ERROR Printer has no new status"},
    {0x050C, R('U', '5'), "convertErrorCode : Printer Internal Error has been detected"},
    {0x050D, R('I', '1'), "convertErrorCode : Printer's Power On Status not received"},
    {0x050E, R('P', '3'), "convertErrorCode : Access to the Printer is denied"},
    {0x050F, R('U', '2'), "convertErrorCode : Status of the Printer is pending"},
    {0x0510, R('U', '1'), "convertErrorCode : REMS Component Error"},
    {0x0511, R('U', '1'), "convertErrorCode : Code Page or Font Data failed"},
    {0x0512, R('U', '7'), "convertErrorCode : Printer Id is incorrect"},
    {0x0513, 0, "convertErrorCode : Status contains only POR Status"},
    {0x0514, R('P', '7'), "convertErrorCode : REMS attibutes change failure"},
    {0x1000, R('I', '7'), "convertErrorCode : Srvr Status Expn  - No Document Found"},
    {0x1001, R('I', '3'), "convertErrorCode : Srvr Status Error - No Mag Stripe/Interlock"},
    {0x1002, R('I', '7'), "convertErrorCode : Srvr Status Error - Document Skew Error"},
    {0x1003, R('I', '3'), "convertErrorCode : Srvr Status Error - Rems Read Error"},
    {0x1004, R('I', '3'), "convertErrorCode : Srvr Status Error - Rems Encode Error"},
    {0x1005, R('P', '2'), "convertErrorCode : Srvr Status Error - Rems Data Length Error"},
    {0x1006, R('P', '6'), "convertErrorCode : Srvr Status Error - Rems Data/Dwnld Error"},
    {0x1007, R('P', '4'), "convertErrorCode : Srvr Status Error - Rems Parameter Error"},
    {0x1008, R('U', '2'), "convertErrorCode : Srvr Status Error - Rems Not In Position"},
    {0x1009, R('U', '1'), "convertErrorCode : Srvr Status Error - Rems Hardware Error"},
    {0x1010, R('I', '3'), "convertErrorCode : Srvr Status Expn  - Warning Line Sensed"},
    {0x1011, R('I', '4'), "convertErrorCode : Srvr Status Expn  - End of Document    "},
    {0x1012, R('I', '5'), "convertErrorCode : Srvr Status Expn  - Stop Key Selected  "},
    {0x1013, R('I', 'R'), "convertErrorCode : Srvr Status Expn  - Incorrect Start Key"},
    {0x1014, 0, "convertErrorCode : Srvr Status Expn  - Start Key Selected"},
    {0x1015, R('I', '5'), "convertErrorCode : Srvr Status Expn  - Select Start Key again"},
    {0x1016, R('I', '3'), "convertErrorCode : Srvr Status Expn  - Rems Data Content Err"},
    {0x1017, R('I', '2'), "convertErrorCode : Printer has returned a Comms Error"},
    {0x1018, R('P', '2'), "convertErrorCode : Print Line Truncated AutoNewLine Undefined"},
    {0x1019, R('P', '8'), "convertErrorCode : The MUOP not fitted, or No Journal Compnts"},
};

}  // namespace

const ErrorCodeRow* errorCodeTable(unsigned* rows) {
  *rows = unsigned(std::size(ERROR_CODE_TABLE));
  // The table is static and constant, so the pointer stays valid and the caller frees nothing.
  return ERROR_CODE_TABLE;
}

// Takes a raw code, not an answer. An answer passed in again, such as "P1" (0x5031), matches no
// row and comes out as "I2", so each result must be converted just once.
uint16_t convertErrorCode(uint16_t code) {
  traceLine("convertErrorCode Function : reported error = %2.2x", code);
  // These two defaults stand when the loop finds no row.
  uint16_t reply = REPLY_I2;
  const char* text = "convertErrorCode : Error not found";
  for (const ErrorCodeRow& row : ERROR_CODE_TABLE) {
    if (row.code == code) {
      reply = row.reply;
      text = row.traceText;
      // The first match ends the search, so a second row with the same code would have no effect.
      break;
    }
  }
  traceLine("%s", text);
  // The answer is traced as a number: "I4" for code 0x1011 shows as 4934, and 0 shows as 00.
  traceLine("convertErrorCode Function : returned error = %2.2x", reply);
  return reply;
}
