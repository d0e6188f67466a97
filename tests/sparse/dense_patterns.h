// Sparsity patterns written out as dense boolean matrices, for tests that
// check the symbolic analysis against a plain elimination.
#pragma once

#include <cstdint>
#include <vector>

namespace omb::test {

using Dense = std::vector<std::vector<char>>;

// The five-point Laplacian pattern of a k-by-k grid, diagonal included.
inline Dense grid2d(int32_t k) {
  Dense a(k * k, std::vector<char>(k * k, 0));
  for (int32_t i = 0; i < k; ++i) {
    for (int32_t j = 0; j < k; ++j) {
      const int32_t v = i * k + j;
      a[v][v] = 1;
      if (j + 1 < k) a[v][v + 1] = a[v + 1][v] = 1;
      if (i + 1 < k) a[v][v + k] = a[v + k][v] = 1;
    }
  }
  return a;
}

}  // namespace omb::test
