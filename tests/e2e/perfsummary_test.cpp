// From the command line: the end-of-run tables that the statement options
// THREADCONFIG and PERFORMANCE ask for.  The Multithreading table shows how
// the thread budget was divided (three levels for a fit, two for a solve);
// PerformanceSummary the task count and the run's five timers.  Without the
// options neither is written.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

// The Label/Value rows of an item of the CSV output.
std::map<std::string, std::string> item(const std::string& out, const std::string& title) {
  const e2e::Table t = e2e::table(out, title);
  std::map<std::string, std::string> m;
  size_t label = 0;
  while (label < t.header.size() && t.header[label] != "Label") ++label;
  for (const auto& row : t.rows)
    if (row.size() > label + 1) m[row[label]] = row[label + 1];
  return m;
}

const char* const kPerfsummaryData = "x,y\n1,2.9\n2,5.2\n3,6.8\n4,9.1\n5,11.0\n6,13.1\n";

TEST(PerformanceTables, TheStatementOptionsAskForThem) {
  struct Case {
    const char* name;
    const char* statement;
    bool threadconfig, performance;
    size_t levels;  // rows of the Multithreading table
  };
  const Case cases[] = {
      {"fit, both", "fit y / threadconfig performance threads=2 data=d;", true, true, 3},
      {"fit, neither", "fit y / threads=2 data=d;", false, false, 3},
      {"fit, threads only", "fit y / threadconfig data=d;", true, false, 3},
      {"fit, performance only", "fit y / performance data=d;", false, true, 3},
      {"solve, both", "solve y / threadconfig performance data=d;", true, true, 2},
      {"solve, neither", "solve y / data=d;", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", kPerfsummaryData);
    const bool solving = std::string(c.statement).rfind("solve", 0) == 0;
    ws.write("p.mdl", std::string(solving ? "y = 1 + 2 * x;\n" : "parms a b;\ny = a + b * x;\n") + c.statement + "\n");
    const e2e::Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table mt = e2e::table(r.out, "Multithreading  -1");
    if (c.threadconfig) {
      EXPECT_EQ(mt.header, (std::vector<std::string>{"CalcType", "Factor", "Priority"}));
      ASSERT_EQ(mt.rows.size(), c.levels) << r.out;
      for (size_t k = 0; k < mt.rows.size(); ++k) EXPECT_GE(mt.at(k, "Factor"), 1.0) << k;
    } else {
      EXPECT_TRUE(mt.header.empty()) << r.out;
    }
    const auto perf = item(r.out, "PerformanceSummary  -1");
    if (c.performance) {
      // The task count, then the five timers, each a duration.
      ASSERT_EQ(perf.size(), 6u) << r.out;
      for (const auto& [label, value] : perf) {
        SCOPED_TRACE(label);
        const double v = std::stod(value);
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(v, 0.0);
      }
    } else {
      EXPECT_TRUE(perf.empty()) << r.out;
    }
    // A fit's tasks are its thread contexts times blocks times sub-tasks.
    if (c.threadconfig && c.performance && !solving) {
      double product = 1.0;
      for (size_t k = 0; k < mt.rows.size(); ++k) product *= mt.at(k, "Factor");
      ASSERT_EQ(perf.count("Number of Tasks"), 1u) << r.out;
      EXPECT_EQ(std::stod(perf.at("Number of Tasks")), product);
    }
  }
}

}  // namespace
