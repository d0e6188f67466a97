// The results driver of an estimation stage: everything a converged stage
// shows, in one fixed order, under the model's container lock.  Run-level
// items (Equations, WgtVar, LagLength) come with the first stage of the first
// group; then the stage's items and tables, the ESTIMATE and TEST results,
// the profile-likelihood intervals and the residual tests.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "fit/fitcalls.h"
#include "fitstat/fitstat.h"
#include "fitstat/fstprofci.h"
#include "omb_options.h"
#include "opt/opt.h"
#include "out/outpriv.h"

namespace omb {
namespace {

// Message numbers of the run-level items.
constexpr uint32_t kMsgOneEquation = 0x863fc8dau;
constexpr uint32_t kMsgEquations = 0x863fc8dbu;
constexpr uint32_t kMsgFimlNames = 0x863fcac8u;
constexpr uint32_t kMsgOdeFirst = 0x863fcac9u;
constexpr uint32_t kMsgOdeSecond = 0x863fcacau;
constexpr uint32_t kMsgInstruments = 0x863fc8deu;
constexpr uint32_t kMsgWeightVar = 0x863fc8dcu;
constexpr uint32_t kMsgWeightAlso = 0x863fc8ddu;
constexpr uint32_t kMsgLagTitle = 0x863fc966u;
constexpr uint32_t kMsgLagAlt = 0x863fca4fu;
constexpr uint32_t kMsgLag = 0x863fc8dfu;
// Matrix items.
constexpr uint32_t kMsgHessian = 0x863fcfe4u;
constexpr uint32_t kMsgCovResid = 0x863fc965u;
constexpr uint32_t kMsgCorrResid = 0x863fc922u;
constexpr uint32_t kMsgCovB = 0x863fc8d6u;
constexpr uint32_t kMsgCorrB = 0x863fc8d8u;
constexpr uint32_t kMsgCovEst = 0x863fca5cu;
constexpr uint32_t kMsgCorrEst = 0x863fca5du;
// The estimation summary.
constexpr uint32_t kMsgSummaryTitle = 0x863fc8e6u;
constexpr uint32_t kMsgMeanUsed = 0x863fca76u;
constexpr uint32_t kMsgMeanUsedObj = 0x863fca77u;
constexpr uint32_t kMsgUsed = 0x863fc9b5u;
constexpr uint32_t kMsgMissing = 0x863fca3eu;
constexpr uint32_t kMsgNegLogLik = 0x863fca3du;
constexpr uint32_t kMsgObjective = 0x863fcad9u;
constexpr uint32_t kMsgObjTimesN = 0x863fcadau;
constexpr uint32_t kMsgUsedTotal = 0x863fc9e7u;
// TestResults.
constexpr uint32_t kMsgTest = 0x863fca85u;
constexpr uint32_t kMsgTestType = 0x863fc9e5u;
constexpr uint32_t kMsgStatistic = 0x863fc9f6u;
constexpr uint32_t kMsgProbChi = 0x863fc9ffu;
constexpr uint32_t kMsgTestLabel = 0x863fca06u;
constexpr uint32_t kMsgWald = 0x863fca82u;
constexpr uint32_t kMsgLR = 0x863fca83u;
constexpr uint32_t kMsgLM = 0x863fca84u;
constexpr uint32_t kMsgWaldMissing = 0x863fca5eu;
constexpr uint32_t kMsgDependentRestrictions = 0x863fca93u;
constexpr uint32_t kMsgLRFailed = 0x863fcabeu;
constexpr uint32_t kMsgLMFailed = 0x863fcad3u;
constexpr uint32_t kMsgLMMissing = 0x863fcaa9u;
// Profile-likelihood interval titles.
constexpr uint32_t kMsgCiFirst = 0x863fc92cu;
constexpr uint32_t kMsgCiSecond = 0x863fc92du;

constexpr int64_t kNoteCap = 2048;
// Entry capacity requested for the summary item, far above the handful of entries that summaryitem
// adds.
constexpr int32_t kSummaryRoom = 35;
constexpr int32_t kTestNameBytes = 39;   // the slot has one more byte for the terminator
// The Type column holds the kind's whole catalogue text ("Lagrange
// Multiplier" is 19 characters); 32 is the room of a catalogue label.
constexpr int32_t kTestTypeChars = 32;
constexpr int32_t kTestLabelBytes = 256;
// Marks a refit that failed in the LR and LM results. It is compared exactly and turned into a
// missing value before the row is written, so the number itself is not shown.
constexpr double kFailedStatistic = -99.0;

// Turns a null symbol or a null name into an empty string, so that callers can pass the result
// straight to a %hs format or to a length function.
const char* symname(const ZvSymbol* sym) { return sym != nullptr && sym->name != nullptr ? sym->name : ""; }

// A note item of the whole run with room for one line.
OutItemList* runnoteitem(OmbModel* model, const char16_t* name) {
  OutItemList* list = outnewitem(model, name, -1, nullptr, 1, sizeof(OutNoteLine));
  // A list that already holds lines is refused, and the caller then returns without writing, so
  // the same text is not added twice.
  if (list == nullptr || list->count > 0) return nullptr;
  list->name = ombnarrow(model, name, ombwcslen(name));
  list->title2 = outpv::textcell(model, "");
  return list;
}

// Writes the first symbol of each term under code 4 and the second, if there is one, under code 5.
// A second symbol of the derivative class is left out, so such a term shows its first symbol
// alone.
void termlines(OmbModel* model, OutItemList* list, const OutListedEq& eq) {
  for (int32_t t = 0; t < eq.nterms && eq.terms != nullptr; ++t) {
    outnotefmt(model, list, 4, u"%hs", symname(eq.terms[t].first));
    const ZvSymbol* second = eq.terms[t].second;
    if (second != nullptr && second->cls != kSymDerivative) outnotefmt(model, list, 5, u"%hs", symname(second));
  }
}

// A null list or one without items writes nothing, which lets equationsitem pass an equation's
// instrument list unchecked.
void namelines(OmbModel* model, OutItemList* list, const FitSymList* names) {
  for (uint32_t k = 0; names != nullptr && names->items != nullptr && k < names->count; ++k) {
    outnotefmt(model, list, 3, u"%hs", symname(names->items[k]));
  }
}

// ---- step 2: the run-level items -------------------------------------------
void equationsitem(OmbThreadCtx* ctx, const FitOutInfo& info) {
  OmbModel* model = ctx->model;
  OutItemList* list = runnoteitem(model, u"Equations");
  if (list == nullptr) return;
  // The number of equations picks the singular or the plural message and is also handed over as
  // the message argument.
  list->title = outpv::msgtext8(model, kNoteCap, info.neqinfo == 1 ? kMsgOneEquation : kMsgEquations, info.neqinfo);
  outnotefmt(model, list, 1, u"%hs", list->title != nullptr ? list->title : "");
  for (int32_t e = 0; e < info.nlisted && info.listed != nullptr; ++e) {
    // An equation Y comes out as "Y = ", then "F", then its terms. The variance equations below
    // follow the same pattern with "VAR(Y) = " and "H".
    outnotefmt(model, list, 2, u"%hs = ", symname(info.listed[e].name));
    outnotefmt(model, list, 3, u"F");
    termlines(model, list, info.listed[e]);
  }
  for (int32_t e = 0; e < info.nvariance && info.variance != nullptr; ++e) {
    outnotefmt(model, list, 2, u"VAR(%hs) = ", symname(info.variance[e].name));
    outnotefmt(model, list, 3, u"H");
    termlines(model, list, info.variance[e]);
  }
  const OmbMethodOptions* mo = model->methodopts;
  // The FIML names are shown only if that method is among the requested ones and the list is not
  // empty, so the heading does not stand alone.
  if (mo != nullptr && mo->methods[kMethodFiml] != 0 && info.fimlnames != nullptr && info.fimlnames->count > 0) {
    outnotemsg(model, list, 0, kMsgFimlNames);
    namelines(model, list, info.fimlnames);
  }
  // The second list depends on the first: without a first list neither heading is written, even if
  // the second holds names.
  if (info.odelists[0] != nullptr) {
    outnotemsg(model, list, 0, kMsgOdeFirst);
    namelines(model, list, info.odelists[0]);
    if (info.odelists[1] != nullptr && info.odelists[1]->count > 0) {
      outnotemsg(model, list, 0, kMsgOdeSecond);
      namelines(model, list, info.odelists[1]);
    }
  }
  if (info.instruments != nullptr && info.instruments->count > 0) {
    outnotemsg(model, list, 0, kMsgInstruments);
    // Per-equation lists: the engine's word, or the run's per-equation instrument record.
    if (info.pereqinst == 0 && model->runopts->eqinstchain == nullptr) {
      // One shared list serves all equations; the other branch writes "name ->" before the
      // instruments of each listed equation.
      namelines(model, list, info.instruments);
    } else {
      for (int32_t e = 0; e < info.nlisted && info.listed != nullptr; ++e) {
        outnotefmt(model, list, 3, u"%hs ->", symname(info.listed[e].name));
        namelines(model, list, info.listed[e].instruments);
      }
    }
  }
}

// A weight can come from two places: the symbol in the method options and the program variable
// _WEIGHT_. The item is written if at least one applies, and names both when both do.
void weightitem(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const auto* weightvar = model->methodopts != nullptr ? static_cast<ZvSymbol*>(model->methodopts->weightsym) : nullptr;
  ZvProgram* prog = outpv::program(model);
  ZvSymbol* weight = prog != nullptr && prog->find != nullptr ? prog->find(prog, "_WEIGHT_", 8, 0) : nullptr;
  // Finding _WEIGHT_ in the program is not enough; it counts only when its flag says that it is
  // assigned.
  const bool assigned = weight != nullptr && (weight->flags[0] & kFlag25Assigned) != 0;
  if (weightvar == nullptr && !assigned) return;
  // Room for two entries covers the largest case, an option weight together with an assigned
  // _WEIGHT_.
  OutItemList* list = outnewitem(model, u"WgtVar", -1, nullptr, 2, sizeof(OutItemEntry));
  if (list == nullptr || list->count > 0) return;
  list->name = outpv::textcell(model, "WgtVar");
  list->title = outpv::textcell(model, "");
  auto add = [&](uint32_t number, const ZvSymbol* sym) {
    const char* name = symname(sym);
    const int64_t n = ombstrlen(name);
    outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, number), kOutEntryText,
                    outpv::textcell(model, name, n), static_cast<uint64_t>(n), nullptr, 0, 1);
  };
  // The option's variable takes the main label and an assigned _WEIGHT_ follows under the second
  // label. With no option variable, _WEIGHT_ takes the main label itself.
  if (weightvar != nullptr) {
    add(kMsgWeightVar, weightvar);
    if (assigned) add(kMsgWeightAlso, weight);
  } else {
    add(kMsgWeightVar, weight);
  }
}

void lagitem(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  // A lag length of 0 is left out unless tracing is on, in which case the item shows 0.
  if (run->lagcount == 0 && run->trace == 0) return;
  OutItemList* list = outnewitem(model, u"LagLength", -1, nullptr, 1, sizeof(OutItemEntry));
  if (list == nullptr || list->count > 0) return;
  list->name = outpv::textcell(model, "LagLength");
  list->title = outpv::textcell(model, "");
  list->title2 = outpv::msgtext8(model, outpv::kLabelCap, kMsgLagTitle);
  outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, run->laglabel != 0 ? kMsgLagAlt : kMsgLag),
                  kOutEntryInt, outpv::intcell(model, run->lagcount), 4, "%d", 4, 1);
}

// ---- step 11: EstSummaryStats or EstSummaryMiss ---------------------------------
void summaryitem(OmbThreadCtx* ctx, const char* second, const FitOutInfo* info) {
  OmbModel* model = ctx->model;
  // This flag picks both the item's name and the set of entries: adjusted counts per equation
  // here, or used and missing observations with the objective in the other case.
  const bool pereq = model->runopts->pereqmissing != 0;
  const char16_t* name = pereq ? u"EstSummaryMiss" : u"EstSummaryStats";
  OutItemList* list = outnewitem(model, name, static_cast<int32_t>(ombctxgroupno(ctx)), second, kSummaryRoom,
                                 sizeof(OutItemEntry));
  if (list == nullptr || list->count > 0) return;
  list->name = ombnarrow(model, name, ombwcslen(name));
  list->title = outpv::textcell(model, "");
  list->title2 = outpv::msgtext8(model, outpv::kLabelCap, kMsgSummaryTitle);
  const FitThreadAcc* acc = ctx->accs;
  const double miss = outpv::missing();
  // Without an accumulator the count is 0 and the objective is missing, so the item keeps its
  // entries instead of being dropped.
  const int64_t used = acc != nullptr ? acc->used : 0;
  const double objective = acc != nullptr ? acc->objective : miss;
  auto label = [&](uint32_t number) { return outpv::msgtext8(model, outpv::kLabelCap, number); };
  auto dbl = [&](uint32_t number, double v, const char* format, int32_t position) {
    outpv::addentry(list, label(number), kOutEntryDouble, outpv::dblcell(model, v), 8, format, 0, position);
  };
  auto integer = [&](uint32_t number, int64_t v) {
    // The counts are 64-bit but the cell holds 32 bits. A count of 3,000,000,000 is shown as
    // 2147483647 and does not wrap to a negative number.
    const auto narrowed = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    outpv::addentry(list, label(number), kOutEntryInt, outpv::intcell(model, narrowed), 4, "%d", 11, 1);
  };

  if (pereq) {
    // Without an engine record the count is missing, and the product below is missing as well.
    const double count = info != nullptr ? info->nusedadj : miss;
    dbl(kMsgMeanUsed, count, "BEST8.", 1);
    // The product is shown only when it cannot overflow.
    const bool fits = count > 0.0 && !ombismissing(objective) && DBL_MAX / count > objective;
    // With a count of 100 and an objective of 0.25 this shows 25. A count that is not positive, a
    // missing objective or a product beyond DBL_MAX shows as missing.
    dbl(kMsgMeanUsedObj, fits ? count * objective : miss, "BEST8.", 1);
  } else {
    integer(kMsgUsed, used);
    integer(kMsgMissing, acc != nullptr ? acc->missing : 0);
    // The method decides what stands for the fit: likelihood methods show one negative
    // log-likelihood, while the rest show the objective and its product with the number of
    // observations.
    if (ctx->methodcode == kFitCodeFiml || ctx->methodcode == kFitCodeLik) {
      // The likelihood word holds the negative log-likelihood (the optimizer's objective).
      dbl(kMsgNegLogLik, acc != nullptr ? acc->loglik : miss, "BEST8.", 2);
    } else if (ctx->methodcode == kFitCodeRfx) {
      // A random-effects fit minimizes the whole negative marginal
      // log-likelihood, no mean over the observations: it is shown under its
      // own name, as the convergence criteria show it, and not as an
      // "Objective" that N would multiply once more.
      dbl(kMsgNegLogLik, info != nullptr ? outpv::negate(info->rfxloglik) : miss, "BEST8.", 2);
    } else {
      dbl(kMsgObjective, objective, "BEST6.", 2);
      const double n = static_cast<double>(used);
      // The same overflow guard as in the branch above. With no used observation the product is
      // shown as missing and not as 0.
      const bool fits = used >= 1 && !ombismissing(objective) && DBL_MAX / n > objective;
      dbl(kMsgObjTimesN, fits ? objective * n : miss, "BEST6.", 2);
    }
  }
  // This entry appears only when the engine's total differs from the accumulator's count; when
  // they agree it would repeat the number already shown.
  if (info != nullptr && static_cast<double>(used) != info->usedtotal) {
    dbl(kMsgUsedTotal, info->usedtotal, "BEST8.", 1);
  }
}

// The labels a TEST statement gives its restrictions, those not empty
// joined by ", ", cut to the room of the Label slot.
void joinlabels(const OutTestStmt& rec, char* out, size_t room) {
  // The buffer must have room + 1 bytes. Clearing them all first keeps the text terminated
  // whatever its length, and leaves an empty string when there are no labels.
  std::memset(out, 0, room + 1);
  if (rec.labels == nullptr || rec.labelbytes < 1) return;
  std::string text;
  for (int32_t i = 0; i < rec.nrestrict; ++i) {
    // The labels sit in fields of equal width: with labelbytes 32 the third one starts at byte 64.
    // A label that fills its field need not have a terminator, hence strnlen with the field width
    // as the limit.
    const char* label = rec.labels + static_cast<size_t>(i) * static_cast<size_t>(rec.labelbytes);
    const size_t n = strnlen(label, static_cast<size_t>(rec.labelbytes));
    if (n == 0) continue;
    // The separator depends on the text so far and not on the index, so the labels "a", "" and "b"
    // give "a, b" without a doubled comma.
    if (!text.empty()) text += ", ";
    text.append(label, n);
  }
  std::memcpy(out, text.data(), std::min(text.size(), room));
}

// ---- step 12: TestResults -------------------------------------------------------
void testresults(OmbThreadCtx* ctx, const char* label, const FitOutInfo* info) {
  // The cells are locals registered with the table, as in outheterotest, and outtablerow is called
  // once for each requested kind of each statement. A wrong result is turned into a missing value
  // in the locals; the engine's record is not changed.
  OmbModel* model = ctx->model;
  ZvTable* table = outcreatetable(model, u"TestResults", nullptr, label, static_cast<int32_t>(ombctxgroupno(ctx)),
                                  nullptr);
  char test[kTestNameBytes + 1];
  char16_t type[kTestTypeChars + 1];
  double statistic = 0, prob = 0;
  char testlabel[kTestLabelBytes + 1];
  outaddcolumn(model, table, kMsgTest, "Test", kOutText8, test, kTestNameBytes);
  outaddcolumn(model, table, kMsgTestType, "Type", kOutText16, type, 2 * kTestTypeChars);
  outaddcolumn(model, table, kMsgStatistic, "Statistic", kOutDouble, &statistic, 8);
  outaddcolumn(model, table, kMsgProbChi, "ProbChiSq", kOutDouble, &prob, 8);
  outaddcolumn(model, table, kMsgTestLabel, "Label", kOutText8, testlabel, kTestLabelBytes);
  // Comes after the columns are declared, so with no results the table exists but has no rows.
  if (info == nullptr || info->tests == nullptr) return;

  // The position in this array is also the index into the record's stat, prob and df and into
  // typetext: 0 is Wald, 1 is LR and 2 is LM. A change of order here must be made in all of them.
  const uint8_t kinds[3] = {kFstTestWald, kFstTestLR, kFstTestLM};
  const uint32_t typetext[3] = {kMsgWald, kMsgLR, kMsgLM};
  const double miss = outpv::missing();
  ZvMessages* msgs = model->msgs;
  for (int32_t r = 0; r < info->ntests; ++r) {
    const OutTestStmt& rec = info->tests[r];
    // The length is held to what the string really contains, so the messages below, which take the
    // length and the text, do not read past its terminator.
    const int32_t namelen = static_cast<int32_t>(std::clamp<int64_t>(rec.namelen, 0, ombstrlen(rec.name)));
    std::memset(test, 0, sizeof test);
    outpv::copytext(test, kTestNameBytes, rec.name, namelen);
    joinlabels(rec, testlabel, kTestLabelBytes);
    for (int k = 0; k < 3; ++k) {
      if ((rec.kinds & kinds[k]) == 0) continue;
      statistic = rec.stat[k];
      prob = rec.prob[k];
      // ---- checks before the row
      if (k == 0) {
        if (ombismissing(statistic)) ombmsg(msgs, kZvLevelWarning, kMsgWaldMissing, namelen, rec.name);
        // Fewer degrees of freedom than restrictions: the rank of their
        // derivatives falls short, some restriction follows from the others.
        if (rec.nrestrict > rec.df[0]) {
          // With 3 restrictions and 2 degrees of freedom the message names both numbers, and the
          // row then shows neither a statistic nor a probability.
          ombmsg(msgs, kZvLevelWarning, kMsgDependentRestrictions, namelen, rec.name, rec.nrestrict,
                 static_cast<int32_t>(rec.df[0]));
          statistic = prob = miss;
        }
      } else if (k == 1) {
        // The missing test comes first, so the comparison with the failure mark is made on
        // ordinary numbers only.
        if (!ombismissing(statistic) && statistic == kFailedStatistic) {
          ombmsg(msgs, kZvLevelWarning, kMsgLRFailed, namelen, rec.name);
          statistic = miss;
        }
      } else {
        // A failed refit is the reason the statistic is missing: its degrees
        // of freedom say nothing of the restrictions.
        const bool refitfailed = !ombismissing(statistic) && statistic == kFailedStatistic;
        if (refitfailed) {
          ombmsg(msgs, kZvLevelWarning, kMsgLMFailed, namelen, rec.name);
          // Setting the statistic to missing here makes the next check true as well, so a failed
          // refit gives two warnings: the failure, then the missing statistic.
          statistic = miss;
        }
        if (ombismissing(statistic)) ombmsg(msgs, kZvLevelWarning, kMsgLMMissing, namelen, rec.name);
        // The LM form of the rank check uses its own degrees of freedom, df[2], and is passed over
        // after a failed refit.
        if (!refitfailed && rec.nrestrict > rec.df[2]) {
          ombmsg(msgs, kZvLevelWarning, kMsgDependentRestrictions, namelen, rec.name, rec.nrestrict,
                 static_cast<int32_t>(rec.df[2]));
          statistic = prob = miss;
        }
      }
      // ---- the kind's text
      ombwfill(type, u' ', kTestTypeChars);
      type[kTestTypeChars] = 0;
      int64_t chars = 0;
      char16_t text[64] = {};
      // A failed lookup leaves the type cell blank, and the row is still written with its numbers.
      if (ombmsgtextloc(outfr::locale(model), typetext[k], text, 63, &chars) != kZvOk) chars = 0;
      std::memcpy(type, text, 2 * static_cast<size_t>(std::clamp<int64_t>(chars, 0, kTestTypeChars)));
      outtablerow(table);
      // the name and the labels show in the record's first row only
      std::memset(test, 0, sizeof test);
      // The clearing follows the first row written, whichever kind that is: a statement that asks
      // only for LR and LM shows its name and labels in the LR row.
      std::memset(testlabel, 0, sizeof testlabel);
    }
  }
}

// Rows of the current parameter list in the printed row layout.
std::vector<FstEstRow> parmrows(const FitProblem* problem, int32_t count, const double* fsrsq) {
  // The caller must keep count within the problem's parameter records, since they are read without
  // a check; outestimate holds it to nparms.
  std::vector<FstEstRow> rows(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; ++k) {
    FitParmRec& rec = problem->parmrecs[k];
    FstEstRow& row = rows[static_cast<size_t>(k)];
    // This is an address inside the problem's own record, not a copy, so the records must stay in
    // place while the rows are in use. The estimate shown is the record's start field.
    row.valueaddr = &rec.start;
    row.estimate = rec.start;
    row.stderr_ = rec.stderr_;
    row.tvalue = rec.tvalue;
    row.df = rec.df;
    // The array fsrsq is read only for the first nparms rows; a row beyond them, or a null array,
    // gets a missing value.
    row.fsrsq = fsrsq != nullptr && k < problem->nparms ? fsrsq[k] : outpv::missing();
    row.flag = 1;
  }
  return rows;
}

}  // namespace

// Turns a packed covariance into a correlation in place. Row n, just past the matrix, serves as
// scratch space for the standard deviations, so the array must have room for (n+1)(n+2)/2 values.
// The packed values 4, 2, 9 have deviations 2 and 3 and become 1, 0.333, 1.
void outcorrelate(double* packed, int32_t n) {
  if (packed == nullptr || n <= 0) return;
  const double miss = outpv::missing();
  for (int32_t i = 0; i < n; ++i) {
    const double aii = packed[outpv::packidx(i, i)];
    // A diagonal slightly below zero counts as zero so that the square root stays a number, and a
    // missing diagonal is passed on as missing. The value must be read before the inner loop,
    // which overwrites this diagonal at j = i.
    const double si = ombismissing(aii) ? aii : std::sqrt(std::max(0.0, aii));
    packed[outpv::packidx(n, i)] = si;
    for (int32_t j = 0; j <= i; ++j) {
      // Since j does not exceed i, this deviation has been stored already, in an earlier pass or
      // just above for j = i.
      const double sj = packed[outpv::packidx(n, j)];
      double& a = packed[outpv::packidx(i, j)];
      // One missing variance makes its whole row and column missing, the diagonal included.
      if (ombismissing(si) || ombismissing(sj)) {
        a = miss;
      } else if (si > 0.0 && sj > 0.0) {
        a = a / (sj * si);
      } else {
        // A zero variance gives 0 for the whole row and column, so the diagonal is 0 here and not
        // 1.
        a = 0.0;
      }
    }
  }
}

// Builds an item around a private copy of a packed matrix. A null matrix or a size below 1 returns
// null without creating an item, so callers can pass results that may be absent.
OutItemList* outmatrixitem(OmbThreadCtx* ctx, const char16_t* name, const char* label, uint32_t title,
                           const double* packed, int32_t n, char* const* names, bool corr) {
  if (ctx == nullptr || ctx->model == nullptr || packed == nullptr || n <= 0) return nullptr;
  OmbModel* model = ctx->model;
  OutItemList* list = outnewitem(model, name, static_cast<int32_t>(ombctxgroupno(ctx)), label, 0, 0);
  // An item that already has entries keeps them; the new matrix is dropped and null is returned.
  if (list == nullptr || list->entries != nullptr) return nullptr;
  auto* matrix = static_cast<OutItemMatrix*>(outfr::alloc(model, sizeof(OutItemMatrix)));
  // Room for one row more than the matrix has, which outcorrelate needs for its scratch values.
  // For n = 3 that is 10 doubles, of which the copy below fills 6.
  const uint64_t room = static_cast<uint64_t>(n + 1) * static_cast<uint64_t>(n + 2) / 2;
  auto* copy = static_cast<double*>(outfr::alloc(model, room * sizeof(double)));
  if (matrix == nullptr || copy == nullptr) return nullptr;
  std::memcpy(copy, packed, sizeof(double) * static_cast<size_t>(n) * static_cast<size_t>(n + 1) / 2);
  // The conversion works on the copy. That matters because outestimate passes the same source for
  // the covariance and the correlation item.
  if (corr) outcorrelate(copy, n);
  matrix->packed = copy;
  matrix->n = n;
  // Only the pointer is kept, so the array of names must live as long as the item does.
  matrix->names = names;
  matrix->kind = kOutMatrixKind;
  list->name = outpv::msgtext8(model, outpv::kLabelCap, title);
  list->entries = matrix;
  list->count = 1;
  // The single entry is the matrix record itself, so count and capacity are 1 whatever the size of
  // the matrix.
  list->capacity = 1;
  return list;
}

// Runs the steps in a fixed order between one lock and one unlock. Steps 10 and 12 compute as well
// as print, so the engine's record is fetched again after each of them. A missing record or
// missing options drop the items that depend on them, and the other steps still run.
void outestimate(OmbThreadCtx* ctx, const char* label) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->model->runopts == nullptr) return;
  OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;
  const int64_t group = ombctxgroupno(ctx);
  const char* second = outpv::textcell(model, label != nullptr ? label : "");
  const FitOutInfo* info = fstoutinfo(ctx);
  const FitProblem* problem = outcurproblem(ctx);
  // Zero when there are no parameter records, which turns off the parameter table and the matrix
  // items sized by it.
  const int32_t nparms = problem != nullptr && problem->parmrecs != nullptr ? problem->nparms : 0;
  // The matrices' row names come from the parameter symbols: a stage with a
  // variance equation appends its variance parameters to the list, beyond the
  // names that the problem was set up with.  The items keep the array until
  // they are rendered: it lives in the pool.
  char** names = nullptr;
  // The symbol list must cover nparms names before it is used. If it is shorter, or the pool gives
  // no memory, the names set up with the problem serve instead.
  if (nparms > 0 && problem->parms.items != nullptr && problem->parms.count >= uint32_t(nparms))
    names = static_cast<char**>(
        ombpoolalloc(static_cast<ZvPool*>(ctx->pool), uint64_t(nparms) * sizeof(char*), model));
  if (names != nullptr)
    for (int32_t j = 0; j < nparms; ++j) names[j] = problem->parms.items[j]->name;
  char* const* parmnames = names != nullptr ? names : problem != nullptr ? problem->parmnames : nullptr;

  // ---- 1, 2, 3: the lock; run-level items and the label list with the first stage
  outpv::lock(model);
  // Both conditions are needed: group 0 alone would repeat the run-level items for later stages of
  // that group. The count is read here before outstagelabel is called below.
  if (group == 0 && model->labelcount == 0) {
    if (info != nullptr) equationsitem(ctx, *info);
    weightitem(ctx);
    lagitem(ctx);
  }
  if (group == 0) outstagelabel(ctx, second);

  // ---- 4 to 7: Hessian, MinSummary, convergence, ResidSummary
  if (mo != nullptr && mo->outflags[0] != 0 && info != nullptr) {
    outmatrixitem(ctx, u"Hessian", second, kMsgHessian, info->hessian, nparms, parmnames, false);
  }
  outminsummary(ctx, second);
  // Two optimizers have a convergence item of their own form; with another one, or with no method
  // options, this step shows nothing.
  if (mo != nullptr && mo->optimizer == kOptBuiltin) {
    outconvcrit(ctx, second);
  } else if (mo != nullptr && mo->optimizer == kOptVexo) {
    OutItemList* list = outnewitem(model, u"VEXOConvCrit", static_cast<int32_t>(group), second, 0, 0);
    if (list != nullptr && list->entries == nullptr) {
      list->name = outpv::textcell(model, "VEXOConvCrit");
      // Without an optimizer the routine is called with a null record.
      list->entries = optvexoconvcrit(ctx->opt != nullptr ? ctx->opt->record : nullptr);
    }
  }
  outresidsummary(ctx, second);

  // ---- 8: ParameterEstimates, with the engine's appended rows when they apply
  if (problem != nullptr && nparms > 0) {
    // A positive rowsshown limits the table, but not beyond the records that exist; otherwise the
    // table has one row for each parameter.
    int32_t count = info != nullptr && info->rowsshown > 0 ? std::min(info->rowsshown, nparms) : nparms;
    if (info != nullptr && info->appended.on != 0 && ctx->gmm == 0 && ctx->methodcode != kFitCodeFiml &&
        info->appended.excluded == 0 && info->externalopt == 0) {
      // With 10 parameters, 7 rows shown and 2 appended, the table has 9 rows. The cap at nparms
      // keeps parmrows inside the record array.
      count = std::min(nparms, count + info->appended.count);
    }
    const std::vector<FstEstRow> rows = parmrows(problem, count, info != nullptr ? info->fsrsq : nullptr);
    outparmest(ctx, &problem->parms, rows.data(), ctx->accs != nullptr ? ctx->accs->status : nullptr, count, 0,
               second, nullptr);
  }

  // ---- 9: residual and estimate covariance items
  if (mo != nullptr && info != nullptr) {
    const int32_t neq = info->neqinfo;
    // Both residual items start from the same matrix ctx->s and differ only in the last argument,
    // which asks for the correlation. These are sized by the equations, the CovB and CorrB items
    // below by the parameters.
    if (mo->outflags[3] != 0) outmatrixitem(ctx, u"CovResiduals", second, kMsgCovResid, ctx->s, neq, info->eqnames, false);
    if (mo->outflags[4] != 0) outmatrixitem(ctx, u"CorrResiduals", second, kMsgCorrResid, ctx->s, neq, info->eqnames, true);
    // The covariance of the estimates: the engine's, else the first accumulator's.
    const double* covb = info->covb != nullptr ? info->covb : (ctx->accs != nullptr ? ctx->accs->pmat : nullptr);
    if (mo->outflags[1] != 0) outmatrixitem(ctx, u"CovB", second, kMsgCovB, covb, nparms, parmnames, false);
    // If neither source has a covariance, covb is null and outmatrixitem leaves the item out.
    if (mo->outflags[2] != 0) outmatrixitem(ctx, u"CorrB", second, kMsgCorrB, covb, nparms, parmnames, true);
  }

  // ---- 10: ESTIMATE statements, each with its table and optional matrix items
  fstestimatestmt(ctx);
  // The record is fetched again because the estimates are read after fstestimatestmt has run; the
  // pointer from the start of the function is not relied on here.
  info = fstoutinfo(ctx);
  if (info != nullptr && info->estimates != nullptr) {
    // One counter runs over both kinds and all statements. If the first statement asks for both
    // matrices and the second for a covariance, the names are CovB0, CorrB1 and CovB2.
    int32_t itemnumber = 0;
    for (int32_t k = 0; k < info->nestimates; ++k) {
      const OutEstStmt& est = info->estimates[k];
      // The statement's number is passed plus one, since 0 is what the stage's own parameter table
      // passes in the same place.
      outparmest(ctx, est.exprs, est.rows, ctx->accs != nullptr ? ctx->accs->status : nullptr, est.count, est.number + 1,
                 second, est.labels);
      char** names = nullptr;
      if ((est.wantcov != 0 || est.wantcorr != 0) && est.exprs != nullptr && est.count > 0) {
        // The array comes from the model's allocator and not from the stack, because the matrix
        // item keeps the pointer. If the allocation fails, the loop below does not run and the
        // item gets no names.
        names = static_cast<char**>(outfr::alloc(model, sizeof(char*) * static_cast<uint64_t>(est.count)));
        for (int32_t j = 0; names != nullptr && j < est.count; ++j) {
          ZvSymbol* sym = est.exprs->items != nullptr && static_cast<uint32_t>(j) < est.exprs->count
                              ? est.exprs->items[j]
                              : nullptr;
          names[j] = sym != nullptr ? sym->name : nullptr;
        }
      }
      const bool wants[2] = {est.wantcov != 0, est.wantcorr != 0};
      const char16_t* formats[2] = {u"CovB%d", u"CorrB%d"};
      const uint32_t titles[2] = {kMsgCovEst, kMsgCorrEst};
      for (int kind = 0; kind < 2; ++kind) {
        if (!wants[kind]) continue;
        char16_t name[32];
        int64_t chars = 0;
        if (ombformatloc(outfr::locale(model), formats[kind], 0, name, 31, &chars, itemnumber) != kZvOk) chars = 0;
        name[std::clamp<int64_t>(chars, 0, 31)] = 0;
        // The formatted name is local to this pass of the loop, so the item gets an allocated
        // copy; the extra character carries the terminator.
        auto* key = static_cast<char16_t*>(outfr::alloc(model, 2 * static_cast<uint64_t>(chars + 1)));
        if (key != nullptr) {
          std::memcpy(key, name, 2 * static_cast<size_t>(chars + 1));
          outmatrixitem(ctx, key, second, titles[kind], est.cov, est.count, names, kind == 1);
        }
        // The number moves on for each requested matrix, even if its item could not be made, so a
        // failure does not shift the names that follow.
        ++itemnumber;
      }
    }
  }

  // ---- 11: the estimation summary
  summaryitem(ctx, second, info);

  // ---- 12: TEST statements
  fstteststmts(ctx, 1);
  // The table is made only if the run has a TEST statement, and from a record fetched after
  // fstteststmts has run, so that it holds the results.
  if (run->testhead != nullptr) testresults(ctx, second, fstoutinfo(ctx));

  // ---- 13: confidence intervals, Wald (first list) and profile likelihood
  // (second), whichever the options ask for
  if (mo != nullptr && (mo->intervalflags[1] != 0 || mo->intervalflags[2] != 0)) {
    FstCiList* first = nullptr;
    FstCiList* other = nullptr;
    // One call fills both lists, and a list left null is not shown.
    fstprofileci(ctx, &first, &other);
    if (first != nullptr) outconfint(ctx, second, 1, first, kMsgCiFirst);
    // The intervals are numbered by what is shown: the second list gets number 2 after a first
    // one, but number 1 when it stands alone.
    if (other != nullptr) outconfint(ctx, second, first != nullptr ? 2 : 1, other, kMsgCiSecond);
  }

  // ---- 14, 15: the residual tests; the lock
  fstresidtests(ctx, second);
  // Nothing between the lock and this line returns early. A return added in between would have to
  // release the lock itself.
  outpv::unlock(model);
}

}  // namespace omb
