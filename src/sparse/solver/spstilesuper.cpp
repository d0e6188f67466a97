// Supernodes of the tiled analysis: fundamental supernodes of the postordered
// elimination tree, relaxed amalgamation, the chain merge of small subtrees
// for the tiled layout, and the supernodes' pointers and row-index lists.
#include <algorithm>
#include <cmath>

#include "sparse/solver/spstile.h"

namespace omb {
namespace {

// Groups the columns of a postordered elimination tree into supernodes and sizes their storage.
// Fundamental supernodes are cut first, then merged with their parents where few zeros result, and
// for the tiled layout small subtrees may be merged as well. These passes rewrite xsup and the row
// counts in place, so derive must run again after renumbering to rebuild the column map, parents
// and flops. Layout, pointers and row lists follow from the final counts. The scratch arrays are
// slices of one caller buffer of 7(n + 1) entries.
struct Scratch {
  int32_t* child;
  int32_t* count;  // c: rows of the supernode's first column, diagonal included
  int32_t* width;
  int32_t* zeros;
  int32_t* rep;
  int32_t* below;  // descendant supernodes
  int32_t* mark;
};

// Column -> supernode, the flop measure, the value total (untiled sum c w)
// and the supernode parents from the column tree.
void derive(const int32_t* parent, SpsTileFactor* f, const Scratch& s) {
  const int32_t ns = f->nsuper;
  double flops = 0.0, values = 0.0;
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t w = f->xsup[k + 1] - f->xsup[k];
    const int32_t c = s.count[k];
    for (int32_t j = f->xsup[k]; j < f->xsup[k + 1]; ++j) f->colsup[j] = k;
    for (int32_t i = 0; i < w; ++i) flops += static_cast<double>(c - i) * (c - i - 1);
    values += static_cast<double>(c) * w;
  }
  // A second pass, because a parent supernode comes later and its columns must already be mapped.
  // The last supernode ends at the last column of the postorder, so it is a root.
  for (int32_t k = 0; k < ns; ++k) {
    const int32_t p = k + 1 < ns ? parent[f->xsup[k + 1] - 1] : -1;
    f->sparent[k] = p < 0 ? -1 : f->colsup[p];
  }
  f->flops = flops;
  f->valuetotal = static_cast<int64_t>(values);
}

// Wider supernodes tolerate a smaller share of zeros. With width 10, 100 zeros and total 120 the
// ratio is 0.83: the variant merges because 100 < 128, the other rule refuses.
bool merges(int32_t width, int32_t zeros, int32_t total, bool variant) {
  const double ratio = static_cast<double>(zeros) / total;
  if (width <= 4 || ratio < 0.005) return true;
  if (width <= 16) return variant ? zeros < 128 || ratio < 0.1 : ratio < 0.8;
  if (width <= 48) return ratio < 0.1;
  return total < 25000000 && ratio < 0.05;
}

}  // namespace

int32_t spstilesupernodes(const SpsSolver* handle, const SpsPattern* first, const int32_t* parent, const int32_t* cc,
                          SpsTileFactor* f, SpsTileWork* work, int32_t* scratch) {
  const int32_t n = f->n;
  const bool variant = f->variant != 0;
  const int32_t o1 = handle->ordclass;
  Scratch s{scratch, scratch + (n + 1), scratch + 2 * (n + 1), scratch + 3 * (n + 1), scratch + 4 * (n + 1),
            scratch + 5 * (n + 1), scratch + 6 * (n + 1)};

  // ---- 1 and 2. fundamental supernodes
  std::fill(s.child, s.child + n, 0);
  for (int32_t i = 0; i + 1 < n; ++i)
    if (parent[i] >= 0) ++s.child[parent[i]];
  int32_t ns = 0;
  for (int32_t j = 0; j < n; ++j) {
    // In a postorder an only child of j is j - 1, so these two tests suffice: column j - 1 then
    // has exactly the rows of j plus its own diagonal.
    if (j > 0 && s.child[j] == 1 && cc[j] == cc[j - 1] - 1) continue;
    f->xsup[ns] = j;
    s.count[ns] = cc[j];
    ++ns;
  }
  f->xsup[ns] = n;
  f->nsuper = ns;
  derive(parent, f, s);

  // ---- 3. relaxed amalgamation of each supernode with its successor, its parent
  for (int32_t k = 0; k < ns; ++k) s.width[k] = f->xsup[k + 1] - f->xsup[k];
  if (ns > 0) s.zeros[ns - 1] = 0, s.rep[ns - 1] = -1;
  // Runs downwards so that the parent's group is settled before its child is tried. A merged group
  // is represented by its lowest supernode, and rep is -1 on survivors.
  for (int32_t k = ns - 2; k >= 0; --k) {
    s.rep[k] = -1;
    if (f->sparent[k] == -1) {
      s.zeros[k] = 0;
      continue;
    }
    int32_t r = f->sparent[k];
    while (s.rep[r] != -1) r = s.rep[r];
    for (int32_t x = f->sparent[k]; s.rep[x] != -1;) {
      const int32_t next = s.rep[x];
      s.rep[x] = r;
      x = next;
    }
    // Only the group starting right after k can join it, since a supernode must stay a contiguous
    // run of columns.
    if (r != k + 1) {
      s.zeros[k] = 0;
      continue;
    }
    const int32_t merged = s.width[k] + s.count[k + 1];
    // Zeros gained by padding k's columns to the merged rows. With width 1 and count 3 before a
    // parent of width 2 and count 4, merged is 5, added 2 and total 3 + 2 * 3 = 9.
    const int32_t added = (merged - s.count[k]) * s.width[k];
    const int32_t width = s.width[k] + s.width[k + 1];
    int32_t zeros = 0;
    if (added != 0) {
      zeros = added + s.zeros[k + 1];
      const int32_t total = (width - 1) * width / 2 + (s.count[k + 1] - s.width[k + 1]) * width;
      if (!merges(width, zeros, total, variant)) {
        s.zeros[k] = 0;
        continue;
      }
    }
    s.rep[k + 1] = k;
    s.zeros[k] = zeros;
    s.width[k] = width;
    s.count[k] = merged;
  }
  int32_t kept = 0;
  for (int32_t k = 0; k < ns; ++k) {
    if (s.rep[k] != -1) continue;
    f->xsup[kept] = f->xsup[k];
    s.count[kept] = s.count[k];
    ++kept;
  }
  ns = kept;
  f->xsup[ns] = n;
  f->nsuper = ns;

  // ---- 4 and 5. map, flops, parents; the rules
  derive(parent, f, s);
  const double x = first->nnz > 0 ? f->flops / first->nnz : 0.0;
  spsrulethreads(handle, f, variant ? 1 : 0, x);
  if (f->tiled != 0) spsrulelevels(handle, f, variant ? 1 : 0);

  // ---- 6. chain merge: small subtrees become one supernode
  if (f->tiled == 1 && (o1 == 3 || f->nthreads > 1)) {
    // Children precede parents, so one ascending pass completes the descendant counts.
    std::fill(s.below, s.below + ns, 0);
    for (int32_t k = 0; k < ns; ++k)
      if (f->sparent[k] != -1) s.below[f->sparent[k]] += s.below[k] + 1;
    int32_t out = 0;
    // From k, climb while the parent's end stays under 32 columns from k's start: an end 31
    // columns away is taken, 32 is not. The postorder puts everything between k and last below
    // last, so the whole range can be swallowed.
    for (int32_t k = 0; k < ns;) {
      const int32_t from = f->xsup[k];
      int32_t last = k;
      while (f->sparent[last] != -1 && f->xsup[f->sparent[last] + 1] - from < 32) last = f->sparent[last];
      const int32_t count = (f->xsup[last] - from) + s.count[last];
      f->xsup[out] = from;
      s.count[out] = count;
      ++out;
      // Supernodes with descendants are copied unchanged, so the next climb starts at a leaf or at
      // the final supernode.
      for (k = last + 1; k < ns - 1 && s.below[k] > 0; ++k, ++out) {
        f->xsup[out] = f->xsup[k];
        s.count[out] = s.count[k];
      }
    }
    ns = out;
    f->xsup[ns] = n;
    f->nsuper = ns;
    derive(parent, f, s);
  }

  // ---- 7 and 8. layout, index and value pointers
  f->layout = variant ? kSpsTileVariant : kSpsTileSupernodal;
  f->xindex[0] = 0;
  f->xvalue[0] = 0;
  if (f->tiled == 0) {
    f->tile = 0;
  } else {
    spsruleblock(f, variant ? 1 : 0, o1);
  }
  const int64_t b = f->tile;
  double values = 0.0;
  for (int32_t k = 0; k < ns; ++k) {
    const int64_t w = f->xsup[k + 1] - f->xsup[k];
    const int64_t c = s.count[k];
    f->xindex[k + 1] = f->xindex[k] + c;
    if (b == 0) {
      values += static_cast<double>(w) * c;
    } else {
      // Tile columns drop the rows above their diagonal tile: w = 5, c = 7, b = 2 gives 2 * 7 + 2
      // * 5 + 1 * 3 = 27 values instead of 35.
      for (int64_t t = 0; t * b < w; ++t) values += static_cast<double>(std::min(b, w - t * b)) * (c - t * b);
    }
    // The cap keeps the conversion within int64_t; the size check after the loop uses the uncapped
    // sum.
    f->xvalue[k + 1] = static_cast<int64_t>(std::min(values, 9.2e18));
  }
  f->indextotal = f->xindex[ns];
  if (8.0 * values >= 18446744073709551616.0) return kSpsTooLarge;
  f->valuetotal = f->xvalue[ns];

  // ---- 9. row-index lists: own columns, then each row j reached from the
  // columns below it through the supernode tree
  f->rowind = static_cast<int32_t*>(zvpoolalloc(handle->pool, 4 * static_cast<uint64_t>(f->indextotal), 0));
  if (f->rowind == nullptr) return kSpsNoMemory;
  std::fill(s.mark, s.mark + ns, -1);
  for (int32_t k = 0; k < ns; ++k) {
    for (int32_t j = f->xsup[k]; j < f->xsup[k + 1]; ++j) f->rowind[f->xindex[k]++] = j;
    for (int32_t j = f->xsup[k]; j < f->xsup[k + 1]; ++j) {
      s.mark[k] = j;
      for (int32_t e = first->colptr[j]; e < first->colptr[j + 1]; ++e) {
        // A mark equal to j means row j is already listed. The walk has no root test: it ends at
        // k, marked above, so entries of column j must lie in k or its descendants.
        for (int32_t t = f->colsup[first->rowind[e]]; s.mark[t] != j; t = f->sparent[t]) {
          s.mark[t] = j;
          f->rowind[f->xindex[t]++] = j;
        }
      }
    }
  }
  // Filling moved each start to its list's end, which is the next start. Counts 3 and 2 turn 0, 3,
  // 5 into 3, 5, 5, and the shift restores them.
  for (int32_t k = ns; k >= 1; --k) f->xindex[k] = f->xindex[k - 1];
  f->xindex[0] = 0;

  // ---- 10 and 11. the tiled layout's buffers come with its schedule; the
  // variant's untiled buffer here
  if (f->tiled != 0) return kSpsOk;
  int64_t most = 0, measure = 0;
  for (int32_t k = 0; k < ns; ++k) {
    const int64_t w = f->xsup[k + 1] - f->xsup[k];
    const int64_t c = s.count[k];
    most = std::max(most, c - w);
    measure = std::max(measure, c == w ? w * 96 : w * c);
  }
  f->variantmeasure = measure;
  // Tested in double before the integer product, which could overflow. The size is then rounded up
  // to a multiple of 32: most = 10 gives 128.
  if (static_cast<double>(most) * most * 8.0 >= 18446744073709551616.0) return kSpsTooLarge;
  f->buffersize = (most * most + 31) / 32 * 32;
  work->variantword = 96;
  return kSpsOk;
}

}  // namespace omb
