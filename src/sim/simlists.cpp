// The solved variables and their equations: which variables a solve is for,
// the residual symbol of each one's equation ("ERROR.", "EQ." or "RESID."
// followed by the variable's name), their names, the equations' H. symbols
// and the index maps between variables, equations and the model's variable
// list.  Runs once per solve run on the calling thread.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "pass/fitrecords.h"
#include "frame/data.h"
#include "sim/simint.h"

namespace omb {
namespace {

constexpr int kMarkByte = 3;    // the fourth flag byte: the set-up's scratch marks
constexpr int64_t kRoleExogenous = 2;
constexpr int64_t kRoleEndogenous = 3;

struct Lists {
  OmbModel* model;
  ZvProgram* prog;
  SimSolveBlock* block;
  OmbRunOptions* run;
  const ZvSymList* solvevars;  // SOLVE's variable list (may be empty)
  const ZvSymList* solveeqs;   // SOLVE's equation names (may be empty)
  ZvSymList hlist{};           // H. symbols of the equations
  int32_t varcap = 0;
  int32_t eqcap = 0;
};

std::string nameof(const ZvSymbol* s) { return std::string(s->name, s->namelen); }

void error(Lists& l, uint32_t number, const ZvSymbol* s) {
  const std::string name = nameof(s);
  ombmsg(simmsgs(l.model), kZvLevelError, number, name.c_str());
  ombseterror(l.run);
}

char** names(OmbModel* model, SimSolveBlock* block, int32_t n) {
  return static_cast<char**>(ombpoolalloc(block->jobpool, sizeof(char*) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

char* copyname(OmbModel* model, SimSolveBlock* block, const ZvSymbol* s) {
  auto* out = static_cast<char*>(ombpoolalloc(block->jobpool, s->namelen + 1u, model));
  if (out != nullptr) std::memcpy(out, s->name, s->namelen);
  return out;
}

const ZvSymList* symlist(const uint8_t* word) {
  // {i32 count; pointer} as the solve options keep their lists
  static thread_local ZvSymList view;
  int32_t n = 0;
  ZvSymbol** items = nullptr;
  std::memcpy(&n, word, sizeof n);
  std::memcpy(&items, word + 8, sizeof items);
  view = ZvSymList{static_cast<uint32_t>(n > 0 ? n : 0), 0, items, 0};
  return &view;
}

bool inlist(const ZvSymList* list, const ZvSymbol* s) {
  for (uint32_t i = 0; list != nullptr && i < list->count; ++i)
    if (list->items[i] == s) return true;
  return false;
}

// ---- the solved variables
void addvariable(Lists& l, ZvSymbol* s) {
  if ((s->flags[kMarkByte] & kSimMarkListed) != 0) return;
  if (s->cls != kSymVariable) return error(l, kSimMsgNotVariable, s);
  if (s->type != kSymNumeric && s->type != ' ') return error(l, kSimMsgNotNumeric, s);
  if (l.prog->kindget(s, 0, 0) != kKindModelVar) return error(l, kSimMsgNotModelVar, s);
  const uint32_t k = l.block->varlist.count;
  if (static_cast<int32_t>(k) >= l.varcap) return;
  l.block->varnames[k] = copyname(l.model, l.block, s);
  l.prog->append(l.prog, &l.block->varlist, s);
  s->flags[kMarkByte] |= kSimMarkListed;
}

// ---- one equation: the residual symbol of variable x
void simeqadd(Lists& l, ZvSymbol* x) {
  if ((x->flags[kMarkByte] & kSimMarkHasEq) != 0) return;
  const bool explicitlist = l.solveeqs->count > 0;
  ZvSymbol* e = nullptr;
  for (const char* prefix : {"ERROR.", "EQ.", "RESID."}) {
    e = l.prog->findprefixed(l.prog, prefix, static_cast<int64_t>(std::strlen(prefix)), x->name, x->namelen, 0);
    if (e != nullptr) break;
  }
  // A state's equation is its differential equation: the integration
  // determines the state, and the pattern gives that equation residual 0.
  if (e == nullptr) e = l.prog->findprefixed(l.prog, "DERT.", 5, x->name, x->namelen, 0);
  if (e == nullptr) {
    if (explicitlist) error(l, kSimMsgNoEquationSym, x);
    return;
  }
  if (e->cls != kSymVariable) return error(l, kSimMsgEqNotVariable, e);
  if (e->type != kSymNumeric && e->type != ' ') return error(l, kSimMsgEqNotNumeric, e);
  const int64_t kind = l.prog->kindget(e, 0, 0);
  if (kind == kKindParm) return error(l, kSimMsgEqParameter, e);
  if (kind > kKindParm) return error(l, kSimMsgEqBadKind, e);
  if ((e->flags[0] & kSimEquationFlag) == 0) {
    // An equation symbol the program never gives a value: the solve cannot
    // go on, and says why, with or without an equation list.
    return error(l, kSimMsgEqNeverSet, e);
  }
  const uint32_t k = l.block->eqlist.count;
  if (static_cast<int32_t>(k) >= l.eqcap) return;
  l.block->eqvarnames[k] = copyname(l.model, l.block, x);
  l.prog->append(l.prog, &l.block->eqlhs, x);
  x->flags[kMarkByte] |= kSimMarkHasEq;
  l.block->eqnames[k] = copyname(l.model, l.block, e);
  l.prog->append(l.prog, &l.block->eqlist, e);
  e->flags[kMarkByte] |= kSimMarkInEqList;
  if (ZvSymbol* h = l.prog->findprefixed(l.prog, "H.", 2, x->name, x->namelen, 0); h != nullptr) {
    l.prog->append(l.prog, &l.hlist, h);
    h->scratch12 = static_cast<int32_t>(k);
  }
}

bool prefixed(const ZvSymbol* s, const char* prefix, size_t* len) {
  const size_t n = std::strlen(prefix);
  if (s->namelen <= n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(s->name[i])) != prefix[i]) return false;
  *len = n;
  return true;
}

// Whether s names a variable of the model.
bool modelvariable(const Lists& l, const ZvSymbol* s) {
  return s != nullptr && inlist(static_cast<const ZvSymList*>(l.run->modelvars), s);
}

// ---- general-form equations (EQ.name = ...) whose name is no variable of
// the model: an endogenous variable that such an equation reads does not
// refer to the equation, so the scan above misses them.  They join the
// solve, in program order, when they use a solved variable, directly or
// through the variables the program computes from it, while the solve has
// fewer equations than variables.
void generalequations(Lists& l) {
  if (simneqs(l.block) >= simnvars(l.block)) return;
  std::vector<ZvSymbol*> candidates;
  for (ZvSymbol* e = l.prog->next(l.prog, nullptr); e != nullptr; e = l.prog->next(l.prog, e)) {
    size_t plen = 0;
    if (!prefixed(e, "EQ.", &plen) && !prefixed(e, "RESID.", &plen) && !prefixed(e, "ERROR.", &plen)) continue;
    if ((e->flags[0] & kSimEquationFlag) == 0 || (e->flags[kMarkByte] & kSimMarkInEqList) != 0) continue;
    const ZvSymbol* s = l.prog->find(l.prog, e->name + plen, static_cast<int64_t>(e->namelen - plen), 0);
    if (modelvariable(l, s) || (s != nullptr && (s->flags[kMarkByte] & kSimMarkHasEq) != 0)) continue;
    candidates.push_back(e);
  }
  for (ZvSymbol* e : candidates) {
    bool uses = false;
    for (uint32_t i = 0; i < l.block->varlist.count && !uses; ++i)
      uses = l.prog->depends(l.prog, e, l.block->varlist.items[i], 0, 1) != 0;
    if (!uses) continue;
    size_t plen = 0;
    if (!prefixed(e, "EQ.", &plen) && !prefixed(e, "RESID.", &plen)) prefixed(e, "ERROR.", &plen);
    const char* rest = e->name + plen;
    const auto restlen = static_cast<int64_t>(e->namelen - plen);
    ZvSymbol* s = l.prog->find(l.prog, rest, restlen, 0);
    if (s == nullptr) s = l.prog->create(l.prog, rest, restlen, kSymVariable, kSymNumeric);
    if (s == nullptr || (s->flags[kMarkByte] & kSimMarkHasEq) != 0) continue;
    if (l.prog->kindget(s, 0, 0) == 0) l.prog->kindset(s, kKindModelVar, 0);
    if (l.prog->roleget(s, 0, 0) == 0) l.prog->roleset(s, kKindModelVar, 0);
    simeqadd(l, s);
    if (ombtesterror(l.run) != 0 || simneqs(l.block) > simnvars(l.block)) return;
  }
}

void simeqlists(Lists& l) {
  const int32_t n = l.solveeqs->count > 0 ? static_cast<int32_t>(l.solveeqs->count) : simnvars(l.block);
  l.eqcap = n + 1;
  l.prog->initlist(l.prog, &l.block->eqlist, l.eqcap);
  l.prog->initlist(l.prog, &l.block->eqlhs, l.eqcap);
  l.prog->initlist(l.prog, &l.hlist, l.eqcap);
  l.block->eqnames = names(l.model, l.block, l.eqcap);
  l.block->eqvarnames = names(l.model, l.block, l.eqcap);
  if (l.block->eqnames == nullptr || l.block->eqvarnames == nullptr) return;
  const ZvSymList* source = l.solveeqs->count > 0 ? l.solveeqs : &l.block->varlist;
  for (uint32_t i = 0; i < source->count && ombtesterror(l.run) == 0; ++i) simeqadd(l, source->items[i]);
  if (l.solveeqs->count > 0 || ombtesterror(l.run) != 0) return;
  // ---- variables whose equation the program names only through a prefix
  if (simneqs(l.block) >= simnvars(l.block)) return;
  for (uint32_t i = 0; i < l.block->varlist.count; ++i) {
    ZvSymbol* v = l.block->varlist.items[i];
    if (l.prog->anyrelated(l.prog, v, 0, 1, 0) == 0) continue;
    for (ZvSymbol* r = l.prog->nextrelated(l.prog, v, nullptr, 0, 0); r != nullptr;
         r = l.prog->nextrelated(l.prog, v, r, 0, 0)) {
      size_t plen = 0;
      if (!prefixed(r, "EQ.", &plen) && !prefixed(r, "RESID.", &plen) && !prefixed(r, "ERROR.", &plen)) continue;
      const char* rest = r->name + plen;
      const int64_t restlen = static_cast<int64_t>(r->namelen - plen);
      ZvSymbol* s = l.prog->find(l.prog, rest, restlen, 0);
      if (s == nullptr) s = l.prog->create(l.prog, rest, restlen, kSymVariable, kSymNumeric);
      if (s == nullptr || (s->flags[kMarkByte] & kSimMarkHasEq) != 0) continue;
      const int64_t kind = l.prog->kindget(s, 0, 0);
      if (kind == 0) l.prog->kindset(s, kKindModelVar, 0);
      else if (kind != kKindModelVar && !inlist(static_cast<const ZvSymList*>(l.run->parmlist), s)) continue;
      if (l.prog->roleget(s, 0, 0) == 0) l.prog->roleset(s, kKindModelVar, 0);
      simeqadd(l, s);
      if (simneqs(l.block) > simnvars(l.block)) return;
    }
  }
  if (ombtesterror(l.run) == 0) generalequations(l);
}

void variablelist(Lists& l) {
  const auto* modelvars = static_cast<const ZvSymList*>(l.run->modelvars);
  const auto* preferred = static_cast<const ZvSymList*>(l.run->preferredvars);
  const ZvSymList* source = l.solvevars->count > 0 ? l.solvevars : modelvars;
  int32_t cap = source != nullptr ? static_cast<int32_t>(source->count) : 0;
  if (l.solvevars->count == 0 && l.solveeqs->count > 0) cap = 0;
  // Variables found through an equation list can be any the equations use.
  if (l.solvevars->count == 0 && l.solveeqs->count > 0) {
    for (uint32_t i = 0; i < l.block->eqlist.count; ++i) cap += static_cast<int32_t>(
        l.prog->anyrelated(l.prog, l.block->eqlist.items[i], 0, 1, 0));
  }
  l.varcap = cap;
  l.prog->initlist(l.prog, &l.block->varlist, cap > 0 ? cap : 1);
  l.block->varnames = names(l.model, l.block, cap);
  if (l.block->varnames == nullptr) return;
  if (l.solvevars->count > 0) {
    for (uint32_t i = 0; i < l.solvevars->count; ++i) addvariable(l, l.solvevars->items[i]);
  } else if (l.solveeqs->count > 0) {
    for (uint32_t i = 0; i < l.block->eqlist.count; ++i) {
      ZvSymbol* e = l.block->eqlist.items[i];
      if (l.prog->anyrelated(l.prog, e, 0, 1, 0) == 0) continue;
      for (ZvSymbol* r = l.prog->nextrelated(l.prog, e, nullptr, 0, 0); r != nullptr;
           r = l.prog->nextrelated(l.prog, e, r, 0, 0)) {
        if (r->type != kSymNumeric && r->type != ' ') continue;
        if (l.prog->kindget(r, 0, 0) != kKindModelVar || l.prog->roleget(r, 0, 0) == kRoleExogenous) continue;
        addvariable(l, r);
      }
    }
  } else if (modelvars != nullptr) {
    bool anypreferred = false;
    for (uint32_t i = 0; i < modelvars->count; ++i) {
      ZvSymbol* s = modelvars->items[i];
      if (l.prog->kindget(s, 0, 0) == kKindModelVar && l.prog->roleget(s, 0, 0) != kRoleExogenous &&
          inlist(preferred, s)) {
        s->flags[kMarkByte] |= kSimMarkPreferred;
        anypreferred = true;
      }
    }
    for (uint32_t i = 0; i < modelvars->count; ++i) {
      ZvSymbol* s = modelvars->items[i];
      const bool take = anypreferred ? (s->flags[kMarkByte] & kSimMarkPreferred) != 0
                                     : l.prog->roleget(s, 0, 0) != kRoleExogenous;
      if (take) addvariable(l, s);
    }
  }
  (void)kRoleEndogenous;
}

}  // namespace

void simbuildlists(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  Lists l{model, simprogram(model), block, model->runopts, nullptr, nullptr};
  OmbSolveOptions* so = model->solveopts;
  ZvSymList vars = *symlist(so->solvevars);
  ZvSymList eqs = *symlist(so->solveeqs);
  l.solvevars = &vars;
  l.solveeqs = &eqs;
  // The H. symbols gathered beside the equations are scratch, whichever way
  // the lists end.
  struct Scratch {
    Lists& lists;
    ~Scratch() {
      if (lists.hlist.items != nullptr) lists.prog->freelist(lists.prog, &lists.hlist);
    }
  } scratch{l};

  if (eqs.count > 0) simeqlists(l);
  if (ombtesterror(l.run) != 0) return;
  variablelist(l);
  if (ombtesterror(l.run) != 0) return;
  if (block->varlist.count == 0) {
    ombmsg(simmsgs(model), kZvLevelError, kSimMsgNoVariables);
    ombseterror(l.run);
    return;
  }
  if (eqs.count == 0) simeqlists(l);
  if (ombtesterror(l.run) != 0) return;

  // ---- index maps
  const int32_t nv = simnvars(block);
  auto alloc = [&](int32_t n) {
    return static_cast<int32_t*>(ombpoolalloc(block->jobpool, sizeof(int32_t) * static_cast<uint64_t>(n > 0 ? n : 1), model));
  };
  block->varmodelindex = alloc(nv);
  block->vareq = alloc(nv);
  block->eqvar = alloc(std::max(nv, simneqs(block)));
  if (block->varmodelindex == nullptr || block->vareq == nullptr || block->eqvar == nullptr) return;
  // Each symbol's first place in the model's variables and among the first
  // nv equations' left sides, found by address: a search of the lists for
  // every solved variable made the set-up quadratic in the model's size.
  const auto* modelvars = static_cast<const ZvSymList*>(model->runopts->modelvars);
  const int32_t neq = std::min(nv, simneqs(block));
  std::unordered_map<const ZvSymbol*, int32_t> modelplace, lhsplace;
  modelplace.reserve(modelvars != nullptr ? modelvars->count : 0);
  lhsplace.reserve(static_cast<size_t>(neq));
  for (uint32_t m = 0; modelvars != nullptr && m < modelvars->count; ++m)
    modelplace.emplace(modelvars->items[m], static_cast<int32_t>(m));
  for (int32_t j = 0; j < neq; ++j) lhsplace.emplace(block->eqlhs.items[j], j);
  for (int32_t i = 0; i < std::max(nv, simneqs(block)); ++i) block->eqvar[i] = -1;
  for (int32_t i = 0; i < nv; ++i) {
    block->vareq[i] = -1;
    block->varmodelindex[i] = -1;
    ZvSymbol* v = block->varlist.items[i];
    if (const auto at = modelplace.find(v); at != modelplace.end()) block->varmodelindex[i] = at->second;
    if (block->varmodelindex[i] < 0) error(l, kSimMsgNotModelVar, v);
  }
  block->unmatchedcount = 0;
  for (int32_t i = 0; i < nv; ++i) {
    const auto at = lhsplace.find(block->varlist.items[i]);
    if (at == lhsplace.end()) {
      block->unmatchedcount += 1;
      continue;
    }
    const int32_t j = at->second;
    block->vareq[i] = j;
    block->eqvar[j] = i;
    if ((block->eqlist.items[j]->flags[2] & kSimNormalizedFlag) == 0) block->unmatchedcount += 1;
  }
}

}  // namespace omb
