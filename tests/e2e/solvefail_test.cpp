// From the command line: a SOLVE whose set-up fails, or whose replications
// have no source of random variation, ends with its error and without the
// solve's tables or data set: no summary describes observations that were
// never solved.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

// One rule for an observation that is not solved, whatever the mode, the
// phase, the horizon or the replication: it is reported by one error, its
// rows stay in OUT= with the solved value missing and _ERRORS_ at minus one
// minus its missing residuals, the run goes on, and the status is 7.  The
// model y = 1 + 0.5 lag(y) + x + e has its solution in closed form: each
// step from the lag it reads, the data's (static, the first step of a
// horizon) or the solution before it (dynamic), with the drawn error e that
// OUT= shows in its ERROR rows.  A missing lag or x leaves the observation
// unsolved, and a dynamic step after it too.
struct Series {
  std::vector<double> x, y;  // the data by row; NaN missing
};

Series readseries(const std::string& csv) {
  Series s;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    const auto value = [](const std::string& c) { return c == "." || c.empty() ? NAN : std::stod(c); };
    s.x.push_back(value(cells.at(1)));
    s.y.push_back(value(cells.at(2)));
  }
  return s;
}

// The solution at row t that ends `steps` solved steps (1: from the data's
// lag), with the errors e[row].
double solvefailclosedform(const Series& d, const std::vector<double>& e, size_t t, size_t steps) {
  const double lag = steps > 1 ? solvefailclosedform(d, e, t - 1, steps - 1) : d.y[t - 1];
  return 1.0 + 0.5 * lag + d.x[t] + e[t];
}

TEST(SolveFailure, AnObservationNotSolvedIsKeptAndMarkedInEveryMode) {
  const char* const lagmissing2 = "t,x,y\n1,1,2\n2,2,.\n3,3,4\n4,4,5\n5,5,6\n";
  const char* const lagmissing1 = "t,x,y\n1,1,.\n2,2,3\n3,3,4\n4,4,5\n";
  const char* const xmissing = "t,x,y\n1,1,2\n2,2,3\n3,.,4\n4,4,5\n5,5,6\n";
  struct Case {
    const char* name;
    const char* data;
    const char* options;
    int horizon;  // solved steps that end a row: 1 static, 0 all (dynamic), n NAHEAD=n
    int reps;
    int reported;       // the observation whose failure is reported first
    int repeats;        // the failures after it that repeat its message, counted by one error
    const char* chain;  // the error counting dynamic failures after one, or ""
  };
  const Case cases[] = {
      {"static, the lag missing at observation 2", lagmissing2, "static", 1, 0, 2, 0, ""},
      {"static, the lag missing at observation 1", lagmissing1, "static", 1, 0, 1, 0, ""},
      {"dynamic, x missing", xmissing, "dynamic", 0, 0, 2, 0,
       "ERROR: The 2 observations after observation 2 were not solved either"},
      {"dynamic with replications, x missing", xmissing, "dynamic", 0, 2, 2, 2,
       "ERROR: The 2 observations after observation 2 of replication 1 were not solved either"},
      {"static with replications, the lag missing", lagmissing2, "static", 1, 2, 2, 2, ""},
      {"two steps ahead, x missing", xmissing, "nahead=2", 2, 0, 2, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir scratch;
    const fs::path& dir = scratch.path;
    std::ofstream(dir / "d.csv") << c.data;
    std::ofstream(dir / "s.csv") << "_NAME_,y\ny,0.25\n";
    const std::string reps =
        c.reps > 0 ? " sdata=s random=" + std::to_string(c.reps) + " seed=5 outpredict outerrors" : "";
    const e2e::ProgramRun r = e2e::runprogram(
        dir, std::string("parms a 1 c 0.5;\nid t;\ny = a + c*lag(y) + x;\nsolve y / simulate ") + c.options +
                 reps + " data=d out=o;\n");
    EXPECT_EQ(r.status, 7) << r.err;
    // ---- the messages: one error per failure, nothing else about it
    EXPECT_NE(r.err.find("ERROR: 1 missing residuals at observation " + std::to_string(c.reported) + " (NEWTON"),
              std::string::npos)
        << r.err;
    const std::string repeated = "ERROR: The same error was met at ";
    if (c.repeats > 0) {
      EXPECT_NE(r.err.find(repeated + std::to_string(c.repeats) + " more observations"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find(repeated), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("missing residuals", r.err.find("missing residuals") + 1), std::string::npos) << r.err;
    if (*c.chain != '\0') {
      EXPECT_NE(r.err.find(c.chain), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("did not converge"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("solution failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("are not written"), std::string::npos) << r.err;

    // ---- OUT=: every row of every replication, solved or marked
    const Series d = readseries(c.data);
    const size_t rows = d.x.size() - 1;  // the first row is the lag's lead-in
    const size_t types = c.reps > 0 ? 2 : 1;
    ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
    ASSERT_EQ(r.num.at("Y").size(), rows * (c.reps + 1) * types) << r.err;
    std::map<std::pair<double, double>, double> errors;  // (t, rep) -> drawn error
    for (size_t i = 0; c.reps > 0 && i < r.num.at("Y").size(); ++i) {
      if (r.text.at("_TYPE_")[i] == "ERROR") errors[{r.num.at("t")[i], r.num.at("_REP_")[i]}] = r.num.at("Y")[i];
    }
    int unsolved = 0;
    for (size_t i = 0; i < r.num.at("Y").size(); ++i) {
      if (c.reps > 0 && r.text.at("_TYPE_")[i] != "PREDICT") continue;
      const size_t t = static_cast<size_t>(r.num.at("t")[i]) - 1;
      const double rep = c.reps > 0 ? r.num.at("_REP_")[i] : 0.0;
      std::vector<double> e(d.x.size(), 0.0);
      for (size_t k = 0; k < e.size() && rep > 0; ++k) {
        const auto it = errors.find({static_cast<double>(k + 1), rep});
        e[k] = it != errors.end() && !std::isnan(it->second) ? it->second : 0.0;
      }
      const size_t steps = c.horizon == 0 ? t : std::min<size_t>(t, static_cast<size_t>(c.horizon));
      const double want = solvefailclosedform(d, e, t, steps);
      const double y = r.num.at("Y")[i], marked = r.num.at("_ERRORS_")[i];
      if (std::isnan(want)) {
        ++unsolved;
        EXPECT_TRUE(std::isnan(y)) << "t " << t + 1 << " rep " << rep;
        EXPECT_EQ(marked, -2.0) << "t " << t + 1 << " rep " << rep;
      } else {
        EXPECT_NEAR(y, want, 1e-9 * (1 + std::fabs(want))) << "t " << t + 1 << " rep " << rep;
        EXPECT_EQ(marked, 0.0) << "t " << t + 1 << " rep " << rep;
      }
    }
    EXPECT_GT(unsolved, 0);
  }
}

TEST(SolveFailure, NoSummaryAfterAFailedSetUpOrMissingRandomness) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x,a\n1,2\n2,3\n";
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"replications without randomness", "y = 1 + 0.5 * x;\nsolve y / newton random=3 data=d out=o;\n",
       "3 replications were requested, but the model has no source of random variation"},
      {"a solved name that is no variable of the model", "eq.y = a * y - x;\nsolve y / data=d out=o;\n",
       "Y is not a variable of the model and cannot be solved for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "p.mdl") << c.program;
    fs::remove(dir / "o.csv");
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl >out.txt 2>err.txt";
    EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 7);
    const std::string err = readfile(dir / "err.txt"), out = readfile(dir / "out.txt");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(out.find("Simulation Summary"), std::string::npos) << out;
    EXPECT_EQ(out.find("Solution"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

}  // namespace

namespace {

// A Monte Carlo run whose replications meet observations without a solution:
// y = 1 + 2 sqrt(y) + e has a root, (1 + sqrt(2 + e))^2, exactly when the
// drawn error e is at least -2 (about one draw in six of N(0, 4)).  Every
// replication runs; an observation without a root is reported and marked,
// one with a root holds it; all 50 replications are in OUT=, and the
// warning and the summary count the replications that met a failure, as
// the test counts them from the ERROR rows.  The same at 1 and 4 threads.
TEST(SolveFailure, AFailedObservationLosesNoReplication) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "mcfail.csv") << "t,y\n1,5\n2,5\n3,5\n4,5\n";
  std::ofstream(dir / "mcfs.csv") << "_NAME_,y\ny,4\n";
  const std::string program =
      "parms c 1 k 2;\nid t;\ny = c + k*sqrt(y);\n"
      "solve y / data=mcfail sdata=mcfs random=50 seed=3 out=o outpredict outerrors;\n";
  std::string first;
  for (const char* threads : {"--threads 1", "--threads 4"}) {
    SCOPED_TRACE(threads);
    const e2e::ProgramRun r = e2e::runprogram(dir, program, threads);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err.find("are not written"), std::string::npos) << r.err;
    ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
    const std::vector<double>& y = r.num.at("Y");
    ASSERT_EQ(y.size(), 51u * 4u * 2u);
    std::map<std::pair<double, double>, double> solved, drawn;  // (rep, t) -> value
    std::map<double, int> seen;
    for (size_t i = 0; i < y.size(); ++i) {
      const std::pair<double, double> key{r.num.at("_REP_")[i], r.num.at("t")[i]};
      (r.text.at("_TYPE_")[i] == "ERROR" ? drawn : solved)[key] = y[i];
      seen[key.first] += 1;
    }
    EXPECT_EQ(seen.size(), 51u);
    int failedobs = 0;
    std::set<double> failedreps;
    for (const auto& [key, value] : solved) {
      const double e = key.first == 0 ? 0.0 : drawn.at(key);
      if (e < -2.0) {
        ++failedobs;
        failedreps.insert(key.first);
        EXPECT_TRUE(std::isnan(value)) << "rep " << key.first << " t " << key.second;
        continue;
      }
      // the root Newton reaches from the start 5: the larger one
      const double root = std::pow(1.0 + std::sqrt(2.0 + e), 2.0);
      EXPECT_NEAR(value, root, 1e-7 * root) << "rep " << key.first << " t " << key.second << " e " << e;
    }
    ASSERT_GT(failedobs, 0);
    EXPECT_LT(failedreps.size(), 50u);
    EXPECT_NE(r.err.find("WARNING: " + std::to_string(failedreps.size()) +
                         " of the 50 replications have observations that were not solved"),
              std::string::npos)
        << r.err;
    if (first.empty()) {
      first = readfile(dir / "o.csv");
    } else {
      EXPECT_EQ(readfile(dir / "o.csv"), first);
    }
  }
}

}  // namespace

namespace {

// PARMS without values start at 0.0001 in a SOLVE as in a FIT: y = i0 + i1 x
// is solved at i0 = i1 = 0.0001.  Observations without x are not solved,
// each for the same reason: the first is named, the rest are counted once.
TEST(SolveFailure, ParametersWithoutValuesStartAtTheDefaultAndRepeatsAreCounted) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x\n1\n.\n.\n4\n.\n6\n";
  const e2e::ProgramRun r = e2e::runprogram(dir, "parms i0 i1;\ny = i0 + i1*x;\nsolve y / data=d out=o;\n");
  EXPECT_EQ(r.status, 7) << r.err;
  ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
  const std::vector<double> x = {1, NAN, NAN, 4, NAN, 6};
  ASSERT_EQ(r.num.at("Y").size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(r.num.at("Y")[i])) << i;
      EXPECT_EQ(r.num.at("_ERRORS_")[i], -2.0) << i;
    } else {
      EXPECT_NEAR(r.num.at("Y")[i], 0.0001 + 0.0001 * x[i], 1e-15) << i;
      EXPECT_EQ(r.num.at("_ERRORS_")[i], 0.0) << i;
    }
  }
  const std::string first = "ERROR: 1 missing residuals at observation 2 (NEWTON, iteration 0)";
  EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("missing residuals", r.err.find(first) + first.size()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: The same error was met at 2 more observations"), std::string::npos) << r.err;
}

}  // namespace

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ONEPASS cannot solve a simultaneous model at any observation of any
// replication: it says so once, and the run ends without output.
// A residual beyond the limit of the values a solve takes (1.34e154, the
// square root of the largest double) is no missing residual: the failure
// names the equation and its residual, for every iterating method (the
// least squares, which would square it, are not started), and the rows stay
// marked.  ONEPASS, which evaluates once and iterates nothing,
// takes the value the equation gives.
TEST(SolveFailure, AResidualBeyondTheLimitIsNamedNotCountedMissing) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t,x\n1,1\n2,2\n";
  for (const char* method : {"newton", "seidel", "jacobi", "interiorpoint", "activeset", "onepass"}) {
    SCOPED_TRACE(method);
    const e2e::ProgramRun r =
        e2e::runprogram(dir, std::string("b = 1e200;\ny = b + x;\nsolve y b / data=d out=o ") + method + ";\n");
    EXPECT_EQ(r.err.find("missing residuals"), std::string::npos) << r.err;
    if (std::string(method) == "onepass") {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(r.num.count("B"), 1u) << r.err;
      ASSERT_EQ(r.num.at("B").size(), 2u);
      EXPECT_EQ(r.num.at("B")[0], 1e200);
      continue;
    }
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("ERROR: The residual of the equation of B (RESID.B) is too large: 1e+200 (limit 1.34078e+154)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Floating-point"), std::string::npos) << r.err;
    ASSERT_EQ(r.num.count("B"), 1u) << r.err;
    ASSERT_EQ(r.num.at("B").size(), 2u);
    EXPECT_TRUE(std::isnan(r.num.at("B")[1]) && std::isnan(r.num.at("Y")[1])) << r.err;
  }
}

TEST(SolveFailure, OnePassRefusesASimultaneousModelOnce) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t,x\n1,1\n2,2\n3,3\n4,4\n5,5\n6,6\n7,7\n8,8\n";
  std::ofstream(dir / "s.csv") << "_NAME_,y,z\ny,1,0\nz,0,1\n";
  for (const char* threads : {"--threads 1", "--threads 3"}) {
    SCOPED_TRACE(threads);
    const e2e::ProgramRun r = e2e::runprogram(
        dir, "parms a 1 b 0.5;\ny = a + b * z + x;\nz = 0.3 * y + 2;\n"
             "solve y z / onepass data=d sdata=s random=5 seed=1 out=o;\n", threads);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(occurrences(r.err, "ONEPASS cannot solve Y Z"), 1u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

// The refusal belongs to the model, not to an observation: it comes before
// any observation is tried, so an observation that would have been reported
// on its own (its data are missing) is not, and the run ends as a failed
// set-up does, without the summary of a solve.  The same model by NEWTON
// reports that observation and shows its summary.
TEST(SolveFailure, OnePassRefusesASimultaneousModelBeforeAnyObservation) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t,x\n1,.\n2,2\n3,3\n";
  std::ofstream(dir / "s.csv") << "_NAME_,y,z\ny,1,0\nz,0,1\n";
  const std::string model = "parms a 1 b 0.5;\ny = a + b * z + x;\nz = 0.3 * y + 2;\nw = 2 * y + x;\n";
  const e2e::ProgramRun newton = e2e::runprogram(dir, model + "solve y z w / data=d out=o;\n");
  ASSERT_NE(newton.err.find("at observation 1"), std::string::npos) << newton.err;
  ASSERT_NE(newton.out.find("Simulation Summary"), std::string::npos) << newton.out;
  for (const char* threads : {"--threads 1", "--threads 3"}) {
    for (const char* random : {"", " sdata=s random=3 seed=2"}) {
      SCOPED_TRACE(std::string(threads) + random);
      const e2e::ProgramRun r =
          e2e::runprogram(dir, model + "solve y z w / onepass data=d out=o" + random + ";\n", threads);
      EXPECT_EQ(r.status, 7) << r.err;
      EXPECT_EQ(occurrences(r.err, "ONEPASS cannot solve Y Z at observation 1: the model is simultaneous"), 1u)
          << r.err;
      EXPECT_EQ(occurrences(r.err, "ONEPASS"), 1u) << r.err;
      EXPECT_EQ(occurrences(r.err, "WARNING"), 0u) << r.err;
      EXPECT_EQ(r.out.find("Simulation Summary"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir / "o.csv"));
    }
  }
}

// What links a model's equations within the observation decides: a lagged
// read is data there.  A model simultaneous in its current values, with
// lags in it or not, and one whose equation reads its own variable, are
// refused before any observation is tried (the one whose data are missing
// is not reported on its own), with no summary and no data set.
TEST(SolveFailure, OnePassRefusesCurrentCyclesOfAProgramWithLagsBeforeAnyObservation) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "t,x1,x2,y1,y2\n1,1,0.5,2,3\n2,.,1,.,.\n3,0.5,-1,.,.\n4,1.5,2,.,.\n";
  std::ofstream(dir / "s.csv") << "_NAME_,y1,y2\ny1,1,0\ny2,0,1\n";
  struct Case {
    const char* equations;
    const char* names;
  };
  const Case kCases[] = {
      {"y1 = a + b*y2 + c*lag(y1) + x1;\ny2 = d + e*y1 + x2;\n", "Y1 Y2"},
      {"y1 = a + c*y1 + b*lag(y2) + x1;\ny2 = d + e*y1 + x2;\n", "Y1"},
      {"y1 = a + c*y1 + x1;\ny2 = d + e*y1 + x2;\n", "Y1"},
      {"y3 = y1 + 0.5*lag(y3);\ny1 = a + b*y2 + c*lag2(y2) + x1;\ny2 = d + e*y1 + x2;\n", "Y1 Y2"},
  };
  for (const Case& c : kCases) {
    const std::string model = std::string("parms a 1 b 0.3 c 0.5 d 2 e 0.2;\nid t;\n") + c.equations;
    for (const char* threads : {"--threads 1", "--threads 3"}) {
      for (const char* random : {"", " sdata=s random=3 seed=2"}) {
        SCOPED_TRACE(std::string(c.equations) + threads + random);
        const e2e::ProgramRun r =
            e2e::runprogram(dir, model + "solve y1 y2 / onepass data=d out=o" + random + ";\n", threads);
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(occurrences(r.err, std::string("ONEPASS cannot solve ") + c.names +
                                         " at observation 1: the model is simultaneous"),
                  1u)
            << r.err;
        EXPECT_EQ(occurrences(r.err, "ONEPASS"), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "WARNING"), 0u) << r.err;
        EXPECT_EQ(r.out.find("Simulation Summary"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "o.csv"));
      }
    }
  }
}

// A model that is recursive within the observation, but whose equations
// are linked through their lags, is solved by one pass in either order of
// its equations: the values follow the recursion y1(t) = a + b y2(t-1) +
// x1(t), y2(t) = d + e y1(t) + x2(t) from the data's first row, as NEWTON's
// do.
TEST(SolveFailure, OnePassSolvesAModelRecursiveButForItsLags) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  const std::vector<double> x1 = {1, 2, 0.5, 1.5, -1}, x2 = {0.5, 1, -1, 2, 0.25};
  std::ofstream data(dir / "d.csv");
  data << "t,x1,x2,y1,y2\n";
  for (size_t i = 0; i < x1.size(); ++i)
    data << i + 1 << ',' << x1[i] << ',' << x2[i] << ',' << (i == 0 ? "2,3" : ".,.") << '\n';
  data.close();
  const double a = 1, b = 0.3, d = 2, e = 0.2;
  std::vector<double> y1 = {2}, y2 = {3};
  for (size_t i = 1; i < x1.size(); ++i) {
    y1.push_back(a + b * y2[i - 1] + x1[i]);
    y2.push_back(d + e * y1[i] + x2[i]);
  }
  const std::string first = "y1 = a + b*lag(y2) + x1;\n", second = "y2 = d + e*y1 + x2;\n";
  for (const std::string& equations : {first + second, second + first}) {
    const std::string model = "parms a 1 b 0.3 d 2 e 0.2;\nid t;\n" + equations;
    const e2e::ProgramRun newton = e2e::runprogram(dir, model + "solve y1 y2 / newton data=d out=o;\n");
    ASSERT_EQ(newton.status, 0) << newton.err;
    for (const char* threads : {"--threads 1", "--threads 3"}) {
      SCOPED_TRACE(equations + threads);
      const e2e::ProgramRun r = e2e::runprogram(dir, model + "solve y1 y2 / onepass data=d out=o;\n", threads);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("ONEPASS"), std::string::npos) << r.err;
      ASSERT_EQ(r.num.count("Y1"), 1u) << r.err;
      ASSERT_EQ(r.num.at("Y1").size(), x1.size() - 1);
      for (size_t i = 1; i < x1.size(); ++i) {
        EXPECT_NEAR(r.num.at("Y1")[i - 1], y1[i], 1e-12);
        EXPECT_NEAR(r.num.at("Y2")[i - 1], y2[i], 1e-12);
        EXPECT_NEAR(r.num.at("Y1")[i - 1], newton.num.at("Y1")[i - 1], 1e-12);
        EXPECT_NEAR(r.num.at("Y2")[i - 1], newton.num.at("Y2")[i - 1], 1e-12);
      }
    }
  }
}

// A differential equation's state without a value where its series starts
// leaves the observations unsolved until the data give it one, as the
// error says: those rows are kept and marked, the later ones follow
// c(t) = c(t0) exp(-k (t - t0)) from the data's value, and the data set is
// written.
TEST(SolveFailure, AStateWithoutAStartLeavesItsRowsMarked) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "m.csv") << "time,c\n0,.\n0.5,.\n1,10\n1.5,.\n2,.\n3,.\n";
  const e2e::ProgramRun r =
      e2e::runprogram(dir, "parms k 0.3;\nid time;\ndert.c = -k*c;\nsolve c / simulate data=m out=o;\n");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(occurrences(r.err, "The state C has no value where its series starts"), 1u) << r.err;
  EXPECT_EQ(r.err.find("are not written"), std::string::npos) << r.err;
  ASSERT_EQ(r.num.count("C"), 1u) << r.err;
  const std::vector<double> time = {0, 0.5, 1, 1.5, 2, 3};
  ASSERT_EQ(r.num.at("C").size(), time.size());
  for (size_t i = 0; i < time.size(); ++i) {
    SCOPED_TRACE(time[i]);
    if (time[i] < 1) {
      EXPECT_TRUE(std::isnan(r.num.at("C")[i]));
      EXPECT_LE(r.num.at("_ERRORS_")[i], -1.0);
    } else {
      EXPECT_NEAR(r.num.at("C")[i], 10 * std::exp(-0.3 * (time[i] - 1)), 1e-6);
      EXPECT_EQ(r.num.at("_ERRORS_")[i], 0.0);
    }
  }
}

// The same unstarted series in a model that also has an ordinary equation
// of the state: the series' one error is the observations' only one (their
// other residuals are missing for that cause alone), and the rows after
// the data's value follow c(t) = c(t0) exp(-k (t - t0)) and y = 2 c + x.
TEST(SolveFailure, AStateWithoutAStartIsTheOnlyErrorOfAMixedModel) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "m.csv") << "time,c,x\n0,.,1\n0.5,.,2\n1,10,3\n1.5,.,4\n2,.,5\n";
  for (const char* method : {"", " interiorpoint"}) {
    SCOPED_TRACE(method);
    const e2e::ProgramRun r = e2e::runprogram(
        dir, std::string("parms k 0.3;\nid time;\ndert.c = -k*c;\ny = 2*c + x;\nsolve c y / data=m out=o") + method +
                 ";\n");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(occurrences(r.err, "The state C has no value where its series starts"), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "ERROR"), 1u) << r.err;
    ASSERT_EQ(r.num.count("Y"), 1u) << r.err;
    const std::vector<double> time = {0, 0.5, 1, 1.5, 2};
    ASSERT_EQ(r.num.at("Y").size(), time.size());
    for (size_t i = 0; i < time.size(); ++i) {
      SCOPED_TRACE(time[i]);
      if (time[i] < 1) {
        EXPECT_TRUE(std::isnan(r.num.at("C")[i]));
        EXPECT_TRUE(std::isnan(r.num.at("Y")[i]));
        EXPECT_LE(r.num.at("_ERRORS_")[i], -1.0);
      } else {
        const double c = 10 * std::exp(-0.3 * (time[i] - 1));
        EXPECT_NEAR(r.num.at("C")[i], c, 1e-6);
        EXPECT_NEAR(r.num.at("Y")[i], 2 * c + (i + 1), 2e-6);
        EXPECT_EQ(r.num.at("_ERRORS_")[i], 0.0);
      }
    }
  }
}

}  // namespace

// _ERRORS_ of an observation not solved counts the equations whose residual
// is missing there, whatever the method: with x missing, y's equation has no
// residual, and w's (which reads y) has one at the starting values, so the
// row holds -2 under every method, as it does under NEWTON (a SEIDEL sweep
// carries the missing y on into w, which is not a second missing residual
// of the model).
TEST(SolveFailure, ErrorsCountTheSameMissingResidualsUnderEveryMethod) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x,z\n1,1\n.,2\n3,3\n";
  for (const char* method : {"newton", "seidel", "jacobi", "interiorpoint", "activeset"})
    for (const char* lags : {"static", "dynamic"}) {
      SCOPED_TRACE(std::string(method) + " " + lags);
      const e2e::ProgramRun r = e2e::runprogram(dir, std::string("y = 1 + 2*x;\nw = 3 + z + 0.5*y;\nsolve y w / data=d out=o ") +
                                                        method + " " + lags + ";\n");
      EXPECT_EQ(r.status, 7) << r.err;
      ASSERT_EQ(r.num.at("_ERRORS_").size(), 3u) << r.err;
      EXPECT_EQ(r.num.at("_ERRORS_")[0], 0.0);
      EXPECT_EQ(r.num.at("_ERRORS_")[1], -2.0);
      EXPECT_EQ(r.num.at("_ERRORS_")[2], 0.0);
      EXPECT_TRUE(std::isnan(r.num.at("Y")[1]) && std::isnan(r.num.at("W")[1]));
      EXPECT_NE(r.err.find("1 missing residuals at observation 2"), std::string::npos) << r.err;
    }
}
