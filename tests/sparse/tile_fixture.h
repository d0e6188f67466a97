// Plain symbolic Cholesky on sets, for the tests of the tiled analysis: the
// factor structure of a symmetric pattern, a postorder of its elimination
// tree, and a few generated patterns.
#pragma once

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace omb::test {

using Structure = std::vector<std::set<int32_t>>;  // rows below the diagonal, per column

// Symmetric pattern (lower triangle as sets) -> factor structure.
inline Structure symbolic(const Structure& lower) {
  const auto n = static_cast<int32_t>(lower.size());
  Structure l = lower;
  for (int32_t j = 0; j < n; ++j) {
    if (l[j].empty()) continue;
    const int32_t p = *l[j].begin();
    for (int32_t i : l[j])
      if (i != p) l[p].insert(i);
  }
  return l;
}

// A postorder of the pattern's elimination tree (children before parents,
// subtrees contiguous): old column at each new position.
inline std::vector<int32_t> treepostorder(const Structure& lower) {
  const auto n = static_cast<int32_t>(lower.size());
  const Structure l = symbolic(lower);
  std::vector<std::vector<int32_t>> children(n);
  std::vector<int32_t> roots, order;
  for (int32_t j = 0; j < n; ++j) (l[j].empty() ? roots : children[*l[j].begin()]).push_back(j);
  std::function<void(int32_t)> visit = [&](int32_t v) {
    for (int32_t c : children[v]) visit(c);
    order.push_back(v);
  };
  for (int32_t r : roots) visit(r);
  return order;
}

// The pattern renumbered: old column order[k] becomes k.
inline Structure renumbered(const Structure& lower, const std::vector<int32_t>& order) {
  const auto n = static_cast<int32_t>(lower.size());
  std::vector<int32_t> inverse(n);
  for (int32_t k = 0; k < n; ++k) inverse[order[k]] = k;
  Structure out(n);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i : lower[j]) {
      const int32_t a = inverse[i], b = inverse[j];
      out[std::min(a, b)].insert(std::max(a, b));
    }
  return out;
}

inline Structure postordered(const Structure& lower) { return renumbered(lower, treepostorder(lower)); }

inline Structure randomlower(int32_t n, double density, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Structure lower(n);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = j + 1; i < n; ++i)
      if (coin(gen) < density) lower[j].insert(i);
  return lower;
}

// The 5-point Laplacian of a k x k grid (3-D: 7 points on k x k x k).
inline Structure gridlower(int32_t k, bool cube = false) {
  const int32_t n = cube ? k * k * k : k * k;
  Structure lower(n);
  for (int32_t v = 0; v < n; ++v) {
    const int32_t x = v % k, y = (v / k) % k, z = v / (k * k);
    if (x + 1 < k) lower[v].insert(v + 1);
    if (y + 1 < k) lower[v].insert(v + k);
    if (cube && z + 1 < k) lower[v].insert(v + k * k);
  }
  return lower;
}

// An arrow: a banded part of half-width `band` plus `hubs` full last columns.
inline Structure arrowlower(int32_t n, int32_t band, int32_t hubs) {
  Structure lower(n);
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = j + 1; i < n; ++i)
      if (i - j <= band || i >= n - hubs) lower[j].insert(i);
  return lower;
}

inline Structure denselower(int32_t n) { return arrowlower(n, n, 0); }

// The pattern with `hubs` more vertices joined to every vertex.
inline Structure withhubs(Structure lower, int32_t hubs) {
  const auto n = static_cast<int32_t>(lower.size());
  lower.resize(n + hubs);
  for (int32_t j = 0; j < n + hubs; ++j)
    for (int32_t h = std::max(n, j + 1); h < n + hubs; ++h) lower[j].insert(h);
  return lower;
}

}  // namespace omb::test
