// Two small output data sets: the cross-equation covariance data sets (a
// matrix over the equations per BY group and stage) and OUTPARMS= (the
// parameters' values as one row); and the _ESTYPE_ test and the OUTEST=
// writers' opening.  Their rows go through the frame's writer entries
// (frame/datawriters.cpp).

#include <cstring>

#include "fitstat/fitstat.h"
#include "dla/dla.h"
#include "frame/data.h"
#include "out/outpriv.h"

namespace omb {

namespace {

// The record of a covariance data set, hung on its description.
struct OutCovRecord {
  int32_t neq;
  char** eqnames;      // neq names (8-bit, terminated)
  double** values;     // per entry: neq doubles, the row being written
  char (*names)[33];   // per entry: the _NAME_ slot
  double* nused;       // per entry: the _NUSED_ slot
};

// The equations of the first thread context that a covariance data set
// spans: the dependent variables of the main problem when it names one per
// equation, else the residual symbols.
const FitSymList* covequations(const OmbModel* model) {
  if (model->ctxs == nullptr) return nullptr;
  const FitProblem& p = model->ctxs[0].problems[kProbMain];
  return p.vars.count == p.resfns.count && p.vars.items != nullptr ? &p.vars : &p.resfns;
}

}  // namespace

int64_t outestypechanged(OmbModel* model, OmbObsCursor* entry) {
  if (model == nullptr || model->datadescs == nullptr || entry == nullptr) return 0;
  const auto* desc = static_cast<const OmbDataDesc*>(model->datadescs[kDescOut]);
  if (desc == nullptr || entry->curbuf == nullptr || entry->prevbuf == nullptr) return 0;
  const OmbDataVar* v = ombdsfindvar(desc, "_ESTYPE_", 8);
  if (v == nullptr) return 0;
  return std::memcmp(entry->curbuf + v->offset, entry->prevbuf + v->offset, static_cast<size_t>(v->width)) != 0;
}

// ---------------------------------------------------------------------------
// Cross-equation covariance data sets
// ---------------------------------------------------------------------------

void outestopen(OmbModel* model, void* dataset) {
  auto* desc = static_cast<OmbDataDesc*>(dataset);
  if (model == nullptr || desc == nullptr || model->ctxs == nullptr) return;
  const FitSymList* eqs = covequations(model);
  const int32_t neq = eqs != nullptr ? static_cast<int32_t>(eqs->count) : 0;
  const int32_t n = desc->nparts > 0 ? desc->nparts : 1;
  const uint64_t words = static_cast<uint64_t>(n);

  // ---- the matrix record
  auto* rec = static_cast<OutCovRecord*>(outfr::alloc(model, sizeof(OutCovRecord)));
  if (rec == nullptr) return;
  rec->neq = neq;
  rec->eqnames = static_cast<char**>(outfr::alloc(model, sizeof(char*) * static_cast<uint64_t>(neq + 1)));
  rec->values = static_cast<double**>(outfr::alloc(model, sizeof(double*) * words));
  rec->names = static_cast<char(*)[33]>(outfr::alloc(model, 33 * words));
  rec->nused = static_cast<double*>(outfr::alloc(model, sizeof(double) * words));
  if (rec->eqnames == nullptr || rec->values == nullptr || rec->names == nullptr || rec->nused == nullptr) return;
  for (int32_t e = 0; e < neq; ++e) rec->eqnames[e] = outpv::textcell(model, eqs->items[e]->name, eqs->items[e]->namelen);
  for (int32_t t = 0; t < n; ++t) {
    rec->values[t] = static_cast<double*>(outfr::alloc(model, sizeof(double) * static_cast<uint64_t>(neq + 1)));
    if (rec->values[t] == nullptr) return;
    std::memset(rec->names[t], ' ', 32);
  }
  desc->readerslot = rec;

  // ---- columns: BY variables, _NAME_, _TYPE_, _NUSED_, one per equation
  ombaddgrpcols(model, desc);
  auto addrs = [&](auto slotof) {
    auto** a = static_cast<void**>(outfr::alloc(model, sizeof(void*) * words));
    for (int32_t t = 0; a != nullptr && t < n; ++t) a[t] = slotof(t);
    return a;
  };
  const int64_t nctx = ombnctx(model);
  ombregname(model, desc, "_NAME_", n, addrs([&](int32_t t) -> void* { return rec->names[t]; }), 'r', 32);
  ombregname(model, desc, "_TYPE_", n,
             addrs([&](int32_t t) -> void* { return t < nctx ? model->ctxs[t].stagename : nullptr; }), 'r', 16);
  ombregname(model, desc, "_NUSED_", n, addrs([&](int32_t t) -> void* { return rec->nused + t; }), 'n', 8);
  for (int32_t e = 0; e < neq; ++e)
    ombregname(model, desc, rec->eqnames[e], n, addrs([&](int32_t t) -> void* { return rec->values[t] + e; }), 'n',
               8);
  outdsentries(model, desc);
}

void outestcov(OmbThreadCtx* ctx, void* dataset, const double* packed) {
  auto* desc = static_cast<OmbDataDesc*>(dataset);
  if (ctx == nullptr || desc == nullptr || packed == nullptr || desc->readerslot == nullptr) return;
  OmbModel* model = ctx->model;
  const auto* rec = static_cast<const OutCovRecord*>(desc->readerslot);
  const int64_t t = ctx - model->ctxs;
  if (t < 0 || t >= desc->nparts || desc->cursors == nullptr) return;
  OmbObsCursor* entry = desc->cursors + t;

  // ---- the group's BY values and number
  fstbindbyvals(model, desc, static_cast<int32_t>(t));
  const FitThreadAcc& acc = ctx->accs[0];
  const double used = acc.usedf64 > 0.0 ? acc.usedf64 : static_cast<double>(acc.used);

  // ---- one row per equation; equations the stage did not have are missing
  const FitProblem* cur = outcurproblem(ctx);
  const int32_t order = cur != nullptr ? static_cast<int32_t>(cur->resfns.count) : 0;
  // Under MISSING=PAIRWISE an equation's row counts the observations that
  // equation used, those its variance was formed from.
  const bool pereq = model->runopts != nullptr && model->runopts->pereqmissing != 0 && acc.eqcounts != nullptr;
  for (int32_t r = 0; r < rec->neq; ++r) {
    rec->nused[t] = pereq && r < order ? used - acc.eqcounts[r] : used;
    std::memset(rec->names[t], ' ', 32);
    outpv::copytext(rec->names[t], 32, rec->eqnames[r]);
    for (int32_t c = 0; c < rec->neq; ++c)
      rec->values[t][c] = r < order && c < order ? packed[dlapackidx(r, c)] : ombmissing();
    outdsrow(desc, entry);
  }
}

// ---------------------------------------------------------------------------
// OUTPARMS=
// ---------------------------------------------------------------------------

void outparmsds(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr || ombtesterror(model->runopts) != 0) return;
  if (model->datadescs == nullptr) return;
  auto* desc = static_cast<OmbDataDesc*>(model->datadescs[kDescOutParms]);
  if (desc == nullptr) return;
  const auto* parms = static_cast<const FitSymList*>(model->runopts->parmlist);
  ZvProgram* program = outpv::program(model);
  void* instance =
      model->ctxs != nullptr && model->ctxs[0].subtasks != nullptr ? model->ctxs[0].subtasks[0].instance : nullptr;
  const int32_t n = desc->nparts > 0 ? desc->nparts : 1;
  for (uint32_t k = 0; parms != nullptr && k < parms->count; ++k) {
    ZvSymbol* sym = parms->items[k];
    auto* slot = static_cast<double*>(outfr::alloc(model, sizeof(double)));
    auto** addrs = static_cast<void**>(outfr::alloc(model, sizeof(void*) * static_cast<uint64_t>(n)));
    if (slot == nullptr || addrs == nullptr) return;
    const double* value =
        program != nullptr && program->address != nullptr ? program->address(program, sym, instance, 0) : nullptr;
    *slot = value != nullptr ? *value : ombmissing();
    for (int32_t j = 0; j < n; ++j) addrs[j] = slot;
    // The name is copied: the file is written after the program is closed.
    ombregname(model, desc, outpv::textcell(model, sym->name, sym->namelen), n, addrs, 'n', 8);
  }
  if (outdsentries(model, desc) != 0 || desc->cursors == nullptr) return;
  outdsrow(desc, desc->cursors);
  outdsclose(desc);
}

}  // namespace omb
