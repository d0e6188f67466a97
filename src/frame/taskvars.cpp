// The special variables of a task record in its program instance: the copy
// of one registered variable (the registry is run start's, ombspecvars), and
// the observation and lag counters, which the lag reset before every
// observation and the method sequencer's solves set.
#include <algorithm>
#include <cstring>

#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

void ombspecvarcopy(OmbModel* model, const OmbTaskRec* task, int32_t position) {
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

void simsetobslag(OmbModel* model, int64_t k) {
  if (model == nullptr || model->tasks == nullptr) return;
  OmbTaskRec* task = &model->tasks[k];
  simsetobslagfields(task);
  if (model->runopts == nullptr) return;
  ombspecvarcopy(model, task, model->runopts->regobs);
  ombspecvarcopy(model, task, model->runopts->reglag);
}

}  // namespace omb
