// GMM from the command line on an over-identified equation with
// heteroscedastic errors: the two-step estimates (weights from the 2SLS
// residuals) and the iterated ones (weights from their own residuals) against
// the same estimators computed here with plain matrix algebra.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

constexpr int kParms = 2;  // intercept, slope
constexpr int kInst = 3;   // intercept, z1, z2

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

Mat zeros(size_t r, size_t c) { return Mat(r, Vec(c, 0.0)); }

using e2e::inverse;

struct GmmData {
  std::vector<std::array<double, kParms>> x;  // 1, x
  std::vector<std::array<double, kInst>> z;   // 1, z1, z2
  Vec y;
};

// b = (X'Z W Z'X)^-1 X'Z W Z'y
Vec gmm(const GmmData& d, const Mat& w) {
  Mat zx = zeros(kInst, kParms);
  Vec zy(kInst, 0.0);
  for (size_t i = 0; i < d.y.size(); ++i)
    for (int a = 0; a < kInst; ++a) {
      for (int b = 0; b < kParms; ++b) zx[a][b] += d.z[i][a] * d.x[i][b];
      zy[a] += d.z[i][a] * d.y[i];
    }
  Mat lhs = zeros(kParms, kParms);
  Vec rhs(kParms, 0.0);
  for (int p = 0; p < kParms; ++p)
    for (int a = 0; a < kInst; ++a)
      for (int b = 0; b < kInst; ++b) {
        for (int q = 0; q < kParms; ++q) lhs[p][q] += zx[a][p] * w[a][b] * zx[b][q];
        rhs[p] += zx[a][p] * w[a][b] * zy[b];
      }
  const Mat inv = inverse(lhs);
  Vec out(kParms, 0.0);
  for (int p = 0; p < kParms; ++p)
    for (int q = 0; q < kParms; ++q) out[p] += inv[p][q] * rhs[q];
  return out;
}

// sum u_i^2 z_i z_i' over the residuals of b.
Mat momentcov(const GmmData& d, const Vec& b) {
  Mat s = zeros(kInst, kInst);
  for (size_t i = 0; i < d.y.size(); ++i) {
    const double u = d.y[i] - b[0] * d.x[i][0] - b[1] * d.x[i][1];
    for (int a = 0; a < kInst; ++a)
      for (int c = 0; c < kInst; ++c) s[a][c] += u * u * d.z[i][a] * d.z[i][c];
  }
  return s;
}

Mat robustweight(const GmmData& d, const Vec& b) { return inverse(momentcov(d, b)); }

Mat gmmmul(const Mat& a, const Mat& b) {
  Mat c = zeros(a.size(), b[0].size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < b.size(); ++k)
      for (size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

Mat gmmtranspose(const Mat& a) {
  Mat t = zeros(a[0].size(), a.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

// Standard errors of GMM estimates b found with the weight w, the moment
// covariance taken at b: A G'W V W G A with A = (G'WG)^-1 and G = Z'X.
Vec gmmstderr(const GmmData& d, const Mat& w, const Vec& b) {
  Mat g = zeros(kInst, kParms);
  for (size_t i = 0; i < d.y.size(); ++i)
    for (int a = 0; a < kInst; ++a)
      for (int c = 0; c < kParms; ++c) g[a][c] += d.z[i][a] * d.x[i][c];
  const Mat gtw = gmmmul(gmmtranspose(g), w);
  const Mat a = inverse(gmmmul(gtw, g));
  const Mat left = gmmmul(a, gtw);
  const Mat cov = gmmmul(gmmmul(left, momentcov(d, b)), gmmtranspose(left));
  Vec se(kParms);
  for (int p = 0; p < kParms; ++p) se[p] = std::sqrt(cov[p][p]);
  return se;
}

// The standard errors printed for a stage.
Vec printedstderr(const std::string& out, const std::string& type) {
  const e2e::Table t = e2e::table(out, "ParameterEstimates " + type + " 0");
  Vec se(kParms, NAN);
  if (t.rows.size() != size_t(kParms)) {
    ADD_FAILURE() << "no estimates of " << type << "\n" << out;
    return se;
  }
  for (int p = 0; p < kParms; ++p) se[p] = t.at(size_t(p), "StdErr");
  return se;
}

// The estimates of the OUTEST= row of a stage.
Vec outestrow(const std::string& csv, const std::string& type) {
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    Vec b(kParms, NAN);
    std::string t;
    for (size_t j = 0; j < names.size() && j < cells.size(); ++j) {
      if (names[j] == "A") b[0] = std::stod(cells[j]);
      if (names[j] == "B") b[1] = std::stod(cells[j]);
      if (names[j] == "_TYPE_") t = cells[j];
    }
    if (t == type) return b;
  }
  ADD_FAILURE() << "no OUTEST= row of " << type << "\n" << csv;
  return Vec(kParms, NAN);
}

TEST(GmmFit, TwoStepAndIteratedAgainstMatrixAlgebra) {
  GmmData d;
  std::mt19937 gen(20261214u);
  std::normal_distribution<double> normal;
  std::string csv = "z1,z2,x,y\n";
  for (int i = 0; i < 300; ++i) {
    const double z1 = normal(gen), z2 = normal(gen), u = normal(gen);
    const double x = z1 + 0.5 * z2 + 0.5 * u + 0.3 * normal(gen);
    const double y = 1 + 2 * x + u * (1 + 0.5 * std::fabs(z1));
    char row[160];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", z1, z2, x, y);
    csv += row;
    // the values as the file holds them
    double v[4];
    std::sscanf(row, "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]);
    d.z.push_back({1.0, v[0], v[1]});
    d.x.push_back({1.0, v[2]});
    d.y.push_back(v[3]);
  }
  char tmpl[] = "/tmp/ombgmmXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "g.csv") << csv;
  std::ofstream(dir / "p.mdl") << "parms a b;\ny = a + b * x;\ninstruments z1 z2;\n"
                                  "fit y / 2sls gmm kernel=(bart,0,0) itgmm converge=1e-10 data=g outest=e;\n";
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
  ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(dir / "err.txt");
  const std::string est = readfile(dir / "e.csv");

  // 2SLS: W = (Z'Z)^-1
  Mat zz = zeros(kInst, kInst);
  for (const auto& z : d.z)
    for (int a = 0; a < kInst; ++a)
      for (int c = 0; c < kInst; ++c) zz[a][c] += z[a] * z[c];
  const Vec b2sls = gmm(d, inverse(zz));
  // two-step GMM: W from the 2SLS residuals
  const Vec bgmm = gmm(d, robustweight(d, b2sls));
  // iterated GMM: W from its own residuals, to the fixed point
  Vec bit = bgmm;
  for (int k = 0; k < 200; ++k) bit = gmm(d, robustweight(d, bit));

  const Vec got2sls = outestrow(est, "2SLS"), gotgmm = outestrow(est, "GMM"), gotit = outestrow(est, "ITGMM");
  for (int p = 0; p < kParms; ++p) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(got2sls[p], b2sls[p], 1e-9 * std::fabs(b2sls[p]));
    EXPECT_NEAR(gotgmm[p], bgmm[p], 1e-8 * std::fabs(bgmm[p]));
    EXPECT_NEAR(gotit[p], bit[p], 1e-7 * std::fabs(bit[p]));
  }
  // over-identified with heteroscedastic errors: GMM moves away from 2SLS
  EXPECT_GT(std::fabs(bgmm[1] - b2sls[1]), 1e-6);

  // Standard errors, with the default divisor n - p of the moment
  // covariance.  Two-step GMM takes the moment covariance again at its
  // estimates: the sandwich A G'W V W G A about the first-step weight, also
  // when ITGMM follows it in the same FIT; iterated GMM has the weight of its
  // own residuals, (G'W G)^-1.
  const double df = std::sqrt(300.0 / (300.0 - kParms));
  const std::string out = e2e::readout(dir / "out.txt");
  const Mat w2sls = robustweight(d, b2sls);
  const Vec segmm = gmmstderr(d, w2sls, b2sls), seit = gmmstderr(d, robustweight(d, bit), bit);
  const Vec sandwich = gmmstderr(d, w2sls, bgmm);
  const Vec gotsegmm = printedstderr(out, "GMM"), gotseit = printedstderr(out, "ITGMM");
  for (int p = 0; p < kParms; ++p) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(gotsegmm[p], df * sandwich[p], 1e-7 * sandwich[p]);
    EXPECT_NEAR(gotseit[p], df * seit[p], 1e-6 * seit[p]);
  }

  // NOGENGMMV keeps the weight of the first step: (G'W G)^-1.
  std::ofstream(dir / "p.mdl") << "parms a b;\ny = a + b * x;\ninstruments z1 z2;\n"
                                  "fit y / gmm kernel=(bart,0,0) nogengmmv converge=1e-10 data=g;\n";
  ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(dir / "err.txt");
  const Vec got = printedstderr(e2e::readout(dir / "out.txt"), "GMM");
  for (int p = 0; p < kParms; ++p) {
    SCOPED_TRACE(p);
    EXPECT_NEAR(got[p], df * segmm[p], 1e-7 * segmm[p]);
    EXPECT_GT(std::fabs(sandwich[p] - segmm[p]), 1e-5 * segmm[p]);
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The generated simultaneous system: y1 on 1, x1, w and y2 on 1, x1, z1, w,
// w endogenous, the instruments 1, x1, z1, z2, z3.
const char* const kOutvModel =
    "parms a0 a1 a2 b0 b1 b2 b3;\n"
    "y1 = a0 + a1*x1 + a2*w;\n"
    "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
    "instruments x1 z1 z2 z3;\n";

// 2SLS of y on the columns of x with the instruments z: the residuals.
Vec outvresiduals(const Mat& x, const Mat& z, const Vec& y) {
  const Mat zt = e2e::transpose(z);
  const Mat ztzi = inverse(e2e::mul(zt, z));
  const Mat ztx = e2e::mul(zt, x);
  const Mat xpz = e2e::mul(e2e::transpose(ztx), ztzi);  // X'Z (Z'Z)^-1
  const Vec b = e2e::mulv(inverse(e2e::mul(xpz, ztx)), e2e::mulv(xpz, e2e::mulv(zt, y)));
  Vec e(y.size());
  for (size_t t = 0; t < y.size(); ++t) e[t] = y[t] - e2e::dot(x[t], b);
  return e;
}

// GMM's covariance of the moments written with OUTV= and read back with
// VDATA=: the fit from it is the fit that wrote it, estimates and standard
// errors alike.  The V written is the one that weighed the moments, formed
// at the 2SLS estimates: for equations i, j and instruments k, l,
// n sum_t z_tk e_ti z_tl e_tj / sqrt((n - p_i)(n - p_j)), computed here from
// the 2SLS residuals of each equation.  TYPE= picks the rows of one stage
// from a data set that holds several.
TEST(GmmFit, OutvReadsBackAsVdata) {
  struct Case {
    const char* name;
    const char* write;  // the FIT that writes v.csv
    const char* read;   // the FIT that reads it
    const char* stage;  // the stage compared
    size_t parms;
    const char* fit = nullptr;  // the fit it must reproduce, when not the writer's
  };
  const Case kCases[] = {
      {"one equation", "fit y1 / gmm kernel=(bart,0,0) outv=v", "fit y1 / gmm kernel=(bart,0,0) vdata=v", "GMM", 3},
      {"two equations", "fit y1 y2 / gmm kernel=(bart,0,0) outv=v", "fit y1 y2 / gmm kernel=(bart,0,0) vdata=v", "GMM", 7},
      // v.csv holds a V of 2SLS, GMM and ITGMM; ITGMM's comes last.  (Asked
      // for with ITGMM, GMM keeps the covariance of its first step: the fit
      // to reproduce is that of GMM alone.)
      {"one stage of several by TYPE=", "fit y1 y2 / 2sls gmm kernel=(bart,0,0) itgmm outv=v", "fit y1 y2 / gmm kernel=(bart,0,0) vdata=v type=gmm",
       "GMM", 7, "fit y1 y2 / gmm kernel=(bart,0,0)"},
      // TYPE= picks the rows whose _TYPE_ begins with it, as ESTDATA='s
      // does: GM reads GMM's rows and none of 2SLS's.
      {"a stage by the start of its name", "fit y1 y2 / 2sls gmm kernel=(bart,0,0) outv=v", "fit y1 y2 / gmm kernel=(bart,0,0) vdata=v type=gm", "GMM",
       7, "fit y1 y2 / gmm kernel=(bart,0,0)"},
  };
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams2.csv", ws.dir / "d.csv");
  const auto d = e2e::readcsv(ws.dir / "d.csv");
  const size_t n = d.at("y1").size();
  // ---- the V of the moments at the 2SLS estimates, by equation
  Mat z, x1, x2;
  for (size_t t = 0; t < n; ++t) {
    z.push_back({1.0, d.at("x1")[t], d.at("z1")[t], d.at("z2")[t], d.at("z3")[t]});
    x1.push_back({1.0, d.at("x1")[t], d.at("w")[t]});
    x2.push_back({1.0, d.at("x1")[t], d.at("z1")[t], d.at("w")[t]});
  }
  const std::vector<Vec> e = {outvresiduals(x1, z, d.at("y1")), outvresiduals(x2, z, d.at("y2"))};
  const double p[] = {3.0, 4.0};
  const char* const inst[] = {"1", "X1", "Z1", "Z2", "Z3"};
  auto moment = [&](const std::string& eq, const std::string& in, size_t* i, size_t* k) {
    *i = eq == "Y1" ? 0 : 1;
    for (*k = 0; *k < 5 && in != inst[*k]; ++*k) {
    }
    return *k < 5 && (eq == "Y1" || eq == "Y2");
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ws.write("w.mdl", std::string(kOutvModel) + c.write + " data=d converge=1e-10;\n");
    ws.write("r.mdl", std::string(kOutvModel) + c.read + " data=d converge=1e-10;\n");
    const e2e::Result w = ws.run("w.mdl --output csv");
    ASSERT_EQ(w.status, 0) << w.err;
    // ---- the rows of GMM against the formula
    std::ifstream in(ws.dir / "v.csv");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const std::vector<std::string> head = e2e::csvfields(line);
    auto col = [&](const char* name) { return std::find(head.begin(), head.end(), name) - head.begin(); };
    size_t checked = 0;
    while (std::getline(in, line)) {
      const std::vector<std::string> f = e2e::csvfields(line);
      if (f[col("_TYPE_")] != "GMM") continue;
      size_t i, k, j, l;
      ASSERT_TRUE(moment(f[col("EQ_ROW")], f[col("INST_ROW")], &i, &k)) << line;
      ASSERT_TRUE(moment(f[col("EQ_COL")], f[col("INST_COL")], &j, &l)) << line;
      double sum = 0.0;
      for (size_t t = 0; t < n; ++t) sum += z[t][k] * e[i][t] * z[t][l] * e[j][t];
      const double want = double(n) * sum / std::sqrt((double(n) - p[i]) * (double(n) - p[j]));
      EXPECT_NEAR(std::stod(f[col("VALUE")]), want, 1e-8 * std::fabs(want) + 1e-10) << line;
      ++checked;
    }
    const size_t m = c.parms == 3 ? 5 : 10;
    EXPECT_EQ(checked, m * (m + 1) / 2);
    // ---- the fit from VDATA= is the fit that wrote it
    const e2e::Result r = ws.run("r.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    e2e::Result f = w;
    if (c.fit != nullptr) {
      ws.write("f.mdl", std::string(kOutvModel) + c.fit + " data=d converge=1e-10;\n");
      f = ws.run("f.mdl --output csv");
      ASSERT_EQ(f.status, 0) << f.err;
    }
    const std::string title = std::string("ParameterEstimates ") + c.stage + " 0";
    const e2e::Table a = e2e::table(f.out, title), b = e2e::table(r.out, title);
    ASSERT_EQ(a.rows.size(), c.parms) << w.out;
    ASSERT_EQ(b.rows.size(), c.parms) << r.out;
    for (size_t q = 0; q < c.parms; ++q) {
      EXPECT_NEAR(b.at(q, "Estimate"), a.at(q, "Estimate"), 1e-9 * std::fabs(a.at(q, "Estimate"))) << a.rows[q][0];
      EXPECT_NEAR(b.at(q, "StdErr"), a.at(q, "StdErr"), 1e-9 * a.at(q, "StdErr")) << a.rows[q][0];
    }
  }
}

}  // namespace
