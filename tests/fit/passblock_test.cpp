// Block sums of the observation passes: the sums of a pass are formed block
// by block and finished on a fixed binary tree over the block numbers, so any
// dealing of whole blocks to tasks gives the same bits.  The oracle is the
// same tree computed here recursively from each block's partial sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fit/fit.h"
#include "omb_data.h"
#include "omb_model.h"

namespace {

using omb::kObsBlockRows;

constexpr int kWidth = 5;  // doubles per observation, over two spans (4 + 1)

// A thread context with `nsub` sub-tasks whose side records and block
// storage live here; the live accumulator of sub-task j is live[j].
struct BlockModel {
  uint32_t mode = 1;
  omb::OmbRunOptions run{};
  omb::OmbModel model{};
  omb::OmbThreadCtx ctx{};
  omb::FitPassCtx pc{};
  omb::OmbDataDesc desc{};
  omb::OmbObsCursor cursor{};
  uint8_t record[8] = {};
  std::vector<omb::OmbSubTask> subs;
  std::vector<omb::FitPassSub> ps;
  std::vector<std::vector<double>> live, store;
  std::vector<std::vector<omb::FitBlockSpan>> spans;
  std::vector<std::vector<omb::FitBlockNode>> nodes;
  std::vector<omb::FitBlockNode> list;
  omb::FitBlockNode* listptr = nullptr;
  int32_t listcap = 0;

  BlockModel(int nsub, int32_t nodecap) : subs(nsub), ps(nsub), live(nsub), store(nsub), spans(nsub), nodes(nsub) {
    run.runmode = &mode;
    model.runopts = &run;
    ctx.model = &model;
    ctx.subcount = nsub;
    ctx.subtasks = subs.data();
    ctx.passwork = &pc;
    pc.subs = ps.data();
    list.resize(static_cast<size_t>(nsub) * nodecap + 1);
    listptr = list.data();
    listcap = static_cast<int32_t>(list.size());
    pc.blocknodes = &listptr;
    pc.blocknodecap = &listcap;
    desc.obsoff = 0;
    cursor.desc = &desc;
    cursor.curbuf = record;
    for (int j = 0; j < nsub; ++j) {
      subs[j].ctx = &ctx;
      live[j].assign(kWidth, 0.0);
      store[j].assign(static_cast<size_t>(nodecap) * kWidth, 0.0);
      nodes[j].resize(static_cast<size_t>(nodecap));
      spans[j] = {{live[j].data(), 4}, {live[j].data() + 4, 1}};
      omb::FitBlockSums& b = ps[j].blocks;
      b.spans = spans[j].data();
      b.nspans = 2;
      b.spancap = 2;
      b.width = kWidth;
      b.current = -1;
      b.nodes = nodes[j].data();
      b.nodecap = nodecap;
      b.store = store[j].data();
      b.storecap = static_cast<int64_t>(store[j].size());
    }
  }

  // Task j reads the observations `obs` (1-based observation numbers) in
  // order, adding each one's values into its live accumulator as a kernel
  // would, then ends.
  void task(int j, const std::vector<int64_t>& obs, const std::vector<std::vector<double>>& values) {
    for (int64_t o : obs) {
      std::memcpy(record, &o, sizeof o);
      omb::fitblockobs(&subs[j], &cursor);
      for (int k = 0; k < kWidth; ++k) live[j][k] += values[static_cast<size_t>(o - 1)][k];
    }
    omb::fitblockflush(&subs[j]);
  }

  // Pass-end: the tree, then the reduction in increasing sub-task index.
  std::vector<double> reduce() {
    omb::fitblockcombine(&ctx, 0, 0, static_cast<int64_t>(subs.size()));
    std::vector<double> total(kWidth, 0.0);
    for (const auto& l : live)
      for (int k = 0; k < kWidth; ++k) total[k] += l[k];
    return total;
  }
};

// Per-observation values whose sums depend on the order of the additions:
// signs mixed, magnitudes over sixteen decades.
std::vector<std::vector<double>> makevalues(int64_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> decade(-8, 8);
  std::vector<std::vector<double>> v(static_cast<size_t>(n), std::vector<double>(kWidth));
  for (auto& row : v)
    for (double& x : row) x = unit(gen) * std::pow(10.0, decade(gen));
  return v;
}

// The tree computed directly: a block's partial sums from zero in
// observation order; a node is the sum left + right of its children when
// both hold observations, else the one that does.
struct Oracle {
  std::vector<std::vector<double>> leaf;
  std::vector<bool> present;
  bool node(int level, int64_t index, std::vector<double>* out) const {
    if (level == 0) {
      if (index >= static_cast<int64_t>(leaf.size()) || !present[static_cast<size_t>(index)]) return false;
      *out = leaf[static_cast<size_t>(index)];
      return true;
    }
    std::vector<double> l, r;
    const bool hl = node(level - 1, 2 * index, &l), hr = node(level - 1, 2 * index + 1, &r);
    if (hl && hr) {
      for (int k = 0; k < kWidth; ++k) l[k] += r[k];
    }
    if (hl) *out = l;
    if (!hl && hr) *out = r;
    return hl || hr;
  }
};

std::vector<double> oracle(int64_t first, int64_t end, const std::vector<std::vector<double>>& values) {
  Oracle o;
  const int64_t nblocks = (end - 1) / kObsBlockRows + 1;
  o.leaf.assign(static_cast<size_t>(nblocks), std::vector<double>(kWidth, 0.0));
  o.present.assign(static_cast<size_t>(nblocks), false);
  for (int64_t obs = first; obs < end; ++obs) {
    const size_t b = static_cast<size_t>((obs - 1) / kObsBlockRows);
    o.present[b] = true;
    for (int k = 0; k < kWidth; ++k) o.leaf[b][k] += values[static_cast<size_t>(obs - 1)][k];
  }
  int level = 0;
  while ((int64_t{1} << level) < nblocks) ++level;
  std::vector<double> root(kWidth, 0.0), total(kWidth, 0.0);
  o.node(level, 0, &root);
  for (int k = 0; k < kWidth; ++k) total[k] += root[k];
  return total;
}

// Observation numbers [first, end) cut into tasks at the given block numbers
// (cuts[j] is the first block of task j + 1).
std::vector<std::vector<int64_t>> deal(int64_t first, int64_t end, const std::vector<int64_t>& cuts) {
  std::vector<std::vector<int64_t>> tasks(cuts.size() + 1);
  for (int64_t obs = first; obs < end; ++obs) {
    const int64_t b = (obs - 1) / kObsBlockRows;
    size_t j = 0;
    while (j < cuts.size() && b >= cuts[j]) ++j;
    tasks[j].push_back(obs);
  }
  return tasks;
}

bool samebits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(BlockSums, EveryDealingOfWholeBlocksGivesTheTreeBits) {
  struct Case {
    const char* name;
    int64_t first, end;  // observation numbers [first, end)
    std::vector<int64_t> cuts;
  };
  const int64_t n = 41 * kObsBlockRows + 17;  // 42 blocks, the last one partial
  const Case cases[] = {
      {"one task", 1, n + 1, {}},
      {"two halves", 1, n + 1, {21}},
      {"three as dealt", 1, n + 1, {14, 28}},
      {"eight as dealt", 1, n + 1, {6, 11, 16, 21, 27, 32, 37}},
      {"uneven, an empty task", 1, n + 1, {1, 1, 2, 9, 33, 40}},
      {"odd cut points", 1, n + 1, {3, 5, 7, 13, 29, 31, 41}},
      {"a group starting inside a block", 1000, 9000, {}},
      {"that group over five tasks", 1000, 9000, {5, 11, 12, 30}},
      {"that group over eight tasks", 1000, 9000, {4, 8, 12, 16, 20, 24, 28}},
  };
  const auto values = makevalues(n, 20261214);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tasks = deal(c.first, c.end, c.cuts);
    BlockModel m(static_cast<int>(tasks.size()), 32);
    for (size_t j = 0; j < tasks.size(); ++j) m.task(static_cast<int>(j), tasks[j], values);
    const std::vector<double> got = m.reduce();
    const std::vector<double> want = oracle(c.first, c.end, values);
    EXPECT_TRUE(samebits(got, want)) << got[0] << " vs " << want[0];
    // The total sits in the first sub-task; the others add exactly nothing.
    for (size_t j = 1; j < tasks.size(); ++j)
      for (double x : m.live[j]) EXPECT_TRUE(x == 0.0 && std::signbit(x));
  }
}

// The values are such that the order of the additions shows: summing each
// task's observations in one run and the tasks in order (the reduction
// without blocks) gives other bits for some dealings.
TEST(BlockSums, TheValuesShowTheOrderOfAdditions) {
  const int64_t n = 41 * kObsBlockRows + 17;
  const auto values = makevalues(n, 20261214);
  auto pertask = [&](const std::vector<int64_t>& cuts) {
    std::vector<double> total(kWidth, 0.0);
    for (const auto& t : deal(1, n + 1, cuts)) {
      std::vector<double> part(kWidth, 0.0);
      for (int64_t obs : t)
        for (int k = 0; k < kWidth; ++k) part[k] += values[static_cast<size_t>(obs - 1)][k];
      for (int k = 0; k < kWidth; ++k) total[k] += part[k];
    }
    return total;
  };
  const auto one = pertask({}), eight = pertask({6, 11, 16, 21, 27, 32, 37});
  EXPECT_FALSE(samebits(one, eight));
  for (int k = 0; k < kWidth; ++k) EXPECT_NEAR(one[k], eight[k], 1e-6 * std::max(1.0, std::fabs(one[k])));
}

// Observations dealt one by one (blocks split over tasks): the stack runs
// full, and the sums follow task order: the same bits on every run of the
// same dealing, and the right total.
TEST(BlockSums, BlocksSplitOverTasksStillSumDeterministically) {
  const int64_t n = 6 * kObsBlockRows;
  const auto values = makevalues(n, 7);
  auto run = [&]() {
    std::vector<std::vector<int64_t>> tasks(3);
    for (int64_t obs = 1; obs <= n; ++obs) tasks[static_cast<size_t>((obs / 100) % 3)].push_back(obs);
    BlockModel m(3, 3);
    for (size_t j = 0; j < tasks.size(); ++j) m.task(static_cast<int>(j), tasks[j], values);
    return m.reduce();
  };
  const auto a = run(), b = run();
  EXPECT_TRUE(samebits(a, b));
  std::vector<long double> exact(kWidth, 0.0L);
  for (const auto& row : values)
    for (int k = 0; k < kWidth; ++k) exact[k] += row[k];
  for (int k = 0; k < kWidth; ++k)
    EXPECT_NEAR(a[k], static_cast<double>(exact[k]), 1e-6 * std::max(1.0, std::fabs(static_cast<double>(exact[k]))));
}

// Outside a pass that listed accumulators nothing moves.
TEST(BlockSums, NothingListedNothingMoves) {
  BlockModel m(2, 8);
  for (auto& p : m.ps) p.blocks.nspans = 0;
  const auto values = makevalues(3 * kObsBlockRows, 3);
  std::vector<int64_t> obs(3 * kObsBlockRows);
  for (size_t i = 0; i < obs.size(); ++i) obs[i] = static_cast<int64_t>(i) + 1;
  m.task(0, obs, values);
  std::vector<double> want(kWidth, 0.0);
  for (const auto& row : values)
    for (int k = 0; k < kWidth; ++k) want[k] += row[k];
  EXPECT_TRUE(samebits(m.live[0], want));
  EXPECT_EQ(m.ps[0].blocks.nnodes, 0);
  omb::fitblockcombine(&m.ctx, 0, 0, 2);
  EXPECT_TRUE(samebits(m.live[0], want));
}

// Without an observation-number field every observation is in block 0: one
// node per task, added in task order, as sums by sub-task always were.
TEST(BlockSums, NoObservationNumbersSumByTask) {
  BlockModel m(3, 8);
  m.desc.obsoff = -1;
  const auto values = makevalues(900, 11);
  const auto tasks = deal(1, 901, {1, 2});  // 256, 256, 388 observations
  for (size_t j = 0; j < tasks.size(); ++j) m.task(static_cast<int>(j), tasks[j], values);
  std::vector<double> want(kWidth, 0.0);
  std::vector<std::vector<double>> part(3, std::vector<double>(kWidth, 0.0));
  for (size_t j = 0; j < tasks.size(); ++j)
    for (int64_t obs : tasks[j])
      for (int k = 0; k < kWidth; ++k) part[j][k] += values[static_cast<size_t>(obs - 1)][k];
  for (int k = 0; k < kWidth; ++k) want[k] = ((0.0 + part[0][k]) + part[1][k]) + part[2][k];
  EXPECT_TRUE(samebits(m.reduce(), want));
}

}  // namespace
