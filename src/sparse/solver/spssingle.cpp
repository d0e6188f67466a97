// The singleton pre-pass of the analysis and the reduced pattern as routines
// of their own, and the stored entry counts of a whole factor.
#include <algorithm>

#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spskernels.h"

namespace omb {
namespace {

// Rows and columns with a single live entry are taken as pivots first, so that only the rest of a
// square sparse pattern needs a real factorization. spssingletons counts the entries, lets
// spscolsingletons work through a queue of columns, then runs the same kind of queue over the rows
// and places what is left behind the pivots. Both stages share the count arrays, where a negative
// value marks a taken row or column, and thread their queues through link. spsreducedpattern then
// extracts a renumbered trailing block from such an order, and spsfillcounts adds the singleton
// entries to the factor's counts.
constexpr int32_t kTakenColumn = -3;
// Negative for every count from zero up, and its own inverse: 3 becomes -5, and -2 - (-5) is 3
// again.
inline int32_t takenrow(int32_t count) { return -2 - count; }

// For every row, the columns holding an entry in it, increasing; a column
// with a negative start is listed in its one row.  rowcount must hold the
// row counts.
void buildrows(int32_t n, const int32_t* colstart, const int32_t* collen, const int32_t* rowind,
               const int32_t* rowcount, int32_t* rowptr, int32_t* rowcols) {
  rowptr[0] = 0;
  for (int32_t i = 0; i < n; ++i) rowptr[i + 1] = rowptr[i] + rowcount[i];
  // The pointers serve as fill positions, then move back one row.
  for (int32_t j = 0; j < n; ++j) {
    // A negative start encodes the row as -1 - row, so -1 means row 0 and -4 means row 3.
    if (colstart[j] < 0) {
      rowcols[rowptr[-colstart[j] - 1]++] = j;
    } else {
      for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) rowcols[rowptr[rowind[p]]++] = j;
    }
  }
  // Each fill position has reached the start of the next row. With counts 2 and 1 the pointers 0,
  // 2, 3 end as 2, 3, 3, and the shift restores 0, 2, 3. It must run downwards, or the first value
  // would be copied over all.
  for (int32_t i = n; i >= 1; --i) rowptr[i] = rowptr[i - 1];
  rowptr[0] = 0;
}

}  // namespace

// Columns k0 to k1 - 1 of colorder must have nonnegative starts, since these index rowind
// directly. ptrout receives k1 - k0 + 1 pointers, and the rows of a column keep their stored
// order.
int32_t spsreducedpattern(int32_t k0, int32_t k1, const int32_t* colstart, const int32_t* collen,
                          const int32_t* rowind, const int32_t* colorder, const int32_t* rowinv, int32_t* ptrout,
                          int32_t* indout) {
  if (k0 >= k1) {
    ptrout[0] = 0;
    return 0;
  }
  int32_t count = 0;
  for (int32_t t = 0; t < k1 - k0; ++t) {
    const int32_t j = colorder[k0 + t];
    ptrout[t] = count;
    for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) {
      // Rows placed before k0 belong to earlier pivots and drop out: with k0 = 2, positions 1, 4,
      // 2 leave 2 and 0.
      const int32_t r = rowinv[rowind[p]] - k0;
      if (r >= 0) indout[count++] = r;
    }
  }
  ptrout[k1 - k0] = count;
  return count;
}

// Takes queued columns from position on and returns the next free position. Row counts of untaken
// rows need no update, because a taken column has no other live row. Columns with negative starts
// must name distinct rows, as they are taken without a look at their count.
int32_t spscolsingletons(int32_t position, int32_t head, int32_t tail, int32_t* link, int32_t* colcount,
                         int32_t* rowcount, int32_t* colorder, int32_t* roworder, const int32_t* colstart,
                         const int32_t* rowind, const int32_t* collen, const int32_t* rowptr,
                         const int32_t* rowcols) {
  for (int32_t j = head; j != -1; j = link[j]) {
    // An earlier pivot may have used up this column's last row. Of two columns with their one
    // entry in row 4, the first takes the row and the second drops to 0.
    if (colstart[j] >= 0 && colcount[j] != 1) continue;
    int32_t pivotrow = -1;
    if (colstart[j] < 0) {
      pivotrow = -colstart[j] - 1;
    } else {
      for (int32_t p = colstart[j]; p < colstart[j] + collen[j] && pivotrow < 0; ++p)
        if (rowcount[rowind[p]] >= 0) pivotrow = rowind[p];
    }
    for (int32_t p = rowptr[pivotrow]; p < rowptr[pivotrow + 1]; ++p) {
      const int32_t h = rowcols[p];
      if (h == j || colcount[h] < 0) continue;
      if (--colcount[h] == 1) {
        // To the back of the queue; j itself is still in it, so the queue
        // is never empty here.
        link[h] = -1;
        link[tail] = h;
        tail = h;
      }
    }
    rowcount[pivotrow] = takenrow(rowcount[pivotrow]);
    colorder[position] = j;
    roworder[position] = pivotrow;
    ++position;
    colcount[j] = kTakenColumn;
  }
  return position;
}

// link serves first as a queue of columns, then as a queue of rows, so the column stage must be
// finished before the row queue is built.
void spssingletons(int32_t n, const int32_t* colstart, const int32_t* collen, const int32_t* rowind,
                   int32_t* colorder, int32_t* roworder, int32_t* pivots, int32_t* unitcolumns, int32_t* colsingles,
                   int32_t* rowsingles, int32_t* emptycolumns, int32_t* emptyrows, int32_t* prefix,
                   int32_t* colcount, int32_t* rowcount, int32_t* rowptr, int32_t* rowcols, int32_t* link) {
  // ---- counts and the first queue: negative starts, then length 1, each in
  // increasing column order
  int32_t units = 0;
  for (int32_t j = 0; j < n; ++j) colcount[j] = collen[j], rowcount[j] = 0;
  int32_t heada = -1, taila = -1, headb = -1, tailb = -1;
  auto push = [&](int32_t j, int32_t* head, int32_t* tail) {
    // Pushing at the front while the callers count down leaves the queue in increasing order.
    link[j] = *head;
    *head = j;
    if (*tail == -1) *tail = j;
  };
  for (int32_t j = n - 1; j >= 0; --j) {
    if (colstart[j] < 0) {
      ++rowcount[-colstart[j] - 1];
      ++units;
      push(j, &heada, &taila);
    } else {
      for (int32_t p = colstart[j]; p < colstart[j] + collen[j]; ++p) ++rowcount[rowind[p]];
      if (collen[j] == 1) push(j, &headb, &tailb);
    }
  }
  int32_t head = heada, tail = taila;
  if (head == -1) {
    head = headb, tail = tailb;
  } else if (headb != -1) {
    link[taila] = headb;
    tail = tailb;
  }
  *unitcolumns = units;

  // ---- column singletons
  bool rows = false;
  int32_t position = 0;
  prefix[0] = 0;
  if (head != -1) {
    buildrows(n, colstart, collen, rowind, rowcount, rowptr, rowcols);
    rows = true;
    position = spscolsingletons(0, head, tail, link, colcount, rowcount, colorder, roworder, colstart, rowind,
                                collen, rowptr, rowcols);
    for (int32_t t = 0; t < position; ++t) {
      const int32_t row = roworder[t];
      // Full row lengths come from rowptr, since rowcount is already encoded for these rows.
      prefix[t + 1] = prefix[t] + rowptr[row + 1] - rowptr[row];
    }
  }
  const int32_t colsingle = position;

  // ---- row singletons, a queue of rows in increasing order
  head = tail = -1;
  for (int32_t i = n - 1; i >= 0; --i)
    if (rowcount[i] == 1) push(i, &head, &tail);
  // Safe to build only now because without a column stage rowcount still holds the full counts;
  // the loop below changes them.
  if (head != -1 && !rows) buildrows(n, colstart, collen, rowind, rowcount, rowptr, rowcols);
  for (int32_t i = head; i != -1; i = link[i]) {
    if (rowcount[i] != 1) continue;
    int32_t h = -1;
    for (int32_t p = rowptr[i]; p < rowptr[i + 1] && h < 0; ++p)
      if (colcount[rowcols[p]] != kTakenColumn) h = rowcols[p];
    if (h == -1) continue;  // its entry lies in a taken column: an empty row
    // A taken column leaves its other live rows one entry shorter, which can make new row
    // singletons. Other columns keep their counts, as row i has no other live column.
    if (colstart[h] >= 0) {
      for (int32_t p = colstart[h]; p < colstart[h] + collen[h]; ++p) {
        const int32_t r = rowind[p];
        if (r == i || rowcount[r] < 0) continue;
        if (--rowcount[r] == 1) {
          link[r] = -1;
          link[tail] = r;
          tail = r;
        }
      }
    }
    colcount[h] = kTakenColumn;
    rowcount[i] = takenrow(rowcount[i]);
    colorder[position] = h;
    roworder[position] = i;
    ++position;
  }
  *pivots = position;
  *colsingles = colsingle;
  *rowsingles = position - colsingle;

  // ---- the rest in increasing order, the empty ones from the back
  int32_t front = position, back = n - 1, empty = 0;
  for (int32_t j = 0; j < n; ++j) {
    if (colcount[j] == kTakenColumn) continue;
    if (colcount[j] > 0) {
      colorder[front++] = j;
    } else {
      // Empty columns fill the end backwards: with n = 6, empty columns 1 and 4 go to places 5 and
      // 4.
      colorder[back--] = j;
      ++empty;
    }
  }
  *emptycolumns = empty;
  front = position, back = n - 1, empty = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (rowcount[i] < 0) continue;
    if (rowcount[i] > 0) {
      roworder[front++] = i;
    } else {
      roworder[back--] = i;
      ++empty;
    }
  }
  *emptyrows = empty;
}

void spsfillcounts(const SnfFactor* factor, const SnfWork* work, int32_t nnz, double* lcount, double* ucount) {
  const int32_t n = static_cast<int32_t>(factor->n);
  const int32_t m = static_cast<int32_t>(factor->nred);
  const int32_t k = n - m;
  const int32_t cs = static_cast<int32_t>(factor->ncolsing);
  // Each row singleton adds just its pivot. With sptr[cs] = 5, cs = 3 and k = 5, us is 7; of 20
  // entries with 9 in the reduced pattern, ls gets 4.
  const int32_t us = work->sptr[cs] + (k - cs);
  const int32_t nnzr = m > 0 ? work->rptr[m] : 0;
  const int32_t ls = (nnz - nnzr) - us;
  if (factor->symratio != 1.0) {
    *lcount = factor->nnzl + ls;
    *ucount = m + factor->nnzu + us;
    return;
  }
  int32_t t = 0;
  for (int32_t s = 0; s < factor->nsuper; ++s) {
    const int32_t w = factor->xsup[s + 1] - factor->xsup[s];
    const auto ld = static_cast<int32_t>(factor->xlsub[s + 1] - factor->xlsub[s]);
    // Entries strictly below the diagonal: width 3 and 5 rows give 3 + 6 = 9. The same total
    // serves both factors, and U adds the m diagonal entries.
    t += w * (w - 1) / 2 + w * (ld - w);
  }
  *lcount = ls + t;
  *ucount = us + (m + t);
}

}  // namespace omb
