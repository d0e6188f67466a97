// Packed symmetric inverse, sweep and generalised inverse.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <cfenv>
#include <limits>
#include <string>

#include "dla/dla.h"
#include "testutil.h"

namespace {

// A pool on the C heap that can be told to fail after a number of requests,
// and checks that every block it hands out is zero-filled on request.
struct TestPool {
  omb::ZvPool ops{};
  int allowed = 1 << 30;
  int live = 0;
  std::vector<void*> blocks;  // every block handed out, released with the pool
  ~TestPool() {
    for (void* b : blocks) std::free(b);
  }
  TestPool() {
    ops.alloc = [](omb::ZvPool* p, uint64_t bytes, uint32_t flags) -> void* {
      auto* self = reinterpret_cast<TestPool*>(p);
      EXPECT_EQ(flags, 0x80000000u);
      if (self->allowed-- <= 0) return nullptr;
      ++self->live;
      self->blocks.push_back(std::calloc(1, bytes));
      return self->blocks.back();
    };
    ops.free = [](omb::ZvPool* p, void* block) -> omb::ZvStatus {
      auto* self = reinterpret_cast<TestPool*>(p);
      if (block == nullptr) return 0;
      --self->live;
      std::erase(self->blocks, block);
      std::free(block);
      return 0;
    };
  }
};

bool ismissing(double x) { return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFFu; }

struct Workspace {
  TestPool pool;
  omb::DlaPackInv* ws;
  explicit Workspace(int cap, int svd = 0) {
    uint32_t bytes = 0;
    ws = omb::dlapackinvnew(&pool.ops, cap, 1, &bytes, svd);
    EXPECT_EQ(bytes, 64u + 3 * 8 * cap + cap + (svd ? 16u * cap * cap : 0u));
  }
  ~Workspace() {
    omb::dlapackinvfree(&pool.ops, ws);
    EXPECT_EQ(pool.live, 0);
  }
  void reset(int m) {
    for (int i = 0; i < m; ++i) ws->flags[i] = '0';
  }
  std::string flags(int k) const { return std::string(ws->flags, ws->flags + k); }
};

TEST(PackInvNew, FieldsAtCreationAndFailedRequests) {
  Workspace w(4, 1);
  ASSERT_NE(w.ws, nullptr);
  EXPECT_EQ(w.ws->tol, 1e-10);
  EXPECT_EQ(w.ws->capacity, 4);
  EXPECT_EQ(w.ws->svd, 1);
  EXPECT_EQ(w.ws->options[0], ' ');
  EXPECT_EQ(w.ws->options[2], '\0');
  EXPECT_EQ(w.ws->wantdet, 0);
  for (int fail = 0; fail < 4; ++fail) {
    SCOPED_TRACE(fail);
    TestPool pool;
    pool.allowed = fail;
    EXPECT_EQ(omb::dlapackinvnew(&pool.ops, 4, 1, nullptr, 1), nullptr);
  }
  EXPECT_EQ(omb::dlapackinvnew(static_cast<omb::ZvPool*>(nullptr), 4, 1, nullptr, 0), nullptr);
  EXPECT_EQ(omb::dlapackinvnew(static_cast<const omb::DlaPool*>(nullptr), 4, 1, nullptr, 0), nullptr);
}

TEST(PackInvNew, CallerAllocatorGetsZeroFilledBlocksBack) {
  struct Heap {
    std::vector<void*> live;
  } heap;
  const omb::DlaPool pool{&heap,
                          [](void* h, uint64_t bytes) -> void* {
                            void* block = std::malloc(bytes);
                            std::memset(block, 0x5A, bytes);  // dirty: the constructor must clear it
                            static_cast<Heap*>(h)->live.push_back(block);
                            return block;
                          },
                          [](void* h, void* block) {
                            std::erase(static_cast<Heap*>(h)->live, block);
                            std::free(block);
                          }};
  uint32_t bytes = 0;
  omb::DlaPackInv* ws = omb::dlapackinvnew(&pool, 3, 9, &bytes, 1);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(bytes, 64u + 72u + 3u + 144u);
  EXPECT_EQ(heap.live.size(), 4u);
  EXPECT_EQ(ws->wantdet, 0);
  EXPECT_EQ(ws->rank, 0);
  EXPECT_EQ(ws->work[8], 0.0);
  EXPECT_EQ(ws->svdarr[17], 0.0);
  EXPECT_EQ(ws->caller, 9u);
  omb::dlapackinvfree(&pool, ws);
  EXPECT_TRUE(heap.live.empty());
}

TEST(PackInv, EdgeTable) {
  struct Case {
    const char* name;
    std::vector<double> a;  // packed
    int k, m;
    const char* preset;     // flags before the call
    const char* given;      // caller's flag string, or null
    const char* options;
    std::vector<double> expect;
    const char* flags;
    int rank;
    double det;
  };
  const double n67 = 1.0 / 67.0;
  // The determinant is that of the block actually inverted: 0 when a leading
  // row is dependent (a singular matrix, a zero matrix), the determinant of
  // the swept rows when the caller keeps rows out.  It never carries a power
  // of the diagonal sum the routine divides by internally.
  const Case cases[] = {
      {"3x3 inverse", {4, 2, 5, 1, 3, 6}, 3, 3, "000", nullptr, "  ",
       {21 * n67, -9 * n67, 23 * n67, 1 * n67, -10 * n67, 16 * n67}, "111", 3, 67},
      {"leading 2x2 with trailing row", {4, 2, 5, 1, 3, 6}, 2, 3, "000", nullptr, "  ",
       {5.0 / 16, -2.0 / 16, 4.0 / 16, -0.0625, 0.625, 4.1875}, "110", 2, 16},
      {"trailing flag preset", {4, 2, 5, 1, 3, 6}, 2, 3, "001", nullptr, "  ",
       {5.0 / 16, -2.0 / 16, 4.0 / 16, -0.0625, 0.625, 7.8125}, "111", 2, 16},
      {"singular", {2, 1, 2, 3, 3, 6}, 3, 3, "000", nullptr, "  ",
       {2.0 / 3, -1.0 / 3, 2.0 / 3, 1, 1, 0}, "110", 2, 0},
      {"singular zeroed", {2, 1, 2, 3, 3, 6}, 3, 3, "000", nullptr, "z ",
       {2.0 / 3, -1.0 / 3, 2.0 / 3, 0, 0, 0}, "110", 2, 0},
      {"negative pivot", {-4, 2, 5}, 2, 2, "00", nullptr, "  ", {-4.8, -0.4, 0.2}, "01", 1, 0},
      {"zero matrix", {0, 0, 0}, 2, 2, "00", nullptr, "  ", {0, 0, 0}, "00", 0, 0},
      {"caller excludes row 1", {4, 2, 5, 1, 3, 6}, 3, 3, "000", "101", "  ",
       {},
       "121", 2, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(c.m);
    std::memcpy(w.ws->flags, c.preset, c.m);
    w.ws->wantdet = 1;
    w.ws->options[0] = c.options[0];
    std::vector<double> a = c.a;
    ASSERT_EQ(omb::dlapackinv(a.data(), c.given, c.k, c.m, w.ws), 0);
    EXPECT_EQ(w.flags(c.m), c.flags);
    EXPECT_EQ(w.ws->rank, c.rank);
    EXPECT_NEAR(w.ws->determinant, c.det, 1e-12 * (1 + c.det));
    if (std::string(c.name) == "caller excludes row 1") {
      // Rows 0 and 2 form the inverse of (4, 1; 1, 6); row 1 keeps its
      // regression on them and its residual variance.
      EXPECT_NEAR(a[0], 6.0 / 23, 1e-14);
      EXPECT_NEAR(a[3], -1.0 / 23, 1e-14);
      EXPECT_NEAR(a[5], 4.0 / 23, 1e-14);
      EXPECT_NEAR(a[1], (2 * 6 - 3 * 1) / 23.0, 1e-14);   // A_10 * inverse(0, 0) + A_12 * inverse(2, 0)
      EXPECT_NEAR(a[4], -(2 * -1 + 3 * 4) / 23.0, 1e-14); // swept row 2 above unswept row 1: minus
      EXPECT_NEAR(a[2], 5 - 48.0 / 23, 1e-14);            // residual variance of row 1
      continue;
    }
    for (size_t p = 0; p < a.size(); ++p) EXPECT_NEAR(a[p], c.expect[p], 1e-13) << p;
  }
}

TEST(PackInv, RefusesTooLargeOrderAndHugeEntries) {
  Workspace w(2);
  std::vector<double> a = {4, 2, 5, 1, 3, 6};
  EXPECT_EQ(omb::dlapackinv(a.data(), nullptr, 3, 3, w.ws), 1);
  EXPECT_EQ(a[0], 4.0);
  std::vector<double> huge = {1, 1e200, 1};
  w.reset(2);
  EXPECT_EQ(omb::dlapackinv(huge.data(), nullptr, 2, 2, w.ws), 1);
}

TEST(SweepRange, NearTiesKeepTheLowerIndexFirst) {
  // Without scales the ratios are the diagonals.  After the first sweep the
  // other pivot keeps 0.36 of its diagonal, below the tolerance 0.5, so the
  // flags show which pivot went first.
  struct Case { const char* name; double a11; const char* flags; };
  const Case cases[] = {{"near tie", 1 + 1e-9, "10"}, {"clear winner", 1.001, "01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = {1, 0.8, c.a11}, work(2);
    std::string flags = "00";
    EXPECT_EQ(omb::dlasweeprange(a.data(), 0, 1, 2, flags.data(), nullptr, work.data(), 0.5, nullptr, 0), 1);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(Sweep, TwiceRestoresAndToleranceBlocks) {
  std::mt19937 gen(5);
  const int n = 6;
  auto p = dlatest::pack(dlatest::randomsym(gen, n, 1), n);
  std::vector<double> a = p, work(n);
  std::string flags(n, '0');
  for (int piv : {2, 4, 0}) omb::dlasweep(a.data(), piv, n, flags.data(), work.data(), 0.0 - 1e-300);
  EXPECT_EQ(flags, "101010");
  for (int piv : {4, 0, 2}) omb::dlasweep(a.data(), piv, n, flags.data(), work.data(), -1e-300);
  EXPECT_EQ(flags, "000000");
  EXPECT_LT(dlatest::maxdiff(a, p), 1e-12 * dlatest::maxabs(p));
  std::vector<double> b = {-1, 0.5, 2};
  std::string f2 = "00";
  omb::dlasweep(b.data(), 0, 2, f2.data(), work.data(), 0.0);
  EXPECT_EQ(f2, "00");
  EXPECT_EQ(b[0], -1.0);
}

TEST(PackInv, RandomMatricesAgreeWithLapack) {
  std::mt19937 gen(2024);
  for (int trial = 0; trial < 30; ++trial) {
    const int n = 2 + trial % 9;
    const int kind = trial % 3;  // positive definite, indefinite, rank deficient
    SCOPED_TRACE(testing::Message() << "n=" << n << " kind=" << kind);
    auto full = dlatest::randomsym(gen, n, kind);
    // Oracle: LU of the same matrix.
    std::vector<double> lu = full, inv(n * n, 0.0);
    std::vector<int> ipiv(n);
    int info = 0;
    dgetrf_(&n, &n, lu.data(), &n, ipiv.data(), &info);
    double det = 1;
    for (int i = 0; i < n; ++i) det *= (ipiv[i] != i + 1 ? -1 : 1) * lu[i * n + i];
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
    dgetrs_("N", &n, &n, lu.data(), &n, ipiv.data(), inv.data(), &n, &info, 1);

    // Sweep path (positive definite only: the sweep leaves negative pivots).
    if (kind == 0) {
      Workspace w(n);
      w.reset(n);
      w.ws->wantdet = 1;
      auto a = dlatest::pack(full, n);
      ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, n, n, w.ws), 0);
      EXPECT_EQ(w.ws->rank, n);
      EXPECT_LT(dlatest::maxdiff(dlatest::unpack(a, n), inv), 1e-11 * dlatest::maxabs(inv));
      EXPECT_NEAR(w.ws->determinant, det, 1e-11 * std::fabs(det));
    }
    // Singular value path: Moore-Penrose conditions A G A = A and G A G = G.
    Workspace w(n, 1);
    w.reset(n);
    auto a = dlatest::pack(full, n);
    ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, n, n, w.ws), 0);
    EXPECT_EQ(w.ws->rank, kind == 2 ? n - 2 : n);
    auto g = dlatest::unpack(a, n);
    auto aga = dlatest::matmul(dlatest::matmul(full, g, n, n, n), full, n, n, n);
    auto gag = dlatest::matmul(dlatest::matmul(g, full, n, n, n), g, n, n, n);
    EXPECT_LT(dlatest::maxdiff(aga, full), 1e-10 * dlatest::maxabs(full));
    EXPECT_LT(dlatest::maxdiff(gag, g), 1e-10 * dlatest::maxabs(g));
    if (kind != 2) {
      EXPECT_LT(dlatest::maxdiff(g, inv), 1e-9 * dlatest::maxabs(inv));
    }
  }
}

TEST(PackInv, TrailingBlockIsTheSchurComplementOnBothPaths) {
  std::mt19937 gen(99);
  const int m = 7, k = 4;
  auto full = dlatest::randomsym(gen, m, 0);
  // Oracle: A_TL A_LL^-1 and A_TT - A_TL A_LL^-1 A_LT from a dense solve.
  std::vector<double> all(k * k), ipivd;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) all[i * k + j] = full[i * m + j];
  std::vector<double> rhs((m - k) * k);  // column-major k by (m-k): A_LT
  for (int r = 0; r < m - k; ++r)
    for (int i = 0; i < k; ++i) rhs[r * k + i] = full[i * m + k + r];
  std::vector<int> ipiv(k);
  int info, nr = m - k;
  dgetrf_(&k, &k, all.data(), &k, ipiv.data(), &info);
  dgetrs_("T", &k, &nr, all.data(), &k, ipiv.data(), rhs.data(), &k, &info, 1);  // A_LL^-1 A_LT
  double detll = 1;
  for (int i = 0; i < k; ++i) detll *= (ipiv[i] != i + 1 ? -1 : 1) * all[i * k + i];
  for (int svd = 0; svd < 2; ++svd) {
    SCOPED_TRACE(svd);
    Workspace w(m, svd);
    w.reset(m);
    w.ws->wantdet = 1;
    auto a = dlatest::pack(full, m);
    ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, k, m, w.ws), 0);
    for (int r = k; r < m; ++r) {
      for (int j = 0; j < k; ++j) EXPECT_NEAR(a[omb::dlapackidx(r, j)], rhs[(r - k) * k + j], 1e-11);
      for (int q = k; q <= r; ++q) {
        double schur = full[r * m + q];
        for (int i = 0; i < k; ++i) schur -= full[r * m + i] * rhs[(q - k) * k + i];
        EXPECT_NEAR(a[omb::dlapackidx(r, q)], schur, 1e-11);
      }
    }
    // The sweep gives the determinant of the leading block (the oracle: the
    // product of the LU pivots); the singular value path computes none.
    if (svd) {
      EXPECT_TRUE(ismissing(w.ws->determinant));
    } else {
      EXPECT_NEAR(w.ws->determinant, detll, 1e-11 * std::fabs(detll));
    }
  }
  Workspace w(m, 1);
  w.reset(m);
  w.ws->wantdet = 1;
  auto a = dlatest::pack(full, m);
  ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, m, m, w.ws), 0);
  EXPECT_TRUE(ismissing(w.ws->determinant));
}

// Rows that the caller keeps out of the inverse, by the given flags or by
// flagging them '2' beforehand, stand outside it on the singular value path as
// on the sweep path: a positive definite matrix gives the same packed result
// entry by entry (the inverse of the included rows, each outside row's
// coefficients on them and the residual block), whether the rows kept out lie
// between the included ones or after them.
TEST(PackInv, RowsKeptOutStandOutsideTheInverseOnBothPaths) {
  struct Case {
    const char* name;
    const char* given;   // flags handed to the routine, or null
    const char* preset;  // flags set in the workspace beforehand
  };
  const Case cases[] = {
      {"given flags", "101101", "0000000"},
      {"preset flags", nullptr, "0200022"},
  };
  std::mt19937 gen(7411);
  const int m = 7, k = 6;
  const auto full = dlatest::randomsym(gen, m, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got[2];
    for (int svd = 0; svd < 2; ++svd) {
      Workspace w(m, svd);
      std::memcpy(w.ws->flags, c.preset, m);
      got[svd] = dlatest::pack(full, m);
      ASSERT_EQ(omb::dlapackinv(got[svd].data(), c.given, k, m, w.ws), 0);
      EXPECT_EQ(w.ws->rank, 4);
      for (int i = 0; i < k; ++i) {
        const bool out = c.preset[i] == '2' || (c.given != nullptr && c.given[i] != '1');
        EXPECT_EQ(w.ws->flags[i], out ? '2' : '1') << i;
      }
    }
    EXPECT_LT(dlatest::maxdiff(got[1], got[0]), 1e-10 * dlatest::maxabs(got[0]));
  }
}

// A determinant scales with the matrix: c·A has c^r times the determinant of
// A over the r rows inverted, whatever the routine's internal scaling.  The
// table covers a full, a caller-restricted and a singular inversion.
TEST(PackInv, DeterminantScalesAsADeterminant) {
  struct Case {
    const char* name;
    std::vector<double> a;
    const char* given;
    int r;  // rows inverted
  };
  const Case cases[] = {
      {"full", {4, 2, 5, 1, 3, 6}, nullptr, 3},
      {"caller keeps row 1 out", {4, 2, 5, 1, 3, 6}, "101", 2},
      {"singular", {2, 1, 2, 3, 3, 6}, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double det[2];
    const double factors[2] = {1.0, 8.0};
    for (int t = 0; t < 2; ++t) {
      Workspace w(3);
      w.reset(3);
      w.ws->wantdet = 1;
      std::vector<double> a = c.a;
      for (double& x : a) x *= factors[t];
      ASSERT_EQ(omb::dlapackinv(a.data(), c.given, 3, 3, w.ws), 0);
      det[t] = w.ws->determinant;
    }
    EXPECT_NEAR(det[1], std::pow(8.0, c.r) * det[0], 1e-12 * (1 + std::fabs(det[1])));
  }
}

TEST(PackInv, FailedSingularValueDecompositionIsReportedAsRefusal) {
  // A value that is not a number keeps the decomposition from converging.
  std::vector<double> a = {4, 2, std::numeric_limits<double>::quiet_NaN()};
  Workspace w(2, 1);
  w.reset(2);
  w.ws->rank = 7;
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(omb::dlapackinv(a.data(), nullptr, 2, 2, w.ws), 1);
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(w.ws->rank, 0);
}

TEST(PackInv, SweepOptionsAndNegativeTolerance) {
  // diag(1, 1e-17): after the division by the diagonal sum the second pivot
  // is 1e-17.  Its share of itself is 1, so it is swept, unless options 'd'
  // and 'f' flush such a diagonal to a zero scale.
  struct Case { const char* name; char o0, o1; const char* flags; };
  const Case cases[] = {{"plain", ' ', ' ', "11"}, {"d only", 'd', ' ', "11"}, {"d and f", 'd', 'f', "10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = {1, 0, 1e-17};
    Workspace w(2);
    w.reset(2);
    w.ws->options[0] = c.o0;
    w.ws->options[1] = c.o1;
    ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, 2, 2, w.ws), 0);
    EXPECT_EQ(w.flags(2), c.flags);
  }
  // A negative tolerance sweeps negative pivots too: the full inverse of an
  // indefinite matrix, with no determinant.
  std::vector<double> a = {-4, 2, 5};
  Workspace w(2);
  w.reset(2);
  w.ws->tol = -1e-10;
  w.ws->wantdet = 1;
  ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, 2, 2, w.ws), 0);
  EXPECT_EQ(w.flags(2), "11");
  EXPECT_NEAR(a[0], 5.0 / -24, 1e-15);
  EXPECT_NEAR(a[1], -2.0 / -24, 1e-15);
  EXPECT_NEAR(a[2], -4.0 / -24, 1e-15);
  EXPECT_TRUE(ismissing(w.ws->determinant));
}

TEST(PackInv, CorrelationModeInvertsTheCorrelationMatrix) {
  // Covariance with standard deviations 2 and 3 and correlation 0.5.
  std::vector<double> a = {4, 3, 9};
  Workspace w(2);
  w.reset(2);
  w.ws->corr1 = w.ws->corr2 = 1;
  ASSERT_EQ(omb::dlapackinv(a.data(), nullptr, 2, 2, w.ws), 0);
  const double s = 1 / 0.75;
  EXPECT_NEAR(a[0], s, 1e-14);
  EXPECT_NEAR(a[1], -0.5 * s, 1e-14);
  EXPECT_NEAR(a[2], s, 1e-14);
}

}  // namespace
