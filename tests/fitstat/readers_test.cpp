// The SDATA= and ESTDATA= readers on small CSV data sets.
#include <cmath>
#include <fstream>

#include "fixture.h"
#include "hostdata.h"

namespace fsttest {
namespace {

// A CSV data set written to the test's temporary directory and opened.
struct CsvSet {
  std::unique_ptr<ombhost::InputDataSet> set;
  // Writes the text, opens it and records a failed open as a test failure without stopping the
  // test. desc() therefore needs a set that did open.
  CsvSet(const std::string& name, const std::string& text, const ombhost::CsvOptions& options = {}) {
    const std::string path = testing::TempDir() + "fitstat_" + name + ".csv";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // opencsv reads the file.
    std::ofstream(path) << text;
    std::string error;
    set = ombhost::opencsv(path, options, &error);
    EXPECT_NE(set, nullptr) << error;
  }
  omb::OmbDataDesc* desc() { return set->desc(); }
};

// ---------------------------------------------------------------------------
// SDATA=
// ---------------------------------------------------------------------------
struct SDataRead {
  StatModel m;
  CsvSet csv;
  const char* names[3] = {"y1", "y2", "y3"};
  uint16_t lengths[3] = {2, 2, 2};
  SDataRead(const std::string& name, const std::string& text, const ombhost::CsvOptions& options = {})
      : csv(name, text, options) {
    // The descriptor belongs to the open set, so csv stays a member and lives as long as the model
    // that points to it.
    m.descs[omb::kDescSData] = csv.desc();
  }
  void read() { omb::fstreadsdata(&m.model, 3, names, lengths); }
};

TEST(FstReadSData, ColumnsForTwoOfThreeEquations) {
  // Lower-case "cov" must count as COV, the ASYM row goes to the scale vector, and the row named
  // "other" matches no equation, so its nines must not turn up in any result.
  SDataRead r("sdata",
              "_TYPE_,_NAME_,y1,y3\n"
              "cov,y1,4,1.5\n"
              "COV,y3,1.5,.\n"
              "ASYM,,0.2,0.7\n"
              "COV,other,9,9\n");
  r.read();
  EXPECT_EQ(r.m.errorflag, 0);
  EXPECT_EQ(r.m.count(omb::kFstMsgNoVariable), 1);  // y2 has no column
  ASSERT_EQ(omb::fstsdim(&r.m.model), 2);
  const uint32_t* rowmap = omb::fstsrowmap(&r.m.model);
  const uint32_t* colmap = omb::fstscolmap(&r.m.model);
  // rowmap leads from a row of the reduced matrix to its equation and colmap leads back. y3 is
  // equation 2 and row 1, so rowmap[1] is 2 and colmap[2] is 1; y2 has no row and gets 0xFFFFFFFF.
  EXPECT_EQ(rowmap[0], 0u);
  EXPECT_EQ(rowmap[1], 2u);
  EXPECT_EQ(colmap[0], 0u);
  EXPECT_EQ(colmap[1], 0xFFFFFFFFu);
  EXPECT_EQ(colmap[2], 1u);
  const double* s = omb::fstsmatrix(&r.m.model);
  // Packed lower triangle over (y1, y3): cell 0 is y1 with y1, cell 1 is y3 with y1, cell 2 is y3
  // with y3. The missing value is kept here and replaced only when the estimate is formed.
  EXPECT_EQ(s[0], 4.0);
  EXPECT_EQ(s[1], 1.5);
  EXPECT_TRUE(ismissing(s[2]));
  const double* asym = omb::fstsscale(&r.m.model);
  ASSERT_NE(asym, nullptr);
  EXPECT_EQ(asym[0], 0.2);
  EXPECT_EQ(asym[1], 0.7);
  EXPECT_EQ(omb::fstsvector(&r.m.model), nullptr);

  // The thread's S in mode 'd': identity row for y2, the missing cell as 1.
  ProblemSpec sp;
  sp.neqs = 3;
  r.m.ctx.curproblem = &r.m.problem(omb::kProbMain, sp);
  double out[6];
  omb::fstsestimate(&r.m.ctx, 'd', out);
  // The reduced 2 x 2 matrix spread over three equations, packed: row y1 is 4, row y2 is 0 1, row
  // y3 is 1.5 0 1.
  const double expected[6] = {4.0, 0.0, 1.0, 1.5, 0.0, 1.0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], expected[k]) << k;
  // The trace of that matrix: 3 - 2 = 1 for the equation without a column, 4 for y1 and 1 for the
  // missing cell, 6 in all.
  EXPECT_EQ(r.m.ctx.strace, 3.0 - 2.0 + 4.0 + 1.0);
}

TEST(FstReadSData, BadInput) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t message;
    bool error;
  };
  const std::vector<Case> cases = {
      {"no _NAME_", "y1,y3\n1,2\n", omb::kFstMsgNoVariable, true},
      {"numeric _NAME_", "_NAME_,y1\n1,2\n", omb::kFstMsgNotCharacter, true},
      {"numeric _TYPE_", "_TYPE_,_NAME_,y1\n1,y1,2\n", omb::kFstMsgNotCharacter, true},
      {"character equation column", "_NAME_,y1\ny1,abc\n", omb::kFstMsgNotNumeric, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case goes into the file name, so each case writes its own file.
    SDataRead r(std::string("bad") + std::to_string(&c - cases.data()), c.text);
    r.read();
    // At least one, not exactly one: in the first case y2 has no column either and can give the
    // same message.
    EXPECT_GE(r.m.count(c.message), 1);
    EXPECT_EQ(r.m.errorflag != 0, c.error);
  }
}

TEST(FstReadSData, SolvingGivesTheCorrelationFactor) {
  SDataRead r("sdatasolve",
              "_NAME_,y1,y2,y3\n"
              "y1,4,1.5,0\n"
              "y2,1.5,9,0\n"
              "y3,0,0,1\n");
  // Mode 2 is solving. It has to be set before read(), because the reader itself splits the matrix
  // into standard deviations and a correlation factor.
  r.m.mode = 2;
  std::memcpy(r.m.solve.errorkind, "T", 1);
  r.read();
  ASSERT_EQ(r.m.errorflag, 0);
  const double* sd = omb::fstsvector(&r.m.model);
  ASSERT_NE(sd, nullptr);
  // Square roots of the diagonal 4, 9, 1. They scale the correlation: 1.5 / (2 * 3) = 0.25.
  EXPECT_EQ(sd[0], 2.0);
  EXPECT_EQ(sd[1], 3.0);
  EXPECT_EQ(sd[2], 1.0);
  const double* l = omb::fstsmatrix(&r.m.model);
  // Correlation 0.25 between y1 and y2; its lower Cholesky factor.
  EXPECT_DOUBLE_EQ(l[pk(0, 0)], 1.0);
  EXPECT_DOUBLE_EQ(l[pk(1, 0)], 0.25);
  // Each row of the factor has length 1, as the diagonal of a correlation matrix is 1: 0.25
  // squared plus 0.9375.
  EXPECT_DOUBLE_EQ(l[pk(1, 1)], std::sqrt(1.0 - 0.0625));
  EXPECT_DOUBLE_EQ(l[pk(2, 2)], 1.0);
}

// ---------------------------------------------------------------------------
// ESTDATA=
// ---------------------------------------------------------------------------
struct EstRead {
  StatModel m;
  FakeProgram prog;
  CsvSet csv;
  omb::FitProblem* full;
  std::vector<double> defaults;
  // The type is copied as eight bytes without a terminator, so callers pass it padded with blanks
  // to that length.
  EstRead(const std::string& name, const std::string& text, const char* type = "OLS     ") : csv(name, text) {
    m.descs[omb::kDescEstData] = csv.desc();
    m.model.program = &prog.prog;
    // A stub that records nothing; the tests see the values through valuerec alone.
    prog.prog.registervalue = [](void*, uint64_t, uint64_t) -> int64_t { return 0; };
    ProblemSpec sp;
    sp.nparms = 4;
    full = &m.problem(omb::kProbFull, sp);
    const char* pnames[4] = {"p", "q", "r", "x.y"};
    for (int i = 0; i < 4; ++i) full->parms.items[i] = prog.make(pnames[i]);
    defaults.assign(4, -1.0);
    // The pointers go into defaults, which must not be resized afterwards. The -1.0 shows which
    // parameters the reader left alone.
    for (int i = 0; i < 4; ++i) full->parmrecs[i].valuerec = &defaults[i];
    std::memcpy(m.run.estdatatype, type, 8);
  }
  // Reads through the record's current pointer, so it holds whether the reader writes to the old
  // place or points the record elsewhere.
  double value(int i) const { return *static_cast<const double*>(full->parmrecs[i].valuerec); }
};

// Rows with a blank _NAME_ carry values and named rows carry covariances. Column x_y serves
// parameter x.y, q has no column, and junk is no parameter.
const char* kEstText =
    "_TYPE_,_NAME_,p,r,x_y\n"
    "OLS,,1,2,3\n"
    "OLS,,10,20,30\n"
    "SUR,,100,200,300\n"
    "OLS,p,4,2,0\n"
    "OLS,r,2,5,1\n"
    "OLS,x_y,0,1,9\n"
    "OLS,junk,7,7,7\n";

TEST(FstReadEstData, ValuesOfTheRequestedType) {
  EstRead r("est", kEstText);
  omb::fstreadestdata(&r.m.model);
  ASSERT_EQ(r.m.errorflag, 0);
  // Three of the four parameters have a column; the index gives their places in the full list,
  // skipping q at 1.
  ASSERT_EQ(omb::fstestdatacount(&r.m.model), 3u);
  const uint32_t* map = omb::fstestdataindex(&r.m.model);
  EXPECT_EQ(map[0], 0u);
  EXPECT_EQ(map[1], 2u);
  EXPECT_EQ(map[2], 3u);
  // The last value row of the type wins; q keeps its own default.
  EXPECT_EQ(r.value(0), 10.0);
  EXPECT_EQ(r.value(1), -1.0);
  EXPECT_EQ(r.value(2), 20.0);
  EXPECT_EQ(r.value(3), 30.0);

  // The covariance rows, factored: L L' reproduces the matrix over (p, q, r, x.y).
  const double* l = omb::fstestdatacov(&r.m.model);
  ASSERT_NE(l, nullptr);
  // q has no covariance, so its row and column are zero and the factorization must get past a zero
  // pivot.
  const double v[4][4] = {{4, 0, 2, 0}, {0, 0, 0, 0}, {2, 0, 5, 1}, {0, 0, 1, 9}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int k = 0; k <= j; ++k) sum += l[pk(i, k)] * l[pk(j, k)];
      EXPECT_NEAR(sum, v[i][j], 1e-12) << i << "," << j;
    }
}

TEST(FstReadEstData, BlankTypeMatchesEveryRow) {
  EstRead r("estblank", kEstText, "        ");
  omb::fstreadestdata(&r.m.model);
  ASSERT_EQ(r.m.errorflag, 0);
  // With a blank type the SUR row is the last value row, so it wins over both OLS rows.
  EXPECT_EQ(r.value(0), 100.0);
  EXPECT_EQ(r.value(3), 300.0);
}

TEST(FstReadEstData, NoRowOfTheType) {
  EstRead r("estnone", kEstText, "GMM     ");
  omb::fstreadestdata(&r.m.model);
  EXPECT_EQ(r.m.count(omb::kFstMsgNoEstRows), 1);
  EXPECT_NE(r.m.errorflag, 0);
  EXPECT_EQ(r.value(0), -1.0);
}

TEST(FstReadEstData, ColumnErrors) {
  {
    SCOPED_TRACE("character parameter column");
    EstRead r("estchar", "_TYPE_,p\nOLS,abc\n");
    omb::fstreadestdata(&r.m.model);
    EXPECT_EQ(r.m.count(omb::kFstMsgNotNumeric), 1);
    EXPECT_NE(r.m.errorflag, 0);
  }
  {
    SCOPED_TRACE("solving needs _NAME_");
    EstRead r("estsolve", "_TYPE_,p\nOLS,1\n");
    // Solving needs the covariance rows, which are told apart by _NAME_. Estimation, in the next
    // block, does without them.
    r.m.mode = 2;
    omb::fstreadestdata(&r.m.model);
    EXPECT_EQ(r.m.count(omb::kFstMsgNoVariable), 1);
    EXPECT_NE(r.m.errorflag, 0);
  }
  {
    SCOPED_TRACE("estimation without _NAME_ or _TYPE_ reads the values");
    EstRead r("estplain", "p,r\n5,6\n");
    omb::fstreadestdata(&r.m.model);
    EXPECT_EQ(r.m.errorflag, 0);
    EXPECT_EQ(r.value(0), 5.0);
    EXPECT_EQ(omb::fstestdatacov(&r.m.model), nullptr);
  }
}

}  // namespace
}  // namespace fsttest

namespace fsttest {
namespace {

TEST(FstSIdentity, IdentityRecordForSolving) {
  StatModel m;
  m.mode = 2;
  int32_t eqs[4] = {3, 0, 0, 0};
  std::memcpy(m.solve.solveeqs, eqs, sizeof(eqs));
  omb::fstsidentity(&m.model);
  EXPECT_EQ(omb::fstsdim(&m.model), 3);
  // A null matrix with a dimension of 3 stands for the identity, so users of the record must test
  // for null.
  EXPECT_EQ(omb::fstsmatrix(&m.model), nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(omb::fstsrowmap(&m.model)[i], i);
    EXPECT_EQ(omb::fstscolmap(&m.model)[i], i);
  }
}

TEST(FstSetDistVar, CodesTakeTheirEquationsValue) {
  StatModel m;
  int32_t idx0[2] = {1, 0}, idx1[1] = {1};
  double var0[2] = {}, var1[1] = {};
  uint32_t normal[3] = {0, 0, 1}, other[3] = {0, 0, 7};
  omb::FstErrorSpec specs[2] = {{2, idx0, var0, normal}, {1, idx1, var1, other}};
  m.run.errorspecs = specs;
  m.run.errorspeccount = 2;
  const double values[2] = {0.0, 2.5};
  // The index picks from values and the third code decides: var0[0] takes values[1] = 2.5, while
  // var1[0] has the same index but code 7 and gets 1.0.
  omb::fstsetdistvar(&m.run, values);
  EXPECT_EQ(var0[0], 2.5);
  EXPECT_EQ(var0[1], 1.0);  // 0.0 becomes 1.0
  EXPECT_EQ(var1[0], 1.0);  // another distribution
}

}  // namespace
}  // namespace fsttest
