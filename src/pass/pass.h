// Observation passes: the per-task observation loop and program execution,
// the pass drivers with their fixed-order reduction, the observation screen
// and the accumulation kernel (cross-product modes, GMM moment covariance).
// The modes that the estimation stage keeps (statistics, leverage, plot,
// likelihood) and those of the random-effects inner step are reached through
// the hook tables of pass/passhooks.h.
//
// The thread context and sub-task records live in omb_thread.h; the state
// that only the passes use (weight sums, previous-pass missing counts, saved
// program states, draw sums, GMM hand-over buffers, per-equation lag
// statistics) lives in the side records of fitrecords.h, reached through the
// context's `passwork` word and made once per context by `fitpassarrays` (the
// per-thread set-up calls it after the work arrays; the first pass-begin
// otherwise).  The routines that the floors above call (the pass itself, the
// per-task loop and program execution, the accumulation callback, the
// evaluation services) are declared in pass/passcalls.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pass/passcalls.h"
#include "pass/fitrecords.h"
#include "frame/frame.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"

namespace omb {

// The sums and counts of a stage that an extra pass over the observations
// (the centred sums of squares, the first-stage regressions) would overwrite
// in the same accumulator: kept aside when made, put back by `restore`.
class FitKeptSums {
 public:
  FitKeptSums(const OmbThreadCtx* ctx, FitThreadAcc* acc)
      : acc_(acc),
        xpx_(static_cast<size_t>(ctx->cpsize / 8)),
        res_(static_cast<size_t>(ctx->ressize / 8)),
        current_(acc->xpxcurrent),
        swept_(acc->invdone),
        used_(acc->used),
        missing_(acc->missing),
        weights_(acc->weighttotal) {
    if (acc->xpx != nullptr && !xpx_.empty()) std::memcpy(xpx_.data(), acc->xpx, xpx_.size() * 8);
    if (acc->resxpx != nullptr && !res_.empty()) std::memcpy(res_.data(), acc->resxpx, res_.size() * 8);
  }
  void restore() {
    acc_->used = used_;
    acc_->missing = missing_;
    acc_->weighttotal = weights_;
    if (acc_->resxpx != nullptr && !res_.empty()) std::memcpy(acc_->resxpx, res_.data(), res_.size() * 8);
    if (acc_->xpx != nullptr && !xpx_.empty()) std::memcpy(acc_->xpx, xpx_.data(), xpx_.size() * 8);
    acc_->xpxcurrent = current_;
    acc_->invdone = swept_;
  }

 private:
  FitThreadAcc* acc_;
  std::vector<double> xpx_, res_;
  int32_t current_, swept_;
  int64_t used_, missing_;
  double weights_;
};

// ---------------------------------------------------------------------------
// Pass drivers and reduction
// ---------------------------------------------------------------------------

// The standard pass-begin, pass-end entries (OmbPassBeginFn / OmbPassEndFn)
// and the per-equation part of pass-end alone.  They run on the worker thread
// while no part thread of its block runs.
void fitpassbegin(void* ctx, FitObsCallback callback, int64_t mode);
void fitpassend(void* ctx);
void fitpassendeqs(OmbThreadCtx* ctx);

// Block sums on the part thread: the observation about to be accumulated
// (the cursor's current record) starts a new block when its block number
// differs from the one the live accumulators hold; fitblockflush moves the
// last block onto the stack at the end of the task.  Both do nothing outside
// a pass whose pass-begin listed accumulators.
// Both also keep the row's observation number in the sub-task's pass record
// (FitPassSub::obsnumber) for the callbacks that order their rows by it.
int64_t fitobsnumber(const OmbObsCursor* cursor);
int64_t fitobsblock(const OmbObsCursor* cursor);
void fitblockobs(OmbSubTask* sub, const OmbObsCursor* cursor);
// The same for an observation whose record has gone by, given the
// observation number that fitobsnumber read from it.
void fitblockobsat(OmbSubTask* sub, int64_t obs);
void fitblockflush(OmbSubTask* sub);
// The pass-end part of the block sums: finishes the tree over the nodes of
// sub-tasks [first, end) of worker w and leaves the total in the first
// sub-task's live accumulators and -0.0 (which adds exactly nothing) in the
// others'.
void fitblockcombine(OmbThreadCtx* ctx, int64_t w, int64_t first, int64_t end);

// Installs the three standard entries in the context (every method code but
// random effects).
void fitpassinstall(OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// Observation screen and accumulation kernel
// ---------------------------------------------------------------------------

// 0: accepted (observation row and weight set); 1: rejected (weight 0).
int32_t fitobsscreen(OmbSubTask* sub);
// Adds the rows the sub-task holds into its accumulators and empties the
// list (nothing when it holds none).
void fitrowsflush(OmbSubTask* sub);

// Cross-products of a block of nobs rows into packed lower triangle a:
// every row t, in order, adds scaled[t][r] x[t][j] to entry (r, j) for rows
// r in [rfrom, rto) and columns j < min(r + 1, cmax), skipping the row's
// entries of row r when scaled[t][r] is 0 -- the sums of one rank-1 update
// per row, to the bit.  Row t of x and of scaled starts at t ld; columns
// [0, max(rto, rfrom + 4)) of every row must be readable and finite (the
// screen's bounds keep every product finite).  fitxpblock tiles the
// entries in registers, with the widest vectors the processor has;
// fitxpblockbase with the baseline's; fitxprows is the row-at-a-time update
// both equal.
void fitxpblock(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                int32_t rto, int32_t cmax);
void fitxpblockbase(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom,
                    int32_t rto, int32_t cmax);
void fitxprows(double* a, const double* x, const double* scaled, int64_t ld, int32_t nobs, int32_t rfrom, int32_t rto,
               int32_t cmax);

// The problem a mode works on: random-effects covariance for 'm', the main
// problem for 'q', otherwise the context's current problem.
FitProblem* fitpassproblem(OmbThreadCtx* ctx, uint32_t mode);

// ---------------------------------------------------------------------------
// GMM moment covariance
// ---------------------------------------------------------------------------

// Kernel weight k(l / b) under the kernel bytes of the method options.
double fitkernelweight(const OmbMethodOptions* mo, double lag, double bandwidth);
// a x b, clamped to +-1.3407807929943e154 when |a| or |b| reaches 1.3407807929942597e152.
double fitprotectedprod(double a, double b);
// Mode 'v' (t: observations the sub-task used before this one in the pass)
// and mode 'V' (the lags that reach into the previous sub-task).
void fitvmatobs(OmbSubTask* sub, int64_t t);
void fitvmatedge(OmbSubTask* sub, int64_t t);
// Weighted lag-l products of the current moment vector with the buffers of
// lag l: shared instruments, and per-equation instruments.
void fitvmatlag(OmbSubTask* sub, double* const* res, double* const* inst, int32_t lag);
void fitvmatlagx(OmbSubTask* sub, double* const* res, double* const* inst, int32_t lag);
// Hands the lag buffers of each sub-task of block w over to the next one
// (after the 'v' pass, before the 'V' pass): each sub-task but the block's
// first gets its predecessor's buffers and their fill, min(L, its used count).
void fitvmathandover(OmbThreadCtx* ctx, int64_t block);
// Moment order K of the context's full problem.
int32_t fitvmatorder(const OmbThreadCtx* ctx);

}  // namespace omb
