// Weighted bipartite matching for static pivoting: minimum-cost assignment on
// the costs ln(column maximum / |a|), started from the tight entries of a
// dual solution and completed by shortest augmenting paths.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

constexpr double kMaxd = DBL_MAX;  // cost of a stored zero: never matched
// Rows within this relative distance of the smallest one are scanned as one band.
constexpr double kBandFactor = 1.00000000000001;

}  // namespace

int32_t ordmatchinit(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind,
                     double* costs, double* u, int32_t* colmatch, int32_t* rowmatch,
                     int32_t* count, int32_t* heads) {
  for (int32_t i = 0; i < m; ++i) {
    u[i] = kMaxd;
    rowmatch[i] = -1;
  }
  for (int32_t j = 0; j < n; ++j) colmatch[j] = -1;
  for (int32_t k = 0; k < colptr[n]; ++k) u[rowind[k]] = std::min(u[rowind[k]], costs[k]);
  for (int32_t i = 0; i < m; ++i) {
    if (u[i] == kMaxd) return kOrdUnmatchable;
  }

  // --- reduced costs; the tight entries of each column chained through
  // their own cost slots (the link stored as a float), last one first
  for (int32_t j = 0; j < n; ++j) {
    heads[j] = -1;
    if (colptr[j] == colptr[j + 1]) continue;
    double v = kMaxd;
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
      costs[k] -= u[rowind[k]];
      v = std::min(v, costs[k]);
    }
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
      double d = costs[k] - v;
      if (d == 0.0) {
        costs[k] = static_cast<double>(heads[j]);
        heads[j] = k;
      } else {
        costs[k] = d;
      }
    }
  }
  auto link = [&](int32_t k) { return static_cast<int32_t>(costs[k]); };
  // Removes entry k (after `before`, or at the head) from column j's list.
  auto unlink = [&](int32_t j, int32_t before, int32_t k) {
    if (before == -1) heads[j] = link(k);
    else costs[before] = costs[k];
    costs[k] = 0.0;
  };

  // --- cheap matching on the tight entries
  int32_t matched = 0;
  for (int32_t j = 0; j < n; ++j) {
    bool done = false;
    for (int32_t k = heads[j], before = -1; k != -1; before = k, k = link(k)) {
      int32_t i = rowind[k];
      if (rowmatch[i] != -1) continue;
      unlink(j, before, k);
      colmatch[j] = i;
      rowmatch[i] = j;
      ++matched;
      done = true;
      break;
    }
    if (done) continue;
    // One exchange: a tight row of j moves its column to another free tight row.
    for (int32_t k1 = heads[j], before1 = -1; k1 != -1 && !done; before1 = k1, k1 = link(k1)) {
      int32_t i1 = rowind[k1];
      int32_t j2 = rowmatch[i1];
      if (heads[j2] == -1) break;
      for (int32_t k2 = heads[j2], before2 = -1; k2 != -1; before2 = k2, k2 = link(k2)) {
        int32_t i2 = rowind[k2];
        if (rowmatch[i2] != -1) continue;
        unlink(j2, before2, k2);
        colmatch[j2] = i2;
        rowmatch[i2] = j2;
        unlink(j, before1, k1);
        colmatch[j] = i1;
        rowmatch[i1] = j;
        ++matched;
        done = true;
        break;
      }
    }
  }
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t k = heads[j]; k != -1;) {
      int32_t nextk = link(k);
      costs[k] = 0.0;
      k = nextk;
    }
  }
  *count = matched;
  return kOrdOk;
}

int32_t ordmatchaugment(ZvPool* pool, int32_t m, int32_t n, const int32_t* colptr,
                        const int32_t* rowind, int32_t strict, const double* costs,
                        int32_t* colmatch, int32_t* rowmatch, int32_t* count,
                        int32_t* intscratch, double* dist) {
  int32_t* parent = intscratch;
  int32_t* scanned = intscratch + n;
  int32_t* slist = intscratch + n + m;
  int32_t* hpos = intscratch + n + 2 * m;
  OrdHeap heap;
  if (ordheapcreate(pool, &heap, m, hpos) != 0) return 1;
  for (int32_t i = 0; i < m; ++i) {
    scanned[i] = -1;
    hpos[i] = -1;
    dist[i] = kMaxd;
  }
  int32_t matched = *count;
  for (int32_t j0 = 0; j0 < n && matched < n; ++j0) {
    if (colmatch[j0] != -1) continue;
    // --- one search from column j0
    parent[j0] = -1;
    double best = kMaxd, level = 0.0, bound = 0.0;
    int32_t listlen = 0, listnext = 0, endrow = -1, endcol = -1;
    int32_t j = j0;
    for (;;) {
      bool stop = false;
      for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
        int32_t i = rowind[k];
        // A stored zero is never matched (and level + its cost would overflow).
        if (scanned[i] != -1 || costs[k] >= kMaxd) continue;
        double d = level + costs[k];
        if (!(d < best)) continue;
        if (rowmatch[i] == -1) {
          best = d;
          endrow = i;
          endcol = j;
          if (static_cast<double>(colptr[j + 1] - colptr[j]) > 0.1 * m || heap.count > 100) {
            stop = true;
            break;
          }
          continue;
        }
        if (!(d < dist[i])) continue;
        dist[i] = d;
        parent[rowmatch[i]] = j;
        if (hpos[i] == -1) {
          if (d <= bound) {
            hpos[i] = -2;
            slist[listlen++] = i;
          } else {
            ordheapinsert(&heap, i, d);
          }
        } else if (hpos[i] >= 0) {
          ordheapdecrease(&heap, i, d);
        }
      }
      if (stop) break;
      if (listnext == listlen) {
        if (heap.count == 0) break;
        level = heap.entries[0].key;
        bound = level * kBandFactor;
        do {
          int32_t i = heap.entries[0].id;
          slist[listlen++] = i;
          hpos[i] = -2;
          ordheappopmin(&heap);
        } while (heap.count > 0 && heap.entries[0].key <= bound);
      }
      if (best <= level) break;
      int32_t i = slist[listnext++];
      hpos[i] = -1;
      scanned[i] = 0;
      j = rowmatch[i];
    }
    if (best == kMaxd && strict != 0) {
      ordheapfree(pool, &heap);
      return kOrdUnmatchable;
    }
    if (best != kMaxd) {
      // --- augment along the column parents
      rowmatch[endrow] = endcol;
      int32_t i = endrow;
      j = endcol;
      while (parent[j] != -1) {
        int32_t iprev = colmatch[j];
        colmatch[j] = i;
        rowmatch[iprev] = parent[j];
        i = iprev;
        j = parent[j];
      }
      colmatch[j] = i;
      ++matched;
    }
    // --- only the rows this search touched are reset
    for (int32_t p = 0; p < listlen; ++p) {
      int32_t i = slist[p];
      dist[i] = kMaxd;
      if (p < listnext) scanned[i] = -1;
      else hpos[i] = -1;
    }
    for (int32_t s = 0; s < heap.count; ++s) dist[heap.entries[s].id] = kMaxd;
    ordheapreset(&heap);
  }
  ordheapfree(pool, &heap);
  *count = matched;

  // --- leftover columns take leftover rows, both in increasing order
  if (matched < n) {
    int32_t r = 0;
    for (int32_t j = 0; j < n; ++j) {
      if (colmatch[j] != -1) continue;
      while (rowmatch[r] != -1) ++r;
      colmatch[j] = r;
      rowmatch[r] = j;
    }
  }
  return kOrdOk;
}

int32_t ordmaxprodmatch(ZvPool* pool, int32_t n, const int32_t* colptr, const int32_t* rowind,
                        double* values, int32_t strict, int32_t* rowmatch, int32_t* count,
                        int32_t* intwork, double* realwork) {
  *count = 0;
  if (n <= 0) return kOrdOk;
  for (int32_t j = 0; j < n; ++j) {
    double cmax = 0.0;
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) cmax = std::max(cmax, std::fabs(values[k]));
    if (cmax == 0.0) return kOrdUnmatchable;
    realwork[j] = cmax;
  }
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
      values[k] = values[k] != 0.0 ? std::log(realwork[j] / std::fabs(values[k])) : kMaxd;
    }
  }
  int32_t status = ordmatchinit(n, n, colptr, rowind, values, realwork + n, intwork, rowmatch,
                                count, intwork + n);
  if (status != kOrdOk) return status;
  if (*count == n) return kOrdOk;
  return ordmatchaugment(pool, n, n, colptr, rowind, strict, values, intwork, rowmatch, count,
                         intwork + n, realwork);
}

}  // namespace omb::order
