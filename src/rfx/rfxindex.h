// Derivative patterns of the random-effects stage and their lookup indices:
// restriction of a pattern to the functions and variables a pass uses,
// canonical codes of a multi-index, sorted key arrays searched by bisection,
// the summary views of the passes and the copy of a first-derivative
// pattern.
#pragma once

#include <cstdint>

#include "omb_thread.h"
#include "zvprogram.h"

namespace omb {

// One key of a derivative index: the entry's indices read as one
// mixed-radix number (the row most significant) and the entry's number in
// its pattern.
struct RfxKeyPair {
  uint32_t key;
  uint32_t entry;
};

// The lookup index of a pattern.  order 1: a SimPattern; 2: an RfxPattern2;
// 3: an RfxPattern3.  variant: order 1: 0; order 2: 1 when both variables
// are inner parameters (the same list), 0 when the second is a stage
// parameter; order 3: 3 when all three are inner parameters, 2 when the
// third is a stage parameter.  keys: one pair per entry of the pattern,
// ascending by key (compared as signed 32-bit numbers).  Keys of variables
// that come from the same list are formed with those indices sorted
// ascending, so (a, b) and (b, a) find the same entry.
struct RfxDerivIndex {
  uint32_t order;
  uint32_t variant;
  const void* pattern;
  RfxKeyPair* keys;
};

// Comparison callback for records whose first field is a 32-bit integer:
// the 32-bit difference first(a) - first(b).
int32_t rfxcmpint(const void* a, const void* b);
// Comparison callback of two 64-bit words (symbol addresses): 1 when
// a > b, -1 when a < b, 0 when equal.
int32_t rfxcmpptr(const void* a, const void* b);

// Appends canonical multi-index codes to out.  For every symbol s of
// lists[d] (its position p in V; symbols not in V give no code):
// code = p radix^d + offset, radix = |V|; with d > 0 recurse with d - 1 and
// offset code; at d = 0 the k low base-radix digits of code are sorted and
// read back with the smallest most significant, above them the part of code
// beyond k digits: out[*counter] = that code, *counter += 1.  So the k
// positions (a, b, ...) in any order give one code.  out must have room for
// the product of the list counts.
void rfxmultiidx(int32_t d, int32_t k, const ZvSymList* V, const ZvSymList* lists, uint32_t offset, uint32_t* counter,
                 uint32_t* out);

// Restrict a pattern in place to the rows of L and the variables of the
// parameter lists B (B1 ... B3; symbol list 0 of each): entries whose row is
// not in L go; of the entries with the same row and the same variables (in
// any order: the canonical code of rfxmultiidx) the first in entry order
// stays and the others go; entries whose variables are not all parameters
// of their list's B go; from L every symbol that is no row of the pattern,
// and from every variable list every symbol that is not a parameter of its
// own B, are removed (indices renumbered); the count arrays are recounted.
// Scratch from the thread context's pool.  Returns nothing; on a failed
// allocation the error flag is raised and the pattern is left as it was.
void rfxpatrestrict(OmbThreadCtx* ctx, SimPattern* pattern, ZvSymList* L, const FitSymList* B);
void rfxpat2restrict(OmbThreadCtx* ctx, RfxPattern2* pattern, ZvSymList* L, const FitSymList* B1,
                     const FitSymList* B2);
void rfxpat3restrict(OmbThreadCtx* ctx, RfxPattern3* pattern, ZvSymList* L, const FitSymList* B1,
                     const FitSymList* B2, const FitSymList* B3);

// A new index of a pattern (thread context's pool; null when the
// allocation fails): order, variant, pattern and the sorted keys.
RfxDerivIndex* rfxindex1(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const SimPattern* pattern);
RfxDerivIndex* rfxindex2(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const RfxPattern2* pattern);
RfxDerivIndex* rfxindex3(OmbThreadCtx* ctx, uint32_t order, uint32_t variant, const RfxPattern3* pattern);

// The entry of an index for a row and its variable indices (i2, i3 unused
// below the index's order), found by bisection in the key array; -1 when
// the key is absent (a structurally zero derivative) or an index is out of
// its list's range.  Indices of variables from the same list may come in
// any order.
int32_t rfxindexfind(const RfxDerivIndex* index, uint32_t row, uint32_t i1, uint32_t i2 = 0, uint32_t i3 = 0);
// The entry count of an index's pattern.
uint32_t rfxindexcount(const RfxDerivIndex* index);

// Copies a first-derivative pattern: the three symbol lists through the
// program's list copy, the source's pool, and the four index arrays (from
// that pool, sized by the copy's counts) wherever the source has them.
void rfxderivcopy(OmbModel* model, const SimPattern* source, SimPattern* destination);

// What the subject derivatives of the passes read of the patterns: each
// pattern's entry count and index arrays.
struct RfxInnerView {
  uint32_t n1;          // inner first derivatives in the random effects
  const uint32_t* row1;
  const uint32_t* col1;
  uint32_t n3;          // inner first derivatives in the stage parameters
  const uint32_t* row3;
  const uint32_t* col3;
  uint32_t n4;          // inner mixed second derivatives (effect, stage parameter)
  const uint32_t* row4;
  const uint32_t* first4;
  const uint32_t* second4;
};

struct RfxFullView {
  uint32_t n1;          // inner first derivatives in the random effects
  const uint32_t* row1;
  const uint32_t* col1;
  uint32_t n4;          // mixed second derivatives (effect, stage parameter)
  const uint32_t* row4;
  const uint32_t* first4;
  const uint32_t* second4;
  uint32_t n3;          // first derivatives in the stage parameters
  const uint32_t* row3;
  const uint32_t* col3;
  uint32_t n2;          // second derivatives in two random effects
  const uint32_t* row2;
  const uint32_t* first2;
  const uint32_t* second2;
  uint32_t n5;          // mixed third derivatives (effect, effect, stage parameter)
  const uint32_t* row5;
  const uint32_t* first5;
  const uint32_t* second5;
  const uint32_t* third5;
  uint32_t n6;          // third derivatives in three random effects
  const uint32_t* row6;
  uint32_t* vars6;      // three variable indices per entry
};

// The derivative index group of a record: the kept patterns, the patterns
// of the inner and scale derivatives in the random effects, the lookup
// indices and the two views.  Rows of the inner patterns are the inner
// equations; rows of the scale patterns the equations that have a scale
// value, in equation order (scalerow maps an equation to its row, -1).
struct RfxDerivGroup {
  SimPattern* covfirst;       // 1: covariance parameters in the stage parameters
  RfxPattern2* covsecond;     // 2: the same, second order
  SimPattern* innerstage;     // 3: inner equations in the stage parameters
  RfxPattern2* innermixed2;   // 4: in (effect, stage parameter)
  RfxPattern3* innermixed3;   // 5: in (effect, effect, stage parameter)
  RfxPattern3* innerthird;    // 6: in three effects
  SimPattern* scalestage;     // 7
  RfxPattern2* scalemixed2;   // 8
  RfxPattern3* scalemixed3;   // 9
  RfxPattern3* scalethird;    // 10
  SimPattern* innerfirst;     // inner equations in the effects
  RfxPattern2* innersecond;   // in two effects
  SimPattern* scalefirst;     // scale values in the effects
  RfxPattern2* scalesecond;   // in two effects
  // The indices, in this order: scale first derivatives in the effects,
  // scale second derivatives in two effects, inner first derivatives in the
  // effects, patterns 7 and 8, inner second derivatives in two effects,
  // patterns 4, 6, 10, 5 and 9.
  RfxDerivIndex* index[11];
  RfxDerivIndex* innerstageindex;  // pattern 3, read by the derivative look-ups
  RfxInnerView* innerview;
  RfxFullView* fullview;
  int32_t* scalerow;          // per equation
};

enum : int32_t {
  kRfxIdxScaleFirst = 0,
  kRfxIdxScaleSecond = 1,
  kRfxIdxInnerFirst = 2,
  kRfxIdxScaleStage = 3,
  kRfxIdxScaleMixed2 = 4,
  kRfxIdxInnerSecond = 5,
  kRfxIdxInnerMixed2 = 6,
  kRfxIdxInnerThird = 7,
  kRfxIdxScaleThird = 8,
  kRfxIdxInnerMixed3 = 9,
  kRfxIdxScaleMixed3 = 10,
};

// The two views of a group whose patterns are built (pool of the context);
// false when an allocation fails.
bool rfxviews(OmbThreadCtx* ctx, RfxDerivGroup* group);

}  // namespace omb
