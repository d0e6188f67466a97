// The sensitivity table of a model with differential equations: for every
// state or dependent variable (row) and every parameter (column) the symbol
// of its sensitivity and of the sensitivity's time derivative; the variables
// the integrator saves and restores; the positions of the initial-value
// sensitivities; the partial-derivative table; the "LHS." symbols and the
// pattern of their derivatives in the states; and the work arrays sized by
// these counts (ombodederivs).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_thread.h"

namespace omb {

namespace {

ZvProgram* programof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

std::string nameof(const ZvSymbol* s) { return std::string(s->name, s->namelen); }

ZvSymbol* findname(ZvProgram* p, const std::string& name) {
  return p->find(p, name.data(), static_cast<int64_t>(name.size()), 0);
}
ZvSymbol* findderiv(ZvProgram* p, const std::string& name) {
  return p->findderivative(p, name.data(), static_cast<int64_t>(name.size()), 0);
}

int64_t position(const ZvSymList& list, const ZvSymbol* s) {
  for (uint32_t k = 0; k < list.count; ++k)
    if (list.items[k] == s) return k;
  return -1;
}

template <typename T>
T* poolarray(ZvPool* pool, uint64_t n, OmbModel* model) {
  return static_cast<T*>(ombpoolalloc(pool, n * sizeof(T), model));
}

// Replaces a program list by the entries given (nulls included).
void replacelist(ZvProgram* p, ZvSymList* list, const std::vector<ZvSymbol*>& entries) {
  p->freelist(p, list);
  p->initlist(p, list, static_cast<int64_t>(std::max<size_t>(entries.size(), 1)));
  for (ZvSymbol* s : entries) p->append(p, list, s);
}

// Descriptor of the partial-derivative table (program method 81).
struct PartialTableDesc {
  uint32_t bytes;
  uint32_t count;
  const char* name;
  uint64_t zero[2];
};

inline constexpr char16_t kCantFind[] = u"moddert: can't find %hs";

// The work arrays sized by the table: seven of (nD + nB + nP x R) doubles,
// four value arrays of m doubles, two slot arrays of m slots, three of
// (nD + nB) slots, nD flag bytes and (nP + 1) doubles.
void workarrays(OmbModel* model, ZvPool* pool, OmbOdeModel* ode, uint32_t np) {
  const uint32_t nd = ode->D.count, nb = ode->B.count, rows = ode->Y.count + nb;
  const uint64_t m = static_cast<uint64_t>(ode->vlen);
  const uint64_t wsize = uint64_t{nd} + nb + uint64_t{np} * rows;
  for (int32_t w = 0; w < ode->nslots; ++w) {
    OmbOdeWork& wk = ode->work[w];
    for (double*& a : wk.work) a = poolarray<double>(pool, wsize, model);
    wk.work6 = poolarray<double>(pool, wsize, model);
    wk.work7 = poolarray<double>(pool, wsize, model);
    wk.values1 = poolarray<double>(pool, m, model);
    wk.values2 = poolarray<double>(pool, m, model);
    wk.values3 = poolarray<double>(pool, m, model);
    wk.odevec = poolarray<double>(pool, m, model);
    wk.slots1 = poolarray<void*>(pool, m, model);
    wk.slots2 = poolarray<void*>(pool, m, model);
    for (void**& sl : wk.slots3) sl = poolarray<void*>(pool, uint64_t{nd} + nb, model);
    wk.dflags = poolarray<uint8_t>(pool, nd, model);
    wk.parm1 = poolarray<double>(pool, uint64_t{np} + 1, model);
  }
}

}  // namespace

// Counts, work arrays, S, the initial-value positions, the partial-
// derivative table and the "LHS." pattern, once X, X' and P are known.
// `registers`: this context registers the table and calls the plan.
int32_t ombodecomplete(OmbModel* model, ZvPool* pool, const ZvSymList* further, OmbOdeModel* ode, uint32_t np,
                       bool registers, uint32_t code1) {
  ZvProgram* p = programof(model);
  OmbRunOptions* r = model->runopts;
  const uint32_t nd = ode->D.count, ny = ode->Y.count, nb = ode->B.count;
  const uint32_t rows = ny + nb;
  const bool first = registers;
  // ---- counts and work arrays
  const uint32_t nx = ode->X.count;
  ode->nparm = static_cast<int32_t>(np);
  ode->vlen = static_cast<int32_t>(nx + nd + nb);
  workarrays(model, pool, ode, np);
  if (ombtesterror(r) != 0) return 1;

  // ---- S: the other variables, saved and restored by the integrator
  p->freelist(p, &ode->S);
  p->initlist(p, &ode->S, 10);
  p->collect(p, &ode->S, kOdeSelectVars);
  if (further != nullptr && further->count != 0) p->appendarray(p, &ode->S, further->count, further->items);
  for (const ZvSymList* l : {&ode->Y, &ode->D}) p->difference(p, &ode->S, l->count, l->items, &ode->S);
  if (ode->timesym != nullptr) p->difference(p, &ode->S, 1, &ode->timesym, &ode->S);
  p->difference(p, &ode->S, ode->B.count, ode->B.items, &ode->S);
  {
    std::vector<ZvSymbol*> chars;
    for (uint32_t k = 0; k < ode->S.count; ++k)
      if (ode->S.items[k]->type == kSymCharacter) chars.push_back(ode->S.items[k]);
    if (!chars.empty()) p->difference(p, &ode->S, static_cast<int64_t>(chars.size()), chars.data(), &ode->S);
  }
  const uint64_t ns = ode->S.count;
  for (uint32_t k = 0; k < ode->S.count; ++k) ode->S.items[k]->flags[3] |= kOde28Mark;
  for (int32_t w = 0; w < ode->nslots; ++w) {
    OmbOdeWork& wk = ode->work[w];
    wk.sslots = poolarray<void*>(pool, ns, model);
    wk.sarr[0] = poolarray<double>(pool, ns, model);
    wk.sarr[1] = poolarray<double>(pool, ns, model);
    wk.sarr4 = poolarray<double>(pool, ns, model);
  }

  // ---- positions of the initial-value sensitivities in the table
  ode->ninitidx = 0;
  if (ode->pairs.count != 0) {
    ode->initidx = poolarray<int32_t>(pool, ode->pairs.count, model);
    for (uint32_t k = 0; k + 1 < ode->pairs.count && ode->initidx != nullptr; k += 2) {
      const ZvSymbol* state = ode->pairs.items[k];
      const ZvSymbol* value = ode->pairs.items[k + 1];
      if (value->cls == kSymLiteral) continue;
      // built by appending: the compiler reads overlapping copies into the
      // chained operator+ of the same text at -O3
      std::string key = "@";
      key.append(nameof(state)).append("/@").append(nameof(value));
      ZvSymbol* sens = findderiv(p, key);
      const int64_t at = sens != nullptr ? position(ode->Xs, sens) : -1;
      if (at >= 0) ode->initidx[ode->ninitidx++] = static_cast<int32_t>(at);
    }
  }

  // ---- the partial-derivative table, and the program's plan
  if (first && nx > 0) {
    const PartialTableDesc desc{8 * nx, nx, "_partial_derivs_", {0, 0}};
    void* table = p->registertable(p, &desc);
    for (uint32_t i = 0; i < nx && table != nullptr; ++i) {
      if (ode->Xs.items[i] == nullptr) continue;
      unsigned char record[72] = {};
      ZvSymList one{};
      p->append(p, &one, ode->Xs.items[i]);
      std::memcpy(record + 48, &one, sizeof one);
      p->bindtable(p, table, record, 0, 8 * static_cast<int64_t>(i));
      p->freelist(p, &one);
    }
  }
  if (first) p->odeplan(p);

  // ---- the "LHS." symbols of the states and dependent variables
  ZvSymList funcs{}, vars{};
  p->initlist(p, &funcs, rows);
  auto lhsof = [&](const ZvSymbol* s) -> ZvSymbol* {
    const std::string name = "LHS." + nameof(s);
    ZvSymbol* lhs = findname(p, name);
    if (lhs == nullptr) {
      ombmsgprint(model->msgs, kZvLevelPlain, kCantFind, 0, name.c_str());
      ombseterror(r);
      return nullptr;
    }
    return lhs;
  };
  for (uint32_t k = 0; k < ny; ++k) {
    ZvSymbol* lhs = lhsof(ode->Y.items[k]);
    if (lhs == nullptr) {
      p->freelist(p, &funcs);
      return 1;
    }
    lhs->flags[1] |= kOde26Lhs;
    p->append(p, &funcs, lhs);
  }
  p->copylist(p, &ode->Y, &vars);
  for (uint32_t k = 0; k < nb; ++k) {
    ZvSymbol* lhs = lhsof(ode->B.items[k]);
    if (lhs == nullptr) {
      p->freelist(p, &funcs);
      p->freelist(p, &vars);
      return 1;
    }
    p->append(p, &ode->L, lhs);
    p->append(p, &funcs, lhs);
    p->append(p, &vars, ode->B.items[k]);
  }

  // ---- the derivatives of the "LHS." symbols in the states and dependent variables
  ZvDerivRequest req{};
  req.functions = &funcs;
  req.variables = &vars;
  req.code1 = code1;
  req.code2 = 100;
  // A request the program refuses leaves no pattern to analyse: a failure,
  // not a silent success.
  if (p->derivatives(p, &req, 0) != 0) ombseterror(r);
  ode->pattern = req.pattern;
  p->freelist(p, &funcs);
  p->freelist(p, &vars);
  return ombtesterror(r) != 0 ? 1 : 0;
}

int32_t ombodederivs(OmbModel* model, ZvPool* pool, const ZvSymList* further, int32_t flag, OmbOdeModel* ode) {
  if (ode == nullptr) return 0;
  ZvProgram* p = programof(model);
  const OmbMethodOptions* o = model->methodopts;
  const bool first = model->curctx == 0;
  const bool initcols = o != nullptr && o->methods[kMethodFiml] != 0;

  // ---- the differential-equation symbols as they are now
  ZvSymList work{};
  p->initlist(p, &work, 10);
  if (first) {
    if (ode->saved != nullptr) {
      p->freelist(p, &ode->saved->second);
      p->collect(p, &ode->saved->second, kOdeSelectDert);
      p->appendarray(p, &work, ode->saved->second.count, ode->saved->second.items);
    }
  } else if (OmbOdeModel* first_model = ombodemodel(model); first_model != nullptr && first_model->saved != nullptr) {
    p->appendarray(p, &work, first_model->saved->second.count, first_model->saved->second.items);
  }

  // ---- the sensitivities: symbols whose partner is not a variable
  p->freelist(p, &ode->X);
  p->freelist(p, &ode->Xs);
  p->initlist(p, &ode->X, 10);
  p->initlist(p, &ode->Xs, 10);
  for (uint32_t k = 0; k < work.count; ++k) {
    ZvSymbol* s = work.items[k];
    ZvSymbol* sens = p->partner(s, 0, 0);
    if (sens == nullptr || sens->cls == kSymVariable) continue;
    sens->flags[2] |= kOde27State;
    p->append(p, &ode->X, s);
    p->append(p, &ode->Xs, sens);
  }
  p->freelist(p, &work);

  const uint32_t ny = ode->Y.count, nb = ode->B.count;
  const uint32_t rows = ny + nb;
  uint32_t np = 0;
  uint32_t nq = 0;
  if (ode->X.count != 0) {
    // ---- columns: parameters, then initial values that are not parameters
    p->initlist(p, &ode->P, ode->X.count);
    ZvSymList q{};
    for (uint32_t i = 0; i < ode->Xs.count; ++i) {
      ZvSymbol* v = p->diffvariable(ode->Xs.items[i], 0, 0);
      if (v == nullptr) continue;
      p->appendunique(p, p->kindget(v, 0, 0) == kOdeKindInitValue ? &q : &ode->P, v);
    }
    np = ode->P.count;
    nq = q.count;
    for (uint32_t k = 0; k < q.count; ++k) q.items[k]->scratch12 = -1;  // no column of its own
    for (uint32_t k = 0; k < np; ++k) ode->P.items[k]->scratch12 = static_cast<int32_t>(k);
    for (uint32_t k = 0; k < ny; ++k) ode->Y.items[k]->scratch16 = static_cast<int32_t>(k);
    for (uint32_t k = 0; k < nb; ++k) ode->B.items[k]->scratch16 = static_cast<int32_t>(ny + k);
    uint32_t nqcols = 0;
    if (initcols)
      for (uint32_t k = 0; k < q.count; ++k)
        if (p->kindget(q.items[k], 0, 0) != kOdeKindParm) q.items[k]->scratch12 = static_cast<int32_t>(np + nqcols++);
    ode->nq = static_cast<int32_t>(nqcols);
    for (int32_t w = 0; w < ode->nslots; ++w) ode->work[w].qp = poolarray<double>(pool, nq + np, model);

    // ---- placement: entry row + column x rows; a taken place moves one
    // column block on
    const uint64_t size = uint64_t{np + nqcols} * rows;
    std::vector<ZvSymbol*> tx(size, nullptr), txs(size, nullptr);
    uint64_t count = 0;
    for (uint32_t i = 0; i < ode->X.count; ++i) {
      ZvSymbol* var = p->diffvariable(ode->Xs.items[i], 0, 0);
      ZvSymbol* row = p->diffvariable(ode->X.items[i], 0, 0);
      if (var == nullptr || row == nullptr || var->scratch12 < 0) continue;
      const bool rowok = (row->scratch16 >= 0 && static_cast<uint32_t>(row->scratch16) < ny &&
                          ode->Y.items[row->scratch16] == row) ||
                         (row->scratch16 >= static_cast<int32_t>(ny) && static_cast<uint32_t>(row->scratch16) < rows &&
                          ode->B.items[row->scratch16 - ny] == row);
      if (!rowok) continue;
      uint64_t idx = static_cast<uint64_t>(row->scratch16) + static_cast<uint64_t>(var->scratch12) * rows;
      if (p->kindget(ode->X.items[i], 0, 0) == kOdeKindInitValue) idx += uint64_t{np} * rows;
      while (idx < tx.size() && tx[idx] != nullptr) idx += rows;
      if (idx >= tx.size()) {
        tx.resize(idx + 1, nullptr);
        txs.resize(idx + 1, nullptr);
      }
      tx[idx] = ode->X.items[i];
      txs[idx] = ode->Xs.items[i];
      count = std::max(count, idx + 1);
    }
    tx.resize(count);
    txs.resize(count);

    // ---- sensitivities of the dependent variables, found by name
    if (nb > 0) {
      p->freelist(p, &ode->Bsens);
      p->initlist(p, &ode->Bsens, int64_t{nb} * np);
      for (uint32_t h = 0; h < np; ++h) {
        const std::string parm = "/@" + nameof(ode->P.items[h]);
        for (uint32_t j = 0; j < nb; ++j) {
          const std::string tail = nameof(ode->B.items[j]) + parm;
          ZvSymbol* sens = findderiv(p, "@" + tail);
          p->append(p, &ode->Bsens, sens);
          const uint64_t idx = uint64_t{ny} + j + uint64_t{h} * rows;
          if (idx >= tx.size()) {
            tx.resize(idx + 1, nullptr);
            txs.resize(idx + 1, nullptr);
          }
          txs[idx] = sens;
          tx[idx] = findderiv(p, "@PRED." + tail);
        }
      }
    }
    replacelist(p, &ode->X, tx);
    replacelist(p, &ode->Xs, txs);
    if (q.count != 0) p->freelist(p, &q);

    // ---- the empty entries' stand-in
    ode->intfact = p->create(p, "_INTFACT_", 9, kSymVariable, kSymNumeric);
  }

  return ombodecomplete(model, pool, further, ode, np, first, flag != 0 ? 102 : 101);
}

}  // namespace omb
