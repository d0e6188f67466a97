// The noncentral chi-square distribution: a direct CDF by the Poisson mixture
// of central chi-squares, and a log-space engine (log tails, log density,
// quantiles) that integrates the density through the Bessel function I for
// large noncentralities.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kMinTolerance = 8.881784197001256e-16;
constexpr double kEvalTolerance = 5.551115123125785e-16;
// quantileP refuses any p above this.
constexpr double kMaxP = 0.9999999894632878;
constexpr double kEpsilon = 1.110223024625157e-16;

// Start index of the outward summation; false beyond the 32-bit range.
bool startindex(double x, double nu, double lambda, int32_t* k) {
  // Handled first because the index formula divides by the square root of lambda / 2.
  if (lambda == 0.0) {
    *k = 0;
    return true;
  }
  const double l2 = lambda / 2.0, x2 = x / 2.0, n2 = nu / 2.0;
  const double w = l2 / (n2 + l2), s = x2 / (n2 + l2);
  const double v = (1.0 + w) * 0.11111111111 / (n2 + l2);
  // A cube-root normal deviate of x, positive when x lies well below the mean, where lower Poisson
  // indices carry more of the sum.
  const double z = -1.2 * w * (prbpow(s, 0.333333) - 1.0 + v) / std::sqrt(v);
  // For lambda = 200 and z at most 1 the index is floor(100 / 1.05) = 95; z = 4 lowers it to
  // floor(100 / 1.2) = 83.
  const double index = std::floor(l2 / (1.0 + std::max(1.0, z) * 0.5 / std::sqrt(l2)));
  // The negated comparison also rejects a NaN index.
  if (!(index <= 2147483647.0)) return false;
  *k = static_cast<int32_t>(index);
  return true;
}

// Returns ln(e^a + e^b). The swap puts the larger term outside, so the exponent b - a is not
// positive and cannot overflow.
double logsum(double a, double b) {
  if (a < b) std::swap(a, b);
  return a + prblog1p(prbexp(b - a));
}

// ln I_mu(z) for mu > -1, through orders mu + 1 and mu + 2 when mu < 0.
double logbessel(double mu, double z) {
  PrbBesselI b;
  b.x = z;
  b.output_mode = 2;
  if (mu >= 0.0) {
    b.nu = mu;
    prbbesseli(&b);
    return b.result;
  }
  // Uses I_mu = I_(mu+2) + 2(mu + 1)/z I_(mu+1). With mu > -1 both terms are positive, so they can
  // be added in logarithms without cancellation.
  b.nu = mu + 2.0;
  prbbesseli(&b);
  const double l2 = b.result;
  b.nu = mu + 1.0;
  prbbesseli(&b);
  const double l1 = b.result + std::log(2.0 * (mu + 1.0) / z);
  return logsum(l2, l1);
}

// Log of the density at y without the factor 1/2: v of the kernel.
double logkernel(const PrbNcChiState* s, double y) {
  const double z = std::sqrt(s->lambda * y);
  const double d = s->sqrt_lambda - std::sqrt(y);
  return s->half_mu * std::log(y / s->lambda) - 0.5 * d * d + (logbessel(s->mu, z) - z);
}

// Computed once per record. Code that changes nu or lambda must clear moments_known, as
// prbncchirootstart does for its copy.
void moments(PrbNcChiState* s) {
  if (s->moments_known) return;
  s->mean = s->nu + s->lambda;
  s->sd = kSqrt2 * std::sqrt(s->nu + 2.0 * s->lambda);
  s->moments_known = 1;
}

void setkernel(PrbNcChiState* s) {
  s->mu = s->nu / 2.0 - 1.0;
  s->half_mu = s->mu / 2.0;
  s->sqrt_lambda = std::sqrt(s->lambda);
}

// Central chi-square log tails through the gamma engine.
int32_t centraltails(PrbNcChiState* s) {
  PrbGammaState g;
  g.operations = kPrbLogTails;
  g.x = s->x / 2.0;
  g.a = s->nu / 2.0;
  g.tolerance = s->tolerance;
  if (prbgammalog(&g) != 0) return 1;
  s->log_cdf = g.log_p;
  s->log_sf = g.log_q;
  s->log_density = g.log_density - kLn2;
  return 0;
}

// The logit search of a quantile in ln x, from `start`, with the record's
// bracketing factors; `tails` evaluates the record at s->x.
struct TailsCall {
  PrbNcChiState* s;
  int32_t (*tails)(PrbNcChiState*);
};

// The search works on the record through pointers: trials go into s->x, the evaluator refreshes
// the two log tails, and the quantile is left in s->x. Any x, log_cdf or log_sf held before the
// call is lost.
int32_t searchp(PrbNcChiState* s, double p, double start, int32_t (*tails)(PrbNcChiState*)) {
  s->x = start;
  TailsCall call{s, tails};
  LogitSecant search;
  search.x = &s->x;
  search.log_cdf = &s->log_cdf;
  search.log_sf = &s->log_sf;
  search.tails = [](void* c) {
    const TailsCall* call = static_cast<const TailsCall*>(c);
    return call->tails(call->s);
  };
  search.context = &call;
  search.factor_up = s->factor_up;
  search.factor_down = s->factor_down;
  search.logscale = 1;
  search.tolerance = kSqrtEps;
  search.x_tolerance = kSqrtEps;
  search.x_floor = s->x_floor;
  return logitsecant(p, search);
}

int32_t quantileP(PrbNcChiState* s) {
  const double nu = s->nu, lambda = s->lambda, p = s->p;
  if (anynan(nu, lambda, p) || !(nu > 1e-8) || nu > 2147483647.0 || lambda < 0.0 || !(p > 0.0) || p > kMaxP)
    return 1;
  // --- central start for the Patnaik degrees of freedom ---
  const double kappa = 1.0 + lambda / (nu + lambda);
  const double nu_star = (nu + lambda) / kappa;
  const double a = nu_star / 2.0;
  // as26222 returns a positive deviate for the smaller tail, so the sign is restored for p below
  // one half.
  double z = as26222(std::min(p, 1.0 - p));
  if (p < 0.5) z = -z;
  // Cube-root normal approximation to the gamma quantile of shape a. The result y is on the gamma
  // scale and is doubled when passed to the chi-square search.
  const double w = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double y = w > 0 ? a * w * w * w : 0.0;
  // When the cube is not positive, inverts the small-argument form P = y^a / Gamma(a + 1) instead.
  if (y <= 0.0) y = prbexp((prblgamma(a) + std::log(a * p)) / a);
  // The exponential can underflow to zero, and the search in ln x needs a positive start.
  if (!(y > 0.0)) y = a;
  PrbNcChiState central = *s;
  central.nu = nu_star;
  central.lambda = 0.0;
  central.factor_up = 1.5;
  central.factor_down = 0.7;
  double start;
  // Solves the cheap central problem first on a copy, leaving the caller's record untouched; its
  // quantile times kappa starts the noncentral search.
  if (searchp(&central, p, 2.0 * y, centraltails) == 0)
    start = kappa * central.x;
  else
    start = std::fabs(1.0 - 0.222222222222222 * kappa + std::sqrt(2.0 * kappa) * prbnorminv(p));
  // --- noncentral search ---
  s->factor_up = 1.5;
  s->factor_down = 0.7;
  return searchp(s, p, start, prbncchilogtails);
}

// The caller must put ln q into s->log_sf first, as quantileQ and prbncchirootstart do.
// Evaluations then overwrite that field, so it no longer holds the target afterwards.
int32_t rootsearch(PrbNcChiState* s, PrbRootCallback start) {
  PrbRoot root;
  root.kind = 2;
  root.support = 2;
  root.tolerance = kSqrtEps;
  root.value_tolerance = 1e-13;
  root.value = &s->log_sf;
  root.context = s;
  root.start_callback = start;
  root.eval_callback = prbncchirooteval;
  const int32_t status = prbquantroot(&root);
  s->x = status == 0 ? root.trial : missing();
  return status;
}

int32_t quantileQ(PrbNcChiState* s) {
  if (anynan(s->q, s->nu, s->lambda)) {
    s->x = missing();
    return 1;
  }
  s->log_sf = std::log(s->q);
  return rootsearch(s, s->lambda == 0.0 ? prbchirootstart : prbncchirootstart);
}

}  // namespace

// Since the Poisson weights w_j sum to 1, the CDF equals P_k plus the sum of w_j (P_j - P_k), with
// P_j the central CDF of shape n2 + j. Returns 0 on success, 1 for bad input or a failed start and
// -1 when 1000 passes do not converge; both outputs are missing on failure.
int32_t prbncchicdf(double x, double nu, double lambda, double* lower, double* upper) {
  *lower = missing();
  *upper = missing();
  if (anynan(x, nu, lambda) || x < 0.0 || nu <= 0.0 || lambda < 0.0) return 1;
  if (x == 0.0) {
    *lower = 0.0;
    *upper = 1.0;
    return 0;
  }
  int32_t k;
  if (!startindex(x, nu, lambda, &k)) return 1;
  const double x2 = x / 2.0, n2 = nu / 2.0, l2 = lambda / 2.0;
  double pk, qk, density;
  if (prbincgamma(x2, n2 + k, &pk, &qk, &density) != 0) return 1;
  if (lambda == 0.0) {
    *lower = pk;
    *upper = qk;
    return 0;
  }
  // --- start terms: the gamma density of shape n2 + k + 1 and the Poisson weight ---
  const double c = n2 + k;
  double g;
  // g is the logarithm of r_k = P_k - P_(k+1). For larger shapes Stirling's form is merged in, so
  // that big logarithms cancel on paper and not in rounding.
  if (c > 15.0)
    g = c * std::log(x2 / (c + 1.0)) + (c + 1.0 - x2) - 0.5 * std::log(c + 1.0) - kLnSqrt2Pi - prbstirling(c + 1.0);
  else
    g = c * std::log(x2) - x2 - prblgamma(c + 1.0);
  const double log_weight = k * std::log(l2) - l2 - prblgamma(k + 1.0);
  // If the leading product underflows, the recurrences would start from nothing, so the call fails
  // here.
  if (g + log_weight <= kExpUnderflow) return 1;

  // --- outward summation of w_j (P_j - P_k) ---
  const double r0 = prbexp(g), w0 = prbexp(log_weight);
  double r_f = r0, w_f = w0, d_f = 0.0;
  double r_b = r0, w_b = w0, d_b = 0.0;
  int32_t j_f = k, j_b = k;
  double sum = 0.0;
  for (int terms = 0;; ++terms) {
    if (terms >= 1000) return -1;
    double newest = 0.0;
    // Backward half. The weight must use j_b before the decrement: w_(j-1) = w_j j / l2. With k =
    // 2 it contributes j = 1 and then j = 0, after which only the forward half goes on.
    if (j_b > 0) {
      r_b = r_b * (n2 + j_b) / x2;  // r_(j-1)
      d_b += r_b;                   // P_(j-1) - P_k
      w_b = w_b * j_b / l2;
      --j_b;
      newest += w_b * d_b;
    }
    // The difference must take the old r_f before the next line advances it, because P_(j+1) = P_j
    // - r_j.
    d_f -= r_f;  // P_(j+1) - P_k
    r_f = r_f * x2 / (n2 + j_f + 1.0);
    w_f = w_f * l2 / (j_f + 1.0);
    ++j_f;
    newest += w_f * d_f;
    sum += newest;
    // The exact-zero test ends the loop when sum is still zero, which the strict relative test
    // could not do.
    if (std::fabs(newest) < kEpsilon * std::fabs(sum) || newest == 0.0) break;
  }
  const double p = std::min(1.0, std::max(0.0, pk + sum));
  *lower = p;
  *upper = 1.0 - p;
  return 0;
}

// Integrand in scaled form: the true density is the returned value times e^exponent, with the
// exponent shared through the integrator's record.
int32_t prbncchipdfkernel(double y, void* context, double* value) {
  PrbNcChiState* s = static_cast<PrbNcChiState*>(context);
  PrbQuad* q = s->quad;
  const double v = logkernel(s, y);
  if (isnanbits(v)) return 1;
  // Raises the shared exponent so the scaled value cannot exceed one half. For v = -700.3 the
  // exponent becomes -700 and the value 0.5 e^-0.3. Later, smaller values keep the raised
  // exponent.
  if (v > q->exponent) {
    const double e = std::floor(v) + 1.0;
    if (!(e >= -2147483646.0 && e <= 2147483646.0)) return 1;
    q->exponent = static_cast<int32_t>(e);
  }
  *value = 0.5 * prbexp(v - q->exponent);
  return 0;
}

// Same outward summation as prbncchicdf, but relative to the start term, so tails too small for a
// double still get logarithms. With lambda > 0 it does not set log_density.
int32_t prbncchilogseries(PrbNcChiState* s) {
  const double x = s->x, nu = s->nu, lambda = s->lambda;
  int32_t k;
  if (!startindex(x, nu, lambda, &k)) return 1;
  const double x2 = x / 2.0, n2 = nu / 2.0, l2 = lambda / 2.0;
  PrbGammaState g;
  g.operations = kPrbLogTails;
  g.x = x2;
  g.a = n2 + k;
  g.tolerance = s->tolerance;
  if (prbgammalog(&g) != 0) return 1;
  if (lambda == 0.0) {
    s->log_cdf = g.log_p;
    s->log_sf = g.log_q;
    s->log_density = g.log_density - kLn2;
    return 0;
  }
  // terms relative to w_k r_k, with r_k the gamma density of shape n2 + k + 1
  const double base = g.log_density + std::log(x2) - std::log(n2 + k) + k * std::log(l2) - l2 - prblgamma(k + 1.0);
  double r_f = 1.0, w_f = 1.0, d_f = 0.0, r_b = 1.0, w_b = 1.0, d_b = 0.0;
  int32_t j_f = k, j_b = k;
  double sum = 0.0;
  for (int terms = 0;; ++terms) {
    if (terms >= 999) return -1;
    double newest = 0.0;
    if (j_b > 0) {
      r_b = r_b * (n2 + j_b) / x2;
      d_b += r_b;
      w_b = w_b * j_b / l2;
      --j_b;
      newest += w_b * d_b;
    }
    d_f -= r_f;
    r_f = r_f * x2 / (n2 + j_f + 1.0);
    w_f = w_f * l2 / (j_f + 1.0);
    ++j_f;
    newest += w_f * d_f;
    // The backward quantities start at 1 and can grow fast when x is small. Giving up here makes
    // prbncchilogtails integrate instead.
    if (std::fabs(r_b) > kHuge || std::fabs(d_b) > kHuge || std::fabs(w_b) > kHuge) return 1;
    sum += newest;
    if (std::fabs(newest) < s->tolerance * std::fabs(sum) || newest == 0.0) break;
  }
  // add the deviation sum to the start term's tails in logarithms
  if (sum == 0.0) {
    s->log_cdf = g.log_p;
    s->log_sf = g.log_q;
    return 0;
  }
  const double log_dev = base + std::log(std::fabs(sum));
  // A positive deviation raises the CDF and lowers the upper tail by the same amount. The lowered
  // tail is found as 1 - ratio, so a ratio of 1 or more, or NaN, is refused before the logarithm.
  if (sum > 0) {
    s->log_cdf = logsum(g.log_p, log_dev);
    const double ratio = prbexp(log_dev - g.log_q);
    if (!(ratio < 1.0)) return 1;
    s->log_sf = g.log_q + prblog1p(-ratio);
  } else {
    s->log_sf = logsum(g.log_q, log_dev);
    const double ratio = prbexp(log_dev - g.log_p);
    if (!(ratio < 1.0)) return 1;
    s->log_cdf = g.log_p + prblog1p(-ratio);
  }
  return 0;
}

int32_t prbncchilogtails(PrbNcChiState* s) {
  const double x = s->x, nu = s->nu, lambda = s->lambda;
  if (anynan(x, nu, lambda) || !(x > 0.0) || nu < 1e-8 || lambda < 0.0) return 1;
  moments(s);
  s->tolerance = std::max(s->tolerance, kEvalTolerance);
  if (lambda == 0.0) return centraltails(s);
  // Square-root normal approximation that picks the tail to integrate. For nu = 10 and lambda =
  // 90, x = 70 gives about -2.4 and the lower tail, while x = 80 gives about -1.6 and the upper.
  const double v = (1.0 + lambda / (nu + lambda)) * 0.2222222222222222 / (nu + lambda);
  s->lower_tail = (std::sqrt(x / (nu + lambda)) - 1.0 + v) / std::sqrt(v) <= -2.0;
  // Any nonzero series status, non-convergence included, falls through to the integration.
  if (lambda <= 500.0 && prbncchilogseries(s) == 0) return 0;

  // --- integration of the density over the tail that is the smaller ---
  setkernel(s);
  PrbQuad quad;
  if (s->lower_tail) {
    quad.mapping = 3;
    quad.lower = 0.0;
    quad.upper = x;
    // The lower tail's mass gathers just under x, so the centre is put there.
    quad.centre = 0.999 * x;
  } else {
    quad.mapping = 2;
    quad.lower = x;
    quad.centre = std::max(x + 1.0, lambda);
  }
  quad.first_step = 1.0;
  quad.rule = 1;
  quad.halving_limit = 10;
  quad.tolerance = s->tolerance;
  quad.scaled = 1;
  quad.scale_base = 2.718281828459045;
  // Starts at the bottom of the range so that the first evaluated point sets the real scale.
  quad.exponent = -2147483647;
  quad.sum_exponent = -2147483647;
  quad.strict_ends = 1;
  quad.integrand = prbncchipdfkernel;
  quad.context = s;
  // The integrand reaches the exponent through this pointer to a local, which is cleared straight
  // after the call so it cannot dangle.
  s->quad = &quad;
  double integral;
  const int32_t status = prbintegrate(&quad, &integral);
  s->quad = nullptr;
  if (status != 0 || !(integral > 0.0)) return 1;
  // With base e the scale adds directly to the logarithm, which keeps tails far below the double
  // range.
  const double tail = std::log(integral) + quad.exponent;
  const double other = prblog1p(-prbexp(tail));
  if (s->lower_tail) {
    s->log_cdf = tail;
    s->log_sf = other;
  } else {
    s->log_sf = tail;
    s->log_cdf = other;
  }
  return 0;
}

int32_t prbncchirooteval(PrbRoot* root) {
  PrbNcChiState* s = static_cast<PrbNcChiState*>(root->context);
  s->x = root->trial;
  return prbncchilogtails(s);
}

int32_t prbchirootstart(PrbRoot* root) {
  PrbNcChiState* s = static_cast<PrbNcChiState*>(root->context);
  const double nu = s->nu;
  const double z = prbnorminv(s->q);
  // Cube-root approximation, with z subtracted because q is an upper tail. For nu = 10 and q =
  // 0.05, z = -1.645, w = 1.223 and the start is about 18.3.
  const double w = 1.0 - 0.2222222222222222 / nu - z * std::sqrt(0.2222222222222222 / nu);
  double x0 = w > 1e-8 ? nu * w * w * w : prbexp(std::log(s->q) / (nu / 2.0));
  if (!(x0 > 0.0)) x0 = nu;
  root->start = x0;
  s->factor_up = 1.5;
  s->factor_down = 0.7;
  // For very small nu the guess is rougher, so the bracket moves in wider steps.
  root->factor_up = nu < 0.5 ? 5.0 : 1.5;
  root->factor_down = nu < 0.5 ? 0.2 : 0.7;
  return 0;
}

int32_t prbncchirootstart(PrbRoot* root) {
  PrbNcChiState* s = static_cast<PrbNcChiState*>(root->context);
  const double kappa = 1.0 + s->lambda / (s->nu + s->lambda);
  // The inner search overwrites x and log_sf, so it runs on a copy; the outer record's log_sf
  // still holds its target.
  PrbNcChiState central = *s;
  central.nu = (s->nu + s->lambda) / kappa;
  central.lambda = 0.0;
  central.moments_known = 0;
  central.log_sf = std::log(s->q);
  double x0;
  if (rootsearch(&central, prbchirootstart) == 0) {
    x0 = kappa * central.x;
  } else {
    const double z = prbnorminv(s->q);
    x0 = std::fabs(z * std::sqrt(2.0 * kappa) + (1.0 - 0.222222222222222 * kappa));
  }
  root->start = x0;
  s->factor_up = root->factor_up = 1.5;
  s->factor_down = root->factor_down = 0.7;
  return 0;
}

// Runs the requested operations. A quantile request returns at once, P before Q, and ignores the
// tail and density bits.
int32_t prbncchilog(PrbNcChiState* s) {
  const uint32_t ops = s->operations;
  if (ops == 0 || ops > 15) return 1;
  s->tolerance = std::max(s->tolerance, kMinTolerance);
  // Depends on the tolerance already being raised above zero by the line before.
  s->x_floor = std::max(s->x_floor, kDblMin / s->tolerance);
  if (ops & kPrbQuantileP) return quantileP(s);
  if (ops & kPrbQuantileQ) return quantileQ(s);
  int32_t status = 0;
  if (ops & kPrbLogTails) status = prbncchilogtails(s);
  if (status == 0 && (ops & kPrbLogDensity)) {
    const double x = s->x, nu = s->nu, lambda = s->lambda;
    if (anynan(x, nu, lambda) || x < 0.0 || nu <= 0.0 || lambda < 0.0) return 1;
    if (lambda == 0.0) {
      double g;
      if (prbgammalpdf(x / 2.0, nu / 2.0, &g) != 0) return 1;
      // A missing density is passed on unchanged instead of being shifted by ln 2.
      s->log_density = ismissing(g) ? g : g - kLn2;
    } else {
      setkernel(s);
      s->log_density = logkernel(s, x) - kLn2;
    }
  }
  return status;
}

}  // namespace omb
