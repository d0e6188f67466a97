// HeteroTest and NormalityTest: the tables of the residual tests of a stage,
// from the results the tests left in the thread context.
#include <algorithm>
#include <cstring>
#include <string>

#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "out/outpriv.h"
#include "prb/prb.h"

namespace omb {

namespace {

constexpr uint32_t kMsgHeteroEquation = 0x863fca96u;
constexpr uint32_t kMsgHeteroTest = 0x863fcaaeu;
constexpr uint32_t kMsgHeteroStatistic = 0x863fcaafu;
constexpr uint32_t kMsgHeteroDf = 0x863fcab0u;
constexpr uint32_t kMsgHeteroProb = 0x863fcab1u;
constexpr uint32_t kMsgHeteroVariables = 0x863fcab2u;
constexpr uint32_t kMsgBreuschPagan = 0x863fca7du;
constexpr uint32_t kMsgWhite = 0x863fca7eu;
constexpr uint32_t kMsgAllProducts = 0x863fca81u;
constexpr uint32_t kMsgNormEquation = 0x863fca88u;
constexpr uint32_t kMsgNormTest = 0x863fcab3u;
constexpr uint32_t kMsgNormValue = 0x863fcab4u;
constexpr uint32_t kMsgNormProb = 0x863fcab5u;
constexpr uint32_t kMsgShapiroWilk = 0x863fca8bu;
constexpr uint32_t kMsgKolmogorov = 0x863fca8au;
constexpr uint32_t kMsgSystem = 0x863fca8fu;
constexpr uint32_t kMsgSkewness = 0x863fca8cu;
constexpr uint32_t kMsgKurtosis = 0x863fca8du;
constexpr uint32_t kMsgHenzeZirkler = 0x863fca8eu;
constexpr uint32_t kMsgNormConstant = 0x863fcfe5u;  // note, %.*hs: equation
constexpr uint32_t kMsgNormExact = 0x863fcf81u;     // note, %.*hs: equation

// Column widths; every slot has one more place for its terminator.
constexpr int32_t kEquationBytes = 40;
// Slot widths count characters, while outaddcolumn gets bytes, so a UTF-16 column is registered as
// twice its width: 15 characters here become 30 bytes.
constexpr int32_t kHeteroTestChars = 15;
constexpr int32_t kVariablesChars = 260;
constexpr int32_t kNormEquationChars = 39;
constexpr int32_t kNormTestChars = 19;
// Observations up to which the univariate test is Shapiro-Wilk's.
constexpr int32_t kShapiroWilkLimit = 2000;

// A UTF-16 slot of `chars` characters: blanks, then at most `chars`
// characters of the text, and the terminator after the slot.
void settext16(char16_t* slot, int32_t chars, const char16_t* text, int64_t n) {
  ombwfill(slot, u' ', chars);
  slot[chars] = 0;
  // The count is held to the slot, so 20 characters offered to a 15-character slot lose their last
  // 5, and a negative count copies nothing. A null text leaves the blanks, which is how the
  // callers clear a cell.
  if (text != nullptr) std::memcpy(slot, text, 2 * static_cast<size_t>(std::clamp<int64_t>(n, 0, chars)));
}
// Fetches a catalogue text in the model's locale into a buffer as wide as the widest slot, then
// lets settext16 cut it to the real one. A failed lookup leaves the cell blank and does not stop
// the table.
void setmsg16(OmbModel* model, char16_t* slot, int32_t chars, uint32_t number) {
  char16_t text[kVariablesChars + 1] = {};
  int64_t n = 0;
  if (ombmsgtextloc(outfr::locale(model), number, text, kVariablesChars, &n) != kZvOk) n = 0;
  settext16(slot, chars, text, n);
}
void setname16(char16_t* slot, int32_t chars, const char* name, int64_t n) {
  const std::vector<char16_t> wide = outpv::widen(name != nullptr ? name : "", name != nullptr ? n : 0);
  // The count is one less than the size of the widened vector, so its last element is not copied
  // into the slot. A null name becomes an empty text and gives a blank cell.
  settext16(slot, chars, wide.data(), static_cast<int64_t>(wide.size()) - 1);
}

// Chi-square upper tail of the statistic with df degrees of freedom.
double chiupper(double statistic, uint32_t df) {
  if (ombismissing(statistic)) return outpv::missing();
  double lower = 0.0, upper = 0.0, density = 0.0;
  // A chi-square tail with df degrees of freedom is the upper incomplete gamma ratio with shape
  // df/2 at statistic/2. For a statistic of 5.99 with 2 degrees of freedom the arguments are 2.995
  // and 1, and the tail is about 0.05. The division by 2.0 keeps odd degrees of freedom exact, so
  // 3 gives 1.5.
  if (prbincgamma(statistic / 2.0, df / 2.0, &lower, &upper, &density) != 0) return outpv::missing();
  return upper;
}

}  // namespace

// Registers the addresses of local variables as the column cells, so a row is made by setting
// those variables and calling outtablerow. The locals must therefore stay in scope until the last
// row is out. The perequation argument is the cycle length over the requests, and rows is the
// number of lines to write.
void outheterotest(OmbThreadCtx* ctx, int32_t rows, int32_t perequation, const char* qualifier) {
  if (ctx == nullptr || ctx->model == nullptr || perequation < 1) return;
  OmbModel* model = ctx->model;
  ZvTable* table =
      outcreatetable(model, u"HeteroTest", nullptr, qualifier, static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  char equation[kEquationBytes + 1];
  char16_t test[kHeteroTestChars + 1];
  char16_t variables[kVariablesChars + 1];
  double statistic = 0.0, prob = 0.0;
  int32_t df = 0;
  std::memset(equation, ' ', kEquationBytes);
  equation[kEquationBytes] = 0;
  settext16(test, kHeteroTestChars, nullptr, 0);
  settext16(variables, kVariablesChars, nullptr, 0);
  outaddcolumn(model, table, kMsgHeteroEquation, "Equation", kOutText8, equation, kEquationBytes);
  outaddcolumn(model, table, kMsgHeteroTest, "Test", kOutText16, test, 2 * kHeteroTestChars);
  outaddcolumn(model, table, kMsgHeteroStatistic, "Statistic", kOutDouble, &statistic, 8);
  outaddcolumn(model, table, kMsgHeteroDf, "DF", kOutInt32, &df, 4);
  outaddcolumn(model, table, kMsgHeteroProb, "ProbChiSq", kOutDouble, &prob, 8);
  outaddcolumn(model, table, kMsgHeteroVariables, "Variables", kOutText16, variables, 2 * kVariablesChars);

  // ---- the requests and their results, side by side
  std::vector<const FstHeteroReq*> specs;
  std::vector<FstHeteroSet*> sets;
  const auto* spec = static_cast<const FstHeteroReq*>(model->runopts->heterolist);
  // The two lists are matched by position only, and the walk ends with the shorter one. The
  // vectors specs and sets thus have equal length, and one index serves both.
  for (FstHeteroSpec* rec = ctx->tests; rec != nullptr && spec != nullptr; rec = rec->next, spec = spec->next) {
    specs.push_back(spec);
    sets.push_back(rec->sets);
  }
  // ---- rows by equation, then by request; a set of no tested equation (the
  // moment of a variance equation) has none
  size_t k = 0;
  // The index k cycles through the requests while row counts only lines written. With perequation
  // 2 the order is equation 1 under requests 0 and 1, then equation 2 under requests 0 and 1. A
  // skipped set still moves k on but uses up no row. The loop also ends when a request's chain
  // runs out.
  for (int32_t row = 0; row < rows; k = (k + 1) % static_cast<size_t>(perequation)) {
    if (k >= sets.size() || sets[k] == nullptr) break;
    FstHeteroSet* set = sets[k];
    // Each element of sets is a cursor into its request's chain. It moves on before the check
    // below, so a skipped set is not met again in the next cycle.
    sets[k] = set->next;
    if (set->tested < 0) continue;
    ++row;
    std::memset(equation, ' ', kEquationBytes);
    // The equation's name goes into the row of the first request only; the rows of the other
    // requests keep the blanks just set.
    if (k == 0 && set->eqsym != nullptr) {
      const char* name = set->eqsym->name;
      int64_t n = set->eqsym->namelen;
      // The prefix has 6 characters and is dropped only when something follows it: "RESID.Y" shows
      // as "Y", while a bare "RESID." stays whole.
      if (n > 6 && std::strncmp(name, "RESID.", 6) == 0) {
        name += 6;
        n -= 6;
      }
      outpv::copytext(equation, kEquationBytes, name, n);
    }
    // Any kind other than 'W' is labelled and listed as Breusch-Pagan.
    const bool white = specs[k]->kind == 'W';
    setmsg16(model, test, kHeteroTestChars, white ? kMsgWhite : kMsgBreuschPagan);
    statistic = set->statistic;
    df = static_cast<int32_t>(set->df);
    prob = chiupper(statistic, set->df);
    if (white) {
      setmsg16(model, variables, kVariablesChars, kMsgAllProducts);
    } else {
      std::string joined;
      for (uint32_t v = 0; v < set->vars.count; ++v) {
        if (v > 0) joined += ", ";
        joined.append(set->vars.items[v]->name, set->vars.items[v]->namelen);
      }
      // The joined names are cut to 259 bytes before they are widened, one less than the column
      // holds, so a long list may end in the middle of a name.
      setname16(variables, kVariablesChars, joined.c_str(),
                std::min<int64_t>(static_cast<int64_t>(joined.size()), kVariablesChars - 1));
    }
    outtablerow(table);
  }
}

// Writes work->p equation rows and then three system rows through the same four cells. Without a
// work record it returns before the table is created.
void outnormtest(OmbThreadCtx* ctx, const char* qualifier) {
  if (ctx == nullptr || ctx->model == nullptr) return;
  OmbModel* model = ctx->model;
  const auto* work = static_cast<const FstNormWork*>(ctx->normwork);
  if (work == nullptr) return;
  const FitProblem* problem = outcurproblem(ctx);
  ZvTable* table =
      outcreatetable(model, u"NormalityTest", nullptr, qualifier, static_cast<int32_t>(ombctxgroupno(ctx)), nullptr);
  char16_t equation[kNormEquationChars + 1];
  char16_t test[kNormTestChars + 1];
  double value = 0.0, prob = 0.0;
  settext16(equation, kNormEquationChars, nullptr, 0);
  settext16(test, kNormTestChars, nullptr, 0);
  outaddcolumn(model, table, kMsgNormEquation, "Equation", kOutText16, equation, 2 * kNormEquationChars);
  outaddcolumn(model, table, kMsgNormTest, "Test", kOutText16, test, 2 * kNormTestChars);
  outaddcolumn(model, table, kMsgNormValue, "Value", kOutDouble, &value, 8);
  outaddcolumn(model, table, kMsgNormProb, "Prob", kOutDouble, &prob, 8);

  // ---- one row per equation
  setmsg16(model, test, kNormTestChars, work->nobs <= kShapiroWilkLimit ? kMsgShapiroWilk : kMsgKolmogorov);
  // An equation whose residuals are zero to rounding has no test of its own,
  // and the system's tests, which standardize by the residuals' covariance,
  // are noise too.
  bool anyexact = false;
  for (int32_t j = 0; j < work->p; ++j) {
    // The equation's symbol comes from eqsyms when the problem has that array, else from the
    // residual functions. An index beyond the residual functions gives a null symbol, a blank name
    // and a note with an empty name.
    const ZvSymbol* eq = problem != nullptr && static_cast<uint32_t>(j) < problem->resfns.count
                             ? (problem->eqsyms != nullptr ? problem->eqsyms[j] : problem->resfns.items[j])
                             : nullptr;
    setname16(equation, kNormEquationChars, eq != nullptr ? eq->name : "", eq != nullptr ? eq->namelen : 0);
    value = work->stats != nullptr ? work->stats[j] : outpv::missing();
    prob = work->pvalues != nullptr ? work->pvalues[j] : outpv::missing();
    const bool exact = work->exacteq != nullptr && work->exacteq[j] != 0;
    // Collected before the branches below, so an exact equation counts for the system rows even
    // when its own statistic is already missing.
    anyexact = anyexact || exact;
    // This check comes before the one for exact residuals, so an equation that meets both gets one
    // note and not two. If there is no statistics array at all, the value is missing without a
    // note.
    if (work->stats != nullptr && ombismissing(value) && work->nobs > 0) {
      // A missing statistic beside observations: the equation's residuals are constant.
      ombmsg(model->msgs, kZvLevelNote, kMsgNormConstant, eq != nullptr ? static_cast<int32_t>(eq->namelen) : 0,
             eq != nullptr ? eq->name : "");
    } else if (exact) {
      // The row is still written, with its name and test but no numbers, so the table keeps one
      // row per equation.
      value = prob = outpv::missing();
      ombmsg(model->msgs, kZvLevelNote, kMsgNormExact, eq != nullptr ? static_cast<int32_t>(eq->namelen) : 0,
             eq != nullptr ? eq->name : "");
    }
    outtablerow(table);
  }
  // ---- the system rows
  setmsg16(model, equation, kNormEquationChars, kMsgSystem);
  const uint32_t names[3] = {kMsgSkewness, kMsgKurtosis, kMsgHenzeZirkler};
  // Each pair holds a statistic and its probability, in the order of the message numbers above;
  // the loop index ties the two arrays together.
  const double values[3][2] = {{work->skew, work->skewp}, {work->kurt, work->kurtp}, {work->hz, work->hzp}};
  for (int k = 0; k < 3; ++k) {
    setmsg16(model, test, kNormTestChars, names[k]);
    // One exact equation is enough to blank the numbers of all three system rows; the rows
    // themselves stay.
    value = anyexact ? outpv::missing() : values[k][0];
    prob = anyexact ? outpv::missing() : values[k][1];
    outtablerow(table);
  }
}

}  // namespace omb
