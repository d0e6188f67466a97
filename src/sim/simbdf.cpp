// Variable-order (1 to 7), variable-step backward-differentiation integrator
// built around cycles of k equal steps (k = 3 up to order 4, 4 above): every
// step of a cycle has coefficients of its own, and step and order change only
// between cycles.  Each step predicts from backward differences and the scaled
// derivative h y', corrects by a modified Newton iteration with one dense LU
// factorization shared by every block of the state vector, and tests the
// local error.  Works only in the memory the caller hands it.
#include "sim/simbdf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dla/dla.h"
#include "prb/prb.h"

namespace omb {
namespace {

constexpr double kSqLimit = 1.3407807929943e154;     // beyond this a square saturates
constexpr double kSqSaturated = 1.7976931348623155e304;
constexpr double kTimeEps = 1.110223024625157e-15;
constexpr double kPivotTol = 1.110223024625157e-16;
constexpr double kMinStepSlack = 1.0000000105367122;
constexpr double kInterpSlack = 1.000000000001;

// Error scale by order 0 to 8.
constexpr double kErrScale[9] = {1.0, 1.0, 1.92857, 2.78161, 3.56735, 4.29497, 4.9065, 5.6066, 1.0};
// Order coefficient by order 1 to 7 (entry 0 unused).
constexpr double kOrderCoef[8] = {0.0, 1.0, 0.6667, 0.6061, 0.4981, 0.4644, 0.4368, 0.412};

// Corrector coefficient and error constant by (order, sub-step), the groups
// of an order starting at kCorrStart[order].
constexpr double kGamma[16] = {
    -1.0,
    -0.6666666666666666,
    -0.5454545454545454, -0.6666666666666666,
    -0.48, -0.5161290322580645,
    -0.43795620437956206, -0.43699927166788055, -0.5181347150259067,
    -0.40816326530612246, -0.40955631399317405, -0.4076086956521739, -0.5219660722053067,
    -0.3856749311294766, -0.4195804195804196, -0.4308576118178088,
};
constexpr double kKappa[16] = {
    2.0,
    4.5,
    7.3333, 6.0,
    10.4167, 9.3,
    13.7, 13.8687, 9.6904,
    17.15, 16.9504, 17.4349, 9.472,
    20.7429, 15.921, 14.7809,
};
constexpr int32_t kCorrStart[8] = {0, 0, 1, 2, 4, 6, 9, 13};

// Predictor coefficients of the scaled derivative: per (order, sub-step
// group) the coefficients of the differences 1 .. q-1, of h y' of the
// current point, then of h y' of history rows 1 and 2 where the group has
// them.  Groups of an order start at kPredStart[order].
constexpr double kPred[82] = {
    // order 1
    1.0,
    // order 2
    -2.0, 3.0,
    // order 3
    -4.5, -1.25, 5.5,
    -7.5, -0.75, 6.5, 2.0,
    // order 4
    -7.333333333333333, -2.6666666666666665, -0.9444444444444444, 8.333333333333334,
    -9.0, -2.25, -0.875, 8.75, 1.25,
    // order 5
    -10.416666666666668, -4.208333333333333, -1.972222222222222, -0.7708333333333334, 11.416666666666668,
    -10.541666666666668, -4.170833333333333, -1.9638888888888888, -0.76875, 11.441666666666666, 0.1,
    -14.25, -3.125, -1.7, -0.7041666666666667, 12.2, -0.05, 3.1,
    // order 6
    -13.7, -5.85, -3.066666666666667, -1.5916666666666668, -0.6566666666666666, 14.7,
    -14.12, -5.71, -3.0316666666666667, -1.58, -0.6531666666666667, 14.77, 0.35,
    -17.645, -4.7225, -2.6816666666666666, -1.4695833333333332, -0.6206666666666667, 15.395, -0.15, 3.4,
    // order 7
    -17.15, -7.575, -4.216666666666667, -2.4541666666666666, -1.3466666666666667, -0.575, 18.15,
    -17.733333333333334, -7.366666666666667, -4.161111111111111, -2.433333333333333, -1.3383333333333334,
    -0.5722222222222222, 18.233333333333334, 0.5,
    -17.546666666666667, -7.673333333333333, -4.098888888888889, -2.42, -1.3343333333333334, -0.5711111111111111,
    18.246666666666666, -0.2, 0.5,
};
constexpr int32_t kPredStart[8] = {0, 0, 1, 3, 10, 19, 37, 58};

// A square that saturates instead of overflowing, so that every norm here
// stays finite.
inline double sq(double x) { return std::fabs(x) < kSqLimit ? x * x : kSqSaturated; }

inline int32_t cyclelength(int32_t q) { return q / 5 + 3; }

struct Arrays {
  double* hist;
  double* derivs;
  double* w;
  int32_t n;
  double* row(int32_t r) const { return hist + static_cast<ptrdiff_t>(r) * 8 * n; }
  double* drow(int32_t r) const { return derivs + static_cast<ptrdiff_t>(r) * n; }
};

// Entries 0 .. q-1 of a row hold y at t, t-h, ...; afterwards entry j holds
// the j-th backward difference at t.
void todifferences(double* row, int32_t n, int32_t q) {
  for (int32_t a = 0; a <= q - 2; ++a)
    for (int32_t j = q - 1; j >= a + 1; --j)
      for (int32_t i = 0; i < n; ++i) row[j * n + i] = row[(j - 1) * n + i] - row[j * n + i];
}

void setorder(SimOdeRequest* r, int32_t q) {
  r->order = q;
  r->orderdown = q - 1;
  r->orderup = q + 1;
}

// ---- order constants of the current order
void orderconstants(SimOdeRequest* r) {
  const int32_t q = r->order;
  const double n = r->n, eps = r->tol;
  r->cyclelen = cyclelength(q);
  r->upexp = 0.5 / (q + 2);
  r->sameexp = 0.5 / (q + 1);
  r->downexp = 0.5 / q;
  r->predstart = kPredStart[q];
  r->corrstart = kCorrStart[q];
  r->downbound = n * sq(kErrScale[q - 1] * eps);
  r->samebound = n * sq(kErrScale[q] * eps);
  r->upbound = n * sq(kErrScale[q + 1] * eps);
  if (r->downbound == 0.0) r->error = 1;
}

// ---- save row 0 as the table of the cycle start
void savetable(SimOdeRequest* r, const Arrays& a) {
  const int32_t n = r->n;
  std::memcpy(r->work, a.row(0), sizeof(double) * static_cast<size_t>(r->tosave) * n);
  std::memcpy(r->work + 8 * n, a.drow(0), sizeof(double) * n);
  r->savedorder = r->order;
  r->ratio = 1.0;
  r->savedt = r->t;
  r->savedh = r->h;
}

// ---- back to the saved table after a failure, at a reduced step
void restore(SimOdeRequest* r, const Arrays& a) {
  const int32_t n = r->n, q = r->order;
  double* saved = r->work;
  double* savedg = r->work + 8 * n;
  double* row0 = a.row(0);
  double* g0 = a.drow(0);
  const double rr = std::max(std::min(r->ratio, 1.0), r->hmin / r->savedh);
  r->ratio = rr;
  r->t = r->savedt;
  if (rr < 1.0) {
    if (r->savedentries < 1) {
      r->savedentries = r->savedorder + 1;
      // the highest difference from h y' = sum over j of (j-th difference)/j
      const int32_t so = r->savedorder;
      if (so >= 2 && q >= 2) {
        for (int32_t i = 0; i < n; ++i) {
          double sum = 0.0;
          for (int32_t j = 1; j <= q - 1; ++j) sum += saved[j * n + i] / j;
          saved[so * n + i] = so * (savedg[i] - sum);
        }
      }
    }
    for (int32_t i = 0; i < n; ++i) g0[i] = rr * savedg[i];
    for (int32_t i = 0; i < n; ++i) row0[i] = saved[i];
    for (int32_t j = 1; j <= q - 1; ++j) {
      const double s = j * rr;
      for (int32_t i = 0; i < n; ++i) {
        double c = 1.0, v = saved[i];
        for (int32_t kk = 1; kk <= r->savedentries - 1; ++kk) {
          c = c * ((kk - 1) - s) / kk;
          v += c * saved[kk * n + i];
        }
        row0[j * n + i] = v;
      }
    }
    r->h = r->savedh * rr;
    if (q > 1) todifferences(row0, n, q);
  } else {
    std::memcpy(row0, saved, sizeof(double) * static_cast<size_t>(q) * n);
    std::memcpy(g0, savedg, sizeof(double) * n);
  }
}

// ---- a new step at the start of a cycle: back values interpolated from
// the difference tables of the finished cycle
void changestep(SimOdeRequest* r, const Arrays& a) {
  const int32_t n = r->n, q = r->order, k = r->cyclelen;
  const double ratio = r->hnew / r->h;
  r->h = r->hnew;
  r->rc = r->rc * ratio * kOrderCoef[q] / r->factoredcoef;
  r->factoredcoef = kOrderCoef[q];
  double* row0 = a.row(0);
  if (q > 1) {
    bool far = false;
    for (int32_t j = 1; j <= q - 1; ++j) {
      const double s = j * ratio;
      if (!far && q + 1 < s * kInterpSlack) far = true;
      const double* base = far ? a.row(1) : a.row(k - 1);
      const int32_t basek = far ? 2 : k;
      for (int32_t i = 0; i < n; ++i) {
        double c = 1.0, v = base[i];
        for (int32_t kk = 1; kk <= q; ++kk) {
          c = c * (kk + (k - basek) - s) / kk;
          v += c * base[kk * n + i];
        }
        // entries 1 .. j-1 are already values; entry j is read no more
        row0[j * n + i] = v;
      }
    }
  }
  r->tosave = q;
  r->savedentries = 0;
  double* g0 = a.drow(0);
  for (int32_t i = 0; i < n; ++i) g0[i] *= ratio;
  r->restartmode = 3;
  todifferences(row0, n, q);
}

// ---- the Newton matrix I + gamma h J on the differential rows, factored
bool newtonmatrix(SimOdeRequest* r, double gamma, const double* y) {
  const int32_t m = r->blocksize, nd = m - r->nalg, n = r->n;
  double* mat = r->work + 13 * n;
  double* jac = mat + static_cast<ptrdiff_t>(m) * m;
  if (r->jacstate == 2) {
    ++r->counters[kBdfCountJacobians];
    r->jacob(r, r->t, y, jac);
    if (r->error != 0) return false;
  }
  std::memcpy(mat, jac, sizeof(double) * static_cast<size_t>(m) * m);
  const double gh = gamma * r->h;
  for (int32_t i = 0; i < nd; ++i) {
    for (int32_t j = 0; j < m; ++j) mat[i * m + j] *= gh;
    mat[i * m + i] += 1.0;
  }
  if (dlalufactor(m, m, kPivotTol, nullptr, mat, r->pivots) != 0) {
    r->error = 1;
    return false;
  }
  ++r->counters[kBdfCountFactors];
  r->jacstate = -1;
  r->rc = 1.0;
  r->factoredcoef = kOrderCoef[r->order];
  return true;
}

// ---- the Newton correction of every block with the one factored matrix
void solveblocks(SimOdeRequest* r, double* d) {
  const int32_t m = r->blocksize, p = r->nalg, nd = m - p;
  const double* mat = r->work + 13 * r->n;
  for (int32_t b = 0; b < r->blocks; ++b) {
    double* v = r->blockvec;
    std::memcpy(v, d + static_cast<ptrdiff_t>(b) * nd, sizeof(double) * nd);
    if (p > 0) std::memcpy(v + nd, r->algcorr + static_cast<ptrdiff_t>(b) * p, sizeof(double) * p);
    dlalusolve(0, m, 1, m, 1, mat, v, r->pivots);
    std::memcpy(d + static_cast<ptrdiff_t>(b) * nd, v, sizeof(double) * nd);
    if (p > 0) std::memcpy(r->algcorr + static_cast<ptrdiff_t>(b) * p, v + nd, sizeof(double) * p);
  }
}

// ---- modified Newton iteration on the new point (row rnew); false when it
// does not converge (or a callback stopped it)
bool correct(SimOdeRequest* r, const Arrays& a, int32_t rnew, double gamma) {
  const int32_t n = r->n;
  double* y = a.row(rnew);
  double* g = a.drow(rnew);
  double* d = r->work + 9 * n;
  double* acc = r->work + 10 * n;
  const int32_t nalg = r->blocks * r->nalg;
  double prev = 1.0;
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    std::fill(acc, acc + n, 0.0);
    for (int32_t it = 0; it < r->maxcorr; ++it) {
      r->deriv(r, r->t, y, d);
      if (r->error != 0) return false;
      if (r->jacstate > 0 && !newtonmatrix(r, gamma, y)) {
        if (r->error == 0) r->error = 1;
        return false;
      }
      for (int32_t i = 0; i < n; ++i) d[i] = g[i] - r->h * d[i];
      // The differential rows' columns of the algebraic variables carry
      // gamma h J, so the algebraic unknown of the block solve is the
      // correction divided by -gamma, and its equations' right-hand side is
      // the residual divided by -gamma: then the step is a Newton step of
      // the coupled system at every order (at order 1, -gamma = 1).
      for (int32_t j = 0; j < nalg; ++j) r->algcorr[j] /= -gamma;
      solveblocks(r, d);
      for (int32_t j = 0; j < nalg; ++j) r->algcorr[j] *= -gamma;
      double s = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        y[i] += gamma * d[i];
        g[i] -= d[i];
        acc[i] += d[i];
        s += sq(d[i] / a.w[i]);
      }
      for (int32_t j = 0; j < nalg; ++j) {
        r->algval[j] -= r->algcorr[j];
        s += sq(r->algcorr[j] / (std::fabs(r->algval[j]) + r->floor));
      }
      if (it >= 1) r->rate = std::max(0.9 * r->rate, s / prev);
      if (s * std::min(1.0, 2.0 * r->rate) <= r->corrbound) return true;
      prev = s;
    }
    r->jacmark = r->savedt;
    if (r->jacstate != 0) return false;
    // a stale matrix: once more with a new Jacobian
    r->jacstate = 2;
    for (int32_t i = 0; i < n; ++i) {
      y[i] -= gamma * acc[i];
      g[i] += acc[i];
    }
  }
  return false;
}

// ---- order and step for the next cycle, after a successful one
void selectorder(SimOdeRequest* r, const Arrays& a) {
  const int32_t n = r->n, q = r->order, k = r->cyclelen;
  const double kk = q + k - 1;
  const double big = kSqLimit;
  const double* e = r->work + 9 * n;
  double p = std::max({1.2 * prbpow(r->errnorm / r->samebound, 0.5 / (q + 1)), 1e-4, (q - 1) / kk});
  double pu = big, pd = big;
  if (q < 7) {
    const double* last = a.row(k - 1);
    const double* before = a.row(k - 2);
    double du = 0.0;
    for (int32_t i = 0; i < n; ++i) du += sq((e[i] - (last[q * n + i] - before[q * n + i])) / a.w[i]);
    pu = std::max(1.2 * prbpow(du / r->upbound, 0.5 / (q + 2)), q / kk);
  }
  if (q > 1) {
    const double* row0 = a.row(0);
    double dd = 0.0;
    for (int32_t i = 0; i < n; ++i) dd += sq(row0[q * n + i] / a.w[i]);
    pd = std::max({1.2 * prbpow(dd / r->downbound, 0.5 / q), 1e-4, (q - 2) / kk});
  }
  int32_t newq;
  double ratio;
  if (p <= pu) {
    if (pd <= p) {
      newq = q - 1;
      ratio = 1.0 / pd;
    } else {
      newq = q;
      ratio = 1.0 / p;
    }
  } else if (pd <= pu) {
    newq = q - 1;
    ratio = 1.0 / pd;
  } else {
    newq = q + 1;
    ratio = 1.0 / pu;
  }
  if (ratio >= 1.1) {
    r->hnew = r->h * ratio;
    setorder(r, newq);
  }
}

// ---- a first start, or a start again from the current point
void initialise(SimOdeRequest* r, const Arrays& a) {
  const int32_t n = r->n;
  r->rowstride = 8 * n;
  r->erroff = 9 * n;
  if (r->init == 2) {
    r->jacstate = 2;
    r->jacmark = r->t;
    if (r->floor == 0.0) r->floor = 1.0;
    if (r->maxcorr == 0) r->maxcorr = 3;
  } else if (r->init == 1) {
    r->jacstate = 1;
  }
  r->h = r->hnew = std::max(std::fabs(r->hmin), std::min(std::fabs(r->hmax), std::fabs(r->hnew)));
  double* row0 = a.row(0);
  double* g0 = a.drow(0);
  r->deriv(r, r->t, row0, g0);
  r->rc = 1.0;
  setorder(r, 1);
  r->factoredcoef = kOrderCoef[1];
  r->cyclelen = 3;
  r->predstart = r->predcur = r->corrstart = r->corrcur = 0;
  r->rate = 1.0;
  r->failedcycles = 0;
  r->toggle = 0;
  r->tosave = 1;
  r->savedentries = 0;
  r->ratio = 1.0;
  r->restartmode = 3;
  if (r->error != 0) return;
  for (int32_t i = 0; i < n; ++i) g0[i] *= r->h;
  if (r->init == 2)
    for (int32_t i = 0; i < n; ++i) a.w[i] = std::max(r->floor, std::fabs(row0[i]));
  r->init = 0;
}

// ---- one step of the cycle: predict, correct, difference, test.  Returns
// 0 on success, 1 when the corrector failed (the cycle already ended), 2
// when the error test failed, 3 when a callback stopped the integration.
int32_t onestep(SimOdeRequest* r, const Arrays& a, int32_t sub) {
  const int32_t n = r->n, q = r->order, k = r->cyclelen;
  const double eps = r->tol;
  r->substep = sub;
  r->t += r->h;
  const double kappa = kKappa[r->corrcur], gamma = kGamma[r->corrcur];
  r->corrbound = n * sq(eps * kappa * 0.5 / (q + 2));
  r->subbound = sub < 2 ? n * sq(kErrScale[q] * eps) : n * sq(eps * kappa);
  if (r->shortened != 0) r->subbound *= 10.0;
  const int32_t rnew = (sub + 1) % k;
  r->newrow = rnew;

  // predict
  const double* cur = a.row(sub);
  const double* gcur = a.drow(sub);
  double* nxt = a.row(rnew);
  double* gnxt = a.drow(rnew);
  const double* pc = kPred + r->predcur;
  const double* g1 = a.drow(1);
  const double* g2 = a.drow(2);
  for (int32_t i = 0; i < n; ++i) {
    double yp = cur[i] + q * gcur[i];
    double gp = pc[q - 1] * gcur[i];
    for (int32_t j = 1; j <= q - 1; ++j) {
      const double dj = cur[j * n + i];
      yp += (1.0 - static_cast<double>(q) / j) * dj;
      gp += pc[j - 1] * dj;
    }
    if (q > 2 && sub > 1) gp += pc[q] * g1[i];
    if (q > 2 && sub > 2) gp += pc[q + 1] * g2[i];
    nxt[i] = yp;
    gnxt[i] = gp;
  }
  if (q > 2 && sub != 0) r->predcur += sub + q - 1;

  // correct
  if (!correct(r, a, rnew, gamma)) {
    if (r->error != 0) return 3;
    ++r->counters[kBdfCountCorrFails];
    r->ratio *= 0.3;
    if (std::fabs(r->hnew) < std::fabs(r->hmin)) {
      if (r->order == 1) {
        r->error = 3;
      } else {
        r->hnew = r->hmin;
        setorder(r, r->order == 2 ? 1 : 2);
      }
      r->failedcycles = 0;
      r->jacstate = 1;
    }
    if (r->error == 0) {
      r->toggle = 0;
      r->restrictflag = -1;
      r->jacstate = 1;
      r->restartmode = 3;
      restore(r, a);
      r->hnew = r->h;
    }
    return 1;
  }

  // differences of the new point and, past the first sub-step, its error
  double* e = r->work + 9 * n;
  for (int32_t j = 0; j <= q - 1; ++j)
    for (int32_t i = 0; i < n; ++i) nxt[(j + 1) * n + i] = nxt[j * n + i] - cur[j * n + i];
  if (sub != 0)
    for (int32_t i = 0; i < n; ++i) e[i] = nxt[q * n + i] - cur[q * n + i];
  if (q > 2 && (sub > 0 || q == 6)) ++r->corrcur;
  if (sub != 0) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) s += sq(e[i] / a.w[i]);
    r->errnorm = s;
    if (s > r->subbound) {
      ++r->counters[kBdfCountTestFails];
      return 2;
    }
  }
  return 0;
}

// ---- one cycle of k steps with its set-up and end
void cycle(SimOdeRequest* r, const Arrays& a) {
  const int32_t n = r->n;
  r->shortened = 0;
  if (r->init != 0) {
    initialise(r, a);
    if (r->error != 0) return;
  }
  // the step of this cycle, shortened to end on the target
  if (r->failedcycles == 0) {
    const int32_t k = cyclelength(r->order);
    if (r->tout - r->t < k * r->hnew) {
      r->hnew = (r->tout - r->t) / k;
      r->shortened = 1;
      r->rate = 1.0;
    }
    if (r->hnew == r->h) {
      r->tosave = r->savedentries = r->order + 1;
      r->restrictflag = 0;
      r->restartmode = 3;
    } else {
      changestep(r, a);
    }
  }
  if (r->restartmode == 3) savetable(r, a);
  if (r->restartmode == 3 || r->restartmode == 2) {
    orderconstants(r);
    if (r->error != 0) return;
  }
  // the rule that asks for a refactorization or a new Jacobian
  if (r->jacstate == 0) {
    const double drift = std::fabs(r->rc - 1.0);
    if (drift >= 0.4) r->jacstate = 1;
    if ((r->jacmark - r->savedt) * r->h <= 0.0 && drift >= 0.8) r->jacstate = 2;
  }
  if (r->error != 0) return;
  r->predcur = r->predstart;
  r->corrcur = r->corrstart;
  if (r->h <= kMinStepSlack * r->hmin && r->shortened == 0) {
    r->error = 3;
    return;
  }

  int32_t outcome = 0;
  const int32_t k = r->cyclelen;
  for (int32_t sub = 0; sub < k && outcome == 0; ++sub) outcome = onestep(r, a, sub);
  if (outcome == 1 || outcome == 3) return;

  if (outcome == 0) {
    // ---- success
    ++r->counters[kBdfCountCycles];
    r->subbound = r->samebound;
    r->jacstate = 0;
    r->hnew = r->h;
    if (r->restrictflag == 0) {
      if (r->order > 3) r->toggle ^= 1;
      if (r->toggle == 0) selectorder(r, a);
    }
    for (int32_t row = 0; row < k; ++row) {
      const double* y = a.row(row);
      for (int32_t i = 0; i < n; ++i) a.w[i] = std::max(a.w[i], std::fabs(y[i]));
    }
    r->failedcycles = 0;
    return;
  }

  // ---- failed error test
  ++r->failedcycles;
  const int32_t q = r->order;
  if (r->failedcycles == 1) {
    r->jacstate = 1;
    r->ratio /= 1.2 * prbpow(r->errnorm / r->subbound, 0.5 / (q + 1));
    r->restartmode = 1;
    r->toggle = 0;
    r->restrictflag = 1;
    restore(r, a);
  } else if (r->failedcycles == 2) {
    r->jacmark = r->t;
    r->ratio *= 0.5;
    r->toggle = 0;
    r->restrictflag = -1;
    r->jacstate = 1;
    restore(r, a);
  } else {
    std::memcpy(a.row(0), r->work, sizeof(double) * n);
    r->hnew = r->h * std::max(0.1, std::fabs(r->hmin / r->h));
    r->init = 1;
    r->t = r->savedt;
    r->failedcycles = 0;
  }
}

}  // namespace

int32_t simbdfrun(SimOdeRequest* req, double* history, double* derivs, double* weights, double* out) {
  const Arrays a{history, derivs, weights, req->n};
  req->restrictflag = 0;
  int32_t cycles = 0;
  while (req->t < req->tout - 0.9 * req->hmin && std::fabs(req->t - req->tout) >= kTimeEps * std::fabs(req->tout)) {
    // A solution that runs away (a stiffness that grows without bound, a
    // state racing off) shrinks the steps toward the minimum step, and an
    // interval of a given length may then take 10^12 of them: the call ends
    // once it has run its bound of cycles, a failure like a step at the
    // minimum.  (No projection of the cycles the rest of the interval would
    // take: a step cut back by a rough stretch grows again, and a projection
    // from it refuses intervals that finish in a few thousand cycles.)
    if (req->maxcycles > 0 && cycles >= req->maxcycles) {
      req->error = kBdfErrWork;
      return req->error;
    }
    ++cycles;
    cycle(req, a);
    if (req->error == 0 && req->failedcycles == 0 && req->step != nullptr) req->step(req, req->t, history, derivs);
    if (req->failedcycles != 0 && req->shortened != 0) {
      setorder(req, std::max(1, req->order - 2));
      req->restartmode = 2;
    }
    if (req->error != 0) return req->error;
  }
  std::memcpy(out, history, sizeof(double) * static_cast<size_t>(req->n));
  return 0;
}

}  // namespace omb
