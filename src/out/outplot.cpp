// Residual-plot data of an estimation stage: the record with one temporary
// UTILITY file and one row buffer per sub-task (outplotopen), its header
// filled after the plot pass (outplotheader), and the ResidualPlots item
// that hands the record to the front end (outresidplots, outplotitem).  The
// library draws nothing; the rows themselves are written by the observation
// kernel through outplotvals and outplotwrite (outplotrows.cpp).
//
// A context's records form a chain, the newest in its plot word: a stage's
// ResidualPlots item is read by the front end after the run, so no record's
// files are closed before the end of the run (outplotrelease).  A record
// writes on in the files of the record before it, from where that one's
// rows end.  A stage that plots without output clears the plot word's flag
// (outplotclose), so that its pass writes no rows into an earlier stage's
// files.
#include <algorithm>
#include <cstring>
#include <set>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/model.h"
#include "omb_thread.h"
#include "out/out.h"
#include "out/outframe.h"
#include "out/outpriv.h"

namespace omb {
namespace {

constexpr int32_t kMostPlotLags = 25;

void* ctxalloc(OmbThreadCtx* ctx, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(ctx->pool), bytes > 0 ? bytes : 8, ctx->model);
}

int32_t equationcount(const OmbThreadCtx* ctx) {
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  return prob != nullptr ? static_cast<int32_t>(prob->resfns.count) : 0;
}

bool mainhasfield(const OmbModel* model) {
  const auto* desc =
      model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return desc != nullptr && desc->fieldoff >= 0;
}

}  // namespace

// outplotclose(ctx): the stage after this call writes no plot rows and adds
// no item: ctx's plot flag is cleared.  The records and their files stay as
// they are, for the items already made.
void outplotclose(OmbThreadCtx* ctx) {
  if (ctx != nullptr) ctx->graph = 0;
}

// outplotrelease(ctx): closes the UTILITY files of every record of ctx's
// chain (their words cleared, so the records stay readable), and clears
// ctx's plot word and flag.  Runs on ctx's own thread at the end of the run.
void outplotrelease(OmbThreadCtx* ctx) {
  if (ctx == nullptr) return;
  auto* record = static_cast<OutPlotRecord*>(ctx->plotdata);
  ctx->plotdata = nullptr;
  ctx->graph = 0;
  // Records share their files: each is closed once, every word cleared.
  std::set<void*> closed;
  for (; record != nullptr; record = record->previous) {
    if (record->data.files == nullptr) continue;
    for (int32_t s = 0; s < record->nsub; ++s) {
      void*& word = record->data.files[s];
      if (word != nullptr && closed.insert(word).second) {
        void* file = word;
        fstcloseutility(&file);
      }
      word = nullptr;
    }
  }
}

// outplotopen(ctx): makes the stage's record from ctx's pool: E := the
// current problem's equation count, one file and one row buffer (7 x E
// doubles, missing) for each sub-task of the calling worker's block, and
// stores it in ctx, ahead of the records before it, with the plot flag set.
// The file of a sub-task is the previous record's, whose rows end where this
// record's begin, or a new one.  A file that cannot be opened is
// reported (error flag raised); the record is still made, without that file.
void outplotopen(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  outplotclose(ctx);
  auto* previous = static_cast<OutPlotRecord*>(ctx->plotdata);
  const int32_t neq = equationcount(ctx);
  const int32_t nsub = std::max(ctx->subcount, 1);
  auto* record = static_cast<OutPlotRecord*>(ctxalloc(ctx, sizeof(OutPlotRecord)));
  if (record == nullptr) return;
  OutPlotData* plot = &record->data;
  record->nsub = nsub;
  record->previous = previous;
  record->rejected = static_cast<int64_t*>(ctxalloc(ctx, sizeof(int64_t) * static_cast<uint64_t>(nsub)));
  record->first = static_cast<int64_t*>(ctxalloc(ctx, sizeof(int64_t) * static_cast<uint64_t>(nsub)));
  record->last = static_cast<int64_t*>(ctxalloc(ctx, sizeof(int64_t) * static_cast<uint64_t>(nsub)));
  plot->files = static_cast<void**>(ctxalloc(ctx, sizeof(void*) * static_cast<uint64_t>(nsub)));
  plot->rows = static_cast<double**>(ctxalloc(ctx, sizeof(double*) * static_cast<uint64_t>(nsub)));
  plot->variances = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(std::max(neq, 1))));
  plot->counts = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(std::max(neq, 1))));
  if (plot->files == nullptr || plot->rows == nullptr || plot->variances == nullptr || plot->counts == nullptr ||
      record->rejected == nullptr || record->first == nullptr || record->last == nullptr) {
    record->nsub = 0;
    return;
  }
  plot->hasfield = mainhasfield(model) ? 1 : 0;
  plot->neq = neq;
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  plot->eqnames = prob != nullptr ? prob->eqsyms : nullptr;
  plot->methodcode = static_cast<int32_t>(ctx->methodcode);
  plot->stagename = ctx->stagename;
  plot->perblock = static_cast<int32_t>(ombblockend(ctx, 0) - ombblockfirst(ctx, 0));
  plot->rowbytes = int64_t{kOutPlotValues} * neq * static_cast<int64_t>(sizeof(double));

  // ---- a file and a row buffer per sub-task of this worker's block
  const int64_t w = ombthreadindex(model);
  const int64_t end = std::min<int64_t>(ombblockend(ctx, w), ctx->subcount);
  bool opened = true;
  for (int64_t s = ombblockfirst(ctx, w); s < end; ++s) {
    const int64_t n = int64_t{kOutPlotValues} * neq;
    plot->rows[s] = static_cast<double*>(ctxalloc(ctx, sizeof(double) * static_cast<uint64_t>(std::max<int64_t>(n, 1))));
    if (plot->rows[s] != nullptr) std::fill(plot->rows[s], plot->rows[s] + n, ombmissing());
    record->last[s] = -1;
    void* shared = previous != nullptr && previous->nsub == nsub && previous->data.files != nullptr
                       ? previous->data.files[s]
                       : nullptr;
    if (shared != nullptr) {
      const int64_t at = fstutilityoffset(shared);
      plot->files[s] = at >= 0 ? shared : nullptr;
      record->first[s] = previous->last[s] = at;
    } else {
      plot->files[s] = fstopenutility(model);
      record->first[s] = 0;
    }
    opened = opened && plot->files[s] != nullptr;
  }
  if (!opened) {
    static constexpr char16_t kNoFile[] = u"A temporary file for the residual-plot data could not be opened.";
    ombmsgprint(model->msgs, kZvLevelError, kNoFile, ombwcslen(kNoFile));
    ombseterror(model->runopts);
  }
  ctx->plotdata = record;
  ctx->graph = 1;
}

// outplotheader(ctx): N from block 0's used count of the last pass, the
// number of lags min(N - 1, 25) (not below 0), each equation's variance
// (the diagonal of S) and observation count, and the stage name.
void outplotheader(OmbThreadCtx* ctx) {
  if (ctx == nullptr) return;
  auto* plot = static_cast<OutPlotData*>(ctx->plotdata);
  if (plot == nullptr || ctx->graph == 0) return;
  const int64_t used = ctx->accs != nullptr ? ctx->accs[0].used : 0;
  plot->nobs = used;
  plot->nlags = static_cast<int32_t>(std::clamp<int64_t>(used - 1, 0, kMostPlotLags));
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  for (int32_t e = 0; e < plot->neq; ++e) {
    plot->variances[e] = ctx->s != nullptr ? ctx->s[dlapackidx(e, e)] : ombmissing();
    plot->counts[e] = prob != nullptr && prob->eqrecs != nullptr ? static_cast<double>(prob->eqrecs[e].statcount)
                                                                  : 0.0;
  }
  plot->stagename = ctx->stagename;
}

// outresidplots(ctx, second): the item "ResidualPlots" of ctx's group with
// the stage label as second key; its list's entries place holds the record.
// Null without a record or when the item cannot be made.
OutItemList* outresidplots(OmbThreadCtx* ctx, const char* second) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->plotdata == nullptr || ctx->graph == 0) return nullptr;
  OmbModel* model = ctx->model;
  outpv::lock(model);
  const char* key = outpv::textcell(model, second != nullptr ? second : "");
  OutItemList* list = key != nullptr ? outnewitem(model, u"ResidualPlots", static_cast<int32_t>(ombctxgroupno(ctx)),
                                                  key, 0, 0)
                                     : nullptr;
  if (list != nullptr && list->entries == nullptr) list->entries = ctx->plotdata;
  outpv::unlock(model);
  return list;
}

// outplotitem(ctx, name): the stage's ResidualPlots item, when the stage
// made plot data (its plot word set).
void outplotitem(OmbThreadCtx* ctx, const char* name) {
  if (ctx == nullptr || ctx->graph == 0) return;
  outresidplots(ctx, name);
}

}  // namespace omb
