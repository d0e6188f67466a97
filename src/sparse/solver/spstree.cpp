// Symbolic steps for a structurally symmetric reduced matrix: elimination
// tree and its postorder, column counts, fundamental supernodes and their
// relaxed amalgamation, supernodal storage sizes and row-index lists.
#include <cassert>
#include <cmath>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// 2^64 as a double: byte sizes at or above it cannot be stored.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Root of node in the ancestor forest, compressing the path behind it.
int32_t findroot(int32_t node, int32_t* ancestor) {
  int32_t root = node;
  while (ancestor[root] != root) root = ancestor[root];
  while (node != root) {
    const int32_t next = ancestor[node];
    ancestor[node] = root;
    node = next;
  }
  return root;
}

// Supernode parents from the column tree: the supernode of the parent of the
// last column, -1 at a root; the last supernode is always a root.
void superparents(int32_t ns, const int32_t* xsup, const int32_t* parent, const int32_t* colsup,
                  int32_t* sparent) {
  for (int32_t s = 0; s + 1 < ns; ++s) {
    const int32_t p = parent[xsup[s + 1] - 1];
    sparent[s] = p == -1 ? -1 : colsup[p];
  }
  if (ns > 0) sparent[ns - 1] = -1;
}

}  // namespace

void spsetree(int32_t m, const int32_t* colptr, const int32_t* rowind, int32_t* parent, int32_t* ancestor) {
  for (int32_t j = 0; j < m; ++j) {
    parent[j] = -1;
    ancestor[j] = -1;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      int32_t node = rowind[p];
      assert(node < j);
      while (node != -1 && node != j) {
        const int32_t next = ancestor[node];
        ancestor[node] = j;
        if (next == -1) parent[node] = j;
        node = next;
      }
    }
  }
}

void spsetreepost(int32_t m, int32_t* order, int32_t* inverse, int32_t* parent, int32_t* extra,
                  int32_t* work) {
  if (m <= 0) return;
  int32_t* firstchild = work;       // m
  int32_t* sibling = work + m;      // m
  int32_t* roots = work + 2 * m;    // m
  int32_t* post = work + 3 * m;     // m
  int32_t* scratch = work + 4 * m;  // m + 2: the postorder's stack, then copies
  // ---- child lists in increasing order; roots m-1 first, then decreasing ----
  for (int32_t j = 0; j < m; ++j) {
    firstchild[j] = -1;
    sibling[j] = -1;
  }
  int32_t nroots = 0;
  roots[nroots++] = m - 1;
  for (int32_t j = m - 2; j >= 0; --j) {
    const int32_t p = parent[j];
    if (p != -1) {
      sibling[j] = firstchild[p];
      firstchild[p] = j;
    } else {
      roots[nroots++] = j;
    }
  }
  spspostorder(nroots, roots, firstchild, sibling, post, scratch);
  // ---- compose the orders with the postorder ------------------------------
  for (int32_t k = 0; k < m; ++k) scratch[k] = order[post[k]];
  for (int32_t k = 0; k < m; ++k) {
    order[k] = scratch[k];
    inverse[order[k]] = k;
  }
  // ---- renumber the tree: firstchild (consumed) becomes the inverse --------
  int32_t* invpost = firstchild;
  for (int32_t k = 0; k < m; ++k) invpost[post[k]] = k;
  for (int32_t k = 0; k < m; ++k) {
    const int32_t p = parent[post[k]];
    scratch[k] = p == -1 ? -1 : invpost[p];
  }
  for (int32_t k = 0; k < m; ++k) parent[k] = scratch[k];
  if (extra != nullptr) {
    for (int32_t k = 0; k < m; ++k) scratch[k] = extra[post[k]];
    for (int32_t k = 0; k < m; ++k) extra[k] = scratch[k];
  }
}

void spscolcounts(const SpsPattern* lower, const int32_t* parent, int32_t* counts, double* sumcc,
                  double* sumoff, int32_t* work) {
  const int32_t m = lower->order;
  int32_t* first = work;
  int32_t* prevleaf = work + m;
  int32_t* prevnbr = work + 2 * m;
  int32_t* ancestor = work + 3 * m;
  for (int32_t j = 0; j < m; ++j) {
    first[j] = -1;
    prevleaf[j] = -1;
    prevnbr[j] = -1;
    ancestor[j] = j;
  }
  // ---- first descendants; leaves start with delta 1 ------------------------
  for (int32_t j = 0; j < m; ++j) {
    counts[j] = first[j] == -1 ? 1 : 0;
    for (int32_t k = j; k != -1 && first[k] == -1; k = parent[k]) first[k] = j;
  }
  // ---- row subtrees: leaves add one, their least common ancestors lose one --
  for (int32_t j = 0; j < m; ++j) {
    const int32_t p = parent[j];
    if (p != -1) --counts[p];
    for (int32_t q = lower->colptr[j]; q < lower->colptr[j + 1]; ++q) {
      const int32_t i = lower->rowind[q];
      if (first[j] > prevnbr[i]) {
        ++counts[j];
        const int32_t leaf = prevleaf[i];
        if (leaf != -1) --counts[findroot(leaf, ancestor)];
        prevleaf[i] = j;
      }
      prevnbr[i] = j;
    }
    if (p != -1) ancestor[j] = p;
  }
  // ---- sum the deltas up the tree ------------------------------------------
  for (int32_t j = 0; j < m; ++j) {
    if (parent[j] != -1) counts[parent[j]] += counts[j];
  }
  double cc = 0.0;
  double off = 0.0;
  for (int32_t j = 0; j < m; ++j) {
    const double c = counts[j];
    cc += c * (c - 1.0);
    off += c - 1.0;
  }
  *sumcc = cc;
  *sumoff = off;
}

int32_t spssupernodes(int32_t m, const int32_t* parent, const int32_t* counts, int32_t* xsup, int32_t* sparent,
                      int32_t* colsup, int32_t* rowcounts) {
  if (m <= 0) {
    xsup[0] = 0;
    return 0;
  }
  int32_t* nchildren = colsup;  // rewritten below once the supernodes are known
  for (int32_t j = 0; j < m; ++j) nchildren[j] = 0;
  for (int32_t j = 0; j < m; ++j) {
    if (parent[j] != -1) ++nchildren[parent[j]];
  }
  int32_t ns = 0;
  xsup[0] = 0;
  rowcounts[0] = counts[0];
  ns = 1;
  for (int32_t j = 1; j < m; ++j) {
    if (nchildren[j] == 1 && counts[j] == counts[j - 1] - 1) continue;
    xsup[ns] = j;
    rowcounts[ns] = counts[j];
    ++ns;
  }
  xsup[ns] = m;
  for (int32_t s = 0; s < ns; ++s) {
    for (int32_t j = xsup[s]; j < xsup[s + 1]; ++j) colsup[j] = s;
  }
  superparents(ns, xsup, parent, colsup, sparent);
  return ns;
}

void spssuperamalg(const int32_t* parent, SnfFactor* factor, int32_t* rowcounts, int32_t* work) {
  const int32_t ns = factor->nsuper;
  if (ns <= 0) return;
  int32_t* xsup = factor->xsup;
  int32_t* sparent = factor->sparent;
  const int32_t m = xsup[ns];
  int32_t* link = work;           // merged into this supernode, -1 while on its own
  int32_t* zeros = work + ns;     // explicit zeros the supernode carries
  int32_t* width = work + 2 * ns;
  for (int32_t s = 0; s < ns; ++s) {
    link[s] = -1;
    zeros[s] = 0;
    width[s] = xsup[s + 1] - xsup[s];
  }
  // ---- merge children into the supernode just after them -------------------
  for (int32_t s = ns - 2; s >= 0; --s) {
    if (sparent[s] == -1) continue;
    int32_t t = sparent[s];
    while (link[t] != -1) t = link[t];
    for (int32_t v = sparent[s]; link[v] != -1;) {
      const int32_t next = link[v];
      link[v] = t;
      v = next;
    }
    if (t != s + 1) continue;
    const int64_t ws = width[s];
    const int64_t wt = width[t];
    const int64_t merged = ws + wt;
    const int64_t mergedrows = ws + rowcounts[t];
    const int64_t newzeros = (mergedrows - rowcounts[s]) * ws;
    int64_t carried = 0;
    if (newzeros != 0) {
      carried = newzeros + zeros[t];
      const int64_t denominator = merged * (merged - 1) / 2 + (rowcounts[t] - wt) * merged;
      const double rho = static_cast<double>(carried) / static_cast<double>(denominator);
      bool merge;
      if (merged <= 4) {
        merge = true;
      } else if (merged <= 16) {
        merge = rho < 0.8;
      } else if (merged <= 64) {
        merge = rho < 0.1;
      } else {
        merge = rho < 0.05;
      }
      if (!merge) continue;
    }
    link[t] = s;
    zeros[s] = static_cast<int32_t>(carried);
    width[s] = static_cast<int32_t>(merged);
    rowcounts[s] = static_cast<int32_t>(mergedrows);
  }
  // ---- compact the survivors ------------------------------------------------
  int32_t kept = 0;
  for (int32_t s = 0; s < ns; ++s) {
    if (link[s] != -1) continue;
    xsup[kept] = xsup[s];
    rowcounts[kept] = rowcounts[s];
    ++kept;
  }
  xsup[kept] = m;
  factor->nsuper = kept;
  double flops = 0.0;
  for (int32_t s = 0; s < kept; ++s) {
    const int32_t w = xsup[s + 1] - xsup[s];
    const double r = rowcounts[s];
    for (int32_t j = xsup[s]; j < xsup[s + 1]; ++j) factor->colsup[j] = s;
    for (int32_t k = 0; k < w; ++k) flops += (r - 1.0 - k) * (2.0 * r - 1.0 - 2.0 * k);
  }
  factor->flops = flops;
  superparents(kept, xsup, parent, factor->colsup, sparent);
}

int32_t spssupersizes(SnfFactor* factor, SnfWork*, const int32_t* rowcounts) {
  const int32_t ns = factor->nsuper;
  const int32_t* xsup = factor->xsup;
  int64_t index = 0;
  double lsum = 0.0;
  double usum = 0.0;
  int64_t largest = 0;
  factor->xlsub[0] = 0;
  factor->xlnz[0] = 0;
  factor->xunz[0] = 0;
  for (int32_t s = 0; s < ns; ++s) {
    const int64_t w = xsup[s + 1] - xsup[s];
    const int64_t r = rowcounts[s];
    index += r;
    lsum += static_cast<double>(r) * static_cast<double>(w);
    usum += static_cast<double>(w) * static_cast<double>(r - w);
    factor->xlsub[s + 1] = index;
    factor->xlnz[s + 1] = static_cast<int64_t>(lsum);
    factor->xunz[s + 1] = static_cast<int64_t>(usum);
    if (r - w > largest) largest = r - w;
  }
  if (factor->tiled == 0) {
    const double buffer = static_cast<double>(largest) * static_cast<double>(largest);
    if (8.0 * buffer >= kTwoTo64) return kSpsTooLarge;
    factor->updsize = largest * largest;
  }
  factor->lsublen = index;
  factor->lvalcount = static_cast<int64_t>(lsum);
  factor->usublen = 0;
  factor->uvalcount = static_cast<int64_t>(usum);
  return 8.0 * lsum >= kTwoTo64 ? kSpsTooLarge : kSpsOk;
}

void spssuperrows(const int32_t* colptr, const int32_t* rowind, SnfFactor* factor, int32_t* marker) {
  const int32_t ns = factor->nsuper;
  const int32_t* xsup = factor->xsup;
  const int32_t* sparent = factor->sparent;
  const int32_t* colsup = factor->colsup;
  int64_t* next = factor->xlsub;  // write position of each list, shifted back at the end
  int32_t* lists = factor->lsub;
  for (int32_t s = 0; s < ns; ++s) marker[s] = -1;
  for (int32_t s = 0; s < ns; ++s) {
    for (int32_t j = xsup[s]; j < xsup[s + 1]; ++j) lists[next[s]++] = j;
    for (int32_t j = xsup[s]; j < xsup[s + 1]; ++j) {
      marker[s] = j;
      // Row j of the factor: the row subtree of j, walked up from each entry.
      for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
        for (int32_t t = colsup[rowind[p]]; t != -1 && marker[t] != j; t = sparent[t]) {
          marker[t] = j;
          lists[next[t]++] = j;
        }
      }
    }
  }
  for (int32_t s = ns; s > 0; --s) next[s] = next[s - 1];
  next[0] = 0;
}

}  // namespace omb
