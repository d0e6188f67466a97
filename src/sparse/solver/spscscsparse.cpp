// Products and sums of compressed-column matrices with a sparse result,
// format conversions and permutations.
#include <algorithm>
#include <cstring>

#include "sparse/solver/spskernels.h"

namespace omb {
namespace {

// Multiplies and adds compressed-column matrices, converts dense, linked-list and coordinate data
// to compressed columns, rearranges dense storage into tiles and permutes patterns. The three
// products share one routine that counts the result's entries, takes a single pool block of that
// size and then fills it. Routines that allocate work out the byte count in double arithmetic
// first, so an oversized request ends in status 1 instead of wrapping. Products and sums work
// through the caller's marker and accumulator arrays, indexed by row, and leave the rows of a
// result column unsorted.
constexpr double kBlockLimit = 2147483647.0;

// The one block of a product's result: values, row indices, column pointers.
struct ProductBlock {
  // Also the start of the block, so this is the pointer to free; rows and ptr point inside it.
  double* values;
  int32_t* rows;
  int32_t* ptr;
};
// The doubles come first, so the 4-byte arrays behind them need no padding. With count 5 and 3
// columns the block takes 40 + 20 + 16 = 76 bytes. On false, out is untouched.
bool allocproduct(ZvPool* pool, int64_t count, int32_t columns, double limit, ProductBlock* out) {
  const double size = 4.0 * (static_cast<double>(columns) + 1.0) + 12.0 * static_cast<double>(count);
  if (size > limit) return false;
  void* block = zvpoolalloc(pool, static_cast<uint64_t>(size), 0);
  if (block == nullptr) return false;
  out->values = static_cast<double*>(block);
  out->rows = reinterpret_cast<int32_t*>(out->values + count);
  out->ptr = out->rows + count;
  return true;
}

// Column j of a product: for each entry (l, b) of column j of the right
// factor, and each entry (i, a) of column l of the left, `visit(i, b, a)`.
template <class Visit>
void eachterm(int32_t j, const int32_t* acolptr, const int32_t* arowind, const double* avalues,
              const int32_t* bcolptr, const int32_t* browind, const double* bvalues, Visit visit) {
  for (int32_t kb = bcolptr[j]; kb < bcolptr[j + 1]; ++kb) {
    const int32_t l = browind[kb];
    for (int32_t ka = acolptr[l]; ka < acolptr[l + 1]; ++ka) visit(arowind[ka], bvalues[kb], avalues[ka]);
  }
}

// The two passes of a product with a sparse result over `columns` columns
// and `rows` rows, keeping the terms with keep(i, j); limit bounds the
// result's bytes, maxcount (when positive) its entries.
template <class Keep>
int32_t sparseproduct(int32_t rows, int32_t columns, const int32_t* acolptr, const int32_t* arowind,
                      const double* avalues, const int32_t* bcolptr, const int32_t* browind, const double* bvalues,
                      Keep keep, double limit, int32_t* nnzout, int32_t** rptr, int32_t** rind, double** rval,
                      double* accumulator, int32_t* marker, ZvPool* pool) {
  // marker[i] holds the last column that reached row i; -1 matches no column.
  std::fill(marker, marker + rows, -1);
  int64_t count = 0;
  for (int32_t j = 0; j < columns; ++j) {
    eachterm(j, acolptr, arowind, avalues, bcolptr, browind, bvalues, [&](int32_t i, double, double) {
      // Only the first term to reach a row counts. Values play no part, so terms that cancel to 0
      // still keep their entry.
      if (!keep(i, j) || marker[i] == j) return;
      marker[i] = j;
      ++count;
    });
    // The fill pass counts in 32 bits. Callers without nnzout rely on the byte limit instead,
    // which at 12 bytes an entry stops below 178956971 entries.
    if (nnzout != nullptr && count >= 2147483647) return 1;
  }
  // Written before the allocation, so the count is set even when status 1 follows for lack of
  // memory.
  if (nnzout != nullptr) *nnzout = static_cast<int32_t>(count);
  ProductBlock r{};
  if (!allocproduct(pool, count, columns, limit, &r)) return 1;
  // The count pass leaves column numbers behind. Without this reset a row last seen in column j
  // would look already listed there, and its entry would never be appended.
  std::fill(marker, marker + rows, -1);
  int32_t filled = 0;
  for (int32_t j = 0; j < columns; ++j) {
    r.ptr[j] = filled;
    const int32_t first = filled;
    eachterm(j, acolptr, arowind, avalues, bcolptr, browind, bvalues, [&](int32_t i, double bv, double av) {
      if (!keep(i, j)) return;
      const double v = bv * av;
      // The first term assigns rather than adds, so the accumulator needs no clearing between
      // columns. Rows are listed in the order they are first reached.
      if (marker[i] != j) {
        marker[i] = j;
        r.rows[filled++] = i;
        accumulator[i] = v;
      } else {
        accumulator[i] += v;
      }
    });
    for (int32_t k = first; k < filled; ++k) r.values[k] = accumulator[r.rows[k]];
  }
  r.ptr[columns] = filled;
  *rptr = r.ptr;
  *rind = r.rows;
  *rval = r.values;
  return 0;
}

}  // namespace

int32_t spscscspmm(int32_t m, int32_t n, const int32_t* acolptr, const int32_t* arowind, const double* avalues,
                   const int32_t* bcolptr, const int32_t* browind, const double* bvalues, int32_t** rptr,
                   int32_t** rind, double** rval, double* accumulator, int32_t* marker, ZvPool* pool) {
  return sparseproduct(
      m, n, acolptr, arowind, avalues, bcolptr, browind, bvalues, [](int32_t, int32_t) { return true; },
      kBlockLimit, nullptr, rptr, rind, rval, accumulator, marker, pool);
}

// Terms above the diagonal are dropped before they touch the marker, so they take no space in the
// result, though they are still visited.
int32_t spscscspmmlow(int32_t n, const int32_t* acolptr, const int32_t* arowind, const double* avalues,
                      const int32_t* bcolptr, const int32_t* browind, const double* bvalues, int32_t** rptr,
                      int32_t** rind, double** rval, double* accumulator, int32_t* marker, ZvPool* pool) {
  return sparseproduct(
      n, n, acolptr, arowind, avalues, bcolptr, browind, bvalues, [](int32_t i, int32_t j) { return i >= j; },
      kBlockLimit, nullptr, rptr, rind, rval, accumulator, marker, pool);
}

// Forms the transpose in a temporary block, then multiplies A by it. A has m rows and p columns,
// and the result is m by m with both triangles stored.
int32_t spscscspaat(int32_t p, int32_t m, const int32_t* colptr, const int32_t* rowind, const double* values,
                    int32_t* nnz, int32_t** rptr, int32_t** rind, double** rval, double* accumulator,
                    int32_t* marker, ZvPool* pool) {
  // Column j of A A^T sums, over the entries A(j, c) = t, t times column c of
  // A: the right factor is A^T, whose columns are A's rows.
  const int32_t annz = p > 0 ? colptr[p] : 0;
  // Values, m + 1 pointers and column indices: 6 entries and 3 rows need 48 + 16 + 24 = 88 bytes.
  const double tbytes = 8.0 * annz + 4.0 * (static_cast<double>(annz) + m) + 4.0;
  if (tbytes > kBlockLimit) return 1;
  void* block = zvpoolalloc(pool, static_cast<uint64_t>(tbytes), 0);
  if (block == nullptr) return 1;
  auto* tvalues = static_cast<double*>(block);
  auto* tptr = reinterpret_cast<uint32_t*>(tvalues + annz);
  auto* tind = reinterpret_cast<int32_t*>(tptr + m + 1);
  // With the plain flag at 1 no scale factor is read, so the null scale is allowed.
  spscsctrans(m, p, colptr, rowind, values, 1, 'R', nullptr, tptr, tind, tvalues);
  // The transpose's pointers are unsigned; the products read signed ones.
  static_assert(sizeof(uint32_t) == sizeof(int32_t));
  const auto* tcolptr = reinterpret_cast<const int32_t*>(tptr);
  const int32_t status = sparseproduct(
      m, m, colptr, rowind, values, tcolptr, tind, tvalues, [](int32_t, int32_t) { return true; },
      1.8446744073709552e19, nnz, rptr, rind, rval, accumulator, marker, pool);
  zvpoolfree(pool, block);
  return status;
}

// Each column is handled in three steps: scatter A, merge B, then append what only A holds. The
// marker must be negative on entry, since a 0 would make column 0 take a B-only row for a match.
// Rows must be distinct within each column of A and of B. Values and rows are separate blocks
// here, each to be freed.
int32_t spscscspadd(int32_t n, double alpha, double beta, const int32_t* acolptr, const int32_t* arowind,
                    const double* avalues, const int32_t* bcolptr, const int32_t* browind, const double* bvalues,
                    ZvPool* pool, int32_t* rptr, int32_t** rind, double** rval, int32_t* marker,
                    double* accumulator) {
  // No row in common is the worst case, so the sum of both entry counts bounds the result.
  const int64_t cap = static_cast<int64_t>(n > 0 ? acolptr[n] : 0) + (n > 0 ? bcolptr[n] : 0);
  if (8.0 * static_cast<double>(cap) > kBlockLimit) return 1;
  auto* outvalues = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(cap), 0));
  auto* outrows = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(cap), 0));
  if (outvalues == nullptr || outrows == nullptr) {
    zvpoolfree(pool, outvalues);
    zvpoolfree(pool, outrows);
    return 1;
  }
  int32_t count = 0;
  auto append = [&](int32_t i, double v) {
    outrows[count] = i;
    outvalues[count] = v;
    ++count;
  };
  for (int32_t j = 0; j < n; ++j) {
    rptr[j] = count;
    for (int32_t k = acolptr[j]; k < acolptr[j + 1]; ++k) {
      accumulator[arowind[k]] = alpha * avalues[k];
      marker[arowind[k]] = j;
    }
    for (int32_t k = bcolptr[j]; k < bcolptr[j + 1]; ++k) {
      const int32_t i = browind[k];
      const double v = beta * bvalues[k];
      // The row is absent from A's column j, so B's term stands alone and is kept even if it is 0.
      if (j > marker[i]) {
        append(i, v);
      } else {
        // Clearing the mark stops the last loop from appending this row again. A matched sum of
        // exactly 0 is dropped: 1 * 2 + (-1) * 2 leaves no entry.
        marker[i] = -1;
        accumulator[i] += v;
        if (accumulator[i] != 0.0) append(i, accumulator[i]);
      }
    }
    // A with rows 0, 2 and B with rows 2, 3 give the order 2, 3, 0, provided the sum in row 2 is
    // not 0.
    for (int32_t k = acolptr[j]; k < acolptr[j + 1]; ++k)
      if (marker[arowind[k]] == j) append(arowind[k], accumulator[arowind[k]]);
  }
  rptr[n] = count;
  // Give back what the upper bound took beyond the entries.
  if (void* smaller = zvpoolresize(pool, outvalues, 8 * static_cast<uint64_t>(count)); smaller != nullptr)
    outvalues = static_cast<double*>(smaller);
  // Failing to shrink is no error; the larger block is handed out instead.
  if (void* smaller = zvpoolresize(pool, outrows, 4 * static_cast<uint64_t>(count)); smaller != nullptr)
    outrows = static_cast<int32_t*>(smaller);
  *rval = outvalues;
  *rind = outrows;
  return 0;
}

// Writes column-major storage with m doubles per column; if a row repeats in a column, the last
// value wins.
void spscsctodns(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                 double* d) {
  for (int32_t j = 0; j < n; ++j) {
    double* col = d + static_cast<int64_t>(j) * m;
    std::fill(col, col + m, 0.0);
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) col[rowind[k]] = values[k];
  }
}

// Works in place, one panel of up to bsize columns at a time. The tile at row ib of a panel w wide
// starts ib * w doubles into it and is itself column-major. bsize must be positive, and work must
// hold m * min(n, bsize) doubles.
void spsdnstotile(int32_t m, int32_t n, int32_t bsize, double* x, double* work) {
  for (int32_t jb = 0; jb < n; jb += bsize) {
    const int32_t w = std::min(n - jb, bsize);
    double* block = x + static_cast<int64_t>(jb) * m;
    double* to = work;
    for (int32_t ib = 0; ib < m; ib += bsize) {
      const int32_t h = std::min(m - ib, bsize);
      // For a 3 by 2 panel and bsize 2, rows 0 and 1 of both columns come first, then row 2 of
      // both.
      for (int32_t c = 0; c < w; ++c, to += h) std::memcpy(to, block + static_cast<int64_t>(c) * m + ib, 8 * h);
    }
    std::memcpy(block, work, 8 * static_cast<size_t>(w) * m);
  }
}

// Returns 9 for an empty or all-zero matrix and 1 when the block is too large or unavailable;
// colptr is written only on success. Rows come out increasing in each column.
int32_t spsdnstocsc(int32_t m, int32_t n, const double* d, ZvPool* pool, int32_t* colptr, int32_t** rowind,
                    double** values) {
  const int64_t cells = static_cast<int64_t>(m) * n;
  if (m < 1 || n < 1 || cells < 1) return 9;
  int64_t count = 0;
  // Must use the same test as the fill loop, or the block would not fit the entries; a NaN counts
  // as non-zero in both.
  for (int64_t k = 0; k < cells; ++k) count += d[k] != 0.0;
  if (count == 0) return 9;
  const double size = 8.0 * count + 4.0 * (static_cast<double>(count) + n) + 4.0;
  if (size > kBlockLimit) return 1;
  void* block = zvpoolalloc(pool, static_cast<uint64_t>(size), 0);
  if (block == nullptr) return 1;
  auto* outvalues = static_cast<double*>(block);
  auto* outrows = reinterpret_cast<int32_t*>(outvalues + count);
  int32_t filled = 0;
  for (int32_t j = 0; j < n; ++j) {
    colptr[j] = filled;
    const double* col = d + static_cast<int64_t>(j) * m;
    for (int32_t i = 0; i < m; ++i)
      if (col[i] != 0.0) {
        outrows[filled] = i;
        outvalues[filled] = col[i];
        ++filled;
      }
  }
  colptr[n] = filled;
  *values = outvalues;
  *rowind = outrows;
  return 0;
}

// Walks each column's chain from heads[j] through next until -1, once to count and once to copy. A
// head of -1 gives an empty column, and the entries keep their chain order.
int32_t spslisttocsc(int32_t n, const double* entryvalues, const int32_t* entryrows, const int32_t* next,
                     const int32_t* heads, ZvPool* pool, int32_t* colptr, int32_t** rowind, double** values) {
  int64_t count = 0;
  for (int32_t j = 0; j < n; ++j)
    for (int32_t e = heads[j]; e != -1; e = next[e]) ++count;
  if (12.0 * static_cast<double>(count) > kBlockLimit) return 1;
  void* block = zvpoolalloc(pool, 12 * static_cast<uint64_t>(count), 0);
  if (block == nullptr) return 1;
  auto* outvalues = static_cast<double*>(block);
  auto* outrows = reinterpret_cast<int32_t*>(outvalues + count);
  int32_t filled = 0;
  for (int32_t j = 0; j < n; ++j) {
    colptr[j] = filled;
    for (int32_t e = heads[j]; e != -1; e = next[e]) {
      outrows[filled] = entryrows[e];
      outvalues[filled] = entryvalues[e];
      ++filled;
    }
  }
  colptr[n] = filled;
  *values = outvalues;
  *rowind = outrows;
  return 0;
}

// Counting sort by column: entries of one column keep their input order, and duplicates stay
// separate. cols {1, 0, 1} with n = 2 gives starts 0 and 1, then the final pointers 0, 1, 3.
void spscootocsc(int32_t n, int32_t nnz, const int32_t* cols, const int32_t* rows, const double* vals,
                 int32_t* colptr, int32_t* rowind, double* values) {
  std::fill(colptr, colptr + n + 1, 0);
  for (int32_t k = 0; k < nnz; ++k) ++colptr[cols[k]];
  int32_t sum = 0;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t c = colptr[j];
    colptr[j] = sum;
    sum += c;
  }
  colptr[n] = sum;
  for (int32_t k = 0; k < nnz; ++k) {
    // The start doubles as the column's next free slot, which is why the pointers must be moved
    // back afterwards.
    const int32_t p = colptr[cols[k]]++;
    rowind[p] = rows[k];
    values[p] = vals[k];
  }
  // Each colptr[j] now holds the start of column j + 1: move them up one place.
  for (int32_t j = n; j >= 1; --j) colptr[j] = colptr[j - 1];
  colptr[0] = 0;
}

void spscscpermpat(int32_t n, const int32_t* colptr, const int32_t* rowind, const int32_t* rowmap,
                   const int32_t* order, int32_t* outptr, int32_t* outind) {
  spscscperm(n, colptr, rowind, nullptr, rowmap, order, outptr, outind, nullptr);
}

// The two maps run in opposite directions: order[k] is the old column placed at k, while rowmap
// takes an old row to its new one. For a symmetric permutation, order {2, 0, 1} goes with rowmap
// {1, 2, 0}. The output arrays must not overlap the input.
void spscscperm(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                const int32_t* rowmap, const int32_t* order, int32_t* outptr, int32_t* outind, double* outvalues) {
  outptr[0] = 0;
  int32_t filled = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t old = order[k];
    for (int32_t e = colptr[old]; e < colptr[old + 1]; ++e) {
      // Entries keep their old sequence, so the renumbered rows may no longer increase within a
      // column.
      outind[filled] = rowmap[rowind[e]];
      if (outvalues != nullptr) outvalues[filled] = values[e];
      ++filled;
    }
    outptr[k + 1] = filled;
  }
}

}  // namespace omb
