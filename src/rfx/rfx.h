// Random effects: the marginal likelihood of a model whose equations hold
// normal random effects, integrated subject by subject over an adaptive
// Gauss-Hermite product grid placed at each subject's mode.
#pragma once

#include <cstdint>
#include <vector>

namespace omb {

// ---------------------------------------------------------------------------
// Quadrature grid (rfxgrid.cpp)
// ---------------------------------------------------------------------------

// The one-dimensional Gauss-Hermite rule for exp(-x^2) and the size of its
// q-fold product.  A point's linear index k encodes one node index per random
// effect in mixed radix m, the first random effect the least significant.
struct RfxQuadGrid {
  int32_t m = 1;               // nodes per dimension
  int32_t q = 0;               // random effects
  std::vector<double> logw;    // log weight of each node; -DBL_MAX for a weight of exactly 0
  std::vector<double> nodes;   // ascending
  int32_t total = 0;           // m^q points
};

int32_t rfxgridnew(RfxQuadGrid* grid, int32_t m, int32_t q);
int32_t rfxnpoints(const RfxQuadGrid* grid);
void rfxpointnodes(const RfxQuadGrid* grid, int32_t k, double* out);
double rfxpointlogw(const RfxQuadGrid* grid, int32_t k);

// ---------------------------------------------------------------------------
// One subject's marginal likelihood (rfxsubject.cpp)
// ---------------------------------------------------------------------------

// The conditional model of one subject: at random effects b (q doubles) it
// writes the subject's scaled residuals rho (nres doubles: each residual over
// the square root of its equation's scale value over its weight) and kappa,
// the sum over those residuals of 0.5 log(2 pi s / w); the conditional negative
// log-likelihood is then 0.5 rho'rho + kappa.  Returns 0, or a nonzero status
// (a missing value, a failed evaluation).
class RfxSubjectModel;

// Derivatives of a subject's conditional negative log-likelihood
// C(b, theta) = 0.5 rho'rho + kappa in its q random effects b and the n
// stage parameters theta, at one b.  Full storage, row-major, the random
// effects' indices first: bb(a, c) at a q + c, bth(a, j) at a n + j,
// bbb(a, c, d) at (a q + c) q + d, bbth(a, c, j) at (a q + c) n + j.
struct RfxCondDerivs {
  double value = 0.0;
  std::vector<double> b;     // q
  std::vector<double> th;    // n
  std::vector<double> bb;    // q x q
  std::vector<double> bth;   // q x n
  std::vector<double> bbb;   // q x q x q
  std::vector<double> bbth;  // q x q x n
};

class RfxSubjectModel {
 public:
  virtual ~RfxSubjectModel() = default;
  virtual int32_t nres() const = 0;
  virtual int32_t eval(const double* b, double* rho, double* kappa) = 0;
  // The stage parameters the model differentiates in, or -1 when it gives
  // no analytic derivatives (the quadrature then differentiates the
  // residuals numerically and no gradient in theta is formed).
  virtual int32_t nparms() const { return -1; }
  // C and its derivatives at b up to `order`: 0 the value; 1 also b and th;
  // 2 also bb and bth; 3 also bbb and bbth (vectors resized here).
  // Returns 0 or a nonzero status as eval does.
  virtual int32_t derivs(const double* /*b*/, int32_t /*order*/, RfxCondDerivs* /*out*/) { return 1; }
};

// The inner problem of one subject as a mode search sees it:
// f(b) = C(b) + 0.5 b' Sigma^-1 b with its gradient and Hessian.
class RfxInnerProblem {
 public:
  virtual ~RfxInnerProblem() = default;
  virtual int32_t q() const = 0;
  // f at b (q doubles), its gradient (q doubles) and its packed Hessian
  // (q(q+1)/2 doubles, lower triangle by rows).  Returns 0 or a status.
  virtual int32_t evaluate(const double* b, double* f, double* grad, double* hess) = 0;
};

// A search for the mode of a subject's inner problem other than the
// built-in Newton steps (the inner optimizer of EBESOPT).  mu: on entry the
// start, on return the mode.  Returns 0, or a nonzero status when no mode
// was found.
class RfxModeSearch {
 public:
  virtual ~RfxModeSearch() = default;
  virtual int32_t search(RfxInnerProblem& inner, double* mu) = 0;
};

// Steps of the numerical differences in the effects (RfxPlacement).
inline constexpr double kRfxDiffStep = 1e-3;
inline constexpr double kRfxPathDiffStep = 1e-2;

// How a subject's grid is placed.
struct RfxPlacement {
  bool zerocentre = false;   // centre every grid at 0 (no mode search)
  bool gaussnewton = false;  // the inner Hessian without its second-order terms
  RfxModeSearch* search = nullptr;  // the mode by this search instead of Newton steps
  // The step of the numerical differences in the effects, relative to
  // max(1, |b|).  An integrated path (a program with differential
  // equations) carries the integrator's noise, which second differences
  // over kRfxPathDiffStep take up 100 times less in the inner Hessian than
  // over the default, at a truncation of order 1e-5 of its second-order
  // terms: the Laplace rule, whose value rests on that Hessian, takes it.
  double diffstep = kRfxDiffStep;
  // A Newton step that no longer moves the mode search's point ends the
  // search there (an integrated path's noise can leave a gradient that no
  // step length lowers the inner objective along).
  bool settlestill = false;
};

// Status codes of the subject quadrature (besides the model's own).
enum : int32_t {
  kRfxMissing = -1,          // a missing value in the covariance or the inner matrix
  kRfxNotPd = 5,             // a covariance or 2 H^-1 not positive definite
  kRfxNewtonNan = 20,        // a Newton step of the mode search is not a number
  kRfxNewtonLimit = 21,      // the mode search did not settle in its step limit
  kRfxNoMass = 22,           // every grid point has zero likelihood
  kRfxInnerFailed = 23,      // the inner optimizer found no mode
};

// Messages of a covariance of the random effects that the quadrature cannot
// use: kRfxMissing and kRfxNotPd.
inline constexpr uint32_t kMsgRfxCovMissing = 0x863fcc80u;
inline constexpr uint32_t kMsgRfxCovNotPd = 0x863fcc81u;

// Negative marginal log-likelihood of one subject:
//   -log integral p(y | b) N(b; 0, Sigma) db
// by the product rule of `grid` centred at the mode mu of the inner problem
// 0.5 rho'rho + kappa + 0.5 b' Sigma^-1 b and shaped by L L' = 2 H^-1, H the
// inner Hessian at the mode.  sigma: packed lower triangle (row by row) of
// Sigma, q(q+1)/2 doubles, not modified.  mu: on entry the start of the mode
// search (q doubles), on return the mode.  negll: the result.  Returns 0 or a
// status above; on failure negll is not written.  Reentrant.
int32_t rfxquadsubject(const RfxQuadGrid& grid, const double* sigma, RfxSubjectModel& model,
                       const RfxPlacement& place, double* mu, double* negll);

// The same negative marginal log-likelihood from the model's analytic
// derivatives (model.nparms() == n >= 0), with its gradient in the n stage
// parameters.  dsigma: n blocks of q(q+1)/2 doubles, packed dSigma/dtheta_j
// (null when Sigma does not depend on theta).  grad: n doubles, or null for
// the value alone.  The gradient is that of this rule's value itself: the
// mode moves with theta (implicit function), and so does the grid's shape,
// through the third derivatives of C in b.  Other arguments, statuses and
// reentrancy as rfxquadsubject; place.gaussnewton is not supported here.
int32_t rfxsubjectgrad(const RfxQuadGrid& grid, const double* sigma, const double* dsigma, RfxSubjectModel& model,
                       const RfxPlacement& place, double* mu, double* negll, double* grad);

// The zero element callback of the derivative-tensor accumulations: 0.0.
double rfxzero();

// ---------------------------------------------------------------------------
// Derivative tensors of the scaled residuals (rfxtensor.cpp)
// ---------------------------------------------------------------------------

// One observation's values of the inner equations' residuals E and scale
// values s with their derivatives, dense: V is the q random effects then
// the n stage parameters (nv = q + n); k 0 the residual, 1 the scale (all
// zero for an equation without one).  d1 (k, e, x) at (k neq + e) nv + x;
// d2 (k, e, a, x) at ((k neq + e) q + a) nv + x; d3 (k, e, a, b, x) at
// (((k neq + e) q + a) q + b) nv + x, a and b random effects.
struct RfxObsDerivs {
  int32_t neq = 0, q = 0, n = 0;
  const double* res = nullptr;    // neq
  const double* scale = nullptr;  // neq, or null: every s is 1
  const double* d1 = nullptr;
  const double* d2 = nullptr;
  const double* d3 = nullptr;
};

// The scaled residuals r = E / sqrt(s) of one observation and their
// derivatives: rv (e, x) = dr/dx at e nv + x; rav (e, a, x) = d2r/da dx at
// (e q + a) nv + x; tensor1 (e, a, b, p) = d3r/da db dp over random effects
// p at ((e q + a) q + b) q + p; tensor2 the same with p a stage parameter
// (last dimension n).
struct RfxTensorTerms {
  int32_t neq = 0, q = 0, n = 0, nv = 0;
  std::vector<double> r, scale, rv, rav, tensor1, tensor2;
  double logscale = 0.0;  // the sum of log s
};

// The subject sums of the terms: r, ra (e q + a), rth (e n + j), rab (e t +
// packed (a, b)), rath ((e q + a) n + j), both tensors, the residual-weighted
// second-derivative blocks (packed q), the weighted cross-products of x =
// (the first derivatives in the random effects, equation by equation, then
// the residuals), packed, and the sum of log s.
struct RfxTensorSums {
  std::vector<double> r, ra, rth, rab, rath, tensor1, tensor2, weighted, cross;
  double logscale = 0.0;
};

// The accumulation context: output (E x Q x Q x P, element (e, a, b, p) at
// ((e Q + a) Q + b) P + p) and what the element callbacks read.
struct RfxTensorCtx {
  double* out;
  int32_t E, Q, P;
  const void* data;
};
using RfxTensorFn = double (*)(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t b, int32_t p);

// For every e < E, a < Q, b < Q, p < P in that nesting order adds
// f1 f5 f3 + (f4 f3 + f6 f1) f2 to element (e, a, b, p); nothing for E < 1.
void rfxtensor4(RfxTensorCtx* c, RfxTensorFn f1, RfxTensorFn f2, RfxTensorFn f3, RfxTensorFn f4, RfxTensorFn f5,
                RfxTensorFn f6);
// The terms of one observation.  Returns 0, or kRfxMissing for a scale
// value that is not positive or a residual that is not finite.
int32_t rfxtensorterms(const RfxObsDerivs& d, RfxTensorTerms* out);
// Adds one observation's terms to the subject sums (sized on first use),
// the cross-products with the observation's weight.  Returns as
// rfxtensorterms; nothing is added on failure.
int32_t rfxtensorobs(const RfxObsDerivs& d, double weight, RfxTensorSums* sums);

// Newton steps of the mode search stop when every component is below this.
inline constexpr double kRfxNewtonTol = 1e-8;
inline constexpr int32_t kRfxNewtonMaxSteps = 200;

}  // namespace omb
