// The crossproducts accumulator over 4096 rows of p named columns: rows added
// one by one (a vector update per row) against a batch run that buffers
// blocks of rows and adds each block as dot products.  Arguments: p, block
// size (0: no buffering).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchutil.h"
#include "fitstat/fstsscp.h"
#include "zvhost.h"

namespace {

constexpr int kRows = 4096;

// A pool of malloc blocks, freed with it.
struct BenchPool {
  omb::ZvPool pool{};
  std::vector<void*> blocks;
  BenchPool() {
    pool.head.hostdata = this;
    pool.alloc = [](omb::ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      void* b = std::calloc(1, bytes);
      static_cast<BenchPool*>(p->head.hostdata)->blocks.push_back(b);
      return b;
    };
    pool.free = [](omb::ZvPool*, void*) -> omb::ZvStatus { return 0; };
    pool.resize = [](omb::ZvPool*, void*, uint64_t, uint64_t) -> void* { return nullptr; };
  }
  ~BenchPool() {
    for (void* b : blocks) std::free(b);
  }
  BenchPool(const BenchPool&) = delete;
  BenchPool& operator=(const BenchPool&) = delete;
};

struct Feed {
  const std::vector<double>* data = nullptr;
  int p = 0;
  int next = 0;
  std::vector<double> row;
};
Feed* g_feed = nullptr;

int32_t nextrow(omb::FstSscp*) {
  Feed& f = *g_feed;
  if (f.next >= kRows) return 1;
  const double* src = f.data->data() + static_cast<size_t>(f.next) * f.p;
  std::copy(src, src + f.p, f.row.begin());
  ++f.next;
  return 0;
}

void BM_SscpRows(benchmark::State& state) {
  const int p = static_cast<int>(state.range(0));
  const auto block = static_cast<int32_t>(state.range(1));
  std::mt19937 gen(5);
  std::normal_distribution<double> nd;
  std::vector<double> data(static_cast<size_t>(kRows) * p);
  for (double& v : data) v = nd(gen);
  std::vector<std::string> text;
  std::vector<omb::FstColName> names;
  for (int i = 0; i < p; ++i) text.push_back(benchutil::joined("c", std::to_string(i)));
  for (const std::string& s : text) names.push_back({0, static_cast<int16_t>(s.size()), s.data()});
  BenchPool pool;
  omb::FstSscp* acc = omb::fstsscpnew(&pool.pool, names.data(), p, nullptr, 1);
  Feed feed{&data, p, 0, std::vector<double>(static_cast<size_t>(p))};
  g_feed = &feed;
  acc->valuesrc = feed.row.data();
  acc->nextobs = nextrow;
  acc->blocksize = block;
  for (auto _ : state) {
    omb::fstsscpreset(acc, omb::kFstResetFull);
    feed.next = 0;
    omb::fstsscprun(acc);
    benchmark::DoNotOptimize(acc->matrix[0]);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SscpRows)->ArgsProduct({{8, 32}, {0, 64}});

}  // namespace
