// Problem set-up, per-thread set-up phases and the fit run driver on programs
// compiled by the host compiler.
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/harness.h"
#include "fixture.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "run/run.h"
#include "omb_data.h"
#include "omb_frame.h"

namespace {

using fittest::FitModel;
using kelpixtest::Prog;

// A symbol list over a vector the test owns.
struct List {
  std::vector<omb::ZvSymbol*> items;
  omb::FitSymList list{};
  List() = default;
  // A name the program lacks fails the expectation, yet its null pointer is still pushed, so the
  // positions of the later names stay aligned with the argument list.
  List(const Prog& prog, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      omb::ZvSymbol* s = prog.sym(n);
      EXPECT_NE(s, nullptr) << n;
      items.push_back(s);
    }
    // The reserve has to come before the list record is filled, because it may move the array that
    // items.data() points to. The spare eight places are what makes the capacity in the record
    // larger than the count.
    items.reserve(items.size() + 8);
    // The record borrows the vector's storage. Growing items past its capacity afterwards would
    // leave the record pointing at freed memory, and a changed item count is not carried over.
    // Code that pushes into items later has to write the record again, as the first test does.
    list = {static_cast<uint32_t>(items.size()), 0, items.data(), items.capacity()};
  }
  omb::FitSymList* get() { return &list; }
};

// A model with one thread context whose tasks can take bindings.
struct BoundModel : FitModel {
  // The model keeps a raw pointer to this array, so the vector must not be resized after
  // construction. There is one record per sub-task, and a sub-task finds its own through its
  // taskid.
  std::vector<omb::OmbTaskRec> tasks;
  explicit BoundModel(uint32_t nsub = 2) : FitModel(nsub), tasks(nsub) {
    for (auto& t : tasks) t.model = &model;
    model.tasks = tasks.data();
  }
  // Resolves every sub-task's bindings against the program's instances.
  void resolve() {
    for (auto& sub : subs) omb::ombbindresolve(&model, sub.taskid, &sub.instance);
  }
};

// Derivative structure over the problem's residual functions and parameters.
struct Deriv {
  std::vector<omb::ZvSymbol*> funcs, parms, entries;
  // Parallel to entries: entry i is the derivative of funcs[rows[i]] with respect to
  // parms[cols[i]]. With rows {0, 0} and cols {0, 2}, one function has entries for the first and
  // third parameter and none for the second.
  std::vector<uint32_t> rows, cols;
  omb::FitPattern d{};
  // Fills the pattern with pointers into the vectors, without copying. Call it after the last
  // push, since a later push could move an array and would not update the counts.
  void make() {
    d.rows = {static_cast<uint32_t>(funcs.size()), 0, funcs.data(), funcs.size()};
    d.cols = {static_cast<uint32_t>(parms.size()), 0, parms.data(), parms.size()};
    d.entries = {static_cast<uint32_t>(entries.size()), 0, entries.data(), entries.size()};
    d.rowindex = rows.data();
    d.colindex = cols.data();
  }
};

// Bytes are numbered from 25 here, so byte 28 with bit 0x80 tests flags[3] & 0x80, the same bit
// other tests set by hand to mark a parameter as estimated.
bool hasflag(const omb::ZvSymbol* s, int byte, uint8_t bit) { return (s->flags[byte - 25] & bit) != 0; }

// ---------------------------------------------------------------------------
// Problem set-up
// ---------------------------------------------------------------------------

const char* const kProblemProgram =
    "PARMS a 1.5 b 2 c 3;\n"
    "y1 = a + b * x;\n"
    "EQ.g = c * x - a * z;\n"
    "y3 = c * z;\n"
    "d1 = 0; d2 = 0; d3 = 0; d4 = 0; d5 = 0;\n";

// Builds the equation lists and the derivative pattern by hand, runs fitsetupproblem once per case
// on a fresh program, and compares the equation records, the per-sub-task slots and the parameter
// records. The assignments to d1 through d5 in the program give the pattern entries real symbols
// with an address in both instances.
TEST(FitSetupProblem, NormalizedGeneralAndUnusableEquations) {
  struct Eq {
    const char* resid;
    const char* var;
    std::vector<std::pair<const char*, const char*>> entries;  // parameter, derivative symbol
  };
  struct Expect {
    const char* var;
    // Position of the variable in the run's name list {X, Y1, Z}: Y1 gives 1, while G is not in
    // that list and gives -1.
    int32_t eqindex;
    uint8_t normal, general;
    const char* word2;   // symbol bound as the residual in use, or null
    const char* pred;
    const char* actual;
    // A parameter contributes one divided by the number of equations that use it. In the first
    // case A is in both equations and B and C in one each, so Y1 gets 1/2 + 1 = 1.5 and G gets 1 +
    // 1/2 = 1.5. In the cases with an error the comparison uses 0 instead of this value.
    double dfweight;
  };
  struct Case {
    const char* name;
    std::vector<Eq> eqs;
    uint32_t textselect;
    std::vector<Expect> expect;
    uint32_t errornumber;   // 0: no unusable equation
    uint32_t sharednote;
  };
  const std::vector<Case> cases = {
      {"normalized listed and general form",
       {{"RESID.Y1", "Y1", {{"A", "D1"}, {"B", "D2"}}}, {"EQ.G", "G", {{"C", "D3"}, {"A", "D4"}}}},
       0,
       {{"Y1", 1, 1, 0, "Y1", "PRED.Y1", "ACTUAL.Y1", 1.5}, {"G", -1, 0, 1, "EQ.G", nullptr, nullptr, 1.5}},
       0,
       omb::kFitMsgSharedAll},
      {"an unlisted normalized equation is removed",
       {{"RESID.Y1", "Y1", {{"A", "D1"}, {"B", "D2"}}}, {"RESID.Y3", "Y3", {{"C", "D5"}}},
        {"EQ.G", "G", {{"C", "D3"}, {"A", "D4"}}}},
       0,
       {{"Y1", 1, 1, 0, "Y1", "PRED.Y1", "ACTUAL.Y1", 1.5}, {"G", -1, 0, 1, "EQ.G", nullptr, nullptr, 1.5}},
       omb::kFitMsgEqUnusable,
       0},
      {"the other wording of the unusable-equation error",
       {{"RESID.Y3", "Y3", {{"C", "D5"}}}, {"RESID.Y1", "Y1", {{"A", "D1"}, {"B", "D2"}, {"C", "D3"}}}},
       1,
       {{"Y1", 1, 1, 0, "Y1", "PRED.Y1", "ACTUAL.Y1", 3.0}},
       omb::kFitMsgEqUnusableAlt,
       0},
  };
  // Message recording is switched on for the whole case loop and off again at the end. The records
  // are cleared just before the call under test, so that the counts cover that call alone.
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(kProblemProgram, 2);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    // The program text defines EQ.g but no variable g, so the symbol has to be created before the
    // loop below looks up "G" as the equation's variable.
    prog.p()->create(prog.p(), "G", 1, omb::kSymVariable, omb::kSymNumeric);  // as the set-up makes it
    BoundModel m;
    m.model.program = prog.p();
    m.run.textselect = c.textselect;
    // Y1 alone gets the listed bit. Y3, a normalized equation without it, is reported and removed,
    // whereas the general-form G is kept although it lacks the bit too.
    prog.sym("Y1")->flags[0] |= omb::kFlag25Listed;
    List names(prog, {"X", "Y1", "Z"});
    m.run.modelvars = names.get();
    List resfns, vars, parms(prog, {"A", "B", "C"});
    Deriv dv;
    for (const Eq& e : c.eqs) {
      resfns.items.push_back(prog.sym(e.resid));
      vars.items.push_back(prog.sym(e.var));
      dv.funcs.push_back(prog.sym(e.resid));
      for (const auto& [parm, deriv] : e.entries) {
        dv.rows.push_back(static_cast<uint32_t>(dv.funcs.size() - 1));
        // The column is the place of the parameter's letter in "ABC", which must match the order
        // of the parms list: "C" gives column 2. The row is the index of the function pushed last.
        dv.cols.push_back(static_cast<uint32_t>(std::string("ABC").find(parm[0])));
        dv.entries.push_back(prog.sym(deriv));
      }
    }
    dv.parms = parms.items;
    dv.make();
    // The two lists were filled by pushing into items after default construction, so their records
    // are written here, once the arrays have stopped growing.
    resfns.list = {static_cast<uint32_t>(resfns.items.size()), 0, resfns.items.data(), resfns.items.size()};
    vars.list = {static_cast<uint32_t>(vars.items.size()), 0, vars.items.data(), vars.items.size()};
    omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    // Copying the list records shares the item arrays with the local lists, which therefore have
    // to stay alive until the checks on p are done.
    p.resfns = resfns.list;
    p.vars = vars.list;
    p.parms = parms.list;
    int32_t maxprivate = 0;
    double maxweight = 0;
    ombhost::hostclearmessagerecords();
    omb::fitsetupproblem(&m.ctx, omb::kProbMain, &dv.d, 1, 1, &maxprivate, &maxweight);

    EXPECT_EQ(m.errorflag != 0, c.errornumber != 0);
    // The sum over both wordings shows that a single message appears, and the check below shows
    // that it is the wording chosen by textselect: 0 for the first, 1 for the alternative.
    EXPECT_EQ(m.count(omb::kFitMsgEqUnusable) + m.count(omb::kFitMsgEqUnusableAlt), c.errornumber != 0 ? 1 : 0);
    if (c.errornumber != 0) {
      EXPECT_EQ(m.count(c.errornumber), 1);
    }
    EXPECT_EQ(m.count(omb::kFitMsgSharedAll), c.sharednote == omb::kFitMsgSharedAll ? 1 : 0);
    // The count must match before the loop indexes the problem's arrays by position in the
    // expected list. With Y3 removed, the second case is down from three equations to two, and G
    // moves up to index 1.
    ASSERT_EQ(p.resfns.count, c.expect.size());
    m.resolve();
    double wmax = 0;
    for (size_t e = 0; e < c.expect.size(); ++e) {
      const Expect& x = c.expect[e];
      SCOPED_TRACE(x.var);
      const omb::FitEqRec& eq = p.eqrecs[e];
      EXPECT_EQ(std::string(p.vars.items[e]->name), x.var);
      EXPECT_EQ(p.eqsyms[e], prog.sym(x.var));
      EXPECT_EQ(eq.eqindex, x.eqindex);
      EXPECT_EQ(eq.normal, x.normal);
      EXPECT_EQ(eq.general, x.general);
      // an unusable equation stops the set-up before the parameters
      EXPECT_NEAR(eq.dfweight, c.errornumber == 0 ? x.dfweight : 0.0, 1e-15);
      wmax = std::max(wmax, c.errornumber == 0 ? x.dfweight : 0.0);
      // every sub-task's slots hold the addresses of its own instance's values
      for (int k = 0; k < 2; ++k) {
        omb::FitEqWork* w = &m.subs[k].slots[omb::kProbMain].eqwork[e];
        // A null name maps to a null address. The general-form G is thus expected to have empty
        // predicted and actual slots, while its residual slot is bound to EQ.G.
        auto addr = [&](const char* n) { return n != nullptr ? prog.addr(n, k) : nullptr; };
        EXPECT_EQ(omb::fiteqvalue(w, omb::kEqwResFn), prog.addr(p.resfns.items[e]->name, k));
        EXPECT_EQ(omb::fiteqvalue(w, omb::kEqwResid), addr(x.word2));
        EXPECT_EQ(omb::fiteqvalue(w, omb::kEqwPred), addr(x.pred));
        EXPECT_EQ(omb::fiteqvalue(w, omb::kEqwActual), addr(x.actual));
        // The derivative slots follow the order of the equation's own entries, so slot j pairs
        // with entries[j] and not with the parameter's column in the pattern.
        void** slots = omb::fiteqderivslots(w);
        for (int32_t j = 0; j < eq.nentries; ++j)
          EXPECT_EQ(slots[j], prog.addr(eq.entries[j].deriv->name, k)) << j;
      }
    }
    // The set-up reports the largest weight over the equations through its last argument. It stays
    // at the initial 0 in the cases that stop early.
    EXPECT_EQ(maxweight, wmax);
    if (c.errornumber != 0) {
      // Nothing was stored for the parameters when the set-up stopped, so the checks below would
      // have no records to read.
      EXPECT_EQ(p.nparms, 0);
      continue;
    }
    // the parameters: bound on every sub-task, starts from the program
    const std::map<std::string, double> starts = {{"A", 1.5}, {"B", 2}, {"C", 3}};
    for (uint32_t i = 0; i < p.parms.count; ++i) {
      const std::string n = p.parms.items[i]->name;
      // The parameter record keeps the address in instance 0, whereas the sub-task slots checked
      // below hold the address in the sub-task's own instance.
      EXPECT_EQ(p.parmrecs[i].valueaddr, prog.addr(n, 0)) << n;
      EXPECT_EQ(p.parmrecs[i].start, starts.at(n)) << n;
      for (int k = 0; k < 2; ++k) EXPECT_EQ(m.subs[k].slots[omb::kProbMain].parms[i].addr, prog.addr(n, k)) << n;
    }
  }
  ombhost::hostrecordmessages(false);
}

// Checks that a parameter without a derivative entry leaves the problem with a message but no
// error, that the remaining ones close the gap, and that a parameter without a value gets a
// default start.
TEST(FitSetupProblem, UnusedParameterDroppedAndMissingStart) {
  ombhost::hostrecordmessages(true);
  Prog prog("PARMS a 1.5 b 2; y = a + b * x + c * z; d1 = 0; d2 = 0;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  BoundModel m;
  m.model.program = prog.p();
  prog.sym("Y")->flags[0] |= omb::kFlag25Listed;
  List names(prog, {"Y"}), resfns(prog, {"RESID.Y"}), vars(prog, {"Y"}), parms(prog, {"A", "B", "C"});
  m.run.modelvars = names.get();
  Deriv dv;
  dv.funcs = resfns.items;
  dv.parms = parms.items;
  // Two entries for three parameters: D1 goes with column 0 and D2 with column 2, so nothing
  // refers to column 1.
  dv.entries = {prog.sym("D1"), prog.sym("D2")};
  dv.rows = {0, 0};
  dv.cols = {0, 2};  // A and C; B is used by no entry
  dv.make();
  omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
  p.resfns = resfns.list;
  p.vars = vars.list;
  p.parms = parms.list;
  int32_t maxprivate = 0;
  double maxweight = 0;
  omb::fitsetupproblem(&m.ctx, omb::kProbMain, &dv.d, 1, 1, &maxprivate, &maxweight);
  EXPECT_EQ(m.errorflag, 0);
  // After B is dropped, C moves from index 2 to index 1. The parameter records and the sub-task
  // slots have to follow the new numbering, which is why C is looked up at index 1 in both.
  ASSERT_EQ(p.parms.count, 2u);
  EXPECT_EQ(std::string(p.parms.items[1]->name), "C");
  EXPECT_EQ(m.count(omb::kFitMsgUnusedParm), 1);
  EXPECT_EQ(p.parmrecs[0].start, 1.5);
  EXPECT_EQ(p.parmrecs[1].start, 0.0001);  // C has no value
  m.resolve();
  for (int k = 0; k < 2; ++k) EXPECT_EQ(m.subs[k].slots[omb::kProbMain].parms[1].addr, prog.addr("C", k));
  // A and C are used by the one equation and by no other, so both count as private to it, and the
  // weight is 1 + 1 = 2.
  EXPECT_EQ(maxprivate, 2);
  EXPECT_EQ(maxweight, 2.0);
  ombhost::hostrecordmessages(false);
}

// ---------------------------------------------------------------------------
// Equations and parameters of the set-up
// ---------------------------------------------------------------------------

TEST(FitSetupPhases, EquationVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> fitlist;    // FIT statement's equation list
    std::vector<std::string> added;      // variables taken as equations
    uint32_t error;
    bool flag;
    // Number of names whose equation depends on no parameter. V = 2 * x uses neither A nor B, so
    // the last case ends at 1.
    int32_t nodep;
  };
  const std::vector<Case> cases = {
      {"listed variable without residual", {"Y", "W"}, {"Y"}, omb::kFitMsgNoResid, true, 0},
      {"general-form equation named after the text behind EQ.", {"G"}, {"G"}, 0, false, 0},
      {"equation without parameters is warned about", {"Y", "V"}, {"Y"}, omb::kFitMsgEqNoParm, false, 1},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog("PARMS a 1 b 2; y = a + b * x; EQ.g = a * x - z; v = 2 * x; w2 = x;");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    // Neither G nor W is a variable of the program text. G is found through EQ.g, while W has no
    // equation at all and triggers the error of the first case.
    for (const char* n : {"G", "W"}) prog.p()->create(prog.p(), n, 1, omb::kSymVariable, omb::kSymNumeric);
    BoundModel m;
    m.model.program = prog.p();
    List run(prog, {"A", "B"}), fit(prog, c.fitlist);
    m.run.parmlist = run.get();
    m.method.eqlist = fit.get();
    int32_t dep = 0, nodep = 0;
    // The two counters are passed by address and run on over the calls, so their values cover the
    // whole list and must start at zero for each case.
    for (omb::ZvSymbol* x : fit.items) omb::fitaddeq(&m.ctx, x, &dep, &nodep);
    const omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    std::vector<std::string> added;
    for (uint32_t k = 0; k < p.vars.count; ++k) added.emplace_back(p.vars.items[k]->name);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(m.errorflag != 0, c.flag);
    if (c.error != 0) {
      EXPECT_EQ(m.count(c.error), 1);
    }
    EXPECT_EQ(nodep, c.nodep);
    // An accepted equation leaves this bit set on its residual symbol, the same bit that marks
    // estimated parameters.
    for (uint32_t k = 0; k < p.resfns.count; ++k) EXPECT_TRUE(hasflag(p.resfns.items[k], 28, 0x80));
    // The problem's lists were allocated by fitaddeq, not borrowed from the test, so they are
    // released before the next case builds a new program and model.
    omb::fitfreelists(&m.ctx, nullptr);
  }
  ombhost::hostrecordmessages(false);
}

// With no FIT parameter list, the parameters are derived from the equations already added. This
// makes the order matter: fitaddeq for each equation first, then fitfindparms.
TEST(FitSetupPhases, ParametersFromTheEquations) {
  ombhost::hostrecordmessages(true);
  Prog prog("PARMS a 1 b 2 c 3 e 4; y = a + b * x; EQ.g = c * x - z; k = e;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  prog.p()->create(prog.p(), "G", 1, omb::kSymVariable, omb::kSymNumeric);
  BoundModel m;
  m.model.program = prog.p();
  // X is in the held list but not in the run's parameter list. It stays without the parameter kind
  // set below, which is what produces the message counted at the end.
  List run(prog, {"A", "B", "C", "E"}), held(prog, {"B", "X"});
  m.run.parmlist = run.get();
  m.method.heldparms = held.get();
  // The phases are called directly here, so the test gives the symbols their parameter kind itself
  // before any equation is examined.
  for (omb::ZvSymbol* s : run.items) prog.p()->kindset(s, omb::kKindParm, 0);
  int32_t dep = 0, nodep = 0;
  omb::fitaddeq(&m.ctx, prog.sym("Y"), &dep, &nodep);
  omb::fitaddeq(&m.ctx, prog.sym("G"), &dep, &nodep);
  // Y contributes A and B and G contributes C, giving 3. B is counted although it is held, because
  // the held list takes effect in fitfindparms.
  EXPECT_EQ(dep, 3);
  omb::fitfindparms(&m.ctx);
  const omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
  std::vector<std::string> names;
  for (uint32_t k = 0; k < p.parms.count; ++k) names.emplace_back(p.parms.items[k]->name);
  // E is used by no equation; B is held out; X is no parameter
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
  EXPECT_FALSE(hasflag(prog.sym("B"), 28, 0x80));
  EXPECT_EQ(m.count(omb::kFitMsgHeldNotParm), 1);
  EXPECT_EQ(m.errorflag, 0);  // that message leaves the flag alone
  omb::fitfreelists(&m.ctx, nullptr);
  ombhost::hostrecordmessages(false);
}

// ---------------------------------------------------------------------------
// Weight, unlisted variables, missing values, degrees of freedom
// ---------------------------------------------------------------------------

TEST(FitSetupPhases, Weight) {
  struct Case {
    const char* name;
    const char* program;
    const char* weight;   // WEIGHT statement's symbol, or null
    uint32_t error;
    // Symbol named in the message: the offending parameter when the weight depends on one, but the
    // weight variable itself when it has no value.
    const char* insert;
    int32_t weighted;
  };
  const std::vector<Case> cases = {
      {"weight of data", "PARMS a 1; y = a * x; w = 2 * x;", "W", 0, nullptr, 1},
      {"weight depending on a parameter", "PARMS a 1; y = a * x; w = a * x;", "W", omb::kFitMsgWeightParm, "A", 0},
      {"weight never given a value", "PARMS a 1; y = a * x + q;", "Q", omb::kFitMsgWeightUnset, "Q", 0},
      {"_WEIGHT_ depending on a parameter", "PARMS a 1; y = a * x; _weight_ = a * x;", nullptr,
       omb::kFitMsgWeightParm, "A", 0},
      {"_WEIGHT_ of data", "PARMS a 1; y = a * x; _weight_ = x;", nullptr, 0, nullptr, 1},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program, 2);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    BoundModel m;
    m.model.program = prog.p();
    omb::ZvSymbol* a = prog.sym("A");
    prog.p()->kindset(a, omb::kKindParm, 0);
    // The dependency check is about estimated parameters, so A needs this bit as well as the
    // parameter kind for "w = a * x" to be refused.
    a->flags[3] |= 0x80;  // estimated
    if (c.weight != nullptr) m.method.weightsym = prog.sym(c.weight);
    ombhost::hostclearmessagerecords();
    omb::fitsetupweight(&m.ctx);
    EXPECT_EQ(m.errorflag != 0, c.error != 0);
    EXPECT_EQ(m.ctx.weighted, c.weighted);
    const auto msgs = m.messages();
    // The count is asserted before msgs[0] is read, so a case without a message does not index an
    // empty vector.
    ASSERT_EQ(msgs.size(), c.error != 0 ? 1u : 0u);
    if (c.error != 0) {
      EXPECT_EQ(msgs[0].number, c.error);
      EXPECT_EQ(msgs[0].level, 4);
      EXPECT_EQ(msgs[0].inserts.at(0), c.insert);
    }
    // This runs for the refused weights too: the address is bound to the named variable even when
    // the context ends up unweighted.
    if (c.weight != nullptr) {
      m.resolve();
      // the weight multiplier of each sub-task is the variable's value in its task
      for (int k = 0; k < 2; ++k) EXPECT_EQ(static_cast<void*>(m.subs[k].weightaddr), prog.addr(c.weight, k));
    }
  }
  ombhost::hostrecordmessages(false);
}

// At most ten unlisted variables are reported singly and the rest are summed up in one further
// message. Eleven regressors give ten messages and a remainder of 1; three give three messages and
// no summary.
TEST(FitSetupPhases, UnlistedModelVariables) {
  struct Case {
    const char* name;
    int nx;          // regressors x1 .. xn in the equation
    bool listed;     // the regressors are data-set variables
    int errors;      // 0x863fc8e0 messages
    int more;        // count in 0x863fc9f1, 0 for none
  };
  const Case cases[] = {
      {"eleven unlisted", 11, false, 10, 1},
      {"three unlisted", 3, false, 3, 0},
      {"all listed", 11, true, 0, 0},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For three regressors the text becomes "y = a + b1 * x1 + b2 * x2 + b3 * x3;". The names
    // vector collects Y and the regressors but leaves out the coefficients.
    std::string src = "y = a";
    std::vector<std::string> names = {"Y"};
    for (int i = 1; i <= c.nx; ++i) {
      src += " + b" + std::to_string(i) + " * x" + std::to_string(i);
      names.push_back("X" + std::to_string(i));
    }
    Prog prog(src + ";");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    BoundModel m;
    m.model.program = prog.p();
    List first(prog, names), resfns(prog, {"RESID.Y"}), vars(prog, {"Y"});
    m.run.modelvars = first.get();
    // Y, the equation variable, stays unlisted: the check then runs
    for (size_t i = 1; i < names.size(); ++i) {
      omb::ZvSymbol* x = prog.sym(names[i]);
      prog.p()->kindset(x, omb::kKindModelVar, 0);
      if (c.listed) x->flags[0] |= omb::kFlag25Listed;
    }
    m.ctx.problems[omb::kProbMain].resfns = resfns.list;
    m.ctx.problems[omb::kProbMain].vars = vars.list;
    ombhost::hostclearmessagerecords();
    omb::fitcheckunlisted(&m.ctx);
    EXPECT_EQ(m.count(omb::kFitMsgUnlisted), c.errors);
    EXPECT_EQ(m.count(omb::kFitMsgUnlistedMore), c.more > 0 ? 1 : 0);
    EXPECT_EQ(m.errorflag != 0, c.errors > 0);
    // The summary message counts as a warning, while the single messages raise the error flag
    // without adding to this counter.
    EXPECT_EQ(m.run.warncount, c.more > 0 ? 1 : 0);
    for (const auto& r : m.messages()) {
      if (r.number == omb::kFitMsgUnlisted) {
        // The second insert names the equation in which the unlisted variable was found; here that
        // is Y for every message.
        EXPECT_EQ(r.inserts.at(1), "Y");
      }
      if (r.number == omb::kFitMsgUnlistedMore) {
        EXPECT_EQ(r.inserts.at(0), std::to_string(c.more));
      }
    }
  }
  ombhost::hostrecordmessages(false);
}

// Two parameters without a value each get a message of their own, followed by a single message for
// the group, and the error flag is raised.
TEST(FitSetupPhases, MissingParameterValues) {
  ombhost::hostrecordmessages(true);
  Prog prog("PARMS a 1; y = a * x + c * z + e;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  BoundModel m;
  m.model.program = prog.p();
  // The residual and variable lists name the equation whose parameters are examined. C and E are
  // in it but get no value from PARMS, which names A alone.
  List run(prog, {"A", "C", "E"}), resfns(prog, {"RESID.Y"}), vars(prog, {"Y"});
  m.run.parmlist = run.get();
  for (omb::ZvSymbol* s : run.items) prog.p()->kindset(s, omb::kKindParm, 0);
  prog.sym("A")->flags[3] |= 0x80;  // estimated: not checked
  m.ctx.problems[omb::kProbMain].resfns = resfns.list;
  m.ctx.problems[omb::kProbMain].vars = vars.list;
  omb::fitcheckmissingparms(&m.ctx, omb::kKindParm, omb::kFitMsgMissingParmText);
  // C and E are fixed parameters without a value
  EXPECT_EQ(m.count(omb::kFitMsgMissingDep), 2);
  EXPECT_EQ(m.count(omb::kFitMsgMissingParmCount), 1);
  EXPECT_NE(m.errorflag, 0);
  ombhost::hostrecordmessages(false);
}

// The minimum is the larger of a base value and the number of instruments plus one. With a VARDEF
// text starting with D the base is the largest weight rounded up, otherwise it is the largest
// private count. For DF, weight 2.5 and five instruments that is max(3, 6) = 6.
TEST(FitSetupPhases, MinimumObservations) {
  struct Case {
    const char* name;
    const char* vardef;
    // Deliberately larger than the rounded weight in the "any D text" case (7 against 2), so using
    // the wrong base would show in the result.
    int32_t maxprivate;
    double maxweight;
    uint32_t ninst;
    int64_t minobs;
  };
  const Case cases[] = {
      {"DF: ceiling of the largest weight", "DF      ", 1, 2.5, 0, 3},
      {"any D text", "D", 7, 2.0, 0, 2},
      {"other VARDEF: largest private count", "N       ", 4, 2.5, 0, 4},
      {"instruments + 1 at least", "DF      ", 1, 2.5, 5, 6},
      {"instruments + 1 at least, other VARDEF", "WGT     ", 4, 1.0, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog("y = a + b * x;");
    ASSERT_TRUE(prog.ok());
    BoundModel m;
    m.model.program = prog.p();
    // The field is eight characters padded with blanks and has no terminating null, so it is
    // blanked first and then only the characters of the text are copied: "D" becomes D and seven
    // blanks.
    std::memset(m.ctx.vardef, ' ', 8);
    std::memcpy(m.ctx.vardef, c.vardef, std::strlen(c.vardef));
    // The count is all the phase is given here; the instrument list itself has no items in this
    // test.
    m.ctx.instlist.count = c.ninst;
    // With the given mark set, the same phase copies the requested value into leadin, as checked
    // below.
    m.run.leadingiven = 1;
    m.run.leadinvalue = 4;
    omb::fitsetupdf(&m.ctx, c.maxprivate, c.maxweight);
    EXPECT_EQ(m.ctx.minobs, c.minobs);
    EXPECT_EQ(m.run.leadin, 4);
  }
}

// The MSE. values of one thread context never reach the tasks of another.
TEST(FitSetupPhases, MseValuesBoundPerContext) {
  Prog prog("PARMS a 1; y = a * x; z = mse.y * 2;", 4);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  FitModel m(2);
  // The task array must cover both contexts, so it is built here with four records. BoundModel
  // would size it to the two sub-tasks of its own context.
  std::vector<omb::OmbTaskRec> tasks(4);
  for (auto& t : tasks) t.model = &m.model;
  m.model.tasks = tasks.data();
  m.model.program = prog.p();
  // a second context over tasks 2 and 3
  omb::OmbThreadCtx ctx2{};
  std::vector<omb::OmbSubTask> subs2(2);
  ctx2.model = ctx2.model2 = &m.model;
  ctx2.subcount = 2;
  ctx2.subtasks = subs2.data();
  ctx2.pool = m.model.pool;
  for (uint32_t j = 0; j < 2; ++j) {
    subs2[j].ctx = &ctx2;
    // The offset of 2 is what ties this context to the upper two instances; with taskids 0 and 1
    // it would write over the first context's values.
    subs2[j].taskid = 2 + j;
  }
  omb::fitsetupmse(&m.ctx);
  omb::fitsetupmse(&ctx2);
  ASSERT_EQ(m.ctx.mselist.count, 1u);
  ASSERT_EQ(ctx2.mselist.count, 1u);
  // The MSE. symbol is tied to its equation variable through an equal scratch12 value.
  EXPECT_EQ(m.ctx.mselist.items[0]->scratch12, prog.sym("Y")->scratch12);
  for (auto* subs : {&m.subs, &subs2})
    for (auto& sub : *subs) omb::ombbindresolve(&m.model, sub.taskid, &sub.instance);
  // The values are put into the contexts' slots after both have been resolved, and publishing then
  // copies them to the instances: 1.5 to 0 and 1, 2.5 to 2 and 3.
  m.ctx.mseslots[0] = 1.5;
  ctx2.mseslots[0] = 2.5;
  omb::fitmsepublish(&m.ctx);
  omb::fitmsepublish(&ctx2);
  EXPECT_EQ(prog.get("MSE.Y", 0), 1.5);
  EXPECT_EQ(prog.get("MSE.Y", 1), 1.5);
  EXPECT_EQ(prog.get("MSE.Y", 2), 2.5);
  EXPECT_EQ(prog.get("MSE.Y", 3), 2.5);
  // and the program reads each task's own value
  for (int k = 0; k < 4; ++k) {
    // Running the program makes z = mse.y * 2, so instances 0 and 1 give 3.0 and instances 2 and 3
    // give 5.0.
    prog.obs({{"X", 1.0}, {"A", 1.0}}, k);
    EXPECT_EQ(prog.get("Z", k), k < 2 ? 3.0 : 5.0) << k;
  }
  omb::fitfreelists(&m.ctx, nullptr);
  omb::fitfreelists(&ctx2, nullptr);
}

// ---------------------------------------------------------------------------
// The per-thread set-up end to end, as far as the program serves it
// ---------------------------------------------------------------------------

TEST(FitSetupCtx, DefaultsEquationsParametersDerivativesAndProblems) {
  struct Case {
    const char* name;
    double singular;
    // Differs from the run option when the request is large. A request of 0 becomes 1e-12 and
    // 1e-20 is raised to about 1.1e-16, in both places; 0.5 is cut to 0.0001 in the context while
    // the run option keeps 0.5.
    double tolerance;     // the context's copy
    double runsingular;   // the run option afterwards
    bool instruments;
    bool ndraw;
    int method;           // flag position chosen
  };
  const Case cases[] = {
      {"tolerance 0, no instruments: OLS", 0.0, 1e-12, 1e-12, false, false, 0},
      {"tiny tolerance, instruments: 2SLS", 1e-20, 1.110223024625157e-16, 1.110223024625157e-16, true, false, 2},
      {"tolerance 0.5, simulated moments: GMM", 0.5, 0.0001, 0.5, false, true, 12},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog("PARMS a 1 b 2; y = a + b * x; EQ.g = a * z - x; v = mse.y;", 2);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    BoundModel m;
    m.model.program = prog.p();
    // Wipes what the fixture prepared, including the pool and the sub-task array, so the set-up
    // has to allocate them itself. The two model pointers are put back because the set-up starts
    // from them.
    m.ctx = omb::OmbThreadCtx{};
    m.ctx.model = m.ctx.model2 = &m.model;
    m.run.singulartol = c.singular;
    m.method.ndraw = c.ndraw ? 1 : 0;
    List run(prog, {"A", "B"}), inst(prog, {"Z"}), first(prog, {"Y", "X", "Z"});
    m.run.parmlist = run.get();
    m.run.modelvars = first.get();
    for (const char* n : {"Y", "X", "Z"}) prog.sym(n)->flags[0] |= omb::kFlag25Listed;
    // No method is requested in this test. The choice follows from the inputs: position 0 with
    // neither instruments nor simulation draws, 2 with instruments, 12 with draws.
    if (c.instruments) m.method.instlista = inst.get();
    omb::fitsetupctx(&m.ctx);
    // allocation and defaults
    ASSERT_NE(m.ctx.pool, nullptr);
    EXPECT_EQ(m.ctx.subcount, 2);
    ASSERT_NE(m.ctx.subtasks, nullptr);
    for (int32_t j = 0; j < 2; ++j) {
      EXPECT_EQ(m.ctx.subtasks[j].ctx, &m.ctx);
      EXPECT_EQ(m.ctx.subtasks[j].taskid, static_cast<uint32_t>(j));
    }
    ASSERT_NE(m.ctx.accs, nullptr);
    EXPECT_EQ(m.ctx.accs[0].ctx, &m.ctx);
    EXPECT_EQ(m.ctx.tolerance, c.tolerance);
    EXPECT_EQ(m.run.singulartol, c.runsingular);
    EXPECT_EQ(std::string(m.ctx.vardef, 8), "DF      ");
    EXPECT_EQ(m.method.methods[c.method], 1);
    // equations and parameters from the program
    const omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    // Sets are compared rather than lists, so the test does not depend on the order in which the
    // set-up finds equations and parameters.
    std::set<std::string> eqs, parms;
    for (uint32_t k = 0; k < p.vars.count; ++k) eqs.insert(p.vars.items[k]->name);
    for (uint32_t k = 0; k < p.parms.count; ++k) parms.insert(p.parms.items[k]->name);
    EXPECT_EQ(eqs, (std::set<std::string>{"Y", "G"}));
    EXPECT_EQ(parms, (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(m.ctx.mselist.count, 1u);
    EXPECT_NE(m.ctx.mseslots, nullptr);
    // past the derivatives: the equation records with their entries
    ASSERT_EQ(p.resfns.count, 2u);
    // Finds which of the two records belongs to Y; 1 - yi is then the other one. This relies on
    // the count of exactly two asserted just above.
    const int yi = std::string(p.vars.items[0]->name) == "Y" ? 0 : 1;
    const omb::FitEqRec& y = p.eqrecs[yi];
    const omb::FitEqRec& g = p.eqrecs[1 - yi];
    EXPECT_EQ(y.eqindex, 0);  // its place in the first name list
    EXPECT_EQ(g.eqindex, -1);
    ASSERT_EQ(y.nentries, 2);
    ASSERT_EQ(g.nentries, 1);
    // RESID.Y is linear in A with a constant derivative, so no derivative symbol is needed and a
    // literal is used. The derivative by B depends on x and needs a symbol that is computed for
    // each observation.
    EXPECT_EQ(y.entries[0].deriv->cls, omb::kSymLiteral);     // d RESID.Y / dA = 1
    EXPECT_EQ(y.entries[1].deriv->cls, omb::kSymDerivative);
    EXPECT_EQ(g.entries[0].deriv->cls, omb::kSymDerivative);
    // A is shared by both equations: weights 1/2 + 1 and 1/2
    EXPECT_EQ(y.dfweight, 1.5);
    EXPECT_EQ(g.dfweight, 0.5);
    EXPECT_EQ(m.ctx.shared, 1);
    // minimum observations: ceil(1.5), at least one more than the instruments
    std::vector<std::string> got;
    for (uint32_t k = 0; k < m.ctx.instlist.count; ++k) got.emplace_back(m.ctx.instlist.items[k]->name);
    // Without instruments this is max(2, 1) = 2. With the constant and Z it is max(2, 3) = 3.
    EXPECT_EQ(m.ctx.minobs, std::max<int64_t>(2, static_cast<int64_t>(got.size()) + 1));
    if (c.instruments) {
      // The constant "1" is added by the set-up, ahead of the named Z, since the intercept has not
      // been switched off.
      EXPECT_EQ(got, (std::vector<std::string>{"1", "Z"}));
    } else if (!c.ndraw) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_FALSE(got.empty());  // the program's exogenous candidates
    }
    // the work arrays follow: columns of the main problem
    EXPECT_GT(p.ncols, 0);
    EXPECT_EQ(m.count(0x863fc82cu) + m.count(0x863fc849u) + m.count(0x863fc84bu), 0);
    omb::fitfreelists(&m.ctx, nullptr);
    // The pool was created by fitsetupctx after the context was wiped, so the test deletes it
    // itself, and does so after the lists have been freed.
    omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
  }
  ombhost::hostrecordmessages(false);
}

// One equation with the two parameters A and B is set up with one or two instruments. For 2SLS,
// one instrument is fewer than the equation's two parameters and gives a message; for GMM, 2
// parameters exceed 1 equation x 1 instrument and the set-up ends in error.
TEST(FitSetupCtx, InstrumentCounts) {
  struct Case {
    const char* name;
    int method;           // flag position requested
    // Adds one to the instrument count, so Z with the constant makes 2, just enough for A and B.
    bool intercept;       // the constant "1" is an instrument
    uint32_t message;     // 0: none
    // When true, the error flag must be raised. False makes no statement about the flag.
    bool flag;
  };
  const Case cases[] = {
      {"2SLS with fewer instruments than parameters of an equation", 2, false, omb::kFitMsgFewInst, false},
      {"2SLS with enough instruments", 2, true, 0, false},
      {"GMM with more parameters than equations x instruments", 12, false, 0x863fcaadu, true},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog("PARMS a 1 b 2; y = a + b * x;", 2);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    BoundModel m;
    m.model.program = prog.p();
    m.ctx = omb::OmbThreadCtx{};
    m.ctx.model = m.ctx.model2 = &m.model;
    // The program text does not mention Z, so it must be created before the instrument list looks
    // it up and before its listed bit is set.
    prog.p()->create(prog.p(), "Z", 1, omb::kSymVariable, omb::kSymNumeric);  // a data-set variable
    List run(prog, {"A", "B"}), inst(prog, {"Z"}), first(prog, {"Y", "X"});
    m.run.parmlist = run.get();
    m.run.modelvars = first.get();
    for (const char* n : {"Y", "X", "Z"}) prog.sym(n)->flags[0] |= omb::kFlag25Listed;
    m.method.instlista = inst.get();
    // The method is requested explicitly here, so the check concerns the counts and not the
    // automatic choice.
    m.method.methods[c.method] = 1;
    m.method.nointinst = c.intercept ? 0 : 1;
    omb::fitsetupctx(&m.ctx);
    if (c.message != 0) {
      EXPECT_EQ(m.count(c.message), 1);
    } else {
      EXPECT_EQ(m.count(omb::kFitMsgFewInst) + m.count(0x863fcaadu), 0);
    }
    if (c.flag) {
      EXPECT_NE(m.errorflag, 0);
    }
    for (const auto& r : m.messages())
      if (r.number == omb::kFitMsgFewInst) {
        EXPECT_EQ(r.inserts.at(0), "1");  // Z alone
        EXPECT_EQ(r.inserts.at(1), "2");  // A and B in the equation
      }
    EXPECT_EQ(m.ctx.instlist.count, c.intercept ? 2u : 1u);
    omb::fitfreelists(&m.ctx, nullptr);
    omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
  }
  ombhost::hostrecordmessages(false);
}

// W is in the FIT list but has no equation. The program reads mse.y on purpose: a set-up that
// carried on would have an MSE. symbol to list, so the empty list at the end shows that it
// stopped.
TEST(FitSetupCtx, ListedVariableWithoutEquationStopsTheSetUp) {
  ombhost::hostrecordmessages(true);
  Prog prog("PARMS a 1; y = a * x; v = mse.y;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  prog.p()->create(prog.p(), "W", 1, omb::kSymVariable, omb::kSymNumeric);
  BoundModel m;
  m.model.program = prog.p();
  m.ctx = omb::OmbThreadCtx{};
  m.ctx.model = m.ctx.model2 = &m.model;
  List run(prog, {"A"}), fit(prog, {"Y", "W"});
  m.run.parmlist = run.get();
  m.method.eqlist = fit.get();
  omb::fitsetupctx(&m.ctx);
  EXPECT_NE(m.errorflag, 0);
  ASSERT_EQ(m.count(omb::kFitMsgNoResid), 1);
  for (const auto& r : m.messages())
    if (r.number == omb::kFitMsgNoResid) {
      EXPECT_EQ(r.inserts.at(0), "W");
    }
  // the set-up stopped after the equations: no parameters, no MSE. symbols
  EXPECT_EQ(m.ctx.problems[omb::kProbMain].parms.count, 0u);
  EXPECT_EQ(m.ctx.mselist.count, 0u);
  omb::fitfreelists(&m.ctx, nullptr);
  omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
  ombhost::hostrecordmessages(false);
}

// ---------------------------------------------------------------------------
// Run driver
// ---------------------------------------------------------------------------

// A model of n thread contexts with the symbol-table and tree siblings.
struct RunModel : FitModel {
  omb::OmbInstance inst{};
  std::vector<omb::OmbThreadCtx> ctxs;
  void* descs[omb::kDescTableWords] = {};
  // The model stores pointers to ctxs and descs, so neither may be reallocated after construction.
  // The base has a single sub-task and a context of its own; the run driver works on the ctxs
  // array, whose length it gets through fit.l0.
  explicit RunModel(uint32_t nctx) : FitModel(1), ctxs(nctx) {
    omb::ZvHost* host = ombhost::hosttable();
    inst.zvidun = omb::zvloadservice<omb::ZvAssocService>(host, u"zvidun", 6);
    inst.zvomak = omb::zvloadservice<omb::ZvTreeService>(host, u"zvomak", 6);
    model.instance = &inst;
    model.ctxs = ctxs.data();
    model.datadescs = descs;
    // Gives the driver the number of thread contexts; it has to match the size of ctxs.
    fit.l0 = nctx;
  }
  // The finish runs while the services and contexts still exist, then the services are released.
  // Members and the base fixture are destroyed after this body, so the finish must come first.
  // Tests that finish a run themselves rely on a second finish being harmless.
  ~RunModel() {
    omb::fitfinish(&model);
    omb::zvrelease(inst.zvidun);
    omb::zvrelease(inst.zvomak);
  }
};

// One snapshot per context set-up, holding eight flag bytes per symbol in the program's order. The
// hook is a plain function that receives just the context, so its record has to be global, and the
// test clears it before each run.
std::vector<std::vector<uint8_t>> g_seen;

// A context set-up that records the flags it starts from and then changes them.
void recordandmark(omb::OmbThreadCtx* ctx) {
  auto* p = static_cast<omb::ZvProgram*>(ctx->model->program);
  std::vector<uint8_t> flags;
  for (omb::ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s)) {
    flags.insert(flags.end(), s->flags, s->flags + 8);
    s->flags[3] |= 0x80;
    s->flags[0] ^= 0x01;
    s->flags[7] = static_cast<uint8_t>(ctx->model->curctx + 1);
  }
  g_seen.push_back(flags);
  EXPECT_EQ(ctx->model, ctx->model2);
  // The pointer difference is the context's index in the model's array, which must agree with the
  // model's current context number.
  EXPECT_EQ(ctx - ctx->model->ctxs, ctx->model->curctx);
}

// With three contexts, each set-up must start from the flags the first one saw. With a single
// context there is nothing to restore, and no table for saving the flags is made.
TEST(FitRun, SymbolFlagsRestoredBetweenContexts) {
  for (uint32_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    Prog prog("PARMS a 1; y = a + b * x; EQ.g = a * z;");
    ASSERT_TRUE(prog.ok());
    RunModel m(n);
    m.model.program = prog.p();
    // A starting value other than zero, so that merely clearing the bytes between contexts would
    // not pass as restoring them.
    prog.sym("A")->flags[3] = 0x10;
    g_seen.clear();
    omb::fitsetupctxswith(&m.model, recordandmark);
    ASSERT_EQ(g_seen.size(), n);
    for (uint32_t i = 1; i < n; ++i) EXPECT_EQ(g_seen[i], g_seen[0]) << i;
    EXPECT_EQ(m.model.assoctable != nullptr, n > 1);  // one context: no table
    EXPECT_NE(m.model.dercache, nullptr);
    EXPECT_NE(m.run.storage, nullptr);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(m.ctxs[i].model, &m.model);
    // the last context's changes stay
    EXPECT_EQ(prog.sym("A")->flags[7], n);
    m.model.program = nullptr;  // the harness owns the program
  }
}

// Covers both ways of having no data, a missing descriptor and one with every field zero. The run
// returns 0 with a single level 2 note and ends before any storage, cache or context pool is made.
TEST(FitRun, NoObservationsGivesOnlyTheNote) {
  ombhost::hostrecordmessages(true);
  Prog prog("PARMS a 1; y = a + b * x;");
  ASSERT_TRUE(prog.ok());
  omb::OmbDataDesc empty{};
  for (bool withdesc : {false, true}) {
    SCOPED_TRACE(withdesc);
    RunModel m(2);
    m.model.program = prog.p();
    if (withdesc) m.descs[omb::kDescMain] = &empty;
    ombhost::hostclearmessagerecords();
    EXPECT_EQ(omb::fitrun(&m.model), 0);
    const auto msgs = m.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, omb::kFitMsgNoObs);
    EXPECT_EQ(msgs[0].level, 2);
    EXPECT_EQ(m.errorflag, 0);
    // nothing was set up
    EXPECT_EQ(m.run.storage, nullptr);
    EXPECT_EQ(m.model.dercache, nullptr);
    for (const auto& c : m.ctxs) EXPECT_EQ(c.pool, nullptr);
    m.model.program = nullptr;
  }
  ombhost::hostrecordmessages(false);
}

// A sequencer that records what it finds and acts by BY group: the first
// group runs a stage, the second none, the third none with an error.
struct SeqLog {
  std::vector<uint32_t> stopseen;
  int calls = 0;
};
SeqLog g_seq;
// Reads the stop word before setting it to 1, so the next group's entry shows whether the driver
// cleared it in between. A non-null curproblem tells the driver that a stage ran: call 1 sets it,
// call 2 leaves it null, and call 3 leaves it null and raises the error flag.
void fakesequencer(omb::OmbThreadCtx* ctx) {
  omb::OmbModel* model = ctx->model;
  g_seq.stopseen.push_back(model->tasks[ctx->subtasks[0].taskid].taskstop);
  model->tasks[ctx->subtasks[0].taskid].taskstop = 1;
  ++g_seq.calls;
  ctx->curproblem = g_seq.calls == 1 ? &ctx->problems[omb::kProbMain] : nullptr;
  if (g_seq.calls == 3) omb::ombseterror(model->runopts);
}

TEST(FitRun, GroupsRunTheSequencerOncePerGroup) {
  ombhost::hostrecordmessages(true);
  BoundModel m(1);
  omb::OmbDataDesc main{};
  std::vector<omb::OmbObsCursor> cursors(1);
  main.cursors = cursors.data();
  main.nparts = 1;
  // Three groups in one part, so three calls of the sequencer are expected.
  main.ngroups = 3;
  void* descs[omb::kDescTableWords] = {&main};
  m.model.datadescs = descs;
  // Set before the start so that the first group, too, shows the clearing; a fresh record would
  // hold 0 anyway.
  m.tasks[0].taskstop = 1;
  g_seq = SeqLog{};
  omb::fitgroupswith(&m.ctx, &m.model, fakesequencer);
  omb::ombtlsclearctx(&m.model);
  omb::ombtlsclearstate(&m.model);
  EXPECT_EQ(g_seq.calls, 3);
  EXPECT_EQ(m.ctx.groupcount, 3u);
  // every group starts with the tasks' stop words cleared
  EXPECT_EQ(g_seq.stopseen, (std::vector<uint32_t>{0, 0, 0}));
  // the group without a stage is noted; the one with an error is not
  EXPECT_EQ(m.count(omb::kFitMsgNoStage), 1);
  ombhost::hostrecordmessages(false);
}

// The second context takes the first one's derivative structure from the
// cache, and its derivative symbols get back the flag bytes they had then.
TEST(FitRun, DerivativeStructureCachedForLaterContexts) {
  Prog prog("PARMS a 1 b 2; y = a * x + b * x * x;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  RunModel m(2);
  m.model.program = prog.p();
  List funcs(prog, {"RESID.Y"}), parms(prog, {"A", "B"});
  // The hook does nothing but hand the model's pool to the context. The call is needed for what
  // surrounds it, since it creates the derivative cache used below.
  omb::fitsetupctxswith(&m.model, [](omb::OmbThreadCtx* ctx) { ctx->pool = ctx->model->pool; });
  ASSERT_NE(m.model.dercache, nullptr);
  omb::FitPattern* d0 = omb::fitderivstruct(&m.ctxs[0], funcs.get(), parms.get());
  ASSERT_NE(d0, nullptr);
  ASSERT_EQ(d0->entries.count, 2u);
  EXPECT_EQ(d0->rows.count, 1u);
  omb::ZvSymbol* db = d0->entries.items[1];
  const uint8_t kept = db->flags[3];
  // The XOR guarantees that the byte differs from the kept value, so the later comparison can
  // succeed only if it was put back.
  db->flags[3] = static_cast<uint8_t>(kept ^ 0x40);  // what a later step of the first set-up might do
  // an equal request by value (other list records, same symbols) finds the cached structure
  List funcs2(prog, {"RESID.Y"}), parms2(prog, {"A", "B"});
  omb::FitPattern* d1 = omb::fitderivstruct(&m.ctxs[1], funcs2.get(), parms2.get());
  ASSERT_NE(d1, nullptr);
  // Equal pointers, not just equal contents, show that the second context shares the cached arrays
  // instead of deriving the expressions again.
  EXPECT_EQ(d1->entries.items, d0->entries.items);
  EXPECT_EQ(d1->rowindex, d0->rowindex);
  EXPECT_EQ(db->flags[3], kept);
  EXPECT_EQ(m.errorflag, 0);
  for (auto& c : m.ctxs) c.pool = nullptr;  // the model's pool, released by the fixture
  omb::fitfinish(&m.model);                 // frees the cached lists while the program is open
  m.model.program = nullptr;
}

// Objects whose release entries count their calls.
struct Releases {
  std::vector<std::string> log;
};
Releases g_rel;
// Three pointer words, the third being where the finish looks for the release entry. The
// containers and the job pool have the function itself there; the data reader has a pointer to a
// block whose second word is the function.
struct FakeObject {
  void* words[3];
};
omb::ZvStatus releasecontainers(void*) { g_rel.log.push_back("containers"); return omb::kZvOk; }
omb::ZvStatus releasejobpool(void*) { g_rel.log.push_back("jobpool"); return omb::kZvOk; }
omb::ZvStatus closeprogram(omb::ZvCompiler*, omb::ZvProgram*) { g_rel.log.push_back("program"); return omb::kZvOk; }
// Gets the address of the pointer and clears it itself. The other release functions just report
// success, so for those it is the finish that clears the model's words.
void releasereader(void** word) {
  g_rel.log.push_back("reader");
  *word = nullptr;
}

// Checks the release order, first the program, then the data reader if there is one, then the
// containers and the job pool, and that every word is cleared so that a second finish releases
// nothing.
TEST(FitRun, FinishReleasesWhatTheRunOpened) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader);
    FitModel m;
    m.ctx.pool = nullptr;  // the fixture's context lives in the model's pool
    omb::OmbInstance inst{};
    omb::ZvCompiler compiler{};
    compiler.close = closeprogram;
    inst.kelpix = &compiler;
    m.model.instance = &inst;
    // The program is an opaque address here: closeprogram logs the call and does not look at it.
    int programword = 0;
    m.model.program = &programword;
    FakeObject containers{{nullptr, nullptr, reinterpret_cast<void*>(&releasecontainers)}};
    FakeObject jobpool{{nullptr, nullptr, reinterpret_cast<void*>(&releasejobpool)}};
    void* block[2] = {nullptr, reinterpret_cast<void*>(&releasereader)};
    FakeObject datareader{{nullptr, nullptr, block}};
    m.model.containers = &containers;
    m.model.jobpool = &jobpool;
    m.model.datasvc = reader ? &datareader : nullptr;
    g_rel = Releases{};
    EXPECT_EQ(omb::fitfinish(&m.model), 0);
    std::vector<std::string> expect = {"program", "containers", "jobpool"};
    // The reader belongs right after the program, at index 1, ahead of the containers.
    if (reader) expect.insert(expect.begin() + 1, "reader");
    EXPECT_EQ(g_rel.log, expect);
    EXPECT_EQ(m.model.program, nullptr);
    EXPECT_EQ(m.model.containers, nullptr);
    EXPECT_EQ(m.model.jobpool, nullptr);
    EXPECT_EQ(m.model.datasvc, nullptr);
    // a second finish finds nothing left to release
    g_rel = Releases{};
    omb::fitfinish(&m.model);
    EXPECT_TRUE(g_rel.log.empty());
  }
}

// The residual stores of the last NORMAL stage (a pool of their own, a file
// per sub-task and the merged file) are closed by the finish, once.
TEST(FitRun, FinishClosesTheLastStagesResidualStores) {
  FitModel m;
  m.ctx.pool = nullptr;  // the fixture's context lives in the model's pool
  omb::ZvHost* host = ombhost::hosttable();
  omb::ZvUtilService* names = omb::zvloadservice<omb::ZvUtilService>(host, u"zvhamo", 6);
  omb::ZvFileService* files = omb::zvloadservice<omb::ZvFileService>(host, u"zvjirt", 6);
  ASSERT_NE(names, nullptr);
  ASSERT_NE(files, nullptr);
  omb::FstNormWork work{};
  work.nstores = 2;
  work.p = 2;
  work.namesvc = names;
  work.filesvc = files;
  // The count before the open serves as the baseline, because other pools, such as the fixture's,
  // are alive as well.
  const int64_t pools = ombhost::hostlivepools();
  ASSERT_EQ(omb::fstnormopen(&work), 0);
  ASSERT_NE(work.merged, nullptr);
  EXPECT_EQ(ombhost::hostlivepools(), pools + 1);
  m.ctx.normwork = &work;
  EXPECT_EQ(omb::fitfinish(&m.model), 0);
  EXPECT_EQ(ombhost::hostlivepools(), pools);
  EXPECT_EQ(m.ctx.normwork, nullptr);
  EXPECT_EQ(work.pool, nullptr);
  EXPECT_EQ(work.merged, nullptr);
  EXPECT_EQ(work.stores, nullptr);
  // a second finish finds nothing left to close
  EXPECT_EQ(omb::fitfinish(&m.model), 0);
  EXPECT_EQ(ombhost::hostlivepools(), pools);
  // The work record holds both services for its stores, so they are released after the finish has
  // closed them.
  files->release(files);
  names->release(names);
}

// A missing start value is replaced by 0.0001, while a value already present is left alone,
// including a negative one such as -2.0.
TEST(FitRun, ParameterDefaultStart) {
  Prog prog("PARMS a 1; y = a + b * x + c;");
  ASSERT_TRUE(prog.ok());
  FitModel m;
  m.model.program = prog.p();
  List run(prog, {"A", "B", "C"});
  m.run.parmlist = run.get();
  auto* p = prog.p();
  // B gets a value record with a missing value; C a record with a value
  omb::ZvValueRecord brec{kelpixtest::kMiss, 0, 0, 0, 0, {}}, crec{-2.0, 0, 0, 0, 0, {}};
  if (p->valuerecord(prog.sym("B"), 0, 0) == nullptr)
    p->registervalue(p, reinterpret_cast<uint64_t>(prog.sym("B")), reinterpret_cast<uint64_t>(&brec));
  if (p->valuerecord(prog.sym("C"), 0, 0) == nullptr)
    p->registervalue(p, reinterpret_cast<uint64_t>(prog.sym("C")), reinterpret_cast<uint64_t>(&crec));
  omb::fitparmdefault(&m.model);
  EXPECT_EQ(p->valuerecord(prog.sym("B"), 0, 0)->value, 0.0001);
  EXPECT_EQ(p->valuerecord(prog.sym("C"), 0, 0)->value, -2.0);
  // PARMS gives A its value, and the program may hold no separate value record for it, so the
  // check applies only if one exists.
  if (const omb::ZvValueRecord* arec = p->valuerecord(prog.sym("A"), 0, 0); arec != nullptr) {
    EXPECT_EQ(arec->value, 1.0);
  }
}

}  // namespace
