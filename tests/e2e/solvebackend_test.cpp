// From the command line: the linear-equation solver of a SOLVE chosen by
// LUSOLVER= (the threshold-pivoting sparse LU or the sparse direct solver).
// Large simultaneous models solved by NEWTON with each back end, each
// solution checked against the model's own equations evaluated here and
// against the solution of the linear system computed here by another
// method; the option's bad values refused.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

// Equations of the models below: a size at which the dense elimination of
// the second method runs in a moment, and a large one, checked against the
// model's own equations (and, tridiagonal, against its elimination).
constexpr int kSolvebackendEquations = 140;
constexpr int kLargeEquations = 10000;
constexpr int kCopyEquations = 7;

using SolvebackendOutcome = e2e::ProgramRun;


SolvebackendOutcome solvebackendsolve(const fs::path& dir, const std::string& program) { return e2e::runprogram(dir, program, "--threads 1"); }

using SolvebackendRows =
    std::function<void(const std::vector<double>& v, double x, std::vector<double>* r, std::vector<double>* scale)>;

// The solution of a linear model of n equations given by its residuals: the
// system is linear, so column k of its matrix is r(e_k) - r(0); solved by
// Gaussian elimination with partial pivoting on the dense system.
std::vector<double> densesolve(const SolvebackendRows& rows, int n, double x) {
  std::vector<double> zero(n, 0.0), r0(n), s(n), rk(n);
  rows(zero, x, &r0, &s);
  std::vector<std::vector<double>> mat(n, std::vector<double>(n + 1));
  for (int k = 0; k < n; ++k) {
    std::vector<double> e(n, 0.0);
    e[k] = 1.0;
    rows(e, x, &rk, &s);
    for (int i = 0; i < n; ++i) mat[i][k] = rk[i] - r0[i];
  }
  for (int i = 0; i < n; ++i) mat[i][n] = -r0[i];
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int i = col + 1; i < n; ++i)
      if (std::fabs(mat[i][col]) > std::fabs(mat[pivot][col])) pivot = i;
    std::swap(mat[col], mat[pivot]);
    for (int i = col + 1; i < n; ++i) {
      const double f = mat[i][col] / mat[col][col];
      if (f == 0.0) continue;
      for (int k = col; k <= n; ++k) mat[i][k] -= f * mat[col][k];
    }
  }
  std::vector<double> v(n);
  for (int i = n - 1; i >= 0; --i) {
    double t = mat[i][n];
    for (int k = i + 1; k < n; ++k) t -= mat[i][k] * v[k];
    v[i] = t / mat[i][i];
  }
  return v;
}

// ---- the models: program text, solved names, and the residual of each
// equation (left minus right side) at given values of the variables

struct SolvebackendModel {
  std::string program;
  std::vector<std::string> names;
  // residual i and the size of its terms, at values v and exogenous x
  std::function<void(const std::vector<double>& v, double x, std::vector<double>* r, std::vector<double>* scale)>
      residuals;
  // the solution by a second method
  std::function<std::vector<double>(double x)> direct;
};

// v_i = x + 0.3 v_(i-1) + 0.2 v_(i+1): solved here by the tridiagonal
// elimination.
SolvebackendModel tridiagonal(int n) {
  SolvebackendModel m;
  for (int i = 0; i < n; ++i) {
    const std::string v = "v" + std::to_string(i);
    m.names.push_back(v);
    m.program += v + " = x";
    if (i > 0) m.program += " + 0.3 * v" + std::to_string(i - 1);
    if (i + 1 < n) m.program += " + 0.2 * v" + std::to_string(i + 1);
    m.program += ";\n";
  }
  m.residuals = [n](const std::vector<double>& v, double x, std::vector<double>* r, std::vector<double>* s) {
    for (int i = 0; i < n; ++i) {
      const double lo = i > 0 ? 0.3 * v[i - 1] : 0.0, hi = i + 1 < n ? 0.2 * v[i + 1] : 0.0;
      (*r)[i] = v[i] - (x + lo + hi);
      (*s)[i] = std::fabs(v[i]) + std::fabs(x) + std::fabs(lo) + std::fabs(hi);
    }
  };
  m.direct = [n](double x) {
    // rows: -0.3 v_(i-1) + v_i - 0.2 v_(i+1) = x
    std::vector<double> c(n), d(n), v(n);
    for (int i = 0; i < n; ++i) {
      const double a = i > 0 ? -0.3 : 0.0, cc = i + 1 < n ? -0.2 : 0.0;
      const double denom = 1.0 - (i > 0 ? a * c[i - 1] : 0.0);
      c[i] = cc / denom;
      d[i] = (x - (i > 0 ? a * d[i - 1] : 0.0)) / denom;
    }
    for (int i = n - 1; i >= 0; --i) v[i] = d[i] - (i + 1 < n ? c[i] * v[i + 1] : 0.0);
    return v;
  };
  return m;
}

// Copies of a seven-equation closed macro model, copy j's consumption
// reading the output of copy j+1 and the last copy's that of the first: one
// simultaneous block.  Solved here by Gaussian elimination with partial
// pivoting on the dense system.
SolvebackendModel stacked(int copies) {
  SolvebackendModel m;
  const char* vars[kCopyEquations] = {"c", "i", "wp", "w", "x", "p", "k"};
  for (int j = 0; j < copies; ++j) {
    const std::string c = std::to_string(j), next = std::to_string((j + 1) % copies);
    m.program += "c" + c + " = 16.2 + 0.19 * p" + c + " + 0.8 * w" + c + " + 0.05 * x" + next + ";\n";
    m.program += "i" + c + " = 10.1 + 0.48 * p" + c + " - 18;\n";
    m.program += "wp" + c + " = 1.5 + 0.43 * x" + c + " + 0.13 * a;\n";
    m.program += "w" + c + " = wp" + c + " + 5;\n";
    m.program += "x" + c + " = c" + c + " + i" + c + " + 20;\n";
    m.program += "p" + c + " = x" + c + " - 7 - wp" + c + ";\n";
    m.program += "k" + c + " = 180 + i" + c + ";\n";
    for (const char* v : vars) m.names.push_back(v + c);
  }
  // a (the exogenous variable) plays the role of x in the other model.
  const auto rows = [copies](const std::vector<double>& v, double a, std::vector<double>* r,
                             std::vector<double>* s) {
    for (int j = 0; j < copies; ++j) {
      const int b = j * kCopyEquations, nx = ((j + 1) % copies) * kCopyEquations + 4;
      const double* q = &v[b];
      const double terms[kCopyEquations][5] = {
          {q[0], 16.2, 0.19 * q[5], 0.8 * q[3], 0.05 * v[nx]},
          {q[1], 10.1, 0.48 * q[5], -18.0, 0},
          {q[2], 1.5, 0.43 * q[4], 0.13 * a, 0},
          {q[3], q[2], 5.0, 0, 0},
          {q[4], q[0], q[1], 20.0, 0},
          {q[5], q[4], -7.0, -q[2], 0},
          {q[6], 180.0, q[1], 0, 0}};
      for (int e = 0; e < kCopyEquations; ++e) {
        const double* t = terms[e];
        (*r)[b + e] = t[0] - (t[1] + t[2] + t[3] + t[4]);
        (*s)[b + e] = std::fabs(t[0]) + std::fabs(t[1]) + std::fabs(t[2]) + std::fabs(t[3]) + std::fabs(t[4]);
      }
    }
  };
  m.residuals = rows;
  m.direct = [copies, rows](double a) { return densesolve(rows, copies * kCopyEquations, a); };
  return m;
}

// y_i = c_i + 0.3 y_(i-1) - 0.25 y_(i+37) + 0.2 y_(7i+3) + d_i x, indices
// modulo n, c and d drawn from N(0, 1): a well-conditioned sparse system
// without band structure, whose elimination makes fill that the threshold
// LU's drop tolerance cuts.  Solved here on the dense system.
SolvebackendModel scattered(int n) {
  SolvebackendModel m;
  e2e::Noise noise{20251};
  std::vector<double> c(n), d(n);
  for (int i = 0; i < n; ++i) {
    c[i] = noise.normal();
    d[i] = noise.normal();
  }
  const auto at = [n](int i, int shift) { return ((i + shift) % n + n) % n; };
  for (int i = 0; i < n; ++i) {
    const std::string v = "s" + std::to_string(i);
    m.names.push_back(v);
    m.program += v + " = " + e2e::number(c[i]) + " + 0.3 * s" + std::to_string(at(i, -1)) + " - 0.25 * s" +
                 std::to_string(at(i, 37)) + " + 0.2 * s" + std::to_string((7 * i + 3) % n) + " + " +
                 e2e::number(d[i]) + " * x;\n";
  }
  const auto rows = [n, c, d, at](const std::vector<double>& v, double x, std::vector<double>* r,
                                  std::vector<double>* s) {
    for (int i = 0; i < n; ++i) {
      const double t[5] = {c[i], 0.3 * v[at(i, -1)], -0.25 * v[at(i, 37)], 0.2 * v[(7 * i + 3) % n], d[i] * x};
      (*r)[i] = v[i] - (t[0] + t[1] + t[2] + t[3] + t[4]);
      (*s)[i] = std::fabs(v[i]);
      for (double term : t) (*s)[i] += std::fabs(term);
    }
  };
  m.residuals = rows;
  m.direct = [n, rows](double x) { return densesolve(rows, n, x); };
  return m;
}

// Every model here is linear: one Newton step (MAXITER=1) solves it to
// rounding by either back end, to its own equations and to the solution of
// the second method.
TEST(SolveBackEnd, LargeModelsSolveByEitherBackEndToTheirOwnEquations) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const std::vector<double> x = {1.0, 2.5, -4.0};
  std::ofstream(dir / "d.csv") << "x,a\n1,1\n2.5,2.5\n-4,-4\n";
  struct Case {
    const char* name;
    SolvebackendModel model;
    bool second;  // the second method's solution is compared too
  };
  const Case cases[] = {
      {"tridiagonal", tridiagonal(kSolvebackendEquations), true},
      {"stacked", stacked(kSolvebackendEquations / kCopyEquations), true},
      {"large tridiagonal", tridiagonal(kLargeEquations), true},
      {"large stacked", stacked((kLargeEquations + kCopyEquations - 1) / kCopyEquations), false},
      {"scattered", scattered(600), true},
      {"larger scattered", scattered(1200), true},
  };
  for (const Case& c : cases) {
    // the second method's solutions, one per observation, for both back ends
    std::vector<std::vector<double>> exact(x.size());
    if (c.second)
      for (size_t obs = 0; obs < x.size(); ++obs) exact[obs] = c.model.direct(x[obs]);
    for (const char* backend : {"threshold", "direct"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + backend);
      std::string names;
      for (const std::string& v : c.model.names) names += " " + v;
      const SolvebackendOutcome r =
          solvebackendsolve(dir, c.model.program + "solve" + names + " / newton maxiter=1 lusolver=" + backend + " data=d out=o;\n");
      ASSERT_EQ(r.status, 0) << r.err;
      const size_t n = c.model.names.size();
      for (size_t obs = 0; obs < x.size(); ++obs) {
        std::vector<double> v(n), res(n), scale(n);
        for (size_t i = 0; i < n; ++i) {
          std::string upper = c.model.names[i];
          for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          ASSERT_EQ(r.num.count(upper), 1u) << upper;
          ASSERT_EQ(r.num.at(upper).size(), x.size());
          v[i] = r.num.at(upper)[obs];
        }
        c.model.residuals(v, x[obs], &res, &scale);
        double worst = 0.0;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(res[i]) / scale[i]);
        EXPECT_LT(worst, 1e-13) << "observation " << obs;
        if (!c.second) continue;
        for (size_t i = 0; i < n; ++i)
          EXPECT_NEAR(v[i], exact[obs][i], 1e-12 * (1.0 + std::fabs(exact[obs][i]))) << c.model.names[i] << " obs " << obs;
      }
    }
  }
}

TEST(SolveBackEnd, EachChoiceRunsItsOwnBackEnd) {
  // Under TRACE each back end writes its first solve to a file of its own.
  struct Case {
    const char* option;
    const char* written;
    const char* notwritten;
  };
  const Case cases[] = {
      {"lusolver=threshold", "dbgzlusolve.txt", "dbglasolve.txt"},
      {"lusolver=direct", "dbglasolve.txt", "dbgzlusolve.txt"},
      // A model of two equations: the threshold LU unless the option says
      // otherwise.
      {"lusolver=default", "dbgzlusolve.txt", "dbglasolve.txt"},
      {"", "dbgzlusolve.txt", "dbglasolve.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const e2e::TempDir scratch;
    const fs::path& dir = scratch.path;
    std::ofstream(dir / "d.csv") << "x\n1\n";
    const SolvebackendOutcome r = solvebackendsolve(dir, std::string("y1 = 2 + 0.5 * y2;\ny2 = 1 + 0.25 * y1 + x;\nsolve y1 y2 / newton trace ") +
                                     c.option + " data=d out=o;\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // y1 = 2 + (1 + x)/2 + y1/8
    EXPECT_NEAR(r.num.at("Y1").at(0), (2 + 0.5 * 2) / (1 - 0.125), 1e-9);
    EXPECT_TRUE(fs::exists(dir / c.written));
    EXPECT_FALSE(fs::exists(dir / c.notwritten));
  }
}

TEST(SolveBackEnd, BadChoicesAreRefusedBeforeAnythingRuns) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x\n1\n";
  struct Case {
    const char* option;
    const char* message;
  };
  const Case cases[] = {
      {"lusolver=fast", "LUSOLVER=FAST: the value must be one of THRESHOLD, DIRECT, DEFAULT"},
      {"lusolver=2", "LUSOLVER= needs one of THRESHOLD, DIRECT, DEFAULT"},
      {"lusolver", "LUSOLVER= needs one of THRESHOLD, DIRECT, DEFAULT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const SolvebackendOutcome r = solvebackendsolve(dir, std::string("y = 1 + 0.5 * x;\nsolve y / newton data=d out=o ") + c.option + ";\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

TEST(SolveBackEnd, FitTakesTheOptionToo) {
  // FIML factors the Jacobian of its equations with the chosen back end:
  // both give the same estimates.
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::string data = "x,y1,y2\n";
  for (int t = 0; t < 30; ++t) {
    const double xt = std::sin(0.7 * t) + 0.1 * t, e1 = 0.3 * std::cos(1.3 * t), e2 = 0.2 * std::sin(2.1 * t);
    // y1 = 1 + 0.4 y2 + 0.5 x + e1; y2 = 2 - 0.3 y1 + e2
    const double y1 = (1 + 0.5 * xt + e1 + 0.4 * (2 + e2)) / (1 + 0.12);
    const double y2 = 2 - 0.3 * y1 + e2;
    data += std::to_string(xt) + "," + std::to_string(y1) + "," + std::to_string(y2) + "\n";
  }
  std::ofstream(dir / "d.csv") << data;
  std::map<std::string, std::string> out;
  for (const char* backend : {"threshold", "direct"}) {
    std::ofstream(dir / "p.mdl") << "parms a1 b1 c1 a2 b2;\ny1 = a1 + b1 * y2 + c1 * x;\ny2 = a2 + b2 * y1;\n"
                                    "fit y1 y2 / fiml lusolver="
                                 << backend << " data=d outest=e;\n";
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl >out.txt 2>err.txt";
    ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(dir / "err.txt");
    out[backend] = readfile(dir / "e.csv");
  }
  ASSERT_FALSE(out["threshold"].empty());
  // Estimates to the digits the data set writes, up to the last two.
  const auto secondline = [](const std::string& text) {
    const size_t from = text.find('\n') + 1;
    return text.substr(from, text.find('\n', from) - from);
  };
  std::vector<std::string> a = e2e::split(secondline(out["threshold"]), ',');
  std::vector<std::string> b = e2e::split(secondline(out["direct"]), ',');
  ASSERT_GE(a.size(), 5u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    char* ea = nullptr;
    char* eb = nullptr;
    const double va = std::strtod(a[k].c_str(), &ea), vb = std::strtod(b[k].c_str(), &eb);
    if (ea == a[k].c_str() || *ea != '\0') continue;
    EXPECT_NEAR(va, vb, 1e-7 * (1 + std::fabs(va))) << k;
  }
}

}  // namespace
