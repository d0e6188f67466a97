// Task layout: shares and counts by mode, index schemes, job splitting and
// the task and sub-task index arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "frame/model.h"

namespace {

using omb::OmbModel;

// A model with the records the layout reads, all zero-filled.
struct LayoutModel {
  // The run options hold a pointer to this member, so it has to live as long as the model that
  // reads it.
  uint32_t mode = 2;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbSolveCounts solve{};
  omb::OmbFitCounts fit{};
  OmbModel model{};

  // Wires the records to each other by address. The pointers lead back into this very object, so
  // build it in place and do not copy it: a copy would still read the mode and the counts of the
  // original.
  LayoutModel(uint32_t runmode, int32_t workers) : mode(runmode) {
    run.runmode = &mode;
    run.workers = workers;
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    // The counts pointer carries no type. The run mode tells the layout code which record lies
    // behind it, so mode 1 must come with the fit counts and the solving mode with the solve
    // counts.
    layout.counts = runmode == 1 ? static_cast<void*>(&fit) : static_cast<void*>(&solve);
  }
};

// Each row gives the worker count P and the item counts, then the shares and the two level counts
// that must come out. A level gets ceil(P^(s/S)), with S the sum of the shares. For override 3
// with P 8 the shares are 2 and 0.5, so the counts are 8^0.8 = 5.28, rounded up to 6, and 8^0.2 =
// 1.52, rounded up to 2. Rounding up lets the product, here 12, exceed P.
TEST(LayoutTest, SolvingCountsAndSchemes) {
  struct Case {
    const char* name;
    int32_t workers, outer, inner;
    double override0, override1;
    double share0, share1;
    uint32_t count0, count1;
  };
  const Case cases[] = {
      {"P 4, outer items below P", 4, 3, 5, 0, 0, 0.5, 0.5, 2, 2},
      {"P 8, outer items below P", 8, 3, 5, 0, 0, 0.5, 0.5, 3, 3},
      {"one outer, one inner", 8, 1, 1, 0, 0, 0, 0, 1, 1},
      {"one outer, several inner", 8, 1, 6, 0, 0, 0, 0.5, 1, 8},
      {"P 1, one outer reaches P", 1, 1, 1, 0, 0, 1, 0, 1, 1},
      {"outer items reach P", 4, 4, 9, 0, 0, 1, 0, 4, 1},
      {"override 1 sets share 0", 4, 3, 5, 1.0, 0, 0, 0.5, 1, 4},
      {"override 0.5 ignored", 4, 3, 5, 0.5, 0.5, 0.5, 0.5, 2, 2},
      {"override 3 gives share 2", 8, 3, 5, 3.0, 0, 2, 0.5, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each row, since the layout writes its shares, counts and schemes into the
    // records it was given.
    LayoutModel m(2, c.workers);
    m.layout.outer = c.outer;
    m.layout.inner = c.inner;
    m.run.share0override = c.override0;
    m.run.solveshare1override = c.override1;
    omb::ombtasklayout(&m.model);
    EXPECT_DOUBLE_EQ(m.solve.share0, c.share0);
    EXPECT_DOUBLE_EQ(m.solve.share1, c.share1);
    EXPECT_EQ(m.solve.count0, c.count0);
    EXPECT_EQ(m.solve.count1, c.count1);
    // The schemes do not depend on the row: solving gives 2 and 0 for each mix of items and
    // overrides listed.
    EXPECT_EQ(m.layout.scheme1, 2);
    EXPECT_EQ(m.layout.scheme2, 0);
    // Widened to 64 bits before multiplying, so the expected product is not formed in 32-bit
    // arithmetic.
    EXPECT_EQ(omb::ombntasks(&m.model), int64_t{c.count0} * c.count1);
    EXPECT_EQ(omb::ombnctx(&m.model), c.count0);
    EXPECT_EQ(omb::ombnouter(&m.model), c.outer);
    // The level count is ceil(P^(s/S)) whatever the share.
    const double total = std::max(c.share0 + c.share1, 1e-8);
    // The floor of 1e-8 under the sum matters for the row with both shares 0. It turns 0/0 into an
    // exponent of 0, and the level count becomes 1.
    EXPECT_EQ(omb::omblevelcount(&m.model, 1, c.share1),
              static_cast<int64_t>(std::ceil(std::pow(c.workers, c.share1 / total))));
  }
}

// Estimation has three levels: l0 thread contexts, l1 blocks in a context and l2 sub-tasks in a
// block. With P 8, ten outer items leave all workers to the last level (1, 1, 8). Eleven split
// them evenly between the first and last, 8^(1/2) = 2.83, rounded up to 3 each. With the share-1
// byte set, three equal shares give 8^(1/3) = 2 on each level.
TEST(LayoutTest, EstimationCountsAndSchemes) {
  struct Case {
    const char* name;
    int32_t workers, outer;
    uint64_t ordered;
    int32_t forced;
    uint8_t forcedbyte, gmm, share1byte;
    int32_t optimizer;
    double override2;
    uint32_t l0, l1, l2;
    int32_t scheme1, scheme2;
  };
  // Forcing, by the word, the byte or the GMM flag, sets the three counts to 1 and wins over a
  // share-2 override. Ordered observations change the two schemes to 4 and 3, while the counts
  // stay at 1, 1, 8.
  const Case cases[] = {
      {"P 8, ten outer", 8, 10, 0, 0, 0, 0, 0, 0, 0, 1, 1, 8, 3, 1},
      {"P 8, eleven outer", 8, 11, 0, 0, 0, 0, 0, 0, 0, 3, 1, 3, 3, 1},
      {"share-1 byte with optimizer 0", 8, 11, 0, 0, 0, 0, 1, 0, 0, 2, 2, 2, 3, 1},
      {"share-1 byte with optimizer 1", 8, 3, 0, 0, 0, 0, 1, 1, 0, 1, 1, 8, 3, 1},
      {"forced by the layout word", 8, 11, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 3, 1},
      {"forced by the layout byte", 8, 11, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 3, 1},
      {"GMM forces and picks scheme 5", 8, 11, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 5, 1},
      {"ordered observations", 8, 3, 1, 0, 0, 0, 0, 0, 0, 1, 1, 8, 4, 3},
      {"share-2 override", 8, 11, 0, 0, 0, 0, 0, 0, 3.0, 2, 1, 4, 3, 1},
      {"share-2 override ignored when forced", 8, 11, 0, 1, 0, 0, 0, 0, 3.0, 1, 1, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutModel m(1, c.workers);
    m.layout.outer = c.outer;
    m.layout.ordered = c.ordered;
    m.layout.forced = c.forced;
    m.layout.forcedbyte = c.forcedbyte;
    // Methods are flagged by position, and entry 12 is the one that forces single counts and
    // selects scheme 5.
    m.method.methods[12] = c.gmm;
    m.method.layoutshare1 = c.share1byte;
    m.method.optimizer = c.optimizer;
    m.run.estshare2override = c.override2;
    omb::ombtasklayout(&m.model);
    EXPECT_EQ(m.fit.l0, c.l0);
    EXPECT_EQ(m.fit.l1, c.l1);
    EXPECT_EQ(m.fit.l2, c.l2);
    EXPECT_EQ(m.layout.scheme1, c.scheme1);
    EXPECT_EQ(m.layout.scheme2, c.scheme2);
    EXPECT_EQ(omb::ombntasks(&m.model), int64_t{c.l0} * c.l1 * c.l2);
    EXPECT_EQ(omb::ombnctx(&m.model), c.l0);
    EXPECT_EQ(omb::ombnblocks(&m.model), c.l1);
    EXPECT_EQ(omb::ombnsubtasks(&m.model), int64_t{c.l1} * c.l2);
    // Computes the product again from the shares that the layout stored, so shares and counts in
    // the record have to agree.
    EXPECT_EQ(omb::ombtaskcount(&m.model, 3, m.fit.share0, m.fit.share1, m.fit.share2),
              int64_t{c.l0} * c.l1 * c.l2);
  }
}

// Choosing a layout and storing it are separate steps. Without a counts record the choice is still
// made and the schemes, which live in the layout record, are still written, but the level counts
// have nowhere to go.
TEST(LayoutTest, NoCountsRecordStillChoosesCounts) {
  LayoutModel m(1, 8);
  m.layout.outer = 11;
  m.layout.counts = nullptr;
  const omb::OmbLayoutChoice choice = omb::ombchooselayout(&m.model);
  // Eleven outer items with 8 workers give 3 x 1 x 3 tasks, as in the estimation table.
  EXPECT_EQ(choice.ntasks, 9);
  omb::ombtasklayout(&m.model);
  EXPECT_EQ(m.layout.scheme1, 3);
  // With no counts to multiply, the number of tasks falls back to 1 and not to the 9 just chosen.
  EXPECT_EQ(omb::ombntasks(&m.model), 1);
}

// Job i belongs to outer group i / count1 and has rank i % count1 in it. The remainder of inner /
// count1 goes one item each to the lowest ranks: 10 items over 3 jobs give 4, 3, 3, starting at 0,
// 4 and 7.
TEST(LayoutTest, JobSplitSharesInnerItemsNearlyEqually) {
  struct Case {
    int32_t inner;
    uint32_t count1;
    std::vector<std::array<int32_t, 3>> jobs;  // outer, first, count
  };
  const Case cases[] = {
      {10, 3, {{0, 0, 4}, {0, 4, 3}, {0, 7, 3}, {1, 0, 4}, {1, 4, 3}, {1, 7, 3}}},
      {9, 3, {{0, 0, 3}, {0, 3, 3}, {0, 6, 3}}},
      {2, 4, {{0, 0, 1}, {0, 1, 1}, {0, 2, 0}, {0, 2, 0}, {1, 0, 1}}},
      {11, 4, {{0, 0, 3}, {0, 3, 3}, {0, 6, 3}, {0, 9, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inner << " over " << c.count1);
    LayoutModel m(2, 4);
    m.layout.inner = c.inner;
    // Counts are set by hand and not by the layout, so the split is tested apart from the worker
    // count.
    m.solve.count0 = 2;
    m.solve.count1 = c.count1;
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      int32_t outer = -1, first = -1, count = -1;
      omb::ombjobsplit(&m.model, static_cast<int64_t>(i), &outer, &first, &count);
      EXPECT_EQ((std::array<int32_t, 3>{outer, first, count}), c.jobs[i]) << "job " << i;
    }
    // Property: the jobs of one group cover 0..inner-1 exactly once, in order.
    int32_t next = 0;
    // With fewer items than jobs the surplus jobs must still start where the last one ended. For 2
    // items over 4 jobs, ranks 2 and 3 get first 2 and count 0, which keeps the chain unbroken.
    for (uint32_t r = 0; r < c.count1; ++r) {
      int32_t outer, first, count;
      omb::ombjobsplit(&m.model, r, &outer, &first, &count);
      EXPECT_EQ(first, next);
      next += count;
    }
    EXPECT_EQ(next, c.inner);
  }
}

TEST(LayoutTest, MapTaskSchemesAndSchemeSizes) {
  LayoutModel s(2, 4);
  s.solve.count0 = 3;
  s.solve.count1 = 2;
  LayoutModel e(1, 8);
  e.fit.l0 = 2;
  e.fit.l1 = 3;
  e.fit.l2 = 4;
  e.layout.itemtotal = 10;  // B = ceil(10 / 4) = 3
  struct Case {
    const char* name;
    OmbModel* model;
    int32_t scheme;
    // In the combined schemes a is taken modulo the first-level count and b is the place in the
    // second level. For solve 2, a 7 and b 1 give (7 % 3) * 2 + 1 = 3. For fit 4 the last level
    // comes from c, for fit 3 and 5 from d.
    int64_t a, b, c, d;
    int64_t expect;
  };
  const Case cases[] = {
      {"solve 0", &s.model, 0, 7, 1, 0, 0, 0},
      {"solve 1", &s.model, 1, 7, 1, 0, 0, 1},
      {"solve 2", &s.model, 2, 7, 1, 0, 0, 3},
      {"fit 0", &e.model, 0, 5, 2, 3, 9, 0},
      {"fit 1", &e.model, 1, 5, 2, 3, 9, 1},
      {"fit 3", &e.model, 3, 5, 2, 3, 9, 21},  // ((1*3+2)*4) + 9%4
      {"fit 4", &e.model, 4, 5, 2, 3, 9, 23},  // 20 + 3%4
      {"fit 5", &e.model, 5, 5, 2, 3, 9, 23},  // 20 + 9/3
      {"fit 5 first item", &e.model, 5, 0, 0, 0, 0, 0},
      {"fit 3 negative remainder", &e.model, 3, -1, 0, 0, -1, -13},  // ((-1)*3)*4 + (-1)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(omb::ombmaptask(c.model, c.scheme, c.a, c.b, c.c, c.d), c.expect);
  }
  struct SizeCase {
    OmbModel* model;
    int32_t scheme, count, stride;
  };
  // Schemes that spread over all levels report the full task count: 3 x 2 = 6 in solving and 2 x 3
  // x 4 = 24 in estimation.
  const SizeCase sizes[] = {
      {&s.model, 0, 1, 1}, {&s.model, 1, 3, 1}, {&s.model, 2, 6, 2},
      {&e.model, 0, 1, 1}, {&e.model, 1, 1, 1}, {&e.model, 3, 24, 3}, {&e.model, 4, 24, 3}, {&e.model, 5, 24, 3},
  };
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE(c.scheme);
    int32_t count = -1, stride = -1;
    omb::ombschemesize(c.model, c.scheme, &count, &stride);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(stride, c.stride);
  }
  // Jobs: repetitions per group, outer and inner of a task.
  s.layout.outer = 7;  // 7 outer items over 3 groups: 3, 2, 2
  EXPECT_EQ(omb::ombjobreps(&s.model, 0), 3);
  EXPECT_EQ(omb::ombjobreps(&s.model, 1), 3);  // job 1 is still group 0
  EXPECT_EQ(omb::ombjobreps(&s.model, 2), 2);
  EXPECT_EQ(omb::ombjobreps(&s.model, 5), 2);
  // Estimation has no repeated jobs, so the answer is 1 whatever the job number.
  EXPECT_EQ(omb::ombjobreps(&e.model, 5), 1);
  // Plain arithmetic without a bound: the result is 8 although only 7 outer items exist. Group 2
  // has two repetitions, so a caller must keep the repetition below what ombjobreps returns.
  EXPECT_EQ(omb::ombjobouter(&s.model, 5, 2), 5 / 2 + 2 * 3);
  EXPECT_EQ(omb::ombjobinner(&s.model, 5), 1);
}

// Sub-task ids run through the contexts one after another, with l1 x l2 = 12 in each. Id 21 is
// therefore context 1, slot 9, block 9 / 4 = 2.
TEST(LayoutTest, ContextsBlocksAndSubTasks) {
  LayoutModel e(1, 8);
  e.fit.l0 = 2;
  e.fit.l1 = 3;
  e.fit.l2 = 4;
  e.layout.itemtotal = 100;
  std::vector<omb::OmbThreadCtx> ctxs(2);
  // The contexts and the model keep raw pointers into these vectors, so neither may be resized
  // once the pointers are set.
  std::vector<std::vector<omb::OmbSubTask>> subs(2, std::vector<omb::OmbSubTask>(12));
  e.model.ctxs = ctxs.data();
  for (int c = 0; c < 2; ++c) {
    ctxs[c].model = &e.model;
    ctxs[c].subtasks = subs[c].data();
    ctxs[c].groupcount = 5;
    for (int j = 0; j < 12; ++j) {
      subs[c][j].ctx = &ctxs[c];
      subs[c][j].taskid = static_cast<uint32_t>(c * 12 + j);
    }
  }
  EXPECT_EQ(omb::ombitemsperpart(&e.model), 25);
  EXPECT_EQ(omb::ombnslots(&e.model), 12);
  for (int64_t id = 0; id < 24; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(omb::ombctxofsub(&e.model, id), id / 12);
    EXPECT_EQ(omb::ombsubindex(&e.model, id), id % 12);
    omb::OmbSubTask* sub = omb::ombsubtask(&e.model, id);
    ASSERT_EQ(sub, &subs[id / 12][id % 12]);
    EXPECT_EQ(omb::ombsubtaskid(sub), id);
    EXPECT_EQ(omb::ombsubblock(sub), (id % 12) / 4);
  }
  // Block bounds count slots inside the context and the end is exclusive, so block 2 is 8 to 12.
  // The task bounds below add the 12 ids of context 0, giving 20 to 24.
  EXPECT_EQ(omb::ombblockfirst(&ctxs[1], 2), 8);
  EXPECT_EQ(omb::ombblockend(&ctxs[1], 2), 12);
  EXPECT_EQ(omb::ombctxtaskfirst(&ctxs[1], 2), 20);
  EXPECT_EQ(omb::ombctxtaskend(&ctxs[1], 2), 24);
  // Groups are dealt to the contexts in turn: after 5 groups each on 2 contexts, context 1 is at
  // group 2 x 5 + 1 = 11.
  EXPECT_EQ(omb::ombctxgroupno(&ctxs[1]), 2 * 5 + 1);
  // A null context is accepted and yields the one-slot range 0 to 1, even for block 2.
  EXPECT_EQ(omb::ombblockfirst(nullptr, 2), 0);
  EXPECT_EQ(omb::ombblockend(nullptr, 2), 1);

  LayoutModel s(2, 4);
  s.solve.count0 = 2;
  s.solve.count1 = 3;
  // Solving has jobs and no sub-tasks, so these lookups report nothing found. Slots then number
  // count0 x count1 = 6, and the block range is 0 to 1.
  EXPECT_EQ(omb::ombctxofsub(&s.model, 7), -1);
  EXPECT_EQ(omb::ombsubtask(&s.model, 7), nullptr);
  EXPECT_EQ(omb::ombnslots(&s.model), 6);
  EXPECT_EQ(omb::ombnblocks(&s.model), 1);
  omb::OmbThreadCtx solvectx{};
  solvectx.model = &s.model;
  EXPECT_EQ(omb::ombblockfirst(&solvectx, 3), 0);
  EXPECT_EQ(omb::ombblockend(&solvectx, 3), 1);
}

}  // namespace
