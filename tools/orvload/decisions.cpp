// Texts, start-up decisions and exit codes of the loader (see decisions.h).
#include "tools/orvload/decisions.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// How often a progress line that keeps being rewritten is shown while it has not ended.
constexpr auto PROGRESS_SHOWN_EVERY = std::chrono::seconds(2);

// The line the programs' texts are writing. The loader's output is a log, not a console: a
// text that moves back over its line (a "%3lu\b\b\b" progress count) rewrites the held
// line, which is printed whole when it ends, and now and then while it is being rewritten.
// A text without its line end still ends its line when the next text starts afresh, unless
// that text is the line end itself (a program may hand a line and its end as two texts).
struct OpenLine {
  std::string text;
  size_t cursor = 0;
  bool rewritten = false;  // the cursor went back: the next text continues this line
  std::chrono::steady_clock::time_point shown{};
};
OpenLine openLine;

void printOpenLine() {
  openLine.text += '\n';
  std::fwrite(openLine.text.data(), 1, openLine.text.size(), stdout);
  openLine = OpenLine{};
}

void endOpenLine() {
  if (!openLine.text.empty()) printOpenLine();
}

void writeToOpenLine(const char* text, size_t length) {
  if (length == 0) return;
  if (!openLine.text.empty() && !openLine.rewritten && text[0] != '\n' && text[0] != '\b' &&
      text[0] != '\r')
    endOpenLine();
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\n') {
      printOpenLine();
    } else if (c == '\r') {
      openLine.cursor = 0;
    } else if (c == '\b') {
      if (openLine.cursor > 0) --openLine.cursor;
    } else if (openLine.cursor < openLine.text.size()) {
      openLine.text[openLine.cursor++] = c;
    } else {
      openLine.text += c;
      openLine.cursor = openLine.text.size();
    }
  }
  openLine.rewritten = openLine.cursor < openLine.text.size();
  auto now = std::chrono::steady_clock::now();
  if (openLine.rewritten && openLine.shown == std::chrono::steady_clock::time_point{}) {
    openLine.shown = now;
  } else if (openLine.rewritten && now - openLine.shown >= PROGRESS_SHOWN_EVERY) {
    std::string snapshot = openLine.text + '\n';
    std::fwrite(snapshot.data(), 1, snapshot.size(), stdout);
    openLine.shown = now;
  }
}

void printLine(const std::string& line) { loaderPrintLine(line); }

void takeText(LoaderSide* loader) {
  LoaderRecord* record = loader->record;
  if (record->text[0] == '\0') return;
  writeToOpenLine(record->text, strnlen(record->text, LOADER_TEXT_SIZE));
  std::fflush(stdout);
  std::memset(record->text, 0, LOADER_TEXT_SIZE);
  hostSetEvent(loader->takenEvent);
}

// The record's kind and result stay as they are: the program's status thread reads them
// after the decision event.
void decide(LoaderSide* loader, StartupState* state) {
  const LoaderRecord* record = loader->record;
  if (state->decided) return;
  if (record->kind != LOADER_KIND_LOADED && record->kind != LOADER_KIND_FAILED) return;
  state->decided = true;
  state->kind = record->kind;
  state->result = record->result;
  if (state->kind == LOADER_KIND_LOADED)
    printLine(state->program + " loaded\n");
  else
    printLine(state->program + " failed, code " + std::to_string(state->result) + "\n");
  hostSetEvent(loader->decisionEvent);
}

}  // namespace

void loaderPrintLine(const std::string& line) {
  endOpenLine();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void loaderEndOpenLine() {
  endOpenLine();
  std::fflush(stdout);
}

void takePost(LoaderSide* loader, StartupState* state) {
  takeText(loader);
  decide(loader, state);
}

int exitCodeAtEnd(const StartupState& state, int programExitCode) {
  if (!state.decided) {
    printLine(state.program + " ended without a start-up result, exit code " +
              std::to_string(programExitCode) + "\n");
    return 1;
  }
  if (state.kind == LOADER_KIND_LOADED) return programExitCode;
  return state.result >= 1 && state.result <= 255 ? static_cast<int>(state.result) : 1;
}

int exitCodeAtStop(const StartupState& state) {
  return state.decided && state.kind == LOADER_KIND_LOADED ? 0 : 1;
}
