// Ordering time and fill of the minimum-degree orderings against two
// independent orderings (an approximate-minimum-degree ordering and a
// multilevel nested dissection) on generated grids and random graphs.  The
// counters give the factor's entries (fill) of each ordering; the time is the
// ordering alone.
#include <amd.h>
#include <benchmark/benchmark.h>
#include <metis.h>

#include <cstdlib>
#include <vector>

#include "../tests/sparse/order_graphs.h"
#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace {

using omb::test::SymGraph;

SymGraph makegraph(int which) {
  switch (which) {
    case 0: return omb::test::grid2d(100);
    case 1: return omb::test::grid2d(256);
    case 2: return omb::test::grid3d(20);
    case 3: return omb::test::grid3d(32);
    default: return omb::test::randomgraph(20000, 6, 5);
  }
}

const SymGraph& graph(int which) {
  static std::vector<SymGraph> cache(5);
  if (cache[which].n == 0) cache[which] = makegraph(which);
  return cache[which];
}

// rule 0: fill score with groups (none here), 1: fill score, 2: external degree.
std::vector<int32_t> ours(const SymGraph& g, int rule) {
  const int32_t n = g.n;
  const int64_t nnz = g.colptr[n];
  const int64_t cap = nnz + n + nnz / 5;
  std::vector<int32_t> start(g.colptr), len(n), lists(cap);
  for (int32_t j = 0; j < n; ++j) len[j] = g.colptr[j + 1] - g.colptr[j];
  std::copy(g.rows.begin(), g.rows.end(), lists.begin());
  std::vector<int32_t> size(n), next(n), prev(n), head(n + 1), nelem(n), degree(n), mark(n),
      score(n), order(n);
  if (rule == 0) {
    omb::order::ordamd(n, start.data(), lists.data(), len.data(), cap, nnz, nullptr, size.data(),
                       next.data(), prev.data(), head.data(), nelem.data(), degree.data(),
                       mark.data(), score.data(), order.data(), 1);
  } else if (rule == 1) {
    omb::order::ordminfill(n, start.data(), lists.data(), len.data(), cap, nnz, size.data(),
                           next.data(), prev.data(), head.data(), nelem.data(), degree.data(),
                           mark.data(), score.data(), 0, 1, 1, nullptr);
  } else {
    omb::order::ordmindeg(n, start.data(), lists.data(), len.data(), cap, nnz, size.data(),
                          next.data(), prev.data(), head.data(), nelem.data(), degree.data(),
                          mark.data(), 0, 1, 1, nullptr);
  }
  return prev;
}

std::vector<int32_t> amdorder(const SymGraph& g) {
  std::vector<int32_t> perm(g.n);
  amd_order(g.n, g.colptr.data(), g.rows.data(), perm.data(), nullptr, nullptr);
  return perm;
}

std::vector<int32_t> ndorder(const SymGraph& g) {
  idx_t n = g.n;
  std::vector<idx_t> xadj(g.colptr.begin(), g.colptr.end()), adj(g.rows.begin(), g.rows.end());
  std::vector<idx_t> perm(n), iperm(n);
  METIS_NodeND(&n, xadj.data(), adj.data(), nullptr, nullptr, perm.data(), iperm.data());
  return std::vector<int32_t>(perm.begin(), perm.end());
}

// The ordering driver with the kind and method code given (a handle whose
// first word is a plain heap pool).
std::vector<int32_t> driver(const SymGraph& g, int32_t kind, int32_t method) {
  struct Handle {
    omb::ZvPool* pool;
    void* messages;
    int32_t kind, method, threads;
    uint32_t domain;
  };
  static omb::ZvPool heap = [] {
    omb::ZvPool p{};
    p.alloc = [](omb::ZvPool*, uint64_t bytes, uint32_t) -> void* { return std::malloc(bytes); };
    p.free = [](omb::ZvPool*, void* block) -> omb::ZvStatus {
      std::free(block);
      return omb::ZvStatus{};
    };
    return p;
  }();
  Handle h{&heap, nullptr, kind, method, 1, 0};
  const int32_t n = g.n;
  std::vector<int32_t> starts(g.colptr), list(g.rows), perm(n), inv(n), work(8 * n + 2);
  const int32_t capacity = static_cast<int32_t>(list.size() + list.size() / 5) + n;
  list.resize(capacity);
  int32_t setaside = 0;
  omb::order::ordselect(reinterpret_cast<omb::SpsSolver*>(&h), n, starts.data(), list.data(),
                        capacity, nullptr, 0, perm.data(), inv.data(), &setaside, &method, 0.0, 1,
                        -1.0, nullptr, work.data());
  return perm;
}

// method 0..2: ours (fill score with groups, fill score, degree); 3: the
// independent minimum degree; 4: the library's nested dissection; 5: our
// nested dissection through the driver (kind 1); 6: the driver's own choice
// for the solver's kind 7.
void BM_Ordering(benchmark::State& state) {
  const SymGraph& g = graph(static_cast<int>(state.range(0)));
  const int method = static_cast<int>(state.range(1));
  std::vector<int32_t> perm;
  for (auto _ : state) {
    switch (method) {
      case 3: perm = amdorder(g); break;
      case 4: perm = ndorder(g); break;
      case 5: perm = driver(g, 1, 2); break;
      case 6: perm = driver(g, 7, -1); break;
      default: perm = ours(g, method); break;
    }
    benchmark::DoNotOptimize(perm.data());
  }
  state.SetLabel(g.name);
  state.counters["fill"] = static_cast<double>(omb::test::choleskyfill(g, perm));
}

BENCHMARK(BM_Ordering)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5, 6}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
