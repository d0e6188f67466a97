// Per-parameter block tables of the FIML second derivatives.
#include <map>
#include <tuple>

#include "fixture.h"

namespace {

using fittest::FitModel;
using fittest::Symbols;
using omb::FitEqBlock;
using omb::FitSecondEntry;
using omb::FitSecondOrder;
using omb::ZvSymbol;

// One input for the block-table test. Each name in fimlparms must also occur in xparms: a name
// missing there would put a null symbol in the FIML list.
struct Case {
  const char* name;
  std::vector<std::string> fimlparms;
  std::vector<std::string> xparms;   // structure's parameters, FIML ones in the same order
  int32_t njac;
  std::vector<std::tuple<int32_t, std::string, int32_t>> entries;   // Jacobian entry, parameter, aux
};

// Builds the expected grouping from the case's names alone, runs fiteqstruct, then compares both
// the block tables and the reduced structure with it. In the second case x, y and z are no FIML
// parameters, so five of the eight entries survive: three of a and two of c.
TEST(FitEqStruct, BlocksPerParameterAndJacobianEntry) {
  const std::vector<Case> cases = {
      {"same parameters", {"a", "b", "c"}, {"a", "b", "c"}, 4,
       {{3, "a", 10}, {0, "a", 11}, {3, "a", 12}, {1, "b", 13}, {0, "c", 14}, {2, "c", 15}, {0, "c", 16}}},
      {"extra parameters dropped", {"a", "c"}, {"x", "a", "y", "z", "c"}, 3,
       {{0, "x", 1}, {2, "a", 2}, {1, "y", 3}, {0, "c", 4}, {2, "z", 5}, {0, "a", 6}, {2, "a", 7}, {1, "c", 8}}},
      {"parameter without entries", {"a", "b"}, {"a", "b"}, 2, {{1, "a", 1}, {1, "a", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(3);
    Symbols syms;
    std::map<std::string, ZvSymbol*> byname;
    std::vector<ZvSymbol*> fiml, xparms;
    // One symbol per name goes into both lists, so the same parameter is the same pointer in each.
    for (const auto& n : c.xparms) byname[n] = syms.make(n);
    for (const auto& n : c.fimlparms) fiml.push_back(byname[n]);
    for (const auto& n : c.xparms) xparms.push_back(byname[n]);
    m.ctx.problems[omb::kProbFiml].parms = {static_cast<uint32_t>(fiml.size()), 0, fiml.data(), fiml.size()};

    std::vector<FitSecondEntry> entries;
    // Expected: parameter name -> Jacobian entry -> (aux, item) in entry order.
    std::map<std::string, std::map<int32_t, std::vector<std::pair<int32_t, uint64_t>>>> want;
    for (size_t k = 0; k < c.entries.size(); ++k) {
      const auto& [jac, parm, aux] = c.entries[k];
      // The entry's parameter is its position in the structure's own list, not in the FIML list: c
      // is 4 in the second case, although it is FIML parameter 1.
      const int32_t pi = static_cast<int32_t>(
          std::find(c.xparms.begin(), c.xparms.end(), parm) - c.xparms.begin());
      // Items differ for every entry, so a swapped or misplaced entry shows up even within one
      // block.
      const uint64_t item = 1000 + k;
      entries.push_back({jac, pi, aux, item});
      if (std::find(c.fimlparms.begin(), c.fimlparms.end(), parm) != c.fimlparms.end())
        want[parm][jac].push_back({aux, item});
    }
    FitSecondOrder x{static_cast<int32_t>(xparms.size()), xparms.data(), c.njac, static_cast<int32_t>(entries.size()),
                     entries.data()};
    omb::fiteqstruct(&m.ctx, &x);
    ASSERT_EQ(m.errorflag, 0);
    ASSERT_NE(m.ctx.fimlblocks, nullptr);
    ASSERT_NE(m.ctx.fimlblockcounts, nullptr);
    EXPECT_EQ(x.nparms, static_cast<int32_t>(fiml.size()));
    // The structure's parameter list must now be the FIML list, in FIML order.
    for (size_t p = 0; p < fiml.size(); ++p) EXPECT_EQ(x.parms[p], fiml[p]);

    auto** blocks = static_cast<FitEqBlock**>(m.ctx.fimlblocks);
    for (size_t p = 0; p < fiml.size(); ++p) {
      SCOPED_TRACE(c.fimlparms[p]);
      // For a parameter without entries, such as b in the third case, this lookup creates an empty
      // map, so zero blocks are expected.
      const auto& perjac = want[c.fimlparms[p]];
      const int32_t nb = m.ctx.fimlblockcounts[p];
      ASSERT_EQ(nb, static_cast<int32_t>(perjac.size()));
      int32_t b = 0;
      // The map runs in increasing Jacobian entry, so blocks must be sorted that way, while values
      // inside a block keep input order. In the first case a has block 0 with aux 11, then block 3
      // with aux 10 and 12.
      for (const auto& [jac, vals] : perjac) {
        const FitEqBlock& blk = blocks[p][b++];
        EXPECT_EQ(blk.entry, jac);
        ASSERT_EQ(blk.fill, static_cast<int32_t>(vals.size()));
        for (int32_t i = 0; i < blk.fill; ++i) {
          EXPECT_EQ(blk.aux[i], vals[i].first);
          EXPECT_EQ(blk.items[i], vals[i].second);
        }
      }
      // Blocks of one parameter share two arrays, cut in order.
      for (int32_t i = 1; i < nb; ++i) {
        EXPECT_EQ(blocks[p][i].aux, blocks[p][i - 1].aux + blocks[p][i - 1].fill);
        EXPECT_EQ(blocks[p][i].items, blocks[p][i - 1].items + blocks[p][i - 1].fill);
      }
      ASSERT_NE(m.accs[0].fimlblocks, nullptr);
      // A parameter's own pointer is set exactly when it has blocks; the outer table must exist
      // either way.
      EXPECT_EQ(m.accs[0].fimlblocks[p] != nullptr, nb > 0);
      for (auto& s : m.subs) {
        ASSERT_NE(s.fimlblocks, nullptr);
        EXPECT_EQ(s.fimlblocks[p] != nullptr, nb > 0);
      }
    }
    // Every kept entry of the reduced structure refers to a FIML parameter.
    size_t kept = 0;
    for (const auto& [n, perjac] : want)
      for (const auto& [j, v] : perjac) kept += v.size();
    EXPECT_EQ(x.nentries, static_cast<int32_t>(kept));
    for (int32_t k = 0; k < x.nentries; ++k) {
      // Indices must be renumbered to the FIML list: an old index such as 4 for c would fail here.
      ASSERT_GE(x.entries[k].parm, 0);
      ASSERT_LT(x.entries[k].parm, static_cast<int32_t>(fiml.size()));
    }
  }
}

TEST(FitEqStruct, AllocationFailureRaisesTheFlagAndLeavesNoTable) {
  FitModel m(2);
  Symbols syms;
  std::vector<ZvSymbol*> fiml = {syms.make("a"), syms.make("b")};
  m.ctx.problems[omb::kProbFiml].parms = {2, 0, fiml.data(), 2};
  std::vector<FitSecondEntry> entries = {{0, 0, 1, 2}, {1, 1, 3, 4}};
  FitSecondOrder x{2, fiml.data(), 2, 2, entries.data()};
  void* pool = m.ctx.pool;
  // Without a pool the allocation fails; it is taken away for this one call only and put back
  // before the checks.
  m.ctx.pool = nullptr;
  omb::fiteqstruct(&m.ctx, &x);
  m.ctx.pool = pool;
  EXPECT_NE(m.errorflag, 0);
  EXPECT_EQ(m.ctx.fimlblocks, nullptr);
  EXPECT_EQ(m.ctx.fimlblockcounts, nullptr);
}

}  // namespace
