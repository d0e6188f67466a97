// The OUT= data set of an estimation run: its columns, the rows of each
// requested row type, the residual as OUT= shows it, read back from the CSV
// file that the data service writes.
#include <cmath>
#include <cstring>

#include "dsfixture.h"

namespace {

using outtest::DsModel;

// One equation y = ... fitted on two tasks; the data are dealt row by row.
struct OutRun {
  DsModel m{2};
  omb::ZvSymbol* y;
  omb::ZvSymbol* x;
  std::vector<omb::FitEqRec> eqrecs[2];
  std::vector<omb::FitEqWork> work[2];
  double pred[2] = {}, resid[2] = {}, unwgt[2] = {}, variance[2] = {}, actual[2] = {};
  omb::OmbDataDesc* out = nullptr;

  explicit OutRun(bool withvariance = false) {
    m.maininput("y,x\n1,10\n2,20\n3,30\n4,40\n", {}, true);
    y = m.sym("y");
    x = m.sym("x");
    y->flags[0] |= omb::kFlag25Listed;
    x->flags[0] |= omb::kFlag25Listed;
    m.program.symbols = {y, x};
    m.equations({});
    for (int t = 0; t < 2; ++t) {
      omb::FitProblem& p = m.ctxs[size_t(t)].problems[omb::kProbMain];
      p.vars = m.symlist({y});
      p.resfns = m.symlist({m.sym("RESID.y")});
      eqrecs[t].resize(1);
      eqrecs[t][0].outpos = -1;
      eqrecs[t][0].keepsign = 1;
      p.eqrecs = eqrecs[t].data();
      work[t].resize(1);
      work[t][0].pred = &pred[t];
      work[t][0].actual = &actual[t];
      work[t][0].resid = &resid[t];
      work[t][0].resfn = &unwgt[t];
      work[t][0].variance = withvariance ? &variance[t] : nullptr;
      m.subs[size_t(t)].slots[omb::kProbMain].eqwork = work[t].data();
      m.subs[size_t(t)].weight = 1.0;
    }
    out = m.output(omb::kDescOut, 2, "out.csv");
  }
  // Runs the statistics pass: every observation of every task in turn, with
  // predicted value 2x/10 + 0.5 and residual value pred - y.
  void pass(char mode = 's', double weight = 1.0) {
    omb::outdsopen(&m.model);
    for (int t = 0; t < 2; ++t) {
      m.tasks[size_t(t)].passmode = static_cast<uint8_t>(mode);
      m.subs[size_t(t)].weight = weight;
      omb::OmbObsCursor* cur = m.input->desc()->cursors + t;
      for (int32_t r = omb::ombcurrewind(cur); r == 0; r = omb::ombcurnext(cur)) {
        double yv = 0.0, xv = 0.0;
        std::memcpy(&yv, cur->curbuf + omb::ombdsfindvar(cur->desc, "y", 1)->offset, 8);
        std::memcpy(&xv, cur->curbuf + omb::ombdsfindvar(cur->desc, "x", 1)->offset, 8);
        actual[t] = yv;
        pred[t] = 2.0 * xv / 10.0 + 0.5;
        resid[t] = pred[t] - yv;
        unwgt[t] = resid[t];
        omb::outobsresid(&m.model, t);
        omb::outobsrows(&m.model, out->cursors + t);
      }
    }
    omb::outdsclose(out);
    ASSERT_EQ(m.closeall(), 0u);
  }
};

TEST(OutDataSetTest, RowTypesInRegistrationOrderAndObservationOrder) {
  struct Case {
    const char* name;
    uint8_t actual, predict, residual, unwgt;
    std::vector<std::string> types;  // per observation
  };
  const Case cases[] = {
      {"nothing requested: RESIDUAL anyway", 0, 0, 0, 0, {"RESIDUAL"}},
      {"ACTUAL and PREDICT, not RESIDUAL", 1, 1, 0, 0, {"ACTUAL", "PREDICT"}},
      {"ACTUAL alone", 1, 0, 0, 0, {"ACTUAL"}},
      {"all four", 1, 1, 1, 1, {"ACTUAL", "PREDICT", "RESIDUAL", "UNWGTRES"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutRun r;
    r.m.run.outactual = c.actual;
    r.m.run.outpred = c.predict;
    r.m.run.outresid = c.residual;
    r.m.run.outunwgtres = c.unwgt;
    r.pass();
    const outtest::CsvFile f = r.m.file("out.csv");
    for (const char* col : {"_ESTYPE_", "_TYPE_", "_WEIGHT_", "y", "x"}) EXPECT_GE(f.col(col), 0) << col;
    EXPECT_EQ(f.columns.size(), 5u);
    const size_t nt = c.types.size();
    ASSERT_EQ(f.rows.size(), 4 * nt);
    for (size_t obs = 0; obs < 4; ++obs) {
      const double yv = double(obs + 1), xv = 10.0 * double(obs + 1);
      const double pred = 2.0 * xv / 10.0 + 0.5;
      for (size_t j = 0; j < nt; ++j) {
        const size_t row = obs * nt + j;
        SCOPED_TRACE(row);
        EXPECT_EQ(f.cell(row, "_TYPE_"), c.types[j]);
        EXPECT_EQ(f.cell(row, "_ESTYPE_"), "OLS");
        EXPECT_EQ(f.num(row, "x"), xv) << "rows come in observation order whatever the task";
        EXPECT_EQ(f.num(row, "_WEIGHT_"), 1.0);
        const std::string& type = c.types[j];
        const double expect = type == "ACTUAL" ? yv : type == "PREDICT" ? pred : type == "RESIDUAL" ? yv - pred : pred - yv;
        EXPECT_DOUBLE_EQ(f.num(row, "y"), expect) << type;
      }
    }
    // The equation got the first output position.
    EXPECT_EQ(r.eqrecs[0][0].outpos, 0);
    EXPECT_EQ(r.eqrecs[1][0].outpos, 0);
  }
}

TEST(OutDataSetTest, ResidualStandardisedAndWeighted) {
  struct Case {
    const char* name;
    double variance, weight;
    bool missing;
    double factor;  // OUT= residual = factor * (y - pred)
  };
  const double miss = omb::ombmissing();
  const Case cases[] = {
      {"variance 4: divided by 2", 4.0, 1.0, false, 0.5},
      {"weight 9: times 3", 4.0, 9.0, false, 1.5},
      {"variance 0: missing", 0.0, 1.0, true, 0.0},
      {"variance at the floor: missing", 1.491668147e-154, 1.0, true, 0.0},
      {"missing variance: missing", miss, 1.0, true, 0.0},
      {"zero weight: unscaled", 1.0, 0.0, false, 1.0},
      {"missing weight: unscaled", 1.0, miss, false, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutRun r(true);
    r.variance[0] = r.variance[1] = c.variance;
    r.pass('s', c.weight);
    const outtest::CsvFile f = r.m.file("out.csv");
    ASSERT_EQ(f.rows.size(), 4u);
    for (size_t obs = 0; obs < 4; ++obs) {
      const double yv = double(obs + 1), pred = 2.0 * (10.0 * double(obs + 1)) / 10.0 + 0.5;
      if (c.missing) {
        EXPECT_EQ(f.cell(obs, "y"), ".");
      } else {
        EXPECT_DOUBLE_EQ(f.num(obs, "y"), c.factor * (yv - pred));
      }
    }
  }
}

TEST(OutDataSetTest, OnlyTheOutputPassesWriteRows) {
  for (const char mode : {'s', 'n', 'c', 'l'}) {
    SCOPED_TRACE(std::string(1, mode));
    OutRun r;
    r.pass(mode);
    const outtest::CsvFile f = r.m.file("out.csv");
    EXPECT_EQ(f.rows.size(), mode == 's' || mode == 'n' ? 4u : 0u);
  }
}

TEST(OutDataSetTest, EstypeChangeAndRowCompare) {
  OutRun r;
  omb::outdsopen(&r.m.model);
  omb::OmbObsCursor* e0 = r.out->cursors;
  omb::OmbObsCursor* e1 = r.out->cursors + 1;
  r.m.tasks[0].passmode = r.m.tasks[1].passmode = 's';
  omb::ombcurrewind(r.m.input->desc()->cursors);
  omb::ombcurrewind(r.m.input->desc()->cursors + 1);
  omb::outobsrows(&r.m.model, e0);
  omb::outobsrows(&r.m.model, e0);
  EXPECT_EQ(omb::outestypechanged(&r.m.model, e0), 0);
  std::memcpy(r.m.ctxs[0].stagename, "SUR             ", 16);
  omb::outobsrows(&r.m.model, e0);
  EXPECT_EQ(omb::outestypechanged(&r.m.model, e0), 1);
  omb::outobsrows(&r.m.model, e1);  // context 1 still in OLS
  EXPECT_EQ(omb::outrowchange(r.out, 0, 1), 0) << "entry 0's previous row and entry 1's row are both OLS";
  std::memcpy(r.m.ctxs[1].stagename, "SUR             ", 16);
  omb::outobsrows(&r.m.model, e1);
  EXPECT_EQ(omb::outrowchange(r.out, 0, 1), 1) << "entry 0's previous row is OLS, entry 1's row SUR";
  omb::outobsrows(&r.m.model, e1);
  EXPECT_EQ(omb::outrowchange(r.out, 1, 1), 0) << "same _ESTYPE_ and no group numbers: no change";
  EXPECT_EQ(r.out->comparehook, reinterpret_cast<void*>(&omb::outrowchange));
}


TEST(OutDataSetTest, RowsOfAGroupComeStageByStage) {
  // Both tasks write SUR rows before OLS rows of the same observations; the
  // file holds the OLS rows first, each stage in observation order.
  OutRun r;
  omb::outdsopen(&r.m.model);
  for (const char* stage : {"SUR             ", "OLS             "}) {
    for (int t = 0; t < 2; ++t) {
      std::memcpy(r.m.ctxs[size_t(t)].stagename, stage, 16);
      r.m.tasks[size_t(t)].passmode = 's';
      omb::OmbObsCursor* cur = r.m.input->desc()->cursors + t;
      for (int32_t rc = omb::ombcurrewind(cur); rc == 0; rc = omb::ombcurnext(cur)) {
        omb::outobsresid(&r.m.model, t);
        omb::outobsrows(&r.m.model, r.out->cursors + t);
      }
    }
  }
  omb::outdsclose(r.out);
  ASSERT_EQ(r.m.closeall(), 0u);
  const outtest::CsvFile f = r.m.file("out.csv");
  ASSERT_EQ(f.rows.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(f.cell(k, "_ESTYPE_"), k < 4 ? "OLS" : "SUR") << k;
    EXPECT_EQ(f.num(k, "x"), 10.0 * double(k % 4 + 1)) << k;
  }
}

}  // namespace

// The lag-list request of the method options: each symbol of the first
// context's lag list is a column bound to the element of its sub-task's lag
// values that follows the packed triangle of the list's order (m(m+1)/2 for
// m symbols); an empty list, or no request, adds no column.
TEST(OutDataSetTest, LagListColumnsFollowTheTriangleOfTheListsOrder) {
  struct Case {
    const char* name;
    uint8_t request;
    std::vector<std::string> list;
    size_t columns;  // besides _ESTYPE_, _TYPE_, _WEIGHT_, y, x
  };
  const Case cases[] = {
      {"request, empty list", 1, {}, 0},
      {"list, no request", 0, {"l1", "l2"}, 0},
      {"request, two symbols", 1, {"l1", "l2"}, 2},
      {"request, three symbols", 1, {"l1", "l2", "l3"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutRun r;
    r.m.method.outlaglist = c.request;
    std::vector<omb::ZvSymbol*> syms;
    for (const std::string& name : c.list) syms.push_back(r.m.sym(name));
    r.m.ctxs[0].laglist = r.m.symlist(syms);
    // Per task: the packed triangle of the list's order, then the element
    // the columns show, then one more; each element distinct.
    const size_t m = c.list.size(), element = m * (m + 1) / 2;
    std::vector<double> vals[2];
    for (int t = 0; t < 2; ++t) {
      for (size_t k = 0; k < element + 2; ++k) vals[t].push_back(100.0 * (t + 1) + double(k));
      r.m.subs[size_t(t)].lagvals = vals[t].data();
    }
    r.pass();
    const outtest::CsvFile f = r.m.file("out.csv");
    ASSERT_EQ(f.columns.size(), 5u + c.columns);
    ASSERT_EQ(f.rows.size(), 4u);
    if (c.columns == 0) continue;
    for (size_t row = 0; row < 4; ++row) {
      // The rows are dealt to the two tasks in turn.
      const double want = 100.0 * double(row % 2 + 1) + double(element);
      for (const std::string& name : c.list) EXPECT_EQ(f.num(row, name), want) << name << " row " << row;
    }
  }
}
