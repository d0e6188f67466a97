// The optimizers driven through a problem's evaluator table against a
// stand-in evaluator: linear least squares y = X b + e with three
// parameters, evaluated in the estimation engine's own terms (the objective
// the mean square SSE/N; the bordered matrix X'X, the border row half the
// gradient of SSE, -X'r, and SSE in the corner).  The stage's calls go
// through the table wrappers (bind, start, solve, the active rows, the
// covariance and the result matrix), for the built-in optimizer and the QUEM
// back end over the host's nonlinear-optimization service.
//
// Oracle: the normal equations X'X b = X'y solved in the test with plain
// matrix algebra (the adjugate of the 3 x 3 cross-product matrix), and the
// covariance that a back end hands to the statistics, the inverse of the
// Hessian block at the estimates, (X'X)^-1 (the statistics scale it by the
// mean square error).  The test names no routine of the estimation engine.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "hostrt.h"
#include "omb_frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"
#include "opt/opt.h"
#include "opt/opteval.h"
#include "opt/optwrap.h"
#include "optsvc.h"

namespace omb {
namespace {

constexpr int kObs = 12;
constexpr int kParms = 3;
constexpr int kPacked = kParms * (kParms + 1) / 2;             // the Hessian block
constexpr int kBordered = (kParms + 1) * (kParms + 2) / 2;     // with the border row and corner

int packed(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The data: an intercept and two regressors that are far from collinear, and
// a response with a deterministic disturbance.
struct Data {
  double x[kObs][kParms];
  double y[kObs];
  Data() {
    for (int i = 0; i < kObs; ++i) {
      const double t = i;
      x[i][0] = 1.0;
      x[i][1] = 0.5 * t - 2.0;
      x[i][2] = std::sin(1.3 * t) + 0.1 * t * t / kObs;
      y[i] = 2.0 + 0.75 * x[i][1] - 1.5 * x[i][2] + 0.2 * std::cos(2.7 * t + 0.4);
    }
  }
};

// The closed form: b = (X'X)^-1 X'y and (X'X)^-1 by the adjugate.
struct ClosedForm {
  double b[kParms];
  double inv[kParms][kParms];
  explicit ClosedForm(const Data& d) {
    double a[kParms][kParms] = {}, c[kParms] = {};
    for (int i = 0; i < kObs; ++i)
      for (int j = 0; j < kParms; ++j) {
        c[j] += d.x[i][j] * d.y[i];
        for (int k = 0; k < kParms; ++k) a[j][k] += d.x[i][j] * d.x[i][k];
      }
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    for (int r = 0; r < kParms; ++r)
      for (int s = 0; s < kParms; ++s) {
        // Cofactor of a[s][r] (the adjugate is the transposed cofactor matrix).
        const int r0 = s == 0 ? 1 : 0, r1 = s == 2 ? 1 : 2, c0 = r == 0 ? 1 : 0, c1 = r == 2 ? 1 : 2;
        const double minor = a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0];
        inv[r][s] = ((r + s) % 2 == 0 ? 1.0 : -1.0) * minor / det;
      }
    for (int r = 0; r < kParms; ++r) {
      b[r] = 0.0;
      for (int s = 0; s < kParms; ++s) b[r] += inv[r][s] * c[s];
    }
  }
};

// ---------------------------------------------------------------------------
// The stand-in evaluator
// ---------------------------------------------------------------------------

struct Standin {
  const Data* data = nullptr;
  double b[kParms] = {0, 0, 0};
  int puts = 0, objectives = 0, gradients = 0;
};
Standin* standin = nullptr;

double residual(int i) {
  double f = 0.0;
  for (int j = 0; j < kParms; ++j) f += standin->data->x[i][j] * standin->b[j];
  return standin->data->y[i] - f;
}

// The point goes where the engine keeps it: the sub-tasks' parameter slots
// (and through them the program's values).
void putparms(OmbThreadCtx* p, const double* v) {
  ++standin->puts;
  std::memcpy(standin->b, v, sizeof standin->b);
  fitputparmsn(p, kParms, v);
}

int32_t objective(OmbThreadCtx* p) {
  ++standin->objectives;
  FitThreadAcc& a = p->accs[0];
  double sse = 0.0;
  for (int i = 0; i < kObs; ++i) sse += residual(i) * residual(i);
  a.used = a.refused = kObs;
  a.objective = sse / kObs;
  return 0;
}

// The bordered matrix of the cross-products: X'X, the row -X'r, SSE.
int32_t finish(OmbThreadCtx* p) {
  FitThreadAcc& a = p->accs[0];
  std::fill(a.pmat, a.pmat + kBordered, 0.0);
  for (int i = 0; i < kObs; ++i) {
    const double* xi = standin->data->x[i];
    const double r = residual(i);
    for (int j = 0; j < kParms; ++j) {
      for (int k = 0; k <= j; ++k) a.pmat[packed(j, k)] += xi[j] * xi[k];
      a.pmat[packed(kParms, j)] -= xi[j] * r;
    }
    a.pmat[packed(kParms, kParms)] += r * r;
  }
  return 0;
}

int32_t gradient(OmbThreadCtx* p) {
  ++standin->gradients;
  objective(p);
  return finish(p);
}

void noterms(OmbThreadCtx*, double*) {}
void nokeep(OmbThreadCtx*, const double*) {}
int32_t none(OmbThreadCtx*) { return 0; }
int32_t novariancemodel(OmbThreadCtx*) { return -1; }
int64_t refnused(const FitThreadAcc* acc) { return acc->refused; }
void parmdf(OmbThreadCtx*, FitProblem*, uint32_t) {}

constexpr OptEvaluator kStandin{
    .putparms = putparms,
    .objective = objective,
    .objfinish = finish,
    .gradient = gradient,
    .addgrad = noterms,
    .gethess = nokeep,
    .finalcov = none,
    .restrictions = none,
    .objpass = novariancemodel,
    .xpxborder = novariancemodel,
    .refnused = refnused,
    .parmdf = parmdf,
};

// ---------------------------------------------------------------------------
// A least-squares problem with its context, one worker and one sub-task
// ---------------------------------------------------------------------------

struct Problem {
  Data data;
  Standin eval;
  int64_t errorflag = 0;
  OmbRunOptions run{};
  OmbMethodOptions method{};
  OmbInstance inst{};
  ZvSibling quem{};
  OmbModel model{};
  OmbThreadCtx ctx{};
  FitThreadAcc acc{};
  OmbSubTask sub{};
  FitParmRec recs[kParms]{};
  double values[kParms] = {};
  FitParmSlot slots[kParms]{};
  std::vector<double> pmat = std::vector<double>(kBordered, 0.0);
  char status[kParms + 2] = "111";
  OptPool* pool = optpoolnew();
  OptMethods builtin{};

  explicit Problem(int32_t optimizer) {
    standin = &eval;
    eval.data = &data;
    ombsethost(ombhost::hosttable());
    ombhost::buildquemservice(&quem);
    // the service begins with the handle's words, as the instance keeps it
    inst.zvquem = reinterpret_cast<OptQuemHandle*>(&quem);
    run.errorflag = &errorflag;
    run.singulartol = 1e-12;
    model.runopts = &run;
    model.methodopts = &method;
    model.instance = &inst;
    method.optmethod = 'G';
    method.maxiter = 100;
    method.maxsubit = 30;
    method.convcrit = 1e-9;
    method.optimizer = optimizer;
    ctx.model = &model;
    ctx.opteval = &kStandin;  // no statistics or random effects are called
    ctx.accs = &acc;
    ctx.subtasks = &sub;
    ctx.subcount = 1;
    sub.ctx = &ctx;
    sub.curslot = &sub.slots[0];
    sub.slots[0].parms = slots;
    acc.ctx = &ctx;
    acc.pmat = pmat.data();
    acc.status = status;
    ctx.phsize = kBordered * 8;
    FitProblem& p = ctx.problems[kProbMain];
    p.nparms = kParms;
    p.parms.count = kParms;
    p.parmrecs = recs;
    // The start: far from the estimates in every coordinate.
    for (int k = 0; k < kParms; ++k) {
      values[k] = 10.0 * (k + 1);
      recs[k].valueaddr = &values[k];
      slots[k].addr = &values[k];
      slots[k].kept = values[k];
    }
    ctx.curproblem = &p;
    ctx.problems[kProbFull] = p;
    if (optimizer == kOptBuiltin) {
      optfilltable(&builtin, kOptBuiltin, kOptTableMain);
      builtin.record = optbiopencore(pool, kParms, 0, 0, &method, &run, &ctx, 0.0);
      ctx.opt = &builtin;
    } else {
      OptTableSpec spec{};
      spec.optimizer = optimizer;
      spec.pool = pool;
      spec.block = &ctx.problems[kProbFull];
      spec.open = optquemopen;
      ctx.opt = fitopttable(&ctx, spec);
    }
  }
  ~Problem() {
    if (ctx.opt != nullptr && optslotfilled(ctx.opt, 37)) ctx.opt->close(ctx.opt);
    if (ctx.optpool != nullptr) optpooldel(static_cast<OptPool*>(ctx.optpool));
    optpooldel(pool);
    standin = nullptr;
  }
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;

  // A stage's calls: bind, the start point, the solve; the estimates as the
  // stage reads them from its parameter records.
  int32_t solve() {
    fitoptbind(&ctx);
    fitoptstart(&ctx, nullptr, slots, kParms);
    fitoptsetstart(&ctx);
    return fitoptsolve(&ctx);
  }
  // The stage's results: the active rows, their multipliers and the
  // covariance export into worker 0's matrix; then the result matrix (a
  // back end may evaluate again to make it, so the stage copies it over
  // worker 0's matrix afterwards).
  void covariance() {
    fitoptactmat(&ctx, 1);
    fitoptfactor(&ctx);
    fitoptcovar(&ctx);
  }
};

struct Case {
  const char* name;
  int32_t optimizer;
  double tol;  // relative accuracy of the estimates the back end's tests allow
};
const Case kCases[] = {
    {"built-in", kOptBuiltin, 1e-10},
    {"QUEM", kOptQuem, 1e-5},
};

TEST(OptEvaluator, EstimatesAndCovarianceOfLeastSquaresAreTheClosedForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Problem pr(c.optimizer);
    ASSERT_NE(pr.ctx.opt, nullptr);
    ASSERT_NE(pr.ctx.opt->record, nullptr);
    const ClosedForm cf(pr.data);
    ASSERT_EQ(pr.solve(), 0);
    EXPECT_EQ(pr.errorflag, 0);
    EXPECT_GT(pr.eval.objectives, 0);
    EXPECT_GT(pr.eval.puts, 0);
    for (int k = 0; k < kParms; ++k) {
      SCOPED_TRACE(k);
      // The stage's record of the estimate, and the point the engine holds.
      EXPECT_NEAR(pr.recs[k].start, cf.b[k], c.tol * (1.0 + std::fabs(cf.b[k])));
      EXPECT_NEAR(pr.values[k], cf.b[k], c.tol * (1.0 + std::fabs(cf.b[k])));
    }
    pr.covariance();
    const std::vector<double> exported(pr.pmat.begin(), pr.pmat.begin() + kPacked);
    const double* cov = fitoptmatrix(&pr.ctx);
    ASSERT_NE(cov, nullptr);
    const double tol = 1e-9 * std::fabs(cf.inv[0][0]);
    for (int j = 0; j < kParms; ++j)
      for (int k = 0; k <= j; ++k) {
        SCOPED_TRACE(::testing::Message() << "(" << j << ", " << k << ")");
        EXPECT_NEAR(exported[size_t(packed(j, k))], cf.inv[j][k], tol);
        EXPECT_NEAR(cov[packed(j, k)], cf.inv[j][k], tol);
      }
  }
}

}  // namespace
}  // namespace omb
