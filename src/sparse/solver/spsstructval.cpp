// Pattern routines of the structure family that no driver uses: extraction
// of the lower or upper triangle with values in a permuted numbering, the
// fold of a symmetric matrix into its lower triangle, and the
// block-triangular decomposition (strongly connected components).
#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// Entries of new column j whose new row passes `keep`, with values.
template <class Keep>
int32_t permtriangle(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, SpsPattern* out,
                     const int32_t* perm, const int32_t* iperm, Keep keep) {
  if (n < 1) {
    if (out->colptr != nullptr) out->colptr[0] = 0;
    return out->nnz == 0 ? kSpsOk : kSpsScheduleMismatch;
  }
  int32_t count = 0;
  out->colptr[0] = 0;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t old = perm[j];
    for (int32_t p = colptr[old]; p < colptr[old + 1]; ++p) {
      const int32_t v = iperm[rowind[p]];
      if (!keep(v, j)) continue;
      if (count < out->nnz) {
        out->rowind[count] = v;
        out->values[count] = values[p];
      }
      ++count;
    }
    out->colptr[j + 1] = count;
  }
  return count == out->nnz ? kSpsOk : kSpsScheduleMismatch;
}

}  // namespace

int32_t spspermlowerval(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                        SpsPattern* out, const int32_t* perm, const int32_t* iperm) {
  return permtriangle(n, colptr, rowind, values, out, perm, iperm, [](int32_t v, int32_t j) { return v >= j; });
}

int32_t spspermupperval(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                        SpsPattern* out, const int32_t* perm, const int32_t* iperm) {
  return permtriangle(n, colptr, rowind, values, out, perm, iperm, [](int32_t v, int32_t j) { return v <= j; });
}

void spspermfold(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, const int32_t* iperm,
                 int32_t* outptr, int32_t* outind, double* outval) {
  if (n < 1) {
    outptr[0] = 0;
    return;
  }
  for (int32_t c = 0; c <= n; ++c) outptr[c] = 0;
  // ---- counts, then exclusive prefix sums ------------------------------------------
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t a = iperm[rowind[p]];
      const int32_t b = iperm[j];
      ++outptr[(a < b ? a : b) + 1];
    }
  }
  for (int32_t c = 0; c < n; ++c) outptr[c + 1] += outptr[c];
  // ---- fill, each pointer running to its column's end; then shift back -------------
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t a = iperm[rowind[p]];
      const int32_t b = iperm[j];
      const int32_t col = a < b ? a : b;
      const int32_t at = outptr[col]++;
      outind[at] = a < b ? b : a;
      outval[at] = values[p];
    }
  }
  for (int32_t c = n; c > 0; --c) outptr[c] = outptr[c - 1];
  outptr[0] = 0;
}

int32_t spsblocktri(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* order, int32_t* ncomp,
                    int32_t* startsandstack, int32_t* work) {
  // While the search runs, order[v] is node v's search position and the
  // node stack grows down from the end of startsandstack (the node at stack
  // index p is stack[-1 - p]); the component starts fill it from the front
  // (a component start is written only after its nodes left the stack).
  // work: the low link of each node (-1 unvisited; a stack index while the
  // node is on the stack; n + its final position once its component is
  // numbered), then the parent on the search path.  A node on the stack is
  // the root of its component when the stack slot its low link names holds
  // the node itself: its low link never dropped below its own slot.
  int32_t* low = work;
  int32_t* parent = work + n;
  int32_t* starts = startsandstack;
  int32_t* stack = startsandstack + n;
  int32_t stacksize = 0;
  int32_t placed = 0;
  int32_t components = 0;
  for (int32_t v = 0; v < n; ++v) low[v] = -1;
  auto visit = [&](int32_t v, int32_t from) {
    parent[v] = from;
    low[v] = stacksize;
    order[v] = colptr[v];
    stack[-1 - stacksize++] = v;
  };
  for (int32_t root = 0; root < n; ++root) {
    if (low[root] != -1) continue;
    visit(root, -1);
    int32_t node = root;
    while (node != -1) {
      if (order[node] < colptr[node + 1]) {
        const int32_t next = rowind[order[node]++];
        if (low[next] == -1) {
          visit(next, node);
          node = next;
        } else if (low[next] < n && low[next] < low[node]) {
          low[node] = low[next];  // on the stack: its component is still open
        }
        continue;
      }
      // The node is finished: a root of a component pops its component.
      const int32_t up = parent[node];
      if (stack[-1 - low[node]] == node) {
        // Popped first, then its start recorded: with every node visited
        // and every earlier component a single node, the start's slot is
        // the stack's top slot until the pops free it.
        const int32_t first = placed;
        int32_t member = -1;
        do {
          member = stack[-1 - --stacksize];
          low[member] = n + placed++;
        } while (member != node);
        starts[components++] = first;
      } else if (low[node] < low[up]) {
        low[up] = low[node];
      }
      node = up;
    }
  }
  for (int32_t v = 0; v < n; ++v) order[low[v] - n] = v;
  *ncomp = components;
  return components;
}

}  // namespace omb
