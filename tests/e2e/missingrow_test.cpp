// A missing value drops its row from every method's fit, whatever the value
// is (a dependent variable, an instrument that the method does not use):
// the fit is the fit of the data with that row deleted, estimates, standard
// errors and objective alike, and OUT= gives the row no residual while the
// residuals of the other rows are those of the fit without it.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

namespace missingrow {

// The generated system's data with data row `row` (counted from 1) changed:
// the cell of `column` emptied, or the row deleted when `column` is empty.
std::string variant(size_t row, const std::string& column) {
  std::istringstream in(e2e::readfile(fs::path(OMBRIX_FIXTURES) / "seams2.csv"));
  std::string line, out;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::split(line);
  out += line + "\n";
  for (size_t r = 1; std::getline(in, line); ++r) {
    if (r != row) {
      out += line + "\n";
      continue;
    }
    if (column.empty()) continue;
    std::vector<std::string> cells = e2e::split(line);
    std::string joined;
    for (size_t k = 0; k < cells.size(); ++k)
      joined += (k > 0 ? "," : "") + (names[k] == column ? std::string() : cells[k]);
    out += joined + "\n";
  }
  return out;
}

}  // namespace missingrow

TEST(MissingRow, EveryMethodDropsTheRowAsIfItWereDeleted) {
  const std::string model =
      "parms a0 a1 a2 b0 b1 b2 b3;\n"
      "y1 = a0 + a1*x1 + a2*w;\n"
      "y2 = b0 + b1*x1 + b2*z1 + b3*w;\n"
      "instruments x1 z1 z2 z3;\n";
  struct Case {
    const char* method;
    const char* stage;
    size_t row;
    const char* column;
  };
  const Case kCases[] = {
      {"ols", "OLS", 10, "y2"},     {"2sls", "2SLS", 8, "z2"}, {"sur", "SUR", 10, "y2"},
      {"3sls", "3SLS", 8, "z2"},    {"gmm", "GMM", 8, "z2"},   {"itgmm", "ITGMM", 8, "z2"},
      {"fiml", "FIML", 8, "z2"},    {"fiml", "FIML", 10, "y2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + ", " + c.column + " missing in row " + std::to_string(c.row));
    e2e::Workspace ws;
    ws.write("m.csv", missingrow::variant(c.row, c.column));
    ws.write("d.csv", missingrow::variant(c.row, ""));
    const std::string fit = std::string("fit y1 y2 / ") + c.method + " converge=1e-10";
    ws.write("m.mdl", model + fit + " data=m out=om;\n");
    ws.write("d.mdl", model + fit + " data=d out=od;\n");
    const e2e::Result m = ws.run("m.mdl --output csv"), d = ws.run("d.mdl --output csv");
    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string title = std::string(" ") + c.stage + " 0";
    // ---- the fit
    const e2e::Table a = e2e::table(m.out, "ParameterEstimates" + title), b = e2e::table(d.out, "ParameterEstimates" + title);
    ASSERT_EQ(a.rows.size(), 7u) << m.out;
    ASSERT_EQ(b.rows.size(), 7u) << d.out;
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_NEAR(a.at(i, "Estimate"), b.at(i, "Estimate"), 1e-7 * std::max(1.0, std::fabs(b.at(i, "Estimate"))))
          << b.rows[i][0];
      EXPECT_NEAR(a.at(i, "StdErr"), b.at(i, "StdErr"), 1e-6 * b.at(i, "StdErr")) << b.rows[i][0];
      EXPECT_EQ(a.at(i, "DF"), b.at(i, "DF")) << b.rows[i][0];
    }
    const e2e::Table sa = e2e::table(m.out, "ResidSummary" + title), sb = e2e::table(d.out, "ResidSummary" + title);
    ASSERT_EQ(sa.rows.size(), 2u) << m.out;
    ASSERT_EQ(sb.rows.size(), 2u) << d.out;
    for (size_t e = 0; e < 2; ++e) EXPECT_NEAR(sa.at(e, "SS"), sb.at(e, "SS"), 1e-7 * sb.at(e, "SS"));
    // ---- OUT=: the row has no residual, the others those of the fit without it
    const auto om = e2e::readcsv(ws.dir / "om.csv"), od = e2e::readcsv(ws.dir / "od.csv");
    for (const char* eq : {"Y1", "Y2"}) {
      SCOPED_TRACE(eq);
      const std::vector<double>& rm = om.at(eq);
      const std::vector<double>& rd = od.at(eq);
      ASSERT_EQ(rm.size(), 60u);
      ASSERT_EQ(rd.size(), 59u);
      EXPECT_TRUE(std::isnan(rm[c.row - 1])) << rm[c.row - 1];
      double sse = 0.0;
      for (size_t t = 0, u = 0; t < rm.size(); ++t) {
        if (t == c.row - 1) continue;
        EXPECT_NEAR(rm[t], rd[u], 1e-6 * std::max(1.0, std::fabs(rd[u]))) << "row " << t + 1;
        sse += rd[u] * rd[u];
        ++u;
      }
      // The residuals of OUT= are those whose squares make the fit's sum.
      EXPECT_NEAR(sse, sb.at(eq[1] == '1' ? 0 : 1, "SS"), 1e-7 * sse);
    }
  }
}

}  // namespace
