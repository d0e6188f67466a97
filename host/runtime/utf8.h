// UTF-8 in the texts the host shows and writes (messages, data cells, JSON).
#pragma once

#include <cstddef>
#include <string_view>

namespace ombhost {

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at text[k] and ends before text[end], or 0 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
inline size_t utf8length(std::string_view text, size_t k, size_t end) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(k);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (k + n > end || at(k + 1) < low || at(k + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((at(k + i) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace ombhost
