// Texts, start-up decisions and exit codes of the loader (see decisions.h).
#include "tools/orvload/decisions.h"

#include <cstdio>
#include <cstring>

namespace {

// A text printed without its line end: whatever is printed next ends that line first,
// unless it is the line end itself (a program may hand a line and its end as two texts).
bool lineOpen = false;

void printLine(const std::string& line) { loaderPrintLine(line); }

void takeText(LoaderSide* loader) {
  LoaderRecord* record = loader->record;
  if (record->text[0] == '\0') return;
  size_t length = strnlen(record->text, LOADER_TEXT_SIZE);
  if (lineOpen && record->text[0] != '\n') std::fputc('\n', stdout);
  std::fwrite(record->text, 1, length, stdout);
  lineOpen = record->text[length - 1] != '\n';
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
  if (lineOpen) std::fputc('\n', stdout);
  lineOpen = false;
  std::fwrite(line.data(), 1, line.size(), stdout);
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
