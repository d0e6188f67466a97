// Ordering time and fill of the minimum-degree orderings against two
// independent orderings (an approximate-minimum-degree ordering and a
// multilevel nested dissection) on generated grids and random graphs.  The
// counters give the factor's entries (fill) of each ordering; the time is the
// ordering alone.
#include <amd.h>
#include <benchmark/benchmark.h>
#include <metis.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/sparse/order_graphs.h"
#include "benchutil.h"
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
    case 5: return omb::test::grid2d(1000);
    case 6: return omb::test::grid3d(64);
    default: return omb::test::randomgraph(20000, 6, 5);
  }
}

const SymGraph& graph(int which) {
  static std::vector<SymGraph> cache(7);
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
  static benchutil::HeapPool heap;
  Handle h{&heap.pool, nullptr, kind, method, 1, 0};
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

// Subdomain labels of our k-way partitioning (8 subdomains).
std::vector<int32_t> domains(const SymGraph& g) {
  struct Handle {
    omb::ZvPool* pool;
  };
  static benchutil::HeapPool heap;
  Handle h{&heap.pool};
  const int32_t n = g.n;
  std::vector<int32_t> starts(g.colptr), list(g.rows), labels(n), work(4 * n + 2);
  list.resize(list.size() + list.size() / 5 + n);
  int32_t setaside = 0;
  omb::order::ordkwaydomains(reinterpret_cast<omb::SpsSolver*>(&h), n, starts.data(), list.data(), 8,
                             &setaside, labels.data(), 0.0, -1.0, 0, work.data());
  return labels;
}


// The results our nested dissection, the driver's choice and the subdomain
// labels gave when these figures were first taken.  Work on the speed of the
// orderings must keep them bit for bit; a run that differs is marked as an
// error.
constexpr benchutil::Recorded kRecorded[] = {
    {0, 5, 0x037608482cbb9d89}, {1, 5, 0xe5c673709b5005b9}, {2, 5, 0xcefc87145aa7a329},
    {3, 5, 0x63afccb6e65a8fad}, {4, 5, 0x5000d0f313414fd9}, {5, 5, 0x2901808109cb4851},
    {6, 5, 0x51d5fef55c14d699}, {0, 6, 0x334647506376732d}, {1, 6, 0x76ea9475e7409f3d},
    {2, 6, 0xacfdf62806ce0139}, {3, 6, 0x9391adf745c69a15}, {4, 6, 0x53ace8e2d81b416d},
    {0, 7, 0x3a65c5ca1c3d25b5}, {1, 7, 0x5ba3d7bfaf29c4e6}, {2, 7, 0x673c55334cdba3cd},
    {3, 7, 0x77d50d100ab93f25}, {4, 7, 0x154a68eaa1c431eb},
};

// method 0..2: ours (fill score with groups, fill score, degree); 3: the
// independent minimum degree; 4: the library's nested dissection; 5: our
// nested dissection through the driver (kind 1); 6: the driver's own choice
// for the solver's kind 7; 7: our subdomain labels (the fill counter then
// means nothing).  The label ends with the hash of the result.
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
      case 7: perm = domains(g); break;
      default: perm = ours(g, method); break;
    }
    benchmark::DoNotOptimize(perm.data());
  }
  benchutil::checkrecorded(state, g.name, kRecorded, state.range(0), method,
                           benchutil::permhash(perm.data(), perm.size()), "the ordering differs from the recorded one");
  if (method != 7) state.counters["fill"] = static_cast<double>(omb::test::choleskyfill(g, perm));
}

BENCHMARK(BM_Ordering)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Unit(benchmark::kMillisecond);
// The large grids, where the coarsening's memory access shows: the
// nested dissections only.
BENCHMARK(BM_Ordering)->ArgsProduct({{5, 6}, {4, 5}})->Unit(benchmark::kMillisecond);

}  // namespace
