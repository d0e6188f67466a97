// Further packed and dense kernels against dense products.
#include <gtest/gtest.h>

#include "dla/dla.h"
#include "testutil.h"

namespace {

using dlatest::Mat;

// Checks packed symmetric and triangular kernels, and a few dense ones, by building the same
// result from full row-major matrices with matmul and comparing within a tolerance. Symmetric
// results are packed before comparison, while products without symmetry are compared at full size.
// Many kernels overwrite an operand or add to their output, so inputs are copied afresh or outputs
// start from known values, and some checks build on what the call before them left behind. A
// separate case plants a wild value outside a row's profile to show that it has no influence.
Mat lowerof(const Mat& full, int n) {
  Mat l = full;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) l[i * n + j] = 0;
  return l;
}

// The result is cols by rows, so its row stride is rows: a 5 by 3 input puts entry (4, 2), at
// index 14, at 2 * 5 + 4 = 14, and entry (1, 0), at index 3, at index 1.
Mat transpose(const Mat& a, int rows, int cols) {
  Mat t(rows * cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

TEST(PackExtra, CongruencesAndTriangularProducts) {
  std::mt19937 gen(61);
  for (int n : {1, 3, 7}) {
    SCOPED_TRACE(n);
    Mat fl = dlatest::randomsym(gen, n, 1), fb = dlatest::randomsym(gen, n, 0);
    Mat l = lowerof(fl, n), lt = transpose(l, n, n);
    auto pl = dlatest::pack(fl, n);  // lower triangle of fl = l
    auto pb = dlatest::pack(fb, n);
    std::vector<uint32_t> fullprof(n);
    // A profile value counts a row's entries from its first one in use through the diagonal, so
    // row i starts at column i + 1 - prof[i]. With i + 1 every row starts at column 0, and the
    // profile forms must match the plain ones.
    for (int i = 0; i < n; ++i) fullprof[i] = i + 1;
    std::vector<double> work(n * n);
    const double tol = 1e-12;
    Mat lblt = dlatest::matmul(dlatest::matmul(l, fb, n, n, n), lt, n, n, n);
    Mat ltbl = dlatest::matmul(dlatest::matmul(lt, fb, n, n, n), l, n, n, n);
    // The congruence kernels replace B with the result, so b is restored from pb before each call;
    // otherwise the next check would start from an already transformed matrix.
    auto b = pb;
    omb::dlapacklblt(pl.data(), b.data(), n, work.data());
    EXPECT_LT(dlatest::maxdiff(b, dlatest::pack(lblt, n)), tol);
    b = pb;
    omb::dlapacklbltprof(pl.data(), b.data(), n, work.data(), fullprof.data());
    EXPECT_LT(dlatest::maxdiff(b, dlatest::pack(lblt, n)), tol);
    b = pb;
    omb::dlapackltbl(pl.data(), b.data(), n, work.data());
    EXPECT_LT(dlatest::maxdiff(b, dlatest::pack(ltbl, n)), tol);
    b = pb;
    omb::dlapackltblprof(pl.data(), b.data(), n, work.data(), fullprof.data());
    EXPECT_LT(dlatest::maxdiff(b, dlatest::pack(ltbl, n)), tol);
    // Here the factor itself is overwritten by its product, so each call works on a copy and pl
    // stays intact for the checks below.
    auto p = pl;
    omb::dlapackllt(p.data(), n);
    EXPECT_LT(dlatest::maxdiff(p, dlatest::pack(dlatest::matmul(l, lt, n, n, n), n)), tol);
    p = pl;
    omb::dlapackltl(p.data(), n);
    EXPECT_LT(dlatest::maxdiff(p, dlatest::pack(dlatest::matmul(lt, l, n, n, n), n)), tol);
    // X L, A L, A A, A B + B A
    const int m = 4;
    Mat x = dlatest::randommat(gen, m, n);
    std::vector<double> y(m * n);
    omb::dlapackxl(x.data(), pl.data(), y.data(), m, n);
    EXPECT_LT(dlatest::maxdiff(y, dlatest::matmul(x, l, m, n, n)), tol);
    // A symmetric matrix times a triangular one is in general not symmetric, so the output needs
    // all n * n entries rather than a packed triangle.
    std::vector<double> pn(n * n);
    omb::dlapackmullower(pb.data(), pl.data(), pn.data(), n);
    EXPECT_LT(dlatest::maxdiff(pn, dlatest::matmul(fb, l, n, n, n)), tol);
    std::vector<double> sq(pb.size()), sym(pb.size());
    omb::dlapacksquare(pb.data(), sq.data(), n);
    EXPECT_LT(dlatest::maxdiff(sq, dlatest::pack(dlatest::matmul(fb, fb, n, n, n), n)), tol);
    // The same packed array is now read as the symmetric matrix fl, not as the triangular factor
    // l, which is why the reference below multiplies fl and fb.
    omb::dlapacksymmul(pl.data(), pb.data(), sym.data(), n);
    Mat ab = dlatest::matmul(fl, fb, n, n, n), ba = dlatest::matmul(fb, fl, n, n, n);
    // Neither product is symmetric alone, but BA is the transpose of AB, so their sum is symmetric
    // and can be packed without losing anything.
    for (int i = 0; i < n * n; ++i) ab[i] += ba[i];
    EXPECT_LT(dlatest::maxdiff(sym, dlatest::pack(ab, n)), tol);
  }
  // Identity factor leaves B unchanged.
  const std::vector<double> eye = {1, 0, 1}, b0 = {4, 2, 5};
  std::vector<double> b = b0, work(4);
  omb::dlapacklblt(eye.data(), b.data(), 2, work.data());
  // Exact equality is reasonable because an identity factor brings in only multiplications by 0
  // and 1 on small, exactly representable values.
  EXPECT_EQ(b, b0);
}

TEST(PackExtra, ProfileFormsSkipTheEntriesLeftOfTheProfile) {
  // L with row 2 starting at column 1 (prof 2): entry (2, 0) is zero and not read.
  const int n = 3;
  // Packed entry (i, j) sits at i * (i + 1) / 2 + j, so the 999 at index 3 is entry (2, 0). If a
  // profile form used it, the result would be far from the one computed with 0 there.
  std::vector<double> pl = {2, 1, 3, 999, 4, 5};
  std::vector<double> clean = {2, 1, 3, 0, 4, 5};
  const std::vector<uint32_t> prof = {1, 2, 2};
  std::vector<double> pb = {1, 0.5, 2, 0.25, 0.3, 3}, work(9);
  auto want = pb, got = pb;
  omb::dlapacklblt(clean.data(), want.data(), n, work.data());
  omb::dlapacklbltprof(pl.data(), got.data(), n, work.data(), prof.data());
  EXPECT_LT(dlatest::maxdiff(got, want), 1e-14);
  want = pb;
  got = pb;
  omb::dlapackltbl(clean.data(), want.data(), n, work.data());
  omb::dlapackltblprof(pl.data(), got.data(), n, work.data(), prof.data());
  EXPECT_LT(dlatest::maxdiff(got, want), 1e-14);
}

TEST(PackExtra, FormsAccumulationsAndUpdates) {
  std::mt19937 gen(62);
  const int n = 5, m = 3;
  Mat fa = dlatest::randomsym(gen, n, 1), fm = dlatest::randomsym(gen, m, 0);
  auto pa = dlatest::pack(fa, n), pm = dlatest::pack(fm, m);
  Mat x = dlatest::randommat(gen, n, m);  // n rows of m
  x[1] = 0;                                 // exercises the zero skipping
  const double tol = 1e-12;
  // X A X' (A order m) and X' A X (A order n), overwrite and subtract.
  Mat xaxt = dlatest::matmul(dlatest::matmul(x, fm, n, m, m), transpose(x, n, m), n, m, n);
  Mat xtax = dlatest::matmul(dlatest::matmul(transpose(x, n, m), fa, m, n, n), x, m, n, m);
  // The 7.0 fill makes mode 0 prove that it overwrites: had it accumulated, the entries would be
  // off by 7.
  std::vector<double> y(n * (n + 1) / 2, 7.0), y2(m * (m + 1) / 2, 7.0), work(n);
  omb::dlapackxaxt(x.data(), pm.data(), y.data(), n, m, 0);
  EXPECT_LT(dlatest::maxdiff(y, dlatest::pack(xaxt, n)), tol);
  // This relies on y still holding X A X' from the previous call, so subtracting the same product
  // must leave rounding error only.
  omb::dlapackxaxt(x.data(), pm.data(), y.data(), n, m, -1);
  EXPECT_LT(dlatest::maxabs(y), tol);
  omb::dlapackxtax(x.data(), pa.data(), y2.data(), n, m, work.data(), 0);
  EXPECT_LT(dlatest::maxdiff(y2, dlatest::pack(xtax, m)), tol);
  omb::dlapackxtax(x.data(), pa.data(), y2.data(), n, m, work.data(), -1);
  EXPECT_LT(dlatest::maxabs(y2), tol);
  // The trace of X' A X is the sum of the m diagonal entries of the dense product, which the
  // kernel must return without being given an output matrix.
  double trace = 0;
  for (int c = 0; c < m; ++c) trace += xtax[c * m + c];
  EXPECT_NEAR(omb::dlapacktracexax(x.data(), pa.data(), n, m), trace, tol);
  // Dense quadratic form and products.
  std::vector<double> v = dlatest::randommat(gen, 1, 2 * n);
  double q = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) q += v[2 * i] * fa[i * n + j] * v[2 * j];
  EXPECT_NEAR(omb::dladensequadinc(v.data(), fa.data(), n, 2), q, tol);
  std::vector<double> av(n);
  omb::dlapackmulvs(v.data(), pa.data(), av.data(), 2, n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += fa[i * n + j] * v[2 * j];
    EXPECT_NEAR(av[i], s, tol);
  }
  EXPECT_NEAR(omb::dlapackbilinear(v.data(), v.data() + n, pa.data(), n),
              omb::dladotv(v.data(), dlatest::matmul(fa, Mat(v.begin() + n, v.end()), n, n, 1).data(), n), tol);
  Mat am = dlatest::randommat(gen, m, 2);
  std::vector<double> xa(n * 2);
  omb::dladensemul(x.data(), am.data(), xa.data(), n, m, 2);
  EXPECT_LT(dlatest::maxdiff(xa, dlatest::matmul(x, am, n, m, 2)), tol);
  EXPECT_DOUBLE_EQ(omb::dladotsamestride(v.data(), v.data(), 3, 2), v[0] * v[0] + v[2] * v[2] + v[4] * v[4]);
  // Two terms with strides 1 and 3 pair index 0 with 0 and index 1 with 3.
  EXPECT_DOUBLE_EQ(omb::dladottwostride(v.data(), v.data(), 2, 1, 3), v[0] * v[0] + v[1] * v[3]);
  // Cross-product accumulation.
  std::vector<double> acc(m * (m + 1) / 2, 1.0), acc2(n * (n + 1) / 2, 1.0);
  omb::dlapackaddxtx(x.data(), n, m, acc.data());
  Mat xtx = dlatest::matmul(transpose(x, n, m), x, m, n, m);
  for (auto& e : xtx) e += 1.0;
  EXPECT_LT(dlatest::maxdiff(acc, dlatest::pack(xtx, m)), tol);
  omb::dlapackaddxxt(x.data(), n, m, acc2.data());
  Mat xxt = dlatest::matmul(x, transpose(x, n, m), n, m, n);
  for (auto& e : xxt) e += 1.0;
  EXPECT_LT(dlatest::maxdiff(acc2, dlatest::pack(xxt, n)), tol);
  // Outer-product updates.
  auto r1 = pa;
  // A zero weight returns 0 and must leave the matrix bit for bit unchanged, whereas a nonzero
  // weight returns 1 even for an empty vector.
  EXPECT_EQ(omb::dlapackrank1skip(v.data(), n, 0.0, r1.data()), 0);
  EXPECT_EQ(r1, pa);
  EXPECT_EQ(omb::dlapackrank1skip(v.data(), 0, 2.0, r1.data()), 1);
  EXPECT_EQ(omb::dlapackrank1skip(v.data(), n, 2.0, r1.data()), 1);
  EXPECT_EQ(omb::dlapackrank1add(v.data(), n, r1.data()), 1);
  // The updates pile up in r1: weight 2 from the skipping form plus weight 1 from the plain form
  // gives 3 v v'. The zero-length call contributes nothing.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(r1[omb::dlapackidx(i, j)], fa[i * n + j] + 3.0 * v[i] * v[j], tol);
  Mat dense = dlatest::randommat(gen, n, m), dense0 = dense;
  omb::dladenserank1(v.data(), v.data() + n, dense.data(), n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) EXPECT_NEAR(dense[i * m + j], dense0[i * m + j] + v[i] * v[n + j], tol);
}

}  // namespace
