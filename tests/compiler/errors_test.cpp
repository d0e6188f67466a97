// Broken programs: every error reported with its line, column and token, in
// one compile, and never a crash (including a bounded random-mutation run).
#include <algorithm>
#include <random>

#include "harness.h"

using kelpixtest::Prog;

namespace {

struct BadCase {
  const char* name;
  const char* program;
  uint32_t number;
  int line;
  int column;
  const char* token;
};

TEST(CompilerErrors, EachBrokenProgramNamesLineColumnAndToken) {
  const BadCase cases[] = {
      {"missing operand", "a = 1;\nb = 2 * ;", kelpix::kMsgSyntax, 2, 9, ";"},
      {"unbalanced parenthesis", "y = (x + 1;", kelpix::kMsgSyntax, 1, 11, ";"},
      {"missing semicolon at end", "y = x + 1", kelpix::kMsgSyntax, 1, 10, "end of program"},
      {"THEN missing", "IF x > 1 a = 2;", kelpix::kMsgSyntax, 1, 10, "A"},
      {"unknown function", "y = FOO(x);", kelpix::kMsgUnknownFunction, 1, 5, "FOO"},
      {"argument count", "y = MOD(x);", kelpix::kMsgArgCount, 1, 5, "MOD"},
      {"unknown label", "GOTO nowhere;", kelpix::kMsgUnknownLabel, 1, 1, "NOWHERE"},
      {"DO without END", "DO i = 1 TO 3;\n  a = i;", kelpix::kMsgUnclosed, 1, 1, "DO"},
      {"END without DO", "a = 1;\nEND;", kelpix::kMsgMisplaced, 2, 1, "END"},
      // a procedure statement holds for the whole program: no condition or block governs it
      {"FIT as the action of IF", "y = a * x;\nIF x > 2 THEN FIT y;", kelpix::kMsgMisplaced, 2, 15, "FIT"},
      {"PARMS inside DO", "DO;\n  PARMS a;\nEND;\ny = a * x;", kelpix::kMsgMisplaced, 2, 3, "PARMS"},
      {"SOLVE inside a function", "FUNCTION f(a);\nSOLVE y;\nRETURN(a);\nENDFUNC;\ny = f(x);",
       kelpix::kMsgMisplaced, 2, 1, "SOLVE"},
      {"index of a scalar", "a = 1; b = a[2];", kelpix::kMsgNotArray, 1, 12, "A"},
      {"constant index out of range", "ARRAY v[2] p q; b = v[3];", kelpix::kMsgBadArray, 1, 23, "V"},
      {"recursive function", "FUNCTION f(a); RETURN(f(a)); ENDFUNC; y = f(1);", kelpix::kMsgRecursion, 1, 23, "F"},
      {"bad character", "y = x # 2;", kelpix::kMsgBadChar, 1, 7, "#"},
      {"unclosed string", "name = 'abc;", kelpix::kMsgUnclosed, 1, 8, "'"},
      {"unclosed comment", "y = 1; /* no end", kelpix::kMsgUnclosed, 1, 8, "/*"},
      {"duplicate label", "l1: a = 1; l1: b = 2;", kelpix::kMsgDuplicateLabel, 1, 12, "L1"},
      {"text in arithmetic", "y = 'abc' + 1;", kelpix::kMsgTypeMismatch, 1, 5, "'abc'"},
      // a grid of starting values that steps away from its end gives none
      {"empty grid of starting values", "PARMS i 51 TO 3;\ny = i * x;", kelpix::kMsgEmptyRange, 1, 9, "51 TO 3"},
      {"empty grid with a step", "PARMS a 1 b 0 TO 2 BY -1;\ny = a + b * x;", kelpix::kMsgEmptyRange, 1, 13,
       "0 TO 2 BY -1"},
      // the first equation of Y could never be fitted: the second replaces it
      {"two equations for one variable", "PARMS a b;\ny = a + b * x;\n  y = a * x;", kelpix::kMsgTwoEquations, 3, 3,
       "Y"},
      {"a second after a third variable", "y = a;\nz = x;\ny = b;", kelpix::kMsgTwoEquations, 3, 1, "Y"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program);
    EXPECT_FALSE(prog.ok());
    ASSERT_FALSE(prog.diags().empty());
    const kelpix::Diagnostic& d = prog.diags().front();
    EXPECT_EQ(d.number, c.number) << d.text;
    EXPECT_EQ(d.line, c.line) << d.text;
    EXPECT_EQ(d.column, c.column) << d.text;
    EXPECT_EQ(d.token, c.token) << d.text;
    EXPECT_NE(d.text.find("Line " + std::to_string(c.line)), std::string::npos) << d.text;
  }
}

// A variable may be assigned more than once where the first value is used
// or the second does not surely run: those programs compile.
TEST(CompilerErrors, RepeatedAssignmentsThatAreNoSecondEquation) {
  const char* programs[] = {
      "y = a + b * x;\ny = y * c;",                              // the second reads the first
      "t = a * x;\ny1 = t + b;\nt = c * x;\ny2 = t + d;",      // a temporary used between
      "IF x > 0 THEN y = a + b * x;\nELSE y = a - b * x;",       // branches
      "y = a;\nIF x > 0 THEN y = b;",                            // the second is conditional
      "y = 0;\nDO i = 1 TO 3;\n  y = y + i * x;\nEND;",        // a loop
      "y = a;\ny += b;",                                         // an increment
      "y = a;\nz = lag(y);\ny = b;",                            // the first is read through a lag
  };
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    Prog prog(program);
    EXPECT_TRUE(prog.ok()) << prog.errors();
  }
}

// The variables whose values can only come from the data: read by name,
// never assigned, given a value by no declaration.  A variable declared
// endogenous is no exogenous candidate (the default instruments).
TEST(CompilerErrors, FreeNamesAndExogenousCandidates) {
  Prog ok(
      "PARMS a 1 b;\nCONTROL k 2;\nENDOGENOUS w;\nEXOGENOUS g;\nRETAIN r 0;\nARRAY v[2] v1 v2;\n"
      "y = a + b * x + k * w + g + r + z * x2;\nr = r + 1;\nt = lag(x3) + v[1];\nu = t + _obs_ + actual.y;\n");
  ASSERT_TRUE(ok.ok()) << ok.errors();
  std::vector<std::string> got;
  for (const kelpix::FreeName& f : kelpix::kelpixfreenames(ok.p())) {
    got.push_back(f.name + "@" + std::to_string(f.line) + ":" + std::to_string(f.column));
  }
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {"X2@7:37", "X3@9:9", "X@7:13", "Z@7:33"};
  EXPECT_EQ(got, want);
  EXPECT_NE(ok.sym("X")->flags[1] & omb::kFlag26Exogenous, 0);
  EXPECT_NE(ok.sym("G")->flags[1] & omb::kFlag26Exogenous, 0);
  EXPECT_EQ(ok.sym("W")->flags[1] & omb::kFlag26Exogenous, 0);
}

// Whether a program's lags carry only values of their own observations, so
// that the longest lag's count of observations before a run fills every lag
// queue as the whole series before it would.
TEST(CompilerErrors, LagsThatCarryOnlyTheirOwnObservations) {
  struct Case {
    const char* name;
    const char* program;
    bool local;
  };
  const Case cases[] = {
      {"no lag", "y = a + b * x;", true},
      {"data lags", "y = a + b * lag(x) + c * lag2(w) + d * dif(v);", true},
      {"own lag before its equation", "y = a + b * lag(y);", true},
      {"a value made before the lag", "u = x * w;\ny = a + b * lag2(u);", true},
      {"a value made later", "z = lag(u);\nu = x * w;\ny = a + b * z;", true},
      {"lag of a lag", "y = a + b * lag(lag(x));", false},
      {"lag of a lagged value", "u = lag(x);\ny = a + b * lag(u);", false},
      {"lag of a residual with a lag in it", "y = a + b * x;\nresid.y = resid.y + c * zlag(x);\ne = lag(resid.y);",
       false},
      {"a residual lagged before it is made", "y = a + b * x + c * zlag(resid.y);", true},
      {"lag in a branch", "IF x > 0 THEN z = lag(w);\ny = a + b * z;", false},
      {"lag of a value stored in a branch", "u = x;\nIF w > 0 THEN u = w;\ny = a + b * lag(u);", false},
      {"lag after a possible DELETE", "IF x < 0 THEN DELETE;\ny = a + b * lag(x);", false},
      {"lag in a loop", "z = 0;\nDO i = 1 TO 2;\n  z = z + lag(x);\nEND;\ny = a + b * z;", false},
      {"a retained sum", "RETAIN s 0;\ns = s + x;\ny = a + b * lag(x) + c * s;", false},
      {"the observation counter", "y = a + b * lag(x) + c * _obs_;", false},
      {"random draws", "y = a + b * lag(x) + c * nrand(1);", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(std::string("PARMS a b c d;\n") + c.program + "\n");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    EXPECT_EQ(kelpix::kelpixlagslocal(prog.p()), c.local);
  }
}

TEST(CompilerErrors, AllErrorsOfAProgramInOneCompile) {
  Prog prog(
      "a = 1 +;\n"
      "b = 2;\n"
      "c = (3;\n"
      "IF a THEN d = 4;\n"
      "e = * 5;\n");
  ASSERT_FALSE(prog.ok());
  ASSERT_EQ(prog.diags().size(), 3u) << prog.errors();
  EXPECT_EQ(prog.diags()[0].line, 1);
  EXPECT_EQ(prog.diags()[1].line, 3);
  EXPECT_EQ(prog.diags()[2].line, 5);
  // Semantic errors are collected too.
  Prog sem("y = FOO(1);\nz = BAR(2);\nGOTO nowhere;\n");
  ASSERT_EQ(sem.diags().size(), 3u) << sem.errors();
  EXPECT_EQ(sem.diags()[0].token, "FOO");
  EXPECT_EQ(sem.diags()[1].token, "BAR");
  EXPECT_EQ(sem.diags()[2].token, "NOWHERE");
}

TEST(CompilerErrors, ValidProgramsCompileAfterComments) {
  Prog prog("* a statement comment;\n/* a block\ncomment */ y = 1; * another ;\nz = y + 1;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  prog.obs({});
  EXPECT_EQ(prog.get("Z"), 2);
}

// Bounded random mutation of valid and broken programs: the compiler must
// return (a program or diagnostics), and every diagnostic must point inside
// the text.
TEST(CompilerErrors, RandomMutationsNeverCrash) {
  const std::string corpus[] = {
      "y = a + b * x; RESID.z = z - c * LAG(x);",
      "ARRAY v[3] p q r; DO i = 1 TO 3; v[i] = i ** 2; END; IF p > 0 THEN DELETE;",
      "FUNCTION f(a, b); IF a > b THEN RETURN(a); RETURN(b); ENDFUNC; y = f(x, 2);",
      "SELECT(x); WHEN(1, 2) y = 1; OTHERWISE DO; y = 2; END; END; PUT y=;",
      "PARMS a 1 b 2; FIT y / OLS DATA=d; TEST a = b, a + b = 1 / WALD;",
      "l1: a = DIF2(x); LINK l2; RETURN; l2: b = a <> 3 >< 4; RETURN;",
      "name = 'text' || 'more'; IF name = 'x' THEN z = .A;",
  };
  const std::string alphabet = "abxyz0123.;:,()[]{}=<>+-*/'\"|&^~!$@ \nIFTHENDOENDLAG";
  std::mt19937 rng(20261214);
  int compiled = 0, rejected = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = corpus[rng() % std::size(corpus)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 4) {
        case 0: if (!s.empty()) s.erase(pos, 1 + rng() % 4); break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: if (!s.empty()) s[pos] = alphabet[rng() % alphabet.size()]; break;
        default: s.insert(pos, s.substr(rng() % (s.size() + 1), rng() % 12)); break;
      }
    }
    Prog prog(s);
    if (prog.ok()) {
      ++compiled;
      // run one observation: statuses are the defined ones
      const int64_t st = prog.obs({});
      EXPECT_TRUE(st == 0 || st == 2 || st == 4 || st == 5) << s;
    } else {
      ++rejected;
      ASSERT_FALSE(prog.diags().empty()) << s;
      for (const auto& d : prog.diags()) {
        EXPECT_GE(d.line, 1) << s;
        EXPECT_GE(d.column, 1) << s;
      }
    }
  }
  EXPECT_GT(compiled, 0);
  EXPECT_GT(rejected, 0);
}

TEST(CompilerErrors, DeepNestingIsAnErrorNotACrash) {
  std::string deep = "y = " + std::string(5000, '(') + "1" + std::string(5000, ')') + ";";
  Prog prog(deep);
  EXPECT_FALSE(prog.ok());
  std::string ifs;
  for (int k = 0; k < 3000; ++k) ifs += "IF x THEN ";
  ifs += "y = 1;";
  Prog prog2(ifs);
  EXPECT_FALSE(prog2.ok());
}

}  // namespace
