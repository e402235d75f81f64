// The message catalogue (see catalogue.h). Format (see runtime/ORVMSG.txt): lines
// "NNNN text", '#' comments and blank lines ignored.
#include "runtime/catalogue.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/errors.h"
#include "host/fault.h"

namespace {

// Turns a text file of numbered messages into a map once per process, and expands a message text
// with its inserts. The first call of TheMessageCatalogue picks the path, reads the file line by
// line and stores each well-formed entry; later calls return the same object. After loading, this
// code only reads the map, so callers share it without a lock. FormatCatalogueText uses none of
// that state: it works on the text it is given and appends to the caller's string.
constexpr const char* CATALOGUE_FILE = "ORVMSG.txt";

MessageCatalogue* catalogue = nullptr;  // never freed: exit handlers may still log
std::once_flag catalogueOnce;

// Its address lets dladdr name the module that holds this code.
void catalogueAnchor() {}

std::string directoryOf(const char* path) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  return slash ? std::string(path, slash - path) : std::string(".");
}

void parseCatalogueLine(std::string line, MessageCatalogue* into) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // Nine digits at most keep the number within 32 bits: 999999999 fits, while ten digits could
  // overflow.
  if (digits == 0 || digits > 9) return;  // comments, blank and malformed lines
  if (digits < line.size() && line[digits] != ' ') return;
  uint32_t number = static_cast<uint32_t>(std::stoul(line.substr(0, digits)));
  std::string text = digits < line.size() ? line.substr(digits + 1) : std::string();
  into->texts.emplace(number, std::move(text));  // the first text of a number counts
}

bool readCatalogue(const std::string& path, MessageCatalogue* into) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    // A later successful read resets this to 0; after two failures the second one's error remains.
    into->error = hostErrorFromErrno(errno);
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // getline grows one buffer across calls, so it is freed once, after the loop.
  while ((length = getline(&line, &capacity, file)) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    parseCatalogueLine(std::move(text), into);
  }
  std::free(line);
  std::fclose(file);
  into->error = 0;
  return true;
}

void loadCatalogue() {
  catalogue = new MessageCatalogue;
  const char* given = std::getenv("ORV_MSGFILE");
  // A file named by the variable is the only one tried, even if it cannot be read.
  if (given && *given) {
    readCatalogue(given, catalogue);
    return;
  }
  if (readCatalogue(directoryOf(hostProgramPath()) + "/" + CATALOGUE_FILE, catalogue)) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&catalogueAnchor), &info) && info.dli_fname)
    readCatalogue(directoryOf(info.dli_fname) + "/" + CATALOGUE_FILE, catalogue);
}

}  // namespace

const MessageCatalogue& TheMessageCatalogue() {
  std::call_once(catalogueOnce, loadCatalogue);
  return *catalogue;
}

uint32_t FormatCatalogueText(const char* text, const char* const* inserts, bool endWithLine,
                             std::string* out) {
  for (const char* p = text; *p; ++p) {
    if (*p == '%') {
      char next = p[1];
      if (next == '%') {
        out->push_back('%');
        ++p;
        continue;
      }
      if (next == '0') {
        endWithLine = false;
        break;
      }
      if (next >= '1' && next <= '9') {
        uint32_t number = next - '0';
        ++p;
        // Takes a second digit greedily: "%10" is insert 10, never insert 1 followed by "0", and
        // "%11" is refused. Text appended before a refusal stays in out.
        if (p[1] >= '0' && p[1] <= '9') number = number * 10 + (*++p - '0');
        if (number > CATALOGUE_INSERT_COUNT) return HOST_ERROR_INVALID_PARAMETER;
        out->append(inserts[number - 1]);
        continue;
      }
      out->push_back('%');
      continue;
    }
    // A line end already preceded by CR gets no second one.
    if (*p == '\n' && (p == text || p[-1] != '\r')) out->push_back('\r');
    out->push_back(*p);
  }
  if (endWithLine) out->append("\r\n");
  return 0;
}
