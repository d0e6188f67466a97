// The function service (zvpelk): the functions "CDF" and "QUANTILE" of the
// named distributions, called by the library's error distributions of
// solving with an argument record (omb_errmodel.h): the distribution's name,
// the value x (CDF) or probability p (QUANTILE), then the parameters.
//
// Parameters, in order (defaults in brackets, taken when the record has
// fewer arguments):
//
//   NORMAL(mean [0], sd [1])            T(df, noncentrality [0])
//   NORMALMIX(K, p1..pK, m1..mK, s1..sK)
//   POISSON(lambda)                     BERNOULLI(p)
//   BETA(a, b)                          BINOMIAL(p, n)
//   CAUCHY(location [0], scale [1])     CHISQUARED(df, noncentrality [0])
//   EXPONENTIAL(scale [1])              F(df1, df2, noncentrality [0])
//   GAMMA(shape, scale [1])             GEOMETRIC(p)  (failures before the first success)
//   HYPERGEOMETRIC(N, R, n)             LAPLACE(location [0], scale [1])
//   LOGISTIC(location [0], scale [1])   LOGNORMAL(log-mean [0], log-sd [1])
//   NEGBINOMIAL(p, n)                   PARETO(shape, scale [1])
//   UNIFORM(low [0], high [1])          IGAUSS(shape, mean [1])
//   WEIBULL(shape, scale [1])           LOGLOG(shape, scale [1])  (log-logistic)
//   DISCRETE(p1 .. pK)                  the values 1 .. K with probabilities
//                                       p1 .. pK (taken relative to their sum)
//
// Method 11 prepares an argument record once, when the caller sets up its
// calls: it resolves the record's distribution name into the record's
// header, so that each evaluation dispatches on that number rather than on
// the name's text.  A record that was not prepared is resolved at each call.
//
// Every distribution function is the library's own (src/prb): gamma,
// chi-square and Poisson through the regularized incomplete gamma; beta, F,
// binomial and negative binomial through the incomplete beta; t and the
// noncentral chi-square through their own routines; the noncentral F as the
// Poisson mixture of incomplete betas; the hypergeometric by summing its
// probabilities; the rest in closed form.  A continuous quantile is a closed
// form where one exists, else the root of CDF(x) = p found by a safeguarded
// bracketing search started at the library's approximate inverse.  The
// quantile of a discrete distribution is the smallest value whose CDF
// reaches p.  At p = 0 or 1 a quantile is the end of the support, refused
// where that end is infinite.
//
// The functions hold no state: every job calls them at once.  A refused
// argument has its `rejected` byte set and the call returns 1.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "omb_errmodel.h"
#include "prb/prb.h"
#include "services.h"
#include "zvhost.h"

namespace ombhost {
namespace {

using omb::OmbFnArgs;
using omb::OmbFnName;
using omb::ZvFunction;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Largest count a discrete quantile searches: beyond it whole numbers are no
// longer exact doubles.
constexpr double kCountLimit = 9007199254740992.0;

// The distributions the service knows, numbered from 1 (0: none).  The
// number is what a prepared argument record keeps.
enum class Dist : uint32_t {
  kNone = 0, kNormal, kLogNormal, kUniform, kExponential, kLaplace, kLogistic, kCauchy, kPareto, kWeibull, kGamma,
  kChiSquared, kBeta, kF, kT, kIGauss, kNormalMix, kPoisson, kBernoulli, kBinomial, kNegBinomial, kGeometric,
  kHypergeometric, kLogLog, kDiscrete, kEnd
};

constexpr std::pair<const char*, Dist> kDists[] = {
    {"NORMAL", Dist::kNormal},         {"LOGNORMAL", Dist::kLogNormal},     {"UNIFORM", Dist::kUniform},
    {"EXPONENTIAL", Dist::kExponential}, {"LAPLACE", Dist::kLaplace},       {"LOGISTIC", Dist::kLogistic},
    {"CAUCHY", Dist::kCauchy},         {"PARETO", Dist::kPareto},           {"WEIBULL", Dist::kWeibull},
    {"GAMMA", Dist::kGamma},           {"CHISQUARED", Dist::kChiSquared},   {"BETA", Dist::kBeta},
    {"F", Dist::kF},                   {"T", Dist::kT},                     {"IGAUSS", Dist::kIGauss},
    {"NORMALMIX", Dist::kNormalMix},   {"POISSON", Dist::kPoisson},         {"BERNOULLI", Dist::kBernoulli},
    {"BINOMIAL", Dist::kBinomial},     {"NEGBINOMIAL", Dist::kNegBinomial}, {"GEOMETRIC", Dist::kGeometric},
    {"HYPERGEOMETRIC", Dist::kHypergeometric}, {"LOGLOG", Dist::kLogLog},  {"DISCRETE", Dist::kDiscrete}};

Dist distnamed(const std::string& name) {
  for (const auto& [text, dist] : kDists)
    if (name == text) return dist;
  return Dist::kNone;
}

// The distribution's name of an argument record in upper case; false when
// argument 0 is no name of at most 32 plain characters.
bool readname(const OmbFnArgs* args, std::string* out) {
  if (args == nullptr || args->count < 2 || args->args[0].type != omb::kFnArgText) return false;
  const auto* name = static_cast<const OmbFnName*>(args->args[0].value);
  if (name == nullptr || name->text == nullptr || name->length <= 0 || name->length > 32) return false;
  for (int64_t k = 0; k < name->length; ++k) {
    const char16_t c = name->text[k];
    if (c == 0 || c > 0x7f) return false;
    out->push_back(static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c));
  }
  return true;
}

// The arguments of one call as doubles: the value, then the parameters.
struct Call {
  const OmbFnArgs* args;
  Dist dist = Dist::kNone;
  double value = kNaN;
  int32_t nparms = 0;
  // Parameter i (from 0), or `fallback` when the record does not give it.
  double parm(int32_t i, double fallback) const {
    if (i >= nparms) return fallback;
    const auto* v = static_cast<const double*>(args->args[2 + i].value);
    return v != nullptr ? *v : kNaN;
  }
  bool given(int32_t i) const { return i < nparms; }
};

// A prepared record carries its distribution; another is resolved by name.
bool readcall(const OmbFnArgs* args, Call* call) {
  if (args == nullptr || args->count < 2) return false;
  if (args->resolved > 0 && args->resolved < static_cast<uint32_t>(Dist::kEnd)) {
    call->dist = static_cast<Dist>(args->resolved);
  } else {
    std::string name;
    if (!readname(args, &name)) return false;
    call->dist = distnamed(name);
  }
  call->args = args;
  const auto* v = static_cast<const double*>(args->args[1].value);
  call->value = v != nullptr ? *v : kNaN;
  call->nparms = args->count - 2;
  return true;
}

// A parameter the distribution cannot take, or a value it cannot give: the
// call is refused.
[[noreturn]] void refuse(const char* what) { throw std::domain_error(what); }

void require(bool ok, const char* what) {
  if (!ok) refuse(what);
}

// A probability from the library's routines, checked: a failed evaluation
// refuses the call rather than pass on a wrong number.
double checked(double probability) {
  require(probability >= 0.0 && probability <= 1.0, "evaluation");
  return probability;
}

using Cdf = std::function<double(double)>;

// ---------------------------------------------------------------------------
// Continuous quantiles
// ---------------------------------------------------------------------------

// A continuous distribution on [low, high] (either end may be infinite).
struct Continuous {
  double low = -kInf, high = kInf;
  Cdf cdf;       // any x inside (low, high)
  double start;  // a first guess of the quantile, inside (low, high)
  Cdf survival = nullptr;  // 1 - CDF where it is computed directly, else null
};

// The root of cdf(x) = p by a bracketing search: the bracket is grown from
// the start by doubling steps (multiplicative on a half line bounded below,
// so that far tails are reached in few steps), then shrunk by regula falsi
// with the Illinois weighting, falling back to halving every third step,
// until its ends are adjacent doubles.  Above the median the upper tail is
// matched where the distribution computes it directly, so that a far upper
// quantile keeps its relative accuracy.
double rootquantile(const Continuous& d, double p) {
  if (p == 0.0) {
    require(std::isfinite(d.low), "p");
    return d.low;
  }
  if (p == 1.0) {
    require(std::isfinite(d.high), "p");
    return d.high;
  }
  const bool halfline = std::isfinite(d.low) && !std::isfinite(d.high);
  // excess(x) rises with x and crosses 0 at the quantile
  const bool upper_tail = p > 0.5 && d.survival != nullptr;
  auto excess = [&](double at) { return upper_tail ? (1.0 - p) - checked(d.survival(at)) : checked(d.cdf(at)) - p; };
  double x = d.start;
  if (!(x > d.low && x < d.high) || !std::isfinite(x)) x = halfline ? d.low + 1.0 : 0.0;
  double fx = excess(x);
  if (fx == 0.0) return x;

  // --- bracket [a, b] with F(a) < p <= F(b) ---
  double a = 0.0, fa = 0.0, b = 0.0, fb = 0.0;
  const bool up = fx < 0.0;
  (up ? a : b) = x;
  (up ? fa : fb) = fx;
  double step = std::max(1.0, std::fabs(x)) * 0.25;
  for (int grow = 0;; ++grow) {
    require(grow < 2100, "bracket");
    double next;
    if (up) {
      next = halfline ? std::max(x * 2.0, x + step) : x + step;
      if (next >= d.high) next = 0.5 * (x + d.high);
    } else {
      next = halfline ? d.low + 0.5 * (x - d.low) : x - step;
      if (next <= d.low) next = 0.5 * (x + d.low);
    }
    require(std::isfinite(next) && next != x, "bracket");
    step *= 2.0;
    const double fn = excess(next);
    if (up && fn >= 0.0) {
      b = next;
      fb = fn;
      break;
    }
    if (!up && fn < 0.0) {
      a = next;
      fa = fn;
      break;
    }
    x = next;
    (up ? a : b) = x;
    (up ? fa : fb) = fn;
  }

  // --- shrink ---
  int side = 0;  // which end was kept by the last two steps
  for (int it = 0; it < 400; ++it) {
    const double width = b - a;
    if (fb == 0.0) return b;
    const double mid = a + 0.5 * width;
    if (mid <= a || mid >= b) break;
    double trial = a - fa * width / (fb - fa);
    if (!(trial > a && trial < b) || it % 3 == 2) trial = mid;
    const double ft = excess(trial);
    if (ft < 0.0) {
      a = trial;
      fa = ft;
      if (side == -1) fb *= 0.5;
      side = -1;
    } else {
      b = trial;
      fb = ft;
      if (side == 1) fa *= 0.5;
      side = 1;
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// Discrete quantiles
// ---------------------------------------------------------------------------

// A discrete distribution on the whole numbers low..high (high may be
// infinite); `guess` is near the middle.
struct Discrete {
  double low = 0.0, high = kInf;
  Cdf cdf;  // at whole numbers inside [low, high]
  double guess = 0.0;
};

double discretecdf(const Discrete& d, double x) {
  const double k = std::floor(x);
  if (k < d.low) return 0.0;
  if (k >= d.high) return 1.0;
  return checked(d.cdf(k));
}

// The smallest k with CDF(k) >= p: a bracket grown from the guess, then
// halved.
double discretequantile(const Discrete& d, double p) {
  if (p == 1.0) {
    require(std::isfinite(d.high), "p");
    return d.high;
  }
  if (p <= checked(d.cdf(d.low))) return d.low;
  // lo has CDF < p, hi has CDF >= p
  double lo = d.low, hi;
  double k = std::clamp(std::floor(d.guess), d.low, std::min(d.high, kCountLimit));
  if (checked(d.cdf(k)) >= p) {
    hi = k;
    for (double step = 1.0;; step *= 2.0) {
      const double below = std::max(d.low, hi - step);
      if (checked(d.cdf(below)) < p) {
        lo = below;
        break;
      }
      hi = below;
    }
  } else {
    lo = k;
    for (double step = 1.0;; step *= 2.0) {
      const double above = std::min(d.high, lo + step);
      require(above <= kCountLimit, "p");
      if (above >= d.high || checked(d.cdf(above)) >= p) {
        hi = above;
        break;
      }
      lo = above;
    }
  }
  while (hi - lo > 1.0) {
    const double mid = std::floor(lo + (hi - lo) / 2.0);
    (checked(d.cdf(mid)) >= p ? hi : lo) = mid;
  }
  return hi;
}

// ---------------------------------------------------------------------------
// The distributions
// ---------------------------------------------------------------------------

// Standard normal quantile: the library's inverse, refined by Newton steps on
// the smaller tail so that both tails keep their relative accuracy.
double normalquantile(double p) {
  require(p > 0.0 && p < 1.0, "p");
  const double tail = p > 0.5 ? 1.0 - p : p;
  double z = omb::prbnorminv(tail);
  require(std::isfinite(z), "p");
  for (int step = 0; step < 3; ++step) {
    const double density = 0.3989422804014327 * std::exp(-0.5 * z * z);
    if (!(density > 0.0)) break;
    z -= (omb::prbnormcdf(z) - tail) / density;
  }
  return p > 0.5 ? -z : z;
}

// P(shape, x) or Q(shape, x).  Where the series of the direct routine does
// not settle (large shapes near the mode) the log-space engine takes over.
double regularizedgamma(double x, double shape, bool upper) {
  double lower_tail, upper_tail, density;
  if (omb::prbincgamma(x, shape, &lower_tail, &upper_tail, &density) == 0) return checked(upper ? upper_tail : lower_tail);
  omb::PrbGammaState state;
  state.operations = omb::kPrbLogTails;
  state.x = x;
  state.a = shape;
  require(omb::prbgammalog(&state) == 0, "evaluation");
  return checked(std::exp(upper ? state.log_q : state.log_p));
}

// The noncentral t's lower or upper tail by the log-space engine, which keeps
// both tails accurate; the direct CDF where the engine gives up.
double noncentralt(double t, double df, double nc, bool upper) {
  omb::PrbNtState state;
  state.operations = omb::kPrbLogTails;
  state.t = t;
  state.nu = df;
  state.delta = nc;
  if (omb::prbntlog(&state) == 0) return checked(std::exp(upper ? state.log_sf : state.log_cdf));
  double p;
  require(omb::prbtcdf(t, df, nc, &p) == 0, "evaluation");
  return checked(upper ? 1.0 - p : p);
}

double incompletebeta(double x, double a, double b) {
  double value, density;
  require(omb::prbincbeta(x, a, b, &value, &density) == 0, "evaluation");
  return checked(value);
}

// Poisson weights e^-m m^j / j! summed against term(j) outward from the
// mode, until both directions stop adding to the sum.
double poissonmixture(double mean, const std::function<double(double)>& term) {
  const double mode = std::floor(mean);
  const double log_mode_weight = mode * std::log(mean) - mean - omb::prblgamma(mode + 1.0);
  const double mode_weight = std::exp(log_mode_weight);
  double sum = mode_weight * term(mode);
  double weight = mode_weight;
  for (double j = mode + 1.0; j < mode + 1e7; j += 1.0) {
    weight *= mean / j;
    const double add = weight * term(j);
    sum += add;
    if (weight < 1e-17 * mode_weight && add <= 1e-17 * sum) break;
  }
  weight = mode_weight;
  for (double j = mode; j >= 1.0; j -= 1.0) {
    weight *= j / mean;
    const double add = weight * term(j - 1.0);
    sum += add;
    if (weight < 1e-17 * mode_weight && add <= 1e-17 * sum) break;
  }
  return std::min(1.0, sum);
}

double normalmix(const Call& c, bool quantile) {
  const double kd = c.parm(0, kNaN);
  if (!(kd >= 1.0) || kd != std::floor(kd) || c.nparms != 1 + 3 * static_cast<int32_t>(kd)) refuse("K");
  const auto k = static_cast<int32_t>(kd);
  double total = 0.0, lowest = kInf, highest = -kInf;
  for (int32_t i = 0; i < k; ++i) {
    const double p = c.parm(1 + i, kNaN), m = c.parm(1 + k + i, kNaN), s = c.parm(1 + 2 * k + i, kNaN);
    if (!(p >= 0.0) || !(s > 0.0) || !std::isfinite(m) || !std::isfinite(s)) refuse("component");
    total += p;
  }
  if (!(total > 0.0) || !std::isfinite(total)) refuse("probabilities");
  auto cdf = [&](double x) {
    double sum = 0.0;
    for (int32_t i = 0; i < k; ++i) {
      const double p = c.parm(1 + i, 0.0), m = c.parm(1 + k + i, 0.0), s = c.parm(1 + 2 * k + i, 1.0);
      sum += p * omb::prbnormcdf((x - m) / s);
    }
    return std::min(1.0, sum / total);
  };
  if (!quantile) {
    if (std::isinf(c.value)) return c.value > 0 ? 1.0 : 0.0;
    return cdf(c.value);
  }
  const double p = c.value;
  require(p > 0.0 && p < 1.0, "p");
  // The mixture's quantile lies between its components' quantiles.
  const double z = normalquantile(p);
  for (int32_t i = 0; i < k; ++i) {
    if (c.parm(1 + i, 0.0) == 0.0) continue;
    const double at = c.parm(1 + k + i, 0.0) + c.parm(1 + 2 * k + i, 1.0) * z;
    lowest = std::min(lowest, at);
    highest = std::max(highest, at);
  }
  Continuous d;
  d.cdf = cdf;
  d.start = 0.5 * (lowest + highest);
  return rootquantile(d, p);
}

// A continuous distribution's CDF or quantile; the CDF is 0 below the
// support and 1 above it.
double continuous(const Continuous& d, bool quantile, double value) {
  if (quantile) return rootquantile(d, value);
  if (value <= d.low) return 0.0;
  if (value >= d.high) return 1.0;
  return checked(d.cdf(value));
}

// A closed-form quantile, with the probability checked.
double closed(bool ok, double q) {
  require(ok && !std::isnan(q), "p");
  return q;
}

double location(const Call& c, int32_t i) {
  const double m = c.parm(i, 0.0);
  require(std::isfinite(m), "location");
  return m;
}

double positive(const Call& c, int32_t i, double fallback) {
  const double s = c.parm(i, fallback);
  require(s > 0.0 && std::isfinite(s), "parameter");
  return s;
}

// HYPERGEOMETRIC(N, R, n): successes among n drawn without replacement from
// N holding R.  The probabilities are summed in ratio to the one at the mode,
// p(k + 1)/p(k) = (R - k)(n - k)/((k + 1)(N - R - n + k + 1)), out to where
// they underflow, and the CDF is the partial sum over the total: no factorial
// is formed, so the sums keep full accuracy at any count.
double hypergeometric(const Call& c, bool quantile) {
  const double total = c.parm(0, kNaN), good = c.parm(1, kNaN), drawn = c.parm(2, kNaN);
  for (double w : {total, good, drawn})
    if (!(w >= 0.0) || w != std::floor(w) || w > 1e9) refuse("count");
  require(good <= total && drawn <= total, "count");
  const double kmin = std::max(0.0, drawn + good - total), kmax = std::min(drawn, good);
  const double mode = std::clamp(std::floor((drawn + 1.0) * (good + 1.0) / (total + 2.0)), kmin, kmax);
  auto ratio = [&](double k) { return (good - k) * (drawn - k) / ((k + 1.0) * (total - good - drawn + k + 1.0)); };
  constexpr double kNegligible = 1e-300;
  std::vector<double> below, above;  // terms mode-1, mode-2, ... and mode+1, mode+2, ...
  for (double k = mode, t = 1.0; k > kmin;) {
    t /= ratio(k - 1.0);
    if (t < kNegligible) break;
    below.push_back(t);
    k -= 1.0;
  }
  for (double k = mode, t = 1.0; k < kmax;) {
    t *= ratio(k);
    if (t < kNegligible) break;
    above.push_back(t);
    k += 1.0;
  }
  const double lo = mode - static_cast<double>(below.size()), hi = mode + static_cast<double>(above.size());
  // lower[i]: terms lo .. lo + i summed from the small end; upper[i]: terms hi - i .. hi.
  std::vector<double> terms(below.rbegin(), below.rend());
  terms.push_back(1.0);
  terms.insert(terms.end(), above.begin(), above.end());
  std::vector<double> lower(terms.size()), upper(terms.size());
  double sum = 0.0;
  for (size_t i = 0; i < terms.size(); ++i) lower[i] = sum += terms[i];
  sum = 0.0;
  for (size_t i = 0; i < terms.size(); ++i) upper[i] = sum += terms[terms.size() - 1 - i];
  const double whole = lower.back();
  Discrete d;
  d.low = kmin;
  d.high = kmax;
  d.guess = mode;
  d.cdf = [&](double k) {
    if (k < lo) return 0.0;
    if (k >= hi) return 1.0;
    const auto i = static_cast<size_t>(k - lo);
    return k < mode ? lower[i] / whole : 1.0 - upper[terms.size() - 2 - i] / whole;
  };
  if (quantile) {
    require(c.value >= 0.0 && c.value <= 1.0, "p");
    return discretequantile(d, c.value);
  }
  return discretecdf(d, c.value);
}

double compute(const Call& c, bool q) {
  const Dist n = c.dist;
  const double v = c.value;
  if (q) require(v >= 0.0 && v <= 1.0, "p");
  const bool open = v > 0.0 && v < 1.0;  // a quantile with an infinite answer at 0 or 1 is refused
  if (n == Dist::kNormal) {
    const double m = location(c, 0), s = positive(c, 1, 1.0);
    if (q) return closed(open, m + s * normalquantile(v));
    return omb::prbnormcdf((v - m) / s);
  }
  if (n == Dist::kLogNormal) {
    const double m = location(c, 0), s = positive(c, 1, 1.0);
    if (q) return v == 0.0 ? 0.0 : closed(open, std::exp(m + s * normalquantile(v)));
    return v <= 0.0 ? 0.0 : omb::prbnormcdf((std::log(v) - m) / s);
  }
  if (n == Dist::kUniform) {
    const double low = c.parm(0, 0.0), high = c.parm(1, 1.0);
    require(std::isfinite(low) && std::isfinite(high) && low < high, "range");
    if (q) return v == 1.0 ? high : low + v * (high - low);
    return v <= low ? 0.0 : v >= high ? 1.0 : (v - low) / (high - low);
  }
  if (n == Dist::kExponential) {
    const double scale = positive(c, 0, 1.0);
    if (q) return v == 0.0 ? 0.0 : closed(open, -scale * std::log1p(-v));
    return v <= 0.0 ? 0.0 : -std::expm1(-v / scale);
  }
  if (n == Dist::kLaplace) {
    const double m = location(c, 0), s = positive(c, 1, 1.0);
    if (q) return closed(open, v < 0.5 ? m + s * std::log(2.0 * v) : m - s * std::log(2.0 * (1.0 - v)));
    const double z = (v - m) / s;
    return z < 0.0 ? 0.5 * std::exp(z) : 1.0 - 0.5 * std::exp(-z);
  }
  if (n == Dist::kLogistic) {
    const double m = location(c, 0), s = positive(c, 1, 1.0);
    if (q) return closed(open, m + s * (std::log(v) - std::log1p(-v)));
    const double z = (v - m) / s;
    return z < 0.0 ? std::exp(z) / (1.0 + std::exp(z)) : 1.0 / (1.0 + std::exp(-z));
  }
  if (n == Dist::kCauchy) {
    const double m = location(c, 0), s = positive(c, 1, 1.0);
    constexpr double kPi = 3.141592653589793;
    // the tangent of pi (p - 1/2) through the smaller tail, as -1/tan(pi t)
    if (q) {
      require(open, "p");
      const double tail = v > 0.5 ? 1.0 - v : v;
      const double z = tail == 0.5 ? 0.0 : -1.0 / std::tan(kPi * tail);
      return m + s * (v > 0.5 ? -z : z);
    }
    const double z = (v - m) / s;
    // arctangent of the far tail, kept accurate where the CDF is small
    return z < -1.0 ? std::atan(-1.0 / z) / kPi : z > 1.0 ? 1.0 - std::atan(1.0 / z) / kPi : 0.5 + std::atan(z) / kPi;
  }
  if (n == Dist::kPareto) {
    const double shape = positive(c, 0, kNaN), scale = positive(c, 1, 1.0);
    if (q) return v == 0.0 ? scale : closed(open, scale * std::exp(-std::log1p(-v) / shape));
    return v <= scale ? 0.0 : -std::expm1(-shape * std::log(v / scale));
  }
  if (n == Dist::kWeibull) {
    const double shape = positive(c, 0, kNaN), scale = positive(c, 1, 1.0);
    if (q) return v == 0.0 ? 0.0 : closed(open, scale * std::pow(-std::log1p(-v), 1.0 / shape));
    return v <= 0.0 ? 0.0 : -std::expm1(-std::pow(v / scale, shape));
  }
  if (n == Dist::kGamma) {
    const double shape = positive(c, 0, kNaN), scale = positive(c, 1, 1.0);
    Continuous d{0.0, kInf, [&](double x) { return regularizedgamma(x / scale, shape, false); }, shape * scale,
                 [&](double x) { return regularizedgamma(x / scale, shape, true); }};
    double start;
    if (q && open && omb::prbchiinv(v, 2.0 * shape, &start) == 0) d.start = 0.5 * start * scale;
    return continuous(d, q, v);
  }
  if (n == Dist::kChiSquared) {
    const double df = positive(c, 0, kNaN), nc = c.parm(1, 0.0);
    require(nc >= 0.0 && std::isfinite(nc), "noncentrality");
    Continuous d{0.0, kInf, nullptr, df + nc};
    if (nc == 0.0) {
      d.cdf = [&](double x) { return regularizedgamma(x / 2.0, df / 2.0, false); };
      d.survival = [&](double x) { return regularizedgamma(x / 2.0, df / 2.0, true); };
      double start;
      if (q && open && omb::prbchiinv(v, df, &start) == 0) d.start = start;
    } else {
      d.cdf = [&](double x) {
        double lower, upper;
        require(omb::prbncchicdf(x, df, nc, &lower, &upper) == 0, "evaluation");
        return lower;
      };
    }
    return continuous(d, q, v);
  }
  if (n == Dist::kBeta) {
    const double a = positive(c, 0, kNaN), b = positive(c, 1, kNaN);
    Continuous d{0.0, 1.0, [&](double x) { return incompletebeta(x, a, b); }, a / (a + b),
                 [&](double x) { return incompletebeta(1.0 - x, b, a); }};
    double start;
    if (q && open && omb::prbbetainvnewton(v, a, b, &start) == 0) d.start = start;
    return continuous(d, q, v);
  }
  if (n == Dist::kF) {
    const double d1 = positive(c, 0, kNaN), d2 = positive(c, 1, kNaN), nc = c.parm(2, 0.0);
    require(nc >= 0.0 && std::isfinite(nc), "noncentrality");
    // F = (d2/d1) y/(1 - y) with y beta(d1/2, d2/2), or for a noncentral F
    // the Poisson(nc/2) mixture of beta(d1/2 + j, d2/2).
    auto beta_argument = [&](double x) { return d1 * x / (d1 * x + d2); };
    Continuous d{0.0, kInf, nullptr, 1.0 + nc / d1};
    // the upper tail's beta argument d2/(d2 + d1 x) is formed directly, never as 1 - y
    auto upper = [&](double x) { return incompletebeta(d2 / (d2 + d1 * x), d2 / 2.0, d1 / 2.0); };
    if (nc == 0.0) {
      d.cdf = [&](double x) {
        return d1 * x > d2 ? 1.0 - upper(x) : incompletebeta(beta_argument(x), d1 / 2.0, d2 / 2.0);
      };
      d.survival = upper;
    } else {
      d.cdf = [&](double x) {
        const double y = beta_argument(x);
        return poissonmixture(nc / 2.0, [&](double j) { return incompletebeta(y, d1 / 2.0 + j, d2 / 2.0); });
      };
      d.survival = [&](double x) {
        const double y = d2 / (d2 + d1 * x);
        return poissonmixture(nc / 2.0, [&](double j) { return incompletebeta(y, d2 / 2.0, d1 / 2.0 + j); });
      };
    }
    return continuous(d, q, v);
  }
  if (n == Dist::kT) {
    const double df = positive(c, 0, kNaN), nc = c.parm(1, 0.0);
    require(std::isfinite(nc), "noncentrality");
    Continuous d{-kInf, kInf, nullptr, nc};
    if (nc == 0.0) {
      d.cdf = [&](double x) {
        double p;
        require(omb::prbtcdf(x, df, 0.0, &p) == 0, "evaluation");
        return checked(p);
      };
      d.survival = [&](double x) { return d.cdf(-x); };
    } else {
      d.cdf = [&](double x) { return noncentralt(x, df, nc, false); };
      d.survival = [&](double x) { return noncentralt(x, df, nc, true); };
    }
    double start;
    if (q && open && omb::prbtinv(v, df, nc, &start) == 0) d.start = start;
    if (!q && std::isinf(v)) return v > 0 ? 1.0 : 0.0;
    return continuous(d, q, v);
  }
  if (n == Dist::kIGauss) {
    const double shape = positive(c, 0, kNaN), mean = positive(c, 1, 1.0);
    // X/mean is inverse Gaussian with mean 1 and shape shape/mean
    Continuous d{0.0, kInf, [&](double x) { return checked(std::min(1.0, omb::prbinvgausscdf(x / mean, shape / mean))); },
                 mean};
    return continuous(d, q, v);
  }
  if (n == Dist::kNormalMix) return normalmix(c, q);
  if (n == Dist::kLogLog) {
    // log-logistic: F(x) = 1 / (1 + (x / scale)^-shape) for x > 0
    const double shape = positive(c, 0, kNaN), scale = positive(c, 1, 1.0);
    if (q) return v == 0.0 ? 0.0 : closed(open, scale * std::exp((std::log(v) - std::log1p(-v)) / shape));
    if (v <= 0.0) return 0.0;
    if (std::isinf(v)) return 1.0;
    return 1.0 / (1.0 + std::exp(-shape * std::log(v / scale)));
  }

  // --- discrete ---
  // Each CDF is used after the branch that made it: it keeps its parameters
  // by value.
  Discrete d;
  if (n == Dist::kPoisson) {
    const double lambda = positive(c, 0, kNaN);
    d.cdf = [=](double k) { return regularizedgamma(lambda, k + 1.0, true); };
    d.guess = lambda;
  } else if (n == Dist::kBernoulli) {
    const double p = c.parm(0, kNaN);
    require(p >= 0.0 && p <= 1.0, "p");
    d.high = 1.0;
    d.cdf = [=](double) { return 1.0 - p; };
  } else if (n == Dist::kBinomial) {
    const double p = c.parm(0, kNaN), trials = c.parm(1, kNaN);
    require(p >= 0.0 && p <= 1.0, "p");
    require(trials >= 0.0 && trials == std::floor(trials) && trials < kCountLimit, "n");
    d.high = trials;
    d.cdf = [=](double k) { return incompletebeta(1.0 - p, trials - k, k + 1.0); };
    d.guess = trials * p;
  } else if (n == Dist::kNegBinomial) {
    const double p = c.parm(0, kNaN), successes = positive(c, 1, kNaN);
    require(p >= 0.0 && p <= 1.0, "p");
    d.cdf = [=](double k) { return incompletebeta(p, successes, k + 1.0); };
    d.guess = p > 0.0 ? successes * (1.0 - p) / p : 0.0;
  } else if (n == Dist::kGeometric) {
    const double p = c.parm(0, kNaN);
    require(p >= 0.0 && p <= 1.0, "p");
    d.cdf = [=](double k) { return -std::expm1((k + 1.0) * std::log1p(-p)); };
    d.guess = p > 0.0 ? (1.0 - p) / p : 0.0;
  } else if (n == Dist::kHypergeometric) {
    return hypergeometric(c, q);
  } else if (n == Dist::kDiscrete) {
    // the values 1 .. K; the CDF at k is the sum of the first k
    // probabilities over the sum of all, summed in order
    require(c.nparms >= 1, "K");
    std::vector<double> cumulative(static_cast<size_t>(c.nparms));
    double total = 0.0;
    for (int32_t i = 0; i < c.nparms; ++i) {
      const double p = c.parm(i, kNaN);
      require(p >= 0.0 && std::isfinite(p), "probability");
      cumulative[static_cast<size_t>(i)] = total += p;
    }
    require(total > 0.0 && std::isfinite(total), "probabilities");
    d.low = 1.0;
    d.high = static_cast<double>(c.nparms);
    d.cdf = [cumulative = std::move(cumulative), total](double k) {
      return std::min(1.0, cumulative[static_cast<size_t>(k) - 1] / total);
    };
    d.guess = 1.0;
  } else {
    throw std::invalid_argument("unknown distribution");
  }
  if (q) {
    require(v >= 0.0 && v <= 1.0, "p");
    return discretequantile(d, v);
  }
  return discretecdf(d, v);
}

// Marks what the service refuses: a probability outside [0, 1] or a value
// that is no number, else every parameter.
void reject(const OmbFnArgs* args, const Call& c, bool quantile) {
  auto* slots = const_cast<omb::OmbFnArg*>(args->args);
  const bool badvalue = std::isnan(c.value) || (quantile && !(c.value >= 0.0 && c.value <= 1.0));
  if (badvalue) {
    slots[1].rejected = 1;
    return;
  }
  for (int32_t i = 0; i < c.nparms; ++i) slots[2 + i].rejected = 1;
}

template <bool Quantile>
int32_t evaluatefn(const OmbFnArgs* args, double* result, ZvFunction*, void*) {
  Call c;
  if (!readcall(args, &c)) return 1;
  try {
    const double r = compute(c, Quantile);
    if (std::isnan(r)) throw std::domain_error("no value");
    *result = r;
    return 0;
  } catch (const std::invalid_argument&) {
    return 1;
  } catch (...) {
    reject(args, c, Quantile);
    return 1;
  }
}

void releasefn(ZvFunction*) {}

ZvFunction g_cdf{evaluatefn<false>, releasefn};
ZvFunction g_quantile{evaluatefn<true>, releasefn};

// Method 10: look-up(service, UTF-16 name, length, 0, 0, 0).
ZvFunction* lookup(omb::ZvFnService*, const char16_t* name, int64_t length, int64_t, int64_t, int64_t) {
  if (name == nullptr) return nullptr;
  auto is = [&](const char16_t* want) {
    const int64_t n = static_cast<int64_t>(std::char_traits<char16_t>::length(want));
    if (n != length) return false;
    for (int64_t k = 0; k < n; ++k) {
      const char16_t c = name[k] >= u'a' && name[k] <= u'z' ? static_cast<char16_t>(name[k] - 32) : name[k];
      if (c != want[k]) return false;
    }
    return true;
  };
  if (is(u"CDF")) return &g_cdf;
  if (is(u"QUANTILE")) return &g_quantile;
  return nullptr;
}

// Method 11: prepare(service, argument record) -> 0 when the record names a
// distribution of the service, whose number it then keeps; 1 otherwise
// (the record is left as it was).
int32_t prepare(omb::ZvFnService*, OmbFnArgs* args) {
  std::string name;
  if (args == nullptr || !readname(args, &name)) return 1;
  const Dist dist = distnamed(name);
  if (dist == Dist::kNone) return 1;
  args->resolved = static_cast<uint32_t>(dist);
  return 0;
}

}  // namespace

bool funcsvcknows(const std::string& name) { return distnamed(name) != Dist::kNone; }

// The parameter counts of the list at the top of this file: those a
// distribution reads, the ones with a default optional.
bool funcsvcarity(const std::string& name, FuncSvcArity* arity) {
  switch (distnamed(name)) {
    case Dist::kLogLog: *arity = {1, 2, "1 or 2 parameters", "(shape [scale])"}; break;
    case Dist::kPoisson: *arity = {1, 1, "1 parameter", "(lambda)"}; break;
    case Dist::kBernoulli: *arity = {1, 1, "1 parameter", "(p)"}; break;
    case Dist::kBeta: *arity = {2, 2, "2 parameters", "(a b)"}; break;
    case Dist::kBinomial: *arity = {2, 2, "2 parameters", "(p n)"}; break;
    case Dist::kCauchy: *arity = {0, 2, "at most 2 parameters", "([location [scale]])"}; break;
    case Dist::kChiSquared: *arity = {1, 2, "1 or 2 parameters", "(df [noncentrality])"}; break;
    // the scale's default is not offered: EXPONENTIAL names its scale
    case Dist::kExponential: *arity = {1, 1, "1 parameter", "(scale)"}; break;
    case Dist::kF: *arity = {2, 3, "2 or 3 parameters", "(df1 df2 [noncentrality])"}; break;
    case Dist::kGamma: *arity = {1, 2, "1 or 2 parameters", "(shape [scale])"}; break;
    case Dist::kGeometric: *arity = {1, 1, "1 parameter", "(p)"}; break;
    case Dist::kHypergeometric: *arity = {3, 3, "3 parameters", "(N R n)"}; break;
    case Dist::kLaplace: *arity = {0, 2, "at most 2 parameters", "([location [scale]])"}; break;
    case Dist::kLogistic: *arity = {0, 2, "at most 2 parameters", "([location [scale]])"}; break;
    case Dist::kLogNormal: *arity = {0, 2, "at most 2 parameters", "([log-mean [log-sd]])"}; break;
    case Dist::kNegBinomial: *arity = {2, 2, "2 parameters", "(p n)"}; break;
    case Dist::kPareto: *arity = {1, 2, "1 or 2 parameters", "(shape [scale])"}; break;
    case Dist::kUniform: *arity = {0, 2, "at most 2 parameters", "([low [high]])"}; break;
    case Dist::kIGauss: *arity = {1, 2, "1 or 2 parameters", "(shape [mean])"}; break;
    case Dist::kWeibull: *arity = {1, 2, "1 or 2 parameters", "(shape [scale])"}; break;
    case Dist::kDiscrete: *arity = {1, -1, "at least 1 parameter", "(p1 ... pK)"}; break;
    case Dist::kNormalMix: *arity = {4, -1, "1 + 3K parameters", "(K p1..pK m1..mK s1..sK)"}; break;
    default: return false;
  }
  return true;
}

void buildfuncservice(omb::ZvSibling* handle) {
  auto* service = reinterpret_cast<omb::ZvFnService*>(handle);
  service->lookup = lookup;
  service->prepare = prepare;
}

}  // namespace ombhost
