// A preload for tests that makes this machine's process and thread ids look like those of a
// host with a large pid_max: every id the program is told (getpid, gettid, a spawned child,
// a waited-for child, the names under /proc, a socket peer) is the kernel's id shifted by
// ORV_TEST_PID_OFFSET, and every id the program hands back to the kernel (kill, waits, /proc
// paths, priorities, pidfd_open, ...) is shifted back, so that the program sees one
// consistent world of large ids. Ids below 300 (the kernel's own) stay as they are; the
// others wrap from 4,194,303 to 300, as the kernel's do.
//
// The variables LD_PRELOAD and ORV_TEST_PID_OFFSET pass to every child, also one started
// with an environment of its own. CTest itself is left unshifted; its tests are not.
// The id lines of /proc's status and fdinfo files and the id fields of its stat files are
// shown shifted too. Not covered: other /proc contents, and a signal's sender in siginfo.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long kLow = 300;          // ids below are the kernel's and stay
constexpr long kTop = 4194304;      // the largest pid_max
constexpr long kRange = kTop - kLow;
constexpr const char* kOffsetVariable = "ORV_TEST_PID_OFFSET";

bool active = false;
long offset = 0;
// This library, and "NAME=value" passed to children. Plain arrays: a library loaded before
// this one asks for its ids from its constructors, before this one's objects are built.
char ownPath[4096];
char offsetEntry[64];

void start();

// Started at the first id asked for, which may come before this library's constructor ran.
void ensureStarted() {
  static std::atomic<int> state{0};  // 0 not yet, 1 starting, 2 started
  if (state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (!state.compare_exchange_strong(expected, 1)) return;  // under way: unshifted meanwhile
  start();
  state.store(2, std::memory_order_release);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long realSyscall(long number, long a, long b, long c, long d, long e, long f) {
  static auto fn = next<long (*)(long, ...)>("syscall");
  return fn(number, a, b, c, d, e, f);
}

pid_t toShown(pid_t real) {
  ensureStarted();
  if (!active || real < kLow) return real;
  return pid_t(kLow + (real - kLow + offset) % kRange);
}

pid_t toKernel(pid_t shown) {
  ensureStarted();
  if (!active || shown < kLow) return shown;
  long r = (shown - kLow - offset) % kRange;
  if (r < 0) r += kRange;
  return pid_t(kLow + r);
}

// A pid argument where 0 and -1 mean groups or everyone and -n the group n.
pid_t signedToKernel(pid_t shown) {
  if (shown < -1) return -toKernel(-shown);
  return shown > 0 ? toKernel(shown) : shown;
}

bool isProgram(const char* name) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* base = strrchr(path, '/');
  return strcmp(base ? base + 1 : path, name) == 0;
}

// The variable as the process started with it. A program's pre-init functions ask for ids
// before the C library has set up its environment, where getenv finds nothing: were the
// shift to start later, the ids such a program took first would not be its later ones.
bool startValue(const char* name, char* value, size_t size) {
  if (environ) {
    const char* found = getenv(name);
    if (!found) return false;
    snprintf(value, size, "%s", found);
    return true;
  }
  int fd = int(realSyscall(SYS_openat, AT_FDCWD, long("/proc/self/environ"), O_RDONLY | O_CLOEXEC, 0, 0, 0));
  if (fd < 0) return false;
  static char start[65536];  // only its first 64 KiB: the variables of a test run come early
  size_t used = 0;
  for (long n; used < sizeof start - 1 &&
               (n = realSyscall(SYS_read, fd, long(start + used), long(sizeof start - 1 - used), 0, 0, 0)) > 0;)
    used += size_t(n);
  realSyscall(SYS_close, fd, 0, 0, 0, 0, 0);
  start[used] = '\0';
  size_t length = strlen(name);
  for (size_t at = 0; at < used; at += strlen(start + at) + 1) {
    if (strncmp(start + at, name, length) == 0 && start[at + length] == '=') {
      snprintf(value, size, "%s", start + at + length + 1);
      return true;
    }
  }
  return false;
}

void start() {
  char value[32];
  if (!startValue(kOffsetVariable, value, sizeof value)) return;
  offset = strtol(value, nullptr, 10) % kRange;
  if (offset < 0) offset += kRange;
  snprintf(offsetEntry, sizeof offsetEntry, "%s=%s", kOffsetVariable, value);
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&start), &self) && self.dli_fname)
    snprintf(ownPath, sizeof ownPath, "%s", self.dli_fname);
  active = !isProgram("ctest");
}

__attribute__((constructor)) void startAtLoad() { ensureStarted(); }

// envp with the shift's variables added where missing; a preload of the caller's own keeps
// its libraries and gets this one beside them.
struct ChildEnvironment {
  std::vector<char*> entries;
  std::string preload;
  char* const* build(char* const* envp) {
    if (!envp || !offsetEntry[0] || !ownPath[0]) return envp;
    bool hasOffset = false;
    preload = std::string("LD_PRELOAD=") + ownPath;
    for (char* const* e = envp; *e; ++e) {
      if (strncmp(*e, "LD_PRELOAD=", 11) == 0) {
        if (!strstr(*e, ownPath)) preload += std::string(" ") + (*e + 11);
        else preload = *e;
        continue;
      }
      if (strncmp(*e, offsetEntry, strlen(kOffsetVariable) + 1) == 0) hasOffset = true;
      entries.push_back(*e);
    }
    entries.push_back(const_cast<char*>(preload.c_str()));
    if (!hasOffset) entries.push_back(offsetEntry);
    entries.push_back(nullptr);
    return entries.data();
  }
};

// "/proc/N/..." and "/proc/X/task/N/..." with the shown ids put back as the kernel's.
std::string kernelPath(const char* path, bool* changed) {
  *changed = false;
  if (!active || !path || strncmp(path, "/proc/", 6) != 0) return {};
  std::string out = "/proc/";
  const char* at = path + 6;
  for (int component = 0; *at; ++component) {
    const char* end = strchr(at, '/');
    std::string part(at, end ? size_t(end - at) : strlen(at));
    bool number = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    bool idPlace = component == 0 || (component == 2 && out.compare(out.size() - 5, 5, "task/") == 0);
    if (number && idPlace && part.size() < 9) {
      out += std::to_string(toKernel(pid_t(atol(part.c_str()))));
      *changed = true;
    } else {
      out += part;
    }
    if (!end) break;
    out += '/';
    at = end + 1;
  }
  return out;
}

#define KERNEL_PATH(path)                        \
  bool changed_ = false;                         \
  std::string kernel_ = kernelPath(path, &changed_); \
  if (changed_) path = kernel_.c_str()

// Files under /proc whose contents name processes: "status" and a pidfd's "fdinfo" by
// their id lines, "stat" by its id fields. They are read whole and handed over rewritten.
enum IdContents { kNoIds, kIdLines, kStatFields };

IdContents idContents(const char* path) {
  if (!active || !path || strncmp(path, "/proc/", 6) != 0) return kNoIds;
  const char* base = strrchr(path, '/') + 1;
  if (strcmp(base, "status") == 0) return kIdLines;
  if (strcmp(base, "stat") == 0) return kStatFields;
  std::string p(path, size_t(base - path));
  return p.size() >= 8 && p.compare(p.size() - 8, 8, "/fdinfo/") == 0 ? kIdLines : kNoIds;
}

// The numbers of text (blank separated) as shown ids; a word that is no id stays.
std::string shownNumbers(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at) {
      out += std::to_string(toShown(pid_t(atol(text.substr(at, end - at).c_str()))));
      at = end;
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::string shownContents(const std::string& text, IdContents kind) {
  if (kind == kStatFields) {
    // "pid (name) state ppid pgrp session tty tpgid ...": the name may hold anything.
    size_t close = text.rfind(')');
    size_t open = text.find(" (");
    if (close == std::string::npos || open == std::string::npos || open > close) return text;
    std::string out = shownNumbers(text.substr(0, open)) + text.substr(open, close + 1 - open);
    size_t at = close + 1;
    for (int field = 3; at < text.size(); ++field) {
      size_t next = text.find(' ', at + 1);
      if (next == std::string::npos) next = text.size();
      std::string part = text.substr(at, next - at);  // with its leading blank
      bool id = field == 4 || field == 5 || field == 6 || field == 8;
      out += id && part.find('-') == std::string::npos ? shownNumbers(part) : part;
      at = next;
    }
    return out;
  }
  static const char* const keys[] = {"Pid:", "PPid:", "TracerPid:", "Tgid:", "NStgid:", "NSpid:", "NSpgid:", "NSsid:"};
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    bool id = false;
    for (const char* key : keys) id = id || line.compare(0, strlen(key), key) == 0;
    out += id ? line.substr(0, line.find(':') + 1) + shownNumbers(line.substr(line.find(':') + 1)) : line;
    at = end;
  }
  return out;
}

// A descriptor of the file's rewritten contents, -2 when the file is not one of those.
int shownFile(const char* path, int flags) {
  IdContents kind = idContents(path);
  if (kind == kNoIds || (flags & O_ACCMODE) != O_RDONLY) return -2;
  int fd = int(realSyscall(SYS_openat, AT_FDCWD, long(path), O_RDONLY | O_CLOEXEC, 0, 0, 0));
  if (fd < 0) return -1;
  std::string text;
  char buffer[4096];
  for (long n; (n = realSyscall(SYS_read, fd, long(buffer), sizeof buffer, 0, 0, 0)) > 0;) text.append(buffer, size_t(n));
  realSyscall(SYS_close, fd, 0, 0, 0, 0, 0);
  text = shownContents(text, kind);
  int out = int(realSyscall(SYS_memfd_create, long("pidshift"), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0, 0, 0, 0, 0));
  if (out < 0) return -1;
  if (write(out, text.data(), text.size()) != ssize_t(text.size()) || lseek(out, 0, SEEK_SET) != 0) {
    close(out);
    return -1;
  }
  return out;
}

FILE* shownStream(const char* path, const char* mode) {
  if (!mode || mode[0] != 'r' || strchr(mode, '+')) return nullptr;
  int fd = shownFile(path, O_RDONLY | (strchr(mode, 'e') ? O_CLOEXEC : 0));
  if (fd == -2) return nullptr;
  FILE* stream = fd >= 0 ? fdopen(fd, mode) : nullptr;
  if (!stream && fd >= 0) close(fd);
  return stream ? stream : reinterpret_cast<FILE*>(-1);
}

#define SHOWN_FILE(flags)                  \
  do {                                     \
    int shown_ = shownFile(path, flags);   \
    if (shown_ != -2) return shown_;       \
  } while (0)

#define SHOWN_STREAM()                                     \
  do {                                                     \
    FILE* shown_ = shownStream(path, mode);                \
    if (shown_) return shown_ == reinterpret_cast<FILE*>(-1) ? nullptr : shown_; \
  } while (0)

// Directories whose entries are process or thread ids: /proc and any ".../task".
pthread_mutex_t dirsLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<DIR*> idDirectories;

bool idDirectory(const char* path) {
  if (!active || !path) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/proc") return true;
  return p.compare(0, 6, "/proc/") == 0 && p.size() > 5 && p.compare(p.size() - 5, 5, "/task") == 0;
}

bool tracked(DIR* dir) {
  pthread_mutex_lock(&dirsLock);
  bool found = false;
  for (DIR* d : idDirectories) found = found || d == dir;
  pthread_mutex_unlock(&dirsLock);
  return found;
}

template <typename Entry>
Entry* shownEntry(DIR* dir, Entry* entry) {
  if (!entry || !tracked(dir)) return entry;
  const char* name = entry->d_name;
  if (!*name || strspn(name, "0123456789") != strlen(name)) return entry;
  snprintf(entry->d_name, sizeof entry->d_name, "%d", toShown(pid_t(atol(name))));
  return entry;
}

}  // namespace

extern "C" {

pid_t getpid() { return toShown(pid_t(realSyscall(SYS_getpid, 0, 0, 0, 0, 0, 0))); }
pid_t getppid() { return toShown(pid_t(realSyscall(SYS_getppid, 0, 0, 0, 0, 0, 0))); }
pid_t gettid() { return toShown(pid_t(realSyscall(SYS_gettid, 0, 0, 0, 0, 0, 0))); }
pid_t getpgrp() { return toShown(pid_t(realSyscall(SYS_getpgid, 0, 0, 0, 0, 0, 0))); }
pid_t getpgid(pid_t pid) { return toShown(next<pid_t (*)(pid_t)>("getpgid")(toKernel(pid))); }
pid_t getsid(pid_t pid) { return toShown(next<pid_t (*)(pid_t)>("getsid")(toKernel(pid))); }
pid_t setsid() { return toShown(next<pid_t (*)()>("setsid")()); }
int setpgid(pid_t pid, pid_t group) {
  return next<int (*)(pid_t, pid_t)>("setpgid")(toKernel(pid), toKernel(group));
}
pid_t tcgetpgrp(int fd) { return toShown(next<pid_t (*)(int)>("tcgetpgrp")(fd)); }
int tcsetpgrp(int fd, pid_t group) { return next<int (*)(int, pid_t)>("tcsetpgrp")(fd, toKernel(group)); }

pid_t fork() {
  pid_t pid = next<pid_t (*)()>("fork")();
  return pid > 0 ? toShown(pid) : pid;
}

// A shell (dash) starts its commands with vfork and waits for the id it was told: that id
// must be shifted as fork's is. A wrapper cannot return into a vfork child, which shares
// the caller's stack, so the child is a forked copy instead; what a vfork child may do
// (exec or _exit) it does the same there.
pid_t vfork() { return fork(); }

// A process started with clone itself (a thread of glibc's own never comes here). The
// arguments after arg are in their places, and read only as far as the flags use them.
int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  bool child = flags & (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID);
  bool tlsToo = child || (flags & CLONE_SETTLS);
  bool parent = tlsToo || (flags & (CLONE_PARENT_SETTID | CLONE_PIDFD));
  va_list more;
  va_start(more, arg);
  pid_t* parentTid = parent ? va_arg(more, pid_t*) : nullptr;
  void* tls = tlsToo ? va_arg(more, void*) : nullptr;
  pid_t* childTid = child ? va_arg(more, pid_t*) : nullptr;
  va_end(more);
  int pid = next<int (*)(int (*)(void*), void*, int, void*, ...)>("clone")(fn, stack, flags, arg, parentTid, tls,
                                                                             childTid);
  return pid > 0 ? toShown(pid) : pid;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  ChildEnvironment env;
  int rc = next<decltype(&posix_spawn)>("posix_spawn")(pid, path, actions, attr, argv, env.build(envp));
  if (rc == 0 && pid) *pid = toShown(*pid);
  return rc;
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  ChildEnvironment env;
  int rc = next<decltype(&posix_spawnp)>("posix_spawnp")(pid, file, actions, attr, argv, env.build(envp));
  if (rc == 0 && pid) *pid = toShown(*pid);
  return rc;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  ChildEnvironment env;
  return next<decltype(&execve)>("execve")(path, argv, env.build(envp));
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  ChildEnvironment env;
  return next<decltype(&execvpe)>("execvpe")(file, argv, env.build(envp));
}

pid_t waitpid(pid_t pid, int* status, int options) {
  pid_t got = next<decltype(&waitpid)>("waitpid")(signedToKernel(pid), status, options);
  return got > 0 ? toShown(got) : got;
}

pid_t wait(int* status) {
  pid_t got = next<decltype(&wait)>("wait")(status);
  return got > 0 ? toShown(got) : got;
}

pid_t wait3(int* status, int options, struct rusage* usage) {
  pid_t got = next<decltype(&wait3)>("wait3")(status, options, usage);
  return got > 0 ? toShown(got) : got;
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) {
  pid_t got = next<decltype(&wait4)>("wait4")(signedToKernel(pid), status, options, usage);
  return got > 0 ? toShown(got) : got;
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (type == P_PID || type == P_PGID) id = id_t(toKernel(pid_t(id)));
  int rc = next<decltype(&waitid)>("waitid")(type, id, info, options);
  if (rc == 0 && info && info->si_pid > 0) info->si_pid = toShown(info->si_pid);
  return rc;
}

int kill(pid_t pid, int sig) { return next<decltype(&kill)>("kill")(signedToKernel(pid), sig); }
int killpg(pid_t group, int sig) { return next<decltype(&killpg)>("killpg")(toKernel(group), sig); }
int sigqueue(pid_t pid, int sig, const union sigval value) {
  return next<decltype(&sigqueue)>("sigqueue")(toKernel(pid), sig, value);
}
int tgkill(pid_t group, pid_t tid, int sig) {
  return int(realSyscall(SYS_tgkill, toKernel(group), toKernel(tid), sig, 0, 0, 0));
}
int pidfd_open(pid_t pid, unsigned int flags) {
  return int(realSyscall(SYS_pidfd_open, toKernel(pid), long(flags), 0, 0, 0, 0));
}

// capget and capset name their process inside the header (a copy goes to the kernel: the
// caller's header keeps its id).
struct CapabilityHeader {
  uint32_t version;
  int pid;
};
static long capabilityCall(long number, long header, long data) {
  CapabilityHeader copy{};
  auto* given = reinterpret_cast<CapabilityHeader*>(header);
  if (given) {
    copy = *given;
    if (copy.pid > 0) copy.pid = toKernel(copy.pid);
  }
  long rc = realSyscall(number, given ? long(&copy) : 0, data, 0, 0, 0, 0);
  if (given) given->version = copy.version;  // the kernel writes its version on a mismatch
  return rc;
}
int capget(CapabilityHeader* header, void* data) { return int(capabilityCall(SYS_capget, long(header), long(data))); }
int capset(CapabilityHeader* header, const void* data) {
  return int(capabilityCall(SYS_capset, long(header), long(data)));
}

// Six register arguments are read whatever the call takes, as the kernel's entry does; the
// sanitizer would take the unused ones for a read past the caller's frame.
__attribute__((no_sanitize("address"))) long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& v : a) v = va_arg(list, long);
  va_end(list);
  switch (number) {
    case SYS_getpid: return getpid();
    case SYS_getppid: return getppid();
    case SYS_gettid: return gettid();
    case SYS_tgkill: a[0] = toKernel(pid_t(a[0])); a[1] = toKernel(pid_t(a[1])); break;
    case SYS_tkill: a[0] = toKernel(pid_t(a[0])); break;
    case SYS_kill: a[0] = signedToKernel(pid_t(a[0])); break;
    case SYS_pidfd_open: a[0] = toKernel(pid_t(a[0])); break;
    case SYS_capget:
    case SYS_capset: return capabilityCall(number, a[0], a[1]);
    case SYS_process_vm_readv:
    case SYS_process_vm_writev: a[0] = toKernel(pid_t(a[0])); break;
    default: break;
  }
  return realSyscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int setpriority(__priority_which_t which, id_t who, int value) {
  if (which != PRIO_USER) who = id_t(toKernel(pid_t(who)));
  return next<decltype(&setpriority)>("setpriority")(which, who, value);
}
int getpriority(__priority_which_t which, id_t who) {
  if (which != PRIO_USER) who = id_t(toKernel(pid_t(who)));
  return next<decltype(&getpriority)>("getpriority")(which, who);
}
int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
  return next<decltype(&sched_setaffinity)>("sched_setaffinity")(toKernel(pid), size, set);
}
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  return next<decltype(&sched_getaffinity)>("sched_getaffinity")(toKernel(pid), size, set);
}
int sched_setscheduler(pid_t pid, int policy, const struct sched_param* param) {
  return next<decltype(&sched_setscheduler)>("sched_setscheduler")(toKernel(pid), policy, param);
}
int sched_getscheduler(pid_t pid) {
  return next<decltype(&sched_getscheduler)>("sched_getscheduler")(toKernel(pid));
}
int sched_setparam(pid_t pid, const struct sched_param* param) {
  return next<decltype(&sched_setparam)>("sched_setparam")(toKernel(pid), param);
}
int sched_getparam(pid_t pid, struct sched_param* param) {
  return next<decltype(&sched_getparam)>("sched_getparam")(toKernel(pid), param);
}
ssize_t process_vm_readv(pid_t pid, const struct iovec* local, unsigned long localCount,
                         const struct iovec* remote, unsigned long remoteCount, unsigned long flags) {
  return next<decltype(&process_vm_readv)>("process_vm_readv")(toKernel(pid), local, localCount, remote,
                                                                remoteCount, flags);
}
ssize_t process_vm_writev(pid_t pid, const struct iovec* local, unsigned long localCount,
                          const struct iovec* remote, unsigned long remoteCount, unsigned long flags) {
  return next<decltype(&process_vm_writev)>("process_vm_writev")(toKernel(pid), local, localCount, remote,
                                                                  remoteCount, flags);
}
int prlimit(pid_t pid, enum __rlimit_resource resource, const struct rlimit* limit, struct rlimit* old) {
  return next<decltype(&prlimit)>("prlimit")(toKernel(pid), resource, limit, old);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  int rc = next<decltype(&getsockopt)>("getsockopt")(fd, level, name, value, length);
  if (rc == 0 && level == SOL_SOCKET && name == SO_PEERCRED && value) {
    auto* credentials = static_cast<struct ucred*>(value);
    credentials->pid = toShown(credentials->pid);
  }
  return rc;
}

// ---- /proc by shown ids ----

int open(const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  mode_t mode = va_arg(list, mode_t);
  va_end(list);
  KERNEL_PATH(path);
  SHOWN_FILE(flags);
  return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  mode_t mode = va_arg(list, mode_t);
  va_end(list);
  KERNEL_PATH(path);
  SHOWN_FILE(flags);
  return next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}
int __open_2(const char* path, int flags) {
  KERNEL_PATH(path);
  SHOWN_FILE(flags);
  return next<int (*)(const char*, int)>("__open_2")(path, flags);
}
int __open64_2(const char* path, int flags) {
  KERNEL_PATH(path);
  SHOWN_FILE(flags);
  return next<int (*)(const char*, int)>("__open64_2")(path, flags);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  mode_t mode = va_arg(list, mode_t);
  va_end(list);
  KERNEL_PATH(path);
  SHOWN_FILE(flags);
  return next<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  mode_t mode = va_arg(list, mode_t);
  va_end(list);
  KERNEL_PATH(path);
  SHOWN_FILE(flags);
  return next<int (*)(int, const char*, int, ...)>("openat64")(dirfd, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
  KERNEL_PATH(path);
  SHOWN_STREAM();
  return next<decltype(&fopen)>("fopen")(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  KERNEL_PATH(path);
  SHOWN_STREAM();
  return next<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}
ssize_t readlink(const char* path, char* buffer, size_t size) {
  KERNEL_PATH(path);
  return next<decltype(&readlink)>("readlink")(path, buffer, size);
}
ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
  KERNEL_PATH(path);
  return next<decltype(&readlinkat)>("readlinkat")(dirfd, path, buffer, size);
}
int stat(const char* path, struct stat* buffer) {
  KERNEL_PATH(path);
  return next<int (*)(const char*, struct stat*)>("stat")(path, buffer);
}
int lstat(const char* path, struct stat* buffer) {
  KERNEL_PATH(path);
  return next<int (*)(const char*, struct stat*)>("lstat")(path, buffer);
}
int stat64(const char* path, struct stat64* buffer) {
  KERNEL_PATH(path);
  return next<int (*)(const char*, struct stat64*)>("stat64")(path, buffer);
}
int lstat64(const char* path, struct stat64* buffer) {
  KERNEL_PATH(path);
  return next<int (*)(const char*, struct stat64*)>("lstat64")(path, buffer);
}
int fstatat(int dirfd, const char* path, struct stat* buffer, int flags) {
  KERNEL_PATH(path);
  return next<int (*)(int, const char*, struct stat*, int)>("fstatat")(dirfd, path, buffer, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* buffer, int flags) {
  KERNEL_PATH(path);
  return next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dirfd, path, buffer, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) {
  KERNEL_PATH(path);
  return next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx")(dirfd, path, flags, mask,
                                                                                    buffer);
}
int access(const char* path, int mode) {
  KERNEL_PATH(path);
  return next<decltype(&access)>("access")(path, mode);
}

DIR* opendir(const char* path) {
  bool ids = idDirectory(path);
  KERNEL_PATH(path);
  DIR* dir = next<decltype(&opendir)>("opendir")(path);
  if (dir && ids) {
    pthread_mutex_lock(&dirsLock);
    idDirectories.push_back(dir);
    pthread_mutex_unlock(&dirsLock);
  }
  return dir;
}
int closedir(DIR* dir) {
  pthread_mutex_lock(&dirsLock);
  for (size_t i = 0; i < idDirectories.size(); ++i)
    if (idDirectories[i] == dir) {
      idDirectories.erase(idDirectories.begin() + long(i));
      break;
    }
  pthread_mutex_unlock(&dirsLock);
  return next<decltype(&closedir)>("closedir")(dir);
}
struct dirent* readdir(DIR* dir) { return shownEntry(dir, next<decltype(&readdir)>("readdir")(dir)); }
struct dirent64* readdir64(DIR* dir) {
  return shownEntry(dir, next<decltype(&readdir64)>("readdir64")(dir));
}

}  // extern "C"
