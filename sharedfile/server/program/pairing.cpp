// Pairing with the partner through "ORVSAM  " at start-up, the takeover of the primary part,
// the sign-off of a name, and the requests and messages they use.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/messages.h"
#include "runtime/requests.h"
#include "sharedfile/server/constants.h"
#include "sharedfile/server/program/mirroring.h"

namespace {

// Both this code and a plain 69 make PairWithPartner return 69 without a console message; other
// sign-on failures are shown first.
constexpr uint32_t SIGN_ON_REFUSED = 0x01000404;
constexpr uint32_t PAIR_WAIT_MS = 1000;
const char ADMINISTRATION[9] = "ORVSAM  ";

void hex(char* out, size_t n, const char* format, uint32_t v) { std::snprintf(out, n, format, v); }

// A function code holds two characters, the first in the high byte: 0x494E becomes "IN". The third
// byte ends the text so that it can be a message insert.
void functionText(uint16_t function, char out[3]) {
  out[0] = static_cast<char>(function >> 8);
  out[1] = static_cast<char>(function);
  out[2] = 0;
}

void formatMessage(uint32_t number, char* text, uint32_t size, const char* a, const char* b,
                   const char* c) {
  OrvFormatMsg(number, 1, text, size, a, b, c, nullptr);
}

// Shows the failure on the console and hands back the caller's start-up code, so that the real rc
// survives only in the message. The format sets a minimum of four digits and does not cut: 0x1F
// shows as 001F, 0x01000404 as 1000404.
uint32_t failed(Mirroring* m, uint32_t rc, uint16_t function, const char* server, uint32_t code) {
  char number[16], name[3];
  hex(number, sizeof number, "%4.4X", rc);
  functionText(function, name);
  // Server names are 8 characters without a terminator, so the insert needs a terminated copy.
  char server8[9] = {};
  std::memcpy(server8, server, 8);
  ShowServerMessage(m, 580, 3, number, name, server8);
  return code;
}

}  // namespace

// Takes exactly six characters of the prefix and fills all 8 bytes of out, with no terminator:
// "RECSRV" and the suffix "##" give "RECSRV##".
void PairName(const Mirroring* m, const char* prefix, char out[8]) {
  std::memcpy(out, prefix, 6);
  std::memcpy(out + 6, m->suffix, 2);
}

uint32_t SendServerRequest(Mirroring* m, uint16_t function, void* parameter, uint16_t parameterLength,
                           uint16_t replyParameterLength, void* data, uint16_t dataLength,
                           uint16_t replyDataLength, const char* server, CPRB* sent,
                           const char* origin, int16_t timeout, const char* station) {
  CPRB b{};
  char name[9] = {};
  std::memcpy(name, server, 8);
  b = newRequestBlock<CPRB>(function, name);
  b.orvtimeout = timeout;
  // The same buffers serve for request and reply, so an answer overwrites what was sent. Callers
  // pass writable storage that is large enough for the longer of the two, and a copy of anything
  // they must keep.
  b.orvqparm = parameter;
  b.orvqparml = parameterLength;
  b.orvrparm = parameter;
  b.orvrparml = replyParameterLength;
  b.orvqdata = data;
  b.orvqdatal = dataLength;
  b.orvrdata = data;
  b.orvrdatal = replyDataLength;
  b.orvservnamlen = 8;
  std::memcpy(b.orvserver, server, 8);
  // Without an explicit origin the request goes out under the name in host.name. SignOffName
  // passes one because it has to act for the name it was given.
  if (origin) std::memcpy(b.orvresource_origin, origin, 8);
  else if (m->host.name) std::memcpy(b.orvresource_origin, m->host.name, 8);
  if (station) {
    b.orv_flags |= ORV_CPRB_FLAG_DESTINATION;
    std::memcpy(b.orvdest_pc_id, station, 2);
  }
  uint16_t call = function == RequestCode('Z', '4') ? RMTAREQ32(&b, nullptr) : RMTREQ32(&b, nullptr);
  // The platform's code wins when the call itself failed; otherwise the server's own return code
  // counts. Callers get one value, where 0 means that both levels succeeded.
  uint32_t result = call != 0 && b.orvretcode != 0 ? b.orvretcode : b.orvservrc;
  // A successful "IN" is where the own workstation id is learned. PairWithPartner compares it with
  // the pair's record to find the role, so the sign-on has to come before that.
  if (function == RequestCode('I', 'N') && result == 0) std::memcpy(m->ownWorkstation, b.orvpc_id, 2);
  if (sent) *sent = b;
  return result;
}

void ShowServerMessage(Mirroring* m, uint32_t number, uint32_t, const char* a, const char* b,
                       const char* c) {
  char text[256];
  formatMessage(number, text, sizeof text, a, b, c);
  size_t n = std::strlen(text);
  // Ends the text with a newline when the message has none; an empty text becomes a lone newline.
  if (n == 0 || text[n - 1] != '\n') std::snprintf(text + n, sizeof text - n, "\n");
  if (m->host.console) m->host.console(text);
}

void ReportToAdministration(Mirroring* m, uint32_t number, uint32_t, const char* a, const char* b,
                            const char* c) {
  char text[256];
  formatMessage(number, text, sizeof text, a, b, c);
  size_t n = std::strlen(text);
  char origin[8];
  // The name is copied without a null test, so host.name must be set before anything is reported.
  // The pair's suffix then replaces its last two characters in the origin.
  std::memcpy(origin, m->host.name, 8);
  std::memcpy(origin + 6, m->suffix, 2);
  SendServerRequest(m, Pairing::AdminMessage, text, static_cast<uint16_t>(n), 0, nullptr, 0, 0,
                    ADMINISTRATION, nullptr, origin);
}

uint32_t PairWithPartner(Mirroring* m) {
  uint8_t level[6] = {};
  uint32_t rc = SendServerRequest(m, RequestCode('I', 'N'), level, 0, sizeof level, nullptr, 0, 0,
                                  SharedFileConstants::SupervisorName);
  if (rc == SIGN_ON_REFUSED || rc == PAIRING_SIGN_ON_FAILED) return PAIRING_SIGN_ON_FAILED;
  if (rc) return failed(m, rc, RequestCode('I', 'N'), SharedFileConstants::SupervisorName,
                        PAIRING_SIGN_ON_FAILED);
  uint32_t result = 0;
  m->pair.pairReady = 0;
  // The suffix is not known yet: the pair keeps the name asked now, so that the takeover
  // and "XA" store the record that the partner reads at its next start.
  std::memcpy(m->pairName, Pairing::PairNamePrefix, 6);
  std::memcpy(m->pairName + 6, m->suffix, 2);
  // Asks for the record about once a second until it is ready or a request fails; there is no
  // limit on the rounds. The messages go out in the first round only, and later rounds just write
  // a blank and a backspace to the console.
  for (bool first = true;; first = false) {
    char name[8];
    // A fresh copy for each round, because the reply is written over the name and m->pairName has
    // to stay as it was asked.
    std::memcpy(name, m->pairName, sizeof name);
    rc = SendServerRequest(m, Pairing::GetPair, name, sizeof name, sizeof name, &m->pair, 0,
                           sizeof m->pair, ADMINISTRATION);
    if (rc) {
      result = failed(m, rc, Pairing::GetPair, ADMINISTRATION, PAIRING_GS_FAILED);
      break;
    }
    // With noPairWait the first successful answer ends the wait, whatever the record says about
    // the partner.
    if (m->noPairWait) m->pair.pairReady = m->pair.secondFlag = 1;
    if (m->pair.pairReady) break;
    if (first) {
      bool ownFirst = std::memcmp(m->pair.firstWorkstation, m->ownWorkstation, 2) == 0;
      char partner[9] = {}, station[3] = {};
      std::memcpy(partner, ownFirst ? m->pair.firstServer : m->pair.secondServer, 8);
      std::memcpy(station, m->ownWorkstation, 2);
      ReportToAdministration(m, 587, 2, partner, station);
      ReportToAdministration(m, 588, 0, partner, station);
      ShowServerMessage(m, 587, 2, partner, station);
      ShowServerMessage(m, 588, 0, partner, station);
    } else if (m->host.console) {
      m->host.console(" \b");
    }
    usleep(PAIR_WAIT_MS * 1000);
  }
  if (result == 0) {
    char server[8];
    // The position in the record decides the role: the first workstation is the primary, the
    // second the backup. With "A1" first and "B2" second, a server on B2 becomes the backup and
    // takes A1 as its partner.
    if (std::memcmp(m->ownWorkstation, m->pair.firstWorkstation, 2) == 0) {
      std::memcpy(server, m->pair.firstServer, 8);
      m->role = ROLE_PRIMARY;
      std::memcpy(m->partner.workstation, m->pair.secondWorkstation, 2);
    } else if (std::memcmp(m->ownWorkstation, m->pair.secondWorkstation, 2) == 0) {
      std::memcpy(server, m->pair.secondServer, 8);
      m->role = ROLE_BACKUP;
      std::memcpy(m->partner.workstation, m->pair.firstWorkstation, 2);
      // The backup changes its own registration name in place, so later requests without an
      // explicit origin carry the "BKFILE" name.
      PairName(m, "BKFILE", m->host.name);
    } else {
      char text[64];
      // The ids have no terminator, hence the precision of 2. The order is own, first, second.
      std::snprintf(text, sizeof text, "%.2s %.2s %.2s\n", m->ownWorkstation, m->pair.firstWorkstation,
                    m->pair.secondWorkstation);
      if (m->host.console) m->host.console(text);
      result = PAIRING_NOT_IN_PAIR;
    }
    if (m->role != ROLE_NONE) {
      rc = SendServerRequest(m, Pairing::ServerPresent, server, sizeof server, sizeof server, nullptr,
                             0, 0, ADMINISTRATION);
      // The role stays set when this request fails, so only the return value and pairingFlag tell
      // that pairing was completed.
      if (rc) result = failed(m, rc, Pairing::ServerPresent, ADMINISTRATION, PAIRING_SP_FAILED);
      else m->pairingFlag = true;
    }
  }
  // Reached on every path once the sign-on has succeeded, also after a pairing failure. The result
  // is ignored, so a failed sign-off does not change the code returned.
  uint8_t none[6] = {};
  SendServerRequest(m, RequestCode('E', 'J'), none, 0, sizeof none, nullptr, 0, 0,
                    SharedFileConstants::SupervisorName);
  return result;
}

uint32_t TakeOverPrimary(Mirroring* m) {
  char name[8];
  std::memcpy(name, m->pairName, sizeof name);
  // Follows the step being tried, so that the message at the end names the request that failed.
  uint16_t function = Pairing::GetPair;
  uint32_t code = 0;
  uint32_t rc = SendServerRequest(m, function, name, sizeof name, sizeof name, &m->pair, 0,
                                  sizeof m->pair, ADMINISTRATION);
  if (rc) {
    code = PAIRING_GS_FAILED;
  } else {
    char first[2];
    // Exchanges the two workstations, since the first one is the primary at pairing: "A1", "B2"
    // becomes "B2", "A1". When the old primary starts again and reads the stored record, it finds
    // itself second and comes up as the backup.
    std::memcpy(first, m->pair.firstWorkstation, 2);
    std::memcpy(m->pair.firstWorkstation, m->pair.secondWorkstation, 2);
    std::memcpy(m->pair.secondWorkstation, first, 2);
    m->pair.secondFlag = 1;
    function = Pairing::SetPair;
    rc = SendServerRequest(m, function, name, sizeof name, sizeof name, &m->pair, sizeof m->pair, 0,
                           ADMINISTRATION);
    if (rc) {
      code = PAIRING_SS_FAILED;
    } else {
      char server[8];
      // The server is announced under the "RECSRV" name only after the exchanged record is stored.
      // A failure here therefore returns 186 with the record already changed. The role in m is not
      // touched by this function; that is left to the caller.
      PairName(m, "RECSRV", server);
      function = Pairing::ServerPresent;
      rc = SendServerRequest(m, function, server, sizeof server, sizeof server, nullptr, 0, 0,
                             ADMINISTRATION);
      if (rc) code = PAIRING_SP_FAILED;
    }
  }
  // The message carries the raw rc in eight digits, while the caller gets only 185, 186 or 188.
  if (code) {
    char number[16], text[3];
    hex(number, sizeof number, "%8.8X", rc);
    functionText(function, text);
    ReportToAdministration(m, 526, 3, number, text, ADMINISTRATION);
    ShowServerMessage(m, 526, 3, number, text, ADMINISTRATION);
  }
  return code;
}

void SignOffName(Mirroring* m, const char* name) {
  char origin[8];
  std::memcpy(origin, name, 8);
  // Set before the request is sent and kept whatever its result, which is not looked at.
  m->signedOff = true;
  uint8_t none[26] = {};
  SendServerRequest(m, RequestCode('E', 'J'), none, sizeof none, sizeof none, nullptr, 0, 0,
                    SharedFileConstants::SupervisorName, nullptr, origin);
}
