// Tuned rules of the tiled analysis: thread count, second parallelism count
// and tile size.  The thresholds were measured on the factorization they
// serve; comparisons are strict unless written otherwise.
#include <algorithm>

#include "sparse/solver/spstile.h"

namespace omb {
namespace {

// Chooses the parallel shape of a tiled factorization from tuned step tables and writes it into
// the SpsTileFactor. spsrulethreads turns flops and flops per entry into nthreads and tiled, and
// in some one-thread cases sets queuemode to 1. spsrulelevels and spsruleblock then read nthreads
// and queuemode back from the factor, so the thread rule has to run before them. The tile size
// comes from a table cell picked by thread class, ordering class and queuemode, and searched with
// a second per-entry measure. With no entries a ratio counts as 0 and takes the lowest step.
double perentry(double measure, double entries) { return entries > 0.0 ? measure / entries : 0.0; }

// One cell of the tile-size tables: pairs (bound, size) tried in order, the
// first bound the measure lies below deciding; a bound of -1 ends the list
// with the size for everything above.
struct Cell {
  // Room for seven pairs, which the longest cells fill completely. Shorter cells are padded with
  // zeros, but the search stops at their -1 bound before reaching the padding.
  double steps[14];
};
constexpr double kElse = -1.0;

// A measure equal to a bound belongs to the next step: with 2100, 192, 3400, 320, a measure of
// 2099 gives 192 and 2100 gives 320.
int32_t fromcell(const Cell& cell, double measure) {
  for (int k = 0; k + 1 < 14; k += 2) {
    // The end mark needs its own test, because a measure of zero or more is never below -1.
    if (cell.steps[k] == kElse || measure < cell.steps[k]) return static_cast<int32_t>(cell.steps[k + 1]);
  }
  // Reached only by a list without the -1 bound; each cell in the two tables has one.
  return 0;
}

// Thread classes: 1, 2, 3-4, 5-8, 9-16, 17-32, above 32.
int32_t threadclass(int32_t threads) {
  // Counts of zero or less share the first class, so the result is always a valid row, 0 to 6, of
  // the tables.
  if (threads <= 1) return 0;
  if (threads == 2) return 1;
  if (threads <= 4) return 2;
  if (threads <= 8) return 3;
  if (threads <= 16) return 4;
  if (threads <= 32) return 5;
  return 6;
}

// Columns: (class not special, g = 0), (not special, g != 0), (special, g = 0),
// (special, g != 0); the special class is 4 in the normal layout, 3 in the
// variant.
const Cell kNormal[7][4] = {
    {{{130, 464, 420, 968, kElse, 1936}},
     {{130, 464, 420, 968, kElse, 1936}},
     {{130, 464, 420, 968, kElse, 1936}},
     {{130, 464, 420, 968, kElse, 1936}}},
    {{{2100, 192, 3400, 320, 5350, 384, kElse, 448}},
     {{700, 104, 1600, 168, 1800, 232, 2900, 272, kElse, 464}},
     {{300, 272, 600, 320, 900, 384, kElse, 464}},
     {{420, 136, 1080, 168, 2000, 232, 10000, 464, kElse, 968}}},
    {{{1300, 128, 1900, 160, 3400, 192, 5000, 256, kElse, 384}},
     {{600, 80, 1350, 104, 2900, 136, 5300, 168, 6000, 384, kElse, 464}},
     {{600, 168, 1100, 272, 2000, 320, kElse, 464}},
     {{300, 80, 1150, 104, 1500, 136, 4000, 168, 10000, 232, kElse, 464}}},
    {{{1440, 96, 2792, 128, 3500, 192, kElse, 256}},
     {{1550, 80, 2900, 104, 3500, 136, 9000, 168, kElse, 464}},
     {{600, 168, 1300, 200, 2500, 232, kElse, 464}},
     {{1200, 80, 2500, 104, 3500, 136, 6500, 168, 15000, 232, kElse, 464}}},
    {{{1900, 96, 3000, 128, 3500, 160, 5500, 192, kElse, 256}},
     {{1700, 80, 1980, 104, 3500, 136, 4000, 168, 5200, 192, 6000, 232, kElse, 320}},
     {{900, 136, 2000, 168, 3000, 200, 7600, 272, kElse, 384}},
     {{2000, 80, 3500, 104, 4800, 136, 10000, 168, kElse, 232}}},
    {{{2792, 96, 3300, 128, 5000, 160, kElse, 192}},
     {{2900, 104, 3000, 136, 3700, 168, 6000, 192, kElse, 232}},
     {{900, 104, 2000, 168, 3000, 200, kElse, 272}},
     {{2000, 80, 3000, 104, 4500, 136, 20000, 168, kElse, 232}}},
    {{{kElse, 320}}, {{kElse, 232}}, {{kElse, 320}}, {{kElse, 232}}},
};
// In the one-thread row the g = 0 and g != 0 columns agree, as they do in the normal table, so the
// queuemode that spsrulethreads sets for one thread does not alter the tile size.
const Cell kVariant[7][4] = {
    {{{kElse, 384}},
     {{kElse, 384}},
     {{2100, 464, 40000, 968, kElse, 1936}},
     {{2100, 464, 40000, 968, kElse, 1936}}},
    {{{240, 168, 640, 272, 2050, 384, kElse, 464}},
     {{600, 80, 1000, 136, 1090, 168, 1800, 200, 2080, 232, kElse, 320}},
     {{240, 168, 640, 272, 2050, 384, kElse, 464}},
     {{490, 136, 1420, 168, 2500, 232, 9000, 464, kElse, 968}}},
    {{{204, 168, 460, 200, 595, 232, 2050, 320, 5000, 384, kElse, 464}},
     {{800, 80, 1080, 104, 2000, 136, 2500, 168, 4700, 200, kElse, 320}},
     {{1420, 128, 1800, 160, kElse, 192}},
     {{500, 80, 950, 104, 1200, 136, 4200, 168, 8000, 232, 25000, 464, kElse, 968}}},
    {{{580, 136, 1300, 168, 4000, 232, 5000, 272, 8540, 320, kElse, 384}},
     {{1300, 80, 2500, 104, 4700, 136, 10000, 168, kElse, 320}},
     {{1770, 128, 2100, 160, 9500, 192, kElse, 256}},
     {{1000, 80, 2600, 104, 3000, 136, 7000, 168, 25000, 232, kElse, 464}}},
    {{{500, 136, 900, 168, 1300, 200, 6000, 232, 10500, 272, kElse, 320}},
     {{1070, 104, 4000, 136, 5000, 168, 8600, 192, kElse, 232}},
     {{1900, 136, 6000, 272, 8000, 320, kElse, 384}},
     {{1800, 80, 4000, 104, 6000, 136, 13000, 168, kElse, 232}}},
    {{{500, 136, 900, 168, 1300, 200, 6000, 232, 10500, 272, kElse, 320}},
     {{kElse, 232}},
     {{1900, 104, 2500, 136, 3500, 200, 12500, 272, kElse, 320}},
     {{1400, 80, 2500, 104, 5000, 136, 20000, 168, kElse, 232}}},
    {{{kElse, 320}}, {{kElse, 232}}, {{kElse, 320}}, {{kElse, 232}}},
};

}  // namespace

void spsrulethreads(const SpsSolver* handle, SpsTileFactor* factor, int32_t variant, double x) {
  const double f = factor->flops;
  const double q = perentry(f, factor->entries);
  const int32_t asked = handle->threads;
  const int32_t o1 = handle->ordclass;
  const bool queue = factor->queuemode != 0;
  // The rules only lower the requested count: with 4 threads asked, cap(32) gives 4 and cap(3)
  // gives 3.
  auto cap = [asked](int32_t k) { return std::min(asked, k); };
  int32_t threads = 1;

  if (variant == 0) {
    factor->tiled = 1;
    if (asked == 1) {
      // The stored mode changes here while the local queue keeps the old value; the later rules
      // see the new one.
      factor->queuemode = 1;
      threads = 1;
    } else if (o1 == 4 && !queue) {
      threads = f > 2.9e9 ? cap(32) : q > 425 ? cap(16) : q > 100 ? cap(12) : 1;
    } else if (o1 == 4) {
      // Two limits are applied to t first, then the ladder lowers it further. With 64 asked, f =
      // 2e10 and q = 800, t stays 64 and the q > 700 step gives 24; with f = 5e8 the first limit
      // has already made it 8.
      int32_t t = asked;
      if (f < 1e9 || q <= 700) t = std::min(t, 8);
      // This also settles the ladder's last arm: q <= 65 arrives there with t already 1.
      if (f < 1e7 || q <= 65) t = 1;
      threads = f > 3e12                ? std::min(t, 30)
                : q > 1000 && f >= 5e10 ? std::min(t, 28)
                : q > 700               ? std::min(t, 24)
                : q > 115               ? std::min(t, 8)
                : q > 65                ? std::min(t, 6)
                                        : t;
    } else if (!queue) {
      threads = f > 4.5e9    ? cap(32)
                : f > 1.9e9  ? cap(16)
                : f > 5e8    ? cap(8)
                : f > 4.62e8 ? cap(7)
                : f > 1e8    ? cap(5)
                : f > 1.5e7  ? cap(3)
                             : 1;
    } else {
      // The ratio is tested before the flop count, so q = 3500 allows up to 28 threads even when f
      // is small.
      threads = q > 9000      ? cap(30)
                : q > 3300    ? cap(28)
                : f > 3.87e10 ? cap(10)
                : f > 4e9     ? cap(8)
                : f > 1.3e9   ? cap(7)
                : f > 3e8     ? cap(5)
                : f > 1.45e8  ? cap(4)
                : f > 4e7     ? cap(3)
                              : 1;
    }
    factor->nthreads = threads;
    return;
  }

  // The variant: a tiled layout only where the work pays for it.
  bool tiled = true;
  if (asked == 1) {
    threads = 1;
    // threads stays 1 here, so the zero test below does not fire and this bound alone decides the
    // layout.
    tiled = o1 == 3 ? f >= 9.5e8 : q > 3700;
    if (tiled) factor->queuemode = 1;
  } else if (o1 == 3 && !queue) {
    threads = f > 3.6e9    ? cap(32)
              : f > 1.25e9 ? cap(16)
              : f > 4.1e8  ? cap(8)
              : f > 2.8e8  ? cap(4)
              : f > 1e8    ? cap(3)
              : f > 8e7    ? cap(2)
                           : 0;
  } else if (o1 == 3) {
    threads = q > 1400 && f > 1.1e11 ? cap(30)
              : f > 4.5e9            ? cap(8)
              : f > 6e8              ? cap(7)
              : f > 5e7              ? cap(5)
              : f > 3e7              ? cap(3)
                                     : 0;
  } else if (!queue) {
    threads = f > 1.4e10 ? cap(32) : q > 550 ? cap(16) : q > 200 ? cap(8) : 0;
  } else {
    threads = q > 9000   ? cap(30)
              : q > 6000 ? cap(28)
              : q > 3000 ? cap(10)
              : q > 350  ? cap(8)
              : q > 45   ? cap(7)
                         : 0;
    // A small x overrides whatever count q has just earned; no other branch reads x.
    if (x < 380) threads = 0;
  }
  // Zero serves as a mark here: with at least one thread asked, cap cannot return it.
  if (threads == 0) {  // no branch applied: one thread, untiled
    threads = 1;
    tiled = false;
  }
  factor->tiled = tiled ? 1 : 0;
  factor->nthreads = threads;
}

void spsrulelevels(const SpsSolver* handle, SpsTileFactor* factor, int32_t variant) {
  const int32_t t = factor->nthreads;
  // One level also makes spsschedalloc leave out the column-block pending counts and the block
  // queue.
  if (t == 1) {
    factor->nlevels = 1;
    return;
  }
  const double f = factor->flops;
  const double q = perentry(f, factor->entries);
  const int32_t o1 = handle->ordclass;
  const bool queue = factor->queuemode != 0;
  // Levels never exceed the threads: with t = 4, a step of upto(6) yields 4.
  auto upto = [t](int32_t k) { return std::min(t, k); };
  int32_t levels = 1;
  if (variant == 0) {
    if (o1 == 4 && queue)
      levels = q > 7100 ? upto(7) : q > 280 ? upto(6) : 1;
    else if (o1 == 4)
      levels = q > 1200 ? upto(8) : q > 600 ? upto(7) : q > 300 ? upto(6) : q > 100 ? upto(4) : 1;
    else if (queue)
      levels = f > 3.1e10 ? upto(4) : f > 1.5e10 ? upto(3) : 1;
    else
      levels = f > 1e13 ? upto(7) : f > 7.15e12 ? upto(6) : f > 1.5e10 ? upto(4) : 1;
  } else {
    if (o1 == 3)
      levels = !queue ? 1 : q > 1900 ? upto(6) : q > 1400 ? upto(5) : q > 280 ? upto(4) : 1;
    else if (queue)
      levels = q > 23000 ? upto(7) : q > 9500 ? upto(6) : q > 3400 ? upto(5) : 1;
    else
      levels = q > 3400 ? upto(8) : 1;
  }
  factor->nlevels = levels;
}

void spsruleblock(SpsTileFactor* factor, int32_t variant, int32_t o1) {
  // This ratio uses countmeasure, not the flops that drive the thread and level rules.
  const double q0 = perentry(factor->countmeasure, factor->entries);
  const bool special = variant == 0 ? o1 == 4 : o1 == 3;
  const int32_t column = (special ? 2 : 0) + (factor->queuemode != 0 ? 1 : 0);
  // Example: variant 0, o1 = 4, queuemode set and 8 threads select row 3, column 3; a q0 of 2500
  // is not below the 2500 bound, so the tile is 136.
  const Cell& cell = (variant == 0 ? kNormal : kVariant)[threadclass(factor->nthreads)][column];
  // The size must be nonzero, since the schedule code divides row and column counts by it.
  factor->tile = fromcell(cell, q0);
}

}  // namespace omb
