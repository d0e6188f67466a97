// The stage summaries: ConfInterval tables, and the MinSummary and ConvCrit
// items with their entries for each kind of stage.
#include <boost/math/distributions/students_t.hpp>
#include <charconv>

#include "stagefixture.h"

namespace {

using outtest::StageModel;

// Entries as "label=value".
std::vector<std::string> summaryentries(const omb::OutItemList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  const auto* e = static_cast<const omb::OutItemEntry*>(list->entries);
  for (int32_t k = 0; k < list->count; ++k) {
    std::string v;
    char buf[64];
    switch (e[k].type) {
      case omb::kOutEntryInt: v = std::to_string(*static_cast<int32_t*>(e[k].value)); break;
      case omb::kOutEntryDouble:
        v = outtest::ismissing(*static_cast<double*>(e[k].value))
                ? "."
                : std::string(buf, std::to_chars(buf, buf + sizeof buf, *static_cast<double*>(e[k].value)).ptr);
        break;
      default: v.assign(static_cast<const char*>(e[k].value), e[k].length); break;
    }
    out.push_back(std::string(e[k].label) + "=" + v);
  }
  return out;
}

std::string summarytext(uint32_t n) { return outtest::catalogue(n); }

TEST(ConfIntervalTest, RowsTitleAndPath) {
  StageModel m;
  // Wald-type bounds estimate -/+ t(0.975, 12) se, as the interval code gives them.
  const double q = boost::math::quantile(boost::math::students_t(12.0), 0.975);
  omb::FstCiEntry e[3] = {};
  const char* names[3] = {"A_PARAMETER_WITH_A_NAME_LONGER_THAN_32", "B", "C"};
  const double est[3] = {1.0, -2.5, 0.125};
  const double se[3] = {0.5, 1.25, 0.0625};
  for (int k = 0; k < 3; ++k) {
    e[k].name = names[k];
    e[k].namelen = static_cast<int32_t>(std::strlen(names[k]));
    e[k].estimate = est[k];
    e[k].stderr_ = se[k];
    e[k].lower = est[k] - q * se[k];
    e[k].upper = est[k] + q * se[k];
  }
  omb::FstCiList list{3, nullptr, 0.05, e};
  omb::outconfint(&m.ctx, "OLS", 1, &list, 0x863fc92c);
  omb::FstCiList second{0, nullptr, 0.10, nullptr};
  omb::outconfint(&m.ctx, "OLS", 2, &second, 0x863fc92d);

  const auto tables = m.tables();
  ASSERT_EQ(tables.count("ConfInterval1 OLS 0"), 1u);
  const outtest::CsvTable& t = tables.at("ConfInterval1 OLS 0");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Parameter", "Value", "LowerCL", "UpperCL"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.cell(0, "Parameter"), std::string(names[0]).substr(0, 32));
  EXPECT_EQ(t.cell(1, "Parameter"), "B");  // no tail of the longer name before it
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(t.num(k, "Value"), est[k]);
    EXPECT_NEAR((t.num(k, "UpperCL") - est[k]) / se[k], q, 1e-12);
    EXPECT_NEAR((est[k] - t.num(k, "LowerCL")) / se[k], q, 1e-12);
  }
  ASSERT_EQ(tables.count("ConfInterval2 OLS 0"), 1u);
  EXPECT_TRUE(tables.at("ConfInterval2 OLS 0").rows.empty());
  // Titles carry the confidence level in percent (after the stage's label).
  const std::string json = m.render(ombhost::TableFormat::kJson);
  EXPECT_NE(json.find("\"path\":\"ConfInterval1 OLS 0\",\"title\":\"OLS 95% Wald Confidence Intervals\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"path\":\"ConfInterval2 OLS 0\",\"title\":\"OLS 90% Profile-Likelihood Confidence "
                      "Intervals\""),
            std::string::npos)
      << json;
  EXPECT_NE(m.text().find("\nOLS 90% Profile-Likelihood Confidence Intervals\n"), std::string::npos);
}

TEST(MinSummaryTest, EntriesByKindOfStage) {
  struct Case {
    const char* name;
    void (*setup)(StageModel&);
    std::vector<std::string> expect;
  };
  const std::string parms = summarytext(0x863fc999) + "=", method = summarytext(0x863fc9a3) + "=", iters = summarytext(0x863fc9a4) + "=";
  const Case cases[] = {
      {"OLS, built-in Marquardt",
       [](StageModel& m) {
         m.method.optimizer = 1;
         m.info.optletter = 'M';
         m.info.iters[0] = 3;
       },
       {parms + "2", method + "Marquardt", iters + "3"}},
      {"intervals count degrees-of-freedom parameters; Gauss",
       [](StageModel& m) {
         m.method.optimizer = 1;
         m.info.intervalflag = 1;
         m.info.dfparmsum = 2.5;
         m.info.iters[0] = 1;
         m.info.iters[1] = 1;
       },
       {parms + "2.5", method + "    Gauss", iters + "2"}},
      {"instrumental stage with details: instruments",
       [](StageModel& m) {
         m.ctx.methodcode = 1;
         m.run.listflags[2] = 1;
         m.info.ninst = 4;
       },
       {parms + "2", summarytext(0x863fc99b) + "=4", iters + "0"}},
      {"GMM: kernel and bandwidth, no HCCME",
       [](StageModel& m) {
         m.ctx.methodcode = 1;
         m.ctx.gmm = 1;
         m.method.kernel[1] = 1;
         m.method.hccme = 1;
         m.accs[0].bandwidth = 3.5;
       },
       {parms + "2", summarytext(0x863fca2b) + "=BARTLETT", summarytext(0x863fca2c) + "=3.5", iters + "0"}},
      {"HCCME 2",
       [](StageModel& m) { m.method.hccme = 2.7; },
       {parms + "2", summarytext(0x863fcbd0) + "=e**2 * nobs / ( nobs - df )", iters + "0"}},
      {"HCCME 5: no entry", [](StageModel& m) { m.method.hccme = 5; }, {parms + "2", iters + "0"}},
      {"FIML: cross-product covariance after outer-product iterations",
       [](StageModel& m) {
         m.ctx.methodcode = 3;
         m.method.fimlhess = 'g';
         m.method.fimlcov[0] = 1;
       },
       {parms + "2", summarytext(0x863fca3f) + "=GLS", summarytext(0x863fca3a) + "=Cross", iters + "0"}},
      {"FIML: outer-product covariance after cross-product iterations",
       [](StageModel& m) {
         m.ctx.methodcode = 3;
         m.method.fimlhess = 'c';
         m.method.fimlcov[1] = 1;
       },
       {parms + "2", summarytext(0x863fca3f) + "=Cross", summarytext(0x863fca3a) + "=GLS", iters + "0"}},
      {"FIML: difference covariance; the first flag set wins",
       [](StageModel& m) {
         m.ctx.methodcode = 3;
         m.method.fimlhess = 'h';
         m.method.fimlcov[1] = 1;
         m.method.fimlcov[2] = 1;
       },
       {parms + "2", summarytext(0x863fca3f) + "=FDA", summarytext(0x863fca3a) + "=GLS", iters + "0"}},
      {"FIML: difference covariance",
       [](StageModel& m) {
         m.ctx.methodcode = 3;
         m.method.fimlhess = 'g';
         m.method.fimlcov[2] = 1;
       },
       {parms + "2", summarytext(0x863fca3f) + "=GLS", summarytext(0x863fca3a) + "=FDA", iters + "0"}},
      {"FIML with another derivative letter",
       [](StageModel& m) {
         m.ctx.methodcode = 3;
         m.method.fimlhess = 'x';
       },
       {parms + "2", iters + "0"}},
      {"one iteration, one subiteration: sum, no average",
       [](StageModel& m) {
         m.info.iters[0] = 1;
         m.info.subiters[0] = 1;
       },
       {parms + "2", iters + "1", summarytext(0x863fc9a5) + "=1"}},
      {"average subiterations",
       [](StageModel& m) {
         m.info.iters[0] = 2;
         m.info.iters[1] = 2;
         m.info.subiters[0] = 3;
         m.info.subiters[1] = 2;
       },
       {parms + "2", iters + "4", summarytext(0x863fc9a5) + "=5", summarytext(0x863fc9a6) + "=1.25"}},
      {"step control of an outside optimizer",
       [](StageModel& m) {
         m.method.optimizer = 0;
         m.method.stepcontrol = 1;
         m.info.stepcount = 17;
       },
       {parms + "2", iters + "0", summarytext(0x863fcc51) + "=17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m;
    m.ctx.problems[omb::kProbMain].nparms = 2;
    m.method.hccme = 0;
    c.setup(m);
    omb::outminsummary(&m.ctx, "3SLS");
    const omb::OutItemList* list = omb::outfinditem(&m.model, u"MinSummary", "3SLS", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->title, summarytext(0x863fc902).c_str());
    EXPECT_STREQ(list->title2, summarytext(0x863fc902).c_str());
    EXPECT_EQ(summaryentries(list), c.expect);
  }
}

TEST(ConvCritTest, EntriesByKindOfStage) {
  struct Case {
    const char* name;
    void (*setup)(StageModel&);
    std::vector<std::string> expect;
  };
  const std::string head = summarytext(0x863fc9a9) + "=0.001";
  const std::string mid = summarytext(0x863fc9ab) + "=0.03";
  const std::string tail4 = summarytext(0x863fc9ac) + "=1e-04";
  const std::string acc = summarytext(0x863fc9ad) + "=7";
  const Case cases[] = {
      {"least squares, Marquardt, a named parameter",
       [](StageModel& m) {
         m.info.optletter = 'M';
         m.info.marquardt = 1e-5;
         m.info.measureparm[0] = 1;
       },
       // a least-squares stage keeps no gradient measure: missing, not the
       // accumulator's unset word
       {head, "Largest Relative Change of the Last Step (B)=0.02", mid, tail4, summarytext(0x863fc9ad) + "=.", summarytext(0x863fc9ae) + "=2.5",
        summarytext(0x863fc9b0) + "=1e-05", summarytext(0x863fc979) + "=0.001"}},
      {"FIML: objective per observation and log likelihood",
       [](StageModel& m) {
         m.ctx.methodcode = 3;
         m.accs[0].refcopy = 10;
         m.accs[0].loglik = 12;  // the negative log-likelihood, as the optimizer minimizes it
         m.method.convcrit = 1e-7;
       },
       // the objective word (2.5) is a gradient measure: the likelihood over n
       {head, summarytext(0x863fc9aa) + "=0.02", mid, tail4, acc, summarytext(0x863fca3c) + "=1.2", summarytext(0x863fca1f) + "=12",
        summarytext(0x863fc979) + "=1e-07"}},
      {"random effects without a reference count; further measure",
       [](StageModel& m) {
         m.ctx.methodcode = 5;
         m.info.rfxloglik = -30.5;
         m.info.furtherflag = 1;
         m.info.furthermeasure = 0.5;
       },
       {head, summarytext(0x863fc9aa) + "=0.02", mid, tail4, acc, summarytext(0x863fca3c) + "=2.5", summarytext(0x863fca1f) + "=30.5",
        summarytext(0x863fc9af) + "=0.5", summarytext(0x863fc979) + "=0.001"}},
      {"missing log likelihood stays missing",
       [](StageModel& m) {
         m.ctx.methodcode = 4;
         m.accs[0].loglik = outtest::missingcode(outtest::kStandard);
       },
       {head, summarytext(0x863fc9aa) + "=0.02", mid, tail4, acc, summarytext(0x863fca3c) + "=.", summarytext(0x863fca1f) + "=.",
        summarytext(0x863fc979) + "=0.001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m("y = a + b*x;");
    omb::ZvSymbol* syms[2] = {m.sym("a"), m.sym("b")};
    omb::FitProblem& problem = m.ctx.problems[omb::kProbMain];
    problem.parms.count = 2;
    problem.parms.items = syms;
    problem.nparms = 2;
    m.info.measures[0] = 0.001;
    m.info.measures[1] = 0.02;
    m.info.measures[2] = 0.03;
    m.info.measures[3] = 0.0001;
    m.info.measureparm[0] = m.info.measureparm[1] = -1;
    m.info.accmeasure = 7;
    m.accs[0].objective = 2.5;
    m.method.convcrit = 0.001;  // the fit's default CONVERGE=
    c.setup(m);
    m.setgroup(2);
    omb::outconvcrit(&m.ctx, "FIML");
    const omb::OutItemList* list = omb::outfinditem(&m.model, u"ConvCrit", "FIML", 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->title, summarytext(0x863fc9a7).c_str());
    EXPECT_EQ(summaryentries(list), c.expect);
    EXPECT_EQ(omb::outfinditem(&m.model, u"ConvCrit", "FIML", 0), nullptr);
  }
}

}  // namespace
