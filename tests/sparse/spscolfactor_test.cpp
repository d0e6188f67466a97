// The column-layout Cholesky and its solves against an independent
// simplicial Cholesky given the same ordering: factor entries, solutions with
// one and several right-hand sides, the failure codes and the set-aside
// pivot.  The column layout is laid out here from a plain dense symbolic
// elimination, as the tiled analysis would leave it; and then the layout the
// tiled analysis itself leaves is loaded, factored and solved, against dense
// computations done here.
#include <cholmod.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spscol.h"
#include "sparse/tile_fixture.h"
#include "sparse_matrices.h"

namespace omb {
namespace {

using test::Triplets;

// ---- symmetric test matrices (both triangles given) ------------------------

void addsym(Triplets& a, int32_t i, int32_t j, double v) {
  a.add(i, j, v);
  if (i != j) a.add(j, i, v);
}

// Five-point (2-D) or seven-point (3-D) Laplacian of an nx x ny x nz grid.
Triplets laplacian(int32_t nx, int32_t ny, int32_t nz) {
  Triplets a;
  a.name = "laplacian " + std::to_string(nx) + "x" + std::to_string(ny) + "x" + std::to_string(nz);
  a.n = nx * ny * nz;
  auto id = [&](int32_t x, int32_t y, int32_t z) { return (z * ny + y) * nx + x; };
  for (int32_t z = 0; z < nz; ++z) {
    for (int32_t y = 0; y < ny; ++y) {
      for (int32_t x = 0; x < nx; ++x) {
        const int32_t k = id(x, y, z);
        addsym(a, k, k, nz > 1 ? 6.0 : 4.0);
        if (x > 0) addsym(a, k, id(x - 1, y, z), -1.0);
        if (y > 0) addsym(a, k, id(x, y - 1, z), -1.0);
        if (z > 0) addsym(a, k, id(x, y, z - 1), -1.0);
      }
    }
  }
  return a;
}

// M^T M + shift I for a random sparse M (n x n, density d): positive definite
// with fill well beyond its own pattern.
Triplets randomspd(int32_t n, double density, double shift, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::vector<double> m(static_cast<size_t>(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j)
      if (i == j || coin(gen) < density) m[i + static_cast<size_t>(j) * n] = unit(gen);
  Triplets a;
  a.name = "random spd n=" + std::to_string(n) + " seed=" + std::to_string(seed);
  a.n = n;
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i <= j; ++i) {
      double s = i == j ? shift : 0.0;
      bool present = i == j;
      for (int32_t r = 0; r < n; ++r) {
        const double u = m[r + static_cast<size_t>(i) * n], v = m[r + static_cast<size_t>(j) * n];
        if (u != 0.0 && v != 0.0) {
          s += u * v;
          present = true;
        }
      }
      if (present) addsym(a, i, j, s);
    }
  }
  return a;
}

// Symmetric arrow: a full first row and column on a dominant diagonal.
Triplets symarrow(int32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Triplets a;
  a.name = "arrow n=" + std::to_string(n);
  a.n = n;
  addsym(a, 0, 0, 2.0 * n);
  for (int32_t i = 1; i < n; ++i) {
    addsym(a, i, 0, unit(gen));
    addsym(a, i, i, 3.0 + unit(gen));
  }
  return a;
}

// ---- the column layout -------------------------------------------------------

// The records of a column layout for the symmetric matrix a in the order
// `order` (position -> input number), with the matrix loaded.  The pattern of
// L comes from a dense symbolic elimination of the permuted matrix.
struct ColLayout {
  int32_t n = 0;
  std::vector<int32_t> order, inverse;
  std::vector<int64_t> parentstore;  // the tree's parents as ints, in an i64 field
  std::vector<int64_t> xindex;
  std::vector<int32_t> rowind;
  std::vector<double> values;
  std::vector<int32_t> ap, ai;
  std::vector<double> ax;
  std::vector<int64_t> scratch;
  std::vector<char> lpattern;  // lpattern[i + j n], i >= j
  SpsTileFactor f{};
  SpsTileWork w{};

  ColLayout(const Triplets& a, const std::vector<int32_t>& ord, bool shuffled = false)
      : n(a.n),
        order(ord),
        inverse(a.n),
        xindex(a.n + 1, 0),
        ap(a.n + 1, 0),
        lpattern(static_cast<size_t>(a.n) * a.n, 0) {
    for (int32_t k = 0; k < n; ++k) inverse[order[k]] = k;
    // Upper triangle of the permuted matrix by columns.
    std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
    for (int32_t e = 0; e < a.nnz(); ++e) {
      const int32_t i = inverse[a.rows[e]], j = inverse[a.cols[e]];
      lpattern[std::max(i, j) + static_cast<size_t>(std::min(i, j)) * n] = 1;
      if (i <= j) cols[j].push_back({i, a.values[e]});
    }
    std::mt19937 gen(7u);
    for (int32_t j = 0; j < n; ++j) {
      std::sort(cols[j].begin(), cols[j].end());
      if (shuffled) std::shuffle(cols[j].begin(), cols[j].end(), gen);
      for (const auto& [i, v] : cols[j]) {
        ai.push_back(i);
        ax.push_back(v);
      }
      ap[j + 1] = static_cast<int32_t>(ai.size());
    }
    // Symbolic elimination: column k's rows below k reach every later column
    // they meet.
    for (int32_t k = 0; k < n; ++k) {
      for (int32_t j = k + 1; j < n; ++j) {
        if (!lpattern[j + static_cast<size_t>(k) * n]) continue;
        for (int32_t i = j; i < n; ++i)
          if (lpattern[i + static_cast<size_t>(k) * n]) lpattern[i + static_cast<size_t>(j) * n] = 1;
      }
    }
    parentstore.assign(n / 2 + 1, 0);
    auto* parent = reinterpret_cast<int32_t*>(parentstore.data());
    for (int32_t j = 0; j < n; ++j) {
      int32_t count = 0;
      parent[j] = -1;
      for (int32_t i = n - 1; i > j; --i) {
        if (lpattern[i + static_cast<size_t>(j) * n]) {
          parent[j] = i;
          ++count;
        }
      }
      xindex[j + 1] = xindex[j] + 1 + count;
    }
    // Slots not written by the factorization stay NaN.
    rowind.assign(xindex[n], -1);
    values.assign(xindex[n], std::numeric_limits<double>::quiet_NaN());
    scratch.assign(spscolscratchbytes(n) / 8 + 1, 0);
    f.n = n;
    f.layout = kSpsTileColumns;
    f.order = order.data();
    f.inverse = inverse.data();
    f.xvalue = parentstore.data();
    f.xindex = xindex.data();
    f.rowind = rowind.data();
    f.values = values.data();
    w.n = w.n2 = n;
    w.base = reinterpret_cast<uint8_t*>(ap.data());
    w.lowerend = reinterpret_cast<uint8_t*>(ai.data());
    w.valuearea = reinterpret_cast<uint8_t*>(ax.data());
    w.scratch = reinterpret_cast<int32_t*>(scratch.data());
  }
  bool inl(int32_t i, int32_t j) const { return lpattern[i + static_cast<size_t>(j) * n] != 0; }
  // The factor as a dense lower triangle (column-major, positions).
  std::vector<double> densel() const {
    std::vector<double> l(static_cast<size_t>(n) * n, 0.0);
    for (int32_t j = 0; j < n; ++j)
      for (int64_t p = xindex[j]; p < xindex[j + 1]; ++p) l[rowind[p] + static_cast<size_t>(j) * n] = values[p];
    return l;
  }
};

std::vector<int32_t> identity(int32_t n) {
  std::vector<int32_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  return p;
}
std::vector<int32_t> shuffledorder(int32_t n, uint32_t seed) {
  std::vector<int32_t> p = identity(n);
  std::mt19937 gen(seed);
  std::shuffle(p.begin(), p.end(), gen);
  return p;
}

// ---- the oracle --------------------------------------------------------------

// L L^T = A(order, order) by the independent simplicial factorization with
// the given ordering and no postordering; L dense (positions), solutions of
// A x = b for each b.
struct Oracle {
  bool posdef = false;
  int32_t failedcolumn = -1;
  std::vector<double> l;
  std::vector<std::vector<double>> x;
};

Oracle oracle(const Triplets& a, const std::vector<int32_t>& order, const std::vector<std::vector<double>>& rhs) {
  Oracle result;
  const int n = a.n;
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  c.method[0].ordering = CHOLMOD_GIVEN;
  c.postorder = 0;
  c.supernodal = CHOLMOD_SIMPLICIAL;
  c.final_ll = 1;
  c.print = 0;
  cholmod_triplet* t = cholmod_allocate_triplet(n, n, a.nnz(), 1, CHOLMOD_REAL, &c);
  int count = 0;
  for (int32_t e = 0; e < a.nnz(); ++e) {
    if (a.rows[e] > a.cols[e]) continue;
    static_cast<int*>(t->i)[count] = a.rows[e];
    static_cast<int*>(t->j)[count] = a.cols[e];
    static_cast<double*>(t->x)[count] = a.values[e];
    ++count;
  }
  t->nnz = count;
  cholmod_sparse* as = cholmod_triplet_to_sparse(t, count, &c);
  std::vector<int> perm(order.begin(), order.end());
  cholmod_factor* lf = cholmod_analyze_p(as, perm.data(), nullptr, 0, &c);
  cholmod_factorize(as, lf, &c);
  EXPECT_TRUE(std::equal(perm.begin(), perm.end(), static_cast<int*>(lf->Perm)));
  result.posdef = c.status == CHOLMOD_OK;
  result.failedcolumn = static_cast<int32_t>(lf->minor);
  if (result.posdef) {
    for (const std::vector<double>& b : rhs) {
      cholmod_dense* bd = cholmod_allocate_dense(n, 1, n, CHOLMOD_REAL, &c);
      std::copy(b.begin(), b.end(), static_cast<double*>(bd->x));
      cholmod_dense* xd = cholmod_solve(CHOLMOD_A, lf, bd, &c);
      result.x.emplace_back(static_cast<double*>(xd->x), static_cast<double*>(xd->x) + n);
      cholmod_free_dense(&xd, &c);
      cholmod_free_dense(&bd, &c);
    }
    cholmod_sparse* ls = cholmod_factor_to_sparse(lf, &c);
    EXPECT_EQ(CHOLMOD_OK, c.status);
    result.l.assign(static_cast<size_t>(n) * n, 0.0);
    const auto* lp = static_cast<const int*>(ls->p);
    const auto* li = static_cast<const int*>(ls->i);
    const auto* lx = static_cast<const double*>(ls->x);
    for (int j = 0; j < n; ++j)
      for (int p = lp[j]; p < lp[j + 1]; ++p) result.l[li[p] + static_cast<size_t>(j) * n] += lx[p];
    cholmod_free_sparse(&ls, &c);
  }
  cholmod_free_factor(&lf, &c);
  cholmod_free_sparse(&as, &c);
  cholmod_free_triplet(&t, &c);
  cholmod_finish(&c);
  return result;
}

double maxabs(const std::vector<double>& v) { return test::maxabs(v); }

// ---- factor and solves against the oracle ------------------------------------

struct SpdCase {
  Triplets a;
  std::vector<int32_t> order;
  bool shuffled;
};

std::vector<SpdCase> spdcases() {
  std::vector<SpdCase> cases;
  const Triplets grid = laplacian(10, 10, 1);
  cases.push_back({grid, identity(grid.n), false});
  cases.push_back({grid, shuffledorder(grid.n, 11u), true});
  const Triplets cube = laplacian(5, 5, 5);
  cases.push_back({cube, shuffledorder(cube.n, 12u), false});
  const Triplets spd = randomspd(80, 0.03, 0.1, 13u);
  cases.push_back({spd, identity(spd.n), true});
  cases.push_back({spd, shuffledorder(spd.n, 14u), false});
  const Triplets spd2 = randomspd(120, 0.01, 0.5, 15u);
  cases.push_back({spd2, shuffledorder(spd2.n, 16u), false});
  // The arrow's head eliminated first fills the whole factor; last, none.
  const Triplets arrow = symarrow(40, 17u);
  cases.push_back({arrow, identity(arrow.n), false});
  std::vector<int32_t> headlast = identity(arrow.n);
  std::rotate(headlast.begin(), headlast.begin() + 1, headlast.end());
  cases.push_back({arrow, headlast, true});
  return cases;
}

TEST(ColumnCholesky, FactorAndSolvesAgreeWithTheOracle) {
  for (const SpdCase& c : spdcases()) {
    SCOPED_TRACE(c.a.name + (c.shuffled ? ", shuffled columns" : ""));
    const int32_t n = c.a.n;
    std::vector<std::vector<double>> rhs;
    for (uint32_t s = 0; s < 3; ++s) rhs.push_back(test::randomvector(n, 40u + s));
    const Oracle o = oracle(c.a, c.order, rhs);
    ASSERT_TRUE(o.posdef);
    ColLayout lay(c.a, c.order, c.shuffled);
    ASSERT_EQ(0, spscolfactor(&lay.f, &lay.w, 1));

    // Every column: its diagonal first, then exactly the rows of the
    // symbolic pattern below it, increasing.
    for (int32_t j = 0; j < n; ++j) {
      int64_t p = lay.xindex[j];
      ASSERT_EQ(j, lay.rowind[p]);
      for (int32_t i = j + 1; i < n; ++i) {
        if (lay.inl(i, j)) {
          ASSERT_EQ(i, lay.rowind[++p]) << "column " << j;
        }
      }
      ASSERT_EQ(lay.xindex[j + 1], p + 1) << "column " << j;
    }
    const std::vector<double> l = lay.densel();
    const double lscale = maxabs(o.l);
    for (size_t e = 0; e < l.size(); ++e) ASSERT_NEAR(o.l[e], l[e], 1e-12 * lscale) << e;

    // One right-hand side, input numbering, and the same in the factor's order.
    std::vector<std::vector<double>> solved;
    for (size_t r = 0; r < rhs.size(); ++r) {
      std::vector<double> x = rhs[r];
      ASSERT_EQ(0, spscolsolve(0, x.data(), &lay.f, &lay.w));
      const double xscale = maxabs(o.x[r]);
      for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(o.x[r][i], x[i], 1e-12 * xscale) << i;
      std::vector<double> y(n);
      for (int32_t k = 0; k < n; ++k) y[k] = rhs[r][c.order[k]];
      ASSERT_EQ(0, spscolsolve(1, y.data(), &lay.f, &lay.w));
      for (int32_t k = 0; k < n; ++k) EXPECT_EQ(x[c.order[k]], y[k]) << k;
      solved.push_back(x);
    }

    // All right-hand sides at once: rows of stride 5 holding 3 values each;
    // the padding is not touched.
    const int32_t r = 3, ldb = 5;
    std::vector<double> b(static_cast<size_t>(n) * ldb, -7.5), xs(static_cast<size_t>(n) * r, 0.0);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t k = 0; k < r; ++k) b[i * ldb + k] = rhs[k][i];
    ASSERT_EQ(0, spscolsolvemany(0, r, b.data(), ldb, &lay.f, xs.data()));
    for (int32_t k = 0; k < r; ++k) {
      const double xscale = maxabs(solved[k]);
      for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(solved[k][i], b[i * ldb + k], 1e-14 * xscale) << i;
    }
    for (int32_t i = 0; i < n; ++i)
      for (int32_t k = r; k < ldb; ++k) EXPECT_EQ(-7.5, b[i * ldb + k]);
    // In the factor's order, in place with stride r.
    std::vector<double> bp(static_cast<size_t>(n) * r);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t k = 0; k < r; ++k) bp[i * r + k] = rhs[k][c.order[i]];
    ASSERT_EQ(0, spscolsolvemany(1, r, bp.data(), 99, &lay.f, nullptr));
    for (int32_t i = 0; i < n; ++i)
      for (int32_t k = 0; k < r; ++k) EXPECT_EQ(b[c.order[i] * ldb + k], bp[i * r + k]);
  }
}

TEST(ColumnCholesky, IndefiniteMatrixFailsWhereTheOracleDoes) {
  // The random positive definite matrix shifted down by more than its
  // smallest eigenvalue.
  Triplets a = randomspd(60, 0.04, 0.0, 21u);
  for (int32_t e = 0; e < a.nnz(); ++e)
    if (a.rows[e] == a.cols[e]) a.values[e] -= 0.3;
  for (const std::vector<int32_t>& order : {identity(a.n), shuffledorder(a.n, 22u)}) {
    const Oracle o = oracle(a, order, {});
    ASSERT_FALSE(o.posdef);
    for (int32_t strict : {0, 1}) {
      SCOPED_TRACE(strict);
      ColLayout lay(a, order);
      EXPECT_EQ(5, spscolfactor(&lay.f, &lay.w, strict));
      // The diagonals before the failing column are written, its own is not.
      int32_t first = 0;
      while (first < a.n && !std::isnan(lay.values[lay.xindex[first]])) ++first;
      EXPECT_EQ(o.failedcolumn, first);
      EXPECT_GT(first, 0);
    }
  }
}

// ---- the pivot rule ------------------------------------------------------------

// Small matrices given densely (upper triangle read), natural order.
Triplets small(const std::vector<std::vector<double>>& rows) {
  Triplets a;
  a.n = static_cast<int32_t>(rows.size());
  for (int32_t i = 0; i < a.n; ++i)
    for (int32_t j = 0; j < a.n; ++j)
      if (rows[i][j] != 0.0) a.add(i, j, rows[i][j]);
  return a;
}

TEST(ColumnCholesky, PivotRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> a;
    double tau;
    int32_t strict;
    int32_t code;
  };
  const Case cases[] = {
      {"negative diagonal", {{-1.0}}, 0.0, 0, 5},
      {"negative diagonal, strict", {{-1.0}}, 0.0, 1, 5},
      {"negative second pivot", {{1.0, 2.0}, {2.0, 1.0}}, 0.0, 0, 5},
      {"zero pivot, strict", {{1.0, 1.0}, {1.0, 1.0}}, 0.0, 1, 5},
      {"zero pivot", {{1.0, 1.0}, {1.0, 1.0}}, 0.0, 0, 0},
      {"pivot inside the tolerance", {{1.0, 1.0}, {1.0, 1.5}}, 0.5, 0, 0},
      {"pivot inside the tolerance, strict", {{1.0, 1.0}, {1.0, 1.5}}, 0.5, 1, 5},
      {"pivot below minus the tolerance", {{1.0, 1.0}, {1.0, 0.4}}, 0.5, 0, 5},
      {"pivot of 1e38", {{1e38}}, 0.0, 0, 8},
      {"second pivot of 1e38", {{1.0, 0.0}, {0.0, 1e38}}, 0.0, 1, 8},
      {"pivot just below 1e38", {{std::nextafter(1e38, 0.0)}}, 0.0, 0, 0},
      {"pivot not a number", {{nan}}, 0.0, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColLayout lay(small(c.a), identity(static_cast<int32_t>(c.a.size())));
    lay.f.pivottol = c.tau;
    EXPECT_EQ(c.code, spscolfactor(&lay.f, &lay.w, c.strict));
  }
}

TEST(ColumnCholesky, ZeroPivotIsSetAsideAndSolvesDivideByIt) {
  // Row 1 repeats row 0 on the diagonal block: its pivot is 0 and is set
  // aside; column 1's multiplier in row 2 is then 0 and L(2, 2) = sqrt(3).
  const Triplets a = small({{1.0, 1.0, 0.0}, {1.0, 1.0, 1.0}, {0.0, 1.0, 3.0}});
  ColLayout lay(a, identity(3));
  ASSERT_EQ(0, spscolfactor(&lay.f, &lay.w, 0));
  const double big = kSnfDroppedPivot;
  EXPECT_EQ(std::nextafter(std::ldexp(1.0, 256), 0.0), big);
  const std::vector<double> expected = {1.0, 1.0, 0.0, 0.0, big, 0.0, 0.0, 0.0, std::sqrt(3.0)};
  const std::vector<double> l = lay.densel();
  for (size_t e = 0; e < l.size(); ++e) EXPECT_EQ(expected[e], l[e]) << e;
  // L L^T x = b with that L, by dense substitution here.
  const std::vector<double> b = {2.0, -1.0, 0.5};
  std::vector<double> y(3), x(3);
  for (int32_t i = 0; i < 3; ++i) {
    double s = b[i];
    for (int32_t j = 0; j < i; ++j) s -= expected[i + 3 * j] * y[j];
    y[i] = s / expected[i + 3 * i];
  }
  for (int32_t i = 2; i >= 0; --i) {
    double s = y[i];
    for (int32_t j = i + 1; j < 3; ++j) s -= expected[j + 3 * i] * x[j];
    x[i] = s / expected[i + 3 * i];
  }
  std::vector<double> got = b;
  ASSERT_EQ(0, spscolsolve(0, got.data(), &lay.f, &lay.w));
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], got[i], 1e-15 * maxabs(x)) << i;
  std::vector<double> many = b, scratch(3);
  ASSERT_EQ(0, spscolsolvemany(0, 1, many.data(), 1, &lay.f, scratch.data()));
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], many[i], 1e-15 * maxabs(x)) << i;
}

TEST(ColumnCholesky, SolutionEntryAtTheBoundIsOverflow) {
  // L = diag(1e-30, 1): b0 = 2e8 gives 2e38 in the forward step, b0 = 1e7
  // 1e67 in the backward step; b0 = 1e-30 and b1 = 1e38 give 1e38 in the
  // second unknown only.
  const Triplets a = small({{1e-60, 0.0}, {0.0, 1.0}});
  ColLayout lay(a, identity(2));
  ASSERT_EQ(0, spscolfactor(&lay.f, &lay.w, 1));
  struct Case {
    std::vector<double> b;
    int32_t code;
  };
  const Case cases[] = {{{2e8, 0.0}, 8}, {{1e7, 0.0}, 8}, {{1e-30, 1e38}, 8}, {{1e-30, 9e37}, 0}, {{1e-53, 1.0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b[0]);
    std::vector<double> x = c.b;
    EXPECT_EQ(c.code, spscolsolve(0, x.data(), &lay.f, &lay.w));
    std::vector<double> many = c.b, scratch(2);
    EXPECT_EQ(c.code, spscolsolvemany(0, 1, many.data(), 1, &lay.f, scratch.data()));
  }
}

TEST(ColumnCholesky, OrderZeroDoesNothing) {
  SpsTileFactor f{};
  SpsTileWork w{};
  EXPECT_EQ(0, spscolfactor(&f, &w, 1));
  EXPECT_EQ(0, spscolsolve(0, nullptr, &f, &w));
  EXPECT_EQ(0, spscolsolvemany(0, 3, nullptr, 3, &f, nullptr));
}

// ---- the layout the tiled analysis leaves ---------------------------------------

// Positive definite values on a symmetric pattern: random off-diagonal
// entries and a diagonal a little above each row's absolute sum.
Triplets dominant(const test::Structure& lower, const std::string& name, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Triplets a;
  a.name = name;
  a.n = static_cast<int32_t>(lower.size());
  std::vector<double> rowsum(a.n, 0.0);
  for (int32_t j = 0; j < a.n; ++j) {
    for (int32_t i : lower[j]) {
      const double v = unit(gen);
      addsym(a, i, j, v);
      rowsum[i] += std::fabs(v);
      rowsum[j] += std::fabs(v);
    }
  }
  for (int32_t j = 0; j < a.n; ++j) addsym(a, j, j, rowsum[j] + 0.25);
  return a;
}

// The analysis's input (both triangles by columns, every entry once) and the
// pattern's lower sets.
struct Pattern {
  std::vector<int32_t> colptr, rowind;
  test::Structure lower;
};
Pattern patternof(const Triplets& a) {
  Pattern p;
  p.lower.resize(a.n);
  std::vector<std::vector<int32_t>> cols(a.n);
  for (int32_t e = 0; e < a.nnz(); ++e) {
    cols[a.cols[e]].push_back(a.rows[e]);
    if (a.rows[e] > a.cols[e]) p.lower[a.cols[e]].insert(a.rows[e]);
  }
  p.colptr.push_back(0);
  for (const std::vector<int32_t>& c : cols) {
    p.rowind.insert(p.rowind.end(), c.begin(), c.end());
    p.colptr.push_back(static_cast<int32_t>(p.rowind.size()));
  }
  return p;
}

std::vector<double> densematrix(const Triplets& a) {  // column-major
  std::vector<double> d(static_cast<size_t>(a.n) * a.n, 0.0);
  for (int32_t e = 0; e < a.nnz(); ++e) d[a.rows[e] + static_cast<size_t>(a.cols[e]) * a.n] += a.values[e];
  return d;
}

// A x = b for every b by dense elimination with partial pivoting: no
// ordering and no symmetry, a method of its own.
std::vector<std::vector<double>> densesolve(const Triplets& a, std::vector<std::vector<double>> rhs) {
  const int32_t n = a.n;
  std::vector<double> m = densematrix(a);
  auto at = [&](int32_t i, int32_t j) -> double& { return m[i + static_cast<size_t>(j) * n]; };
  for (int32_t k = 0; k < n; ++k) {
    int32_t pivot = k;
    for (int32_t i = k + 1; i < n; ++i)
      if (std::fabs(at(i, k)) > std::fabs(at(pivot, k))) pivot = i;
    for (int32_t j = k; j < n; ++j) std::swap(at(k, j), at(pivot, j));
    for (std::vector<double>& b : rhs) std::swap(b[k], b[pivot]);
    for (int32_t i = k + 1; i < n; ++i) {
      const double factor = at(i, k) / at(k, k);
      if (factor == 0.0) continue;
      for (int32_t j = k + 1; j < n; ++j) at(i, j) -= factor * at(k, j);
      for (std::vector<double>& b : rhs) b[i] -= factor * b[k];
    }
  }
  for (std::vector<double>& b : rhs) {
    for (int32_t i = n - 1; i >= 0; --i) {
      double s = b[i];
      for (int32_t j = i + 1; j < n; ++j) s -= at(i, j) * b[j];
      b[i] = s / at(i, i);
    }
  }
  return rhs;
}

class AnalysedColumnCholesky : public test::TileSolverTest {};

// Loads the upper triangle of A(order, order) by columns where the work
// record keeps the matrix to factor: pointers at the base, rows at the lower
// value end, values at the value area.  Rows go in decreasing order: the
// factorization takes them in any order.  Returns the entries loaded.
int64_t load(const Triplets& a, const SpsTileFactor& f, SpsTileWork& w) {
  const int32_t n = a.n;
  std::vector<std::vector<std::pair<int32_t, double>>> cols(n);
  for (int32_t e = 0; e < a.nnz(); ++e) {
    const int32_t i = f.inverse[a.rows[e]], k = f.inverse[a.cols[e]];
    if (i <= k) cols[k].push_back({i, a.values[e]});
  }
  auto* ap = reinterpret_cast<int32_t*>(w.base);
  auto* ai = reinterpret_cast<int32_t*>(w.lowerend);
  auto* ax = reinterpret_cast<double*>(w.valuearea);
  int32_t at = 0;
  ap[0] = 0;
  for (int32_t k = 0; k < n; ++k) {
    std::sort(cols[k].rbegin(), cols[k].rend());
    for (const auto& [i, v] : cols[k]) {
      ai[at] = i;
      ax[at] = v;
      ++at;
    }
    ap[k + 1] = at;
  }
  return at;
}

// Every array the factorization and solves read or write lies in the
// analysis's workspace, and no two overlap.
void checkplaces(const SpsTileFactor& f, const SpsTileWork& w, int64_t loaded) {
  const uint64_t n = static_cast<uint64_t>(f.n);
  const auto m = static_cast<uint64_t>(loaded);
  struct Place {
    const char* name;
    const uint8_t* begin;
    uint64_t bytes;
  };
  const Place places[] = {
      {"matrix pointers", w.base, 4 * (n + 1)},
      {"order", reinterpret_cast<const uint8_t*>(f.order), 4 * n},
      {"inverse order", reinterpret_cast<const uint8_t*>(f.inverse), 4 * n},
      {"factor pointers", reinterpret_cast<const uint8_t*>(f.xindex), 8 * (n + 1)},
      {"tree parents", reinterpret_cast<const uint8_t*>(f.xvalue), 4 * n},
      {"scratch", reinterpret_cast<const uint8_t*>(w.scratch), static_cast<uint64_t>(spscolscratchbytes(f.n))},
      {"matrix values", w.valuearea, 8 * m},
      {"matrix rows", w.lowerend, 4 * m},
  };
  const uint8_t* end = w.base + w.indexbytes + w.valuebytes;
  for (const Place& p : places) {
    EXPECT_GE(p.begin, w.base) << p.name;
    EXPECT_LE(p.begin + p.bytes, end) << p.name;
    for (const Place& q : places) {
      if (&p < &q) {
        EXPECT_TRUE(p.begin + p.bytes <= q.begin || q.begin + q.bytes <= p.begin) << p.name << " and " << q.name;
      }
    }
  }
}

TEST_F(AnalysedColumnCholesky, TheAnalysedLayoutFactorsAndSolvesAsDenseAlgebraDoes) {
  struct Case {
    Triplets a;
    int32_t aid, method;  // options 2 and 7
  };
  const Case cases[] = {
      {laplacian(12, 12, 1), 0, -1},
      {laplacian(30, 30, 1), 1, 2},  // a dissection refined by minimum degree
      {laplacian(7, 7, 7), 0, -1},
      {randomspd(150, 0.01, 0.5, 31u), 0, -1},
      {randomspd(80, 0.02, 0.1, 33u), 0, -1},
      {symarrow(200, 32u), 0, -1},
      {dominant(test::arrowlower(200, 2, 3), "banded arrow", 34u), 0, -1},
      {dominant(test::randomlower(200, 0.004, 22u), "random pattern", 35u), 0, -1},
      {dominant(test::withhubs(test::gridlower(30), 2), "grid with two hubs", 36u), 1, 2},
      {dominant(test::Structure(5), "diagonal", 37u), 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.name);
    const int32_t n = c.a.n;
    const Pattern in = patternof(c.a);
    handle_->ordaid = static_cast<uint32_t>(c.aid);
    handle_->ordmethod = c.method;
    SpsTileFactor* f = nullptr;
    SpsTileWork* w = nullptr;
    ASSERT_EQ(0, spstileanalyse(n, in.colptr.data(), in.rowind.data(), handle_, &f, &w));
    ASSERT_EQ(kSpsTileColumns, f->layout);
    ASSERT_TRUE(f->entries == 0.0 || f->countmeasure / f->entries < 45.0);
    ASSERT_EQ(static_cast<int64_t>(n) + static_cast<int64_t>(f->entries), f->xindex[n]);

    const int64_t loaded = load(c.a, *f, *w);
    EXPECT_EQ(w->lowercount, loaded);
    checkplaces(*f, *w, loaded);
    // Slots the factorization does not write stay marked.
    std::fill(f->rowind, f->rowind + f->xindex[n], -1);
    std::fill(f->values, f->values + f->xindex[n], std::numeric_limits<double>::quiet_NaN());
    ASSERT_EQ(0, spscolfactor(f, w, 1));

    // Every column: its diagonal, then the rows of a plain symbolic
    // elimination in the analysis's order, increasing.
    const std::vector<int32_t> order(f->order, f->order + n);
    const test::Structure l = test::symbolic(test::renumbered(in.lower, order));
    for (int32_t j = 0; j < n; ++j) {
      std::vector<int32_t> want{j};
      want.insert(want.end(), l[j].begin(), l[j].end());
      EXPECT_EQ(want, std::vector<int32_t>(f->rowind + f->xindex[j], f->rowind + f->xindex[j + 1])) << j;
    }

    // L L^T against A(order, order), densely.
    std::vector<double> dl(static_cast<size_t>(n) * n, 0.0);  // row-major
    for (int32_t j = 0; j < n; ++j)
      for (int64_t p = f->xindex[j]; p < f->xindex[j + 1]; ++p)
        dl[static_cast<size_t>(f->rowind[p]) * n + j] = f->values[p];
    const std::vector<double> da = densematrix(c.a);
    const double ascale = maxabs(da);
    double worst = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int32_t k = 0; k <= j; ++k) s += dl[static_cast<size_t>(i) * n + k] * dl[static_cast<size_t>(j) * n + k];
        worst = std::max(worst, std::fabs(s - da[order[i] + static_cast<size_t>(order[j]) * n]));
      }
    }
    EXPECT_LE(worst, 1e-12 * ascale);

    // One right-hand side, input numbering and the factor's order.
    std::vector<std::vector<double>> rhs;
    for (uint32_t s = 0; s < 3; ++s) rhs.push_back(test::randomvector(n, 50u + s));
    const std::vector<std::vector<double>> want = densesolve(c.a, rhs);
    for (size_t r = 0; r < rhs.size(); ++r) {
      const double xscale = maxabs(want[r]);
      std::vector<double> x = rhs[r];
      ASSERT_EQ(0, spscolsolve(0, x.data(), f, w));
      for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(want[r][i], x[i], 1e-12 * xscale) << i;
      std::vector<double> y(n);
      for (int32_t k = 0; k < n; ++k) y[k] = rhs[r][order[k]];
      ASSERT_EQ(0, spscolsolve(1, y.data(), f, w));
      for (int32_t k = 0; k < n; ++k) EXPECT_NEAR(want[r][order[k]], y[k], 1e-12 * xscale) << k;
    }

    // All at once: rows of stride 4 holding 3 values, the padding untouched;
    // then in the factor's order in place.
    const int32_t nr = 3, ldb = 4;
    std::vector<double> b(static_cast<size_t>(n) * ldb, -7.5), xs(static_cast<size_t>(n) * nr, 0.0);
    std::vector<double> bp(static_cast<size_t>(n) * nr);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t k = 0; k < nr; ++k) {
        b[static_cast<size_t>(i) * ldb + k] = rhs[k][i];
        bp[static_cast<size_t>(i) * nr + k] = rhs[k][order[i]];
      }
    }
    ASSERT_EQ(0, spscolsolvemany(0, nr, b.data(), ldb, f, xs.data()));
    ASSERT_EQ(0, spscolsolvemany(1, nr, bp.data(), ldb, f, nullptr));
    for (int32_t k = 0; k < nr; ++k) {
      const double xscale = maxabs(want[k]);
      for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(want[k][i], b[static_cast<size_t>(i) * ldb + k], 1e-12 * xscale) << i;
        EXPECT_NEAR(want[k][order[i]], bp[static_cast<size_t>(i) * nr + k], 1e-12 * xscale) << i;
        EXPECT_EQ(-7.5, b[static_cast<size_t>(i) * ldb + nr]) << i;
      }
    }
    spstilefree(handle_, &f, &w);
  }
}

}  // namespace
}  // namespace omb
