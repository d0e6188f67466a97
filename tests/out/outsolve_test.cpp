// The SimulationSummary item of a solve: which entries it has, in which
// order, under each combination of method, replications, lead-in and
// iteration counts; and the SimulationSolution table's columns.
#include <cstdio>
#include <sstream>

#include "omb_sim.h"
#include "stagefixture.h"

namespace {

using outtest::StageModel;

struct SolveEntry {
  uint32_t label;
  std::string value;
};

// A solve block of nvars variables with one statistics row.
struct Solve {
  omb::SimSolveBlock block{};
  omb::SimRowStats row{};
  omb::SimRowCounts counts{};
  omb::SimJob job{};
  omb::SimJobHead* jobs[1] = {&job};
  std::vector<omb::ZvSymbol> syms;
  std::vector<omb::ZvSymbol*> items;
  std::vector<std::string> names;

  explicit Solve(int32_t nvars) {
    for (int32_t k = 0; k < nvars; ++k) names.push_back("V" + std::to_string(k + 1));
    syms.resize(static_cast<size_t>(nvars));
    for (int32_t k = 0; k < nvars; ++k) {
      syms[size_t(k)].name = names[size_t(k)].data();
      syms[size_t(k)].namelen = static_cast<uint16_t>(names[size_t(k)].size());
      items.push_back(&syms[size_t(k)]);
    }
    block.varlist.count = static_cast<uint32_t>(nvars);
    block.varlist.items = items.data();
    block.statstable = &row;
    block.rowcounts = &counts;
    block.jobs = jobs;
    block.jobcount = 1;
  }
};

std::string shown(const omb::OutItemEntry& e) {
  if (e.type == omb::kOutEntryInt) return std::to_string(*static_cast<const int32_t*>(e.value));
  if (e.type == omb::kOutEntryText) return std::string(static_cast<const char*>(e.value), e.length);
  std::ostringstream s;
  s.precision(17);
  s << *static_cast<const double*>(e.value);
  return s.str();
}

TEST(SimulationSummaryTest, EntriesInTheirOrder) {
  struct Case {
    const char* name;
    int32_t nvars, unmatched, onepass;
    uint8_t method, drawmode, forecast, details;
    int32_t replications, inner, seed, leadin, laglabel;
    int64_t itertotal, itermax, solved, newton;
    double normmax;
    std::vector<SolveEntry> want;
  };
  const Case cases[] = {
      {"NEWTON with details and a variable without a normalized equation", 3, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 7, 3,
       4, 5, 2e-9,
       {{0x863fc969, "3"}, {0x863fc96a, "1"}, {0x863fc96b, "2"}, {0x863fc9e3, "5"}, {0x863fc978, "NEWTON"},
        {0x863fc979, "1e-08"}, {0x863fc97a, "2.0000000000000001e-09"}, {0x863fc97c, "3"}, {0x863fc97d, "7"},
        {0x863fc97e, "1.75"}}},
      {"SEIDEL, replications with their seed, a lead-in, no iterations", 2, 0, 0, 2, 't', 0, 0, 4, 5, 1234, 2, 0, 0,
       0, 0, 0, 0.0,
       {{0x863fc969, "2"}, {0x863fc96c, "4"}, {0x863fc96d, "1234"}, {0x863fc96f, "2"}, {0x863fc978, "SEIDEL"},
        {0x863fc97c, "0"}}},
      {"JACOBI, Faure points, a FORECAST lead-in as text, nothing solved", 2, 2, 0, 3, 'f', 1, 1, 3, 4, 0, 1, 1, 6, 2,
       0, 0, 0.0,
       {{0x863fc969, "2"}, {0x863fc96a, "2"}, {0x863fc96c, "3"}, {0x863fc96d, "Faure"},
        {0x863fc96e, "1 (lags of the program)"}, {0x863fc978, "JACOBI"}, {0x863fc979, "1e-08"}, {0x863fc97c, "2"},
        {0x863fc97d, "6"}}},
      {"single pass with Sobol points and no iterations", 1, 0, 1, 4, 's', 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0.0,
       {{0x863fc969, "1"}, {0x863fc96c, "2"}, {0x863fc96d, "Sobol"}, {0x863fc978, "ONEPASS"}}},
      {"single pass with iterations", 1, 0, 1, 4, 0, 0, 0, 0, 1, 0, 0, 0, 3, 1, 3, 0, 0.0,
       {{0x863fc969, "1"}, {0x863fc978, "ONEPASS"}, {0x863fc97d, "3"}, {0x863fc97e, "1"}}},
      {"ACTIVESET with details shows its Newton steps", 1, 0, 0, 6, 0, 0, 1, 0, 1, 0, 0, 0, 2, 2, 1, 2, 0.5,
       {{0x863fc969, "1"}, {0x863fc9e3, "2"}, {0x863fc978, "ACTIVESET"}, {0x863fc979, "1e-08"}, {0x863fc97a, "0.5"},
        {0x863fc97c, "2"}, {0x863fc97d, "2"}, {0x863fc97e, "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    m.mode = 2;
    Solve s(c.nvars);
    m.model.solveblock = &s.block;
    s.block.unmatchedcount = c.unmatched;
    s.block.onepass = c.onepass;
    m.solve.solvemethod = c.method;
    m.solve.drawmode = c.drawmode;
    m.solve.forecast = c.forecast;
    m.solve.replications = c.replications;
    m.solve.converge = 1e-8;
    m.layout.inner = c.inner;
    s.job.startseed = c.seed;
    m.run.leadin = c.leadin;
    m.run.laglabel = c.laglabel;
    m.run.listflags[2] = c.details;
    s.row.itertotal.value = c.itertotal;
    s.row.itermax.value = c.itermax;
    s.row.solvedcount.value = c.solved;
    s.counts.newtonsteps = c.newton;
    s.counts.normmax = c.normmax;
    omb::outsimsummary(&m.model, 0);
    const omb::OutItemList* list = omb::outfinditem(&m.model, u"SimulationSummary", nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->title), outtest::catalogue(0x863fc916u));
    ASSERT_EQ(list->count, static_cast<int32_t>(c.want.size()));
    const auto* e = static_cast<const omb::OutItemEntry*>(list->entries);
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(std::string(e[k].label), outtest::catalogue(c.want[k].label)) << k;
      EXPECT_EQ(shown(e[k]), c.want[k].value) << k;
      EXPECT_EQ(e[k].position, static_cast<int32_t>(k + 1));
    }
  }
}

TEST(SimulationSummaryTest, NoSummaryFlagAndTheSolutionTable) {
  StageModel m;
  m.mode = 2;
  Solve s(2);
  m.model.solveblock = &s.block;
  m.layout.outer = 1;
  m.run.listflags[1] = 1;
  m.solve.printsolve = 1;
  m.solve.replications = 2;
  m.run.outlags = 1;
  omb::outsolve(&m.model);
  EXPECT_EQ(omb::outfinditem(&m.model, u"SimulationSummary", nullptr, 0), nullptr);
  const auto tables = m.tables();
  ASSERT_EQ(tables.count("SimulationSolution  0"), 1u);
  EXPECT_EQ(tables.at("SimulationSolution  0").columns,
            (std::vector<std::string>{"Rep", "Lag", "Obs", "Iter", "V1", "V2"}));
  EXPECT_TRUE(tables.at("SimulationSolution  0").rows.empty());
}

// The solution table gathers the print blocks of its jobs under its own
// columns, so its Lag column is theirs: present when lags are asked for
// (OUTLAGS), whatever the program's lag length.  A Lag column keyed to the
// lag length alone would stand over blocks without one (a program with lags
// and no OUTLAGS) and shift every heading by a column.
TEST(SimulationSummaryTest, TheSolutionTablesLagColumnIsThePrintBlocksOne) {
  struct Case {
    const char* name;
    uint8_t outlags;
    int32_t laglength;
    bool lag;
  };
  const Case cases[] = {
      {"no lags", 0, 0, false},
      {"program lags, no request", 0, 3, false},
      {"request, no program lags", 1, 0, true},
      {"both", 1, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    m.mode = 2;
    Solve s(2);
    m.model.solveblock = &s.block;
    m.layout.outer = 1;
    m.run.listflags[1] = 1;
    m.solve.printsolve = 1;
    m.run.outlags = c.outlags;
    m.run.lagcount = c.laglength;
    omb::OmbTaskRec task{};
    omb::OutSolveJob job{};
    job.model = &m.model;
    job.outer = 0;
    job.inner = 0;
    job.nvars = 2;
    job.vars = s.items.data();
    job.task = &task;
    omb::outsolvetable(&job);
    omb::outsolve(&m.model);
    const auto tables = m.tables();
    ASSERT_EQ(tables.count("SimulationSolution  0"), 1u);
    ASSERT_EQ(tables.count("SolvePrintBlock 0 0"), 1u);
    const std::vector<std::string> want =
        c.lag ? std::vector<std::string>{"Lag", "Obs", "Iter", "V1", "V2"} : std::vector<std::string>{"Obs", "Iter", "V1", "V2"};
    EXPECT_EQ(tables.at("SimulationSolution  0").columns, want);
    EXPECT_EQ(tables.at("SolvePrintBlock 0 0").columns, want);
  }
}

}  // namespace
