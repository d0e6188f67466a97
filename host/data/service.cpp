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

struct DataService::Impl {
  OmbDataService object{};  // first: the library holds its address
  struct Output {
    OmbDataDesc* desc;
    std::string path;
  };
  std::vector<Output> outputs;
  StagedFiles staged{"output data set", true};  // written, waiting to replace their targets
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

void DataService::Impl::abandon() { staged.abandon(); }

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
  std::string why;
  const int fd = staged.open(out.path, &why);
  if (fd < 0) {
    note(kDataWriteFailed, why);
    return status;
  }
  std::FILE* f = fdopen(fd, "wb");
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
