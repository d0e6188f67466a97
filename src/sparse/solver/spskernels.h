// Kernels over compressed-column matrices that complete the sparse solver's
// set beside the matrix-vector products of spsdirect.h: transposes, norms,
// sub-blocks and dense column operations; products with dense results;
// products and sums with sparse results, format conversions and
// permutations.  No driver of the library calls them; they are a library
// for callers of their own.
//
// Compressed-column matrices: column pointers (n + 1, colptr[0] = 0, the
// entry count read as colptr[n]), 0-based row indices that need not be
// sorted within a column, and values.  Dense blocks are column-major with an
// explicit leading dimension.  Where a `beta` appears it is a switch: 0.0
// (and -0.0) clears the part of the result being computed first, any other
// value (NaN included) adds to it; the result is never scaled.  Results that
// need memory take one block (or two) from the caller's pool; the caller
// frees them through the pool, by the values pointer.
#pragma once

#include <cstdint>

#include "zvhost.h"

namespace omb {

struct SnfFactor;
struct SnfWork;

// ---- the singleton pre-pass and the reduced pattern as routines of their own
// Patterns here are those of the analysis: per column a start (a negative
// start s marks a column whose one entry lies in row -s-1) and a length.  A
// taken column's count is -3; a taken row's count v becomes -2 - v.

// Column k - k0 of the result is column colorder[k] (k0 <= k < k1) with each
// row r renumbered rowinv[r] - k0 and dropped when that is negative: ptrout
// gets k1 - k0 + 1 pointers.  Returns the entry count.
int32_t spsreducedpattern(int32_t k0, int32_t k1, const int32_t* colstart, const int32_t* collen,
                          const int32_t* rowind, const int32_t* colorder, const int32_t* rowinv, int32_t* ptrout,
                          int32_t* indout);
// Runs the column-singleton queue from head to tail (linked through link;
// head -1 is an empty queue), recording each pivot pair from `position` on
// and appending the columns whose count drops to 1.  Returns the next free
// position.  rowptr/rowcols: the columns of every row, increasing.
int32_t spscolsingletons(int32_t position, int32_t head, int32_t tail, int32_t* link, int32_t* colcount,
                         int32_t* rowcount, int32_t* colorder, int32_t* roworder, const int32_t* colstart,
                         const int32_t* rowind, const int32_t* collen, const int32_t* rowptr,
                         const int32_t* rowcols);
// Column singletons, then row singletons, then the remaining columns and
// rows in increasing order with the empty ones last (in decreasing order).
// prefix (column singletons + 1): the prefix sums of the pivot rows' entry
// counts, only entry 0 when there is no column singleton.  Work arrays:
// counts n each, rowptr n + 1, rowcols one per entry, link n.
void spssingletons(int32_t n, const int32_t* colstart, const int32_t* collen, const int32_t* rowind,
                   int32_t* colorder, int32_t* roworder, int32_t* pivots, int32_t* unitcolumns, int32_t* colsingles,
                   int32_t* rowsingles, int32_t* emptycolumns, int32_t* emptyrows, int32_t* prefix,
                   int32_t* colcount, int32_t* rowcount, int32_t* rowptr, int32_t* rowcols, int32_t* link);
// Stored L and U entries of an analysed factor of a matrix of nnz entries,
// its singleton part included (U with its pivots).
void spsfillcounts(const SnfFactor* factor, const SnfWork* work, int32_t nnz, double* lcount, double* ucount);
// Writes a factored LU in the panel layout (not the tiled one) as explicit
// factors with P*A*Q = L*U, row t of P*A*Q being row roworder[t] and column t
// column colorder[t] of A.  U by rows: row t at ustart[t], ulen[t] slots, the
// first holding 1/U(t, t), then the other entries (column positions in
// ucol), five free slots behind every row.  L unit lower by columns (lptr:
// n + 1; positions in lrow), strictly lower entries only.  Entries of the
// supernodal part of magnitude 1e-14 or less are left out; the singleton
// part is written whole.  Sizes: U one slot per stored U entry (pivots
// included) plus 5n, L one per stored L entry.  *nunit and *ncolsing: the
// single-entry column and column-singleton counts.  roworder and colorder
// serve as scratch until they are written last.  Nothing else is changed.
void spsfactorexport(const SnfFactor* factor, const SnfWork* work, int32_t* ustart, int32_t* ulen, int32_t* ucol,
                     double* uval, int32_t* lptr, int32_t* lrow, double* lval, int32_t* nunit, int32_t* ncolsing,
                     int32_t* roworder, int32_t* colorder);

// ---- transposes, norms, sub-blocks, dense column operations ---------------

// Transpose of A (m x n) into compressed rows (tptr: m + 1, tind and tval:
// colptr[n]).  plain != 0 copies the values; otherwise each value is
// multiplied by scale[column] when side is 'R', by scale[row] for any other
// letter.  The column indices of every output row come out increasing.
void spscsctrans(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                 int32_t plain, char side, const double* scale, uint32_t* tptr, int32_t* tind, double* tval);
// The same for the pattern alone.
void spscsctranspat(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, uint32_t* tptr,
                    int32_t* tind);
// Largest column sum of absolute values; 0.0 when n < 1.
double spscscnorm1(int32_t n, const int32_t* colptr, const double* values);
// Copies the entries with r0 <= row < r1 and c0 <= column < c1 (the range
// clamped to the matrix) into a new compressed-column matrix whose rows are
// counted from r0: sptr gets one entry per selected column plus one, *sval
// the block (values first) and *sind its row indices.  0 done; 9 an empty or
// invalid range, or one that holds no entry; 1 more than 2^31 - 1 bytes or no
// memory.  On 9 and 1 nothing is allocated or written.
int32_t spscscsubmat(int32_t m, int32_t n, int32_t r0, int32_t r1, int32_t c0, int32_t c1, const int32_t* colptr,
                     const int32_t* rowind, const double* values, ZvPool* pool, int32_t* sptr, int32_t** sind,
                     double** sval);
// B(i, j) := s[j] * A(i, j), B compact (leading dimension m).
void spsdnscolscale(int32_t m, int32_t n, const double* a, int32_t lda, const double* s, double* b);
// y := sum over the k listed columns c of w[c] * A(:, c); y := 0 for k = 0.
void spsdnscolcomb(int32_t m, const double* a, int32_t lda, int32_t k, const int32_t* cols, const double* w,
                   double* y);

// ---- products with a dense result ------------------------------------------
// `trans` points at one character: 'N' is the operand itself, any other its
// transpose.

// Y (m x n) := op(B) * S (+ Y); S has n columns.
void spsdnscscmm(const char* trans, int32_t m, int32_t n, const double* b, int32_t ldb, const int32_t* colptr,
                 const int32_t* rowind, const double* values, double beta, double* y, int32_t ldy);
// Y (m x n) := S * op(B) (+ Y); S is m x p.
void spscscdnsmm(const char* trans, int32_t m, int32_t n, int32_t p, const int32_t* colptr, const int32_t* rowind,
                 const double* values, const double* b, int32_t ldb, double beta, double* y, int32_t ldy);
// Y (m x n) := S^T * op(B) (+ Y); S is p x m; work holds up to 288 * p
// doubles (used by the transposed form on large, dense enough S).
void spscsctdnsmm(const char* trans, int32_t m, int32_t n, int32_t p, const int32_t* colptr, const int32_t* rowind,
                  const double* values, const double* b, int32_t ldb, double beta, double* y, int32_t ldy,
                  double* work);
// Y (m x n) := A * B (+ Y); A is m x p, B p x n, both sparse.
void spscsccscmm(int32_t m, int32_t n, int32_t p, const int32_t* acolptr, const int32_t* arowind,
                 const double* avalues, const int32_t* bcolptr, const int32_t* browind, const double* bvalues,
                 double beta, double* y, int32_t ldy);
// Lower triangle (row >= column) of Y (n x n) := A^T D A (+ Y), A m x n,
// D = diag(scale) or the identity when plain != 0.  work: nnz doubles, then
// m + 1 unsigned 32-bit row pointers, then nnz 32-bit column indices.
void spscscatda(int32_t n, int32_t m, const int32_t* colptr, const int32_t* rowind, const double* values,
                int32_t plain, const double* scale, double beta, double* y, int32_t ldy, void* work);
// Lower triangle of Y (m x m) := A D A^T (+ Y), A m x n, D = diag(scale) (n)
// or the identity; work as for spscscatda.
void spscscadat(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                int32_t plain, const double* scale, double beta, double* y, int32_t ldy, void* work);
// Bytes of the work area of the two normal products.
inline uint64_t spsnormalwork(int32_t m, int64_t nnz) {
  return 8 * static_cast<uint64_t>(nnz) + 4 * (static_cast<uint64_t>(m) + 1) + 4 * static_cast<uint64_t>(nnz);
}

// ---- products and sums with a sparse result, conversions, permutations -----
// The products allocate one block: values (nnz), row indices (nnz), column
// pointers (n + 1), and point *rptr, *rind and *rval into it.  Within a
// column, rows appear in the order they first arise, and every arising
// product is stored even when its sum is 0.0.  accumulator and marker have
// one entry per row of the result.  Results: 0, or 1 when the result would
// be too large or the pool gives no memory (the outputs are then unusable).

// R (m x n) := A * B; A m x p, B p x n.
int32_t spscscspmm(int32_t m, int32_t n, const int32_t* acolptr, const int32_t* arowind, const double* avalues,
                   const int32_t* bcolptr, const int32_t* browind, const double* bvalues, int32_t** rptr,
                   int32_t** rind, double** rval, double* accumulator, int32_t* marker, ZvPool* pool);
// The entries of A * B with row >= column (n x n).
int32_t spscscspmmlow(int32_t n, const int32_t* acolptr, const int32_t* arowind, const double* avalues,
                      const int32_t* bcolptr, const int32_t* browind, const double* bvalues, int32_t** rptr,
                      int32_t** rind, double** rval, double* accumulator, int32_t* marker, ZvPool* pool);
// R (m x m) := A * A^T, A m x p; *nnz gets the entry count before the result
// is allocated.
int32_t spscscspaat(int32_t p, int32_t m, const int32_t* colptr, const int32_t* rowind, const double* values,
                    int32_t* nnz, int32_t** rptr, int32_t** rind, double** rval, double* accumulator,
                    int32_t* marker, ZvPool* pool);
// R := alpha * A + beta * B (n columns) into the caller's rptr (n + 1) and two
// blocks (values, row indices).  Entries of one operand alone are stored even
// when their scaled value is 0.0; a sum of both that is exactly 0.0 is not.
// Every marker must be negative on entry.
int32_t spscscspadd(int32_t n, double alpha, double beta, const int32_t* acolptr, const int32_t* arowind,
                    const double* avalues, const int32_t* bcolptr, const int32_t* browind, const double* bvalues,
                    ZvPool* pool, int32_t* rptr, int32_t** rind, double** rval, int32_t* marker,
                    double* accumulator);
// D (m x n, leading dimension m) := the dense form (a repeated row keeps its
// last value).
void spscsctodns(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                 double* d);
// Rearranges X (m x n) in place into tiles: column blocks of width bsize,
// each a stack of row tiles of height bsize (the last of each possibly
// smaller), every tile column-major with its own height as leading dimension.
// work: m * min(n, bsize) doubles.
void spsdnstotile(int32_t m, int32_t n, int32_t bsize, double* x, double* work);
// Compressed-column copy of the entries of D other than 0.0 (NaN included)
// into the caller's colptr (n + 1) and one block (values first): 0, 1, or 9
// when m * n < 1 or every entry is 0.0.
int32_t spsdnstocsc(int32_t m, int32_t n, const double* d, ZvPool* pool, int32_t* colptr, int32_t** rowind,
                    double** values);
// Compressed columns from per-column linked lists of entries (next[k] is the
// entry after k, -1 ends a list; heads[j] the first of column j): 0 or 1.
int32_t spslisttocsc(int32_t n, const double* entryvalues, const int32_t* entryrows, const int32_t* next,
                     const int32_t* heads, ZvPool* pool, int32_t* colptr, int32_t** rowind, double** values);
// Compressed columns from triplets into the caller's arrays; within a column
// the entries keep their input order.
void spscootocsc(int32_t n, int32_t nnz, const int32_t* cols, const int32_t* rows, const double* vals,
                 int32_t* colptr, int32_t* rowind, double* values);
// Column k of the result is old column order[k] with each row r renamed
// rowmap[r].
void spscscpermpat(int32_t n, const int32_t* colptr, const int32_t* rowind, const int32_t* rowmap,
                   const int32_t* order, int32_t* outptr, int32_t* outind);
void spscscperm(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                const int32_t* rowmap, const int32_t* order, int32_t* outptr, int32_t* outind, double* outvalues);

}  // namespace omb
