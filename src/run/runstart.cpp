// The model context: creation with its option copies, job pool, callback
// table and container factory; the run's message object; run start, which
// makes the task records and thread contexts, installs the drivers of the
// run's mode and has the compiler open the model program; the registry of
// special variables; and the marking of listed symbols.
#include <cstring>

#include "frame/data.h"
#include "frame/model.h"
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "out/out.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr int32_t kModeEstimation = 1;

constexpr size_t kSolveBlockBytes = 392;
constexpr size_t kMessagesDescBytes = 88;
constexpr size_t kContainersDescBytes = 24;
constexpr int kDertKind = 5;
constexpr int32_t kOptionPlain = 10;
constexpr int32_t kOptionDert = 20010;

// Symbol flag bytes.
constexpr int kSymFlags = 25;
constexpr int kSymFlags2 = 26;
constexpr uint8_t kFlagListed = 0x10;
constexpr uint8_t kFlagMarkDeps = 0x40;
constexpr uint8_t kFlagMarkDeps2 = 0x80;
constexpr uint8_t kDepMark = 0x20;
constexpr uint8_t kDepMark2 = 0x02;

void noop() {}

// The slots of the observation cursors, counts, BY groups and key tests are
// the data code's (ombdatacallbacks).
void fillcallbacks(OmbCallbacks* cb) {
  cb->marksyms = &ombmarksyms;
  cb->startrun = &ombstartrun;
  cb->noop = &noop;
  cb->obsexec = &fitobsexec;
  cb->nouter = &ombnouter;
  cb->scheme1 = &ombscheme1;
  cb->scheme2 = &ombscheme2;
  cb->schemesize = &ombschemesize;
  cb->estypechanged = &outestypechanged;
  cb->maptask = &ombmaptask;
  cb->parmsds = &outparmsds;
  cb->tasklayout = &ombtasklayout;
  cb->ntasks = &ombntasks;
  cb->nctx = &ombnctx;
  cb->taskcurnew = &ombtaskcurnew;
  cb->taskcurnext = &ombtaskcurnext;
  cb->taskcurok = &ombtaskcurok;
  cb->taskcurleft = &ombtaskcurleft;
  cb->taskcurtask = &ombtaskcurtask;
  cb->alloc = &omballoc;
  cb->testerror = &ombtesterror;
  cb->seterror = &ombseterror;
  cb->clearerror = &ombclearerror;
  cb->narrow = &ombnarrow;
  cb->finditem = &outfinditem;
  cb->specvars = &ombspecvars;
  cb->newmsgs = &ombnewmsgs;
  cb->rangeinfo = &outrangeinfo;
  cb->parmlist = &fstcbparmlist;
  cb->ninst = &fstcbninst;
  cb->nparms = &fstcbnparms;
  cb->neqrecs = &fstcbneqrecs;
  cb->neqs = &fstcbneqs;
  cb->parmlist2 = cb->parmlist;
}

// The special variables in registry order, with their value slots.
struct SpecialVar {
  const char* name;
  uint64_t slot;
};
const SpecialVar kSpecialVars[] = {
    {"_ITER_", offsetof(OmbTaskRec, iter)},       {"_FITER_", offsetof(OmbTaskRec, fiter)},
    {"_SITER_", offsetof(OmbTaskRec, siter)},     {"_OBS_", offsetof(OmbTaskRec, obs)},
    {"_NUSED_", offsetof(OmbTaskRec, nused)},     {"_NMISS_", offsetof(OmbTaskRec, nmiss)},
    {"_WEIGHT_", offsetof(OmbTaskRec, weight)},   {"_REP_", offsetof(OmbTaskRec, rep)},
    {"_LAG_", offsetof(OmbTaskRec, lag)},         {"_METHOD_", offsetof(OmbTaskRec, method)},
    {"_MODE_", offsetof(OmbTaskRec, mode)},       {"__seidel", offsetof(OmbTaskRec, seidel)},
    {"_SIMITER_", offsetof(OmbTaskRec, simiter)},
};
constexpr int kSpecialVarCount = 13;
static_assert(std::size(kSpecialVars) == kSpecialVarCount);

ZvProgram* programof(void* program) { return static_cast<ZvProgram*>(program); }

void* findsymbol(void* program, const char* name) {
  ZvProgram* p = programof(program);
  return p != nullptr ? p->find(p, name, static_cast<int64_t>(std::strlen(name)), 0) : nullptr;
}

bool estimating(const OmbModel* model) {
  return model->runopts->runmode != nullptr && *model->runopts->runmode == kModeEstimation;
}

}  // namespace

// ---------------------------------------------------------------------------

OmbModel* ombnewmodel(void* extension, void* instance) {
  ZvHost* host = ombhost();
  ZvPool* extpool = static_cast<OmbExtension*>(extension)->pool;
  auto* model = static_cast<OmbModel*>(zvpoolalloc(extpool, sizeof(OmbModel), kZvZeroFill));
  if (model == nullptr) return nullptr;
  const uint64_t pooldesc[3] = {};
  model->pool = zvnewpool(host, pooldesc, nullptr, nullptr);
  if (model->pool == nullptr) {
    zvpoolfree(extpool, model);
    return nullptr;
  }

  // ---- option copies (whole records, whose pointers lead to the host's
  // objects) and the callback table.  Everything after this point reads the
  // copies, so a model missing any of them is refused here, before the job
  // pool is made: the model's pool and record are all there is to give back.
  model->instance = static_cast<OmbInstance*>(instance);
  model->runopts = static_cast<OmbRunOptions*>(omballoc(sizeof(OmbRunOptions), model));
  model->methodopts = static_cast<OmbMethodOptions*>(omballoc(sizeof(OmbMethodOptions), model));
  model->solveopts = static_cast<OmbSolveOptions*>(omballoc(sizeof(OmbSolveOptions), model));
  auto* cb = static_cast<OmbCallbacks*>(omballoc(sizeof(OmbCallbacks), model));
  if (model->runopts == nullptr || model->methodopts == nullptr || model->solveopts == nullptr || cb == nullptr) {
    zvrelease(static_cast<ZvPool*>(model->pool));
    zvpoolfree(extpool, model);
    return nullptr;
  }
  std::memcpy(model->runopts, model->instance->runopts, sizeof(OmbRunOptions));
  std::memcpy(model->methodopts, model->instance->methodopts, sizeof(OmbMethodOptions));
  std::memcpy(model->solveopts, model->instance->solveopts, sizeof(OmbSolveOptions));

  ombnewpuddle(model);

  fillcallbacks(cb);
  ombdatacallbacks(cb);  // observation cursors, counts, BY groups and key tests
  model->callbacks = cb;
  model->runsvc = ombrunservices();

  const uint64_t containersdesc[kContainersDescBytes / 8] = {};
  model->containers = zvnewcontainers(host, containersdesc);
  return model;
}

void ombnewpuddle(OmbModel* model) {
  ZvJobPoolService* service = model->instance->zvfash;
  ZvJobPoolDesc desc{};
  desc.one = 1;
  desc.workers = model->runopts->workers;
  desc.arg = nullptr;
  desc.job = &ombsimjob;
  // Nothing is left to clean up after a job: the clean-up is the callback
  // table's no-op, whose result the pool ignores.
  desc.cleanup = reinterpret_cast<ZvJobFn>(&noop);
  model->jobpool = service != nullptr && service->newpool != nullptr ? service->newpool(service, &desc, 0, "ombpuddle")
                                                                    : nullptr;
}

ZvMessages* ombnewmsgs(OmbModel* model) {
  unsigned char desc[kMessagesDescBytes] = {};
  const uint32_t flags = 0x10000;
  std::memcpy(desc + 16, &flags, sizeof flags);
  auto* msgs = zvnewmessages(ombhost(), desc);
  model->msgs = msgs;
  return msgs;
}

void ombstartrun(OmbModel* model) {
  OmbRunOptions* r = model->runopts;
  OmbInstance* inst = model->instance;

  // ---- task records and, for estimation, thread contexts
  const int64_t ntasks = ombntasks(model);
  model->tasks = static_cast<OmbTaskRec*>(
      ombpoolalloc(msvc::modelpool(model), sizeof(OmbTaskRec) * static_cast<uint64_t>(ntasks), model));
  if (model->tasks != nullptr) {
    for (int64_t k = 0; k < ntasks; ++k) model->tasks[k].model = model;
  }

  // ---- drivers of the run's mode
  if (estimating(model)) {
    const int64_t nctx = ombnctx(model);
    model->ctxs = static_cast<OmbThreadCtx*>(
        ombpoolalloc(msvc::modelpool(model), sizeof(OmbThreadCtx) * static_cast<uint64_t>(nctx), model));
    model->rundriver = fitrun;
    model->taskbody = fitobsexec;
    model->finishdriver = fitfinish;
  } else {
    model->rundriver = simsolverun;
    model->taskbody = simsolveobs;
    model->finishdriver = simsolvefinish;
  }

  // ---- solve block (every mode), output channel
  model->solveblock = ombpoolalloc(msvc::modelpool(model), kSolveBlockBytes, model);
  outinit(model);

  // ---- compile and open the model program
  ZvCompileDesc desc{};
  desc.grammar = &ombgrammar;
  desc.messages = model->msgs;
  desc.ntasks = static_cast<int32_t>(ntasks);
  const uint64_t* compilerwords = inst->compilerwords;
  if (compilerwords != nullptr) std::memcpy(desc.compilerwords, compilerwords, sizeof desc.compilerwords);
  ZvCompiler* compiler = inst->kelpix;
  const auto open = compiler != nullptr ? compiler->open : nullptr;
  model->program = open != nullptr ? open(compiler, &desc, compilerwords != nullptr ? compilerwords[2] : 0, desc.grammar)
                                   : nullptr;
  if (model->program == nullptr) {
    ombseterror(r);
  } else if (r->noprogstep == 0) {
    ZvProgram* p = programof(model->program);
    if (p->step != nullptr) p->step(p);
  }

  // ---- run timers, on the instance's clock
  ZvTimerService* clock = ombinsttimer(inst);
  for (void*& slot : model->timers) {
    auto* timer = static_cast<OmbTimer*>(omballoc(msvc::kTimerBytes, model));
    if (timer != nullptr) ombtimerinit(clock, timer);
    slot = timer;
  }
}

void ombspecvars(OmbModel* model) {
  OmbRunOptions* r = model->runopts;
  auto** registry = static_cast<OmbRegEntry**>(omballoc(sizeof(OmbRegEntry*) * kSpecialVarCount, model));
  r->registry = registry;
  if (registry == nullptr) return;
  for (const SpecialVar& v : kSpecialVars) {
    auto* entry = static_cast<OmbRegEntry*>(omballoc(sizeof(OmbRegEntry), model));
    if (entry == nullptr) return;
    entry->symbol = findsymbol(model->program, v.name);
    entry->slot = v.slot;
    entry->width = 8;
    const int32_t position = r->regcount;
    if (v.slot == offsetof(OmbTaskRec, obs)) r->regobs = position;
    if (v.slot == offsetof(OmbTaskRec, weight)) r->regweight = position;
    if (v.slot == offsetof(OmbTaskRec, lag)) r->reglag = position;
    if (v.slot == offsetof(OmbTaskRec, seidel)) r->regseidel = position;
    if (v.slot == offsetof(OmbTaskRec, simiter)) r->regsimiter = position;
    registry[position] = entry;
    r->regcount = position + 1;
  }
}

int64_t ombmarksyms(OmbModel* model, int32_t n1, char** names1, int32_t n2, char** names2) {
  OmbRunOptions* r = model->runopts;
  ZvProgram* program = programof(model->program);

  // ---- the run's five name lists
  bool failed = program == nullptr;
  for (int list = 0; list < 5 && !failed; ++list) {
    program->namelistbegin(program, list);
    const OmbNameList* names = r->namelists != nullptr ? &r->namelists[list] : nullptr;
    for (uint32_t k = 0; names != nullptr && k < names->count && !failed; ++k) {
      failed = program->namelistadd(program, names->names[k], static_cast<int64_t>(std::strlen(names->names[k]))) != 0;
    }
    if (!failed) failed = program->namelistend(program) != 0;
  }
  if (failed) ombseterror(r);
  if (ombtesterror(r) != 0) return ombtesterror(r);

  // ---- derivative variables: every "DERT" symbol gets kind 5
  ZvSymList dert{};
  program->collectprefix(program, &dert, "DERT", 4);
  const bool anydert = dert.count > 0;
  for (uint32_t k = 0; k < dert.count; ++k) program->kindset(dert.items[k], kDertKind, 0);
  program->freelist(program, &dert);

  // ---- listed symbols, and the dependents of the second list
  for (int32_t k = 0; k < n1; ++k) {
    auto* sym = static_cast<unsigned char*>(findsymbol(program, names1[k]));
    if (sym != nullptr) sym[kSymFlags] |= kFlagListed;
  }
  for (int32_t k = 0; k < n2; ++k) {
    auto* sym = static_cast<unsigned char*>(findsymbol(program, names2[k]));
    if (sym == nullptr) continue;
    void* inst0 = program->instance(program, 0);
    const ZvArrayRecord* deps = program->elements(program, reinterpret_cast<ZvSymbol*>(sym), inst0, 0);
    if (deps == nullptr) continue;
    const uint32_t count = deps->count;
    auto** members = reinterpret_cast<unsigned char**>(deps->elements);
    for (uint32_t m = 0; m < count; ++m) {
      if (sym[kSymFlags] & kFlagMarkDeps) members[m][kSymFlags] |= kDepMark;
      if (sym[kSymFlags] & kFlagMarkDeps2) members[m][kSymFlags2] |= kDepMark2;
    }
  }

  // ---- option code for the program: negative unless estimating
  ZvOptionRecord option{};
  option.code = anydert ? kOptionDert : kOptionPlain;
  if (!estimating(model)) option.code = -option.code;
  const int64_t modeword = r->runmode != nullptr ? *r->runmode : 0;
  if (program->option(program, &option, modeword, 0) != 0) {
    return ombseterror(r);
  }
  return 0;
}

}  // namespace omb
