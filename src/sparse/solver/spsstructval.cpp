// Pattern routines of the structure family that no driver uses: extraction
// of the lower or upper triangle with values in a permuted numbering, the
// fold of a symmetric matrix into its lower triangle, and the
// block-triangular decomposition (strongly connected components).
#include <vector>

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
  // work: visit number (-1 unvisited, n once the node's component is
  // numbered) and low link; startsandstack: component starts from the
  // front, the node stack from the back.
  int32_t* number = work;
  int32_t* low = work + n;
  int32_t* starts = startsandstack;
  int32_t* stackend = startsandstack + n;  // the stack grows down from here
  int32_t stacksize = 0;
  // The search's own path: parent and search position of each node.
  std::vector<int32_t> parent(n > 0 ? n : 1), position(n > 0 ? n : 1);
  int32_t visited = 0;
  int32_t placed = 0;
  int32_t components = 0;
  for (int32_t v = 0; v < n; ++v) number[v] = -1;
  for (int32_t root = 0; root < n; ++root) {
    if (number[root] != -1) continue;
    int32_t node = root;
    parent[root] = -1;
    number[root] = low[root] = visited++;
    position[root] = colptr[root];
    *(stackend - ++stacksize) = root;
    while (node != -1) {
      if (position[node] < colptr[node + 1]) {
        const int32_t next = rowind[position[node]++];
        if (number[next] == -1) {
          parent[next] = node;
          number[next] = low[next] = visited++;
          position[next] = colptr[next];
          *(stackend - ++stacksize) = next;
          node = next;
        } else if (number[next] < n && number[next] < low[node]) {
          low[node] = number[next];  // on the stack: its component is still open
        }
        continue;
      }
      // The node is finished: a root of a component pops its component.
      if (low[node] == number[node]) {
        starts[components++] = placed;
        int32_t member = -1;
        do {
          member = *(stackend - stacksize--);
          number[member] = n;
          order[placed++] = member;
        } while (member != node);
      }
      const int32_t up = parent[node];
      if (up != -1 && low[node] < low[up]) low[up] = low[node];
      node = up;
    }
  }
  *ncomp = components;
  return components;
}

}  // namespace omb
