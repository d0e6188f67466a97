// The results driver of a stage: the order of its computations, the
// run-level items of the first stage, matrix items and correlations, the
// estimation summary, ESTIMATE and TEST output.
#include <cfloat>
#include <cmath>
#include <charconv>

#include "opt/opt.h"
#include "stagefixture.h"

namespace outtest {
extern std::vector<std::string> g_calls;
extern omb::FstCiList* g_cilists[2];
}  // namespace outtest

namespace {

using outtest::CsvTable;
using outtest::StageModel;

std::string L(uint32_t n) { return outtest::catalogue(n); }

std::vector<std::string> resultsnotes(const omb::OutItemList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  const auto* l = static_cast<const omb::OutNoteLine*>(list->entries);
  for (int32_t k = 0; k < list->count; ++k) out.push_back(std::to_string(l[k].level) + ":" + l[k].text);
  return out;
}

std::vector<std::string> entries(const omb::OutItemList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  const auto* e = static_cast<const omb::OutItemEntry*>(list->entries);
  for (int32_t k = 0; k < list->count; ++k) {
    std::string v;
    if (e[k].type == omb::kOutEntryInt) {
      v = std::to_string(*static_cast<int32_t*>(e[k].value));
    } else if (e[k].type == omb::kOutEntryDouble) {
      const double d = *static_cast<double*>(e[k].value);
      char buf[64];
      v = outtest::ismissing(d) ? "." : std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    } else {
      v.assign(static_cast<const char*>(e[k].value), e[k].length);
    }
    out.push_back(std::string(e[k].label) + "=" + v + "@" + std::to_string(e[k].position));
  }
  return out;
}

// A two-equation stage with four parameters, one TEST and one ESTIMATE.
struct TwoEquations {
  StageModel m{"y1 = a + b*x; y2 = c + d*x;"};
  omb::ZvSymbol* syms[4];
  char* names[4];
  omb::FitParmRec recs[4] = {};
  char status[5] = "1111";
  omb::OutEqInfo eqs[2] = {};
  char* eqnames[2] = {const_cast<char*>("Y1"), const_cast<char*>("Y2")};
  omb::OutEqTerm terms1[2], terms2[2];
  omb::OutListedEq listed[2] = {};
  double s[3] = {2.0, 0.5, 8.0};
  double covb[10] = {4, 1, 9, 0, 0, 1, 0, 0, 0, 1};
  // ESTIMATE: two expressions with their covariance.
  double estvalues[2] = {3.0, -1.0};
  omb::FstEstRow estrows[2] = {};
  omb::ZvSymbol* estsyms[2];
  omb::FitSymList estlist{};
  double estcov[3] = {1.0, 0.5, 4.0};
  omb::OutEstStmt est{};
  omb::OutTestStmt test{};
  int testnode = 0;

  TwoEquations() {
    outtest::g_calls.clear();
    const char* n[4] = {"a", "b", "c", "d"};
    for (int k = 0; k < 4; ++k) {
      syms[k] = m.sym(n[k]);
      names[k] = syms[k]->name;
      m.setkind(syms[k], 20);
      recs[k].start = k + 1.0;
      recs[k].stderr_ = 0.5;
      recs[k].tvalue = (k + 1.0) / 0.5;
      recs[k].df = 18;
    }
    omb::FitProblem& p = m.ctx.problems[omb::kProbMain];
    p.parms.count = 4;
    p.parms.items = syms;
    p.parmrecs = recs;
    p.nparms = 4;
    p.parmnames = names;
    m.ctx.curproblem = &p;
    m.accs[0].status = status;
    m.accs[0].used = 20;
    m.accs[0].missing = 1;
    m.accs[0].objective = 0.75;
    m.ctx.s = s;
    for (int e = 0; e < 2; ++e) {
      eqs[e].name = eqnames[e];
      eqs[e].modeldf = 2;
      eqs[e].wsum = 20;
      eqs[e].count = 20;
      eqs[e].hasactual = 1;
      eqs[e].wactual = 40;
      eqs[e].wactual2 = 100;
      eqs[e].sse1 = eqs[e].sse2 = 3.0;
    }
    terms1[0] = {syms[0], nullptr};
    terms1[1] = {syms[1], m.sym("x")};
    terms2[0] = {syms[2], nullptr};
    terms2[1] = {syms[3], m.sym("x")};
    listed[0] = {m.sym("y1"), 2, terms1, nullptr};
    listed[1] = {m.sym("y2"), 2, terms2, nullptr};
    m.info.neqinfo = 2;
    m.info.eqinfo = eqs;
    m.info.eqnames = eqnames;
    m.info.nlisted = 2;
    m.info.listed = listed;
    m.info.covb = covb;
    m.info.usedtotal = 20;
    m.info.iters[0] = 1;
    m.method.optimizer = 1;
    m.method.outflags[1] = m.method.outflags[2] = 1;
    for (int k = 0; k < 2; ++k) {
      estrows[k].valueaddr = &estvalues[k];
      estrows[k].stderr_ = 1.0;
      estrows[k].tvalue = estvalues[k];
      estrows[k].df = 18;
      estsyms[k] = syms[k];
    }
    estlist.count = 2;
    estlist.items = estsyms;
    est = {&estlist, estrows, 2, nullptr, estcov, 1, 1, 0};
    m.info.nestimates = 1;
    m.info.estimates = &est;
    test.name = "Test0";
    test.namelen = 5;
    test.kinds = omb::kFstTestWald | omb::kFstTestLR | omb::kFstTestLM;
    test.nrestrict = 1;
    for (int k = 0; k < 3; ++k) {
      test.stat[k] = 4.0 + k;
      test.prob[k] = 0.05 - 0.01 * k;
      test.df[k] = 1;
    }
    m.info.ntests = 1;
    m.info.tests = &test;
    m.run.testhead = &testnode;
  }
};

TEST(EstimateTest, AFirstStageWritesEverythingInOrder) {
  TwoEquations f;
  StageModel& m = f.m;
  omb::outestimate(&m.ctx, "OLS");
  EXPECT_EQ(outtest::g_calls,
            (std::vector<std::string>{"fstestimatestmt", "fstteststmts 1", "fstresidtests OLS"}));

  // ---- run-level items and the stage label
  const auto eqlines = resultsnotes(omb::outfinditem(&m.model, u"Equations", nullptr, -1));
  EXPECT_EQ(eqlines, (std::vector<std::string>{"1:The model has 2 equations", "2:Y1 = ", "3:F", "4:A", "4:B", "5:X",
                                               "2:Y2 = ", "3:F", "4:C", "4:D", "5:X"}));
  EXPECT_EQ(omb::outfinditem(&m.model, u"WgtVar", nullptr, -1), nullptr);
  EXPECT_EQ(omb::outfinditem(&m.model, u"LagLength", nullptr, -1), nullptr);
  ASSERT_EQ(m.model.labelcount, 1u);
  EXPECT_STREQ(m.model.stagelabels[0], "OLS");

  // ---- stage items
  for (const char16_t* name : {u"MinSummary", u"ConvCrit", u"EstSummaryStats", u"CovB", u"CorrB", u"CovB0", u"CorrB1"}) {
    EXPECT_NE(omb::outfinditem(&m.model, name, "OLS", 0), nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
  }
  EXPECT_EQ(omb::outfinditem(&m.model, u"Hessian", "OLS", 0), nullptr);
  EXPECT_EQ(omb::outfinditem(&m.model, u"CorrB0", "OLS", 0), nullptr);
  const auto* corr = static_cast<const omb::OutItemMatrix*>(omb::outfinditem(&m.model, u"CorrB1", "OLS", 0)->entries);
  ASSERT_NE(corr, nullptr);
  EXPECT_EQ(corr->n, 2);
  EXPECT_EQ(corr->kind, 7);
  EXPECT_EQ(corr->packed[1], 0.5 / (std::sqrt(1.0) * std::sqrt(4.0)));
  EXPECT_EQ(corr->packed[0], 1.0);
  EXPECT_EQ(entries(omb::outfinditem(&m.model, u"EstSummaryStats", "OLS", 0)),
            (std::vector<std::string>{L(0x863fc9b5) + "=20@1", L(0x863fca3e) + "=1@1", L(0x863fcad9) + "=0.75@2",
                                      L(0x863fcada) + "=15@2"}));

  // ---- tables
  const auto tables = m.tables();
  for (const char* path : {"ResidSummary OLS 0", "ParameterEstimates OLS 0", "TermEstimates0 OLS 0", "TestResults OLS 0"}) {
    EXPECT_EQ(tables.count(path), 1u) << path;
  }
  EXPECT_EQ(tables.at("ParameterEstimates OLS 0").rows.size(), 4u);
  EXPECT_EQ(tables.at("ParameterEstimates OLS 0").num(3, "Estimate"), 4.0);
  EXPECT_EQ(tables.at("TermEstimates0 OLS 0").rows.size(), 2u);
  const CsvTable& t = tables.at("TestResults OLS 0");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Test", "Type", "Statistic", "ProbChiSq", "Label"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.cell(0, "Test"), "Test0");
  EXPECT_EQ(t.cell(1, "Test"), "");
  EXPECT_EQ(t.cell(2, "Test"), "");
  EXPECT_EQ(t.cell(0, "Type"), "Wald");
  // The kinds' whole catalogue texts, not cut to a narrow column.
  EXPECT_EQ(t.cell(1, "Type"), L(0x863fca83));
  EXPECT_EQ(t.cell(2, "Type"), L(0x863fca84));
  EXPECT_GT(L(0x863fca84).size(), 14u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(t.num(k, "Statistic"), 4.0 + k);
    EXPECT_EQ(t.num(k, "ProbChiSq"), 0.05 - 0.01 * k);
  }

  // ---- a second stage of the first group: no second run-level item, one more label
  outtest::g_calls.clear();
  omb::outestimate(&m.ctx, "SUR");
  EXPECT_EQ(resultsnotes(omb::outfinditem(&m.model, u"Equations", nullptr, -1)).size(), eqlines.size());
  ASSERT_EQ(m.model.labelcount, 2u);
  EXPECT_STREQ(m.model.stagelabels[1], "SUR");
  EXPECT_NE(omb::outfinditem(&m.model, u"MinSummary", "SUR", 0), nullptr);
  EXPECT_EQ(outtest::g_calls.back(), "fstresidtests SUR");
}

TEST(EstimateTest, LaterGroupsAndOptionalParts) {
  struct Case {
    const char* name;
    uint32_t group;
    int32_t optimizer;
    bool weight, lag, intervals, notests;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"group 1: no run-level items", 1, 1, true, true, false, false,
       {"fstestimatestmt", "fstteststmts 1", "fstresidtests OLS"}},
      {"weight and lag items, VEXO record", 0, 0, true, true, false, false,
       {"optvexoconvcrit", "fstestimatestmt", "fstteststmts 1", "fstresidtests OLS"}},
      {"profile intervals, no TEST statements", 0, 2, false, false, true, true,
       {"fstestimatestmt", "fstteststmts 1", "fstprofileci", "fstresidtests OLS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEquations f;
    StageModel& m = f.m;
    m.setgroup(c.group);
    m.method.optimizer = c.optimizer;
    omb::ZvSymbol* weight = m.sym("x");
    if (c.weight) m.method.weightsym = weight;
    if (c.lag) m.run.lagcount = 3;
    omb::FstCiEntry entry{"A", 1, 2.0, 0.5, 1.0, 0.5, nullptr};
    omb::FstCiList second{1, nullptr, 0.05, &entry};
    if (c.intervals) {
      m.method.intervalflags[2] = 1;
      m.info.intervalflag = 1;
      outtest::g_cilists[1] = &second;  // a second list alone is table number 1
    }
    if (c.notests) m.run.testhead = nullptr;
    omb::outestimate(&m.ctx, "OLS");
    outtest::g_cilists[1] = nullptr;
    EXPECT_EQ(outtest::g_calls, c.calls);

    const int32_t g = static_cast<int32_t>(c.group);
    EXPECT_EQ(omb::outfinditem(&m.model, u"Equations", nullptr, -1) != nullptr, c.group == 0);
    EXPECT_EQ(omb::outfinditem(&m.model, u"WgtVar", nullptr, -1) != nullptr, c.group == 0 && c.weight);
    if (c.group == 0 && c.weight) {
      EXPECT_EQ(entries(omb::outfinditem(&m.model, u"WgtVar", nullptr, -1)),
                std::vector<std::string>{L(0x863fc8dc) + "=X@1"});
    }
    if (c.group == 0 && c.lag) {
      EXPECT_EQ(entries(omb::outfinditem(&m.model, u"LagLength", nullptr, -1)),
                std::vector<std::string>{L(0x863fc8df) + "=3@1"});
    }
    EXPECT_EQ(m.model.labelcount, c.group == 0 ? 1u : 0u);
    EXPECT_EQ(omb::outfinditem(&m.model, u"ConvCrit", "OLS", g) != nullptr, c.optimizer == 1);
    EXPECT_EQ(omb::outfinditem(&m.model, u"VEXOConvCrit", "OLS", g) != nullptr, c.optimizer == 0);
    const auto tables = m.tables();
    const std::string suffix = " OLS " + std::to_string(g);
    EXPECT_EQ(tables.count("ParameterEstimates" + suffix), 1u);
    EXPECT_EQ(tables.count("TestResults" + suffix), c.notests ? 0u : 1u);
    EXPECT_EQ(tables.count("ConfInterval1" + suffix), c.intervals ? 1u : 0u);
    if (c.intervals) {
      EXPECT_NE(m.render(ombhost::TableFormat::kJson)
                    .find("\"path\":\"ConfInterval1 OLS 0\",\"title\":\"OLS 95% Profile-Likelihood Confidence "
                          "Intervals\""),
                std::string::npos);
    }
  }
}

TEST(EstimateTest, EquationsItemSections) {
  struct Case {
    const char* name;
    bool pereq;
    std::vector<std::string> tail;  // the lines after the listed equations
  };
  const Case cases[] = {
      {"one instrument list",
       false,
       {"2:VAR(Y1) = ", "3:H", "4:A", "2:" + L(0x863fcac8), "3:Y1", "2:" + L(0x863fcac9), "3:Y2",
        "2:" + L(0x863fc8de), "3:X", "3:Y2"}},
      {"instruments per equation",
       true,
       {"2:VAR(Y1) = ", "3:H", "4:A", "2:" + L(0x863fcac8), "3:Y1", "2:" + L(0x863fcac9), "3:Y2",
        "2:" + L(0x863fc8de), "3:Y1 ->", "3:X", "3:Y2 ->"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEquations f;
    StageModel& m = f.m;
    omb::ZvSymbol* y1 = m.sym("y1");
    omb::ZvSymbol* y2 = m.sym("y2");
    omb::ZvSymbol* x = m.sym("x");
    outtest::SymList fiml({y1}), ode({y2}), empty({}), inst({x, y2}), inst1({x});
    omb::OutEqTerm vterm{f.syms[0], m.sym("b")};
    vterm.second->cls = omb::kSymDerivative;  // a derivative symbol is not listed
    omb::OutListedEq var{y1, 1, &vterm, nullptr};
    m.info.nvariance = 1;
    m.info.variance = &var;
    m.method.methods[14] = 1;
    m.info.fimlnames = &fiml.list;
    m.info.odelists[0] = &ode.list;
    m.info.odelists[1] = &empty.list;
    m.info.instruments = &inst.list;
    m.info.pereqinst = c.pereq ? 1 : 0;
    f.listed[0].instruments = &inst1.list;
    omb::outestimate(&m.ctx, "FIML");
    vterm.second->cls = omb::kSymVariable;
    const auto lines = resultsnotes(omb::outfinditem(&m.model, u"Equations", nullptr, -1));
    ASSERT_EQ(lines.size(), 11 + c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 11, lines.end()), c.tail);
  }
  // One equation: the singular title.
  TwoEquations f;
  f.m.info.neqinfo = 1;
  f.m.info.nlisted = 1;
  omb::outestimate(&f.m.ctx, "OLS");
  const auto lines = resultsnotes(omb::outfinditem(&f.m.model, u"Equations", nullptr, -1));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "1:The model has 1 equation");
  EXPECT_STREQ(omb::outfinditem(&f.m.model, u"Equations", nullptr, -1)->title, "The model has 1 equation");
}

TEST(EstimateTest, CorrelationsOfAPackedCovariance) {
  // Order 3 with a scratch row: variance 4, 0 and missing.
  const double miss = outtest::missingcode(outtest::kStandard);
  double a[10] = {4.0, 1.0, 0.0, 2.0, 0.5, miss, 0, 0, 0, 0};
  omb::outcorrelate(a, 3);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(a[1], 0.0);  // zero variance: 0 in its row and column
  EXPECT_EQ(a[2], 0.0);
  EXPECT_TRUE(outtest::ismissing(a[3]));  // a missing variance: missing
  EXPECT_TRUE(outtest::ismissing(a[4]));
  EXPECT_TRUE(outtest::ismissing(a[5]));
  // A full 2 x 2: off-diagonal over the product of the standard deviations.
  double b[6] = {4.0, -3.0, 9.0, 0, 0, 0};
  omb::outcorrelate(b, 2);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(b[1], -0.5);
  EXPECT_EQ(b[2], 1.0);
}

TEST(EstimateTest, EstimationSummaryVariants) {
  struct Case {
    const char* name;
    uint8_t pereq;
    uint32_t code;
    int64_t used;
    double objective, loglik, nusedadj, usedtotal;
    const char16_t* item;
    std::vector<std::string> expect;
  };
  const double big = 1e308;
  const Case cases[] = {
      {"least squares", 0, 0, 20, 0.75, 0, 0, 20, u"EstSummaryStats",
       {L(0x863fc9b5) + "=20@1", L(0x863fca3e) + "=1@1", L(0x863fcad9) + "=0.75@2", L(0x863fcada) + "=15@2"}},
      {"product would overflow", 0, 0, 20, big, 0, 0, 20, u"EstSummaryStats",
       {L(0x863fc9b5) + "=20@1", L(0x863fca3e) + "=1@1", L(0x863fcad9) + "=1e+308@2", L(0x863fcada) + "=.@2"}},
      {"FIML: negative log likelihood; a weighted total", 0, 3, 20, 0.75, 41.5, 0, 19.5, u"EstSummaryStats",
       {L(0x863fc9b5) + "=20@1", L(0x863fca3e) + "=1@1", L(0x863fca3d) + "=41.5@2", L(0x863fc9e7) + "=19.5@1"}},
      {"per-equation missing values", 1, 0, 20, 0.5, 0, 18.5, 20, u"EstSummaryMiss",
       {L(0x863fca76) + "=18.5@1", L(0x863fca77) + "=9.25@1"}},
      {"per-equation, no observations", 1, 0, 0, 0.5, 0, 0, 0, u"EstSummaryMiss",
       {L(0x863fca76) + "=0@1", L(0x863fca77) + "=.@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEquations f;
    StageModel& m = f.m;
    m.run.pereqmissing = c.pereq;
    m.ctx.methodcode = c.code;
    m.accs[0].used = c.used;
    m.accs[0].objective = c.objective;
    m.accs[0].loglik = c.loglik;
    m.info.nusedadj = c.nusedadj;
    m.info.usedtotal = c.usedtotal;
    omb::outestimate(&m.ctx, "OLS");
    const omb::OutItemList* list = omb::outfinditem(&m.model, c.item, "OLS", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->title2, L(0x863fc8e6).c_str());
    EXPECT_EQ(entries(list), c.expect);
  }
}

TEST(EstimateTest, TestResultsChecksWarnAndBlankStatistics) {
  const double miss = outtest::missingcode(outtest::kStandard);
  struct Case {
    const char* name;
    uint8_t kinds;
    int32_t nrestrict;
    double stat[3];
    std::vector<std::string> shown;  // Statistic of each row
    std::vector<uint32_t> warnings;
  };
  const Case cases[] = {
      {"Wald missing", omb::kFstTestWald, 1, {miss, 0, 0}, {"."}, {0x863fca5e}},
      {"more restrictions than Wald df", omb::kFstTestWald, 3, {5, 0, 0}, {"."}, {0x863fca93}},
      {"failed likelihood ratio", omb::kFstTestLR, 1, {0, -99.0, 0}, {"."}, {0x863fcabe}},
      {"failed Lagrange multiplier", omb::kFstTestLM, 1, {0, 0, -99.0}, {"."}, {0x863fcad3, 0x863fcaa9}},
      {"failed refit, more restrictions than its df", omb::kFstTestLM, 3, {0, 0, -99.0}, {"."}, {0x863fcad3, 0x863fcaa9}},
      {"all fine", omb::kFstTestWald | omb::kFstTestLM, 1, {5, 0, 6}, {"5", "6"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEquations f;
    StageModel& m = f.m;
    f.test.kinds = c.kinds;
    f.test.nrestrict = c.nrestrict;
    for (int k = 0; k < 3; ++k) {
      f.test.stat[k] = c.stat[k];
      f.test.df[k] = 2;
    }
    omb::outestimate(&m.ctx, "OLS");
    const CsvTable t = m.tables().at("TestResults OLS 0");
    ASSERT_EQ(t.rows.size(), c.shown.size());
    for (size_t k = 0; k < c.shown.size(); ++k) EXPECT_EQ(t.cell(k, "Statistic"), c.shown[k]);
    for (uint32_t w : {0x863fca5eu, 0x863fca93u, 0x863fcabeu, 0x863fcad3u, 0x863fcaa9u}) {
      const int expected = static_cast<int>(std::count(c.warnings.begin(), c.warnings.end(), w));
      EXPECT_EQ(m.count(w), expected) << std::hex << w;
    }
  }
}

}  // namespace
