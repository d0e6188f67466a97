// ParameterEstimates and TermEstimates rendered through the host's table
// service: p-values against Boost.Math's Student's t, held rows, restriction
// rows, the estimate records handed to the compiled program, stage labels.
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>

#include "opt/opt.h"
#include "stagefixture.h"

namespace {

using outtest::CsvTable;
using outtest::StageModel;
using outtest::SymList;

constexpr const char* kParmsProgram = "y = a + b*x + c*z + d*w; r1 = a; r2 = b; r3 = c; r4 = d;";

double twosided(double t, double df) {
  boost::math::students_t dist(df);
  return 2.0 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
}

omb::FstEstRow estrow(double* value, double se, double t, double df) {
  omb::FstEstRow r{};
  r.valueaddr = value;
  r.estimate = 999.0;  // the shown estimate is read through the value address
  r.stderr_ = se;
  r.tvalue = t;
  r.df = df;
  r.fsrsq = outtest::missingcode(outtest::kStandard);
  r.flag = 1;
  return r;
}

TEST(ParmEstTest, RowsShowTValuesAndStudentTProbabilities) {
  StageModel m(kParmsProgram);
  ASSERT_NE(m.prog, nullptr);
  const double miss = outtest::missingcode(outtest::kStandard);
  struct Case {
    const char* name;
    double estimate, se, t, df;
    char status;
    double probt;       // expected two-sided p-value, or NaN for a code
    unsigned tcode;     // expected missing code of tValue (0: a number)
  };
  const Case cases[] = {
      {"a", 1.5, 0.75, 2.0, 10.0, '1', 0.07338803477074039, 0},
      {"b", -7.0, 2.0, -3.5, 7.6, '1', twosided(-3.5, 8.0), 0},  // df 7.6 rounds to 8
      {"c", 0.25, 0.1, 2.5, 10.0, '2', NAN, outtest::letter('B')},
      {"d", 3.0, 3.0, 1.0, 0.2, '1', 0.5, 0},                      // at least 1 df: P(|T1| > 1) = 1/2
  };
  std::vector<omb::ZvSymbol*> syms;
  std::vector<double> values;
  std::vector<omb::FstEstRow> rows;
  std::string status;
  values.reserve(8);  // the rows point into it
  for (const Case& c : cases) {
    syms.push_back(m.sym(c.name));
    ASSERT_NE(syms.back(), nullptr);
    m.setkind(syms.back(), 20);
    values.push_back(c.estimate);
    rows.push_back(estrow(&values.back(), c.se, c.t, c.df));
    status += c.status;
  }
  // A row with a missing t value shows a missing p-value.
  syms.push_back(m.sym("r1"));
  m.setkind(syms.back(), 20);
  values.push_back(4.0);
  rows.push_back(estrow(&values.back(), 0.0, miss, 5.0));
  status += '1';
  SymList list(syms);

  omb::outparmest(&m.ctx, &list.list, rows.data(), status.data(), static_cast<int32_t>(rows.size()), 0, "OLS",
                  nullptr);

  const auto tables = m.tables();
  ASSERT_EQ(tables.count("ParameterEstimates OLS 0"), 1u);
  const CsvTable& t = tables.at("ParameterEstimates OLS 0");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Parameter", "Estimate", "StdErr", "tValue", "Probt", "DF"}));
  ASSERT_EQ(t.rows.size(), rows.size());
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.cell(k, "Parameter"), std::string(1, static_cast<char>(std::toupper(c.name[0]))));  // names are canonical
    EXPECT_EQ(t.num(k, "Estimate"), c.estimate);
    EXPECT_EQ(t.num(k, "StdErr"), c.se);
    EXPECT_EQ(t.num(k, "DF"), c.df);
    if (c.tcode == 0) {
      EXPECT_EQ(t.num(k, "tValue"), c.t);
      EXPECT_NEAR(t.num(k, "Probt"), c.probt, 1e-14);
      EXPECT_NEAR(t.num(k, "Probt"), twosided(c.t, std::max(1.0, std::trunc(c.df + 0.5))), 1e-14);
    } else {
      EXPECT_EQ(t.cell(k, "tValue"), ".B");
      EXPECT_EQ(t.cell(k, "Probt"), ".B");
    }

    // ---- the estimate record handed to the program
    const omb::ZvValueRecord* rec = m.record(syms[k]);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->value, c.estimate);
    EXPECT_EQ(rec->second, c.se);
    EXPECT_EQ(rec->word32, static_cast<int32_t>(c.df));
    EXPECT_EQ(std::string(rec->label, 8), "OLS     ");
    if (c.tcode == 0) {
      EXPECT_EQ(rec->third, c.t);
      EXPECT_NEAR(rec->fourth, c.probt, 1e-14);
    } else {
      EXPECT_EQ(outtest::misscode(rec->fourth), c.tcode);
    }
  }
  EXPECT_EQ(t.cell(4, "tValue"), ".");
  EXPECT_EQ(t.cell(4, "Probt"), ".");
}

TEST(ParmEstTest, ColumnsAndLabelsFollowTheOptions) {
  struct Case {
    const char* name;
    uint8_t fsrsq;
    uint32_t methodcode;
    int32_t labelwidth;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, {"Parameter", "Estimate", "StdErr", "tValue", "Probt", "DF"}},
      {"first stage asked, OLS", 1, 0, 0, {"Parameter", "Estimate", "StdErr", "tValue", "Probt", "DF"}},
      {"first stage, instrumental", 1, 1, 0, {"Parameter", "Estimate", "StdErr", "tValue", "Probt", "FsRSq", "DF"}},
      {"labels", 0, 0, 12, {"Parameter", "Estimate", "StdErr", "tValue", "Probt", "Label", "DF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m(kParmsProgram);
    m.method.fsrsq = c.fsrsq;
    m.ctx.methodcode = c.methodcode;
    m.info.labelwidth = c.labelwidth;
    double v = 2.0;
    omb::FstEstRow row = estrow(&v, 1.0, 2.0, 10.0);
    row.fsrsq = 0.625;
    SymList list({m.sym("a")});
    omb::outparmest(&m.ctx, &list.list, &row, "1", 1, 0, "2SLS", nullptr);
    const auto tables = m.tables();
    ASSERT_EQ(tables.count("ParameterEstimates 2SLS 0"), 1u);
    const CsvTable& t = tables.at("ParameterEstimates 2SLS 0");
    EXPECT_EQ(t.columns, c.columns);
    if (t.col("FsRSq") >= 0) {
      EXPECT_EQ(t.cell(0, "FsRSq"), "0.625");
    }
    if (t.col("Label") >= 0) {
      EXPECT_EQ(t.cell(0, "Label"), "");
    }
  }
  // The headers are the catalogue's labels: the standard error is approximate.
  StageModel m(kParmsProgram);
  double v = 2.0;
  omb::FstEstRow row = estrow(&v, 1.0, 2.0, 10.0);
  SymList list({m.sym("a")});
  omb::outparmest(&m.ctx, &list.list, &row, "1", 1, 0, "OLS", nullptr);
  const std::string text = m.text();
  EXPECT_EQ(outtest::catalogue(omb::kOutMsgStdErr), "Approx Std Err");
  EXPECT_NE(text.find(outtest::catalogue(omb::kOutMsgStdErr)), std::string::npos) << text;
  EXPECT_NE(text.find(outtest::catalogue(omb::kOutMsgProbT)), std::string::npos) << text;
  EXPECT_NE(text.find(outtest::catalogue(omb::kOutMsgParameter)), std::string::npos) << text;
}

TEST(ParmEstTest, TermEstimatesTakeTheStatementsLabelsAndNumber) {
  StageModel m(kParmsProgram);
  // The stage's parameter list has one parameter: one status character.
  omb::FitProblem& problem = m.ctx.problems[omb::kProbMain];
  problem.nparms = 1;
  m.ctx.curproblem = &problem;
  double values[2] = {1.25, -0.5};
  omb::FstEstRow rows[2] = {estrow(&values[0], 0.5, 2.5, 12.0), estrow(&values[1], 0.25, -2.0, 12.0)};
  omb::OutNameOverride labels[2] = {};
  std::strcpy(labels[0], "sum of slopes");
  SymList list({m.sym("r1"), m.sym("r2")});
  omb::outparmest(&m.ctx, &list.list, rows, "2", 2, 2, "OLS", labels);

  const auto tables = m.tables();
  ASSERT_EQ(tables.count("TermEstimates1 OLS 0"), 1u);
  const CsvTable& t = tables.at("TermEstimates1 OLS 0");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.cell(0, "Parameter"), "sum of slopes");
  EXPECT_EQ(t.cell(1, "Parameter"), "R2");  // an empty label leaves the name
  // Row 0 reads the parameters' status ('2': held); row 1 lies past its end
  // and shows its own t value with the t distribution's p-value.
  EXPECT_EQ(t.cell(0, "tValue"), ".B");
  EXPECT_EQ(t.num(1, "tValue"), -2.0);
  EXPECT_NEAR(t.num(1, "Probt"), twosided(-2.0, 12.0), 1e-14);
  EXPECT_NE(m.text().find(outtest::catalogue(omb::kOutMsgTerm)), std::string::npos);
}

// A built-in optimizer's table with four restrictions over two parameters;
// the second depends on the others, the third has no terms.
struct FakeOpt {
  static omb::ZvSymbol* names[4];
  static int32_t nrows(omb::OptMethods*) { return 4; }
  static uint8_t constatus(omb::OptMethods*, int32_t i) { return i == 1 ? '0' : '1'; }
  static void* conname(omb::OptMethods*, int32_t i) { return names[i]; }
  static int32_t connterms(omb::OptMethods*, int32_t i) { return i == 0 ? 2 : (i == 2 ? 0 : 1); }
  static int32_t contermidx(omb::OptMethods*, int32_t i, int32_t j) { return i == 0 ? j : 1; }
  static double* mat(omb::OmbThreadCtx*) { return packed; }
  // The active-constraint matrix is built (flag 1) before the multipliers
  // are read off its factor.
  static void projectif(omb::OmbThreadCtx*, uint8_t flag) { built = flag; }
  static double* activeqr(omb::OmbThreadCtx*) { return built == 1 ? multipliers : nullptr; }
  static double packed[21];
  static double* multipliers;
  static uint8_t built;
};
double* FakeOpt::multipliers = nullptr;
uint8_t FakeOpt::built = 0;
omb::ZvSymbol* FakeOpt::names[4] = {};
// Order 6 (two parameters, four restrictions): -variance of multiplier i at (2+i, 2+i).
double FakeOpt::packed[21] = {1, 0, 1, 0, 0, -4.0, 0, 0, 0, 1.0, 0, 0, 0, 0, -1.0, 0, 0, 0, 0, 0, 2.0};

TEST(ParmEstTest, RestrictionRowsFollowTheParameters) {
  struct Case {
    const char* name;
    bool errorflag;
    size_t rows;
  };
  const Case cases[] = {{"restrictions appended", false, 6}, {"error flag up: given rows only", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m(kParmsProgram);
    omb::OptMethods opt{};
    opt.nrows = &FakeOpt::nrows;
    opt.constatus = &FakeOpt::constatus;
    opt.conname = &FakeOpt::conname;
    opt.connterms = &FakeOpt::connterms;
    opt.contermidx = &FakeOpt::contermidx;
    opt.mat = &FakeOpt::mat;
    opt.projectif = &FakeOpt::projectif;
    opt.activeqr = &FakeOpt::activeqr;
    m.ctx.opt = &opt;
    FakeOpt::names[0] = m.sym("r1");
    FakeOpt::names[1] = m.sym("r2");
    FakeOpt::names[2] = m.sym("r3");
    FakeOpt::names[3] = m.sym("r4");
    double multipliers[4] = {3.0, 5.0, 7.0, 9.0};
    FakeOpt::multipliers = multipliers;
    FakeOpt::built = 0;
    if (c.errorflag) m.errorflag = 1;
    double values[2] = {1.0, 2.0};
    omb::FstEstRow rows[2] = {estrow(&values[0], 0.5, 2.0, 10.0), estrow(&values[1], 0.5, 4.0, 20.0)};
    SymList list({m.sym("a"), m.sym("b")});
    m.setkind(m.sym("a"), 20);
    m.setkind(m.sym("b"), 20);
    omb::outparmest(&m.ctx, &list.list, rows, "11", 2, 0, "OLS", nullptr);
    FakeOpt::multipliers = nullptr;

    const CsvTable t = m.tables().at("ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), c.rows);
    if (c.errorflag) {
      EXPECT_EQ(m.count(omb::kOutMsgNegConVar), 0);
      continue;
    }
    // r1: variance 4, multiplier 3, df = (10 + 20) / 2 = 15; a restriction's
    // p-value is the tau form: 1 - I(t^2/n; 1/2, (n - 1)/2).
    EXPECT_EQ(t.cell(2, "Parameter"), "R1");
    EXPECT_EQ(t.num(2, "Estimate"), 3.0);
    EXPECT_EQ(t.num(2, "StdErr"), 2.0);
    EXPECT_EQ(t.num(2, "tValue"), 1.5);
    EXPECT_EQ(t.num(2, "DF"), 15.0);
    EXPECT_NEAR(t.num(2, "Probt"), 1.0 - boost::math::ibeta(0.5, 7.0, 2.25 / 15.0), 1e-14);
    // r2: status '0', a row left out of the covariance: what its diagonal
    // holds (here a negative value) is no variance; standard error 0, held,
    // and no warning of a negative variance for it.
    EXPECT_EQ(t.cell(3, "Parameter"), "R2");
    EXPECT_EQ(t.num(3, "Estimate"), 5.0);
    EXPECT_EQ(t.num(3, "StdErr"), 0.0);
    EXPECT_EQ(t.cell(3, "tValue"), ".B");
    EXPECT_EQ(t.num(3, "DF"), 20.0);
    // r3: no terms, so 0 degrees of freedom and no t value despite its standard error.
    EXPECT_EQ(t.cell(4, "Parameter"), "R3");
    EXPECT_EQ(t.num(4, "StdErr"), 1.0);
    EXPECT_EQ(t.num(4, "DF"), 0.0);
    EXPECT_EQ(t.cell(4, "tValue"), ".");
    EXPECT_EQ(t.cell(4, "Probt"), ".");
    // r4: an independent row with a negative variance: standard error
    // missing, and the warning (once).
    EXPECT_EQ(t.cell(5, "Parameter"), "R4");
    EXPECT_EQ(t.num(5, "Estimate"), 9.0);
    EXPECT_EQ(t.cell(5, "StdErr"), ".");
    EXPECT_EQ(t.cell(5, "tValue"), ".");
    EXPECT_EQ(m.count(omb::kOutMsgNegConVar), 1);
    // The restriction rows get their estimate records too.
    const omb::ZvValueRecord* rec = m.record(m.sym("r1"));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->value, 3.0);
    EXPECT_EQ(rec->word32, 15);
  }
}

TEST(ParmEstTest, RecordsWithoutPrintingAndWithoutAChannel) {
  // Without a table service nothing is printed, but the records are handed over.
  StageModel m(kParmsProgram, false);
  omb::FitProblem& problem = m.ctx.problems[omb::kProbMain];
  omb::ZvSymbol* syms[2] = {m.sym("a"), m.sym("b")};
  omb::FitParmRec recs[2] = {};
  recs[0].start = 0.5;
  recs[0].stderr_ = 0.1;
  recs[0].tvalue = 5.0;
  recs[0].df = 7.9;
  recs[1].start = -1.0;
  recs[1].stderr_ = 0.5;
  recs[1].tvalue = -2.0;
  recs[1].df = 3.0;
  problem.parms.count = 2;
  problem.parms.items = syms;
  problem.parmrecs = recs;
  problem.nparms = 2;
  m.ctx.curproblem = &problem;
  omb::outparmrecords(&m.ctx, "ITSUR");
  for (int k = 0; k < 2; ++k) {
    const omb::ZvValueRecord* rec = m.record(syms[k]);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->value, recs[k].start);
    EXPECT_EQ(rec->second, recs[k].stderr_);
    EXPECT_EQ(rec->third, recs[k].tvalue);
    EXPECT_TRUE(outtest::ismissing(rec->fourth));
    EXPECT_EQ(rec->word32, static_cast<int32_t>(recs[k].df));
    EXPECT_EQ(std::string(rec->label, 8), "ITSUR   ");
  }
  EXPECT_EQ(m.record(syms[0])->word32, 7);

  double v = 2.0;
  omb::FstEstRow row = estrow(&v, 1.0, 2.0, 10.0);
  SymList list({m.sym("c")});
  omb::outparmest(&m.ctx, &list.list, &row, "1", 1, 0, "A long stage label", nullptr);
  ASSERT_NE(m.record(m.sym("c")), nullptr);
  EXPECT_EQ(m.record(m.sym("c"))->value, 2.0);
  EXPECT_EQ(std::string(m.record(m.sym("c"))->label, 8), "A long s");
  EXPECT_EQ(m.model.tablechan, nullptr);
}

TEST(ParmEstTest, StageLabelsOfTheFirstGroupOnly) {
  StageModel m;
  const char* labels[] = {"OLS", "2SLS", "ITOLS", "IT2SLS", "SUR", "3SLS", "ITSUR",
                          "IT3SLS", "GMM", "ITGMM", "FIML", "Likelihood", "Random Effects"};
  for (int k = 0; k < 13; ++k) EXPECT_EQ(omb::outstagelabel(&m.ctx, labels[k]), k);
  EXPECT_EQ(m.model.labelcount, 13u);
  EXPECT_STREQ(m.model.stagelabels[0], "OLS");
  EXPECT_STREQ(m.model.stagelabels[12], "Random Effects");
  // A fourteenth is not stored.
  EXPECT_EQ(omb::outstagelabel(&m.ctx, "OLS"), 13);
  EXPECT_EQ(m.model.labelcount, 13u);

  StageModel g;
  g.setgroup(3);
  EXPECT_EQ(omb::outstagelabel(&g.ctx, "SUR"), 3);
  EXPECT_EQ(g.model.labelcount, 0u);
  EXPECT_EQ(g.model.stagelabels[0], nullptr);
}

}  // namespace
