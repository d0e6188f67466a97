// Stand-ins for the estimation engine's tests: a compiled program that
// answers each symbol's value from a map, and a dense 2 x 2 linear-equation
// solver object over a Jacobian pattern.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include "fit/fit.h"
#include "sparse/solver/spssolver.h"
#include "zvprogram.h"

namespace fittest {

struct ValueProgram {
  omb::ZvProgram table{};
  std::map<const omb::ZvSymbol*, double> values;
  ValueProgram() {
    table.address = [](omb::ZvProgram* p, omb::ZvSymbol* s, void*, int64_t) {
      return &reinterpret_cast<ValueProgram*>(p)->values[s];
    };
  }
};

// Loads the pattern's entry values into a 2 x 2 matrix, factors it by its
// determinant and solves by Cramer's rule.
struct DenseSolver {
  omb::SpsLinSolver head{};
  double values[5] = {};
  double a[4] = {};  // row major
  double det = 0.0;
  const omb::FitPattern* pattern = nullptr;

  static DenseSolver* of(omb::SpsLinSolver* s) { return reinterpret_cast<DenseSolver*>(s); }
  DenseSolver() {
    head.n = 2;
    head.values = values;
    head.load = [](omb::SpsLinSolver* s, const omb::SimPattern*) {
      DenseSolver* d = of(s);
      std::memset(d->a, 0, sizeof d->a);
      for (uint32_t k = 0; k < d->pattern->entries.count; ++k)
        d->a[d->pattern->rowindex[k] * 2 + d->pattern->colindex[k]] += d->values[k];
      return int32_t{0};
    };
    head.factor = [](omb::SpsLinSolver* s) {
      DenseSolver* d = of(s);
      d->det = d->a[0] * d->a[3] - d->a[1] * d->a[2];
      return d->det == 0.0 ? omb::kSpsSingular : omb::kSpsFactored;
    };
    head.solve = [](omb::SpsLinSolver* s, const double* rhs, double* x) {
      DenseSolver* d = of(s);
      const double b0 = rhs[0], b1 = rhs[1];
      x[0] = (d->a[3] * b0 - d->a[1] * b1) / d->det;
      x[1] = (-d->a[2] * b0 + d->a[0] * b1) / d->det;
      return int32_t{0};
    };
    head.logdet = [](omb::SpsLinSolver* s) { return std::log(std::fabs(of(s)->det)); };
  }
};

}  // namespace fittest
