// Estimation relations: the same question asked two ways must get the same
// answer, whatever the method, the optimizer back end or the covariance
// option.  Each TEST is one row of the table: a relation and the function
// that applies it to one combination (a method, a back end, an option); the
// row loops over every combination it concerns.  The fits run the built
// program on small data sets generated here with a fixed seed.
//
// Tolerances, stated per row, follow from how the two sides are computed:
//  - kExact (1e-9 relative): both sides are closed forms of linear algebra
//    (a one-step least-squares or instrumental fit, a sandwich) that differ
//    only by rounding;
//  - kIterated (1e-5 relative): an iterative fit run at CONVERGE=(1e-12,
//    1e-10) stops where the relative objective decrease is below 1e-12;
//    near the optimum the objective is quadratic in the estimates, so they
//    are known to about sqrt(1e-12) = 1e-6 of their scale, and two such fits
//    differ by at most a few times that (the iterated methods' covariance
//    settles to 1e-10, which moves the estimates far less);
//  - printed text carries 8 significant digits: half a unit of the 8th.
// A relation that fails today because of a known fault is listed in
// kEstimationFaults: its combinations must fail (so the list shrinks as the
// faults are mended).
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace relest {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;
using Vector = std::vector<double>;

constexpr double kExact = 1e-9;
constexpr double kIterated = 1e-5;

// ---- data sets -------------------------------------------------------------------

// A data set: named columns, a row of numbers each (NaN is missing).
struct Frame {
  std::vector<std::string> names;
  std::vector<Vector> rows;

  size_t col(const std::string& name) const {
    for (size_t j = 0; j < names.size(); ++j)
      if (names[j] == name) return j;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  std::string csv() const {
    std::ostringstream s;
    s.precision(17);
    for (size_t j = 0; j < names.size(); ++j) s << (j ? "," : "") << names[j];
    s << "\n";
    for (const Vector& r : rows) {
      for (size_t j = 0; j < r.size(); ++j) {
        if (j) s << ",";
        if (std::isnan(r[j])) s << ".";
        else s << r[j];
      }
      s << "\n";
    }
    return s.str();
  }
  Frame reversed() const {
    Frame f = *this;
    std::reverse(f.rows.begin(), f.rows.end());
    return f;
  }
  Frame without(const std::vector<size_t>& drop) const {
    Frame f = *this;
    f.rows.clear();
    for (size_t t = 0; t < rows.size(); ++t)
      if (std::find(drop.begin(), drop.end(), t) == drop.end()) f.rows.push_back(rows[t]);
    return f;
  }
  Frame with(const std::string& name, size_t row, double v) const {
    Frame f = *this;
    f.rows[row][col(name)] = v;
    return f;
  }
  Frame scaled(const std::string& name, double c) const {
    Frame f = *this;
    const size_t j = col(name);
    for (Vector& r : f.rows) r[j] *= c;
    return f;
  }
  Frame renamed(const std::map<std::string, std::string>& to) const {
    Frame f = *this;
    for (std::string& n : f.names)
      if (to.count(n)) n = to.at(n);
    return f;
  }
  // Each row as many times as the integer in column `name`.
  Frame duplicated(const std::string& name) const {
    Frame f = *this;
    f.rows.clear();
    const size_t j = col(name);
    for (const Vector& r : rows)
      for (int k = 0; k < int(r[j]); ++k) f.rows.push_back(r);
    return f;
  }
  // The rows where column `name` equals v.
  Frame where(const std::string& name, double v) const {
    Frame f = *this;
    f.rows.clear();
    const size_t j = col(name);
    for (const Vector& r : rows)
      if (r[j] == v) f.rows.push_back(r);
    return f;
  }
  Vector column(const std::string& name) const {
    Vector v;
    const size_t j = col(name);
    for (const Vector& r : rows) v.push_back(r[j]);
    return v;
  }
};

// A simultaneous system with heteroscedastic errors: w is endogenous (it
// carries y1's error), z1..z3 and x1 are exogenous, y1 and y2 depend on w,
// y3 on exogenous variables only.  wt is an integer weight 1..3, g two
// groups of 20 consecutive rows.
Frame systemdata() {
  e2e::Stream s{20261217};
  Frame f;
  f.names = {"t", "x1", "z1", "z2", "z3", "w", "y1", "y2", "y3", "wt", "g"};
  for (int t = 0; t < 40; ++t) {
    const double x1 = 4.0 * s.uniform(), z1 = s.normal(), z2 = s.normal(), z3 = s.normal();
    const double u1 = s.normal() * (0.3 + 0.4 * x1), u2 = 0.5 * u1 + 0.6 * s.normal() * (0.5 + std::fabs(z1));
    const double u3 = 0.4 * u1 + 0.5 * s.normal();
    const double w = 0.5 + z1 + 0.7 * z2 - 0.5 * z3 + 0.5 * s.normal() + 0.4 * u1;
    const double wt = 1.0 + std::floor(3.0 * s.uniform());
    f.rows.push_back({double(t + 1), x1, z1, z2, z3, w, 1.0 + 0.5 * x1 + 0.7 * w + u1,
                      2.0 + 0.4 * x1 - 0.3 * z1 + 0.6 * w + u2, -1.0 + 0.8 * x1 + 0.5 * z2 + u3, wt,
                      double(1 + t / 20)});
  }
  return f;
}

// A panel of 12 subjects (id) of 5 rows in two regions (g): y has a
// subject effect.
Frame paneldata() {
  e2e::Stream s{7331};
  Frame f;
  f.names = {"g", "id", "x", "y"};
  for (int i = 0; i < 12; ++i) {
    const double u = 0.8 * s.normal();
    for (int k = 0; k < 5; ++k) {
      const double x = 3.0 * s.uniform();
      f.rows.push_back({double(1 + i / 6), double(i + 1), x, 1.0 + 0.5 * x + u + 0.5 * s.normal()});
    }
  }
  return f;
}

// A small nonlinear model: y4 = 1 + 2 exp(0.6 x1) + e.
Frame nonlineardata() {
  e2e::Stream s{4242};
  Frame f;
  f.names = {"x1", "y4"};
  for (int t = 0; t < 30; ++t) {
    const double x1 = 3.0 * s.uniform();
    f.rows.push_back({x1, 1.0 + 2.0 * std::exp(0.6 * x1) + 0.5 * s.normal()});
  }
  return f;
}

// ---- runs and their tables ------------------------------------------------------------

// One run of the program: its exit status, its tables (as e2e::table reads
// them), its errors and the directory that holds its outputs.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::shared_ptr<e2e::Workspace> ws;
  fs::path file(const std::string& name) const { return ws->dir / name; }
};

// Runs `program` with the data set d (and any further files) in a new
// scratch directory, or in `in` when given (to read a data set an earlier
// run there wrote).
Outcome runfit(const std::string& program, const Frame& d, const std::string& args = "--threads 1",
           std::shared_ptr<e2e::Workspace> in = nullptr) {
  Outcome r;
  r.ws = in ? in : std::make_shared<e2e::Workspace>();
  r.ws->write("d.csv", d.csv());
  r.ws->write("p.mdl", program);
  const e2e::Result res = r.ws->run("p.mdl --output csv " + args);
  r.status = res.status;
  r.out = res.out;
  r.err = res.err;
  return r;
}

// A cell as a number: NaN when empty or not numeric (`._`, text).
double num(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return s.empty() || *end != '\0' ? NAN : v;
}

struct Estimate {
  double est = NAN, se = NAN, t = NAN, df = NAN;
};

// The index of a table's column, or -1.
int colof(const e2e::Table& t, const std::string& name) {
  for (size_t j = 0; j < t.header.size(); ++j)
    if (t.header[j] == name) return int(j);
  return -1;
}

// A cell by its column's name (a BY run puts its BY variables first).
double cellof(const e2e::Table& t, size_t row, const std::string& name) {
  const int j = colof(t, name);
  return j < 0 || size_t(j) >= t.rows[row].size() ? NAN : num(t.rows[row][j]);
}

std::string textof(const e2e::Table& t, size_t row, const std::string& name) {
  const int j = colof(t, name);
  return j < 0 || size_t(j) >= t.rows[row].size() ? "" : t.rows[row][j];
}

e2e::Table tableof(const Outcome& r, const std::string& table, const std::string& stage, int group = 0) {
  return e2e::table(r.out, table + " " + stage + " " + std::to_string(group));
}

std::map<std::string, Estimate> estimates(const Outcome& r, const std::string& stage,
                                          const std::string& table = "ParameterEstimates", int group = 0) {
  std::map<std::string, Estimate> m;
  const e2e::Table t = tableof(r, table, stage, group);
  for (size_t i = 0; i < t.rows.size(); ++i)
    m[textof(t, i, "Parameter")] = {cellof(t, i, "Estimate"), cellof(t, i, "StdErr"), cellof(t, i, "tValue"),
                                    cellof(t, i, "DF")};
  return m;
}

// A column of ResidSummary by equation.
std::map<std::string, double> residsummary(const Outcome& r, const std::string& stage, const std::string& column,
                                           int group = 0) {
  std::map<std::string, double> m;
  const e2e::Table t = tableof(r, "ResidSummary", stage, group);
  for (size_t i = 0; i < t.rows.size(); ++i)
    if (!std::isnan(cellof(t, i, column))) m[textof(t, i, "Equation")] = cellof(t, i, column);
  return m;
}

// A value of a Label/Value table.
double labelled(const Outcome& r, const std::string& table, const std::string& stage, const std::string& label,
                int group = 0) {
  const e2e::Table t = tableof(r, table, stage, group);
  for (size_t i = 0; i < t.rows.size(); ++i)
    if (textof(t, i, "Label") == label) return cellof(t, i, "Value");
  return NAN;
}

// The statistics of TestResults in their order (NaN where none is shown).
Vector teststats(const Outcome& r, const std::string& stage, int group = 0) {
  Vector v;
  const e2e::Table t = tableof(r, "TestResults", stage, group);
  for (size_t i = 0; i < t.rows.size(); ++i) v.push_back(cellof(t, i, "Statistic"));
  return v;
}

// ---- discrepancies -------------------------------------------------------------------

// What a relation found wrong in one combination; empty when it holds.
struct Found {
  std::vector<std::string> bad;
  void note(const std::string& what) { bad.push_back(what); }
  // a and b agree to `tol` relative to their size (and `floor` absolutely).
  void near(const std::string& what, double a, double b, double tol, double floor = 1e-12) {
    if (std::isnan(a) && std::isnan(b)) return;
    if (!(std::fabs(a - b) <= tol * std::max(std::fabs(a), std::fabs(b)) + floor))
      note(what + ": " + e2e::number(a) + " against " + e2e::number(b));
  }
  void ran(const std::string& what, const Outcome& r, const std::string& stage = "", int group = 0) {
    if (r.status != 0) note(what + " exited " + std::to_string(r.status) + ": " + r.err.substr(0, 300));
    if (!stage.empty() && r.status == 0) {
      const e2e::Table t = tableof(r, "ConvergenceStatus", stage, group);
      if (t.rows.empty()) note(what + ": no " + stage + " tables");
      else if (cellof(t, 0, "Status") != 0) note(what + ": " + stage + " status " + textof(t, 0, "Status"));
    }
  }
  std::string text() const {
    std::string s;
    for (const auto& b : bad) s += "  " + b + "\n";
    return s;
  }
};

// What the comparison of two fits looks at.
struct Same {
  double tol = kExact;
  bool se = true;                                   // standard errors and t
  bool fit = true;                                  // ResidSummary SS
  bool rsq = true;                                  // ResidSummary R-square
  bool tests = false;                               // TestResults statistics
  bool df = false;                                  // the DF of parameters and equations
  std::map<std::string, std::string> names;        // a parameter or equation of b -> of a
  // (a chi-square statistic is compared on the scale of 1: a small one is as
  // well known, absolutely, as its parameters)
  std::vector<std::string> skip;                    // parameters of a not compared
};

// The tables of stage `stage` of a and b (stage `stageb` of b) agree.
void sametables(Found& f, const Outcome& a, const Outcome& b, const std::string& stage, const Same& how,
                std::string stageb = "", int group = 0, int groupb = -1) {
  if (stageb.empty()) stageb = stage;
  if (groupb < 0) groupb = group;
  f.ran("first run", a, stage, group);
  f.ran("second run", b, stageb, groupb);
  if (!f.bad.empty()) return;
  auto rename = [&](std::string n) { return how.names.count(n) ? how.names.at(n) : n; };
  const auto pa = estimates(a, stage, "ParameterEstimates", group);
  auto pb0 = estimates(b, stageb, "ParameterEstimates", groupb);
  std::map<std::string, Estimate> pb;
  for (const auto& [n, e] : pb0) pb[rename(n)] = e;
  if (pa.empty()) f.note("no parameter estimates");
  for (const auto& [n, e] : pa) {
    if (std::find(how.skip.begin(), how.skip.end(), n) != how.skip.end()) continue;
    if (n.rfind("_RESTRICT", 0) == 0 || n.rfind("Bound", 0) == 0) continue;
    if (!pb.count(n)) {
      f.note("parameter " + n + " only in the first run");
      continue;
    }
    f.near(n + " estimate", e.est, pb[n].est, how.tol);
    if (how.se) {
      f.near(n + " standard error", e.se, pb[n].se, how.tol);
      f.near(n + " t", e.t, pb[n].t, how.tol);
    }
    if (how.df) f.near(n + " DF", e.df, pb[n].df, how.tol);
  }
  if (how.fit) {
    for (const std::string col : {"SS", "RSquare", "ModelDF", "ErrorDF"}) {
      if (col == "RSquare" && !how.rsq) continue;
      if (col.find("DF") != std::string::npos && !how.df) continue;
      const auto ra = residsummary(a, stage, col, group);
      auto rb0 = residsummary(b, stageb, col, groupb);
      for (const auto& [eq, v] : rb0)
        if (ra.count(rename(eq))) f.near(eq + " " + col, ra.at(rename(eq)), v, how.tol);
        else f.note("equation " + eq + " only in the second run");
    }
  }
  if (how.tests) {
    const Vector ta = teststats(a, stage, group), tb = teststats(b, stageb, groupb);
    if (ta.size() != tb.size()) f.note("test rows differ in number");
    for (size_t k = 0; k < ta.size() && k < tb.size(); ++k)
      f.near("test statistic " + std::to_string(k), ta[k], tb[k], how.tol, how.tol);
  }
}

// ---- the table's columns ---------------------------------------------------------

// A method of the linear system: its FIT option, the stage its tables carry
// and what it takes.
struct Method {
  std::string opt, stage;
  bool iv, system, iterative, hccme;
};

// OLS..IT3SLS take HCCME=; GMM, FIML and likelihoods ignore it (so crossing
// it there would be a near-copy).  FIML's and the iterated methods' fits are
// iterative.
const std::vector<Method>& methods() {
  static const std::vector<Method> m = {
      {"ols", "OLS", false, false, false, true},       {"2sls", "2SLS", true, false, false, true},
      {"sur", "SUR", false, true, false, true},        {"3sls", "3SLS", true, true, false, true},
      {"itols", "ITOLS", false, false, true, true},    {"it2sls", "IT2SLS", true, false, true, true},
      {"itsur", "ITSUR", false, true, true, true},     {"it3sls", "IT3SLS", true, true, true, true},
      {"gmm", "GMM", true, true, true, false},         {"itgmm", "ITGMM", true, true, true, false},
      {"fiml", "FIML", false, true, true, false},
  };
  return m;
}

// One combination of a row: a method and the further FIT options.
struct Combo {
  Method m;
  std::string opts;  // "hccme=2 optimizer=vexo"
  std::string name() const { return m.opt + (opts.empty() ? "" : " " + opts); }
};

// The tolerance of a combination: the optimization service iterates even
// on a linear model (an interior point reaches a bound only to its own
// precision), so under it every method is iterative.
double tolof(const Combo& c) {
  return c.m.iterative || c.opts.find("optimizer=") != std::string::npos ? kIterated : kExact;
}

std::vector<Combo> crossed(const std::vector<std::string>& optsets, const std::function<bool(const Method&)>& keep,
                           const std::function<bool(const Method&, const std::string&)>& applies = nullptr) {
  std::vector<Combo> out;
  for (const Method& m : methods()) {
    if (!keep(m)) continue;
    for (const std::string& o : optsets)
      if (!applies || applies(m, o)) out.push_back({m, o});
  }
  return out;
}

bool all(const Method&) { return true; }

// The HCCME= options a method takes: none for those that ignore it.
std::vector<Combo> withhccme(const std::function<bool(const Method&)>& keep) {
  return crossed({"", "hccme=0", "hccme=1", "hccme=2", "hccme=3"}, keep,
                 [](const Method& m, const std::string& o) { return o.empty() || m.hccme; });
}

// The same, and each method under the optimization service.
std::vector<Combo> withhccmeandvexo(const std::function<bool(const Method&)>& keep) {
  std::vector<Combo> out = withhccme(keep);
  for (const Method& m : methods())
    if (keep(m)) out.push_back({m, "optimizer=vexo"});
  return out;
}

// ---- known faults ------------------------------------------------------------------

// Relations that fail today: the row, the combination (its name, or "*" for
// every combination of the row) and the fault.  A listed combination must
// fail; when it passes, the fault is mended and its line goes.
struct KnownFault {
  const char* row;
  const char* combo;
  const char* fault;
};

const std::vector<KnownFault> kEstimationFaults = {
    {"FimlVarianceEquationUnderABoundARestrictionOrSubstituted", "* hessian=fda",
     "FIML with a variance equation and an active bound under HESSIAN=FDA iterates with a zero matrix (every "
     "eigenvalue of the collinearity table 1e-12, no convergence measure) and ends not converged (exit 7); the "
     "equality restriction and the free fit converge"},
    {"ScalingTheDependentVariablesUnderTheOptimizationService", "2sls optimizer=* c=1e-100 with the regressors",
     "instruments of about 1e-100 are taken for linear combinations of the constant (an absolute tolerance) and "
     "dropped, under every back end: the instrumental fit is then exact on the constant alone and prints the "
     "slopes' start values with SEs of 0 and exit 0"},
    {"ScalingTheDependentVariablesUnderTheOptimizationService", "*gmm optimizer=* c=1e-100 with the regressors",
     "the same instruments dropped at 1e-100"},
    {"EstdataRoundTrip", "*ols h.y1",
     "OLS and ITOLS with a variance equation at MAXITER=0 evaluate the mean parameters at the PARMS values, not at "
     "the ESTDATA= values, and do not converge even at their own estimates (the variance parameter's standard error "
     "0, DF 0)"},
    {"ScalingTheDependentVariablesUnderEachBackEnd", "itgmm optimizer=vexo c=1e-17",
     "TEST's restricted refit under OPTIMIZER=VEXO (a problem with rows, which the convergence measure does not "
     "take on where the service gives up) fails on data of a small scale (no step that improves, or the service's "
     "iteration limit): LR and LM are missing and the run exits 7, from 1e-17 (ITGMM) to 1e-60"},
    {"FitsAtTheRoundingOfTheirResidualsConvergeOnTheOptimum", "itsur converge=1e-12 optimizer=vexo*",
     "ITSUR at CONVERGE=1e-12 on a regressor near 1e6 stops at its limit of outer iterations (exit 7), under the "
     "built-in optimizer and under VEXO: the relative change of S between iterations carries the roundings of the "
     "residuals (about 1e-10 here, from terms of 3e6) and never passes 1e-12; the S criterion has no floor at the "
     "residuals' rounding"},
};

bool known(const std::string& row, const std::string& combo) {
  for (const KnownFault& k : kEstimationFaults)
    if (row == k.row && fnmatch(k.combo, combo.c_str(), 0) == 0) return true;
  return false;
}

// Applies `relation` to every combination, a few at once (each one runs its
// own child processes in its own directory), then judges each in order.
template <typename C>
void runrow(const std::string& row, const std::vector<C>& combos, const std::function<Found(const C&)>& relation,
            const std::function<std::string(const C&)>& nameof) {
  std::vector<Found> found(combos.size());
  constexpr size_t kAtOnce = 4;
  for (size_t start = 0; start < combos.size(); start += kAtOnce) {
    std::vector<std::future<Found>> running;
    for (size_t k = start; k < std::min(combos.size(), start + kAtOnce); ++k)
      running.push_back(std::async(std::launch::async, [&, k] { return relation(combos[k]); }));
    for (size_t k = 0; k < running.size(); ++k) found[start + k] = running[k].get();
  }
  for (size_t k = 0; k < combos.size(); ++k) {
    const std::string name = nameof(combos[k]);
    SCOPED_TRACE(row + " / " + name);
    if (known(row, name))
      EXPECT_FALSE(found[k].bad.empty()) << "the relation now holds: remove it from the known faults";
    else
      EXPECT_TRUE(found[k].bad.empty()) << found[k].text();
  }
}

void runrow(const std::string& row, const std::vector<Combo>& combos,
            const std::function<Found(const Combo&)>& relation) {
  runrow<Combo>(row, combos, relation, [](const Combo& c) { return c.name(); });
}

// ---- the model programs ------------------------------------------------------------

// The simultaneous system: y1 on x1 and the endogenous w, y2 on x1, z1, w.
const char* kSystem =
    "parms a0 a1 a2 b0 b1 b2 b3;\n"
    "y1 = a0 + a1*x1 + a2*w;\n"
    "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
const char* kShared = "instruments x1 z1 z2 z3;\n";

std::string fitline(const std::string& eqs, const Combo& c, const std::string& more = "") {
  return "fit " + eqs + " / data=d " + c.m.opt + " converge=(1e-12,1e-10) " + c.opts + (more.empty() ? "" : " " + more) +
         ";\n";
}

std::string systemprogram(const Combo& c, const std::string& more = "", const std::string& statements = "") {
  return std::string(kSystem) + kShared + statements + fitline("y1 y2", c, more);
}

std::string fitof(const std::string& eqs, const std::string& options) {
  return "fit " + eqs + " / data=d converge=(1e-12,1e-10) " + options + ";\n";
}

// A fit of each kind the program makes: the system by each method, NLS and
// the likelihood under each back end, random effects.  The kinds past the
// system's methods have a space in their names.
struct Case {
  std::string name, program, stage;
  Frame data;
};

std::vector<Case> everykind() {
  std::vector<Case> cases;
  const Frame d = systemdata(), nl = nonlineardata(), panel = paneldata();
  for (const Method& m : methods()) cases.push_back({m.opt, systemprogram({m, ""}), m.stage, d});
  const std::string nls = "parms a 1 b 1 c 0.2;\ny4 = a + b*exp(c*x1);\n";
  for (const std::string o : {"", "optimizer=vexo", "optimizer=quem"})
    cases.push_back({"nls " + o, nls + fitof("y4", o), "OLS", nl});
  // (the likelihood's bound s2 > 0 gives the active-set algorithm work)
  for (const std::string o : {"", "optimizer=vexo", "optimizer=vexo activeset"})
    cases.push_back({"like " + o,
                     "parms a0 a1 a2 s2 1;\ny1 = a0 + a1*x1 + a2*z1;\nbounds s2 > 0;\n"
                     "like = 0.5*log(6.283185307179586*s2) + 0.5*resid.y1*resid.y1/s2;\n" +
                         fitof("y1", o),
                     "Likelihood", d});
  const std::string re = "parms a 1 b 0.5 s2e 0.3 s2u 0.5;\ny = a + b*x + u;\nh.y = s2e;\n"
                         "random u ~ normal(s2u) / subject=id;\n";
  for (const std::string o : {"", "optimizer=vexo"})
    cases.push_back({"random effects " + o, re + fitof("y", o), "Random Effects", panel});
  return cases;
}

std::string nameofcase(const Case& c) { return c.name; }

// The kinds of everykind() past the system's methods: NLS, the likelihood
// and random effects.
std::vector<Case> otherkinds() {
  std::vector<Case> cases;
  for (const Case& c : everykind())
    if (c.name.find(' ') != std::string::npos) cases.push_back(c);
  return cases;
}

// The program of a case with further FIT options (its FIT is its last
// statement).
std::string withoptions(const Case& c, const std::string& options) {
  std::string p = c.program;
  p.insert(p.rfind(';'), " " + options);
  return p;
}

// The NLS cases of otherkinds(), their data with two groups g of 15 rows
// and an integer weight wt of 1 to 3.
std::vector<Case> nlskinds() {
  std::vector<Case> cases;
  for (Case c : otherkinds()) {
    if (c.stage != "OLS") continue;
    c.data.names.push_back("g");
    c.data.names.push_back("wt");
    for (size_t t = 0; t < c.data.rows.size(); ++t) {
      c.data.rows[t].push_back(double(1 + t / 15));
      c.data.rows[t].push_back(double(1 + t % 3));
    }
    cases.push_back(c);
  }
  return cases;
}

// The dependent variable of a case of otherkinds().
std::string dependentof(const Case& c) {
  return c.stage == "Random Effects" ? "y" : c.stage == "Likelihood" ? "y1" : "y4";
}

// ---- rows: the same model written two equivalent ways -----------------------------

// The two fits of one relation: `a` and `b`, compared table by table.
Found samefits(const Combo& c, const std::string& pa, const Frame& da, const std::string& pb, const Frame& db,
               Same how) {
  Found f;
  how.tol = std::max(how.tol, tolof(c));
  sametables(f, runfit(pa, da), runfit(pb, db), c.m.stage, how);
  return f;
}

TEST(EstimationRelations, FitListOrder) {
  // fit y1 y2 against fit y2 y1: the same system.
  const Frame d = systemdata();
  runrow("FitListOrder", withhccmeandvexo(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d,
                    std::string(kSystem) + kShared + fitline("y2 y1", c), d, {});
  });
}

TEST(EstimationRelations, EquationsAndParmsReordered) {
  // Equations and PARMS in another order, under each optimizer back end.
  const Frame d = systemdata();
  const std::string other = "parms b3 b2 b1 b0 a2 a1 a0;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
                            "y1 = a0 + a1*x1 + a2*w;\n" + std::string(kShared);
  runrow("EquationsAndParmsReordered", crossed({"", "optimizer=vexo", "ginv=g2"}, all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, other + fitline("y1 y2", c), d, {});
  });
}

TEST(EstimationRelations, VariablesRenamed) {
  // Every variable and parameter under another name.
  const Frame d = systemdata();
  const Frame e = d.renamed({{"x1", "xa"}, {"w", "endo"}, {"z1", "inst1"}, {"z2", "q2"}, {"z3", "q3"},
                             {"y1", "first"}, {"y2", "second"}});
  const std::string other =
      "parms c0 c1 c2 d0 d1 d2 d3;\nfirst = c0 + c1*xa + c2*endo;\nsecond = d0 + d1*xa + d2*inst1 + d3*endo;\n"
      "instruments xa inst1 q2 q3;\n";
  Same how;
  how.names = {{"C0", "A0"}, {"C1", "A1"}, {"C2", "A2"}, {"D0", "B0"}, {"D1", "B1"}, {"D2", "B2"},
               {"D3", "B3"}, {"FIRST", "Y1"}, {"SECOND", "Y2"}};
  runrow("VariablesRenamed", withhccme(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, other + fitline("first second", c), e, how);
  });
}

TEST(EstimationRelations, RowsPermuted) {
  // The rows in reverse order (the model has no lags; GMM's default
  // bandwidth is 0, so its covariance of the moments has no lag terms).
  const Frame d = systemdata();
  runrow("RowsPermuted", withhccmeandvexo(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, systemprogram(c), d.reversed(), {});
  });
}

TEST(EstimationRelations, PerEquationInstrumentsEqualShared) {
  // A per-equation instrument list naming the shared instruments, on the
  // whole data and under MISSING=PAIRWISE with y1 missing in row 5 and y2 in
  // rows 9 and 30 (each equation's own rows differ): the same fit and TEST
  // statistics (Wald, LR, LM), whose refits follow the sandwich of HCCME=.
  const Frame d = systemdata();
  const Frame holes = d.with("y1", 5, NAN).with("y2", 9, NAN).with("y2", 30, NAN);
  const std::string test = "test a2 = 1, b3 = 0 / all;\n";
  const std::string own = std::string(kSystem) + "instruments (y1, x1 z1 z2 z3) (y2, x1 z1 z2 z3);\n" + test;
  Same how;
  how.tests = true;
  runrow("PerEquationInstrumentsEqualShared", withhccme([](const Method& m) { return m.iv; }), [&](const Combo& c) {
    Found f = samefits(c, systemprogram(c, "", test), d, own + fitline("y1 y2", c), d, how);
    const Found pairwise = samefits(c, systemprogram(c, "missing=pairwise", test), holes,
                                    own + fitline("y1 y2", c, "missing=pairwise"), holes, how);
    for (const std::string& b : pairwise.bad) f.note("missing=pairwise " + b);
    return f;
  });
}

TEST(EstimationRelations, ExogenousImpliesInstruments) {
  // ENDOGENOUS/EXOGENOUS declarations without INSTRUMENTS: the exogenous
  // variables (with the constant) are the instruments, for the estimates and
  // for the sandwich of HCCME=, under each back end.
  const Frame d = systemdata();
  const std::string declared = std::string(kSystem) + "endogenous w;\nexogenous x1 z1 z2 z3;\n";
  runrow("ExogenousImpliesInstruments", withhccmeandvexo([](const Method& m) { return m.iv; }), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, declared + fitline("y1 y2", c), d, {});
  });
}

TEST(EstimationRelations, GeneralFormEqualsNormalized) {
  // eq.e1 = y1 - (...) against y1 = ...: the same residuals (ENDOGENOUS
  // names the dependent variables, which the general form never assigns).  A general-form
  // equation has no actual values, so its R-squares are not compared.
  const Frame d = systemdata();
  const std::string general =
      "parms a0 a1 a2 b0 b1 b2 b3;\neq.e1 = y1 - (a0 + a1*x1 + a2*w);\n"
      "eq.e2 = y2 - (b0 + b1*x1 + b2*z1 + b3*w);\nendogenous y1 y2;\n" + std::string(kShared);
  Same how;
  how.rsq = false;
  how.names = {{"E1", "Y1"}, {"E2", "Y2"}};
  runrow("GeneralFormEqualsNormalized", withhccmeandvexo(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, general + fitline("e1 e2", c), d, how);
  });
}

// ---- rows: restrictions ----------------------------------------------------------

// The optimizer back ends and inverses a restriction meets.  OPTIMIZER=QUEM
// refuses restrictions, so it has no column here.
const std::vector<std::string> kConstrainedBackEnds = {"", "optimizer=vexo", "optimizer=vexo activeset", "ginv=g2",
                                                      "optimizer=vexo ginv=g2"};

// NLS and the normal likelihood of one equation with a parameter held: the
// model with `hold` (a RESTRICT or a BOUNDS statement) and the model with
// `other` (its substitution or the equality), with TEST's Wald, LR and LM,
// under the built-in optimizer and each algorithm of the optimization
// service.  `skip` is a parameter the second model may lack.
struct Held {
  std::string name, first, second, stage, skip;
  const Frame* data;
};

std::vector<Held> heldkinds(const Frame& d, const Frame& nl, bool substitute) {
  const std::string like = "like = 0.5*log(6.283185307179586*s2) + 0.5*resid.y1*resid.y1/s2;\nbounds s2 > 0;\n";
  const std::string nlstest = "test a = 1 / all;\n", liketest = "test a1 = 0.6 / all;\n";
  // unheld, b is about 2 and a2 about 0.7
  const std::string nlsheld = substitute ? "restrict b = 1.5;\n" : "bounds b <= 1.5;\n";
  const std::string likeheld = substitute ? "restrict a2 = 0.2;\n" : "bounds a2 <= 0.2;\n";
  const std::string nls2 = substitute ? "parms a 1 c 0.2;\ny4 = a + 1.5*exp(c*x1);\n"
                                      : "parms a 1 b 1 c 0.2;\ny4 = a + b*exp(c*x1);\nrestrict b = 1.5;\n";
  const std::string like2 = substitute ? "parms a0 a1 s2 1;\ny1 = a0 + a1*x1 + 0.2*z1;\n"
                                       : "parms a0 a1 a2 s2 1;\ny1 = a0 + a1*x1 + a2*z1;\nrestrict a2 = 0.2;\n";
  std::vector<Held> out;
  for (const std::string o : {"", "optimizer=vexo", "optimizer=vexo activeset"}) {
    out.push_back({"nls " + o, "parms a 1 b 1 c 0.2;\ny4 = a + b*exp(c*x1);\n" + nlsheld + nlstest + fitof("y4", o),
                   nls2 + nlstest + fitof("y4", o), "OLS", "B", &nl});
    out.push_back({"like " + o, "parms a0 a1 a2 s2 1;\ny1 = a0 + a1*x1 + a2*z1;\n" + like + likeheld + liketest +
                                    fitof("y1", o),
                   like2 + like + liketest + fitof("y1", o), "Likelihood", "A2", &d});
  }
  return out;
}

void heldrow(const std::string& row, bool substitute) {
  const Frame d = systemdata(), nl = nonlineardata();
  runrow<Held>(row, heldkinds(d, nl, substitute),
               [](const Held& h) {
                 Found f;
                 Same how;
                 how.tol = kIterated;
                 how.tests = true;
                 how.skip = {h.skip};
                 const Outcome a = runfit(h.first, *h.data);
                 sametables(f, a, runfit(h.second, *h.data), h.stage, how);
                 if (f.bad.empty() && teststats(a, h.stage).size() != 3)
                   f.note("expected a Wald, a likelihood-ratio and a Lagrange-multiplier row");
                 return f;
               },
               [](const Held& h) { return h.name; });
}

TEST(EstimationRelations, RestrictionEqualsSubstitution) {
  // A restriction against the model with it substituted: the same
  // estimates, standard errors and TEST statistics (Wald, LR, LM).  Three
  // kinds: across equations (a1 = b1, a1 written into y2), fixing a
  // parameter (b2 = -0.3, the number written into y2) and one of three
  // terms (a1 = b1 + b2 written into y1).  A restriction takes one degree
  // of freedom off the equations, 1/k from the equations of each of its k
  // parameters, where the substituted model shares the parameters it
  // writes among the equations they stand in: the equations' divisors of S
  // under VARDEF=DF agree for the first two kinds (a1 = b1 takes 1/2 from
  // each equation either way) but not for the third (1/3 from y1 and 2/3
  // from y2 against 0 and 1), so the systems' estimates agree there only
  // under VARDEF=N, and the third kind is fitted with it (under the default
  // back end only: what it adds concerns the divisors, not the optimizer).
  const Frame d = systemdata();
  const std::string test = "test a2 = 1 / all;\n";
  struct Kind {
    std::string restriction, substituted, fixed, more;
  };
  const std::vector<Kind> kinds = {
      {"restrict a1 = b1;\n",
       "parms a0 a1 a2 b0 b2 b3;\ny1 = a0 + a1*x1 + a2*w;\ny2 = b0 + a1*x1 + b2*z1 + b3*w;\n", "B1", ""},
      {"restrict b2 = -0.3;\n",
       "parms a0 a1 a2 b0 b1 b3;\ny1 = a0 + a1*x1 + a2*w;\ny2 = b0 + b1*x1 - 0.3*z1 + b3*w;\n", "B2", ""},
      {"restrict a1 = b1 + b2;\n",
       "parms a0 a2 b0 b1 b2 b3;\ny1 = a0 + (b1 + b2)*x1 + a2*w;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n", "A1",
       "vardef=n"}};
  runrow("RestrictionEqualsSubstitution", crossed(kConstrainedBackEnds, all), [&](const Combo& c) {
    Found f;
    for (const Kind& k : kinds) {
      if (!k.more.empty() && !c.opts.empty()) continue;
      Same how;
      how.tests = true;
      how.skip = {k.fixed};
      const Found one = samefits(c, systemprogram(c, k.more, k.restriction + test), d,
                                 k.substituted + kShared + test + fitline("y1 y2", c, k.more), d, how);
      for (const std::string& b : one.bad) f.note(k.restriction.substr(0, k.restriction.size() - 1) + " " + b);
    }
    return f;
  });
  heldrow("RestrictionEqualsSubstitution", true);
}

TEST(EstimationRelations, RestrictionOfACollinearParameterEqualsSubstitution) {
  // A regressor that is an exact combination of others (x2 = 2 x1 + 1) with
  // its parameter fixed by a restriction, against the model with the value
  // written in: the restriction makes the fit well posed, so every back end
  // and inverse gives the substituted model's estimates, standard errors,
  // degrees of freedom (the fixed parameter counts in none) and tests.
  // The restriction's multiplier is 0 whatever the data (x2'e is a
  // combination of x1'e and 1'e, both 0 at the optimum): its row shows a
  // standard error of 0 and no t value, not the rounding of its variance.
  // And a restriction that leaves the dependency alone (a2 = 1, A3 starting
  // at 0.25): A3 is dropped at its start under every back end and inverse
  // as without the restriction, so the fit is the one with both values
  // written in (A0 and A1 given A3, y1's DF n - 2 = 38), and the
  // restriction's multiplier, a function of the estimable part, is that of
  // the same restriction on the fit without x2.  The instrumental methods
  // cannot identify A3 there (nor can FIML's starting 2SLS, so these fits
  // name no instruments) and are not crossed with this second kind.
  Frame d = systemdata();
  d.names.push_back("x2");
  for (Vector& r : d.rows) r.push_back(2.0 * r[d.col("x1")] + 1.0);
  const std::string test = "test a1 = 1.5, b3 = 0 / all;\n";
  const std::string restricted =
      "parms a0 a1 a2 a3 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + a3*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
      "restrict a3 = 0.5;\n" + std::string(kShared) + test;
  const std::string substituted =
      "parms a0 a1 a2 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + 0.5*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n" +
      std::string(kShared) + test;
  // (a1 is not estimable where A3 is dropped: a test of it is one given
  // A3's value by Wald's form and one of the span by the refits')
  // The Lagrange-multiplier test too: its quadratic form over the directions
  // a2 = 1 leaves free holds A3 as the fit does, so it is the test of the
  // fit with A3's value written in (and, A3 not in it, with x2 left out).
  const std::string estimable = "test b2 = -0.3, b3 = 0 / all;\n";
  const std::string free =
      "parms a0 a1 a2 a3 0.25 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + a3*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
      "restrict a2 = 1;\n" + estimable;
  const std::string given =
      "parms a0 a1 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + w + 0.25*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n" + estimable;
  const std::string reduced = std::string(kSystem) + "restrict a2 = 1;\n" + estimable;
  Same how;
  how.tests = true;
  how.df = true;
  how.skip = {"A3"};
  runrow("RestrictionOfACollinearParameterEqualsSubstitution", crossed(kConstrainedBackEnds, all),
         [&](const Combo& c) {
           Found f;
           Same one = how;
           one.tol = std::max(how.tol, tolof(c));
           const Outcome a = runfit(restricted + fitline("y1 y2", c), d);
           sametables(f, a, runfit(substituted + fitline("y1 y2", c), d), c.m.stage, one);
           if (f.bad.empty()) {
             const auto pe = estimates(a, c.m.stage);
             if (!pe.count("_RESTRICT1") || pe.at("_RESTRICT1").se != 0.0 || !std::isnan(pe.at("_RESTRICT1").t))
               f.note("the multiplier of a restriction that fixes an undetermined direction has a variance");
           }
           if (!f.bad.empty() || c.m.iv) return f;
           const Outcome b = runfit(free + fitline("y1 y2", c), d);
           Same two = one;
           two.skip = {"A2", "A3"};
           sametables(f, b, runfit(given + fitline("y1 y2", c), d), c.m.stage, two);
           if (!f.bad.empty()) return f;
           const auto pb = estimates(b, c.m.stage);
           const Outcome r = runfit(reduced + fitline("y1 y2", c), d);
           const auto pr = estimates(r, c.m.stage);
           const Vector tb = teststats(b, c.m.stage), tr = teststats(r, c.m.stage);
           if (tb.size() != 3 || tr.size() != 3) f.note("expected a Wald, a likelihood-ratio and a Lagrange-multiplier row");
           for (size_t k = 0; k < tb.size() && k < tr.size(); ++k)
             f.near("test statistic " + std::to_string(k) + " against the fit without x2", tb[k], tr[k], one.tol,
                    one.tol);
           if (!pb.count("A3") || pb.at("A3").est != 0.25 || pb.at("A3").se != 0.0 || pb.at("A3").df != 0.0 ||
               !std::isnan(pb.at("A3").t))
             f.note("A3 is not dropped at its start value under a restriction that leaves it undetermined");
           else if (!pb.count("_RESTRICT1") || !pr.count("_RESTRICT1"))
             f.note("no multiplier of a2 = 1");
           else {
             f.near("multiplier of a2 = 1", pb.at("_RESTRICT1").est, pr.at("_RESTRICT1").est, one.tol);
             f.near("its standard error", pb.at("_RESTRICT1").se, pr.at("_RESTRICT1").se, one.tol);
             f.near("its DF", pb.at("_RESTRICT1").df, pr.at("_RESTRICT1").df, 0.0);
           }
           return f;
         });
}

TEST(EstimationRelations, CollinearRegressorDropsOneParameterEverywhere) {
  // x2 = 2 x1 + 1 beside x1 and the constant in y1, no restriction: every
  // back end and inverse drops the same parameter, the last one the sweep
  // of X'X reaches (A3: its DF is 0, its standard error 0 and it shows no t
  // value), which keeps its start value (0.25 here, away from the default
  // start so that a back end that moves it shows).  The rest is the fit
  // with that value written in (x2 an offset), estimates, standard errors,
  // DF, sums of squares and tests alike: a back end that moves along the
  // undetermined direction gives other A0 and A1 with the same sums of
  // squares, and a generalized inverse that is not the sweep's gives
  // standard errors of another estimate than the one printed.  A2 and y2's
  // parameters are estimable (the dependency does not involve them), so
  // they and the equations' DF, sums of squares and a test of estimable
  // functions are those of the fit without x2 too.  The instrumental
  // methods end with an error instead (the instruments cannot identify
  // A3), and are not in this row.  OPTIMIZER=QUEM fits no restricted
  // model, so its test is the Wald test alone (the likelihood-ratio and
  // Lagrange-multiplier tests end with an error there).
  Frame d = systemdata();
  d.names.push_back("x2");
  for (Vector& r : d.rows) r.push_back(2.0 * r[d.col("x1")] + 1.0);
  const auto test = [](const Combo& c) -> std::string {
    return c.opts.find("optimizer=quem") == std::string::npos ? "test a2 = 1, b3 = 0 / all;\n"
                                                               : "test a2 = 1, b3 = 0;\n";
  };
  const double start = 0.25;
  const std::string collinear =
      "parms a0 a1 a2 a3 0.25 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + a3*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  const std::string given =
      "parms a0 a1 a2 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + 0.25*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  const std::string reduced = kSystem;
  // FIML's likelihood is inverted through the optimizer's generalized
  // inverse, which picks the dropped parameter by the same rule.
  // The default CONVERGE=: a linear fit lands in one step, and the iterated
  // methods see the same residuals as the reduced model at every iteration;
  // and CONVERGE=1e-12, which the fit without x2 reaches: the direction of
  // the dropped parameter, where nothing is left to gain, holds it back no
  // more than the reduced fit is held back.
  // Under VARDEF=N and under the default VARDEF=DF, whose divisors of S
  // count the parameters each equation estimates.
  const auto line = [&](const Combo& c) {
    return test(c) + "fit y1 y2 / data=d " + c.m.opt + " " + c.opts + ";\n";
  };
  runrow("CollinearRegressorDropsOneParameterEverywhere",
         crossed({"", "optimizer=vexo", "optimizer=vexo activeset", "optimizer=quem", "ginv=g2",
                  "optimizer=vexo ginv=g2", "optimizer=quem ginv=g2", "vardef=n", "optimizer=vexo vardef=n",
                  "optimizer=quem vardef=n", "ginv=g2 vardef=n", "optimizer=vexo ginv=g2 vardef=n", "converge=1e-12"},
                 [](const Method& m) { return !m.iv; }),
         [&](const Combo& c) {
           Found f;
           Same how;
           how.tests = true;
           how.df = true;
           how.tol = tolof(c);
           const Outcome a = runfit(collinear + line(c), d), b = runfit(reduced + line(c), d);
           how.skip = {"A0", "A1", "A3"};
           sametables(f, a, b, c.m.stage, how);
           if (!f.bad.empty()) return f;
           how.skip = {"A3"};
           sametables(f, a, runfit(given + line(c), d), c.m.stage, how);
           if (!f.bad.empty()) return f;
           const auto pa = estimates(a, c.m.stage), pb = estimates(b, c.m.stage);
           if (!pa.count("A3") || !(pa.at("A3").df == 0.0) || !std::isnan(pa.at("A3").t))
             f.note("A3 is not the dropped parameter (DF 0, no t value)");
           else if (pa.at("A3").est != start || pa.at("A3").se != 0.0)
             f.note("the dropped A3 is " + e2e::number(pa.at("A3").est) + " with standard error " +
                    e2e::number(pa.at("A3").se) + ", not its start value with 0");
           for (const std::string n : {"A0", "A1"}) {
             if (!pa.count(n) || std::isnan(pa.at(n).t)) f.note(n + " shows no t value");
             else f.near(n + " DF", pa.at(n).df, pb.at(n).df, 0.0);
           }
           return f;
         });
}

TEST(EstimationRelations, RestrictedCollinearFitFollowsTheReducedFitsIterations) {
  // The collinear y1 of the row above under a restriction that does not
  // touch the dependency (a2 = b3), fitted by the iterated least-squares
  // methods at the default CONVERGE=, against the same restricted fit with
  // A3's start value written in: the dropped A3 counts in no equation from the first S on,
  // so both fits take the same iterations and stop at the same point (an S
  // that counted A3 in y1's divisor once sends the first fit along another
  // path, which stops elsewhere within the criterion).  Both sides run the
  // same arithmetic on the same residuals: the exact tolerance.
  Frame d = systemdata();
  d.names.push_back("x2");
  for (Vector& r : d.rows) r.push_back(2.0 * r[d.col("x1")] + 1.0);
  const std::string restriction = "restrict a2 = b3;\n";
  const std::string collinear =
      "parms a0 a1 a2 a3 0.25 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + a3*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n" +
      restriction;
  const std::string given =
      "parms a0 a1 a2 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + 0.25*x2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n" +
      restriction;
  const auto line = [](const Combo& c) { return "fit y1 y2 / data=d " + c.m.opt + " " + c.opts + ";\n"; };
  runrow("RestrictedCollinearFitFollowsTheReducedFitsIterations",
         crossed({"", "vardef=n"}, [](const Method& m) { return !m.iv && m.iterative && m.hccme; }),
         [&](const Combo& c) {
           Found f;
           Same how;
           how.df = true;
           how.skip = {"A3"};
           const Outcome a = runfit(collinear + line(c), d), b = runfit(given + line(c), d);
           sametables(f, a, b, c.m.stage, how);
           return f;
         });
}

TEST(EstimationRelations, CollinearRegressorDropsOneParameterInTheLikelihood) {
  // The normal likelihood of y1 with the collinear x2 (like = ...) under
  // each optimizer back end: its second derivatives are differences of its
  // gradient, not cross-products, yet it drops the parameter least squares
  // drops (A3, at its start 0.25, standard error 0, DF 0, no t value), and
  // the rest is least squares of the model with 0.25*x2 written in, as a
  // normal likelihood of a linear model is: the same estimates, standard
  // errors times sqrt((n - k) / n) with k = 3 parameters estimated, the
  // variance SSE / n and the DF n - 3 of every parameter estimated (S2's
  // too, the mean of the equation's).  OPTIMIZER=QUEM without the bound it
  // refuses.  Both fits run at CONVERGE=1e-12: the iterated tolerance.
  Frame d = systemdata();
  d.names.push_back("x2");
  for (Vector& r : d.rows) r.push_back(2.0 * r[d.col("x1")] + 1.0);
  const std::string like = "like = 0.5*log(6.283185307179586*s2) + 0.5*resid.y1*resid.y1/s2;\n";
  const std::string given = "parms a0 a1 a2;\ny1 = a0 + a1*x1 + a2*w + 0.25*x2;\n"
                            "fit y1 / data=d converge=(1e-12,1e-10);\n";
  const double n = double(d.rows.size()), k = 3.0;
  runrow<std::string>(
      "CollinearRegressorDropsOneParameterInTheLikelihood", {"", "optimizer=vexo", "optimizer=quem"},
      [&](const std::string& o) {
        Found f;
        const std::string bound = o == "optimizer=quem" ? "" : "bounds s2 > 0;\n";
        const Outcome lk = runfit("parms a0 a1 a2 a3 0.25 s2 1;\ny1 = a0 + a1*x1 + a2*w + a3*x2;\n" + bound + like +
                                      "fit y1 / data=d converge=(1e-12,1e-10) " + o + ";\n",
                                  d);
        const Outcome ls = runfit(given, d);
        f.ran("likelihood", lk, "Likelihood");
        f.ran("least squares", ls, "OLS");
        if (!f.bad.empty()) return f;
        const auto a = estimates(lk, "Likelihood"), b = estimates(ls, "OLS");
        if (!a.count("A3") || a.at("A3").est != 0.25 || a.at("A3").se != 0.0 || a.at("A3").df != 0.0 ||
            !std::isnan(a.at("A3").t))
          f.note("A3 is not dropped at its start: " + (a.count("A3") ? e2e::number(a.at("A3").est) : "none") +
                 " with standard error " + (a.count("A3") ? e2e::number(a.at("A3").se) : "none"));
        for (const auto& [name, e] : b) {
          if (!a.count(name)) {
            f.note(name + " missing");
            continue;
          }
          f.near(name + " estimate", a.at(name).est, e.est, kIterated);
          f.near(name + " standard error", a.at(name).se, e.se * std::sqrt((n - k) / n), kIterated);
          f.near(name + " DF", a.at(name).df, e.df, 0.0);
        }
        const auto ss = residsummary(ls, "OLS", "SS");
        f.near("S2 = SSE / n", a.count("S2") ? a.at("S2").est : NAN, ss.count("Y1") ? ss.at("Y1") / n : NAN,
               kIterated);
        f.near("S2 DF", a.count("S2") ? a.at("S2").df : NAN, n - k, 0.0);
        return f;
      },
      [](const std::string& o) { return o.empty() ? std::string("built-in") : o; });
}

TEST(EstimationRelations, RestrictionEqualsSubstitutionUnderHccme) {
  // The same under HCCME=: the restricted sandwich P M P (P the parameters'
  // block of the bordered inverse) is the substituted model's sandwich
  // mapped back, and each restriction's row has a standard error (the
  // multiplier's sandwich Q M Q' is a variance).
  const Frame d = systemdata();
  const std::string test = "test a2 = 1 / all;\n";
  struct Kind {
    std::string restriction, substituted, fixed;
  };
  const std::vector<Kind> kinds = {
      {"restrict a1 = b1;\n",
       "parms a0 a1 a2 b0 b2 b3;\ny1 = a0 + a1*x1 + a2*w;\ny2 = b0 + a1*x1 + b2*z1 + b3*w;\n", "B1"},
      {"restrict b2 = -0.3;\n",
       "parms a0 a1 a2 b0 b1 b3;\ny1 = a0 + a1*x1 + a2*w;\ny2 = b0 + b1*x1 - 0.3*z1 + b3*w;\n", "B2"}};
  runrow("RestrictionEqualsSubstitutionUnderHccme",
         crossed({"hccme=0", "hccme=1", "hccme=2", "hccme=3"}, [](const Method& m) { return m.hccme; }),
         [&](const Combo& c) {
           Found f;
           for (const Kind& k : kinds) {
             Same how;
             how.tests = true;
             how.skip = {k.fixed};
             how.tol = tolof(c);
             const Outcome a = runfit(systemprogram(c, "", k.restriction + test), d);
             Found one;
             sametables(one, a, runfit(k.substituted + kShared + test + fitline("y1 y2", c), d), c.m.stage, how);
             if (one.bad.empty()) {
               const auto pe = estimates(a, c.m.stage);
               if (!pe.count("_RESTRICT1") || !(pe.at("_RESTRICT1").se > 0.0))
                 one.note("the restriction's row has no standard error");
             }
             for (const std::string& b : one.bad) f.note(k.restriction.substr(0, k.restriction.size() - 1) + " " + b);
           }
           return f;
         });
}

TEST(EstimationRelations, ActiveBoundEqualsEquality) {
  // A bound that binds (every method puts a2 well above 0.3 unbounded)
  // against the equality restriction at the bound: the same fit and tests,
  // under each back end and under each HCCME= (an active bound is an
  // equality in the restricted sandwich as in the estimates).
  const Frame d = systemdata();
  const std::string test = "test a1 = 0.5 / all;\n";
  Same how;
  how.tests = true;
  std::vector<Combo> combos = crossed(kConstrainedBackEnds, all);
  for (const Combo& c : crossed({"hccme=0", "hccme=1", "hccme=2", "hccme=3"}, [](const Method& m) { return m.hccme; }))
    combos.push_back(c);
  runrow("ActiveBoundEqualsEquality", combos, [&](const Combo& c) {
    return samefits(c, systemprogram(c, "", "bounds a2 <= 0.3;\n" + test), d,
                    systemprogram(c, "", "restrict a2 = 0.3;\n" + test), d, how);
  });
  heldrow("ActiveBoundEqualsEquality", false);
}

// ---- rows: data that say the same ------------------------------------------------

TEST(EstimationRelations, MissingValueEqualsRowDeleted) {
  // y2 missing in row 9: the system drops the row, as if it were deleted.
  // The instrument z2 missing in row 17 drops that row too from the methods
  // that take instruments, and from FIML of a program with INSTRUMENTS
  // (which counts the row as missing); the least-squares methods do not
  // read z2.
  const Frame d = systemdata();
  const Frame holes = d.with("y2", 9, NAN).with("z2", 17, NAN);
  runrow("MissingValueEqualsRowDeleted", withhccmeandvexo(all), [&](const Combo& c) {
    const bool readsz2 = c.m.iv || c.m.opt == "fiml";
    return samefits(c, systemprogram(c), holes, systemprogram(c), d.without(readsz2 ? std::vector<size_t>{9, 17}
                                                                                     : std::vector<size_t>{9}),
                    {});
  });
  // NLS, the likelihood and random effects: the dependent variable missing
  // in row 7 (of the panel: its subject keeps four rows).
  runrow<Case>("MissingValueEqualsRowDeleted", otherkinds(),
               [](const Case& c) {
                 Found f;
                 Same how;
                 how.tol = kIterated;
                 sametables(f, runfit(c.program, c.data.with(dependentof(c), 7, NAN)),
                            runfit(c.program, c.data.without({7})), c.stage, how);
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, PairwiseEqualsEquationAlone) {
  // MISSING=PAIRWISE with y2 missing in row 9: each equation is fitted on
  // its own rows, so the single-equation methods give each equation's fit
  // alone (y1 on every row, y2 without row 9).  The instrumental ones do so
  // with the shared list and with a list of each equation's own that is not
  // the other's (y1's x1 z2 z3 and y2's x1 z1 z2 z3, with y1 missing in row
  // 21 too), and with an instrument missing that only one list names.  The
  // system methods weight the equations by one another, so they have no such
  // relation.
  const Frame d = systemdata();
  const Frame holes = d.with("y2", 9, NAN);
  const Frame both = holes.with("y1", 21, NAN);
  runrow("PairwiseEqualsEquationAlone",
         withhccme([](const Method& m) { return !m.system; }), [&](const Combo& c) {
           Found f;
           Same how;
           how.tol = tolof(c);
           // A hypothesis on y2 alone: the system's Wald and likelihood-ratio
           // statistics are those of y2 fitted alone (its LM has the system's
           // score form, not the single equation's n R-square one).
           const std::string test = "test b1 = 0.3, b2 = -0.1 / wald lr;\n";
           auto alone = [&](const std::string& lists, const Frame& data, const std::string& inst1,
                            const Frame& own1, const std::string& inst2, const Frame& own2) {
             const Outcome system =
                 runfit(std::string(kSystem) + lists + test + fitline("y1 y2", c, "missing=pairwise outs=s"), data);
             const Outcome y1 = runfit(std::string(kSystem) + inst1 + fitline("y1", c, "outs=s"), own1);
             const Outcome y2 = runfit(std::string(kSystem) + inst2 + test + fitline("y2", c, "outs=s"), own2);
             // OUTS= counts with each equation's row the observations it used.
             const Vector ns = e2e::readcsv(system.file("s.csv"))["_NUSED_"];
             const Vector n1 = e2e::readcsv(y1.file("s.csv"))["_NUSED_"], n2 = e2e::readcsv(y2.file("s.csv"))["_NUSED_"];
             if (ns.size() != 2 || n1.size() != 1 || n2.size() != 1) f.note("expected OUTS= rows of 2, 1 and 1");
             else {
               f.near("OUTS= _NUSED_ of y1", ns[0], n1[0], 0.0);
               f.near("OUTS= _NUSED_ of y2", ns[1], n2[0], 0.0);
             }
             how.skip = {"B0", "B1", "B2", "B3"};
             sametables(f, system, y1, c.m.stage, how);
             how.skip = {"A0", "A1", "A2"};
             sametables(f, system, y2, c.m.stage, how);
             const Vector ts = teststats(system, c.m.stage), t2 = teststats(y2, c.m.stage);
             if (ts.size() != 2 || t2.size() != 2) f.note("expected a Wald and a likelihood-ratio row");
             for (size_t k = 0; k < ts.size() && k < t2.size(); ++k)
               f.near(std::string(k == 0 ? "Wald" : "LR") + " of y2", ts[k], t2[k], how.tol, how.tol);
           };
           alone(kShared, holes, kShared, d, kShared, d.without({9}));
           if (c.m.iv) {
             const size_t before = f.bad.size();
             alone("instruments (y1, x1 z2 z3) (y2, x1 z1 z2 z3);\n", both, "instruments x1 z2 z3;\n",
                   d.without({21}), kShared, d.without({9}));
             for (size_t k = before; k < f.bad.size(); ++k) f.bad[k] = "own lists: " + f.bad[k];
             // z2 missing in row 17, an instrument of y1's list only: the
             // row is dropped from y1 alone.
             const size_t at = f.bad.size();
             alone("instruments (y1, x1 z2 z3) (y2, x1 z1 z3);\n", holes.with("z2", 17, NAN),
                   "instruments x1 z2 z3;\n", d.without({17}), "instruments x1 z1 z3;\n", d.without({9}));
             for (size_t k = at; k < f.bad.size(); ++k) f.bad[k] = "instrument of one list missing: " + f.bad[k];
           }
           return f;
         });
}

TEST(EstimationRelations, PairwiseWithEquationsMissingTogetherIsRowsDeleted) {
  // MISSING=PAIRWISE where y1 and y2 are both missing in rows 9 and 30: no
  // equation keeps those rows, so every method, the systems among them,
  // gives the fit with the rows deleted (GMM and FIML count missing values
  // row by row whatever MISSING= says).  HCCME=2 stands for the sandwich
  // forms: it takes each equation's count and its leverage.
  const Frame d = systemdata();
  const Frame holes = d.with("y1", 9, NAN).with("y2", 9, NAN).with("y1", 30, NAN).with("y2", 30, NAN);
  runrow("PairwiseWithEquationsMissingTogetherIsRowsDeleted",
         crossed({"", "hccme=2"}, all, [](const Method& m, const std::string& o) { return o.empty() || m.hccme; }),
         [&](const Combo& c) {
           return samefits(c, systemprogram(c, "missing=pairwise"), holes, systemprogram(c), d.without({9, 30}), {});
         });
}

TEST(EstimationRelations, PairwiseLinearLikelihoodRatioIsWald) {
  // Linear equations, MISSING=PAIRWISE with y2 missing in row 9, a
  // hypothesis on both equations that nothing ties: OLS and 2SLS weigh each
  // equation by its own variance, SUR and 3SLS by S, and each refit keeps
  // that weighting, so the rise of the weighted sum of squares is the Wald
  // statistic itself.
  const Frame holes = systemdata().with("y2", 9, NAN);
  const std::string test = "test a2 = 0.5, b1 = 0.3 / wald lr;\n";
  runrow("PairwiseLinearLikelihoodRatioIsWald",
         crossed({""}, [](const Method& m) { return !m.iterative; }), [&](const Combo& c) {
           Found f;
           const Outcome r = runfit(systemprogram(c, "missing=pairwise", test), holes);
           f.ran("fit", r, c.m.stage);
           const Vector t = teststats(r, c.m.stage);
           if (t.size() != 2) f.note("expected a Wald and a likelihood-ratio row");
           else f.near("LR against Wald", t[1], t[0], kExact, kExact);
           return f;
         });
}

// A parameter's interval ends of a ConfInterval table: {lower, upper}.
std::map<std::string, std::pair<double, double>> intervals(const Outcome& r, const std::string& table,
                                                           const std::string& stage) {
  std::map<std::string, std::pair<double, double>> m;
  const e2e::Table t = tableof(r, table, stage);
  for (size_t i = 0; i < t.rows.size(); ++i)
    m[textof(t, i, "Parameter")] = {cellof(t, i, "LowerCL"), cellof(t, i, "UpperCL")};
  return m;
}

TEST(EstimationRelations, ProfileOfUntiedLeastSquaresIsEachEquationAlone) {
  // PRL=BOTH for OLS and 2SLS of a system of linear equations that share no
  // parameter: each parameter's profile-likelihood ends are those of its
  // equation fitted alone, and, the model being linear in its parameters,
  // its Wald ends (estimate +- z se, z the normal quantile, checked here
  // from the printed estimate and standard error).  The ends meet their level
  // within 1e-8 of its rise: a few 1e-8 of the interval's half-width.
  // Under MISSING=PAIRWISE (y1 missing in row 4, y2 in row 9) the objective
  // divides by the mean count of the equations, not each one's own: the
  // system gives no profile ends there, and an end it gives must still be
  // the equation's alone.
  const Frame d = systemdata();
  const Frame holes = d.with("y1", 4, NAN).with("y2", 9, NAN);
  runrow("ProfileOfUntiedLeastSquaresIsEachEquationAlone",
         crossed({"", "missing=pairwise"}, [](const Method& m) { return m.opt == "ols" || m.opt == "2sls"; }),
         [&](const Combo& c) {
           Found f;
           const bool pairwise = !c.opts.empty();
           const Frame& data = pairwise ? holes : d;
           const Outcome sys = runfit(systemprogram(c, "prl=both"), data);
           const Outcome one = runfit(std::string(kSystem) + kShared + fitline("y1", c, "prl=both"), data);
           const Outcome two = runfit(std::string(kSystem) + kShared + fitline("y2", c, "prl=both"), data);
           f.ran("the system", sys, c.m.stage);
           f.ran("y1 alone", one, c.m.stage);
           f.ran("y2 alone", two, c.m.stage);
           if (!f.bad.empty()) return f;
           const auto prof = intervals(sys, "ConfInterval2", c.m.stage);
           auto alone = intervals(one, "ConfInterval2", c.m.stage);
           for (const auto& [n, v] : intervals(two, "ConfInterval2", c.m.stage)) alone[n] = v;
           const auto est = estimates(sys, c.m.stage);
           const double z = 1.959963984540054;  // the normal quantile of 0.975
           if (prof.size() != 7 || alone.size() != 7 || est.size() != 7) f.note("expected 7 parameters in each table");
           for (const auto& [n, ends] : prof) {
             if (!est.count(n) || !alone.count(n)) {
               f.note("parameter " + n + " missing from a table");
               continue;
             }
             const double half = z * est.at(n).se, tol = 1e-6 * half;
             if (pairwise && std::isnan(ends.first) && std::isnan(ends.second)) continue;
             if (std::isnan(ends.first) || std::isnan(ends.second)) f.note(n + ": a profile end is missing");
             f.near(n + " lower end against the equation alone", ends.first, alone.at(n).first, 0.0, tol);
             f.near(n + " upper end against the equation alone", ends.second, alone.at(n).second, 0.0, tol);
             f.near(n + " lower end against Wald", ends.first, est.at(n).est - half, 0.0, tol);
             f.near(n + " upper end against Wald", ends.second, est.at(n).est + half, 0.0, tol);
           }
           return f;
         });
}

// The two equations stacked into one on the rows each keeps (y2 without row
// `drop`): dummies d1, d2 pick the equation, x1 is common, w and z1 are
// split by equation, and each instrument of the shared list is split too, so
// that the stacked projection is each equation's own.
Frame stacked(const Frame& d, size_t drop) {
  Frame f;
  f.names = {"y", "d1", "d2", "x1", "wa", "wb", "zb", "i1", "i2", "x1a", "x1b"};
  for (const char* z : {"z1", "z2", "z3"})
    for (const char* e : {"a", "b"}) f.names.push_back(std::string(z) + e);
  for (int e = 0; e < 2; ++e)
    for (size_t t = 0; t < d.rows.size(); ++t) {
      if (e == 1 && t == drop) continue;
      const Vector& r = d.rows[t];
      auto v = [&](const char* n) { return r[d.col(n)]; };
      const double a = e == 0 ? 1.0 : 0.0, b = 1.0 - a;
      Vector row = {v(e == 0 ? "y1" : "y2"), a, b, v("x1"), a * v("w"), b * v("w"), b * v("z1"), a, b,
                    a * v("x1"), b * v("x1")};
      for (const char* z : {"z1", "z2", "z3"}) {
        row.push_back(a * v(z));
        row.push_back(b * v(z));
      }
      f.rows.push_back(row);
    }
  return f;
}

TEST(EstimationRelations, PairwiseTiedSystemIsStackedEquation) {
  // OLS and 2SLS of equations that a restriction ties together (a1 = b1)
  // minimize the pooled sum of squares over the residuals of each equation's
  // own rows: under MISSING=PAIRWISE with y2 missing in row 9 (79 residuals)
  // the fit is the single equation of the two stacked, and so are the
  // F-type likelihood-ratio and the n R-square Lagrange-multiplier
  // statistics, which count those residuals.
  const Frame d = systemdata();
  const Frame holes = d.with("y2", 9, NAN);
  const std::string test = "test a2 = 1 / lr lm;\n";
  runrow("PairwiseTiedSystemIsStackedEquation",
         crossed({""}, [](const Method& m) { return m.opt == "ols" || m.opt == "2sls"; }), [&](const Combo& c) {
           Found f;
           const Outcome sys = runfit(systemprogram(c, "missing=pairwise", "restrict a1 = b1;\n" + test), holes);
           const std::string one =
               "parms a0 a1 a2 b0 b2 b3;\n"
               "y = a0*d1 + a1*x1 + a2*wa + b0*d2 + b2*zb + b3*wb;\n"
               "instruments i1 i2 x1a x1b z1a z1b z2a z2b z3a z3b / noint;\n" +
               test + fitline("y", c);
           const Outcome st = runfit(one, stacked(d, 9));
           f.ran("system", sys, c.m.stage);
           f.ran("stacked", st, c.m.stage);
           if (!f.bad.empty()) return f;
           const auto ps = estimates(sys, c.m.stage), pt = estimates(st, c.m.stage);
           for (const char* n : {"A0", "A1", "A2", "B0", "B2", "B3"})
             f.near(std::string(n) + " estimate", ps.count(n) ? ps.at(n).est : NAN, pt.count(n) ? pt.at(n).est : NAN,
                    kExact);
           const Vector ts = teststats(sys, c.m.stage), tt = teststats(st, c.m.stage);
           if (ts.size() != 2 || tt.size() != 2) f.note("expected a likelihood-ratio and a Lagrange-multiplier row");
           for (size_t k = 0; k < ts.size() && k < tt.size(); ++k)
             f.near(k == 0 ? "LR" : "LM", ts[k], tt[k], kExact, kExact);
           return f;
         });
}

TEST(EstimationRelations, PairwiseGridObjectiveIsEquationsAlone) {
  // The grid of starting values under MISSING=PAIRWISE with y2 missing in
  // row 9: 2SLS projects each equation on the instruments over its own rows
  // at every grid point too, so the system's objective there, times its
  // divisor (the mean rows of the equations, 39.5), is the sum of each
  // equation's objective alone at its point times its rows (40 and 39).
  // With the shared list and with lists of each equation's own.
  const Frame d = systemdata();
  const Frame holes = d.with("y2", 9, NAN);
  const std::string parms = "parms a0 a1 0.5 2 a2 b0 b1 0 1 b2 b3;\n";
  const std::string eqs = std::string(kSystem).substr(std::string(kSystem).find('\n') + 1);
  runrow("PairwiseGridObjectiveIsEquationsAlone",
         crossed({"", "own lists"}, [](const Method& m) { return m.opt == "2sls"; }), [&](const Combo& c) {
           Found f;
           const Combo plain{c.m, ""};
           const bool own = c.opts == "own lists";
           const std::string lists = own ? "instruments (y1, x1 z2 z3) (y2, x1 z1 z2 z3);\n" : kShared;
           auto grid = [&](const std::string& inst, const std::string& fit, const Frame& data,
                           const std::string& more = "") {
             std::map<std::pair<double, double>, double> m;
             const Outcome r = runfit(parms + eqs + inst + fitline(fit, plain, "itprint" + more), data);
             f.ran(fit, r, c.m.stage);
             const e2e::Table t = tableof(r, "IterHistory", "GRID");
             for (size_t i = 0; i < t.rows.size(); ++i)
               m[{fit == "y2" ? 0.0 : cellof(t, i, "A1"), fit == "y1" ? 0.0 : cellof(t, i, "B1")}] =
                   cellof(t, i, "Objective");
             return m;
           };
           const auto sys = grid(lists, "y1 y2", holes, " missing=pairwise");
           const auto y1 = grid(own ? "instruments x1 z2 z3;\n" : kShared, "y1", d);
           const auto y2 = grid(kShared, "y2", d.without({9}));
           if (sys.size() != 4 || y1.size() != 2 || y2.size() != 2) {
             f.note("expected grids of 4, 2 and 2 points");
             return f;
           }
           for (const auto& [at, obj] : sys) {
             const double a = y1.count({at.first, 0.0}) ? y1.at({at.first, 0.0}) : NAN;
             const double b = y2.count({0.0, at.second}) ? y2.at({0.0, at.second}) : NAN;
             f.near("objective at a1 = " + e2e::number(at.first) + ", b1 = " + e2e::number(at.second), obj * 39.5,
                    a * 40.0 + b * 39.0, kExact);
           }
           return f;
         });
}

TEST(EstimationRelations, IntegerWeightsEqualDuplicatedRows) {
  // WEIGHT wt (1 to 3) against each row written wt times.  The variance
  // divisor of the weighted fit is the sum of the weights less p
  // (VARDEF=WDF), that of the duplicated rows n - p: the same number.
  // HCCME= has no such relation: the weighted sandwich squares the weights
  // where duplicated rows count them once.  FIML and GMM take weights as
  // scalings of the residuals, not counts of rows (GMM's moment covariance
  // and FIML's log-determinant differ), so they are left out.
  const Frame d = systemdata();
  runrow("IntegerWeightsEqualDuplicatedRows",
         crossed({"", "optimizer=vexo"}, [](const Method& m) { return m.opt != "fiml" && m.opt.find("gmm") == std::string::npos; }),
         [&](const Combo& c) {
           return samefits(c, systemprogram(c, "vardef=wdf", "weight wt;\n"), d, systemprogram(c, "vardef=df"),
                           d.duplicated("wt"), {});
         });
  // NLS under each back end.
  runrow<Case>("IntegerWeightsEqualDuplicatedRows", nlskinds(),
               [](const Case& c) {
                 Found f;
                 Same how;
                 how.tol = kIterated;
                 sametables(f, runfit("weight wt;\n" + withoptions(c, "vardef=wdf"), c.data),
                            runfit(withoptions(c, "vardef=df"), c.data.duplicated("wt")), c.stage, how);
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, LeastSquaresTestsFollowVardef) {
  // TEST's F-type forms of least squares and 2SLS (one equation, and two
  // that a restriction ties) divide the sum of squares as VARDEF= does for
  // the standard errors: for one linear equation the likelihood ratio is the
  // Wald statistic under every VARDEF=, weighted or not, and under WEIGHT
  // wt with VARDEF=WDF the Wald, LR and LM statistics are those of each row
  // written wt times under VARDEF=DF.  (The Wald statistic of the tied
  // system weighs each equation by its own variance, the pooled forms do
  // not: they differ by theory.)
  const Frame d = systemdata();
  const std::string test = "test a1 = 2, a2 = 0.5 / all;\n";
  struct Shape {
    const char* name;
    std::string program;  // all but the FIT statement
    const char* eqs;
    bool alone;  // one equation: LR = Wald (the Wald of a tied system takes each equation's own variance)
  };
  const Shape shapes[] = {
      {"one equation", "parms a0 a1 a2;\ny1 = a0 + a1*x1 + a2*w;\n" + std::string(kShared) + test, "y1", true},
      {"a tied system", std::string(kSystem) + kShared + "restrict a1 = b1;\n" + test, "y1 y2", false},
  };
  std::vector<Combo> combos;
  for (const Method& m : methods())
    if (m.opt == "ols" || m.opt == "2sls")
      for (const char* v : {"vardef=df", "vardef=n", "vardef=wgt", "vardef=wdf"}) combos.push_back({m, v});
  runrow("LeastSquaresTestsFollowVardef", combos, [&](const Combo& c) {
    Found f;
    for (const Shape& shape : shapes) {
      const std::string name = shape.name;
      for (const bool weighted : {false, true}) {
        const Outcome r = runfit(shape.program + (weighted ? "weight wt;\n" : "") + fitline(shape.eqs, c), d);
        f.ran(name + (weighted ? " weighted" : ""), r, c.m.stage);
        const Vector t = teststats(r, c.m.stage);
        if (t.size() != 3) f.note(name + ": expected Wald, LR and LM rows");
        else if (shape.alone) f.near(name + (weighted ? " weighted" : "") + " LR against Wald", t[1], t[0], kExact, kExact);
        if (!weighted || c.opts != "vardef=wdf" || t.size() != 3) continue;
        Combo plain = c;
        plain.opts = "vardef=df";
        const Outcome dup = runfit(shape.program + fitline(shape.eqs, plain), d.duplicated("wt"));
        f.ran(name + " on duplicated rows", dup, c.m.stage);
        const Vector u = teststats(dup, c.m.stage);
        if (u.size() != 3) f.note(name + " on duplicated rows: expected three rows");
        else
          for (size_t k = 0; k < 3; ++k)
            f.near(name + " statistic " + std::to_string(k) + " against duplicated rows", t[k], u[k], kExact, kExact);
      }
    }
    return f;
  });
}

TEST(EstimationRelations, ByGroupsEqualSeparateRuns) {
  // BY g against a run on each group's rows.
  const Frame d = systemdata();
  runrow("ByGroupsEqualSeparateRuns", withhccmeandvexo(all), [&](const Combo& c) {
    Found f;
    const Outcome by = runfit(systemprogram(c, "", "by g;\n"), d);
    for (int g = 1; g <= 2; ++g) {
      Same how;
      how.tol = tolof(c);
      sametables(f, by, runfit(systemprogram(c), d.where("g", g)), c.m.stage, how, "", g - 1, 0);
    }
    return f;
  });
  // NLS under each back end (random effects and the likelihood have rows of
  // their own).
  runrow<Case>("ByGroupsEqualSeparateRuns", nlskinds(),
               [](const Case& c) {
                 Found f;
                 const Outcome by = runfit("by g;\n" + c.program, c.data);
                 for (int g = 1; g <= 2; ++g) {
                   Same how;
                   how.tol = kIterated;
                   sametables(f, by, runfit(c.program, c.data.where("g", g)), c.stage, how, "", g - 1, 0);
                 }
                 return f;
               },
               nameofcase);
}

// ---- rows: round trips at MAXITER=0 ----------------------------------------------

// A fit, then a second run in the same directory that reads what the first
// wrote (`write` on the first FIT, `read` on the second): the second
// reproduces the first.
std::string fitof(const std::string& eqs, const std::string& options);

// A fit of the program `program` (given its FIT's further options) on d,
// then a second run in the same directory that reads what the first wrote
// (`write` on the first FIT, `read` on the second): the second reproduces
// the first in the tables of `stage`.
Found roundtrip(const std::function<std::string(const std::string&)>& program, const std::string& stage, double tol,
                const Frame& d, const std::string& write, const std::string& read) {
  Found f;
  const Outcome first = runfit(program(write), d);
  f.ran("the writing run", first, stage);
  if (!f.bad.empty()) return f;
  const Outcome second = runfit(program(read), d, "--threads 1", first.ws);
  Same how;
  how.tol = tol;
  how.tests = true;
  sametables(f, first, second, stage, how);
  return f;
}

Found roundtrip(const Combo& c, const Frame& d, const std::string& statements, const std::string& write,
                const std::string& read) {
  return roundtrip([&](const std::string& more) { return systemprogram(c, more, statements); }, c.m.stage, tolof(c), d,
                   write, read);
}

TEST(EstimationRelations, EstdataRoundTrip) {
  // OUTEST= then ESTDATA= with MAXITER=0 reports the fit again (with its
  // standard errors): the system by every method, with and without a
  // restriction; least squares with a variance equation (its parameter
  // estimated beside the means); random effects.
  struct Trip {
    std::string name, stage;
    std::function<std::string(const std::string&)> program;
    Frame data;
    double tol;
  };
  std::vector<Trip> trips;
  const Frame d = systemdata(), panel = paneldata();
  for (const Combo& c : crossed({"", "restrict"}, all)) {
    Combo plain = c;
    plain.opts = "";
    const std::string statements = (c.opts == "restrict" ? "restrict a1 = b1;\n" : "") + std::string("test a2 = 1;\n");
    trips.push_back({c.name(), c.m.stage,
                     [plain, statements](const std::string& more) { return systemprogram(plain, more, statements); }, d,
                     tolof(c)});
  }
  for (const std::string m : {"ols", "itols"})
    trips.push_back({m + " h.y1", m == "ols" ? "OLS" : "ITOLS",
                     [m](const std::string& more) {
                       return "parms a0 a1 a2 s2 1;\ny1 = a0 + a1*x1 + a2*z1;\nh.y1 = s2;\ntest a2 = 1;\n" +
                              fitof("y1", m + " " + more);
                     },
                     d, kIterated});
  for (const std::string o : {"", "nquad=3"})
    trips.push_back({"random effects " + o, "Random Effects",
                     [o](const std::string& more) {
                       return "parms a 1 b 0.5 s2e 0.3 s2u 0.5;\ny = a + b*x + u;\nh.y = s2e;\n"
                              "random u ~ normal(s2u) / subject=id " +
                              o + ";\ntest b = 0.5;\n" + fitof("y", more);
                     },
                     panel, kIterated});
  runrow<Trip>(
      "EstdataRoundTrip", trips,
      [](const Trip& t) {
        // (a _TYPE_ of two words is left to the file's only row)
        const std::string type = t.stage.find(' ') == std::string::npos ? " type=" + t.stage : "";
        return roundtrip(t.program, t.stage, t.tol, t.data, "outest=e", "estdata=e" + type + " maxiter=0");
      },
      [](const Trip& t) { return t.name; });
  // NLS, the likelihood and random effects under each back end.
  runrow<Case>("EstdataRoundTrip", otherkinds(),
               [](const Case& c) {
                 Found f;
                 const Outcome first = runfit(withoptions(c, "outest=e"), c.data);
                 f.ran("the writing run", first, c.stage);
                 if (!f.bad.empty()) return f;
                 const Outcome second =
                     runfit(withoptions(c, "estdata=e maxiter=0"), c.data, "--threads 1", first.ws);
                 Same how;
                 how.tol = kIterated;
                 sametables(f, first, second, c.stage, how);
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, EstdataOfOneByGroupIsThatGroupsFit) {
  // The OUTEST= of a fit by BY groups read by a fit of one group's rows
  // (without BY) at MAXITER=0 reports that group's fit again: given only
  // the group's row, and given every group's rows, of which the last is
  // read (so it reproduces the last group).
  const Frame d = systemdata();
  runrow("EstdataOfOneByGroupIsThatGroupsFit", crossed({""}, all), [&](const Combo& c) {
    Found f;
    const Outcome by = runfit(systemprogram(c, "outest=e", "by g;\n"), d);
    f.ran("the fit by groups", by, c.m.stage);
    f.ran("the fit by groups", by, c.m.stage, 1);
    if (!f.bad.empty()) return f;
    // e1.csv: the header and the rows of group 1.
    std::ifstream in(by.file("e.csv"));
    std::string line, first;
    std::getline(in, line);
    const std::vector<std::string> names = e2e::csvfields(line);
    const auto g = std::find(names.begin(), names.end(), "g") - names.begin();
    first = line + "\n";
    while (std::getline(in, line))
      if (e2e::csvfields(line)[size_t(g)] == "1") first += line + "\n";
    by.ws->write("e1.csv", first);
    Same how;
    how.tol = tolof(c);
    const std::string read = " type=" + c.m.stage + " maxiter=0";
    sametables(f, by, runfit(systemprogram(c, "estdata=e1" + read), d.where("g", 1), "--threads 1", by.ws), c.m.stage,
               how, "", 0, 0);
    sametables(f, by, runfit(systemprogram(c, "estdata=e" + read), d.where("g", 2), "--threads 1", by.ws), c.m.stage,
               how, "", 1, 0);
    return f;
  });
}

TEST(EstimationRelations, SdataRoundTrip) {
  // OUTSUSED= then SDATA=: SUR and 3SLS weighted by the S they used give the
  // same fit.
  const Frame d = systemdata();
  runrow("SdataRoundTrip", crossed({""}, [](const Method& m) { return m.opt == "sur" || m.opt == "3sls"; }),
         [&](const Combo& c) { return roundtrip(c, d, "test a2 = 1;\n", "outsused=s", "sdata=s"); });
}

TEST(EstimationRelations, SdataDiagonalIsKnownVariancesOfLeastSquares) {
  // OLS and 2SLS take only the diagonal of SDATA=, as the equations' known
  // variances: the estimates and sums of squares stay (the equations share no
  // parameter), and each standard error is the plain fit's times
  // sqrt(s_ee / MS_e), the variance given over the one estimated; the
  // covariance given is not used.  With WEIGHT and with instruments of each
  // equation alike.
  const Frame d = systemdata();
  const std::string sdata = "_NAME_,y1,y2\ny1,4,1.5\ny2,1.5,9\n";
  const std::map<std::string, double> given = {{"Y1", 4.0}, {"Y2", 9.0}};
  std::vector<Combo> combos;
  for (const Method& m : methods()) {
    if (m.opt == "ols") combos.insert(combos.end(), {{m, ""}, {m, "weight"}});
    if (m.opt == "2sls") combos.insert(combos.end(), {{m, ""}, {m, "weight"}, {m, "own instruments"}});
  }
  runrow("SdataDiagonalIsKnownVariancesOfLeastSquares", combos, [&](const Combo& c) {
    Found f;
    Combo plain = c;
    plain.opts = "";
    const std::string statements = c.opts == "weight" ? "weight wt;\n" : "";
    const std::string program =
        c.opts == "own instruments"
            ? std::string(kSystem) + "instruments (y1, x1 z1 z2 z3) (y2, x1 z1 z2 z3);\n" + fitline("y1 y2", plain)
            : systemprogram(plain, "", statements);
    const std::string withs = c.opts == "own instruments"
                                  ? std::string(kSystem) + "instruments (y1, x1 z1 z2 z3) (y2, x1 z1 z2 z3);\n" +
                                        fitline("y1 y2", plain, "sdata=s")
                                  : systemprogram(plain, "sdata=s", statements);
    const Outcome a = runfit(program, d);
    Outcome b;
    {
      auto ws = std::make_shared<e2e::Workspace>();
      ws->write("s.csv", sdata);
      b = runfit(withs, d, "--threads 1", ws);
    }
    f.ran("the plain fit", a, c.m.stage);
    f.ran("the fit with SDATA=", b, c.m.stage);
    if (!f.bad.empty()) return f;
    const auto pa = estimates(a, c.m.stage), pb = estimates(b, c.m.stage);
    const auto ms = residsummary(a, c.m.stage, "MS");
    const auto ssa = residsummary(a, c.m.stage, "SS"), ssb = residsummary(b, c.m.stage, "SS");
    for (const auto& [eq, v] : ssa) f.near(eq + " SS", v, ssb.count(eq) ? ssb.at(eq) : NAN, kExact);
    if (pa.size() != 7 || pb.size() != 7 || ms.size() != 2) f.note("expected 7 parameters and 2 equations");
    for (const auto& [n, e] : pa) {
      if (!pb.count(n)) {
        f.note("parameter " + n + " only in the plain fit");
        continue;
      }
      const std::string eq = n[0] == 'A' ? "Y1" : "Y2";
      if (!ms.count(eq)) continue;
      f.near(n + " estimate", pb.at(n).est, e.est, kExact);
      f.near(n + " standard error", pb.at(n).se, e.se * std::sqrt(given.at(eq) / ms.at(eq)), kExact);
    }
    return f;
  });
}

TEST(EstimationRelations, SdataOfTheSUsedRepeatsEveryMethod) {
  // The S a fit's standard errors were formed with, given back as SDATA=,
  // repeats the fit.  OLS and 2SLS and their iterated forms form them with
  // the variances they estimate (OUTS=; their OUTSUSED= is the identity their
  // objective used, which as SDATA= are variances of 1); ITSUR, IT3SLS and
  // FIML with the S they started from (OUTSUSED=).  SUR and 3SLS are the row
  // SdataRoundTrip; GMM weighs by V, not S.
  const Frame d = systemdata();
  runrow("SdataOfTheSUsedRepeatsEveryMethod",
         crossed({""}, [](const Method& m) {
           return m.opt != "sur" && m.opt != "3sls" && m.opt.find("gmm") == std::string::npos;
         }),
         [&](const Combo& c) {
           return roundtrip(c, d, "test a2 = 1;\n", c.m.system ? "outsused=s" : "outs=s", "sdata=s");
         });
}

TEST(EstimationRelations, SdataMissingCellReadsItsMirrorOrTheIdentity) {
  // A missing cell of SDATA= reads as its mirror cell (the same pair of
  // equations in the other row) when that holds a value, and otherwise as 1
  // for a variance and 0 for a covariance: each S with cells left out gives
  // the tables of the S written out in full.
  const Frame d = systemdata();
  struct Form {
    const char* name;
    const char* blanked;
    const char* full;
  };
  const Form forms[] = {
      {"first row's covariance", "y1,4,.\ny2,1.5,9\n", "y1,4,1.5\ny2,1.5,9\n"},
      {"second row's covariance", "y1,4,1.5\ny2,.,9\n", "y1,4,1.5\ny2,1.5,9\n"},
      {"both covariances", "y1,4,.\ny2,.,9\n", "y1,4,0\ny2,0,9\n"},
      {"a variance", "y1,.,1.5\ny2,1.5,9\n", "y1,1,1.5\ny2,1.5,9\n"},
  };
  runrow("SdataMissingCellReadsItsMirrorOrTheIdentity",
         crossed({""}, [](const Method& m) { return m.opt == "sur" || m.opt == "3sls" || m.opt == "fiml"; }),
         [&](const Combo& c) {
           Found f;
           for (const Form& form : forms) {
             auto blanked = std::make_shared<e2e::Workspace>(), full = std::make_shared<e2e::Workspace>();
             blanked->write("s.csv", std::string("_NAME_,y1,y2\n") + form.blanked);
             full->write("s.csv", std::string("_NAME_,y1,y2\n") + form.full);
             Found one;
             Same how;
             how.tol = tolof(c);
             sametables(one, runfit(systemprogram(c, "sdata=s"), d, "--threads 1", blanked),
                        runfit(systemprogram(c, "sdata=s"), d, "--threads 1", full), c.m.stage, how);
             for (const std::string& b : one.bad) f.note(std::string(form.name) + " left out: " + b);
           }
           return f;
         });
}

TEST(EstimationRelations, VdataRoundTrip) {
  // OUTV= then VDATA=: GMM weighted by the V it used gives the same fit.
  const Frame d = systemdata();
  runrow("VdataRoundTrip", crossed({""}, [](const Method& m) { return m.opt.find("gmm") != std::string::npos; }),
         [&](const Combo& c) { return roundtrip(c, d, "test a2 = 1;\n", "outv=v", "vdata=v"); });
}

// ---- rows: one run's tables agree with one another -------------------------------

// The rows of OUT= by their _TYPE_: each equation's column, in order.
std::map<std::string, std::map<std::string, Vector>> outrows(const fs::path& file) {
  std::map<std::string, std::map<std::string, Vector>> m;
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return m;
  const std::vector<std::string> names = e2e::csvfields(line);
  const auto type = std::find(names.begin(), names.end(), "_TYPE_") - names.begin();
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::csvfields(line);
    for (size_t j = 0; j < names.size() && j < cells.size(); ++j)
      m[cells[type]][names[j]].push_back(cells[j] == "." ? NAN : num(cells[j]));
  }
  return m;
}

TEST(EstimationRelations, OneRunConsistency) {
  // Within one run: OUT= predicted + residual = actual; the residuals square
  // to each equation's SSE; COVB's diagonal is the squared standard errors
  // and estimate / SE the t values; ESTIMATE of a parameter is that
  // parameter; a one-degree Wald test is t^2 about its value.
  const Frame d = systemdata();
  const std::string statements = "estimate 'ea2' a2;\ntest a2 = 1;\n";
  // Under every HCCME= (the printed SEs and COVB come from one sandwich) and
  // under the optimization service.  (Under WEIGHT, RESIDUAL is the
  // weighted residual and ACTUAL - PREDICT the unweighted one: the row
  // OutResidualRowsAgree.)
  runrow("OneRunConsistency", withhccmeandvexo(all),
         [&](const Combo& c) {
           Found f;
           const Outcome r = runfit(systemprogram(c, "covb out=o outall", statements), d);
           f.ran("the run", r, c.m.stage);
           if (!f.bad.empty()) return f;
           auto out = outrows(r.file("o.csv"));
           const auto pe = estimates(r, c.m.stage);
           const auto ss = residsummary(r, c.m.stage, "SS");
           for (const std::string eq : {"Y1", "Y2"}) {
             const Vector& a = out["ACTUAL"][eq];
             const Vector& p = out["PREDICT"][eq];
             const Vector& e = out["RESIDUAL"][eq];
             if (a.size() != d.rows.size() || p.size() != a.size() || e.size() != a.size()) {
               f.note("OUT= has " + std::to_string(e.size()) + " residuals of " + eq);
               continue;
             }
             double sse = 0.0;
             for (size_t t = 0; t < a.size(); ++t) {
               f.near(eq + " predicted + residual, row " + std::to_string(t), p[t] + e[t], a[t], kExact);
               sse += e[t] * e[t];
             }
             f.near(eq + " OUT= residuals squared", sse, ss.count(eq) ? ss.at(eq) : NAN, kExact);
           }
           const e2e::Table covb = tableof(r, "CovB", c.m.stage);
           for (size_t i = 0; i < covb.rows.size(); ++i) {
             const std::string n = textof(covb, i, "Name");
             if (!pe.count(n)) continue;
             f.near(n + " SE from COVB", std::sqrt(cellof(covb, i, n)), pe.at(n).se, kExact);
             f.near(n + " t from estimate / SE", pe.at(n).est / pe.at(n).se, pe.at(n).t, kExact);
           }
           if (covb.rows.size() != 7) f.note("COVB has " + std::to_string(covb.rows.size()) + " rows");
           const auto est = estimates(r, c.m.stage, "TermEstimates0");
           if (!est.count("ea2") || !pe.count("A2")) {
             f.note("no ESTIMATE row ea2 or no A2");
             return f;
           }
           f.near("ESTIMATE of a2", est.at("ea2").est, pe.at("A2").est, kExact);
           f.near("ESTIMATE's SE of a2", est.at("ea2").se, pe.at("A2").se, kExact);
           const double z = (pe.at("A2").est - 1.0) / pe.at("A2").se;
           const Vector tests = teststats(r, c.m.stage);
           f.near("one-degree Wald against t^2", tests.empty() ? NAN : tests[0], z * z, kExact);
           return f;
         });
}

TEST(EstimationRelations, OutHoldsOnlyUsedRows) {
  // y2 missing in row 9: the system does not use the row, so OUT= gives it
  // no residual, and the residuals it holds square to each SSE.
  const Frame d = systemdata().with("y2", 9, NAN);
  runrow("OutHoldsOnlyUsedRows", crossed({""}, all), [&](const Combo& c) {
    Found f;
    const Outcome r = runfit(systemprogram(c, "out=o"), d);
    f.ran("the run", r, c.m.stage);
    if (!f.bad.empty()) return f;
    auto out = outrows(r.file("o.csv"));
    const auto ss = residsummary(r, c.m.stage, "SS");
    for (const std::string eq : {"Y1", "Y2"}) {
      double sse = 0.0;
      size_t used = 0;
      for (double e : out["RESIDUAL"][eq])
        if (!std::isnan(e)) sse += e * e, ++used;
      f.near(eq + " OUT= residuals squared", sse, ss.count(eq) ? ss.at(eq) : NAN, kExact);
      if (used != d.rows.size() - 1) f.note(eq + ": OUT= holds " + std::to_string(used) + " residuals");
    }
    return f;
  });
}

// ---- rows: scaling -------------------------------------------------------------

// The fit of data scaled against the fit of the data: each parameter's
// estimate and SE of the scaled fit are `factor` times the other's, the t
// values, R-squares and tests are the same, the SSE `ss` times.
// `unit` is the size of the scaled fit's estimates and SEs against the
// unscaled one: the absolute floor of their comparison goes with it, so that
// a zero is not taken for an estimate or SE of 1e-170.  The test is of
// a2 = 0, b3 = 0 by Wald, LR and LM, or by Wald alone where `wald` is set.
Found scaledfits(const Combo& c, const Frame& d, const Frame& scaled, const std::map<std::string, double>& factor,
                 double ss, double unit = 1.0, bool wald = false) {
  Found f;
  const std::string statements = wald ? "test a2 = 0, b3 = 0;\n" : "test a2 = 0, b3 = 0 / all;\n";
  const Outcome a = runfit(systemprogram(c, "", statements), d);
  const Outcome b = runfit(systemprogram(c, "", statements), scaled);
  f.ran("the fit", a, c.m.stage);
  f.ran("the scaled fit", b, c.m.stage);
  if (!f.bad.empty()) return f;
  const double tol = tolof(c);
  const auto pa = estimates(a, c.m.stage), pb = estimates(b, c.m.stage);
  for (const auto& [n, e] : pa) {
    const double k = factor.count(n) ? factor.at(n) : 1.0;
    if (!pb.count(n)) {
      f.note(n + " missing");
      continue;
    }
    f.near(n + " estimate", k * e.est, pb.at(n).est, tol, 1e-12 * unit);
    f.near(n + " SE", k * e.se, pb.at(n).se, tol, 1e-12 * unit);
    f.near(n + " t", e.t, pb.at(n).t, tol);
  }
  const auto sa = residsummary(a, c.m.stage, "SS"), sb = residsummary(b, c.m.stage, "SS");
  const auto ra = residsummary(a, c.m.stage, "RSquare"), rb = residsummary(b, c.m.stage, "RSquare");
  for (const std::string eq : {"Y1", "Y2"}) {
    // (an R-square printed as missing, say, where the variances counted as
    // zero, is no row of the summary)
    if (!sa.count(eq) || !sb.count(eq) || !ra.count(eq) || !rb.count(eq)) {
      f.note(eq + ": no SS or R-square in the residual summary");
      continue;
    }
    f.near(eq + " SS", ss * sa.at(eq), sb.at(eq), tol, 1e-12 * unit * unit);
    f.near(eq + " R-square", ra.at(eq), rb.at(eq), tol);
  }
  const Vector ta = teststats(a, c.m.stage), tb = teststats(b, c.m.stage);
  for (size_t k = 0; k < ta.size() && k < tb.size(); ++k) f.near("test " + std::to_string(k), ta[k], tb[k], tol, tol);
  const size_t tests = wald ? 1 : 3;
  if (ta.size() != tests || tb.size() != tests) f.note("not " + std::to_string(tests) + " tests");
  return f;
}

const std::vector<std::string> kScalingOptions = {"", "hccme=2", "optimizer=vexo"};

TEST(EstimationRelations, ScalingTheDependentVariables) {
  // y1 and y2 times 10, the regressors as they are: every parameter,
  // estimate and SE by 10, SSE by 100, t, R-square and the tests (of
  // parameters against 0) the same.
  const Frame d = systemdata();
  const Frame scaled = d.scaled("y1", 10).scaled("y2", 10);
  runrow("ScalingTheDependentVariables",
         crossed(kScalingOptions, all, [](const Method& m, const std::string& o) {
           return o.find("hccme") == std::string::npos || m.hccme;
         }),
         [&](const Combo& c) {
           std::map<std::string, double> k;
           for (const char* n : {"A0", "A1", "A2", "B0", "B1", "B2", "B3"}) k[n] = 10.0;
           return scaledfits(c, d, scaled, k, 100.0);
         });
}

// A combination of a scaling row: the data's y1 and y2 times k, and with
// `regressors` every regressor and instrument too.  With `wald` the test is
// by Wald alone: a restricted refit that fails makes the whole run exit
// non-zero, and would hide a wrong main fit behind it.
struct ScaledCase {
  Combo c;
  double k;
  bool regressors = false;
  bool wald = false;
};

// y1 and y2 of d times c for each case (and the regressors and instruments
// where the case says so): the fit with estimates and SEs by c (by c for an
// intercept and by 1 for a slope when the regressors are scaled too), SS by
// c^2, t, R-square and the tests the same, or an ERROR with a non-zero exit,
// never other estimates with status 0.
void scaledorrefused(const std::string& row, const Frame& d, const std::vector<ScaledCase>& cases) {
  runrow<ScaledCase>(
      row, cases,
      [&](const ScaledCase& cc) {
        const Combo& c = cc.c;
        const double k = cc.k;
        Frame scaled = d.scaled("y1", k).scaled("y2", k);
        if (cc.regressors)
          for (const char* v : {"x1", "w", "z1", "z2", "z3"}) scaled = scaled.scaled(v, k);
        // (below 1e-17 by Wald alone: TEST's restricted refit under VEXO
        // there is a known fault of the row under each back end, and each
        // one spends the service's 3000 iterations before it fails)
        const bool wald = cc.wald || k < 1e-17;
        const Outcome b =
            runfit(systemprogram(c, "", wald ? "test a2 = 0, b3 = 0;\n" : "test a2 = 0, b3 = 0 / all;\n"), scaled);
        if (b.status != 0) {
          Found f;
          if (b.err.find("ERROR") == std::string::npos) f.note("exited " + std::to_string(b.status) + " without an ERROR");
          return f;
        }
        std::map<std::string, double> factor;
        for (const char* n : {"A0", "A1", "A2", "B0", "B1", "B2", "B3"})
          factor[n] = !cc.regressors || std::string(n) == "A0" || std::string(n) == "B0" ? k : 1.0;
        return scaledfits(c, d, scaled, factor, k * k, std::min(1.0, k), wald);
      },
      [](const ScaledCase& cc) {
        return cc.c.name() + " c=" + e2e::number(cc.k) + (cc.regressors ? " with the regressors" : "");
      });
}

TEST(EstimationRelations, ScalingTheDependentVariablesFarFromOne) {
  // y1 and y2 times c far from 1 (1e-160, whose squared residuals underflow;
  // 1e-170 and 1e-200, where the least-squares point is reached and its
  // objective and gradient are both zero though the residuals are not;
  // 1e-100; 1e100): the scaled fit is the fit with estimates and SEs by c,
  // or it is refused with an ERROR and a non-zero exit status, never a fit
  // at other estimates (or with SEs of 0) printed with status 0.
  const Frame d = systemdata();
  std::vector<ScaledCase> cases;
  for (const double c : {1e-160, 1e-170, 1e-200, 1e-100, 1e100})
    for (const Combo& m : crossed({""}, [](const Method& m) { return !m.iterative; })) cases.push_back({m, c});
  scaledorrefused("ScalingTheDependentVariablesFarFromOne", d, cases);

  // A straight line through ten points, y = (2 + 0.5 x + e) c with e = -+0.1
  // alternating (either phase), against its closed-form least squares
  // scaled by c: at c = 1e-170 and 1e-200 the first step lands on the
  // least-squares point, where the objective and its gradient are both zero
  // though the residuals are not.
  struct Line {
    double c, phase;
  };
  std::vector<Line> lines;
  for (const double c : {1.0, 1e-170, 1e-200})
    for (const double phase : {1.0, -1.0}) lines.push_back({c, phase});
  runrow<Line>(
      "ScalingTheDependentVariablesFarFromOne", lines,
      [](const Line& l) {
        Found f;
        Frame line{{"x", "y"}, {}};
        double sx = 0, sy = 0;
        const int n = 10;
        for (int i = 0; i < n; ++i) {
          const double y = 2 + 0.5 * i + (i % 2 == 0 ? -0.1 : 0.1) * l.phase;
          line.rows.push_back({double(i), y * l.c});
          sx += i;
          sy += y;
        }
        const double xm = sx / n, ym = sy / n;
        double sxx = 0, sxy = 0;
        for (int i = 0; i < n; ++i) {
          const double y = 2 + 0.5 * i + (i % 2 == 0 ? -0.1 : 0.1) * l.phase;
          sxx += (i - xm) * (i - xm);
          sxy += (i - xm) * (y - ym);
        }
        const double b = sxy / sxx, a = ym - b * xm;
        double sse = 0;
        for (int i = 0; i < n; ++i) {
          const double r = 2 + 0.5 * i + (i % 2 == 0 ? -0.1 : 0.1) * l.phase - a - b * i;
          sse += r * r;
        }
        const double s2 = sse / (n - 2);
        const std::map<std::string, Estimate> want{
            {"A", {a, std::sqrt(s2 * (1.0 / n + xm * xm / sxx))}}, {"B", {b, std::sqrt(s2 / sxx)}}};
        const Outcome r = runfit("parms a b;\ny = a + b*x;\nfit y / data=d;\n", line);
        if (r.status != 0 && l.c != 1.0) {
          if (r.err.find("ERROR") == std::string::npos) f.note("exited " + std::to_string(r.status) + " without an ERROR");
          return f;
        }
        f.ran("the fit", r, "OLS");
        if (!f.bad.empty()) return f;
        const auto got = estimates(r, "OLS");
        for (const auto& [name, e] : want) {
          if (!got.count(name)) {
            f.note(name + " missing");
            continue;
          }
          f.near(name + " estimate", l.c * e.est, got.at(name).est, 1e-7, 0.0);
          f.near(name + " SE", l.c * e.se, got.at(name).se, 1e-7, 0.0);
        }
        return f;
      },
      [](const Line& l) { return "line c=" + e2e::number(l.c) + " phase " + e2e::number(l.phase); });
}

TEST(EstimationRelations, ScalingARegressor) {
  // x1 (a regressor of both equations and an instrument) times 10: its
  // parameters and their SEs by 1/10, the rest unchanged.
  const Frame d = systemdata();
  runrow("ScalingARegressor",
         crossed(kScalingOptions, all, [](const Method& m, const std::string& o) {
           return o.find("hccme") == std::string::npos || m.hccme;
         }),
         [&](const Combo& c) { return scaledfits(c, d, d.scaled("x1", 10), {{"A1", 0.1}, {"B1", 0.1}}, 1.0); });
}

TEST(EstimationRelations, ScalingATestedRegressorFarFromOne) {
  // w (a regressor of both equations) times 1e12: A2 and B3, the parameters
  // that TEST a2 = 0, b3 = 0 restricts, and their SEs by 1e-12, the others
  // of order 1 and unchanged, and Wald, LR and LM the same.  The restricted
  // refit must move estimates of 1e-12 onto the restriction, whatever the
  // scale of the other parameters (it took them as meeting it and printed
  // LR 0 and LM 0).
  const Frame d = systemdata();
  runrow("ScalingATestedRegressorFarFromOne", crossed({""}, all),
         [&](const Combo& c) { return scaledfits(c, d, d.scaled("w", 1e12), {{"A2", 1e-12}, {"B3", 1e-12}}, 1.0, 1e-12); });
}

// ---- rows: exact identities ------------------------------------------------------

// A fit by one method that must equal a fit by another: the programs, the
// stages and what is compared.
struct Identity {
  std::string name, programa, stagea, programb, stageb;
  bool se = true;
  double tol = kExact;
};

Found identical(const Identity& i, const Frame& d) {
  Found f;
  Same how;
  how.tol = i.tol;
  how.se = i.se;
  how.fit = i.se;
  how.rsq = i.se;
  sametables(f, runfit(i.programa, d), runfit(i.programb, d), i.stagea, how, i.stageb);
  return f;
}

void identityrow(const std::string& row, const std::vector<Identity>& ids, const Frame& d) {
  runrow<Identity>(row, ids, [&](const Identity& i) { return identical(i, d); },
                   [](const Identity& i) { return i.name; });
}

TEST(EstimationRelations, InstrumentsSpanningTheRegressorsGiveLeastSquares) {
  // Instruments that span every regressor project each regressor onto
  // itself: 2SLS is OLS, 3SLS is SUR (and their iterated forms), with the
  // same standard errors under every HCCME=.
  const std::string program = std::string(kSystem) + "instruments x1 z1 w;\n";
  std::vector<Identity> ids;
  for (const std::string hc : {"", "hccme=0", "hccme=1", "hccme=2", "hccme=3"})
    for (const auto& [iv, ls] : std::vector<std::pair<std::string, std::string>>{
             {"2SLS", "OLS"}, {"3SLS", "SUR"}, {"IT2SLS", "ITOLS"}, {"IT3SLS", "ITSUR"}}) {
      Identity i{iv + " = " + ls + " " + hc, program + fitof("y1 y2", iv + " " + hc), iv,
                 program + fitof("y1 y2", ls + " " + hc), ls};
      if (iv.rfind("IT", 0) == 0) i.tol = kIterated;
      ids.push_back(i);
    }
  identityrow("InstrumentsSpanningTheRegressorsGiveLeastSquares", ids, systemdata());
}

TEST(EstimationRelations, ExactlyIdentifiedSystemIs2SLS) {
  // Each equation with as many instruments as parameters: 3SLS (and
  // IT3SLS) give the 2SLS estimates and standard errors (the system's
  // covariance S (x) (Z'X)^-1 Z'Z (X'Z)^-1 has 2SLS's diagonal blocks); GMM
  // gives the 2SLS estimates (its covariance is a sandwich, so not its SEs).
  const std::string program =
      "parms a0 a1 a2 a3 b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + a3*z2;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
      "instruments x1 z1 z2;\n";
  std::vector<Identity> ids = {
      {"3SLS = 2SLS", program + fitof("y1 y2", "3sls"), "3SLS", program + fitof("y1 y2", "2sls"), "2SLS"},
      {"IT3SLS = 2SLS", program + fitof("y1 y2", "it3sls"), "IT3SLS", program + fitof("y1 y2", "2sls"), "2SLS",
       true, kIterated},
      {"GMM = 2SLS", program + fitof("y1 y2", "gmm"), "GMM", program + fitof("y1 y2", "2sls"), "2SLS", false,
       kIterated},
      {"ITGMM = 2SLS", program + fitof("y1 y2", "itgmm"), "ITGMM", program + fitof("y1 y2", "2sls"), "2SLS", false,
       kIterated}};
  identityrow("ExactlyIdentifiedSystemIs2SLS", ids, systemdata());
}

TEST(EstimationRelations, SameRegressorsSURIsOLS) {
  // Equations with the same regressors: SUR (and ITSUR) give the OLS
  // estimates and SEs (the system covariance is S (x) (X'X)^-1); FIML gives
  // the OLS estimates.
  const std::string program =
      "parms a0 a1 a2 c0 c1 c2;\ny1 = a0 + a1*x1 + a2*z1;\ny3 = c0 + c1*x1 + c2*z1;\n";
  std::vector<Identity> ids = {
      {"SUR = OLS", program + fitof("y1 y3", "sur"), "SUR", program + fitof("y1 y3", "ols"), "OLS"},
      {"ITSUR = OLS", program + fitof("y1 y3", "itsur"), "ITSUR", program + fitof("y1 y3", "ols"), "OLS", true,
       kIterated},
      {"FIML = OLS", program + fitof("y1 y3", "fiml"), "FIML", program + fitof("y1 y3", "ols"), "OLS", false,
       kIterated}};
  identityrow("SameRegressorsSURIsOLS", ids, systemdata());
}

TEST(EstimationRelations, IteratedSURIsFIML) {
  // A linear SUR (different regressors): ITSUR's fixed point is FIML's
  // optimum when S has one divisor for every element (VARDEF=N), under each
  // optimizer back end.
  const std::string program =
      "parms a0 a1 a2 c0 c1 c2;\ny1 = a0 + a1*x1 + a2*z1;\ny3 = c0 + c1*x1 + c2*z2;\n";
  std::vector<Identity> ids;
  for (const std::string o : {"", "optimizer=vexo"})
    ids.push_back({"ITSUR = FIML " + o, program + fitof("y1 y3", "itsur vardef=n " + o), "ITSUR",
                   program + fitof("y1 y3", "fiml " + o), "FIML", false, kIterated});
  // Under a restriction across the equations, which ties them together and
  // slows the iteration of S (given the iterations it takes).
  const std::string restricted = program + "restrict a1 = c1;\n";
  ids.push_back({"ITSUR = FIML restricted", restricted + fitof("y1 y3", "itsur vardef=n maxiter=1000"), "ITSUR",
                 restricted + fitof("y1 y3", "fiml"), "FIML", false, kIterated});
  identityrow("IteratedSURIsFIML", ids, systemdata());
}

TEST(EstimationRelations, FimlOfSomeEquationsIsThoseEquationsAlone) {
  // FIT naming some of the program's equations: the equations left out
  // define no endogenous variable of the system.  One in the data (y3, read
  // by y1, itself reading y1) is data, as in a program without it; one the
  // data lack (m = 2*z1) is what it computes; one of an endogenous variable
  // (s = 0.5*y2) carries it into the Jacobian, as the expression written in
  // its place does.  Each side of the FIT list's order, under each back end.
  Frame d = systemdata();
  d.names.push_back("m");
  const size_t z1 = size_t(std::find(d.names.begin(), d.names.end(), "z1") - d.names.begin());
  for (Vector& row : d.rows) row.push_back(2.0 * row[z1]);
  const std::string whole =
      "parms a0 a1 a2 a3 a4 b0 b1 b2 b3 c0 c1 c2;\ny3 = c0 + c1*x1 + c2*y1;\nm = 2*z1;\n"
      "y2 = b0 + b1*x1 + b2*m + b3*w;\ns = 0.5*y2;\ny1 = a0 + a1*x1 + a2*w + a3*y3 + a4*s;\n";
  const std::string alone =
      "parms a0 a1 a2 a3 a4 b0 b1 b2 b3;\ny2 = b0 + b1*x1 + b2*m + b3*w;\n"
      "y1 = a0 + a1*x1 + a2*w + a3*y3 + a4*0.5*y2;\n";
  // The same in general form with an ENDOGENOUS declaration: the equation
  // left out (of y3, reading y1) and the intermediate results are the
  // program's, the system's endogenous variables those declared.
  const std::string wholegeneral =
      "parms a0 a1 a2 a3 a4 b0 b1 b2 b3 c0 c1 c2;\neq.e3 = y3 - (c0 + c1*x1 + c2*y1);\nm = 2*z1;\n"
      "eq.e2 = y2 - (b0 + b1*x1 + b2*m + b3*w);\ns = 0.5*y2;\neq.e1 = y1 - (a0 + a1*x1 + a2*w + a3*y3 + a4*s);\n"
      "endogenous y1 y2;\n";
  const std::string alonegeneral =
      "parms a0 a1 a2 a3 a4 b0 b1 b2 b3;\neq.e2 = y2 - (b0 + b1*x1 + b2*m + b3*w);\n"
      "eq.e1 = y1 - (a0 + a1*x1 + a2*w + a3*y3 + a4*0.5*y2);\nendogenous y1 y2;\n";
  struct Case {
    Combo c;
    std::string list;
    bool general;
  };
  std::vector<Case> cases;
  for (const Combo& c : crossed({"", "optimizer=vexo", "covbest=gls"}, [](const Method& m) { return m.opt == "fiml"; })) {
    for (const std::string list : {"y1 y2", "y2 y1"}) cases.push_back({c, list, false});
    for (const std::string list : {"e1 e2", "e2 e1"}) cases.push_back({c, list, true});
  }
  runrow<Case>(
      "FimlOfSomeEquationsIsThoseEquationsAlone", cases,
      [&](const Case& k) {
        Found f;
        Same how;
        how.tol = tolof(k.c);
        sametables(f, runfit((k.general ? wholegeneral : whole) + fitline(k.list, k.c), d),
                   runfit((k.general ? alonegeneral : alone) + fitline(k.list, k.c), d), k.c.m.stage, how);
        return f;
      },
      [](const Case& k) { return k.c.name() + " fit " + k.list; });
}

// The fit of one equation by least squares and by its normal likelihood:
// the same estimates, the variance parameter SSE / n, and (for a linear
// model, where the Hessian in the mean parameters is X'X / s2 and the cross
// terms vanish at the optimum) the SEs of least squares times
// sqrt((n - k) / n).
Found likeisls(const std::string& parms, const std::string& eq, const std::string& dep, const std::string& options,
               const Frame& d, bool linear) {
  Found f;
  const std::string bound = options.find("quem") != std::string::npos ? "" : "bounds s2 > 0;\n";
  const std::string like =
      "like = 0.5*log(6.283185307179586*s2) + 0.5*resid." + dep + "*resid." + dep + "/s2;\n";
  const Outcome lk = runfit("parms " + parms + " s2 1;\n" + eq + bound + like + fitof(dep, options), d);
  const Outcome ols = runfit("parms " + parms + ";\n" + eq + fitof(dep, "ols"), d);
  f.ran("least squares", ols, "OLS");
  f.ran("likelihood", lk, "Likelihood");
  if (!f.bad.empty()) return f;
  const auto a = estimates(ols, "OLS"), b = estimates(lk, "Likelihood");
  const double n = double(d.rows.size()), k = double(a.size());
  for (const auto& [name, e] : a) {
    if (!b.count(name)) {
      f.note(name + " missing");
      continue;
    }
    f.near(name + " estimate", e.est, b.at(name).est, kIterated);
    if (linear) f.near(name + " SE", e.se * std::sqrt((n - k) / n), b.at(name).se, kIterated);
  }
  const auto ss = residsummary(ols, "OLS", "SS");
  f.near("s2 = SSE / n", ss.empty() ? NAN : ss.begin()->second / n, b.count("S2") ? b.at("S2").est : NAN,
         kIterated);
  return f;
}

TEST(EstimationRelations, NormalLikelihoodIsLeastSquares) {
  // like = the normal negative log-likelihood: a linear model gives OLS at
  // n / (n - k), a nonlinear one the NLS estimates (its Hessian has second
  // derivative terms, so not its SEs), under each optimizer back end
  // (OPTIMIZER=QUEM without the bound it refuses; s2 starts at 1 and stays
  // positive).
  const Frame d = systemdata();
  const Frame nl = nonlineardata();
  struct Case {
    std::string name;
    bool linear;
    std::string options;
  };
  std::vector<Case> cases;
  for (const std::string o : {"", "optimizer=vexo", "optimizer=vexo activeset", "optimizer=quem"}) {
    cases.push_back({"linear " + o, true, o});
    cases.push_back({"nonlinear " + o, false, o});
  }
  runrow<Case>("NormalLikelihoodIsLeastSquares", cases,
               [&](const Case& c) {
                 return c.linear ? likeisls("a0 a1 a2", "y1 = a0 + a1*x1 + a2*z1;\n", "y1", c.options, d, true)
                                 : likeisls("a 1 b 1 c 0.2", "y4 = a + b*exp(c*x1);\n", "y4", c.options, nl, false);
               },
               [](const Case& c) { return c.name; });
}

// ---- rows: HCCME= against the sandwich computed here ------------------------------

using e2e::mul;
using e2e::mulv;
using e2e::transpose;

// The HCk covariance (X'X)^-1 X' diag(c_t e_t^2) X (X'X)^-1 with c_t = 1,
// n / (n - k), 1 / (1 - h_t), 1 / (1 - h_t)^2, h_t = x_t' (X'X)^-1 x_t.
Matrix sandwich(const Matrix& x, const Vector& e, int form) {
  const size_t n = x.size(), k = x[0].size();
  const Matrix bread = e2e::inverse(mul(transpose(x), x));
  Matrix meat(k, Vector(k, 0.0));
  for (size_t t = 0; t < n; ++t) {
    const double h = e2e::dot(x[t], mulv(bread, x[t]));
    const double c = form == 0 ? 1.0 : form == 1 ? double(n) / double(n - k) : form == 2 ? 1.0 / (1.0 - h)
                                                                                          : 1.0 / ((1.0 - h) * (1.0 - h));
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < k; ++j) meat[i][j] += c * e[t] * e[t] * x[t][i] * x[t][j];
  }
  return mul(mul(bread, meat), bread);
}

// The columns of a design: a constant, then the named variables.
Matrix design(const Frame& d, const std::vector<std::string>& vars) {
  Matrix x;
  for (size_t t = 0; t < d.rows.size(); ++t) {
    Vector r = {1.0};
    for (const std::string& v : vars) r.push_back(d.rows[t][d.col(v)]);
    x.push_back(r);
  }
  return x;
}

TEST(EstimationRelations, HccmeIsTheSandwich) {
  // HCCME=0..3 of OLS and 2SLS, one equation and each equation of a
  // system, and of weighted OLS and 2SLS: the SEs are the sandwich formed
  // here (for 2SLS X is the regressors' projection on the instruments, the
  // residuals those of the structural equation; under WEIGHT every column,
  // the instruments' too, times the root of the row's weight).  2SLS also
  // with a list of each equation's own that is not the other's (y1's x1 z2
  // z3, y2's x1 z1 z2 z3): each equation's projection and leverage are its
  // own list's.
  const Frame d = systemdata();
  struct Case {
    std::string method;
    int form;
    bool system, weighted;
    bool own = false;  // each equation its own instrument list
  };
  std::vector<Case> cases;
  for (const std::string m : {"ols", "2sls", "itols", "it2sls"})
    for (int form = 0; form <= 3; ++form)
      for (bool system : {false, true}) cases.push_back({m, form, system, false});
  for (int form = 0; form <= 3; ++form) {
    cases.push_back({"ols", form, true, true});
    cases.push_back({"2sls", form, true, true});
    cases.push_back({"2sls", form, true, false, true});
    cases.push_back({"it2sls", form, true, false, true});
  }
  const Vector wt = d.column("wt");
  runrow<Case>("HccmeIsTheSandwich", cases,
               [&](const Case& c) {
                 Found f;
                 const std::string stage = c.method == "ols" ? "OLS" : c.method == "2sls" ? "2SLS"
                                           : c.method == "itols"                          ? "ITOLS"
                                                                                          : "IT2SLS";
                 const std::string lists =
                     c.own ? "instruments (y1, x1 z2 z3) (y2, x1 z1 z2 z3);\n" : std::string(kShared);
                 const Outcome r = runfit(std::string(kSystem) + lists + (c.weighted ? "weight wt;\n" : "") +
                                              fitof(c.system ? "y1 y2" : "y1",
                                                    c.method + " hccme=" + std::to_string(c.form)),
                                          d);
                 f.ran("the fit", r, stage);
                 if (!f.bad.empty()) return f;
                 const auto pe = estimates(r, stage);
                 const bool iv = c.method.find("2sls") != std::string::npos;
                 struct Eq {
                   std::string dep;
                   std::vector<std::string> vars, parms, inst;
                 };
                 const std::vector<std::string> shared = {"x1", "z1", "z2", "z3"};
                 std::vector<Eq> eqs = {{"y1", {"x1", "w"}, {"A0", "A1", "A2"},
                                         c.own ? std::vector<std::string>{"x1", "z2", "z3"} : shared}};
                 if (c.system) eqs.push_back({"y2", {"x1", "z1", "w"}, {"B0", "B1", "B2", "B3"}, shared});
                 for (const Eq& q : eqs) {
                   // The regressors as the fit sees them: projected on the
                   // equation's instruments for 2SLS; under WEIGHT each row
                   // (instruments too) and residual times the root of its
                   // weight.
                   Matrix x = design(d, q.vars);
                   Matrix z = design(d, q.inst);
                   Vector y = d.column(q.dep);
                   if (c.weighted)
                     for (size_t t = 0; t < y.size(); ++t) {
                       for (double& v : x[t]) v *= std::sqrt(wt[t]);
                       for (double& v : z[t]) v *= std::sqrt(wt[t]);
                       y[t] *= std::sqrt(wt[t]);
                     }
                   const Matrix zzi = e2e::inverse(mul(transpose(z), z));
                   const Matrix xs = iv ? mul(mul(z, zzi), mul(transpose(z), x)) : x;
                   const Vector b = mulv(e2e::inverse(mul(transpose(xs), xs)), mulv(transpose(xs), y));
                   Vector e(y.size());
                   for (size_t t = 0; t < y.size(); ++t) e[t] = y[t] - e2e::dot(x[t], b);
                   const Matrix v = sandwich(xs, e, c.form);
                   for (size_t j = 0; j < q.parms.size(); ++j) {
                     const std::string& n = q.parms[j];
                     if (!pe.count(n)) {
                       f.note(n + " missing");
                       continue;
                     }
                     f.near(n + " estimate", b[j], pe.at(n).est, kExact);
                     f.near(n + " HC SE", std::sqrt(v[j][j]), pe.at(n).se, kExact);
                   }
                 }
                 return f;
               },
               [](const Case& c) {
                 return c.method + " hccme=" + std::to_string(c.form) + (c.system ? " system" : " alone") +
                        (c.weighted ? " weighted" : "") + (c.own ? " own lists" : "");
               });
}

TEST(EstimationRelations, ChowIsTheFOfTheTwoPartsFits) {
  // CHOW=b: the F of the least-squares fits before the break and from it on,
  // formed here.  A break point counts the group's observations from the
  // first after the lags' lead-in (lag2: the third row), a row dropped for a
  // missing value included; under WEIGHT each row is scaled by the root of
  // its weight.
  Frame d = systemdata();
  d.rows[6][d.col("x1")] = NAN;
  d.rows[23][d.col("y1")] = NAN;
  const std::vector<int> breaks = {12, 20, 30};
  struct Case {
    std::string method;
    bool weighted;
  };
  std::vector<Case> cases;
  for (const std::string m : {"ols", "itols"})
    for (bool w : {false, true}) cases.push_back({m, w});
  const Vector x1 = d.column("x1"), z1 = d.column("z1"), y1 = d.column("y1"), wt = d.column("wt");
  constexpr size_t kLead = 2;
  runrow<Case>(
      "ChowIsTheFOfTheTwoPartsFits", cases,
      [&](const Case& c) {
        Found f;
        const std::string stage = c.method == "ols" ? "OLS" : "ITOLS";
        std::string list;
        for (int b : breaks) list += (list.empty() ? "" : " ") + std::to_string(b);
        const Outcome r = runfit(std::string("parms a0 a1 a2;\ny1 = a0 + a1*x1 + a2*lag2(z1);\n") +
                                     (c.weighted ? "weight wt;\n" : "") +
                                     fitof("y1", c.method + " chow=(" + list + ")"),
                                 d);
        f.ran("the fit", r, stage);
        if (!f.bad.empty()) return f;
        // The weighted SSE of the least-squares fit of the used rows t of
        // [from, to) and their count.
        auto part = [&](size_t from, size_t to, double* sse) {
          Matrix x;
          Vector y;
          for (size_t t = std::max(from, kLead); t < to; ++t) {
            if (std::isnan(x1[t]) || std::isnan(y1[t])) continue;
            const double s = c.weighted ? std::sqrt(wt[t]) : 1.0;
            x.push_back({s, s * x1[t], s * z1[t - kLead]});
            y.push_back(s * y1[t]);
          }
          const Vector b = mulv(e2e::inverse(mul(transpose(x), x)), mulv(transpose(x), y));
          *sse = 0.0;
          for (size_t t = 0; t < y.size(); ++t) *sse += (y[t] - e2e::dot(x[t], b)) * (y[t] - e2e::dot(x[t], b));
          return double(y.size());
        };
        const e2e::Table ct = tableof(r, "ChowTest", stage);
        if (ct.rows.size() != breaks.size()) {
          f.note("ChowTest has " + std::to_string(ct.rows.size()) + " rows");
          return f;
        }
        double sse = 0.0, sse1 = 0.0, sse2 = 0.0;
        part(0, d.rows.size(), &sse);
        for (size_t i = 0; i < breaks.size(); ++i) {
          const size_t at = kLead + size_t(breaks[i]) - 1;  // the first row from the break on
          const double n1 = part(0, at, &sse1), n2 = part(at, d.rows.size(), &sse2), k = 3.0;
          const double den = n1 + n2 - 2.0 * k;
          const std::string b = "break " + std::to_string(breaks[i]);
          f.near(b + " BreakPoint", cellof(ct, i, "BreakPoint"), breaks[i], 0.0, 0.0);
          f.near(b + " NumDF", cellof(ct, i, "NumDF"), k, 0.0, 0.0);
          f.near(b + " DenDF", cellof(ct, i, "DenDF"), den, 0.0, 0.0);
          f.near(b + " F", cellof(ct, i, "FValue"), (sse - sse1 - sse2) / k / ((sse1 + sse2) / den), 5e-8);
        }
        return f;
      },
      [](const Case& c) { return c.method + (c.weighted ? " weighted" : ""); });
}

// ---- rows: how the run is asked for ----------------------------------------------

TEST(EstimationRelations, ThreadCountChangesNoDigit) {
  // --threads 1 against 3: every table the same to the last digit.
  runrow<Case>("ThreadCountChangesNoDigit", everykind(),
               [](const Case& c) {
                 Found f;
                 Same how;
                 how.tol = 0.0;
                 sametables(f, runfit(c.program, c.data, "--threads 1"), runfit(c.program, c.data, "--threads 3"),
                            c.stage, how);
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, EquationsOwnCrossProductsEqualTheWholeTriangle) {
  // OLS and ITOLS keep each equation's own cross-products; with COLLIN
  // (whose diagnostics read the products of every two columns) they keep
  // those of all the columns: every table the same to the last digit.
  std::vector<Case> cases;
  for (const Case& c : everykind())
    if (c.stage == "OLS" || c.stage == "ITOLS") cases.push_back(c);
  runrow<Case>("EquationsOwnCrossProductsEqualTheWholeTriangle", cases,
               [](const Case& c) {
                 Found f;
                 Same how;
                 how.tol = 0.0;
                 std::string whole = c.program;
                 whole.insert(whole.rfind(';'), " collin");
                 sametables(f, runfit(c.program, c.data), runfit(whole, c.data), c.stage, how);
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, RowsPermutedEveryKind) {
  // The rows (of the panel: the subjects, each kept together) in reverse
  // order for the fits the system rows do not cover.
  std::vector<Case> cases;
  for (const Case& c : everykind())
    if (c.name.find(' ') != std::string::npos) cases.push_back(c);
  runrow<Case>("RowsPermutedEveryKind", cases,
               [](const Case& c) {
                 Found f;
                 Same how;
                 how.tol = kIterated;
                 sametables(f, runfit(c.program, c.data), runfit(c.program, c.data.reversed()), c.stage, how);
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, RandomEffectsByGroupsEqualSeparateRuns) {
  // BY g on the panel against a run on each region's subjects.
  const Frame panel = paneldata();
  std::vector<Case> cases;
  for (const Case& c : everykind())
    if (c.stage == "Random Effects") cases.push_back(c);
  runrow<Case>("RandomEffectsByGroupsEqualSeparateRuns", cases,
               [&](const Case& c) {
                 Found f;
                 const Outcome by = runfit("by g;\n" + c.program, panel);
                 for (int g = 1; g <= 2; ++g) {
                   Same how;
                   how.tol = kIterated;
                   sametables(f, by, runfit(c.program, panel.where("g", g)), c.stage, how, "", g - 1, 0);
                 }
                 return f;
               },
               nameofcase);
}

// The numbers of a text table: for each row, its first word and the
// numbers after it.
std::map<std::string, Vector> texttable(const std::string& out, const std::string& title) {
  std::map<std::string, Vector> m;
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line))
    if (line == title) break;
  std::getline(s, line);  // the heading
  std::getline(s, line);  // the rule
  while (std::getline(s, line) && !line.empty()) {
    std::stringstream words(line);
    std::string name, w;
    words >> name;
    while (words >> w) m[name].push_back(num(w));
  }
  return m;
}

// The rows of a JSON table (by its path "ParameterEstimates OLS 0"): for
// each row, its first value (a text) and its numbers in order.
std::map<std::string, Vector> jsontable(const std::string& out, const std::string& path) {
  std::map<std::string, Vector> m;
  size_t at = out.find("\"path\":\"" + path + "\"");
  if (at == std::string::npos) return m;
  at = out.find("\"rows\":[", at);
  const size_t end = out.find("]}", at);
  while ((at = out.find('{', at)) < end) {
    const size_t close = out.find('}', at);
    const std::string row = out.substr(at + 1, close - at - 1);
    std::string name;
    Vector values;
    for (const std::string& field : e2e::split(row)) {  // the names hold no comma
      const std::string value = field.substr(field.find(':') + 1);
      if (value.size() > 1 && value[0] == '"') {
        if (name.empty()) name = value.substr(1, value.size() - 2);
      } else {
        values.push_back(value == "null" ? NAN : num(value));
      }
    }
    m[name] = values;
    at = close;
  }
  return m;
}

TEST(EstimationRelations, TextCsvAndJsonCarryTheSameDigits) {
  // The parameter estimates printed as text (8 significant digits), CSV and
  // JSON (every digit): JSON is CSV exactly, text CSV to half a unit of its
  // 8th digit.
  runrow<Case>("TextCsvAndJsonCarryTheSameDigits", everykind(),
               [](const Case& c) {
                 Found f;
                 const Outcome csv = runfit(c.program, c.data);
                 f.ran("csv", csv, c.stage);
                 if (!f.bad.empty()) return f;
                 e2e::Workspace ws;
                 ws.write("d.csv", c.data.csv());
                 ws.write("p.mdl", c.program);
                 const std::string text = ws.run("p.mdl --threads 1").out;
                 const std::string json = ws.run("p.mdl --threads 1 --output json").out;
                 const auto pe = estimates(csv, c.stage);
                 const auto t = texttable(text, c.stage + " Parameter Estimates");
                 const auto j = jsontable(json, "ParameterEstimates " + c.stage + " 0");
                 if (pe.empty()) f.note("no estimates");
                 for (const auto& [n, e] : pe) {
                   const Vector want = {e.est, e.se};
                   for (size_t k = 0; k < 2; ++k) {
                     const std::string what = n + (k ? " SE" : " estimate");
                     if (!t.count(n) || t.at(n).size() < 2) f.note(what + " not in the text");
                     else f.near(what + " as text", t.at(n)[k], want[k], 5e-8, 1e-300);
                     if (!j.count(n) || j.at(n).size() < 2) f.note(what + " not in JSON");
                     else if (!(j.at(n)[k] == want[k])) f.near(what + " as JSON", j.at(n)[k], want[k], 0.0, 0.0);
                   }
                 }
                 return f;
               },
               nameofcase);
}

// The DF columns of stage `stage`: each parameter's and each equation's model DF.
std::map<std::string, double> dfcolumns(const Outcome& r, const std::string& stage) {
  std::map<std::string, double> m;
  const e2e::Table pe = tableof(r, "ParameterEstimates", stage);
  for (size_t i = 0; i < pe.rows.size(); ++i) m["DF of " + textof(pe, i, "Parameter")] = cellof(pe, i, "DF");
  for (const auto& [eq, v] : residsummary(r, stage, "ModelDF")) m["model DF of " + eq] = v;
  return m;
}

TEST(EstimationRelations, LagOfAnotherEquationIsData) {
  // y1 reads a lag of y2, whose equation is fitted too: at an observation the
  // lag is data, the same as a column that holds it, so y1's parameters, DF
  // and the system's S are those of the fit with the column.  Each lag form,
  // and the lag assigned to a variable first.  The lead-in (the rows the lags
  // need) is not estimated: the column is missing there.
  Frame d = systemdata();
  const Vector y2 = d.column("y2");
  struct Form {
    std::string name, statement, regressor, column;
    std::function<double(size_t)> value;
  };
  const std::vector<Form> forms = {
      {"lag", "", "lag(y2)", "ly2", [&](size_t t) { return t >= 1 ? y2[t - 1] : NAN; }},
      {"lag2", "", "lag2(y2)", "l2y2", [&](size_t t) { return t >= 2 ? y2[t - 2] : NAN; }},
      {"zlag", "", "zlag(y2)", "zy2", [&](size_t t) { return t >= 1 ? y2[t - 1] : NAN; }},
      {"dif", "", "dif(y2)", "dy2", [&](size_t t) { return t >= 1 ? y2[t] - y2[t - 1] : NAN; }},
      {"assigned", "ly = lag(y2);\n", "ly", "ly2", [&](size_t t) { return t >= 1 ? y2[t - 1] : NAN; }},
      {"assigned lag2", "ly = lag2(y2);\n", "ly", "l2y2", [&](size_t t) { return t >= 2 ? y2[t - 2] : NAN; }},
      {"assigned zlag", "ly = zlag(y2);\n", "ly", "zy2", [&](size_t t) { return t >= 1 ? y2[t - 1] : NAN; }},
      {"assigned dif", "ly = dif(y2);\n", "ly", "dy2", [&](size_t t) { return t >= 1 ? y2[t] - y2[t - 1] : NAN; }},
      {"lag of assigned", "ly = lag(y2);\n", "lag(ly)", "l2y2", [&](size_t t) { return t >= 2 ? y2[t - 2] : NAN; }},
  };
  for (const Form& form : forms) {
    if (std::find(d.names.begin(), d.names.end(), form.column) != d.names.end()) continue;
    d.names.push_back(form.column);
    for (size_t t = 0; t < d.rows.size(); ++t) d.rows[t].push_back(form.value(t));
  }
  auto program = [](const Combo& c, const std::string& statement, const std::string& regressor) {
    return "parms a0 a1 a2 a3 b0 b1 b2 b3;\n" + statement + "y1 = a0 + a1*x1 + a2*w + a3*" + regressor +
           ";\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n" + kShared + fitline("y1 y2", c);
  };
  struct LagCase {
    Combo c;
    const Form* form;
  };
  std::vector<LagCase> cases;
  // The assigned forms past the first concern FIML's count of endogenous
  // variables; the other methods read the variable as they read the first.
  for (const Combo& c : crossed({""}, all))
    for (const Form& form : forms)
      if (&form - forms.data() <= 4 || c.m.opt == "fiml") cases.push_back({c, &form});
  runrow<LagCase>(
      "LagOfAnotherEquationIsData", cases,
      [&](const LagCase& k) {
        Found f;
        Same how;
        how.tol = tolof(k.c);
        const Outcome lagged = runfit(program(k.c, k.form->statement, k.form->regressor), d);
        const Outcome column = runfit(program(k.c, "", k.form->column), d);
        sametables(f, lagged, column, k.c.m.stage, how);
        if (!f.bad.empty()) return f;
        const auto da = dfcolumns(lagged, k.c.m.stage), db = dfcolumns(column, k.c.m.stage);
        if (da.size() != db.size() || da.empty()) f.note("DF columns differ in number");
        for (const auto& [what, v] : db)
          if (!da.count(what) || !(da.at(what) == v))
            f.note(what + ": " + (da.count(what) ? e2e::number(da.at(what)) : "none") + " against " + e2e::number(v));
        return f;
      },
      [](const LagCase& k) { return k.c.name() + " " + k.form->name; });
}

TEST(EstimationRelations, OutResidualRowsAgree) {
  // Within OUT= of a weighted fit: UNWGTRES is ACTUAL - PREDICT, and
  // RESIDUAL is UNWGTRES scaled by the square root of the row's weight.
  const Frame d = systemdata();
  runrow("OutResidualRowsAgree", crossed({""}, all), [&](const Combo& c) {
    Found f;
    const Outcome r = runfit(systemprogram(c, "out=o outall", "weight wt;\n"), d);
    f.ran("the run", r, c.m.stage);
    if (!f.bad.empty()) return f;
    auto out = outrows(r.file("o.csv"));
    const Vector& w = out["UNWGTRES"]["_WEIGHT_"];
    for (const std::string eq : {"Y1", "Y2"}) {
      const Vector& a = out["ACTUAL"][eq];
      const Vector& p = out["PREDICT"][eq];
      const Vector& e = out["RESIDUAL"][eq];
      const Vector& u = out["UNWGTRES"][eq];
      if (a.size() != d.rows.size() || p.size() != a.size() || e.size() != a.size() || u.size() != a.size() ||
          w.size() != a.size()) {
        f.note("OUT= has " + std::to_string(u.size()) + " UNWGTRES rows of " + eq);
        continue;
      }
      for (size_t t = 0; t < a.size(); ++t) {
        const std::string row = eq + ", row " + std::to_string(t);
        f.near(row + ": UNWGTRES against ACTUAL - PREDICT", u[t], a[t] - p[t], kExact);
        f.near(row + ": RESIDUAL against sqrt(weight) UNWGTRES", e[t], std::sqrt(w[t]) * u[t], kExact);
      }
    }
    return f;
  });
}

// Two states of a linear differential system, each row integrated from the
// data of the row before it (a state the data give at a row starts the next
// interval there):
//   dert.u = k1*u + k2*v;  dert.v = -k2*u + k1*v,
// whose interval of length h maps the state by exp(k1*h) times the rotation
// by k2*h.  The rows and the reference estimates are those odefit_ref.py
// prints (scipy's integrator at a tight tolerance and least squares).
Frame odedata() {
  const double rows[][3] = {
      {0, 2.0233651005385198, 0.50932414952406002},       {0.25, 1.98983009035512, -0.15272554468272201},
      {0.5, 1.66334144978957, -0.72618945392001699},      {0.75, 1.33826732779268, -1.2174039374405501},
      {1, 0.84707411139936395, -1.47504057361153},        {1.25, 0.29535052336124801, -1.52913277688899},
      {1.5, -0.20695445838551299, -1.51823175213296},     {1.75, -0.65497179258177196, -1.34024711766414},
      {2, -0.94681461303410097, -0.967880024132457},      {2.25, -1.19231830977034, -0.56994245115864295},
      {2.5, -1.2594633453233299, -0.17321030828267001},   {2.75, -1.1333760784362901, 0.22768403091700401},
      {3, -0.99884487074862804, 0.54286266176821096},     {3.25, -0.73132672162173995, 0.78748139931888705},
      {3.5, -0.39344258966329998, 0.96556075665668994},   {3.75, -0.081238256036041206, 0.97920957135483},
      {4, 0.22608784381396399, 0.87261599459433803},      {4.25, 0.459526538759855, 0.74194948642751402},
      {4.5, 0.66210354912139102, 0.541554026767611},      {4.75, 0.75963297371871097, 0.27400523227849299},
      {5, 0.73536057068521699, 0.020753317870547201},     {5.25, 0.70010742858421904, -0.213887525040484},
      {5.5, 0.56614673091752099, -0.40964109259385401},   {5.75, 0.36993828391929601, -0.51916427845288704},
      {6, 0.18567477103709201, -0.58176151395888198}};
  Frame f;
  f.names = {"time", "u", "v", "y", "w"};
  for (const auto& r : rows) f.rows.push_back({r[0], r[1], r[2], r[1], r[2]});
  return f;
}

TEST(EstimationRelations, FitOfAStateIsFitOfItsValue) {
  // FIT names a state as it names a variable an equation defines: the fit
  // of the states equals the fit of the interval map written in closed form
  // (whose first row has no lag, as the states' first row only starts the
  // series: every table agrees) and, in estimates and sums of squares, the
  // fit of variables assigned from them (whose first row is an observation:
  // it measures their data against the states' start, here the same
  // values), and all reach the reference.  The integration runs at a
  // tolerance of 1e-12 (CONVERGE=1e-8), which the estimates take up to about
  // 1e-9.
  const std::string parms = "parms k1 -0.05 k2 1.5;\n";
  const std::string odes = "dert.u = k1*u + k2*v;\ndert.v = -k2*u + k1*v;\n";
  const std::string fit = " / data=d converge=1e-8;\n";
  const std::string closed =
      parms + "h = time - lag(time);\ny = exp(k1*h)*(lag(u)*cos(k2*h) + lag(v)*sin(k2*h));\n" +
      "w = exp(k1*h)*(lag(v)*cos(k2*h) - lag(u)*sin(k2*h));\nfit y";
  const double refk1 = -0.207877166521977, refk2 = 1.30026852927816;
  const double refss[] = {0.0251376057261865, 0.0178888795801851};
  struct Form {
    std::string name, program;
    bool upper;
  };
  const std::vector<Form> forms = {
      {"states", parms + odes + "fit u v" + fit, false},
      {"states, upper-case data", parms + odes + "fit u v" + fit, true},
      {"states declared endogenous", parms + odes + "endogenous u v;\nfit u v" + fit, false},
      {"states listed by VAR", parms + odes + "var u v;\nfit u v" + fit, false},
      {"states, TIME= named", parms + odes + "fit u v" + fit.substr(0, fit.size() - 2) + " time=time;\n", false},
      {"one state", parms + odes + "fit u" + fit, false}};
  const Frame d = odedata();
  runrow<Form>("FitOfAStateIsFitOfItsValue", forms, [&](const Form& form) {
    Found f;
    const bool both = form.name != "one state";
    const Frame data = form.upper ? d.renamed({{"time", "TIME"}, {"u", "U"}, {"v", "V"}}) : d;
    const Outcome a = runfit(form.program, data);
    Same closedform;
    closedform.tol = 1e-7;
    closedform.names = {{"Y", "U"}, {"W", "V"}};
    closedform.df = true;
    sametables(f, a, runfit(closed + (both ? " w" : "") + fit, data), "OLS", closedform);
    Same valued = closedform;
    valued.df = valued.se = valued.rsq = false;
    sametables(f, a, runfit(parms + odes + "y = u;\nw = v;\nfit y" + (both ? " w" : "") + fit, data), "OLS",
               valued);
    if (!both || !f.bad.empty()) return f;
    const auto p = estimates(a, "OLS");
    f.near("K1 against the reference", p.at("K1").est, refk1, 1e-7);
    f.near("K2 against the reference", p.at("K2").est, refk2, 1e-7);
    const auto ss = residsummary(a, "OLS", "SS");
    f.near("SS of U against the reference", ss.count("U") ? ss.at("U") : NAN, refss[0], 1e-7);
    f.near("SS of V against the reference", ss.count("V") ? ss.at("V") : NAN, refss[1], 1e-7);
    return f;
  }, [](const Form& form) { return form.name; });
}

// ---- rows: options that only write output ------------------------------------------

// The tables of a run's output by their titles ("ParameterEstimates OLS 0"):
// the lines of each, its header first.
std::map<std::string, std::string> tablesof(const std::string& out) {
  std::map<std::string, std::string> m;
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line)) {
    if (line.empty()) continue;
    std::string& body = m[line];
    while (std::getline(s, line) && !line.empty()) body += line + "\n";
  }
  return m;
}

// The V of OUTV= against the sums over the rows of the products of two
// residuals of OUT= and two instruments (1 for the intercept), formed here:
// each element is the sum times a divisor ratio of the run's VARDEF=,
// between 1 and n / (n - p) for p parameters in all.
void vmatchesresiduals(Found& f, const Outcome& r, const Frame& d, int p) {
  const auto out = outrows(r.file("o.csv"));
  std::ifstream in(r.file("v.csv"));
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::csvfields(line);
  auto at = [&](const std::string& n) { return size_t(std::find(names.begin(), names.end(), n) - names.begin()); };
  const size_t er = at("EQ_ROW"), ec = at("EQ_COL"), ir = at("INST_ROW"), ic = at("INST_COL"), val = at("VALUE");
  const double n = double(d.rows.size()), most = n / (n - p);
  int elements = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> c = e2e::csvfields(line);
    if (c.size() < names.size()) continue;
    if (!out.count("RESIDUAL") || !out.at("RESIDUAL").count(c[er]) || !out.at("RESIDUAL").count(c[ec])) {
      f.note("OUT= has no residuals of " + c[er] + " and " + c[ec]);
      return;
    }
    const Vector& a = out.at("RESIDUAL").at(c[er]);
    const Vector& b = out.at("RESIDUAL").at(c[ec]);
    auto inst = [&](const std::string& z, size_t t) {
      if (z == "1") return 1.0;
      std::string lower = z;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      return d.rows[t][d.col(lower)];
    };
    double sum = 0.0;
    for (size_t t = 0; t < d.rows.size() && t < a.size() && t < b.size(); ++t)
      sum += a[t] * b[t] * inst(c[ir], t) * inst(c[ic], t);
    const double v = num(c[val]);
    const double lo = std::min(sum, most * sum), hi = std::max(sum, most * sum);
    const double slack = 1e-9 * std::fabs(hi) + 1e-12;
    if (!(v >= lo - slack && v <= hi + slack))
      f.note("V " + c[er] + "," + c[ec] + "," + c[ir] + "," + c[ic] + ": " + e2e::number(v) + " for the sum " +
             e2e::number(sum));
    ++elements;
  }
  // two equations and five instruments with the intercept: 10 moments
  if (elements != 55) f.note("OUTV= has " + std::to_string(elements) + " elements");
}

TEST(EstimationRelations, OutputOptionsLeaveTheTablesAlone) {
  // An option that only writes output (the residual plot, an output data
  // set, the covariance of the estimates in OUTEST=) leaves every table that
  // the fit prints without it as it was, to the last digit: for each
  // method, FIML also with a variance equation, under weights and by
  // groups.  FIML's V of OUTV= read back with VDATA= by a fit from its
  // OUTEST= at MAXITER=0 gives the fit again.
  const Frame d = systemdata();
  struct Fit {
    std::string name, stage;
    std::function<std::string(const std::string&)> program;  // given the further options
  };
  std::vector<Fit> fits;
  for (const Method& m : methods()) {
    if (m.opt != "ols" && m.opt != "2sls" && m.opt != "sur" && m.opt != "3sls" && m.opt != "itsur" &&
        m.opt != "gmm" && m.opt != "fiml")
      continue;
    // GMM and FIML without lag terms in V, whose OUTV= is then the sums of
    // the products of the moments checked below
    const std::string kernel = m.opt == "gmm" || m.opt == "fiml" ? "kernel=(bart,0,0)" : "";
    fits.push_back({m.opt, m.stage, [m, kernel](const std::string& o) { return systemprogram({m, kernel}, o); }});
  }
  const Method fiml = methods().back();
  fits.push_back({"fiml weighted", "FIML", [fiml](const std::string& o) {
                    return systemprogram({fiml, ""}, o, "weight wt;\n");
                  }});
  fits.push_back({"fiml by groups", "FIML", [fiml](const std::string& o) {
                    return systemprogram({fiml, ""}, o, "by g;\n");
                  }});
  // Without an INSTRUMENTS statement: FIML starts from OLS and SUR, which
  // the V of OUTV= (formed over the program's exogenous variables) leaves so.
  for (const Method& m : {methods().front(), fiml})
    fits.push_back({m.opt + " without instruments", m.stage, [m](const std::string& o) {
                      return std::string(kSystem) + fitline("y1 y2", {m, ""}, o);
                    }});
  fits.push_back({"fiml variance equation", "FIML", [fiml](const std::string& o) {
                    return "parms a0 a1 a2 s 1;\ny1 = a0 + a1*x1 + a2*w;\nh.y1 = s*exp(0.1*z3);\n" +
                           std::string(kShared) + fitline("y1", {fiml, ""}, o);
                  }});
  const std::vector<std::string> options = {"fitplot", "outv=v", "out=o outall", "outs=s outsused=u",
                                            "outest=e outcov"};
  struct OutCase {
    const Fit* fit;
    std::string option;
  };
  std::vector<OutCase> cases;
  for (const Fit& fit : fits)
    for (const std::string& o : options) cases.push_back({&fit, o});
  std::map<std::string, Outcome> plain;
  for (const Fit& fit : fits) plain[fit.name] = runfit(fit.program(""), d);
  runrow<OutCase>(
      "OutputOptionsLeaveTheTablesAlone", cases,
      [&](const OutCase& k) {
        Found f;
        const Outcome& a = plain.at(k.fit->name);
        const Outcome b = runfit(k.fit->program(k.option), d);
        f.ran("the fit without the option", a, k.fit->stage);
        f.ran("the fit with it", b, k.fit->stage);
        if (!f.bad.empty()) return f;
        const auto ta = tablesof(a.out), tb = tablesof(b.out);
        if (ta.size() < 5) f.note("the fit without the option prints " + std::to_string(ta.size()) + " tables");
        for (const auto& [title, body] : ta) {
          if (!tb.count(title)) f.note(title + " is gone");
          else if (tb.at(title) != body) f.note(title + " changed:\n" + body + "  now\n" + tb.at(title));
        }
        // Nor does it add a table (but the plot that FITPLOT asks for) or a
        // message.
        for (const auto& [title, body] : tb)
          if (!ta.count(title) && !(k.option == "fitplot" && title.rfind("ResidualPlots ", 0) == 0))
            f.note(title + " is new:\n" + body);
        if (a.err != b.err) f.note("the messages changed:\n" + a.err + "  now\n" + b.err);
        // The V that FIML wrote, read back at its own estimates (a fit by
        // groups reads one V for all of them, so it has no round trip).
        if (k.option != "outv=v" || k.fit->stage != "FIML" || k.fit->name == "fiml by groups") return f;
        const Outcome both = runfit(k.fit->program("outv=v outest=e out=o"), d);
        f.ran("the fit writing V and its estimates", both, k.fit->stage);
        if (!f.bad.empty()) return f;
        if (k.fit->name == "fiml") vmatchesresiduals(f, both, d, 7);
        const Outcome again =
            runfit(k.fit->program("vdata=v estdata=e type=FIML maxiter=0"), d, "--threads 1", both.ws);
        Same how;
        how.tol = kIterated;
        how.tests = true;
        how.df = true;
        sametables(f, a, again, k.fit->stage, how);
        return f;
      },
      [](const OutCase& k) { return k.fit->name + " " + k.option; });
}

// ---- rows: an error model is the likelihood it stands for ------------------------

// An equation with t errors of scale sqrt(h) (ERRORMODEL ~ T(df) with the
// variance equation h.y1 = f) is the likelihood written out: minus the log
// of the t density of r / sqrt(h), plus ln sqrt(h).  Both fits give the same
// estimates, standard errors and -log L, for a few degrees of freedom and
// many, with a constant scale parameter and with a scale that moves with x1.
// Normal errors with the variance equation (FIML, its covariance by finite
// differences as the general likelihood's is) are the normal likelihood
// written out in the same way.
TEST(EstimationRelations, ErrorModelIsItsWrittenLikelihood) {
  // Under WEIGHT wt an error model, as FIML, takes the weight as a scaling of
  // the residual's variance: its written likelihood is the unweighted one of
  // scale h/wt (a like= under WEIGHT would count each term wt times instead).
  const Frame d = systemdata();
  struct Case {
    std::string name;
    int df;                          // 0: normal errors
    std::string parms, h, lnh, bound;
    bool weighted = false;
  };
  std::vector<Case> cases;
  const Case scales[] = {{"constant", 0, "s2 1", "s2", "log(s2)", "bounds s2 > 0;\n"},
                         {"heteroscedastic", 0, "c0 0 c1 0", "exp(c0 + c1*x1)", "(c0 + c1*x1)", ""}};
  for (int df : {5, 30, 0})
    for (Case c : scales) {
      c.df = df;
      c.name = (df == 0 ? std::string("normal") : "t(" + std::to_string(df) + ")") + " " + c.name;
      cases.push_back(c);
    }
  for (int df : {5, 0}) {
    Case c = scales[0];
    c.df = df;
    c.weighted = true;
    c.name = (df == 0 ? std::string("normal") : "t(" + std::to_string(df) + ")") + " constant weighted";
    cases.push_back(c);
  }
  runrow<Case>(
      "ErrorModelIsItsWrittenLikelihood", cases,
      [&](const Case& c) {
        Found f;
        const std::string head = "parms a0 0 a1 0 a2 0 " + c.parms + ";\ny1 = a0 + a1*x1 + a2*w;\n" + c.bound;
        const std::string h = c.weighted ? "(" + c.h + ")/wt" : c.h;
        const std::string lnh = c.weighted ? "(" + c.lnh + " - log(wt))" : c.lnh;
        const std::string weight = c.weighted ? "weight wt;\n" : "";
        std::string like, model;
        if (c.df == 0) {
          like = "like = 0.5*log(6.283185307179586) + 0.5*" + lnh + " + 0.5*resid.y1*resid.y1/(" + h + ");\n";
          model = weight + "h.y1 = " + c.h + ";\n" + fitof("y1", "fiml hessian=fda");
        } else {
          const std::string nu = std::to_string(c.df);
          like = "like = lgamma(" + nu + "/2) - lgamma((" + nu + "+1)/2) + 0.5*log(" + nu +
                 "*3.141592653589793) + 0.5*" + lnh + " + ((" + nu + "+1)/2)*log(1 + resid.y1*resid.y1/(" + nu +
                 "*(" + h + ")));\n";
          model = weight + "h.y1 = " + c.h + ";\nerrormodel y1 ~ t(" + nu + ");\n" + fitof("y1", "");
        }
        const std::string stage = c.df == 0 ? "FIML" : "Likelihood";
        const Outcome a = runfit(head + model, d), b = runfit(head + like + fitof("y1", ""), d);
        f.ran("the error model", a, stage);
        f.ran("the written likelihood", b, "Likelihood");
        if (!f.bad.empty()) return f;
        const auto pa = estimates(a, stage), pb = estimates(b, "Likelihood");
        if (pa.size() != pb.size()) f.note(std::to_string(pa.size()) + " parameters against " +
                                           std::to_string(pb.size()));
        for (const auto& [name, e] : pb) {
          if (!pa.count(name)) {
            f.note(name + " missing");
            continue;
          }
          f.near(name + " estimate", pa.at(name).est, e.est, kIterated);
          f.near(name + " SE", pa.at(name).se, e.se, kIterated);
        }
        f.near("-log L", labelled(a, "EstSummaryStats", stage, "Negative Log Likelihood"),
               labelled(b, "EstSummaryStats", "Likelihood", "Negative Log Likelihood"), kIterated);
        return f;
      },
      [](const Case& c) { return c.name; });
}

// ---- rows: profile-likelihood ends under every variance divisor -------------------

// OLS and 2SLS of linear equations that share no parameter, weighted by wt:
// the profile's level is the quantile times the residual variance the
// standard errors use, over the VARDEF= divisor (n - P, n, the sum of the
// weights, that sum less P), so each parameter's profile-likelihood ends are
// its Wald ends (estimate +- z se, from the printed estimate and standard
// error) under every VARDEF=, for one equation and for the system.
TEST(EstimationRelations, ProfileEndsOfLinearLeastSquaresAreWaldUnderEveryVardef) {
  const Frame d = systemdata();
  struct Case {
    Combo c;
    std::string eqs;
  };
  std::vector<Case> cases;
  for (const Combo& c : crossed({"vardef=df", "vardef=n", "vardef=wgt", "vardef=wdf"},
                                [](const Method& m) { return m.opt == "ols" || m.opt == "2sls"; }))
    for (const char* eqs : {"y1", "y1 y2"}) cases.push_back({c, eqs});
  runrow<Case>(
      "ProfileEndsOfLinearLeastSquaresAreWaldUnderEveryVardef", cases,
      [&](const Case& k) {
        Found f;
        const Outcome r =
            runfit(std::string(kSystem) + kShared + "weight wt;\n" + fitline(k.eqs, k.c, "prl=both"), d);
        f.ran("fit", r, k.c.m.stage);
        if (!f.bad.empty()) return f;
        const auto prof = intervals(r, "ConfInterval2", k.c.m.stage);
        const auto est = estimates(r, k.c.m.stage);
        const double z = 1.959963984540054;  // the normal quantile of 0.975
        if (prof.size() != est.size() || est.size() < 3) f.note("expected a profile end pair for every parameter");
        for (const auto& [n, ends] : prof) {
          if (!est.count(n)) {
            f.note("parameter " + n + " missing from the estimates");
            continue;
          }
          const double half = z * est.at(n).se, tol = 1e-6 * half;
          f.near(n + " lower end against Wald", ends.first, est.at(n).est - half, 0.0, tol);
          f.near(n + " upper end against Wald", ends.second, est.at(n).est + half, 0.0, tol);
        }
        return f;
      },
      [](const Case& k) { return k.c.name() + " fit " + k.eqs; });
}

// ---- rows: a likelihood's weights scale it -----------------------------------------

// A general likelihood under WEIGHT minimises the weighted sum of its terms,
// so weights c w give the estimates of weights w, whatever c.  The
// convergence measure R = sqrt(|d'g| / |f|) (d the step, g the gradient, f
// the objective) does not change when f is scaled; the two fits take the same
// steps but for the rounding of the scaled terms (none when c is a power of
// two).  Each stops where R < CONVERGE=, and there the distance to the
// minimum, d'Hd = R^2 |f|, bounds each estimate's error by
// R sqrt(|f|) se_j (se_j = sqrt((H^-1)_jj), its standard error): the two
// estimates agree within twice that at R = CONVERGE=, a bound that the
// scaling leaves alone (|f| grows by c, se_j shrinks by sqrt(c)).  At a tight
// CONVERGE= their standard errors are those of the weights w over sqrt(c).
TEST(EstimationRelations, ScaledLikelihoodWeightsGiveTheSameEstimates) {
  Frame lin = systemdata(), nl = nonlineardata();
  nl.names.push_back("wt");
  for (Vector& r : nl.rows) r.push_back(1.0 + r[0]);
  const std::string like = "like = 0.5*log(6.283185307179586*s2) + 0.5*resid.{y}*resid.{y}/s2;\n";
  struct Case {
    std::string name;
    const Frame* d;
    std::string program;  // with {w} for the weight and {c} for CONVERGE=
    double c, converge;
  };
  std::vector<Case> cases;
  const std::string linear = "parms a0 0 a1 0 a2 0 s2 1;\nbounds s2 > 0;\ny1 = a0 + a1*x1 + a2*z1;\n";
  const std::string nonlinear = "parms a 1 b 1 c 0.2 s2 1;\nbounds s2 > 0;\ny4 = a + b*exp(c*x1);\n";
  auto withdep = [&](const std::string& y) {
    std::string l = like;
    for (size_t at; (at = l.find("{y}")) != std::string::npos;) l.replace(at, 3, y);
    return l;
  };
  for (double c : {2.0, 3.0, 0.1, 1000.0})
    for (double converge : {0.001, 1e-8}) {
      const std::string tail = "weight {w};\nfit {y} / data=d converge={c};\n";
      std::ostringstream name;
      name << "c " << c << " converge " << converge;
      cases.push_back({"linear " + name.str(), &lin, linear + withdep("y1") + tail, c, converge});
      cases.push_back({"nonlinear " + name.str(), &nl, nonlinear + withdep("y4") + tail, c, converge});
    }
  runrow<Case>(
      "ScaledLikelihoodWeightsGiveTheSameEstimates", cases,
      [&](const Case& k) {
        Found f;
        Frame d = *k.d;
        d.names.push_back("cw");
        const size_t w = d.col("wt");
        for (Vector& r : d.rows) r.push_back(k.c * r[w]);
        auto program = [&](const std::string& weight) {
          std::string p = k.program;
          const std::string y = k.d == &lin ? "y1" : "y4";
          std::ostringstream c;
          c.precision(17);
          c << k.converge;
          for (const auto& [key, value] : {std::pair<std::string, std::string>{"{w}", weight}, {"{y}", y},
                                           {"{c}", c.str()}})
            for (size_t at; (at = p.find(key)) != std::string::npos;) p.replace(at, key.size(), value);
          return p;
        };
        const Outcome a = runfit(program("wt"), d), b = runfit(program("cw"), d);
        f.ran("weights w", a, "Likelihood");
        f.ran("weights c w", b, "Likelihood");
        if (!f.bad.empty()) return f;
        const double fa = labelled(a, "EstSummaryStats", "Likelihood", "Negative Log Likelihood");
        const double fb = labelled(b, "EstSummaryStats", "Likelihood", "Negative Log Likelihood");
        f.near("-log L of c w against c times that of w", fb, k.c * fa, 2 * k.converge * k.converge + 1e-8);
        const auto pa = estimates(a, "Likelihood"), pb = estimates(b, "Likelihood");
        if (pa.size() != 4 || pb.size() != 4) f.note("expected 4 parameters in each fit");
        for (const auto& [n, e] : pa) {
          if (!pb.count(n)) {
            f.note(n + " missing");
            continue;
          }
          const double bound = 2.0 * k.converge * std::sqrt(std::fabs(fa)) * e.se;
          f.near(n + " estimate", pb.at(n).est, e.est, 0.0, bound + 1e-12 * std::fabs(e.est));
          // the covariance is the inverse Hessian where each fit stopped: of
          // a nonlinear model it moves with the point, so it is compared where
          // the two points agree to many digits
          if (k.converge <= 1e-8) f.near(n + " SE times sqrt(c)", pb.at(n).se * std::sqrt(k.c), e.se, kIterated);
        }
        return f;
      },
      [](const Case& k) { return k.name; });
}

}  // namespace relest

namespace relest {

TEST(EstimationRelations, AParameterTimesZeroIsTheFitWithoutIt) {
  // A parameter that the equations read only times 0 (so that no
  // derivative reaches it) and that PARMS gives no start value: it is
  // dropped with a warning and holds its default start value, so that the
  // product is 0 and the fit is the one without it, for every method.
  const Frame d = systemdata();
  const std::string with =
      "parms a0 a1 a2 q b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + 0*q;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  runrow("AParameterTimesZeroIsTheFitWithoutIt", crossed({""}, all), [&](const Combo& c) {
    Same how;
    how.df = true;
    return samefits(c, systemprogram(c), d, with + kShared + fitline("y1 y2", c), d, how);
  });
}

// ---- rows: fits whose residuals are small against their terms -------------------------

// y = 2 + 3 x + e with x = 1e6 + t (t = 1..40) and e standard normal: the
// residuals, of about 1, are formed from predictions of 3e6, and their
// roundings put a floor under the convergence measure R near 1e-10, far above
// CONVERGE=1e-12.
Frame largeregressordata() {
  e2e::Stream s{20261218};
  Frame f;
  f.names = {"t", "x", "y"};
  for (int t = 1; t <= 40; ++t) {
    const double x = 1e6 + t;
    f.rows.push_back({double(t), x, 2.0 + 3.0 * x + s.normal()});
  }
  return f;
}

// The same regressor x = 1e6 + t in two equations, y1 = 2 + 3 x + e1 and
// y2 = 1 - 2 x + 0.5 z + e2 (z and the errors standard normal, e2 half e1
// plus its own): a system whose residuals are as small against its terms.
Frame largeregressorsystem() {
  e2e::Stream s{20261219};
  Frame f;
  f.names = {"t", "x", "z", "y1", "y2"};
  for (int t = 1; t <= 40; ++t) {
    const double x = 1e6 + t, z = s.normal(), e1 = s.normal(), e2 = 0.5 * e1 + s.normal();
    f.rows.push_back({double(t), x, z, 2.0 + 3.0 * x + e1, 1.0 - 2.0 * x + 0.5 * z + e2});
  }
  return f;
}

// The chi-square distribution function with k degrees of freedom at x, in
// long double: the regularized lower incomplete gamma P(k/2, x/2) by its
// series of positive terms.
long double chisquarecdf(long double x, long double k) {
  const long double a = k / 2, z = x / 2;
  long double term = 1, sum = 1;
  for (int n = 1; n < 500 && term > 1e-22L * sum; ++n) {
    term *= z / (a + n);
    sum += term;
  }
  return std::exp(-z + a * std::log(z) - std::lgamma(a + 1)) * sum;
}

// y = log(PROBCHI(x, 4.5)) + e at 30 points x from 0.5 to 30, e of sd 1e-4:
// predictions of order 1 against residuals of 1e-4, whose roundings the
// objective's own cannot tell from a step near the optimum.
Frame logprobdata() {
  e2e::Stream s{1812};
  Frame f;
  f.names = {"x", "y"};
  for (int i = 0; i < 30; ++i) {
    const double x = 0.5 + 29.5 * i / 29.0;
    f.rows.push_back({x, double(std::log(chisquarecdf(x, 4.5L))) + 1e-4 * s.normal()});
  }
  return f;
}

TEST(EstimationRelations, FitsAtTheRoundingOfTheirResidualsConvergeOnTheOptimum) {
  // At CONVERGE=1e-12, fits whose residuals are small against the terms they
  // are formed from converge (exit 0, status 0) on the optimum computed here
  // in long double: OLS, and 2SLS with the regressors as instruments, of a
  // regressor near 1e6 on the least-squares line from centred sums (the
  // Gauss-Newton step of a linear model is exact, and what R still measures
  // after it is the rounding of the residuals); a nonlinear least-squares fit
  // of log(PROBCHI(x, k)) on the root of its first-order condition (the
  // derivative in k by central differences).  Estimates and standard errors
  // to kIterated: the program inverts uncentred cross-products of x, whose
  // square keeps about 6 of its digits once 1e12 cancels against a spread of
  // 133, so that its covariance carries roundings of about 1e-6.  A fit
  // stopped after its first step (MAXITER=1 with the built-in optimizer, R
  // near 1e-5 there) still ends "did not converge" with exit 7.  Under
  // OPTIMIZER=VEXO (either algorithm) the same optimum: the service's own
  // first-order test passes short of it, and R at the service's point sends
  // the fit on from there; where the service gives up on such a fit (its
  // iteration limit, no step it can take, estimates it finds diverging) R
  // sends the fit on from its point all the same.  So the line with y times
  // 1e60, and the systems of SUR, 3SLS, ITSUR and IT3SLS on the same
  // regressor, on the built-in optimizer's estimates, also when started
  // from them (ESTDATA= of that fit, whose first stage starts from the
  // system's estimates rather than its own).  (The S of ITSUR and IT3SLS
  // settles to 1e-8 here: its relative change between iterations carries the
  // residuals' roundings, about 1e-10, which a criterion of 1e-12 cannot
  // pass; a known fault.)  The systems' service stops at MAXITER=100, where
  // on these data it would otherwise spend its default 3000 iterations
  // before giving up.
  struct Case {
    std::string name, stage, program;
    Frame data;
    std::map<std::string, Estimate> optimum;  // empty: the built-in optimizer's fit
    std::string opts;
    bool estdata = false;  // started from ESTDATA= of the built-in optimizer's fit
  };
  std::vector<Case> cases;
  // The least-squares line of y on x from centred sums.
  const auto lineof = [](const Frame& d) {
    const Vector x = d.column("x"), y = d.column("y");
    const long double n = x.size();
    long double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    mx /= n;
    my /= n;
    long double sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) sxx += (x[i] - mx) * (x[i] - mx), sxy += (x[i] - mx) * (y[i] - my);
    const long double b = sxy / sxx, a = my - b * mx;
    long double sse = 0;
    for (size_t i = 0; i < x.size(); ++i) sse += (y[i] - a - b * x[i]) * (y[i] - a - b * x[i]);
    const long double s2 = sse / (n - 2);
    return std::map<std::string, Estimate>{{"A", {double(a), double(std::sqrt(s2 * (1 / n + mx * mx / sxx)))}},
                                           {"B", {double(b), double(std::sqrt(s2 / sxx))}}};
  };
  const std::string model = "parms a b;\ny = a + b*x;\n";
  {
    const Frame d = largeregressordata();
    cases.push_back({"ols", "OLS", model + "fit y / data=d ols converge=1e-12", d, lineof(d), ""});
    cases.push_back({"2sls", "2SLS", model + "instruments x;\nfit y / data=d 2sls converge=1e-12", d, lineof(d), ""});
  }
  {
    const Frame d = logprobdata();
    const Vector x = d.column("x"), y = d.column("y");
    const auto slope = [&](size_t i, long double k) {
      const long double h = 1e-5L * k;
      return (std::log(chisquarecdf(x[i], k + h)) - std::log(chisquarecdf(x[i], k - h))) / (2 * h);
    };
    // The first-order condition sum of e_i dm_i/dk = 0, by secant steps.
    const auto condition = [&](long double k) {
      long double g = 0;
      for (size_t i = 0; i < x.size(); ++i) g += (y[i] - std::log(chisquarecdf(x[i], k))) * slope(i, k);
      return g;
    };
    long double k0 = 4.4L, k1 = 4.6L, g0 = condition(k0);
    for (int it = 0; it < 60 && std::fabs(k1 - k0) > 1e-16L * k1; ++it) {
      const long double g1 = condition(k1), next = k1 - g1 * (k1 - k0) / (g1 - g0);
      k0 = k1, g0 = g1, k1 = next;
    }
    long double sse = 0, jj = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const long double e = y[i] - std::log(chisquarecdf(x[i], k1));
      sse += e * e;
      jj += slope(i, k1) * slope(i, k1);
    }
    const long double se = std::sqrt(sse / (x.size() - 1) / jj);
    cases.push_back({"nls log(probchi)", "OLS", "parms k 3;\ny = log(probchi(x, k));\nfit y / data=d converge=1e-12", d,
                     {{"K", {double(k1), double(se)}}}, ""});
  }
  for (size_t k = 0, n = cases.size(); k < n; ++k) {
    Case c = cases[k];
    for (const std::string o : {"optimizer=vexo", "optimizer=vexo activeset"}) {
      c.opts = o;
      cases.push_back(c);
    }
  }
  // Under the optimization service, the line's fits started at the optimum
  // itself (its 17 digits in PARMS) converge there at once, where no step
  // can be told from rounding noise.
  for (size_t k = 0; k < 2; ++k) {
    Case c = cases[k];
    const std::string parms = "parms a b;";
    c.program.replace(c.program.find(parms), parms.size(),
                      "parms a " + e2e::number(c.optimum.at("A").est) + " b " + e2e::number(c.optimum.at("B").est) + ";");
    c.name += " from the optimum";
    c.opts = "optimizer=vexo";
    cases.push_back(c);
  }
  {
    const Frame d = largeregressordata().scaled("y", 1e60);
    cases.push_back({"ols y*1e60", "OLS", model + "fit y / data=d ols converge=1e-12", d, lineof(d), "optimizer=vexo"});
  }
  const std::string system = "parms a0 a1 b0 b1 b2;\ny1 = a0 + a1*x;\ny2 = b0 + b1*x + b2*z;\ninstruments x z;\n";
  for (const auto& [m, stage] : std::vector<std::pair<std::string, std::string>>{
           {"sur", "SUR"}, {"3sls", "3SLS"}, {"itsur", "ITSUR"}, {"it3sls", "IT3SLS"}}) {
    Case c{m, stage, system + "fit y1 y2 / data=d " + m + " converge=(1e-12,1e-8)", largeregressorsystem(), {},
           "optimizer=vexo maxiter=100"};
    cases.push_back(c);
    c.name += " from the optimum";
    c.estdata = true;
    cases.push_back(c);
  }
  cases.push_back({"itsur converge=1e-12", "ITSUR", system + "fit y1 y2 / data=d itsur converge=1e-12",
                   largeregressorsystem(), {}, "optimizer=vexo maxiter=100"});
  runrow<Case>(
      "FitsAtTheRoundingOfTheirResidualsConvergeOnTheOptimum", cases,
      [](const Case& c) {
        Found f;
        std::map<std::string, Estimate> optimum = c.optimum;
        auto ws = std::make_shared<e2e::Workspace>();
        if (optimum.empty()) {
          const Outcome b = runfit(c.program + " outest=e;\n", c.data, "--threads 1", ws);
          f.ran("the built-in optimizer's fit", b, c.stage);
          if (!f.bad.empty()) return f;
          optimum = estimates(b, c.stage);
        }
        const Outcome r = runfit(c.program + (c.estdata ? " estdata=e " : " ") + c.opts + ";\n", c.data, "--threads 1", ws);
        f.ran("the fit", r, c.stage);
        if (!f.bad.empty()) return f;
        const auto p = estimates(r, c.stage);
        for (const auto& [name, e] : optimum) {
          if (!p.count(name)) {
            f.note("no estimate of " + name);
            continue;
          }
          f.near(name + " against the optimum", p.at(name).est, e.est, kIterated);
          f.near(name + " standard error against the optimum's", p.at(name).se, e.se, kIterated);
        }
        if (c.opts.empty()) {
          const Outcome early = runfit(c.program + " maxiter=1;\n", c.data);
          if (early.status != 7 || early.err.find("did not converge") == std::string::npos)
            f.note("stopped after one step: exit " + std::to_string(early.status) + ", " + early.err.substr(0, 300));
        }
        return f;
      },
      [](const Case& c) { return c.name + (c.opts.empty() ? "" : " " + c.opts); });
}

// ---- rows: random effects of a differential equation ---------------------------------

// Eight subjects of six rows: y = 3 exp(-(k + b) t) + e, the state u = 3 at
// each subject's first row.  The rows and the reference values are those
// rfxode_ref.py prints (the likelihood in closed form, the Laplace rule and
// three-node adaptive quadrature, maximized and differenced to 1e-9).
Frame rfxodedata() {
  const double kNoState = NAN;
  const double rows[][4] = {
      {1, 0, 3, 2.9263872851976354}, {1, 0.5, kNoState, 1.9442450115245242},
      {1, 1, kNoState, 1.1969650315478768}, {1, 1.5, kNoState, 0.87087972424707427},
      {1, 2, kNoState, 0.48611277053394253}, {1, 2.5, kNoState, 0.45642849392444396},
      {2, 0, 3, 2.873361135374044}, {2, 0.5, kNoState, 2.1668652553931267},
      {2, 1, kNoState, 1.661767631559167}, {2, 1.5, kNoState, 1.0892985867765033},
      {2, 2, kNoState, 1.0225906797402928}, {2, 2.5, kNoState, 0.68639914537302527},
      {3, 0, 3, 2.9302391183349816}, {3, 0.5, kNoState, 2.2757253888608031},
      {3, 1, kNoState, 1.6017265513658434}, {3, 1.5, kNoState, 1.0205311377520103},
      {3, 2, kNoState, 0.84288050715844087}, {3, 2.5, kNoState, 0.49330405319731185},
      {4, 0, 3, 3.0266635211620438}, {4, 0.5, kNoState, 2.2162407138776339},
      {4, 1, kNoState, 1.5527250965826305}, {4, 1.5, kNoState, 1.2486490965570507},
      {4, 2, kNoState, 0.83775669778992068}, {4, 2.5, kNoState, 0.74160316051964681},
      {5, 0, 3, 3.087315572550557}, {5, 0.5, kNoState, 2.6704562261617859},
      {5, 1, kNoState, 2.3126206119991304}, {5, 1.5, kNoState, 2.1491466036921967},
      {5, 2, kNoState, 1.6797468285890156}, {5, 2.5, kNoState, 1.8038828480933855},
      {6, 0, 3, 3.1333386570845398}, {6, 0.5, kNoState, 2.7018340381490278},
      {6, 1, kNoState, 2.1174496333570167}, {6, 1.5, kNoState, 1.9852470557854054},
      {6, 2, kNoState, 1.7457158857956783}, {6, 2.5, kNoState, 1.5560872417975811},
      {7, 0, 3, 2.9937845039920203}, {7, 0.5, kNoState, 2.1803056597596493},
      {7, 1, kNoState, 1.5898811019659629}, {7, 1.5, kNoState, 1.418989530335961},
      {7, 2, kNoState, 1.0785688035004988}, {7, 2.5, kNoState, 0.57019255161691984},
      {8, 0, 3, 2.7772417163557344}, {8, 0.5, kNoState, 1.9413233041197007},
      {8, 1, kNoState, 1.1732034667717532}, {8, 1.5, kNoState, 0.59622487869146612},
      {8, 2, kNoState, 0.44016430463642658}, {8, 2.5, kNoState, 0.21673555542936401}};
  Frame f;
  f.names = {"id", "time", "u", "y"};
  for (const auto& r : rows) f.rows.push_back({r[0], r[1], r[2], r[3]});
  return f;
}

TEST(EstimationRelations, RandomEffectsOfAnIntegratedPathAreThoseOfItsClosedForm) {
  // A random-effects fit of a model whose prediction is an integrated state
  // equals the fit of the same model in closed form: estimates, standard
  // errors and -log L, under the Laplace rule and three-node quadrature, and
  // both reach the reference.  At CONVERGE=c a fit stops where the relative
  // decrease is below c, so its objective is within c |f| of the maximum and
  // its estimates within sqrt(2 c |f|) standard errors of it (the objective
  // is quadratic there, its curvature the inverse covariance); the standard
  // errors, the inverse curvature at estimates that close, agree to about
  // sqrt(c) of themselves.  Each side may be off by that much: twice it.
  const double c = 1e-6;
  struct Ref {
    int nquad;
    double est[3], se[3], negll;
  };
  const Ref refs[] = {
      {1, {0.598189287494207, 0.0101422435655372, 0.0551043578012655}, {0.08370016539, 0.002264936853, 0.02808083184},
       -24.6458239700072},
      {3, {0.598191091526276, 0.0101427001966321, 0.055110598934083}, {0.08370488217, 0.002265098774, 0.02808432224},
       -24.647148116585}};
  const char* names[] = {"K", "S2E", "S2B"};
  const std::string head = "parms k 0.6 s2e 0.01 s2b 0.055;\n";
  const Frame d = rfxodedata();
  runrow<Ref>("RandomEffectsOfAnIntegratedPathAreThoseOfItsClosedForm", {refs[0], refs[1]}, [&](const Ref& ref) {
    Found f;
    const std::string tail = "random b ~ normal(s2b) / subject=id nquad=" + std::to_string(ref.nquad) +
                             ";\nfit y / data=d converge=1e-6;\n";
    const Outcome path = runfit(head + "dert.u = -(k+b)*u;\ny = u; h.y = s2e;\n" + tail, d);
    const Outcome closed = runfit(head + "y = 3*exp(-(k+b)*time); h.y = s2e;\n" + tail, d);
    f.ran("the integrated path", path, "Random Effects");
    f.ran("the closed form", closed, "Random Effects");
    if (!f.bad.empty()) return f;
    const auto a = estimates(path, "Random Effects"), b = estimates(closed, "Random Effects");
    const double fa = -labelled(path, "EstSummaryStats", "Random Effects", "Negative Log Likelihood");
    const double fb = -labelled(closed, "EstSummaryStats", "Random Effects", "Negative Log Likelihood");
    const double within = 2.0 * std::sqrt(2.0 * c * std::fabs(ref.negll));
    for (int j = 0; j < 3; ++j) {
      const std::string n = names[j];
      if (!a.count(n) || !b.count(n)) {
        f.note("no row " + n);
        continue;
      }
      f.near(n + " against the closed form", a.at(n).est, b.at(n).est, 0.0, within * ref.se[j]);
      f.near(n + " against the reference", a.at(n).est, ref.est[j], 0.0, within * ref.se[j]);
      f.near("its standard error against the closed form", a.at(n).se, b.at(n).se, 2.0 * std::sqrt(c));
      f.near("its standard error against the reference", a.at(n).se, ref.se[j], 2.0 * std::sqrt(c));
    }
    f.near("-log L against the closed form", fa, fb, 2.0 * c);
    f.near("-log L against the reference", fa, -ref.negll, 2.0 * c);
    return f;
  }, [](const Ref& r) { return "nquad=" + std::to_string(r.nquad); });
}

// ---- variance equations -----------------------------------------------------------

// The system without instruments, with variance equations `h` (and their
// parameters' PARMS and BOUNDS statements).
std::string varianceprogram(const std::string& h, const std::string& fit) {
  return std::string(kSystem) + h + fit;
}

TEST(EstimationRelations, FimlVarianceEquationOfAConstantIsFimlWithoutIt) {
  // `h.y1 = s1;` only names the variance of y1's error, which FIML already
  // estimates: the fit is FIML without it (estimates, standard errors of the
  // likelihood's second derivatives, -log L), whether one equation or every
  // one has such a variance equation; the errors stay correlated.
  struct Case {
    std::string name, h;
  };
  const Frame d = systemdata();
  const std::string fit = "fit y1 y2 / data=d fiml converge=1e-12 covbest=fda;\n";
  runrow<Case>("FimlVarianceEquationOfAConstantIsFimlWithoutIt",
               {{"one equation", "parms s1 1;\nh.y1 = s1;\nbounds s1 > 0;\n"},
                {"every equation", "parms s1 1 s2 1;\nh.y1 = s1;\nh.y2 = s2;\nbounds s1 > 0, s2 > 0;\n"}},
               [&](const Case& c) {
                 Found f;
                 const Outcome a = runfit(varianceprogram(c.h, fit), d);
                 const Outcome b = runfit(varianceprogram("", fit), d);
                 Same how;
                 how.tol = kIterated;
                 how.fit = false;
                 how.skip = {"S1", "S2"};
                 sametables(f, a, b, "FIML", how);
                 if (!f.bad.empty()) return f;
                 f.near("-log L", labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
                        labelled(b, "EstSummaryStats", "FIML", "Negative Log Likelihood"), 1e-9);
                 return f;
               },
               [](const Case& c) { return c.name; });
}

TEST(EstimationRelations, FimlVarianceEquationScalesWithTheData) {
  // y1 and y2 times 10 under FIML with a variance equation: the estimates of
  // the means and their standard errors are 10 times those of the data, the
  // scale s1 of the variance 100 times, its exponent c the same, and -log L
  // grows by n ln 10 per equation, whether the other equation has a variance
  // equation of its own or none.
  struct Case {
    std::string name, h;
  };
  const Frame d = systemdata();
  const Frame big = d.scaled("y1", 10.0).scaled("y2", 10.0);
  const std::string fit = "fit y1 y2 / data=d fiml converge=1e-12;\n";
  runrow<Case>("FimlVarianceEquationScalesWithTheData",
               {{"one equation", "parms s1 1 c 0.1;\nh.y1 = s1*exp(c*x1);\nbounds s1 > 0;\n"},
                {"every equation",
                 "parms s1 1 c 0.1 s2 1;\nh.y1 = s1*exp(c*x1);\nh.y2 = s2;\nbounds s1 > 0, s2 > 0;\n"}},
               [&](const Case& c) {
                 Found f;
                 const std::string prog = varianceprogram(c.h, fit);
                 const Outcome a = runfit(prog, d);
                 // the scaled fit starts from the scaled start values of the first
                 const Outcome b = runfit(varianceprogram(c.h, fit), big);
                 f.ran("the data", a, "FIML");
                 f.ran("the data times 10", b, "FIML");
                 if (!f.bad.empty()) return f;
                 const auto pa = estimates(a, "FIML"), pb = estimates(b, "FIML");
                 for (const auto& [n, e] : pa) {
                   if (!pb.count(n)) {
                     f.note("no row " + n + " in the scaled fit");
                     continue;
                   }
                   const double k = n == "C" ? 1.0 : n[0] == 'S' ? 100.0 : 10.0;
                   f.near(n + " estimate", pb.at(n).est, k * e.est, kIterated, kIterated * k * e.se);
                   f.near(n + " standard error", pb.at(n).se, k * e.se, kIterated);
                 }
                 const double n = double(d.rows.size());
                 f.near("-log L", labelled(b, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
                        labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood") + 2.0 * n * std::log(10.0),
                        1e-9);
                 return f;
               },
               [](const Case& c) { return c.name; });
}

TEST(EstimationRelations, VarianceEquationMissingValueEqualsRowDeleted) {
  // With a variance equation on y1, y2 missing in row 9 drops the row from
  // every stage (the variance model's runs too), as if it were deleted.
  const Frame d = systemdata();
  const Frame holes = d.with("y2", 9, NAN);
  const std::string h = "parms s1 0 c 0.1;\nh.y1 = exp(s1 + c*x1);\n";
  std::vector<Combo> combos;
  for (const Method& m : methods())
    if (m.opt == "ols" || m.opt == "sur" || m.opt == "fiml" || m.opt == "2sls" || m.opt == "gmm")
      combos.push_back({m, ""});
  runrow("VarianceEquationMissingValueEqualsRowDeleted", combos, [&](const Combo& c) {
    const std::string inst = c.m.iv ? kShared : "";
    Same how;
    how.tol = kIterated;
    return samefits(c, varianceprogram(h + inst, fitline("y1 y2", c)), holes,
                    varianceprogram(h + inst, fitline("y1 y2", c)), d.without({9}), how);
  });
}

TEST(EstimationRelations, LikelihoodByGroupsEqualSeparateRuns) {
  // BY g against a run on each group's rows for a general likelihood under
  // each back end, at the default convergence criterion: each group starts
  // from the PARMS values, so it takes the same path as its run alone
  // whatever group came before it.
  const Frame d = systemdata();
  const std::string like = "parms a0 a1 a2 s2 1;\ny1 = a0 + a1*x1 + a2*w;\nbounds s2 > 0;\n"
                           "like = 0.5*log(6.283185307179586*s2) + 0.5*resid.y1*resid.y1/s2;\n";
  std::vector<Case> cases;
  for (const std::string o : {"", "method=marquardt", "optimizer=vexo"})
    cases.push_back({"like " + o, like + "fit y1 / data=d " + o + ";\n", "Likelihood", d});
  runrow<Case>("LikelihoodByGroupsEqualSeparateRuns", cases,
               [&](const Case& c) {
                 Found f;
                 const Outcome by = runfit("by g;\n" + c.program, c.data);
                 for (int g = 1; g <= 2; ++g) {
                   Same how;
                   how.tol = kExact;
                   sametables(f, by, runfit(c.program, c.data.where("g", g)), c.stage, how, "", g - 1, 0);
                 }
                 return f;
               },
               nameofcase);
}

TEST(EstimationRelations, FimlVarianceEquationUnderEachBackEnd) {
  // FIML with a variance equation whose parameter is bounded: the optimization
  // service gives the built-in optimizer's fit (the bound is not active at
  // the optimum), with and without a further variance parameter.
  struct Case {
    std::string name, h;
  };
  const Frame d = systemdata();
  const std::string fit = "fit y1 y2 / data=d fiml converge=1e-12";
  runrow<Case>("FimlVarianceEquationUnderEachBackEnd",
               {{"bounded scale", "parms s1 1;\nh.y1 = s1;\nbounds s1 > 0;\n"},
                {"bounded scale and exponent", "parms s1 1 c 0.1;\nh.y1 = s1*exp(c*x1);\nbounds s1 > 0;\n"}},
               [&](const Case& c) {
                 Found f;
                 const Outcome a = runfit(varianceprogram(c.h, fit + " optimizer=vexo;\n"), d);
                 const Outcome b = runfit(varianceprogram(c.h, fit + ";\n"), d);
                 Same how;
                 how.tol = kIterated;
                 sametables(f, a, b, "FIML", how);
                 if (!f.bad.empty()) return f;
                 f.near("-log L", labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
                        labelled(b, "EstSummaryStats", "FIML", "Negative Log Likelihood"), 1e-9);
                 return f;
               },
               [](const Case& c) { return c.name; });
}

}  // namespace relest

namespace relest {

TEST(EstimationRelations, AParameterOfATermNeverTakenIsTheFitWithoutIt) {
  // A parameter whose derivative is zero in every row used (its term sits
  // in a branch that no row takes, or is multiplied by a condition that no
  // row meets): nothing in the fit depends on it, so the fit is the one
  // without it (estimates, standard errors, the DF of parameters and
  // equations, sums of squares and the tests), and the parameter is
  // dropped at its start value as a collinear one is (DF 0, standard error
  // 0, no t value), under every method and optimizer back end, with a
  // warning and exit status 0.  The iterated methods' S and GMM's V count
  // it in no divisor, from the first on (in the TEST refits too).  NLS fits
  // the nonlinear model.
  const Frame d = systemdata(), nl = nonlineardata();
  struct Kind {
    std::string name, with, without;
    bool nonlinear;
  };
  const std::string parms = "parms a0 a1 a2 c 0.25 b0 b1 b2 b3;\n";
  const std::string y2 = "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  const std::vector<Kind> kinds = {
      {"branch", parms + "if t > 1000 then y1 = a0 + a1*x1 + a2*w + c*x1;\nelse y1 = a0 + a1*x1 + a2*w;\n" + y2,
       kSystem, false},
      {"condition", parms + "y1 = a0 + a1*x1 + a2*w + (t > 1000)*c*x1;\n" + y2, kSystem, false},
      {"nonlinear", "parms a 1 b 1 c 0.25 k 0.2;\ny4 = a + b*exp(k*x1) + (x1 > 1000)*c*x1;\n",
       "parms a 1 b 1 k 0.2;\ny4 = a + b*exp(k*x1);\n", true}};
  struct Case {
    Method m;
    std::string opts;
    Kind kind;
    std::string name() const { return kind.name + " " + m.opt + (opts.empty() ? "" : " " + opts); }
  };
  const Method nls = {"ols", "OLS", false, false, true, true};
  std::vector<Case> cases;
  for (const std::string o : {"", "optimizer=vexo"}) {
    for (const Method& m : methods())
      if (m.opt == "ols" || m.opt == "2sls" || m.opt == "sur" || m.opt == "itols" || m.opt == "itsur" ||
          m.opt == "it3sls" || m.opt == "gmm" || m.opt == "itgmm" || m.opt == "fiml")
        for (size_t k = 0; k < 2; ++k) cases.push_back({m, o, kinds[k]});
    cases.push_back({nls, o, kinds[2]});
  }
  runrow<Case>(
      "AParameterOfATermNeverTakenIsTheFitWithoutIt", cases,
      [&](const Case& c) {
        Found f;
        const Combo combo{c.m, c.opts};
        const std::string eqs = c.kind.nonlinear ? "y4" : "y1 y2";
        const std::string tail = (c.kind.nonlinear ? "test b = 2 / all;\n" : std::string(kShared) +
                                                                                  "test a2 = 1 / all;\n") +
                                 fitline(eqs, combo);
        const Frame& data = c.kind.nonlinear ? nl : d;
        const Outcome a = runfit(c.kind.with + tail, data), b = runfit(c.kind.without + tail, data);
        Same how;
        how.tol = tolof(combo);
        how.df = true;
        how.tests = true;
        how.skip = {"C"};
        sametables(f, a, b, c.m.stage, how);
        if (!f.bad.empty()) return f;
        const auto pa = estimates(a, c.m.stage);
        if (!pa.count("C") || pa.at("C").est != 0.25 || pa.at("C").se != 0.0 || pa.at("C").df != 0.0 ||
            !std::isnan(pa.at("C").t))
          f.note("C is not dropped at its start value (0.25, standard error 0, DF 0, no t value)");
        if (a.err.find("The parameter C ") == std::string::npos) f.note("no warning names C");
        return f;
      },
      [](const Case& c) { return c.name(); });
}

TEST(EstimationRelations, FimlOfAGeneralFormWithItsVarianceEqualsNormalized) {
  // eq.e1 = y1 - (...) with its variance equation h.e1 against y1 = ...
  // with h.y1, fitted by FIML: the same likelihood, so the same estimates,
  // standard errors and -log L, with a variance that is a parameter and one
  // that is a model of the data, beside a second equation in either form.
  // The standard errors are compared under each HESSIAN=.
  const Frame d = systemdata();
  struct Kind {
    std::string name, general, normalized, eqs, eqsn;
  };
  const std::string parms = "parms a0 a1 a2 b0 b1 b2 b3 s2 1 l0 l1;\n";
  const std::string y2 = "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  const std::vector<Kind> kinds = {
      {"constant", parms + "eq.e1 = y1 - (a0 + a1*x1 + a2*w);\nh.e1 = s2;\nendogenous y1;\n" + y2,
       parms + "y1 = a0 + a1*x1 + a2*w;\nh.y1 = s2;\n" + y2, "e1 y2", "y1 y2"},
      {"model", parms + "eq.e1 = y1 - (a0 + a1*x1 + a2*w);\nh.e1 = exp(l0 + l1*z2);\nendogenous y1;\n" + y2,
       parms + "y1 = a0 + a1*x1 + a2*w;\nh.y1 = exp(l0 + l1*z2);\n" + y2, "e1 y2", "y1 y2"}};
  struct Case {
    Kind kind;
    std::string opts;
    std::string name() const { return kind.name + (opts.empty() ? "" : " " + opts); }
  };
  std::vector<Case> cases;
  for (const Kind& k : kinds)
    for (const std::string o : {"", "hessian=fda", "optimizer=vexo"}) cases.push_back({k, o});
  const Method fiml = {"fiml", "FIML", false, true, true, false};
  runrow<Case>(
      "FimlOfAGeneralFormWithItsVarianceEqualsNormalized", cases,
      [&](const Case& c) {
        Found f;
        const Combo combo{fiml, c.opts};
        const Outcome a = runfit(c.kind.normalized + kShared + fitline(c.kind.eqsn, combo), d);
        const Outcome b = runfit(c.kind.general + kShared + fitline(c.kind.eqs, combo), d);
        // (the general form's one row of the residual summary holds the
        // weighted residuals, the normalized form's RESID.Y1 row)
        Same how;
        how.tol = kIterated;
        how.rsq = false;
        how.names = {{"E1", "RESID.Y1"}};
        sametables(f, a, b, "FIML", how);
        if (!f.bad.empty()) return f;
        f.near("-log L", labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
               labelled(b, "EstSummaryStats", "FIML", "Negative Log Likelihood"), kIterated);
        const auto pa = estimates(a, "FIML"), pb = estimates(b, "FIML");
        for (const auto& [n, e] : pa)
          if (pb.count(n)) f.near(n + " DF", e.df, pb.at(n).df, 0.0);
        return f;
      },
      [](const Case& c) { return c.name(); });
}

TEST(EstimationRelations, AnEquationWithoutParametersIsItsExpressionWrittenInPlace) {
  // y3 = 1 + 2*x1 - 0.5*z1 before y1's equation, y3 a variable of the data
  // and its equation without parameters: a statement of the program, so y1's
  // equation reads the value it computes (not y3's data), whichever
  // equations the FIT lists, as the expression written in y3's place gives;
  // a note names y3.  Under every method and the optimization service.
  const Frame d = systemdata();
  const std::string parms = "parms a0 a1 a2 a3 b0 b1 b2 b3;\n";
  const std::string y2 = "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  const std::string identity =
      parms + "y3 = 1 + 2*x1 - 0.5*z1;\ny1 = a0 + a1*x1 + a2*w + a3*y3;\n" + y2 + kShared;
  const std::string inplace = parms + "y1 = a0 + a1*x1 + a2*w + a3*(1 + 2*x1 - 0.5*z1);\n" + y2 + kShared;
  struct Case {
    Combo c;
    std::string list;
  };
  std::vector<Case> cases;
  for (const Combo& c : crossed({"", "optimizer=vexo"}, all))
    for (const std::string list : {"y1 y2", "y3 y1 y2"})
      if (list == "y1 y2" || c.opts.empty() || c.m.opt == "fiml") cases.push_back({c, list});
  runrow<Case>(
      "AnEquationWithoutParametersIsItsExpressionWrittenInPlace", cases,
      [&](const Case& k) {
        Found f;
        Same how;
        how.tol = tolof(k.c);
        const Outcome a = runfit(identity + fitline(k.list, k.c), d);
        const Outcome b = runfit(inplace + fitline("y1 y2", k.c), d);
        sametables(f, a, b, k.c.m.stage, how);
        if (a.err.find("The equation for Y3 depends on no parameter: the statements after it read the value it "
                       "computes, not the data of Y3.") == std::string::npos)
          f.note("no note says that Y1's equation reads Y3's computed value: " + a.err);
        return f;
      },
      [](const Case& k) { return k.c.name() + " fit " + k.list; });
}

TEST(EstimationRelations, HeteroTestOfAWeightedFitIsThatOfTheScaledModel) {
  // WEIGHT wt fits the model multiplied through by sqrt(wt) (the intercept's
  // column and, for the instrumental methods, every instrument, the constant
  // one too, scaled with it).  The Breusch-Pagan test of the weighted fit
  // tests those scaled residuals on the listed variables: the same statistic
  // as the unweighted fit of the scaled model.
  Frame d = systemdata();
  d.names.insert(d.names.end(), {"s", "y1s", "x1s", "ws", "z1s", "z2s", "z3s"});
  for (Vector& r : d.rows) {
    const double s = std::sqrt(r[d.col("wt")]);
    Vector scaled = {s};
    for (const char* v : {"y1", "x1", "w", "z1", "z2", "z3"}) scaled.push_back(s * r[d.col(v)]);
    r.insert(r.end(), scaled.begin(), scaled.end());
  }
  struct Case {
    std::string method, stage;
  };
  const std::vector<Case> cases = {{"ols", "OLS"}, {"2sls", "2SLS"}, {"it2sls", "IT2SLS"}};
  runrow<Case>(
      "HeteroTestOfAWeightedFitIsThatOfTheScaledModel", cases,
      [&](const Case& c) {
        Found f;
        const std::string test = "hetero x1 z1 / bp;\nhetero z2 z3 / bp;\n";
        const std::string fit = " / data=d " + c.method + " converge=(1e-12,1e-10);\n";
        const Outcome w = runfit("parms a0 a1 a2;\ny1 = a0 + a1*x1 + a2*w;\ninstruments x1 z1 z2 z3;\nweight wt;\n" +
                                     test + "fit y1" + fit,
                                 d);
        const Outcome s = runfit("parms a0 a1 a2;\ny1s = a0*s + a1*x1s + a2*ws;\ninstruments s x1s z1s z2s z3s / noint;\n" +
                                     test + "fit y1s" + fit,
                                 d);
        f.ran("the weighted fit", w, c.stage);
        f.ran("the scaled model", s, c.stage);
        if (!f.bad.empty()) return f;
        const e2e::Table a = tableof(w, "HeteroTest", c.stage), b = tableof(s, "HeteroTest", c.stage);
        if (a.rows.size() != 2 || b.rows.size() != 2) {
          f.note("expected two HeteroTest rows");
          return f;
        }
        for (size_t i = 0; i < 2; ++i) {
          f.near("statistic " + std::to_string(i), cellof(a, i, "Statistic"), cellof(b, i, "Statistic"), kExact);
          f.near("DF " + std::to_string(i), cellof(a, i, "DF"), cellof(b, i, "DF"), 0.0, 0.0);
        }
        return f;
      },
      [](const Case& c) { return c.method; });
}

TEST(EstimationRelations, ScalingTheDependentVariablesUnderEachBackEnd) {
  // y1 and y2 times c from 1e-12 to 1e8 under the built-in optimizer and
  // OPTIMIZER=QUEM, every method: estimates and SEs by c, SSE by c^2, t,
  // R-square and the tests as they are (Wald, LR and LM; Wald alone under
  // OPTIMIZER=QUEM, which makes no restricted refit).  A back end whose
  // stopping rule is absolute in the objective or its gradient stops at
  // once on data scaled by 1e-8 (where a least-squares objective is about
  // 1e-16 from any start) and prints other estimates with status 0.  GMM
  // and ITGMM also at 1e-60 under the built-in optimizer, where V is about
  // 1e-120 while the moments' cross-products with the derivatives are not
  // (with the Wald test alone: TEST's restricted refit at such estimates is
  // the fault listed for 1e-12).
  const Frame d = systemdata();
  std::vector<std::pair<Combo, double>> cases;
  for (const double k : {1e-12, 1e-8, 1e8})
    for (const Combo& m : crossed({"", "optimizer=quem"}, all)) cases.push_back({m, k});
  for (const Combo& m : crossed({""}, [](const Method& m) { return m.opt == "gmm" || m.opt == "itgmm"; }))
    cases.push_back({m, 1e-60});
  // GMM and ITGMM under OPTIMIZER=VEXO from 1e-17 to 1e-60, where the
  // service finds no step that improves on its start: the fit all the same
  // (below 1e-17 with the Wald test alone: TEST's restricted refit, a
  // problem with rows, is the service's alone and fails there, a known
  // fault shown at 1e-17).
  for (const double k : {1e-17, 1e-20, 1e-40, 1e-60})
    for (const Combo& m : crossed({"optimizer=vexo"}, [](const Method& m) { return m.opt == "gmm" || m.opt == "itgmm"; }))
      cases.push_back({m, k});
  runrow<std::pair<Combo, double>>(
      "ScalingTheDependentVariablesUnderEachBackEnd", cases,
      [&](const std::pair<Combo, double>& cc) {
        const auto& [c, k] = cc;
        std::map<std::string, double> factor;
        for (const char* n : {"A0", "A1", "A2", "B0", "B1", "B2", "B3"}) factor[n] = k;
        return scaledfits(c, d, d.scaled("y1", k).scaled("y2", k), factor, k * k, std::min(1.0, k),
                          c.opts.find("quem") != std::string::npos || k < 1e-50 ||
                              (c.opts.find("vexo") != std::string::npos && k < 1e-17));
      },
      [](const std::pair<Combo, double>& cc) {
        std::ostringstream k;
        k << cc.second;
        return cc.first.name() + " c=" + k.str();
      });
}

TEST(EstimationRelations, TestsUnderQuemAreThoseOfTheBuiltInOptimizer) {
  // TEST's Wald, LR and LM of one linear restriction under OPTIMIZER=QUEM
  // against the same fit under the built-in optimizer: the same estimates,
  // standard errors and statistics (the LR and LM refits reach the
  // restricted optimum as the main fit reaches its own).
  const Frame d = systemdata();
  runrow("TestsUnderQuemAreThoseOfTheBuiltInOptimizer", crossed({"optimizer=quem"}, all), [&](const Combo& c) {
    Found f;
    const std::string test = "test a2 = 0.3 / all;\n";
    Same how;
    how.tests = true;
    how.tol = kIterated;
    sametables(f, runfit(systemprogram({c.m, ""}, "", test), d), runfit(systemprogram(c, "", test), d), c.m.stage,
               how);
    return f;
  });
}

TEST(EstimationRelations, EachMethodOfAFitListIsThatMethodAlone) {
  // fit y1 y2 / a b: the tables of a and of b are those of a FIT that names
  // a alone and b alone.  One method's default (a covariance option, the
  // weights of GMM, the S of a system) must not reach another that runs in
  // the same FIT.  Every pair of the methods, with one shared lag kernel for
  // GMM and ITGMM so that their V carries lag terms too.
  const Frame d = systemdata();
  const std::string opts = "kernel=(bart,2,0)";
  std::map<std::string, Outcome> alone;
  {
    std::vector<std::future<Outcome>> runs;
    for (const Method& m : methods())
      runs.push_back(std::async(std::launch::async, [&, m] { return runfit(systemprogram({m, opts}), d); }));
    for (size_t k = 0; k < runs.size(); ++k) alone[methods()[k].opt] = runs[k].get();
  }
  struct Pair {
    Method a, b;
    std::string name() const { return a.opt + " " + b.opt; }
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < methods().size(); ++i)
    for (size_t j = i + 1; j < methods().size(); ++j) pairs.push_back({methods()[i], methods()[j]});
  runrow<Pair>(
      "EachMethodOfAFitListIsThatMethodAlone", pairs,
      [&](const Pair& p) {
        Found f;
        const Method both = {p.a.opt + " " + p.b.opt, "", true, true, true, false};
        const Outcome r = runfit(systemprogram({both, opts}), d);
        for (const Method& m : {p.a, p.b}) {
          Same how;
          how.tol = tolof({m, opts});
          how.df = true;
          Found g;
          sametables(g, alone.at(m.opt), r, m.stage, how);
          for (const std::string& b : g.bad) f.note(m.stage + ": " + b);
        }
        return f;
      },
      [](const Pair& p) { return p.name(); });
}

TEST(EstimationRelations, ScalingTheDependentVariablesUnderTheOptimizationService) {
  // y1 and y2 times c under OPTIMIZER=VEXO (1e-17, where the service's
  // first-order test, scaled by the gradient at its start only when that is
  // large, passes the start itself; 1e-60; 1e60) and under VEXO and QUEM
  // (GMM at 1e-60 under QUEM; 1e-100, where the objective is below the floor
  // of the statistics, which take the equations' variances for zero; 1e-200,
  // where it underflows; and the regressors and instruments times 1e-100
  // as well): the fit with estimates and SEs by c, SS by c^2, t, R-square
  // and the tests the same, or an ERROR with a non-zero exit, never other
  // estimates (or SEs of 0) with status 0.
  const Frame d = systemdata();
  std::vector<ScaledCase> cases;
  for (const double c : {1e-17, 1e-60, 1e60})
    for (const Combo& m : crossed({"optimizer=vexo"}, all)) cases.push_back({m, c});
  // (by Wald alone: OPTIMIZER=QUEM makes no restricted refit, and a failed
  // refit would hide the main fit)
  // (1e-200 and the scaled regressors where a stage of its own reaches the
  // final point: the iterated methods and FIML begin with one of these)
  const auto gmm = [](const Method& m) { return m.opt == "gmm" || m.opt == "itgmm"; };
  const auto own = [&](const Method& m) { return !m.iterative || gmm(m); };
  for (const Combo& m : crossed({"optimizer=quem"}, gmm)) cases.push_back({m, 1e-60, false, true});
  for (const Combo& m : crossed({"optimizer=vexo", "optimizer=quem"}, all)) {
    cases.push_back({m, 1e-100, false, true});
    if (own(m.m)) cases.push_back({m, 1e-200, false, true});
    if (own(m.m) && m.m.opt != "3sls") cases.push_back({m, 1e-100, true, true});
  }
  scaledorrefused("ScalingTheDependentVariablesUnderTheOptimizationService", d, cases);
}

TEST(EstimationRelations, FimlScalesWithTheDependentVariables) {
  // Both dependent variables times c (1e-6, 1e6), the exogenous ones as they
  // are: FIML's estimates and SEs of every parameter that multiplies an
  // exogenous term (or is an intercept) scale by c, those of a dependent
  // variable in another equation (B1 of the recursive system) stay, t values
  // stay, and -log L moves by n m log(c) (the log determinant of S by 2m
  // log(c), the Jacobian not at all).
  const Frame d = systemdata();
  const int n = int(d.rows.size()), m = 2;
  struct Model {
    std::string name, program;
    std::vector<std::string> fixed;  // parameters that do not scale
  };
  const std::vector<Model> models = {
      {"recursive",
       "parms a0 a1 a2 b0 b1 b2;\ny1 = a0 + a1*x1 + a2*z2;\ny2 = b0 + b1*y1 + b2*z1;\n", {"B1"}},
      {"simultaneous", std::string(kSystem), {}},
  };
  struct Case {
    Model model;
    double c;
    std::string opts;
  };
  std::vector<Case> cases;
  for (const Model& md : models)
    for (const double c : {1e-6, 1e6})
      for (const std::string o : {"", "hessian=fda"}) cases.push_back({md, c, o});
  const Method fiml = {"fiml", "FIML", false, true, true, false};
  runrow<Case>(
      "FimlScalesWithTheDependentVariables", cases,
      [&](const Case& k) {
        Found f;
        const Combo combo{fiml, k.opts};
        const std::string program = k.model.program + fitline("y1 y2", combo);
        const Outcome a = runfit(program, d);
        const Outcome b = runfit(program, d.scaled("y1", k.c).scaled("y2", k.c));
        f.ran("the fit", a, "FIML");
        f.ran("the scaled fit", b, "FIML");
        if (!f.bad.empty()) return f;
        const auto pa = estimates(a, "FIML"), pb = estimates(b, "FIML");
        if (pa.size() != pb.size() || pa.empty()) f.note("the fits have different parameters");
        for (const auto& [name, e] : pa) {
          if (!pb.count(name)) continue;
          const bool fixed =
              std::find(k.model.fixed.begin(), k.model.fixed.end(), name) != k.model.fixed.end();
          const double s = fixed ? 1.0 : k.c;
          f.near(name + " estimate", s * e.est, pb.at(name).est, kIterated, 1e-12 * s);
          f.near(name + " SE", s * e.se, pb.at(name).se, kIterated, 1e-12 * s);
          f.near(name + " t", e.t, pb.at(name).t, kIterated, kIterated);
        }
        const double la = labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood");
        const double lb = labelled(b, "EstSummaryStats", "FIML", "Negative Log Likelihood");
        f.near("-log L", la + n * m * std::log(k.c), lb, 1e-9, 1e-6);
        return f;
      },
      [](const Case& k) {
        return k.model.name + " c=" + e2e::number(k.c) + (k.opts.empty() ? "" : " " + k.opts);
      });
}

TEST(EstimationRelations, SubnormalDataAreFittedOrRefused) {
  // The dependent variables (or they and every regressor and instrument)
  // times c = 1e-306, 1e-310, 1e-320, where the squares of residuals and of
  // derivatives underflow: the fit is the fit of the data with every
  // estimate and SE by c (by c for an intercept and by 1 for a slope when
  // the regressors are scaled too; a ratio of two slopes by 1), or it is refused with an ERROR, a
  // non-zero exit status and a note that the objective underflowed (not the
  // iteration limit, which was not what stopped it).  Never estimates with
  // an SSE of 0 and status 0.
  const Frame d = systemdata();
  struct Model {
    std::string name, program, stage;
    std::vector<std::string> intercepts;  // scaled by c when the regressors are
    std::vector<std::string> ratios;      // never scaled
  };
  const std::string sys = kSystem;
  const std::string origin = "parms a1 a2;\ny1 = a1*x1 + a2*w;\n";
  const std::vector<Model> models = {
      {"ols", sys + "fit y1 y2 / data=d ols;\n", "OLS", {"A0", "B0"}, {}},
      {"2sls", sys + kShared + "fit y1 y2 / data=d 2sls;\n", "2SLS", {"A0", "B0"}, {}},
      {"sur", sys + "fit y1 y2 / data=d sur;\n", "SUR", {"A0", "B0"}, {}},
      {"3sls", sys + kShared + "fit y1 y2 / data=d 3sls;\n", "3SLS", {"A0", "B0"}, {}},
      {"fiml", sys + "fit y1 y2 / data=d fiml;\n", "FIML", {"A0", "B0"}, {}},
      {"ols through the origin", origin + "fit y1 / data=d;\n", "OLS", {}, {}},
      {"gmm through the origin", origin + "instruments x1 z1 z2;\nfit y1 / data=d gmm;\n", "GMM", {}, {}},
      {"nonlinear least squares", "parms a1 a2;\ny1 = a1*(x1 + a2*w);\nfit y1 / data=d;\n", "OLS", {}, {"A2"}},
      {"likelihood", origin + "like = 0.5*resid.y1*resid.y1;\nfit y1 / data=d;\n", "Likelihood", {}, {}},
  };
  struct Case {
    Model model;
    double c;
    bool regressors;
    std::string optimizer;  // "" or an OPTIMIZER= option of the FIT
    // The program with the FIT's options and the optimizer's.
    std::string program() const {
      std::string p = model.program;
      if (!optimizer.empty()) p.insert(p.rfind(';'), " " + optimizer);
      return p;
    }
  };
  std::vector<Case> cases;
  for (const Model& md : models)
    for (const double c : {1e-306, 1e-310, 1e-320})
      for (const bool r : {false, true}) cases.push_back({md, c, r, ""});
  // Each optimization service's final point, judged as the built-in
  // optimizer judges its own.
  for (const Model& md : models)
    if (md.name == "ols" || md.name == "2sls" || md.name == "gmm through the origin")
      for (const std::string o : {"optimizer=vexo", "optimizer=quem"})
        for (const bool r : {false, true}) cases.push_back({md, 1e-310, r, o});
  runrow<Case>(
      "SubnormalDataAreFittedOrRefused", cases,
      [&](const Case& k) {
        Found f;
        Frame scaled = d.scaled("y1", k.c).scaled("y2", k.c);
        if (k.regressors)
          for (const char* v : {"x1", "w", "z1", "z2", "z3"}) scaled = scaled.scaled(v, k.c);
        const Outcome b = runfit(k.program(), scaled);
        if (b.status != 0) {
          if (b.err.find("ERROR") == std::string::npos) f.note("exited " + std::to_string(b.status) + " without an ERROR");
          if (b.err.find("objective underflowed") == std::string::npos)
            f.note("refused without saying that the objective underflowed: " + b.err.substr(0, 300));
          if (b.err.find("iteration limit") != std::string::npos) f.note("refused at the iteration limit");
          return f;
        }
        const Outcome a = runfit(k.program(), d);
        f.ran("the fit", a, k.model.stage);
        f.ran("the scaled fit", b, k.model.stage);
        if (!f.bad.empty()) return f;
        const auto pa = estimates(a, k.model.stage), pb = estimates(b, k.model.stage);
        for (const auto& [name, e] : pa) {
          if (!pb.count(name)) {
            f.note(name + " missing");
            continue;
          }
          const bool intercept =
              std::find(k.model.intercepts.begin(), k.model.intercepts.end(), name) != k.model.intercepts.end();
          const bool ratio = std::find(k.model.ratios.begin(), k.model.ratios.end(), name) != k.model.ratios.end();
          const double s = ratio ? 1.0 : !k.regressors || intercept ? k.c : 1.0;
          // (a subnormal carries its digits down to 4.9e-324 only)
          const double floor = 1e-12 * s + 1e-321;
          f.near(name + " estimate", s * e.est, pb.at(name).est, kIterated, floor);
          f.near(name + " SE", s * e.se, pb.at(name).se, kIterated, floor);
        }
        const auto sa = residsummary(a, k.model.stage, "SS"), sb = residsummary(b, k.model.stage, "SS");
        for (const auto& [eq, v] : sa)
          if (sb.count(eq) && !(sb.at(eq) > 0.0)) f.note(eq + " SS " + e2e::number(sb.at(eq)) + " with status 0");
        return f;
      },
      [](const Case& k) {
        return k.model.name + " c=" + e2e::number(k.c) + (k.regressors ? " with the regressors" : "") +
               (k.optimizer.empty() ? "" : " " + k.optimizer);
      });
}

TEST(EstimationRelations, FimlVarianceEquationOfAConstantUnderARestriction) {
  // `h.y1 = s1;` under RESTRICT: the variance equation of a constant names
  // what FIML estimates anyway, so the fit is FIML without it under the same
  // restriction, and the restriction written into the model (b1 replaced by
  // a1, b3 by a2 + 0.5) gives it too: estimates, standard errors of the
  // likelihood's second derivatives and -log L, across the equations and
  // within them, with one equation or every one with such an equation.
  struct Case {
    std::string name, h, restriction, substituted;
  };
  const std::string y1 = "y1 = a0 + a1*x1 + a2*w;\n";
  const std::vector<std::pair<std::string, std::string>> hs = {
      {"one equation", "parms s1 1;\nh.y1 = s1;\nbounds s1 > 0;\n"},
      {"every equation", "parms s1 1 s2 1;\nh.y1 = s1;\nh.y2 = s2;\nbounds s1 > 0, s2 > 0;\n"}};
  const std::vector<std::array<std::string, 3>> restrictions = {
      {"a1 = b1", "restrict a1 = b1;\n", "parms a0 a1 a2 b0 b2 b3;\n" + y1 + "y2 = b0 + a1*x1 + b2*z1 + b3*w;\n"},
      {"b3 = a2 + 0.5", "restrict b3 = a2 + 0.5;\n",
       "parms a0 a1 a2 b0 b1 b2;\n" + y1 + "y2 = b0 + b1*x1 + b2*z1 + (a2 + 0.5)*w;\n"}};
  std::vector<Case> cases;
  for (const auto& [hn, h] : hs)
    for (const auto& [rn, r, s] : restrictions) cases.push_back({hn + " " + rn, h, r, s});
  const Frame d = systemdata();
  const std::string fit = "fit y1 y2 / data=d fiml converge=1e-12 covbest=fda;\n";
  runrow<Case>("FimlVarianceEquationOfAConstantUnderARestriction", cases,
               [&](const Case& c) {
                 Found f;
                 const Outcome a = runfit(varianceprogram(c.h + c.restriction, fit), d);
                 const Outcome b = runfit(varianceprogram(c.restriction, fit), d);
                 const Outcome s = runfit(c.substituted + c.h + fit, d);
                 Same how;
                 how.tol = kIterated;
                 how.fit = false;
                 how.skip = {"S1", "S2"};
                 sametables(f, a, b, "FIML", how);
                 how.skip = {};
                 sametables(f, s, a, "FIML", how);
                 if (!f.bad.empty()) return f;
                 const double la = labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood");
                 f.near("-log L without h", la, labelled(b, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
                        1e-9);
                 f.near("-log L substituted", la,
                        labelled(s, "EstSummaryStats", "FIML", "Negative Log Likelihood"), 1e-9);
                 return f;
               },
               [](const Case& c) { return c.name; });
}

TEST(EstimationRelations, FimlBoundOfAMeanAndAVarianceParameterIsItsRestrictionWhereActive) {
  // `bounds s1 <= a1;` relates y1's variance to a coefficient of its mean,
  // and holds at FIML's estimates with equality on these data: under each
  // back end the estimates satisfy it and are the built-in optimizer's fit
  // under `restrict s1 = a1;` (estimates, standard errors of the
  // likelihood's second derivatives, -log L).  The optimization service
  // estimates the mean and the variance parameters of the stages before
  // FIML in turn, each run with the bounds on its own parameters: a note
  // says that those stages do not hold the relation, and when such a stage
  // is the last method the fit ends with an error instead of estimates that
  // break the bound.
  const Frame d = systemdata();
  const std::string h = "parms s1 1;\nh.y1 = s1;\n";
  const std::string fit = "fit y1 y2 / data=d fiml converge=1e-12 covbest=fda";
  const Outcome r = runfit(varianceprogram(h + "restrict s1 = a1;\n", fit + ";\n"), d);
  runrow<std::string>("FimlBoundOfAMeanAndAVarianceParameterIsItsRestrictionWhereActive", {"", "optimizer=vexo"},
                      [&](const std::string& o) {
                        Found f;
                        const Outcome a = runfit(varianceprogram(h + "bounds s1 <= a1;\n", fit + " " + o + ";\n"), d);
                        Same how;
                        how.tol = kIterated;
                        how.fit = false;
                        sametables(f, a, r, "FIML", how);
                        if (!f.bad.empty()) return f;
                        const auto pa = estimates(a, "FIML");
                        if (!(pa.at("S1").est <= pa.at("A1").est * (1.0 + 1e-9)))
                          f.note("S1 " + e2e::number(pa.at("S1").est) + " above A1 " + e2e::number(pa.at("A1").est));
                        f.near("-log L", labelled(a, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
                               labelled(r, "EstSummaryStats", "FIML", "Negative Log Likelihood"), 1e-9);
                        const bool noted = a.err.find("holds in none of the OLS estimation's runs") != std::string::npos;
                        if (noted != !o.empty()) f.note(noted ? "a note under the built-in optimizer" : "no note");
                        if (o.empty()) return f;
                        const Outcome last =
                            runfit(varianceprogram(h + "bounds s1 <= a1;\n", "fit y1 y2 / data=d ols " + o + ";\n"), d);
                        if (last.status == 0 || last.err.find("not supported for the last method") == std::string::npos)
                          f.note("OLS as the last method exited " + std::to_string(last.status) + ": " +
                                 last.err.substr(0, 200));
                        return f;
                      },
                      [](const std::string& o) { return o.empty() ? std::string("built-in") : o; });
}

TEST(EstimationRelations, DifferencedCovarianceOfAnEstimateNearZeroIsTheAnalyticOne) {
  // y1 on a constant, x1 and z1 with y1 moved so that z1's coefficient c is
  // estimated at about 1e-10: the covariance that differences the
  // likelihood's gradient (a general likelihood, FIML with COVBEST=FDA)
  // gives the analytic standard errors of the normal linear model at its
  // maximum, s2 (X'X)^-1 with s2 = SSE / n (and 2 s2^2 / n for the
  // variance parameter), for c as for the others: a step relative to c
  // alone would fall to the rounding of the gradient.
  Frame d = systemdata();
  const Matrix x = design(d, {"x1", "z1"});
  const Vector y = d.column("y1");
  const Matrix xtxi = e2e::inverse(mul(transpose(x), x));
  const Vector b = mulv(xtxi, mulv(transpose(x), y));
  const double c = 1e-10;
  const size_t iy = d.col("y1"), iz = d.col("z1");
  for (Vector& r : d.rows) r[iy] -= (b[2] - c) * r[iz];
  double sse = 0.0;
  for (size_t t = 0; t < x.size(); ++t) {
    const double e = d.rows[t][iy] - (b[0] + b[1] * x[t][1] + c * x[t][2]);
    sse += e * e;
  }
  const double n = double(x.size()), s2 = sse / n;
  struct Case {
    std::string name, program, stage;
  };
  const std::string mean = "y1 = a0 + a1*x1 + c*z1;\n";
  const std::vector<Case> cases = {
      {"general likelihood",
       "parms a0 a1 c s2 1;\n" + mean + "bounds s2 > 0;\n"
       "like = 0.5*log(6.283185307179586*s2) + 0.5*resid.y1*resid.y1/s2;\nfit y1 / data=d converge=1e-12;\n",
       "Likelihood"},
      {"fiml covbest=fda", "parms a0 a1 c;\n" + mean + "fit y1 / data=d fiml converge=1e-12 covbest=fda;\n", "FIML"}};
  runrow<Case>("DifferencedCovarianceOfAnEstimateNearZeroIsTheAnalyticOne", cases,
               [&](const Case& k) {
                 Found f;
                 const Outcome r = runfit(k.program, d);
                 f.ran("the fit", r, k.stage);
                 if (!f.bad.empty()) return f;
                 const auto p = estimates(r, k.stage);
                 const char* names[] = {"A0", "A1", "C"};
                 for (int j = 0; j < 3; ++j) {
                   if (!p.count(names[j])) {
                     f.note(std::string("no row ") + names[j]);
                     continue;
                   }
                   f.near(std::string(names[j]) + " standard error", p.at(names[j]).se,
                          std::sqrt(s2 * xtxi[size_t(j)][size_t(j)]), kIterated);
                 }
                 if (p.count("C") && !(std::fabs(p.at("C").est) < 1e-5)) f.note("C is not near 0");
                 if (p.count("S2")) f.near("S2 standard error", p.at("S2").se, std::sqrt(2.0 / n) * s2, kIterated);
                 return f;
               },
               [](const Case& k) { return k.name; });
}

TEST(EstimationRelations, FimlOfASystemWithAnIdentityNamedOrNot) {
  // s = y1 + y2 is an identity (no parameters) that y1's equation reads, so
  // the system is simultaneous through it: FIML's Jacobian of y1 and y2
  // carries a2 through s.  Naming s in the FIT list, first or last, with or
  // without a VAR statement of the equations' variables, fits the same
  // system: s is a statement of the program, no equation of its own and no
  // endogenous variable (and, not a variable of the data, no note names it).
  // Under each back end.
  const Frame d = systemdata();
  const std::string model =
      "parms a0 a1 a2 b0 b1 b2 b3;\ns = y1 + y2;\ny1 = a0 + a1*x1 + a2*s;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n" +
      std::string(kShared);
  struct Case {
    std::string opts, var, list;
    std::string name() const {
      return (opts.empty() ? "built-in" : opts) + (var.empty() ? "" : " var") + " fit " + list;
    }
  };
  std::vector<Case> cases;
  for (const std::string o : {"", "optimizer=vexo"})
    for (const std::string var : {"", "var y1 y2;\n"})
      for (const std::string list : {"s y1 y2", "y1 y2 s"}) cases.push_back({o, var, list});
  const Method fiml = {"fiml", "FIML", false, true, true, false};
  runrow<Case>(
      "FimlOfASystemWithAnIdentityNamedOrNot", cases,
      [&](const Case& k) {
        Found f;
        Same how;
        how.tol = kIterated;
        how.df = true;
        const Combo c{fiml, k.opts};
        const Outcome named = runfit(k.var + model + fitline(k.list, c), d);
        const Outcome unnamed = runfit(k.var + model + fitline("y1 y2", c), d);
        sametables(f, named, unnamed, "FIML", how);
        if (!f.bad.empty()) return f;
        f.near("-log L", labelled(named, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
               labelled(unnamed, "EstSummaryStats", "FIML", "Negative Log Likelihood"), 1e-9);
        return f;
      },
      [](const Case& k) { return k.name(); });
}

TEST(EstimationRelations, FimlVarianceEquationUnderABoundARestrictionOrSubstituted) {
  // FIML with a variance equation, y1's coefficient of z1 held at 1 by an
  // active bound, by the equality restriction or written into the model, or
  // left free from other starting values: the same estimates and standard
  // errors under the default covariance and each HESSIAN=.  The covariance
  // is the inverse of the likelihood's second derivatives formed at the
  // estimates (central differences of its gradient), a function of the
  // estimates alone, so the way the iterations reached them does not show.
  // (The matrix the iterations keep is not: its secant updates or
  // one-sided differences belong to the point before the last step and to
  // the path there, and moved the standard errors by 1e-4 relative.)
  // The second derivatives are central differences with a step h of 6e-6
  // of each parameter's scale: their truncation error is of the order of
  // h^2 and their rounding error of 1e-16 / h, both about 1e-11 relative,
  // far below the estimates' own kIterated.
  const Frame d = systemdata();
  const std::string h = "h.y1 = exp(l0 + l1*z2);\n";
  const std::string y2 = "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n";
  const std::string free = "parms a0 a1 a2 a3 b0 b1 b2 b3 l0 l1;\ny1 = a0 + a1*x1 + a2*w + a3*z1;\n";
  const std::string written = "parms a0 a1 a2 b0 b1 b2 b3 l0 l1;\ny1 = a0 + a1*x1 + a2*w + 1*z1;\n";
  const std::string startedat =
      "parms a0 0.5 a1 1 a2 1 b0 0.5 b1 0.2 b2 0.5 b3 0.5 l0 0.3 l1 -0.2;\ny1 = a0 + a1*x1 + a2*w + 1*z1;\n";
  struct Case {
    std::string eqs, opts;
    std::string name() const { return "fit " + eqs + (opts.empty() ? "" : " " + opts); }
  };
  std::vector<Case> cases;
  for (const std::string eqs : {"y1", "y1 y2"})
    for (const std::string o : {"", "hessian=fda", "hessian=cross"}) cases.push_back({eqs, o});
  runrow<Case>(
      "FimlVarianceEquationUnderABoundARestrictionOrSubstituted", cases,
      [&](const Case& k) {
        Found f;
        const std::string fit = "fit " + k.eqs + " / data=d fiml converge=1e-12 " + k.opts + ";\n";
        const std::string system = k.eqs == "y1" ? "" : y2;
        const Outcome restricted = runfit(free + system + h + "restrict a3 = 1;\n" + fit, d);
        const Outcome bounded = runfit(free + system + h + "bounds a3 >= 1;\n" + fit, d);
        const Outcome substituted = runfit(written + system + h + fit, d);
        const Outcome started = runfit(startedat + system + h + fit, d);
        Same how;
        how.tol = kIterated;
        how.df = true;
        sametables(f, bounded, restricted, "FIML", how);
        how.skip = {"A3"};
        sametables(f, restricted, substituted, "FIML", how);
        how.skip = {};
        sametables(f, started, substituted, "FIML", how);
        if (f.bad.empty() && !(estimates(bounded, "FIML").at("A3").est == 1.0)) f.note("the bound is not active");
        return f;
      },
      [](const Case& k) { return k.name(); });
}

TEST(EstimationRelations, FimlDifferenceHessianIteratesToAnEstimateNearZero) {
  // y1's coefficient c of z2 moved to about 1e-10 at FIML's estimates (y1
  // less (c^ - 1e-10) z2, which shifts c^ alone): the iterations under
  // HESSIAN=FDA, whose one-sided differences of the gradient step each
  // parameter relative to its size, converge as under the default
  // HESSIAN=GLS, to the same estimates, standard errors (COVBEST=FDA both)
  // and -log L; c^ itself within 1e-5 of its standard error.  A step
  // relative to c alone, 1e-19, is below the rounding of the gradient.
  Frame d = systemdata();
  const std::string model = "parms a0 a1 a2 c b0 b1 b2 b3;\ny1 = a0 + a1*x1 + a2*w + c*z2;\n"
                            "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n" + std::string(kShared);
  const Outcome first = runfit(model + "fit y1 y2 / data=d fiml converge=1e-12 outest=e;\n", d);
  ASSERT_EQ(first.status, 0) << first.err;
  const Vector ce = e2e::readcsv(first.file("e.csv"))["C"];
  ASSERT_EQ(ce.size(), 1u);
  std::vector<std::pair<std::string, Frame>> cases;
  for (const double c : {1e-10, -1e-8}) {
    Frame moved = d;
    const size_t iy = d.col("y1"), iz = d.col("z2");
    for (Vector& r : moved.rows) r[iy] -= (ce[0] - c) * r[iz];
    cases.push_back({"c=" + e2e::number(c), moved});
  }
  runrow<std::pair<std::string, Frame>>(
      "FimlDifferenceHessianIteratesToAnEstimateNearZero", cases,
      [&](const std::pair<std::string, Frame>& k) {
        Found f;
        const Outcome fda = runfit(model + "fit y1 y2 / data=d fiml converge=1e-12 hessian=fda;\n", k.second);
        const Outcome gls = runfit(model + "fit y1 y2 / data=d fiml converge=1e-12 covbest=fda;\n", k.second);
        Same how;
        how.tol = kIterated;
        how.skip = {"C"};
        sametables(f, fda, gls, "FIML", how);
        if (!f.bad.empty()) return f;
        const auto pf = estimates(fda, "FIML"), pg = estimates(gls, "FIML");
        f.near("C estimate", pf.at("C").est, pg.at("C").est, 0.0, kIterated * pg.at("C").se);
        f.near("C standard error", pf.at("C").se, pg.at("C").se, kIterated);
        f.near("-log L", labelled(fda, "EstSummaryStats", "FIML", "Negative Log Likelihood"),
               labelled(gls, "EstSummaryStats", "FIML", "Negative Log Likelihood"), 1e-9);
        return f;
      },
      [](const std::pair<std::string, Frame>& k) { return k.first; });
}

TEST(EstimationRelations, ConvergenceMeasuresDoNotDependOnTheScaleOfTheData) {
  // y1 and y2 times 1e-60 (and 1e8), the regressors as they are, and the
  // starting values with them: every parameter scales by c, the steps with
  // it, and the largest relative
  // change of the last and of the next step is the same number naming the
  // same parameter (a relative change measured against a fixed offset
  // prints 0 for parameters of 1e-60).  Iterative methods under the
  // built-in optimizer at the default CONVERGE=, whose last steps are not
  // at the rounding of the data.
  const Frame d = systemdata();
  std::vector<std::pair<Combo, double>> cases;
  for (const double k : {1e-60, 1e8})
    for (const Combo& m : crossed({""}, [](const Method& m) { return m.iterative && m.opt != "fiml"; }))
      cases.push_back({m, k});
  runrow<std::pair<Combo, double>>(
      "ConvergenceMeasuresDoNotDependOnTheScaleOfTheData", cases,
      [&](const std::pair<Combo, double>& cc) {
        const auto& [c, k] = cc;
        Found f;
        // The starting values scale with the data, so that both fits take
        // the same path.
        auto program = [&](double scale) {
          std::string parms = "parms";
          for (const char* n : {"a0", "a1", "a2", "b0", "b1", "b2", "b3"}) parms += std::string(" ") + n + " " + e2e::number(0.5 * scale);
          return parms + ";\n" + (std::string(kSystem).substr(std::string(kSystem).find('\n') + 1)) + kShared +
                 "fit y1 y2 / data=d " + c.m.opt + " maxiter=1000;\n";
        };
        const Outcome a = runfit(program(1.0), d), b = runfit(program(k), d.scaled("y1", k).scaled("y2", k));
        f.ran("the fit", a, c.m.stage);
        f.ran("the scaled fit", b, c.m.stage);
        if (!f.bad.empty()) return f;
        const e2e::Table ta = tableof(a, "ConvCrit", c.m.stage), tb = tableof(b, "ConvCrit", c.m.stage);
        int compared = 0;
        for (size_t i = 0; i < ta.rows.size() && i < tb.rows.size(); ++i) {
          const std::string la = textof(ta, i, "Label"), lb = textof(tb, i, "Label");
          if (la.rfind("Largest Relative Change", 0) != 0) continue;
          ++compared;
          const double va = cellof(ta, i, "Value"), vb = cellof(tb, i, "Value");
          f.near(la, va, vb, 1e-4, 1e-9);
          if (va > 1e-9 && la != lb) f.note("\"" + la + "\" against \"" + lb + "\"");
        }
        if (compared != 2) f.note("not two relative-change rows");
        return f;
      },
      [](const std::pair<Combo, double>& cc) { return cc.first.name() + " c=" + e2e::number(cc.second); });
}

TEST(EstimationRelations, TheMultipliersStandardErrorDoesNotVanishWithTheMultiplier) {
  // restrict a1 - b1 = r with r the difference of the unrestricted fit's own
  // estimates, which the restricted fit then meets with a multiplier of
  // about 0, and with r moved by 1e-6: the multiplier moves by about 1e-6
  // times its standard error's inverse, and its standard error, which does
  // not depend on the multiplier, by as little.  Every method but GMM (whose
  // restricted fit weighs its moments by V at the restricted first-stage
  // estimates, and so does not stop at the unrestricted estimates), under
  // the built-in optimizer and the optimization service.
  const Frame d = systemdata();
  runrow("TheMultipliersStandardErrorDoesNotVanishWithTheMultiplier",
         crossed({"", "optimizer=vexo"}, [](const Method& m) { return m.opt != "gmm"; }), [&](const Combo& c) {
           Found f;
           const Outcome u = runfit(systemprogram(c), d);
           f.ran("the unrestricted fit", u, c.m.stage);
           if (!f.bad.empty()) return f;
           const auto pu = estimates(u, c.m.stage);
           const double r = pu.at("A1").est - pu.at("B1").est;
           std::vector<Estimate> rows;
           for (const double shift : {0.0, 1e-6}) {
             const Outcome o =
                 runfit(systemprogram(c, "", "restrict a1 - b1 = " + e2e::number(r + shift) + ";\n"), d);
             f.ran("the restricted fit", o, c.m.stage);
             if (!f.bad.empty()) return f;
             const auto p = estimates(o, c.m.stage);
             if (!p.count("_RESTRICT1")) {
               f.note("no _RESTRICT1 row");
               return f;
             }
             rows.push_back(p.at("_RESTRICT1"));
           }
           if (!(std::fabs(rows[0].est) <= 1e-3 * rows[0].se)) f.note("the multiplier is not about 0");
           if (!(rows[0].se > 0.0)) f.note("the standard error of a multiplier of about 0 is " + e2e::number(rows[0].se));
           f.near("the multiplier's standard error", rows[0].se, rows[1].se, 1e-4);
           return f;
         });
}

// A fit of a state that the data give at every row of its series: the first
// row of each series gives the initial value and is no observation, so the
// fit is least squares over the intervals.  For dert.c = -k*c the state at
// the end of an interval of length h started at the data value c0 is
// c0*exp(-k*h): Gauss-Newton on those residuals here gives k, its standard
// error sqrt(SS/(n-1) / sum J^2) and the n - 1 degrees of freedom, n the
// number of intervals.  One series, several series (TIME starts again), and
// several series under BY (each group its own least squares).
TEST(EstimationRelations, AnOdeFitIsLeastSquaresOverTheIntervals) {
  struct Case {
    std::string name;
    int series;
    bool by;
  };
  struct LeastSquares {
    double k = 0.5, se = NAN, ss = 0, n = 0;
  };
  // rows (g, time, c) of one or more series, TIME starting again in each
  const auto lsq = [](const std::vector<Vector>& rows) {
    LeastSquares ls;
    double jj = 0;
    for (int it = 0; it < 200; ++it) {
      double jr = 0;
      jj = ls.ss = ls.n = 0;
      for (size_t i = 1; i < rows.size(); ++i) {
        const double h = rows[i][1] - rows[i - 1][1];
        if (!(h > 0)) continue;
        const double e = std::exp(-ls.k * h), r = rows[i][2] - rows[i - 1][2] * e, j = -h * rows[i - 1][2] * e;
        jr += j * r;
        jj += j * j;
        ls.ss += r * r;
        ls.n += 1;
      }
      const double step = jr / jj;
      ls.k += step;
      if (std::fabs(step) < 1e-15 * std::fabs(ls.k)) break;
    }
    ls.se = std::sqrt(ls.ss / (ls.n - 1) / jj);
    return ls;
  };
  const std::vector<Case> cases = {{"one series", 1, false}, {"four series", 4, false}, {"four series by", 4, true}};
  runrow<Case>("AnOdeFitIsLeastSquaresOverTheIntervals", cases,
               [&](const Case& k) {
                 Found f;
                 Frame d;
                 d.names = {"g", "time", "c"};
                 for (int s = 0; s < k.series; ++s) {
                   double t = 0.1 * s, c = 2.0 + s;
                   for (int j = 0; j < 6; ++j) {
                     if (j > 0) {
                       const double h = 0.3 + 0.1 * ((7 * j + 3 * s) % 5);
                       t += h;
                       c *= std::exp(-0.4 * h) * (1 + 0.05 * std::sin(3.1 * j + s));
                     }
                     d.rows.push_back({double(s + 1), t, c});
                   }
                 }
                 const Outcome r = runfit(std::string("parms k 0.5;\ndert.c = -k*c;\n") + (k.by ? "by g;\n" : "") +
                                              "fit c / data=d converge=1e-8;\n",
                                          d);
                 f.ran("the fit", r, "OLS");
                 for (int g = 0; g < (k.by ? k.series : 1) && f.bad.empty(); ++g) {
                   std::vector<Vector> rows;
                   for (const Vector& row : d.rows)
                     if (!k.by || row[0] == g + 1) rows.push_back(row);
                   const LeastSquares ls = lsq(rows);
                   const std::string in = k.by ? " in group " + std::to_string(g + 1) : "";
                   const auto p = estimates(r, "OLS", "ParameterEstimates", g);
                   if (!p.count("K")) {
                     f.note("no estimate of K" + in);
                     continue;
                   }
                   f.near("K" + in, p.at("K").est, ls.k, 1e-7);
                   f.near("SE of K" + in, p.at("K").se, ls.se, 1e-6);
                   f.near("DF of K" + in, p.at("K").df, ls.n - 1, 0.0, 0.0);
                   f.near("error DF" + in, residsummary(r, "OLS", "ErrorDF", g)["C"], ls.n - 1, 0.0, 0.0);
                   f.near("SS" + in, residsummary(r, "OLS", "SS", g)["C"], ls.ss, 1e-7);
                   f.near("observations used" + in, labelled(r, "EstSummaryStats", "OLS", "Observations Used", g), ls.n,
                          0.0, 0.0);
                 }
                 return f;
               },
               [](const Case& k) { return k.name; });
}

// ---- rows: random effects with WEIGHT and MISSING=PAIRWISE ----------------------------

// The panel of 12 subjects with a second dependent variable y2 (the same
// subject effect, its own error) and an integer weight w of 1 to 3.
Frame twopanel() {
  e2e::Stream s{2718};
  Frame f = paneldata();
  f.names.push_back("y2");
  f.names.push_back("w");
  for (size_t t = 0; t < f.rows.size(); ++t) {
    Vector& r = f.rows[t];
    const double u = r[3] - 1.0 - 0.5 * r[2];  // the effect and y's error
    r.push_back(-1.0 + 0.9 * r[2] + u + 0.4 * s.normal());
    r.push_back(double(1 + (t * 7) % 3));
  }
  return f;
}

TEST(EstimationRelations, RandomEffectsWeightScalesTheResidualVariance) {
  // WEIGHT w in a random-effects fit scales each row's residual variance to
  // s2e/w, as the other likelihoods take a weight (not w copies of the
  // row): the weighted fit is the unweighted fit of h.y = s2e/w, its
  // estimates, standard errors and -log L, under the Laplace rule and
  // three-node quadrature.
  const Frame d = twopanel();
  const std::string head = "parms a 1 b 0.5 s2e 0.3 s2u 0.5;\ny = a + b*x + u;\n";
  runrow<std::string>(
      "RandomEffectsWeightScalesTheResidualVariance", {"nquad=1", "nquad=3"},
      [&](const std::string& o) {
        Found f;
        const std::string tail = "random u ~ normal(s2u) / subject=id " + o + ";\n" + fitof("y", "");
        const Outcome weighted = runfit(head + "h.y = s2e;\nweight w;\n" + tail, d);
        const Outcome scaled = runfit(head + "h.y = s2e / w;\n" + tail, d);
        Same how;
        how.tol = kIterated;
        how.fit = false;  // the weighted sums of squares are another statistic
        sametables(f, weighted, scaled, "Random Effects", how);
        if (!f.bad.empty()) return f;
        f.near("-log L", labelled(weighted, "EstSummaryStats", "Random Effects", "Negative Log Likelihood"),
               labelled(scaled, "EstSummaryStats", "Random Effects", "Negative Log Likelihood"), kIterated);
        return f;
      },
      [](const std::string& o) { return o; });
}

TEST(EstimationRelations, RandomEffectsUnderPairwiseAreTheCompleteRowsFit) {
  // A subject's likelihood integrates its complete rows: under
  // MISSING=PAIRWISE a random-effects fit says that it counts no missing
  // values by equation and is the fit of the rows complete in both
  // equations: estimates, standard errors, DF, -log L and the counts of
  // its summary (no pairwise counts beside listwise estimates).
  Frame d = twopanel();
  std::vector<size_t> gaps;
  for (size_t t : {2, 9, 17, 31, 44}) {
    d.rows[t][d.col("y")] = NAN;
    gaps.push_back(t);
  }
  for (size_t t : {5, 23, 38, 51}) {
    d.rows[t][d.col("y2")] = NAN;
    gaps.push_back(t);
  }
  const std::string program = "parms a1 1 b1 0.5 a2 -1 b2 1 s1 0.3 s2 0.3 s2u 0.5;\n"
                              "y = a1 + b1*x + u;\ny2 = a2 + b2*x + u;\nh.y = s1;\nh.y2 = s2;\n"
                              "random u ~ normal(s2u) / subject=id;\n";
  runrow<std::string>(
      "RandomEffectsUnderPairwiseAreTheCompleteRowsFit", {"", "nquad=3"},
      [&](const std::string& o) {
        Found f;
        std::string p = program;
        if (!o.empty()) p.replace(p.find("subject=id"), 10, "subject=id " + o);
        const Outcome pairwise = runfit(p + fitof("y y2", "missing=pairwise"), d);
        const Outcome complete = runfit(p + fitof("y y2", ""), d.without(gaps));
        Same how;
        how.tol = kIterated;
        how.df = true;
        sametables(f, pairwise, complete, "Random Effects", how);
        if (!f.bad.empty()) return f;
        if ((pairwise.out + pairwise.err).find("no longer counted equation by equation") == std::string::npos)
          f.note("no note that missing values are not counted by equation");
        for (const std::string label : {"Negative Log Likelihood", "Objective per Observation"})
          f.near(label, labelled(pairwise, "EstSummaryStats", "Random Effects", label),
                 labelled(complete, "EstSummaryStats", "Random Effects", label), kIterated);
        const e2e::Table a = tableof(pairwise, "EstSummaryStats", "Random Effects"),
                         b = tableof(complete, "EstSummaryStats", "Random Effects");
        if (a.rows.empty() || a.rows.size() != b.rows.size()) f.note("the summaries differ in their rows");
        for (size_t i = 0; i < a.rows.size() && i < b.rows.size(); ++i)
          if (textof(a, i, "Label") == "Observations Missing")
            f.near("Observations Missing", cellof(a, i, "Value"), double(gaps.size()), 0.0);
          else
            f.near(textof(a, i, "Label"), cellof(a, i, "Value"), cellof(b, i, "Value"), kIterated);
        return f;
      },
      [](const std::string& o) { return o.empty() ? "nquad=1" : o; });
}

}  // namespace relest
