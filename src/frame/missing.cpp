// Missing values: doubles whose top 16 bits are all ones, with their kind in
// bits 47-40.  Every test looks at the bit pattern only; no comparison here
// touches a missing value as a number, so none raises the invalid flag.
#include "frame/frame.h"

#include <bit>
#include <cmath>

namespace omb {
namespace {

constexpr double missing_of_code(uint64_t code) { return std::bit_cast<double>(kOmbMissingTop | (code << 40)); }

constexpr std::array<double, 28> make_missing_values() {
  std::array<double, 28> values{};
  values[0] = missing_of_code(kOmbMissUnderscoreCode);
  values[1] = missing_of_code(kOmbMissStandardCode);
  for (uint64_t letter = 0; letter < 26; ++letter) {
    values[2 + letter] = missing_of_code(kOmbMissLetterACode - letter);
  }
  return values;
}

}  // namespace

const std::array<double, 28> ombmissingvalues = make_missing_values();

int32_t ombmisstest(double x, double limit, int32_t* counter) {
  if (ombismissing(x)) return 1;
  // isgreater is the quiet comparison: a NaN that is not a missing value
  // never exceeds the limit and raises nothing.
  if (std::isgreater(std::fabs(x), limit)) {
    if (counter != nullptr) ++*counter;
    return -1;
  }
  return 0;
}

int32_t ombmisstestv(const double* values, int32_t n, double limit, int32_t* counter) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t verdict = ombmisstest(values[i], limit, counter);
    if (verdict != 0) return verdict;
  }
  return 0;
}

int ombanymissing(const double* values, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (ombismissing(values[i])) return 1;
  }
  return 0;
}

double ombspecialmiss(char16_t ch) {
  if (ch >= u'A' && ch <= u'Z') return ombmissingvalues[2 + (ch - u'A')];
  if (ch >= u'a' && ch <= u'z') return ombmissingvalues[2 + (ch - u'a')];
  if (ch == u'_' || ch == u'-') return ombmissingvalues[0];
  return ombmissingvalues[1];
}

}  // namespace omb
