// Relations of solving: two ways of asking the same question of SOLVE give
// one answer, whatever the solution method, the linear-equation solver, the
// mode and the lag source.  Every row runs the built program on data made
// here from a fixed seed: a small simultaneous model with lags and an
// identity (in two BY groups), its recursive variant, a model of a few
// hundred equations, and a pair of differential equations.
//
// The models are linear, y = c + A y + B lag(y) + D x, so every tolerance
// is a bound derived from the solver's stopping test: an observation stops
// when each equation's residual is at most CONVERGE= times (|y| + 1e-6), so
// its solution is within kappa = ||(I - A)^-1|| times that of the exact one
// (SEIDEL measures the change of a sweep instead: within g/(1 - g) times it,
// g the norm of the sweep's iteration matrix); in a dynamic solve the error
// of one observation reaches the next through (I - A)^-1 B, whose powers
// the bound sums.  The norms are computed here from the coefficients.
//
// A relation that fails today because of a known fault is in the table of
// known faults below: its combinations must fail, and the test says so when
// one passes (then remove it from the table).
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace relsolve {

namespace fs = std::filesystem;
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// ---- known faults: (row, combination, the fault in a few words)

struct KnownFault {
  const char* row;
  const char* combination;
  const char* fault;
};

const std::vector<KnownFault> kKnownFaults = {
};

// What one combination of a row found wrong.
struct Check {
  std::string combination;
  std::vector<std::string> misses;
  void that(bool ok, const std::string& what) {
    if (!ok) misses.push_back(what);
  }
  void near(double got, double want, double tol, const std::string& what) {
    if (!(std::fabs(got - want) <= tol)) {
      std::ostringstream s;
      s.precision(17);
      s << what << ": " << got << " against " << want << " (difference " << std::fabs(got - want) << ", tolerance "
        << tol << ")";
      misses.push_back(s.str());
    }
  }
};

// The verdict of one combination: its misses are failures, unless the
// combination is a known fault, which must miss.
void settle(const char* row, const Check& c) {
  const KnownFault* known = nullptr;
  for (const KnownFault& k : kKnownFaults)
    if (c.combination == k.combination && std::string(row) == k.row) known = &k;
  if (known != nullptr) {
    EXPECT_FALSE(c.misses.empty()) << row << " holds for " << c.combination
                                   << ": remove it from the known faults (" << known->fault << ")";
    return;
  }
  std::string text;
  for (size_t i = 0; i < c.misses.size() && i < 6; ++i) text += "\n  " + c.misses[i];
  if (c.misses.size() > 6) text += "\n  ... " + std::to_string(c.misses.size() - 6) + " more";
  EXPECT_TRUE(c.misses.empty()) << row << ", " << c.combination << ":" << text;
}

// ---- dense linear algebra of the references

// An LU factorization with partial pivoting.
struct Lu {
  Mat m;
  std::vector<size_t> perm;
};

Lu lufactor(Mat m) {
  const size_t n = m.size();
  Lu f;
  f.perm.resize(n);
  for (size_t i = 0; i < n; ++i) f.perm[i] = i;
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(m[i][k]) > std::fabs(m[p][k])) p = i;
    std::swap(m[k], m[p]);
    std::swap(f.perm[k], f.perm[p]);
    for (size_t i = k + 1; i < n; ++i) {
      const double l = m[i][k] / m[k][k];
      m[i][k] = l;
      if (l == 0.0) continue;
      for (size_t j = k + 1; j < n; ++j) m[i][j] -= l * m[k][j];
    }
  }
  f.m = std::move(m);
  return f;
}

Vec lusolve(const Lu& f, const Vec& b) {
  const size_t n = b.size();
  Vec y(n);
  for (size_t i = 0; i < n; ++i) {
    double s = b[f.perm[i]];
    for (size_t j = 0; j < i; ++j) s -= f.m[i][j] * y[j];
    y[i] = s;
  }
  for (size_t i = n; i-- > 0;) {
    double s = y[i];
    for (size_t j = i + 1; j < n; ++j) s -= f.m[i][j] * y[j];
    y[i] = s / f.m[i][i];
  }
  return y;
}

double infnorm(const Mat& m) {
  double worst = 0.0;
  for (const Vec& r : m) {
    double s = 0.0;
    for (double v : r) s += std::fabs(v);
    worst = std::max(worst, s);
  }
  return worst;
}

// inv(lu) * b, column by column.
Mat lusolvecols(const Lu& f, const Mat& b) {
  const size_t n = b.size(), k = b.empty() ? 0 : b[0].size();
  Mat out(n, Vec(k));
  for (size_t j = 0; j < k; ++j) {
    Vec col(n);
    for (size_t i = 0; i < n; ++i) col[i] = b[i][j];
    const Vec s = lusolve(f, col);
    for (size_t i = 0; i < n; ++i) out[i][j] = s[i];
  }
  return out;
}

Mat identity(size_t n) {
  Mat m(n, Vec(n, 0.0));
  for (size_t i = 0; i < n; ++i) m[i][i] = 1.0;
  return m;
}

// ---- the linear models: y = c + A y + B lag(y) + D x, equations in the
// order of y

struct Model {
  std::string name;
  std::vector<std::string> y, x;
  Vec c;
  Mat a, b, d;
  // The norms of the bounds (see the head of the file).
  double kappa = 0, seidel = 0;
  Vec lagpowers;  // ||((I - A)^-1 B)^k|| for k = 0, 1, ...
  Lu lu;

  std::string term(double coef, const std::string& what) const {
    if (coef == 0.0) return "";
    return (coef < 0 ? " - " : " + ") + e2e::number(std::fabs(coef)) + "*" + what;
  }
  // The equations as program statements; in general form `eq.gI = yI -
  // (...)`, with the variables declared endogenous; with `parms` each
  // nonzero constant is a parameter cI of that value.
  std::string equations(bool general = false, bool parms = false) const {
    std::string p;
    if (parms) {
      p += "parms";
      for (size_t i = 0; i < y.size(); ++i)
        if (c[i] != 0.0) p += " c" + std::to_string(i + 1) + " " + e2e::number(c[i]);
      p += ";\n";
    }
    for (size_t i = 0; i < y.size(); ++i) {
      const std::string constant = parms && c[i] != 0.0 ? "c" + std::to_string(i + 1) : e2e::number(c[i]);
      p += general ? "eq.g" + std::to_string(i + 1) + " = " + y[i] + " - (" + constant : y[i] + " = " + constant;
      for (size_t j = 0; j < y.size(); ++j) p += term(a[i][j], y[j]);
      for (size_t j = 0; j < y.size(); ++j) p += term(b[i][j], "lag(" + y[j] + ")");
      for (size_t k = 0; k < x.size(); ++k) p += term(d[i][k], x[k]);
      p += general ? ");\n" : ";\n";
    }
    if (general) p += "endogenous" + names() + ";\n";
    return p;
  }
  std::string names() const {
    std::string s;
    for (const std::string& v : y) s += " " + v;
    return s;
  }
  // Computes the norms and the factorization of I - A.
  void prepare(size_t rows) {
    const size_t n = y.size();
    Mat m = identity(n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) m[i][j] -= a[i][j];
    lu = lufactor(m);
    kappa = infnorm(lusolvecols(lu, identity(n)));
    const Mat g = lusolvecols(lu, b);
    const double gnorm = infnorm(g);
    // the powers themselves for a small model, the powers of the norm for a
    // large one
    Mat power = identity(n);
    lagpowers.assign(1, 1.0);
    for (size_t k = 1; k < rows; ++k) {
      if (n <= 10) {
        power = e2e::mul(power, g);
        lagpowers.push_back(infnorm(power));
      } else {
        lagpowers.push_back(lagpowers.back() * gnorm);
      }
    }
    // SEIDEL's sweep in program order: (I - L)^-1 U, L the part of A below
    // the diagonal.
    Mat il = identity(n), u(n, Vec(n, 0.0));
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) (j < i ? il[i][j] : u[i][j]) = j < i ? -a[i][j] : a[i][j];
    seidel = infnorm(lusolvecols(lufactor(il), u));
  }
};

// y1 = 1 + 0.4 y3 + 0.3 lag(y1) + 0.5 x1, y2 = 2 + 0.2 y3 - 0.2 lag(y3) +
// 0.6 x2 and the identity y3 = y1 + y2 + x3; recursive, y1 and y2 read
// lag(y3) in place of y3.
Model smallmodel(bool recursive) {
  Model m;
  m.name = recursive ? "recursive" : "simultaneous";
  m.y = {"y1", "y2", "y3"};
  m.x = {"x1", "x2", "x3"};
  m.c = {1, 2, 0};
  m.a = {{0, 0, 0.4}, {0, 0, 0.2}, {1, 1, 0}};
  m.b = {{0.3, 0, 0}, {0, 0, -0.2}, {0, 0, 0}};
  m.d = {{0.5, 0, 0}, {0, 0.6, 0}, {0, 0, 1}};
  if (recursive) {
    m.a[0][2] = m.a[1][2] = 0;
    m.b[0][2] = 0.1;
    m.b[1][2] = -0.1;
  }
  return m;
}

constexpr size_t kLargeEquations = 300;

// y_i = c_i + 0.3 y_(i-1) - 0.25 y_(i+37) + 0.2 y_(7i+3) + d_i x +
// 0.1 lag(y_i), indices modulo the size: one simultaneous block.
Model largemodel() {
  const size_t n = kLargeEquations;
  testdata::Stream s{20261217};
  Model m;
  m.name = "large";
  for (size_t i = 0; i < n; ++i) m.y.push_back("q" + std::to_string(i));
  m.x = {"x"};
  m.a.assign(n, Vec(n, 0.0));
  m.b.assign(n, Vec(n, 0.0));
  m.d.assign(n, Vec(1, 0.0));
  for (size_t i = 0; i < n; ++i) {
    m.c.push_back(10 + s.normal());
    m.a[i][(i + n - 1) % n] += 0.3;
    m.a[i][(i + 37) % n] += -0.25;
    m.a[i][(7 * i + 3) % n] += 0.2;
    m.b[i][i] = 0.1;
    m.d[i][0] = s.normal();
  }
  return m;
}

// ---- data: BY groups of rows, the first row of each the lags' lead-in

struct Group {
  Mat x, y;  // a row per observation; y NaN where missing
};

struct Data {
  std::vector<Group> groups;
};

// The model's dynamic solution from a lead-in of its own, with noise: data
// where static and dynamic solutions differ.
Data makedata(const Model& m, size_t ngroups, size_t rows, uint64_t seed) {
  testdata::Stream s{seed};
  Data out;
  for (size_t g = 0; g < ngroups; ++g) {
    Group grp;
    Vec last(m.y.size());
    for (size_t i = 0; i < m.y.size(); ++i) last[i] = 3 + s.normal();
    for (size_t t = 0; t < rows; ++t) {
      Vec x(m.x.size());
      for (double& v : x) v = s.normal();
      Vec rhs(m.y.size());
      for (size_t i = 0; i < m.y.size(); ++i) {
        rhs[i] = m.c[i];
        for (size_t j = 0; j < m.y.size(); ++j) rhs[i] += m.b[i][j] * last[j];
        for (size_t k = 0; k < m.x.size(); ++k) rhs[i] += m.d[i][k] * x[k];
      }
      Vec y = t == 0 ? last : lusolve(m.lu, rhs);
      for (double& v : y) v += 0.5 * s.normal();
      grp.x.push_back(x);
      grp.y.push_back(y);
      last = y;
    }
    out.groups.push_back(grp);
  }
  return out;
}

std::string datacsv(const Model& m, const Data& d) {
  std::string s = "g,t";
  for (const std::string& v : m.x) s += "," + v;
  for (const std::string& v : m.y) s += "," + v;
  s += "\n";
  for (size_t g = 0; g < d.groups.size(); ++g)
    for (size_t t = 0; t < d.groups[g].x.size(); ++t) {
      s += std::to_string(g + 1) + "," + std::to_string(t + 1);
      for (double v : d.groups[g].x[t]) s += "," + e2e::number(v);
      for (double v : d.groups[g].y[t]) s += "," + (std::isnan(v) ? std::string(".") : e2e::number(v));
      s += "\n";
    }
  return s;
}

// ---- the solutions: (group, t, replication) -> the solved values

using Key = std::tuple<int, int, int>;
using Paths = std::map<Key, Vec>;

// The exact solution of every observation after each group's lead-in.
// Row t reads its lags from the data when `fromdata`(t) (t counted from 1,
// the first solved row), else from the solution of the row before; with
// `forecast` a present actual value fixes its variable.
Paths reference(const Model& m, const Data& d, const std::function<bool(size_t)>& fromdata, bool forecast) {
  Paths out;
  const size_t n = m.y.size();
  for (size_t g = 0; g < d.groups.size(); ++g) {
    const Group& grp = d.groups[g];
    Vec last = grp.y[0];
    for (size_t t = 1; t < grp.x.size(); ++t) {
      const Vec& lag = fromdata(t) ? grp.y[t - 1] : last;
      Vec rhs(n);
      for (size_t i = 0; i < n; ++i) {
        // a lag the equation does not read may be missing
        rhs[i] = m.c[i];
        for (size_t j = 0; j < n; ++j)
          if (m.b[i][j] != 0.0) rhs[i] += m.b[i][j] * lag[j];
        for (size_t k = 0; k < m.x.size(); ++k) rhs[i] += m.d[i][k] * grp.x[t][k];
      }
      bool fixed = false;
      if (forecast)
        for (double v : grp.y[t]) fixed = fixed || !std::isnan(v);
      Vec sol;
      if (!fixed) {
        sol = lusolve(m.lu, rhs);
      } else {
        // a fixed variable's equation becomes "variable = actual"
        Mat sys(n, Vec(n + 1, 0.0));
        for (size_t i = 0; i < n; ++i) {
          if (!std::isnan(grp.y[t][i])) {
            sys[i][i] = 1.0;
            sys[i][n] = grp.y[t][i];
            continue;
          }
          for (size_t j = 0; j < n; ++j) sys[i][j] = (i == j ? 1.0 : 0.0) - m.a[i][j];
          sys[i][n] = rhs[i];
        }
        e2e::gaussjordan(sys);
        sol.resize(n);
        for (size_t i = 0; i < n; ++i) sol[i] = sys[i][n];
      }
      out[Key(static_cast<int>(g + 1), static_cast<int>(t + 1), 0)] = sol;
      last = sol;
    }
  }
  return out;
}

const auto kStatic = [](size_t) { return true; };
const auto kDynamic = [](size_t) { return false; };

// ---- the methods

enum class Kind { residual, change, leastsquares };

struct Method {
  const char* name;
  const char* options;
  Kind kind;
  bool forecast;      // takes FORECAST
  bool simultaneous;  // solves a simultaneous model
};

const Method kNewtonThreshold{"NEWTON LUSOLVER=THRESHOLD", "newton lusolver=threshold", Kind::residual, true, true};
const Method kNewtonDirect{"NEWTON LUSOLVER=DIRECT", "newton lusolver=direct", Kind::residual, true, true};
const Method kJacobi{"JACOBI", "jacobi maxiter=3000", Kind::residual, true, true};
const Method kSeidel{"SEIDEL", "seidel maxiter=3000", Kind::change, false, true};
const Method kOnepass{"ONEPASS", "onepass", Kind::residual, true, false};
const Method kInterior{"INTERIORPOINT", "interiorpoint", Kind::leastsquares, true, true};
const Method kActive{"ACTIVESET", "activeset", Kind::leastsquares, true, true};

const Method kMethods[] = {kNewtonThreshold, kNewtonDirect, kJacobi, kSeidel, kOnepass, kInterior, kActive};

// ACTIVESET is left out of the large model for the time its dense working
// set of 300 unknowns takes (seconds an observation); it meets the other
// methods on the small models.
bool applies(const Method& me, const Model& m) {
  if (m.name == "large" && std::string(me.name) == kActive.name) return false;
  return me.simultaneous || m.name == "recursive";
}

constexpr double kConverge = 1e-12;
const char* const kConvergeText = "1e-12";

// The largest size of a solved value, plus the norm's offset.
double scaleof(const Paths& p) {
  double y = 1.0;
  for (const auto& [k, v] : p)
    for (double e : v) y = std::max(y, std::fabs(e));
  return y + 1e-6;
}

// How far a solution of one observation may be from the exact one, per unit
// of the stopping test and of the solved values' size.
double perobservation(const Method& me, const Model& m) {
  switch (me.kind) {
    case Kind::change:
      // (a sweep that does not contract has no bound: no comparison passes)
      return m.seidel < 1 ? m.seidel / (1 - m.seidel) : std::nan("");
    case Kind::leastsquares:
      // the least sum of squares stops on its gradient A'r: the residuals
      // are within kappa of it, the solution within kappa again
      return m.kappa * m.kappa;
    case Kind::residual:
      break;
  }
  return m.kappa;
}

// The bound on the distance of a solution path from the exact path: an
// observation's own error and what the lags carry, over `rows` rows, with
// the rounding of the reference's own solve.
double pathbound(const Method& me, const Model& m, bool dynamic, size_t rows, double scale,
                 double converge = kConverge) {
  double carry = 0.0;
  for (size_t k = 0; k < (dynamic ? std::min(rows, m.lagpowers.size()) : 1); ++k) carry += m.lagpowers[k];
  const double rounding = 8.0 * static_cast<double>(m.y.size()) * DBL_EPSILON * m.kappa;
  return carry * (perobservation(me, m) * converge + rounding) * scale;
}

// ---- running the program

struct Solved {
  int status = -1;
  std::string err, out, outcsv;
  Paths paths;
};

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The paths of data set `name`.csv in dir, the values of `names`.
Paths readpaths(const fs::path& file, const std::vector<std::string>& names) {
  const std::map<std::string, Vec> cols = e2e::readcsv(file);
  Paths out;
  // BY and ID columns keep the data's spelling, the model's are upper case
  if (cols.find("t") == cols.end()) return out;
  const Vec& t = cols.at("t");
  for (size_t r = 0; r < t.size(); ++r) {
    const auto col = [&](const char* c) {
      const auto it = cols.find(c);
      return it == cols.end() ? 0 : static_cast<int>(it->second[r]);
    };
    Vec v;
    for (const std::string& nm : names) {
      const auto it = cols.find(upper(nm));
      v.push_back(it == cols.end() ? std::nan("") : it->second[r]);
    }
    out[Key(col("g"), static_cast<int>(t[r]), col("_REP_"))] = v;
  }
  return out;
}

// `program` run in dir on d.csv there; OUT= is o.csv.
Solved run(const fs::path& dir, const std::string& program, const std::vector<std::string>& names,
        const std::string& args = "--threads 2") {
  // a run another combination of the row made already
  static std::map<std::string, Solved> made;
  const std::string key = args + "\n" + program + "\n" + e2e::readfile(dir / "d.csv");
  if (const auto it = made.find(key); it != made.end() && it->second.paths.size() > 0) return it->second;
  const e2e::ProgramRun r = e2e::runprogram(dir, program, args);
  Solved& out = made[key];
  out.status = r.status;
  out.err = r.err;
  out.out = r.out;
  if (fs::exists(dir / "o.csv")) {
    out.outcsv = e2e::readfile(dir / "o.csv");
    out.paths = readpaths(dir / "o.csv", names);
  }
  return out;
}

void writedata(const fs::path& dir, const Model& m, const Data& d) { std::ofstream(dir / "d.csv") << datacsv(m, d); }

// The program of a solve of model m: ID, BY, the equations and the SOLVE
// statement with `options`.
std::string solveprogram(const Model& m, const std::string& options, bool by = true, bool general = false,
                         bool parms = false) {
  return std::string("id t;\n") + (by ? "by g;\n" : "") + m.equations(general, parms) + "solve" + m.names() +
         " / data=d out=o converge=" + kConvergeText + " " + options + ";\n";
}

// Every observation of `want` in `got` within tol (replication 0 of `got`
// unless the keys say otherwise).
void compare(Check& c, const Paths& got, const Paths& want, double tol, const std::string& what) {
  c.that(!want.empty(), what + ": nothing to compare");
  for (const auto& [k, v] : want) {
    const auto it = got.find(k);
    std::ostringstream where;
    where << what << " group " << std::get<0>(k) << " t " << std::get<1>(k) << " rep " << std::get<2>(k);
    if (it == got.end()) {
      c.that(false, where.str() + " is missing");
      continue;
    }
    for (size_t i = 0; i < v.size(); ++i) c.near(it->second[i], v[i], tol, where.str() + " variable " + std::to_string(i));
  }
}

// The paths of replication `rep`, keyed as replication 0.
Paths replication(const Paths& p, int rep) {
  Paths out;
  for (const auto& [k, v] : p)
    if (std::get<2>(k) == rep) out[Key(std::get<0>(k), std::get<1>(k), 0)] = v;
  return out;
}

// ---- the shared fixtures

struct Fixture {
  Model model;
  Data data;
  size_t rows;  // rows of a group, the lead-in included
};

const Fixture& fixture(const std::string& name) {
  static const std::map<std::string, Fixture> all = [] {
    std::map<std::string, Fixture> f;
    for (const bool recursive : {false, true}) {
      Fixture x{smallmodel(recursive), {}, 12};
      x.model.prepare(x.rows);
      x.data = makedata(x.model, 2, x.rows, recursive ? 7 : 5);
      f[x.model.name] = x;
    }
    Fixture large{largemodel(), {}, 10};
    large.model.prepare(large.rows);
    large.data = makedata(large.model, 1, large.rows, 11);
    f["large"] = large;
    return f;
  }();
  return all.at(name);
}

// The data of a FORECAST: y2 missing in every other row, y1 and y3 in each
// group's last row only (the rows before give the static lags).
Data forecastdata(const Data& d) {
  Data f = d;
  for (Group& g : f.groups)
    for (size_t t = 1; t < g.y.size(); ++t) {
      if (t % 2 == 0) g.y[t][1] = std::nan("");
      if (t + 1 == g.y.size()) g.y[t][0] = g.y[t][2] = std::nan("");
    }
  return f;
}

struct Mode {
  const char* name;
  const char* options;
  bool forecast, dynamic;
};

const Mode kModes[] = {{"SIMULATE STATIC", "simulate static", false, false},
                       {"SIMULATE DYNAMIC", "simulate dynamic", false, true},
                       {"FORECAST STATIC", "forecast static", true, false},
                       {"FORECAST DYNAMIC", "forecast dynamic", true, true}};

// ---- the rows

// Every method solves every mode to the exact solution within its bound,
// so any two methods agree within the sum of their bounds.
TEST(SolveRelations, MethodsAgree) {
  e2e::TempDir scratch;
  for (const char* name : {"simultaneous", "recursive", "large"}) {
    const Fixture& f = fixture(name);
    const bool large = f.model.name == "large";
    for (const Mode& mode : kModes) {
      if (mode.forecast && large) continue;
      const Data data = mode.forecast ? forecastdata(f.data) : f.data;
      std::ofstream(scratch.path / "d.csv") << datacsv(f.model, data);
      const Paths want = reference(f.model, data, mode.dynamic ? +kDynamic : +kStatic, mode.forecast);
      for (const Method& me : kMethods) {
        if (!applies(me, f.model) || (mode.forecast && !me.forecast)) continue;
        Check c{f.model.name + ", " + me.name + ", " + mode.name, {}};
        SCOPED_TRACE(c.combination);
        const Solved r = run(scratch.path, solveprogram(f.model, std::string(me.options) + " " + mode.options),
                          f.model.y);
        c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
        compare(c, r.paths, want, pathbound(me, f.model, mode.dynamic, f.rows, scaleof(want)), "solution");
        settle("MethodsAgree", c);
      }
    }
  }
}

// Replaces each group's solved rows (all but the lead-in) by a solution.
Data withsolution(const Data& d, const Paths& p) {
  Data out = d;
  for (size_t g = 0; g < out.groups.size(); ++g)
    for (size_t t = 1; t < out.groups[g].y.size(); ++t) {
      const auto it = p.find(Key(static_cast<int>(g + 1), static_cast<int>(t + 1), 0));
      if (it != p.end()) out.groups[g].y[t] = it->second;
    }
  return out;
}

// Two ways of asking for one solution agree: for every model and method,
// the run with options `first` and the run with `second` (each with its
// lag source, for the bound), on the model's data or its FORECAST data.
struct Way {
  std::string options;
  bool dynamic;
};

void twoways(const char* row, const std::vector<std::string>& models, const Way& first, const Way& second,
             bool forecast) {
  e2e::TempDir scratch;
  for (const std::string& name : models) {
    const Fixture& f = fixture(name);
    const Data data = forecast ? forecastdata(f.data) : f.data;
    for (const Method& me : kMethods) {
      if (!applies(me, f.model) || (forecast && !me.forecast)) continue;
      Check c{f.model.name + ", " + me.name + (forecast ? ", FORECAST" : ", SIMULATE"), {}};
      SCOPED_TRACE(c.combination);
      writedata(scratch.path, f.model, data);
      const std::string mode = forecast ? " forecast " : " simulate ";
      const Solved a = run(scratch.path, solveprogram(f.model, me.options + mode + first.options), f.model.y);
      const Solved b = run(scratch.path, solveprogram(f.model, me.options + mode + second.options), f.model.y);
      c.that(a.status == 0, first.options + ": exit status " + std::to_string(a.status) + ": " + a.err);
      c.that(b.status == 0, second.options + ": exit status " + std::to_string(b.status) + ": " + b.err);
      const double scale = scaleof(a.paths);
      const double tol = pathbound(me, f.model, first.dynamic, f.rows, scale) +
                         pathbound(me, f.model, second.dynamic, f.rows, scale);
      compare(c, a.paths, b.paths, tol, first.options + " against " + second.options);
      c.that(a.paths.size() == b.paths.size(), "the two runs solve different observations");
      settle(row, c);
    }
  }
}

// SIMULATE reads a solved variable's data only as the start of the first
// observation of a series (where no solution goes before): a dynamic
// simulation (whose lags after the lead-in are its own solution) gives the
// same digits on the data and on data whose later solved rows hold other
// values, here the exact solution moved by a fraction of CONVERGE= (values
// that meet the stopping test, and would be taken as the solution were they
// read as starting values).
TEST(SolveRelations, SimulateDoesNotReadTheSolvedData) {
  e2e::TempDir scratch;
  for (const char* name : {"simultaneous", "recursive"}) {
    const Fixture& f = fixture(name);
    Data moved = withsolution(f.data, reference(f.model, f.data, kDynamic, false));
    for (size_t k = 0; k < moved.groups.size(); ++k) {
      Group& g = moved.groups[k];
      g.y[1] = f.data.groups[k].y[1];  // the first solved row keeps its data
      for (size_t t = 2; t < g.y.size(); ++t)
        for (size_t i = 0; i < g.y[t].size(); ++i) g.y[t][i] *= 1 + (i % 2 == 0 ? 0.3 : -0.2) * kConverge;
    }
    for (const Method& me : kMethods) {
      if (!applies(me, f.model)) continue;
      Check c{f.model.name + ", " + me.name, {}};
      SCOPED_TRACE(c.combination);
      const std::string program = solveprogram(f.model, me.options + std::string(" simulate dynamic"));
      writedata(scratch.path, f.model, f.data);
      const Solved a = run(scratch.path, program, f.model.y);
      writedata(scratch.path, f.model, moved);
      const Solved b = run(scratch.path, program, f.model.y);
      c.that(a.status == 0 && b.status == 0, "exit status " + std::to_string(a.status) + " and " +
                                                 std::to_string(b.status) + ": " + a.err + b.err);
      c.that(a.paths.size() == b.paths.size(), "the two runs solve different observations");
      compare(c, b.paths, a.paths, 0.0, "moved data against the data");
      settle("SimulateDoesNotReadTheSolvedData", c);
    }
  }
}

// NAHEAD=1 starts every observation from the data's lags: the static
// solution.
TEST(SolveRelations, NaheadOneIsStatic) {
  twoways("NaheadOneIsStatic", {"simultaneous", "recursive", "large"}, {"nahead=1", false}, {"static", false}, false);
  twoways("NaheadOneIsStatic", {"simultaneous"}, {"nahead=1", false}, {"static", false}, true);
}

// A horizon as long as the series (or longer) is one dynamic run from each
// group's lead-in.
TEST(SolveRelations, NaheadOverTheSeriesIsDynamic) {
  // a group has 11 solved rows: a horizon of exactly the series, and one
  // far past it
  twoways("NaheadOverTheSeriesIsDynamic", {"simultaneous", "recursive", "large"}, {"nahead=11", true},
          {"dynamic", true}, false);
  twoways("NaheadOverTheSeriesIsDynamic", {"simultaneous"}, {"nahead=11", true}, {"dynamic", true}, true);
  twoways("NaheadOverTheSeriesIsDynamic", {"simultaneous"}, {"nahead=1000", true}, {"dynamic", true}, false);
}

// START=k: the first k solved observations read the data's lags, the rest
// the solution's.  START=1 is the dynamic solution (the first observation
// reads the lead-in either way); a start past the series is the static one;
// a start within it is checked against the exact solution of that rule.
TEST(SolveRelations, StartSplitsStaticFromDynamic) {
  twoways("StartSplitsStaticFromDynamic", {"simultaneous", "recursive"}, {"start=1", true}, {"dynamic", true}, false);
  twoways("StartSplitsStaticFromDynamic", {"simultaneous", "recursive"}, {"start=11", false}, {"static", false},
          false);
  e2e::TempDir scratch;
  for (const char* name : {"simultaneous", "recursive"}) {
    const Fixture& f = fixture(name);
    writedata(scratch.path, f.model, f.data);
    const size_t k = 4;
    const Paths want = reference(f.model, f.data, [k](size_t t) { return t <= k; }, false);
    for (const Method& me : kMethods) {
      if (!applies(me, f.model)) continue;
      Check c{f.model.name + ", " + me.name + ", START=4", {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path, solveprogram(f.model, me.options + std::string(" start=4")), f.model.y);
      c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
      compare(c, r.paths, want, pathbound(me, f.model, true, f.rows, scaleof(want)), "solution");
      settle("StartSplitsStaticFromDynamic", c);
    }
  }
}

// Solving the data that a dynamic solve made, statically, gives that
// solution back: its lags are then the solution's own.
TEST(SolveRelations, StaticIsDynamicOnTheSolvedData) {
  e2e::TempDir scratch;
  for (const char* name : {"simultaneous", "recursive", "large"}) {
    const Fixture& f = fixture(name);
    for (const Method& me : kMethods) {
      if (!applies(me, f.model)) continue;
      Check c{f.model.name + ", " + me.name, {}};
      SCOPED_TRACE(c.combination);
      writedata(scratch.path, f.model, f.data);
      const Solved dyn = run(scratch.path, solveprogram(f.model, me.options + std::string(" dynamic")), f.model.y);
      writedata(scratch.path, f.model, withsolution(f.data, dyn.paths));
      const Solved stat = run(scratch.path, solveprogram(f.model, me.options + std::string(" static")), f.model.y);
      c.that(dyn.status == 0 && stat.status == 0, "exit status " + std::to_string(dyn.status) + " and " +
                                                      std::to_string(stat.status) + ": " + dyn.err + stat.err);
      const double scale = scaleof(dyn.paths);
      // the static solve's own error, and the dynamic one's error with what
      // its lags carry into the static solve's observation
      const double tol = pathbound(me, f.model, false, f.rows, scale) +
                         (1 + f.model.lagpowers[1]) * pathbound(me, f.model, true, f.rows, scale);
      compare(c, stat.paths, dyn.paths, tol, "static on the dynamic solution");
      settle("StaticIsDynamicOnTheSolvedData", c);
    }
  }
}

// FORECAST with every actual value present takes them all: the output is
// the data, digit for digit, whether the equations are normalized or in
// general form (each variable's data then take out the equation matched
// to it).
TEST(SolveRelations, ForecastWithEveryActualIsTheData) {
  e2e::TempDir scratch;
  for (const char* name : {"simultaneous", "recursive"}) {
    const Fixture& f = fixture(name);
    writedata(scratch.path, f.model, f.data);
    Paths want;
    for (size_t g = 0; g < f.data.groups.size(); ++g)
      for (size_t t = 1; t < f.data.groups[g].y.size(); ++t)
        want[Key(static_cast<int>(g + 1), static_cast<int>(t + 1), 0)] = f.data.groups[g].y[t];
    for (const Method& me : kMethods) {
      if (!applies(me, f.model) || !me.forecast) continue;
      for (const bool general : {false, true})
        for (const char* lags : {"static", "dynamic"}) {
          // ONEPASS takes normalized equations only (it refuses the rest)
          if (general && std::string(me.name) == kOnepass.name) continue;
          Check c{f.model.name + ", " + me.name + ", " + lags + (general ? ", general form" : ""), {}};
          SCOPED_TRACE(c.combination);
          const Solved r = run(
              scratch.path, solveprogram(f.model, me.options + std::string(" forecast ") + lags, true, general),
              f.model.y);
          c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
          compare(c, r.paths, want, 0.0, "forecast");
          settle("ForecastWithEveryActualIsTheData", c);
        }
    }
  }
}

// The rounding level of the stopping test at the exact solution: each
// equation's residual, evaluated in floating point, is within a few units of
// rounding of the sum of its terms' sizes, relative to its variable.
double roundinglevel(const Model& m, const Data& d, const Paths& exact, bool dynamic) {
  double level = 0.0;
  for (const auto& [k, y] : exact) {
    const Group& g = d.groups[static_cast<size_t>(std::get<0>(k) - 1)];
    const size_t t = static_cast<size_t>(std::get<1>(k) - 1);
    const auto prev = exact.find(Key(std::get<0>(k), std::get<1>(k) - 1, 0));
    const Vec& lag = dynamic && prev != exact.end() ? prev->second : g.y[t - 1];
    for (size_t i = 0; i < y.size(); ++i) {
      double terms = std::fabs(y[i]) + std::fabs(m.c[i]);
      for (size_t j = 0; j < y.size(); ++j) terms += std::fabs(m.a[i][j] * y[j]) + std::fabs(m.b[i][j] * lag[j]);
      for (size_t j = 0; j < m.x.size(); ++j) terms += std::fabs(m.d[i][j] * g.x[t][j]);
      level = std::max(level, DBL_EPSILON * terms / (std::fabs(y[i]) + 1e-6));
    }
  }
  return level;
}

// One Newton step solves a linear model to rounding: with MAXITER=1 every
// observation meets a CONVERGE= a few times the rounding level of its
// equations, and lies within the bound of that CONVERGE= from the exact
// solution.
TEST(SolveRelations, OneNewtonStepSolvesALinearModel) {
  e2e::TempDir scratch;
  for (const char* name : {"simultaneous", "large"}) {
    const Fixture& f = fixture(name);
    writedata(scratch.path, f.model, f.data);
    for (const Method& me : {kNewtonThreshold, kNewtonDirect})
      for (const bool dynamic : {false, true}) {
        Check c{f.model.name + ", " + me.name + (dynamic ? ", DYNAMIC" : ", STATIC"), {}};
        SCOPED_TRACE(c.combination);
        const Paths want = reference(f.model, f.data, dynamic ? +kDynamic : +kStatic, false);
        const double converge = 16 * roundinglevel(f.model, f.data, want, dynamic);
        const Solved r = run(scratch.path,
                             "id t;\nby g;\n" + f.model.equations() + "solve" + f.model.names() +
                                 " / data=d out=o maxiter=1 converge=" + e2e::number(converge) + " " + me.options +
                                 (dynamic ? " dynamic" : " static") + ";\n",
                             f.model.y);
        c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
        compare(c, r.paths, want, pathbound(me, f.model, dynamic, f.rows, scaleof(want), converge), "one step");
        settle("OneNewtonStepSolvesALinearModel", c);
      }
  }
}

// The covariance of the drawn errors: y1 and y2 draw, the identity y3 not.
std::string covariance(bool zero) {
  return zero ? "_NAME_,y1,y2,y3\ny1,0,0,0\ny2,0,0,0\ny3,0,0,0\n"
              : "_NAME_,y1,y2,y3\ny1,0.5,0.1,0\ny2,0.1,0.3,0\ny3,0,0,0\n";
}

// The estimates of the parameter constants c1 and c2 of both small models
// and their covariance: each replication draws them.
const char* const kEstimates = "_NAME_,_TYPE_,C1,C2\n,OLS,1,2\nC1,OLS,0.04,0.01\nC2,OLS,0.01,0.09\n";

// A source of the replications' draws: the errors of s.csv alone, or with
// the parameters drawn from e.csv, each BY group on one thread after the
// other (the case where a job runs a group after drawing for another).
struct DrawSource {
  const char* name;
  const char* options;
  bool parms;
  const char* threads;
};
const DrawSource kDrawnErrors{"drawn errors", " sdata=s", false, "--threads 2"};
const DrawSource kDrawnParameters{"drawn parameters", " sdata=s estdata=e", true, "--threads 1"};

// SEIDEL runs replications as JACOBI: the bound of either.
double replicationbound(const Method& me, const Model& m, bool dynamic, size_t rows, double scale) {
  return std::max(pathbound(me, m, dynamic, rows, scale), pathbound(kJacobi, m, dynamic, rows, scale));
}

// A replication's draws depend on the seed, its group and its number only:
// RANDOM=2 is the first three replications (0, 1, 2) of RANDOM=4, in every
// mode (a FORECAST draws for the values it solves), with drawn errors (every
// method) and with drawn parameters too (NEWTON).
TEST(SolveRelations, RandomIsAPrefix) {
  e2e::TempDir scratch;
  std::ofstream(scratch.path / "s.csv") << covariance(false);
  std::ofstream(scratch.path / "e.csv") << kEstimates;
  for (const char* name : {"simultaneous", "recursive"}) {
    const Fixture& f = fixture(name);
    for (const Method& me : kMethods) {
      if (!applies(me, f.model)) continue;
      for (const Mode& mode : kModes) {
        if (mode.forecast && !me.forecast) continue;
        writedata(scratch.path, f.model, mode.forecast ? forecastdata(f.data) : f.data);
        for (const DrawSource& source : {kDrawnErrors, kDrawnParameters}) {
          if (source.parms && std::string(me.name) != kNewtonThreshold.name) continue;
          Check c{f.model.name + ", " + me.name + ", " + mode.name + ", " + source.name, {}};
          SCOPED_TRACE(c.combination);
          const std::string options = me.options + std::string(source.options) + " seed=4321 " + mode.options;
          const Solved few = run(scratch.path, solveprogram(f.model, options + " random=2", true, false, source.parms),
                                 f.model.y, source.threads);
          const Solved many = run(scratch.path,
                                  solveprogram(f.model, options + " random=4", true, false, source.parms), f.model.y,
                                  source.threads);
          c.that(few.status == 0 && many.status == 0, "exit status " + std::to_string(few.status) + " and " +
                                                          std::to_string(many.status) + ": " + few.err + many.err);
          c.that(few.paths.size() == 3 * (f.rows - 1) * f.data.groups.size(), "RANDOM=2 has not 3 replications");
          const double tol = 2 * replicationbound(me, f.model, mode.dynamic, f.rows, scaleof(many.paths));
          compare(c, many.paths, few.paths, tol, "RANDOM=4 against RANDOM=2");
          settle("RandomIsAPrefix", c);
        }
      }
    }
  }
}

// Errors drawn from a zero covariance are zero: every replication is the
// solution without errors (replication 0), and that is the exact solution,
// in every mode.  With the parameters drawn as well, replication 0 of every
// BY group is still that solution, at the estimates.
TEST(SolveRelations, ZeroCovarianceIsTheDeterministicSolve) {
  e2e::TempDir scratch;
  std::ofstream(scratch.path / "s.csv") << covariance(true);
  std::ofstream(scratch.path / "e.csv") << kEstimates;
  for (const char* name : {"simultaneous", "recursive"}) {
    const Fixture& f = fixture(name);
    for (const Method& me : kMethods) {
      if (!applies(me, f.model)) continue;
      for (const Mode& mode : kModes) {
        if (mode.forecast && !me.forecast) continue;
        const bool dynamic = mode.dynamic;
        const Data data = mode.forecast ? forecastdata(f.data) : f.data;
        writedata(scratch.path, f.model, data);
        const Paths want = reference(f.model, data, dynamic ? +kDynamic : +kStatic, mode.forecast);
        for (const DrawSource& source : {kDrawnErrors, kDrawnParameters}) {
          Check c{f.model.name + ", " + me.name + ", " + mode.name + ", " + source.name, {}};
          SCOPED_TRACE(c.combination);
          const Solved r = run(scratch.path,
                               solveprogram(f.model,
                                            me.options + std::string(source.options) + " seed=99 random=3 " +
                                                mode.options,
                                            true, false, source.parms),
                               f.model.y, source.threads);
          c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
          const double tol = replicationbound(me, f.model, dynamic, f.rows, scaleof(want));
          for (int rep = 0; rep <= (source.parms ? 0 : 3); ++rep)
            compare(c, replication(r.paths, rep), want, tol, "replication " + std::to_string(rep));
          settle("ZeroCovarianceIsTheDeterministicSolve", c);
        }
      }
    }
  }
}

// The same program and data give the same digits on 1 and on 3 threads:
// BY groups, replications, horizons and the large model's solvers.
TEST(SolveRelations, ThreadsGiveTheSameDigits) {
  e2e::TempDir scratch;
  std::ofstream(scratch.path / "s.csv") << covariance(false);
  std::ofstream(scratch.path / "e.csv") << kEstimates;
  struct Case {
    const char* model;
    std::string options;
    bool parms = false;  // the constants are parameters, drawn from e.csv
  };
  std::vector<Case> cases;
  for (const Method& me : kMethods) {
    const char* model = me.simultaneous ? "simultaneous" : "recursive";
    cases.push_back({model, me.options + std::string(" sdata=s seed=17 random=3 dynamic")});
    cases.push_back({model, me.options + std::string(" sdata=s seed=17 random=3 static")});
    cases.push_back({model, me.options + std::string(" nahead=3")});
  }
  cases.push_back({"simultaneous", kNewtonThreshold.options + std::string(kDrawnParameters.options) +
                                      " seed=17 random=3 dynamic", true});
  cases.push_back({"large", kNewtonThreshold.options + std::string(" dynamic")});
  cases.push_back({"large", kNewtonDirect.options + std::string(" dynamic")});
  for (const Case& k : cases) {
    const Fixture& f = fixture(k.model);
    Check c{f.model.name + ", " + k.options, {}};
    SCOPED_TRACE(c.combination);
    writedata(scratch.path, f.model, f.data);
    const std::string program = solveprogram(f.model, k.options, true, false, k.parms);
    const Solved one = run(scratch.path, program, f.model.y, "--threads 1");
    const Solved three = run(scratch.path, program, f.model.y, "--threads 3");
    c.that(one.status == 0 && three.status == 0, "exit status " + std::to_string(one.status) + " and " +
                                                     std::to_string(three.status) + ": " + one.err + three.err);
    c.that(!one.outcsv.empty() && one.outcsv == three.outcsv, "OUT= differs");
    c.that(one.out == three.out, "the printed tables differ");
    settle("ThreadsGiveTheSameDigits", c);
  }
}

// The random functions draw by the observation's number in the data set
// and the replication: under BY, OUT= is the same at 1, 2, 3 and 8 threads
// for ONEPASS, NEWTON, an n-ahead solve and a Monte Carlo solve, and every
// observation draws what it draws in a solve without BY (the replication 0
// of a Monte Carlo solve, each n-ahead run that covers it).  Under RANGE
// (with BY or without) an observation draws by its row in the data set, as
// without RANGE.
TEST(SolveRelations, RandomFunctionsDrawByTheObservation) {
  e2e::TempDir scratch;
  {
    std::ofstream d(scratch.path / "b.csv");
    d << "id,grp\n";
    for (int i = 0; i < 1200; ++i) d << i + 1 << "," << i / 400 << "\n";
  }
  std::ofstream(scratch.path / "s.csv") << "_NAME_,u\nu,0.01\n";
  const std::string draws = "id id;\nu = urand(7);\nn = nrand(7);\n";
  const e2e::ProgramRun plain = e2e::runprogram(scratch.path, draws + "solve u n / onepass data=b out=o;\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.num.at("U").size(), 1200u);
  struct Solve {
    const char* options;
    const char* statements;  // before the SOLVE
    size_t rows;             // observations solved
  };
  const Solve solves[] = {
      {"onepass", "by grp;\n", 1200},
      {"newton", "by grp;\n", 1200},
      {"onepass nahead=3", "by grp;\n", 1200},
      {"onepass random=2 seed=5 sdata=s", "by grp;\n", 1200},
      {"onepass", "range id = 250 to 1000;\n", 751},
      {"onepass nahead=3", "range id = 250 to 1000;\nby grp;\n", 751},
      {"onepass random=2 seed=5 sdata=s", "range id = 250 to 1000;\nby grp;\n", 751},
  };
  for (const Solve& solve : solves) {
    const char* options = solve.options;
    Check c{std::string(solve.statements) + options, {}};
    SCOPED_TRACE(c.combination);
    const std::string program = draws + solve.statements + "solve u n / " + options + " data=b out=o;\n";
    std::string first;
    for (const char* threads : {"--threads 1", "--threads 2", "--threads 3", "--threads 8"}) {
      const e2e::ProgramRun r = e2e::runprogram(scratch.path, program, threads);
      c.that(r.status == 0, std::string(threads) + ": exit status " + std::to_string(r.status) + ": " + r.err);
      const std::string text = e2e::readfile(scratch.path / "o.csv");
      if (first.empty()) {
        first = text;
        const std::vector<double>& id = r.num.at("id");
        const std::vector<double>& u = r.num.at("U");
        const std::vector<double>& n = r.num.at("N");
        const auto rep = r.num.find("_REP_");
        // ONEPASS gives the drawn value itself; NEWTON stops within its
        // criterion (1e-8 by default) of it
        const bool newton = std::string(options).rfind("newton", 0) == 0;
        const auto tol = [newton](double want) { return newton ? 1e-8 * (std::fabs(want) + 1e-6) : 0.0; };
        size_t compared = 0;
        for (size_t i = 0; i < id.size(); ++i) {
          if (rep != r.num.end() && rep->second.at(i) != 0) continue;
          const auto at = static_cast<size_t>(id[i]) - 1;
          c.near(u.at(i), plain.num.at("U").at(at), tol(plain.num.at("U").at(at)), "u of observation " + std::to_string(at + 1));
          c.near(n.at(i), plain.num.at("N").at(at), tol(plain.num.at("N").at(at)), "n of observation " + std::to_string(at + 1));
          ++compared;
        }
        c.that(compared == solve.rows, "OUT= has " + std::to_string(compared) + " rows to compare");
      } else {
        c.that(text == first, std::string("OUT= at ") + threads + " differs from one thread");
      }
    }
    settle("RandomFunctionsDrawByTheObservation", c);
  }
}

// Goal seeking: y1's equation in general form solves for its input x1 given
// y1.  On data whose endogenous values are the exact dynamic solution, with
// x1 missing, solving x1 y2 y3 gives x1 back (and y2, y3 stay the
// solution), with the lags from the data or from the solution.
TEST(SolveRelations, GoalSeekingRecoversItsInput) {
  const Fixture& f = fixture("simultaneous");
  const Model& m = f.model;
  // the model whose unknowns are x1, y2, y3: column 0 of I - A becomes
  // the derivatives of the equations in x1, -D's column 0; lag(y1) is data
  Model goal = m;
  for (size_t i = 0; i < 3; ++i) {
    goal.a[i][0] = (i == 0 ? 1.0 : 0.0) + m.d[i][0];
    goal.b[i][0] = 0.0;
  }
  goal.prepare(f.rows);
  const Paths path = reference(m, f.data, kDynamic, false);
  Data data = withsolution(f.data, path);
  for (Group& g : data.groups)
    for (size_t t = 1; t < g.x.size(); ++t) g.x[t][0] = std::nan("");
  Paths want;
  for (const auto& [k, v] : path) want[k] = {f.data.groups[std::get<0>(k) - 1].x[std::get<1>(k) - 1][0], v[1], v[2]};
  e2e::TempDir scratch;
  std::string csv = datacsv(m, data);
  std::ofstream(scratch.path / "d.csv") << csv;
  // y1's equation as a residual
  std::string program = "id t;\nby g;\nendogenous x1;\n";
  std::stringstream lines(m.equations());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("y1 = ", 0) == 0) line = "eq.seek = y1 - (" + line.substr(5, line.size() - 6) + ");";
    program += line + "\n";
  }
  // (SEIDEL moves a goal's variable between its sweeps, by its residual
  // over its derivative: the sweep's bound above does not cover that
  // iteration; ONEPASS refuses the simultaneous block)
  for (const Method& me : {kNewtonThreshold, kNewtonDirect, kJacobi, kInterior, kActive})
    for (const bool dynamic : {false, true}) {
      Check c{std::string(me.name) + (dynamic ? ", DYNAMIC" : ", STATIC"), {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path,
                           program + "solve x1 y2 y3 / data=d out=o converge=" + kConvergeText + " " + me.options +
                               (dynamic ? " dynamic" : " static") + ";\n",
                           {"x1", "y2", "y3"});
      c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
      compare(c, r.paths, want, pathbound(me, goal, dynamic, f.rows, scaleof(want)), "goal");
      settle("GoalSeekingRecoversItsInput", c);
    }
}

// SOLVE after FIT solves at FIT's estimates: solving the behavioural
// equations, each reading the other endogenous variable y3 from the data
// and its lags from the data, gives FIT's predicted values.  SEIDEL solves
// a model that is not simultaneous in one sweep and a second that confirms.
TEST(SolveRelations, SolveAtFitEstimatesIsFitsPrediction) {
  const Fixture& f = fixture("simultaneous");
  e2e::TempDir scratch;
  // one group: the fit runs without BY
  Data one = f.data;
  one.groups.resize(1);
  writedata(scratch.path, f.model, one);
  const std::string model =
      "id t;\nparms a0 a1 a2 a3 b0 b1 b2 b3;\n"
      "y1 = a0 + a1*y3 + a2*lag(y1) + a3*x1;\ny2 = b0 + b1*y3 + b2*lag(y3) + b3*x2;\n";
  for (const char* fit : {"ols", "sur", "fiml"})
    for (const Method& me : kMethods) {
      Check c{std::string(fit) + ", " + me.name, {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path,
                           model + "fit y1 y2 / " + fit + " data=d out=f outpredict;\nsolve y1 y2 / static data=d " +
                               "out=o converge=" + kConvergeText + " " + me.options + ";\n",
                           {"y1", "y2"});
      c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
      const Paths predicted = readpaths(scratch.path / "f.csv", {"y1", "y2"});
      // one equation, one unknown: kappa is 1
      compare(c, predicted, r.paths, (kConverge + 8 * DBL_EPSILON) * scaleof(r.paths), "FIT's prediction");
      settle("SolveAtFitEstimatesIsFitsPrediction", c);
    }
  // A damped oscillation, integrated by FIT and by SOLVE at FIT's estimates:
  // SOLVE reproduces FIT's prediction as closely as FIT reproduces the
  // closed form u = e^(-k1 t) (cos(k2 t) + 0.5 sin(k2 t)),
  // v = e^(-k1 t) (0.5 cos(k2 t) - sin(k2 t)).
  testdata::Stream s{424242};
  Vec times = {0};
  for (int i = 0; i < 24; ++i) times.push_back(times.back() + 0.1 + 0.8 * s.uniform());
  const auto closed = [](double k1, double k2, double t) {
    const double e = std::exp(-k1 * t);
    return Vec{e * (std::cos(k2 * t) + 0.5 * std::sin(k2 * t)), e * (0.5 * std::cos(k2 * t) - std::sin(k2 * t))};
  };
  std::string csv = "t,time,u,v,yu,yv\n";
  for (size_t i = 0; i < times.size(); ++i) {
    const Vec uv = closed(0.08, 1.3, times[i]);
    csv += std::to_string(i + 1) + "," + e2e::number(times[i]) + (i == 0 ? ",1,0.5," : ",.,.,") +
           e2e::number(uv[0] + 0.01 * s.normal()) + "," + e2e::number(uv[1] + 0.01 * s.normal()) + "\n";
  }
  std::ofstream(scratch.path / "d.csv") << csv;
  const std::string ode =
      "id t;\nparms k1 0.1 k2 1.2;\ndert.u = -k1*u + k2*v;\ndert.v = -k2*u - k1*v;\nyu = u;\nyv = v;\n"
      "fit yu yv / data=d out=f outpredict outest=e;\n";
  for (const Method& me : {kNewtonThreshold, kNewtonDirect, kInterior, kActive}) {
    Check c{std::string("differential equations, ") + me.name, {}};
    SCOPED_TRACE(c.combination);
    const Solved r = run(scratch.path, ode + "solve u v yu yv / data=d out=o " + me.options + ";\n", {"yu", "yv"});
    // (a fit that does not converge leaves the later runs at the starting
    // values: the exit status says the fit converged)
    c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
    const Paths predicted = readpaths(scratch.path / "f.csv", {"yu", "yv"});
    const std::map<std::string, Vec> est = e2e::readcsv(scratch.path / "e.csv");
    c.that(est.count("K1") == 1 && est.count("K2") == 1, "no estimates in OUTEST=");
    if (!c.misses.empty()) {
      settle("SolveAtFitEstimatesIsFitsPrediction", c);
      continue;
    }
    double fiterror = 0.0;
    for (const auto& [k, v] : predicted) {
      const Vec want = closed(est.at("K1")[0], est.at("K2")[0], times[static_cast<size_t>(std::get<1>(k) - 1)]);
      for (size_t i = 0; i < 2; ++i) fiterror = std::max(fiterror, std::fabs(v[i] - want[i]));
    }
    compare(c, r.paths, predicted, 2 * fiterror + 16 * DBL_EPSILON, "SOLVE against FIT");
    settle("SolveAtFitEstimatesIsFitsPrediction", c);
  }
}

// SOLVE at FIT's estimates reproduces FIT's predicted values for
// differential equations fitted to data that SOLVE made: the fit gives back
// the parameters that made the data, and the two integrations agree.  Both
// run at CONVERGE=1e-8, an integration tolerance of 1e-4 times it; each
// series is held to about a thousand times that tolerance, and the fit
// stops at a relative change of CONVERGE= in its parameters.
TEST(SolveRelations, SolveAtFitEstimatesOfSolvedDifferentialData) {
  e2e::TempDir scratch;
  const double converge = 1e-8, series = 1e3 * 1e-4 * converge;
  const double k1 = 0.08, k2 = 1.3;
  testdata::Stream s{97531};
  Vec times = {0};
  for (int i = 0; i < 24; ++i) times.push_back(times.back() + 0.1 + 0.8 * s.uniform());
  std::string csv = "t,time,u,v\n";
  for (size_t i = 0; i < times.size(); ++i)
    csv += std::to_string(i + 1) + "," + e2e::number(times[i]) + (i == 0 ? ",1,0.5\n" : ",.,.\n");
  std::ofstream(scratch.path / "d.csv") << csv;
  const std::string model = "dert.u = -k1*u + k2*v;\ndert.v = -k2*u - k1*v;\n";
  const Solved made = run(scratch.path,
                          "id t;\nparms k1 " + e2e::number(k1) + " k2 " + e2e::number(k2) + ";\n" + model +
                              "solve u v / data=d out=o converge=1e-8;\n",
                          {"u", "v"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.paths.size(), times.size());
  csv = "t,time,u,v,yu,yv\n";
  for (size_t i = 0; i < times.size(); ++i) {
    const Vec& uv = made.paths.at(Key(0, static_cast<int>(i + 1), 0));
    csv += std::to_string(i + 1) + "," + e2e::number(times[i]) + (i == 0 ? ",1,0.5," : ",.,.,") +
           e2e::number(uv[0]) + "," + e2e::number(uv[1]) + "\n";
  }
  std::ofstream(scratch.path / "d.csv") << csv;
  for (const Method& me : {kNewtonThreshold, kNewtonDirect, kInterior, kActive}) {
    Check c{me.name, {}};
    SCOPED_TRACE(c.combination);
    const Solved r = run(scratch.path,
                         "id t;\nparms k1 0.1 k2 1.2;\n" + model +
                             "yu = u;\nyv = v;\nfit yu yv / data=d converge=1e-8 out=f outpredict outest=e;\n"
                             "solve u v yu yv / data=d out=o converge=1e-8 " + me.options + ";\n",
                         {"yu", "yv"});
    c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
    const std::map<std::string, Vec> est = e2e::readcsv(scratch.path / "e.csv");
    c.that(est.count("K1") == 1 && est.count("K2") == 1, "no estimates in OUTEST=");
    if (c.misses.empty()) {
      c.near(est.at("K1")[0], k1, converge * k1, "K1");
      c.near(est.at("K2")[0], k2, converge * k2, "K2");
      // the data, FIT's prediction and SOLVE's each within a series' error
      // of the exact path
      const Paths predicted = readpaths(scratch.path / "f.csv", {"yu", "yv"});
      compare(c, r.paths, predicted, 2 * series, "SOLVE against FIT");
      compare(c, r.paths, made.paths, 2 * series, "SOLVE against the data");
    }
    settle("SolveAtFitEstimatesOfSolvedDifferentialData", c);
  }
}

// A lag of a differential equation's state reads what the row before fed
// it, as a lag of any solved variable does: from a row inside the solve
// range the state's value there (integrated, or the data's where the data
// give one, which restarts the integration), from a row outside it the data
// (missing where they have none).  Outside the range are every row of a
// static solve, the rows before START=n, and the lead-in unless the solve is
// dynamic from its first observation.  So w = lag(u) + 2 lag2(v) solved with
// u and v is the same model with the lags written as data columns made from
// a first solve of u and v alone (checked against the closed form): each
// observation whose lags are there is solved to their sum, each other one is
// not, whatever the method that takes differential equations.
TEST(SolveRelations, LagsOfStatesReadTheRowBefore) {
  e2e::TempDir scratch;
  testdata::Stream s{24680};
  const size_t n = 12;
  const double nan = std::nan("");
  // u at rows 1, 4, 5, 9, 10 and v at rows 1, 3, 4, 8 (counted from 1)
  const std::vector<int> hasu = {1, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0}, hasv = {1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  Vec time(n), udata(n, nan), vdata(n, nan), uexact(n), vexact(n);
  std::string csv = "t,time,u,v\n";
  for (size_t r = 0; r < n; ++r) {
    time[r] = r == 0 ? 0.0 : time[r - 1] + 0.2 + 0.9 * s.uniform();
    if (hasu[r] != 0) udata[r] = 0.5 + s.uniform();
    if (hasv[r] != 0) vdata[r] = 0.5 + s.uniform();
    const auto cell = [](double v) { return std::isnan(v) ? std::string(".") : e2e::number(v); };
    csv += std::to_string(r + 1) + "," + e2e::number(time[r]) + "," + cell(udata[r]) + "," + cell(vdata[r]) + "\n";
    // du/dt = -0.5 u + v, dv/dt = -0.2 v over the interval, from the state
    // before it; a data value replaces the state at its row
    if (r > 0) {
      const double h = time[r] - time[r - 1];
      vexact[r] = vexact[r - 1] * std::exp(-0.2 * h);
      uexact[r] = std::exp(-0.5 * h) * (uexact[r - 1] + vexact[r - 1] * std::expm1(0.3 * h) / 0.3);
    }
    if (hasu[r] != 0) uexact[r] = udata[r];
    if (hasv[r] != 0) vexact[r] = vdata[r];
  }
  std::ofstream(scratch.path / "d.csv") << csv;
  const std::string model = "id t;\ndert.u = -0.5*u + v;\ndert.v = -0.2*v;\n";
  const Solved states = run(scratch.path, model + "solve u v / data=d out=o converge=" + kConvergeText + ";\n",
                            {"u", "v"});
  ASSERT_EQ(states.status, 0) << states.err;
  ASSERT_EQ(states.paths.size(), n);
  Vec u(n), v(n);
  for (size_t r = 0; r < n; ++r) {
    const Vec& uv = states.paths.at(Key(0, static_cast<int>(r + 1), 0));
    u[r] = uv[0];
    v[r] = uv[1];
    EXPECT_NEAR(u[r], uexact[r], 1e-6) << "u at row " << r + 1;
    EXPECT_NEAR(v[r], vexact[r], 1e-6) << "v at row " << r + 1;
  }
  struct Mode {
    const char* name;
    int start;  // the first observation inside the range: 0 every row (lead-in too), -1 none
  };
  const Mode modes[] = {{"dynamic", 0}, {"static", -1}, {"start=1", 1}, {"start=3", 3}, {"start=6", 6}};
  const size_t leadin = 2;
  for (const Mode& mode : modes) {
    const auto inside = [&](size_t r) {
      return mode.start == 0 || (mode.start > 0 && r >= leadin && r + 1 - leadin >= static_cast<size_t>(mode.start));
    };
    Paths want;
    bool every = true;
    for (size_t r = leadin; r < n; ++r) {
      const double lu = inside(r - 1) ? u[r - 1] : udata[r - 1];
      const double lv = inside(r - 2) ? v[r - 2] : vdata[r - 2];
      want[Key(0, static_cast<int>(r + 1), 0)] = {lu + 2 * lv};
      every = every && !std::isnan(lu + lv);
    }
    for (const Method& me : {kNewtonThreshold, kNewtonDirect, kInterior, kActive}) {
      Check c{std::string(mode.name) + ", " + me.name, {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path,
                           model + "w = lag(u) + 2*lag2(v);\nsolve u v w / data=d out=o converge=" + kConvergeText +
                               " " + me.options + " " + mode.name + ";\n",
                           {"w"});
      c.that(r.status == (every ? 0 : 7), "exit status " + std::to_string(r.status) + ": " + r.err);
      c.that(r.paths.size() == want.size(), std::to_string(r.paths.size()) + " rows, not " +
                                                std::to_string(want.size()));
      for (const auto& [key, w] : want) {
        const auto it = r.paths.find(key);
        const std::string row = "W at row " + std::to_string(std::get<1>(key));
        if (it == r.paths.end()) continue;
        if (std::isnan(w[0])) {
          c.that(std::isnan(it->second[0]), row + " is solved: " + e2e::number(it->second[0]));
        } else {
          c.near(it->second[0], w[0], 1e-10 * (std::fabs(w[0]) + 1), row);
        }
      }
      settle("LagsOfStatesReadTheRowBefore", c);
    }
  }
}

// A differential equation beside a dynamic equation leaves that equation as
// it is: y = x + 0.5 lag(y) + u, with u integrated, solves as the same
// equation with u a data column made by a first solve of u alone.  An
// observation not solved (x missing) feeds its lags the missing value in
// both, so the observations after it are not solved either in a dynamic
// solve, and read the data's y again in a static one.
TEST(SolveRelations, AnUnsolvedObservationFeedsMissingLagsBesideDifferentialEquations) {
  e2e::TempDir scratch;
  testdata::Stream s{97531};
  const size_t n = 10;
  Vec time(n), x(n), y(n);
  for (size_t r = 0; r < n; ++r) {
    time[r] = r == 0 ? 0.0 : time[r - 1] + 0.3 + 0.7 * s.uniform();
    x[r] = r == 4 ? std::nan("") : s.normal();
    y[r] = 1 + s.normal();
  }
  const auto data = [&](const Vec* u) {
    std::string csv = "t,time,x,y,";
    csv += u != nullptr ? "uc\n" : "u\n";
    for (size_t r = 0; r < n; ++r) {
      csv += std::to_string(r + 1) + "," + e2e::number(time[r]) + "," + (std::isnan(x[r]) ? "." : e2e::number(x[r])) +
             "," + e2e::number(y[r]) + ",";
      csv += u != nullptr ? e2e::number((*u)[r]) : r == 0 ? "1.5" : ".";
      csv += "\n";
    }
    std::ofstream(scratch.path / "d.csv") << csv;
  };
  data(nullptr);
  const std::string head = "id t;\ndert.u = -0.4*u;\n";
  const Solved states = run(scratch.path, head + "solve u / data=d out=o converge=" + kConvergeText + ";\n", {"u"});
  ASSERT_EQ(states.status, 0) << states.err;
  ASSERT_EQ(states.paths.size(), n);
  Vec u(n);
  for (size_t r = 0; r < n; ++r) {
    u[r] = states.paths.at(Key(0, static_cast<int>(r + 1), 0))[0];
    EXPECT_NEAR(u[r], 1.5 * std::exp(-0.4 * time[r]), 1e-6) << "u at row " << r + 1;
  }
  for (const char* mode : {"dynamic", "static", "start=3"}) {
    data(&u);
    const Solved column = run(scratch.path,
                              "id t;\ny = x + 0.5*lag(y) + uc;\nsolve y / data=d out=o converge=" +
                                  std::string(kConvergeText) + " " + mode + ";\n",
                              {"y"});
    data(nullptr);
    for (const Method& me : {kNewtonDirect, kInterior}) {
      Check c{std::string(mode) + ", " + me.name, {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path,
                           head + "y = x + 0.5*lag(y) + u;\nsolve u y / data=d out=o converge=" + kConvergeText + " " +
                               me.options + " " + mode + ";\n",
                           {"y"});
      c.that(r.status == column.status, "exit status " + std::to_string(r.status) + ", not " +
                                            std::to_string(column.status) + ": " + r.err);
      c.that(r.paths.size() == column.paths.size(), std::to_string(r.paths.size()) + " rows, not " +
                                                         std::to_string(column.paths.size()));
      for (const auto& [key, want] : column.paths) {
        const auto it = r.paths.find(key);
        if (it == r.paths.end()) continue;
        const std::string row = "Y at row " + std::to_string(std::get<1>(key));
        if (std::isnan(want[0])) {
          c.that(std::isnan(it->second[0]), row + " is solved: " + e2e::number(it->second[0]));
        } else {
          c.near(it->second[0], want[0], 1e-10 * (std::fabs(want[0]) + 1), row);
        }
      }
      settle("AnUnsolvedObservationFeedsMissingLagsBesideDifferentialEquations", c);
    }
  }
}

// A lag of a lag reaches back the sum of their orders, as the one lag of
// that order does: the lead-in holds that many rows, and every method
// solves each observation after it, statically and dynamically, to the path
// of y(t) = 1 + 0.5 y(t - k) + x(t) computed here (the lags of the lead-in
// from the data; a dynamic solve's later ones from its own solution).  A
// fit of y = a + b*(the lag) + x leads in by the same rows, none counted
// missing, and its estimates are the least-squares ones computed here; so
// does a fit that reads the lag through assigned variables (z = lag(y);
// w = lag(z) is lag2(y)), and one of a data column holding the lag (whose
// first rows are missing, not lead-in).  A solve takes the variables of
// those statements as variables of the model, whose lags read their data.
TEST(SolveRelations, NestedLagsReachTheSumOfTheirOrders) {
  e2e::TempDir scratch;
  testdata::Stream s{86420};
  const size_t n = 12;
  Vec x(n), y(n);
  for (size_t t = 0; t < n; ++t) {
    x[t] = s.normal();
    y[t] = 2 + s.normal();
  }
  std::string csv = "t,x,y,y2\n";
  for (size_t t = 0; t < n; ++t)
    csv += std::to_string(t + 1) + "," + e2e::number(x[t]) + "," + e2e::number(y[t]) + "," +
           (t >= 2 ? e2e::number(y[t - 2]) : ".") + "\n";
  std::ofstream(scratch.path / "d.csv") << csv;
  struct Form {
    const char* lag;
    size_t order;
    const char* before = "";  // the statements that assign the lag
    bool solved = true;       // a solve of the form is in the row
  };
  const Form forms[] = {{"lag2(y)", 2},
                        {"lag(lag(y))", 2},
                        {"zlag(zlag(y))", 2},
                        {"lag(lag2(y))", 3},
                        {"lag2(lag(y))", 3},
                        {"w", 2, "z = lag(y);\nw = lag(z);\n", false},
                        {"w", 3, "z = lag2(y);\nw = lag(z);\n", false},
                        {"y2", 2, "", false}};
  for (const Form& form : forms) {
    std::string name = std::string(form.before) + form.lag;
    std::replace(name.begin(), name.end(), '\n', ' ');
    {
      // least squares of y - x on (1, y(t - k)) over t >= k
      double m = 0, sl = 0, sll = 0, sd = 0, sld = 0;
      for (size_t t = form.order; t < n; ++t) {
        const double l = y[t - form.order], d = y[t] - x[t];
        m += 1, sl += l, sll += l * l, sd += d, sld += l * d;
      }
      const double b = (m * sld - sl * sd) / (m * sll - sl * sl), a = (sd - b * sl) / m;
      Check c{name + ", FIT", {}};
      SCOPED_TRACE(c.combination);
      const e2e::ProgramRun r = e2e::runprogram(
          scratch.path, std::string("id t;\nparms a b;\n") + form.before + "y = a + b*" + form.lag +
                            " + x;\nfit y / data=d outest=e converge=1e-10;\n");
      c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
      const std::map<std::string, Vec> est = e2e::readcsv(scratch.path / "e.csv");
      c.that(est.count("A") == 1 && est.count("B") == 1 && est.count("_NUSED_") == 1, "no estimates in OUTEST=");
      if (c.misses.empty()) {
        c.near(est.at("A")[0], a, 1e-9 * (1 + std::fabs(a)), "A");
        c.near(est.at("B")[0], b, 1e-9 * (1 + std::fabs(b)), "B");
        c.near(est.at("_NUSED_")[0], m, 0, "observations used");
      }
      std::smatch missing;
      const bool column = std::string(form.lag) == "y2";
      const bool found = std::regex_search(r.out, missing, std::regex("Observations Missing +([0-9]+)"));
      c.that(column ? found && missing[1] == "2" : !found || missing[1] == "0",
             std::string("rows counted missing: ") + (found ? missing[1].str() : "none"));
      settle("NestedLagsReachTheSumOfTheirOrders", c);
    }
    for (const bool dynamic : {false, true}) {
      if (!form.solved) continue;
      Paths want;
      Vec path = y;
      for (size_t t = form.order; t < n; ++t) {
        const double lagged = dynamic ? path[t - form.order] : y[t - form.order];
        path[t] = 1 + 0.5 * lagged + x[t];
        want[Key(0, static_cast<int>(t + 1), 0)] = {path[t]};
      }
      for (const Method& me : kMethods) {
        Check c{name + ", " + me.name + (dynamic ? ", DYNAMIC" : ", STATIC"), {}};
        SCOPED_TRACE(c.combination);
        const Solved r = run(scratch.path,
                             std::string("id t;\ny = 1 + 0.5*") + form.lag + " + x;\nsolve y / data=d out=o converge=" +
                                 kConvergeText + " " + me.options + (dynamic ? " dynamic" : " static") + ";\n",
                             {"y"});
        c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
        c.that(r.paths.size() == want.size(), std::to_string(r.paths.size()) + " observations solved, not " +
                                                  std::to_string(want.size()));
        compare(c, r.paths, want, 1e-10 * scaleof(want), "solution");
        settle("NestedLagsReachTheSumOfTheirOrders", c);
      }
    }
  }
}

// Without a lead-in (FIT START=0) the first observation's lag is missing,
// and ZLAG reads 0 there: zlag(y) fits as lag(y) does on the data with a
// row of zeros before the first, which leads in.  Both predict every row as
// the least-squares projection of y on (1, the lag or 0, x) computed here.
TEST(SolveRelations, ZlagWithoutLeadInReadsZero) {
  e2e::TempDir scratch;
  testdata::Stream s{13579};
  const size_t n = 10;
  Vec x(n), y(n);
  for (size_t t = 0; t < n; ++t) {
    x[t] = s.normal();
    y[t] = 1 + 0.4 * (t > 0 ? y[t - 1] : 0.0) + 0.7 * x[t] + 0.3 * s.normal();
  }
  Mat design;
  for (size_t t = 0; t < n; ++t) design.push_back({1.0, t > 0 ? y[t - 1] : 0.0, x[t]});
  const Mat xt = e2e::transpose(design);
  const Vec beta = e2e::mulv(e2e::inverse(e2e::mul(xt, design)), e2e::mulv(xt, y));
  Paths want;
  for (size_t t = 0; t < n; ++t) want[Key(0, static_cast<int>(t + 1), 0)] = {e2e::dot(design[t], beta)};
  const auto data = [&](bool zerorow) {
    std::string csv = zerorow ? "t,x,y\n0,0,0\n" : "t,x,y\n";
    for (size_t t = 0; t < n; ++t)
      csv += std::to_string(t + 1) + "," + e2e::number(x[t]) + "," + e2e::number(y[t]) + "\n";
    std::ofstream(scratch.path / "d.csv") << csv;
  };
  struct Way {
    const char* name;
    bool zerorow;
    const char* program;
  };
  const Way ways[] = {
      {"zlag, START=0", false, "y = a + b*zlag(y) + c*x;\nfit y / data=d start=0 out=o outpredict;\n"},
      {"lag after a row of zeros", true, "y = a + b*lag(y) + c*x;\nfit y / data=d out=o outpredict;\n"},
      {"zlag after a row of zeros", true, "y = a + b*zlag(y) + c*x;\nfit y / data=d out=o outpredict;\n"},
  };
  for (const Way& way : ways) {
    Check c{way.name, {}};
    SCOPED_TRACE(c.combination);
    data(way.zerorow);
    const Solved r = run(scratch.path, std::string("id t;\nparms a b c;\n") + way.program, {"y"});
    c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
    c.that(r.paths.size() == n, std::to_string(r.paths.size()) + " rows predicted, not " + std::to_string(n));
    compare(c, r.paths, want, 1e-9 * scaleof(want), "prediction");
    settle("ZlagWithoutLeadInReadsZero", c);
  }
}

// Up to the limit of the values a solve takes (1.34e154) every method
// solves y = b + 0.25 y + x, whose solution (b + x) / 0.75 is computed
// here, to its stopping test: no measure of a solve squares a value.
TEST(SolveRelations, MethodsAgreeUpToTheValueLimit) {
  e2e::TempDir scratch;
  std::ofstream(scratch.path / "d.csv") << "t,x\n1,1\n2,-3\n3,2.5\n";
  const double xs[] = {1, -3, 2.5};
  for (const double b : {1e150, 1e154})
    for (const Method& me : kMethods) {
      if (!me.simultaneous) continue;
      Check c{std::string(me.name) + ", b " + e2e::number(b), {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path,
                           "id t;\nb = " + e2e::number(b) + ";\ny = b + 0.25*y + x;\nsolve y b / data=d out=o converge=" +
                               kConvergeText + " " + me.options + ";\n",
                           {"y", "b"});
      c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
      Paths want;
      for (size_t t = 0; t < 3; ++t) want[Key(0, static_cast<int>(t + 1), 0)] = {(b + xs[t]) / 0.75, b};
      // kappa 4/3 of a residual test, 1/3 of SEIDEL's change, 16/9 of the
      // least squares: within 2 units of the stopping test
      compare(c, r.paths, want, 2 * kConverge * scaleof(want), "solution");
      settle("MethodsAgreeUpToTheValueLimit", c);
    }
}

// A nonlinear pair, y1 = log(y2) + x with y2 = c - a*y1^3, has one
// solution (y1 - log(c - a*y1^3) - x rises in y1 where the log is defined),
// found here by bisection.  Every iterating method solves it from the
// default start (0.0001) within the bound of its stopping test: the inverse
// Jacobian's norm at the solution (its square for the least squares; for
// SEIDEL, whose test is on a sweep's change, g/(1 - g) with g the slope of a
// sweep), doubled for the curvature.  On the steeper model the first whole
// Newton step from the start takes y2 below 0, out of LOG's domain: the
// step search shortens it as it shortens a step that does not reduce the
// residuals, and the trial point it passes over leaves no note of LOG
// outside its domain (the observations solved have no missing result).
// JACOBI and SEIDEL are not asked of that model: their first sweep from the
// start takes y2 out of the domain, with no step to shorten.
TEST(SolveRelations, MethodsAgreeOnANonlinearModelNearADomainEdge) {
  e2e::TempDir scratch;
  std::ofstream(scratch.path / "d.csv") << "t,x\n1,0.5\n2,1\n3,1.5\n4,2\n";
  const double xs[] = {0.5, 1, 1.5, 2};
  struct Pair {
    const char* name;
    double a, c;
    bool sweeps;  // JACOBI and SEIDEL solve it from the default start
  };
  const Pair pairs[] = {{"gentle", 0.005, 1, true}, {"steep", 0.1, 2, false}, {"steeper", 1, 2, false}};
  for (const Pair& pair : pairs) {
    // the solution of each row, and the bound's factor there
    Paths want;
    double kappa = 0, sweep = 0;
    for (size_t t = 0; t < 4; ++t) {
      const auto g = [&](double y1) { return y1 - std::log(pair.c - pair.a * y1 * y1 * y1) - xs[t]; };
      double lo = -50, hi = std::cbrt(pair.c / pair.a) * (1 - 1e-15);
      for (int k = 0; k < 200; ++k) (g(0.5 * (lo + hi)) < 0 ? lo : hi) = 0.5 * (lo + hi);
      const double y1 = 0.5 * (lo + hi), y2 = pair.c - pair.a * y1 * y1 * y1;
      want[Key(0, static_cast<int>(t + 1), 0)] = {y1, y2};
      // J = [[1, -1/y2], [3a y1^2, 1]]; its inverse's infinity norm
      const double j12 = -1 / y2, j21 = 3 * pair.a * y1 * y1, det = 1 - j12 * j21;
      kappa = std::max(kappa, std::max(1 + std::fabs(j12), std::fabs(j21) + 1) / std::fabs(det));
      sweep = std::max(sweep, std::fabs(j21 / y2));
    }
    for (const Method& me : kMethods) {
      if (!me.simultaneous || (me.kind != Kind::leastsquares && std::string(me.name).rfind("NEWTON", 0) != 0 &&
                               !pair.sweeps))
        continue;
      Check c{std::string(pair.name) + ", " + me.name, {}};
      SCOPED_TRACE(c.combination);
      const Solved r = run(scratch.path,
                           "id t;\ny1 = log(y2) + x;\ny2 = " + e2e::number(pair.c) + " - " + e2e::number(pair.a) +
                               "*y1**3;\nsolve y1 y2 / data=d out=o converge=" + kConvergeText + " " + me.options +
                               ";\n",
                           {"y1", "y2"});
      c.that(r.status == 0, "exit status " + std::to_string(r.status) + ": " + r.err);
      // the points a search passes over reach no observation: their notes are
      // held, under NEWTON's line search and the least-squares methods' service
      if (std::string(me.name).rfind("NEWTON", 0) == 0 || me.kind == Kind::leastsquares)
        c.that(r.err.find("outside its domain") == std::string::npos, "a note of a trial point: " + r.err);
      const double factor = me.kind == Kind::leastsquares ? kappa * kappa
                            : me.kind == Kind::change     ? std::max(kappa, sweep / (1 - sweep))
                                                          : kappa;
      compare(c, r.paths, want, 2 * factor * kConverge * scaleof(want) + 8 * DBL_EPSILON * scaleof(want),
              "solution");
      settle("MethodsAgreeOnANonlinearModelNearADomainEdge", c);
    }
  }
}

}  // namespace relsolve
