// The restriction set of the RESTRICT statements as constraint records of
// the built-in optimizer: one record per compiled restriction, its value and
// its coefficients (first derivatives) bound to the program values that the
// restriction group computes in the first sub-task's instance.
#include <cstring>

#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/opt.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Where the optimizer finds a record's value and coefficients.
struct ConFill {
  ZvProgram* prog;
  void* instance;
  ZvSymbol* value;
  ZvSymbol* const* coefs;
};

void confill(void* context, int32_t kind, int32_t index, double** out) {
  const auto* f = static_cast<const ConFill*>(context);
  ZvSymbol* sym = kind == 0 ? f->value : kind == 1 ? f->coefs[index] : nullptr;
  *out = sym != nullptr && f->prog->address != nullptr ? f->prog->address(f->prog, sym, f->instance, 0) : nullptr;
}

const OmbStmtNode* restrictset(const OmbThreadCtx* ctx) {
  const auto* head = static_cast<const OmbStmtNode*>(ctx->model->runopts->restricthead);
  return head != nullptr && head->values.nexprs > 0 ? head : nullptr;
}

}  // namespace

void fststmtconcounts(const OmbThreadCtx* ctx, int32_t* neq, int32_t* nineq) {
  const OmbStmtNode* head = restrictset(ctx);
  *neq = head != nullptr ? head->values.nexprs - head->nineq : 0;
  *nineq = head != nullptr ? head->nineq : 0;
}

int32_t fststmtconstraints(OmbThreadCtx* ctx, OptCore* core) {
  const OmbStmtNode* head = restrictset(ctx);
  if (head == nullptr) return 0;
  auto* prog = static_cast<ZvProgram*>(ctx->model->program);
  if (prog == nullptr || prog->address == nullptr || prog->instance == nullptr || ctx->subtasks == nullptr) return 1;
  void* instance = prog->instance(prog, ctx->subtasks[0].taskid);
  const ZvStmtValues& v = head->values;
  // The restrictions' parameters are those of the full problem, in its order,
  // which is the optimizer's.
  if (static_cast<int32_t>(v.params.count) != core->npar) return 1;
  int32_t first = 0;
  for (int32_t r = 0; r < v.nexprs; ++r) {
    const int32_t nterms = v.entrycounts[r];
    ConFill fill{prog, instance, v.values[r], v.entrysyms + first};
    const int32_t inequality = v.values[r]->type == kSymInequality ? 1 : 0;
    if (optbiaddcon(v.entryparams + first, nterms, inequality, nullptr, nullptr, 0, v.values[r]->name, v.values[r],
                    core, confill, &fill) != 0)
      return 1;
    first += nterms;
  }
  return 0;
}

}  // namespace omb
