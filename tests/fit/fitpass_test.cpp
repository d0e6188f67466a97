// Observation passes: the per-task loop over a small data set with a program
// whose values come from the records, the pass reduction and its
// determinism, the observation screen, the cross-product, statistics,
// leverage and moment-covariance modes, checked against sums formed directly
// from the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "dla/dla.h"
#include "fit/fit.h"
#include "frame/data.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "hostrt.h"
#include "opt/opt.h"
#include "out/out.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace {

using omb::OmbModel;

constexpr double kLimit = 1.3407807929942597e152;
constexpr double kBound = 2.6196213420787266e101;

double missingvalue() { return omb::ombmissing(); }
bool ismissing(double x) { return omb::ombismissing(x); }

// ---------------------------------------------------------------------------
// Fixture: one thread context of l1 blocks x l2 sub-tasks, one data part per
// task.  Record layout: [program status, weight, column values ...].  The
// fake program copies the record's columns into the sub-task's column vector
// (the bindings) and returns the record's status.
// ---------------------------------------------------------------------------

struct PassModel;
PassModel* g_model = nullptr;

struct Part {
  void* word0 = nullptr;
  const omb::OmbReaderOps* ops = nullptr;
  std::vector<double> data;  // records of this part
  int32_t width = 0;         // doubles per record
  int64_t count() const { return width > 0 ? static_cast<int64_t>(data.size()) / width : 0; }
};

int32_t readrecord(void* part, int64_t k, void* buf) {
  auto* p = static_cast<Part*>(part);
  if (k < 0 || k >= p->count()) return 1;
  std::memcpy(buf, p->data.data() + k * p->width, sizeof(double) * static_cast<size_t>(p->width));
  return 0;
}
const omb::OmbReaderOps kPartOps{{}, &readrecord, nullptr, {}};

omb::ZvStatus querycount(void*, void* part, int64_t, int64_t* out, uint64_t) {
  *out = static_cast<Part*>(part)->count();
  return 0;
}
const omb::OmbDataSvcOps kSvcOps{&querycount, nullptr, nullptr, nullptr};

struct PassFakeProgram {
  omb::ZvProgram table{};
  PassModel* owner = nullptr;
};

struct PassModel {
  uint32_t mode = 1;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fit{};
  OmbModel model{};
  omb::OmbThreadCtx ctx{};
  std::vector<omb::OmbSubTask> subs;
  std::vector<omb::FitThreadAcc> accs;
  std::vector<omb::OmbTaskRec> tasks;
  omb::OmbDataDesc desc{};
  std::vector<omb::OmbObsCursor> cursors;
  std::vector<Part> parts;
  std::vector<std::vector<uint8_t>> bufs;
  omb::OmbDataService svc{};
  void* descs[omb::kDescTableWords] = {};
  PassFakeProgram prog;
  std::vector<omb::FitEqRec> eqrecs;
  std::vector<std::vector<omb::FitEntry>> entries;
  std::vector<omb::FitEqWork> eqwork;  // per sub-task x equation
  std::vector<std::vector<double>> colvecs, rows, xpx, resxpx, sxpx, amat, pmat;
  // The column words hold value addresses, as the bindings leave them; here
  // they point into colvecs (whose sizes never change, so neither do they).
  std::vector<std::vector<double*>> colptrs;
  std::vector<double> accxpx, accres, accsxpx, accamat, accpmat;
  std::vector<std::vector<double>> blockxpx, blockres;  // blocks after the first
  std::vector<std::vector<int32_t>> eqcounts;
  std::vector<std::vector<double>> eqsums;
  std::vector<std::vector<uint8_t>> eqbytes;
  int32_t ncols = 0, neq = 0, ninst = 0, width = 0;
  // Per-task hook run before the columns are copied (draws, statuses).
  std::function<void(int64_t k, const double* rec)> onrun;
  std::atomic<int> outrows{0}, plots{0}, plotwrites{0};
  std::atomic<int32_t> draw{0};
  std::vector<int32_t> lagcounts;  // lag-history length per symbol (by index)

  // ncols row columns, neq equations (the last neq columns are residuals),
  // ninst leading instrument columns.
  PassModel(uint32_t l1, uint32_t l2, int32_t ncols_, int32_t neq_, int32_t ninst_ = 0)
      : ncols(ncols_), neq(neq_), ninst(ninst_) {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    ombhost::hostrecordmessages(true);
    const uint64_t pdesc[3] = {};
    model.pool = omb::zvnewpool(host, pdesc, nullptr, nullptr);
    const uint64_t mdesc[11] = {0, 0, 0x10000};
    model.msgs = omb::zvnewmessages(host, mdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    run.singlethread = 1;
    run.reportlimit = 50;
    model.runopts = &run;
    model.methodopts = &method;
    model.solveopts = &solve;
    model.runsvc = omb::ombrunservices();
    method.bwfactor = -1.0;
    fit = {0, 0, 1, 1, l1, l2};
    layout.counts = &fit;
    model.layout = &layout;
    const uint32_t nsub = l1 * l2;
    subs.resize(nsub);
    accs.resize(l1);
    tasks.resize(nsub);
    model.tasks = tasks.data();
    ctx.model = ctx.model2 = &model;
    ctx.subcount = static_cast<int32_t>(nsub);
    ctx.subtasks = subs.data();
    ctx.accs = accs.data();
    ctx.pool = model.pool;
    ctx.ndraws = 1;
    model.ctxs = &ctx;
    omb::fitpassinstall(&ctx);
    // the stage's hooks of the passes and those of its OUT= rows, as the run
    // driver installs them
    omb::fitpasshooksinstall();
    omb::outpasshooksinstall();
    model.taskbody = omb::fitobsexec;

    // ---- problem: columns, one equation record per residual
    omb::FitProblem& p = ctx.problems[omb::kProbMain];
    p.resfns.count = static_cast<uint32_t>(neq);
    p.ncols = ncols;
    p.ninst = ninst;
    p.rescolstart = ncols - neq;
    eqrecs.resize(static_cast<size_t>(neq));
    entries.resize(static_cast<size_t>(neq));
    p.eqrecs = eqrecs.data();
    ctx.curproblem = &p;
    ctx.problems[omb::kProbFull] = p;

    const int64_t packed = int64_t{ncols} * (ncols + 1) / 2;
    const int64_t rpacked = int64_t{neq} * (neq + 1) / 2;
    ctx.cpsize = 8 * packed;
    ctx.ressize = 8 * rpacked;
    ctx.phsize = 8 * packed;
    ctx.vecsize = 8 * ncols;
    ctx.colbound = ncols;
    eqwork.resize(size_t{nsub} * neq);
    auto sized = [&](std::vector<std::vector<double>>& v, int64_t n) { v.assign(nsub, std::vector<double>(n)); };
    sized(colvecs, ncols);
    colptrs.assign(nsub, std::vector<double*>(ncols));
    for (uint32_t j = 0; j < nsub; ++j)
      for (int64_t c = 0; c < ncols; ++c) colptrs[j][c] = &colvecs[j][c];
    sized(rows, ncols);
    sized(xpx, packed);
    sized(resxpx, rpacked);
    sized(sxpx, std::max<int64_t>(packed, int64_t{neq} * ncols));
    sized(amat, packed);
    sized(pmat, packed);
    eqcounts.assign(nsub, std::vector<int32_t>(neq));
    eqsums.assign(nsub, std::vector<double>(neq));
    eqbytes.assign(nsub, std::vector<uint8_t>(neq));
    accxpx.assign(packed, 0.0);
    accres.assign(rpacked, 0.0);
    accsxpx.assign(packed, 0.0);
    accamat.assign(packed, 0.0);
    accpmat.assign(packed, 0.0);
    for (uint32_t j = 0; j < nsub; ++j) {
      omb::OmbSubTask& s = subs[j];
      s.ctx = &ctx;
      s.taskid = j;
      s.slots[0].colvec = colptrs[j].data();
      s.slots[0].eqwork = &eqwork[size_t{j} * neq];
      s.curslot = &s.slots[0];
      s.vec = rows[j].data();
      s.xpx = xpx[j].data();
      s.resxpx = resxpx[j].data();
      s.sxpx = sxpx[j].data();
      s.amat = amat[j].data();
      s.pmat = pmat[j].data();
      s.eqcounts = eqcounts[j].data();
      s.eqsums = eqsums[j].data();
      s.eqbytes = eqbytes[j].data();
      tasks[j].model = &model;
    }
    blockxpx.assign(l1, std::vector<double>(packed));
    blockres.assign(l1, std::vector<double>(rpacked));
    for (uint32_t b = 0; b < l1; ++b) {
      accs[b].ctx = &ctx;
      accs[b].xpx = b == 0 ? accxpx.data() : blockxpx[b].data();
      accs[b].resxpx = b == 0 ? accres.data() : blockres[b].data();
      accs[b].sxpx = b == 0 ? accsxpx.data() : nullptr;
      accs[b].amat = b == 0 ? accamat.data() : nullptr;
      accs[b].pmat = b == 0 ? accpmat.data() : nullptr;
    }

    // ---- data: one part per task
    width = 2 + ncols;
    parts.resize(nsub);
    cursors.resize(nsub);
    bufs.assign(2 * nsub, std::vector<uint8_t>(sizeof(double) * static_cast<size_t>(width)));
    desc.reclen = static_cast<int32_t>(sizeof(double)) * width;
    desc.nparts = static_cast<int32_t>(nsub);
    desc.cursors = cursors.data();
    desc.obsoff = -1;
    desc.fieldoff = -1;
    desc.nexttaskoff = -1;
    desc.name = "DATA";
    for (uint32_t j = 0; j < nsub; ++j) {
      parts[j].ops = &kPartOps;
      parts[j].width = width;
      cursors[j].desc = &desc;
      cursors[j].part = &parts[j];
      cursors[j].curbuf = bufs[2 * j].data();
      cursors[j].prevbuf = bufs[2 * j + 1].data();
    }
    svc.ops = &kSvcOps;
    model.datasvc = &svc;
    descs[omb::kDescMain] = &desc;
    model.datadescs = descs;

    // ---- program
    prog.owner = this;
    prog.table.reset = &progreset;
    prog.table.run = &progrun;
    prog.table.instance = &proginstance;
    prog.table.values = &progvalues;
    prog.table.address = &progaddress;
    prog.table.advance = &progadvance;
    prog.table.save = &progsave;
    prog.table.restore = &progrestore;
    prog.table.freestate = &progfree;
    prog.table.execreport = &progreport;
    model.program = &prog.table;
    g_model = this;
  }
  ~PassModel() {
    for (auto& st : states) delete st;
    g_model = nullptr;
    ombhost::hostrecordmessages(false);
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  PassModel(const PassModel&) = delete;
  PassModel& operator=(const PassModel&) = delete;

  // Cuts the records (each {status, weight, columns...}) into contiguous parts.
  void setdata(const std::vector<std::vector<double>>& records) {
    const size_t nsub = parts.size();
    const size_t per = (records.size() + nsub - 1) / nsub;
    for (size_t j = 0; j < nsub; ++j) parts[j].data.clear();
    for (size_t i = 0; i < records.size(); ++i) {
      Part& p = parts[std::min(i / std::max<size_t>(per, 1), nsub - 1)];
      p.data.insert(p.data.end(), records[i].begin(), records[i].end());
    }
  }

  // One pass of block 0 on this thread (single thread) or through part threads.
  uint32_t pass(uint32_t letter, omb::FitObsCallback cb = omb::fitaccum) { return omb::fitpass(&ctx, letter, cb); }

  uint32_t threadedpass(uint32_t letter, int block = 0) {
    run.singlethread = 0;
    omb::ombstartparts(&model);
    uint32_t result = 0;
    std::thread worker([&] {
      omb::ombtlssetctx(&model, &ctx);
      omb::ombtlssetstate(&model, &accs[block]);
      result = omb::fitpass(&ctx, letter, omb::fitaccum);
      omb::ombtlsclearstate(&model);
      omb::ombtlsclearctx(&model);
    });
    worker.join();
    omb::ombstopparts(&model);
    run.singlethread = 1;
    return result;
  }

  std::vector<ombhost::MessageRecord> messages() const {
    return ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs));
  }
  int count(uint32_t number) const {
    int n = 0;
    for (const auto& r : messages()) n += r.number == number;
    return n;
  }

  // ---- the fake program's methods
  std::vector<double*> states;
  double instvalue[64] = {};  // one value slot per task instance
  std::map<const void*, double> symvalues;
  std::vector<double> history;
  std::atomic<int> resets{0};
  std::atomic<int> reports{0};

  static PassModel* self(omb::ZvProgram* p) { return reinterpret_cast<PassFakeProgram*>(p)->owner; }
  static int64_t progreset(omb::ZvProgram* p, int64_t, const omb::ZvResetRecord*) {
    ++self(p)->resets;
    return 0;
  }
  static int64_t progrun(omb::ZvProgram* p, omb::FitExecRequest* req) {
    PassModel* m = self(p);
    const int64_t k = req->task;
    const auto* rec = reinterpret_cast<const double*>(m->cursors[k].curbuf);
    if (m->onrun) m->onrun(k, rec);
    m->tasks[k].weight = rec[1];
    double** col = m->subs[k].curslot->colvec;
    for (int32_t c = 0; c < m->ncols; ++c) *col[c] = rec[2 + c];
    req->count = 1;
    return static_cast<int64_t>(rec[0]);
  }
  static void* proginstance(omb::ZvProgram* p, int64_t k) { return &self(p)->instvalue[k]; }
  static int64_t progvalues(omb::ZvProgram* p, omb::ZvSymbol*, double** out, uint32_t* count) {
    PassModel* m = self(p);
    *out = m->history.data();
    *count = static_cast<uint32_t>(m->history.size());
    return 0;
  }
  static double* progaddress(omb::ZvProgram* p, omb::ZvSymbol* sym, void*, int64_t) {
    return &self(p)->symvalues[sym];
  }
  static int64_t progadvance(omb::ZvProgram*, void*, int64_t, int64_t) { return 0; }
  static void* progsave(omb::ZvProgram* p, const omb::ZvStateRecord* rec, int64_t) {
    auto* st = new double(self(p)->instvalue[rec->task]);
    self(p)->states.push_back(st);
    return st;
  }
  static int64_t progrestore(omb::ZvProgram* p, const omb::ZvStateRecord* rec, void* state) {
    self(p)->instvalue[rec->task] = *static_cast<double*>(state);
    return 0;
  }
  static int64_t progfree(omb::ZvProgram* p, void* state) {
    auto& v = self(p)->states;
    v.erase(std::remove(v.begin(), v.end(), state), v.end());
    delete static_cast<double*>(state);
    return 0;
  }
  static int64_t progreport(omb::ZvProgram* p, int64_t, omb::ZvMessages*) {
    ++self(p)->reports;
    return 0;
  }
};

}  // namespace

// Routines of other subsystems: the test's own recording versions.
namespace omb {
void simautovars(OmbModel*, int64_t) {}
void simsetsimiter(OmbModel*, int64_t, int64_t d) {
  if (g_model != nullptr) g_model->draw = static_cast<int32_t>(d);
}
void simsetobslag(OmbModel*, int64_t) {}
void outobsresid(OmbModel*, int64_t) {}
void outobsrows(OmbModel*, OmbObsCursor*) {
  if (g_model != nullptr) ++g_model->outrows;
}
void outplotvals(OmbSubTask*, int32_t) {
  if (g_model != nullptr) ++g_model->plots;
}
void outplotwrite(OmbSubTask*) {
  if (g_model != nullptr) ++g_model->plotwrites;
}
}  // namespace omb

namespace {

// Packed index of (i, j), computed here on its own.
size_t pk(int i, int j) {
  const int a = std::max(i, j);
  const int b = std::min(i, j);
  return static_cast<size_t>(a) * (a + 1) / 2 + b;
}

// An OLS data set: intercept, three regressors, the dependent value as the
// residual at zero parameters, and positive weights.
std::vector<std::vector<double>> olsdata(int n, uint32_t seed, bool integers) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::uniform_int_distribution<int> iu(-9, 9);
  std::vector<std::vector<double>> recs;
  for (int i = 0; i < n; ++i) {
    auto val = [&] { return integers ? static_cast<double>(iu(gen)) : u(gen); };
    const double x1 = val(), x2 = val(), x3 = val();
    const double y = 1.5 + 0.5 * x1 - x2 + 0.25 * x3 + (integers ? static_cast<double>(iu(gen)) : u(gen));
    const double w = integers ? 1.0 + (i % 3) : 0.5 + std::fabs(u(gen));
    recs.push_back({0.0, w, 1.0, x1, x2, x3, y});
  }
  return recs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mode 'c' on OLS: the cross-products equal [X y]' W [X y] formed directly
// ---------------------------------------------------------------------------
TEST(FitPassTest, OlsCrossProductsEqualDirectSums) {
  const auto recs = olsdata(200, 7, false);
  PassModel m(1, 2, 5, 1);
  m.setdata(recs);
  m.pass('c');
  ASSERT_EQ(omb::ombtesterror(&m.run), 0);

  std::vector<double> direct(15, 0.0);
  double wsum = 0.0;
  for (const auto& r : recs) {
    const double w = r[1];
    wsum += w;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j <= i; ++j) direct[pk(i, j)] += w * r[2 + i] * r[2 + j];
  }
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j <= i; ++j) {
      SCOPED_TRACE(testing::Message() << "element " << i << "," << j);
      EXPECT_NEAR(m.accxpx[pk(i, j)], direct[pk(i, j)], 1e-12 * (1.0 + std::fabs(direct[pk(i, j)])));
    }
  }
  // Residual cross-products: sum of w y^2; counts and the weight total.
  EXPECT_NEAR(m.accres[0], direct[pk(4, 4)], 1e-12 * direct[pk(4, 4)]);
  EXPECT_EQ(m.accs[0].used, 200);
  EXPECT_EQ(m.accs[0].missing, 0);
  EXPECT_NEAR(m.accs[0].weighttotal, wsum, 1e-12 * wsum);
  // The sub-tasks' previous-pass missing counts were written.
  EXPECT_EQ(omb::fitpasssub(&m.subs[0])->prevmissing, 0);
}

// ---------------------------------------------------------------------------
// Determinism: the reduction order fixes the bits of a layout, whether the
// sub-tasks ran inline or on part threads; exact data gives the same bits
// whatever the layout.
// ---------------------------------------------------------------------------
TEST(FitPassTest, ReductionBitsAreFixedByTheLayout) {
  struct Case {
    const char* name;
    uint32_t subs;
  };
  const Case cases[] = {{"one sub-task", 1}, {"two sub-tasks", 2}, {"four sub-tasks", 4}, {"eight sub-tasks", 8}};
  const auto real = olsdata(301, 11, false);
  const auto exact = olsdata(301, 13, true);
  std::vector<double> exactref;
  std::vector<double> realref;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel inl(1, c.subs, 5, 1);
    inl.setdata(real);
    inl.pass('c');
    PassModel thr(1, c.subs, 5, 1);
    thr.setdata(real);
    thr.threadedpass('c');
    ASSERT_EQ(omb::ombtesterror(&thr.run), 0);
    EXPECT_EQ(std::memcmp(inl.accxpx.data(), thr.accxpx.data(), sizeof(double) * inl.accxpx.size()), 0);
    EXPECT_EQ(std::memcmp(&inl.accs[0].weighttotal, &thr.accs[0].weighttotal, sizeof(double)), 0);
    EXPECT_EQ(thr.accs[0].used, 301);
    if (realref.empty()) realref = inl.accxpx;
    for (size_t i = 0; i < realref.size(); ++i)
      EXPECT_NEAR(inl.accxpx[i], realref[i], 1e-12 * (1.0 + std::fabs(realref[i])));

    PassModel ex(1, c.subs, 5, 1);
    ex.setdata(exact);
    ex.threadedpass('c');
    if (exactref.empty()) exactref = ex.accxpx;
    EXPECT_EQ(std::memcmp(ex.accxpx.data(), exactref.data(), sizeof(double) * exactref.size()), 0);
  }
}

// ---------------------------------------------------------------------------
// Program outcomes: DELETE skips and counts, other statuses end the task
// ---------------------------------------------------------------------------
TEST(FitPassTest, ProgramStatusesDecideTheObservation) {
  struct Case {
    const char* name;
    double status;  // status of the third observation
    bool printall;
    int64_t used, missing;
    int notes860, notes861, errors862;
    bool errorflag;
  };
  const Case cases[] = {
      {"DELETE counts missing and goes on", 2, false, 5, 1, 0, 0, 0, false},
      {"DELETE with the print-all byte notes it", 2, true, 5, 1, 1, 0, 0, false},
      {"status 3 ends the task silently", 3, false, 2, 0, 0, 0, 0, false},
      {"ABORT notes and fails", 4, false, 2, 0, 1, 0, 1, true},
      {"STOP notes and raises the flag", 5, false, 2, 0, 0, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recs = olsdata(6, 3, true);
    recs[2][0] = c.status;
    PassModel m(1, 1, 5, 1);
    m.run.printall = c.printall ? 1 : 0;
    m.setdata(recs);
    m.pass('c');
    EXPECT_EQ(m.accs[0].used, c.used);
    EXPECT_EQ(m.accs[0].missing, c.missing);
    EXPECT_EQ(m.count(omb::kFitMsgObsStatus), c.notes860);
    EXPECT_EQ(m.count(omb::kFitMsgObsStop), c.notes861);
    EXPECT_EQ(m.count(omb::kFitMsgObsAbort), c.errors862);
    EXPECT_EQ(omb::ombtesterror(&m.run) != 0, c.errorflag);
    EXPECT_EQ(m.run.notecount, c.notes860 + c.notes861);
    if (c.status == 4) {
      const auto msgs = m.messages();
      ASSERT_GE(msgs.size(), 2u);
      EXPECT_EQ(msgs[0].inserts.at(0), "ABORT");
      EXPECT_EQ(msgs[0].inserts.at(1), "3");
      EXPECT_EQ(msgs[1].inserts.at(0), "parameter estimation");
    }
    // Nothing of the stopped observations entered the cross-products.
    double wy2 = 0.0;
    int64_t seen = 0;
    for (size_t i = 0; i < recs.size() && seen < c.used + (c.status == 2 ? 1 : 0); ++i, ++seen) {
      if (i == 2 && c.status == 2) continue;
      if (i >= 2 && c.status != 2) break;
      wy2 += recs[i][1] * recs[i][6] * recs[i][6];
    }
    EXPECT_DOUBLE_EQ(m.accres[0], wy2);
  }
}

// A pass without output sets the OUT= writer aside and gives it back, also
// when the task ended early; the statistics pass writes one row group per
// used observation, other modes none.
TEST(FitPassTest, OutputRowsAndPassWithoutOutput) {
  auto recs = olsdata(5, 5, true);
  PassModel m(1, 1, 5, 1);
  omb::OmbDataDesc writer{};
  std::vector<omb::OmbObsCursor> wcur(1);
  std::vector<uint8_t> wbuf(64);
  wcur[0].desc = &writer;
  wcur[0].curbuf = wbuf.data();
  writer.cursors = wcur.data();
  writer.nexttaskoff = -1;
  m.ctx.outwriter = &writer;
  m.setdata(recs);
  m.pass('s');
  EXPECT_EQ(m.outrows.load(), 5);
  m.pass('c');
  EXPECT_EQ(m.outrows.load(), 5);
  recs[3][0] = 4;  // ABORT at the fourth observation
  m.setdata(recs);
  EXPECT_EQ(omb::fitpassnoout(&m.ctx, 's', omb::fitaccum), 0u);
  EXPECT_EQ(m.ctx.outwriter, &writer);
  EXPECT_EQ(m.outrows.load(), 5);
}

// ---------------------------------------------------------------------------
// Observation screen
// ---------------------------------------------------------------------------
TEST(FitPassTest, ScreenLimitsOnWeightsAndValues) {
  struct Case {
    const char* name;
    double weight;
    double value;
    int32_t expected;
  };
  const double w4 = 4.0;
  const double lim4 = kBound / 2.0;  // the value limit at weight 4
  const Case cases[] = {
      {"weight 0", 0.0, 1.0, 1},
      {"negative weight", -1.0, 1.0, 1},
      {"missing weight", missingvalue(), 1.0, 1},
      {"weight above the limit", kLimit * 1.0000001, 1.0, 1},
      {"weight equal to the limit", kLimit, 1.0, 0},
      {"value at the bound", w4, lim4, 1},
      {"value just below the bound", w4, std::nextafter(lim4, 0.0), 0},
      {"negative value at the bound", w4, -lim4, 1},
      {"missing value", 1.0, missingvalue(), 1},
  };
  PassModel m(1, 1, 3, 1);
  omb::fitpassarrays(&m.ctx);
  omb::OmbSubTask* s = &m.subs[0];
  m.tasks[0].passmode = 'c';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.tasks[0].weight = c.weight;
    m.colvecs[0] = {1.0, c.value, 2.0};
    EXPECT_EQ(omb::fitobsscreen(s), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(s->weight, c.weight);
      EXPECT_EQ(m.rows[0][1], c.value);
    } else {
      EXPECT_EQ(s->weight, 0.0);
    }
  }
  // A multiplier value multiplies the weight and is screened like it.
  double mult = 3.0;
  omb::fitpasssub(s)->multiplier = &mult;
  m.tasks[0].weight = 2.0;
  m.colvecs[0] = {1.0, 1.0, 2.0};
  EXPECT_EQ(omb::fitobsscreen(s), 0);
  EXPECT_EQ(s->weight, 6.0);
  mult = 0.0;
  EXPECT_EQ(omb::fitobsscreen(s), 1);
}

// The weight limit is the f64 the run stored at byte 128 of the front end's
// table of data descriptions; written here as raw bytes into that table.
TEST(FitPassTest, ScreenReadsTheWeightLimitOfTheTable) {
  PassModel m(1, 1, 3, 1);
  omb::fitpassarrays(&m.ctx);
  omb::OmbSubTask* s = &m.subs[0];
  m.tasks[0].passmode = 'c';
  const double limit = 8.0;
  std::memcpy(reinterpret_cast<char*>(m.descs) + 128, &limit, sizeof limit);
  const struct {
    double weight;
    int32_t expected;
  } cases[] = {{8.0, 0}, {std::nextafter(8.0, 9.0), 1}, {9.0, 1}, {1e10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    m.tasks[0].weight = c.weight;
    m.colvecs[0] = {1.0, 1.0, 2.0};
    EXPECT_EQ(omb::fitobsscreen(s), c.expected);
  }
  EXPECT_EQ(m.descs[omb::kDescMain], &m.desc);  // the descriptions are untouched
}

TEST(FitPassTest, PerEquationMissingDropsTheEquation) {
  // Two equations, per-equation blocks: columns [d0, d1, r0, r1].
  PassModel m(1, 1, 4, 2);
  int32_t starts[2] = {0, 1};
  m.ctx.problems[omb::kProbMain].eqstart = starts;
  m.run.pereqmissing = 1;
  omb::fitpassarrays(&m.ctx);
  omb::OmbSubTask* s = &m.subs[0];
  m.tasks[0].passmode = 'c';
  m.tasks[0].weight = 2.0;

  m.colvecs[0] = {3.0, 5.0, 7.0, missingvalue()};
  EXPECT_EQ(omb::fitobsscreen(s), 0);
  EXPECT_EQ(m.rows[0], (std::vector<double>{3.0, 0.0, 7.0, 0.0}));
  EXPECT_EQ(m.eqcounts[0], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(m.eqsums[0], (std::vector<double>{2.0, 0.0}));
  EXPECT_EQ(m.eqbytes[0], (std::vector<uint8_t>{'0', '1'}));

  // A bad derivative drops its equation too.
  m.colvecs[0] = {missingvalue(), 5.0, 7.0, 1.0};
  EXPECT_EQ(omb::fitobsscreen(s), 0);
  EXPECT_EQ(m.eqcounts[0], (std::vector<int32_t>{1, 1}));

  // Every residual missing: rejected, per-equation counts unchanged.
  m.colvecs[0] = {3.0, 5.0, missingvalue(), missingvalue()};
  EXPECT_EQ(omb::fitobsscreen(s), 1);
  EXPECT_EQ(m.eqcounts[0], (std::vector<int32_t>{1, 1}));
}

// A rejection at a trial point ends the task only when it raises the
// missing count above the previous pass's.
int32_t g_intrial = 1;
int32_t intrial(omb::OptMethods*) { return g_intrial; }

TEST(FitPassTest, TrialRejectionStopsOnlyWhenObservationsDropOut) {
  auto recs = olsdata(6, 9, true);
  recs[1][1] = 0.0;  // weight 0: rejected
  recs[3][1] = 0.0;
  PassModel m(1, 1, 5, 1);
  omb::OptMethods opt{};
  opt.intrial = intrial;
  m.ctx.opt = &opt;
  m.setdata(recs);
  g_intrial = 0;
  m.pass('c');
  EXPECT_EQ(m.accs[0].used, 4);
  EXPECT_EQ(m.accs[0].missing, 2);
  EXPECT_EQ(omb::fitpasssub(&m.subs[0])->prevmissing, 2);

  // Same two rejections at a trial point: nothing new, the task runs through.
  g_intrial = 1;
  m.pass('c');
  EXPECT_EQ(m.accs[0].used, 4);
  EXPECT_EQ(m.tasks[0].taskstop, 0u);

  // A third rejection at a trial point stops the task at that observation.
  recs[4][1] = -1.0;
  m.setdata(recs);
  m.pass('c');
  EXPECT_EQ(m.tasks[0].taskstop, 1u);
  EXPECT_EQ(m.accs[0].used, 2);
  EXPECT_EQ(m.accs[0].missing, 3);
}

// ---------------------------------------------------------------------------
// Reduction rules
// ---------------------------------------------------------------------------
TEST(FitPassTest, PassEndAddsSubTasksByTheRules) {
  struct Case {
    const char* name;
    uint32_t mode;
    bool aux, robust;
    double xpx0, res0, robust0;
  };
  // Sub-task 0 holds 1 everywhere, sub-task 1 holds 2; the worker starts at 10.
  const Case cases[] = {
      {"mode c adds both", 'c', false, false, 13, 13, 0},
      {"mode s without the auxiliary flag skips the cross-products", 's', false, false, 10, 13, 0},
      {"mode s with the auxiliary flag adds them", 's', true, false, 13, 13, 0},
      {"robust flag reduces the robust copies only", 'c', false, true, 10, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel m(1, 2, 3, 1);
    m.method.hccme = 1.0;
    std::vector<double> robust(6, 0.0);
    m.ctx.robust = robust.data();
    m.ctx.robustflag = c.robust ? 1 : 0;
    omb::fitpassarrays(&m.ctx);
    omb::fitpassctx(&m.ctx)->auxtest = c.aux ? 1 : 0;
    for (int j = 0; j < 2; ++j) {
      std::fill(m.xpx[j].begin(), m.xpx[j].end(), j + 1.0);
      std::fill(m.resxpx[j].begin(), m.resxpx[j].end(), j + 1.0);
      auto* ps = omb::fitpasssub(&m.subs[j]);
      std::fill(omb::fitrobustcopy(&m.subs[j]), omb::fitrobustcopy(&m.subs[j]) + 6, j + 1.0);
      ps->weightsum = j == 0 ? 2.5 : 1.5;
      m.cursors[j].used = 3 + j;
      m.cursors[j].missing = j;
      m.tasks[j].execcount = 4;
    }
    std::fill(m.accxpx.begin(), m.accxpx.end(), 10.0);
    std::fill(m.accres.begin(), m.accres.end(), 10.0);
    m.accs[0].passmode = c.mode;
    omb::fitpassend(&m.ctx);
    EXPECT_EQ(m.accxpx[0], c.xpx0);
    EXPECT_EQ(m.accres[0], c.res0);
    EXPECT_EQ(robust[0], c.robust0);
    EXPECT_EQ(m.accs[0].weighttotal, 4.0);
    EXPECT_EQ(m.accs[0].used, 7);
    EXPECT_EQ(m.accs[0].missing, 1);
    EXPECT_EQ(omb::fitpasssub(&m.subs[1])->prevmissing, 1);
    EXPECT_EQ(m.run.exectotal, 8);
  }
}

TEST(FitPassTest, ExecutionReportAskedOnlyWhenListing) {
  PassModel m(1, 1, 5, 1);
  m.setdata(olsdata(4, 1, true));
  m.method.itdetail = 1;
  m.pass('c');
  EXPECT_EQ(m.run.listingword, 1);
  EXPECT_EQ(m.run.exectotal, 4);
  EXPECT_EQ(m.reports.load(), 1);
  m.run.noprint = 1;
  m.pass('c');
  EXPECT_EQ(m.reports.load(), 1);
  m.run.noprint = 0;
  m.pass('u');  // the listing word then follows the other byte, which is 0
  EXPECT_EQ(m.reports.load(), 1);
}

// ---------------------------------------------------------------------------
// Modes 'a' and 'u'
// ---------------------------------------------------------------------------
TEST(FitPassTest, ModeAWithoutInstrumentsIsNotWeighted) {
  PassModel m(1, 1, 3, 2);  // columns [d, r0, r1]
  m.method.derivmethod = 1;
  m.ctx.methodcode = 0;
  omb::fitpassarrays(&m.ctx);
  auto* pc = omb::fitpassctx(&m.ctx);
  pc->nextra = 2;
  double extra[2] = {3.0, -1.0};
  double* extras[2] = {&extra[0], &extra[1]};
  omb::fitpasssub(&m.subs[0])->extras = extras;
  m.setdata({{0, 2.0, 1.0, 5.0, 7.0}});
  m.pass('a');
  // 'a' matrix: q rows of E doubles, a[i][j] = extra_i x residual_j, no weight.
  EXPECT_EQ(m.accamat[0], 15.0);
  EXPECT_EQ(m.accamat[1], 21.0);
  EXPECT_EQ(m.accamat[2], -5.0);
  EXPECT_EQ(m.accamat[3], -7.0);
  // The 'c' part is weighted.
  EXPECT_EQ(m.accxpx[pk(1, 2)], 2.0 * 35.0);
}

TEST(FitPassTest, ModeUWithoutInstrumentsOnlyTheCommonTail) {
  PassModel m(1, 1, 3, 1);
  m.setdata({{0, 2.0, 1.0, 5.0, 3.0}, {0, 1.0, 1.0, 5.0, 4.0}});
  std::fill(m.accxpx.begin(), m.accxpx.end(), 0.0);
  m.pass('u');
  EXPECT_EQ(m.accxpx, std::vector<double>(6, 0.0));
  EXPECT_EQ(m.accres[0], 2.0 * 9.0 + 16.0);
  EXPECT_EQ(m.accs[0].used, 2);
  EXPECT_EQ(m.accs[0].weighttotal, 3.0);
}

TEST(FitPassTest, ModesCAndUWithInstruments) {
  // Columns [z0, z1, d, r]: two instruments, one derivative, one residual.
  PassModel m(1, 1, 4, 1, 2);
  m.ctx.methodcode = 1;
  const std::vector<std::vector<double>> recs = {{0, 2.0, 1.0, 3.0, 4.0, 5.0}, {0, 1.0, 2.0, -1.0, 6.0, 7.0}};
  m.setdata(recs);
  m.pass('c');
  // Instrument block and instrument columns only; the derivative x derivative element stays 0.
  double zz00 = 0, zz10 = 0, zz11 = 0, dz0 = 0, dz1 = 0, rz1 = 0;
  for (const auto& r : recs) {
    const double w = r[1];
    zz00 += w * r[2] * r[2];
    zz10 += w * r[3] * r[2];
    zz11 += w * r[3] * r[3];
    dz0 += w * r[4] * r[2];
    dz1 += w * r[4] * r[3];
    rz1 += w * r[5] * r[3];
  }
  EXPECT_EQ(m.accxpx[pk(0, 0)], zz00);
  EXPECT_EQ(m.accxpx[pk(1, 0)], zz10);
  EXPECT_EQ(m.accxpx[pk(1, 1)], zz11);
  EXPECT_EQ(m.accxpx[pk(2, 0)], dz0);
  EXPECT_EQ(m.accxpx[pk(2, 1)], dz1);
  EXPECT_EQ(m.accxpx[pk(2, 2)], 0.0);
  EXPECT_EQ(m.accxpx[pk(3, 1)], rz1);
  // 'u': the residual rows against the instruments, not the derivative rows.
  m.pass('u');
  EXPECT_EQ(m.accxpx[pk(2, 0)], 0.0);
  EXPECT_EQ(m.accxpx[pk(3, 1)], rz1);
}

// Mode 'a' of an instrumental stage with second derivatives from the
// program: the 'a' matrix of order m + E + q holds the weighted instrument
// cross-products, the residual row and the second-derivative rows against
// the instruments, and a second pass starts it from zero.
TEST(FitPassTest, ModeAWithInstrumentsGathersSecondDerivatives) {
  // Columns [z0, z1, d, r]: two instruments, one derivative, one residual.
  PassModel m(1, 1, 4, 1, 2);
  m.ctx.methodcode = 1;
  m.method.derivmethod = 1;
  const int32_t q = 2, n1 = 2 + 1 + q;
  double d2[q] = {0.0, 0.0};
  std::vector<double*> slotrow = {&d2[0], &d2[1]};
  std::vector<double**> slots(m.subs.size(), slotrow.data());
  int32_t first[q] = {0, 0}, second[q] = {0, 0};
  omb::FitHessRec rec{1, q, first, second};
  rec.slots = slots.data();
  m.ctx.problems[omb::kProbMain].hessrec = &rec;
  m.ctx.hess1size = 8 * n1;
  m.ctx.hess2size = 8 * n1 * (n1 + 1) / 2;
  std::vector<double> hess1(n1), hess2(n1 * (n1 + 1) / 2), acchess2(hess2.size(), 0.0);
  m.subs[0].hess1 = hess1.data();
  m.subs[0].hess2 = hess2.data();
  m.accs[0].hess2 = acchess2.data();
  // second derivatives of the observation: z0 x d and 1.5
  m.onrun = [&](int64_t, const double* r) {
    d2[0] = r[2] * r[4];
    d2[1] = 1.5;
  };
  const std::vector<std::vector<double>> recs = {{0, 2.0, 1.0, 3.0, 4.0, 5.0}, {0, 1.0, 2.0, -1.0, 6.0, 7.0}};
  m.setdata(recs);
  std::vector<double> want(hess2.size(), 0.0);
  for (const auto& r : recs) {
    const double w = r[1];
    const double z[2] = {r[2], r[3]};
    const double other[3] = {r[5], r[2] * r[4], 1.5};  // residual, then the two second derivatives
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b <= a; ++b) want[pk(a, b)] += w * z[a] * z[b];
    for (int k = 0; k < 3; ++k)
      for (int b = 0; b < 2; ++b) want[pk(2 + k, b)] += w * other[k] * z[b];
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    m.pass('a');
    for (size_t k = 0; k < want.size(); ++k) EXPECT_DOUBLE_EQ(acchess2[k], want[k]) << k;
  }
  // the residual and second-derivative rows take no products among themselves
  EXPECT_EQ(acchess2[pk(3, 2)], 0.0);
  EXPECT_EQ(acchess2[pk(4, 4)], 0.0);
}

// ---------------------------------------------------------------------------
// Simulated moments and the lag reset
// ---------------------------------------------------------------------------
TEST(FitPassTest, DrawsAverageTheProgramValue) {
  struct Case {
    const char* name;
    std::vector<double> draws;
    double expected;
  };
  const Case cases[] = {
      {"three draws", {1.0, 2.0, 4.0}, 7.0 / 3.0},
      {"one draw missing", {1.0, missingvalue(), 4.0}, missingvalue()},
      {"one draw beyond the limit", {1.0, 1e305, 4.0}, missingvalue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel m(1, 1, 3, 1);
    m.method.ndraw = 1;
    m.ctx.ndraws = 3;
    m.ctx.leadoffset = 1;
    m.ctx.leadcount = 1;
    omb::fitpassarrays(&m.ctx);
    double value = 0.0;
    double other = 0.0;
    double* values[2] = {&other, &value};
    auto* ps = omb::fitpasssub(&m.subs[0]);
    ps->values = values;
    std::vector<int32_t> seen;
    m.onrun = [&](int64_t, const double*) {
      seen.push_back(m.draw);
      value = c.draws[static_cast<size_t>(m.draw)];
    };
    m.setdata({{0, 1.0, 1.0, 2.0, 3.0}});
    m.tasks[0].passmode = 'c';
    m.tasks[0].derivlevel = 1;
    omb::fittaskstart(&m.model, &m.cursors[0]);
    EXPECT_EQ(omb::fitobsexec(&m.model, 0), 0);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(m.tasks[0].execcount, 3u);
    if (ismissing(c.expected)) {
      EXPECT_TRUE(ismissing(value));
    } else {
      EXPECT_DOUBLE_EQ(value, c.expected);
    }
    EXPECT_EQ(other, 0.0);
  }
  // Without draws in force the program runs once and nothing is averaged.
  PassModel m(1, 1, 3, 1);
  int runs = 0;
  m.onrun = [&](int64_t, const double*) { ++runs; };
  m.setdata({{0, 1.0, 1.0, 2.0, 3.0}});
  omb::fittaskstart(&m.model, &m.cursors[0]);
  omb::fitobsexec(&m.model, 0);
  EXPECT_EQ(runs, 1);
}

TEST(FitPassTest, LagResetRestoresFromLongEnoughHistories) {
  struct Case {
    const char* name;
    int64_t counter;
    uint32_t restore;
    std::vector<double> history;
    double expected;
  };
  const Case cases[] = {
      {"counter -2, one value held: nothing", -2, 1, {5.0}, -7.0},
      {"counter -2, two values held: position 1", -2, 1, {5.0, 6.0}, 6.0},
      {"counter -1: position 0", -1, 1, {5.0, 6.0}, 5.0},
      {"counter 0: nothing", 0, 1, {5.0, 6.0}, -7.0},
      {"restore flag clear: nothing", -1, 0, {5.0, 6.0}, -7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel m(1, 1, 3, 1);
    omb::ZvSymbol sym{};
    omb::ZvSymbol* items[1] = {&sym};
    omb::ZvSymList lags{1, 0, items, 1};
    m.run.modelvars = &lags;
    m.history = c.history;
    m.symvalues[&sym] = -7.0;
    m.tasks[0].obscount = c.counter;
    m.tasks[0].lagrestore = c.restore;
    omb::fitobsreset(&m.model, 0);
    EXPECT_EQ(m.symvalues[&sym], c.expected);
  }
}

// ---------------------------------------------------------------------------
// Statistics and leverage modes
// ---------------------------------------------------------------------------
TEST(FitPassTest, StatisticsModeSumsAndLagSums) {
  PassModel m(1, 1, 3, 1);  // columns [1, x, r]
  m.method.eqveclen = 2;
  std::vector<double> lagbuf(2), lagsum(2);
  m.eqwork[0].vec1 = lagbuf.data();
  m.eqwork[0].vec2 = lagsum.data();
  double big = 0.0;
  double actual = 0.0, pred = 0.0;  // the program values the bound slots point to
  m.eqwork[0].actual = &actual;
  m.eqwork[0].pred = &pred;
  m.onrun = [&](int64_t, const double* rec) {
    actual = rec[4] + 1.0;
    pred = big != 0.0 ? big : rec[4];
  };
  const std::vector<double> r = {1.0, 3.0, 2.0};
  const std::vector<double> w = {1.0, 4.0, 1.0};
  m.setdata({{0, w[0], 1, 0, r[0]}, {0, w[1], 1, 0, r[1]}, {0, w[2], 1, 0, r[2]}});
  m.pass('s');
  const omb::FitEqWork& wk = m.eqwork[0];
  EXPECT_EQ(wk.scount, 3);
  EXPECT_EQ(wk.wsum, 6.0);
  EXPECT_EQ(wk.ssum[3], 1.0 + 36.0 + 4.0);
  EXPECT_EQ(wk.ssum[2], 6.0);  // predicted - actual is -1 at every observation
  // u = sqrt(w) r: 1, 6, 2.  Lag 1: (6-1)^2 + (2-6)^2; lag 2: (2-1)^2.
  EXPECT_EQ(lagsum[0], 25.0 + 16.0);
  EXPECT_EQ(lagsum[1], 1.0);
  const auto* ps = omb::fitpasssub(&m.subs[0]);
  EXPECT_EQ(ps->eqs[0].sqsum, 1.0 + 36.0 + 4.0);
  EXPECT_EQ(ps->eqs[0].lagcount, 3);

  // The pass-end sums land in the equation record.
  EXPECT_EQ(m.eqrecs[0].statcount, 3u);
  EXPECT_EQ(m.eqrecs[0].statsum2, 41.0);
  EXPECT_EQ(m.eqrecs[0].statcount2, 3);

  // A difference beyond the limit enters as the limit squared, whatever its sign.
  PassModel b(1, 1, 3, 1);
  b.eqwork[0].actual = &actual;
  b.eqwork[0].pred = &pred;
  b.onrun = [&](int64_t, const double*) {
    actual = 1e160;
    pred = -1e160;
  };
  b.setdata({{0, 2.0, 1, 0, 1.0}});
  b.pass('s');
  EXPECT_EQ(b.eqwork[0].ssum[2], kLimit * kLimit * 2.0);
}

TEST(FitPassTest, LeverageAndHeteroscedasticityProducts) {
  // OLS with intercept and one regressor: columns [1, x, r].  The parameter
  // matrix holds (X'WX)^-1, so the leverage of observation t is
  // w_t x_t' (X'WX)^-1 x_t.
  const std::vector<double> xs = {-1.0, 0.5, 2.0, 3.5, -2.0};
  const std::vector<double> rs = {0.3, -0.1, 0.7, -0.4, 0.2};
  const std::vector<double> ws = {1.0, 2.0, 1.0, 0.5, 1.5};
  double s00 = 0, s01 = 0, s11 = 0;
  for (size_t t = 0; t < xs.size(); ++t) {
    s00 += ws[t];
    s01 += ws[t] * xs[t];
    s11 += ws[t] * xs[t] * xs[t];
  }
  const double det = s00 * s11 - s01 * s01;
  const double inv[3] = {s11 / det, -s01 / det, s00 / det};  // packed (0,0), (1,0), (1,1)

  for (int kind = 1; kind <= 4; ++kind) {
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    PassModel m(1, 1, 3, 1);
    m.method.hccme = kind;
    m.ctx.levcov = 1;
    m.ctx.robustflag = 1;
    m.ctx.problems[omb::kProbMain].nparms = 2;
    m.entries[0] = {{nullptr, nullptr, 0, 0}, {nullptr, nullptr, 1, 1}};
    m.eqrecs[0].entries = m.entries[0].data();
    m.eqrecs[0].nentries = 2;
    m.eqrecs[0].dfweight = 2.0;
    m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
    std::copy(inv, inv + 3, m.accpmat.begin());
    m.accs[0].refused = static_cast<int64_t>(xs.size());
    std::vector<double> robust(6, 0.0);
    m.ctx.robust = robust.data();
    std::vector<std::vector<double>> recs;
    for (size_t t = 0; t < xs.size(); ++t) recs.push_back({0, ws[t], 1.0, xs[t], rs[t]});
    m.setdata(recs);
    m.pass('l');

    // Oracle: the textbook sandwich meat, sum of w^2 a_t x x'.
    std::vector<double> meat(6, 0.0);
    const double n = static_cast<double>(xs.size());
    for (size_t t = 0; t < xs.size(); ++t) {
      const double x[2] = {1.0, xs[t]};
      const double h = ws[t] * (x[0] * x[0] * inv[0] + 2 * x[0] * x[1] * inv[1] + x[1] * x[1] * inv[2]);
      const double e2 = rs[t] * rs[t];
      const double a = kind == 1 ? e2 : kind == 2 ? e2 * n / (n - 2.0) : kind == 3 ? e2 / (1 - h) : e2 / ((1 - h) * (1 - h));
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j <= i; ++j) meat[pk(i, j)] += ws[t] * ws[t] * a * x[i] * x[j];
    }
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(robust[pk(i, j)], meat[pk(i, j)], 1e-12 * std::fabs(meat[pk(i, j)]));
    EXPECT_EQ(m.plots.load(), 5);
    EXPECT_EQ(m.plotwrites.load(), 5);
  }
}

TEST(FitPassTest, LeverageRoundingAndItsFailureTerm) {
  struct Case {
    const char* name;
    double pinv;   // the 1 x 1 parameter matrix; leverage = w x^2 p
    int kind;
    double leverage;
    double robust;  // w^2 a x^2
  };
  const double tiny = 1.110223024625157e-16;
  const Case cases[] = {
      {"1.00005 reported as 1", 1.00005, 3, 1.0, 4.0 / tiny},
      {"1.0002 kept", 1.0002, 1, 1.0002, 4.0},
      {"exactly 1 with kind 3 divides by the tiny gap", 1.0, 3, 1.0, 4.0 / tiny},
      {"above 1 with kind 3 abandons the products", 1.5, 3, 1.5, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel m(1, 1, 2, 1);  // columns [x, r]
    m.method.hccme = c.kind;
    m.ctx.levcov = 1;
    m.ctx.robustflag = 1;
    m.ctx.problems[omb::kProbMain].nparms = 1;
    m.entries[0] = {{nullptr, nullptr, 0, 0}};
    m.eqrecs[0].entries = m.entries[0].data();
    m.eqrecs[0].nentries = 1;
    m.accpmat[0] = c.pinv;
    std::vector<double> robust(3, 0.0);
    m.ctx.robust = robust.data();
    m.setdata({{0, 1.0, 1.0, 2.0}});
    m.pass('l');
    EXPECT_EQ(omb::fitpasssub(&m.subs[0])->eqs[0].leverage, c.leverage);
    EXPECT_DOUBLE_EQ(robust[0], c.robust);
  }
}

// ---------------------------------------------------------------------------
// GMM moment covariance
// ---------------------------------------------------------------------------
TEST(FitPassTest, KernelWeightsMatchTheirClosedForms) {
  struct Case {
    const char* name;
    int kernel;  // 0 Parzen, 1 Bartlett, 2 quadratic spectral, -1 none
    double lag, bandwidth, expected;
  };
  const double pi = 3.14159265358979323846;
  auto qs = [&](double x) {
    // The quadratic-spectral kernel as 3/z^2 (sin z / z - cos z), z = 6 pi x / 5.
    const double z = 6.0 * pi * x / 5.0;
    return 3.0 / (z * z) * (std::sin(z) / z - std::cos(z));
  };
  const Case cases[] = {
      {"Bartlett b=4 lag 2", 1, 2, 4, 0.5},
      {"Bartlett b=4 lag 4", 1, 4, 4, 0.0},
      {"Bartlett b=4 lag 5", 1, 5, 4, 0.0},
      {"Parzen b=4 lag 2", 0, 2, 4, 0.25},
      {"Parzen b=4 lag 1", 0, 1, 4, 1.0 - 6.0 / 16 + 6.0 / 64},
      {"Parzen b=4 lag 3", 0, 3, 4, 2.0 / 64},
      {"Parzen b=4 lag 4", 0, 4, 4, 0.0},
      {"QS b=3 lag 1", 2, 1, 3, qs(1.0 / 3)},
      {"QS b=2 lag 5", 2, 5, 2, qs(2.5)},
      {"QS b=10 lag 1", 2, 1, 10, qs(0.1)},
      {"no kernel", -1, 1, 4, 0.0},
      {"Bartlett, vanishing bandwidth", 1, 1, 1e-17, 0.0},
      {"Parzen, vanishing bandwidth", 0, 1, 0.0, 0.0},
      {"QS, vanishing bandwidth", 2, 1, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    omb::OmbMethodOptions mo{};
    if (c.kernel >= 0) mo.kernel[c.kernel] = 1;
    EXPECT_NEAR(omb::fitkernelweight(&mo, c.lag, c.bandwidth), c.expected, 1e-15);
  }
  // QS tends to 1 as x goes to 0 (its value at a tiny positive x).
  omb::OmbMethodOptions mo{};
  mo.kernel[2] = 1;
  EXPECT_NEAR(omb::fitkernelweight(&mo, 1, 1e4), 1.0, 1e-6);
}

TEST(FitPassTest, ProtectedProducts) {
  EXPECT_EQ(omb::fitprotectedprod(1e200, -1e200), -1.3407807929943e154);
  EXPECT_EQ(omb::fitprotectedprod(-1e200, -3.0), 1.3407807929943e154);
  EXPECT_EQ(omb::fitprotectedprod(kLimit, 0.5), 1.3407807929943e154);
  EXPECT_EQ(omb::fitprotectedprod(std::nextafter(kLimit, 0.0), 0.5), std::nextafter(kLimit, 0.0) * 0.5);
  EXPECT_EQ(omb::fitprotectedprod(3.0, -2.0), -6.0);
}

namespace {

// A GMM model: E equations, m instruments; columns [z..., r...].  Lag
// buffers for L lags (plus the 'V' slot) on every sub-task.
struct GmmModel {
  PassModel m;
  int32_t order, lags;
  std::vector<std::vector<double>> gm1, gm2, resblk, instblk;
  std::vector<std::vector<double*>> restab, insttab;
  GmmModel(uint32_t nsub, int32_t neq, int32_t ninst, int32_t nlags)
      : m(1, nsub, ninst + neq, neq, ninst), order(neq * ninst), lags(nlags) {
    m.ctx.methodcode = 1;
    m.ctx.gmmlags = nlags;
    const size_t slots = static_cast<size_t>(nlags) + 1;
    gm1.assign(nsub, std::vector<double>(2 * static_cast<size_t>(order)));
    gm2.assign(nsub, std::vector<double>(static_cast<size_t>(order) * (order + 1) / 2));
    resblk.assign(nsub, std::vector<double>(slots * neq));
    instblk.assign(nsub, std::vector<double>(slots * ninst));
    restab.assign(nsub, std::vector<double*>(slots));
    insttab.assign(nsub, std::vector<double*>(slots));
    for (uint32_t j = 0; j < nsub; ++j) {
      for (size_t l = 0; l < slots; ++l) {
        restab[j][l] = resblk[j].data() + l * neq;
        insttab[j][l] = instblk[j].data() + l * ninst;
      }
      m.subs[j].gmm1 = gm1[j].data();
      m.subs[j].gmm2 = gm2[j].data();
      m.subs[j].gmmlag1 = restab[j].data();
      m.subs[j].gmmlag2 = insttab[j].data();
    }
  }
  // The 'v' pass, the hand-over, the 'V' pass; V summed over the sub-tasks in order.
  std::vector<double> vmat() {
    int64_t n = 0;
    for (const Part& p : m.parts) n += p.count();
    m.accs[0].refused = n;
    m.pass('v');
    omb::fitvmathandover(&m.ctx, 0);
    m.pass('V');
    std::vector<double> v(gm2[0].size(), 0.0);
    for (auto& part : gm2)
      for (size_t i = 0; i < v.size(); ++i) v[i] += part[i];
    return v;
  }
};

}  // namespace

TEST(FitPassTest, MomentCovarianceByHand) {
  // One equation, two instruments, Bartlett with b = 2: lag 1 weighs 1/2, lag 2 nothing.
  GmmModel g(1, 1, 2, 2);
  g.m.method.kernel[1] = 1;
  g.m.method.bwfactor = 2.0;
  g.m.method.bwexponent = 0.0;
  const std::vector<std::vector<double>> obs = {{1.0, 2.0, 0.5}, {1.0, -1.0, 1.5}, {1.0, 3.0, -1.0}};
  const std::vector<double> ws = {1.0, 4.0, 1.0};
  std::vector<std::vector<double>> recs;
  for (size_t t = 0; t < obs.size(); ++t) recs.push_back({0, ws[t], obs[t][0], obs[t][1], obs[t][2]});
  g.m.setdata(recs);
  const auto v = g.vmat();
  EXPECT_EQ(g.m.accs[0].bandwidth, 2.0);

  // g_t = w_t r_t z_t (sqrt(w) on each factor).
  std::vector<std::array<double, 2>> gt;
  for (size_t t = 0; t < obs.size(); ++t) gt.push_back({ws[t] * obs[t][2] * obs[t][0], ws[t] * obs[t][2] * obs[t][1]});
  double expect[3] = {};
  for (size_t t = 0; t < gt.size(); ++t) {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j <= i; ++j) expect[pk(i, j)] += gt[t][i] * gt[t][j];
    if (t >= 1) {
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j <= i; ++j) expect[pk(i, j)] += 0.5 * (gt[t][i] * gt[t - 1][j] + gt[t - 1][i] * gt[t][j]);
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(v[i], expect[i]);
}

TEST(FitPassTest, MomentCovarianceDoesNotDependOnTheLayout) {
  std::mt19937 gen(21);
  std::uniform_int_distribution<int> iu(-5, 5);
  std::vector<std::vector<double>> recs;
  for (int t = 0; t < 24; ++t)
    recs.push_back({0, 1.0 + t % 2, 1.0, static_cast<double>(iu(gen)), static_cast<double>(iu(gen)),
                    static_cast<double>(iu(gen))});
  // Quadratic spectral weighs every lag, the last (lag L) included.
  for (int kernel : {0, 2}) {
    SCOPED_TRACE(kernel == 0 ? "Parzen" : "quadratic spectral");
    std::vector<double> reference;
    for (uint32_t nsub : {1u, 2u, 4u}) {
      SCOPED_TRACE(testing::Message() << nsub << " sub-tasks");
      GmmModel g(nsub, 2, 2, 3);  // columns [z0, z1, r0, r1]
      g.m.method.kernel[kernel] = 1;
      g.m.method.bwfactor = 3.0;
      g.m.method.bwexponent = 0.0;
      g.m.setdata(recs);
      const auto v = g.vmat();
      if (reference.empty()) reference = v;
      ASSERT_EQ(v.size(), reference.size());
      for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], reference[i], 1e-12 * (1.0 + std::fabs(reference[i])));
    }
  }
}

TEST(FitPassTest, ZeroWeightLeavesZeroLagBuffers) {
  GmmModel g(1, 1, 1, 1);
  g.m.method.kernel[1] = 1;
  g.m.method.bwfactor = 4.0;
  g.m.method.bwexponent = 0.0;
  // The second observation has weight 0 and is screened out before the
  // kernel, so the lag chain runs over the used observations only.
  g.m.setdata({{0, 1.0, 2.0, 1.0}, {0, 1.0, 3.0, 2.0}});
  omb::fitpassarrays(&g.m.ctx);
  g.m.subs[0].weight = 0.0;
  g.m.subs[0].vec[0] = 5.0;
  g.m.subs[0].vec[1] = 5.0;
  g.m.accs[0].bandwidth = 4.0;
  omb::fitvmatobs(&g.m.subs[0], 0);
  EXPECT_EQ(g.restab[0][0][0], 0.0);
  EXPECT_EQ(g.insttab[0][0][0], 0.0);
  EXPECT_EQ(g.gm2[0][0], 0.0);
  // The next observation's lag product with it adds nothing.
  g.m.subs[0].weight = 1.0;
  g.m.subs[0].vec[0] = 2.0;
  g.m.subs[0].vec[1] = 3.0;
  omb::fitvmatobs(&g.m.subs[0], 1);
  EXPECT_EQ(g.gm2[0][0], 36.0);
}

// ---------------------------------------------------------------------------
// Layout: a pass runs only the calling worker's block; a task with no
// observations runs nothing; a change of the key fields restarts the lead-in.
// ---------------------------------------------------------------------------
TEST(FitPassTest, PassRunsTheWorkersBlockOnly) {
  const auto recs = olsdata(40, 17, true);
  PassModel m(2, 2, 5, 1);  // two blocks of two sub-tasks, ten records per task
  m.setdata(recs);
  m.threadedpass('c', 1);
  ASSERT_EQ(omb::ombtesterror(&m.run), 0);
  EXPECT_EQ(m.accs[1].used, 20);
  EXPECT_EQ(m.accs[0].used, 0);
  double wy2 = 0.0;
  for (size_t i = 20; i < 40; ++i) wy2 += recs[i][1] * recs[i][6] * recs[i][6];
  EXPECT_EQ(m.blockres[1][0], wy2);
  EXPECT_EQ(m.accres[0], 0.0);
}

TEST(FitPassTest, EmptyTaskRunsNoObservation) {
  PassModel m(1, 2, 5, 1);
  int runs = 0;
  m.onrun = [&](int64_t k, const double*) {
    EXPECT_EQ(k, 0);
    ++runs;
  };
  m.setdata(olsdata(1, 2, true));
  m.pass('c');
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(m.cursors[1].used, 0);
  EXPECT_EQ(m.accs[0].used, 1);
}

TEST(FitPassTest, KeyChangeRestartsTheLeadIn) {
  struct Case {
    const char* name;
    bool keyed;
    int64_t used;
  };
  // Keys 1 1 1 2 2 2 with one lead-in observation: the first observation of
  // each key run only primes the lags.
  const Case cases[] = {{"with key fields", true, 4}, {"without key fields", false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel m(1, 1, 5, 1);
    m.run.leadin = 1;
    omb::OmbDataVar keyvar{};
    keyvar.offset = 16;  // the record's first column
    keyvar.width = 8;
    omb::OmbDataVar* keyvars[1] = {&keyvar};
    omb::OmbKeyList keys{};
    keys.count = 1;
    keys.vars = keyvars;
    if (c.keyed) m.desc.keys = &keys;
    auto recs = olsdata(6, 4, true);
    for (size_t i = 0; i < recs.size(); ++i) recs[i][2] = i < 3 ? 1.0 : 2.0;
    m.setdata(recs);
    m.pass('c');
    EXPECT_EQ(m.accs[0].used, c.used);
    EXPECT_EQ(omb::ombtesterror(&m.run), 0);
  }
}

TEST(FitPassTest, StatisticsModeMomentProducts) {
  // Columns [z0, z1, d, r]; one moment term on the derivative column.
  PassModel m(1, 1, 4, 1, 2);
  omb::fitpassarrays(&m.ctx);
  auto* pc = omb::fitpassctx(&m.ctx);
  int32_t pos[1] = {2}, eq[1] = {0}, block[1] = {1};
  double factor = 3.0;
  double* factors[1] = {&factor};
  std::vector<double> moments(4, 0.0);
  pc->gmmmoments = 1;
  pc->nterms = 1;
  pc->termpos = pos;
  pc->termeq = eq;
  pc->termblock = block;
  pc->termfactor = factors;
  pc->factorpos = 2;
  pc->momentarray = moments.data();
  pc->momentstride = 4;
  m.setdata({{0, 2.0, 1.0, 3.0, 5.0, 0.5}, {0, 1.0, -1.0, 2.0, 4.0, 0.25}});
  m.pass('s');
  // Block 1 starts at E x m = 2: f x d x w x z for each instrument.
  EXPECT_EQ(moments[0], 0.0);
  EXPECT_EQ(moments[1], 0.0);
  EXPECT_EQ(moments[2], 3.0 * (5.0 * 2.0 * 1.0 + 4.0 * 1.0 * -1.0));
  EXPECT_EQ(moments[3], 3.0 * (5.0 * 2.0 * 3.0 + 4.0 * 1.0 * 2.0));
}

TEST(FitPassTest, SecondStatisticsPassStartsFromZero) {
  PassModel m(1, 1, 3, 1);
  m.setdata({{0, 1.0, 1, 0, 2.0}, {0, 1.0, 1, 0, 3.0}});
  m.pass('s');
  m.pass('s');
  EXPECT_EQ(m.eqwork[0].scount, 2);
  EXPECT_EQ(m.eqwork[0].ssum[3], 13.0);
  // The equation record collects both passes: its clearing is the stage's.
  EXPECT_EQ(m.eqrecs[0].statcount, 4u);
}

// The likelihood modes' own screens: the objective of 'g', the variance-model
// values of 'p', the outer-product row of 'j'.
TEST(FitPassTest, LikelihoodModeScreens) {
  PassModel m(1, 1, 3, 1);
  omb::fitpassarrays(&m.ctx);
  omb::OmbSubTask* s = &m.subs[0];
  auto* ps = omb::fitpasssub(s);
  m.tasks[0].weight = 1.0;
  m.tasks[0].obscount = 12;
  m.colvecs[0] = {1.0, 2.0, 3.0};

  struct Case {
    const char* name;
    double objective;
    int32_t expected;
  };
  const Case gcases[] = {{"usable objective", 5.0, 0},
                         {"missing objective", missingvalue(), 1},
                         {"objective beyond the bound", -6e102, 1}};
  double objective = 0.0;
  ps->objective = &objective;
  m.tasks[0].passmode = 'g';
  for (const Case& c : gcases) {
    SCOPED_TRACE(c.name);
    objective = c.objective;
    EXPECT_EQ(omb::fitobsscreen(s), c.expected);
  }

  // 'p': a variance-model value of at least 1.3407807929943e154 is reported and rejects.
  omb::FitProblem& var = m.ctx.problems[omb::kProbVariance];
  var.ncols = 2;
  char name0[] = "H.Y";
  char name1[] = "D.H.Y";
  char* names[2] = {name0, name1};
  var.colnames = names;
  std::vector<double> varvals = {1.0, 2e154};
  std::vector<double*> varptrs = {&varvals[0], &varvals[1]};
  s->slots[omb::kProbVariance].colvec = varptrs.data();
  m.ctx.iters = 4;
  m.tasks[0].passmode = 'p';
  EXPECT_EQ(omb::fitobsscreen(s), 1);
  const auto msgs = m.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].number, omb::kFitMsgLikValue);
  EXPECT_EQ(msgs[0].level, omb::kZvLevelError);
  EXPECT_EQ(msgs[0].inserts.at(0), "12");
  EXPECT_EQ(msgs[0].inserts.at(1), "4");
  EXPECT_EQ(msgs[0].inserts.at(2), "D.H.Y");
  varvals[1] = missingvalue();
  EXPECT_EQ(omb::fitobsscreen(s), 1);
  EXPECT_EQ(m.messages().size(), 1u);

  // 'j': the outer-product list goes into its own row, bounded like any value.
  std::vector<double> outlist = {4.0, -5.0};
  std::vector<double*> outptrs = {&outlist[0], &outlist[1]};
  std::vector<double> outrow(2, 0.0);
  ps->outlist = outptrs.data();
  ps->outrow = outrow.data();
  omb::fitpassctx(&m.ctx)->outlen = 2;
  m.ctx.methodcode = 3;
  m.tasks[0].passmode = 'j';
  EXPECT_EQ(omb::fitobsscreen(s), 0);
  EXPECT_EQ(outrow, outlist);
  outlist[1] = kBound;
  EXPECT_EQ(omb::fitobsscreen(s), 1);
}

TEST(FitPassTest, MomentCovarianceWithPerEquationInstruments) {
  // Two equations; equation 0 uses instrument 1 only, equation 1 both.
  // Moments: r0 z1, r1 z0, r1 z1 (K = 3).  Bartlett b = 2: lag 1 weighs 1/2.
  GmmModel g(1, 2, 2, 1);
  int32_t inst0[1] = {1};
  int32_t inst1[2] = {0, 1};
  omb::FitProblem& full = g.m.ctx.problems[omb::kProbFull];
  g.m.eqrecs[0].ninst = 1;
  g.m.eqrecs[0].instpos = inst0;
  g.m.eqrecs[1].ninst = 2;
  g.m.eqrecs[1].instpos = inst1;
  full.eqrecs = g.m.eqrecs.data();
  full.totalinst = 3;
  int chain = 0;
  g.m.run.eqinstchain = &chain;
  ASSERT_EQ(omb::fitvmatorder(&g.m.ctx), 3);
  g.gm1.assign(1, std::vector<double>(6));
  g.gm2.assign(1, std::vector<double>(6));
  g.m.subs[0].gmm1 = g.gm1[0].data();
  g.m.subs[0].gmm2 = g.gm2[0].data();
  g.m.method.kernel[1] = 1;
  g.m.method.bwfactor = 2.0;
  g.m.method.bwexponent = 0.0;
  const std::vector<std::array<double, 4>> obs = {{1.0, 2.0, 0.5, -1.0}, {3.0, -1.0, 1.5, 2.0}, {2.0, 1.0, -1.0, 0.5}};
  std::vector<std::vector<double>> recs;
  for (const auto& o : obs) recs.push_back({0, 1.0, o[0], o[1], o[2], o[3]});
  g.m.setdata(recs);
  const auto v = g.vmat();
  std::vector<std::array<double, 3>> gt;
  for (const auto& o : obs) gt.push_back({o[2] * o[1], o[3] * o[0], o[3] * o[1]});
  std::vector<double> expect(6, 0.0);
  for (size_t t = 0; t < gt.size(); ++t) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        expect[pk(i, j)] += gt[t][i] * gt[t][j];
        if (t >= 1) expect[pk(i, j)] += 0.5 * (gt[t][i] * gt[t - 1][j] + gt[t - 1][i] * gt[t][j]);
      }
  }
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(v[i], expect[i]);
}

TEST(FitPassTest, GroupNumberAndKeyCopies) {
  PassModel m(1, 1, 3, 1);
  // Output writer with a group-number field at byte 8 and a key field at 4.
  omb::OmbDataDesc out{};
  omb::OmbByList by{};
  by.groupoff = 8;
  out.by = &by;
  out.nexttaskoff = 4;
  std::vector<uint8_t> outbuf(16, 0);
  omb::OmbObsCursor wc{};
  wc.desc = &out;
  wc.curbuf = outbuf.data();
  out.cursors = &wc;
  omb::fitobsgroupno(&m.model, &out, &wc);
  int64_t group = -1;
  std::memcpy(&group, outbuf.data() + 8, sizeof group);
  EXPECT_EQ(group, 0);  // the context's first group

  m.desc.nexttaskoff = 0;
  m.setdata({{0, 1.0, 1.0, 2.0, 3.0}});
  omb::ombcurrewind(&m.cursors[0]);
  const int32_t key = 0x12345678;
  std::memcpy(m.cursors[0].curbuf, &key, sizeof key);
  omb::fitobscopykey(&m.model, &m.cursors[0], &wc);
  int32_t copied = 0;
  std::memcpy(&copied, outbuf.data() + 4, sizeof copied);
  EXPECT_EQ(copied, key);
  // Without a key field on either side nothing is copied.
  out.nexttaskoff = -1;
  std::memset(outbuf.data() + 4, 0, 4);
  omb::fitobscopykey(&m.model, &m.cursors[0], &wc);
  std::memcpy(&copied, outbuf.data() + 4, sizeof copied);
  EXPECT_EQ(copied, 0);
}

// Pre-observations run the program npreobs times per draw before the first
// observation, each draw from its own saved state.
TEST(FitPassTest, PreObservationsRunPerDraw) {
  PassModel m(1, 1, 3, 1);
  m.method.ndraw = 1;
  m.method.npreobs = 2;
  m.ctx.ndraws = 2;
  std::vector<int32_t> draws;
  m.onrun = [&](int64_t, const double*) { draws.push_back(m.draw); };
  m.setdata({{0, 1.0, 1.0, 2.0, 3.0}});
  m.pass('c');
  // Two pre-observations for draw 0, two for draw 1, then the observation's two draws.
  EXPECT_EQ(draws, (std::vector<int32_t>{0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(m.accs[0].used, 1);
  EXPECT_EQ(m.tasks[0].execcount, 6u);
  EXPECT_EQ(omb::fitpasssub(&m.subs[0])->drawrestart, 0u);
}

// A likelihood mode that counts the observation missing keeps it out of the
// used count and the weight sum.  Here the likelihood kernel is the build's
// default, which reports itself, raises the error flag and counts every
// observation missing.
TEST(FitPassTest, LikelihoodMissingIsNeverAlsoUsed) {
  PassModel m(1, 1, 3, 1);
  m.setdata({{0, 1.0, 1.0, 2.0, 3.0}});
  m.pass('g');
  EXPECT_EQ(m.accs[0].used, 0);
  EXPECT_EQ(m.accs[0].missing, 1);
  EXPECT_EQ(m.accs[0].objective, 0.0);
  EXPECT_EQ(m.accres[0], 0.0);
  EXPECT_NE(omb::ombtesterror(&m.run), 0);
  EXPECT_EQ(m.count(omb::kFitMsgNotBuilt), 1);
}

// With per-equation instruments the products go to the equation's own
// instrument positions, from its first moment on.
TEST(FitPassTest, StatisticsModeMomentProductsPerEquation) {
  PassModel m(1, 1, 4, 1, 2);  // columns [z0, z1, d, r]
  omb::fitpassarrays(&m.ctx);
  auto* pc = omb::fitpassctx(&m.ctx);
  int32_t pos[1] = {2}, eq[1] = {0}, block[1] = {0};
  int32_t inst[1] = {1};
  m.eqrecs[0].ninst = 1;
  m.eqrecs[0].instpos = inst;
  m.eqrecs[0].instoffset = 1;
  m.ctx.problems[omb::kProbMain].totalinst = 2;
  int chain = 0;
  m.run.eqinstchain = &chain;
  std::vector<double> moments(4, 0.0);
  pc->gmmmoments = 1;
  pc->nterms = 1;
  pc->termpos = pos;
  pc->termeq = eq;
  pc->termblock = block;
  pc->factorpos = -1;
  pc->momentarray = moments.data();
  pc->momentstride = 4;
  m.setdata({{0, 2.0, 1.0, 3.0, 5.0, 0.5}});
  m.pass('s');
  EXPECT_EQ(moments, (std::vector<double>{0.0, 5.0 * 2.0 * 3.0, 0.0, 0.0}));
}

// With instruments the robust products have order instruments x equations,
// here 6 (21 packed doubles) against 15 for the cross-products: the whole
// copy is reduced.
TEST(FitPassTest, RobustReductionCoversInstrumentProducts) {
  PassModel m(1, 2, 5, 2, 3);  // columns [z0, z1, z2, r0, r1]
  m.method.hccme = 1.0;
  m.ctx.methodcode = 1;
  m.ctx.robustflag = 1;
  ASSERT_EQ(omb::fitrobustbytes(&m.ctx), 8 * 21);
  std::vector<double> robust(21, 0.0);
  m.ctx.robust = robust.data();
  omb::fitpassarrays(&m.ctx);
  for (int j = 0; j < 2; ++j) std::fill(omb::fitrobustcopy(&m.subs[j]), omb::fitrobustcopy(&m.subs[j]) + 21, 1.0);
  m.accs[0].passmode = 'l';
  omb::fitpassend(&m.ctx);
  EXPECT_EQ(robust, std::vector<double>(21, 2.0));
}

// ---------------------------------------------------------------------------
// The last safety net: a condition raised in an observation's computation and
// reported by nothing else is found in the sticky flags of the thread that
// raised it, at the end of the pass, and reported once for the run.
// ---------------------------------------------------------------------------
namespace {

// Raises one condition through arithmetic the compiler cannot fold.
void raisecondition(int which) {
  volatile double zero = 0.0, big = 1e308, one = 1.0;
  volatile double r = 0.0;
  if (which == FE_INVALID) r = zero / zero;
  if (which == FE_DIVBYZERO) r = one / zero;
  if (which == FE_OVERFLOW) r = big * big;
  (void)r;
}

}  // namespace

TEST(FitPassTest, FloatingPointConditionsOfAnyThreadAreReportedOncePerRun) {
  struct Case {
    const char* name;
    bool threaded;
    std::map<int64_t, int> raised;  // task -> condition raised at its first observation
    const char* condition;          // the one reported, or null
  };
  const Case cases[] = {
      {"nothing raised", true, {}, nullptr},
      {"invalid operation in a part thread's task", true, {{2, FE_INVALID}}, "invalid operation"},
      {"division by zero in the last task", true, {{3, FE_DIVBYZERO}}, "division by zero"},
      {"overflow with the tasks run inline", false, {{1, FE_OVERFLOW}}, "overflow"},
      {"the worst of two threads' conditions", true, {{0, FE_INVALID}, {3, FE_OVERFLOW}}, "overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassModel m(1, 4, 5, 1);
    m.setdata(olsdata(40, 3, true));
    ombhost::HostRun run;
    run.messages = static_cast<omb::ZvMessages*>(m.model.msgs);
    run.errorflag = reinterpret_cast<uint64_t*>(&m.errorflag);
    ombhost::HostRun* previous = ombhost::hostsetcurrentrun(&run);
    std::array<std::atomic<int>, 4> first{};
    m.onrun = [&](int64_t k, const double*) {
      const auto it = c.raised.find(k);
      if (it != c.raised.end() && first[size_t(k)]++ == 0) raisecondition(it->second);
    };
    // The calling thread's own record of earlier conditions is kept.
    std::feclearexcept(FE_ALL_EXCEPT);
    raisecondition(FE_DIVBYZERO);
    int64_t used = -1;
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& f : first) f = 0;
      if (c.threaded) m.threadedpass('c');
      else m.pass('c');
      if (pass == 0) used = m.accs[0].used;
    }
    EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
    EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_INVALID));
    std::feclearexcept(FE_ALL_EXCEPT);
    ombhost::hostsetcurrentrun(previous);

    EXPECT_EQ(used, 40) << "the pass that raised goes on to its end";
    const auto msgs = m.messages();
    int reports = 0;
    for (const auto& r : msgs) {
      if (r.number != omb::kZvFpCondition) continue;
      ++reports;
      ASSERT_EQ(r.inserts.size(), 2u);
      EXPECT_EQ(r.inserts[0], c.condition);
      EXPECT_EQ(r.inserts[1], "an observation pass");
    }
    EXPECT_EQ(reports, c.condition != nullptr ? 1 : 0) << "two passes, one report";
    EXPECT_EQ(omb::ombtesterror(&m.run) != 0, c.condition != nullptr);
  }
}
