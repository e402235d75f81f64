// The configuration statements and the answers of the stand-in administration server.
#include "tools/orvsam/administration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Its own refusals, beside the failures the configuration asks for.
constexpr uint32_t RC_UNKNOWN_NAME = ORV_RETURN_CODE('P', 'N');      // no such pair or server
constexpr uint32_t RC_BAD_LENGTH = ORV_RETURN_CODE('P', 'L');        // parameter, data or reply area
constexpr uint32_t RC_FOREIGN_RECORD = ORV_RETURN_CODE('P', 'R');    // "SS" record of other servers
constexpr uint32_t RC_WRONG_WORKSTATION = ORV_RETURN_CODE('P', 'W');  // "SP" from elsewhere

// Fills the reply and returns the server return code; may add to the logged parameter.
using Answer = uint32_t (*)(Administration*, CPRB*, std::string* logged);

// HANDLERS serves both the lookup of a request and the function names a "fail" statement may use,
// so one new row extends both.
struct Handler {
  uint16_t function;
  Answer answer;
};

// Writes no terminating zero and cuts a longer text at width: "AB" in a field of 8 becomes "AB"
// and six blanks.
void blankPadded(char* to, size_t width, const std::string& from) {
  std::memset(to, ' ', width);
  std::memcpy(to, from.data(), std::min(width, from.size()));
}

// In a field of blanks only, find_last_not_of returns npos; npos + 1 wraps to 0 and the result is
// empty.
std::string shown(const char* field, size_t width) {
  std::string text(field, width);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The request parameter as a blank-padded 8-character name; false unless it is 8 bytes.
bool nameParameter(const CPRB& block, char name[Pairing::NameLength]) {
  if (block.orvqparml != Pairing::NameLength || !block.orvqparm) return false;
  std::memcpy(name, block.orvqparm, Pairing::NameLength);
  return true;
}

// Compares all 8 bytes, so name must already be blank-padded. The result points at the stored pair
// itself: changes made through it last.
AdministeredPair* findPair(Administration* administration, const char* name) {
  for (AdministeredPair& pair : administration->pairs)
    if (std::memcmp(pair.name, name, Pairing::NameLength) == 0) return &pair;
  return nullptr;
}

std::string describe(const PairRecord& record) {
  return shown(record.firstServer, 8) + " " + std::string(record.firstWorkstation, 2) + " " +
         shown(record.secondServer, 8) + " " + std::string(record.secondWorkstation, 2);
}

// Answers with a copy of the current record in which only pairReady is set. A positive
// notReadyAnswers drops by one with each such answer: 2 gives "not ready" twice, then "ready". A
// negative count never reaches 0, so that pair stays not ready.
uint32_t getPair(Administration* administration, CPRB* block, std::string* logged) {
  char name[Pairing::NameLength];
  if (!nameParameter(*block, name)) return RC_BAD_LENGTH;
  // A larger reply area is accepted. Both length checks come before the countdown, so a refused
  // request uses up no "not ready" answer.
  if (block->orvrdatal < sizeof(PairRecord) || !block->orvrdata) return RC_BAD_LENGTH;
  AdministeredPair* pair = findPair(administration, name);
  if (!pair) return RC_UNKNOWN_NAME;
  PairRecord reply = pair->current;
  reply.pairReady = pair->notReadyAnswers == 0 ? 1 : 0;
  if (pair->notReadyAnswers > 0) pair->notReadyAnswers--;
  std::memcpy(block->orvrdata, &reply, sizeof reply);
  block->orvreplddlen = sizeof reply;
  *logged += reply.pairReady ? " ready" : " not ready";
  return 0;
}

// A takeover may exchange the workstations; the servers stay the configured ones.
bool samePair(const PairRecord& record, const PairRecord& configured) {
  auto same = [](const char* a, const char* b, size_t n) { return std::memcmp(a, b, n) == 0; };
  if (!same(record.firstServer, configured.firstServer, 8) ||
      !same(record.secondServer, configured.secondServer, 8))
    return false;
  // With servers configured on 01 and 02, the record may name 01 and 02 or 02 and 01; 01 and 01,
  // or any third workstation, is refused.
  bool kept = same(record.firstWorkstation, configured.firstWorkstation, 2) &&
              same(record.secondWorkstation, configured.secondWorkstation, 2);
  bool exchanged = same(record.firstWorkstation, configured.secondWorkstation, 2) &&
                   same(record.secondWorkstation, configured.firstWorkstation, 2);
  return kept || exchanged;
}

// Changes the pair only after every check has passed. The record is compared with the configured
// one, not the current one, so a second takeover can exchange the workstations back.
uint32_t setPair(Administration* administration, CPRB* block, std::string* logged) {
  char name[Pairing::NameLength];
  if (!nameParameter(*block, name)) return RC_BAD_LENGTH;
  // The length must match exactly here, unlike the reply area of getPair, which may be larger.
  if (block->orvqdatal != sizeof(PairRecord) || !block->orvqdata) return RC_BAD_LENGTH;
  AdministeredPair* pair = findPair(administration, name);
  if (!pair) return RC_UNKNOWN_NAME;
  PairRecord given;
  // The given record is logged before samePair judges it, so the log shows a refused one too.
  std::memcpy(&given, block->orvqdata, sizeof given);
  *logged += " " + describe(given);
  if (!samePair(given, pair->configured)) return RC_FOREIGN_RECORD;
  // Only the named fields are read; the rest of the stored record stays zero.
  std::memcpy(pair->current.firstWorkstation, given.firstWorkstation, 2);
  std::memcpy(pair->current.secondWorkstation, given.secondWorkstation, 2);
  pair->current.secondFlag = given.secondFlag;
  return 0;
}

// Checks that a server signs in from the workstation the current record gives it. After an "SS"
// has exchanged 01 and 02, the first server is accepted from 02 and refused from 01. The first
// pair that names the server decides; later pairs are not looked at.
uint32_t serverPresent(Administration* administration, CPRB* block, std::string*) {
  char name[Pairing::NameLength];
  if (!nameParameter(*block, name)) return RC_BAD_LENGTH;
  // A server takes the part that the record of its pair, as the last "SS" left it, gives
  // its own workstation.
  for (const AdministeredPair& pair : administration->pairs) {
    const PairRecord& r = pair.current;
    const char* workstation = std::memcmp(r.firstServer, name, 8) == 0    ? r.firstWorkstation
                              : std::memcmp(r.secondServer, name, 8) == 0 ? r.secondWorkstation
                                                                          : nullptr;
    if (!workstation) continue;
    return std::memcmp(workstation, block->orvpc_id, 2) == 0 ? 0 : RC_WRONG_WORKSTATION;
  }
  return RC_UNKNOWN_NAME;
}

// The message is its parameter, which the log shows already.
uint32_t adminMessage(Administration*, CPRB* block, std::string*) {
  return block->orvqparml == 0 || !block->orvqparm ? RC_BAD_LENGTH : 0;
}

const Handler HANDLERS[] = {
    {Pairing::GetPair, getPair},
    {Pairing::SetPair, setPair},
    {Pairing::ServerPresent, serverPresent},
    {Pairing::AdminMessage, adminMessage},
};

// The code's two characters sit in its low 16 bits, the first one in the higher byte.
std::string resultText(uint32_t code) {
  if (code == 0) return "0";
  return {static_cast<char>(code >> 8), static_cast<char>(code)};
}

// The request parameter as the log shows it: one request, one line, so control bytes
// become dots; trailing blanks go.
std::string loggedParameter(const CPRB& block) {
  std::string text;
  const char* parameter = static_cast<const char*>(block.orvqparm);
  for (uint16_t i = 0; parameter && i < block.orvqparml; i++) {
    // Taken as unsigned, so that bytes from 128 up are not below ' ' and stay as they are.
    unsigned char c = static_cast<unsigned char>(parameter[i]);
    text.push_back(c < ' ' || c == 127 ? '.' : parameter[i]);
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Writes function, sender, workstation, result and parameter, as in "GS SRVA 01 0 PAIR1 ready".
// The file is opened and closed for each request, so a line is handed over before the answer
// returns. A log that cannot be opened is passed over and does not change the answer.
void appendToLog(const Administration& administration, const CPRB& block, uint32_t code,
                 const std::string& logged) {
  FILE* log = std::fopen(administration.logPath.c_str(), "a");
  if (!log) return;
  std::fprintf(log, "%c%c %s %.2s %s %s\n", static_cast<char>(block.orvfunct >> 8),
               static_cast<char>(block.orvfunct), shown(block.orvresource_origin, 8).c_str(),
               block.orvpc_id, resultText(code).c_str(), logged.c_str());
  std::fclose(log);
}

// Statements ----------------------------------------------------------------------------

bool number(const std::string& word, uint32_t* value) {
  // Nine digits reach 999999999 at most, so stoul cannot throw and the value fits 32 bits.
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = static_cast<uint32_t>(std::stoul(word));
  return true;
}

// Knows only the functions in HANDLERS; the size is tested before the two characters are read.
bool functionOf(const std::string& word, uint16_t* function) {
  for (const Handler& h : HANDLERS)
    if (word.size() == 2 && ORV_FUNCTION_CODE(word[0], word[1]) == h.function) {
      *function = h.function;
      return true;
    }
  return false;
}

// Leaves out blanks and control characters, which would blur the blank-separated log line.
bool printableCode(const std::string& word) {
  return word.size() == 2 && word[0] > ' ' && word[0] < 127 && word[1] > ' ' && word[1] < 127 &&
         word != "00";
}

// pair NAME FIRST-SERVER FIRST-WORKSTATION SECOND-SERVER SECOND-WORKSTATION [notready [N]]
const char* pairStatement(const std::vector<std::string>& w, Administration* administration) {
  // w[0] is the word "pair" itself: 6 words make a plain pair, 7 add "notready" and 8 its count.
  if (w.size() < 6 || w.size() > 8) return "pair NAME SERVER WS SERVER WS [notready [N]]";
  for (size_t i : {1, 2, 4})
    if (w[i].size() > Pairing::NameLength) return "a name has at most 8 characters";
  if (w[3].size() != 2 || w[5].size() != 2) return "a workstation id has 2 characters";
  if (w[3] == w[5]) return "the two servers of a pair are on two workstations";
  // Zeroed, so without "notready" the count stays 0 and the first answer is already "ready".
  AdministeredPair pair{};
  blankPadded(pair.name, sizeof pair.name, w[1]);
  // Compared after padding, in the form in which requests look the name up.
  if (findPair(administration, pair.name)) return "the pair is named twice";
  PairRecord& r = pair.configured;
  blankPadded(r.firstServer, sizeof r.firstServer, w[2]);
  std::memcpy(r.firstWorkstation, w[3].data(), 2);
  blankPadded(r.secondServer, sizeof r.secondServer, w[4]);
  std::memcpy(r.secondWorkstation, w[5].data(), 2);
  if (w.size() >= 7) {
    if (w[6] != "notready") return "after the workstations only \"notready [N]\"";
    uint32_t n = 0;
    if (w.size() == 8 && (!number(w[7], &n) || n > INT32_MAX)) return "notready N: N is a count";
    // Without N the count is -1, which getPair never counts down; "notready 3" gives three such
    // answers first.
    pair.notReadyAnswers = w.size() == 8 ? static_cast<int32_t>(n) : -1;
  }
  // configured stays as the measure for samePair; current is what "SS" changes and the answers
  // read.
  pair.current = pair.configured;
  administration->pairs.push_back(pair);
  return nullptr;
}

// fail FUNCTION CODE [after N]
const char* failStatement(const std::vector<std::string>& w, Administration* administration) {
  ConfiguredFailure failure{};
  // Four words are refused here, so "after" cannot stand without its count.
  if (w.size() != 3 && w.size() != 5) return "fail GS|SS|SP|XM CODE [after N]";
  if (!functionOf(w[1], &failure.function)) return "fail names GS, SS, SP or XM";
  if (!printableCode(w[2])) return "a failure code is two printable characters";
  failure.code = ORV_RETURN_CODE(w[2][0], w[2][1]);
  // Without "after" answersBefore stays 0, and the very first request fails.
  if (w.size() == 5 && (w[3] != "after" || !number(w[4], &failure.answersBefore)))
    return "fail ... after N: N is a count";
  for (const ConfiguredFailure& f : administration->failures)
    if (f.function == failure.function) return "the function fails twice";
  administration->failures.push_back(failure);
  return nullptr;
}

}  // namespace

// Adds to *administration without clearing it and stops at the first bad line; the statements
// before that line stay in it.
bool readAdministration(const std::string& text, Administration* administration, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); number++) {
    // A word that begins with '#' begins a comment: a pair's name may end in "##", the
    // suffix of a server that does not know its own yet.
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word && word[0] != '#';) w.push_back(word);
    if (w.empty()) continue;
    // Both statement functions return null when they accepted the line, else the reason that goes
    // behind the line number.
    const char* why = w[0] == "pair"   ? pairStatement(w, administration)
                      : w[0] == "fail" ? failStatement(w, administration)
                                       : "a statement is \"pair\" or \"fail\"";
    if (why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

// False means the function is not one of HANDLERS: the block is left untouched and nothing is
// logged. Otherwise the request is answered, by a configured failure or by its handler, and gets
// one log line either way.
bool answerAdministration(Administration* administration, CPRB* block) {
  const Handler* handler = nullptr;
  for (const Handler& h : HANDLERS)
    if (h.function == block->orvfunct) handler = &h;
  if (!handler) return false;
  // Both reply lengths start at 0, so a refusal carries no reply; getPair sets the data length
  // once it has copied its record.
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  std::string logged = loggedParameter(*block);
  uint32_t code = 0;
  // seen counts each request of the function, failed ones included: with "after 2" the first two
  // pass and the third fails, as do those after it.
  for (ConfiguredFailure& f : administration->failures)
    if (f.function == block->orvfunct && ++f.seen > f.answersBefore) code = f.code;
  // A configured failure skips the handler, so it changes no pair and uses up no "not ready"
  // answer.
  if (code == 0) code = handler->answer(administration, block, &logged);
  block->orvservrc = code;
  appendToLog(*administration, *block, code, logged);
  return true;
}
