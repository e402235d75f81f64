// The keypad sequence and its timer (see keypad.h).
#include "printserver/keypad.h"

#include <cstring>

#include "printserver/device_access.h"
#include "printserver/printer_state.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "runtime/requests.h"
#include "tools/printsim/fprdevio.h"

namespace {

// The operator's key is found by polling. AR_request writes the prompt to the port's panel, marks
// the port 'P' and starts the timer; TT_request then refreshes the open ports at each tick and
// reports the first key it finds to the workstation rows of that port. The port's keyState carries
// the sequence from one request to the next: ' ' and 'P' mean no key yet, 'X' a key already
// reported, and other values are taken as the key itself. The supervisor sends go through
// oneWaySender.
constexpr uint8_t ESC = 0x1B;
constexpr uint16_t TIMER_NOT_SENT = 0x0505;

uint16_t sendThroughRuntime(CPRB* block) { return RMTAREQ32(block, nullptr); }

// A block to "HUB     " with the given function and 26-byte parameter, no data.
CPRB supervisorBlock(uint16_t function, uint8_t* parameter) {
  // Zeroed first, so a field that a caller does not set goes out as 0. The block only points at
  // the parameter: the array needs 26 bytes and must live until the send is done.
  CPRB b{};
  b.orvfunct = function;
  std::memcpy(b.orvserver, "HUB     ", 8);
  std::memset(b.orvresource_origin, ' ', 8);
  b.orvqparml = 26;
  b.orvqparm = parameter;
  return b;
}

// ESC '[' 'c', the 16-bit length, then the bytes; false without room.
bool panelMessage(uint8_t* out, size_t room, size_t* length, const uint8_t* bytes, uint16_t n) {
  // Five header bytes precede the text: 4 attribute bytes become 9, starting 1B 5B 63 04 00.
  // *length moves only on success, so calls in a row join their messages.
  if (*length + 5 + n > room) return false;
  uint8_t* at = out + *length;
  at[0] = ESC;
  at[1] = '[';
  at[2] = 'c';
  at[3] = uint8_t(n & 0xFF);
  at[4] = uint8_t(n >> 8);
  std::memcpy(at + 5, bytes, n);
  *length += 5 + n;
  return true;
}

}  // namespace

OneWaySender& oneWaySender() {
  static OneWaySender sender = sendThroughRuntime;
  return sender;
}

uint16_t setTimer(uint16_t ticks) {
  PrinterServer& s = printerServer();
  uint8_t parameter[PARAMETER_SIZE];
  std::memset(parameter, ' ', sizeof parameter);
  parameter[0] = uint8_t(ticks & 0xFF);
  parameter[1] = uint8_t(ticks >> 8);
  CPRB b = supervisorBlock(FUNCTION_Z4, parameter);
  uint16_t rc = oneWaySender()(&b);
  traceLine("setTimer : Z4 rc = %2.2x", rc);
  if (rc != 0) return TIMER_NOT_SENT;
  // Set only after the send succeeded, and on the current port, so s.port must be right before the
  // call.
  s.ports[s.port].timerFlag = true;
  return 0;
}

void cancelTimer(unsigned port, const char* workstation) {
  PrinterServer& s = printerServer();
  s.ports[port].timerFlag = false;
  uint8_t parameter[PARAMETER_SIZE] = {};
  CPRB b = supervisorBlock(FUNCTION_Z5, parameter);
  // Without a current request the origin stays blank and the destination process 0.
  if (s.block) {
    std::memcpy(b.orvresource_origin, s.block->orvserver, 8);
    b.orvpid_dest = s.block->orvpid_origin;
  }
  std::memcpy(b.orvdest_pc_id, workstation, 2);
  traceLine("cancelTimer : Port %d", port);
  oneWaySender()(&b);  // the sequence ends here whatever the workstation learns
}

uint16_t AR_request() {
  PrinterServer& s = printerServer();
  unsigned port = s.port;
  PortRecord& p = s.ports[port];
  traceLine("AR_request");
  uint16_t rc = getInitialStatus(port);
  if (rc != 0) return convertErrorCode(rc);
  if (!p.panelFitted) return convertErrorCode(CONDITION_NO_PANEL);
  const uint8_t* data = static_cast<const uint8_t*>(s.block->orvqdata);
  uint16_t n = s.block->orvqdatal;
  uint8_t* out = s.buffers[port];
  size_t room = s.bufferSize, length = 0;
  // Two bytes are the minimum because data[0] and data[1] supply the attributes.
  if (!out || !data || n < 2) return REPLY_P2;
  const uint8_t attributes[4] = {0x02, 0x17, uint8_t(0x20 | data[0]), data[1]};
  uint8_t prompt[40] = {0x02, 0x17, 0, ' '};
  uint16_t promptLength = 4;
  if (n > 3) {
    prompt[2] = data[2];
    std::memcpy(prompt + 3, data + 3, n - 3u);
    promptLength = n;
  }
  const uint8_t closing[3] = {0x02, 0x17, uint8_t(s.requestParameter[0] == 'M' ? 0x84 : 0x81)};
  // All three messages are gathered in the port's buffer before the one write; if one has no room,
  // the panel gets nothing.
  if (!panelMessage(out, room, &length, attributes, 4) ||
      !panelMessage(out, room, &length, prompt, promptLength) ||
      !panelMessage(out, room, &length, closing, 3))
    return REPLY_P2;
  uint16_t moved = 0;
  rc = doWriteTo(port, PRT_COMPONENT_PRINTER, out, uint16_t(length), &moved);
  if (rc != 0) {
    p.keyState = ' ';
    return convertErrorCode(rc);
  }
  p.keyState = 'P';
  return convertErrorCode(setTimer(AR_TICKS));
}

uint16_t TT_request() {
  PrinterServer& s = printerServer();
  traceLine("TT_request");
  // Polling moves s.port from port to port, so the request's own port is put back at the end.
  unsigned saved = s.port;
  unsigned found = PORT_COUNT;
  // Port 0 is left out, and the search ends at the first key; found equal to PORT_COUNT means
  // none.
  for (unsigned port = 1; port < PORT_COUNT && found == PORT_COUNT; ++port) {
    PortRecord& p = s.ports[port];
    if (p.state != PORT_OPEN || p.handle == 0) continue;
    s.port = port;
    readPrinterStatus(port);
    if (p.keyState != ' ' && p.keyState != 'P' && p.keyState != 'X') found = port;
  }
  if (found < PORT_COUNT) {
    PortRecord& p = s.ports[found];
    // Saved now because the loop overwrites keyState with 'X' at the first matching row, while
    // later rows still need the key.
    char key = p.keyState;
    const char* suffix = s.block->orvserver + 6;
    bool anySuffix = suffix[0] == '#' && suffix[1] == '#';
    for (uint16_t i = 0; i < s.rowCount; ++i) {
      const WorkstationRow& row = s.rows[i];
      if (row.state != ROW_ASSIGNED || row.port != found) continue;
      if (!anySuffix && std::memcmp(row.suffix, suffix, 2) != 0) continue;
      // Reached only for a matching row; a key that no row matches is not marked as reported.
      p.keyState = 'X';
      uint8_t parameter[PARAMETER_SIZE];
      std::memset(parameter, ' ', sizeof parameter);
      parameter[0] = '0';
      parameter[1] = uint8_t(key);
      parameter[2] = '1';
      CPRB b = supervisorBlock(FUNCTION_Z5, parameter);
      std::memcpy(b.orvresource_origin, "PRR3Q8", 6);
      std::memcpy(b.orvresource_origin + 6, row.suffix, 2);
      std::memcpy(b.orvdest_pc_id, row.id, 2);
      b.orvpid_dest = row.owner;
      traceLine("TT_request : Key %c notified to %2.2s", key, row.id);
      oneWaySender()(&b);
    }
  }
  // The runtime re-arms the timer with the first two reply bytes: the tick count while a
  // port is still armed, else 0 (the dispatcher's default), which stops it.
  for (const PortRecord& p : s.ports)
    if (p.state == PORT_OPEN && p.keyState == 'P') std::memcpy(s.replyParameter, s.requestParameter, 2);
  s.port = saved;
  return 0;
}
