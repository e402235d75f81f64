// The utilities' common library: the banner every utility prints first, numbered messages
// from the message catalogue, the report of a system error by its message, the reader of the
// server's "SERVICES.CFG" section, environment values, text and date helpers and the files
// the utilities read and write by the system's Windows paths. Nothing here ends the program;
// callers decide their exit codes.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

constexpr uint32_t BANNER_SLOT_SIZE = 80;

// "\n%s" for each 80-byte slot of the banner block, then "\n".
void PrintBanner();
// PrintBanner, then CR LF.
void ShowBanner();

// Message number with its inserts (%1, %2, ...) to standard output. Without the catalogue
// "System error N loading library ORVMSG.DLL"; a number it lacks, or a text longer than the
// message buffer, "System error N formatting message.".
void PrintMessage(uint32_t number, std::initializer_list<std::string> inserts = {});
// CR LF to standard output, the separator the listings put between blocks.
void PrintLineEnd();
// 0 for error 0; else the message of the error (23 to 29) and 1.
int ReportSystemError(uint32_t error, const std::string& fileName);
// Message 90 with the code's low 16 bits in hexadecimal, two upper-case digits.
void ShowReturnCode(uint32_t code);

// One workstation entry of the server's section: the 2-character id and five more bytes.
struct ServicesItem {
  char text[8];
};
constexpr uint32_t MAX_SERVICES_ITEMS = 245;
// The entries of the first section whose name begins "RECSRV", in file order. A missing
// file gives no entries and 0; another open or read error its message and 1; a file without
// "&SER", without such a section, or cut inside a section, message 28 and 1.
int ReadServicesCfg(std::vector<ServicesItem>* items);

// The variable's value without leading and trailing blanks; empty when it is not set.
std::string GetEnvTrimmed(const char* name);
// The directory of a journal: the trimmed variable, "C:\" when empty, with a backslash at its end.
std::string JournalDirectory(const char* variable);

// Mode 'L' appends blanks up to width; any other mode moves the text right behind blanks.
// The text is NUL-terminated at width (its buffer holds width + 1 bytes).
void PadField(char* text, uint32_t width, char mode);
std::string Padded(const std::string& text, uint32_t width, char mode = 'L');
void UpperCase(char* text);
std::string UpperCased(std::string text);
// 1 when every character is a decimal digit (also for an empty text).
int IsAllDigits(const char* text);
// A configuration, data file, view or index name as the files hold them: 1 to max printable
// characters that can stand in a file name (no path, drive, wildcard or blank).
bool IsDefinitionName(const std::string& name, size_t max = 8);
// The text of a blank- or NUL-padded name field up to its first blank or NUL.
std::string FieldText(const char* field, size_t width);

struct DosDateTime {
  int seconds, minutes, hours, day, month, years;  // years since 1900
};
// month counted from 0 here; the unpacked month counts from 1.
uint32_t PackDosDateTime(int seconds, int minutes, int hours, int day, int month, int years);
DosDateTime UnpackDosDateTime(uint32_t value);
// The locale's short date ("%x") and time ("%X") of a packed value, at most 10 characters.
std::string PackedDate(uint32_t value);
std::string PackedTime(uint32_t value);

// A file of the system's Windows paths ("C:\LOG.DAT", "CONFIGUR.DBD"): opened through the
// host layer, every call a Win32 error number (0 on success).
struct UtilityFile {
  int handle = -1;
  std::string path;  // as given, for the messages
};
constexpr uint32_t UTILITY_READ = 0x0;         // sharing read and write
constexpr uint32_t UTILITY_UPDATE = 0x1;       // read and write, no other writer beside us
constexpr uint32_t UTILITY_CREATE = 0x2;       // a new file (an old one is emptied)
// The Linux path of a Windows path; *parentMissing when a directory on the way is missing.
uint32_t UtilityLocalPath(const std::string& windowsPath, std::string* linuxPath,
                          bool* parentMissing = nullptr);
uint32_t OpenUtilityFile(const std::string& windowsPath, uint32_t mode, UtilityFile* file);
void CloseUtilityFile(UtilityFile* file);
// Reads up to n bytes at offset; *done says how many came.
uint32_t ReadUtilityFile(UtilityFile* file, uint64_t offset, void* buffer, uint32_t n,
                         uint32_t* done);
// A short write is error 112 (the disk is full).
uint32_t WriteUtilityFile(UtilityFile* file, uint64_t offset, const void* buffer, uint32_t n);
uint32_t SyncUtilityFile(UtilityFile* file);
uint32_t UtilityFileSize(UtilityFile* file, uint64_t* size);
// The whole file; its errors as the calls above.
uint32_t ReadWholeFile(const std::string& windowsPath, std::vector<uint8_t>* bytes);
uint32_t DeleteUtilityFile(const std::string& windowsPath);
uint32_t ReplaceUtilityFile(const std::string& fromWindowsPath, const std::string& toWindowsPath);
