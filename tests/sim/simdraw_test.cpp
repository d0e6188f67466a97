// The observation's error draws of a simulation job: correlation by the
// packed Cholesky factor, the normal CDF for the error kinds, draws from a
// quasi-random point that runs out, no draws without a covariance, the
// replication seeds, and the copula callback's protocol with a simulator
// that records what it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "hostrt.h"
#include "omb_data.h"
#include "omb_frame.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"
#include "zvcopula.h"

namespace {

double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

struct Draws {
  omb::OmbModel model{};
  omb::OmbRunOptions run{};
  omb::OmbSolveOptions solve{};
  omb::OmbDataDesc sdesc{};
  omb::FstCovS cov{};
  std::vector<uint32_t> rows, cols;
  void* descs[17] = {};
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::SimJob job{};
  std::vector<double> errors;

  Draws(int32_t d, double* factor) {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.solveopts = &solve;
    model.datadescs = descs;
    for (int32_t k = 0; k < d; ++k) {
      rows.push_back(static_cast<uint32_t>(k));
      cols.push_back(static_cast<uint32_t>(k));
    }
    cov.dimension = static_cast<uint32_t>(d);
    cov.s = factor;
    cov.rowmap = rows.data();
    cov.colmap = cols.data();
    sdesc.readerslot = &cov;
    if (d > 0) descs[omb::kDescSData] = &sdesc;
    errors.assign(static_cast<size_t>(d > 0 ? d : 1), 7.0);
    job.model = &model;
    job.errdraws = errors.data();
    job.seedword = 12345;
  }
};

TEST(SimErrCorrelate, PackedFactorTimesTheDraws) {
  struct Case {
    const char* name;
    std::vector<double> factor;  // packed lower triangle, empty: no factor
    std::vector<double> in;
    const char* kind;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"L = (2; 1, 1) on (1, 1)", {2, 1, 1}, {1, 1}, "", {2, 2}},
      {"order 3", {1, 0.5, 2, -1, 0, 3}, {1, 2, 3}, "", {1, 0.5 + 4, -1 + 9}},
      {"no factor leaves the normals", {}, {0.25, -1.5}, "", {0.25, -1.5}},
      {"NORMAL kind: the normal CDF of L e", {2, 1, 1}, {1, 1}, "NORMAL", {phi(2), phi(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> factor = c.factor;
    Draws t(static_cast<int32_t>(c.in.size()), factor.empty() ? nullptr : factor.data());
    std::strncpy(t.solve.errorkind, c.kind, sizeof t.solve.errorkind - 1);
    t.errors = c.in;
    t.job.errdraws = t.errors.data();
    omb::simerrcorrelate(&t.job);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(t.errors[i], c.want[i], 1e-15) << i;
    EXPECT_EQ(t.errorflag, 0);
  }
}

TEST(SimErrDraw, NothingWithoutACovariance) {
  Draws t(0, nullptr);
  t.errors = {3.5};
  t.job.errdraws = t.errors.data();
  const int32_t before = t.job.seedword;
  omb::simerrdraw(&t.job);
  EXPECT_EQ(t.errors[0], 3.5);
  EXPECT_EQ(t.job.seedword, before);
}

// A point of two coordinates for three components: the third keeps its
// value.  Phi^-1(0.975) = 1.959963984540054.
TEST(SimErrDraw, QuasiPointThatRunsOutLeavesTheRest) {
  Draws t(3, nullptr);
  t.solve.drawmode = 's';
  double point[2] = {0.5, 0.975};
  t.job.drawbuf = point;
  t.job.drawused = 2;
  t.job.drawnext = 0;
  omb::simerrdraw(&t.job);
  EXPECT_NEAR(t.errors[0], 0.0, 1e-15);
  EXPECT_NEAR(t.errors[1], 1.959963984540054, 1e-12);
  EXPECT_EQ(t.errors[2], 7.0);
  EXPECT_EQ(t.job.drawnext, 2);
}

// The legacy generator's normals fill the components in order and advance
// the job's state: two jobs from the same state draw the same values.
TEST(SimErrDraw, LegacyDrawsAdvanceTheJobsState) {
  Draws a(2, nullptr), b(2, nullptr);
  omb::simerrdraw(&a.job);
  EXPECT_NE(a.job.seedword, 12345);
  EXPECT_NE(a.errors[0], a.errors[1]);
  omb::simerrdraw(&b.job);
  EXPECT_EQ(a.errors, b.errors);
  omb::simerrdraw(&b.job);
  EXPECT_NE(a.errors, b.errors);
}

// A replication's seed is a legacy-generator state (1 .. 2^31 - 2) that
// changes with each of seed, outer item and replication.
TEST(SimRepSeed, StatesInRangeAndDistinct) {
  std::set<int32_t> seen;
  for (int32_t seed : {1, 2, 2147483646})
    for (int64_t outer = 0; outer < 4; ++outer)
      for (int64_t rep = 1; rep <= 50; ++rep) {
        const int32_t s = omb::simrepseed(seed, outer, rep);
        EXPECT_GE(s, 1);
        EXPECT_LE(s, 2147483646);
        seen.insert(s);
      }
  EXPECT_EQ(seen.size(), 3u * 4u * 50u);
  EXPECT_EQ(omb::simrepseed(9, 2, 7), omb::simrepseed(9, 2, 7));
}

TEST(SimCopulaArch, CopulaLetters) {
  for (const char* kind : {"CLAYTON", "GUMBEL", "FRANK", "C", "Gx"})
    EXPECT_EQ(omb::simcopulaarch(static_cast<uint8_t>(kind[0])), 1) << kind;
  for (const char* kind : {"NORMALMIX", "T", "t", "NORMAL", ""})
    EXPECT_EQ(omb::simcopulaarch(static_cast<uint8_t>(kind[0])), 0) << kind;
}

// ---- the copula callback, through a simulator that records its inputs

struct Recorder {
  omb::ZvCopulaSim pub{};
  std::vector<std::vector<double>> pulls;  // per simulation: what each request got
  std::vector<double> seen;                // the vector at the simulation's start
  int requests = 3;                        // distinct requests per simulation
  int32_t status = 0;                      // what the simulation returns
};

int32_t recordsim(omb::ZvCopulaSim* pub, void* params) {
  auto* r = reinterpret_cast<Recorder*>(pub);
  auto* block = reinterpret_cast<omb::SimCopula*>(static_cast<char*>(params) - 8);
  r->seen.assign(block->vector, block->vector + block->dimension);
  omb::ZvCopulaRequest req[3]{};
  std::vector<double> out(static_cast<size_t>(block->dimension) + 2, -1.0);
  r->pulls.clear();
  for (int k = 0; k < r->requests; ++k) {
    const int64_t n = k < r->requests - 1 ? 1 : block->dimension;
    std::vector<double> got(static_cast<size_t>(n), -1.0);
    req[k].count = n;
    req[k].output = got.data();
    pub->pull(&req[k], nullptr, nullptr, pub->context);
    r->pulls.push_back(got);
  }
  return r->status;
}

Recorder* g_recorder = nullptr;
omb::ZvCopulaSim* recordcreate(omb::ZvCopulaService*, void* job, omb::ZvMessages*) {
  g_recorder->pub.context = job;
  g_recorder->pub.simulate = recordsim;
  return &g_recorder->pub;
}

struct CopulaJob : Draws {
  omb::OmbInstance instance{};
  omb::ZvCopulaService service{};
  omb::SimSolveBlock block{};
  omb::SimJobHead* jobs[1] = {};
  Recorder recorder;
  CopulaJob(const char* kind, double theta, int32_t d, double* factor) : Draws(d, factor) {
    g_recorder = &recorder;
    service.create = recordcreate;
    instance.zvsorv = &service;
    model.instance = &instance;
    std::strncpy(solve.errorkind, kind, sizeof solve.errorkind - 1);
    solve.kindparm = theta;
    solve.replications = 5;
    block.jobpool = omb::ombpoolnew();
    block.jobcount = 1;
    jobs[0] = &job;
    block.jobs = jobs;
    model.solveblock = &block;
    omb::rfxerrjobsetup(&model, &block);
  }
  ~CopulaJob() { omb::ombpooldel(block.jobpool); }
};

// Clayton: the simulator receives the independent uniforms Phi(e) (no
// correlation by L), and every request gets copies of them.
TEST(SimCopula, ClaytonGetsTheIndependentUniforms) {
  double factor[3] = {2, 1, 1};
  CopulaJob t("CLAYTON", 2.0, 2, factor);
  ASSERT_EQ(t.errorflag, 0);
  t.recorder.requests = 2;
  t.errors = {1.0, -0.5};
  t.job.errdraws = t.errors.data();
  omb::simerrkindrep(&t.job, 99);
  omb::simerrcorrelate(&t.job);
  EXPECT_EQ(t.errorflag, 0);
  ASSERT_EQ(t.recorder.seen.size(), 2u);
  EXPECT_NEAR(t.recorder.seen[0], phi(1.0), 1e-15);
  EXPECT_NEAR(t.recorder.seen[1], phi(-0.5), 1e-15);
  ASSERT_EQ(t.recorder.pulls.size(), 2u);
  EXPECT_EQ(t.recorder.pulls[0][0], t.recorder.seen[0]);
  EXPECT_EQ(t.recorder.pulls[1], t.recorder.seen);
}

// Gumbel: three distinct requests get a uniform, a unit exponential and the
// job's uniforms; the next simulation registers afresh, and its auxiliary
// values are new ones.
TEST(SimCopula, GumbelRequestersGetUniformExponentialThenTheVector) {
  CopulaJob t("GUMBEL", 2.0, 3, nullptr);
  ASSERT_EQ(t.errorflag, 0);
  omb::simerrkindrep(&t.job, 4242);
  std::vector<std::vector<std::vector<double>>> rounds;
  for (int obs = 0; obs < 2; ++obs) {
    t.errors = {0.3, -0.2, 1.1};
    t.job.errdraws = t.errors.data();
    omb::simerrcorrelate(&t.job);
    ASSERT_EQ(t.errorflag, 0);
    ASSERT_EQ(t.recorder.pulls.size(), 3u);
    const auto& p = t.recorder.pulls;
    EXPECT_GT(p[0][0], 0.0);
    EXPECT_LT(p[0][0], 1.0);
    EXPECT_GT(p[1][0], 0.0);
    EXPECT_EQ(p[2], t.recorder.seen);
    EXPECT_NEAR(p[2][2], phi(1.1), 1e-15);
    rounds.push_back(p);
  }
  EXPECT_NE(rounds[0][0][0], rounds[1][0][0]);
  EXPECT_NE(rounds[0][1][0], rounds[1][1][0]);
  // Restarted at the same replication seed, the streams repeat.
  omb::simerrkindrep(&t.job, 4242);
  t.errors = {0.3, -0.2, 1.1};
  omb::simerrcorrelate(&t.job);
  EXPECT_EQ(t.recorder.pulls[0][0], rounds[0][0][0]);
  EXPECT_EQ(t.recorder.pulls[1][0], rounds[0][1][0]);
}

// FRANK with theta <= 0 joins two components only: for three, error
// 0x863fcba9 and the error flag; two are accepted.
TEST(SimCopula, FrankNegativeThetaNeedsTwoComponents) {
  {
    CopulaJob t("FRANK", -1.0, 3, nullptr);
    EXPECT_NE(t.errorflag, 0);
  }
  CopulaJob t("FRANK", -1.0, 2, nullptr);
  EXPECT_EQ(t.errorflag, 0);
}

// A simulation that fails names the copula and its parameter (once per
// message budget) and raises the error flag.
TEST(SimCopula, AFailedSimulationNamesTheParameter) {
  CopulaJob t("CLAYTON", 12.5, 2, nullptr);
  ASSERT_EQ(t.errorflag, 0);
  ombhost::hostrecordmessages(true);
  const uint64_t mdesc[11] = {0, 0, 0x10000};
  t.model.msgs = omb::zvnewmessages(ombhost::hosttable(), mdesc);
  t.recorder.requests = 1;
  t.recorder.status = 1;
  t.job.msgbudget = 10;
  t.errors = {0.2, -0.4};
  t.job.errdraws = t.errors.data();
  omb::simerrcorrelate(&t.job);
  EXPECT_NE(t.errorflag, 0);
  std::vector<std::string> texts;
  for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(t.model.msgs)))
    if (r.number == 0x863fcf84u) texts.push_back(r.text);
  omb::zvrelease(static_cast<omb::ZvMessages*>(t.model.msgs));
  t.model.msgs = nullptr;
  ombhost::hostrecordmessages(false);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("CLAYTON"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("12.5"), std::string::npos) << texts[0];
}

}  // namespace
