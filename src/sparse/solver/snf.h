// The numeric side of the supernodal sparse direct solver: the dense block
// kernels, the numeric factorization (sequential, and the parallel tiled
// engine with its value assembly), the triangular solves with one and several
// right-hand sides, the refined solve, block copy kernels, symmetric sparse
// utilities, a Cholesky log-determinant and a backward error, and a team of
// worker threads kept alive between calls.
//
// Dense blocks are column-major: element (i, j) of a block with leading
// dimension ld lies at i + j*ld, indices from 0.  Pivot vectors are 0-based
// and relative to the first row of the block handed to a kernel.  No routine
// here allocates unless its contract says so; none writes a message.
#pragma once

#include <cstdint>

#include "sparse/solver/spsdirect.h"

namespace omb {

// Result codes of the numeric phase (besides kSpsOk, kSpsNoMemory and
// kSpsOverflow of spsdirect.h).
inline constexpr int32_t kSnfWaitFailed = 2;      // the engine's wait for its threads failed
inline constexpr int32_t kSnfStructure = 2;       // a scatter found an index outside its target's lists
inline constexpr int32_t kSnfTinyPivot = 5;       // a pivot not above the threshold with the stop flag set
inline constexpr int32_t kSnfConverged = 6;       // GMRES refinement reached its tolerance
inline constexpr int32_t kSnfNotConverged = 7;    // GMRES refinement stopped above it
inline constexpr int32_t kSnfStopped = 13;        // the calling task was asked to stop
// A solve entry whose magnitude reaches this (the largest double below 2^512)
// ends the solve with kSpsOverflow.
inline constexpr double kSnfSolveBound = 1.3407807929942596e154;

// ---------------------------------------------------------------------------
// Dense block LU kernels
// ---------------------------------------------------------------------------
// Threshold rule of every LU kernel: a pivot passes when |pivot| > tol
// (strictly).  A failing pivot (0.0 with tol 0.0, and NaN, included) returns
// 5 at once when stop is non-zero; otherwise it becomes +tol (pivot >= 0) or
// -tol (negative or NaN), *count grows by 1 and the entries below it become
// 0.0.  A passing pivot divides the entries below it.

// P*A = L*U of the m x n block a (m >= n), recursive over column halves below
// 16 columns; ipiv[0..n-1].  0 or 5 (the block then partly factored).
int32_t snflublock(int32_t m, int32_t n, double* a, int32_t lda, int32_t* ipiv, double tol, int32_t stop,
                   int32_t* count);
// The same factorization column by column.
int32_t snflupanel(int32_t m, int32_t n, double* a, int32_t lda, int32_t* ipiv, double tol, int32_t stop,
                   int32_t* count);
// Rows i and ipiv[i] of the n columns of a exchanged for i = k1 .. k2-1, in
// increasing i.
void snfrowswaps(int32_t n, double* a, int32_t lda, int32_t k1, int32_t k2, const int32_t* ipiv);
// b(i, j) = x[i]*y[j], i < m, j < n, leading dimension m (overwritten).
void snfouterprod(int32_t m, int32_t n, const double* x, const double* y, double* b);

// ---------------------------------------------------------------------------
// Further dense kernels
// ---------------------------------------------------------------------------
// A*X = B with the factors of snflublock (n x n); b (n x nrhs) becomes X.
void snflusolve(int32_t nrhs, int32_t n, const double* a, int32_t lda, double* b, int32_t ldb, const int32_t* ipiv);
// A*Q = L*U of an nrows x ncols block (1 <= nrows <= ncols), pivoting by
// columns; L lower with its diagonal, U unit upper.  0 or 5.
int32_t snflurows(int32_t ncols, int32_t nrows, double* a, int32_t lda, int32_t* ipiv, double tol, int32_t stop,
                  int32_t* count);
// X*A = B with the factors of snflurows (n x n); b (m x n) becomes X (for
// m = 1 the row is contiguous).
void snflurowsolve(int32_t m, int32_t n, const double* a, int32_t lda, double* b, int32_t ldb, const int32_t* ipiv);
// P*A*Q = L*U with complete pivoting.  0 or 5.
int32_t snflufullpiv(int32_t n, double* a, int32_t lda, int32_t* ipiv, int32_t* jpiv, double tol, int32_t stop);
// A*x = rhs with the factors of snflufullpiv; rhs becomes x.
void snflufullsolve(int32_t n, const double* a, int32_t lda, double* rhs, const int32_t* ipiv, const int32_t* jpiv);
// z = A*diag(d)*A^T*y for the m x n block a.
void snfadatvec(int32_t m, int32_t n, const double* a, int32_t lda, const double* d, const double* y, double* z);
// Squared distances between the m columns of x (k x m) and each other (y
// null: lower triangle of dist, diagonal exactly 0) or the n columns of y.
void snfsqdist(int32_t k, int32_t m, int32_t n, const double* x, const double* y, double* dist, double* norms);

// ---------------------------------------------------------------------------
// Numeric factorization and solves
// ---------------------------------------------------------------------------
// (snffactor and snfsolve are declared in spsdirect.h.)

// Applies the factors to x in place (x: n doubles, the right-hand side on
// entry, the solution of A x = b on return); scratch: n doubles.  The plain
// layout (tiled = 0) and the tiled one.  0, or 8 when a singleton step meets
// an entry at the bound (or not a number).
int32_t snftrisolve(double* x, const SnfFactor* factor, const SnfWork* work, double* scratch);
int32_t snftrisolvetiled(double* x, const SnfFactor* factor, const SnfWork* work, double* scratch);

// Several right-hand sides: B (n x nrhs, leading dimension ldb) becomes the
// solutions; Y: n x nrhs doubles of the caller's.  0 or 8.
int32_t snfmrhssolve(double* b, int32_t nrhs, int32_t ldb, const SnfFactor* factor, const SnfWork* work, double* y);
int32_t snfmrhsplain(double* b, int32_t nrhs, int32_t ldb, const SnfFactor* factor, const SnfWork* work, double* y);
int32_t snfmrhstiled(double* b, int32_t nrhs, int32_t ldb, const SnfFactor* factor, const SnfWork* work, double* y);

// Plane rotation: (c, s) with c*a + s*b = d >= 0, -s*a + c*b = 0; a := d,
// b := 0.  a = b = 0 gives c = 1, s = 0 and leaves both.
void snfgivens(double* a, double* b, double* c, double* s);

// The preconditioner context of the refinement: the factor records.
struct SnfPrecondCtx {
  SnfFactor* factor;
  SnfWork* work;
};
using SnfCallback = int32_t (*)(int32_t flag, double* v, SpsSolver* handle, void* context, double* scratch);
// The factors applied to v in place (scratch: n doubles); 0 or 8.
int32_t snfprecond(int32_t flag, double* v, SpsSolver* handle, void* context, double* scratch);
// Restarted right-preconditioned GMRES from the start x; W: 3n doubles;
// area: mmax*(2n + mmax + 3) doubles (mmax = min(option 18, n)).  6
// converged, 7 not, 8 overflow in a preconditioner call.
int32_t snfgmres(int32_t n, int32_t orientation, const int32_t* starts, const int32_t* indices, const double* values,
                 const double* b, int32_t callbackform, int32_t recurrence, double stagnation, SpsSolver* handle,
                 void* context, SnfCallback callback, double* x, double* w, double* area);

// ---------------------------------------------------------------------------
// A team of worker threads kept alive between calls
// ---------------------------------------------------------------------------
// The team's record lives inside the library; its blocks come from the pool
// the caller passes to both routines.  Worker k (k < T-1) runs on a host
// thread of its own; the calling thread is the team's last worker.  Words
// that the workers read while they run (the stop words) are accessed
// atomically.
struct SnfTeam;

// The control record shared by every worker.
struct SnfTeamControl {
  int32_t stop;      // 1 once the workers are to end (shared-flag signalling)
  int32_t reserved;
  ZvEvent* object;   // set after the stop word, to wake the sleeping workers
};

// A worker's wake object: its own stop word and the event it sleeps on,
// and the worker it wakes.  Stopped by snfteamwakestop.
struct SnfTeamWake {
  int32_t stop;     // 1 once the worker is to end
  int32_t worker;   // k
  ZvEvent* event;   // set after the stop word
  SnfTeam* team;
};

struct SnfTeam {
  int32_t mode;        // 1: the workers were started and run (sleep between calls); else none runs
  int32_t nworkers;    // T: T-1 worker threads and the caller
  int32_t signalling;  // 0: the control record's stop word; else each worker's wake object
  int32_t nobjects;    // entries of `objects`
  SnfTeamControl* control;
  ZvEvent** objects;   // start-up events: worker k sets objects[k] when it runs
  SnfTeamWake** wakes; // T-1
  ZvThread** threads;  // T-1; null where no thread was started
  ZvEvent** events;    // T-1 end events, set by the host when worker k's thread ends
};

// The record's companion: the team's shared buffer.
struct SnfTeamCompanion {
  uint64_t bytes;
  void* buffer;        // `bytes` zero-filled bytes, or null for 0
};

// A null record, pool or out-parameter, or a worker count below 1.
inline constexpr int32_t kSnfTeamBadArgument = 9;

// Makes a team of `nworkers` (T >= 1) workers signalled as `signalling`
// says, with a companion buffer of `bufferbytes`, and starts its T-1 worker
// threads, which sleep until the team is released.  Returns once every
// worker runs.  0, with *team and *companion set; 1 when a block or a host
// object could not be made, 2 when a thread could not be started or the
// wait for the workers failed, 9 for bad arguments: then nothing is left
// behind (every worker started is stopped and waited for) and both
// out-parameters are null; only when the host cannot wait for the workers
// it stopped does the team stay in them, for a later release.
int32_t snfteamcreate(ZvPool* pool, int32_t nworkers, int32_t signalling, uint64_t bufferbytes, SnfTeam** team,
                      SnfTeamCompanion** companion);

// Releases a team and its companion: when its mode is 1 and T >= 2 the
// workers are stopped (the shared stop word, or each wake object's stop),
// the calling task waits for their threads with no time-out, and the wake
// objects and thread objects are destroyed; then every host object the
// record holds is destroyed (thread objects not stopped here, whose threads
// must have ended, with the thread array), every array freed, then the
// companion's buffer, the record and the companion; both pointers become
// null.  Null pointers (or null records) are accepted.  0; 2 when the wait
// fails, and then nothing is freed, since a worker may still run.
int32_t snfteamrelease(ZvPool* pool, SnfTeam** team, SnfTeamCompanion** companion);

// The stop operation of a wake object: (0, 0) asks its worker to end (the
// stop word, with release order, then the event).  0, or 9 for other
// arguments or a null object.
int32_t snfteamwakestop(SnfTeamWake* wake, int64_t a, int64_t b);

// ---------------------------------------------------------------------------
// Block copy and transpose kernels (counts 0 touch nothing)
// ---------------------------------------------------------------------------
void snfcopyblock(uint32_t m, uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd);
void snftransposecopy(uint32_t m, uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd);
void snfcopylower(uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd);
void snfcopyupper(uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd);
void snfsetidentity(uint32_t n, double* a, uint32_t lda);
void snfzeroblock(uint32_t m, uint32_t n, double* a, uint32_t lda);
void snfsubblock(uint32_t m, uint32_t n, const double* src, uint32_t lds, double* dst, uint32_t ldd);
void snfrank1lower(uint32_t n, double alpha, double* x, double* a, uint32_t lda);

// ---------------------------------------------------------------------------
// Symmetric sparse utilities (compressed columns, one triangle stored)
// ---------------------------------------------------------------------------
double snfsyminfnorm(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, double* rowsum);
int32_t snfsymfull(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, int32_t** newptr,
                   int32_t** newind, double** newval, int32_t* count, ZvPool* pool);
void snflowertodense(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, double* dense);
void snfuppertopacked(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, double* packed);
void snfsplitdiag(int32_t n, int32_t* colptr, int32_t* rowind, double* values, double* d);
void snfsymmv(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, const double* d,
              const double* x, double* y);

// ---------------------------------------------------------------------------
// Cholesky log-determinant and backward error
// ---------------------------------------------------------------------------
// The factor record of the second analysis driver: the fields read here.
struct SpsCholFactor {
  int32_t n;
  int32_t nsuper;
  int32_t kind;      // 2: column by column
  int32_t tiled;     // supernode values held in column tiles
  int32_t tile;      // tile width
  int32_t* xsup;     // nsuper + 1
  int64_t* xidx;     // index starts (per column for kind 2, per supernode otherwise)
  int64_t* xval;     // value start of each supernode
  double* values;
};
// Marks a pivot that the factorization set aside (the largest double below 2^256).
inline constexpr double kSnfDroppedPivot = 1.1579208923731618e77;
int32_t snfchollogdet(const SpsCholFactor* factor, int32_t* kept, uint8_t* mask, double* logdet);
double snfbackerr(int32_t n, const int32_t* rowptr, const int32_t* colind, const double* values, const double* x,
                  int32_t stride, const double* b);

}  // namespace omb
