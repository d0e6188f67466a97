// Error distributions of solving: the empirical distribution of data and
// the means of the distributions that the function service evaluates.
#pragma once

#include <cstdint>
#include <vector>

namespace omb {

// ---------------------------------------------------------------------------
// Empirical distribution (rfxerrdist.cpp)
// ---------------------------------------------------------------------------

// The table of an empirical distribution: ascending values with
// non-decreasing probabilities.  The plain step form returns the datum
// nearest in probability; the form with tails interpolates linearly between
// the cut values xL and xU and continues beyond them with scaled Student t
// tails around the median.
struct RfxEmpirical {
  bool tails = false;
  int32_t n = 0;                    // points
  double* values = nullptr;         // n, ascending
  double* probs = nullptr;          // n, non-decreasing
  double plow = 0.0, phigh = 1.0;   // probability in the lower tail, 1 - that
  double xlow = 0.0, xhigh = 0.0;   // cut values
  double median = 0.0;
  double df = 300.0;                // degrees of freedom of the tails
  double slow = 0.0, shigh = 0.0;   // tail scales
};

// Status of rfxempbuild.
enum : int32_t {
  kRfxEmpOk = 0,
  kRfxEmpTooFew = 1,        // fewer than 3 values
  kRfxEmpBadPercent = 2,    // tail percentage outside [0, 50)
  kRfxEmpBadDf = 3,         // tail degrees of freedom not positive, or no t quantile
  kRfxEmpNoMemory = 4,
};

// Builds the table from `data` (missing values already dropped; the vector
// is sorted in place).  tails: the form with t tails, `percent` of the
// probability in each tail, `df` their degrees of freedom.  The table's two
// arrays come from `alloc` (n doubles each; null: out of memory, status
// kRfxEmpNoMemory); the caller owns them.
using RfxAlloc = double* (*)(void* context, int64_t n);
int32_t rfxempbuild(std::vector<double>* data, bool tails, double percent, double df, RfxAlloc alloc, void* context,
                    RfxEmpirical* out);
// Quantile at p in (0, 1) and CDF at x; the standard missing value when the
// t tail cannot be evaluated.
double rfxempquant(const RfxEmpirical& emp, double p);
double rfxempcdf(const RfxEmpirical& emp, double x);

// The position i of the bracket (i, i+1) that holds v in the ascending
// array a of n >= 2 entries.
int32_t rfxbracket(const double* a, int32_t n, double v);

// The mean of a distribution evaluated by the function service, from its
// code and the parameters given (count = how many); the standard missing
// value when the distribution or its parameters have none.
double rfxdistmean(uint32_t code, const double* parms, int32_t count);
// 1 when distributions of this code are evaluated by the function service.
int32_t rfxerrspecial(uint32_t code);

}  // namespace omb
