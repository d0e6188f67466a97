// The CDF of each equation's error distribution (NORMAL, T and the function
// service's), as the solve's set-up makes it from ERRORMODEL statements: its
// values against closed forms computed here, and CDF(quantile(u)) = u for the
// quantile that the draws use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "hostrt.h"
#include "kelpix.h"
#include "omb_errmodel.h"
#include "omb_sim.h"
#include "sim/simdraw.h"
#include "sim/simint.h"
#include "zvprogram.h"

namespace {

constexpr double kPi = 3.141592653589793;

// One job of a solve of one equation Y whose error follows one ERRORMODEL
// statement; the statement's parameters are symbols of a small program with
// the values given here.
struct OneEquation {
  omb::OmbModel model{};
  omb::OmbRunOptions run{};
  omb::OmbInstance instance{};
  omb::SimSolveBlock block{};
  omb::OmbTaskRec task{};
  omb::SimJob job{};
  omb::SimJobHead* jobs[1] = {&job};
  double* haddr[1] = {};
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::ZvProgram* prog = nullptr;
  std::map<std::string, omb::ZvSymbol*> symbols;
  std::map<void*, double> values;
  const char* eqname = "Y";
  char* eqnames[1] = {const_cast<char*>("Y")};
  std::vector<omb::ZvSymbol*> parms;
  std::string distname;
  omb::OmbErrStmt stmt{};

  OneEquation(uint32_t code, const char* name, const std::vector<std::pair<std::string, double>>& given) {
    omb::ombsethost(ombhost::hosttable());
    prog = kelpix::kelpixcompile("a = 1; b = 2; c = 3; d = 4;", 1, nullptr, nullptr);
    for (omb::ZvSymbol* s = prog->next(prog, nullptr); s != nullptr; s = prog->next(prog, s))
      symbols[std::string(s->name, s->namelen)] = s;
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.program = prog;
    model.pool = omb::ombpoolnew();
    model.instance = &instance;
    instance.zvpelk = omb::zvloadservice<omb::ZvFnService>(ombhost::hosttable(), u"zvpelk", 6);
    model.tasks = &task;
    task.model = &model;
    model.solveblock = &block;
    block.jobpool = omb::ombpoolnew();
    block.jobcount = 1;
    block.jobs = jobs;
    block.eqlist.count = 1;
    block.eqvarnames = eqnames;
    block.eqnames = eqnames;
    job.model = &model;
    job.haddr = haddr;
    // The statement: its parameters are the program's A, B, C, D in order.
    const char* names[] = {"A", "B", "C", "D"};
    for (size_t k = 0; k < given.size(); ++k) {
      omb::ZvSymbol* s = symbols.at(names[k]);
      parms.push_back(s);
      values[s] = given[k].second;
    }
    distname = name;
    stmt.neqs = 1;
    stmt.nparms = static_cast<int32_t>(parms.size());
    stmt.eqnames = &eqname;
    stmt.parms = parms.data();
    stmt.code = code;
    stmt.name = distname.c_str();
    run.errormodelstmts = &stmt;
    omb::simerrmodelsetup(&model, &block);
    // What the task's start does: every bound slot gets its symbol's value.
    for (auto* n = static_cast<omb::OmbBindNode*>(task.bindhead); n != nullptr; n = n->next) {
      const auto found = values.find(n->symbol);
      *n->slot = found != values.end() ? &found->second : nullptr;
    }
  }
  ~OneEquation() {
    if (instance.zvpelk != nullptr) instance.zvpelk->release(instance.zvpelk);
    omb::ombpooldel(block.jobpool);
    omb::ombpooldel(static_cast<omb::ZvPool*>(model.pool));
    kelpix::kelpixfree(prog);
  }
  double cdf(double x, double scale = 1.0) { return omb::simerrcdf(&job, 0, x, scale); }
  double quantile(double u, double scale = 1.0) { return omb::simerrvalue(&job, 0, u, scale); }
};

TEST(SimErrCdf, EachDistributionAgainstItsClosedForm) {
  struct Case {
    const char* name;
    uint32_t code;
    const char* dist;
    std::vector<std::pair<std::string, double>> parms;
    double scale;
    std::function<double(double)> want;
    bool continuous;  // CDF(quantile(u)) = u
  };
  const double pois = std::exp(-3.0);
  const std::vector<Case> cases = {
      {"NORMAL(v), standard deviation 2", omb::kErrNormal, "NORMAL", {{"v", 4.0}}, 2.0,
       [](double x) { return 0.5 * std::erfc(-x / 2.0 / std::sqrt(2.0)); }, true},
      {"NORMAL without parameters", omb::kErrNormal, "NORMAL", {}, 1.0,
       [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }, true},
      {"T(df = 2), scale 3", omb::kErrT, "T", {{"nu", 2.0}}, 3.0,
       [](double x) {
         const double t = x / 3.0;
         return 0.5 + t / (2.0 * std::sqrt(2.0 + t * t));
       },
       true},
      {"T(v, df = 1) is Cauchy", omb::kErrT, "T", {{"v", 1.0}, {"nu", 1.0}}, 1.0,
       [](double x) { return 0.5 + std::atan(x) / kPi; }, true},
      {"UNIFORM(-1, 3)", omb::kErrUniform, "UNIFORM", {{"lo", -1.0}, {"hi", 3.0}}, 1.0,
       [](double x) { return std::clamp((x + 1.0) / 4.0, 0.0, 1.0); }, true},
      {"LOGLOG(3, 2)", omb::kErrLogLog, "LOGLOG", {{"shape", 3.0}, {"scale", 2.0}}, 1.0,
       [](double x) { return x <= 0.0 ? 0.0 : 1.0 / (1.0 + std::pow(x / 2.0, -3.0)); }, true},
      {"EXPONENTIAL(2)", omb::kErrExponential, "EXPONENTIAL", {{"scale", 2.0}}, 1.0,
       [](double x) { return x <= 0.0 ? 0.0 : 1.0 - std::exp(-x / 2.0); }, true},
      // A discrete CDF holds between the values: P(X <= x).
      {"POISSON(3)", omb::kErrPoisson, "POISSON", {{"lambda", 3.0}}, 1.0,
       [pois](double x) {
         double sum = 0.0, term = pois;
         for (int k = 0; k <= std::floor(x); ++k) {
           sum += term;
           term *= 3.0 / (k + 1);
         }
         return x < 0.0 ? 0.0 : sum;
       },
       false},
      {"DISCRETE(1, 3, 4)", omb::kErrDiscrete, "DISCRETE", {{"p1", 1.0}, {"p2", 3.0}, {"p3", 4.0}}, 1.0,
       [](double x) { return x < 1.0 ? 0.0 : x < 2.0 ? 0.125 : x < 3.0 ? 0.5 : 1.0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneEquation t(c.code, c.dist, c.parms);
    ASSERT_EQ(t.errorflag, 0);
    for (double x : {-7.0, -2.5, -1.0, 0.0, 0.3, 1.0, 1.5, 2.0, 2.9, 4.0, 11.0}) {
      const double want = c.want(x);
      EXPECT_NEAR(t.cdf(x, c.scale), want, 1e-13 * std::max(1.0, std::fabs(want))) << "x = " << x;
    }
    if (c.continuous) {
      for (double u : {0.001, 0.1, 0.37, 0.5, 0.8, 0.999})
        EXPECT_NEAR(t.cdf(t.quantile(u, c.scale), c.scale), u, 1e-12) << "u = " << u;
    }
    EXPECT_TRUE(omb::ombismissing(t.cdf(omb::ombmissing(), c.scale)));
  }
}

// A CDF that cannot be evaluated is missing (never a plausible probability):
// T whose degrees of freedom are 0, NORMAL with no positive scale, a service
// distribution whose parameter it refuses.
TEST(SimErrCdf, InvalidParametersGiveMissing) {
  OneEquation t(omb::kErrT, "T", {{"nu", 0.0}});
  EXPECT_TRUE(omb::ombismissing(t.cdf(0.5)));
  OneEquation n(omb::kErrNormal, "NORMAL", {{"v", 4.0}});
  EXPECT_TRUE(omb::ombismissing(n.cdf(0.5, 0.0)));
  OneEquation p(omb::kErrPoisson, "POISSON", {{"lambda", -1.0}});
  EXPECT_TRUE(omb::ombismissing(p.cdf(2.0)));
}

}  // namespace
