// The grammar record handed to the compiler: a fixed header and pointers to
// the constant tables of the modelling language (keyword list with its index,
// token and class tables, and the parse tables).  Read by the compiler by
// byte offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb {

struct OmbGrammar {
  int16_t version;        // 0: 2
  int16_t nkeywords1;     // 2: number of keywords plus one (764)
  int16_t nkeywords;      // 4: number of keywords (763)
  int16_t npacked;        // 6: entries of the packed table (28563)
  const int16_t* seqs;    // 8: sequences
  const int16_t* seqstart;  // 16: start of each sequence in `seqs`
  const int16_t* seqvalue;  // 24: one value per sequence
  const int16_t* packed;    // 32: the large packed table
  const int16_t* valuemap;  // 40: one entry per value of `seqvalue`
  const int16_t* runlen;    // 48
  const int16_t* runstart;  // 56: start of a run in `runs`, -1 for none
  const int16_t* runs;      // 64
  const uint16_t* words;    // 72: keyword list: per word a length then its UTF-16 units
  const int16_t* wordpos;   // 80: position of each word in `words`, in 16-bit units
  const int16_t* wordtoken; // 88: token number of each word
  const uint8_t* wordclass; // 96: class byte of each word
  const uint8_t* symclass;  // 104: one byte per grammar symbol
  const int16_t* valueaux;  // 112
  const int16_t* reduce;    // 120
  int16_t h128;             // 128: 127
  int16_t h130;             // 130: 63
  int16_t nreduce;          // 132: entries of `reduce` (894)
  uint8_t pad134[58];
  int32_t ntokenwords;      // 192: leading token words of the keyword list (19)
  uint8_t pad196[148];
};

static_assert(sizeof(OmbGrammar) == 344);
static_assert(offsetof(OmbGrammar, nkeywords1) == 2);
static_assert(offsetof(OmbGrammar, nkeywords) == 4);
static_assert(offsetof(OmbGrammar, npacked) == 6);
static_assert(offsetof(OmbGrammar, seqs) == 8);
static_assert(offsetof(OmbGrammar, seqstart) == 16);
static_assert(offsetof(OmbGrammar, seqvalue) == 24);
static_assert(offsetof(OmbGrammar, packed) == 32);
static_assert(offsetof(OmbGrammar, valuemap) == 40);
static_assert(offsetof(OmbGrammar, runlen) == 48);
static_assert(offsetof(OmbGrammar, runstart) == 56);
static_assert(offsetof(OmbGrammar, runs) == 64);
static_assert(offsetof(OmbGrammar, words) == 72);
static_assert(offsetof(OmbGrammar, wordpos) == 80);
static_assert(offsetof(OmbGrammar, wordtoken) == 88);
static_assert(offsetof(OmbGrammar, wordclass) == 96);
static_assert(offsetof(OmbGrammar, symclass) == 104);
static_assert(offsetof(OmbGrammar, valueaux) == 112);
static_assert(offsetof(OmbGrammar, reduce) == 120);
static_assert(offsetof(OmbGrammar, h128) == 128);
static_assert(offsetof(OmbGrammar, h130) == 130);
static_assert(offsetof(OmbGrammar, nreduce) == 132);
static_assert(offsetof(OmbGrammar, ntokenwords) == 192);

// Sizes of the tables, in entries.
inline constexpr int kGrammarSeqs = 7117;
inline constexpr int kGrammarSequences = 2297;
inline constexpr int kGrammarPacked = 28563;
inline constexpr int kGrammarValues = 979;
inline constexpr int kGrammarRunHeads = 916;
inline constexpr int kGrammarRuns = 1840;
inline constexpr int kGrammarKeywords = 763;
inline constexpr int kGrammarWordUnits = 5868;
inline constexpr int kGrammarSymbols = 1742;  // the 763 tokens and 979 further symbols
inline constexpr int kGrammarReduce = 894;
inline constexpr int kGrammarTokenWords = 19;

}  // namespace omb
