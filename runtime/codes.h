// Codes of the request interface: two-letter function codes (first letter in the high byte),
// the 32-bit return codes the runtime library produces (0x01000000 plus two letters or a
// number), the flag bits of orv_flags, the call states of orvverb_type and the time-outs.
#pragma once
#include <cstdint>

using FunctionCode = uint16_t;
using ReturnCode = uint32_t;

// "IN" is 0x494E: memory holds 'N', 'I'.
constexpr FunctionCode functionCode(char first, char second) {
  return static_cast<FunctionCode>((static_cast<uint8_t>(first) << 8) | static_cast<uint8_t>(second));
}
constexpr char functionFirst(FunctionCode code) { return static_cast<char>(code >> 8); }
constexpr char functionSecond(FunctionCode code) { return static_cast<char>(code & 0xFF); }

// Platform codes: "L5" is 0x01004C35, a number such as 0x402 is 0x01000402.
constexpr ReturnCode RETURN_CODE_PREFIX = 0x01000000;
constexpr ReturnCode returnCode(char first, char second) {
  return RETURN_CODE_PREFIX | functionCode(first, second);
}
constexpr ReturnCode returnNumber(uint16_t number) { return RETURN_CODE_PREFIX | number; }
// The API calls return the low half; the block keeps the whole code.
constexpr uint16_t apiResult(ReturnCode code) { return static_cast<uint16_t>(code & 0xFFFF); }

// Function codes the library acts on.
constexpr FunctionCode FUNCTION_RESOURCES_UP = functionCode('&', '&');    // "&&"
constexpr FunctionCode FUNCTION_RESOURCES_DOWN = functionCode('*', '*');  // "**"
constexpr FunctionCode FUNCTION_IN = functionCode('I', 'N');  // sign-on, a server's initialise
constexpr FunctionCode FUNCTION_EJ = functionCode('E', 'J');  // sign-off
constexpr FunctionCode FUNCTION_ES = functionCode('E', 'S');  // end request
constexpr FunctionCode FUNCTION_IS = functionCode('I', 'S');  // a process attached
constexpr FunctionCode FUNCTION_OC = functionCode('O', 'C');  // server code: pass on as request
constexpr FunctionCode FUNCTION_SP = functionCode('S', 'P');  // register a window notification
constexpr FunctionCode FUNCTION_TP = functionCode('T', 'P');  // remove a window notification
constexpr FunctionCode FUNCTION_TT = functionCode('T', 'T');  // timer expiry notice
// Registration and timer functions.
constexpr FunctionCode FUNCTION_Z1 = functionCode('Z', '1');
constexpr FunctionCode FUNCTION_Z3 = functionCode('Z', '3');
constexpr FunctionCode FUNCTION_Z4 = functionCode('Z', '4');
constexpr FunctionCode FUNCTION_Z5 = functionCode('Z', '5');
constexpr FunctionCode FUNCTION_Z7 = functionCode('Z', '7');
constexpr FunctionCode FUNCTION_Z9 = functionCode('Z', '9');
constexpr FunctionCode FUNCTION_ZA = functionCode('Z', 'A');
constexpr FunctionCode FUNCTION_ZN = functionCode('Z', 'N');
// Supervisor functions carried out in the caller's process ("ES" above is one too).
constexpr FunctionCode FUNCTION_AA = functionCode('A', 'A');
constexpr FunctionCode FUNCTION_AS = functionCode('A', 'S');
constexpr FunctionCode FUNCTION_CR = functionCode('C', 'R');
constexpr FunctionCode FUNCTION_DS = functionCode('D', 'S');
constexpr FunctionCode FUNCTION_II = functionCode('I', 'I');
constexpr FunctionCode FUNCTION_LI = functionCode('L', 'I');
constexpr FunctionCode FUNCTION_QE = functionCode('Q', 'E');
constexpr FunctionCode FUNCTION_RT = functionCode('R', 'T');
constexpr FunctionCode FUNCTION_SI = functionCode('S', 'I');
constexpr FunctionCode FUNCTION_SS = functionCode('S', 'S');
constexpr FunctionCode FUNCTION_T0 = functionCode('T', '0');
constexpr FunctionCode FUNCTION_T1 = functionCode('T', '1');
constexpr FunctionCode FUNCTION_T2 = functionCode('T', '2');
constexpr FunctionCode FUNCTION_T3 = functionCode('T', '3');
constexpr FunctionCode FUNCTION_T4 = functionCode('T', '4');
constexpr FunctionCode FUNCTION_T5 = functionCode('T', '5');
constexpr FunctionCode FUNCTION_T6 = functionCode('T', '6');
constexpr FunctionCode FUNCTION_T7 = functionCode('T', '7');
constexpr FunctionCode FUNCTION_T8 = functionCode('T', '8');
constexpr FunctionCode FUNCTION_T9 = functionCode('T', '9');
constexpr FunctionCode FUNCTION_WM = functionCode('W', 'M');

// Return codes by number.
constexpr ReturnCode RC_OK = 0;
constexpr ReturnCode RC_NO_MEMORY = 0x01000038;            // no memory for a request message
constexpr ReturnCode RC_NOT_ATTACHED = 0x01000402;         // not attached, or platform reloaded
constexpr ReturnCode RC_NOT_LOADED = 0x01000404;           // platform not loaded, router gone
constexpr ReturnCode RC_PARAMETER_SHORT = 0x01000602;      // registration/timer parameter short
constexpr ReturnCode RC_REPLY_CUT = 0x01000604;            // reply cut, or area not writable
constexpr ReturnCode RC_FALSE_SUPERVISOR = 0x01000608;     // "HUB     " origin, no platform copy
constexpr ReturnCode RC_UNEXPECTED_DATA = 0x01000609;      // data where none is taken, bad length
constexpr ReturnCode RC_REQUEST_PARM_AREA = 0x0100060C;    // request parameter not read/write
constexpr ReturnCode RC_REQUEST_DATA_AREA = 0x0100060E;    // request data not read/write
constexpr ReturnCode RC_REPLY_PARM_AREA = 0x01000610;      // reply parameter not read/write
constexpr ReturnCode RC_REPLY_DATA_COPY = 0x01000611;      // reply data not writable at copy
constexpr ReturnCode RC_REPLY_DATA_AREA = 0x01000612;      // reply data not read/write
constexpr ReturnCode RC_BAD_NAME_OR_LENGTHS = 0x01000C04;  // name without '#', lengths too big
constexpr ReturnCode RC_BAD_ELEMENT = 0x01000C06;          // queue element no request block
// Return codes by letters.
constexpr ReturnCode RC_L0 = returnCode('L', '0');  // parameter and data too long
constexpr ReturnCode RC_L1 = returnCode('L', '1');  // no server of that name
constexpr ReturnCode RC_L2 = returnCode('L', '2');  // destination workstation down
constexpr ReturnCode RC_L3 = returnCode('L', '3');  // destination workstation unknown
constexpr ReturnCode RC_L5 = returnCode('L', '5');  // server not active
constexpr ReturnCode RC_L8 = returnCode('L', '8');  // reply time-out
constexpr ReturnCode RC_LB = returnCode('L', 'B');  // bad block
constexpr ReturnCode RC_LE = returnCode('L', 'E');  // remote destination, no router
constexpr ReturnCode RC_LG = returnCode('L', 'G');  // no free element, forwarding failed
constexpr ReturnCode RC_LH = returnCode('L', 'H');  // element no longer this request's
constexpr ReturnCode RC_LJ = returnCode('L', 'J');  // supervisor function under access control
constexpr ReturnCode RC_LL = returnCode('L', 'L');  // unknown reply id, no element
constexpr ReturnCode RC_OS = returnCode('O', 'S');  // router queue write or allocation failed
constexpr ReturnCode RC_P1 = returnCode('P', '1');  // supervisor function not supported
constexpr ReturnCode RC_P2 = returnCode('P', '2');  // timer answer or arming not possible
constexpr ReturnCode RC_P4 = returnCode('P', '4');  // notification window missing
constexpr ReturnCode RC_P8 = returnCode('P', '8');  // registration table full
constexpr ReturnCode RC_P9 = returnCode('P', '9');  // all reply ids in use
// Server code "OC": the reply becomes a new request to the server of the same name.
constexpr ReturnCode RC_OC = returnCode('O', 'C');

// Start-up results of SRVINIT32 and the sign-on: plain numbers without the prefix.
constexpr uint32_t START_NO_SERVER_ENTRY = 65;
constexpr uint32_t START_ALREADY_REGISTERED = 66;
constexpr uint32_t START_NO_RESOURCES = 68;
constexpr uint32_t START_NOT_LOADED = 69;

// Flag bits of orv_flags.
constexpr uint8_t CPRB_FLAG_PLATFORM_COPY = 0x01;   // re-issued by a router for a remote requester
constexpr uint8_t CPRB_FLAG_HAND_OVER = 0x02;       // "ZN" notice handed to the server
constexpr uint8_t CPRB_FLAG_REGISTRATION = 0x08;    // carries orvreg_level and orv_event_id
constexpr uint8_t CPRB_FLAG_WITHDRAW = 0x10;        // with 0x08: withdraw instead of set
constexpr uint8_t CPRB_FLAG_DESTINATION = 0x20;     // caller names orvdest_pc_id
constexpr uint8_t CPRB_FLAG_ACCESS_CONTROL = 0x80;  // built while access control is on

// Call states of orvverb_type.
constexpr uint8_t CALL_STATE_RECEIVE = 0;
constexpr uint8_t CALL_STATE_IN_PROGRESS = 1;
constexpr uint8_t CALL_STATE_COMPLETED = 2;
constexpr uint8_t CALL_STATE_ONE_WAY = 3;

// Values of orvtimeout; any other negative value is refused.
constexpr int16_t TIMEOUT_DEFAULT = 0;
constexpr int16_t TIMEOUT_FOREVER = -1;
constexpr int16_t TIMEOUT_NO_WAIT = -2;

// Largest parameter plus data of a request and of a reply.
constexpr uint32_t REQUEST_AREAS_LIMIT = 57500;
constexpr uint32_t REPLY_AREAS_LIMIT = 57606;
