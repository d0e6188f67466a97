// Packed index, the floating-point guard and the BLAS vector wrappers.
#include <cmath>
#include <cstring>

#include <xmmintrin.h>

#include "blas.h"
#include "dla/dla.h"
#include "omb_fpe.h"

namespace omb {
namespace {

// The floating-point guard of one BLAS call: made before the call, it masks
// every floating-point exception and clears the status flags; ended after
// it, it puts the caller's environment (masks and flags) back and reports the
// worst condition the call produced: overflow, else division by zero, else
// an invalid operation.  At most one report per call; denormal, underflow and
// inexact are never reported.  The BLAS computes in the SSE unit, so its
// control and status register is the whole environment: saving and loading
// that one register costs a fraction of a full environment switch, which
// matters for the short vectors of the packed updates.
class DlaFpGuard {
 public:
  DlaFpGuard() : caller_(_mm_getcsr()) { _mm_setcsr((caller_ | kAllMasks) & ~kAllFlags); }
  ~DlaFpGuard() {
    const unsigned raised = _mm_getcsr();
    _mm_setcsr(caller_);
    if (raised & kOverflow) {
      ombfpraise(kFpOverflow);
    } else if (raised & kDivideByZero) {
      ombfpraise(kFpDivideByZero);
    } else if (raised & kInvalid) {
      ombfpraise(kFpInvalid);
    }
  }
  DlaFpGuard(const DlaFpGuard&) = delete;
  DlaFpGuard& operator=(const DlaFpGuard&) = delete;

 private:
  static constexpr unsigned kAllMasks = 0x1F80u;   // the six exception masks
  static constexpr unsigned kAllFlags = 0x003Fu;   // the six status flags
  static constexpr unsigned kInvalid = 0x01u, kDivideByZero = 0x04u, kOverflow = 0x08u;
  const unsigned caller_;
};

// The vector kernels are our own loops rather than the BLAS's: the BLAS
// picks its kernel by processor, and its kernels split a dot product into
// different numbers of partial sums (and fuse multiplies and adds or not), so
// the same data gave sums that differed in the last bits from one machine to
// the next, and with them printed estimates and convergence measures.  Here
// the order of every operation is fixed: four partial sums over the elements
// in turn, added pairwise at the end, and no fused multiply-add.
double dotfixed(int n, const double* x, int incx, const double* y, int incy) {
  if (n <= 0) return 0.0;
  if (incx < 0) x -= static_cast<int64_t>(n - 1) * incx;
  if (incy < 0) y -= static_cast<int64_t>(n - 1) * incy;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int64_t i = 0;
  if (incx == 1 && incy == 1) {
    for (; i + 4 <= n; i += 4) {
      s0 += x[i] * y[i];
      s1 += x[i + 1] * y[i + 1];
      s2 += x[i + 2] * y[i + 2];
      s3 += x[i + 3] * y[i + 3];
    }
    for (; i < n; ++i) s0 += x[i] * y[i];
  } else {
    for (; i < n; ++i) {
      const double t = x[i * incx] * y[i * incy];
      switch (i & 3) {
        case 0: s0 += t; break;
        case 1: s1 += t; break;
        case 2: s2 += t; break;
        default: s3 += t; break;
      }
    }
  }
  return (s0 + s1) + (s2 + s3);
}

void blasaxpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
  const DlaFpGuard guard;
  if (n <= 0 || alpha == 0.0) return;
  if (incx == 1 && incy == 1 && (x + n <= y || y + n <= x)) {
    // Contiguous vectors apart from each other: the same operation on
    // every entry, in a form the compiler can put in vector registers.
    const double* __restrict xs = x;
    double* __restrict ys = y;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ys[i] += alpha * xs[i];
      ys[i + 1] += alpha * xs[i + 1];
      ys[i + 2] += alpha * xs[i + 2];
      ys[i + 3] += alpha * xs[i + 3];
    }
    for (; i < n; ++i) ys[i] += alpha * xs[i];
    return;
  }
  if (incx < 0) x -= static_cast<int64_t>(n - 1) * incx;
  if (incy < 0) y -= static_cast<int64_t>(n - 1) * incy;
  for (int64_t i = 0; i < n; ++i) {
    const double t = alpha * x[i * incx];
    y[i * incy] += t;
  }
}

double blasdot(int n, const double* x, int incx, const double* y, int incy) {
  const DlaFpGuard guard;
  return dotfixed(n, x, incx, y, incy);
}

double blasasum(int n, const double* x, int incx) {
  const DlaFpGuard guard;
  if (n <= 0 || incx <= 0) return 0.0;
  double s0 = 0.0, s1 = 0.0;
  int64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    s0 += std::fabs(x[i * incx]);
    s1 += std::fabs(x[(i + 1) * incx]);
  }
  if (i < n) s0 += std::fabs(x[i * incx]);
  return s0 + s1;
}

}  // namespace

void dlapackrowcol(int64_t k, int32_t* col, int32_t* row) {
  if (k < 1) {
    *row = 0;
    *col = static_cast<int32_t>(k);
    return;
  }
  // Start from the floating-point root and correct by one either way.
  int64_t i = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0);
  while (i * (i + 1) / 2 > k) --i;
  while ((i + 1) * (i + 2) / 2 <= k) ++i;
  *row = static_cast<int32_t>(i);
  *col = static_cast<int32_t>(k - i * (i + 1) / 2);
}

void dlavadd(double* z, const double* x, const double* y, int32_t n) {
  if (n <= 0) return;
  if (z != x) {
    for (int32_t i = 0; i < n; ++i) z[i] = x[i] + y[i];
    return;
  }
  if (n <= 2) {
    for (int32_t i = 0; i < n; ++i) z[i] = y[i] + z[i];
    return;
  }
  blasaxpy(n, 1.0, y, 1, z, 1);
}

void dlavaxpy(double* z, const double* x, const double* y, int32_t n, double alpha) {
  if (n <= 0) return;
  if (z != x) {
    if (alpha == 0.0) {
      std::memmove(z, x, static_cast<size_t>(n) * sizeof(double));
      return;
    }
    for (int32_t i = 0; i < n; ++i) z[i] = alpha * y[i] + x[i];
    return;
  }
  if (alpha == 0.0) return;
  if (n <= 2) {
    for (int32_t i = 0; i < n; ++i) z[i] = alpha * y[i] + z[i];
    return;
  }
  blasaxpy(n, alpha, y, 1, z, 1);
}

void dlaaxpy(double* y, const double* x, int32_t n, double alpha) {
  if (n <= 0 || alpha == 0.0) return;
  if (n <= 2) {
    for (int32_t i = 0; i < n; ++i) y[i] = alpha * x[i] + y[i];
    return;
  }
  blasaxpy(n, alpha, x, 1, y, 1);
}

void dlaaxpyinc(double* y, int32_t incy, const double* x, int32_t incx, int32_t n, double alpha) {
  if (n <= 0 || alpha == 0.0) return;
  if (n == 1) {
    y[0] = alpha * x[0] + y[0];
    return;
  }
  if (n == 2) {
    y[0] = alpha * x[0] + y[0];
    y[incy] = alpha * x[incx] + y[incy];
    return;
  }
  blasaxpy(n, alpha, x, incx, y, incy);
}

double dladot(const double* x, const double* y, int32_t n) {
  if (n <= 0) return 0.0;
  return blasdot(n, x, 1, y, 1);
}

double dladotinc(const double* x, int32_t incx, const double* y, int32_t incy, int32_t n) {
  if (n <= 0) return 0.0;
  return blasdot(n, x, incx, y, incy);
}

double dlaasum(const double* x, int32_t incx, int32_t n) {
  if (n <= 0) return 0.0;
  return blasasum(n, x, incx);
}

int32_t dlamaxabsidx(const double* x, int32_t n) {
  if (n <= 0) return 0;
  const int one = 1;
  return idamax_(&n, x, &one) - 1;
}

double dlamaxabs(const double* x, int32_t n) {
  if (n <= 0) return 0.0;
  return std::fabs(x[dlamaxabsidx(x, n)]);
}

}  // namespace omb
