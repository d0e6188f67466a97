// The shared sort against std::sort, and the keyed tree's insert and find.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "frame/model.h"

namespace {

// The fixed seed gives the same values for the same n, so both sorts work on identical input.
std::vector<int32_t> randomints(size_t n) {
  std::mt19937 gen(12345);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = static_cast<int32_t>(gen());
  return v;
}

int32_t cmpint(const void* a, const void* b) {
  const int32_t x = *static_cast<const int32_t*>(a);
  const int32_t y = *static_cast<const int32_t*>(b);
  // Comparing instead of returning x - y avoids signed overflow, as with x = -2000000000 and y =
  // 2000000000.
  return x < y ? -1 : (x > y ? 1 : 0);
}

void BM_ombsort(benchmark::State& state) {
  const std::vector<int32_t> source = randomints(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Sorting happens in place, so each iteration needs a fresh unsorted copy; the copy is timed
    // here and in BM_stdsort alike.
    std::vector<int32_t> v = source;
    omb::ombsort(v.data(), v.size(), sizeof(int32_t), cmpint);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_ombsort)->Arg(1000)->Arg(100000);

void BM_stdsort(benchmark::State& state) {
  const std::vector<int32_t> source = randomints(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<int32_t> v = source;
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_stdsort)->Arg(1000)->Arg(100000);

struct Node {
  omb::OmbTreeNode links;
  std::array<int32_t, 4> key;
};

void BM_treeinsertfind(benchmark::State& state) {
  const std::vector<int32_t> keys = randomints(static_cast<size_t>(state.range(0)));
  // Allocated once outside the timing; each iteration starts an empty tree and reuses these nodes.
  std::vector<Node> nodes(keys.size());
  for (auto _ : state) {
    omb::OmbTreeRec tree{nullptr, 16, nullptr};
    for (size_t i = 0; i < keys.size(); ++i) {
      // The key is set before the insert; only its first word varies, so two keys are equal
      // exactly when their random values are.
      nodes[i].key = {keys[i], 0, 0, 0};
      omb::ombtreeopsint4.insert(&tree, &nodes[i]);
    }
    // Lookups start after the last insert, so one iteration times n inserts plus n finds in the
    // full tree.
    for (size_t i = 0; i < keys.size(); ++i) benchmark::DoNotOptimize(omb::ombtreeopsint4.find(&tree, &nodes[i].key));
  }
}
BENCHMARK(BM_treeinsertfind)->Arg(1000)->Arg(100000);

}  // namespace
