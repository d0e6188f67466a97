// A host and a pool for the tests of the supernodal solver, and runs of its
// analysis with the options of the direct back end, released at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spsdirect.h"
#include "sparse_matrices.h"

namespace omb::test {

class SnfRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the library runs: every BLAS call on the thread that makes it.
    ombblasonthecaller();
    host_ = ombhost::hosttable();
    previous_ = ombhost();
    ombsethost(host_);
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(host_, kEmpty, nullptr, nullptr);
    ASSERT_NE(nullptr, pool_);
  }
  void TearDown() override {
    for (Run* r : runs_) {
      spsfactorfree(r->handle, &r->factor, &r->work);
      spssolverfree(&r->handle);
      delete r;
    }
    ombhost::hostresetoptions();
    zvrelease(pool_);
    ombsethost(previous_);
  }
  struct Run {
    Columns cols;
    SpsSolver* handle = nullptr;
    SnfFactor* factor = nullptr;
    SnfWork* work = nullptr;
    int32_t analysed = -1;
  };
  // The analysis with the options of the direct back end (weighted matching,
  // class 7, threshold 1e-12); `stop` sets the pivot-failure flag, a
  // positive `threads` the thread option.
  Run* analysecolumns(Columns cols, int32_t stop = 1, double threshold = 1e-12, int32_t threads = 0) {
    auto* r = new Run{std::move(cols)};
    runs_.push_back(r);
    int32_t status = 0;
    r->handle = spssolvernew(pool_, nullptr, &status);
    EXPECT_NE(nullptr, r->handle);
    if (threads > 0) spssetint(r->handle, 0, threads);
    spssetint(r->handle, 1, 7);
    spssetint(r->handle, 3, 1);
    spssetint(r->handle, 8, stop);
    spssetreal(r->handle, 13, threshold);
    r->analysed = spsanalyse(r->cols.n, r->cols.nnz(), r->cols.start.data(), r->cols.len.data(), r->cols.rows.data(),
                             r->cols.values.data(), r->handle, &r->factor, &r->work);
    return r;
  }
  Run* analyse(const Triplets& a, int32_t stop = 1, double threshold = 1e-12) {
    return analysecolumns(Columns(a), stop, threshold);
  }
  int32_t factor(Run* r) {
    return snffactor(r->cols.n, r->cols.start.data(), r->cols.len.data(), r->cols.rows.data(), r->cols.values.data(),
                     r->handle, r->factor, r->work);
  }
  ZvHost* host_ = nullptr;
  ZvHost* previous_ = nullptr;
  ZvPool* pool_ = nullptr;
  std::vector<Run*> runs_;
};

}  // namespace omb::test
