// The accumulation kernel per observation: mode 'c' of a 3-equation linear
// system (shared intercept, four regressors per equation, three residuals:
// 16 columns), through the screen, the held rows' block cross-products and
// the common tail, against a plain loop that forms the same packed
// cross-products with BLAS (dspr), and against dsyrk on blocks of rows.
// Items per second are observations; the Ratio benchmarks report kernel
// time / BLAS time.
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
  // Rows held for the block cross-products, as the pass's side records give them.
  static constexpr int kHeld = 64;
  std::vector<double> held = std::vector<double>(2 * kHeld * (kCols + 4));

  KernelModel() {
    ps.rows.values = held.data();
    ps.rows.scaled = held.data() + kHeld * (kCols + 4);
    ps.rows.ld = kCols + 4;
    ps.rows.cap = kHeld;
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
  // the end of the task: the rows still held go into the sums
  omb::fitblockflush(&m.sub);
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

// The cross-product kernels alone on blocks of kBlockRows rows of n columns
// (n = 16 as above; 47 = the headline system's 14 instruments, 30
// derivatives and 3 residuals, its instrument rows taking 14 columns),
// against dsyrk of the same blocks: kernel time / dsyrk time.  The block
// kernel and the row-at-a-time update it replaces give the same bits.
struct KernelBlocks {
  int n;
  std::vector<double> x, scaled, sqrtw;  // kObs rows of n + 4 columns
  KernelBlocks(int cols) : n(cols) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int ld = n + 4;
    x.assign(static_cast<size_t>(kObs) * ld, 0.0);
    scaled.assign(x.size(), 0.0);
    for (int i = 0; i < kObs; ++i) {
      const double w = 1.0 + (i & 1);
      sqrtw.push_back(std::sqrt(w));
      for (int j = 0; j < n; ++j) {
        x[static_cast<size_t>(i) * ld + j] = j == 0 ? 1.0 : u(gen);
        scaled[static_cast<size_t>(i) * ld + j] = w * x[static_cast<size_t>(i) * ld + j];
      }
    }
  }
};

template <bool kBlock>
void xppass(const KernelBlocks& b, std::vector<double>& a, int cmax) {
  const int ld = b.n + 4;
  for (int first = 0; first < kObs; first += KernelModel::kHeld) {
    const int k = std::min(KernelModel::kHeld, kObs - first);
    const double* x = &b.x[static_cast<size_t>(first) * ld];
    const double* c = &b.scaled[static_cast<size_t>(first) * ld];
    if (kBlock) {
      omb::fitxpblock(a.data(), x, c, ld, k, 0, b.n, cmax);
    } else {
      omb::fitxprows(a.data(), x, c, ld, k, 0, b.n, cmax);
    }
  }
}

void syrkblocks(const KernelBlocks& b, std::vector<double>& block, std::vector<double>& c) {
  const int n = b.n;
  const int ld = n + 4;
  const double one = 1.0;
  for (int first = 0; first < kObs; first += kBlockRows) {
    const int k = std::min(kBlockRows, kObs - first);
    for (int i = 0; i < k; ++i) {
      const double s = b.sqrtw[static_cast<size_t>(first + i)];
      const double* row = &b.x[static_cast<size_t>(first + i) * ld];
      for (int j = 0; j < n; ++j) block[static_cast<size_t>(i) * n + j] = s * row[j];
    }
    dsyrk_("U", "N", &n, &k, &one, block.data(), &n, &one, c.data(), &n, 1, 1);
  }
}

// Arguments: columns n, and the columns of the rows past the instruments
// (n: the whole triangle).
template <bool kBlock>
void BM_FitXpSyrkRatio(benchmark::State& state) {
  const KernelBlocks b(static_cast<int>(state.range(0)));
  const int cmax = static_cast<int>(state.range(1));
  std::vector<double> a(static_cast<size_t>(b.n) * (b.n + 1) / 2);
  std::vector<double> block(static_cast<size_t>(kBlockRows) * b.n), c(static_cast<size_t>(b.n) * b.n);
  double ours = 0.0, blas = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    xppass<kBlock>(b, a, cmax);
    auto t1 = std::chrono::steady_clock::now();
    syrkblocks(b, block, c);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(c.data());
    ours += std::chrono::duration<double>(t1 - t0).count();
    blas += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = blas > 0.0 ? ours / blas : 0.0;
  state.counters["ns_per_obs"] = ours * 1e9 / (static_cast<double>(state.iterations()) * kObs);
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_FitXpSyrkRatio<true>)->Name("BM_FitXpBlockSyrkRatio")->Args({16, 16})->Args({47, 47})->Args({47, 14});
BENCHMARK(BM_FitXpSyrkRatio<false>)->Name("BM_FitXpRowsSyrkRatio")->Args({16, 16})->Args({47, 47})->Args({47, 14});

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
