// ParameterEstimates and the TermEstimates tables, the restriction rows of
// the constrained optimizer, the estimate records handed to the compiled
// program, and the model's list of stage labels.
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fitcalls.h"
#include "opt/opt.h"
#include "opt/optwrap.h"
#include "out/outpriv.h"
#include "prb/prb.h"

namespace omb {
namespace {

constexpr int32_t kNameBytes = 32;
constexpr int32_t kParmKind = 20;               // kind the run driver gives the run's parameters
constexpr double kDfRound = 0.4999999999999;    // degrees of freedom round to the nearest integer

// Kind byte of a symbol (program operation 120), 0 without a program.
int64_t symkind(ZvProgram* prog, ZvSymbol* sym) {
  if (prog == nullptr || prog->kindget == nullptr || sym == nullptr) return 0;
  return prog->kindget(prog, reinterpret_cast<uint64_t>(sym), 0);
}

// Hands a 48-byte estimate record from the model's pool to the compiled
// program for `sym` (operation 117); the program owns it from then on.
void giverecord(OmbModel* model, ZvSymbol* sym, double estimate, double stderr_, double tvalue, double prob,
                double df, const char* label) {
  ZvProgram* prog = outpv::program(model);
  if (prog == nullptr || prog->registervalue == nullptr || sym == nullptr) return;
  auto* rec = static_cast<ZvValueRecord*>(outfr::alloc(model, sizeof(ZvValueRecord)));
  if (rec == nullptr) return;
  rec->value = estimate;
  rec->second = stderr_;
  rec->third = tvalue;
  rec->fourth = prob;
  rec->word32 = std::isfinite(df) && std::fabs(df) < 2147483647.0 ? static_cast<int32_t>(df) : 0;
  std::memset(rec->label, ' ', 8);
  outpv::copytext(rec->label, 8, label);
  prog->registervalue(prog, reinterpret_cast<uint64_t>(sym), reinterpret_cast<uint64_t>(rec));
}

// Rows of the table being printed: the caller's, extended by the
// restriction rows of the main table.
struct RowSet {
  std::vector<FstEstRow> rows;
  std::vector<char> status;
  std::vector<ZvSymbol*> syms;
  std::vector<double> values;  // own estimates of the restriction rows
};

// Appends one row per constraint row of the optimizer (position 0).
void addrestrictions(OmbThreadCtx* ctx, FitOutInfo* info, RowSet& set) {
  OmbModel* model = ctx->model;
  OptMethods* opt = ctx->opt;
  if (opt == nullptr || opt->nrows == nullptr) return;
  const int32_t m = opt->nrows(opt);
  if (m <= 0) return;
  const int32_t p = static_cast<int32_t>(set.rows.size());

  // ---- multipliers and their variances
  fitoptactmat(ctx);
  const double* multipliers = fitoptfactor(ctx);
  const double* mat = opt->mat != nullptr ? opt->mat(ctx) : nullptr;

  const OutAppendedRows* app = info != nullptr ? &info->appended : nullptr;
  const bool appendable = app != nullptr && app->on != 0 && ctx->gmm == 0 && ctx->methodcode != kFitCodeFiml &&
                          app->excluded == 0 && info->externalopt == 0;
  const int32_t shown = info != nullptr && info->rowsshown > 0 ? info->rowsshown : p;
  const int32_t* map = info != nullptr ? info->indexmap : nullptr;
  auto row_of = [&](int32_t k) { return map != nullptr && k >= 0 ? map[k] : k; };

  set.values.assign(static_cast<size_t>(m), 0.0);
  bool negative = false;
  for (int32_t i = 0; i < m; ++i) {
    ZvSymbol* name = opt->conname != nullptr ? static_cast<ZvSymbol*>(opt->conname(opt, i)) : nullptr;
    if (name != nullptr && info != nullptr) info->maxconname = std::max<int32_t>(info->maxconname, name->namelen);
    const int64_t at = outpv::packidx(p + i, p + i);
    double v = mat != nullptr ? -mat[at] : outpv::missing();
    double estimate = multipliers != nullptr ? multipliers[i] : outpv::missing();
    char status = opt->constatus != nullptr ? static_cast<char>(opt->constatus(opt, i)) : '0';
    const int32_t nterms = opt->connterms != nullptr ? opt->connterms(opt, i) : 0;

    // A row that depends on the others was left out of the covariance: what
    // its diagonal holds is no variance, and its standard error is 0 as a
    // fixed value's is.
    bool dependent = status == '0';

    // ---- a restriction on an appended parameter takes the appended row's values
    if (appendable && nterms > 0 && opt->contermidx != nullptr) {
      const int32_t k = row_of(opt->contermidx(opt, i, 0));
      if (k >= shown) {
        dependent = false;
        const int32_t a = k - shown;
        const bool inside = a < app->count;
        estimate = inside && app->estimates != nullptr ? app->estimates[a] : outpv::missing();
        status = inside && app->status != nullptr ? app->status[a] : '0';
        v = inside && app->negvars != nullptr ? app->negvars[a] : outpv::missing();
      }
    }

    // ---- standard error, degrees of freedom, t value
    const bool vmissing = ombismissing(v) || dependent;
    double se = !vmissing && v >= 0.0 && status != '0' ? std::sqrt(v) : 0.0;
    int64_t dfsum = 0;
    for (int32_t j = 0; j < nterms && opt->contermidx != nullptr; ++j) {
      const int32_t k = row_of(opt->contermidx(opt, i, j));
      if (k >= 0 && k < p) dfsum = static_cast<int64_t>(static_cast<double>(dfsum) + set.rows[static_cast<size_t>(k)].df);
    }
    const int64_t df = nterms > 0 ? dfsum / nterms : 0;
    const double t = df > 0 && se > outpv::kTiny ? estimate / se : outpv::missing();
    if (!vmissing && v < 0.0) {
      se = outpv::missing();
      negative = true;
    }
    set.values[static_cast<size_t>(i)] = estimate;
    FstEstRow row{};
    row.estimate = estimate;
    row.stderr_ = se;
    row.tvalue = t;
    row.df = static_cast<double>(df);
    row.fsrsq = outpv::missing();
    row.flag = 1;
    set.rows.push_back(row);
    set.status.push_back(status);
    set.syms.push_back(name);
  }
  // The row value addresses point to the rows' own estimates.
  for (int32_t i = 0; i < m; ++i) set.rows[static_cast<size_t>(p + i)].valueaddr = &set.values[static_cast<size_t>(i)];
  if (negative) ombmsg(model->msgs, kZvLevelWarning, kOutMsgNegConVar);
}

}  // namespace

const FitProblem* outcurproblem(const OmbThreadCtx* ctx) {
  if (ctx == nullptr) return nullptr;
  if (ctx->curproblem != nullptr) return static_cast<const FitProblem*>(ctx->curproblem);
  return &ctx->problems[ctx->methodcode == kFitCodeRfx ? kProbRfx : kProbMain];
}

void outparmest(OmbThreadCtx* ctx, const FitSymList* list, const FstEstRow* rows, const char* status,
                int32_t count, int32_t position, const char* label, const OutNameOverride* overrides) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  FitOutInfo* info = fstoutinfo(ctx);
  const int32_t group = static_cast<int32_t>(ombctxgroupno(ctx));
  count = std::max(count, 0);

  // ---- the given rows, then the restriction rows of the main table
  RowSet set;
  set.rows.assign(rows, rows + (rows != nullptr ? count : 0));
  set.rows.resize(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; ++k) {
    set.syms.push_back(list != nullptr && list->items != nullptr && static_cast<uint32_t>(k) < list->count
                           ? list->items[k]
                           : nullptr);
  }
  // Status characters: the main table's cover its rows; an ESTIMATE table
  // reads the parameters' characters by row index, and rows past their end
  // are shown as freely estimated (their own t values exist).
  const FitProblem* problem = outcurproblem(ctx);
  const int32_t statuslen = position == 0 ? count : (problem != nullptr ? problem->nparms : 0);
  for (int32_t k = 0; k < count; ++k) set.status.push_back(status != nullptr && k < statuslen ? status[k] : '1');
  if (position == 0 && ombtesterror(model->runopts) == 0) addrestrictions(ctx, info, set);
  const int32_t total = static_cast<int32_t>(set.rows.size());

  // ---- table and columns
  char16_t name[64];
  if (position == 0) {
    std::memcpy(name, u"ParameterEstimates", sizeof(u"ParameterEstimates"));
  } else {
    int64_t chars = 0;
    ombformatloc(outfr::locale(model), u"%s%d", 0, name, 63, &chars, u"TermEstimates", position - 1);
    name[std::clamp<int64_t>(chars, 0, 63)] = 0;
  }
  ZvTable* table = outcreatetable(model, name, nullptr, label, group, nullptr);
  char parmslot[kNameBytes + 1];
  char labelslot[kNameBytes + 1];
  double estimate = 0, stderr_ = 0, tvalue = 0, probt = 0, fsrsq = 0, dfshown = 0;
  const bool showfs = model->methodopts != nullptr && model->methodopts->fsrsq != 0 && ctx->methodcode == kFitCodeInst;
  const bool showlabel = info != nullptr && info->labelwidth > 0;
  outaddcolumn(model, table, position == 0 ? kOutMsgParameter : kOutMsgTerm, "Parameter", kOutText8, parmslot,
               kNameBytes);
  outaddcolumn(model, table, kOutMsgEstimate, "Estimate", kOutDouble, &estimate, 8);
  outaddcolumn(model, table, kOutMsgStdErr, "StdErr", kOutDouble, &stderr_, 8);
  outaddcolumn(model, table, kOutMsgTValue, "tValue", kOutDouble, &tvalue, 8);
  outaddcolumn(model, table, kOutMsgProbT, "Probt", kOutDouble, &probt, 8);
  if (showfs) outaddcolumn(model, table, kOutMsgFsRSq, "FsRSq", kOutDouble, &fsrsq, 8);
  if (showlabel) outaddcolumn(model, table, kOutMsgLabel, "Label", kOutText8, labelslot, kNameBytes);
  outaddcolumn(model, table, kOutMsgDF, "DF", kOutDouble, &dfshown, 8);

  // ---- rows
  ZvProgram* prog = outpv::program(model);
  for (int32_t k = 0; k < total; ++k) {
    const FstEstRow& row = set.rows[static_cast<size_t>(k)];
    ZvSymbol* sym = set.syms[static_cast<size_t>(k)];
    std::memset(parmslot, 0, sizeof parmslot);
    const char* override = overrides != nullptr && k < count ? overrides[k] : nullptr;
    if (override != nullptr && override[0] != 0) {
      outpv::copytext(parmslot, kNameBytes, override, ombmemindex(override, 256, 0) < 0 ? 256 : -1);
    } else if (sym != nullptr) {
      outpv::copytext(parmslot, kNameBytes, sym->name, sym->namelen);
    }
    estimate = row.valueaddr != nullptr ? *row.valueaddr : row.estimate;
    stderr_ = row.stderr_;
    dfshown = row.df;
    fsrsq = row.fsrsq;
    std::memset(labelslot, 0, sizeof labelslot);
    // A freely estimated row ('1'), or one of the parameters that a dropped
    // collinear parameter depends on ('*'): estimated given the dropped one's
    // value, with a standard error of their own, they show their t values
    // whatever the method (the others, held or dropped, show .B).
    const char mark = set.status[static_cast<size_t>(k)];
    if (mark == '1' || mark == '*') {
      tvalue = row.tvalue;
      const double rounded = std::isfinite(row.df) ? std::trunc(row.df + kDfRound) : 1.0;
      const int32_t df = static_cast<int32_t>(std::clamp(rounded, 1.0, 2147483647.0));
      if (ombismissing(tvalue)) {
        probt = outpv::missing();
      } else if (position != 0 || symkind(prog, sym) == kParmKind) {
        probt = prbtpvalue(tvalue * tvalue, df);
        if (probt < 0.0) probt = outpv::missing();
      } else {
        probt = prbtaupvalue(tvalue, df);
      }
    } else {
      tvalue = outpv::special('B');
      probt = outpv::special('B');
    }
    outtablerow(table);
    giverecord(model, sym, estimate, stderr_, tvalue, probt, row.df, label);
  }
}

void outparmrecords(OmbThreadCtx* ctx, const char* label) {
  const FitProblem* problem = outcurproblem(ctx);
  if (problem == nullptr || problem->parmrecs == nullptr) return;
  for (int32_t i = 0; i < problem->nparms; ++i) {
    const FitParmRec& rec = problem->parmrecs[i];
    ZvSymbol* sym = problem->parms.items != nullptr && static_cast<uint32_t>(i) < problem->parms.count
                        ? problem->parms.items[i]
                        : nullptr;
    giverecord(ctx->model, sym, rec.start, rec.stderr_, rec.tvalue, outpv::missing(), rec.df, label);
  }
}

int32_t outstagelabel(OmbThreadCtx* ctx, const char* label) {
  if (ctx == nullptr || ctx->model == nullptr) return -1;
  const int64_t group = ombctxgroupno(ctx);
  if (group != 0) return static_cast<int32_t>(group);
  OmbModel* model = ctx->model;
  constexpr uint32_t kLabels = sizeof(model->stagelabels) / sizeof(model->stagelabels[0]);
  const uint32_t index = model->labelcount;
  if (index >= kLabels) return static_cast<int32_t>(index);  // list full: not stored
  model->stagelabels[index] = outpv::textcell(model, label != nullptr ? label : "");
  model->labelcount = index + 1;
  return static_cast<int32_t>(index);
}

}  // namespace omb
