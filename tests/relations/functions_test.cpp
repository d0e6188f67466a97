// The model language's built-in functions against values computed in
// 50-digit arithmetic (functions.csv, made by functions_ref.py beside it):
// every function at the edges of its range, its poles and far tails, each
// value within 1e-13 relative (1e-300 absolute below the normal range), and
// a missing value exactly where the table has none; the analytic derivative
// of every function (in each argument that moves: a degrees of freedom
// too) against a central difference of the program's own values; the random functions the same at any thread count,
// with the seed choosing the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace fntest {

namespace fs = std::filesystem;

struct Row {
  std::string fn;
  std::vector<std::string> args;  // as written: "." a missing value
  std::string value;              // "." a missing value
};

std::vector<Row> readtable() {
  std::ifstream in(fs::path(OMBRIX_SOURCE_DIR) / "tests/relations/functions.csv");
  std::string line;
  std::getline(in, line);  // header
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    Row r;
    r.fn = cells.at(0);
    for (size_t k = 1; k <= 3; ++k)
      if (!cells.at(k).empty()) r.args.push_back(cells[k]);
    r.value = cells.at(4);
    rows.push_back(r);
  }
  return rows;
}

bool close(double got, double want) {
  if (got == want) return true;
  return std::fabs(got - want) <= 1e-13 * std::fabs(want) || std::fabs(got - want) <= 1e-300;
}

// Every row of one function and arity, solved in one pass: row k of the
// data holds its arguments and OUT= its value.
TEST(Functions, EveryBuiltInMatchesFiftyDigitValues) {
  const std::vector<Row> rows = readtable();
  ASSERT_GT(rows.size(), 500u);
  std::map<std::pair<std::string, size_t>, std::vector<const Row*>> groups;
  for (const Row& r : rows) groups[{r.fn, r.args.size()}].push_back(&r);
  const e2e::TempDir scratch;
  for (const auto& [key, members] : groups) {
    const auto& [fn, arity] = key;
    SCOPED_TRACE(fn);
    const char* names[] = {"a", "b", "c"};
    std::ostringstream data, call;
    data << "id";
    for (size_t k = 0; k < arity; ++k) data << "," << names[k];
    data << "\n";
    for (size_t i = 0; i < members.size(); ++i) {
      data << i + 1;
      for (const std::string& a : members[i]->args) data << "," << a;
      data << "\n";
    }
    std::ofstream(scratch.path / "d.csv") << data.str();
    call << fn << "(";
    for (size_t k = 0; k < arity; ++k) call << (k > 0 ? ", " : "") << names[k];
    call << ")";
    const e2e::ProgramRun run =
        e2e::runprogram(scratch.path, "id id;\nv = " + call.str() + ";\nsolve v / onepass data=d out=o;\n");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.num.count("V"), 1u) << run.err;
    const std::vector<double>& got = run.num.at("V");
    ASSERT_EQ(got.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const Row& r = *members[i];
      std::string args;
      for (const std::string& a : r.args) args += (args.empty() ? "" : ", ") + a;
      if (r.value == ".") {
        EXPECT_TRUE(std::isnan(got[i])) << fn << "(" << args << ") = " << got[i] << ", want missing";
      } else {
        const double want = std::strtod(r.value.c_str(), nullptr);
        EXPECT_TRUE(close(got[i], want)) << fn << "(" << args << ") = " << e2e::number(got[i]) << ", want "
                                         << r.value << " (" << std::fabs(got[i] - want) / std::fabs(want)
                                         << " relative)";
      }
    }
    // a call outside the domain is noted once (however often the solve
    // runs its observation), and not blamed on the data
    size_t notes = 0, expected = 0;
    for (size_t at = run.err.find("NOTE: The function"); at != std::string::npos;
         at = run.err.find("NOTE: The function", at + 1))
      ++notes;
    for (const Row* r : members) expected += r->value == "." ? 1 : 0;
    EXPECT_LE(notes, expected) << run.err;
    // and named as the program wrote it (ARCOS, not its alias)
    bool bad = false;
    for (const Row* r : members)
      bad = bad || (r->value == "." && std::find(r->args.begin(), r->args.end(), ".") == r->args.end());
    if (bad && fn != "VAR" && fn != "ROUND") {
      EXPECT_NE(run.err.find("NOTE: The function " + fn + " was called"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("read missing values of the data"), std::string::npos) << run.err;
  }
}

// The reference lists every function of the table (and the random ones)
// with its domain.
TEST(Functions, TheReferenceListsEveryFunction) {
  const std::string page = e2e::readfile(fs::path(OMBRIX_SOURCE_DIR) / "docs/reference/functions.md");
  std::vector<std::string> names = {"URAND", "NRAND", "RAND"};
  for (const Row& r : readtable())
    if (std::find(names.begin(), names.end(), r.fn) == names.end()) names.push_back(r.fn);
  EXPECT_EQ(names.size(), 54u);  // the compiler's table of built-ins
  for (const std::string& name : names) {
    const bool listed = page.find("`" + name + "(") != std::string::npos || page.find("`" + name + "`") != std::string::npos;
    EXPECT_TRUE(listed) << name;
  }
}

// The analytic derivative against a central difference of the program's
// own values: y = F(a + x) fitted by least squares, whose standard error of
// a is sqrt(s^2 / sum F'(a + x_i)^2) with F' at the estimate; the test forms
// F' from the values of F that a solve gives at the estimate plus and less
// a step.
struct DerivCase {
  const char* expr;  // of u, written @
  double a0;         // the parameter the data are made at
  double scale;      // the spread of x
};

TEST(Functions, AnalyticDerivativesMatchCentralDifferences) {
  const DerivCase cases[] = {
      {"exp(@)", 0.3, 1},         {"log(@)", 2.0, 1},          {"log10(@)", 2.0, 1},       {"log2(@)", 2.0, 1},
      {"sqrt(@)", 2.0, 1},        {"sin(@)", 0.3, 1},          {"cos(@)", 0.3, 1},         {"tan(@)", 0.3, 0.5},
      {"arsin(@)", 0.1, 0.3},     {"asin(@)", 0.1, 0.3},       {"arcos(@)", 0.1, 0.3},     {"acos(@)", 0.1, 0.3},
      {"atan(@)", 0.3, 1},        {"sinh(@)", 0.3, 1},         {"cosh(@)", 0.3, 1},        {"tanh(@)", 0.3, 1},
      {"abs(@)", 2.0, 1},         {"probnorm(@)", 0.3, 1},     {"cdfnormal(@)", 0.3, 1},   {"pdfnormal(@)", 0.3, 1},
      {"logistic(@)", 0.3, 1},    {"expm1(@)", 0.3, 1},        {"log1p(@)", 0.3, 1},       {"erf(@)", 0.3, 1},
      {"erfc(@)", 0.3, 1},        {"probit(@)", 0.4, 0.3},     {"lgamma(@)", 2.5, 1},      {"gamma(@)", 2.5, 1},
      {"digamma(@)", 2.5, 1},     {"digamma(@)", -1.5, 0.3},   {"lgamma(@)", -1.5, 0.3},   {"atan2(@, 1.5)", 0.3, 1},
      {"mod(@, 7)", 2.0, 1},      {"sum(@, x, 1)", 0.3, 1},    {"mean(@, 2 * @, x)", 0.3, 1},
      {"probchi(@, 3)", 2.0, 1},  {"probt(@, 4.5)", 0.3, 1},   {"probf(@, 3, 7)", 1.5, 1}, {"min(@, 5)", 0.3, 1},      {"max(@, -5)", 0.3, 1},      {"@ ** 2.5", 2.0, 1},
      {"trigamma(@)", 2.5, 1},    {"trigamma(@)", -1.5, 0.2},  {"trigamma(@)", 0.7, 0.3}, {"uss(@, x, 2)", 0.3, 1},   {"var(@, x, 2)", 0.3, 1},
      {"probchi(2, @)", 3.0, 1},  {"probt(-2, @)", 1.5, 0.5},    {"probf(1.5, @, 7)", 3.0, 1}, {"probf(1.5, 3, @)", 2.0, 1},
  };
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const int n = 12;
  {
    std::ofstream d(dir / "d.csv");
    d << "id,x,e\n";
    for (int i = 0; i < n; ++i) d << i + 1 << "," << (i - 5.5) / 5.5 << "," << 0.01 * std::sin(3.0 * i) << "\n";
  }
  auto with = [](std::string expr, const std::string& u) {
    for (size_t at = expr.find('@'); at != std::string::npos; at = expr.find('@', at + u.size()))
      expr.replace(at, 1, u);
    return expr;
  };
  for (const DerivCase& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " at " + e2e::number(c.a0));
    const std::string xs = "(" + e2e::number(c.scale) + " * x)";
    // the data at a0, with a little noise
    e2e::ProgramRun made = e2e::runprogram(
        dir, "id id;\ny = " + with(c.expr, "(" + e2e::number(c.a0) + " + " + xs + ")") + " + e;\nsolve y / onepass data=d out=o;\n");
    ASSERT_EQ(made.status, 0) << made.err;
    {
      std::ofstream f(dir / "f.csv");
      f << "x,y\n";
      for (int i = 0; i < n; ++i) f << e2e::number((i - 5.5) / 5.5) << "," << e2e::number(made.num.at("Y")[i]) << "\n";
    }
    std::ofstream(dir / "p.mdl") << "parms a " << e2e::number(c.a0 + 0.01) << ";\ny = " << with(c.expr, "(a + " + xs + ")")
                                  << ";\nfit y / data=f converge=1e-12;\n";
    std::error_code ec;
    fs::remove(dir / "o.csv", ec);
    const std::string cmd = "cd '" + dir.string() + "' && " + e2e::cli() + " p.mdl --output csv >out.txt 2>err.txt";
    ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << e2e::readfile(dir / "err.txt");
    const std::string out = e2e::readout(dir / "out.txt");
    const double ahat = e2e::table(out, "ParameterEstimates OLS 0").at(0, "Estimate");
    const double se = e2e::table(out, "ParameterEstimates OLS 0").at(0, "StdErr");
    const double ms = e2e::table(out, "ResidSummary OLS 0").at(0, "MS");
    // F at the estimate plus and less a step, from the program itself
    const double h = 1e-5;
    e2e::ProgramRun fd = e2e::runprogram(
        dir, "id id;\nup = " + with(c.expr, "(" + e2e::number(ahat + h) + " + " + xs + ")") + ";\ndn = " +
                 with(c.expr, "(" + e2e::number(ahat - h) + " + " + xs + ")") + ";\nsolve up dn / onepass data=d out=o;\n");
    ASSERT_EQ(fd.status, 0) << fd.err;
    double sumsq = 0.0;
    for (int i = 0; i < n; ++i) {
      const double d = (fd.num.at("UP")[i] - fd.num.at("DN")[i]) / (2 * h);
      sumsq += d * d;
    }
    EXPECT_NEAR(se, std::sqrt(ms / sumsq), 1e-6 * se) << "estimate " << ahat;
  }
}

// ESTIMATE's standard errors and TEST's Wald statistic by the delta method,
// at values and derivatives far from 1: y = p fitted to two points p0 -+ h
// gives p = p0 with standard error h; ESTIMATE of f(p) has the error
// |f'(p)| h and TEST f(p) = c the statistic ((f(p) - c) / (f'(p) h))^2, with
// f' formed here, in closed form or (TANH, whose 1 - tanh^2 loses every digit
// once tanh rounds to 1) as a central difference of tanh u - sign(u) =
// -sign(u) 2 / (e^{2|u|} + 1), which keeps its digits.  The error is right
// wherever a double holds it, whether or not its square does, and so is the
// Wald statistic of one restriction at any scale a double holds (its
// derivative 1e-160 or 1e303 alike): no such restriction is judged dependent.
// A restriction whose derivative is below 1e-8 of its value per unit of its
// parameter (tanh at 20: 1.7e-17) is flat to rounding and gets no Wald
// statistic, whatever its scale: those rows check ESTIMATE only.
TEST(Functions, EstimateAndWaldFollowTheDeltaMethodAtAnyScale) {
  struct Case {
    const char* expr;  // of p
    double p0, h;
    std::function<double(double)> deriv;
    double rhs = 0.0;  // TEST expr = rhs
    bool wald = true;
  };
  const auto tanhprime = [](double u) {
    const auto tail = [](double v) { return -(v > 0 ? 1.0 : -1.0) * 2.0 / (std::exp(2.0 * std::fabs(v)) + 1.0); };
    const double d = 1e-4;
    return (tail(u + d) - tail(u - d)) / (2.0 * d);
  };
  const std::vector<Case> cases = {
      {"exp(p)", 370, 1e-4, [](double p) { return std::exp(p); }},
      {"exp(p + 698)", 1.8, 1e-4, [](double p) { return std::exp(p + 698); }, 1e304},
      {"exp(p)", 709, 1e-4, [](double p) { return std::exp(p); }, 8e307},
      {"1e160 * p", 370, 1e-4, [](double) { return 1e160; }},
      {"1e-160 * p", 370, 1e-4, [](double) { return 1e-160; }},
      {"1e-160 * p", 1.8, 0.25, [](double) { return 1e-160; }},
      {"1e150 * p", 370, 1e5, [](double) { return 1e150; }},
      {"1e-150 * p", 370, 1e-4, [](double) { return 1e-150; }},
      {"1e-300 * p", 370, 1e-4, [](double) { return 1e-300; }},
      {"tanh(p)", 20, 1e-4, tanhprime, 0.0, false},
      {"tanh(p)", -20, 1e-4, tanhprime, 0.0, false},
      {"tanh(p)", 8, 1e-4, tanhprime},
      {"tanh(2 * p)", 0.3, 1e-4, [&](double p) { return 2.0 * tanhprime(2.0 * p); }},
  };
  // a cell as a number, NaN where the table shows none
  const auto cell = [](const e2e::Table& t, const std::string& col) -> double {
    for (size_t j = 0; j < t.header.size(); ++j)
      if (t.header[j] == col && !t.rows.empty() && j < t.rows[0].size()) {
        char* end = nullptr;
        const double v = std::strtod(t.rows[0][j].c_str(), &end);
        return *end == '\0' && !t.rows[0][j].empty() ? v : NAN;
      }
    return NAN;
  };
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " at " + e2e::number(c.p0) + " = " + e2e::number(c.rhs));
    std::ofstream(dir / "d.csv") << "y\n" << e2e::number(c.p0 - c.h) << "\n" << e2e::number(c.p0 + c.h) << "\n";
    std::ofstream(dir / "p.mdl") << "parms p " << e2e::number(c.p0) << ";\ny = p;\nfit y / data=d;\nestimate 'f' "
                                  << c.expr << ";\n"
                                  << (c.wald ? "test " + std::string(c.expr) + " = " + e2e::number(c.rhs) + ";\n" : "");
    const std::string cmd = "cd '" + dir.string() + "' && " + e2e::cli() + " p.mdl --output csv >out.txt 2>err.txt";
    ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << e2e::readfile(dir / "err.txt");
    const std::string err = e2e::readfile(dir / "err.txt");
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    const std::string out = e2e::readout(dir / "out.txt");
    const auto parms = e2e::table(out, "ParameterEstimates OLS 0");
    const double p = parms.at(0, "Estimate"), se = parms.at(0, "StdErr");
    ASSERT_NEAR(se, c.h, 1e-6 * c.h);
    const auto est = e2e::table(out, "TermEstimates0 OLS 0");
    const double want = std::fabs(c.deriv(p)) * se;
    const double z = cell(est, "Estimate") / want;
    EXPECT_NEAR(cell(est, "StdErr"), want, 1e-6 * want);
    EXPECT_NEAR(cell(est, "tValue"), z, 1e-6 * std::fabs(z));
    // the restriction's value over its error: f - c formed from f's digits
    const double zc = (cell(est, "Estimate") - c.rhs) / want;
    if (c.wald) {
      EXPECT_NEAR(cell(e2e::table(out, "TestResults OLS 0"), "Statistic"), zc * zc, 1e-6 * zc * zc);
    }
  }
}

// An ESTIMATE expression whose value leaves the range of a double (an
// overflow of EXP, or of its derivative alone) is shown missing, its standard
// error too (not an infinity, nor an error of 0), with a note naming it; the
// other expressions of the statement keep their values.
TEST(Functions, EstimateBeyondTheRangeOfADoubleIsMissingWithANote) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "y\n1.9\n2.1\n";
  std::ofstream(dir / "p.mdl") << "parms p 2;\ny = p;\nfit y / data=d;\n"
                                  "estimate 'big' exp(800 * p), 'edge' exp(354 * p), 'two' 2 * p;\n";
  const std::string cmd = "cd '" + dir.string() + "' && " + e2e::cli() + " p.mdl --output csv >out.txt 2>err.txt";
  ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << e2e::readfile(dir / "err.txt");
  const std::string err = e2e::readfile(dir / "err.txt");
  const std::string out = e2e::readout(dir / "out.txt");
  const auto est = e2e::table(out, "TermEstimates0 OLS 0");
  ASSERT_EQ(est.rows.size(), 3u) << out;
  const auto text = [&](size_t row, const std::string& col) {
    for (size_t j = 0; j < est.header.size(); ++j)
      if (est.header[j] == col) return est.rows.at(row).at(j);
    return std::string("no column ") + col;
  };
  // exp(800 p) overflows: its value, error and t missing
  for (const char* col : {"Estimate", "StdErr", "tValue"}) EXPECT_EQ(text(0, col), "") << col;
  EXPECT_NE(err.find("ESTIMATE expression big cannot be evaluated"), std::string::npos) << err;
  // exp(354 p) = 1.4e307 is a double, its derivative 354 exp(354 p) is not
  EXPECT_NEAR(est.at(1, "Estimate"), std::exp(708.0), 1e-9 * std::exp(708.0));
  EXPECT_EQ(text(1, "StdErr"), "");
  EXPECT_NE(err.find("standard error of the ESTIMATE expression edge"), std::string::npos) << err;
  // the statement's other expression is untouched: 2p with error 2 * 0.1
  EXPECT_NEAR(est.at(2, "Estimate"), 4.0, 1e-12);
  EXPECT_NEAR(est.at(2, "StdErr"), 0.2, 1e-9);
}

// Degrees of freedom estimated through far tails: the fit of
// y = LOG(PROBT(x, nu)) at x from -10^1.5 to -10^60 (tails down to 1e-270,
// dffit.csv) converges to the least-squares estimate and standard error of
// 50-digit arithmetic (dffit_ref.csv, both made by functions_ref.py), the
// error within 1e-9 of itself: the derivative in a degrees of freedom keeps
// its relative digits in the tail.  A row of dffit_ref.csv is a data file
// and the estimate and error of its model here.
TEST(Functions, DegreesOfFreedomFitThroughTheFarTailMatchesFiftyDigitFit) {
  const fs::path here = fs::path(OMBRIX_SOURCE_DIR) / "tests/relations";
  const std::map<std::string, std::string> models = {{"dffit", "parms nu 4;\ny = log(probt(x, nu));\n"}};
  std::ifstream in(here / "dffit_ref.csv");
  std::string line;
  std::getline(in, line);  // header
  size_t fits = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> ref = e2e::split(line);
    ASSERT_EQ(ref.size(), 3u) << line;
    SCOPED_TRACE(ref[0]);
    const double estimate = std::strtod(ref[1].c_str(), nullptr), stderror = std::strtod(ref[2].c_str(), nullptr);
    const e2e::TempDir scratch;
    const fs::path& dir = scratch.path;
    fs::copy_file(here / (ref[0] + ".csv"), dir / "f.csv");
    std::ofstream(dir / "p.mdl") << models.at(ref[0]) << "fit y / data=f converge=1e-12;\n";
    const std::string cmd = "cd '" + dir.string() + "' && " + e2e::cli() + " p.mdl --output csv >out.txt 2>err.txt";
    ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << e2e::readfile(dir / "err.txt");
    const std::string out = e2e::readout(dir / "out.txt");
    const auto table = e2e::table(out, "ParameterEstimates OLS 0");
    EXPECT_NEAR(table.at(0, "Estimate"), estimate, 1e-3 * stderror);
    EXPECT_NEAR(table.at(0, "StdErr"), stderror, 1e-9 * stderror);
    ++fits;
  }
  EXPECT_EQ(fits, models.size());
}

// URAND, RAND and NRAND: OUT= the same to the bit at one thread and at
// three; the seed names the stream (the same seed the same numbers in
// another program whatever else it draws, another seed numbers unrelated to
// them); the draws uniform on (0, 1) and standard normal by their moments;
// one pass solves a program of draws.
TEST(Functions, RandomDrawsDependOnTheSeedAndNotOnTheThreads) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const int n = 40000;
  {
    std::ofstream d(dir / "big.csv");
    d << "x,y\n";
    for (int i = 0; i < n; ++i) d << i % 97 << "," << 1 + 2 * (i % 97) + 0.01 * (i % 13) << "\n";
  }
  const std::string fit = "parms a 1 b 1;\noutvars u v w z;\ny = a + b * x;\nu = urand(7);\nv = rand(12345);\n"
                          "w = nrand(7);\nz = urand();\nfit y / data=big out=o;\n";
  std::string first;
  for (const char* threads : {"--threads 1", "--threads 3"}) {
    const e2e::ProgramRun r = e2e::runprogram(dir, fit, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = e2e::readfile(dir / "o.csv");
    if (first.empty()) first = text;
    else EXPECT_TRUE(text == first) << "OUT= differs between one thread and three";
  }
  // the seed's stream: reordered and with other draws between, urand(7)
  // gives the numbers it gave
  const std::string again = "parms a 1 b 1;\noutvars q u;\ny = a + b * x;\nq = urand(99) + nrand(98);\n"
                            "u = urand(7);\nfit y / data=big out=o;\n";
  const e2e::ProgramRun base = e2e::runprogram(dir, fit);
  const e2e::ProgramRun other = e2e::runprogram(dir, again);
  ASSERT_EQ(base.status, 0) << base.err;
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(base.num.at("U") == other.num.at("U"));
  const std::vector<double>& u = base.num.at("U");
  const std::vector<double>& v = base.num.at("V");
  const std::vector<double>& w = base.num.at("W");
  const std::vector<double>& z = base.num.at("Z");
  ASSERT_EQ(u.size(), static_cast<size_t>(n));
  double su = 0, suu = 0, sw = 0, sww = 0, suv = 0, suz = 0, sv = 0, sz = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(u[i] > 0 && u[i] < 1 && v[i] > 0 && v[i] < 1 && z[i] > 0 && z[i] < 1) << i;
    su += u[i];
    suu += u[i] * u[i];
    sv += v[i];
    sz += z[i];
    suv += (u[i] - 0.5) * (v[i] - 0.5);
    suz += (u[i] - 0.5) * (z[i] - 0.5);
    sw += w[i];
    sww += w[i] * w[i];
  }
  // five standard errors of each moment
  const double root = std::sqrt(static_cast<double>(n));
  EXPECT_NEAR(su / n, 0.5, 5 * std::sqrt(1.0 / 12) / root);
  EXPECT_NEAR(sv / n, 0.5, 5 * std::sqrt(1.0 / 12) / root);
  EXPECT_NEAR(sz / n, 0.5, 5 * std::sqrt(1.0 / 12) / root);
  EXPECT_NEAR(suu / n, 1.0 / 3, 5 * std::sqrt(4.0 / 45) / root);
  EXPECT_NEAR(suv / n, 0.0, 5 * (1.0 / 12) / root) << "seeds 7 and 12345 draw related numbers";
  EXPECT_NEAR(suz / n, 0.0, 5 * (1.0 / 12) / root) << "seed 7 and the default draw related numbers";
  EXPECT_NEAR(sw / n, 0.0, 5 / root);
  EXPECT_NEAR(sww / n, 1.0, 5 * std::sqrt(2.0) / root);
  // one pass solves draws: nothing in them is simultaneous
  std::ofstream(dir / "d.csv") << "id\n1\n2\n3\n";
  const e2e::ProgramRun solved = e2e::runprogram(dir, "id id;\nu = urand(7);\nsolve u / onepass data=d out=o;\n");
  ASSERT_EQ(solved.status, 0) << solved.err;
  ASSERT_EQ(solved.num.at("U").size(), 3u);
  EXPECT_NE(solved.num.at("U")[0], solved.num.at("U")[1]);
}

}  // namespace fntest
