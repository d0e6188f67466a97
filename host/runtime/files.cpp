// The file service `zvjirt` and the temporary-name service `zvhamo`.
//
// zvjirt method 10 opens a file by name for the file reference "UTILITY":
//   (svc, UTF-16 name, length or 0, attributes, 0, 0, file reference,
//    out status, 0) -> file object, or null with the status set.
// The name is either a temporary name that zvhamo handed out (reopened, never
// created anew) or a plain file name without directory parts, made in the
// working directory.  Nothing else is accepted, so no text of the user's
// reaches a path.
//
// A file object's methods (each with a trailing control record that is not
// used): 2 close; 16 read (file, &buffer, &bytes, &got, 0, control) reads the
// asked bytes, a short read gives kZvEndOfFile with `got` set; 17 write
// (file, buffer, bytes, count, 0, control); 19 position (file, &pos,
// control); 20 set the position (file, &pos, flag, 0): flag 1 to the start,
// 0 to *pos.  The byte count of a read is read as a 32-bit word, so a caller
// may keep it in 32 or 64 bits.
//
// zvhamo method 16 hands out a temporary name:
//   (svc, 0, 0, 0xFFFFFFFF, UTF-16 buffer, &length (in: capacity, out: the
//    name's length, read and written as 32 bits), 0) -> status.
// The file is made at once by mkstemp in a private directory (mode 0700,
// made by mkdtemp in the first temporary directory that takes it: the one
// hostsettempdirectory set, else $TMPDIR, then /tmp); the handle's release
// removes its files and the directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "hostdata.h"
#include "hostimpl.h"
#include "services.h"

namespace ombhost {
namespace {

using omb::ZvSibling;

constexpr uint64_t kKindFile = 0x656c6966;  // "file"
constexpr int kFileWords = 24;

// ---- temporary names ---------------------------------------------------------

std::mutex g_tempmutex;
std::set<std::string> g_tempnames;   // handed out and not yet removed
std::set<std::string> g_tempdirs;    // private directories not yet removed

// At process exit, what a handle that was never released left behind.
struct ExitCleanup {
  ~ExitCleanup() {
    std::lock_guard<std::mutex> lock(g_tempmutex);
    for (const std::string& name : g_tempnames) unlink(name.c_str());
    for (const std::string& dir : g_tempdirs) rmdir(dir.c_str());
  }
} g_exitcleanup;

// A private directory for the names of a handle, in the first of the
// process's temporary directories that takes one; empty when none does.
std::string maketempdir() {
  for (const std::string& base : temporarydirectories()) {
    std::string pattern = base + "/ombrix.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  return "";
}

struct TempState {
  std::mutex mutex;
  std::string dir;                 // made on first use
  std::vector<std::string> names;  // in the order handed out
};

void droptemp(void* p) {
  auto* st = static_cast<TempState*>(p);
  {
    std::lock_guard<std::mutex> lock(g_tempmutex);
    for (const std::string& name : st->names) {
      unlink(name.c_str());
      g_tempnames.erase(name);
    }
  }
  if (!st->dir.empty()) {
    rmdir(st->dir.c_str());
    std::lock_guard<std::mutex> lock(g_tempmutex);
    g_tempdirs.erase(st->dir);
  }
  delete st;
}

ZvStatus tempname(omb::ZvUtilService* svc, uint64_t, uint64_t, uint64_t, char16_t* buf, uint32_t* len, uint64_t) {
  if (svc == nullptr || buf == nullptr || len == nullptr) return omb::kZvBadArgument;
  const uint32_t cap = *len;
  auto* st = static_cast<TempState*>(hostsiblingstate(reinterpret_cast<ZvSibling*>(svc)));
  if (st == nullptr) return omb::kZvOutOfMemory;
  std::lock_guard<std::mutex> lock(st->mutex);
  if (st->dir.empty()) {
    std::string dir = maketempdir();
    if (dir.empty()) return kZvFileFailed;
    st->dir = dir;
    std::lock_guard<std::mutex> g(g_tempmutex);
    g_tempdirs.insert(dir);
  }
  std::string pattern = st->dir + "/util.XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) return kZvFileFailed;
  close(fd);
  std::u16string wide = hostutf16(pattern);
  if (wide.size() + 1 > cap) {
    unlink(pattern.c_str());
    *len = static_cast<uint32_t>(wide.size());
    return kZvTooSmall;
  }
  {
    std::lock_guard<std::mutex> g(g_tempmutex);
    g_tempnames.insert(pattern);
  }
  st->names.push_back(pattern);
  std::memcpy(buf, wide.data(), wide.size() * sizeof(char16_t));
  buf[wide.size()] = 0;
  *len = static_cast<uint32_t>(wide.size());
  return omb::kZvOk;
}

// ---- files -------------------------------------------------------------------

struct FileObject {
  omb::ZvObjectHead head;
  ZvStatus (*close)(FileObject*);  // 2
  void* methods[kFileWords - 3];   // 3..
};

struct FileImpl {
  FileObject pub{};
  int fd = -1;
  std::mutex mutex;
};

FileImpl* fileof(FileObject* f) { return static_cast<FileImpl*>(f->head.hostdata); }

ZvStatus fileclose(FileObject* f) {
  if (f == nullptr) return omb::kZvBadArgument;
  FileImpl* impl = fileof(f);
  ZvStatus s = ::close(impl->fd) == 0 ? omb::kZvOk : kZvFileFailed;
  delete impl;
  return s;
}

ZvStatus fileread(FileObject* f, void** buffer, const uint32_t* bytes, uint32_t* got, uint64_t, void*) {
  if (got != nullptr) *got = 0;
  if (f == nullptr || buffer == nullptr || *buffer == nullptr || bytes == nullptr) return omb::kZvBadArgument;
  FileImpl* impl = fileof(f);
  std::lock_guard<std::mutex> lock(impl->mutex);
  auto* p = static_cast<char*>(*buffer);
  const uint32_t want = *bytes;
  uint32_t have = 0;
  while (have < want) {
    ssize_t n = ::read(impl->fd, p + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (got != nullptr) *got = have;
      return kZvFileFailed;
    }
    if (n == 0) break;
    have += static_cast<uint32_t>(n);
  }
  if (got != nullptr) *got = have;
  return have == want ? omb::kZvOk : kZvEndOfFile;
}

ZvStatus filewrite(FileObject* f, const void* buffer, int64_t bytes, uint32_t, uint64_t, void*) {
  if (f == nullptr || bytes < 0 || (buffer == nullptr && bytes > 0)) return omb::kZvBadArgument;
  FileImpl* impl = fileof(f);
  std::lock_guard<std::mutex> lock(impl->mutex);
  const auto* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(impl->fd, p + done, static_cast<size_t>(bytes - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kZvFileFailed;
    done += n;
  }
  return omb::kZvOk;
}

ZvStatus filetell(FileObject* f, int64_t* pos, void*) {
  if (f == nullptr || pos == nullptr) return omb::kZvBadArgument;
  FileImpl* impl = fileof(f);
  std::lock_guard<std::mutex> lock(impl->mutex);
  off_t at = lseek(impl->fd, 0, SEEK_CUR);
  if (at < 0) return kZvFileFailed;
  *pos = at;
  return omb::kZvOk;
}

ZvStatus fileseek(FileObject* f, const int64_t* pos, int64_t flag, uint64_t) {
  if (f == nullptr || (flag == 0 && (pos == nullptr || *pos < 0))) return omb::kZvBadArgument;
  FileImpl* impl = fileof(f);
  std::lock_guard<std::mutex> lock(impl->mutex);
  off_t to = flag == 1 ? 0 : static_cast<off_t>(*pos);
  return lseek(impl->fd, to, SEEK_SET) == to ? omb::kZvOk : kZvFileFailed;
}

ZvStatus fileundefined(FileObject*) { return omb::kZvNotBuilt; }

// A plain file name: no directory part, not "." or "..", no control
// characters, at most 255 bytes.
bool plainname(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void* fileopen(omb::ZvFileService*, const char16_t* name, int64_t len, const void*, uint64_t, uint64_t,
               const char16_t* fileref, uint32_t* status, uint64_t) {
  auto fail = [status](ZvStatus s) -> FileObject* {
    if (status != nullptr) *status = s;
    return nullptr;
  };
  if (name == nullptr || len < 0) return fail(omb::kZvBadArgument);
  if (fileref == nullptr || std::u16string_view(fileref) != u"UTILITY") return fail(omb::kZvBadArgument);
  std::u16string_view wide(name, static_cast<size_t>(hostwlen(name, len)));
  if (wide.find(u'\0') != std::u16string_view::npos) return fail(omb::kZvBadArgument);
  std::string path = hostutf8(wide);
  int fd;
  if (hostistempname(path)) {
    fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  } else if (plainname(path)) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } else {
    return fail(omb::kZvBadArgument);
  }
  if (fd < 0) return fail(kZvFileFailed);
  auto* f = new (std::nothrow) FileImpl;
  if (f == nullptr) {
    ::close(fd);
    return fail(omb::kZvOutOfMemory);
  }
  f->fd = fd;
  FileObject& o = f->pub;
  o.head.kind = kKindFile;
  o.head.hostdata = f;
  o.close = fileclose;
  for (void*& m : o.methods) m = reinterpret_cast<void*>(fileundefined);
  o.methods[16 - 3] = reinterpret_cast<void*>(fileread);
  o.methods[17 - 3] = reinterpret_cast<void*>(filewrite);
  o.methods[19 - 3] = reinterpret_cast<void*>(filetell);
  o.methods[20 - 3] = reinterpret_cast<void*>(fileseek);
  if (status != nullptr) *status = omb::kZvOk;
  return &o;
}

}  // namespace

bool hostistempname(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_tempmutex);
  return g_tempnames.count(path) != 0;
}

void hostsettempdirectory(const std::string& dir) { settemporarydirectory(dir); }

int64_t hostlivetempnames() {
  std::lock_guard<std::mutex> lock(g_tempmutex);
  return static_cast<int64_t>(g_tempnames.size());
}

void buildfileservice(ZvSibling* handle) { reinterpret_cast<omb::ZvFileService*>(handle)->open = fileopen; }

// The state is made with the handle (the directory on first use), so that
// threads asking for their first names at once share it.
void buildtempnameservice(ZvSibling* handle) {
  auto* st = new (std::nothrow) TempState;
  if (st != nullptr) hostsiblingsetstate(handle, st, droptemp);
  reinterpret_cast<omb::ZvUtilService*>(handle)->tempname = tempname;
}

}  // namespace ombhost
