// TEST, ESTIMATE, RESTRICT and BOUNDS statements: planned for every FIT run,
// refused at their line and column when malformed, and handed to the library
// as statement nodes on the run options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontfixture.h"
#include "hostrt.h"
#include "omb_stmt.h"
#include "buildpaths.h"

namespace {

namespace fs = std::filesystem;
using ombfront::Problem;
using ombfront::RunPlan;

const char* const kStmtsModel = "parms a b c;\ny = a + b * x + c * z;\n";

TEST(FrontStatements, PlannedForEveryFitRun) {
  // The script ends in FIT, SOLVE and FIT, so the plans are runs 0, 1 and 2, and the statements
  // above them have to reach both FIT runs and not just the first one.
  const std::string source = std::string(kStmtsModel) +
                             "test a + b = 1, 'zero' c = 0 / lr;\n"
                             "test b = 0;\n"
                             "estimate 'sum' a + b, b * c / covb corrb;\n"
                             "restrict a >= 0, b = 2 * c;\n"
                             "bounds 0 <= a < 5, c >= -1, b > c;\n"
                             "fit y / data=d;\nsolve y / data=d;\nfit y / data=d ols;\n";
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  // The message is the first problem's text; the empty check keeps problems[0] from being read
  // when planning fails without reporting a problem.
  ASSERT_TRUE(ombfront::planscript(source, &runs, &problems)) << (problems.empty() ? "" : problems[0].text);
  ASSERT_EQ(runs.size(), 3u);
  // Indexes 0 and 2 are the two FIT runs. The SOLVE at index 1 carries fewer statements and is
  // checked after the loop.
  for (size_t r : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(r);
    const RunPlan& p = runs[r];
    // Two TESTs, one ESTIMATE and one RESTRICT make four; the BOUNDS statement is kept apart in
    // p.bounds.
    ASSERT_EQ(p.stmts.size(), 4u);
    EXPECT_EQ(p.stmts[0].kind, 1);
    EXPECT_EQ(p.stmts[0].testkinds, omb::kFstTestKindLR);
    // One statement holds a list: the comma separates two equations that share the kind, the line
    // and the options after the slash.
    EXPECT_EQ(p.stmts[0].exprs.size(), 2u);
    EXPECT_EQ(p.stmts[0].exprs[1].label, "zero");
    EXPECT_EQ(p.stmts[0].line, 3);
    EXPECT_EQ(p.stmts[1].testkinds, omb::kFstTestKindWald);  // the default test
    EXPECT_EQ(p.stmts[2].kind, 4);
    // an expression without a label is named by its text
    EXPECT_EQ(p.stmts[2].exprs[0].label, "sum");
    // The script has b * c in lower case, so a label taken from the text shows the names in upper
    // case.
    EXPECT_EQ(p.stmts[2].exprs[1].label, "B * C");
    // COVB and CORRB each set their own byte, in that order; COVB alone gives options 100 in the
    // run driver test below.
    EXPECT_EQ(p.stmts[2].outopts[0], 1);
    EXPECT_EQ(p.stmts[2].outopts[1], 1);
    EXPECT_EQ(p.stmts[3].kind, 3);
    EXPECT_EQ(p.stmts[3].exprs.size(), 2u);
    // names the expressions use
    std::vector<std::string> names;
    // The names are gathered over both equations of the first TEST, a + b = 1 and c = 0, and come
    // in upper case in order of first use.
    for (const auto& n : p.stmts[0].names) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
    // BOUNDS: chains split into relations, the smaller side first
    ASSERT_EQ(p.bounds.size(), 1u);
    // The four relations are 0 <= A, A < 5, -1 <= C and C < B: the chain gives two, and the two
    // written with > or >= swap their sides.
    const auto& b = p.bounds[0].bounds;
    ASSERT_EQ(b.size(), 4u);
    // An empty name marks a side that is a number, whose value field then counts.
    EXPECT_TRUE(b[0].small.name.name.empty());
    EXPECT_EQ(b[0].small.value, 0.0);
    EXPECT_EQ(b[0].large.name.name, "A");
    EXPECT_FALSE(b[0].strict);
    EXPECT_EQ(b[1].small.name.name, "A");
    EXPECT_EQ(b[1].large.value, 5.0);
    EXPECT_TRUE(b[1].strict);
    EXPECT_EQ(b[2].small.value, -1.0);
    EXPECT_EQ(b[2].large.name.name, "C");
    EXPECT_EQ(b[3].small.name.name, "C");
    EXPECT_EQ(b[3].large.name.name, "B");
    EXPECT_TRUE(b[3].strict);
  }
  // A SOLVE run takes the RESTRICT statements alone, and the BOUNDS: a
  // constrained solve restricts and bounds its solved variables with them.
  ASSERT_EQ(runs[1].stmts.size(), 1u);
  // Kind 3 is the RESTRICT statement, as in the last entry of the FIT runs, with both of its
  // restrictions.
  EXPECT_EQ(runs[1].stmts[0].kind, 3);
  EXPECT_EQ(runs[1].stmts[0].exprs.size(), 2u);
  EXPECT_TRUE(runs[0].stmts[0].out.name.empty());
  EXPECT_EQ(runs[1].bounds.size(), 1u);
}

// OUT= of TEST and ESTIMATE names a data set of the statement (an ESTIMATE
// with one marks its third option byte); RANGE holds for every run.
TEST(FrontStatements, OutputDataSetsAndRange) {
  const std::string source = std::string(kStmtsModel) +
                             "test a = 0 / lm out=tests;\n"
                             "estimate a + b / out='e s.csv';\n"
                             "range x = 2 to 5.5;\n"
                             "fit y / data=d;\nfit y / data=d sur;\n";
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  ASSERT_TRUE(ombfront::planscript(source, &runs, &problems)) << (problems.empty() ? "" : problems[0].text);
  ASSERT_EQ(runs.size(), 2u);
  for (const RunPlan& p : runs) {
    ASSERT_EQ(p.stmts.size(), 2u);
    // An unquoted name is turned to upper case, while the quoted one below keeps its case and its
    // blank; the quoted flag records which form was used.
    EXPECT_EQ(p.stmts[0].out.name, "TESTS");
    EXPECT_FALSE(p.stmts[0].out.quoted);
    EXPECT_EQ(p.stmts[0].out.line, 3);
    // The third option byte stays 0 for a TEST even though it has an OUT= data set; only the
    // ESTIMATE below sets it.
    EXPECT_EQ(p.stmts[0].outopts[2], 0);
    EXPECT_EQ(p.stmts[1].out.name, "e s.csv");
    EXPECT_TRUE(p.stmts[1].out.quoted);
    EXPECT_EQ(p.stmts[1].outopts[2], 1);
    EXPECT_EQ(p.rangevar.name, "X");
    EXPECT_EQ(p.rangefirst, 2.0);
    EXPECT_EQ(p.rangelast, 5.5);
  }
  // Either end may be left open.
  for (const char* stmt : {"range x = 3;", "range x to 3;", "range x;"}) {
    SCOPED_TRACE(stmt);
    // The vectors still hold the two earlier plans with the range 2 to 5.5, so finding the new
    // range in runs[0] also shows that planscript replaces their contents.
    ASSERT_TRUE(ombfront::planscript(std::string(kStmtsModel) + stmt + "\nfit y / data=d;\n", &runs, &problems));
    // Index 8 follows "range x ": it is '=' when only a first value is given, 't' when only a last
    // one is. In "range x;" it is the string's terminator, so both ends are expected to be
    // infinite.
    EXPECT_EQ(runs[0].rangefirst, stmt[8] == '=' ? 3.0 : -HUGE_VAL);
    EXPECT_EQ(runs[0].rangelast, stmt[8] == 't' ? 3.0 : HUGE_VAL);
  }
}

TEST(FrontStatements, BadStatementsNameLineAndColumn) {
  struct Case {
    const char* statement;
    int line;
    int column;
    // Only a part of the message, so the wording around it may change without breaking the case.
    const char* text;
  };
  // Columns count from 1 and point at the offending token. In "test a > 0;" the > is column 8; in
  // "restrict 0 <= a <= 1;" column 17 is the second <=, since the first comparison alone would be
  // allowed.
  const Case cases[] = {
      {"test a > 0;", 3, 8, "TEST takes equations, not inequalities"},
      {"estimate a = b;", 3, 12, "ESTIMATE takes expressions, not equations"},
      {"restrict a ^= b;", 3, 12, "is no restriction"},
      {"restrict 0 <= a <= 1;", 3, 17, "chain of comparisons is allowed in BOUNDS only"},
      {"test a = 0 / newton;", 3, 14, "NEWTON is not an option of the TEST statement"},
      {"test a = 0 / covb;", 3, 14, "COVB is not an option of the TEST statement"},
      {"estimate a / out=(e f);", 3, 14, "OUT= needs a data-set name"},
      {"test a = 0 / out=t out=u;", 3, 20, "OUT= is given twice"},
      {"restrict a = 0 / out=r;", 3, 18, "OUT is not an option of the RESTRICT statement"},
      {"bounds a + b > 0;", 3, 8, "each side must be a parameter name or a number"},
      {"bounds a;", 3, 8, "a bound needs a comparison"},
      {"bounds a = 1;", 3, 8, "only <, <=, > and >="},
      {"bounds 0 < 1;", 3, 8, "must name a parameter"},
      {"bounds a > 0 / ols;", 3, 16, "BOUNDS statements take no options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string source = std::string(kStmtsModel) + c.statement + "\nfit y / data=d;\n";
    std::vector<RunPlan> runs;
    std::vector<Problem> problems;
    EXPECT_FALSE(ombfront::planscript(source, &runs, &problems));
    ASSERT_FALSE(problems.empty());
    // Only the first problem is compared, so further problems reported after it do not matter.
    EXPECT_EQ(problems[0].line, c.line);
    EXPECT_EQ(problems[0].column, c.column);
    EXPECT_NE(problems[0].text.find(c.text), std::string::npos) << problems[0].text;
  }
}

using fronttest::Workspace;

using fronttest::runfront;

// The header names the model's variables x, z and y; a, b and c are parameters and have no column.
const char* const kData = "x,z,y\n1,2,3.1\n2,1,4.2\n3,5,6.9\n4,2,8.1\n5,7,9.8\n6,1,12.4\n";

TEST(FrontStatements, NodesReachTheRunDriver) {
  Workspace w;
  w.write("d.csv", kData);
  ombfront::Config config;
  config.program = w.write("p.mdl", std::string(kStmtsModel) +
                                        "test a + b = 1, 'zero' c = 0 / wald lm;\n"
                                        "estimate 'sum' a + b / covb;\n"
                                        "restrict a >= 0, b = 2 * c;\nrestrict c = 0.5;\n"
                                        "bounds 0 <= a < 5, b > c;\n"
                                        "fit y / data=d;\n");
  ombfront::Trace trace;
  std::string err;
  runfront(config, &trace, &err);
  ASSERT_EQ(trace.runs.size(), 1u) << err;
  const auto& l = trace.runs[0].lists;
  // The lists are looked up with at(), which throws on a missing key, so the key is asserted
  // first.
  ASSERT_TRUE(l.count("TEST"));
  const std::vector<std::string>& test = l.at("TEST");
  ASSERT_EQ(test.size(), 3u) << err;
  // The first entry describes the statement and one entry per expression follows. WALD and LM
  // combine into one mask of test kinds, and the three digits are the option bytes.
  EXPECT_EQ(test[0], "kind 1 tests 0xa0 options 000");
  // rfind with position 0 tests for a prefix: the equation without a label gets a name starting
  // with _TEST.
  EXPECT_EQ(test[1].rfind("_TEST", 0), 0u) << test[1];
  EXPECT_NE(test[2].find("'zero'"), std::string::npos) << test[2];
  const std::vector<std::string>& est = l.at("ESTIMATE");
  ASSERT_EQ(est.size(), 2u);
  EXPECT_EQ(est[0], "kind 4 tests 0x00 options 100");
  EXPECT_NE(est[1].find("'sum'"), std::string::npos);
  // The two RESTRICT statements are the restriction nodes; the BOUNDS
  // relations stay bounds, in the statement's node: the non-strict ones
  // first, then the strict ones, each with its smaller side first and a
  // number as the program's literal of that value.
  const std::vector<std::string>& res = l.at("RESTRICT");
  // Five entries are two statements in a row: a head line with two restrictions, then a head line
  // with one.
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0], "kind 3 tests 0x00 options 000");
  // a >= 0 is marked as an inequality, while b = 2 * c in the next entry must not be.
  EXPECT_NE(res[1].find("(inequality)"), std::string::npos) << res[1];
  EXPECT_EQ(res[2].find("(inequality)"), std::string::npos) << res[2];
  EXPECT_EQ(res[3], "kind 3 tests 0x00 options 000");
  for (const std::string& r : res) EXPECT_EQ(r.find("_BOUND"), std::string::npos) << r;
  EXPECT_EQ(l.at("BOUNDS"), (std::vector<std::string>{"0 <= A", "A < 5", "C < B"}));
}

// OUTVARS becomes the run's second symbol list; per-equation INSTRUMENTS
// lists become a chain of statements in program order, each with its list;
// EQGROUP and VARGROUP become chains of named groups in program order.
TEST(FrontStatements, OutvarsAndEquationInstrumentsReachTheRunDriver) {
  Workspace w;
  w.write("d.csv", kData);
  ombfront::Config config;
  // The groups are written both with and without the equals sign, and both forms must give the
  // same kind of entry.
  config.program = w.write("p.mdl", std::string(kStmtsModel) +
                                        "outvars z x;\n"
                                        "eqgroup demand = y;\neqgroup other y;\nvargroup inputs x z;\n"
                                        "instruments (y, x z);\n"
                                        "fit y / data=d;\n");
  ombfront::Trace trace;
  std::string err;
  runfront(config, &trace, &err);
  ASSERT_EQ(trace.runs.size(), 1u) << err;
  const auto& l = trace.runs[0].lists;
  // The order is the one written, Z before X, and neither sorted nor taken from the data set.
  EXPECT_EQ(l.at("outvars"), (std::vector<std::string>{"Z", "X"}));
  EXPECT_EQ(l.at("eqgroups"), (std::vector<std::string>{"DEMAND: Y", "OTHER: Y"}));
  EXPECT_EQ(l.at("vargroups"), (std::vector<std::string>{"INPUTS: X Z"}));
  ASSERT_TRUE(l.count("eqinst")) << err;
  const std::vector<std::string>& eqs = l.at("eqinst");
  ASSERT_GE(eqs.size(), 1u);
  // Only the start of the entry is compared, the equation and its instruments, so text after them
  // is left open.
  EXPECT_EQ(eqs[0].rfind("Y: X Z", 0), 0u) << eqs[0];
}

TEST(FrontStatements, BadExpressionsStopBeforeTheLibrary) {
  struct Case {
    const char* statement;
    const char* text;
  };
  // Each text includes file, line and column. In "eqgroup g y q;" the member y is accepted and the
  // message points at q in column 13, not at the start of the list.
  const Case cases[] = {
      {"test a + nosuch = 1;", "p.mdl:3:10: TEST: the name NOSUCH is not a symbol of the model program"},
      {"estimate a * q;", "p.mdl:3:14: ESTIMATE: the name Q is not a symbol"},
      {"bounds w > 0;", "p.mdl:3:8: BOUNDS: the name W is not a symbol"},
      {"test nofunc(a) = 1;", "p.mdl:3:6: the expression does not compile"},
      {"test a > 1;", "p.mdl:3:8: TEST takes equations"},
      {"instruments (q, x);", "p.mdl:3:14: INSTRUMENTS: the equation Q is not a symbol"},
      {"eqgroup g y q;", "p.mdl:3:13: EQGROUP: the name Q is not a symbol"},
      {"vargroup g = q;", "p.mdl:3:14: VARGROUP: the name Q is not a symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("d.csv", kData);
    ombfront::Config config;
    config.program = w.write("p.mdl", std::string(kStmtsModel) + c.statement + "\nfit y / data=d;\n");
    ombfront::Trace trace;
    std::string err;
    EXPECT_EQ(runfront(config, &trace, &err), ombfront::kExitInput);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    // No recorded call means the refusal came before the library was used, not as an error it
    // returned.
    EXPECT_TRUE(trace.calls.empty());
  }
}

}  // namespace
