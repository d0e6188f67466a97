// An overflow in a FIT's observation pass stops the run, and its message
// names the statement of the program and the observation where the first
// overflowed value was stored, whether the program runs observations in
// blocks or one at a time, and whatever the thread count.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr int kOverflowplaceRows = 600;  // more than one block of rows

double xat(int i) { return i / 500.0; }

// The first observation whose value of `f` at x overflows, computed here.
template <class F>
int firstoverflow(F f) {
  for (int i = 1; i <= kOverflowplaceRows; ++i)
    if (std::isinf(f(xat(i)))) return i;
  return 0;
}

// d.csv: x at each observation and a y near 1 + 2x.
void overflowplacewritedata(const fs::path& dir) {
  std::ofstream data(dir / "d.csv");
  data << "x,y\n";
  for (int i = 1; i <= kOverflowplaceRows; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%.17g,%.17g\n", xat(i), 1 + 2 * xat(i) + 0.01 * ((i * 7) % 5 - 2));
    data << line;
  }
}

// A program whose pass overflows, the line of the statement that stored the
// first overflowed value and its observation.
struct OverflowCase {
  const char* what;
  const char* program;
  int line, observation;
};

// Each program ends with status 7 and one floating-point message, the one
// that names its statement and observation.
void expectplaces(const fs::path& dir, const std::vector<OverflowCase>& cases) {
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::ProgramRun r = e2e::runprogram(dir, c.program);
    EXPECT_EQ(r.status, 7) << r.err;
    const std::string want = "Floating-point overflow in the statement at line " + std::to_string(c.line) +
                             ", observation " + std::to_string(c.observation) + ".";
    EXPECT_EQ(count(r.err, want), 1) << r.err;
    EXPECT_EQ(count(r.err, "Floating-point"), 1) << r.err;
  }
}

TEST(OverflowPlace, MessageNamesStatementAndObservation) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  overflowplacewritedata(dir);
  // exp overflows where 1000 x exceeds log(DBL_MAX); the product where it
  // exceeds DBL_MAX.
  const int expat = firstoverflow([](double x) { return x * 1000 > std::log(DBL_MAX) ? HUGE_VAL : 0.0; });
  const int productat = firstoverflow([](double x) { return x * 1e306 * 500; });
  ASSERT_GT(expat, 256);  // in the second block
  ASSERT_GT(productat, 1);
  ASSERT_LT(productat, expat);
  const std::vector<OverflowCase> cases = {
      {"an unused variable, blocks of rows", "parms a b;\ny = a + b*x;\nw = exp(1000*x);\nfit y / data=d;\n", 3,
       expat},
      {"an unused variable, more threads",
       "parms a b;\ny = a + b*x;\nw = exp(1000*x);\nfit y / data=d threads=4;\n", 3, expat},
      {"one row at a time (a lag)", "parms a b;\ny = a + b*x;\nv = lag(x);\nw = exp(1000*x);\nfit y / data=d;\n", 4,
       expat},
      {"a product, no routine raising", "parms a b;\ny = a + b*x;\nu = x;\nw = x * 1e306 * 500;\nfit y / data=d;\n",
       4, productat},
      {"the fitted equation", "parms a b;\nv = 1;\ny = a + b*exp(1000*x);\nfit y / data=d;\n", 3, expat},
      {"the earlier observation of two statements",
       "parms a b;\ny = a + b*x;\nw = exp(1000*x);\nz = x * 1e306 * 500;\nfit y / data=d threads=3;\n", 4, productat},
      {"the earlier of two statements at one observation",
       "parms a b;\ny = a + b*x;\nw = exp(1000*x);\nz = 2 * exp(1000*x);\nfit y / data=d;\n", 3, expat},
  };
  expectplaces(dir, cases);
  // Nothing overflows below the first such observation.
  {
    std::ofstream data(dir / "d.csv");
    data << "x,y\n";
    for (int i = 1; i < expat; ++i) data << xat(i) << "," << 1 + 2 * xat(i) + 0.01 * (i % 3) << "\n";
  }
  const e2e::ProgramRun r = e2e::runprogram(dir, "parms a b;\ny = a + b*x;\nw = exp(1000*x);\nfit y / data=d;\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, "Floating-point"), 0) << r.err;
}

// The same for a SOLVE: its jobs report the first place one of them noted,
// whether the observations are solved in one job or replications in several.
TEST(OverflowPlace, SolveMessageNamesStatementAndObservation) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  overflowplacewritedata(dir);
  std::ofstream(dir / "s.csv") << "_NAME_,y\ny,1\n";
  const int expat = firstoverflow([](double x) { return x * 1000 > std::log(DBL_MAX) ? HUGE_VAL : 0.0; });
  const int productat = firstoverflow([](double x) { return x * 1e306 * 500; });
  ASSERT_LT(productat, expat);
  const std::vector<OverflowCase> cases = {
      {"an unused variable", "parms a 1 b 2;\ny = a + b*x;\nw = exp(1000*x);\nsolve y / data=d;\n", 3, expat},
      {"replications in several jobs",
       "parms a 1 b 2;\ny = a + b*x;\nw = exp(1000*x);\nsolve y / data=d sdata=s random=4 seed=3 threads=4;\n", 3, expat},
      {"a product, no routine raising", "parms a 1 b 2;\nu = x;\nw = x * 1e306 * 500;\ny = a + b*x;\nsolve y / data=d;\n",
       3, productat},
      {"the solved equation, one row at a time",
       "parms a 1 b 2;\nv = lag(x);\ny = a + b*exp(1000*x);\nsolve y / data=d;\n", 3, expat},
  };
  expectplaces(dir, cases);
}

// A function that gives a missing value for an overflowed argument (the
// functions of lists, the probability functions) leaves no overflowed value
// in any variable: the message names the statement of its call and the
// observation all the same, when the program runs observations in blocks
// and one at a time, in a FIT and in a SOLVE.
TEST(OverflowPlace, AnOverflowedArgumentOfAFunctionNamesItsStatement) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  overflowplacewritedata(dir);
  const int productat = firstoverflow([](double x) { return x * 1e306 * 500; });
  ASSERT_GT(productat, 1);
  const char* const calls[] = {"sum(x * 1e306 * 500, 1)", "mean(x * 1e306 * 500, 2)", "min(x * 1e306 * 500, 1)",
                               "max(x * 1e306 * 500, 1)", "probt(x * 1e306 * 500, 5)", "probchi(x * 1e306 * 500, 3)",
                               "probf(x * 1e306 * 500, 3, 4)"};
  std::vector<OverflowCase> cases;
  std::vector<std::string> programs;  // the cases' texts
  for (const char* call : calls) {
    const std::string w = std::string("w = ") + call + ";\n";
    programs.push_back("parms a b;\ny = a + b*x;\n" + w + "fit y / data=d;\n");
    programs.push_back("parms a b;\ny = a + b*x;\nv = lag(x);\n" + w + "fit y / data=d;\n");
    programs.push_back("parms a 1 b 2;\ny = a + b*x;\n" + w + "solve y / data=d;\n");
  }
  for (size_t k = 0; k < programs.size(); ++k)
    cases.push_back({programs[k].c_str(), programs[k].c_str(), k % 3 == 1 ? 4 : 3, productat});
  // the call comes before a store of an overflowed value on a later line
  const std::string both = "parms a b;\ny = a + b*x;\nw = probt(x * 1e306 * 500, 5);\nz = x * 1e306 * 500;\n"
                           "fit y / data=d;\n";
  cases.push_back({"a call, then a store", both.c_str(), 3, productat});
  expectplaces(dir, cases);
  // SUM and MEAN of an overflowed argument are missing, not a NaN that one
  // pass would take for a value that changes at every evaluation
  for (const char* call : {"sum(x * 1e306 * 500, 1)", "mean(x * 1e306 * 500, 2)"}) {
    SCOPED_TRACE(call);
    const e2e::ProgramRun r = e2e::runprogram(dir, std::string("w = ") + call + ";\nsolve w / onepass data=d;\n");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(count(r.err, "Floating-point overflow in the statement at line 1, observation " +
                               std::to_string(productat) + "."),
              1)
        << r.err;
    EXPECT_EQ(r.err.find("simultaneous"), std::string::npos) << r.err;
  }
}

}  // namespace
