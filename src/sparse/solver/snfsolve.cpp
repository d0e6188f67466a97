// The solve driver of the supernodal factorization: one direct solve with the
// factors, then refinement, by restarted right-preconditioned GMRES whose
// preconditioner is the same triangular solve, or by classical iterative
// refinement.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"
#include "sparse/solver/snfinternal.h"

namespace omb {
namespace {

// Below this a new Krylov vector counts as zero (an absolute bound).
constexpr double kBreakdown = 5.551115123125785e-16;
// Fraction of the previous cycle's relative residual that a cycle has to get below. Passed to
// snfgmres, where a cycle that misses it doubles the dimension.
constexpr double kStagnation = 0.3;
// Both defaults apply only when the caller left the count at 0 and the factorization perturbed at
// least one pivot; snfsolve caps them at n.
constexpr int32_t kDefaultRefinement = 64;
constexpr int32_t kPlainRefinement = 2;

// Rounds up to a multiple of 32: 33 gives 64, 32 stays 32.
int64_t round32(int64_t n) { return (n + 31) & ~int64_t{31}; }

// Solves in place: v enters as the right-hand side and leaves as the solution. A non-zero code is
// the solve's failure and is handed up unchanged.
int32_t applyfactors(double* v, const SnfFactor* f, const SnfWork* w, double* scratch) {
  return f->tiled != 0 ? snftrisolvetiled(v, f, w, scratch) : snftrisolve(v, f, w, scratch);
}

// One pass over A: r = b - A u, with the norm of A (largest column or row
// sum of magnitudes) and the largest magnitudes of u and b.
struct Residual {
  double anorm = 0.0;
  double unorm = 0.0;
  double bnorm = 0.0;
  double rnorm = 0.0;
  // With anorm 4, unorm 2, bnorm 2 and rnorm 1e-9 this gives 1e-9 / 10 = 1e-10. A zero right-hand
  // side counts as solved whatever r holds.
  double relative() const { return bnorm == 0.0 ? 0.0 : rnorm / (anorm * unorm + bnorm); }
};
// Orientation 1 reads the arrays as compressed rows, other values as compressed columns, so anorm
// is the largest row sum in the first case and the largest column sum in the second. r must not
// overlap u or b, which are still read after r is written.
Residual residual(int32_t n, int32_t orientation, const int32_t* starts, const int32_t* indices,
                  const double* values, const double* b, const double* u, double* r) {
  Residual out;
  if (orientation == 1) {
    for (int32_t i = 0; i < n; ++i) {
      double sum = 0.0;
      double abssum = 0.0;
      for (int32_t p = starts[i]; p < starts[i + 1]; ++p) {
        sum += values[p] * u[indices[p]];
        abssum += std::fabs(values[p]);
      }
      r[i] = b[i] - sum;
      out.anorm = std::max(out.anorm, abssum);
    }
  } else {
    std::copy(b, b + n, r);
    for (int32_t j = 0; j < n; ++j) {
      double abssum = 0.0;
      const double uj = u[j];
      for (int32_t p = starts[j]; p < starts[j + 1]; ++p) {
        abssum += std::fabs(values[p]);
        r[indices[p]] -= values[p] * uj;
      }
      out.anorm = std::max(out.anorm, abssum);
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    out.unorm = std::max(out.unorm, std::fabs(u[i]));
    out.bnorm = std::max(out.bnorm, std::fabs(b[i]));
    out.rnorm = std::max(out.rnorm, std::fabs(r[i]));
  }
  return out;
}

// Euclidean norm by a scaled sum of squares.
double scalednorm(int32_t n, const double* x) {
  // The sum is held as scale² * ssq with scale the largest magnitude so far, so no entry is
  // squared at full size. For 3, 4: scale 3 and ssq 2 after 3 (1 + 1 * 0), hence the exact start
  // value is harmless while scale is 0; then ssq = 1 + 2 * 9/16.
  double scale = 0.0;
  double ssq = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    const double a = std::fabs(x[i]);
    if (scale < a) {
      ssq = 1.0 + ssq * (scale / a) * (scale / a);
      scale = a;
    } else {
      ssq += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(ssq);
}

// Row storage writes out[i] while later rows still read z, so the two must be separate arrays.
void product(int32_t n, int32_t orientation, const int32_t* starts, const int32_t* indices, const double* values,
             const double* z, double* out) {
  if (orientation == 1) {
    for (int32_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int32_t p = starts[i]; p < starts[i + 1]; ++p) sum += values[p] * z[indices[p]];
      out[i] = sum;
    }
  } else {
    spscscmv(n, n, reinterpret_cast<const uint32_t*>(starts), indices, values, 0.0, z, out);
  }
}

}  // namespace

// Builds the rotation that turns (a, b) into (d, 0) and stores that pair back. Dividing by |a| +
// |b| first keeps the squares in range. For 3, 4: scale 7, d = 5, c = 0.6, s = 0.8.
void snfgivens(double* a, double* b, double* c, double* s) {
  const double scale = std::fabs(*a) + std::fabs(*b);
  if (scale == 0.0) {
    *c = 1.0;
    *s = 0.0;
    return;
  }
  const double as = *a / scale;
  const double bs = *b / scale;
  const double d = scale * std::sqrt(as * as + bs * bs);
  *c = *a / d;
  *s = *b / d;
  *a = d;
  *b = 0.0;
}

// The callback form 0 of snfgmres: v is overwritten with the preconditioned vector. The context
// must be an SnfPrecondCtx that outlives the run.
int32_t snfprecond(int32_t, double* v, SpsSolver*, void* context, double* scratch) {
  const auto* ctx = static_cast<const SnfPrecondCtx*>(context);
  return applyfactors(v, ctx->factor, ctx->work, scratch);
}

// On entry x is the starting guess, and it is overwritten only by accepted candidates. work holds
// three vectors of n doubles; area holds both bases, the Hessenberg matrix and the rotations for
// the largest dimension the run may reach.
int32_t snfgmres(int32_t n, int32_t orientation, const int32_t* starts, const int32_t* indices, const double* values,
                 const double* b, int32_t callbackform, int32_t recurrence, double stagnation, SpsSolver* handle,
                 void* context, SnfCallback callback, double* x, double* work, double* area) {
  const int32_t limit = handle->refineiters;
  const double tol = handle->refinetol;
  const int32_t mmax = std::min(handle->gmresrestart, n);
  // A first dimension above the largest would outgrow the work area.
  const int32_t m0 = std::min(std::min(handle->gmresinner, n), mmax);
  const int32_t variant = handle->gmresvariant;
  const int64_t ln = n;
  double* cand = work;           // T: the candidate solution
  double* r = work + ln;         // the residual; its head holds g once V0 exists
  double* wvec = work + 2 * ln;  // the new Krylov vector, then y
  auto store = [&](double rho, double anorm) {
    handle->refineresults[0] = rho;
    handle->refineresults[1] = anorm;
  };
  // ---- set-up -------------------------------------------------------------------
  double xnorm2 = snfblas::nrm2(n, x);
  const double bnorm2 = snfblas::nrm2(n, b);
  Residual res = residual(n, orientation, starts, indices, values, b, x, r);
  const double anorm = res.anorm;
  double rho = res.relative();
  if (rho < tol) {
    store(rho, anorm);
    return kSnfConverged;
  }
  // A residual exactly equal to tol is neither below nor above it and ends as not converged, here
  // and at the end of the run.
  if (!(rho > tol) || limit < 1) {
    store(rho, anorm);
    return kSnfNotConverged;
  }
  int32_t m = m0;
  int32_t total = 0;
  for (;;) {
    const double rhoprev = rho;
    // ---- the cycle's storage --------------------------------------------------
    const int64_t vcols = recurrence != 0 ? m + 1 : m;
    double* basis = area;
    double* zbasis = basis + ln * vcols;
    double* hess = zbasis + ln * m;
    const int64_t ldh = m + 1;
    double* rot = hess + ldh * m;
    double* g = r;
    const double beta = snfblas::nrm2(n, r);
    if (beta > 0.0) {
      const double inv = 1.0 / beta;
      for (int32_t i = 0; i < n; ++i) basis[i] = r[i] * inv;
    } else {
      std::fill(basis, basis + n, 0.0);
    }
    g[0] = beta;
    // Absolute bound for the 2-norm estimate |g[k]| inside a cycle. It depends on the norm of x,
    // which is why xnorm2 is renewed whenever a candidate is accepted.
    const double tau = tol * (anorm * xnorm2 + bnorm2);
    if (!(beta > tau) || m < 1) {
      store(rho, anorm);
      return kSnfConverged;
    }
    // ---- Arnoldi steps ----------------------------------------------------------------
    int32_t k = 0;
    bool breakdown = false;
    for (int32_t j = 0;; ++j) {
      double* vj = basis + ln * j;
      double* zj = zbasis + ln * j;
      double* hj = hess + ldh * j;
      // The unpreconditioned vj must survive for the orthogonalization, so the solve works on a
      // copy. The preconditioned zj is kept as well, because the update of x is a combination of
      // the z vectors.
      snfblas::copy(n, vj, zj);
      if (callbackform != 0) {
        if (callback(1, wvec, handle, context, zj) != 0) return kSpsOverflow;
      } else if (callback(0, zj, handle, context, wvec) != 0) {
        return kSpsOverflow;
      }
      product(n, orientation, starts, indices, values, zj, wvec);
      // Variant 2 is classical Gram-Schmidt done twice with matrix-vector products. cand is free
      // until the cycle ends and lends its head to the second pass's coefficients, which are added
      // to hj.
      if (variant == 2) {
        snfblas::gemv('T', n, j + 1, 1.0, basis, n, wvec, 0.0, hj);
        snfblas::gemv('N', n, j + 1, -1.0, basis, n, hj, 1.0, wvec);
        snfblas::gemv('T', n, j + 1, 1.0, basis, n, wvec, 0.0, cand);
        for (int32_t i = 0; i <= j; ++i) hj[i] += cand[i];
        snfblas::gemv('N', n, j + 1, -1.0, basis, n, cand, 1.0, wvec);
      } else {
        for (int32_t i = 0; i <= j; ++i) {
          hj[i] = snfblas::dot(n, basis + ln * i, wvec);
          snfblas::axpy(n, -hj[i], basis + ln * i, wvec);
        }
        // Variant 1 repeats the modified Gram-Schmidt sweep and adds the corrections to hj, so the
        // column still describes the whole projection.
        if (variant == 1) {
          for (int32_t i = 0; i <= j; ++i) {
            const double again = snfblas::dot(n, basis + ln * i, wvec);
            snfblas::axpy(n, -again, basis + ln * i, wvec);
            hj[i] += again;
          }
        }
      }
      const double hnext = snfblas::nrm2(n, wvec);
      hj[j + 1] = hnext;
      // The new vector has vanished, so it cannot be normalized. At the first step there is
      // nothing to build a candidate from and x stays as it was; later the current column is left
      // out and the k = j finished columns are used.
      if (!(hnext > kBreakdown)) {
        if (j == 0) {
          store(rho, anorm);
          return kSnfNotConverged;
        }
        breakdown = true;
        k = j;
        std::copy(g, g + k, wvec);
      } else {
        // The vector has to be saved before wvec is reused for y below. The last step of a cycle
        // has no column for it unless the recurrence asked for one.
        if (j < m - 1 || recurrence != 0) {
          const double inv = 1.0 / hnext;
          double* vnext = basis + ln * (j + 1);
          for (int32_t i = 0; i < n; ++i) vnext[i] = wvec[i] * inv;
        }
        // The earlier rotations must reach the new column in the order they were made before its
        // own rotation is computed; together they keep hess upper triangular.
        for (int32_t i = 0; i < j; ++i) {
          const double c = rot[2 * i];
          const double s = rot[2 * i + 1];
          const double top = hj[i];
          const double bottom = hj[i + 1];
          hj[i] = c * top + s * bottom;
          hj[i + 1] = c * bottom - s * top;
        }
        snfgivens(&hj[j], &hj[j + 1], &rot[2 * j], &rot[2 * j + 1]);
        // g[j + 1] is taken first because the next line overwrites g[j]. With g[j] = 10, c = 0.6
        // and s = 0.8 the pair becomes 6 and -8, and 8 is the new residual estimate.
        g[j + 1] = -rot[2 * j + 1] * g[j];
        g[j] = rot[2 * j] * g[j];
        k = j + 1;
        std::copy(g, g + k, wvec);
      }
      // Solves the k by k triangle for y in place. It runs at each step, so y is ready whichever
      // step ends the cycle.
      snfblas::trsv('U', 'N', 'N', k, hess, static_cast<int>(ldh), wvec);
      if (breakdown || !(std::fabs(g[k]) > tau) || k >= m) break;
    }
    // Steps are counted over all cycles but compared with the limit only between them: with limit
    // 10 and m = 8, a second cycle may bring the total to 16.
    total += k;
    // ---- candidate and its residual -----------------------------------------------------
    snfblas::copy(n, x, cand);
    snfblas::gemv('N', n, k, 1.0, zbasis, n, wvec, 1.0, cand);
    if (recurrence != 0) {
      double* q = wvec;  // y is used up
      std::fill(q, q + k + 1, 0.0);
      q[k] = g[k];
      // Undoes the rotations from last to first, which turns the single remaining entry g[k] into
      // the residual's coordinates in the basis. No pass over A is needed.
      for (int32_t i = k - 1; i >= 0; --i) {
        const double c = rot[2 * i];
        const double s = rot[2 * i + 1];
        const double next = q[i + 1];
        q[i] = -s * next;
        q[i + 1] = c * next;
      }
      snfblas::gemv('N', n, k + 1, 1.0, basis, n, q, 0.0, r);
      res = Residual{};
      res.anorm = anorm;
      for (int32_t i = 0; i < n; ++i) {
        res.unorm = std::max(res.unorm, std::fabs(cand[i]));
        res.bnorm = std::max(res.bnorm, std::fabs(b[i]));
        res.rnorm = std::max(res.rnorm, std::fabs(r[i]));
      }
    } else {
      res = residual(n, orientation, starts, indices, values, b, cand, r);
    }
    rho = res.relative();
    // ---- acceptance, then growth of the dimension after a stagnating cycle ------------
    // A better candidate is kept even when the run ends here; a worse one is
    // dropped and the next cycle starts from the residual of the kept x.
    if (rho < rhoprev || breakdown) {
      // After a breakdown the candidate is taken even if its residual is not smaller, since no
      // further cycle follows.
      snfblas::copy(n, cand, x);
      xnorm2 = scalednorm(n, x);
    } else {
      // r must be rebuilt: its head was overwritten by g and then the whole by the rejected
      // candidate's residual.
      residual(n, orientation, starts, indices, values, b, x, r);
      rho = rhoprev;
    }
    // With 0.3 and a previous residual of 1e-8, a cycle ending at 3e-9 or more doubles m. From 8
    // with mmax 20 the dimension goes to 16, and the next doubling to 32 ends the run.
    if (!breakdown && !(res.relative() < stagnation * rhoprev)) {
      m *= 2;
      if (m > mmax) {
        store(rho, anorm);
        return rho < tol ? kSnfConverged : kSnfNotConverged;
      }
    }
    if (!(rho > tol) || total >= limit || breakdown) break;
  }
  store(rho, anorm);
  return rho < tol ? kSnfConverged : kSnfNotConverged;
}

// x enters as the right-hand side and leaves as the solution. A result of snfgmres is returned as
// it is, so the code may also tell whether refinement converged.
int32_t snfsolve(const int32_t* colptr, const int32_t* rowind, const double* values, double* x, SpsSolver* handle,
                 SnfFactor* f, SnfWork* w) {
  const int32_t n = static_cast<int32_t>(f->n);
  const bool gmres = handle->refinekind != 0;
  // ---- refinement count, written back -------------------------------------------------
  int32_t k = 0;
  if (handle->refineiters == 0 && f->nperturbed >= 1) {
    k = std::min(n, gmres ? kDefaultRefinement : kPlainRefinement);
  } else {
    k = std::min(handle->refineiters, n);
  }
  // snfgmres reads its step limit from this field, so it must be stored before the refinement
  // starts.
  handle->refineiters = k;
  if (n == 0) return kSpsOk;
  snfworklayout(f, w);
  // ---- the solve area: behind the analysis's arrays, or from the pool ---------------
  const int64_t ln = n;
  // GMRES needs candidate, residual and Krylov vector. Plain refinement needs solve scratch,
  // residual and the kept b: for n = 100 they start at 0, 128 and 256, 356 doubles in all.
  const int64_t areadoubles = gmres ? 3 * ln : 2 * round32(ln) + ln;
  ZvPool* pool = handle->pool;
  auto* solvearea = static_cast<double*>(snfindexscratch(w, 8 * static_cast<uint64_t>(areadoubles)));
  double* ownarea = nullptr;
  double* bcopy = nullptr;
  // Holds the addresses of the two pointers, not their values, so blocks allocated later are freed
  // too on each way out.
  struct Release {
    ZvPool* pool;
    double** blocks[2];
    ~Release() {
      for (double** block : blocks) {
        if (*block != nullptr) zvpoolfree(pool, *block);
      }
    }
  } release{pool, {&ownarea, &bcopy}};
  if (solvearea == nullptr) {
    ownarea = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(areadoubles), 0));
    if (ownarea == nullptr) return kSpsNoMemory;
    solvearea = ownarea;
  }
  const double* b = nullptr;
  // The direct solve overwrites x, so b is saved first. GMRES uses the whole solve area itself and
  // needs the copy in a block of its own.
  if (k >= 1) {
    if (gmres) {
      bcopy = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(n), 0));
      if (bcopy == nullptr) return kSpsNoMemory;
      std::copy(x, x + n, bcopy);
      b = bcopy;
    } else {
      double* kept = solvearea + 2 * round32(ln);
      std::copy(x, x + n, kept);
      b = kept;
    }
  }
  // ---- the direct solve --------------------------------------------------------------
  int32_t code = applyfactors(x, f, w, solvearea);
  if (code != 0 || k < 1) return code;
  if (gmres) {
    const int64_t mmax = std::min(handle->gmresrestart, n);
    // Two bases of n * mmax, a Hessenberg matrix of (mmax + 1) * mmax and 2 * mmax for the
    // rotations. For n = 1000 and mmax = 10 that is 20130 doubles. Turning the recurrence on would
    // need n more.
    const int64_t need = mmax * (2 * ln + mmax + 3);
    double* gmresarea = f->scratch != nullptr && f->updsize >= need ? f->scratch : nullptr;
    double* owngmres = nullptr;
    if (gmresarea == nullptr) {
      owngmres = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(need), 0));
      if (owngmres == nullptr) return kSpsNoMemory;
      gmresarea = owngmres;
    }
    SnfPrecondCtx ctx{f, w};
    code = snfgmres(n, 0, colptr, rowind, values, b, 0, 0, kStagnation, handle, &ctx, &snfprecond, x, solvearea,
                    gmresarea);
    if (owngmres != nullptr) zvpoolfree(pool, owngmres);
    return code;
  }
  // ---- classical refinement: exactly k steps ---------------------------------------------
  double* r = solvearea + round32(ln);
  // Each step forms r = b - A x, solves for the correction in place and adds it to x. There is no
  // convergence test, and a failed solve leaves x as the last finished step made it.
  for (int32_t step = 0; step < k; ++step) {
    std::copy(b, b + n, r);
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) r[rowind[p]] -= values[p] * x[j];
    }
    code = applyfactors(r, f, w, solvearea);
    if (code != 0) return code;
    for (int32_t i = 0; i < n; ++i) x[i] += r[i];
  }
  return kSpsOk;
}

}  // namespace omb
