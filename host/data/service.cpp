// The data service object: observation counts of reader parts, writers that
// take the rows of one writer entry each, and close, which merges each
// output data set's rows into one order and writes the CSV file.
//
// A writer keeps a bounded chunk of rows in memory.  When the chunk is full
// it is put in key order (BY group, then observation number, stable in
// arrival) and written out to the writer's spill file, a nameless temporary
// that nothing outlives; a chunk whose first key is not below the last row
// written extends the run before it, so rows made in order form one run.
// Close merges every run of every writer of a data set into the file's
// order, reading each run through a small window: the memory a data set
// takes does not grow with its rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <queue>

#include "csvparse.h"
#include "hostdata.h"

namespace ombhost {

using omb::OmbDataDesc;
using omb::OmbDataService;
using omb::ZvStatus;

namespace {

// The order of a data set's rows: BY group, then observation number; ties
// keep writer entry and arrival order.
struct RowKey {
  int64_t group = 0;
  int64_t obs = 0;
  bool operator<(const RowKey& o) const { return group != o.group ? group < o.group : obs < o.obs; }
};

// Where a record holds its key fields (-1: the description has none).
struct KeyFields {
  int32_t groupoff = -1;
  int32_t obsoff = -1;
  RowKey of(const uint8_t* record) const {
    RowKey k;
    if (groupoff >= 0) std::memcpy(&k.group, record + groupoff, 8);
    if (obsoff >= 0) std::memcpy(&k.obs, record + obsoff, 8);
    return k;
  }
};

KeyFields keyfieldsof(const OmbDataDesc* d) {
  KeyFields f;
  f.groupoff = d->by != nullptr && d->by->groupoff > 0 ? d->by->groupoff : -1;
  f.obsoff = d->obsoff >= 0 ? d->obsoff : -1;
  return f;
}

// A run of rows in key order: records [first, first + count) of a spill file.
struct Run {
  int64_t first = 0;
  int64_t count = 0;
};

struct Writer {
  omb::ZvObjectHead head{};
  ZvStatus (*release)(void*) = nullptr;        // 2
  ZvStatus (*addrow)(void*, const void*) = nullptr;  // 3
  DataService::Impl* owner = nullptr;
  size_t reclen = 0;
  size_t chunkrows = 1;        // rows held in memory before they are written out
  // The registered data set whose writer entry holds this writer, found at
  // the first full chunk: its key fields order the chunks.
  const OmbDataDesc* desc = nullptr;
  KeyFields keys;
  std::vector<uint8_t> rows;   // rows not written out, reclen bytes each, in arrival order
  int fd = -1;                 // the spill file, once a chunk went out
  std::vector<Run> runs;
  int64_t spilled = 0;         // records in the spill file
  RowKey last;                 // key of the last record written out
  int64_t count = 0;           // rows taken
  bool released = false;
  bool failed = false;
  std::string why;             // the cause of the first failure
  std::string beside;          // the directory of the data set's file
  std::vector<std::string> spilldirs;  // where a spill file may go, in order
  size_t nextdir = 0;          // the next of them to try
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
};
static_assert(offsetof(Writer, release) == 16 && offsetof(Writer, addrow) == 24);

// Puts `rows` (reclen bytes each) in key order, stable in arrival.  Rows
// already in order (the usual case) are left as they are.
void sortrows(std::vector<uint8_t>* rows, size_t reclen, const KeyFields& keys) {
  const size_t n = reclen > 0 ? rows->size() / reclen : 0;
  std::vector<RowKey> key(n);
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    key[i] = keys.of(rows->data() + i * reclen);
    if (i > 0 && key[i] < key[i - 1]) sorted = false;
  }
  if (sorted) return;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  std::vector<uint8_t> out(rows->size());
  for (size_t i = 0; i < n; ++i) std::memcpy(out.data() + i * reclen, rows->data() + order[i] * reclen, reclen);
  rows->swap(out);
}

bool writeall(int fd, const uint8_t* bytes, size_t left, off_t at, std::string* why) {
  const int err = pwriteall(fd, bytes, left, at);
  if (err != 0) *why = std::string("the rows cannot be set aside: ") + std::strerror(err);
  return err == 0;
}

// The writer's spill file moved to the next directory that takes it (the
// first file made, or one in place of a file on a full or read-only disk):
// the rows set aside so far are copied over.  False when no directory is
// left; *why keeps the first failure.
bool movespill(Writer* w) {
  if (w->spilldirs.empty()) w->spilldirs = temporarydirectories(w->beside);
  std::string first = w->why;
  std::vector<uint8_t> buffer;
  while (w->nextdir < w->spilldirs.size()) {
    std::string error;
    const int fd = namelesstemporaryin(w->spilldirs[w->nextdir++], &error);
    if (fd < 0) {
      if (first.empty()) first = error;
      continue;
    }
    int err = 0;
    const off_t bytes = static_cast<off_t>(w->spilled) * static_cast<off_t>(w->reclen);
    if (w->fd >= 0 && bytes > 0) buffer.resize(size_t{1} << 20);
    for (off_t at = 0; w->fd >= 0 && at < bytes && err == 0;) {
      const size_t want = std::min<size_t>(buffer.size(), static_cast<size_t>(bytes - at));
      const ssize_t got = ::pread(w->fd, buffer.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) err = got < 0 ? errno : EIO;
      else err = pwriteall(fd, buffer.data(), static_cast<size_t>(got), at);
      if (got > 0) at += got;
    }
    if (err != 0) {
      ::close(fd);
      if (first.empty()) first = std::string("the rows cannot be set aside: ") + std::strerror(err);
      continue;
    }
    if (w->fd >= 0) ::close(w->fd);
    w->fd = fd;
    w->why.clear();
    return true;
  }
  w->why = first;
  return false;
}

// Writes the writer's chunk out to its spill file, in key order.
bool spill(Writer* w) {
  if (w->rows.empty()) return true;
  sortrows(&w->rows, w->reclen, w->keys);
  if (w->fd < 0 && !movespill(w)) return false;
  const size_t n = w->rows.size() / w->reclen;
  const RowKey first = w->keys.of(w->rows.data());
  while (!writeall(w->fd, w->rows.data(), w->rows.size(), static_cast<off_t>(w->spilled * w->reclen), &w->why))
    if (!movespill(w)) return false;
  if (w->runs.empty() || first < w->last) w->runs.push_back({w->spilled, 0});
  w->runs.back().count += static_cast<int64_t>(n);
  w->spilled += static_cast<int64_t>(n);
  w->last = w->keys.of(w->rows.data() + (n - 1) * w->reclen);
  w->rows.clear();  // the capacity stays for the next chunk
  return true;
}

}  // namespace

struct DataService::Impl {
  OmbDataService object{};  // first: the library holds its address
  struct Output {
    OmbDataDesc* desc;
    std::string path;
  };
  std::vector<Output> outputs;
  int64_t chunkbytes = DataService::kChunkBytes;
  std::map<std::string, int32_t> textlengths;  // by upper-case name
  StagedFiles staged{"output data set", true};  // written, waiting to replace their targets
  bool committed = false;
  std::mutex lock;  // the writer and output lists; rows go to each writer's own store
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
  bool locate(Writer* w);
  void abandon();
  ~Impl() { abandon(); }
};

void DataService::Impl::abandon() { staged.abandon(); }

bool DataService::Impl::locate(Writer* w) {
  std::lock_guard<std::mutex> guard(lock);
  for (const Output& o : outputs) {
    const OmbDataDesc* d = o.desc;
    for (int32_t e = 0; d != nullptr && d->cursors != nullptr && e < d->nparts; ++e)
      if (d->cursors[e].part == w) {
        if (static_cast<size_t>(d->reclen) != w->reclen) return false;  // reported at close
        w->desc = d;
        w->keys = keyfieldsof(d);
        w->beside = directoryof(o.path);
        return true;
      }
  }
  return false;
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
      if (w->failed)
        impl->note(kDataWriteFailed, "a row could not be stored in an output data set" +
                                         (w->why.empty() ? std::string() : ": " + w->why));
      const bool claimed =
          std::find(impl->claimed.begin(), impl->claimed.end(), w.get()) != impl->claimed.end();
      if (!claimed && w->count > 0)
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
  if (w->released || record == nullptr || w->failed) {
    w->failed = true;
    return kDataWriteFailed;
  }
  try {
    const auto* bytes = static_cast<const uint8_t*>(record);
    w->rows.insert(w->rows.end(), bytes, bytes + w->reclen);
    ++w->count;
  } catch (const std::bad_alloc&) {
    w->failed = true;
    return omb::kZvOutOfMemory;
  }
  // A full chunk goes out once the writer knows its data set's key fields;
  // a writer of no registered data set keeps its rows (close reports them).
  const size_t held = w->reclen > 0 ? w->rows.size() / w->reclen : 0;
  if (held >= w->chunkrows && held % w->chunkrows == 0 && (w->desc != nullptr || w->owner->locate(w)) &&
      !spill(w)) {
    w->failed = true;
    return kDataWriteFailed;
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
  w->chunkrows = w->reclen > 0 ? std::max<size_t>(1, static_cast<size_t>(impl->chunkbytes) / w->reclen) : 1;
  std::lock_guard<std::mutex> guard(impl->lock);
  impl->writers.push_back(std::move(w));
  return impl->writers.back().get();
}

const omb::OmbDataSvcOps* svcops() {
  static const omb::OmbDataSvcOps ops{&svcquery, &svcclose, &svcopenwriter, nullptr};
  return &ops;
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

// One run of rows read in order: from memory, or from a spill file through
// a window of a few records.
class RunReader {
 public:
  RunReader(const uint8_t* rows, int64_t count, size_t reclen) : mem_(rows), left_(count), reclen_(reclen) {}
  RunReader(int fd, const Run& run, size_t reclen, size_t windowrows)
      : fd_(fd), at_(run.first), left_(run.count), reclen_(reclen), windowrows_(windowrows) {}
  bool done() const { return left_ == 0 && next_ == have_; }
  // The current row; null when a read failed (*why set).
  const uint8_t* row(std::string* why) {
    if (mem_ != nullptr) return mem_;
    if (next_ == have_ && !fill(why)) return nullptr;
    return window_.data() + next_ * reclen_;
  }
  void advance() {
    if (mem_ != nullptr) {
      mem_ = --left_ > 0 ? mem_ + reclen_ : nullptr;
      return;
    }
    ++next_;
  }

 private:
  bool fill(std::string* why) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(windowrows_)));
    window_.resize(n * reclen_);
    size_t got = 0;
    const size_t want = n * reclen_;
    while (got < want) {
      const ssize_t r = ::pread(fd_, window_.data() + got, want - got, static_cast<off_t>(at_ * reclen_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *why = std::string("the rows set aside cannot be read back: ") + std::strerror(r < 0 ? errno : EIO);
        return false;
      }
      got += static_cast<size_t>(r);
    }
    at_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    next_ = 0;
    have_ = n;
    return true;
  }
  const uint8_t* mem_ = nullptr;
  int fd_ = -1;
  int64_t at_ = 0;
  int64_t left_ = 0;
  size_t reclen_;
  size_t windowrows_ = 1;
  std::vector<uint8_t> window_;
  size_t next_ = 0;
  size_t have_ = 0;
};

// Bytes the merge of one data set reads ahead, shared by its runs, and the
// most one run takes of them.
constexpr size_t kMergeBytes = size_t{8} << 20;
constexpr size_t kRunWindowBytes = size_t{256} << 10;

}  // namespace

ZvStatus DataService::Impl::write(const Output& out) {
  OmbDataDesc* d = out.desc;
  const size_t reclen = static_cast<size_t>(d->reclen);
  const KeyFields keys = keyfieldsof(d);
  // ---- the runs of this description's writers, by writer entry: a
  // writer's spilled runs, then what it still holds, in key order
  struct Source {
    Writer* w;
    int64_t run;  // -1: the rows held in memory
  };
  std::vector<Source> sources;
  for (int32_t e = 0; d->cursors != nullptr && e < d->nparts; ++e) {
    auto* w = static_cast<Writer*>(d->cursors[e].part);
    if (w == nullptr) continue;
    claimed.push_back(w);
    if (w->reclen != reclen) {
      note(kDataWriteFailed, out.path + ": a writer's record length does not match the data set's");
      return status;
    }
    if (w->failed) continue;  // reported with the writers
    if (w->fd >= 0) {
      if (!spill(w)) {
        w->failed = true;
        continue;
      }
    } else {
      w->keys = keys;
      sortrows(&w->rows, reclen, keys);
    }
    for (size_t r = 0; r < w->runs.size(); ++r) sources.push_back({w, static_cast<int64_t>(r)});
    if (!w->rows.empty()) sources.push_back({w, -1});
  }
  const size_t windowrows =
      std::max<size_t>(1, std::min(kRunWindowBytes, kMergeBytes / std::max<size_t>(1, sources.size())) /
                              std::max<size_t>(1, reclen));
  std::vector<RunReader> readers;
  readers.reserve(sources.size());
  for (const Source& s : sources) {
    if (s.run < 0) readers.emplace_back(s.w->rows.data(), static_cast<int64_t>(s.w->rows.size() / reclen), reclen);
    else readers.emplace_back(s.w->fd, s.w->runs[static_cast<size_t>(s.run)], reclen, windowrows);
  }
  // ---- columns: the column list, else the variable set in key order
  std::vector<const omb::OmbDataVar*> cols;
  for (const omb::OmbColNode* c = d->colhead; c != nullptr; c = c->next) cols.push_back(c->var);
  if (cols.empty() && d->vars != nullptr)
    for (void* p = d->vars->first(&d->vars->rec); p != nullptr; p = d->vars->next(p))
      cols.push_back(&static_cast<omb::OmbDataVarNode*>(p)->var);
  // ---- write to a temporary beside the target; commit renames it
  std::string why;
  const int fd = staged.open(out.path, &why);
  if (fd < 0) {
    note(kDataWriteFailed, why);
    return status;
  }
  std::FILE* f = fdopen(fd, "wb");
  bool ok = f != nullptr;
  // each text column's width as written: the variable's, or the shorter
  // length given for its name
  std::vector<int32_t> widths(cols.size());
  for (size_t j = 0; j < cols.size(); ++j) {
    widths[j] = cols[j]->width;
    std::string name = namecell(cols[j]);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const auto it = textlengths.find(name); it != textlengths.end() && it->second > 0)
      widths[j] = std::min(widths[j], it->second);
  }
  std::string line;
  for (size_t j = 0; j < cols.size(); ++j) line.append(j ? "," : "").append(namecell(cols[j]));
  line += "\n";
  ok = ok && std::fputs(line.c_str(), f) >= 0;
  // ---- the runs merged: group, observation, then writer entry and arrival
  // (sources are in entry order, a writer's runs in arrival order)
  std::string readfail;
  struct Head {
    RowKey key;
    size_t source;
  };
  auto later = [](const Head& a, const Head& b) {
    if (a.key < b.key) return false;
    if (b.key < a.key) return true;
    return a.source > b.source;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  auto push = [&](size_t k) {
    if (readers[k].done()) return;
    const uint8_t* r = readers[k].row(&readfail);
    if (r != nullptr) heads.push({keys.of(r), k});
  };
  for (size_t k = 0; k < readers.size(); ++k) push(k);
  while (ok && readfail.empty() && !heads.empty()) {
    const size_t k = heads.top().source;
    heads.pop();
    const uint8_t* r = readers[k].row(&readfail);
    line.clear();
    for (size_t j = 0; j < cols.size(); ++j) {
      if (j) line.push_back(',');
      const omb::OmbDataVar* v = cols[j];
      if (v->type == 'n') {
        double x;
        std::memcpy(&x, r + v->offset, 8);
        line += formatnumber(x);
      } else {
        // A cut to a shorter length keeps whole UTF-8 characters.
        const int32_t n = widths[j] < v->width
                              ? static_cast<int32_t>(utf8cut(std::string_view(reinterpret_cast<const char*>(r + v->offset),
                                                                              static_cast<size_t>(v->width)),
                                                             static_cast<size_t>(widths[j])))
                              : widths[j];
        line += textcell(r + v->offset, n);
      }
    }
    line.push_back('\n');
    ok = std::fputs(line.c_str(), f) >= 0;
    readers[k].advance();
    push(k);
  }
  int err = ok ? 0 : errno;
  if (f != nullptr) {
    ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
  } else {
    ::close(fd);
    ok = false;
  }
  if (!readfail.empty()) {
    staged.droplast();
    note(kDataWriteFailed, out.path + ": " + readfail);
  } else if (!ok) {
    if (err == 0) err = errno;
    staged.droplast();
    note(kDataWriteFailed, out.path + ": cannot be written: " + std::strerror(err != 0 ? err : EIO));
  }
  return status;
}

ZvStatus DataService::commit() {
  Impl& d = *impl_;
  if (d.committed || d.status != 0) {
    d.abandon();
    return d.status;
  }
  d.committed = true;
  if (const std::string error = d.staged.commit(); !error.empty()) d.note(kDataWriteFailed, error);
  return d.status;
}

DataService::DataService() : impl_(std::make_unique<Impl>()) { impl_->object.ops = svcops(); }
DataService::~DataService() = default;

OmbDataService* DataService::object() { return &impl_->object; }

void DataService::addoutput(OmbDataDesc* desc, const std::string& path) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->outputs.push_back({desc, path});
}

void DataService::setchunkbytes(int64_t bytes) { impl_->chunkbytes = std::max<int64_t>(1, bytes); }

void DataService::settextlengths(std::map<std::string, int32_t> lengths) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->textlengths = std::move(lengths);
}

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
