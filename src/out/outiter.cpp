// Tables whose rows other code emits: the grid search's IterHistory (with
// the workers' working records, which print nothing), and the
// SolvePrintBlock table of each solve job.
#include <cmath>
#include <cstring>

#include "out/outpriv.h"

namespace omb {
namespace {

// Record and parameter array of an iteration table, from the model's pool.
OutIterRec* newiterrec(OmbModel* model, int32_t nparms) {
  auto* rec = static_cast<OutIterRec*>(outfr::alloc(model, sizeof(OutIterRec)));
  if (rec == nullptr) return nullptr;
  rec->nparms = nparms;
  if (nparms > 0) {
    rec->parms = static_cast<double*>(outfr::alloc(model, sizeof(double) * static_cast<uint64_t>(nparms)));
    if (rec->parms == nullptr) return nullptr;
  }
  return rec;
}

// The columns of an iteration table.  EstType is declared 9 characters wide,
// the longest method text its rows carry.
void itercolumns(OmbModel* model, OutIterRec* rec, const FitProblem* problem) {
  outaddcolumn(model, rec->table, 0, "EstType", kOutText16, rec->method, 2 * kOutIterMethodChars);
  outaddcolumn(model, rec->table, 0, "Iteration", kOutInt32, &rec->iteration, 4);
  outaddcolumn(model, rec->table, 0, "Objective", kOutDouble, &rec->objective, 8);
  for (int32_t k = 0; k < rec->nparms; ++k) {
    ZvSymbol* sym = problem != nullptr && problem->parms.items != nullptr ? problem->parms.items[k] : nullptr;
    outaddcolumn(model, rec->table, kOutMsgParameter, sym != nullptr ? sym->name : "", kOutDouble, &rec->parms[k], 8);
  }
}

int32_t parmcount(const FitProblem* problem) {
  if (problem == nullptr) return 0;
  return std::min<int32_t>(problem->nparms, static_cast<int32_t>(problem->parms.count));
}

}  // namespace

OutIterRec* outitertable(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return nullptr;
  OmbModel* model = ctx->model;
  const FitProblem* problem = outcurproblem(ctx);
  outpv::lock(model);
  OutIterRec* rec = newiterrec(model, parmcount(problem));
  if (rec != nullptr) {
    rec->table = outcreatetable(model, u"IterHistory", nullptr, "GRID", static_cast<int32_t>(ombctxgroupno(ctx)),
                                "Parameter");
    itercolumns(model, rec, problem);
  }
  outpv::unlock(model);
  return rec;
}

// A worker's working record of grid rows: it holds one row at a time and
// publishes no table (a table made on the channel would be printed, empty
// or with the rows that the grid table lists already).
OutIterRec* outitertemp(OmbThreadCtx* ctx, int64_t /*ignored*/) {
  if (ctx == nullptr || ctx->model == nullptr) return nullptr;
  OmbModel* model = ctx->model;
  outpv::lock(model);
  OutIterRec* rec = newiterrec(model, parmcount(outcurproblem(ctx)));
  outpv::unlock(model);
  return rec;
}

void outiterhist(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OutIterRec* rec = outitertable(ctx);
  if (OutIterRec** slot = fstiterslot(ctx, -1); slot != nullptr) *slot = rec;
  const int64_t blocks = ombnblocks(ctx->model);
  for (int64_t b = 0; b < blocks; ++b) {
    OutIterRec* temp = outitertemp(ctx, 0);
    if (OutIterRec** slot = fstiterslot(ctx, static_cast<int32_t>(b)); slot != nullptr) *slot = temp;
  }
}

void outiterrow(OutIterRec* rec, double observations, double objective, const double* parms) {
  if (rec == nullptr) return;
  std::memset(rec->method, 0, sizeof rec->method);
  std::memcpy(rec->method, u"GRID", 4 * sizeof(char16_t));
  rec->iteration = 0;
  rec->observations = observations;
  rec->objective = objective;
  if (parms != nullptr && rec->parms != nullptr) {
    std::memcpy(rec->parms, parms, sizeof(double) * static_cast<size_t>(rec->nparms));
  }
  outtablerow(rec->table);
}

void outsolvetable(OutSolveJob* job) {
  if (job == nullptr || job->model == nullptr) return;
  OmbModel* model = job->model;
  const OmbSolveOptions* so = model->solveopts;
  if (so == nullptr || so->printsolve == 0) return;

  // ---- row record
  auto* row = static_cast<OutSolveRow*>(outfr::alloc(model, sizeof(OutSolveRow)));
  if (row == nullptr) return;
  const int32_t nvars = std::max(job->nvars, 0);
  if (nvars > 0) {
    row->values = static_cast<double*>(outfr::alloc(model, sizeof(double) * static_cast<uint64_t>(nvars)));
    if (row->values == nullptr) return;
  }
  job->row = row;

  // ---- path "SolvePrintBlock a b"
  char16_t path[96];
  int64_t chars = 0;
  if (ombformatloc(outfr::locale(model), u"%s %d %d", 0, path, 95, &chars, u"SolvePrintBlock", job->outer,
                   job->inner) != kZvOk) {
    chars = 0;
  }
  path[std::clamp<int64_t>(chars, 0, 95)] = 0;

  // ---- table and columns under the container lock
  outpv::lock(model);
  ZvTable* table = outpv::createpath(model, path, true, "Solution");
  if (so->replications >= 1) outaddcolumn(model, table, kOutMsgRep, "Rep", kOutInt32, &row->rep, 4);
  if (model->runopts != nullptr && model->runopts->outlags != 0) {
    outaddcolumn(model, table, kOutMsgLag, "Lag", kOutInt32, &row->lag, 4);
  }
  outaddcolumn(model, table, kOutMsgObs, "Obs", kOutInt32, &row->obs, 4);
  outaddcolumn(model, table, kOutMsgIter, "Iter", kOutInt32, &row->iter, 4);
  for (int32_t k = 0; k < nvars; ++k) {
    ZvSymbol* sym = job->vars != nullptr ? job->vars[k] : nullptr;
    outaddcolumn(model, table, kOutMsgSolved, sym != nullptr ? sym->name : "", kOutDouble, &row->values[k], 8);
  }
  outpv::unlock(model);
  job->table = table;
}

void outsolverow(OutSolveJob* job) {
  if (job == nullptr || job->row == nullptr) return;
  OutSolveRow* row = job->row;
  row->rep = job->replicate;
  const double lag = job->task != nullptr ? job->task->lag : 0.0;
  row->lag = std::isfinite(lag) && std::fabs(lag) < 2147483647.0 ? static_cast<int32_t>(lag) : 0;
  row->obs = job->task != nullptr ? static_cast<int32_t>(job->task->obscount) : 0;
  row->iter = job->iterations;
  for (int32_t k = 0; k < job->nvars; ++k) {
    row->values[k] = job->solved != nullptr && job->solved[k] != nullptr ? *job->solved[k] : outpv::missing();
  }
  outtablerow(job->table);
}

}  // namespace omb
