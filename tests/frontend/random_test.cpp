// The RANDOM statement: its random effects, covariance parameters, SUBJECT=
// variables and options planned for every FIT run; malformed statements
// refused at their line and column; the method options' two random-effects
// lists, the main input's key fields and subject field handed to the run
// driver; and the run reporting what the library cannot do yet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontfixture.h"
#include "hostrt.h"
#include "omb_options.h"
#include "buildpaths.h"

namespace {

namespace fs = std::filesystem;
using ombfront::Problem;
using ombfront::RunPlan;

// A field read at a literal byte offset of a record.
template <class T>
T randomat(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
  return v;
}

std::vector<std::string> names(const std::vector<ombfront::NameRef>& v) {
  std::vector<std::string> out;
  for (const auto& n : v) out.push_back(n.name);
  return out;
}

const char* const kModel = "parms a b s1 s21 s2;\ny = a + u1 + (b + u2) * x;\n";

// The method-option bytes and words the statement sets, at their offsets:
// 216 derivative method, 302 inner optimization, 332 nodes per effect,
// 349 RestrictPSD off, 350 grids centred at 0.
TEST(FrontRandom, PlannedForEveryFitRunWithItsOptions) {
  struct Case {
    const char* statement;
    int32_t derivmethod;
    uint8_t inner;
    int32_t nodes;
    uint8_t psdoff;
    uint8_t zero;
    std::vector<std::string> subject;
  };
  const Case cases[] = {
      {"random u1 u2 ~ normal(s1 s21 s2) / subject=firm;", 0, 0, 0, 0, 0, {"FIRM"}},
      {"random u1 u2 ~ normal(s1, s21, s2) / subject=(firm year) nopsd nquad=5;", 0, 0, 5, 1, 0, {"FIRM", "YEAR"}},
      {"random u1 u2 ~ normal(s1 s21 s2) / ebesopt zeroebes linebeshess subject=firm numquadpts=3 psd;", 3, 1, 3, 0,
       1, {"FIRM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<RunPlan> runs;
    std::vector<Problem> problems;
    const std::string source = std::string(kModel) + c.statement + "\nfit y / data=d;\nsolve y / data=d;\nfit y / data=d;\n";
    ASSERT_TRUE(ombfront::planscript(source, &runs, &problems)) << problems[0].text;
    ASSERT_EQ(runs.size(), 3u);
    for (size_t r : {size_t{0}, size_t{2}}) {
      const RunPlan& p = runs[r];
      EXPECT_EQ(names(p.randomeffects), (std::vector<std::string>{"U1", "U2"}));
      EXPECT_EQ(names(p.randomcov), (std::vector<std::string>{"S1", "S21", "S2"}));
      EXPECT_EQ(names(p.subject), c.subject);
      EXPECT_EQ(randomat<int32_t>(&p.method, 216), c.derivmethod);
      EXPECT_EQ(randomat<uint8_t>(&p.method, 302), c.inner);
      EXPECT_EQ(randomat<int32_t>(&p.method, 332), c.nodes);
      EXPECT_EQ(randomat<uint8_t>(&p.method, 349), c.psdoff);
      EXPECT_EQ(randomat<uint8_t>(&p.method, 350), c.zero);
      EXPECT_EQ(randomat<uint8_t>(&p.method, 331), 0);  // the random-effects check stays off
    }
    // A SOLVE run has no random effects.
    EXPECT_TRUE(runs[1].randomeffects.empty());
    EXPECT_TRUE(runs[1].subject.empty());
    EXPECT_EQ(randomat<int32_t>(&runs[1].method, 332), 0);
    EXPECT_EQ(randomat<uint8_t>(&runs[1].method, 302), 0);
  }
  // Without RANDOM nothing is set.
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  ASSERT_TRUE(ombfront::planscript(std::string(kModel) + "fit y / data=d;\n", &runs, &problems));
  EXPECT_TRUE(runs[0].randomeffects.empty());
  EXPECT_EQ(randomat<int32_t>(&runs[0].method, 216), 0);
}

TEST(FrontRandom, BadStatementsNameLineAndColumn) {
  struct Case {
    const char* statement;  // the program's third line
    int line;
    int column;
    const char* text;
  };
  const Case cases[] = {
      {"random;", 3, 1, "RANDOM needs the form: effects ~ NORMAL"},
      {"random u1 / subject=f;", 3, 1, "RANDOM needs the form"},
      {"random ~ normal(s1) / subject=f;", 3, 1, "RANDOM needs the form"},
      {"random u1 ~ normal(s1) s2 / subject=f;", 3, 24, "RANDOM needs the form"},
      {"random u1 ~ t(s1) / subject=f;", 3, 13, "the random effects are normal"},
      {"random u1 u2 ~ normal(s1 s2) / subject=f;", 3, 22, "2 random effects need 3 covariance parameters"},
      {"random u1 ~ normal(s1 s2) / subject=f;", 3, 19, "1 random effect needs 1 covariance parameter"},
      {"random u1 ~ normal(1) / subject=f;", 3, 20, "the covariance parameters are names"},
      {"random u1 u2 ~ normal([s1 s21 s2]) / subject=f;", 3, 23, "listed without brackets"},
      {"random u1 ~ normal(u1) / subject=f;", 3, 20, "U1 is a random effect and cannot be a covariance parameter"},
      {"random u1 u1 ~ normal(s1 s21 s2) / subject=f;", 3, 11, "the random effect U1 is named twice"},
      {"random u1 3 ~ normal(s1) / subject=f;", 3, 11, "the random effects are named before"},
      {"random u1 ~ normal(s1);", 3, 1, "RANDOM needs SUBJECT="},
      {"random u1 ~ normal(s1) / nopsd;", 3, 1, "RANDOM needs SUBJECT="},
      {"random u1 ~ normal(s1) subject=f;", 3, 24, "SUBJECT= is an option; it follows the \"/\""},
      {"random u1 ~ normal(s1) / subject=3;", 3, 34, "SUBJECT= needs variable names"},
      {"random u1 ~ normal(s1) / subject;", 3, 26, "SUBJECT= needs variable names"},
      {"random u1 ~ normal(s1) / subject=f subject=g;", 3, 36, "SUBJECT is given twice"},
      {"random u1 ~ normal(s1) / subject=f nquad=0;", 3, 36, "NQUAD= needs a whole number from 1 to 64"},
      {"random u1 ~ normal(s1) / subject=f nquad=2 numquadpts=3;", 3, 44, "NUMQUADPTS is given twice"},
      {"random u1 ~ normal(s1) / subject=f nopsd=1;", 3, 36, "NOPSD takes no value"},
      {"random u1 ~ normal(s1) / subject=f bogus;", 3, 36, "BOGUS is not an option (it is no keyword"},
      {"random u1 ~ normal(s1) / subject=f ols;", 3, 36, "OLS is not an option of the RANDOM statement"},
      {"random u1 ~ normal(s1) / subject=f;\nrandom u2 ~ normal(s2) / subject=f;", 4, 1, "RANDOM is given twice"},
      // 64 nodes on each of 6 effects: 2^36 grid points
      {"random e1 e2 e3 e4 e5 e6 ~ normal(c1 c2 c3 c4 c5 c6 c7 c8 c9 c10 c11 c12 c13 c14 c15 c16 c17 c18 c19 c20 "
       "c21) / subject=f nquad=64;",
       3, 123, "makes more than 2147483647 grid points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string source = std::string(kModel) + c.statement + "\nfit y / data=d;\n";
    std::vector<RunPlan> runs;
    std::vector<Problem> problems;
    EXPECT_FALSE(ombfront::planscript(source, &runs, &problems));
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0].line, c.line);
    EXPECT_EQ(problems[0].column, c.column);
    EXPECT_NE(problems[0].text.find(c.text), std::string::npos) << problems[0].text;
  }
  // The same grid with fewer nodes fits: 35^6 < 2^31.
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  EXPECT_TRUE(ombfront::planscript(std::string(kModel) +
                                       "random e1 e2 e3 e4 e5 e6 ~ normal(c1 c2 c3 c4 c5 c6 c7 c8 c9 c10 c11 c12 c13 "
                                       "c14 c15 c16 c17 c18 c19 c20 c21) / subject=f nquad=35;\nfit y / data=d;\n",
                                   &runs, &problems));
  // Program second derivatives and the inner Hessian without them conflict.
  EXPECT_FALSE(ombfront::planscript(std::string(kModel) +
                                        "random u1 ~ normal(s1) / subject=f linebeshess;\nfit y / data=d hesstype=1;\n",
                                    &runs, &problems));
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems[0].line, 4);
  EXPECT_NE(problems[0].text.find("LINEBESHESS"), std::string::npos) << problems[0].text;
}

using fronttest::Workspace;

using fronttest::runfront;

// Three subjects (a character key), two to three rows each.
const char* const kPanel =
    "firm,year,x,y\nAA,1,1,2.1\nAA,2,2,3.9\nBB,1,1,1.5\nBB,2,3,4.2\nBB,3,4,5.8\nCC,1,2,2.2\nCC,2,5,6.1\n";

TEST(FrontRandom, ListsKeysAndSubjectFieldReachTheRunDriver) {
  Workspace w;
  w.write("panel.csv", kPanel);
  ombfront::Config config;
  config.program = w.write("p.mdl", std::string(kModel) +
                                        "id year;\n"
                                        "random u1 u2 ~ normal(s1 s21 s2) / subject=firm nquad=4 nopsd ebesopt;\n"
                                        "fit y / data=panel out=o outpredict;\n");
  config.threads = 4;
  ombfront::Trace trace;
  std::string err;
  const int rc = runfront(config, &trace, &err);
  ASSERT_EQ(trace.runs.size(), 1u) << err;
  const ombfront::RunTrace& rt = trace.runs[0];
  // The run driver was reached with both lists: the effects, then the
  // effects followed by the covariance parameters.
  ASSERT_NE(std::find(rt.calls.begin(), rt.calls.end(), "run driver"), rt.calls.end()) << err;
  const auto& l = rt.lists;
  EXPECT_EQ(l.at("rfxlist"), (std::vector<std::string>{"U1", "U2"}));
  EXPECT_EQ(l.at("rfxsymlist"), (std::vector<std::string>{"U1", "U2", "S1", "S21", "S2"}));
  EXPECT_NE(randomat<void*>(&rt.method, 336), nullptr);
  EXPECT_NE(randomat<void*>(&rt.method, 352), nullptr);
  EXPECT_EQ(randomat<int32_t>(randomat<void*>(&rt.method, 336), 0), 2);  // q
  EXPECT_EQ(randomat<int32_t>(randomat<void*>(&rt.method, 352), 0), 5);  // q + q(q+1)/2
  EXPECT_EQ(randomat<int32_t>(&rt.method, 332), 4);
  EXPECT_EQ(randomat<uint8_t>(&rt.method, 349), 1);
  EXPECT_EQ(randomat<uint8_t>(&rt.method, 302), 1);
  // Key fields: the ID variable, then the subject; the subject field on the
  // SUBJECT variable.
  EXPECT_EQ(l.at("keys"), (std::vector<std::string>{"year", "firm"}));
  EXPECT_EQ(l.at("subjectfield"), (std::vector<std::string>{"firm"}));
  // Every subject in one task, its rows in order.
  EXPECT_EQ(rt.partobs.size(), static_cast<size_t>(rt.ntasks));
  int64_t nonempty = 0;
  for (int64_t n : rt.partobs) nonempty += n > 0 ? 1 : 0;
  EXPECT_EQ(nonempty, 1);
  // The parameters have no start values: the three covariance parameters
  // start equal, a singular covariance, which the library names; the run
  // fails and writes nothing.
  EXPECT_EQ(rc, ombfront::kExitRunFailed);
  EXPECT_TRUE(rt.errorflag);
  EXPECT_NE(err.find("the covariance matrix of the random effects is not positive definite"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
}

// Without RANDOM the random-effects fields stay empty and the data set has
// no subject field.
TEST(FrontRandom, NoRandomStatementLeavesTheFieldsEmpty) {
  Workspace w;
  w.write("panel.csv", kPanel);
  ombfront::Config config;
  config.program = w.write("p.mdl", "parms a b;\ny = a + b * x;\nid firm;\nfit y / data=panel;\n");
  config.quiet = true;
  ombfront::Trace trace;
  std::string err;
  EXPECT_EQ(runfront(config, &trace, &err), ombfront::kExitOk) << err;
  ASSERT_EQ(trace.runs.size(), 1u);
  const ombfront::RunTrace& rt = trace.runs[0];
  EXPECT_EQ(randomat<void*>(&rt.method, 336), nullptr);
  EXPECT_EQ(randomat<void*>(&rt.method, 352), nullptr);
  EXPECT_EQ(rt.lists.at("keys"), (std::vector<std::string>{"firm"}));
  EXPECT_EQ(rt.lists.count("subjectfield"), 0u);
}

TEST(FrontRandom, UnknownNamesStopBeforeTheLibrary) {
  struct Case {
    const char* statement;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"random q ~ normal(s1) / subject=firm;", ombfront::kExitInput,
       "p.mdl:3:8: RANDOM: the random effect Q is not a symbol of the model program"},
      {"random u1 ~ normal(w) / subject=firm;", ombfront::kExitInput,
       "p.mdl:3:20: RANDOM: the covariance parameter W is not a symbol of the model program"},
      {"random u1 ~ normal(s1) / subject=plant;", ombfront::kExitInput,
       "p.mdl:3:34: the SUBJECT variable PLANT is not a variable of"},
      {"random u1 u2 ~ normal(s1 s2) / subject=firm;", ombfront::kExitInput,
       "p.mdl:3:22: RANDOM: 2 random effects need 3 covariance parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("panel.csv", kPanel);
    ombfront::Config config;
    config.program = w.write("p.mdl", std::string(kModel) + c.statement + "\nfit y / data=panel;\n");
    ombfront::Trace trace;
    std::string err;
    EXPECT_EQ(runfront(config, &trace, &err), c.status);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_TRUE(trace.calls.empty());  // the library was never loaded
  }
}

// The rows of a subject stand together: a subject that comes back later is
// refused at the SUBJECT= name; the same subject in another BY group is
// another subject.
TEST(FrontRandom, SubjectsThatComeBackAreRefused) {
  struct Case {
    const char* data;
    const char* by;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"firm,x,y\nAA,1,2\nBB,2,3\nAA,3,4\n", "", ombfront::kExitInput,
       "p.mdl:4:34: RANDOM: row 4 of "},
      {"firm,x,y\nAA,1,2\nBB,2,3\nAA,3,4\n", "", ombfront::kExitInput,
       "comes back to the subject firm=AA; the rows of a subject must stand together"},
      // Rows that stand together (within each BY group) reach the
      // random-effects stage: two rows of two subjects fit nowhere, three
      // rows on a line fit it with the variance of the effects at its bound.
      {"g,firm,x,y\n1,AA,1,2\n1,BB,2,3\n2,AA,3,4\n2,BB,1,1\n", "by g;\n", ombfront::kExitRunFailed,
       "The Random Effects estimation"},
      {"firm,x,y\nAA,1,2\nAA,2,3\nBB,3,4\n", "", ombfront::kExitOk, "A restriction has a negative variance estimate"},
      // numbers are one subject by value, as the estimation takes them
      {"firm,x,y\n1,1,2\n1.0,2,3\n1,3,4\n2,1,1\n2.00,2,5\n", "", ombfront::kExitRunFailed,
       "The Random Effects estimation"},
      {"firm,x,y\n0,1,2\n1,2,3\n-0.0,3,4\n", "", ombfront::kExitInput, "row 4 of "},
      {"firm,x,y\n0,1,2\n1,2,3\n-0.0,3,4\n", "", ombfront::kExitInput, "comes back to the subject firm=0;"},
      {"g,firm,x,y\n1,AA,1,2\n1.0,BB,2,3\n1,AA,3,4\n", "by g;\n", ombfront::kExitInput, "firm=AA;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Workspace w;
    w.write("panel.csv", c.data);
    ombfront::Config config;
    config.program = w.write("p.mdl", std::string("parms a b s1;\ny = a + u1 + b * x;\n") + (c.by[0] != 0 ? c.by : "\n") +
                                          "random u1 ~ normal(s1) / subject=firm;\nfit y / data=panel;\n");
    ombfront::Trace trace;
    std::string err;
    EXPECT_EQ(runfront(config, &trace, &err), c.status);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

}  // namespace
