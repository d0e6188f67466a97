// BY groups run on several thread contexts at once: with enough groups the
// layout gives each context its own groups and its own part threads.  Every
// group's estimates must be the least-squares fit of its own rows, and the
// output must be the same, to the last digit, whatever the thread count and
// however the threads happen to be scheduled.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;

constexpr int kGroups = 12;

struct Rows {
  std::vector<double> x, y1, y2;
};

// Group g (1..12) has 20 + 3g rows; its two lines differ from group to group.
std::vector<Rows> bythreadsmakedata(std::string* csv) {
  std::vector<Rows> groups(kGroups);
  *csv = "g,x,y1,y2\n";
  for (int g = 1; g <= kGroups; ++g) {
    Rows& r = groups[static_cast<size_t>(g - 1)];
    for (int i = 0; i < 20 + 3 * g; ++i) {
      const double x = 0.5 * i + std::sin(1.7 * i + g);
      const double y1 = 1.0 + 0.3 * g + (0.5 + 0.05 * g) * x + 0.4 * std::cos(2.3 * i * g + 0.1);
      const double y2 = 2.0 - 0.1 * g + (1.5 - 0.07 * g) * x + 0.3 * std::sin(3.1 * i + 0.7 * g);
      r.x.push_back(x);
      r.y1.push_back(y1);
      r.y2.push_back(y2);
      char line[128];
      std::snprintf(line, sizeof line, "%d,%.17g,%.17g,%.17g\n", g, x, y1, y2);
      *csv += line;
    }
  }
  return groups;
}

// Intercept and slope of y on (1, x) from the normal equations.
std::vector<double> olsline(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<std::vector<double>> m(2, std::vector<double>(3, 0.0));
  for (size_t i = 0; i < x.size(); ++i) {
    const double row[2] = {1.0, x[i]};
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) m[a][b] += row[a] * row[b];
      m[a][2] += row[a] * y[i];
    }
  }
  e2e::gaussjordan(m);
  return {m[0][2], m[1][2]};
}

// The estimates of one group as A, B, C, D from the method's table.
std::vector<double> estimates(const std::string& out, const std::string& method, int group) {
  const e2e::Table t = e2e::table(out, "ParameterEstimates " + method + " " + std::to_string(group));
  std::vector<double> v;
  for (size_t k = 0; k < t.rows.size(); ++k) v.push_back(t.at(k, "Estimate"));
  return v;
}

// Two regressions on the same regressor, fitted in twelve BY groups.  The
// equations share no parameter and have the same regressors, and x is
// exogenous: OLS, SUR, 2SLS with x as instrument and FIML all give each
// equation's own least-squares line.  Each method runs with one thread, then
// repeatedly with four and eight; every run converges, prints exactly what
// the one-thread run prints, and every group's estimates are its lines.
TEST(ByGroupThreads, EveryGroupIsItsOwnFitWhateverTheThreads) {
  Workspace w;
  std::string csv;
  const std::vector<Rows> groups = bythreadsmakedata(&csv);
  w.write("d.csv", csv);
  std::vector<std::vector<double>> want;
  for (const Rows& r : groups) {
    std::vector<double> v = olsline(r.x, r.y1);
    const std::vector<double> v2 = olsline(r.x, r.y2);
    v.insert(v.end(), v2.begin(), v2.end());
    want.push_back(v);
  }

  struct Case {
    const char* method;  // statement option
    const char* label;   // the method's name in the table names
    double tol;          // relative to the estimate's size
    int runs;            // runs per thread count
  };
  const Case cases[] = {
      {"ols", "OLS", 1e-9, 10},
      {"sur", "SUR", 1e-9, 4},
      {"2sls", "2SLS", 1e-9, 4},
      {"fiml", "FIML", 1e-6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    w.write("p.mdl", std::string("parms a b c d;\ny1 = a + b * x;\ny2 = c + d * x;\ninstruments x;\nby g;\n") +
                         "fit y1 y2 / " + c.method + " data=d;\n");
    const Result one = w.run("p.mdl --output csv --threads 1");
    ASSERT_EQ(one.status, 0) << one.err;
    for (int g = 0; g < kGroups; ++g) {
      SCOPED_TRACE("group " + std::to_string(g + 1));
      const std::vector<double> got = estimates(one.out, c.label, g);
      const std::vector<double>& line = want[static_cast<size_t>(g)];
      ASSERT_EQ(got.size(), 4u) << one.out;
      for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], line[k], c.tol * (1.0 + std::fabs(line[k])));
    }
    for (const char* threads : {"4", "8"}) {
      for (int i = 0; i < c.runs; ++i) {
        SCOPED_TRACE(std::string("threads ") + threads + " run " + std::to_string(i));
        const Result r = w.run(std::string("p.mdl --output csv --threads ") + threads);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, one.out);
      }
    }
  }
}

// A group with fewer rows than parameters is named by its BY values in the
// error,
// numbers in their shortest form and texts without their padding; a fit
// without BY names no group.
TEST(ByGroupThreads, AGroupWithTooFewRowsIsNamedByItsValues) {
  struct Case {
    const char* name;
    const char* csv;
    const char* by;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"one numeric BY variable, the last group short", "g,x,y\n1,1,2\n1,2,4.1\n1,3,5.9\n2,1,3\n2,2,4\n2,3,5.2\n3,1,1\n",
       "by g;\n", {"ERROR: The estimation used 1 observations in the BY group g=3; it needs at least 2."}},
      {"a numeric and a text BY variable, two groups short",
       "g,h,x,y\n1,a b,1,2\n1,a b,2,4.1\n1,a b,3,5.9\n1,c,1,3\n2.5,a b,1,1\n2.5,a b,2,2.2\n2.5,a b,3,2.9\n-0.125,zz,9,9\n",
       "by g h;\n",
       {"ERROR: The estimation used 1 observations in the BY group g=1 h=c; it needs at least 2.",
        "ERROR: The estimation used 1 observations in the BY group g=-0.125 h=zz; it needs at least 2."}},
      {"no BY variable", "x,y\n1,2\n", "", {"ERROR: The estimation used 1 observations; it needs at least 2."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      Workspace ws;
      ws.write("d.csv", c.csv);
      ws.write("p.mdl", std::string("parms a b;\n") + c.by + "y = a + b*x;\nfit y / data=d;\n");
      const Result r = ws.run(std::string("p.mdl --threads ") + threads);
      EXPECT_EQ(r.status, 7) << r.err;
      size_t count = 0;
      for (size_t at = r.err.find("needs at least"); at != std::string::npos; at = r.err.find("needs at least", at + 1))
        ++count;
      EXPECT_EQ(count, c.errors.size()) << r.err;
      for (const std::string& e : c.errors) EXPECT_NE(r.err.find(e + "\n"), std::string::npos) << e << "\n" << r.err;
    }
  }
}

// Two hundred one-row groups: the errors come in the order of the groups,
// MAXERRORS= of them and a note of the rest, the same at one thread and at
// three.
TEST(ByGroupThreads, TheGroupsErrorsComeInTheirOrderUpToTheLimit) {
  std::string csv = "g,x,y\n";
  for (int g = 1; g <= 200; ++g) csv += std::to_string(g) + "," + std::to_string(g % 7) + "," + std::to_string(g % 5) + "\n";
  std::string first;
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    Workspace ws;
    ws.write("d.csv", csv);
    ws.write("p.mdl", "parms a b;\nby g;\ny = a + b*x;\nfit y / data=d maxerrors=5;\n");
    const Result r = ws.run(std::string("p.mdl --threads ") + threads);
    EXPECT_EQ(r.status, 7) << r.err;
    std::string want;
    for (int g = 1; g <= 5; ++g)
      want += "ERROR: The estimation used 1 observations in the BY group g=" + std::to_string(g) + "; it needs at least 2.\n";
    want += "NOTE: The estimation used too few observations in 195 more BY groups; MAXERRORS=5 messages of this kind are "
            "shown.\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    size_t count = 0;
    for (size_t at = r.err.find("needs at least"); at != std::string::npos; at = r.err.find("needs at least", at + 1))
      ++count;
    EXPECT_EQ(count, 5u) << r.err;
    if (first.empty()) first = r.err;
    else EXPECT_EQ(r.err, first);
  }
}

}  // namespace
