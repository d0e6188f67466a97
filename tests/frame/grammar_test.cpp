// The grammar record: fixed header, keyword list and its index tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/model.h"

namespace {

// Decodes word i, counted from 0. wordpos[i] is an index into words, where the first 16-bit unit
// holds the length and that many character units follow, with no terminator. Checking that each
// unit is below 128 keeps the narrowing to char lossless.
std::string wordat(const omb::OmbGrammar& g, int i) {
  const uint16_t* w = g.words + g.wordpos[i];
  std::string s;
  for (int k = 1; k <= w[0]; ++k) {
    EXPECT_LT(w[k], 128u);
    s.push_back(static_cast<char>(w[k]));
  }
  return s;
}

TEST(GrammarTest, TwoCallsGiveTheSameBytesAndReturnTheRecord) {
  alignas(8) unsigned char a[344], b[344];
  // The two buffers start with different fill bytes, so any byte ombgrammar left unwritten would
  // differ in the comparison below.
  std::memset(a, 0x5A, sizeof a);
  std::memset(b, 0xC3, sizeof b);
  auto* ga = reinterpret_cast<omb::OmbGrammar*>(a);
  EXPECT_EQ(omb::ombgrammar(ga), ga);
  omb::ombgrammar(reinterpret_cast<omb::OmbGrammar*>(b));
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(GrammarTest, HeaderValuesAndZeroBytes) {
  alignas(8) unsigned char raw[344];
  // Filling with 0xFF means a zero found later must have been written by the call.
  std::memset(raw, 0xFF, sizeof raw);
  omb::ombgrammar(reinterpret_cast<omb::OmbGrammar*>(raw));
  auto i16 = [&](int off) {
    int16_t v;
    std::memcpy(&v, raw + off, 2);
    return v;
  };
  struct Case {
    int offset;
    int value;
  };
  const Case cases[] = {{0, 2}, {2, 764}, {4, 763}, {6, 28563}, {128, 127}, {130, 63}, {132, 894}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(i16(c.offset), c.value);
  }
  int32_t tokens;
  std::memcpy(&tokens, raw + 192, 4);
  EXPECT_EQ(tokens, 19);
  for (int off = 8; off <= 120; off += 8) {
    void* p;
    std::memcpy(&p, raw + off, 8);
    EXPECT_NE(p, nullptr) << off;
  }
  for (int off = 134; off < 344; ++off) {
    // These four bytes hold the token count checked above, the one nonzero field in the tail.
    if (off >= 192 && off < 196) continue;
    EXPECT_EQ(raw[off], 0) << off;
  }
}

TEST(GrammarTest, KeywordListTokensAndClasses) {
  omb::OmbGrammar g;
  omb::ombgrammar(&g);
  // Positions run through the list word by word; the last word ends at 5868.
  int expectpos = 0;
  for (int i = 0; i < 763; ++i) {
    ASSERT_EQ(g.wordpos[i], expectpos) << i;
    // One unit for the length plus the characters: a five-letter word at position 0 puts the next
    // at 6.
    expectpos += 1 + g.words[g.wordpos[i]];
  }
  EXPECT_EQ(expectpos, 5868);

  // A token is the word's index plus one, which is why the keyword check below reads word tok - 1.
  for (int i = 0; i < 763; ++i) EXPECT_EQ(g.wordtoken[i], i + 1) << i;

  // Words 20..762 (counting from 1) are strictly ascending by bytes.
  for (int i = 20; i < 762; ++i) EXPECT_LT(wordat(g, i - 1), wordat(g, i)) << i;

  struct Case {
    int index;
    const char* word;
    int cls;
  };
  const Case cases[] = {
      {0, "ENDJB", 10},   {1, "NAMEX", 50},      {10, "MISSING", 50}, {11, "VLITERAL", 10},
      {18, "RESERVED5", 10}, {19, "!", 10},      {762, "$$$", 127},  {761, "~>", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(wordat(g, c.index), c.word);
    EXPECT_EQ(g.wordclass[c.index], c.cls);
  }
  // 10 and 752 add up to 762; the remaining word is "$$$", alone in class 127.
  int fifty = 0, other = 0;
  for (int i = 0; i < 763; ++i) {
    fifty += g.wordclass[i] == 50;
    other += g.wordclass[i] == 10;
  }
  EXPECT_EQ(fifty, 10);
  EXPECT_EQ(other, 752);

  // A bisection over the sorted words finds each statement keyword, and
  // MISSING stands twice: token 11 and again among the keywords.
  auto find = [&](const std::string& key) {
    // The search covers only the ascending stretch, from "!" at 19 to "~>" at 761. "$$$" at 762
    // sorts below "~>" and would break the order the bisection relies on.
    int lo = 19, hi = 761;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      const std::string w = wordat(g, mid);
      if (w == key) return g.wordtoken[mid];
      if (w < key) lo = mid + 1;
      else hi = mid - 1;
    }
    return int16_t{-1};
  };
  for (const char* kw : {"FIT", "SOLVE", "RESTRICT", "BOUNDS", "TEST", "INSTRUMENTS", "ENDOGENOUS", "EXOGENOUS",
                         "PARMS", "ID", "RANGE", "ERRORMODEL", "CONTROL", "OUTVARS", "FUNCTION", "SUBROUTINE"}) {
    SCOPED_TRACE(kw);
    const int16_t tok = find(kw);
    // A hit gives at least token 20, and a miss gives -1, which must stop here before it is used
    // as an index.
    ASSERT_GT(tok, 19);
    EXPECT_EQ(wordat(g, tok - 1), kw);
  }
  const int16_t missing = find("MISSING");
  EXPECT_GT(missing, 19);
  EXPECT_NE(missing, 11);
}

}  // namespace
