// The function service's CDF and QUANTILE against closed forms computed
// here (uniform, exponential, Poisson by its sum, chi-square with 2 degrees
// of freedom, the normal from erfc), the discrete quantile's rounding, and
// refused arguments flagged in the argument record; then every distribution's
// CDF and quantile over a grid of arguments and parameters against an
// independent library linked into this test only.
#include <gtest/gtest.h>

#include <boost/math/distributions.hpp>
#include <bit>
#include <boost/math/tools/roots.hpp>
#include <functional>
#include <set>

#include <cmath>
#include <string>
#include <vector>

#include "omb_errmodel.h"
#include "services.h"
#include "zvhost.h"

namespace {

using omb::OmbFnArgs;
using omb::ZvFunction;

// An argument record for NAME(value, parameters...).
struct Call {
  std::u16string name;
  // Points into name, and the record's first argument points here. The record holds addresses of
  // this object's own members, so a Call must stay where it was built: the record in a copy would
  // still point into the source.
  omb::OmbFnName desc{};
  std::vector<double> parms;
  // The second argument of the record points here, so storing a new number changes the argument
  // without rebuilding the record.
  double value = 0.0;
  // Raw storage for the record, whose size depends on the argument count.
  std::vector<unsigned char> bytes;
  OmbFnArgs* args() { return reinterpret_cast<OmbFnArgs*>(bytes.data()); }
  Call(const std::u16string& n, std::vector<double> p) : name(n), parms(std::move(p)) {
    // Two more than the parameters, for the distribution name and the value: POISSON with one
    // parameter makes a record of 3 arguments.
    const int32_t count = static_cast<int32_t>(parms.size()) + 2;
    // Zero filling leaves the record's resolved number at 0, the state of a record that has not
    // been prepared.
    bytes.assign(omb::omb_fnargsbytes(count), 0);
    desc = omb::OmbFnName{static_cast<int64_t>(name.size()), name.c_str()};
    args()->one8 = args()->one24 = 1;
    args()->count = count;
    args()->args[0] = omb::OmbFnArg{omb::kFnArgText, 0, {}, &desc};
    args()->args[1] = omb::OmbFnArg{omb::kFnArgNumber, 0, {}, &value};
    // Stores the addresses of the vector's elements, so parms must not grow or be reassigned
    // afterwards. Parameter i sits at argument 2 + i, which is why the tests look for a refused
    // first parameter at index 2.
    for (size_t i = 0; i < parms.size(); ++i) args()->args[2 + i] = omb::OmbFnArg{omb::kFnArgNumber, 0, {}, &parms[i]};
  }
};

struct Service {
  omb::ZvSibling handle{};
  // The same storage seen through the function service's type; it is usable only once the
  // constructor has had the handle filled in.
  omb::ZvFnService* svc = reinterpret_cast<omb::ZvFnService*>(&handle);
  ZvFunction* cdf = nullptr;
  ZvFunction* quantile = nullptr;
  Service() {
    // Must come before the lookups, which call through a pointer held in the service.
    ombhost::buildfuncservice(&handle);
    cdf = svc->lookup(svc, u"CDF", 3, 0, 0, 0);
    // The lower-case spelling is found as well, so lookup does not depend on case. The 8 is the
    // name's length in characters.
    quantile = svc->lookup(svc, u"quantile", 8, 0, 0, 0);
  }
  // The function's value, or NaN when it refuses.
  double eval(ZvFunction* f, Call& c, double at) {
    // Writes through the member the record already points to, so one Call can serve many values
    // and both functions.
    c.value = at;
    double r = 0.0;
    // A return of 0 means success. Any other return becomes NaN, and the reason stays in the
    // record's rejected flags for the caller to read.
    return f->evaluate(c.args(), &r, f, nullptr) == 0 ? r : std::nan("");
  }
};

TEST(FunctionService, LooksUpOnlyItsTwoFunctions) {
  Service s;
  ASSERT_NE(s.cdf, nullptr);
  ASSERT_NE(s.quantile, nullptr);
  const omb::ZvFnLookup lookup = s.svc->lookup;
  EXPECT_EQ(lookup(s.svc, u"PDF", 3, 0, 0, 0), nullptr);
  // The length is in characters: "CDF" read with length 2 is another name.
  EXPECT_EQ(lookup(s.svc, u"CDF", 2, 0, 0, 0), nullptr);
}

TEST(FunctionService, ValuesMatchClosedForms) {
  struct Case {
    const char* label;
    std::u16string name;
    std::vector<double> parms;
    // Selects the function: when true, at is a probability and want a value of the variable; when
    // false it is the other way round.
    bool quantile;
    double at;
    double want;
  };
  // The chance of at most 2 events with mean 3, the terms being 3^k / k! for k = 0, 1, 2. It comes
  // to about 0.4232.
  const double pois2 = std::exp(-3.0) * (1.0 + 3.0 + 4.5);
  // The rows also pin the parameter order and meaning. EXPONENTIAL takes a scale, so 1.5 with
  // scale 2 gives exp(-0.75). BINOMIAL takes the probability before the trials: (1 + 4) / 16 for
  // at most 1 of 4. PARETO takes shape before scale: 1 - (2 / 4)^3 = 0.875. GEOMETRIC counts
  // failures before the first success, hence the third power for a value of 2. A discrete quantile
  // asked at exactly a CDF step returns that step; slightly above, it returns the next.
  const std::vector<Case> cases = {
      {"uniform quantile", u"UNIFORM", {-1.0, 3.0}, true, 0.25, 0.0},
      {"uniform CDF", u"UNIFORM", {-1.0, 3.0}, false, 2.0, 0.75},
      {"uniform CDF below", u"UNIFORM", {-1.0, 3.0}, false, -5.0, 0.0},
      {"exponential CDF", u"EXPONENTIAL", {2.0}, false, 1.5, 1.0 - std::exp(-0.75)},
      {"exponential quantile", u"EXPONENTIAL", {2.0}, true, 0.5, 2.0 * std::log(2.0)},
      {"poisson CDF", u"POISSON", {3.0}, false, 2.0, pois2},
      {"poisson CDF between integers", u"POISSON", {3.0}, false, 2.7, pois2},
      {"poisson quantile at its CDF", u"POISSON", {3.0}, true, pois2, 2.0},
      {"poisson quantile just above", u"POISSON", {3.0}, true, pois2 + 1e-9, 3.0},
      {"chi-square 2 CDF", u"CHISQUARED", {2.0}, false, 3.0, 1.0 - std::exp(-1.5)},
      {"chi-square 2 quantile", u"CHISQUARED", {2.0, 0.0}, true, 0.9, -2.0 * std::log(0.1)},
      {"normal CDF", u"NORMAL", {1.0, 2.0}, false, 0.0, 0.5 * std::erfc(0.5 / std::sqrt(2.0))},
      {"t with 1 df is Cauchy", u"T", {1.0}, false, 1.0, 0.75},
      {"cauchy quantile", u"CAUCHY", {2.0, 3.0}, true, 0.75, 5.0},
      {"laplace CDF", u"LAPLACE", {0.0, 2.0}, false, -2.0, 0.5 * std::exp(-1.0)},
      {"logistic quantile", u"LOGISTIC", {1.0, 2.0}, true, 0.75, 1.0 + 2.0 * std::log(3.0)},
      {"geometric CDF", u"GEOMETRIC", {0.25}, false, 2.0, 1.0 - std::pow(0.75, 3.0)},
      {"weibull CDF", u"WEIBULL", {2.0, 3.0}, false, 3.0, 1.0 - std::exp(-1.0)},
      {"pareto CDF", u"PARETO", {3.0, 2.0}, false, 4.0, 1.0 - 0.125},
      {"lognormal quantile", u"LOGNORMAL", {0.0, 1.0}, true, 0.5, 1.0},
      {"binomial CDF", u"BINOMIAL", {0.5, 4.0}, false, 1.0, 5.0 / 16.0},
      {"normal mixture CDF", u"NORMALMIX", {2.0, 0.3, 0.7, 0.0, 1.0, 1.0, 2.0}, false, 1.0,
       0.3 * 0.5 * std::erfc(-1.0 / std::sqrt(2.0)) + 0.7 * 0.5},
      // log-logistic: F(x) = 1 / (1 + (x / scale)^-shape), Q(p) = scale (p / (1 - p))^(1 / shape)
      {"loglog CDF", u"LOGLOG", {3.0, 2.0}, false, 4.0, 1.0 / (1.0 + 1.0 / 8.0)},
      {"loglog CDF at the scale", u"LOGLOG", {3.0, 2.0}, false, 2.0, 0.5},
      {"loglog CDF below 0", u"LOGLOG", {3.0, 2.0}, false, -1.0, 0.0},
      {"loglog quantile", u"LOGLOG", {2.0, 5.0}, true, 0.8, 5.0 * 2.0},
      {"loglog quantile, scale 1", u"LOGLOG", {4.0}, true, 0.2, std::pow(0.25, 0.25)},
      // DISCRETE(1, 3, 4): the values 1, 2, 3 with probabilities 1/8, 3/8, 4/8
      {"discrete CDF", u"DISCRETE", {1.0, 3.0, 4.0}, false, 2.0, 0.5},
      {"discrete CDF between values", u"DISCRETE", {1.0, 3.0, 4.0}, false, 1.9, 0.125},
      {"discrete CDF below 1", u"DISCRETE", {1.0, 3.0, 4.0}, false, 0.5, 0.0},
      {"discrete CDF at the last", u"DISCRETE", {1.0, 3.0, 4.0}, false, 3.0, 1.0},
      {"discrete quantile at a step", u"DISCRETE", {1.0, 3.0, 4.0}, true, 0.125, 1.0},
      {"discrete quantile above a step", u"DISCRETE", {1.0, 3.0, 4.0}, true, 0.126, 2.0},
      {"discrete quantile, upper", u"DISCRETE", {1.0, 3.0, 4.0}, true, 0.75, 3.0},
      {"discrete quantile at 0", u"DISCRETE", {1.0, 3.0, 4.0}, true, 0.0, 1.0},
  };
  Service s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Call call(c.name, c.parms);
    // The allowance is absolute up to a magnitude of 1 and relative beyond it: a wanted 10 may be
    // off by 1e-11. A wanted 0 could not be judged by a relative error.
    EXPECT_NEAR(s.eval(c.quantile ? s.quantile : s.cdf, call, c.at), c.want, 1e-12 * std::max(1.0, std::fabs(c.want)));
  }
}

TEST(FunctionService, QuantileInvertsTheCdf) {
  Service s;
  // A round trip needs no closed form, so it also covers shapes that have none here. Only
  // continuous distributions fit, because a discrete CDF jumps over most probabilities.
  for (const auto& [name, parms] : std::vector<std::pair<std::u16string, std::vector<double>>>{
           {u"GAMMA", {2.5, 1.5}}, {u"BETA", {2.0, 5.0}}, {u"F", {4.0, 9.0}}, {u"T", {5.0, 0.7}},
           {u"IGAUSS", {3.0, 2.0}}, {u"NORMALMIX", {2.0, 0.5, 0.5, -1.0, 2.0, 1.0, 0.5}}, {u"LOGLOG", {2.5, 0.5}}}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    for (double p : {0.01, 0.3, 0.5, 0.9, 0.999}) {
      Call call(name, parms);
      // The value found for p is fed back through the same record; only the value argument changes
      // between the two calls.
      const double x = s.eval(s.quantile, call, p);
      EXPECT_NEAR(s.eval(s.cdf, call, x), p, 1e-10) << p;
    }
  }
}

TEST(FunctionService, RefusedArgumentsAreFlagged) {
  Service s;
  Call badparm(u"POISSON", {-1.0});
  EXPECT_TRUE(std::isnan(s.eval(s.quantile, badparm, 0.5)));
  // Index 2 is the first parameter and index 1 the value, so the flags tell a bad parameter from a
  // bad probability. Here the mean -1 is at fault and 0.5 is not.
  EXPECT_EQ(badparm.args()->args[2].rejected, 1);
  EXPECT_EQ(badparm.args()->args[1].rejected, 0);

  Call badp(u"UNIFORM", {0.0, 1.0});
  EXPECT_TRUE(std::isnan(s.eval(s.quantile, badp, 1.5)));
  // The reverse case: 1.5 is no probability, while the bounds 0 and 1 are valid.
  EXPECT_EQ(badp.args()->args[1].rejected, 1);
  EXPECT_EQ(badp.args()->args[2].rejected, 0);

  Call unknown(u"WOBBLY", {1.0});
  EXPECT_TRUE(std::isnan(s.eval(s.cdf, unknown, 0.5)));
  Call badmix(u"NORMALMIX", {2.0, 0.5, 0.5, 0.0});  // K = 2 needs 7 parameters
  EXPECT_TRUE(std::isnan(s.eval(s.cdf, badmix, 0.5)));
}

namespace bm = boost::math;
using RoundUp = bm::policies::policy<bm::policies::discrete_quantile<bm::policies::integer_round_up>>;

// The oracle of one distribution: CDF and quantile for a parameter list.
struct Oracle {
  // std::function hides the distribution's type, so every distribution can be returned as the same
  // Oracle.
  std::function<double(double)> cdf;
  std::function<double(double)> quantile;
};

template <class Dist>
Oracle oracle(const Dist& d) {
  // Both closures copy the distribution. The callers pass temporaries, and a captured reference
  // would dangle once the oracle is returned.
  return {[d](double x) { return bm::cdf(d, x); }, [d](double p) { return bm::quantile(d, p); }};
}

Oracle continuousoracle(const std::string& name, const std::vector<double>& a) {
  if (name == "NORMAL") return oracle(bm::normal_distribution<double, RoundUp>(a[0], a[1]));
  // The parameter count separates the central form from the noncentral one. This test must stay
  // ahead of the next line, which accepts T with any count; CHISQUARED and F follow the same
  // pattern.
  if (name == "T" && a.size() == 1) return oracle(bm::students_t_distribution<double, RoundUp>(a[0]));
  if (name == "T") return oracle(bm::non_central_t_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "BETA") return oracle(bm::beta_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "CAUCHY") return oracle(bm::cauchy_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "CHISQUARED" && a.size() == 1) return oracle(bm::chi_squared_distribution<double, RoundUp>(a[0]));
  if (name == "CHISQUARED") return oracle(bm::non_central_chi_squared_distribution<double, RoundUp>(a[0], a[1]));
  // Boost takes a rate where the service takes a scale, so scale 2 becomes rate 0.5.
  if (name == "EXPONENTIAL") return oracle(bm::exponential_distribution<double, RoundUp>(1.0 / a[0]));
  if (name == "F" && a.size() == 2) return oracle(bm::fisher_f_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "F") return oracle(bm::non_central_f_distribution<double, RoundUp>(a[0], a[1], a[2]));
  if (name == "GAMMA") return oracle(bm::gamma_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "LAPLACE") return oracle(bm::laplace_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "LOGISTIC") return oracle(bm::logistic_distribution<double, RoundUp>(a[0], a[1]));
  if (name == "LOGNORMAL") return oracle(bm::lognormal_distribution<double, RoundUp>(a[0], a[1]));
  // Boost wants scale before shape and the service the reverse: PARETO(3, 2) has shape 3 and scale
  // 2.
  if (name == "PARETO") return oracle(bm::pareto_distribution<double, RoundUp>(a[1], a[0]));
  if (name == "UNIFORM") return oracle(bm::uniform_distribution<double, RoundUp>(a[0], a[1]));
  // Swapped too: Boost takes the mean first, while the service's first parameter is the shape, so
  // IGAUSS(3, 2) has mean 2.
  if (name == "IGAUSS") return oracle(bm::inverse_gaussian_distribution<double, RoundUp>(a[1], a[0]));
  if (name == "WEIBULL") return oracle(bm::weibull_distribution<double, RoundUp>(a[0], a[1]));
  // NORMALMIX(K, p..., m..., s...): the weighted sum of normal CDFs; its
  // quantile by the oracle's own bracketing solver.
  const auto k = static_cast<size_t>(a[0]);
  // With K = 2 the weights are at indexes 1 and 2, the means at 3 and 4 and the standard
  // deviations at 5 and 6. The parameter list is captured by copy because the closure outlives
  // this call.
  auto cdf = [a, k](double x) {
    double sum = 0.0, total = 0.0;
    for (size_t i = 0; i < k; ++i) {
      sum += a[1 + i] * bm::cdf(bm::normal_distribution<double>(a[1 + k + i], a[1 + 2 * k + i]), x);
      total += a[1 + i];
    }
    // Dividing by the total lets the weights be given unscaled: 1, 2, 1 count as 0.25, 0.5, 0.25.
    return sum / total;
  };
  auto quantile = [cdf](double p) {
    // The solver takes this by reference, as the limit on the way in and the number of steps used
    // on the way out, so it has to be a fresh variable for each call.
    std::uintmax_t iterations = 500;
    // The root must lie between -1000 and 1000, where the CDF minus p changes sign. The mixtures
    // tested have means from -1 to 5 and deviations of at most 3, far inside; a wider mixture
    // would need a wider bracket.
    const auto r = bm::tools::toms748_solve([&](double x) { return cdf(x) - p; }, -1e3, 1e3,
                                            bm::tools::eps_tolerance<double>(52), iterations);
    // The solver returns the two ends of its final bracket, and the midpoint stands for the root.
    return 0.5 * (r.first + r.second);
  };
  return {cdf, quantile};
}

Oracle discreteoracle(const std::string& name, const std::vector<double>& a) {
  if (name == "POISSON") return oracle(bm::poisson_distribution<double, RoundUp>(a[0]));
  if (name == "BERNOULLI") return oracle(bm::bernoulli_distribution<double, RoundUp>(a[0]));
  // Boost takes the number of trials first and the service the probability first. NEGBINOMIAL
  // below is swapped in the same way.
  if (name == "BINOMIAL") return oracle(bm::binomial_distribution<double, RoundUp>(a[1], a[0]));
  if (name == "GEOMETRIC") return oracle(bm::geometric_distribution<double, RoundUp>(a[0]));
  if (name == "NEGBINOMIAL") return oracle(bm::negative_binomial_distribution<double, RoundUp>(a[1], a[0]));
  // The remaining name is HYPERGEOMETRIC, given as population, marked items, sample size; Boost
  // wants marked items, sample size, population. So (50, 20, 10) is passed on as 20, 10, 50.
  return oracle(bm::hypergeometric_distribution<double, RoundUp>(static_cast<unsigned>(a[1]), static_cast<unsigned>(a[2]),
                                                                 static_cast<unsigned>(a[0])));
}

bool close(double got, double want, double tolerance) {
  // A relative error, so a tail probability near 1e-6 is held to as many digits as one near 1.
  // With a wanted 0 the allowance shrinks to almost nothing, so the result has to be 0 in
  // practice. A NaN result compares false and fails.
  return std::fabs(got - want) <= tolerance * std::max(std::fabs(want), 1e-300);
}

// Shared by the continuous and discrete tests; the outer entries reach into both tails.
const double kProbabilities[] = {1e-6, 0.001, 0.05, 0.3, 0.5, 0.77, 0.95, 0.999, 0.999999};

TEST(FunctionService, ContinuousDistributionsMatchTheOracle) {
  struct Case {
    std::string name;
    std::vector<double> parms;
    // Relative, as close() applies it. Only T with a million degrees of freedom is given more
    // room, 1e-9.
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"NORMAL", {0.0, 1.0}, 1e-10},        {"NORMAL", {1.5, 0.3}, 1e-10},      {"NORMAL", {-20.0, 7.0}, 1e-10},
      {"T", {1.0}, 1e-10},                  {"T", {3.5}, 1e-10},                {"T", {30.0}, 1e-10},
      {"T", {5.0, 0.7}, 1e-10},             {"T", {12.0, -2.0}, 1e-10},         {"T", {4.0, 3.0}, 1e-10},
      {"BETA", {0.5, 0.5}, 1e-10},          {"BETA", {2.0, 5.0}, 1e-10},        {"BETA", {30.0, 7.5}, 1e-10},
      {"BETA", {0.2, 3.0}, 1e-10},          {"CAUCHY", {0.0, 1.0}, 1e-10},      {"CAUCHY", {2.0, 3.0}, 1e-10},
      {"CHISQUARED", {1.0}, 1e-10},         {"CHISQUARED", {4.0}, 1e-10},       {"CHISQUARED", {57.3}, 1e-10},
      {"CHISQUARED", {3.0, 2.5}, 1e-10},    {"CHISQUARED", {10.0, 40.0}, 1e-10}, {"EXPONENTIAL", {2.0}, 1e-10},
      {"EXPONENTIAL", {0.1}, 1e-10},        {"F", {4.0, 9.0}, 1e-10},           {"F", {1.0, 1.0}, 1e-10},
      {"F", {12.5, 30.0}, 1e-10},           {"F", {3.0, 20.0, 5.0}, 1e-10},     {"F", {6.0, 15.0, 1.5}, 1e-10},
      {"GAMMA", {0.3, 2.0}, 1e-10},         {"GAMMA", {2.5, 1.5}, 1e-10},       {"GAMMA", {150.0, 0.1}, 1e-10},
      {"LAPLACE", {0.0, 2.0}, 1e-10},       {"LAPLACE", {-1.0, 0.5}, 1e-10},    {"LOGISTIC", {1.0, 2.0}, 1e-10},
      {"LOGNORMAL", {0.0, 1.0}, 1e-10},     {"LOGNORMAL", {1.0, 0.4}, 1e-10},   {"PARETO", {3.0, 2.0}, 1e-10},
      {"PARETO", {0.8, 1.0}, 1e-10},        {"UNIFORM", {-1.0, 3.0}, 1e-10},    {"IGAUSS", {3.0, 2.0}, 1e-10},
      {"IGAUSS", {0.5, 1.0}, 1e-10},        {"IGAUSS", {40.0, 3.0}, 1e-10},     {"WEIBULL", {2.0, 3.0}, 1e-10},
      {"WEIBULL", {0.6, 1.5}, 1e-10},       {"NORMALMIX", {2.0, 0.3, 0.7, -1.0, 2.0, 1.0, 0.5}, 1e-10},
      {"NORMALMIX", {3.0, 1.0, 2.0, 1.0, 0.0, 0.0, 5.0, 1.0, 3.0, 0.2}, 1e-10},
      // far parameters: large shapes near the mode, U-shaped betas, large
      // noncentralities, heavy tails
      {"GAMMA", {1e5, 1.0}, 1e-10},         {"BETA", {0.05, 0.02}, 1e-10},      {"BETA", {500.0, 3000.0}, 1e-10},
      {"T", {2.0, 25.0}, 1e-10},            {"T", {200.0, -5.0}, 1e-10},        {"T", {1e6}, 1e-9},
      {"CHISQUARED", {0.5, 300.0}, 1e-10},  {"CHISQUARED", {2000.0}, 1e-10},    {"F", {2.0, 3.0, 150.0}, 1e-10},
      {"F", {0.5, 0.7}, 1e-10},             {"IGAUSS", {0.2, 1.0}, 1e-10},      {"IGAUSS", {300.0, 1.0}, 1e-10},
      {"WEIBULL", {0.1, 1.0}, 1e-10},       {"LOGNORMAL", {0.0, 5.0}, 1e-10},
  };
  Service s;
  for (const Case& c : cases) {
    const Oracle o = continuousoracle(c.name, c.parms);
    Call call(std::u16string(c.name.begin(), c.name.end()), c.parms);
    for (double p : kProbabilities) {
      SCOPED_TRACE(c.name + " " + std::to_string(c.parms[0]) + " p " + std::to_string(p));
      // The oracle's own quantile is the point where the CDFs are compared, so an error in the
      // service's quantile can't spread into the CDF check.
      const double x = o.quantile(p);
      const double q = s.eval(s.quantile, call, p);
      EXPECT_TRUE(close(q, x, c.tolerance)) << q << " want " << x;
      // the CDF at the quantile, and between quantiles
      for (double at : {x, x * 0.9 + 0.05}) {
        // The second point is moved off the quantile: 2 becomes 1.85, and -1 becomes -0.85. It may
        // fall below the support, as 1.85 does for a PARETO of scale 2, where the CDF has to be 0.
        const double want = o.cdf(at);
        const double got = s.eval(s.cdf, call, at);
        EXPECT_TRUE(close(got, want, c.tolerance)) << "CDF at " << at << ": " << got << " want " << want;
      }
    }
  }
}

TEST(FunctionService, DiscreteDistributionsMatchTheOracle) {
  struct Case {
    std::string name;
    std::vector<double> parms;
    // The default applies to every row that names none; the two rows with shapes of ten million
    // override it with 1e-7.
    double tolerance = 1e-10;
  };
  const std::vector<Case> cases = {
      {"POISSON", {0.3}},           {"POISSON", {3.0}},           {"POISSON", {47.5}},
      {"POISSON", {1000.0}},        {"BERNOULLI", {0.3}},         {"BINOMIAL", {0.3, 10.0}},
      {"BINOMIAL", {0.02, 500.0}},  {"BINOMIAL", {0.9, 37.0}},    {"GEOMETRIC", {0.25}},
      {"GEOMETRIC", {0.01}},        {"NEGBINOMIAL", {0.4, 3.0}},  {"NEGBINOMIAL", {0.05, 2.5}},
      {"NEGBINOMIAL", {0.8, 20.0}}, {"HYPERGEOMETRIC", {50.0, 20.0, 10.0}}, {"HYPERGEOMETRIC", {1000.0, 300.0, 200.0}},
      {"HYPERGEOMETRIC", {30.0, 25.0, 12.0}},
      {"POISSON", {1e-5}},          {"NEGBINOMIAL", {1e-4, 0.5}}, {"GEOMETRIC", {1e-9}},
      {"HYPERGEOMETRIC", {1e8, 3e7, 1e6}},
      // shapes of ten million near the mode: the incomplete gamma (through
      // its log-space engine) and beta keep about 8 digits there
      {"POISSON", {1e7}, 1e-7},     {"BINOMIAL", {0.5, 1e7}, 1e-7},
  };
  Service s;
  for (const Case& c : cases) {
    const Oracle o = discreteoracle(c.name, c.parms);
    Call call(std::u16string(c.name.begin(), c.name.end()), c.parms);
    for (double p : kProbabilities) {
      SCOPED_TRACE(c.name + " " + std::to_string(c.parms[0]) + " p " + std::to_string(p));
      // the smallest k whose oracle CDF reaches p
      // the oracle's CDF, 0 below the support
      auto cdf = [&](double k) {
        // Boost can throw a domain error for a value outside the support instead of returning 0.
        // HYPERGEOMETRIC(30, 25, 12) starts at 7, so asking at 6 may end in the catch. The
        // searches below step under the support and depend on getting 0 there.
        try {
          return k < 0 ? 0.0 : o.cdf(k);
        } catch (const std::domain_error&) {
          return 0.0;
        }
      };
      // Boost's answer is only a starting point. The first loop walks down while the integer below
      // still reaches p, the second walks up until p is reached. For POISSON(3) and p = 0.5 the
      // CDF is 0.423 at 2 and 0.647 at 3, so k ends at 3.
      double k = std::ceil(o.quantile(p));
      while (k > 0 && cdf(k - 1) >= p) k -= 1;
      while (cdf(k) < p) k += 1;
      const double q = s.eval(s.quantile, call, p);
      // When p lies within rounding error of the step at k or just below it, the last bits of
      // either CDF decide which integer is right, so the exact comparison is skipped. The CDF
      // checks still run.
      const bool tie = std::fabs(cdf(k) - p) < 1e-12 * p || std::fabs(cdf(k - 1) - p) < 1e-12 * p;
      if (!tie) {
        // Exact equality, since the quantile of these distributions is a whole number and any
        // difference is a wrong step.
        EXPECT_EQ(q, k);
      }
      // On the step, one below it, and halfway to the next, where the CDF must still equal its
      // value at k. For k = 0 the middle point is -1 and the wanted CDF is 0.
      for (double at : {k, k - 1.0, k + 0.5}) {
        const double want = cdf(std::floor(at));
        const double got = s.eval(s.cdf, call, at);
        EXPECT_TRUE(close(got, want, c.tolerance)) << "CDF at " << at << ": " << got << " want " << want;
      }
    }
  }
}

// At p = 0 or 1 a quantile is the end of the support, refused where that end
// is infinite; parameters outside a distribution's domain are refused and
// flagged.
TEST(FunctionService, SupportEndsAndDomains) {
  struct Case {
    std::u16string name;
    std::vector<double> parms;
    double p;
    double want;  // NaN: refused
  };
  const double refused = std::nan("");
  // The support can depend on the parameters: with 25 of 30 items marked and 12 drawn, at least 12
  // - 5 = 7 marked ones must come up, so the quantile at 0 is 7 and not 0. NORMAL at 1 and the
  // noncentral T at 0 would be infinite and are refused.
  const std::vector<Case> ends = {
      {u"GAMMA", {2.0, 1.0}, 0.0, 0.0},      {u"BETA", {2.0, 3.0}, 1.0, 1.0},     {u"UNIFORM", {-2.0, 5.0}, 0.0, -2.0},
      {u"UNIFORM", {-2.0, 5.0}, 1.0, 5.0},   {u"PARETO", {3.0, 2.0}, 0.0, 2.0},   {u"BINOMIAL", {0.3, 7.0}, 1.0, 7.0},
      {u"POISSON", {3.0}, 0.0, 0.0},         {u"HYPERGEOMETRIC", {30.0, 25.0, 12.0}, 0.0, 7.0},
      {u"NORMAL", {0.0, 1.0}, 1.0, refused}, {u"POISSON", {3.0}, 1.0, refused}, {u"EXPONENTIAL", {1.0}, 1.0, refused},
      {u"T", {3.0, 1.0}, 0.0, refused},
  };
  Service s;
  for (const Case& c : ends) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + " p " + std::to_string(c.p));
    Call call(c.name, c.parms);
    const double q = s.eval(s.quantile, call, c.p);
    // NaN is unequal to itself, so a refusal needs its own check. The finite ends are compared
    // exactly, as they come straight from the parameters or the support.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(q)) << q;
    else
      EXPECT_EQ(q, c.want);
  }
  // Each row breaks one distribution's rule: bounds in the wrong order, a fractional trial count
  // of 4.5, 20 marked items in a population of 10, a zero deviation in a mixture, or DISCRETE
  // weights that are negative or all zero.
  const std::vector<std::pair<std::u16string, std::vector<double>>> domains = {
      {u"UNIFORM", {3.0, 1.0}},          {u"BETA", {0.0, 1.0}},       {u"GAMMA", {2.0, -1.0}},
      {u"BINOMIAL", {1.5, 4.0}},         {u"BINOMIAL", {0.5, 4.5}},   {u"HYPERGEOMETRIC", {10.0, 20.0, 5.0}},
      {u"CHISQUARED", {3.0, -1.0}},      {u"T", {0.0}},               {u"NEGBINOMIAL", {0.5, 0.0}},
      {u"NORMALMIX", {1.0, 1.0, 0.0, 0.0}},  {u"LOGLOG", {0.0, 1.0}},     {u"LOGLOG", {2.0, -1.0}},
      {u"DISCRETE", {0.5, -0.1}},            {u"DISCRETE", {0.0, 0.0}},
  };
  for (const auto& [name, parms] : domains) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    for (ZvFunction* f : {s.cdf, s.quantile}) {
      // A fresh record for each function, so a flag left by the CDF call can't satisfy the check
      // on the quantile call.
      Call call(name, parms);
      EXPECT_TRUE(std::isnan(s.eval(f, call, 0.5)));
      // 0.5 is valid both as a probability and as a value, so the value argument must stay
      // unflagged.
      EXPECT_EQ(call.args()->args[1].rejected, 0);
      // The flag is on the first parameter even when a later one is at fault: GAMMA(2, -1) has a
      // valid first parameter and a bad second one. A caller can tell from it that the parameters
      // were refused, but not which one.
      EXPECT_EQ(call.args()->args[2].rejected, 1);
    }
  }
}

// A record prepared once (its distribution resolved from the name) gives
// the same bits as one resolved by name at every call, for every
// distribution; an unknown name is not prepared and leaves the record as it
// was.
TEST(FunctionService, PreparedRecordsGiveTheBitsOfNamedOnes) {
  struct Case {
    std::u16string name;
    std::vector<double> parms;
  };
  const std::vector<Case> cases = {
      {u"NORMAL", {1.0, 2.0}},       {u"LOGNORMAL", {0.5, 0.8}},   {u"UNIFORM", {-1.0, 3.0}},
      {u"EXPONENTIAL", {2.0}},       {u"LAPLACE", {1.0, 2.0}},     {u"LOGISTIC", {1.0, 2.0}},
      {u"CAUCHY", {2.0, 3.0}},       {u"PARETO", {3.0, 2.0}},      {u"WEIBULL", {2.0, 3.0}},
      {u"GAMMA", {2.5, 1.5}},        {u"CHISQUARED", {3.0, 1.5}},  {u"BETA", {2.0, 5.0}},
      {u"F", {4.0, 9.0, 1.0}},       {u"T", {5.0, 0.7}},           {u"IGAUSS", {3.0, 2.0}},
      {u"NORMALMIX", {2.0, 0.5, 0.5, -1.0, 2.0, 1.0, 0.5}},        {u"POISSON", {3.0}},
      {u"BERNOULLI", {0.3}},         {u"BINOMIAL", {0.3, 7.0}},    {u"NEGBINOMIAL", {0.4, 3.0}},
      {u"GEOMETRIC", {0.25}},        {u"HYPERGEOMETRIC", {30.0, 12.0, 8.0}},
      {u"LOGLOG", {3.0, 2.0}},       {u"DISCRETE", {1.0, 3.0, 4.0}}};
  Service s;
  const omb::ZvFnPrepare prepare = s.svc->prepare;
  ASSERT_NE(prepare, nullptr);
  // Collects the number given to each distribution. A set drops duplicates, so two distributions
  // sharing a number would leave it smaller than the case list.
  std::set<uint32_t> numbers;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // Two records with equal contents; only the second is prepared, so any difference in the
    // results comes from the preparation.
    Call named(c.name, c.parms), prepared(c.name, c.parms);
    ASSERT_EQ(prepare(s.svc, prepared.args()), 0);
    // 0 is kept for records that are not resolved, so no distribution may be given it.
    EXPECT_NE(prepared.args()->resolved, 0u);
    numbers.insert(prepared.args()->resolved);
    // Preparing one record must not change another.
    EXPECT_EQ(named.args()->resolved, 0u);
    // 0 is included because some of these quantiles are refused there, such as NORMAL's; both
    // records then have to refuse alike.
    for (double p : {0.0, 0.01, 0.3, 0.5, 0.9, 0.999}) {
      const double a = s.eval(s.quantile, named, p), b = s.eval(s.quantile, prepared, p);
      EXPECT_EQ(std::isnan(a), std::isnan(b)) << p;
      // Comparing bit patterns is stricter than comparing values, since it also tells -0.0 from
      // 0.0. NaNs are left out because eval makes them itself to mark a refusal.
      if (!std::isnan(a)) { EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << p; }
    }
    // Takes in values below many supports, such as -2, and fractions such as 0.4 and 2.5 that fall
    // between the steps of the discrete distributions.
    for (double x : {-2.0, 0.0, 0.4, 1.0, 2.5, 7.0}) {
      const double a = s.eval(s.cdf, named, x), b = s.eval(s.cdf, prepared, x);
      EXPECT_EQ(std::isnan(a), std::isnan(b)) << x;
      if (!std::isnan(a)) { EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << x; }
    }
  }
  EXPECT_EQ(numbers.size(), cases.size());  // each distribution its own number
  // The name is read without regard to case; an unknown one is refused.
  Call lower(u"poisson", {3.0}), unknown(u"WOBBLY", {1.0});
  EXPECT_EQ(prepare(s.svc, lower.args()), 0);
  // Shows that the lower-case name was resolved to the Poisson distribution itself, through the
  // same sum for at most 2 events with mean 3.
  EXPECT_NEAR(s.eval(s.cdf, lower, 2.0), std::exp(-3.0) * (1.0 + 3.0 + 4.5), 1e-14);
  // Returns 1 for a name it doesn't know and leaves the number at 0, so the evaluation that
  // follows still goes by name and is refused there.
  EXPECT_EQ(prepare(s.svc, unknown.args()), 1);
  EXPECT_EQ(unknown.args()->resolved, 0u);
  EXPECT_TRUE(std::isnan(s.eval(s.cdf, unknown, 0.5)));
}

}  // namespace
