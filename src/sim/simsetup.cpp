// The set-up of a solve run: option defaults and conflicts, the solve pool
// and one simulation job per task with its seed, the statistics rows, the
// lists (simlists.cpp), the Jacobian pattern and one linear-equation solver
// object per job, the per-job work arrays, the bindings through which each
// job reaches its variables in its own program instance, and the lead-in
// count.  Runs once per run on the calling thread; every failure raises the
// run's error flag and ends the set-up.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/ode.h"
#include "frame/model.h"
#include "opt/opt.h"
#include "rng/rng.h"
#include "sim/sim.h"
#include "sim/simdraw.h"
#include "sim/simcso.h"
#include "sim/simint.h"
#include "sim/simstruct.h"
#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spssolver.h"

namespace omb {
namespace {

constexpr double kConvergeDefault = 1e-8;
constexpr double kSingularDefault = 1e-12;
constexpr double kSingularFloor = 1.110223024625157e-16;
constexpr int32_t kMsgLimitDefault = 50;
constexpr int32_t kMaxIterDefault = 50;
constexpr int32_t kMaxSubIterDefault = 10;
constexpr int kMarkByte = kSimMarkByte;
constexpr uint32_t kDerivKind = 1;
constexpr uint32_t kDerivCode = 101;
// The program's derivative mode of a request that leaves the integrated
// variables out.
constexpr int64_t kOdeDerivMode = 27;
constexpr size_t kTextChars = 256;

template <class T>
T* poolarray(OmbModel* model, ZvPool* pool, int64_t n) {
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

bool failed(const OmbModel* model) { return ombtesterror(model->runopts) != 0; }

const char* methodword(uint8_t method) {
  switch (method) {
    case kSimSeidel: return "SEIDEL";
    case kSimJacobi: return "JACOBI";
    case kSimOnePass: return "ONEPASS";
    default: return "NEWTON";
  }
}

std::string nametext(const char* name) { return name != nullptr ? std::string(name) : std::string(); }

}  // namespace

void simsolvedefaults(OmbModel* model) {
  OmbSolveOptions* so = model->solveopts;
  OmbRunOptions* run = model->runopts;
  ZvMessages* msgs = simmsgs(model);
  if (so->converge <= 0.0) so->converge = kConvergeDefault;
  if (run->singulartol > 0.0) run->singulartol = std::max(run->singulartol, kSingularFloor);
  else run->singulartol = kSingularDefault;
  if (run->reportlimit < 1) run->reportlimit = kMsgLimitDefault;
  if (so->solvemethod == 0) so->solvemethod = kSimNewton;
  const OmbDataDesc* sdata = model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescSData]) : nullptr;
  if (so->solvemethod == kSimSeidel && so->replications > 0 && ombdsopen(sdata) != 0) {
    ombmsg(msgs, kZvLevelWarning, kSimMsgSeidelAsJacobi, static_cast<int>(so->replications), ombdsname(sdata));
    so->solvemethod = kSimJacobi;
  }
  if (so->staticsolve != 0 && so->horizon > 0) {
    ombmsg(msgs, kZvLevelWarning, kSimMsgStaticHorizon, static_cast<int>(so->horizon));
    so->horizon = 0;
  }
  if (so->horizonconflict != 0 && so->horizon > 0) {
    ombmsg(msgs, kZvLevelWarning, kSimMsgHorizonConflict, static_cast<int>(so->horizon));
    so->horizonconflict = 0;
  }
  if (so->maxiter < 1 && so->solvemethod != kSimOnePass) so->maxiter = kMaxIterDefault;
  if (so->maxsubiter < 0) so->maxsubiter = kMaxSubIterDefault;
}

namespace {

// ---- the jobs, with their seeds
void makejobs(OmbModel* model, SimSolveBlock* block) {
  ZvProgram* prog = simprogram(model);
  const int64_t n = ombntasks(model);
  block->jobcount = static_cast<int32_t>(n);
  block->jobs = poolarray<SimJobHead*>(model, block->jobpool, n);
  auto* records = poolarray<SimJob>(model, block->jobpool, n);
  if (block->jobs == nullptr || records == nullptr) return;
  for (int64_t j = 0; j < n; ++j) {
    SimJob* job = &records[j];
    job->model = model;
    job->task = static_cast<int32_t>(j);
    job->instance = prog->instance(prog, j);
    job->worsteq = -1;
    block->jobs[j] = job;
  }
}

void seeds(OmbModel* model, SimSolveBlock* block) {
  const OmbSolveOptions* so = model->solveopts;
  if (so->replications == 0) return;
  const uint32_t first = so->seed >= 1 ? static_cast<uint32_t>(so->seed) : zvnrseed31();
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    job->seedword = job->startseed = static_cast<int32_t>(first + static_cast<uint32_t>(j));
  }
}

void statstable(OmbModel* model, SimSolveBlock* block) {
  const int64_t rows = ombnouter(model);
  auto* table = static_cast<SimRowStats*>(omballoc(sizeof(SimRowStats) * static_cast<uint64_t>(rows > 0 ? rows : 1), model));
  if (table == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  for (int64_t r = 0; r < rows; ++r)
    for (SimRowStats::Cell* c : {&table[r].firstseed, &table[r].itertotal, &table[r].maxseed, &table[r].itermax,
                                 &table[r].solvedcount})
      c->tag = kSimStatsTag;
  block->statstable = table;
  auto* counts = static_cast<SimRowCounts*>(omballoc(sizeof(SimRowCounts) * static_cast<uint64_t>(rows > 0 ? rows : 1), model));
  if (counts == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  block->rowcounts = counts;
}

ZvSymbol* constant(ZvProgram* prog, const char* text, double value) {
  ZvSymbol* s = prog->find(prog, text, static_cast<int64_t>(std::strlen(text)), 0);
  return s != nullptr ? s : prog->constant(prog, text, static_cast<int64_t>(std::strlen(text)), value);
}

// ---- NEWTON: the pattern, its checks, the solver objects (the constrained
// solve takes the pattern and its checks, and the solver objects only for
// the consistent values of differential equations)
void newtonprep(OmbModel* model, SimSolveBlock* block, bool solvers = true) {
  OmbOdeModel* ode = ombodebind(model, model->pool);
  if (failed(model)) return;
  if (ode != nullptr) {
    for (int32_t j = 0; j < block->jobcount && j < ode->nslots; ++j) {
      auto* job = static_cast<SimJob*>(block->jobs[j]);
      job->odework = &ode->work[j];
      ode->work[j].task = &model->tasks[job->task];
    }
  }
  const int32_t built = simjacpattern(model);
  if (failed(model)) return;
  // A state that the integration gives has its differential equation, not
  // an equation in general form: it is not counted among the variables
  // without a normalized equation.
  for (int32_t i = 0; i < simnvars(block) && i < simneqs(block); ++i) {
    if ((block->eqlist.items[i]->flags[kMarkByte] & kSimMarkOdeEq) == 0) continue;
    const int32_t e = block->vareq != nullptr ? block->vareq[i] : -1;
    if (e < 0 || (block->eqlist.items[e]->flags[2] & kSimNormalizedFlag) == 0)
      block->unmatchedcount = std::max(0, block->unmatchedcount - 1);
  }
  if (ode != nullptr && ombodederivs(model, model->pool, &block->varlist, built, ode) != 0) {
    ombseterror(model->runopts);
    return;
  }
  const int32_t nv = simnvars(block);
  if (built == 1) {
    const SimPattern& p = block->jacpattern;
    for (int32_t i = 0; i < nv; ++i) {
      if (p.colcounts != nullptr && p.colcounts[i] > 0) continue;
      ombmsg(simmsgs(model), kZvLevelError, kSimMsgNoDependence, block->varnames[i]);
      ombseterror(model->runopts);
      return;
    }
    for (int32_t i = 0; i < simneqs(block); ++i) {
      if (p.rowcounts != nullptr && p.rowcounts[i] > 0) continue;
      ombmsg(simmsgs(model), kZvLevelError, kSimMsgEqNoVariable, block->eqvarnames[i]);
      ombseterror(model->runopts);
      return;
    }
  }
  if (!solvers) return;
  const OmbRunOptions* run = model->runopts;
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    job->eqfixed = poolarray<int32_t>(model, block->jobpool, nv);
    job->varfixed = poolarray<int32_t>(model, block->jobpool, nv);
    job->linesearch = poolarray<OptLineSearch>(model, block->jobpool, 1);
    if (failed(model)) return;
    SpsLinSolver* solver = spslinsolnew(model, block->jobpool, nv);
    if (solver == nullptr) {
      ombseterror(model->runopts);
      return;
    }
    solver->tolerance = run->singulartol;
    solver->detailflag = run->printall;
    solver->traceword = run->trace;
    job->linsolver = solver;
    if (solver->analyse(solver, &block->jacpattern) != 0) {
      ombseterror(model->runopts);
      return;
    }
  }
}

// ---- SEIDEL and JACOBI (and ONEPASS without unmatched variables): the
// general-form equations and their diagonal derivatives
void sweepprep(OmbModel* model, SimSolveBlock* block) {
  ZvProgram* prog = simprogram(model);
  const int32_t nv = simnvars(block);
  const int32_t neq = simneqs(block);
  bool anymarked = false;
  if (block->unmatchedcount == 0) {
    for (int32_t i = 0; i < nv && i < neq; ++i) {
      ZvSymbol* v = block->varlist.items[i];
      if (prog->anyrelated(prog, v, 0, 1, 0) == 0) continue;
      for (ZvSymbol* r = prog->nextrelated(prog, v, nullptr, 0, 0); r != nullptr; r = prog->nextrelated(prog, v, r, 0, 0)) {
        if (r->namelen != v->namelen + 5u) continue;
        if (ombcasecmp(r->name + 5, v->name, v->namelen) != 0) continue;
        block->eqlist.items[i]->flags[kMarkByte] |= kSimMarkGeneral;
        anymarked = true;
        break;
      }
    }
  } else {
    for (int32_t i = 0; i < neq; ++i) block->eqlist.items[i]->flags[kMarkByte] |= kSimMarkGeneral;
    anymarked = neq > 0;
  }
  SimPattern& p = block->jacpattern;
  p = SimPattern{};
  prog->initlist(prog, &p.entries, nv);
  prog->copylist(prog, &block->varlist, &p.columns);
  if (!anymarked) {
    prog->copylist(prog, &block->eqlist, &p.rows);
    for (int32_t i = 0; i < nv; ++i) prog->append(prog, &p.entries, nullptr);
    return;
  }
  // ---- the rows, and the (equation, variable) pairs whose diagonal
  // derivative a sweep reads
  prog->initlist(prog, &p.rows, nv);
  auto matched = [block](int32_t i) { return block->varmatcheq != nullptr ? block->varmatcheq[i] : i; };
  std::vector<int32_t> marked;  // positions i of the marked pairs, in order
  ZvSymList fns{}, vars{};
  prog->initlist(prog, &fns, nv);
  prog->initlist(prog, &vars, nv);
  for (int32_t i = 0; i < nv; ++i) {
    const int32_t at = matched(i);
    ZvSymbol* eq = at >= 0 && at < neq ? block->eqlist.items[at] : nullptr;
    prog->append(prog, &p.rows, eq);
    if (eq == nullptr || (eq->flags[kMarkByte] & kSimMarkGeneral) == 0) continue;
    prog->append(prog, &fns, eq);
    prog->append(prog, &vars, block->varlist.items[i]);
    marked.push_back(i);
  }
  // ---- one request for all of them: its pattern holds every derivative of
  // the marked equations in the marked variables that is not a structural
  // zero; entry (k, k) is the derivative of pair k.  (A request per pair
  // would regenerate the program once per equation.)
  std::vector<ZvSymbol*> diagonal(static_cast<size_t>(nv), nullptr);
  ZvDerivRequest req{};
  req.functions = &fns;
  req.variables = &vars;
  req.code1 = kDerivKind;
  req.code2 = kDerivCode;
  const int64_t status = prog->derivatives(prog, &req, 0);
  if (status == 0) {
    const SimPattern& d = req.pattern;
    for (uint32_t e = 0; e < d.entries.count; ++e) {
      const uint32_t k = d.rowindex[e];
      if (k == d.colindex[e] && k < marked.size()) diagonal[static_cast<size_t>(marked[k])] = d.entries.items[e];
    }
  }
  // The symbols stay the program's; the pattern around them goes.
  simsparsefree(model, req.pattern.pool, &req.pattern);
  prog->freelist(prog, &fns);
  prog->freelist(prog, &vars);
  for (int32_t i : marked) {
    if (diagonal[static_cast<size_t>(i)] != nullptr) continue;
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgNoDiagonal, block->varnames[i],
           block->eqnames[matched(i)]);
    ombseterror(model->runopts);
    return;
  }
  for (int32_t i = 0; i < nv; ++i) prog->append(prog, &p.entries, diagonal[static_cast<size_t>(i)]);
}

// The variables of the model's simultaneous blocks (more than one
// variable each) in the solve list's order, or "" when it has none.  A
// lagged read links blocks as a current one does, so a program with lags is
// left to the passes, which tell the two apart.
std::string simultaneousnames(OmbModel* model, const SimSolveBlock* block) {
  const auto* st = static_cast<const SimStructure*>(block->structure);
  if (st == nullptr || model->runopts->programlag != 0) return {};
  const SimBlockGraph& g = st->squaregraph;
  if (g.nodecomp == nullptr || g.compcount >= g.nodecount) return {};
  std::vector<int32_t> size(static_cast<size_t>(g.compcount), 0);
  for (int32_t k = 0; k < g.nodecount; ++k) size[static_cast<size_t>(g.nodecomp[k])] += 1;
  std::vector<char> inblock(static_cast<size_t>(simnvars(block)), 0);
  for (int32_t k = 0; k < g.nodecount; ++k)
    if (size[static_cast<size_t>(g.nodecomp[k])] > 1) inblock[static_cast<size_t>(st->colvar[g.localtoglobal[k]])] = 1;
  return simvarnames(block, inblock);
}

// The variables on a cycle of the model's dependencies within the
// observation, in the solve list's order, or "" when there is none.  The
// value of variable j depends on variable i when the derivative of j's
// predicted value (of its equation, for one in general form) in i is not a
// structural zero: a lagged read is data at the observation and has none,
// so a model that is recursive but for its lags is no cycle.  A predicted
// value that reads its own variable is a cycle of one.  (The pass runs
// without derivatives, so the derivative code this adds is never run.)
std::string currentcycles(OmbModel* model, const SimSolveBlock* block) {
  ZvProgram* prog = simprogram(model);
  const int32_t nv = simnvars(block);
  const int32_t neq = simneqs(block);
  ZvSymList fns{};
  prog->initlist(prog, &fns, nv);
  std::vector<char> predicted(static_cast<size_t>(nv), 0);
  for (int32_t i = 0; i < nv; ++i) {
    ZvSymbol* v = block->varlist.items[i];
    ZvSymbol* f = prog->findprefixed(prog, "PRED.", 5, v->name, v->namelen, 0);
    predicted[static_cast<size_t>(i)] = f != nullptr ? 1 : 0;
    const int32_t at = block->varmatcheq != nullptr ? block->varmatcheq[i] : i;
    if (f == nullptr && at >= 0 && at < neq) f = block->eqlist.items[at];
    if (f == nullptr) {
      prog->freelist(prog, &fns);
      return {};
    }
    prog->append(prog, &fns, f);
  }
  ZvDerivRequest req{};
  req.functions = &fns;
  req.variables = const_cast<ZvSymList*>(&block->varlist);
  req.code1 = kDerivKind;
  req.code2 = kDerivCode;
  const int64_t status = prog->derivatives(prog, &req, 0);
  // ---- the graph: an edge i -> j for each dependency of j on i
  std::vector<std::vector<int32_t>> next(static_cast<size_t>(nv));
  std::vector<char> cyclic(static_cast<size_t>(nv), 0);
  const SimPattern& d = req.pattern;
  for (uint32_t e = 0; status == 0 && e < d.entries.count; ++e) {
    const auto j = static_cast<int32_t>(d.rowindex[e]), i = static_cast<int32_t>(d.colindex[e]);
    if (i < 0 || i >= nv || j < 0 || j >= nv || d.entries.items[e] == nullptr) continue;
    if (i != j) next[static_cast<size_t>(i)].push_back(j);
    else if (predicted[static_cast<size_t>(j)] != 0) cyclic[static_cast<size_t>(j)] = 1;
  }
  simsparsefree(model, req.pattern.pool, &req.pattern);
  prog->freelist(prog, &fns);
  if (status != 0) return {};
  // ---- its strongly connected components, from the graph by columns
  // (column i holds every j that depends on i); one of more than one
  // variable is a cycle
  std::vector<int32_t> colptr(static_cast<size_t>(nv) + 1, 0), rowind;
  for (int32_t i = 0; i < nv; ++i) {
    rowind.insert(rowind.end(), next[static_cast<size_t>(i)].begin(), next[static_cast<size_t>(i)].end());
    colptr[static_cast<size_t>(i) + 1] = static_cast<int32_t>(rowind.size());
  }
  std::vector<int32_t> order(static_cast<size_t>(nv)), starts(static_cast<size_t>(nv)), work(2 * static_cast<size_t>(nv));
  int32_t ncomp = 0;
  spsblocktri(nv, colptr.data(), rowind.data(), order.data(), &ncomp, starts.data(), work.data());
  for (int32_t c = 0; c < ncomp; ++c) {
    const int32_t from = starts[static_cast<size_t>(c)], to = c + 1 < ncomp ? starts[static_cast<size_t>(c) + 1] : nv;
    for (int32_t p = from; to - from > 1 && p < to; ++p) cyclic[static_cast<size_t>(order[static_cast<size_t>(p)])] = 1;
  }
  if (std::find(cyclic.begin(), cyclic.end(), 1) == cyclic.end()) return {};
  return simvarnames(block, cyclic);
}

void onepassprep(OmbModel* model, SimSolveBlock* block) {
  if (block->unmatchedcount == 0) {
    sweepprep(model, block);
    if (failed(model)) return;
    // No observation of a simultaneous model can be solved by passes: it is
    // refused before any is tried.
    std::string names = simultaneousnames(model, block);
    if (names.empty()) names = currentcycles(model, block);
    if (names.empty()) return;
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgOnePassSimultaneous, names.c_str(), 1LL);
    ombseterror(model->runopts);
    return;
  }
  ZvMessages* msgs = simmsgs(model);
  ombmsg(msgs, kZvLevelError, kSimMsgNotNormalized, "ONEPASS");
  ombmsg(msgs, kZvLevelInfo, kSimMsgNotNormalizedCount, static_cast<int>(block->unmatchedcount));
  for (int32_t i = 0; i < simnvars(block); ++i) {
    const int32_t e = block->eqvar != nullptr ? block->vareq[i] : -1;
    const bool normalized = e >= 0 && (block->eqlist.items[e]->flags[2] & kSimNormalizedFlag) != 0;
    if (!normalized) ombmsgprint(msgs, kZvLevelInfo, u" %hs", 0, block->varnames[i]);
  }
  ombseterror(model->runopts);
}

// ---- per-job work arrays
void workarrays(OmbModel* model, SimSolveBlock* block) {
  const int32_t nv = simnvars(block);
  const int32_t neq = std::max(nv, simneqs(block));
  ZvPool* pool = block->jobpool;
  block->actualindex = poolarray<int32_t>(model, pool, nv);
  for (int32_t j = 0; j < block->jobcount && !failed(model); ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    job->valueaddr = poolarray<double*>(model, pool, nv);
    job->eqresidaddr = poolarray<double*>(model, pool, neq);
    job->actualaddr = poolarray<double*>(model, pool, nv);
    job->predaddr = poolarray<double*>(model, pool, nv);
    job->residaddr = poolarray<double*>(model, pool, nv);
    job->outresid = poolarray<double>(model, pool, nv);
    job->residcopy = poolarray<double>(model, pool, neq);
    job->prevvalues = poolarray<double>(model, pool, nv);
    job->ownresid = poolarray<double>(model, pool, nv);
    job->newtondir = poolarray<double>(model, pool, nv);
    job->basepoint = poolarray<double>(model, pool, nv);
    job->haddr = poolarray<double*>(model, pool, neq);
    if (model->solveopts->replications != 0) {
      job->residsaved = poolarray<double>(model, pool, neq);
      job->errvalues = poolarray<double>(model, pool, nv);
      for (int32_t i = 0; job->errvalues != nullptr && i < nv; ++i) job->errvalues[i] = ombmissing();
    }
  }
  if (model->runopts->storage != nullptr) {
    const int64_t bytes = int64_t{block->jobcount} * (int64_t{nv} * (8 * 11) + int64_t{neq} * 8);
    model->runopts->storage[0] += static_cast<int32_t>(bytes);
  }
}

// ---- the per-job table of the Jacobian entries' values (resolved by the
// job at its first evaluation: the instances are its own)
void jacvalues(OmbModel* model, SimSolveBlock* block) {
  const uint32_t count = block->jacpattern.entries.count;
  if (count == 0) return;
  for (int32_t j = 0; j < block->jobcount && !failed(model); ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    job->jacvalue = poolarray<const double*>(model, block->jobpool, count);
    job->jacinstance = nullptr;
  }
}

// ---- a model without lags is solved statically
void nolags(OmbModel* model, const SimSolveBlock* block) {
  OmbRunOptions* run = model->runopts;
  OmbSolveOptions* so = model->solveopts;
  if (run->lagcount >= 1 || (so->dynamicstart == 0 && so->horizon == 0 && so->staticsolve == 0)) return;
  char text[kTextChars + 1] = {};
  const int64_t n = ombmsgformat8(model, text, kTextChars,
                                  run->textselect != 0 ? kSimMsgNoLagsText : kSimMsgNoLagsTextAlt);
  text[std::clamp<int64_t>(n, 0, kTextChars)] = '\0';
  ZvMessages* msgs = simmsgs(model);
  // A model with differential equations is dynamic without lags: its states
  // are integrated through each series whatever the lag options say.
  const bool odes = block->jobcount > 0 && static_cast<const SimJob*>(block->jobs[0])->odework != nullptr;
  if (so->dynamicstart > 0) ombmsg(msgs, kZvLevelWarning, odes ? kSimMsgNoLagsStartOde : kSimMsgNoLagsStart, text);
  if (so->staticsolve != 0 && !odes) ombmsg(msgs, kZvLevelWarning, kSimMsgNoLagsStatic, text);
  if (so->horizon != 0)
    ombmsg(msgs, kZvLevelWarning, odes ? kSimMsgNoLagsHorizonOde : kSimMsgNoLagsHorizon, static_cast<int>(so->horizon),
           text);
  so->dynamicstart = 0;
  so->staticsolve = 1;
  so->horizon = 0;
}

// ---- bindings of every job to its variables, equations and H. values
void bindings(OmbModel* model, SimSolveBlock* block) {
  ZvProgram* prog = simprogram(model);
  const int32_t nv = simnvars(block);
  const int32_t neq = simneqs(block);
  const int32_t last = block->jobcount - 1;
  ZvSymbol* zero = constant(prog, "0", 0.0);
  block->actualcount = 0;
  for (int32_t j = 0; j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    OmbTaskRec* task = &model->tasks[j];
    for (int32_t i = 0; i < nv; ++i) {
      ZvSymbol* v = block->varlist.items[i];
      ombbindadd(task, v, reinterpret_cast<void**>(&job->valueaddr[i]));
      if (ZvSymbol* pred = prog->findprefixed(prog, "PRED.", 5, v->name, v->namelen, 0); pred != nullptr)
        ombbindadd(task, pred, reinterpret_cast<void**>(&job->predaddr[i]));
      if (ZvSymbol* resid = prog->findprefixed(prog, "RESID.", 6, v->name, v->namelen, 0); resid != nullptr)
        ombbindadd(task, resid, reinterpret_cast<void**>(&job->residaddr[i]));
      else
        job->residaddr[i] = &job->ownresid[i];
      ZvSymbol* actual = prog->findprefixed(prog, "ACTUAL.", 7, v->name, v->namelen, 0);
      // The ACTUAL. value is data when the variable is a column of the input.
      const bool listed = actual != nullptr && (ombsymlisted(actual) != 0 || ombsymlisted(v) != 0);
      if (listed && (actual->type == kSymNumeric || actual->type == ' ')) {
        ombbindadd(task, actual, reinterpret_cast<void**>(&job->actualaddr[i]));
        if (j == last) block->actualindex[block->actualcount++] = i;
      }
    }
    for (int32_t e = 0; e < neq; ++e) {
      ZvSymbol* eq = block->eqlist.items[e];
      // an equation whose variable the integration determines has residual 0
      ZvSymbol* target = (eq->flags[kMarkByte] & kSimMarkOdeEq) != 0 ? zero : eq;
      ombbindadd(task, target, reinterpret_cast<void**>(&job->eqresidaddr[e]));
    }
  }
  // ---- H. terms: each equation's variance value, or the constant 1
  ZvSymbol* one = constant(prog, "1", 1.0);
  prog->initlist(prog, &block->hlist, neq + 1);
  for (int32_t e = 0; e < neq; ++e) {
    const ZvSymbol* eq = block->eqlist.items[e];
    const bool q = eq->namelen > 1 && (eq->name[1] == 'Q' || eq->name[1] == 'q');
    const size_t skip = std::min<size_t>(q ? 3 : 6, eq->namelen);
    ZvSymbol* h = prog->findprefixed(prog, "H.", 2, eq->name + skip, static_cast<int64_t>(eq->namelen - skip), 0);
    if (h != nullptr) prog->append(prog, &block->hlist, h);
    for (int32_t j = 0; j < block->jobcount; ++j) {
      auto* job = static_cast<SimJob*>(block->jobs[j]);
      ZvSymbol* target = h != nullptr ? h : one;
      if (target != nullptr) ombbindadd(&model->tasks[j], target, reinterpret_cast<void**>(&job->haddr[e]));
    }
  }
}

// ---- the lead-in count
void leadin(OmbModel* model, SimSolveBlock* block) {
  OmbRunOptions* run = model->runopts;
  if (run->leadingiven != 0) {
    run->leadin = run->leadinvalue;
    return;
  }
  if (run->leadinfromlag != 0) {
    run->leadin = run->programlag;
    return;
  }
  ZvProgram* prog = simprogram(model);
  ZvSymList all{};
  prog->initlist(prog, &all, static_cast<int64_t>(block->eqlist.count + block->hlist.count) + 1);
  for (uint32_t i = 0; i < block->eqlist.count; ++i) prog->append(prog, &all, block->eqlist.items[i]);
  for (uint32_t i = 0; i < block->hlist.count; ++i) prog->append(prog, &all, block->hlist.items[i]);
  int32_t first = 0, second = 0;
  prog->largestlag(prog, &all, &first, &second);
  prog->freelist(prog, &all);
  run->leadin = first;
}

// The SEIDEL marker as a program variable: the program reads it to know
// whether each equation updates its variable at once.
ZvSymbol* seidelmarker(OmbModel* model) {
  OmbRunOptions* run = model->runopts;
  ZvProgram* prog = simprogram(model);
  OmbRegEntry* entry = run->registry != nullptr && run->regseidel >= 0 && run->regseidel < run->regcount
                           ? run->registry[run->regseidel]
                           : nullptr;
  if (entry != nullptr && entry->symbol != nullptr) return static_cast<ZvSymbol*>(entry->symbol);
  ZvSymbol* s = prog->find(prog, "__SEIDEL", 8, 0);
  if (s == nullptr) s = prog->create(prog, "__SEIDEL", 8, kSymVariable, kSymNumeric);
  if (entry != nullptr) entry->symbol = s;
  return s;
}

}  // namespace

namespace {

// The ODE model of the solve: the first job's ODE work record's, when it has
// state variables.
const OmbOdeModel* solveodemodel(const SimSolveBlock* block) {
  if (block->jobcount < 1 || block->jobs == nullptr || block->jobs[0] == nullptr) return nullptr;
  const auto* work = static_cast<const OmbOdeWork*>(static_cast<const SimJob*>(block->jobs[0])->odework);
  if (work == nullptr || work->model == nullptr || work->model->Y.count == 0) return nullptr;
  return work->model;
}

// The pattern of a model with differential equations.  The integration
// determines the states and the algebraic variables of the ODE system, so
// only the other solved variables (L) get derivatives from the program; a
// variable the integration determines gets the entry -1 alone at its own
// row and column, and its equation is marked so that its residual is the
// constant 0: Newton leaves the integrated value as it is.  Returns 1 with
// the pattern built, 0 when the ODE system determines every solved
// variable (odeonly) or the request failed (the error flag is then raised).
int32_t odepattern(OmbModel* model, SimSolveBlock* block, ZvProgram* prog, const OmbOdeModel* ode) {
  // ---- L: the solved variables that are neither states nor algebraic
  ZvSymList withoutstates{}, rest{};
  prog->difference(prog, &block->varlist, ode->Y.count, ode->Y.items, &withoutstates);
  prog->difference(prog, &withoutstates, ode->B.count, ode->B.items, &rest);
  prog->freelist(prog, &withoutstates);
  // the equations of the variables the integration determines (the
  // starting values of an observation leave those variables to it too)
  const uint32_t nv = block->varlist.count;
  auto inrest = [&](const ZvSymbol* v) {
    for (uint32_t k = 0; k < rest.count; ++k)
      if (rest.items[k] == v) return true;
    return false;
  };
  for (uint32_t i = 0; i < nv && i < block->eqlist.count; ++i)
    if (!inrest(block->varlist.items[i])) block->eqlist.items[i]->flags[kMarkByte] |= kSimMarkOdeEq;
  block->odeonly = 0;
  if (rest.count == 0) {
    block->odeonly = 1;
    prog->freelist(prog, &rest);
    return 0;
  }

  // ---- the program's derivatives of the equations in L
  for (uint32_t i = 0; i < nv; ++i) block->varlist.items[i]->flags[kMarkByte] &= ~kSimMarkPreferred;
  for (uint32_t i = 0; i < rest.count; ++i) rest.items[i]->flags[kMarkByte] |= kSimMarkPreferred;
  prog->mode(prog, kOdeDerivMode);
  ZvDerivRequest req{};
  req.functions = &block->eqlist;
  req.variables = &rest;
  req.code1 = kDerivKind;
  req.code2 = kDerivCode;
  const int64_t status = prog->derivatives(prog, &req, 0);
  // Whatever the request made, even after a failure, is the block's to free.
  block->jacpattern = req.pattern;
  if (status != 0) {
    prog->freelist(prog, &rest);
    ombseterror(model->runopts);
    return 0;
  }

  // ---- the final entries: the answer's rows of L, -1 on the others
  SimPattern& pat = block->jacpattern;
  ZvPool* pool = pat.pool != nullptr ? pat.pool : block->jobpool;
  const uint64_t cap = pat.entries.count + nv;
  ZvSymbol* minusone = constant(prog, "-1", -1.0);
  ZvSymList entries{};
  prog->initlist(prog, &entries, static_cast<int64_t>(cap));
  auto* rowindex = static_cast<uint32_t*>(ombpoolalloc(pool, sizeof(uint32_t) * cap, model));
  auto* colindex = static_cast<uint32_t*>(ombpoolalloc(pool, sizeof(uint32_t) * cap, model));
  auto* rowcounts = static_cast<uint32_t*>(ombpoolalloc(pool, sizeof(uint32_t) * (nv + 1), model));
  auto* colcounts = static_cast<uint32_t*>(ombpoolalloc(pool, sizeof(uint32_t) * (nv + 1), model));
  if (minusone == nullptr || rowindex == nullptr || colindex == nullptr || rowcounts == nullptr ||
      colcounts == nullptr || failed(model)) {
    for (uint32_t* a : {rowindex, colindex, rowcounts, colcounts})
      if (a != nullptr) ombpoolfree(a, pool);
    prog->freelist(prog, &entries);
    prog->freelist(prog, &rest);
    ombseterror(model->runopts);
    return 0;
  }
  std::fill(rowcounts, rowcounts + nv, 0u);
  std::fill(colcounts, colcounts + nv, 0u);
  // the answer's columns are positions in L; the final ones positions in
  // the solved-variable list
  auto position = [&](const ZvSymbol* v) {
    uint32_t j = 0;
    while (j < nv && block->varlist.items[j] != v) ++j;
    return j;
  };
  uint32_t count = 0;
  for (uint32_t i = 0; i < nv; ++i) {
    if (inrest(block->varlist.items[i])) {
      for (uint64_t k = 0; k < pat.entries.count; ++k) {
        if (pat.rowindex[k] != i) continue;
        const uint32_t col = position(rest.items[pat.colindex[k]]);
        prog->append(prog, &entries, pat.entries.items[k]);
        rowindex[count] = i;
        colindex[count] = col;
        ++rowcounts[i];
        ++colcounts[col];
        ++count;
      }
    } else {
      prog->append(prog, &entries, minusone);
      rowindex[count] = i;
      colindex[count] = i;
      ++rowcounts[i];
      ++colcounts[i];
      ++count;
    }
  }

  // ---- into the pattern: the new entries and indices, every solved
  // variable as a column
  for (uint32_t* a : {pat.rowindex, pat.colindex, pat.rowcounts, pat.colcounts})
    if (a != nullptr) ombpoolfree(a, pool);
  prog->freelist(prog, &pat.entries);
  prog->freelist(prog, &pat.columns);
  pat.entries = entries;
  prog->copylist(prog, &block->varlist, &pat.columns);
  pat.rowindex = rowindex;
  pat.colindex = colindex;
  pat.rowcounts = rowcounts;
  pat.colcounts = colcounts;
  pat.pool = pool;
  prog->freelist(prog, &rest);
  return 1;
}

}  // namespace

int32_t simjacpattern(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  ZvProgram* prog = simprogram(model);
  for (uint32_t i = 0; i < block->eqlist.count; ++i) block->eqlist.items[i]->flags[kMarkByte] &= ~kSimMarkOdeEq;
  if (const OmbOdeModel* ode = solveodemodel(block); ode != nullptr) return odepattern(model, block, prog, ode);
  ZvDerivRequest req{};
  req.functions = &block->eqlist;
  req.variables = &block->varlist;
  req.code1 = kDerivKind;
  req.code2 = kDerivCode;
  const int64_t status = prog->derivatives(prog, &req, 0);
  // Whatever the request made, even after a failure, is the block's to free.
  block->jacpattern = req.pattern;
  if (status != 0) {
    ombseterror(model->runopts);
    return 0;
  }
  return 1;
}

void simsetuprelease(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  if (block == nullptr) return;
  simcsorelease(model);
  // ---- the solver objects, while the solve pool that holds them lives
  for (int32_t j = 0; block->jobs != nullptr && j < block->jobcount; ++j) {
    auto* job = static_cast<SimJob*>(block->jobs[j]);
    if (job == nullptr) continue;  // a set-up that stopped between the two job arrays
    auto* solver = static_cast<SpsLinSolver*>(job->linsolver);
    if (solver != nullptr && solver->release != nullptr) solver->release(solver);
    job->linsolver = nullptr;
  }
  // ---- the ODE binding record's solver objects and lists
  if (block->jobs != nullptr && block->jobcount > 0 && block->jobs[0] != nullptr) {
    auto* work = static_cast<OmbOdeWork*>(static_cast<SimJob*>(block->jobs[0])->odework);
    if (work != nullptr) model->runsvc->odefree(model, work->model);
    for (int32_t j = 0; j < block->jobcount; ++j)
      if (block->jobs[j] != nullptr) static_cast<SimJob*>(block->jobs[j])->odework = nullptr;
  }
  // ---- the structure, whose pool also holds the dependency records that
  // the front end has shown by now
  if (auto* st = static_cast<SimStructure*>(block->structure); st != nullptr) {
    block->structure = nullptr;
    block->fullplot = nullptr;
    ombpooldel(st->pool);
  }
  // ---- the program's lists
  ZvProgram* prog = simprogram(model);
  if (prog == nullptr) return;
  simsparsefree(model, block->jacpattern.pool, &block->jacpattern);
  for (ZvSymList* list : {&block->varlist, &block->eqlist, &block->eqlhs, &block->hlist, &block->runlistcopy})
    if (list->items != nullptr) prog->freelist(prog, list);
}

void simsolvesetup(OmbModel* model) {
  OmbRunOptions* run = model->runopts;
  OmbSolveOptions* so = model->solveopts;
  SimSolveBlock* block = simblockof(model);
  ZvProgram* prog = simprogram(model);
  if (block == nullptr || prog == nullptr) {
    ombseterror(run);
    return;
  }

  // ---- differential equations are integrated between observations by
  // NEWTON and the constrained solve; the sweeps would leave the states
  // where they are
  ZvSymList dert{};
  prog->collectprefix(prog, &dert, "DERT.", 5);
  const bool odes = dert.count > 0;
  if (dert.items != nullptr) prog->freelist(prog, &dert);
  if (odes && (so->solvemethod == kSimSeidel || so->solvemethod == kSimJacobi || so->solvemethod == kSimOnePass)) {
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgOdeSweep, methodword(so->solvemethod));
    ombseterror(run);
    return;
  }

  // ---- the solve pool and the jobs
  block->jobpool = ombpoolnew();
  if (block->jobpool == nullptr) {
    ombseterror(run);
    return;
  }
  makejobs(model, block);
  if (failed(model)) return;
  block->onepass = so->solvemethod == kSimOnePass ? 1 : 0;
  simsolvedefaults(model);
  seeds(model, block);
  if (run->outresid == 0 && run->outactual == 0 && run->outerrors == 0) run->outpred = 1;
  statstable(model, block);
  if (failed(model)) return;

  // ---- lists and the program's lags
  simbuildlists(model);
  if (failed(model)) return;
  simanalyze(model);
  if (failed(model)) return;
  run->programlag = static_cast<int32_t>(prog->query(prog, 'l'));
  run->leadinexec = static_cast<int32_t>(prog->query(prog, 'x'));

  // ---- the solution method
  switch (so->solvemethod) {
    case kSimNewton: newtonprep(model, block); break;
    case kSimOnePass: onepassprep(model, block); break;
    case kSimSeidel:
    case kSimJacobi: sweepprep(model, block); break;
    case kSimInterior:
    case kSimActive: newtonprep(model, block, odes); break;
    default:
      ombunavailable(model, "this solution method");
      return;
  }
  if (failed(model)) return;
  if (so->solvemethod == kSimSeidel || so->solvemethod == kSimOnePass) {
    ZvSymbol* marker = seidelmarker(model);
    prog->seidel(prog, &block->varlist, marker, &block->jacpattern.rows, so->horizonconflict);
  }

  workarrays(model, block);
  if (failed(model)) return;
  const bool constrained = so->solvemethod == kSimInterior || so->solvemethod == kSimActive;
  if (constrained) {
    simoptsetup(model);
    if (failed(model)) return;
  }
  jacvalues(model, block);
  if (failed(model)) return;
  ombbindactual(model);
  nolags(model, block);
  bindings(model, block);
  if (failed(model)) return;
  if (block->jobcount > 0 && static_cast<SimJob*>(block->jobs[0])->odework != nullptr) {
    model->runsvc->odestate(model, static_cast<OmbOdeWork*>(static_cast<SimJob*>(block->jobs[0])->odework)->model, 1);
    if (failed(model)) return;
  }
  // A SEIDEL sweep updates each variable as its equation is computed, so the
  // equations after it would read the update instead of the actual value
  // that FORECAST keeps: refused rather than solved wrongly.
  if (so->solvemethod == kSimSeidel && so->forecast != 0 && block->actualcount > 0) {
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgSeidelForecast);
    ombseterror(run);
    return;
  }
  prog->copylist(prog, static_cast<const ZvSymList*>(run->modelvars), &block->runlistcopy);

  // ---- the error sources: SDATA= (the covariance of the equations'
  // errors, read for the equations in their order), ESTDATA= (parameter
  // values and the covariance of the estimates), the error kind
  const auto* sdata = model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescSData]) : nullptr;
  const auto* estdata = model->datadescs != nullptr ? static_cast<const OmbDataDesc*>(model->datadescs[kDescEstData]) : nullptr;
  if (ombdsopen(sdata) != 0) {
    const int32_t neq = simneqs(block);
    std::vector<const char*> names(static_cast<size_t>(neq));
    std::vector<uint16_t> lengths(static_cast<size_t>(neq));
    for (int32_t e = 0; e < neq; ++e) {
      names[e] = block->eqvarnames[e] != nullptr ? block->eqvarnames[e] : "";
      lengths[e] = static_cast<uint16_t>(std::strlen(names[e]));
    }
    fstreadsdata(model, neq, names.data(), lengths.data());
    if (failed(model)) return;
  }
  if (ombdsopen(estdata) != 0) {
    fstreadestdata(model);
    if (failed(model)) return;
  }
  // A parameter that neither PARMS, a FIT before, nor ESTDATA= gave a value
  // starts, as in a FIT, at 0.0001.
  if (const auto* parms = static_cast<const ZvSymList*>(run->parmlist); parms != nullptr) {
    for (uint32_t k = 0; k < parms->count; ++k) {
      double* values = nullptr;
      uint32_t n = 0;
      prog->values(prog, parms->items[k], &values, &n);
      if (n != 0 && values != nullptr && !ombismissing(values[0])) continue;
      auto* slot = static_cast<double*>(omballoc(sizeof(double), model));
      if (slot == nullptr) return;
      *slot = kSimStartValue;
      prog->setvalue(prog, parms->items[k], slot, 1);
    }
  }
  // The ERRORMODEL distributions: each equation's quantile makes its drawn
  // error, and replication 0 adds the means of distributions that have one.
  simerrmodelsetup(model, block);
  if (failed(model)) return;
  // Replications with an error model, or a copula, but without SDATA= draw
  // independent errors, one per equation: without this the distributions
  // would draw nothing at all.
  const bool independent = simerrmodelpresent(model) || (so->errorkind[0] != '\0' && simcopulaarch(static_cast<uint8_t>(so->errorkind[0])) != 0);
  if (so->replications != 0 && independent && ombdsopen(sdata) == 0 && fstsrecord(model) == nullptr) {
    fstsidentity(model);
    if (failed(model)) return;
  }
  simdrawsetup(model, block);
  if (failed(model)) return;
  if (so->errorkind[0] != '\0') {
    rfxerrjobsetup(model, block);
    if (failed(model)) return;
  }
  if (constrained) {
    simcsojobsetup(model);
    if (failed(model)) return;
  }
  leadin(model, block);
  (void)nametext;
}

}  // namespace omb
