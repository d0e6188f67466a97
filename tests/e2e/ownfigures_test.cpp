// What each BY group or grid point prints is its own, whatever ran before
// it or beside it.
#include <random>

#include "e2e.h"

namespace {

using e2e::readfile;
using e2e::Table;
namespace fs = std::filesystem;

int ownfiguresruncli(const fs::path& dir, const std::string& args, const std::string& out) {
  const std::string cmd =
      "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + args + " >" + out + " 2>>err.txt";
  return e2e::exitstatus(std::system(cmd.c_str()));
}

fs::path tempdir() {
  char tmpl[] = "/tmp/ombmcXXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// Twelve BY groups, each with its own count of observations and of values
// missing in each equation; with MISSING=PAIRWISE every group prints its mean
// count of observations per equation, computed here from the data written.
TEST(PairwiseMissing, EachGroupPrintsItsOwnMeanObservationCount) {
  const fs::path dir = tempdir();
  std::mt19937_64 gen(38);
  std::uniform_real_distribution<double> unit(0.0, 2.0);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::ofstream csv(dir / "pw.csv");
  csv.precision(17);
  csv << "g,x,y1,y2\n";
  constexpr int kGroups = 12;
  std::vector<double> expected;
  for (int g = 1; g <= kGroups; ++g) {
    const int n = 20 + 3 * g;
    const int miss1 = g % 5, miss2 = 2 * (g % 4);  // first rows lack y1, last rows lack y2
    for (int r = 0; r < n; ++r) {
      const double x = unit(gen);
      csv << g << "," << x << ",";
      if (r < miss1) csv << ".";
      else csv << 1.0 + 2.0 * x + noise(gen);
      csv << ",";
      if (r >= n - miss2) csv << ".";
      else csv << 3.0 - x + noise(gen);
      csv << "\n";
    }
    expected.push_back(n - (miss1 + miss2) / 2.0);
  }
  csv.close();
  std::ofstream(dir / "pw.mdl") << "parms a b c d;\ny1 = a + b * x;\ny2 = c + d * x;\nby g;\n"
                                   "fit y1 y2 / data=pw missing=pairwise;\n";
  for (const int threads : {1}) {
    SCOPED_TRACE(threads);
    const std::string out = "pw" + std::to_string(threads) + ".txt";
    ASSERT_EQ(ownfiguresruncli(dir, "pw.mdl --output csv --threads " + std::to_string(threads), out), 0)
        << readfile(dir / "err.txt");
    const std::string text = e2e::readout(dir / out);
    for (int g = 0; g < kGroups; ++g) {
      SCOPED_TRACE(g);
      const Table t = e2e::table(text, "EstSummaryMiss OLS " + std::to_string(g));
      ASSERT_EQ(t.rows.size(), 2u) << text;
      EXPECT_EQ(t.rows[0][1], "Mean Observations per Equation");
      EXPECT_DOUBLE_EQ(t.at(0, "Value"), expected[size_t(g)]);
    }
  }
  fs::remove_all(dir);
}

// Optimising from every grid point (STARTITER=) starts the parameters
// without grid values from their own starting values at each point: the rows
// of the grid are the same whether the gridded parameter comes first or last
// among the parameters, and whether one or several workers and blocks share
// the points.
TEST(GridSearch, GridPointsStartTheFreeParametersAfresh) {
  const fs::path dir = tempdir();
  std::mt19937_64 gen(14);
  std::uniform_real_distribution<double> unit(0.0, 2.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::ofstream csv(dir / "gr.csv");
  csv.precision(17);
  csv << "x,z,y\n";
  for (int r = 0; r < 300; ++r) {
    const double x = unit(gen), z = unit(gen);
    csv << x << "," << z << "," << 2.5 * std::exp(0.3 * x) + 0.7 * z + noise(gen) << "\n";
  }
  csv.close();
  const std::string body = "y = a * exp(b * x) + c * z;\nfit y / ols itprint startiter=1 data=gr;\n";
  std::ofstream(dir / "first.mdl") << "parms a 1 2 3 b 0.1 c 0.1;\n" << body;
  std::ofstream(dir / "last.mdl") << "parms b 0.1 c 0.1 a 1 2 3;\n" << body;
  // GRIDPRIORITY= gives the thread context several blocks: every point is
  // still evaluated on every observation
  std::ofstream(dir / "prio.mdl") << "parms a 1 2 3 b 0.1 c 0.1;\ny = a * exp(b * x) + c * z;\n"
                                  << "fit y / ols itprint startiter=1 data=gr gridpriority=2;\n";

  // Each row: the objective and the values of a, b and c after the start iteration.
  auto rows = [&](const std::string& program, int threads) {
    const std::string out = program + std::to_string(threads) + ".txt";
    EXPECT_EQ(ownfiguresruncli(dir, program + ".mdl --output csv --threads " + std::to_string(threads), out), 0)
        << readfile(dir / "err.txt");
    const Table t = e2e::table(e2e::readout(dir / out), "IterHistory GRID 0");
    std::vector<std::array<double, 4>> r;
    for (size_t i = 0; i < t.rows.size(); ++i)
      r.push_back({t.at(i, "Objective"), t.at(i, "A"), t.at(i, "B"), t.at(i, "C")});
    return r;
  };
  const auto reference = rows("last", 1);
  ASSERT_EQ(reference.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reference[i][1], double(i + 1));
  for (const auto& [program, threads] :
       {std::pair<std::string, int>{"first", 1}, {"first", 3}, {"last", 3}, {"prio", 4}, {"prio", 8}}) {
    SCOPED_TRACE(program + " " + std::to_string(threads));
    const auto got = rows(program, threads);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i)
      for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(got[i][k], reference[i][k], 1e-9 * (1.0 + std::fabs(reference[i][k]))) << i << " " << k;
  }
  fs::remove_all(dir);
}

}  // namespace
