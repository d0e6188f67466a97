// Residual store and its UTILITY files, through the host's temporary-name
// and file services.
#include <cmath>

#include "pass/pass.h"
#include "fixture.h"

namespace fsttest {
namespace {

template <class Fn>
Fn residstoreword(void* object, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(object) + 8 * k, 8);
  return reinterpret_cast<Fn>(w);
}
using ResidstoreReadFn = uint32_t (*)(void* file, void** buffer, uint32_t* bytes, uint32_t* got, uint64_t, const void* ctl);
using ResidstoreSeekFn = uint32_t (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);
using WriteFn = uint32_t (*)(void* file, const void* buffer, int64_t bytes, uint32_t count, uint64_t, const void*);

// Every record of a file, p2 doubles each.
std::vector<std::vector<double>> records(void* file, int p2) {
  int64_t pos = 0;
  EXPECT_EQ(residstoreword<ResidstoreSeekFn>(file, 20)(file, &pos, 1, 0), 0u);
  std::vector<std::vector<double>> out;
  const uint8_t control[32] = {};
  for (;;) {
    std::vector<double> rec(static_cast<size_t>(p2));
    void* buf = rec.data();
    uint32_t bytes = static_cast<uint32_t>(8 * p2), got = 0;
    if (residstoreword<ResidstoreReadFn>(file, 16)(file, &buf, &bytes, &got, 0, control) != 0) break;
    out.push_back(rec);
  }
  return out;
}

struct ResidstoreServices {
  omb::ZvUtilService* hamo = nullptr;
  omb::ZvFileService* jirt = nullptr;
  ResidstoreServices() {
    hamo = omb::zvloadservice<omb::ZvUtilService>(ombhost::hosttable(), u"zvhamo", 6);
    jirt = omb::zvloadservice<omb::ZvFileService>(ombhost::hosttable(), u"zvjirt", 6);
  }
  ~ResidstoreServices() {
    if (hamo != nullptr) hamo->release(hamo);
    if (jirt != nullptr) jirt->release(jirt);
  }
};

struct StoreFixture {
  StatModel m;
  ResidstoreServices svc;
  omb::FstNormWork work{};
  StoreFixture(int32_t nstores, int32_t p) {
    work.nstores = nstores;
    work.p = p;
    work.namesvc = svc.hamo;
    work.filesvc = svc.jirt;
  }
  ~StoreFixture() { omb::fstnormclose(&work); }
};

TEST(FstResidStore, OneEquationRecordsAndZeroWeight) {
  StoreFixture f(1, 1);
  ASSERT_NE(f.svc.hamo, nullptr);
  ASSERT_EQ(omb::fstnormopen(&f.work), 0);
  EXPECT_EQ(f.work.blocksize, 505);
  omb::FstResidStore& s = f.work.stores[0];
  const double e1[1] = {3.0}, e2[1] = {5.0};
  ASSERT_EQ(omb::fstresidstore(&s, e1, 4.0, 7), 0);
  ASSERT_EQ(omb::fstresidstore(&s, e2, 0.0, 9), 0);
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.wtotal, 4.0);
  // A store record: the residuals, the weight and the observation number.
  const auto recs = records(s.file, 3);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (std::vector<double>{3.0, 4.0, 7.0}));
  EXPECT_EQ(recs[1], (std::vector<double>{5.0, 0.0, 9.0}));
  // Merged: sqrt(w) e twice; the sums of sqrt(w) e and of w e e'.
  omb::fstnormmerge(&f.work);
  EXPECT_EQ(f.work.nobs, 2);
  EXPECT_EQ(f.work.wtotal, 4.0);
  EXPECT_EQ(f.work.means[0], 6.0);  // sqrt(4) * 3 + 0
  EXPECT_EQ(f.work.cov[0], 36.0);   // 4 * 3 * 3; the zero weight adds nothing
  const auto merged = records(f.work.merged, 2);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (std::vector<double>{6.0, 6.0}));
  EXPECT_EQ(merged[1], (std::vector<double>{0.0, 0.0}));
}

// The merged file is in observation order whatever the stores the rows went
// to: whole runs of rows per store (blocks dealt to the sub-tasks) or rows
// dealt in turn; rows without a number (0) come first, the lower store first.
TEST(FstResidStore, MergeFollowsTheObservationNumbers) {
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> stores;  // the numbers of each store's rows, in order
    std::vector<int64_t> order;                // the merged rows' numbers
  };
  const Case cases[] = {
      {"runs", {{5, 6, 7}, {1, 2, 3, 4}, {}}, {1, 2, 3, 4, 5, 6, 7}},
      {"in turn", {{1, 4, 7}, {2, 5}, {3, 6}}, {1, 2, 3, 4, 5, 6, 7}},
      {"gaps and no numbers", {{0, 9, 30}, {0, 10}, {2}}, {0, 0, 2, 9, 10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(3, 2);
    ASSERT_EQ(omb::fstnormopen(&f.work), 0);
    size_t total = 0;
    for (int s = 0; s < 3; ++s)
      for (int64_t obs : c.stores[s]) {
        // e = (store, number): the merged record tells where it came from
        const double e[2] = {static_cast<double>(s), static_cast<double>(obs)};
        ASSERT_EQ(omb::fstresidstore(&f.work.stores[s], e, 1.0, obs), 0);
        ++total;
      }
    omb::fstnormmerge(&f.work);
    EXPECT_EQ(f.work.nobs, static_cast<int32_t>(total));
    EXPECT_EQ(f.work.mergefailed, 0);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(f.work.stores[s].file, nullptr);
    const auto recs = records(f.work.merged, 4);
    ASSERT_EQ(recs.size(), c.order.size());
    for (size_t r = 0; r < recs.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(recs[r][1], static_cast<double>(c.order[r]));
      EXPECT_EQ(recs[r][3], static_cast<double>(c.order[r]));
      if (r > 0 && c.order[r] == c.order[r - 1]) { EXPECT_LT(recs[r - 1][0], recs[r][0]); }
    }
  }
}

// A temporary-name service that cannot give a name.
omb::ZvStatus nonames(omb::ZvUtilService*, uint64_t, uint64_t, uint64_t, char16_t*, uint32_t*, uint64_t) {
  return 0x803fc002u;
}

TEST(FstResidStore, FailingNameServiceFailsTheOpen) {
  StoreFixture f(2, 1);
  omb::ZvUtilService broken{};
  broken.tempname = &nonames;
  f.work.namesvc = &broken;
  EXPECT_EQ(omb::fstnormopen(&f.work), 1);
  const double e[1] = {1.0};
  EXPECT_EQ(omb::fstresidstore(nullptr, e, 1.0, 1), 1);

  // The stage reset reports it and raises the error flag.
  StatModel m;
  ProblemSpec sp;
  sp.neqs = 1;
  m.problem(omb::kProbMain, sp);
  omb::fstbindparmlist(&m.ctx, &m.ctx.problems[omb::kProbMain], omb::kProbMain);
  m.ctx.startpending = 1;
  m.method.normal = 1;
  m.instance.zvhamo = &broken;
  m.instance.zvjirt = f.svc.jirt;
  omb::fststagereset(&m.ctx);
  EXPECT_EQ(m.count(omb::kFstMsgNormOpen), 1);
  EXPECT_NE(m.errorflag, 0);
  omb::fstnormclose(static_cast<omb::FstNormWork*>(m.ctx.normwork));
}

TEST(FstResidStore, StageResetBuildsOneStorePerSubTaskAndClosesTheLast) {
  ResidstoreServices svc;
  const int64_t before = ombhost::hostlivetempnames();
  {
    StatModel m(3);
    ProblemSpec sp;
    sp.neqs = 2;
    m.problem(omb::kProbMain, sp);
    omb::fstbindparmlist(&m.ctx, &m.ctx.problems[omb::kProbMain], omb::kProbMain);
    m.ctx.startpending = 1;
    m.method.normal = 1;
    m.instance.zvhamo = svc.hamo;
    m.instance.zvjirt = svc.jirt;
    omb::FitPassSub pass[3] = {};
    omb::FitPassCtx passctx{};
    passctx.subs = pass;
    m.ctx.passwork = &passctx;
    omb::fststagereset(&m.ctx);
    auto* work = static_cast<omb::FstNormWork*>(m.ctx.normwork);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(m.errorflag, 0);
    EXPECT_EQ(work->nstores, 3);
    EXPECT_EQ(work->p, 2);
    for (int s = 0; s < 3; ++s) {
      EXPECT_NE(work->stores[s].file, nullptr);
      // Each sub-task's kernel writes to its own store.
      EXPECT_EQ(pass[s].residstore, &work->stores[s]);
    }
    const double e[2] = {1.0, 2.0};
    EXPECT_EQ(omb::fstresidstore(pass[1].residstore, e, 1.0, 1), 0);
    EXPECT_EQ(work->stores[1].count, 1);
    EXPECT_NE(work->merged, nullptr);
    // The next stage starts from a new workspace.
    omb::fststagereset(&m.ctx);
    EXPECT_EQ(work->stores[0].count, 0);
    EXPECT_EQ(m.errorflag, 0);
    // A quiet stage keeps no residuals.
    m.ctx.noprint = 1;
    void* stores = work->stores;
    omb::fststagereset(&m.ctx);
    EXPECT_EQ(work->stores, stores);
    omb::fstnormclose(work);
    EXPECT_EQ(work->merged, nullptr);
  }
  // The temporary files go with the service that named them.
  EXPECT_GT(ombhost::hostlivetempnames(), before);
  svc.hamo->release(svc.hamo);
  svc.hamo = nullptr;
  EXPECT_EQ(ombhost::hostlivetempnames(), before);
}

TEST(FstOpenUtility, WritesAndReadsBack) {
  StatModel m;
  ResidstoreServices svc;
  EXPECT_EQ(omb::fstopenutility(&m.model), nullptr);  // no services
  m.instance.zvhamo = svc.hamo;
  m.instance.zvjirt = svc.jirt;
  void* file = omb::fstopenutility(&m.model);
  ASSERT_NE(file, nullptr);
  const double v[2] = {1.25, -2.5};
  const uint8_t control[32] = {};
  ASSERT_EQ(residstoreword<WriteFn>(file, 17)(file, v, sizeof(v), 0, 0, control), 0u);
  const auto recs = records(file, 2);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (std::vector<double>{1.25, -2.5}));
  residstoreword<uint32_t (*)(void*)>(file, 2)(file);
}

}  // namespace
}  // namespace fsttest
