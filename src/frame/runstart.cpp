// The model context: creation with its option copies, job pool, callback
// table and container factory; the run's message object; run start, which
// makes the task records and thread contexts, installs the drivers of the
// run's mode and has the compiler open the model program; the registry of
// special variables; the marking of listed symbols; and the pass functions
// of a thread context.
#include <cstring>

#include "frame/data.h"
#include "frame/model.h"
#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/modelsvc.h"
#include "out/out.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr int32_t kModeEstimation = 1;

// Instance words.
constexpr int kInstRunOpts = 0;
constexpr int kInstMethodOpts = 1;
constexpr int kInstSolveOpts = 2;
constexpr int kInstCompiler = 6;
constexpr int kInstCompilerWords = 7;
constexpr int kInstJobPools = 10;
constexpr int kInstTimers = 19;
// Extension object: its pool at byte 72.
constexpr int kExtPoolWord = 9;

// Program and service methods.
constexpr int kSvcNewPool = 9;        // job pools: (service, desc, 0, name)
constexpr int kCompilerOpen = 24;     // (service, desc, third compiler word, grammar filler)

constexpr size_t kSolveBlockBytes = 392;
constexpr size_t kCompileDescBytes = 120;
constexpr size_t kJobPoolDescBytes = 104;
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

template <class Fn>
Fn method(void* object, int k) {
  return object != nullptr ? reinterpret_cast<Fn>(static_cast<void**>(object)[k]) : nullptr;
}

void** words(void* object) { return static_cast<void**>(object); }

void noop() {}

void* fn(auto f) { return reinterpret_cast<void*>(f); }

// The slots of the observation cursors, counts, BY groups and key tests are
// the data code's (ombdatacallbacks).
void fillcallbacks(OmbCallbacks* cb) {
  void** s = cb->slot;
  s[0] = fn(&ombmarksyms);
  s[1] = fn(&ombstartrun);
  s[2] = fn(&noop);
  s[3] = fn(&fitobsexec);
  s[4] = fn(&ombnouter);
  s[5] = fn(&ombscheme1);
  s[6] = fn(&ombscheme2);
  s[8] = fn(&ombschemesize);
  s[10] = fn(&outestypechanged);
  s[15] = fn(&ombmaptask);
  s[19] = fn(&outparmsds);
  s[20] = fn(&ombtasklayout);
  s[21] = fn(&ombntasks);
  s[22] = fn(&ombnctx);
  s[23] = fn(&ombtaskcurnew);
  s[24] = fn(&ombtaskcurnext);
  s[25] = fn(&ombtaskcurok);
  s[26] = fn(&ombtaskcurleft);
  s[29] = fn(&ombtaskcurtask);
  s[30] = fn(&omballoc);
  s[31] = fn(&ombtesterror);
  s[32] = fn(&ombseterror);
  s[33] = fn(&ombclearerror);
  s[34] = fn(&ombnarrow);
  s[35] = fn(&outfinditem);
  s[36] = fn(&ombspecvars);
  s[37] = fn(&ombnewmsgs);
  s[38] = fn(&outrangeinfo);
  s[39] = fn(&fstcbparmlist);
  s[40] = fn(&fstcbninst);
  s[41] = fn(&fstcbnparms);
  s[42] = fn(&fstcbneqrecs);
  s[43] = fn(&fstcbneqs);
  s[44] = s[39];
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

void* findsymbol(void* program, const char* name) {
  using Find = void* (*)(void*, const char*, int64_t, int64_t);
  const auto find = method<Find>(program, kProgFind);
  return find != nullptr ? find(program, name, static_cast<int64_t>(std::strlen(name)), 0) : nullptr;
}

bool estimating(const OmbModel* model) {
  return model->runopts->runmode != nullptr && *model->runopts->runmode == kModeEstimation;
}

}  // namespace

// ---------------------------------------------------------------------------

OmbModel* ombnewmodel(void* extension, void* instance) {
  ZvHost* host = ombhost();
  auto* extpool = static_cast<ZvPool*>(words(extension)[kExtPoolWord]);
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
  void** inst = words(instance);
  std::memcpy(model->runopts, inst[kInstRunOpts], sizeof(OmbRunOptions));
  std::memcpy(model->methodopts, inst[kInstMethodOpts], sizeof(OmbMethodOptions));
  std::memcpy(model->solveopts, inst[kInstSolveOpts], sizeof(OmbSolveOptions));

  ombnewpuddle(model);

  fillcallbacks(cb);
  ombdatacallbacks(cb);  // observation cursors, counts, BY groups and key tests
  model->callbacks = cb;

  const uint64_t containersdesc[kContainersDescBytes / 8] = {};
  model->containers = zvnewcontainers(host, containersdesc);
  return model;
}

void ombnewpuddle(OmbModel* model) {
  void* service = words(model->instance)[kInstJobPools];
  uint64_t desc[kJobPoolDescBytes / 8] = {};
  desc[0] = 1;
  desc[1] = static_cast<uint64_t>(static_cast<int64_t>(model->runopts->workers));
  desc[2] = 0;
  desc[3] = reinterpret_cast<uint64_t>(&ombsimjob);
  desc[4] = reinterpret_cast<uint64_t>(&noop);
  using NewPool = void* (*)(void*, const void*, uint64_t, const char*);
  const auto newpool = method<NewPool>(service, kSvcNewPool);
  model->jobpool = newpool != nullptr ? newpool(service, desc, 0, "ombpuddle") : nullptr;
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
  void** inst = words(model->instance);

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
  unsigned char desc[kCompileDescBytes] = {};
  OmbGrammar* (*grammar)(OmbGrammar*) = &ombgrammar;
  std::memcpy(desc + 0, &grammar, sizeof grammar);
  std::memcpy(desc + 16, &model->msgs, sizeof model->msgs);
  const int32_t n32 = static_cast<int32_t>(ntasks);
  std::memcpy(desc + 24, &n32, sizeof n32);
  const auto* compilerwords = static_cast<const uint64_t*>(inst[kInstCompilerWords]);
  if (compilerwords != nullptr) std::memcpy(desc + 48, compilerwords, 24);
  void* compiler = inst[kInstCompiler];
  using Open = void* (*)(void*, const void*, uint64_t, OmbGrammar* (*)(OmbGrammar*));
  const auto open = method<Open>(compiler, kCompilerOpen);
  model->program = open != nullptr ? open(compiler, desc, compilerwords != nullptr ? compilerwords[2] : 0, grammar)
                                   : nullptr;
  if (model->program == nullptr) {
    ombseterror(r);
  } else if (r->noprogstep == 0) {
    using Step = int64_t (*)(void*);
    const auto step = method<Step>(model->program, kProgStep);
    if (step != nullptr) step(model->program);
  }

  // ---- run timers, on the instance's clock
  auto* clock = static_cast<ZvTimerService*>(inst[kInstTimers]);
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
  void* program = model->program;

  // ---- the run's five name lists
  using ListBegin = int64_t (*)(void*, int64_t);
  using ListAdd = int64_t (*)(void*, const char*, int64_t);
  using ListEnd = int64_t (*)(void*);
  const auto begin = method<ListBegin>(program, kProgNameListBegin);
  const auto add = method<ListAdd>(program, kProgNameListAdd);
  const auto end = method<ListEnd>(program, kProgNameListEnd);
  bool failed = program == nullptr;
  for (int list = 0; list < 5 && !failed; ++list) {
    begin(program, list);
    const OmbNameList* names = r->namelists != nullptr ? &r->namelists[list] : nullptr;
    for (uint32_t k = 0; names != nullptr && k < names->count && !failed; ++k) {
      failed = add(program, names->names[k], static_cast<int64_t>(std::strlen(names->names[k]))) != 0;
    }
    if (!failed) failed = end(program) != 0;
  }
  if (failed) ombseterror(r);
  if (ombtesterror(r) != 0) return ombtesterror(r);

  // ---- derivative variables: every "DERT" symbol gets kind 5
  struct SymList {
    uint32_t count;
    void** symbols;
    uint64_t word;
  } dert{};
  using Collect = int64_t (*)(void*, SymList*, const char*, int64_t);
  using SetKind = int64_t (*)(void*, int64_t);
  using FreeList = int64_t (*)(void*, SymList*);
  method<Collect>(program, kProgCollectPrefix)(program, &dert, "DERT", 4);
  const bool anydert = dert.count > 0;
  for (uint32_t k = 0; k < dert.count; ++k) method<SetKind>(program, kProgKindSet)(dert.symbols[k], kDertKind);
  method<FreeList>(program, kProgFreeList)(program, &dert);

  // ---- listed symbols, and the dependents of the second list
  for (int32_t k = 0; k < n1; ++k) {
    auto* sym = static_cast<unsigned char*>(findsymbol(program, names1[k]));
    if (sym != nullptr) sym[kSymFlags] |= kFlagListed;
  }
  using Instance = void* (*)(void*, int64_t);
  using Dependents = const unsigned char* (*)(void*, void*, void*, int64_t);
  for (int32_t k = 0; k < n2; ++k) {
    auto* sym = static_cast<unsigned char*>(findsymbol(program, names2[k]));
    if (sym == nullptr) continue;
    void* inst0 = method<Instance>(program, kProgInstance)(program, 0);
    const unsigned char* deps = method<Dependents>(program, kProgElements)(program, sym, inst0, 0);
    if (deps == nullptr) continue;
    uint32_t count;
    unsigned char** members;
    std::memcpy(&count, deps, sizeof count);
    std::memcpy(&members, deps + 32, sizeof members);
    for (uint32_t m = 0; m < count; ++m) {
      if (sym[kSymFlags] & kFlagMarkDeps) members[m][kSymFlags] |= kDepMark;
      if (sym[kSymFlags] & kFlagMarkDeps2) members[m][kSymFlags2] |= kDepMark2;
    }
  }

  // ---- option code for the program: negative unless estimating
  struct OptionRecord {
    uint8_t zero[4];
    int32_t code;
  } option{};
  option.code = anydert ? kOptionDert : kOptionPlain;
  if (!estimating(model)) option.code = -option.code;
  using Option = int64_t (*)(void*, OptionRecord*, int64_t, int64_t);
  const int64_t modeword = r->runmode != nullptr ? *r->runmode : 0;
  if (method<Option>(program, kProgOption)(program, &option, modeword, 0) != 0) {
    return ombseterror(r);
  }
  return 0;
}

void ombsettaskfns(OmbThreadCtx* ctx, uint32_t code) {
  // Every method runs the ordinary pass functions: the random-effects
  // objective walks its subjects by itself (outside the passes), and its
  // statistics pass is the ordinary one.
  ctx->methodcode = code;
  ctx->passbegin = fitpassbegin;
  ctx->taskbody = fittaskloop;
  ctx->passend = fitpassend;
}

}  // namespace omb
