// ResidSummary: the per-equation fit summary printed after each stage.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "out/outpriv.h"

namespace omb {
namespace {

// Turns the sums gathered for each equation into printed fit statistics. outresidsummary fetches
// the stage's equation records, has outresidsummaryeqs write the summary, and then adds the table
// of higher Durbin-Watson orders if more than one was asked for. outresidsummaryeqs can also be
// called directly with a caller's own records. In both tables the columns are bound to local
// variables, so each variable must hold its final value before outtablerow is called.
constexpr int32_t kEquationBytes = 41;
constexpr int32_t kLabelBytes = 259;
constexpr double kResidTolerance = 1e-14;
constexpr double kSecondRowRel = 1.110223024625157e-12;  // relative gap that shows the second sum
constexpr double kSecondRowGuard = 1e-8;
constexpr uint32_t kRandomEffects = 5;

// MS from a sum of squares when the degrees of freedom allow it.
double meansquare(const OmbThreadCtx* ctx, double ss, double errordf, double n, double modeldf, double wsum) {
  // Written as a negated test so that a NaN also gives a missing mean square.
  if (!(errordf >= 1.0)) return outpv::missing();
  const double d = ombvardef(ctx->vardef, n, modeldf, wsum);
  return d > outpv::kTiny ? ss / d : outpv::missing();
}

// Passes a missing mean square through, so the RMSE is missing as well.
double rootms(double ms) { return ombismissing(ms) ? ms : std::sqrt(ms); }

constexpr uint32_t kMsgLag = 0x863fcb1fu;

// DW=n with n above 1: the generalized Durbin-Watson statistics of every
// order l from 1 to n, sum over t of (u_t - u_(t-l))^2 over sum of u_t^2 (u
// the scaled residuals), a row per equation and order.  The Residual Summary
// shows the first order only.
void durbinorders(OmbThreadCtx* ctx, const char* qualifier, const OutEqInfo* eqs, int32_t neq) {
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  // The requested order is capped by eqveclen. Without method options it is 0, and no table is
  // made.
  const int32_t orders = mo != nullptr ? std::min(mo->dwrequest, mo->eqveclen) : 0;
  if (orders < 2 || eqs == nullptr) return;
  ZvTable* table = outcreatetable(model, u"DurbinWatson", u"Durbin-Watson Statistics", qualifier,
                                  static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  char equation[kEquationBytes + 1];
  double lag = 0, durbin = 0;
  outaddcolumn(model, table, kOutMsgRsEquation, "Equation", kOutText8, equation, kEquationBytes);
  outaddcolumn(model, table, kMsgLag, "Lag", kOutDouble, &lag, 8);
  outaddcolumn(model, table, kOutMsgRsDurbin, "Durbin", kOutDouble, &durbin, 8);
  for (int32_t i = 0; i < neq; ++i) {
    const OutEqInfo& eq = eqs[i];
    for (int32_t l = 1; l <= orders; ++l) {
      // Order l sits at index l - 1. With dwnum {8, 6} and dwden 4, lag 1 shows 2.0 and lag 2
      // shows 1.5.
      const double num = eq.dwnum != nullptr ? eq.dwnum[l - 1] : 0.0;
      durbin = num > 0.0 && eq.dwden > 0.0 ? num / eq.dwden : outpv::missing();
      lag = l;
      // copytext neither pads nor terminates, so the cell is blanked and closed first.
      std::memset(equation, ' ', kEquationBytes);
      equation[kEquationBytes] = 0;
      outpv::copytext(equation, kEquationBytes, eq.name);
      outtablerow(table);
    }
  }
}

}  // namespace

void outresidsummary(OmbThreadCtx* ctx, const char* qualifier) {
  if (ctx == nullptr || ctx->methodcode == kRandomEffects) return;
  const FitOutInfo* info = fstoutinfo(ctx);
  if (info == nullptr) return;
  outresidsummaryeqs(ctx, qualifier, info->eqinfo, info->neqinfo, info->eqlabels);
  durbinorders(ctx, qualifier, info->eqinfo, info->neqinfo);
}

void outresidsummaryeqs(OmbThreadCtx* ctx, const char* qualifier, OutEqInfo* eqs, int32_t neq, uint8_t eqlabels) {
  if (ctx == nullptr || ctx->model == nullptr || ctx->methodcode == kRandomEffects) return;
  OmbModel* model = ctx->model;
  const OmbRunOptions* run = model->runopts;
  const OmbMethodOptions* mo = model->methodopts;

  // ---- table and columns
  ZvTable* table = outcreatetable(model, u"ResidSummary", nullptr, qualifier,
                                  static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  // Sums below the tolerance print as 0: the smaller of 1e-14 and the run's
  // tolerance, so a run tolerance of 0 (or below) shows every sum as computed.
  const double tol = std::min(kResidTolerance, run != nullptr ? run->residtol : kResidTolerance);
  char equation[kEquationBytes + 1];
  char label[kLabelBytes + 1];
  double modeldf = 0, errordf = 0, ss = 0, ms = 0, rmse = 0, rsq = 0, adjrsq = 0, durbin = 0;
  outaddcolumn(model, table, kOutMsgRsEquation, "Equation", kOutText8, equation, kEquationBytes);
  outaddcolumn(model, table, kOutMsgRsModelDF, "ModelDF", kOutDouble, &modeldf, 8);
  outaddcolumn(model, table, kOutMsgRsErrorDF, "ErrorDF", kOutDouble, &errordf, 8);
  outaddcolumn(model, table, kOutMsgRsSS, "SS", kOutDouble, &ss, 8);
  outaddcolumn(model, table, kOutMsgRsMS, "MS", kOutDouble, &ms, 8);
  outaddcolumn(model, table, kOutMsgRsRMSE, "RMSE", kOutDouble, &rmse, 8);
  outaddcolumn(model, table, kOutMsgRsRSquare, "RSquare", kOutDouble, &rsq, 8);
  outaddcolumn(model, table, kOutMsgRsAdjRSq, "AdjRSq", kOutDouble, &adjrsq, 8);
  // Any non-zero request adds this column, while the separate table by order needs at least 2.
  if (mo != nullptr && mo->dwrequest != 0) outaddcolumn(model, table, kOutMsgRsDurbin, "Durbin", kOutDouble, &durbin, 8);
  if (eqlabels != 0) outaddcolumn(model, table, kOutMsgLabel, "Label", kOutText8, label, kLabelBytes);

  const FitThreadAcc* acc = ctx->accs;
  const double used = acc != nullptr ? static_cast<double>(acc->used) : 0.0;
  const bool pereq = run != nullptr && run->pereqmissing != 0 && acc != nullptr && acc->eqcounts != nullptr;
  const double special = outpv::special('_');

  for (int32_t i = 0; i < neq && eqs != nullptr; ++i) {
    OutEqInfo& eq = eqs[i];
    // With missing values handled per equation, the equation's own count is taken off the total:
    // 100 used and 7 in eqcounts leave n = 93.
    const double n = pereq ? used - acc->eqcounts[i] : used;

    // ---- first row
    ms = rsq = adjrsq = outpv::missing();
    // The second row is considered just for equations with an actual value, so the flag starts out
    // false.
    bool second = false;
    double edf;
    if (eq.hasactual == 0) {
      ss = eq.sse2;
      edf = n - eq.modeldf;
    } else {
      ss = eq.sse1;
      // The gap is relative to both sums. Sums of 10 and 10.5 give about 0.024, far above the
      // limit, so a second row follows. The guard keeps two zero sums from dividing 0 by 0.
      second = std::fabs(eq.sse1 - eq.sse2) / (eq.sse2 + kSecondRowGuard + eq.sse1) > kSecondRowRel;
      // Here the error degrees of freedom come from the equation's own count, not from n.
      edf = eq.count - eq.modeldf;
    }
    ms = meansquare(ctx, ss, edf, n, eq.modeldf, eq.wsum);
    rmse = rootms(ms);
    if (eq.hasactual != 0 && edf >= 1.0 && eq.wsum > outpv::kTiny) {
      const double mean = eq.wactual / eq.wsum;
      // From here on the record's wactual holds the weighted mean, no longer the sum, which
      // matters to code that reads the record later.
      eq.wactual = mean;
      // Uses the centred sum when the record has one, otherwise derives it. Actuals 1, 2, 3 with
      // unit weights give 14 - 3 * 2 * 2 = 2.
      const double total = eq.centred != 0 ? eq.wcentred : eq.wactual2 - eq.wsum * mean * mean;
      if (total > outpv::kTiny) {
        rsq = 1.0 - ss / total;
        // Continuing with total 2, ss 0.5, count 3 and modeldf 2: edf is 1, R-square 0.75 and the
        // adjusted value 1 - 2 * 0.25 / 1 = 0.5.
        adjrsq = 1.0 - (eq.count - 1.0) * (1.0 - rsq) / edf;
      }
    }
    // Rounding to 0 comes after R-square and the root, so both use the unrounded sums. Each value
    // is tested by itself: an MS of 1e-20 prints as 0 while its RMSE of 1e-10 stays.
    if (!ombismissing(rmse) && rmse < tol) rmse = 0.0;
    if (!ombismissing(ss) && ss < tol) ss = 0.0;
    if (!ombismissing(ms) && ms < tol) ms = 0.0;
    const double dw = eq.dwnum != nullptr && *eq.dwnum > 0.0 && eq.dwden > 0.0 ? *eq.dwnum / eq.dwden
                                                                               : outpv::missing();
    // When a second row follows, the special missing value takes the statistic's place.
    durbin = second ? special : dw;
    std::memset(equation, ' ', kEquationBytes);
    equation[kEquationBytes] = 0;
    outpv::copytext(equation, kEquationBytes, eq.name);
    modeldf = eq.modeldf;
    // An equation with more parameters than observations shows 0, not a negative number.
    errordf = std::max(edf, 0.0);
    if (eq.hasactual == 0) rsq = adjrsq = special;
    std::memset(label, 0, sizeof label);
    outtablerow(table);

    // ---- second row: the second sum of squared errors
    if (!second) continue;
    // This row shows sse2 under the equation's second name, with its mean square based on n rather
    // than on eq.count.
    ss = eq.sse2;
    ms = meansquare(ctx, ss, n - eq.modeldf, n, eq.modeldf, eq.wsum);
    rmse = rootms(ms);
    // Columns that do not apply to the second sum get the special missing value, so nothing
    // carries over from the first row.
    modeldf = rsq = adjrsq = special;
    durbin = special;
    std::memset(equation, ' ', kEquationBytes);
    outpv::copytext(equation, kEquationBytes, eq.name2);
    outtablerow(table);
  }
}

}  // namespace omb
