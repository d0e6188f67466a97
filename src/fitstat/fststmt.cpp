// TEST, ESTIMATE and RESTRICT statement records of a thread context: the
// statements' expressions compiled by the program into their execution
// groups, with first derivatives in the parameters (and, for TEST, second
// derivatives), the check of the symbols they use, and the merged
// restriction set of all RESTRICT statements.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "opt/opt.h"
#include "zvprogram.h"

namespace omb {

namespace {

// A TEST record pushed as the optimizer's sub-problem brings the rows of its
// restrictions.
int32_t subrows(const void* record, const ZvStmtValues** values, const RfxPattern2** derivs) {
  const auto* rec = static_cast<const FstStmt*>(record);
  if (rec == nullptr) return 1;
  *values = &rec->values;
  *derivs = &rec->derivs;
  return 0;
}

constexpr OptStatCalls kOptStatCalls{.stderrs = fststderr, .subrows = subrows};

}  // namespace

const OptStatCalls* fstoptcalls() { return &kOptStatCalls; }

namespace {

constexpr int64_t kKindParameter = 20;
constexpr uint8_t kRecordCreated = 0x20;
constexpr uint8_t kStopsDependents = 0x80;  // flag byte 25: the program assigns the symbol
constexpr int kTestNameBytes = 11;

ZvProgram* programof(const OmbThreadCtx* ctx) { return static_cast<ZvProgram*>(ctx->model->program); }
ZvMessages* msgsof(const OmbThreadCtx* ctx) { return static_cast<ZvMessages*>(ctx->model->msgs); }

bool isparameter(ZvProgram* prog, ZvSymbol* s) {
  return prog->kindget != nullptr && prog->kindget(s, 0, 0) == kKindParameter;
}

bool refusedrole(ZvProgram* prog, ZvSymbol* s) {
  if (prog->roleget == nullptr) return false;
  const int64_t role = prog->roleget(s, 0, 0);
  return role == 2 || role == 3 || role == 10;
}

bool isarray(const ZvSymbol* s) { return s->cls == kSymArray || s->arraykind == 'a'; }

// Appends the symbols s depends on to `list` unless they are there already.
void adddependents(ZvProgram* prog, ZvSymList* list, ZvSymbol* s) {
  if (prog->nextrelated == nullptr || prog->appendunique == nullptr) return;
  for (ZvSymbol* d = prog->nextrelated(prog, s, nullptr, 0, 1); d != nullptr; d = prog->nextrelated(prog, s, d, 0, 1))
    prog->appendunique(prog, list, d);
}

// Whether the dependents of s are followed: not for literals, temporaries,
// derivatives, parameters and symbols the program assigns.
bool followed(ZvProgram* prog, ZvSymbol* s) {
  if (s->cls == kSymLiteral || s->cls == kSymTemporary || s->cls == kSymDerivative) return false;
  return !isparameter(prog, s) && (s->flags[0] & kStopsDependents) == 0;
}

// The symbol check of a statement list: every symbol the statements use,
// and what those depend on, must be neither a model variable (roles 2, 3 and
// 10), nor a data-set variable, nor an array with such an element.  A refused
// symbol is reported; the statement is kept.
void checksymbols(OmbThreadCtx* ctx, ZvSymList* used, const char* keyword) {
  ZvProgram* prog = programof(ctx);
  for (uint32_t i = 0; i < used->count; ++i) {
    ZvSymbol* s = used->items[i];
    if (s == nullptr) continue;
    if (followed(prog, s)) adddependents(prog, used, s);
    const bool parm = isparameter(prog, s);
    bool refused = refusedrole(prog, s) || (!parm && ombsymlisted(s) != 0);
    if (!refused && isarray(s) && prog->elements != nullptr) {
      const ZvArrayRecord* arr = prog->elements(prog, s, nullptr, 0);
      for (uint32_t e = 0; arr != nullptr && arr->elements != nullptr && e < arr->count && !refused; ++e)
        refused = arr->elements[e] != nullptr && refusedrole(prog, arr->elements[e]);
    }
    if (refused) {
      ombmsg(msgsof(ctx), kZvLevelWarning, kFstMsgStmtSymbol, static_cast<int>(std::strlen(keyword)), keyword,
             static_cast<int>(s->namelen), s->name);
      fstaddwarning(ctx->model->runopts);
    }
  }
}

// Compiles a list of statement expressions in value mode.  0, or the
// program's failure status.
int64_t compilevalues(ZvProgram* prog, ZvSymList* exprs, ZvSymList* params, int32_t kind, ZvStmtValues* out) {
  *out = ZvStmtValues{};
  if (prog->statements == nullptr || exprs == nullptr || params == nullptr) return -1;
  ZvStmtRequest req{};
  req.exprs = exprs;
  req.params = params;
  req.mode = 1;
  req.kind = kind;
  req.pad24 = static_cast<uint32_t>(kZvStmtValueType);
  const int64_t status = prog->statements(prog, &req);
  if (status == 0) std::memcpy(out, req.result, sizeof(ZvStmtValues));
  return status;
}

// The second derivatives of compiled expressions: the derivatives of their
// varying first-derivative symbols in the parameters (derivative mode),
// combined with the first-derivative pattern into an order-2 structure.
// Expressions whose first derivatives are all constant leave it empty.
void compilesecond(ZvProgram* prog, const ZvStmtValues& v, int32_t kind, ZvSymList* stmtexprs, RfxPattern2* out) {
  *out = RfxPattern2{};
  if (v.nexprs <= 0 || v.nentries <= 0 || prog->statements == nullptr || prog->combine == nullptr) return;
  // ---- the varying first derivatives
  std::vector<ZvSymbol*> varying;
  for (int32_t e = 0; e < v.nentries; ++e)
    if (v.entrysyms[e] != nullptr && v.entrysyms[e]->cls == kSymDerivative) varying.push_back(v.entrysyms[e]);
  if (varying.empty()) return;
  ZvSymList fns{static_cast<uint32_t>(varying.size()), 0, varying.data(), varying.size()};
  ZvStmtRequest req{};
  req.exprs = &fns;
  req.params = const_cast<ZvSymList*>(&v.params);
  req.mode = 2;
  req.kind = kind;
  req.extra = stmtexprs;
  if (prog->statements(prog, &req) != 0) return;
  SimPattern second{};
  std::memcpy(&second, req.result, sizeof second);

  // ---- the first-derivative pattern as the value block holds it (rows in order)
  std::vector<uint32_t> rowindex(static_cast<size_t>(v.nentries)), colindex(static_cast<size_t>(v.nentries));
  std::vector<uint32_t> rowcounts(static_cast<size_t>(v.nexprs)), colcounts(v.params.count);
  for (int32_t r = 0, e = 0; r < v.nexprs; ++r) {
    rowcounts[r] = static_cast<uint32_t>(v.entrycounts[r]);
    for (int32_t k = 0; k < v.entrycounts[r] && e < v.nentries; ++k, ++e) {
      rowindex[e] = static_cast<uint32_t>(r);
      colindex[e] = static_cast<uint32_t>(v.entryparams[e]);
      if (colindex[e] < colcounts.size()) ++colcounts[colindex[e]];
    }
  }
  SimPattern first{};
  first.rows = {static_cast<uint32_t>(v.nexprs), 0, v.values, static_cast<uint64_t>(v.nexprs)};
  first.columns = v.params;
  first.entries = {static_cast<uint32_t>(v.nentries), 0, v.entrysyms, static_cast<uint64_t>(v.nentries)};
  first.rowindex = rowindex.data();
  first.colindex = colindex.data();
  first.rowcounts = rowcounts.data();
  first.colcounts = colcounts.data();
  ZvCombine2Request comb{};
  comb.first = &first;
  comb.second = &second;
  if (prog->combine(prog, &comb) == 0) *out = comb.result;
  if (prog->freelist != nullptr) {
    prog->freelist(prog, &second.rows);
    prog->freelist(prog, &second.columns);
    prog->freelist(prog, &second.entries);
  }
}

// Moves a list the program made into `pool` (the model's pool when null) and
// frees the program's copy: the records outlive no pool, and nothing grows
// the lists once they are checked.
void pooled(OmbThreadCtx* ctx, ZvSymList* list, ZvPool* pool) {
  ZvProgram* prog = programof(ctx);
  if (list->items == nullptr) return;
  const uint32_t n = list->count;
  ZvSymbol** items = nullptr;
  if (n > 0) {
    const uint64_t bytes = sizeof(ZvSymbol*) * uint64_t{n};
    items = static_cast<ZvSymbol**>(pool != nullptr ? ombpoolalloc(pool, bytes, ctx->model) : omballoc(bytes, ctx->model));
    if (items == nullptr) return;  // keep the program's list
    std::memcpy(items, list->items, bytes);
  }
  if (prog->freelist != nullptr) prog->freelist(prog, list);
  *list = ZvSymList{n, 0, items, n};
}

void pooledblocks(OmbThreadCtx* ctx, ZvStmtValues* values, RfxPattern2* derivs, ZvPool* pool) {
  pooled(ctx, &values->params, pool);
  pooled(ctx, &values->used, pool);
  if (derivs != nullptr)
    for (ZvSymList* l : {&derivs->rows, &derivs->first, &derivs->second, &derivs->entries}) pooled(ctx, l, pool);
}

FstStmt* newrecord(OmbThreadCtx* ctx, OmbStmtNode* node) {
  auto* rec = static_cast<FstStmt*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(FstStmt), ctx->model));
  if (rec == nullptr) return nullptr;
  rec->node = node;
  rec->flags = kRecordCreated;
  return rec;
}

void append(FstStmt** head, FstStmt* rec) {
  FstStmt** tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = rec;
}

// Empties a statement list of the run options and refills it with the nodes
// of the kept records, in their order.
void rebuildlist(void** head, void** tail, FstStmt* recs) {
  *head = nullptr;
  if (tail != nullptr) *tail = nullptr;
  OmbStmtNode* last = nullptr;
  for (FstStmt* r = recs; r != nullptr; r = r->next) {
    r->node->next = nullptr;
    if (last == nullptr) *head = r->node;
    else last->next = r->node;
    last = r->node;
  }
  if (tail != nullptr) *tail = last;
}

ZvSymList* parmsfor(OmbThreadCtx* ctx) {
  FitProblem& full = ctx->problems[kProbFull];
  return reinterpret_cast<ZvSymList*>(&full.parms);
}

// Whether s is on the run's parameter list (the parameters the program
// declares; those no equation of the fit uses are plain symbols by now).
bool declared(OmbThreadCtx* ctx, ZvSymbol* s) {
  const auto* l = static_cast<const FitSymList*>(ctx->model->runopts->parmlist);
  return l != nullptr && std::find(l->items, l->items + l->count, s) != l->items + l->count;
}

// The first parameter that a statement uses and no problem of the fit
// estimates (a parameter of an equation left out of the FIT list), or null.
ZvSymbol* unestimated(OmbThreadCtx* ctx, const ZvStmtValues& v, bool fullset) {
  ZvProgram* prog = programof(ctx);
  for (uint32_t i = 0; i < v.used.count; ++i) {
    ZvSymbol* s = v.used.items[i];
    if (s == nullptr || !(isparameter(prog, s) || declared(ctx, s))) continue;
    bool found = false;
    for (int32_t slot = 0; slot < 6 && !found; ++slot) {
      if (slot == kProbFull && !fullset) continue;
      const FitSymList& l = ctx->problems[slot].parms;
      found = std::find(l.items, l.items + l.count, s) != l.items + l.count;
    }
    if (!found) return s;
  }
  return nullptr;
}

// Takes the records that use such a parameter out of `head`, each with a
// warning naming it.
void dropunestimated(OmbThreadCtx* ctx, FstStmt** head, const char* keyword, bool fullset) {
  for (FstStmt** at = head; *at != nullptr;) {
    ZvSymbol* s = unestimated(ctx, (*at)->values, fullset);
    if (s == nullptr) {
      at = &(*at)->next;
      continue;
    }
    ombmsg(msgsof(ctx), kZvLevelWarning, kFstMsgStmtUnestimated, static_cast<int>(std::strlen(keyword)), keyword,
           static_cast<int>(s->namelen), s->name);
    fstaddwarning(ctx->model->runopts);
    *at = (*at)->next;
  }
}

}  // namespace

void fststmtdropunestimated(OmbThreadCtx* ctx, int32_t fullset) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->model->program == nullptr) return;
  OmbRunOptions* run = ctx->model->runopts;
  // A TEST of such a parameter has no rank and its restricted fit no
  // feasible start; an ESTIMATE of it has no value.
  if (ctx->testrecs != nullptr) {
    dropunestimated(ctx, &ctx->testrecs, "TEST", fullset != 0);
    rebuildlist(&run->testhead, &run->testtail, ctx->testrecs);
  }
  if (ctx->estrecs != nullptr) {
    dropunestimated(ctx, &ctx->estrecs, "ESTIMATE", fullset != 0);
    rebuildlist(&run->estimatehead, &run->estimatetail, ctx->estrecs);
  }
}

namespace {

void testrecords(OmbThreadCtx* ctx) {
  OmbRunOptions* run = ctx->model->runopts;
  ZvProgram* prog = programof(ctx);
  int32_t counter = 0;
  bool first = true;
  for (auto* node = static_cast<OmbStmtNode*>(run->testhead); node != nullptr; node = node->next, ++counter) {
    FstStmt* rec = newrecord(ctx, node);
    if (rec == nullptr) return;
    compilevalues(prog, &node->exprs, parmsfor(ctx), kFstStmtTest, &rec->values);
    if (first) checksymbols(ctx, &rec->values.used, "TEST");
    first = false;
    if (rec->values.nexprs > 0) compilesecond(prog, rec->values, kFstStmtTest, &node->exprs, &rec->derivs);
    pooledblocks(ctx, &rec->values, &rec->derivs, static_cast<ZvPool*>(ctx->pool));
    rec->uses = rec->values.used;
    rec->name = static_cast<char*>(omballoc(kTestNameBytes, ctx->model));
    if (rec->name != nullptr && prog->numberedname != nullptr) {
      prog->numberedname(prog, rec->name, "Test", 4, counter, 1);
      rec->name[kTestNameBytes - 1] = 0;
      rec->namelen = static_cast<uint16_t>(std::strlen(rec->name));
    }
    node->count = rec->values.nexprs;
    if (rec->values.nexprs <= 0) {
      ombmsg(msgsof(ctx), kZvLevelWarning, kFstMsgTestEmpty, static_cast<int>(rec->namelen),
             rec->name != nullptr ? rec->name : "");
      fstaddwarning(run);
      continue;
    }
    rec->exprlist = {static_cast<uint32_t>(rec->values.nexprs), 0, rec->values.values,
                     static_cast<uint64_t>(rec->values.nexprs)};
    append(&ctx->testrecs, rec);
  }
}

void estimaterecords(OmbThreadCtx* ctx) {
  OmbRunOptions* run = ctx->model->runopts;
  ZvProgram* prog = programof(ctx);
  bool first = true;
  int32_t counter = 0;
  for (auto* node = static_cast<OmbStmtNode*>(run->estimatehead); node != nullptr; node = node->next, ++counter) {
    FstStmt* rec = newrecord(ctx, node);
    if (rec == nullptr) return;
    rec->number = counter;
    compilevalues(prog, &node->exprs, parmsfor(ctx), kFstStmtEstimate, &rec->values);
    if (first) checksymbols(ctx, &rec->values.used, "ESTIMATE");
    first = false;
    pooledblocks(ctx, &rec->values, nullptr, static_cast<ZvPool*>(ctx->pool));
    rec->uses = rec->values.used;
    node->count = rec->values.nexprs;
    if (rec->values.nexprs <= 0) {
      ombmsg(msgsof(ctx), kZvLevelWarning, kFstMsgEstimateEmpty, 0, "");
      fstaddwarning(run);
      continue;
    }
    rec->exprlist = {static_cast<uint32_t>(rec->values.nexprs), 0, rec->values.values,
                     static_cast<uint64_t>(rec->values.nexprs)};
    append(&ctx->estrecs, rec);
  }
}

// All RESTRICT statements as one restriction set on the first node, the
// inequality rows last.
void mergerestrictions(OmbThreadCtx* ctx) {
  OmbRunOptions* run = ctx->model->runopts;
  auto* head = static_cast<OmbStmtNode*>(run->restricthead);
  if (head == nullptr) return;
  ZvProgram* prog = programof(ctx);
  if (prog->initlist == nullptr || prog->appendarray == nullptr) return;

  // ---- the collected expressions, equalities first
  ZvSymList all{}, collected{};
  prog->initlist(prog, &all, 8);
  for (OmbStmtNode* n = head; n != nullptr; n = n->next)
    if (n->exprs.count > 0) prog->appendarray(prog, &all, n->exprs.count, n->exprs.items);
  // The set of an earlier context lives in the model's pool: it is replaced, not freed.
  head->symlist = ZvSymList{};
  prog->initlist(prog, &head->symlist, 8);
  for (uint32_t i = 0; i < all.count; ++i)
    if (all.items[i]->type == kSymInequality) prog->append(prog, &head->symlist, all.items[i]);
  prog->initlist(prog, &collected, all.count + 1);
  if (prog->difference != nullptr && head->symlist.count > 0)
    prog->difference(prog, &all, head->symlist.count, head->symlist.items, &collected);
  else if (all.count > 0)
    prog->appendarray(prog, &collected, all.count, all.items);
  if (head->symlist.count > 0) prog->appendarray(prog, &collected, head->symlist.count, head->symlist.items);

  // ---- compile the set with the random-effects or the full problem's parameters
  // The random-effects stage estimates the main problem's parameters: its own
  // problem is made a copy of the main one only when the work arrays are
  // laid out, after this, so its list is still empty here (compiled over
  // it, the set's rows had no parameters and the optimizer refused it).
  ZvSymList* params = ctx->rfx != nullptr ? reinterpret_cast<ZvSymList*>(&ctx->problems[kProbMain].parms) : parmsfor(ctx);
  compilevalues(prog, &collected, params, kFstStmtRestrict, &head->values);
  checksymbols(ctx, &head->values.used, "RESTRICT");
  for (OmbStmtNode* n = head->next; n != nullptr; n = n->next) n->count = 0;
  head->count = head->values.nexprs;
  head->nineq = 0;
  for (int32_t r = 0; r < head->values.nexprs; ++r)
    head->nineq += head->values.values[r] != nullptr && head->values.values[r]->type == kSymInequality;
  if (head->values.nexprs > 0) compilesecond(prog, head->values, kFstStmtRestrict, &collected, &head->derivs);
  else head->derivs = RfxPattern2{};
  pooledblocks(ctx, &head->values, &head->derivs, nullptr);
  pooled(ctx, &head->symlist, nullptr);
  if (prog->freelist != nullptr) {
    prog->freelist(prog, &all);
    prog->freelist(prog, &collected);
  }
}

// Statements whose symbol lists must name symbols that depend on nothing.
void checkfourthlist(OmbThreadCtx* ctx) {
  OmbRunOptions* run = ctx->model->runopts;
  ZvProgram* prog = programof(ctx);
  ZvSymList collected{};
  bool made = false;
  for (auto* node = static_cast<OmbStmtNode*>(run->fourthlist); node != nullptr; node = node->next) {
    node->count = 0;
    for (uint32_t i = 0; i < node->symlist.count; ++i) {
      ZvSymbol* s = node->symlist.items[i];
      if (s == nullptr || !followed(prog, s)) continue;
      if (!made) {
        prog->initlist(prog, &collected, 8);
        made = true;
      }
      adddependents(prog, &collected, s);
    }
  }
  if (made && collected.count > 0) {
    ombseterror(run);
    ombmsg(msgsof(ctx), kZvLevelError, kFstMsgStmtDepends);
    for (uint32_t i = 0; i < collected.count; ++i)
      ombmsgprint(msgsof(ctx), kZvLevelInfo, u"%hs", 0, collected.items[i]->name);
  }
  if (made && prog->freelist != nullptr) prog->freelist(prog, &collected);
}

}  // namespace

void fststmtrecords(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->model->program == nullptr) return;
  OmbRunOptions* run = ctx->model->runopts;
  ctx->testrecs = nullptr;
  ctx->estrecs = nullptr;

  // ---- TEST statements
  if (run->testhead != nullptr) {
    testrecords(ctx);
    rebuildlist(&run->testhead, &run->testtail, ctx->testrecs);
  }
  // ---- ESTIMATE statements
  if (run->estimatehead != nullptr) {
    estimaterecords(ctx);
    rebuildlist(&run->estimatehead, &run->estimatetail, ctx->estrecs);
  }
  // ---- RESTRICT statements and the symbol-list statements
  mergerestrictions(ctx);
  if (run->fourthlist != nullptr) checkfourthlist(ctx);
}

int32_t fststmtrowcounts(const OmbRunOptions* runopts, int32_t* restrictrows, int32_t* boundrows,
                         int32_t* largesttest) {
  int32_t r = 0, b = 0, t = 0;
  for (auto* n = static_cast<const OmbStmtNode*>(runopts->restricthead); n != nullptr; n = n->next)
    r += std::max(n->count, 0);
  for (auto* n = static_cast<const OmbBoundsNode*>(runopts->boundshead); n != nullptr; n = n->next)
    b += std::max(n->count, 0);
  for (auto* n = static_cast<const OmbStmtNode*>(runopts->testhead); n != nullptr; n = n->next)
    t = std::max(t, n->count);
  if (restrictrows != nullptr) *restrictrows = r;
  if (boundrows != nullptr) *boundrows = b;
  if (largesttest != nullptr) *largesttest = t;
  return r + b + t;
}

}  // namespace omb
