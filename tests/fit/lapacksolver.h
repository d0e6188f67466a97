// A linear-equation solver object of order n on LAPACK's dense LU, for tests
// that need the solver slots answered by an independent factorization: load
// adds the pattern's values into a dense column-major matrix, factor and
// solve are LAPACK's dgetrf and dgetrs, logdet the log of |det| from the LU
// diagonal.  The caller points `pattern` at the Jacobian pattern whose values
// the engine writes into `values` (at most kMaxValues entries).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit/fitarrays.h"
#include "sparse/solver/spssolver.h"

extern "C" void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
extern "C" void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
                        const int* ipiv, double* b, const int* ldb, int* info);

namespace fittest {

struct LapackSolver {
  static constexpr int kMaxValues = 16;
  omb::SpsLinSolver head{};  // first member: the engine's solver pointer is this record's address
  double values[kMaxValues] = {};
  std::vector<double> lu;  // column major
  std::vector<int> ipiv;
  const omb::FitPattern* pattern = nullptr;
  static LapackSolver* of(omb::SpsLinSolver* s) { return reinterpret_cast<LapackSolver*>(s); }
  explicit LapackSolver(int n) : lu(static_cast<size_t>(n * n)), ipiv(static_cast<size_t>(n)) {
    head.n = n;
    head.values = values;
    head.load = [](omb::SpsLinSolver* s, const omb::SimPattern*) {
      LapackSolver* d = of(s);
      std::fill(d->lu.begin(), d->lu.end(), 0.0);
      for (uint32_t k = 0; k < d->pattern->entries.count; ++k)
        d->lu[d->pattern->rowindex[k] + d->pattern->colindex[k] * static_cast<size_t>(s->n)] += d->values[k];
      return int32_t{0};
    };
    head.factor = [](omb::SpsLinSolver* s) {
      LapackSolver* d = of(s);
      int info = 0;
      dgetrf_(&s->n, &s->n, d->lu.data(), &s->n, d->ipiv.data(), &info);
      return info == 0 ? omb::kSpsFactored : omb::kSpsSingular;
    };
    head.solve = [](omb::SpsLinSolver* s, const double* rhs, double* x) {
      LapackSolver* d = of(s);
      if (x != rhs) std::copy(rhs, rhs + s->n, x);
      int one = 1, info = 0;
      dgetrs_("N", &s->n, &one, d->lu.data(), &s->n, d->ipiv.data(), x, &s->n, &info);
      return int32_t{0};
    };
    head.logdet = [](omb::SpsLinSolver* s) {
      LapackSolver* d = of(s);
      double ld = 0.0;
      for (int i = 0; i < s->n; ++i) ld += std::log(std::fabs(d->lu[static_cast<size_t>(i * s->n + i)]));
      return ld;
    };
  }
};

}  // namespace fittest
