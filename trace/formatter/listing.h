// The formatter's listing of a trace or log file: the heading from the file header and one
// line a record (a 50-character prefix from the record header, then the data as text or as
// request-block samples in hexadecimal). Reads never go past the end of the file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Results of a listing, as the program's exit codes.
constexpr int LISTING_OK = 0;
constexpr int LISTING_ENDED_EARLY = 1;
constexpr int LISTING_FAILED = -1;
constexpr int LISTING_IO_ERROR = 32;

// A Return Code of "0100" and two hexadecimal byte values that are letters or digits: the
// two-character platform code, first byte first.
bool recordPlatformCode(const char* returnCode, char* letters);
// The 50-character prefix of a record line from its 64-byte header.
std::string recordPrefix(const uint8_t* header);
// The data of a record as a line body: text, or with hex the request-block samples.
std::string recordBody(const uint8_t* data, uint32_t length, bool hex);
// Lists input to output; messages for the user go to standard output.
int formatListing(FILE* input, FILE* output, bool hex);
