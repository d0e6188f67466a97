// Programs of any size and shape: a flat sum of a million terms, long
// chains of dependent assignments and derivatives as deep as a sum is long
// compile, differentiate and run, with values and derivatives checked
// against their closed forms; nesting beyond the limits is an error at its
// line and column, never a crash.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

using kelpixtest::Prog;

namespace {

std::string repeat(const std::string& piece, int64_t n) {
  std::string s;
  s.reserve(piece.size() * static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) s += piece;
  return s;
}

// The value after one observation that asks for derivatives.
double runvalue(const Prog& prog, const std::map<std::string, double>& inputs, omb::ZvSymbol* s) {
  omb::ZvProgram* p = prog.p();
  omb::ZvResetRecord r{};
  p->reset(p, 0, &r);
  for (auto& [n, v] : inputs) prog.set(n, v);
  omb::FitExecRequest req{};
  req.derivlevel = 1;
  req.count = 1;
  req.self56 = &req.odebase;
  EXPECT_EQ(p->run(p, &req), 0);
  return *p->address(p, s, prog.inst(), 0);
}

struct SizeCase {
  const char* name;
  std::function<std::string()> program;
  std::map<std::string, double> inputs;  // parameters and data
  // closed forms at the inputs: the prediction and dRESID.Y/dV for each V
  double pred;
  std::map<std::string, double> derivs;
};

constexpr double kX = 0.5, kA = 1.25, kB = -2.0, kC = 1.0;
constexpr int64_t kMillion = 1000000, kLong = 100000, kLinks = 10000, kWide = 250;

const SizeCase kSizeCases[] = {
    // y = a + b x + x + ... + x, a million terms in one left chain
    {"flat sum of a million terms", [] { return "y = a + b * x" + repeat(" + x", kMillion - 2) + ";"; },
     {{"A", kA}, {"B", kB}, {"X", kX}}, kA + kB * kX + (kMillion - 2) * kX, {{"A", 1.0}, {"B", kX}}},
    // dy/da = (n - 1) x: the derivative code is itself a chain n deep
    {"derivative as long as the sum", [] { return "y = b * x" + repeat(" + a * x", kLong - 1) + ";"; },
     {{"A", kA}, {"B", kB}, {"X", kX}}, kB * kX + (kLong - 1) * kA * kX, {{"A", (kLong - 1) * kX}, {"B", kX}}},
    // t1 = x + 0; t2 = t1 + 0; ... y = a + b tn
    {"chain of dependent assignments",
     [] {
       std::string s = "t1 = x + 0;\n";
       for (int64_t k = 2; k <= kLinks; ++k) s += "t" + std::to_string(k) + " = t" + std::to_string(k - 1) + " + 0;\n";
       return s + "y = a + b * t" + std::to_string(kLinks) + ";";
     },
     {{"A", kA}, {"B", kB}, {"X", kX}}, kA + kB * kX, {{"A", 1.0}, {"B", kX}}},
    // tk = t(k-1) c: y = a + b x c^n, dy/dc = b n x c^(n-1)
    {"chain with a parameter in every link",
     [] {
       std::string s = "t0 = x;\n";
       for (int64_t k = 1; k <= kLinks; ++k) s += "t" + std::to_string(k) + " = t" + std::to_string(k - 1) + " * c;\n";
       return s + "y = a + b * t" + std::to_string(kLinks) + ";";
     },
     {{"A", kA}, {"B", kB}, {"C", kC}, {"X", kX}}, kA + kB * kX, {{"A", 1.0}, {"B", kX}, {"C", kB * kLinks * kX}}},
    // a + (x + (x + ... (b x))): 150 levels of parentheses stay within the limit
    {"nested parentheses within the limit", [] { return "y = a + " + repeat("(x + ", 150) + "b * x" + repeat(")", 150) + ";"; },
     {{"A", kA}, {"B", kB}, {"X", kX}}, kA + 150 * kX + kB * kX, {{"A", 1.0}, {"B", kX}}},
    // one call with the most arguments a call takes: y = a + SUM(b x, x, ..., x)
    {"function of 250 arguments", [] { return "y = a + SUM(b * x" + repeat(", x", kWide - 1) + ");"; },
     {{"A", kA}, {"B", kB}, {"X", kX}}, kA + kB * kX + (kWide - 1) * kX, {{"A", 1.0}, {"B", kX}}},
    // a chain of products and quotients: y = a * x / x * x / x ... * b
    {"long product", [] { return "y = a" + repeat(" * x / x", kLong / 2) + " * b;"; },
     {{"A", kA}, {"B", kB}, {"X", kX}}, kA * kB, {{"A", kB}, {"B", kA}}},
};

TEST(CompilerSize, WideAndLongProgramsCompileWithTheirDerivatives) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program());
    ASSERT_TRUE(prog.ok()) << prog.errors();
    omb::ZvProgram* p = prog.p();
    omb::ZvSymList functions{}, variables{};
    p->initlist(p, &functions, 1);
    p->initlist(p, &variables, 4);
    p->append(p, &functions, prog.sym("RESID.Y"));
    for (auto& [v, d] : c.derivs) p->append(p, &variables, prog.sym(v));
    omb::ZvDerivRequest req{};
    req.functions = &functions;
    req.variables = &variables;
    ASSERT_EQ(p->derivatives(p, &req, 0), 0);
    EXPECT_EQ(runvalue(prog, c.inputs, prog.sym("PRED.Y")), c.pred);
    for (auto& [v, expected] : c.derivs) {
      SCOPED_TRACE(v);
      const std::string name = "@RESID.Y/@" + v;
      omb::ZvSymbol* d = p->findderivative(p, name.data(), static_cast<int64_t>(name.size()), 0);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(runvalue(prog, c.inputs, d), expected);
    }
    kelpixtest::freepattern(p, req.pattern);
    kelpixtest::freelists(p, {&functions, &variables});
  }
}

// A simultaneous chain of n equations, as a solve asks for its Jacobian
// (every residual with respect to every variable, in solve mode):
//   y0 = x + 0.5 y1;   yk = c y(k-1) + 0.1 x   (k = 1 .. n-1).
// Each residual RESID.yk = PRED.yk - yk, so the Jacobian has exactly 2n
// entries: -1 on the diagonal, 0.5 at (0, 1) and c at (k, k-1); every
// other pair is a structural zero and has no entry.  Asked with the
// columns in program order, then again reversed (the pattern's column
// numbers follow the request; the second request finds its keys made).
TEST(CompilerSize, SimultaneousChainJacobianHoldsOnlyItsEntries) {
  constexpr int64_t n = 20000;
  constexpr double c = 0.75, x = 2.0;
  std::string text = "y0 = x + 0.5 * y1;\n";
  for (int64_t k = 1; k < n; ++k) text += "y" + std::to_string(k) + " = c * y" + std::to_string(k - 1) + " + 0.1 * x;\n";
  Prog prog(text);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  omb::ZvOptionRecord option{};
  option.code = -10;  // solving, not estimating
  ASSERT_EQ(p->option(p, &option, 2, 0), 0);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "columns reversed" : "columns in order");
    omb::ZvSymList rows{}, cols{};
    p->initlist(p, &rows, n);
    p->initlist(p, &cols, n);
    std::vector<int64_t> varofcol(n);
    for (int64_t k = 0; k < n; ++k) {
      p->append(p, &rows, prog.sym("RESID.Y" + std::to_string(k)));
      varofcol[static_cast<size_t>(k)] = reversed ? n - 1 - k : k;
      p->append(p, &cols, prog.sym("Y" + std::to_string(varofcol[static_cast<size_t>(k)])));
    }
    omb::ZvDerivRequest req{};
    req.functions = &rows;
    req.variables = &cols;
    ASSERT_EQ(p->derivatives(p, &req, 0), 0);
    const omb::SimPattern& pat = req.pattern;
    ASSERT_EQ(pat.entries.count, static_cast<uint32_t>(2 * n));
    // the values after one observation with derivatives
    omb::ZvResetRecord reset{};
    p->reset(p, 0, &reset);
    prog.set("X", x);
    prog.set("C", c);
    for (int64_t k = 0; k < n; ++k) *p->address(p, cols.items[k], prog.inst(), 0) = 1.0 + 0.001 * static_cast<double>(k);
    omb::FitExecRequest run{};
    run.derivlevel = 1;
    run.count = 1;
    run.self56 = &run.odebase;
    ASSERT_EQ(p->run(p, &run), 0);
    std::vector<int> seen(static_cast<size_t>(2 * n), 0);  // per expected entry: times met
    uint32_t previousrow = 0, previouscol = 0;
    for (uint32_t e = 0; e < pat.entries.count; ++e) {
      const uint32_t r = pat.rowindex[e], col = pat.colindex[e];
      ASSERT_LT(r, static_cast<uint32_t>(n));
      ASSERT_LT(col, static_cast<uint32_t>(n));
      // row-major, columns ascending within a row
      if (e > 0) {
        ASSERT_TRUE(r > previousrow || (r == previousrow && col > previouscol)) << e;
      }
      previousrow = r;
      previouscol = col;
      const int64_t i = r, j = varofcol[col];
      const double value = *p->address(p, pat.entries.items[e], prog.inst(), 0);
      double expected = 0;
      size_t slot = 0;
      if (j == i) {
        expected = -1;
        slot = static_cast<size_t>(2 * i);
      } else if (i == 0 && j == 1) {
        expected = 0.5;
        slot = 1;
      } else if (i > 0 && j == i - 1) {
        expected = c;
        slot = static_cast<size_t>(2 * i + 1);
      } else {
        ADD_FAILURE() << "entry at a structural zero (" << i << ", " << j << ")";
        continue;
      }
      ++seen[slot];
      EXPECT_EQ(value, expected) << "(" << i << ", " << j << ")";
    }
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << "expected entry " << k;
    kelpixtest::freepattern(p, req.pattern);
    kelpixtest::freelists(p, {&rows, &cols});
  }
}

// Nesting deeper than the limits: one error at the statement, no crash,
// whatever the shape (the parser, the code generator and the freeing of the
// trees all meet it).
TEST(CompilerSize, NestingBeyondTheLimitIsAnError) {
  struct Bad {
    const char* name;
    std::string program;
    int line, column;
  };
  const Bad cases[] = {
      {"parentheses", "parms a;\ny = " + repeat("(", kLong) + "a" + repeat(")", kLong) + ";", 2, 1},
      {"signs", "parms a;\ny = " + repeat("- ", kLong) + "a;", 2, 1},
      {"powers", "parms a;\ny = a" + repeat(" ** a", kLong) + ";", 2, 1},
      {"nested IF", "parms a;\n" + repeat("IF a THEN ", kLong) + "y = a;", 2, 1},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program);
    EXPECT_FALSE(prog.ok());
    ASSERT_FALSE(prog.diags().empty());
    const kelpix::Diagnostic& d = prog.diags().front();
    EXPECT_GE(d.line, c.line);
    EXPECT_NE(d.detail.find("shallower"), std::string::npos) << d.detail;
    // the statements after it are read as at the top of the program: a FIT
    // there is in its place, so the one error stays the only one
    Prog after(c.program + "\nfit y;");
    ASSERT_FALSE(after.diags().empty());
    EXPECT_EQ(after.diags().size(), 1u) << after.diags().back().detail;
  }
}

// A program written with carriage returns alone, or with CR LF, counts its
// lines as one written with line feeds: the error is placed on its line.
TEST(CompilerSize, EveryLineEndCountsALine) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(end)));
    const std::string e(end);
    Prog prog("parms a b;" + e + "y = a + b*x;" + e + "/* a" + e + " comment */ z = " + e + "  w = ;" + e);
    ASSERT_FALSE(prog.diags().empty());
    const kelpix::Diagnostic& d = prog.diags().front();
    EXPECT_EQ(d.line, 5);
    EXPECT_EQ(d.column, 7);
  }
}

}  // namespace
