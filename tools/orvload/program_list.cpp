// The program list of a workstation directory (see program_list.h).
#include "tools/orvload/program_list.h"

#include <sstream>

// Turns the text of a program list into entries and back, one program a line. The parser splits a
// line into words and checks the first against the entries accepted so far, through the same
// refuseProgram that is open to other callers; the first refused line ends the parse. Formatted
// text parses back to the same list as long as the names are valid and no argument is empty or
// holds a blank.
bool validProgramName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Without a '.' find returns npos and substr keeps the whole name: "HUB" and "HUB.test" both give
// "HUB" and so cannot share a list.
std::string serviceNameOf(const std::string& name) { return name.substr(0, name.find('.')); }

std::string refuseProgram(const std::vector<ListedProgram>& programs, const std::string& name) {
  if (!validProgramName(name)) return "not a program name of the directory: " + name;
  for (const ListedProgram& program : programs) {
    if (serviceNameOf(program.name) == serviceNameOf(name))
      return "a second program of the service " + serviceNameOf(name) + ": " + name;
  }
  return "";
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    // '\r' counts as a blank, so a list with CR LF line ends leaves no '\r' on the last word.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool parseProgramList(const std::string& text, std::vector<ListedProgram>* programs,
                      std::string* error) {
  programs->clear();
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> words = splitWords(line);
    if (words.empty() || words[0][0] == '#') continue;
    std::string refused = refuseProgram(*programs, words[0]);
    if (!refused.empty()) {
      *error = "line " + std::to_string(number) + ": " + refused;
      // The entries read before the refused line stay in *programs.
      return false;
    }
    programs->push_back({words[0], std::vector<std::string>(words.begin() + 1, words.end())});
  }
  return true;
}

std::string formatProgramList(const std::vector<ListedProgram>& programs) {
  std::string text;
  for (const ListedProgram& program : programs) {
    text += program.name;
    for (const std::string& arg : program.args) text += " " + arg;
    text += "\n";
  }
  return text;
}
