// The method sequencer's decision table, run with a recording stage.
#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "fixture.h"

namespace fsttest {
namespace {

using omb::kProbFiml;
using omb::kProbFull;
using omb::kProbMain;
using omb::kProbRfx;

// The enumerators double as indexes into method.methods, as in methods[SUR] = 1, so their order is
// part of the meaning: inserting one in the middle shifts the later switches onto other methods.
enum Flag { OLS = 0, NOOLS, S2SLS, NO2SLS, S3SLS, NO3SLS, SUR, NOSUR, ITOLS, IT2SLS, IT3SLS, ITSUR, GMM, ITGMM, FIML, INST };

// A snapshot taken when a stage is entered, so the tests see what the sequencer had prepared
// before the stage changed anything. The fields are filled by position in recordstage and in
// Stopper, so adding or reordering one means changing both initializers.
struct StageCall {
  std::string name;
  uint32_t code, single, iterated, print;
  int slot;                 // problem made current
  bool slotsbound;          // every sub-task points at the same problem's slot
  double s0;                // S(0,0) at entry
  double fullstart0;        // start value of the full problem's first parameter at entry
  double fullvalue0;        // its current value at entry
  int32_t gmmflag;
};

// What the recording stage does.
struct Script {
  // Compared with the stage name exactly: "OLS" does not stop ITOLS.
  std::string failat;                   // this stage does not converge
  // A stage without an entry leaves S as it found it, so a later stage can see an older value.
  std::map<std::string, double> svalue;  // S(0,0) a stage leaves
  std::map<std::string, double> values;  // current value of the full problem's first parameter a stage leaves
};

// The stage signature has no room for test state, so the recorders reach the fixture through these
// pointers. The SeqFixture built last owns them, which is why a test with two recorded fixtures
// runs the first before it builds the second.
std::vector<StageCall>* g_calls = nullptr;
Script* g_script = nullptr;
std::vector<int32_t>* g_derivs = nullptr;

// Takes the snapshot first and then plays the script: it clears the pending start, reports
// convergence and leaves the scripted values for the stages that follow.
void recordstage(omb::OmbThreadCtx* ctx, uint32_t code, uint32_t single, uint32_t iterated, const char* name,
                 uint32_t print) {
  // Slot begins at -1 (no problem matched) and slotsbound at true; the loops below settle both.
  // S(0,0) is copied as 0.0 when the context has no S.
  StageCall c{name, code, single, iterated, print, -1, true, ctx->s != nullptr ? ctx->s[0] : 0.0,
              ctx->problems[kProbFull].parmrecs[0].start, *ctx->problems[kProbFull].parmrecs[0].valueaddr,
              ctx->gmm};
  // The slot is recovered by comparing addresses with the first six problems.
  for (int k = 0; k < 6; ++k)
    if (ctx->curproblem == &ctx->problems[k]) c.slot = k;
  // One sub-task bound to another slot makes the result false for good, as does an unmatched
  // current problem. With no sub-tasks it stays true.
  for (int32_t s = 0; s < ctx->subcount; ++s)
    c.slotsbound = c.slotsbound && c.slot >= 0 && ctx->subtasks[s].curslot == &ctx->subtasks[s].slots[c.slot];
  g_calls->push_back(c);
  // The first stage loads the starting values.
  ctx->startpending = 0;
  // This is the stage's verdict to the sequencer: after a 0 the table expects no further stage and
  // a stop word of 1.
  ctx->converged = g_script->failat == name ? 0 : 1;
  // The count test comes first because operator[] would insert a 0.0 for a missing name and
  // overwrite S with it.
  if (g_script->svalue.count(name) != 0 && ctx->s != nullptr) ctx->s[0] = g_script->svalue[name];
  // The value goes to the full problem whichever problem is current, so a test can tell whose
  // estimates a later stage starts from.
  if (g_script->values.count(name) != 0) *ctx->problems[kProbFull].parmrecs[0].valueaddr = g_script->values[name];
}

// Flags are kept apart from the stage calls, so their own order is recorded but not their place
// among the stages.
void recordderiv(omb::OmbThreadCtx*, int32_t flag) { g_derivs->push_back(flag); }
void nolikestart(omb::OmbThreadCtx*) {}

// One context with its model, script and recordings. The context and the globals hold addresses of
// members, so a fixture must stay where it was built and outlive its runs.
struct SeqFixture {
  StatModel m;
  std::vector<StageCall> calls;
  std::vector<int32_t> derivs;
  Script script;
  omb::OmbDataDesc sdesc{};
  omb::FstCovS srec{};
  omb::OmbDataDesc vdesc{};
  // The smallest system with something to mix up: item k ties equation k to column k and parameter
  // k, so item 1 is equation 1, column 1, parameter 1.
  SeqFixture() {
    ProblemSpec sp;
    sp.neqs = 2;
    sp.nparms = 2;
    sp.itemeq = {0, 1};
    sp.itemcol = {0, 1};
    sp.itemparm = {0, 1};
    // These are the four slots that the expected stages make current. The variance slot is left
    // out because its presence changes the FIML run; the test that needs it adds it.
    for (int slot : {kProbMain, kProbFull, kProbFiml, kProbRfx}) m.problem(slot, sp);
    m.smatrices(2);
    // One place for each of the two parameters in the spec.
    m.ctx.savedparms = m.vec(2);
    g_calls = &calls;
    g_script = &script;
    g_derivs = &derivs;
  }
  // Has to be called before run. The dimension equals the two equations of the spec.
  void sdata() {
    srec.dimension = 2;
    sdesc.readerslot = &srec;
    m.descs[omb::kDescSData] = &sdesc;
  }
  // Can be called again on the same fixture, as for a next group: calls and derivs then grow,
  // since nothing clears them here.
  void run() {
    omb::FstSeqHooks hooks{&recordstage, &recordderiv, &nolikestart};
    omb::fstmethodseqwith(&m.ctx, hooks);
  }
  // Joins the stages in call order and marks those entered with print 0, so a silent OLS followed
  // by a printed SUR reads "OLS(quiet),SUR".
  std::string names() const {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : ",") + c.name + (c.print ? "" : "(quiet)");
    return out;
  }
};

// One row of the decision table. Rows are filled by position, so a new field belongs at the end,
// or all the rows need changing.
struct TableCase {
  const char* name;
  std::vector<int> flags;
  bool instrumental = false;
  bool sdata = false;
  bool vdata = false;
  bool likelihood = false;
  bool errormodel = false;
  bool rfx = false;
  std::string failat;
  // Compared with names(), so it checks the stages, their order and their printing at once. It is
  // empty for a refused combination.
  std::string expected;
  // Expected in the context and in the run alike. A refused random-effects row keeps 0 here,
  // because it shows in the error flag instead.
  int stopword = 0;
};

// A quiet stage is one the sequencer adds because a requested method needs its results. Asking for
// that stage, or supplying SDATA= or VDATA=, changes what is added: SUR alone brings a quiet OLS,
// while SUR with SDATA= runs by itself.
TEST(FstMethodSeq, DecisionTable) {
  const std::vector<TableCase> cases = {
      {"SUR alone", {SUR}, false, false, false, false, false, false, "", "OLS(quiet),SUR"},
      {"SUR with SDATA=", {SUR}, false, true, false, false, false, false, "", "SUR"},
      {"SUR with ITOLS", {SUR, ITOLS}, false, false, false, false, false, false, "", "ITOLS,SUR"},
      {"3SLS alone", {S3SLS}, true, false, false, false, false, false, "", "2SLS(quiet),3SLS"},
      {"FIML alone", {FIML}, false, false, false, false, false, false, "", "OLS(quiet),SUR(quiet),FIML"},
      {"FIML alone, instruments", {FIML}, true, false, false, false, false, false, "",
       "2SLS(quiet),3SLS(quiet),FIML"},
      {"FIML alone with SDATA=", {FIML}, false, true, false, false, false, false, "", "SUR(quiet),FIML"},
      {"FIML alone with SDATA=, instruments", {FIML}, true, true, false, false, false, false, "",
       "3SLS(quiet),FIML"},
      {"FIML with OLS", {FIML, OLS}, false, false, false, false, false, false, "", "OLS,FIML"},
      {"FIML with a suppressed OLS", {FIML, NOOLS, NOSUR}, false, false, false, false, false, false, "", "FIML"},
      {"GMM without VDATA=", {GMM}, true, false, false, false, false, false, "", "2SLS(quiet),GMM"},
      {"GMM with VDATA=", {GMM}, true, false, true, false, false, false, "", "GMM"},
      {"ITGMM", {ITGMM}, true, false, false, false, false, false, "", "2SLS(quiet),ITGMM"},
      {"every method in order",
       {OLS, S2SLS, ITOLS, IT2SLS, SUR, S3SLS, ITSUR, IT3SLS, GMM, ITGMM, FIML}, true, false, false, false,
       false, false, "", "OLS,2SLS,ITOLS,IT2SLS,SUR,3SLS,ITSUR,IT3SLS,GMM,ITGMM,FIML"},
      {"OLS does not converge", {SUR}, false, false, false, false, false, false, "OLS", "OLS(quiet)", 1},
      {"3SLS does not converge", {S3SLS, FIML}, true, false, false, false, false, false, "3SLS",
       "2SLS(quiet),3SLS", 1},
      {"error-model likelihood", {}, false, false, false, true, true, false, "", "OLS(quiet),Likelihood"},
      {"general likelihood", {}, false, false, false, true, false, false, "", "Likelihood"},
      {"general likelihood does not converge", {}, false, false, false, true, false, false, "Likelihood",
       "Likelihood", 1},
      {"random effects", {OLS}, false, false, false, false, false, true, "", "Random Effects"},
      {"random effects with ITOLS", {OLS, ITOLS}, false, false, false, false, false, true, "", ""},
      {"random effects with FIML", {FIML}, false, false, false, false, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so stop words, counters and messages start afresh.
    SeqFixture f;
    for (int k : c.flags) f.m.method.methods[k] = 1;
    f.m.ctx.instrumental = c.instrumental;
    if (c.sdata) f.sdata();
    if (c.vdata) f.m.descs[omb::kDescVData] = &f.vdesc;
    f.m.ctx.likelihood = c.likelihood;
    f.m.ctx.likrecord = c.errormodel;
    int rfxrecord = 0;
    // The row asks for random effects through a non-null pointer. The int behind it is no
    // RfxRecord, so code that reads the record's fields needs a real one here.
    if (c.rfx) f.m.ctx.rfx = reinterpret_cast<omb::RfxRecord*>(&rfxrecord);
    f.script.failat = c.failat;
    f.run();
    EXPECT_EQ(f.names(), c.expected);
    EXPECT_EQ(f.m.ctx.stopword, c.stopword);
    EXPECT_EQ(f.m.run.stopword, c.stopword);
    // Of the random-effects rows, the one with OLS runs and those with ITOLS or FIML are refused,
    // with one message and the error flag set. In the other rows both must stay clear.
    const bool rfxrefused = c.rfx && c.expected.empty();
    EXPECT_EQ(f.m.count(omb::kFstMsgRfxMethod), rfxrefused ? 1 : 0);
    EXPECT_EQ(f.m.errorflag != 0, rfxrefused);
    for (const auto& call : f.calls) {
      SCOPED_TRACE(call.name);
      EXPECT_TRUE(call.slotsbound);
      // The defaults describe OLS, and the tests below change what differs by name. ITGMM, for
      // example, ends with the full problem's slot, code 1, single 0 and iterated 1.
      int slot = kProbMain;
      uint32_t code = 0, single = 1, iterated = 0;
      const std::string& n = call.name;
      if (n == "GMM" || n == "ITGMM") slot = kProbFull;
      if (n == "FIML") slot = kProbFiml;
      if (n == "Likelihood") slot = c.errormodel ? kProbFiml : kProbMain;
      if (n == "Random Effects") slot = kProbRfx;
      // A substring search, so the iterated forms IT2SLS, IT3SLS and ITGMM match too. OLS, ITOLS,
      // SUR and ITSUR keep code 0.
      if (n.find("2SLS") != std::string::npos || n.find("3SLS") != std::string::npos ||
          n.find("GMM") != std::string::npos)
        code = 1;
      if (n == "FIML") code = 3;
      if (n == "Likelihood") code = 4;
      if (n == "Random Effects") code = 5;
      // Stages that treat the equations as one system. Here the names are compared whole, except
      // for the two GMM forms.
      if (n == "SUR" || n == "3SLS" || n == "ITSUR" || n == "IT3SLS" || n.find("GMM") != std::string::npos ||
          n == "FIML" || n == "Likelihood")
        single = 0;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (n.rfind("IT", 0) == 0) iterated = 1;
      EXPECT_EQ(call.slot, slot);
      EXPECT_EQ(call.code, code);
      EXPECT_EQ(call.single, single);
      EXPECT_EQ(call.iterated, iterated);
      EXPECT_EQ(call.gmmflag, n.find("GMM") != std::string::npos ? 1 : 0);
    }
    // The flag is raised for the GMM stages only and has to be down again at the end, or the next
    // group's OLS would start with it set.
    EXPECT_EQ(f.m.ctx.gmm, 0);
  }
}

// OLS is requested, so the empty call list comes from the error flag alone.
TEST(FstMethodSeq, PendingErrorRunsNothing) {
  SeqFixture f;
  f.m.method.methods[OLS] = 1;
  f.m.errorflag = 1;
  f.run();
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.m.ctx.stopword, 1);
  EXPECT_EQ(f.m.run.stopword, 1);
}

TEST(FstMethodSeq, AStopAskedWithinAStageEndsTheSequenceQuietly) {
  // The stage converges but asks for a stop (an iteration limit does): the
  // sequence ends there and leaves the request as the stage made it.
  SeqFixture f;
  f.m.method.methods[OLS] = 1;
  f.m.method.methods[SUR] = 1;
  f.m.ctx.stopword = 1;  // left over from the context's earlier group: cleared at the start
  struct Stopper {
    static void stage(omb::OmbThreadCtx* ctx, uint32_t, uint32_t, uint32_t, const char* name, uint32_t print) {
      // Only names() is read from this record, so the remaining fields are fillers; print is
      // passed on so that OLS is not marked quiet.
      g_calls->push_back(StageCall{name, 0, 0, 0, print, 0, false, 0.0, 0.0, 0.0, 0});
      // Convergence is reported before the stop is asked for, so the sequence cannot be ending for
      // lack of convergence.
      ctx->converged = 1;
      omb::ombctxstop(ctx);
    }
  };
  omb::FstSeqHooks hooks{&Stopper::stage, &recordderiv, &nolikestart};
  omb::fstmethodseqwith(&f.m.ctx, hooks);
  EXPECT_EQ(f.names(), "OLS");
  EXPECT_EQ(f.m.ctx.stopword, 1);
  EXPECT_EQ(f.m.run.stopword, 1);
}

// Two contexts of one run: A's OLS never converges, B's stages all do.
struct TwoContexts {
  // Tells the two contexts apart by address. These statics outlast a test, so they are set before
  // the sequencer runs.
  static inline omb::OmbThreadCtx* a = nullptr;
  static inline std::vector<std::string>* calls = nullptr;
  static inline bool nested = true;  // B's OLS runs a group of A inside it
  static void stage(omb::OmbThreadCtx* ctx, uint32_t, uint32_t, uint32_t, const char* name, uint32_t) {
    const bool isa = ctx == a;
    calls->push_back(std::string(isa ? "a:" : "b:") + name);
    ctx->startpending = 0;
    ctx->converged = isa ? 0 : 1;
    // Runs a whole group of A while B is still inside its OLS, which interleaves the two contexts
    // on one thread in a fixed order. A's own stages never nest, so the recursion is one level
    // deep.
    if (!isa && nested && std::string(name) == "OLS")
      omb::fstmethodseqwith(a, omb::FstSeqHooks{&TwoContexts::stage, &noderivs, &nolikestart});
  }
  static void noderivs(omb::OmbThreadCtx*, int32_t) {}
};

TEST(FstMethodSeq, AContextsStopRequestIsItsOwn) {
  // A stops while B's OLS runs: B's group goes on to SUR, and B's next group
  // start does not erase the run's record that A stopped.
  SeqFixture a, b;
  // B now uses A's run options, so the shared stop word is the one in a.m.run.
  b.m.model.runopts = &a.m.run;
  for (SeqFixture* f : {&a, &b}) {
    f->m.method.methods[OLS] = 1;
    f->m.method.methods[SUR] = 1;
  }
  std::vector<std::string> calls;
  TwoContexts::a = &a.m.ctx;
  TwoContexts::calls = &calls;
  TwoContexts::nested = true;
  const omb::FstSeqHooks hooks{&TwoContexts::stage, &TwoContexts::noderivs, &nolikestart};
  omb::fstmethodseqwith(&b.m.ctx, hooks);
  // B's OLS is logged before it starts A's group. A ends after OLS, and B still reaches SUR
  // although the run's stop word is already 1.
  EXPECT_EQ(calls, (std::vector<std::string>{"b:OLS", "a:OLS", "b:SUR"}));
  EXPECT_EQ(a.m.ctx.stopword, 1);
  EXPECT_EQ(b.m.ctx.stopword, 0);
  EXPECT_EQ(a.m.run.stopword, 1) << "the run records that a context stopped";

  calls.clear();
  TwoContexts::nested = false;
  // A second group of B without A inside it: its start may clear B's own word but not the shared
  // one.
  omb::fstmethodseqwith(&b.m.ctx, hooks);
  EXPECT_EQ(calls, (std::vector<std::string>{"b:OLS", "b:SUR"}));
  EXPECT_EQ(b.m.ctx.stopword, 0);
  EXPECT_EQ(a.m.run.stopword, 1) << "B's group start leaves A's stop in the run's word";
}

TEST(FstMethodSeq, StartValuesOfTheReferenceList) {
  SeqFixture f;
  FakeProgram prog;
  f.m.model.program = &prog.prog;
  f.m.method.methods[OLS] = 1;
  omb::FitProblem& full = f.m.ctx.problems[kProbFull];
  // p0: missing everywhere -> 0.0001; p1: a stored program value wins over the default.
  double defaults[2] = {missing(), 3.0};
  // The first default is missing and the program holds no value for that parameter, so the last
  // resort applies. The second has a default of 3.0 and a program value of 5.0, and 5.0 must win.
  full.parmrecs[0].valuerec = &defaults[0];
  full.parmrecs[1].valuerec = &defaults[1];
  prog.given[full.parms.items[1]] = 5.0;
  f.run();
  EXPECT_EQ(full.parmrecs[0].start, omb::kFstDefaultStart);
  EXPECT_EQ(full.parmrecs[1].start, 5.0);
  EXPECT_EQ(f.m.ctx.savedparms[0], omb::kFstDefaultStart);
  EXPECT_EQ(f.m.ctx.savedparms[1], 5.0);
  // The snapshot shows that the start was in place before the first stage ran, not filled in
  // afterwards.
  EXPECT_EQ(f.calls.at(0).fullstart0, omb::kFstDefaultStart);

  // A supplied starting value wins over the program's.
  SeqFixture g;
  g.m.model.program = &prog.prog;
  g.m.method.methods[OLS] = 1;
  omb::FitProblem& gfull = g.m.ctx.problems[kProbFull];
  gfull.parmrecs[0].start = 2.5;
  // This mark makes the 2.5 a supplied start, which then beats the 9.0 stored in the program.
  gfull.parmrecs[0].startgiven = 1;
  prog.given[gfull.parms.items[0]] = 9.0;
  g.run();
  EXPECT_EQ(gfull.parmrecs[0].start, 2.5);
  // The recording stage clears the flag, so this also shows that the sequencer does not raise it
  // again afterwards.
  EXPECT_EQ(g.m.ctx.startpending, 0);
}

TEST(FstMethodSeq, MseVariablesAreZeroed) {
  SeqFixture f;
  FakeProgram prog;
  f.m.model.program = &prog.prog;
  omb::ZvSymbol* mse[2] = {prog.make("MSE.y1"), prog.make("MSE.y2")};
  f.m.ctx.mselist.count = 2;
  f.m.ctx.mselist.items = mse;
  // Only the first variable has a value beforehand: the test covers both overwriting a 4.0 and
  // writing a variable not yet set. In the latter case at() would throw if no write had come.
  prog.setvalues[mse[0]] = 4.0;
  f.m.method.methods[OLS] = 1;
  f.run();
  EXPECT_EQ(prog.setvalues.at(mse[0]), 0.0);
  EXPECT_EQ(prog.setvalues.at(mse[1]), 0.0);
}

TEST(FstMethodSeq, StartingCovariancesOfTheSystemStages) {
  // SUR starts from the S that OLS left, 3SLS from the one 2SLS left; 2SLS
  // after a needed OLS starts from the identity.
  SeqFixture f;
  f.m.method.methods[SUR] = 1;
  f.m.method.methods[S3SLS] = 1;
  f.m.method.methods[S2SLS] = 1;
  f.m.ctx.instrumental = 1;
  // Distinct values make the source of each starting S readable from the number alone.
  f.script.svalue = {{"OLS", 11.0}, {"2SLS", 22.0}, {"SUR", 33.0}};
  f.run();
  // OLS is quiet because only SUR needs it; 2SLS was requested and so prints.
  ASSERT_EQ(f.names(), "OLS(quiet),2SLS,SUR,3SLS");
  EXPECT_EQ(f.calls[1].s0, 1.0);
  // 2SLS ran in between and left 22 in S, so the 11 must come from the copy kept after OLS.
  EXPECT_EQ(f.calls[2].s0, 11.0);
  // Likewise 3SLS gets the 22 saved after 2SLS, not the 33 that SUR has just left.
  EXPECT_EQ(f.calls[3].s0, 22.0);
  EXPECT_EQ(f.m.ctx.resmat1[0], 11.0);
  EXPECT_EQ(f.m.ctx.resmat2[0], 22.0);
  EXPECT_EQ(f.m.ctx.scopy[0], 1.0);
}

TEST(FstMethodSeq, GmmStartsFromTheSavedTwoStageEstimates) {
  SeqFixture f;
  // The iteration limit has to be above zero here, because a limit of 0 selects the other start,
  // tested below.
  f.m.method.maxiter = 100;
  f.m.method.methods[GMM] = 1;
  f.m.method.methods[IT2SLS] = 1;
  f.m.ctx.instrumental = 1;
  f.m.accs[0].used = 42;
  // IT2SLS runs after 2SLS and leaves 9, so a 7 at GMM's entry proves that the saved estimates
  // were put back.
  f.script.values = {{"2SLS", 7.0}, {"IT2SLS", 9.0}};
  f.run();
  ASSERT_EQ(f.names(), "2SLS(quiet),IT2SLS,GMM");
  EXPECT_EQ(f.calls[2].fullvalue0, 7.0);
  EXPECT_EQ(f.calls[2].fullstart0, 7.0);
  // The accumulator's count at the reference estimates is carried over: 42 in used appears in
  // refcopy.
  EXPECT_EQ(f.m.accs[0].refcopy, 42);
  EXPECT_EQ(f.m.count(omb::kFstMsgNo2sls), 0);

  // MAXITER=0 evaluates GMM at the given values (the stage forms its
  // weights at the 2SLS estimates first).
  SeqFixture z;
  z.m.method.maxiter = 0;
  z.m.method.methods[GMM] = 1;
  z.m.ctx.instrumental = 1;
  z.script.values = {{"2SLS", 7.0}};
  z.run();
  ASSERT_EQ(z.names(), "2SLS(quiet),GMM");
  // GMM gets the same start that 2SLS had, not the 7 that 2SLS left behind.
  EXPECT_EQ(z.calls[1].fullstart0, z.calls[0].fullstart0);
  EXPECT_NE(z.calls[1].fullstart0, 7.0);

  // With 2SLS suppressed GMM starts from the current values, with a warning.
  SeqFixture g;
  g.m.method.maxiter = 100;
  g.m.method.methods[GMM] = 1;
  g.m.method.methods[NO2SLS] = 1;
  g.m.method.methods[IT2SLS] = 1;
  g.m.ctx.instrumental = 1;
  g.script.values = {{"IT2SLS", 9.0}};
  g.run();
  ASSERT_EQ(g.names(), "IT2SLS,GMM");
  // With no saved 2SLS estimates to return to, the 9 left by IT2SLS stays current.
  EXPECT_EQ(g.calls[1].fullvalue0, 9.0);
  EXPECT_EQ(g.m.count(omb::kFstMsgNo2sls), 1);
  EXPECT_EQ(g.m.run.warncount, 1);
}

TEST(FstMethodSeq, NotesAndWarnings) {
  {
    SCOPED_TRACE("SUR with OLS suppressed and no SDATA=");
    SeqFixture f;
    f.m.method.methods[SUR] = 1;
    f.m.method.methods[NOOLS] = 1;
    f.run();
    EXPECT_EQ(f.names(), "SUR");
    EXPECT_EQ(f.m.count(omb::kFstMsgSurNoOls), 1);
    EXPECT_EQ(f.m.run.notecount, 1);
  }
  {
    SCOPED_TRACE("per-equation counting off once per run");
    SeqFixture f;
    f.m.method.methods[GMM] = 1;
    f.m.method.methods[FIML] = 1;
    f.m.ctx.instrumental = 1;
    f.m.run.pereqmissing = 1;
    f.run();
    // The second run finds the switch already off, so the note is not repeated.
    f.run();
    EXPECT_EQ(f.m.run.pereqmissing, 0);
    const auto msgs = f.m.messages();
    int notes = 0;
    for (const auto& r : msgs)
      if (r.number == omb::kFstMsgPerEqOff) {
        ++notes;
        // ASSERT rather than EXPECT, so that inserts[0] is not read from an empty list.
        ASSERT_EQ(r.inserts.size(), 1u);
        // Both GMM and FIML are requested, yet the one note names GMM, which comes first in the
        // sequence.
        EXPECT_EQ(r.inserts[0], "GMM");
      }
    EXPECT_EQ(notes, 1);
  }
  {
    SCOPED_TRACE("generalized inverse");
    SeqFixture f;
    f.m.method.methods[OLS] = 1;
    f.m.method.svdflag2 = 1;
    f.run();
    EXPECT_EQ(f.m.count(omb::kFstMsgGenInverse), 1);
    SeqFixture g;
    g.m.method.methods[SUR] = 1;
    g.m.method.svdflag2 = 1;
    // The same option with a stage that fails: the note belongs to a sequence that converged, so
    // none is expected.
    g.script.failat = "SUR";
    g.run();
    EXPECT_EQ(g.m.count(omb::kFstMsgGenInverse), 0);
  }
}

TEST(FstMethodSeq, FimlWithVarianceEquationsSwitchesDerivatives) {
  SeqFixture f;
  f.m.method.methods[FIML] = 1;
  // Suppressing OLS and SUR leaves FIML as the sole stage, so the values set below reach it
  // unchanged by earlier estimates.
  f.m.method.methods[NOOLS] = 1;
  f.m.method.methods[NOSUR] = 1;
  f.m.method.fimlhess = 'c';
  ProblemSpec hs;
  hs.neqs = 1;
  // A problem in the variance slot, together with the 'c' Hessian choice, is the setting in which
  // the derivative hook is expected to be called.
  f.m.problem(omb::kProbVariance, hs);
  omb::FitProblem& fiml = f.m.ctx.problems[kProbFiml];
  *fiml.parmrecs[0].valueaddr = missing();
  *fiml.parmrecs[1].valueaddr = 2.0;
  f.run();
  EXPECT_EQ(f.names(), "FIML");
  // Switched on once and then off once; a missing 0 would leave the setting in force for later
  // work.
  EXPECT_EQ(f.derivs, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(fiml.parmrecs[0].start, omb::kFstDefaultStart);
  // The missing value is replaced in the current value as well as in the start, while the 2.0 of
  // the other parameter is kept in both.
  EXPECT_EQ(*fiml.parmrecs[0].valueaddr, omb::kFstDefaultStart);
  EXPECT_EQ(fiml.parmrecs[1].start, 2.0);
  for (int32_t s = 0; s < f.m.ctx.subcount; ++s) {
    // The sub-tasks hold their own parameter copies, so the value has to arrive there too, both in
    // the stored field and through the address.
    EXPECT_EQ(f.m.subs[s].slots[kProbFiml].parms[1].value, 2.0);
    EXPECT_EQ(*f.m.subs[s].slots[kProbFiml].parms[1].addr, 2.0);
  }
}

}  // namespace
}  // namespace fsttest

namespace fsttest {
namespace {

// Touches nothing but its own context. The recording stage would not do here, since it appends to
// one shared vector without a lock.
void convergingstage(omb::OmbThreadCtx* ctx, uint32_t, uint32_t, uint32_t, const char*, uint32_t) {
  ctx->startpending = 0;
  ctx->converged = 1;
}
void noderiv(omb::OmbThreadCtx*, int32_t) {}

TEST(FstMethodSeq, ContextsShareTheRunWordsSafely) {
  // Two thread contexts on their own threads share the run options: the
  // counters lose no update and the per-equation switch-off is noted once.
  SeqFixture a, b;
  b.m.model.runopts = &a.m.run;
  for (SeqFixture* f : {&a, &b}) {
    f->m.method.methods[GMM] = 1;
    // With 2SLS suppressed, each group of GMM gives one warning, which makes the final count
    // predictable.
    f->m.method.methods[NO2SLS] = 1;
    f->m.ctx.instrumental = 1;
  }
  a.m.run.pereqmissing = 1;
  constexpr int kGroups = 200;
  auto work = [](SeqFixture* f) {
    for (int g = 0; g < kGroups; ++g)
      omb::fstmethodseqwith(&f->m.ctx, omb::FstSeqHooks{&convergingstage, &noderiv, &nolikestart});
  };
  std::thread ta(work, &a), tb(work, &b);
  // Both threads are joined before the results are read, so the plain reads below cannot race with
  // the workers.
  ta.join();
  tb.join();
  // Two contexts with 200 groups each and one warning a group make 400; a lost update would show
  // as less.
  EXPECT_EQ(a.m.run.warncount, 2 * kGroups);
  EXPECT_EQ(a.m.run.pereqmissing, 0);
  // Either thread may be the first to find the switch on, so the messages of both are added up.
  EXPECT_EQ(a.m.count(omb::kFstMsgPerEqOff) + b.m.count(omb::kFstMsgPerEqOff), 1);
  EXPECT_EQ(a.m.run.stopword, 0);
}

// The counters are atomic because both threads pass through this one stage function. The pointer
// is set before the threads start and is only read after that.
struct Count {
  static inline std::atomic<int> astages{0}, bstages{0};
  static inline omb::OmbThreadCtx* a = nullptr;
  static void stage(omb::OmbThreadCtx* ctx, uint32_t, uint32_t, uint32_t, const char*, uint32_t) {
    ctx->startpending = 0;
    // A never converges, which ends each of its groups at OLS.
    ctx->converged = ctx == a ? 0 : 1;
    ++(ctx == a ? astages : bstages);
  }
};

TEST(FstMethodSeq, ContextsStopOnTheirOwnThreads) {
  // A's groups all stop after OLS while B's run on their own thread: every
  // group of B still runs both stages, and the run ends with its stop word set.
  SeqFixture a, b;
  b.m.model.runopts = &a.m.run;
  for (SeqFixture* f : {&a, &b}) {
    f->m.method.methods[OLS] = 1;
    f->m.method.methods[SUR] = 1;
  }
  Count::a = &a.m.ctx;
  constexpr int kGroups = 200;
  auto work = [](SeqFixture* f) {
    for (int g = 0; g < kGroups; ++g)
      omb::fstmethodseqwith(&f->m.ctx, omb::FstSeqHooks{&Count::stage, &noderiv, &nolikestart});
  };
  std::thread ta(work, &a), tb(work, &b);
  ta.join();
  tb.join();
  // A enters one stage a group, 200 in all, and B enters two, 400 in all. A smaller count for B
  // would mean that A's stop had leaked into B's groups.
  EXPECT_EQ(Count::astages.load(), kGroups);
  EXPECT_EQ(Count::bstages.load(), 2 * kGroups);
  EXPECT_EQ(a.m.ctx.stopword, 1);
  EXPECT_EQ(b.m.ctx.stopword, 0);
  // B keeps starting groups while A stops, and none of those starts may wipe the run's record.
  EXPECT_EQ(a.m.run.stopword, 1);
}

}  // namespace
}  // namespace fsttest
