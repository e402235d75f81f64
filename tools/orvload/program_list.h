// The list of programs a workstation directory starts, "PROGRAMS.LST": one program a line,
// its file name in the directory and its arguments, separated by blanks; '#' starts a
// comment line. orvcfg writes it, orvload reads it; both go through this one parser.
#pragma once
#include <string>
#include <vector>

constexpr const char* PROGRAM_LIST_FILE = "PROGRAMS.LST";

struct ListedProgram {
  std::string name;               // a plain file name of the workstation directory
  std::vector<std::string> args;  // each without blanks
};

// A file name without a directory: letters, digits, '_', '-' and '.', not "." or "..".
bool validProgramName(const std::string& name);

// The service a program runs as: its file name cut at the first '.'. A workstation runs
// one program of each service.
std::string serviceNameOf(const std::string& name);
// "" when a program of service may join the list, else why not.
std::string refuseProgram(const std::vector<ListedProgram>& programs, const std::string& name);

// Splits a line into its blank-separated words.
std::vector<std::string> splitWords(const std::string& line);

// False with "line N: ..." in *error for a bad program name or a second program of a service.
bool parseProgramList(const std::string& text, std::vector<ListedProgram>* programs,
                      std::string* error);
std::string formatProgramList(const std::vector<ListedProgram>& programs);
