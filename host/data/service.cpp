// The data service object: observation counts of reader parts, writers that
// keep the rows of one writer entry each, and close, which merges each output
// data set's rows into one order and writes the CSV file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "hostdata.h"

namespace ombhost {

using omb::OmbDataDesc;
using omb::OmbDataService;
using omb::ZvStatus;

namespace {

struct Writer {
  omb::ZvObjectHead head{};
  ZvStatus (*release)(void*) = nullptr;        // 2
  ZvStatus (*addrow)(void*, const void*) = nullptr;  // 3
  DataService::Impl* owner = nullptr;
  size_t reclen = 0;
  std::vector<uint8_t> rows;   // reclen bytes per row, in arrival order
  bool released = false;
  bool failed = false;
};
static_assert(offsetof(Writer, release) == 16 && offsetof(Writer, addrow) == 24);

}  // namespace

// A data set written to its temporary, waiting to be renamed into place.
struct Staged {
  std::string path;  // the target
  std::string temp;  // its temporary beside it (registered for the signal handler)
  int fd = -1;       // holds the temporary's lock
  int slot = -1;
};

struct DataService::Impl {
  OmbDataService object{};  // first: the library holds its address
  struct Output {
    OmbDataDesc* desc;
    std::string path;
  };
  std::vector<Output> outputs;
  std::vector<std::unique_ptr<Staged>> staged;  // unique_ptr: registered names stay put
  bool committed = false;
  std::mutex lock;  // the writer list only; rows go to each writer's own store
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<const Writer*> claimed;  // writers held by a registered data set's entries
  std::string error;
  ZvStatus status = 0;
  bool closed = false;

  void note(ZvStatus s, const std::string& message) {
    if (status == 0) {
      status = s;
      error = message;
    }
  }
  ZvStatus write(const Output& out);
  void abandon();
  ~Impl() { abandon(); }
};

namespace {

// Removes a staged temporary and lets go of it.
void drop(Staged* st) {
  if (!st->temp.empty()) ::unlink(st->temp.c_str());
  forgettemporary(st->slot);
  if (st->fd >= 0) ::close(st->fd);
  st->fd = -1;
  st->slot = -1;
}

}  // namespace

void DataService::Impl::abandon() {
  for (auto& st : staged) drop(st.get());
  staged.clear();
}

namespace {

DataService::Impl* implof(void* svc) { return reinterpret_cast<DataService::Impl*>(svc); }

ZvStatus svcquery(void*, void* part, int64_t what, int64_t* out, uint64_t) {
  if (out == nullptr) return omb::kZvBadArgument;
  *out = (what == omb::kDataQueryCount && part != nullptr) ? partcount(part) : 0;
  return omb::kZvOk;
}

ZvStatus svcclose(void** word) {
  if (word == nullptr || *word == nullptr) return omb::kZvOk;
  DataService::Impl* impl = implof(*word);
  *word = nullptr;
  // The owner's close does the work; calling it here again is harmless.
  std::vector<DataService::Impl::Output> outs = impl->outputs;
  if (!impl->closed) {
    impl->closed = true;
    for (const auto& o : outs) impl->write(o);
    for (const auto& w : impl->writers) {
      if (w->failed) impl->note(kDataWriteFailed, "a row could not be stored in an output data set");
      const bool claimed =
          std::find(impl->claimed.begin(), impl->claimed.end(), w.get()) != impl->claimed.end();
      if (!claimed && !w->rows.empty())
        impl->note(kDataWriteFailed, "rows were written to a data set that has no output file");
    }
  }
  return impl->status;
}

ZvStatus writerrelease(void* w) {
  static_cast<Writer*>(w)->released = true;  // rows are kept until close
  return omb::kZvOk;
}

ZvStatus writeraddrow(void* p, const void* record) {
  auto* w = static_cast<Writer*>(p);
  if (w->released || record == nullptr) {
    w->failed = true;
    return kDataWriteFailed;
  }
  try {
    const auto* bytes = static_cast<const uint8_t*>(record);
    w->rows.insert(w->rows.end(), bytes, bytes + w->reclen);
  } catch (const std::bad_alloc&) {
    w->failed = true;
    return omb::kZvOutOfMemory;
  }
  return omb::kZvOk;
}

void* svcopenwriter(void* svc, const void* d) {
  DataService::Impl* impl = implof(svc);
  const auto* desc = static_cast<const omb::OmbWriterDesc*>(d);
  if (desc == nullptr) return nullptr;
  auto w = std::make_unique<Writer>();
  w->release = &writerrelease;
  w->addrow = &writeraddrow;
  w->owner = impl;
  w->reclen = static_cast<size_t>(desc->reclen);
  std::lock_guard<std::mutex> guard(impl->lock);
  impl->writers.push_back(std::move(w));
  return impl->writers.back().get();
}

void* const* svcops() {
  static void* const* const table = [] {
    static void* ops[4] = {};
    ops[omb::kDataSvcQuery] = reinterpret_cast<void*>(&svcquery);
    ops[omb::kDataSvcClose] = reinterpret_cast<void*>(&svcclose);
    ops[omb::kDataSvcOpenWriter] = reinterpret_cast<void*>(&svcopenwriter);
    return static_cast<void* const*>(ops);
  }();
  return table;
}

// A CSV cell for text: quoted when it holds a comma, quote, CR or LF, or
// leading blanks or is empty.
std::string textcell(const uint8_t* bytes, int32_t width) {
  int32_t n = width;
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  std::string s(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  const bool quote = s.empty() || s.find_first_of(",\"\r\n") != std::string::npos || s.front() == ' ' ||
                     s == "." || (s.size() == 2 && s[0] == '.');
  if (!quote) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

std::string namecell(const omb::OmbDataVar* v) {
  int32_t n = v->namelen;
  while (n > 0 && v->name[n - 1] == ' ') --n;
  return std::string(v->name, static_cast<size_t>(n));
}

}  // namespace

ZvStatus DataService::Impl::write(const Output& out) {
  OmbDataDesc* d = out.desc;
  // ---- the writers of this description, by writer entry
  struct Row {
    int64_t group;
    int64_t obs;
    int32_t entry;
    int64_t seq;
    const uint8_t* bytes;
  };
  std::vector<Row> rows;
  const int32_t groupoff = d->by != nullptr && d->by->groupoff > 0 ? d->by->groupoff : -1;
  for (int32_t e = 0; d->cursors != nullptr && e < d->nparts; ++e) {
    auto* w = static_cast<Writer*>(d->cursors[e].part);
    if (w == nullptr) continue;
    claimed.push_back(w);
    if (w->reclen != static_cast<size_t>(d->reclen)) {
      note(kDataWriteFailed, out.path + ": a writer's record length does not match the data set's");
      return status;
    }
    const size_t n = w->reclen > 0 ? w->rows.size() / w->reclen : 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* r = w->rows.data() + i * w->reclen;
      Row row{0, 0, e, static_cast<int64_t>(i), r};
      if (groupoff >= 0) std::memcpy(&row.group, r + groupoff, 8);
      if (d->obsoff >= 0) std::memcpy(&row.obs, r + d->obsoff, 8);
      rows.push_back(row);
    }
  }
  // ---- one order whatever the number of writers: group, observation, then entry and arrival
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.obs != b.obs) return a.obs < b.obs;
    if (a.entry != b.entry) return a.entry < b.entry;
    return a.seq < b.seq;
  });
  // ---- columns: the column list, else the variable set in key order
  std::vector<const omb::OmbDataVar*> cols;
  for (const omb::OmbColNode* c = d->colhead; c != nullptr; c = c->next) cols.push_back(c->var);
  if (cols.empty() && d->vars != nullptr)
    for (void* p = d->vars->first(&d->vars->rec); p != nullptr; p = d->vars->next(p))
      cols.push_back(&static_cast<omb::OmbDataVarNode*>(p)->var);
  // ---- write to a temporary beside the target; commit renames it
  // A replaced file keeps its permission bits; a new one gets those of any
  // new file (0666 less the umask, which open applies).
  struct stat old {};
  const bool exists = ::lstat(out.path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    note(kDataWriteFailed, out.path + " " + outputtargetproblem(out.path));
    return status;
  }
  const bool replacing = exists;
  auto st = std::make_unique<Staged>();
  st->path = out.path;
  const int fd = createtemporary(out.path, replacing ? 0600 : 0666, &st->temp, &st->slot);
  if (fd < 0) {
    note(kDataWriteFailed, out.path + ": cannot be written: " + std::strerror(errno));
    return status;
  }
  if (replacing) ::fchmod(fd, old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  // The stream gets a descriptor of its own; st->fd keeps the lock until the
  // temporary is renamed or removed.
  st->fd = ::dup(fd);
  std::FILE* f = st->fd >= 0 ? fdopen(fd, "wb") : nullptr;
  bool ok = f != nullptr;
  std::string line;
  for (size_t j = 0; ok && j < cols.size(); ++j) line += (j ? "," : "") + namecell(cols[j]);
  line += "\n";
  ok = ok && std::fputs(line.c_str(), f) >= 0;
  for (const Row& r : rows) {
    if (!ok) break;
    line.clear();
    for (size_t j = 0; j < cols.size(); ++j) {
      if (j) line.push_back(',');
      const omb::OmbDataVar* v = cols[j];
      if (v->type == 'n') {
        double x;
        std::memcpy(&x, r.bytes + v->offset, 8);
        line += formatnumber(x);
      } else {
        line += textcell(r.bytes + v->offset, v->width);
      }
    }
    line.push_back('\n');
    ok = std::fputs(line.c_str(), f) >= 0;
  }
  int err = ok ? 0 : errno;
  if (f != nullptr) {
    ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
  } else {
    ::close(fd);
    ok = false;
  }
  if (!ok) {
    if (err == 0) err = errno;
    drop(st.get());
    note(kDataWriteFailed, out.path + ": cannot be written: " + std::strerror(err != 0 ? err : EIO));
    return status;
  }
  staged.push_back(std::move(st));
  return status;
}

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

ZvStatus DataService::commit() {
  Impl& d = *impl_;
  if (d.committed || d.status != 0) {
    d.abandon();
    return d.status;
  }
  d.committed = true;
  SignalsHeld held;
  // ---- every target still one an output may replace
  for (const auto& st : d.staged)
    if (const std::string why = outputtargetproblem(st->path); !why.empty()) {
      d.note(kDataWriteFailed, st->path + " " + why + "; no output data set of the run is written");
      d.abandon();
      return d.status;
    }
  // ---- the replaced files kept under a second name, then every rename; a
  // rename that fails puts back what the ones before it replaced
  std::vector<std::string> kept(d.staged.size());
  if (d.staged.size() > 1)  // one rename alone needs nothing to undo
    for (size_t k = 0; k < d.staged.size(); ++k) kept[k] = keepold(d.staged[k]->path);
  size_t done = 0;
  int err = 0;
  for (; done < d.staged.size(); ++done) {
    Staged& st = *d.staged[done];
    if (::rename(st.temp.c_str(), st.path.c_str()) != 0) {
      err = errno;
      break;
    }
    forgettemporary(st.slot);
    st.slot = -1;
    st.temp.clear();
  }
  if (done < d.staged.size()) {
    for (size_t k = 0; k < done; ++k) {
      if (!kept[k].empty()) ::rename(kept[k].c_str(), d.staged[k]->path.c_str());
      else ::unlink(d.staged[k]->path.c_str());
      kept[k].clear();
    }
    d.note(kDataWriteFailed, d.staged[done]->path + ": cannot be written: " + std::strerror(err) +
                                 "; no output data set of the run is written");
  }
  for (const std::string& name : kept)
    if (!name.empty()) ::unlink(name.c_str());
  d.abandon();
  return d.status;
}

DataService::DataService() : impl_(std::make_unique<Impl>()) { impl_->object.ops = svcops(); }
DataService::~DataService() = default;

OmbDataService* DataService::object() { return &impl_->object; }

void DataService::addoutput(OmbDataDesc* desc, const std::string& path) { impl_->outputs.push_back({desc, path}); }

void DataService::discard() {
  impl_->outputs.clear();
  impl_->abandon();
}

ZvStatus DataService::stage() {
  void* word = &impl_->object;
  const ZvStatus s = svcclose(&word);
  return impl_->closed ? impl_->status : s;
}

ZvStatus DataService::close() {
  stage();
  return commit();
}

const std::string& DataService::error() const { return impl_->error; }

}  // namespace ombhost
