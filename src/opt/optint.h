// Private to the optimizer folder: small dense kernels on packed symmetric
// storage, the packed inverse by sweeping, and shared helpers of the built-in
// optimizer's routines.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "omb_thread.h"
#include "opt/opt.h"

namespace omb::optla {

inline constexpr double kTiny = 1.491668147e-154;         // just above sqrt of the smallest normal
inline constexpr double kHuge = 1.3407807929943e154;      // sqrt of the largest double, rounded up
inline constexpr double kSmallest = 2.2250738585072014e-308;  // the smallest normal double
inline constexpr double kCubeRootMax = 5.643803094122288e102;
inline constexpr double kEps = 1.1102230246251570e-16;
inline constexpr double kDblMax = 1.7976931348623157e308;

// Position of element (i, j) in packed lower storage.
inline int64_t packidx(int64_t i, int64_t j) {
  const int64_t hi = i > j ? i : j, lo = i > j ? j : i;
  return hi * (hi + 1) / 2 + lo;
}

// Thin forwards to the dense layer, named by what the optimizer uses them for.
inline double dot(const double* x, const double* y, int64_t n) { return dladot(x, y, int32_t(n)); }
inline double dotv(const double* x, const double* y, int64_t n) { return dladotv(x, y, n); }
inline double dotstride(const double* x, int64_t stride, const double* y, int64_t n) {
  return dladotstride(x, stride, y, n);
}
inline double packrowdot(const double* row, int64_t i, const double* x, int64_t n) {
  return dlapackrowdot(row, i, x, n);
}
inline double nrm2(int64_t n, int64_t stride, const double* x) { return dlanorm2(int32_t(n), int32_t(stride), x); }
inline void vscale(double* y, const double* x, int64_t n, double a) { dlavscale(y, x, int32_t(n), a); }
inline void vadd(double* z, const double* x, const double* y, int64_t n) { dlavadd(z, x, y, int32_t(n)); }
inline void packquad(const double* a, int32_t n, const double* x, int32_t m, double* out, double* work,
                     int32_t add) {
  dlapackquad(a, n, x, m, out, work, add);
}
inline void packrank1(const double* x, int32_t n, double alpha, double* a) { dlapackrank1(x, n, alpha, a); }
inline int32_t packinv(double* a, const char* flags, int32_t k, int32_t m, DlaPackInv* ws) {
  return dlapackinv(a, flags, k, m, ws);
}
inline void sweep(double* a, int32_t p, int32_t n, char* flags, double* work, double tol) {
  dlasweep(a, p, n, flags, work, tol);
}
DlaPackInv* pinvnew(OptPool* pool, int32_t capacity, uint64_t caller, int32_t svd);
// Returns a workspace of pinvnew (and its arrays) to the pool; null is ignored.
void pinvfree(OptPool* pool, DlaPackInv* ws);

// An objective below the floor: one of exactly zero (a model that fits every
// observation), or a normal double below a floor set above the smallest
// normal.  A positive objective below the smallest normal double is the
// underflow of a sum of squares of residuals below about 1e-154: it has lost
// its digits, says nothing of a solution, and never counts.
inline bool belowfloor(double f, double floor) {
  const double a = f < 0.0 ? -f : f;
  return f == 0.0 || (a < floor && a >= kSmallest);
}

inline bool ismissing(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 48) == 0xFFFF;
}
inline double missingvalue() {
  const uint64_t bits = 0xFFFFD10000000000ull;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace omb::optla

namespace omb {

// Copies the optimizer settings of the option records into an optimizer:
// singularity tolerance, step method, print levels, limits, criterion,
// singular-value flag and the objective threshold.
void optbisettings(OptCore* core, struct OmbMethodOptions* method, const struct OmbRunOptions* run, double objfloor);

// Sweeps the bordered matrix [H A'; A 0] of a restricted fit (order n + t,
// the t restriction rows after H, packed) into its inverse in the sweep's
// sign convention, one pivot at a time on H + c A'A: a parameter that no
// direction of the restrictions' null space moves (movable[i] == 0) and a
// direction that the data do not determine and the restrictions leave free
// stay unswept ('0' in the workspace's flags), and a restriction that only
// fixes such a direction gets a multiplier variance of 0.  work holds the
// sweep's scratch.
void optborderedsweep(double* mat, int32_t n, int32_t t, const char* movable, DlaPackInv* ws, double trace,
                      double* work);

// The bordered matrix of a restricted fit under a generalized-inverse
// request: where the sweep of optborderedsweep leaves a parameter that the
// restrictions leave free (movable) unswept, a direction the data do not
// determine, mat gets that sweep and the result is true: the parameter is
// dropped as in a fit without restrictions, its estimate is the one given
// its value, and the sweep's inverse is the covariance of the estimates
// printed (the pseudo-inverse would be that of the least-norm solution).
// Otherwise false with mat untouched; the flags are the sweep's either way.
bool optborderedsweepdrops(double* mat, int32_t n, int32_t t, const char* movable, DlaPackInv* ws, double trace,
                           double* work);

// The feasibility tolerance of a constraint row at the point x (at which
// its value and coefficients were last evaluated).  An equality row is met
// within feastol times the size of the terms its value is formed from,
// sum_j |a_j x_j| + |b| for the row's linearization v = sum_j a_j x_j + b
// (never below the smallest normal double): a value is judged against what
// it is made of, not against 1, so a restriction on estimates of 1e-12 is
// far from met 1e-13 off it, and one on estimates of 1e8 is met at their
// rounding.  A row with a term of a parameter the current block holds fixed
// (an alternating stage's other run), and every inequality, keep feastol
// as given (the random-effects stage reaches the bound of a variance at 0
// through that absolute tolerance).
double optfeastol(const OptCore* core, const OptConstraint* rec, const double* x);

// The pivot tolerance of second derivatives formed by differences of the
// gradient: their entries carry the gradient's rounding divided by the
// step, some 1e-11 of their size, so a pivot left at a share below the
// square root of the rounding unit is that noise, not a direction the data
// determine.  At least `tol`.
double optdifferencedtol(double tol);

// A general likelihood fitted by the built-in optimizer: its second
// derivatives are secant updates of differences of its gradient, which
// have no null direction, so its steps wander along a direction the data
// leave undetermined.  At the solution the second derivatives are formed by
// central differences and swept; a parameter the sweep drops that the run
// moved from its start (n values) is put back there, and the others move
// to the best point given it (one Newton step of the others, exact where
// the objective is quadratic in them).  Nothing moves when the objective
// rises at that point.  The point is evaluated last, as the run leaves it.
void optbiholdundetermined(OptCore* core, const double* start);

// The parameters that a solve of an outside service moved from their start
// along a direction the data leave undetermined: those that the sweep of
// the second derivatives h at the solution (packed, order n), bordered by
// the t equality rows (t rows of n, one after another), cannot take, which
// the built-in optimizer drops and never steps.  Any point along such a
// direction has the same objective, so a service is free to wander along
// it; the built-in optimizer keeps a dropped parameter at its start and
// estimates the others given it.  A parameter marked in `held` (null: none)
// is left to the service.
std::vector<int32_t> optundetermined(const double* h, int32_t n, const double* rows, int32_t t, const char* held,
                                     const double* solution, const double* start, DlaPackInv* ws);

// Inverts the packed matrix H of order n in place: under the workspace's
// singular-value switch its pseudo-inverse where the sweep takes every
// pivot, and the sweep (its dropped parameters flagged '0') where it does
// not; otherwise the sweep.  The rank is the workspace's.
void optpinvdropping(double* mat, int32_t n, DlaPackInv* ws);

// Clears the multiplier variance (and covariances) of each restriction row
// of a bordered inverse of order n + t whose variance is within the
// singularity tolerance tol of trace(H) over the row's squared length: the
// rounding left by a restriction that only fixes a direction the data do
// not determine, whose multiplier is 0 whatever the data.
void optzeronullmultipliers(double* mat, int32_t n, int32_t t, double trace, double tol);

// Slot 31 of the outside services' adapters: the generalised inverse of the
// calling worker's matrix (its leading n parameters, packed) in place, by way
// of `cov`; the rank goes to the context and the column flags to the
// worker's status.
void optadapterginv(OmbThreadCtx* p, int32_t n, double* cov, DlaPackInv* ws);

// Value of parameter i of an estimation problem's block: the program's copy
// when the parameter is bound to one, else the record's own; storing writes
// both places.
inline double optparmvalue(const FitProblem& b, int32_t i) {
  const FitParmRec& r = b.parmrecs[i];
  return r.valueaddr != nullptr ? *r.valueaddr : r.current;
}
inline void optsetparmvalue(FitProblem& b, int32_t i, double v) {
  FitParmRec& r = b.parmrecs[i];
  if (r.valueaddr != nullptr) *r.valueaddr = v;
  r.current = v;
}

// ---------------------------------------------------------------------------
// The tables of opteval.h as the back ends reach them from a problem
// ---------------------------------------------------------------------------

// The stage's evaluator and the statistics' services of problem p (hung by
// the stage's set-up; every problem that is evaluated has them).
inline const OptEvaluator& opteval(const OmbThreadCtx* p) { return *p->opteval; }
inline const OptStatCalls& optstat(const OmbThreadCtx* p) { return *p->optstat; }

// The random-effects routines of problem p, or null.  A problem without them
// has no covariance restriction, no work areas and no subjects: the forms
// below say so without a table.
inline const OptRfxCalls* optrfx(const OmbThreadCtx* p) { return p != nullptr ? p->optrfx : nullptr; }
inline int32_t optrfxpsd(OmbThreadCtx* p) {
  const OptRfxCalls* c = optrfx(p);
  return c != nullptr ? c->restrictpsd(p) : 0;
}
inline RfxWork* optrfxwork(OmbThreadCtx* p, int32_t k) {
  const OptRfxCalls* c = optrfx(p);
  return c != nullptr ? c->workarea(p, k) : nullptr;
}
inline int32_t optrfxpsdrecord(OmbThreadCtx* p, OptPsdRecord* out) {
  const OptRfxCalls* c = optrfx(p);
  return c != nullptr ? c->psdrecord(p, out) : 1;
}
inline int32_t optrfxcovrefresh(OmbThreadCtx* p, RfxWork* work, double* covparms) {
  const OptRfxCalls* c = optrfx(p);
  return c != nullptr ? c->covrefresh(work, covparms) : 1;
}
// The inner objective of a subject of problem p: the subject of `task` in
// `model` at the random effects re; nonzero when it fails.
inline int32_t optrfxinner(OmbThreadCtx* p, OmbModel* model, int64_t task, const double* re) {
  const OptRfxCalls* c = optrfx(p);
  return c != nullptr ? c->innerobj(model, task, re) : 1;
}

}  // namespace omb

namespace omb::optqr {

// Applies the reflections of the independent active rows, in row order, to v
// (v := Q'v).
void applyqt(const OptCore* core, double* v);
// Applies the reflections in reverse row order (v := Q v).
void applyq(const OptCore* core, double* v);
// Solves L'mu = rhs[0 .. t-1] over the independent rows into mu (R entries,
// dependent rows 0).
void solvelt(const OptCore* core, const double* rhs, double* mu);
// Solves L y = b over the independent rows into y (positions 0 .. t-1; y must
// be cleared by the caller over max(n, R) entries).
void solvel(const OptCore* core, const double* b, double* y);
// Start of the Householder vector stored at rank position p.
inline int64_t vecstart(int64_t p, int64_t n) { return p * n - p * (p - 1) / 2; }

}  // namespace omb::optqr
