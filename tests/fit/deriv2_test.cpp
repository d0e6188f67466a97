// The Hessian with the residuals' second derivatives: the cross-products give
// J'S^-1 J, the 'a' matrix the sums of second derivative x residual, and the
// assembled matrix must be the exact Hessian of half the weighted sum of
// squares, here formed by central differences of the analytic gradient.
#include <algorithm>
#include <cmath>
#include <functional>

#include "../fitstat/fixture.h"
#include "fit/fit.h"

namespace fsttest {
namespace {

using omb::kProbMain;

// A residual entry: equation, parameter, dr/db(b, t).
struct Entry {
  int32_t eq;
  int32_t parm;
  std::function<double(const double*, int)> d;
};
// A second-derivative entry: equation, parameters i >= j, d2r/dbi dbj(b, t).
struct Entry2 {
  int32_t eq;
  int32_t i, j;
  std::function<double(const double*, int)> d2;
};

struct Case {
  const char* name;
  int32_t neqs, nparms, nobs;
  std::vector<double> b;
  std::vector<double> sinv;  // packed S^-1
  uint8_t single;
  std::function<double(int e, const double*, int t)> r;
  std::vector<Entry> entries;
  std::vector<Entry2> second;
};

std::vector<double> halfgradient(const Case& c, const std::vector<double>& b) {
  std::vector<double> g(c.nparms, 0.0);
  for (int t = 0; t < c.nobs; ++t)
    for (const Entry& en : c.entries)
      for (int k = 0; k < c.neqs; ++k) {
        if (c.single && k != en.eq) continue;
        g[en.parm] += en.d(b.data(), t) * c.sinv[pk(en.eq, k)] * c.r(k, b.data(), t);
      }
  return g;
}

TEST(ProgramSecondDerivatives, AssembledHessianMatchesDifferencesOfTheGradient) {
  const std::vector<double> x = {77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4};
  const std::vector<double> y = {10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82};
  auto e = [&](const double* b, int t) { return std::exp(-b[1] * x[t]); };
  const std::vector<Case> cases = {
      // y = b1 (1 - exp(-b2 x)), away from the estimates so that the
      // residual term matters
      {"exponential rise",
       1,
       2,
       8,
       {200.0, 8e-4},
       {1.0},
       0,
       [&](int, const double* b, int t) { return y[t] - b[0] * (1 - e(b, t)); },
       {{0, 0, [&](const double* b, int t) { return -(1 - e(b, t)); }},
        {0, 1, [&](const double* b, int t) { return -b[0] * x[t] * e(b, t); }}},
       {{0, 1, 0, [&](const double* b, int t) { return -x[t] * e(b, t); }},
        {0, 1, 1, [&](const double* b, int t) { return b[0] * x[t] * x[t] * e(b, t); }}}},
      // two equations sharing b1, with a cross-equation weight:
      // r0 = y - b1 (1 - exp(-b2 x)), r1 = x/10 - b1 b3 sqrt(x)
      {"system",
       2,
       3,
       8,
       {150.0, 1e-3, 0.02},
       {2.0, 0.7, 1.5},
       0,
       [&](int eq, const double* b, int t) {
         return eq == 0 ? y[t] - b[0] * (1 - e(b, t)) : x[t] / 10 - b[0] * b[2] * std::sqrt(x[t]);
       },
       {{0, 0, [&](const double* b, int t) { return -(1 - e(b, t)); }},
        {0, 1, [&](const double* b, int t) { return -b[0] * x[t] * e(b, t); }},
        {1, 0, [&](const double* b, int t) { return -b[2] * std::sqrt(x[t]); }},
        {1, 2, [&](const double* b, int t) { return -b[0] * std::sqrt(x[t]); }}},
       {{0, 1, 0, [&](const double* b, int t) { return -x[t] * e(b, t); }},
        {0, 1, 1, [&](const double* b, int t) { return b[0] * x[t] * x[t] * e(b, t); }},
        {1, 2, 0, [&](const double*, int t) { return -std::sqrt(x[t]); }}}},
  };
  for (Case c : cases) {
    for (uint8_t single : {uint8_t{0}, uint8_t{1}}) {
      if (single != 0 && c.neqs == 1) continue;
      c.single = single;
      SCOPED_TRACE(std::string(c.name) + (single ? " single-equation" : ""));
      StatModel m;
      m.method.derivmethod = 1;
      m.ctx.methodcode = 0;
      m.ctx.singleeq = single;
      ProblemSpec sp;
      sp.neqs = c.neqs;
      sp.nparms = c.nparms;
      const int32_t nent = static_cast<int32_t>(c.entries.size());
      sp.ncols = nent + c.neqs;
      for (int32_t k = 0; k < nent; ++k) {
        sp.itemeq.push_back(c.entries[k].eq);
        sp.itemcol.push_back(k);
        sp.itemparm.push_back(c.entries[k].parm);
      }
      for (int32_t q = 0; q < c.neqs; ++q) sp.rescol.push_back(nent + q);
      omb::FitProblem& p = m.problem(kProbMain, sp);
      m.ctx.curproblem = &p;
      m.smatrices(c.neqs);
      for (size_t k = 0; k < c.sinv.size(); ++k) m.ctx.s[k] = c.sinv[k];
      const int64_t ph = (c.nparms + 1) * (c.nparms + 2) / 2;
      m.ctx.phsize = 8 * ph;
      m.accs[0].pmat = m.vec(ph);
      m.accs[0].amat = m.vec(ph);
      // the 'a' matrix of the pass: one row of E residual products per entry
      const int64_t na = std::max<int64_t>(int64_t{c.neqs} * static_cast<int64_t>(c.second.size()), 1);
      m.ctx.hess2size = 8 * na;
      m.accs[0].hess2 = m.vec(na);
      m.ctx.hessparmsize = 8 * c.nparms * (c.nparms + 1) / 2;
      m.accs[0].hessparm = m.vec(c.nparms * (c.nparms + 1) / 2, 99.0);  // stale values
      // the equations' residual symbols
      std::vector<omb::ZvSymbol*> eqsyms;
      for (int32_t q = 0; q < c.neqs; ++q) eqsyms.push_back(m.sym("RESID.y" + std::to_string(q)));
      p.resfns.items = eqsyms.data();

      // the second-derivative record and the 'a' matrix of a pass at b
      const int32_t n2 = static_cast<int32_t>(c.second.size());
      std::vector<int32_t> first, second;
      std::vector<omb::ZvSymbol*> rows;
      for (const Entry2& s : c.second) {
        first.push_back(s.i);
        second.push_back(s.j);
        rows.push_back(eqsyms[s.eq]);
      }
      std::vector<double*> slotrow(n2, nullptr);
      std::vector<double**> slots(m.ctx.subcount, slotrow.data());
      omb::FitHessRec rec{c.nparms, n2, first.data(), second.data()};
      rec.vars = p.parms.items;
      rec.rows = rows.data();
      rec.slots = slots.data();
      p.hessrec = &rec;
      std::vector<std::vector<double>> obsrows;
      for (int t = 0; t < c.nobs; ++t) {
        std::vector<double> row;
        for (const Entry& en : c.entries) row.push_back(en.d(c.b.data(), t));
        for (int32_t q = 0; q < c.neqs; ++q) row.push_back(c.r(q, c.b.data(), t));
        obsrows.push_back(row);
        for (int32_t s = 0; s < n2; ++s)
          for (int32_t q = 0; q < c.neqs; ++q)
            m.accs[0].hess2[s * c.neqs + q] += c.second[s].d2(c.b.data(), t) * c.r(q, c.b.data(), t);
      }
      std::vector<double> xpx = crossproducts(obsrows);
      m.accs[0].xpx = xpx.data();
      const std::vector<double> amat(m.accs[0].hess2, m.accs[0].hess2 + na);

      omb::fstassemblegh(&m.ctx);
      const double* h = m.accs[0].pmat;

      // the gradient row is the analytic half-gradient
      const std::vector<double> g = halfgradient(c, c.b);
      for (int32_t i = 0; i < c.nparms; ++i) EXPECT_NEAR(h[pk(c.nparms, i)], g[i], 1e-10 * (1 + std::fabs(g[i])));
      // the leading block is the exact Hessian
      for (int32_t j = 0; j < c.nparms; ++j) {
        const double step = 1e-5 * std::fabs(c.b[j]);
        std::vector<double> up = c.b, down = c.b;
        up[j] += step;
        down[j] -= step;
        const std::vector<double> gu = halfgradient(c, up), gd = halfgradient(c, down);
        for (int32_t i = j; i < c.nparms; ++i) {
          const double fd = (gu[i] - gd[i]) / (2 * step);
          EXPECT_NEAR(h[pk(i, j)], fd, 1e-6 * (1 + std::fabs(fd))) << i << "," << j;
        }
      }
      // the 'a' matrix stays for the next assembly, the copy of H goes to
      // its own place, and a second assembly gives the same matrix
      for (int64_t k = 0; k < na; ++k) EXPECT_EQ(m.accs[0].hess2[k], amat[k]);
      for (int64_t k = 0; k < ph; ++k) EXPECT_EQ(m.accs[0].amat[k], h[k]);
      const std::vector<double> once(h, h + ph);
      omb::fstassemblegh(&m.ctx);
      for (int64_t k = 0; k < ph; ++k) EXPECT_EQ(h[k], once[k]);
    }
  }
}

// Without second derivatives from the program the assembly is the
// cross-product one, and the copy of H still goes to the 'a' matrix.
TEST(ProgramSecondDerivatives, OtherDerivativeMethodsIgnoreTheRecord) {
  StatModel m;
  m.method.derivmethod = 0;
  ProblemSpec sp;
  sp.nparms = 1;
  sp.ncols = 2;
  sp.itemeq = {0};
  sp.itemcol = {0};
  sp.itemparm = {0};
  sp.rescol = {1};
  omb::FitProblem& p = m.problem(kProbMain, sp);
  m.ctx.curproblem = &p;
  m.smatrices(1);
  m.ctx.s[0] = 1.0;
  m.ctx.phsize = 8 * 3;
  m.accs[0].pmat = m.vec(3);
  m.accs[0].amat = m.vec(3, 5.0);
  std::vector<double> xpx = {4.0, 2.0, 9.0};
  m.accs[0].xpx = xpx.data();
  int32_t zero = 0;
  std::vector<double*> slotrow(1, nullptr);
  std::vector<double**> slots(m.ctx.subcount, slotrow.data());
  omb::FitHessRec rec{1, 1, &zero, &zero};
  rec.vars = p.parms.items;
  rec.slots = slots.data();
  p.hessrec = &rec;
  omb::fstassemblegh(&m.ctx);
  EXPECT_EQ(m.accs[0].pmat[0], 4.0);
  EXPECT_EQ(m.accs[0].pmat[1], 2.0);
  EXPECT_EQ(m.accs[0].pmat[2], 9.0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(m.accs[0].amat[k], m.accs[0].pmat[k]);
}

}  // namespace
}  // namespace fsttest
