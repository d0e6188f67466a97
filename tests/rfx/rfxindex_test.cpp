// Derivative patterns and their indices: canonical multi-index codes against
// a brute-force enumeration, restriction of patterns of order 1 to 3 (rows
// and variables cut, the first entry of a key kept, (a, b) and (b, a) one
// entry, an effect without entries, a pattern left empty), sorted keys and
// bisection lookups, and the copy of a first-derivative pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "rfx/rfxindex.h"
#include "rfx/rfxrecord.h"
#include "zvhost.h"
#include "zvprogram.h"

namespace omb {
namespace {

// Symbols of the tests: u0..u2 effects, s0 s1 stage parameters, f0..f2
// functions, d0..d9 derivative symbols.
struct Syms {
  // The tests never fill these symbols in. They are told apart by address, so a Syms object has to
  // outlive the lists and patterns that point into it.
  ZvSymbol u[3]{}, s[2]{}, f[3]{}, d[10]{};
};

// Lists whose storage the test keeps.
struct Lists {
  // Growing the outer vector moves the inner ones, and a moved vector keeps its heap buffer, so
  // the item pointers handed out by earlier calls stay valid.
  std::vector<std::vector<ZvSymbol*>> store;
  // The list returned is a view of the stored vector, with capacity equal to count. It is valid
  // for as long as this Lists object lives.
  ZvSymList make(std::vector<ZvSymbol*> items) {
    store.push_back(std::move(items));
    auto& v = store.back();
    return ZvSymList{uint32_t(v.size()), 0, v.data(), v.size()};
  }
  FitSymList param(std::vector<ZvSymbol*> items) {
    const ZvSymList l = make(std::move(items));
    return FitSymList{l.count, 0, l.items, l.capacity};
  }
};

struct Context {
  OmbModel model{};
  OmbRunOptions run{};
  OmbThreadCtx ctx{};
  Context() {
    // The code under test is handed the context or the model, while the tests read errors from
    // run, so the three have to be linked before the first call.
    model.runopts = &run;
    ctx.model = &model;
    ombsethost(ombhost::hosttable());
    ctx.pool = ombpoolnew();
    // An ASSERT macro returns from the enclosing function and cannot be used in a constructor, so
    // a null pool is reported here and the test carries on.
    EXPECT_NE(ctx.pool, nullptr);
  }
  ~Context() { ombpooldel(static_cast<ZvPool*>(ctx.pool)); }
};

// Copies the pointers out, so that comparing two results checks which symbols are listed and in
// what order.
std::vector<ZvSymbol*> items(const ZvSymList& l) { return {l.items, l.items + l.count}; }
// A raw array carries no length. The caller passes the number of rows, columns or entries it
// expects, and exactly that many elements are read.
std::vector<uint32_t> arr(const uint32_t* a, uint32_t n) { return {a, a + n}; }

// ---------------------------------------------------------------------------
// Canonical codes: every tuple of the lists' positions in V, in the
// recursion's order (the last list outermost), sorted, read with the
// smallest position most significant, above the offset's high part.
TEST(RfxIndex, MultiIndexCodesMatchABruteForceEnumeration) {
  Syms y;
  Lists ls;
  ZvSymbol stranger{};
  // Positions in V are the digits of a code: u0 is 0, u1 is 1, s0 is 2 and s1 is 3. The radix
  // equals the length of V, so a digit cannot spill into the next place.
  const ZvSymList V = ls.make({&y.u[0], &y.u[1], &y.s[0], &y.s[1]});
  const uint32_t radix = 4;
  struct Case {
    const char* name;
    std::vector<std::vector<ZvSymbol*>> lists;
    // Multiplied by the span before it is passed as the offset, so it sits above the digits of the
    // tuple. With two lists the span is 16, and high = 3 puts the codes at 48 to 63.
    uint32_t high;
  };
  // For the second case the outer list gives s0, then u0, since the stranger is skipped, and the
  // inner list gives u1, then u0. The tuples (1,2), (0,2), (0,1) and (0,0) make the codes 6, 2, 1,
  // 0. Repeated codes are kept: two equal lists yield (u0, u1) and (u1, u0) as the same number
  // twice.
  const std::vector<Case> cases = {
      {"one list", {{&y.s[1], &y.u[0], &y.s[0]}}, 0},
      {"two lists with a symbol outside V", {{&y.u[1], &y.u[0]}, {&y.s[0], &stranger, &y.u[0]}}, 0},
      {"two equal lists with an offset", {{&y.u[0], &y.u[1], &y.s[1]}, {&y.u[0], &y.u[1], &y.s[1]}}, 3},
      {"three lists", {{&y.s[1], &y.u[0]}, {&y.u[1], &y.u[0]}, {&y.s[0], &y.u[1], &y.u[0]}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t k = int32_t(c.lists.size());
    std::vector<ZvSymList> lists;
    for (const auto& l : c.lists) lists.push_back(ls.make(l));
    auto pos = [&](ZvSymbol* s) {
      for (uint32_t i = 0; i < V.count; ++i)
        if (V.items[i] == s) return int32_t(i);
      return -1;
    };
    // The span is radix to the power k, the number of different codes that k digits can form.
    uint32_t span = 1;
    for (int32_t i = 0; i < k; ++i) span *= radix;
    // brute force: nested loops, last list outermost
    std::vector<uint32_t> expected;
    // Holds the position chosen from each list, indexed by list number and not by nesting depth.
    std::vector<int32_t> at(size_t(k), 0);
    // A std::function is needed because the lambda calls itself by name. It goes from list k-1
    // down to list 0 and emits a code at list 0, which makes the first list vary fastest.
    std::function<void(int32_t)> walk = [&](int32_t d) {
      for (ZvSymbol* s : c.lists[size_t(d)]) {
        // Skipping here drops every tuple that contains the unknown symbol, as the inner lists are
        // not visited for it.
        if (pos(s) < 0) continue;
        at[size_t(d)] = pos(s);
        if (d > 0) {
          walk(d - 1);
          continue;
        }
        // Sorting works on a copy, because the outer loops still rely on their own slots of the
        // tuple while the inner list advances.
        std::vector<int32_t> sorted = at;
        std::sort(sorted.begin(), sorted.end());
        uint32_t code = 0;
        // Builds the number digit by digit from the smallest position on: sorted positions 1 and 2
        // give (0 x 4 + 1) x 4 + 2 = 6.
        for (int32_t p : sorted) code = code * radix + uint32_t(p);
        expected.push_back(c.high * span + code);
      }
    };
    walk(k - 1);
    // The longest case makes 2 x 2 x 3 = 12 codes, so 64 slots are enough. The fill value is
    // larger than any code expected here, so a slot that was counted but not written shows up in
    // the comparison.
    std::vector<uint32_t> out(64, 0xffffffffu);
    uint32_t counter = 0;
    // Starts at the last list, as the brute-force walk does. The counter comes back as the number
    // of codes produced, and the buffer is cut to it, so a wrong count fails the comparison too.
    rfxmultiidx(k - 1, k, &V, lists.data(), c.high * span, &counter, out.data());
    out.resize(counter);
    EXPECT_EQ(out, expected);
  }
  // the same positions in another order give one code
  const ZvSymList a = ls.make({&y.u[1]}), b = ls.make({&y.s[0]});
  uint32_t ab = 0, ba = 0, n = 0;
  ZvSymList lab[2] = {a, b}, lba[2] = {b, a};
  rfxmultiidx(1, 2, &V, lab, 0, &n, &ab);
  n = 0;
  rfxmultiidx(1, 2, &V, lba, 0, &n, &ba);
  EXPECT_EQ(ab, ba);
  // u1 is at position 1 and s0 at position 2, which makes 6. Unsorted, the second call would have
  // given 2 x 4 + 1 = 9.
  EXPECT_EQ(ab, 1u * radix + 2u);
}

// A first-derivative pattern of rows f0 f1 f2 in columns u0 u1 u2 s0, built
// entry by entry.
struct Pattern1 {
  std::vector<ZvSymbol*> rows, cols, ents;
  std::vector<uint32_t> ri, ci, rc, cc;
  // Its pointers lead into the vectors above. An add after build could reallocate them, so the
  // pattern is built last, and it must not outlive this struct.
  SimPattern p{};
  // The three arrays run in parallel, and an entry's number is the order of its add call. That
  // order decides which of two entries with the same key survives a restriction. The row and
  // column must lie within rows and cols, because build uses them as subscripts.
  void add(uint32_t r, uint32_t c, ZvSymbol* d) {
    ri.push_back(r);
    ci.push_back(c);
    ents.push_back(d);
  }
  SimPattern& build() {
    // Resetting the counts first keeps a second build from adding to the tallies of the first one.
    rc.assign(rows.size(), 0);
    cc.assign(cols.size(), 0);
    for (size_t e = 0; e < ri.size(); ++e) {
      rc[ri[e]] += 1;
      cc[ci[e]] += 1;
    }
    p.rows = ZvSymList{uint32_t(rows.size()), 0, rows.data(), rows.size()};
    p.columns = ZvSymList{uint32_t(cols.size()), 0, cols.data(), cols.size()};
    p.entries = ZvSymList{uint32_t(ents.size()), 0, ents.data(), ents.size()};
    p.rowindex = ri.data();
    p.colindex = ci.data();
    p.rowcounts = rc.data();
    p.colcounts = cc.data();
    return p;
  }
};

// The five entries start with row counts {2, 1, 2} and column counts {2, 2, 0, 1}. Cutting f1 and
// s0 removes two entries and the repeated key removes a third, which leaves d0 and d2 in their old
// order.
TEST(RfxIndex, FirstOrderRestrictionKeepsTheFirstEntryOfAKeyAndCutsRowsAndColumns) {
  Syms y;
  Lists ls;
  Context c;
  Pattern1 t;
  t.rows = {&y.f[0], &y.f[1], &y.f[2]};
  t.cols = {&y.u[0], &y.u[1], &y.u[2], &y.s[0]};
  t.add(2, 1, &y.d[0]);  // f2 u1
  t.add(0, 3, &y.d[1]);  // f0 s0: not an effect
  t.add(0, 0, &y.d[2]);  // f0 u0
  t.add(2, 1, &y.d[3]);  // f2 u1 again: the first stays
  t.add(1, 0, &y.d[4]);  // f1: not in L
  SimPattern& p = t.build();
  ZvSymList L = ls.make({&y.f[0], &y.f[2]});
  const FitSymList U = ls.param({&y.u[0], &y.u[1], &y.u[2]});
  // The pattern is changed in place: its lists, indices and counts are all read back from p
  // afterwards.
  rfxpatrestrict(&c.ctx, &p, &L, &U);
  ASSERT_EQ(ombtesterror(&c.run), 0);
  EXPECT_EQ(items(p.rows), (std::vector<ZvSymbol*>{&y.f[0], &y.f[2]}));
  // u2, on which nothing depends, keeps its place
  EXPECT_EQ(items(p.columns), (std::vector<ZvSymbol*>{&y.u[0], &y.u[1], &y.u[2]}));
  EXPECT_EQ(items(p.entries), (std::vector<ZvSymbol*>{&y.d[0], &y.d[2]}));
  // Indices are renumbered to the kept lists. f2 was row 2 and is now row 1 because f1 is gone, so
  // d0 sits at (1, 1) and d2 at (0, 0).
  EXPECT_EQ(arr(p.rowindex, 2), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(arr(p.colindex, 2), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(arr(p.rowcounts, 2), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(arr(p.colcounts, 3), (std::vector<uint32_t>{1, 1, 0}));
  // The caller's own list of rows must come back unchanged.
  EXPECT_EQ(items(L), (std::vector<ZvSymbol*>{&y.f[0], &y.f[2]}));

  // keys: row x 3 + column, ascending, each with its entry
  RfxDerivIndex* x = rfxindex1(&c.ctx, 1, 0, &p);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->order, 1u);
  EXPECT_EQ(x->variant, 0u);
  // The index refers to the pattern itself and not to a copy, so the pattern has to stay alive
  // while the index is in use.
  EXPECT_EQ(x->pattern, &p);
  ASSERT_EQ(rfxindexcount(x), 2u);
  // Sorting separates key order from entry order. d2 is entry 1 but has the smallest key, 0, while
  // d0 is entry 0 with key 4.
  EXPECT_EQ(x->keys[0].key, 0u);
  EXPECT_EQ(x->keys[0].entry, 1u);
  EXPECT_EQ(x->keys[1].key, 1u * 3u + 1u);
  EXPECT_EQ(x->keys[1].entry, 0u);
  // A lookup returns the entry number stored with the key, not the position of the key in the
  // sorted array, so key 0 answers 1.
  EXPECT_EQ(rfxindexfind(x, 0, 0), 1);
  EXPECT_EQ(rfxindexfind(x, 1, 1), 0);
  EXPECT_EQ(rfxindexfind(x, 1, 0), -1);
  // every lookup of the effect without entries misses
  for (uint32_t r = 0; r < 2; ++r) EXPECT_EQ(rfxindexfind(x, r, 2), -1);
  // By the key formula alone, row 0 and column 3 would give 3, which is the number that belongs to
  // row 1 and column 0.
  EXPECT_EQ(rfxindexfind(x, 0, 3), -1);  // out of the column list
}

// Both entries are derivatives in s0, and the restriction keeps u0 alone. Rows and columns still
// keep their places, so row and column numbers remain meaningful when there are no entries.
TEST(RfxIndex, PatternLeftEmptyHasZeroCountsAndNoKeys) {
  Syms y;
  Lists ls;
  Context c;
  Pattern1 t;
  t.rows = {&y.f[0], &y.f[1]};
  t.cols = {&y.u[0], &y.s[0]};
  t.add(0, 1, &y.d[0]);
  t.add(1, 1, &y.d[1]);
  SimPattern& p = t.build();
  ZvSymList L = ls.make({&y.f[0], &y.f[1]});
  const FitSymList U = ls.param({&y.u[0]});
  rfxpatrestrict(&c.ctx, &p, &L, &U);
  EXPECT_EQ(p.entries.count, 0u);
  EXPECT_EQ(p.rows.count, 2u);
  EXPECT_EQ(arr(p.rowcounts, 2), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(items(p.columns), (std::vector<ZvSymbol*>{&y.u[0]}));
  EXPECT_EQ(p.colcounts[0], 0u);
  RfxDerivIndex* x = rfxindex1(&c.ctx, 1, 0, &p);
  // An empty pattern still gets an index object. Lookups in it answer -1, so a caller needs no
  // special case.
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(rfxindexcount(x), 0u);
  EXPECT_EQ(rfxindexfind(x, 0, 0), -1);
  EXPECT_EQ(rfxindexfind(x, 1, 0), -1);
}

// A second-derivative pattern of one row in (u0 u1 s0) x (u0 u1 s0).
struct Pattern2 {
  std::vector<ZvSymbol*> rows, first, second, ents;
  std::vector<uint32_t> ri, i1, i2, rc, c1, c2;
  RfxPattern2 p{};
  // The pattern has a single row, so the row index is fixed at 0. Here a and b are positions in
  // first and second.
  void add(uint32_t a, uint32_t b, ZvSymbol* d) {
    ri.push_back(0);
    i1.push_back(a);
    i2.push_back(b);
    ents.push_back(d);
  }
  RfxPattern2& build() {
    // Unlike in the first-order helper, the counts are left at zero and not tallied, so the
    // nonzero counts checked after a restriction must come from the restriction itself.
    rc.assign(rows.size(), 0);
    c1.assign(first.size(), 0);
    c2.assign(second.size(), 0);
    p.rows = ZvSymList{uint32_t(rows.size()), 0, rows.data(), rows.size()};
    p.first = ZvSymList{uint32_t(first.size()), 0, first.data(), first.size()};
    p.second = ZvSymList{uint32_t(second.size()), 0, second.data(), second.size()};
    p.entries = ZvSymList{uint32_t(ents.size()), 0, ents.data(), ents.size()};
    p.rowindex = ri.data();
    p.index1 = i1.data();
    p.index2 = i2.data();
    p.rowcounts = rc.data();
    p.counts1 = c1.data();
    p.counts2 = c2.data();
    return p;
  }
};

TEST(RfxIndex, SecondOrderRestrictionKeepsOneEntryForBothOrdersOfAPair) {
  Syms y;
  Lists ls;
  const FitSymList U = ls.param({&y.u[0], &y.u[1]});
  const FitSymList S = ls.param({&y.s[0]});
  // Restriction overwrites its pattern, so each block below has its own Pattern2 filled from
  // scratch. The pointer returned leads into that object and is valid as long as it is.
  auto make = [&](Pattern2& t) {
    t.rows = {&y.f[0]};
    t.first = {&y.u[0], &y.u[1], &y.s[0]};
    t.second = {&y.u[0], &y.u[1], &y.s[0]};
    t.add(2, 0, &y.d[0]);  // (s0, u0) first in entry order
    t.add(0, 1, &y.d[1]);  // (u0, u1)
    t.add(1, 0, &y.d[2]);  // (u1, u0): the same pair
    t.add(1, 1, &y.d[3]);  // (u1, u1)
    t.add(0, 2, &y.d[4]);  // (u0, s0): the same pair as the first
    t.add(2, 2, &y.d[5]);  // (s0, s0)
    return &t.build();
  };
  {
    SCOPED_TRACE("effects x effects");
    Context c;
    Pattern2 t;
    RfxPattern2* p = make(t);
    ZvSymList L = ls.make({&y.f[0]});
    // The three entries with s0 are cut. d1 at (0, 1) comes before d2 at (1, 0), so d1 stands for
    // the pair, and d3 at (1, 1) stays as a pair of its own.
    rfxpat2restrict(&c.ctx, p, &L, &U, &U);
    EXPECT_EQ(items(p->entries), (std::vector<ZvSymbol*>{&y.d[1], &y.d[3]}));
    EXPECT_EQ(arr(p->index1, 2), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(arr(p->index2, 2), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(items(p->first), (std::vector<ZvSymbol*>{&y.u[0], &y.u[1]}));
    EXPECT_EQ(items(p->second), (std::vector<ZvSymbol*>{&y.u[0], &y.u[1]}));
    EXPECT_EQ(arr(p->counts1, 2), (std::vector<uint32_t>{1, 1}));
    // Both kept entries have u1 as their second variable, which gives {0, 2}. Each pair is counted
    // once, in the order in which it is stored.
    EXPECT_EQ(arr(p->counts2, 2), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(p->rowcounts[0], 2u);
    // Variant 1 goes with two lists of the same effects, where positions can be exchanged: (0, 1)
    // and (1, 0) find the same entry. The mixed pattern below uses variant 0, since its two
    // positions refer to different lists.
    RfxDerivIndex* x = rfxindex2(&c.ctx, 2, 1, p);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(rfxindexfind(x, 0, 0, 1), 0);
    EXPECT_EQ(rfxindexfind(x, 0, 1, 0), 0);
    EXPECT_EQ(rfxindexfind(x, 0, 1, 1), 1);
    EXPECT_EQ(rfxindexfind(x, 0, 0, 0), -1);
  }
  {
    SCOPED_TRACE("effects x stage parameters");
    Context c;
    Pattern2 t;
    RfxPattern2* p = make(t);
    ZvSymList L = ls.make({&y.f[0]});
    // Here d0 was stored as (s0, u0), at (2, 0). It matches the lists the other way round and is
    // rewritten as u0 at 0 in first and s0 at 0 in second. d4 is then a duplicate, and (s0, s0)
    // drops out because s0 is not among the effects.
    rfxpat2restrict(&c.ctx, p, &L, &U, &S);
    // (s0, u0) came first: its symbol stays, its variables in the lists' order
    EXPECT_EQ(items(p->entries), (std::vector<ZvSymbol*>{&y.d[0]}));
    EXPECT_EQ(p->index1[0], 0u);
    EXPECT_EQ(p->index2[0], 0u);
    EXPECT_EQ(items(p->first), (std::vector<ZvSymbol*>{&y.u[0], &y.u[1]}));
    EXPECT_EQ(items(p->second), (std::vector<ZvSymbol*>{&y.s[0]}));
    RfxDerivIndex* x = rfxindex2(&c.ctx, 2, 0, p);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(rfxindexcount(x), 1u);
    EXPECT_EQ(x->keys[0].key, 0u);
    EXPECT_EQ(rfxindexfind(x, 0, 0, 0), 0);
    EXPECT_EQ(rfxindexfind(x, 0, 1, 0), -1);
  }
}

TEST(RfxIndex, ThirdOrderRestrictionKeepsOneEntryPerSetOfEffects) {
  Syms y;
  Lists ls;
  Context c;
  std::vector<ZvSymbol*> rows = {&y.f[0], &y.f[1]}, v1 = {&y.u[0], &y.u[1], &y.s[0]}, v2 = v1, v3 = v1;
  struct E {
    uint32_t r, a, b, x;
    ZvSymbol* d;
  };
  // In row 1, d0 to d2 are the three orders of {u0, u0, u1}, d3 is u1 three times, and d4 and d5
  // are {u0, u1, s0} with the effects exchanged. The one entry of row 0 is s0 three times, which
  // neither restriction keeps.
  const std::vector<E> es = {{1, 0, 0, 1, &y.d[0]}, {1, 0, 1, 0, &y.d[1]}, {1, 1, 0, 0, &y.d[2]},
                             {1, 1, 1, 1, &y.d[3]}, {1, 0, 1, 2, &y.d[4]}, {1, 1, 0, 2, &y.d[5]},
                             {0, 2, 2, 2, &y.d[6]}};
  std::vector<ZvSymbol*> ents;
  std::vector<uint32_t> ri, i1, i2, i3, rc(2), c1(3), c2(3), c3(3);
  for (const E& e : es) {
    ri.push_back(e.r);
    i1.push_back(e.a);
    i2.push_back(e.b);
    i3.push_back(e.x);
    ents.push_back(e.d);
  }
  // Restriction works in place and both blocks need the full pattern, so the templates are copied
  // into storage owned by the block. The copies are made before any pointer is taken, because
  // assigning later could move the buffers.
  auto make = [&](RfxPattern3& p, std::vector<std::vector<uint32_t>>& copies, std::vector<std::vector<ZvSymbol*>>& lists) {
    lists = {rows, v1, v2, v3, ents};
    copies = {ri, i1, i2, i3, rc, c1, c2, c3};
    // The list is taken by reference so that the result points into the block's storage and not
    // into a temporary.
    auto mk = [](std::vector<ZvSymbol*>& l) { return ZvSymList{uint32_t(l.size()), 0, l.data(), l.size()}; };
    p.rows = mk(lists[0]);
    p.first = mk(lists[1]);
    p.second = mk(lists[2]);
    p.third = mk(lists[3]);
    p.entries = mk(lists[4]);
    p.rowindex = copies[0].data();
    p.index1 = copies[1].data();
    p.index2 = copies[2].data();
    p.index3 = copies[3].data();
    p.rowcounts = copies[4].data();
    p.counts1 = copies[5].data();
    p.counts2 = copies[6].data();
    p.counts3 = copies[7].data();
  };
  const FitSymList U = ls.param({&y.u[0], &y.u[1]});
  const FitSymList S = ls.param({&y.s[0]});
  {
    SCOPED_TRACE("three effects");
    RfxPattern3 p{};
    std::vector<std::vector<uint32_t>> copies;
    std::vector<std::vector<ZvSymbol*>> lists;
    make(p, copies, lists);
    ZvSymList L = ls.make({&y.f[0], &y.f[1]});
    rfxpat3restrict(&c.ctx, &p, &L, &U, &U, &U);
    EXPECT_EQ(items(p.entries), (std::vector<ZvSymbol*>{&y.d[0], &y.d[3]}));
    // Row 0 loses its only entry but stays in the list with a count of zero, so f1 is still row 1
    // in the lookups.
    EXPECT_EQ(arr(p.rowcounts, 2), (std::vector<uint32_t>{0, 2}));
    // With variant 3 all three positions can be exchanged, so the orders of {0, 0, 1} lead to
    // entry 0.
    RfxDerivIndex* x = rfxindex3(&c.ctx, 3, 3, &p);
    ASSERT_NE(x, nullptr);
    for (const auto& t : std::vector<std::vector<uint32_t>>{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}})
      EXPECT_EQ(rfxindexfind(x, 1, t[0], t[1], t[2]), 0);
    EXPECT_EQ(rfxindexfind(x, 1, 1, 1, 1), 1);
    EXPECT_EQ(rfxindexfind(x, 1, 0, 0, 0), -1);
    // The same effects in row 0 miss, because the row is part of the key.
    EXPECT_EQ(rfxindexfind(x, 0, 0, 0, 1), -1);
  }
  {
    SCOPED_TRACE("two effects and a stage parameter");
    RfxPattern3 p{};
    std::vector<std::vector<uint32_t>> copies;
    std::vector<std::vector<ZvSymbol*>> lists;
    make(p, copies, lists);
    ZvSymList L = ls.make({&y.f[0], &y.f[1]});
    // Entries without s0 have nothing to match the third list. d4 and d5 remain and are one set of
    // variables, so the earlier one is kept.
    rfxpat3restrict(&c.ctx, &p, &L, &U, &U, &S);
    EXPECT_EQ(items(p.entries), (std::vector<ZvSymbol*>{&y.d[4]}));
    EXPECT_EQ(items(p.third), (std::vector<ZvSymbol*>{&y.s[0]}));
    // With variant 2 the first two positions can be exchanged, while the third is a position in
    // the stage list and keeps its place.
    RfxDerivIndex* x = rfxindex3(&c.ctx, 3, 2, &p);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(rfxindexfind(x, 1, 0, 1, 0), 0);
    EXPECT_EQ(rfxindexfind(x, 1, 1, 0, 0), 0);
    EXPECT_EQ(rfxindexfind(x, 1, 0, 0, 0), -1);
  }
}

TEST(RfxIndex, ComparisonsGiveTheSignOfTheDifference) {
  struct Case {
    int32_t a, b, sign;
  };
  for (const Case& t : {Case{3, 7, -1}, Case{7, 3, 1}, Case{-5, -5, 0}, Case{-2000000000, 100, -1}}) {
    const int32_t r = rfxcmpint(&t.a, &t.b);
    // Reduces the result to its sign, so rfxcmpint may return any magnitude. The pointer
    // comparison below is held to exactly -1, 0 and 1.
    EXPECT_EQ((r > 0) - (r < 0), t.sign);
  }
  // The low 32 bits of both values are equal, so a comparison cut to 32 bits would call them the
  // same. The top bit of hi is set, so a signed comparison would reverse their order.
  const uint64_t lo = 0x10, hi = 0xffff000000000010ull;
  EXPECT_EQ(rfxcmpptr(&lo, &hi), -1);
  EXPECT_EQ(rfxcmpptr(&hi, &lo), 1);
  EXPECT_EQ(rfxcmpptr(&hi, &hi), 0);
}

// The copy's lists come through the program's list copy.
int64_t copylist(ZvProgram*, const ZvSymList* src, ZvSymList* dst) {
  // One extra slot keeps the allocation from having size zero for an empty list. The block comes
  // from calloc, so whoever holds the copied list must release it with free.
  auto** items = static_cast<ZvSymbol**>(std::calloc(src->count + 1u, sizeof(ZvSymbol*)));
  std::copy(src->items, src->items + src->count, items);
  *dst = ZvSymList{src->count, 0, items, src->count + 1u};
  return 0;
}

TEST(RfxIndex, DerivativeCopyHasItsOwnListsAndArraysFromTheSourcesPool) {
  Syms y;
  Context c;
  ZvProgram prog{};
  prog.copylist = copylist;
  c.model.program = &prog;
  // This pool is separate from the one in the context, so the check on d.pool can tell whether the
  // copy took its pool from the source pattern.
  ZvPool* pool = ombpoolnew();
  Pattern1 t;
  t.rows = {&y.f[0], &y.f[1]};
  t.cols = {&y.u[0], &y.u[1], &y.s[0]};
  t.add(1, 2, &y.d[0]);
  t.add(0, 1, &y.d[1]);
  t.add(1, 0, &y.d[2]);
  SimPattern& p = t.build();
  p.pool = pool;
  for (const bool counts : {true, false}) {
    SCOPED_TRACE(counts ? "all arrays" : "no count arrays");
    // The count pointers are cleared for good, so the pass with all arrays has to run first.
    if (!counts) p.rowcounts = p.colcounts = nullptr;
    SimPattern d{};
    rfxderivcopy(&c.model, &p, &d);
    ASSERT_EQ(ombtesterror(&c.run), 0);
    EXPECT_EQ(d.pool, pool);
    EXPECT_NE(d.entries.items, p.entries.items);
    EXPECT_EQ(items(d.rows), items(p.rows));
    EXPECT_EQ(items(d.columns), items(p.columns));
    EXPECT_EQ(items(d.entries), items(p.entries));
    EXPECT_NE(d.rowindex, p.rowindex);
    EXPECT_EQ(arr(d.rowindex, 3), (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(arr(d.colindex, 3), (std::vector<uint32_t>{2, 1, 0}));
    ASSERT_NE(d.rowcounts, nullptr);
    ASSERT_NE(d.colcounts, nullptr);
    // The entries at (1, 2), (0, 1) and (1, 0) give row counts {1, 2} and column counts {1, 1, 1}.
    // A source without counts still yields allocated arrays, filled with zeros.
    EXPECT_EQ(arr(d.rowcounts, 2), counts ? (std::vector<uint32_t>{1, 2}) : (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(arr(d.colcounts, 3), counts ? (std::vector<uint32_t>{1, 1, 1}) : (std::vector<uint32_t>{0, 0, 0}));
    // restricting the copy leaves the source as it was
    Lists ls;
    ZvSymList L = ls.make({&y.f[1]});
    const FitSymList U = ls.param({&y.u[0]});
    // Restricting to f1 and u0 leaves d2 alone in the copy. The source must still have its three
    // entries and its old column indices, which would fail if any of that storage were shared.
    rfxpatrestrict(&c.ctx, &d, &L, &U);
    EXPECT_EQ(items(d.entries), (std::vector<ZvSymbol*>{&y.d[2]}));
    EXPECT_EQ(p.entries.count, 3u);
    EXPECT_EQ(arr(p.colindex, 3), (std::vector<uint32_t>{2, 1, 0}));
    // Restriction must leave the item pointers at the blocks that copylist allocated, since those
    // same pointers are freed here.
    for (ZvSymList* l : {&d.rows, &d.columns, &d.entries}) std::free(l->items);
  }
  // Destroyed after both passes, because the source pattern refers to it throughout the loop and
  // the copies draw their arrays from it.
  ombpooldel(pool);
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

// Patterns of the group written entry by entry: rows, variable lists and
// (row, variable indices, symbol) tuples; the storage lives in the struct.
struct Built {
  std::vector<std::vector<ZvSymbol*>> lists;
  std::vector<std::vector<uint32_t>> arrays;
  static ZvSymList mk(std::vector<ZvSymbol*>& l) { return ZvSymList{uint32_t(l.size()), 0, l.data(), l.size()}; }
  struct Entry {
    // The first k positions are used for a pattern with k variables. Braces that give fewer values
    // leave the rest at zero.
    uint32_t row, i[3];
    ZvSymbol* d;
  };
  // lists: rows then k variable lists
  void fill(const std::vector<std::vector<ZvSymbol*>>& ls, const std::vector<Entry>& es, int k) {
    // Turns the tuples into parallel arrays: array 0 holds the rows and array 1 + j the j-th
    // variable. The list of symbols is appended behind the rows and the k variable lists, so it is
    // number 1 + k.
    lists = ls;
    lists.emplace_back();
    arrays.assign(size_t(1 + k), {});
    for (const Entry& e : es) {
      lists.back().push_back(e.d);
      arrays[0].push_back(e.row);
      for (int j = 0; j < k; ++j) arrays[size_t(1 + j)].push_back(e.i[j]);
    }
  }
  // One object carries one pattern at a time. A second call would refill the shared storage and
  // leave the earlier pattern's pointers stale, which is why the test takes one Built per pattern.
  SimPattern p1{};
  RfxPattern2 p2{};
  RfxPattern3 p3{};
  // The count arrays stay null in these patterns, so building an index and looking up in it must
  // not depend on them.
  SimPattern* first(const std::vector<std::vector<ZvSymbol*>>& ls, const std::vector<Entry>& es) {
    fill(ls, es, 1);
    p1.rows = mk(lists[0]);
    p1.columns = mk(lists[1]);
    p1.entries = mk(lists[2]);
    p1.rowindex = arrays[0].data();
    p1.colindex = arrays[1].data();
    return &p1;
  }
  RfxPattern2* second(const std::vector<std::vector<ZvSymbol*>>& ls, const std::vector<Entry>& es) {
    fill(ls, es, 2);
    p2.rows = mk(lists[0]);
    p2.first = mk(lists[1]);
    p2.second = mk(lists[2]);
    p2.entries = mk(lists[3]);
    p2.rowindex = arrays[0].data();
    p2.index1 = arrays[1].data();
    p2.index2 = arrays[2].data();
    return &p2;
  }
  RfxPattern3* third(const std::vector<std::vector<ZvSymbol*>>& ls, const std::vector<Entry>& es) {
    fill(ls, es, 3);
    p3.rows = mk(lists[0]);
    p3.first = mk(lists[1]);
    p3.second = mk(lists[2]);
    p3.third = mk(lists[3]);
    p3.entries = mk(lists[4]);
    p3.rowindex = arrays[0].data();
    p3.index1 = arrays[1].data();
    p3.index2 = arrays[2].data();
    p3.index3 = arrays[3].data();
    return &p3;
  }
};

// The look-up of a derivative symbol by function (residual, or the scale
// value of an equation that has one), effects and variable, through the
// indices: two effects, one stage parameter, equation 0 without a scale
// value and equation 1 with one.
TEST(RfxIndex, DerivativeSymbolsAreFoundByFunctionEffectsAndVariable) {
  Syms y;
  Context c;
  ZvSymbol h1{};
  // E2 has a single row because equation 1 alone has a scale value, so equation numbers and rows
  // of the scale patterns differ.
  std::vector<ZvSymbol*> E1 = {&y.f[0], &y.f[1]}, E2 = {&h1}, U = {&y.u[0], &y.u[1]}, S = {&y.s[0]};
  ZvSymbol D[16]{};
  Built b[14];
  RfxDerivGroup g{};
  g.innerfirst = b[0].first({E1, U}, {{0, {0}, &D[0]}, {1, {1}, &D[1]}});
  g.innerstage = b[1].first({E1, S}, {{1, {0}, &D[2]}});
  g.scalefirst = b[2].first({E2, U}, {{0, {0}, &D[3]}});
  g.scalestage = b[3].first({E2, S}, {{0, {0}, &D[4]}});
  g.innersecond = b[4].second({E1, U, U}, {{0, {1, 0}, &D[5]}});  // kept as (u1, u0)
  g.innermixed2 = b[5].second({E1, U, S}, {{1, {0, 0}, &D[6]}});
  g.innerthird = b[6].third({E1, U, U, U}, {{0, {1, 0, 1}, &D[7]}});
  g.innermixed3 = b[7].third({E1, U, U, S}, {{1, {1, 0, 0}, &D[8]}});
  g.scalesecond = b[8].second({E2, U, U}, {{0, {1, 1}, &D[9]}});
  g.scalemixed2 = b[9].second({E2, U, S}, {{0, {1, 0}, &D[10]}});
  g.scalethird = b[10].third({E2, U, U, U}, {});
  g.scalemixed3 = b[11].third({E2, U, U, S}, {{0, {0, 0, 0}, &D[11]}});
  // Each index goes into the slot named for its pattern, so the order of these lines is free. The
  // stage index of the residuals has a field of its own and is set after them.
  g.index[kRfxIdxScaleFirst] = rfxindex1(&c.ctx, 1, 0, g.scalefirst);
  g.index[kRfxIdxScaleSecond] = rfxindex2(&c.ctx, 2, 1, g.scalesecond);
  g.index[kRfxIdxInnerFirst] = rfxindex1(&c.ctx, 1, 0, g.innerfirst);
  g.index[kRfxIdxScaleStage] = rfxindex1(&c.ctx, 1, 0, g.scalestage);
  g.index[kRfxIdxScaleMixed2] = rfxindex2(&c.ctx, 2, 0, g.scalemixed2);
  g.index[kRfxIdxInnerSecond] = rfxindex2(&c.ctx, 2, 1, g.innersecond);
  g.index[kRfxIdxInnerMixed2] = rfxindex2(&c.ctx, 2, 0, g.innermixed2);
  g.index[kRfxIdxInnerThird] = rfxindex3(&c.ctx, 3, 3, g.innerthird);
  g.index[kRfxIdxScaleThird] = rfxindex3(&c.ctx, 3, 3, g.scalethird);
  g.index[kRfxIdxInnerMixed3] = rfxindex3(&c.ctx, 3, 2, g.innermixed3);
  g.index[kRfxIdxScaleMixed3] = rfxindex3(&c.ctx, 3, 2, g.scalemixed3);
  g.innerstageindex = rfxindex1(&c.ctx, 1, 0, g.innerstage);
  // Maps an equation to its row in the scale patterns, with -1 for an equation that has none.
  // Equation 1 maps to row 0.
  int32_t scalerow[2] = {-1, 0};
  g.scalerow = scalerow;
  RfxRecord rec{};
  rec.q = 2;
  rec.n = 1;
  rec.neq = 2;
  rec.deriv = &g;
  // functions 0, 1 the residuals, 2, 3 the scale values; variables 0, 1
  // the effects, 2 the stage parameter
  struct Case {
    const char* name;
    // The variable x is the last one differentiated by: below q it is an effect, and from q on a
    // stage parameter. Order 1 uses x alone, order 2 uses a and x, and order 3 uses a, b and x.
    // The cases pass 0 for those not used.
    int32_t order, row, a, b, x;
    ZvSymbol* expected;
  };
  // Take order 2, row 3, a = 1, x = 2. Function 3 less the two residuals is equation 1, whose
  // scale row is 0. x less the two effects is stage parameter 0. The entry at row 0 and (1, 0) of
  // the mixed scale pattern is D[10].
  const Case cases[] = {
      {"residual in an effect", 1, 0, 0, 0, 0, &D[0]},
      {"residual in an effect without entry", 1, 0, 0, 0, 1, nullptr},
      {"residual in the stage parameter", 1, 1, 0, 0, 2, &D[2]},
      {"no scale value", 1, 2, 0, 0, 0, nullptr},
      {"scale value in an effect", 1, 3, 0, 0, 0, &D[3]},
      {"scale value in the stage parameter", 1, 3, 0, 0, 2, &D[4]},
      {"two effects in the kept order", 2, 0, 1, 0, 0, &D[5]},
      {"two effects in the other order", 2, 0, 0, 0, 1, &D[5]},
      {"effect and stage parameter", 2, 1, 0, 0, 2, &D[6]},
      {"effect and stage parameter, other effect", 2, 1, 1, 0, 2, nullptr},
      {"three effects, one order", 3, 0, 1, 1, 0, &D[7]},
      {"three effects, another order", 3, 0, 0, 1, 1, &D[7]},
      {"three effects without entry", 3, 0, 0, 0, 1, nullptr},
      {"two effects and the stage parameter", 3, 1, 0, 1, 2, &D[8]},
      {"the same, effects swapped", 3, 1, 1, 0, 2, &D[8]},
      {"scale value in two effects", 2, 3, 1, 0, 1, &D[9]},
      {"scale value in effect and stage parameter", 2, 3, 1, 0, 2, &D[10]},
      {"scale value, two effects and the stage parameter", 3, 3, 0, 0, 2, &D[11]},
      {"scale value in three effects: empty pattern", 3, 3, 0, 0, 0, nullptr},
      {"no scale value, second order", 2, 2, 0, 0, 0, nullptr},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // A null pointer answers both for an equation without a scale value and for a derivative that
    // has no entry, so a caller cannot tell the two apart from the result.
    EXPECT_EQ(rfxdsym(&rec, t.order, t.row, t.a, t.b, t.x), t.expected);
  }
}

}  // namespace
}  // namespace omb
