// A model program with straight-line code runs a block of observations per
// execution in the accumulation passes; a program with a branch runs one
// observation at a time.  The two must print the same numbers to the last
// digit, with the same notes in the same order: blocks that end at a BY
// group, rows with missing data, rows whose execution issues a note in the
// middle of a block, parts that are not a whole number of blocks, and any
// thread count.  The estimates must also be the least-squares fit of the
// rows that are left, computed here from the normal equations.  The second
// equation reads _OBS_, the observation's number in the data set: such a
// program is not cut into parts, whatever the thread count, or each part
// would count from its own start.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;

constexpr int kRows = 700;

struct Data {
  std::string csv;
  std::vector<std::vector<double>> x;  // (1, x1, x2) of the rows both equations keep
  std::vector<double> y;
  std::vector<std::vector<double>> x2;  // (1, x1, row number / 1000) of the same rows
  std::vector<double> y2;
};

// Least squares of y on the columns of x, by the normal equations.
std::vector<double> lsq(const std::vector<std::vector<double>>& x, const std::vector<double>& y) {
  const size_t p = x[0].size();
  std::vector<std::vector<double>> m(p, std::vector<double>(p + 1, 0.0));
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t a = 0; a < p; ++a) {
      for (size_t b = 0; b < p; ++b) m[a][b] += x[t][a] * x[t][b];
      m[a][p] += x[t][a] * y[t];
    }
  e2e::gaussjordan(m);
  std::vector<double> beta;
  for (size_t a = 0; a < p; ++a) beta.push_back(m[a][p]);
  return beta;
}

// Rows with x2 missing (100, 257, 513) or w = 0 (5, 300, 601) drop out of the
// first equation: w / w is missing, with a note, where w is 0.
Data makedata() {
  Data d;
  d.csv = "g,x1,x2,z,w,y1,y2\n";
  for (int i = 1; i <= kRows; ++i) {
    const int g = i <= 333 ? 1 : 2;
    const double x1 = 0.01 * i + std::sin(0.7 * i);
    const double x2 = std::cos(1.3 * i) + 0.002 * i;
    const double z = std::sin(2.9 * i) + 0.5 * x1;
    const bool nox2 = i == 100 || i == 257 || i == 513;
    const double w = i == 5 || i == 300 || i == 601 ? 0.0 : 1.0 + 0.5 * std::sin(0.1 * i);
    const double y1 = 1.5 + 0.8 * x1 - 0.6 * x2 + 0.3 * std::sin(3.7 * i + 0.2);
    const double y2 = -0.5 + 1.2 * x1 + 0.25 * std::cos(5.1 * i);
    char line[256];
    if (nox2) {
      std::snprintf(line, sizeof line, "%d,%.17g,,%.17g,%.17g,%.17g,%.17g\n", g, x1, z, w, y1, y2);
    } else {
      std::snprintf(line, sizeof line, "%d,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", g, x1, x2, z, w, y1, y2);
    }
    d.csv += line;
    if (!nox2 && w != 0.0) {
      d.x.push_back({1.0, x1, x2});
      d.y.push_back(y1);
      d.x2.push_back({1.0, x1, i / 1000.0});
      d.y2.push_back(y2);
    }
  }
  return d;
}

std::string program(bool branch, const std::string& statement) {
  std::string p = "parms a0 a1 a2 b0 b1 b2;\nq = w / w;\nt = _obs_ / 1000;\n";
  // never taken; a branch makes the code run one observation at a time
  if (branch) p += "if w > 1e300 then q = 2;\n";
  return p + "y1 = a0 + a1 * x1 + a2 * x2 * q;\ny2 = b0 + b1 * x1 + b2 * t;\ninstruments x1 x2 z;\n" + statement;
}

// The output from the first fit's tables on.
std::string results(const std::string& out) {
  const size_t at = out.find("ConvergenceStatus");
  return at == std::string::npos ? out : out.substr(at);
}

TEST(BlockPass, BlocksPrintWhatOneObservationAtATimePrints) {
  Workspace w;
  const Data d = makedata();
  w.write("d.csv", d.csv);

  // each equation's least-squares line on the rows both keep
  std::vector<double> want = lsq(d.x, d.y);
  const std::vector<double> want2 = lsq(d.x2, d.y2);
  want.insert(want.end(), want2.begin(), want2.end());

  struct Case {
    const char* statement;
    const char* table;  // the estimates' table, when it holds the first equation's line
  };
  const Case cases[] = {
      {"fit y1 y2 / ols data=d;\n", "ParameterEstimates OLS 0"},
      {"fit y1 y2 / 3sls data=d;\n", nullptr},
      {"fit y1 y2 / itsur data=d;\n", nullptr},
      {"by g;\nfit y1 y2 / sur data=d;\n", nullptr},
      {"fit y1 y2 / gmm kernel=(parzen,1,0.2) data=d;\n", nullptr},
      {"fit y1 y2 / ols hccme=3 data=d out=o outall;\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    w.write("rows.mdl", program(true, c.statement));
    w.write("blocks.mdl", program(false, c.statement));
    std::filesystem::remove(w.dir / "o.csv");
    const Result rows = w.run("rows.mdl --output csv --threads 1");
    ASSERT_EQ(rows.status, 0) << rows.err;
    const std::string rowsdata = e2e::readfile(w.dir / "o.csv");
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      std::filesystem::remove(w.dir / "o.csv");
      const Result blocks = w.run(std::string("blocks.mdl --output csv --threads ") + threads);
      ASSERT_EQ(blocks.status, 0) << blocks.err;
      EXPECT_EQ(e2e::readfile(w.dir / "o.csv"), rowsdata);
      // everything after the program's summary, which counts the branch
      EXPECT_EQ(results(blocks.out), results(rows.out));
      // the three notes of the division by zero, in their order
      if (std::string(threads) == "1") { EXPECT_EQ(blocks.err, rows.err); }
    }
    EXPECT_NE(rows.err.find("ivision by zero"), std::string::npos) << rows.err;
    if (c.table != nullptr) {
      const e2e::Table t = e2e::table(rows.out, c.table);
      ASSERT_EQ(t.rows.size(), want.size()) << rows.out;
      for (size_t j = 0; j < want.size(); ++j)
        EXPECT_NEAR(t.at(j, "Estimate"), want[j], 1e-9 * (1.0 + std::fabs(want[j])));
    }
  }
}

}  // namespace
