// The library's own UTF-16 case tables.
//
// Both directions share one block index: a code unit's block is unit / 128,
// and a block either maps nothing (-1) or owns 128 signed deltas in each
// direction's delta table.  A delta of -128 sends the unit to the direction's
// pair list, which holds the mappings too far for an 8-bit delta.
//
// The tables are generated at compile time from the mapping written as
// ranges below; the generator rejects (by failing to compile) any mapping
// that leaves a mapped block, any reversal that collides, and any far mapping
// that the pair lists do not hold.
#include "frame/frame.h"

#include <array>
#include <cstdint>

namespace omb {
namespace {

struct CaseRange {
  uint16_t first;
  uint16_t last;
  uint16_t step;  // 1: every unit of the range; 2: the first and every second one
  int16_t delta;
};

// Upper-case mapping; every unit not listed (and not in the pair list) maps to itself.
constexpr CaseRange kUpperRanges[] = {
    {0x0061, 0x007A, 1, -32}, {0x00E0, 0x00F6, 1, -32}, {0x00F8, 0x00FE, 1, -32},
    {0x00FF, 0x00FF, 1, 121}, {0x0101, 0x012F, 2, -1},  {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1},  {0x014B, 0x0177, 2, -1},  {0x017A, 0x017E, 2, -1},
    {0x0183, 0x0185, 2, -1},  {0x0188, 0x0188, 1, -1},  {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},  {0x0199, 0x0199, 1, -1},  {0x01A1, 0x01A5, 2, -1},
    {0x01A8, 0x01A8, 1, -1},  {0x01AD, 0x01AD, 1, -1},  {0x01B0, 0x01B0, 1, -1},
    {0x01B4, 0x01B6, 2, -1},  {0x01B9, 0x01B9, 1, -1},  {0x01BD, 0x01BD, 1, -1},
    {0x01C5, 0x01C5, 1, -1},  {0x01C6, 0x01C6, 1, -2},  {0x01C8, 0x01C8, 1, -1},
    {0x01C9, 0x01C9, 1, -2},  {0x01CB, 0x01CB, 1, -1},  {0x01CC, 0x01CC, 1, -2},
    {0x01CE, 0x01DC, 2, -1},  {0x01DF, 0x01EF, 2, -1},  {0x01F2, 0x01F2, 1, -1},
    {0x01F3, 0x01F3, 1, -2},  {0x01F5, 0x01F5, 1, -1},  {0x01FB, 0x0217, 2, -1},
    {0x03AC, 0x03AC, 1, -38}, {0x03AD, 0x03AF, 1, -37}, {0x03B1, 0x03C1, 1, -32},
    {0x03C3, 0x03CB, 1, -32}, {0x03CC, 0x03CC, 1, -64}, {0x03CD, 0x03CE, 1, -63},
    {0x03D0, 0x03D0, 1, -62}, {0x03D1, 0x03D1, 1, -57}, {0x03D5, 0x03D5, 1, -47},
    {0x03D6, 0x03D6, 1, -54}, {0x03E3, 0x03EF, 2, -1},  {0x03F0, 0x03F0, 1, -86},
    {0x03F1, 0x03F1, 1, -80}, {0x0430, 0x044F, 1, -32}, {0x0451, 0x045C, 1, -80},
    {0x045E, 0x045F, 1, -80}, {0x0461, 0x0481, 2, -1},  {0x0491, 0x04BF, 2, -1},
    {0x04C2, 0x04C4, 2, -1},  {0x04C8, 0x04C8, 1, -1},  {0x04CC, 0x04CC, 1, -1},
    {0x04D1, 0x04EB, 2, -1},  {0x04EF, 0x04F5, 2, -1},  {0x04F9, 0x04F9, 1, -1},
    {0x0561, 0x0586, 1, -48}, {0x1E01, 0x1E95, 2, -1},  {0x1EA1, 0x1EF9, 2, -1},
    {0x1F00, 0x1F07, 1, 8},   {0x1F10, 0x1F15, 1, 8},   {0x1F20, 0x1F27, 1, 8},
    {0x1F30, 0x1F37, 1, 8},   {0x1F40, 0x1F45, 1, 8},   {0x1F51, 0x1F57, 2, 8},
    {0x1F60, 0x1F67, 1, 8},   {0x1F70, 0x1F71, 1, 74},  {0x1F72, 0x1F75, 1, 86},
    {0x1F76, 0x1F77, 1, 100}, {0x1F7A, 0x1F7B, 1, 112}, {0x1F7C, 0x1F7D, 1, 126},
    {0x1F80, 0x1F87, 1, 8},   {0x1F90, 0x1F97, 1, 8},   {0x1FA0, 0x1FA7, 1, 8},
    {0x1FB0, 0x1FB1, 1, 8},   {0x1FB3, 0x1FB3, 1, 9},   {0x1FC3, 0x1FC3, 1, 9},
    {0x1FD0, 0x1FD1, 1, 8},   {0x1FE0, 0x1FE1, 1, 8},   {0x1FE5, 0x1FE5, 1, 7},
    {0x1FF3, 0x1FF3, 1, 9},   {0x2170, 0x217F, 1, -16}, {0x24D0, 0x24E9, 1, -26},
    {0xFF41, 0xFF5A, 1, -32},
};

// Upper-case mappings of the units too far away for a delta, in scan order.
constexpr OmbCasePair kUpperPairs[] = {
    {0x017F, 0x0053}, {0x0253, 0x0181}, {0x0254, 0x0186}, {0x0257, 0x018A}, {0x0258, 0x018E},
    {0x0259, 0x018F}, {0x025B, 0x0190}, {0x0260, 0x0193}, {0x0263, 0x0194}, {0x0268, 0x0197},
    {0x0269, 0x0196}, {0x026F, 0x019C}, {0x0272, 0x019D}, {0x0283, 0x01A9}, {0x0288, 0x01AE},
    {0x028A, 0x01B1}, {0x028B, 0x01B2}, {0x0292, 0x01B7}, {0x1F78, 0x1FF8}, {0x1F79, 0x1FF9},
    {0, 0},
};

constexpr OmbCasePair kLowerPairs[] = {
    {0x0181, 0x0253}, {0x0186, 0x0254}, {0x018A, 0x0257}, {0x018E, 0x0258}, {0x018F, 0x0259},
    {0x0190, 0x025B}, {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268},
    {0x019C, 0x026F}, {0x019D, 0x0272}, {0x01A9, 0x0283}, {0x01AE, 0x0288}, {0x01B1, 0x028A},
    {0x01B2, 0x028B}, {0x01B7, 0x0292}, {0x1FF8, 0x1F78}, {0x1FF9, 0x1F79}, {0, 0},
};

// Upper-case mappings that the lower-case direction does not reverse: their
// targets lower-case to the ordinary small letters.
constexpr uint16_t kNotReversed[] = {0x017F, 0x01C5, 0x01C8, 0x01CB, 0x01F2, 0x03D0,
                                     0x03D1, 0x03D5, 0x03D6, 0x03F0, 0x03F1};

// Lower-case mappings that have no upper-case counterpart.
constexpr CaseRange kLowerExtra[] = {
    {0x01C5, 0x01C5, 1, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CB, 0x01CB, 1, 1},
    {0x01F2, 0x01F2, 1, 1}, {0x03DA, 0x03DA, 1, 1}, {0x03DC, 0x03DC, 1, 1},
    {0x03DE, 0x03DE, 1, 1}, {0x03E0, 0x03E0, 1, 1}, {0x10A0, 0x10C5, 1, 48},
};

constexpr uint16_t kMappedBlocks[kOmbCaseBlockCount] = {
    0x0000, 0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0380, 0x0400, 0x0480, 0x0500,
    0x0580, 0x1080, 0x1E00, 0x1E80, 0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00,
};

constexpr int8_t kFarDelta = -128;

struct CaseTables {
  std::array<int16_t, 512> blocks{};
  std::array<int8_t, kOmbCaseBlockCount * 128> upper{};
  std::array<int8_t, kOmbCaseBlockCount * 128> lower{};
};

// A failed check throws, which makes the constant evaluation (and the build) fail.
constexpr void require(bool condition) {
  if (!condition) throw "case table generator: inconsistent mapping";
}

constexpr bool in_pairs(const OmbCasePair* pairs, uint16_t unit, uint16_t* target) {
  for (; pairs->from != 0; ++pairs) {
    if (pairs->from == unit) {
      *target = pairs->to;
      return true;
    }
  }
  return false;
}

constexpr CaseTables make_tables() {
  std::array<uint16_t, 65536> upper_map{};
  std::array<uint16_t, 65536> lower_map{};
  for (uint32_t unit = 0; unit < 65536; ++unit) {
    upper_map[unit] = static_cast<uint16_t>(unit);
    lower_map[unit] = static_cast<uint16_t>(unit);
  }

  // Phase 1: the upper-case mapping, ranges then far pairs.
  for (const CaseRange& range : kUpperRanges) {
    for (uint32_t unit = range.first; unit <= range.last; unit += range.step) {
      require(upper_map[unit] == unit);
      upper_map[unit] = static_cast<uint16_t>(static_cast<int32_t>(unit) + range.delta);
    }
  }
  for (const OmbCasePair* pair = kUpperPairs; pair->from != 0; ++pair) {
    require(upper_map[pair->from] == pair->from);
    upper_map[pair->from] = pair->to;
  }

  // Phase 2: the lower-case mapping reverses it, with the listed exceptions
  // and additions.
  for (uint32_t unit = 0; unit < 65536; ++unit) {
    if (upper_map[unit] == unit) continue;
    bool reversed = true;
    for (uint16_t skip : kNotReversed) reversed = reversed && skip != unit;
    if (!reversed) continue;
    uint16_t target = upper_map[unit];
    require(lower_map[target] == target);  // two units reversing onto one
    lower_map[target] = static_cast<uint16_t>(unit);
  }
  for (const CaseRange& range : kLowerExtra) {
    for (uint32_t unit = range.first; unit <= range.last; unit += range.step) {
      require(lower_map[unit] == unit);
      lower_map[unit] = static_cast<uint16_t>(static_cast<int32_t>(unit) + range.delta);
    }
  }

  // Phase 3: block index and deltas; every change must sit in a mapped block
  // and every far change must be a listed pair.
  CaseTables tables;
  for (int16_t& entry : tables.blocks) entry = -1;
  for (int k = 0; k < kOmbCaseBlockCount; ++k) {
    tables.blocks[kMappedBlocks[k] / 128] = static_cast<int16_t>(128 * k);
  }
  for (uint32_t unit = 0; unit < 65536; ++unit) {
    bool changes = upper_map[unit] != unit || lower_map[unit] != unit;
    int16_t offset = tables.blocks[unit / 128];
    if (offset < 0) {
      require(!changes);
      continue;
    }
    const size_t at = static_cast<size_t>(offset) + unit % 128;
    for (int direction = 0; direction < 2; ++direction) {
      const auto& map = direction == 0 ? upper_map : lower_map;
      const OmbCasePair* pairs = direction == 0 ? kUpperPairs : kLowerPairs;
      auto& deltas = direction == 0 ? tables.upper : tables.lower;
      uint16_t pair_target = 0;
      if (in_pairs(pairs, static_cast<uint16_t>(unit), &pair_target)) {
        require(map[unit] == pair_target);
        deltas[at] = kFarDelta;
        continue;
      }
      int32_t delta = static_cast<int32_t>(map[unit]) - static_cast<int32_t>(unit);
      require(delta > -128 && delta < 128);
      deltas[at] = static_cast<int8_t>(delta);
    }
  }
  return tables;
}

constexpr CaseTables kTables = make_tables();

}  // namespace

constinit const std::array<int16_t, 512> ombcaseblocks = kTables.blocks;
constinit const std::array<int8_t, kOmbCaseBlockCount * 128> ombupperdeltas = kTables.upper;
constinit const std::array<int8_t, kOmbCaseBlockCount * 128> omblowerdeltas = kTables.lower;
const OmbCasePair* const ombupperpairs = kUpperPairs;
const OmbCasePair* const omblowerpairs = kLowerPairs;

uint16_t ombcasemap(uint16_t unit, OmbCaseDirection direction) {
  const int16_t offset = ombcaseblocks[unit / 128];
  if (offset < 0) return unit;
  const bool up = direction == OmbCaseDirection::kUpper;
  const size_t at = static_cast<size_t>(offset) + unit % 128;
  const int8_t delta = up ? ombupperdeltas[at] : omblowerdeltas[at];
  if (delta == kFarDelta) {
    // The whole list is scanned; the last pair that matches decides.
    uint16_t mapped = unit;
    for (const OmbCasePair* pair = up ? ombupperpairs : omblowerpairs; pair->from != 0; ++pair) {
      if (pair->from == unit) mapped = pair->to;
    }
    return mapped;
  }
  return static_cast<uint16_t>(unit + delta);
}

}  // namespace omb
