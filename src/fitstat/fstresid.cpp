// Residual store of the normality tests: per sub-task running sums and
// cross-products in memory, the weighted residual vectors in a temporary
// UTILITY file, merged into one file of the workspace after the pass.
#include <cmath>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_frame.h"
#include "omb_model.h"
#include "zvhost.h"

namespace omb {

namespace {

constexpr int32_t kNameChars = 260;           // longest temporary name taken
constexpr int32_t kBlockRecords = 505;        // records per block of the tests

// Open attributes of a UTILITY file: 344 bytes, three words set.
struct OpenAttributes {
  uint8_t bytes[344];
  OpenAttributes() {
    std::memset(bytes, 0, sizeof(bytes));
    const uint32_t three = 3, one = 1;
    std::memcpy(bytes + 16, &three, 4);
    std::memcpy(bytes + 32, &one, 4);
    std::memcpy(bytes + 120, &one, 4);
  }
};

// The calls of a file object (word k is method k).
template <class Fn>
Fn fileword(void* file, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(file) + 8 * k, sizeof(w));
  return reinterpret_cast<Fn>(w);
}
using FileCloseFn = ZvStatus (*)(void* file);
using FileReadFn = ZvStatus (*)(void* file, void** buffer, uint32_t* bytes, uint32_t* got, uint64_t, const void* ctl);
using FileWriteFn = ZvStatus (*)(void* file, const void* buffer, int64_t bytes, uint32_t count, uint64_t,
                                 const void* ctl);
using FileSeekFn = ZvStatus (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);
using FileTellFn = ZvStatus (*)(void* file, int64_t* pos, const void* ctl);

const uint8_t kControl[32] = {};

ZvStatus filewrite(void* file, const void* buffer, int64_t bytes) {
  return fileword<FileWriteFn>(file, 17)(file, buffer, bytes, 0, 0, kControl);
}
ZvStatus fileread(void* file, void* buffer, uint32_t bytes) {
  uint32_t got = 0;
  void* buf = buffer;
  return fileword<FileReadFn>(file, 16)(file, &buf, &bytes, &got, 0, kControl);
}
ZvStatus filerewind(void* file) {
  int64_t pos = 0;
  return fileword<FileSeekFn>(file, 20)(file, &pos, 1, 0);
}
void fileclose(void*& file) {
  if (file != nullptr) fileword<FileCloseFn>(file, 2)(file);
  file = nullptr;
}

// One temporary UTILITY file: a name from the utility service (made there in
// the run's private temporary directory, never from text of the user's),
// opened through the input/output service.  Null when either fails.
void* openutility(ZvUtilService* namesvc, ZvFileService* filesvc) {
  auto tempname = namesvc != nullptr ? namesvc->tempname : nullptr;
  auto open = filesvc != nullptr ? filesvc->open : nullptr;
  if (tempname == nullptr || open == nullptr) return nullptr;
  // One character more than the longest name, for its terminator.
  char16_t name[kNameChars + 1];
  uint32_t len = kNameChars;
  const ZvStatus status = tempname(namesvc, 0, 0, 0xFFFFFFFFu, name, &len, 0);
  if (status != 0 || len > kNameChars) return nullptr;
  name[len] = 0;
  static const OpenAttributes attributes;
  uint32_t openstatus = status;
  return open(filesvc, name, len, attributes.bytes, 0, 0, u"UTILITY", &openstatus, 0);
}

void* poolalloc(ZvPool* pool, uint64_t bytes, uint32_t flags = kZvZeroFill) {
  return zvpoolalloc(pool, bytes > 0 ? bytes : 8, flags);
}

}  // namespace

void* fstopenutility(OmbModel* model) {
  if (model == nullptr || model->instance == nullptr) return nullptr;
  return openutility(model->instance->zvhamo, model->instance->zvjirt);
}

int32_t fstwriteutility(void* file, const void* buffer, int64_t bytes) {
  return file != nullptr ? static_cast<int32_t>(filewrite(file, buffer, bytes)) : 1;
}

void fstcloseutility(void** file) {
  if (file != nullptr) fileclose(*file);
}

int64_t fstutilityoffset(void* file) {
  if (file == nullptr) return -1;
  int64_t pos = 0;
  return fileword<FileTellFn>(file, 19)(file, &pos, kControl) == 0 ? pos : -1;
}

int32_t fstnormfiles(FstNormWork* work) {
  for (int32_t s = 0; s < work->nstores; ++s) {
    work->stores[s].file = openutility(work->namesvc, work->filesvc);
    if (work->stores[s].file == nullptr) return 1;
  }
  work->merged = openutility(work->namesvc, work->filesvc);
  return work->merged == nullptr ? 1 : 0;
}

int32_t fstnormopen(FstNormWork* work) {
  ZvHost* host = ombhost();
  if (host == nullptr) return 1;
  const uint64_t attributes[3] = {};
  work->pool = zvnewpool(host, attributes, nullptr, nullptr);
  if (work->pool == nullptr) return 1;
  ZvPool* pool = work->pool;
  const int64_t p = work->p;
  const uint64_t vec = sizeof(double) * static_cast<uint64_t>(p);
  const uint64_t packed = static_cast<uint64_t>(0.5 * (1 + p) * p * 8);

  // ---- the stores and the workspace's arrays
  work->stores = static_cast<FstResidStore*>(poolalloc(pool, sizeof(FstResidStore) * work->nstores));
  if (work->stores == nullptr) return 1;
  for (int32_t s = 0; s < work->nstores; ++s) work->stores[s].owner = work;
  work->means = static_cast<double*>(poolalloc(pool, vec));
  work->css = static_cast<double*>(poolalloc(pool, vec));
  work->sd = static_cast<double*>(poolalloc(pool, vec));
  if (work->means == nullptr || work->css == nullptr || work->sd == nullptr) return 1;
  for (int32_t s = 0; s < work->nstores; ++s) {
    work->stores[s].wbuf = static_cast<double*>(poolalloc(pool, vec + 2 * sizeof(double)));
    if (work->stores[s].wbuf == nullptr) return 1;
  }
  if (work->work == nullptr) {
    work->work = static_cast<double*>(poolalloc(pool, 2 * vec, 0));
    if (work->work == nullptr) return 1;
  }
  work->pvalues = static_cast<double*>(poolalloc(pool, vec));
  work->stats = static_cast<double*>(poolalloc(pool, vec));
  work->cov = static_cast<double*>(poolalloc(pool, packed));
  if (work->pvalues == nullptr || work->stats == nullptr || work->cov == nullptr) return 1;
  if (work->inv == nullptr) {
    work->inv = dlapackinvnew(pool, static_cast<int32_t>(p > 0 ? p : 1), 0, nullptr, 0);
    if (work->inv == nullptr) return 1;
  }
  work->blocksize = kBlockRecords;
  return fstnormfiles(work);
}

int32_t fstresidstore(void* record, const double* e, double w, int64_t obs) {
  auto* store = static_cast<FstResidStore*>(record);
  if (store == nullptr || store->file == nullptr) return 1;
  const int32_t p = store->owner->p;
  std::memcpy(store->wbuf, e, sizeof(double) * static_cast<size_t>(p));
  store->wbuf[p] = w;
  store->wbuf[p + 1] = static_cast<double>(obs);
  const ZvStatus status = filewrite(store->file, store->wbuf, sizeof(double) * (static_cast<int64_t>(p) + 2));
  ++store->count;
  store->wtotal += w;
  return static_cast<int32_t>(status);
}

void* fstresidstoreof(void* normwork, int64_t subtask) {
  auto* work = static_cast<FstNormWork*>(normwork);
  if (work == nullptr || work->stores == nullptr || work->merged == nullptr || subtask < 0 ||
      subtask >= work->nstores)
    return nullptr;
  return &work->stores[subtask];
}

void fstnormmerge(FstNormWork* work) {
  const int32_t p = work->p;
  const int32_t nstores = work->nstores;
  const uint32_t inbytes = static_cast<uint32_t>(sizeof(double) * (static_cast<size_t>(p) + 2));
  const uint32_t outbytes = static_cast<uint32_t>(2 * sizeof(double) * static_cast<size_t>(p));
  // The record buffer: 2p doubles of the workspace's scratch.
  double* out = work->work;
  int64_t total = 0;
  for (int32_t s = 0; s < nstores; ++s) {
    total += work->stores[s].count;
    if (work->stores[s].file != nullptr) filerewind(work->stores[s].file);
  }
  // ---- the head record of every store that has one left
  const size_t width = static_cast<size_t>(p) + 2;
  std::vector<double> heads(width * static_cast<size_t>(std::max(nstores, 1)));
  std::vector<int32_t> left(static_cast<size_t>(std::max(nstores, 1)), 0);
  const auto advance = [&](int32_t s) {
    if (left[s] == 0) return;
    if (fileread(work->stores[s].file, heads.data() + width * s, inbytes) != 0) {
      work->mergefailed = 1;
      left[s] = 0;
    }
  };
  for (int32_t s = 0; s < nstores; ++s) {
    left[s] = work->stores[s].count;
    advance(s);
  }
  // ---- the merge, and the sums in the merged order
  // Every store holds its rows in increasing observation number, so the
  // smallest head is the next row of the input.  Summing in that one order
  // is what makes the results the same for every task layout.
  std::memset(work->means, 0, sizeof(double) * static_cast<size_t>(p));
  std::memset(work->cov, 0, sizeof(double) * static_cast<size_t>(p) * (static_cast<size_t>(p) + 1) / 2);
  work->wtotal = 0.0;
  int64_t copied = 0;
  for (;;) {
    int32_t next = -1;
    for (int32_t s = 0; s < nstores; ++s)
      if (left[s] > 0 && (next < 0 || heads[width * s + p + 1] < heads[width * next + p + 1])) next = s;
    if (next < 0) break;
    const double* e = heads.data() + width * next;
    const double w = e[p];
    const double root = std::sqrt(w);
    for (int32_t j = 0; j < p; ++j) {
      out[j] = out[p + j] = root * e[j];
      work->means[j] += out[j];
    }
    dlapackrank1(e, p, w, work->cov);
    work->wtotal += w;
    if (filewrite(work->merged, out, outbytes) != 0) work->mergefailed = 1;
    ++copied;
    --left[next];
    advance(next);
  }
  if (copied != total) work->mergefailed = 1;
  work->nobs = static_cast<int32_t>(copied);
  for (int32_t s = 0; s < nstores; ++s) fileclose(work->stores[s].file);
}

void fstnormclose(FstNormWork* work) {
  if (work == nullptr) return;
  for (int32_t s = 0; work->stores != nullptr && s < work->nstores; ++s) fileclose(work->stores[s].file);
  fileclose(work->merged);
  if (work->pool != nullptr) zvrelease(work->pool);
  std::memset(work, 0, sizeof(*work));
}

}  // namespace omb
