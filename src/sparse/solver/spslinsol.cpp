// Creation of the linear-equation solver object and the choice of its back
// end: the threshold-pivoting sparse LU or the supernodal sparse direct solver.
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
  } else {
    solver->reserved = nullptr;
    solver->analyse = &spsdsanalyse;
    solver->load = &spsdsload;
    solver->factor = &spsdsfactor;
    solver->solve = &spsdssolve;
    solver->release = &spsdsrelease;
    solver->logdet = &spsdslogdet;
    solver->bytes = &spsnobytes;
    solver->entry = &spsdsentry;
  }
  return solver;
}

}  // namespace omb
