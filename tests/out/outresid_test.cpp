// ResidSummary against statistics computed here from a 20-observation
// regression, its edge cases, and the IterHistory, temp and SolvePrintBlock
// tables whose rows other code emits.
#include <cmath>

#include "stagefixture.h"

namespace outtest {
// Declared here so that the test can reach the iteration records that outiterhist leaves in these
// slots; the test clears them when it is done.
extern omb::OutIterRec* g_iterslots[9];
}

namespace {

using outtest::CsvTable;
using outtest::StageModel;

// y = 2 + 0.5 x + a fixed wiggle, x = 1 .. 20, fitted by least squares here.
struct Regression {
  static constexpr int kN = 20;
  // sumy and sumy2 are raw sums, as the equation record takes them. sse and sst are squared
  // deviations from the fitted line and from the mean, and dwnum adds up squared differences of
  // successive residuals.
  double sumy = 0, sumy2 = 0, sse = 0, sst = 0, dwnum = 0;
  Regression() {
    double x[kN], y[kN];
    double mx = 0, my = 0;
    for (int i = 0; i < kN; ++i) {
      x[i] = i + 1;
      // The wiggle is a formula and not random, so the sums are the same on each run. For i = 0 it
      // gives 2 + 0.5 + 0 - 0.3 = 2.2.
      y[i] = 2.0 + 0.5 * x[i] + 0.8 * std::sin(1.7 * i) - 0.3 * std::cos(0.9 * i * i);
      mx += x[i] / kN;
      my += y[i] / kN;
    }
    double sxy = 0, sxx = 0;
    for (int i = 0; i < kN; ++i) {
      sxy += (x[i] - mx) * (y[i] - my);
      sxx += (x[i] - mx) * (x[i] - mx);
    }
    // The intercept makes the line pass through the two means, so both means have to be finished
    // before this point.
    const double b1 = sxy / sxx, b0 = my - b1 * mx;
    double prev = 0;
    for (int i = 0; i < kN; ++i) {
      const double e = y[i] - b0 - b1 * x[i];
      sse += e * e;
      sst += (y[i] - my) * (y[i] - my);  // two-pass total, independent of the table's one-pass form
      sumy += y[i];
      sumy2 += y[i] * y[i];
      // The first residual has no predecessor, so the Durbin-Watson numerator has 19 terms for 20
      // observations.
      if (i > 0) dwnum += (e - prev) * (e - prev);
      prev = e;
    }
  }
};

// Builds the record the summary reads. The record keeps the dwnum pointer itself, so the caller's
// variable must live as long as the record; the tests without a Durbin column pass null. Equal
// sse1 and sse2 give a single row, and a test that wants a second row changes one of them.
omb::OutEqInfo eqinfo(const char* name, const Regression& r, const double* dwnum) {
  omb::OutEqInfo e{};
  e.name = name;
  e.name2 = "second";
  // Intercept and slope: the error degrees of freedom are 20 - 2 = 18.
  e.modeldf = 2;
  e.wsum = Regression::kN;
  e.count = Regression::kN;
  e.hasactual = 1;
  e.wactual = r.sumy;
  e.wactual2 = r.sumy2;
  e.sse1 = e.sse2 = r.sse;
  e.dwnum = dwnum;
  e.dwden = r.sse;
  return e;
}

TEST(ResidSummaryTest, StatisticsOfATwentyObservationRegression) {
  const Regression r;
  struct Case {
    const char* name;
    const char* vardef;
    double divisor;
  };
  // The divisor applies to MS and RMSE: 20 - 2 = 18 for DF, 20 for N. ErrorDF stays 18 in both
  // cases.
  const Case cases[] = {{"VARDEF=DF", "DF      ", 18.0}, {"VARDEF=N", "N       ", 20.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    // The option is a blank-padded field of eight characters with no terminator, so exactly eight
    // bytes are copied.
    std::memcpy(m.ctx.vardef, c.vardef, 8);
    // Without this request the table has no Durbin column.
    m.method.dwrequest = 1;
    m.accs[0].used = Regression::kN;
    const double dw = r.dwnum;
    omb::OutEqInfo eq = eqinfo("y", r, &dw);
    m.info.eqinfo = &eq;
    m.info.neqinfo = 1;
    omb::outresidsummary(&m.ctx, "OLS");

    const auto tables = m.tables();
    ASSERT_EQ(tables.count("ResidSummary OLS 0"), 1u);
    const CsvTable& t = tables.at("ResidSummary OLS 0");
    EXPECT_EQ(t.columns, (std::vector<std::string>{"Equation", "ModelDF", "ErrorDF", "SS", "MS", "RMSE", "RSquare",
                                                   "AdjRSq", "Durbin"}));
    ASSERT_EQ(t.rows.size(), 1u);
    const double ms = r.sse / c.divisor;
    const double rsq = 1.0 - r.sse / r.sst;
    EXPECT_EQ(t.cell(0, "Equation"), "y");
    EXPECT_EQ(t.num(0, "ModelDF"), 2.0);
    EXPECT_EQ(t.num(0, "ErrorDF"), 18.0);
    // The tolerance scales with the expected value, since the size of the sum depends on the data;
    // the ratios further down use absolute tolerances.
    EXPECT_NEAR(t.num(0, "SS"), r.sse, 1e-13 * r.sse);
    EXPECT_NEAR(t.num(0, "MS"), ms, 1e-13 * ms);
    EXPECT_NEAR(t.num(0, "RMSE"), std::sqrt(ms), 1e-13);
    EXPECT_NEAR(t.num(0, "RSquare"), rsq, 1e-12);
    // 19 is the observation count less one and 18 the error degrees of freedom, whatever VARDEF
    // says.
    EXPECT_NEAR(t.num(0, "AdjRSq"), 1.0 - 19.0 * (1.0 - rsq) / 18.0, 1e-12);
    EXPECT_NEAR(t.num(0, "Durbin"), r.dwnum / r.sse, 1e-13);
    EXPECT_GT(rsq, 0.8);  // the fixture is a good fit, so the check above means something
    // The mean replaces the weighted sum.
    EXPECT_NEAR(eq.wactual, r.sumy / Regression::kN, 1e-14);
  }
}

TEST(ResidSummaryTest, EdgeCases) {
  const Regression r;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits a
    // freshly built record.
    void (*change)(omb::OutEqInfo&);
    std::vector<std::vector<std::string>> rows;  // Equation ... AdjRSq, Durbin; "*" = any number
  };
  const Case cases[] = {
      {"error df 0: MS and RMSE missing",
       [](omb::OutEqInfo& e) { e.count = 2; },
       {{"y", "2", "0", "*", ".", ".", ".", ".", "*"}}},
      {"identical sums: one row", [](omb::OutEqInfo&) {}, {{"y", "2", "18", "*", "*", "*", "*", "*", "*"}}},
      {"sums 1e-11 apart: a second row",
       [](omb::OutEqInfo& e) { e.sse2 = e.sse1 * (1.0 + 1e-11); },
       {{"y", "2", "18", "*", "*", "*", "*", "*", "._"}, {"second", "._", "18", "*", "*", "*", "._", "._", "._"}}},
      {"tiny sums with run tolerance 0 print as computed",
       [](omb::OutEqInfo& e) { e.sse1 = e.sse2 = 1e-20; },
       {{"y", "2", "18", "1e-20", "5.555555555555555e-22", "*", "1", "1", "*"}}},
      {"no variation: R-square missing",
       [](omb::OutEqInfo& e) {
         // Twenty observations with sum 20 and sum of squares 20 have mean 1 and a corrected total
         // of 20 - 20 * 1 = 0. R-square would divide by that zero, so it is expected as missing.
         e.wactual = 20.0;
         e.wactual2 = 20.0;
       },
       {{"y", "2", "18", "*", "*", "*", ".", ".", "*"}}},
      {"no actual values: not applicable",
       [](omb::OutEqInfo& e) { e.hasactual = 0; },
       {{"y", "2", "18", "*", "*", "*", "._", "._", "*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    m.method.dwrequest = 1;
    m.accs[0].used = Regression::kN;
    const double dw = r.dwnum;
    // Built anew for each case, because the call overwrites fields such as wactual and the case's
    // own change must not reach the next one.
    omb::OutEqInfo eq = eqinfo("y", r, &dw);
    c.change(eq);
    // This entry takes the equation array and its length directly, so m.info needs no setup here.
    omb::outresidsummaryeqs(&m.ctx, "SUR", &eq, 1, 0);
    // The table is copied out of the map, and at() throws if the summary was not produced, which
    // fails the test.
    const CsvTable t = m.tables().at("ResidSummary SUR 0");
    ASSERT_EQ(t.rows.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      ASSERT_EQ(t.rows[i].size(), c.rows[i].size());
      for (size_t j = 0; j < c.rows[i].size(); ++j) {
        SCOPED_TRACE(t.columns[j]);
        if (c.rows[i][j] == "*") {
          // std::stod throws on the missing codes "." and "._", so the wildcard accepts a number
          // but not a missing value.
          EXPECT_NO_THROW(std::stod(t.rows[i][j])) << t.rows[i][j];
        } else {
          EXPECT_EQ(t.rows[i][j], c.rows[i][j]);
        }
      }
    }
  }
}

// The sums print as 0 below the smaller of 1e-14 and the run's tolerance: a
// run tolerance of 0 (the command line's) or below keeps every sum.
TEST(ResidSummaryTest, TinySumsAgainstTheSmallerTolerance) {
  struct Case {
    const char* name;
    double runtol;
    double sse;
    bool zeroed;
  };
  // With a run tolerance of 1e-6 the limit is min(1e-14, 1e-6) = 1e-14, so 1e-20 becomes 0 and
  // 1e-12 stays. With 1e-30 the limit is 1e-30, and 1e-20 lies above it.
  const Case cases[] = {
      {"run tolerance 0 keeps a tiny sum", 0.0, 1e-20, false},
      {"negative run tolerance keeps a tiny sum", -1.0, 1e-20, false},
      {"smaller run tolerance keeps a tiny sum", 1e-30, 1e-20, false},
      {"larger run tolerance: 1e-14 rules, the tiny sum is 0", 1e-6, 1e-20, true},
      {"larger run tolerance: a sum above 1e-14 stays", 1e-6, 1e-12, false},
  };
  const Regression r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    m.accs[0].used = Regression::kN;
    m.run.residtol = c.runtol;
    omb::OutEqInfo eq = eqinfo("y", r, nullptr);
    eq.sse1 = eq.sse2 = c.sse;
    omb::outresidsummaryeqs(&m.ctx, "OLS", &eq, 1, 0);
    const CsvTable t = m.tables().at("ResidSummary OLS 0");
    EXPECT_EQ(t.num(0, "SS"), c.zeroed ? 0.0 : c.sse);
    // A zeroed sum carries through to the mean square, while a kept one is divided by the 18 error
    // degrees of freedom.
    EXPECT_EQ(t.num(0, "MS"), c.zeroed ? 0.0 : c.sse / 18.0);
  }
}

TEST(ResidSummaryTest, RandomEffectsPrintNothingAndLabelsAreEmpty) {
  const Regression r;
  StageModel m;
  m.accs[0].used = Regression::kN;
  omb::OutEqInfo eq = eqinfo("y", r, nullptr);
  // Method code and stage label change together between the two calls. The same model and equation
  // record serve both, so the second call shows that the setup itself can print.
  m.ctx.methodcode = 5;
  omb::outresidsummaryeqs(&m.ctx, "Random Effects", &eq, 1, 1);
  m.ctx.methodcode = 0;
  omb::outresidsummaryeqs(&m.ctx, "OLS", &eq, 1, 1);
  const auto tables = m.tables();
  EXPECT_EQ(tables.count("ResidSummary Random Effects 0"), 0u);
  ASSERT_EQ(tables.count("ResidSummary OLS 0"), 1u);
  const CsvTable& t = tables.at("ResidSummary OLS 0");
  // The last argument of 1 in the call adds this column; the calls above that pass 0 have none.
  EXPECT_EQ(t.columns.back(), "Label");
  EXPECT_EQ(t.col("Durbin"), -1);
  EXPECT_EQ(t.cell(0, "Label"), "");
}

TEST(IterTablesTest, GridRowsOfIterHistoryAndTemp) {
  StageModel m("y = a + b*x;");
  omb::FitProblem& problem = m.ctx.problems[omb::kProbMain];
  omb::ZvSymbol* syms[2] = {m.sym("a"), m.sym("b")};
  problem.parms.count = 2;
  problem.parms.items = syms;
  problem.nparms = 2;
  m.ctx.curproblem = &problem;
  m.counts.l1 = 2;  // two blocks: two working tables
  omb::outiterhist(&m.ctx);
  ASSERT_NE(outtest::g_iterslots[0], nullptr);
  ASSERT_NE(outtest::g_iterslots[1], nullptr);
  ASSERT_NE(outtest::g_iterslots[2], nullptr);
  // Slot 0 is the printed history and slots 1 and 2 are the working records for the two blocks, so
  // the next slot has to stay null.
  EXPECT_EQ(outtest::g_iterslots[3], nullptr);

  struct Row {
    double obs, objective, a, b;
  };
  const Row rows[] = {{20, 4.5, 1.0, -1.0}, {20, 3.25, 2.0, 0.5}, {19, 0.125, 3.0, 0.25}};
  for (const Row& r : rows) {
    const double parms[2] = {r.a, r.b};
    // The parameter array lives for one pass of the loop, so the row must take its values during
    // the call.
    omb::outiterrow(outtest::g_iterslots[0], r.obs, r.objective, parms);
  }
  const double tempparms[2] = {7.0, 8.0};
  omb::outiterrow(outtest::g_iterslots[2], 10, 1.5, tempparms);

  const auto tables = m.tables();
  ASSERT_EQ(tables.count("IterHistory GRID 0"), 1u);
  const CsvTable& t = tables.at("IterHistory GRID 0");
  // The parameter columns follow the problem's symbol list, under the canonical upper-case names.
  // The observation count passed with a row has no column.
  EXPECT_EQ(t.columns, (std::vector<std::string>{"EstType", "Iteration", "Objective", "A", "B"}));
  ASSERT_EQ(t.rows.size(), std::size(rows));
  for (size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(t.cell(k, "EstType"), "GRID");
    EXPECT_EQ(t.cell(k, "Iteration"), "0");
    EXPECT_EQ(t.num(k, "Objective"), rows[k].objective);
    EXPECT_EQ(t.num(k, "A"), rows[k].a);
    EXPECT_EQ(t.num(k, "B"), rows[k].b);
  }
  // The workers' working records print nothing, not even with a row.
  EXPECT_EQ(tables.count("temp"), 0u);
  // A count of one also rules out a working table that might have appeared under some other name.
  EXPECT_EQ(tables.size(), 1u);
  // The slots are global and outlast this model, so they are cleared to keep a later test from
  // finding records left here.
  for (auto*& slot : outtest::g_iterslots) slot = nullptr;
}

TEST(IterTablesTest, SolvePrintBlockRowsPerObservation) {
  struct Case {
    const char* name;
    int32_t replications;
    uint8_t lags;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"plain", 0, 0, {"Obs", "Iter", "Y1", "Y2"}},
      {"replications and lags", 3, 1, {"Rep", "Lag", "Obs", "Iter", "Y1", "Y2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m("y1 = a; y2 = b;");
    m.solve.printsolve = 1;
    m.solve.replications = c.replications;
    m.run.outlags = c.lags;
    double y1 = 1.5, y2 = -2.0;
    omb::ZvSymbol* vars[2] = {m.sym("y1"), m.sym("y2")};
    // The job sees the solution through pointers to these locals, so changing y1 before
    // outsolverow changes the next row.
    const double* solved[2] = {&y1, &y2};
    omb::OmbTaskRec task{};
    omb::OutSolveJob job{};
    job.model = &m.model;
    job.outer = 1;
    job.inner = 2;
    job.nvars = 2;
    job.vars = vars;
    job.solved = solved;
    job.task = &task;
    // The table has to be made before the rows; the job record carries it from this call to
    // outsolverow. Its outer and inner numbers form the "1 2" in the table's name.
    omb::outsolvetable(&job);
    for (int obs = 1; obs <= 3; ++obs) {
      task.obscount = obs;
      // Gives 0.5, 1.5 and 2.5, which the Lag column must show as 0, 1 and 2; rounding to nearest
      // would fail for at least one of them.
      task.lag = obs - 0.5;
      job.replicate = 2;
      job.iterations = 4 + obs;
      y1 += 1.0;
      omb::outsolverow(&job);
    }
    const auto tables = m.tables();
    ASSERT_EQ(tables.count("SolvePrintBlock 1 2"), 1u);
    const CsvTable& t = tables.at("SolvePrintBlock 1 2");
    EXPECT_EQ(t.columns, c.columns);
    ASSERT_EQ(t.rows.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(t.num(k, "Obs"), k + 1.0);
      EXPECT_EQ(t.num(k, "Iter"), k + 5.0);
      // y1 starts at 1.5 and is raised before each row, so the rows read 2.5, 3.5 and 4.5.
      EXPECT_EQ(t.num(k, "Y1"), 2.5 + k);
      EXPECT_EQ(t.num(k, "Y2"), -2.0);
      if (c.lags != 0) {
        EXPECT_EQ(t.num(k, "Lag"), static_cast<double>(k));  // truncated
      }
      if (c.replications != 0) {
        EXPECT_EQ(t.num(k, "Rep"), 2.0);
      }
    }
  }
  // Without the print request no table is made.
  StageModel m("y1 = a;");
  // With printsolve left unset, a job that has nothing but its model is enough, and both output
  // pointers stay null.
  omb::OutSolveJob job{};
  job.model = &m.model;
  omb::outsolvetable(&job);
  EXPECT_EQ(job.table, nullptr);
  EXPECT_EQ(job.row, nullptr);
  EXPECT_TRUE(m.tables().empty());
}

}  // namespace
