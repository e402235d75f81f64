// The stand-in administration server's state: the backup pairs it knows, read from its
// configuration file, and the failures that file makes it answer with; and the answering of
// one request. Single-threaded: only the request loop touches it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "orv/requests.h"
#include "sharedfile/server/pairing.h"

// A pair as the administrator configured it and as "SS" last stored it.
struct AdministeredPair {
  char name[Pairing::NameLength];
  PairRecord configured;
  PairRecord current;
  int32_t notReadyAnswers;  // "GS" answers still to say "not ready"; -1: every one
};

// "fail FUNCTION CODE [after N]": the first N requests are answered, then every one fails.
struct ConfiguredFailure {
  uint16_t function;
  uint32_t code;
  uint32_t answersBefore;
  uint32_t seen;
};

struct Administration {
  std::vector<AdministeredPair> pairs;
  std::vector<ConfiguredFailure> failures;
  std::string logPath;  // one line per answered pairing request
};

// Reads the configuration text; false with "line N: why" in *error when a line is bad.
bool readAdministration(const std::string& text, Administration* administration, std::string* error);
// Answers a request of the four pairing functions: fills the reply areas and orvservrc and
// appends the request to the log. False when the function is none of them.
bool answerAdministration(Administration* administration, CPRB* block);
