// The sparse direct back end of the linear-equation solver object: the
// caller's coordinate pattern as compressed columns with a permutation from
// the caller's entry order, row scaling, periodic re-analysis with the current
// values, the numeric factorization and the refined solve of the supernodal
// factorization, log|det| and entry access.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "frame/frame.h"
#include "sparse/solver/snf.h"
#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spsinternal.h"

namespace omb {


namespace {

std::atomic<uint32_t> g_dumpsequence{0};
constexpr const char* kDumpName = "dbglasolve.txt";

SpsDirectRecord* record(SpsLinSolver* solver) { return static_cast<SpsDirectRecord*>(solver->backend); }

ZvMessages* messagesof(const SpsLinSolver* solver) {
  return solver->model != nullptr ? solver->model->msgs : nullptr;
}

// The options every analysis runs with: the class of the ordering, weighted
// matching, small pivots as failures with the object's singularity
// tolerance as threshold (1e-12 when its creator set none).
void setanalysisoptions(SpsSolver* handle, const SpsLinSolver* solver) {
  spssetint(handle, 1, 7);
  spssetint(handle, 3, 1);
  spssetint(handle, 8, 1);
  spssetreal(handle, 13, spssingulartol(solver));
}

bool norowscaling(const SpsLinSolver* solver) {
  return solver->model != nullptr && solver->model->runopts != nullptr && solver->model->runopts->norowscale != 0;
}

}  // namespace

int32_t spsdsanalyse(SpsLinSolver* solver, const SimPattern* pattern) {
  const SpsPatternLayout* layout = spspattern(pattern);
  ZvPool* pool = solver->pool;
  auto* ds = static_cast<SpsDirectRecord*>(zvpoolalloc(pool, sizeof(SpsDirectRecord), kZvZeroFill));
  if (ds == nullptr) return 1;
  ds->owner = solver;
  solver->backend = ds;
  const int32_t run = solver->model != nullptr && solver->model->runopts != nullptr ? solver->model->runopts->reanalysis : 0;
  ds->period = run == 0 ? 1 : (run == -1 || run == -2) ? 0 : run;
  const int32_t n = solver->n;
  const int64_t entries = layout != nullptr ? layout->entries.count : 0;
  if (entries == 0) return 0;
  // Indices outside the system would write outside the arrays.
  if (entries >= INT32_MAX || entries > int64_t{n} * n) return 1;
  for (int64_t k = 0; k < entries; ++k) {
    if (layout->rowindex[k] >= static_cast<uint32_t>(n) || layout->colindex[k] >= static_cast<uint32_t>(n)) return 1;
  }
  const auto nnz = static_cast<int32_t>(entries);
  ds->perm = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(nnz), 0));
  ds->colptr = static_cast<int32_t*>(zvpoolalloc(pool, 4 * (static_cast<uint64_t>(n) + 1), 0));
  ds->colcount = static_cast<int32_t*>(zvpoolalloc(pool, 4 * (static_cast<uint64_t>(n) + 1), kZvZeroFill));
  ds->rowind = static_cast<int32_t*>(zvpoolalloc(pool, 4 * static_cast<uint64_t>(nnz), 0));
  ds->values = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(nnz), 0));
  ds->rowscale = static_cast<double*>(zvpoolalloc(pool, 8 * static_cast<uint64_t>(n) + 8, 0));
  if (ds->perm == nullptr || ds->colptr == nullptr || ds->colcount == nullptr || ds->rowind == nullptr ||
      ds->values == nullptr || ds->rowscale == nullptr) {
    return 1;
  }
  int32_t status = 0;
  ds->handle = spssolvernew(pool, messagesof(solver), &status);
  if (ds->handle == nullptr) return 1;
  // ---- compressed columns of the matrix to factor, sorted by (column, row) --
  const uint32_t* columns = solver->orientation == 0 ? layout->colindex : layout->rowindex;
  const uint32_t* rows = solver->orientation == 0 ? layout->rowindex : layout->colindex;
  std::iota(ds->perm, ds->perm + nnz, 0);
  std::stable_sort(ds->perm, ds->perm + nnz, [&](int32_t a, int32_t b) {
    return columns[a] != columns[b] ? columns[a] < columns[b] : rows[a] < rows[b];
  });
  for (int32_t k = 0; k < nnz; ++k) {
    ds->rowind[k] = static_cast<int32_t>(rows[ds->perm[k]]);
    ++ds->colcount[columns[ds->perm[k]]];
  }
  ds->colptr[0] = 0;
  for (int32_t j = 0; j < n; ++j) ds->colptr[j + 1] = ds->colptr[j] + ds->colcount[j];
  ds->nnz = nnz;
  // ---- the analysis of the pattern with unit values -----------------------------
  setanalysisoptions(ds->handle, solver);
  std::fill(ds->values, ds->values + nnz, 1.0);
  const int32_t code = spsanalyse(n, nnz, ds->colptr, ds->colcount, ds->rowind, ds->values, ds->handle, &ds->factor,
                                  &ds->work);
  solver->values = static_cast<double*>(zvpoolalloc(pool, 8 * (static_cast<uint64_t>(nnz) + 1), 0));
  if (solver->values == nullptr) return 1;
  ds->dumppending = 1;
  ds->analysed = code == 0 ? 1 : 0;
  return code;
}

int32_t spsdsload(SpsLinSolver* solver, const SimPattern*) {
  SpsDirectRecord* ds = record(solver);
  if (ds == nullptr || ds->nnz == 0) return 0;
  const int32_t n = solver->n;
  for (int32_t k = 0; k < ds->nnz; ++k) ds->values[k] = solver->values[ds->perm[k]];
  std::fill(ds->rowscale, ds->rowscale + n, 1.0);
  ds->logscale = 0.0;
  if (norowscaling(solver)) return 0;
  std::fill(ds->rowscale, ds->rowscale + n, 0.0);
  for (int32_t k = 0; k < ds->nnz; ++k) {
    double& largest = ds->rowscale[ds->rowind[k]];
    largest = std::max(largest, std::fabs(ds->values[k]));
  }
  for (int32_t i = 0; i < n; ++i) {
    ds->rowscale[i] = ds->rowscale[i] <= kSpsTinyRow ? 1.0 : 1.0 / ds->rowscale[i];
    ds->logscale -= std::log(ds->rowscale[i]);
  }
  for (int32_t k = 0; k < ds->nnz; ++k) ds->values[k] *= ds->rowscale[ds->rowind[k]];
  return 0;
}

int32_t spsdsfactor(SpsLinSolver* solver) {
  SpsDirectRecord* ds = record(solver);
  if (ds == nullptr) return kSpsFailure;
  if (ds->nnz == 0) return solver->n > 0 ? kSpsSingular : kSpsFactored;  // an empty pattern
  // ---- periodic re-analysis with the current values ---------------------------
  // The new analysis is built beside the old one: if it fails, the old
  // handle and factor stay in place, whole, and the call fails cleanly.
  if (ds->period != 0 && ds->factorcalls % ds->period == 0) {
    int32_t status = 0;
    SpsSolver* handle = spssolvernew(solver->pool, messagesof(solver), &status);
    if (handle == nullptr) return kSpsFailure;
    setanalysisoptions(handle, solver);
    SnfFactor* factor = nullptr;
    SnfWork* work = nullptr;
    const int32_t code = spsanalyse(solver->n, ds->nnz, ds->colptr, ds->colcount, ds->rowind, ds->values, handle,
                                    &factor, &work);
    ++ds->analyses;
    if (code != 0) {
      spsfactorfree(handle, &factor, &work);
      spssolverfree(&handle);
      return code == 1 ? kSpsFailure : kSpsSingular;
    }
    spsfactorfree(ds->handle, &ds->factor, &ds->work);
    spssolverfree(&ds->handle);
    ds->handle = handle;
    ds->factor = factor;
    ds->work = work;
    ds->analysed = 1;
  }
  if (ds->analysed == 0) return kSpsSingular;  // the pattern's own analysis failed and none replaced it
  ds->factored = 0;
  const int32_t code = snffactor(solver->n, ds->colptr, ds->colcount, ds->rowind, ds->values, ds->handle, ds->factor,
                                 ds->work);
  ++ds->factorcalls;
  if (code == 0) {
    ds->factored = 1;
    return kSpsFactored;
  }
  return code == 1 ? kSpsFailure : kSpsSingular;
}

int32_t spsdssolve(SpsLinSolver* solver, const double* rhs, double* x) {
  SpsDirectRecord* ds = record(solver);
  const int32_t n = solver->n;
  if (ds == nullptr || ds->factored == 0) {
    for (int32_t k = 0; k < n; ++k) x[k] = ombmissing();
    return n > 0 ? 1 : 0;
  }
  SpsDbgFile dbg{nullptr, solver->model};
  if (ds->dumppending != 0) dbg = spsdbgopen(solver->model, kDumpName, &g_dumpsequence);
  for (int32_t k = 0; k < n; ++k) {
    if (dbg.file != nullptr) spsdbgwrite(&dbg, rhs[k]);  // before x, which may be rhs
    x[k] = ds->rowscale[k] * rhs[k];
  }
  if (dbg.file != nullptr) spsdbgwrite(&dbg, ombmissing());
  int32_t code = snfsolve(ds->colptr, ds->rowind, ds->values, x, ds->handle, ds->factor, ds->work);
  // Refined to tolerance or as far as the refinement went: both are solutions.
  if (code == kSnfConverged || code == kSnfNotConverged) code = 0;
  if (dbg.file != nullptr) {
    for (int32_t k = 0; k < n; ++k) spsdbgwrite(&dbg, x[k]);
    spsdbgclose(&dbg);
  }
  ds->dumppending = 0;
  return code;
}

double spsdsentry(SpsLinSolver* solver, int32_t index, int32_t* row, int32_t* column) {
  SpsDirectRecord* ds = record(solver);
  if (ds == nullptr || index < 0 || index >= ds->nnz) return ombmissing();
  const int32_t n = solver->n;
  *row = ds->rowind[index];
  int32_t j = 0;
  if (n >= 1) {
    j = static_cast<int32_t>(std::upper_bound(ds->colptr + 1, ds->colptr + n + 1, index) - (ds->colptr + 1));
  }
  *column = j;
  return ds->values[index] / ds->rowscale[*row];
}

double spsdslogdet(SpsLinSolver* solver) {
  SpsDirectRecord* ds = record(solver);
  if (ds == nullptr || ds->factored == 0) return ombmissing();
  int32_t count = 0;
  double sum = 0.0;
  if (spsfactorlogdet(ds->factor, ds->work, &count, nullptr, &sum) != 0) return ombmissing();
  const double result = sum + ds->logscale;
  return std::isnan(result) ? ombmissing() : result;
}

int32_t spsdsrelease(SpsLinSolver* solver) {
  SpsDirectRecord* ds = record(solver);
  if (ds == nullptr || ds->handle == nullptr) return 0;
  spsfactorfree(ds->handle, &ds->factor, &ds->work);
  ds->factor = nullptr;
  ds->work = nullptr;
  spssolverfree(&ds->handle);
  ds->factored = 0;
  ds->analysed = 0;
  return 0;
}

}  // namespace omb
