// The release of what a solve set-up takes outside the solve pool: the jobs'
// solver objects (each sparse LU keeps a pool of its own), the Jacobian
// pattern and the program's lists, from set-ups that ended at different
// points, and a second release that finds nothing left to free.
#include <gtest/gtest.h>

#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "hostrt.h"
#include "kelpix.h"
#include "omb_sim.h"
#include "sim/simint.h"
#include "sparse/solver/spssolver.h"
#include "zvprogram.h"

namespace {

struct SolveSetUp {
  omb::OmbModel model{};
  omb::OmbRunOptions run{};
  omb::SimSolveBlock block{};
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::ZvProgram* prog = nullptr;
  omb::ZvPool* progpool = nullptr;  // stands for the program's pool behind a derivative pattern
  std::vector<omb::ZvSymbol*> syms;
  SolveSetUp() {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    const uint64_t pdesc[3] = {};
    progpool = omb::zvnewpool(host, pdesc, nullptr, nullptr);
    prog = kelpix::kelpixcompile("x = 1; y = 2; z = 3;", 1, nullptr, nullptr);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.program = prog;
    model.solveblock = &block;
    block.jobpool = omb::ombpoolnew();
    for (omb::ZvSymbol* s = prog->next(prog, nullptr); s != nullptr; s = prog->next(prog, s)) syms.push_back(s);
  }
  ~SolveSetUp() {
    omb::ombpooldel(block.jobpool);
    kelpix::kelpixfree(prog);
    omb::zvrelease(progpool);
  }
  void fill(omb::ZvSymList* list, size_t n) {
    prog->initlist(prog, list, static_cast<int64_t>(n) + 1);
    for (size_t k = 0; k < n; ++k) prog->append(prog, list, syms[k]);
  }
  uint32_t* indexes(std::vector<uint32_t> values) {
    auto* a = static_cast<uint32_t*>(omb::zvpoolalloc(progpool, 4 * (values.size() + 1), omb::kZvZeroFill));
    for (size_t k = 0; k < values.size(); ++k) a[k] = values[k];
    return a;
  }
  // The 2 x 2 Jacobian pattern with entries (0,0), (0,1), (1,1), as the
  // program hands it out: its lists malloc'd, its arrays from its pool.
  void pattern() {
    omb::SimPattern& p = block.jacpattern;
    fill(&p.rows, 2);
    fill(&p.columns, 2);
    fill(&p.entries, 3);
    p.rowindex = indexes({0, 0, 1});
    p.colindex = indexes({0, 1, 1});
    p.rowcounts = indexes({2, 1});
    p.colcounts = indexes({1, 2});
    p.pool = progpool;
  }
  // `slots` job slots, the first `made` of them with a job, the first
  // `analysed` of those with a solver object of the given order that has
  // analysed the pattern (an order below the pattern's makes the analysis
  // fail after its pool is made).
  std::vector<omb::SpsLinSolver*> jobs(int32_t slots, int32_t made, int32_t analysed, int32_t order) {
    block.jobcount = slots;
    block.jobs = static_cast<omb::SimJobHead**>(
        omb::ombpoolalloc(block.jobpool, sizeof(omb::SimJobHead*) * static_cast<uint64_t>(slots), &model));
    std::vector<omb::SpsLinSolver*> solvers;
    for (int32_t j = 0; j < made; ++j) {
      auto* job = static_cast<omb::SimJob*>(omb::ombpoolalloc(block.jobpool, sizeof(omb::SimJob), &model));
      block.jobs[j] = job;
      if (j >= analysed) continue;
      // A null model chooses the sparse LU.
      omb::SpsLinSolver* solver = omb::spslinsolnew(nullptr, block.jobpool, order);
      const int32_t status = solver->analyse(solver, &block.jacpattern);
      EXPECT_EQ(status == 0, order == 2);
      EXPECT_NE(solver->backend, nullptr);
      job->linsolver = solver;
      solvers.push_back(solver);
    }
    return solvers;
  }
  void lists() {
    fill(&block.varlist, 2);
    fill(&block.eqlist, 2);
    fill(&block.eqlhs, 2);
    fill(&block.hlist, 1);
    fill(&block.runlistcopy, 3);
  }
  void expectreleased(const std::vector<omb::SpsLinSolver*>& solvers) {
    for (omb::SpsLinSolver* s : solvers) {
      EXPECT_EQ(s->backend, nullptr);
      EXPECT_EQ(s->values, nullptr);
    }
    for (int32_t j = 0; j < block.jobcount; ++j)
      if (block.jobs[j] != nullptr) { EXPECT_EQ(static_cast<omb::SimJob*>(block.jobs[j])->linsolver, nullptr); }
    for (const omb::ZvSymList* l : {&block.varlist, &block.eqlist, &block.eqlhs, &block.hlist, &block.runlistcopy,
                                    &block.jacpattern.rows, &block.jacpattern.columns, &block.jacpattern.entries}) {
      EXPECT_EQ(l->items, nullptr);
      EXPECT_EQ(l->count, 0u);
    }
    EXPECT_EQ(block.jacpattern.rowindex, nullptr);
    EXPECT_EQ(block.jacpattern.colcounts, nullptr);
    EXPECT_EQ(block.jacpattern.pool, nullptr);
  }
};

TEST(SimSetupRelease, SetUpsEndedAtEachPointAreGivenBackOnce) {
  struct Case {
    const char* name;
    bool pattern;
    int32_t slots, made, analysed, order;
    bool lists;
  };
  const Case cases[] = {
      {"a complete NEWTON set-up", true, 2, 2, 2, 2, true},
      {"stopped between the two job arrays", false, 3, 0, 0, 2, false},
      {"stopped after the lists, before the pattern", false, 1, 1, 0, 2, true},
      {"stopped at the second job's solver object", true, 2, 2, 1, 2, true},
      {"stopped when the analysis refused the pattern", true, 2, 2, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SolveSetUp s;
    if (c.pattern) s.pattern();
    const std::vector<omb::SpsLinSolver*> solvers = s.jobs(c.slots, c.made, c.analysed, c.order);
    if (c.lists) s.lists();
    omb::simsetuprelease(&s.model);
    s.expectreleased(solvers);
    // What was freed was cleared: the second release frees nothing twice.
    omb::simsetuprelease(&s.model);
    s.expectreleased(solvers);
  }
}

TEST(SimSetupRelease, NothingToReleaseWithoutABlockOrProgram) {
  SolveSetUp s;
  s.lists();
  s.model.program = nullptr;
  // Without the program its lists cannot go back; they are left as they are.
  omb::simsetuprelease(&s.model);
  EXPECT_NE(s.block.varlist.items, nullptr);
  s.model.program = s.prog;
  omb::simsetuprelease(&s.model);
  EXPECT_EQ(s.block.varlist.items, nullptr);
  s.model.solveblock = nullptr;
  omb::simsetuprelease(&s.model);
}

}  // namespace
