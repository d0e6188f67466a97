// VEXO back end: the answers at the solution: the active set and its
// multipliers in the engine's convention, the constrained covariance from the
// bordered matrix, projections onto the free directions and the reduced matrix.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "opt/optvexoint.h"

namespace omb {

using namespace vexo;

// ---------------------------------------------------------------------------
// Results at the solution
// ---------------------------------------------------------------------------

// Slot 17: the solution into the calling worker's parameters, and the active
// set from the solution and the row multipliers.  An equality row always
// constrains; an inequality row is active when its multiplier is not
// negligible; a bound when the solution lies on it within 1e-6 relative.
// The order is the problem's rows, the active bounds, then the rows of a
// pushed sub-problem: the statistics of a TEST statement read the
// multipliers of its rows as the active constraints past those that were
// active before its refit, bounds included.
void optvexoactive(OmbThreadCtx* p, int32_t) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->service == nullptr || a->n < 1) return;
  opteval(p).putparms(p, a->solution.data());
  OptVexoObject* o = a->service;
  const int32_t m = nrows(*a);
  std::vector<int32_t> all(static_cast<size_t>(m));
  for (int32_t r = 0; r < m; ++r) all[size_t(r)] = r;
  std::vector<double> mult(static_cast<size_t>(m), 0.0);
  if (m > 0 && o->getvectorresult(o, kOptSvcResMultipliers, m, mult.data(), all.data()) != 0) return;
  a->desc.active.clear();
  const auto rowactive = [&](int32_t r) {
    const bool equality = a->desc.rowlo[size_t(r)] == a->desc.rowhi[size_t(r)];
    const double d = mult[size_t(r)];
    return equality || optla::ismissing(d) || std::fabs(d) >= kActiveTol;
  };
  for (int32_t r = 0; r < m; ++r)
    if (a->desc.rowfrom[size_t(r)] != kFromSub && rowactive(r)) a->desc.active.push_back({r, -1, 0});
  const auto on = [](double x, double bound) {
    return std::fabs(bound) < kFltMax && std::fabs(x - bound) / std::max(std::fabs(bound), 1.0) < kActiveTol;
  };
  for (int32_t i = 0; i < a->n && !a->desc.lower.empty(); ++i) {
    const double x = a->solution[size_t(i)];
    if (on(x, a->desc.lower[size_t(i)])) a->desc.active.push_back({-1, i, 0});
    else if (on(x, a->desc.upper[size_t(i)])) a->desc.active.push_back({-1, i, 1});
  }
  for (int32_t r = 0; r < m; ++r)
    if (a->desc.rowfrom[size_t(r)] == kFromSub && rowactive(r)) a->desc.active.push_back({r, -1, 0});
  a->desc.nactive = static_cast<int32_t>(a->desc.active.size());
  a->actstatus.assign(size_t(a->desc.nactive), '1');
}

// Slot 19: the coefficients of the active constraints at the solution.  A
// bound is stated as a row the way an inequality row is (x - lower >= 0,
// upper - x >= 0), so that its multiplier has the sign of every other
// inequality's.
void optvexoactivemat(OmbThreadCtx* p, uint8_t) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->n < 1) return;
  const int32_t n = a->n, m = nrows(*a);
  std::vector<double> jac(size_t(m) * size_t(n), 0.0);
  if (m > 0) optvexocons(&a->entry, a->solution.data(), nullptr, jac.data());
  a->desc.actmat.assign(size_t(a->desc.nactive) * size_t(n), 0.0);
  for (size_t k = 0; k < a->desc.active.size(); ++k) {
    const Active& e = a->desc.active[k];
    if (e.row >= 0) std::copy_n(jac.begin() + int64_t(e.row) * n, n, a->desc.actmat.begin() + int64_t(k) * n);
    else a->desc.actmat[k * size_t(n) + size_t(e.parm)] = e.upper ? -1.0 : 1.0;
  }
}

// Slot 20: the QR of the active rows, the null space they leave and the
// multipliers mu with g = A'mu over the independent rows (g the gradient row
// of the bordered matrix at the solution); a dependent row keeps 0.
double* optvexoqr(OmbThreadCtx* p) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->n < 1) return nullptr;
  const int32_t n = a->n, k = a->desc.nactive;
  const int32_t w = std::max(k, n);
  a->duals.assign(size_t(std::max(k, 1)), 0.0);
  a->qrows.assign(size_t(n) * size_t(n), 0.0);
  std::vector<double*> qptr(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) qptr[size_t(i)] = a->qrows.data() + int64_t(i) * n;
  std::vector<double> work1(size_t(w) + 1), work2(size_t(w) + 1), hh(size_t(n) * size_t(n + 1) / 2 + 1),
      beta(size_t(std::max(k, 1)));
  if (k == 0) {
    optqrformq(qptr.data(), hh.data(), n, 0, work1.data(), work2.data(), a->actstatus.data(), beta.data());
    return a->duals.data();
  }
  std::vector<double> rows(a->desc.actmat);
  std::vector<double*> rptr(static_cast<size_t>(k));
  for (int32_t i = 0; i < k; ++i) rptr[size_t(i)] = rows.data() + int64_t(i) * n;
  a->actstatus.assign(size_t(k), '1');
  optqrfactor(k, n, rptr.data(), work1.data(), work2.data(), hh.data(), beta.data(), a->actstatus.data(),
              kDependentTol);
  std::vector<double> g(a->lastgrad);
  optqrapplyt(k, n, hh.data(), g.data(), beta.data(), a->actstatus.data());
  // Rank positions of the independent rows, in row order.
  std::vector<int32_t> pos(static_cast<size_t>(k), -1);
  for (int32_t i = 0, at = 0; i < k; ++i)
    if (a->actstatus[size_t(i)] != '0' && at < n) pos[size_t(i)] = at++;
  for (int32_t i = k - 1; i >= 0; --i) {
    const int32_t c = pos[size_t(i)];
    if (c < 0) continue;
    double s = g[size_t(c)];
    for (int32_t r = i + 1; r < k; ++r)
      if (pos[size_t(r)] >= 0) s -= a->duals[size_t(r)] * rptr[size_t(r)][c];
    a->duals[size_t(i)] = s / rptr[size_t(i)][c];
  }
  optqrformq(qptr.data(), hh.data(), n, k, work1.data(), work2.data(), a->actstatus.data(), beta.data());
  return a->duals.data();
}

namespace {

// Rank of the active rows: the first `rank` columns of Q span them, the rest
// the free directions.
int32_t rankof(const OptVexoAdapter& a) {
  int32_t r = 0;
  for (char c : a.actstatus) r += c != '0';
  return std::min(r, a.n);
}

}  // namespace

// Slot 21: the covariance of the constrained problem by sweeping the bordered
// matrix [H A'; A 0] of the second derivatives at the solution and the
// active rows: its leading block becomes H^-1 - H^-1 A'(A H^-1 A')^-1 A H^-1.
void optvexocovmat(OmbThreadCtx* p) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->n < 1 || a->pinvws == nullptr) {
    raise(p);
    return;
  }
  FitThreadAcc& a0 = p->accs[0];
  const double* hessian = a0.pmat;
  a->likbordered = 0;
  if (likelihood(p)) {
    // The engine forms its own Hessian of the likelihood and inverts it
    // through slot 31; under active constraints the covariance is the
    // bordered one of that same Hessian, as for every other objective.
    if (a->covready == 0) return;
    if (a->desc.nactive == 0 || a->likhess.size() < size_t(a->n) * size_t(a->n + 1) / 2) {
      std::memcpy(a0.pmat, a->cov,
                  std::min(size_t(p->phsize), sizeof(double) * size_t(a->n) * size_t(a->n + 1) / 2));
      return;
    }
    hessian = a->likhess.data();
    a->likbordered = 1;
  }
  const int32_t n = a->n, k = a->desc.nactive, rank = rankof(*a);
  const int32_t order = n + k;
  a->mat.assign(size_t(order) * size_t(order + 1) / 2 + size_t(order + 1), 0.0);
  std::copy(hessian, hessian + int64_t(n) * (n + 1) / 2, a->mat.begin());
  // The curvature of the active nonlinear restrictions, weighted by their
  // multipliers: the second derivatives of the Lagrangian.
  if (hascurvature(*a)) {
    std::vector<double> weight(static_cast<size_t>(nrows(*a)), 0.0);
    for (size_t r = 0; r < a->desc.active.size(); ++r)
      if (const int32_t row = a->desc.active[r].row; row >= 0 && a->desc.rowfrom[size_t(row)] != kFromRelation)
        weight[size_t(row)] = a->duals[r];
    int32_t status = 0;
    void* instance = restrictat(*a, a->solution.data(), &status);
    if (status == 0)
      curvature(*a, instance, [&](int32_t row, int32_t i, int32_t j, double v) {
        if (weight[size_t(row)] != 0.0) a->mat[size_t(optla::packidx(i, j))] -= 0.5 * weight[size_t(row)] * v;
      });
  }
  for (int32_t r = 0; r < k; ++r)
    std::copy_n(a->desc.actmat.begin() + int64_t(r) * n, n, a->mat.begin() + optla::packidx(n + r, 0));
  // Free parameters: those some direction of the null space moves.
  std::vector<char> free(static_cast<size_t>(n), k == 0 ? 1 : 0);
  for (int32_t z = rank; z < n && k > 0; ++z)
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(a->qrows[int64_t(z) * n + i]) > kFreeTol) free[size_t(i)] = 1;
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += a->mat[size_t(optla::packidx(i, i))];
  DlaPackInv* ws = a->pinvws;
  if (ws->capacity < order) {
    raise(p);
    return;
  }
  char* f = ws->flags;
  // A row that depends on the others takes no part: left zero, it is a zero
  // row and column of the pseudo-inverse (and the others' are those without
  // it), and a zero row, which the sweep never takes.
  for (int32_t r = 0; r < k; ++r)
    if (a->actstatus[size_t(r)] == '0')
      for (int32_t j = 0; j <= n + r; ++j) a->mat[size_t(optla::packidx(n + r, j))] = 0.0;
  std::vector<double> work(size_t(order) * 3 + 8);
  const bool ginv = ws->svd != 0 && ws->svdarr != nullptr;
  // Under a generalized-inverse request with restrictions, a direction they
  // leave free that the data do not determine drops its parameter as
  // without restrictions (the sweep, as the built-in optimizer takes it).
  if (ginv && k > 0 && !optborderedsweepdrops(a->mat.data(), n, k, free.data(), ws, trace, work.data())) {
    // Under a generalized-inverse request: the Moore-Penrose inverse of the
    // whole bordered matrix by its singular values, as the built-in
    // optimizer takes it.  Where Z'HZ is regular (the restrictions fix
    // whatever the data leave undetermined) that is the bordered inverse;
    // elsewhere its leading block is Z (Z'HZ)^+ Z', the pseudo-inverse over
    // the directions the restrictions leave free.  A pseudo-inverse of H
    // alone with the rows swept after it is neither when a restriction
    // fixes a direction H does not determine.  The rows are brought to the
    // size of H first (and back after) so that the cut-off of small singular
    // values does not depend on the units of the parameters.
    const double c = trace > optla::kTiny ? std::sqrt(trace / n) : 1.0;
    auto scalerows = [&] {
      for (int32_t r = n; r < order; ++r)
        for (int32_t j = 0; j <= r; ++j) a->mat[size_t(optla::packidx(r, j))] *= j < n ? c : c * c;
    };
    scalerows();
    optla::packinv(a->mat.data(), nullptr, order, order, ws);
    scalerows();
    optzeronullmultipliers(a->mat.data(), n, k, trace, ws->tol);
    std::fill(f, f + order, '1');
    for (int32_t r = 0; r < k; ++r)
      if (a->actstatus[size_t(r)] == '0') f[n + r] = '0';
  } else if (ginv && k == 0) {
    // No restriction, under a generalized-inverse request.
    optpinvdropping(a->mat.data(), n, ws);
  } else if (!ginv) {
    // The built-in optimizer's sweep of the bordered matrix, so that both
    // back ends take the same pivots.
    optborderedsweep(a->mat.data(), n, k, free.data(), ws, trace, work.data());
  }
  for (int32_t i = 0; i < n; ++i)
    if (!free[size_t(i)])
      for (int32_t j = 0; j < n; ++j) a->mat[size_t(optla::packidx(i, j))] = 0.0;
  p->matrank = ws->rank;
  if (a0.status != nullptr) std::memcpy(a0.status, f, size_t(n));
  for (int32_t r = 0; r < k; ++r)
    if (f[n + r] != '1') a->actstatus[size_t(r)] = '0';
  std::memcpy(a0.pmat, a->mat.data(), std::min(size_t(p->phsize), sizeof(double) * (size_t(order) * (order + 1) / 2)));
  if (a0.vec != nullptr) std::fill(a0.vec, a0.vec + n, 0.0);
}

double* optvexomat(OmbThreadCtx* p) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr) return nullptr;
  if (likelihood(p) && a->likbordered == 0) return a->covready != 0 ? a->cov : nullptr;
  return a->mat.empty() ? nullptr : a->mat.data();
}

int32_t optvexomatsize(OmbThreadCtx* p) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr) return 0;
  const int64_t order = a->n + a->desc.nactive;
  return static_cast<int32_t>(order * (order + 1) / 2 * 8);
}

int32_t optvexonactive(OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  return a != nullptr ? a->desc.nactive : 0;
}

int32_t optvexonrows(OptMethods* t) { return optvexonactive(t); }

// The symbol that names active constraint i: a restriction its own symbol,
// a bound or a relation the numbered "Bound" of its BOUNDS item, as the
// built-in optimizer names them.
void* optvexoconname(OptMethods* t, int32_t i) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->desc.nactive) return nullptr;
  OmbThreadCtx* p = a->problem;
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  int32_t item = 0;
  const Active& e = a->desc.active[size_t(i)];
  if (e.row >= 0) {
    const int32_t from = a->desc.rowfrom[size_t(e.row)];
    if (from == kFromPsd) return psdname(p);
    if (from != kFromRelation) return valuesof(p, from)->values[a->desc.rowsrc[size_t(e.row)]];
    item = a->desc.relitem[size_t(a->desc.rowsrc[size_t(e.row)])];
  } else {
    item = e.upper ? a->desc.upperfrom[size_t(e.parm)] : a->desc.lowerfrom[size_t(e.parm)];
  }
  return program.tempsymbol("Bound", item, 1);
}

int32_t optvexoconnterms(OptMethods* t, int32_t i) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->desc.nactive) return 0;
  const Active& e = a->desc.active[size_t(i)];
  return e.row >= 0 ? static_cast<int32_t>(a->desc.rowterms[size_t(e.row)].size()) : 1;
}

int32_t optvexocontermidx(OptMethods* t, int32_t i, int32_t j) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->desc.nactive) return 0;
  const Active& e = a->desc.active[size_t(i)];
  if (e.row < 0) return e.parm;
  const auto& terms = a->desc.rowterms[size_t(e.row)];
  return j >= 0 && size_t(j) < terms.size() ? terms[size_t(j)] : 0;
}

uint8_t optvexoconstatus(OptMethods* t, int32_t i) {
  OptVexoAdapter* a = adapterof(t);
  return a != nullptr && i >= 0 && size_t(i) < a->actstatus.size() ? uint8_t(a->actstatus[size_t(i)]) : uint8_t('0');
}

double optvexoconcoef(OptMethods* t, int32_t i, int32_t j) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr || i < 0 || i >= a->desc.nactive || j < 0 || j >= a->n) return 0.0;
  const size_t at = size_t(i) * size_t(a->n) + size_t(j);
  return at < a->desc.actmat.size() ? a->desc.actmat[at] : 0.0;
}

// Slot 31: the generalised inverse of the calling worker's matrix, in place
// (the likelihood stages ask for it after forming their Hessian).
void optvexoginv(OmbThreadCtx* p) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->cov == nullptr || a->pinvws == nullptr) {
    raise(p);
    return;
  }
  const int32_t n = std::min<int32_t>(fitcurproblem(p)->nparms, a->n > 0 ? a->n : fitcurproblem(p)->nparms);
  const double* h = fitacc(p)->pmat;
  a->likhess.assign(h, h + int64_t(n) * (n + 1) / 2);
  optadapterginv(p, n, a->cov, a->pinvws);
  a->covready = 1;
  a->likbordered = 0;
}

// Slot 32: v onto the free directions, v := Z Z'v; unchanged without active
// constraints.
void optvexoproject(OmbThreadCtx* p, double* v, int32_t len) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->desc.nactive == 0 || a->qrows.empty()) return;
  const int32_t n = a->n, rank = rankof(*a);
  len = std::min(len, n);
  std::vector<double> coef(size_t(std::max(n - rank, 1)), 0.0);
  for (int32_t z = rank; z < n; ++z) {
    double s = 0.0;
    for (int32_t i = 0; i < len; ++i) s += v[i] * a->qrows[int64_t(z) * n + i];
    coef[size_t(z - rank)] = s;
  }
  for (int32_t i = 0; i < len; ++i) {
    double s = 0.0;
    for (int32_t z = rank; z < n; ++z) s += a->qrows[int64_t(z) * n + i] * coef[size_t(z - rank)];
    v[i] = s;
  }
}

// Slot 33: the engine's bordered matrix reduced to the free directions:
// Z'HZ at the front of the adapter's matrix (the engine's stays as it is);
// the gradient row it holds becomes the solution's.
void optvexoreduce(OmbThreadCtx* p) {
  OptVexoAdapter* a = adapterof(p);
  if (a == nullptr || a->n < 1) return;
  const FitThreadAcc& a0 = p->accs[0];
  const int32_t n = a->n;
  if (!likelihood(p))
    for (int32_t j = 0; j < n; ++j) a->lastgrad[size_t(j)] = a0.pmat[dlapackidx(n, j)];
  const size_t bordered = size_t(n + 1) * size_t(n + 2) / 2;
  a->mat.assign(std::max(a->mat.size(), bordered), 0.0);
  std::copy(a0.pmat, a0.pmat + bordered, a->mat.begin());
  const int32_t rank = rankof(*a), w = n - rank;
  if (a->desc.nactive == 0 || w <= 0 || a->qrows.empty()) return;
  std::vector<double> z(static_cast<size_t>(w) * size_t(n)), out(static_cast<size_t>(w) * size_t(w + 1) / 2 + 1),
      work(static_cast<size_t>(n) + 1);
  for (int32_t c = 0; c < w; ++c)
    for (int32_t i = 0; i < n; ++i) z[size_t(c) * size_t(n) + size_t(i)] = a->qrows[int64_t(rank + c) * n + i];
  optla::packquad(a->mat.data(), n, z.data(), w, out.data(), work.data(), 0);
  std::copy(out.begin(), out.begin() + int64_t(w) * (w + 1) / 2, a->mat.begin());
}

// Slot 18: the gradient of the summed objective's half at the solution, as
// the bordered matrix holds it.
void optvexogradient(OmbThreadCtx* p, double* out) {
  OptVexoAdapter* a = adapterof(p);
  if (a != nullptr) std::copy(a->lastgrad.begin(), a->lastgrad.end(), out);
}

OptVexoObject* optvexoserviceof(void* record, OptPool** pool) {
  auto* a = static_cast<OptVexoAdapter*>(record);
  if (a == nullptr || a->problem == nullptr) return nullptr;
  if (pool != nullptr) *pool = static_cast<OptPool*>(a->problem->optpool);
  return a->service;
}

int32_t optvexogetlimit(void* record) {
  OptVexoObject* o = optvexoserviceof(record, nullptr);
  int32_t limit = 0;
  return o != nullptr && o->getint(o, kOptSvcOptMaxIter, &limit) == 0 ? limit : -1;
}

int32_t optvexosetlimit(void* record, int32_t limit) {
  OptVexoObject* o = optvexoserviceof(record, nullptr);
  int32_t kept = 0;
  if (o == nullptr || o->getint(o, kOptSvcOptMaxIter, &kept) != 0) return -1;
  if (o->setint(o, kOptSvcOptMaxIter, limit) != 0) return -1;
  return kept;
}

void optvexoclose(OptMethods* t) {
  OptVexoAdapter* a = adapterof(t);
  if (a == nullptr) return;
  if (a->runservice != nullptr) a->runservice->destroy(a->runservice);
  a->runservice = nullptr;
  if (a->service != nullptr) a->service->destroy(a->service);
  a->service = nullptr;
  a->~OptVexoAdapter();
  t->record = nullptr;
}

}  // namespace omb
