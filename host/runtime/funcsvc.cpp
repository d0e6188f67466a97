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
//   WEIBULL(shape, scale [1])
//
// The quantile of a discrete distribution is the smallest value whose CDF
// reaches p.  The functions hold no state: every job calls them at once.
// A refused argument has its `rejected` byte set and the call returns 1.
#include <boost/math/distributions.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "omb_errmodel.h"
#include "services.h"
#include "zvhost.h"

namespace ombhost {
namespace {

using omb::OmbFnArgs;
using omb::OmbFnName;
using omb::ZvFunction;

namespace bm = boost::math;
using Policy = bm::policies::policy<bm::policies::discrete_quantile<bm::policies::integer_round_up>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arguments of one call as doubles: the value, then the parameters.
struct Call {
  const OmbFnArgs* args;
  std::string name;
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

bool readcall(const OmbFnArgs* args, Call* call) {
  if (args == nullptr || args->count < 2 || args->args[0].type != omb::kFnArgText) return false;
  const auto* name = static_cast<const OmbFnName*>(args->args[0].value);
  if (name == nullptr || name->text == nullptr || name->length <= 0 || name->length > 32) return false;
  call->args = args;
  for (int64_t k = 0; k < name->length; ++k) {
    const char16_t c = name->text[k];
    if (c == 0 || c > 0x7f) return false;
    call->name.push_back(static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c));
  }
  const auto* v = static_cast<const double*>(args->args[1].value);
  call->value = v != nullptr ? *v : kNaN;
  call->nparms = args->count - 2;
  return true;
}

template <class Dist>
double evaluate(const Dist& dist, bool quantile, double value) {
  return quantile ? bm::quantile(dist, value) : bm::cdf(dist, value);
}

// A continuous distribution's CDF takes any real x: outside the support
// Boost refuses it, the CDF there is 0 or 1.
template <class Dist>
double clampedcdf(const Dist& dist, double x) {
  const auto range = bm::support(dist);
  if (x <= range.first) return 0.0;
  if (x >= range.second) return 1.0;
  return bm::cdf(dist, x);
}

template <class Dist>
double continuous(const Dist& dist, bool quantile, double value) {
  return quantile ? bm::quantile(dist, value) : clampedcdf(dist, value);
}

// A discrete distribution's CDF at x is its CDF at floor(x).
template <class Dist>
double discrete(const Dist& dist, bool quantile, double value) {
  if (quantile) return bm::quantile(dist, value);
  const auto range = bm::support(dist);
  const double k = std::floor(value);
  if (k < range.first) return 0.0;
  if (k >= range.second) return 1.0;
  return bm::cdf(dist, k);
}

double normalmix(const Call& c, bool quantile) {
  const double kd = c.parm(0, kNaN);
  if (!(kd >= 1.0) || kd != std::floor(kd) || c.nparms != 1 + 3 * static_cast<int32_t>(kd)) throw std::domain_error("K");
  const auto k = static_cast<int32_t>(kd);
  auto cdf = [&](double x) {
    double sum = 0.0, total = 0.0;
    for (int32_t i = 0; i < k; ++i) {
      const double p = c.parm(1 + i, kNaN), m = c.parm(1 + k + i, kNaN), s = c.parm(1 + 2 * k + i, kNaN);
      if (!(p >= 0.0) || !(s > 0.0) || !std::isfinite(m)) throw std::domain_error("component");
      sum += p * bm::cdf(bm::normal_distribution<double, Policy>(m, s), x);
      total += p;
    }
    if (!(total > 0.0)) throw std::domain_error("probabilities");
    return sum / total;
  };
  if (!quantile) return cdf(c.value);
  // The mixture's quantile by bisection between the components' extremes.
  const double p = c.value;
  if (!(p > 0.0 && p < 1.0)) throw std::domain_error("p");
  double lo = 0.0, hi = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    const bm::normal_distribution<double, Policy> n(c.parm(1 + k + i, 0.0), c.parm(1 + 2 * k + i, 1.0));
    lo = std::min(lo, bm::quantile(n, p));
    hi = std::max(hi, bm::quantile(n, p));
  }
  for (int it = 0; it < 200 && hi - lo > 4e-16 * std::max(1.0, std::fabs(lo) + std::fabs(hi)); ++it) {
    const double mid = 0.5 * (lo + hi);
    (cdf(mid) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

double compute(const Call& c, bool q) {
  const std::string& n = c.name;
  const double v = c.value;
  if (n == "NORMAL") return continuous(bm::normal_distribution<double, Policy>(c.parm(0, 0.0), c.parm(1, 1.0)), q, v);
  if (n == "T") {
    const double nc = c.parm(1, 0.0);
    if (nc == 0.0) return continuous(bm::students_t_distribution<double, Policy>(c.parm(0, kNaN)), q, v);
    return continuous(bm::non_central_t_distribution<double, Policy>(c.parm(0, kNaN), nc), q, v);
  }
  if (n == "NORMALMIX") return normalmix(c, q);
  if (n == "POISSON") return discrete(bm::poisson_distribution<double, Policy>(c.parm(0, kNaN)), q, v);
  if (n == "BERNOULLI") return discrete(bm::bernoulli_distribution<double, Policy>(c.parm(0, kNaN)), q, v);
  if (n == "BETA") return continuous(bm::beta_distribution<double, Policy>(c.parm(0, kNaN), c.parm(1, kNaN)), q, v);
  if (n == "BINOMIAL") {
    const double trials = c.parm(1, kNaN);
    if (trials != std::floor(trials)) throw std::domain_error("n");
    return discrete(bm::binomial_distribution<double, Policy>(trials, c.parm(0, kNaN)), q, v);
  }
  if (n == "CAUCHY") return continuous(bm::cauchy_distribution<double, Policy>(c.parm(0, 0.0), c.parm(1, 1.0)), q, v);
  if (n == "CHISQUARED") {
    const double nc = c.parm(1, 0.0);
    if (nc == 0.0) return continuous(bm::chi_squared_distribution<double, Policy>(c.parm(0, kNaN)), q, v);
    return continuous(bm::non_central_chi_squared_distribution<double, Policy>(c.parm(0, kNaN), nc), q, v);
  }
  if (n == "EXPONENTIAL") {
    const double scale = c.parm(0, 1.0);
    if (!(scale > 0.0)) throw std::domain_error("scale");
    return continuous(bm::exponential_distribution<double, Policy>(1.0 / scale), q, v);
  }
  if (n == "F") {
    const double nc = c.parm(2, 0.0);
    if (nc == 0.0) return continuous(bm::fisher_f_distribution<double, Policy>(c.parm(0, kNaN), c.parm(1, kNaN)), q, v);
    return continuous(bm::non_central_f_distribution<double, Policy>(c.parm(0, kNaN), c.parm(1, kNaN), nc), q, v);
  }
  if (n == "GAMMA") return continuous(bm::gamma_distribution<double, Policy>(c.parm(0, kNaN), c.parm(1, 1.0)), q, v);
  if (n == "GEOMETRIC") return discrete(bm::geometric_distribution<double, Policy>(c.parm(0, kNaN)), q, v);
  if (n == "HYPERGEOMETRIC") {
    const double total = c.parm(0, kNaN), good = c.parm(1, kNaN), drawn = c.parm(2, kNaN);
    for (double w : {total, good, drawn})
      if (!(w >= 0.0) || w != std::floor(w) || w > 1e9) throw std::domain_error("count");
    const bm::hypergeometric_distribution<double, Policy> h(static_cast<unsigned>(good), static_cast<unsigned>(drawn),
                                                            static_cast<unsigned>(total));
    return discrete(h, q, v);
  }
  if (n == "LAPLACE") return continuous(bm::laplace_distribution<double, Policy>(c.parm(0, 0.0), c.parm(1, 1.0)), q, v);
  if (n == "LOGISTIC") return continuous(bm::logistic_distribution<double, Policy>(c.parm(0, 0.0), c.parm(1, 1.0)), q, v);
  if (n == "LOGNORMAL") return continuous(bm::lognormal_distribution<double, Policy>(c.parm(0, 0.0), c.parm(1, 1.0)), q, v);
  if (n == "NEGBINOMIAL")
    return discrete(bm::negative_binomial_distribution<double, Policy>(c.parm(1, kNaN), c.parm(0, kNaN)), q, v);
  if (n == "PARETO") return continuous(bm::pareto_distribution<double, Policy>(c.parm(1, 1.0), c.parm(0, kNaN)), q, v);
  if (n == "UNIFORM") return continuous(bm::uniform_distribution<double, Policy>(c.parm(0, 0.0), c.parm(1, 1.0)), q, v);
  if (n == "IGAUSS")
    return continuous(bm::inverse_gaussian_distribution<double, Policy>(c.parm(1, 1.0), c.parm(0, kNaN)), q, v);
  if (n == "WEIBULL") return continuous(bm::weibull_distribution<double, Policy>(c.parm(0, kNaN), c.parm(1, 1.0)), q, v);
  throw std::invalid_argument("unknown distribution");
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
ZvFunction* lookup(omb::ZvSibling*, const char16_t* name, int64_t length, int64_t, int64_t, int64_t) {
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

}  // namespace

bool funcsvcknows(const std::string& name) {
  static const char* const kNames[] = {"NORMAL",   "T",           "NORMALMIX", "POISSON",        "BERNOULLI", "BETA",
                                       "BINOMIAL", "CAUCHY",      "CHISQUARED", "EXPONENTIAL",   "F",         "GAMMA",
                                       "GEOMETRIC", "HYPERGEOMETRIC", "LAPLACE", "LOGISTIC",     "LOGNORMAL", "NEGBINOMIAL",
                                       "PARETO",   "UNIFORM",     "IGAUSS",    "WEIBULL"};
  for (const char* k : kNames)
    if (name == k) return true;
  return false;
}

void buildfuncservice(omb::ZvSibling* handle) {
  handle->slots[omb::kFnServiceLookup - 3] = reinterpret_cast<void*>(lookup);
}

}  // namespace ombhost
