// Optimizer records and set-up: constraint records, second-derivative
// structures, capacities and work storage.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "opt/opt.h"

namespace omb {
namespace {

// Owns the pool for one test scope, so it is deleted even when a failed ASSERT returns early. The
// optimizer records are created from this pool and the tests do not release them separately.
struct PoolGuard {
  OptPool* pool = optpoolnew();
  ~PoolGuard() { optpooldel(pool); }
};

// Fill callback that records what it was asked for and hands out addresses
// into its own storage: value at 0, coefficients at 10+i, entries at 20+k.
struct Slots {
  // The ranges stay apart only while coefficient indices are below 10 and entry indices below 44.
  double cells[64] = {};
  std::vector<int> asked;
  static void fill(void* ctx, int32_t kind, int32_t index, double** out) {
    auto* s = static_cast<Slots*>(ctx);
    s->asked.push_back(kind * 100 + index);
    *out = &s->cells[kind == 0 ? 0 : (kind == 1 ? 10 + index : 20 + index)];
  }
};

// Checks the sizes derived from n parameters, e equalities and q inequalities. The matrix is a
// packed triangle of order n + e + q + 1: for 3, 2, 1 that is order 7, 28 doubles, 224 bytes; for
// 4, 0, 0 it is order 5, 15 doubles, 120 bytes.
TEST(Setup, WorkStorageFollowsTheCounts) {
  struct Case {
    const char* name;
    int32_t n, e, q;
    int32_t matbytes;
  };
  const Case cases[] = {
      {"three parameters, three records", 3, 2, 1, (3 + 3 + 1) * (3 + 3 + 2) / 2 * 8},
      {"no records", 4, 0, 0, (4 + 1) * (4 + 2) / 2 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolGuard pg;
    OptCore* core = optbicreate(pg.pool, c.n, c.e, c.q);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->matbytes, c.matbytes);
    // The equality-type list has room for e + q records, not just e, while the inequality list
    // holds q.
    EXPECT_EQ(core->eqcap, c.e + c.q);
    EXPECT_EQ(core->ineqcap, c.q);
    EXPECT_EQ(core->maxiter, 100);
    EXPECT_EQ(core->maxsubit, 20);
    EXPECT_EQ(core->feastol, 1e-10);
    EXPECT_EQ(core->dropfrac, 0.1);
    EXPECT_EQ(std::memcmp(core->dbglabel, "        ", 8), 0);
    EXPECT_EQ(core->ls.lsstep, 1.0);
    EXPECT_EQ(core->ls.lscontext, core);
    EXPECT_EQ(core->ls.lsgrad, core->grad);
    // In the first case max(4, 4) + 3 = 7, in the second max(1, 5) + 0 = 5.
    EXPECT_EQ(core->pinvws->capacity, std::max(c.e + c.q + 1, c.n + 1) + c.e + c.q);
    // Without any records the row arrays are not allocated and stay null, so parmflags may be
    // indexed only under this condition.
    const bool rows = c.e + c.q > 0;
    EXPECT_EQ(core->act->rowstat != nullptr, rows);
    EXPECT_EQ(core->parmflags != nullptr, rows);
    if (rows) {
      for (int i = 0; i < c.n; ++i) EXPECT_EQ(core->parmflags[i], i);
    }
    // Fields set-up leaves alone start empty.
    EXPECT_EQ(core->lsmethod, 0);
    EXPECT_EQ(core->stepflag, 0);
    EXPECT_EQ(core->fdwork, nullptr);
    EXPECT_EQ(core->matbackup, nullptr);
    EXPECT_EQ(core->convfn, nullptr);
  }
}

// The third argument selects the list: 1 for inequalities, 0 for equalities. A return of 0 means
// stored, 1 means that list is full.
TEST(Setup, RecordsGoToTheirListsUntilFull) {
  PoolGuard pg;
  OptCore* core = optbicreate(pg.pool, 2, 1, 1);
  Slots slots;
  const int32_t terms[2] = {0, 1};
  EXPECT_EQ(optbiaddcon(terms, 2, 1, nullptr, nullptr, 0, "ineq", nullptr, core, Slots::fill, &slots), 0);
  // A second inequality is refused although the equality-type list is still empty; records do not
  // spill from one list to the other.
  EXPECT_EQ(optbiaddcon(terms, 2, 1, nullptr, nullptr, 0, "full", nullptr, core, Slots::fill, &slots), 1);
  EXPECT_EQ(optbiaddcon(terms, 1, 0, nullptr, nullptr, 0, "eq", nullptr, core, Slots::fill, &slots), 0);
  // e + q = 2 equality-type slots: the second equality still has room.
  EXPECT_EQ(optbiaddcon(terms, 1, 0, nullptr, nullptr, 0, "eq2", nullptr, core, Slots::fill, &slots), 0);
  EXPECT_EQ(optbiaddcon(terms, 1, 0, nullptr, nullptr, 0, "eq3", nullptr, core, Slots::fill, &slots), 1);
  // Refused records leave the counts unchanged, and the accepted ones keep their order of arrival.
  EXPECT_EQ(core->act->nineq, 1);
  EXPECT_EQ(core->act->neq, 2);
  EXPECT_STREQ(core->ineqlist[0]->label, "ineq");
  EXPECT_STREQ(core->eqlist[1]->label, "eq2");
  // The record keeps the addresses the callback handed out, not copies of values: coefficient 1 is
  // cell 10 + 1 = 11.
  EXPECT_EQ(core->ineqlist[0]->valueptr, &slots.cells[0]);
  EXPECT_EQ(core->ineqlist[0]->coefs[1], &slots.cells[11]);
  // The status is the character '0', not a zero byte.
  EXPECT_EQ(core->ineqlist[0]->status, '0');
}

// Parameter p owns positions start[p] up to, but not including, start[p + 1] of the partner and
// values arrays.
TEST(Setup, SecondDerivativesAreCompressedByParameterInReverseListOrder) {
  PoolGuard pg;
  OptCore* core = optbicreate(pg.pool, 3, 1, 0);
  Slots slots;
  const int32_t terms[3] = {0, 1, 2};
  // Entries (parameter, partner): (1,0) (0,0) (1,1) (2,1) (1,2).
  const int32_t entryparm[5] = {1, 0, 1, 2, 1};
  const int32_t partner[5] = {0, 0, 1, 1, 2};
  ASSERT_EQ(optbiaddcon(terms, 3, 0, partner, entryparm, 5, "curved", nullptr, core, Slots::fill, &slots), 0);
  const OptConHess* hs = core->eqlist[0]->second;
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(core->act->nsecond, 1);
  EXPECT_EQ(hs->count, 5u);
  // One more element than there are parameters. The parameters own 1, 3 and 1 entries, so the
  // running sums are 0, 1, 4, 5.
  const std::vector<int32_t> start(hs->start, hs->start + 4);
  EXPECT_EQ(start, (std::vector<int32_t>{0, 1, 4, 5}));
  // Parameter 1 lists entries 4, 2, 0 (reverse order): partners 2, 1, 0.
  const std::vector<int32_t> partners(hs->partner, hs->partner + 5);
  EXPECT_EQ(partners, (std::vector<int32_t>{0, 2, 1, 0, 1}));
  // Values follow the same reordering as partners but keep their original entry number: position 1
  // holds entry 4 (cell 24), position 3 entry 0 (cell 20), position 4 entry 3 (cell 23).
  EXPECT_EQ(hs->values[1], &slots.cells[24]);
  EXPECT_EQ(hs->values[3], &slots.cells[20]);
  EXPECT_EQ(hs->values[4], &slots.cells[23]);
}

}  // namespace
}  // namespace omb

#include "omb_options.h"

namespace omb {
namespace {

// Checks how the method and run options reach the core, including the values that replace a zero.
TEST(Setup, SettingsComeFromTheOptionRecords) {
  struct Case {
    const char* name;
    // The option limits are 16-bit and the core's are 32-bit, so -1 must arrive as -1 and not as
    // 65535.
    int16_t maxiter;
    int16_t maxsubit;
    double boundmargin;
    int32_t wantmaxiter;
    int32_t wantmaxsubit;
    // The line search takes the sub-iteration option as given: a 0 stays 0 here, while the core's
    // own limit becomes 20.
    int32_t wanttrials;
    double wantmargin;
  };
  const Case cases[] = {
      {"limits given", 50, 7, 0.25, 50, 7, 7, 0.25},
      {"iteration limit 0 stays 0, no sub-iteration limit", 0, 0, 0.0, 0, 20, 0, 1e-8},
      {"negative limit sign-extended", -1, 5, 1e-3, -1, 5, 5, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolGuard pg;
    // Built anew for each case because opening the core can write to the method options.
    OmbMethodOptions method{};
    OmbRunOptions run{};
    method.optmethod = 'G';
    method.itprint = 1;
    method.itdetail = 1;
    method.itall = 1;
    method.convcrit = 1e-7;
    method.maxiter = c.maxiter;
    method.maxsubit = c.maxsubit;
    method.boundmargin = c.boundmargin;
    run.singulartol = 1e-9;
    run.trace = 1;
    // Only the address matters: the core must hand back this same pointer.
    int problem = 0;
    OptCore* core = optbiopencore(pg.pool, 3, 1, 1, &method, &run, &problem, 0.5);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->method, 'G');
    EXPECT_EQ(core->itprint, 3);
    EXPECT_EQ(core->itdetail, 1);
    EXPECT_EQ(core->convcrit, 1e-7);
    // One option feeds two places, the core and its pseudo-inverse workspace.
    EXPECT_EQ(core->pinvtol, 1e-9);
    EXPECT_EQ(core->pinvws->tol, 1e-9);
    EXPECT_EQ(core->objfloor, 0.5);
    EXPECT_EQ(core->problem, &problem);
    EXPECT_EQ(core->trace, 1u);
    EXPECT_EQ(core->maxiter, c.wantmaxiter);
    EXPECT_EQ(core->maxsubit, c.wantmaxsubit);
    EXPECT_EQ(core->ls.lsmaxtrials, c.wanttrials);
    // Read from the options record, not the core: a margin of 0 is replaced there by 1e-8, while
    // 0.25 and 1e-3 are left as they were.
    EXPECT_EQ(method.boundmargin, c.wantmargin);
  }
}

}  // namespace
}  // namespace omb
