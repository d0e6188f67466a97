// Cross-product column layout of a problem and the accumulator sizes.
#include <cmath>
#include <map>
#include <set>

#include "fixture.h"

namespace {

using fittest::FitModel;
using fittest::Symbols;
using omb::FitEntry;
using omb::FitEqRec;
using omb::FitProblem;
using omb::ZvSymbol;

// Records every binding the layout asks for.
struct Binding {
  int32_t slot;
  std::string sym;
  // The checks below use two kinds: 0 binds a symbol into the column vector, with index as the
  // column, and 1 binds a literal derivative to an entry, with index as the entry's running
  // number.
  int32_t kind;
  int32_t index;
};
// Matches the callback signature of fitlayoutproblem. The opaque argument is the vector of
// bindings, and the name is copied by its stated length, so the record does not depend on the
// symbol afterwards.
void recordbind(void* arg, omb::OmbThreadCtx*, int32_t slot, ZvSymbol* sym, int32_t kind, int32_t index) {
  static_cast<std::vector<Binding>*>(arg)->push_back({slot, std::string(sym->name, sym->namelen), kind, index});
}

// An equation given by its residual symbol and its entries (parameter, derivative).
struct LayoutEqSpec {
  std::string resid;
  std::vector<std::pair<std::string, std::string>> entries;
};

// Builds a problem in slot `slot` from equation specs; parameters get their
// position in order of first appearance as symbol index.
struct ProblemBuilder {
  // The builder owns the arrays that build stores in the context as bare pointers, so it must
  // outlive each use of that context.
  Symbols syms;
  std::map<std::string, ZvSymbol*> byname;
  std::vector<ZvSymbol*> parms, resfns, inst;
  // A deque leaves the inner vectors in place while later equations are appended, so the entry
  // pointers already stored in the equation records stay valid.
  std::deque<std::vector<FitEntry>> entries;
  std::vector<FitEqRec> eqs;

  // Returns one symbol per name, which is what makes a derivative shared between equations the
  // same pointer. The class counts only on the first request; a later call with another class gets
  // the existing symbol unchanged.
  ZvSymbol* get(const std::string& name, char cls = omb::kSymDerivative) {
    auto it = byname.find(name);
    if (it != byname.end()) return it->second;
    return byname[name] = syms.make(name, cls);
  }
  void build(omb::OmbThreadCtx& ctx, int32_t slot, const std::vector<LayoutEqSpec>& specs, int32_t ninst,
             const std::set<std::string>& literal = {}) {
    for (int32_t k = 0; k < ninst; ++k) inst.push_back(get("z" + std::to_string(k + 1), omb::kSymVariable));
    for (const LayoutEqSpec& e : specs) {
      resfns.push_back(get(e.resid, omb::kSymVariable));
      auto& ents = entries.emplace_back();
      for (const auto& [p, d] : e.entries) {
        ZvSymbol* ps = get(p, omb::kSymVariable);
        if (std::find(parms.begin(), parms.end(), ps) == parms.end()) {
          // The position is stored in the symbol when the parameter first appears. In the shared
          // derivative case a, b and c get 0, 1 and 2, and the second use of a in r2 keeps 0.
          ps->scratch12 = static_cast<int32_t>(parms.size());
          parms.push_back(ps);
        }
        ZvSymbol* ds = get(d, literal.count(d) != 0 ? omb::kSymLiteral : omb::kSymDerivative);
        // The column starts at -1, and the layout has to replace it with a real one, which the
        // ordinary test checks by asking for a value of at least 0.
        ents.push_back({ps, ds, ps->scratch12 + 5, -1});  // index above the position: the search goes down
      }
      FitEqRec rec{};
      rec.entries = ents.data();
      rec.nentries = static_cast<int32_t>(ents.size());
      eqs.push_back(rec);
    }
    // The list pointers are taken after the loops, since growing the vectors earlier could have
    // moved their storage.
    FitProblem& p = ctx.problems[slot];
    p.parms = {static_cast<uint32_t>(parms.size()), 0, parms.data(), parms.size()};
    p.resfns = {static_cast<uint32_t>(resfns.size()), 0, resfns.data(), resfns.size()};
    p.eqrecs = eqs.data();
    ctx.instlist = {static_cast<uint32_t>(inst.size()), 0, inst.data(), inst.size()};
    // The full problem always gets the same parameter list, whichever slot is being built.
    ctx.problems[omb::kProbFull].parms = p.parms;
  }
};

std::vector<std::string> colnames(const FitProblem& p) {
  std::vector<std::string> out;
  for (int32_t c = 0; c < p.ncols; ++c) out.emplace_back(p.colnames[c]);
  return out;
}

// Builds the main problem from small equations, runs the layout and compares its tables with the
// entries. The expected order is instruments, the constant, derivative columns and then residuals.
// With three instruments, d_a, d_b and d_c, and two residuals, that makes nine columns.
TEST(FitLayout, ColumnsOfTheOrdinaryProblem) {
  struct Case {
    const char* name;
    int32_t ninst;
    bool pereq;
    std::vector<LayoutEqSpec> eqs;
    std::set<std::string> literal;
    std::vector<std::string> columns;
    // Counts derivative columns without the constant: a literal 1 adds none, because it uses the
    // constant's column, while the literal -1 adds one however many entries share it.
    int32_t derivcols;
    std::vector<int32_t> eqstart;  // empty: none kept
  };
  const std::vector<Case> cases = {
      {"shared derivative",
       3,
       false,
       {{"r1", {{"a", "d_a"}, {"b", "d_b"}}}, {"r2", {{"a", "d_a"}, {"c", "d_c"}}}},
       {},
       {"z1", "z2", "z3", "1", "d_a", "d_b", "d_c", "r1", "r2"},
       3,
       {}},
      {"literal derivative",
       1,
       false,
       {{"r1", {{"a", "1"}, {"b", "d_b"}}}},
       {"1"},
       {"z1", "1", "d_b", "r1"},
       1,
       {}},
      // a constant other than 1 (-1 here) is a column of its own, shared by
      // the entries it is the derivative of
      {"literal derivative other than 1",
       1,
       false,
       {{"r1", {{"a", "-1"}, {"b", "d_b"}}}, {"r2", {{"c", "-1"}}}},
       {"-1"},
       {"z1", "1", "-1", "d_b", "r1", "r2"},
       2,
       {}},
      {"per-equation mode",
       0,
       true,
       {{"r1", {{"a", "d_a"}}}, {"r2", {{"a", "d_a"}, {"b", "d_b"}}}},
       {},
       {"d_a", "d_a", "d_b", "r1", "r2"},  // no constant, no sharing
       3,
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    ProblemBuilder b;
    b.build(m.ctx, omb::kProbMain, c.eqs, c.ninst, c.literal);
    // In the literal case build has already made the symbol named 1, so this returns that same
    // pointer and the comparison with en.deriv below works. In the other cases it makes a new
    // symbol that no entry uses.
    ZvSymbol* one = b.get("1", omb::kSymLiteral);
    std::vector<Binding> binds;
    int32_t counter = 0;
    ASSERT_EQ(omb::fitlayoutproblem(&m.ctx, omb::kProbMain, b.inst.data(), c.ninst, c.pereq ? nullptr : one, c.pereq,
                                    &counter, recordbind, &binds),
              1);
    const FitProblem& p = m.ctx.problems[omb::kProbMain];
    EXPECT_EQ(counter, c.derivcols);
    EXPECT_EQ(colnames(p), c.columns);
    if (c.eqstart.empty()) {
      EXPECT_EQ(p.eqstart, nullptr);
    } else {
      ASSERT_NE(p.eqstart, nullptr);
      // Holds the first derivative column of each equation. In the per-equation case r1 owns
      // column 0 and r2 owns columns 1 and 2, hence {0, 1}.
      EXPECT_EQ(std::vector<int32_t>(p.eqstart, p.eqstart + c.eqstart.size()), c.eqstart);
    }
    // Residual columns come last, one per equation: nine columns and two equations put the first
    // residual at column 7.
    EXPECT_EQ(p.rescolstart, p.ncols - static_cast<int32_t>(c.eqs.size()));
    EXPECT_EQ(p.nparms1, p.nparms + 1);
    // The name list has one more slot than there are parameters, and that last slot names the
    // residual.
    EXPECT_STREQ(p.parmnames[p.nparms], "Residual");
    // Every entry names a column holding its derivative, or the constant's column for the literal 1.
    int32_t ent = 0;
    // Entries are numbered through all equations, and the flat arrays entrycol, entryeq and
    // entryparm are indexed by that number. With two entries in r1, the first entry of r2 is
    // number 2.
    for (int32_t e = 0; e < static_cast<int32_t>(c.eqs.size()); ++e) {
      const FitEqRec& eq = p.eqrecs[e];
      EXPECT_EQ(eq.firstentry, ent);
      EXPECT_EQ(std::string(p.colnames[eq.rescolumn]), c.eqs[e].resid);
      for (int32_t k = 0; k < eq.nentries; ++k, ++ent) {
        const FitEntry& en = eq.entries[k];
        ASSERT_GE(en.column, 0);
        ASSERT_LT(en.column, p.ncols);
        EXPECT_EQ(p.entrycol[ent], en.column);
        EXPECT_EQ(p.entryeq[ent], e);
        EXPECT_EQ(p.parms.items[p.entryparm[ent]], en.parm);
        EXPECT_EQ(p.parmmap[en.parm->scratch12], p.entryparm[ent]);
        if (en.deriv == one && !c.pereq) {
          // The instruments take columns 0 to ninst - 1, so the constant sits at ninst. lcolumn
          // holds one more than that: with one instrument the column is 1 and lcolumn is 2.
          EXPECT_EQ(en.column, c.ninst);
          EXPECT_EQ(eq.lcolumn, c.ninst + 1);
          bool bound = false;
          for (const Binding& bd : binds) bound |= bd.sym == en.deriv->name && bd.kind == 1 && bd.index == ent;
          EXPECT_TRUE(bound);
        } else {
          EXPECT_EQ(std::string(p.colnames[en.column]), std::string(en.deriv->name));
        }
      }
    }
    // Every column is bound once into the column vector, at its own index.
    int32_t colbinds = 0;
    // Counting the kind 0 bindings and comparing the total with ncols catches a column bound twice
    // as well as one left out.
    for (const Binding& bd : binds)
      if (bd.kind == 0) {
        EXPECT_EQ(bd.sym, std::string(p.colnames[bd.index]));
        ++colbinds;
      }
    EXPECT_EQ(colbinds, p.ncols);
    // The sub-tasks must all have their own slot for this problem filled in, not just the first
    // one.
    for (int32_t s = 0; s < m.ctx.subcount; ++s) {
      EXPECT_NE(m.subs[s].slots[omb::kProbMain].colvec, nullptr);
      EXPECT_NE(m.subs[s].slots[omb::kProbMain].entryvals, nullptr);
    }
  }
}

// A derivative marked by an earlier problem, with no column of its name in
// this one, still gets a column of its own.
TEST(FitLayout, StaleMarkGetsAColumn) {
  FitModel m;
  ProblemBuilder b;
  b.build(m.ctx, omb::kProbRfx, {{"r1", {{"a", "d_a"}, {"b", "d_b"}}}}, 0);
  // Sets the mark by hand after the build, with nothing laid out yet, so the layout meets a marked
  // symbol that has no column here.
  b.get("d_a")->flags[3] |= 0x20;
  int32_t counter = 0;
  // No instruments and no binding callback are passed, so the constant becomes column 0.
  ASSERT_EQ(omb::fitlayoutproblem(&m.ctx, omb::kProbRfx, nullptr, 0, b.get("1", omb::kSymLiteral), false, &counter,
                                  nullptr, nullptr),
            1);
  const FitProblem& p = m.ctx.problems[omb::kProbRfx];
  EXPECT_EQ(colnames(p), (std::vector<std::string>{"1", "d_a", "d_b", "r1"}));
  for (int32_t k = 0; k < 2; ++k) EXPECT_EQ(std::string(p.colnames[p.entrycol[k]]), p.eqrecs[0].entries[k].deriv->name);
}

// Fills in column, parameter and equation counts and checks the byte sizes derived from them. The
// expected sizes are given as orders of packed triangles: order 9 means 8 * 9 * 10 / 2 = 360
// bytes. In the variance case the full problem's 4 parameters plus the residual give order 5.
TEST(FitSizes, AccumulatorSizes) {
  struct Case {
    const char* name;
    int32_t maincols, mainparms, fullcols, fullparms, fullequations, varcols, varparms, fimlcols, ninst;
    bool gmm;
    int64_t a, b;
    // A cpm of -1 means the minimum passed as a wins over the packed size: order 4 needs 80 bytes,
    // but a is 10000.
    int64_t cpm, phm, resm, bound;
  };
  const std::vector<Case> cases = {
      {"main only", 9, 3, 9, 3, 2, 0, 0, 0, 3, false, 0, 0, 9, 4, 2, 9},
      {"FIML widest", 9, 3, 9, 3, 2, 0, 0, 12, 3, false, 0, 0, 12, 4, 2, 13},
      {"GMM bound", 9, 3, 9, 3, 2, 0, 0, 0, 3, true, 0, 0, 9, 4, 2, 10},
      {"hetero minima", 4, 2, 4, 2, 1, 0, 0, 0, 0, false, 10000, 800, -1, 3, 1, 4},
      {"variance model", 6, 2, 8, 4, 3, 7, 3, 0, 1, false, 0, 0, 8, 5, 3, 8},
      {"large model, 64-bit bytes", 40000, 40000, 40000, 40000, 40000, 0, 0, 0, 0, false, 0, 0, 40001, 40001, 40000,
       40001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    std::vector<ZvSymbol*> eqs(static_cast<size_t>(c.fullequations));
    std::vector<ZvSymbol*> inst(static_cast<size_t>(c.ninst));
    auto& P = m.ctx.problems;
    P[omb::kProbMain].ncols = c.maincols;
    P[omb::kProbMain].nparms1 = c.mainparms + 1;
    P[omb::kProbMain].resfns.count = static_cast<uint32_t>(c.fullequations);
    P[omb::kProbFull].ncols = c.fullcols;
    P[omb::kProbFull].nparms = c.fullparms;
    P[omb::kProbFull].nparms1 = c.fullparms + 1;
    P[omb::kProbFull].resfns.count = static_cast<uint32_t>(c.fullequations);
    P[omb::kProbVariance].ncols = c.varcols;
    // Without a variance model the count stays 0; adding the residual slot here would describe a
    // problem that is not there.
    P[omb::kProbVariance].nparms1 = c.varparms == 0 ? 0 : c.varparms + 1;
    P[omb::kProbFiml].ncols = c.fimlcols;
    m.ctx.instlist.count = static_cast<uint32_t>(c.ninst);
    omb::fitcomputesizes(&m.ctx, c.a, c.b, c.gmm);
    // The product is formed in double. The large case has order 40001 and needs 6400480008 bytes,
    // more than 32 bits can hold.
    auto packed = [](int64_t k) { return static_cast<int64_t>(std::llround(8.0 * k * (k + 1) / 2)); };
    EXPECT_EQ(m.ctx.cpsize, c.cpm < 0 ? c.a : packed(c.cpm));
    EXPECT_EQ(m.ctx.phsize, packed(c.phm));
    EXPECT_EQ(m.ctx.ressize, packed(c.resm));
    EXPECT_EQ(m.ctx.colbound, c.bound);
    // The vector takes 8 bytes per column of the bound, but at least b: a bound of 4 needs 32
    // bytes, and b lifts that to 800.
    EXPECT_EQ(m.ctx.vecsize, std::max<int64_t>(8 * c.bound, c.b));
  }
}

// The size is 4 * k * (k + 1) bytes. For k = 23169 that is 2147302920 and still fits; k = 23170
// gives 2147488280, which is past the cap of 2147483619, so the cap is returned and the run is
// marked out of memory. With the error flag already up, the same happens without a message.
TEST(FitSizes, GmmWeightSize) {
  struct Case {
    int64_t k;
    bool flagbefore;
    bool overflow;
    int warnings;
  };
  const Case cases[] = {{311, false, false, 0}, {23169, false, false, 0}, {23170, false, true, 1},
                        {100000, true, true, 0}};
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    FitModel m;
    m.errorflag = c.flagbefore ? 1 : 0;
    const uint32_t size = omb::fitgmmweightsize(&m.model, c.k);
    if (c.overflow) {
      EXPECT_EQ(size, 2147483619u);
      EXPECT_NE(m.errorflag, 0);
      EXPECT_EQ(m.run.outofmemory, 1);
    } else {
      EXPECT_EQ(static_cast<double>(size), 8.0 * static_cast<double>(c.k) * static_cast<double>(c.k + 1) / 2.0);
      EXPECT_EQ(m.errorflag, 0);
    }
    EXPECT_EQ(m.count(omb::kFitMsgSizeLimit), c.warnings);
  }
  ombhost::hostrecordmessages(false);
}

// A negative factor or exponent asks for the default. The bandwidth is factor * n^exponent, and
// the lag count is its whole part plus one, at most n: 2 * 100^0.5 = 20 gives 21 lags. The
// Bartlett exponent is slightly below one third, so the bandwidth stays just under 5 and the count
// is 5. The quadratic spectral kernel takes all n lags.
TEST(FitSizes, KernelBandwidthAndLags) {
  struct Case {
    const char* name;
    double factor, expo;
    uint8_t parzen, bartlett, qs;
    int64_t n;
    double bandwidth;
    int32_t lags;
    bool toolarge;
  };
  const Case cases[] = {
      {"default", -1, -1, 0, 0, 0, 50, std::pow(50.0, 0.2), 3, false},
      {"factor and exponent", 2, 0.5, 0, 0, 0, 100, 20, 21, false},
      {"factor, default exponent", 1, -1, 0, 0, 0, 32, 2, 3, false},
      {"bartlett", -1, 0, 0, 1, 0, 1000, 0.5 * std::pow(1000.0, 0.333333333), 5, false},
      {"quadratic spectral", -1, 0, 0, 0, 1, 32, 1, 32, false},
      // a bandwidth past the data keeps n lag buffers: no lag reaches further
      {"wider than the data", 10, 1, 0, 0, 0, 5, 50, 5, true},
      {"far wider than the data", 1e300, 1, 0, 0, 0, 5, 5e300, 5, true},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    // Both flag states are run, so the bandwidth message must appear even when an error was raised
    // before.
    for (bool flagbefore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (flagbefore ? " flag up" : ""));
      FitModel m;
      m.errorflag = flagbefore ? 1 : 0;
      m.method.bwfactor = c.factor;
      m.method.bwexponent = c.expo;
      m.method.kernel[0] = c.parzen;
      m.method.kernel[1] = c.bartlett;
      m.method.kernel[2] = c.qs;
      // The call goes through sub-task 1, yet the bandwidth is read from accumulator 0.
      omb::fitgmmbandwidth(&m.subs[1], c.n);
      const double b = m.accs[0].bandwidth;
      // The tolerance is relative because the expected values run from 1 to 5e300.
      EXPECT_NEAR(b, c.bandwidth, 1e-12 * c.bandwidth);
      EXPECT_EQ(omb::fitgmmlags(&m.method, b, c.n), c.lags);
      EXPECT_EQ(m.method.bwexponent, c.expo);  // the shared option is not rewritten
      EXPECT_EQ(m.count(omb::kFitMsgBandwidth), c.toolarge ? 1 : 0);
      EXPECT_EQ(m.errorflag, flagbefore ? 1 : 0);  // a report never clears the flag
    }
  }
  ombhost::hostrecordmessages(false);
}

}  // namespace
