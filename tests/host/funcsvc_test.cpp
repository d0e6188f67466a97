// The function service's CDF and QUANTILE against closed forms computed
// here (uniform, exponential, Poisson by its sum, chi-square with 2 degrees
// of freedom, the normal from erfc), the discrete quantile's rounding, and
// refused arguments flagged in the argument record.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "omb_errmodel.h"
#include "services.h"
#include "zvhost.h"

namespace {

using omb::OmbFnArgs;
using omb::ZvFunction;
using Lookup = ZvFunction* (*)(omb::ZvSibling*, const char16_t*, int64_t, int64_t, int64_t, int64_t);

// An argument record for NAME(value, parameters...).
struct Call {
  std::u16string name;
  omb::OmbFnName desc{};
  std::vector<double> parms;
  double value = 0.0;
  std::vector<unsigned char> bytes;
  OmbFnArgs* args() { return reinterpret_cast<OmbFnArgs*>(bytes.data()); }
  Call(const std::u16string& n, std::vector<double> p) : name(n), parms(std::move(p)) {
    const int32_t count = static_cast<int32_t>(parms.size()) + 2;
    bytes.assign(omb::omb_fnargsbytes(count), 0);
    desc = omb::OmbFnName{static_cast<int64_t>(name.size()), name.c_str()};
    args()->one8 = args()->one24 = 1;
    args()->count = count;
    args()->args[0] = omb::OmbFnArg{omb::kFnArgText, 0, {}, &desc};
    args()->args[1] = omb::OmbFnArg{omb::kFnArgNumber, 0, {}, &value};
    for (size_t i = 0; i < parms.size(); ++i) args()->args[2 + i] = omb::OmbFnArg{omb::kFnArgNumber, 0, {}, &parms[i]};
  }
};

struct Service {
  omb::ZvSibling handle{};
  ZvFunction* cdf = nullptr;
  ZvFunction* quantile = nullptr;
  Service() {
    ombhost::buildfuncservice(&handle);
    const auto lookup = reinterpret_cast<Lookup>(handle.slots[omb::kFnServiceLookup - 3]);
    cdf = lookup(&handle, u"CDF", 3, 0, 0, 0);
    quantile = lookup(&handle, u"quantile", 8, 0, 0, 0);
  }
  // The function's value, or NaN when it refuses.
  double eval(ZvFunction* f, Call& c, double at) {
    c.value = at;
    double r = 0.0;
    return f->evaluate(c.args(), &r, f, nullptr) == 0 ? r : std::nan("");
  }
};

TEST(FunctionService, LooksUpOnlyItsTwoFunctions) {
  Service s;
  ASSERT_NE(s.cdf, nullptr);
  ASSERT_NE(s.quantile, nullptr);
  const auto lookup = reinterpret_cast<Lookup>(s.handle.slots[omb::kFnServiceLookup - 3]);
  EXPECT_EQ(lookup(&s.handle, u"PDF", 3, 0, 0, 0), nullptr);
  // The length is in characters: "CDF" read with length 2 is another name.
  EXPECT_EQ(lookup(&s.handle, u"CDF", 2, 0, 0, 0), nullptr);
}

TEST(FunctionService, ValuesMatchClosedForms) {
  struct Case {
    const char* label;
    std::u16string name;
    std::vector<double> parms;
    bool quantile;
    double at;
    double want;
  };
  const double pois2 = std::exp(-3.0) * (1.0 + 3.0 + 4.5);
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
  };
  Service s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Call call(c.name, c.parms);
    EXPECT_NEAR(s.eval(c.quantile ? s.quantile : s.cdf, call, c.at), c.want, 1e-12 * std::max(1.0, std::fabs(c.want)));
  }
}

TEST(FunctionService, QuantileInvertsTheCdf) {
  Service s;
  for (const auto& [name, parms] : std::vector<std::pair<std::u16string, std::vector<double>>>{
           {u"GAMMA", {2.5, 1.5}}, {u"BETA", {2.0, 5.0}}, {u"F", {4.0, 9.0}}, {u"T", {5.0, 0.7}},
           {u"IGAUSS", {3.0, 2.0}}, {u"NORMALMIX", {2.0, 0.5, 0.5, -1.0, 2.0, 1.0, 0.5}}}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    for (double p : {0.01, 0.3, 0.5, 0.9, 0.999}) {
      Call call(name, parms);
      const double x = s.eval(s.quantile, call, p);
      EXPECT_NEAR(s.eval(s.cdf, call, x), p, 1e-10) << p;
    }
  }
}

TEST(FunctionService, RefusedArgumentsAreFlagged) {
  Service s;
  Call badparm(u"POISSON", {-1.0});
  EXPECT_TRUE(std::isnan(s.eval(s.quantile, badparm, 0.5)));
  EXPECT_EQ(badparm.args()->args[2].rejected, 1);
  EXPECT_EQ(badparm.args()->args[1].rejected, 0);

  Call badp(u"UNIFORM", {0.0, 1.0});
  EXPECT_TRUE(std::isnan(s.eval(s.quantile, badp, 1.5)));
  EXPECT_EQ(badp.args()->args[1].rejected, 1);
  EXPECT_EQ(badp.args()->args[2].rejected, 0);

  Call unknown(u"WOBBLY", {1.0});
  EXPECT_TRUE(std::isnan(s.eval(s.cdf, unknown, 0.5)));
  Call badmix(u"NORMALMIX", {2.0, 0.5, 0.5, 0.0});  // K = 2 needs 7 parameters
  EXPECT_TRUE(std::isnan(s.eval(s.cdf, badmix, 0.5)));
}

}  // namespace
