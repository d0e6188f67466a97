// The cross-equation covariance data sets and OUTPARMS=, written through the
// front end's data service and read back from their CSV files.
#include <cstring>

#include "dsfixture.h"

namespace {

using outtest::DsModel;

// The name goes into a blank-padded field of 16 bytes without a terminator, so it must not be
// longer than 16 characters. The used count is stored in the first accumulator as a whole number
// and is expected back in the _NUSED_ column.
void stage(omb::OmbThreadCtx& ctx, const char* name, double used) {
  std::memset(ctx.stagename, ' ', 16);
  std::memcpy(ctx.stagename, name, std::strlen(name));
  ctx.accs[0].used = static_cast<int64_t>(used);
}

TEST(CovDataSetTest, RowsPerGroupAndStageInGroupOrder) {
  // Two thread contexts, three BY groups: context 0 estimates groups 0 and 2,
  // context 1 group 1.  Rows come out in group order whatever the writer.
  DsModel m(2);
  m.equations({"y1", "y2"});
  // Five records in groups of 2, 1 and 2. Context 0's part holds A, A, C, C as records 0 to 3;
  // context 1's part holds the single B record.
  m.maininput("firm,y1,y2\nA,1,2\nA,3,4\nB,5,6\nC,7,8\nC,9,10\n", {"firm"});
  omb::OmbDataDesc* outs = m.output(omb::kDescOutS, 2, "outs.csv");
  omb::outestopen(&m.model, outs);
  omb::outestopen(&m.model, nullptr);  // no second data set: nothing

  struct Step {
    // The zero-based index, within the context's own part, of the last record of the group just
    // estimated: 1 for A, 3 for C, 0 for B. The firm in the rows must be the one of that record.
    int32_t ctx, standafter;
    const char* stage;
    double s11, s21, s22, used;
  };
  const Step steps[] = {
      {0, 1, "OLS", 1.0, 0.5, 2.0, 2},   // group A: the cursor's previous record is A's last
      {0, 1, "SUR", 1.5, 0.25, 2.5, 2},
      {1, 0, "OLS", 3.0, -1.0, 4.0, 1},  // group B
      {0, 3, "OLS", 5.0, 0.0, 6.0, 2},   // group C, the third and fourth records of part 0
  };
  for (const Step& s : steps) {
    m.standafter(s.ctx, s.standafter);
    stage(m.ctxs[size_t(s.ctx)], s.stage, s.used);
    // Lower triangle packed row by row: s11, then s21 and s22. Two equations make two output rows
    // per call.
    const double packed[3] = {s.s11, s.s21, s.s22};
    omb::outestcov(&m.ctxs[size_t(s.ctx)], outs, packed);
    // A null descriptor must add nothing: four steps with two rows each give the 8 rows checked
    // below, and an extra row would break that count.
    omb::outestcov(&m.ctxs[size_t(s.ctx)], nullptr, packed);
  }
  omb::outdsclose(outs);
  ASSERT_EQ(m.closeall(), 0u);
  const outtest::CsvFile f = m.file("outs.csv");
  ASSERT_TRUE(f.exists);
  for (const char* c : {"firm", "_NAME_", "_TYPE_", "_NUSED_", "y1", "y2"}) EXPECT_GE(f.col(c), 0) << c;
  EXPECT_EQ(f.columns.size(), 6u);
  ASSERT_EQ(f.rows.size(), 8u);
  const char* firms[] = {"A", "A", "A", "A", "B", "B", "C", "C"};
  const char* types[] = {"OLS", "OLS", "SUR", "SUR", "OLS", "OLS", "OLS", "OLS"};
  // Row r belongs to step r / 2. Rows 4 and 5, for instance, are B's, written by context 1, and
  // must stand between the two groups of context 0.
  const Step* of[] = {&steps[0], &steps[0], &steps[1], &steps[1], &steps[2], &steps[2], &steps[3], &steps[3]};
  for (size_t r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(f.cell(r, "firm"), firms[r]);
    EXPECT_EQ(f.cell(r, "_TYPE_"), types[r]);
    EXPECT_EQ(f.cell(r, "_NAME_"), r % 2 == 0 ? "y1" : "y2");
    EXPECT_EQ(f.num(r, "_NUSED_"), of[r]->used);
    // Row y1: (s11, s21); row y2: (s21, s22): the matrix is symmetric.
    EXPECT_EQ(f.num(r, "y1"), r % 2 == 0 ? of[r]->s11 : of[r]->s21);
    EXPECT_EQ(f.num(r, "y2"), r % 2 == 0 ? of[r]->s21 : of[r]->s22);
  }
}

TEST(CovDataSetTest, OneEquationNoByLongNameAndMissingEquations) {
  struct Case {
    const char* name;
    std::vector<std::string> eqs;
    int32_t stageeqs;  // equations the stage has (the rest are missing)
  };
  const std::string longname = "an_equation_name_that_is_longer_than_32_bytes";
  const Case cases[] = {
      {"one equation: a 1 x 1 matrix as one row", {"y"}, 1},
      {"a name longer than the _NAME_ field", {longname, "z"}, 2},
      {"a stage with fewer equations than the data set", {"p", "q"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DsModel m(1);
    m.equations(c.eqs);
    if (c.stageeqs < static_cast<int32_t>(c.eqs.size())) {
      // The stage runs on a problem with fewer equations.
      omb::FitProblem& full = m.ctxs[0].problems[omb::kProbFull];
      // The stage's problem takes over the main problem's list and then only its count is cut. The
      // data set still has a column and a row for each equation, but the stage covers just the
      // first stageeqs of them.
      full.resfns = m.ctxs[0].problems[omb::kProbMain].resfns;
      full.resfns.count = static_cast<uint32_t>(c.stageeqs);
      m.ctxs[0].curproblem = &full;
    }
    omb::OmbDataDesc* outs = m.output(omb::kDescOutSUsed, 1, "outsused.csv");
    omb::outestopen(&m.model, outs);
    const double packed[3] = {2.0, 0.5, 3.0};
    omb::outestcov(&m.ctxs[0], outs, packed);
    ASSERT_EQ(m.closeall(), 0u);
    const outtest::CsvFile f = m.file("outsused.csv");
    EXPECT_EQ(f.col("firm"), -1);
    EXPECT_EQ(f.columns.size(), 3u + c.eqs.size()) << "no BY columns without BY variables";
    ASSERT_EQ(f.rows.size(), c.eqs.size());
    // _NAME_ holds 32 bytes, so the 45-character name ends there as
    // "an_equation_name_that_is_longer_". The column itself is still found under the full name, as
    // the next check shows.
    EXPECT_EQ(f.cell(0, "_NAME_"), c.eqs[0].substr(0, 32));
    const std::string first = c.eqs[0];
    EXPECT_EQ(f.num(0, first.substr(0, std::min<size_t>(first.size(), 64))), 2.0);
    for (size_t r = 0; r < c.eqs.size(); ++r)
      for (size_t k = 0; k < c.eqs.size(); ++k) {
        const std::string cell = f.cell(r, c.eqs[k]);
        // With p and q and one stage equation, cells (0,1), (1,0) and (1,1) must be missing while
        // (0,0) keeps its 2.0. In the other two cases no cell meets this condition.
        if (static_cast<int32_t>(r) >= c.stageeqs || static_cast<int32_t>(k) >= c.stageeqs) {
          EXPECT_EQ(cell, ".") << r << "," << k;
        }
      }
  }
}

TEST(OutParmsTest, CurrentValuesAsOneRowUnlessTheRunFailed) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "error flag up" : "no error");
    DsModel m(2);
    omb::ZvSymbol* a = m.sym("a");
    omb::ZvSymbol* b = m.sym("b0");
    omb::ZvSymbol* c = m.sym("c");
    omb::FitSymList parms = m.symlist({a, b, c});
    m.run.parmlist = &parms;
    // Values of the first sub-task's instance; the second's must not be used.
    m.program.values[{a, m.subs[0].instance}] = 1.25;
    m.program.values[{b, m.subs[0].instance}] = -3.0;
    // If the second instance were read, a would come back as 99 instead of 1.25. The symbol c gets
    // no value in either instance.
    m.program.values[{a, m.subs[1].instance}] = 99.0;
    m.output(omb::kDescOutParms, 1, "outparms.csv");
    m.errorflag = failed ? 1 : 0;
    omb::outparmsds(&m.model);
    ASSERT_EQ(m.closeall(), 0u);
    const outtest::CsvFile f = m.file("outparms.csv");
    if (failed) {
      EXPECT_TRUE(f.rows.empty());
      continue;
    }
    EXPECT_EQ(f.columns, (std::vector<std::string>{"a", "b0", "c"}));
    ASSERT_EQ(f.rows.size(), 1u);
    EXPECT_EQ(f.num(0, "a"), 1.25);
    EXPECT_EQ(f.num(0, "b0"), -3.0);
    EXPECT_EQ(f.cell(0, "c"), ".") << "a parameter without a value is missing";
  }
}

TEST(OutDsRowTest, ColumnTypesAndMissingAddresses) {
  DsModel m(2);
  omb::OmbDataDesc* d = m.output(omb::kDescOutEst, 2, "rows.csv");
  double x[2] = {1.5, omb::ombmissing()};
  char text0[8] = {'a', 'b', 'c', ' ', ' ', ' ', ' ', ' '};
  const char* counted = "hello";
  // The address arrays are indexed by part: element 0 serves the row of the first cursor, element
  // 1 that of the second. A null element leaves that row without a value.
  void* xa[2] = {&x[0], &x[1]};
  void* ta[2] = {text0, nullptr};
  void* ca[2] = {const_cast<char*>(counted), nullptr};
  void* na[2] = {nullptr, &x[0]};
  // Type n is an 8-byte number, r is blank-padded text of the given width, and c is text cut to
  // its width, so "hello" with width 3 becomes "hel".
  omb::ombregname(&m.model, d, "x", 2, xa, 'n', 8);
  omb::ombregname(&m.model, d, "t", 2, ta, 'r', 8);
  omb::ombregname(&m.model, d, "c", 2, ca, 'c', 3);
  omb::ombregname(&m.model, d, "n", 2, na, 'n', 8);
  ASSERT_EQ(omb::outdsentries(&m.model, d), 0);
  omb::outdsrow(d, d->cursors + 0);
  omb::outdsrow(d, d->cursors + 1);
  // A null cursor must add no row; the file is expected to hold just the two rows above.
  omb::outdsrow(d, nullptr);
  omb::outdsclose(d);
  ASSERT_EQ(m.closeall(), 0u);
  const outtest::CsvFile f = m.file("rows.csv");
  ASSERT_EQ(f.rows.size(), 2u);
  EXPECT_EQ(f.cell(0, "x"), "1.5");
  EXPECT_EQ(f.cell(0, "t"), "abc");
  EXPECT_EQ(f.cell(0, "c"), "hel");
  EXPECT_EQ(f.cell(0, "n"), ".");
  EXPECT_EQ(f.cell(1, "x"), ".") << "a missing value is written as missing";
  EXPECT_EQ(f.cell(1, "t"), "") << "a text without value is blank";
  EXPECT_EQ(f.cell(1, "n"), "1.5");
}

}  // namespace
