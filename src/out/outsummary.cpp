// Summaries of a converged stage: the ConfInterval tables of the
// profile-likelihood intervals, and the MinSummary and ConvCrit items.
#include <cmath>
#include <cstring>

#include "omb_options.h"
#include "out/outpriv.h"

namespace omb {
namespace {

constexpr int32_t kCiNameBytes = 32;
constexpr int64_t kCiTextChars = 260;

// Message numbers of the two items.
constexpr uint32_t kMsgMinTitle = 0x863fc902u;
constexpr uint32_t kMsgMinParms = 0x863fc999u;
constexpr uint32_t kMsgMinInst = 0x863fc99bu;
constexpr uint32_t kMsgMinKernel = 0x863fca2bu;
constexpr uint32_t kMsgMinBandwidth = 0x863fca2cu;
constexpr uint32_t kMsgMinHccme = 0x863fcbd0u;
constexpr uint32_t kMsgMinMethod = 0x863fc9a3u;
constexpr uint32_t kMsgMinFimlDeriv = 0x863fca3fu;
constexpr uint32_t kMsgMinFimlCov = 0x863fca3au;
constexpr uint32_t kMsgMinIters = 0x863fc9a4u;
constexpr uint32_t kMsgMinSubiters = 0x863fc9a5u;
constexpr uint32_t kMsgMinAvgSub = 0x863fc9a6u;
constexpr uint32_t kMsgMinSteps = 0x863fcc51u;
constexpr uint32_t kMsgConvTitle = 0x863fc9a7u;
constexpr uint32_t kMsgConv1 = 0x863fc9a9u;
constexpr uint32_t kMsgConv2Parm = 0x863fca40u;
constexpr uint32_t kMsgConv2 = 0x863fc9aau;
constexpr uint32_t kMsgConv3Parm = 0x863fca41u;
constexpr uint32_t kMsgConv3 = 0x863fc9abu;
constexpr uint32_t kMsgConv4 = 0x863fc9acu;
constexpr uint32_t kMsgConvAcc = 0x863fc9adu;
constexpr uint32_t kMsgConvObjPerObs = 0x863fca3cu;
constexpr uint32_t kMsgConvObj = 0x863fc9aeu;
constexpr uint32_t kMsgConvLogLik = 0x863fca1fu;
constexpr uint32_t kMsgConvFurther = 0x863fc9afu;
constexpr uint32_t kMsgConvMarquardt = 0x863fc9b0u;
constexpr uint32_t kMsgCiValue = 0x863fcab4u;
constexpr uint32_t kMsgCiLower = 0x863fca07u;
constexpr uint32_t kMsgCiUpper = 0x863fca08u;

constexpr int32_t kMinRoom = 35;
constexpr int32_t kConvRoom = 15;

// Entries of the two items, labelled by message texts.
struct Entries {
  OmbModel* model;
  OutItemList* list;
  void integer(uint32_t number, int32_t value, const char* format) {
    outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, number), kOutEntryInt,
                    outpv::intcell(model, value), 4, format, 4, 1);
  }
  void dbl(char* label, double value) {
    outpv::addentry(list, label, kOutEntryDouble, outpv::dblcell(model, value), 8, "BEST8.", 0, 1);
  }
  void dbl(uint32_t number, double value) { dbl(outpv::msgtext8(model, outpv::kLabelCap, number), value); }
  void text(uint32_t number, const char* value) {
    const int64_t n = ombstrlen(value);
    outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, number), kOutEntryText,
                    outpv::textcell(model, value, n), static_cast<uint64_t>(n), nullptr, static_cast<int32_t>(n), 1);
  }
};

// A stage item of ctx: the group number and the stage label as keys.
OutItemList* stageitem(OmbThreadCtx* ctx, const char16_t* name, const char* label, int32_t room) {
  OmbModel* model = ctx->model;
  const char* second = outpv::textcell(model, label != nullptr ? label : "");
  OutItemList* list = outnewitem(model, name, static_cast<int32_t>(ombctxgroupno(ctx)), second, room,
                                 sizeof(OutItemEntry));
  if (list == nullptr || list->count > 0) return nullptr;  // an item of this stage exists already
  const auto narrow = [&](const char16_t* w) {
    return ombnarrow(model, w, ombwcslen(w));
  };
  list->name = narrow(name);
  return list;
}

// Name of parameter k of the current list, or "".
const char* parmname(const OmbThreadCtx* ctx, int32_t k) {
  const FitProblem* problem = outcurproblem(ctx);
  if (problem == nullptr || problem->parms.items == nullptr || k < 0 || static_cast<uint32_t>(k) >= problem->parms.count) {
    return "";
  }
  const ZvSymbol* sym = problem->parms.items[k];
  return sym != nullptr && sym->name != nullptr ? sym->name : "";
}

}  // namespace

void outconfint(OmbThreadCtx* ctx, const char* label, int32_t number, const FstCiList* list, uint32_t title) {
  if (ctx == nullptr || ctx->model == nullptr || list == nullptr) return;
  OmbModel* model = ctx->model;

  // ---- name "ConfInterval%d" and the title with the confidence level
  char16_t name[kCiTextChars + 1] = {};
  char16_t titletext[kCiTextChars + 1] = {};
  int64_t chars = 0;
  if (ombformatloc(outfr::locale(model), u"ConfInterval%d", 0, name, kCiTextChars, &chars, number) != kZvOk) chars = 0;
  name[std::clamp<int64_t>(chars, 0, kCiTextChars)] = 0;
  chars = 0;
  if (ombmsgtextloc(outfr::locale(model), title, titletext, kCiTextChars, &chars, (1.0 - list->alpha) * 100.0) !=
      kZvOk) {
    chars = 0;
  }
  titletext[std::clamp<int64_t>(chars, 0, kCiTextChars)] = 0;
  auto* titlecopy = static_cast<char16_t*>(outfr::alloc(model, 2 * static_cast<uint64_t>(chars + 1)));
  if (titlecopy != nullptr) std::memcpy(titlecopy, titletext, 2 * static_cast<size_t>(chars + 1));

  ZvTable* table = outcreatetable(model, name, chars > 0 ? titlecopy : nullptr, label,
                                  static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  char parm[kCiNameBytes + 1];
  double value = 0, lower = 0, upper = 0;
  outaddcolumn(model, table, kOutMsgParameter, "Parameter", kOutText8, parm, kCiNameBytes);
  outaddcolumn(model, table, kMsgCiValue, "Value", kOutDouble, &value, 8);
  outaddcolumn(model, table, kMsgCiLower, "LowerCL", kOutDouble, &lower, 8);
  outaddcolumn(model, table, kMsgCiUpper, "UpperCL", kOutDouble, &upper, 8);

  // ---- one row per interval; the name slot is blanked before each row so a
  // short name never shows the tail of a longer one before it
  for (int32_t k = 0; k < list->count && list->entries != nullptr; ++k) {
    const FstCiEntry& e = list->entries[k];
    std::memset(parm, ' ', kCiNameBytes);
    parm[kCiNameBytes] = 0;
    outpv::copytext(parm, kCiNameBytes, e.name, e.name != nullptr ? std::min<int64_t>(e.namelen, ombstrlen(e.name)) : 0);
    value = e.estimate;
    lower = e.lower;
    upper = e.upper;
    outtablerow(table);
  }
}

void outminsummary(OmbThreadCtx* ctx, const char* label) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const FitOutInfo* info = fstoutinfo(ctx);
  OutItemList* list = stageitem(ctx, u"MinSummary", label, kMinRoom);
  if (list == nullptr || mo == nullptr) return;
  list->title = outpv::msgtext8(model, outpv::kLabelCap, kMsgMinTitle);
  list->title2 = outpv::msgtext8(model, outpv::kLabelCap, kMsgMinTitle);
  Entries add{model, list};
  const FitProblem* problem = outcurproblem(ctx);
  const uint32_t code = ctx->methodcode;

  // ---- 1, 2: parameters and instruments
  if (info != nullptr && info->intervalflag != 0) {
    add.dbl(kMsgMinParms, info->dfparmsum);
  } else {
    add.integer(kMsgMinParms, problem != nullptr ? problem->nparms : 0, "d");
  }
  if (model->runopts->listflags[2] != 0 && code == kFitCodeInst) {
    add.integer(kMsgMinInst, info != nullptr ? info->ninst : 0, "d");
  }

  // ---- 3, 4: the GMM kernel, or the HCCME form
  if (ctx->gmm != 0) {
    const uint8_t parzen = mo->kernel[0], bartlett = mo->kernel[1], qs = mo->kernel[2];
    if (parzen != 0 || bartlett != 0 || qs != 0) {
      add.text(kMsgMinKernel, bartlett != 0 ? "BARTLETT" : (qs != 0 ? "QS" : "PARZEN"));
    }
    add.dbl(kMsgMinBandwidth, ctx->accs != nullptr ? ctx->accs->bandwidth : outpv::missing());
  } else if (code < 3 && std::isfinite(mo->hccme)) {
    static const char* const kHccme[] = {"e**2", "e**2 * nobs / ( nobs - df )", "e**2 / (1 - h)",
                                         "e**2 / (1 - h)**2"};
    const double form = std::trunc(mo->hccme);
    if (form >= 1.0 && form <= 4.0) add.text(kMsgMinHccme, kHccme[static_cast<int>(form) - 1]);
  }

  // ---- 5, 6: the optimizer method and the FIML derivative and covariance methods
  if (mo->optimizer == kOptBuiltin) add.text(kMsgMinMethod, info != nullptr && info->optletter == 'M' ? "Marquardt" : "    Gauss");
  if (code == kFitCodeFiml) {
    switch (mo->fimlhess) {
      case 'g': add.text(kMsgMinFimlDeriv, "GLS"); break;
      case 'c': add.text(kMsgMinFimlDeriv, "Cross"); break;
      case 'h': add.text(kMsgMinFimlDeriv, "FDA"); break;
      default: break;
    }
    // The three flags, in the order the estimation tries them: cross-products,
    // outer products (the instrumental-variables form), differences.
    if (mo->fimlcov[0] != 0) {
      add.text(kMsgMinFimlCov, "Cross");
    } else if (mo->fimlcov[1] != 0) {
      add.text(kMsgMinFimlCov, "GLS");
    } else if (mo->fimlcov[2] != 0) {
      add.text(kMsgMinFimlCov, "FDA");
    }
  }

  // ---- 7, 8: iterations and sub-iterations
  const int32_t it0 = info != nullptr ? info->iters[0] : 0, it1 = info != nullptr ? info->iters[1] : 0;
  const int32_t sub = info != nullptr ? info->subiters[0] + info->subiters[1] : 0;
  const int32_t iterations = it0 + it1;
  add.integer(kMsgMinIters, iterations, "%d");
  if (info != nullptr && (info->subiters[0] != 0 || info->subiters[1] != 0)) {
    add.integer(kMsgMinSubiters, sub, "%d");
    if (it0 > 1 || it1 >= 2) {
      add.dbl(kMsgMinAvgSub, iterations != 0 ? static_cast<double>(sub) / iterations : outpv::missing());
    }
  }

  // ---- 9: the adapter's step count
  if (mo->stepcontrol != 0 && (mo->optimizer == kOptVexo || mo->optimizer == kOptQuem)) {
    add.integer(kMsgMinSteps, info != nullptr ? info->stepcount : 0, "%d");
  }
}

void outconvcrit(OmbThreadCtx* ctx, const char* label) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  const FitOutInfo* info = fstoutinfo(ctx);
  OutItemList* list = stageitem(ctx, u"ConvCrit", label, kConvRoom);
  if (list == nullptr) return;
  list->title = outpv::msgtext8(model, outpv::kLabelCap, kMsgConvTitle);
  list->title2 = outpv::textcell(model, "");
  Entries add{model, list};
  const double miss = outpv::missing();
  const FitThreadAcc* acc = ctx->accs;
  const uint32_t code = ctx->methodcode;

  // ---- 1 to 4: the optimizer's measures
  add.dbl(kMsgConv1, info != nullptr ? info->measures[0] : miss);
  const uint32_t withparm[2] = {kMsgConv2Parm, kMsgConv3Parm};
  const uint32_t without[2] = {kMsgConv2, kMsgConv3};
  for (int k = 0; k < 2; ++k) {
    const int32_t parm = info != nullptr ? info->measureparm[k] : -1;
    char* text = parm >= 0 ? outpv::msgtext8(model, outpv::kLabelCap, withparm[k], parmname(ctx, parm))
                           : outpv::msgtext8(model, outpv::kLabelCap, without[k]);
    add.dbl(text, info != nullptr ? info->measures[k + 1] : miss);
  }
  add.dbl(kMsgConv4, info != nullptr ? info->measures[3] : miss);
  // Only the likelihood and random-effects passes keep a gradient measure; a
  // least-squares or moment stage never computes one, and shows it missing
  // rather than a zero it did not find.
  const bool likelihood = code == kFitCodeFiml || code == kFitCodeLik;
  add.dbl(kMsgConvAcc, info != nullptr && (likelihood || code == kFitCodeRfx) ? info->accmeasure : miss);

  // ---- 5, 6: the objective, and the log-likelihood of likelihood stages
  // A likelihood's objective word holds the gradient measure of the last
  // evaluation; its likelihood word holds the negative log-likelihood.
  double objective = acc == nullptr ? miss : likelihood ? acc->loglik : acc->objective;
  // A random-effects evaluation that failed (a subject whose likelihood
  // could not be formed) leaves no log-likelihood: the objective word then
  // holds the partial sum of the subjects before it, which is no objective.
  if (code == kFitCodeRfx && (info == nullptr || ombismissing(info->rfxloglik))) objective = miss;
  if (likelihood || code == kFitCodeRfx) {
    const int64_t n = acc != nullptr ? acc->refcopy : 0;
    add.dbl(kMsgConvObjPerObs, n != 0 ? objective / static_cast<double>(n) : objective);
  } else {
    add.dbl(kMsgConvObj, objective);
  }
  if (code == kFitCodeFiml || code == kFitCodeLik) {
    // The likelihood word holds what the optimizer minimizes: the negative
    // log-likelihood itself.
    add.dbl(kMsgConvLogLik, acc != nullptr ? acc->loglik : miss);
  } else if (code == kFitCodeRfx) {
    add.dbl(kMsgConvLogLik, info != nullptr ? outpv::negate(info->rfxloglik) : miss);
  }

  // ---- 7, 8: the further measure and the Marquardt parameter
  if (info != nullptr && info->furtherflag != 0) add.dbl(kMsgConvFurther, info->furthermeasure);
  if (info != nullptr && info->optletter == 'M') add.dbl(kMsgConvMarquardt, info->marquardt);

  // ---- 9: the criterion the measures were held to (CONVERGE=, as the
  // stage's method options carry it after their defaults), so that a reader
  // sees how close "Converged." is
  if (const OmbMethodOptions* mo = model->methodopts; mo != nullptr) add.dbl(outpv::kMsgConverge, mo->convcrit);
}

}  // namespace omb
