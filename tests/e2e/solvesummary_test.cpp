// From the command line: the output of a SOLVE run.  The SimulationSummary
// counts against counts made by hand for small models whose iterations are
// known in advance (a linear system takes one Newton step from any start; a
// recursive one is solved by the first SEIDEL sweep, by the second JACOBI
// sweep, by a single pass), and the rows of SimulationSolution against the
// closed-form solution.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

// The Label/Value rows of a summary table of the CSV output ("g" first in a
// BY group); an absent label is not in the map.
std::map<std::string, std::string> summary(const std::string& out, const std::string& title) {
  const e2e::Table t = e2e::table(out, title);
  std::map<std::string, std::string> m;
  size_t label = 0;
  while (label < t.header.size() && t.header[label] != "Label") ++label;
  for (const auto& row : t.rows)
    if (row.size() > label + 1) m[row[label]] = row[label + 1];
  return m;
}

double solvesummarynum(const std::map<std::string, std::string>& m, const std::string& label) {
  const auto it = m.find(label);
  if (it == m.end()) {
    ADD_FAILURE() << "no entry " << label;
    return NAN;
  }
  return std::stod(it->second);
}

TEST(SolveSummary, ForecastCountsAgainstAHandCount) {
  // y = 2 + x/2, FORECAST.  Observations 1, 2 and 4 have no actual value:
  // one Newton step each from any start (the equation is linear), one
  // iteration.  Observations 3 and 5 have one: their equation is taken out
  // and the first evaluation has converged (one iteration, no Newton step).
  // Observation 6 has no x: it fails at its start (no iteration) and is not
  // solved.  So 5 solved, 5 iterations, at most 1, 3 Newton steps.
  e2e::Workspace ws;
  ws.write("d.csv", "x,y\n1,.\n2,.\n3,7\n4,.\n5,9\n.,.\n");
  ws.write("p.mdl", "y = 2 + 0.5 * x;\nsolve y / forecast newton details solveprint data=d;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  // Observation 6 is not solved: an error, and the run's status says so.
  ASSERT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("ERROR: 1 missing residuals at observation 6"), std::string::npos) << r.err;
  const auto s = summary(r.out, "SimulationSummary  0");
  EXPECT_EQ(solvesummarynum(s, "Variables Solved"), 1);
  EXPECT_EQ(s.at("Solution Method"), "NEWTON");
  EXPECT_EQ(solvesummarynum(s, "CONVERGE="), 1e-8);
  EXPECT_EQ(solvesummarynum(s, "Newton Steps"), 3);
  EXPECT_EQ(solvesummarynum(s, "Total Iterations"), 5);
  EXPECT_EQ(solvesummarynum(s, "Maximum Iterations"), 1);
  EXPECT_EQ(solvesummarynum(s, "Average Iterations"), 5.0 / 5.0);
  const double largest = solvesummarynum(s, "Largest Convergence Measure");
  EXPECT_GE(largest, 0.0);
  EXPECT_LE(largest, 1e-8);
  EXPECT_EQ(s.count("Variables without a Normalized Equation"), 0u);
  EXPECT_EQ(s.count("Replications"), 0u);
  EXPECT_NE(r.err.find("observation 6 (NEWTON, iteration 0)"), std::string::npos) << r.err;

  // The solution: the closed form where y is solved, the actual value where
  // FORECAST keeps it; the failed observation has no row.
  const e2e::Table sol = e2e::table(r.out, "SolvePrintBlock 0 0");
  const double want[5] = {2.5, 3.0, 7.0, 4.0, 9.0};
  ASSERT_EQ(sol.rows.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sol.at(i, "Obs"), double(i + 1));
    EXPECT_EQ(sol.at(i, "Iter"), 1);
    EXPECT_NEAR(sol.at(i, "Y"), want[i], 1e-12);
  }
  const e2e::Table parent = e2e::table(r.out, "SimulationSolution  0");
  EXPECT_EQ(parent.header, (std::vector<std::string>{"Obs", "Iter", "Y"}));
}

TEST(SolveSummary, IterationsPerMethodOnARecursiveModel) {
  // y1 = x + 1, y2 = 2 y1 over three observations.  NEWTON: one step each.
  // SEIDEL: the first sweep updates y1 and then y2 from it, the second finds
  // no change: one iteration each.  JACOBI: the first sweep moves y2 to twice
  // the old y1, the second to the solution: two each.  ONEPASS: one pass,
  // shown as ONEPASS without a criterion or iteration entries (for a model
  // whose equations need no solved value: y2 = 2 x + 2).
  struct Case {
    const char* method;
    const char* shown;
    int total, maximum;  // -1: no entry
  };
  const Case cases[] = {
      {"newton", "NEWTON", 3, 1},
      {"seidel", "SEIDEL", 3, 1},
      {"jacobi", "JACOBI", 6, 2},
      {"onepass", "ONEPASS", -1, -1},
  };
  e2e::Workspace ws;
  ws.write("d.csv", "x\n1\n2\n4\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string second = c.total < 0 ? "2 * x + 2" : "2 * y1";
    ws.write("p.mdl", "y1 = x + 1;\ny2 = " + second + ";\nsolve y1 y2 / " + c.method + " solveprint data=d;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto s = summary(r.out, "SimulationSummary  0");
    EXPECT_EQ(s.at("Solution Method"), c.shown);
    EXPECT_EQ(solvesummarynum(s, "Variables Solved"), 2);
    // Without DETAILS no Newton steps are shown.
    EXPECT_EQ(s.count("Newton Steps"), 0u);
    if (c.total < 0) {
      for (const char* label : {"CONVERGE=", "Total Iterations", "Maximum Iterations", "Average Iterations"})
        EXPECT_EQ(s.count(label), 0u) << label;
    } else {
      EXPECT_EQ(solvesummarynum(s, "Total Iterations"), c.total);
      EXPECT_EQ(solvesummarynum(s, "Maximum Iterations"), c.maximum);
      EXPECT_EQ(solvesummarynum(s, "Average Iterations"), c.total / 3.0);
    }
    const e2e::Table sol = e2e::table(r.out, "SolvePrintBlock 0 0");
    ASSERT_EQ(sol.rows.size(), 3u);
    const double x[3] = {1, 2, 4};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(sol.at(i, "Y1"), x[i] + 1.0, 1e-9);
      EXPECT_NEAR(sol.at(i, "Y2"), 2.0 * (x[i] + 1.0), 1e-9);
    }
  }
  // The constrained solves are named by their options' names.
  for (const char* method : {"INTERIORPOINT", "ACTIVESET"}) {
    SCOPED_TRACE(method);
    ws.write("p.mdl", std::string("y1 = x + 1;\ny2 = 2 * y1;\nsolve y1 y2 / ") + method + " data=d;\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary(r.out, "SimulationSummary  0").at("Solution Method"), method);
  }
}

TEST(SolveSummary, ObservationsOutOfIterationsAreLeftOutOfTotalAndAverage) {
  // y^3 + y = x by Newton with MAXITER=5, each observation from the one
  // before (the first from the data, 1): the large x run out of iterations
  // and are not solved.  From the root for x = 3 (1.2134), x = 10 is solved
  // (its root 2 in four steps); from 2, x = 1000 (root 9.97) is not.  Total
  // and average are over the solved observations, whose counts the solution
  // table lists; the maximum is over every observation tried (the failed
  // ones ran all five), so the average never exceeds it.
  const double xs[6] = {2, 2.5, 3, 10, 1000, 1e6};
  e2e::Workspace ws;
  ws.write("d.csv", "x,y\n2,1\n2.5,1\n3,1\n10,1\n1000,1\n1e6,1\n");
  ws.write("p.mdl", "y = x - y * y * y;\nsolve y / newton maxiter=5 solveprint data=d;\n");
  const e2e::Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("did not converge at observation 5 in 5 iterations"), std::string::npos) << r.err;
  const e2e::Table sol = e2e::table(r.out, "SolvePrintBlock 0 0");
  ASSERT_GE(sol.rows.size(), 1u);
  ASSERT_LT(sol.rows.size(), 6u);
  double total = 0.0, largest = 0.0;
  for (size_t i = 0; i < sol.rows.size(); ++i) {
    const double x = xs[static_cast<size_t>(sol.at(i, "Obs")) - 1];
    const double y = sol.at(i, "Y");
    EXPECT_NEAR(y * y * y + y, x, 1e-7 * x);
    total += sol.at(i, "Iter");
    largest = std::max(largest, sol.at(i, "Iter"));
  }
  const auto s = summary(r.out, "SimulationSummary  0");
  EXPECT_EQ(solvesummarynum(s, "Total Iterations"), total);
  EXPECT_EQ(solvesummarynum(s, "Average Iterations"), total / static_cast<double>(sol.rows.size()));
  EXPECT_EQ(solvesummarynum(s, "Maximum Iterations"), 5);
  EXPECT_GE(solvesummarynum(s, "Maximum Iterations"), largest);
}

TEST(SolveSummary, OneSummaryPerByGroupWithItsOwnCounts) {
  // y1 = 2 + y2/2 + x, y2 = 1 + y1/4 - x: y1 = (2.5 + x/2) / (7/8), y2 =
  // 1 + y1/4 - x, solved by one Newton step from any start.  Group 1 has
  // three observations, group 2 one that is solved and one without x.
  e2e::Workspace ws;
  ws.write("b.csv", "g,x\n1,1\n1,2\n1,4\n2,3\n2,.\n");
  const std::string model = "by g;\ny1 = 2 + 0.5 * y2 + x;\ny2 = 1 + 0.25 * y1 - x;\nsolve y1 y2 / newton details";
  ws.write("p.mdl", model + " solveprint data=b;\n");
  e2e::Result r = ws.run("p.mdl --output csv");
  // The observation without x is not solved: an error, and the status 7.
  ASSERT_EQ(r.status, 7) << r.err;
  const int solved[2] = {3, 1};
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const auto s = summary(r.out, "SimulationSummary  " + std::to_string(g));
    EXPECT_EQ(solvesummarynum(s, "Newton Steps"), solved[g]);
    EXPECT_EQ(solvesummarynum(s, "Total Iterations"), solved[g]);
    EXPECT_EQ(solvesummarynum(s, "Average Iterations"), 1.0);
  }
  // Each group's solution table is shown in its group, under its parent.
  const e2e::Table first = e2e::table(r.out, "SolvePrintBlock 0 0");
  const e2e::Table second = e2e::table(r.out, "SolvePrintBlock 1 1");
  EXPECT_EQ(first.header.front(), "g");
  EXPECT_EQ(first.rows.at(0).at(0), "1");
  EXPECT_EQ(second.rows.at(0).at(0), "2");
  ASSERT_EQ(first.rows.size(), 3u);
  ASSERT_EQ(second.rows.size(), 1u);
  const auto check = [](const e2e::Table& t, size_t i, double x) {
    const double y1 = (2.5 + 0.5 * x) / 0.875, y2 = 1.0 + 0.25 * y1 - x;
    EXPECT_NEAR(t.at(i, "Y1"), y1, 1e-9) << x;
    EXPECT_NEAR(t.at(i, "Y2"), y2, 1e-9) << x;
  };
  check(first, 0, 1), check(first, 1, 2), check(first, 2, 4), check(second, 0, 3);

  // Without SOLVEPRINT: no solution tables, one summary per group still.
  ws.write("p.mdl", model + " data=b;\n");
  r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out.find("SimulationSolution"), std::string::npos);
  EXPECT_EQ(r.out.find("SolvePrintBlock"), std::string::npos);
  EXPECT_EQ(solvesummarynum(summary(r.out, "SimulationSummary  0"), "Total Iterations"), 3);
  EXPECT_EQ(solvesummarynum(summary(r.out, "SimulationSummary  1"), "Total Iterations"), 1);
}

}  // namespace
