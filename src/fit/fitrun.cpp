// The fit run driver: program listing, observation check, set-up of every
// thread context (with the program's symbol flags saved and restored between
// contexts), program preparation, task bindings, data sets, start values and
// the BY groups on the context threads; the BY-group body; the finish driver.
#include <cstring>
#include <set>
#include <vector>

#include "fit/fit.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_tree.h"
#include "out/out.h"
#include "sim/sim.h"
#include "zvprogram.h"

namespace omb {

namespace {

// Largest weight an observation may carry.
constexpr double kWeightLimit = 1.3407807929942597e152;
constexpr uint64_t kStorageBytes = 36;      // nine i32 model-size counters
constexpr int kFlagBytes = 8;                // flag bytes of a symbol, from byte 25 on

ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

OmbDataDesc* descat(const OmbModel* model, int k) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[k]) : nullptr;
}

// Calls word 2 of an object (its release), when there is one.
void releaseobject(void* object) {
  if (object == nullptr) return;
  using Release = ZvStatus (*)(void*);
  const auto fn = reinterpret_cast<Release>(static_cast<void**>(object)[2]);
  if (fn != nullptr) fn(object);
}

// A front-end object whose release entry is the second word of the method
// block its third word points to; the entry takes the address of the word
// that holds the object.
void releaseviablock(void** word) {
  if (*word == nullptr) return;
  auto* block = static_cast<void**>(static_cast<void**>(*word)[2]);
  if (block == nullptr) return;
  using Release = void (*)(void**);
  const auto fn = reinterpret_cast<Release>(block[1]);
  if (fn != nullptr) fn(word);
}

// Gives every symbol that the table knows its saved flag bytes back.
void restoreflags(ZvProgram* p, ZvAssocTable* table) {
  for (ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s)) {
    void* saved = nullptr;
    if (table->find(table, s->name, s->namelen, &saved) == kZvOk && saved != nullptr)
      std::memcpy(s->flags, saved, kFlagBytes);
  }
}

}  // namespace

// ===========================================================================
// Set-up of every thread context
// ===========================================================================

void fitsetupctxswith(OmbModel* model, void (*setup)(OmbThreadCtx*)) {
  OmbRunOptions* r = model->runopts;
  ZvProgram* p = programof(model);
  const int64_t n = ombnctx(model);
  r->storage = static_cast<int32_t*>(omballoc(kStorageBytes, model));

  // ---- the symbol-state table: every symbol's flag bytes as the first context finds them
  OmbInstance* inst = model->instance;
  if (n > 1 && model->assoctable == nullptr && p != nullptr && inst != nullptr && inst->zvidun != nullptr) {
    const auto make = inst->zvidun->newtable;
    const uint64_t desc[8] = {kFlagBytes, 260, 32};
    auto* table = make != nullptr ? make(inst->zvidun, desc, 0, 0) : nullptr;
    if (table != nullptr) {
      for (ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s))
        table->add(table, s->flags, s->name, s->namelen);
      model->assoctable = table;
    }
  }

  // ---- the derivative cache, filled by the first context
  if (model->dercache == nullptr && inst != nullptr && inst->zvomak != nullptr) {
    const auto make = inst->zvomak->newtree;
    const ZvTreeDesc desc{1, 16, 0, 1, &ombtreeopslists, 0};
    model->dercache = make != nullptr ? make(inst->zvomak, &desc, 0, 0) : nullptr;
  }

  // ---- the contexts, one after another
  for (int64_t i = 0; i < n; ++i) {
    OmbThreadCtx* ctx = &model->ctxs[i];
    ctx->model = model;
    ctx->model2 = model;
    model->curctx = static_cast<int32_t>(i);
    setup(ctx);
    if (i + 1 < n && model->assoctable != nullptr && p != nullptr)
      restoreflags(p, static_cast<ZvAssocTable*>(model->assoctable));
  }
  ombbindactual(model);
}

void fitsetupctxs(OmbModel* model) { fitsetupctxswith(model, fitsetupctx); }

void fitparmdefault(OmbModel* model) {
  ZvProgram* p = programof(model);
  const auto* parms = static_cast<const FitSymList*>(model->runopts->parmlist);
  if (p == nullptr || parms == nullptr) return;
  for (uint32_t k = 0; k < parms->count; ++k) {
    ZvValueRecord* rec = p->valuerecord(parms->items[k], 0, 0);
    if (rec != nullptr && ombismissing(rec->value)) rec->value = 0.0001;
    // A parameter that no equation's derivatives reach (0*b, a branch never
    // taken) is dropped before it gets a record: the program still reads
    // it, so it takes the default start value too.
    double* vals = nullptr;
    uint32_t n = 0;
    if (rec == nullptr && p->values != nullptr && p->setvalue != nullptr) {
      p->values(p, parms->items[k], &vals, &n);
      double start = 0.0001;
      if (n == 0) p->setvalue(p, parms->items[k], &start, 0);
    }
  }
}

// ===========================================================================
// The run driver
// ===========================================================================

int64_t fitrun(OmbModel* model) {
  OmbRunOptions* r = model->runopts;
  auto* msgs = static_cast<ZvMessages*>(model->msgs);

  // ---- listing and observation check
  outproglist(model);
  if (ombdsnobs(model, descat(model, kDescMain)) == 0) {
    ombmsg(msgs, kZvLevelNote, kFitMsgNoObs);
    return 0;
  }
  if (model->datadescs != nullptr) ombdesctable(model->datadescs)->weightlimit = kWeightLimit;

  // ---- the observation passes' hooks of estimation and of its OUT= rows
  fitpasshooksinstall();
  outpasshooksinstall();

  // ---- thread contexts
  ombdeclvars(model);
  fitsetupctxs(model);
  if (ombtesterror(r) != 0) return 0;
  ZvProgram* p = programof(model);
  OmbThreadCtx* ctx0 = &model->ctxs[0];
  FitProblem& full0 = ctx0->problems[kProbFull];
  const auto* runparms = static_cast<const FitSymList*>(r->parmlist);

  // ---- symbols of kind 20 that the run does not estimate are prepared as ordinary symbols
  ZvSymList kind20{}, left{};
  p->collectkind(p, &kind20, kKindParm, -1);
  p->difference(p, &kind20, full0.parms.count, full0.parms.items, &left);
  for (uint32_t k = 0; k < left.count; ++k) p->kindset(left.items[k], kKindNone, 0);
  // an empty list may still hold its storage
  if (left.items != nullptr) p->freelist(p, &left);
  if (kind20.items != nullptr) p->freelist(p, &kind20);

  // ---- prepare the program
  uint8_t desc[16] = {};
  if (r->trace != 0) desc[8] = desc[10] = 1;
  if (p->prepare(p, desc) != 0) {
    ombseterror(r);
    return 0;
  }
  for (uint32_t k = 0; runparms != nullptr && k < runparms->count; ++k) p->kindset(runparms->items[k], kKindParm, 0);

  // ---- task bindings of every sub-task, in context order
  const int64_t nctx = ombnctx(model);
  for (int64_t i = 0; i < nctx; ++i) {
    OmbThreadCtx& ctx = model->ctxs[i];
    for (int32_t s = 0; s < ctx.subcount; ++s) {
      OmbSubTask& sub = ctx.subtasks[s];
      ombbindresolve(model, sub.taskid, &sub.instance);
      simodebindfact(sub.odework);
    }
  }

  // ---- data sets and start values
  fstdeclareestout(model);
  fstdeclaretestout(model);
  if (descat(model, kDescSData) != nullptr) {
    const FitSymList& vars = ctx0->problems[kProbMain].vars;
    std::vector<const char*> names(vars.count);
    std::vector<uint16_t> lengths(vars.count);
    for (uint32_t e = 0; e < vars.count; ++e) {
      names[e] = vars.items[e]->name;
      lengths[e] = vars.items[e]->namelen;
    }
    fstreadsdata(model, static_cast<int32_t>(vars.count), names.data(), lengths.data());
  }
  if (descat(model, kDescVData) != nullptr) fstreadvdata(model);
  for (uint32_t i = 0; i < full0.parms.count; ++i) {
    double* vals = nullptr;
    uint32_t n = 0;
    p->values(p, full0.parms.items[i], &vals, &n);
    const auto* rec = full0.parmrecs != nullptr ? static_cast<const ZvValueRecord*>(full0.parmrecs[i].valuerec) : nullptr;
    if (n != 0 || rec == nullptr || ombismissing(rec->value)) continue;
    auto* slot = static_cast<double*>(omballoc(sizeof(double), model));
    if (slot == nullptr) continue;
    *slot = rec->value;
    p->setvalue(p, full0.parms.items[i], slot, 1);
  }
  if (descat(model, kDescEstData) != nullptr) fstreadestdata(model);
  fitparmdefault(model);
  outdsopen(model);
  fstdeclareoutest(model);
  outestopen(model, descat(model, 11));
  outestopen(model, descat(model, 13));
  fstdeclareoutv(model);

  fstgroupstarts(model);

  // ---- the BY groups, one thread per context
  ombstartparts(model);
  ombrunbythreads(model);
  ombstopparts(model);
  fstnobsflush(model);
  outdsclose(descat(model, kDescOut));
  for (int k : {kDescOutEst, kDescOutS, kDescOutSUsed, kDescOutV}) outdsclose(descat(model, k));
  outperftables(model);
  return 0;
}

void fstmethodseq(OmbThreadCtx* ctx) {
  FstSeqHooks hooks{};
  hooks.stage = &fitstage;
  fstmethodseqwith(ctx, hooks);
}

void fitgroups(OmbThreadCtx* ctx, OmbModel* model) { fitgroupswith(ctx, model, fstmethodseq); }

void fitgroupswith(OmbThreadCtx* ctx, OmbModel* model, void (*sequencer)(OmbThreadCtx*)) {
  ombtlssetctx(model, ctx);
  ombtlssetstate(model, &ctx->accs[0]);
  ctx->groupcount = 0;
  OmbDataDesc* main = descat(model, kDescMain);
  while (static_cast<uint64_t>(ombctxngroups(ctx)) > ctx->groupcount) {
    if (main != nullptr && main->cursors != nullptr && ctx->subcount > 0)
      ombcurrebaseall(ctx->subcount, &main->cursors[ctx->subtasks[0].taskid]);
    const int64_t w = ombthreadindex(model);
    for (int64_t j = ombblockfirst(ctx, w); j < ombblockend(ctx, w); ++j)
      if (model->tasks != nullptr) model->tasks[ctx->subtasks[j].taskid].taskstop = 0;
    sequencer(ctx);
    if (ctx->curproblem == nullptr && ombtesterror(model->runopts) == 0)
      ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelNote, kFitMsgNoStage);
    ++ctx->groupcount;
  }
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

int64_t fitfinish(OmbModel* model) {
  // ---- the program's lists held by the thread contexts and the derivative
  // cache, each freed once, while the program is still open
  if (ZvProgram* p = programof(model); p != nullptr) {
    std::set<void*> freed;
    const int64_t n = model->ctxs != nullptr ? ombnctx(model) : 0;
    for (int64_t i = 0; i < n; ++i) fitfreelists(&model->ctxs[i], &freed);
    ombbindrelease(model);
    if (auto* tree = static_cast<ZvTree*>(model->dercache); tree != nullptr) {
      for (void* node = tree->first(&tree->rec); node != nullptr; node = tree->next(node)) {
        auto* cached = static_cast<FitDerivCacheNode*>(node);
        for (FitSymList* l : {&cached->funcs, &cached->parms, &cached->deriv.rows, &cached->deriv.cols,
                              &cached->deriv.entries})
          if (l->items != nullptr && freed.insert(l->items).second) p->freelist(p, reinterpret_cast<ZvSymList*>(l));
      }
    }
  }
  // ---- the program, the data reader and the table-output channel
  if (model->program != nullptr && model->instance != nullptr && model->instance->kelpix != nullptr) {
    ZvCompiler* compiler = model->instance->kelpix;
    compiler->close(compiler, programof(model));
    model->program = nullptr;
  }
  releaseviablock(&model->datasvc);
  releaseviablock(&model->tablechan);
  // ---- the symbol-state table and the derivative cache
  releaseobject(model->assoctable);
  model->assoctable = nullptr;
  releaseobject(model->dercache);
  model->dercache = nullptr;
  // ---- optimizer tables, the residual-plot files, the sub-tasks' Jacobian
  // solvers (each with a pool of its own), then the thread contexts' own
  // pools (nothing else releases them), containers, job pool
  fitoptcloseall(model);
  const int64_t nctx = model->ctxs != nullptr ? ombnctx(model) : 0;
  for (int64_t i = 0; i < nctx; ++i) {
    outplotrelease(&model->ctxs[i]);
    fitjacrelease(&model->ctxs[i]);
    // The last stage's residual stores: a pool and files of their own (the
    // workspace record itself is a block of the context's pool).
    fstnormclose(static_cast<FstNormWork*>(model->ctxs[i].normwork));
    model->ctxs[i].normwork = nullptr;
    ombpooldel(static_cast<ZvPool*>(model->ctxs[i].pool));
    model->ctxs[i].pool = nullptr;
  }
  releaseobject(model->containers);
  model->containers = nullptr;
  releaseobject(model->jobpool);
  model->jobpool = nullptr;
  return 0;
}

}  // namespace omb
