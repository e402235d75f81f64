// Where the writer's pool files go: a given path is a file, or a directory that gets the
// default file ("ORVLOG" or "ORVTRC", the workstation id, ".DAT"); a name part that is the
// default stem itself gets the workstation id in place of its "!!". A path in the system's
// own form (a drive letter or a backslash) is turned into the file it names by host/paths.h.
#pragma once
#include <cstdint>
#include <string>

constexpr const char* LOG_FILE_STEM = "ORVLOG!!";
constexpr const char* TRACE_FILE_STEM = "ORVTRC!!";
constexpr const char* LOG_FILE_DEFAULT_NAME = "ORVLOG!!.DAT";

// 0, or WRITER_BAD_SETTING when a given directory does not exist (*failedCall names what
// failed). currentDirectory is the directory relative paths start from.
uint32_t resolvePoolPath(const std::string& given, const char* stem, const char* workstationId,
                         const std::string& currentDirectory, std::string* resolved,
                         const char** failedCall);
// Case-free equality of two resolved paths.
bool samePoolPath(const std::string& a, const std::string& b);
