// Codes of the request interface: two-letter function codes (first letter in the high byte),
// the 32-bit return codes the runtime library produces (0x01000000 plus two letters or a
// number), the flag bits of orv_flags, the call states of orvverb_type and the time-outs.
#pragma once
#include <cstdint>
#include "orv/requests.h"

// FunctionCode and ReturnCode are the public types (orv/requests.h).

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
constexpr FunctionCode FUNCTION_RESOURCES_UP = ORV_FUNCTION_RESOURCES_UP;    // "&&"
constexpr FunctionCode FUNCTION_RESOURCES_DOWN = ORV_FUNCTION_RESOURCES_DOWN;  // "**"
constexpr FunctionCode FUNCTION_IN = ORV_FUNCTION_IN;  // sign-on, a server's initialise
constexpr FunctionCode FUNCTION_EJ = ORV_FUNCTION_EJ;  // sign-off
constexpr FunctionCode FUNCTION_ES = ORV_FUNCTION_ES;  // end request
constexpr FunctionCode FUNCTION_IS = ORV_FUNCTION_IS;  // a process attached
constexpr FunctionCode FUNCTION_OC = ORV_FUNCTION_OC;  // server code: pass on as request
constexpr FunctionCode FUNCTION_SP = ORV_FUNCTION_SP;  // register a window notification
constexpr FunctionCode FUNCTION_TP = ORV_FUNCTION_TP;  // remove a window notification
constexpr FunctionCode FUNCTION_TT = ORV_FUNCTION_TT;  // timer expiry notice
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
constexpr ReturnCode RC_OK = ORV_RC_OK;
constexpr ReturnCode RC_NO_MEMORY = ORV_RC_NO_MEMORY;            // no memory for a request message
constexpr ReturnCode RC_NOT_ATTACHED = ORV_RC_NOT_ATTACHED;         // not attached, or platform reloaded
constexpr ReturnCode RC_NOT_LOADED = ORV_RC_NOT_LOADED;           // platform not loaded, router gone
constexpr ReturnCode RC_PARAMETER_SHORT = ORV_RC_PARAMETER_SHORT;      // registration/timer parameter short
constexpr ReturnCode RC_REPLY_CUT = ORV_RC_REPLY_CUT;            // reply cut, or area not writable
constexpr ReturnCode RC_FALSE_SUPERVISOR = ORV_RC_FALSE_SUPERVISOR;     // "HUB     " origin, no platform copy
constexpr ReturnCode RC_UNEXPECTED_DATA = ORV_RC_UNEXPECTED_DATA;      // data where none is taken, bad length
constexpr ReturnCode RC_REQUEST_PARM_AREA = ORV_RC_REQUEST_PARM_AREA;    // request parameter not read/write
constexpr ReturnCode RC_REQUEST_DATA_AREA = ORV_RC_REQUEST_DATA_AREA;    // request data not read/write
constexpr ReturnCode RC_REPLY_PARM_AREA = ORV_RC_REPLY_PARM_AREA;      // reply parameter not read/write
constexpr ReturnCode RC_REPLY_DATA_COPY = ORV_RC_REPLY_DATA_COPY;      // reply data not writable at copy
constexpr ReturnCode RC_REPLY_DATA_AREA = ORV_RC_REPLY_DATA_AREA;      // reply data not read/write
constexpr ReturnCode RC_BAD_NAME_OR_LENGTHS = ORV_RC_BAD_NAME_OR_LENGTHS;  // name without '#', lengths too big
constexpr ReturnCode RC_BAD_ELEMENT = ORV_RC_BAD_ELEMENT;          // queue element no request block
// Return codes by letters.
constexpr ReturnCode RC_L0 = ORV_RC_L0;  // parameter and data too long
constexpr ReturnCode RC_L1 = ORV_RC_L1;  // no server of that name
constexpr ReturnCode RC_L2 = ORV_RC_L2;  // destination workstation down
constexpr ReturnCode RC_L3 = ORV_RC_L3;  // destination workstation unknown
constexpr ReturnCode RC_L5 = ORV_RC_L5;  // server not active
constexpr ReturnCode RC_L8 = ORV_RC_L8;  // reply time-out
constexpr ReturnCode RC_LB = ORV_RC_LB;  // bad block
constexpr ReturnCode RC_LE = ORV_RC_LE;  // remote destination, no router
constexpr ReturnCode RC_LG = ORV_RC_LG;  // no free element, forwarding failed
constexpr ReturnCode RC_LH = ORV_RC_LH;  // element no longer this request's
constexpr ReturnCode RC_LJ = ORV_RC_LJ;  // supervisor function under access control
constexpr ReturnCode RC_LL = ORV_RC_LL;  // unknown reply id, no element
constexpr ReturnCode RC_OS = ORV_RC_OS;  // router queue write or allocation failed
constexpr ReturnCode RC_P1 = ORV_RC_P1;  // supervisor function not supported
constexpr ReturnCode RC_P2 = ORV_RC_P2;  // timer answer or arming not possible
constexpr ReturnCode RC_P4 = ORV_RC_P4;  // notification window missing
constexpr ReturnCode RC_P8 = ORV_RC_P8;  // registration table full
constexpr ReturnCode RC_P9 = ORV_RC_P9;  // all reply ids in use
// Server code "OC": the reply becomes a new request to the server of the same name.
constexpr ReturnCode RC_OC = ORV_RC_OC;

// Start-up results of SRVINIT32 and the sign-on: plain numbers without the prefix.
constexpr uint32_t START_NO_SERVER_ENTRY = ORV_START_NO_SERVER_ENTRY;
constexpr uint32_t START_ALREADY_REGISTERED = ORV_START_ALREADY_REGISTERED;
constexpr uint32_t START_NO_RESOURCES = ORV_START_NO_RESOURCES;
constexpr uint32_t START_NOT_LOADED = ORV_START_NOT_LOADED;

// Flag bits of orv_flags.
constexpr uint8_t CPRB_FLAG_PLATFORM_COPY = ORV_CPRB_FLAG_PLATFORM_COPY;   // re-issued by a router for a remote requester
constexpr uint8_t CPRB_FLAG_HAND_OVER = ORV_CPRB_FLAG_HAND_OVER;       // "ZN" notice handed to the server
constexpr uint8_t CPRB_FLAG_REGISTRATION = ORV_CPRB_FLAG_REGISTRATION;    // carries orvreg_level and orv_event_id
constexpr uint8_t CPRB_FLAG_WITHDRAW = ORV_CPRB_FLAG_WITHDRAW;        // with 0x08: withdraw instead of set
constexpr uint8_t CPRB_FLAG_DESTINATION = ORV_CPRB_FLAG_DESTINATION;     // caller names orvdest_pc_id
constexpr uint8_t CPRB_FLAG_ACCESS_CONTROL = ORV_CPRB_FLAG_ACCESS_CONTROL;  // built while access control is on

// Call states of orvverb_type.
constexpr uint8_t CALL_STATE_RECEIVE = ORV_CALL_STATE_RECEIVE;
constexpr uint8_t CALL_STATE_IN_PROGRESS = ORV_CALL_STATE_IN_PROGRESS;
constexpr uint8_t CALL_STATE_COMPLETED = ORV_CALL_STATE_COMPLETED;
constexpr uint8_t CALL_STATE_ONE_WAY = ORV_CALL_STATE_ONE_WAY;

// Values of orvtimeout; any other negative value is refused.
constexpr int16_t TIMEOUT_DEFAULT = ORV_TIMEOUT_DEFAULT;
constexpr int16_t TIMEOUT_FOREVER = ORV_TIMEOUT_FOREVER;
constexpr int16_t TIMEOUT_NO_WAIT = ORV_TIMEOUT_NO_WAIT;

// Largest parameter plus data of a request and of a reply.
constexpr uint32_t REQUEST_AREAS_LIMIT = ORV_REQUEST_AREAS_LIMIT;
constexpr uint32_t REPLY_AREAS_LIMIT = ORV_REPLY_AREAS_LIMIT;
