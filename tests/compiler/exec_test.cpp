// Programs run over observations: values, missing values, lags, arrays,
// control flow, statuses and user functions.
#include <cmath>
#include <functional>

#include "harness.h"
#include "prb/prb.h"

using kelpixtest::kMiss;
using kelpixtest::missing;
using kelpixtest::Prog;

namespace {

using Values = std::map<std::string, double>;

// A value that must be missing, with the kind code it must carry (0: any).
struct Expect {
  std::string name;
  double value;
  // When this is set, runcases checks only that the result is missing and does not look at value.
  bool missing = false;
};

// One observation: the variables set before the run, the values expected after it, and the status
// the run must return. The default status 0 is a run to the normal end; DELETE, STOP, ABORT and a
// bad array index each need their own code here.
struct Obs {
  Values inputs;
  std::vector<Expect> expect;
  int64_t status = 0;
};

// The observations run in order on one compiled program, so lag queues and retained values pass
// from one to the next, and reordering them changes the expected results.
struct ExecCase {
  const char* name;
  const char* program;
  std::vector<Obs> observations;
};

// Shorthand for an expected missing value; the 0 only fills the value field and is never compared.
Expect M(const std::string& n) { return {n, 0, true}; }

// Compiles each program once and feeds it all its observations. A program that fails to compile
// ends the whole function through ASSERT_TRUE, so the cases after it in the list do not run; a
// wrong status or value is recorded and the run goes on.
void runcases(const std::vector<ExecCase>& cases) {
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    int k = 0;
    for (const Obs& o : c.observations) {
      SCOPED_TRACE("observation " + std::to_string(++k));
      EXPECT_EQ(prog.obs(o.inputs), o.status);
      for (const Expect& e : o.expect) {
        SCOPED_TRACE(e.name);
        const double got = prog.get(e.name);
        if (e.missing) {
          EXPECT_TRUE(missing(got)) << got;
        } else {
          // Checked apart from the number, so that an unexpected missing value is reported as such
          // and not just as an unequal double.
          EXPECT_FALSE(missing(got));
          // Allows a difference of a few units in the last place, which leaves room for the
          // rounding in cases such as LOG(EXP(x)). Tests that need exact bits compare them without
          // runcases.
          EXPECT_DOUBLE_EQ(got, e.value);
        }
      }
    }
  }
}

// Power binds tighter than a leading minus and groups from the right: -2 ** 2 is -4, and 2 ** 3 **
// 2 is 2 ** 9 = 512. Comparisons yield 1 or 0 and can be added, so A in the second case counts
// three true ones. <> is the maximum and >< the minimum. INT cuts toward zero, giving -2 for -2.5.
TEST(CompilerExec, ArithmeticAndOperators) {
  const double x = 1.75;
  runcases({
      {"precedence", "a = 2 + 3 * 4 ** 2; b = -2 ** 2; c = 2 ** 3 ** 2; d = (2 + 3) * 4; e = 7 / 2 - 1;",
       {{{}, {{"A", 2 + 3 * 16}, {"B", -4}, {"C", std::pow(2.0, 9.0)}, {"D", 20}, {"E", 2.5}}}}},
      {"comparisons in both forms",
       "a = (1 < 2) + (2 <= 2) + (3 > 4) + (4 >= 5) + (2 = 2) + (2 ^= 2); b = (1 LT 2) + (2 EQ 2) + (3 NE 3) + (5 GE 6);"
       "c = 3 ~= 4; d = 2 IN (1, 2, 3); e = 5 IN (1, 2);",
       {{{}, {{"A", 3}, {"B", 2}, {"C", 1}, {"D", 1}, {"E", 0}}}}},
      {"logical", "a = 1 & 0; b = 1 | 0; c = ^1; d = NOT 0; e = 2 > 1 AND 3 > 2; f = 0 OR 0;",
       {{{}, {{"A", 0}, {"B", 1}, {"C", 0}, {"D", 1}, {"E", 1}, {"F", 0}}}}},
      {"min and max operators", "a = 3 <> 5; b = 3 >< 5; c = -1 <> -4 >< 2;",
       {{{}, {{"A", 5}, {"B", 3}, {"C", -1}}}}},
      {"functions", "a = ABS(-x); b = SQRT(16); c = MOD(7, 3); d = INT(-2.5); e = ROUND(2.567, 0.01); f = MAX(1, 7, 3); g = MIN(4, 2, 9); h = LOG(EXP(x));",
       {{{{"X", x}}, {{"A", x}, {"B", 4}, {"C", 1}, {"D", -2}, {"E", 2.57}, {"F", 7}, {"G", 2}, {"H", x}}}}},
      {"plus-assignment", "RETAIN s 10; s += x;", {{{{"X", 2}}, {{"S", 12}}}, {{{"X", 3}}, {{"S", 15}}}}},
  });
}

TEST(CompilerExec, ExpAndPowerAreTheLibrarysOwn) {
  Prog prog("a = EXP(x); b = x ** y; c = x ** 3;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  struct In {
    double x, y;
  };
  // The inputs include a negative base with a whole power, and 700, whose exponential is near the
  // top of the double range.
  for (In in : {In{0.5, 1.5}, In{-3.25, 2.0}, In{700.0, 0.125}, In{1e-3, -2.5}}) {
    SCOPED_TRACE(in.x);
    ASSERT_EQ(prog.obs({{"X", in.x}, {"Y", in.y}}), 0);
    // Bits are compared, so a difference in the last place fails. For C this means that a constant
    // power of 3 must round as prbpow does, which repeated multiplication need not do.
    EXPECT_EQ(kelpixtest::bits(prog.get("A")), kelpixtest::bits(omb::prbexp(in.x)));
    EXPECT_EQ(kelpixtest::bits(prog.get("B")), kelpixtest::bits(omb::prbpow(in.x, in.y)));
    EXPECT_EQ(kelpixtest::bits(prog.get("C")), kelpixtest::bits(omb::prbpow(in.x, 3.0)));
  }
}

// SUM adds in any order what fits a double: a partial sum that leaves the
// range (1e308 + 1e308) is no overflow when the whole does not, and the
// values near 0 beside it keep every bit.
TEST(CompilerExec, SumsWhosePartialSumsLeaveTheRange) {
  // S and T add the same values in opposite orders, since plain addition may fail in just one of
  // them: 1e308 + 1e308 overflows at once from the left, while from the right -1e308 + 1e308 gives
  // 0 and the sum comes out.
  Prog prog("s = SUM(x, y, z); t = SUM(z, y, x); m = MEAN(x, y, z);");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  struct Case {
    double x, y, z, sum;
  };
  // In the rows with 1e-310 and 5e-324 the large values cancel and the tiny one must survive.
  // Adding it to 1e308 first would round it away and leave 0.
  const Case cases[] = {
      {1e308, 1e308, -1e308, 1e308},
      {1e308, -1e308, 1e-310, 1e-310},
      {1.5e308, 1.5e308, -1.25e308, 1.75e308},
      {-1e308, -1e308, 1e308, -1e308},
      {1e308, 5e-324, -1e308, 5e-324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z);
    ASSERT_EQ(prog.obs({{"X", c.x}, {"Y", c.y}, {"Z", c.z}}), 0);
    EXPECT_EQ(prog.get("S"), c.sum);
    EXPECT_EQ(prog.get("T"), c.sum);
    // The relative part serves the large means. Near 0 it underflows, so the absolute 1e-323, two
    // of the smallest steps a double has, covers a mean such as 5e-324 / 3, which no double can
    // hold.
    EXPECT_NEAR(prog.get("M"), c.sum / 3, std::fabs(c.sum / 3) * 1e-15 + 1e-323);
  }
  // a sum beyond the range is still beyond it
  ASSERT_EQ(prog.obs({{"X", 1e308}, {"Y", 1e308}, {"Z", 1e308}}), 0);
  EXPECT_TRUE(std::isinf(prog.get("S")));
  // The sum 3e308 is infinite but the mean 1e308 fits, so MEAN cannot be had by dividing the
  // finished SUM by the count.
  EXPECT_EQ(prog.get("M"), 1e308);
}

// Operators pass a missing value on, even in x ** 0, where the C library's pow would give 1. List
// functions leave it out: MEAN(x, 4, 6) is 10 / 2 = 5. In comparisons it is an ordinary lowest
// value, and .A ranks above the plain one. In the last case Y is 5 after the first observation and
// must not still be 5 after the second.
TEST(CompilerExec, MissingValues) {
  const double a_miss = kelpixtest::missingcode(0xBE);  // .A
  runcases({
      {"arithmetic propagates", "a = x + 1; b = x * 0; c = -x; d = x ** 0; e = EXP(x);",
       {{{{"X", kMiss}}, {M("A"), M("B"), M("C"), M("D"), M("E")}}}},
      {"list functions skip missing", "s = SUM(x, 1, 2); n = N(x, 1); m = NMISS(x, x, 3); t = MEAN(x, 4, 6); u = MISSING(x); v = MAX(x, -5);",
       {{{{"X", kMiss}}, {{"S", 3}, {"N", 1}, {"M", 2}, {"T", 5}, {"U", 1}, {"V", -5}}}}},
      {"missing orders below every number", "a = (x < -1e300); b = (x = .); c = (.A > .); d = (x >< 3); e = (x = .A);",
       {{{{"X", kMiss}}, {{"A", 1}, {"B", 1}, {"C", 1}, M("D"), {"E", 0}}}, {{{"X", a_miss}}, {{"A", 1}, {"E", 1}}}}},
      {"missing is false", "IF x THEN a = 1; ELSE a = 2;", {{{{"X", kMiss}}, {{"A", 2}}}, {{{"X", 3}}, {{"A", 1}}}}},
      {"domain errors give missing", "a = LOG(x); b = SQRT(x); c = 1 / (x + 1);",
       {{{{"X", -1}}, {M("A"), M("B"), M("C")}}}},
      {"assigned variables are missing at each new observation", "IF x > 0 THEN y = x;",
       {{{{"X", 5}}, {{"Y", 5}}}, {{{"X", -1}}, {M("Y")}}}},
  });
  // The missing value a program yields is the standard one.
  Prog prog("a = x + 1;");
  ASSERT_EQ(prog.obs({{"X", a_miss}}), 0);
  // The input was .A, so its kind is not carried into the result. This pattern is a NaN, which
  // never equals itself as a double, hence the comparison of bits.
  EXPECT_EQ(kelpixtest::bits(prog.get("A")), 0xFFFFD10000000000ull);
}

// An equation with a variance equation has its normalized residual
// NRESID. = RESID. / sqrt(H.) (RESID. = predicted less actual), missing where the variance is not positive
// (a domain the program's own text does not show); a program that assigns
// NRESID. itself keeps its own.
TEST(CompilerExec, VarianceEquationsGiveNormalizedResiduals) {
  // In the first row the residual is 1 + 2 * 3 - 10 = -3 and the variance 4, so the normalized one
  // is -3 / 2 = -1.5. The program with its own assignment gives 7 * -3 = -21 instead.
  runcases({
      {"made for the equation", "y = a + b * x; h.y = v;",
       {{{{"A", 1}, {"B", 2}, {"X", 3}, {"Y", 10}, {"V", 4}}, {{"RESID.Y", -3}, {"NRESID.Y", -1.5}}},
        {{{"A", 1}, {"B", 2}, {"X", 3}, {"Y", 4}, {"V", 0.25}}, {{"RESID.Y", 3}, {"NRESID.Y", 6}}},
        {{{"A", 1}, {"B", 2}, {"X", 3}, {"Y", 10}, {"V", 0}}, {{"RESID.Y", -3}, M("NRESID.Y")}},
        {{{"A", 1}, {"B", 2}, {"X", 3}, {"Y", 10}, {"V", -1}}, {{"RESID.Y", -3}, M("NRESID.Y")}}}},
      {"the program's own kept", "y = a + b * x; h.y = v; nresid.y = 7 * resid.y;",
       {{{{"A", 1}, {"B", 2}, {"X", 3}, {"Y", 10}, {"V", 4}}, {{"NRESID.Y", -21}}}}},
  });
}

TEST(CompilerExec, LagsAcrossObservationsAndAfterReset) {
  Prog prog("y = LAG(x); z = LAG2(x); d = DIF(x); e = DIF2(x);");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  const double xs[] = {1, 4, 9, 16, 25};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // The second pass must find empty queues; without the reset LAG(x) would start with 25, the
    // last value of the first pass.
    prog.fullreset();
    for (int t = 0; t < 5; ++t) {
      SCOPED_TRACE(t);
      ASSERT_EQ(prog.obs({{"X", xs[t]}}), 0);
      // value at lag k, or missing while the queue fills
      auto lagged = [&](int k) { return t >= k ? xs[t - k] : kMiss; };
      struct Want {
        const char* name;
        double value;
      };
      // DIF2 is the value less the one two observations back, not a difference of differences: at
      // t = 2 it is 9 - 1 = 8, not 5 - 3 = 2.
      const Want wants[] = {{"Y", lagged(1)}, {"Z", lagged(2)}, {"D", t >= 1 ? xs[t] - xs[t - 1] : kMiss},
                            {"E", t >= 2 ? xs[t] - xs[t - 2] : kMiss}};
      for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        const double got = prog.get(w.name);
        if (missing(w.value)) {
          EXPECT_TRUE(missing(got)) << got;
        } else {
          EXPECT_EQ(got, w.value);
        }
      }
    }
  }
  // Largest lag and the lead-in queries.
  EXPECT_EQ(prog.p()->query(prog.p(), 'l'), 2);
  EXPECT_EQ(prog.p()->query(prog.p(), 'x'), 1);
  // A lag inside a branch advances only when evaluated.
  Prog branch("IF x > 0 THEN y = LAG(x);");
  ASSERT_TRUE(branch.ok());
  branch.obs({{"X", 1}});
  branch.obs({{"X", -1}});
  branch.obs({{"X", 3}});
  // The second observation skips the LAG call, so its -1 never enters the queue and the third
  // still gets the 1 stored by the first.
  EXPECT_EQ(branch.get("Y"), 1);
}

TEST(CompilerExec, RetainCarriesValues) {
  // N has no start value and begins missing, which SUM skips, so the first count is 1. T is not
  // retained: it is missing again at each observation and stays 1.
  runcases({{"running sum and count", "RETAIN s 0 n; s = s + x; n = SUM(n, 1); t = SUM(t, 1);",
             {{{{"X", 2}}, {{"S", 2}, {"N", 1}, {"T", 1}}},
              {{{"X", 5}}, {{"S", 7}, {"N", 2}, {"T", 1}}},
              {{{"X", 1}}, {{"S", 8}, {"N", 3}, {"T", 1}}}}}});
  Prog prog("RETAIN s 100; s = s + 1;");
  prog.obs({});
  prog.obs({});
  EXPECT_EQ(prog.get("S"), 102);
  prog.fullreset();
  prog.obs({});
  // The full reset brings back the start value 100, so the sum is 101 and not 103.
  EXPECT_EQ(prog.get("S"), 101);
}

TEST(CompilerExec, ArraysAndLoops) {
  runcases({
      {"iterative DO over an array",
       "ARRAY a[4] a1 a2 a3 a4; DO i = 1 TO 4; a[i] = i * x; END; s = a1 + a2 + a3 + a4; t = a{2} + a(3);",
       {{{{"X", 2}}, {{"S", 20}, {"T", 10}, {"I", 5}}}}},
      {"implicit element names and initial values", "ARRAY w[3] (10 20 30); s = w1 + w2 + w[3];",
       {{{}, {{"S", 60}, {"W2", 20}}}}},
      {"two dimensions", "ARRAY m[2, 3]; DO i = 1 TO 2; DO j = 1 TO 3; m[i, j] = 10 * i + j; END; END; a = m[2, 1]; b = m6;",
       {{{}, {{"A", 21}, {"B", 23}}}}},
      {"BY and a downward loop", "s = 0; DO k = 10 TO 1 BY -3; s = s + k; END;", {{{}, {{"S", 10 + 7 + 4 + 1}, {"K", -2}}}}},
      {"WHILE and UNTIL", "n = 0; DO WHILE(n < 5); n = n + 2; END; m = 0; DO UNTIL(m >= 3); m = m + 1; END; q = 0; DO UNTIL(1); q = q + 1; END;",
       {{{}, {{"N", 6}, {"M", 3}, {"Q", 1}}}}},
      {"list DO", "s = 0; DO v = 2, 3, 7; s = s + v; END;", {{{}, {{"S", 12}}}}},
      {"loop with missing bound runs no time", "s = 1; DO i = 1 TO x; s = s + 1; END;", {{{{"X", kMiss}}, {{"S", 1}}}}},
      {"bad index aborts", "ARRAY a[2] p q; a[x] = 1;", {{{{"X", 3}}, {}, omb::kExecAbort}, {{{"X", 2}}, {{"Q", 1}}, 0}}},
  });
}

// A RETURN reached through LINK goes back to the statement after the LINK; one in the main program
// ends the observation. Without the latter the LINK case would fall into its own subroutine and
// leave A at 4. Observations with an empty list check the status alone.
TEST(CompilerExec, ControlFlow) {
  runcases({
      {"IF THEN ELSE with blocks", "IF x > 0 THEN DO; a = 1; b = 2; END; ELSE DO; a = -1; b = -2; END;",
       {{{{"X", 1}}, {{"A", 1}, {"B", 2}}}, {{{"X", -1}}, {{"A", -1}, {"B", -2}}}}},
      {"SELECT with a subject", "SELECT(x); WHEN(1) r = 10; WHEN(2, 3) r = 20; OTHERWISE r = 30; END;",
       {{{{"X", 1}}, {{"R", 10}}}, {{{"X", 3}}, {{"R", 20}}}, {{{"X", 9}}, {{"R", 30}}}}},
      {"SELECT with conditions", "SELECT; WHEN(x < 0) r = -1; WHEN(x > 0) r = 1; OTHERWISE r = 0; END;",
       {{{{"X", -4}}, {{"R", -1}}}, {{{"X", 0}}, {{"R", 0}}}}},
      {"GOTO skips", "a = 1; IF x THEN GOTO skip; a = 2; skip: b = a * 10;",
       {{{{"X", 1}}, {{"A", 1}, {"B", 10}}}, {{{"X", 0}}, {{"A", 2}, {"B", 20}}}}},
      {"LINK and RETURN", "a = 1; LINK twice; b = a; RETURN; twice: a = a * 2; RETURN;",
       {{{}, {{"A", 2}, {"B", 2}}}}},
      {"DELETE", "IF x < 0 THEN DELETE; y2 = x;", {{{{"X", -1}}, {}, omb::kExecDelete}, {{{"X", 1}}, {{"Y2", 1}}, 0}}},
      {"STOP and ABORT", "IF x = 1 THEN STOP; IF x = 2 THEN ABORT; z = 1;",
       {{{{"X", 1}}, {}, omb::kExecStop}, {{{"X", 2}}, {}, omb::kExecAbort}, {{{"X", 3}}, {{"Z", 1}}, 0}}},
  });
}

// Variables assigned in a function are its own: T inside f is 5 while the program's T stays 100.
// OUTARGS copies results back to the caller, which is how swap turns 3 and 6 into 6 and 3. A
// RETURN in a branch leaves the function at once, or sgn(-2) would be 1.
TEST(CompilerExec, UserFunctionsAndSubroutines) {
  runcases({
      {"function", "FUNCTION sq(v); RETURN(v * v); ENDFUNC; y2 = sq(x) + sq(2);", {{{{"X", 3}}, {{"Y2", 13}}}}},
      {"locals do not leak", "FUNCTION f(a); t = a + 1; RETURN(t * 2); ENDFUNC; t = 100; r = f(x);",
       {{{{"X", 4}}, {{"R", 10}, {"T", 100}}}}},
      {"nested calls", "FUNCTION g(a, b); RETURN(a - b); ENDFUNC; FUNCTION h(a); RETURN(g(a, 1) * 3); ENDFUNC; r = h(x);",
       {{{{"X", 5}}, {{"R", 12}}}}},
      {"subroutine with OUTARGS", "SUBROUTINE swap(a, b); OUTARGS a, b; t = a; a = b; b = t; ENDSUB; p = x; q = 2 * x; CALL swap(p, q);",
       {{{{"X", 3}}, {{"P", 6}, {"Q", 3}}}}},
      {"function with a branch", "FUNCTION sgn(v); IF v < 0 THEN RETURN(-1); RETURN(1); ENDFUNC; r = sgn(x);",
       {{{{"X", -2}}, {{"R", -1}}}, {{{"X", 2}}, {{"R", 1}}}}},
  });
}

TEST(CompilerExec, EquationsInNormalizedAndGeneralForm) {
  Prog prog("y = a + b * x; EQ.two = z - c; PRED.w = 2 * x; H.y = s2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  // These values and the results computed from them are exact in binary, so the checks below can
  // ask for equality. The prediction is 6.5, the residual -0.75, and GMM_H.Y is 0.5625 - 0.5 =
  // 0.0625.
  const double a = 0.5, b = 2.0, x = 3.0, yobs = 7.25;
  prog.set("A", a);
  prog.set("B", b);
  ASSERT_EQ(prog.obs({{"Y", yobs}, {"X", x}, {"Z", 4}, {"C", 1}, {"W", 5}, {"S2", 0.5}}), 0);
  EXPECT_EQ(prog.get("PRED.Y"), a + b * x);
  EXPECT_EQ(prog.get("ACTUAL.Y"), yobs);
  EXPECT_EQ(prog.get("RESID.Y"), a + b * x - yobs);
  EXPECT_EQ(prog.get("EQ.TWO"), 3);
  EXPECT_EQ(prog.get("RESID.W"), 6 - 5);
  EXPECT_EQ(prog.get("GMM_H.Y"), (a + b * x - yobs) * (a + b * x - yobs) - 0.5);
  const omb::ZvSymbol* resid = prog.sym("RESID.Y");
  ASSERT_NE(resid, nullptr);
  EXPECT_TRUE(resid->flags[2] & omb::kFlag27Normalized);
  EXPECT_TRUE(prog.sym("Y")->flags[0] & omb::kFlag25Assigned);
  EXPECT_TRUE(prog.sym("X")->flags[0] & omb::kFlag25Read);
  EXPECT_TRUE(prog.sym("X")->flags[1] & omb::kFlag26Exogenous);
  EXPECT_FALSE(prog.sym("Y")->flags[1] & omb::kFlag26Exogenous);
}

// Default instruments are the program's exogenous candidates: a parameter
// without a start value is read and never assigned, but is no candidate.
TEST(CompilerExec, ParametersAreNoExogenousCandidates) {
  Prog prog("PARMS a b 1 c; y = a + b * x + c * z; CONTROL k; w = k * x;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  for (const char* name : {"A", "B", "C"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(prog.sym(name)->flags[1] & omb::kFlag26Exogenous);
  }
  // X and Z show that the flag is set at all; without them a compiler that never set it would pass
  // the loop above.
  EXPECT_TRUE(prog.sym("X")->flags[1] & omb::kFlag26Exogenous);
  EXPECT_TRUE(prog.sym("Z")->flags[1] & omb::kFlag26Exogenous);
}

TEST(CompilerExec, CharacterValuesAndPut) {
  Prog prog("LENGTH name $ 12; IF x > 0 THEN name = 'positive'; ELSE name = 'other'; isp = (name = 'positive'); PUT x= name;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  prog.obs({{"X", 1}});
  // The stored text is padded with blanks to 12 characters, yet it equals the 8-character literal,
  // so trailing blanks do not count in the comparison.
  EXPECT_EQ(prog.get("ISP"), 1);
  omb::ZvTextRecord* rec = prog.p()->text(prog.p(), prog.sym("NAME"), prog.inst(), 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->length, 12);
  EXPECT_EQ(std::string(rec->text, 12), "positive    ");
  prog.obs({{"X", -1}});
  EXPECT_EQ(prog.get("ISP"), 0);
  // The pointer was taken before the second run, so the program must write the new text into the
  // same record, with blanks over what is left of the longer old value.
  EXPECT_EQ(std::string(rec->text, 12), "other       ");
  // Character symbols the library creates later leave earlier records in place.
  for (int k = 0; k < 64; ++k) {
    const std::string n = "LATE" + std::to_string(k);
    ASSERT_NE(prog.p()->create(prog.p(), n.data(), static_cast<int64_t>(n.size()), 'v', 'c'), nullptr);
  }
  // The same address must come back after 64 new symbols, since a caller may hold a record pointer
  // while others are created.
  EXPECT_EQ(prog.p()->text(prog.p(), prog.sym("NAME"), prog.inst(), 0), rec);
  EXPECT_EQ(std::string(rec->text, 12), "other       ");
  omb::ZvTextRecord* late = prog.p()->text(prog.p(), prog.sym("LATE63"), prog.inst(), 0);
  ASSERT_NE(late, nullptr);
  // A character symbol that no statement has assigned reads as blanks over its whole length.
  EXPECT_EQ(std::string(late->text, static_cast<size_t>(late->length)), std::string(static_cast<size_t>(late->length), ' '));
}

}  // namespace
