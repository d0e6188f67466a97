// Tuned rules that turn the size of a factorization into the parameters of
// its numeric phase: parallel flag and thread count, the second parallelism
// count, and the block size of the tiled value layout.  The thresholds were
// fitted to measured factorization rates; a ratio equal to a threshold falls
// into the next class.
#include <algorithm>

#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// Flops per stored entry; 0 when the factor has no off-diagonal entries.
double flopsperentry(const SnfFactor* factor) {
  const double entries = factor->nnzl + factor->nnzu;
  return entries > 0.0 ? factor->flops / entries : 0.0;
}

struct BlockStep {
  double below;  // ratio limit (exclusive)
  int32_t block;
};

// The first block whose limit the ratio lies below, else `last`.  A NaN ratio
// is below no limit.
template <size_t N>
int32_t pick(const BlockStep (&steps)[N], double rho, int32_t last) {
  for (const BlockStep& step : steps) {
    if (rho < step.below) return step.block;
  }
  return last;
}

}  // namespace

void spstunethreads(const SpsSolver* handle, SnfFactor* factor) {
  const double flops = factor->flops;
  const double rho = flopsperentry(factor);
  int32_t threads = handle->threads;
  if (flops < 1e12) threads = std::min(threads, 10);
  if (rho > 4000.0) threads = std::min(threads, 30);
  if (rho < 1100.0) {
    threads = std::min(threads, 8);
    // Below 250 operations per entry (the factors of 2-D grids and the like)
    // nearly all supernodes are a few columns wide: the parallel engine's
    // tasks are too small for more than two workers to gain, and up to
    // 4.45e8 operations not even two gain for certain.
    if (rho < 250.0) {
      if (flops <= 4.45e8) {
        factor->nthreads = 1;
        factor->tiled = 0;
        return;
      }
      threads = std::min(threads, 2);
    }
    if (flops <= 3.8e9) {
      if (flops > 4.45e8) {
        threads = std::min(threads, 7);
      } else if (flops > 2.65e8) {
        threads = std::min(threads, 6);
      } else if (flops > 4.4e7) {
        threads = std::min(threads, 5);
      } else {
        factor->nthreads = 1;
        factor->tiled = 0;
        return;
      }
    }
  }
  factor->nthreads = threads;
  factor->tiled = threads > 1 ? 1 : 0;
}

void spstunelevels(const SpsSolver*, SnfFactor* factor) { factor->nlevels = 1; }

void spstuneblock(SnfFactor* factor) {
  static constexpr BlockStep kTwo[] = {{560, 136}, {950, 168}, {1300, 192}, {2000, 320}};
  static constexpr BlockStep kFour[] = {{600, 80}, {1100, 136}, {3000, 168}, {6500, 320}, {7000, 384}};
  static constexpr BlockStep kEight[] = {{750, 80},   {1700, 104}, {1800, 136},
                                         {1900, 168}, {6500, 192}, {20000, 320}};
  static constexpr BlockStep kSixteen[] = {{1300, 104}, {2000, 168}, {20000, 232}};
  static constexpr BlockStep kTwentyFour[] = {{4500, 192}};
  static constexpr BlockStep kMore[] = {{6400, 192}};
  const double rho = flopsperentry(factor);
  const int32_t threads = factor->nthreads;
  int32_t block;
  if (threads == 1) {
    block = 464;
  } else if (threads == 2) {
    block = pick(kTwo, rho, 464);
  } else if (threads <= 4) {
    block = pick(kFour, rho, 464);  // also a count below 1
  } else if (threads <= 8) {
    block = pick(kEight, rho, 384);
  } else if (threads <= 16) {
    block = pick(kSixteen, rho, 272);
  } else if (threads <= 24) {
    block = pick(kTwentyFour, rho, 224);
  } else {
    block = pick(kMore, rho, 224);
  }
  factor->tile = block;
}

}  // namespace omb
