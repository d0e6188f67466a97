// The integration of an estimation task's differential equations from
// observation to observation, on a program compiled by the host compiler:
// save slots that let several quadrature points each carry their own
// trajectory, and a state that starts from its initial-value pair.  The
// oracle is the closed form y = y0 exp(-k t) and its derivative in k.
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compiler/harness.h"
#include "run/run.h"
#include "hostrt.h"
#include "fit/fixture.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "sim/sim.h"
#include "sparse/solver/spssolver.h"

namespace {

using kelpixtest::Prog;

// One estimation context with one sub-task whose task wants derivatives,
// its program compiled, the binding record made, its tables filled and its
// slots bound as the estimation set-up does.
struct OdeTask : fittest::FitModel {
  Prog prog;
  std::vector<omb::OmbTaskRec> tasks;
  std::vector<omb::ZvSymbol*> pairitems;
  omb::ZvSymList pairs{};
  omb::OmbOdeModel* ode = nullptr;
  int32_t storage[9] = {};

  OdeTask(const std::string& src, const std::vector<std::string>& parms,
          const std::vector<std::pair<std::string, std::string>>& initial = {})
      : FitModel(1), prog(src, 1), tasks(1) {
    model.program = prog.p();
    tasks[0].model = &model;
    tasks[0].derivlevel = 1;
    model.tasks = tasks.data();
    run.linsolver = omb::kSpsChoiceLu;
    run.storage = storage;
    run.odeworkopt = 1;
    for (auto& [a, b] : initial) {
      pairitems.push_back(prog.sym(a));
      pairitems.push_back(prog.sym(b));
    }
    pairs = {static_cast<uint32_t>(pairitems.size()), 0, pairitems.data(), pairitems.size()};
    if (!pairitems.empty()) method.initpairs = &pairs;
    ode = omb::ombodebind(&model, pool());
    if (ode == nullptr) return;
    ode->work[0].task = &tasks[0];
    for (const auto& n : parms) prog.p()->kindset(prog.sym(n), omb::kOdeKindParm, 0);
    unsigned char desc[16] = {};
    prog.p()->prepare(prog.p(), desc);
    omb::ombodederivs(&model, pool(), nullptr, 1, ode);
    omb::ombodestate(&model, ode, 0);
    ode->odetol = omb::kOdeFitTol;
    omb::ombbindresolve(&model, subs[0].taskid, &subs[0].instance);
    subs[0].odework = &ode->work[0];
    ode->work[0].restart = 1;  // as the task start does
  }
  ~OdeTask() { omb::ombodefree(&model, ode); }
  omb::ZvPool* pool() const { return static_cast<omb::ZvPool*>(model.pool); }
  double get(const char* n) const { return prog.get(n); }
  void set(const char* n, double v) const { prog.set(n, v); }
  double sens(const char* n) const {
    omb::ZvProgram* p = prog.p();
    omb::ZvSymbol* s = p->findderivative(p, n, static_cast<int64_t>(std::strlen(n)), 0);
    return s != nullptr ? *p->address(p, s, prog.inst(), 1) : kelpixtest::kMiss;
  }
};

// Two quadrature points with their own rates integrate the same
// observations, interleaved: each restores its slot, integrates, and saves
// it again; TIME and the observation's time are kept at the first point and
// put back at the second.  Each point follows its own closed form, value
// and sensitivity, as if it were integrated alone.
TEST(SimOde, SaveSlotsCarryOneTrajectoryPerPoint) {
  OdeTask m("PARMS k 0.5; DERT.y = -k * y; x = y;", {"K"});
  ASSERT_NE(m.ode, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  m.prog.sym("Y")->flags[0] |= omb::kFlag25Listed;  // the start comes from the data
  const double rates[2] = {0.3, 1.1}, y0 = 2.0;
  const std::vector<double> times = {0.0, 0.5, 1.25, 2.0, 4.0};
  for (size_t j = 0; j < times.size(); ++j) {
    SCOPED_TRACE(times[j]);
    for (int point = 0; point < 2; ++point) {
      SCOPED_TRACE(point);
      m.set("TIME", times[j]);
      m.set("Y", j == 0 ? y0 : kelpixtest::kMiss);
      m.set("K", rates[point]);
      if (point == 0) {
        omb::simodegettime(&m.ode->work[0]);
      } else {
        m.set("TIME", -99.0);  // whatever the first point left there
        omb::simodeputtime(&m.ode->work[0]);
      }
      EXPECT_EQ(m.get("TIME"), times[j]);
      omb::simoderestore(&m.subs[0], point);
      ASSERT_EQ(omb::simodeobs(&m.model, 0), 0);
      const double k = rates[point], t = times[j];
      EXPECT_NEAR(m.get("Y"), y0 * std::exp(-k * t), 1e-7);
      EXPECT_NEAR(m.sens("@Y/@K"), -t * y0 * std::exp(-k * t), 1e-6);
      omb::simodesave(&m.subs[0], point);
    }
  }
  // nothing for a sub-task without an ODE work record
  omb::OmbSubTask none{};
  omb::simodesave(&none, 0);
  omb::simoderestore(&none, 0);
}

// A state with an initial-value pair (state, value variable) starts each
// series at the value variable's value, and its sensitivity to that
// variable starts at 1: y = y0 exp(-k t), dy/dy0 = exp(-k t).  A second
// series (TIME goes back) starts again from the pair with the new value.
TEST(SimOde, InitialValuePairStartsEachSeries) {
  OdeTask m("PARMS k 0.5 y0 3; DERT.y = -k * y; x = y;", {"K", "Y0"}, {{"Y", "Y0"}});
  ASSERT_NE(m.ode, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  ASSERT_EQ(m.ode->pairs.count, 2u);
  const double k = 0.5;
  struct Obs {
    double time, y0;
  };
  for (const Obs& o : {Obs{0.0, 3.0}, Obs{0.5, 3.0}, Obs{2.0, 3.0}, Obs{0.0, 1.5}, Obs{1.0, 1.5}, Obs{3.0, 1.5}}) {
    SCOPED_TRACE(o.time);
    m.set("TIME", o.time);
    m.set("Y0", o.y0);
    m.set("Y", kelpixtest::kMiss);
    m.set("K", k);
    ASSERT_EQ(omb::simodeobs(&m.model, 0), 0);
    EXPECT_NEAR(m.get("Y"), o.y0 * std::exp(-k * o.time), 1e-7);
    EXPECT_NEAR(m.sens("@Y/@Y0"), std::exp(-k * o.time), 1e-7);
    EXPECT_NEAR(m.sens("@Y/@K"), -o.time * o.y0 * std::exp(-k * o.time), 1e-6);
  }
}

// Derivatives that read one another may depend on what the evaluation
// before left behind; the binding marks such a model, and the first
// evaluation of its integration is repeated at the same point.  Here the
// derivative reads a count that every execution raises (nothing resets it
// between executions in this fixture): the two evaluations differ and the
// warning comes once, at level 3; the same model unmarked, or a derivative
// that depends only on the point, gives none.  The integration goes on.
TEST(SimOde, RepeatedEvaluationThatDiffersWarnsOnce) {
  struct Case {
    const char* name;
    const char* src;
    int32_t coupled;
    size_t warnings;
  };
  const Case cases[] = {
      {"drifting derivative, marked", "PARMS k 0.5; n = n + 1; DERT.y = -k * y + 1e-3 * n; x = y;", 1, 1},
      {"drifting derivative, unmarked", "PARMS k 0.5; n = n + 1; DERT.y = -k * y + 1e-3 * n; x = y;", 0, 0},
      {"a derivative of the point alone, marked", "PARMS k 0.5; DERT.y = -k * y; x = y;", 1, 0},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombhost::hostclearmessagerecords();
    OdeTask m(c.src, {"K"});
    ASSERT_NE(m.ode, nullptr);
    m.ode->work[0].coupled = c.coupled;
    m.prog.sym("Y")->flags[0] |= omb::kFlag25Listed;
    if (std::strstr(c.src, "n = n + 1") != nullptr) m.set("N", 0.0);
    for (const double t : {0.0, 0.5, 1.0, 2.0}) {
      m.set("TIME", t);
      m.set("Y", t == 0.0 ? 1.0 : kelpixtest::kMiss);
      m.set("K", 0.5);
      ASSERT_EQ(omb::simodeobs(&m.model, 0), 0);
    }
    size_t seen = 0;
    for (const auto& r : ombhost::hostmessagerecords(nullptr))
      if (r.number == 0x863fcac1u) {
        ++seen;
        EXPECT_EQ(r.level, 3);
      }
    EXPECT_EQ(seen, c.warnings);
  }
  ombhost::hostrecordmessages(false);
}

}  // namespace
