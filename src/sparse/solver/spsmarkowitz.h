// Markowitz sparse LU factorization with threshold pivoting: the record and
// routines shared by the files of this folder (and its tests).  Other
// subsystems reach the factorization only through the linear-equation solver
// object declared in spssolver.h.
//
// All storage lives in one array of 16-byte cells owned by the caller.  The
// same array holds, at once:
//   - the row-wise storage of the active matrix and, once a row is pivotal, of
//     its row of U (value and column fields, below `rowtop`);
//   - the column-wise lists of row numbers of the active matrix (list-row
//     fields, below `coltop`);
//   - from the top end downwards, the elimination multipliers (all three
//     fields), `multcount` of them.
// A free index field holds -1.  The array grows only through the caller's
// growth callback, and free cells are reclaimed by in-place compaction.  A
// column list moved to the column top keeps free cells behind it, while the
// array has room, so that its next fill-ins extend it where it stands.
#pragma once

#include <cstdint>

namespace omb {

// One cell.  `listrow` belongs to the column lists, `column` to the row
// storage: one cell may serve both structures independently.  A multiplier
// cell holds (m, pivot row p, eliminated row r).
struct SpsCell {
  double value;
  int32_t listrow;
  int32_t column;
};
static_assert(sizeof(SpsCell) == 16);

// Words per row of the eligible-column sets: a state word (the number of
// columns, or a mark for "stale" or "too many"), then the columns, and a
// last word for the refusals.  Room for thirty columns: late in the
// elimination of a grid a long row of hundreds of entries holds up to a few
// dozen on one side of the threshold, and a row whose set cannot hold
// either side is searched for the entry at every test.
constexpr int32_t kSpsPassingStride = 32;

// One entry of the position cache: where entry (row, column) was last seen in
// its row's storage and in its column's list of row numbers.  The cache is
// only a hint, checked on every use: a stale or evicted entry costs a search,
// never a wrong answer.
struct SpsSlotHint {
  int32_t row;
  int32_t column;
  int32_t rowcell;   // cell of the row storage, or -1
  int32_t listcell;  // cell of the column list, or -1
};
static_assert(sizeof(SpsSlotHint) == 16);

// Growth callback: enlarges the cell array by *request bytes (a multiple of
// 16), copying the old cells; returns 0 on success, nonzero when the memory
// cannot be had.  The callback installs the new array in the record but does
// not change the recorded capacity.
using SpsGrowFn = int32_t (*)(void* context, int64_t* request);

struct SpsMarkowitz {
  SpsCell* cells = nullptr;  // the cell array (capacity cells)
  int32_t n = 0;             // order
  int32_t count = 0;         // loaded triples, cells 0 .. count-1 before factoring
  int32_t capacity = 0;      // number of cells
  int32_t* rowstart = nullptr;  // first cell of each row's storage (n)
  int32_t* rowend = nullptr;    // last cell (inclusive) of each row's storage (n)
  int32_t* colstart = nullptr;  // first cell of each column's list of row numbers (n)
  int32_t* colend = nullptr;    // last cell (inclusive) of each column's list (n)
  int32_t* roworder = nullptr;  // factoring: heads of the column count lists; after: row of step s
  int32_t* colorder = nullptr;  // factoring: heads of the row count lists; after: column of step s
  int32_t multcount = 0;        // multiplier cells at capacity-1, capacity-2, ...
  double* work = nullptr;       // dense scatter vector (n)
  double pivottol = 0.1;        // threshold u of the row-wise pivot test
  double droptol = 1e-12;       // absolute drop tolerance
  int32_t active = 0;           // live cells of the row storage
  int32_t coltop = 0;           // first cell whose list-row field is above every column list
  int32_t rowtop = 0;           // first cell whose column field is above every row's storage
  int32_t* countlists = nullptr;  // 4n: next row, next column, previous row, previous column
  SpsGrowFn grow = nullptr;       // enlarges the cell array
  void* growcontext = nullptr;    // handed to `grow`
  // Optional (n): the largest |value| of each active row, kept by the
  // factorization so that the pivot search need not sweep a row for its
  // threshold.  Without it the rows are swept; the pivots are the same.
  double* rowmaxes = nullptr;
  // Optional (n): per column, the positions 0 .. 63 of its list whose rows
  // refused the column at the threshold, remembered until the row or the
  // list changes, so that a refusal is not searched for again.
  uint64_t* refusals = nullptr;
  // Optional: the position cache, hintmask + 1 entries (a power of two), so
  // that finding an entry in a long row or a long column list need not sweep
  // it.  With it the refusals are not used.  The pivots are the same.
  SpsSlotHint* hints = nullptr;
  int32_t hintmask = 0;
  // Optional (n), with the magnitude cache and the position cache: an upper
  // bound on the second largest |value| of each active row, so that a long
  // row updated by a short pivot row can be changed where the pivot row's
  // columns stand in it, without a sweep for its new largest magnitude.
  double* rowbounds = nullptr;
  // Optional (kSpsPassingStride * n), with the magnitude cache: per active
  // long row, the columns whose entries pass the threshold test when they
  // are few, else those that fail it when they are few, found by one sweep at
  // the row's first test after a change that the position cache cannot
  // answer, so that the tests of a long row need no search for the entry; the
  // last word says whether the row may hold remembered refusals.  The pivots
  // are the same.
  int32_t* passing = nullptr;
  // Kept by the factorization: no field of the row storage (of the column
  // lists) below this cell has been freed since that storage was last
  // compacted, so that a compaction starts there instead of at cell 0.
  int32_t rowhole = 0;
  int32_t colhole = 0;
  // Optional (n): per column, a floor under the entry counts of the rows of
  // its list whose entries pass the threshold, set when the pivot search
  // sweeps the column and lowered by every row update but those made where
  // the row stands, which lower `rowfloor` instead; so that the search passes
  // over a column none of whose entries can beat the best cost without
  // reading it.  The pivots are the same.
  int32_t* colfloors = nullptr;
  int32_t rowfloor = 0;
  // Kept by the factorization: nonzero in a step whose elimination is costly
  // enough that the position cache is neither read nor written in it.
  int32_t costlystep = 0;
};

// Entries of the position cache for a matrix of `count` loaded entries: a
// power of two, at least 1024 and four times the entries, at most 2^24.
int32_t spsmkhintsize(int64_t count);

// Factors the loaded triples: P*A*Q = L*U.
//   in/out  mk: must hold n, count, the triples in cells 0 .. count-1 as
//           (value, row in listrow, column), the capacity and cell array, the
//           arrays of n, the 4n count-list area, the work vector, the two
//           tolerances and (optionally) the growth callback, the row
//           magnitude cache, the remembered refusals, the position cache,
//           the row bounds, the eligible-column sets and the column floors.
//           No (row, column) pair twice, no value 0.0.
// Returns the growth value (largest |value| of the loaded matrix and of every
// value stored during elimination) on success; 0.0 when a row or column is or
// becomes empty (singular); a negative number when more cells are needed and
// cannot be had.  Allocates nothing.  Not thread-safe on one record.
double spsmkfactor(SpsMarkowitz* mk);

// Solves in place with the factors of the last successful spsmkfactor:
// x (n doubles) holds the right-hand side on entry and the solution on return.
// mode 't' solves A^T x = b, any other mode A x = b.  Uses mk->work.
void spsmksolve(SpsMarkowitz* mk, double* x, char mode);

// Internal steps, exposed for the tests of this folder.
double spsmkeliminate(SpsMarkowitz* mk, int32_t pivotrow, int32_t row, double multiplier);
double spsmkgrow(SpsMarkowitz* mk, int64_t needed);

enum class SpsCompactMode { kRows, kColumns };
// Moves every used field of cells 0 .. *top-1 down to close the free ones and
// rewrites the starts and ends of the lists; *top becomes the number kept.
// The caller knows that no field below cell `from` is free: those cells stay
// where they are and are not read.
void spsmkcompact(SpsCell* cells, int32_t n, int32_t* starts, int32_t* ends, SpsCompactMode mode,
                  int32_t* top, int32_t from = 0);

// The pivot of row i once factored: the first cell of its storage, a start
// that a solve left marked being decoded first.
inline const SpsCell& spsmkpivot(const SpsMarkowitz& mk, int32_t row) {
  int32_t start = mk.rowstart[row];
  if (start < 0) start = -start - 1;
  return mk.cells[start];
}

}  // namespace omb
