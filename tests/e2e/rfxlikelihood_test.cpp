// From the command line: random-effects fits on small panels whose normal
// marginal likelihood is known in closed form.  Per subject the responses are
// normal with covariance Z Sigma Z' + diag(h / w) (Z the effects' columns, h
// the residual variances, w the weights: a weight scales a row's variance),
// so minus the log-likelihood is
//   1/2 sum log(2 pi h / w) + 1/2 log|I + Sigma Z'WZ| + 1/2 (r'Wr - c'A^-1 c),
// W = diag(w / h), A = Sigma^-1 + Z'WZ, c = Z'W r, r the residuals at effects
// 0.  It is computed here with plain matrix algebra; the printed estimates
// must be its stationary point, the printed negative log-likelihood its value
// there, the standard errors those of its Hessian (central differences), and
// the likelihood-ratio tests and profile-likelihood intervals must compare
// its values.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;
using Mat = std::vector<std::vector<double>>;
using Fn = std::function<double(const std::vector<double>&)>;

constexpr double kPi = 3.141592653589793;

// The log-determinant of a symmetric matrix by its Cholesky factor; NaN when
// it is not positive definite.
double logdetpd(const Mat& a) {
  const size_t n = a.size();
  Mat l(n, std::vector<double>(n, 0.0));
  double logdet = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double v = a[i][j];
      for (size_t k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
      if (i == j) {
        if (!(v > 0.0)) return NAN;
        l[i][i] = std::sqrt(v);
        logdet += 2.0 * std::log(l[i][i]);
      } else {
        l[i][j] = v / l[j][j];
      }
    }
  return logdet;
}

// One subject's minus log marginal likelihood (the formula at the top): r
// the residuals at effects 0, z their rows of effect columns, h the residual
// variances, w the weights.  NaN outside positive definite Sigma or positive h.
double subjectnll(const std::vector<double>& r, const Mat& z, const Mat& sigma, const std::vector<double>& h,
                  const std::vector<double>& w) {
  const size_t n = r.size(), q = sigma.size();
  const double logdetsigma = logdetpd(sigma);
  if (std::isnan(logdetsigma)) return NAN;
  Mat a = e2e::inverse(sigma);
  std::vector<double> c(q, 0.0);
  double f = 0.0;
  for (size_t k = 0; k < n; ++k) {
    if (!(h[k] > 0.0)) return NAN;
    const double wk = w[k] / h[k];
    f += 0.5 * std::log(2.0 * kPi * h[k] / w[k]) + 0.5 * wk * r[k] * r[k];
    for (size_t i = 0; i < q; ++i) {
      c[i] += wk * z[k][i] * r[k];
      for (size_t j = 0; j < q; ++j) a[i][j] += wk * z[k][i] * z[k][j];
    }
  }
  const std::vector<double> ac = e2e::mulv(e2e::inverse(a), c);
  double quad = 0.0;
  for (size_t i = 0; i < q; ++i) quad += c[i] * ac[i];
  // log|I + Sigma Z'WZ| = log|Sigma| + log|A|
  return f + 0.5 * (logdetsigma + logdetpd(a)) - 0.5 * quad;
}

// Central differences of f at v: gradient and Hessian.
std::vector<double> fdgrad(const Fn& f, const std::vector<double>& v, double h = 1e-6) {
  std::vector<double> g(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::vector<double> up = v, down = v;
    up[i] += h;
    down[i] -= h;
    g[i] = (f(up) - f(down)) / (2 * h);
  }
  return g;
}


// The minimum of f from start by Levenberg-Marquardt steps on its
// central-difference derivatives (NaN counts as +infinity).
std::vector<double> minimize(const Fn& f, std::vector<double> v) {
  auto safe = [&](const std::vector<double>& w) {
    const double r = f(w);
    return std::isnan(r) ? std::numeric_limits<double>::infinity() : r;
  };
  double fv = safe(v), lambda = 1e-3;
  for (int iter = 0; iter < 500; ++iter) {
    const std::vector<double> g = fdgrad(safe, v);
    const Mat h = e2e::diffhessian(safe, v, 1e-4);
    double gmax = 0.0;
    for (double x : g) gmax = std::max(gmax, std::fabs(x));
    if (gmax < 1e-10) break;
    bool moved = false;
    while (lambda < 1e12) {
      Mat m = h;
      for (size_t i = 0; i < v.size(); ++i) m[i][i] += lambda * std::max(1e-8, std::fabs(h[i][i]));
      const std::vector<double> step = e2e::mulv(e2e::inverse(m), g);
      std::vector<double> w = v;
      for (size_t i = 0; i < v.size(); ++i) w[i] -= step[i];
      const double fw = safe(w);
      if (fw <= fv) {
        moved = fw < fv;
        v = w;
        fv = fw;
        lambda = std::max(lambda / 10, 1e-12);
        break;
      }
      lambda *= 10;
    }
    if (!moved) break;
  }
  return v;
}

// A CSV text as rows of numbers by column name ("." is NaN).
struct RfxlikelihoodRows {
  std::vector<std::string> names;
  std::vector<std::vector<double>> cells;
  double get(size_t row, const std::string& col) const {
    for (size_t j = 0; j < names.size(); ++j)
      if (names[j] == col) return cells[row][j];
    ADD_FAILURE() << "no column " << col;
    return NAN;
  }
};

RfxlikelihoodRows parse(const std::string& csv) {
  RfxlikelihoodRows d;
  std::stringstream s(csv);
  std::string line;
  std::getline(s, line);
  d.names = e2e::split(line);
  while (std::getline(s, line)) {
    if (line.empty()) continue;
    std::vector<double> row;
    for (const std::string& cell : e2e::split(line)) row.push_back(cell == "." ? NAN : std::stod(cell));
    d.cells.push_back(row);
  }
  return d;
}

// The subjects of the rows (runs of equal key, within equal by-value when given)
// whose columns in need are all present: lists of row numbers.
std::vector<std::vector<size_t>> subjectsof(const RfxlikelihoodRows& d, const std::string& key,
                                            const std::vector<std::string>& need, const std::string& by = "",
                                            double byvalue = 0.0) {
  std::vector<std::vector<size_t>> out;
  double last = NAN;
  for (size_t i = 0; i < d.cells.size(); ++i) {
    if (!by.empty() && d.get(i, by) != byvalue) continue;
    bool present = true;
    for (const std::string& c : need) present = present && !std::isnan(d.get(i, c));
    if (!present) continue;
    if (out.empty() || d.get(i, key) != last) out.emplace_back();
    last = d.get(i, key);
    out.back().push_back(i);
  }
  return out;
}

// The row of a table that names `name` (in its first column, or in its
// second when the BY variable's column comes first).
size_t rfxlikelihoodrowof(const e2e::Table& t, const std::string& name) {
  for (size_t k = 0; k < t.rows.size(); ++k)
    for (size_t j = 0; j < std::min<size_t>(2, t.rows[k].size()); ++j)
      if (t.rows[k][j] == name) return k;
  ADD_FAILURE() << "no row " << name;
  return 0;
}

// A number of a table, NaN where it prints the missing value ".".
double rfxlikelihoodnumber(const e2e::Table& t, size_t row, const std::string& col) {
  for (size_t j = 0; j < t.header.size(); ++j)
    if (t.header[j] == col) {
      const std::string& cell = t.rows.at(row).at(j);
      return cell == "." ? NAN : std::stod(cell);
    }
  ADD_FAILURE() << "no column " << col;
  return NAN;
}

// The value beside the label `label` of a table of labels and values.
double rfxlikelihoodlabelled(const e2e::Table& t, const std::string& label) {
  const std::vector<std::string>& row = t.rows.at(rfxlikelihoodrowof(t, label));
  for (size_t j = 0; j + 1 < row.size(); ++j)
    if (row[j] == label) return std::stod(row[j + 1]);
  return NAN;
}

// ---------------------------------------------------------------------------
// Panels
// ---------------------------------------------------------------------------

// A random intercept with unequal weights.
const char* const kWeighted =
    "id,x,y,w\n1,1,2.3,1\n1,2,3.1,2\n1,3,4.4,0.5\n2,1,0.9,1.5\n2,2,2.2,1\n3,1,3.5,3\n3,2,4.1,1\n3,3,5.2,0.25\n"
    "4,1,1.4,1\n4,2,2.6,2\n";

// Missing values at the start, in the middle and over a whole subject, one
// subject of a single row.
const char* const kGaps =
    "id,x,y\n1,1,2.3\n1,2,3.1\n1,3,4.4\n2,1,.\n2,2,.\n3,1,3.5\n3,2,4.1\n3,3,5.2\n4,2,2.6\n5,1,0.9\n5,.,2.2\n"
    "5,3,2.9\n6,1,.\n6,2,4.6\n6,3,5.8\n7,1,1.2\n7,2,1.9\n7,3,3.4\n";

// Two BY groups; subject 3 has rows in both.
const char* const kRfxlikelihoodGroups =
    "g,id,x,y\n1,1,1,2.3\n1,1,2,3.1\n1,1,3,4.4\n1,2,1,0.9\n1,2,2,2.2\n1,3,1,3.5\n1,3,2,4.1\n1,3,3,5.2\n"
    "2,3,1,1.4\n2,3,2,2.6\n2,3,3,3.3\n2,5,1,2.1\n2,5,2,3.6\n2,6,1,0.2\n2,6,2,1.4\n2,6,3,2.9\n2,7,1,1.0\n2,7,2,2.7\n";

// Two equations, drawn with correlated random intercepts.
const char* const kRfxlikelihoodPair =
    "id,x,y1,y2\n1,0.14,0.978,2.006\n1,1.75,2.463,2.669\n1,0.26,0.655,2.590\n1,1.65,2.691,3.218\n"
    "2,2.84,4.029,2.934\n2,2.93,5.492,3.697\n2,0.87,3.052,2.750\n2,0.93,3.073,2.094\n3,0.29,-0.039,0.446\n"
    "3,1.86,0.753,1.970\n3,2.33,0.637,2.479\n4,2.1,2.265,3.955\n4,1.58,2.397,2.033\n5,1.54,1.870,4.602\n"
    "5,2.8,1.518,5.400\n6,1.02,2.487,3.769\n6,2.39,4.129,3.784\n6,0.81,2.604,2.779\n7,2.98,3.471,2.133\n"
    "7,1.16,1.784,1.790\n7,1.39,2.143,2.317\n7,0.18,1.083,1.163\n8,0.24,0.606,2.975\n8,2.65,3.555,2.394\n"
    "8,0.84,1.279,3.273\n";

// Three correlated effects: an intercept and the slopes of x and z.
const char* const kThree =
    "id,x,z,y\n"
    "1,1.96,0.12,-0.983\n1,2.52,1.1,1.000\n1,0.47,-0.51,-0.794\n1,2.61,-0.48,-1.110\n1,2.19,-0.37,-0.911\n1,0.55,1.47,1.549\n"
    "2,0.38,-1.99,1.688\n2,0.65,1.93,4.121\n2,2.62,-0.84,6.686\n2,2.03,-1.18,4.955\n2,2.82,0.76,8.222\n3,2.81,-0.94,0.504\n"
    "3,1.76,0.38,2.489\n3,2.12,-1.74,-0.804\n3,2.09,-1.26,0.183\n4,1.07,-0.38,1.727\n4,1.65,-0.32,1.041\n4,1.36,0.83,2.189\n"
    "4,1.87,1.82,2.770\n4,2.46,-0.15,2.250\n4,1.54,1.57,2.255\n5,2.58,-1.85,2.710\n5,1.02,0.44,2.176\n5,2.75,-0.64,2.943\n"
    "5,0.94,-0.73,2.044\n5,0.53,-1.69,2.411\n6,0.24,0.4,2.618\n6,2.22,-0.62,5.243\n6,0.75,0.6,3.861\n6,1.91,1.21,5.871\n"
    "7,1.89,1.15,4.281\n7,0.32,-0.26,1.003\n7,0.88,-0.19,1.821\n7,3,1.41,6.199\n8,0.82,-0.12,0.677\n8,2.47,0.13,0.373\n"
    "8,0.54,1.75,2.616\n8,1.48,0.06,0.458\n8,1.64,0.01,1.006\n9,2.28,-0.55,1.872\n9,1.46,1.08,3.684\n9,2.07,-0.82,1.852\n"
    "9,1.74,-1.95,-0.517\n10,1.94,1.19,1.215\n10,1.04,0.58,0.914\n10,1.05,1.37,0.567\n10,2.61,0.75,2.476\n10,1.55,0.12,0.989\n"
    "10,0.5,1.35,1.180\n11,1.25,0.47,1.125\n11,2.81,-0.79,1.815\n11,1.66,1.47,0.295\n11,0.59,0.35,1.618\n11,1.87,-1.28,1.897\n"
    "11,2.16,1.95,0.162\n12,1.45,0.19,2.917\n12,1.25,-0.6,2.168\n12,0.61,0.87,2.654\n12,1.12,-0.6,2.673\n13,1.12,-1.86,2.880\n"
    "13,1.64,-0.64,2.824\n13,1.74,1.83,1.706\n13,2.44,0.57,2.915\n13,1.11,-1.43,2.396\n13,2.87,1.87,2.751\n14,0.98,1.67,1.836\n"
    "14,1.62,-0.7,0.514\n14,1.29,1.91,1.831\n14,1.48,-0.08,0.589\n15,0.78,1.92,0.703\n15,0.96,1.94,1.160\n15,1.48,-0.85,0.995\n"
    "15,1.87,-0.23,1.554\n15,0.88,1.13,0.998\n15,1.6,-0.9,1.187\n16,2.16,-0.86,4.009\n16,1.48,1.97,4.063\n16,2.64,1.58,5.340\n"
    "16,0.05,-1.5,1.624\n17,1.39,-0.56,3.161\n17,0.11,-0.99,2.254\n17,1.37,1.67,2.959\n17,0.04,1.11,1.913\n18,2.58,1.36,1.930\n"
    "18,1.43,0.73,1.144\n18,1.4,1.03,0.669\n18,0.91,-1.99,0.377\n18,1.95,-0.11,1.142\n19,1.61,-0.3,1.988\n19,1.62,-1.81,2.829\n"
    "19,0.26,-1.75,1.148\n19,2.83,-0.67,3.852\n19,1.22,-0.05,2.165\n20,2.14,-1.46,4.432\n20,0.88,1.67,1.303\n20,1.24,-1.36,4.058\n"
    "20,1.87,-1.83,5.005\n";

// Minus the log-likelihood of a one-equation panel: y = mean(row, v) + z(row)'u
// + e, var e = h(row, v) / w(row), Sigma from v.
struct OneEquation {
  RfxlikelihoodRows d;
  std::vector<std::vector<size_t>> subjects;
  std::function<double(size_t, const std::vector<double>&)> mean;
  std::function<std::vector<double>(size_t)> z;
  std::function<Mat(const std::vector<double>&)> sigma;
  std::function<double(size_t, const std::vector<double>&)> h;
  std::string weight;  // the weight column, none when empty
  double operator()(const std::vector<double>& v) const {
    double total = 0.0;
    for (const auto& s : subjects) {
      std::vector<double> r, hs, ws;
      Mat zs;
      for (size_t i : s) {
        r.push_back(d.get(i, "y") - mean(i, v));
        zs.push_back(z(i));
        hs.push_back(h(i, v));
        ws.push_back(weight.empty() ? 1.0 : d.get(i, weight));
      }
      total += subjectnll(r, zs, sigma(v), hs, ws);
    }
    return total;
  }
};

// The random-intercept line y = a + b x + u with the variance s2e, at v =
// (a, b, s2u, s2e), over the subjects given.
OneEquation interceptline(const RfxlikelihoodRows& d, std::vector<std::vector<size_t>> subjects, const std::string& weight) {
  OneEquation m;
  m.d = d;
  m.subjects = std::move(subjects);
  m.mean = [d](size_t i, const std::vector<double>& v) { return v[0] + v[1] * d.get(i, "x"); };
  m.z = [](size_t) { return std::vector<double>{1.0}; };
  m.sigma = [](const std::vector<double>& v) { return Mat{{v[2]}}; };
  m.h = [](size_t, const std::vector<double>& v) { return v[3]; };
  m.weight = weight;
  return m;
}

// Two equations y1 = a1 + b1 x + u1, y2 = a2 + b2 x + u2 (u2 = u1 when
// shared) with variances e1, e2: v = (a1, b1, a2, b2, Sigma's lower triangle,
// e1, e2).
Fn pairlikelihood(const RfxlikelihoodRows& d, bool shared) {
  const auto subjects = subjectsof(d, "id", {"x", "y1", "y2"});
  return [d, subjects, shared](const std::vector<double>& v) {
    const size_t t = shared ? 1 : 3;
    const Mat sigma = shared ? Mat{{v[4]}} : Mat{{v[4], v[5]}, {v[5], v[6]}};
    const double e1 = v[4 + t], e2 = v[5 + t];
    double total = 0.0;
    for (const auto& s : subjects) {
      std::vector<double> r, h, w;
      Mat z;
      for (int eq = 0; eq < 2; ++eq)
        for (size_t i : s) {
          const double x = d.get(i, "x");
          r.push_back(eq == 0 ? d.get(i, "y1") - v[0] - v[1] * x : d.get(i, "y2") - v[2] - v[3] * x);
          z.push_back(shared ? std::vector<double>{1.0} : (eq == 0 ? std::vector<double>{1.0, 0.0}
                                                                   : std::vector<double>{0.0, 1.0}));
          h.push_back(eq == 0 ? e1 : e2);
          w.push_back(1.0);
        }
      total += subjectnll(r, z, sigma, h, w);
    }
    return total;
  };
}

// The fit of the program printed in CSV: for every BY group g, the printed
// estimates (in the order of names) must be the stationary point of
// likelihood[g], the printed negative log-likelihood its value there and
// the standard errors those of its Hessian.
void expectclosedform(const std::string& program, const std::string& data, const std::vector<std::string>& names,
                      const std::vector<Fn>& likelihood) {
  Workspace w;
  w.write("d.csv", data);
  w.write("p.mdl", program);
  const Result r = w.run("p.mdl --output csv --quiet");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (size_t g = 0; g < likelihood.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    const std::string suffix = " Random Effects " + std::to_string(g);
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates" + suffix);
    ASSERT_EQ(pe.rows.size(), names.size()) << r.out;
    std::vector<double> est, se;
    for (const std::string& n : names) {
      est.push_back(pe.at(rfxlikelihoodrowof(pe, n), "Estimate"));
      se.push_back(pe.at(rfxlikelihoodrowof(pe, n), "StdErr"));
    }
    const Fn& f = likelihood[g];
    const double want = f(est);
    const double printed = rfxlikelihoodlabelled(e2e::table(r.out, "ConvCrit" + suffix), "Negative Log Likelihood");
    EXPECT_NEAR(printed, want, 1e-8 * std::fabs(want));
    // The summary shows the same value under the same name, and no
    // "Objective" that would be this value or N times it.
    const e2e::Table summary = e2e::table(r.out, "EstSummaryStats" + suffix);
    EXPECT_NEAR(rfxlikelihoodlabelled(summary, "Negative Log Likelihood"), want, 1e-8 * std::fabs(want));
    for (const auto& row : summary.rows)
      for (const std::string& cell : row) {
        EXPECT_NE(cell, "Objective") << r.out;
        EXPECT_NE(cell, "Objective times Observations") << r.out;
      }
    // A stationary point: the Newton step from the estimates is a negligible
    // fraction of each standard error.
    const Mat cov = e2e::inverse(e2e::diffhessian(f, est, 1e-4));
    const std::vector<double> step = e2e::mulv(cov, fdgrad(f, est));
    for (size_t k = 0; k < names.size(); ++k) {
      SCOPED_TRACE(names[k]);
      const double want_se = std::sqrt(cov[k][k]);
      EXPECT_LT(std::fabs(step[k]), 1e-4 * want_se);
      EXPECT_NEAR(se[k], want_se, 1e-4 * want_se);
    }
  }
}

}  // namespace

// Weights, missing values, BY groups, a variance that changes with the data,
// two equations with correlated or shared effects and three correlated
// effects: each fit is the closed form's maximum.
TEST(RandomEffectsLikelihood, FitsAreTheMaximaOfTheNormalMarginal) {
  const RfxlikelihoodRows weighted = parse(kWeighted), gaps = parse(kGaps), groups = parse(kRfxlikelihoodGroups), pair = parse(kRfxlikelihoodPair),
             three = parse(kThree);
  const std::string head = "parms a 1.1 b 0.9 s2u 0.6 s2e 0.3;\ny = a + u + b * x;\nh.y = s2e;\n";
  const std::vector<std::string> line = {"A", "B", "S2U", "S2E"};

  OneEquation heteroscedastic = interceptline(gaps, subjectsof(gaps, "id", {"x", "y"}), "");
  heteroscedastic.h = [gaps](size_t i, const std::vector<double>& v) { return v[3] * std::exp(v[4] * gaps.get(i, "x")); };

  OneEquation slopes;
  slopes.d = three;
  slopes.subjects = subjectsof(three, "id", {"x", "z", "y"});
  slopes.mean = [three](size_t i, const std::vector<double>& v) {
    return v[0] + v[1] * three.get(i, "x") + v[2] * three.get(i, "z");
  };
  slopes.z = [three](size_t i) { return std::vector<double>{1.0, three.get(i, "x"), three.get(i, "z")}; };
  slopes.sigma = [](const std::vector<double>& v) {
    return Mat{{v[3], v[4], v[6]}, {v[4], v[5], v[7]}, {v[6], v[7], v[8]}};
  };
  slopes.h = [](size_t, const std::vector<double>& v) { return v[9]; };

  struct Case {
    const char* name;
    std::string program;
    const char* data;
    std::vector<std::string> names;
    std::vector<Fn> likelihood;
  };
  const Case cases[] = {
      {"weights", head + "weight w;\nrandom u ~ normal(s2u) / subject=id nquad=3;\nfit y / data=d converge=1e-10;\n",
       kWeighted, line, {interceptline(weighted, subjectsof(weighted, "id", {"x", "y"}), "w")}},
      {"missing values and a deleted row",
       head + "if x > 2.5 and id = 7 then delete;\nrandom u ~ normal(s2u) / subject=id nquad=3;\n"
              "fit y / data=d converge=1e-10;\n",
       kGaps, line,
       {[gaps](const std::vector<double>& v) {
         RfxlikelihoodRows kept = gaps;
         for (auto& row : kept.cells)
           if (row[0] == 7 && row[1] > 2.5) row[2] = NAN;
         return interceptline(kept, subjectsof(kept, "id", {"x", "y"}), "")(v);
       }}},
      {"BY groups", head + "by g;\nrandom u ~ normal(s2u) / subject=id nquad=3;\nfit y / data=d converge=1e-10;\n",
       kRfxlikelihoodGroups, line,
       {interceptline(groups, subjectsof(groups, "id", {"x", "y"}, "g", 1.0), ""),
        interceptline(groups, subjectsof(groups, "id", {"x", "y"}, "g", 2.0), "")}},
      {"a variance equation in the data",
       "parms a 1.1 b 0.9 s2u 0.6 s2e 0.3 c 0.1;\ny = a + u + b * x;\nh.y = s2e * exp(c * x);\n"
       "random u ~ normal(s2u) / subject=id nquad=3;\nfit y / data=d converge=1e-10;\n",
       kGaps, {"A", "B", "S2U", "S2E", "C"}, {heteroscedastic}},
      {"two equations with correlated effects",
       "parms a1 1 b1 1 a2 1 b2 0.5 s11 0.5 s21 0.1 s22 0.5 e1 0.3 e2 0.4;\ny1 = a1 + u1 + b1 * x;\n"
       "y2 = a2 + u2 + b2 * x;\nh.y1 = e1;\nh.y2 = e2;\nrandom u1 u2 ~ normal(s11 s21 s22) / subject=id nquad=3;\n"
       "fit y1 y2 / data=d converge=1e-10;\n",
       kRfxlikelihoodPair, {"A1", "B1", "A2", "B2", "S11", "S21", "S22", "E1", "E2"}, {pairlikelihood(pair, false)}},
      {"two equations sharing one effect",
       "parms a1 1 b1 1 a2 1 b2 0.5 s11 0.5 e1 0.3 e2 0.4;\ny1 = a1 + u1 + b1 * x;\ny2 = a2 + u1 + b2 * x;\n"
       "h.y1 = e1;\nh.y2 = e2;\nrandom u1 ~ normal(s11) / subject=id nquad=3;\nfit y1 y2 / data=d converge=1e-10;\n",
       kRfxlikelihoodPair, {"A1", "B1", "A2", "B2", "S11", "E1", "E2"}, {pairlikelihood(pair, true)}},
      {"three correlated effects",
       "parms a 1 b 1 c 0.5 s11 0.5 s21 0 s22 0.5 s31 0 s32 0 s33 0.5 se 0.2;\n"
       "y = a + u1 + (b + u2) * x + (c + u3) * z;\nh.y = se;\n"
       "random u1 u2 u3 ~ normal(s11 s21 s22 s31 s32 s33) / subject=id nquad=2;\nfit y / data=d converge=1e-10;\n",
       kThree, {"A", "B", "C", "S11", "S21", "S22", "S31", "S32", "S33", "SE"}, {slopes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectclosedform(c.program, c.data, c.names, c.likelihood);
  }
}

// A TEST's likelihood-ratio statistic is twice the rise of the marginal
// negative log-likelihood from the fit to the restricted fit, and its
// Lagrange-multiplier statistic the restricted score's quadratic form in the
// inverse Hessian; the profile-likelihood interval of every parameter ends
// where the profile has risen by half the 95% point of chi-square(1).  (The
// stage's likelihood word was compared instead: the statistic came out 0 with
// p-value 1, and every interval end missing.  With the covariance held
// positive semidefinite the restriction's row came out zero, so the
// restricted fit could not start: the statistics and the ends were missing.)
TEST(RandomEffectsLikelihood, LikelihoodRatioTestAndProfileIntervalsCompareTheMarginalLikelihood) {
  const RfxlikelihoodRows gaps = parse(kGaps);
  const OneEquation f = interceptline(gaps, subjectsof(gaps, "id", {"x", "y"}), "");
  auto safe = [&](const std::vector<double>& v) { return v[2] > 0 && v[3] > 0 ? f(v) : NAN; };
  const std::vector<double> start = {1.1, 0.9, 0.6, 0.3};
  const std::vector<double> full = minimize(safe, start);
  const double fmin = f(full);
  // The profile at parameter k held at value: the minimum over the others.
  auto profile = [&](size_t k, double value, std::vector<double>* at = nullptr) {
    auto reduced = [&](const std::vector<double>& others) {
      std::vector<double> v;
      for (size_t i = 0, j = 0; i < 4; ++i) v.push_back(i == k ? value : others[j++]);
      return safe(v);
    };
    std::vector<double> others;
    for (size_t i = 0; i < 4; ++i)
      if (i != k) others.push_back(full[i]);
    others = minimize(reduced, others);
    if (at != nullptr) {
      at->clear();
      for (size_t i = 0, j = 0; i < 4; ++i) at->push_back(i == k ? value : others[j++]);
    }
    return reduced(others);
  };
  std::vector<double> restricted;
  const double lr = 2.0 * (profile(1, 0.9, &restricted) - fmin);
  const std::vector<double> g = fdgrad(f, restricted);
  const std::vector<double> hg = e2e::mulv(e2e::inverse(e2e::diffhessian(f, restricted, 1e-4)), g);
  double lm = 0.0;
  for (size_t i = 0; i < 4; ++i) lm += g[i] * hg[i];
  ASSERT_GT(lr, 0.5);  // the test is not trivial

  // The covariance held positive semidefinite (the default, a restriction row
  // of the optimizer beside the TEST's row) or not (NOPSD).
  for (const char* psd : {"", " nopsd"}) {
    SCOPED_TRACE(*psd == 0 ? "RestrictPSD" : "NOPSD");
    Workspace w;
    w.write("d.csv", kGaps);
    w.write("p.mdl", std::string("parms a 1.1 b 0.9 s2u 0.6 s2e 0.3;\ny = a + u + b * x;\nh.y = s2e;\n") +
                         "random u ~ normal(s2u) / subject=id nquad=3" + psd +
                         ";\nfit y / data=d converge=1e-10 prl=lr;\ntest b = 0.9 / lr lm;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table tests = e2e::table(r.out, "TestResults Random Effects 0");
    ASSERT_EQ(tests.rows.size(), 2u) << r.out;
    EXPECT_NEAR(rfxlikelihoodnumber(tests, 0, "Statistic"), lr, 1e-5 * lr);
    EXPECT_NEAR(rfxlikelihoodnumber(tests, 1, "Statistic"), lm, 1e-3 * lm);

    const double half = 0.5 * 3.841458820694124;  // half the 95% point of chi-square(1)
    const e2e::Table ci = e2e::table(r.out, "ConfInterval1 Random Effects 0");
    ASSERT_EQ(ci.rows.size(), 4u) << r.out;
    const char* const names[] = {"A", "B", "S2U", "S2E"};
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(names[k]);
      const size_t row = rfxlikelihoodrowof(ci, names[k]);
      const double lower = rfxlikelihoodnumber(ci, row, "LowerCL"), upper = rfxlikelihoodnumber(ci, row, "UpperCL");
      EXPECT_LT(lower, full[k]);
      EXPECT_GT(upper, full[k]);
      if (!(lower < full[k] && upper > full[k])) continue;
      EXPECT_NEAR(profile(k, lower) - fmin, half, 0.005);
      EXPECT_NEAR(profile(k, upper) - fmin, half, 0.005);
    }
  }
}

// A RESTRICT statement, or a binding BOUNDS statement, with random effects:
// the fit is the closed form's minimum with b held at its value, and the
// restriction's row shows the Lagrange multiplier, the closed form's
// derivative in b there.  (The restriction set was compiled over the stage's
// parameter list before that list existed, so the optimizer refused it and
// the run ended with exit status 7 and no message.)
TEST(RandomEffectsLikelihood, RestrictedFitIsTheRestrictedMaximum) {
  const RfxlikelihoodRows gaps = parse(kGaps);
  const OneEquation f = interceptline(gaps, subjectsof(gaps, "id", {"x", "y"}), "");
  struct Case {
    const char* name;
    const char* statement;
    double b;         // the value b is held at
    const char* row;  // the restriction's row in the estimates
  };
  const Case cases[] = {
      {"RESTRICT", "restrict b = 1.1;\n", 1.1, "_RESTRICT1"},
      {"BOUNDS", "bounds b <= 1;\n", 1.0, "Bound1"},
  };
  const char* const names[] = {"A", "B", "S2U", "S2E"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reduced = [&](const std::vector<double>& v) {
      return v[1] > 0 && v[2] > 0 ? f({v[0], c.b, v[1], v[2]}) : NAN;
    };
    const std::vector<double> others = minimize(reduced, {1.1, 0.6, 0.3});
    const std::vector<double> want = {others[0], c.b, others[1], others[2]};
    const double multiplier = fdgrad(f, want)[1];
    ASSERT_GT(std::fabs(multiplier), 1.0);  // the restriction binds
    for (const char* psd : {"", " nopsd"}) {
      SCOPED_TRACE(*psd == 0 ? "RestrictPSD" : "NOPSD");
      Workspace w;
      w.write("d.csv", kGaps);
      w.write("p.mdl", std::string("parms a 1.1 b 0.9 s2u 0.6 s2e 0.3;\ny = a + u + b * x;\nh.y = s2e;\n") +
                           c.statement + "random u ~ normal(s2u) / subject=id nquad=3" + psd +
                           ";\nfit y / data=d converge=1e-8;\n");
      const Result r = w.run("p.mdl --output csv --quiet");
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
      ASSERT_EQ(pe.rows.size(), 5u) << r.out;
      for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_NEAR(rfxlikelihoodnumber(pe, rfxlikelihoodrowof(pe, names[k]), "Estimate"), want[k], 1e-6 * std::fabs(want[k]));
      }
      EXPECT_NEAR(std::fabs(rfxlikelihoodnumber(pe, rfxlikelihoodrowof(pe, c.row), "Estimate")), std::fabs(multiplier),
                  1e-4 * std::fabs(multiplier));
    }
  }
}

// A random intercept whose variance has its maximum at 0: 30 subjects of 4
// rows with no subject effect (fixture rfxzero.csv), and a single subject of
// 40 rows (rfxone.csv; one subject's effect is the intercept's, so the
// variance has no support).  The fit ends on the bound under every
// optimizer: the variance at 0 (the service stops a hair inside) and the
// other parameters the maximum-likelihood line of ordinary least squares,
// s2e = RSS / n, which the test computes; the bound is reported as the active
// restriction RestrictPSD, whose multiplier is the one-sided score of the
// variance there, 0.5 sum over subjects of (n_i / s2e - (sum_j r_ij)^2 / s2e^2),
// positive (the maximum is on the bound); the standard errors are those of
// least squares with the variance held: s2e (X'X)^-1 and s2e sqrt(2 / n).
// (The Hessian in the variance is negative there and was replaced by the
// subjects' outer product, singular where every subject's residuals sum to 0:
// the fit stopped at its start, exit 7; the service ran on for minutes.)
TEST(RandomEffectsLikelihood, AVarianceWhoseMaximumIsZeroEndsOnItsBound) {
  struct Case {
    const char* file;
    const char* random;  // options of RANDOM
    const char* fit;     // options of FIT
  };
  const Case cases[] = {
      {"rfxzero.csv", "", ""},
      {"rfxzero.csv", " nquad=3", ""},
      {"rfxzero.csv", "", " optimizer=vexo"},
      {"rfxone.csv", "", ""},
      {"rfxone.csv", "", " optimizer=vexo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + c.random + c.fit);
    const std::string csv = e2e::readfile(std::filesystem::path(OMBRIX_FIXTURES) / c.file);
    const RfxlikelihoodRows d = parse(csv);
    // ---- least squares: a, b, s2e = RSS / n, the log-likelihood and the
    // variance's one-sided score at 0
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < d.cells.size(); ++i) {
      const double x = d.get(i, "x"), y = d.get(i, "y");
      n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double det = n * sxx - sx * sx, b = (n * sxy - sx * sy) / det, a = (sy - b * sx) / n;
    double rss = 0.0;
    for (size_t i = 0; i < d.cells.size(); ++i) rss += std::pow(d.get(i, "y") - a - b * d.get(i, "x"), 2);
    const double s2e = rss / n, negll = 0.5 * n * (std::log(2.0 * kPi * s2e) + 1.0);
    double score = 0.0;
    for (const auto& s : subjectsof(d, "firm", {"x", "y"})) {
      double sum = 0.0;
      for (size_t i : s) sum += d.get(i, "y") - a - b * d.get(i, "x");
      score += 0.5 * (double(s.size()) / s2e - sum * sum / (s2e * s2e));
    }
    ASSERT_GT(score, 1.0);  // the maximum is on the bound
    const double want[] = {a, b, s2e};
    const double wantse[] = {std::sqrt(s2e * sxx / det), std::sqrt(s2e * n / det), s2e * std::sqrt(2.0 / n)};

    Workspace w;
    w.write("d.csv", csv);
    w.write("p.mdl", std::string("parms a 1 b 0.5 s2e 0.5 s2u 0.5;\ny = a + b * x + u;\nh.y = s2e;\n") +
                         "random u ~ normal(s2u) / subject=firm" + c.random + ";\nfit y / data=d converge=1e-10" + c.fit +
                         ";\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    const char* const names[] = {"A", "B", "S2E"};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(names[k]);
      const size_t row = rfxlikelihoodrowof(pe, names[k]);
      EXPECT_NEAR(rfxlikelihoodnumber(pe, row, "Estimate"), want[k], 1e-7 * std::fabs(want[k]));
      EXPECT_NEAR(rfxlikelihoodnumber(pe, row, "StdErr"), wantse[k], 1e-4 * wantse[k]);
    }
    const double s2u = rfxlikelihoodnumber(pe, rfxlikelihoodrowof(pe, "S2U"), "Estimate");
    EXPECT_GE(s2u, 0.0);
    EXPECT_LT(s2u, 1e-8);
    EXPECT_NEAR(std::fabs(rfxlikelihoodnumber(pe, rfxlikelihoodrowof(pe, "RestrictPSD"), "Estimate")), score,
                1e-4 * score);
    EXPECT_NEAR(rfxlikelihoodlabelled(e2e::table(r.out, "EstSummaryStats Random Effects 0"), "Negative Log Likelihood"), negll,
                1e-10 * negll);
    EXPECT_EQ(r.err.find("not separately identified"), std::string::npos) << r.err;
    if (std::string(c.file) == "rfxone.csv" && c.fit[0] == 0) {
      // One subject: at the bound -log L has the second derivative
      // -0.5 n^2 / s2e^2 + n (sum r)^2 / s2e^3 in the variance, negative (its
      // residuals sum to 0): the restriction's variance is negative, and the
      // warning says why.
      EXPECT_NE(r.err.find("A restriction has a negative variance estimate: the Hessian of the objective is not "
                           "positive definite across its bound"),
                std::string::npos)
          << r.err;
    }
  }
}

// One observation per subject (the first row of each subject of
// rfxzero.csv): an effect and its subject's residual are one normal term,
// so the likelihood is that of least squares with the variance s2u + s2e.
// The fit is that line, the two variances sum to RSS / n in whatever split,
// and a warning says that they are not separately identified.  (It reported
// "Converged" with an arbitrary split and no word of it.)
TEST(RandomEffectsLikelihood, OneObservationPerSubjectWarnsThatTheVariancesAreNotIdentified) {
  const RfxlikelihoodRows all = parse(e2e::readfile(std::filesystem::path(OMBRIX_FIXTURES) / "rfxzero.csv"));
  std::string csv = "firm,x,y\n";
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  std::vector<std::pair<double, double>> rows;
  for (const auto& s : subjectsof(all, "firm", {"x", "y"})) {
    const double x = all.get(s[0], "x"), y = all.get(s[0], "y");
    char line[96];
    std::snprintf(line, sizeof line, "%d,%.17g,%.17g\n", int(n), x, y);
    csv += line;
    rows.emplace_back(x, y);
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double det = n * sxx - sx * sx, b = (n * sxy - sx * sy) / det, a = (sy - b * sx) / n;
  double rss = 0.0;
  for (auto [x, y] : rows) rss += (y - a - b * x) * (y - a - b * x);
  const double total = rss / n, negll = 0.5 * n * (std::log(2.0 * kPi * total) + 1.0);
  {
    Workspace w;
    w.write("d.csv", csv);
    w.write("p.mdl", std::string("parms a 1 b 0.5 s2e 0.5 s2u 0.5;\ny = a + b * x + u;\nh.y = s2e;\n") +
                         "random u ~ normal(s2u) / subject=firm;\nfit y / data=d converge=1e-10;\n");
    const Result r = w.run("p.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("WARNING: Every subject of the random effects has a single observation: the covariance of the "
                         "random effects and the residual variances are not separately identified"),
              std::string::npos)
        << r.err;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    auto estimate = [&](const char* name) { return rfxlikelihoodnumber(pe, rfxlikelihoodrowof(pe, name), "Estimate"); };
    EXPECT_NEAR(estimate("A"), a, 1e-7 * std::fabs(a));
    EXPECT_NEAR(estimate("B"), b, 1e-7 * std::fabs(b));
    EXPECT_NEAR(estimate("S2E") + estimate("S2U"), total, 1e-7 * total);
    EXPECT_NEAR(rfxlikelihoodlabelled(e2e::table(r.out, "EstSummaryStats Random Effects 0"), "Negative Log Likelihood"), negll,
                1e-10 * negll);
  }
}
