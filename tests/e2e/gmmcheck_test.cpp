// GMM and the other instrumental and iterated estimators from the command
// line, checked end to end against the same estimators computed here with
// plain matrix algebra: the moment covariance with each kernel and bandwidth
// (heteroscedasticity- and autocorrelation-consistent), two-step and iterated
// GMM, VARDEF=, and what the OUTEST= and OUTV= data sets hold.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;
using e2e::inverse;
using e2e::mul;
using e2e::mulv;
using e2e::transpose;

// One equation y = X b + u with instruments Z (both with their constant
// column), the values as the data file holds them.
struct Sample {
  Mat x, z;
  Vec y;
  std::string csv;
  size_t n() const { return y.size(); }
};

// n rows of a time series: instruments z1, z2; the regressor x depends on the
// error u, which is AR(1) with coefficient `rho` and heteroscedastic in z1.
Sample timeseries(int n, double rho, uint64_t seed) {
  e2e::Stream rng{seed};
  Sample s;
  s.csv = "z1,z2,x,y\n";
  double u = 0.0;
  for (int t = 0; t < n; ++t) {
    const double z1 = rng.normal(), z2 = rng.normal();
    u = rho * u + rng.normal() * (1.0 + 0.4 * std::fabs(z1));
    const double x = z1 + 0.5 * z2 + 0.5 * u + 0.3 * rng.normal();
    const double y = 1.0 + 2.0 * x + u;
    char row[160];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", z1, z2, x, y);
    s.csv += row;
    double v[4];
    std::sscanf(row, "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]);
    s.z.push_back({1.0, v[0], v[1]});
    s.x.push_back({1.0, v[2]});
    s.y.push_back(v[3]);
  }
  return s;
}

Vec residuals(const Sample& s, const Vec& b) {
  Vec u(s.n());
  for (size_t i = 0; i < s.n(); ++i) {
    u[i] = s.y[i];
    for (size_t k = 0; k < b.size(); ++k) u[i] -= s.x[i][k] * b[k];
  }
  return u;
}

// b = (X'Z W Z'X)^-1 X'Z W Z'y
Vec lineargmm(const Sample& s, const Mat& w) {
  const Mat zx = mul(transpose(s.z), s.x);
  const Vec zy = mulv(transpose(s.z), s.y);
  const Mat xzw = mul(transpose(zx), w);
  return mulv(inverse(mul(xzw, zx)), mulv(xzw, zy));
}

Vec twosls(const Sample& s) { return lineargmm(s, inverse(mul(transpose(s.z), s.z))); }

// The kernels' weights k(x), x = lag / bandwidth.
enum class Kernel { none, parzen, bartlett, qs };

double kernelweight(Kernel k, double x) {
  switch (k) {
    case Kernel::parzen:
      if (x <= 0.5) return 1.0 - 6.0 * x * x + 6.0 * x * x * x;
      if (x < 1.0) return 2.0 * std::pow(1.0 - x, 3);
      return 0.0;
    case Kernel::bartlett:
      return x <= 1.0 ? 1.0 - x : 0.0;
    case Kernel::qs: {
      const double pi = 3.14159265358979323846;
      const double z = 6.0 * pi * x / 5.0;
      return 25.0 / (12.0 * pi * pi * x * x) * (std::sin(z) / z - std::cos(z));
    }
    case Kernel::none:
      break;
  }
  return 0.0;
}

// The moment covariance at the residuals of b: sum g_t g_t' plus, for every
// lag l up to `lags`, k(l / bw) sum (g_t g_{t-l}' + g_{t-l} g_t'), with g_t =
// u_t z_t.  A bandwidth of 0 keeps the lag-0 term alone.
Mat gmmcheckmomentcov(const Sample& s, const Vec& b, Kernel k, double bw, int lags) {
  const size_t m = s.z[0].size();
  const Vec u = residuals(s, b);
  Mat v(m, Vec(m, 0.0));
  for (size_t t = 0; t < s.n(); ++t)
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < m; ++j) v[i][j] += u[t] * u[t] * s.z[t][i] * s.z[t][j];
  if (bw <= 0.0) return v;
  for (int l = 1; l <= lags; ++l) {
    const double w = kernelweight(k, l / bw);
    for (size_t t = size_t(l); t < s.n(); ++t)
      for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j)
          v[i][j] += w * u[t] * u[t - l] * (s.z[t][i] * s.z[t - l][j] + s.z[t - l][i] * s.z[t][j]);
  }
  return v;
}

Mat scaled(Mat a, double f) {
  for (Vec& row : a)
    for (double& e : row) e *= f;
  return a;
}

// Covariance of GMM estimates b found with weight w, the moment covariance v
// taken at b: A G'W V W G A with A = (G'W G)^-1 and G = Z'X.
Mat gmmcov(const Sample& s, const Mat& w, const Mat& v) {
  const Mat g = mul(transpose(s.z), s.x);
  const Mat gtw = mul(transpose(g), w);
  const Mat a = inverse(mul(gtw, g));
  const Mat left = mul(a, gtw);
  return mul(mul(left, v), transpose(left));
}

Vec gmmcheckstderrs(const Mat& cov) {
  Vec se(cov.size());
  for (size_t p = 0; p < cov.size(); ++p) se[p] = std::sqrt(cov[p][p]);
  return se;
}

// The estimates and standard errors printed for a stage.
struct Printed {
  Vec est, se;
};

Printed printed(const std::string& out, const std::string& stage, size_t np) {
  const e2e::Table t = e2e::table(out, "ParameterEstimates " + stage + " 0");
  Printed p{Vec(np, NAN), Vec(np, NAN)};
  if (t.rows.size() != np) {
    ADD_FAILURE() << "no estimates of " << stage << "\n" << out;
    return p;
  }
  for (size_t k = 0; k < np; ++k) {
    p.est[k] = t.at(k, "Estimate");
    p.se[k] = t.at(k, "StdErr");
  }
  return p;
}

// The value of a Label,Value summary table's row.
double summaryvalue(const std::string& out, const std::string& title, const std::string& label) {
  const e2e::Table t = e2e::table(out, title);
  for (const auto& row : t.rows)
    if (!row.empty() && row[0] == label) return std::stod(row.at(1));
  ADD_FAILURE() << "no " << label << " in " << title << "\n" << out;
  return NAN;
}

void expectclose(const Vec& got, const Vec& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], rel * std::fabs(want[k])) << what << " " << k;
}

// ---------------------------------------------------------------------------
// Two-step GMM with each kernel and each form of the bandwidth: the weight is
// the inverse of the moment covariance at the 2SLS residuals, with the
// VARDEF=DF factor n / (n - p); the standard errors are the sandwich about
// that weight with the moment covariance taken again at the GMM residuals.
TEST(GmmCheck, KernelsAndBandwidthsAgainstMatrixAlgebra) {
  const int n = 80;
  const Sample s = timeseries(n, 0.6, 20261215u);
  const double dn = n;
  struct Case {
    const char* option;
    Kernel kernel;
    double bw;  // the bandwidth the option asks for
    int lags;   // lags with a weight that may be non-zero
  };
  const double nfifth = std::pow(dn, 0.2);
  const Case cases[] = {
      // without KERNEL= the Parzen kernel at bandwidth n^0.2
      {"", Kernel::parzen, nfifth, int(std::floor(nfifth)) + 1},
      {"kernel=(parzen,0,0)", Kernel::parzen, 0.0, 0},
      {"kernel=(parzen,1,0.2)", Kernel::parzen, nfifth, int(std::floor(nfifth)) + 1},
      {"kernel=(bart,1.5,0.3)", Kernel::bartlett, 1.5 * std::pow(dn, 0.3), int(std::floor(1.5 * std::pow(dn, 0.3))) + 1},
      {"kernel=(bartlett,2,0.25)", Kernel::bartlett, 2 * std::pow(dn, 0.25), int(std::floor(2 * std::pow(dn, 0.25))) + 1},
      {"kernel=(qs,0.5,0.2)", Kernel::qs, 0.5 * nfifth, n},
      {"kernel=(qs,1.2,0.3)", Kernel::qs, 1.2 * std::pow(dn, 0.3), n},
      // a kernel alone takes its own bandwidth rule; a factor alone the exponent 0.2
      {"kernel=parzen", Kernel::parzen, nfifth, int(std::floor(nfifth)) + 1},
      {"kernel=bart", Kernel::bartlett, 0.5 * std::pow(dn, 0.333333333), int(std::floor(0.5 * std::pow(dn, 0.333333333))) + 1},
      {"kernel=qs", Kernel::qs, 0.5 * nfifth, n},
      {"kernel=(bart,2)", Kernel::bartlett, 2 * nfifth, int(std::floor(2 * nfifth)) + 1},
  };
  e2e::Workspace ws;
  ws.write("g.csv", s.csv);
  const Vec b0 = twosls(s);
  const double df = dn / (dn - 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ws.write("p.mdl", std::string("parms a b;\ny = a + b * x;\ninstruments z1 z2;\nfit y / gmm ") + c.option +
                          " data=g;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Mat w = inverse(scaled(gmmcheckmomentcov(s, b0, c.kernel, c.bw, c.lags), df));
    const Vec b1 = lineargmm(s, w);
    const Vec se = gmmcheckstderrs(gmmcov(s, w, scaled(gmmcheckmomentcov(s, b1, c.kernel, c.bw, c.lags), df)));
    const Printed got = printed(r.out, "GMM", 2);
    expectclose(got.est, b1, 1e-9, "estimate");
    expectclose(got.se, se, 1e-8, "standard error");
    EXPECT_NEAR(summaryvalue(r.out, "MinSummary GMM 0", "Bandwidth"), c.bw, 1e-12 * (1 + c.bw));
  }
}


// ---------------------------------------------------------------------------
// A model of E equations in p parameters over n observations with shared
// instruments z_t: its residuals r_t(b) (actual less predicted) and their
// derivatives in b, at observation t.
struct Model {
  size_t neq = 1, np = 0;
  Mat z;  // instruments of each observation, the constant first
  // Each equation's own instruments (positions in z); empty: all of them.
  std::vector<std::vector<size_t>> eqinst;
  std::function<void(size_t t, const Vec& b, Vec& r, Mat& d)> eval;
  size_t n() const { return z.size(); }
};

Mat zeromat(size_t r, size_t c) { return Mat(r, Vec(c, 0.0)); }

// The moments in order: (equation, instrument) for every equation and each
// of its instruments.
std::vector<std::pair<size_t, size_t>> momentpairs(const Model& md) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t e = 0; e < md.neq; ++e) {
    if (md.eqinst.empty()) {
      for (size_t j = 0; j < md.z[0].size(); ++j) out.emplace_back(e, j);
    } else {
      for (size_t j : md.eqinst[e]) out.emplace_back(e, j);
    }
  }
  return out;
}

// The moment sum g = sum_t r_t (x) z_t and its derivative D (K x p), moment
// e * m + j being residual e times instrument j (with shared instruments).
void momentsum(const Model& md, const Vec& b, Vec& g, Mat& dg) {
  const auto pairs = momentpairs(md);
  const size_t k = pairs.size();
  g.assign(k, 0.0);
  dg = zeromat(k, md.np);
  Vec r(md.neq);
  Mat d(md.neq, Vec(md.np));
  for (size_t t = 0; t < md.n(); ++t) {
    md.eval(t, b, r, d);
    for (size_t i = 0; i < k; ++i) {
      const auto [e, j] = pairs[i];
      g[i] += r[e] * md.z[t][j];
      for (size_t q = 0; q < md.np; ++q) dg[i][q] += d[e][q] * md.z[t][j];
    }
  }
}

// The moment covariance of the model at b (heteroscedasticity- and, with a
// bandwidth, autocorrelation-consistent), unscaled.
Mat modelmomentcov(const Model& md, const Vec& b, Kernel kern, double bw, int lags) {
  const auto pairs = momentpairs(md);
  const size_t k = pairs.size();
  Mat g(md.n(), Vec(k));
  Vec r(md.neq);
  Mat d(md.neq, Vec(md.np));
  for (size_t t = 0; t < md.n(); ++t) {
    md.eval(t, b, r, d);
    for (size_t i = 0; i < k; ++i) g[t][i] = r[pairs[i].first] * md.z[t][pairs[i].second];
  }
  Mat v = zeromat(k, k);
  for (size_t t = 0; t < md.n(); ++t)
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < k; ++j) v[i][j] += g[t][i] * g[t][j];
  if (bw <= 0.0) return v;
  for (int l = 1; l <= lags; ++l) {
    const double w = kernelweight(kern, l / bw);
    for (size_t t = size_t(l); t < md.n(); ++t)
      for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) v[i][j] += w * (g[t][i] * g[t - l][j] + g[t - l][i] * g[t][j]);
  }
  return v;
}

// The minimum of g(b)' W g(b) by Gauss-Newton steps from b.
Vec minimise(const Model& md, const Mat& w, Vec b) {
  for (int it = 0; it < 500; ++it) {
    Vec g;
    Mat dg;
    momentsum(md, b, g, dg);
    const Mat dtw = mul(transpose(dg), w);
    const Vec step = mulv(inverse(mul(dtw, dg)), mulv(dtw, g));
    double change = 0.0;
    for (size_t q = 0; q < b.size(); ++q) {
      b[q] -= step[q];
      change = std::max(change, std::fabs(step[q]) / (1.0 + std::fabs(b[q])));
    }
    if (change < 1e-15) break;
  }
  return b;
}

// The sandwich (D'W D)^-1 D'W V W D (D'W D)^-1 at b.
Mat sandwich(const Model& md, const Vec& b, const Mat& w, const Mat& v) {
  Vec g;
  Mat dg;
  momentsum(md, b, g, dg);
  const Mat dtw = mul(transpose(dg), w);
  const Mat a = inverse(mul(dtw, dg));
  const Mat left = mul(a, dtw);
  return mul(mul(left, v), transpose(left));
}

// (D'W D)^-1 at b.
Mat bread(const Model& md, const Vec& b, const Mat& w) {
  Vec g;
  Mat dg;
  momentsum(md, b, g, dg);
  return inverse(mul(mul(transpose(dg), w), dg));
}

// S^-1 (x) (Z'Z)^-1: the weight of 2SLS (S = I, one equation) and 3SLS.
Mat threeslsweight(const Model& md, const Mat& s) {
  const size_t m = md.z[0].size();
  const Mat zzi = inverse(mul(transpose(md.z), md.z));
  const Mat si = inverse(s);
  Mat w = zeromat(md.neq * m, md.neq * m);
  for (size_t e = 0; e < md.neq; ++e)
    for (size_t f = 0; f < md.neq; ++f)
      for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) w[e * m + i][f * m + j] = si[e][f] * zzi[i][j];
  return w;
}

// The residual cross-products of the equations at b, each divided by
// sqrt(d_e d_f), d_e the observations less the parameters of equation e.
Mat residualcov(const Model& md, const Vec& b, const std::vector<double>& divisor) {
  Mat s = zeromat(md.neq, md.neq);
  Vec r(md.neq);
  Mat d(md.neq, Vec(md.np));
  for (size_t t = 0; t < md.n(); ++t) {
    md.eval(t, b, r, d);
    for (size_t e = 0; e < md.neq; ++e)
      for (size_t f = 0; f < md.neq; ++f) s[e][f] += r[e] * r[f];
  }
  for (size_t e = 0; e < md.neq; ++e)
    for (size_t f = 0; f < md.neq; ++f) s[e][f] /= std::sqrt(divisor[e] * divisor[f]);
  return s;
}

// A linear equation's sample as a model.
Model linearmodel(const Sample& s) {
  Model md;
  md.np = 2;
  md.z = s.z;
  md.eval = [&s](size_t t, const Vec& b, Vec& r, Mat& d) {
    r[0] = s.y[t] - b[0] * s.x[t][0] - b[1] * s.x[t][1];
    d[0][0] = -s.x[t][0];
    d[0][1] = -s.x[t][1];
  };
  return md;
}

// The OUTV= rows of a stage: VALUE by (EQ_ROW,INST_ROW,EQ_COL,INST_COL).
std::map<std::string, double> outvrows(const std::string& csv, const std::string& type) {
  std::map<std::string, double> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::csvfields(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::csvfields(line);
    std::map<std::string, std::string> c;
    for (size_t j = 0; j < names.size() && j < cells.size(); ++j) c[names[j]] = cells[j];
    if (c["_TYPE_"] != type) continue;
    rows[c["EQ_ROW"] + "," + c["INST_ROW"] + "," + c["EQ_COL"] + "," + c["INST_COL"]] = std::stod(c["VALUE"]);
  }
  return rows;
}

// The named columns of the OUTEST= row of a stage.
Vec outestvalues(const std::string& csv, const std::string& type, const std::vector<std::string>& cols) {
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::csvfields(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::csvfields(line);
    std::map<std::string, std::string> c;
    for (size_t j = 0; j < names.size() && j < cells.size(); ++j) c[names[j]] = cells[j];
    if (c["_TYPE_"] != type || !c["_NAME_"].empty()) continue;
    Vec out;
    for (const std::string& name : cols) out.push_back(c.count(name) != 0 ? std::stod(c[name]) : NAN);
    return out;
  }
  ADD_FAILURE() << "no OUTEST= row of " << type << "\n" << csv;
  return Vec(cols.size(), NAN);
}

// Iterated GMM with a kernel: the weight from the residuals of its own
// estimates, to the fixed point; the standard errors (D'V^-1 D)^-1 with V at
// the estimates, under VARDEF=N (V as summed) and VARDEF=DF (times n/(n-p));
// OUTV= holds that V, OUTEST= the estimates.
TEST(GmmCheck, IteratedWithKernelVardefAndOutputDataSets) {
  const int n = 70;
  const Sample s = timeseries(n, 0.5, 77u);
  const Model md = linearmodel(s);
  const double bw = 1.0 * std::pow(double(n), 0.3);
  const int lags = int(std::floor(bw)) + 1;
  Vec b = twosls(s);
  for (int it = 0; it < 500; ++it) {
    const Vec next = minimise(md, inverse(modelmomentcov(md, b, Kernel::bartlett, bw, lags)), b);
    double change = 0.0;
    for (size_t q = 0; q < b.size(); ++q) change = std::max(change, std::fabs(next[q] - b[q]));
    b = next;
    if (change < 1e-15) break;
  }
  const Mat v = modelmomentcov(md, b, Kernel::bartlett, bw, lags);
  for (const char* vardef : {"n", "df"}) {
    SCOPED_TRACE(vardef);
    const double f = std::string(vardef) == "n" ? 1.0 : double(n) / (n - 2);
    e2e::Workspace ws;
    ws.write("g.csv", s.csv);
    ws.write("p.mdl", std::string("parms a b;\ny = a + b * x;\ninstruments z1 z2;\n"
                                  "fit y / itgmm kernel=(bart,1,0.3) converge=1e-12 maxiter=500 vardef=") +
                          vardef + " data=g outest=e outv=v;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed got = printed(r.out, "ITGMM", 2);
    expectclose(got.est, b, 1e-8, "estimate");
    const Mat cov = inverse(mul(mul(transpose(mul(transpose(s.z), s.x)), inverse(scaled(v, f))),
                                mul(transpose(s.z), s.x)));
    expectclose(got.se, gmmcheckstderrs(cov), 1e-7, "standard error");
    expectclose(outestvalues(e2e::readfile(ws.dir / "e.csv"), "ITGMM", {"A", "B"}), b, 1e-8, "OUTEST=");
    const std::map<std::string, double> rows = outvrows(e2e::readfile(ws.dir / "v.csv"), "ITGMM");
    const char* inst[] = {"1", "Z1", "Z2"};
    EXPECT_EQ(rows.size(), 6u);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        const std::string key = std::string("Y,") + inst[i] + ",Y," + inst[j];
        SCOPED_TRACE(key);
        ASSERT_EQ(rows.count(key), 1u) << e2e::readfile(ws.dir / "v.csv");
        EXPECT_NEAR(rows.at(key), f * v[i][j], 1e-7 * std::fabs(f * v[i][i]));
      }
  }
}


// A nonlinear equation y = a + b exp(c x), x correlated with the error (AR(1)
// in the order of the rows), instruments z1 to z3: its values as the data
// file holds them.
struct Curve {
  Mat z;
  Vec x, y;
  std::string csv;
};

Curve curve(int n, uint64_t seed) {
  e2e::Stream rng{seed};
  Curve c;
  c.csv = "z1,z2,z3,x,y\n";
  double u = 0.0;
  for (int t = 0; t < n; ++t) {
    const double z1 = rng.normal(), z2 = rng.normal(), z3 = rng.normal();
    u = 0.4 * u + 0.3 * rng.normal() * (1.0 + 0.5 * std::fabs(z2));
    const double x = 0.5 * z1 + 0.3 * z2 + 0.3 * z3 + 0.6 * u + 0.2 * rng.normal();
    const double y = 1.0 + 0.5 * std::exp(0.8 * x) + u;
    char row[200];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g,%.17g\n", z1, z2, z3, x, y);
    c.csv += row;
    double v[5];
    std::sscanf(row, "%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4]);
    c.z.push_back({1.0, v[0], v[1], v[2]});
    c.x.push_back(v[3]);
    c.y.push_back(v[4]);
  }
  return c;
}

Model curvemodel(const Curve& c) {
  Model md;
  md.np = 3;
  md.z = c.z;
  md.eval = [&c](size_t t, const Vec& b, Vec& r, Mat& d) {
    const double ex = std::exp(b[2] * c.x[t]);
    r[0] = c.y[t] - b[0] - b[1] * ex;
    d[0][0] = -1.0;
    d[0][1] = -ex;
    d[0][2] = -b[1] * c.x[t] * ex;
  };
  return md;
}

// Nonlinear 2SLS (its usual covariance s^2 (D'P D)^-1, and HC0 and HC1 with
// HCCME=), then two-step GMM with the Parzen kernel and iterated GMM, on a
// nonlinear equation.
TEST(GmmCheck, NonlinearEquationTwoStageAndGmm) {
  const int n = 90;
  const Curve c = curve(n, 4242u);
  const Model md = curvemodel(c);
  const Vec start = {1.0, 0.5, 0.8};
  const Mat wz = threeslsweight(md, Mat{{1.0}});
  const Vec b2 = minimise(md, wz, start);
  double sse = 0.0;
  {
    Vec r(1);
    Mat d(1, Vec(3));
    for (size_t t = 0; t < md.n(); ++t) {
      md.eval(t, b2, r, d);
      sse += r[0] * r[0];
    }
  }
  const double f = double(n) / (n - 3);
  const Mat white2 = modelmomentcov(md, b2, Kernel::none, 0.0, 0);
  struct Case {
    const char* option;
    Mat cov;
  };
  const Case cases[] = {
      {"", scaled(bread(md, b2, wz), sse / (n - 3))},
      {"hccme=0", sandwich(md, b2, wz, white2)},
      {"hccme=1", scaled(sandwich(md, b2, wz, white2), f)},
  };
  e2e::Workspace ws;
  ws.write("c.csv", c.csv);
  const std::string program = "parms a 1 b 0.5 c 0.8;\ny = a + b * exp(c * x);\ninstruments z1 z2 z3;\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("2sls ") + k.option);
    ws.write("p.mdl", program + "fit y / 2sls converge=1e-12 data=c " + k.option + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed got = printed(r.out, "2SLS", 3);
    expectclose(got.est, b2, 1e-8, "estimate");
    expectclose(got.se, gmmcheckstderrs(k.cov), 1e-7, "standard error");
  }

  // GMM: the weight from the 2SLS residuals with the Parzen kernel.
  const double bw = std::pow(double(n), 0.2);
  const int lags = int(std::floor(bw)) + 1;
  const Mat w = inverse(scaled(modelmomentcov(md, b2, Kernel::parzen, bw, lags), f));
  const Vec bg = minimise(md, w, b2);
  const Mat covg = sandwich(md, bg, w, scaled(modelmomentcov(md, bg, Kernel::parzen, bw, lags), f));
  // Iterated GMM: the weight from its own residuals, to the fixed point.
  Vec bi = bg;
  for (int it = 0; it < 500; ++it) {
    const Vec next = minimise(md, inverse(modelmomentcov(md, bi, Kernel::parzen, bw, lags)), bi);
    double change = 0.0;
    for (size_t q = 0; q < bi.size(); ++q) change = std::max(change, std::fabs(next[q] - bi[q]));
    bi = next;
    if (change < 1e-15) break;
  }
  const Mat covi = scaled(bread(md, bi, inverse(modelmomentcov(md, bi, Kernel::parzen, bw, lags))), f);
  for (const char* method : {"gmm", "itgmm"}) {
    SCOPED_TRACE(method);
    const bool it = std::string(method) == "itgmm";
    ws.write("p.mdl", program + "fit y / " + method +
                          " kernel=(parzen,1,0.2) converge=1e-12 maxiter=500 data=c;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed got = printed(r.out, it ? "ITGMM" : "GMM", 3);
    expectclose(got.est, it ? bi : bg, 1e-8, "estimate");
    expectclose(got.se, gmmcheckstderrs(it ? covi : covg), 1e-6, "standard error");
  }
}


// Two nonlinear equations with correlated errors, x endogenous:
// y1 = a1 + b1 exp(c1 x), y2 = a2 + b2 exp(c2 z1) + d2 x; the instruments
// z1, z2, z3 and q = z1^2, which the program computes.
struct Pair {
  Mat z;
  Vec x, y1, y2;
  std::string csv;
};

Pair pair(int n, uint64_t seed) {
  e2e::Stream rng{seed};
  Pair p;
  p.csv = "z1,z2,z3,x,y1,y2\n";
  for (int t = 0; t < n; ++t) {
    const double z1 = rng.normal(), z2 = rng.normal(), z3 = rng.normal();
    const double u1 = 0.3 * rng.normal(), u2 = 0.6 * u1 + 0.2 * rng.normal();
    const double x = 0.5 * z1 + 0.3 * z2 + 0.3 * z3 + 0.6 * u1 + 0.2 * rng.normal();
    const double y1 = 1.0 + 0.5 * std::exp(0.8 * x) + u1;
    const double y2 = 2.0 + 0.7 * std::exp(0.4 * z1) - 0.5 * x + u2;
    char row[240];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", z1, z2, z3, x, y1, y2);
    p.csv += row;
    double v[6];
    std::sscanf(row, "%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    p.z.push_back({1.0, v[0], v[1], v[2], v[0] * v[0]});
    p.x.push_back(v[3]);
    p.y1.push_back(v[4]);
    p.y2.push_back(v[5]);
  }
  return p;
}

// The pair's model program, its parameters at the start the tests use.
const char* const kPairProgram =
    "parms a1 1 b1 0.5 c1 0.8 a2 2 b2 0.7 c2 0.4 d2 -0.5;\n"
    "y1 = a1 + b1 * exp(c1 * x);\ny2 = a2 + b2 * exp(c2 * z1) + d2 * x;\n"
    "q = z1 * z1;\n";

// A moment covariance of the pair under VARDEF=DF: each entry scaled by n
// over the root of its two equations' degrees of freedom (n - 3 and n - 4),
// `per` moments to an equation.
Mat dfscaled(Mat v, int n, size_t per) {
  const double d[2] = {double(n - 3), double(n - 4)};
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = 0; j < v.size(); ++j) v[i][j] *= n / std::sqrt(d[i / per] * d[j / per]);
  return v;
}

// Two-step GMM of the pair with the Bartlett kernel under VARDEF=DF: the
// weight from the moments at the first step's estimates, the estimates it
// gives, and their sandwich covariance.
struct TwoStep {
  Vec b;
  Mat cov;
};
TwoStep twostepbartlett(const Model& md, const Vec& first, int n, size_t per, double bw, int lags) {
  const Mat w = inverse(dfscaled(modelmomentcov(md, first, Kernel::bartlett, bw, lags), n, per));
  TwoStep t;
  t.b = minimise(md, w, first);
  t.cov = sandwich(md, t.b, w, dfscaled(modelmomentcov(md, t.b, Kernel::bartlett, bw, lags), n, per));
  return t;
}

Model pairmodel(const Pair& p) {
  Model md;
  md.neq = 2;
  md.np = 7;
  md.z = p.z;
  md.eval = [&p](size_t t, const Vec& b, Vec& r, Mat& d) {
    for (Vec& row : d) std::fill(row.begin(), row.end(), 0.0);
    const double e1 = std::exp(b[2] * p.x[t]), e2 = std::exp(b[5] * p.z[t][1]);
    r[0] = p.y1[t] - b[0] - b[1] * e1;
    d[0][0] = -1.0;
    d[0][1] = -e1;
    d[0][2] = -b[1] * p.x[t] * e1;
    r[1] = p.y2[t] - b[3] - b[4] * e2 - b[6] * p.x[t];
    d[1][3] = -1.0;
    d[1][4] = -e2;
    d[1][5] = -b[4] * p.z[t][1] * e2;
    d[1][6] = -p.x[t];
  };
  return md;
}

// The minimum of sum_t r_t' S^-1 r_t by Gauss-Newton steps from b, and the
// matrix (sum_t J_t' S^-1 J_t)^-1 at that minimum.
Vec gmmcheckleastsquares(const Model& md, const Mat& s, Vec b, Mat* inv) {
  const Mat si = inverse(s);
  Vec r(md.neq);
  Mat d(md.neq, Vec(md.np));
  for (int it = 0; it < 500; ++it) {
    Mat h = zeromat(md.np, md.np);
    Vec g(md.np, 0.0);
    for (size_t t = 0; t < md.n(); ++t) {
      md.eval(t, b, r, d);
      const Mat jts = mul(transpose(d), si);
      const Mat jsj = mul(jts, d);
      const Vec jsr = mulv(jts, r);
      for (size_t i = 0; i < md.np; ++i) {
        g[i] += jsr[i];
        for (size_t j = 0; j < md.np; ++j) h[i][j] += jsj[i][j];
      }
    }
    *inv = inverse(h);
    const Vec step = mulv(*inv, g);
    double change = 0.0;
    for (size_t q = 0; q < b.size(); ++q) {
      b[q] -= step[q];
      change = std::max(change, std::fabs(step[q]) / (1.0 + std::fabs(b[q])));
    }
    if (change < 1e-15 && it > 0) break;
  }
  return b;
}

// SUR, ITSUR, 3SLS and IT3SLS of a nonlinear system: S from the residuals of
// the stage before (OLS, 2SLS), or of the estimates themselves for the
// iterated forms, each cross-product divided by sqrt((n - p_e)(n - p_f)); the
// covariance of the estimates (sum J' S^-1 J)^-1 and (D' (S^-1 (x)
// (Z'Z)^-1) D)^-1 with that S.
TEST(GmmCheck, NonlinearSystemsAgainstGaussNewton) {
  const int n = 80;
  const Pair p = pair(n, 9090u);
  const Model md = pairmodel(p);
  const Vec start = {1.0, 0.5, 0.8, 2.0, 0.7, 0.4, -0.5};
  const std::vector<double> divisor = {double(n - 3), double(n - 4)};
  const Mat identity = {{1.0, 0.0}, {0.0, 1.0}};
  struct Want {
    Vec b;
    Mat cov;
  };
  // SUR from OLS; ITSUR to the fixed point.
  Mat inv;
  const Vec bols = gmmcheckleastsquares(md, identity, start, &inv);
  Want sur, itsur;
  sur.b = gmmcheckleastsquares(md, residualcov(md, bols, divisor), bols, &sur.cov);
  itsur.b = sur.b;
  for (int it = 0; it < 500; ++it) {
    const Vec next = gmmcheckleastsquares(md, residualcov(md, itsur.b, divisor), itsur.b, &itsur.cov);
    double change = 0.0;
    for (size_t q = 0; q < next.size(); ++q) change = std::max(change, std::fabs(next[q] - itsur.b[q]));
    itsur.b = next;
    if (change < 1e-15) break;
  }
  itsur.b = gmmcheckleastsquares(md, residualcov(md, itsur.b, divisor), itsur.b, &itsur.cov);
  // 3SLS from 2SLS; IT3SLS to the fixed point.
  const Vec b2 = minimise(md, threeslsweight(md, identity), start);
  Want tsls, ittsls;
  Mat w = threeslsweight(md, residualcov(md, b2, divisor));
  tsls.b = minimise(md, w, b2);
  tsls.cov = bread(md, tsls.b, w);
  ittsls.b = tsls.b;
  for (int it = 0; it < 500; ++it) {
    const Vec next = minimise(md, threeslsweight(md, residualcov(md, ittsls.b, divisor)), ittsls.b);
    double change = 0.0;
    for (size_t q = 0; q < next.size(); ++q) change = std::max(change, std::fabs(next[q] - ittsls.b[q]));
    ittsls.b = next;
    if (change < 1e-15) break;
  }
  w = threeslsweight(md, residualcov(md, ittsls.b, divisor));
  ittsls.cov = bread(md, ittsls.b, w);

  struct Case {
    const char* method;
    const char* stage;
    const Want* want;
  };
  const Case cases[] = {{"sur", "SUR", &sur}, {"itsur", "ITSUR", &itsur}, {"3sls", "3SLS", &tsls},
                        {"it3sls", "IT3SLS", &ittsls}};
  e2e::Workspace ws;
  ws.write("d.csv", p.csv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    ws.write("p.mdl", std::string(kPairProgram) + "instruments z1 z2 z3 q;\nfit y1 y2 / " +
                          c.method + " converge=1e-12 maxiter=500 data=d outest=e;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed got = printed(r.out, c.stage, 7);
    const bool iterated = c.method[0] == 'i';
    expectclose(got.est, c.want->b, iterated ? 1e-8 : 1e-9, "estimate");
    expectclose(got.se, gmmcheckstderrs(c.want->cov), iterated ? 1e-6 : 1e-8, "standard error");
    expectclose(outestvalues(e2e::readfile(ws.dir / "e.csv"), c.stage, {"A1", "B1", "C1", "A2", "B2", "C2", "D2"}),
                c.want->b, iterated ? 1e-8 : 1e-9, "OUTEST=");
  }
}


// GMM of the nonlinear system with a kernel: 2K moments (residual of each
// equation times each instrument), V scaled under VARDEF=DF by n over
// sqrt((n - p_e)(n - p_f)) for the moments of equations e and f.
TEST(GmmCheck, NonlinearSystemGmmWithKernel) {
  const int n = 80;
  const Pair p = pair(n, 9090u);
  const Model md = pairmodel(p);
  const Vec start = {1.0, 0.5, 0.8, 2.0, 0.7, 0.4, -0.5};
  const Mat identity = {{1.0, 0.0}, {0.0, 1.0}};
  const double bw = std::pow(double(n), 0.3);
  const int lags = int(std::floor(bw)) + 1;
  const size_t m = 5;  // moments to an equation
  const Vec b2 = minimise(md, threeslsweight(md, identity), start);
  const TwoStep g = twostepbartlett(md, b2, n, m, bw, lags);
  const Vec& bg = g.b;
  const Mat& cov = g.cov;
  e2e::Workspace ws;
  ws.write("d.csv", p.csv);
  ws.write("p.mdl",
           std::string(kPairProgram) + "instruments z1 z2 z3 q;\n"
           "fit y1 y2 / gmm kernel=(bart,1,0.3) converge=1e-12 maxiter=500 data=d outv=v;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const Printed got = printed(r.out, "GMM", 7);
  expectclose(got.est, bg, 1e-8, "estimate");
  expectclose(got.se, gmmcheckstderrs(cov), 1e-7, "standard error");
  // OUTV= of two-step GMM: the V that weighed the moments, taken at the
  // first-step estimates.
  const Mat v = dfscaled(modelmomentcov(md, b2, Kernel::bartlett, bw, lags), n, m);
  const std::map<std::string, double> rows = outvrows(e2e::readfile(ws.dir / "v.csv"), "GMM");
  const char* eq[] = {"Y1", "Y2"};
  const char* inst[] = {"1", "Z1", "Z2", "Z3", "Q"};
  EXPECT_EQ(rows.size(), 55u);
  for (size_t i = 0; i < 2 * m; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const std::string key =
          std::string(eq[i / m]) + "," + inst[i % m] + "," + eq[j / m] + "," + inst[j % m];
      SCOPED_TRACE(key);
      ASSERT_EQ(rows.count(key), 1u);
      EXPECT_NEAR(rows.at(key), v[i][j], 1e-7 * std::sqrt(v[i][i] * v[j][j]));
    }
}

// Weighted GMM: each moment w_t r_t z_t, V the sum of w_t^2 r_t^2 z_t z_t',
// scaled under VARDEF=WGT by n / sum w and under VARDEF=WDF by n / (sum w - p).
TEST(GmmCheck, WeightedGmmUnderWeightDivisors) {
  const int n = 60;
  Sample s = timeseries(n, 0.0, 31337u);
  e2e::Stream rng{555u};
  Vec wt(n);
  std::string csv = "wt," + s.csv.substr(0, s.csv.find('\n') + 1);
  std::istringstream lines(s.csv);
  std::string line;
  std::getline(lines, line);
  double wsum = 0.0;
  for (int t = 0; t < n && std::getline(lines, line); ++t) {
    char cell[40];
    std::snprintf(cell, sizeof cell, "%.17g", 0.5 + 2.0 * rng.uniform());
    wt[t] = std::stod(cell);
    wsum += wt[t];
    csv += std::string(cell) + "," + line + "\n";
  }
  // The weighted sample: rows scaled by sqrt(w) give the weighted moments.
  Sample ws2 = s;
  for (int t = 0; t < n; ++t) {
    const double r = std::sqrt(wt[t]);
    for (double& v : ws2.x[t]) v *= r;
    for (double& v : ws2.z[t]) v *= r;
    ws2.y[t] *= r;
  }
  const Vec b0 = twosls(ws2);
  struct Case {
    const char* vardef;
    double f;
  };
  const Case cases[] = {{"n", 1.0}, {"df", n / (n - 2.0)}, {"wgt", n / wsum}, {"wdf", n / (wsum - 2.0)}};
  e2e::Workspace ws;
  ws.write("g.csv", csv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vardef);
    const Mat w = inverse(scaled(gmmcheckmomentcov(ws2, b0, Kernel::none, 0.0, 0), c.f));
    const Vec b1 = lineargmm(ws2, w);
    const Vec se = gmmcheckstderrs(gmmcov(ws2, w, scaled(gmmcheckmomentcov(ws2, b1, Kernel::none, 0.0, 0), c.f)));
    ws.write("p.mdl", std::string("parms a b;\ny = a + b * x;\ninstruments z1 z2;\nweight wt;\n"
                                  "fit y / gmm kernel=(bart,0,0) data=g vardef=") + c.vardef + ";\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed got = printed(r.out, "GMM", 2);
    expectclose(got.est, b1, 1e-9, "estimate");
    expectclose(got.se, se, 1e-8, "standard error");
  }
}


// FIML of a just-identified simultaneous system written with a nonlinear
// parameter: y1 = a1 + b1 y2 + c1 x1, y2 = a2 + exp(h2) y1 + c2 x2.  Its
// maximum likelihood estimates are those of 2SLS of each equation on the
// instruments 1, x1, x2 (with h2 = log of the coefficient), and the negative
// log-likelihood at them is n/2 (2 log(2 pi) + log|S| + 2) - n log|1 - b1 exp(h2)|,
// S = R'R / n of the residuals.
TEST(GmmCheck, FimlOfAJustIdentifiedNonlinearSystem) {
  const int n = 60;
  e2e::Stream rng{2718u};
  std::string csv = "x1,x2,y1,y2\n";
  Mat z, x1rows, x2rows;
  Vec y1, y2;
  for (int t = 0; t < n; ++t) {
    const double x1 = rng.normal(), x2 = rng.normal();
    const double u1 = 0.5 * rng.normal(), u2 = 0.5 * u1 + 0.5 * rng.normal();
    // the reduced form of y1 = 1 + 0.5 y2 + x1 + u1, y2 = 2 + 0.4 y1 - 0.7 x2 + u2
    const double c1 = 1.0 + x1 + u1, c2 = 2.0 - 0.7 * x2 + u2;
    char row[160];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", x1, x2, (c1 + 0.5 * c2) / 0.8, (0.4 * c1 + c2) / 0.8);
    csv += row;
    double v[4];
    std::sscanf(row, "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]);
    z.push_back({1.0, v[0], v[1]});
    x1rows.push_back({1.0, v[3], v[0]});
    x2rows.push_back({1.0, v[2], v[1]});
    y1.push_back(v[2]);
    y2.push_back(v[3]);
  }
  const Mat zzi = inverse(mul(transpose(z), z));
  auto twostage = [&](const Mat& x, const Vec& y) {
    const Mat xz = mul(transpose(x), z);
    const Mat xpx = mul(mul(xz, zzi), transpose(xz));
    return mulv(inverse(xpx), mulv(mul(xz, zzi), mulv(transpose(z), y)));
  };
  const Vec e1 = twostage(x1rows, y1), e2 = twostage(x2rows, y2);
  ASSERT_GT(e2[1], 0.0);
  const Vec want = {e1[0], e1[1], e1[2], e2[0], std::log(e2[1]), e2[2]};
  Mat sres = zeromat(2, 2);
  for (int t = 0; t < n; ++t) {
    const double r[2] = {y1[t] - e1[0] - e1[1] * y2[t] - e1[2] * x1rows[t][2],
                         y2[t] - e2[0] - e2[1] * y1[t] - e2[2] * x2rows[t][2]};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) sres[i][j] += r[i] * r[j] / n;
  }
  const double pi = 3.14159265358979323846;
  const double detS = sres[0][0] * sres[1][1] - sres[0][1] * sres[1][0];
  const double nll = n / 2.0 * (2.0 * std::log(2.0 * pi) + std::log(detS) + 2.0) -
                     n * std::log(std::fabs(1.0 - e1[1] * e2[1]));

  e2e::Workspace ws;
  ws.write("f.csv", csv);
  ws.write("f.mdl",
           "parms a1 1 b1 0.3 c1 1 a2 2 h2 -1 c2 -0.5;\n"
           "y1 = a1 + b1 * y2 + c1 * x1;\ny2 = a2 + exp(h2) * y1 + c2 * x2;\n"
           "fit y1 y2 / fiml converge=1e-12 data=f outest=e;\n");
  const e2e::Result r = ws.run("f.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const Printed got = printed(r.out, "FIML", 6);
  expectclose(got.est, want, 1e-7, "estimate");
  EXPECT_NEAR(summaryvalue(r.out, "EstSummaryStats FIML 0", "Negative Log Likelihood"), nll, 1e-9 * nll);
  expectclose(outestvalues(e2e::readfile(ws.dir / "e.csv"), "FIML", {"A1", "B1", "C1", "A2", "H2", "C2"}), want,
              1e-7, "OUTEST=");
}


// BY groups: each group's GMM with a kernel is that group's alone, the
// bandwidth from the group's own observation count.
TEST(GmmCheck, KernelByGroups) {
  const int sizes[] = {50, 70};
  std::vector<Sample> groups;
  std::string csv = "g,z1,z2,x,y\n";
  for (int g = 0; g < 2; ++g) {
    groups.push_back(timeseries(sizes[g], 0.5, 600u + g));
    std::istringstream lines(groups.back().csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) csv += std::to_string(g + 1) + "," + line + "\n";
  }
  struct Case {
    const char* option;
    Kernel kernel;
  };
  const Case cases[] = {{"kernel=(bart,1,0.3)", Kernel::bartlett}, {"kernel=qs", Kernel::qs}};
  e2e::Workspace ws;
  ws.write("g.csv", csv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ws.write("p.mdl", std::string("parms a b;\ny = a + b * x;\ninstruments z1 z2;\nby g;\nfit y / gmm ") + c.option +
                          " data=g outest=e;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string est = e2e::readfile(ws.dir / "e.csv");
    std::istringstream in(est);
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> names = e2e::csvfields(line);
    int seen = 0;
    while (std::getline(in, line)) {
      const std::vector<std::string> cells = e2e::csvfields(line);
      std::map<std::string, std::string> cell;
      for (size_t j = 0; j < names.size() && j < cells.size(); ++j) cell[names[j]] = cells[j];
      if (cell["_TYPE_"] != "GMM" || !cell["_NAME_"].empty()) continue;
      const int g = std::stoi(cell.count("g") != 0 ? cell["g"] : cell["G"]) - 1;
      ASSERT_TRUE(g == 0 || g == 1) << est;
      const Sample& s = groups[size_t(g)];
      const double dn = double(s.n());
      const double bw = c.kernel == Kernel::qs ? 0.5 * std::pow(dn, 0.2) : std::pow(dn, 0.3);
      const int lags = c.kernel == Kernel::qs ? int(s.n()) : int(std::floor(bw)) + 1;
      const Vec b1 = lineargmm(s, inverse(gmmcheckmomentcov(s, twosls(s), c.kernel, bw, lags)));
      SCOPED_TRACE(g);
      expectclose({std::stod(cell["A"]), std::stod(cell["B"])}, b1, 1e-9, "estimate");
      ++seen;
    }
    EXPECT_EQ(seen, 2) << est;
  }
}


// Instruments of each equation (INSTRUMENTS (equation, ...)): the moments are
// each equation's residual times its own instruments, the 2SLS weight block
// diagonal with (Z_e'Z_e)^-1, V over those moments with the kernel, each
// moment scaled by the divisor of its own equation (the equations have 3 and
// 4 parameters, and the first list is shorter than the instruments of the
// whole fit).
TEST(GmmCheck, EquationInstrumentsWithKernel) {
  const int n = 80;
  const Pair p = pair(n, 9090u);
  Model md = pairmodel(p);
  md.eqinst = {{0, 1, 2, 4}, {0, 1, 3, 4}};  // y1: 1 z1 z2 q; y2: 1 z1 z3 q
  const Vec start = {1.0, 0.5, 0.8, 2.0, 0.7, 0.4, -0.5};
  Mat w2 = zeromat(8, 8);
  for (size_t e = 0; e < 2; ++e) {
    Mat ze;
    for (const Vec& row : p.z) {
      Vec zr;
      for (size_t j : md.eqinst[e]) zr.push_back(row[j]);
      ze.push_back(zr);
    }
    const Mat zzi = inverse(mul(transpose(ze), ze));
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j) w2[4 * e + i][4 * e + j] = zzi[i][j];
  }
  const Vec b2 = minimise(md, w2, start);
  const double bw = 0.5 * std::pow(double(n), 0.333333333);
  const int lags = int(std::floor(bw)) + 1;
  const TwoStep g = twostepbartlett(md, b2, n, 4, bw, lags);
  const Vec& bg = g.b;
  const Mat& cov = g.cov;
  e2e::Workspace ws;
  ws.write("d.csv", p.csv);
  ws.write("p.mdl",
           std::string(kPairProgram) + "instruments (y1, z1 z2 q) (y2, z1 z3 q);\n"
           "fit y1 y2 / 2sls gmm kernel=bart converge=1e-12 maxiter=500 data=d;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  expectclose(printed(r.out, "2SLS", 7).est, b2, 1e-8, "2SLS estimate");
  const Printed got = printed(r.out, "GMM", 7);
  expectclose(got.est, bg, 1e-8, "estimate");
  expectclose(got.se, gmmcheckstderrs(cov), 1e-7, "standard error");
}

}  // namespace
