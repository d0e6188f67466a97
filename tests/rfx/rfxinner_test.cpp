// The inner optimizer of EBESOPT: a subject's mode found by the built-in
// optimizer's inner table, which evaluates the subject through rfxinnerobj,
// against the mode of the Newton steps (the second method), and the subject's
// marginal likelihood placed at either.
//
// The test subject: y_i = exp(b_1 + b_2 x_i + 0.3) + e_i, e_i ~ N(0, 0.25),
// with two random effects (an intercept and a slope) and a covariance with
// correlation, so that the inner problem is neither quadratic nor separable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"
#include "opt/opt.h"
#include "rfx/rfx.h"
#include "rfx/rfxrecord.h"
#include "frame/frame.h"
#include "hostrt.h"

namespace omb {
namespace {

class ExpModel : public RfxSubjectModel {
 public:
  int32_t nres() const override { return int32_t(x_.size()); }
  int32_t eval(const double* b, double* rho, double* kappa) override {
    ++calls;
    *kappa = 0.0;
    for (size_t i = 0; i < x_.size(); ++i) {
      const double m = std::exp(b[0] + b[1] * x_[i] + 0.3);
      rho[i] = (y_[i] - m) / 0.5;
      *kappa += 0.5 * std::log(2 * std::acos(-1.0) * 0.25);
    }
    return 0;
  }
  int64_t calls = 0;

 private:
  std::vector<double> x_{0.1, 0.4, 0.9, 1.3, 1.7, 2.2}, y_{1.2, 2.6, 2.2, 4.4, 5.1, 8.9};
};

// One estimating model with one thread context of one sub-task, its
// random-effects record and work area, and the work area's inner table of
// the built-in back end.
struct InnerFixture {
  static constexpr int32_t kQ = 2;
  int64_t errorflag = 0;
  uint32_t mode = 1;  // estimating: a sub-task's index is its task id
  OmbRunOptions run{};
  OmbMethodOptions method{};
  OmbTaskLayout layout{};
  OmbModel model{};
  OmbThreadCtx ctx{};
  OmbSubTask sub{};
  RfxRecord rec{};
  RfxWork work{};
  double effects[kQ] = {};
  double best[kQ] = {};
  double* slots[kQ] = {&effects[0], &effects[1]};
  double subjmat[(kQ + 1) * (kQ + 2) / 2] = {};
  OptPool* pool = optpoolnew();
  OptMethods* table = nullptr;

  InnerFixture() {
    ombsethost(ombhost::hosttable());
    run.errorflag = &errorflag;
    run.runmode = &mode;
    run.singulartol = 1e-12;
    method.optimizer = kOptBuiltin;
    method.optmethod = 'M';
    method.maxiter = 500;
    method.maxsubit = 30;
    method.convcrit = 1e-3;  // the inner optimizer keeps its own criterion
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    model.ctxs = &ctx;
    ctx.model = &model;
    ctx.subtasks = &sub;
    ctx.subcount = 1;
    ctx.rfx = &rec;
    ctx.optrfx = rfxoptcalls();  // as the stage's set-up hangs it
    sub.ctx = &ctx;
    rec.q = kQ;
    rec.t = kQ * (kQ + 1) / 2;
    rec.works = &work;
    rec.nworks = 1;
    work.rec = &rec;
    work.head.rfx = &rec;
    work.head.sub = &sub;
    work.head.q = kQ;
    work.head.reslots = slots;
    work.head.subjmat = subjmat;
    work.effects = effects;
    work.best = best;
    OptTableSpec spec{};
    spec.optimizer = kOptBuiltin;
    spec.pool = pool;
    table = fitrfxopttables(&ctx, spec, 1);
  }
  ~InnerFixture() {
    optpooldel(static_cast<OptPool*>(ctx.optpool));
    optpooldel(pool);
  }
  InnerFixture(const InnerFixture&) = delete;
  InnerFixture& operator=(const InnerFixture&) = delete;
};

class TableSearch : public RfxModeSearch {
 public:
  explicit TableSearch(InnerFixture& f) : f_(f) {}
  int32_t search(RfxInnerProblem& inner, double* mu) override {
    const int32_t s = rfxinnersearch(&f_.ctx, &f_.work, inner, 6, mu);
    found = f_.work.hasbest;
    return s;
  }
  int32_t found = 0;

 private:
  InnerFixture& f_;
};

TEST(RfxInner, TheInnerOptimizerFindsTheNewtonMode) {
  RfxQuadGrid grid;
  ASSERT_EQ(rfxgridnew(&grid, 5, 2), 0);
  const double sigma[3] = {0.4, 0.1, 0.2};
  struct Case {
    const char* name;
    double start[2];
  };
  const Case cases[] = {{"from zero", {0.0, 0.0}}, {"from afar", {1.5, -1.0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpModel model;
    RfxPlacement newton;
    double mu_newton[2] = {c.start[0], c.start[1]}, ll_newton = 0.0;
    ASSERT_EQ(rfxquadsubject(grid, sigma, model, newton, mu_newton, &ll_newton), 0);

    InnerFixture f;
    ASSERT_NE(f.table, nullptr);
    ASSERT_EQ(f.work.head.inner, f.table);
    TableSearch search(f);
    RfxPlacement inner;
    inner.search = &search;
    double mu_inner[2] = {c.start[0], c.start[1]}, ll_inner = 0.0;
    const int64_t before = model.calls;
    ASSERT_EQ(rfxquadsubject(grid, sigma, model, inner, mu_inner, &ll_inner), 0);
    // the optimizer ran and evaluated the subject through the table
    EXPECT_EQ(search.found, 1);
    EXPECT_GT(model.calls, before);
    EXPECT_EQ(f.errorflag, 0);
    for (int a = 0; a < 2; ++a) EXPECT_NEAR(mu_inner[a], mu_newton[a], 1e-6) << a;
    EXPECT_NEAR(ll_inner, ll_newton, 1e-10 * std::fabs(ll_newton));
    // the mode is not the start
    EXPECT_GT(std::fabs(mu_newton[0] - c.start[0]) + std::fabs(mu_newton[1] - c.start[1]), 0.05);
  }
}

// The objective callback writes the bordered inner matrix: Hessian, gradient
// and value of the search's inner problem at the point, and keeps the lowest
// point; without a search on the work area it fails.
TEST(RfxInner, TheCallbackBordersTheInnerProblem) {
  class Quadratic : public RfxInnerProblem {
   public:
    int32_t q() const override { return 2; }
    int32_t evaluate(const double* b, double* f, double* grad, double* hess) override {
      // f = (b0 - 1)^2 + b0 b1 + 2 b1^2
      *f = (b[0] - 1) * (b[0] - 1) + b[0] * b[1] + 2 * b[1] * b[1];
      grad[0] = 2 * (b[0] - 1) + b[1];
      grad[1] = b[0] + 4 * b[1];
      hess[0] = 2;
      hess[1] = 1;
      hess[2] = 4;
      return 0;
    }
  };
  InnerFixture f;
  const double at[2] = {0.5, -0.25};
  EXPECT_NE(rfxinnerobj(&f.model, 0, at), 0);
  Quadratic problem;
  f.work.inner = &problem;
  f.work.bestf = HUGE_VAL;
  ASSERT_EQ(rfxinnerobj(&f.model, 0, at), 0);
  const double want[6] = {2, 1, 4, 2 * (0.5 - 1) - 0.25, 0.5 - 1.0, 0.25 - 0.125 + 0.125};
  for (int e = 0; e < 6; ++e) EXPECT_DOUBLE_EQ(f.subjmat[e], want[e]) << e;
  EXPECT_EQ(f.effects[0], 0.5);
  EXPECT_EQ(f.effects[1], -0.25);
  const double worse[2] = {3.0, 3.0};
  ASSERT_EQ(rfxinnerobj(&f.model, 0, worse), 0);
  EXPECT_EQ(f.best[0], 0.5);
  EXPECT_EQ(f.best[1], -0.25);
  EXPECT_DOUBLE_EQ(f.work.bestf, want[5]);
}

}  // namespace
}  // namespace omb
