// Confidence intervals of the parameters (PRL=, ALPHA=) from the command
// line.  Wald ends against estimate +- z * standard error with z computed
// here; profile-likelihood ends against the restricted fits computed here:
// for a linear equation the fit with one coefficient held is plain least
// squares, and the end is where the restricted residual sum reaches its level
// (least squares: SSE (1 + Q / (n - P)); full-information likelihood:
// n log(SSE_r / SSE) = Q), found by bisection; for a nonlinear equation the
// fit with one parameter held is a closed form in the other (a ceiling held)
// or a grid with a golden-section refinement (the rate held).
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Column = std::vector<double>;

// ---- independent numbers

// The standard normal quantile of p by bisection on erfc.
double normalquantile(double p) {
  double lo = -10.0, hi = 10.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

// The root of f between lo and hi (f(lo) and f(hi) of opposite signs).
double bisect(const std::function<double(double)>& f, double lo, double hi) {
  const bool lowneg = f(lo) < 0.0;
  EXPECT_NE(lowneg, f(hi) < 0.0) << "no sign change in [" << lo << ", " << hi << "]";
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    if ((f(mid) < 0.0) == lowneg) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

// The minimum of a unimodal f over [lo, hi] by golden section.
double goldenmin(const std::function<double(double)>& f, double lo, double hi) {
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = hi - r * (hi - lo), d = lo + r * (hi - lo);
  double fc = f(c), fd = f(d);
  for (int k = 0; k < 200; ++k) {
    if (fc < fd) {
      hi = d, d = c, fd = fc;
      c = hi - r * (hi - lo), fc = f(c);
    } else {
      lo = c, c = d, fc = fd;
      d = lo + r * (hi - lo), fd = f(d);
    }
  }
  return f(0.5 * (lo + hi));
}

// A straight line y = a + b x by least squares: coefficients and SSE; with
// one coefficient held, the other by least squares (the slope not below
// `minslope`).
struct Line {
  Column x, y;
  double a = 0, b = 0, sse = 0;
  Line(Column xs, Column ys) : x(std::move(xs)), y(std::move(ys)) {
    const double n = double(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
    b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    a = (sy - b * sx) / n;
    sse = ssewith(a, b);
  }
  double ssewith(double a0, double b0) const {
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += (y[i] - a0 - b0 * x[i]) * (y[i] - a0 - b0 * x[i]);
    return s;
  }
  double sseslopefree(double a0, double minslope = -std::numeric_limits<double>::infinity(),
                      double maxslope = std::numeric_limits<double>::infinity()) const {
    double num = 0, den = 0;
    for (size_t i = 0; i < x.size(); ++i) num += (y[i] - a0) * x[i], den += x[i] * x[i];
    return ssewith(a0, std::clamp(num / den, minslope, maxslope));
  }
  double sseinterceptfree(double b0) const {
    double m = 0;
    for (size_t i = 0; i < x.size(); ++i) m += y[i] - b0 * x[i];
    return ssewith(m / double(x.size()), b0);
  }
};

// 25 points about a line, the noise a fixed irregular sequence.
Line linedata() {
  Column x, y;
  for (int i = 0; i < 25; ++i) {
    const double xi = 0.4 * i + 0.5 * (1.0 + std::sin(2.3 * i * i + 0.7));
    x.push_back(xi);
    y.push_back(1.5 + 0.8 * xi + 0.7 * std::sin(1.7 * i + 0.31 * i * i) * std::cos(0.9 * i));
  }
  return Line(x, y);
}

std::string csv(const Column& x, const Column& y) {
  std::ostringstream s;
  s.precision(17);
  s << "x,y\n";
  for (size_t i = 0; i < x.size(); ++i) s << x[i] << "," << y[i] << "\n";
  return s.str();
}

// ---- the printed tables

struct Interval {
  double value = NAN, lower = NAN, upper = NAN;  // NaN: missing
};

// The row of `parm` in the CSV table titled `title`; empty cells are missing.
Interval row(const std::string& out, const std::string& title, const std::string& parm) {
  const e2e::Table t = e2e::table(out, title);
  EXPECT_EQ(t.header, (std::vector<std::string>{"Parameter", "Value", "LowerCL", "UpperCL"})) << title << "\n" << out;
  for (const auto& r : t.rows) {
    if (r.empty() || r[0] != parm) continue;
    auto num = [&](size_t k) { return k < r.size() && !r[k].empty() ? std::stod(r[k]) : NAN; };
    return Interval{num(1), num(2), num(3)};
  }
  ADD_FAILURE() << "no row " << parm << " in " << title << "\n" << out;
  return {};
}

// Estimate and standard error of `parm` in the ParameterEstimates table.
std::pair<double, double> estimate(const std::string& out, const std::string& stage, const std::string& parm) {
  const e2e::Table t = e2e::table(out, "ParameterEstimates " + stage + " 0");
  for (size_t k = 0; k < t.rows.size(); ++k)
    if (t.rows[k].at(0) == parm) return {t.at(k, "Estimate"), t.at(k, "StdErr")};
  ADD_FAILURE() << "no estimate of " << parm;
  return {NAN, NAN};
}

// ---- tests

TEST(ConfidenceIntervals, LinearLeastSquaresAndLikelihoodAgainstRestrictedFits) {
  const Line line = linedata();
  const double n = double(line.x.size()), p = 2.0;
  e2e::Workspace ws;
  ws.write("lin.csv", csv(line.x, line.y));
  // The likelihood written as a program carries a constant of 1000 per
  // observation: the level is a rise above the minimum, whatever its size.
  const std::string line2 = "parms a b;\ny = a + b * x;\n";
  const std::string lik = "parms a 1 b 0 s2 1;\nbounds s2 > 0;\ny = a + b * x;\n"
                          "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y * resid.y / s2 + 1000;\n";
  struct Case {
    const char* stage;
    std::string program;
    const char* options;
    double alpha;
  };
  const Case cases[] = {
      {"OLS", line2, "", 0.05},
      {"FIML", line2, " fiml", 0.05},
      {"OLS", line2, "", 0.2},
      {"Likelihood", lik, " converge=1e-9", 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " alpha " + std::to_string(c.alpha));
    ws.write("lin.mdl", c.program + "fit y / data=lin prl=both alpha=" + std::to_string(c.alpha) + c.options + ";\n");
    const e2e::Result r = ws.run("lin.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const double z = normalquantile(1.0 - c.alpha / 2.0), q = z * z;  // chi-square(1) quantile
    const std::string stage = c.stage;
    // The level each method's profile must reach, as a function of SSE_r.
    const bool likelihood = stage != "OLS";
    auto excess = [&](double sser) {
      return likelihood ? n * std::log(sser / line.sse) - q : (sser - line.sse) / (line.sse / (n - p)) - q;
    };
    const std::function<double(double)> restricted[2] = {[&](double t) { return excess(line.sseslopefree(t)); },
                                                         [&](double t) { return excess(line.sseinterceptfree(t)); }};
    const double est[2] = {line.a, line.b};
    const char* names[2] = {"A", "B"};
    for (int j = 0; j < 2; ++j) {
      SCOPED_TRACE(names[j]);
      const auto [value, se] = estimate(r.out, stage, names[j]);
      EXPECT_NEAR(value, est[j], 1e-7 * (1.0 + std::fabs(est[j])));
      // Wald: estimate +- z se of the printed estimates.
      const Interval w = row(r.out, "ConfInterval1 " + stage + " 0", names[j]);
      EXPECT_DOUBLE_EQ(w.value, value);
      EXPECT_NEAR(w.lower, value - z * se, 1e-12 * (1.0 + std::fabs(value)));
      EXPECT_NEAR(w.upper, value + z * se, 1e-12 * (1.0 + std::fabs(value)));
      // Profile likelihood: where the restricted fit reaches the level.
      const double span = 50.0 * se;
      const double lo = bisect(restricted[j], est[j] - span, est[j]);
      const double hi = bisect(restricted[j], est[j], est[j] + span);
      const Interval pl = row(r.out, "ConfInterval2 " + stage + " 0", names[j]);
      EXPECT_DOUBLE_EQ(pl.value, value);
      // Well inside the eight digits printed (the ends once missed by 2e-4
      // of the half-width: the level was met within a thousandth of the rise).
      EXPECT_NEAR(pl.lower, lo, 3e-8 * (hi - lo) / 2.0);
      EXPECT_NEAR(pl.upper, hi, 3e-8 * (hi - lo) / 2.0);
    }
  }
}

TEST(ConfidenceIntervals, NonlinearProfileAgainstRestrictedFitsOnAGrid) {
  // The certified exponential rise y = b1 (1 - exp(-b2 x)): with b2 held, b1
  // is linear (a closed form); with b1 held, b2 comes from a grid of trial
  // values refined by golden section.  Every optimizer that can hold one
  // parameter must reach the same ends: the optimization service holds it by
  // its own bounds, and its profile was once never reached (no table, exit
  // status 7, no message).
  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "exprise" / "exprise.csv");
  const Column& x = d.at("x");
  const Column& y = d.at("y");
  const double n = double(x.size()), p = 2.0;
  auto sse = [&](double b1, double b2) {
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = y[i] - b1 * (1.0 - std::exp(-b2 * x[i]));
      s += e * e;
    }
    return s;
  };
  auto heldb2 = [&](double b2) {
    double num = 0, den = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double g = 1.0 - std::exp(-b2 * x[i]);
      num += g * y[i], den += g * g;
    }
    return sse(num / den, b2);
  };
  auto heldb1 = [&](double b1) {
    double best = 0.0, bestsse = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= 4000; ++k) {
      const double b2 = 2e-6 * k;
      if (const double s = sse(b1, b2); s < bestsse) bestsse = s, best = b2;
    }
    return goldenmin([&](double b2) { return sse(b1, b2); }, best - 2e-6, best + 2e-6);
  };
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "exprise" / "exprise.csv", ws.dir / "exprise.csv");
  for (const char* optimizer : {"", " optimizer=vexo", " optimizer=vexo activeset", " optimizer=vexo interiorpoint"}) {
    SCOPED_TRACE(optimizer);
    ws.write("ex.mdl",
             std::string("parms b1 500 b2 0.0001;\ny = b1 * (1 - exp(-b2 * x));\nfit y / data=exprise converge=1e-9 "
                         "prl=lr alpha=0.1") +
                 optimizer + ";\n");
    const e2e::Result r = ws.run("ex.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // Only profile intervals were asked for: they are the first table.
    EXPECT_TRUE(e2e::table(r.out, "ConfInterval2 OLS 0").header.empty());
    const double z = normalquantile(0.95), q = z * z;
    const auto [b1, se1] = estimate(r.out, "OLS", "B1");
    const auto [b2, se2] = estimate(r.out, "OLS", "B2");
    const double level = sse(b1, b2) * (1.0 + q / (n - p));
    const Interval i1 = row(r.out, "ConfInterval1 OLS 0", "B1");
    const Interval i2 = row(r.out, "ConfInterval1 OLS 0", "B2");
    const double lo1 = bisect([&](double t) { return heldb1(t) - level; }, b1 - 20 * se1, b1);
    const double hi1 = bisect([&](double t) { return heldb1(t) - level; }, b1, b1 + 20 * se1);
    const double lo2 = bisect([&](double t) { return heldb2(t) - level; }, b2 - 20 * se2, b2);
    const double hi2 = bisect([&](double t) { return heldb2(t) - level; }, b2, b2 + 20 * se2);
    // The profile is not symmetric here: the check below would not pass for Wald ends.
    ASSERT_GT(std::fabs((hi1 - b1) - (b1 - lo1)), 0.01 * (hi1 - lo1));
    EXPECT_NEAR(i1.lower, lo1, 2e-3 * (hi1 - lo1) / 2.0);
    EXPECT_NEAR(i1.upper, hi1, 2e-3 * (hi1 - lo1) / 2.0);
    EXPECT_NEAR(i2.lower, lo2, 2e-3 * (hi2 - lo2) / 2.0);
    EXPECT_NEAR(i2.upper, hi2, 2e-3 * (hi2 - lo2) / 2.0);
  }
}

TEST(ConfidenceIntervals, AnOptimizerThatCannotHoldAParameterSaysSo) {
  // The unconstrained quasi-Newton service cannot re-solve with one
  // parameter held: the run names what it cannot give, prints the estimates
  // and, when both kinds were asked for, the Wald intervals, and prints no
  // profile table.
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_EXAMPLES) / "exprise" / "exprise.csv", ws.dir / "exprise.csv");
  ws.write("ex.mdl",
           "parms b1 500 b2 0.0001;\ny = b1 * (1 - exp(-b2 * x));\nfit y / data=exprise converge=1e-9 prl=both "
           "optimizer=quem;\n");
  const e2e::Result r = ws.run("ex.mdl");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("\"profile-likelihood confidence intervals\" is not available with the chosen optimizer"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("OLS Parameter Estimates"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Wald Confidence Intervals"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Profile-Likelihood"), std::string::npos) << r.out;
}

TEST(ConfidenceIntervals, BoundsAndAProfileThatNeverReachesItsLevel) {
  // A lower bound on the slope halfway between its estimate and its Wald
  // lower end: that end is missing, not a number; the profile of the slope
  // stops at the bound (its lower end missing too), and the intercept's
  // profile is the restricted fit with the slope kept at or above the bound.
  const Line line = linedata();
  const double n = double(line.x.size()), p = 2.0;
  const double z = normalquantile(0.975), q = z * z;
  double sxx = 0, mean = 0;
  for (double v : line.x) mean += v / n;
  for (double v : line.x) sxx += (v - mean) * (v - mean);
  const double floor = std::round((line.b - 0.5 * z * std::sqrt(line.sse / (n - p) / sxx)) * 1e4) / 1e4;
  e2e::Workspace ws;
  ws.write("lin.csv", csv(line.x, line.y));
  ws.write("b.mdl", "parms a b;\ny = a + b * x;\nbounds b >= " + std::to_string(floor) +
                        ";\nfit y / data=lin prl=both;\n");
  e2e::Result r = ws.run("b.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [b, seb] = estimate(r.out, "OLS", "B");
  ASSERT_LT(b - z * seb, floor);
  const Interval wb = row(r.out, "ConfInterval1 OLS 0", "B");
  EXPECT_TRUE(std::isnan(wb.lower)) << wb.lower;
  EXPECT_NEAR(wb.upper, b + z * seb, 1e-12);
  const Interval pb = row(r.out, "ConfInterval2 OLS 0", "B");
  EXPECT_TRUE(std::isnan(pb.lower)) << pb.lower;
  const auto excess = [&](double sser) { return (sser - line.sse) / (line.sse / (n - p)) - q; };
  const double hi = bisect([&](double t) { return excess(line.sseinterceptfree(t)); }, b, b + 50 * seb);
  EXPECT_NEAR(pb.upper, hi, 2e-3 * (hi - b));
  const Interval pa = row(r.out, "ConfInterval2 OLS 0", "A");
  const double ahi = bisect([&](double t) { return excess(line.sseslopefree(t, floor)); }, line.a, line.a + 10.0);
  const double afree = bisect([&](double t) { return excess(line.sseslopefree(t)); }, line.a, line.a + 10.0);
  ASSERT_GT(afree - ahi, 0.02 * (ahi - line.a));  // the bound binds: the check tells the two apart
  EXPECT_NEAR(pa.upper, ahi, 2e-3 * (ahi - line.a));

  // An upper bound below the slope's estimate holds the slope there: its
  // standard error is 0 and both its ends are the bound; the intercept's
  // profile is the restricted fit with the slope at or below the bound, and
  // its level counts both parameters.
  const double ceiling = std::round((line.b - 0.2) * 1e4) / 1e4;
  ws.write("c.mdl", "parms a b;\ny = a + b * x;\nbounds b <= " + std::to_string(ceiling) +
                        ";\nfit y / data=lin prl=both;\n");
  r = ws.run("c.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(estimate(r.out, "OLS", "B"), std::make_pair(ceiling, 0.0));
  for (const char* table : {"ConfInterval1 OLS 0", "ConfInterval2 OLS 0"}) {
    const Interval held = row(r.out, table, "B");
    EXPECT_EQ(held.lower, ceiling) << table;
    EXPECT_EQ(held.upper, ceiling) << table;
  }
  double aheld = 0.0;
  for (size_t i = 0; i < line.x.size(); ++i) aheld += (line.y[i] - ceiling * line.x[i]) / n;
  const double sseheld = line.ssewith(aheld, ceiling);
  const auto heldexcess = [&](double t) {
    return (line.sseslopefree(t, -std::numeric_limits<double>::infinity(), ceiling) - sseheld) /
               (sseheld / (n - p)) - q;
  };
  const Interval ph = row(r.out, "ConfInterval2 OLS 0", "A");
  const double hlo = bisect(heldexcess, aheld - 5.0, aheld), hhi = bisect(heldexcess, aheld, aheld + 5.0);
  // The slope left free would give other ends: the check tells the two apart.
  const auto freeexcess = [&](double t) { return (line.sseslopefree(t) - sseheld) / (sseheld / (n - p)) - q; };
  ASSERT_GT(std::fabs(bisect(freeexcess, aheld - 5.0, aheld) - hlo), 0.02 * (hhi - hlo));
  EXPECT_NEAR(ph.lower, hlo, 2e-3 * (hhi - hlo) / 2.0);
  EXPECT_NEAR(ph.upper, hhi, 2e-3 * (hhi - hlo) / 2.0);

  // A rise to a ceiling whose first point is nearly at the ceiling: as the
  // rate grows the fit only flattens, and its residual sum never reaches the
  // level.  The upper end of the rate is missing; its lower end is where the
  // fit with the rate held (the ceiling a closed form) reaches the level.
  Column x, y;
  for (int i = 1; i <= 15; ++i) {
    x.push_back(i);
    y.push_back(i == 1 ? 5.75 : 6.0 + 0.3 * std::sin(3.1 * i * i + 0.4));
  }
  auto heldrate = [&](double rate) {
    double num = 0, den = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double g = 1.0 - std::exp(-rate * x[i]);
      num += g * y[i], den += g * g;
    }
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double e = y[i] - num / den * (1.0 - std::exp(-rate * x[i]));
      s += e * e;
    }
    return s;
  };
  ws.write("sat.csv", csv(x, y));
  ws.write("sat.mdl", "parms c 5 k 2;\ny = c * (1 - exp(-k * x));\nfit y / data=sat prl=lr;\n");
  r = ws.run("sat.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [k, sek] = estimate(r.out, "OLS", "K");
  const double level = heldrate(k) * (1.0 + q / (double(x.size()) - 2.0));
  for (double rate = k; rate < k + 1e4 * sek; rate *= 1.5) ASSERT_LT(heldrate(rate), level) << rate;
  const Interval pk = row(r.out, "ConfInterval1 OLS 0", "K");
  EXPECT_TRUE(std::isnan(pk.upper)) << pk.upper;
  const double klo = bisect([&](double t) { return heldrate(t) - level; }, 0.5 * k, k);
  EXPECT_NEAR(pk.lower, klo, 2e-3 * (k - klo));
}

TEST(ConfidenceIntervals, PrintedTablesLevelsAndOptions) {
  const Line line = linedata();
  e2e::Workspace ws;
  ws.write("lin.csv", csv(line.x, line.y));
  auto program = [](const std::string& options) {
    return "parms a b;\ny = a + b * x;\nfit y / data=lin " + options + ";\n";
  };

  // The printed tables: Wald first, then profile likelihood, the level in the title.
  ws.write("p.mdl", program("prl=both"));
  e2e::Result r = ws.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t wald = r.out.find("\nOLS 95% Wald Confidence Intervals\n"
                                 "Parameter       Value  Lower Limit  Upper Limit\n"
                                 "---------  ----------  -----------  -----------\n"
                                 "A     ");
  const size_t profile = r.out.find("\nOLS 95% Profile-Likelihood Confidence Intervals\n"
                                    "Parameter       Value  Lower Limit  Upper Limit\n");
  EXPECT_NE(wald, std::string::npos) << r.out;
  EXPECT_NE(profile, std::string::npos) << r.out;
  EXPECT_LT(wald, profile);
  EXPECT_LT(r.out.find("OLS Parameter Estimates"), wald);

  // The stage's label heads both titles, also where the title has the label
  // inside a word of its own.
  ws.write("p.mdl", "parms a 1 b 0 s2 1;\nbounds s2 > 0;\ny = a + b * x;\n"
                    "like = 0.5 * log(6.283185307179586 * s2) + 0.5 * resid.y * resid.y / s2;\n"
                    "fit y / data=lin prl=both;\n");
  r = ws.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nLikelihood 95% Wald Confidence Intervals\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nLikelihood 95% Profile-Likelihood Confidence Intervals\n"), std::string::npos) << r.out;

  // Levels out of range are clamped with a note; the titles say what was used.
  struct Case {
    std::string options, title, note;
    bool second;
  };
  const Case cases[] = {
      {"prl=wald alpha=0", "OLS 99.99% Wald Confidence Intervals", "ALPHA=0.0001 is used", false},
      {"prl=lr alpha=1", "OLS 0.1% Profile-Likelihood Confidence Intervals", "ALPHA=0.999 is used", false},
      {"prl=both alpha=0.1", "OLS 90% Wald Confidence Intervals", "", true},
      {"alpha=0.1", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ws.write("p.mdl", program(c.options));
    r = ws.run("p.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.title.empty()) {
      EXPECT_NE(r.out.find("\n" + c.title + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("Confidence Intervals"), std::string::npos) << r.out;
    }
    if (!c.note.empty()) {
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("Profile-Likelihood") != std::string::npos,
              c.second || c.options.find("lr") != std::string::npos);
  }

  // OLS of two equations that share no parameter: the Wald ends, and, each
  // equation weighed by its own estimated variance, profile ends that are the
  // Wald ends too (the model is linear in its parameters).
  {
    std::ostringstream two;
    two.precision(17);
    two << "x,y,w\n";
    for (size_t i = 0; i < line.x.size(); ++i) two << line.x[i] << "," << line.y[i] << "," << 2.0 * line.y[i] - line.x[i] << "\n";
    ws.write("two.csv", two.str());
    ws.write("two.mdl", "parms a b c d;\ny = a + b * x;\nw = c + d * x;\nfit y w / data=two prl=both;\n");
    r = ws.run("two.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const double z = normalquantile(0.975);
    for (const char* parm : {"A", "B", "C", "D"}) {
      SCOPED_TRACE(parm);
      const auto [value, se] = estimate(r.out, "OLS", parm);
      const Interval w = row(r.out, "ConfInterval1 OLS 0", parm);
      EXPECT_NEAR(w.lower, value - z * se, 1e-12 * (1.0 + std::fabs(value)));
      EXPECT_NEAR(w.upper, value + z * se, 1e-12 * (1.0 + std::fabs(value)));
      const Interval pl = row(r.out, "ConfInterval2 OLS 0", parm);
      EXPECT_NEAR(pl.lower, value - z * se, 1e-6 * z * se);
      EXPECT_NEAR(pl.upper, value + z * se, 1e-6 * z * se);
    }
  }

  // A bad value is refused at its line and column, before anything runs.
  for (const std::string& bad : {std::string("prl=wide"), std::string("alpha=2"), std::string("prl")}) {
    SCOPED_TRACE(bad);
    ws.write("p.mdl", program(bad));
    r = ws.run("p.mdl");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("p.mdl:3:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos);
  }
}

}  // namespace

// 2SLS profile ends: its criterion is the residuals' projection on the
// instruments, weighed by the variance the stage estimated, and the level is
// the quantile times that variance's divisor over the error degrees of
// freedom, so that for the macro model's consumption equation, linear in its
// parameters, the profile ends are the Wald ends (taken as an F-type rise of
// the projection, they came out at two thirds of the Wald width).
TEST(ConfidenceIntervals, TwoStageLeastSquaresProfileEndsAreWaldEnds) {
  e2e::Workspace ws;
  std::filesystem::copy_file(std::filesystem::path(OMBRIX_FIXTURES) / "klein.csv", ws.dir / "klein.csv");
  ws.write("iv.mdl",
           "parms a0 a1 a2 a3;\nconsump = a0 + a1 * corpProf + a2 * corpProfLag + a3 * wages;\n"
           "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
           "fit consump / 2sls data=klein prl=both;\n");
  const e2e::Result r = ws.run("iv.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const double z = normalquantile(0.975);
  for (const char* name : {"A0", "A1", "A2", "A3"}) {
    SCOPED_TRACE(name);
    const auto [value, se] = estimate(r.out, "2SLS", name);
    const Interval w = row(r.out, "ConfInterval1 2SLS 0", name);
    EXPECT_NEAR(w.lower, value - z * se, 1e-12 * (1.0 + std::fabs(value)));
    EXPECT_NEAR(w.upper, value + z * se, 1e-12 * (1.0 + std::fabs(value)));
    const Interval pl = row(r.out, "ConfInterval2 2SLS 0", name);
    EXPECT_NEAR(pl.lower, value - z * se, 1e-6 * z * se);
    EXPECT_NEAR(pl.upper, value + z * se, 1e-6 * z * se);
  }
}

namespace {

// The line of `parm` in the text table whose title line is `title`, split
// into its words.
std::vector<std::string> textrow(const std::string& out, const std::string& title, const std::string& parm) {
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line))
    if (line == title) break;
  while (std::getline(s, line) && !line.empty()) {
    std::stringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!w.empty() && w[0] == parm) return w;
  }
  ADD_FAILURE() << "no row " << parm << " under " << title << "\n" << out;
  return {};
}

}  // namespace

// A saturating curve y = c x / (k + x) whose data are nearly a straight line
// through the origin: as k grows (c following it) the fit tends to that
// line, whose residual sum stays below the level.  The profile of k rises
// towards it and never reaches the level, so its upper end is .I once the
// search has passed a million standard errors; its lower end is where the
// fit with k held (c a closed form) reaches the level.
TEST(ConfidenceIntervals, AnUpperEndTheProfileNeverReachesIsI) {
  Column x, y;
  for (int i = 1; i <= 15; ++i) {
    x.push_back(i);
    y.push_back(20.0 * i / (25.0 + i) + 1.6 * std::sin(3.1 * i * i + 0.4));
  }
  double syy = 0, sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) syy += y[i] * y[i], sxy += x[i] * y[i], sxx += x[i] * x[i];
  const auto heldk = [&](double k) {
    double gy = 0, gg = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double g = x[i] / (k + x[i]);
      gy += g * y[i], gg += g * g;
    }
    return syy - gy * gy / gg;
  };
  const double line = syy - sxy * sxy / sxx;  // the limit as k grows
  e2e::Workspace ws;
  ws.write("mm.csv", csv(x, y));
  ws.write("mm.mdl", "parms c 20 k 40;\ny = c * x / (k + x);\nfit y / data=mm prl=lr;\n");
  e2e::Result r = ws.run("mm.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [k, sek] = estimate(r.out, "OLS", "K");
  const double n = double(x.size()), z = normalquantile(0.975), q = z * z;
  const double level = heldk(k) * (1.0 + q / (n - 2.0));
  ASSERT_LT(std::fabs(k / sek), 1000.0);
  // Above the estimate the held fit rises towards the line and stays below
  // the level, past a million standard errors.
  ASSERT_LT(line, level);
  double previous = heldk(k);
  for (double t = k + sek; t < k + 1e7 * sek; t *= 2.0) {
    const double s = heldk(t);
    ASSERT_GE(s, previous - 1e-9) << t;
    ASSERT_LT(s, level) << t;
    previous = s;
  }
  const Interval pk = row(r.out, "ConfInterval1 OLS 0", "K");
  const double klo = bisect([&](double t) { return heldk(t) - level; }, 1e-3, k);
  EXPECT_NEAR(pk.lower, klo, 2e-3 * (k - klo));
  r = ws.run("mm.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> shown = textrow(r.out, "OLS 95% Profile-Likelihood Confidence Intervals", "K");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3], ".I");
}

// Least squares with as many observations as parameters: n - P = 0 leaves
// no mean square to scale the rise by, and the level is the minimum plus
// half the quantile (on the scale of half the residual sum: the sum rises by
// the quantile itself).  Two points, the slope held at a bound below its
// free value so that the fit is not exact; the intercept's ends are where
// the fit with it held (the slope by least squares, kept at or below the
// bound) reaches that level.
TEST(ConfidenceIntervals, NoDegreesOfFreedomLeftTakesHalfTheQuantile) {
  const Line two({1.0, 2.0}, {1.0, 3.0});
  const double bound = 1.5;
  ASSERT_GT(two.b, bound);
  e2e::Workspace ws;
  ws.write("two.csv", csv(two.x, two.y));
  ws.write("two.mdl", "parms a b;\ny = a + b * x;\nbounds b <= 1.5;\nfit y / data=two prl=both vardef=n;\n");
  const e2e::Result r = ws.run("two.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [a, sea] = estimate(r.out, "OLS", "A");
  double ahat = 0;
  for (size_t i = 0; i < 2; ++i) ahat += (two.y[i] - bound * two.x[i]) / 2.0;
  EXPECT_NEAR(a, ahat, 1e-9);
  ASSERT_GT(sea, 0.0);
  const double z = normalquantile(0.975), q = z * z;
  const double level = two.ssewith(ahat, bound) + q;
  const auto excess = [&](double t) {
    return two.sseslopefree(t, -std::numeric_limits<double>::infinity(), bound) - level;
  };
  const double lo = bisect(excess, ahat - 20.0, ahat), hi = bisect(excess, ahat, ahat + 20.0);
  const Interval pa = row(r.out, "ConfInterval2 OLS 0", "A");
  EXPECT_NEAR(pa.lower, lo, 2e-3 * (ahat - lo));
  EXPECT_NEAR(pa.upper, hi, 2e-3 * (hi - ahat));
  // The slope held at its bound has standard error 0: its ends are the bound.
  const Interval pb = row(r.out, "ConfInterval2 OLS 0", "B");
  EXPECT_EQ(pb.lower, bound);
  EXPECT_EQ(pb.upper, bound);
}
