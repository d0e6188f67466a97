// Estimates carried from one run of a program to the next: a SOLVE or FIT
// after a FIT starts from that FIT's final estimates, unless the FIT ran over
// BY groups or did not converge (then a note says so and the later runs start
// from the PARMS values).  The 2SLS estimates are computed here from the
// normal equations, the solved values from the reduced form of the system.
#include "e2e.h"
#include "feedback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using e2e::Column;
using e2e::FeedbackSystem;

// The system's rows for these tests (grp splits them into two groups).
constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;

// {a, b, g, c, d, h} of both equations by 2SLS with instruments 1, x1, x2.
Column carryestimates(const FeedbackSystem& s) {
  const Column n1(s.y1.size(), 1.0);
  const std::vector<Column> z = {n1, s.x1, s.x2};
  Column out = e2e::twostage(s.y1, {n1, s.y2, s.x1}, z);
  for (double v : e2e::twostage(s.y2, {n1, s.y1, s.x2}, z)) out.push_back(v);
  return out;
}

// The system y1 = a + b y2 + g x1, y2 = c + d y1 + h x2 solved for row i.
std::pair<double, double> solved(const Column& p, double x1, double x2) {
  const double y1 = (p[0] + p[2] * x1 + p[1] * (p[3] + p[5] * x2)) / (1 - p[1] * p[4]);
  return {y1, p[3] + p[4] * y1 + p[5] * x2};
}

// The numeric columns of an output data set.
std::map<std::string, Column> numeric(const std::filesystem::path& path) {
  std::map<std::string, Column> cols;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return cols;
  const std::vector<std::string> names = e2e::split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      char* end = nullptr;
      const double v = std::strtod(cells[k].c_str(), &end);
      if (end != nullptr && *end == '\0' && !cells[k].empty()) cols[names[k]].push_back(v);
    }
  }
  return cols;
}

// The n-th (from 1) table titled `title` in a run's tables.
e2e::Table nthtable(const std::string& out, const std::string& title, int n) {
  size_t at = 0;
  for (int k = 1; k < n && at != std::string::npos; ++k) {
    at = out.find("\n" + title + "\n", at);
    if (at != std::string::npos) at += title.size() + 2;
  }
  return at == std::string::npos ? e2e::Table{} : e2e::table(out.substr(at), title);
}

double labelled(const e2e::Table& t, const std::string& label) {
  for (const auto& row : t.rows)
    if (!row.empty() && row[0] == label) return std::stod(row.at(1));
  ADD_FAILURE() << "no row " << label;
  return NAN;
}

constexpr int kObs = 50;
const char* const kParmsZero = "parms a 0 b 0 g 0 c 0 d 0 h 0;\n";
const char* const kModel = "y1 = a + b*y2 + g*x1;\ny2 = c + d*y1 + h*x2;\n";

void expectsolved(const std::filesystem::path& file, const FeedbackSystem& s, const Column& p) {
  const std::map<std::string, Column> o = numeric(file);
  ASSERT_EQ(o.count("Y1"), 1u);
  ASSERT_EQ(o.at("Y1").size(), s.y1.size());
  ASSERT_EQ(o.at("Y2").size(), s.y1.size());
  for (size_t i = 0; i < s.y1.size(); ++i) {
    const auto [y1, y2] = solved(p, s.x1[i], s.x2[i]);
    EXPECT_NEAR(o.at("Y1")[i], y1, 1e-9) << "row " << i;
    EXPECT_NEAR(o.at("Y2")[i], y2, 1e-9) << "row " << i;
  }
}

TEST(CarriedEstimates, SolveAfterFitSolvesAtTheEstimates) {
  const FeedbackSystem s(kObs, kSeed);
  const Column p = carryestimates(s);
  e2e::Workspace w;
  w.write("d.csv", s.csv(true));
  w.write("m.mdl", std::string(kParmsZero) + kModel +
                       "fit y1 y2 / 2sls data=d;\ninstruments x1 x2;\n"
                       "solve y1 y2 / data=d out=sol converge=1e-13;\n");
  const e2e::Result r = w.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates 2SLS 0");
  ASSERT_EQ(t.rows.size(), 6u) << r.out;
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(t.at(k, "Estimate"), p[k], 1e-9 * (1 + std::fabs(p[k]))) << k;
  expectsolved(w.dir / "sol.csv", s, p);
}

// A start that already meets the convergence test converges without an
// iteration, also under an iteration limit of 0.
TEST(CarriedEstimates, SecondFitStartsFromTheFirstsEstimates) {
  const FeedbackSystem s(kObs, kSeed);
  const Column p = carryestimates(s);
  for (const char* limit : {"", " maxiter=0"}) {
    SCOPED_TRACE(limit);
    e2e::Workspace w;
    w.write("d.csv", s.csv(true));
    const std::string fit = "fit y1 y2 / 2sls data=d;\ninstruments x1 x2;\n";
    const std::string again = std::string("fit y1 y2 / 2sls data=d") + limit + ";\ninstruments x1 x2;\n";
    w.write("m.mdl", std::string(kParmsZero) + kModel + fit + again);
    const e2e::Result r = w.run("m.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("did not converge"), std::string::npos) << r.err;
    // From zero the linear fit takes a step; from its own estimates none.
    EXPECT_GE(labelled(nthtable(r.out, "MinSummary 2SLS 0", 1), "Iterations"), 1.0) << r.out;
    EXPECT_EQ(labelled(nthtable(r.out, "MinSummary 2SLS 0", 2), "Iterations"), 0.0) << r.out;
    const e2e::Table second = nthtable(r.out, "ParameterEstimates 2SLS 0", 2);
    ASSERT_EQ(second.rows.size(), 6u) << r.out;
    for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(second.at(k, "Estimate"), p[k], 1e-9 * (1 + std::fabs(p[k]))) << k;
  }
}

// A FIT whose estimates do not carry leaves the later runs at the PARMS
// values (here a point away from the estimates), and says why.
TEST(CarriedEstimates, UncarriedFitsLeaveThePARMSValues) {
  const FeedbackSystem s(kObs, kSeed);
  const Column start = {1, 0.25, 0.5, 1.5, 0.125, 2};
  struct Case {
    const char* name;
    const char* fit;
    const char* note;
    int status;
    Column want;
  };
  // An iteration limit of 0 from a start away from the estimates stops at
  // the limit before any step: an error, status 7.
  const std::vector<Case> cases = {
      {"BY groups", "fit y1 y2 / 2sls data=d;\ninstruments x1 x2;\nby grp;\n",
       "A FIT with BY groups does not carry its estimates", 0, start},
      {"no convergence", "fit y1 y2 / 2sls data=d maxiter=0;\ninstruments x1 x2;\n", "did not converge", 7, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace w;
    w.write("d.csv", s.csv(true));
    w.write("m.mdl", std::string("parms a 1 b 0.25 g 0.5 c 1.5 d 0.125 h 2;\n") + kModel + c.fit +
                         "solve y1 y2 / data=d out=sol converge=1e-13;\n");
    const e2e::Result r = w.run("m.mdl --output csv");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    expectsolved(w.dir / "sol.csv", s, c.want);
  }
}

}  // namespace

// A SOLVE given ESTDATA= solves at the data set's values, whatever the PARMS
// statement says; its replications draw the parameters from the covariance
// of the estimates.
TEST(CarriedEstimates, SolveWithEstdataSolvesAtItsValues) {
  const FeedbackSystem s(kObs, kSeed);
  const Column p = carryestimates(s);
  e2e::Workspace w;
  w.write("d.csv", s.csv(true));
  // The estimates row (a blank _NAME_), then the rows of a covariance of
  // the estimates, which a solve without replications leaves alone.
  std::string est = "_NAME_,_TYPE_,A,B,G,C,D,H\n";
  char row[400];
  std::snprintf(row, sizeof row, ",2SLS,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", p[0], p[1], p[2], p[3], p[4], p[5]);
  est += row;
  const char* const names[] = {"A", "B", "G", "C", "D", "H"};
  for (int i = 0; i < 6; ++i) {
    est += std::string(names[i]) + ",2SLS";
    for (int j = 0; j < 6; ++j) est += i == j ? ",0.01" : ",0";
    est += "\n";
  }
  w.write("est.csv", est);
  w.write("solve.mdl", std::string(kParmsZero) + kModel + "solve y1 y2 / data=d estdata=est out=sol converge=1e-13;\n");
  const e2e::Result r = w.run("solve.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  expectsolved(w.dir / "sol.csv", s, p);

  // Replications draw the parameters from that covariance: replication 0
  // is the solution at the estimates, the others move away from it.
  w.write("sim.mdl", std::string(kParmsZero) + kModel + "solve y1 y2 / data=d estdata=est random=3 seed=4 out=rep;\n");
  const e2e::Result m = w.run("sim.mdl --quiet");
  ASSERT_EQ(m.status, 0) << m.err;
  const auto rep = numeric(w.dir / "rep.csv");
  const auto sol = numeric(w.dir / "sol.csv");
  ASSERT_EQ(rep.at("Y1").size(), 4 * sol.at("Y1").size());
  for (size_t i = 0; i < rep.at("Y1").size(); ++i) {
    const double at = sol.at("Y1")[i / 4];
    if (rep.at("_REP_")[i] == 0) { EXPECT_NEAR(rep.at("Y1")[i], at, 1e-9 * (1 + std::fabs(at))); }
    else EXPECT_GT(std::fabs(rep.at("Y1")[i] - at), 1e-9 * (1 + std::fabs(at)));
  }
}
