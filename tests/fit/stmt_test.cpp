// TEST, ESTIMATE and RESTRICT statement records, ESTIMATE results and Wald
// statistics on a program compiled by the host compiler, checked against
// plain matrix algebra on an ordinary least-squares fit computed here with
// LAPACK.
#include <cmath>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compiler/harness.h"
#include "fit/fitstage.h"
#include "fitstat/fitstat.h"
#include "fixture.h"
#include "frame/data.h"
#include "omb_stmt.h"
#include "opt/opt.h"
#include "out/out.h"

extern "C" {
// LAPACK's Cholesky factorization, called through its Fortran symbol, so every argument is a
// pointer and the matrix is column major. A positive info means the matrix is not positive
// definite.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
// Turns the factor left by dpotrf_ into the inverse, in place, writing only the triangle that uplo
// names.
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

using fittest::FitModel;
using kelpixtest::Prog;

// Index of element (i, j) in a lower triangle packed row by row. Either argument order gives the
// same slot: (2, 1) and (1, 2) both map to 2 * 3 / 2 + 1 = 4.
inline int64_t stmtpk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The parameters start at zero here; StmtModel::fit later overwrites them with the least-squares
// estimates.
const char* const kProgram =
    "PARMS a 0 b 0 c 0;\n"
    "y = a + b * x1 + c * x2;\n";

// An OLS fit of y on (1, x1, x2) computed with LAPACK: estimates and their
// covariance s^2 (X'X)^-1.
struct Ols {
  static constexpr int p = 3;
  // With 40 rows and 3 coefficients the error degrees of freedom are 37, which fit() also stores
  // in each parameter record.
  int n = 40;
  std::vector<double> beta = std::vector<double>(p);
  std::vector<double> cov = std::vector<double>(p * p);  // full, column major
  Ols() {
    // The seed fixes the generator's sequence, but the standard leaves the normal transformation
    // to the library, so the draws can differ between platforms. The tests therefore derive
    // expected numbers from this object and never from stored constants.
    std::mt19937 gen(20261214);
    std::normal_distribution<double> z(0.0, 1.0);
    // The design matrix is row major (i * p + column), unlike the column-major matrices handed to
    // LAPACK below.
    std::vector<double> x(static_cast<size_t>(n) * p), y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      x[i * p + 0] = 1.0;
      x[i * p + 1] = z(gen);
      // x2 is built partly from x1, so the estimates of b and c are correlated and an error in the
      // covariance cross terms shows up in the tests.
      x[i * p + 2] = 0.5 * x[i * p + 1] + z(gen);
      y[i] = 0.7 + 0.4 * x[i * p + 1] - 0.2 * x[i * p + 2] + 0.3 * z(gen);
    }
    std::vector<double> xtx(p * p, 0.0), xty(p, 0.0);
    for (int i = 0; i < n; ++i)
      for (int r = 0; r < p; ++r) {
        xty[r] += x[i * p + r] * y[i];
        for (int c = 0; c < p; ++c) xtx[c * p + r] += x[i * p + r] * x[i * p + c];
      }
    int info = 0, np = p;
    dpotrf_("L", &np, xtx.data(), &np, &info);
    EXPECT_EQ(info, 0);
    // Needs the factor from the call above, still in xtx. Afterwards the lower triangle holds
    // (X'X)^-1.
    dpotri_("L", &np, xtx.data(), &np, &info);
    EXPECT_EQ(info, 0);
    // The upper triangle still holds entries of X'X itself at this point. Without this copy the
    // products below would mix the matrix with its inverse.
    for (int r = 0; r < p; ++r)
      for (int c = r + 1; c < p; ++c) xtx[c * p + r] = xtx[r * p + c];  // mirror the lower triangle
    // xtx is the full inverse from here on, so this is beta = (X'X)^-1 X'y.
    for (int r = 0; r < p; ++r) {
      beta[r] = 0.0;
      for (int c = 0; c < p; ++c) beta[r] += xtx[c * p + r] * xty[c];
    }
    double sse = 0.0;
    for (int i = 0; i < n; ++i) {
      double e = y[i];
      for (int r = 0; r < p; ++r) e -= x[i * p + r] * beta[r];
      sse += e * e;
    }
    // Residual variance with divisor n - p = 37; it scales the inverse into the covariance of the
    // estimates.
    const double s2 = sse / (n - p);
    for (int k = 0; k < p * p; ++k) cov[k] = s2 * xtx[k];
  }
  double v(int i, int j) const { return cov[j * p + i]; }
};

// A thread context over the compiled program: the parameters a, b, c form the
// full and the current problem, their estimates sit in the first sub-task's
// instance, and the first accumulator holds their covariance.
struct StmtModel : FitModel {
  // Declared first among the members, so the program exists before the constructor body looks up
  // symbols in it and is destroyed after the vectors that point to them.
  Prog prog;
  std::vector<omb::OmbTaskRec> tasks;
  std::vector<omb::ZvSymbol*> parms;
  std::vector<omb::FitParmRec> recs;
  std::vector<double> packedcov;
  // One character per parameter in the order a, b, c; the tests use '0' for a dropped one, so
  // "110" drops c. The accumulator keeps a pointer into this string, so a test that assigns a new
  // value must set accs[0].status again.
  std::string status = "111";
  // Each node is on the heap because the run's statement lists link to it by raw pointer, and that
  // address must survive growth of this vector.
  std::vector<std::unique_ptr<omb::OmbStmtNode>> nodes;
  // One inner vector per statement. The nodes point into these buffers, so they must live as long
  // as the lists are in use.
  std::vector<std::vector<omb::ZvSymbol*>> exprs;
  std::vector<std::vector<std::array<char, 256>>> labels;
  kelpix::Script script;

  explicit StmtModel(const char* program = kProgram) : FitModel(1), prog(program, 1), tasks(1) {
    ombhost::hostrecordmessages(true);
    EXPECT_TRUE(prog.ok()) << prog.errors();
    model.program = prog.p();
    tasks[0].model = &model;
    model.tasks = tasks.data();
    subs[0].instance = prog.inst(0);
    for (const char* n : {"A", "B", "C"}) parms.push_back(prog.sym(n));
    // Must come before parms.data() is taken below: a later reallocation would leave both
    // problems' lists pointing at freed memory.
    parms.reserve(8);
    omb::FitSymList list{static_cast<uint32_t>(parms.size()), 0, parms.data(), parms.capacity()};
    // The full and the current problem share one symbol array, so a parameter has the same index
    // in both.
    ctx.problems[omb::kProbFull].parms = list;
    ctx.problems[omb::kProbMain].parms = list;
    recs.resize(parms.size());
    ctx.problems[omb::kProbMain].parmrecs = recs.data();
    ctx.problems[omb::kProbMain].nparms = static_cast<int32_t>(parms.size());
    ctx.curproblem = &ctx.problems[omb::kProbMain];
    accs[0].status = status.data();
  }

  // Ends the message recording that the constructor switched on, so that it does not carry over
  // into the next test.
  ~StmtModel() { ombhost::hostrecordmessages(false); }

  // Estimates, covariance and degrees of freedom of the fit.
  void fit(const Ols& ols) {
    const char* names[] = {"A", "B", "C"};
    // Makes 3 * 4 / 2 + 3 + 1 = 10 slots. The packed covariance fills the first six and the other
    // four stay zero.
    packedcov.assign(Ols::p * (Ols::p + 1) / 2 + Ols::p + 1, 0.0);
    for (int i = 0; i < Ols::p; ++i) {
      // The estimate goes to two places: the program's own variable, from which expressions are
      // evaluated, and the parameter record.
      prog.set(names[i], ols.beta[i]);
      recs[i].start = ols.beta[i];
      recs[i].df = ols.n - Ols::p;
      for (int j = 0; j <= i; ++j) packedcov[stmtpk(i, j)] = ols.v(i, j);
    }
    // Taken after the assign above, which may move the buffer. Calling fit() again refreshes the
    // pointer as well.
    accs[0].pmat = packedcov.data();
  }

  // Adds the statements of `text` (TEST, ESTIMATE, RESTRICT) as the front end would.
  void statements(const std::string& text) {
    script = kelpix::kelpixparse(text);
    // A fatal assertion leaves only this function. After a parse error the calling test carries on
    // with no statements added.
    ASSERT_TRUE(script.ok()) << (script.diagnostics.empty() ? "" : script.diagnostics[0].text);
    nodes.reserve(16);
    exprs.reserve(16);
    labels.reserve(16);
    for (const kelpix::ProcStmt& s : script.procs) {
      auto node = std::make_unique<omb::OmbStmtNode>();
      // TEST is 1, RESTRICT is 3, and whatever other keyword the parser returns is treated as
      // ESTIMATE, 4.
      node->kind = s.keyword == "TEST" ? 1 : s.keyword == "RESTRICT" ? 3 : 4;
      node->testkinds = omb::kFstTestKindWald;
      exprs.emplace_back();
      // Sized for all items at once, so the 256-character labels lie side by side and can be
      // passed on as one array.
      labels.emplace_back(s.items.size());
      for (size_t k = 0; k < s.items.size(); ++k) {
        exprs.back().push_back(kelpix::kelpixstatementexpr(prog.p(), s.items[k], "_S"));
        // Zero filling ends each label with a terminator and leaves an unlabelled item as an empty
        // string. A label must stay below 256 characters.
        labels.back()[k].fill(0);
        std::copy(s.items[k].label.begin(), s.items[k].label.end(), labels.back()[k].begin());
      }
      for (const kelpix::ProcOption& o : s.options) {
        // COVB requests the covariance output, while LR is added to the Wald bit set above and
        // does not replace it.
        if (o.name == "COVB") node->outopts[0] = 1;
        if (o.name == "LR") node->testkinds |= omb::kFstTestKindLR;
      }
      // Built only after the last push_back of the loop above, since the list holds the vector's
      // data pointer and another push could move it.
      node->exprs = {static_cast<uint32_t>(exprs.back().size()), 0, exprs.back().data(), exprs.back().size()};
      node->labels = labels.back().empty() ? nullptr : reinterpret_cast<char(*)[256]>(labels.back()[0].data());
      omb::OmbStmtNode* raw = node.get();
      nodes.push_back(std::move(node));
      void** head = node_head(raw->kind);
      // Only TEST and ESTIMATE keep a tail pointer here; RESTRICT gets null and is reached through
      // its head alone.
      void** tail = raw->kind == 1 ? &run.testtail : raw->kind == 4 ? &run.estimatetail : nullptr;
      if (*head == nullptr) *head = raw;
      else {
        // Walks to the end from the head, so statements keep their source order within each kind,
        // across several calls too.
        auto* last = static_cast<omb::OmbStmtNode*>(*head);
        while (last->next != nullptr) last = last->next;
        last->next = raw;
      }
      if (tail != nullptr) *tail = raw;
    }
  }
  // Returns the address of the head pointer, so the caller can both read it and store the first
  // node. A kind other than 1 or 3 selects the ESTIMATE list.
  void** node_head(int kind) {
    return kind == 1 ? &run.testhead : kind == 3 ? &run.restricthead : &run.estimatehead;
  }
  // Flattens a linked list of records into a vector in list order; a null head gives an empty
  // vector, so sizes can be checked directly.
  static std::vector<omb::FstStmt*> records(omb::FstStmt* head) {
    std::vector<omb::FstStmt*> out;
    for (omb::FstStmt* r = head; r != nullptr; r = r->next) out.push_back(r);
    return out;
  }
  static std::vector<omb::OmbStmtNode*> chain(void* head) {
    std::vector<omb::OmbStmtNode*> out;
    for (auto* n = static_cast<omb::OmbStmtNode*>(head); n != nullptr; n = n->next) out.push_back(n);
    return out;
  }
};

// Upper chi-square tail in closed form for 1 and 2 degrees of freedom.
double chiupper(double x, int df) { return df == 2 ? std::exp(-x / 2) : std::erfc(std::sqrt(x / 2)); }

// (R b - r)' (R V R')^-1 (R b - r) for k = 1 or 2 restrictions.
double waldoracle(const Ols& ols, const std::vector<std::vector<double>>& R, const std::vector<double>& r) {
  const size_t k = R.size();
  std::vector<double> d(k), rvr(k * k, 0.0);
  for (size_t i = 0; i < k; ++i) {
    // d becomes R b - r. For TEST a + b = 1 the row is (1, 1, 0) with r = 1, so d = a + b - 1.
    d[i] = -r[i];
    for (int a = 0; a < Ols::p; ++a) d[i] += R[i][a] * ols.beta[a];
    // Accumulates R V R'. For the row (1, 1, 0) that is v(0,0) + 2 v(0,1) + v(1,1), the variance
    // of a + b.
    for (size_t j = 0; j < k; ++j)
      for (int a = 0; a < Ols::p; ++a)
        for (int b = 0; b < Ols::p; ++b) rvr[i * k + j] += R[i][a] * ols.v(a, b) * R[j][b];
  }
  if (k == 1) return d[0] * d[0] / rvr[0];
  // Writes out the 2 x 2 inverse as adjugate over determinant. Two identical rows make the
  // determinant zero, so a repeated restriction has to be passed as a single row.
  const double det = rvr[0] * rvr[3] - rvr[1] * rvr[2];
  return (d[0] * (rvr[3] * d[0] - rvr[1] * d[1]) + d[1] * (-rvr[2] * d[0] + rvr[0] * d[1])) / det;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

TEST(FstStmtRecords, NoStatementsLeaveEverythingEmpty) {
  StmtModel m;
  omb::fststmtrecords(&m.ctx);
  EXPECT_EQ(m.ctx.testrecs, nullptr);
  EXPECT_EQ(m.ctx.estrecs, nullptr);
  EXPECT_EQ(m.run.testhead, nullptr);
  EXPECT_EQ(m.run.estimatehead, nullptr);
  int32_t r = -1, b = -1, t = -1;
  EXPECT_EQ(omb::fststmtrowcounts(&m.run, &r, &b, &t), 0);
  EXPECT_EQ(m.errorflag, 0);
}

TEST(FstStmtRecords, StatementsWithoutExpressionsLeaveTheListsAndKeepTheirNumbers) {
  StmtModel m;
  m.statements("TEST a = 0; TEST b = 0.5, c = 1; ESTIMATE a + b; ESTIMATE b * c;");
  // A second TEST without any expression, between the first and the third.
  auto empty = std::make_unique<omb::OmbStmtNode>();
  // Spliced in by hand as first, empty, second. Numbering counts it, which is why the surviving
  // records below are Test0 and Test2.
  empty->kind = 1;
  auto nodes = StmtModel::chain(m.run.testhead);
  empty->next = nodes[1];
  nodes[0]->next = empty.get();
  omb::fststmtrecords(&m.ctx);
  const auto tests = StmtModel::records(m.ctx.testrecs);
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(std::string(tests[0]->name), "Test0");
  EXPECT_EQ(std::string(tests[1]->name), "Test2");
  EXPECT_EQ(tests[0]->values.nexprs, 1);
  EXPECT_EQ(tests[1]->values.nexprs, 2);
  EXPECT_EQ(tests[0]->flags & 0x20, 0x20);
  // The symbol-use list names the parameters (the engine reads its count at byte 272).
  ASSERT_GE(tests[0]->uses.count, 1u);
  EXPECT_EQ(tests[0]->uses.items[0], m.prog.sym("A"));
  int32_t usecount = 0;
  // Reads the count by raw offset on purpose: moving the field within the structure would still
  // satisfy the named access but fails here.
  std::memcpy(&usecount, reinterpret_cast<const char*>(tests[0]) + 272, sizeof usecount);
  EXPECT_EQ(usecount, static_cast<int32_t>(tests[0]->uses.count));
  EXPECT_EQ(m.count(omb::kFstMsgTestEmpty), 1);
  // The TEST list now holds the first and the third statement, parallel to the records.
  const auto list = StmtModel::chain(m.run.testhead);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], tests[0]->node);
  EXPECT_EQ(list[1], tests[1]->node);
  EXPECT_EQ(m.run.testtail, list[1]);
  EXPECT_EQ(StmtModel::records(m.ctx.estrecs).size(), 2u);
  // Constraint rows: the largest TEST has two.
  int32_t r = 0, b = 0, t = 0;
  omb::fststmtrowcounts(&m.run, &r, &b, &t);
  EXPECT_EQ(t, 2);
  EXPECT_EQ(r, 0);
}

TEST(FstStmtRecords, SymbolsThatAreNoParametersAreReported) {
  struct Case {
    const char* name;
    const char* statements;
    const char* listed;       // marked as a data-set variable, or null
    const char* endogenous;   // given role 3, or null
    int warnings;
    const char* symbol;       // named in the warning
  };
  const Case cases[] = {
      {"parameters only", "TEST a + b = 1;", nullptr, nullptr, 0, nullptr},
      {"a data-set variable", "TEST a + x1 = 1;", "X1", nullptr, 1, "X1"},
      {"an endogenous variable", "ESTIMATE a * y;", nullptr, "Y", 1, "Y"},
      {"a restriction on a data-set variable", "RESTRICT b = x2;", "X2", nullptr, 1, "X2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StmtModel m;
    // The marks are set before the statements are added and their records built, so the check sees
    // the symbol in its final role.
    if (c.listed != nullptr) m.prog.sym(c.listed)->flags[0] |= omb::kFlag25Listed;
    if (c.endogenous != nullptr) m.prog.p()->roleset(m.prog.sym(c.endogenous), 3, 0);
    m.statements(c.statements);
    omb::fststmtrecords(&m.ctx);
    EXPECT_EQ(m.count(omb::kFstMsgStmtSymbol), c.warnings);
    if (c.symbol != nullptr) {
      bool named = false;
      for (const auto& rec : m.messages())
        if (rec.number == omb::kFstMsgStmtSymbol) named = rec.text.find(c.symbol) != std::string::npos;
      EXPECT_TRUE(named);
    }
    // The statement is kept all the same.
    EXPECT_EQ(StmtModel::records(m.ctx.testrecs).size() + StmtModel::records(m.ctx.estrecs).size() +
                  (m.run.restricthead != nullptr ? 1 : 0),
              1u);
  }
}

TEST(FstStmtRecords, RestrictStatementsMergeIntoTheFirstWithInequalitiesLast) {
  StmtModel m;
  // Four restrictions in three statements, with an inequality written first, so the merge has to
  // reorder as well as append: 2 + 1 + 1 = 4, two of them inequalities.
  m.statements("RESTRICT a >= 0, b = 2 * c; RESTRICT c = 1; RESTRICT b <= 3;");
  omb::fststmtrecords(&m.ctx);
  auto* first = static_cast<omb::OmbStmtNode*>(m.run.restricthead);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->count, 4);
  EXPECT_EQ(first->nineq, 2);
  ASSERT_EQ(first->values.nexprs, 4);
  // Equalities first, in statement order, then the inequalities.
  EXPECT_EQ(first->values.values[0], m.exprs[0][1]);
  EXPECT_EQ(first->values.values[1], m.exprs[1][0]);
  for (int r = 2; r < 4; ++r) EXPECT_EQ(first->values.values[r]->type, omb::kSymInequality);
  EXPECT_EQ(first->symlist.count, 2u);
  // Linear restrictions: constant first derivatives, no second ones.
  EXPECT_EQ(first->derivs.entries.count, 0u);
  int32_t r = 0, b = 0, t = 0;
  EXPECT_EQ(omb::fststmtrowcounts(&m.run, &r, &b, &t), 4);
  EXPECT_EQ(r, 4);
  // A second context merges the same set again without growing it.
  omb::fststmtrecords(&m.ctx);
  EXPECT_EQ(first->count, 4);
  EXPECT_EQ(first->symlist.count, 2u);
}

TEST(FstStmtRecords, SymbolListStatementsNameWhatTheirSymbolsDependOn) {
  struct Case {
    const char* name;
    std::vector<const char*> symbols;
    bool error;
  };
  const Case cases[] = {
      {"parameters and data-set variables", {"A", "X1"}, false},
      // Y with its assignment mark cleared: the symbols it is computed from are followed
      {"a symbol computed from others", {"A", "Y"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StmtModel m;
    std::vector<omb::ZvSymbol*> syms;
    for (const char* n : c.symbols) syms.push_back(m.prog.sym(n));
    // Clearing the mark makes the check look through Y to the symbols in its formula, which is
    // what leads to the error.
    if (c.error) m.prog.sym("Y")->flags[0] &= static_cast<uint8_t>(~omb::kFlag25Assigned);
    omb::OmbStmtNode node{};
    // A nonzero start value, so that the zero expected below can only come from the call.
    node.count = 7;
    node.symlist = {static_cast<uint32_t>(syms.size()), 0, syms.data(), syms.size()};
    m.run.fourthlist = &node;
    omb::fststmtrecords(&m.ctx);
    EXPECT_EQ(node.count, 0);
    EXPECT_EQ(m.errorflag != 0, c.error);
    EXPECT_EQ(m.count(omb::kFstMsgStmtDepends), c.error ? 1 : 0);
    // each symbol it depends on on a line of its own
    int lines = 0;
    // Continuation lines of a message are recorded with number 0, so this counts the symbols
    // listed beneath it.
    for (const auto& rec : m.messages()) lines += rec.number == 0 ? 1 : 0;
    if (c.error) {
      EXPECT_GE(lines, 1);
    } else {
      EXPECT_EQ(lines, 0);
    }
  }
}

TEST(FstStmtRecords, NonlinearTestGetsSecondDerivatives) {
  StmtModel m;
  m.statements("TEST b * c = 0.1;");
  omb::fststmtrecords(&m.ctx);
  const auto tests = StmtModel::records(m.ctx.testrecs);
  ASSERT_EQ(tests.size(), 1u);
  // d2(bc)/db dc in both orders.
  EXPECT_EQ(tests[0]->derivs.entries.count, 2u);
}

// The restriction group runs for the current parameters with their
// derivatives, whatever derivative level the task is at, and leaves the level
// as it found it: the row value a*b - 0.5, its coefficients (b, a) and the
// cross second derivative 1 of a nonlinear restriction.
TEST(FstStmtRecords, RestrictionGroupRunsWithParameterDerivatives) {
  for (const uint32_t level : {0u, 1u, 2u}) {
    SCOPED_TRACE(level);
    StmtModel m;
    m.statements("RESTRICT a * b = 0.5;");
    omb::fststmtrecords(&m.ctx);
    const auto* head = static_cast<const omb::OmbStmtNode*>(m.run.restricthead);
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(head->values.nexprs, 1);
    ASSERT_EQ(head->values.nentries, 2);
    m.prog.set("A", 2.0);
    m.prog.set("B", 3.0);
    m.tasks[0].derivlevel = level;
    EXPECT_EQ(omb::fitevalrestrict(&m.ctx), 0);
    EXPECT_EQ(m.tasks[0].derivlevel, level);
    EXPECT_EQ(m.tasks[0].restrictword, 1u);
    // A missing address becomes NaN, which fails every comparison below, so the test reports a
    // failure where a null dereference would end the run.
    auto value = [&](omb::ZvSymbol* s) {
      double* a = m.prog.p()->address(m.prog.p(), s, m.prog.inst(0), 0);
      return a != nullptr ? *a : std::nan("");
    };
    // With a = 2 and b = 3 the row is 2 * 3 - 0.5 = 5.5.
    EXPECT_DOUBLE_EQ(value(head->values.values[0]), 5.5);
    for (int32_t e = 0; e < 2; ++e) {
      // The test does not rely on the order of the entries. It looks up the parameter of each one:
      // the derivative by a is b = 3, and by b it is a = 2.
      const bool isa = head->values.params.items[head->values.entryparams[e]] == m.prog.sym("A");
      EXPECT_DOUBLE_EQ(value(head->values.entrysyms[e]), isa ? 3.0 : 2.0);
    }
    ASSERT_EQ(head->derivs.entries.count, 2u);
    for (uint32_t k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(value(head->derivs.entries.items[k]), 1.0);
  }
}

// ---------------------------------------------------------------------------
// Wald statistics
// ---------------------------------------------------------------------------

TEST(FstWaldTest, LinearRestrictionsMatchMatrixAlgebra) {
  const Ols ols;
  struct Case {
    const char* name;
    const char* test;
    std::vector<std::vector<double>> R;
    std::vector<double> r;
  };
  // Each R row lists the coefficients of a, b, c. The last case is 2b - c - a = 0, hence (-1, 2,
  // -1); the overall sign does not matter because the statistic is quadratic.
  const Case cases[] = {
      {"one restriction", "TEST a + b = 1;", {{1, 1, 0}}, {1}},
      {"two restrictions", "TEST b = 0.5, c = 0;", {{0, 1, 0}, {0, 0, 1}}, {0.5, 0}},
      {"a scaled combination", "TEST 2 * b - c = a;", {{-1, 2, -1}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StmtModel m;
    m.fit(ols);
    m.statements(c.test);
    // Builds the records that fstteststmts then fills with statistics, so the two calls cannot be
    // swapped.
    omb::fststmtrecords(&m.ctx);
    omb::fstteststmts(&m.ctx, 1);
    const auto tests = StmtModel::records(m.ctx.testrecs);
    ASSERT_EQ(tests.size(), 1u);
    const double expect = waldoracle(ols, c.R, c.r);
    // The tolerance is relative for statistics above 1 and absolute below, so a small expected
    // value does not demand impossible precision.
    EXPECT_NEAR(tests[0]->wald, expect, 1e-9 * std::max(1.0, expect));
    EXPECT_EQ(tests[0]->walddf, static_cast<double>(c.R.size()));
    EXPECT_NEAR(tests[0]->waldp, chiupper(expect, static_cast<int>(c.R.size())), 1e-12);
    // What the results tables read.
    const omb::FitOutInfo* info = omb::fstoutinfo(&m.ctx);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->ntests, 1);
    // Compared exactly because the table must carry the very number in the record, not a
    // recomputed one.
    EXPECT_EQ(info->tests[0].stat[0], tests[0]->wald);
    EXPECT_EQ(std::string(info->tests[0].name, static_cast<size_t>(info->tests[0].namelen)), "Test0");
    EXPECT_EQ(m.errorflag, 0);
  }
}

TEST(FstWaldTest, EdgeCases) {
  const Ols ols;
  struct Case {
    const char* name;
    const char* test;
    std::string status;
    bool missing;
    double df;
    double stat;      // checked when not missing and >= 0
  };
  // A repeated restriction makes R V R' singular: the rank, and so the degrees of freedom, is 1
  // and the statistic equals that of the single restriction. A stat of -1 asks for the comparison
  // with waldoracle.
  const Case cases[] = {
      {"the same restriction twice", "TEST b = 0.5, b = 0.5;", "111", false, 1, -1},
      {"a restriction on a dropped parameter", "TEST c = 0;", "110", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StmtModel m;
    m.status = c.status;
    // Assigning the string may move its characters, so the accumulator's pointer is taken again.
    m.accs[0].status = m.status.data();
    m.fit(ols);
    m.statements(c.test);
    omb::fststmtrecords(&m.ctx);
    const auto tests = StmtModel::records(m.ctx.testrecs);
    ASSERT_EQ(tests.size(), 1u);
    omb::fstteststmts(&m.ctx, 1);
    if (c.missing) {
      EXPECT_TRUE(omb::ombismissing(tests[0]->wald));
      EXPECT_TRUE(omb::ombismissing(tests[0]->waldp));
      continue;
    }
    EXPECT_EQ(tests[0]->walddf, c.df);
    if (c.stat >= 0) {
      EXPECT_EQ(tests[0]->wald, c.stat);
    } else {
      const double expect = waldoracle(ols, {{0, 1, 0}}, {0.5});
      EXPECT_NEAR(tests[0]->wald, expect, 1e-9 * std::max(1.0, expect));
    }
  }
}

TEST(FstWaldTest, ExactRestrictionGivesZeroWithProbabilityOne) {
  const Ols ols;
  StmtModel m;
  m.fit(ols);
  char text[128];
  // Seventeen significant digits are enough to bring a double back unchanged, so the restriction
  // holds at the estimate itself and not merely near it.
  std::snprintf(text, sizeof text, "TEST b = %.17g;", ols.beta[1]);
  m.statements(text);
  omb::fststmtrecords(&m.ctx);
  omb::fstteststmts(&m.ctx, 1);
  const auto tests = StmtModel::records(m.ctx.testrecs);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_NEAR(tests[0]->wald, 0.0, 1e-20);
  // The probability is checked only for an exact zero. A rounding residue of 1e-20 would already
  // give about 1 - 8e-11.
  if (tests[0]->wald == 0.0) {
    EXPECT_EQ(tests[0]->waldp, 1.0);
  }
  EXPECT_EQ(tests[0]->walddf, 1.0);
}

// ---------------------------------------------------------------------------
// ESTIMATE
// ---------------------------------------------------------------------------

TEST(FstEstimate, DeltaMethodMatchesMatrixAlgebra) {
  const Ols ols;
  StmtModel m;
  m.fit(ols);
  m.statements("ESTIMATE 'sum' a + 2 * b, b * c, 'const' 3 / COVB;");
  omb::fststmtrecords(&m.ctx);
  omb::fstestimatestmt(&m.ctx);
  const auto recs = StmtModel::records(m.ctx.estrecs);
  ASSERT_EQ(recs.size(), 1u);
  const omb::FstStmt& rec = *recs[0];
  ASSERT_NE(rec.rows, nullptr);
  const double b = ols.beta[1], c = ols.beta[2];
  // gradients of a + 2b and bc
  const std::vector<std::vector<double>> g = {{1, 2, 0}, {0, c, b}};
  const double values[] = {ols.beta[0] + 2 * b, b * c};
  // G V G' for the two gradients, row major: the diagonal holds the squared standard errors and
  // kexp[1] the covariance of the two expressions.
  std::vector<double> kexp(4, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y) kexp[i * 2 + j] += g[i][x] * ols.v(x, y) * g[j][y];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(rec.rows[i].estimate, values[i], 1e-12);
    EXPECT_NEAR(rec.rows[i].stderr_, std::sqrt(kexp[i * 2 + i]), 1e-12);
    // The tolerance is wider than for the estimate because dividing by a small standard error
    // magnifies rounding differences.
    EXPECT_NEAR(rec.rows[i].tvalue, values[i] / std::sqrt(kexp[i * 2 + i]), 1e-9);
    EXPECT_EQ(rec.rows[i].df, ols.n - Ols::p);
    EXPECT_TRUE(omb::ombismissing(rec.rows[i].fsrsq));
    EXPECT_EQ(rec.rows[i].flag, 1);
    EXPECT_EQ(rec.valuevec[i], rec.rows[i].estimate);
    ASSERT_NE(rec.rows[i].valueaddr, nullptr);
    EXPECT_EQ(*rec.rows[i].valueaddr, rec.rows[i].estimate);
  }
  // An expression without a parameter: no degrees of freedom, no t value.
  EXPECT_EQ(rec.rows[2].estimate, 3.0);
  // The constant has a zero gradient and so a zero standard error. A t value would be 3 / 0, hence
  // the missing value below.
  EXPECT_EQ(rec.rows[2].stderr_, 0.0);
  EXPECT_EQ(rec.rows[2].df, 0.0);
  EXPECT_TRUE(omb::ombismissing(rec.rows[2].tvalue));
  // COVB keeps the names (labels first) and the covariance of the expressions.
  ASSERT_NE(rec.cov, nullptr);
  // Slot stmtpk(1, 0) = 1 of the packed triangle. The row-major kexp[1] is element (0, 1), equal
  // by symmetry.
  EXPECT_NEAR(rec.cov[stmtpk(1, 0)], kexp[1], 1e-12);
  ASSERT_NE(rec.exprnames, nullptr);
  EXPECT_STREQ(rec.exprnames[0], "sum");
  // The second expression has no label, so its name falls back to that of the expression's symbol.
  EXPECT_STREQ(rec.exprnames[1], rec.values.values[1]->name);
  EXPECT_STREQ(rec.exprnames[2], "const");
  // What the results tables read.
  const omb::FitOutInfo* info = omb::fstoutinfo(&m.ctx);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->nestimates, 1);
  EXPECT_EQ(info->estimates[0].count, 3);
  // Pointer equality: the results tables share the record's rows, so the record has to outlive
  // them.
  EXPECT_EQ(info->estimates[0].rows, rec.rows);
  EXPECT_EQ(info->estimates[0].wantcov, 1);
  EXPECT_STREQ(info->estimates[0].labels[0], "sum");
  EXPECT_EQ(m.errorflag, 0);
}

TEST(FstEstimate, DroppedParameterStillGivesARow) {
  const Ols ols;
  StmtModel m;
  // Drops b but keeps its value in the program. The estimate below is therefore still a + b, while
  // the standard error is that of a alone.
  m.status = "101";
  m.accs[0].status = m.status.data();
  m.fit(ols);
  m.statements("ESTIMATE a + b;");
  omb::fststmtrecords(&m.ctx);
  omb::fstestimatestmt(&m.ctx);
  const auto recs = StmtModel::records(m.ctx.estrecs);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_NE(recs[0]->rows, nullptr);
  EXPECT_NEAR(recs[0]->rows[0].estimate, ols.beta[0] + ols.beta[1], 1e-12);
  // Only a's variance enters: b is dropped.
  EXPECT_NEAR(recs[0]->rows[0].stderr_, std::sqrt(ols.v(0, 0)), 1e-12);
}

// ---------------------------------------------------------------------------
// The per-thread set-up with statements
// ---------------------------------------------------------------------------

TEST(FstStmtSetup, ConstraintRowsFromTheStatements) {
  struct Case {
    const char* name;
    const char* statements;
    int32_t optimizer;
    bool bounds;          // one BOUNDS relation
    bool rows;            // a constraint-row array is made
    bool refused;         // the optimizer takes no such constraint records
    size_t tests;
    int32_t neq, nineq;   // constraint records of the built-in optimizer
  };
  // A TEST alone already calls for constraint rows but adds no optimizer constraint. RESTRICT and
  // BOUNDS do, which the built-in optimizer (1) counts and the unconstrained service (2) refuses.
  const Case cases[] = {
      {"no statements", "", 1, false, false, false, 0, 0, 0},
      {"a TEST of two restrictions and an ESTIMATE", "TEST a = 1, b = 2; ESTIMATE a * b;", 1, false, true, false, 1,
       0, 0},
      {"RESTRICT under the built-in optimizer", "RESTRICT a + b = 1, a >= 0.5;", 1, false, true, false, 0, 1, 1},
      {"RESTRICT under the unconstrained service", "RESTRICT a + b = 1;", 2, false, true, true, 0, 0, 0},
      {"a BOUNDS relation under the built-in optimizer", "", 1, true, true, false, 0, 0, 1},
      {"a BOUNDS relation under the unconstrained service", "", 2, true, true, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StmtModel m("PARMS a 1 b 2; y = a + b * x;");
    // Discards the problems the constructor prepared, so that fitsetupctx has to build the context
    // from the run's lists. Only the model pointers are put back.
    m.ctx = omb::OmbThreadCtx{};
    m.ctx.model = m.ctx.model2 = &m.model;
    m.statements(c.statements);
    std::vector<omb::ZvSymbol*> parms = {m.prog.sym("A"), m.prog.sym("B")};
    std::vector<omb::ZvSymbol*> first = {m.prog.sym("Y"), m.prog.sym("X")};
    // Reserved before data() is taken, so the two lists below point at buffers that no longer
    // move.
    parms.reserve(4);
    first.reserve(4);
    omb::FitSymList parmlist{2, 0, parms.data(), parms.capacity()};
    omb::FitSymList firstlist{2, 0, first.data(), first.capacity()};
    m.run.parmlist = &parmlist;
    m.run.modelvars = &firstlist;
    for (const char* n : {"Y", "X"}) m.prog.sym(n)->flags[0] |= omb::kFlag25Listed;
    m.method.optimizer = c.optimizer;
    omb::OmbBoundsNode bounds{};
    // The relation's two sides, the constant 0 and the parameter A. One relation is expected to
    // appear as one inequality record.
    std::vector<omb::ZvSymbol*> sides = {m.prog.p()->constant(m.prog.p(), "0", 1, 0.0), m.prog.sym("A")};
    if (c.bounds) {
      bounds.count = 1;
      bounds.leftns = {1, 0, &sides[0], 1};
      bounds.rightns = {1, 0, &sides[1], 1};
      m.run.boundshead = &bounds;
    }
    omb::fitsetupctx(&m.ctx);
    // After a refusal the optimizer is not inspected, as its set-up need not have been completed.
    if (!c.refused) {
      ASSERT_NE(m.ctx.opt, nullptr);
      const auto* core = static_cast<const omb::OptCore*>(m.ctx.opt->record);
      ASSERT_NE(core, nullptr);
      EXPECT_EQ(core->act->neq, c.neq);
      EXPECT_EQ(core->act->nineq, c.nineq);
      for (int32_t k = 0; k < core->act->neq; ++k) {
        ASSERT_NE(core->eqlist[k]->valueptr, nullptr);
        EXPECT_EQ(core->eqlist[k]->nterms, 2);  // a + b - 1: both parameters
      }
    }
    EXPECT_EQ(m.ctx.constrrows != nullptr, c.rows);
    // refused by name: the service optimizes without constraints
    EXPECT_EQ(m.count(omb::kFitMsgQuemConstraints), c.refused ? 1 : 0);
    EXPECT_EQ(m.count(omb::kFitMsgNotAvailable), 0);
    EXPECT_EQ(m.errorflag != 0, c.refused);
    EXPECT_EQ(StmtModel::records(m.ctx.testrecs).size(), c.tests);
    // The optimizers are closed before their pool is deleted, and the context's own pool goes
    // last, after the lists have been released.
    omb::fitoptcloseall(&m.model);
    if (m.ctx.optpool != nullptr) omb::optpooldel(static_cast<omb::OptPool*>(m.ctx.optpool));
    omb::fitfreelists(&m.ctx, nullptr);
    omb::ombpooldel(static_cast<omb::ZvPool*>(m.ctx.pool));
  }
}

}  // namespace
