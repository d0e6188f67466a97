// The output data sets of the ESTIMATE and TEST statements.  Each statement
// that names one gets its own data set: the BY columns, _NAME_, _TYPE_,
// _STATUS_, _NUSED_ and one numeric column per expression (named after the
// expression's label, else its symbol).  After every stage a thread context
// writes, through its own writer entry:
//   ESTIMATE  one row of the expressions' values at the estimates, then with
//             COVB the covariance rows of the expressions;
//   TEST      one row per test asked for ("WALD", "L.R.", "L.M." in _NAME_),
//             the statistic in the first expression's column.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_stmt.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr int32_t kNameWidth = 32;
constexpr double kFailedStat = -99.0;

// Per data set: a _NAME_ and a _STATUS_ buffer (32 bytes and a blank) and a
// _NUSED_ slot for every thread context.

void* dsalloc(OmbModel* model, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(model->pool), bytes, model);
}


// The label of expression k of a node, or null when it has none.
const char* labelof(const OmbStmtNode* node, uint32_t k) {
  if (node->labels == nullptr || node->labels[k][0] == '\0') return nullptr;
  return node->labels[k];
}

// Declares the columns of one statement's data set and opens its writer
// entries (one per thread context).
void declare(OmbModel* model, const OmbStmtNode* node) {
  auto* desc = static_cast<OmbDataDesc*>(node->outdesc);
  if (desc == nullptr || model->ctxs == nullptr) return;
  const int32_t n = desc->nparts > 0 ? desc->nparts : 1;
  const uint64_t words = static_cast<uint64_t>(n);
  if (fstdsfixedcols(model, desc) == nullptr) return;
  const int64_t nctx = ombnctx(model);
  auto addrs = [&](auto slotof) {
    auto** a = static_cast<void**>(dsalloc(model, sizeof(void*) * words));
    for (int32_t t = 0; a != nullptr && t < n; ++t) a[t] = t < nctx ? slotof(t) : nullptr;
    return a;
  };
  for (uint32_t k = 0; k < node->exprs.count; ++k) {
    ZvSymbol* sym = node->exprs.items[k];
    if (sym == nullptr) continue;
    void** a = addrs([&](int32_t t) -> void* { return fstdsvalueaddr(model, sym, model->ctxs[t]); });
    // Names and labels are copied: the file is written after the program is closed.
    auto* name = static_cast<char*>(dsalloc(model, static_cast<uint64_t>(sym->namelen) + 1));
    if (name == nullptr) return;
    std::memcpy(name, sym->name, sym->namelen);
    name[sym->namelen] = '\0';
    char* label = nullptr;
    if (const char* l = labelof(node, k)) {
      const size_t len = std::strlen(l);
      label = static_cast<char*>(dsalloc(model, len + 1));
      if (label != nullptr) std::memcpy(label, l, len + 1);
    }
    ombregnamealt(model, desc, name, n, a, 'n', 8, label);
  }
  outdsentries(model, desc);
}


void setname(char* slot, const char* text) {
  std::memset(slot, ' ', kNameWidth);
  if (text != nullptr) std::memcpy(slot, text, std::min<size_t>(std::strlen(text), kNameWidth));
}

// The writer entry of thread context ctx in a statement's data set, with the
// BY values, _STATUS_, a blank _NAME_ and _NUSED_ set; null when the
// statement has no data set.
struct Row {
  OmbDataDesc* desc = nullptr;
  FstEstDsRecord* rec = nullptr;
  int64_t t = 0;
};
Row beginrows(OmbThreadCtx* ctx, const OmbStmtNode* node) {
  Row row;
  OmbModel* model = ctx->model;
  auto* desc = static_cast<OmbDataDesc*>(node->outdesc);
  if (desc == nullptr || desc->readerslot == nullptr || desc->cursors == nullptr) return row;
  const int64_t t = ctx - model->ctxs;
  if (t < 0 || t >= desc->nparts) return row;
  auto* rec = static_cast<FstEstDsRecord*>(desc->readerslot);
  fstbindbyvals(model, desc, static_cast<int32_t>(t));
  fstdsstatus(model, *ctx, rec->status[t]);
  std::memset(rec->names[t], ' ', kNameWidth);
  const FitThreadAcc& acc = ctx->accs[0];
  rec->nused[t] = acc.usedf64 > 0.0 ? acc.usedf64 : static_cast<double>(acc.used);
  row.desc = desc;
  row.rec = rec;
  row.t = t;
  return row;
}

// The expressions' value slots in ctx's program instance, with their values
// kept so that they can be put back after the rows are written.
struct Slots {
  std::vector<double*> addr;
  std::vector<double> kept;
  Slots(const OmbModel* model, const OmbThreadCtx& ctx, const ZvSymList& exprs) {
    addr.resize(exprs.count);
    kept.resize(exprs.count);
    for (uint32_t k = 0; k < exprs.count; ++k) {
      addr[k] = fstdsvalueaddr(model, exprs.items[k], ctx);
      kept[k] = addr[k] != nullptr ? *addr[k] : 0.0;
    }
  }
  void set(size_t k, double v) {
    if (k < addr.size() && addr[k] != nullptr) *addr[k] = v;
  }
  ~Slots() {
    for (size_t k = 0; k < addr.size(); ++k)
      if (addr[k] != nullptr) *addr[k] = kept[k];
  }
};

// Covariance rows: expression j's row holds K(j, k) in every expression's column.
void covrows(const Row& row, const OmbStmtNode* node, Slots* slots, const double* cov) {
  const uint32_t m = node->exprs.count;
  if (cov == nullptr) return;
  for (uint32_t j = 0; j < m; ++j) {
    const char* label = labelof(node, j);
    ZvSymbol* sym = node->exprs.items[j];
    std::string name = label != nullptr ? std::string(label) : sym != nullptr ? std::string(sym->name, sym->namelen) : "";
    setname(row.rec->names[row.t], name.c_str());
    for (uint32_t k = 0; k < m; ++k) slots->set(k, cov[dlapackidx(j, k)]);
    outdsrow(row.desc, row.desc->cursors + row.t);
  }
}

bool anyoutput(const void* head) {
  for (auto* n = static_cast<const OmbStmtNode*>(head); n != nullptr; n = n->next)
    if (n->outdesc != nullptr) return true;
  return false;
}

}  // namespace

void fstdeclareestout(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr) return;
  for (auto* n = static_cast<const OmbStmtNode*>(model->runopts->estimatehead); n != nullptr; n = n->next)
    declare(model, n);
  // Every ESTIMATE record of every context gets its value vector.
  const int64_t nctx = model->ctxs != nullptr ? ombnctx(model) : 0;
  for (int64_t c = 0; c < nctx; ++c)
    for (FstStmt* rec = model->ctxs[c].estrecs; rec != nullptr; rec = rec->next)
      if (rec->valuevec == nullptr && rec->values.nexprs > 0)
        rec->valuevec = static_cast<double*>(dsalloc(model, sizeof(double) * static_cast<uint64_t>(rec->values.nexprs)));
}

void fstdeclaretestout(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr || !anyoutput(model->runopts->testhead)) return;
  for (auto* n = static_cast<const OmbStmtNode*>(model->runopts->testhead); n != nullptr; n = n->next)
    declare(model, n);
}

void fstestoutrows(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  for (FstStmt* rec = ctx->estrecs; rec != nullptr; rec = rec->next) {
    const OmbStmtNode* node = rec->node;
    const Row row = beginrows(ctx, node);
    if (row.desc == nullptr) continue;
    Slots slots(ctx->model, *ctx, node->exprs);
    const uint32_t k = std::min<uint32_t>(node->exprs.count, static_cast<uint32_t>(std::max(rec->values.nexprs, 0)));
    for (uint32_t i = 0; i < k; ++i)
      slots.set(i, rec->valuevec != nullptr ? rec->valuevec[i] : ombmissing());
    outdsrow(row.desc, row.desc->cursors + row.t);
    if (node->outopts[0] != 0) covrows(row, node, &slots, rec->cov);
  }
}

void fsttestoutrows(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  for (FstStmt* rec = ctx->testrecs; rec != nullptr; rec = rec->next) {
    const OmbStmtNode* node = rec->node;
    const Row row = beginrows(ctx, node);
    if (row.desc == nullptr || node->exprs.count == 0) continue;
    Slots slots(ctx->model, *ctx, node->exprs);
    struct Kind {
      uint8_t bit;
      const char* name;
      double stat, df;
    };
    const Kind kinds[3] = {{kFstTestKindWald, "WALD", rec->wald, rec->walddf},
                           {kFstTestKindLR, "L.R.", rec->lr, rec->lrdf},
                           {kFstTestKindLM, "L.M.", rec->lm, rec->lmdf}};
    for (const Kind& kd : kinds) {
      if ((node->testkinds & kd.bit) == 0) continue;
      const bool missing = kd.df == 0.0 || kd.stat == kFailedStat || ombismissing(kd.stat);
      slots.set(0, missing ? ombmissing() : kd.stat);
      setname(row.rec->names[row.t], kd.name);
      outdsrow(row.desc, row.desc->cursors + row.t);
    }
    if (node->outopts[0] != 0) covrows(row, node, &slots, rec->cov);
  }
}

}  // namespace omb
