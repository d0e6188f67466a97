// The noncentral t distribution in log space: log tails by integrating the
// normal tail against the gamma density of the chi-square mixing variable,
// the log density, and the quantiles of a lower- or upper-tail probability.
#include <algorithm>
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

// Four times 2^-52; prbntlog raises a smaller tolerance to this.
constexpr double kMinTolerance = 8.881784197001256e-16;
// About 1.05e-8 short of 1; quantileP refuses a p above it.
constexpr double kMaxP = 0.9999999894632878;

// Fills mean and sd once per state: a caller that changes nu or delta must clear moments_known, or
// the old values stay. Both are missing unless nu exceeds 2 by about 1e-8, since the variance is
// infinite at 2.
void moments(PrbNtState* s) {
  if (s->moments_known) return;
  const double nu = s->nu, delta = s->delta;
  const double half = nu / 2.0;
  if (nu > 2.000000010536712) {
    if (delta == 0.0) {
      s->mean = 0.0;
      s->sd = std::sqrt(half / (half - 1.0));
    } else {
      s->mean = delta * prbexp(0.5 * std::log(half) + prblgamma(half - 0.5) - prblgamma(half));
      const double variance = half / (half - 1.0) * (1.0 + delta * delta) - s->mean * s->mean;
      // The two terms can nearly cancel. A tiny or negative difference becomes missing, and
      // prbntlogtails then uses a first step of 1.
      s->sd = variance < 1.110223024625157e-16 ? missing() : std::sqrt(variance);
    }
  } else {
    s->mean = missing();
    s->sd = missing();
  }
  s->moments_known = 1;
}

// Normal approximation of the three results.
int32_t normalapprox(PrbNtState* s) {
  // With t = 3, delta = 1, nu = 4.5 the root is sqrt(9 / 9 + 1), so z = 2 / 1.414 = 1.414.
  const double z = (s->t - s->delta) / std::sqrt(s->t * s->t / (2.0 * s->nu) + 1.0);
  return prbnormlogs(z, &s->log_cdf, &s->log_sf, &s->log_density);
}

// Start of the quantile: the normal deviate z corrected by the asymptotic
// expansion in 1/nu.
double expansionstart(double z, double nu, double delta) {
  // For z = 2, delta = 0, nu = 10 this gives 2 + 0.25 + 0.0306 = 2.2806. The result can have the
  // wrong sign for the quantile, which the callers check.
  const double z2 = z * z, d2 = delta * delta;
  return z + delta + ((z2 + 1.0 + d2) * z + (2.0 * z2 + 1.0) * delta) / (4.0 * nu) +
         (((6.0 * z2 + 24.0 - 3.0 * d2) * d2 + 16.0 * z2 + 3.0 + 5.0 * z2 * z2) * z +
          (36.0 * z2 + 3.0 + 12.0 * z2 * z2 - 4.0 * (z2 - 1.0) * d2) * delta) /
             (96.0 * nu * nu);
}

struct PdfContext {
  PrbQuad* quad;
  double u, delta, half_nu, constant;
};

// Density integrand at y, half the chi-square variable, divided by e^exponent. The power of y is
// half a unit above the one in prbntlogkernel because differentiating u sqrt(y) by t brings out a
// factor sqrt(y).
int32_t pdfkernel(double y, void* context, double* value) {
  PdfContext* c = static_cast<PdfContext*>(context);
  const double shift = c->u * std::sqrt(y) - c->delta;
  const double v = (c->half_nu - 0.5) * std::log(y) - y - c->constant - 0.5 * shift * shift;
  PrbQuad* q = c->quad;
  if (v > q->exponent) {
    // The range test comes before the cast, which is undefined for a value outside int32_t. A v of
    // 12.7 then sets the exponent to 12 and yields e^0.7.
    if (!(v >= -2147483647.0 && v <= 2147483647.0)) return 1;
    q->exponent = static_cast<int32_t>(v);
  }
  if (v - q->exponent > kExpOverflow) {
    q->failed = 1;
    return 1;
  }
  *value = prbexp(v - q->exponent);
  return 0;
}

int32_t quantileP(PrbNtState* s) {
  const double p = s->p, nu = s->nu, delta = s->delta;
  if (anynan(p, nu, delta) || nu < kSqrtEps || !(p > 0.0) || p > kMaxP) return 1;
  const double x0 = expansionstart(prbnorminv(p), nu, delta);
  // P(T <= 0) is the normal CDF at -delta, so this test gives the sign of the quantile. The start
  // must have that sign, as multiplying by positive factors cannot cross 0. For a negative t, 0.7
  // moves it up and 1.5 down, hence the exchanged factors.
  if (prbnormcdf(-delta) <= p) {
    s->factor_up = 1.5;
    s->factor_down = 0.7;
    s->t = x0 > 0 ? x0 : 1.0;
  } else {
    s->factor_up = 0.7;
    s->factor_down = 1.5;
    s->t = x0 < 0 ? x0 : -1.0;
  }
  // The search works directly on s: it writes each trial into s->t and reads the logs that
  // prbntlogtails stores, which relies on prbntlogtails restoring t after a reflection.
  LogitSecant search;
  search.x = &s->t;
  search.log_cdf = &s->log_cdf;
  search.log_sf = &s->log_sf;
  search.tails = [](void* c) { return prbntlogtails(static_cast<PrbNtState*>(c)); };
  search.context = s;
  search.factor_up = s->factor_up;
  search.factor_down = s->factor_down;
  search.steptest = 1;
  search.tolerance = s->tolerance;
  search.x_tolerance = s->x_tolerance;
  search.x_floor = s->x_floor;
  return logitsecant(p, search);
}

int32_t quantileQ(PrbNtState* s) {
  if (anynan(s->q, s->nu, s->delta)) {
    s->t = missing();
    return 1;
  }
  // prbquantroot takes its target from this field before the first evaluation; every evaluation
  // then overwrites it.
  s->log_sf = std::log(s->q);
  PrbRoot root;
  root.kind = 2;
  root.support = 1;
  root.tolerance = s->x_tolerance;
  root.value_tolerance = 1e-13;
  root.value = &s->log_sf;
  // Negative starts must pass the root finder's test against the floor.
  root.floor = -kDblMax;
  root.context = s;
  root.start_callback = prbntrootstart;
  root.eval_callback = prbntrooteval;
  const int32_t status = prbquantroot(&root);
  s->t = status == 0 ? root.trial : missing();
  return status;
}

}  // namespace

// T <= t means that a standard normal is at most u sqrt(y) - delta, with y gamma distributed of
// shape nu/2. For nu = 8, t = 2, u is 1, and y = 4 gives 2 - delta. Like pdfkernel it scales by a
// rising exponent.
int32_t prbntlogkernel(double y, void* context, double* value) {
  PrbNtState* s = static_cast<PrbNtState*>(context);
  double lc, ls, ld;
  prbnormlogs(s->u * std::sqrt(y) - s->delta, &lc, &ls, &ld);
  const double v = (s->lower_tail ? lc : ls) + s->half_nu_minus_one * std::log(y) - y - s->lgamma_half_nu;
  PrbQuad* q = s->quad;
  if (v > q->exponent) {
    if (!(v >= -2147483647.0 && v <= 2147483647.0)) return 1;
    q->exponent = static_cast<int32_t>(v);
  }
  *value = prbexp(v - q->exponent);
  return 0;
}

int32_t prbntpdfkernel(double y, void* context, double* value) { return pdfkernel(y, context, value); }

// Stores both log tails; log_density is set on some paths only. A failed quadrature still returns
// 0, with the normal approximation in place of the integral.
int32_t prbntlogtails(PrbNtState* s) {
  if (anynan(s->t, s->nu, s->delta)) return 1;
  if (s->t == 0.0) return prbnormlogs(-s->delta, &s->log_cdf, &s->log_sf, &s->log_density);
  const double nu = s->nu;
  if (s->delta == 0.0) {
    // central t through the beta distribution of t^2/(nu + t^2)
    const double t = s->t, r = t * t / nu;
    PrbBetaState b;
    b.operations = kPrbLogTails;
    // Picks the beta argument that is at most 1/2 and exchanges the shapes to match: with nu = 4,
    // t = 1 gives x = 0.2 with shapes 0.5 and 2, t = 4 gives x = 0.2 with shapes 2 and 0.5.
    const bool near = r <= 1.0;
    b.x = near ? r / (1.0 + r) : 1.0 / (1.0 + r);
    b.a = near ? 0.5 : nu / 2.0;
    b.b = near ? nu / 2.0 : 0.5;
    if (prbbetalog(&b) != 0) return 1;
    // The beta tail is P(|T| > |t|); half of it is the tail beyond t on its own side.
    const double away = (near ? b.log_q : b.log_p) - kLn2;
    const double toward = prblog1p(-prbexp(away));
    if (t > 0) {
      s->log_sf = away;
      s->log_cdf = toward;
    } else {
      s->log_cdf = away;
      s->log_sf = toward;
    }
    s->log_density = b.log_density - 2.0 * prblog1p(r) + std::log(std::fabs(t) / nu);
    return 0;
  }
  if (nu > 2147483647.0) return 1;
  // small_nu lowers the limit on nu from 0.5 to just above 0.01.
  if (nu < 0.5 && !(s->small_nu && nu > 0.01)) return 1;
  moments(s);

  // --- reflect so that delta > 0 ---
  const double t_in = s->t, delta_in = s->delta;
  // P(T <= t) for delta equals P(T >= -t) for -delta, so the two logs are exchanged at the end.
  s->reflected = delta_in < 0;
  if (s->reflected) {
    s->t = -s->t;
    s->delta = -s->delta;
  }
  const double t = s->t, delta = s->delta;
  // Integrates the tail on the far side of delta, usually the smaller one, so that taking the
  // other as 1 minus it loses little.
  s->lower_tail = t < delta;
  s->abs_t = std::fabs(t);
  s->t_squared = t * t;
  s->t_squared_over_nu = s->t_squared / nu;
  s->u = t * kSqrt2 / std::sqrt(nu);
  s->half_nu = nu / 2.0;
  s->half_nu_minus_one = s->half_nu - 1.0;
  s->lgamma_half_nu = prblgamma(s->half_nu);

  PrbQuad quad;
  quad.mapping = 2;
  quad.lower = 0.0;
  quad.rule = 1;
  quad.halving_limit = 20;
  quad.tolerance = s->tolerance;
  quad.scaled = 1;
  quad.scale_base = 2.718281828459045;
  quad.precision_mark = kPrbPrecisionMark;
  quad.strict_ends = 1;
  quad.exponent = -2147483647;
  quad.point_limit = std::max(s->point_limit, 0);
  // Below nu = 3 the search for mass starts next to 0; for nu < 2 the gamma weight even grows
  // without bound there.
  if (s->half_nu_minus_one < 0.5) {
    quad.centre = kSqrtEps;
    quad.first_step = 1.0;
  } else {
    quad.first_step = ismissing(s->sd) ? 1.0 : 1.0 / std::sqrt(s->sd);
    // Centres on the y where u sqrt(y) = delta: delta = 3, u = 1.5 gives 4. With t < 0 there is no
    // such y.
    const double scaled = delta / std::max(s->u, 1.0);
    quad.centre = t * delta >= 0 ? scaled * scaled : kSqrtEps;
  }
  quad.integrand = prbntlogkernel;
  quad.context = s;
  // The kernel raises the exponent through this pointer, which must be cleared afterwards because
  // quad is local.
  s->quad = &quad;
  double integral;
  const int32_t status = prbintegrate(&quad, &integral);
  s->quad = nullptr;
  if (status == 0 && integral > 0.0) {
    const double tail = std::log(integral) + quad.exponent;
    const double other = prblog1p(-prbexp(tail));
    if (s->lower_tail) {
      s->log_cdf = tail;
      s->log_sf = other;
    } else {
      s->log_sf = tail;
      s->log_cdf = other;
    }
  } else {
    // Runs on the reflected t and delta, so it must precede the exchange and the restore below.
    normalapprox(s);
  }
  if (s->reflected) std::swap(s->log_cdf, s->log_sf);
  s->t = t_in;
  s->delta = delta_in;
  return 0;
}

// Takes a closed form at t = 0, the central density for negligible delta, a series for |delta| <
// 2, and otherwise quadrature.
int32_t prbntlogpdf(double t, double nu, double delta, double* log_density) {
  if (anynan(t, nu, delta)) return 1;
  if (t == 0.0) {
    *log_density = 0.5 * (-delta * delta + 2.0 * (prblgamma((nu + 1.0) / 2.0) - prblgamma(nu / 2.0)) -
                          std::log(3.141592653589793 * nu));
    return 0;
  }
  const double t2 = t * t;
  const double x = t2 / (nu + t2);
  // ln |dx/dt| - ln 2 with dx/dt = 2 t nu / (nu + t^2)^2
  const double log_jacobian = std::log(std::fabs(t) * nu) - 2.0 * std::log(nu + t2);
  if (std::fabs(delta) < 1.110223024625157e-16) {
    double g;
    if (prbbetalpdf(x, 0.5, nu / 2.0, &g) != 0) return 1;
    *log_density = g + log_jacobian;
    return 0;
  }
  if (std::fabs(delta) < 2.0) {
    // Poisson-weighted beta densities; odd terms carry the sign of delta t
    const double lambda = delta * delta / 2.0;
    const double sign = delta * t > 0 ? 1.0 : -1.0;
    const double d2x = delta * delta * x;
    // Solves for the k at which term k + 2 equals term k, near the largest term. With delta = 1.5,
    // t = 5, nu = 20 the root is 25.02 and k = 4.13, cut to 4 and then made odd, 5.
    const double root = (3.0 - d2x) * (3.0 - d2x) / 4.0 - 2.0 + delta * delta * (nu + 1.0) * x;
    int32_t start = root > 0 ? static_cast<int32_t>(std::sqrt(root) - (3.0 - d2x) / 2.0) : 1;
    if (start < 0) start = 0;
    if (start % 2 == 0 && start >= 1) start += 1;
    auto term = [&](int32_t k) {
      double w, g;
      if (prbgammalpdf(lambda, k / 2.0 + 1.0, &w) != 0) return 0.0;
      if (prbbetalpdf(x, k / 2.0 + 0.5, nu / 2.0, &g) != 0) return 0.0;
      const double v = prbexp(w + g);
      return (k % 2 == 1) ? sign * v : v;
    };
    double sum = 0.0;
    for (int32_t k = start; k >= 0; --k) sum += term(k);
    // Adds terms in pairs because odd ones can be negative; the stop test looks at the pair's net
    // sum.
    for (int32_t k = start + 1; k < start + 10000; k += 2) {
      const double newest = term(k) + term(k + 1);
      sum += newest;
      if (std::fabs(sum) * 2e-15 > std::fabs(newest)) break;
    }
    // A sum this small may be mostly cancellation error, so the quadrature takes over.
    if (std::fabs(sum) > kSqrtEps) {
      *log_density = std::log(std::fabs(sum)) + log_jacobian;
      return 0;
    }
  }
  if (nu < 0.5) return 1;
  PrbQuad quad;
  PdfContext context{&quad, t * kSqrt2 / std::sqrt(nu), delta, nu / 2.0,
                     prblgamma(nu / 2.0) + kLnSqrt2Pi + 0.5 * std::log(nu / 2.0)};
  quad.mapping = 2;
  quad.lower = 0.0;
  quad.rule = 1;
  quad.halving_limit = 7;
  quad.tolerance = 2e-15;
  quad.scaled = 1;
  quad.scale_base = 2.718281828459045;
  quad.exponent = -2147483647;
  quad.centre = 1.0;
  quad.first_step = 1.0;
  quad.integrand = prbntpdfkernel;
  quad.context = &context;
  double integral;
  // Unlike the tails, the density has no normal fallback here.
  if (prbintegrate(&quad, &integral) != 0 || !(integral > 0.0)) return 1;
  *log_density = std::log(integral) + quad.exponent;
  return 0;
}

int32_t prbntrootstart(PrbRoot* root) {
  PrbNtState* s = static_cast<PrbNtState*>(root->context);
  const double z = -prbnorminv(s->q);
  const double x0 = expansionstart(z, s->nu, s->delta);
  // P(T > 0) is the normal CDF at delta; a larger q puts the quantile below 0.
  if (s->q > prbnormcdf(s->delta))
    root->start = x0 < 0 ? x0 : -1.0;
  else
    root->start = x0 > 0 ? x0 : 1.0;
  // Factors for a positive start; prbquantroot exchanges its own pair when the quantile is
  // negative.
  s->factor_up = root->factor_up = 1.5;
  s->factor_down = root->factor_down = 0.7;
  return 0;
}

int32_t prbntrooteval(PrbRoot* root) {
  PrbNtState* s = static_cast<PrbNtState*>(root->context);
  s->t = root->trial;
  return prbntlogtails(s);
}

// A quantile request takes precedence and any other operation bits are then ignored.
int32_t prbntlog(PrbNtState* s) {
  const uint32_t ops = s->operations;
  if (ops == 0 || ops > 15) return 1;
  s->tolerance = std::max(s->tolerance, kMinTolerance);
  s->x_floor = std::max(s->x_floor, kSqrtEps);
  s->x_tolerance = std::max(s->x_tolerance, kSqrtEps);
  if (ops & kPrbQuantileP) return quantileP(s);
  if (ops & kPrbQuantileQ) return quantileQ(s);
  int32_t status = 0;
  if (ops & kPrbLogTails) status = prbntlogtails(s);
  // Must follow the tails, which may leave another value in log_density.
  if (status == 0 && (ops & kPrbLogDensity)) status = prbntlogpdf(s->t, s->nu, s->delta, &s->log_density);
  return status;
}

}  // namespace omb
