// The adapter over the nonlinear-optimization service, driven against a
// stand-in service object whose optimise entry returns a chosen status: which
// statuses count as a solution, the Hessian byte size, and the callbacks of a
// random-effects subject (their gradient checked against differences of
// their own objective, and a subject without observations).
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fakeengine.h"
#include "hostrt.h"
#include "opt/optsvc.h"
#include "rfx/rfxrecord.h"

namespace omb::subtest {
// The random-effects subjects of the test program (subproblem_test.cpp):
// their work areas and inner objective read them.
extern OptRfxSubject* works;
extern int32_t nworks;
}  // namespace omb::subtest

namespace omb {
namespace {

using enginetest::EngineFixture;

constexpr uint32_t kMsgNotSolved = 0x863fcbacu;

// A problem object of the service with every part the adapter uses; the
// optimise entry returns `status` and reports `iterations`.
struct FakeQuem {
  OptQuemObject obj{};
  OptQuemEntries entries{};
  OptQuemCallbacks callbacks{};
  OptQuemSettings settings{};
  OptQuemOutput output{};
  OptQuemStats stats{};
  OptQuemHessRequest request{};
  OptQuemHessRecord hessrec{};
  std::vector<double> gradient = std::vector<double>(8, 0.0);
  std::vector<double> hessian = std::vector<double>(36, 0.0);
  int32_t status = 0;
  double iterations = 0.0;
  int finishcalls = 0;
  int destroycalls = 0;

  static FakeQuem* current;

  FakeQuem() {
    current = this;
    obj.entries = &entries;
    obj.callbacks = &callbacks;
    obj.settings = &settings;
    obj.output = &output;
    obj.stats = &stats;
    obj.hessreq = &request;
    obj.hessrec = &hessrec;
    output.gradient = gradient.data();
    hessrec.packed = hessian.data();
    entries.optimise = [](OptQuemObject*) {
      current->stats.iterations = current->iterations;
      return current->status;
    };
    entries.finish = [](OptQuemObject*) {
      ++current->finishcalls;
      return 0;
    };
    entries.destroy = [](OptQuemObject** holder) {
      ++current->destroycalls;
      *holder = nullptr;
      return 0;
    };
  }
  ~FakeQuem() { current = nullptr; }
  FakeQuem(const FakeQuem&) = delete;
  FakeQuem& operator=(const FakeQuem&) = delete;
};
FakeQuem* FakeQuem::current = nullptr;

OptQuemObject* createobject(OptQuemHandle*, int64_t) { return FakeQuem::current != nullptr ? &FakeQuem::current->obj : nullptr; }

// The engine fixture with the service loaded and a message object whose
// numbered messages are recorded.
struct QuemFixture {
  EngineFixture f{500, 1e-4};
  FakeQuem service;
  OptQuemHandle sibling{};
  OmbInstance inst{};
  uint32_t mode = 1;

  QuemFixture() {
    sibling.create = &createobject;
    inst.zvquem = &sibling;
    f.model.instance = &inst;
    f.run.runmode = &mode;
    f.method.optimizer = kOptQuem;
    f.ctx.optpool = optpoolnew();
    unsigned char msgdesc[88] = {};
    const uint32_t flags = 0x10000;
    std::memcpy(msgdesc + 16, &flags, sizeof flags);
    f.model.msgs = zvnewmessages(ombhost::hosttable(), msgdesc);
    ombhost::hostrecordmessages(true);
  }
  ~QuemFixture() {
    ombhost::hostrecordmessages(false);
    zvrelease(static_cast<ZvMessages*>(f.model.msgs));
    optpooldel(static_cast<OptPool*>(f.ctx.optpool));
  }
  QuemFixture(const QuemFixture&) = delete;
  QuemFixture& operator=(const QuemFixture&) = delete;

  OptTableSpec spec() {
    OptTableSpec s{};
    s.optimizer = kOptQuem;
    s.pool = f.pool;
    s.block = &f.ctx.problems[kProbMain];
    return s;
  }
  OptMethods* maintable() {
    OptTableSpec s = spec();
    s.open = optquemopen;
    return fitopttable(&f.ctx, s);
  }
  int notsolved() const {
    int n = 0;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<ZvMessages*>(f.model.msgs)))
      n += r.number == kMsgNotSolved && r.level == 4;
    return n;
  }
};

// The optimise status is a solution from 0 to 9 taken as unsigned: then the
// iteration count (truncated) is kept and the finish entry runs in mode 1.
// Any other status, a negative one included, is reported and handed back.
TEST(QuemAdapter, StatusesZeroToNineAreSolutionsTakenUnsigned) {
  struct Case {
    int32_t status;
    bool solved;
  };
  const Case cases[] = {{0, true}, {9, true}, {5, true}, {10, false}, {-1, false}, {-100000, false},
                        {std::numeric_limits<int32_t>::min(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    QuemFixture q;
    OptMethods* t = q.maintable();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->record != nullptr, true);
    q.service.status = c.status;
    q.service.iterations = 7.9;
    q.f.ctx.iters = -3;
    t->start(&q.f.ctx, t);
    const int32_t got = t->iterate(t);
    if (c.solved) {
      EXPECT_EQ(got, 0) << "the finish entry's result";
      EXPECT_EQ(q.f.ctx.iters, 7);
      EXPECT_EQ(q.service.obj.mode, 1);
      EXPECT_EQ(q.service.finishcalls, 1);
      EXPECT_EQ(q.notsolved(), 0);
    } else {
      EXPECT_EQ(got, c.status);
      EXPECT_EQ(q.f.ctx.iters, -3) << "no iteration count from a failed solve";
      EXPECT_EQ(q.service.finishcalls, 0);
      EXPECT_EQ(q.notsolved(), 1);
    }
  }
}

// A missing optimise entry is the failure status -100000.
TEST(QuemAdapter, AMissingOptimiseEntryFails) {
  QuemFixture q;
  OptMethods* t = q.maintable();
  ASSERT_NE(t, nullptr);
  q.service.entries.optimise = nullptr;
  EXPECT_EQ(t->iterate(t), -100000);
  EXPECT_EQ(q.notsolved(), 1);
}

// The settings the adapter hands the service, and its own parameter vector.
TEST(QuemAdapter, OpeningFillsTheSettings) {
  QuemFixture q;
  OptMethods* t = q.maintable();
  ASSERT_NE(t, nullptr);
  const OptQuemSettings& s = q.service.settings;
  EXPECT_EQ(s.flag19, 0);
  EXPECT_EQ(s.evallimit, 2147483647);
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.step, 0.5);
  uint64_t bits = 0;
  std::memcpy(&bits, &s.ftolrel, 8);
  EXPECT_EQ(bits, 0x3cd4000000000002u);
  EXPECT_EQ(s.gtol, 1e-6);
  EXPECT_TRUE(ombismissing(s.ftolabs));
  EXPECT_EQ(s.fmax, 1.7976931348623157e308);
  EXPECT_EQ(s.context, static_cast<void*>(&q.f.acc));
  ASSERT_NE(s.parms, nullptr);
  t->start(&q.f.ctx, t);
  EXPECT_EQ(s.parms[0], 500.0);
  EXPECT_EQ(s.parms[1], 1e-4);
  t->close(t);
  EXPECT_EQ(q.service.destroycalls, 1);
}

// The Hessian's byte size is n(n+1)/2 doubles of the table's parameter
// count, whatever byte size the problem's own packed matrices have.
TEST(QuemAdapter, MatrixSizeIsTheTriangleOfTheParameterCount) {
  for (const int32_t n : {0, 1, 2, 5, 40}) {
    SCOPED_TRACE(n);
    QuemFixture q;
    q.f.ctx.phsize = 1234;
    OptMethods* t = q.maintable();
    ASSERT_NE(t, nullptr);
    q.f.ctx.problems[kProbMain].parms.count = static_cast<uint32_t>(n);
    q.f.ctx.opt = t;
    EXPECT_EQ(t->matsize(&q.f.ctx), n * (n + 1) / 2 * 8);
  }
}

// The callbacks of a random-effects subject.  The subject's objective is
// 1 + a shifted Rosenbrock function whose subject matrix the test program's
// inner objective writes: second derivatives, gradient, value.
struct SubjectFixture {
  QuemFixture q;
  OmbSubTask subs[1]{};
  double effects[2] = {-1.2, 1.0};
  double* slots[2] = {&effects[0], &effects[1]};
  double mat[6] = {};
  OptRfxSubject work{};

  explicit SubjectFixture(int64_t nobs) {
    subs[0].ctx = &q.f.ctx;
    subs[0].taskid = 0;
    q.f.ctx.subtasks = subs;
    q.f.ctx.subcount = 1;
    work.sub = &subs[0];
    work.reslots = slots;
    work.nobs = nobs;
    work.subjmat = mat;
    work.q = 2;
    subtest::works = &work;
    subtest::nworks = 1;
  }
  ~SubjectFixture() {
    subtest::works = nullptr;
    subtest::nworks = 0;
  }
  SubjectFixture(const SubjectFixture&) = delete;
  SubjectFixture& operator=(const SubjectFixture&) = delete;

  OptQuemObject* open() {
    OptMethods* t = fitrfxopttables(&q.f.ctx, q.spec(), 1);
    return t != nullptr && t->record != nullptr ? &q.service.obj : nullptr;
  }
  // Calls a callback at (u, v).
  int32_t call(OptQuemCallback cb, double u, double v) {
    q.service.settings.parms[0] = u;
    q.service.settings.parms[1] = v;
    return cb(&q.service.obj);
  }
};

double rosen(double u, double v) {
  const double a = 1.0;  // the first subject's shift in the test program
  return 1 + (a - u) * (a - u) + 100 * (v - u * u) * (v - u * u);
}

// The gradient and Hessian the service gets are those of the objective it
// gets (the subject matrix's own scale), checked against central
// differences of the objective callback, for several observation counts.
TEST(QuemAdapter, SubjectDerivativesAreThoseOfItsObjective) {
  for (const int64_t nobs : {1, 2, 7}) {
    SCOPED_TRACE(nobs);
    SubjectFixture s(nobs);
    OptQuemObject* o = s.open();
    ASSERT_NE(o, nullptr);
    const double u = 0.3, v = -0.4;
    ASSERT_EQ(s.call(o->callbacks->objective, u, v), 0);
    EXPECT_DOUBLE_EQ(o->output->objective, rosen(u, v)) << "the objective is not scaled";
    const double h = 1e-5;
    auto f = [&](double uu, double vv) {
      EXPECT_EQ(s.call(o->callbacks->objective, uu, vv), 0);
      return o->output->objective;
    };
    const double gu = (f(u + h, v) - f(u - h, v)) / (2 * h), gv = (f(u, v + h) - f(u, v - h)) / (2 * h);
    ASSERT_EQ(s.call(o->callbacks->gradient, u, v), 0);
    EXPECT_NEAR(o->output->gradient[0], gu, 1e-6 * (1 + std::fabs(gu)));
    EXPECT_NEAR(o->output->gradient[1], gv, 1e-6 * (1 + std::fabs(gv)));
    // The Hessian against differences of the gradient callback.
    auto g = [&](double uu, double vv, int j) {
      EXPECT_EQ(s.call(o->callbacks->gradient, uu, vv), 0);
      return o->output->gradient[j];
    };
    const double huu = (g(u + h, v, 0) - g(u - h, v, 0)) / (2 * h);
    const double huv = (g(u, v + h, 0) - g(u, v - h, 0)) / (2 * h);
    const double hvv = (g(u, v + h, 1) - g(u, v - h, 1)) / (2 * h);
    ASSERT_EQ(s.call(o->callbacks->hessian, u, v), 0);
    const double* hess = o->hessrec->packed;
    EXPECT_NEAR(hess[0], huu, 1e-5 * (1 + std::fabs(huu)));
    EXPECT_NEAR(hess[1], huv, 1e-5 * (1 + std::fabs(huv)));
    EXPECT_NEAR(hess[2], hvv, 1e-5 * (1 + std::fabs(hvv)));
    EXPECT_EQ(o->stats->nhess, 1);
  }
}

// A subject without observations: the objective is still evaluated, the
// gradient and Hessian callbacks report 1 and leave zeros.
TEST(QuemAdapter, ASubjectWithoutObservationsHasNoDerivatives) {
  SubjectFixture s(0);
  OptQuemObject* o = s.open();
  ASSERT_NE(o, nullptr);
  std::fill(s.q.service.gradient.begin(), s.q.service.gradient.end(), 9.0);
  std::fill(s.q.service.hessian.begin(), s.q.service.hessian.end(), 9.0);
  EXPECT_EQ(s.call(o->callbacks->objective, 0.3, -0.4), 0);
  EXPECT_DOUBLE_EQ(o->output->objective, rosen(0.3, -0.4));
  EXPECT_EQ(s.call(o->callbacks->gradient, 0.3, -0.4), 1);
  EXPECT_EQ(o->output->gradient[0], 0.0);
  EXPECT_EQ(o->output->gradient[1], 0.0);
  EXPECT_EQ(s.call(o->callbacks->hessian, 0.3, -0.4), 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(o->hessrec->packed[k], 0.0) << k;
}

// A subject solve starts from the subject's random effects, and each solve
// that succeeds adds its iteration count (truncated) to the run's total of
// inner iterations; a failed one adds nothing and is reported.
TEST(QuemAdapter, SubjectSolvesAddTheirIterationsToTheRunsTotal) {
  SubjectFixture s(5);
  RfxRecord rec{};
  s.q.f.ctx.rfx = &rec;
  OptMethods* t = fitrfxopttables(&s.q.f.ctx, s.q.spec(), 1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->record, nullptr);
  struct Step {
    int32_t status;
    double iterations;
    int64_t total;  // after the solve
  };
  const Step steps[] = {{0, 4.6, 4}, {9, 3.0, 7}, {10, 50.0, 7}, {-2, 50.0, 7}, {3, 0.0, 7}};
  int failures = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    s.q.service.status = step.status;
    s.q.service.iterations = step.iterations;
    const int32_t got = t->rerun(&s.q.f.ctx, t);
    const bool solved = static_cast<uint32_t>(step.status) <= 9u;
    failures += solved ? 0 : 1;
    EXPECT_EQ(got, solved ? 0 : step.status);
    EXPECT_EQ(rec.inneriters, step.total);
    EXPECT_EQ(s.q.notsolved(), failures);
    EXPECT_EQ(s.q.service.settings.parms[0], -1.2) << "the start is the subject's random effects";
    EXPECT_EQ(s.q.service.settings.parms[1], 1.0);
  }
  EXPECT_EQ(s.q.service.finishcalls, 0) << "a subject solve does not finish";
}

}  // namespace
}  // namespace omb
