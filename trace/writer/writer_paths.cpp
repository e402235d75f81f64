// Resolution of the pool file paths (see writer_paths.h).
#include "trace/writer/writer_paths.h"

#include <sys/stat.h>

#include <cctype>

#include "host/paths.h"
#include "trace/writer/writer_options.h"

namespace {

// Works out which file a pool path means, and compares two such results. An empty path gets the
// default file in the current directory; other paths are first brought to Linux form, then made
// absolute against that directory, checked for their parent, and finally given the workstation id
// or a default file name. Nothing is created here, only looked up with stat.
bool isDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withStem(std::string directory, const char* stem, const char* workstationId) {
  // The stem must contain "!!", or replace throws; exactly two bytes of workstationId are read, so
  // it needs no terminator. "/data", "ORVTRC!!" and "A1" give "/data/ORVTRCA1.DAT".
  if (directory.empty() || directory.back() != '/') directory += '/';
  std::string name = stem;
  name.replace(name.find("!!"), 2, workstationId, 2);
  return directory + name + ".DAT";
}

}  // namespace

uint32_t resolvePoolPath(const std::string& given, const char* stem, const char* workstationId,
                         const std::string& currentDirectory, std::string* resolved,
                         const char** failedCall) {
  if (given.empty()) {
    *resolved = withStem(currentDirectory, stem, workstationId);
    return 0;
  }
  // The system's own form, a drive or a backslash in it, names its file as every path of the
  // platform does; a directory on the way that is not there is the same refusal as below.
  std::string linuxForm = given;
  // One letter and a colon are enough, so "a:b" also counts as this form.
  bool windowsForm = given.find('\\') != std::string::npos ||
                     (given.size() >= 2 && given[1] == ':' && std::isalpha(static_cast<unsigned char>(given[0])));
  if (windowsForm) {
    bool parentMissing = false;
    if (hostPathToLinux(given.c_str(), &linuxForm, 0, &parentMissing) != 0 || parentMissing) {
      *failedCall = "SetCurrentDirectory";
      return WRITER_BAD_SETTING;
    }
  }
  std::string path = linuxForm[0] == '/' ? linuxForm : currentDirectory + "/" + linuxForm;
  size_t slash = path.rfind('/');
  // For a file directly under the root the slash itself is kept, since an empty directory name
  // would fail the check.
  std::string directory = path.substr(0, slash == 0 ? 1 : slash);
  // A bare file name skips this check, as it names no directory of its own.
  if ((windowsForm || given.find('/') != std::string::npos) && !isDirectory(directory)) {
    *failedCall = "SetCurrentDirectory";
    return WRITER_BAD_SETTING;
  }
  std::string name = path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // The match is case-sensitive and ignores the extension, which is kept: "ORVLOG!!.TRC" becomes
  // "ORVLOGA1.TRC" for id "A1".
  if (name.substr(0, dot) == stem) {
    std::string replaced = stem;
    replaced.replace(replaced.find("!!"), 2, workstationId, 2);
    path = path.substr(0, slash + 1) + replaced + (dot == std::string::npos ? "" : name.substr(dot));
  }
  *resolved = isDirectory(path) ? withStem(path, stem, workstationId) : path;
  return 0;
}

// Compares text only, so two spellings of one file, such as through a link, count as different.
bool samePoolPath(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
