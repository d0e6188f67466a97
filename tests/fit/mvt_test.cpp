// The multivariate t likelihood of a two-equation regression system: the
// objective of the two passes against the density written out directly
// (log-gamma terms, log det S, the (1 + Q/nu) terms), its gradient in the
// coefficients and in nu against central differences, its limit for large
// nu (the normal full-information likelihood), and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "fitstat/fitstat.h"
#include "fixture.h"
#include "standins.h"
#include "sparse/solver/spssolver.h"

namespace {

using fittest::ValueProgram;
using fittest::DenseSolver;
using fittest::FitModel;

// (1 + ln 2 pi) / 2, the constant that one equation contributes per observation to the normal
// likelihood evaluated at its own S.
constexpr double kMvtHalfLog2PiE = 1.4189385332046727;

// y1 = b0 + b1 x1 + u1, y2 = b2 + b3 x2 + u2 with t-distributed errors;
// parameters b0 b1 b2 b3 nu.
struct MvtData {
  std::vector<double> y1, y2, x1, x2, w;
  int n() const { return static_cast<int>(y1.size()); }
};

// Draws n observations around the coefficients 1, 0.5, -2 and 1.2. The generator is seeded by the
// caller, so a test sees the same sample on each run. With n = 0 the vectors stay empty, which the
// failure test uses.
MvtData mvtmakedata(int n, uint32_t seed, double nu) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  std::chi_squared_distribution<double> chi(nu);
  MvtData d;
  for (int t = 0; t < n; ++t) {
    const double x1 = 2.0 * nd(gen), x2 = nd(gen) + 1.0;
    // One chi-square draw scales both errors of an observation. That shared factor makes the pair
    // bivariate t; two separate draws would give a different distribution.
    const double scale = std::sqrt(nu / chi(gen));
    // The weights 0.6 and 0.8 keep e2 at unit variance, since 0.36 + 0.64 = 1, and give it
    // correlation 0.6 with e1.
    const double e1 = nd(gen), e2 = 0.6 * e1 + 0.8 * nd(gen);
    d.x1.push_back(x1);
    d.x2.push_back(x2);
    d.y1.push_back(1.0 + 0.5 * x1 + scale * 1.5 * e1);
    d.y2.push_back(-2.0 + 1.2 * x2 + scale * 0.7 * e2);
    // Weights cycle through 1, 1.25 and 1.5 and are read only when a test asks for weighting.
    d.w.push_back(1.0 + 0.25 * (t % 3));
  }
  return d;
}

void mvtresiduals(const MvtData& d, const double* p, int t, double* u) {
  u[0] = d.y1[t] - p[0] - p[1] * d.x1[t];
  u[1] = d.y2[t] - p[2] - p[3] * d.x2[t];
}

// The negative log-likelihood written out: scale matrix S = sum w u u' / n.
double direct(const MvtData& d, const double* p, bool weighted) {
  // Two loops are needed: S must be complete before the quadratic forms can be evaluated. S is
  // divided by the number of observations, not by the sum of the weights.
  const int n = d.n();
  const double nu = p[4];
  double s11 = 0, s12 = 0, s22 = 0;
  for (int t = 0; t < n; ++t) {
    double u[2];
    mvtresiduals(d, p, t, u);
    const double w = weighted ? d.w[t] : 1.0;
    s11 += w * u[0] * u[0] / n;
    s12 += w * u[0] * u[1] / n;
    s22 += w * u[1] * u[1] / n;
  }
  const double det = s11 * s22 - s12 * s12;
  double sum = 0.0, lw = 0.0;
  for (int t = 0; t < n; ++t) {
    double u[2];
    mvtresiduals(d, p, t, u);
    const double w = weighted ? d.w[t] : 1.0;
    // w u' S^-1 u, with the inverse of the 2 by 2 matrix written out through its determinant.
    const double q = w * (s22 * u[0] * u[0] - 2 * s12 * u[0] * u[1] + s11 * u[1] * u[1]) / det;
    // log1p keeps precision when q / nu is tiny, as in the runs with nu up to 1e7.
    sum += std::log1p(q / nu);
    // A weight scales both residuals by sqrt(w), which multiplies the density by w. The sum of ln
    // w is therefore taken off the negative log-likelihood at the end.
    lw += std::log(w);
  }
  return n * (std::log(M_PI * nu) - std::lgamma((nu + 2) / 2) + std::lgamma(nu / 2)) + 0.5 * n * std::log(det) +
         0.5 * (nu + 2) * sum - lw;
}

// Tables of the t likelihood built by hand over the given sub-tasks; the
// values are read from the fixture's own slots.
struct MvtModel {
  // kC is the length of one value row: two residuals followed by four derivatives. kP is one more
  // than kQ because nu is a parameter without a derivative column.
  static constexpr int kM = 2, kQ = 4, kP = 5, kC = kM + kQ;
  FitModel m;
  omb::FstMvt mv{};
  std::vector<omb::FstMvtSub> subs;
  omb::FstMvtWork work{};
  // Pairs of equation and parameter, one for each derivative column in column order: b0 and b1
  // belong to equation 0, b2 and b3 to equation 1.
  omb::FstMvtEntry entries[kQ] = {{0, 0}, {0, 1}, {1, 2}, {1, 3}};
  std::vector<std::vector<double>> values;  // per sub-task: the c values
  // These point into values, so observations must be written into the existing vectors; resizing
  // one would leave the sub-tasks with stale addresses.
  std::vector<std::vector<double*>> addrs;
  std::vector<std::vector<double>> rows, gwork, tt, grad;
  double nu = 5.0;
  std::vector<double> wxpx, wscratch, stdevs, rcopy, sinv, wtt, ww, likgrad;
  // Column names of the accumulators: NRESID.Y1, NRESID.Y2 (role 2), then
  // the derivative columns D0 ... (role 0).
  std::vector<std::string> colnames;
  std::vector<omb::FstColName> colnamedesc;
  std::vector<uint8_t> roles;

  explicit MvtModel(uint32_t nsub, bool nufree = true) : m(nsub), subs(nsub) {
    mv.m = kM;
    mv.q = kQ;
    mv.nparms = kP;
    // Parameter 4 is nu. The index -1 marks the degrees of freedom as fixed, and no gradient is
    // formed for them.
    mv.nuindex = nufree ? 4 : -1;
    mv.entries = entries;
    mv.subs = subs.data();
    mv.works = &work;
    // Lengths of packed triangles: 6 * 7 / 2 = 21 for all columns and 2 * 3 / 2 = 3 for the
    // residuals.
    const size_t pc = kC * (kC + 1) / 2, pm = kM * (kM + 1) / 2;
    values.assign(nsub, std::vector<double>(kC));
    addrs.assign(nsub, std::vector<double*>(kC));
    rows.assign(nsub, std::vector<double>(kC));
    gwork.assign(nsub, std::vector<double>(kP));
    tt.assign(nsub, std::vector<double>(pm));
    grad.assign(nsub, std::vector<double>(kP));
    for (uint32_t s = 0; s < nsub; ++s) {
      for (int i = 0; i < kC; ++i) addrs[s][static_cast<size_t>(i)] = &values[s][static_cast<size_t>(i)];
      subs[s].vals = addrs[s].data();
      // The sub-tasks share the address of the member nu, so one assignment before a run reaches
      // them all. Because of such pointers into itself, the model must stay where it was
      // constructed.
      subs[s].nu = &nu;
      subs[s].row = rows[s].data();
      subs[s].gwork = gwork[s].data();
      subs[s].tt = tt[s].data();
      subs[s].grad = grad[s].data();
      m.subs[s].weight = 1.0;
    }
    wxpx.assign(pc, 0.0);
    wscratch.assign(pc, 0.0);
    work.scratch = wscratch.data();
    stdevs.assign(kM, 0.0);
    rcopy.assign(pm, 0.0);
    sinv.assign(pm, 0.0);
    wtt.assign(pm, 0.0);
    ww.assign(pm, 0.0);
    work.xpx = wxpx.data();
    work.stdevs = stdevs.data();
    work.rcopy = rcopy.data();
    work.sinv = sinv.data();
    work.tt = wtt.data();
    work.w = ww.data();
    // One slot more than the parameters: the last one receives the absolute value of the
    // objective.
    likgrad.assign(kP + 1, 0.0);
    m.accs[0].likgrad = likgrad.data();
    m.ctx.mvt = &mv;
    m.run.singulartol = 1e-12;
    accumulators(kM, kQ);
  }

  // Each sub-task's accumulator over m residual and q derivative columns,
  // with its maps, as the set-up makes them.
  void accumulators(int mm, int qq) {
    // Can be called again with other dimensions, as the one-equation test does, and then replaces
    // the accumulators and maps of each sub-task. It is a void function because ASSERT_NE returns
    // from the function that contains it.
    colnames.clear();
    for (int i = 0; i < mm; ++i) colnames.push_back("NRESID.Y" + std::to_string(i + 1));
    for (int k = 0; k < qq; ++k) colnames.push_back("D" + std::to_string(k));
    colnamedesc.clear();
    // The descriptors keep pointers to the characters of colnames, so all names must be in place
    // first; a string moved by a growing vector could change its address.
    for (const std::string& n : colnames) colnamedesc.push_back({0, static_cast<int16_t>(n.size()), n.data()});
    roles.assign(static_cast<size_t>(mm + qq), omb::kFstRoleOptional);
    std::fill(roles.begin(), roles.begin() + mm, omb::kFstRoleCross);
    auto* pool = static_cast<omb::ZvPool*>(m.model.pool);
    for (auto& sub : subs) {
      sub.sscp = omb::fstsscpnew(pool, colnamedesc.data(), mm + qq, roles.data(), 0);
      ASSERT_NE(sub.sscp, nullptr);
      // allmap covers the residual and derivative columns and residmap the residuals alone, both
      // over the same accumulator.
      sub.allmap = omb::fstnamemap(sub.sscp, colnamedesc.data(), mm + qq, nullptr, 0);
      sub.residmap = omb::fstnamemap(sub.sscp, colnamedesc.data(), mm, nullptr, 0);
      ASSERT_NE(sub.allmap, nullptr);
    }
  }

  // Both passes by hand; observation t goes to sub-task t mod (sub-tasks)
  // or, with split, the first half to sub-task 0 and the rest to 1.
  double evaluate(const MvtData& d, const double* p, bool weighted = false, bool split = false) {
    // nu has to be set before fstmvtbegin, which rejects values that are not positive. The calls
    // then run begin, first pass, middle, second pass, end. A failure in begin or middle stops the
    // evaluation, and the objective already stored is returned.
    nu = p[4];
    if (omb::fstmvtbegin(&m.ctx) != 0) return m.accs[0].objective;
    int64_t used = 0;
    for (int pass = 0; pass < 2; ++pass) {
      // Restarted in each pass, because fstmvtmiddle and fstmvtend each take the count of the pass
      // just finished, and the second pass can drop observations the first one used.
      used = 0;
      for (int t = 0; t < d.n(); ++t) {
        // Without split, sub-task 0 gets everything. With split the model needs at least two
        // sub-tasks: for 26 observations, 0 to 12 go to the first and 13 to 25 to the second.
        const size_t s = split ? (t < d.n() / 2 ? 0 : 1) : 0;
        double u[2];
        mvtresiduals(d, p, t, u);
        // The residuals, then their derivatives with respect to b0, b1, b2 and b3, in the order of
        // entries. u1 = y1 - b0 - b1 x1 gives -1 and -x1.
        const double v[kC] = {u[0], u[1], -1.0, -d.x1[t], -1.0, -d.x2[t]};
        std::copy(v, v + kC, values[s].begin());
        m.subs[s].weight = weighted ? d.w[t] : 1.0;
        // A return of 0 means the observation was used.
        if (omb::fitaccumlik(&m.subs[s], 't') == 0) ++used;
      }
      if (pass == 0 && omb::fstmvtmiddle(&m.ctx, used) != 0) return m.accs[0].objective;
    }
    omb::fstmvtend(&m.ctx, used);
    return m.accs[0].objective;
  }
};

// Compares the two-pass objective with the written-out density at points both at and away from the
// coefficients behind the data. The samples are drawn with 4 degrees of freedom whatever nu the
// case evaluates, since the formula must agree at any point and not just at the optimum.
TEST(FitMvt, ObjectiveAgainstTheDensityWrittenOut) {
  struct Case {
    const char* name;
    uint32_t seed;
    double p[5];
    bool weighted;
  };
  const Case cases[] = {
      {"true coefficients, nu 5", 1, {1.0, 0.5, -2.0, 1.2, 5.0}, false},
      {"elsewhere, nu 2.5", 2, {0.3, 0.9, -1.0, 0.4, 2.5}, false},
      {"heavy tails, nu 0.8", 3, {1.2, 0.4, -2.5, 1.5, 0.8}, false},
      {"weighted observations", 4, {1.0, 0.5, -2.0, 1.2, 7.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MvtData d = mvtmakedata(30, c.seed, 4.0);
    MvtModel mt(1);
    const double got = mt.evaluate(d, c.p, c.weighted);
    const double want = direct(d, c.p, c.weighted);
    EXPECT_NEAR(got, want, 1e-10 * std::fabs(want));
    EXPECT_EQ(mt.likgrad[5], std::fabs(got));
    // S kept as correlations and standard deviations.
    EXPECT_NEAR(mt.rcopy[0], 1.0, 1e-14);
    // In the packed 2 by 2 triangle, elements 0 and 2 are the diagonal and element 1 is the
    // correlation.
    EXPECT_NEAR(mt.rcopy[2], 1.0, 1e-14);
    EXPECT_LT(std::fabs(mt.rcopy[1]), 1.0);
  }
}

// The differences are taken on the written-out density, which recomputes S at each shifted point.
// The analytic gradient must therefore include the effect of the coefficients on S, not just the
// direct effect through the residuals.
TEST(FitMvt, GradientMatchesCentralDifferences) {
  struct Case {
    const char* name;
    uint32_t seed;
    double p[5];
    bool weighted;
  };
  const Case cases[] = {
      {"nu 5", 5, {0.8, 0.6, -1.7, 1.0, 5.0}, false},
      {"nu 1.5", 6, {1.1, 0.45, -2.2, 1.3, 1.5}, false},
      {"weighted", 7, {0.9, 0.55, -2.1, 1.1, 3.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MvtData d = mvtmakedata(40, c.seed, 3.0);
    MvtModel mt(1);
    mt.evaluate(d, c.p, c.weighted);
    // likgrad has a sixth slot for the objective's size, so just the five derivatives are copied.
    const std::vector<double> got(mt.likgrad.begin(), mt.likgrad.begin() + 5);
    double norm = 0.0;
    for (int i = 0; i < 5; ++i) {
      double pp[5], pm[5];
      std::copy(c.p, c.p + 5, pp);
      std::copy(c.p, c.p + 5, pm);
      // The step grows with the parameter but never falls below 1e-6: for nu = 5 it is 5e-6.
      const double h = 1e-6 * std::max(1.0, std::fabs(c.p[i]));
      pp[i] += h;
      pm[i] -= h;
      const double fd = (direct(d, pp, c.weighted) - direct(d, pm, c.weighted)) / (2 * h);
      EXPECT_NEAR(got[static_cast<size_t>(i)], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << i;
      norm += got[static_cast<size_t>(i)] * got[static_cast<size_t>(i)];
    }
    // The stored norm is the Euclidean length over all five derivatives, the one for nu included.
    EXPECT_NEAR(mt.m.accs[0].gradnorm, std::sqrt(norm), 1e-12 * std::sqrt(norm));
  }
}

// Fixing nu must change nothing but its own derivative. Both models do the same arithmetic on the
// same data, so the objective and the coefficient derivatives are compared for exact equality.
TEST(FitMvt, FixedDegreesOfFreedomGetNoGradient) {
  const MvtData d = mvtmakedata(25, 8, 4.0);
  const double p[5] = {1.0, 0.5, -2.0, 1.2, 4.0};
  MvtModel fixed(1, false), free(1, true);
  const double f1 = fixed.evaluate(d, p), f2 = free.evaluate(d, p);
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(fixed.likgrad[4], 0.0);
  EXPECT_NE(free.likgrad[4], 0.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fixed.likgrad[static_cast<size_t>(i)], free.likgrad[static_cast<size_t>(i)]);
}

TEST(FitMvt, LargeDegreesOfFreedomApproachTheNormalLikelihood) {
  const MvtData d = mvtmakedata(30, 9, 6.0);
  double p[5] = {1.0, 0.5, -2.0, 1.2, 0.0};
  // The normal full-information value at S: n (m (1 + ln 2 pi)/2 + ln det S / 2).
  double s[3] = {0, 0, 0};
  for (int t = 0; t < d.n(); ++t) {
    double u[2];
    mvtresiduals(d, p, t, u);
    s[0] += u[0] * u[0] / d.n();
    s[1] += u[0] * u[1] / d.n();
    s[2] += u[1] * u[1] / d.n();
  }
  // At its own S the quadratic forms sum to n * m, which leaves just the constant and the
  // determinant. Here m is 2, hence twice the constant per observation.
  const double normal = d.n() * (2 * kMvtHalfLog2PiE + 0.5 * std::log(s[0] * s[2] - s[1] * s[1]));
  // Starts at infinity so that the first gap passes; after that, each gap must be smaller than the
  // one before it.
  double previous = INFINITY;
  for (double nu : {10.0, 1e3, 1e5, 1e7}) {
    SCOPED_TRACE(nu);
    p[4] = nu;
    MvtModel mt(1);
    const double gap = std::fabs(mt.evaluate(d, p) - normal);
    EXPECT_LT(gap, previous);
    previous = gap;
  }
  // previous now holds the gap at nu = 1e7, which must be small as well as shrinking.
  EXPECT_LT(previous, 1e-5 * std::fabs(normal));
}

// Splitting the data changes the order of the additions, so the results may differ by rounding and
// are compared with small relative tolerances, not for equality.
TEST(FitMvt, ObservationsDealtToTwoSubTasksGiveTheSameEvaluation) {
  const MvtData d = mvtmakedata(26, 10, 4.0);
  const double p[5] = {0.9, 0.52, -1.9, 1.15, 3.5};
  MvtModel one(1), two(2);
  const double f1 = one.evaluate(d, p);
  const double f2 = two.evaluate(d, p, false, true);
  EXPECT_NEAR(f2, f1, 1e-12 * std::fabs(f1));
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(two.likgrad[static_cast<size_t>(i)], one.likgrad[static_cast<size_t>(i)],
                1e-10 * (1 + std::fabs(one.likgrad[static_cast<size_t>(i)])));
}

TEST(FitMvt, FailuresGiveTheLargestDouble) {
  struct Case {
    const char* name;
    double nu;
    bool nodata;
    bool collinear;  // the second residual a multiple of the first: R singular
  };
  const Case cases[] = {
      {"nu zero", 0.0, false, false},
      {"nu negative", -2.0, false, false},
      {"no observations", 4.0, true, false},
      {"singular correlation", 4.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvtData d = mvtmakedata(c.nodata ? 0 : 12, 11, 4.0);
    // The second equation becomes a copy of the first. The parameter vector below repeats 1 and
    // 0.5 for both, so the two residuals are equal at every observation and their correlation is
    // exactly one.
    if (c.collinear)
      for (int t = 0; t < d.n(); ++t) {
        d.x2[t] = d.x1[t];
        d.y2[t] = d.y1[t];
      }
    const double p[5] = {1.0, 0.5, 1.0, 0.5, c.nu};
    MvtModel mt(1);
    // evaluate returns the objective at whichever step fails: begin for a bad nu, or a later step
    // when there are no data or R is singular.
    EXPECT_EQ(mt.evaluate(d, p), DBL_MAX);
  }
}

// No t tables are attached to this context, so the pass must report the error through the flag and
// one message as well as set the objective.
TEST(FitMvt, PassWithoutTablesIsAnError) {
  ombhost::hostrecordmessages(true);
  FitModel m(1);
  omb::fstlikpass(&m.ctx);
  EXPECT_EQ(m.accs[0].objective, DBL_MAX);
  EXPECT_NE(m.errorflag, 0);
  EXPECT_EQ(m.count(omb::kFitMsgNotBuilt), 1);
  ombhost::hostrecordmessages(false);
}

TEST(FitMvt, OneEquationHasNoCorrelationTerm) {
  // m = 1: R = (1), the objective is the univariate t with scale s.
  const MvtData d = mvtmakedata(20, 12, 4.0);
  // The two-equation model is cut down by overwriting its dimensions. The first two entries belong
  // to equation 0 and stay valid, and nu moves to parameter 2, behind the two coefficients. The
  // accumulators must be rebuilt, since their columns were made for two residuals and four
  // derivatives.
  MvtModel mt(1);
  mt.mv.m = 1;
  mt.mv.q = 2;
  mt.mv.nparms = 3;
  mt.mv.nuindex = 2;
  mt.accumulators(1, 2);
  mt.nu = 4.5;
  ASSERT_EQ(omb::fstmvtbegin(&mt.m.ctx), 0);
  int64_t used = 0;
  for (int pass = 0; pass < 2; ++pass) {
    used = 0;
    for (int t = 0; t < d.n(); ++t) {
      const double v[3] = {d.y1[t] - 1.0 - 0.5 * d.x1[t], -1.0, -d.x1[t]};
      std::copy(v, v + 3, mt.values[0].begin());
      used += omb::fitaccumlik(&mt.m.subs[0], 't') == 0;
    }
    if (pass == 0) { ASSERT_EQ(omb::fstmvtmiddle(&mt.m.ctx, used), 0); }
  }
  ASSERT_EQ(omb::fstmvtend(&mt.m.ctx, used), 0);
  // R is the single number 1, whose logarithm is exactly 0.
  EXPECT_EQ(mt.work.logdetr, 0.0);
  double s2 = 0.0;
  for (int t = 0; t < d.n(); ++t) s2 += std::pow(d.y1[t] - 1.0 - 0.5 * d.x1[t], 2) / d.n();
  double want = 0.0;
  const double nu = 4.5;
  for (int t = 0; t < d.n(); ++t) {
    const double z2 = std::pow(d.y1[t] - 1.0 - 0.5 * d.x1[t], 2) / s2;
    // Subtracts the logarithm of the univariate t density with scale s, so want is a negative
    // log-likelihood like the objective.
    want -= std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5 * std::log(M_PI * nu * s2) -
            (nu + 1) / 2 * std::log1p(z2 / nu);
  }
  EXPECT_NEAR(mt.m.accs[0].objective, want, 1e-10 * std::fabs(want));
}

// ---------------------------------------------------------------------------
// A simultaneous system with t errors: y1 = a1 y2 + b1 x1 + u1,
// y2 = a2 y1 + b2 x2 + u2, parameters a1 b1 a2 b2 nu.  The likelihood of
// y carries -ln|det J| per observation, J = [[1, -a1], [-a2, 1]].
// ---------------------------------------------------------------------------


struct SimData {
  std::vector<double> y1, y2, x1, x2;
};

// Draws the errors first and then solves the two equations for y1 and y2, since each variable
// appears in the other's equation.
SimData simdata(int n, uint32_t seed) {
  const double a1 = 0.4, b1 = 1.5, a2 = -0.3, b2 = 0.8, nu = 4.0;
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  std::chi_squared_distribution<double> chi(nu);
  SimData d;
  for (int t = 0; t < n; ++t) {
    const double x1 = 3.0 * nd(gen), x2 = 2.0 * nd(gen);
    const double scale = std::sqrt(nu / chi(gen));
    // u1 / scale recovers the normal draw behind u1, so the two errors are correlated before the
    // common scale is applied.
    const double u1 = scale * nd(gen), u2 = scale * (0.5 * nd(gen) + 0.3 * u1 / scale);
    const double r1 = b1 * x1 + u1, r2 = b2 * x2 + u2;
    const double det = 1.0 - a1 * a2;
    // The solution of the system: substituting one equation into the other gives y1 = (r1 + a1 r2)
    // / (1 - a1 a2). With 0.4 and -0.3 the divisor is 1.12.
    d.y1.push_back((r1 + a1 * r2) / det);
    d.y2.push_back((a2 * r1 + r2) / det);
    d.x1.push_back(x1);
    d.x2.push_back(x2);
  }
  return d;
}

void simresid(const SimData& d, const double* p, int t, double* u) {
  u[0] = d.y1[t] - p[0] * d.y2[t] - p[1] * d.x1[t];
  u[1] = d.y2[t] - p[2] * d.y1[t] - p[3] * d.x2[t];
}

double simdirect(const SimData& d, const double* p) {
  const int n = static_cast<int>(d.y1.size());
  const double nu = p[4];
  double s11 = 0, s12 = 0, s22 = 0;
  for (int t = 0; t < n; ++t) {
    double u[2];
    simresid(d, p, t, u);
    s11 += u[0] * u[0] / n;
    s12 += u[0] * u[1] / n;
    s22 += u[1] * u[1] / n;
  }
  const double det = s11 * s22 - s12 * s12;
  double sum = 0.0;
  for (int t = 0; t < n; ++t) {
    double u[2];
    simresid(d, p, t, u);
    sum += std::log1p((s22 * u[0] * u[0] - 2 * s12 * u[0] * u[1] + s11 * u[1] * u[1]) / det / nu);
  }
  // The Jacobian does not depend on the observation, so its logarithm enters n times. The absolute
  // value matters because 1 - a1 a2 can be negative.
  return n * (std::log(M_PI * nu) - std::lgamma((nu + 2) / 2) + std::lgamma(nu / 2)) + 0.5 * n * std::log(det) +
         0.5 * (nu + 2) * sum - n * std::log(std::fabs(1.0 - p[0] * p[2]));
}

// Extends the regression model with what the Jacobian term needs: a pattern, a solver, a program
// that supplies the entry values, and tables of the entries' derivatives by parameter.
struct SimModel : MvtModel {
  fittest::Symbols syms;
  ValueProgram prog;
  DenseSolver solver;
  omb::ZvSymbol* jac[4];
  omb::ZvSymbol* djac[2];
  // J is listed in full, row by row. This rows hides the member of the same name in MvtModel,
  // whose pointers were already handed out by the base constructor.
  uint32_t rows[4] = {0, 0, 1, 1}, cols[4] = {0, 1, 0, 1};
  omb::FitPattern pattern{};
  int32_t blockrows[2] = {0, 1};
  uint64_t blockitems[2];
  omb::FitEqBlock blocks[2];
  // One slot per parameter. Only a1 (0) and a2 (2) appear in J, so the other slots stay null with
  // a count of 0.
  omb::FitEqBlock* blocktable[5] = {};
  int32_t blockcounts[5] = {1, 0, 1, 0, 0};
  std::vector<double> fimlwork = std::vector<double>(16);

  SimModel() : MvtModel(1) {
    omb::OmbThreadCtx& ctx = m.ctx;
    m.model.program = &prog.table;
    ctx.noprint = 1;
    const char* jn[4] = {"j11", "j12", "j21", "j22"};
    for (int k = 0; k < 4; ++k) jac[k] = syms.make(jn[k]);
    djac[0] = syms.make("dj12_a1");
    djac[1] = syms.make("dj21_a2");
    pattern.entries.count = 4;
    pattern.entries.items = jac;
    pattern.rowindex = rows;
    pattern.colindex = cols;
    ctx.jacpattern = &pattern;
    solver.pattern = &pattern;
    for (int k = 0; k < 2; ++k) {
      blockitems[k] = reinterpret_cast<uint64_t>(djac[k]);
      // The entries of J are -a1 and -a2, so both derivatives are the constant -1 and can be set
      // once here.
      prog.values[djac[k]] = -1.0;
    }
    // Block 0 says that a1 affects Jacobian entry 1, which lies in residual row 0; block 1 says
    // that a2 affects entry 2 in row 1.
    blocks[0] = {1, &blockrows[0], 1, &blockitems[0]};
    blocks[1] = {2, &blockrows[1], 1, &blockitems[1]};
    blocktable[0] = &blocks[0];
    blocktable[2] = &blocks[1];
    ctx.fimlblocks = blocktable;
    ctx.fimlblockcounts = blockcounts;
    ctx.endolist.count = 2;
    ctx.problems[omb::kProbFiml].resfns.count = 2;
    ctx.problems[omb::kProbFiml].nparms = 5;
    m.subs[0].solver = &solver.head;
    m.subs[0].fimlwork = fimlwork.data();
    m.subs[0].jacscale = 1.0;
  }

  double run(const SimData& d, const double* p) {
    nu = p[4];
    // J holds nothing but parameters, so its values are set once per run and serve all
    // observations in both passes.
    prog.values[jac[0]] = 1.0;
    prog.values[jac[1]] = -p[0];
    prog.values[jac[2]] = -p[2];
    prog.values[jac[3]] = 1.0;
    if (omb::fstmvtbegin(&m.ctx) != 0) return m.accs[0].objective;
    int64_t used = 0;
    for (int pass = 0; pass < 2; ++pass) {
      used = 0;
      for (size_t t = 0; t < d.y1.size(); ++t) {
        double u[2];
        simresid(d, p, static_cast<int>(t), u);
        // The derivatives for a1, b1, a2 and b2. The endogenous variables appear as regressors, so
        // -y2 stands first for equation 0 and -y1 first for equation 1.
        const double v[kC] = {u[0], u[1], -d.y2[t], -d.x1[t], -d.y1[t], -d.x2[t]};
        std::copy(v, v + kC, values[0].begin());
        if (omb::fitaccumlik(&m.subs[0], 't') == 0) ++used;
      }
      if (pass == 0 && omb::fstmvtmiddle(&m.ctx, used) != 0) return m.accs[0].objective;
    }
    omb::fstmvtend(&m.ctx, used);
    return m.accs[0].objective;
  }
};

TEST(FitMvt, SimultaneousSystemCarriesTheJacobian) {
  const SimData d = simdata(35, 21);
  // The three points give determinants 1.12, 0.98 and -1. The last one checks that the absolute
  // value is used and that the gradient holds on the negative side too.
  for (const auto& p : {std::vector<double>{0.4, 1.5, -0.3, 0.8, 4.0}, std::vector<double>{0.1, 1.2, 0.2, 0.6, 2.0},
                        std::vector<double>{2.0, 1.1, 1.0, 0.7, 6.0}}) {
    SCOPED_TRACE(p[0]);
    SimModel sm;
    const double got = sm.run(d, p.data());
    const double want = simdirect(d, p.data());
    EXPECT_NEAR(got, want, 1e-10 * std::fabs(want));
    for (int i = 0; i < 5; ++i) {
      std::vector<double> pp = p, pm = p;
      const double h = 1e-6 * std::max(1.0, std::fabs(p[static_cast<size_t>(i)]));
      pp[static_cast<size_t>(i)] += h;
      pm[static_cast<size_t>(i)] -= h;
      const double fd = (simdirect(d, pp.data()) - simdirect(d, pm.data())) / (2 * h);
      EXPECT_NEAR(sm.likgrad[static_cast<size_t>(i)], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << i;
    }
  }
}

TEST(FitMvt, SingularJacobianDropsTheObservationInTheSecondPass) {
  // a1 a2 = 1: every observation fails the Jacobian in the second pass, so
  // the evaluation has no observations.
  const SimData d = simdata(10, 22);
  // a1 a2 = 2 * 0.5 = 1, so the determinant 1 - a1 a2 is exactly zero.
  const double p[5] = {2.0, 1.5, 0.5, 0.8, 4.0};
  SimModel sm;
  EXPECT_EQ(sm.run(d, p), DBL_MAX);
  EXPECT_EQ(sm.subs[0].sums[0], 0.0);
  EXPECT_EQ(sm.subs[0].sums[2], 0.0);
}

// ---------------------------------------------------------------------------
// Set-up: NRESID. pairing, entries and the degrees-of-freedom position.
// ---------------------------------------------------------------------------
struct NamedProgram {
  // Must stay the first member: the lookup receives the address of the table and casts it back to
  // the whole record.
  omb::ZvProgram table{};
  std::map<std::string, omb::ZvSymbol*> symbols;
  std::vector<std::string> asked;
  NamedProgram() {
    table.findprefixed = [](omb::ZvProgram* p, const char* prefix, int64_t plen, const char* name, int64_t nlen,
                            int64_t) -> omb::ZvSymbol* {
      auto* self = reinterpret_cast<NamedProgram*>(p);
      const std::string full = std::string(prefix, static_cast<size_t>(plen)) + std::string(name, static_cast<size_t>(nlen));
      // The name is logged before the lookup, so failed requests are recorded too. The test relies
      // on this to see where the set-up stopped.
      self->asked.push_back(full);
      const auto it = self->symbols.find(full);
      return it != self->symbols.end() ? it->second : nullptr;
    };
  }
};

// Runs the set-up on a derivative pattern and checks the names it looks up and the entries it
// keeps. The equation's name is cut after its first dot, so b.c.y2 becomes NRESID.c.y2. The call
// returns 0 even when a variable is missing; the unset tables are what show that.
TEST(FitMvt, SetUpPairsEquationsWithTheirStandardisedResiduals) {
  struct Case {
    const char* name;
    std::vector<std::string> eqvars;
    std::vector<std::string> nresid;   // symbols the program has
    std::vector<std::string> asked;    // names looked up, in order
    bool made;
    bool nufree;
  };
  const Case cases[] = {
      {"plain names, nu estimated", {"y1", "y2"}, {"NRESID.y1", "NRESID.y2"}, {"NRESID.y1", "NRESID.y2"}, true, true},
      {"the part after the first dot", {"a.y1", "b.c.y2"}, {"NRESID.y1", "NRESID.c.y2"},
       {"NRESID.y1", "NRESID.c.y2"}, true, false},
      {"a missing variable ends the set-up", {"y1", "y2"}, {"NRESID.y2"}, {"NRESID.y1"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel fm(1);
    fittest::Symbols syms;
    NamedProgram prog;
    fm.model.program = &prog.table;
    for (const std::string& n : c.nresid) prog.symbols[n] = syms.make(n);
    std::vector<omb::ZvSymbol*> eqs;
    for (const std::string& n : c.eqvars) eqs.push_back(syms.make(n));
    omb::ZvSymbol* parms[3] = {syms.make("b1"), syms.make("b2"), syms.make("nu")};
    fm.ctx.problems[omb::kProbMain].resfns = {static_cast<uint32_t>(eqs.size()), 0, eqs.data(), eqs.size()};
    omb::FitProblem& fp = fm.ctx.problems[omb::kProbFiml];
    // The array always holds nu, but a count of 2 hides it from the problem. likparm still points
    // at nu in that case, and the set-up must answer with index -1.
    fp.parms = {c.nufree ? 3u : 2u, 0, parms, 3};
    fp.nparms = c.nufree ? 3 : 2;
    fm.ctx.likparm = parms[2];
    // d: rows the NRESID. symbols (and one foreign row), columns b1 b2 and
    // a symbol outside the parameters; entries given out of equation order.
    std::vector<omb::ZvSymbol*> rows;
    for (const std::string& n : c.nresid) rows.push_back(prog.symbols[n]);
    omb::ZvSymbol* foreign = syms.make("other");
    rows.push_back(foreign);
    omb::ZvSymbol* cols[3] = {parms[0], parms[1], syms.make("x")};
    omb::ZvSymbol* derivs[4] = {syms.make("d21"), syms.make("d11"), syms.make("dforeign"), syms.make("dx")};
    const uint32_t last = static_cast<uint32_t>(rows.size() - 1);
    // Derivative 0 belongs to equation 1 and b2, derivative 1 to equation 0 and b1. The third lies
    // in the foreign row and the fourth in the column of x, so two of the four remain.
    uint32_t rowindex[4] = {1, 0, last, 0}, colindex[4] = {1, 0, 0, 2};
    omb::FitPattern d{};
    d.rows = {static_cast<uint32_t>(rows.size()), 0, rows.data(), rows.size()};
    d.cols = {3, 0, cols, 3};
    d.entries = {4, 0, derivs, 4};
    d.rowindex = rowindex;
    d.colindex = colindex;
    EXPECT_EQ(omb::fstnresidvars(&fm.ctx, &d, nullptr), 0);
    EXPECT_EQ(prog.asked, c.asked);
    if (!c.made) {
      // With NRESID.y1 absent, the set-up asks for no further name and leaves the context without
      // tables.
      EXPECT_EQ(fm.ctx.mvt, nullptr);
      continue;
    }
    ASSERT_NE(fm.ctx.mvt, nullptr);
    const auto* mv = static_cast<const omb::FstMvt*>(fm.ctx.mvt);
    EXPECT_EQ(mv->m, 2);
    ASSERT_EQ(mv->q, 2);
    // Equation order: (equation 0, b1) first, then (equation 1, b2).
    EXPECT_EQ(mv->entries[0].eq, 0);
    EXPECT_EQ(mv->entries[0].parm, 0);
    EXPECT_EQ(mv->entries[1].eq, 1);
    EXPECT_EQ(mv->entries[1].parm, 1);
    EXPECT_EQ(mv->nuindex, c.nufree ? 2 : -1);
    EXPECT_EQ(fm.ctx.detneeded, 1);
  }
}

}  // namespace
