// The compressed-column kernels against plain dense computations on random
// sparse matrices whose columns list their rows in no particular order.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "sparse/solver/spskernels.h"

namespace {

using namespace omb;

// Runs each compressed-column kernel on small matrices and compares the result with a direct
// evaluation entry by entry. Csc holds the sparse inputs and can be read as a dense matrix, Dense
// holds the dense ones, checkproduct repeats a product for several beta values, and densefrom
// expands a sparse result while checking its structure. TestPool hands out the memory, so that
// block counts, sizes and refused requests can be checked. Fixed seeds keep the runs repeatable.
// This NaN fills outputs and work areas beforehand, so that an element left unwritten, or read too
// early, fails the comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A compressed-column matrix and its dense twin (column-major, ld = rows).
struct Csc {
  int32_t m = 0, n = 0;
  // The leading 0 is there from the start, so a builder appends only the end of each column and
  // ptr finishes with n + 1 entries.
  std::vector<int32_t> ptr{0}, ind;
  std::vector<double> val;
  // A row listed twice in a column counts as the sum of its values. The transpose test depends on
  // this once it has created repeats.
  double dense(int32_t i, int32_t j) const {
    double s = 0.0;
    for (int32_t k = ptr[j]; k < ptr[j + 1]; ++k)
      if (ind[k] == i) s += val[k];
    return s;
  }
  int32_t nnz() const { return ptr[n]; }
};

// An entry is kept when a draw from [0, 1) lies below the density, so 0.0 gives an empty matrix
// and 1.0 a full one. Each row appears at most once per column.
Csc randomcsc(int32_t m, int32_t n, double density, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), coin(0.0, 1.0);
  Csc a;
  a.m = m, a.n = n;
  for (int32_t j = 0; j < n; ++j) {
    std::vector<int32_t> rows;
    for (int32_t i = 0; i < m; ++i)
      if (coin(gen) < density) rows.push_back(i);
    // Without the shuffle the rows would come out increasing, and a kernel that wrongly relied on
    // sorted columns would still pass.
    std::shuffle(rows.begin(), rows.end(), gen);
    for (int32_t i : rows) a.ind.push_back(i), a.val.push_back(unit(gen));
    a.ptr.push_back(static_cast<int32_t>(a.ind.size()));
  }
  return a;
}

std::vector<double> randomdense(int64_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v) x = unit(gen);
  return v;
}

// A pool over malloc that counts live blocks and bytes, records each
// allocation's size, and refuses the allocation numbered `refuse` (from 0).
struct TestPool {
  // Must stay the first member: the callbacks receive a ZvPool pointer and cast it back to the
  // enclosing TestPool.
  ZvPool pool{};
  // Since calls counts from 0, a refuse of -1 matches no request.
  int64_t live = 0, calls = 0, refuse = -1, resizes = 0;
  std::vector<uint64_t> sizes;
  TestPool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      auto* self = reinterpret_cast<TestPool*>(p);
      // A refused request still advances calls but records no size and no live block. Setting
      // refuse to the current calls therefore makes the next request fail.
      if (self->calls++ == self->refuse) return nullptr;
      self->sizes.push_back(bytes);
      ++self->live;
      // malloc(0) may return null, which would look like a refusal, so at least one byte is asked
      // for.
      return std::malloc(std::max<uint64_t>(bytes, 1));
    };
    pool.free = [](ZvPool* p, void* block) -> ZvStatus {
      if (block != nullptr) --reinterpret_cast<TestPool*>(p)->live, std::free(block);
      return ZvStatus{};
    };
    // A resize replaces one block by another, so live stays the same and only the resize counter
    // moves.
    pool.resize = [](ZvPool* p, void* block, uint64_t bytes, uint64_t) -> void* {
      ++reinterpret_cast<TestPool*>(p)->resizes;
      return std::realloc(block, std::max<uint64_t>(bytes, 1));
    };
  }
  ZvPool* get() { return &pool; }
};

// The tolerance is absolute near zero and relative for large values: 1e-12 for a want of 0, about
// 1e-9 for 1000. A NaN result fails, because no comparison with it holds.
void expectnear(double got, double want, const std::string& where) {
  EXPECT_NEAR(got, want, 1e-12 * (1.0 + std::fabs(want))) << where;
}

// ---- transposes, norm, sub-blocks, dense columns ---------------------------

TEST(CscTranspose, MatchesTheDenseTransposeWithIncreasingColumnsAndEachScaling) {
  Csc a = randomcsc(9, 7, 0.35, 1u);
  // Column 2 lists its rows in decreasing order; row 4 has no entry.
  for (int32_t j = 0; j < a.n; ++j)
    for (int32_t k = a.ptr[j]; k < a.ptr[j + 1]; ++k)
      if (a.ind[k] == 4) a.ind[k] = 5;  // (may repeat row 5 in a column: a sum then)
  std::sort(a.ind.begin() + a.ptr[2], a.ind.begin() + a.ptr[3], std::greater<>());
  const std::vector<double> rowscale = randomdense(9, 2u), colscale = randomdense(7, 3u);
  struct Case {
    int32_t plain;
    char side;
    const double* scale;
  };
  // Side 'X' expects the same result as 'L': a side other than 'R' scales by row. The plain case
  // passes no scale at all and expects the values unchanged.
  for (const Case& c : {Case{1, 'R', nullptr}, Case{0, 'R', colscale.data()}, Case{0, 'L', rowscale.data()},
                        Case{0, 'X', rowscale.data()}}) {
    SCOPED_TRACE(std::string(1, c.side) + std::to_string(c.plain));
    std::vector<uint32_t> tptr(a.m + 1, 99);
    std::vector<int32_t> tind(a.nnz(), -9);
    std::vector<double> tval(a.nnz(), kNaN);
    spscsctrans(a.m, a.n, a.ptr.data(), a.ind.data(), a.val.data(), c.plain, c.side, c.scale, tptr.data(),
                tind.data(), tval.data());
    EXPECT_EQ(tptr[0], 0u);
    EXPECT_EQ(tptr[a.m], static_cast<uint32_t>(a.nnz()));
    EXPECT_EQ(tptr[4], tptr[5]);  // the empty row
    for (int32_t i = 0; i < a.m; ++i) {
      // Entries are summed per column index because moving row 4 onto row 5 can leave the same
      // position stored twice.
      std::map<int32_t, double> row;
      for (uint32_t k = tptr[i]; k < tptr[i + 1]; ++k) {
        if (k > tptr[i]) {
          // Equal neighbours are allowed, since a repeated row 5 in a column becomes a repeated
          // column index in the transposed row 5.
          EXPECT_LE(tind[k - 1], tind[k]) << "row " << i;
        }
        row[tind[k]] += tval[k];
      }
      for (int32_t j = 0; j < a.n; ++j) {
        // 'R' picks the factor by the column of A, the other sides by its row. With plain set the
        // factor is 1.
        const double s = c.plain != 0 ? 1.0 : c.side == 'R' ? colscale[j] : rowscale[i];
        expectnear(row.count(j) ? row[j] : 0.0, a.dense(i, j) * s, std::to_string(i) + "," + std::to_string(j));
      }
    }
    std::vector<uint32_t> pptr(a.m + 1);
    std::vector<int32_t> pind(a.nnz());
    // The pattern-only variant must give the same pointers and the same index order as the variant
    // with values.
    spscsctranspat(a.m, a.n, a.ptr.data(), a.ind.data(), pptr.data(), pind.data());
    EXPECT_EQ(pptr, tptr);
    EXPECT_EQ(pind, tind);
  }
}

TEST(CscNorm, LargestAbsoluteColumnSum) {
  const Csc a = randomcsc(12, 8, 0.4, 4u);
  double want = 0.0;
  for (int32_t j = 0; j < a.n; ++j) {
    double s = 0.0;
    // Summing absolute dense elements equals summing absolute stored values only because randomcsc
    // never repeats a row within a column.
    for (int32_t i = 0; i < a.m; ++i) s += std::fabs(a.dense(i, j));
    want = std::max(want, s);
  }
  expectnear(spscscnorm1(a.n, a.ptr.data(), a.val.data()), want, "norm");
  const std::vector<int32_t> empty(6, 0);
  // Without entries the result must be 0 and the null value array must not be read.
  EXPECT_EQ(spscscnorm1(5, empty.data(), nullptr), 0.0);
  EXPECT_EQ(spscscnorm1(0, empty.data(), nullptr), 0.0);
}

TEST(CscSubmatrix, ClampedRangesAgainstTheDenseBlockAndRefusals) {
  const Csc a = randomcsc(10, 8, 0.5, 5u);
  struct Case {
    int32_t r0, r1, c0, c1, status;
  };
  // Ranges are half open and clamped to the matrix: rows -5..3 become 0..3 and columns 3..100
  // become 3..8. A range left empty by the clamping, such as columns -5..-2 or rows 10..12, is
  // refused with 9.
  const Case cases[] = {{-5, 3, 0, 8, 0}, {2, 7, 3, 100, 0}, {0, 10, -5, -2, 9}, {4, 4, 0, 8, 9},
                        {0, 10, 5, 5, 9}, {10, 12, 0, 8, 9}, {0, 10, 8, 9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r0) + ".." + std::to_string(c.r1) + " x " + std::to_string(c.c0) + ".." +
                 std::to_string(c.c1));
    TestPool pool;
    std::vector<int32_t> sptr(20, -7);
    int32_t* sind = nullptr;
    double* sval = nullptr;
    const int32_t status = spscscsubmat(a.m, a.n, c.r0, c.r1, c.c0, c.c1, a.ptr.data(), a.ind.data(),
                                        a.val.data(), pool.get(), sptr.data(), &sind, &sval);
    ASSERT_EQ(status, c.status);
    if (status != 0) {
      // A refusal comes before any allocation and before the outputs are written, so the caller
      // has nothing to free.
      EXPECT_EQ(pool.calls, 0);
      EXPECT_EQ(sind, nullptr);
      EXPECT_EQ(sptr[0], -7);
      continue;
    }
    // Repeats the clamping, so that the expected block is taken from the same rows and columns.
    const int32_t r0 = std::max(c.r0, 0), r1 = std::min(c.r1, a.m), c0 = std::max(c.c0, 0), c1 = std::min(c.c1, a.n);
    ASSERT_EQ(pool.sizes.size(), 1u);
    // One block holds everything: 8 bytes for each value and 4 for each index.
    EXPECT_EQ(pool.sizes[0], 12u * static_cast<uint64_t>(sptr[c1 - c0]));
    // The indices follow directly behind the values, which is why freeing sval at the end releases
    // both.
    EXPECT_EQ(reinterpret_cast<char*>(sind), reinterpret_cast<char*>(sval) + 8 * sptr[c1 - c0]);
    for (int32_t j = c0; j < c1; ++j)
      for (int32_t i = r0; i < r1; ++i) {
        double got = 0.0;
        for (int32_t k = sptr[j - c0]; k < sptr[j - c0 + 1]; ++k) {
          // Row indices are relative to the block: with r0 = 2, row 5 of the matrix is stored as
          // 3.
          EXPECT_GE(sind[k], 0);
          EXPECT_LT(sind[k], r1 - r0);
          if (sind[k] == i - r0) got += sval[k];
        }
        expectnear(got, a.dense(i, j), std::to_string(i) + "," + std::to_string(j));
      }
    pool.get()->free(pool.get(), sval);
  }
  // A range that holds no entry.
  Csc sparse;
  // The single entry sits in row 3, just past the selected rows 0 to 2, so a range that is valid
  // and not empty still ends in 9.
  sparse.m = 4, sparse.n = 2, sparse.ptr = {0, 1, 1}, sparse.ind = {3}, sparse.val = {2.0};
  TestPool pool;
  std::vector<int32_t> sptr(4);
  int32_t* sind = nullptr;
  double* sval = nullptr;
  EXPECT_EQ(spscscsubmat(4, 2, 0, 3, 0, 2, sparse.ptr.data(), sparse.ind.data(), sparse.val.data(), pool.get(),
                         sptr.data(), &sind, &sval),
            9);
  // No memory.
  pool.refuse = 0;
  EXPECT_EQ(spscscsubmat(4, 2, 0, 4, 0, 2, sparse.ptr.data(), sparse.ind.data(), sparse.val.data(), pool.get(),
                         sptr.data(), &sind, &sval),
            1);
  EXPECT_EQ(pool.live, 0);
}

TEST(CscSubmatrix, ASelectionOfMoreThanTwoGigabytesIsRefusedWithoutAllocating) {
  // 178,956,971 entries of 12 bytes pass 2^31 - 1; their row indices are
  // zero pages of an untouched mapping (all row 0), the values never read.
  const int32_t count = 178956971;
  const size_t bytes = 4 * static_cast<size_t>(count);
  // A private anonymous mapping reads as zeros, so about 716 MB of indices exist without being
  // filled or reserved.
  void* rows = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(rows, MAP_FAILED);
  const int32_t colptr[2] = {0, count};
  TestPool pool;
  int32_t sptr[2] = {-7, -7};
  int32_t* sind = nullptr;
  double* sval = nullptr;
  // The value array is null, so the size must be decided from the pointers and row indices alone.
  // The status is the same 1 as for a refused allocation.
  EXPECT_EQ(spscscsubmat(1, 1, 0, 1, 0, 1, colptr, static_cast<const int32_t*>(rows), nullptr, pool.get(), sptr,
                         &sind, &sval),
            1);
  EXPECT_EQ(pool.calls, 0);
  EXPECT_EQ(sptr[0], -7);
  munmap(rows, bytes);
}

TEST(DenseColumns, ScaledCopyAndCombination) {
  // lda is larger than m, so a kernel that stepped by m instead of lda would read the wrong
  // elements.
  const int32_t m = 7, n = 5, lda = 9;
  const std::vector<double> a = randomdense(lda * n, 6u), s = randomdense(n, 7u);
  std::vector<double> b(m * n, kNaN);
  spsdnscolscale(m, n, a.data(), lda, s.data(), b.data());
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < m; ++i) EXPECT_EQ(b[i + j * m], s[j] * a[i + j * lda]);

  // Weights are looked up by column number, not by position in the list: the first term is s[3] *
  // A(:, 3). Column 3 is listed twice and counts twice.
  const int32_t cols[] = {3, 0, 3, 4};
  std::vector<double> y(m, kNaN);
  spsdnscolcomb(m, a.data(), lda, 4, cols, s.data(), y.data());
  for (int32_t i = 0; i < m; ++i) {
    double want = 0.0;
    for (int32_t c : cols) want += s[c] * a[i + c * lda];
    expectnear(y[i], want, std::to_string(i));
  }
  // One column: exactly w[c] * A(:, c).
  spsdnscolcomb(m, a.data(), lda, 1, cols, s.data(), y.data());
  for (int32_t i = 0; i < m; ++i) EXPECT_EQ(y[i], s[3] * a[i + 3 * lda]);
  // An empty list clears y; with m = 0 nothing is written.
  spsdnscolcomb(m, a.data(), lda, 0, cols, s.data(), y.data());
  for (double v : y) EXPECT_EQ(v, 0.0);
  double untouched = 5.0;
  // m = 0 must win over the empty list, which would otherwise clear y.
  spsdnscolcomb(0, a.data(), lda, 0, cols, s.data(), &untouched);
  EXPECT_EQ(untouched, 5.0);
}

// ---- products with a dense result ------------------------------------------

// Dense column-major m x n with leading dimension ld.
struct Dense {
  // The rows between m and ld hold random values too, so a wrong stride changes the result.
  int32_t m, n, ld;
  std::vector<double> v;
  Dense(int32_t rows, int32_t cols, int32_t lead, uint32_t seed)
      : m(rows), n(cols), ld(lead), v(randomdense(static_cast<int64_t>(lead) * cols, seed)) {}
  double operator()(int32_t i, int32_t j) const { return v[i + static_cast<int64_t>(j) * ld]; }
};

// Checks Y (m x n, ld) after a product that wrote want(i, j), for beta 0.0
// (Y full of NaN before) and beta 1.0 (Y random before: want is added).
template <class Run, class Want>
void checkproduct(int32_t m, int32_t n, Run run, Want want) {
  // The three extra rows per column are padding that the product must leave alone.
  const int32_t ldy = m + 3;
  // beta acts as a switch, not as a factor: 0.0 and -0.0 overwrite Y, while any other value tried
  // here, even NaN, adds the product to Y unscaled.
  for (double beta : {0.0, -0.0, 1.0, kNaN}) {
    SCOPED_TRACE(beta);
    // Written as a negated equality so that NaN, which equals nothing, falls on the adding side.
    const bool add = !(beta == 0.0);
    // When Y is to be overwritten it starts as NaN, so a kernel that added to it or skipped an
    // element would leave NaN behind.
    std::vector<double> before = add ? randomdense(static_cast<int64_t>(ldy) * n, 8u)
                                     : std::vector<double>(static_cast<size_t>(ldy) * n, kNaN);
    std::vector<double> y = before;
    run(beta, y.data(), ldy);
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t i = 0; i < m; ++i)
        expectnear(y[i + j * ldy], want(i, j) + (add ? before[i + j * ldy] : 0.0),
                   std::to_string(i) + "," + std::to_string(j));
      // In the overwriting case the padding is NaN, which does not equal itself, so it is compared
      // through isnan.
      for (int32_t i = m; i < ldy; ++i)  // rows beyond m stay
        EXPECT_TRUE(std::isnan(before[i + j * ldy]) ? std::isnan(y[i + j * ldy]) : y[i + j * ldy] == before[i + j * ldy]);
    }
  }
}

TEST(SparseDenseProducts, EachFormAgainstTheDenseProduct) {
  const int32_t m = 9, n = 6, p = 11;
  for (const char* trans : {"N", "T", "t", "X"}) {
    SCOPED_TRACE(trans);
    // Only 'N' is plain. 't' and the arbitrary 'X' are expected to behave like 'T'.
    const bool plain = trans[0] == 'N';
    {  // Y (m x n) := op(B) S, S p x n
      const Csc s = randomcsc(p, n, 0.5, 9u);
      // op(B) must be m x p, so the transposed case stores B as p x m. The leading dimension
      // exceeds the row count in both.
      const Dense b = plain ? Dense(m, p, m + 2, 10u) : Dense(p, m, p + 1, 10u);
      checkproduct(
          m, n,
          [&](double beta, double* y, int32_t ldy) {
            spsdnscscmm(trans, m, n, b.v.data(), b.ld, s.ptr.data(), s.ind.data(), s.val.data(), beta, y, ldy);
          },
          [&](int32_t i, int32_t j) {
            double sum = 0.0;
            for (int32_t l = 0; l < p; ++l) sum += (plain ? b(i, l) : b(l, i)) * s.dense(l, j);
            return sum;
          });
    }
    {  // Y (m x n) := S op(B), S m x p
      // B changes sides here: op(B) is p x n, and in the transposed case its leading dimension is
      // exactly n, with no padding.
      const Csc s = randomcsc(m, p, 0.4, 11u);
      const Dense b = plain ? Dense(p, n, p + 2, 12u) : Dense(n, p, n, 12u);
      checkproduct(
          m, n,
          [&](double beta, double* y, int32_t ldy) {
            spscscdnsmm(trans, m, n, p, s.ptr.data(), s.ind.data(), s.val.data(), b.v.data(), b.ld, beta, y, ldy);
          },
          [&](int32_t i, int32_t j) {
            double sum = 0.0;
            for (int32_t l = 0; l < p; ++l) sum += s.dense(i, l) * (plain ? b(l, j) : b(j, l));
            return sum;
          });
    }
    {  // Y (m x n) := S^T op(B), S p x m
      // The rows of Y correspond to the columns of S, hence S has m columns and p rows.
      const Csc s = randomcsc(p, m, 0.4, 13u);
      const Dense b = plain ? Dense(p, n, p, 14u) : Dense(n, p, n + 4, 14u);
      // 288 doubles for each row of S is the largest use that the shape test below measures.
      std::vector<double> work(288 * p);
      checkproduct(
          m, n,
          [&](double beta, double* y, int32_t ldy) {
            spscsctdnsmm(trans, m, n, p, s.ptr.data(), s.ind.data(), s.val.data(), b.v.data(), b.ld, beta, y, ldy,
                         work.data());
          },
          [&](int32_t i, int32_t j) {
            double sum = 0.0;
            for (int32_t l = 0; l < p; ++l) sum += s.dense(l, i) * (plain ? b(l, j) : b(j, l));
            return sum;
          });
    }
  }
  // Y (m x n) := A B, both sparse.
  const Csc a = randomcsc(m, p, 0.3, 15u), bs = randomcsc(p, n, 0.3, 16u);
  checkproduct(
      m, n,
      [&](double beta, double* y, int32_t ldy) {
        spscsccscmm(m, n, p, a.ptr.data(), a.ind.data(), a.val.data(), bs.ptr.data(), bs.ind.data(), bs.val.data(),
                    beta, y, ldy);
      },
      [&](int32_t i, int32_t j) {
        double sum = 0.0;
        for (int32_t l = 0; l < p; ++l) sum += a.dense(i, l) * bs.dense(l, j);
        return sum;
      });
}

TEST(SparseDenseProducts, AFactorWithoutEntriesClearsOrKeepsY) {
  const int32_t m = 4, n = 3, p = 5;
  const Csc empty = randomcsc(p, n, 0.0, 1u), emptyt = randomcsc(p, m, 0.0, 1u), emptym = randomcsc(m, p, 0.0, 1u);
  const Csc full = randomcsc(p, n, 1.0, 2u);
  // A square of order p + m + n is large enough for B in either orientation, so one matrix serves
  // the three calls that take a dense factor.
  const Dense b(p + m + n, p + m + n, p + m + n, 3u);
  std::vector<double> work(288 * p);
  const std::vector<std::function<void(double, double*)>> runs = {
      [&](double beta, double* y) {
        spsdnscscmm("N", m, n, b.v.data(), b.ld, empty.ptr.data(), empty.ind.data(), empty.val.data(), beta, y, m);
      },
      [&](double beta, double* y) {
        spscscdnsmm("T", m, n, p, emptym.ptr.data(), emptym.ind.data(), emptym.val.data(), b.v.data(), b.ld, beta,
                    y, m);
      },
      [&](double beta, double* y) {
        spscsctdnsmm("T", m, n, p, emptyt.ptr.data(), emptyt.ind.data(), emptyt.val.data(), b.v.data(), b.ld, beta,
                     y, m, work.data());
      },
      [&](double beta, double* y) {
        // Only the left factor is empty, the right one is full, so the kernel meets entries of B
        // that find nothing to multiply.
        spscsccscmm(m, n, p, emptym.ptr.data(), emptym.ind.data(), emptym.val.data(), full.ptr.data(),
                    full.ind.data(), full.val.data(), beta, y, m);
      },
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(r);
    std::vector<double> y(m * n, 7.0);
    // The keeping run comes first, because the clearing run after it destroys the 7.0 that it
    // checks.
    runs[r](1.0, y.data());
    for (double v : y) EXPECT_EQ(v, 7.0);
    runs[r](0.0, y.data());
    for (double v : y) EXPECT_EQ(v, 0.0);
  }
}

TEST(SparseDenseProducts, DenseTimesSparseGroupsFourEntriesThenOne) {
  // One column of five entries: ((((a0 b0 + a1 b1) + a2 b2) + a3 b3)) added,
  // then a4 b4 alone.  Values whose sum depends on the grouping.
  const int32_t ptr[2] = {0, 5};
  const int32_t ind[5] = {0, 1, 2, 3, 4};
  const double val[5] = {1.0, 1e-17, -1.0, 3e-17, 1.0};
  const double b[5] = {1.0, 1.0, 1.0, 1.0, 1.0};
  double y = 0.25;
  spsdnscscmm("N", 1, 1, b, 1, ptr, ind, val, 1.0, &y, 1);
  const double group = ((val[0] * b[0] + val[1] * b[1]) + val[2] * b[2]) + val[3] * b[3];
  EXPECT_EQ(y, (0.25 + group) + val[4] * b[4]);
}

TEST(SparseDenseProducts, TransposedSparseTimesDenseChoosesItsShapeBySizeAndDensity) {
  // S is p x m; the transposed form uses the work area in chunks only for
  // m >= 2000 columns of S with at least 10 entries each.
  struct Case {
    int32_t m;
    double perColumn;  // entries per column of S
    bool chunks;
  };
  const int32_t p = 40, n = 300;
  // The rows sit on both sides of each limit: 1999 columns fail on the count, 9.99 entries per
  // column fail on the density, and 2000 columns with 10.0 satisfy both.
  for (const Case& c : {Case{1999, 12.0, false}, Case{2000, 9.99, false}, Case{2000, 10.0, true},
                        Case{2000, 30.0, true}}) {
    SCOPED_TRACE(std::to_string(c.m) + " " + std::to_string(c.perColumn));
    // Exactly round(perColumn * m) entries, spread over the columns.
    const int64_t total = std::llround(c.perColumn * c.m);
    Csc s;
    s.m = p, s.n = c.m;
    std::mt19937 gen(17u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int32_t j = 0; j < c.m; ++j) {
      // Rounding the running total spreads the remainder over the columns. With 19980 entries in
      // 2000 columns, column 0 ends at 9 and column 1 at 19, so columns get 9 or 10 entries.
      const int64_t upto = total * (j + 1) / c.m;
      // k runs on across columns, and consecutive k give different rows as long as a column has at
      // most p = 40 entries, so no row repeats.
      for (int64_t k = s.ind.size(); k < upto; ++k) s.ind.push_back((j * 7 + static_cast<int32_t>(k)) % p), s.val.push_back(unit(gen));
      s.ptr.push_back(static_cast<int32_t>(s.ind.size()));
    }
    // Confirms that the average count per column falls on the intended side of 10 after the
    // rounding.
    ASSERT_EQ(static_cast<double>(s.nnz()) / c.m >= 10.0, c.perColumn >= 10.0);
    const Dense b(n, p, n, 18u);
    // The NaN fill makes the touched part measurable: each element that is no longer NaN was
    // written by the kernel.
    std::vector<double> work(288 * p, kNaN);
    std::vector<double> y(static_cast<size_t>(c.m) * n);
    spscsctdnsmm("T", c.m, n, p, s.ptr.data(), s.ind.data(), s.val.data(), b.v.data(), b.ld, 0.0, y.data(), c.m,
                 work.data());
    const int64_t used = std::count_if(work.begin(), work.end(), [](double v) { return !std::isnan(v); });
    // The expected chunk is 192 wide below 30 entries per column and 288 from 30 on, giving 192 *
    // 40 = 7680 or 288 * 40 = 11520 elements. n = 300 exceeds both widths, so a full chunk gets
    // used.
    const int32_t width = c.perColumn < 30.0 ? 192 : 288;
    EXPECT_EQ(used, c.chunks ? static_cast<int64_t>(width) * p : 0);
    // Checks a sample of 9 columns and 20 rows, since the full 2000 x 300 result would be slow to
    // verify.
    for (int32_t j = 0; j < n; j += 37)
      for (int32_t i = 0; i < c.m; i += 101) {
        double want = 0.0;
        for (int32_t k = s.ptr[i]; k < s.ptr[i + 1]; ++k) want += s.val[k] * b(j, s.ind[k]);
        expectnear(y[i + static_cast<int64_t>(j) * c.m], want, std::to_string(i) + "," + std::to_string(j));
      }
  }
}

TEST(NormalProducts, LowerTrianglesOfATDAAndADATOnly) {
  const int32_t m = 8, n = 6;
  const Csc a = randomcsc(m, n, 0.45, 19u);
  const std::vector<double> dm = randomdense(m, 20u), dn = randomdense(n, 21u);
  // Sized for the larger of the two orders, so the same buffer serves both products.
  std::vector<char> work(spsnormalwork(std::max(m, n), a.nnz()) + 64);
  for (int32_t plain : {0, 1}) {
    for (bool atda : {true, false}) {
      SCOPED_TRACE(std::to_string(plain) + (atda ? " AtDA" : " ADAt"));
      const int32_t size = atda ? n : m;
      // With plain set the scale must not be used. Passing NaN makes any use of it visible in the
      // result.
      const std::vector<double> nanscale(std::max(m, n), kNaN);
      // The scale runs over the dimension that is summed away: m factors for AtDA, n for ADAt.
      const double* scale = plain != 0 ? nanscale.data() : atda ? dm.data() : dn.data();
      auto want = [&](int32_t r, int32_t c) {
        double sum = 0.0;
        if (atda)
          for (int32_t k = 0; k < m; ++k) sum += a.dense(k, c) * (plain != 0 ? 1.0 : dm[k]) * a.dense(k, r);
        else
          for (int32_t k = 0; k < n; ++k) sum += a.dense(c, k) * (plain != 0 ? 1.0 : dn[k]) * a.dense(r, k);
        return sum;
      };
      for (double beta : {0.0, 1.0}) {
        const int32_t ldy = size + 1;
        // Y starts random even for beta 0, because the upper triangle and the padding row must
        // survive in that case too.
        const std::vector<double> before = randomdense(static_cast<int64_t>(ldy) * size, 22u);
        std::vector<double> y = before;
        if (atda)
          spscscatda(n, m, a.ptr.data(), a.ind.data(), a.val.data(), plain, scale, beta, y.data(), ldy, work.data());
        else
          spscscadat(m, n, a.ptr.data(), a.ind.data(), a.val.data(), plain, scale, beta, y.data(), ldy, work.data());
        for (int32_t c = 0; c < size; ++c)
          for (int32_t r = 0; r < ldy; ++r) {
            const double old = before[r + c * ldy];
            // Covers both the strict upper triangle and the padding row below the matrix, and
            // demands exact equality with the old value.
            if (r < c || r >= size)
              EXPECT_EQ(y[r + c * ldy], old) << r << "," << c;  // upper triangle untouched
            else
              expectnear(y[r + c * ldy], want(r, c) + (beta == 0.0 ? 0.0 : old), std::to_string(r) + "," + std::to_string(c));
          }
      }
    }
  }
}

// ---- products and sums with a sparse result -------------------------------

// The dense form of a product's result, checking the pointers on the way.
std::vector<double> densefrom(int32_t m, int32_t n, const int32_t* ptr, const int32_t* ind, const double* val) {
  std::vector<double> d(static_cast<size_t>(m) * n, 0.0);
  EXPECT_EQ(ptr[0], 0);
  for (int32_t j = 0; j < n; ++j) {
    // Tracks the rows met in this column. A result kernel must merge equal rows into one entry, so
    // a second appearance is a failure.
    std::vector<bool> seen(m, false);
    EXPECT_LE(ptr[j], ptr[j + 1]);
    for (int32_t k = ptr[j]; k < ptr[j + 1]; ++k) {
      EXPECT_FALSE(seen[ind[k]]) << "row " << ind[k] << " twice in column " << j;
      seen[ind[k]] = true;
      d[ind[k] + static_cast<int64_t>(j) * m] += val[k];
    }
  }
  return d;
}

TEST(SparseProducts, ProductLowerProductAndAATAgainstDense) {
  // m equals n so that the lower product is square and the same loops can check all three kinds,
  // including A A^T of order m.
  const int32_t m = 10, p = 7, n = 10;
  const Csc a = randomcsc(m, p, 0.3, 23u), b = randomcsc(p, n, 0.3, 24u);
  std::vector<double> acc(m, kNaN);
  // The odd marker values and the NaN accumulator show that the kernels set up their own scratch.
  // Both arrays are shared by the three kinds, so later runs start from what earlier ones left.
  std::vector<int32_t> marker(m, 12345);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    TestPool pool;
    int32_t* rptr = nullptr;
    int32_t* rind = nullptr;
    double* rval = nullptr;
    int32_t nnz = -1;
    int32_t status = 0;
    if (kind == 0)
      status = spscscspmm(m, n, a.ptr.data(), a.ind.data(), a.val.data(), b.ptr.data(), b.ind.data(), b.val.data(),
                          &rptr, &rind, &rval, acc.data(), marker.data(), pool.get());
    else if (kind == 1)
      status = spscscspmmlow(n, a.ptr.data(), a.ind.data(), a.val.data(), b.ptr.data(), b.ind.data(), b.val.data(),
                             &rptr, &rind, &rval, acc.data(), marker.data(), pool.get());
    else
      status = spscscspaat(p, m, a.ptr.data(), a.ind.data(), a.val.data(), &nnz, &rptr, &rind, &rval, acc.data(),
                           marker.data(), pool.get());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(pool.live, 1);  // the result's one block (the transpose is gone)
    // The block is laid out as values, indices, then pointers. With 20 entries the indices start
    // at byte 160 and the pointers at byte 240, so freeing rval releases all three.
    EXPECT_EQ(reinterpret_cast<char*>(rind), reinterpret_cast<char*>(rval) + 8 * rptr[n]);
    EXPECT_EQ(rptr, rind + rptr[n]);
    // With 10 columns and 20 entries this is 44 + 240 = 284 bytes. The size must be exact, without
    // slack.
    EXPECT_EQ(pool.sizes.back(), 4u * (n + 1) + 12u * rptr[n]);
    if (kind == 2) {
      EXPECT_EQ(nnz, rptr[n]);
    }
    const std::vector<double> got = densefrom(m, n, rptr, rind, rval);
    for (int32_t j = 0; j < n; ++j)
      for (int32_t i = 0; i < m; ++i) {
        double want = 0.0;
        // For A A^T the second factor is A itself with its indices swapped.
        for (int32_t l = 0; l < p; ++l) want += a.dense(i, l) * (kind == 2 ? a.dense(j, l) : b.dense(l, j));
        if (kind == 1 && i < j) want = 0.0;
        expectnear(got[i + j * m], want, std::to_string(i) + "," + std::to_string(j));
      }
    // The dense comparison would accept a stored zero above the diagonal, so the row indices are
    // checked as well.
    if (kind == 1) {
      for (int32_t j = 0; j < n; ++j)
        for (int32_t k = rptr[j]; k < rptr[j + 1]; ++k) EXPECT_GE(rind[k], j);
    }
    pool.get()->free(pool.get(), rval);
  }
}

TEST(SparseProducts, RowsInOrderOfFirstAppearanceAndCancellingTermsKept) {
  // A = [1 1; 2 -2] with column 0 listing row 1 first; B = [1; 1]:
  // A B = [2; 0]: row 1 arises first, and its sum 2 - 2 = 0 is stored.
  const int32_t aptr[3] = {0, 2, 4}, aind[4] = {1, 0, 0, 1};
  const double aval[4] = {2.0, 1.0, 1.0, -2.0};
  const int32_t bptr[2] = {0, 2}, bind[2] = {0, 1};
  const double bval[2] = {1.0, 1.0};
  TestPool pool;
  std::vector<double> acc(2);
  std::vector<int32_t> marker(2);
  int32_t *rptr = nullptr, *rind = nullptr;
  double* rval = nullptr;
  ASSERT_EQ(spscscspmm(2, 1, aptr, aind, aval, bptr, bind, bval, &rptr, &rind, &rval, acc.data(), marker.data(),
                       pool.get()),
            0);
  // Column 0 of A brings 2 into row 1 and then 1 into row 0. Column 1 adds 1 to row 0, giving 2,
  // and -2 to row 1, giving 0, and that zero still counts as an entry.
  ASSERT_EQ(rptr[1], 2);
  EXPECT_EQ(rind[0], 1);
  EXPECT_EQ(rval[0], 0.0);
  EXPECT_EQ(rind[1], 0);
  EXPECT_EQ(rval[1], 2.0);
  pool.get()->free(pool.get(), rval);
  // An empty B: 4 (n + 1) bytes, every pointer 0.
  const int32_t eptr[4] = {0, 0, 0, 0};
  // B has no entries, so its index and value arrays may be null. A block holding just the four
  // pointers is still returned and has to be freed.
  ASSERT_EQ(spscscspmm(2, 3, aptr, aind, aval, eptr, nullptr, nullptr, &rptr, &rind, &rval, acc.data(),
                       marker.data(), pool.get()),
            0);
  EXPECT_EQ(pool.sizes.back(), 16u);
  for (int32_t j = 0; j <= 3; ++j) EXPECT_EQ(rptr[j], 0);
  pool.get()->free(pool.get(), rval);
  // No memory: 1, nothing left allocated.
  pool.refuse = pool.calls;
  EXPECT_EQ(spscscspmm(2, 1, aptr, aind, aval, bptr, bind, bval, &rptr, &rind, &rval, acc.data(), marker.data(),
                       pool.get()),
            1);
  EXPECT_EQ(pool.live, 0);
}

TEST(SparseProducts, AATOfOneRowIsItsSumOfSquaresAndFreesItsTransposeOnFailure) {
  // All entries in row 2 of a 4 x 3 matrix.
  const int32_t ptr[4] = {0, 1, 2, 3}, ind[3] = {2, 2, 2};
  const double val[3] = {1.5, -2.0, 0.5};
  TestPool pool;
  std::vector<double> acc(4);
  std::vector<int32_t> marker(4);
  int32_t nnz = -1;
  int32_t *rptr = nullptr, *rind = nullptr;
  double* rval = nullptr;
  ASSERT_EQ(spscscspaat(3, 4, ptr, ind, val, &nnz, &rptr, &rind, &rval, acc.data(), marker.data(), pool.get()), 0);
  EXPECT_EQ(nnz, 1);
  ASSERT_EQ(rptr[4], 1);
  // The only entry of the 4 x 4 result is at (2, 2), so the pointers step from 0 to 1 across
  // column 2.
  EXPECT_EQ(rptr[2], 0);
  EXPECT_EQ(rptr[3], 1);
  EXPECT_EQ(rind[0], 2);
  // 2.25 + 4 + 0.25 = 6.5, one square for each column of the matrix.
  EXPECT_DOUBLE_EQ(rval[0], 1.5 * 1.5 + 4.0 + 0.25);
  pool.get()->free(pool.get(), rval);
  for (int64_t refuse : {0, 1}) {  // the transpose, then the result
    TestPool failing;
    failing.refuse = refuse;
    EXPECT_EQ(spscscspaat(3, 4, ptr, ind, val, &nnz, &rptr, &rind, &rval, acc.data(), marker.data(), failing.get()),
              1);
    // When request 1 is refused the transpose is already allocated, so a live count of 0 proves
    // that it was given back.
    EXPECT_EQ(failing.live, 0) << refuse;
  }
}

TEST(SparseSum, AgainstDenseWithCancellationAndLoneZeros) {
  const int32_t m = 9, n = 8;
  const Csc a = randomcsc(m, n, 0.4, 25u), b = randomcsc(m, n, 0.4, 26u);
  const double alpha = 1.5, beta = -0.75;
  TestPool pool;
  // The marker is handed in as -1 for each call to the sum, unlike the product kernels above,
  // which were given arbitrary contents.
  std::vector<int32_t> rptr(n + 1), marker(m, -1);
  std::vector<double> acc(m);
  int32_t* rind = nullptr;
  double* rval = nullptr;
  ASSERT_EQ(spscscspadd(n, alpha, beta, a.ptr.data(), a.ind.data(), a.val.data(), b.ptr.data(), b.ind.data(),
                        b.val.data(), pool.get(), rptr.data(), &rind, &rval, marker.data(), acc.data()),
            0);
  // Indices and values are two separate blocks here, and the pointers belong to the caller, so
  // both blocks must be freed.
  EXPECT_EQ(pool.live, 2);
  EXPECT_EQ(pool.resizes, 2);
  const std::vector<double> got = densefrom(m, n, rptr.data(), rind, rval);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < m; ++i)
      expectnear(got[i + j * m], alpha * a.dense(i, j) + beta * b.dense(i, j), std::to_string(i) + "," + std::to_string(j));
  pool.get()->free(pool.get(), rval);
  pool.get()->free(pool.get(), rind);

  // Column 0: A(0,0) = 2 and B(0,0) = 1 cancel under alpha 1, beta -2; A(1,0)
  // = 0 alone stays.
  const int32_t aptr[2] = {0, 2}, aind[2] = {0, 1}, bptr[2] = {0, 1}, bind[1] = {0};
  // 1 * 2.0 + -2 * 1.0 = 0 is a cancellation of two entries and is dropped, while the zero stored
  // in A alone is kept.
  const double aval[2] = {2.0, 0.0}, bval[1] = {1.0};
  std::vector<int32_t> ptr(2), mark(2, -1);
  ASSERT_EQ(spscscspadd(1, 1.0, -2.0, aptr, aind, aval, bptr, bind, bval, pool.get(), ptr.data(), &rind, &rval,
                        mark.data(), acc.data()),
            0);
  ASSERT_EQ(ptr[1], 1);
  EXPECT_EQ(rind[0], 1);
  EXPECT_EQ(rval[0], 0.0);
  pool.get()->free(pool.get(), rval);
  pool.get()->free(pool.get(), rind);
  // The second block refused: the first goes back.
  for (int64_t refuse : {0, 1}) {
    TestPool failing;
    failing.refuse = refuse;
    // The successful call may have left marks behind, so the marker is set back to -1 before each
    // attempt.
    std::fill(mark.begin(), mark.end(), -1);
    EXPECT_EQ(spscscspadd(1, 1.0, -2.0, aptr, aind, aval, bptr, bind, bval, failing.get(), ptr.data(), &rind, &rval,
                          mark.data(), acc.data()),
              1);
    EXPECT_EQ(failing.live, 0);
  }
}

// ---- conversions and permutations -------------------------------------------

TEST(Conversions, DenseAndCompressedRoundTripWithRepeatsZerosAndNaN) {
  const Csc a = randomcsc(6, 5, 0.5, 27u);
  std::vector<double> d(30, kNaN);
  // d starts as NaN, so the conversion must clear the elements that have no entry.
  spscsctodns(6, 5, a.ptr.data(), a.ind.data(), a.val.data(), d.data());
  // Element (3, 0), as the array is column-major with 6 rows.
  d[3] = kNaN;  // a NaN entry is an entry
  TestPool pool;
  std::vector<int32_t> ptr(6, -1);
  int32_t* ind = nullptr;
  double* val = nullptr;
  ASSERT_EQ(spsdnstocsc(6, 5, d.data(), pool.get(), ptr.data(), &ind, &val), 0);
  // Values, indices and some room beyond them share one block: for 10 entries and 5 columns, 80 +
  // 60 + 4 = 144 bytes.
  EXPECT_EQ(pool.sizes.back(), 8u * ptr[5] + 4u * (ptr[5] + 5) + 4u);
  for (int32_t j = 0; j < 5; ++j)
    for (int32_t k = ptr[j]; k < ptr[j + 1]; ++k) {
      if (k > ptr[j]) {
        EXPECT_LT(ind[k - 1], ind[k]);
      }
      const double want = d[ind[k] + 6 * j];
      EXPECT_TRUE(std::isnan(want) ? std::isnan(val[k]) : val[k] == want);
      // Holds for NaN as well, so this only rules out stored zeros.
      EXPECT_TRUE(want != 0.0);
    }
  int64_t nonzero = std::count_if(d.begin(), d.end(), [](double v) { return v != 0.0; });
  EXPECT_EQ(ptr[5], nonzero);
  pool.get()->free(pool.get(), val);
  // A repeated row keeps its last value.
  const int32_t rptr[2] = {0, 3}, rind[3] = {1, 0, 1};
  const double rval[3] = {5.0, 6.0, 7.0};
  double col[3] = {kNaN, kNaN, kNaN};
  // Row 1 receives 5 and then 7, and the later value replaces the earlier one. Csc::dense would
  // sum them, so the two agree only for columns without repeats.
  spscsctodns(3, 1, rptr, rind, rval, col);
  EXPECT_EQ(col[0], 6.0);
  EXPECT_EQ(col[1], 7.0);
  EXPECT_EQ(col[2], 0.0);
  // All zero, or nothing: 9, nothing written or allocated.
  const std::vector<double> zeros(12, 0.0);
  std::fill(ptr.begin(), ptr.end(), -1);
  // A matrix without nonzeros is refused with the same 9 as one without rows, so callers cannot
  // obtain an empty result.
  EXPECT_EQ(spsdnstocsc(3, 4, zeros.data(), pool.get(), ptr.data(), &ind, &val), 9);
  EXPECT_EQ(spsdnstocsc(0, 4, zeros.data(), pool.get(), ptr.data(), &ind, &val), 9);
  EXPECT_EQ(ptr[0], -1);
  EXPECT_EQ(pool.live, 0);
}

TEST(Conversions, TiledLayout) {
  // Element (i, j) of the tiled layout: column block jb = j / B (width w),
  // row tile ib = i / B (height h): at jb*B*m + (ib*B)*w + (j - jb*B)*h + (i - ib*B).
  struct Case {
    int32_t m, n, b;
  };
  // The cases cover short last tiles in both directions, a block larger than the matrix, and one
  // exact tile. In the last two a single tile covers everything and the layout does not change.
  for (const Case& c : {Case{5, 3, 2}, Case{7, 9, 4}, Case{4, 3, 5}, Case{6, 6, 6}}) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + " B=" + std::to_string(c.b));
    std::vector<double> x(c.m * c.n);
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k);  // X(i, j) = i + j m
    // The conversion works in place on x and is given room for one column block: m rows by at most
    // b columns.
    std::vector<double> work(c.m * std::min(c.n, c.b), kNaN);
    spsdnstotile(c.m, c.n, c.b, x.data(), work.data());
    for (int32_t j = 0; j < c.n; ++j)
      for (int32_t i = 0; i < c.m; ++i) {
        const int32_t jb = j / c.b, ib = i / c.b;
        const int32_t w = std::min(c.n - jb * c.b, c.b), h = std::min(c.m - ib * c.b, c.b);
        // For 5 x 3 with B = 2, element (2, 1) lies in column block 0 and row tile 1 with w = h =
        // 2, so it lands at 0 + 4 + 2 + 0 = 6 and x[6] must be 2 + 1 * 5 = 7.
        const int64_t at = static_cast<int64_t>(jb) * c.b * c.m + static_cast<int64_t>(ib) * c.b * w +
                           static_cast<int64_t>(j - jb * c.b) * h + (i - ib * c.b);
        EXPECT_EQ(x[at], i + j * c.m) << i << "," << j;
      }
  }
}

TEST(Conversions, ListsAndTripletsKeepTheirOrder) {
  // Column 0: entries 2 -> 0; column 1: empty; column 2: 1 -> 3.
  const double ev[4] = {10.0, 11.0, 12.0, 13.0};
  // Each head is the position of a column's first entry and next links to the following one, with
  // -1 as the end. Column 0 starts at entry 2 (row 0, 12.0) and goes on to entry 0 (row 4, 10.0).
  const int32_t er[4] = {4, 1, 0, 2}, next[4] = {-1, 3, 0, -1}, heads[3] = {2, -1, 1};
  TestPool pool;
  std::vector<int32_t> ptr(4);
  int32_t* ind = nullptr;
  double* val = nullptr;
  ASSERT_EQ(spslisttocsc(3, ev, er, next, heads, pool.get(), ptr.data(), &ind, &val), 0);
  EXPECT_EQ(ptr, (std::vector<int32_t>{0, 2, 2, 4}));
  EXPECT_EQ(std::vector<int32_t>(ind, ind + 4), (std::vector<int32_t>{0, 4, 1, 2}));
  EXPECT_EQ(std::vector<double>(val, val + 4), (std::vector<double>{12.0, 10.0, 11.0, 13.0}));
  pool.get()->free(pool.get(), val);
  pool.refuse = pool.calls;
  EXPECT_EQ(spslisttocsc(3, ev, er, next, heads, pool.get(), ptr.data(), &ind, &val), 1);

  // Column 2 appears at input positions 0, 2 and 4 with rows 5, 1, 5. They stay in that order and
  // the repeated row is not merged.
  const int32_t cols[5] = {2, 0, 2, 0, 2}, rows[5] = {5, 6, 1, 3, 5};
  const double vals[5] = {1, 2, 3, 4, 5};
  std::vector<int32_t> cptr(4, -1), cind(5);
  std::vector<double> cval(5);
  // The column counts 2, 0 and 3 add up to the pointers 0, 2, 2, 5.
  spscootocsc(3, 5, cols, rows, vals, cptr.data(), cind.data(), cval.data());
  EXPECT_EQ(cptr, (std::vector<int32_t>{0, 2, 2, 5}));
  EXPECT_EQ(cind, (std::vector<int32_t>{6, 3, 5, 1, 5}));
  EXPECT_EQ(cval, (std::vector<double>{2, 4, 1, 3, 5}));
  // Without triplets all n + 1 pointers must still be written. The values from the previous call
  // would otherwise remain.
  spscootocsc(3, 0, cols, rows, vals, cptr.data(), cind.data(), cval.data());
  EXPECT_EQ(cptr, (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(Permutations, PermutedMatrixAgainstDenseAndTheIdentityCopies) {
  const int32_t n = 7;
  const Csc a = randomcsc(n, n, 0.4, 28u);
  std::vector<int32_t> order(n), rowmap(n);
  // 3 and 5 share no factor with 7, so both formulas reach each index once: order is 2, 5, 1, 4,
  // 0, 3, 6 and rowmap is 1, 6, 4, 2, 0, 5, 3.
  for (int32_t k = 0; k < n; ++k) order[k] = (3 * k + 2) % n, rowmap[k] = (5 * k + 1) % n;
  std::vector<int32_t> ptr(n + 1), ind(a.nnz()), pptr(n + 1), pind(a.nnz());
  std::vector<double> val(a.nnz());
  spscscperm(n, a.ptr.data(), a.ind.data(), a.val.data(), rowmap.data(), order.data(), ptr.data(), ind.data(),
             val.data());
  spscscpermpat(n, a.ptr.data(), a.ind.data(), rowmap.data(), order.data(), pptr.data(), pind.data());
  EXPECT_EQ(pptr, ptr);
  EXPECT_EQ(pind, ind);
  const std::vector<double> got = densefrom(n, n, ptr.data(), ind.data(), val.data());
  // The two maps run in opposite directions: order[k] is the old column placed at k, rowmap[r] the
  // new place of old row r. Old column 2 becomes column 0, and old row 0 moves to row 1.
  for (int32_t k = 0; k < n; ++k)
    for (int32_t r = 0; r < n; ++r) EXPECT_EQ(got[rowmap[r] + k * n], a.dense(r, order[k]));
  std::vector<int32_t> identity(n);
  for (int32_t k = 0; k < n; ++k) identity[k] = k;
  spscscperm(n, a.ptr.data(), a.ind.data(), a.val.data(), identity.data(), identity.data(), ptr.data(), ind.data(),
             val.data());
  EXPECT_EQ(ptr, a.ptr);
  // The rows within a column are not sorted, so the identity must reproduce even the shuffled
  // order.
  EXPECT_EQ(ind, a.ind);
  EXPECT_EQ(val, a.val);
  int32_t first = -1;
  // With order 0 only the leading pointer is written, so the index and value outputs may be null.
  spscscperm(0, a.ptr.data(), a.ind.data(), a.val.data(), identity.data(), identity.data(), &first, nullptr, nullptr);
  EXPECT_EQ(first, 0);
}

}  // namespace
