// The assembly of an output record from its columns' value addresses
// (outdsfill): numbers whatever the alignment of their address, text padded
// with blanks, a missing address as the standard missing value or blanks,
// and the record before it kept as the previous record.
#include <cstring>
#include <vector>

#include "outfixture.h"

namespace {

using outtest::missingcode;

omb::OmbDataVar column(const char* name, uint8_t type, int32_t offset, int32_t width, void** addrs) {
  omb::OmbDataVar v{};
  v.name = name;
  v.namelen = static_cast<int32_t>(std::strlen(name));
  v.type = type;
  v.offset = offset;
  v.width = width;
  v.addrs = addrs;
  return v;
}

uint64_t bitsat(const uint8_t* p) {
  uint64_t b;
  std::memcpy(&b, p, 8);
  return b;
}

// A value address inside a record of text and numeric fields need not be
// aligned for a double: every offset from 0 to 7 gives back the same bits,
// the missing-value codes among them.
TEST(OutDataSetRecord, NumbersFromAddressesOfAnyAlignment) {
  const double values[] = {1.25, -3.0e-300, missingcode(outtest::kStandard), missingcode(outtest::letter('Q')),
                           -0.0};
  for (size_t shift = 0; shift < 8; ++shift) {
    for (double value : values) {
      SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(value));
      alignas(16) uint8_t source[32] = {};
      std::memcpy(source + shift, &value, 8);
      // A text field of odd width ahead of the number, as a record of the
      // input holds them.
      alignas(16) uint8_t text[5] = {'a', 'b', 'c', 'd', 'e'};
      void* numaddr[1] = {source + shift};
      void* textaddr[1] = {text};
      void* noaddr[1] = {nullptr};
      omb::OmbDataVar cols[4] = {column("T", 'r', 0, 5, textaddr), column("X", 'n', 5, 8, numaddr),
                                 column("M", 'n', 13, 8, noaddr), column("U", 'r', 21, 3, noaddr)};
      omb::OmbColNode nodes[4] = {};
      for (int j = 0; j < 4; ++j) {
        nodes[j].var = &cols[j];
        nodes[j].next = j + 1 < 4 ? &nodes[j + 1] : nullptr;
      }
      omb::OmbDataDesc desc{};
      desc.colhead = nodes;
      desc.reclen = 24;
      omb::OmbObsCursor entry{};
      std::vector<uint8_t> cur(24, 0xEE), prev(24, 0);
      entry.curbuf = cur.data();
      entry.prevbuf = prev.data();
      entry.desc = &desc;
      desc.cursors = &entry;
      desc.nparts = 1;
      const std::vector<uint8_t> before = cur;
      ASSERT_EQ(omb::outdsfill(&desc, &entry), 0);
      EXPECT_EQ(prev, before);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur.data()), 5), "abcde");
      EXPECT_EQ(bitsat(cur.data() + 5), std::bit_cast<uint64_t>(value));
      EXPECT_EQ(bitsat(cur.data() + 13), std::bit_cast<uint64_t>(missingcode(outtest::kStandard)));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(cur.data()) + 21, 3), "   ");
    }
  }
}

}  // namespace
