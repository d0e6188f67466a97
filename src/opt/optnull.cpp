// Null-space reduction of the active constraints and the search direction.
//
// The step d is subtracted from the parameters (trial point x - d).  The
// reduced system is Z'HZ y = Z'(g - H x0), x0 the least-norm correction onto
// the active rows, and the full step is d = Z y + x0.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opt/optint.h"

namespace omb {

using optla::packidx;
using optqr::vecstart;

namespace {

constexpr double kDirCap = 1.3407807929942597e152;

// Writes the bordering row of the reduced matrix: Z'(g + corrgrad), corner objg.
void writeborder(OptCore* core, int32_t nz) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  double* w = core->wkpair;
  optla::vadd(w, core->grad, act->corrgrad, n);
  double* row = core->mat + packidx(nz, 0);
  for (int32_t k = 0; k < nz; ++k) row[k] = optla::dot(w, act->zcols[k], n);
  row[nz] = core->objg;
}

void reducedblock(OptCore* core, int32_t t) {
  const int32_t n = core->npar, nz = n - t;
  if (t > 0 && t < n) {
    optla::packquad(core->mat, n, core->act->zcols[0], nz, core->wkpack, core->wkvec, 0);
    std::memcpy(core->mat, core->wkpack, sizeof(double) * size_t(nz) * (nz + 1) / 2);
  }
}

// Adds the multiplier-weighted constraint curvature Z'WZ of the active rows
// to the leading nz by nz block of mat.
void addcurvature(OptCore* core, int32_t nz) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, rows = act->neq + act->nactineq;
  double* w = core->wkpair;
  for (int32_t i = 0; i < n; ++i) {
    std::fill(w, w + nz, 0.0);
    for (int32_t j = 0; j < rows; ++j) {
      const OptConHess* hs = core->eqlist[j]->second;
      if (hs == nullptr) continue;
      for (int32_t a = 0; a < nz; ++a)
        for (int32_t e = hs->start[i]; e < hs->start[i + 1]; ++e)
          w[a] += (-*hs->values[e] * act->mult[j]) * act->zcols[a][core->parmflags[hs->partner[e]]];
    }
    for (int32_t a = 0; a < nz; ++a) {
      const double za = act->zcols[a][core->parmflags[i]];
      for (int32_t b = a; b < nz; ++b) core->mat[packidx(a, b)] += za * w[b];
    }
  }
}

// Weak diagonal dominance with a nonnegative diagonal, row by row.
bool dominant(const double* block, int32_t nz) {
  for (int32_t a = 0; a < nz; ++a) {
    double off = 0.0;
    for (int32_t b = 0; b < nz; ++b)
      if (b != a) off += std::fabs(block[packidx(a, b)]);
    const double diag = block[packidx(a, a)];
    if (!(diag >= 0.0) || !(diag >= off)) return false;
  }
  return true;
}

// Cholesky factorization of a packed block in place; true when every pivot
// stays above the rounding level of its own diagonal, that is when the block
// is numerically positive definite.  The block is destroyed either way.
bool choleskyok(double* block, int32_t nz) {
  for (int32_t j = 0; j < nz; ++j) {
    const double diag = block[packidx(j, j)];
    double pivot = diag;
    for (int32_t k = 0; k < j; ++k) pivot -= block[packidx(j, k)] * block[packidx(j, k)];
    if (!(pivot > optla::kEps * std::fabs(diag)) || !(pivot > 0.0)) return false;
    const double root = std::sqrt(pivot);
    block[packidx(j, j)] = root;
    for (int32_t i = j + 1; i < nz; ++i) {
      double v = block[packidx(i, j)];
      for (int32_t k = 0; k < j; ++k) v -= block[packidx(i, k)] * block[packidx(j, k)];
      block[packidx(i, j)] = v / root;
    }
  }
  return true;
}

// Adds the multiplier-weighted constraint curvature to the reduced block, and
// then to the saved matrix, when the reduced block with it is still a usable
// Newton matrix: weakly diagonally dominant, or positive definite.  The second
// test matters: the reduced cross-product matrix of a least-squares problem
// with an intercept is never diagonally dominant, and without the curvature
// the steps cannot follow a curved restriction.  Otherwise the curvature is
// dropped and the block stays Z'HZ.
void curvature(OptCore* core, int32_t nz) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, rows = act->neq + act->nactineq;
  const size_t len = size_t(nz) * size_t(nz + 1) / 2;
  std::memcpy(core->wkpack, core->mat, sizeof(double) * len);
  optqrmult(core);
  addcurvature(core, nz);
  bool keep = dominant(core->mat, nz);
  if (!keep) {
    // Factor in place, then rebuild the block from the backup.
    keep = choleskyok(core->mat, nz);
    std::memcpy(core->mat, core->wkpack, sizeof(double) * len);
    if (keep) addcurvature(core, nz);
  }
  if (!keep) {
    std::memcpy(core->mat, core->wkpack, sizeof(double) * len);
    return;
  }
  for (int32_t j = 0; j < rows; ++j) {
    const OptConHess* hs = core->eqlist[j]->second;
    if (hs == nullptr) continue;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t e = hs->start[i]; e < hs->start[i + 1]; ++e) {
        const int32_t col = core->parmflags[hs->partner[e]];
        if (i <= col) act->matsave[packidx(i, col)] += -*hs->values[e] * act->mult[j];
      }
  }
}

}  // namespace

int32_t optbinullspace(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  if (act->nactive == 0 || act->nactive >= n) return 0;
  optactqr(core);
  const int32_t t = act->nactive, rows = act->neq + act->nactineq, nz = n - t;

  // ---- Q = P_0 P_1 ... over the independent rows, vector k = column k ----
  // Q is laid out n by n in its block, whose rows were made as long as the
  // table's full problem: a stage over fewer parameters reads Z as one
  // block of nz rows of n (the reduced matrix below).
  double* qblock = act->qrows[0];
  for (int32_t k = 0; k < n; ++k) act->qrows[k] = qblock + int64_t(k) * n;
  std::fill(qblock, qblock + int64_t(n) * n, 0.0);
  for (int32_t k = 0; k < n; ++k) act->qrows[k][k] = 1.0;
  double* w = core->wkpair;
  double* v = core->wkpair + std::max(n, rows);
  int32_t pos = std::min(int32_t(std::count(act->rowstat, act->rowstat + rows, '1')), n);
  for (int32_t r = rows - 1; r >= 0 && pos > 0; --r) {
    if (act->rowstat[r] == '0') continue;
    --pos;
    const double* u = act->hhvec + vecstart(pos, n);
    const int32_t len = n - pos;
    for (int32_t k = 0; k < n; ++k) w[k] = act->hhbeta[r] * optla::dot(act->qrows[k] + pos, u, len);
    for (int32_t j = 0; j < len; ++j) {
      optla::vscale(v, w, n, u[j]);
      for (int32_t k = 0; k < n; ++k) act->qrows[k][pos + j] += v[k];
    }
  }
  for (int32_t k = 0; k < nz; ++k) act->zcols[k] = act->qrows[t + k];

  // ---- reduced block and constraint curvature ----
  reducedblock(core, t);
  if (act->nsecond != 0 && core->nullflag == 0) curvature(core, nz);

  // ---- least-norm correction onto the active rows ----
  double* x0 = act->corrstep;
  if (act->nsecond == 0 && act->revise == 0) {
    std::fill(x0, x0 + n, 0.0);
  } else {
    std::fill(x0, x0 + std::max(n, rows), 0.0);
    optqr::solvel(core, core->conval, x0);
    optqr::applyq(core, x0);
    act->nactive = int32_t(std::count(act->rowstat, act->rowstat + rows, '1'));
  }
  for (int32_t i = 0; i < n; ++i)
    act->corrgrad[i] = -optla::packrowdot(act->matsave + packidx(i, 0), i, x0, n);
  writeborder(core, nz);
  return 1;
}

int32_t optbireduce(OptCore* core) {
  const int32_t n = core->npar, t = core->act->nactive;
  if (t == 0 || t >= n) return 0;
  reducedblock(core, t);
  writeborder(core, n - t);
  return 1;
}

int32_t optbidirection(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, t = act->nactive, nz = n - t, rows = act->neq + act->nactineq;
  if (t >= n) return 0;
  double* d = act->step;
  const double* g = core->grad;
  double sigma;
  if (t == 0) {
    sigma = optla::dot(d, g, n);
  } else {
    // d = Z y (+ x0)
    double* y = core->wkpair;
    std::memcpy(y, d, sizeof(double) * size_t(nz));
    for (int32_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (int32_t k = 0; k < nz; ++k) s += act->zcols[k][i] * y[k];
      d[i] = s;
    }
    if (act->nsecond != 0 || act->revise != 0) optla::vadd(d, d, act->corrstep, n);
    // Predicted multipliers of the model gradient g - s H d.
    const double s = core->ls.lsaccstep;
    double* p = core->wkvec;
    for (int32_t i = 0; i < n; ++i) p[i] = -s * optla::packrowdot(act->matsave + packidx(i, 0), i, d, n);
    optla::vadd(p, p, g, n);
    optqr::applyqt(core, p);
    optqr::solvelt(core, p, act->multpred);
    // Lagrangian gradient g - A'lambda over every active row.
    double* q = core->wkvec;
    for (int32_t i = 0; i < n; ++i) {
      double acc = 0.0;
      for (int32_t j = 0; j < rows; ++j) acc += act->conrows[j][i] * act->mult[j];
      q[i] = g[i] - acc;
    }
    sigma = std::fabs(optla::dot(d, q, n));
  }

  if (!act->instep) {
    // A negative objective (a log-likelihood above zero) measures its
    // progress against its magnitude.
    if (std::fabs(core->objg) > optla::kTiny) {
      double r = sigma / std::fabs(core->objg);
      if (r > 0) r = std::sqrt(r);
      if (r < 0) r = 1;
      core->relcrit = std::min(1.0, r);
    }
    core->maxrelstepprev = core->maxrelstep;
    core->maxrelidxprev = core->maxrelidx;
    core->maxrelstep = 0.0;
    core->maxrelidx = 0;
    // The offset that keeps a parameter near 0 from a huge ratio is 1e-6
    // where the largest parameter is at least 1 in magnitude, and 1e-6 of
    // that magnitude below: a fit whose parameters are all tiny (data of a
    // tiny scale, the starting values with them) measures its steps as the
    // same fit at scale 1 does, where a fixed offset would dwarf them.
    double scale = 0.0;
    for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(core->xtrial[i]));
    const double offset = scale > 0.0 ? 1e-6 * std::min(1.0, scale) : 1e-6;
    for (int32_t i = 0; i < n; ++i) {
      const double rho = std::fabs(d[i]) / (std::fabs(core->xtrial[i]) + offset);
      if (rho > core->maxrelstep) core->maxrelstep = rho, core->maxrelidx = i;
    }
    if (core->maxrelstep < 1e-12) core->maxrelstep = 0.0;
    if (!optla::ismissing(core->relcrit) && core->relcrit < 1e-12) core->relcrit = 0.0;
    act->dircap = kDirCap;
    if (core->maxrelidx > 0 && std::fabs(d[core->maxrelidx]) > kDirCap) return 0;
  }

  if (core->itdetail) {
    double gd = 0.0, gg = 0.0, dd = 0.0;
    const double* border = act->matsave + packidx(n, 0);
    for (int32_t i = 0; i < n; ++i) {
      const double gamma = border[i];
      if (std::fabs(gamma) > act->dircap || std::fabs(d[i]) > act->dircap) return 1;
      gd += gamma * d[i];
      gg += gamma * gamma;
      dd += d[i] * d[i];
    }
    const double ng = gg > 0 ? std::sqrt(gg) : 0.0, nd = dd > 0 ? std::sqrt(dd) : 0.0;
    core->dirslope = (nd > optla::kTiny && core->obj > optla::kTiny) ? (gd / nd) / core->obj : optla::missingvalue();
    if (ng * nd > optla::kTiny) {
      const double c = gd / (ng * nd);
      core->dirangle = (c >= -1.0 && c <= 1.0) ? std::acos(c) / 3.141592653589793 * 180.0 : optla::missingvalue();
    }
  }
  return 1;
}

}  // namespace omb
