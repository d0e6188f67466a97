// Univariate normality tests of each equation's residuals: Shapiro-Wilk W up
// to 2000 observations, Kolmogorov-Smirnov D (mean and variance estimated)
// above.  Both read every column of the merged UTILITY file in ascending
// order; the file is first cut to its first halves and every column sorted
// on disk, with no more memory than the workspace's block buffer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "fitstat/fitstat.h"
#include "fitstat/fstfile.h"
#include "frame/frame.h"
#include "prb/prb.h"

namespace omb {

namespace {

constexpr int64_t kSwLimit = 2000;  // largest N tested by Shapiro-Wilk
// Constant residuals: a corrected sum of squares at rounding level of N m^2.
constexpr double kConstantShare = 1.110223024625157e-13;

// Shapiro-Wilk coefficients a_0 .. a_(ceil(N/2)-1) for N = 3 .. 11.
constexpr double kSwTable[9][6] = {
    {0.707106781187, 0.0},
    {0.687264285908, 0.166336410069},
    {0.664639260403, 0.241360008142, 0.0},
    {0.642971230118, 0.280712145257, 0.088253548063},
    {0.623105807215, 0.303021868279, 0.141127248819, 0.0},
    {0.605060857268, 0.316302635797, 0.175109936497, 0.05648461498},
    {0.588664248985, 0.32428797492, 0.198153353416, 0.095115507773, 0.0},
    {0.57371470669, 0.328969951619, 0.214349124845, 0.122790686053, 0.040088731027},
    {0.560025328255, 0.331498601625, 0.22601153453, 0.143290278269, 0.069763824771, 0.0}};

// Critical values of D* = D (sqrt(N) - 0.01 + 0.85 / sqrt(N)) and their levels.
constexpr double kKsCritical[5] = {0.775, 0.819, 0.895, 0.955, 1.035};
constexpr double kKsLevel[5] = {0.15, 0.10, 0.05, 0.025, 0.01};

// Ascending with a missing (not-a-number) value last, so that the order is total.
bool before(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// Buffered sequential reader of `count` doubles of a file from double offset `at`.
struct Reader {
  void* file;
  int64_t at, left;
  double* buf;
  int64_t cap, pos = 0, have = 0;
  bool failed = false;
  bool empty() const { return pos == have && left == 0; }
  double head() {
    if (pos == have) fill();
    return buf[pos];
  }
  void fill() {
    const int64_t n = std::min(cap, left);
    if (fstfile::readat(file, at, buf, n) != 0) failed = true;
    at += n;
    left -= n;
    pos = 0;
    have = n;
  }
};
struct Writer {
  void* file;
  int64_t at;
  double* buf;
  int64_t cap, have = 0;
  bool failed = false;
  void put(double x) {
    buf[have++] = x;
    if (have == cap) flush();
  }
  void flush() {
    if (fstfile::writeat(file, at, buf, have) != 0) failed = true;
    at += have;
    have = 0;
  }
};

// Sorts the n doubles at double offset `home` of the file ascending; `spare`
// (n doubles elsewhere in the file) serves as the other side of the merges.
// Runs as long as the buffer are sorted in memory, then merged pairwise,
// pass after pass, between the two places: O(n log n) comparisons and
// O(n log(n / buffer)) values moved.  false when a read or write failed.
bool sortcolumn(void* file, int64_t home, int64_t spare, int64_t n, double* buf, int64_t cap) {
  for (int64_t s = 0; s < n; s += cap) {
    const int64_t b = std::min(cap, n - s);
    if (fstfile::readat(file, home + s, buf, b) != 0) return false;
    std::sort(buf, buf + b, before);
    if (fstfile::writeat(file, home + s, buf, b) != 0) return false;
  }
  const int64_t third = std::max<int64_t>(1, cap / 3);
  int64_t from = home, to = spare;
  for (int64_t width = cap; width < n; width *= 2) {
    for (int64_t s = 0; s < n; s += 2 * width) {
      const int64_t mid = std::min(n, s + width), end = std::min(n, s + 2 * width);
      Reader a{file, from + s, mid - s, buf, third};
      Reader b{file, from + mid, end - mid, buf + third, third};
      Writer out{file, to + s, buf + 2 * third, third};
      while (!a.empty() || !b.empty()) {
        const bool takea = b.empty() || (!a.empty() && !before(b.head(), a.head()));
        Reader& r = takea ? a : b;
        out.put(r.head());
        ++r.pos;
        if (a.failed || b.failed || out.failed) return false;
      }
      out.flush();
      if (out.failed) return false;
    }
    std::swap(from, to);
  }
  // ---- the sorted column back at home
  if (from != home) {
    for (int64_t s = 0; s < n; s += cap) {
      const int64_t b = std::min(cap, n - s);
      if (fstfile::readat(file, from + s, buf, b) != 0 || fstfile::writeat(file, home + s, buf, b) != 0) return false;
    }
  }
  return true;
}

}  // namespace

void fstnormcompact(FstNormWork* work) {
  void* file = work->merged;
  const int64_t p = work->p, n = work->nobs, bsize = std::max(1, work->blocksize);
  for (int64_t s = 0; s < n; s += bsize) {
    const int64_t b = std::min(bsize, n - s);
    if (fstfile::readat(file, s * 2 * p, work->block, b * 2 * p) != 0) return;
    for (int64_t r = 1; r < b; ++r) std::memmove(work->block + r * p, work->block + r * 2 * p, 8 * p);
    if (fstfile::writeat(file, s * p, work->block, b * p) != 0) return;
  }
}

void fstnormsort(FstNormWork* work) {
  fstnormcompact(work);
  // The compacted records fill the first p N doubles of the file and its
  // second p N doubles are free.  Every column goes to the second half as one
  // run of N doubles (column j at p N + j N), is sorted there with its place
  // in the first half as the other side of the merges, and the records are
  // put back together in the first half.
  void* file = work->merged;
  const int64_t p = work->p, n = work->nobs;
  const int64_t bsize = std::max(1, work->blocksize);
  const int64_t cap = 2 * p * bsize;  // the block buffer
  double* buf = work->block;
  const int64_t half = p * n;
  // ---- records -> columns, half a buffer of records at a time
  const int64_t rows = std::max<int64_t>(1, bsize);
  for (int64_t s = 0; s < n; s += rows) {
    const int64_t b = std::min(rows, n - s);
    if (fstfile::readat(file, s * p, buf, b * p) != 0) return;
    double* col = buf + b * p;
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t r = 0; r < b; ++r) col[r] = buf[r * p + j];
      if (fstfile::writeat(file, half + j * n + s, col, b) != 0) return;
    }
  }
  // ---- every column sorted
  for (int64_t j = 0; j < p; ++j)
    if (!sortcolumn(file, half + j * n, j * n, n, buf, cap)) return;
  // ---- columns -> records
  for (int64_t s = 0; s < n; s += rows) {
    const int64_t b = std::min(rows, n - s);
    double* col = buf + b * p;
    for (int64_t j = 0; j < p; ++j) {
      if (fstfile::readat(file, half + j * n + s, col, b) != 0) return;
      for (int64_t r = 0; r < b; ++r) buf[r * p + j] = col[r];
    }
    if (fstfile::writeat(file, s * p, buf, b * p) != 0) return;
  }
}

void fstunivstats(FstNormWork* work) {
  fstnormsort(work);
  const int32_t p = work->p;
  const int64_t n = work->nobs;
  const double dn = static_cast<double>(n);

  // ---- an equation whose residuals are constant (or missing) has no
  // statistic of its own: missing, and the others are tested as usual
  std::vector<char> tested(static_cast<size_t>(p), 0);
  for (int32_t j = 0; j < p; ++j) {
    const double m = work->means[j], sd = work->sd[j], ss = work->css[j];
    tested[j] = !(ombismissing(m) || ombismissing(sd) || !(sd > 0.0) || ombismissing(ss) ||
                  !(ss > dn * m * m * kConstantShare));
    if (!tested[j]) work->stats[j] = work->pvalues[j] = ombmissing();
  }
  if (n < 3) {
    for (int32_t j = 0; j < p; ++j)
      if (tested[j]) work->stats[j] = work->pvalues[j] = 1.0;
    return;
  }
  void* file = work->merged;
  std::vector<double> rec(static_cast<size_t>(p));
  const uint32_t recbytes = static_cast<uint32_t>(8 * p);

  if (n <= kSwLimit) {
    // ---- Shapiro-Wilk: the coefficients of N
    const int64_t h = (n + 1) / 2;
    std::vector<double> a(static_cast<size_t>(h));
    if (n < 12) {
      for (int64_t i = 0; i < h; ++i) a[i] = kSwTable[n - 3][i];
    } else {
      std::vector<double> m(static_cast<size_t>(h));
      double s = 0.0;
      for (int64_t i = 0; i < h; ++i) {
        m[i] = -prbnorminv((static_cast<double>(i) + 0.625) / (dn + 0.25));
        s += m[i] * m[i];
      }
      s *= 2.0;
      const double u = 1.0 / std::sqrt(dn);
      const double u2 = u * u, u3 = u2 * u, u4 = u3 * u, u5 = u4 * u;
      a[0] = m[0] / std::sqrt(s) + 0.221157 * u - 0.147981 * u2 - 2.07119 * u3 + 4.434685 * u4 - 2.706056 * u5;
      a[1] = m[1] / std::sqrt(s) + 0.042981 * u - 0.293762 * u2 - 1.752461 * u3 + 5.682633 * u4 - 3.582663 * u5;
      const double phi = (s - 2.0 * m[0] * m[0] - 2.0 * m[1] * m[1]) / (1.0 - 2.0 * a[0] * a[0] - 2.0 * a[1] * a[1]);
      for (int64_t i = 2; i < h; ++i) a[i] = m[i] / std::sqrt(phi);
    }
    // ---- b_j = sum of the coefficients times the ordered values
    std::vector<double> b(static_cast<size_t>(p), 0.0);
    fstfile::rewind(file);
    for (int64_t k = 0; k < n; ++k) {
      if (fstfile::read(file, rec.data(), recbytes) != 0) return;
      const double weight = k < h ? -a[k] : a[n - 1 - k];
      for (int32_t j = 0; j < p; ++j) b[j] += weight * rec[j];
    }
    for (int32_t j = 0; j < p; ++j) {
      if (!tested[j]) continue;
      double w = b[j] * b[j] / work->css[j];
      double pv = 1.0;
      if (w >= 1.0) {
        w = 1.0;
      } else if (n == 3) {
        pv = 6.0 / std::numbers::pi * (ombasin(std::sqrt(w)) - ombasin(std::sqrt(0.75)));
      } else if (n <= 11) {
        const double gamma = 0.459 * dn - 2.273;
        const double y = -std::log(gamma - std::log(1.0 - w));
        const double mu = 0.544 - 0.39978 * dn + 0.025054 * dn * dn - 0.0006714 * dn * dn * dn;
        const double sigma = prbexp(1.3822 - 0.77857 * dn + 0.062767 * dn * dn - 0.0020322 * dn * dn * dn);
        pv = 0.5 - 0.5 * prberf(((y - mu) / sigma) / std::sqrt(2.0));
      } else {
        const double y = std::log(1.0 - w);
        const double v = std::log(dn);
        const double mu = -1.5861 - 0.31082 * v - 0.083751 * v * v + 0.0038915 * v * v * v;
        const double sigma = prbexp(-0.4803 - 0.082676 * v + 0.0030302 * v * v);
        pv = 0.5 - 0.5 * prberf(((y - mu) / sigma) / std::sqrt(2.0));
      }
      work->stats[j] = w;
      work->pvalues[j] = std::max(pv, 0.0);
    }
    return;
  }

  // ---- Kolmogorov-Smirnov: the largest gap of the empirical distribution
  // function from the normal one with the estimated mean and variance
  const double f = 1.0 / dn;
  std::vector<double> cdf(static_cast<size_t>(p), 0.0), d(static_cast<size_t>(p), 0.0);
  fstfile::rewind(file);
  for (int64_t k = 0; k < n; ++k) {
    if (fstfile::read(file, rec.data(), recbytes) != 0) break;
    for (int32_t j = 0; j < p; ++j) {
      if (!tested[j]) continue;
      const double z = rec[j] / work->sd[j];
      const double phi = 0.5 * prberf(z / std::sqrt(2.0)) + 0.5;
      d[j] = std::max({d[j], std::fabs(cdf[j] + f - phi), std::fabs(cdf[j] - phi)});
      cdf[j] += f;
    }
  }
  for (int32_t j = 0; j < p; ++j) {
    if (!tested[j]) continue;
    const double dstar = d[j] * (std::sqrt(dn) - 0.01 + 0.85 / std::sqrt(dn));
    work->stats[j] = d[j];
    work->pvalues[j] = fstksprob(dstar);
  }
}

double fstksprob(double dstar) {
  if (dstar <= kKsCritical[0]) return 0.2;
  if (dstar > kKsCritical[4]) return 0.001;
  int k = 1;
  while (kKsCritical[k] < dstar) ++k;
  const double lo = kKsCritical[k - 1], hi = kKsCritical[k];
  return kKsLevel[k - 1] + (dstar - lo) * (kKsLevel[k] - kKsLevel[k - 1]) / (hi - lo);
}

void fstunivtests(FstNormWork* work) { fstunivstats(work); }

}  // namespace omb
