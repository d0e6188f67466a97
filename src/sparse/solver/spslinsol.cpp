// Creation of the linear-equation solver object and the choice of its back
// end; the slots that stand for the sparse direct back end in a build
// without its numeric phase.
#include <cstring>

#include "frame/frame.h"
#include "sparse/solver/spsinternal.h"

namespace omb {

int32_t spsrunchoice(const OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr) return kSpsChoiceLu;
  int32_t choice = 0;
  std::memcpy(&choice, reinterpret_cast<const uint8_t*>(model->runopts) + kSpsRunChoiceWord, sizeof choice);
  return choice;
}

bool spsruntrace(const OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr) return false;
  return reinterpret_cast<const uint8_t*>(model->runopts)[kSpsRunTraceByte] != 0;
}

namespace {

// ---- the sparse direct back end without its numeric phase ---------------------
// Every operation fails in the way its contract allows, and analyse, the one
// operation every user checks, says why in an error message (once per run:
// not again once the run's error flag is up).

int32_t directanalyse(SpsLinSolver* solver, const SimPattern*) {
  OmbModel* model = solver->model;
  const bool quiet = model != nullptr && model->runopts != nullptr && ombtesterror(model->runopts) != 0;
  if (!quiet) {
    ZvMessages* msgs = model != nullptr ? model->msgs : nullptr;
    if (msgs == nullptr && ombhost() != nullptr) msgs = ombhost()->defaultmessages;
    ombmsg(msgs, kZvLevelError, kSpsMsgDirectMissing);
  }
  return 9;  // the option chooses a back end that is not available
}
int32_t directload(SpsLinSolver*, const SimPattern*) { return 0; }
int32_t directfactor(SpsLinSolver*) { return kSpsFailure; }
int32_t directsolve(SpsLinSolver* solver, const double*, double* x) {
  for (int32_t k = 0; k < solver->n; ++k) x[k] = ombmissing();
  return 1;
}
int32_t directrelease(SpsLinSolver*) { return 0; }
double directlogdet(SpsLinSolver*) { return ombmissing(); }
double directentry(SpsLinSolver*, int32_t, int32_t*, int32_t*) { return ombmissing(); }

}  // namespace

SpsLinSolver* spslinsolnew(OmbModel* model, ZvPool* pool, int32_t n) {
  if (pool == nullptr || n < 0) return nullptr;
  const int32_t choice = spsrunchoice(model);
  auto* solver = static_cast<SpsLinSolver*>(zvpoolalloc(pool, sizeof(SpsLinSolver), kZvZeroFill));
  if (solver == nullptr) return nullptr;
  solver->model = model;
  solver->pool = pool;
  // At least one double, so that n = 0 is not taken for a failure.
  solver->work = static_cast<double*>(zvpoolalloc(pool, sizeof(double) * (n > 0 ? n : 1), kZvZeroFill));
  if (solver->work == nullptr) return nullptr;
  solver->n = n;
  if (choice == kSpsChoiceLu) {
    solver->reserved = &spsnothing;
    solver->analyse = &spsluanalyse;
    solver->load = &spsluload;
    solver->factor = &spslufactor;
    solver->solve = &spslusolve;
    solver->release = &spslurelease;
    solver->logdet = &spslulogdet;
    solver->bytes = &spslubytes;
    solver->entry = &spsluentry;
  } else if (spsdirectavailable()) {
    solver->reserved = nullptr;
    solver->analyse = &spsdsanalyse;
    solver->load = &spsdsload;
    solver->factor = &spsdsfactor;
    solver->solve = &spsdssolve;
    solver->release = &spsdsrelease;
    solver->logdet = &spsdslogdet;
    solver->bytes = &spsnobytes;
    solver->entry = &spsdsentry;
  } else {
    solver->reserved = nullptr;
    solver->analyse = &directanalyse;
    solver->load = &directload;
    solver->factor = &directfactor;
    solver->solve = &directsolve;
    solver->release = &directrelease;
    solver->logdet = &directlogdet;
    solver->bytes = &spsnobytes;
    solver->entry = &directentry;
  }
  return solver;
}

}  // namespace omb
