// The optimization service `zvteral`: a general smooth nonlinear-programming
// solver for bound- and row-constrained problems with a dense Jacobian and an
// exact or quasi-Newton Hessian, driven through numbered options.
//
// Object entries (the object is its own method table, OptVexoObject):
//   0 define, 2 callbacks, 4 attach sink, 5 make sink, 10 second-derivative
//   callback, 28 register worker, 47 convergence criteria, then set integer,
//   set double, get integer option, set vector, get integer result, get
//   vector result, solve, destroy.
// Options read: 160 algorithm (10 interior point, 11 active-set SQP, any
//   other value interior point), 110 iteration limit (0: no iteration, the
//   start point comes back), 170 tolerance (0: 1e-8), 5060 Hessian mode (3:
//   quasi-Newton), 140/7070 printing, vectors 3180 start, 3020/3030 bounds.
//   Every other id is accepted and kept without effect: this service always
//   evaluates on the solving thread with worker entry 0.
// Results: 130 status, 140 iterations, 3050 rows, 150 objective (integer
//   entry refuses it), vectors 200 solution, 210 row multipliers, 3020/3030
//   the current bounds.  They stay readable until the next solve.
// Termination statuses: 10 solved, 12 solved to an acceptable level, 14
//   infeasible, 16 iteration limit, 18 step or restoration failure, 25
//   diverging, 33 evaluation error, 35 time limit, 99 any other failure.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "optsvc.h"
#include "optsvcint.h"
#include "services.h"

namespace ombhost::optsvc {

// ---------------------------------------------------------------------------
// Evaluation helpers
// ---------------------------------------------------------------------------

bool Evaluator::objective(const double* x, double* f, double* g) {
  const int32_t n = p->n;
  lastx.assign(x, x + n);
  double fv = 0.0;
  const int32_t r = p->objgrad(p->worker, x, f != nullptr ? f : &fv, g);
  if (r != 0) return false;
  if (f != nullptr && !std::isfinite(*f)) return false;
  if (g != nullptr)
    for (int32_t j = 0; j < n; ++j)
      if (!std::isfinite(g[j])) return false;
  return true;
}

bool Evaluator::constraints(const double* x, double* c) {
  if (p->m == 0) return true;
  if (p->con == nullptr) return false;
  if (p->con(p->worker, x, c, nullptr) != 0) return false;
  for (int32_t r = 0; r < p->m; ++r)
    if (!std::isfinite(c[r])) return false;
  return true;
}

bool Evaluator::jacobian(const double* x) {
  const size_t size = size_t(p->m) * size_t(p->n);
  jac.assign(size, 0.0);  // the callback writes only the structural entries
  if (p->m == 0) return true;
  if (p->con == nullptr) return false;
  if (p->con(p->worker, x, nullptr, jac.data()) != 0) return false;
  for (double v : jac)
    if (!std::isfinite(v)) return false;
  return true;
}

bool Evaluator::hessian(const double* x, double sigma, const double* lambda) {
  const int32_t n = p->n;
  // The callback differentiates at the point of the last objective call.
  if (lastx.size() != size_t(n) || std::memcmp(lastx.data(), x, sizeof(double) * size_t(n)) != 0) {
    double f = 0.0;
    if (!objective(x, &f, nullptr)) return false;
  }
  packed.assign(p->hessrow.size(), 0.0);
  if (p->hess(p->worker, x, sigma, lambda, packed.data()) != 0) return false;
  for (double v : packed)
    if (!std::isfinite(v)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Multipliers by least squares over the constraints that hold
// ---------------------------------------------------------------------------

void estimatemultipliers(Problem& p, const double* x, const double* grad, const double* cvals, const double* jac) {
  const int32_t n = p.n, m = p.m;
  p.multipliers.assign(size_t(m), 0.0);
  auto tight = [](double v, double limit) {
    return std::fabs(limit) < kInfinite && std::fabs(v - limit) <= 1e-6 * std::max(1.0, std::fabs(limit));
  };
  // Columns of the least-squares problem: gradients of the holding rows and
  // unit vectors of the holding bounds.
  std::vector<int32_t> rows;
  std::vector<std::vector<double>> cols;
  for (int32_t r = 0; r < m; ++r) {
    if (!tight(cvals[r], p.rowlo[r]) && !tight(cvals[r], p.rowhi[r])) continue;
    rows.push_back(r);
    cols.emplace_back(jac + size_t(r) * size_t(n), jac + size_t(r + 1) * size_t(n));
  }
  for (int32_t j = 0; j < n; ++j) {
    if (!tight(x[j], p.lower[size_t(j)]) && !tight(x[j], p.upper[size_t(j)])) continue;
    rows.push_back(-1);
    std::vector<double> e(size_t(n), 0.0);
    e[size_t(j)] = 1.0;
    cols.push_back(std::move(e));
  }
  const size_t k = cols.size();
  if (k == 0) return;
  // Normal equations A'A mu = A'g by Cholesky with a small ridge for
  // dependent columns; the stationarity condition is g = A mu.
  std::vector<double> ata(k * k, 0.0), atg(k, 0.0);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b <= a; ++b) {
      double s = 0.0;
      for (int32_t j = 0; j < n; ++j) s += cols[a][size_t(j)] * cols[b][size_t(j)];
      ata[a * k + b] = ata[b * k + a] = s;
    }
    double s = 0.0;
    for (int32_t j = 0; j < n; ++j) s += cols[a][size_t(j)] * grad[j];
    atg[a] = s;
  }
  std::vector<double> l(k * k, 0.0);
  for (size_t a = 0; a < k; ++a) {
    for (size_t b = 0; b <= a; ++b) {
      double s = ata[a * k + b];
      for (size_t c = 0; c < b; ++c) s -= l[a * k + c] * l[b * k + c];
      if (a == b) l[a * k + a] = std::sqrt(std::max(s, 1e-14 * std::max(1.0, ata[a * k + a])));
      else l[a * k + b] = s / l[b * k + b];
    }
  }
  std::vector<double> y(k);
  for (size_t a = 0; a < k; ++a) {
    double s = atg[a];
    for (size_t c = 0; c < a; ++c) s -= l[a * k + c] * y[c];
    y[a] = s / l[a * k + a];
  }
  for (size_t a = k; a-- > 0;) {
    double s = y[a];
    for (size_t c = a + 1; c < k; ++c) s -= l[c * k + a] * y[c];
    y[a] = s / l[a * k + a];
  }
  for (size_t a = 0; a < k; ++a)
    if (rows[a] >= 0) p.multipliers[size_t(rows[a])] = y[a];
}

namespace {

// ---------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------

struct Object {
  omb::OptVexoObject methods;  // first: the object is its own table
  Problem problem;
  std::map<int32_t, int32_t> ints;    // options without effect, kept for reading back
  std::map<int32_t, double> doubles;
  void* sink = nullptr;
};


Object* self(omb::OptVexoObject* o) { return reinterpret_cast<Object*>(o); }

constexpr int32_t kRefused = 1;

int32_t define(omb::OptVexoObject* o, int32_t n, int32_t, int32_t, const double* lower, const double* upper,
               const char* const* names, int32_t m, const int32_t* rowkinds, const double* rowlower,
               const double* rowupper, void*, int32_t, int64_t nnz, int64_t, int64_t, int32_t level, int64_t hnnz,
               int64_t hstarts, int64_t hcols) {
  if (o == nullptr || n < 0 || m < 0 || (m > 0 && (rowkinds == nullptr || rowlower == nullptr || rowupper == nullptr)))
    return kRefused;
  if (nnz != int64_t(m) * int64_t(n)) return kRefused;  // only a dense Jacobian is offered
  // ---- the pattern of the second derivatives ----
  std::vector<int32_t> hrow, hcol;
  if (level == 10) {
    const auto* starts = reinterpret_cast<const int32_t*>(hstarts);
    const auto* cols = reinterpret_cast<const int32_t*>(hcols);
    if (hnnz < 0 || (hnnz > 0 && (starts == nullptr || cols == nullptr))) return kRefused;
    if (starts != nullptr && (starts[0] != 0 || starts[n] != hnnz)) return kRefused;
    for (int32_t i = 0; i < n && hnnz > 0; ++i) {
      if (starts[i + 1] < starts[i]) return kRefused;
      for (int32_t k = starts[i]; k < starts[i + 1]; ++k) {
        if (cols[k] < 0 || cols[k] > i) return kRefused;  // lower triangle only
        hrow.push_back(i);
        hcol.push_back(cols[k]);
      }
    }
  } else {
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        hrow.push_back(i);
        hcol.push_back(j);
      }
  }
  Problem& p = self(o)->problem;
  p.n = n;
  p.m = m;
  p.lower.assign(size_t(n), -kInfinite);
  p.upper.assign(size_t(n), kInfinite);
  for (int32_t j = 0; j < n; ++j) {
    // A missing or NaN bound is no bound.
    if (lower != nullptr && std::isfinite(lower[j])) p.lower[size_t(j)] = std::max(lower[j], -kInfinite);
    if (upper != nullptr && std::isfinite(upper[j])) p.upper[size_t(j)] = std::min(upper[j], kInfinite);
  }
  p.names.assign(size_t(n), std::string());
  if (names != nullptr)
    for (int32_t j = 0; j < n; ++j) p.names[size_t(j)] = names[j] != nullptr ? names[j] : "";
  p.rowkind.assign(rowkinds, rowkinds + m);
  p.rowlo.assign(size_t(m), -kInfinite);
  p.rowhi.assign(size_t(m), kInfinite);
  for (int32_t r = 0; r < m; ++r) {
    if (std::isfinite(rowlower[r])) p.rowlo[size_t(r)] = std::max(rowlower[r], -kInfinite);
    if (std::isfinite(rowupper[r])) p.rowhi[size_t(r)] = std::min(rowupper[r], kInfinite);
  }
  p.level = level;
  p.hessrow = std::move(hrow);
  p.hesscol = std::move(hcol);
  p.start.assign(size_t(n), 0.0);
  p.solution.assign(size_t(n), 0.0);
  p.multipliers.assign(size_t(m), 0.0);
  p.status = 0;
  p.iterations = 0;
  p.defined = true;
  return 0;
}

int32_t callbacks(omb::OptVexoObject* o, void* const* workers, int64_t, omb::OptSvcObjGradFn objgrad, int64_t,
                  omb::OptSvcConFn con, omb::OptSvcHessFn hess) {
  if (o == nullptr || objgrad == nullptr) return kRefused;
  Problem& p = self(o)->problem;
  p.worker = workers != nullptr ? workers[0] : nullptr;
  p.objgrad = objgrad;
  p.con = con;
  p.hess = hess;
  return 0;
}

int32_t attachsink(omb::OptVexoObject* o, void* sink) {
  if (o == nullptr) return kRefused;
  self(o)->sink = sink;
  return 0;
}

// The service writes nothing while it solves unless printing is asked for,
// and then through its own journal; the sink is the message object itself.
void* makesink(omb::OptVexoObject* o, void* messages) { return o != nullptr ? messages : nullptr; }

int32_t hesscallback(omb::OptVexoObject* o, int32_t level, int64_t, int64_t, int64_t, omb::OptSvcHessFn hess) {
  if (o == nullptr) return kRefused;
  self(o)->problem.level = level;
  self(o)->problem.hess = hess;
  return 0;
}

int32_t registerworker(omb::OptVexoObject* o, void*, int32_t) { return o != nullptr ? 0 : kRefused; }

// The criteria record: the tolerance, the iteration limit and the algorithm
// at its front, the rest zero.
int32_t convcrit(omb::OptVexoObject* o, omb::OptSvcConvCrit* record) {
  if (o == nullptr || record == nullptr) return kRefused;
  const Problem& p = self(o)->problem;
  std::memset(record->bytes, 0, sizeof record->bytes);
  const double tol = p.tol > 0.0 ? p.tol : 1e-8;
  std::memcpy(record->bytes, &tol, 8);
  std::memcpy(record->bytes + 8, &p.maxiter, 4);
  std::memcpy(record->bytes + 12, &p.algorithm, 4);
  return 0;
}

int32_t setint(omb::OptVexoObject* o, int32_t id, int32_t value) {
  if (o == nullptr) return kRefused;
  Problem& p = self(o)->problem;
  switch (id) {
    case omb::kOptSvcOptAlgorithm: p.algorithm = value; break;
    case omb::kOptSvcOptMaxIter:
      if (value < 0) return kRefused;
      p.maxiter = value;
      break;
    case omb::kOptSvcOptHessMode: p.hessmode = value; break;
    case omb::kOptSvcOptPrint: p.print = value; break;
    default: break;
  }
  self(o)->ints[id] = value;
  return 0;
}

int32_t setdouble(omb::OptVexoObject* o, int32_t id, double value) {
  if (o == nullptr || std::isnan(value)) return kRefused;
  if (id == omb::kOptSvcOptTolerance) {
    if (value < 0.0) return kRefused;
    self(o)->problem.tol = value;
  }
  self(o)->doubles[id] = value;
  return 0;
}

int32_t getint(omb::OptVexoObject* o, int32_t id, int32_t* out) {
  if (o == nullptr || out == nullptr) return kRefused;
  const Problem& p = self(o)->problem;
  switch (id) {
    case omb::kOptSvcOptAlgorithm: *out = p.algorithm; return 0;
    case omb::kOptSvcOptMaxIter: *out = p.maxiter; return 0;
    case omb::kOptSvcOptHessMode: *out = p.hessmode; return 0;
    case omb::kOptSvcOptPrint: *out = p.print; return 0;
    default: break;
  }
  auto it = self(o)->ints.find(id);
  if (it == self(o)->ints.end()) return kRefused;
  *out = it->second;
  return 0;
}

// Entry index[k] of the vector receives values[k]; every index is checked
// before anything is written.
int32_t setvector(omb::OptVexoObject* o, int32_t id, int32_t count, const double* values, const int32_t* index) {
  if (o == nullptr || count < 0 || (count > 0 && (values == nullptr || index == nullptr))) return kRefused;
  Problem& p = self(o)->problem;
  std::vector<double>* target = nullptr;
  if (id == omb::kOptSvcOptStart) target = &p.start;
  else if (id == omb::kOptSvcOptLower) target = &p.lower;
  else if (id == omb::kOptSvcOptUpper) target = &p.upper;
  if (target == nullptr || !p.defined) return kRefused;
  for (int32_t k = 0; k < count; ++k)
    if (index[k] < 0 || index[k] >= p.n) return kRefused;
  for (int32_t k = 0; k < count; ++k) {
    double v = values[k];
    if (id == omb::kOptSvcOptLower) v = std::isfinite(v) ? std::max(v, -kInfinite) : -kInfinite;
    if (id == omb::kOptSvcOptUpper) v = std::isfinite(v) ? std::min(v, kInfinite) : kInfinite;
    (*target)[size_t(index[k])] = v;
  }
  return 0;
}

int32_t getintresult(omb::OptVexoObject* o, int32_t id, int32_t* out) {
  if (o == nullptr || out == nullptr) return kRefused;
  const Problem& p = self(o)->problem;
  switch (id) {
    case omb::kOptSvcResStatus: *out = p.status; return 0;
    case omb::kOptSvcResIterations: *out = p.iterations; return 0;
    case omb::kOptSvcResRows: *out = p.m; return 0;
    default: return kRefused;
  }
}

int32_t getvectorresult(omb::OptVexoObject* o, int32_t id, int32_t count, double* out, const int32_t* index) {
  if (o == nullptr || count < 0 || (count > 0 && (out == nullptr || index == nullptr))) return kRefused;
  const Problem& p = self(o)->problem;
  const std::vector<double>* source = nullptr;
  if (id == omb::kOptSvcResSolution) source = &p.solution;
  else if (id == omb::kOptSvcResMultipliers) source = &p.multipliers;
  else if (id == omb::kOptSvcOptLower) source = &p.lower;
  else if (id == omb::kOptSvcOptUpper) source = &p.upper;
  else if (id == omb::kOptSvcResObjective && count == 1 && index[0] == 0) {
    out[0] = p.objective;
    return 0;
  }
  if (source == nullptr) return kRefused;
  for (int32_t k = 0; k < count; ++k)
    if (index[k] < 0 || size_t(index[k]) >= source->size()) return kRefused;
  for (int32_t k = 0; k < count; ++k) out[k] = (*source)[size_t(index[k])];
  return 0;
}

int32_t solve(omb::OptVexoObject* o) {
  if (o == nullptr) return kRefused;
  Problem& p = self(o)->problem;
  if (!p.defined || p.objgrad == nullptr || (p.m > 0 && p.con == nullptr)) return kRefused;
  p.status = omb::kOptSvcOtherFailure;
  p.iterations = 0;
  p.solution = p.start;
  p.multipliers.assign(size_t(p.m), 0.0);
  // Solvers run with every floating-point exception masked and leave the
  // caller's flags as they were.
  fenv_t saved;
  feholdexcept(&saved);
  int32_t r;
  // No iteration asked for.  Without bounds or rows the interior-point
  // solver judges the start as it stands (it converges there when the start
  // already meets its tolerance, and takes no step either way); otherwise
  // (it would move the start off its bounds first) the start point comes
  // back, evaluated there, judged by the first-order conditions.
  const bool free = p.m == 0 && std::all_of(p.lower.begin(), p.lower.end(), [](double v) { return v <= -kInfinite; }) &&
                    std::all_of(p.upper.begin(), p.upper.end(), [](double v) { return v >= kInfinite; });
  if (p.maxiter == 0 && (p.algorithm == 11 || !free)) {
    r = judgestart(p);
  } else if (p.algorithm == 11) {
    r = solveactiveset(p);
  } else {
    r = solveinterior(p);
  }
  fesetenv(&saved);
  return r;
}

void destroy(omb::OptVexoObject* o) { delete self(o); }

}  // namespace

omb::OptVexoObject* optsvcnew() {
  auto* obj = new (std::nothrow) Object;
  if (obj == nullptr) return nullptr;
  omb::OptVexoObject& t = obj->methods;
  std::memset(&t, 0, sizeof t);
  t.define = define;
  t.callbacks = callbacks;
  t.attachsink = attachsink;
  t.makesink = makesink;
  t.hesscallback = hesscallback;
  t.registerworker = registerworker;
  t.convcrit = convcrit;
  t.setint = setint;
  t.setdouble = setdouble;
  t.getint = getint;
  t.setvector = setvector;
  t.getintresult = getintresult;
  t.getvectorresult = getvectorresult;
  t.solve = solve;
  t.destroy = destroy;
  return &t;
}

namespace {
omb::OptVexoObject* create(omb::OptSvcHandle*, int32_t* status, int64_t, int64_t, int64_t, int64_t, int64_t) {
  omb::OptVexoObject* o = optsvcnew();
  if (status != nullptr) *status = o != nullptr ? 0 : 1;
  return o;
}
}  // namespace

}  // namespace ombhost::optsvc

namespace ombhost {

void buildoptservice(omb::ZvSibling* handle) {
  reinterpret_cast<omb::OptSvcHandle*>(handle)->create = optsvc::create;
}

}  // namespace ombhost
