// Built-in back end: the table slots that work on the table's optimizer alone
// (slot 42), and those that reach it through the problem's main table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "opt/optint.h"

namespace omb {
namespace {

// Answers the optimizer slots of a method table by casting the table's record to the current
// optimizer, either directly or through the problem's main table. Since the record is looked up on
// each call, a sub-problem's clone put in the table is what these functions then run and read.
// Iterate and restart hand control to optbimain; the rest set a field, read the constraint state
// or check the restriction values the last evaluation left. Most return zero, null or do nothing
// when no optimizer is attached.
OptCore* coreof(OptMethods* t) { return t != nullptr ? static_cast<OptCore*>(t->record) : nullptr; }
OptCore* coreof(OmbThreadCtx* p) { return coreof(p != nullptr ? optproblemtable(p) : nullptr); }

constexpr uint32_t kMsgInfeasibleStart = 0x863fcaa6u;
constexpr uint32_t kMsgRestrictionOff = 0x863fcb74u;

}  // namespace

void optbisetderiv(OptMethods* t, uint8_t flag) {
  OptCore* core = coreof(t);
  if (core == nullptr) return;
  core->derivmode = flag;
  core->derivlimit = 20;
}

int32_t optbiiterate(OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr) return 1;
  // Copied before the run because xtrial is the optimizer's own working point, and
  // optbiholdundetermined needs the values the run began from. It is called only when optbimain
  // returns 0.
  const std::vector<double> start(core->xtrial, core->xtrial + std::max(core->npar, 0));
  const int32_t r = optbimain(core);
  if (r == 0) optbiholdundetermined(core, start.data());
  return r;
}

// Restart with the line-search step reset; the held parameter comes from the
// profile constraint, so i and v are not used.
int32_t optbirestart(OptMethods* t, int32_t, double) {
  OptCore* core = coreof(t);
  if (core == nullptr) return 1;
  core->act->lambda = 1e-5;
  core->iter = 0;
  core->ls.lsstep = 1.0;
  return optbimain(core);
}

void optbinextiter(OptMethods* t) {
  if (OptCore* core = coreof(t)) core->iter += 1;
}

int32_t optbiintrial(OptMethods* t) {
  OptCore* core = coreof(t);
  return core != nullptr ? int32_t(core->intrial) : 0;
}

int32_t optbincon(OptMethods* t) {
  OptCore* core = coreof(t);
  return core != nullptr ? core->act->neq + core->act->nineq : 0;
}

// This and the next two readers do not test for a missing optimizer, so a record must be attached
// and i must be a valid index.
void* optbiconname(OptMethods* t, int32_t i) { return coreof(t)->eqlist[i]->symbol; }
int32_t optbiconnterms(OptMethods* t, int32_t i) { return coreof(t)->eqlist[i]->nterms; }
int32_t optbicontermidx(OptMethods* t, int32_t i, int32_t j) { return coreof(t)->eqlist[i]->parmidx[j]; }

int32_t optbinrows(OptMethods* t) {
  OptCore* core = coreof(t);
  return core != nullptr ? core->act->neq + core->act->nactineq : 0;
}

uint8_t optbiconstatus(OptMethods* t, int32_t i) { return uint8_t(coreof(t)->act->rowstat[i]); }
double optbiconcoef(OptMethods* t, int32_t i, int32_t j) { return coreof(t)->act->conrows[i][j]; }

int32_t optbimethod(OmbThreadCtx* p) {
  OptCore* core = coreof(p);
  return core != nullptr ? core->derivmode : 0;
}

void optbigradient(OmbThreadCtx* p, double* out) {
  if (OptCore* core = coreof(p)) std::memcpy(out, core->grad, sizeof(double) * size_t(core->npar));
}

// Not a plain getter: optactqr runs first, and the result points into the optimizer's own storage.
double* optbiactiveqr(OmbThreadCtx* p) {
  OptCore* core = coreof(p);
  if (core == nullptr) return nullptr;
  optactqr(core);
  return core->act->mult;
}

double* optbimat(OmbThreadCtx* p) {
  OptCore* core = coreof(p);
  return core != nullptr ? core->mat : nullptr;
}

void optbiprojvec(OmbThreadCtx* p, double* v, int32_t n) {
  if (OptCore* core = coreof(p)) optbinullproj(core, v, n);
}

void optbireportfail(OmbThreadCtx*, OptMethods* t) {
  OptCore* core = coreof(t);
  if (core == nullptr || core->status != kOptInfeasibleStart) return;
  if (t->parmref != nullptr && t->parmref->report != nullptr)
    t->parmref->report(t->parmref->reportcontext, 4, kMsgInfeasibleStart, nullptr);
}

// With margin 0.01, a gap of 2 gives 2 for "<=" but 2 * 0.99 - 0.01 = 1.97 for "<". Equal sides
// give 0 and -0.01, so a strict bound counts as violated when its sides meet.
double optbiboundvalue(double left, double right, int32_t strict, double margin) {
  if (optla::ismissing(left) || optla::ismissing(right)) return 0.0;
  const double gap = right - left;
  return strict ? gap * (1.0 - margin) - margin : gap;
}

int32_t optbicheckrecords(OptCore* core, OptReportFn report, void* context) {
  int32_t reported = 0;
  for (int32_t i = 0; i < core->act->neq; ++i) {
    const OptConstraint* rec = core->eqlist[i];
    // Records with second set are skipped whatever their value.
    if (rec->second != nullptr) continue;
    // The test is absolute: 0.00005 passes, -0.0002 is counted, even with no report callback.
    if (std::fabs(*rec->valueptr) > 0.0001) {
      if (report != nullptr) report(context, 4, kMsgRestrictionOff, rec->label);
      ++reported;
    }
  }
  return reported;
}

void optbicheckrestrict(OmbThreadCtx* p) {
  OptMethods* t = p != nullptr ? optproblemtable(p) : nullptr;
  OptCore* core = coreof(t);
  if (core == nullptr) return;
  OptParmRef* ref = t->parmref;
  optbicheckrecords(core, ref != nullptr ? ref->report : nullptr, ref != nullptr ? ref->reportcontext : nullptr);
}

}  // namespace omb
