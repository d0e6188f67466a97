// The Multithreading table and the PerformanceSummary item at the end of a run.
#include "stagefixture.h"

namespace {

using outtest::StageModel;

// The mode picks the layout that is read: mode 1 takes its rows from the fixture's three-level
// counts, mode 2 from a two-level OmbSolveCounts.
TEST(MultithreadingTest, OneRowPerLevelOfTheLayout) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint8_t details;
    size_t rows;  // 0 with no table
  };
  const Case cases[] = {
      {"estimation: three levels", 1, 1, 3},
      {"solving: two levels", 2, 1, 2},
      {"without the thread-details flag no table", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    m.mode = c.mode;
    m.run.listflags[3] = c.details;
    // Priorities come first in both records, then the factors in the same order. Here level 1 has
    // priority 0.75 and factor 5; in the estimation counts below, level 2 has priority 0.125 and
    // factor 6.
    omb::OmbSolveCounts solve{0.25, 0.75, 3, 5};
    m.counts = {0.5, 0.25, 0.125, 4, 2, 6};
    if (c.mode == 2) m.layout.counts = &solve;
    omb::outmtconfig(&m.model);
    const auto tables = m.tables();
    if (c.rows == 0) {
      // The gap in the key is an empty middle part, where other tables carry a stage label,
      // followed by the number -1.
      EXPECT_EQ(tables.count("Multithreading  -1"), 0u);
      continue;
    }
    ASSERT_EQ(tables.count("Multithreading  -1"), 1u);
    const outtest::CsvTable& t = tables.at("Multithreading  -1");
    EXPECT_EQ(t.columns, (std::vector<std::string>{"CalcType", "Factor", "Priority"}));
    ASSERT_EQ(t.rows.size(), c.rows);
    if (c.mode == 1) {
      EXPECT_EQ(t.cell(0, "Factor"), "4");
      EXPECT_EQ(t.cell(1, "Factor"), "2");
      EXPECT_EQ(t.cell(2, "Factor"), "6");
      EXPECT_EQ(t.num(2, "Priority"), 0.125);
      EXPECT_EQ(t.cell(2, "CalcType"), outtest::catalogue(0x863fcb7fu));
    } else {
      EXPECT_EQ(t.cell(0, "Factor"), "3");
      EXPECT_EQ(t.cell(1, "Factor"), "5");
      EXPECT_EQ(t.num(1, "Priority"), 0.75);
      EXPECT_EQ(t.cell(1, "CalcType"), outtest::catalogue(0x863fcb83u));
    }
    EXPECT_EQ(t.cell(0, "CalcType"), outtest::catalogue(0x863fcb7du));
  }
}

// The item is looked up by name in the model instead of being read back as a rendered table, so
// the raw entries, their types and their formats can be checked.
TEST(PerformanceSummaryTest, TaskCountAndTimersOnlyWhenAskedFor) {
  for (const uint8_t perf : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int(perf));
    StageModel m;
    m.run.listflags[4] = perf;
    m.run.workers = 1;
    omb::OmbTimer timers[5] = {};
    // The model holds pointers to these zeroed timers, which is why the time entries below must
    // come out as exactly 0.0.
    for (int k = 0; k < 5; ++k) m.model.timers[k] = &timers[k];
    omb::outperftables(&m.model);
    const omb::OutItemList* list = omb::outfinditem(&m.model, u"PerformanceSummary", nullptr, -1);
    if (perf == 0) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    // One task count plus five timers.
    ASSERT_EQ(list->count, 6);
    const auto* e = static_cast<const omb::OutItemEntry*>(list->entries);
    EXPECT_EQ(e[0].type, omb::kOutEntryInt);
    EXPECT_EQ(*static_cast<const int32_t*>(e[0].value), 1);
    EXPECT_STREQ(e[0].format, "%d");
    EXPECT_EQ(std::string(e[0].label), outtest::catalogue(0x863fcb80u));
    const uint32_t labels[5] = {0x863fcb81u, 0x863fcb79u, 0x863fcbdeu, 0x863fcbdfu, 0x863fcbe0u};
    for (int k = 1; k < 6; ++k) {
      EXPECT_EQ(e[k].type, omb::kOutEntryDouble);
      EXPECT_STREQ(e[k].format, "BEST8.");
      // Positions count from 1 while the array counts from 0: the first timer is e[1] at position
      // 2.
      EXPECT_EQ(e[k].position, k + 1);
      EXPECT_EQ(std::string(e[k].label), outtest::catalogue(labels[k - 1]));
      EXPECT_EQ(*static_cast<const double*>(e[k].value), 0.0);
    }
    EXPECT_EQ(std::string(list->title), outtest::catalogue(0x863fcb82u));
  }
}

}  // namespace
