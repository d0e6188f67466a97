// Output files that never lie: the checks an output target passes before a
// run, the temporary a data set is written to beside its target, the list
// of live temporaries a signal handler removes, and the sweep of the
// temporaries a killed run left behind.
//
// A temporary is named TARGET.ombrix-tmp.PID.XXXXXX (PID the writing
// process, XXXXXX six random letters and digits) and is held under an
// exclusive flock by its writer for as long as it exists.  A later run
// removes such a file only when its process is gone and the lock is free, so
// a run writing into the same folder at the same time keeps its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "hostdata.h"

namespace ombhost {
namespace {

constexpr const char kTempTag[] = ".ombrix-tmp.";
constexpr size_t kTempRandom = 6;

// The temporaries a signal handler removes: C strings owned by their
// registrants, published and withdrawn through atomic slots so the handler
// reads either a whole pointer or null.
constexpr int kTempSlots = 256;
std::atomic<const char*> g_temps[kTempSlots];

// While targets are being replaced a signal waits: the commit completes or
// is undone first, whichever thread the signal lands on.
std::atomic<bool> g_holding{false};
std::atomic<int> g_pending{0};

void onsignal(int sig) {
  if (g_holding.load()) {
    g_pending.store(sig);
    return;
  }
  removetemporaries();
  // Die of the signal as if it had not been caught, so the parent sees it.
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string randomletters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen(std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32));
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(kTempRandom, 'x');
  for (char& c : s) c = kAlphabet[pick(gen)];
  return s;
}

// The process id a temporary name carries, or 0 when `name` is not one of
// ours: PREFIX.ombrix-tmp.PID.XXXXXX with a non-empty PREFIX.
pid_t temppid(const std::string& name) {
  const size_t at = name.rfind(kTempTag);
  if (at == std::string::npos || at == 0) return 0;
  const std::string rest = name.substr(at + sizeof kTempTag - 1);
  const size_t dot = rest.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 9 || rest.size() - dot - 1 != kTempRandom) return 0;
  long pid = 0;
  for (size_t k = 0; k < dot; ++k) {
    if (rest[k] < '0' || rest[k] > '9') return 0;
    pid = pid * 10 + (rest[k] - '0');
  }
  for (size_t k = dot + 1; k < rest.size(); ++k)
    if (!std::isalnum(static_cast<unsigned char>(rest[k]))) return 0;
  return static_cast<pid_t>(pid);
}

const char* kindof(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string directoryof(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string outputtargetproblem(const std::string& path, bool named) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // The rename that replaces the file needs only the directory: a file its
    // user may not write in place (write-protected, or another user's) is
    // not theirs to replace either.
    // (A file that nobody may change, immutable or on a read-only file
    // system, fails the rename itself, which puts back what went before.)
    if (S_ISREG(st.st_mode))
      return ::access(path.c_str(), W_OK) == 0 || errno != EACCES
                 ? std::string()
                 : "cannot be written: the file is write-protected (" + std::string(std::strerror(EACCES)) +
                       "); an output replaces only a file its user may write";
    if (S_ISLNK(st.st_mode))
      return std::string("is a symbolic link; an output replaces only a regular file") +
             (named ? " (give the file it points to with --data)" : "");
    return std::string("is ") + kindof(st.st_mode) + ", not a regular file; an output replaces only a regular file";
  }
  if (errno != ENOENT) return std::string("cannot be examined: ") + std::strerror(errno);
  const std::string dir = directoryof(path);
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return "cannot be written: no directory " + dir;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "cannot be written: the directory " + dir + " is not writable";
  return {};
}

int createtemporary(const std::string& target, mode_t mode, std::string* name, int* slot) {
  const std::string base = target + kTempTag + std::to_string(getpid()) + ".";
  auto forget = [slot] {
    if (slot == nullptr) return;
    forgettemporary(*slot);
    *slot = -1;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    forget();
    *name = base + randomletters();
    if (slot != nullptr) *slot = registertemporary(name->c_str());
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int err = errno;
      forget();
      errno = err;
      return -1;
    }
    // Held until the file is renamed or removed: the sweep of another run
    // leaves a locked temporary alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(name->c_str());
      forget();
      errno = err;
      return -1;
    }
    return fd;
  }
  forget();
  errno = EEXIST;
  return -1;
}

int registertemporary(const char* path) {
  for (int k = 0; k < kTempSlots; ++k) {
    const char* empty = nullptr;
    if (g_temps[k].compare_exchange_strong(empty, path)) return k;
  }
  return -1;  // no slot: the file is left to the next run's sweep
}

void forgettemporary(int slot) {
  if (slot >= 0 && slot < kTempSlots) g_temps[slot].store(nullptr);
}

void removetemporaries() {
  // Async-signal-safe: atomic loads and unlink only.
  for (int k = 0; k < kTempSlots; ++k)
    if (const char* path = g_temps[k].load(); path != nullptr) ::unlink(path);
}

void holdsignals(bool on) {
  if (on) {
    g_holding.store(true);
    return;
  }
  g_holding.store(false);
  if (const int sig = g_pending.exchange(0); sig != 0) onsignal(sig);
}

void installtemporarycleanup() {
  struct sigaction sa {};
  sa.sa_handler = onsignal;
  sa.sa_flags = SA_RESTART;  // a signal held during a commit interrupts no call
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller's parent chose to ignore stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Staged files
// ---------------------------------------------------------------------------

struct StagedFiles::File {
  std::string path;  // the target
  std::string temp;  // its temporary beside it (registered for the signal handler)
  int fd = -1;       // holds the temporary's lock
  int slot = -1;

  // Removes the temporary and lets go of it.
  void drop() {
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
    forgettemporary(slot);
    if (fd >= 0) ::close(fd);
    fd = -1;
    slot = -1;
  }
};

namespace {

// Signals that would remove temporaries are held off while targets are
// replaced: a commit completes or is undone before the process dies.
struct SignalsHeld {
  SignalsHeld() { holdsignals(true); }
  ~SignalsHeld() { holdsignals(false); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// A hard link to the file `path` holds, beside it under a temporary name;
// "" when there is none (no file, or a file system without hard links).
std::string keepold(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    const int fd = createtemporary(path, 0600, &name);
    if (fd < 0) return {};
    ::close(fd);
    // link() does not replace: the placeholder goes first, and a name taken
    // in between by another writer is simply tried again.
    ::unlink(name.c_str());
    if (::link(path.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

}  // namespace

StagedFiles::StagedFiles(std::string kind, bool named) : kind_(std::move(kind)), named_(named) {}
StagedFiles::~StagedFiles() { abandon(); }

bool StagedFiles::empty() const { return files_.empty(); }

void StagedFiles::abandon() {
  for (auto& file : files_) file->drop();
  files_.clear();
}

void StagedFiles::droplast() {
  if (files_.empty()) return;
  files_.back()->drop();
  files_.pop_back();
}

int StagedFiles::open(const std::string& target, std::string* error) {
  // A replaced file keeps its permission bits; a new one gets those of any
  // new file (0666 less the umask, which open applies).
  struct stat old {};
  const bool replacing = ::lstat(target.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) {
    *error = target + " " + outputtargetproblem(target, named_);
    return -1;
  }
  auto file = std::make_unique<File>();
  file->path = target;
  const int fd = createtemporary(target, replacing ? 0600 : 0666, &file->temp, &file->slot);
  if (fd < 0) {
    *error = target + ": cannot be written: " + std::strerror(errno);
    return -1;
  }
  if (replacing) ::fchmod(fd, old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  // The writer gets a descriptor of its own; the record's keeps the lock
  // until the temporary is renamed or removed.
  file->fd = ::dup(fd);
  if (file->fd < 0) {
    const int err = errno;
    ::close(fd);
    file->drop();
    *error = target + ": cannot be written: " + std::strerror(err);
    return -1;
  }
  files_.push_back(std::move(file));
  return fd;
}

bool StagedFiles::write(const std::string& target, std::string_view content, std::string* error) {
  const int fd = open(target, error);
  if (fd < 0) return false;
  int err = 0;
  for (size_t done = 0; done < content.size() && err == 0;) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) err = errno;
    else if (n == 0) err = EIO;
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    // A run may stage more files than it may hold open (a table per BY
    // group): the lock goes.  The temporary stays safe from the sweep of
    // another run while this process lives; the signal handler still knows it.
    File& file = *files_.back();
    ::close(file.fd);
    file.fd = -1;
    return true;
  }
  droplast();
  *error = target + ": cannot be written: " + std::strerror(err);
  return false;
}

std::string StagedFiles::commit() {
  const std::string none = "; no " + kind_ + " of the run is written";
  SignalsHeld held;
  // ---- every target still one an output may replace
  for (const auto& file : files_)
    if (const std::string why = outputtargetproblem(file->path, named_); !why.empty()) {
      std::string error = file->path + " " + why + none;
      abandon();
      return error;
    }
  // ---- the replaced files kept under a second name, then every rename; a
  // rename that fails puts back what the ones before it replaced
  std::vector<std::string> kept(files_.size());
  if (files_.size() > 1)  // one rename alone needs nothing to undo
    for (size_t k = 0; k < files_.size(); ++k) kept[k] = keepold(files_[k]->path);
  size_t done = 0;
  int err = 0;
  for (; done < files_.size(); ++done) {
    File& file = *files_[done];
    if (::rename(file.temp.c_str(), file.path.c_str()) != 0) {
      err = errno;
      break;
    }
    forgettemporary(file.slot);
    file.slot = -1;
    file.temp.clear();
  }
  std::string error;
  if (done < files_.size()) {
    for (size_t k = 0; k < done; ++k) {
      if (!kept[k].empty()) ::rename(kept[k].c_str(), files_[k]->path.c_str());
      else ::unlink(files_[k]->path.c_str());
      kept[k].clear();
    }
    error = files_[done]->path + ": cannot be written: " + std::strerror(err) + none;
  }
  for (const std::string& name : kept)
    if (!name.empty()) ::unlink(name.c_str());
  abandon();
  return error;
}

namespace {
std::mutex g_tempdirmutex;
std::string g_tempdir;  // set by settemporarydirectory; empty: $TMPDIR
}  // namespace

void settemporarydirectory(const std::string& dir) {
  const std::lock_guard<std::mutex> lock(g_tempdirmutex);
  g_tempdir = dir;
}

std::vector<std::string> temporarydirectories(const std::string& beside) {
  std::vector<std::string> dirs;
  const auto add = [&dirs](const std::string& dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  {
    const std::lock_guard<std::mutex> lock(g_tempdirmutex);
    add(g_tempdir);
  }
  // A relative $TMPDIR would name a different place for every working
  // directory; one that is no directory cannot hold a file.
  const char* env = std::getenv("TMPDIR");
  struct stat st {};
  if (dirs.empty() && env != nullptr && env[0] == '/' && ::stat(env, &st) == 0 && S_ISDIR(st.st_mode)) add(env);
  add("/tmp");
  add(beside);
  return dirs;
}

int namelesstemporaryin(const std::string& dir, std::string* error) {
  std::string pattern = (dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir) +
                        (dir == "/" ? "" : "/") + "ombrixrowsXXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = pattern + ": cannot be made: " + std::strerror(errno);
    return -1;
  }
  ::unlink(pattern.c_str());
  return fd;
}

int namelesstemporary(std::string* error) {
  std::string first;
  for (const std::string& dir : temporarydirectories()) {
    const int fd = namelesstemporaryin(dir, first.empty() ? &first : error);
    if (fd >= 0) return fd;
  }
  *error = first;
  return -1;
}

int pwriteall(int fd, const void* bytes, size_t n, off_t at) {
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, p, n, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return done < 0 ? errno : ENOSPC;
    p += done;
    at += done;
    n -= static_cast<size_t>(done);
  }
  return 0;
}

std::vector<std::string> sweeptemporaries(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const pid_t pid = temppid(name);
    if (pid <= 0 || pid == getpid()) continue;
    // A process that still lives (or that we may not signal) may be writing.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me;
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still the same file under that name: then it goes.
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
          ::unlink(path.c_str()) == 0)
        removed.push_back(path);
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

}  // namespace ombhost
