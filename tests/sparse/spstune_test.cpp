// The tuned thread and block-size rules at their thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// A factor with operation count F and flops per entry rho (L = U entries).
SnfFactor factorwith(double flops, double rho) {
  SnfFactor f{};
  f.flops = flops;
  // The ratio under test is flops over nnzl + nnzu, so each half gets flops / rho / 2: 3e8 flops
  // at rho 900 give about 166667 entries apiece. A rho of 0 would divide by zero, so it stands for
  // a factor with no entries.
  f.nnzl = f.nnzu = rho > 0 ? flops / rho / 2.0 : 0.0;
  return f;
}

TEST(TuneRules, ThreadsAndBlocks) {
  struct Case {
    const char* name;
    int32_t handlethreads;
    double flops, rho;
    int32_t threads, tiled, block;  // block -1: not checked
  };
  // Rows sit on or just beside a limit to pin which side owns it: 4.4e7 flops stay serial, while
  // the factor 1.0000001 is enough to give 5 threads.
  const Case cases[] = {
      {"cap 10 below 1e12", 16, 5e11, 5000, 10, 1, 232},
      {"small ratio, 3e8", 4, 3e8, 900, 4, 1, 136},
      {"serial limit belongs to serial", 8, 4.4e7, 500, 1, 0, 464},
      {"just above the serial limit", 8, 4.4e7 * 1.0000001, 500, 5, 1, 80},
      {"3.8e9 still capped at 7", 16, 3.8e9, 1000, 7, 1, 104},
      {"above 3.8e9 capped at 8", 16, 3.9e9, 1000, 8, 1, 104},
      {"4.45e8 caps at 6", 16, 4.45e8, 1000, 6, 1, 104},
      {"ratio 4000 not capped at 30", 64, 2e12, 4000, 64, 1, 192},
      {"ratio above 4000 capped at 30", 64, 2e12, 4000.5, 30, 1, 192},
      {"ratio 1100 skips the small-ratio rules", 16, 1e7, 1100, 10, 1, 104},
      {"one thread", 1, 1e13, 5000, 1, 0, 464},
      {"no entries: rho 0, serial", 8, 1e7, 0, 1, 0, 464},
      {"two threads", 2, 1e13, 1299, 2, 1, 192},
      {"two threads at 2000", 2, 1e13, 2000, 2, 1, 464},
      {"24 threads", 24, 1e13, 4500, 24, 1, 224},
      {"25 threads", 25, 1e13, 6399, 25, 1, 192},
      {"ratio below 250, 4.45e8: serial", 8, 4.45e8, 249.9, 1, 0, 464},
      {"ratio below 250, above 4.45e8: two threads", 8, 4.45e8 * 1.0000001, 249.9, 2, 1, 136},
      {"ratio below 250, 3.9e9: two threads", 16, 3.9e9, 100, 2, 1, 136},
      {"ratio below 250, one thread asked", 1, 3.9e9, 100, 1, 0, 464},
      {"ratio 250 keeps the wider rules", 8, 2.65e8, 250, 5, 1, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed handle and factor per row keep one case's results out of the next.
    SpsSolver handle{};
    handle.threads = c.handlethreads;
    SnfFactor f = factorwith(c.flops, c.rho);
    spstunethreads(&handle, &f);
    EXPECT_EQ(c.threads, f.nthreads);
    EXPECT_EQ(c.tiled, f.tiled);
    spstunelevels(&handle, &f);
    EXPECT_EQ(1, f.nlevels);
    // This call sees only the factor, so it must follow spstunethreads, which stores the thread
    // count there.
    spstuneblock(&f);
    if (c.block >= 0) {
      EXPECT_EQ(c.block, f.tile);
    }
  }
}

TEST(TuneRules, BlockSizeLines) {
  struct Case {
    int32_t threads;
    double rho;
    int32_t block;
  };
  // Neighbouring rows straddle a limit, which belongs to the upper side: with 3 threads, 599.9
  // gives 80 and 600 gives 136.
  const Case cases[] = {
      {3, 599.9, 80},  {3, 600, 136},   {4, 6999, 384},   {4, 7000, 464},   {0, 2999, 168},
      {5, 749, 80},    {8, 1799, 136},  {8, 1899, 168},   {8, 19999, 320},  {8, 20000, 384},
      {9, 1299, 104},  {16, 1999, 168}, {16, 20000, 272}, {17, 4499, 192},  {30, 6400, 224},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, rho " + std::to_string(c.rho));
    SnfFactor f = factorwith(c.rho, c.rho);  // one entry: the ratio is exact
    // Set by hand, without spstunethreads, so that any pair of thread count and ratio can be
    // tried, even 0 threads.
    f.nthreads = c.threads;
    spstuneblock(&f);
    EXPECT_EQ(c.block, f.tile);
  }
}

TEST(TuneRules, NaNKeepsTheHandleThreadsAndTakesTheLastBlock) {
  SpsSolver handle{};
  handle.threads = 12;
  SnfFactor f{};
  f.flops = std::numeric_limits<double>::quiet_NaN();
  // Nonzero entries make the NaN come from the flops, not from an empty factor.
  f.nnzl = f.nnzu = 1.0;
  spstunethreads(&handle, &f);
  EXPECT_EQ(12, f.nthreads);
  EXPECT_EQ(1, f.tiled);
  spstuneblock(&f);
  // Ordered comparisons with NaN are false, so no upper limit on the ratio can match; 16 threads
  // at ratio 20000 also get 272.
  EXPECT_EQ(272, f.tile);
}

}  // namespace
}  // namespace omb
