// The accumulation kernel per observation: mode 'c' of a 3-equation linear
// system (shared intercept, four regressors per equation, three residuals:
// 16 columns), through the screen, the cross-product update and the common
// tail, against a plain loop that forms the same packed cross-products with
// BLAS (dspr).  Items per second are observations; the Ratio benchmark
// reports kernel time / BLAS-loop time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fit/fit.h"
#include "omb_data.h"
#include "omb_model.h"

extern "C" void dspr_(const char* uplo, const int* n, const double* alpha, const double* x, const int* incx,
                      double* ap, size_t);
extern "C" void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
                       const double* a, const int* lda, const double* beta, double* c, const int* ldc, size_t, size_t);

namespace {

constexpr int kCols = 16;
constexpr int kEqs = 3;
constexpr int kObs = 4096;

// A context of one sub-task whose side records live here (no pool needed).
struct KernelModel {
  uint32_t mode = 1;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts counts{0, 0, 1, 1, 1, 1};
  omb::OmbModel model{};
  omb::OmbThreadCtx ctx{};
  omb::OmbSubTask sub{};
  omb::FitThreadAcc acc{};
  omb::OmbTaskRec task{};
  omb::OmbDataDesc desc{};
  omb::OmbObsCursor cursor{};
  void* descs[omb::kDescTableWords] = {};
  omb::FitPassCtx pc{};
  omb::FitPassSub ps{};  // the side record of the one sub-task
  std::vector<double> colvec = std::vector<double>(kCols), row = std::vector<double>(kCols);
  std::vector<double*> colptrs = std::vector<double*>(kCols);  // value addresses, as bound
  std::vector<double> xpx = std::vector<double>(kCols * (kCols + 1) / 2);
  std::vector<double> resxpx = std::vector<double>(kEqs * (kEqs + 1) / 2);
  std::vector<double> data;

  KernelModel() {
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.methodopts = &method;
    layout.counts = &counts;
    model.layout = &layout;
    model.tasks = &task;
    model.ctxs = &ctx;
    desc.cursors = &cursor;
    descs[omb::kDescMain] = &desc;
    model.datadescs = descs;
    ctx.model = ctx.model2 = &model;
    ctx.subcount = 1;
    ctx.subtasks = &sub;
    ctx.accs = &acc;
    omb::FitProblem& p = ctx.problems[omb::kProbMain];
    p.resfns.count = kEqs;
    p.ncols = kCols;
    p.rescolstart = kCols - kEqs;
    ctx.curproblem = &p;
    pc.subs = &ps;
    ctx.passwork = &pc;
    sub.ctx = &ctx;
    sub.curslot = &sub.slots[0];
    for (int c = 0; c < kCols; ++c) colptrs[c] = &colvec[c];
    sub.slots[0].colvec = colptrs.data();
    sub.vec = row.data();
    sub.xpx = xpx.data();
    sub.resxpx = resxpx.data();
    task.passmode = 'c';
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    data.resize(static_cast<size_t>(kObs) * kCols);
    for (int i = 0; i < kObs; ++i) {
      double* r = &data[static_cast<size_t>(i) * kCols];
      r[0] = 1.0;
      for (int c = 1; c < kCols; ++c) r[c] = u(gen);
    }
  }
};

void kernelpass(KernelModel& m) {
  for (int i = 0; i < kObs; ++i) {
    std::memcpy(m.colvec.data(), &m.data[static_cast<size_t>(i) * kCols], sizeof(double) * kCols);
    m.task.weight = 1.0 + (i & 1);
    omb::fitaccum(&m.model, 0);
  }
}

// Block sums around the same kernel, as a pass of the task loop forms them:
// the live accumulators (cross-products, residual cross-products, weight
// sum) move onto the tree at every block boundary, and pass-end finishes the
// tree.  Against BM_FitAccumModeC this is the price of sums that do not
// depend on the number of tasks.
struct BlockState {
  std::vector<omb::FitBlockSpan> spans;
  std::vector<omb::FitBlockNode> nodes, list;
  std::vector<double> store;
  omb::FitBlockNode* listptr = nullptr;
  int32_t listcap = 0;
  omb::OmbDataDesc desc{};
  omb::OmbObsCursor cursor{};
  int64_t obs = 0;

  explicit BlockState(KernelModel& m) {
    spans = {{m.xpx.data(), static_cast<int64_t>(m.xpx.size())},
             {m.resxpx.data(), static_cast<int64_t>(m.resxpx.size())},
             {&m.ps.weightsum, 1}};
    int64_t width = 0;
    for (const auto& s : spans) width += s.count;
    const int32_t cap = 40;
    nodes.resize(cap);
    list.resize(cap);
    store.resize(static_cast<size_t>(cap * width));
    listptr = list.data();
    listcap = cap;
    m.pc.blocknodes = &listptr;
    m.pc.blocknodecap = &listcap;
    omb::FitBlockSums& b = m.ps.blocks;
    b.spans = spans.data();
    b.spancap = static_cast<int32_t>(spans.size());
    b.width = width;
    b.nodes = nodes.data();
    b.nodecap = cap;
    b.store = store.data();
    b.storecap = static_cast<int64_t>(store.size());
    desc.obsoff = 0;
    cursor.desc = &desc;
    cursor.curbuf = reinterpret_cast<uint8_t*>(&obs);
  }
  void begin(KernelModel& m) {
    omb::FitBlockSums& b = m.ps.blocks;
    b.nspans = static_cast<int32_t>(spans.size());
    b.nnodes = 0;
    b.current = -1;
    b.overflow = 0;
  }
};

void blockpass(KernelModel& m, BlockState& st) {
  st.begin(m);
  for (int i = 0; i < kObs; ++i) {
    std::memcpy(m.colvec.data(), &m.data[static_cast<size_t>(i) * kCols], sizeof(double) * kCols);
    m.task.weight = 1.0 + (i & 1);
    st.obs = i + 1;
    omb::fitblockobs(&m.sub, &st.cursor);
    omb::fitaccum(&m.model, 0);
  }
  omb::fitblockflush(&m.sub);
  omb::fitblockcombine(&m.ctx, 0, 0, 1);
}

void blaspass(KernelModel& m, std::vector<double>& ap) {
  const int n = kCols;
  const int one = 1;
  for (int i = 0; i < kObs; ++i) {
    const double w = 1.0 + (i & 1);
    dspr_("U", &n, &w, &m.data[static_cast<size_t>(i) * kCols], &one, ap.data(), 1);
  }
}

// The same cross-products a block of observations at a time (kBlockRows
// rows, as the passes cut them): each row scaled by the square root of its
// weight into the block, then one dsyrk per block into a full matrix.  The
// rate a BLAS-3 accumulation could reach; its sums follow the BLAS kernel's
// order, not the observations'.
constexpr int kBlockRows = 256;
void syrkpass(KernelModel& m, std::vector<double>& block, std::vector<double>& c) {
  const int n = kCols;
  const double one = 1.0;
  for (int first = 0; first < kObs; first += kBlockRows) {
    const int k = std::min(kBlockRows, kObs - first);
    for (int i = 0; i < k; ++i) {
      const double s = std::sqrt(1.0 + ((first + i) & 1));
      const double* row = &m.data[static_cast<size_t>(first + i) * kCols];
      for (int j = 0; j < n; ++j) block[static_cast<size_t>(i) * n + j] = s * row[j];
    }
    dsyrk_("U", "N", &n, &k, &one, block.data(), &n, &one, c.data(), &n, 1, 1);
  }
}

void BM_BlasSyrkBlocks(benchmark::State& state) {
  KernelModel m;
  std::vector<double> block(static_cast<size_t>(kBlockRows) * kCols), c(kCols * kCols);
  for (auto _ : state) {
    syrkpass(m, block, c);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_BlasSyrkBlocks);

// Kernel time / block-dsyrk time on the same observations.
void BM_FitAccumSyrkRatio(benchmark::State& state) {
  KernelModel m;
  std::vector<double> block(static_cast<size_t>(kBlockRows) * kCols), c(kCols * kCols);
  double ours = 0.0, blas = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kernelpass(m);
    auto t1 = std::chrono::steady_clock::now();
    syrkpass(m, block, c);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    blas += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = blas > 0.0 ? ours / blas : 0.0;
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_FitAccumSyrkRatio);

void BM_FitAccumModeC(benchmark::State& state) {
  KernelModel m;
  for (auto _ : state) {
    kernelpass(m);
    benchmark::DoNotOptimize(m.xpx.data());
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_FitAccumModeC);

void BM_FitAccumModeCBlocks(benchmark::State& state) {
  KernelModel m;
  BlockState st(m);
  for (auto _ : state) {
    blockpass(m, st);
    benchmark::DoNotOptimize(m.xpx.data());
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_FitAccumModeCBlocks);

void BM_BlasCrossProducts(benchmark::State& state) {
  KernelModel m;
  std::vector<double> ap(kCols * (kCols + 1) / 2);
  for (auto _ : state) {
    blaspass(m, ap);
    benchmark::DoNotOptimize(ap.data());
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_BlasCrossProducts);

void BM_FitAccumRatio(benchmark::State& state) {
  KernelModel m;
  std::vector<double> ap(kCols * (kCols + 1) / 2);
  double ours = 0.0, blas = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kernelpass(m);
    auto t1 = std::chrono::steady_clock::now();
    blaspass(m, ap);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    blas += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = blas > 0.0 ? ours / blas : 0.0;
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_FitAccumRatio);

}  // namespace
