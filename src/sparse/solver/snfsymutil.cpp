// Symmetric sparse matrices held by one triangle in compressed columns: the
// infinity norm from the lower triangle, expansion to full storage, scatter
// into dense or packed storage, splitting off the diagonal, and the product
// with a vector in the split form.
#include <cmath>

#include "sparse/solver/snf.h"

namespace omb {

// rowsum needs n entries and no clearing. For the matrix with rows (2, -1) and (-1, 3): rowsum[1]
// starts at 3, column 0 raises it to 4 and sets rowsum[0] to 3, so the norm is 4.
double snfsyminfnorm(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, double* rowsum) {
  if (n < 1) return 0.0;
  rowsum[n - 1] = colptr[n] > colptr[n - 1] ? std::fabs(values[colptr[n - 1]]) : 0.0;
  // Columns from the last to the first: each row sum is first set by its
  // own column and only then increased by the columns left of it.
  for (int32_t j = n - 2; j >= 0; --j) {
    double sum = 0.0;
    for (int32_t p = colptr[j + 1] - 1; p >= colptr[j]; --p) {
      const double v = std::fabs(values[p]);
      sum += v;
      // An off-diagonal entry also stands for its mirror image, so it counts in row rowind[p] as
      // well as in row j.
      if (rowind[p] != j) rowsum[rowind[p]] += v;
    }
    rowsum[j] = sum;
  }
  double largest = 0.0;
  for (int32_t i = 0; i < n; ++i) largest = rowsum[i] > largest ? rowsum[i] : largest;
  return largest;
}

// Accepts either triangle; with sorted columns the output columns are sorted too. The three arrays
// share one pool block that starts at *newval, so that is the pointer to free. count is scratch of
// n entries.
int32_t snfsymfull(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, int32_t** newptr,
                   int32_t** newind, double** newval, int32_t* count, ZvPool* pool) {
  if (n < 0) return kSpsNoMemory;
  for (int32_t j = 0; j < n; ++j) count[j] = colptr[j + 1] - colptr[j];
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      if (rowind[p] != j) ++count[rowind[p]];
    }
  }
  // Summed in double so that the size test cannot overflow. For n = 2 and 4 full entries: 12 + 48
  // = 60 bytes, with values at 0, indices at 32 and pointers at 48.
  double total = 0.0;
  for (int32_t j = 0; j < n; ++j) total += count[j];
  const double bytes = (static_cast<double>(n) + 1.0) * 4.0 + 12.0 * total;
  if (bytes > 2147483647.0) return kSpsNoMemory;
  auto* block = static_cast<uint8_t*>(zvpoolalloc(pool, static_cast<uint64_t>(bytes), 0));
  if (block == nullptr) return kSpsNoMemory;
  const auto entries = static_cast<int64_t>(total);
  auto* val = reinterpret_cast<double*>(block);
  auto* ind = reinterpret_cast<int32_t*>(block + 8 * entries);
  auto* ptr = reinterpret_cast<int32_t*>(block + 12 * entries);
  ptr[0] = 0;
  for (int32_t j = 0; j < n; ++j) {
    ptr[j + 1] = ptr[j] + count[j];
    // From here count[j] is the next free position of column j.
    count[j] = ptr[j];
  }
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t i = rowind[p];
      ind[count[j]] = i;
      val[count[j]++] = values[p];
      if (i != j) {
        ind[count[i]] = j;
        val[count[i]++] = values[p];
      }
    }
  }
  *newptr = ptr;
  *newind = ind;
  *newval = val;
  return kSpsOk;
}

// Writes only the lower triangle of a column-major n by n array; what lies above the diagonal
// keeps its old content.
void snflowertodense(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, double* dense) {
  for (int32_t j = 0; j < n; ++j) {
    double* column = dense + static_cast<int64_t>(j) * n;
    for (int32_t i = j; i < n; ++i) column[i] = 0.0;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      if (rowind[p] >= j) column[rowind[p]] = values[p];
    }
  }
}

void snfuppertopacked(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, double* packed) {
  for (int32_t j = 0; j < n; ++j) {
    // Column j follows the 1 + 2 + ... + j entries before it: column 3 starts at 6 and fills 6 to
    // 9.
    double* column = packed + static_cast<int64_t>(j) * (j + 1) / 2;
    for (int32_t i = 0; i <= j; ++i) column[i] = 0.0;
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      if (rowind[p] <= j) column[rowind[p]] = values[p];
    }
  }
}

// Works in place and keeps only entries above the diagonal; those below are dropped. A column
// without a diagonal entry gets d[j] = 0.
void snfsplitdiag(int32_t n, int32_t* colptr, int32_t* rowind, double* values, double* d) {
  if (n == 0) colptr[0] = 0;
  if (n < 1) return;
  for (int32_t j = 0; j < n; ++j) d[j] = 0.0;
  int32_t kept = 0;
  int32_t start = colptr[0];
  for (int32_t j = 0; j < n; ++j) {
    // The old end is read before colptr is overwritten and carried over in start. Since kept never
    // passes p, no unread entry is lost.
    const int32_t end = colptr[j + 1];
    colptr[j] = kept;
    for (int32_t p = start; p < end; ++p) {
      const int32_t i = rowind[p];
      if (i == j) {
        d[j] = values[p];
      } else if (i < j) {
        rowind[kept] = i;
        values[kept++] = values[p];
      }
    }
    start = end;
  }
  colptr[n] = kept;
}

// Needs the strict upper triangle that snfsplitdiag leaves, and y apart from x. Each y[i] with i <
// j is already set when column j adds to it, so y needs no clearing.
void snfsymmv(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, const double* d,
              const double* x, double* y) {
  for (int32_t j = 0; j < n; ++j) {
    double t = d[j] * x[j];
    for (int32_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const int32_t i = rowind[p];
      t += x[i] * values[p];
      y[i] += values[p] * x[j];
    }
    y[j] = t;
  }
}

}  // namespace omb
