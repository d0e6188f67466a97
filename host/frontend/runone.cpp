// One model run through the model context's callback table: the option
// records and compiler words, the model context, the run's message object,
// the task layout and its queries, the data descriptions, run start, the
// symbol lists, special variables and symbol marks, the carried start
// values, the run driver, a FIT's final estimates, the error flag and the
// finish driver (or, where that is not available, what it would close).
#include "kelpix.h"
#include "session.h"

namespace ombfront {
namespace drv {

int Session::runone(const RunPlan& plan, const MainInput& main, RunTrace* rt) {
  auto st = std::make_unique<RunState>();
  // An error reported without the error flag (an estimation that did not
  // converge, say) still makes the run a failed one; its data sets stay.
  const int64_t errorsbefore = ombhost::hosterrorcount();
  int64_t notconvergedbefore = ombhost::hosterrorcount(kErrNotConverged);
  if (plan.mode == 2)
    for (uint32_t number : kErrRepNotSolved) notconvergedbefore += ombhost::hosterrorcount(number);

  // ---- option records, mode word, compiler words
  records_.run = plan.run;
  records_.method = plan.method;
  // DW=n: the statistics pass keeps n lag sums per equation.
  if (plan.mode == 1 && records_.method.dwrequest > 0 && records_.method.eqveclen == 0)
    records_.method.eqveclen = records_.method.dwrequest;
  records_.solve = plan.solve;
  records_.mode = plan.mode;
  // A solve learns from the lags of the program whether it can be dynamic.
  if (plan.mode == 2) records_.run.lagcount = programlag_;
  // Without LUSOLVER= the model's size chooses the linear-equation solver.
  if (!plan.lusolvergiven) records_.run.linsolver = defaultlinsolver(equationvars_.size());
  records_.errorflag = 0;
  records_.run.runmode = &records_.mode;
  records_.run.errorflag = reinterpret_cast<int64_t*>(&records_.errorflag);
  records_.run.namelists = records_.namelists;
  if (!plan.threadsgiven) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    records_.run.workers = config_.threads > 0 ? config_.threads : static_cast<int32_t>(std::min(cores, 64u));
  }
  // No more workers than items of work: a thread beyond them would have
  // nothing to do, and a thousand threads for five rows may not even start.
  // (The results do not depend on the count.)
  const int64_t workitems = std::max<int64_t>(
      {int64_t{1}, main.nobs,
       plan.mode == 2 ? std::max<int64_t>(1, main.ngroups) * std::max(1, plan.solve.replications + 1) : 1});
  if (records_.run.workers > workitems) records_.run.workers = static_cast<int32_t>(workitems);
  records_.run.modelvars = &st->modelvars.list;
  records_.run.exoglist = &st->exoglist.list;
  records_.run.parmlist = &st->parmlist.list;
  records_.run.misschecklist = &st->control.list;
  records_.method.eqlist = plan.mode == 1 ? &st->eqlist.list : nullptr;
  records_.method.instlista = &st->instruments.list;
  records_.method.instlistb = &st->exclude.list;
  // Random effects: both lists, or neither (a list, even an empty one, asks
  // the estimation for its random-effects set-up).
  const bool hasrandom = plan.mode == 1 && !plan.randomeffects.empty();
  records_.method.rfxlist = hasrandom ? &st->rfxlist.list : nullptr;
  records_.method.rfxsymlist = hasrandom ? &st->rfxsymlist.list : nullptr;
  st->chowpoints = plan.chowpoints;
  st->pchowpoints = plan.pchowpoints;
  records_.method.chowpoints = st->chowpoints.empty() ? nullptr : st->chowpoints.data();
  records_.method.pchowpoints = st->pchowpoints.empty() ? nullptr : st->pchowpoints.data();
  if (plan.mode == 2 && records_.run.solveshare1override < 1.0) {
    // One job per group: a job reads its group's observations through its
    // own reader part, which holds each observation once.
    records_.run.solveshare1override = 1.0;
  }
  records_.compilerwords[0] = reinterpret_cast<uint64_t>(source_.data());
  records_.compilerwords[1] = source_.size();
  records_.compilerwords[2] = 0;
  st->inputnames = main.header;

  // ---- task layout made by the front end, filled by slot 20
  st->layout.itemtotal = main.nobs;
  st->layout.outer = static_cast<int32_t>(std::max<int64_t>(1, main.ngroups));
  st->layout.inner = plan.mode == 2 ? std::max(1, plan.solve.replications + 1) : 1;
  st->layout.counts = plan.mode == 1 ? static_cast<void*>(&st->fitcounts) : static_cast<void*>(&st->solvecounts);
  // Lagged values need the observations of a group in order.  When the
  // program carries nothing else from one observation to the next, each
  // task's part holds the longest lag's count of observations before each of
  // its runs as lead-in, which fill the lag queues as one task over the whole
  // group would have; otherwise (and with a START= lead-in of its own) an
  // estimation of a program with lags runs its observations as one task.
  // So do the Durbin-Watson lag sums, which difference each residual with
  // the ones before it in the pass itself: spread over tasks they would lose
  // the pairs across a boundary.  So, too, do the observations of a model
  // with differential equations, whose states are integrated from each
  // observation to the next, and of a program that reads the task's
  // counters (_OBS_ and the like) or keeps a RETAIN value: cut into parts,
  // each part would count, or sum, from its own start, and the estimates
  // would change with the thread count.  (A random-effects subject's
  // observations stay in one task by the dealing of the input.)
  const bool lagsplit = programlag_ > 0 && lagslocal_ && records_.run.leadingiven == 0;
  leadrows_ = plan.mode == 1 && lagsplit ? programlag_ : 0;
  if (plan.mode == 1 &&
      ((programlag_ > 0 && !lagsplit) || carries_ || records_.method.dwrequest > 0 || hasdert_))
    st->layout.forced = 1;

  // ---- the model context
  runcall(rt, "ombnewmodel");
  OmbModel* m = ext_->newmodel(ext_, instance_);
  if (m == nullptr) {
    std::fprintf(err_, "ombrix: the model context could not be created\n");
    return kExitRunFailed;
  }
  m->datadescs = st->desctable.descs;
  m->layout = &st->layout;
  m->datasvc = st->service.object();
  ombhost::HostRun hostrun;
  hostrun.errorflag = &records_.errorflag;
  ombhost::HostRun* previous = ombhost::hostsetcurrentrun(&hostrun);

  // ---- message object, layout and its queries
  runcall(rt, "slot 37 ombnewmsgs");
  hostrun.messages = m->callbacks->newmsgs(m);
  runcall(rt, "slot 20 ombtasklayout");
  m->callbacks->tasklayout(m);
  runcall(rt, "slot 21 ombntasks");
  const int64_t ntasks = m->callbacks->ntasks(m);
  runcall(rt, "slot 22 ombnctx");
  const int64_t nctx = m->callbacks->nctx(m);
  runcall(rt, "slot 5 ombscheme1");
  const int64_t scheme1 = m->callbacks->scheme1(m);
  runcall(rt, "slot 6 ombscheme2");
  m->callbacks->scheme2(m);
  runcall(rt, "slot 8 ombschemesize");
  int32_t count = 0, stride = 0;
  m->callbacks->schemesize(m, static_cast<int32_t>(scheme1),
                                                                                   &count, &stride);
  runcall(rt, "slot 4 ombnouter");
  m->callbacks->nouter(m);
  if (rt != nullptr) {
    rt->ntasks = ntasks;
    rt->nctx = nctx;
  }

  // ---- data descriptions
  const bool dealt = dealinputs(plan, main, m, st.get(), ntasks, nctx, rt);
  bool ready = dealt;
  if (!dealt) records_.errorflag = 1;

  // ---- run start: task records, drivers, output channel, compiled program
  if (ready) {
    runcall(rt, "slot 1 ombstartrun");
    m->callbacks->startrun(m);
    ready = m->program != nullptr;
    // RANGE reads a copy of the rows in range: the random functions draw by
    // the data set's rows, as without RANGE.
    if (ready && !main.rangerows.empty())
      kelpix::kelpixdrawrows(static_cast<ZvProgram*>(m->program), main.rangerows);
    if (ready) kelpix::kelpixnotelimit(static_cast<ZvProgram*>(m->program), m->runopts->reportlimit);
  }
  // ---- lists, special variables, symbol marks
  if (ready) {
    runcall(rt, "fill lists");
    if (!filllists(plan, m, st.get())) {
      m->callbacks->seterror(m->runopts);
      ready = false;
    }
  }
  if (ready) {
    runcall(rt, "slot 36 ombspecvars");
    m->callbacks->specvars(m);
    runcall(rt, "slot 0 ombmarksyms");
    const int64_t marked = m->callbacks->marksyms(
        m, static_cast<int32_t>(st->inputnameptrs.size()), st->inputnameptrs.data(),
        static_cast<int32_t>(st->arraynameptrs.size()), st->arraynameptrs.data());
    ready = marked == 0;
  }
  // ---- start values: a parameter an earlier FIT estimated starts from its
  // estimate
  if (ready && !carried_.empty()) {
    auto* program = static_cast<ZvProgram*>(m->program);
    const ZvSymList& parms = st->parmlist.list;
    st->carried.assign(parms.count, 0.0);
    for (uint32_t k = 0; k < parms.count; ++k) {
      const auto found = carried_.find(upper(std::string(parms.items[k]->name, parms.items[k]->namelen)));
      if (found == carried_.end()) continue;
      // The declared value becomes the estimate (the listing shows it, and
      // a data set of values read later in the run still replaces it).
      st->carried[k] = found->second;
      if (omb::ZvValueRecord* rec = program->valuerecord(program, reinterpret_cast<uint64_t>(parms.items[k]), 0))
        rec->value = found->second;
      else
        program->setvalue(program, parms.items[k], &st->carried[k], 0);
    }
  }
  // ---- the run driver
  const bool driven = ready && m->rundriver != nullptr;
  if (driven) {
    if (rt != nullptr) snapshot(m, st.get(), rt);
    if (config_.beforerun) config_.beforerun(m);
    runcall(rt, "run driver");
    m->rundriver(m);
    // the notes of functions outside their domain that the passes kept
    kelpix::kelpixmathnotes(static_cast<ZvProgram*>(m->program), static_cast<omb::ZvMessages*>(m->msgs));
  }
  // ---- a FIT's final estimates, read before the program closes
  std::map<std::string, double> estimates;
  if (driven && plan.mode == 1 && m->program != nullptr) {
    auto* program = static_cast<ZvProgram*>(m->program);
    void* instance =
        m->ctxs != nullptr && m->ctxs[0].subtasks != nullptr ? m->ctxs[0].subtasks[0].instance : nullptr;
    const ZvSymList& parms = st->parmlist.list;
    for (uint32_t k = 0; k < parms.count && instance != nullptr; ++k) {
      const double* value = program->address(program, parms.items[k], instance, 0);
      if (value != nullptr && std::isfinite(*value))
        estimates[upper(std::string(parms.items[k]->name, parms.items[k]->namelen))] = *value;
    }
  }
  // ---- OUTPARMS=: the parameters' values, written only by a run without errors
  bool outparms = false;
  for (const DataRef& d : plan.datasets) outparms = outparms || d.role == DataRole::kOutParms;
  if (ready && outparms && m->callbacks->testerror(m->runopts) == 0) {
    runcall(rt, "slot 19 outparmsds");
    m->callbacks->parmsds(m);
  }
  // ---- RANGE: the rows the run read, as its RangeInfo item
  if (ready && !main.rangename.empty()) {
    runcall(rt, "slot 38 outrangeinfo");
    m->callbacks->rangeinfo(m, 0, main.rangefirst, main.rangelast, main.rangename.c_str(),
                                       static_cast<int32_t>(0x80000000u));
  }
  // ---- the run's output items join its tables
  if (m->itemtree != nullptr && m->tablechan != nullptr)
    renderitems(m->itemtree, static_cast<omb::ZvTableChannel*>(m->tablechan),
                plan.mode == 1 && plan.method.residgraphics != 0);
  runcall(rt, "slot 31 ombtesterror");
  bool failed = m->callbacks->testerror(m->runopts) != 0;

  // ---- finish
  finish(m, st.get(), rt, failed);
  failed = failed || records_.errorflag != 0;
  if (rt != nullptr) rt->errorflag = failed;
  ombhost::hostsetcurrentrun(previous);
  if (hostrun.messages != nullptr) omb::zvrelease(hostrun.messages);
  // ---- the output data sets: all of them replace their targets, or none.
  // An estimation that did not converge, and replications with observations
  // not solved, keep their data sets (they say so); any other error leaves
  // the files as they were.
  const int64_t errors = ombhost::hosterrorcount() - errorsbefore;
  int64_t notconverged = ombhost::hosterrorcount(kErrNotConverged) - notconvergedbefore;
  if (plan.mode == 2)
    for (uint32_t number : kErrRepNotSolved) notconverged += ombhost::hosterrorcount(number);
  // ---- the estimates later runs start from: those of a FIT that ended
  // without errors and converged, over one group of observations
  if (driven && plan.mode == 1 && !lastrun_) {
    if (failed || errors > notconverged) {
      // a failed run estimated nothing: later runs start as they would have
    } else if (notconverged > 0) {
      if (!config_.quiet)
        std::fprintf(err_, "NOTE: The estimation did not converge; later runs do not start from its estimates.\n");
    } else if (!main.by.empty()) {
      if (!config_.quiet)
        std::fprintf(err_, "NOTE: A FIT with BY groups does not carry its estimates; later runs do not start from "
                           "them.\n");
    } else {
      for (const auto& [name, value] : estimates) carried_[name] = value;
    }
  }
  if (!st->outputs.empty()) {
    if (failed || errors > notconverged) {
      st->service.discard();
      if (!config_.quiet)
        std::fprintf(err_, "ombrix: the run ended with errors; its output data sets are not written\n");
    } else if (st->service.commit() != 0) {
      std::fprintf(err_, "ombrix: %s\n", st->service.error().c_str());
      failed = true;
    }
  }
  return failed || errors > 0 ? kExitRunFailed : kExitOk;
}

void Session::finish(OmbModel* m, RunState* st, RunTrace* rt, bool failed) {
  int64_t status = 0;
  // A run that failed leaves no output data sets behind (their rows would
  // pass for results), whoever closes the data service.
  if (failed || records_.errorflag != 0) st->service.discard();
  if (m->finishdriver != nullptr) {
    runcall(rt, "finish driver");
    status = m->finishdriver(m);
  }
  if (static_cast<uint32_t>(status) == kNotAvailable) {
    // What the finish driver would have closed and released.
    omb::ZvCompiler* compiler = instance_->kelpix;
    if (m->program != nullptr && compiler != nullptr) compiler->close(compiler, static_cast<ZvProgram*>(m->program));
    m->program = nullptr;
    releaseobject(m->jobpool);
    m->jobpool = nullptr;
    releaseobject(m->containers);
    m->containers = nullptr;
  }
  // The output items were rendered before the finish: their tree goes now
  // (its nodes are blocks of the model's pool).
  releaseobject(m->itemtree);
  m->itemtree = nullptr;
  // The table channel renders when it closes; the data service writes its
  // data sets to their temporaries (both idempotent: a finish driver that
  // closed them left null).  The run decides afterwards whether they replace
  // their targets.
  if (m->tablechan != nullptr) {
    const bool tablesfailedbefore = tablefilesfailed_;
    auto* channel = static_cast<void**>(m->tablechan);
    using Close = void (*)(void**);
    reinterpret_cast<Close>(static_cast<void* const*>(channel[0])[1])(&m->tablechan);
    // A run whose table files could not be written (a full disk) writes no
    // data set either: its exit status says that it wrote neither.
    if (tablefilesfailed_ && !tablesfailedbefore) records_.errorflag = 1;
  }
  failed = failed || records_.errorflag != 0;
  if (!failed && !st->outputs.empty() && st->service.stage() != 0) {
    std::fprintf(err_, "ombrix: %s\n", st->service.error().c_str());
    records_.errorflag = 1;
  }
  // Last, the model's pool: the data descriptions and their column lists,
  // which the data service read while closing, are blocks of it.
  releaseobject(m->pool);
  m->pool = nullptr;
}

}  // namespace drv
}  // namespace ombfront
