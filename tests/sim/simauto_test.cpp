// Automatic variables seen by a real compiled model program: the task record
// is filled, the registered special variables are copied into the task's
// program instance, and the program reads them on its next execution.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "hostrt.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace {

using omb::OmbModel;

struct JobPools {
  void* words[192] = {};
  int pool = 0;
};
// Returns the address of the pool member and ignores its other arguments, so repeated calls on one
// JobPools yield the same non-null pointer.
void* newjobpool(void* s, const void*, uint64_t, const char*) { return &static_cast<JobPools*>(s)->pool; }

// Compares bit patterns because == is false for a NaN even against itself, and because a different
// missing code should not pass for the standard one.
bool ismissingstd(double v) { return std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(omb::ombmissing()); }

// A model context over a program compiled from `source`, with one instance
// per task and the special-variable registry made by the run start.
class Context {
 public:
  // Builds the model in dependency order: host, pools and siblings, then the instance words, then
  // the model, and last the program and its special variables. The tables hold addresses of this
  // object's own members (source_, mode_, run_ and others), so a Context must stay where it was
  // constructed. On failure m or p is left null, which is why each test asserts p first.
  explicit Context(std::string source, uint32_t mode) : source_(std::move(source)), mode_(mode) {
    ombhost::hostrecordmessages(true);
    host_ = ombhost::hosttable();
    omb::ombsethost(host_);
    compilerwords_[0] = reinterpret_cast<uint64_t>(source_.data());
    compilerwords_[1] = source_.size();
    jobpools_.words[9] = reinterpret_cast<void*>(&newjobpool);
    const uint64_t pooldesc[3] = {};
    ext_[9] = omb::zvnewpool(host_, pooldesc, nullptr, nullptr);
    // The run options point at mode_ rather than copy it, so when makejobs or makecontexts assigns
    // mode_ later, the model sees the new run mode.
    run_.runmode = &mode_;
    run_.errorflag = &errorflag_;
    run_.workers = 2;
    kelpix_ = omb::zvloadsibling(host_, u"kelpix", 6);
    clock_ = omb::zvloadsibling(host_, u"zvwint", 6);
    inst_[0] = &run_;
    inst_[1] = &method_;
    inst_[2] = &solve_;
    inst_[6] = kelpix_;
    inst_[7] = compilerwords_;
    inst_[10] = &jobpools_;
    inst_[19] = clock_;
    m = omb::ombnewmodel(ext_, inst_);
    // Leaves p null as well; the destructor takes the same early way out when m is null.
    if (m == nullptr) return;
    layout_.outer = 2;
    layout_.inner = 3;
    layout_.counts = &fitcounts_;
    m->layout = &layout_;
    omb::ombnewmsgs(m);
    omb::ombtasklayout(m);
    ntasks = omb::ombntasks(m);
    omb::ombstartrun(m);
    p = static_cast<omb::ZvProgram*>(m->program);
    if (p != nullptr) omb::ombspecvars(m);
  }
  // Teardown goes from dependants to providers: the program is closed through kelpix_, so that
  // sibling must still be alive then, and the host is unset only after the last release.
  ~Context() {
    if (m == nullptr) return;
    if (p != nullptr) reinterpret_cast<omb::ZvCompiler*>(kelpix_)->close(reinterpret_cast<omb::ZvCompiler*>(kelpix_), p);
    if (m->msgs != nullptr) omb::zvrelease(static_cast<omb::ZvMessages*>(m->msgs));
    if (m->containers != nullptr) omb::zvrelease(static_cast<omb::ZvContainers*>(m->containers));
    omb::zvrelease(static_cast<omb::ZvPool*>(m->pool));
    omb::zvrelease(kelpix_);
    omb::zvrelease(clock_);
    omb::zvrelease(static_cast<omb::ZvPool*>(ext_[9]));
    omb::ombsethost(nullptr);
    ombhost::hostrecordmessages(false);
  }

  // Solving: one job per task, each bound to its task's instance.
  void makejobs() {
    mode_ = 2;
    // Both vectors get their full size before any element address is taken, since a later
    // reallocation would leave jobptrs_ and the solve block dangling.
    jobs_.assign(static_cast<size_t>(ntasks), omb::SimJob{});
    jobptrs_.assign(static_cast<size_t>(ntasks), nullptr);
    for (int64_t k = 0; k < ntasks; ++k) {
      jobs_[k].model = m;
      jobs_[k].instance = p->instance(p, k);
      jobs_[k].task = static_cast<int32_t>(k);
      jobptrs_[k] = &jobs_[k];
    }
    head_.jobcount = static_cast<int32_t>(ntasks);
    head_.jobs = jobptrs_.data();
    m->solveblock = &head_;
  }
  omb::SimJob& job(int64_t k) { return jobs_[static_cast<size_t>(k)]; }

  // Estimation: thread contexts with their sub-tasks (each on its task's
  // instance) and one observation window per block.
  void makecontexts() {
    mode_ = 1;
    const int64_t nctx = omb::ombnctx(m), nsub = omb::ombnsubtasks(m), nblk = omb::ombnblocks(m);
    ctxs_.assign(static_cast<size_t>(nctx), omb::OmbThreadCtx{});
    // Sub-tasks and windows lie flat, one run per context. Sub-task s of context c sits at c *
    // nsub + s, which also serves as its task id and instance number: with nsub 3, context 1 and s
    // 2 give task 5.
    subs_.assign(static_cast<size_t>(nctx * nsub), omb::OmbSubTask{});
    accs_.assign(static_cast<size_t>(nctx * nblk), omb::FitThreadAcc{});
    for (int64_t c = 0; c < nctx; ++c) {
      ctxs_[c].model = m;
      ctxs_[c].subcount = static_cast<int32_t>(nsub);
      ctxs_[c].subtasks = &subs_[c * nsub];
      ctxs_[c].accs = &accs_[c * nblk];
      for (int64_t b = 0; b < nblk; ++b) accs_[c * nblk + b].ctx = &ctxs_[c];
      for (int64_t s = 0; s < nsub; ++s) {
        omb::OmbSubTask& sub = subs_[c * nsub + s];
        sub.ctx = &ctxs_[c];
        sub.taskid = static_cast<uint32_t>(c * nsub + s);
        sub.instance = p->instance(p, c * nsub + s);
      }
    }
    m->ctxs = ctxs_.data();
  }

  // Runs the program once on task k's instance, as an observation would.
  void execute(int64_t k) {
    // The fatal assertion leaves only this helper, so a failed run is reported but the calling
    // test carries on with its checks.
    omb::FitExecRequest req{};
    req.task = static_cast<uint32_t>(k);
    req.count = 1;
    req.messages = static_cast<omb::ZvMessages*>(m->msgs);
    ASSERT_EQ(p->run(p, &req), 0);
  }
  // Gives a task's instance a full reset. The tests call it before simautovars, so values from an
  // earlier case are cleared first and the freshly copied ones are not.
  void fresh(int64_t k) {
    omb::ZvResetRecord full{};
    full.full = 1;
    full.restart = 1;
    p->reset(p, k, &full);
  }
  // The tests pass names in upper case although the program sources write their own variables in
  // lower case. The lookup result goes on unchecked to value and text, so a name must exist in the
  // compiled program.
  omb::ZvSymbol* sym(const char* n) { return p->find(p, n, static_cast<int64_t>(std::strlen(n)), 0); }
  double value(int64_t k, const char* n) { return *p->address(p, sym(n), p->instance(p, k), 0); }
  // Builds the string from the stored length, not a terminator, so trailing blanks count in
  // comparisons, as in "NEWTON  ".
  std::string text(int64_t k, const char* n) {
    omb::ZvTextRecord* r = p->text(p, sym(n), p->instance(p, k), 0);
    return std::string(r->text, static_cast<size_t>(r->length));
  }

  OmbModel* m = nullptr;
  omb::ZvProgram* p = nullptr;
  int64_t ntasks = 0;

 private:
  std::string source_;
  uint32_t mode_;
  omb::ZvHost* host_ = nullptr;
  uint64_t compilerwords_[3] = {};
  void* ext_[13] = {};
  void* inst_[21] = {};
  int64_t errorflag_ = 0;
  omb::OmbRunOptions run_{};
  omb::OmbMethodOptions method_{};
  omb::OmbSolveOptions solve_{};
  omb::OmbTaskLayout layout_{};
  omb::OmbFitCounts fitcounts_{};
  JobPools jobpools_;
  omb::ZvSibling* kelpix_ = nullptr;
  omb::ZvSibling* clock_ = nullptr;
  std::vector<omb::SimJob> jobs_;
  std::vector<omb::SimJobHead*> jobptrs_;
  omb::SimSolveHead head_{};
  std::vector<omb::OmbThreadCtx> ctxs_;
  std::vector<omb::OmbSubTask> subs_;
  std::vector<omb::FitThreadAcc> accs_;
};

// Reads every automatic variable except _REP_ and __seidel, which the program
// does not use and so have no symbol in the registry.
const char* const kReader =
    "LENGTH _METHOD_ $ 8 _MODE_ $ 8 meth $ 8 md $ 8;\n"
    "o = _OBS_; it = _ITER_; fi = _FITER_; si = _SITER_; nu = _NUSED_; nm = _NMISS_;\n"
    "w = _WEIGHT_; lg = _LAG_; sm = _SIMITER_; meth = _METHOD_; md = _MODE_;\n";

TEST(SimAutoVars, SolveFillsRecordAndProgramSeesValues) {
  struct Case {
    uint8_t method;
    uint32_t forecast;
    const char* methodtext;
    const char* modetext;
  };
  // Methods 0 and 9 lie outside the named range 1 to 6 and both expect ONEPASS, the same text as
  // method 4.
  const Case cases[] = {
      {1, 0, "NEWTON  ", "SIMULATE"}, {2, 1, "SEIDEL  ", "FORECAST"}, {3, 0, "JACOBI  ", "SIMULATE"},
      {4, 1, "ONEPASS ", "FORECAST"}, {5, 0, "INTERIOR", "SIMULATE"}, {6, 1, "ACTIVE  ", "FORECAST"},
      {0, 0, "ONEPASS ", "SIMULATE"}, {9, 0, "ONEPASS ", "SIMULATE"},
  };
  Context c(kReader, 1);
  ASSERT_NE(c.p, nullptr);
  // Eleven variables are read by kReader; _REP_ and __seidel make up the thirteen, since they are
  // registered even though the program never uses them.
  ASSERT_EQ(c.m->runopts->regcount, 13);
  c.makejobs();
  // Uses the last task, so that indexing by k matters whenever there is more than one.
  const int64_t k = c.ntasks - 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.method));
    c.m->solveopts->solvemethod = tc.method;
    c.job(k).forecast = tc.forecast;
    omb::OmbTaskRec& task = c.m->tasks[k];
    // The count differs per case, for example 19 for method 2, so a value left over from the
    // previous case would fail the check.
    task.obscount = 17 + tc.method;
    c.fresh(k);
    omb::simautovars(c.m, k);
    EXPECT_EQ(std::string(task.method, 8), tc.methodtext);
    EXPECT_EQ(std::string(task.mode, 8), tc.modetext);
    EXPECT_EQ(task.obs, 17.0 + tc.method);
    c.execute(k);
    EXPECT_EQ(c.value(k, "O"), 17.0 + tc.method);
    EXPECT_EQ(c.text(k, "METH"), tc.methodtext);
    EXPECT_EQ(c.text(k, "MD"), tc.modetext);
    // Solving gives these variables no value, so the program must read the standard missing value
    // for them.
    for (const char* n : {"IT", "FI", "SI", "NM", "W", "LG"}) {
      SCOPED_TRACE(n);
      EXPECT_TRUE(ismissingstd(c.value(k, n)));
    }
  }
}

// Job 0 asks for a forecast, but with the job array gone from the solve head that request cannot
// be reached, and the mode falls back to SIMULATE.
TEST(SimAutoVars, SolveWithoutJobsSimulates) {
  Context c(kReader, 1);
  ASSERT_NE(c.p, nullptr);
  c.makejobs();
  c.job(0).forecast = 1;
  auto* head = static_cast<omb::SimSolveHead*>(c.m->solveblock);
  head->jobs = nullptr;
  c.fresh(0);
  omb::simautovars(c.m, 0);
  EXPECT_EQ(std::string(c.m->tasks[0].mode, 8), "SIMULATE");
}

TEST(SimAutoVars, EstimationReadsContextAndWindow) {
  Context c(kReader, 1);
  ASSERT_NE(c.p, nullptr);
  c.makecontexts();
  for (int64_t k = 0; k < c.ntasks; ++k) {
    SCOPED_TRACE(k);
    omb::OmbSubTask* sub = omb::ombsubtask(c.m, k);
    ASSERT_NE(sub, nullptr);
    omb::OmbThreadCtx* ctx = sub->ctx;
    // Expected values shift with k, so data taken from another task shows up: for task 2 the
    // program must read 5 iterations, 42 used, 4 missing and observation 102.
    ctx->iters = static_cast<int32_t>(3 + k);
    // The window belongs to the sub-task's block within its own context, so the index comes from
    // ombsubblock and not from k.
    omb::FitThreadAcc& window = ctx->accs[omb::ombsubblock(sub)];
    window.used = 40 + k;
    window.missing = 2 + k;
    // The pass decides _FITER_ alone among the checked values: it is missing in pass 's' and
    // equals the iteration count in pass 'c'.
    for (const uint8_t pass : {uint8_t{'s'}, uint8_t{'c'}}) {
      SCOPED_TRACE(static_cast<char>(pass));
      omb::OmbTaskRec& task = c.m->tasks[k];
      task.passmode = pass;
      task.obscount = 100 + k;
      c.fresh(k);
      omb::simautovars(c.m, k);
      c.execute(k);
      EXPECT_EQ(c.value(k, "O"), 100.0 + k);
      EXPECT_EQ(c.value(k, "IT"), 3.0 + k);
      if (pass == 's') {
        EXPECT_TRUE(ismissingstd(c.value(k, "FI")));
      } else {
        EXPECT_EQ(c.value(k, "FI"), 3.0 + k);
      }
      EXPECT_EQ(c.value(k, "NU"), 40.0 + k);
      EXPECT_EQ(c.value(k, "NM"), 2.0 + k);
      EXPECT_EQ(c.value(k, "W"), 1.0);
      EXPECT_TRUE(ismissingstd(c.value(k, "SI")));
      EXPECT_TRUE(ismissingstd(c.value(k, "LG")));
      EXPECT_EQ(c.text(k, "METH"), "        ");
      EXPECT_EQ(c.text(k, "MD"), "ESTIMATE");
    }
  }
}

TEST(SimAutoVars, SimIterAndObsLagCopyTheirTwoValues) {
  Context c(kReader, 1);
  ASSERT_NE(c.p, nullptr);
  c.makejobs();
  const int64_t k = 0;
  omb::OmbTaskRec& task = c.m->tasks[k];
  task.obscount = 7;
  c.fresh(k);
  omb::simautovars(c.m, k);
  c.execute(k);
  EXPECT_TRUE(ismissingstd(c.value(k, "W")));
  // Draws count from zero while _SIMITER_ counts from one, so draw 4 reads as 5. Setting a draw
  // also turns _WEIGHT_ from missing into 1.
  for (const int64_t draw : {int64_t{0}, int64_t{4}}) {
    SCOPED_TRACE(draw);
    omb::simsetsimiter(c.m, k, draw);
    c.execute(k);
    EXPECT_EQ(c.value(k, "W"), 1.0);
    EXPECT_EQ(c.value(k, "SM"), static_cast<double>(draw + 1));
  }
  // The record changes without another simautovars call, so the new values can reach the program
  // only through simsetobslag.
  task.obscount = 12;
  task.inrangecount = 5;
  omb::simsetobslag(c.m, k);
  EXPECT_EQ(task.obs, 12.0);
  EXPECT_EQ(task.lag, 5.0);
  c.execute(k);
  EXPECT_EQ(c.value(k, "O"), 12.0);
  EXPECT_EQ(c.value(k, "LG"), 5.0);
  // only their own two values move: _ITER_ and _MODE_ keep what the set-up copied
  EXPECT_TRUE(ismissingstd(c.value(k, "IT")));
  EXPECT_EQ(c.text(k, "MD"), "SIMULATE");
}

TEST(SimAutoVars, EntryWithoutSymbolIsSkipped) {
  Context c(kReader, 1);
  ASSERT_NE(c.p, nullptr);
  c.makejobs();
  omb::OmbRunOptions* r = c.m->runopts;
  // the program reads neither _REP_ nor __seidel: their entries carry no symbol
  EXPECT_EQ(r->registry[r->regseidel]->symbol, nullptr);
  // an entry whose symbol is taken away is not copied
  r->registry[r->regobs]->symbol = nullptr;
  // The reset has to come before the marker -3 is written into _OBS_, or it could wipe the marker.
  c.fresh(0);
  *c.p->address(c.p, c.sym("_OBS_"), c.p->instance(c.p, 0), 0) = -3.0;
  c.m->tasks[0].obscount = 9;
  c.m->tasks[0].inrangecount = 2;
  omb::simautovars(c.m, 0);
  omb::simsetobslag(c.m, 0);
  // Losing the symbol stops only the copy: the task record still gets 9, while the program goes on
  // reading -3.
  EXPECT_EQ(c.m->tasks[0].obs, 9.0);
  c.execute(0);
  EXPECT_EQ(c.value(0, "O"), -3.0);
  // The neighbouring _LAG_ entry keeps its symbol, so skipping one entry must not stop the others.
  EXPECT_EQ(c.value(0, "LG"), 2.0);
}

TEST(SimAutoVars, TextFitsTheProgramsWidth) {
  struct Case {
    const char* source;
    const char* expected;
  };
  // SIMULATE has eight characters: width 4 cuts it to SIMU, width 12 pads it with four blanks, and
  // width 8 fits exactly.
  const Case cases[] = {
      {"LENGTH _MODE_ $ 4 md $ 4; md = _MODE_;\n", "SIMU"},
      {"LENGTH _MODE_ $ 12 md $ 12; md = _MODE_;\n", "SIMULATE    "},
      {"LENGTH _MODE_ $ 8 md $ 8; md = _MODE_;\n", "SIMULATE"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.source);
    // The program is compiled in the constructor, so each source needs its own Context; the
    // previous one is destroyed at the end of its iteration, before the next sets the host again.
    Context c(tc.source, 1);
    ASSERT_NE(c.p, nullptr);
    c.makejobs();
    c.fresh(0);
    // stale text in the program's buffer must not survive the copy
    omb::ZvTextRecord* r = c.p->text(c.p, c.sym("_MODE_"), c.p->instance(c.p, 0), 0);
    // Without blank padding the width 12 case would end in "xxxx" instead of four blanks.
    std::memset(r->text, 'x', static_cast<size_t>(r->length));
    omb::simautovars(c.m, 0);
    c.execute(0);
    // Checks both the copy made by the program's assignment and the variable's own buffer.
    EXPECT_EQ(c.text(0, "MD"), tc.expected);
    EXPECT_EQ(c.text(0, "_MODE_"), tc.expected);
  }
}

}  // namespace
