// Plain symbolic Cholesky on sets, for the tests of the tiled analysis: the
// factor structure of a symmetric pattern, a postorder of its elimination
// tree, and a few generated patterns.
#pragma once

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spssolver.h"
#include "sparse/solver/spstile.h"

namespace omb::test {

// A test with the host installed, a pool and a solver handle on it; `before_`
// is the pool's block count once the handle is made.
class TileSolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = ombhost::hosttable();
    previous_ = ombhost();
    ombsethost(host_);
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(host_, kEmpty, nullptr, nullptr);
    ASSERT_NE(nullptr, pool_);
    int32_t status = 0;
    handle_ = spssolvernew(pool_, nullptr, &status);
    ASSERT_NE(nullptr, handle_);
    before_ = ombhost::hostpoolblocks(pool_);
  }
  void TearDown() override {
    ombhost::hostfailallocations(0, 0);
    spssolverfree(&handle_);
    zvrelease(pool_);
    ombsethost(previous_);
  }
  ZvHost* host_ = nullptr;
  ZvHost* previous_ = nullptr;
  ZvPool* pool_ = nullptr;
  SpsSolver* handle_ = nullptr;
  int64_t before_ = 0;
};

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

// A pool on malloc that refuses its k-th allocation (counted from 0) and
// counts the calls; blocks go when the pool goes.
struct TilePool {
  ZvPool pool{};
  std::vector<void*> blocks;
  int64_t refuse = -1, calls = 0;
  TilePool() {
    pool.alloc = [](ZvPool* p, uint64_t bytes, uint32_t flags) -> void* {
      auto* self = reinterpret_cast<TilePool*>(p);
      if (self->calls++ == self->refuse) return nullptr;
      const size_t size = std::max<uint64_t>(bytes, 1);
      void* block = (flags & kZvZeroFill) != 0 ? std::calloc(size, 1) : std::malloc(size);
      self->blocks.push_back(block);
      return block;
    };
    pool.free = [](ZvPool*, void*) -> ZvStatus { return kZvOk; };
  }
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;
  ~TilePool() {
    for (void* b : blocks) std::free(b);
  }
};

struct TileSupernodes {
  int32_t code = -1;
  SpsTileFactor f{};
  std::vector<int32_t> sparent, xsup, colsup;
  std::vector<int64_t> xindex, xvalue;
};

// Runs the supernodes on a postordered pattern with the given handle options
// and record measures.
inline TileSupernodes tilesupernodes(const Structure& lower, int32_t threads, int32_t o1, double entries, double countmeasure, ZvPool* pool,
           const Structure& factor) {
  const int32_t n = static_cast<int32_t>(lower.size());
  TileSupernodes r;
  r.sparent.assign(n + 1, -9);
  r.xsup.assign(n + 1, -9);
  r.colsup.assign(n + 1, -9);
  r.xindex.assign(n + 1, -9);
  r.xvalue.assign(n + 1, -9);
  r.f.n = n;
  r.f.sparent = r.sparent.data();
  r.f.xsup = r.xsup.data();
  r.f.colsup = r.colsup.data();
  r.f.xindex = r.xindex.data();
  r.f.xvalue = r.xvalue.data();
  r.f.entries = entries;
  r.f.countmeasure = countmeasure;
  // The first pattern: for each column j, the columns i < j of row j.
  std::vector<int32_t> ptr{0}, ind;
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < j; ++i)
      if (lower[i].count(j)) ind.push_back(i);
    ptr.push_back(static_cast<int32_t>(ind.size()));
  }
  SpsPattern first{n, static_cast<int32_t>(ind.size()), ptr.data(), ind.data(), nullptr};
  std::vector<int32_t> parent(n), cc(n);
  for (int32_t j = 0; j < n; ++j) {
    parent[j] = factor[j].empty() ? -1 : *factor[j].begin();
    cc[j] = 1 + static_cast<int32_t>(factor[j].size());
  }
  SpsSolver h{};
  h.pool = pool;
  h.threads = threads;
  h.ordclass = o1;
  SpsTileWork w{};
  std::vector<int32_t> scratch(7 * n + 7, -9);
  r.code = spstilesupernodes(&h, &first, parent.data(), cc.data(), &r.f, &w, scratch.data());
  return r;
}

}  // namespace omb::test
