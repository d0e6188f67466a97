// The numeric phase of the tiled analysis's column layout: an up-looking
// Cholesky factorization L*L^T of the symmetrically permuted matrix, computed
// row by row along the elimination tree, and the triangular solves with one
// and with several right-hand sides.  Nothing in the library calls them; they
// are a library for callers of their own.
#pragma once

#include <cstdint>

#include "sparse/solver/snf.h"
#include "sparse/solver/spstile.h"

namespace omb {

// What the routines read of the records (column layout, layout kind 2):
//   factor: n; order (position -> input number) and inverse; the postordered
//     elimination tree's parents (n ints, -1 at a root) in the xvalue field;
//     xindex (n + 1 i64) with each column's room equal to its count; rowind and
//     values (xindex[n] entries each), written by spscolfactor: the diagonal
//     first in every column, then the rows below in increasing order; the
//     pivot tolerance tau (pivottol, 0 unless a caller sets it).
//   work: the matrix to factor, loaded by the caller in the permuted
//     numbering: column pointers (n + 1 ints) at `base`, row indices at
//     `lowerend`, values at `valuearea`; column k holds the rows i <= k (the
//     upper triangle by columns, diagonal included), in any order.  The
//     scratch at `scratch` (spscolscratchbytes(n) bytes) receives a dense
//     vector of n doubles, the fill positions (n + 1 i64), the marks and two
//     stacks (n ints each).
// No routine allocates, writes a message or runs concurrently with another
// on the same records.

// Bytes of the work record's scratch that the factorization uses (the solve
// uses the first 8n of them).
int64_t spscolscratchbytes(int32_t n);

// Factors the loaded matrix into the factor's values.  A pivot d below -tau
// fails with 5; |d| <= tau fails with 5 when `strict` is non-zero and is
// otherwise set aside: L(k, k) becomes kSnfDroppedPivot and every later
// multiplier of column k is 0.  A pivot d with |d| at or above 1e38 (or not a
// number) fails with 8.  0 otherwise.  The factor is partly written after a
// failure.
int32_t spscolfactor(SpsTileFactor* factor, SpsTileWork* work, int32_t strict);

// Solves L*L^T x = b in place.  mode 0: b in the input numbering (the work
// record's scratch holds the permuted copy); any other mode: b already in
// the factor's order.  0, or 8 when a solution entry reaches 1e38 in
// magnitude or is not a number (b then partly written).
int32_t spscolsolve(int32_t mode, double* b, const SpsTileFactor* factor, SpsTileWork* work);

// The same for r right-hand sides held by rows: row i of B (stride ldb)
// holds the r values of unknown i.  mode 0: B in the input numbering, X (n*r
// doubles, row-major) the permuted copy, the solutions back in B (only the
// first r values of every row are written); any other mode: B already in the
// factor's order with row stride r, solved in place (X not used).  Rows are
// scaled by the reciprocal of the pivot.  0 or 8 as spscolsolve.
int32_t spscolsolvemany(int32_t mode, int32_t r, double* b, int32_t ldb, const SpsTileFactor* factor, double* x);

}  // namespace omb
