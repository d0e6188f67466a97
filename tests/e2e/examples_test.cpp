// The bundled examples as a newcomer runs them: each ends with status 0 and
// leaves nothing on stderr but notes (no warning, no out-of-domain function
// call, no task count), and the README's walkthrough program is the shipped
// one, whose seemingly unrelated regressions are checked against the same
// estimator computed here with plain matrix algebra.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;
using Matrix = std::vector<std::vector<double>>;

struct ExampleRun {
  int status = -1;
  std::string out, err;
};

// Copies an example's folder into a fresh directory and runs the command on
// one of its programs there.
ExampleRun runexample(const std::string& folder, const std::string& program, const std::string& args) {
  char tmpl[] = "/tmp/ombexXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::copy(fs::path(OMBRIX_EXAMPLES) / folder, dir);
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + program + " " + args +
                          " >stdout.txt 2>stderr.txt";
  ExampleRun r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = e2e::readout(dir / "stdout.txt");
  r.err = readfile(dir / "stderr.txt");
  if (fs::exists(dir / "est.csv")) r.out += "\nest.csv written\n";
  fs::remove_all(dir);
  return r;
}

TEST(BundledExamples, RunCleanly) {
  struct Case {
    const char* folder;
    const char* program;
  };
  const Case cases[] = {{"klein", "klein.mdl"},   {"klein", "kleinfiml.mdl"}, {"exprise", "exprise.mdl"},
                        {"lik", "normal.mdl"},    {"lik", "het.mdl"},         {"lik", "tpair.mdl"},
                        {"macro", "macro.mdl"},   {"rfx", "rfx.mdl"},         {"ode", "decay.mdl"},
                        {"klein", "kleinsim.mdl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ExampleRun r = runexample(c.folder, c.program, "");
    EXPECT_EQ(r.status, 0) << r.err;
    const bool solves = std::string(c.program) == "kleinsim.mdl";
    EXPECT_NE(r.out.find(solves ? "Simulation Summary" : "Parameter Estimates"), std::string::npos) << r.out;
    for (const char* word : {"WARNING", "ERROR", "outside its domain", "runs as"})
      EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
  }
}

// Display width of a line of UTF-8 text: its characters, not its bytes.
size_t displaywidth(const std::string& line) {
  size_t n = 0;
  for (unsigned char ch : line) n += (ch & 0xC0) != 0x80;
  return n;
}

// The text report of every example fits a terminal of 100 columns, and each
// run's tables stand under a heading that names the run, its statement and
// its line, the runs parted by a blank line.
TEST(BundledExamples, TextReportFitsHundredColumnsAndHeadsEachRun) {
  struct Case {
    const char* folder;
    const char* program;
    std::vector<std::string> headings;
  };
  const Case cases[] = {
      {"klein", "klein.mdl", {"Run 1: FIT statement at line 9"}},
      {"klein", "kleinfiml.mdl", {"Run 1: FIT statement at line 20"}},
      {"exprise", "exprise.mdl", {"Run 1: FIT statement at line 5"}},
      {"lik", "normal.mdl", {"Run 1: FIT statement at line 9"}},
      {"lik", "het.mdl", {"Run 1: FIT statement at line 6"}},
      {"lik", "tpair.mdl", {"Run 1: FIT statement at line 9"}},
      {"macro", "macro.mdl", {"Run 1: FIT statement at line 8"}},
      {"rfx", "rfx.mdl", {"Run 1: FIT statement at line 8"}},
      {"ode", "decay.mdl", {"Run 1: FIT statement at line 8"}},
      {"klein", "kleinsim.mdl", {"Run 1: SOLVE statement at line 23", "Run 2: SOLVE statement at line 24"}},
      {"klein", "kleinmc.mdl",
       {"Run 1: SOLVE statement at line 23", "Run 2: SOLVE statement at line 25",
        "Run 3: SOLVE statement at line 27"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ExampleRun r = runexample(c.folder, c.program, "");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string& line : lines) EXPECT_LE(displaywidth(line), 100u) << line;
    // the headings in order: the first line of the report, then each after
    // a blank line
    std::vector<size_t> at;
    for (size_t k = 0; k < lines.size(); ++k)
      if (lines[k].rfind("Run ", 0) == 0) at.push_back(k);
    ASSERT_EQ(at.size(), c.headings.size()) << r.out;
    for (size_t h = 0; h < at.size(); ++h) {
      EXPECT_EQ(lines[at[h]], c.headings[h]);
      if (h == 0) { EXPECT_EQ(at[h], 0u); }
      else EXPECT_TRUE(lines[at[h] - 1].empty()) << lines[at[h] - 1];
      ASSERT_LT(at[h] + 1, lines.size());
      EXPECT_TRUE(lines[at[h] + 1].empty());
    }
  }
}

// The random-effects example fits to the same estimates and standard errors
// under the optimization service (interior point and active set) and the
// nonlinear-optimization service as under the built-in optimizer.
TEST(BundledExamples, RandomEffectsExampleFitsAlikeUnderEveryOptimizer) {
  const fs::path folder = fs::path(OMBRIX_EXAMPLES) / "rfx";
  const std::string program = readfile(folder / "rfx.mdl");
  const size_t fit = program.find("fit y / ");
  ASSERT_NE(fit, std::string::npos) << program;
  auto run = [&](const std::string& options, std::vector<double>* est, std::vector<double>* ses) {
    e2e::Workspace w;
    w.write("panel.csv", readfile(folder / "panel.csv"));
    std::string text = program;
    text.insert(fit + 8, options + " ");
    w.write("rfx.mdl", text);
    const e2e::Result r = w.run("rfx.mdl --output csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table pe = e2e::table(r.out, "ParameterEstimates Random Effects 0");
    ASSERT_EQ(pe.rows.size(), 4u) << r.out;
    for (size_t k = 0; k < 4; ++k) {
      est->push_back(pe.at(k, "Estimate"));
      ses->push_back(pe.at(k, "StdErr"));
    }
  };
  std::vector<double> builtin, builtinse;
  run("", &builtin, &builtinse);
  ASSERT_EQ(builtin.size(), 4u);
  for (const char* options : {"optimizer=vexo", "optimizer=vexo activeset", "optimizer=quem"}) {
    SCOPED_TRACE(options);
    std::vector<double> est, ses;
    run(options, &est, &ses);
    ASSERT_EQ(est.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(est[k], builtin[k], 1e-6 * std::fabs(builtin[k])) << k;
      EXPECT_NEAR(ses[k], builtinse[k], 1e-4 * builtinse[k]) << k;
    }
  }
}

// The simulation example writes both solved paths, a row per year of
// 1921-1941 (the static one with the actual values in rows of their own),
// and says nothing but notes.
TEST(BundledExamples, KleinSimulationWritesItsPaths) {
  char tmpl[] = "/tmp/ombexXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  fs::copy(fs::path(OMBRIX_EXAMPLES) / "klein", dir);
  const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " kleinsim.mdl >stdout.txt 2>stderr.txt";
  EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0);
  const std::string err = readfile(dir / "stderr.txt");
  for (const char* word : {"WARNING", "ERROR"}) EXPECT_EQ(err.find(word), std::string::npos) << err;
  // numeric columns only (_MODE_ and _TYPE_ are text)
  std::map<std::string, std::vector<double>> dynamic;
  {
    std::stringstream in(readfile(dir / "kleinsim.csv"));
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> names = e2e::split(line);
    while (std::getline(in, line)) {
      const std::vector<std::string> cells = e2e::split(line);
      for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
        char* end = nullptr;
        const double v = std::strtod(cells[k].c_str(), &end);
        if (end != nullptr && *end == '\0' && !cells[k].empty()) dynamic[names[k]].push_back(v);
      }
    }
  }
  const auto both = readfile(dir / "kleinstatic.csv");
  ASSERT_EQ(dynamic.count("year"), 1u);
  ASSERT_EQ(dynamic.at("year").size(), 21u);
  EXPECT_EQ(dynamic.at("year").front(), 1921);
  EXPECT_EQ(dynamic.at("year").back(), 1941);
  // the identity of national income holds on the solved path
  for (size_t t = 0; t < 21; ++t)
    EXPECT_NEAR(dynamic.at("GNP")[t], dynamic.at("CONSUMP")[t] + dynamic.at("INVEST")[t] + dynamic.at("GOVEXP")[t],
                1e-9 * std::fabs(dynamic.at("GNP")[t]));
  size_t actual = 0, predict = 0;
  for (size_t at = both.find("ACTUAL"); at != std::string::npos; at = both.find("ACTUAL", at + 1)) ++actual;
  for (size_t at = both.find("PREDICT"); at != std::string::npos; at = both.find("PREDICT", at + 1)) ++predict;
  EXPECT_EQ(actual, 21u);
  EXPECT_EQ(predict, 21u);
  fs::remove_all(dir);
}

// The walkthrough of the README is examples/macro/macro.mdl: each statement
// of the shipped program stands in the README as written.
TEST(BundledExamples, ReadmeWalkthroughIsTheShippedProgram) {
  const std::string readme = readfile(fs::path(OMBRIX_SOURCE_DIR) / "README.md");
  std::stringstream program(readfile(fs::path(OMBRIX_EXAMPLES) / "macro" / "macro.mdl"));
  std::string line;
  int statements = 0;
  bool comment = false;
  while (std::getline(program, line)) {
    if (line.rfind("/*", 0) == 0) comment = true;
    if (!comment && !line.empty()) {
      ++statements;
      EXPECT_NE(readme.find("    " + line + "\n"), std::string::npos) << line;
    }
    if (line.find("*/") != std::string::npos) comment = false;
  }
  EXPECT_EQ(statements, 4);
}

// consump = a0 + a1 income, invest = b0 + b1 lag(profit) by SUR: the first
// year, without a lagged profit, drops out of both equations; S = R'R / (n - 2)
// from the OLS residuals (both equations have two coefficients), then
// generalized least squares with S^-1 (x) I; the standard errors are the
// square roots of the diagonal of the inverse of the GLS cross-product matrix.
TEST(BundledExamples, MacroWalkthroughAgainstSeeminglyUnrelatedRegressions) {
  const ExampleRun r = runexample("macro", "macro.mdl", "--output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("est.csv written"), std::string::npos);

  const auto d = e2e::readcsv(fs::path(OMBRIX_EXAMPLES) / "macro" / "macro.csv");
  const std::vector<double>& consump = d.at("consump");
  const std::vector<double>& income = d.at("income");
  const std::vector<double>& invest = d.at("invest");
  const std::vector<double>& profit = d.at("profit");
  // equation e: y[e][t] = x[e][t] . beta_e, t over the years after the first
  std::vector<double> y[2];
  std::vector<std::array<double, 2>> x[2];
  for (size_t t = 1; t < consump.size(); ++t) {
    y[0].push_back(consump[t]);
    x[0].push_back({1.0, income[t]});
    y[1].push_back(invest[t]);
    x[1].push_back({1.0, profit[t - 1]});
  }
  const size_t n = y[0].size();
  ASSERT_EQ(n, 21u);
  // ---- OLS per equation, its residuals
  std::vector<double> resid[2];
  for (int e = 0; e < 2; ++e) {
    Matrix xx(2, std::vector<double>(2, 0.0));
    std::vector<double> xy(2, 0.0);
    for (size_t t = 0; t < n; ++t)
      for (int u = 0; u < 2; ++u) {
        xy[u] += x[e][t][u] * y[e][t];
        for (int v = 0; v < 2; ++v) xx[u][v] += x[e][t][u] * x[e][t][v];
      }
    const Matrix xxi = e2e::inverse(xx);
    const double b0 = xxi[0][0] * xy[0] + xxi[0][1] * xy[1], b1 = xxi[1][0] * xy[0] + xxi[1][1] * xy[1];
    for (size_t t = 0; t < n; ++t) resid[e].push_back(y[e][t] - b0 - b1 * x[e][t][1]);
  }
  Matrix s(2, std::vector<double>(2, 0.0));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (size_t t = 0; t < n; ++t) s[i][j] += resid[i][t] * resid[j][t] / double(n - 2);
  const Matrix si = e2e::inverse(s);
  // ---- GLS
  Matrix a(4, std::vector<double>(4, 0.0));
  std::vector<double> c(4, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (size_t t = 0; t < n; ++t)
        for (int u = 0; u < 2; ++u) {
          c[2 * i + u] += si[i][j] * x[i][t][u] * y[j][t];
          for (int v = 0; v < 2; ++v) a[2 * i + u][2 * j + v] += si[i][j] * x[i][t][u] * x[j][t][v];
        }
  const Matrix ai = e2e::inverse(a);
  const e2e::Table table = e2e::table(r.out, "ParameterEstimates SUR 0");
  ASSERT_EQ(table.rows.size(), 4u) << r.out;
  const char* names[] = {"A0", "A1", "B0", "B1"};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(names[k]);
    double b = 0;
    for (int v = 0; v < 4; ++v) b += ai[k][v] * c[v];
    const double se = std::sqrt(ai[k][k]);
    EXPECT_EQ(table.rows[k][0], names[k]);
    EXPECT_NEAR(table.at(k, "Estimate"), b, 1e-7 * (1 + std::fabs(b)));
    EXPECT_NEAR(table.at(k, "StdErr"), se, 1e-7 * se);
  }
}

}  // namespace
