// The export of an analysed and factored supernodal LU as explicit sparse L
// and U: L*U, multiplied out densely here, reproduces the matrix permuted by
// the exported orders, on symmetric and unsymmetric cores with interchanges,
// column and row singletons and columns given by a negative start; the row
// layout of U, the sizes of the outputs, the diagonal matrix and the drop
// threshold of the supernodal part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spskernels.h"
#include "snf_fixture.h"
#include "sparse_matrices.h"

namespace omb {
namespace {

using test::Columns;
using test::Triplets;

// Output sizes as the contract states them: U one slot per stored U entry of
// the factor (pivots included) plus 5n, L one per stored L entry.
struct Sizes {
  int64_t u = 0;
  int64_t l = 0;
};
Sizes stated(const SnfFactor* f, const SnfWork* w) {
  const auto n = static_cast<int32_t>(f->n);
  const int32_t k = n - static_cast<int32_t>(f->nred);
  const auto cs = static_cast<int32_t>(f->ncolsing);
  Sizes s;
  s.u = 5 * int64_t{n};
  for (int32_t j = 0; j < k; ++j) {
    const int32_t line = w->sptr[j + 1] - w->sptr[j];
    if (j < cs) {
      s.u += line;
    } else {
      s.u += 1;
      s.l += line - 1;
    }
  }
  for (int32_t q = 0; q < f->nsuper; ++q) {
    const int64_t width = f->xsup[q + 1] - f->xsup[q];
    const int64_t ld = f->xlsub[q + 1] - f->xlsub[q];
    const int64_t nu = f->symratio == 1.0 ? ld - width : f->xusub[q + 1] - f->xusub[q];
    s.u += width * (width + 1) / 2 + width * nu;
    s.l += width * (width - 1) / 2 + width * (ld - width);
  }
  return s;
}

// The outputs, each array followed by a guard that the export must not touch.
struct Exported {
  static constexpr int32_t kGuard = 16;
  static constexpr int32_t kMark = -12345;
  int32_t n;
  std::vector<int32_t> ustart, ulen, ucol, lptr, lrow, roworder, colorder;
  std::vector<double> uval, lval;
  int32_t nunit = -1, ncolsing = -1;
  Exported(int32_t order, const Sizes& s)
      : n(order),
        ustart(order + kGuard, kMark),
        ulen(order + kGuard, kMark),
        ucol(s.u + kGuard, kMark),
        lptr(order + 1 + kGuard, kMark),
        lrow(s.l + kGuard, kMark),
        roworder(order + kGuard, kMark),
        colorder(order + kGuard, kMark),
        uval(s.u + kGuard, -0.125),
        lval(s.l + kGuard, -0.125) {}
  void run(const SnfFactor* f, const SnfWork* w) {
    spsfactorexport(f, w, ustart.data(), ulen.data(), ucol.data(), uval.data(), lptr.data(), lrow.data(), lval.data(),
                    &nunit, &ncolsing, roworder.data(), colorder.data());
  }
  // Every guard as it was.
  void guardsintact(const Sizes& s) const {
    auto intact = [](const std::vector<int32_t>& v, size_t from) {
      return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), [](int32_t x) { return x == kMark; });
    };
    EXPECT_TRUE(intact(ustart, n) && intact(ulen, n) && intact(roworder, n) && intact(colorder, n));
    EXPECT_TRUE(intact(lptr, n + 1) && intact(ucol, s.u) && intact(lrow, s.l));
    EXPECT_TRUE(std::all_of(uval.begin() + s.u, uval.end(), [](double x) { return x == -0.125; }));
    EXPECT_TRUE(std::all_of(lval.begin() + s.l, lval.end(), [](double x) { return x == -0.125; }));
  }
  // Dense unit L and U (column-major, positions) from the outputs; the
  // structural claims checked on the way.
  void densefactors(std::vector<double>& l, std::vector<double>& u) const {
    l.assign(static_cast<size_t>(n) * n, 0.0);
    u.assign(static_cast<size_t>(n) * n, 0.0);
    EXPECT_EQ(0, lptr[0]);
    for (int32_t j = 0; j < n; ++j) {
      l[j + static_cast<size_t>(j) * n] = 1.0;
      EXPECT_LE(lptr[j], lptr[j + 1]);
      for (int32_t p = lptr[j]; p < lptr[j + 1]; ++p) {
        EXPECT_GT(lrow[p], j) << "L column " << j;
        EXPECT_LT(lrow[p], n);
        if (lrow[p] <= j || lrow[p] >= n) continue;
        l[lrow[p] + static_cast<size_t>(j) * n] += lval[p];
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(i == 0 ? 0 : ustart[i - 1] + ulen[i - 1] + 5, ustart[i]) << "U row " << i;
      ASSERT_GE(ulen[i], 1);
      EXPECT_EQ(i, ucol[ustart[i]]) << "U row " << i;
      u[i + static_cast<size_t>(i) * n] = 1.0 / uval[ustart[i]];
      for (int32_t p = ustart[i] + 1; p < ustart[i] + ulen[i]; ++p) {
        EXPECT_GT(ucol[p], i) << "U row " << i;
        EXPECT_LT(ucol[p], n);
        if (ucol[p] <= i || ucol[p] >= n) continue;
        u[i + static_cast<size_t>(ucol[p]) * n] += uval[p];
      }
    }
  }
};

bool ispermutation(const std::vector<int32_t>& p, int32_t n) {
  std::vector<int32_t> sorted(p.begin(), p.begin() + n);
  std::sort(sorted.begin(), sorted.end());
  for (int32_t i = 0; i < n; ++i)
    if (sorted[i] != i) return false;
  return true;
}

class FactorExportTest : public test::SnfRunTest {
 protected:
  // Analysed and factored on one thread, in the panel layout.  Columns listed in `unit`
  // (each holding the single entry 1.0) are given by a negative start.
  Run* factored(const Triplets& a, const std::vector<int32_t>& unit = {}) {
    Columns cols(a);
    for (int32_t j : unit) {
      EXPECT_EQ(1, cols.len[j]);
      EXPECT_EQ(1.0, cols.values[cols.start[j]]);
      cols.start[j] = -cols.rows[cols.start[j]] - 1;
    }
    Run* r = analysecolumns(std::move(cols), 1, 1e-12, 1);
    EXPECT_EQ(0, r->analysed);
    EXPECT_EQ(0, factor(r));
    EXPECT_EQ(0, r->factor->tiled);
    return r;
  }
};

// Two lead columns of a matrix with singletons turned into unit columns:
// row r of column j replaced by the single entry 1.0 in row j.
Triplets withunitcolumns(Triplets a, const std::vector<int32_t>& unit) {
  Triplets b;
  b.n = a.n;
  b.name = a.name + " with unit columns";
  for (int32_t e = 0; e < a.nnz(); ++e) {
    if (std::find(unit.begin(), unit.end(), a.cols[e]) == unit.end()) b.add(a.rows[e], a.cols[e], a.values[e]);
  }
  for (int32_t j : unit) b.add(j, j, 1.0);
  return b;
}

TEST_F(FactorExportTest, LTimesUIsThePermutedMatrix) {
  struct Case {
    Triplets a;
    std::vector<int32_t> unit;
  };
  const std::vector<int32_t> unit = {0, 2};
  const Case cases[] = {
      {test::convdiff(9, 0.0, 0.0), {}},
      {test::convdiff(8, 20.0, -5.0), {}},
      {test::randomsparse(90, 0.05, 51u), {}},
      {test::randomsparse(60, 0.15, 52u), {}},
      {test::arrow(30, 53u), {}},
      {test::withsingletons(5, 6, 40, 54u), {}},
      {test::withsingletons(0, 4, 30, 55u), {}},
      {test::withsingletons(6, 5, 0, 56u), {}},
      {withunitcolumns(test::withsingletons(4, 3, 25, 57u), unit), unit},
  };
  bool sawsymmetric = false, sawgeneral = false, sawinterchange = false, sawwide = false, sawunit = false;
  bool sawcolumnsingle = false, sawrowsingle = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.name);
    const int32_t n = c.a.n;
    Run* r = factored(c.a, c.unit);
    const SnfFactor* f = r->factor;
    const int32_t k = n - static_cast<int32_t>(f->nred);
    if (f->nred > 0) (f->symratio == 1.0 ? sawsymmetric : sawgeneral) = true;
    for (int32_t s = 0; s < f->nsuper; ++s) {
      sawwide = sawwide || f->xsup[s + 1] - f->xsup[s] > 1;
      for (int32_t e = f->xsup[s]; e < f->xsup[s + 1]; ++e) {
        sawinterchange = sawinterchange || f->ipiv[e] != e - f->xsup[s];
      }
    }
    sawunit = sawunit || f->nunit > 0;
    sawcolumnsingle = sawcolumnsingle || f->ncolsing > f->nunit;
    sawrowsingle = sawrowsingle || f->nrowsing > 0;
    const std::vector<int32_t> rowperm(f->rowperm, f->rowperm + n), rowinv(f->rowinv, f->rowinv + n);
    const std::vector<int32_t> colperm(f->colperm, f->colperm + n);

    const Sizes sizes = stated(f, r->work);
    Exported out(n, sizes);
    out.run(f, r->work);
    out.guardsintact(sizes);
    EXPECT_EQ(static_cast<int32_t>(f->nunit), out.nunit);
    EXPECT_EQ(static_cast<int32_t>(f->ncolsing), out.ncolsing);
    EXPECT_TRUE(ispermutation(out.roworder, n));
    EXPECT_TRUE(ispermutation(out.colorder, n));
    EXPECT_TRUE(std::equal(colperm.begin(), colperm.end(), out.colorder.begin()));
    EXPECT_TRUE(std::equal(rowperm.begin(), rowperm.begin() + k, out.roworder.begin()));
    // The factor itself is left as it was.
    EXPECT_TRUE(std::equal(rowinv.begin(), rowinv.end(), f->rowinv));
    EXPECT_TRUE(std::equal(rowperm.begin(), rowperm.end(), f->rowperm));

    std::vector<double> l, u;
    out.densefactors(l, u);
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
    for (int32_t e = 0; e < c.a.nnz(); ++e) a[c.a.rows[e] + static_cast<size_t>(c.a.cols[e]) * n] += c.a.values[e];
    const double scale = test::maxabs(a);
    double worst = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int32_t t = 0; t <= std::min(i, j); ++t)
          sum += l[i + static_cast<size_t>(t) * n] * u[t + static_cast<size_t>(j) * n];
        const double want = a[out.roworder[i] + static_cast<size_t>(out.colorder[j]) * n];
        worst = std::max(worst, std::fabs(sum - want));
      }
    }
    EXPECT_LE(worst, 1e-12 * scale);
  }
  EXPECT_TRUE(sawsymmetric);
  EXPECT_TRUE(sawgeneral);
  EXPECT_TRUE(sawinterchange);
  EXPECT_TRUE(sawwide);
  EXPECT_TRUE(sawunit);
  EXPECT_TRUE(sawcolumnsingle);
  EXPECT_TRUE(sawrowsingle);
}

TEST_F(FactorExportTest, DiagonalMatrix) {
  Triplets a;
  a.n = 5;
  const double d[] = {2.0, -4.0, 0.5, 8.0, -0.25};
  for (int32_t i = 0; i < a.n; ++i) a.add(i, i, d[i]);
  Run* r = factored(a);
  const SnfFactor* f = r->factor;
  ASSERT_EQ(0u, f->nred);
  const Sizes sizes = stated(f, r->work);
  Exported out(a.n, sizes);
  out.run(f, r->work);
  out.guardsintact(sizes);
  for (int32_t j = 0; j < a.n; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(0, out.lptr[j + 1]);
    EXPECT_EQ(6 * j, out.ustart[j]);
    EXPECT_EQ(1, out.ulen[j]);
    EXPECT_EQ(j, out.ucol[6 * j]);
    EXPECT_EQ(1.0 / d[out.roworder[j]], out.uval[6 * j]);
    EXPECT_EQ(f->rowperm[j], out.roworder[j]);
    EXPECT_EQ(f->colperm[j], out.colorder[j]);
    EXPECT_EQ(out.roworder[j], out.colorder[j]);
  }
}

// One symmetric supernode of width 2 with two rows, factored by hand: the
// off-diagonal entries of its diagonal block are L(1, 0) and U(0, 1).
TEST(FactorExport, DropThresholdOfTheSupernodalPart) {
  struct Case {
    const char* name;
    double l10, u01;
    int32_t lcount;
    int32_t u0len;
  };
  const Case cases[] = {
      {"both exactly 1e-14", 1e-14, -1e-14, 0, 1},
      {"L above, U at 1e-14", -1.0000001e-14, 1e-14, 1, 1},
      {"L at, U above 1e-14", 1e-14, 1.0000001e-14, 0, 2},
      {"both above", 0.5, -2.0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> xsup = {0, 2}, lsub = {0, 1}, ipiv = {0, 1}, perm = {1, 0}, inv = {1, 0}, sptr = {0};
    std::vector<int64_t> xlsub = {0, 2}, xlnz = {0, 4}, xunz = {0, 0};
    std::vector<double> lval = {4.0, c.l10, c.u01, -2.0};
    SnfFactor f{};
    SnfWork w{};
    f.n = f.nred = 2;
    f.nsuper = 1;
    f.symratio = 1.0;
    f.xsup = xsup.data();
    f.lsub = lsub.data();
    f.xlsub = xlsub.data();
    f.xlnz = xlnz.data();
    f.xunz = xunz.data();
    f.lval = lval.data();
    f.uval = lval.data();
    f.ipiv = ipiv.data();
    f.rowperm = perm.data();
    f.rowinv = inv.data();
    f.colperm = perm.data();
    w.sptr = sptr.data();
    const Sizes sizes = stated(&f, &w);
    Exported out(2, sizes);
    out.run(&f, &w);
    out.guardsintact(sizes);
    EXPECT_EQ(c.lcount, out.lptr[2]);
    if (c.lcount == 1) {
      EXPECT_EQ(1, out.lrow[0]);
      EXPECT_EQ(c.l10, out.lval[0]);
    }
    ASSERT_EQ(c.u0len, out.ulen[0]);
    EXPECT_EQ(0.25, out.uval[0]);
    if (c.u0len == 2) {
      EXPECT_EQ(1, out.ucol[1]);
      EXPECT_EQ(c.u01, out.uval[1]);
    }
    EXPECT_EQ(out.ulen[0] + 5, out.ustart[1]);
    EXPECT_EQ(1, out.ulen[1]);
    EXPECT_EQ(-0.5, out.uval[out.ustart[1]]);
    EXPECT_EQ(perm, std::vector<int32_t>(out.roworder.begin(), out.roworder.begin() + 2));
  }
}

}  // namespace
}  // namespace omb
