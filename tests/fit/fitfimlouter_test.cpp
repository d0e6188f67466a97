// The outer-product Hessian of full-information maximum likelihood: the
// adjusted residual derivatives of every observation and their assembly with
// S^-1, checked on two systems linear in their endogenous variables against
// the gradient by central differences of a directly computed likelihood, and
// against the reduced-form predictions computed from the structural
// parameters alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "standins.h"
#include "dla/dla.h"
#include "lapacksolver.h"
#include "macromodel.h"
#include "sparse/solver/spssolver.h"
#include "buildpaths.h"

extern "C" void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
extern "C" void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
                        const int* ipiv, double* b, const int* ldb, int* info);

namespace {

using fittest::ValueProgram;
using fittest::FitModel;
using fittest::Symbols;
using omb::ZvSymbol;

constexpr double kOuterHalfLog2PiE = 1.4189385332046727;

// Dense column-major LU with LAPACK: log|det| and solves.
struct Lu {
  int n;
  std::vector<double> a;
  std::vector<int> ipiv;
  int info = 0;
  Lu(std::vector<double> m, int order) : n(order), a(std::move(m)), ipiv(static_cast<size_t>(order)) {
    dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
  }
  double logdet() const {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += std::log(std::fabs(a[static_cast<size_t>(i * n + i)]));
    return s;
  }
  std::vector<double> solve(std::vector<double> b) const {
    int one = 1, inf = 0;
    dgetrs_("N", &n, &one, a.data(), &n, ipiv.data(), b.data(), &n, &inf);
    return b;
  }
};

// A program that answers symbol values from a map.

using fittest::LapackSolver;

// A system r = B y + C x of E equations linear in its E endogenous
// variables, with P parameters and one derivative triple per (equation,
// parameter) pair listed.  The caller gives, per observation and parameter
// vector, the residuals and the row of residual derivatives (one value per
// triple), and the Jacobian dr/dy (row major) with its parameter
// derivatives (constant values).
struct System {
  struct Deriv {
    int parm, row, col;
    double value;
  };
  using ResidFn = std::function<void(int t, const double* p, double* r, double* drow)>;
  // The Jacobian of observation t (row major) and, optionally, the value of
  // Jacobian derivative k at observation t (default: its constant value).
  using JacFn = std::function<std::vector<double>(int t, const double* p)>;
  using DjFn = std::function<double(size_t k, int t, const double* p)>;

  int e, np, nt, f;
  ResidFn resid;
  JacFn jacobian;
  DjFn djvalue;
  FitModel m{1};
  Symbols syms;
  ValueProgram prog;
  LapackSolver solver;
  std::vector<ZvSymbol*> jac;
  std::vector<uint32_t> rows, cols;
  omb::FitPattern pattern{};
  std::vector<Deriv> dj;
  std::vector<ZvSymbol*> djsyms;
  std::vector<int32_t> djrows;
  std::vector<uint64_t> djitems;
  std::vector<omb::FitEqBlock> blocks;
  std::vector<omb::FitEqBlock*> blocktable;
  std::vector<int32_t> blockcounts;
  std::vector<int32_t> teq, tidx, tparm;
  std::vector<int32_t> paireqs, paircols;
  std::vector<omb::FitFimlParm> pairs;
  std::vector<double> sxpx, svec, sliksums, slikgrad, sfimlwork, sscore;
  std::vector<double> axpx, asxpx, aresxpx, ainv, acopy, alikgrad, apmat;
  // Block vectors (g doubles) of the sub-task and the worker, per parameter.
  std::vector<std::vector<double>> subvecs, accvecs;
  std::vector<std::vector<double*>> subptrs, accptrs;
  std::vector<void*> subblocks, accblocks;

  System(int neq, int nparms, std::vector<std::pair<int, int>> triples, std::vector<Deriv> jacderivs, ResidFn rf,
         JacFn jf, DjFn df = nullptr)
      : e(neq), np(nparms), nt(static_cast<int>(triples.size())), f(neq + nt), resid(std::move(rf)),
        jacobian(std::move(jf)), djvalue(std::move(df)), solver(neq), dj(std::move(jacderivs)) {
    omb::OmbThreadCtx& ctx = m.ctx;
    m.model.program = &prog.table;
    m.method.fimlhess = 'g';
    std::strcpy(ctx.vardef, "N");
    ctx.noprint = 1;
    for (int k = 0; k < e * e; ++k) {
      jac.push_back(syms.make("j" + std::to_string(k)));
      rows.push_back(static_cast<uint32_t>(k / e));
      cols.push_back(static_cast<uint32_t>(k % e));
    }
    pattern.entries.count = static_cast<uint32_t>(e * e);
    pattern.entries.items = jac.data();
    pattern.rowindex = rows.data();
    pattern.colindex = cols.data();
    ctx.jacpattern = &pattern;
    solver.pattern = &pattern;

    // ---- one block per Jacobian derivative, grouped by parameter
    djrows.resize(dj.size());
    djitems.resize(dj.size());
    blocks.resize(dj.size());
    blocktable.assign(static_cast<size_t>(np), nullptr);
    blockcounts.assign(static_cast<size_t>(np), 0);
    std::stable_sort(dj.begin(), dj.end(), [](const Deriv& a, const Deriv& b) { return a.parm < b.parm; });
    for (size_t k = 0; k < dj.size(); ++k) {
      djsyms.push_back(syms.make("dj" + std::to_string(k)));
      prog.values[djsyms.back()] = dj[k].value;
      djrows[k] = dj[k].row;
      djitems[k] = reinterpret_cast<uint64_t>(djsyms.back());
      blocks[k] = {dj[k].row * e + dj[k].col, &djrows[k], 1, &djitems[k]};
      if (blockcounts[static_cast<size_t>(dj[k].parm)]++ == 0) blocktable[static_cast<size_t>(dj[k].parm)] = &blocks[k];
    }
    ctx.fimlblocks = blocktable.data();
    ctx.fimlblockcounts = blockcounts.data();
    subvecs.assign(dj.size(), std::vector<double>(static_cast<size_t>(e), 0.0));
    accvecs.assign(dj.size(), std::vector<double>(static_cast<size_t>(e), 0.0));
    subptrs.assign(static_cast<size_t>(np), {});
    accptrs.assign(static_cast<size_t>(np), {});
    for (size_t k = 0; k < dj.size(); ++k) {
      subptrs[static_cast<size_t>(dj[k].parm)].push_back(subvecs[k].data());
      accptrs[static_cast<size_t>(dj[k].parm)].push_back(accvecs[k].data());
    }
    for (int p = 0; p < np; ++p) {
      subblocks.push_back(subptrs[static_cast<size_t>(p)].empty() ? nullptr : subptrs[static_cast<size_t>(p)].data());
      accblocks.push_back(accptrs[static_cast<size_t>(p)].empty() ? nullptr : accptrs[static_cast<size_t>(p)].data());
    }
    m.subs[0].fimlblocks = subblocks.data();
    m.accs[0].fimlblocks = accblocks.data();

    // ---- triples and the per-parameter pairs of the gradient
    for (int a = 0; a < nt; ++a) {
      teq.push_back(triples[static_cast<size_t>(a)].first);
      tidx.push_back(a);
      tparm.push_back(triples[static_cast<size_t>(a)].second);
    }
    ctx.triples[0] = teq.data();
    ctx.triples[1] = tidx.data();
    ctx.triples[2] = tparm.data();
    ctx.ntriples = nt;
    paireqs.resize(static_cast<size_t>(nt));
    paircols.resize(static_cast<size_t>(nt));
    pairs.assign(static_cast<size_t>(np), omb::FitFimlParm{0, nullptr, nullptr});
    int off = 0;
    for (int p = 0; p < np; ++p) {
      pairs[static_cast<size_t>(p)] = {0, &paireqs[static_cast<size_t>(off)], &paircols[static_cast<size_t>(off)]};
      for (int a = 0; a < nt; ++a) {
        if (tparm[static_cast<size_t>(a)] != p) continue;
        paireqs[static_cast<size_t>(off)] = teq[static_cast<size_t>(a)];
        paircols[static_cast<size_t>(off)] = e + a;
        ++pairs[static_cast<size_t>(p)].count;
        ++off;
      }
    }
    ctx.fimlparmrecs = pairs.data();
    ctx.endolist.count = static_cast<uint32_t>(e);
    omb::FitProblem& fp = ctx.problems[omb::kProbFiml];
    fp.resfns.count = static_cast<uint32_t>(e);
    fp.ncols = f;
    fp.nparms = np;
    fp.nentries = nt;
    ctx.curproblem = &fp;

    // ---- arrays of the sub-task and the worker
    const size_t nx = static_cast<size_t>(f * (f + 1) / 2);
    const size_t ne = static_cast<size_t>(e * (e + 1) / 2);
    omb::OmbSubTask& sub = m.subs[0];
    sxpx.assign(nx, 0.0);
    svec.assign(static_cast<size_t>(f), 0.0);
    sliksums.assign(2, 0.0);
    slikgrad.assign(static_cast<size_t>(np + 1), 0.0);
    sfimlwork.assign(static_cast<size_t>(2 * (np + e)), 0.0);
    sscore.assign(static_cast<size_t>(nt + e + 1), 0.0);
    sub.xpx = sxpx.data();
    sub.vec = svec.data();
    sub.liksums = sliksums.data();
    sub.likgrad = slikgrad.data();
    sub.fimlwork = sfimlwork.data();
    sub.fimlvec2 = sscore.data();
    sub.solver = &solver.head;
    sub.jacscale = 1.0;
    sub.weight = 1.0;
    omb::FitThreadAcc& acc = m.accs[0];
    axpx.assign(nx, 0.0);
    asxpx.assign(nx, 0.0);
    aresxpx.assign(ne, 0.0);
    ainv.assign(ne, 0.0);
    acopy.assign(ne, 0.0);
    alikgrad.assign(static_cast<size_t>(np + 1), 0.0);
    apmat.assign(static_cast<size_t>((np + 1) * (np + 2) / 2), 0.0);
    acc.xpx = axpx.data();
    acc.sxpx = asxpx.data();
    acc.resxpx = aresxpx.data();
    acc.fimlres1 = ainv.data();
    acc.fimlres2 = acopy.data();
    acc.likgrad = alikgrad.data();
    acc.pmat = apmat.data();
  }

  // Observation t at p into the row and the program's Jacobian values.
  void observe(int t, const double* p) {
    std::vector<double> r(static_cast<size_t>(e)), d(static_cast<size_t>(nt));
    resid(t, p, r.data(), d.data());
    std::copy(r.begin(), r.end(), svec.begin());
    std::copy(d.begin(), d.end(), svec.begin() + e);
    const std::vector<double> j = jacobian(t, p);
    for (int k = 0; k < e * e; ++k) prog.values[jac[static_cast<size_t>(k)]] = j[static_cast<size_t>(k)];
    for (size_t k = 0; djvalue && k < dj.size(); ++k) prog.values[djsyms[k]] = djvalue(k, t, p);
  }

  // The objective pass by hand and the finish: S^-1 of the point in the
  // worker's inverse-S array.
  double evaluate(int n, const double* p) {
    std::fill(sxpx.begin(), sxpx.end(), 0.0);
    std::fill(slikgrad.begin(), slikgrad.end(), 0.0);
    std::fill(alikgrad.begin(), alikgrad.end(), 0.0);
    sliksums[0] = 0.0;
    for (auto& v : subvecs) std::fill(v.begin(), v.end(), 0.0);
    int used = 0;
    for (int t = 0; t < n; ++t) {
      observe(t, p);
      if (omb::fitaccumlik(&m.subs[0], 'f') == 0) ++used;
    }
    axpx = sxpx;
    m.accs[0].used = used;
    m.accs[0].weighttotal = used;
    omb::fitfimlfinish(&m.ctx);
    return m.accs[0].objective;
  }

  // The outer-product pass by hand: the adjusted derivatives of every
  // observation (kept in z, row t) and the assembled H.
  void outer(int n, const double* p, std::vector<std::vector<double>>* z) {
    std::fill(sxpx.begin(), sxpx.end(), 0.0);
    std::fill(apmat.begin(), apmat.end(), 0.0);
    omb::fitfimljreduce(&m.ctx);
    z->clear();
    for (int t = 0; t < n; ++t) {
      observe(t, p);
      ASSERT_EQ(omb::fitfimlscore(&m.subs[0], 1.0), 0) << t;
      z->emplace_back(sscore.begin(), sscore.begin() + nt);
    }
    axpx = sxpx;
    omb::fitfimlouterassemble(&m.ctx);
  }
  double h(int i, int j) const { return apmat[static_cast<size_t>(omb::dlapackidx(i, j))]; }
};

// Inverse of the sample S = sum r r' / n at p, dense (row major).
std::vector<double> sinverse(const System& sys, int n, const double* p) {
  const int e = sys.e;
  std::vector<double> s(static_cast<size_t>(e * e), 0.0);
  std::vector<double> r(static_cast<size_t>(e)), d(static_cast<size_t>(sys.nt));
  for (int t = 0; t < n; ++t) {
    sys.resid(t, p, r.data(), d.data());
    for (int i = 0; i < e; ++i)
      for (int j = 0; j < e; ++j) s[static_cast<size_t>(i * e + j)] += r[static_cast<size_t>(i)] * r[static_cast<size_t>(j)] / n;
  }
  Lu lu(s, e);
  std::vector<double> inv(static_cast<size_t>(e * e));
  for (int j = 0; j < e; ++j) {
    std::vector<double> unit(static_cast<size_t>(e), 0.0);
    unit[static_cast<size_t>(j)] = 1.0;
    const std::vector<double> col = lu.solve(unit);
    for (int i = 0; i < e; ++i) inv[static_cast<size_t>(i * e + j)] = col[static_cast<size_t>(i)];
  }
  return inv;
}

// n (e (1 + ln 2 pi)/2 + ln det S / 2) - sum ln|det J|, computed directly.
double outerdirectobjective(const System& sys, int n, const double* p) {
  const int e = sys.e;
  std::vector<double> s(static_cast<size_t>(e * e), 0.0);
  std::vector<double> r(static_cast<size_t>(e)), d(static_cast<size_t>(sys.nt));
  for (int t = 0; t < n; ++t) {
    sys.resid(t, p, r.data(), d.data());
    for (int i = 0; i < e; ++i)
      for (int j = 0; j < e; ++j) s[static_cast<size_t>(i * e + j)] += r[static_cast<size_t>(i)] * r[static_cast<size_t>(j)] / n;
  }
  double logjac = 0.0;
  for (int t = 0; t < n; ++t) logjac += Lu(sys.jacobian(t, p), e).logdet();
  return n * (e * kOuterHalfLog2PiE + 0.5 * Lu(s, e).logdet()) - logjac;
}

// ---------------------------------------------------------------------------
// Two equations: y1 = a1 y2 + b1 x1 + c1 + u1, y2 = a2 y1 + b2 x2 + c2 + u2,
// parameters a1 b1 c1 a2 b2 c2.
// ---------------------------------------------------------------------------
struct TwoData {
  std::vector<double> y1, y2, x1, x2;
};

TwoData twodata(int n, uint32_t seed) {
  const double a1 = 0.4, b1 = 1.5, c1 = 2.0, a2 = -0.3, b2 = 0.8, c2 = -1.0;
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  TwoData d;
  for (int t = 0; t < n; ++t) {
    const double x1 = 3.0 * nd(gen), x2 = 2.0 * nd(gen);
    const double u1 = nd(gen), u2 = 0.5 * nd(gen) + 0.3 * u1;
    const double r1 = b1 * x1 + c1 + u1, r2 = b2 * x2 + c2 + u2;
    const double det = 1.0 - a1 * a2;
    d.y1.push_back((r1 + a1 * r2) / det);
    d.y2.push_back((a2 * r1 + r2) / det);
    d.x1.push_back(x1);
    d.x2.push_back(x2);
  }
  return d;
}

System twosystem(const TwoData& d) {
  auto resid = [&d](int t, const double* p, double* r, double* drow) {
    r[0] = d.y1[t] - p[0] * d.y2[t] - p[1] * d.x1[t] - p[2];
    r[1] = d.y2[t] - p[3] * d.y1[t] - p[4] * d.x2[t] - p[5];
    const double row[6] = {-d.y2[t], -d.x1[t], -1.0, -d.y1[t], -d.x2[t], -1.0};
    std::copy(row, row + 6, drow);
  };
  auto jac = [](int, const double* p) { return std::vector<double>{1.0, -p[0], -p[3], 1.0}; };
  return System(2, 6, {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {1, 5}}, {{0, 0, 1, -1.0}, {3, 1, 0, -1.0}}, resid,
                jac);
}

// The gradient of the likelihood by central differences of the direct
// objective.
std::vector<double> fdgradient(const System& sys, int n, const double* p) {
  std::vector<double> g(static_cast<size_t>(sys.np));
  std::vector<double> q(p, p + sys.np);
  for (int i = 0; i < sys.np; ++i) {
    const double h = 1e-6 * std::max(1.0, std::fabs(p[i]));
    q[static_cast<size_t>(i)] = p[i] + h;
    const double up = outerdirectobjective(sys, n, q.data());
    q[static_cast<size_t>(i)] = p[i] - h;
    const double down = outerdirectobjective(sys, n, q.data());
    q[static_cast<size_t>(i)] = p[i];
    g[static_cast<size_t>(i)] = (up - down) / (2 * h);
  }
  return g;
}

// sum_t r_t' S^-1 z_t per parameter: the gradient the adjusted derivatives
// carry.
std::vector<double> scoregradient(const System& sys, int n, const double* p,
                                  const std::vector<std::vector<double>>& z) {
  const std::vector<double> sinv = sinverse(sys, n, p);
  std::vector<double> g(static_cast<size_t>(sys.np), 0.0);
  std::vector<double> r(static_cast<size_t>(sys.e)), d(static_cast<size_t>(sys.nt));
  for (int t = 0; t < n; ++t) {
    sys.resid(t, p, r.data(), d.data());
    for (int a = 0; a < sys.nt; ++a) {
      const int ea = sys.teq[static_cast<size_t>(a)];
      double sr = 0.0;  // (S^-1 r)_ea
      for (int j = 0; j < sys.e; ++j) sr += sinv[static_cast<size_t>(ea * sys.e + j)] * r[static_cast<size_t>(j)];
      g[static_cast<size_t>(sys.tparm[static_cast<size_t>(a)])] += sr * z[static_cast<size_t>(t)][static_cast<size_t>(a)];
    }
  }
  return g;
}

TEST(FitFimlOuter, AdjustedDerivativesCarryTheGradient) {
  struct Case {
    const char* name;
    int n;
    uint32_t seed;
    double parms[6];
  };
  const Case cases[] = {
      {"true parameters", 40, 1, {0.4, 1.5, 2.0, -0.3, 0.8, -1.0}},
      {"far from the estimates", 30, 7, {0.1, 1.0, 1.0, 0.2, 0.5, 0.0}},
      {"negative Jacobian determinant", 25, 3, {2.0, 1.2, 1.5, 1.0, 0.7, -0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoData d = twodata(c.n, c.seed);
    System sys = twosystem(d);
    sys.evaluate(c.n, c.parms);
    std::vector<std::vector<double>> z;
    sys.outer(c.n, c.parms, &z);
    const std::vector<double> want = fdgradient(sys, c.n, c.parms);
    const std::vector<double> got = scoregradient(sys, c.n, c.parms, z);
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)],
                  1e-5 * std::max(1.0, std::fabs(want[static_cast<size_t>(i)])))
          << i;
  }
}

TEST(FitFimlOuter, HessianEqualsTheReducedFormInformation) {
  // H = sum_t W_t' S^-1 W_t, W_t the residual derivatives with y1 and y2
  // replaced by their reduced-form predictions from the parameters and the
  // exogenous variables alone.
  struct Case {
    const char* name;
    int n;
    uint32_t seed;
    double parms[6];
  };
  const Case cases[] = {
      {"true parameters", 50, 2, {0.4, 1.5, 2.0, -0.3, 0.8, -1.0}},
      {"elsewhere", 35, 9, {0.7, 1.1, 0.5, 0.25, 0.6, 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoData d = twodata(c.n, c.seed);
    System sys = twosystem(d);
    const double* p = c.parms;
    sys.evaluate(c.n, p);
    std::vector<std::vector<double>> z;
    sys.outer(c.n, p, &z);
    const std::vector<double> sinv = sinverse(sys, c.n, p);
    std::vector<double> want(36, 0.0);
    const double det = 1.0 - p[0] * p[3];
    for (int t = 0; t < c.n; ++t) {
      const double k1 = p[1] * d.x1[t] + p[2], k2 = p[4] * d.x2[t] + p[5];
      const double yhat1 = (k1 + p[0] * k2) / det, yhat2 = (p[3] * k1 + k2) / det;
      const double w[2][6] = {{-yhat2, -d.x1[t], -1.0, 0, 0, 0}, {0, 0, 0, -yhat1, -d.x2[t], -1.0}};
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
          for (int e1 = 0; e1 < 2; ++e1)
            for (int e2 = 0; e2 < 2; ++e2)
              want[static_cast<size_t>(i * 6 + j)] += w[e1][i] * sinv[static_cast<size_t>(e1 * 2 + e2)] * w[e2][j];
    }
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) {
        const double wv = want[static_cast<size_t>(i * 6 + j)];
        EXPECT_NEAR(sys.h(i, j), wv, 1e-9 * (1.0 + std::fabs(wv))) << i << "," << j;
      }
    // The border row and corner of the parameter matrix are not touched.
    for (int j = 0; j <= 6; ++j) EXPECT_EQ(sys.h(6, j), 0.0);
  }
}

TEST(FitFimlOuter, RejectedObservationAddsNothing) {
  struct Case {
    const char* name;
    double a1, a2;      // a1 a2 = 1: singular Jacobian
    double rowvalue;    // first residual derivative
    int64_t refcount;   // the worker's reference used count
  };
  const Case cases[] = {
      {"singular Jacobian", 2.0, 0.5, -1.0, 4},
      {"residual derivative beyond the bound", 0.4, -0.3, 3e101, 4},
      {"missing residual derivative", 0.4, -0.3, omb::ombmissing(), 4},
      {"no reference count", 0.4, -0.3, -1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoData d = twodata(4, 5);
    System sys = twosystem(d);
    sys.m.accs[0].refcopy = c.refcount;
    const double p[6] = {c.a1, 1.5, 2.0, c.a2, 0.8, -1.0};
    sys.observe(0, p);
    sys.svec[2] = c.rowvalue;
    std::vector<double> before(sys.sxpx.size());
    for (size_t k = 0; k < before.size(); ++k) before[k] = sys.sxpx[k] = 0.25 * static_cast<double>(k);
    EXPECT_EQ(omb::fitfimlscore(&sys.m.subs[0], 1.0), 1);
    EXPECT_EQ(sys.sxpx, before);
  }
}

TEST(FitFimlOuter, BadJacobianDerivativeAddsNoBlockRow) {
  // The sums behind M: an observation with a missing or huge Jacobian
  // derivative adds to no block, even to those before the bad one.
  struct Case {
    const char* name;
    double value;
    int32_t result;
  };
  const Case cases[] = {{"regular", -1.0, 0}, {"missing", omb::ombmissing(), 1}, {"huge", 2e154, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoData d = twodata(2, 6);
    System sys = twosystem(d);
    const double p[6] = {0.4, 1.5, 2.0, -0.3, 0.8, -1.0};
    sys.observe(0, p);
    sys.prog.values[sys.djsyms[1]] = c.value;  // the block of a2, after a1's
    ASSERT_EQ(omb::fitjacfactor(&sys.m.subs[0]), 0);
    EXPECT_EQ(omb::fitfimljrows(&sys.m.subs[0]), c.result);
    if (c.result != 0) {
      for (const auto& v : sys.subvecs) EXPECT_EQ(v, std::vector<double>(2, 0.0));
      continue;
    }
    // Block of a1: entry (0, 1), value -1: -(row 1 of J^-1); of a2: entry
    // (1, 0): -(row 0 of J^-1).  J^-1 = [[1, a1], [a2, 1]] / (1 - a1 a2).
    const double det = 1.0 - p[0] * p[3];
    EXPECT_NEAR(sys.subvecs[0][0], -p[3] / det, 1e-15);
    EXPECT_NEAR(sys.subvecs[0][1], -1.0 / det, 1e-15);
    EXPECT_NEAR(sys.subvecs[1][0], -1.0 / det, 1e-15);
    EXPECT_NEAR(sys.subvecs[1][1], -p[0] / det, 1e-15);
  }
}

TEST(FitFimlOuter, WeightScalesTheProducts) {
  const TwoData d = twodata(3, 8);
  const double p[6] = {0.4, 1.5, 2.0, -0.3, 0.8, -1.0};
  System one = twosystem(d), two = twosystem(d);
  one.m.accs[0].refcopy = two.m.accs[0].refcopy = 3;
  one.observe(1, p);
  two.observe(1, p);
  ASSERT_EQ(omb::fitfimlscore(&one.m.subs[0], 1.0), 0);
  ASSERT_EQ(omb::fitfimlscore(&two.m.subs[0], 2.5), 0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) {
      const size_t k = static_cast<size_t>(omb::dlapackidx(i, j));
      EXPECT_DOUBLE_EQ(two.sxpx[k], 2.5 * one.sxpx[k]);
      EXPECT_DOUBLE_EQ(one.sxpx[k], one.sscore[static_cast<size_t>(i)] * one.sscore[static_cast<size_t>(j)]);
    }
}

// ---------------------------------------------------------------------------
// The interwar macro model (macromodel.h): the Jacobian with respect to
// (C, I, Wp) depends on a1, a3, b1 and c1 in several entries each.
// ---------------------------------------------------------------------------
using fittest::MacroObs;

TEST(FitFimlOuter, MacroModelAdjustedDerivativesCarryTheGradient) {
  const std::vector<MacroObs> data = fittest::macrodata();
  ASSERT_EQ(data.size(), 21u);
  auto resid = [&data](int t, const double* q, double* r, double* drow) {
    const MacroObs& o = data[static_cast<size_t>(t)];
    fittest::macroresid(o, q, r);
    const double row[12] = {-1, -o.p, -o.plag, -(o.wp + o.wg), -1, -o.p, -o.plag, -o.klag, -1, -o.x, -o.xlag, -o.a};
    std::copy(row, row + 12, drow);
  };
  auto jac = [](int, const double* q) { return fittest::macrojac(q); };
  std::vector<std::pair<int, int>> triples;
  for (int p = 0; p < 12; ++p) triples.emplace_back(p / 4, p);
  System sys(3, 12, triples,
             {{1, 0, 0, -1}, {1, 0, 1, -1}, {1, 0, 2, 1}, {3, 0, 2, -1}, {5, 1, 0, -1}, {5, 1, 1, -1}, {5, 1, 2, 1},
              {9, 2, 0, -1}, {9, 2, 1, -1}},
             resid, jac);
  const int n = static_cast<int>(data.size());
  for (const auto& q : {std::vector<double>{18.0, -0.2, 0.4, 0.8, 27.0, -0.8, 1.0, -0.15, 5.8, 0.23, 0.28, 0.23},
                        std::vector<double>{16.0, 0.1, 0.2, 0.7, 20.0, 0.3, 0.6, -0.1, 1.5, 0.4, 0.15, 0.13}}) {
    sys.evaluate(n, q.data());
    std::vector<std::vector<double>> z;
    sys.outer(n, q.data(), &z);
    const std::vector<double> want = fdgradient(sys, n, q.data());
    const std::vector<double> got = scoregradient(sys, n, q.data(), z);
    for (int i = 0; i < 12; ++i)
      EXPECT_NEAR(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)],
                  1e-4 * std::max(1.0, std::fabs(want[static_cast<size_t>(i)])))
          << i;
    // H is positive definite: a Cholesky factorization of the 12 x 12 matrix
    // goes through.
    std::vector<double> a(144);
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 12; ++j) a[static_cast<size_t>(i * 12 + j)] = sys.h(i, j);
    for (int k = 0; k < 12; ++k) {
      double dkk = a[static_cast<size_t>(k * 13)];
      for (int l = 0; l < k; ++l) dkk -= a[static_cast<size_t>(k * 12 + l)] * a[static_cast<size_t>(k * 12 + l)];
      ASSERT_GT(dkk, 0.0) << k;
      a[static_cast<size_t>(k * 13)] = std::sqrt(dkk);
      for (int i = k + 1; i < 12; ++i) {
        double v = a[static_cast<size_t>(i * 12 + k)];
        for (int l = 0; l < k; ++l) v -= a[static_cast<size_t>(i * 12 + l)] * a[static_cast<size_t>(k * 12 + l)];
        a[static_cast<size_t>(i * 12 + k)] = v / a[static_cast<size_t>(k * 13)];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A system nonlinear in its endogenous variables: y1 = a1 y2^2 + b1 x1 + c1,
// y2 = a2 y1 + b2 x2 + c2.  J = [[1, -2 a1 y2], [-a2, 1]] changes from one
// observation to the next; dJ(0,1)/da1 = -2 y2.
// ---------------------------------------------------------------------------
TEST(FitFimlOuter, NonlinearSystemAdjustedDerivativesCarryTheGradient) {
  std::mt19937 gen(31);
  std::normal_distribution<double> nd;
  TwoData d;
  for (int t = 0; t < 30; ++t) {
    d.x1.push_back(nd(gen));
    d.x2.push_back(nd(gen));
    d.y1.push_back(1.0 + 0.5 * nd(gen));
    d.y2.push_back(0.8 + 0.4 * nd(gen));
  }
  auto resid = [&d](int t, const double* p, double* r, double* drow) {
    r[0] = d.y1[t] - p[0] * d.y2[t] * d.y2[t] - p[1] * d.x1[t] - p[2];
    r[1] = d.y2[t] - p[3] * d.y1[t] - p[4] * d.x2[t] - p[5];
    const double row[6] = {-d.y2[t] * d.y2[t], -d.x1[t], -1.0, -d.y1[t], -d.x2[t], -1.0};
    std::copy(row, row + 6, drow);
  };
  auto jac = [&d](int t, const double* p) {
    return std::vector<double>{1.0, -2.0 * p[0] * d.y2[t], -p[3], 1.0};
  };
  auto djv = [&d](size_t k, int t, const double*) { return k == 0 ? -2.0 * d.y2[t] : -1.0; };
  System sys(2, 6, {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {1, 5}}, {{0, 0, 1, -1.0}, {3, 1, 0, -1.0}}, resid, jac,
             djv);
  for (const auto& p : {std::vector<double>{0.3, 0.5, 0.2, 0.4, -0.3, 0.1}, std::vector<double>{-0.2, 1.0, 1.1, 0.6, 0.2, -0.4}}) {
    sys.evaluate(30, p.data());
    std::vector<std::vector<double>> z;
    sys.outer(30, p.data(), &z);
    const std::vector<double> want = fdgradient(sys, 30, p.data());
    const std::vector<double> got = scoregradient(sys, 30, p.data(), z);
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)],
                  1e-5 * std::max(1.0, std::fabs(want[static_cast<size_t>(i)])))
          << i;
  }
}

// ---------------------------------------------------------------------------
// Set-up of the outer-product tables
// ---------------------------------------------------------------------------
TEST(FitFimlOuter, SetUpBuildsTheTriplesAndArrays) {
  // Two equations with 3 and 2 derivative entries over parameters 0..3
  // (parameter 1 shared); parameter 2 has two Jacobian blocks, parameter 0
  // one.  Two sub-tasks, one worker.
  struct Case {
    const char* name;
    int64_t cpsize;  // bytes of the cross-products
    bool ok;
  };
  const Case cases[] = {{"room for the products", 8 * 28, true}, {"cross-products too small", 8 * 10, false}};
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(2);
    omb::OmbThreadCtx& ctx = m.ctx;
    ctx.cpsize = c.cpsize;
    ctx.ressize = 8 * 3;
    ctx.endolist.count = 2;
    omb::FitEntry e0[3] = {{nullptr, nullptr, 0, 2}, {nullptr, nullptr, 1, 3}, {nullptr, nullptr, 2, 4}};
    omb::FitEntry e1[2] = {{nullptr, nullptr, 1, 5}, {nullptr, nullptr, 3, 6}};
    std::vector<omb::FitEqRec> recs(2);
    recs[0].entries = e0;
    recs[0].nentries = 3;
    recs[1].entries = e1;
    recs[1].nentries = 2;
    omb::FitProblem& fp = ctx.problems[omb::kProbFiml];
    fp.resfns.count = 2;
    fp.eqrecs = recs.data();
    fp.nentries = 5;
    fp.nparms = 4;
    int32_t counts[4] = {1, 0, 2, 0};
    omb::FitEqBlock blocks0[1] = {}, blocks2[2] = {};
    omb::FitEqBlock* table[4] = {blocks0, nullptr, blocks2, nullptr};
    ctx.fimlblocks = table;
    ctx.fimlblockcounts = counts;
    // pointer arrays per parameter, one pointer per block (as the block
    // tables make them)
    std::vector<double*> accp0(1), accp2(2), sub0p0(1), sub0p2(2), sub1p0(1), sub1p2(2);
    void* accblocks[4] = {accp0.data(), nullptr, accp2.data(), nullptr};
    void* sub0blocks[4] = {sub0p0.data(), nullptr, sub0p2.data(), nullptr};
    void* sub1blocks[4] = {sub1p0.data(), nullptr, sub1p2.data(), nullptr};
    m.accs[0].fimlblocks = accblocks;
    m.subs[0].fimlblocks = sub0blocks;
    m.subs[1].fimlblocks = sub1blocks;
    omb::fitfimlsetup(&ctx);
    EXPECT_EQ(m.errorflag != 0, !c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.count(omb::kFitMsgNotBuilt), 1);
      continue;
    }
    ASSERT_EQ(ctx.ntriples, 5);
    const auto* teq = static_cast<const int32_t*>(ctx.triples[0]);
    const auto* tidx = static_cast<const int32_t*>(ctx.triples[1]);
    const auto* tparm = static_cast<const int32_t*>(ctx.triples[2]);
    EXPECT_EQ(std::vector<int32_t>(teq, teq + 5), (std::vector<int32_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(std::vector<int32_t>(tidx, tidx + 5), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(std::vector<int32_t>(tparm, tparm + 5), (std::vector<int32_t>{0, 1, 2, 1, 3}));
    ASSERT_NE(m.accs[0].fimlres1, nullptr);
    ASSERT_NE(m.accs[0].fimlres2, nullptr);
    EXPECT_NE(m.accs[0].fimlres1, m.accs[0].fimlres2);
    // Every block's solved-column vector exists, holds g zeros and is its own.
    std::set<double*> seen;
    for (const auto* v : {&accp0, &accp2, &sub0p0, &sub0p2, &sub1p0, &sub1p2})
      for (double* p : *v) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0.0);
        EXPECT_EQ(p[1], 0.0);
        EXPECT_TRUE(seen.insert(p).second);
      }
    // The score vectors hold the triples and J^-1 r.
    for (int j = 0; j < 2; ++j) {
      ASSERT_NE(m.subs[static_cast<size_t>(j)].fimlvec2, nullptr);
      m.subs[static_cast<size_t>(j)].fimlvec2[5 + 2 - 1] = 1.0;  // the last element is writable
    }
  }
  ombhost::hostrecordmessages(false);
}

}  // namespace
