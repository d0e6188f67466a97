// Dense linear algebra: what the other subsystems may call.
//
// Storage forms used throughout:
//   * Packed symmetric (DlaPacked): a symmetric (or lower-triangular) matrix of
//     order n in n(n+1)/2 doubles, the lower triangle row by row; element (i, j)
//     at dlapackidx(i, j) = max(i,j)(max(i,j)+1)/2 + min(i,j), indices from 0.
//     Row i holds columns 0..i contiguously; going down column j from the
//     diagonal, the entry of row r+1 lies r+1 positions after that of row r.
//   * Dense row by row: element (r, c) of a matrix with w columns at r*w + c
//     (kernels, packed products, LU, SVD).
//   * Dense column by column with a leading dimension: element (i, j) at
//     i + j*lda (the blocked Cholesky family, storage conversions, factor
//     updates).
//
// Floating-point guard: the BLAS vector wrappers (dlavadd, dlavaxpy, dlaaxpy,
// dlaaxpyinc, dladot, dladotinc, dlaasum) run each BLAS call with every
// floating-point exception masked and the status flags cleared; afterwards the
// caller's environment (masks and flags) is restored and an overflow, else a
// division by zero, else an invalid operation that the call produced is
// reported through omb::ombfpraise (omb_fpe.h).  Long vectors are handed to
// BLAS in pieces short enough to run on the calling thread, whose flags the
// guard reads.  The largest-magnitude search
// and the matrix-level BLAS calls of the Cholesky family run without the guard.
//
// Nothing here keeps state, issues messages or allocates, except the
// packed-inverse workspace constructor.  Every routine runs on the caller's
// thread and may run concurrently with any other on disjoint arrays.
// Arguments are not validated unless a routine says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Packed index
// ---------------------------------------------------------------------------

// Position of element (i, j) in packed symmetric storage; symmetric in its
// arguments.  Computed in 64-bit arithmetic, so no order can wrap.
// Inline: the estimation and statistics loops index packed matrices with it
// at every element.
constexpr int64_t dlapackidx(int64_t i, int64_t j) {
  const int64_t hi = i > j ? i : j;
  const int64_t lo = i > j ? j : i;
  return (hi * (hi + 1)) / 2 + lo;
}

// Inverse of dlapackidx: the row i with i(i+1)/2 <= k < (i+1)(i+2)/2 and the
// column k - i(i+1)/2.  k < 1 gives row 0, column k.
void dlapackrowcol(int64_t k, int32_t* col, int32_t* row);

// ---------------------------------------------------------------------------
// BLAS vector wrappers (guarded as described above; n <= 0 does nothing and
// returns 0).  A test of alpha against 0 is exact; a NaN alpha updates.
// ---------------------------------------------------------------------------

// z[i] = x[i] + y[i].  z may be x or y.
void dlavadd(double* z, const double* x, const double* y, int32_t n);
// z[i] = x[i] + alpha*y[i].  z distinct from x: alpha = 0 copies x.  z = x:
// alpha = 0 does nothing.
void dlavaxpy(double* z, const double* x, const double* y, int32_t n, double alpha);
// y[i] += alpha*x[i]; nothing for alpha = 0.
void dlaaxpy(double* y, const double* x, int32_t n, double alpha);
// y[k*incy] += alpha*x[k*incx] for k < n; nothing for alpha = 0.
void dlaaxpyinc(double* y, int32_t incy, const double* x, int32_t incx, int32_t n, double alpha);
// Dot products and sum of magnitudes through BLAS.
double dladot(const double* x, const double* y, int32_t n);
double dladotinc(const double* x, int32_t incx, const double* y, int32_t incy, int32_t n);
double dlaasum(const double* x, int32_t incx, int32_t n);
// 0-based index of the first element of largest magnitude (0 for n <= 0) and
// that magnitude (0.0 for n <= 0).  Not guarded.
int32_t dlamaxabsidx(const double* x, int32_t n);
double dlamaxabs(const double* x, int32_t n);

// ---------------------------------------------------------------------------
// Vector and packed kernels (plain loops)
// ---------------------------------------------------------------------------

// a := a + alpha x x' on a packed matrix of order n.  Returns 1 when the update
// was made, 0 (a unchanged) when any x[i] or alpha is a missing value or
// alpha = 0.  n < 1: returns 1, nothing done.
int32_t dlapackrank1(const double* x, int32_t n, double alpha, double* a);
// Euclidean norm of x[0], x[stride], ... (n values), scaled by the largest
// magnitude so that no intermediate overflows or underflows.  0.0 for n <= 0.
double dlanorm2(int32_t n, int32_t stride, const double* x);
// y[i] = a*x[i]; y may be x.
void dlavscale(double* y, const double* x, int32_t n, double a);
// Sum of (x[i]*y[i])*w[i].
double dladotw(const double* x, const double* y, const double* w, int32_t n);
// Sum of x[0..n).
double dlavsum(const double* x, int32_t n);
// Plane rotation of n pairs: x := c*x + s*y, y := c*y - s*x.
void dlarot(double* x, int32_t incx, double* y, int32_t incy, int32_t n, double c, double s);
// Largest |x[k*stride]|, k < n; 0.0 for n <= 0.
double dlamaxabsinc(const double* x, int32_t stride, int32_t n);
// out := L*B, L packed lower triangular of order n, B and out dense n by m
// (distinct arrays).
void dlapacktrimul(const double* l, const double* b, double* out, int32_t n, int32_t m);
// trace(A*B) of two packed symmetric matrices of order n.
double dlapacktrace(const double* a, const double* b, int32_t n);
// Sum of the diagonal of a packed matrix of order n.
double dlapackdiagsum(const double* a, int32_t n);

// ---------------------------------------------------------------------------
// Dot-product kernels with a fixed order of summation (no BLAS, no guard)
// ---------------------------------------------------------------------------

// Sum of x[k]*y[k], products added in pairs: ((p0+p1) + (p2+p3)) + ...
double dladotv(const double* x, const double* y, int64_t n);
// Sum of x[k*stride]*y[k], left to right.
double dladotstride(const double* x, int64_t stride, const double* y, int64_t n);
// Row i of a packed symmetric matrix times x (n entries); row points at A(i,0).
// 0.0 for n < 1.  With i >= n, the contiguous dot product of n values at row.
double dlapackrowdot(const double* row, int64_t i, const double* x, int64_t n);
// Row i of a packed symmetric matrix times y[k*stride].
double dlapackrowdotstride(const double* row, int64_t i, const double* y, int64_t stride, uint32_t n);
// Row i of packed A times row j of packed B: entry (i, j) of A*B.
double dlapackrowrowdot(const double* rowa, int32_t i, const double* rowb, int32_t j, int32_t n);
// Entry i of L'x for a packed lower triangle L of order n; diag points at L(i,i).
double dlapackcoldot(const double* diag, int32_t i, const double* x, int32_t n);

// ---------------------------------------------------------------------------
// Packed products and quadratic forms (output never overlaps an input)
// ---------------------------------------------------------------------------

// m = 1: x'Ax into out[0]; m > 1: packed X'AX (X m columns of n values, column
// c at x + c*n).  add != 0 adds to out.  work: n doubles.
void dlapackquad(const double* a, int32_t n, const double* x, int32_t m, double* out, double* work,
                 int32_t add);
// Row k of the lower Cholesky factor in place, rows 0..k-1 already factored;
// a residual diagonal at or below tol gives a zero column.
void dlapackcholrow(int32_t k, double* l, double tol);
// out (packed order m) := lower triangle of A S B', A and B dense m by n,
// S packed order n.
void dlapacksandwich(double* out, const double* a, const double* s, const double* b, int32_t m,
                     int32_t n);
// out (n by m) := S*B, S packed order n.
void dlapackdensemul(double* out, const double* s, const double* b, int32_t n, int32_t m);
// out (n by m) := A*S, A dense n by m, S packed order m.
void dladensepackmul(double* out, const double* a, const double* s, int32_t n, int32_t m);
// out (packed order n) := lower triangle of A*B*C.
void dlapacktriple(double* out, const double* a, const double* b, const double* c, int32_t n);
// B := A B A in place (A, B packed order n, distinct); work: n*n doubles.
void dlapackaba(const double* a, double* b, int32_t n, double* work);
// x'Ax with x_i = x[i*stride].
double dlapackquadinc(const double* x, const double* a, int32_t n, int32_t stride);
// P (dense n by n) := A*B.
void dlapackmul(const double* a, const double* b, double* p, int32_t n);
// P (n rows of m) := X*S, S packed order m.
void dladensepackmul2(const double* x, const double* s, double* p, int32_t n, int32_t m);

// Further packed and dense kernels.  L is a packed lower triangle; "s" is the
// factor of the result: 0 overwrites, otherwise s times the value is added.
// prof[i] (row profile) counts the entries of row i from its first nonzero
// column to the diagonal.
void dlapacklblt(const double* l, double* b, int32_t n, double* work);                   // B := L B L'
void dlapacklbltprof(const double* l, double* b, int32_t n, double* work, const uint32_t* prof);
void dlapackltbl(const double* l, double* b, int32_t n, double* work);                   // B := L' B L
void dlapackltblprof(const double* l, double* b, int32_t n, double* work, const uint32_t* prof);
void dlapackllt(double* l, int32_t n);                                                   // L := L L'
void dlapackltl(double* l, int32_t n);                                                   // L := L' L
void dlapackxl(const double* x, const double* l, double* y, int32_t m, int32_t n);       // Y := X L
void dlapackmulvs(const double* y, const double* a, double* out, int32_t stride, int32_t n);  // A y
double dladensequadinc(const double* x, const double* a, int32_t n, int32_t stride);     // x'Ax, A dense
double dlapacktracexax(const double* x, const double* a, int32_t n, int32_t m);          // tr X'AX
void dlapackxaxt(const double* x, const double* a, double* y, int32_t n, int32_t m, int32_t s);  // X A X'
void dlapackxtax(const double* x, const double* a, double* y, int32_t n, int32_t m, double* work,
                 int32_t s);                                                             // X'A X
double dladotsamestride(const double* x, const double* y, int32_t n, int32_t stride);
double dladottwostride(const double* x, const double* y, int32_t n, int32_t sx, int32_t sy);
void dlapackaddxtx(const double* x, int32_t m, int32_t n, double* y);                    // Y += X'X
void dlapackaddxxt(const double* x, int32_t n, int32_t m, double* y);                    // Y += X X'
void dladensemul(const double* x, const double* a, double* y, int32_t n, int32_t m, int32_t p);  // Y := X A
void dlapacksquare(const double* a, double* p, int32_t n);                               // P := A A
void dlapacksymmul(const double* a, const double* b, double* p, int32_t n);              // P := AB + BA
double dlapackbilinear(const double* x, const double* y, const double* a, int32_t n);    // x'Ay
int32_t dlapackrank1skip(const double* x, int32_t n, double alpha, double* a);           // A += a x x'
int32_t dlapackrank1add(const double* x, int32_t n, double* a);                          // A += x x'
void dladenserank1(const double* x, const double* y, double* a, int32_t n, int32_t m);   // A += x y'
void dlapackmullower(const double* a, const double* l, double* p, int32_t n);            // P := A L

// ---------------------------------------------------------------------------
// Packed symmetric inverse and sweep
// ---------------------------------------------------------------------------

// Packed-inverse workspace.  Pivot flags, one byte per row: '0' not swept
// (dependent or below the tolerance), '1' swept, '2' kept out by the caller.
// Callers fill the flags with '0' before each inversion.
struct DlaPackInv {
  uint8_t corr1;        // with corr2 and a non-zero caller word: correlation form
  uint8_t corr2;
  uint8_t svd;          // invert by singular value decomposition
  uint8_t wantdet;      // compute the determinant
  char options[3];      // each 'z', 'd' or 'f' switches a sweep option
  uint8_t reserved;
  uint64_t caller;      // caller word given at creation
  int32_t rank;         // result of the last inversion
  int32_t capacity;     // the largest order served
  char* flags;          // capacity pivot flags
  double tol;           // pivot tolerance, 1e-10 at creation
  double determinant;   // when wantdet is set
  double* svdarr;       // 2*capacity^2 doubles, or null
  double* work;         // 3*capacity doubles; pivot scales from position 2m
};
static_assert(sizeof(DlaPackInv) == 64, "packed-inverse workspace is 64 bytes");

// Option bits of dlasweeprange.
inline constexpr int32_t kDlaSweepZero = 1;      // 'z': zero rows of unswept pivots
inline constexpr int32_t kDlaSweepDiagScale = 2; // 'd': scales from the current diagonal
inline constexpr int32_t kDlaSweepFlushTiny = 4; // 'f': with 'd', tiny diagonals count as 0

// Makes a workspace for orders up to n (with the singular-value arrays when
// svd != 0) from zero-filled blocks of the pool; *bytes (or null) receives
// the total size requested.  Null when the pool is null or an allocation
// fails (blocks already obtained stay in the pool).
DlaPackInv* dlapackinvnew(ZvPool* pool, int32_t n, uint64_t caller, uint32_t* bytes, int32_t svd);
// Returns the workspace and its arrays to the pool.
void dlapackinvfree(ZvPool* pool, DlaPackInv* ws);

// The same with an allocator of the caller's own: alloc returns a block of
// the given size (or null; the constructor zero-fills it), release returns
// one block.
struct DlaPool {
  void* pool;
  void* (*alloc)(void* pool, uint64_t bytes);
  void (*release)(void* pool, void* block);
};
DlaPackInv* dlapackinvnew(const DlaPool* pool, int32_t n, uint64_t caller, uint32_t* bytes, int32_t svd);
void dlapackinvfree(const DlaPool* pool, DlaPackInv* ws);
// In-place (generalised) inverse of the leading k rows of packed a of order m;
// the trailing rows come back as a sweep leaves them (regression coefficients
// and residual block).  Returns 0 done (ws->rank, flags, determinant set), 1
// refused: m above the capacity, an entry beyond the cube root of the largest
// double, or a singular value decomposition that did not converge (rank 0).
// Given flags: rows whose flag is not '1' are kept out ('2').  With wantdet
// set, the determinant of the block inverted (the rows flagged '1'); 0 when a
// leading row was dependent ('0') or the matrix is zero; the standard missing
// value with a negative tolerance or on the singular-value path.  Option 'z'
// zeroes the rows and columns of unswept pivots; a negative tolerance sweeps
// pivots of either sign whose magnitude share exceeds |tol|.
int32_t dlapackinv(double* a, const char* flagsin, int32_t k, int32_t m, DlaPackInv* ws);
// Reversible sweep of packed a (order n) on pivot p; nothing happens when the
// pivot fails the tolerance.  work: n doubles.
void dlasweep(double* a, int32_t p, int32_t n, char* flags, double* work, double tol);
// Sweeps pivots chosen among first..last (largest remaining share first);
// returns how many it swept.  logdet (or null) accumulates ln of the pivots.
int32_t dlasweeprange(double* a, int32_t first, int32_t last, int32_t m, char* flags, double* scale,
                      double* work, double tol, double* logdet, int32_t options);

// ---------------------------------------------------------------------------
// Bunch-Kaufman factorization and dense LU (row by row storage for LU)
// ---------------------------------------------------------------------------

// Factors packed symmetric a of order n in place (A = U D U', 1x1 and 2x2
// pivots).  result (or null): mantissa, power of ten, positive, negative and
// zero pivot counts.  Returns the number of zero pivots (|pivot| <= tol).
int32_t dlabkinertia(int32_t n, double tol, double* result, double* a, int32_t* pivots);
// Gaussian elimination with partial pivoting of A (n rows of lda), in place.
// det (or null): mantissa and power of ten.  Returns the number of pivots of
// magnitude at most tol (0 for a nonsingular factorization).  Orders above 96
// are factored by column blocks whose updates are BLAS matrix products (run
// without the floating-point guard); smaller ones by plain loops.  Allocates
// nothing; independent matrices may be factored concurrently.
int32_t dlalufactor(int32_t n, int32_t lda, double tol, double* det, double* a, int32_t* pivots);
// Solves A x = b (trans 0) or A' x = b with the factors, nrhs right-hand sides
// (element i of right-hand side r at b[i*ldb + r]).  Returns nrhs; 0 and b
// untouched when nrhs < 1 or the factor has a zero diagonal.
int32_t dlalusolve(int32_t trans, int32_t n, int32_t nrhs, int32_t lda, int32_t ldb, const double* a,
                   double* b, const int32_t* pivots);

// ---------------------------------------------------------------------------
// Positive-definite family on BLAS (column-major, leading dimension lda).
// Result codes: 0 success, 5 not positive definite (negative pivot, or in
// strict mode a pivot at or below its tolerance; for the triangular routines
// a zero diagonal), 8 a pivot of magnitude 1e38 or more (1e9 in single
// precision).  In non-strict mode a small pivot becomes a huge diagonal with
// a zero row (column) so that the component vanishes in later solves.
// ---------------------------------------------------------------------------

int32_t dlachol(int32_t n, double* a, int32_t lda, double tol, const double* tolv, int32_t strict);    // A = U'U
int32_t dlachollow(int32_t n, double* a, int32_t lda, double tol, const double* tolv, int32_t strict); // A = LL'
int32_t dlacholf(int32_t n, float* a, int32_t lda, float tol, const float* tolv, int32_t strict);      // single
// Triangular inverse in place; uplo 'L' lower, anything else upper.  Returns
// 5 with the matrix unchanged when a diagonal element is zero.
int32_t dlatrinv(char uplo, int32_t n, double* a, int32_t lda);
// uplo 'L': L := lower triangle of L'L; otherwise U := upper triangle of UU'.
void dlatriprod(char uplo, int32_t n, double* a, int32_t lda);
// Lower triangle of a positive-definite matrix replaced by that of its inverse.
int32_t dlapdinv(int32_t n, double* a, int32_t lda, double tol, int32_t strict);
// Lower triangular L replaced by the lower triangle of LL'.
void dlacholmul(int32_t n, double* a, int32_t lda);

// ---------------------------------------------------------------------------
// Dense storage conversions (full arrays n by n, column-major)
// ---------------------------------------------------------------------------

// which = 0: the upper triangle column by column (the packed symmetric order);
// otherwise the lower triangle column by column.  Nothing for n < 2.
void dlapackfull(int32_t n, int32_t which, double* a);
void dlaunpack(int32_t n, int32_t which, double* a);
void dlamirroru(int32_t n, double* a, int32_t lda);  // upper copied onto lower
void dlamirrorl(int32_t n, double* a, int32_t lda);  // lower copied onto upper
// Lower triangle rewritten in panel (tile) form at the front of a; work holds
// min(nb, n)*n doubles.
void dlapanelpack(int32_t n, int32_t nb, double* a, int32_t* count, double* work);
void dlapanelunpack(int32_t n, int32_t nb, double* a, double* work);
void dlatilepack(int32_t n, int32_t nb, double* a, int32_t* count, double* work);
// 1 when the compressed-column matrix is square and symmetric in structure and
// values, else 0.
int32_t dlacscsym(int32_t nrows, int32_t ncols, const int32_t* colptr, const int32_t* rowind,
                  const double* val);

// ---------------------------------------------------------------------------
// Cholesky factor updates.  R upper triangular of order n stored row by row
// with row length n (= a column-major lower factor with lda n).
// ---------------------------------------------------------------------------

// Appends a variable: x holds n+1 values (new column of A, diagonal last).
// Returns 0, or 5 when the new pivot is not above tol.
int32_t dlacholext(int32_t n, double* a, double* x, double tol);
// Removes variable k (or the m ascending listed variables).  Returns 0, or 5
// when a rotated diagonal is not above tol.
int32_t dlacholdel(int32_t n, int32_t k, double* a, double tol);
int32_t dlacholdelset(int32_t n, int32_t m, const int32_t* cols, double* a, double tol);

// ---------------------------------------------------------------------------
// Supernode panel loading and update scatter
// ---------------------------------------------------------------------------

struct DlaSnFactor {
  int32_t nb;              // block width of the panels
  const int32_t* xsuper;   // first column of each supernode (nsuper + 1)
  const int64_t* xlindx;   // row-structure pointers (nsuper + 1)
  const int32_t* lindx;    // row structure; each list starts with its columns
  const int64_t* valptr;   // value offset of each supernode
  double* values;          // panel storage
};
struct DlaSnMatrix {
  const int32_t* colptr;   // compressed-column lower triangle
  const int32_t* rowind;
  const double* values;
};
struct DlaSnTask {
  int32_t first;           // first supernode
  int32_t end;             // end supernode (exclusive)
  const DlaSnFactor* factor;
  const DlaSnMatrix* matrix;
  int32_t* map;            // scatter map, one entry per matrix row, task-private
};
// The service table of dlasnupdlock: its fourth operation (table, 1, 1) is
// called before the update and its fifth (table) after it.
struct DlaLockTable;
using DlaLockFn = void (*)(DlaLockTable* table, int32_t a, int32_t b);
using DlaUnlockFn = void (*)(DlaLockTable* table);
struct DlaLockTable {
  void* reserved[3];
  DlaLockFn lock;
  DlaUnlockFn unlock;
};
void dlasnasm(DlaSnTask* task);
void dlasnupd(int32_t mode, int32_t tri, int32_t ncols, int32_t nrect, int32_t uoff, int32_t ldt,
              int32_t toff, int32_t ldu, const int32_t* rmap, const int32_t* cmap, double* target,
              const double* upd);
void dlasnupdlock(int32_t mode, int32_t tri, int32_t ncols, int32_t nrect, int32_t uoff, int32_t ldt,
                  int32_t toff, int32_t ldu, const int32_t* rmap, const int32_t* cmap, double* target,
                  const double* upd, DlaLockTable* const* table);

// ---------------------------------------------------------------------------
// Singular value decomposition (dense row by row, m >= n)
// ---------------------------------------------------------------------------

// A = U diag(s) V'.  a (m by n) becomes U unless v is a itself, in which case
// a receives V (n by n); v null: V not formed.  s descending, sign of each
// pair fixed.  work: n doubles.  Returns 0, -(k+1) when value k did not
// converge, 1 when a superdiagonal stayed above sqrt of the tolerance.
int32_t dlasvd(int32_t m, int32_t n, double* a, double* v, double* s, double* work);
double dlabidiag(bool formu, int32_t m, int32_t n, double* a, double* v, double* s, double* e);
int32_t dlasvdqr(bool formu, int32_t m, int32_t n, double* a, double* v, double* s, double* e, double anorm);
void dlasvdsign(bool formu, int32_t m, int32_t n, double* a, double* v, double* s);

// ---------------------------------------------------------------------------
// Symmetric eigenvalues and eigen-decomposition
// ---------------------------------------------------------------------------

// Tridiagonal form: t[0..n) diagonal d, t[n..2n) coupling e (e[0] = 0),
// t[2n..3n) squared coupling e2 (0 marks a block split; e2[0] is the order
// flag: 2.0 descending, 0.0 ascending).
void dlatridiag(int32_t n, double* a, double* t);
// All eigenvalues, descending, with block numbers.  0, or -(l+1) when the
// value at position l did not converge.  scratch: n doubles.
int32_t dlatridiagql(int32_t n, double* t, double* w, int32_t* blk, double* scratch);
// mreq > 0: the mreq largest, descending; mreq < 0: the |mreq| smallest,
// ascending.  eps1 > 0 absolute accuracy.  Returns the count delivered.
// scratch: 2n doubles.
int32_t dlatridiagbisect(int32_t n, int32_t mreq, double eps1, double* t, double* w, int32_t* blk,
                         double* scratch);
// All eigenvalues of packed a (destroyed) in w, descending, and the vectors of
// the m largest in z (vector k at z + k*n).  work: 9n doubles.  Returns 99
// invalid arguments, 98 bisection inconsistency, 97 dependent cluster
// vectors, otherwise b + g: b = 0 (QL) or -1 (bisection), g the worst vector
// grade 0, -10, -20 or -30.  Input that is not finite counts as invalid.
int32_t dlaeigen(int32_t n, double* a, double* w, int32_t m, double* z, double* work);
int32_t dlatridiaginvit(int32_t n, int32_t m, const double* t, const double* w, int32_t* blk, double* z,
                        double* scratch);
void dlatridiagback(int32_t n, int32_t m, const double* a, double* z);
int32_t dlaeigencluster(int32_t n, int32_t m, const double* t, const double* w, double* z, double* scratch);
int32_t dlaclusterqr(int32_t k, int32_t n, const int32_t* idx, int32_t* piv, double tol, double* z,
                     double* qraux, double* cnorm, double* acc);
void dlaeigensign(int32_t n, int32_t m, double* z);

}  // namespace omb
