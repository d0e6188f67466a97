// Missing-value test used inside dla/: a missing value is a double whose top
// 16 bits are all ones (the kind code sits in the next byte).
#pragma once

#include <bit>
#include <cstdint>

namespace omb::dla_detail {

inline bool ismissing(double x) {
  return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFFu;
}

// The standard missing value.
inline double standardmissing() { return std::bit_cast<double>(uint64_t{0xFFFFD10000000000u}); }

}  // namespace omb::dla_detail
