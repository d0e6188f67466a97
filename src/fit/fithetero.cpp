// Regressor sets of the heteroscedasticity tests and the work sizes they need.
#include <algorithm>
#include <cstring>

#include "fit/fit.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

// A literal of whatever value counts as the constant, so a list holding one gets no second.
bool hasconstant(const ZvSymList& l) {
  for (uint32_t k = 0; k < l.count; ++k)
    if (l.items[k]->cls == kSymLiteral) return true;
  return false;
}

// Copy of a list's symbols into the context's pool.
bool copylist(OmbThreadCtx* ctx, const ZvSymList& from, FitSymList* to) {
  *to = FitSymList{};
  if (from.count == 0) return true;
  auto* items = static_cast<ZvSymbol**>(
      ombpoolalloc(static_cast<ZvPool*>(ctx->pool), 8 * static_cast<uint64_t>(from.count), ctx->model));
  if (items == nullptr) return false;
  std::memcpy(items, from.items, 8 * static_cast<size_t>(from.count));
  to->count = from.count;
  to->items = items;
  to->capacity = from.count;
  return true;
}

// Gives each equation of the full problem its own copy of `vars`. The constant is appended to the
// caller's list itself, so a later call finds it there. An empty list gets none: its emptiness
// makes the caller size the set from the equation's derivative entries.
bool buildsets(OmbThreadCtx* ctx, FstHeteroSpec* rec, ZvSymList* vars) {
  FitProblem& full = ctx->problems[kProbFull];
  const uint32_t neq = full.resfns.count;
  if (vars->count != 0 && !hasconstant(*vars)) {
    auto* prog = static_cast<ZvProgram*>(ctx->model->program);
    ZvSymbol* one = prog != nullptr ? prog->constant(prog, "1", 1, 1.0) : nullptr;
    if (one == nullptr || prog->append(prog, vars, one) < 0) {
      ombseterror(ctx->model->runopts);
      return false;
    }
  }
  if (neq == 0) return true;
  auto* sets = static_cast<FstHeteroSet*>(
      ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(FstHeteroSet) * static_cast<uint64_t>(neq), ctx->model));
  if (sets == nullptr) return false;
  for (uint32_t e = 0; e < neq; ++e) {
    FstHeteroSet& s = sets[e];
    s.next = e + 1 < neq ? &sets[e + 1] : nullptr;
    s.eqsym = full.eqsyms != nullptr ? full.eqsyms[e] : full.resfns.items[e];
    s.eqindex = static_cast<int32_t>(e);
    s.tested = -1;
    if (!copylist(ctx, *vars, &s.vars)) return false;
  }
  // Attached only once every copy has succeeded, so a failure leaves `rec->sets` as it was.
  rec->sets = sets;
  return true;
}

}  // namespace

// Returns 1 on success and 0 on failure. The three maxima are only ever raised, so the caller must
// initialise them.
int32_t fitheterosetup(OmbThreadCtx* ctx, uint64_t* maxpacked, uint64_t* maxvec, uint64_t* maxcount) {
  OmbModel* model = ctx->model;
  FitProblem& full = ctx->problems[kProbFull];
  const bool vareqs = ctx->problems[kProbVariance].resfns.count != 0;
  for (auto* h = static_cast<FstHeteroReq*>(model->runopts->heterolist); h != nullptr; h = h->next) {
    auto* rec = static_cast<FstHeteroSpec*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(FstHeteroSpec), model));
    if (rec == nullptr) return 0;
    // Appending at the tail keeps the tests in request order. `next` and `sets` are read without
    // being set here first, so the record must come zeroed from the pool.
    FstHeteroSpec** tail = &ctx->tests;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = rec;
    ctx->curproblem = &full;
    rec->vars = &h->vars;

    int32_t nsets = 0;
    for (FstHeteroSet* s = rec->sets; s != nullptr; s = s->next) ++nsets;
    if (rec->sets == nullptr || rec->sets->eqsym == nullptr ||
        (vareqs && nsets != static_cast<int32_t>(full.resfns.count))) {
      if (!buildsets(ctx, rec, &h->vars)) return 0;
    }

    int64_t m = 0;
    for (FstHeteroSet* s = rec->sets; s != nullptr; s = s->next) {
      int64_t size = s->vars.count;
      // Counts the distinct pairwise products of d columns and a constant: d = 3 gives 4 * 5 / 2 =
      // 10.
      if (size == 0) {
        const int64_t d = full.eqrecs != nullptr ? full.eqrecs[s->eqindex].nentries : 0;
        size = (d + 1) * (d + 2) / 2;
      }
      m = std::max(m, size);
    }
    // The work order is m + 2. With m = 10 that is 12, hence 78 packed doubles (624 bytes) and a
    // 96-byte vector.
    if (m + 2 > kFitMaxOrder) {
      ombseterror(model->runopts);
      ombmsg(model->msgs, kZvLevelError, kFitMsgSizeLimit);
      return 0;
    }
    *maxpacked = std::max<uint64_t>(*maxpacked, static_cast<uint64_t>((m + 3) * (m + 2) / 2) * 8);
    *maxvec = std::max<uint64_t>(*maxvec, static_cast<uint64_t>(m + 2) * 8);
    *maxcount = std::max<uint64_t>(*maxcount, static_cast<uint64_t>(m + 2));
  }
  return 1;
}

}  // namespace omb
