// Generator selection by name, opening and reseeding streams, the shared
// conversions, dumps and key seeders.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "fakehost.h"
#include "rng/core/common.h"
#include "rng/rng.h"

namespace omb {
namespace {

using testing::FakeHost;

const char16_t kMethod[] = u"OSENV.OMBRIX_RNG_METHOD";
const char16_t kStreamsMessages[] = u"OSENV.OMBRIX_RNG_MESSAGES";

TEST(Selection, ByNameAliasOptionAndDefault) {
  struct Case {
    const char* name;
    const char16_t* option;  // null: absent
    int rdrand;
    const char* family;
    uint32_t status;
  };
  // Blanks around a name and its case do not matter, and an empty or blank name counts as none, so
  // the option is tried next. The option keeps its leading blank, which makes " XOR128" unknown. A
  // failed choice still fills the descriptor with MTHYBRID and shows the failure in the status.
  const Case cases[] = {
      {" mt2002 ", nullptr, 0, "MT32", 0},
      {"xor64", nullptr, 0, "XOR64", 0},
      {"MT", nullptr, 0, "MT64", 0},
      {"PCG", nullptr, 0, "PCG64I", 0},
      {"TF", nullptr, 0, "FRY4X64", 0},
      {"THREEFRY", nullptr, 0, "FRY4X64", 0},
      {"tf4", nullptr, 0, "FRY4X64", 0},
      {"Threefry2x32", nullptr, 0, "FRY2X32", 0},
      {"MH3", nullptr, 0, "MH3", 0},
      {"subkey64", nullptr, 0, "SUBKEY64", 0},
      {"RANMCG", nullptr, 0, "RANMCG", 0},
      {"XORGENS", nullptr, 0, "XORGENS", 0},
      {"X", nullptr, 0, "MTHYBRID", kZvnrBadName},
      {"MT19937", nullptr, 0, "MTHYBRID", kZvnrBadName},
      {"ABCDEFGHIJKLMNOP", nullptr, 0, "MTHYBRID", kZvnrBadName},
      {"  XOR4096ABCDEFGH ", nullptr, 0, "MTHYBRID", kZvnrBadName},
      {"LCG", nullptr, 0, "MTHYBRID", kZvnrBadName},
      {nullptr, nullptr, 0, "MTHYBRID", 0},
      {"   ", nullptr, 0, "MTHYBRID", 0},
      {nullptr, u"XOR128", 0, "XOR128", 0},
      {"", u"xor128", 0, "XOR128", 0},
      {nullptr, u" XOR128", 0, "MTHYBRID", kZvnrBadName},
      {"PCG32I", u"XOR128", 0, "PCG32I", 0},
      {"RDRAND", nullptr, 0, "MTHYBRID", kZvnrNoRdrand},
      {"HARD", nullptr, 0, "MTHYBRID", kZvnrNoRdrand},
      {"HARDWARE", nullptr, 0, "MTHYBRID", kZvnrNoRdrand},
      {"TRNG", nullptr, 0, "MTHYBRID", kZvnrNoRdrand},
      {"hardware", nullptr, 1, "RDRAND", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    FakeHost host;
    host.rdrand = c.rdrand;
    if (c.option) host.options[kMethod] = std::u16string(c.option);
    ZvnrMethod m;
    // Filling the descriptor with nonzero bytes makes sure that the names and their terminators
    // come from zvnrselect and not from memory that happened to be zero.
    std::memset(&m, 0xAB, sizeof m);
    EXPECT_EQ(zvnrselect(c.name, -1, &m, 0), c.status);
    EXPECT_STREQ(m.name, c.family);
    std::u16string wide(m.wideName);
    EXPECT_EQ(std::string(wide.begin(), wide.end()), c.family);
  }
  FakeHost host;
  ZvnrMethod m;
  // The last argument is 1 for char16_t text and 0 for char text.
  EXPECT_EQ(zvnrselect(u"  pcg64i ", -1, &m, 1), 0u);
  EXPECT_STREQ(m.name, "PCG64I");
  EXPECT_EQ(zvnrselect("MT64xyz", 4, &m, 0), 0u);  // length in characters
  EXPECT_STREQ(m.name, "MT64");
  // A null descriptor is allowed and makes the call a mere check of the name.
  EXPECT_EQ(zvnrselect("MT", -1, nullptr, 0), 0u);
}

TEST(Selection, DescriptorValues) {
  FakeHost host;
  host.rdrand = 1;
  struct Case {
    const char* family;
    uint64_t keyBytes, stateBytes;
    uint32_t bits;
    uint64_t caps, seedLimit, streamLimit;
  };
  const Case cases[] = {
      {"XOR64", 8, 8, 64, 0x1017, UINT64_MAX, 0},
      {"XOR1024", 128, 136, 64, 0x1017, UINT64_MAX, 0},
      {"XORGENS", 0, 528, 64, 0x1013, UINT64_MAX, 0},
      {"FRY2X32", 8, 28, 32, 0xaaf, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"FRY4X64", 32, 104, 64, 0x1557, UINT64_MAX, UINT64_MAX},
      {"SUBKEY32", 4, 8, 32, 0x82f, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"RANMCG", 0, 4, 31, 0x80a, 0xFFFFFFFFu, 0},
      {"PCG32I", 4, 8, 32, 0x82f, 0xFFFFFFFFu, 0x7FFFFFFFu},
      {"PCG64I", 8, 16, 64, 0x1057, UINT64_MAX, 0x7FFFFFFFFFFFFFFFull},
      {"MT64", 2496, 2504, 64, 0x1157, UINT64_MAX, UINT64_MAX},
      {"MTHYBRID", 2496, 2500, 32, 0x28af, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    ZvnrMethod m;
    ASSERT_EQ(zvnrselect(c.family, -1, &m, 0), 0u);
    EXPECT_EQ(m.keyBytes, c.keyBytes);
    EXPECT_EQ(m.keyBits, c.keyBytes * 8);
    EXPECT_EQ(m.stateSize(), c.stateBytes);
    EXPECT_EQ(m.outputBits, c.bits);
    EXPECT_EQ(m.capabilities, c.caps);
    EXPECT_EQ(m.seedLimit, c.seedLimit);
    EXPECT_EQ(m.streamLimit, c.streamLimit);
    EXPECT_NE(m.uniform, nullptr);
    // Every filled conversion stays within [0, 1].
    alignas(16) uint8_t state[kZvnrStateBytes] = {};
    // Each family is seeded here through seed64, the 32-bit ones included. The null test below is
    // needed because a family need not fill every conversion slot.
    m.seed64(state, 12345);
    for (auto slot : {m.uniform, m.uniformScaled, m.uniform32Mid, m.uniform53Odd, m.uniform64OpenFolded, m.uniformFull})
      if (slot != nullptr)
        for (int i = 0; i < 100; ++i) {
          double u = slot(state);
          ASSERT_GE(u, 0.0);
          ASSERT_LE(u, 1.0);
        }
  }
}

// Owns a zeroed stream, so an opening starts with no magic, no ready flag, position 0 and stream
// number 0. open leaves position and streamNumber alone, and a test that needs them sets them
// first. The message option is ALL so that notes reach the host as well as errors.
struct StreamFixture {
  FakeHost host;
  ZvnrStream* s;
  StreamFixture() {
    s = static_cast<ZvnrStream*>(std::calloc(1, sizeof(ZvnrStream)));
    host.options[kStreamsMessages] = std::u16string(u"ALL");
  }
  ~StreamFixture() { std::free(s); }
  uint32_t open(const char* family, double seed, double stream = 0.0) {
    s->requestedName = family;
    s->seedValue = seed;
    s->streamValue = stream;
    // The state pointer leads into the stream itself, so the stream must not be moved or copied
    // while it is open.
    s->state = s->stateBuffer;
    return zvnropen(s);
  }
};

TEST(Streams, OpenSeedsAndStreamNumbers) {
  struct Case {
    const char* family;
    double seed, stream;
    uint64_t expectSeed, expectStream;
    uint32_t status;
    std::vector<uint32_t> expectMessages;  // among the warnings and errors
  };
  // For PCG32I a fraction, a negative value or 2^32 is no stream number and leaves stream 0, while
  // 2000 is kept yet reported as past a limit. A family without streams ignores the number with a
  // status of its own. Mapping a seed gives a message but leaves the status 0. An expected seed of
  // 0 means the seed is not compared.
  const Case cases[] = {
      {"MT32", 12345.0, 0, 12345, 0, 0, {}},
      {"MT32", 12345.5, 0, 2177630207u, 0, 0, {kZvnrMsgSeedMapped}},
      {"PCG32I", 7, 3.0, 7, 3, 0, {}},
      {"PCG32I", 7, 2.5, 7, 0, kZvnrStreamRange, {kZvnrMsgStreamValue}},
      {"PCG32I", 7, -1.0, 7, 0, kZvnrStreamRange, {kZvnrMsgStreamValue}},
      {"PCG32I", 7, 4294967296.0, 7, 0, kZvnrStreamRange, {kZvnrMsgStreamValue}},
      {"PCG32I", 7, 2000.0, 7, 2000, kZvnrStreamRange, {kZvnrMsgStreamLimit}},
      {"XOR64", 7, 4.0, 7, 0, kZvnrNoStreams, {kZvnrMsgStreamIgnored}},
      {"MT64", 1e30, 0, 0, 0, 0, {kZvnrMsgSeedMapped}},
      {"MT64", zvnr::missingValue(), zvnr::missingValue(), 42, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.seed) + " " + std::to_string(c.stream));
    StreamFixture f;
    f.host.options[u"zvbug.RNGSEED"] = 42.0;
    EXPECT_EQ(f.open(c.family, c.seed, c.stream), c.status);
    EXPECT_EQ(f.s->status, c.status);
    EXPECT_EQ(f.s->magic, kZvnrStreamMagic);
    EXPECT_EQ(f.s->ready, 1);
    if (c.expectSeed != 0) {
      EXPECT_EQ(f.s->seed, c.expectSeed);
    }
    EXPECT_EQ(f.s->streamNumber, c.expectStream);
    if (zvnr::isMissing(c.seed)) {
      EXPECT_EQ(f.s->seedValue, 0.0);
    }
    // ALL lets notes through too, so only levels 3 and 4 are collected. Comparing whole vectors
    // checks their number and order as well.
    std::vector<uint32_t> warnings;
    for (const auto& m : f.host.messages)
      if (m.level >= 3) warnings.push_back(m.number);
    EXPECT_EQ(warnings, c.expectMessages);
  }
}

TEST(Streams, PackedStreamAndPosition) {
  StreamFixture f;
  f.s->position = 5;
  f.open("PCG32I", 1, 3.0);
  uint32_t inc;
  std::memcpy(&inc, f.s->stateBuffer + 4, 4);
  // Stream and position share one number, with the position in the low 21 bits: 3 * 2^21 + 5 =
  // 6291461. Doubling it and adding 1 gives the increment 12582923, which has to be odd for the
  // generator to reach its full period.
  EXPECT_EQ(inc, 2u * ((3u << 21) | 5u) + 1u);
  StreamFixture g;
  g.s->position = 5;
  // With the stream value at 0, a stream number already in the stream is honoured, so the key is
  // 2^21 + 5 = 2097157.
  g.s->streamNumber = 1;
  g.open("SUBKEY32", 9);
  uint32_t key;
  std::memcpy(&key, g.s->stateBuffer + 4, 4);
  EXPECT_EQ(key, (1u << 21) + 5u);
  // A fresh subtract-key stream keeps key 0: every draw is the seed.
  StreamFixture h;
  h.open("SUBKEY64", 9);
  double first = h.s->draw(h.s->state);
  EXPECT_EQ(h.s->draw(h.s->state), first);
}

TEST(Streams, DefaultSeedsWidthAndReopen) {
  StreamFixture f;
  f.host.options[u"zvbug.RNGSEED"] = 4294967298.0;  // 2^32 + 2: low 32 bits 2
  f.open("MT32", 0);
  EXPECT_EQ(f.s->seed, 2u);  // the 31-bit default for 32-bit families
  StreamFixture g;
  g.host.options[u"zvbug.RNGSEED"] = 4294967298.0;
  g.open("XOR128", 0);
  EXPECT_EQ(g.s->seed, 4294967298u);
  // Reopening keeps the family and does not install again.
  size_t installs = g.host.with(kZvnrMsgInstalled).size();
  EXPECT_EQ(installs, 1u);
  // Drawing first moves the state on, so the equal draw after reopening shows that zvnropen seeds
  // afresh and does not carry on.
  double a = g.s->draw(g.s->state);
  EXPECT_EQ(zvnropen(g.s), 0u);
  EXPECT_EQ(g.host.with(kZvnrMsgInstalled).size(), installs);
  EXPECT_STREQ(g.s->method->name, "XOR128");
  EXPECT_EQ(g.s->draw(g.s->state), a);  // reseeded to the same start
  // The seed note names the family's description.
  auto notes = g.host.with(kZvnrMsgSeedNoteSeed);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].text.find("64-bit XORSHIFT128+"), std::string::npos);
  EXPECT_NE(notes[0].text.find("4294967298"), std::string::npos);
  EXPECT_EQ(zvnropen(nullptr), kZvnrOutOfMemory);
  EXPECT_EQ(zvnrreseed(nullptr), kZvnrOutOfMemory);
}

TEST(Streams, OpenMatchesTheFamilySlots) {
  // seed, then position, then stream: the order is part of the result.
  StreamFixture f;
  f.s->position = 11;
  f.open("MT32", 1234, 6.0);
  ZvnrMethod m;
  zvnrselect("MT32", -1, &m, 0);
  // The same state is built by hand from the descriptor's slots in a separate zeroed buffer. A
  // hundred equal draws then show that zvnropen does nothing else that changes the sequence.
  alignas(16) uint8_t state[kZvnrStateBytes] = {};
  m.seed32(state, 1234);
  m.position32(state, 11);
  m.stream32(state, 6);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(f.s->draw(f.s->state), m.uniform(state));
}

TEST(Streams, SeedNoteForms) {
  struct Case {
    const char* family;
    double seed, stream;
    uint32_t note;
  };
  const Case cases[] = {{"PCG32I", 5, 0, kZvnrMsgSeedNoteSeed}, {"PCG32I", 5, 9, kZvnrMsgSeedNoteStream},
                        {"RANMCG", 5, 0, kZvnrMsgSeedNoteSeed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    StreamFixture f;
    f.open(c.family, c.seed, c.stream);
    ASSERT_EQ(f.host.with(c.note).size(), 1u);
    // The note names the description, or the name when there is none.
    EXPECT_NE(f.host.with(c.note)[0].text.find(f.s->method->description[0] ? f.s->method->description : f.s->method->name),
              std::string::npos);
    zvnropen(f.s);  // issued once per installation
    EXPECT_EQ(f.host.with(c.note).size(), 1u);
  }
  StreamFixture quiet;
  quiet.s->state = quiet.s->stateBuffer;
  quiet.s->seedValue = 5;
  // open would set a requested name, so this stream is opened directly with the name left null.
  zvnropen(quiet.s);  // no name asked: no note
  EXPECT_TRUE(quiet.host.with(kZvnrMsgSeedNoteSeed).empty());
}

TEST(Streams, HardwareFamilyIgnoresSeedAndStream) {
  StreamFixture f;
  f.host.rdrand = 1;
  // Setting rdrand on the fake host cannot add the instruction to the processor, so the test stops
  // where it is absent.
  if (!zvnrrdrandok()) GTEST_SKIP() << "no RDRAND";
  // Both the seed and the stream are reported, but only one status can be returned, and it is the
  // one for the seed.
  EXPECT_EQ(f.open("RDRAND", 5, 2), kZvnrSeedIgnored);
  EXPECT_EQ(f.host.with(kZvnrMsgSeedIgnored).size(), 1u);
  EXPECT_EQ(f.host.with(kZvnrMsgStreamIgnored).size(), 1u);
  EXPECT_EQ(f.s->stateBytes, 0u);
  StreamFixture g;
  g.host.rdrand = 1;
  g.open("RDRAND", 0, 0);
  EXPECT_EQ(g.host.with(kZvnrMsgSeedNote).size(), 1u);  // no seed, no stream: the label alone
  double u = g.s->draw(g.s->state);
  EXPECT_GT(u, 0.0);
  EXPECT_LT(u, 1.0);
}

// ---- shared conversions on scripted words ----
std::deque<uint64_t> gWords;
int gDraws = 0;
// Stands in for a generator: it hands out the queued words and counts the requests. Once the queue
// is empty it returns 0 for ever, which is how the cases drive a rejecting conversion to its
// limit. Queue and count are globals because a plain function given as a template argument holds
// no state of its own.
uint64_t scripted64(void*) {
  ++gDraws;
  if (gWords.empty()) return 0;
  uint64_t w = gWords.front();
  gWords.pop_front();
  return w;
}
uint32_t scripted32(void* s) { return static_cast<uint32_t>(scripted64(s)); }

TEST(Conversions, ScriptedWords) {
  struct Case {
    const char* name;
    double (*convert)(void*);
    std::vector<uint64_t> words;
    double expected;
    int draws;
  };
  std::vector<uint64_t> zeros98(98, 0), zeros15(15, 0);
  auto with = [](std::vector<uint64_t> v, uint64_t last) {
    v.push_back(last);
    return v;
  };
  // UINT64_MAX times 2^-64 rounds to 1.0 as a double, so the open form skips it as it skips 0. In
  // the 32-bit closed form the top odd word reaches 1.0, while the even word below it stays at 1 -
  // 2^-31. Open forms give up with 0.0 after 99 draws, so a success on the 99th must still count.
  // The full form skips leading zeros: the word 1 has 63 of them, and taking 63 bits from the next
  // word gives the exponent -64 - 63 = -127.
  const Case cases[] = {
      {"64 folded top", zvnr::uniform64OpenFolded<scripted64>, {UINT64_MAX}, 0.9990234375, 1},
      {"64 closed top", zvnr::uniform64Closed<scripted64>, {UINT64_MAX}, 1.0, 1},
      {"64 closed-open top", zvnr::uniform64ClosedOpen<scripted64>, {UINT64_MAX - 1}, 0.998046875, 1},
      {"64 open-closed zero", zvnr::uniform64OpenClosed<scripted64>, {0}, 0x1p-64, 1},
      {"64 open skips 0 and 1", zvnr::uniform64Open<scripted64>, {0, UINT64_MAX, 1ull << 63}, 0.5, 3},
      {"64 open gives up", zvnr::uniform64Open<scripted64>, {}, 0.0, 99},
      {"32 closed odd top", zvnr::uniform32Closed<scripted32>, {0xFFFFFFFFu}, 1.0, 1},
      {"32 closed even", zvnr::uniform32Closed<scripted32>, {0xFFFFFFFEu}, 1.0 - 0x1p-31, 1},
      {"32 mid zero", zvnr::uniform32Mid<scripted32>, {0}, 0.5 * 0x1p-32, 1},
      {"32 open 98 zeros", zvnr::uniform32Open<scripted32>, with(zeros98, 5), 5 * 0x1p-32, 99},
      {"32 open 99 zeros", zvnr::uniform32Open<scripted32>, {}, 0.0, 99},
      {"53 open 99 zeros", zvnr::uniform53Open<scripted64>, {}, 0.0, 99},
      {"53 odd zero", zvnr::uniform53Odd<scripted64>, {0}, 0x1p-53, 1},
      {"53 closed top", zvnr::uniform53Closed<scripted64>, {UINT64_MAX}, 1.0, 1},
      {"53 open-closed top", zvnr::uniform53OpenClosed<scripted64>, {UINT64_MAX}, 1.0, 1},
      {"full top bit", zvnr::uniformFull<scripted64>, {1ull << 63}, std::ldexp(static_cast<double>((1ull << 63) | 1), -64), 1},
      {"full leading zeros", zvnr::uniformFull<scripted64>, {1, UINT64_MAX}, std::ldexp(static_cast<double>(UINT64_MAX), -127), 2},
      {"full 15 zero words", zvnr::uniformFull<scripted64>, with(zeros15, 1ull << 63), std::ldexp(1.0, -1 - 960), 16},
      {"full 16 zero words", zvnr::uniformFull<scripted64>, {}, 0.0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gWords.assign(c.words.begin(), c.words.end());
    gDraws = 0;
    EXPECT_EQ(c.convert(nullptr), c.expected);
    EXPECT_EQ(gDraws, c.draws);
  }
}

TEST(Conversions, DumpLines) {
  FakeHost host;
  uint64_t words[17];
  for (int i = 0; i < 17; ++i) words[i] = 0x1000 + i;
  struct Case {
    int64_t count;
    size_t lines;
    bool omitted;
  };
  // Four elements go on a line: 5 of 17 take two lines plus the one that says some are left out,
  // and all 17 take five. A count past the end is cut to 17, and zero or a negative one prints the
  // closing line alone.
  for (Case c : {Case{5, 3, true}, Case{17, 5, false}, Case{0, 1, true}, Case{-3, 1, true}, Case{40, 5, false}}) {
    SCOPED_TRACE(c.count);
    host.lines.clear();
    zvnr::dumpwords64(words, 17, c.count);
    ASSERT_EQ(host.lines.size(), c.lines);
    EXPECT_EQ(host.lines.back().second == "        Further elements omitted.", c.omitted);
    for (const auto& line : host.lines) EXPECT_EQ(line.first, 0);
  }
  host.lines.clear();
  zvnr::dumpwords64(words, 17, 5);
  EXPECT_EQ(host.lines[0].second, "     0:             1000    1:             1001    2:             1002    3:             1003");
  EXPECT_EQ(host.lines[1].second, "     4:             1004");
  host.lines.clear();
  uint32_t small[3] = {0xa, 0xb, 0xc};
  zvnr::dumpwords32(small, 3, 3);
  EXPECT_EQ(host.lines[0].second, "     0:        a    1:        b    2:        c");
}

TEST(Conversions, KeySeeders) {
  const uint8_t key[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint64_t w[2] = {~0ull, ~0ull};
  EXPECT_EQ(zvnr::seedByteWords(w, 2, key, 12, 0), 4u);
  // Key bytes fill a word from its low end, eight at a time. The four bytes left over do not make
  // a whole word here, so word 1 is derived from word 0 instead.
  EXPECT_EQ(w[0], 0x0807060504030201ull);
  EXPECT_EQ(w[1], zvnrmix64(w[0]));
  EXPECT_EQ(zvnr::seedByteWords(w, 2, key, 12, 2), 3u);
  // Started at 2, the seeder puts key bytes 9 to 12 in the low half of word 1 and goes back to
  // bytes 1 to 4 for the high half.
  EXPECT_EQ(w[1], 0x040302010c0b0a09ull);
  w[1] = 77;
  EXPECT_EQ(zvnr::seedByteWords(w, 2, key, 3, 1), 1u);
  EXPECT_EQ(w[1], 77u);
  EXPECT_EQ(zvnr::seedByteWords(w, 2, key, 0, 0), 0u);
  EXPECT_EQ(zvnr::seedByteWords(w, 1, key, 12, 0), 2u);
  // The twister key rule: 12 bytes keep word 0 and chain the rest.
  std::vector<uint64_t> mt(313, 5);
  EXPECT_EQ(zvnr::seedBytesMt(mt.data(), key, 12, 0), 4u);
  EXPECT_EQ(mt[0], 0x0807060504030201ull);
  EXPECT_EQ(mt[1], zvnrmix64(mt[0]));
  EXPECT_EQ(mt[311], zvnrmix64(mt[310]));
  EXPECT_EQ(mt[312], 5u);  // the index word is not touched
  // A zero key would leave an all-zero twister; the top bit of word 0 is set.
  const uint8_t zeros[8] = {};
  EXPECT_EQ(zvnr::seedBytesMt(mt.data(), zeros, 8, 0), 4u);
  // The finaliser maps 0 to 0, so a chain from a zero word would stay zero all along; the one bit
  // set here starts it.
  EXPECT_EQ(mt[0], 0x80000000ull);
}

}  // namespace
}  // namespace omb
