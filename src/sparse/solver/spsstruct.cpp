// Pattern routines of the analysis: maximum transversal, row renumbering, the
// symmetrised pattern, the graph without its diagonal and its restriction to
// a leading part of an ordering, strictly triangular extraction in a permuted
// numbering, and the postorder of a forest.
#include <cassert>

#include "sparse/solver/spsdirect.h"

namespace omb {

// Depth-first augmenting paths with a cheap-assignment look-ahead.  Passes
// over the unmatched columns repeat while a pass matches something, so a
// structurally singular matrix costs one unproductive pass.
void spsmaxtrans(int32_t n, int32_t m, const int32_t* colptr, const int32_t* rowind, int32_t* match,
                 int32_t* matched, int32_t* work) {
  int32_t* path = work;              // m: columns on the current path
  int32_t* cheap = work + m;         // m: where the look-ahead of a column resumes (-1 done)
  int32_t* stamp = work + 2 * m;     // n: the start column's stamp of the last visit to a row
  int32_t* searchpos = stamp + n;    // m: depth-first position in each column
  int32_t* unmatched = searchpos + m;  // m: columns still without a row
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    match[i] = -1;
    stamp[i] = -1;
  }
  // ---- cheap assignment ---------------------------------------------------
  int32_t nunmatched = 0;
  for (int32_t j = 0; j < m; ++j) {
    cheap[j] = -1;
    bool found = false;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      if (match[rowind[p]] == -1) {
        match[rowind[p]] = j;
        ++count;
        cheap[j] = p + 1 < colptr[j + 1] ? p + 1 : -1;
        found = true;
        break;
      }
    }
    if (!found) unmatched[nunmatched++] = j;
  }
  // ---- augmenting passes --------------------------------------------------
  int32_t currentstamp = 0;
  while (nunmatched > 0) {
    for (int32_t j = 0; j < m; ++j) searchpos[j] = colptr[j];
    int32_t stillunmatched = 0;
    const int32_t before = count;
    for (int32_t u = 0; u < nunmatched; ++u) {
      const int32_t start = unmatched[u];
      const int32_t mystamp = currentstamp++;
      int32_t depth = 0;
      int32_t column = start;
      int32_t freerow = -1;
      while (true) {
        // Look-ahead for a free row in the rest of the column.
        if (cheap[column] != -1) {
          for (int32_t p = cheap[column]; p < colptr[column + 1]; ++p) {
            if (match[rowind[p]] == -1) {
              freerow = p;
              break;
            }
          }
          if (freerow != -1) break;
          cheap[column] = -1;
        }
        // Depth step over a row not yet visited from this start.
        int32_t next = -1;
        while (searchpos[column] < colptr[column + 1]) {
          const int32_t row = rowind[searchpos[column]++];
          if (stamp[row] < mystamp) {
            stamp[row] = mystamp;
            next = row;
            break;
          }
        }
        if (next != -1) {
          path[depth++] = column;
          column = match[next];
          continue;
        }
        if (depth == 0) break;
        column = path[--depth];
      }
      if (freerow == -1) {
        unmatched[stillunmatched++] = start;
        continue;
      }
      // Augment: the free row goes to the current column, and every column on
      // the path takes the row its search last stepped over.
      cheap[column] = freerow + 1 < colptr[column + 1] ? freerow + 1 : -1;
      match[rowind[freerow]] = column;
      ++count;
      for (int32_t d = depth - 1; d >= 0; --d) {
        const int32_t pathcolumn = path[d];
        match[rowind[searchpos[pathcolumn] - 1]] = pathcolumn;
      }
    }
    nunmatched = stillunmatched;
    if (count == before) break;
  }
  *matched = count;
}

void spsrowrenum(int32_t n, const int32_t* colptr, int32_t* rowind, const int32_t* map) {
  if (n <= 0) return;
  for (int32_t p = colptr[0]; p < colptr[n]; ++p) rowind[p] = map[rowind[p]];
}

void spssympattern(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* outptr,
                   int32_t* outind, int32_t* workptr, int32_t* workind, int32_t* marker) {
  if (n <= 0) {
    outptr[0] = 0;
    return;
  }
  // ---- transpose: the columns of every row in increasing order ------------
  for (int32_t i = 0; i <= n; ++i) workptr[i] = 0;
  for (int32_t p = colptr[0]; p < colptr[n]; ++p) ++workptr[rowind[p] + 1];
  for (int32_t i = 0; i < n; ++i) workptr[i + 1] += workptr[i];
  for (int32_t i = 0; i < n; ++i) marker[i] = workptr[i];
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) workind[marker[rowind[p]]++] = j;
  }
  // ---- merge column j with row j, without the diagonal or repeats ---------
  for (int32_t i = 0; i < n; ++i) marker[i] = -1;
  int32_t count = 0;
  outptr[0] = 0;
  for (int32_t j = 0; j < n; ++j) {
    marker[j] = j;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t i = rowind[p];
      if (marker[i] != j) {
        marker[i] = j;
        outind[count++] = i;
      }
    }
    for (int32_t p = workptr[j]; p < workptr[j + 1]; ++p) {
      const int32_t i = workind[p];
      if (marker[i] != j) {
        marker[i] = j;
        outind[count++] = i;
      }
    }
    outptr[j + 1] = count;
  }
}

void spsgraphnodiag(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* outptr,
                    int32_t* outind) {
  for (int32_t j = 0; j <= n; ++j) outptr[j] = colptr[j] - j;
  for (int32_t j = 0; j < n; ++j) {
    int32_t q = outptr[j];
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      if (rowind[p] != j) outind[q++] = rowind[p];
    }
  }
}

int32_t spsgraphrelabel(int32_t n, int32_t bound, int32_t* colptr, int32_t* rowind, const int32_t* map) {
  if (n < 1) {
    colptr[0] = 0;
    return 0;
  }
  int32_t write = 0;
  int32_t kept = 0;
  int32_t start = colptr[0];
  for (int32_t j = 0; j < n; ++j) {
    const int32_t end = colptr[j + 1];  // read before slot j + 1 can be overwritten
    if (map[j] < bound) {
      colptr[kept++] = write;
      for (int32_t p = start; p < end; ++p) {
        const int32_t label = map[rowind[p]];
        if (label < bound) rowind[write++] = label;
      }
    }
    start = end;
  }
  colptr[kept] = write;
  return 0;
}

void spspermlower(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t mode, SpsPattern* upper,
                  SpsPattern* lower, const int32_t* perm, const int32_t* iperm) {
  if (mode != 0 && mode != 1) return;
  if (n < 1) {
    upper->nnz = 0;
    if (mode == 1) lower->nnz = 0;
    return;
  }
  int32_t nup = 0;
  int32_t nlow = 0;
  upper->colptr[0] = 0;
  if (mode == 1) lower->colptr[0] = 0;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t old = perm[j];
    for (int32_t p = colptr[old]; p < colptr[old + 1]; ++p) {
      const int32_t v = iperm[rowind[p]];
      if (v < j) {
        upper->rowind[nup++] = v;
      } else if (v > j && mode == 1) {
        lower->rowind[nlow++] = v;
      }
    }
    upper->colptr[j + 1] = nup;
    if (mode == 1) lower->colptr[j + 1] = nlow;
  }
  upper->nnz = nup;
  if (mode == 1) lower->nnz = nlow;
}

void spspostorder(int32_t nroots, const int32_t* roots, int32_t* firstchild, const int32_t* nextsibling,
                  int32_t* post, int32_t* stack) {
  int32_t k = 0;
  for (int32_t r = 0; r < nroots; ++r) {
    int32_t top = 0;
    stack[top++] = roots[r];
    while (top > 0) {
      const int32_t node = stack[top - 1];
      const int32_t child = firstchild[node];
      if (child != -1) {
        firstchild[node] = nextsibling[child];
        stack[top++] = child;
      } else {
        --top;
        post[k++] = node;
      }
    }
  }
}

}  // namespace omb
