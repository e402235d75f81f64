// What CPRBTEST reads from its fields and writes into them: the function code in its three
// forms, the area lengths (0 to 4,096), the time-out, the server name, the elapsed time and
// the two lines of a return code, the host code page and the -z: argument, and the bytes of
// a reply area that may be shown. Plain functions, no window.
#pragma once
#include <cstddef>
#include <cstdint>

#include <QString>

constexpr uint16_t AREA_SIZE = 4096;

// The texts of the string table, 1 to 12.
enum CprbText {
  TEXT_CLASS_FAILED = 1,
  TEXT_CREATION_FAILED = 2,
  TEXT_REQUIRED = 3,
  TEXT_TOO_LARGE = 4,
  TEXT_NO_MEMORY = 5,
  TEXT_STARTUP_CAPTION = 6,
  TEXT_TITLE = 7,
  TEXT_REQUEST_PARM = 8,
  TEXT_REQUEST_DATA = 9,
  TEXT_REPLY_PARM = 10,
  TEXT_REPLY_DATA = 11,
  TEXT_INVALID_LENGTH = 12,
};
QString cprbText(int number);

// Two characters (not two blanks), first in the high byte; four hexadecimal digits; or
// "0x" and four hexadecimal digits. False for anything else.
bool parseFunctionField(const QString& text, uint16_t* code);

enum class LengthCheck { Ok, Invalid, TooLarge };
// Decimal digits only (blanks around them allowed); 4,097 or more is too large.
LengthCheck checkLength(const QString& text, uint16_t* value);
// Digits only, empty for 0, at most the largest time-out of the block (32,767 seconds).
bool parseTimeOut(const QString& text, int16_t* seconds);
// The name blank-padded to 8 bytes; false when it is all blanks, longer than 8 characters or
// holds a character outside the single-byte range.
bool serverNameField(const QString& text, char name[8]);

// minutes' seconds.hundredths", two digits each.
QString elapsedText(uint32_t milliseconds);
// "OK", the two characters of a platform code, or the low 16 bits in hexadecimal; then
// "0x%.8X" of the whole code.
QString returnCodeText(uint32_t code);

// The host code page for a PC code page; for 936 the -z: number chooses 935 or 1388.
uint32_t hostCodePageFor(uint32_t pcCodePage, uint32_t zNumber);
// "/z:n" or "-Z:n" and the like; false when arg is no such argument.
bool parseZArgument(const char* arg, uint32_t* number);

// The bytes of a reply area that are shown: never more than the area or its buffer holds,
// whatever length the reply claims.
uint16_t shownReplyLength(uint16_t replied, uint16_t areaLength);
