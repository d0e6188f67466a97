// Second derivatives from the program (HESSTYPE=1) with the instrumental
// methods (also with instruments of each equation), variance equations, FIML
// and the likelihoods.  2SLS (weighted too), 3SLS and GMM of
// nonlinear equations reach the estimates of the cross-product fit, and
// their standard errors come from the exact Hessian of the method's
// objective, which the test forms itself by central differences of the
// objective's analytic gradient; the cross-product fit checks the scaling
// (s^2, S, V) against the Gauss-Newton matrix formed the same way.  A linear
// model gives exactly the cross-product numbers; FIML and the likelihoods,
// which take their Hessian another way, print what they print without the
// option, and those Hessians are checked against the likelihoods' own.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

using e2e::inverse;

Matrix hess2zeros(size_t r, size_t c) { return Matrix(r, Vector(c, 0.0)); }

// Central differences of an analytic gradient over the positions idx of t,
// made symmetric: the exact Hessian an objective's covariance must match.
template <class Gradient>
Matrix differencehessian(const Gradient& gradient, const Vector& t, const std::vector<size_t>& idx) {
  const size_t n = idx.size();
  Matrix h = hess2zeros(n, n);
  for (size_t b = 0; b < n; ++b) {
    const double step = 1e-5 * std::max(std::fabs(t[idx[b]]), 1e-2);
    Vector up = t, down = t;
    up[idx[b]] += step;
    down[idx[b]] -= step;
    const Vector gu = gradient(up), gd = gradient(down);
    for (size_t a = 0; a < n; ++a) h[a][b] = (gu[a] - gd[a]) / (2 * step);
  }
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < a; ++b) h[a][b] = h[b][a] = 0.5 * (h[a][b] + h[b][a]);
  return h;
}

// Of the moment objective m'Wm / 2 with moments m and their Jacobian g: the
// gradient g'Wm and the Gauss-Newton matrix g'Wg.
Vector momentgradient(const Vector& m, const Matrix& g, const Matrix& w) {
  Vector out(g.empty() ? 0 : g[0].size(), 0.0);
  for (size_t a = 0; a < out.size(); ++a)
    for (size_t k = 0; k < m.size(); ++k)
      for (size_t l = 0; l < m.size(); ++l) out[a] += g[k][a] * w[k][l] * m[l];
  return out;
}
Matrix momentgaussnewton(const Matrix& g, const Matrix& w) {
  const size_t n = g.empty() ? 0 : g[0].size();
  Matrix h = hess2zeros(n, n);
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b)
      for (size_t k = 0; k < g.size(); ++k)
        for (size_t l = 0; l < g.size(); ++l) h[a][b] += g[k][a] * w[k][l] * g[l][b];
  return h;
}

// ---- the data and the model's equations --------------------------------------------------
struct Hess2Data {
  Vector x, z, w, y1, y2;
  size_t n() const { return x.size(); }
};

// Two equations nonlinear in their parameters (a, b, c, d):
//   y1 = a exp(b x),  y2 = c exp(d z),  with normal errors (and a term of x
// in y1 that the model leaves out).
Hess2Data hess2makedata(size_t n) {
  std::mt19937 gen(20261214);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  Hess2Data d;
  for (size_t i = 0; i < n; ++i) {
    const double x = 2.0 * unit(gen), z = unit(gen), w = x + 0.5 * noise(gen);
    d.x.push_back(x);
    d.z.push_back(z);
    d.w.push_back(w);
    const double u1 = 0.4 * noise(gen), u2 = 0.3 * noise(gen) + 0.5 * u1;
    // a term the model leaves out keeps the instruments' projection of the
    // residuals, and with it the residual term of the Hessian, away from 0
    d.y1.push_back(2.0 * std::exp(0.6 * x) + 0.8 * std::sin(3.0 * x) + u1);
    d.y2.push_back(1.5 * std::exp(-0.8 * z) + u2);
  }
  return d;
}

void writedata(const fs::path& file, const Hess2Data& d) {
  std::ofstream out(file);
  out.precision(17);
  out << "x,z,w,y1,y2\n";
  for (size_t i = 0; i < d.n(); ++i) out << d.x[i] << ',' << d.z[i] << ',' << d.w[i] << ',' << d.y1[i] << ',' << d.y2[i] << '\n';
}

// Residual (actual less predicted) of equation e at observation i and its
// gradient in the four parameters.
double resid(const Hess2Data& d, int e, size_t i, const Vector& t, Vector* grad) {
  const double v = e == 0 ? d.x[i] : d.z[i];
  const double scale = e == 0 ? t[0] : t[2], rate = e == 0 ? t[1] : t[3];
  const double ex = std::exp(rate * v);
  if (grad != nullptr) {
    grad->assign(4, 0.0);
    (*grad)[e == 0 ? 0 : 2] = -ex;
    (*grad)[e == 0 ? 1 : 3] = -scale * v * ex;
  }
  return (e == 0 ? d.y1[i] : d.y2[i]) - scale * ex;
}

// The observation weight of the weighted fits (_WEIGHT_ = 1 + x).
double obsweight(const Hess2Data& d, size_t i, bool weighted) { return weighted ? 1.0 + d.x[i] : 1.0; }

// The instruments' weighted projection W Z (Z'WZ)^-1 Z' W with Z = [1 x z w]
// and W the diagonal of the observation weights (P = Z (Z'Z)^-1 Z' without).
Matrix projection(const Hess2Data& d, bool weighted) {
  const size_t n = d.n();
  Matrix z(n, Vector{1.0, 0.0, 0.0, 0.0});
  for (size_t i = 0; i < n; ++i) z[i] = {1.0, d.x[i], d.z[i], d.w[i]};
  Matrix zz = hess2zeros(4, 4);
  for (size_t i = 0; i < n; ++i)
    for (size_t a = 0; a < 4; ++a)
      for (size_t b = 0; b < 4; ++b) zz[a][b] += obsweight(d, i, weighted) * z[i][a] * z[i][b];
  const Matrix zzi = inverse(zz);
  Matrix p = hess2zeros(n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      for (size_t a = 0; a < 4; ++a)
        for (size_t b = 0; b < 4; ++b) p[i][j] += z[i][a] * zzi[a][b] * z[j][b];
      p[i][j] *= obsweight(d, i, weighted) * obsweight(d, j, weighted);
    }
  return p;
}

// The instrumental objective F = 1/2 sum_kl W(k,l) e_k' P e_l over the
// equations in `eqs`, the parameters in `idx` moving and the others fixed
// at t: its gradient (analytic), its Gauss-Newton matrix sum W D_k' P D_l
// and its exact Hessian by central differences of the gradient.
struct Objective {
  const Hess2Data& d;
  const Matrix& p;
  std::vector<int> eqs;
  Matrix weight;  // W over eqs
  std::vector<size_t> idx;

  void parts(const Vector& t, std::vector<Vector>* e, std::vector<Matrix>* jac) const {
    const size_t n = d.n();
    e->assign(eqs.size(), Vector(n));
    jac->assign(eqs.size(), hess2zeros(n, idx.size()));
    Vector g;
    for (size_t k = 0; k < eqs.size(); ++k)
      for (size_t i = 0; i < n; ++i) {
        (*e)[k][i] = resid(d, eqs[k], i, t, &g);
        for (size_t a = 0; a < idx.size(); ++a) (*jac)[k][i][a] = g[idx[a]];
      }
  }
  // P e_l and P D_l
  Vector project(const Vector& v) const {
    Vector out(v.size(), 0.0);
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t j = 0; j < v.size(); ++j) out[i] += p[i][j] * v[j];
    return out;
  }
  Vector gradient(const Vector& t) const {
    std::vector<Vector> e;
    std::vector<Matrix> jac;
    parts(t, &e, &jac);
    Vector g(idx.size(), 0.0);
    for (size_t k = 0; k < eqs.size(); ++k)
      for (size_t l = 0; l < eqs.size(); ++l) {
        const Vector pe = project(e[l]);
        for (size_t a = 0; a < idx.size(); ++a)
          for (size_t i = 0; i < d.n(); ++i) g[a] += weight[k][l] * jac[k][i][a] * pe[i];
      }
    return g;
  }
  Matrix gaussnewton(const Vector& t) const {
    std::vector<Vector> e;
    std::vector<Matrix> jac;
    parts(t, &e, &jac);
    Matrix h = hess2zeros(idx.size(), idx.size());
    for (size_t k = 0; k < eqs.size(); ++k)
      for (size_t l = 0; l < eqs.size(); ++l)
        for (size_t b = 0; b < idx.size(); ++b) {
          Vector col(d.n());
          for (size_t i = 0; i < d.n(); ++i) col[i] = jac[l][i][b];
          const Vector pd = project(col);
          for (size_t a = 0; a < idx.size(); ++a)
            for (size_t i = 0; i < d.n(); ++i) h[a][b] += weight[k][l] * jac[k][i][a] * pd[i];
        }
    return h;
  }
  Matrix exact(const Vector& t) const {
    return differencehessian([this](const Vector& x) { return gradient(x); }, t, idx);
  }
};

// ---- running the command -------------------------------------------------------------
struct CliRun {
  int status = -1;
  std::string out, err;
};

CliRun hess2runprogram(const fs::path& dir, const std::string& program) {
  std::ofstream(dir / "p.mdl") << program;
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
  CliRun r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = e2e::readout(dir / "out.txt");
  r.err = readfile(dir / "err.txt");
  return r;
}

// Every table line that carries numbers, in order, without the lines that
// time the run.
std::vector<std::string> numberlines(const std::string& out) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t at = 0; at <= out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    line = out.substr(at, end - at);
    at = end + 1;
    if (line.find_first_of("0123456789") == std::string::npos) continue;
    if (line.find("Seconds") != std::string::npos || line.find("Time") != std::string::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

// Runs the program text followed by each thread count and ";": every run
// succeeds, prints the table named, and prints the same numbers.
void expectsamenumbersatthreads(const fs::path& dir, const std::string& text,
                                std::initializer_list<const char*> threads, const char* table) {
  std::vector<std::string> first;
  for (const char* count : threads) {
    SCOPED_TRACE(count);
    const CliRun r = hess2runprogram(dir, text + count + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find(table), std::string::npos) << r.out;
    const auto lines = numberlines(r.out);
    if (first.empty()) {
      first = lines;
      continue;
    }
    ASSERT_EQ(lines.size(), first.size());
    for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], first[k]);
  }
}

struct Hess2Estimates {
  std::vector<std::string> names;
  Vector est, se;
};

Hess2Estimates hess2estimates(const CliRun& r, const std::string& title) {
  Hess2Estimates e;
  const e2e::Table t = e2e::table(r.out, title);
  for (const auto& row : t.rows) {
    e.names.push_back(row.at(0));
    e.est.push_back(std::stod(row.at(1)));
    e.se.push_back(std::stod(row.at(2)));
  }
  return e;
}

using e2e::TempDir;

// ---- 2SLS and 3SLS ---------------------------------------------------------------------

struct InstCase {
  const char* name;
  const char* method;  // the stage whose table is read
  std::vector<int> eqs;
  std::vector<size_t> idx;
  bool weighted = false;
};

// The standard errors of a fit with and without the program's second
// derivatives against the Gauss-Newton and the exact Hessian of the
// objective: 2SLS scales H^-1 by s^2 = e'We / n (VARDEF=N); 3SLS weights the
// equations by the inverse of S from the 2SLS residuals (VARDEF=N) and does
// not scale.  Observation weights W enter the projection and s^2.
TEST(ProgramSecondDerivativesInstruments, NonlinearFitsUseTheExactHessian) {
  TempDir dir;
  const Hess2Data d = hess2makedata(60);
  writedata(dir.path / "sim.csv", d);
  const InstCase cases[] = {
      {"2SLS of one equation", "2SLS", {0}, {0, 1}},
      {"3SLS of the system", "3SLS", {0, 1}, {0, 1, 2, 3}},
      {"weighted 2SLS", "2SLS", {0}, {0, 1}, true},
  };
  for (const InstCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix p = projection(d, c.weighted);
    const std::string head = std::string("parms a 1 b 0.3 c 1 d -0.3;\n") +
                             "instruments x z w;\n"
                             "y1 = a * exp(b * x);\n"
                             "y2 = c * exp(d * z);\n" +
                             (c.weighted ? "_weight_ = 1 + x;\n" : "");
    const std::string lhs = c.eqs.size() == 1 ? "y1" : "y1 y2";
    const std::string method = std::string(c.method) == "2SLS" ? "2sls" : "3sls";
    const std::string fit = "fit " + lhs + " / " + method + " vardef=n data=sim converge=1e-9";
    const CliRun cross = hess2runprogram(dir.path, head + fit + ";\n");
    ASSERT_EQ(cross.status, 0) << cross.err << cross.out;
    const CliRun exact = hess2runprogram(dir.path, head + fit + " hesstype=1;\n");
    ASSERT_EQ(exact.status, 0) << exact.err << exact.out;
    const std::string title = std::string("ParameterEstimates ") + c.method + " 0";
    const Hess2Estimates e0 = hess2estimates(cross, title), e1 = hess2estimates(exact, title);
    ASSERT_EQ(e0.est.size(), c.idx.size()) << cross.out;
    ASSERT_EQ(e1.est.size(), c.idx.size()) << exact.out;

    // the same estimates
    for (size_t k = 0; k < c.idx.size(); ++k) EXPECT_NEAR(e1.est[k], e0.est[k], 1e-6 * std::fabs(e0.est[k]));

    // The weights: 1 for 2SLS, S^-1 for 3SLS with S from the 2SLS estimates.
    Matrix weight = {{1.0}};
    double scale0 = 1.0, scale1 = 1.0;
    if (c.eqs.size() == 1) {
      for (const auto* e : {&e0, &e1}) {
        Vector t{e->est[0], e->est[1], 0.0, 0.0};
        double sse = 0.0;
        for (size_t i = 0; i < d.n(); ++i) sse += obsweight(d, i, c.weighted) * std::pow(resid(d, 0, i, t, nullptr), 2);
        (e == &e0 ? scale0 : scale1) = sse / static_cast<double>(d.n());
      }
    } else {
      const CliRun first = hess2runprogram(dir.path, head + "fit y1 y2 / 2sls vardef=n data=sim converge=1e-9;\n");
      ASSERT_EQ(first.status, 0) << first.err;
      const Hess2Estimates s = hess2estimates(first, "ParameterEstimates 2SLS 0");
      ASSERT_EQ(s.est.size(), 4u);
      Matrix smat = hess2zeros(2, 2);
      for (size_t i = 0; i < d.n(); ++i) {
        const double r1 = resid(d, 0, i, s.est, nullptr), r2 = resid(d, 1, i, s.est, nullptr);
        smat[0][0] += r1 * r1 / d.n();
        smat[0][1] += r1 * r2 / d.n();
        smat[1][1] += r2 * r2 / d.n();
      }
      smat[1][0] = smat[0][1];
      weight = inverse(smat);
    }
    const Objective f{d, p, c.eqs, weight, c.idx};
    auto full = [&](const Vector& est) {
      Vector t(4, 0.0);
      for (size_t k = 0; k < c.idx.size(); ++k) t[c.idx[k]] = est[k];
      return t;
    };
    const Matrix gn = inverse(f.gaussnewton(full(e0.est)));
    const Matrix ex = inverse(f.exact(full(e1.est)));
    for (size_t k = 0; k < c.idx.size(); ++k) {
      SCOPED_TRACE(e1.names[k]);
      const double se0 = std::sqrt(scale0 * gn[k][k]), se1 = std::sqrt(scale1 * ex[k][k]);
      EXPECT_NEAR(e0.se[k], se0, 1e-6 * se0);
      EXPECT_NEAR(e1.se[k], se1, 1e-6 * se1);
    }
    // the residual term matters here
    EXPECT_GT(std::fabs(e1.se[1] - e0.se[1]), 1e-4 * e0.se[1]);
  }
}

// A quadratic form F = 1/2 m'W m in moments m(t) with W fixed: its analytic
// gradient G'W m (G = dm/dt over the parameters in `idx`), its Gauss-Newton
// matrix G'W G and its exact Hessian by central differences of the
// gradient.  The parameters in `idx` move, the others stay at t.
struct MomentObjective {
  std::function<void(const Vector& t, Vector* m, Matrix* g)> moments;
  Matrix weight;
  std::vector<size_t> idx;

  Vector gradient(const Vector& t) const {
    Vector m;
    Matrix g;
    moments(t, &m, &g);
    return momentgradient(m, g, weight);
  }
  Matrix gaussnewton(const Vector& t) const {
    Vector m;
    Matrix g;
    moments(t, &m, &g);
    return momentgaussnewton(g, weight);
  }
  Matrix exact(const Vector& t) const {
    return differencehessian([this](const Vector& x) { return gradient(x); }, t, idx);
  }
};

// The instruments of a fit: every equation takes (1, x, z, w).
Vector commoninst(const Hess2Data& d, int, size_t i) { return {1.0, d.x[i], d.z[i], d.w[i]}; }

// The moments g stacking Z_e'e_e of the equations in `eqs`, each against its
// instruments inst(d, e, i), and their derivatives in the parameters `idx`.
std::function<void(const Vector&, Vector*, Matrix*)> eqmoments(const Hess2Data& d, std::vector<int> eqs,
                                                             std::vector<size_t> idx,
                                                             Vector (*inst)(const Hess2Data&, int, size_t)) {
  return [&d, eqs, idx, inst](const Vector& t, Vector* g, Matrix* jac) {
    g->clear();
    jac->clear();
    Vector grad;
    for (int e : eqs) {
      const size_t k = inst(d, e, 0).size();
      Vector ge(k, 0.0);
      Matrix je = hess2zeros(k, idx.size());
      for (size_t i = 0; i < d.n(); ++i) {
        const Vector z = inst(d, e, i);
        const double r = resid(d, e, i, t, &grad);
        for (size_t a = 0; a < k; ++a) {
          ge[a] += z[a] * r;
          for (size_t b = 0; b < idx.size(); ++b) je[a][b] += z[a] * grad[idx[b]];
        }
      }
      g->insert(g->end(), ge.begin(), ge.end());
      jac->insert(jac->end(), je.begin(), je.end());
    }
  };
}

// GMM of the system with the weight matrix kept from the 2SLS residuals
// (NOGENGMMV): the same estimates as the cross-product fit, and the
// covariance of the estimates is the inverse of the exact Hessian of the
// objective.
TEST(ProgramSecondDerivativesInstruments, GmmUsesTheExactHessian) {
  TempDir dir;
  const Hess2Data d = hess2makedata(60);
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 1 d -0.3;\n"
      "instruments x z w;\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n";
  const std::string program = head + "fit y1 y2 / gmm kernel=(bart,0,0) nogengmmv vardef=n data=sim converge=1e-8";
  const CliRun cross = hess2runprogram(dir.path, program + ";\n");
  ASSERT_EQ(cross.status, 0) << cross.err;
  const CliRun exact = hess2runprogram(dir.path, program + " hesstype=1;\n");
  ASSERT_EQ(exact.status, 0) << exact.err;
  const Hess2Estimates e0 = hess2estimates(cross, "ParameterEstimates GMM 0"), e1 = hess2estimates(exact, "ParameterEstimates GMM 0");
  ASSERT_EQ(e0.est.size(), 4u) << cross.out;
  ASSERT_EQ(e1.est.size(), 4u) << exact.out;
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(e1.est[k], e0.est[k], 1e-6 * std::fabs(e0.est[k]));

  // V from the residuals of the 2SLS stage that starts GMM
  const CliRun first = hess2runprogram(dir.path, head + "fit y1 y2 / 2sls vardef=n data=sim converge=1e-8;\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const Hess2Estimates s = hess2estimates(first, "ParameterEstimates 2SLS 0");
  ASSERT_EQ(s.est.size(), 4u);
  Matrix v = hess2zeros(8, 8);
  for (size_t i = 0; i < d.n(); ++i) {
    const Vector z = commoninst(d, 0, i);
    Vector u(8);
    for (int e = 0; e < 2; ++e)
      for (size_t j = 0; j < 4; ++j) u[e * 4 + j] = resid(d, e, i, s.est, nullptr) * z[j];
    for (size_t k = 0; k < 8; ++k)
      for (size_t l = 0; l < 8; ++l) v[k][l] += u[k] * u[l];
  }
  // the GMM objective 1/2 m'V^-1 m over the moments m = sum_i e_i (x) z_i of
  // the two equations
  const MomentObjective f{eqmoments(d, {0, 1}, {0, 1, 2, 3}, commoninst), inverse(v), {0, 1, 2, 3}};
  const Matrix gn = inverse(f.gaussnewton(e0.est));
  const Matrix ex = inverse(f.exact(e1.est));
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(e1.names[k]);
    const double se0 = std::sqrt(gn[k][k]), se1 = std::sqrt(ex[k][k]);
    EXPECT_NEAR(e0.se[k], se0, 1e-6 * se0);
    EXPECT_NEAR(e1.se[k], se1, 1e-6 * se1);
  }
  EXPECT_GT(std::fabs(e1.se[1] - e0.se[1]), 1e-4 * e0.se[1]);
}

// The iterated forms, whose outer iterations re-estimate S or V between
// solves, reach the cross-product estimates too.
TEST(ProgramSecondDerivativesInstruments, IteratedMethodsReachTheSameEstimates) {
  TempDir dir;
  const Hess2Data d = hess2makedata(200);
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 1 d -0.3;\n"
      "instruments x z w;\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n";
  for (const char* method : {"IT2SLS", "IT3SLS", "ITGMM"}) {
    SCOPED_TRACE(method);
    std::string word = method;
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string program = head + "fit y1 y2 / " + word + " data=sim converge=1e-7";
    const CliRun cross = hess2runprogram(dir.path, program + ";\n");
    ASSERT_EQ(cross.status, 0) << cross.err;
    const CliRun exact = hess2runprogram(dir.path, program + " hesstype=1;\n");
    ASSERT_EQ(exact.status, 0) << exact.err;
    const std::string title = std::string("ParameterEstimates ") + method + " 0";
    const Hess2Estimates e0 = hess2estimates(cross, title), e1 = hess2estimates(exact, title);
    ASSERT_EQ(e0.est.size(), 4u) << cross.out;
    ASSERT_EQ(e1.est.size(), 4u) << exact.out;
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(e1.est[k], e0.est[k], 1e-5 * std::fabs(e0.est[k]));
  }
}

// The second-derivative sums of a pass are formed in blocks of observations
// like the cross-products: the printed numbers do not depend on the number
// of tasks.
TEST(ProgramSecondDerivativesInstruments, NumbersDoNotDependOnTheThreadCount) {
  TempDir dir;
  const Hess2Data d = hess2makedata(700);
  writedata(dir.path / "sim.csv", d);
  const std::string program =
      "parms a 1 b 0.3 c 1 d -0.3;\n"
      "instruments x z w;\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n"
      "fit y1 y2 / ols 2sls 3sls data=sim converge=1e-8 hesstype=1";
  expectsamenumbersatthreads(dir.path, program + " threads=", {"1", "3", "8"}, "ParameterEstimates 3SLS 0");
}

// With missing values counted per equation, an observation that drops one
// equation (its regressor missing) keeps the others, and the dropped
// equation's second derivatives add nothing: equation by equation (OLS) the
// first equation's fit equals its fit alone.
TEST(ProgramSecondDerivativesInstruments, DroppedEquationAddsNoSecondDerivatives) {
  TempDir dir;
  const Hess2Data d = hess2makedata(120);
  {
    std::ofstream out(dir.path / "sim.csv");
    out.precision(17);
    out << "x,z,w,y1,y2\n";
    for (size_t i = 0; i < d.n(); ++i) {
      out << d.x[i] << ',';
      if (i % 7 == 3) out << '.';
      else out << d.z[i];
      out << ',' << d.w[i] << ',' << d.y1[i] << ',' << d.y2[i] << '\n';
    }
  }
  const std::string head =
      "parms a 1 b 0.3 c 1 d -0.3;\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n";
  const CliRun both = hess2runprogram(dir.path, head + "fit y1 y2 / ols missing=pairwise data=sim converge=1e-8 hesstype=1;\n");
  ASSERT_EQ(both.status, 0) << both.err;
  const CliRun alone = hess2runprogram(dir.path, head + "fit y1 / ols data=sim converge=1e-8 hesstype=1;\n");
  ASSERT_EQ(alone.status, 0) << alone.err;
  const Hess2Estimates e2 = hess2estimates(both, "ParameterEstimates OLS 0"), e1 = hess2estimates(alone, "ParameterEstimates OLS 0");
  ASSERT_EQ(e2.est.size(), 4u) << both.out;
  ASSERT_EQ(e1.est.size(), 2u) << alone.out;
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(e1.names[k]);
    EXPECT_NEAR(e2.est[k], e1.est[k], 1e-7 * std::fabs(e1.est[k]));
    EXPECT_NEAR(e2.se[k], e1.se[k], 1e-6 * e1.se[k]);
  }
}

// ---- instruments of each equation ----------------------------------------------------

// Each equation's own instruments, the intercept besides: y1 takes (x z),
// y2 takes (z w).
Vector owninst(const Hess2Data& d, int e, size_t i) {
  return e == 0 ? Vector{1.0, d.x[i], d.z[i]} : Vector{1.0, d.z[i], d.w[i]};
}

// The moment weights of a fit with each equation's own instruments, from
// the residuals at t: "2sls" (Z_1'Z_1)^-1 of the one equation, "3sls" the
// inverse of the blocks s_ij Z_i'Z_j (S = R'R / n), "gmm" the inverse of
// V = sum_i u_i u_i' over the stacked moments u_i = (e_1 z_1, e_2 z_2).
Matrix ownweights(const Hess2Data& d, const std::string& kind, const Vector& t) {
  const std::vector<int> eqs = kind == "2sls" ? std::vector<int>{0} : std::vector<int>{0, 1};
  std::vector<size_t> off{0};
  for (int e : eqs) off.push_back(off.back() + owninst(d, e, 0).size());
  const size_t k = off.back();
  Matrix a = hess2zeros(k, k);
  Matrix s = hess2zeros(2, 2);
  for (size_t i = 0; i < d.n(); ++i)
    for (int e : eqs)
      for (int f : eqs) s[e][f] += resid(d, e, i, t, nullptr) * resid(d, f, i, t, nullptr) / d.n();
  for (size_t i = 0; i < d.n(); ++i) {
    Vector u;
    for (int e : eqs) {
      const Vector z = owninst(d, e, i);
      for (double v : z) u.push_back((kind == "gmm" ? resid(d, e, i, t, nullptr) : 1.0) * v);
    }
    for (size_t x = 0; x < eqs.size(); ++x)
      for (size_t y = 0; y < eqs.size(); ++y)
        for (size_t p = off[x]; p < off[x + 1]; ++p)
          for (size_t q = off[y]; q < off[y + 1]; ++q)
            a[p][q] += (kind == "3sls" ? s[eqs[x]][eqs[y]] : 1.0) * u[p] * u[q];
  }
  return inverse(a);
}

// 2SLS, 3SLS and GMM (V kept from the 2SLS residuals) with instruments of
// each equation: the estimates of the cross-product fit, and standard
// errors from the exact Hessian of the method's objective over the
// equations' own moments (2SLS scaled by s^2 = e'e / n), where the
// cross-product fit's come from its Gauss-Newton matrix.
TEST(ProgramSecondDerivativesInstruments, OwnInstrumentsOfEachEquationUseTheExactHessian) {
  TempDir dir;
  const Hess2Data d = hess2makedata(80);
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 1 d -0.3;\n"
      "instruments (y1, x z) (y2, z w);\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n";
  struct Case {
    const char* name;
    const char* word;   // the method
    const char* title;  // its estimates
    const char* extra;  // more options
    std::vector<int> eqs;
    std::vector<size_t> idx;
  };
  const Case cases[] = {
      {"2SLS of one equation", "2sls", "ParameterEstimates 2SLS 0", "", {0}, {0, 1}},
      {"3SLS of the system", "3sls", "ParameterEstimates 3SLS 0", "", {0, 1}, {0, 1, 2, 3}},
      {"GMM of the system", "gmm", "ParameterEstimates GMM 0", " kernel=(bart,0,0) nogengmmv", {0, 1}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lhs = c.eqs.size() == 1 ? "y1" : "y1 y2";
    const std::string fit =
        "fit " + lhs + " / " + c.word + c.extra + " vardef=n data=sim converge=1e-9";
    const CliRun cross = hess2runprogram(dir.path, head + fit + ";\n");
    ASSERT_EQ(cross.status, 0) << cross.err << cross.out;
    const CliRun exact = hess2runprogram(dir.path, head + fit + " hesstype=1;\n");
    ASSERT_EQ(exact.status, 0) << exact.err << exact.out;
    const Hess2Estimates e0 = hess2estimates(cross, c.title), e1 = hess2estimates(exact, c.title);
    ASSERT_EQ(e0.est.size(), c.idx.size()) << cross.out;
    ASSERT_EQ(e1.est.size(), c.idx.size()) << exact.out;
    for (size_t k = 0; k < c.idx.size(); ++k) EXPECT_NEAR(e1.est[k], e0.est[k], 1e-6 * std::fabs(e0.est[k]));

    auto full = [&](const Vector& est) {
      Vector t(4, 0.0);
      for (size_t k = 0; k < c.idx.size(); ++k) t[c.idx[k]] = est[k];
      return t;
    };
    // 3SLS and GMM weigh their moments by the 2SLS residuals of the system
    Vector first = full(e0.est);
    if (c.eqs.size() == 2) {
      const CliRun tsls = hess2runprogram(dir.path, head + "fit y1 y2 / 2sls vardef=n data=sim converge=1e-9;\n");
      ASSERT_EQ(tsls.status, 0) << tsls.err;
      first = hess2estimates(tsls, "ParameterEstimates 2SLS 0").est;
      ASSERT_EQ(first.size(), 4u);
    }
    // F = 1/2 g'W g, g stacking the moments Z_e'e_e of the equations against
    // their own instruments
    const MomentObjective f{eqmoments(d, c.eqs, c.idx, owninst), ownweights(d, c.word, first), c.idx};
    double scale0 = 1.0, scale1 = 1.0;
    if (c.eqs.size() == 1) {
      for (const auto* e : {&e0, &e1}) {
        double sse = 0.0;
        for (size_t i = 0; i < d.n(); ++i) sse += std::pow(resid(d, 0, i, full(e->est), nullptr), 2);
        (e == &e0 ? scale0 : scale1) = sse / static_cast<double>(d.n());
      }
    }
    const Matrix gn = inverse(f.gaussnewton(full(e0.est)));
    const Matrix ex = inverse(f.exact(full(e1.est)));
    for (size_t k = 0; k < c.idx.size(); ++k) {
      SCOPED_TRACE(e1.names[k]);
      const double se0 = std::sqrt(scale0 * gn[k][k]), se1 = std::sqrt(scale1 * ex[k][k]);
      EXPECT_NEAR(e0.se[k], se0, 1e-6 * se0);
      EXPECT_NEAR(e1.se[k], se1, 1e-6 * se1);
    }
    // the residual term matters here
    EXPECT_GT(std::fabs(e1.se[1] - e0.se[1]), 1e-4 * e0.se[1]);
  }
}

// With instruments of each equation the iterated forms reach the
// cross-product estimates, and the numbers do not depend on the number of
// tasks.
TEST(ProgramSecondDerivativesInstruments, OwnInstrumentsIteratedAndThreaded) {
  TempDir dir;
  const Hess2Data d = hess2makedata(200);
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 1 d -0.3;\n"
      "instruments (y1, x z) (y2, z w);\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n";
  for (const char* method : {"IT2SLS", "ITGMM"}) {
    SCOPED_TRACE(method);
    std::string word = method;
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string program = head + "fit y1 y2 / " + word + " data=sim converge=1e-7";
    const CliRun cross = hess2runprogram(dir.path, program + ";\n");
    ASSERT_EQ(cross.status, 0) << cross.err;
    const CliRun exact = hess2runprogram(dir.path, program + " hesstype=1;\n");
    ASSERT_EQ(exact.status, 0) << exact.err;
    const std::string title = std::string("ParameterEstimates ") + method + " 0";
    const Hess2Estimates e0 = hess2estimates(cross, title), e1 = hess2estimates(exact, title);
    ASSERT_EQ(e0.est.size(), 4u) << cross.out;
    ASSERT_EQ(e1.est.size(), 4u) << exact.out;
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(e1.est[k], e0.est[k], 1e-5 * std::fabs(e0.est[k]));
  }
  const std::string program = head + "fit y1 y2 / 2sls 3sls gmm kernel=(bart,0,0) data=sim converge=1e-8 hesstype=1";
  expectsamenumbersatthreads(dir.path, program + " threads=", {"1", "8"}, "ParameterEstimates GMM 0");
}

// ---- variance equations -------------------------------------------------------------

// The mean objective of a stage with a variance equation h = exp(c + d z):
// F = 1/2 sum e_i^2 / h_i in (a, b) with (c, d) fixed, the residuals those of
// y1 = a exp(b x): its analytic gradient, its Gauss-Newton matrix and its
// exact Hessian by central differences of the gradient.
struct WeightedMean {
  const Hess2Data& d;
  double c, dz;

  double variance(size_t i) const { return std::exp(c + dz * d.z[i]); }
  Vector gradient(const Vector& ab) const {
    Vector g(2, 0.0), grad;
    const Vector t{ab[0], ab[1], 0.0, 0.0};
    for (size_t i = 0; i < d.n(); ++i) {
      const double r = resid(d, 0, i, t, &grad);
      for (size_t k = 0; k < 2; ++k) g[k] += grad[k] * r / variance(i);
    }
    return g;
  }
  Matrix gaussnewton(const Vector& ab) const {
    Matrix h = hess2zeros(2, 2);
    Vector grad;
    const Vector t{ab[0], ab[1], 0.0, 0.0};
    for (size_t i = 0; i < d.n(); ++i) {
      resid(d, 0, i, t, &grad);
      for (size_t k = 0; k < 2; ++k)
        for (size_t l = 0; l < 2; ++l) h[k][l] += grad[k] * grad[l] / variance(i);
    }
    return h;
  }
  Matrix exact(const Vector& ab) const {
    return differencehessian([this](const Vector& x) { return gradient(x); }, ab, {0, 1});
  }
  // mean square of the scaled residuals
  double scale(const Vector& ab) const {
    double sum = 0.0;
    const Vector t{ab[0], ab[1], 0.0, 0.0};
    for (size_t i = 0; i < d.n(); ++i) sum += std::pow(resid(d, 0, i, t, nullptr), 2) / variance(i);
    return sum / static_cast<double>(d.n());
  }
};

// OLS and 2SLS of a nonlinear mean equation with a variance equation: the
// mean runs take the program's second derivatives (scaled like the
// residuals by the modelled variances), the variance runs keep their own
// Hessian.  The estimates are those of the cross-product fit; the mean
// parameters' standard errors come from the exact Hessian of the weighted
// mean objective at the printed variance parameters, where the
// cross-product fit's come from its Gauss-Newton matrix; the variance
// parameters' standard errors do not change; the printed numbers do not
// depend on the number of tasks.
TEST(ProgramSecondDerivativesVarianceEquations, MeanRunsUseTheExactHessian) {
  TempDir dir;
  // y1 with errors whose variance grows with z, so that the variance model
  // is well determined
  Hess2Data d = hess2makedata(120);
  {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t i = 0; i < d.n(); ++i)
      d.y1[i] = 2.0 * std::exp(0.6 * d.x[i]) + 0.8 * std::sin(3.0 * d.x[i]) + 0.4 * std::exp(d.z[i]) * noise(gen);
  }
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 0 d 0;\n"
      "y1 = a * exp(b * x);\n"
      "h.y1 = exp(c + d * z);\n";
  // The variance runs stop at a measure near 1e-8 whatever the mean runs do.
  const std::string fit = "fit y1 / ols vardef=n data=sim converge=1e-7";
  const CliRun cross = hess2runprogram(dir.path, head + fit + ";\n");
  ASSERT_EQ(cross.status, 0) << cross.err << cross.out;
  const CliRun exact = hess2runprogram(dir.path, head + fit + " hesstype=1;\n");
  ASSERT_EQ(exact.status, 0) << exact.err << exact.out;
  const std::string title = "ParameterEstimates OLS 0";
  const Hess2Estimates e0 = hess2estimates(cross, title), e1 = hess2estimates(exact, title);
  ASSERT_EQ(e0.est.size(), 4u) << cross.out;
  ASSERT_EQ(e1.est.size(), 4u) << exact.out;
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(e1.names[k]);
    EXPECT_NEAR(e1.est[k], e0.est[k], 1e-5 * (std::fabs(e0.est[k]) + 0.1));
  }
  const WeightedMean f0{d, e0.est[2], e0.est[3]}, f1{d, e1.est[2], e1.est[3]};
  const Vector ab0{e0.est[0], e0.est[1]}, ab1{e1.est[0], e1.est[1]};
  const Matrix gn = inverse(f0.gaussnewton(ab0));
  const Matrix ex = inverse(f1.exact(ab1));
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(e1.names[k]);
    const double se0 = std::sqrt(f0.scale(ab0) * gn[k][k]), se1 = std::sqrt(f1.scale(ab1) * ex[k][k]);
    EXPECT_NEAR(e0.se[k], se0, 1e-6 * se0);
    EXPECT_NEAR(e1.se[k], se1, 1e-6 * se1);
  }
  EXPECT_GT(std::fabs(e1.se[1] - e0.se[1]), 1e-4 * e0.se[1]);
  // the variance parameters' come from the variance runs, which keep their
  // own Hessian (they stop at their own point, hence the looser bound)
  for (size_t k = 2; k < 4; ++k) {
    SCOPED_TRACE(e1.names[k]);
    EXPECT_NEAR(e1.se[k], e0.se[k], 2e-3 * e0.se[k]);
  }

  // 2SLS of the mean reaches the same estimates too
  {
    const std::string tsls = head + "instruments x z w;\nfit y1 / 2sls data=sim converge=1e-7";
    const CliRun a = hess2runprogram(dir.path, tsls + ";\n");
    ASSERT_EQ(a.status, 0) << a.err;
    const CliRun b = hess2runprogram(dir.path, tsls + " hesstype=1;\n");
    ASSERT_EQ(b.status, 0) << b.err;
    const Hess2Estimates t0 = hess2estimates(a, "ParameterEstimates 2SLS 0"), t1 = hess2estimates(b, "ParameterEstimates 2SLS 0");
    ASSERT_EQ(t0.est.size(), 4u) << a.out;
    ASSERT_EQ(t1.est.size(), 4u) << b.out;
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(t1.est[k], t0.est[k], 1e-5 * (std::fabs(t0.est[k]) + 0.1));
  }

  expectsamenumbersatthreads(dir.path,
                             head + "instruments x z w;\nfit y1 / ols 2sls data=sim converge=1e-7 hesstype=1 threads=",
                             {"1", "8"}, "ParameterEstimates 2SLS 0");
}

// SUR and 3SLS of the system with a variance equation on y1 reach the
// cross-product estimates with the option; with missing values counted per
// equation (none missing here) the mean runs scale the second derivatives
// the same way and print the same estimates and standard errors.
TEST(ProgramSecondDerivativesVarianceEquations, SystemsAndPerEquationCounting) {
  TempDir dir;
  Hess2Data d = hess2makedata(150);
  {
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t i = 0; i < d.n(); ++i)
      d.y1[i] = 2.0 * std::exp(0.6 * d.x[i]) + 0.8 * std::sin(3.0 * d.x[i]) + 0.4 * std::exp(d.z[i]) * noise(gen);
  }
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 1 d -0.3 g 0 h 0;\n"
      "instruments x z w;\n"
      "y1 = a * exp(b * x);\n"
      "y2 = c * exp(d * z);\n"
      "h.y1 = exp(g + h * z);\n";
  for (const char* method : {"SUR", "3SLS"}) {
    SCOPED_TRACE(method);
    std::string word = method;
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string program = head + "fit y1 y2 / " + word + " data=sim converge=1e-7";
    const CliRun cross = hess2runprogram(dir.path, program + ";\n");
    ASSERT_EQ(cross.status, 0) << cross.err;
    const CliRun exact = hess2runprogram(dir.path, program + " hesstype=1;\n");
    ASSERT_EQ(exact.status, 0) << exact.err;
    const std::string title = std::string("ParameterEstimates ") + method + " 0";
    const Hess2Estimates e0 = hess2estimates(cross, title), e1 = hess2estimates(exact, title);
    ASSERT_EQ(e0.est.size(), 6u) << cross.out;
    ASSERT_EQ(e1.est.size(), 6u) << exact.out;
    for (size_t k = 0; k < 6; ++k) {
      SCOPED_TRACE(e1.names[k]);
      EXPECT_NEAR(e1.est[k], e0.est[k], 1e-5 * (std::fabs(e0.est[k]) + 0.1));
    }
  }
  const std::string single = "parms a 1 b 0.3 g 0 h 0;\ny1 = a * exp(b * x);\nh.y1 = exp(g + h * z);\n"
                             "fit y1 / ols data=sim converge=1e-7 hesstype=1";
  const CliRun plain = hess2runprogram(dir.path, single + ";\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const CliRun pereq = hess2runprogram(dir.path, single + " missing=pairwise;\n");
  ASSERT_EQ(pereq.status, 0) << pereq.err;
  const Hess2Estimates p0 = hess2estimates(plain, "ParameterEstimates OLS 0"), p1 = hess2estimates(pereq, "ParameterEstimates OLS 0");
  ASSERT_EQ(p0.est.size(), 4u) << plain.out;
  ASSERT_EQ(p1.est.size(), 4u) << pereq.out;
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(p1.names[k]);
    EXPECT_NEAR(p1.est[k], p0.est[k], 1e-9 * (std::fabs(p0.est[k]) + 0.1));
    if (k < 2) { EXPECT_NEAR(p1.se[k], p0.se[k], 1e-9 * p0.se[k]); }
  }
}

// GMM of y1 = a exp(b x) with h = exp(c + d z): the moment u_i = (e_i z_i,
// (e_i^2 - h_i) z_i) of observation i over z = (1, x, z, w), and its
// derivatives in (a, b, c, d) when jac is given; F = 1/2 m'V^-1 m over
// m = sum_i u_i, V = sum_i u_i u_i' fixed at the 2SLS estimates (NOGENGMMV).
Vector variancemoment(const Hess2Data& d, size_t i, const Vector& t, Matrix* jac) {
  const Vector z = commoninst(d, 0, i);
  Vector grad;
  const double r = resid(d, 0, i, Vector{t[0], t[1], 0.0, 0.0}, &grad);
  const double h = std::exp(t[2] + t[3] * d.z[i]);
  Vector u(8);
  if (jac != nullptr) *jac = hess2zeros(8, 4);
  for (size_t j = 0; j < 4; ++j) {
    u[j] = r * z[j];
    u[4 + j] = (r * r - h) * z[j];
    if (jac == nullptr) continue;
    for (size_t a = 0; a < 2; ++a) {
      (*jac)[j][a] = grad[a] * z[j];
      (*jac)[4 + j][a] = 2.0 * r * grad[a] * z[j];
    }
    (*jac)[4 + j][2] = -h * z[j];
    (*jac)[4 + j][3] = -h * d.z[i] * z[j];
  }
  return u;
}

std::function<void(const Vector&, Vector*, Matrix*)> variancemoments(const Hess2Data& d) {
  return [&d](const Vector& t, Vector* m, Matrix* g) {
    m->assign(8, 0.0);
    *g = hess2zeros(8, 4);
    Matrix jac;
    for (size_t i = 0; i < d.n(); ++i) {
      const Vector u = variancemoment(d, i, t, &jac);
      for (size_t k = 0; k < 8; ++k) {
        (*m)[k] += u[k];
        for (size_t a = 0; a < 4; ++a) (*g)[k][a] += jac[k][a];
      }
    }
  };
}

// GMM with a variance equation, whose moment (squared residual less the
// variance) joins the mean equation's: with the option the covariance of the
// estimates is the inverse of the exact Hessian of the moment objective,
// without it that of its Gauss-Newton matrix; each with V from the 2SLS fit
// that starts it.
TEST(ProgramSecondDerivativesVarianceEquations, GmmUsesTheExactHessian) {
  TempDir dir;
  Hess2Data d = hess2makedata(150);
  {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t i = 0; i < d.n(); ++i)
      d.y1[i] = 2.0 * std::exp(0.6 * d.x[i]) + 0.8 * std::sin(3.0 * d.x[i]) + 0.4 * std::exp(d.z[i]) * noise(gen);
  }
  writedata(dir.path / "sim.csv", d);
  const std::string head =
      "parms a 1 b 0.3 c 0 d 0;\n"
      "instruments x z w;\n"
      "y1 = a * exp(b * x);\n"
      "h.y1 = exp(c + d * z);\n";
  for (const char* option : {"", " hesstype=1"}) {
    SCOPED_TRACE(option);
    const bool second = option[0] != 0;
    const CliRun r =
        hess2runprogram(dir.path, head + "fit y1 / gmm kernel=(bart,0,0) nogengmmv vardef=n data=sim converge=1e-8" + option + ";\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const CliRun first = hess2runprogram(dir.path, head + "fit y1 / 2sls vardef=n data=sim converge=1e-8" + option + ";\n");
    ASSERT_EQ(first.status, 0) << first.err;
    const Hess2Estimates e = hess2estimates(r, "ParameterEstimates GMM 0"), s = hess2estimates(first, "ParameterEstimates 2SLS 0");
    ASSERT_EQ(e.est.size(), 4u) << r.out;
    ASSERT_EQ(s.est.size(), 4u) << first.out;
    Matrix v = hess2zeros(8, 8);
    for (size_t i = 0; i < d.n(); ++i) {
      const Vector u = variancemoment(d, i, s.est, nullptr);
      for (size_t k = 0; k < 8; ++k)
        for (size_t l = 0; l < 8; ++l) v[k][l] += u[k] * u[l];
    }
    const MomentObjective f{variancemoments(d), inverse(v), {0, 1, 2, 3}};
    // the estimates are where the objective's gradient vanishes
    const Vector g = f.gradient(e.est);
    const Matrix gn = f.gaussnewton(e.est);
    for (size_t k = 0; k < 4; ++k) EXPECT_LT(std::fabs(g[k]), 1e-3 * std::sqrt(gn[k][k]));
    const Matrix cov = inverse(second ? f.exact(e.est) : gn);
    const Matrix other = inverse(second ? gn : f.exact(e.est));
    double apart = 0.0;
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(e.names[k]);
      const double se = std::sqrt(cov[k][k]);
      EXPECT_NEAR(e.se[k], se, 1e-5 * se);
      apart = std::max(apart, std::fabs(std::sqrt(other[k][k]) / se - 1.0));
    }
    // the two Hessians give standard errors apart here
    EXPECT_GT(apart, 1e-3);
  }
  // and the numbers do not depend on the number of tasks
  expectsamenumbersatthreads(dir.path, head + "fit y1 / gmm kernel=(bart,0,0) itgmm data=sim converge=1e-7 hesstype=1 threads=",
                             {"1", "8"}, "ParameterEstimates ITGMM 0");
}

// ---- methods whose numbers the option does not change ---------------------------------

struct SameCase {
  const char* name;
  const char* dir;    // under the examples
  const char* file;   // the program
  const char* fit;    // the FIT statement's text to extend
  const char* table;  // a table that must be there
  const char* from = nullptr;  // an edit of the program for both runs
  const char* to = nullptr;
};

// A linear model (every second derivative 0) gives exactly the cross-product
// numbers for every least-squares and instrumental method; FIML (also with a
// variance equation) takes its Hessian by its own method and a likelihood
// from the optimizer's differences of the gradient, so for them, and for the
// stages that give them their starting values, the option changes nothing
// either.
TEST(ProgramSecondDerivativesSame, OptionLeavesTheseFitsUnchanged) {
  const SameCase cases[] = {
      {"linear macro model, six methods", "klein", "klein.mdl", "data=klein", "ParameterEstimates IT3SLS 0"},
      {"FIML", "klein", "kleinfiml.mdl", "data=klein", "ParameterEstimates FIML 0"},
      {"general likelihood", "lik", "normal.mdl", "data=normal", "ParameterEstimates"},
      {"bivariate t errors", "lik", "tpair.mdl", "data=tpair", "ParameterEstimates"},
      {"FIML with a variance equation", "lik", "het.mdl", "data=het", "ParameterEstimates FIML 0", "fit y /",
       "fit y / fiml"},
  };
  for (const SameCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path example = fs::path(OMBRIX_EXAMPLES) / c.dir;
    for (const auto& entry : fs::directory_iterator(example))
      if (entry.path().extension() == ".csv") fs::copy_file(entry.path(), dir.path / entry.path().filename());
    std::string program = readfile(example / c.file);
    if (c.from != nullptr) program = std::regex_replace(program, std::regex(c.from), c.to);
    ASSERT_NE(program.find(c.fit), std::string::npos);
    const CliRun plain = hess2runprogram(dir.path, program);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const CliRun second =
        hess2runprogram(dir.path, std::regex_replace(program, std::regex(c.fit), std::string(c.fit) + " hesstype=1"));
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_NE(second.out.find(c.table), std::string::npos) << second.out;
    const auto a = numberlines(plain.out), b = numberlines(second.out);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(b[k], a[k]);
  }
}

// The negative log-likelihood of the macro model's FIML fit, concentrated
// in S (S = U'U/N): with its identities the system in consump, invest and
// privWage is linear with the constant Jacobian J below, and
//   f = N (g (1 + ln 2 pi)/2 + ln|S|/2) - N ln|det J|.
double determinant3(const Matrix& a) {
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

double kleinnll(const std::map<std::string, Vector>& v, const Vector& p) {
  Matrix s = hess2zeros(3, 3);
  double n = 0.0;
  for (size_t t = 0; t < v.at("year").size(); ++t) {
    if (v.at("year")[t] < 1921) continue;
    const double u[3] = {
        p[0] + p[1] * v.at("corpProf")[t] + p[2] * v.at("corpProfLag")[t] + p[3] * v.at("wages")[t] - v.at("consump")[t],
        p[4] + p[5] * v.at("corpProf")[t] + p[6] * v.at("corpProfLag")[t] + p[7] * v.at("capitalLag")[t] -
            v.at("invest")[t],
        p[8] + p[9] * v.at("gnp")[t] + p[10] * v.at("gnpLag")[t] + p[11] * v.at("trend")[t] - v.at("privWage")[t]};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s[i][j] += u[i] * u[j];
    n += 1.0;
  }
  for (auto& r : s)
    for (double& x : r) x /= n;
  const Matrix jac = {{p[1] - 1.0, p[1], p[3] - p[1]}, {p[5], p[5] - 1.0, -p[5]}, {p[9], p[9], -1.0}};
  return n * (3 * (1 + std::log(2 * M_PI)) / 2 + 0.5 * std::log(determinant3(s))) -
         n * std::log(std::fabs(determinant3(jac)));
}

// FIML with its Hessian from differences of the analytic gradient
// (HESSIAN=FDA): with or without the option the same numbers, and the
// standard errors are those of the inverse of the exact Hessian of the
// concentrated likelihood, formed here by second differences of it.
TEST(ProgramSecondDerivativesSame, FimlFromDifferencesUsesTheExactHessian) {
  TempDir dir;
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "klein";
  fs::copy_file(example / "klein.csv", dir.path / "klein.csv");
  const std::string program =
      std::regex_replace(readfile(example / "kleinfiml.mdl"), std::regex("fiml converge"), "fiml hessian=fda converge");
  const CliRun plain = hess2runprogram(dir.path, program);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const CliRun second = hess2runprogram(dir.path, std::regex_replace(program, std::regex("data=klein"), "data=klein hesstype=1"));
  ASSERT_EQ(second.status, 0) << second.err;
  const Hess2Estimates a = hess2estimates(plain, "ParameterEstimates FIML 0"), b = hess2estimates(second, "ParameterEstimates FIML 0");
  ASSERT_EQ(a.est.size(), 12u);
  ASSERT_EQ(b.est.size(), 12u);
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(b.est[k], a.est[k]);
    EXPECT_EQ(b.se[k], a.se[k]);
  }
  const auto data = e2e::readcsv(example / "klein.csv");
  const Vector& x = b.est;
  Matrix h = hess2zeros(12, 12);
  std::vector<double> step(12);
  for (size_t i = 0; i < 12; ++i) step[i] = 1e-5 * std::max(1.0, std::fabs(x[i]));
  for (size_t i = 0; i < 12; ++i)
    for (size_t j = 0; j <= i; ++j) {
      auto at = [&](double si, double sj) {
        Vector p = x;
        p[i] += si * step[i];
        p[j] += sj * step[j];
        return kleinnll(data, p);
      };
      h[i][j] = h[j][i] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * step[i] * step[j]);
    }
  const Matrix cov = inverse(h);
  for (size_t k = 0; k < 12; ++k) {
    SCOPED_TRACE(b.names[k]);
    const double se = std::sqrt(cov[k][k]);
    EXPECT_NEAR(b.se[k], se, 1e-3 * se);
  }
}

// A general likelihood with the option takes its Hessian from the
// optimizer's differences of the gradient: the standard errors of the normal
// regression written as its own likelihood are those of the inverse of the
// closed-form Hessian of f = sum ln(2 pi s2)/2 + r^2/(2 s2) at the estimates.
TEST(ProgramSecondDerivativesSame, LikelihoodUsesTheExactHessian) {
  TempDir dir;
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "lik";
  fs::copy_file(example / "normal.csv", dir.path / "normal.csv");
  const std::string program = std::regex_replace(readfile(example / "normal.mdl"), std::regex("data=normal"),
                                                 "data=normal hesstype=1");
  const CliRun r = hess2runprogram(dir.path, program);
  ASSERT_EQ(r.status, 0) << r.err;
  const Hess2Estimates e = hess2estimates(r, "ParameterEstimates Likelihood 0");
  ASSERT_EQ(e.est.size(), 3u) << r.out;
  const auto data = e2e::readcsv(example / "normal.csv");
  const Vector& x = data.at("x");
  const Vector& y = data.at("y");
  const double a = e.est[0], b = e.est[1], s2 = e.est[2];
  Matrix h = hess2zeros(3, 3);
  for (size_t i = 0; i < x.size(); ++i) {
    const double res = y[i] - a - b * x[i];
    const double g[2] = {1.0, x[i]};  // minus the residual's derivatives in a and b
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k) h[j][k] += g[j] * g[k] / s2;
      h[j][2] += g[j] * res / (s2 * s2);
    }
    h[2][2] += -0.5 / (s2 * s2) + res * res / (s2 * s2 * s2);
  }
  h[2][0] = h[0][2];
  h[2][1] = h[1][2];
  const Matrix cov = inverse(h);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(e.names[k]);
    const double se = std::sqrt(cov[k][k]);
    EXPECT_NEAR(e.se[k], se, 1e-4 * se);
  }
}

}  // namespace
