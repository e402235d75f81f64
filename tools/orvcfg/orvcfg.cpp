// orvcfg: writes a workstation directory from a readable description: HUB.CFG, LAN.CFG,
// RESALIAS.CFG and the program list PROGRAMS.LST, and with -b the links to the programs of
// the list and to ORVMSG.txt in BINDIR. The description format is in the README.
//
//   orvcfg [-b BINDIR] DESCRIPTION DIRECTORY     DESCRIPTION "-" is standard input
//   orvcfg [-b BINDIR] -d DIRECTORY              the default workstation
//
// Exit code 0, 1 for a bad command line or description, 2 when a file cannot be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/lan/lan_auth.h"
#include "tools/orvcfg/cfg_images.h"
#include "tools/orvcfg/description.h"
#include "sharedfile/server/journal.h"

namespace {

struct Options {
  std::string binDir;
  std::string descriptionPath;  // "" for the default
  std::string directory;
};

void usage() {
  std::fprintf(stderr,
               "usage: orvcfg [-b BINDIR] DESCRIPTION DIRECTORY\n"
               "       orvcfg [-b BINDIR] -d DIRECTORY\n");
}

bool parseOptions(int argc, char** argv, Options* options) {
  bool useDefault = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
      options->binDir = argv[++i];
    } else if (std::strcmp(argv[i], "-d") == 0) {
      useDefault = true;
    } else {
      return false;
    }
  }
  int rest = argc - i;
  if (useDefault ? rest != 1 : rest != 2) return false;
  if (!useDefault) options->descriptionPath = argv[i++];
  options->directory = argv[i];
  return true;
}

bool readDescription(const std::string& path, std::string* text) {
  if (path.empty()) {
    *text = DEFAULT_DESCRIPTION;
    return true;
  }
  std::stringstream content;
  if (path == "-") {
    content << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content << in.rdbuf();
  }
  *text = content.str();
  return true;
}

void reportSystemError(const std::string& what) {
  std::fprintf(stderr, "orvcfg: %s: %s\n", what.c_str(), std::strerror(errno));
}

// Written whole under a temporary name, then renamed: a reader never sees half a file.
bool writeFile(const std::string& directory, const char* name, const std::string& image) {
  std::string path = directory + "/" + name;
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    reportSystemError("cannot write " + temporary);
    return false;
  }
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == image.size();
  if (!ok) reportSystemError("cannot write " + temporary);
  if (close(fd) != 0 && ok) {
    reportSystemError("cannot write " + temporary);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    reportSystemError("cannot rename " + temporary);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// "SERVICES.CFG", <cfg>.DBD and <cfg>.PCB and the collating tables, where described.
bool writeSharedFileConfiguration(const SharedFileDescription& d, const std::string& directory) {
  const std::string& cfg = d.configuration;
  bool ok = d.services.empty() || writeFile(directory, "SERVICES.CFG", servicesImage(d.services));
  if (ok && (!d.files.empty() || !d.views.empty())) {
    ok = writeFile(directory, (cfg + ".DBD").c_str(), databaseImage(d)) &&
         writeFile(directory, (cfg + ".PCB").c_str(), viewImage(d.views));
  }
  for (const SfCollatingTable& t : d.collating) {
    if (ok) ok = writeFile(directory, collatingFileName(cfg, t.suffix).c_str(), collatingImage(t.table));
  }
  // A journal holds the records of units of work: one that is there already is kept.
  for (const SfJournal& j : d.journals) {
    if (!ok || access((directory + "/" + j.file).c_str(), F_OK) == 0) continue;
    std::vector<uint8_t> bytes = JournalImage(j.initialSize, j.growth, PackedNow());
    ok = writeFile(directory, j.file.c_str(), std::string(bytes.begin(), bytes.end()));
  }
  return ok;
}

// The key of a shared key file: read when it is there, else made with a fresh key (mode 0600,
// never over a file that appeared meanwhile), so that the second workstation named with it
// reads what the first one made. "" after a fault, which is reported.
std::string sharedLinkKey(const std::string& path) {
  std::string why, key = readLinkKeyFile(path, &why);
  if (!key.empty()) return key;
  if (access(path.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "orvcfg: %s\n", why.c_str());
    return "";
  }
  if (!generateLinkKey(&key)) {
    std::fprintf(stderr, "orvcfg: no random bytes for the key of %s\n", path.c_str());
    return "";
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string text = linkKeyText(key);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) {
    reportSystemError("cannot write " + path);
    return "";
  }
  return key;
}

// One key file of mode 0600 per link in the directory.
bool writeLinkKeys(const Description& description, const std::string& directory) {
  for (const DescribedLinkKey& link : description.linkKeys) {
    std::string key = link.file.empty() ? link.key : sharedLinkKey(link.file);
    if (key.empty() || !writeFile(directory, linkKeyFileName(link.id).c_str(), linkKeyText(key)))
      return false;
  }
  return true;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

// A link of the directory to a program or file of BINDIR. An earlier link is replaced;
// anything else of that name is left as it is and refused.
bool linkInto(const std::string& directory, const std::string& binDir, const std::string& name) {
  std::string target = absolute(binDir) + "/" + name;
  std::string link = directory + "/" + name;
  struct stat st;
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "orvcfg: %s exists and is not a link; left as it is\n", link.c_str());
      return false;
    }
    if (unlink(link.c_str()) != 0) {
      reportSystemError("cannot replace " + link);
      return false;
    }
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    reportSystemError("cannot link " + link);
    return false;
  }
  return true;
}

bool linkPrograms(const Description& description, const Options& options) {
  for (const ListedProgram& program : description.programs) {
    std::string target = options.binDir + "/" + program.name;
    if (access(target.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "orvcfg: no program %s in %s\n", program.name.c_str(),
                   options.binDir.c_str());
      return false;
    }
    if (!linkInto(options.directory, options.binDir, program.name)) return false;
  }
  std::string catalogue = options.binDir + "/ORVMSG.txt";
  return access(catalogue.c_str(), R_OK) != 0 || linkInto(options.directory, options.binDir, "ORVMSG.txt");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    usage();
    return 1;
  }
  std::string text, error;
  if (!readDescription(options.descriptionPath, &text)) {
    reportSystemError("cannot read " + options.descriptionPath);
    return 1;
  }
  Description description;
  if (!parseDescription(text, &description, &error)) {
    std::string source = options.descriptionPath.empty() ? "default" : options.descriptionPath;
    std::fprintf(stderr, "orvcfg: %s: %s\n", source.c_str(), error.c_str());
    return 1;
  }
  if (mkdir(options.directory.c_str(), 0700) != 0 && errno != EEXIST) {
    reportSystemError("cannot make " + options.directory);
    return 2;
  }
  bool ok = writeFile(options.directory, HUB_CFG_NAME, hubConfigImage(description)) &&
            writeFile(options.directory, LAN_CFG_NAME, networkConfigImage(description)) &&
            writeFile(options.directory, ALIAS_CFG_NAME, aliasConfigImage(description)) &&
            writeFile(options.directory, PROGRAM_LIST_FILE, formatProgramList(description.programs));
  if (ok && description.link.port != 0)
    ok = writeFile(options.directory, LINK_CFG_NAME, linkConfigImage(description.link)) &&
         writeLinkKeys(description, options.directory);
  if (ok) ok = writeSharedFileConfiguration(description.sharedFile, options.directory);
  if (ok && !description.printers.printers.empty())
    ok = writeFile(options.directory, "TES.CFG", printerConfigImage(description.printers)) &&
         writeFile(options.directory, "DEVR3Q8.TAB", formTableImage(description.printers));
  if (ok && !options.binDir.empty()) ok = linkPrograms(description, options);
  return ok ? 0 : 2;
}
