// The estimate data sets of an estimation run: OUTEST= (a row of estimates
// per stage and BY group, optionally followed by the covariance rows of the
// estimates), and the binding of an output data set's BY columns to the
// group a thread context has just estimated.

#include <algorithm>
#include <cstring>

#include "fitstat/fitstat.h"
#include <vector>

#include "dla/dla.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"

namespace omb {

// Writes estimates as data set rows by registering columns once and then letting each row read its
// values through stored addresses. Declaration builds a record of per-thread text and count slots,
// hangs it on the descriptor, and binds every parameter column to the program's own storage for
// that thread. Writing a row therefore means refreshing the BY addresses, status, name and count
// first and calling the row writer last. Covariance rows reuse the same columns by overwriting the
// parameter values for a while and restoring them. Each thread context touches only the slots and
// cursor of its own index.
void fstbindbyvals(OmbModel* model, OmbDataDesc* desc, int32_t t) {
  if (model == nullptr || desc == nullptr || model->datadescs == nullptr || model->ctxs == nullptr) return;
  const auto* main = static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]);
  if (main == nullptr || main->by == nullptr || main->by->count < 1 || desc->by == nullptr || desc->by->count < 1)
    return;
  if (t < 0 || t >= desc->nparts || desc->cursors == nullptr || main->cursors == nullptr) return;
  const OmbThreadCtx& ctx = model->ctxs[t];
  if (ctx.subtasks == nullptr) return;
  // Two indexes are in play: the output side goes by thread t, while the input cursor is the one
  // of the task that the thread's first subtask is working on.
  const int64_t task = ctx.subtasks[0].taskid;
  if (task < 0 || task >= main->nparts) return;
  const OmbObsCursor& cur = main->cursors[task];
  // Without a current position or a previous-record buffer there are no BY values to point at, and
  // the old bindings stay.
  if (ombcurpos(&cur) <= 0 || cur.prevbuf == nullptr) return;
  // BY variables are paired by position, not by name, so both lists must be in the same order;
  // surplus ones on either side are ignored.
  const int32_t count = std::min(main->by->count, desc->by->count);
  for (int32_t i = 0; i < count; ++i) {
    OmbDataVar* out = desc->by->vars[i];
    const OmbDataVar* in = main->by->vars[i];
    if (out == nullptr || in == nullptr || out->addrs == nullptr) continue;
    // Only the address is stored. The row has to be written before the input cursor reuses
    // prevbuf, or it would show another group's values.
    out->addrs[t] = cur.prevbuf + in->offset;
  }
  OmbObsCursor& entry = desc->cursors[t];
  // The group number, unlike the BY values, is copied into the output record; an offset of zero or
  // less means that a side carries none.
  if (main->by->groupoff > 0 && desc->by->groupoff > 0 && entry.curbuf != nullptr)
    std::memcpy(entry.curbuf + desc->by->groupoff, cur.prevbuf + main->by->groupoff, sizeof(int64_t));
}

// ---------------------------------------------------------------------------
// OUTEST=
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kMsgConverged = 0x863fcaf2u;
constexpr uint32_t kMsgNotConverged = 0x863fcaf3u;
constexpr int32_t kNameWidth = 32;

void* dsalloc(OmbModel* model, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(model->pool), bytes, model);
}

OmbDataDesc* outestdesc(const OmbModel* model) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescOutEst]) : nullptr;
}

// The parameters of the estimate rows: the random-effects list when the
// model has random effects, else the full (GMM) list.
const FitProblem& reflist(const OmbThreadCtx& ctx) {
  // The choice depends on the context passed in, and the columns are declared from context 0
  // alone.
  return ctx.problems[ctx.rfx != nullptr ? kProbRfx : kProbFull];
}

ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }


// Declares the fixed columns, one numeric column per item (named after the
// item's symbol, or its label when one is given) and the writer entries.
FstEstDsRecord* declare(OmbModel* model, OmbDataDesc* desc, const FitSymList& items,
                        const char* const* labels) {
  // At least one slot is allocated even when the descriptor has no partitions yet.
  const int32_t n = desc->nparts > 0 ? desc->nparts : 1;
  const uint64_t words = static_cast<uint64_t>(n);
  FstEstDsRecord* rec = fstdsfixedcols(model, desc);
  if (rec == nullptr) return nullptr;
  const int64_t nctx = ombnctx(model);
  auto addrs = [&](auto slotof) {
    auto** a = static_cast<void**>(dsalloc(model, sizeof(void*) * words));
    // Partitions beyond the number of thread contexts get a null address, since slotof would index
    // past model->ctxs.
    for (int32_t t = 0; a != nullptr && t < n; ++t) a[t] = t < nctx ? slotof(t) : nullptr;
    return a;
  };
  for (uint32_t i = 0; i < items.count; ++i) {
    ZvSymbol* sym = items.items[i];
    // Each thread has its own address for the same symbol, so one column serves all threads
    // without copying estimates.
    void** a = addrs([&](int32_t t) -> void* { return fstdsvalueaddr(model, sym, model->ctxs[t]); });
    // Names are copied: the file is written after the program is closed.
    auto* name = static_cast<char*>(dsalloc(model, static_cast<uint64_t>(sym->namelen) + 1));
    if (name == nullptr) return rec;
    std::memcpy(name, sym->name, sym->namelen);
    ombregnamealt(model, desc, name, n, a, 'n', 8, labels != nullptr ? labels[i] : nullptr);
  }
  // The writer entries are made once all columns are registered; a caller of fstdsfixedcols that
  // adds columns of its own has to make this call itself.
  outdsentries(model, desc);
  return rec;
}


// Covariance rows after an estimate row: item j's row holds K(j, k) in every
// item's column; the items' values are put back afterwards.
void covrows(OmbModel* model, OmbDataDesc* desc, OmbThreadCtx& ctx, const FitSymList& items, const double* cov,
             FstEstDsRecord* rec, const char* const* labels) {
  // The index comes from the address, so ctx must be the element inside model->ctxs and not a
  // copy.
  const int64_t t = &ctx - model->ctxs;
  const uint32_t m = items.count;
  if (cov == nullptr || m == 0) return;
  std::vector<double*> addr(m);
  std::vector<double> kept(m);
  // All addresses and values are collected before the first row is written, because the rows
  // overwrite the very storage that holds the estimates.
  for (uint32_t j = 0; j < m; ++j) {
    addr[j] = fstdsvalueaddr(model, items.items[j], ctx);
    kept[j] = addr[j] != nullptr ? *addr[j] : 0.0;
  }
  for (uint32_t j = 0; j < m; ++j) {
    // Blanks first, so that a short name does not keep the tail of the previous row's longer one;
    // names over 32 bytes are cut.
    std::memset(rec->names[t], ' ', kNameWidth);
    const char* name = labels != nullptr && labels[j] != nullptr && labels[j][0] != '\0' ? labels[j]
                                                                                          : items.items[j]->name;
    std::memcpy(rec->names[t], name, std::min<size_t>(std::strlen(name), kNameWidth));
    // The full square is written from packed storage: with two items the rows are K(0,0), K(0,1)
    // and K(1,0), K(1,1), so the covariance appears in both. _STATUS_ and _NUSED_ are left alone
    // and repeat the estimate row's values.
    for (uint32_t k = 0; k < m; ++k)
      if (addr[k] != nullptr) *addr[k] = cov[dlapackidx(j, k)];
    outdsrow(desc, desc->cursors + t);
  }
  // Without this the program would go on with the last covariance row in place of its parameter
  // values.
  for (uint32_t j = 0; j < m; ++j)
    if (addr[j] != nullptr) *addr[j] = kept[j];
}

}  // namespace

FstEstDsRecord* fstdsfixedcols(OmbModel* model, OmbDataDesc* desc) {
  const int32_t n = desc->nparts > 0 ? desc->nparts : 1;
  const uint64_t words = static_cast<uint64_t>(n);
  auto* rec = static_cast<FstEstDsRecord*>(dsalloc(model, sizeof(FstEstDsRecord)));
  if (rec == nullptr) return nullptr;
  // One 33-byte slot per partition; rows later rewrite only the first 32 bytes, so the last byte
  // stays the blank set here.
  rec->names = static_cast<char(*)[33]>(dsalloc(model, 33 * words));
  rec->status = static_cast<char(*)[33]>(dsalloc(model, 33 * words));
  rec->nused = static_cast<double*>(dsalloc(model, sizeof(double) * words));
  if (rec->names == nullptr || rec->status == nullptr || rec->nused == nullptr) return nullptr;
  for (int32_t t = 0; t < n; ++t) {
    std::memset(rec->names[t], ' ', 33);
    std::memset(rec->status[t], ' ', 33);
    rec->nused[t] = 0.0;
  }
  // fstoutestrow finds the record here and writes nothing while the slot is null.
  desc->readerslot = rec;

  // Group columns are registered before the fixed ones.
  ombaddgrpcols(model, desc);
  const int64_t nctx = ombnctx(model);
  auto addrs = [&](auto slotof) {
    auto** a = static_cast<void**>(dsalloc(model, sizeof(void*) * words));
    for (int32_t t = 0; a != nullptr && t < n; ++t) a[t] = t < nctx ? slotof(t) : nullptr;
    return a;
  };
  ombregname(model, desc, "_NAME_", n, addrs([&](int32_t t) -> void* { return rec->names[t]; }), 'r', kNameWidth);
  // Reads the stage name straight from the context, so no copy has to be refreshed per row.
  ombregname(model, desc, "_TYPE_", n, addrs([&](int32_t t) -> void* { return model->ctxs[t].stagename; }), 'r', 16);
  ombregname(model, desc, "_STATUS_", n, addrs([&](int32_t t) -> void* { return rec->status[t]; }), 'r',
             kNameWidth);
  ombregname(model, desc, "_NUSED_", n, addrs([&](int32_t t) -> void* { return rec->nused + t; }), 'n', 8);
  return rec;
}

double* fstdsvalueaddr(const OmbModel* model, ZvSymbol* sym, const OmbThreadCtx& ctx) {
  ZvProgram* p = programof(model);
  // The value belongs to the instance of the context's first subtask; without subtasks the program
  // is asked with a null instance.
  void* inst = ctx.subtasks != nullptr ? ctx.subtasks[0].instance : nullptr;
  return p != nullptr && p->address != nullptr && sym != nullptr ? p->address(p, sym, inst, 0) : nullptr;
}

// The _STATUS_ text of ctx's stage, left-aligned in 32 blanks.
void fstdsstatus(OmbModel* model, const OmbThreadCtx& ctx, char* slot) {
  std::memset(slot, ' ', kNameWidth);
  char16_t wide[kNameWidth + 1] = {};
  int64_t chars = 0;
  ZvLocale* locale = model->instance != nullptr ? model->instance->locale : nullptr;
  // If the message text cannot be fetched the length is forced to zero and the slot stays blank.
  if (ombmsgtextloc(locale, ctx.converged != 0 ? kMsgConverged : kMsgNotConverged, wide, kNameWidth, &chars) !=
      kZvOk)
    chars = 0;
  // Characters outside ASCII become '?', one byte each, so the text cannot outgrow the slot.
  for (int64_t k = 0; k < std::min<int64_t>(chars, kNameWidth); ++k)
    slot[k] = wide[k] < 0x80 ? static_cast<char>(wide[k]) : '?';
}

void fstdeclareoutest(OmbModel* model) {
  if (model == nullptr || model->ctxs == nullptr) return;
  OmbDataDesc* desc = outestdesc(model);
  if (desc == nullptr) return;
  declare(model, desc, reflist(model->ctxs[0]).parms, nullptr);
}

void fstoutestrow(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  OmbDataDesc* desc = outestdesc(model);
  if (desc == nullptr || desc->readerslot == nullptr || desc->cursors == nullptr) return;
  auto* rec = static_cast<FstEstDsRecord*>(desc->readerslot);
  // Rows are refused for a context whose index has no partition, since the record's slots were
  // sized by nparts.
  const int64_t t = ctx - model->ctxs;
  if (t < 0 || t >= desc->nparts) return;

  // ---- BY values, status, name, observations; the estimate row
  fstbindbyvals(model, desc, static_cast<int32_t>(t));
  fstdsstatus(model, *ctx, rec->status[t]);
  // Blank on the estimate row; the covariance rows put the parameter's name here afterwards.
  std::memset(rec->names[t], ' ', kNameWidth);
  const FitThreadAcc& acc = ctx->accs[0];
  // The floating-point count takes precedence when positive; otherwise the integer count is shown.
  rec->nused[t] = acc.usedf64 > 0.0 ? acc.usedf64 : static_cast<double>(acc.used);
  // Must come after the assignments above, because the columns read through addresses into these
  // slots.
  outdsrow(desc, desc->cursors + t);

  // ---- the covariance of the estimates
  if (model->runopts != nullptr && model->runopts->outcov != 0)
    covrows(model, desc, *ctx, ctx->problems[kProbFull].parms, acc.pmat, rec, nullptr);
}

}  // namespace omb
