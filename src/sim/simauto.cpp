// Automatic variables: the special variables that tell the model program
// where the computation stands, kept in the task record and copied into the
// task's program instance through the run's special-variable registry
// (ombspecvarcopy, frame/taskvars.cpp, which also sets _OBS_ and _LAG_).
#include <algorithm>
#include <cstring>

#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {
namespace {

// Fills one task's record with its position in the run, then pushes the values into that task's
// program instance. simautovars does the full refresh: it sets the fields common to both modes,
// lets one of two fill functions set those that depend on the run mode, and copies the whole
// registry last. simsetsimiter is the narrow update for a new draw and copies just two entries.
// Both work on the record at index k, and fields must be set before the copy that reads them.
constexpr uint32_t kModeEstimation = 1;
constexpr uint32_t kModeSolving = 2;
constexpr size_t kTextWidth = 8;

// Without options or a mode word the result is 0, which matches neither mode, so neither fill
// function runs.
uint32_t modeword(const OmbModel* model) {
  const OmbRunOptions* run = model->runopts;
  return run != nullptr && run->runmode != nullptr ? *run->runmode : 0;
}

// The field is blank-padded and has no terminating zero: JACOBI gets two trailing blanks, while
// INTERIOR takes all eight bytes. Longer text is cut.
void settext(char (&field)[kTextWidth], const char* text) {
  const size_t n = std::min(std::strlen(text), kTextWidth);
  std::memset(field, ' ', kTextWidth);
  std::memcpy(field, text, n);
}

const char* methodtext(uint8_t method) {
  switch (method) {
    case 1: return "NEWTON";
    case 2: return "SEIDEL";
    case 3: return "JACOBI";
    case 5: return "INTERIOR";
    case 6: return "ACTIVE";
    // Codes 0 and 4 also end here; fillsolving passes 0 when there are no solve options.
    default: return "ONEPASS";
  }
}

void fillestimation(OmbModel* model, int64_t k, OmbTaskRec* task) {
  const double missing = ombmissing();
  const OmbSubTask* sub = ombsubtask(model, k);
  const OmbThreadCtx* ctx = sub != nullptr ? sub->ctx : nullptr;
  if (ctx != nullptr) {
    const double iter = static_cast<double>(ctx->iters);
    // In pass mode 's' only this counter is missing; iter below still gets the context's count.
    task->fiter = task->passmode == 's' ? missing : iter;
    task->iter = iter;
    const FitThreadAcc* window = ctx->accs != nullptr ? &ctx->accs[ombsubblock(sub)] : nullptr;
    task->nused = window != nullptr ? static_cast<double>(static_cast<uint64_t>(window->used)) : missing;
    task->nmiss = window != nullptr ? static_cast<double>(window->missing) : missing;
  } else {
    task->fiter = task->iter = task->nused = task->nmiss = missing;
  }
  task->weight = 1.0;
  settext(task->method, "");
  settext(task->mode, "ESTIMATE");
}

void fillsolving(OmbModel* model, int64_t k, OmbTaskRec* task) {
  const double missing = ombmissing();
  task->fiter = task->iter = task->nmiss = task->weight = missing;
  settext(task->method, methodtext(model->solveopts != nullptr ? model->solveopts->solvemethod : 0));
  const auto* block = static_cast<const SimSolveHead*>(model->solveblock);
  const SimJobHead* head = block != nullptr && block->jobs != nullptr ? block->jobs[k] : nullptr;
  const bool forecast = head != nullptr && static_cast<const SimJob*>(head)->forecast != 0;
  settext(task->mode, forecast ? "FORECAST" : "SIMULATE");
}

}  // namespace

void simautovars(OmbModel* model, int64_t k) {
  if (model == nullptr || model->tasks == nullptr) return;
  OmbTaskRec* task = &model->tasks[k];
  const double missing = ombmissing();
  // This wipes the draw number, so simsetsimiter has to run after simautovars, not before.
  task->siter = missing;
  task->obs = static_cast<double>(task->obscount);
  task->lag = missing;
  const uint32_t mode = modeword(model);
  if (mode == kModeEstimation) fillestimation(model, k, task);
  if (mode == kModeSolving) fillsolving(model, k, task);
  const OmbRunOptions* run = model->runopts;
  for (int32_t i = 0; run != nullptr && i < run->regcount; ++i) ombspecvarcopy(model, task, i);
}

void simsetsimiter(OmbModel* model, int64_t k, int64_t draw) {
  if (model == nullptr || model->tasks == nullptr) return;
  OmbTaskRec* task = &model->tasks[k];
  // Draw 0 is stored as 1.
  simsetsimiterfields(task, draw);
  if (model->runopts == nullptr) return;
  ombspecvarcopy(model, task, model->runopts->regweight);
  ombspecvarcopy(model, task, model->runopts->regsimiter);
}

}  // namespace omb
