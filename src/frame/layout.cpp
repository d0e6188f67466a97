// Task layout: how many thread contexts, blocks and sub-tasks (estimation) or
// job groups and jobs (solving) a run uses, and the index arithmetic between
// tasks, contexts, blocks, sub-tasks and jobs.  Each level gets a share of the
// worker count P; its count is P raised to its share of the total, rounded up.
#include <cmath>
#include <cstdarg>

#include "frame/model.h"
#include "frame/modelsvc.h"
#include "omb_options.h"

namespace omb {
namespace {

// Keeps the division in levelof defined when every share is 0: the exponent is then 0 / 1e-8 = 0,
// and any P to the power 0 is 1.
constexpr double kMinShareTotal = 1e-8;
constexpr uint32_t kNoteSolveTasks = 0x863fcb75;
constexpr uint32_t kNoteFitTasks = 0x863fcb76;

// A missing run mode counts as solving, and so does any value other than 1.
bool estimating(const OmbModel* model) {
  const uint32_t* mode = model->runopts->runmode;
  return mode != nullptr && *mode == 1;
}

double workers(const OmbModel* model) { return static_cast<double>(model->runopts->workers); }

// ceil(P^(share / total)), total floored at 1e-8; all shares 0 give 1.
uint32_t levelof(double p, double share, double total) {
  if (total < kMinShareTotal) total = kMinShareTotal;
  // Rounding up means the product of the levels can exceed P: with P = 8 and two equal shares,
  // each level gets ceil(2.83) = 3, which makes 9 tasks. A level that holds the whole total gets
  // exactly P.
  return static_cast<uint32_t>(std::ceil(std::pow(p, share / total)));
}

// An override v >= 1 sets the share to v - 1; smaller values leave it.
void applyoverride(double v, double* share) {
  // The offset of 1 lets an override ask for a zero share: 1 gives 0 and so a single unit, 1.5
  // gives 0.5, while 0 means no override.
  if (v >= 1.0) *share = v - 1.0;
}

// The counts record has no tag. Its type follows the run mode, and this cast checks nothing, so
// callers must already know that the run is solving.
const OmbSolveCounts* solvecounts(const OmbModel* model) {
  return static_cast<const OmbSolveCounts*>(model->layout->counts);
}
const OmbFitCounts* fitcounts(const OmbModel* model) {
  return static_cast<const OmbFitCounts*>(model->layout->counts);
}

// Note of the number of tasks the layout makes.
void layoutnote(OmbModel* model, uint32_t number, int64_t ntasks) {
  ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelNote, number, static_cast<int32_t>(ntasks));
}

}  // namespace

// ---- counts read back from the stored layout (null counts record: one each)

uint32_t ombcount0(const OmbModel* model) {
  const OmbSolveCounts* c = solvecounts(model);
  return c != nullptr ? c->count0 : 1;
}
uint32_t ombcount1(const OmbModel* model) {
  const OmbSolveCounts* c = solvecounts(model);
  return c != nullptr ? c->count1 : 1;
}
uint32_t omblevel0(const OmbModel* model) {
  const OmbFitCounts* c = fitcounts(model);
  return c != nullptr ? c->l0 : 1;
}
uint32_t omblevel1(const OmbModel* model) {
  const OmbFitCounts* c = fitcounts(model);
  return c != nullptr ? c->l1 : 1;
}
uint32_t omblevel2n(const OmbModel* model) {
  // The mode test keeps a solving run from reading its smaller record as fit counts; omblevel0 and
  // omblevel1 leave that test to their callers.
  if (!estimating(model)) return 1;
  const OmbFitCounts* c = fitcounts(model);
  return c != nullptr ? c->l2 : 1;
}

// Computes shares, counts and schemes without changing the model; ombtasklayout stores the result.
OmbLayoutChoice ombchooselayout(const OmbModel* model) {
  const OmbTaskLayout* layout = model->layout;
  const OmbRunOptions* r = model->runopts;
  const double p = workers(model);
  OmbLayoutChoice choice{};
  if (!estimating(model)) {
    double s0 = 0.5, s1 = 0.5;
    // A level with a single item gains nothing from workers, so its share drops to 0 and the other
    // level receives all of P.
    if (layout->outer == 1) {
      s0 = 0.0;
      if (layout->inner == 1) s1 = 0.0;
    }
    // There are enough outer items to occupy every worker, so the groups take all of P and each
    // has one job.
    if (layout->outer >= r->workers) {
      s0 = 1.0;
      s1 = 0.0;
    }
    // Overrides come last and replace the shares derived from the sizes. With P = 16, overrides
    // 1.25 and 1.75 give shares 0.25 and 0.75, hence 2 groups of 8 jobs.
    applyoverride(r->share0override, &s0);
    applyoverride(r->solveshare1override, &s1);
    const double total = s0 + s1;
    choice.share[0] = s0;
    choice.share[1] = s1;
    choice.count[0] = levelof(p, s0, total);
    choice.count[1] = levelof(p, s1, total);
    choice.count[2] = 1;
    choice.scheme1 = 2;
    choice.scheme2 = 0;
    choice.ntasks = int64_t{choice.count[0]} * choice.count[1];
    return choice;
  }

  const OmbMethodOptions* o = model->methodopts;
  const bool gmm = o->methods[kMethodGmm] != 0 || o->methods[kMethodItgmm] != 0;
  // By default the sub-tasks take all of P. More than 10 outer items add an equal share for
  // contexts, so P = 16 becomes 4 contexts with 4 sub-tasks each.
  double s[3] = {0.0, 0.0, 1.0};
  if (layout->outer > 10) s[0] = 1.0;
  if (o->layoutshare1 != 0 && o->optimizer == kOptVexo) s[1] = 1.0;
  const bool forced = layout->forced != 0 || layout->forcedbyte != 0 || gmm;
  if (forced) s[0] = s[1] = s[2] = 0.0;
  // Tested after the forced case, so an ordered layout gets its sub-task share back. As the only
  // share, 0.8 still yields P sub-tasks; its size matters only once an override gives another
  // level a share.
  if (layout->ordered != 0) {
    s[0] = 0.0;
    s[1] = 0.0;
    s[2] = 0.8;
    choice.scheme1 = 4;
    choice.scheme2 = 3;
  } else {
    choice.scheme1 = gmm ? 5 : 3;
    choice.scheme2 = 1;
  }
  applyoverride(r->share0override, &s[0]);
  applyoverride(r->estshare1override, &s[1]);
  // A forced layout ignores the sub-task override, but the two overrides above still apply to it.
  if (!forced) applyoverride(r->estshare2override, &s[2]);
  const double total = s[0] + s[1] + s[2];
  for (int k = 0; k < 3; ++k) {
    choice.share[k] = s[k];
    choice.count[k] = levelof(p, s[k], total);
  }
  choice.ntasks = int64_t{choice.count[0]} * choice.count[1] * choice.count[2];
  return choice;
}

void ombtasklayout(OmbModel* model) {
  const OmbLayoutChoice choice = ombchooselayout(model);
  OmbTaskLayout* layout = model->layout;
  // Without a counts record only the schemes are stored, and the readers above report one unit per
  // level.
  if (layout->counts != nullptr) {
    if (estimating(model)) {
      auto* c = static_cast<OmbFitCounts*>(layout->counts);
      c->share0 = choice.share[0];
      c->share1 = choice.share[1];
      c->share2 = choice.share[2];
      c->l0 = choice.count[0];
      c->l1 = choice.count[1];
      c->l2 = choice.count[2];
    } else {
      auto* c = static_cast<OmbSolveCounts*>(layout->counts);
      c->share0 = choice.share[0];
      c->share1 = choice.share[1];
      c->count0 = choice.count[0];
      c->count1 = choice.count[1];
    }
  }
  layout->scheme1 = choice.scheme1;
  layout->scheme2 = choice.scheme2;
  layoutnote(model, estimating(model) ? kNoteFitTasks : kNoteSolveTasks, choice.ntasks);
}

// Multiplies the level counts for n shares, measured against the stored fit total. The arguments
// must be exactly n doubles (1.0, not 1), because va_arg reads them as such. With stored shares 1,
// 0, 1 and P = 16, passing 1.0 and 0.0 gives 4 * 1 = 4.
int64_t ombtaskcount(const OmbModel* model, int32_t n, ...) {
  const OmbFitCounts* c = fitcounts(model);
  const double total = c != nullptr ? c->share0 + c->share1 + c->share2 : 0.0;
  va_list shares;
  va_start(shares, n);
  int64_t product = 1;
  for (int32_t k = 0; k < n; ++k) product *= levelof(workers(model), va_arg(shares, double), total);
  va_end(shares);
  return product;
}

int64_t omblevelcount(const OmbModel* model, int32_t n, ...) {
  const OmbSolveCounts* c = solvecounts(model);
  const double total = c != nullptr ? c->share0 + c->share1 : 0.0;
  va_list shares;
  va_start(shares, n);
  int64_t product = 1;
  for (int32_t k = 0; k < n; ++k) product *= levelof(workers(model), va_arg(shares, double), total);
  va_end(shares);
  return product;
}

// The estimation branch recomputes the counts from the stored shares, so it agrees with the stored
// levels only while the worker count stays unchanged.
int64_t ombntasks(const OmbModel* model) {
  if (!estimating(model)) return int64_t{ombcount0(model)} * ombcount1(model);
  const OmbFitCounts* c = fitcounts(model);
  if (c == nullptr) return 1;
  const double total = c->share0 + c->share1 + c->share2;
  const double p = workers(model);
  return int64_t{levelof(p, c->share0, total)} * levelof(p, c->share1, total) * levelof(p, c->share2, total);
}

int64_t ombnctx(const OmbModel* model) { return estimating(model) ? omblevel0(model) : ombcount0(model); }
int64_t ombnouter(const OmbModel* model) { return model->layout->outer; }
int64_t ombscheme1(const OmbModel* model) { return model->layout->scheme1; }
int64_t ombscheme2(const OmbModel* model) { return model->layout->scheme2; }

// A scheme that does not belong to the current run mode leaves both results at 1.
void ombschemesize(const OmbModel* model, int32_t scheme, int32_t* count, int32_t* stride) {
  int64_t n = 1, s = 1;
  if (!estimating(model)) {
    if (scheme == 1) {
      n = ombcount0(model);
    } else if (scheme == 2) {
      n = int64_t{ombcount0(model)} * ombcount1(model);
      s = ombcount1(model);
    }
  } else if (scheme >= 3 && scheme <= 5) {
    n = int64_t{omblevel0(model)} * omblevel1(model) * omblevel2n(model);
    s = omblevel1(model);
  }
  *count = static_cast<int32_t>(n);
  *stride = static_cast<int32_t>(s);
}

// Maps work indices to a task number by the given scheme; indices beyond a level's count wrap
// round, except b, which must be below its level's count.
int64_t ombmaptask(const OmbModel* model, int32_t scheme, int64_t a, int64_t b, int64_t c, int64_t d) {
  if (!estimating(model)) {
    const int64_t c0 = ombcount0(model);
    switch (scheme) {
      case 1: return a % c0;
      // With 3 groups of 4 jobs, a = 5 and b = 2 give group 2 and job 2 * 4 + 2 = 10.
      case 2: return (a % c0) * ombcount1(model) + b;
      default: return 0;
    }
  }
  const int64_t l0 = omblevel0(model), l1 = omblevel1(model), l2 = omblevel2n(model);
  // Block number across all contexts: with levels 2, 3 and 4, a = 3 and b = 1 give 1 * 3 + 1 = 4,
  // whose sub-tasks are 16 to 19.
  const int64_t block = (a % l0) * l1 + b;
  switch (scheme) {
    case 1: return a % l0;
    case 3: return block * l2 + d % l2;
    case 4: return block * l2 + c % l2;
    case 5: {
      // Scheme 5 hands out contiguous ranges instead of dealing items in turn: 10 items over 4
      // sub-tasks give ranges of 3, so item 9 goes to sub-task 3. With no items the size is 0,
      // hence the test before dividing.
      const int64_t items = (model->layout->itemtotal + l2 - 1) / l2;  // items per sub-task, rounded up
      return block * l2 + (items > 0 ? d / items : 0);
    }
    default: return 0;
  }
}

void ombjobsplit(const OmbModel* model, int64_t job, int32_t* outer, int32_t* first, int32_t* count) {
  const int64_t j = ombcount1(model);
  const int64_t items = model->layout->inner;
  const int64_t r = job % j;
  const int64_t q = items / j;
  const int64_t m = items % j;
  // Number of shorter jobs ahead of this one; the first m jobs take one item more. For 10 items in
  // 4 jobs, q = 2 and m = 2, so the jobs start at 0, 3, 6 and 8 with 3, 3, 2 and 2 items.
  const int64_t e = r - m > 0 ? r - m : 0;
  *outer = static_cast<int32_t>(job / j);
  *count = static_cast<int32_t>(r < m ? q + 1 : q);
  *first = static_cast<int32_t>((q + 1) * (r - e) + q * e);
}

int64_t ombjobreps(const OmbModel* model, int64_t group) {
  if (estimating(model)) return 1;
  const int64_t outer = model->layout->outer;
  const int64_t c0 = ombcount0(model);
  // The argument is divided by the jobs per group, so it is a job number. With 7 outer items, 3
  // groups and 4 jobs each, jobs 0 to 3 get 3 rounds and the others 2.
  return group / ombcount1(model) < outer % c0 ? outer / c0 + 1 : outer / c0;
}

// Together with ombjobinner this reverses scheme 2 of ombmaptask: job 10 in round 1, with 3 groups
// of 4, gives 10 / 4 + 1 * 3 = 5.
int64_t ombjobouter(const OmbModel* model, int64_t a, int64_t b) {
  return a / ombcount1(model) + b * ombcount0(model);
}
int64_t ombjobinner(const OmbModel* model, int64_t a) { return a % ombcount1(model); }

// Rounds down, unlike the range size in scheme 5.
int64_t ombitemsperpart(const OmbModel* model) { return model->layout->itemtotal / omblevel2n(model); }
int64_t ombnblocks(const OmbModel* model) { return estimating(model) ? omblevel1(model) : 1; }
int64_t ombnsubtasks(const OmbModel* model) {
  return estimating(model) ? int64_t{omblevel1(model)} * omblevel2n(model) : 1;
}
// Covers one context when estimating, but the whole run when solving.
int64_t ombnslots(const OmbModel* model) {
  return estimating(model) ? int64_t{omblevel1(model)} * omblevel2n(model)
                           : int64_t{ombcount0(model)} * ombcount1(model);
}

// Sub-task ids run through all contexts: with 3 blocks of 4, id 18 is index 6 of context 1, which
// lies in block 1.
int64_t ombctxofsub(const OmbModel* model, int64_t id) {
  return estimating(model) ? id / ombnsubtasks(model) : -1;
}
int64_t ombsubindex(const OmbModel* model, int64_t id) { return id % ombnsubtasks(model); }

// The result points into the context's own array, and the id is not range-checked.
OmbSubTask* ombsubtask(const OmbModel* model, int64_t id) {
  if (!estimating(model) || model->ctxs == nullptr) return nullptr;
  return &model->ctxs[ombctxofsub(model, id)].subtasks[ombsubindex(model, id)];
}

int64_t ombsubtaskid(const OmbSubTask* sub) {
  return estimating(sub->ctx->model) ? sub->taskid : 0;
}

int64_t ombsubblock(const OmbSubTask* sub) {
  const OmbModel* model = sub->ctx->model;
  return ombsubindex(model, sub->taskid) / omblevel2n(model);
}

// Start of the half-open range that ombblockend closes, counted within one context. Solving, or a
// null context, gives the single range 0 to 1.
int64_t ombblockfirst(const OmbThreadCtx* ctx, int64_t block) {
  if (ctx == nullptr || !estimating(ctx->model)) return 0;
  return block * omblevel2n(ctx->model);
}
int64_t ombblockend(const OmbThreadCtx* ctx, int64_t block) {
  if (ctx == nullptr || !estimating(ctx->model)) return 1;
  return (block + 1) * omblevel2n(ctx->model);
}

// Pointer difference, so ctx must be an element of the model's own context array.
int64_t ombctxindex(const OmbThreadCtx* ctx) { return ctx - ctx->model->ctxs; }

// Shifts the block's range to run-wide ids: context 1, block 1 with 3 blocks of 4 covers 12 + 4 =
// 16 up to, but not including, 20.
int64_t ombctxtaskfirst(const OmbThreadCtx* ctx, int64_t block) {
  const int64_t base = estimating(ctx->model) ? ombctxindex(ctx) * ombnsubtasks(ctx->model) : 0;
  return base + ombblockfirst(ctx, block);
}
int64_t ombctxtaskend(const OmbThreadCtx* ctx, int64_t block) {
  const int64_t base = estimating(ctx->model) ? ombctxindex(ctx) * ombnsubtasks(ctx->model) : 0;
  return base + ombblockend(ctx, block);
}

int64_t ombctxgroupno(const OmbThreadCtx* ctx) {
  // Interleaves the contexts so that their numbers never collide: with 2 contexts, context 1 at
  // group count 3 gets 2 * 3 + 1 = 7.
  return int64_t{omblevel0(ctx->model)} * static_cast<int64_t>(ctx->groupcount) + ombctxindex(ctx);
}

}  // namespace omb
