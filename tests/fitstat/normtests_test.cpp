// Normality tests of the residual stores: Shapiro-Wilk and Kolmogorov-Smirnov
// per equation, the multivariate skewness, kurtosis and Henze-Zirkler
// statistics of the system against brute-force sums over every pair of
// observations formed here, and the on-disk sort against a sort in memory.
#include <algorithm>
#include <cmath>

#include "fixture.h"
#include "fixtures/stream.h"

namespace fsttest {
namespace {

template <class Fn>
Fn word(void* object, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(object) + 8 * k, 8);
  return reinterpret_cast<Fn>(w);
}
using ReadFn = uint32_t (*)(void* file, void** buffer, uint32_t* bytes, uint32_t* got, uint64_t, const void* ctl);
using SeekFn = uint32_t (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);

struct Services {
  omb::ZvUtilService* hamo = omb::zvloadservice<omb::ZvUtilService>(ombhost::hosttable(), u"zvhamo", 6);
  omb::ZvFileService* jirt = omb::zvloadservice<omb::ZvFileService>(ombhost::hosttable(), u"zvjirt", 6);
  ~Services() {
    if (hamo != nullptr) hamo->release(hamo);
    if (jirt != nullptr) jirt->release(jirt);
  }
};

// A workspace of `nstores` stores for p equations, its files open; the rows
// are dealt to the stores in turn with unit weights and their numbers.
struct Work {
  StatModel m;
  Services svc;
  omb::FstNormWork work{};
  Work(int32_t nstores, int32_t p, const std::vector<std::vector<double>>& rows) {
    work.nstores = nstores;
    work.p = p;
    work.namesvc = svc.hamo;
    work.filesvc = svc.jirt;
    EXPECT_EQ(omb::fstnormopen(&work), 0);
    for (size_t r = 0; r < rows.size(); ++r)
      EXPECT_EQ(omb::fstresidstore(&work.stores[r % static_cast<size_t>(nstores)], rows[r].data(), 1.0,
                                   static_cast<int64_t>(r) + 1),
                0);
  }
  ~Work() { omb::fstnormclose(&work); }
};

using testdata::Stream;

std::vector<std::vector<double>> draws(size_t n, int32_t p, uint64_t seed, bool skewed = false) {
  Stream s{seed};
  std::vector<std::vector<double>> rows(n, std::vector<double>(static_cast<size_t>(p)));
  for (auto& r : rows) {
    const double a = s.normal(), b = s.normal();
    r[0] = skewed ? a * a + 0.3 * a : a;
    if (p > 1) r[1] = 0.5 * a + b;
  }
  return rows;
}

TEST(FstNormTests, ShapiroWilkOfThreeResiduals) {
  Work w(2, 1, {{1.0}, {2.0}, {4.0}});
  ASSERT_EQ(omb::fstnormtests(&w.work), 0);
  // The table's coefficient 0.707106781187 (12 digits of 1/sqrt(2)) moves W
  // in its twelfth digit.
  EXPECT_NEAR(w.work.stats[0], 0.96428571428571, 2e-12);
  EXPECT_NEAR(w.work.pvalues[0], 0.636886845029, 1e-9);
}

// The Kolmogorov-Smirnov distance of the rows' first column from the normal
// distribution with their mean and variance (divisor N).
double ksdistance(const std::vector<std::vector<double>>& rows) {
  std::vector<double> x;
  for (const auto& r : rows) x.push_back(r[0]);
  std::sort(x.begin(), x.end());
  const double n = double(x.size());
  double mean = 0.0, var = 0.0;
  for (double v : x) mean += v / n;
  for (double v : x) var += (v - mean) * (v - mean) / n;
  double d = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = 0.5 * std::erfc(-(x[i] - mean) / std::sqrt(2.0 * var));
    d = std::max({d, std::fabs(double(i + 1) / n - f), std::fabs(double(i) / n - f)});
  }
  return d;
}

TEST(FstNormTests, TwoThousandObservationsUseShapiroWilkAndOneMoreKolmogorovSmirnov) {
  const auto rows = draws(2001, 1, 7);
  {
    Work w(3, 1, std::vector<std::vector<double>>(rows.begin(), rows.begin() + 2000));
    ASSERT_EQ(omb::fstnormtests(&w.work), 0);
    EXPECT_EQ(w.work.nobs, 2000);
    // W of normal draws is close to 1; a distance D would be close to 0.
    EXPECT_GT(w.work.stats[0], 0.99);
    EXPECT_LE(w.work.stats[0], 1.0);
    EXPECT_GT(w.work.pvalues[0], 0.0);
  }
  Work w(3, 1, rows);
  ASSERT_EQ(omb::fstnormtests(&w.work), 0);
  const double d = ksdistance(rows);
  EXPECT_NEAR(w.work.stats[0], d, 1e-12);
  const double n = 2001.0;
  EXPECT_NEAR(w.work.pvalues[0], omb::fstksprob(d * (std::sqrt(n) - 0.01 + 0.85 / std::sqrt(n))), 1e-10);
}

TEST(FstNormTests, KolmogorovSmirnovLevels) {
  struct Case {
    double dstar, level;
  };
  const Case cases[] = {{0.5, 0.2}, {0.775, 0.2}, {0.819, 0.10}, {0.857, 0.075}, {1.035, 0.01}, {1.04, 0.001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dstar);
    EXPECT_NEAR(omb::fstksprob(c.dstar), c.level, 1e-12);
  }
}

// Every column of the file in ascending order, the same as each column sorted in memory,
// with windows of three records (many merge passes) and of the default 505.
TEST(FstNormTests, OnDiskSortEqualsSortInMemory) {
  for (int32_t block : {3, 505}) {
    SCOPED_TRACE(block);
    const auto rows = draws(2500, 2, 99, true);
    Work w(4, 2, rows);
    omb::fstnormmerge(&w.work);
    w.work.blocksize = block;
    ASSERT_EQ(omb::fstnormmoments(&w.work), 0);
    omb::fstnormsort(&w.work);
    std::vector<double> col[2];
    for (const auto& r : rows)
      for (int j = 0; j < 2; ++j) col[j].push_back(r[j]);
    for (auto& c : col) std::sort(c.begin(), c.end());
    int64_t pos = 0;
    ASSERT_EQ(word<SeekFn>(w.work.merged, 20)(w.work.merged, &pos, 1, 0), 0u);
    const uint8_t control[32] = {};
    for (size_t r = 0; r < rows.size(); ++r) {
      double rec[2];
      void* buf = rec;
      uint32_t bytes = 16, got = 0;
      ASSERT_EQ(word<ReadFn>(w.work.merged, 16)(w.work.merged, &buf, &bytes, &got, 0, control), 0u);
      ASSERT_EQ(rec[0], col[0][r]) << r;
      ASSERT_EQ(rec[1], col[1][r]) << r;
    }
  }
}

// The system statistics by their definitions: D_ij = (x_i - m)' S^-1 (x_j - m)
// with S the covariance (divisor N), b1 = sum D_ij^3 / N^2, b2 = sum D_ii^2 / N,
// and the Henze-Zirkler sums over the distances (x_i - x_j)' S^-1 (x_i - x_j).
TEST(FstNormTests, SystemStatisticsAgainstPairSums) {
  const size_t n = 700;  // two blocks of 505 and 195 records
  const auto rows = draws(n, 2, 5, true);
  Work w(3, 2, rows);
  ASSERT_EQ(omb::fstnormtests(&w.work), 0);

  double m[2] = {0, 0}, s[3] = {0, 0, 0};
  for (const auto& r : rows)
    for (int j = 0; j < 2; ++j) m[j] += r[j] / double(n);
  for (const auto& r : rows) {
    s[0] += (r[0] - m[0]) * (r[0] - m[0]) / double(n);
    s[1] += (r[0] - m[0]) * (r[1] - m[1]) / double(n);
    s[2] += (r[1] - m[1]) * (r[1] - m[1]) / double(n);
  }
  const double det = s[0] * s[2] - s[1] * s[1];
  const double inv[3] = {s[2] / det, -s[1] / det, s[0] / det};
  auto form = [&](const double* a, const double* b) {
    return a[0] * inv[0] * b[0] + a[0] * inv[1] * b[1] + a[1] * inv[1] * b[0] + a[1] * inv[2] * b[1];
  };
  const double p = 2.0, dn = double(n);
  const double beta = std::pow((2 * p + 1) * dn / 4.0, 1.0 / (p + 4.0)) / std::sqrt(2.0);
  const double h = beta * beta;
  double b1 = 0, b2 = 0, pairs = 0, self = 0;
  for (size_t i = 0; i < n; ++i) {
    const double xi[2] = {rows[i][0] - m[0], rows[i][1] - m[1]};
    const double dii = form(xi, xi);
    b2 += dii * dii / dn;
    self += std::exp(-h / (2 * (1 + h)) * dii);
    for (size_t j = 0; j < n; ++j) {
      const double xj[2] = {rows[j][0] - m[0], rows[j][1] - m[1]};
      const double dij = form(xi, xj);
      b1 += dij * dij * dij / (dn * dn);
      const double diff[2] = {xi[0] - xj[0], xi[1] - xj[1]};
      pairs += std::exp(-h / 2 * form(diff, diff));
    }
  }
  const double k = (p + 1) * (dn + 1) * (dn + 3) / (dn * ((dn + 1) * (p + 1) - 6));
  EXPECT_NEAR(w.work.skew, dn * b1 / 6 * k, 1e-9 * dn * b1);
  EXPECT_NEAR(w.work.kurt, (b2 - p * (p + 2)) / std::sqrt(8 * p * (p + 2) / dn), 1e-9);
  const double hz = pairs / dn - 2 * std::pow(1 + h, -p / 2) * self + dn * std::pow(1 + 2 * h, -p / 2);
  EXPECT_NEAR(w.work.hz, hz, 1e-9 * hz);
  EXPECT_NEAR(w.work.hzbeta, beta, 1e-14);
  // Kurtosis p-value: two-sided normal tail.
  EXPECT_NEAR(w.work.kurtp, std::erfc(std::fabs(w.work.kurt) / std::sqrt(2.0)), 1e-12);
  for (double v : {w.work.skewp, w.work.kurtp, w.work.hzp}) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

TEST(FstNormTests, SingularSystemAndConstantEquation) {
  // Two identical equations: no system result, but each equation's own test.
  auto rows = draws(40, 1, 3);
  for (auto& r : rows) r.push_back(r[0]);
  {
    Work w(2, 2, rows);
    ASSERT_EQ(omb::fstnormtests(&w.work), 0);
    for (double v : {w.work.skew, w.work.skewp, w.work.kurt, w.work.kurtp, w.work.hz, w.work.hzp})
      EXPECT_TRUE(ismissing(v));
    EXPECT_GT(w.work.stats[0], 0.0);
    EXPECT_EQ(w.work.stats[0], w.work.stats[1]);
  }
  // One equation with a constant residual: it has no statistic (missing),
  // the other has the one it has alone, in a system of one equation.  Under
  // 2000 rows and over them (W, then D).
  for (size_t n : {40, 2100}) {
    SCOPED_TRACE(n);
    auto one = draws(n, 1, 3);
    auto two = one;
    for (auto& r : two) r.push_back(2.5);
    Work alone(2, 1, one);
    ASSERT_EQ(omb::fstnormtests(&alone.work), 0);
    ASSERT_FALSE(ismissing(alone.work.stats[0]));
    ASSERT_GT(alone.work.stats[0], 0.0);
    Work w(2, 2, two);
    ASSERT_EQ(omb::fstnormtests(&w.work), 0);
    EXPECT_DOUBLE_EQ(w.work.stats[0], alone.work.stats[0]);
    EXPECT_DOUBLE_EQ(w.work.pvalues[0], alone.work.pvalues[0]);
    EXPECT_TRUE(ismissing(w.work.stats[1]));
    EXPECT_TRUE(ismissing(w.work.pvalues[1]));
  }
}

// The same rows dealt to the stores as the task layouts deal them, in runs
// of whole blocks per store or one row per store in turn, over 1 to 8
// stores: every statistic comes out with the same bits.
TEST(FstNormTests, ResultsDoNotDependOnHowTheRowsWereDealt) {
  const auto rows = draws(1000, 2, 11, true);
  struct Result {
    double skew, kurt, hz, w0, w1;
  };
  auto run = [&](int32_t nstores, bool runs) {
    StatModel m;
    Services svc;
    omb::FstNormWork work{};
    work.nstores = nstores;
    work.p = 2;
    work.namesvc = svc.hamo;
    work.filesvc = svc.jirt;
    EXPECT_EQ(omb::fstnormopen(&work), 0);
    const size_t per = (rows.size() + nstores - 1) / nstores;
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t s = runs ? r / per : r % static_cast<size_t>(nstores);
      EXPECT_EQ(omb::fstresidstore(&work.stores[s], rows[r].data(), 1.0, static_cast<int64_t>(r) + 1), 0);
    }
    EXPECT_EQ(omb::fstnormtests(&work), 0);
    const Result out{work.skew, work.kurt, work.hz, work.stats[0], work.stats[1]};
    omb::fstnormclose(&work);
    return out;
  };
  const Result first = run(1, true);
  for (int32_t nstores : {2, 3, 4, 8})
    for (bool runs : {true, false}) {
      SCOPED_TRACE(std::to_string(nstores) + (runs ? " stores, runs" : " stores, in turn"));
      const Result r = run(nstores, runs);
      EXPECT_EQ(r.skew, first.skew);
      EXPECT_EQ(r.kurt, first.kurt);
      EXPECT_EQ(r.hz, first.hz);
      EXPECT_EQ(r.w0, first.w0);
      EXPECT_EQ(r.w1, first.w1);
    }
}

}  // namespace
}  // namespace fsttest
