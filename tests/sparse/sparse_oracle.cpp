// The oracle of the sparse LU tests: an independent multifrontal LU
// (used only by the tests).
#include <umfpack.h>

#include <cmath>

#include "sparse_matrices.h"

namespace omb::test {

// Factors the matrix once and reads both the solution and the determinant from those factors; ok
// turns true only after every step succeeds, so x may be filled while ok is still false.
OracleResult oraclesolve(const Triplets& a, const std::vector<double>& b, bool transposed) {
  OracleResult result;
  const int n = a.n;
  const int nz = a.nnz();
  std::vector<int> ap(n + 1), ai(nz);
  std::vector<double> ax(nz);
  std::vector<int> ti(a.rows.begin(), a.rows.end()), tj(a.cols.begin(), a.cols.end());
  if (umfpack_di_triplet_to_col(n, n, nz, ti.data(), tj.data(), a.values.data(), ap.data(), ai.data(),
                                ax.data(), nullptr) != UMFPACK_OK) {
    return result;
  }
  void* symbolic = nullptr;
  void* numeric = nullptr;
  if (umfpack_di_symbolic(n, n, ap.data(), ai.data(), ax.data(), &symbolic, nullptr, nullptr) != UMFPACK_OK) {
    return result;
  }
  int status = umfpack_di_numeric(ap.data(), ai.data(), ax.data(), symbolic, &numeric, nullptr, nullptr);
  // Only the numeric factorization needs the symbolic object, so freeing it before the status test
  // covers both outcomes.
  umfpack_di_free_symbolic(&symbolic);
  if (status != UMFPACK_OK) {
    // A singular matrix gives a warning status together with a numeric object, which still has to
    // be freed.
    if (numeric) umfpack_di_free_numeric(&numeric);
    return result;
  }
  result.x.assign(n, 0.0);
  status = umfpack_di_solve(transposed ? UMFPACK_At : UMFPACK_A, ap.data(), ai.data(), ax.data(), result.x.data(),
                            b.data(), numeric, nullptr, nullptr);
  double mantissa = 0.0, exponent = 0.0;
  int detstatus = umfpack_di_get_determinant(&mantissa, &exponent, numeric, nullptr);
  umfpack_di_free_numeric(&numeric);
  if (status != UMFPACK_OK || detstatus != UMFPACK_OK) return result;
  // The determinant comes as mantissa * 10^exponent, which avoids overflow: -250 arrives as -2.5
  // and 2, giving log 2.5 + 2 log 10 = 5.52.
  result.logabsdet = std::log(std::fabs(mantissa)) + exponent * std::log(10.0);
  result.ok = true;
  return result;
}

}  // namespace omb::test
