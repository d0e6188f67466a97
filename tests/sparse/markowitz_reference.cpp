// The Markowitz factorization written plainly, as the oracle of the tests
// that check the pivot sequence and the factors of the library's version:
// each candidate's threshold test and each row's largest magnitude are found
// by sweeping the row, and every updated row is rebuilt at the row top.
#include "markowitz_reference.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

namespace omb::test {

namespace {

constexpr int32_t kFree = -1;

// Candidates refused at the threshold by the last factorization.
int64_t g_refusals = 0;

// Count lists: rows (and, separately, columns) with the same number of
// entries are doubly linked; list k holds those with k+1 entries and new
// members go to the head.  A head's previous-link is -1; an eliminated row or
// column has its previous-link set to -(n + s), s being its step.
struct CountLists {
  int32_t* nextrow;
  int32_t* nextcol;
  int32_t* prevrow;
  int32_t* prevcol;
  int32_t* rowheads;  // heads of the row lists (kept in the column-order array)
  int32_t* colheads;  // heads of the column lists (kept in the row-order array)

  explicit CountLists(SpsMarkowitz* mk)
      : nextrow(mk->countlists),
        nextcol(mk->countlists + mk->n),
        prevrow(mk->countlists + 2 * static_cast<int64_t>(mk->n)),
        prevcol(mk->countlists + 3 * static_cast<int64_t>(mk->n)),
        rowheads(mk->colorder),
        colheads(mk->roworder) {}

  static void link(int32_t* next, int32_t* prev, int32_t* heads, int32_t item, int32_t count) {
    int32_t head = heads[count - 1];
    next[item] = head;
    prev[item] = -1;
    if (head >= 0) prev[head] = item;
    heads[count - 1] = item;
  }
  static void unlink(int32_t* next, int32_t* prev, int32_t* heads, int32_t item, int32_t count) {
    if (prev[item] >= 0) {
      next[prev[item]] = next[item];
    } else {
      heads[count - 1] = next[item];
    }
    if (next[item] >= 0) prev[next[item]] = prev[item];
  }
  void linkrow(int32_t row, int32_t count) { link(nextrow, prevrow, rowheads, row, count); }
  void linkcol(int32_t col, int32_t count) { link(nextcol, prevcol, colheads, col, count); }
  void unlinkrow(int32_t row, int32_t count) { unlink(nextrow, prevrow, rowheads, row, count); }
  void unlinkcol(int32_t col, int32_t count) { unlink(nextcol, prevcol, colheads, col, count); }
};

inline int32_t rowcount(const SpsMarkowitz* mk, int32_t row) {
  return mk->rowend[row] - mk->rowstart[row] + 1;
}
inline int32_t colcount(const SpsMarkowitz* mk, int32_t col) {
  return mk->colend[col] - mk->colstart[col] + 1;
}

// Largest |value| of a row.  Stored values are never NaN (a NaN fails every
// drop test and is never stored), so a plain comparison serves.
double rowmax(const SpsMarkowitz* mk, int32_t row) {
  double largest = 0.0;
  for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) {
    const double magnitude = std::fabs(mk->cells[t].value);
    largest = magnitude > largest ? magnitude : largest;
  }
  return largest;
}

// Whether entry (row, col) passes the threshold test |a(row, col)| >= u * max
// |a(row, .)|, in one sweep over the row.
bool passesthreshold(const SpsMarkowitz* mk, int32_t row, int32_t col) {
  double largest = 0.0;
  double entry = 0.0;
  for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) {
    const double magnitude = std::fabs(mk->cells[t].value);
    largest = magnitude > largest ? magnitude : largest;
    if (mk->cells[t].column == col) entry = magnitude;
  }
  const bool passes = !(entry < mk->pivottol * largest);
  if (!passes) ++g_refusals;
  return passes;
}

// Cell of row `row` that holds column `col`, or -1.
int32_t findinrow(const SpsMarkowitz* mk, int32_t row, int32_t col) {
  for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) {
    if (mk->cells[t].column == col) return t;
  }
  return -1;
}

// Removes `row` from column `col`'s list: the found element is overwritten by
// the list's last element, whose field becomes free.
void removefromcolumn(SpsMarkowitz* mk, int32_t col, int32_t row) {
  SpsCell* cells = mk->cells;
  int32_t last = mk->colend[col];
  for (int32_t t = mk->colstart[col]; t <= last; ++t) {
    if (cells[t].listrow == row) {
      cells[t].listrow = cells[last].listrow;
      cells[last].listrow = kFree;
      mk->colend[col] = last - 1;
      return;
    }
  }
  assert(false && "row missing from its column list");
}

// Adds `row` at the end of column `col`'s list, extending it in place when it
// can, else moving it to the column top (growing and compacting first when
// that leaves no room).  Returns 0 or a negative growth failure.
double addtocolumn(SpsMarkowitz* mk, int32_t col, int32_t row) {
  int32_t end = mk->colend[col];
  if (end == mk->coltop - 1 && static_cast<int64_t>(mk->coltop) + mk->multcount < mk->capacity) {
    mk->cells[mk->coltop].listrow = row;
    mk->colend[col] = mk->coltop;
    ++mk->coltop;
    return 0.0;
  }
  if (end + 1 < mk->coltop && mk->cells[end + 1].listrow == kFree) {
    mk->cells[end + 1].listrow = row;
    mk->colend[col] = end + 1;
    return 0.0;
  }
  int64_t length = colcount(mk, col);
  if (mk->coltop + length + 1 + mk->multcount >= mk->capacity) {
    // The fill-in being added was already counted in `active`.
    int64_t needed = mk->multcount + length + (static_cast<int64_t>(mk->active) - 1) + 2;
    if (needed >= mk->capacity) {
      double grown = referencegrow(mk, needed);
      if (grown < 0.0) return grown;
    }
    referencecompact(mk->cells, mk->n, mk->colstart, mk->colend, SpsCompactMode::kColumns, &mk->coltop);
  }
  SpsCell* cells = mk->cells;
  int32_t newstart = mk->coltop;
  int32_t top = mk->coltop;
  for (int32_t t = mk->colstart[col]; t <= mk->colend[col]; ++t) {
    cells[top++].listrow = cells[t].listrow;
    cells[t].listrow = kFree;
  }
  cells[top].listrow = row;
  mk->colstart[col] = newstart;
  mk->colend[col] = top;
  mk->coltop = top + 1;
  assert(static_cast<int64_t>(mk->coltop) + mk->multcount <= mk->capacity);
  return 0.0;
}

// Sorts the loaded triples by row in place, following the cycles of the
// permutation.  On entry rowend holds the row counts, the list-row field of
// each cell its row; on return rowstart/rowend bound each row (inclusive).
void sortbyrow(SpsMarkowitz* mk) {
  SpsCell* cells = mk->cells;
  const int32_t n = mk->n;
  int32_t position = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t rowcells = mk->rowend[i];
    mk->rowstart[i] = position;
    mk->rowend[i] = position;  // placement cursor
    position += rowcells;
  }
  for (int32_t k = 0; k < mk->count; ++k) {
    if (cells[k].column < 0) continue;  // already placed
    // The cycle's start holds the value 0.0 while the cycle runs (no loaded
    // value is 0.0); a placed cell carries -1 - column.
    SpsCell held = cells[k];
    cells[k].value = 0.0;
    for (;;) {
      int32_t dest = mk->rowend[held.listrow]++;
      SpsCell displaced = cells[dest];
      cells[dest] = held;
      cells[dest].column = -1 - held.column;
      if (dest == k) break;
      held = displaced;
      assert(held.value != 0.0 && held.column >= 0);
    }
  }
  for (int32_t k = 0; k < mk->count; ++k) cells[k].column = -1 - cells[k].column;
  for (int32_t i = 0; i < n; ++i) mk->rowend[i] -= 1;
}

}  // namespace

void referencecompact(SpsCell* cells, int32_t n, int32_t* starts, int32_t* ends, SpsCompactMode mode,
                  int32_t* top) {
  const bool rows = mode == SpsCompactMode::kRows;
  auto field = [&](int32_t t) -> int32_t& { return rows ? cells[t].column : cells[t].listrow; };
  // Mark the last cell of every non-empty list with -2 - j (distinct from the
  // free value -1 and from every index) and keep its field in the end entry.
  for (int32_t j = 0; j < n; ++j) {
    if (ends[j] >= starts[j]) {
      int32_t saved = field(ends[j]);
      field(ends[j]) = -2 - j;
      ends[j] = saved;
    }
  }
  int32_t kept = 0;
  int32_t previousend = -1;
  for (int32_t t = 0; t < *top; ++t) {
    int32_t value = field(t);
    if (value == kFree) continue;
    if (t != kept) {
      if (rows) cells[kept].value = cells[t].value;
      field(kept) = value;
      field(t) = kFree;
    }
    if (value <= -2) {
      int32_t j = -2 - value;
      field(kept) = ends[j];
      starts[j] = previousend + 1;
      ends[j] = kept;
      previousend = kept;
    }
    ++kept;
  }
  *top = kept;
  // An empty list restarts at the top, so that no list can later be extended
  // into a cell above the top.
  for (int32_t j = 0; j < n; ++j) {
    if (ends[j] < starts[j]) {
      starts[j] = kept;
      ends[j] = kept - 1;
    }
  }
}

double referencegrow(SpsMarkowitz* mk, int64_t needed) {
  // Cell positions are 32-bit: a capacity beyond that range is refused.
  if (needed >= std::numeric_limits<int32_t>::max()) return -1.0;
  if (mk->grow == nullptr) {
    return -(static_cast<double>(needed - mk->capacity) * 16.0 + 16.0);
  }
  const int32_t oldcapacity = mk->capacity;
  int64_t request = (needed - oldcapacity + 1) * 16;
  if (mk->grow(mk->growcontext, &request) != 0 || request < 0) return -1.0;
  const int64_t newcapacity64 = oldcapacity + request / 16;
  if (newcapacity64 <= needed || newcapacity64 > std::numeric_limits<int32_t>::max()) return -1.0;
  const int32_t newcapacity = static_cast<int32_t>(newcapacity64);
  SpsCell* cells = mk->cells;
  for (int32_t t = oldcapacity; t < newcapacity; ++t) {
    cells[t].listrow = kFree;
    cells[t].column = kFree;
  }
  // Move the multipliers to the new top, highest first (the ranges may overlap).
  for (int32_t i = 0; i < mk->multcount; ++i) {
    cells[newcapacity - 1 - i] = cells[oldcapacity - 1 - i];
  }
  int32_t freedend = std::min(oldcapacity, newcapacity - mk->multcount);
  for (int32_t t = oldcapacity - mk->multcount; t < freedend; ++t) {
    cells[t].listrow = kFree;
    cells[t].column = kFree;
  }
  mk->capacity = newcapacity;
  return 0.0;
}

double referenceeliminate(SpsMarkowitz* mk, int32_t pivotrow, int32_t row, double multiplier) {
  double growth = 0.0;

  // ---- room for the new row r and the multiplier
  int64_t need = static_cast<int64_t>(mk->multcount) + rowcount(mk, row) + rowcount(mk, pivotrow);
  if (mk->rowtop + need >= mk->capacity) {
    if (mk->active + need >= mk->capacity) {
      double grown = referencegrow(mk, mk->active + need);
      if (grown < 0.0) return grown;
    }
    referencecompact(mk->cells, mk->n, mk->rowstart, mk->rowend, SpsCompactMode::kRows, &mk->rowtop);
  }
  assert(mk->rowtop + need < mk->capacity);

  // ---- scatter the pivot row (after its pivot) by column
  double* work = mk->work;
  for (int32_t t = mk->rowstart[pivotrow] + 1; t <= mk->rowend[pivotrow]; ++t) {
    work[mk->cells[t].column] = mk->cells[t].value;
  }

  // ---- update row r's existing entries, rebuilding it at the row top
  {
    SpsCell* cells = mk->cells;
    const int32_t oldstart = mk->rowstart[row];
    const int32_t oldend = mk->rowend[row];
    cells[oldstart].column = kFree;  // its entry in the pivot column
    mk->rowstart[row] = mk->rowtop;
    for (int32_t t = oldstart + 1; t <= oldend; ++t) {
      const int32_t col = cells[t].column;
      const double updated = work[col] * multiplier + cells[t].value;
      cells[t].column = kFree;
      if (std::fabs(updated) > mk->droptol) {
        cells[mk->rowtop].value = updated;
        cells[mk->rowtop].column = col;
        ++mk->rowtop;
        growth = std::max(growth, std::fabs(updated));
      } else {
        --mk->active;
        removefromcolumn(mk, col, row);
      }
      work[col] = 0.0;
    }
  }

  // ---- fill-in from the pivot row
  for (int32_t t = mk->rowstart[pivotrow] + 1; t <= mk->rowend[pivotrow]; ++t) {
    const int32_t col = mk->cells[t].column;
    const double fill = work[col] * multiplier;
    // Cleared whether or not the fill is kept, so that the scatter vector is
    // all zero between eliminations.
    work[col] = 0.0;
    if (!(std::fabs(fill) > mk->droptol)) continue;
    mk->cells[mk->rowtop].value = fill;
    mk->cells[mk->rowtop].column = col;
    ++mk->rowtop;
    ++mk->active;
    growth = std::max(growth, std::fabs(fill));
    double added = addtocolumn(mk, col, row);
    if (added < 0.0) return added;
  }
  mk->rowend[row] = mk->rowtop - 1;

  // ---- store the multiplier (m, p, r) below the previous ones
  if (static_cast<int64_t>(mk->multcount) + mk->coltop + 1 >= mk->capacity) {
    referencecompact(mk->cells, mk->n, mk->colstart, mk->colend, SpsCompactMode::kColumns, &mk->coltop);
  }
  assert(static_cast<int64_t>(mk->multcount) + mk->coltop + 1 <= mk->capacity);
  ++mk->multcount;
  SpsCell& store = mk->cells[mk->capacity - mk->multcount];
  store.value = multiplier;
  store.listrow = pivotrow;
  store.column = row;
  return growth;
}

int64_t referencerefusals() { return g_refusals; }

double referencefactor(SpsMarkowitz* mk) {
  g_refusals = 0;
  const int32_t n = mk->n;
  double growth = 0.0;

  // ---- reset the structures and count the entries
  mk->coltop = mk->count;
  mk->rowtop = mk->count;
  mk->active = mk->count;
  mk->multcount = 0;
  for (int32_t t = mk->count; t < mk->capacity; ++t) {
    mk->cells[t].listrow = kFree;
    mk->cells[t].column = kFree;
  }
  std::memset(mk->countlists, 0, sizeof(int32_t) * 4 * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    mk->roworder[i] = -1;
    mk->colorder[i] = -1;
    mk->rowstart[i] = -1;
    mk->colstart[i] = -1;
    mk->rowend[i] = 0;
    mk->colend[i] = 0;
    mk->work[i] = 0.0;
  }
  for (int32_t k = 0; k < mk->count; ++k) {
    const SpsCell& cell = mk->cells[k];
    ++mk->rowend[cell.listrow];
    ++mk->colend[cell.column];
    growth = std::max(growth, std::fabs(cell.value));
  }
  for (int32_t i = 0; i < n; ++i) {
    if (mk->rowend[i] == 0 || mk->colend[i] == 0) return 0.0;
  }

  // ---- rows contiguous, then the column lists of row numbers
  sortbyrow(mk);
  {
    int32_t position = 0;
    for (int32_t j = 0; j < n; ++j) {
      mk->colstart[j] = position;
      position += mk->colend[j];
      mk->colend[j] = position;  // one past; filled downwards
    }
    for (int32_t i = n - 1; i >= 0; --i) {
      for (int32_t t = mk->rowstart[i]; t <= mk->rowend[i]; ++t) {
        const int32_t col = mk->cells[t].column;
        mk->cells[--mk->colend[col]].listrow = i;
      }
    }
    for (int32_t j = 0; j < n; ++j) {
      mk->colend[j] = (j + 1 < n ? mk->colstart[j + 1] : mk->count) - 1;
    }
  }

  // ---- count lists
  CountLists lists(mk);
  for (int32_t i = 0; i < n; ++i) {
    lists.linkrow(i, rowcount(mk, i));
    lists.linkcol(i, colcount(mk, i));
  }

  SpsCell* cells = nullptr;
  for (int32_t step = 0; step < n; ++step) {
    // ---- pivot search: least Markowitz cost, stopping once nothing cheaper can exist
    int64_t best = static_cast<int64_t>(n) * n;
    int32_t pivotrow = -1;
    int32_t pivotcol = -1;
    for (int32_t k = 1; k <= n; ++k) {
      const int64_t floor = static_cast<int64_t>(k - 1) * (k - 1);
      if (best <= floor) break;
      bool done = false;
      for (int32_t col = lists.colheads[k - 1]; col >= 0 && !done; col = lists.nextcol[col]) {
        for (int32_t t = mk->colstart[col]; t <= mk->colend[col]; ++t) {
          const int32_t row = mk->cells[t].listrow;
          const int64_t cost = static_cast<int64_t>(rowcount(mk, row) - 1) * (k - 1);
          if (cost >= best) continue;
          if (k > 1 && !passesthreshold(mk, row, col)) continue;
          best = cost;
          pivotrow = row;
          pivotcol = col;
          if (cost <= floor) {
            done = true;
            break;
          }
        }
      }
      for (int32_t row = lists.rowheads[k - 1]; row >= 0 && !done; row = lists.nextrow[row]) {
        // The row's largest magnitude is needed only when one of its cells
        // could beat the best cost.
        bool cheaper = false;
        for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row] && !cheaper; ++t) {
          cheaper = static_cast<int64_t>(colcount(mk, mk->cells[t].column) - 1) * (k - 1) < best;
        }
        if (!cheaper) continue;
        const double threshold = mk->pivottol * rowmax(mk, row);
        for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) {
          if (!(std::fabs(mk->cells[t].value) >= threshold)) {
            ++g_refusals;
            continue;
          }
          const int32_t col = mk->cells[t].column;
          const int64_t cost = static_cast<int64_t>(colcount(mk, col) - 1) * (k - 1);
          if (cost >= best) continue;
          best = cost;
          pivotrow = row;
          pivotcol = col;
          if (cost <= floor) {
            done = true;
            break;
          }
        }
      }
      if (done) break;
    }
    assert(pivotrow >= 0);

    // ---- take the pivot out of the count lists
    for (int32_t t = mk->colstart[pivotcol]; t <= mk->colend[pivotcol]; ++t) {
      const int32_t row = mk->cells[t].listrow;
      lists.unlinkrow(row, rowcount(mk, row));
    }
    for (int32_t t = mk->rowstart[pivotrow]; t <= mk->rowend[pivotrow]; ++t) {
      const int32_t col = mk->cells[t].column;
      lists.unlinkcol(col, colcount(mk, col));
    }
    lists.prevrow[pivotrow] = -(n + step);
    lists.prevcol[pivotcol] = -(n + step);

    // ---- the pivot row leaves the column lists; its pivot goes first
    for (int32_t t = mk->rowstart[pivotrow]; t <= mk->rowend[pivotrow]; ++t) {
      removefromcolumn(mk, mk->cells[t].column, pivotrow);
    }
    {
      cells = mk->cells;
      const int32_t first = mk->rowstart[pivotrow];
      const int32_t at = findinrow(mk, pivotrow, pivotcol);
      std::swap(cells[first].value, cells[at].value);
      std::swap(cells[first].column, cells[at].column);
    }

    // ---- eliminate the pivot column from every other row that has it
    // Positions within the column's list, not cell numbers: a compaction may
    // move the list while it is walked.
    const int32_t pivotlength = colcount(mk, pivotcol);
    for (int32_t offset = 0; offset < pivotlength; ++offset) {
      const int32_t row = mk->cells[mk->colstart[pivotcol] + offset].listrow;
      cells = mk->cells;
      const int32_t first = mk->rowstart[row];
      const int32_t at = findinrow(mk, row, pivotcol);
      std::swap(cells[first].value, cells[at].value);
      std::swap(cells[first].column, cells[at].column);
      const double multiplier = cells[first].value / -cells[mk->rowstart[pivotrow]].value;
      const double stored = referenceeliminate(mk, pivotrow, row, multiplier);
      if (stored < 0.0) return stored;
      growth = std::max(growth, stored);
      --mk->active;
    }

    // ---- relink the changed rows and columns under their new counts
    for (int32_t t = mk->colstart[pivotcol]; t <= mk->colend[pivotcol]; ++t) {
      const int32_t row = mk->cells[t].listrow;
      mk->cells[t].listrow = kFree;
      const int32_t newcount = rowcount(mk, row);
      if (newcount == 0) return 0.0;
      lists.linkrow(row, newcount);
    }
    mk->colend[pivotcol] = mk->colstart[pivotcol] - 1;
    for (int32_t t = mk->rowstart[pivotrow] + 1; t <= mk->rowend[pivotrow]; ++t) {
      const int32_t col = mk->cells[t].column;
      const int32_t newcount = colcount(mk, col);
      if (newcount == 0) return 0.0;
      lists.linkcol(col, newcount);
    }
  }

  // ---- pivot order from the previous-links
  for (int32_t i = 0; i < n; ++i) {
    mk->roworder[-lists.prevrow[i] - n] = i;
    mk->colorder[-lists.prevcol[i] - n] = i;
  }

  // ---- column lists of U: in step order, each list's rows in decreasing step
  // order, so that the row whose pivot lies in the column comes first
  {
    int32_t* columncells = lists.nextrow;  // free now: per-column cell counts
    for (int32_t j = 0; j < n; ++j) columncells[j] = 0;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t t = mk->rowstart[i]; t <= mk->rowend[i]; ++t) ++columncells[mk->cells[t].column];
    }
    int32_t position = 0;
    for (int32_t s = 0; s < n; ++s) {
      const int32_t col = mk->colorder[s];
      mk->colstart[col] = position;
      position += columncells[col];
      mk->colend[col] = position;
    }
    mk->coltop = position;
    for (int32_t s = 0; s < n; ++s) {
      const int32_t row = mk->roworder[s];
      for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) {
        const int32_t col = mk->cells[t].column;
        mk->cells[--mk->colend[col]].listrow = row;
      }
    }
    for (int32_t j = 0; j < n; ++j) mk->colend[j] = mk->colstart[j] + columncells[j] - 1;
  }
  return growth;
}

}  // namespace omb::test
