// The trace writer's command line (see writer_options.h).
#include "trace/writer/writer_options.h"

#include <cctype>
#include <cstring>

namespace {

// Turns the command line into a WriterSettings, one argument at a time from left to right. Each
// argument goes by its letter to a branch that checks syntax and range before it stores anything,
// while a ParseState that lives for one parse remembers what was already given. Settings are
// written as soon as an argument is accepted, so a later argument can undo an earlier one, and
// whatever preceded a bad argument stays applied. Letters and keywords match in either case.
bool sameText(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// Decimal from the start of the text; trailing characters are ignored.
uint64_t leadingNumber(const char* text) {
  // Text without a leading digit yields 0, and "12AB" yields 12.
  uint64_t n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    // n is at most 0xFFFFFFFF before this step, so the 64-bit product cannot overflow.
    n = n * 10 + uint64_t(*text - '0');
    if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;  // far out of every range
  }
  return n;
}

// Both bounds are inclusive, and *value keeps its old content on a refusal.
bool inRange(const char* text, uint64_t low, uint64_t high, uint32_t* value) {
  uint64_t n = leadingNumber(text);
  if (n < low || n > high) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// /P, /M and /L each take one T and one L value; once both came, the letter is done.
struct PairState {
  bool trace = false;
  bool log = false;
  bool full() const { return trace && log; }
};

struct ParseState {
  bool modeGiven = false;
  bool debugGiven = false;
  bool countOrLengthGiven = false;  // /B or /R
  PairState paths, counts, lengths;
};

// The pool letter and value of "/X:T:value"; nullptr when malformed.
const char* pairValue(const char* arg, bool* trace) {
  // The checks stop at the terminator: for "/P:" arg[3] is 0, which is no pool letter, so arg[4]
  // is never read.
  if (arg[2] != ':') return nullptr;
  char pool = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[3])));
  if ((pool != 'T' && pool != 'L') || arg[4] != ':') return nullptr;
  *trace = pool == 'T';
  return arg + 5;
}

// Only a full pair refuses. "/M:T:100 /M:T:200" leaves 200, and after a valid "/M:L:50" every
// further /M is rejected.
bool parsePair(const char* arg, PairState* pair, WriterSettings* s, char letter) {
  if (pair->full()) return false;
  bool trace = false;
  const char* value = pairValue(arg, &trace);
  if (!value) return false;
  PoolSettings& pool = trace ? s->trace : s->log;
  bool ok = false;
  if (letter == 'P') {
    ok = std::strlen(value) <= WRITER_PATH_MAX;
    if (ok) pool.path = value;
    if (ok && trace) s->tracePathGiven = true;
  } else if (letter == 'M') {
    ok = inRange(value, 1, WRITER_COUNT_MAX, &pool.records);
  } else {
    ok = inRange(value, 64, 1088, &pool.recordLength);
  }
  // A refused value does not mark its half as given.
  if (ok) (trace ? pair->trace : pair->log) = true;
  return ok;
}

bool parseMode(const char* arg, ParseState* state, WriterSettings* s) {
  if (state->modeGiven || arg[2] != ':') return false;
  const char* value = arg + 3;
  if (sameText(value, "NO")) {
    s->mode = TRACE_MODE_NO;
  } else if (sameText(value, "MEMORY")) {
    s->mode = TRACE_MODE_MEMORY;
  } else if (sameText(value, "FILE")) {
    s->mode = TRACE_MODE_FILE;
  } else {
    return false;
  }
  // Only FILE keeps a trace path given earlier; a /P:T: that comes after this argument still sets
  // one.
  if (s->mode != TRACE_MODE_FILE) {
    s->trace.path.clear();
    s->tracePathGiven = false;
  }
  state->modeGiven = true;
  return true;
}

bool parseOne(const char* arg, ParseState* state, WriterSettings* s) {
  if (arg[0] != '/' && arg[0] != '-') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[1])));
  switch (letter) {
    case 'T':
      return parseMode(arg, state, s);
    case 'P':
      return parsePair(arg, &state->paths, s, 'P');
    case 'M':
      return parsePair(arg, &state->counts, s, 'M');
    case 'L':
      return parsePair(arg, &state->lengths, s, 'L');
    case 'B':
    case 'R': {
      // /B and /R share one flag, so only one of them is accepted, once.
      if (state->countOrLengthGiven || arg[2] != ':') return false;
      // The top is one below the cap of leadingNumber, so 4294967296, capped to 0xFFFFFFFF, is
      // refused.
      bool ok = letter == 'B' ? inRange(arg + 3, 2, 0xFFFFFFFEu, &s->trace.records)
                              : inRange(arg + 3, 64, 1088, &s->trace.recordLength);
      if (!ok) return false;
      s->trace.path.clear();
      s->tracePathGiven = false;
      state->countOrLengthGiven = true;
      return true;
    }
    case 'D':
      if (state->debugGiven || !sameText(arg + 2, "DEBUG")) return false;
      state->debugGiven = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t parseWriterOptions(int argc, char** argv, WriterSettings* settings, std::string* bad) {
  ParseState state;
  for (int i = 1; i < argc; ++i) {
    if (!parseOne(argv[i], &state, settings)) {
      *bad = argv[i];
      return WRITER_BAD_SETTING;
    }
  }
  return 0;
}
