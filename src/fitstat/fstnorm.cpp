// System normality tests of a stage's residual vectors: the multivariate
// skewness and kurtosis tests and the Henze-Zirkler test, from the merged
// UTILITY file of the residual stores, read in blocks so that memory stays
// bounded whatever the number of observations.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "fitstat/fstfile.h"
#include "frame/frame.h"
#include "prb/prb.h"
#include "zvhost.h"

namespace omb {

namespace {

// A quadratic form above this cannot be cubed without overflow.
constexpr double kFormLimit = 2.6196213420787266e101;
// exp(x) of an x below this underflows to zero.
constexpr double kExpFloor = -708.3964185;

int64_t packidx(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }  // i >= j

double dot(const double* a, const double* b, int32_t n) {
  double s = 0.0;
  for (int32_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

}  // namespace

void fstpackmatvec(const double* a, const double* x, double* y, int32_t n) {
  for (int32_t i = 0; i < n; ++i) y[i] = a[packidx(i, i)] * x[i];
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < i; ++j) {
      const double aij = a[packidx(i, j)];
      y[i] += aij * x[j];
      y[j] += aij * x[i];
    }
}

int32_t fstnormmoments(FstNormWork* work) {
  if (work->blocksize < 1) return -3;
  if (work->nobs < work->blocksize) work->blocksize = work->nobs;
  const int64_t b = work->blocksize > 0 ? work->blocksize : 1;
  work->block = static_cast<double*>(zvpoolalloc(work->pool, 16 * static_cast<uint64_t>(work->p) * b, kZvZeroFill));
  if (work->block == nullptr) return -3;
  if (work->wtotal == 0.0) return -5;
  const double n = work->nobs;
  for (int32_t j = 0; j < work->p; ++j) {
    const double gjj = work->cov[packidx(j, j)];
    const double m = work->means[j] / n;
    work->means[j] = m;
    work->css[j] = gjj - n * m * m;
    work->sd[j] = std::sqrt(gjj / n - m * m);
  }
  return 0;
}

void fsthzprob(FstNormWork* work) {
  const double p = work->p;
  const double h = work->hzbeta * work->hzbeta;
  const double a = 1.0 + 2.0 * h;
  const double w = (1.0 + h) * (1.0 + 3.0 * h);
  const double mu = 1.0 - prbpow(a, -p / 2.0) * (1.0 + p * h / a + p * (p + 2.0) * h * h / (2.0 * a * a));
  const double sigma2 =
      2.0 * prbpow(1.0 + 4.0 * h, -p / 2.0) +
      2.0 * prbpow(a, -p) * (1.0 + 2.0 * p * h * h / (a * a) + 3.0 * p * (p + 2.0) * h * h * h * h / (4.0 * a * a * a * a)) -
      4.0 * prbpow(w, -p / 2.0) * (1.0 + 3.0 * p * h * h / (2.0 * w) + p * (p + 2.0) * h * h * h * h / (2.0 * w * w));
  double x = -1.0, s = -1.0;
  if (mu != 0.0) {
    const double ratio = sigma2 / (mu * mu) + 1.0;
    x = work->hz * std::sqrt(ratio) / mu;
    s = std::sqrt(std::log(ratio));
  }
  if (!(x > 0.0) || s == 0.0 || std::isnan(s)) {
    work->hz = ombmissing();
    work->hzp = ombmissing();
    return;
  }
  work->hzp = 1.0 - prbnormcdf(std::log(x) / s);
}

int32_t fstnormtests(FstNormWork* work) {
  const int32_t p = work->p;
  const int64_t np = p;

  // ---- 1-2: the stores' records into the merged file, in observation
  // order, and the totals summed in that order
  fstnormmerge(work);
  const int64_t total = work->nobs;
  const double n = static_cast<double>(total);

  // ---- 3-4: the smoothing parameter and the moments
  if (work->hzbeta == 0.0) work->hzbeta = prbpow((2.0 * p + 1.0) * n / 4.0, 1.0 / (p + 4.0)) / std::sqrt(2.0);
  if (const int32_t status = fstnormmoments(work); status != 0) return status;

  // ---- 5: G = cov - N m m', inverted in place
  dlapackrank1(work->means, p, -n, work->cov);
  std::memset(work->inv->flags, '0', static_cast<size_t>(p));
  if (dlapackinv(work->cov, nullptr, p, p, work->inv) != 0) std::memset(work->inv->flags, '0', static_cast<size_t>(p));
  int32_t rank = 0;
  for (int32_t j = 0; j < p; ++j) rank += work->inv->flags[j] == '1' ? 1 : 0;

  // ---- 6: every record becomes (x - m, G^-1 (x - m)), in place
  void* file = work->merged;
  double* rec = work->work;
  const uint32_t recbytes = static_cast<uint32_t>(16 * np);
  fstfile::rewind(file);
  for (int64_t i = 0; i < total; ++i) {
    int64_t at = 0;
    fstfile::tell(file, &at);
    if (const ZvStatus st = fstfile::read(file, rec, recbytes); st != 0) return static_cast<int32_t>(st);
    for (int32_t j = 0; j < p; ++j) rec[j] -= work->means[j];
    fstpackmatvec(work->cov, rec, rec + p, p);
    fstfile::seek(file, at);
    if (const ZvStatus st = fstfile::write(file, rec, recbytes); st != 0) return static_cast<int32_t>(st);
  }

  // ---- 7: pair sums, each block of records against itself and every later record
  const double h = work->hzbeta * work->hzbeta;
  const double apair = -h * n / 2.0;
  const double aself = -h * n / (2.0 * (h + 1.0));
  double s3 = 0.0, s4 = 0.0, t1 = n, t2 = 0.0;
  const int64_t bsize = work->blocksize > 0 ? work->blocksize : 1;
  std::vector<double> u(static_cast<size_t>(p)), v(static_cast<size_t>(p));
  for (int64_t s = 0; s < total; s += bsize) {
    const int64_t b = std::min<int64_t>(bsize, total - s);
    if (const ZvStatus st = fstfile::readat(file, s * 2 * np, work->block, b * 2 * np); st != 0)
      return static_cast<int32_t>(st);
    for (int64_t i = 0; i < b; ++i) {
      const double* xi = work->block + i * 2 * np;
      const double d = dot(xi, xi + p, p);
      if (d > kFormLimit) return -2;
      s4 += d * d;
      if (aself * d > kExpFloor) t2 += prbexp(aself * d);
      s3 += d * d * d;
    }
    fstfile::seek(file, 8 * s * 2 * np);
    for (int64_t j = s; j < total; ++j) {
      if (const ZvStatus st = fstfile::read(file, rec, recbytes); st != 0) return static_cast<int32_t>(st);
      for (int64_t i = 0; i < b && s + i < j; ++i) {
        const double* xi = work->block + i * 2 * np;
        const double d = dot(rec, xi + p, p);
        if (std::fabs(d) > kFormLimit) return -2;
        s3 += 2.0 * d * d * d;
        for (int32_t k = 0; k < p; ++k) {
          u[k] = rec[k] - xi[k];
          v[k] = rec[p + k] - xi[p + k];
        }
        t1 += 2.0 * prbexp(apair * dot(u.data(), v.data(), p));
      }
    }
  }

  // ---- 8: skewness
  const double dp = p;
  const double b1 = n * s3;
  const double k = (dp + 1.0) * (n + 1.0) * (n + 3.0) / (n * ((n + 1.0) * (dp + 1.0) - 6.0));
  work->skew = n * b1 / 6.0 * k;
  const double f = dp * (dp + 1.0) * (dp + 2.0) / 6.0;
  double lower = 0.0, upper = 0.0, density = 0.0;
  work->skewp = prbincgamma(work->skew / 2.0, f / 2.0, &lower, &upper, &density) == 0 ? upper : ombmissing();

  // ---- 9: kurtosis
  const double b2 = n * s4;
  work->kurt = (b2 - dp * (dp + 2.0)) / std::sqrt(8.0 * dp * (dp + 2.0) / n);
  work->kurtp = 2.0 * (1.0 - prbnormcdf(std::fabs(work->kurt)));

  // ---- 10-11: Henze-Zirkler, and nothing of the system when G was singular
  work->hz = n * (t1 / (n * n) - 2.0 * prbpow(1.0 + h, -dp / 2.0) * t2 / n + prbpow(1.0 + 2.0 * h, -dp / 2.0));
  if (rank < p) {
    work->skew = work->skewp = work->kurt = work->kurtp = work->hz = work->hzp = ombmissing();
  } else {
    fsthzprob(work);
  }

  // ---- 12-13: the univariate tests; the merged file is done with
  fstunivtests(work);
  fstfile::close(work->merged);
  return 0;
}

}  // namespace omb
