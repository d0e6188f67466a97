// The rows of the residual-plot data: the observation kernel fills the
// values of each equation in its sub-task's row buffer (outplotvals) and then
// writes the row to the sub-task's file (outplotwrite), preceded by a row of
// missing values for every observation the pass rejected since the row
// before.  Each sub-task touches only its own buffer and file, so these run
// on the part threads without locks.  Without a record (a stage that does
// not plot) both do nothing.
#include <cstring>

#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "omb_thread.h"
#include "out/out.h"
#include "pass/passcalls.h"

namespace omb {
namespace {

constexpr int32_t kAccessByPart = 3;   // observations dealt to the sub-tasks in turn
constexpr int32_t kAccessByCount = 4;  // the task's counter is the observation number

// The record of the sub-task's stage; null when the stage writes no rows.
OutPlotData* plotof(const OmbSubTask* sub) {
  if (sub == nullptr || sub->ctx == nullptr || sub->ctx->graph == 0) return nullptr;
  return static_cast<OutPlotData*>(sub->ctx->plotdata);
}

const OmbDataDesc* maindesc(const OmbModel* model) {
  return model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
}

bool dropped(const OmbSubTask* sub, int32_t e) {
  const OmbModel* model = sub->ctx->model;
  return model->runopts->pereqmissing != 0 && sub->eqbytes != nullptr && sub->eqbytes[e] == '1';
}

}  // namespace

// outplotvals(sub, e): the seven values of equation e in the sub-task's row
// buffer: minus the residual (missing when the equation has none), the
// predicted and the actual value (kept as they were when the equation has
// none), the leverage of the pass, the weight, the observation number and
// the main input's second optional field (missing without one).
void outplotvals(OmbSubTask* sub, int32_t e) {
  OutPlotData* plot = plotof(sub);
  if (plot == nullptr || e < 0 || e >= plot->neq) return;
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  const int64_t s = sub - ctx->subtasks;
  double* row = plot->rows != nullptr ? plot->rows[s] : nullptr;
  if (row == nullptr) return;
  double* v = row + int64_t{kOutPlotValues} * e;
  const auto* prob = static_cast<const FitProblem*>(ctx->curproblem);
  const FitSubProblem* slot = sub->curslot != nullptr ? sub->curslot : &sub->slots[kProbMain];
  const FitEqWork* work = slot->eqwork != nullptr ? &slot->eqwork[e] : nullptr;

  // ---- residual, predicted and actual value
  const double r = prob != nullptr && sub->vec != nullptr ? sub->vec[prob->rescolstart + e] : ombmissing();
  v[0] = dropped(sub, e) || ombismissing(r) ? ombmissing() : -r;
  if (work != nullptr && work->pred != nullptr) v[1] = *work->pred;
  if (work != nullptr && work->actual != nullptr) v[2] = *work->actual;
  // The pass's residual is divided by the square root of the equation's
  // modelled variance where it has one; the row shows the actual less the
  // predicted value printed beside it, as without a variance equation.
  if (!ombismissing(v[0]) && work != nullptr && work->pred != nullptr && work->actual != nullptr &&
      !ombismissing(v[1]) && !ombismissing(v[2]))
    v[0] = v[2] - v[1];

  // ---- leverage and weight
  const FitPassSub* ps = fitpasssub(sub);
  v[3] = ps != nullptr && ps->eqs != nullptr ? ps->eqs[e].leverage : ombmissing();
  v[4] = sub->weight;

  // ---- observation number and the input's own field
  const OmbTaskRec& task = model->tasks[sub->taskid];
  const OmbDataDesc* desc = maindesc(model);
  const uint64_t counter = static_cast<uint64_t>(task.obscount);
  double obsno = 0.0;
  if (desc != nullptr && desc->access == kAccessByPart) {
    const int64_t within = s - ombblockfirst(ctx, ombsubblock(sub));
    obsno = static_cast<double>(within + int64_t{plot->perblock} * (static_cast<int64_t>(counter) - 1) + 1);
  } else if (desc != nullptr && desc->access == kAccessByCount) {
    obsno = static_cast<double>(counter);
  }
  v[5] = obsno;
  double field = ombmissing();
  if (plot->hasfield != 0) std::memcpy(&field, &task.obsfield, sizeof field);
  v[6] = field;
}

// outplotwrite(sub): the sub-task's row appended to its file, after one row
// of missing values per observation rejected since its previous row (the
// main cursor's rejected count of the pass).  A failed write raises the
// run's error flag; the pass goes on.
void outplotwrite(OmbSubTask* sub) {
  OutPlotData* plot = plotof(sub);
  if (plot == nullptr) return;
  OmbThreadCtx* ctx = sub->ctx;
  OmbModel* model = ctx->model;
  const int64_t s = sub - ctx->subtasks;
  void* file = plot->files != nullptr ? plot->files[s] : nullptr;
  const double* row = plot->rows != nullptr ? plot->rows[s] : nullptr;
  if (file == nullptr || row == nullptr) return;

  const OmbDataDesc* desc = maindesc(model);
  const OmbObsCursor* cur = desc != nullptr && desc->cursors != nullptr ? &desc->cursors[sub->taskid] : nullptr;
  int64_t* before = &reinterpret_cast<OutPlotRecord*>(plot)->rejected[s];
  const int64_t rejected = cur != nullptr ? cur->missing : 0;
  // The cursor's count starts again with each pass.
  if (rejected < *before) *before = 0;
  const int64_t gap = rejected - *before;
  *before = rejected;

  bool failed = false;
  const double blank = ombmissing();
  const int64_t blanks = gap > 0 ? gap * kOutPlotValues * plot->neq : 0;
  for (int64_t k = 0; k < blanks; ++k) failed = fstwriteutility(file, &blank, sizeof blank) != 0 || failed;
  failed = fstwriteutility(file, row, plot->rowbytes) != 0 || failed;
  if (failed) ombseterror(model->runopts);
}

}  // namespace omb
