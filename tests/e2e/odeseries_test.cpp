// Series of differential equations in a SOLVE and a FIT: a state's later data
// value starts the state again at that row, BY groups and replications each
// start their series from the same integrator state whatever ran before them
// (on whichever thread), and n-step-ahead solutions integrate each start's
// states from the series' first row.  Checked against the closed form of the
// decay dc/dt = -k c, against separate runs of each group, and against one
// thread count and the plain solve.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;
using Vec = std::vector<double>;

// The rows of a CSV file as maps from column name to cell text.
std::vector<std::map<std::string, std::string>> rowsof(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::map<std::string, std::string>> rows;
  if (!std::getline(in, line)) return rows;
  const std::vector<std::string> header = e2e::split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    std::map<std::string, std::string>& row = rows.emplace_back();
    for (size_t j = 0; j < header.size() && j < cells.size(); ++j) row[header[j]] = cells[j];
  }
  return rows;
}

// A value of C in the data at TIME 1.5 restarts C there: SOLVE prints the
// data's 5 at 1.5 and continues 5 exp(-k (t - 1.5)); before it the state is
// 10 exp(-k t).
double restarted(double k, double t) { return t < 1.5 ? 10.0 * std::exp(-k * t) : 5.0 * std::exp(-k * (t - 1.5)); }

TEST(OdeSeries, ALaterDataValueRestartsTheStateAtItsRow) {
  const Vec times{0, 0.5, 1, 1.5, 2.5, 3};
  Workspace ws;
  ws.write("m.csv", "time,c\n0,10\n0.5,.\n1,.\n1.5,5\n2.5,.\n3,.\n");
  ws.write("p.mdl", "parms k 0.3;\nid time;\ndert.c = -k*c;\nsolve c / simulate data=m out=ms;\n");
  const Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = rowsof(e2e::readfile(ws.dir / "ms.csv"));
  ASSERT_EQ(rows.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE("TIME " + rows[i].at("time"));
    EXPECT_EQ(std::stod(rows[i].at("time")), times[i]);
    const double want = restarted(0.3, times[i]);
    EXPECT_NEAR(std::stod(rows[i].at("C")), want, 1e-7 * want);
  }
  // not the path that ignores the data's value (4.72367 at 2.5)
  EXPECT_NEAR(std::stod(rows[4].at("C")), 5.0 * std::exp(-0.3), 1e-7);
}

// The FIT of the same rule: the data's 5 at TIME 1.5 starts the next
// interval as in the solve, but the row itself predicts the integrated
// 10 exp(-1.5 k), which its residual measures against the data (a row that
// predicted its own data value would fit nothing there); its estimate is the
// least-squares one of that closed form over the five rows after the first.
double fitted(double k, double t) { return t <= 1.5 ? 10.0 * std::exp(-k * t) : 5.0 * std::exp(-k * (t - 1.5)); }

TEST(OdeSeries, AFitPredictsTheIntegratedValueAtARestart) {
  const Vec t{0, 0.5, 1, 1.5, 2.5, 3}, y{9.8, 8.7, 7.3, 6.2, 3.9, 3.1};
  Workspace ws;
  ws.write("f.csv", "time,c,y\n0,10,9.8\n0.5,,8.7\n1,,7.3\n1.5,5,6.2\n2.5,,3.9\n3,,3.1\n");
  ws.write("p.mdl", "parms k 0.3;\nid time;\ndert.c = -k*c;\ny = c;\nfit y / data=f converge=1e-8 out=fo outpredict;\n");
  const Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  // Gauss-Newton on the closed form over the five rows that depend on k
  double k = 0.3;
  for (int it = 0; it < 50; ++it) {
    double jj = 0.0, jr = 0.0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == 0.0) continue;
      const double f = fitted(k, t[i]);
      const double d = -(t[i] <= 1.5 ? t[i] : t[i] - 1.5) * f;
      jj += d * d;
      jr += d * (y[i] - f);
    }
    k += jr / jj;
  }
  const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(est.rows.size(), 1u) << r.out;
  EXPECT_NEAR(est.at(0, "Estimate"), k, 1e-6 * k);
  size_t seen = 0;
  for (const auto& row : rowsof(e2e::readfile(ws.dir / "fo.csv"))) {
    if (row.at("_TYPE_") != "PREDICT") continue;
    const double time = std::stod(row.at("time"));
    SCOPED_TRACE("TIME " + row.at("time"));
    EXPECT_NEAR(std::stod(row.at("Y")), fitted(k, time), 1e-6);
    ++seen;
  }
  EXPECT_EQ(seen, t.size());
}

// A state's first row holds its value there, which no parameter moves: that
// row only starts the series and is no observation of the state's equation
// (its residual, 0 by construction, is written missing).  A fit needs an
// interval with data for each parameter and one more, and refuses one with
// fewer as a fit with too few observations (exit 7, no "Converged").  With
// two intervals the decay's k is the least-squares one: x = exp(-k)
// minimizes (0.6 - x)^2 + (0.35 - 0.6 x)^2, so x = 0.81 / 1.36.
TEST(OdeSeries, AFitNeedsDataBeyondTheStatesFirstRow) {
  struct Case {
    const char* data;
    int status;
    int used;  // observations, when it refuses
    double k;  // the estimate, when it fits
  };
  const Case cases[] = {{"time,c\n0,1\n1,.\n2,.\n", 7, 0, 0.0},
                        {"time,c\n0,1\n", 7, 0, 0.0},
                        {"time,c\n0,1\n1,0.6\n2,.\n", 7, 1, 0.0},
                        {"time,c\n0,1\n1,0.6\n2,0.35\n", 0, 0, -std::log(0.81 / 1.36)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Workspace ws;
    ws.write("d.csv", c.data);
    ws.write("p.mdl", "parms k 0.5;\nid time;\ndert.c = -k*c;\nfit c / data=d converge=1e-10 out=o outresid;\n");
    const Result r = ws.run("p.mdl --output csv");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      const std::string message =
          "The estimation used " + std::to_string(c.used) + " observations; it needs at least 2.";
      EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("Converged"), std::string::npos) << r.out;
      continue;
    }
    const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(est.rows.size(), 1u) << r.out;
    EXPECT_NEAR(est.at(0, "Estimate"), c.k, 1e-8 * c.k);
    EXPECT_EQ(est.at(0, "DF"), 1.0);
    const auto rows = rowsof(e2e::readfile(ws.dir / "o.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("time"), "0");
    EXPECT_EQ(rows[0].at("C"), ".");
  }
}

// A TIME missing in the middle of a series cannot be integrated over: the
// run stops with exit 7 and one error that names the observation (within
// its BY group, and the group), not a failed set-up of a series; a FIT,
// which passes over the rows several times, says it once.
TEST(OdeSeries, AMissingTimeNamesItsObservation) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"by g;\nsolve c / data=d out=o;\n",
       "The TIME variable TIME is missing at observation 3 of the BY group g=2: the differential equations cannot be "
       "integrated there."},
      {"fit c / data=d converge=1e-8;\n",
       "The TIME variable TIME is missing at observation 6: the differential equations cannot be integrated there."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Workspace ws;
    ws.write("d.csv", "g,time,c\n1,0,2\n1,1,1.3\n1,2,0.8\n2,0,2\n2,1,1.2\n2,,0.7\n2,3,0.5\n");
    ws.write("p.mdl", std::string("parms k 0.5;\ndert.c = -k*c;\n") + c.program);
    const Result r = ws.run("p.mdl");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    const std::string all = r.out + r.err;
    const size_t at = r.err.find(c.message);
    EXPECT_NE(at, std::string::npos) << all;
    if (at != std::string::npos) {
      EXPECT_EQ(r.err.find("TIME variable", at + std::string(c.message).size()), std::string::npos) << all;
    }
    EXPECT_EQ(all.find("series started"), std::string::npos) << all;
    EXPECT_EQ(all.find("Initial time"), std::string::npos) << all;
  }
}

// FIML weighs the equations by the Jacobian of their residuals in the
// endogenous variables, and a state's residual (its integrated value less
// its data) has none: a FIT that asks FIML of a state is refused at the
// state's name, with the methods that fit it, and exit status 7; a FIT of
// the state by OLS before it runs.
TEST(OdeSeries, FimlOfAStateIsRefusedAtItsName) {
  struct Case {
    const char* fit;
    const char* where;  // the state's line and column
  };
  const Case cases[] = {{"fit u / fiml data=d;\n", "p.mdl:4:5: "},
                        {"fit u / ols data=d;\nfit v u / fiml ols data=d;\n", "p.mdl:5:7: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fit);
    Workspace ws;
    ws.write("d.csv", "time,u,v\n0,1,2\n0.5,0.8,1.7\n1,0.7,1.5\n1.5,0.64,1.2\n");
    ws.write("p.mdl", std::string("parms k 0.5;\ndert.u = -k*u;\ndert.v = -k*v;\n") + c.fit);
    const Result r = ws.run("p.mdl");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    const std::string what = std::string(c.where) +
                             "FIML does not estimate U, the state of a differential equation: fit it by OLS, SUR or ITSUR";
    EXPECT_NE((r.out + r.err).find(what), std::string::npos) << r.out << r.err;
  }
}

// Three groups of nine rows, each from its own start value; the groups' time
// steps differ so that an integrator state carried from one group into the
// next would show.
std::string groupdata(int only) {
  std::string csv = "g,time,c\n";
  const double start[3] = {10.0, 7.0, 4.0}, step[3] = {0.5, 0.25, 0.7};
  for (int g = 1; g <= 3; ++g) {
    if (only != 0 && g != only) continue;
    for (int i = 0; i < 9; ++i) {
      csv += std::to_string(g) + ',' + e2e::number(step[g - 1] * i) + ',';
      if (i == 0) csv += e2e::number(start[g - 1]);
      csv += '\n';
    }
  }
  return csv;
}

TEST(OdeSeries, GroupsAndReplicationsStartAlikeOnAnyThread) {
  const std::string program =
      "parms k 0.3;\nid g time;\nby g;\ndert.c = -k*c;\ny = c;\n"
      "solve c y / data=b out=plain;\nsolve c y / data=b out=reps random=20 seed=3 sdata=s;\n";
  std::map<std::string, std::string> outputs;  // by file and thread count
  for (const char* threads : {"1", "4"}) {
    Workspace ws;
    ws.write("b.csv", groupdata(0));
    ws.write("s.csv", "_NAME_,y\ny,0.04\n");
    ws.write("p.mdl", program);
    const Result r = ws.run(std::string("p.mdl --output csv --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"plain", "reps"}) outputs[std::string(file) + threads] = e2e::readfile(ws.dir / (std::string(file) + ".csv"));
  }
  EXPECT_EQ(outputs["plain1"], outputs["plain4"]);
  EXPECT_EQ(outputs["reps1"], outputs["reps4"]);

  const auto plain = rowsof(outputs["plain1"]);
  ASSERT_EQ(plain.size(), 27u);
  std::map<std::pair<std::string, std::string>, std::string> plainc, plainy;
  for (const auto& row : plain) {
    const auto key = std::make_pair(row.at("g"), row.at("time"));
    plainc[key] = row.at("C");
    plainy[key] = row.at("Y");
    const double start[3] = {10.0, 7.0, 4.0};
    const double want = start[std::stoi(row.at("g")) - 1] * std::exp(-0.3 * std::stod(row.at("time")));
    EXPECT_NEAR(std::stod(row.at("C")), want, 1e-7 * want);
  }
  // replication 0 is the plain solve; C, which draws no error, is the same
  // in every replication
  std::map<std::pair<std::string, std::string>, std::set<std::string>> cs;
  size_t zero = 0;
  for (const auto& row : rowsof(outputs["reps1"])) {
    const auto key = std::make_pair(row.at("g"), row.at("time"));
    cs[key].insert(row.at("C"));
    if (row.at("_REP_") != "0") continue;
    ++zero;
    EXPECT_EQ(row.at("C"), plainc.at(key));
    EXPECT_EQ(row.at("Y"), plainy.at(key));
  }
  EXPECT_EQ(zero, 27u);
  for (const auto& [key, values] : cs) EXPECT_EQ(values.size(), 1u) << key.first << ' ' << key.second;

  // each group solved alone gives the digits of the run by groups
  for (int g = 1; g <= 3; ++g) {
    Workspace ws;
    ws.write("b.csv", groupdata(g));
    ws.write("p.mdl", "parms k 0.3;\nid g time;\ndert.c = -k*c;\ny = c;\nsolve c y / data=b out=plain;\n");
    const Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto alone = rowsof(e2e::readfile(ws.dir / "plain.csv"));
    ASSERT_EQ(alone.size(), 9u);
    for (const auto& row : alone) EXPECT_EQ(row.at("C"), plainc.at({row.at("g"), row.at("time")}));
  }
}

// NAHEAD=2 with a state: every start integrates C from the series' start at
// the first row, so C is the closed form at every row, and Y = C + 0.5 lag(Y)
// starts from the data's Y at the start's row.
TEST(OdeSeries, StepsAheadIntegrateFromTheSeriesStart) {
  const int n = 8;
  Vec t(n), y(n);
  std::string csv = "time,c,y\n";
  for (int i = 0; i < n; ++i) {
    t[i] = 0.5 * i;
    y[i] = 1.0 + 0.3 * i;
    csv += e2e::number(t[i]) + ',' + (i == 0 ? "10" : "") + ',' + e2e::number(y[i]) + '\n';
  }
  Workspace ws;
  ws.write("n.csv", csv);
  ws.write("p.mdl",
           "parms k 0.3;\nid time;\ndert.c = -k*c;\ny = c + 0.5*lag(y);\n"
           "solve c y / data=n out=ahead nahead=2;\nsolve c y / dynamic data=n out=dyn;\n");
  const Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto c = [](double time) { return 10.0 * std::exp(-0.3 * time); };
  const auto ahead = rowsof(e2e::readfile(ws.dir / "ahead.csv"));
  ASSERT_EQ(ahead.size(), static_cast<size_t>(n - 1));
  for (size_t j = 0; j < ahead.size(); ++j) {
    const int i = static_cast<int>(j) + 1;  // the row solved
    SCOPED_TRACE("TIME " + ahead[j].at("time"));
    EXPECT_EQ(std::stod(ahead[j].at("time")), t[i]);
    EXPECT_NEAR(std::stod(ahead[j].at("C")), c(t[i]), 1e-7 * c(t[i]));
    // the first row is one step from the first start, the others two
    const double want = i == 1 ? c(t[1]) + 0.5 * y[0] : c(t[i]) + 0.5 * (c(t[i - 1]) + 0.5 * y[i - 2]);
    EXPECT_NEAR(std::stod(ahead[j].at("Y")), want, 1e-6);
  }
  // the dynamic solve's C is the same path
  const auto dyn = rowsof(e2e::readfile(ws.dir / "dyn.csv"));
  ASSERT_EQ(dyn.size(), ahead.size());
  for (size_t j = 0; j < dyn.size(); ++j) EXPECT_NEAR(std::stod(dyn[j].at("C")), std::stod(ahead[j].at("C")), 1e-12);
}

}  // namespace
