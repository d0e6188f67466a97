// Maximum-product matching by auction: the edge cases of the scaling and the
// greedy start, and the product of the matched magnitudes against the best
// one, found by trying every permutation on small matrices and by an
// assignment solver written here (shortest augmenting paths with potentials)
// on larger ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sparse/order/order.h"

namespace omb::order {
namespace {

struct Csc {
  std::string name;
  int32_t n = 0;
  std::vector<int32_t> colptr{0};
  std::vector<int32_t> rows;
  std::vector<double> values;
};

// Columns given as (row, value) lists.
Csc fromcolumns(std::string name, const std::vector<std::vector<std::pair<int32_t, double>>>& cols) {
  Csc a;
  a.name = std::move(name);
  a.n = static_cast<int32_t>(cols.size());
  for (const auto& col : cols) {
    for (auto [r, v] : col) {
      a.rows.push_back(r);
      a.values.push_back(v);
    }
    a.colptr.push_back(static_cast<int32_t>(a.rows.size()));
  }
  return a;
}

struct Outcome {
  int32_t status;
  std::vector<int32_t> match;
  std::vector<double> values;
};

Outcome run(const Csc& a, double epsmin) {
  Outcome r;
  r.values = a.values;
  r.match.assign(a.n, -7);
  std::vector<double> price(a.n, -7.0);
  std::vector<int32_t> list(a.n, -7);
  r.status = ordlogweights(a.n, a.n, a.colptr.data(), a.rows.data(), r.values.data(), r.match.data(),
                          price.data(), epsmin, list.data());
  return r;
}

// log2 |a(i, j)|, or -inf when (i, j) is not a stored nonzero.
std::vector<std::vector<double>> logmagnitudes(const Csc& a) {
  const double none = -std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> lg(a.n, std::vector<double>(a.n, none));
  for (int32_t j = 0; j < a.n; ++j)
    for (int32_t k = a.colptr[j]; k < a.colptr[j + 1]; ++k)
      if (a.values[k] != 0.0) lg[a.rows[k]][j] = std::log2(std::fabs(a.values[k]));
  return lg;
}

// The matching must be a permutation on stored nonzeros; returns the sum of
// log2 magnitudes of the matched entries.
double matchedlog(const Csc& a, const std::vector<int32_t>& match) {
  auto lg = logmagnitudes(a);
  std::vector<int32_t> seen(a.n, 0);
  double sum = 0.0;
  for (int32_t i = 0; i < a.n; ++i) {
    EXPECT_GE(match[i], 0);
    if (match[i] < 0 || match[i] >= a.n) return -1e300;
    ++seen[match[i]];
    EXPECT_TRUE(std::isfinite(lg[i][match[i]])) << "row " << i << " matched off the nonzeros";
    sum += lg[i][match[i]];
  }
  for (int32_t j = 0; j < a.n; ++j) EXPECT_EQ(seen[j], 1);
  return sum;
}

double bruteforcebest(const Csc& a) {
  auto lg = logmagnitudes(a);
  std::vector<int32_t> p(a.n);
  std::iota(p.begin(), p.end(), 0);
  double best = -std::numeric_limits<double>::infinity();
  do {
    double s = 0.0;
    for (int32_t i = 0; i < a.n; ++i) s += lg[i][p[i]];
    best = std::max(best, s);
  } while (std::next_permutation(p.begin(), p.end()));
  return best;
}

// Minimum-cost assignment of cost -log2|a| by shortest augmenting paths with
// row and column potentials (dense, O(n^3)); returns the best sum of log2
// magnitudes, and leaves a dual certificate checked here: the potentials
// bound every entry and are tight on the assignment.
double assignmentbest(const Csc& a) {
  const int32_t n = a.n;
  const double inf = std::numeric_limits<double>::infinity();
  auto lg = logmagnitudes(a);
  const double absent = 1e7;  // far above any true cost: never chosen when a matching exists
  auto cost = [&](int32_t i, int32_t j) { return std::isfinite(lg[i][j]) ? -lg[i][j] : absent; };
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
  std::vector<int32_t> colrow(n + 1, 0), way(n + 1, 0);  // 1-based, column 0 a sentinel
  for (int32_t i = 1; i <= n; ++i) {
    colrow[0] = i;
    int32_t j0 = 0;
    std::vector<double> minv(n + 1, inf);
    std::vector<char> used(n + 1, 0);
    do {
      used[j0] = 1;
      int32_t i0 = colrow[j0], j1 = 0;
      double delta = inf;
      for (int32_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        double cur = cost(i0 - 1, j - 1) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int32_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[colrow[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (colrow[j0] != 0);
    do {
      int32_t j1 = way[j0];
      colrow[j0] = colrow[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  double total = 0.0;
  for (int32_t j = 1; j <= n; ++j) {
    int32_t i = colrow[j];
    EXPECT_NEAR(cost(i - 1, j - 1), u[i] + v[j], 1e-7);
    total += cost(i - 1, j - 1);
  }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j) EXPECT_GE(cost(i - 1, j - 1) - u[i] - v[j], -1e-7);
  return -total;
}

// Random matrix with a nonzero diagonal under a random row permutation (so a
// perfect matching exists), magnitudes 10^U(-8, 8), `per` entries a column.
// With `force_auction` the last column has a single entry, in the row that the
// greedy start gives to column 0, so that the auction has to run.
Csc randommatrix(int32_t n, int32_t per, uint32_t seed, bool force_auction) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> expo(-8.0, 8.0);
  std::uniform_int_distribution<int32_t> row(0, n - 1);
  std::vector<int32_t> rowperm(n);
  std::iota(rowperm.begin(), rowperm.end(), 0);
  std::shuffle(rowperm.begin(), rowperm.end(), gen);
  std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
  for (int32_t j = 0; j < n; ++j) {
    std::vector<int32_t> rs{rowperm[j]};
    for (int32_t k = 1; k < per; ++k) rs.push_back(row(gen));
    std::sort(rs.begin(), rs.end());
    rs.erase(std::unique(rs.begin(), rs.end()), rs.end());
    std::shuffle(rs.begin(), rs.end(), gen);
    for (int32_t r : rs) cols[j].push_back({r, (gen() % 2 ? 1.0 : -1.0) * std::pow(10.0, expo(gen))});
  }
  if (force_auction && n >= 2) {
    auto big = std::max_element(cols[0].begin(), cols[0].end(), [](auto x, auto y) {
      return std::fabs(x.second) < std::fabs(y.second);
    });
    big->second = big->second > 0 ? 1e12 : -1e12;
    // First in storage and of the largest weight: the greedy start gives it
    // to column 0.
    std::iter_swap(big, cols[0].begin());
    int32_t r0 = cols[0].front().first;
    // Keep a perfect matching: the last column takes row r0 alone, and the
    // column that held r0 on the hidden diagonal gets the last column's row.
    int32_t rlast = rowperm[n - 1];
    cols[n - 1] = {{r0, 3.0}};
    int32_t jr0 = static_cast<int32_t>(std::find(rowperm.begin(), rowperm.end(), r0) - rowperm.begin());
    if (jr0 != n - 1) {
      bool has = false;
      for (auto& e : cols[jr0]) has = has || e.first == rlast;
      if (!has) cols[jr0].push_back({rlast, 0.5});
    }
  }
  return fromcolumns("random n=" + std::to_string(n) + " seed=" + std::to_string(seed), cols);
}

TEST(OrdLogWeights, EdgeCases) {
  // Order 0: nothing is written.
  {
    int32_t colptr = 0, match = 42, list = 42;
    double price = 42.0;
    EXPECT_EQ(ordlogweights(0, 0, &colptr, nullptr, nullptr, &match, &price, 0.5, &list), 0);
    EXPECT_EQ(match, 42);
    EXPECT_EQ(price, 42.0);
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<int32_t, double>>> cols;
    int32_t status;
    std::vector<int32_t> match;  // checked on status 0
  };
  const std::vector<Case> cases = {
      {"diagonal", {{{0, 4.0}}, {{1, -1e-3}}, {{2, 7e5}}}, 0, {0, 1, 2}},
      // Both entries of column 0 and (0, 1) weigh the same; the greedy start
      // is perfect and stands although the other matching has the larger product.
      {"greedy stands", {{{0, 500.0}, {1, 0.003}}, {{0, -20.0}, {1, 4e-7}}}, 0, {0, 1}},
      {"column of one stored zero", {{{0, 1.0}, {1, 2.0}}, {{1, 0.0}}}, 5, {}},
      {"column without entries", {{{0, 1.0}, {1, 2.0}}, {}}, 5, {}},
      {"row of stored zeros", {{{0, 1.0}, {1, 0.0}}, {{0, 2.0}, {1, -0.0}}}, 5, {}},
      {"structurally singular", {{{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}, {1, 1.0}, {2, 1.0}}}, -1, {}},
      // Greedy gives column 0 row 0; column 1 (row 0 only) displaces it and
      // column 0 moves to row 1.
      {"auction exchange", {{{0, 2.0}, {1, 1.0}}, {{0, 1.0}}}, 0, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Csc a = fromcolumns(c.name, c.cols);
    Outcome r = run(a, 0.5);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.match, c.match);
    }
  }
}

// A failing column leaves the columns before it divided by their maxima and
// the rest untouched.
TEST(OrdLogWeights, ZeroColumnAfterScaledOnes) {
  Csc a = fromcolumns("zero column", {{{0, 4.0}, {1, -2.0}}, {{0, 0.0}}, {{1, 9.0}}});
  Outcome r = run(a, 0.5);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.values, (std::vector<double>{1.0, -0.5, 0.0, 9.0}));
}

TEST(OrdLogWeights, BestProductOnSmallMatrices) {
  int32_t auctions = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    const int32_t n = 2 + static_cast<int32_t>(seed % 6);
    Csc a = randommatrix(n, 3, seed, true);
    SCOPED_TRACE(a.name);
    const double epsmin = 1e-9;
    std::feclearexcept(FE_ALL_EXCEPT);
    Outcome r = run(a, epsmin);
    EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW));
    ASSERT_EQ(r.status, 0);
    const double ours = matchedlog(a, r.match);
    const double best = bruteforcebest(a);
    EXPECT_GE(ours, best - n * epsmin - 1e-9) << "ours " << ours << " best " << best;
    ++auctions;
  }
  EXPECT_EQ(auctions, 300);
}

TEST(OrdLogWeights, BestProductAgainstAnAssignmentSolver) {
  for (auto [n, per, seed] : {std::tuple{200, 3, 5u}, std::tuple{500, 6, 6u}, std::tuple{800, 10, 7u}}) {
    Csc a = randommatrix(n, per, seed, true);
    SCOPED_TRACE(a.name);
    const double epsmin = 1e-9;
    Outcome r = run(a, epsmin);
    ASSERT_EQ(r.status, 0);
    const double ours = matchedlog(a, r.match);
    const double best = assignmentbest(a);
    EXPECT_GE(ours, best - n * epsmin - 1e-6) << "ours " << ours << " best " << best;
  }
}

// With the default tolerance the result is a perfect matching on nonzeros;
// structurally singular patterns give a negative status.
TEST(OrdLogWeights, PerfectOrNegative) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Csc a = randommatrix(300 + 10 * static_cast<int32_t>(seed), 4, seed, seed % 2 == 0);
    SCOPED_TRACE(a.name);
    Outcome r = run(a, 0.5);
    ASSERT_EQ(r.status, 0);
    matchedlog(a, r.match);
    // Two columns sharing their only row: no perfect matching.
    // Columns 3 and 7 keep only the entry (0, 1.0); their other rows move to
    // column 5, so every row keeps a nonzero but no perfect matching exists.
    std::vector<std::vector<std::pair<int32_t, double>>> cols(a.n);
    for (int32_t c = 0; c < a.n; ++c)
      for (int32_t k = a.colptr[c]; k < a.colptr[c + 1]; ++k) cols[c].push_back({a.rows[k], a.values[k]});
    for (int32_t j : {3, 7}) {
      for (auto e : cols[j])
        if (std::none_of(cols[5].begin(), cols[5].end(), [&](auto x) { return x.first == e.first; }))
          cols[5].push_back(e);
      cols[j] = {{0, 1.0}};
    }
    std::erase_if(cols[5], [](auto e) { return e.first == 0; });
    cols[5].push_back({0, 2.0});
    Csc s = fromcolumns(a.name + " singular", cols);
    EXPECT_LT(run(s, 0.5).status, 0);
  }
}

}  // namespace
}  // namespace omb::order
