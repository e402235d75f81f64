// A CUPS daemon of the test's own: its configuration, spool and socket in a directory of
// the test's home, never the machine's daemon or queues. Each queue hands its jobs to a
// backend that writes the document to QUEUE/JOB and the job's title to QUEUE/JOB.title.
// The test process's CUPS_SERVER, and what its children inherit, point at the socket.
#pragma once
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

class PrivateCups {
 public:
  static constexpr const char* DAEMON = "/usr/sbin/cupsd";

  // queues: the queue names; the first is the server's default when withDefault.
  PrivateCups(const std::vector<std::string>& queues, bool withDefault) {
    if (access(DAEMON, X_OK) != 0) {
      why_ = std::string(DAEMON) + " is not installed";
      return;
    }
    // One place for every daemon of the program: the client library keeps the first
    // server it was given.
    dir_ = testHomeDir() + "/cups";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    for (const char* sub : {"", "/spool", "/cache", "/state", "/log", "/tmp", "/bin", "/bin/daemon",
                            "/bin/backend"})
      mkdir((dir_ + sub).c_str(), 0755);
    chmod(dir_.c_str(), 0755);
    symlink("/usr/lib/cups/daemon/cups-exec", (dir_ + "/bin/daemon/cups-exec").c_str());
    write("/bin/backend/capture",
          "#!/bin/sh\n"
          "[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; }\n"
          "out=${DEVICE_URI#capture:}\n"
          "printf '%s' \"$3\" > \"$out/$1.title\"\n"
          "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$out/$1.tmp\" && mv \"$out/$1.tmp\" \"$out/$1\"\n",
          0700);
    write("/cupsd.conf",
          "Listen " + socket() + "\nLogLevel warn\nBrowsing No\nDefaultAuthType None\n"
          "WebInterface No\n<Location />\nOrder allow,deny\nAllow all\n</Location>\n");
    write("/cups-files.conf", "ServerRoot " + dir_ + "\nServerBin " + dir_ + "/bin\nRequestRoot " + dir_ +
                                  "/spool\nCacheDir " + dir_ + "/cache\nStateDir " + dir_ + "/state\nTempDir " +
                                  dir_ + "/tmp\nErrorLog " + dir_ + "/log/error_log\nAccessLog " + dir_ +
                                  "/log/access_log\nPageLog " + dir_ + "/log/page_log\nPrintcap " + dir_ +
                                  "/printcap\n");
    std::string printers;
    for (size_t i = 0; i < queues.size(); ++i) {
      mkdir((dir_ + "/" + queues[i]).c_str(), 0755);
      std::string tag = i == 0 && withDefault ? "DefaultPrinter" : "Printer";
      printers += "<" + tag + " " + queues[i] + ">\nDeviceURI capture:" + dir_ + "/" + queues[i] +
                  "\nState Idle\nAccepting Yes\nShared No\n</" + tag + ">\n";
    }
    write("/printers.conf", printers);
    // The user's own choices of a default would win over the server's.
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    setenv("CUPS_SERVERROOT", dir_.c_str(), 1);
    setenv("CUPS_SERVER", socket().c_str(), 1);
    daemon_ = std::make_unique<TestChild>(
        DAEMON, std::vector<std::string>{"-f", "-c", dir_ + "/cupsd.conf", "-s", dir_ + "/cups-files.conf"});
    // The socket's file is there from its bind, before the daemon listens on it: ready is
    // when a connection is taken.
    for (int i = 0; i < 3000 && !listening(); ++i) usleep(10000);
    if (!listening()) {
      why_ = "cupsd did not start: " + testReadFile(dir_ + "/log/error_log");
      daemon_.reset();
    }
  }
  ~PrivateCups() {
    if (daemon_) daemon_->kill();
  }

  // Empty when the daemon runs, else why it does not.
  const std::string& why() const { return why_; }
  std::string socket() const { return dir_ + "/cups.sock"; }

  // The documents of the first count jobs that reached queue, waited for up to a minute.
  std::vector<std::string> jobs(const std::string& queue, size_t count) const {
    std::vector<std::string> out;
    for (int i = 0; i < 6000 && out.size() < count; ++i) {
      out.clear();
      for (int id = 1; id <= 64 && out.size() < count; ++id) {
        std::string path = dir_ + "/" + queue + "/" + std::to_string(id);
        if (access(path.c_str(), F_OK) == 0) out.push_back(testReadFile(path));
      }
      if (out.size() < count) usleep(10000);
    }
    return out;
  }
  // The titles of the jobs that reached queue so far, in job order.
  std::vector<std::string> titles(const std::string& queue) const {
    std::vector<std::string> out;
    for (int id = 1; id <= 64; ++id) {
      std::string path = dir_ + "/" + queue + "/" + std::to_string(id) + ".title";
      if (access(path.c_str(), F_OK) == 0) out.push_back(testReadFile(path));
    }
    return out;
  }
  std::string directory(const std::string& queue) const { return dir_ + "/" + queue; }

 private:
  bool listening() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket().c_str());
    bool taken = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return taken;
  }
  void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(dir_ + name) << text;
    chmod((dir_ + name).c_str(), mode);
  }

  std::string dir_;
  std::string why_;
  std::unique_ptr<TestChild> daemon_;
};
