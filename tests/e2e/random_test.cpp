// From the command line: a program with a RANDOM statement runs to the
// library, which reports that its random-effects set-up is not built (exit
// status 7, no data set written); a malformed RANDOM statement stops the
// command before anything runs (exit status 2, at its line and column).
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

using e2e::Result;
using e2e::Workspace;

// Four subjects with a numeric key, a random intercept per subject.
const char* const kPanel =
    "id,x,y\n1,1,2.3\n1,2,3.1\n1,3,4.4\n2,1,0.9\n2,2,2.2\n3,1,3.5\n3,2,4.1\n3,3,5.2\n4,1,1.4\n4,2,2.6\n";
const char* const kModel = "parms a 1 b 1 s2u 0.5;\ny = a + u + b * x;\n";

TEST(OmbrixRandom, RunReachesTheLibraryWhichLacksTheRandomEffectsSetUp) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string(kModel) +
                         "random u ~ normal(s2u) / subject=id nquad=3;\n"
                         "fit y / data=panel outest=est out=o outpredict;\n");
    const Result r = w.run(std::string("p.mdl --threads ") + threads + " --trace-calls calls.txt");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("random-effects set-up is not available in this build"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("output data sets are not written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "est.csv"));
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
    // The run went through the compiled program's lists to the run driver.
    const std::string calls = readfile(w.dir / "calls.txt");
    EXPECT_NE(calls.find("run 1: fill lists"), std::string::npos) << calls;
    EXPECT_NE(calls.find("run 1: run driver"), std::string::npos) << calls;
  }
}

// The same program without RANDOM fits: the random-effects fields alone
// make the difference.
TEST(OmbrixRandom, WithoutRandomTheSameProgramFits) {
  Workspace w;
  w.write("panel.csv", kPanel);
  w.write("p.mdl", "parms a 1 b 1;\ny = a + b * x;\nfit y / data=panel outest=est;\n");
  const Result r = w.run("p.mdl --quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(w.dir / "est.csv"));
}

TEST(OmbrixRandom, BadRandomStatementsStopBeforeAnythingRuns) {
  struct Case {
    const char* statement;
    const char* text;
  };
  const Case cases[] = {
      {"random u ~ normal(s2u);", "p.mdl:3:1: RANDOM needs SUBJECT="},
      {"random u ~ normal(s2u, b) / subject=id;", "p.mdl:3:18: RANDOM: 1 random effect needs 1 covariance parameter"},
      {"random v ~ normal(s2u) / subject=id;", "p.mdl:3:8: RANDOM: the random effect V is not a symbol"},
      {"random u ~ normal(s2u) / subject=firm;", "p.mdl:3:34: the SUBJECT variable FIRM is not a variable of"},
      {"random u ~ normal(s2u) / subject=id nquad=100;", "p.mdl:3:37: NQUAD= needs a whole number from 1 to 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("p.mdl", std::string(kModel) + c.statement + "\nfit y / data=panel outest=est;\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(fs::exists(w.dir / "est.csv"));
  }
}

// The note on the task count agrees with the count: "1 task", "3 tasks".
TEST(OmbrixRandom, TaskCountNoteAgreesWithTheCount) {
  struct Case {
    const char* statement;
    const char* threads;
    const char* note;
  };
  const Case cases[] = {
      {"fit y / data=panel;", "1", "NOTE: The estimation runs as 1 task.\n"},
      {"fit y / data=panel;", "3", "NOTE: The estimation runs as 3 tasks.\n"},
      {"solve y / data=one;", "1", "NOTE: The solve runs as 1 task.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statement) + " threads " + c.threads);
    Workspace w;
    w.write("panel.csv", kPanel);
    w.write("one.csv", "x,y\n1,2\n");
    w.write("p.mdl", std::string("parms a 1 b 1;\ny = a + b * x;\n") + c.statement + "\n");
    const Result r = w.run(std::string("p.mdl --verbose --threads ") + c.threads);
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("1 tasks"), std::string::npos) << r.err;
  }
}

}  // namespace
