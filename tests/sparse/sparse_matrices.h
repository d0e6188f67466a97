// Generated test matrices and the independent direct solver used as the
// oracle of the sparse LU tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace omb::test {

// A square matrix as coordinate triples, no (row, column) pair twice.
struct Triplets {
  std::string name;
  int32_t n = 0;
  std::vector<int32_t> rows;
  std::vector<int32_t> cols;
  std::vector<double> values;

  void add(int32_t r, int32_t c, double v) {
    rows.push_back(r);
    cols.push_back(c);
    values.push_back(v);
  }
  int32_t nnz() const { return static_cast<int32_t>(values.size()); }
};

// Random sparse matrix: each off-diagonal cell present with probability
// `density`, values uniform in [-1, 1]; a diagonal of magnitude in [0.5, 1.5]
// (with a random sign) so that the matrix is (almost surely) regular but not
// diagonally dominant.  Entry order is shuffled.
inline Triplets randomsparse(int32_t n, double density, uint32_t seed) {
  Triplets m;
  m.name = "random n=" + std::to_string(n) + " seed=" + std::to_string(seed);
  m.n = n;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      if (i == j) {
        double d = 0.5 + coin(gen);
        m.add(i, j, coin(gen) < 0.5 ? -d : d);
      } else if (coin(gen) < density) {
        m.add(i, j, unit(gen));
      }
    }
  }
  std::vector<size_t> order(m.values.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), gen);
  Triplets s = m;
  for (size_t k = 0; k < order.size(); ++k) {
    s.rows[k] = m.rows[order[k]];
    s.cols[k] = m.cols[order[k]];
    s.values[k] = m.values[order[k]];
  }
  return s;
}

// Arrow matrix: a full first row and first column and a diagonal.  A good
// ordering eliminates the head last; eliminating it first fills everything.
inline Triplets arrow(int32_t n, uint32_t seed) {
  Triplets m;
  m.name = "arrow n=" + std::to_string(n);
  m.n = n;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  m.add(0, 0, static_cast<double>(n));
  for (int32_t i = 1; i < n; ++i) {
    m.add(0, i, unit(gen));
    m.add(i, 0, unit(gen));
    m.add(i, i, 2.0 + unit(gen));
  }
  return m;
}

// Upwind finite differences of -Δu + b·∇u on a grid x grid interior mesh
// (5-point stencil, mesh width h = 1/(grid+1)): nonsymmetric, order grid^2.
inline Triplets convdiff(int32_t grid, double bx, double by) {
  Triplets m;
  m.name = "convection-diffusion grid=" + std::to_string(grid);
  m.n = grid * grid;
  const double h = 1.0 / (grid + 1);
  const double cx = bx * h, cy = by * h;
  auto id = [grid](int32_t i, int32_t j) { return i * grid + j; };
  for (int32_t i = 0; i < grid; ++i) {
    for (int32_t j = 0; j < grid; ++j) {
      const int32_t k = id(i, j);
      m.add(k, k, 4.0 + std::fabs(cx) + std::fabs(cy));
      if (j > 0) m.add(k, id(i, j - 1), -1.0 - (cx > 0 ? cx : 0.0));
      if (j + 1 < grid) m.add(k, id(i, j + 1), -1.0 + (cx < 0 ? cx : 0.0));
      if (i > 0) m.add(k, id(i - 1, j), -1.0 - (cy > 0 ? cy : 0.0));
      if (i + 1 < grid) m.add(k, id(i + 1, j), -1.0 + (cy < 0 ? cy : 0.0));
    }
  }
  return m;
}

// A matrix with column singletons, row singletons and a coupled core: an
// upper-triangular lead, a lower-triangular middle and a random core.
inline Triplets withsingletons(int32_t lead, int32_t middle, int32_t core, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Triplets a;
  a.n = lead + middle + core;
  a.name = "singletons " + std::to_string(lead) + "/" + std::to_string(middle) + "/" + std::to_string(core);
  const int32_t t = lead + middle;
  for (int32_t i = 0; i < a.n; ++i) {
    for (int32_t j = 0; j < a.n; ++j) {
      const bool diag = i == j;
      bool present = false;
      if (j < lead) {
        present = i <= j ? (diag || coin(gen) < 0.5) : false;  // column j: rows at or above it
      } else if (j < t) {
        present = i >= j ? (diag || coin(gen) < 0.5) : (i < lead && coin(gen) < 0.3);  // above: lead rows only
      } else {
        present = i < lead ? coin(gen) < 0.3 : (i < t ? false : (diag || coin(gen) < 0.3));
      }
      if (present) a.add(i, j, diag ? 2.0 + unit(gen) : unit(gen));
    }
  }
  return a;
}

// Compressed columns of a coordinate matrix, rows ascending in each column.
struct Columns {
  int32_t n = 0;
  std::vector<int32_t> start, len, rows;
  std::vector<double> values;
  explicit Columns(const Triplets& t) : n(t.n), start(t.n + 1, 0), len(t.n, 0) {
    std::vector<int32_t> order(t.nnz());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return t.cols[a] != t.cols[b] ? t.cols[a] < t.cols[b] : t.rows[a] < t.rows[b];
    });
    for (int32_t k : order) {
      rows.push_back(t.rows[k]);
      values.push_back(t.values[k]);
      ++len[t.cols[k]];
    }
    for (int32_t j = 0; j < n; ++j) start[j + 1] = start[j] + len[j];
  }
  int32_t nnz() const { return static_cast<int32_t>(rows.size()); }
};

// y = A x (transposed: y = A^T x).
inline std::vector<double> multiply(const Triplets& a, const std::vector<double>& x, bool transposed) {
  std::vector<double> y(a.n, 0.0);
  for (int32_t k = 0; k < a.nnz(); ++k) {
    if (transposed) {
      y[a.cols[k]] += a.values[k] * x[a.rows[k]];
    } else {
      y[a.rows[k]] += a.values[k] * x[a.cols[k]];
    }
  }
  return y;
}

inline double maxabs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

// Largest absolute row sum (the same for A and A^T up to the orientation:
// the larger of the two is returned).
inline double normone(const Triplets& a) {
  std::vector<double> rows(a.n, 0.0), cols(a.n, 0.0);
  for (int32_t k = 0; k < a.nnz(); ++k) {
    rows[a.rows[k]] += std::fabs(a.values[k]);
    cols[a.cols[k]] += std::fabs(a.values[k]);
  }
  return std::fmax(maxabs(rows), maxabs(cols));
}

inline std::vector<double> randomvector(int32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = unit(gen);
  return v;
}

// The oracle: solutions and log|det| from an independent multifrontal LU.
struct OracleResult {
  bool ok = false;
  std::vector<double> x;
  double logabsdet = 0.0;
};
OracleResult oraclesolve(const Triplets& a, const std::vector<double>& b, bool transposed);

}  // namespace omb::test
