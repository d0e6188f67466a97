// The sensitivity table of a model with differential equations built from
// the estimation problem's own derivative structures: every derivative of
// an equation with respect to one, two or three parameters names the
// corresponding derivative of each state, of each state's derivative and of
// each dependent variable ("@RESID.X/@A" gives "@Y/@A", "@DERT.Y/@A",
// "@Z/@A").  Two derivative trees keep one node per (parameters, row); their
// walks in key order give the table column by column.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_data.h"
#include "omb_frame.h"
#include "omb_thread.h"
#include "omb_tree.h"

namespace omb {

namespace {

// A node of the derivative trees (72 bytes): links, the key, the cell.
struct DerivNode {
  OmbTreeNode links;
  OmbDerivKey key;
  ZvSymbol** cell;  // two words: the derivative symbol found (or null), unused
};
static_assert(offsetof(DerivNode, key) == 16);
static_assert(sizeof(DerivNode) == 72);

ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

// The parameters of entry e of a structure, in the structure's column order.
void entryparms(const OmbOdeStruct& st, uint32_t e, void** out) {
  switch (st.order) {
    case 1: {
      const auto* x = static_cast<const SimPattern*>(st.pattern);
      out[0] = x->columns.items[x->colindex[e]];
      break;
    }
    case 2: {
      const auto* x = static_cast<const RfxPattern2*>(st.pattern);
      out[0] = x->first.items[x->index1[e]];
      out[1] = x->second.items[x->index2[e]];
      break;
    }
    default: {
      const auto* x = static_cast<const RfxPattern3*>(st.pattern);
      out[0] = x->first.items[x->index1[e]];
      out[1] = x->second.items[x->index2[e]];
      out[2] = x->third.items[x->index3[e]];
      break;
    }
  }
}

const ZvSymList& entriesof(const OmbOdeStruct& st) {
  switch (st.order) {
    case 1: return static_cast<const SimPattern*>(st.pattern)->entries;
    case 2: return static_cast<const RfxPattern2*>(st.pattern)->entries;
    default: return static_cast<const RfxPattern3*>(st.pattern)->entries;
  }
}

int32_t entryorder(const void* a, const void* b) { return ombentryidxcmp(a, b); }

struct Builder {
  OmbModel* model;
  ZvPool* pool;
  ZvProgram* p;
  OmbOdeModel* ode;
  ZvTree* trees[2];

  // Inserts one node; an equal key already present keeps the tree as it is.
  void insert(int tree, int32_t order, void** parms, int32_t kind, ZvSymbol* row, ZvSymbol* cellsym) {
    auto* node = static_cast<DerivNode*>(ombpoolalloc(pool, sizeof(DerivNode), model));
    auto** cell = static_cast<ZvSymbol**>(ombpoolalloc(pool, 2 * sizeof(ZvSymbol*), model));
    if (node == nullptr || cell == nullptr) return;
    cell[0] = cellsym;
    node->key = OmbDerivKey{order, parms, kind, row, ode, tree};
    node->cell = cell;
    trees[tree]->insert(&trees[tree]->rec, node);
  }

  // The A/A' builder and the B builder of one structure.
  void build(const OmbOdeStruct& st, const ZvSymList& states, const ZvSymList& derivs) {
    const ZvSymList& entries = entriesof(st);
    const int32_t n = st.order;
    for (uint32_t e = 0; e < entries.count; ++e) {
      const ZvSymbol* der = entries.items[e];
      if (der == nullptr || der->cls != kSymDerivative) continue;
      const int32_t slash = ombfindbyte(der->name, der->namelen, '/');
      if (slash < 0) continue;
      int32_t ats = 0;
      while (ats < der->namelen && der->name[ats] == '@') ++ats;
      auto** parms = static_cast<void**>(ombpoolalloc(pool, sizeof(void*) * static_cast<uint64_t>(n), model));
      if (parms == nullptr) return;
      entryparms(st, e, parms);
      ombsort(parms, static_cast<uint64_t>(n), sizeof(void*), entryorder);
      const std::string head(der->name, static_cast<size_t>(ats));
      const std::string tail(der->name + slash, static_cast<size_t>(der->namelen - slash));
      auto namefor = [&](const ZvSymbol* z) -> ZvSymbol* {
        const std::string name = head + std::string(z->name, z->namelen) + tail;
        return p->findderivative(p, name.data(), static_cast<int64_t>(name.size()), 0);
      };
      // A state's derivative goes to the first tree, the state to the
      // second; both carry the state's kind so that each tree orders its
      // rows by their place in D (first tree) and Y (second tree).
      for (uint32_t i = 0; i < states.count; ++i) {
        insert(0, n, parms, 0, derivs.items[i], namefor(derivs.items[i]));
        insert(1, n, parms, 0, states.items[i], namefor(states.items[i]));
      }
      for (uint32_t j = 0; j < ode->B.count; ++j) {
        ZvSymbol* b = ode->B.items[j];
        insert(0, n, parms, 1, b, namefor(b));
        insert(1, n, parms, 1, b, nullptr);
      }
    }
  }
};

}  // namespace

int32_t ombodetrees(OmbModel* model, ZvPool* pool, OmbOdeModel* ode, const ZvSymList* equations,
                    const OmbOdeStruct* structs, int32_t nstructs) {
  if (ode == nullptr) return 0;
  ZvProgram* p = programof(model);
  OmbRunOptions* r = model->runopts;
  ZvSymbol* zero = p->find(p, "0", 1, 0);

  // ---- the states the equations depend on, with their derivatives
  ZvSymList states{}, derivs{};
  for (uint32_t k = 0; equations != nullptr && k < equations->count; ++k) {
    ZvSymbol* eq = equations->items[k];
    const int64_t nrel = p->anyrelated(p, eq, 0, 1, 0);
    ZvSymbol* q = nullptr;
    for (int64_t j = 0; j < nrel; ++j) {
      q = p->nextrelated(p, eq, q, 0, 1);
      if (q == nullptr) break;
      if ((q->flags[2] & kOde27State) == 0) continue;
      ZvSymbol* d = p->partner(q, 0, 0);
      if (d == nullptr) continue;
      p->appendunique(p, &states, q);
      p->appendunique(p, &derivs, d);
    }
  }

  // ---- the two trees
  OmbInstance* inst = model->instance;
  const auto make = inst != nullptr && inst->zvomak != nullptr ? inst->zvomak->newtree : nullptr;
  const ZvTreeDesc desc{1, 16, 0, 1, &ombtreeopsderiv, 0};
  Builder b{model, pool, p, ode, {nullptr, nullptr}};
  for (ZvTree*& t : b.trees) t = make != nullptr ? make(inst->zvomak, &desc, 0, 0) : nullptr;
  ode->trees[0] = b.trees[0];
  ode->trees[1] = b.trees[1];
  if (b.trees[0] == nullptr || b.trees[1] == nullptr) {
    ombseterror(r);
    p->freelist(p, &states);
    p->freelist(p, &derivs);
    return 1;
  }
  const uint32_t npairs = std::min(states.count, derivs.count);
  states.count = derivs.count = npairs;
  for (int32_t k = 0; k < nstructs; ++k)
    if (structs[k].pattern != nullptr && structs[k].order >= 1 && structs[k].order <= 3) b.build(structs[k], states, derivs);
  p->freelist(p, &states);
  p->freelist(p, &derivs);
  if (ombtesterror(r) != 0) return 1;

  // ---- the walks: the first tree gives X, the second X'; a missing cell is "0"
  auto walk = [&](ZvTree* t, ZvSymList* out) {
    p->freelist(p, out);
    p->initlist(p, out, 10);
    uint32_t count = 0;
    for (void* n = t->first(&t->rec); n != nullptr; n = t->next(n), ++count) {
      ZvSymbol* s = static_cast<DerivNode*>(n)->cell[0];
      p->append(p, out, s != nullptr ? s : zero);
    }
    return count;
  };
  walk(b.trees[0], &ode->X);
  const uint32_t second = walk(b.trees[1], &ode->Xs);
  const uint32_t rows = ode->D.count + ode->B.count;
  const uint32_t np = rows != 0 ? second / rows : 0;
  return ombodecomplete(model, pool, nullptr, ode, np, true, 103);
}

int32_t ombodederivsfit(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  if (ctx->subcount < 1 || ctx->subtasks == nullptr || ctx->subtasks[0].odework == nullptr) return 0;
  OmbOdeModel* ode = static_cast<OmbOdeWork*>(ctx->subtasks[0].odework)->model;
  if (ode == nullptr) return 0;
  // ---- the base problem's structures: first order, and second order with
  // second derivatives from the program
  const FitProblem& base = ctx->problems[0];
  OmbOdeStruct structs[2];
  int32_t n = 0;
  const OmbMethodOptions* o = model->methodopts;
  if (o != nullptr && o->derivmethod == 1) {
    if (base.derivstruct != nullptr) structs[n++] = {1, base.derivstruct};
    if (ctx->deriv2struct != nullptr) structs[n++] = {2, ctx->deriv2struct};
  }
  // the equations are the problem's residual functions
  ZvSymList equations{};
  equations.count = base.resfns.count;
  equations.items = base.resfns.items;
  equations.capacity = base.resfns.capacity;
  return ombodetrees(model, static_cast<ZvPool*>(ctx->pool), ode, &equations, structs, n);
}

}  // namespace omb
