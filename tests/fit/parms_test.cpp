// Parameters of a problem on a compiled program: unused ones dropped, shared
// ones noted, start values and the df weights of the equations.
#include <cmath>
#include <map>

#include "compiler/harness.h"
#include "fixture.h"

namespace {

using fittest::FitModel;
using kelpixtest::Prog;

// A problem of the program's parameters: each equation lists the parameters it uses.
struct ParmProblem {
  // The problem set up by the constructor points into these vectors, so this object has to stay
  // alive and in place while the model's problem is used.
  std::vector<omb::ZvSymbol*> parms, resfns;
  std::vector<omb::FitParmRec> recs;
  // A deque keeps references to earlier lists valid while further equations are appended.
  std::deque<std::vector<omb::FitEntry>> entries;
  std::vector<omb::FitEqRec> eqs;
  std::vector<std::vector<omb::FitParmSlot>> slots;

  // Every name in uses must also appear in names, since its position there indexes both parms and
  // recs.
  ParmProblem(FitModel& m, const Prog& prog, const std::vector<std::string>& names,
              const std::vector<std::vector<std::string>>& uses) {
    for (const std::string& n : names) parms.push_back(prog.sym(n));
    recs.resize(parms.size());
    for (const auto& u : uses) {
      auto& ents = entries.emplace_back();
      for (const std::string& n : u) {
        const auto j = static_cast<int32_t>(std::find(names.begin(), names.end(), n) - names.begin());
        ents.push_back({parms[j], nullptr, j, -1});
        // Counts uses over all equations. With {A,B}, {A,C}, {D}, A reaches 2, B, C and D reach 1,
        // and E stays 0, which makes it the unused one.
        ++recs[j].usecount;
      }
      omb::FitEqRec rec{};
      // Taken only once the list is complete, because a later push_back could move the entries and
      // leave this pointer dangling.
      rec.entries = ents.data();
      rec.nentries = static_cast<int32_t>(ents.size());
      eqs.push_back(rec);
      resfns.push_back(prog.sym("Y"));
    }
    omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    p.parms = {static_cast<uint32_t>(parms.size()), 0, parms.data(), parms.size()};
    p.parmrecs = recs.data();
    p.resfns = {static_cast<uint32_t>(resfns.size()), 0, resfns.data(), resfns.size()};
    p.eqrecs = eqs.data();
    // One row per sub-task, sized for the full parameter list before any are dropped. All rows
    // exist before the next line hands out their addresses.
    slots.assign(m.subs.size(), std::vector<omb::FitParmSlot>(parms.size()));
    for (size_t s = 0; s < m.subs.size(); ++s) m.subs[s].slots[omb::kProbMain].parms = slots[s].data();
  }
};

// Each case runs the set-up, checks the surviving parameters and messages, then the weights. An
// expected weight adds, for each parameter of the equation, 1 over the number of equations using
// it: with A in two equations and B in one, {A,B} gives 1/2 + 1 = 1.5.
TEST(FitParms, UnusedSharedStartsAndWeights) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> uses;  // per equation
    std::vector<std::string> kept;
    std::map<std::string, uint32_t> notes;       // parameter -> note number
    std::vector<double> weights;                 // per equation
    std::vector<double> starts;                  // of the kept parameters
  };
  const std::vector<Case> cases = {
      {"shared by two of three, one unused",
       {{"A", "B"}, {"A", "C"}, {"D"}},
       {"A", "B", "C", "D"},
       {{"A", omb::kFitMsgSharedSome}},
       {1.5, 1.5, 1.0},
       {1.5, 2.0, -3.0, 0.0001}},
      {"shared by all three",
       {{"A", "B"}, {"A", "C"}, {"A", "D"}},
       {"A", "B", "C", "D"},
       {{"A", omb::kFitMsgSharedAll}},
       {1.0 / 3 + 1, 1.0 / 3 + 1, 1.0 / 3 + 1},
       {1.5, 2.0, -3.0, 0.0001}},
      {"nothing shared: weights are the entry counts",
       {{"A", "B"}, {"C"}, {"D"}},
       {"A", "B", "C", "D"},
       {},
       {2, 1, 1},
       {1.5, 2.0, -3.0, 0.0001}},
      {"two unused", {{"B"}, {"D"}}, {"B", "D"}, {}, {1, 1}, {2.0, 0.0001}},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // D and E have no PARMS value, so D is expected to start at 0.0001. No case uses E, so at
    // least one parameter is dropped every time.
    Prog prog("PARMS a 1.5 b 2 c -3; y = a * x + b + c * z + d * w + e;");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    FitModel m;
    m.model.program = prog.p();
    ParmProblem pp(m, prog, {"A", "B", "C", "D", "E"}, c.uses);
    ASSERT_EQ(omb::fitsetupparms(&m.ctx, omb::kProbMain, true, nullptr, nullptr), 1);
    const omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    std::vector<std::string> kept;
    for (uint32_t k = 0; k < p.parms.count; ++k) kept.emplace_back(p.parms.items[k]->name);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(p.nparms, static_cast<int32_t>(c.kept.size()));
    // Records and sub-task slots are read by position among the kept parameters, so they must have
    // closed up along with the list. In the last case index 0 is B with start 2.0, and index 1 is
    // D.
    for (size_t k = 0; k < c.kept.size(); ++k) {
      EXPECT_EQ(p.parmrecs[k].start, c.starts[k]) << c.kept[k];
      EXPECT_NE(p.parmrecs[k].valuerec, nullptr);
      for (const auto& sub : m.subs) EXPECT_EQ(sub.slots[omb::kProbMain].parms[k].value, c.starts[k]) << c.kept[k];
    }
    // Warnings for the dropped ones, notes for the shared ones.
    std::vector<std::string> warned;
    std::map<std::string, uint32_t> notes;
    for (const auto& r : m.messages()) {
      if (r.number == omb::kFitMsgUnusedParm) warned.push_back(r.inserts.at(0));
      if (r.number == omb::kFitMsgSharedAll || r.number == omb::kFitMsgSharedSome) notes[r.inserts.at(0)] = r.number;
    }
    std::vector<std::string> dropped;
    // Walks the names in the order given to the problem, because the comparison with the warnings
    // checks their order too: A, C, E in the last case.
    for (const char* n : {"A", "B", "C", "D", "E"})
      if (std::find(c.kept.begin(), c.kept.end(), n) == c.kept.end()) dropped.emplace_back(n);
    EXPECT_EQ(warned, dropped);
    EXPECT_EQ(m.run.warncount, static_cast<int32_t>(dropped.size()));
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(m.ctx.shared, c.notes.empty() ? 0 : 1);

    int32_t maxprivate = 0;
    double maxweight = 0;
    omb::fitdfweights(&m.ctx, omb::kProbMain, true, &maxprivate, &maxweight);
    double wmax = 0;
    for (size_t e = 0; e < c.weights.size(); ++e) {
      // The set-up problem refers to these same equation records, so the computed weights show up
      // here. The tolerance allows for rounding in sums such as 1/3 + 1.
      EXPECT_NEAR(pp.eqs[e].dfweight, c.weights[e], 1e-15) << e;
      wmax = std::max(wmax, c.weights[e]);
    }
    EXPECT_EQ(maxweight, wmax);
  }
  ombhost::hostrecordmessages(false);
}

// The number of grid points is the product of the value counts. 100 x 20 x 10 = 20000 must pass,
// while 100 x 20 x 20 = 40000 must fail with one message.
TEST(FitParms, GridOfStartingValues) {
  struct Case {
    const char* name;
    const char* parms;
    int64_t product;
    bool toolarge;
  };
  const Case cases[] = {
      {"100 x 20 x 20 points", "PARMS a 1 TO 100 BY 1 b 1 TO 20 BY 1 c 1 TO 20 BY 1;", 40000, true},
      {"100 x 20 x 10 points", "PARMS a 1 TO 100 BY 1 b 1 TO 20 BY 1 c 1 TO 10 BY 1;", 20000, false},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(std::string(c.parms) + " y = a * x + b + c * z;");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    FitModel m;
    m.model.program = prog.p();
    ParmProblem pp(m, prog, {"A", "B", "C"}, {{"A", "B", "C"}});
    // The flag has to be set before the set-up runs. Here all three parameters have more than one
    // value, so each gets it.
    for (omb::ZvSymbol* s : pp.parms) {
      double* vals = nullptr;
      uint32_t n = 0;
      prog.p()->values(prog.p(), s, &vals, &n);
      if (n > 1) s->flags[3] |= 0x10;  // starting values held as an array
    }
    const int32_t ok = omb::fitsetupparms(&m.ctx, omb::kProbMain, true, nullptr, nullptr);
    EXPECT_EQ(ok, c.toolarge ? 0 : 1);
    EXPECT_EQ(m.errorflag != 0, c.toolarge);
    EXPECT_EQ(m.count(omb::kFitMsgGridTooLarge), c.toolarge ? 1 : 0);
    // The product is expected in full even when the grid is refused.
    EXPECT_EQ(m.ctx.gridproduct, c.product);
    // Index 0 is still A, as the single equation uses all three parameters and none is dropped.
    EXPECT_EQ(pp.recs[0].gridcount, 100);
    EXPECT_EQ(pp.recs[0].start, 1.0);  // the first point
  }
  ombhost::hostrecordmessages(false);
}

}  // namespace
