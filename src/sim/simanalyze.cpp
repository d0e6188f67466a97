// The structure analysis of a solve run: which solved variables each
// equation uses, the equations and variables that take no part (reported),
// the display names that EQGROUP and VARGROUP give, the blocks
// (simblocks.cpp), the structural faults and, for a square system whose
// variables lack equations of their own, the equation that solves each
// variable.
//
// An equation uses a solved variable when it reads it, directly or through
// the intermediate variables the program computes on the way (whose own
// reads are followed in turn); the value a normalized equation is taken
// against ("ACTUAL." and the variable's name) counts as the variable, and
// an array stands for its elements.  A lagged read counts as a use too: the
// program's reference lists do not tell the two apart.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "omb_stmt.h"
#include "sim/sim.h"
#include "sim/simint.h"
#include "sim/simstruct.h"

namespace omb {
namespace {

// A names insert is a text of at most this many bytes before its zero.
constexpr size_t kInsertBytes = 255;

template <class T>
T* take(ZvPool* pool, OmbModel* model, int64_t n) {
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), model));
}

std::string_view nameof(const ZvSymbol* s) { return std::string_view(s->name, s->namelen); }

// Names followed by a blank each, while the text stays below the limit; the
// first name that does not fit ends the text.
std::string namesinsert(ZvSymbol* const* syms, int32_t n) {
  std::string text;
  for (int32_t k = 0; k < n; ++k) {
    const std::string_view name = nameof(syms[k]);
    if (text.size() + name.size() >= kInsertBytes) break;
    text.append(name);
    text.push_back(' ');
  }
  return text;
}

// The (equation, variable) pairs of the incidence, each pair once, an
// equation's variables in the order its reads reach them.  The walk keeps
// its own stack: chains of intermediates may be long.
void incidence(ZvProgram* prog, const SimSolveBlock* block, std::vector<uint32_t>* rows, std::vector<uint32_t>* cols) {
  std::unordered_map<const ZvSymbol*, uint32_t> solved;
  for (uint32_t v = 0; v < block->varlist.count; ++v) solved.emplace(block->varlist.items[v], v);
  constexpr std::string_view kActual = "ACTUAL.";
  std::unordered_set<const ZvSymbol*> seen;
  std::vector<char> used(block->varlist.count, 0);
  std::vector<uint32_t> mine;
  std::vector<ZvSymbol*> stack;
  for (uint32_t e = 0; e < block->eqlist.count; ++e) {
    seen.clear();
    mine.clear();
    stack.assign(1, block->eqlist.items[e]);
    seen.insert(block->eqlist.items[e]);
    auto reach = [&](ZvSymbol* r) {
      auto it = solved.find(r);
      if (it == solved.end() && r->namelen > kActual.size() && ombcasecmp(r->name, kActual.data(), kActual.size()) == 0) {
        const ZvSymbol* base = prog->find(prog, r->name + kActual.size(), r->namelen - kActual.size(), 0);
        it = base != nullptr ? solved.find(base) : solved.end();
      }
      if (it != solved.end()) {
        if (used[it->second] == 0) {
          used[it->second] = 1;
          mine.push_back(it->second);
        }
        return;
      }
      if (seen.insert(r).second && prog->anyrelated(prog, r, 0, 1, 0) != 0) stack.push_back(r);
    };
    while (!stack.empty()) {
      ZvSymbol* s = stack.back();
      stack.pop_back();
      if (prog->anyrelated(prog, s, 0, 1, 0) == 0) continue;
      for (ZvSymbol* r = prog->nextrelated(prog, s, nullptr, 0, 1); r != nullptr; r = prog->nextrelated(prog, s, r, 0, 1)) {
        const ZvArrayRecord* elements = r->arraykind == kSymArray ? prog->elements(prog, r, nullptr, 0) : nullptr;
        if (elements != nullptr && elements->elements != nullptr) {
          for (uint32_t k = 0; k < elements->count; ++k)
            if (elements->elements[k] != nullptr) reach(elements->elements[k]);
        } else {
          reach(r);
        }
      }
    }
    for (uint32_t v : mine) {
      rows->push_back(e);
      cols->push_back(v);
      used[v] = 0;
    }
  }
}

using GroupMap = std::unordered_map<std::string_view, const OmbNameGroup*>;

// Member name -> group; a name that several groups list belongs to the
// last of them.
GroupMap groupmap(const void* chain) {
  GroupMap map;
  for (auto* g = static_cast<const OmbNameGroup*>(chain); g != nullptr; g = g->next)
    for (uint32_t k = 0; k < g->members.count; ++k)
      if (g->members.items[k] != nullptr) map[nameof(g->members.items[k])] = g;
  return map;
}

void displaynames(const GroupMap& groups, ZvSymbol* const* syms, int32_t n, const char** names,
                  const OmbNameGroup** owner) {
  for (int32_t k = 0; k < n; ++k) {
    auto it = groups.find(nameof(syms[k]));
    owner[k] = it != groups.end() ? it->second : nullptr;
    names[k] = owner[k] != nullptr ? owner[k]->name : syms[k]->name;
  }
}

void error(OmbModel* model, uint32_t number, const std::string& names) {
  ombseterror(model->runopts);
  ombmsg(simmsgs(model), kZvLevelError, number, names.c_str());
}

void errorcounts(OmbModel* model, uint32_t number, int32_t eqs, int32_t vars) {
  ombseterror(model->runopts);
  ombmsg(simmsgs(model), kZvLevelError, number, static_cast<int>(eqs), static_cast<int>(vars));
}

// A note on the program's equations in general form (EQ.name = ...) that
// belong to no variable of the model and stay out of the solve because they
// use none of its variables: a solved variable without an equation is then
// often one that such an equation was meant to determine.  ("listed": in
// the solve, owned by a model variable, or using a solved variable.)
void leftout(OmbModel* model, const SimSolveBlock* block) {
  ZvProgram* prog = simprogram(model);
  const auto* modelvars = static_cast<const ZvSymList*>(model->runopts->modelvars);
  std::vector<ZvSymbol*> names;
  for (ZvSymbol* e = prog->next(prog, nullptr); e != nullptr; e = prog->next(prog, e)) {
    if ((e->flags[0] & kSimEquationFlag) == 0) continue;
    size_t plen = 0;
    for (const std::string_view prefix : {"EQ.", "RESID.", "ERROR."})
      if (e->namelen > prefix.size() && ombcasecmp(e->name, prefix.data(), prefix.size()) == 0) plen = prefix.size();
    if (plen == 0) continue;
    bool listed = false;
    for (uint32_t k = 0; k < block->eqlist.count && !listed; ++k) listed = block->eqlist.items[k] == e;
    const ZvSymbol* owner = prog->find(prog, e->name + plen, static_cast<int64_t>(e->namelen - plen), 0);
    for (uint32_t k = 0; modelvars != nullptr && owner != nullptr && k < modelvars->count; ++k)
      if (modelvars->items[k] == owner) listed = true;
    for (uint32_t v = 0; v < block->varlist.count && !listed; ++v)
      listed = prog->depends(prog, e, block->varlist.items[v], 0, 1) != 0;
    if (!listed) names.push_back(e);
  }
  if (!names.empty())
    ombmsg(simmsgs(model), kZvLevelNote, kSimMsgEqsLeftOut,
           namesinsert(names.data(), static_cast<int32_t>(names.size())).c_str());
}

}  // namespace

void simanalyze(OmbModel* model) {
  SimSolveBlock* block = simblockof(model);
  ZvProgram* prog = simprogram(model);
  const int32_t neq = simneqs(block), nv = simnvars(block);

  // ---- which solved variables each equation uses
  std::vector<uint32_t> entryrow, entrycol;
  incidence(prog, block, &entryrow, &entrycol);

  ZvPool* pool = ombpoolnew();
  if (pool == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  auto* st = take<SimStructure>(pool, model, 1);
  if (st == nullptr) {
    ombpooldel(pool);
    return;
  }
  st->pool = pool;
  // Stored at once, so that the run's end gives the pool back whatever
  // happens below.
  block->structure = st;

  // ---- equations without solved variables, variables without equations
  struct {
    const uint32_t* rowindex;
    const uint32_t* colindex;
  } p{entryrow.data(), entrycol.data()};
  const auto nnz = static_cast<uint32_t>(entryrow.size());
  int32_t* eqrow = take<int32_t>(pool, model, neq);
  int32_t* varcol = take<int32_t>(pool, model, nv);
  st->roweq = take<int32_t>(pool, model, neq);
  st->colvar = take<int32_t>(pool, model, nv);
  st->rowsyms = take<ZvSymbol*>(pool, model, neq);
  st->colsyms = take<ZvSymbol*>(pool, model, nv);
  st->eqsnovar = take<ZvSymbol*>(pool, model, neq);
  st->varsnoeq = take<ZvSymbol*>(pool, model, nv);
  if (ombtesterror(model->runopts) != 0) return;
  std::fill(eqrow, eqrow + neq, 0);
  std::fill(varcol, varcol + nv, 0);
  for (uint32_t k = 0; k < nnz; ++k) {
    eqrow[p.rowindex[k]] = 1;
    varcol[p.colindex[k]] = 1;
  }
  for (int32_t e = 0; e < neq; ++e) {
    if (eqrow[e] == 0) {
      st->eqsnovar[st->eqsnovarcount++] = block->eqlhs.items[e];
      eqrow[e] = -1;
      continue;
    }
    eqrow[e] = st->nrows;
    st->roweq[st->nrows] = e;
    st->rowsyms[st->nrows++] = block->eqlhs.items[e];
  }
  for (int32_t v = 0; v < nv; ++v) {
    if (varcol[v] == 0) {
      st->varsnoeq[st->varsnoeqcount++] = block->varlist.items[v];
      varcol[v] = -1;
      continue;
    }
    varcol[v] = st->ncols;
    st->colvar[st->ncols] = v;
    st->colsyms[st->ncols++] = block->varlist.items[v];
  }

  // ---- display names
  const GroupMap eqgroups = groupmap(model->runopts->eqgroups);
  const GroupMap vargroups = groupmap(model->runopts->vargroups);
  st->rownames = take<const char*>(pool, model, st->nrows);
  st->colnames = take<const char*>(pool, model, st->ncols);
  st->rowgroup = take<const OmbNameGroup*>(pool, model, st->nrows);
  st->colgroup = take<const OmbNameGroup*>(pool, model, st->ncols);
  if (ombtesterror(model->runopts) != 0) return;
  displaynames(eqgroups, st->rowsyms, st->nrows, st->rownames, st->rowgroup);
  displaynames(vargroups, st->colsyms, st->ncols, st->colnames, st->colgroup);

  // ---- incidence: a row's entries in the pattern's order, a column's in
  // row order
  st->rowstart = take<int32_t>(pool, model, int64_t{st->nrows} + 1);
  st->colstart = take<int32_t>(pool, model, int64_t{st->ncols} + 1);
  st->rowcols = take<int32_t>(pool, model, nnz);
  st->colrows = take<int32_t>(pool, model, nnz);
  if (ombtesterror(model->runopts) != 0) return;
  for (uint32_t k = 0; k < nnz; ++k) {
    st->rowstart[eqrow[p.rowindex[k]] + 1] += 1;
    st->colstart[varcol[p.colindex[k]] + 1] += 1;
  }
  for (int32_t i = 0; i < st->nrows; ++i) st->rowstart[i + 1] += st->rowstart[i];
  for (int32_t j = 0; j < st->ncols; ++j) st->colstart[j + 1] += st->colstart[j];
  {
    int32_t* fill = take<int32_t>(pool, model, std::max(st->nrows, st->ncols));
    if (fill == nullptr) return;
    std::copy(st->rowstart, st->rowstart + st->nrows, fill);
    for (uint32_t k = 0; k < nnz; ++k) st->rowcols[fill[eqrow[p.rowindex[k]]]++] = varcol[p.colindex[k]];
    std::copy(st->colstart, st->colstart + st->ncols, fill);
    for (int32_t i = 0; i < st->nrows; ++i)
      for (int32_t e = st->rowstart[i]; e < st->rowstart[i + 1]; ++e) st->colrows[fill[st->rowcols[e]]++] = i;
  }

  // ---- matching, parts, blocks, links
  if (!simstructsolve(model, st)) return;

  // ---- messages
  if (st->eqsnovarcount > 0) error(model, kSimMsgEqsNoVar, namesinsert(st->eqsnovar, st->eqsnovarcount));
  if (st->varsnoeqcount > 0) {
    error(model, kSimMsgVarsNoEq, namesinsert(st->varsnoeq, st->varsnoeqcount));
    leftout(model, block);
  }
  const int32_t underrows = st->partrows[0], undercols = st->partcols[0];
  const int32_t overrows = st->partrows[2], overcols = st->partcols[2];
  if (underrows + undercols > 0) errorcounts(model, kSimMsgUnderDetermined, underrows, undercols);
  if (overrows + overcols > 0) errorcounts(model, kSimMsgOverDetermined, overrows, overcols);
  if (underrows + undercols + overrows + overcols > 0 && model->solveopts->structnoteoff == 0)
    ombmsg(simmsgs(model), kZvLevelNote, kSimMsgStructNote);

  // ---- the equation that solves each variable of a square system whose
  // variables do not all have equations of their own
  const bool square = underrows + undercols + overrows + overcols == 0 && st->eqsnovarcount == 0 &&
                      st->varsnoeqcount == 0;
  if (square && block->unmatchedcount != 0) {
    block->varmatcheq = static_cast<int32_t*>(
        ombpoolalloc(block->jobpool, sizeof(int32_t) * static_cast<uint64_t>(std::max(st->nrows, 1)), model));
    if (block->varmatcheq == nullptr) return;
    for (int32_t c = 0; c < st->ncols; ++c) block->varmatcheq[st->colvar[c]] = st->roweq[st->colmatch.partner[c]];
  }
}

}  // namespace omb
