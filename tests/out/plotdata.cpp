// The residual-plot data of a stage: the record's header, the rows its
// sub-tasks write to their UTILITY files (a row of missing values for each
// observation rejected in between), the ResidualPlots item, and the files of
// every stage's record kept open until the end of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fit/fit.h"
#include "fitstat/fixture.h"
#include "out/out.h"

namespace {

template <class Fn>
Fn word(void* object, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(object) + 8 * k, 8);
  return reinterpret_cast<Fn>(w);
}
using ReadFn = uint32_t (*)(void* file, void** buffer, uint32_t* bytes, uint32_t* got, uint64_t, const void* ctl);
using SeekFn = uint32_t (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);

// Every row of a plot file, `width` doubles each.
std::vector<std::vector<double>> rows(void* file, size_t width) {
  int64_t pos = 0;
  EXPECT_EQ(word<SeekFn>(file, 20)(file, &pos, 1, 0), 0u);
  std::vector<std::vector<double>> out;
  const uint8_t control[32] = {};
  for (;;) {
    std::vector<double> rec(width);
    void* buf = rec.data();
    uint32_t bytes = static_cast<uint32_t>(8 * width), got = 0;
    if (word<ReadFn>(file, 16)(file, &buf, &bytes, &got, 0, control) != 0) break;
    out.push_back(rec);
  }
  return out;
}

// The rows of a record: its part of sub-task s's file.
std::vector<std::vector<double>> rows(const omb::OutPlotData* plot, int32_t s, size_t width) {
  const auto* record = reinterpret_cast<const omb::OutPlotRecord*>(plot);
  void* file = plot->files[s];
  int64_t pos = record->first[s];
  EXPECT_EQ(word<SeekFn>(file, 20)(file, &pos, 0, 0), 0u);
  const int64_t last = record->last[s];
  std::vector<std::vector<double>> out;
  const uint8_t control[32] = {};
  for (int64_t at = record->first[s]; last < 0 || at < last; at += static_cast<int64_t>(8 * width)) {
    std::vector<double> rec(width);
    void* buf = rec.data();
    uint32_t bytes = static_cast<uint32_t>(8 * width), got = 0;
    if (word<ReadFn>(file, 16)(file, &buf, &bytes, &got, 0, control) != 0) break;
    out.push_back(rec);
  }
  return out;
}

// One thread context with one sub-task and E equations, the temporary-file
// services, a main input whose task counter is the observation number, and
// the observation passes' side record (leverage per equation).
struct PlotModel {
  fsttest::StatModel m{1};
  omb::ZvUtilService* hamo = omb::zvloadservice<omb::ZvUtilService>(ombhost::hosttable(), u"zvhamo", 6);
  omb::ZvFileService* jirt = omb::zvloadservice<omb::ZvFileService>(ombhost::hosttable(), u"zvjirt", 6);
  omb::OmbDataDesc desc{};
  omb::OmbObsCursor cursor{};
  omb::FitPassCtx pass{};
  omb::FitPassSub sub{};
  std::vector<omb::FitPassEq> eqs;
  std::vector<omb::FitEqRec> eqrecs;
  std::vector<omb::FitEqWork> work;
  std::vector<double> row, pred, actual, s;

  explicit PlotModel(int32_t neq) : eqs(neq), eqrecs(neq), work(neq), row(neq), pred(neq), actual(neq) {
    m.instance.zvhamo = hamo;
    m.instance.zvjirt = jirt;
    desc.access = 4;
    desc.fieldoff = -1;
    desc.cursors = &cursor;
    m.descs[omb::kDescMain] = &desc;
    sub.eqs = eqs.data();
    pass.subs = &sub;
    m.ctx.passwork = &pass;
    omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    p.resfns.count = static_cast<uint32_t>(neq);
    p.eqrecs = eqrecs.data();
    p.rescolstart = 0;
    m.ctx.curproblem = &p;
    for (int32_t e = 0; e < neq; ++e) {
      work[e].pred = &pred[e];
      work[e].actual = &actual[e];
    }
    m.subs[0].slots[omb::kProbMain].eqwork = work.data();
    m.subs[0].curslot = &m.subs[0].slots[omb::kProbMain];
    m.subs[0].vec = row.data();
    s.assign(static_cast<size_t>(neq) * (neq + 1) / 2, 0.0);
    m.ctx.s = s.data();
  }
  ~PlotModel() {
    omb::outplotrelease(&m.ctx);
    if (hamo != nullptr) hamo->release(hamo);
    if (jirt != nullptr) jirt->release(jirt);
  }
  omb::OutPlotData* plot() { return static_cast<omb::OutPlotData*>(m.ctx.plotdata); }
  // One observation of equation 0: residual, predicted, actual, leverage,
  // weight and the task's observation counter.
  void observe(double r, double p, double a, double h, double w, int64_t obs) {
    row[0] = r;
    pred[0] = p;
    actual[0] = a;
    eqs[0].leverage = h;
    m.subs[0].weight = w;
    m.tasks[0].obscount = obs;
    omb::outplotvals(&m.subs[0], 0);
    omb::outplotwrite(&m.subs[0]);
  }
};

TEST(OutPlotData, HeaderCountsLagsFromTheObservationsUsed) {
  struct Case {
    const char* name;
    int64_t used;
    int32_t lags;
  };
  const Case cases[] = {{"one observation", 1, 0}, {"ten", 10, 9}, {"a hundred", 100, 25}, {"none", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlotModel pm(2);
    ASSERT_NE(pm.hamo, nullptr);
    pm.s = {4.0, 0.5, 9.0};
    pm.eqrecs[0].statcount = 7;
    pm.eqrecs[1].statcount = 6;
    omb::outplotopen(&pm.m.ctx);
    ASSERT_NE(pm.plot(), nullptr);
    EXPECT_EQ(pm.m.errorflag, 0);
    pm.m.accs[0].used = c.used;
    omb::outplotheader(&pm.m.ctx);
    const omb::OutPlotData& p = *pm.plot();
    EXPECT_EQ(p.nobs, c.used);
    EXPECT_EQ(p.nlags, c.lags);
    EXPECT_EQ(p.neq, 2);
    EXPECT_EQ(p.rowbytes, 7 * 2 * 8);
    EXPECT_EQ(p.variances[0], 4.0);
    EXPECT_EQ(p.variances[1], 9.0);
    EXPECT_EQ(p.counts[0], 7.0);
    EXPECT_EQ(p.counts[1], 6.0);
    EXPECT_EQ(p.stagename, pm.m.ctx.stagename);
  }
}

TEST(OutPlotData, ARejectedObservationLeavesARowOfMissingValues) {
  PlotModel pm(1);
  ASSERT_NE(pm.hamo, nullptr);
  omb::outplotopen(&pm.m.ctx);
  ASSERT_NE(pm.plot(), nullptr);
  void* file = pm.plot()->files[0];
  ASSERT_NE(file, nullptr);
  pm.observe(1.5, 10.0, 8.5, 0.25, 2.0, 3);
  pm.cursor.missing = 1;  // the pass rejected the next observation
  pm.observe(-0.5, 4.0, 4.5, 0.125, 1.0, 5);
  pm.observe(0.75, 3.0, 2.25, 0.5, 1.0, 6);
  const auto got = rows(file, 7);
  ASSERT_EQ(got.size(), 4u);
  const double miss = omb::ombmissing();
  auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
      if (omb::ombismissing(b[k])) { EXPECT_TRUE(omb::ombismissing(a[k])) << k; }
      else EXPECT_EQ(a[k], b[k]) << k;
    }
  };
  // Minus the residual, predicted, actual, leverage, weight, observation
  // number, and no second field in this input.
  same(got[0], {-1.5, 10.0, 8.5, 0.25, 2.0, 3.0, miss});
  same(got[1], {miss, miss, miss, miss, miss, miss, miss});
  same(got[2], {0.5, 4.0, 4.5, 0.125, 1.0, 5.0, miss});
  same(got[3], {-0.75, 3.0, 2.25, 0.5, 1.0, 6.0, miss});
  EXPECT_EQ(pm.m.errorflag, 0);
}

TEST(OutPlotData, EveryStageKeepsItsRowsUntilTheRunEnds) {
  PlotModel pm(1);
  ASSERT_NE(pm.hamo, nullptr);
  omb::outplotopen(&pm.m.ctx);
  omb::OutPlotData* first = pm.plot();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(pm.m.ctx.graph, 0);
  pm.observe(1.0, 3.0, 2.0, 0.5, 1.0, 1);
  pm.observe(4.0, 6.0, 2.0, 0.5, 1.0, 2);
  const omb::OutItemList* list = omb::outresidplots(&pm.m.ctx, "OLS");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->entries, first);
  // The next stage's record replaces the first in the context and writes on
  // in the same file, after the first's rows, which stay for its item.
  omb::outplotopen(&pm.m.ctx);
  omb::OutPlotData* second = pm.plot();
  ASSERT_NE(second, first);
  ASSERT_NE(first->files[0], nullptr);
  EXPECT_EQ(second->files[0], first->files[0]);
  pm.observe(-2.0, 5.0, 7.0, 0.25, 1.0, 1);
  // A stage without plot data: no item, and its rows go nowhere.
  omb::outplotclose(&pm.m.ctx);
  EXPECT_EQ(pm.m.ctx.graph, 0);
  EXPECT_EQ(omb::outresidplots(&pm.m.ctx, "OLS"), nullptr);
  pm.observe(1.0, 1.0, 1.0, 0.0, 1.0, 2);
  EXPECT_EQ(pm.m.errorflag, 0);
  const auto one = rows(first, 0, 7), two = rows(second, 0, 7);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0][0], -1.0);
  EXPECT_EQ(one[1][0], -4.0);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0][0], 2.0);
  // The end of the run closes the shared file once and clears every word.
  omb::outplotrelease(&pm.m.ctx);
  EXPECT_EQ(pm.plot(), nullptr);
  EXPECT_EQ(first->files[0], nullptr);
  EXPECT_EQ(second->files[0], nullptr);
}

}  // namespace
