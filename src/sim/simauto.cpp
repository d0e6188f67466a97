// Automatic variables: the special variables that tell the model program
// where the computation stands, kept in the task record and copied into the
// task's program instance through the run's special-variable registry.
#include <algorithm>
#include <cstring>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/run.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_thread.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr uint32_t kModeEstimation = 1;
constexpr uint32_t kModeSolving = 2;
constexpr size_t kTextWidth = 8;

uint32_t modeword(const OmbModel* model) {
  const OmbRunOptions* run = model->runopts;
  return run != nullptr && run->runmode != nullptr ? *run->runmode : 0;
}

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
    default: return "ONEPASS";
  }
}

// Copies one registry entry's value from the task record into the program
// instance: a numeric symbol through its value address, any other through
// the buffer of its text record.  A text buffer gets at most its own width;
// a longer one is blank-filled beyond the copied bytes.
void copyentry(OmbModel* model, const OmbTaskRec* task, int32_t position) {
  const OmbRunOptions* run = model->runopts;
  if (run == nullptr || run->registry == nullptr || position < 0 || position >= run->regcount) return;
  const OmbRegEntry* entry = run->registry[position];
  if (entry == nullptr || entry->symbol == nullptr) return;
  auto* prog = static_cast<ZvProgram*>(model->program);
  void* instance = ombtaskinst(task);
  if (prog == nullptr || instance == nullptr) return;
  auto* sym = static_cast<ZvSymbol*>(entry->symbol);
  const auto* from = reinterpret_cast<const char*>(task) + entry->slot;
  const size_t width = entry->width;
  if (sym->type == kSymNumeric || sym->type == ' ') {
    double* addr = prog->address(prog, sym, instance, 0);
    if (addr != nullptr) std::memcpy(addr, from, std::min(width, sizeof(double)));
    return;
  }
  ZvTextRecord* rec = prog->text(prog, sym, instance, 0);
  if (rec == nullptr || rec->text == nullptr || rec->length <= 0) return;
  const size_t room = static_cast<size_t>(rec->length);
  const size_t n = std::min(width, room);
  std::memcpy(rec->text, from, n);
  if (room > n) std::memset(rec->text + n, ' ', room - n);
}

void fillestimation(OmbModel* model, int64_t k, OmbTaskRec* task) {
  const double missing = ombmissing();
  const OmbSubTask* sub = ombsubtask(model, k);
  const OmbThreadCtx* ctx = sub != nullptr ? sub->ctx : nullptr;
  if (ctx != nullptr) {
    const double iter = static_cast<double>(ctx->iters);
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
  task->siter = missing;
  task->obs = static_cast<double>(task->obscount);
  task->lag = missing;
  const uint32_t mode = modeword(model);
  if (mode == kModeEstimation) fillestimation(model, k, task);
  if (mode == kModeSolving) fillsolving(model, k, task);
  const OmbRunOptions* run = model->runopts;
  for (int32_t i = 0; run != nullptr && i < run->regcount; ++i) copyentry(model, task, i);
}

void simsetsimiter(OmbModel* model, int64_t k, int64_t draw) {
  if (model == nullptr || model->tasks == nullptr) return;
  OmbTaskRec* task = &model->tasks[k];
  simsetsimiterfields(task, draw);
  if (model->runopts == nullptr) return;
  copyentry(model, task, model->runopts->regweight);
  copyentry(model, task, model->runopts->regsimiter);
}

void simsetobslag(OmbModel* model, int64_t k) {
  if (model == nullptr || model->tasks == nullptr) return;
  OmbTaskRec* task = &model->tasks[k];
  simsetobslagfields(task);
  if (model->runopts == nullptr) return;
  copyentry(model, task, model->runopts->regobs);
  copyentry(model, task, model->runopts->reglag);
}

}  // namespace omb
