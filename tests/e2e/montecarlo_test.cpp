// From the command line: Monte Carlo replications of SOLVE.  A linear pair
// y = A^-1 (c - e) has the solution mean A^-1 c and covariance A^-1 S A^-T
// (computed here by plain matrix algebra); the sample moments of many
// replications must lie within a few standard errors of them, for the
// legacy generator and for Sobol and Faure points.  Draws repeat for a fixed
// SEED at any thread count; parameters drawn from the covariance of the
// estimates move a solution by their own variance; bad options and
// covariances are refused.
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

// y1 = 2 + 0.5 y2, y2 = 1 + 0.25 y1: A = [[1, -0.5], [-0.25, 1]], c = (2, 1).
const char* const kMontecarloPair = "y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1;\n";
const Matrix kMontecarloA = {{1.0, -0.5}, {-0.25, 1.0}};
const std::vector<double> kMontecarloC = {2.0, 1.0};
const Matrix kS = {{1.0, 0.6}, {0.6, 2.0}};

std::string scsv(const Matrix& s, const std::vector<std::string>& names) {
  std::string text = "_NAME_";
  for (const std::string& n : names) text += "," + n;
  text += "\n";
  for (size_t i = 0; i < s.size(); ++i) {
    text += names[i];
    for (double v : s[i]) text += "," + std::to_string(v);
    text += "\n";
  }
  return text;
}

// The numeric columns of OUT= (text columns are left out).
std::map<std::string, std::vector<double>> montecarlonumeric(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::map<std::string, std::vector<double>> out;
  if (!std::getline(in, line)) return out;
  const std::vector<std::string> names = e2e::split(line);
  std::vector<bool> text(names.size(), false);
  std::vector<std::vector<double>> cols(names.size());
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      char* end = nullptr;
      const double v = std::strtod(cells[k].c_str(), &end);
      if (cells[k].empty() || *end != '\0') text[k] = true;
      cols[k].push_back(v);
    }
  }
  for (size_t k = 0; k < names.size(); ++k)
    if (!text[k]) out[names[k]] = cols[k];
  return out;
}

// Rows of OUT= with _REP_ >= 1, each numeric column's values.
std::map<std::string, std::vector<double>> replications(const fs::path& file) {
  const auto all = montecarlonumeric(file);
  std::map<std::string, std::vector<double>> out;
  const std::vector<double>& rep = all.at("_REP_");
  for (const auto& [name, values] : all)
    for (size_t i = 0; i < values.size(); ++i)
      if (rep[i] >= 1) out[name].push_back(values[i]);
  return out;
}

struct Moments {
  std::vector<double> mean;
  Matrix cov;
};

Moments moments(const std::vector<const std::vector<double>*>& cols) {
  const size_t m = cols.size(), n = cols[0]->size();
  Moments r{std::vector<double>(m, 0.0), Matrix(m, std::vector<double>(m, 0.0))};
  for (size_t i = 0; i < m; ++i) {
    for (double v : *cols[i]) r.mean[i] += v;
    r.mean[i] /= static_cast<double>(n);
  }
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < m; ++j) {
      for (size_t k = 0; k < n; ++k) r.cov[i][j] += ((*cols[i])[k] - r.mean[i]) * ((*cols[j])[k] - r.mean[j]);
      r.cov[i][j] /= static_cast<double>(n - 1);
    }
  return r;
}

// Sample mean and covariance against the true ones: each within 4.5
// standard errors (var/n for a mean, (s_ii s_jj + s_ij^2)/n for a
// covariance of normal data).
void expectmoments(const Moments& got, const std::vector<double>& mean, const Matrix& cov, size_t n) {
  const double z = 4.5;
  for (size_t i = 0; i < mean.size(); ++i) {
    EXPECT_NEAR(got.mean[i], mean[i], z * std::sqrt(cov[i][i] / n)) << "mean " << i;
    for (size_t j = 0; j < mean.size(); ++j)
      EXPECT_NEAR(got.cov[i][j], cov[i][j], z * std::sqrt((cov[i][i] * cov[j][j] + cov[i][j] * cov[i][j]) / n))
          << "cov " << i << "," << j;
  }
}

TEST(MonteCarlo, LinearPairHasTheClosedFormMomentsInEachDrawMode) {
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n");
  w.write("s.csv", scsv(kS, {"Y1", "Y2"}));
  const Matrix ainv = e2e::inverse(kMontecarloA);
  const std::vector<double> mean = {ainv[0][0] * kMontecarloC[0] + ainv[0][1] * kMontecarloC[1], ainv[1][0] * kMontecarloC[0] + ainv[1][1] * kMontecarloC[1]};
  const Matrix cov = e2e::mul(e2e::mul(ainv, kS), e2e::transpose(ainv));
  const size_t n = 4000;
  for (const char* quasi : {"", " quasi=sobol", " quasi=faure"}) {
    SCOPED_TRACE(quasi);
    w.write("p.mdl", std::string(kMontecarloPair) + "solve y1 y2 / data=d sdata=s random=" + std::to_string(n) +
                         " seed=12345 converge=1e-12 out=o" + quasi + ";\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto reps = replications(w.dir / "o.csv");
    ASSERT_EQ(reps.at("Y1").size(), n);
    expectmoments(moments({&reps.at("Y1"), &reps.at("Y2")}), mean, cov, n);
    // Replication 0 draws nothing: it is the solution without errors.
    const auto all = montecarlonumeric(w.dir / "o.csv");
    EXPECT_NEAR(all.at("Y1")[0], mean[0], 1e-10);
    EXPECT_NEAR(all.at("Y2")[0], mean[1], 1e-10);
  }
}

TEST(MonteCarlo, SameSeedSameDrawsAtAnyThreadCount) {
  e2e::Workspace w;
  std::string data = "g,t\n";
  for (int g = 1; g <= 3; ++g)
    for (int t = 1; t <= 4; ++t) data += std::to_string(g) + "," + std::to_string(t) + "\n";
  w.write("d.csv", data);
  w.write("s.csv", scsv(kS, {"Y1", "Y2"}));
  for (const char* quasi : {"", " quasi=sobol", " quasi=faure", " copula=(gumbel 2)", " copula=(frank 3) quasi=sobol",
                            " copula=(t 3)"}) {
    SCOPED_TRACE(quasi);
    std::vector<std::string> texts;
    for (const char* run : {"seed=77 threads=1", "seed=77 threads=3", "seed=77 threads=8", "seed=78 threads=1"}) {
      w.write("p.mdl", std::string("by g;\n") + kMontecarloPair + "solve y1 y2 / data=d sdata=s random=9 out=o " + run + quasi +
                           ";\n");
      const e2e::Result r = w.run("p.mdl --quiet");
      ASSERT_EQ(r.status, 0) << r.err;
      texts.push_back(e2e::readfile(w.dir / "o.csv"));
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);
    // Quasi-random points do not depend on the seed; the generator does.
    if (std::string(quasi).find("quasi") == std::string::npos) {
      EXPECT_NE(texts[0], texts[3]);
    }
  }
}

// S = [[1, 1], [1, 1]] is singular: both equations get the same error, so
// A y - c = -(e, e) has equal components in every replication.
TEST(MonteCarlo, SingularCovarianceDrawsAlongItsRange) {
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n");
  w.write("s.csv", scsv({{1.0, 1.0}, {1.0, 1.0}}, {"Y1", "Y2"}));
  w.write("p.mdl", std::string(kMontecarloPair) + "solve y1 y2 / data=d sdata=s random=50 seed=3 converge=1e-13 out=o;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reps = replications(w.dir / "o.csv");
  double spread = 0.0;
  for (size_t i = 0; i < reps.at("Y1").size(); ++i) {
    const double y1 = reps.at("Y1")[i], y2 = reps.at("Y2")[i];
    const double e1 = kMontecarloC[0] - (y1 - 0.5 * y2), e2 = kMontecarloC[1] - (y2 - 0.25 * y1);
    EXPECT_NEAR(e1, e2, 1e-9);
    spread += e1 * e1;
  }
  EXPECT_GT(spread, 1.0);
}

// SDATA= for y1 alone: y2's equation gets no error, so y2 = 1 + y1/4 holds
// in every replication while y1's error has variance 2.
TEST(MonteCarlo, CovarianceOfSomeEquationsLeavesTheOthersExact) {
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n");
  w.write("s.csv", "_NAME_,Y1\nY1,2\n");
  w.write("p.mdl", std::string(kMontecarloPair) + "solve y1 y2 / data=d sdata=s random=2000 seed=5 converge=1e-13 out=o;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reps = replications(w.dir / "o.csv");
  std::vector<double> e1;
  for (size_t i = 0; i < reps.at("Y1").size(); ++i) {
    const double y1 = reps.at("Y1")[i], y2 = reps.at("Y2")[i];
    EXPECT_NEAR(y2, 1.0 + 0.25 * y1, 1e-10);
    e1.push_back(kMontecarloC[0] - (y1 - 0.5 * y2));
  }
  const Moments m = moments({&e1});
  expectmoments(m, {0.0}, {{2.0}}, e1.size());
}

// y = a + b x with the estimates' covariance V of (a, b): each replication
// solves at a parameter draw, so y has mean a + b x and variance
// V_aa + 2 x V_ab + x^2 V_bb.
TEST(MonteCarlo, ParameterDrawsFromTheEstimatesCovariance) {
  e2e::Workspace w;
  w.write("d.csv", "x\n3\n");
  const double a = 1.5, b = -0.5, vaa = 0.04, vab = -0.01, vbb = 0.09;
  w.write("est.csv", "_NAME_,_TYPE_,A,B\n,OLS,1.5,-0.5\nA,OLS,0.04,-0.01\nB,OLS,-0.01,0.09\n");
  const size_t n = 3000;
  w.write("p.mdl", "parms a 0 b 0;\ny = a + b * x;\nsolve y / data=d estdata=est random=" + std::to_string(n) +
                       " seed=9 out=o;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = montecarlonumeric(w.dir / "o.csv");
  EXPECT_NEAR(all.at("Y")[0], a + b * 3.0, 1e-12);
  const auto reps = replications(w.dir / "o.csv");
  ASSERT_EQ(reps.at("Y").size(), n);
  const double var = vaa + 2 * 3.0 * vab + 9.0 * vbb;
  expectmoments(moments({&reps.at("Y")}), {a + b * 3.0}, {{var}}, n);
}

TEST(MonteCarlo, BadInputIsRefusedWithoutOutput) {
  struct Case {
    const char* name;
    std::string options;
    std::string scov;
    const char* message;
    int status;
  };
  const std::string good = scsv(kS, {"Y1", "Y2"});
  const Case cases[] = {
      {"negative RANDOM", "random=-1", good, "p.mdl:3:36: RANDOM= needs a whole number", 2},
      {"RANDOM not a number", "random=many", good, "p.mdl:3:36: RANDOM= needs a whole number", 2},
      {"RANDOM past the count of runs", "random=2147483647", good,
       "p.mdl:3:36: RANDOM= needs a whole number from 0 to 2147483646", 2},
      {"negative SEED", "random=2 seed=-5", good, "p.mdl:3:45: SEED= needs a whole number", 2},
      {"covariance not positive semidefinite", "random=2", scsv({{1.0, 2.0}, {2.0, 1.0}}, {"Y1", "Y2"}),
       "not positive semidefinite", 7},
      {"Sobol point too long", "random=2 quasi=sobol", good, "QUASI=SOBOL needs", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    std::string data = "t\n";
    // 10700 observations of 2 errors need more coordinates than Sobol has.
    const int nobs = std::string(c.name) == "Sobol point too long" ? 10700 : 1;
    for (int t = 1; t <= nobs; ++t) data += std::to_string(t) + "\n";
    w.write("d.csv", data);
    w.write("s.csv", c.scov);
    w.write("p.mdl", std::string(kMontecarloPair) + "solve y1 y2 / data=d sdata=s out=o " + c.options + ";\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

// An SDATA= covariance must be whole and symmetric: a missing cell is named
// as missing (not taken for a matrix that is no covariance), and two cells
// of one pair that disagree are refused in a solve and in a fit alike,
// since the row read last would otherwise decide the pair.  A difference in
// the last digits of a value written back is no asymmetry, and either
// triangle alone gives the whole matrix: the same draws as the full one.
TEST(MonteCarlo, SdataWithMissingOrAsymmetricCellsIsRefused) {
  struct Case {
    const char* name;
    const char* scov;
    const char* message;  // "" for none
  };
  const Case cases[] = {
      {"a missing covariance", "_NAME_,Y1,Y2\nY1,1,.\nY2,.,2\n",
       "SDATA= has a missing value for the covariance of Y1 and Y2: its errors cannot be drawn."},
      {"a missing variance", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.6,.\n",
       "SDATA= has a missing value for the variance of Y2: its errors cannot be drawn."},
      {"two values of one pair", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.5,2\n",
       "SDATA= is not symmetric: the covariance of Y1 and Y2 is 0.6 in the row of Y1 and 0.5 in the row of Y2."},
      {"the last digit apart", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.6000000000000001,2\n", ""},
      {"the lower triangle", "_NAME_,Y1,Y2\nY1,1,.\nY2,0.6,2\n", ""},
      {"the upper triangle", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,.,2\n", ""},
  };
  const std::string program = std::string(kMontecarloPair) + "solve y1 y2 / data=d sdata=s out=o random=3 seed=4;\n";
  std::string whole;  // the draws of the full matrix
  {
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n2\n");
    w.write("s.csv", "_NAME_,Y1,Y2\nY1,1,0.6\nY2,0.6,2\n");
    w.write("p.mdl", program);
    ASSERT_EQ(w.run("p.mdl --quiet").status, 0);
    whole = e2e::readfile(w.dir / "o.csv");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n2\n");
    w.write("s.csv", c.scov);
    w.write("p.mdl", program);
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.err.find("positive semidefinite"), std::string::npos) << r.err;
    if (*c.message == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      if (std::string(c.name).find("triangle") != std::string::npos) { EXPECT_EQ(e2e::readfile(w.dir / "o.csv"), whole); }
      else EXPECT_TRUE(fs::exists(w.dir / "o.csv"));
      continue;
    }
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find(std::string("ERROR: ") + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
  // A fit that starts from the covariance refuses an asymmetric one too.
  e2e::Workspace w;
  w.write("d.csv", "x,y,z\n1,2,3\n2,3,5\n3,5,4\n4,4,8\n5,7,9\n6,6,11\n");
  w.write("s.csv", "_NAME_,Y,Z\nY,1,0.6\nZ,0.5,2\n");
  w.write("p.mdl", "parms a b c d;\ny = a + b * x;\nz = c + d * x;\nfit y z / data=d sur sdata=s outest=e;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("SDATA= is not symmetric: the covariance of Y and Z is 0.6 in the row of Y and 0.5 in the row of Z."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
}

// ---- error kinds: copulas and the multivariate t

namespace copula {

double normcdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Kendall's tau of paired samples (all pairs).
double kendall(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) s += ((a[i] - a[j]) * (b[i] - b[j]) > 0) ? 1.0 : -1.0;
  return s / (0.5 * static_cast<double>(n) * static_cast<double>(n - 1));
}

std::vector<double> ranks(const std::vector<double>& a) {
  std::vector<size_t> idx(a.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return a[x] < a[y]; });
  std::vector<double> r(a.size());
  for (size_t k = 0; k < idx.size(); ++k) r[idx[k]] = static_cast<double>(k);
  return r;
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
  const std::vector<double> ra = ranks(a), rb = ranks(b);
  const double n = static_cast<double>(a.size()), m = (n - 1) / 2;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (ra[i] - m) * (rb[i] - m);
    saa += (ra[i] - m) * (ra[i] - m);
    sbb += (rb[i] - m) * (rb[i] - m);
  }
  return sab / std::sqrt(saa * sbb);
}

// Kolmogorov-Smirnov statistic of a sample against a CDF.
template <class Cdf>
double ks(std::vector<double> x, Cdf cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double dmax = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    dmax = std::max({dmax, (i + 1) / n - f, f - i / n});
  }
  return dmax;
}

// The first Debye function (1/t) int_0^t s/(e^s - 1) ds by Simpson's rule.
double debye1(double t) {
  const int m = 2000;
  const double h = t / m;
  auto f = [](double s) { return s == 0.0 ? 1.0 : s / std::expm1(s); };
  double sum = f(0) + f(t);
  for (int k = 1; k < m; ++k) sum += (k % 2 == 1 ? 4.0 : 2.0) * f(k * h);
  return sum * h / 3.0 / t;
}

}  // namespace copula

// y1 = y2 = 0 solved with copula errors: e_i = -y_i, U_i = Phi(e_i) has
// uniform marginals (KS statistic below its 0.1% critical value 1.95/sqrt(n))
// and the Kendall's tau of the copula: Clayton theta/(theta + 2), Gumbel
// 1 - 1/theta, Frank 1 - 4/theta (1 - D1(theta)), within 0.04 for 1500
// draws.
TEST(MonteCarlo, CopulaDrawsHaveUniformMarginalsAndTheirKendallsTau) {
  struct Case {
    const char* name;
    const char* option;
    double tau;
  };
  const Case cases[] = {
      {"Clayton 2", "(clayton 2)", 2.0 / 4.0},
      {"Clayton 0.5", "(clayton 0.5)", 0.5 / 2.5},
      // Near independence the draws must stay as many distinct values.
      {"Clayton 1e-3", "(clayton 1e-3)", 1e-3 / (1e-3 + 2.0)},
      {"Clayton 1e-9", "(clayton 1e-9)", 0.0},
      {"Clayton 1e-17", "(clayton 1e-17)", 0.0},
      {"Gumbel 3", "(gumbel 3)", 1.0 - 1.0 / 3.0},
      {"Gumbel 1 (independence)", "(gumbel 1)", 0.0},
      {"Frank 5", "(frank 5)", 1.0 - 4.0 / 5.0 * (1.0 - copula::debye1(5.0))},
      // D1 of a negative argument: D1(-t) = D1(t) + t/2.
      {"Frank -5", "(frank -5)", 1.0 + 4.0 / 5.0 * (1.0 - copula::debye1(5.0) - 2.5)},
      {"Frank 0 (independence)", "(frank 0)", 0.0},
  };
  const size_t n = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n");
    w.write("p.mdl", "y1 = 0;\ny2 = 0;\nsolve y1 y2 / data=d random=" + std::to_string(n) + " seed=21 copula=" +
                         c.option + " out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto reps = replications(w.dir / "o.csv");
    ASSERT_EQ(reps.at("Y1").size(), n);
    std::vector<double> u1, u2;
    for (size_t i = 0; i < n; ++i) {
      u1.push_back(copula::normcdf(-reps.at("Y1")[i]));
      u2.push_back(copula::normcdf(-reps.at("Y2")[i]));
    }
    const double critical = 1.95 / std::sqrt(static_cast<double>(n));
    EXPECT_LT(copula::ks(u1, [](double x) { return x; }), critical);
    EXPECT_LT(copula::ks(u2, [](double x) { return x; }), critical);
    EXPECT_NEAR(copula::kendall(u1, u2), c.tau, 0.04);
  }
}

// COPULA=(NORMAL) with the correlation r of SDATA=: normal marginals with
// the standard deviations of S, Spearman's rho 6/pi asin(r/2).  COPULA=(T 4):
// normal marginals again, and T_4^-1(Phi(e_i / sigma_i)) is a component of a
// multivariate t with 4 degrees of freedom: Student-t marginals and Kendall's
// tau 2/pi asin(r).  COPULA=(NORMALMIX ...): normal marginals, and the same
// tau (every normal scale mixture is elliptical).
TEST(MonteCarlo, NormalAndTCopulasOfTheCovariance) {
  const double r = 0.7, s1 = 2.0, s2 = 0.5;
  const Matrix s = {{s1 * s1, r * s1 * s2}, {r * s1 * s2, s2 * s2}};
  const size_t n = 2000;
  const double critical = 1.95 / std::sqrt(static_cast<double>(n));
  for (const char* kind : {"(normal)", "(t 4)", "(normalmix 0.7 0.3 1 9)"}) {
    SCOPED_TRACE(kind);
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n");
    w.write("s.csv", scsv(s, {"Y1", "Y2"}));
    w.write("p.mdl", "y1 = 0;\ny2 = 0;\nsolve y1 y2 / data=d sdata=s random=" + std::to_string(n) +
                         " seed=8 copula=" + kind + " out=o;\n");
    const e2e::Result res = w.run("p.mdl --quiet");
    ASSERT_EQ(res.status, 0) << res.err;
    const auto reps = replications(w.dir / "o.csv");
    ASSERT_EQ(reps.at("Y1").size(), n);
    std::vector<double> e1, e2;
    for (size_t i = 0; i < n; ++i) {
      e1.push_back(-reps.at("Y1")[i]);
      e2.push_back(-reps.at("Y2")[i]);
    }
    EXPECT_LT(copula::ks(e1, [&](double x) { return copula::normcdf(x / s1); }), critical);
    EXPECT_LT(copula::ks(e2, [&](double x) { return copula::normcdf(x / s2); }), critical);
    if (std::string(kind) == "(normal)") {
      EXPECT_NEAR(copula::spearman(e1, e2), 6.0 / M_PI * std::asin(r / 2.0), 0.04);
      continue;
    }
    // A normal scale mixture is elliptical: Kendall's tau 2/pi asin(r).
    EXPECT_NEAR(copula::kendall(e1, e2), 2.0 / M_PI * std::asin(r), 0.04);
    if (std::string(kind) != "(t 4)") continue;
    boost::math::students_t t4(4.0);
    std::vector<double> t1, t2;
    for (size_t i = 0; i < n; ++i) {
      t1.push_back(boost::math::quantile(t4, copula::normcdf(e1[i] / s1)));
      t2.push_back(boost::math::quantile(t4, copula::normcdf(e2[i] / s2)));
    }
    EXPECT_LT(copula::ks(t1, [&](double x) { return boost::math::cdf(t4, x); }), critical);
    EXPECT_NEAR(copula::kendall(t1, t2), 2.0 / M_PI * std::asin(r), 0.04);
  }
}

// Uncorrelated errors (r = 0) tell the t copula from the normal one: for a
// normal copula e1 and e2 are independent and corr(|e1|, |e2|) = 0; for a t
// copula with 4 degrees of freedom both share one chi-square scale W, so
// their sizes move together.  With normal marginals e_i = Phi^-1(T_4(Z_i
// sqrt(4 / W))), Z_i independent standard normals, E|e_i| = sqrt(2/pi),
// Var|e_i| = 1 - 2/pi and E|e1||e2| = E_W g(W)^2 with g(w) = E|Phi^-1(T_4(Z
// sqrt(4 / w)))|, found here by Simpson's rule over z and w.  The sample
// correlation of 2000 draws has a standard error near 1/sqrt(2000).
TEST(MonteCarlo, TCopulaSizesMoveTogetherAtZeroCorrelation) {
  const boost::math::students_t t4(4.0);
  const boost::math::normal z01;
  const auto simpson = [](const std::function<double(double)>& f, double a, double b, int m) {
    const double h = (b - a) / m;
    double sum = f(a) + f(b);
    for (int k = 1; k < m; ++k) sum += (k % 2 == 1 ? 4.0 : 2.0) * f(a + k * h);
    return sum * h / 3.0;
  };
  // |Phi^-1(T_4(x))| for x >= 0, from the upper tails so that it keeps its
  // precision far out.
  const auto size = [&](double x) {
    return boost::math::quantile(boost::math::complement(z01, boost::math::cdf(boost::math::complement(t4, x))));
  };
  const auto g = [&](double w) {
    if (w <= 0.0) return 0.0;  // weighted by the density, which is 0 there
    return 2.0 * simpson([&](double z) { return boost::math::pdf(z01, z) * size(z * std::sqrt(4.0 / w)); }, 0.0, 9.0,
                         120);
  };
  // The chi-square density with 4 degrees of freedom: w e^(-w/2) / 4.
  const double both =
      simpson([&](double w) { const double v = g(w); return w * std::exp(-w / 2.0) / 4.0 * v * v; }, 0.0, 70.0, 700);
  const double tcorr = (both - 2.0 / M_PI) / (1.0 - 2.0 / M_PI);
  ASSERT_GT(tcorr, 0.1);  // far from the normal copula's 0

  const double s1 = 2.0, s2 = 0.5;
  const size_t n = 2000;
  const struct {
    const char* kind;
    double corr;
  } cases[] = {{"(normal)", 0.0}, {"(t 4)", tcorr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n");
    w.write("s.csv", scsv({{s1 * s1, 0.0}, {0.0, s2 * s2}}, {"Y1", "Y2"}));
    w.write("p.mdl", "y1 = 0;\ny2 = 0;\nsolve y1 y2 / data=d sdata=s random=" + std::to_string(n) +
                         " seed=8 copula=" + c.kind + " out=o;\n");
    const e2e::Result res = w.run("p.mdl --quiet");
    ASSERT_EQ(res.status, 0) << res.err;
    const auto reps = replications(w.dir / "o.csv");
    ASSERT_EQ(reps.at("Y1").size(), n);
    double m1 = 0, m2 = 0;
    std::vector<double> a1, a2;
    for (size_t i = 0; i < n; ++i) {
      a1.push_back(std::fabs(reps.at("Y1")[i]) / s1);
      a2.push_back(std::fabs(reps.at("Y2")[i]) / s2);
      m1 += a1.back() / n;
      m2 += a2.back() / n;
    }
    double c12 = 0, c11 = 0, c22 = 0;
    for (size_t i = 0; i < n; ++i) {
      c12 += (a1[i] - m1) * (a2[i] - m2);
      c11 += (a1[i] - m1) * (a1[i] - m1);
      c22 += (a2[i] - m2) * (a2[i] - m2);
    }
    EXPECT_NEAR(c12 / std::sqrt(c11 * c22), c.corr, 0.08) << "t copula: " << tcorr;
  }
}

TEST(MonteCarlo, CopulaOptionsAreChecked) {
  struct Case {
    const char* option;
    const char* message;
  };
  const Case cases[] = {
      {"copula=(clayton 0)", "p.mdl:3:31: COPULA=(CLAYTON theta) needs theta > 0"},
      {"copula=(gumbel 0.5)", "p.mdl:3:31: COPULA=(GUMBEL theta) needs theta >= 1"},
      {"copula=(t -1)", "p.mdl:3:31: COPULA=(T df) needs df > 0"},
      {"copula=(student 3)", "p.mdl:3:31: COPULA=STUDENT"},
      {"copula=(frank)", "p.mdl:3:31: COPULA= needs"},
      // Parameters beyond the range in which the draws can be computed.
      {"copula=(clayton 1e308)", "p.mdl:3:31: COPULA=(CLAYTON theta): theta = 1e+308 is outside the range (0, 18]"},
      {"copula=(clayton 18.5)", "p.mdl:3:31: COPULA=(CLAYTON theta): theta = 18.5 is outside the range (0, 18]"},
      {"copula=(gumbel 1e308)", "p.mdl:3:31: COPULA=(GUMBEL theta): theta = 1e+308 is outside the range [1, 17]"},
      {"copula=(frank 1e308)", "p.mdl:3:31: COPULA=(FRANK theta): theta = 1e+308 is outside the range [-700, 35]"},
      {"copula=(frank -1e308)", "p.mdl:3:31: COPULA=(FRANK theta): theta = -1e+308 is outside the range [-700, 35]"},
      {"copula=(t 1e308)", "p.mdl:3:31: COPULA=(T df): df = 1e+308 is outside the range [0.1, 1e+06]"},
      {"copula=(t 0.01)", "p.mdl:3:31: COPULA=(T df): df = 0.01 is outside the range [0.1, 1e+06]"},
      {"copula=(normalmix 0.5 0.4 1 2)", "p.mdl:3:31: COPULA=(NORMALMIX ...): the probabilities must sum to 1"},
      {"copula=(normalmix 0.5 0.5 1 0)", "p.mdl:3:31: COPULA=(NORMALMIX ...): a variance must be positive"},
      {"copula=(normalmix 0.5 0.5 1)", "p.mdl:3:31: COPULA=(NORMALMIX p1 .. pK v1 .. vK) needs K probabilities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n");
    w.write("p.mdl", std::string("y1 = 0;\ny2 = 0;\nsolve y1 y2 / data=d random=5 ") + c.option + " out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
  // FRANK with theta <= 0 joins two equations only.
  for (const char* theta : {"-2", "0"}) {
    SCOPED_TRACE(theta);
    e2e::Workspace w;
    w.write("d.csv", "t\n1\n");
    w.write("p.mdl", std::string("y1 = 0;\ny2 = 0;\ny3 = 0;\nsolve y1 y2 y3 / data=d random=5 copula=(frank ") + theta +
                         ") out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("FRANK"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

// The bundled Monte Carlo example of the interwar macro model: normal, t and
// Clayton errors.  Each output is the same at 1 and 4 threads; replication 0
// is the deterministic simulation of kleinsim.mdl; the identities hold in
// every replication (their variances in SDATA= are 0: they draw no error under
// any copula); the example runs without a warning; and, the model being
// linear with errors of mean 0, each year's mean GNP over the replications
// lies within 4.5 standard errors of the deterministic path.
TEST(MonteCarlo, KleinWithNormalTAndCopulaErrors) {
  e2e::Workspace w;
  fs::copy(fs::path(OMBRIX_EXAMPLES) / "klein", w.dir);
  ASSERT_EQ(w.run("kleinsim.mdl --quiet").status, 0);
  const e2e::Result r = w.run("kleinmc.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  const auto path = montecarlonumeric(w.dir / "kleinsim.csv");
  ASSERT_EQ(path.at("GNP").size(), 21u);
  std::map<std::string, std::string> texts;
  for (const char* out : {"kleinmc.csv", "kleinmct.csv", "kleinmcc.csv"}) texts[out] = e2e::readfile(w.dir / out);

  std::string program = e2e::readfile(w.dir / "kleinmc.mdl");
  for (size_t at = program.find("seed=1921"); at != std::string::npos; at = program.find("seed=1921", at + 1))
    program.insert(at + 9, " threads=4");
  w.write("kleinmc4.mdl", program);
  ASSERT_EQ(w.run("kleinmc4.mdl --quiet").status, 0);
  for (const auto& [out, text] : texts) {
    SCOPED_TRACE(out);
    EXPECT_EQ(e2e::readfile(w.dir / out), text);
    const auto o = montecarlonumeric(w.dir / out);
    ASSERT_EQ(o.at("GNP").size(), 21u * 201u);
    std::vector<double> sum(21, 0.0), sumsq(21, 0.0);
    for (size_t i = 0; i < o.at("GNP").size(); ++i) {
      const size_t year = static_cast<size_t>(o.at("year")[i]) - 1921;
      ASSERT_LT(year, 21u);
      const double gnp = o.at("GNP")[i];
      EXPECT_NEAR(gnp, o.at("CONSUMP")[i] + o.at("INVEST")[i] + o.at("GOVEXP")[i], 1e-7 * std::fabs(gnp));
      EXPECT_NEAR(o.at("WAGES")[i], o.at("PRIVWAGE")[i] + o.at("GOVWAGE")[i], 1e-7 * std::fabs(gnp));
      if (o.at("_REP_")[i] == 0) {
        EXPECT_NEAR(gnp, path.at("GNP")[year], 1e-8 * std::fabs(gnp));
        continue;
      }
      sum[year] += gnp;
      sumsq[year] += gnp * gnp;
    }
    for (size_t t = 0; t < 21; ++t) {
      const double mean = sum[t] / 200.0, var = (sumsq[t] - 200.0 * mean * mean) / 199.0;
      EXPECT_GT(var, 0.1) << 1921 + t;
      EXPECT_NEAR(mean, path.at("GNP")[t], 4.5 * std::sqrt(var / 200.0)) << 1921 + t;
    }
  }
}

// CLAYTON with SDATA= for two of three equations: the copula joins the two
// (their standard deviations 2 and 1 from S, tau 1/2), the third equation
// gets no error.  The copula's vector has the covariance's two components,
// not one per solved variable.
TEST(MonteCarlo, CopulaOverACovarianceOfSomeEquations) {
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n");
  w.write("s.csv", scsv({{4.0, 0.0}, {0.0, 1.0}}, {"Y1", "Y2"}));
  const size_t n = 1500;
  w.write("p.mdl", "y1 = 0;\ny2 = 0;\ny3 = 1;\nsolve y1 y2 y3 / data=d sdata=s random=" + std::to_string(n) +
                       " seed=31 copula=(clayton 2) out=o;\n");
  const e2e::Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reps = replications(w.dir / "o.csv");
  ASSERT_EQ(reps.at("Y3").size(), n);
  std::vector<double> e1, e2;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(reps.at("Y3")[i], 1.0);
    e1.push_back(-reps.at("Y1")[i]);
    e2.push_back(-reps.at("Y2")[i]);
  }
  const double critical = 1.95 / std::sqrt(static_cast<double>(n));
  EXPECT_LT(copula::ks(e1, [](double x) { return copula::normcdf(x / 2.0); }), critical);
  EXPECT_LT(copula::ks(e2, [](double x) { return copula::normcdf(x); }), critical);
  EXPECT_NEAR(copula::kendall(e1, e2), 0.5, 0.04);
}

// JACOBI sweeps add the drawn errors to the predicted values while they
// iterate: the same draws give NEWTON's solutions.
TEST(MonteCarlo, JacobiSolvesTheSameDrawsAsNewton) {
  e2e::Workspace w;
  w.write("d.csv", "t\n1\n2\n");
  w.write("s.csv", scsv(kS, {"Y1", "Y2"}));
  std::map<std::string, std::map<std::string, std::vector<double>>> runs;
  for (const char* method : {"newton", "jacobi"}) {
    w.write("p.mdl", std::string(kMontecarloPair) + "solve y1 y2 / " + method +
                         " data=d sdata=s random=20 seed=17 converge=1e-13 out=o;\n");
    const e2e::Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    runs[method] = montecarlonumeric(w.dir / "o.csv");
  }
  ASSERT_EQ(runs["newton"].at("Y1").size(), 42u);
  for (const char* y : {"Y1", "Y2"})
    for (size_t i = 0; i < 42; ++i) EXPECT_NEAR(runs["jacobi"].at(y)[i], runs["newton"].at(y)[i], 1e-10) << y << i;
}

}  // namespace

// Replications whose observation cannot be solved are kept and marked: a
// draw e of y = 0.9 + e + 0.2 y^2 above 1.25 - 0.9 leaves no real root.
// The run goes on; the failed replications' solved values are missing in
// OUT=, their count is in the Simulation Summary and in a warning, and
// their share is that of the normal tail.  The rest is written.
TEST(MonteCarlo, ReplicationsNotSolvedAreMarkedAndTheRestKept) {
  e2e::Workspace w;
  w.write("d.csv", "x,y\n0.9,0\n");
  w.write("s.csv", "_NAME_,Y\nY,0.04\n");
  const int n = 2000;
  w.write("p.mdl", "y = x + 0.2*y*y;\nsolve y / data=d sdata=s random=" + std::to_string(n) +
                       " seed=5 converge=1e-12 out=o;\n");
  const e2e::Result r = w.run("p.mdl");
  // Each failed observation is an error, as the solve reports it; the data
  // set is written all the same.
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.err.find("are not written"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(w.dir / "o.csv")) << r.err;

  // ---- OUT=: one row a replication; Y missing exactly where not solved
  std::ifstream in(w.dir / "o.csv");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const std::vector<std::string> names = e2e::split(line);
  const size_t ycol = std::find(names.begin(), names.end(), "Y") - names.begin();
  const size_t repcol = std::find(names.begin(), names.end(), "_REP_") - names.begin();
  ASSERT_LT(ycol, names.size());
  ASSERT_LT(repcol, names.size());
  std::vector<bool> seen(n + 1, false);
  int missing = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    const int rep = std::stoi(cells.at(repcol));
    ASSERT_TRUE(rep >= 0 && rep <= n && !seen[rep]) << line;
    seen[rep] = true;
    if (cells.at(ycol) == ".") {
      ++missing;
      continue;
    }
    const double y = std::stod(cells.at(ycol));
    if (rep == 0) { EXPECT_NEAR(y, (1 - std::sqrt(1 - 0.8 * 0.9)) / 0.4, 1e-10); }
    EXPECT_LE(y - 0.2 * y * y - 0.9, 0.35 + 1e-9) << "a root only below the vertex, rep " << rep;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), n + 1);
  // ---- the share of the normal tail: P(e > 0.35), e ~ N(0, 0.04)
  const double p = boost::math::cdf(boost::math::complement(boost::math::normal(0, 0.2), 0.35));
  EXPECT_NEAR(missing, n * p, 4.5 * std::sqrt(n * p * (1 - p)));
  ASSERT_GT(missing, 0);
  // ---- the count in the warning and in the summary
  EXPECT_NE(r.err.find("WARNING: " + std::to_string(missing) + " of the " + std::to_string(n) +
                       " replications have observations that were not solved"),
            std::string::npos)
      << r.err;
  std::istringstream out(r.out);
  bool summarised = false;
  while (std::getline(out, line))
    if (line.rfind("Replications with Observations Not Solved", 0) == 0) {
      summarised = true;
      EXPECT_EQ(std::stoi(line.substr(line.find_last_of(' ') + 1)), missing) << line;
    }
  EXPECT_TRUE(summarised) << r.out;
}
