// Set-up of the multivariate t tables: the equations the error model names
// (each once), the derivative list of every equation with its entry for the
// degrees of freedom when they are estimated, the number of equations every
// parameter enters, and the value bindings of the derivative columns.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "fixture.h"
#include "frame/data.h"

namespace {

using fsttest::FakeProgram;
using fsttest::StatModel;
using omb::ZvSymbol;

constexpr uint32_t kMsgNamedTwice = 0x863fcb88u;

// Two equations y1 (residual RESID.Y1) and y2 (residual EQ.Y2) with
// parameters a1, b1, a2, b2 and possibly nu.  The derivative structure of
// the NRESID. values lists its rows out of equation order, and b1 enters
// both equations.
struct MvtSetup {
  StatModel sm{2};
  FakeProgram fp;
  std::vector<ZvSymbol*> resids, nresids, parms, derivs;
  ZvSymbol* nu;
  std::array<uint8_t, 360> likerec{};
  std::vector<ZvSymbol*> liklist;
  std::vector<ZvSymbol*> rows, cols, entries;
  std::vector<uint32_t> rowindex, colindex;
  omb::FitPattern d{};

  // nuestimated: nu is the last parameter; named: the error model's
  // equations (then nu); withy2: whether NRESID.Y2 exists.
  MvtSetup(bool nuestimated, const std::vector<int>& named, bool withy2 = true) {
    fp.prog.findprefixed = [](omb::ZvProgram*, const char* prefix, int64_t plen, const char* name, int64_t nlen,
                              int64_t) -> ZvSymbol* {
      const std::string key = std::string(prefix, static_cast<size_t>(plen)) + std::string(name, static_cast<size_t>(nlen));
      auto it = FakeProgram::current()->byname.find(key);
      return it == FakeProgram::current()->byname.end() ? nullptr : it->second;
    };
    sm.model.program = &fp.prog;
    resids = {fp.make("RESID.Y1"), fp.make("EQ.Y2")};
    nresids = {fp.make("NRESID.Y1"), withy2 ? fp.make("NRESID.Y2") : fp.make("OTHER.Y2")};
    for (const char* n : {"A1", "B1", "A2", "B2"}) parms.push_back(fp.make(n));
    nu = fp.make("NU");
    if (nuestimated) parms.push_back(nu);
    sm.ctx.likparm = nu;

    omb::FitProblem& mainp = sm.ctx.problems[omb::kProbMain];
    mainp.resfns.count = 2;
    mainp.resfns.items = resids.data();
    omb::FitProblem& fiml = sm.ctx.problems[omb::kProbFiml];
    fiml.parms.count = static_cast<uint32_t>(parms.size());
    fiml.parms.items = parms.data();
    fiml.nparms = static_cast<int32_t>(parms.size());

    // entries: (row, parameter): y2/a2, y1/a1, y2/b2, y1/b1, y2/b1
    rows = {nresids[1], nresids[0]};
    cols = {parms[0], parms[1], parms[2], parms[3]};
    const int entryrow[] = {0, 1, 0, 1, 0}, entrycol[] = {2, 0, 3, 1, 1};
    for (int k = 0; k < 5; ++k) {
      entries.push_back(fp.make("@D" + std::to_string(k)));
      rowindex.push_back(static_cast<uint32_t>(entryrow[k]));
      colindex.push_back(static_cast<uint32_t>(entrycol[k]));
    }
    auto put = [](omb::FitSymList* l, std::vector<ZvSymbol*>& v) {
      l->count = static_cast<uint32_t>(v.size());
      l->items = v.data();
    };
    put(&d.rows, rows);
    put(&d.cols, cols);
    put(&d.entries, entries);
    d.rowindex = rowindex.data();
    d.colindex = colindex.data();

    for (int e : named) liklist.push_back(resids[static_cast<size_t>(e)]);
    liklist.push_back(nu);
    const int32_t kind = 1;
    std::memcpy(likerec.data() + 16, &kind, sizeof kind);
    omb::FitSymList l{};
    put(&l, liklist);
    std::memcpy(likerec.data() + 24, &l, sizeof l);
    sm.run.likerec = likerec.data();
  }

  int32_t run() { return omb::fstnresidvars(&sm.ctx, &d, nullptr); }
  const omb::FstMvt* mv() const { return static_cast<const omb::FstMvt*>(sm.ctx.mvt); }

  // The slot that sub-task s bound sym to, or null.
  void** boundslot(int32_t s, const ZvSymbol* sym) const {
    for (auto* n = static_cast<omb::OmbBindNode*>(sm.tasks[static_cast<size_t>(s)].bindhead); n != nullptr; n = n->next)
      if (n->symbol == sym) return n->slot;
    return nullptr;
  }
};

// Whether row `row` of the sub-task's all-columns map is the accumulator
// column named like sym.
bool colnamed(const omb::FstMvtSub& ms, int32_t row, const ZvSymbol* sym) {
  if (ms.sscp == nullptr || ms.allmap == nullptr || row >= ms.allmap->nrows) return false;
  const omb::FstColName want{0, static_cast<int16_t>(sym->namelen), sym->name};
  const omb::FstColName& got = ms.sscp->names[ms.sscp->colmap[ms.allmap->rowmap[row]]];
  return omb::fstsscpnameeq(got, want);
}

struct WantEntry {
  int parm;    // index among the parameters
  int deriv;   // index among the derivative symbols, -1: none
  int pos;     // derivative column, -1: none
};

TEST(MvtSetup, EquationListsCarryTheDegreesOfFreedomWhenEstimated) {
  struct Case {
    const char* name;
    bool nuestimated;
    int nuindex;
    std::vector<std::vector<WantEntry>> lists;  // per equation
    std::vector<int> firsts;
    std::vector<int32_t> parmeqs;
  };
  const Case cases[] = {
      {"nu estimated",
       true,
       4,
       {{{0, 1, 0}, {1, 3, 1}, {4, -1, -1}}, {{2, 0, 2}, {3, 2, 3}, {1, 4, 4}, {4, -1, -1}}},
       {0, 2},
       {1, 2, 1, 1, 2}},
      {"nu fixed",
       false,
       -1,
       {{{0, 1, 0}, {1, 3, 1}}, {{2, 0, 2}, {3, 2, 3}, {1, 4, 4}}},
       {0, 2},
       {1, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvtSetup t(c.nuestimated, {0, 1});
    ASSERT_EQ(t.run(), 0);
    ASSERT_EQ(t.sm.errorflag, 0);
    const omb::FstMvt* mv = t.mv();
    ASSERT_NE(mv, nullptr);
    EXPECT_EQ(mv->m, 2);
    EXPECT_EQ(mv->q, 5);
    EXPECT_EQ(mv->nuindex, c.nuindex);
    EXPECT_EQ(t.sm.ctx.detneeded, 1);
    ASSERT_NE(mv->eqsyms, nullptr);
    EXPECT_EQ(mv->eqsyms[0], t.resids[0]);
    EXPECT_EQ(mv->eqsyms[1], t.resids[1]);
    for (int e = 0; e < 2; ++e) {
      SCOPED_TRACE(e);
      const omb::FstMvtEqList& el = mv->eqlists[e];
      const auto& want = c.lists[static_cast<size_t>(e)];
      ASSERT_EQ(el.count, static_cast<int32_t>(want.size()));
      EXPECT_EQ(el.first, c.firsts[static_cast<size_t>(e)]);
      for (size_t j = 0; j < want.size(); ++j) {
        SCOPED_TRACE(j);
        const omb::FstMvtEqEntry& en = el.entries[j];
        EXPECT_EQ(en.parmindex, want[j].parm);
        EXPECT_EQ(en.parm, t.parms[static_cast<size_t>(want[j].parm)]);
        EXPECT_EQ(en.pos, want[j].pos);
        EXPECT_EQ(en.deriv, want[j].deriv < 0 ? nullptr : t.entries[static_cast<size_t>(want[j].deriv)]);
        // the entry's derivative column is where every sub-task's row
        // receives that derivative's value
        for (int32_t s = 0; s < t.sm.ctx.subcount && en.deriv != nullptr; ++s) {
          EXPECT_EQ(t.boundslot(s, en.deriv), reinterpret_cast<void**>(&mv->subs[s].vals[mv->m + en.pos]));
          // and where the sub-task's accumulator map finds that column
          EXPECT_TRUE(colnamed(mv->subs[s], mv->m + en.pos, en.deriv));
        }
      }
    }
    ASSERT_EQ(mv->nparms, static_cast<int32_t>(c.parmeqs.size()));
    EXPECT_EQ(std::vector<int32_t>(mv->parmeqs, mv->parmeqs + mv->nparms), c.parmeqs);
    // the NRESID. values take the first columns, in role 2 of every
    // sub-task's own accumulator (products with them only)
    for (int32_t s = 0; s < t.sm.ctx.subcount; ++s) {
      const omb::FstMvtSub& ms = mv->subs[s];
      ASSERT_NE(ms.sscp, nullptr);
      EXPECT_EQ(ms.sscp->p, 7);
      EXPECT_EQ(ms.sscp->ncross, 2u);
      EXPECT_EQ(ms.sscp->crossonly, 2u);
      ASSERT_NE(ms.residmap, nullptr);
      EXPECT_EQ(ms.residmap->nrows, 2);
      if (s > 0) {
        EXPECT_NE(ms.sscp, mv->subs[0].sscp);
      }
      for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(t.boundslot(s, t.nresids[static_cast<size_t>(e)]), reinterpret_cast<void**>(&ms.vals[e]));
        EXPECT_TRUE(colnamed(ms, e, t.nresids[static_cast<size_t>(e)]));
        EXPECT_EQ(ms.residmap->rowmap[e], ms.allmap->rowmap[e]);
      }
    }
    EXPECT_EQ(t.sm.count(kMsgNamedTwice), 0);
  }
}

// An equation the error model names twice is an error that stops the
// set-up; a missing NRESID. variable ends it quietly without tables.
TEST(MvtSetup, EquationNamedTwiceOrWithoutNormalizedResidual) {
  struct Case {
    const char* name;
    std::vector<int> named;
    bool withy2;
    bool failed;
    int messages;
  };
  const Case cases[] = {
      {"named twice", {0, 0}, true, true, 1},
      {"named twice apart", {1, 0, 1}, true, true, 1},
      {"no NRESID. variable", {0, 1}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvtSetup t(true, c.named, c.withy2);
    const int32_t rc = t.run();
    EXPECT_EQ(rc != 0, c.failed);
    EXPECT_EQ(t.sm.errorflag != 0, c.failed);
    EXPECT_EQ(t.sm.count(kMsgNamedTwice), c.messages);
    EXPECT_EQ(t.mv(), nullptr);
  }
}

}  // namespace
