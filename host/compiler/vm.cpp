// The stack machine that runs compiled code on one instance, and the
// standard function library.
//
// Missing values: an arithmetic operation or a function of a missing operand
// gives the standard missing value; comparisons order the missing values
// below every number (underscore, standard, A to Z); a missing value is false.
// EXP and ** go through the library's own exponential and power.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "internal.h"
#include "vmprob.h"
#include "prb/prb.h"

namespace kelpix {

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------
void issue(omb::ZvMessages* msgs, int32_t level, uint32_t number, ...) {
  if (msgs == nullptr) return;
  va_list ap;
  va_start(ap, number);
  omb::zvvmsgissue(msgs, level, number, ap);
  va_end(ap);
}

namespace {
omb::ZvStatus writeimpl(omb::ZvMessages* msgs, const char16_t* text, int64_t len, ...) {
  va_list ap;
  va_start(ap, len);
  const omb::ZvStatus st = omb::zvvmsgwrite(msgs, omb::kZvLevelPlain, text, len, ap);
  va_end(ap);
  return st;
}
}  // namespace

void writeline(omb::ZvMessages* msgs, const std::string& text) {
  if (msgs == nullptr) return;
  std::u16string w;
  w.reserve(text.size());
  for (char c : text) {
    const char16_t ch = static_cast<unsigned char>(c);
    w.push_back(ch);
    if (ch == u'%') w.push_back(u'%');  // the text is a format: keep percent signs literal
  }
  writeimpl(msgs, w.c_str(), static_cast<int64_t>(w.size()));
}

// ---------------------------------------------------------------------------
// The function library
// ---------------------------------------------------------------------------
namespace {

enum Fn {
  fAbs, fExp, fLog, fLog10, fLog2, fSqrt, fSin, fCos, fTan, fAsin, fAcos, fAtan, fSinh, fCosh, fTanh,
  fInt, fFloor, fCeil, fSign, fMissing, fProbnorm, fProbit, fGamma, fLgamma, fErf, fErfc, fMod, fRound,
  fAtan2, fProbchi, fProbt, fProbf, fMin, fMax, fSum, fMean, fN, fNmiss, fCoalesce, fLogistic, fExpm1,
  fLog1p, fCdfNormal, fPdfNormal, fUss, fVar, fFact, fDigamma, fTrigamma, fArsin, fArcos,
  fShapeSlope = kFnShapeSlope, fChoose = kFnChoose, fPolygamma = kFnPolygamma, fUrand = kFnFirstRandom, fNrand, fRand
};

struct FnInfo {
  int id;
  int minargs;
  int maxargs;
};

const std::map<std::string, FnInfo, std::less<>>& functions() {
  static const std::map<std::string, FnInfo, std::less<>> table = {
      {"ABS", {fAbs, 1, 1}},         {"EXP", {fExp, 1, 1}},         {"LOG", {fLog, 1, 1}},
      {"LOG10", {fLog10, 1, 1}},     {"LOG2", {fLog2, 1, 1}},       {"SQRT", {fSqrt, 1, 1}},
      {"SIN", {fSin, 1, 1}},         {"COS", {fCos, 1, 1}},         {"TAN", {fTan, 1, 1}},
      {"ARSIN", {fArsin, 1, 1}},      {"ASIN", {fAsin, 1, 1}},       {"ARCOS", {fArcos, 1, 1}},
      {"ACOS", {fAcos, 1, 1}},       {"ATAN", {fAtan, 1, 1}},       {"SINH", {fSinh, 1, 1}},
      {"COSH", {fCosh, 1, 1}},       {"TANH", {fTanh, 1, 1}},       {"INT", {fInt, 1, 1}},
      {"FLOOR", {fFloor, 1, 1}},     {"CEIL", {fCeil, 1, 1}},       {"SIGN", {fSign, 1, 1}},
      {"MISSING", {fMissing, 1, 1}}, {"PROBNORM", {fProbnorm, 1, 1}}, {"PROBIT", {fProbit, 1, 1}},
      {"GAMMA", {fGamma, 1, 1}},     {"LGAMMA", {fLgamma, 1, 1}},   {"ERF", {fErf, 1, 1}},
      {"ERFC", {fErfc, 1, 1}},       {"MOD", {fMod, 2, 2}},         {"ROUND", {fRound, 1, 2}},
      {"ATAN2", {fAtan2, 2, 2}},     {"PROBCHI", {fProbchi, 2, 2}}, {"PROBT", {fProbt, 2, 2}},
      {"PROBF", {fProbf, 3, 3}},     {"MIN", {fMin, 1, -1}},        {"MAX", {fMax, 1, -1}},
      {"SUM", {fSum, 1, -1}},        {"MEAN", {fMean, 1, -1}},      {"N", {fN, 1, -1}},
      {"NMISS", {fNmiss, 1, -1}},    {"COALESCE", {fCoalesce, 1, -1}}, {"LOGISTIC", {fLogistic, 1, 1}},
      {"EXPM1", {fExpm1, 1, 1}},     {"LOG1P", {fLog1p, 1, 1}},     {"CDFNORMAL", {fCdfNormal, 1, 1}},
      {"PDFNORMAL", {fPdfNormal, 1, 1}}, {"USS", {fUss, 1, -1}},    {"VAR", {fVar, 2, -1}},
      {"FACT", {fFact, 1, 1}},       {"DIGAMMA", {fDigamma, 1, 1}},   {"TRIGAMMA", {fTrigamma, 1, 1}},       {"URAND", {fUrand, 0, 1}},   {"NRAND", {fNrand, 0, 1}},
      {"RAND", {fRand, 0, 1}}};
  return table;
}

}  // namespace

const char* builtinname(int id) {
  for (auto& [name, info] : functions())
    if (info.id == id) return name.c_str();
  return "?";
}

int builtincanonical(int id) { return id == fArsin ? fAsin : (id == fArcos ? fAcos : id); }

namespace {

const char* fnname(int id) {
  for (auto& [name, info] : functions())
    if (info.id == id) return name.c_str();
  return "?";
}

// A draw of the random functions: the bits of a hash of the stream's seed,
// the instance's count of observations (or the key of the observation that
// a solve's reset gives: its number in the data set and the replication)
// and the draw's place among the draws of its seed in this execution.  A
// draw depends on nothing else: the same observation run again (a solve's
// iterations, its n-ahead runs) draws the same numbers, draws of other
// seeds do not move a seed's numbers, and the numbers do not depend on the
// thread count (an estimation with random functions runs its observations
// as one task; a solve keys them to the observation).
uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t drawbits(const double* seed, int n, Instance* inst) {
  // no argument, 0 or a missing value: the default stream
  double s = n > 0 && !ismissing(seed[0]) ? seed[0] : 0.0;
  s += 0.0;  // -0 is 0
  uint64_t key = 0;
  std::memcpy(&key, &s, sizeof key);
  uint64_t draw = 0;
  auto it = std::find_if(inst->draws.begin(), inst->draws.end(), [key](const auto& d) { return d.first == key; });
  if (it == inst->draws.end()) inst->draws.emplace_back(key, 1);
  else draw = it->second++;
  uint64_t h = mix64(key + 0x6A09E667F3BCC909ull);
  h = mix64(h ^ (inst->drawobs * 0x9E3779B97F4A7C15ull));
  return mix64(h ^ (draw * 0xD1B54A32D192ED03ull));
}

// A uniform on (0, 1) from 53 bits: never 0 or 1.
double unitof(uint64_t bits) { return (static_cast<double>(bits >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

}  // namespace

int builtinid(std::string_view name, int* minargs, int* maxargs) {
  const auto& t = functions();
  auto it = t.find(name);
  if (it == t.end()) return -1;
  *minargs = it->second.minargs;
  *maxargs = it->second.maxargs;
  return it->second.id;
}

double callbuiltin(int fn, const double* a, int n, Instance* inst, bool* domain) {
  const double M = missingvalue();
  fn = builtincanonical(fn);
  // Functions over lists ignore missing arguments.
  switch (fn) {
    case fMin:
    case fMax:
    case fSum:
    case fMean:
    case fN:
    case fNmiss:
    case fCoalesce:
    case fUss:
    case fVar: {
      int count = 0;
      double best = 0, largest = 0;
      for (int k = 0; k < n; ++k) {
        if (ismissing(a[k])) continue;
        if (fn == fCoalesce) return a[k];
        if (count == 0) best = a[k];
        if (fn == fMin) best = std::min(best, a[k]);
        if (fn == fMax) best = std::max(best, a[k]);
        largest = std::max(largest, std::fabs(a[k]));
        ++count;
      }
      switch (fn) {
        case fN: return count;
        case fNmiss: return n - count;
        case fCoalesce: return M;
        default: break;
      }
      if (count == 0) return M;
      if (fn == fMin || fn == fMax) return best;
      // Sums of the values (and of their squares) only where they are
      // asked for.  SUM and MEAN add with a running compensation (each
      // addition's rounding error is kept and added back at the end), so a
      // large value that cancels does not take the small ones with it.  A
      // partial sum may leave the range though the whole (or the mean) does
      // not (1e308 + 1e308 - 1e308): where it could, the sum is taken on
      // values scaled by a power of two, and the bits the scaling takes from
      // values below 2^-1006 are added back unscaled.
      const double scale = largest > std::numeric_limits<double>::max() / count ? 0x1p-16 : 1.0;
      if (fn == fUss) {
        double sq = 0;
        for (int k = 0; k < n; ++k)
          if (!ismissing(a[k])) sq += a[k] * a[k];
        return sq;
      }
      if (fn == fSum || fn == fMean) {
        const auto compensated = [&](double by) {
          double acc = 0, lost = 0;
          for (int k = 0; k < n; ++k) {
            if (ismissing(a[k])) continue;
            const double x = a[k] * by, t = acc + x;
            lost += std::fabs(acc) >= std::fabs(x) ? (acc - t) + x : (x - t) + acc;
            acc = t;
          }
          return acc + lost;
        };
        double cut = 0;  // the bits the scaling takes from values near 0, exact
        if (scale != 1.0)
          for (int k = 0; k < n; ++k)
            if (!ismissing(a[k])) cut += a[k] - a[k] * scale / scale;
        const double scaled = compensated(scale);
        // a mean whose sum leaves the range is taken on the scaled sum (the
        // values near 0 cannot show beside it)
        // an overflowed argument (the run reports its overflow) leaves no
        // number: the value is missing, never a NaN that is not
        if (std::isnan(scaled)) return M;
        if (fn == fMean && std::fabs(scaled) > std::numeric_limits<double>::max() * scale) return scaled / count / scale;
        const double sum = scaled / scale + cut;
        return fn == fMean ? sum / count : sum;
      }
      if (count < 2) return M;
      // VAR on values scaled by a power of two that brings the largest near
      // 1 (no square leaves the range unless the variance does), about a
      // mean, with the two-pass correction: the sum of the deviations, 0 for
      // an exact mean, takes out the error of the rounded one.
      if (largest == 0) return 0.0;
      const int e = std::ilogb(largest);
      double acc = 0;
      for (int k = 0; k < n; ++k)
        if (!ismissing(a[k])) acc += std::ldexp(a[k], -e);
      const double mean = acc / count;
      double ss = 0, dev = 0;
      for (int k = 0; k < n; ++k) {
        if (ismissing(a[k])) continue;
        const double d = std::ldexp(a[k], -e) - mean;
        ss += d * d;
        dev += d;
      }
      ss -= dev * dev / count;
      return std::ldexp(ss / (count - 1), 2 * e);
    }
    case fMissing:
      return ismissing(a[0]) ? 1.0 : 0.0;
    case fChoose:
      return !ismissing(a[0]) && a[0] != 0.0 ? a[1] : a[2];
    case fUrand:
    case fRand:
      return unitof(drawbits(a, n, inst));
    case fNrand: {
      // Box-Muller on two uniforms of one draw
      const uint64_t bits = drawbits(a, n, inst);
      const double u1 = unitof(bits), u2 = unitof(mix64(bits ^ 0x9E3779B97F4A7C15ull));
      return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    default:
      break;
  }
  for (int k = 0; k < n; ++k)
    if (ismissing(a[k])) return M;
  const double x = a[0];
  auto bad = [&]() {
    *domain = true;
    return M;
  };
  switch (fn) {
    case fAbs: return std::fabs(x);
    case fExp: return omb::prbexp(x);
    case fLog: return x > 0 ? std::log(x) : bad();
    case fLog10: return x > 0 ? std::log10(x) : bad();
    case fLog2: return x > 0 ? std::log2(x) : bad();
    case fSqrt: return x >= 0 ? std::sqrt(x) : bad();
    case fSin: return std::sin(x);
    case fCos: return std::cos(x);
    case fTan: return std::tan(x);
    case fAsin: return x >= -1 && x <= 1 ? std::asin(x) : bad();
    case fAcos: return x >= -1 && x <= 1 ? std::acos(x) : bad();
    case fAtan: return std::atan(x);
    case fSinh: return std::sinh(x);
    case fCosh: return std::cosh(x);
    case fTanh: return std::tanh(x);
    case fInt: return std::trunc(x);
    case fFloor: return std::floor(x);
    case fCeil: return std::ceil(x);
    case fSign: return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    case fProbnorm:
    case fCdfNormal: return omb::prbnormcdf(x);
    case fPdfNormal: return pdfnormal(x);
    case fProbit: {
      double r = 0;
      return probit(x, &r) ? r : bad();
    }
    case fGamma: return x > 0 || x != std::floor(x) ? std::tgamma(x) : bad();
    case fLgamma: {
      double r = 0;
      return lgammaabs(x, &r) ? r : bad();
    }
    case fErf: return omb::prberf(x);
    case fErfc: return omb::prberfc(x);
    case fLogistic: return logistic(x);
    case fExpm1: return omb::prbexpm1(x);
    case fLog1p: return x > -1 ? omb::prblog1p(x) : bad();
    case fDigamma: {
      double r = 0;
      return digamma(x, &r) ? r : bad();
    }
    case fTrigamma: {
      double r = 0;
      return trigamma(x, &r) ? r : bad();
    }
    case fPolygamma: {
      double r = 0;
      return x == std::floor(x) && polygamma(static_cast<int>(x), a[1], &r) ? r : bad();
    }
    case fFact: return x >= 0 && x == std::floor(x) && x <= 170 ? std::tgamma(x + 1) : bad();
    case fMod: return a[1] != 0 ? std::fmod(x, a[1]) : bad();
    case fRound: {
      if (n < 2) return std::round(x);
      double r = 0;
      return roundunit(x, a[1], &r) ? r : bad();
    }
    case fAtan2: return std::atan2(x, a[1]);
    case fProbchi: {
      double r = 0;
      return probchi(x, a[1], &r) ? r : bad();
    }
    case fProbt: {
      double r = 0;
      return probt(x, a[1], &r) ? r : bad();
    }
    case fProbf: {
      double r = 0;
      return probf(x, a[1], a[2], &r) ? r : bad();
    }
    case fShapeSlope: {
      // the function's own call notes a point outside its domain
      double r = 0;
      return n >= 3 && probshapeslope(static_cast<int>(x), a + 1, &r) ? r : M;
    }
    default:
      return bad();
  }
}

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------
namespace {

inline int ordercmp(double a, double b) {
  const bool ma = ismissing(a), mb = ismissing(b);
  if (!ma && !mb) return a < b ? -1 : (a > b ? 1 : 0);
  const int ra = ma ? missingrank(a) : 100;
  const int rb = mb ? missingrank(b) : 100;
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}
inline bool truth(double x) { return !ismissing(x) && x == x && x != 0; }
// kAdd, kSub or kMul of two operands, missing when either is.
inline double arith(uint32_t op, double a, double b) {
  if (ismissing(a) || ismissing(b)) return missingvalue();
  return op == kAdd ? a + b : (op == kSub ? a - b : a * b);
}

std::string chartext(Program* prog, Instance* inst, const Expr* e);

}  // namespace

int ordercompare(double a, double b) { return ordercmp(a, b); }
bool truthof(double x) { return truth(x); }

namespace {

std::string trimright(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string numbertext(double v) {
  if (ismissing(v)) return ".";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

std::string chartext(Program* prog, Instance* inst, const Expr* e) {
  switch (e->op) {
    case Op::kStr: return e->name;
    case Op::kNum: return numbertext(e->number);
    case Op::kVar: {
      Sym* s = findsym(prog, e->name);
      if (s == nullptr) return "";
      if (s->chr >= 0) {
        const omb::ZvTextRecord& r = inst->textrecs[static_cast<size_t>(s->chr)];
        return trimright(std::string(r.text, static_cast<size_t>(r.length)));
      }
      return s->slot >= 0 ? numbertext(inst->slots[s->slot]) : "";
    }
    case Op::kConcat: {
      // a || b || c ... is a left chain as long as the list: its operands
      // are taken in a loop
      std::vector<const Expr*> rights;
      const Expr* first = e;
      while (first->op == Op::kConcat && first->args.size() == 2) {
        rights.push_back(first->args[1].get());
        first = first->args[0].get();
      }
      std::string text = chartext(prog, inst, first);
      for (auto it = rights.rbegin(); it != rights.rend(); ++it) text += chartext(prog, inst, *it);
      return text;
    }
    case Op::kCall: {
      if (e->args.empty()) return "";
      std::string s = chartext(prog, inst, e->args[0].get());
      if (e->name == "TRIM") return trimright(s);
      if (e->name == "LEFT") {
        size_t k = 0;
        while (k < s.size() && s[k] == ' ') ++k;
        return s.substr(k);
      }
      if (e->name == "UPCASE") return upper(s);
      if (e->name == "LOWCASE") {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      }
      if (e->name == "SUBSTR" && e->args.size() >= 2 && e->args[1]->op == Op::kNum) {
        const double p = e->args[1]->number;
        if (p < 1 || p > static_cast<double>(s.size())) return "";
        size_t len = std::string::npos;
        if (e->args.size() >= 3 && e->args[2]->op == Op::kNum && e->args[2]->number >= 0)
          len = static_cast<size_t>(e->args[2]->number);
        return s.substr(static_cast<size_t>(p) - 1, len);
      }
      return s;
    }
    default:
      return "";
  }
}

}  // namespace

namespace {

void keepnote(Program* prog, const Program::MathNote& note);

// A note that a hold of the library kept and now hands back.
void heldnote(void* owner, const void* bytes, uint32_t size) {
  Program::MathNote note{};
  if (size != sizeof note) return;
  std::memcpy(&note, bytes, sizeof note);
  keepnote(static_cast<Program*>(owner), note);
}

}  // namespace

void mathnote(Instance* inst, int fn, int32_t line, int32_t row, int32_t column) {
  if (fn == fPolygamma) fn = fTrigamma;  // a derivative of TRIGAMMA, at its argument
  Program* prog = inst->prog;
  // the data set's observation: under RANGE= the run reads a copy of the
  // rows in range, whose places are not the data set's numbers
  int64_t obs = std::max<int64_t>(omb::ombfprowobservation(row), 0);
  if (obs >= 1 && obs <= static_cast<int64_t>(prog->drawrows.size()))
    obs = prog->drawrows[static_cast<size_t>(obs - 1)];
  Program::MathNote note;
  std::memset(&note, 0, sizeof note);  // its bytes are compared when held
  note.obs = obs;
  note.line = line;
  note.column = fn < 0 ? 0 : column;
  note.fn = fn;
  // work whose values no observation may keep (an integration's trial
  // steps) hands its notes to the library's hold, which gives back those of
  // an observation the work then fails
  static_assert(sizeof note <= omb::kOmbNoteBytes);
  if (omb::ombnoteheld(&heldnote, prog, &note, sizeof note)) return;
  keepnote(prog, note);
}

namespace {

// The run keeps the first notes by observation and line, whichever
// task met them, so that the notes do not depend on the thread count; an
// observation run again (the passes of a fit, the iterations of a solve)
// meets its notes again and adds none.
void keepnote(Program* prog, const Program::MathNote& note) {
  const std::lock_guard<std::mutex> hold(prog->notelock);
  auto& notes = prog->notes;
  if (notes.count(note) != 0) return;
  if (notes.size() < prog->notelimit) {
    notes.insert(note);
    return;
  }
  prog->notesbeyond = true;
  if (notes.empty() || !(note < *notes.rbegin())) return;
  notes.erase(std::prev(notes.end()));
  notes.insert(note);
}

}  // namespace

void kelpixnotelimit(omb::ZvProgram* program, int32_t limit) {
  if (program != nullptr) P(program)->notelimit = static_cast<size_t>(limit < 1 ? 50 : limit);
}

void kelpixmathnotes(omb::ZvProgram* program, omb::ZvMessages* msgs) {
  if (program == nullptr) return;
  Program* prog = P(program);
  std::set<Program::MathNote> notes;
  bool beyond = false;
  {
    const std::lock_guard<std::mutex> hold(prog->notelock);
    notes.swap(prog->notes);
    beyond = prog->notesbeyond;
    prog->notesbeyond = false;
  }
  for (const Program::MathNote& n : notes) {
    const auto obs = static_cast<long long>(n.obs);
    if (n.fn < 0 && n.obs > 0) issue(msgs, omb::kZvLevelNote, kMsgDivideNoteAt, n.line, obs);
    else if (n.fn < 0) issue(msgs, omb::kZvLevelNote, kMsgDivideNote, n.line);
    else if (n.column > 0 && n.obs > 0)
      issue(msgs, omb::kZvLevelNote, kMsgMathNoteAtColumn, fnname(n.fn), n.line, n.column, obs);
    else if (n.column > 0) issue(msgs, omb::kZvLevelNote, kMsgMathNoteColumn, fnname(n.fn), n.line, n.column);
    else if (n.obs > 0) issue(msgs, omb::kZvLevelNote, kMsgMathNoteAt, fnname(n.fn), n.line, obs);
    else issue(msgs, omb::kZvLevelNote, kMsgMathNote, fnname(n.fn), n.line);
  }
  if (beyond) issue(msgs, omb::kZvLevelNote, kMsgMathNotesMore, static_cast<int>(notes.size()));
}

int64_t execute(Program* prog, Instance* inst, const CodeBlock& block, omb::ZvMessages* msgs, uint32_t* count) {
  constexpr int kLocalStack = 256;
  double local[kLocalStack];
  double* stack = local;
  if (block.maxstack + 8 > kLocalStack) {
    if (inst->stack.size() < static_cast<size_t>(block.maxstack + 8)) inst->stack.resize(static_cast<size_t>(block.maxstack + 8));
    stack = inst->stack.data();
  }
  double* sp = stack;  // next free
  double* const v = inst->slots.get();
  const double* const k = prog->constants.data();
  // the fused code when built, else the plain code (same positions)
  const Ins* const code = block.run.size() == block.code.size() ? block.run.data() : block.code.data();
  auto operand = [v, k](int32_t at, bool konst) { return konst ? k[at] : v[at]; };
  const size_t n = block.code.size();
  const double M = missingvalue();
  uint64_t backedges = 0;
  inst->links.clear();
  inst->draws.clear();
  size_t pc = 0;
  ++inst->executions;
  if (count != nullptr) *count = 1;
  while (pc < n) {
    const Ins& in = code[pc++];
    switch (in.code) {
      case kPush: *sp++ = v[in.a]; break;
      case kPushK: *sp++ = k[in.a]; break;
      case kStore: v[in.a] = *--sp; break;
      case kEqStore: {
        const double val = *--sp;
        const bool seidel = prog->seidelslot >= 0 && !ismissing(v[prog->seidelslot]) && v[prog->seidelslot] != 0.0;
        if (!prog->solving || seidel) v[in.a] = val;
        break;
      }
      case kPushResBase: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.a)];
        *sp++ = prog->solving ? v[t[1]] : v[t[0]];
        break;
      }
      case kPushFitted: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.a)];
        const bool fitted = !prog->solving && prog->slotowner[static_cast<size_t>(t[0])]->fitted;
        *sp++ = v[fitted ? t[1] : t[0]];
        break;
      }
      case kPop: --sp; break;
      case kDup: *sp = sp[-1]; ++sp; break;
      case kAdd: { const double b = *--sp, a = sp[-1]; sp[-1] = ismissing(a) || ismissing(b) ? M : a + b; break; }
      case kSub: { const double b = *--sp, a = sp[-1]; sp[-1] = ismissing(a) || ismissing(b) ? M : a - b; break; }
      case kMul: { const double b = *--sp, a = sp[-1]; sp[-1] = ismissing(a) || ismissing(b) ? M : a * b; break; }
      case kDiv: {
        const double b = *--sp, a = sp[-1];
        if (ismissing(a) || ismissing(b)) {
          sp[-1] = M;
        } else if (b == 0) {
          sp[-1] = M;
          mathnote(inst, -1, block.lineat(pc - 1), 0);
        } else {
          sp[-1] = a / b;
        }
        break;
      }
      case kPow: {
        const double b = *--sp, a = sp[-1];
        sp[-1] = ismissing(a) || ismissing(b) ? M : omb::prbpow(a, b);
        break;
      }
      case kNeg: sp[-1] = ismissing(sp[-1]) ? M : -sp[-1]; break;
      case kPlus: break;
      case kNot: sp[-1] = truth(sp[-1]) ? 0.0 : 1.0; break;
      case kLt: { const double b = *--sp; sp[-1] = ordercmp(sp[-1], b) < 0; break; }
      case kLe: { const double b = *--sp; sp[-1] = ordercmp(sp[-1], b) <= 0; break; }
      case kGt: { const double b = *--sp; sp[-1] = ordercmp(sp[-1], b) > 0; break; }
      case kGe: { const double b = *--sp; sp[-1] = ordercmp(sp[-1], b) >= 0; break; }
      case kEq: { const double b = *--sp; sp[-1] = ordercmp(sp[-1], b) == 0; break; }
      case kNe: { const double b = *--sp; sp[-1] = ordercmp(sp[-1], b) != 0; break; }
      case kAnd: { const double b = *--sp; sp[-1] = truth(sp[-1]) && truth(b); break; }
      case kOr: { const double b = *--sp; sp[-1] = truth(sp[-1]) || truth(b); break; }
      case kMinOp: { const double b = *--sp; if (ordercmp(b, sp[-1]) < 0) sp[-1] = b; break; }
      case kMaxOp: { const double b = *--sp; if (ordercmp(b, sp[-1]) > 0) sp[-1] = b; break; }
      case kJmp:
        // a backward jump (GOTO) counts like a loop's back edge
        if (static_cast<size_t>(in.a) < pc && ++backedges > 10000000ull) {
          issue(msgs, omb::kZvLevelError, kMsgAbort, block.lineat(pc - 1));
          return omb::kExecAbort;
        }
        pc = static_cast<size_t>(in.a);
        break;
      case kJf: if (!truth(*--sp)) pc = static_cast<size_t>(in.a); break;
      case kJt: if (truth(*--sp)) pc = static_cast<size_t>(in.a); break;
      case kLoopBack:
        if (++backedges > 10000000ull) {
          issue(msgs, omb::kZvLevelError, kMsgAbort, block.lineat(pc - 1));
          return omb::kExecAbort;
        }
        pc = static_cast<size_t>(in.a);
        break;
      case kCountLoop: {
        const std::vector<int32_t>& t = prog->tables[in.aux];
        const double i = v[t[0]], to = v[t[1]], by = v[t[2]];
        if (ismissing(i) || ismissing(to) || ismissing(by) || (by >= 0 ? i > to : i < to)) pc = static_cast<size_t>(in.a);
        break;
      }
      case kFn1:
      case kFn2:
      case kFnN: {
        const int argc = in.code == kFn1 ? 1 : (in.code == kFn2 ? 2 : in.n);
        sp -= argc;
        bool domain = false;
        const bool faultwatch = !faultflag();
        argoverflow(inst, sp, argc, 0, pc - 1);
        const double r = callbuiltin(in.a, sp, argc, inst, &domain);
        if (domain) mathnote(inst, in.a, block.lineat(pc - 1), 0, in.b);
        if (faultwatch && faultflag()) omb::ombfpnotefault(block.lineat(pc - 1), 0);
        *sp++ = r;
        break;
      }
      case kLag: {
        const LagQueue& q = prog->lags[static_cast<size_t>(in.a)];
        double* buf = inst->lagbuf.get() + q.offset;
        uint32_t& fill = inst->lagfill[static_cast<size_t>(in.a)];
        uint32_t& head = inst->laghead[static_cast<size_t>(in.a)];
        const double cur = sp[-1];
        uint64_t& stamp = inst->lagstamp[static_cast<size_t>(in.a)];
        if (stamp == inst->observation && fill > 0) {
          // the same observation again: replace its value, read as before
          buf[head == 0 ? q.order - 1 : head - 1] = cur;
          sp[-1] = inst->lagread[static_cast<size_t>(in.a)];
          break;
        }
        stamp = inst->observation;
        sp[-1] = fill >= q.order ? buf[head] : (q.zero ? 0.0 : M);
        inst->lagread[static_cast<size_t>(in.a)] = sp[-1];
        buf[head] = cur;
        head = head + 1 == q.order ? 0 : head + 1;
        if (fill < q.order) ++fill;
        break;
      }
      case kAIndex: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.a)];
        const double i = sp[-1];
        if (ismissing(i) || i != std::floor(i) || i < 1 || i > t[0]) {
          issue(msgs, omb::kZvLevelError, kMsgIndexRange, t[1], numbertext(i).c_str());
          return omb::kExecAbort;
        }
        sp[-1] = i - 1;
        break;
      }
      case kALoad: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.a)];
        const double i = sp[-1];
        if (ismissing(i) || i != std::floor(i) || i < 1 || i > static_cast<double>(t.size())) {
          issue(msgs, omb::kZvLevelError, kMsgIndexRange, block.lineat(pc - 1), numbertext(i).c_str());
          return omb::kExecAbort;
        }
        sp[-1] = v[t[static_cast<size_t>(i) - 1]];
        break;
      }
      case kAStore: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.a)];
        const double i = *--sp;
        const double x = *--sp;
        if (ismissing(i) || i != std::floor(i) || i < 1 || i > static_cast<double>(t.size())) {
          issue(msgs, omb::kZvLevelError, kMsgIndexRange, block.lineat(pc - 1), numbertext(i).c_str());
          return omb::kExecAbort;
        }
        v[t[static_cast<size_t>(i) - 1]] = x;
        break;
      }
      case kDelete: return omb::kExecDelete;
      case kStopC: return omb::kExecStop;
      case kAbortC: return omb::kExecAbort;
      case kLinkC:
        if (inst->links.size() >= 10000) {
          issue(msgs, omb::kZvLevelError, kMsgAbort, block.lineat(pc - 1));
          return omb::kExecAbort;
        }
        inst->links.push_back(static_cast<int32_t>(pc));
        pc = static_cast<size_t>(in.a);
        break;
      case kReturnC:
        if (inst->links.empty()) return omb::kExecContinue;
        pc = static_cast<size_t>(inst->links.back());
        inst->links.pop_back();
        break;
      case kEnd: return omb::kExecContinue;
      case kPut: {
        std::string line;
        for (const PutItem& it : prog->puts[static_cast<size_t>(in.a)]) {
          if (!line.empty()) line.push_back(' ');
          if (it.named) line += it.text + "=";
          if (it.slot >= 0) line += numbertext(v[it.slot]);
          else if (it.chr >= 0) {
            const omb::ZvTextRecord& r = inst->textrecs[static_cast<size_t>(it.chr)];
            line += trimright(std::string(r.text, static_cast<size_t>(r.length)));
          } else {
            line += it.text;
          }
        }
        writeline(msgs, line);
        break;
      }
      case kCAssign: {
        const CharOp& op = prog->charops[static_cast<size_t>(in.a)];
        const std::string text = chartext(prog, inst, op.expr.get());
        omb::ZvTextRecord& r = inst->textrecs[static_cast<size_t>(op.target)];
        const size_t w = static_cast<size_t>(r.length);
        std::memset(r.text, ' ', w);
        std::memcpy(r.text, text.data(), std::min(w, text.size()));
        break;
      }
      case kCCompare: {
        const CharOp& op = prog->charops[static_cast<size_t>(in.a)];
        const int c = trimright(chartext(prog, inst, op.expr.get())).compare(trimright(chartext(prog, inst, op.rhs.get())));
        bool r = false;
        switch (op.cmp) {
          case Op::kEq: r = c == 0; break;
          case Op::kNe: r = c != 0; break;
          case Op::kLt: r = c < 0; break;
          case Op::kLe: r = c <= 0; break;
          case Op::kGt: r = c > 0; break;
          case Op::kGe: r = c >= 0; break;
          default: break;
        }
        *sp++ = r ? 1.0 : 0.0;
        break;
      }
      case kDerivSkip:
        if (inst->derivlevel == 0) pc = static_cast<size_t>(in.a);
        break;
      // ---- fused sequences (fuse.cpp): pc is already one past their first
      // instruction; each steps over the rest of its sequence
      case kFCopy:
        v[in.b] = v[in.a];
        pc += 1;
        break;
      case kFCopyRun: {
        const Ins* term = &in;
        for (uint32_t t = 0; t < in.aux; ++t, term += 2) v[term->b] = v[term->a];
        pc += 2 * static_cast<size_t>(in.aux) - 1;
        break;
      }
      case kFOpV:
        sp[-1] = arith(in.aux, sp[-1], operand(in.a, in.n & 1));
        pc += 1;
        break;
      case kFPushOp:
        *sp++ = arith(in.aux, operand(in.a, in.n & 1), operand(in.b, in.n & 2));
        pc += 2;
        break;
      case kFMulAcc: {
        const double term = arith(kMul, operand(in.a, in.n & 1), operand(in.b, in.n & 2));
        sp[-1] = arith(in.aux, sp[-1], term);
        pc += 3;
        break;
      }
      case kFMulAccRun: {
        // one accumulator, the terms in their order
        double acc = sp[-1];
        const Ins* term = &in;
        for (uint32_t t = 0; t < in.aux; ++t, term += 4)
          acc = arith(static_cast<uint32_t>(term->n >> 2), acc,
                      arith(kMul, operand(term->a, term->n & 1), operand(term->b, term->n & 2)));
        sp[-1] = acc;
        pc += 4 * static_cast<size_t>(in.aux) - 1;
        break;
      }
      case kFEqStoreV: {
        const bool seidel = prog->seidelslot >= 0 && !ismissing(v[prog->seidelslot]) && v[prog->seidelslot] != 0.0;
        if (!prog->solving || seidel) v[in.b] = v[in.a];
        pc += 1;
        break;
      }
      case kFResid: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.b)];
        *sp++ = arith(kSub, v[in.a], prog->solving ? v[t[1]] : v[t[0]]);
        pc += 2;
        break;
      }
      case kCopyActual: {
        const std::vector<int32_t>& t = prog->tables[static_cast<size_t>(in.a)];
        // A solve keeps ACTUAL. for the data: a missing value stays missing.
        if (ismissing(v[t[1]]) && !prog->solving) v[t[1]] = v[t[0]];
        break;
      }
    }
  }
  return omb::kExecContinue;
}

}  // namespace kelpix
