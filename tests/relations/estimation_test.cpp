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
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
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

// A small nonlinear model: y4 = 1 + 2 exp(0.5 x1) + e.
Frame nonlineardata() {
  e2e::Stream s{4242};
  Frame f;
  f.names = {"x1", "y4"};
  for (int t = 0; t < 30; ++t) {
    const double x1 = 2.0 * s.uniform();
    f.rows.push_back({x1, 1.0 + 2.0 * std::exp(0.5 * x1) + 0.3 * s.normal()});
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
  double est = NAN, se = NAN, t = NAN;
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
    m[textof(t, i, "Parameter")] = {cellof(t, i, "Estimate"), cellof(t, i, "StdErr"), cellof(t, i, "tValue")};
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
  std::map<std::string, std::string> names;        // a parameter or equation of b -> of a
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
  }
  if (how.fit) {
    for (const std::string col : {"SS", "RSquare"}) {
      if (col == "RSquare" && !how.rsq) continue;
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
      f.near("test statistic " + std::to_string(k), ta[k], tb[k], how.tol);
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
    // filled below as the table finds them
};

bool known(const std::string& row, const std::string& combo) {
  for (const KnownFault& k : kEstimationFaults)
    if (row == k.row && (combo == k.combo || std::string(k.combo) == "*")) return true;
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
  runrow("FitListOrder", withhccme(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d,
                    std::string(kSystem) + kShared + fitline("y2 y1", c), d, {});
  });
}

TEST(EstimationRelations, EquationsAndParmsReordered) {
  // Equations and PARMS in another order, under each optimizer back end.
  const Frame d = systemdata();
  const std::string other = "parms b3 b2 b1 b0 a2 a1 a0;\ny2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
                            "y1 = a0 + a1*x1 + a2*w;\n" + std::string(kShared);
  runrow("EquationsAndParmsReordered", crossed({"", "optimizer=vexo"}, all), [&](const Combo& c) {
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
  runrow("RowsPermuted", withhccme(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, systemprogram(c), d.reversed(), {});
  });
}

TEST(EstimationRelations, PerEquationInstrumentsEqualShared) {
  // A per-equation instrument list naming the shared instruments.
  const Frame d = systemdata();
  const std::string own = std::string(kSystem) + "instruments (y1, x1 z1 z2 z3) (y2, x1 z1 z2 z3);\n";
  runrow("PerEquationInstrumentsEqualShared", withhccme([](const Method& m) { return m.iv; }), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, own + fitline("y1 y2", c), d, {});
  });
}

TEST(EstimationRelations, ExogenousImpliesInstruments) {
  // ENDOGENOUS/EXOGENOUS declarations without INSTRUMENTS: the exogenous
  // variables (with the constant) are the instruments.
  const Frame d = systemdata();
  const std::string declared = std::string(kSystem) + "endogenous w;\nexogenous x1 z1 z2 z3;\n";
  runrow("ExogenousImpliesInstruments", crossed({""}, [](const Method& m) { return m.iv; }), [&](const Combo& c) {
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
  runrow("GeneralFormEqualsNormalized", withhccme(all), [&](const Combo& c) {
    return samefits(c, systemprogram(c), d, general + fitline("e1 e2", c), d, how);
  });
}


// ---- rows: restrictions ----------------------------------------------------------

// The optimizer back ends and inverses a restriction meets.  OPTIMIZER=QUEM
// refuses restrictions, so it has no column here.
const std::vector<std::string> kConstrainedBackEnds = {"", "optimizer=vexo", "optimizer=vexo activeset", "ginv=g2",
                                                      "optimizer=vexo ginv=g2"};

TEST(EstimationRelations, RestrictionEqualsSubstitution) {
  // restrict a1 = b1 against a1 written into the second equation: the same
  // estimates, standard errors and TEST statistics (Wald, LR, LM).
  const Frame d = systemdata();
  const std::string test = "test a2 = 1 / all;\n";
  const std::string substituted =
      "parms a0 a1 a2 b0 b2 b3;\ny1 = a0 + a1*x1 + a2*w;\ny2 = b0 + a1*x1 + b2*z1 + b3*w;\n" + std::string(kShared) +
      test;
  Same how;
  how.tests = true;
  how.skip = {"B1"};
  runrow("RestrictionEqualsSubstitution", crossed(kConstrainedBackEnds, all), [&](const Combo& c) {
    return samefits(c, systemprogram(c, "", "restrict a1 = b1;\n" + test), d, substituted + fitline("y1 y2", c), d,
                    how);
  });
}

TEST(EstimationRelations, ActiveBoundEqualsEquality) {
  // A bound that binds (every method puts a2 well above 0.3 unbounded)
  // against the equality restriction at the bound: the same fit and tests.
  const Frame d = systemdata();
  const std::string test = "test a1 = 0.5 / all;\n";
  Same how;
  how.tests = true;
  runrow("ActiveBoundEqualsEquality", crossed(kConstrainedBackEnds, all), [&](const Combo& c) {
    return samefits(c, systemprogram(c, "", "bounds a2 <= 0.3;\n" + test), d,
                    systemprogram(c, "", "restrict a2 = 0.3;\n" + test), d, how);
  });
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
  runrow("MissingValueEqualsRowDeleted", withhccme(all), [&](const Combo& c) {
    const bool readsz2 = c.m.iv || c.m.opt == "fiml";
    return samefits(c, systemprogram(c), holes, systemprogram(c), d.without(readsz2 ? std::vector<size_t>{9, 17}
                                                                                     : std::vector<size_t>{9}),
                    {});
  });
}

TEST(EstimationRelations, PairwiseEqualsEquationAlone) {
  // MISSING=PAIRWISE with y2 missing in row 9: each equation is fitted on
  // its own rows, so the single-equation methods give each equation's fit
  // alone (y1 on every row, y2 without row 9).  The system methods weight
  // the equations by one another, so they have no such relation.
  const Frame d = systemdata();
  const Frame holes = d.with("y2", 9, NAN);
  runrow("PairwiseEqualsEquationAlone",
         withhccme([](const Method& m) { return !m.system; }), [&](const Combo& c) {
           Found f;
           const Outcome both = runfit(systemprogram(c, "missing=pairwise"), holes);
           const Outcome y1 = runfit(std::string(kSystem) + kShared + fitline("y1", c), d);
           const Outcome y2 = runfit(std::string(kSystem) + kShared + fitline("y2", c), d.without({9}));
           Same how;
           how.tol = tolof(c);
           how.skip = {"B0", "B1", "B2", "B3"};
           sametables(f, both, y1, c.m.stage, how);
           how.skip = {"A0", "A1", "A2"};
           sametables(f, both, y2, c.m.stage, how);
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
}

TEST(EstimationRelations, ByGroupsEqualSeparateRuns) {
  // BY g against a run on each group's rows.
  const Frame d = systemdata();
  runrow("ByGroupsEqualSeparateRuns", withhccme(all), [&](const Combo& c) {
    Found f;
    const Outcome by = runfit(systemprogram(c, "", "by g;\n"), d);
    for (int g = 1; g <= 2; ++g) {
      Same how;
      how.tol = tolof(c);
      sametables(f, by, runfit(systemprogram(c), d.where("g", g)), c.m.stage, how, "", g - 1, 0);
    }
    return f;
  });
}

}  // namespace relest
