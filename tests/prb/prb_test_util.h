// Shared helpers of the distribution library's tests.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "omb_fpe.h"

namespace prbtest {

// Looks at the top 16 bits alone, so 0xFFFFD10000000000 qualifies while an ordinary quiet NaN,
// which begins 0x7FF8, does not.
inline bool IsMissing(double v) { return (std::bit_cast<uint64_t>(v) >> 48) == 0xFFFFu; }
// Compares bits because a NaN never equals itself, so == on the doubles would be false even for
// the right pattern.
inline bool IsStandardMissing(double v) { return std::bit_cast<uint64_t>(v) == 0xFFFFD10000000000ull; }

// The equality test comes first so that 0 against 0 gives 0 and not 0/0. A NaN on either side
// yields NaN, which fails an EXPECT_LE.
inline double RelErr(double got, double want) {
  if (want == got) return 0.0;
  return std::fabs(got - want) / std::fabs(want);
}

// Records every raised condition while alive; restores the previous raiser.
class RaiseRecorder {
 public:
  RaiseRecorder() { previous_ = omb::ombsetfpraiser(&Record); Codes().clear(); }
  ~RaiseRecorder() { omb::ombsetfpraiser(previous_); }
  // One list serves every recorder, and constructing another empties it.
  static std::vector<uint32_t>& Codes() {
    static std::vector<uint32_t> codes;
    return codes;
  }

 private:
  static void Record(uint32_t code, uint32_t, uint32_t, const uint64_t*) { Codes().push_back(code); }
  omb::OmbFpRaiser previous_;
};

// Logarithmically spaced values lo .. hi, n points.
inline std::vector<double> LogGrid(double lo, double hi, int n) {
  // Needs lo > 0 for the logarithm and n >= 2, since n = 1 divides by zero.
  std::vector<double> v;
  const double l0 = std::log(lo), l1 = std::log(hi);
  for (int i = 0; i < n; ++i) v.push_back(std::exp(l0 + (l1 - l0) * i / double(n - 1)));
  return v;
}
inline std::vector<double> LinGrid(double lo, double hi, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * i / double(n - 1));
  return v;
}

}  // namespace prbtest
