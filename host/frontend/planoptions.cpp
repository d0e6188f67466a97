// The options of the FIT and SOLVE statements: each is a keyword of the
// language's keyword list that the statement knows, and sets one field (or a
// few related fields) of an option record at its fixed byte offset.  The
// option values are read here, the option kinds made here, and the table of
// all options ends the file.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "hostdata.h"
#include "internal.h"
#include "omb_stmt.h"
#include "planoptions.h"
#include "services.h"
#include "omb_options.h"

namespace ombfront {
namespace planopt {

// ---- option values

std::string bare(const ProcOption& o) {
  return o.values.empty() ? std::string() : o.name + " takes no value";
}

// The items of a value: the group's members, or the single item.
std::vector<ProcItem> valueitems(const ProcOption& o) {
  if (o.values.empty()) return {};
  if (o.values[0].kind == ProcItem::kGroup) return o.values[0].group;
  return o.values;
}

std::string number(const ProcOption& o, double* out) {
  if (o.values.size() != 1 || o.values[0].kind != ProcItem::kNumber || !std::isfinite(o.values[0].number))
    return o.name + "= needs a number";
  *out = o.values[0].number;
  return {};
}

std::string integer(const ProcOption& o, int64_t lo, int64_t hi, int64_t* out) {
  double v = 0;
  if (!number(o, &v).empty() || v != std::floor(v) || v < static_cast<double>(lo) || v > static_cast<double>(hi))
    return o.name + "= needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  *out = static_cast<int64_t>(v);
  return {};
}

std::string word(const ProcOption& o, std::string* out) {
  if (o.values.size() != 1 || o.values[0].kind != ProcItem::kName) return o.name + "= needs a name";
  *out = o.values[0].text;
  return {};
}


namespace {

// ---- option kinds

Apply flag(size_t offset, int record, uint8_t value = 1) {
  return [=](RunPlan& p, const ProcOption& o) {
    if (auto why = bare(o); !why.empty()) return why;
    void* rec = record == 0 ? static_cast<void*>(&p.run) : record == 1 ? static_cast<void*>(&p.method)
                                                                       : static_cast<void*>(&p.solve);
    put<uint8_t>(rec, offset, value);
    return std::string();
  };
}
Apply runflag(size_t offset, uint8_t value = 1) { return flag(offset, 0, value); }
Apply methodflag(size_t offset, uint8_t value = 1) { return flag(offset, 1, value); }
Apply solveflag(size_t offset, uint8_t value = 1) { return flag(offset, 2, value); }
Apply fitmethod(int which) { return methodflag(offsetof(omb::OmbMethodOptions, methods) + which); }

template <class T>
Apply intfield(int record, size_t offset, int64_t lo, int64_t hi) {
  return [=](RunPlan& p, const ProcOption& o) {
    int64_t v = 0;
    if (auto why = integer(o, lo, hi, &v); !why.empty()) return why;
    void* rec = record == 0 ? static_cast<void*>(&p.run) : record == 1 ? static_cast<void*>(&p.method)
                                                                       : static_cast<void*>(&p.solve);
    put<T>(rec, offset, static_cast<T>(v));
    return std::string();
  };
}

Apply doublefield(int record, size_t offset, double lo, double hi) {
  return [=](RunPlan& p, const ProcOption& o) {
    double v = 0;
    if (auto why = number(o, &v); !why.empty()) return why;
    if (v < lo || v > hi)
      return o.name + "= is out of range (" + ombhost::formatnumber(lo) + " to " + ombhost::formatnumber(hi) + ")";
    void* rec = record == 0 ? static_cast<void*>(&p.run) : record == 1 ? static_cast<void*>(&p.method)
                                                                       : static_cast<void*>(&p.solve);
    put<double>(rec, offset, v);
    return std::string();
  };
}

// NAME=WORD, the word picking a byte value.
Apply choice(int record, size_t offset, std::vector<std::pair<const char*, uint8_t>> words) {
  return [=](RunPlan& p, const ProcOption& o) {
    std::string w;
    std::string allowed;
    for (const auto& [text, value] : words) allowed += (allowed.empty() ? "" : ", ") + std::string(text);
    if (!word(o, &w).empty()) return o.name + "= needs one of " + allowed;
    for (const auto& [text, value] : words) {
      if (w == text) {
        void* rec = record == 0 ? static_cast<void*>(&p.run) : record == 1 ? static_cast<void*>(&p.method)
                                                                           : static_cast<void*>(&p.solve);
        put<uint8_t>(rec, offset, value);
        return std::string();
      }
    }
    return o.name + "=" + w + ": the value must be one of " + allowed;
  };
}

Apply dataset(DataRole role) {
  return [=](RunPlan& p, const ProcOption& o) {
    if (o.values.size() != 1 || (o.values[0].kind != ProcItem::kName && o.values[0].kind != ProcItem::kString))
      return o.name + "= needs a data-set name";
    for (const DataRef& d : p.datasets)
      if (d.role == role) return o.name + "= is given twice";
    DataRef ref;
    ref.role = role;
    ref.name = o.values[0].text;
    ref.quoted = o.values[0].kind == ProcItem::kString;
    ref.line = o.values[0].line;
    ref.column = o.values[0].column;
    p.datasets.push_back(ref);
    return std::string();
  };
}

Apply threads() {
  return [](RunPlan& p, const ProcOption& o) {
    int64_t n = 0;
    if (auto why = integer(o, 1, 1024, &n); !why.empty()) return why;
    p.run.workers = static_cast<int32_t>(n);
    p.threadsgiven = true;
    return std::string();
  };
}

// LUSOLVER=THRESHOLD | DIRECT | DEFAULT: the back end of the linear-equation
// solver objects (the run options' choice word: 1 the threshold-pivoting
// sparse LU, any other value the sparse direct solver).  DEFAULT leaves the
// choice to the run, which takes it by the model's size.
Apply lusolver() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    const std::string allowed = "THRESHOLD, DIRECT, DEFAULT";
    if (!word(o, &w).empty()) return o.name + "= needs one of " + allowed;
    if (w == "THRESHOLD") {
      p.run.linsolver = kLinSolverThreshold;
      p.lusolvergiven = true;
    } else if (w == "DIRECT") {
      p.run.linsolver = kLinSolverDirect;
      p.lusolvergiven = true;
    } else if (w == "DEFAULT") {
      p.run.linsolver = kLinSolverThreshold;
      p.lusolvergiven = false;
    } else {
      return o.name + "=" + w + ": the value must be one of " + allowed;
    }
    return std::string();
  };
}

// CONVERGE=c or CONVERGE=(c, s).
Apply fitconverge() {
  return [](RunPlan& p, const ProcOption& o) {
    const std::vector<ProcItem> v = valueitems(o);
    if (v.empty() || v.size() > 2) return o.name + "= needs one or two numbers";
    for (const ProcItem& it : v)
      if (it.kind != ProcItem::kNumber || !(it.number > 0) || !std::isfinite(it.number))
        return o.name + "= needs positive numbers";
    p.method.convcrit = v[0].number;
    if (v.size() == 2) {
      p.method.sconvcrit = v[1].number;
      p.method.sconvgiven = 1;
    }
    return std::string();
  };
}

// KERNEL=NAME or KERNEL=(NAME [, c [, e]]).
Apply kernel() {
  return [](RunPlan& p, const ProcOption& o) {
    const std::vector<ProcItem> v = valueitems(o);
    if (v.empty() || v.size() > 3 || v[0].kind != ProcItem::kName)
      return o.name + "= needs PARZEN, BART or QS, then up to two numbers";
    int which = -1;
    if (v[0].text == "PARZEN") which = 0;
    if (v[0].text == "BART" || v[0].text == "BARTLETT") which = 1;
    if (v[0].text == "QS") which = 2;
    if (which < 0) return o.name + "=" + v[0].text + ": the kernel must be PARZEN, BART or QS";
    for (size_t k = 1; k < v.size(); ++k) {
      if (v[k].kind != ProcItem::kNumber || !std::isfinite(v[k].number)) return o.name + "= needs numbers after the kernel";
      if (v[k].number < 0) return o.name + "= needs numbers not below 0 after the kernel";
    }
    p.method.kernel[0] = p.method.kernel[1] = p.method.kernel[2] = 0;
    p.method.kernel[which] = 1;
    // A number left out is negative: the library then takes the kernel's own
    // bandwidth rule (no factor) or the exponent 0.2 (no exponent).
    p.method.bwfactor = v.size() > 1 ? v[1].number : -1.0;
    p.method.bwexponent = v.size() > 2 ? v[2].number : -1.0;
    return std::string();
  };
}

// VARDEF=N|DF|WGT|WDF: the word, blank padded to 8 bytes.
Apply vardef() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (!word(o, &w).empty() || (w != "N" && w != "DF" && w != "WGT" && w != "WDF"))
      return o.name + "= needs N, DF, WGT or WDF";
    std::memset(p.method.vardef, ' ', sizeof p.method.vardef);
    std::memcpy(p.method.vardef, w.data(), w.size());
    return std::string();
  };
}

// HCCME=0|1|2|3|NO: the heteroscedasticity-consistent covariance of the
// estimates, HC0 to HC3.  The library numbers the forms from 1 (0 is none),
// so the option's value goes up by one; NO asks for the usual covariance.
Apply hccme() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (word(o, &w).empty()) {
      if (w != "NO") return o.name + "= needs 0, 1, 2, 3 or NO";
      p.method.hccme = 0.0;
      return std::string();
    }
    double v = 0;
    if (auto why = number(o, &v); !why.empty()) return o.name + "= needs 0, 1, 2, 3 or NO";
    if (v < 0 || v > 3) return o.name + "= is out of range (0 to 3)";
    if (v != std::floor(v)) return o.name + "= needs 0, 1, 2, 3 or NO";
    p.method.hccme = v + 1.0;
    return std::string();
  };
}

// HESSIAN alone asks for the printed Hessian; HESSIAN=CROSS|GLS|FDA picks
// the FIML iteration's Hessian.
Apply hessian() {
  return [](RunPlan& p, const ProcOption& o) {
    if (o.values.empty()) {
      p.method.outflags[0] = 1;
      return std::string();
    }
    return choice(1, offsetof(omb::OmbMethodOptions, fimlhess), {{"CROSS", 'c'}, {"GLS", 'g'}, {"FDA", 'h'}})(p, o);
  };
}

Apply covbest() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (!word(o, &w).empty()) return o.name + "= needs CROSS, GLS or FDA";
    const int which = w == "CROSS" ? 0 : w == "GLS" ? 1 : w == "FDA" ? 2 : -1;
    if (which < 0) return o.name + "=" + w + ": the value must be one of CROSS, GLS, FDA";
    p.method.fimlcov[which] = 1;
    return std::string();
  };
}


Apply optimizer() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (!word(o, &w).empty()) return o.name + "= needs VEXO, DEFAULT or QUEM";
    if (w == "VEXO") p.method.optimizer = omb::kOptVexo;
    else if (w == "DEFAULT") p.method.optimizer = omb::kOptBuiltin;
    else if (w == "QUEM") p.method.optimizer = omb::kOptQuem;
    else return o.name + "=" + w + ": the value must be one of VEXO, DEFAULT, QUEM";
    return std::string();
  };
}

// MAXITER=n on FIT: the iteration limit of the built-in optimizer and of
// the optimization service alike, whichever OPTIMIZER= picks (before or
// after this option).
Apply fitmaxiter() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string why = intfield<int16_t>(1, offsetof(omb::OmbMethodOptions, maxiter), 0, 32767)(p, o);
    if (why.empty()) setvexo(p.method, kVexoMaxIter, int32_t{p.method.maxiter});
    return why;
  };
}

// INTERIORPOINT or ACTIVESET on FIT: the optimization service's algorithm.
Apply vexoalgorithm(int32_t which) {
  return [=](RunPlan& p, const ProcOption&) {
    setvexo(p.method, kVexoAlgorithm, which);
    return std::string();
  };
}

// NTHREADS=n on FIT: with n > 1 the optimization service may evaluate the
// problem on several workers at once: the thread contexts get blocks of
// their own for them (layout level 1 takes a share of the threads) and the
// service's parallel setting is on, with its first tuning value at 1.
constexpr size_t kVexoParallel = 36;  // u8
constexpr size_t kVexoTuning = 0;     // f64, must not be 0 with the parallel setting
Apply vexothreads() {
  return [](RunPlan& p, const ProcOption& o) {
    int64_t n = 0;
    if (auto why = integer(o, 1, 1024, &n); !why.empty()) return why;
    const uint8_t on = n > 1 ? 1 : 0;
    setvexo(p.method, kVexoParallel, on);
    setvexo(p.method, kVexoTuning, on != 0 ? 1.0 : 0.0);
    p.method.layoutshare1 = on;
    return std::string();
  };
}

// NDRAW or NDRAW=n.
Apply ndraw() {
  return [](RunPlan& p, const ProcOption& o) {
    p.method.ndraw = 1;
    if (o.values.empty()) return std::string();
    int64_t n = 0;
    if (auto why = integer(o, 1, std::numeric_limits<int32_t>::max(), &n); !why.empty()) return why;
    p.method.ndrawcount = static_cast<int32_t>(n);
    return std::string();
  };
}

// DW or DW=n: the Durbin-Watson order.
Apply dw() {
  return [](RunPlan& p, const ProcOption& o) {
    if (o.values.empty()) {
      p.method.dwrequest = 1;
      return std::string();
    }
    int64_t n = 0;
    if (auto why = integer(o, 1, 100, &n); !why.empty()) return why;
    p.method.dwrequest = static_cast<int32_t>(n);
    return std::string();
  };
}

// CHOW=n or CHOW=(n1 n2 ...): break points.
Apply breakpoints(bool predictive) {
  return [=](RunPlan& p, const ProcOption& o) {
    std::vector<int32_t>& points = predictive ? p.pchowpoints : p.chowpoints;
    points.clear();
    for (const ProcItem& it : valueitems(o)) {
      if (it.kind != ProcItem::kNumber || it.number != std::floor(it.number) || it.number < 1 || it.number > 1e9)
        return o.name + "= needs positive whole numbers";
      points.push_back(static_cast<int32_t>(it.number));
    }
    if (points.empty()) return o.name + "= needs at least one break point";
    if (predictive) p.method.pchowcount = static_cast<int32_t>(points.size());
    else p.method.chowcount = static_cast<int32_t>(points.size());
    return std::string();
  };
}

// PRL=WALD|LR|BOTH: confidence intervals of the parameters, Wald, profile
// likelihood or both (flags: any, Wald, profile).
Apply prl() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (!word(o, &w).empty() || (w != "WALD" && w != "LR" && w != "BOTH")) return o.name + "= needs WALD, LR or BOTH";
    p.method.intervalflags[0] = 1;
    p.method.intervalflags[1] = w != "LR" ? 1 : 0;
    p.method.intervalflags[2] = w != "WALD" ? 1 : 0;
    return std::string();
  };
}

Apply ginv() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (!word(o, &w).empty() || (w != "G2" && w != "G4")) return o.name + "= needs G2 or G4";
    if (w == "G2") p.method.svdflag = 1;
    else p.method.svdflag2 = 1;
    return std::string();
  };
}

// START=n: the first observation of the run after the lead-in.
Apply fitstart() {
  return [](RunPlan& p, const ProcOption& o) {
    int64_t n = 0;
    if (auto why = integer(o, 0, std::numeric_limits<int32_t>::max(), &n); !why.empty()) return why;
    p.run.leadingiven = 1;
    p.run.leadinvalue = static_cast<int32_t>(n);
    return std::string();
  };
}

Apply estdatatype() {
  return [](RunPlan& p, const ProcOption& o) {
    if (o.values.size() != 1 || (o.values[0].kind != ProcItem::kName && o.values[0].kind != ProcItem::kString))
      return o.name + "= needs a type name";
    const std::string& w = o.values[0].text;
    if (w.empty() || w.size() > sizeof p.run.estdatatype) return o.name + "= needs a type of 1 to 8 characters";
    std::memset(p.run.estdatatype, ' ', sizeof p.run.estdatatype);
    std::memcpy(p.run.estdatatype, w.data(), w.size());
    return std::string();
  };
}

Apply missingopt() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (!word(o, &w).empty() || w != "PAIRWISE") return o.name + "= needs PAIRWISE";
    p.run.pereqmissing = 1;
    return std::string();
  };
}

Apply timevar() {
  return [](RunPlan& p, const ProcOption& o) {
    std::string w;
    if (auto why = word(o, &w); !why.empty()) return why;
    p.time = NameRef{w, o.values[0].line, o.values[0].column};
    return std::string();
  };
}

Apply outall() {
  return [](RunPlan& p, const ProcOption& o) {
    if (auto why = bare(o); !why.empty()) return why;
    p.run.outactual = p.run.outresid = p.run.outpred = p.run.outerrors = 1;
    p.run.outunwgtres = p.run.outviol = 1;
    return std::string();
  };
}

// QUASI= and PSEUDO= both choose how a replication's normal draws are made:
// quasi-random points, or the generator stream of the random-number
// settings (PSEUDO=TWISTER) instead of the legacy generator (DEFAULT).
Apply quasi() {
  return [](RunPlan& p, const ProcOption& o) {
    if (p.solve.drawmode == 't') return std::string("QUASI= and PSEUDO=TWISTER cannot both choose the draws");
    return choice(2, offsetof(omb::OmbSolveOptions, drawmode), {{"SOBOL", 's'}, {"FAURE", 'f'}, {"NONE", 0}})(p, o);
  };
}

Apply pseudo() {
  return [](RunPlan& p, const ProcOption& o) {
    if (p.solve.drawmode == 's' || p.solve.drawmode == 'f')
      return std::string("QUASI= and PSEUDO= cannot both choose the draws");
    return choice(2, offsetof(omb::OmbSolveOptions, drawmode), {{"TWISTER", 't'}, {"DEFAULT", 0}})(p, o);
  };
}

// COPULA=(kind parameter): the joint distribution of a replication's
// errors.  NORMAL (no parameter) keeps the normal errors of SDATA=; T(df) a
// multivariate t with df > 0 degrees of freedom; CLAYTON (theta > 0),
// GUMBEL (theta >= 1) and FRANK (any theta; 0 is the independence copula,
// and at or below 0 it takes two equations only, which the solve's set-up
// checks) join normal errors by that copula.  Each parameter is also held to
// the range in which the draws' arithmetic stays in double precision (the
// bounds below), so that an extreme value is refused here rather than
// failing in the middle of the run.
// A number as %g writes it (1e+308, 0.1, 35).
std::string shortnumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

struct CopulaRange {
  const char* kind;
  double lo, hi;
  bool loopen;  // lo itself is outside
};
// CLAYTON: the frailty Gamma(1/theta) times u^theta stays above the
// smallest double for every uniform of the generator (-ln u < 37.5);
// GUMBEL: the stable frailty's powers sin(x)^theta do the same; FRANK: the
// logarithmic frailty's 1 - e^(-theta u) stays below 1, and e^(-theta u) of a
// negative theta below the largest double; T: the chi-square divisor and the
// t CDF keep their precision.
constexpr CopulaRange kCopulaRanges[] = {
    {"T", 0.1, 1e6, false},
    {"CLAYTON", 0.0, 18.0, true},
    {"GUMBEL", 1.0, 17.0, false},
    {"FRANK", -700.0, 35.0, false},
};
Apply copula() {
  return [](RunPlan& p, const ProcOption& o) {
    const std::string form =
        "COPULA= needs (NORMAL), (T df), (CLAYTON theta), (GUMBEL theta), (FRANK theta) or (NORMALMIX p1 .. pK v1 .. vK)";
    const std::vector<ProcItem> items = valueitems(o);
    if (items.empty() || items[0].kind != ProcItem::kName) return form;
    const std::string kind = items[0].text;
    if (kind == "NORMALMIX") {
      // K probabilities summing to 1, then K positive variances.
      const size_t k = (items.size() - 1) / 2;
      if (k == 0 || items.size() != 2 * k + 1) return std::string("COPULA=(NORMALMIX p1 .. pK v1 .. vK) needs K probabilities and K variances");
      std::vector<double> probs, vars;
      double total = 0.0;
      for (size_t i = 1; i < items.size(); ++i) {
        if (items[i].kind != ProcItem::kNumber || !std::isfinite(items[i].number))
          return std::string("COPULA=(NORMALMIX p1 .. pK v1 .. vK) needs numbers");
        (i <= k ? probs : vars).push_back(items[i].number);
      }
      for (double q : probs) {
        if (!(q > 0.0)) return std::string("COPULA=(NORMALMIX ...): a probability must be positive");
        total += q;
      }
      if (std::fabs(total - 1.0) > 1e-9) return std::string("COPULA=(NORMALMIX ...): the probabilities must sum to 1");
      for (double v : vars)
        if (!(v > 0.0)) return std::string("COPULA=(NORMALMIX ...): a variance must be positive");
      std::memset(p.solve.errorkind, 0, sizeof p.solve.errorkind);
      std::memcpy(p.solve.errorkind, "NORMALMIX", 9);
      p.solve.kindparm = 0.0;
      p.mixprobs = probs;
      p.mixvars = vars;
      return std::string();
    }
    const bool named = kind == "NORMAL" || kind == "T" || kind == "CLAYTON" || kind == "GUMBEL" || kind == "FRANK";
    if (!named) return "COPULA=" + kind + ": " + form;
    const size_t want = kind == "NORMAL" ? 1 : 2;
    if (items.size() != want || (want == 2 && (items[1].kind != ProcItem::kNumber || !std::isfinite(items[1].number))))
      return form;
    const double theta = want == 2 ? items[1].number : 0.0;
    if (kind == "T" && !(theta > 0.0)) return std::string("COPULA=(T df) needs df > 0");
    if (kind == "CLAYTON" && !(theta > 0.0)) return std::string("COPULA=(CLAYTON theta) needs theta > 0");
    if (kind == "GUMBEL" && !(theta >= 1.0)) return std::string("COPULA=(GUMBEL theta) needs theta >= 1");
    for (const CopulaRange& r : kCopulaRanges) {
      if (kind != r.kind || (theta >= r.lo && theta <= r.hi && !(r.loopen && theta == r.lo))) continue;
      const std::string name = kind == "T" ? "df" : "theta";
      return "COPULA=(" + kind + " " + name + "): " + name + " = " + shortnumber(theta) + " is outside the range " +
             (r.loopen ? "(" : "[") + shortnumber(r.lo) + ", " + shortnumber(r.hi) +
             "] in which its draws can be computed";
    }
    // The t kind is told by its lower-case first letter.
    const std::string text = kind == "T" ? "t" : kind;
    std::memset(p.solve.errorkind, 0, sizeof p.solve.errorkind);
    std::memcpy(p.solve.errorkind, text.data(), text.size());
    p.solve.kindparm = theta;
    return std::string();
  };
}

Apply solveconverge() { return doublefield(2, offsetof(omb::OmbSolveOptions, converge), 0, 1e300); }

}  // namespace

#define R_(f) offsetof(omb::OmbRunOptions, f)
#define M_(f) offsetof(omb::OmbMethodOptions, f)
#define S_(f) offsetof(omb::OmbSolveOptions, f)

const std::vector<OptionDef>& optiondefs() {
  static const std::vector<OptionDef> defs = {
      // ---- data sets
      {"DATA", kBoth, dataset(DataRole::kData)},
      {"OUT", kBoth, dataset(DataRole::kOut)},
      {"OUTEST", kFit, dataset(DataRole::kOutEst)},
      {"ESTDATA", kBoth, dataset(DataRole::kEstData)},
      {"SDATA", kBoth, dataset(DataRole::kSData)},
      {"VDATA", kFit, dataset(DataRole::kVData)},
      {"OUTS", kFit, dataset(DataRole::kOutS)},
      {"OUTV", kFit, dataset(DataRole::kOutV)},
      {"OUTSUSED", kFit, dataset(DataRole::kOutSUsed)},
      {"OUTPARMS", kFit, dataset(DataRole::kOutParms)},
      {"PARMSDATA", kBoth, dataset(DataRole::kParmsData)},
      {"RESIDDATA", kSolve, dataset(DataRole::kResidData)},
      {"TYPE", kBoth, estdatatype()},
      // ---- estimation methods
      {"OLS", kFit, fitmethod(omb::kMethodOls)},
      {"NOOLS", kFit, fitmethod(omb::kMethodNoOls)},
      {"2SLS", kFit, fitmethod(omb::kMethod2sls)},
      {"N2SLS", kFit, fitmethod(omb::kMethod2sls)},
      {"NO2SLS", kFit, fitmethod(omb::kMethodNo2sls)},
      {"NON2SLS", kFit, fitmethod(omb::kMethodNo2sls)},
      {"3SLS", kFit, fitmethod(omb::kMethod3sls)},
      {"N3SLS", kFit, fitmethod(omb::kMethod3sls)},
      {"NO3SLS", kFit, fitmethod(omb::kMethodNo3sls)},
      {"NON3SLS", kFit, fitmethod(omb::kMethodNo3sls)},
      {"SUR", kFit, fitmethod(omb::kMethodSur)},
      {"NOSUR", kFit, fitmethod(omb::kMethodNoSur)},
      {"ITOLS", kFit, fitmethod(omb::kMethodItols)},
      {"IT2SLS", kFit, fitmethod(omb::kMethodIt2sls)},
      {"IT3SLS", kFit, fitmethod(omb::kMethodIt3sls)},
      {"ITSUR", kFit, fitmethod(omb::kMethodItsur)},
      {"GMM", kFit, fitmethod(omb::kMethodGmm)},
      {"ITGMM", kFit, fitmethod(omb::kMethodItgmm)},
      {"FIML", kFit, fitmethod(omb::kMethodFiml)},
      {"NDRAW", kFit, ndraw()},
      {"NVDRAW", kFit, intfield<int32_t>(1, M_(covdraws), 1, std::numeric_limits<int32_t>::max())},
      {"NPREOBS", kFit, intfield<int32_t>(1, M_(npreobs), 0, std::numeric_limits<int32_t>::max())},
      // ---- estimation settings
      {"VARDEF", kFit, vardef()},
      {"HCCME", kFit, hccme()},
      {"CONVERGE", kFit, fitconverge()},
      {"KERNEL", kFit, kernel()},
      {"COVBEST", kFit, covbest()},
      {"HESSIAN", kFit, hessian()},
      {"METHOD", kFit, choice(1, M_(optmethod), {{"GAUSS", 'G'}, {"MARQUARDT", 'M'}})},
      {"HESSTYPE", kFit, intfield<int32_t>(1, M_(derivmethod), 0, 1)},  // 1: second derivatives from the program
      {"MAXITER", kFit, fitmaxiter()},
      {"MAXSUBITER", kFit, intfield<int16_t>(1, M_(maxsubit), 1, 32767)},
      {"STARTITER", kFit, intfield<int16_t>(1, M_(gridmaxiter), 0, 32767)},
      {"OPTIMIZER", kFit, optimizer()},
      {"DW", kFit, dw()},
      {"COLLIN", kFit, methodflag(M_(collin))},
      {"NORMAL", kFit, methodflag(M_(normal))},
      {"ITPRINT", kFit, methodflag(M_(itprint))},
      {"ITDETAILS", kFit, methodflag(M_(itdetail))},
      {"ITALL", kFit, methodflag(M_(itall))},
      {"GINV", kFit, ginv()},
      {"PRL", kFit, prl()},
      // The level of the intervals; the library clamps it to [0.0001, 0.999].
      {"ALPHA", kFit, doublefield(1, M_(intervallevel), 0, 1)},
      {"GENGMMV", kFit, methodflag(M_(reevalv))},
      {"NOGENGMMV", kFit, methodflag(M_(reevalv) + 1)},
      {"CHOW", kFit, breakpoints(false)},
      {"PCHOW", kFit, breakpoints(true)},
      {"COVB", kFit, methodflag(M_(outflags) + 1)},
      {"CORRB", kFit, methodflag(M_(outflags) + 2)},
      {"COVS", kFit, methodflag(M_(outflags) + 3)},
      {"CORRS", kFit, methodflag(M_(outflags) + 4)},
      {"FSRSQ", kFit, methodflag(M_(fsrsq))},
      {"FITPLOT", kFit, methodflag(M_(residgraphics))},
      {"START", kFit, fitstart()},
      {"TIME", kFit, timevar()},
      // ---- run settings of both statements
      {"SINGULAR", kBoth, doublefield(0, R_(singulartol), 0, 1)},
      {"LUSOLVER", kBoth, lusolver()},
      {"NOPRINT", kBoth, runflag(R_(noprint))},
      {"PRINTALL", kBoth, runflag(R_(printall))},
      {"MISSING", kFit, missingopt()},
      {"MAXERRORS", kBoth, intfield<int32_t>(0, R_(reportlimit), 0, std::numeric_limits<int32_t>::max())},
      {"OUTACTUAL", kBoth, runflag(R_(outactual))},
      {"OUTRESID", kBoth, runflag(R_(outresid))},
      {"OUTPREDICT", kBoth, runflag(R_(outpred))},
      {"OUTERRORS", kBoth, runflag(R_(outerrors))},
      {"OUTUNWGTRESID", kFit, runflag(R_(outunwgtres))},
      {"OUTVIOLATIONS", kBoth, runflag(R_(outviol))},
      {"OUTOBJVALS", kBoth, runflag(R_(outobjval))},
      {"OUTLAGS", kBoth, runflag(R_(outlags))},
      {"OUTCOV", kFit, runflag(R_(outcov))},
      {"OUTALL", kBoth, outall()},
      {"THREADS", kBoth, threads()},
      {"CPUCOUNT", kBoth, threads()},
      {"NOTHREADS", kBoth, [](RunPlan& p, const ProcOption& o) {
         if (auto why = bare(o); !why.empty()) return why;
         p.run.singlethread = 1;
         p.run.workers = 1;
         p.threadsgiven = true;
         return std::string();
       }},
      {"BYPRIORITY", kBoth, doublefield(0, R_(share0override), 0, 1e6)},
      {"GRIDPRIORITY", kFit, doublefield(0, R_(estshare1override), 0, 1e6)},
      {"PARTPRIORITY", kFit, doublefield(0, R_(estshare2override), 0, 1e6)},
      {"TRACE", kBoth, runflag(R_(trace))},
      // The end-of-run tables: how the threads were divided, and the task
      // count with the run's timers.
      {"THREADCONFIG", kBoth, runflag(R_(listflags) + 3)},
      {"PERFORMANCE", kBoth, runflag(R_(listflags) + 4)},
      // ---- solving
      {"NEWTON", kSolve, solveflag(S_(solvemethod), omb::kSimNewton)},
      {"SEIDEL", kSolve, solveflag(S_(solvemethod), omb::kSimSeidel)},
      {"JACOBI", kSolve, solveflag(S_(solvemethod), omb::kSimJacobi)},
      {"ONEPASS", kSolve, solveflag(S_(solvemethod), omb::kSimOnePass)},
      {"INTERIORPOINT", kSolve, solveflag(S_(solvemethod), omb::kSimInterior)},
      {"INTERIORPOINT", kFit, vexoalgorithm(10)},
      {"ACTIVESET", kFit, vexoalgorithm(11)},
      {"NTHREADS", kFit, vexothreads()},
      {"ACTIVESET", kSolve, solveflag(S_(solvemethod), omb::kSimActive)},
      {"FORECAST", kSolve, solveflag(S_(forecast), 1)},
      {"SIMULATE", kSolve, solveflag(S_(forecast), 0)},
      {"STATIC", kSolve, solveflag(S_(staticsolve), 1)},
      {"DYNAMIC", kSolve, solveflag(S_(staticsolve), 0)},
      {"START", kSolve, intfield<int32_t>(2, S_(dynamicstart), 0, std::numeric_limits<int32_t>::max())},
      {"NAHEAD", kSolve, intfield<int32_t>(2, S_(horizon), 1, std::numeric_limits<int32_t>::max())},
      // The replications and the run without drawn errors before them are
      // counted together in 32 bits.
      {"RANDOM", kSolve, intfield<int32_t>(2, S_(replications), 0, std::numeric_limits<int32_t>::max() - 1)},
      {"SEED", kSolve, intfield<int32_t>(2, S_(seed), 0, std::numeric_limits<int32_t>::max())},
      {"QUASI", kSolve, quasi()},
      {"PSEUDO", kSolve, pseudo()},
      {"COPULA", kSolve, copula()},
      {"CONVERGE", kSolve, solveconverge()},
      {"MAXITER", kSolve, intfield<int32_t>(2, S_(maxiter), 0, std::numeric_limits<int32_t>::max())},
      {"MAXSUBITER", kSolve, intfield<int32_t>(2, S_(maxsubiter), 1, std::numeric_limits<int32_t>::max())},
      {"SOLVEPRINT", kSolve, solveflag(S_(printsolve))},
      // The details of the solve summary (its Newton steps).
      {"DETAILS", kSolve, runflag(R_(listflags) + 2)},
      {"BLOCK", kSolve, solveflag(S_(blocklisting))},
  };
  return defs;
}

#undef R_
#undef M_
#undef S_

// A function of the language: a builtin, or a lag or difference of any
// order (LAG, LAG2, ZLAG3, DIF4, ...).
bool functionname(const std::string& name) {
  int lo = 0, hi = 0;
  if (kelpix::builtinid(name, &lo, &hi) >= 0) return true;
  for (const std::string base : {"LAG", "ZLAG", "DIF"})
    if (name.rfind(base, 0) == 0 &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()), name.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
      return true;
  return false;
}

// The two- and three-stage methods: their instruments are named by the
// program.  (GMM may take the variables the program reads and never assigns:
// with a variance equation they give moments of their own.)
bool instrumentalmethod(const std::string& name) {
  for (const char* m : {"2SLS", "N2SLS", "3SLS", "N3SLS", "IT2SLS", "IT3SLS"})
    if (name == m) return true;
  return false;
}

const OptionDef* findoption(uint32_t mode, std::string_view name) {
  const uint8_t bit = mode == 2 ? kSolve : kFit;
  for (const OptionDef& d : optiondefs())
    if ((d.modes & bit) != 0 && name == d.name) return &d;
  return nullptr;
}

}  // namespace planopt
}  // namespace ombfront
