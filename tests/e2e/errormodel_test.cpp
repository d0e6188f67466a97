// From the command line: Monte Carlo solves whose errors follow ERRORMODEL
// distributions.  The solved values are checked against closed forms
// computed here: the linear pair A y = c + e has the mean A^-1 c and the
// covariance A^-1 V A^-T of its errors' covariance V; a one-equation model's
// error margin passes a Kolmogorov-Smirnov test against the distribution's
// CDF (taken from Boost.Math); empirical draws reproduce the data's
// quantiles; replication 0 adds the distributions' means.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

// Rows of OUT= with _REP_ >= 1 (first) or _REP_ = 0 (second): each numeric
// column's values.
struct Reps {
  std::map<std::string, std::vector<double>> drawn, zero;
};

Reps readreps(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  Reps out;
  if (!std::getline(in, line)) return out;
  const std::vector<std::string> names = e2e::split(line);
  size_t rep = names.size();
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k] == "_REP_") rep = k;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    if (rep >= cells.size()) continue;
    auto& into = std::atof(cells[rep].c_str()) >= 1 ? out.drawn : out.zero;
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      char* end = nullptr;
      const double v = std::strtod(cells[k].c_str(), &end);
      if (!cells[k].empty() && *end == '\0') into[names[k]].push_back(v);
    }
  }
  return out;
}

double mean(const std::vector<double>& x) {
  double s = 0.0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

double covariance(const std::vector<double>& x, const std::vector<double>& y) {
  const double mx = mean(x), my = mean(y);
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (y[i] - my);
  return s / static_cast<double>(x.size() - 1);
}

// The Kolmogorov-Smirnov distance of the sample from the CDF F.
double ksdistance(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, std::fabs(f - i / n), std::fabs((i + 1) / n - f)});
  }
  return d;
}

// The pair y1 = 2 + 0.5 y2, y2 = 1 + 0.25 y1: A = [[1, -0.5], [-0.25, 1]].
const char* const kPair = "y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1;\n";
const Matrix kA = {{1.0, -0.5}, {-0.25, 1.0}};
const std::vector<double> kC = {2.0, 1.0};

// NORMAL(v1 v2) over SDATA= S: S gives the correlation and the standard
// deviations, v the variances of the standardized errors, so the errors'
// covariance is diag(sqrt v) S diag(sqrt v).
TEST(ErrorModel, NormalErrorsOfAPairHaveTheClosedFormMomentsInEachDrawMode) {
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n");
  const Matrix s = {{1.0, 0.6}, {0.6, 2.0}};
  w.write("s.csv", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.6,2\n");
  const std::vector<double> v = {4.0, 0.25};
  Matrix errcov(2, std::vector<double>(2));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) errcov[i][j] = std::sqrt(v[i] * v[j]) * s[i][j];
  const Matrix ainv = e2e::inverse(kA);
  const Matrix cov = e2e::mul(e2e::mul(ainv, errcov), e2e::transpose(ainv));
  const std::vector<double> want = {ainv[0][0] * kC[0] + ainv[0][1] * kC[1], ainv[1][0] * kC[0] + ainv[1][1] * kC[1]};
  const size_t n = 4000;
  for (const char* mode : {"", " pseudo=twister", " quasi=sobol"}) {
    SCOPED_TRACE(mode);
    w.write("p.mdl", std::string("parms v1 4 v2 0.25;\n") + kPair + "errormodel y1 y2 ~ normal(v1 v2);\n" +
                         "solve y1 y2 / data=d sdata=s random=" + std::to_string(n) + " seed=99 converge=1e-12 out=o" +
                         mode + ";\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const Reps reps = readreps(w.dir / "o.csv");
    const std::vector<double>& y1 = reps.drawn.at("Y1");
    const std::vector<double>& y2 = reps.drawn.at("Y2");
    ASSERT_EQ(y1.size(), n);
    const std::vector<const std::vector<double>*> cols = {&y1, &y2};
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(mean(*cols[i]), want[i], 4.5 * std::sqrt(cov[i][i] / n)) << i;
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(covariance(*cols[i], *cols[j]), cov[i][j],
                    4.5 * std::sqrt((cov[i][i] * cov[j][j] + cov[i][j] * cov[i][j]) / n))
            << i << "," << j;
    }
    // NORMAL has mean 0: replication 0 is the solution without errors.
    EXPECT_NEAR(reps.zero.at("Y1")[0], want[0], 1e-10);
    EXPECT_NEAR(reps.zero.at("Y2")[0], want[1], 1e-10);
  }
}

// y = 1 + 2 x + e, one observation: the error margin e = y - 3 against the
// distribution's CDF (Kolmogorov-Smirnov at the 0.1% level, 1.95/sqrt(n))
// and its variance against the closed form.
TEST(ErrorModel, OneEquationMarginFollowsItsDistribution) {
  struct Case {
    const char* name;
    const char* statement;
    std::function<double(double)> cdf;
    double variance;
  };
  const boost::math::normal_distribution<double> n2(0.0, 2.0);
  const boost::math::students_t_distribution<double> t5(5.0), t8(8.0);
  const std::vector<Case> cases = {
      {"normal with variance 4", "errormodel y ~ normal(v);", [&](double e) { return cdf(n2, e); }, 4.0},
      {"standard normal", "errormodel y ~ normal;", [](double e) { return cdf(boost::math::normal_distribution<double>(), e); },
       1.0},
      {"t with variance 4, df 5", "errormodel y ~ t(v nu);", [&](double e) { return cdf(t5, e / 2.0); },
       4.0 * 5.0 / 3.0},
      {"t with df 8", "errormodel y ~ t(df8);", [&](double e) { return cdf(t8, e); }, 8.0 / 6.0},
      // log-logistic with shape 5 and scale 2: F(e) = 1 / (1 + (e / 2)^-5),
      // variance 4 (2b / sin 2b - b^2 / sin^2 b) with b = pi / 5
      {"log-logistic, shape 5, scale 2", "errormodel y ~ loglog(sh sc);",
       [](double e) { return e <= 0.0 ? 0.0 : 1.0 / (1.0 + std::pow(e / 2.0, -5.0)); },
       [] {
         const double b = std::acos(-1.0) / 5.0;
         return 4.0 * (2.0 * b / std::sin(2.0 * b) - b * b / (std::sin(b) * std::sin(b)));
       }()},
  };
  e2e::Workspace w;
  w.write("d.csv", "x\n1\n");
  const size_t n = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.write("p.mdl", std::string("parms a 1 b 2 v 4 nu 5 df8 8 sh 5 sc 2;\ny = a + b * x;\n") + c.statement +
                         "\nsolve y / data=d random=" + std::to_string(n) + " seed=4242 converge=1e-12 out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const Reps reps = readreps(w.dir / "o.csv");
    std::vector<double> e;
    for (double y : reps.drawn.at("Y")) e.push_back(y - 3.0);
    ASSERT_EQ(e.size(), n);
    EXPECT_LT(ksdistance(e, c.cdf), 1.95 / std::sqrt(static_cast<double>(n)));
    // The sample variance of heavy-tailed data: a generous band (the
    // fourth moment of t5 is infinite).
    EXPECT_NEAR(covariance(e, e), c.variance, 0.12 * c.variance);
    EXPECT_NEAR(reps.zero.at("Y")[0], 3.0, 1e-12);
  }
}

// EMPIRICAL draws from the data 1, 2, 2, 3, 7, 10: the step form gives each
// datum with probability 1/6 (a tie twice as often); the form with tails
// interpolates linearly between the data at the positions a/(n-1), so
// inside the cut points the data's quantile by linear interpolation of the
// order statistics is a p-quantile of the draws.
TEST(ErrorModel, EmpiricalDrawsReproduceTheDataQuantiles) {
  e2e::Workspace w;
  w.write("d.csv", "x\n0\n");
  const std::vector<double> data = {1, 2, 2, 3, 7, 10};
  std::string resid = "Y\n";
  for (double v : data) resid += std::to_string(v) + "\n";
  w.write("r.csv", resid + ".\n");  // a missing value is left out
  const size_t n = 6000;
  const std::string head = "parms a 0;\ny = a + 0 * x;\n";

  w.write("p.mdl", head + "errormodel y ~ empirical;\nsolve y / data=d residdata=r random=" + std::to_string(n) +
                       " seed=5 out=o;\n");
  e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  Reps reps = readreps(w.dir / "o.csv");
  std::map<double, int> counts;
  for (double y : reps.drawn.at("Y")) counts[y] += 1;
  ASSERT_EQ(counts.size(), 5u);  // the distinct data, nothing else
  for (const auto& [value, count] : counts) {
    const double p = static_cast<double>(std::count(data.begin(), data.end(), value)) / data.size();
    EXPECT_NEAR(static_cast<double>(count) / n, p, 4.5 * std::sqrt(p * (1 - p) / n)) << value;
  }

  w.write("p.mdl", head + "errormodel y ~ empirical(tails percent=10 df=5);\nsolve y / data=d residdata=r random=" +
                       std::to_string(n) + " seed=5 out=o;\n");
  r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  reps = readreps(w.dir / "o.csv");
  const std::vector<double>& y = reps.drawn.at("Y");
  ASSERT_EQ(y.size(), n);
  for (double p : {0.15, 0.3, 0.5, 0.7, 0.85}) {
    const double h = p * (data.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(h));
    const double q = data[lo] + (h - lo) * (data[lo + 1] - data[lo]);
    // q is a p-quantile of the draws: P(y < q) <= p <= P(y <= q) (a tie of
    // the data is a jump of the CDF, a hair above the tied value).
    const double tol = 4.5 * std::sqrt(p * (1 - p) / n);
    const double below = static_cast<double>(std::count_if(y.begin(), y.end(), [&](double v) { return v < q; })) / n;
    const double upto =
        static_cast<double>(std::count_if(y.begin(), y.end(), [&](double v) { return v <= q + 1e-9; })) / n;
    EXPECT_LE(below, p + tol) << p;
    EXPECT_GE(upto, p - tol) << p;
  }
  // About 10% in each tail, beyond the data's range for some draws.
  const double outside =
      static_cast<double>(std::count_if(y.begin(), y.end(), [&](double v) { return v < 1.0 || v > 10.0; })) / n;
  EXPECT_GT(outside, 0.0);
  EXPECT_LT(outside, 0.2);
}

// The function service's distributions: replication 0 adds the mean, and
// the draws have the distribution's moments.
TEST(ErrorModel, ServiceDistributionsDrawTheirMomentsAndShiftReplicationZeroByTheMean) {
  struct Case {
    const char* name;
    const char* statement;
    double mean, variance;
    bool integers;
  };
  const std::vector<Case> cases = {
      {"uniform", "errormodel y ~ uniform(lo hi);", 1.0, 16.0 / 12.0, false},
      {"poisson", "errormodel y ~ poisson(lam);", 3.0, 3.0, true},
      {"chi-square", "errormodel y ~ chisquared(k);", 4.0, 8.0, false},
      {"F", "errormodel y ~ f(k d2);", 20.0 / 18.0, 2.0 * 400.0 * (4.0 + 20.0 - 2.0) / (4.0 * 324.0 * 16.0), false},
  };
  e2e::Workspace w;
  w.write("d.csv", "x\n1\n");
  const size_t n = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An H. value scales NORMAL and T only: these draws stay unscaled.
    w.write("p.mdl", std::string("parms a 1 b 2 lo -1 hi 3 lam 3 k 4 d2 20;\ny = a + b * x;\nh.y = 9;\n") + c.statement +
                         "\nsolve y / data=d random=" + std::to_string(n) + " seed=31 converge=1e-12 out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const Reps reps = readreps(w.dir / "o.csv");
    EXPECT_NEAR(reps.zero.at("Y")[0], 3.0 + c.mean, 1e-9);
    std::vector<double> e;
    for (double y : reps.drawn.at("Y")) e.push_back(y - 3.0);
    ASSERT_EQ(e.size(), n);
    EXPECT_NEAR(mean(e), c.mean, 4.5 * std::sqrt(c.variance / n));
    EXPECT_NEAR(covariance(e, e), c.variance, 0.15 * c.variance);
    if (c.integers) {
      for (double v : e) ASSERT_NEAR(v, std::round(v), 1e-9);
    }
  }
}

// DISCRETE(p1 p2 p3) draws the values 1, 2, 3 with the probabilities p
// relative to their sum: each value's count within 4.5 standard deviations
// of n p, nothing else drawn; it has no mean, so replication 0 adds none.
TEST(ErrorModel, DiscreteDrawsItsValuesWithTheirProbabilities) {
  e2e::Workspace w;
  w.write("d.csv", "x\n1\n");
  const size_t n = 6000;
  const double p[3] = {0.2 / 1.2, 0.4 / 1.2, 0.6 / 1.2};
  w.write("p.mdl", "parms a 1 b 2 p1 0.2 p2 0.4 p3 0.6;\ny = a + b * x;\nerrormodel y ~ discrete(p1 p2 p3);\n"
                   "solve y / data=d random=" + std::to_string(n) + " seed=77 out=o threads=3;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const Reps reps = readreps(w.dir / "o.csv");
  ASSERT_EQ(reps.drawn.at("Y").size(), n);
  double count[3] = {};
  for (double y : reps.drawn.at("Y")) {
    const double e = y - 3.0;
    ASSERT_TRUE(e == 1.0 || e == 2.0 || e == 3.0) << e;
    count[static_cast<int>(e) - 1] += 1.0;
  }
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(count[k], n * p[k], 4.5 * std::sqrt(n * p[k] * (1.0 - p[k]))) << "value " << k + 1;
  EXPECT_EQ(reps.zero.at("Y")[0], 3.0);
}

TEST(ErrorModel, SameOutputAtOneAndFourThreads) {
  e2e::Workspace w;
  std::string data = "g,t\n";
  for (int g = 1; g <= 3; ++g)
    for (int t = 1; t <= 3; ++t) data += std::to_string(g) + "," + std::to_string(t) + "\n";
  w.write("d.csv", data);
  w.write("s.csv", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.6,2\n");
  w.write("r.csv", "Y3\n1\n4\n2\n8\n5\n");
  const std::string program = std::string("by g;\nparms v1 2 nu 6 lam 2;\n") + kPair + "y3 = 0.5 * y1;\n" +
                              "errormodel y1 ~ normal(v1);\nerrormodel y2 ~ t(nu);\nerrormodel y3 ~ empirical(tails);\n";
  for (const char* mode : {"", " pseudo=twister", " quasi=faure"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> texts;
    for (const char* threads : {"threads=1", "threads=4"}) {
      w.write("p.mdl", program + "solve y1 y2 y3 / data=d sdata=s residdata=r random=7 seed=17 out=o " + threads +
                           mode + ";\n");
      const e2e::Result r = w.run("p.mdl --quiet");
      ASSERT_EQ(r.status, 0) << r.err;
      texts.push_back(e2e::readfile(w.dir / "o.csv"));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_GT(texts[0].size(), 100u);
  }
}

TEST(ErrorModel, BadStatementsAreRefusedWithoutOutput) {
  struct Case {
    const char* name;
    const char* statements;
    const char* options;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown distribution", "errormodel y1 ~ wobbly(v);", "", "p.mdl:4:"},
      {"service distribution over two equations", "errormodel y1 y2 ~ poisson(v);", "", "one equation only"},
      {"NORMAL with a wrong count", "errormodel y1 y2 ~ normal(v);", "", "one variance per equation"},
      {"T without parameters", "errormodel y1 ~ t;", "", "T takes"},
      {"a string as a parameter", "errormodel y1 ~ normal('four');", "", "must be numbers, parameters or variables"},
      {"tails of 50 percent", "errormodel y1 ~ empirical(tails percent=50);", " residdata=r", "PERCENT="},
      {"EMPIRICAL without RESIDDATA=", "errormodel y1 ~ empirical;", "", "RESIDDATA="},
      {"a column RESIDDATA= lacks", "errormodel y2 ~ empirical;", " residdata=r", "no numeric column Y2"},
      {"fewer than 3 values", "errormodel y1 ~ empirical;", " residdata=r2", "at least 3 values"},
      {"an equation outside the solve", "errormodel w ~ normal;", "", "W is no equation of this solve"},
      {"an equation in two statements", "errormodel y1 ~ normal;\nerrormodel y1 ~ t(v);", "", "another ERRORMODEL"},
      {"QUASI= and PSEUDO= together", "errormodel y1 ~ normal;", " quasi=sobol pseudo=twister", "cannot both"},
      {"PSEUDO= of another generator", "errormodel y1 ~ normal;", " pseudo=other", "PSEUDO=OTHER"},
  };
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n");
  w.write("r.csv", "Y1\n1\n2\n3\n4\n");
  w.write("r2.csv", "Y1\n1\n2\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(w.dir / "o.csv");
    w.write("p.mdl", std::string("parms v 4;\n") + kPair + c.statements + "\nsolve y1 y2 / data=d random=5 out=o" +
                         c.options + ";\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
  // A FIT carries out only T.
  w.write("p.mdl", std::string("parms a 1 v 4;\ny1 = a;\nerrormodel y1 ~ normal(v);\nfit y1 / data=d;\n"));
  const e2e::Result fit = w.run("p.mdl --quiet");
  EXPECT_NE(fit.status, 0);
  EXPECT_NE(fit.err.find("only the multivariate t"), std::string::npos) << fit.err;
}

// A distribution given the wrong number of parameters is refused with the
// count it takes, before the kind of its parameters is looked at: extra
// ones at the first of them (never dropped in silence), missing ones at the
// distribution's name.  The program runs nothing (status 2).
TEST(ErrorModel, ParameterCountsAreCheckedAtTheirPlace) {
  struct Case {
    const char* statement;  // on line 3, the distribution at column 17
    const char* message;    // after "p.mdl:"
  };
  const Case cases[] = {
      {"errormodel y1 ~ gamma(1 2 3 4 5);", "3:27: ERRORMODEL: GAMMA takes 1 or 2 parameters (shape [scale]), not 5"},
      {"errormodel y1 ~ gamma(p1 p2 p3 p4);", "3:29: ERRORMODEL: GAMMA takes 1 or 2 parameters (shape [scale]), not 4"},
      {"errormodel y1 ~ gamma;", "3:17: ERRORMODEL: GAMMA takes 1 or 2 parameters (shape [scale]), not 0"},
      {"errormodel y1 ~ poisson(p1 p2);", "3:28: ERRORMODEL: POISSON takes 1 parameter (lambda), not 2"},
      {"errormodel y1 ~ hypergeometric(p1 p2);", "3:17: ERRORMODEL: HYPERGEOMETRIC takes 3 parameters"},
      {"errormodel y1 ~ uniform(p1 p2 p3);", "3:31: ERRORMODEL: UNIFORM takes at most 2 parameters"},
      {"errormodel y1 ~ normalmix(p1 p2 p3 p4 p5);", "3:17: ERRORMODEL: NORMALMIX takes 1 + 3K parameters"},
      {"errormodel y1 ~ normal(p1 p2);", "3:27: ERRORMODEL: NORMAL takes one variance per equation, or none"},
      {"errormodel y1 ~ t(p1 p2 p3);", "3:25: ERRORMODEL: T takes (df) or one variance per equation and then df"},
      // the right count: then the kind
      {"errormodel y1 ~ gamma(p1 'two');",
       "3:26: ERRORMODEL: the parameters of GAMMA must be numbers, parameters or variables"},
  };
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n2\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    w.write("p.mdl", std::string("parms p1 1 p2 2 p3 3 p4 4 p5 5;\ny1 = p1 * t;\n") + c.statement +
                         "\nsolve y1 / data=d random=2 out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("p.mdl:") + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
  // Counts the distributions take run.
  for (const char* statement : {"errormodel y1 ~ gamma(p1 p2);", "errormodel y1 ~ gamma(p1);", "errormodel y1 ~ gamma(p1 2);",
                                "errormodel y1 ~ uniform;", "errormodel y1 ~ normalmix(p1 p2 p3 p4);"}) {
    SCOPED_TRACE(statement);
    w.write("p.mdl", std::string("parms p1 1 p2 2 p3 3 p4 4 p5 5;\ny1 = p1 * t;\n") + statement +
                         "\nsolve y1 / data=d random=2 out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(w.dir / "o.csv"));
    fs::remove(w.dir / "o.csv");
  }
}

// T whose degrees of freedom are 0: every draw fails; the distribution
// reports ten failures and then once that no more follow, counted over the
// jobs of every thread; the run fails without output.
TEST(ErrorModel, FailuresAreReportedTenTimesThenOnce) {
  e2e::Workspace w;
  w.write("d.csv", "x\n1\n2\n");
  w.write("p.mdl", "parms a 1 b 2 nu 0;\ny = a + b * x;\nerrormodel y ~ t(nu);\n"
                   "solve y / data=d random=40 seed=7 out=o threads=3;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  EXPECT_NE(r.status, 0);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("cannot be evaluated: the degrees of freedom of T are not positive"), 10u) << r.err;
  EXPECT_EQ(count("Further failures of the error distribution of equation RESID.Y"), 1u) << r.err;
  EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
}

// A parameter of a distribution may be a number, or a variable that VAR
// declares and the data give, though no equation reads it: a number gives
// the draws of a parameter that holds it, and a column of the data its own
// value at each observation.  POISSON(lam) from the data: replication 0
// adds the mean lam, and each drawn error is a whole number e >= 0 with
// y = 1 + x + e.  In a FIT, T(5) gives the estimates of T(v) with a column
// v of fives.
TEST(ErrorModel, NumbersAndDeclaredDataVariablesAreParameters) {
  e2e::Workspace w;
  w.write("d.csv", "x,lam,v\n1,2,5\n2,3,5\n3,0.5,5\n4,4,5\n5,1,5\n6,2.5,5\n");
  w.write("f.csv", "x,y,v\n1,2.1,5\n2,2.9,5\n3,4.2,5\n4,4.8,5\n5,6.3,5\n6,6.8,5\n");
  // ---- SOLVE: T(5) as T(df) with df 5
  std::map<std::string, std::string> out;
  for (const char* head : {"errormodel y ~ t(5);", "parms df 5;\nerrormodel y ~ t(df);"}) {
    SCOPED_TRACE(head);
    fs::remove(w.dir / "o.csv");
    w.write("p.mdl", std::string(head) + "\ny = 1 + x;\nsolve y / data=d random=30 seed=11 out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 0) << r.err;
    out[head] = e2e::readfile(w.dir / "o.csv");
  }
  EXPECT_FALSE(out.begin()->second.empty());
  EXPECT_EQ(out.begin()->second, out.rbegin()->second);

  // ---- SOLVE: POISSON(lam) of the data
  w.write("p.mdl", "var y lam;\ny = 1 + x;\nerrormodel y ~ poisson(lam);\n"
                   "solve y / data=d random=40 seed=3 out=o outpredict outerrors;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::ProgramRun rows = e2e::runprogram(w.dir, e2e::readfile(w.dir / "p.mdl"), "--quiet");
  ASSERT_EQ(rows.num.at("Y").size(), 6u * 41u * 2u);
  std::map<std::pair<double, double>, double> solved, drawn;  // (rep, x) -> value
  for (size_t i = 0; i < rows.num.at("Y").size(); ++i)
    (rows.text.at("_TYPE_")[i] == "ERROR" ? drawn : solved)[{rows.num.at("_REP_")[i], rows.num.at("X")[i]}] =
        rows.num.at("Y")[i];
  const double lam[6] = {2, 3, 0.5, 4, 1, 2.5};
  double sum = 0.0;
  for (const auto& [key, y] : solved) {
    const auto [rep, x] = key;
    if (rep == 0) {
      EXPECT_NEAR(y, 1 + x + lam[static_cast<int>(x) - 1], 1e-12) << x;
      continue;
    }
    const double e = drawn.at(key);
    EXPECT_EQ(e, std::floor(e)) << rep << " " << x;
    EXPECT_GE(e, 0.0);
    EXPECT_NEAR(y, 1 + x + e, 1e-9) << rep << " " << x;
    sum += e / lam[static_cast<int>(x) - 1];
  }
  // each e / lam has mean 1 and variance 1 / lam
  double var = 0.0;
  for (double l : lam) var += 40.0 / l;
  EXPECT_NEAR(sum / 240.0, 1.0, 4.0 * std::sqrt(var) / 240.0);

  // ---- FIT: T(5) as T(v) with v = 5 in the data
  std::map<std::string, std::string> est;
  for (const char* dist : {"t(5)", "t(v)"}) {
    SCOPED_TRACE(dist);
    const std::string var = dist[2] == 'v' ? "var v;\n" : "";
    w.write("p.mdl", "parms a 0 b 1;\n" + var + "y = a + b*x;\nerrormodel y ~ " + dist + ";\nfit y / data=f outest=e;\n");
    const e2e::Result f = w.run("p.mdl --quiet");
    EXPECT_EQ(f.status, 0) << f.err;
    est[dist] = e2e::readfile(w.dir / "e.csv");
  }
  EXPECT_NE(est["t(5)"].find("A"), std::string::npos) << est["t(5)"];
  EXPECT_EQ(est["t(5)"], est["t(v)"]);
}

}  // namespace
