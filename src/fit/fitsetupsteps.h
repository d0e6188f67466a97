// Per-thread estimation set-up, shared by its steps: the set-up's view of a
// thread context, the small list and symbol helpers every step uses, and the
// steps that the driver of the set-up calls from the other files.
#pragma once

#include <cstring>
#include <set>
#include <vector>

#include "fit/fit.h"
#include "fit/fitstagedeps.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/ode.h"
#include "omb_data.h"
#include "omb_frame.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_stmt.h"
#include "omb_tree.h"
#include "zvprogram.h"

namespace omb::setup {

struct Ctx {
  OmbThreadCtx* c;
  OmbModel* m;
  OmbRunOptions* r;
  OmbMethodOptions* o;
  ZvProgram* p;
  explicit Ctx(OmbThreadCtx* ctx)
      : c(ctx), m(ctx->model), r(ctx->model->runopts), o(ctx->model->methodopts),
        p(static_cast<ZvProgram*>(ctx->model->program)) {}
  bool failed() const { return ombtesterror(r) != 0; }
  void warn() const { ++r->warncount; }
  ZvMessages* msgs() const { return static_cast<ZvMessages*>(m->msgs); }
};

inline ZvSymList* zl(FitSymList* l) { return reinterpret_cast<ZvSymList*>(l); }
inline const FitSymList* listof(const void* l) { return static_cast<const FitSymList*>(l); }
inline uint32_t countof(const void* l) { return l != nullptr ? listof(l)->count : 0; }

inline bool hasprefix(const ZvSymbol* s, const char* prefix, size_t minlen) {
  const size_t n = std::strlen(prefix);
  return s->namelen >= minlen && std::strncmp(s->name, prefix, n) == 0;
}

inline bool numeric(const ZvSymbol* s) { return s->type == kSymNumeric || s->type == ' '; }

inline int64_t kindof(ZvProgram* p, ZvSymbol* s) { return p->kindget(s, 0, 0); }

inline bool contains(const FitSymList& l, const ZvSymbol* s) {
  for (uint32_t k = 0; k < l.count; ++k)
    if (l.items[k] == s) return true;
  return false;
}

inline void removefrom(FitSymList& l, const ZvSymbol* s) {
  for (uint32_t k = 0; k < l.count; ++k)
    if (l.items[k] == s) {
      std::memmove(l.items + k, l.items + k + 1, sizeof(ZvSymbol*) * (l.count - k - 1));
      --l.count;
      return;
    }
}

// Distinct dependents of f (order 0 and order 1), in the order the program gives them.
inline std::vector<ZvSymbol*> dependents(ZvProgram* p, ZvSymbol* f) {
  std::vector<ZvSymbol*> out;
  std::set<ZvSymbol*> seen;
  for (int64_t order = 0; order <= 1; ++order)
    for (ZvSymbol* d = p->nextrelated(p, f, nullptr, order, 1); d != nullptr; d = p->nextrelated(p, f, d, order, 1))
      if (seen.insert(d).second) out.push_back(d);
  return out;
}

inline bool dependson(ZvProgram* p, ZvSymbol* f, ZvSymbol* s) {
  return p->depends(p, f, s, 0, 1) != 0 || p->depends(p, f, s, 1, 1) != 0;
}

inline bool fitlistseqs(const Ctx& x) { return countof(x.o->eqlist) != 0; }

// ---------------------------------------------------------------------------
// Steps of the set-up (each in its own file)
// ---------------------------------------------------------------------------

// Unread symbols (fitsetupchecks.cpp): warns of symbols the program reads but
// never assigns.
void symbolchecks(Ctx& c);
// Parameterless equations of data variables that a fitted equation reads:
// a note for each (fitsetupchecks.cpp).
void identitychecks(Ctx& c);

// Derivative structure (fitderivstruct.cpp): main equations whose derivative
// row in d is empty leave the lists; *nodep counts them.
void dropnoderiv(Ctx& c, const FitPattern* d, int32_t* nodep);

// Instruments (fitinstruments.cpp): the shared list and the per-equation
// instrument statements.
void instruments(Ctx& c);

// Differential equations (fitodesetup.cpp).
OmbOdeModel* odeof(const OmbThreadCtx* ctx);
void odebindctx(const Ctx& c);
void odemarks(const Ctx& c);
void odederivsctx(const Ctx& c);
void odestatectx(const Ctx& c);

// Variance equations (fitvareqs.cpp).
void hlist(Ctx& c);
bool hmoments(Ctx& c, FitSymList* gmmh);
void hproblemlists(Ctx& c, const FitSymList& gmmh);
void nresidfuncs(Ctx& c, FitSymList* funcs, bool residuals = true);
bool weighbyvariances(Ctx& c, const FitPattern* d, FitSymList* gmmh);
bool errormodelnames(Ctx& c);
void hproblems(Ctx& c, FitPattern* d, int32_t* maxprivate, double* maxweight);

}  // namespace omb::setup
