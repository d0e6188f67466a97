// Markowitz sparse LU factorization with a row-wise threshold test, and the
// solves with its factors.  See spsmarkowitz.h for the storage scheme.
#include "sparse/solver/spsmarkowitz.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

namespace omb {

namespace {

constexpr int32_t kFree = -1;

// Rows from this length on keep eligible-column sets instead of remembered
// refusals, and may be updated where a short pivot row's columns stand.
constexpr int32_t kLongList = 16;

// Rows and column lists shorter than these are searched, not looked up in the
// position cache, and their entries' positions are not recorded there: a
// lookup is a likely cache miss in a table four times the matrix, which costs
// more than sweeping a row or list of a few hundred cells that an update
// sweeps anyway.  (On the grid Laplacians, recording every position of the
// rows and lists from 16 cells on spent a fifth of the factor time in the
// table.)  The longest rows, such as a dense border, still use it.
constexpr int32_t kCachedRow = 256;
constexpr int32_t kCachedList = 256;

// Steps of a Markowitz cost above this leave the position cache alone.  In a
// cheap step, such as the elimination of one entry of a dense border, the
// sweep of a long row or column list for one entry is the step's main cost,
// and the cache spares it.  In a step that updates dozens of rows of dozens
// of entries and more, those sweeps are a small part of the work, while each
// lookup or record is a likely cache miss in a table four times the matrix
// (on the grids of order 20,000, whose rows and lists late in the elimination
// hold several hundred entries, the table took about a tenth of the factor
// time).  The pivot search of a step runs under the previous step's choice.
constexpr int64_t kCostlyStep = 4096;

// Free cells left behind a moved column list besides half its length.
constexpr int64_t kSpareCells = 4;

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

// Whether the position cache is in use: not in a costly step.
inline bool hinting(const SpsMarkowitz* mk) { return mk->hints != nullptr && mk->costlystep == 0; }

// The position cache is two-way: the pair (row, col) may sit in either entry
// of the even-odd pair its multiplicative hash selects.
inline SpsSlotHint* hintpair(const SpsMarkowitz* mk, int32_t row, int32_t col) {
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(row)) << 32) | static_cast<uint32_t>(col);
  const uint64_t hash = (key * 0x9E3779B97F4A7C15u) >> 32;
  return &mk->hints[hash & static_cast<uint64_t>(mk->hintmask) & ~uint64_t{1}];
}

// The cache entry of (row, col), or a blank one.
inline const SpsSlotHint* hintof(const SpsMarkowitz* mk, int32_t row, int32_t col) {
  static constexpr SpsSlotHint kBlank{-1, -1, -1, -1};
  const SpsSlotHint* pair = hintpair(mk, row, col);
  if (pair[0].row == row && pair[0].column == col) return &pair[0];
  if (pair[1].row == row && pair[1].column == col) return &pair[1];
  return &kBlank;
}

// Records where (row, col) stands; a position of -1 leaves that one as the
// entry had it (unknown for a pair not cached).  A new pair takes the first
// entry and moves the pair there to the second, evicting the older one.
inline void note(const SpsMarkowitz* mk, int32_t row, int32_t col, int32_t rowcell, int32_t listcell) {
  if (!hinting(mk)) return;
  SpsSlotHint* pair = hintpair(mk, row, col);
  SpsSlotHint* hint = nullptr;
  if (pair[0].row == row && pair[0].column == col) {
    hint = &pair[0];
  } else if (pair[1].row == row && pair[1].column == col) {
    hint = &pair[1];
  } else {
    pair[1] = pair[0];
    pair[0] = SpsSlotHint{row, col, rowcell, listcell};
    return;
  }
  if (rowcell >= 0) hint->rowcell = rowcell;
  if (listcell >= 0) hint->listcell = listcell;
}

inline uint64_t* refusalsof(const SpsMarkowitz* mk) { return mk->refusals; }

// With the eligible-column sets, the last word of a row's set says whether a
// column may remember a refusal of the row: a row that holds none need not
// clear its columns' refusals when it changes.  Without them, every row may.
inline int32_t* refusalflag(const SpsMarkowitz* mk, int32_t row) {
  if (mk->passing == nullptr) return nullptr;
  return mk->passing + static_cast<int64_t>(kSpsPassingStride) * row + (kSpsPassingStride - 1);
}
inline bool mayholdrefusals(const SpsMarkowitz* mk, int32_t row) {
  const int32_t* flag = refusalflag(mk, row);
  return flag == nullptr || *flag != 0;
}
inline void forgetrefusals(const SpsMarkowitz* mk, int32_t row) {
  if (int32_t* flag = refusalflag(mk, row); flag != nullptr) *flag = 0;
}

// A field of cell `cell` of the row storage (of the column lists) is freed:
// the next compaction of that storage must start at or below it.
inline void rowfreed(SpsMarkowitz* mk, int32_t cell) { mk->rowhole = std::min(mk->rowhole, cell); }
inline void colfreed(SpsMarkowitz* mk, int32_t cell) { mk->colhole = std::min(mk->colhole, cell); }

// Row `row` holds column `col` and `count` entries or more: the column's
// floor may not lie above that count.
inline void lowerfloor(SpsMarkowitz* mk, int32_t col, int32_t count) {
  if (mk->colfloors != nullptr) mk->colfloors[col] = std::min(mk->colfloors[col], count);
}

// Compactions from the lowest freed cell; afterwards every cell below the top
// is in use.
void compactrows(SpsMarkowitz* mk) {
  spsmkcompact(mk->cells, mk->n, mk->rowstart, mk->rowend, SpsCompactMode::kRows, &mk->rowtop, mk->rowhole);
  mk->rowhole = mk->rowtop;
}
void compactcolumns(SpsMarkowitz* mk) {
  spsmkcompact(mk->cells, mk->n, mk->colstart, mk->colend, SpsCompactMode::kColumns, &mk->coltop, mk->colhole);
  mk->colhole = mk->coltop;
}

// Cell of row `row` that holds column `col`, or -1.  The cached position is
// taken when the row still holds the column there; else the row is searched
// from both ends at once: a dense row tends to give up its columns from one end.
int32_t findinrow(const SpsMarkowitz* mk, int32_t row, int32_t col) {
  const SpsCell* cells = mk->cells;
  int32_t low = mk->rowstart[row];
  int32_t high = mk->rowend[row];
  const bool cached_ = hinting(mk) && high - low >= kCachedRow;
  if (cached_) {
    const SpsSlotHint* hint = hintof(mk, row, col);
    const int32_t cached = hint->rowcell;
    if (hint->row == row && hint->column == col && cached >= low && cached <= high && cells[cached].column == col) {
      return cached;
    }
  }
  int32_t found = -1;
  for (; low < high; ++low, --high) {
    if (cells[low].column == col) {
      found = low;
      break;
    }
    if (cells[high].column == col) {
      found = high;
      break;
    }
  }
  if (found < 0 && low == high && cells[low].column == col) found = low;
  if (found >= 0 && cached_) note(mk, row, col, found, -1);
  return found;
}

// The row's largest |value|: the cache when the record keeps one.
double rowlargest(const SpsMarkowitz* mk, int32_t row) {
  return mk->rowmaxes != nullptr ? mk->rowmaxes[row] : rowmax(mk, row);
}

// States of a row's set besides a count of eligible columns.
constexpr int32_t kPassingStale = -1;  // to be rebuilt at the next test
constexpr int32_t kPassingMany = -2;   // too many columns pass, and too many fail
// A state of kRefusedBase - k: the set holds the k columns that fail.
constexpr int32_t kRefusedBase = -3;

// Rebuilds row `row`'s set with one sweep: the columns that pass the
// threshold when they fit, else those that fail when they fit.
void buildpassing(const SpsMarkowitz* mk, int32_t row, int32_t* set) {
  constexpr int32_t kSlots = kSpsPassingStride - 2;  // the last word is the refusal flag
  int32_t passed[kSlots];
  int32_t failed[kSlots];
  int32_t passes = 0;
  int32_t fails = 0;
  const double threshold = mk->pivottol * mk->rowmaxes[row];
  const SpsCell* cells = mk->cells;
  const int32_t last = mk->rowend[row];
  for (int32_t t = mk->rowstart[row]; t <= last && (passes <= kSlots || fails <= kSlots); ++t) {
    // The same comparison as the test of the found entry below, so that the
    // set divides the row exactly as that test does.
    if (std::fabs(cells[t].value) < threshold) {
      if (fails < kSlots) failed[fails] = cells[t].column;
      ++fails;
    } else {
      if (passes < kSlots) passed[passes] = cells[t].column;
      ++passes;
    }
  }
  if (passes <= kSlots) {
    set[0] = passes;
    std::copy(passed, passed + passes, set + 1);
  } else if (fails <= kSlots) {
    set[0] = kRefusedBase - fails;
    std::copy(failed, failed + fails, set + 1);
  } else {
    set[0] = kPassingMany;
  }
}

// Whether entry (row, col) passes the threshold test |a(row, col)| >= u * max
// |a(row, .)|: for a long row with the eligible-column sets, a look at the
// row's set unless too many entries pass and too many fail; a stale set is
// rebuilt by one sweep only when the position cache does not know the entry
// (a row that changes at every step, like a dense border, would be swept at
// every step).  Else, with the magnitude cache, a search for the entry; else
// one sweep over the row.
bool passesthreshold(const SpsMarkowitz* mk, int32_t row, int32_t col) {
  const int32_t low = mk->rowstart[row];
  const int32_t high = mk->rowend[row];
  if (mk->rowmaxes != nullptr && mk->passing != nullptr && high - low >= kLongList) {
    int32_t* set = mk->passing + static_cast<int64_t>(kSpsPassingStride) * row;
    if (set[0] == kPassingStale) {
      if (hinting(mk) && high - low >= kCachedRow) {
        const SpsSlotHint* hint = hintof(mk, row, col);
        const int32_t cell = hint->rowcell;
        if (hint->row == row && hint->column == col && cell >= low && cell <= high && mk->cells[cell].column == col) {
          return !(std::fabs(mk->cells[cell].value) < mk->pivottol * mk->rowmaxes[row]);
        }
      }
      buildpassing(mk, row, set);
    }
    const int32_t state = set[0];
    if (state != kPassingMany) {
      const bool refused = state <= kRefusedBase;
      const int32_t listed = refused ? kRefusedBase - state : state;
      for (int32_t k = 1; k <= listed; ++k) {
        if (set[k] == col) return !refused;
      }
      return refused;
    }
  }
  if (mk->rowmaxes != nullptr) {
    const double entry = std::fabs(mk->cells[findinrow(mk, row, col)].value);
    return !(entry < mk->pivottol * mk->rowmaxes[row]);
  }
  double largest = 0.0;
  double entry = 0.0;
  for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) {
    const double magnitude = std::fabs(mk->cells[t].value);
    largest = magnitude > largest ? magnitude : largest;
    if (mk->cells[t].column == col) entry = magnitude;
  }
  return !(entry < mk->pivottol * largest);
}

// A long row's set when it is current and lists the columns whose entries
// pass the threshold, in the order of the row's cells; else null.  A stale
// set is not rebuilt here: a row that changes at every step would be swept
// for its set at every search, at more cost than the plain sweep.
const int32_t* passingset(const SpsMarkowitz* mk, int32_t row) {
  if (mk->rowmaxes == nullptr || mk->passing == nullptr || mk->rowend[row] - mk->rowstart[row] < kLongList) {
    return nullptr;
  }
  const int32_t* set = mk->passing + static_cast<int64_t>(kSpsPassingStride) * row;
  return set[0] >= 0 ? set : nullptr;
}

// Cell of (row, col) from the position cache when it still holds the column
// within cells low .. high; else -1 (the entry may be there all the same).
inline int32_t cachedcell(const SpsMarkowitz* mk, int32_t row, int32_t col, int32_t low, int32_t high) {
  const SpsSlotHint* hint = hintof(mk, row, col);
  const int32_t cell = hint->rowcell;
  const bool held = hint->row == row && hint->column == col && cell >= low && cell <= high;
  return held && mk->cells[cell].column == col ? cell : -1;
}

// Adds the multiple of the pivot row to row `row` where the pivot row's
// columns stand in it, found through the position cache: the path of a long
// row and a short pivot row.  It runs only when every column is found and no
// updated value falls to the drop tolerance, so that the row keeps its cells
// and their order, as the full update would leave them (the untouched values
// are the same bits: 0 * m + v = v for a finite multiplier m).  The row's
// largest magnitude follows from the touched values and the row bound; a sweep
// is needed only when the largest may have shrunk below the bound.  Returns
// false, having changed nothing, when the full update must run instead; else
// the largest updated magnitude in *growth (every untouched value was counted
// in the growth when it was stored).
bool updatewherestanding(SpsMarkowitz* mk, int32_t pivotrow, int32_t row, double multiplier, double* growth) {
  if (!hinting(mk) || mk->rowmaxes == nullptr || mk->rowbounds == nullptr) return false;
  if (!std::isfinite(multiplier)) return false;
  SpsCell* cells = mk->cells;
  const int32_t pivotfirst = mk->rowstart[pivotrow] + 1;
  const int32_t pivotlast = mk->rowend[pivotrow];
  const int32_t oldstart = mk->rowstart[row];
  const int32_t oldend = mk->rowend[row];
  if (oldend - oldstart <= 4 * (pivotlast - pivotfirst + 1) + kLongList) return false;

  // ---- every column found, no drop
  for (int32_t t = pivotfirst; t <= pivotlast; ++t) {
    const int32_t cell = cachedcell(mk, row, cells[t].column, oldstart + 1, oldend);
    if (cell < 0) return false;
    if (!(std::fabs(cells[t].value * multiplier + cells[cell].value) > mk->droptol)) return false;
  }

  // ---- update; the largest and second largest new magnitude
  const double oldlargest = mk->rowmaxes[row];
  // Whether an entry of the old largest magnitude changed or left the row.
  bool touchedlargest = std::fabs(cells[oldstart].value) == oldlargest;
  double largest = 0.0;
  double second = 0.0;
  uint64_t* refusals = mayholdrefusals(mk, row) ? refusalsof(mk) : nullptr;
  for (int32_t t = pivotfirst; t <= pivotlast; ++t) {
    const int32_t col = cells[t].column;
    const int32_t cell = cachedcell(mk, row, col, oldstart + 1, oldend);
    touchedlargest = touchedlargest || std::fabs(cells[cell].value) == oldlargest;
    const double updated = cells[t].value * multiplier + cells[cell].value;
    cells[cell].value = updated;
    const double magnitude = std::fabs(updated);
    if (magnitude > largest) {
      second = largest;
      largest = magnitude;
    } else if (magnitude > second) {
      second = magnitude;
    }
    if (refusals != nullptr) refusals[col] = 0;  // the value changed
  }
  cells[oldstart].column = kFree;  // its entry in the pivot column
  rowfreed(mk, oldstart);
  mk->rowstart[row] = oldstart + 1;
  *growth = largest;

  // ---- the new largest magnitude and bound; the untouched entries lie at or
  // below `untouched`
  const double untouched = touchedlargest ? mk->rowbounds[row] : oldlargest;
  if (largest >= untouched) {
    mk->rowmaxes[row] = largest;
    mk->rowbounds[row] = std::max(untouched, second);
  } else if (!touchedlargest) {
    mk->rowmaxes[row] = oldlargest;
    mk->rowbounds[row] = std::max(mk->rowbounds[row], largest);
  } else {
    double top = 0.0;
    double next = 0.0;
    for (int32_t t = oldstart + 1; t <= oldend; ++t) {
      const double magnitude = std::fabs(cells[t].value);
      if (magnitude > top) {
        next = top;
        top = magnitude;
      } else if (magnitude > next) {
        next = magnitude;
      }
    }
    mk->rowmaxes[row] = top;
    mk->rowbounds[row] = next;
  }

  // ---- a refusal of an untouched entry stays one unless the largest shrank
  // and an untouched entry may now pass
  const double newlargest = mk->rowmaxes[row];
  if (refusals != nullptr && newlargest < oldlargest && !(untouched < mk->pivottol * newlargest)) {
    for (int32_t t = oldstart + 1; t <= oldend; ++t) refusals[cells[t].column] = 0;
    forgetrefusals(mk, row);
  }
  return true;
}

// Removes `row` from column `col`'s list: the found element is overwritten by
// the list's last element, whose field becomes free.  The column forgets its
// remembered refusals.
void removefromcolumn(SpsMarkowitz* mk, int32_t col, int32_t row) {
  SpsCell* cells = mk->cells;
  const int32_t first = mk->colstart[col];
  const int32_t last = mk->colend[col];
  int32_t at = -1;
  const bool cached_ = hinting(mk) && last - first >= kCachedList;
  if (cached_) {
    const SpsSlotHint* hint = hintof(mk, row, col);
    const int32_t cached = hint->listcell;
    if (hint->row == row && hint->column == col && cached >= first && cached <= last && cells[cached].listrow == row) {
      at = cached;
    }
  }
  for (int32_t t = first; t <= last && at < 0; ++t) {
    if (cells[t].listrow == row) at = t;
  }
  assert(at >= 0 && "row missing from its column list");
  if (uint64_t* refusals = refusalsof(mk); refusals != nullptr) {
    // The last row moves into the hole: its refusal moves along; the removed
    // row's goes, also when the removed row is the last one (its position
    // then falls free, and the next row added to the list takes it).
    // Positions from 64 on are not remembered.
    const int32_t from = last - first;
    const int32_t to = at - first;
    uint64_t bits = refusals[col];
    const uint64_t moved = from < 64 && at != last ? (bits >> from) & 1u : 0u;
    if (from < 64) bits &= ~(uint64_t{1} << from);
    if (to < 64) bits = (bits & ~(uint64_t{1} << to)) | (moved << to);
    refusals[col] = bits;
  }
  cells[at].listrow = cells[last].listrow;
  cells[last].listrow = kFree;
  colfreed(mk, last);
  mk->colend[col] = last - 1;
  if (at != last && cached_) note(mk, cells[at].listrow, col, -1, at);
}

// Free cells to leave behind a column list of `length` rows just moved to the
// column top, so that the list's next fill-ins extend it in place instead of
// moving it again: about half its length more, and at most a quarter of the
// room left between the column top and the multipliers, so that the spare
// room does not itself bring on a compaction.  The cells above the column
// top are free, so the spare cells are too.
//   None while the array is nearly full (fewer than 2n + 2 cells beyond the
// active entries and the multipliers), where a list that cannot extend in
// place may make the array grow: an array kept that full from the start (as
// by a growth callback that gives just what is asked) then grows at the same
// steps and by the same requests as without spare room.  Spare room changes
// where the lists lie, never their contents or order, so the pivots and
// factors are the same either way.
inline int32_t spareroom(const SpsMarkowitz* mk, int64_t length) {
  const int64_t slack = static_cast<int64_t>(mk->capacity) - mk->multcount - mk->active;
  if (slack < 2 * static_cast<int64_t>(mk->n) + 2) return 0;
  const int64_t room = static_cast<int64_t>(mk->capacity) - mk->multcount - mk->coltop - length;
  return static_cast<int32_t>(std::clamp<int64_t>(std::min(length / 2 + kSpareCells, room / 4), 0, room));
}

// Adds `row` at the end of column `col`'s list, extending it in place when it
// can, else moving it to the column top (growing and compacting first when
// that leaves no room) with spare room behind it.  Returns 0 or a negative
// growth failure.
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
      double grown = spsmkgrow(mk, needed);
      if (grown < 0.0) return grown;
    }
    compactcolumns(mk);
  }
  SpsCell* cells = mk->cells;
  int32_t newstart = mk->coltop;
  int32_t top = mk->coltop;
  colfreed(mk, mk->colstart[col]);
  for (int32_t t = mk->colstart[col]; t <= mk->colend[col]; ++t) {
    cells[top++].listrow = cells[t].listrow;
    cells[t].listrow = kFree;
  }
  cells[top].listrow = row;
  mk->colstart[col] = newstart;
  mk->colend[col] = top;
  mk->coltop = top + 1 + spareroom(mk, length + 1);
  if (mk->coltop > top + 1) colfreed(mk, top + 1);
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

int32_t spsmkhintsize(int64_t count) {
  int64_t size = 1024;
  while (size < 4 * count && size < (int64_t{1} << 24)) size *= 2;
  return static_cast<int32_t>(size);
}

namespace {

// The compaction for one of the two storages: the index field it keeps (the
// column field of the rows, the list-row field of the columns) is fixed at
// compile time, so that the sweep over the cells carries no test of the mode.
template <bool kRows>
void compactlists(SpsCell* cells, int32_t n, int32_t* starts, int32_t* ends, int32_t* top, int32_t from) {
  auto field = [cells](int32_t t) -> int32_t& {
    if constexpr (kRows) {
      return cells[t].column;
    } else {
      return cells[t].listrow;
    }
  };
  const int32_t oldtop = *top;
  from = std::clamp(from, 0, oldtop);
  // Mark the last cell of every non-empty list at or above `from` with -2 - j
  // (distinct from the free value -1 and from every index), keep its field in
  // the end entry and its length in the start entry.  A list holds no free
  // cell, so it stays contiguous and its new start follows from its new end;
  // a list below `from` does not move.
  for (int32_t j = 0; j < n; ++j) {
    if (ends[j] >= starts[j] && ends[j] >= from) {
      int32_t saved = field(ends[j]);
      field(ends[j]) = -2 - j;
      starts[j] = ends[j] - starts[j] + 1;
      ends[j] = saved;
    }
  }
  int32_t kept = from;
  for (int32_t t = from; t < oldtop; ++t) {
    int32_t value = field(t);
    if (value == kFree) continue;
    if (t != kept) {
      if constexpr (kRows) cells[kept].value = cells[t].value;
      field(kept) = value;
      field(t) = kFree;
    }
    if (value <= -2) {
      int32_t j = -2 - value;
      field(kept) = ends[j];
      starts[j] = kept - starts[j] + 1;
      ends[j] = kept;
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

}  // namespace

void spsmkcompact(SpsCell* cells, int32_t n, int32_t* starts, int32_t* ends, SpsCompactMode mode,
                  int32_t* top, int32_t from) {
  if (mode == SpsCompactMode::kRows) {
    compactlists<true>(cells, n, starts, ends, top, from);
  } else {
    compactlists<false>(cells, n, starts, ends, top, from);
  }
}

double spsmkgrow(SpsMarkowitz* mk, int64_t needed) {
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

namespace {

// Puts the pivot row's values after its pivot into the work vector by column
// (`value` true), or clears them (false).
void scatterpivot(SpsMarkowitz* mk, int32_t pivotrow, bool value) {
  const SpsCell* cells = mk->cells;
  double* work = mk->work;
  for (int32_t t = mk->rowstart[pivotrow] + 1; t <= mk->rowend[pivotrow]; ++t) {
    work[cells[t].column] = value ? cells[t].value : 0.0;
  }
}

// The elimination of one row, the pivot row's values standing in the work
// vector by column (every other entry zero); the work vector is left so.
// While a row is updated, a column of the pivot row that the row holds has
// its work entry set to zero, which the fill-in pass below reads as "not
// fill-in" and puts back from the pivot row.
double eliminaterow(SpsMarkowitz* mk, int32_t pivotrow, int32_t row, double multiplier) {
  double growth = 0.0;
  // The row's values change: its eligible columns are to be found anew.
  if (mk->passing != nullptr) mk->passing[static_cast<int64_t>(kSpsPassingStride) * row] = kPassingStale;

  // ---- room for the new row r and the multiplier: the array grows when
  // even a compacted row storage could not hold a rebuilt row r.  Compaction
  // itself waits until a row must move to the top and finds no room there:
  // a row updated where it stands needs none.  (The row top never falls
  // below the active count, so the growth is decided as if every row moved.)
  const int64_t need = static_cast<int64_t>(mk->multcount) + rowcount(mk, row) + rowcount(mk, pivotrow);
  if (mk->rowtop + need >= mk->capacity && mk->active + need >= mk->capacity) {
    double grown = spsmkgrow(mk, mk->active + need);
    if (grown < 0.0) return grown;
    compactrows(mk);
  }
  assert(mk->active + need < mk->capacity);
  const int64_t above = static_cast<int64_t>(mk->multcount) + 1;  // multipliers, this one included

  if (updatewherestanding(mk, pivotrow, row, multiplier, &growth)) {
    // A long row, not swept: one floor for all its columns.
    mk->rowfloor = std::min(mk->rowfloor, rowcount(mk, row));
    if (static_cast<int64_t>(mk->rowtop) + above > mk->capacity) {
      compactrows(mk);
    }
  } else {
  double* work = mk->work;
  // A local copy: the stores into the cells and the work vector below could
  // otherwise be taken to change the record's tolerance.
  const double droptol = mk->droptol;

  // ---- update row r's entries where they stand, closing the gaps of the
  // dropped ones; the row then starts after its freed pivot-column cell
  SpsCell* cells = mk->cells;
  const int32_t oldstart = mk->rowstart[row];
  const int32_t oldend = mk->rowend[row];
  cells[oldstart].column = kFree;  // its entry in the pivot column
  rowfreed(mk, oldstart);
  // The row's new values may pass the threshold where the old did not: its
  // columns' floors come down to its new count.  That count is not known
  // before the fill-in is, so the kept entries take the old count less the
  // pivot, and a row left shorter than that (by drops) is swept again below.
  int32_t kept = oldstart + 1;
  const int32_t keptfloor = oldend - oldstart;
  for (int32_t t = oldstart + 1; t <= oldend; ++t) {
    const int32_t col = cells[t].column;
    const double updated = work[col] * multiplier + cells[t].value;
    if (std::fabs(updated) > droptol) {
      cells[kept].value = updated;
      cells[kept].column = col;
      ++kept;
      growth = std::max(growth, std::fabs(updated));
      lowerfloor(mk, col, keptfloor);
    } else {
      --mk->active;
      removefromcolumn(mk, col, row);
    }
    work[col] = 0.0;
  }
  for (int32_t t = kept; t <= oldend; ++t) cells[t].column = kFree;

  // ---- fill-in from the pivot row, after the updated entries: in place when
  // the cells behind the row are free, else the row moves to the row top.
  // Either way its cells stand in the order a rebuild at the top gives them.
  int32_t pivotfirst = mk->rowstart[pivotrow] + 1;
  int32_t pivotlast = mk->rowend[pivotrow];
  int32_t fills = 0;
  for (int32_t t = pivotfirst; t <= pivotlast; ++t) {
    if (std::fabs(work[cells[t].column] * multiplier) > droptol) ++fills;
  }
  const int32_t newcount = kept - (oldstart + 1) + fills;
  int32_t newstart = oldstart + 1;
  int32_t next = kept;
  if (fills > 0) {
    bool room = kept + fills + above <= mk->capacity;
    for (int32_t t = std::max(kept, oldend + 1); t < kept + fills && t < mk->rowtop && room; ++t) {
      room = cells[t].column == kFree;
    }
    if (!room) {
      int32_t from = oldstart + 1;
      if (mk->rowtop + (kept - from) + fills + above > mk->capacity) {
        mk->rowstart[row] = from;
        mk->rowend[row] = kept - 1;
        compactrows(mk);
        from = mk->rowstart[row];
        kept = mk->rowend[row] + 1;
        pivotfirst = mk->rowstart[pivotrow] + 1;
        pivotlast = mk->rowend[pivotrow];
      }
      assert(mk->rowtop + (kept - from) + fills + above <= mk->capacity);
      newstart = mk->rowtop;
      next = mk->rowtop;
      rowfreed(mk, from);
      for (int32_t t = from; t < kept; ++t) {
        cells[next].value = cells[t].value;
        cells[next].column = cells[t].column;
        cells[t].column = kFree;
        ++next;
      }
    }
    mk->rowtop = std::max(mk->rowtop, next + fills);
  }
  for (int32_t t = pivotfirst; t <= pivotlast; ++t) {
    const int32_t col = mk->cells[t].column;
    const double fill = work[col] * multiplier;
    // The row held the column: the pivot row's value goes back for the next
    // row (a stored or loaded value is never zero, so zero marks the column).
    if (work[col] == 0.0) work[col] = mk->cells[t].value;
    if (!(std::fabs(fill) > droptol)) continue;
    lowerfloor(mk, col, newcount);
    mk->cells[next].value = fill;
    mk->cells[next].column = col;
    ++next;
    ++mk->active;
    growth = std::max(growth, std::fabs(fill));
    double added = addtocolumn(mk, col, row);
    if (added < 0.0) return added;
    if (next - newstart >= kCachedRow || mk->colend[col] - mk->colstart[col] >= kCachedList) {
      note(mk, row, col, next - 1, mk->colend[col]);
    }
  }
  assert(next <= mk->rowtop);
  mk->rowstart[row] = newstart;
  mk->rowend[row] = next - 1;
  if (static_cast<int64_t>(mk->rowtop) + above > mk->capacity) {
    compactrows(mk);
  }
  // Every entry of the row was stored just now: the largest is the growth,
  // and bounds the second largest.
  if (mk->rowmaxes != nullptr) mk->rowmaxes[row] = growth;
  if (mk->rowbounds != nullptr) mk->rowbounds[row] = growth;
  // The row's values changed: no column keeps a refusal of it.
  if (uint64_t* refusals = refusalsof(mk); refusals != nullptr && mayholdrefusals(mk, row)) {
    for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) refusals[mk->cells[t].column] = 0;
    forgetrefusals(mk, row);
  }
  if (newcount < keptfloor) {
    for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row]; ++t) lowerfloor(mk, mk->cells[t].column, newcount);
  }
  }

  // ---- store the multiplier (m, p, r) below the previous ones
  if (static_cast<int64_t>(mk->multcount) + mk->coltop + 1 >= mk->capacity) {
    compactcolumns(mk);
  }
  assert(static_cast<int64_t>(mk->multcount) + mk->coltop + 1 <= mk->capacity);
  ++mk->multcount;
  SpsCell& store = mk->cells[mk->capacity - mk->multcount];
  store.value = multiplier;
  store.listrow = pivotrow;
  store.column = row;
  return growth;
}

}  // namespace

double spsmkeliminate(SpsMarkowitz* mk, int32_t pivotrow, int32_t row, double multiplier) {
  scatterpivot(mk, pivotrow, true);
  const double growth = eliminaterow(mk, pivotrow, row, multiplier);
  scatterpivot(mk, pivotrow, false);
  return growth;
}

namespace {

// Resets the structures and counts the entries of the loaded matrix (the
// largest magnitude into *growth); the refusal memory is cleared and the
// row maxima (and exact second largest) found.  False when a row or a
// column is empty.
bool loadentries(SpsMarkowitz* mk, double* growth) {
  const int32_t n = mk->n;
  mk->coltop = mk->count;
  mk->rowtop = mk->count;
  mk->colhole = mk->count;  // rows and column lists are loaded densely below
  mk->rowhole = mk->count;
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
    *growth = std::max(*growth, std::fabs(cell.value));
  }
  for (int32_t i = 0; i < n; ++i) {
    if (mk->rowend[i] == 0 || mk->colend[i] == 0) return false;
  }
  uint64_t* refusals = refusalsof(mk);
  if (refusals != nullptr) {
    for (int32_t j = 0; j < n; ++j) refusals[j] = 0;
  }
  if (mk->passing != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      mk->passing[static_cast<int64_t>(kSpsPassingStride) * i] = kPassingStale;
      forgetrefusals(mk, i);
    }
  }
  // No column has been swept: no floor yet.
  if (mk->colfloors != nullptr) {
    for (int32_t j = 0; j < n; ++j) mk->colfloors[j] = 0;
  }
  mk->rowfloor = std::numeric_limits<int32_t>::max();
  mk->costlystep = 0;
  if (mk->rowmaxes != nullptr) {
    for (int32_t i = 0; i < n; ++i) mk->rowmaxes[i] = 0.0;
    if (mk->rowbounds != nullptr) {
      for (int32_t i = 0; i < n; ++i) mk->rowbounds[i] = 0.0;
    }
    for (int32_t k = 0; k < mk->count; ++k) {
      const SpsCell& cell = mk->cells[k];
      const double magnitude = std::fabs(cell.value);
      double& largest = mk->rowmaxes[cell.listrow];
      if (mk->rowbounds != nullptr) {
        // the exact second largest
        double& second = mk->rowbounds[cell.listrow];
        second = std::max(second, std::min(largest, magnitude));
      }
      largest = std::max(largest, magnitude);
    }
  }
  return true;
}

// Rows contiguous, then the column lists of row numbers.
void buildcolumnlists(SpsMarkowitz* mk) {
  const int32_t n = mk->n;
  sortbyrow(mk);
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
      const int32_t collength = (col + 1 < n ? mk->colstart[col + 1] : mk->count) - mk->colstart[col];
      if (mk->rowend[i] - mk->rowstart[i] >= kCachedRow || collength > kCachedList) {
        note(mk, i, col, t, mk->colend[col]);
      }
    }
  }
  for (int32_t j = 0; j < n; ++j) {
    mk->colend[j] = (j + 1 < n ? mk->colstart[j + 1] : mk->count) - 1;
  }
}

// Pivot search: least Markowitz cost, stopping once nothing cheaper can
// exist; columns of count k first (their cells tested against the
// threshold), then rows of count k.  The first candidate of least cost in
// that order wins.
//   By the time level k is searched, every cell of a row of fewer than k
// entries has been weighed at that row's own level, and every cell of a
// column of k entries or fewer in the column passes up to this one, at the
// same cost as now against a best cost no lower than now's; the search
// being within one step, their thresholds have not changed either.  Such a
// cell was taken then or cannot be taken now, so the passes skip it: the
// column pass the rows of fewer than k entries, the row pass the columns of
// k entries or fewer.  (Every such cell fails the threshold: one that
// passed would have set a best cost below (k-1)^2 and ended the search.)
void choosepivot(SpsMarkowitz* mk, const CountLists& lists, int32_t* pivotrow, int32_t* pivotcol) {
  const int32_t n = mk->n;
  uint64_t* refusals = refusalsof(mk);
  int32_t* floors = mk->colfloors;
  int64_t best = static_cast<int64_t>(n) * n;
  for (int32_t k = 1; k <= n; ++k) {
    const int64_t floor = static_cast<int64_t>(k - 1) * (k - 1);
    if (best <= floor) break;
    bool done = false;
    for (int32_t col = lists.colheads[k - 1]; col >= 0 && !done; col = lists.nextcol[col]) {
      // A column whose floor bars every entry that passes the threshold from
      // beating the best cost is passed over.  A column swept to its end
      // gets a new floor: the least count of the rows that passed or were
      // not tested (those that failed cannot pass until they change, and a
      // change lowers the floor).  Level 1 tests no threshold.
      if (floors != nullptr && k > 1 &&
          static_cast<int64_t>(std::min(floors[col], mk->rowfloor) - 1) * (k - 1) >= best) {
        continue;
      }
      int32_t least = std::numeric_limits<int32_t>::max();
      for (int32_t t = mk->colstart[col]; t <= mk->colend[col]; ++t) {
        const int32_t row = mk->cells[t].listrow;
        const int32_t count = rowcount(mk, row);
        if (count < k) continue;
        const int64_t cost = static_cast<int64_t>(count - 1) * (k - 1);
        if (cost >= best) {
          least = std::min(least, count);
          continue;
        }
        if (k > 1) {
          // A refusal stays a refusal while the row and the column's list
          // stand unchanged: the column remembers it by list position.
          const int32_t position = t - mk->colstart[col];
          const uint64_t bit = position < 64 ? uint64_t{1} << position : 0;
          if (refusals != nullptr && (refusals[col] & bit) != 0) continue;
          if (!passesthreshold(mk, row, col)) {
            // A long row's set answers its tests: its refusals are not
            // remembered, and its changes need not clear them.
            if (refusals != nullptr && (mk->passing == nullptr || rowcount(mk, row) <= kLongList)) {
              refusals[col] |= bit;
              if (int32_t* flag = refusalflag(mk, row); flag != nullptr) *flag = 1;
            }
            continue;
          }
        }
        least = std::min(least, count);
        best = cost;
        *pivotrow = row;
        *pivotcol = col;
        if (cost <= floor) {
          done = true;
          break;
        }
      }
      if (floors != nullptr && k > 1 && !done) floors[col] = least;
    }
    // The row pass takes only cells of columns of more than k entries, at a
    // cost of k(k-1) or more: when that cannot beat the best cost, the rows
    // of count k have nothing to offer and are not read.
    const bool rowpass = static_cast<int64_t>(k) * (k - 1) < best;
    for (int32_t row = lists.rowheads[k - 1]; row >= 0 && !done && rowpass; row = lists.nextrow[row]) {
      // A long row's current set, when it lists the columns that pass,
      // holds them in the row's order: the cells that fail need not be read.
      // Else the row's largest magnitude is needed only when one of its
      // cells could beat the best cost.
      const int32_t* set = passingset(mk, row);
      bool cheaper = set != nullptr;
      for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row] && !cheaper; ++t) {
        const int32_t count = colcount(mk, mk->cells[t].column);
        cheaper = count > k && static_cast<int64_t>(count - 1) * (k - 1) < best;
      }
      if (!cheaper) continue;
      // Weighs (row, col), a pair that passes the threshold; true when its
      // cost ends the search.
      auto weigh = [&](int32_t col) {
        const int32_t count = colcount(mk, col);
        if (count <= k) return false;
        const int64_t cost = static_cast<int64_t>(count - 1) * (k - 1);
        if (cost >= best) return false;
        best = cost;
        *pivotrow = row;
        *pivotcol = col;
        return cost <= floor;
      };
      if (set != nullptr) {
        for (int32_t e = 1; e <= set[0] && !done; ++e) done = weigh(set[e]);
        continue;
      }
      const double threshold = mk->pivottol * rowlargest(mk, row);
      for (int32_t t = mk->rowstart[row]; t <= mk->rowend[row] && !done; ++t)
        if (std::fabs(mk->cells[t].value) >= threshold) done = weigh(mk->cells[t].column);
    }
    if (done) break;
  }
}

// Moves a row's cell in column col to the row's first cell (keeping the
// cached positions of the cell it trades places with).
void cellfirst(SpsMarkowitz* mk, int32_t row, int32_t col) {
  SpsCell* cells = mk->cells;
  const int32_t first = mk->rowstart[row];
  const int32_t at = findinrow(mk, row, col);
  std::swap(cells[first].value, cells[at].value);
  std::swap(cells[first].column, cells[at].column);
  if (at != first && rowcount(mk, row) > kCachedRow) note(mk, row, cells[at].column, at, -1);
}

// The pivot of step `step` leaves the count lists (its row and column are
// marked with the step), its row leaves the column lists, and the pivot
// becomes its row's first cell.
void takepivot(SpsMarkowitz* mk, CountLists& lists, int32_t step, int32_t pivotrow, int32_t pivotcol) {
  const int32_t n = mk->n;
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
  for (int32_t t = mk->rowstart[pivotrow]; t <= mk->rowend[pivotrow]; ++t) {
    removefromcolumn(mk, mk->cells[t].column, pivotrow);
  }
  cellfirst(mk, pivotrow, pivotcol);
}

// Eliminates the pivot column from every other row that has it; the
// largest stored magnitude goes into *growth.  0, or the negative result of
// an elimination that failed.
double eliminatecolumn(SpsMarkowitz* mk, int32_t pivotrow, int32_t pivotcol, double* growth) {
  // Positions within the column's list, not cell numbers: a compaction may
  // move the list while it is walked.
  // The pivot row is scattered once for all the rows.
  const int32_t pivotlength = colcount(mk, pivotcol);
  scatterpivot(mk, pivotrow, true);
  for (int32_t offset = 0; offset < pivotlength; ++offset) {
    const int32_t row = mk->cells[mk->colstart[pivotcol] + offset].listrow;
    cellfirst(mk, row, pivotcol);
    const SpsCell* cells = mk->cells;
    const double multiplier = cells[mk->rowstart[row]].value / -cells[mk->rowstart[pivotrow]].value;
    const double stored = eliminaterow(mk, pivotrow, row, multiplier);
    if (stored < 0.0) {
      scatterpivot(mk, pivotrow, false);
      return stored;
    }
    *growth = std::max(*growth, stored);
    --mk->active;
  }
  scatterpivot(mk, pivotrow, false);
  return 0.0;
}

// Relinks the changed rows and columns under their new counts and frees
// the pivot column's list.  False when a row or a column became empty.
bool relink(SpsMarkowitz* mk, CountLists& lists, int32_t pivotrow, int32_t pivotcol) {
  for (int32_t t = mk->colstart[pivotcol]; t <= mk->colend[pivotcol]; ++t) {
    const int32_t row = mk->cells[t].listrow;
    mk->cells[t].listrow = kFree;
    const int32_t newcount = rowcount(mk, row);
    if (newcount == 0) return false;
    lists.linkrow(row, newcount);
  }
  colfreed(mk, mk->colstart[pivotcol]);
  mk->colend[pivotcol] = mk->colstart[pivotcol] - 1;
  for (int32_t t = mk->rowstart[pivotrow] + 1; t <= mk->rowend[pivotrow]; ++t) {
    const int32_t col = mk->cells[t].column;
    const int32_t newcount = colcount(mk, col);
    if (newcount == 0) return false;
    lists.linkcol(col, newcount);
  }
  return true;
}

// The pivot order from the previous-links, then the column lists of U: in
// step order, each list's rows in decreasing step order, so that the row
// whose pivot lies in the column comes first.
void finishorders(SpsMarkowitz* mk, CountLists& lists) {
  const int32_t n = mk->n;
  for (int32_t i = 0; i < n; ++i) {
    mk->roworder[-lists.prevrow[i] - n] = i;
    mk->colorder[-lists.prevcol[i] - n] = i;
  }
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

}  // namespace

double spsmkfactor(SpsMarkowitz* mk) {
  const int32_t n = mk->n;
  double growth = 0.0;
  if (!loadentries(mk, &growth)) return 0.0;
  buildcolumnlists(mk);
  CountLists lists(mk);
  for (int32_t i = 0; i < n; ++i) {
    lists.linkrow(i, rowcount(mk, i));
    lists.linkcol(i, colcount(mk, i));
  }
  for (int32_t step = 0; step < n; ++step) {
    int32_t pivotrow = -1;
    int32_t pivotcol = -1;
    choosepivot(mk, lists, &pivotrow, &pivotcol);
    assert(pivotrow >= 0);
    const int64_t cost = static_cast<int64_t>(rowcount(mk, pivotrow) - 1) * (colcount(mk, pivotcol) - 1);
    mk->costlystep = cost > kCostlyStep ? 1 : 0;
    takepivot(mk, lists, step, pivotrow, pivotcol);
    const double failed = eliminatecolumn(mk, pivotrow, pivotcol, &growth);
    if (failed < 0.0) return failed;
    if (!relink(mk, lists, pivotrow, pivotcol)) return 0.0;
  }
  finishorders(mk, lists);
  return growth;
}

void spsmksolve(SpsMarkowitz* mk, double* x, char mode) {
  const int32_t n = mk->n;
  SpsCell* cells = mk->cells;
  double* work = mk->work;
  const int32_t lowest = mk->capacity - mk->multcount;

  if (mode != 't') {
    // ---- L: the row operations in creation order
    for (int32_t t = mk->capacity - 1; t >= lowest; --t) {
      const SpsCell& op = cells[t];
      if (x[op.listrow] != 0.0) x[op.column] += op.value * x[op.listrow];
    }
    // ---- U, backwards; a row is visited only when one of its solution
    // values is nonzero (its start is then marked as -start-1)
    for (int32_t i = 0; i < n; ++i) {
      work[i] = x[i];
      x[i] = 0.0;
    }
    for (int32_t s = n - 1; s >= 0; --s) {
      const int32_t row = mk->roworder[s];
      double value = work[row];
      if (mk->rowstart[row] < 0) {
        mk->rowstart[row] = -mk->rowstart[row] - 1;
        for (int32_t t = mk->rowstart[row] + 1; t <= mk->rowend[row]; ++t) {
          value -= cells[t].value * x[cells[t].column];
        }
      }
      if (value != 0.0) {
        const SpsCell& pivot = cells[mk->rowstart[row]];
        const int32_t col = pivot.column;
        x[col] = value / pivot.value;
        for (int32_t t = mk->colstart[col] + 1; t <= mk->colend[col]; ++t) {
          const int32_t other = cells[t].listrow;
          if (mk->rowstart[other] >= 0) mk->rowstart[other] = -mk->rowstart[other] - 1;
        }
      }
    }
    return;
  }

  // ---- transposed: U^T forwards, then the row operations in reverse
  for (int32_t i = 0; i < n; ++i) {
    work[i] = x[i];
    x[i] = 0.0;
  }
  for (int32_t s = 0; s < n; ++s) {
    const double value = work[mk->colorder[s]];
    if (value == 0.0) continue;
    const int32_t row = mk->roworder[s];
    const int32_t start = mk->rowstart[row];
    const double solved = value / cells[start].value;
    x[row] = solved;
    for (int32_t t = start + 1; t <= mk->rowend[row]; ++t) work[cells[t].column] -= cells[t].value * solved;
  }
  for (int32_t t = lowest; t < mk->capacity; ++t) {
    const SpsCell& op = cells[t];
    if (x[op.column] != 0.0) x[op.listrow] += op.value * x[op.column];
  }
}

}  // namespace omb
