// The tuned rules of the tiled analysis, case by case at and around their
// thresholds.
#include <gtest/gtest.h>

#include <string>

#include "sparse/solver/spstile.h"

namespace {

using namespace omb;

// The cases name their rows by F, the flops, and q, the flops per entry: flops 1e9 with entries
// 1e6 is q 1000. count and x keep their defaults in most rows, because few of the rules tested
// here look at them.
struct Inputs {
  int32_t asked;  // option 0
  int32_t o1;     // option 1
  int32_t queue;  // queue-mode flag on entry
  double flops, entries, count = 0.0;
  double x = 1000.0;
};

// The remaining fields are zero, so a rule that read anything else from the record would see zero
// there.
SpsTileFactor factorof(const Inputs& in) {
  SpsTileFactor f{};
  f.flops = in.flops;
  f.entries = in.entries;
  f.countmeasure = in.count;
  f.queuemode = in.queue;
  return f;
}
SpsSolver handleof(const Inputs& in) {
  SpsSolver h{};
  h.threads = in.asked;
  h.ordclass = in.o1;
  return h;
}

// The asked thread count is an upper limit: the rules lower it and never raise it, as the row with
// 3 asked shows.
TEST(TileRules, ThreadsOfTheNormalLayout) {
  struct Case {
    std::string name;
    Inputs in;
    int32_t threads, queue;
  };
  // Rows come in pairs around a threshold to fix which side it belongs to. With o1 4 and no queue,
  // q 101 gives 12 threads but q of exactly 100 gives 1, so that bound is exclusive; with the
  // queue, F of exactly 5e10 already gives 28 where 4.9e10 gives 24, so that one is inclusive.
  const Case cases[] = {
      {"one thread asked", {1, 0, 0, 1e12, 1e6}, 1, 1},
      {"o1 4: large F", {64, 4, 0, 3e9, 1e9}, 32, 0},
      {"o1 4: caps never raise", {3, 4, 0, 3e9, 1e9}, 3, 0},
      {"o1 4: q 1000", {64, 4, 0, 1e9, 1e6}, 16, 0},
      {"o1 4: q just above 100", {64, 4, 0, 1.01e8, 1e6}, 12, 0},
      {"o1 4: q exactly 100", {64, 4, 0, 1e8, 1e6}, 1, 0},
      {"o1 4 queue: F above 3e12", {64, 4, 1, 1e13, 5e9}, 30, 1},
      {"o1 4 queue: F exactly 5e10, q 1001", {64, 4, 1, 5e10, 5e10 / 1001}, 28, 1},
      {"o1 4 queue: F below 5e10, q 1001", {64, 4, 1, 4.9e10, 4.9e10 / 1001}, 24, 1},
      {"o1 4 queue: q 500 limits to 8", {64, 4, 1, 2e9, 4e6}, 8, 1},
      {"o1 4 queue: F below 1e7", {64, 4, 1, 5e6, 1e3}, 1, 1},
      {"o1 4 queue: q 66, 6", {64, 4, 1, 6.6e7, 1e6}, 6, 1},
      {"o1 0: F 4.6e9", {64, 0, 0, 4.6e9, 1e6}, 32, 0},
      {"o1 0: F exactly 4.62e8", {64, 0, 0, 4.62e8, 1e6}, 5, 0},
      {"o1 0: F 4.7e8", {64, 0, 0, 4.7e8, 1e6}, 7, 0},
      {"o1 0: F exactly 1e8", {64, 0, 0, 1e8, 1e6}, 3, 0},
      {"o1 0: F 2e8", {64, 0, 0, 2e8, 1e6}, 5, 0},
      {"o1 0: F 1e7", {64, 0, 0, 1e7, 1e6}, 1, 0},
      {"o1 0 queue: q 9001", {64, 0, 1, 9.001e9, 1e6}, 30, 1},
      {"o1 0 queue: F 4e10", {64, 0, 1, 4e10, 1e8}, 10, 1},
      {"o1 0 queue: F 1.5e8", {64, 0, 1, 1.5e8, 1e6}, 4, 1},
      {"no entries: q 0", {64, 0, 1, 1e7, 0.0}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsTileFactor f = factorof(c.in);
    const SpsSolver h = handleof(c.in);
    spsrulethreads(&h, &f, 0, c.in.x);
    EXPECT_EQ(f.nthreads, c.threads);
    // This layout stays tiled even when the rules cut it down to one thread.
    EXPECT_EQ(f.tiled, 1);
    // The queue flag is forced to 1 only when one thread was asked for. When the rules themselves
    // come down to one thread, as at q exactly 100, the flag keeps its value from entry.
    EXPECT_EQ(f.queuemode, c.queue);
  }
}

// Here tiling can be switched off, which the normal layout does not do, so each row also states
// the expected tiled flag.
TEST(TileRules, ThreadsOfTheVariantLayout) {
  struct Case {
    std::string name;
    Inputs in;
    int32_t threads, tiled, queue;
  };
  // With one thread asked, tiling and the queue flag go together: F of exactly 9.5e8 turns both on
  // for o1 3, while q of exactly 3700 leaves both off for o1 0. With more threads asked the flag
  // from entry survives, even in the last row, where x of 300 instead of 500 takes 8 threads down
  // to 1 and tiling with them.
  const Case cases[] = {
      {"one thread, o1 3, F exactly 9.5e8", {1, 3, 0, 9.5e8, 1e6}, 1, 1, 1},
      {"one thread, o1 3, F below", {1, 3, 0, 9.4e8, 1e6}, 1, 0, 0},
      {"one thread, q 3701", {1, 0, 0, 3.701e9, 1e6}, 1, 1, 1},
      {"one thread, q exactly 3700", {1, 0, 0, 3.7e9, 1e6}, 1, 0, 0},
      {"o1 3: F 9e7", {64, 3, 0, 9e7, 1e6}, 2, 1, 0},
      {"o1 3: F exactly 8e7", {64, 3, 0, 8e7, 1e6}, 1, 0, 0},
      {"o1 3 queue: q 1500, F 2e11", {64, 3, 1, 2e11, 2e11 / 1500}, 30, 1, 1},
      {"o1 3 queue: F 4e7", {64, 3, 1, 4e7, 1e6}, 3, 1, 1},
      {"o1 0: q 600", {64, 0, 0, 6e8, 1e6}, 16, 1, 0},
      {"o1 0: q 200", {64, 0, 0, 2e8, 1e6}, 1, 0, 0},
      {"o1 0 queue: q 400", {64, 0, 1, 4e8, 1e6, 0.0, 500.0}, 8, 1, 1},
      {"o1 0 queue: q 400, x below 380", {64, 0, 1, 4e8, 1e6, 0.0, 300.0}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsTileFactor f = factorof(c.in);
    const SpsSolver h = handleof(c.in);
    spsrulethreads(&h, &f, 1, c.in.x);
    EXPECT_EQ(f.nthreads, c.threads);
    EXPECT_EQ(f.tiled, c.tiled);
    EXPECT_EQ(f.queuemode, c.queue);
  }
}

TEST(TileRules, SecondParallelismCount) {
  struct Case {
    std::string name;
    int32_t variant, threads, o1, queue;
    double flops, entries;
    int32_t levels;
  };
  // One thread gives one level however large the flops are, and so does a record without entries,
  // where q counts as 0. The row with 5 threads shows that the thread count matters too, not only
  // q.
  const Case cases[] = {
      {"one thread", 0, 1, 4, 0, 1e15, 1e6, 1},
      {"o1 4 queue: q 7101", 0, 16, 4, 1, 7.101e9, 1e6, 7},
      {"o1 4 queue: q 300, few threads", 0, 5, 4, 1, 3e8, 1e6, 5},
      {"o1 4 queue: q 280", 0, 16, 4, 1, 2.8e8, 1e6, 1},
      {"o1 4: q 1201", 0, 16, 4, 0, 1.201e9, 1e6, 8},
      {"o1 4: q 101", 0, 16, 4, 0, 1.01e8, 1e6, 4},
      {"o1 0 queue: F 2e10", 0, 16, 0, 1, 2e10, 1e6, 3},
      {"o1 0: F 8e12", 0, 16, 0, 0, 8e12, 1e6, 6},
      {"o1 0: F exactly 1.5e10", 0, 16, 0, 0, 1.5e10, 1e6, 1},
      {"variant o1 3, no queue", 1, 16, 3, 0, 1e13, 1e6, 1},
      {"variant o1 3 queue: q 1500", 1, 16, 3, 1, 1.5e9, 1e6, 5},
      {"variant queue: q 10000", 1, 16, 0, 1, 1e10, 1e6, 6},
      {"variant: q 3401", 1, 16, 0, 0, 3.401e9, 1e6, 8},
      {"no entries", 0, 16, 4, 0, 1e12, 0.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsTileFactor f{};
    // The thread count is set by hand; in the analysis it must be known before this rule is
    // applied, because the rule reads it.
    f.nthreads = c.threads;
    f.queuemode = c.queue;
    f.flops = c.flops;
    f.entries = c.entries;
    SpsSolver h{};
    h.ordclass = c.o1;
    spsrulelevels(&h, &f, c.variant);
    EXPECT_EQ(f.nlevels, c.levels);
  }
}

TEST(TileRules, TileSize) {
  // The count measure per entry q0 decides; a value on a threshold takes the
  // next row.
  struct Case {
    std::string name;
    int32_t variant, threads, o1, queue;
    double q0;
    int32_t tile;
  };
  // Most rows sit exactly on a threshold or one below it. Thread counts such as 5, 9, 17 and 33
  // are the first of their group, so they fix where one group ends and the next begins.
  const Case cases[] = {
      {"one thread, q0 0", 0, 1, 0, 0, 0.0, 464},
      {"one thread, q0 on 130", 0, 1, 4, 1, 130.0, 968},
      {"one thread, q0 on 420", 0, 1, 0, 1, 420.0, 1936},
      {"2 threads, o1 0", 0, 2, 0, 0, 3399.0, 320},
      {"2 threads, o1 0 queue", 0, 2, 0, 1, 2900.0, 464},
      {"2 threads, o1 4", 0, 2, 4, 0, 899.0, 384},
      {"2 threads, o1 4 queue", 0, 2, 4, 1, 10000.0, 968},
      {"4 threads, o1 0 queue", 0, 4, 0, 1, 5999.0, 384},
      {"8 threads, o1 0", 0, 8, 0, 0, 2792.0, 192},
      {"8 threads, o1 4 queue", 0, 5, 4, 1, 14999.0, 232},
      {"16 threads, o1 0 queue", 0, 16, 0, 1, 6000.0, 320},
      {"16 threads, o1 4", 0, 9, 4, 0, 7599.0, 272},
      {"32 threads, o1 0", 0, 32, 0, 0, 0.0, 96},
      {"32 threads, o1 4 queue", 0, 17, 4, 1, 20000.0, 232},
      {"above 32, o1 0", 0, 33, 0, 0, 1e9, 320},
      {"above 32, o1 4 queue", 0, 64, 4, 1, 0.0, 232},
      {"variant one thread", 1, 1, 0, 0, 1e9, 384},
      {"variant one thread o1 3 queue", 1, 1, 3, 1, 40000.0, 1936},
      {"variant 2 threads queue", 1, 2, 0, 1, 1089.0, 168},
      {"variant 4 threads o1 3", 1, 3, 3, 0, 1800.0, 192},
      {"variant 8 threads o1 3 queue", 1, 8, 3, 1, 24999.0, 232},
      {"variant 20 threads: as 9-16", 1, 20, 0, 0, 10499.0, 272},
      {"variant 20 threads queue", 1, 20, 0, 1, 0.0, 232},
      {"variant 20 threads o1 3", 1, 20, 3, 0, 3500.0, 272},
      {"variant above 32 o1 3", 1, 40, 3, 0, 0.0, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpsTileFactor f{};
    f.nthreads = c.threads;
    f.queuemode = c.queue;
    // With 1000 entries the count measure is q0 times 1000, so the rule's own division gives q0
    // back: 130 becomes 130000 / 1000. The flops stay 0, which shows that this rule does not use
    // them.
    f.entries = 1000.0;
    f.countmeasure = c.q0 * 1000.0;
    spsruleblock(&f, c.variant, c.o1);
    EXPECT_EQ(f.tile, c.tile);
  }
  // No entries: q0 is 0 whatever the count measure.
  SpsTileFactor f{};
  f.nthreads = 2;
  // A huge count measure without entries must not be divided by zero; the result is the smallest
  // row for 2 threads, not the 320 seen at q0 3399.
  f.countmeasure = 1e12;
  spsruleblock(&f, 0, 0);
  EXPECT_EQ(f.tile, 192);
}

}  // namespace
