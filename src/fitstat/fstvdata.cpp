// The covariance V of the GMM moment conditions as a data set: VDATA= read
// once per run and installed into every block accumulator at the start of
// each stage that uses it, and OUTV= written after each stage.  Both data
// sets hold one row per element of V, naming the equation and instrument of
// its row moment and of its column moment.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dla/dla.h"
#include "fit/fitcalls.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

constexpr uint32_t kMsgNoValue = 0x863fc81au;
constexpr uint32_t kMsgNoValueHelp = 0x863fc81bu;
constexpr uint32_t kMsgNoDiagonal = 0x863fca27u;
constexpr uint32_t kMsgSingular = 0x863fca2du;      // zero pivots
constexpr uint32_t kMsgIndefinite = 0x863fca2eu;
// Values at or beyond this magnitude are not taken into V.
constexpr double kValueLimit = 1.3407807929943e154;

// One column of VDATA=: its place in the record, or none (-1).
struct VCol {
  int32_t pos = -1;
  int32_t width = 0;
};

// What the VDATA= reader hangs on its description.
struct FstVData {
  uint32_t dim;
  VCol eqrow, instrow, eqcol, instcol;
  int32_t valuepos;
  double* v;  // packed M(M+1)/2
};

// The record of OUTV=: per thread context four label buffers of w bytes and
// a value slot.
struct FstOutV {
  int32_t width;
  char* labels[4];  // EQ_ROW, EQ_COL, INST_ROW, INST_COL: n * width bytes each
  double* values;
};

void* vdalloc(OmbModel* model, uint64_t bytes) {
  return ombpoolalloc(static_cast<ZvPool*>(model->pool), bytes, model);
}

OmbDataDesc* descof(const OmbModel* model, int k) {
  return model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[k]) : nullptr;
}

// Number of moments of the first thread context: the per-equation
// instrument total, or the equations times the instruments.
int64_t momentcount(const OmbModel* model) {
  if (model->ctxs == nullptr) return 0;
  const OmbThreadCtx& ctx = model->ctxs[0];
  const FitProblem& full = ctx.problems[kProbFull];
  const int64_t m = model->runopts->eqinstchain != nullptr ? full.totalinst
                                                           : int64_t(full.resfns.count) * ctx.instlist.count;
  return std::min<int64_t>(m, ctx.momlabelcount);
}

// Moment label k of the first thread context without trailing blanks.
std::string momentlabel(const OmbModel* model, int64_t k) {
  const OmbThreadCtx& ctx = model->ctxs[0];
  const char* text = ctx.momlabels[k];
  size_t n = ctx.momlabelwidth > 0 ? strnlen(text, static_cast<size_t>(ctx.momlabelwidth)) : std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A character field of a record without trailing blanks; empty for a
// column with no recorded place.
std::string field(const uint8_t* record, const VCol& col) {
  if (col.pos < 0 || record == nullptr) return {};
  size_t n = static_cast<size_t>(col.width);
  const auto* text = reinterpret_cast<const char*>(record + col.pos);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return std::string(text, n);
}

// Looks a label column up: an error when absent, a warning when it is not
// character (its place is then not recorded).
void labelcolumn(OmbModel* model, const OmbDataDesc* desc, const char* name, VCol* col) {
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  const OmbDataVar* v = ombdsfindvar(desc, name, static_cast<int32_t>(std::strlen(name)));
  if (v == nullptr) {
    ombmsg(msgs, kZvLevelError, kFstMsgNoVariable, "VDATA=", name);
    ombseterror(model->runopts);
  } else if (v->type == 'n') {
    ombmsg(msgs, kZvLevelWarning, kFstMsgNotCharacter, name, "VDATA");
  } else {
    col->pos = v->offset;
    col->width = v->width;
  }
}

FstVData* vdataof(const OmbModel* model) {
  const OmbDataDesc* d = descof(model, kDescVData);
  return d != nullptr ? static_cast<FstVData*>(d->readerslot) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// VDATA=
// ---------------------------------------------------------------------------

void fstreadvdata(OmbModel* model) {
  if (model == nullptr || model->ctxs == nullptr) return;
  OmbDataDesc* desc = descof(model, kDescVData);
  if (desc == nullptr) return;
  OmbRunOptions* run = model->runopts;
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  const int64_t m = momentcount(model);

  // ---- the record and its columns
  auto* rec = static_cast<FstVData*>(vdalloc(model, sizeof(FstVData)));
  if (rec == nullptr) return;
  rec->dim = static_cast<uint32_t>(m);
  rec->valuepos = -1;
  labelcolumn(model, desc, "EQ_ROW", &rec->eqrow);
  labelcolumn(model, desc, "EQ_COL", &rec->eqcol);
  labelcolumn(model, desc, "INST_ROW", &rec->instrow);
  labelcolumn(model, desc, "INST_COL", &rec->instcol);
  if (const OmbDataVar* v = ombdsfindvar(desc, "VALUE", 5); v == nullptr) {
    ombmsg(msgs, kZvLevelError, kFstMsgNoVariable, "VDATA=", "VALUE");
    ombseterror(run);
  } else if (v->type != 'n') {
    ombmsg(msgs, kZvLevelWarning, kFstMsgNotNumeric, "VALUE", "VDATA");
  } else {
    rec->valuepos = v->offset;
  }
  if (ombtesterror(run) != 0) return;
  const OmbDataVar* type = ombdsfindvar(desc, "_TYPE_", 6);
  if (type == nullptr) {
    ombmsg(msgs, kZvLevelError, kFstMsgNoVariable, "VDATA=", "_TYPE_");
    ombseterror(run);
    return;
  }
  if (type->type == 'n') {
    ombmsg(msgs, kZvLevelWarning, kFstMsgNotCharacter, "_TYPE_", "VDATA");
    return;
  }
  const int64_t packed = m * (m + 1) / 2;
  rec->v = static_cast<double*>(vdalloc(model, sizeof(double) * static_cast<uint64_t>(std::max<int64_t>(packed, 1))));
  if (rec->v == nullptr || ombtesterror(run) != 0) return;
  desc->readerslot = rec;

  // ---- the records, matched to moments by their labels
  std::vector<std::string> labels(static_cast<size_t>(m));
  for (int64_t k = 0; k < m; ++k) labels[static_cast<size_t>(k)] = upper(momentlabel(model, k));
  auto moment = [&](const std::string& label) -> int64_t {
    const std::string key = upper(label);
    for (int64_t k = 0; k < m; ++k)
      if (labels[static_cast<size_t>(k)] == key) return k;
    return -1;
  };
  // TYPE= picks the rows whose _TYPE_ begins with it (compared without
  // regard to case), as it does those of ESTDATA=: a data set that OUTV=
  // wrote for several stages holds a V for each.  Without it every row is
  // read.
  const VCol typecol{type->offset, type->width};
  const std::string wanted =
      upper(field(reinterpret_cast<const uint8_t*>(run->estdatatype), VCol{0, int32_t(sizeof run->estdatatype)}));
  std::vector<uint8_t> diagonal(static_cast<size_t>(m), 0);
  bool stored = false;
  OmbObsCursor* cur = desc->cursors;
  for (int32_t r = cur != nullptr ? ombcurrewind(cur) : 1; r == 0; r = ombcurnext(cur)) {
    const uint8_t* record = cur->curbuf;
    if (!wanted.empty() && upper(field(record, typecol)).compare(0, wanted.size(), wanted) != 0) continue;
    const int64_t k = moment(field(record, rec->eqrow) + "," + field(record, rec->instrow));
    if (k < 0) continue;
    const int64_t l = moment(field(record, rec->eqcol) + "," + field(record, rec->instcol));
    if (l < 0) continue;
    if (k == l) diagonal[static_cast<size_t>(k)] = 1;
    double value = ombmissing();
    if (rec->valuepos >= 0) std::memcpy(&value, record + rec->valuepos, sizeof value);
    if (!ombismissing(value) && std::fabs(value) < kValueLimit) {
      rec->v[dlapackidx(k, l)] = value;
      stored = true;
    }
  }

  // ---- what the data set left out
  if (run->noprint == 0) {
    if (!stored) {
      ombmsg(msgs, kZvLevelError, kMsgNoValue);
      ombmsg(msgs, kZvLevelInfo, kMsgNoValueHelp);
      ombseterror(run);
      return;
    }
    const int64_t found = std::count(diagonal.begin(), diagonal.end(), uint8_t{1});
    if (found < m) {
      ombmsg(msgs, kZvLevelInfo, kMsgNoDiagonal);
      for (int64_t k = 0; k < m; ++k)
        if (diagonal[static_cast<size_t>(k)] == 0)
          ombmsgprint(msgs, kZvLevelInfo, u"%hs", 0, momentlabel(model, k).c_str());
    }
  }

  // ---- is V a covariance matrix?  (a copy is factored; V stays as read)
  if (m < 1) return;
  std::vector<double> copy(rec->v, rec->v + packed);
  std::vector<int32_t> pivots(static_cast<size_t>(m));
  double result[5] = {};
  const int32_t zeros = dlabkinertia(static_cast<int32_t>(m), run->singulartol, result, copy.data(), pivots.data());
  if (run->noprint == 0) {
    if (zeros != 0) ombmsg(msgs, kZvLevelWarning, kMsgSingular, static_cast<int>(zeros));
    if (result[3] > 0.0) ombmsg(msgs, kZvLevelWarning, kMsgIndefinite);
  }
}

void fstinstallvdata(OmbThreadCtx* ctx) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  const FstVData* rec = vdataof(ctx->model);
  if (rec == nullptr || rec->v == nullptr || rec->dim < 1) return;
  const int64_t packed = int64_t(rec->dim) * (rec->dim + 1) / 2;
  const int64_t room = ctx->gmmweightsize / static_cast<int64_t>(sizeof(double));
  const int64_t nb = ombnblocks(ctx->model);
  for (int64_t b = 0; b < nb; ++b) {
    double* v = ctx->accs[b].vmat;
    if (v == nullptr) continue;
    std::copy(rec->v, rec->v + std::min(packed, room > 0 ? room : packed), v);
  }
}

// ---------------------------------------------------------------------------
// OUTV=
// ---------------------------------------------------------------------------

void fstdeclareoutv(OmbModel* model) {
  if (model == nullptr || model->ctxs == nullptr) return;
  OmbDataDesc* desc = descof(model, kDescOutV);
  if (desc == nullptr) return;
  const int32_t n = desc->nparts > 0 ? desc->nparts : 1;
  const uint64_t words = static_cast<uint64_t>(n);

  // ---- label width: the longest equation or instrument name
  const int64_t m = momentcount(model);
  int32_t w = 1;
  for (int64_t k = 0; k < m; ++k) {
    const std::string label = momentlabel(model, k);
    const size_t comma = label.find(',');
    const size_t eq = comma == std::string::npos ? label.size() : comma;
    const size_t inst = comma == std::string::npos ? 0 : label.size() - comma - 1;
    w = std::max(w, static_cast<int32_t>(std::max(eq, inst)));
  }

  auto* rec = static_cast<FstOutV*>(vdalloc(model, sizeof(FstOutV)));
  if (rec == nullptr) return;
  rec->width = w;
  for (char*& b : rec->labels) {
    b = static_cast<char*>(vdalloc(model, words * static_cast<uint64_t>(w)));
    if (b == nullptr) return;
    std::memset(b, ' ', words * static_cast<uint64_t>(w));
  }
  rec->values = static_cast<double*>(vdalloc(model, sizeof(double) * words));
  if (rec->values == nullptr) return;
  desc->readerslot = rec;

  // ---- columns and writer entries
  ombaddgrpcols(model, desc);
  const int64_t nctx = ombnctx(model);
  auto addrs = [&](auto slotof) {
    auto** a = static_cast<void**>(vdalloc(model, sizeof(void*) * words));
    for (int32_t t = 0; a != nullptr && t < n; ++t) a[t] = slotof(t);
    return a;
  };
  ombregname(model, desc, "_TYPE_", n,
             addrs([&](int32_t t) -> void* { return t < nctx ? model->ctxs[t].stagename : nullptr; }), 'r', 16);
  static const char* const kNames[4] = {"EQ_ROW    ", "EQ_COL    ", "INST_ROW  ", "INST_COL  "};
  for (int j = 0; j < 4; ++j)
    ombregname(model, desc, kNames[j], n, addrs([&](int32_t t) -> void* { return rec->labels[j] + int64_t(t) * w; }),
               'r', w);
  ombregname(model, desc, "VALUE     ", n, addrs([&](int32_t t) -> void* { return rec->values + t; }), 'n', 8);
  outdsentries(model, desc);
}

void fstwriteoutvrowswith(OmbThreadCtx* ctx, void (*vpass)(OmbThreadCtx*)) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  OmbDataDesc* desc = descof(model, kDescOutV);
  if (desc == nullptr || desc->readerslot == nullptr || desc->cursors == nullptr) return;
  auto* rec = static_cast<FstOutV*>(desc->readerslot);
  const int64_t t = ctx - model->ctxs;
  if (t < 0 || t >= desc->nparts) return;
  fstbindbyvals(model, desc, static_cast<int32_t>(t));
  FitThreadAcc& acc = ctx->accs[0];

  // ---- the V that weighed the moments: a GMM stage keeps the one it used
  // (formed at its start, the iterated stage's last one); another stage's
  // is formed afresh at its estimates, the V a GMM stage after it starts from
  const bool final = ctx->gmm != 0;
  if (!final && vpass != nullptr && acc.vmat != nullptr) {
    std::memset(acc.vmat, 0, static_cast<size_t>(ctx->gmmweightsize));
    // The pass runs with this context's stop request clear; the run's
    // word, which other contexts raise, is not touched.
    // Simulated moments: V is formed with the covariance draw count, as the
    // stage forms it.
    const bool drawswap = model->methodopts->ndraw != 0;
    const int32_t draws = ctx->ndraws;
    if (drawswap) ctx->ndraws = ctx->ncovdraws;
    const int32_t stop = ombctxstopped(ctx);
    ombctxgo(ctx);
    vpass(ctx);
    if (stop != 0) ombctxstop(ctx);
    else ombctxgo(ctx);
    ctx->ndraws = draws;
    ombvardefscale(ctx);
    if (acc.vcopy != nullptr) std::memcpy(acc.vcopy, acc.vmat, static_cast<size_t>(ctx->gmmweightsize));
  }
  const double* v = acc.vcopy != nullptr ? acc.vcopy : acc.vmat;
  if (v == nullptr) return;

  // ---- one row per element of the lower triangle
  const int64_t m = momentcount(model);
  const int32_t w = rec->width;
  char* slot[4];
  for (int j = 0; j < 4; ++j) slot[j] = rec->labels[j] + t * w;
  auto split = [&](int64_t k, char* eq, char* inst) {
    const std::string label = momentlabel(model, k);
    const size_t comma = label.find(',');
    const std::string a = label.substr(0, comma);
    const std::string b = comma == std::string::npos ? std::string() : label.substr(comma + 1);
    std::memcpy(eq, a.data(), std::min<size_t>(a.size(), static_cast<size_t>(w)));
    std::memcpy(inst, b.data(), std::min<size_t>(b.size(), static_cast<size_t>(w)));
  };
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j <= i; ++j) {
      for (char* s : slot) std::memset(s, ' ', static_cast<size_t>(w));
      split(i, slot[0], slot[2]);
      split(j, slot[1], slot[3]);
      rec->values[t] = v[dlapackidx(i, j)];
      outdsrow(desc, desc->cursors + t);
    }
}

}  // namespace omb
