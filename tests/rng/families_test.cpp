// Known answers of the generator families: the published generators as
// oracles (std::mt19937, std::mt19937_64, the PCG and Threefry reference
// implementations) and the values that define each family's seeding.
#include <gtest/gtest.h>

#include <Random123/threefry.h>
#include <pcg_random.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "fakehost.h"
#include "rng/core/common.h"
#include "rng/rng.h"

namespace omb {
namespace {

using testing::FakeHost;

// One installed family with its own state.
struct Gen {
  ZvnrMethod m{};
  // The buffer starts zeroed, so bytes a family leaves alone compare equal when two states are
  // checked with memcmp, and a test may plant words without seeding first.
  alignas(16) uint8_t state[kZvnrStateBytes]{};
  // EXPECT is used because gtest's fatal assertions return from the function, which a constructor
  // does not allow. A failed selection is therefore reported, and the test goes on.
  explicit Gen(const char* name) { EXPECT_EQ(zvnrselect(name, -1, &m, 0), 0u) << name; }
  uint32_t n32() { return m.next32(state); }
  uint64_t n64() { return m.next64(state); }
  // The index counts words of T, not bytes: word<uint64_t>(2) starts at byte 16 and
  // word<uint32_t>(2) at byte 8. Copying with memcpy avoids reading the byte buffer through a
  // pointer of another type.
  template <class T>
  T word(size_t index) const {
    T w;
    std::memcpy(&w, state + index * sizeof(T), sizeof(T));
    return w;
  }
  template <class T>
  void setword(size_t index, T w) {
    std::memcpy(state + index * sizeof(T), &w, sizeof(T));
  }
};

TEST(TwisterFamilies, Mt32MatchesTheStandardEngine) {
  FakeHost host;
  for (uint32_t seed : {5489u, 4357u, 1u, 8192u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    Gen g("MT32");
    g.m.seed32(g.state, seed);
    std::mt19937 ref(seed);
    for (int i = 0; i < 20000; ++i) {
      uint32_t r = ref();
      // Skipping on the reference side alone keeps both sequences in step, because the family has
      // already passed over that output. The loop therefore counts reference outputs, not draws
      // from the family.
      if (r == 0) continue;  // the family never delivers 0
      ASSERT_EQ(g.n32(), r) << "output " << i;
    }
  }
  Gen g("MT32");
  g.m.seed32(g.state, 5489);
  // The first output for this seed is 3499211612, and 3499211612 / 2^32 gives this value.
  EXPECT_DOUBLE_EQ(g.m.uniform(g.state), 0.8147236919030547);
  g.m.seed32(g.state, 5489);
  uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) last = g.n32();
  // The C++ standard fixes this number as the 10000th output of a default-constructed
  // std::mt19937.
  EXPECT_EQ(last, 4123659995u);
}

TEST(TwisterFamilies, InitialisationsAndHybridRule) {
  FakeHost host;
  struct Case {
    const char* family;
    uint32_t seed;
    uint32_t expected[3];
  };
  // The first two rows share seed 4357 but expect different outputs, so they tell the two
  // initialisations apart even though both families are twisters.
  const Case cases[] = {
      {"MT1998", 4357, {3510405877u, 4290933890u, 2191955339u}},
      {"MT32", 4357, {4293858116u, 699692587u, 1213834231u}},
      {"MT2002", 5489, {3499211612u, 581869302u, 3890346734u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    Gen g(c.family);
    g.m.seed32(g.state, c.seed);
    for (uint32_t e : c.expected) EXPECT_EQ(g.n32(), e);
  }
  struct Hybrid {
    uint32_t seed;
    const char* same;
  };
  // 8192 and 3 << 13 = 24576 have their low 13 bits clear and must follow MT32; 8193 and 4357 have
  // some of those bits set and must follow MT1998.
  for (const Hybrid& c : {Hybrid{8192, "MT32"}, Hybrid{8193, "MT1998"}, Hybrid{3u << 13, "MT32"}, Hybrid{4357, "MT1998"}}) {
    SCOPED_TRACE(c.seed);
    Gen hybrid("MTHYBRID"), other(c.same);
    hybrid.m.seed32(hybrid.state, c.seed);
    other.m.seed32(other.state, c.seed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(hybrid.n32(), other.n32());
  }
}

TEST(TwisterFamilies, StreamsAndPositionsRehash) {
  FakeHost host;
  // 700 draws are more than the 624 words of the state, so each sequence crosses a regeneration.
  // The generator is taken by reference and stays advanced afterwards.
  auto sequence = [](Gen& g) {
    std::vector<uint32_t> out;
    for (int i = 0; i < 700; ++i) out.push_back(g.n32());
    return out;
  };
  Gen base("MT32"), s5("MT32"), s64("MT32"), wrapped("MT32"), s1("MT32"), s2("MT32"), p7("MT32");
  // One seed for all of them means that a later difference can only come from the stream or
  // position call.
  for (Gen* g : {&base, &s5, &s64, &wrapped, &s1, &s2, &p7}) g->m.seed32(g->state, 99);
  s5.m.stream32(s5.state, 5);
  // The 64-bit form keeps the low 32 bits of the stream: 2^32 + 5 acts as 5. In the next call 2^32
  // acts as 0, which returns 1 and must leave the state as seeded.
  s64.m.stream64(s64.state, (1ull << 32) + 5);
  EXPECT_EQ(wrapped.m.stream64(wrapped.state, 1ull << 32), 1u);
  s1.m.stream32(s1.state, 1);
  s2.m.stream32(s2.state, 2);
  p7.m.position32(p7.state, 7);
  // 2500 bytes are the 624 words of 4 bytes and the 4-byte index behind them.
  EXPECT_EQ(std::memcmp(s5.state, s64.state, 2500), 0);
  EXPECT_EQ(std::memcmp(base.state, wrapped.state, 2500), 0);
  auto b = sequence(base);
  EXPECT_NE(sequence(s1), b);
  EXPECT_NE(sequence(s1), sequence(s2));
  EXPECT_NE(sequence(p7), b);
  // The rehash of word i is the 32-bit hash of (i, tag, n) seeded by the old word.
  Gen fresh("MT32");
  // A newly seeded copy supplies the old word, because base has been drawn from and its words are
  // regenerated. s5 has not been drawn from, so its word 3 is still the direct result of the
  // rehash.
  fresh.m.seed32(fresh.state, 99);
  uint32_t key[3] = {3, 15, 5};
  EXPECT_EQ(s5.word<uint32_t>(3), zvnrmurmur32(key, 12, fresh.word<uint32_t>(3)));
}

TEST(TwisterFamilies, FoldedSeeds) {
  FakeHost host;
  host.options[u"zvbug.RNGSEED"] = 77.0;  // the default seed
  Gen a("MT1998"), b("MT1998");
  a.m.seed64(a.state, 4294967297ull);  // folds to 0: default seed
  b.m.seed32(b.state, 77);
  EXPECT_EQ(std::memcmp(a.state, b.state, 2500), 0);
  Gen c("MT32");
  c.m.seed64(c.state, 4294967297ull);  // folds to 0, used as 0
  std::mt19937 ref(0);
  EXPECT_EQ(c.n32(), ref());
  Gen d("MT32"), e("MT32");
  // A zero given to seed32 selects the default seed, whereas the zero that MT32's seed64 reached
  // by folding above was used as it stands. The two entry points must not be merged.
  d.m.seed32(d.state, 0);  // default seed
  e.m.seed32(e.state, 77);
  EXPECT_EQ(std::memcmp(d.state, e.state, 2500), 0);
}

TEST(TwisterFamilies, ConversionsOfTheExtremeOutput) {
  FakeHost host;
  Gen g("MT32");
  g.m.seed32(g.state, 5489);
  // Regenerate once, then plant an all-ones tempered output at the next index.
  g.n32();
  uint32_t* words = reinterpret_cast<uint32_t*>(g.state);
  // Inverse tempering of 0xFFFFFFFF.
  auto untemper = [](uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xEFC60000u;
    uint32_t x = y;
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9D2C5680u);
    y = x;
    x = y;
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
    return x;
  };
  struct Case {
    // This points to a member of ZvnrMethod that is itself a function pointer. One loop can then
    // fetch a different conversion from the method table for each case and call it with the state.
    double (*ZvnrMethod::*slot)(void*);
    double expected;
  };
  // With u = 2^32 - 1 the expected values agree with (u + 1) / 2^32, u / (2^32 - 1), u / 2^32 and
  // (u + 0.5) / 2^32 in turn. Each is exactly representable as a double, so the comparison can be
  // exact.
  const Case cases[] = {{&ZvnrMethod::uniform32OpenClosed, 1.0},
                        {&ZvnrMethod::uniform32Closed, 1.0},
                        {&ZvnrMethod::uniform, 1.0 - 0x1p-32},
                        {&ZvnrMethod::uniform32Mid, 1.0 - 0x1p-33}};
  for (const Case& c : cases) {
    words[1] = untemper(0xFFFFFFFFu);
    // The index sits right after the 624 words. Each draw moves it on, so it is set back to 1 for
    // every case; the conversion then reads the planted word without regenerating the state.
    reinterpret_cast<int32_t*>(g.state)[624] = 1;
    EXPECT_EQ((g.m.*(c.slot))(g.state), c.expected);
  }
}

TEST(TwisterFamilies, Mt64MatchesTheStandardEngine) {
  FakeHost host;
  for (uint64_t seed : {5489ull, 1ull, 0xFFFFFFFFFFFFull}) {
    SCOPED_TRACE(seed);
    Gen g("MT64");
    g.m.seed64(g.state, seed);
    std::mt19937_64 ref(seed);
    // No zero is skipped here, unlike in the MT32 comparison: every output must match the
    // reference one for one.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(g.n64(), ref());
  }
  Gen g("MT");
  g.m.seed64(g.state, 5489);
  EXPECT_EQ(g.n64(), 14514284786278117030ull);
  // One draw came before and one follows, so these 9998 draws make the last one number 10000, the
  // output the C++ standard fixes for std::mt19937_64.
  for (int i = 1; i < 9999; ++i) g.n64();
  EXPECT_EQ(g.n64(), 9981545732273789042ull);
  Gen a("MT64"), b("MT64");
  a.m.seed32(a.state, 5489);
  b.m.seed64(b.state, 5489);
  // 2504 bytes are the 312 words of 8 bytes and the 8 bytes behind them.
  EXPECT_EQ(std::memcmp(a.state, b.state, 2504), 0);
  // A 32-bit draw is the high half of the 64-bit output: 14514284786278117030 >> 32 is 3379370268.
  EXPECT_EQ(a.n32(), 3379370268u);
  b.m.seed64(b.state, 5489);
  EXPECT_NEAR(b.m.uniform(b.state), 0.786820954867802, 1e-15);
  a.m.seed64(a.state, 5);
  b.m.seed64(b.state, 5);
  a.m.stream32(a.state, 7);
  b.m.stream64(b.state, 7);
  EXPECT_EQ(std::memcmp(a.state, b.state, 2504), 0);
  Gen c("MT64");
  c.m.seed64(c.state, 5);
  // The key is word index, tag and stream, as in the 32-bit family, but the length passed is 3,
  // where the 32-bit hash is given 12 bytes.
  uint64_t key[3] = {4, 15, 7};
  EXPECT_EQ(a.word<uint64_t>(4), zvnrmurmur64(key, 3, c.word<uint64_t>(4)));
}

TEST(PcgFamilies, MatchTheReferenceImplementation) {
  FakeHost host;
  Gen p32("PCG32I"), p64("PCG64I");
  p32.m.seed32(p32.state, 1);
  EXPECT_EQ(p32.n32(), 0xA3FE8633u);
  EXPECT_EQ(p32.word<uint32_t>(0), 0x5924EF6Bu);
  p64.m.seed64(p64.state, 1);
  EXPECT_EQ(p64.n64(), 0xBA08BEAB5FB702DFull);
  EXPECT_EQ(p64.word<uint64_t>(0), 0xB0A3E85A992AFE5Bull);
  struct Case {
    uint64_t seed, stream;
  };
  // Seeds and streams all fit in 32 bits, so the casts for the 32-bit family lose nothing and both
  // widths can share the cases.
  for (Case c : {Case{1, 0}, Case{42, 3}, Case{0xDEADBEEF, 12345}, Case{7, 3u << 21}}) {
    SCOPED_TRACE(c.seed);
    Gen a("PCG32I"), b("PCG64I");
    a.m.seed32(a.state, static_cast<uint32_t>(c.seed));
    // The stream is set after the seed. The reference mixes its increment into the starting state,
    // so a match shows that setting the stream afterwards gives the same start.
    a.m.stream32(a.state, static_cast<uint32_t>(c.stream));
    b.m.seed64(b.state, c.seed);
    b.m.stream64(b.state, c.stream);
    // The reference takes the seed and the stream k (increment 2k + 1).
    pcg_engines::setseq_rxs_m_xs_64_64 r64(c.seed, c.stream);
    pcg_engines::setseq_rxs_m_xs_32_32 ref32(static_cast<uint32_t>(c.seed), static_cast<uint32_t>(c.stream));
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(a.n32(), ref32()) << i;
      ASSERT_EQ(b.n64(), r64()) << i;
    }
  }
  Gen a("PCG32I"), b("PCG32I");
  a.m.seed32(a.state, 9);
  b.m.seed32(b.state, 9);
  // The low 32 bits of 2^32 are 0. This call returns 1 and leaves the state alone, while the
  // direct stream32 call with 0 below returns 0 and gives the increment 2 * 0 + 1 = 1.
  EXPECT_EQ(a.m.stream64(a.state, 1ull << 32), 1u);
  EXPECT_EQ(std::memcmp(a.state, b.state, 8), 0);
  EXPECT_EQ(a.m.stream32(a.state, 0), 0u);
  EXPECT_EQ(a.word<uint32_t>(1), 1u);
}

TEST(ThreefryFamilies, BlocksMatchTheReference) {
  // Published vectors.
  uint64_t z2[2] = {0, 0}, out2[2];
  zvnr::fry2x64block(z2, z2, out2);
  EXPECT_EQ(out2[0], 0xc2b6e3a8c2c69865ull);
  EXPECT_EQ(out2[1], 0x6f81ed42f350084dull);
  uint32_t c32[2] = {0x243f6a88u, 0x85a308d3u}, k32[2] = {0x13198a2eu, 0x03707344u}, o32[2];
  zvnr::fry2x32block(c32, k32, o32);
  EXPECT_EQ(o32[0], 0xc4923a9cu);
  EXPECT_EQ(o32[1], 0x483df7a0u);
  uint64_t z4[4] = {}, out4[4];
  zvnr::fry4x64block(z4, z4, out4);
  EXPECT_EQ(out4[0], 0x09218ebde6c85537ull);
  EXPECT_EQ(out4[3], 0xee29ec846bd2e40bull);
  // Random keys and counters against the reference implementation.
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 200; ++i) {
    r123::Threefry2x64::ctr_type c2 = {{rng(), rng()}};
    r123::Threefry2x64::key_type k2 = {{rng(), rng()}};
    auto r2 = r123::Threefry2x64()(c2, k2);
    uint64_t mc[2] = {c2[0], c2[1]}, mk[2] = {k2[0], k2[1]}, mo[2];
    zvnr::fry2x64block(mc, mk, mo);
    ASSERT_EQ(mo[0], r2[0]);
    ASSERT_EQ(mo[1], r2[1]);
    r123::Threefry2x32::ctr_type c3 = {{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
    r123::Threefry2x32::key_type k3 = {{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
    auto r3 = r123::Threefry2x32()(c3, k3);
    uint32_t nc[2] = {c3[0], c3[1]}, nk[2] = {k3[0], k3[1]}, no[2];
    zvnr::fry2x32block(nc, nk, no);
    ASSERT_EQ(no[0], r3[0]);
    ASSERT_EQ(no[1], r3[1]);
    r123::Threefry4x64::ctr_type c4 = {{rng(), rng(), rng(), rng()}};
    r123::Threefry4x64::key_type k4 = {{rng(), rng(), rng(), rng()}};
    auto r4 = r123::Threefry4x64()(c4, k4);
    uint64_t qc[4] = {c4[0], c4[1], c4[2], c4[3]}, qk[4] = {k4[0], k4[1], k4[2], k4[3]}, qo[4];
    zvnr::fry4x64block(qc, qk, qo);
    for (int j = 0; j < 4; ++j) ASSERT_EQ(qo[j], r4[j]);
  }
}

TEST(ThreefryFamilies, SeedingCounterAndSeek) {
  FakeHost host;
  Gen g("FRY2X64");
  g.m.seed64(g.state, 5);
  // Words 0 and 1 hold the counter, 2 and 3 the key, and 6 the index into the block. Key word 0 is
  // the seed itself and key word 1 is the mix of seed + 1, here 6.
  EXPECT_EQ(g.word<uint64_t>(2), 5u);
  EXPECT_EQ(g.word<uint64_t>(3), 0xe8b4b3b1c77c4573ull);
  uint64_t ctr[2] = {1, 0}, key[2] = {5, zvnrmix64(6)}, block[2];
  zvnr::fry2x64block(ctr, key, block);
  EXPECT_EQ(g.n64(), block[0]);
  EXPECT_EQ(g.n64(), block[1]);
  // Seeding starts the counter at 1, and using up both words of the block has moved it to 2.
  EXPECT_EQ(g.word<uint64_t>(0), 2u);
  // Seek to output 5: counter word 0 = 2, index 1, block ready.
  g.m.seek64(g.state, 5);
  EXPECT_EQ(g.word<uint64_t>(0), 2u);
  EXPECT_EQ(g.word<uint64_t>(6), 1u);
  uint64_t ctr2[2] = {2, 0};
  zvnr::fry2x64block(ctr2, key, block);
  EXPECT_EQ(g.n64(), block[1]);
  // Carry at the end of counter word 0.
  g.setword<uint64_t>(0, UINT64_MAX);
  g.setword<uint64_t>(1, 7);
  g.setword<uint64_t>(6, 0);
  g.n64();
  g.n64();
  EXPECT_EQ(g.word<uint64_t>(0), 0u);
  EXPECT_EQ(g.word<uint64_t>(1), 8u);
  // Key seeding: 3 bytes, the rest of word 0 cleared, word 1 derived.
  const uint8_t bytes[3] = {0x11, 0x22, 0x33};
  EXPECT_EQ(g.m.seedBytes(g.state, bytes, 3, 0), 4u);
  // The first byte is the lowest one in the word.
  EXPECT_EQ(g.word<uint64_t>(0), 0x332211u);
  EXPECT_EQ(g.word<uint64_t>(1), zvnrmix64(0x332211u));
  // Position and stream, then the same again: identical sequences.
  Gen a("FRY4X64"), b("FRY4X64");
  for (Gen* x : {&a, &b}) {
    x->m.seed64(x->state, 9);
    x->m.position64(x->state, 7);
    x->m.stream64(x->state, 3);
  }
  // Key word j is seeded with the mix of 9 + j. In this four-word family the position is XORed
  // into key word 2 and the stream into key word 1, and the counter keeps its starting value of 1.
  EXPECT_EQ(a.word<uint64_t>(4 + 2), zvnrmix64(11) ^ zvnrmix64(7));
  EXPECT_EQ(a.word<uint64_t>(4 + 1), zvnrmix64(10) ^ zvnrmix64(3));
  EXPECT_EQ(a.word<uint64_t>(0), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.n64(), b.n64());
  // 32-bit form: next64 puts the first draw high; seed64 folds.
  Gen c("FRY2X32"), d("FRY2X32");
  c.m.seed32(c.state, 77);
  d.m.seed32(d.state, 77);
  // The declarators are evaluated in order, so hi is surely the first draw.
  uint64_t hi = d.n32(), lo = d.n32();
  EXPECT_EQ(c.n64(), (hi << 32) | lo);
  // Both halves are 5 and cancel, leaving key word 0 at zero.
  c.m.seed64(c.state, 0x0000000500000005ull);
  EXPECT_EQ(c.word<uint32_t>(2), 0u);
}

TEST(ThreefryFamilies, ZeroAndFoldedArguments) {
  FakeHost host;
  struct Case {
    const char* family;
    std::function<void(Gen&)> change;
    bool changes;
  };
  // Zero and missing arguments leave the state alone. For the 32-bit family only the low half
  // counts, so 2^32 acts as 0 and 2^32 + 3 acts as 3.
  const Case cases[] = {
      {"FRY2X64", [](Gen& g) { g.m.stream64(g.state, 0); }, false},
      {"FRY2X64", [](Gen& g) { g.m.position64(g.state, 0); }, false},
      {"FRY2X64", [](Gen& g) { g.m.streamDouble(g.state, 0.0); }, false},
      {"FRY2X64", [](Gen& g) { g.m.streamDouble(g.state, zvnr::missingValue()); }, false},
      {"FRY2X32", [](Gen& g) { g.m.stream64(g.state, 1ull << 32); }, false},
      {"FRY2X32", [](Gen& g) { g.m.position64(g.state, 1ull << 32); }, false},
      {"FRY2X32", [](Gen& g) { g.m.stream64(g.state, (1ull << 32) + 3); }, true},
      {"FRY4X64", [](Gen& g) { g.m.position32(g.state, 0); }, false},
      {"FRY4X64", [](Gen& g) { g.m.position32(g.state, 9); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    Gen a(c.family), b(c.family);
    a.m.seed32(a.state, 31);
    b.m.seed32(b.state, 31);
    c.change(a);
    // Only a receives the change and b is the control. Bytes beyond a smaller family's state are
    // zero in both, so one length serves all the families.
    EXPECT_EQ(std::memcmp(a.state, b.state, 104) != 0, c.changes);
  }
  // A stream value of -1 mixes in the all-ones word.
  Gen a("FRY2X64"), b("FRY2X32");
  a.m.seed64(a.state, 4);
  a.m.streamDouble(a.state, -1.0);
  EXPECT_EQ(a.word<uint64_t>(3), zvnrmix64(5) ^ zvnrmix64(UINT64_MAX));
  b.m.seed32(b.state, 4);
  b.m.streamDouble(b.state, -1.0);
  EXPECT_EQ(b.word<uint32_t>(3), zvnrmix32(5) ^ zvnrmix32(0xFFFFFFFFu));
  // Positions of the two-word families replace counter word 1.
  Gen p("FRY2X64");
  p.m.seed64(p.state, 4);
  p.m.position64(p.state, 7);
  // The repeated call tells replacing from mixing in, since an XOR would undo itself the second
  // time.
  p.m.position64(p.state, 7);
  EXPECT_EQ(p.word<uint64_t>(1), zvnrmix64(7));
  // FRY4X64 seek: every output index lands on the word a plain run reaches.
  Gen run("FRY4X64"), seek("FRY4X64");
  run.m.seed64(run.state, 12);
  std::vector<uint64_t> words;
  for (int i = 0; i < 24; ++i) words.push_back(run.n64());
  for (uint64_t index : {4u, 5u, 7u, 10u, 23u}) {
    seek.m.seed64(seek.state, 12);
    seek.m.seek64(seek.state, index);
    // A seek to 10 goes to block 10 / 4 = 2, word 2, which is words[6] of the plain run.
    EXPECT_EQ(seek.n64(), words[index - 4]) << index;  // the run starts at counter 1
  }
  // Two next32 calls of a 64-bit family use up one block word each.
  Gen h("FRY2X64"), w("FRY2X64");
  h.m.seed64(h.state, 3);
  w.m.seed64(w.state, 3);
  // Each 32-bit draw takes the high half of one word and drops the low half, so the counter moves
  // as fast as with 64-bit draws.
  EXPECT_EQ(h.n32(), static_cast<uint32_t>(w.n64() >> 32));
  EXPECT_EQ(h.n32(), static_cast<uint32_t>(w.n64() >> 32));
  EXPECT_EQ(h.word<uint64_t>(0), 2u);
}

TEST(XorshiftFamilies, FirstWords) {
  FakeHost host;
  Gen x64("XOR64");
  x64.m.seed64(x64.state, 1);
  EXPECT_EQ(x64.n64(), 0x47E4CE4B896CDD1Dull);
  // 0x2000001 is the seed 1 combined with 1 << 25. The returned word differs from it, so the
  // output is not the bare state.
  EXPECT_EQ(x64.word<uint64_t>(0), 0x2000001u);
  // The lower-case name also checks that selection ignores case.
  Gen x128("xor128");
  x128.m.seed64(x128.state, 1);
  EXPECT_EQ(x128.word<uint64_t>(1), 0x3ABF2A20650683E7ull);
  // The output is the sum of the two words after the step, modulo 2^64; the old word 1 has moved
  // into word 0.
  EXPECT_EQ(x128.n64(), 0x757E544F2F528FA6ull);
  EXPECT_EQ(x128.word<uint64_t>(0), 0x3ABF2A20650683E7ull);
  EXPECT_EQ(x128.word<uint64_t>(1), 0x3ABF2A2ECA4C0BBFull);
  Gen x1024("XOR1024");
  x1024.m.seed64(x1024.state, 5);
  // Word k is seeded with the mix of 5 + k. One draw rewrites word 1 and leaves word 2 at the mix
  // of 7.
  EXPECT_EQ(x1024.word<uint64_t>(15), zvnrmix64(20));
  uint64_t before = x1024.word<uint64_t>(1);
  x1024.n64();
  EXPECT_NE(x1024.word<uint64_t>(1), before);
  EXPECT_EQ(x1024.word<uint64_t>(2), zvnrmix64(7));
  Gen gens("XORGENS");
  gens.m.seed64(gens.state, 3);
  // The copy is taken before the refused byte seeding, to show that a refusal leaves the state
  // unchanged.
  std::vector<uint8_t> copy(gens.state, gens.state + 528);
  const uint8_t key[4] = {1, 2, 3, 4};
  EXPECT_EQ(gens.m.seedBytes(gens.state, key, 4, 0), 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(copy.data(), gens.state, 528), 0);
  // A xorgens stream is not constant and differs by seed.
  Gen gens2("XORGENS");
  gens2.m.seed64(gens2.state, 4);
  EXPECT_NE(gens.n64(), gens2.n64());
}

TEST(SimpleFamilies, SubtractKeyRanmcgAndHash) {
  FakeHost host;
  Gen s32("SUBKEY32");
  s32.setword<uint32_t>(0, 10);
  s32.setword<uint32_t>(1, 3);
  // Each draw subtracts word 1 from word 0 and returns the result: 10 - 3 = 7, then 4, 1, and 1 -
  // 3 wraps to 2^32 - 2.
  for (uint32_t e : {7u, 4u, 1u, 4294967294u}) EXPECT_EQ(s32.n32(), e);
  s32.setword<uint32_t>(0, 10);
  EXPECT_EQ(s32.n64(), (7ull << 32) + 4);
  EXPECT_EQ(s32.word<uint32_t>(0), 4u);
  Gen s64("SUBKEY64");
  s64.setword<uint64_t>(0, 1ull << 40);
  s64.setword<uint64_t>(1, 1ull << 32);
  // 2^40 - 2^32 is 255 * 2^32, whose high half is 255.
  EXPECT_EQ(s64.n32(), 255u);
  s64.m.stream64(s64.state, 1ull << 32);
  EXPECT_EQ(s64.word<uint64_t>(1), 1ull << 32);
  // The 32-bit family keeps only the low half of the stream, here 0, and stores it, while the
  // 64-bit family above keeps the full value.
  s32.m.stream64(s32.state, 1ull << 32);
  EXPECT_EQ(s32.word<uint32_t>(1), 0u);
  s32.m.seed64(s32.state, (7ull << 32) + 7);
  EXPECT_EQ(s32.word<uint32_t>(0), 0u);

  Gen r("RANMCG");
  r.m.seed32(r.state, 1);
  // With seed 1 the first output is the multiplier itself, and the uniform below is that number
  // divided by 2^31 - 1.
  for (uint32_t e : {397204094u, 2083249653u, 858616159u}) EXPECT_EQ(r.n32(), e);
  r.m.seed32(r.state, 1);
  EXPECT_DOUBLE_EQ(r.m.uniform(r.state), 0.18496256982207418);
  // This seed equals the modulus 2^31 - 1, so it reduces to 0, and a purely multiplicative
  // generator never leaves 0.
  r.m.seed32(r.state, 2147483647u);
  EXPECT_EQ(r.n32(), 0u);
  EXPECT_EQ(r.m.uniform(r.state), 0.0);
  r.m.seed64(r.state, 0x0000000900000009ull);
  EXPECT_EQ(r.word<uint32_t>(0), 0u);
  const uint8_t key[2] = {1, 2};
  EXPECT_EQ(r.m.seedBytes(r.state, key, 2, 0), 0xFFFFFFFFu);

  Gen h("MH3");
  h.m.seed64(h.state, 1);
  EXPECT_EQ(h.n64(), 0xb456bcfc34c2cb2cull);
  EXPECT_EQ(h.n64(), 0x7d6e4ac38b2b1be2ull);
  h.m.seed64(h.state, 1);
  // The 32-bit draw is the high half of the first 64-bit output above.
  EXPECT_EQ(h.n32(), 0xb456bcfcu);
  const uint8_t zeros[8] = {};
  h.m.seedBytes(h.state, zeros, 8, 0);
  EXPECT_EQ(h.m.uniformFull(h.state), 0.0);
  EXPECT_EQ(h.m.uniform53Open(h.state), 0.0);
  EXPECT_EQ(h.m.uniform(h.state), 0.0);  // gives up instead of looping
}

TEST(HardwareFamily, StatelessAndUnseeded) {
  FakeHost host;
  // The skip must come before the selection, since the family needs the processor's instruction.
  if (!zvnrrdrandok()) GTEST_SKIP() << "no RDRAND";
  Gen g("TRNG");
  EXPECT_STREQ(g.m.name, "RDRAND");
  EXPECT_EQ(g.m.stateSize(), 0u);
  EXPECT_EQ(g.m.seedDouble(g.state, zvnr::missingValue()), 0u);
  std::vector<uint64_t> words;
  for (int i = 0; i < 8; ++i) words.push_back(g.n64());
  std::sort(words.begin(), words.end());
  // After sorting, equal words would be neighbours, and unique returns the end only when there are
  // none. A chance repeat among eight 64-bit words is negligible.
  EXPECT_EQ(std::unique(words.begin(), words.end()), words.end());
  for (int i = 0; i < 100; ++i) {
    double u = g.m.uniform(g.state);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace omb
