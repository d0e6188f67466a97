// Generated symmetric graphs and the independent fill count used by the
// ordering tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace omb::test {

// A symmetric pattern without diagonal in compressed columns.
struct SymGraph {
  std::string name;
  int32_t n = 0;
  std::vector<int32_t> colptr;
  std::vector<int32_t> rows;
};

inline SymGraph fromedges(std::string name, int32_t n, const std::set<std::pair<int32_t, int32_t>>& edges) {
  std::vector<std::vector<int32_t>> adj(n);
  for (auto [a, b] : edges) {
    if (a == b) continue;
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  SymGraph g;
  g.name = std::move(name);
  g.n = n;
  g.colptr.push_back(0);
  for (int32_t j = 0; j < n; ++j) {
    std::sort(adj[j].begin(), adj[j].end());
    adj[j].erase(std::unique(adj[j].begin(), adj[j].end()), adj[j].end());
    g.rows.insert(g.rows.end(), adj[j].begin(), adj[j].end());
    g.colptr.push_back(static_cast<int32_t>(g.rows.size()));
  }
  return g;
}

inline SymGraph grid2d(int32_t k) {
  std::set<std::pair<int32_t, int32_t>> e;
  auto id = [k](int32_t x, int32_t y) { return x + k * y; };
  for (int32_t y = 0; y < k; ++y)
    for (int32_t x = 0; x < k; ++x) {
      if (x + 1 < k) e.insert({id(x, y), id(x + 1, y)});
      if (y + 1 < k) e.insert({id(x, y), id(x, y + 1)});
    }
  return fromedges("grid " + std::to_string(k) + "^2", k * k, e);
}

inline SymGraph grid3d(int32_t k) {
  std::set<std::pair<int32_t, int32_t>> e;
  auto id = [k](int32_t x, int32_t y, int32_t z) { return x + k * (y + k * z); };
  for (int32_t z = 0; z < k; ++z)
    for (int32_t y = 0; y < k; ++y)
      for (int32_t x = 0; x < k; ++x) {
        if (x + 1 < k) e.insert({id(x, y, z), id(x + 1, y, z)});
        if (y + 1 < k) e.insert({id(x, y, z), id(x, y + 1, z)});
        if (z + 1 < k) e.insert({id(x, y, z), id(x, y, z + 1)});
      }
  return fromedges("grid " + std::to_string(k) + "^3", k * k * k, e);
}

// Random graph: each vertex joined to `per` others, half of them near it (a
// banded part, as in discretised models) and half anywhere.
inline SymGraph randomgraph(int32_t n, int32_t per, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> any(0, n - 1);
  std::uniform_int_distribution<int32_t> near(-20, 20);
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < per; ++k) {
      int32_t j = k % 2 == 0 ? std::clamp(i + near(gen), 0, n - 1) : any(gen);
      if (j != i) e.insert({std::min(i, j), std::max(i, j)});
    }
  return fromedges("random n=" + std::to_string(n) + " seed=" + std::to_string(seed), n, e);
}

// Number of entries of the Cholesky factor L (diagonal included) of the
// pattern with the diagonal, in the order perm (perm[k] = vertex at k): the
// elimination tree by path compression, then each row's subtree walked.
inline int64_t choleskyfill(const SymGraph& g, const std::vector<int32_t>& perm) {
  const int32_t n = g.n;
  std::vector<int32_t> inv(n);
  for (int32_t k = 0; k < n; ++k) inv[perm[k]] = k;
  // Column k of the permuted matrix: the positions of vertex perm[k]'s neighbours.
  std::vector<int32_t> parent(n, -1), ancestor(n, -1);
  for (int32_t k = 0; k < n; ++k) {
    int32_t v = perm[k];
    for (int32_t p = g.colptr[v]; p < g.colptr[v + 1]; ++p) {
      int32_t i = inv[g.rows[p]];
      if (i >= k) continue;
      // Walk from i towards the root, compressing onto k.
      while (i != -1 && i < k) {
        int32_t up = ancestor[i];
        ancestor[i] = k;
        if (up == -1) parent[i] = k;
        i = up;
      }
    }
  }
  int64_t count = n;
  std::vector<int32_t> flag(n, -1);
  for (int32_t k = 0; k < n; ++k) {
    flag[k] = k;
    int32_t v = perm[k];
    for (int32_t p = g.colptr[v]; p < g.colptr[v + 1]; ++p) {
      int32_t i = inv[g.rows[p]];
      if (i >= k) continue;
      for (; flag[i] != k; i = parent[i]) {
        ++count;
        flag[i] = k;
      }
    }
  }
  return count;
}

}  // namespace omb::test
