// Weighted full-information maximum likelihood from the command line.  A
// weight w gives an observation's errors the covariance S / w: its squared
// residuals count w times and its density carries -g ln(w) / 2 in the
// negative log-likelihood (g equations).  Checked here against that
// likelihood written out with plain algebra: a simultaneous two-equation
// system (S concentrated out, a row with a missing value), and one equation
// with a variance equation (h.y =), whose estimates must be the maximum of
// the weighted likelihood and whose printed objective must be its value.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Table;
using e2e::table;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

struct Row {
  double y1, y2, x1, x2, z, w;
  bool missing;
};

// The data: the system y1 = 1 + 0.5 y2 + x1 + e1, y2 = -1 + 0.3 y1 + 0.8 x2
// + e2 solved for y1 and y2, correlated errors, weights in [0.5, 2.5]; row 6
// has no x1.  Normals by Box-Muller from the raw generator (its output is
// fixed by the standard; the library's distributions are not).
std::vector<Row> fimlweightedmakedata() {
  std::mt19937 gen(20261215);
  auto uniform = [&] { return (static_cast<double>(gen()) + 0.5) / 4294967296.0; };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform()); };
  std::vector<Row> rows;
  for (int t = 0; t < 40; ++t) {
    Row r{};
    r.x1 = normal();
    r.x2 = normal();
    r.z = normal();
    const double e1 = normal() * std::exp(0.4 * r.z), e2 = 0.5 * e1 + 0.8 * normal();
    const double r1 = 1.0 + r.x1 + e1, r2 = -1.0 + 0.8 * r.x2 + e2, det = 1.0 - 0.5 * 0.3;
    r.y1 = (r1 + 0.5 * r2) / det;
    r.y2 = (0.3 * r1 + r2) / det;
    r.w = 0.5 + 2.0 * uniform();
    r.missing = t == 5;
    rows.push_back(r);
  }
  return rows;
}

std::string csvof(const std::vector<Row>& rows) {
  std::ostringstream s;
  s.precision(17);
  s << "y1,y2,x1,x2,z,w\n";
  for (const Row& r : rows) {
    s << r.y1 << ',' << r.y2 << ',';
    if (r.missing)
      s << '.';
    else
      s << r.x1;
    s << ',' << r.x2 << ',' << r.z << ',' << r.w << '\n';
  }
  return s.str();
}

double det2(const Matrix& a) { return a[0][0] * a[1][1] - a[0][1] * a[1][0]; }

// The printed negative log-likelihood of the FIML stage.
double printednll(const std::string& out) {
  const Table t = table(out, "EstSummaryStats FIML 0");
  for (const auto& row : t.rows)
    if (row.size() > 1 && row[0] == "Negative Log Likelihood") return std::stod(row[1]);
  ADD_FAILURE() << "no negative log-likelihood in\n" << out;
  return NAN;
}

Vector fimlweightedestimates(const std::string& out) {
  const Table t = table(out, "ParameterEstimates FIML 0");
  Vector b;
  for (size_t i = 0; i < t.rows.size(); ++i) b.push_back(t.at(i, "Estimate"));
  return b;
}

// The system's negative log-likelihood, S concentrated out as sum w r r' / N:
// N (g (1 + ln 2 pi) + ln|S|) / 2 - N ln|det J| - g/2 sum ln w.
double systemnll(const std::vector<Row>& rows, const Vector& p) {
  Matrix s(2, Vector(2, 0.0));
  double n = 0.0, lnw = 0.0;
  for (const Row& r : rows) {
    if (r.missing) continue;
    const double u[2] = {p[0] + p[1] * r.y2 + p[2] * r.x1 - r.y1, p[3] + p[4] * r.y1 + p[5] * r.x2 - r.y2};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) s[i][j] += r.w * u[i] * u[j];
    n += 1.0;
    lnw += std::log(r.w);
  }
  for (auto& row : s)
    for (double& x : row) x /= n;
  const Matrix jac = {{-1.0, p[1]}, {p[4], -1.0}};
  return n * ((1.0 + std::log(2.0 * M_PI)) + 0.5 * std::log(det2(s))) - n * std::log(std::fabs(det2(jac))) -
         lnw;
}

// One equation y1 = a + b x1 with the variance h = exp(c + d z) / w:
// sum of (ln 2 pi + ln h - ln w + w e^2 / h) / 2, and its analytic gradient.
double varnll(const std::vector<Row>& rows, const Vector& p, Vector* grad) {
  double f = 0.0;
  if (grad != nullptr) grad->assign(4, 0.0);
  for (const Row& r : rows) {
    if (r.missing) continue;
    const double h = std::exp(p[2] + p[3] * r.z), e = r.y1 - p[0] - p[1] * r.x1;
    f += 0.5 * (std::log(2.0 * M_PI) + std::log(h) - std::log(r.w) + r.w * e * e / h);
    if (grad != nullptr) {
      const double de = -r.w * e / h, dh = 0.5 * (1.0 - r.w * e * e / h);
      (*grad)[0] += de;
      (*grad)[1] += de * r.x1;
      (*grad)[2] += dh;
      (*grad)[3] += dh * r.z;
    }
  }
  return f;
}

// The maximum of the weighted likelihood of varnll by Newton steps (analytic
// gradient, central differences of it for the Hessian) from b.
// The Hessian of varnll at b by central differences of its analytic
// gradient, made symmetric.
Matrix varhessian(const std::vector<Row>& rows, const Vector& b) {
  Matrix h(4, Vector(4, 0.0));
  for (int j = 0; j < 4; ++j) {
    const double step = 1e-5 * std::max(1.0, std::fabs(b[j]));
    Vector up = b, down = b, gu, gd;
    up[j] += step;
    down[j] -= step;
    varnll(rows, up, &gu);
    varnll(rows, down, &gd);
    for (int i = 0; i < 4; ++i) {
      h[i][j] += 0.5 * (gu[i] - gd[i]) / (2 * step);
      h[j][i] += 0.5 * (gu[i] - gd[i]) / (2 * step);
    }
  }
  return h;
}

Vector varmaximum(const std::vector<Row>& rows, Vector b) {
  for (int it = 0; it < 50; ++it) {
    Vector g;
    varnll(rows, b, &g);
    const Matrix h = varhessian(rows, b);
    const Vector d = e2e::mulv(e2e::inverse(h), g);
    double largest = 0.0;
    for (int j = 0; j < 4; ++j) {
      b[j] -= d[j];
      largest = std::max(largest, std::fabs(d[j]));
    }
    if (largest < 1e-12) break;
  }
  return b;
}

class WeightedFiml : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = fimlweightedmakedata();
    ws_.write("d.csv", csvof(rows_));
  }
  e2e::Result fit(const std::string& program) {
    ws_.write("p.mdl", program);
    return ws_.run("p.mdl --output csv --threads 2");
  }
  std::vector<Row> rows_;
  e2e::Workspace ws_;
};

// The estimates of a stage (ParameterEstimates <method> 0).
Vector stageestimates(const std::string& out, const std::string& method) {
  const Table t = table(out, "ParameterEstimates " + method + " 0");
  Vector b;
  for (size_t i = 0; i < t.rows.size(); ++i) b.push_back(t.at(i, "Estimate"));
  return b;
}

// The printed objective is the weighted likelihood at the printed estimates,
// and those estimates are its minimum (its differences vanish there).
TEST_F(WeightedFiml, WeightedSystemPrintsItsLikelihood) {
  const e2e::Result r = fit(
      "parms a0 a1 a2 b0 b1 b2;\n"
      "y1 = a0 + a1 * y2 + a2 * x1;\n"
      "y2 = b0 + b1 * y1 + b2 * x2;\n"
      "weight w;\n"
      "fit y1 y2 / fiml data=d converge=1e-10;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const Vector b = fimlweightedestimates(r.out);
  ASSERT_EQ(b.size(), 6u) << r.out;
  EXPECT_NEAR(printednll(r.out), systemnll(rows_, b), 1e-7 * std::fabs(systemnll(rows_, b)));
  for (size_t j = 0; j < b.size(); ++j) {
    const double step = 1e-5 * std::max(1.0, std::fabs(b[j]));
    Vector up = b, down = b;
    up[j] += step;
    down[j] -= step;
    EXPECT_NEAR((systemnll(rows_, up) - systemnll(rows_, down)) / (2 * step), 0.0, 1e-4) << "parameter " << j;
  }
}

// With a variance equation the weights must move the estimates to the
// maximum of the weighted likelihood (they once entered only its constant),
// the printed objective is its value there, and the covariance from
// differences of the gradient is the inverse of its Hessian.
TEST_F(WeightedFiml, WeightedVarianceEquationReachesTheWeightedMaximum) {
  const e2e::Result r = fit(
      "parms a 0 b 0 c 0 d 0;\n"
      "y1 = a + b * x1;\n"
      "h.y1 = exp(c + d * z);\n"
      "weight w;\n"
      "fit y1 / fiml covbest=fda data=d converge=1e-10;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const Vector b = fimlweightedestimates(r.out);
  ASSERT_EQ(b.size(), 4u) << r.out;
  Vector g;
  const double f = varnll(rows_, b, &g);
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(g[j], 0.0, 1e-5) << "parameter " << j;
  EXPECT_NEAR(printednll(r.out), f, 1e-7 * std::fabs(f));
  const Matrix cov = e2e::inverse(varhessian(rows_, b));
  const Table t = table(r.out, "ParameterEstimates FIML 0");
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(t.at(j, "StdErr"), std::sqrt(cov[j][j]), 1e-4 * std::sqrt(cov[j][j]));
}

// The least-squares methods alternate weighted mean runs (weights w / h)
// with maximum-likelihood runs of the variance parameters; with a WEIGHT
// both must take the weight (the variance runs once ignored it), so that
// they end at the maximum of the weighted likelihood.  OLS stops its
// alternation a little short of the fixed point, hence its looser tolerance.
TEST_F(WeightedFiml, WeightedVarianceEquationUnderLeastSquares) {
  const struct {
    const char* method;
    double tolerance;
  } cases[] = {{"OLS", 2e-3}, {"SUR", 1e-5}};
  for (const auto& c : cases) {
    const e2e::Result r = fit(std::string("parms a 0 b 0 c 0 d 0;\n"
                                          "y1 = a + b * x1;\n"
                                          "h.y1 = exp(c + d * z);\n"
                                          "weight w;\n"
                                          "fit y1 / ") +
                              c.method + " data=d converge=1e-10;\n");
    ASSERT_EQ(r.status, 0) << c.method << r.err;
    const Vector b = stageestimates(r.out, c.method);
    ASSERT_EQ(b.size(), 4u) << r.out;
    const Vector want = varmaximum(rows_, b);
    for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(b[j], want[j], c.tolerance) << c.method << " parameter " << j;
  }
}

}  // namespace
