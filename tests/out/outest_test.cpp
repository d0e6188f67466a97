// OUTEST=: one estimate row per stage and BY group, covariance rows on
// request, read back from the CSV file the data service writes.
#include <cstring>

#include "dsfixture.h"
#include "fitstat/fitstat.h"

namespace {

using outtest::DsModel;

// A run with two contexts and the parameters a and b. Context 0's part holds the records A, A, C
// and context 1's the single B. The constructor binds values and covariance storage and declares
// the columns, so a test only has to call stage() for each row it wants.
struct EstRun {
  DsModel m{2};
  omb::ZvSymbol* a;
  omb::ZvSymbol* b;
  omb::OmbDataDesc* desc;
  std::vector<double> cov[2];
  EstRun() {
    m.maininput("firm,y\nA,1\nA,2\nB,3\nC,4\n", {"firm"});
    a = m.sym("a");
    b = m.sym("b");
    for (auto& c : m.ctxs) c.problems[omb::kProbFull].parms = m.symlist({a, b});
    for (int t = 0; t < 2; ++t) {
      m.program.values[{a, m.subs[size_t(t)].instance}] = 0.0;
      m.program.values[{b, m.subs[size_t(t)].instance}] = 0.0;
      // pmat keeps a raw pointer into this vector, so the vector must not reallocate later. Six
      // elements are reserved here because stage() assigns exactly six.
      cov[t].assign(6, 0.0);
      m.accs[size_t(t)].pmat = cov[t].data();
    }
    desc = m.output(omb::kDescOutEst, 2, "outest.csv");
    omb::fstdeclareoutest(&m.model);
  }
  double& value(omb::ZvSymbol* s, int t) { return m.program.values[{s, m.subs[size_t(t)].instance}]; }
  // Puts the context in the state it has at the end of a stage, then writes the row. The argument
  // after is the zero-based index, in the context's part, of the group's last record: 1 for A, 2
  // for C, 0 for B.
  void stage(int t, int64_t after, const char* name, bool converged, double va, double vb, double used) {
    m.standafter(t, after);
    omb::OmbThreadCtx& c = m.ctxs[size_t(t)];
    std::memset(c.stagename, ' ', 16);
    std::memcpy(c.stagename, name, std::strlen(name));
    c.converged = converged ? 1 : 0;
    c.accs[0].used = static_cast<int64_t>(used);
    value(a, t) = va;
    value(b, t) = vb;
    // Packed lower triangle: variance of a, covariance 0.5, variance of b. The three zeros only
    // keep the size at six, so that pmat stays valid.
    cov[t] = {va * va, 0.5, vb * vb, 0, 0, 0};
    omb::fstoutestrow(&c);
  }
};

TEST(OutEstTest, EstimateRowsPerStageAndGroup) {
  EstRun r;
  r.stage(0, 1, "OLS", true, 1.0, 2.0, 2);
  r.stage(0, 1, "SUR", true, 1.5, 2.5, 2);
  r.stage(1, 0, "OLS", false, 3.0, 4.0, 1);
  r.stage(0, 2, "OLS", true, 5.0, 6.0, 1);
  omb::outdsclose(r.desc);
  ASSERT_EQ(r.m.closeall(), 0u);
  const outtest::CsvFile f = r.m.file("outest.csv");
  for (const char* c : {"firm", "_NAME_", "_TYPE_", "_STATUS_", "_NUSED_", "a", "b"}) EXPECT_GE(f.col(c), 0) << c;
  EXPECT_EQ(f.columns.size(), 7u);
  ASSERT_EQ(f.rows.size(), 4u);
  struct Row {
    const char *firm, *type, *status;
    double a, b, used;
  };
  const Row rows[] = {{"A", "OLS", "Converged", 1.0, 2.0, 2},
                      {"A", "SUR", "Converged", 1.5, 2.5, 2},
                      {"B", "OLS", "Not Converged", 3.0, 4.0, 1},
                      {"C", "OLS", "Converged", 5.0, 6.0, 1}};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(f.cell(k, "firm"), rows[k].firm);
    EXPECT_EQ(f.cell(k, "_TYPE_"), rows[k].type);
    EXPECT_EQ(f.cell(k, "_STATUS_"), rows[k].status);
    EXPECT_EQ(f.cell(k, "_NAME_"), "");
    EXPECT_EQ(f.num(k, "a"), rows[k].a);
    EXPECT_EQ(f.num(k, "b"), rows[k].b);
    EXPECT_EQ(f.num(k, "_NUSED_"), rows[k].used);
  }
}

TEST(OutEstTest, CovarianceRowsFollowAndLeaveTheValues) {
  EstRun r;
  r.m.run.outcov = 1;
  r.stage(0, 1, "OLS", true, 2.0, 3.0, 2);
  // The covariance rows use the same columns a and b as the estimates, so the test makes sure that
  // writing them does not leave covariances behind as parameter values.
  EXPECT_EQ(r.value(r.a, 0), 2.0) << "the parameter values are put back";
  EXPECT_EQ(r.value(r.b, 0), 3.0);
  ASSERT_EQ(r.m.closeall(), 0u);
  const outtest::CsvFile f = r.m.file("outest.csv");
  ASSERT_EQ(f.rows.size(), 3u);
  EXPECT_EQ(f.cell(0, "_NAME_"), "");
  EXPECT_EQ(f.cell(1, "_NAME_"), "a");
  EXPECT_EQ(f.cell(2, "_NAME_"), "b");
  // From the estimates 2 and 3, stage() made the variances 4 and 9 with covariance 0.5, so the two
  // rows are (4, 0.5) and (0.5, 9).
  EXPECT_EQ(f.num(1, "a"), 4.0);
  EXPECT_EQ(f.num(1, "b"), 0.5);
  EXPECT_EQ(f.num(2, "a"), 0.5);
  EXPECT_EQ(f.num(2, "b"), 9.0);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(f.cell(k, "_TYPE_"), "OLS");
}

TEST(OutEstTest, NoDataSetNothingDeclaredOrWritten) {
  // No output data set is set up here, and both calls must then return without raising the error
  // flag.
  DsModel m(1);
  omb::fstdeclareoutest(&m.model);
  omb::fstoutestrow(&m.ctxs[0]);
  EXPECT_EQ(m.errorflag, 0);
}

}  // namespace
