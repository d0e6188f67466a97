// Blocks of observations: the model program's code run once over the rows
// of a block, each instruction over every row before the next instruction.
//
// A row of a block starts as a row of the row-by-row path does after the
// observation reset and the data binding: the slots the reset clears are
// missing, the data slots hold the row's data, every other slot holds the
// instance's value.  The code may store only cleared slots, so no row sees
// a value another row made, and it has no branch, so every row runs the same
// instructions in the same order; each row's arithmetic is then that of the
// row-by-row path, operation for operation, and so are its bits.
//
// Each slot the code stores or the data fill is kept per row (a lane of
// kBlockRows values); a slot that is the same for the whole block (a
// parameter, a constant) is read from its one place.  A stack entry is a
// lane or one value.
//
// A row whose execution issues a run-time note stops the block before it:
// the caller runs it alone, where the note is issued in its place among the
// messages.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

#include "internal.h"
#include "prb/prb.h"


// The loops below carry no dependence between iterations: the GNU compiler
// is told so (others decide for themselves).
#if defined(__GNUC__) && !defined(__clang__)
#define OMB_IVDEP _Pragma("GCC ivdep")
#else
#define OMB_IVDEP
#endif
namespace kelpix {

namespace {

bool overflowed(double v) { return std::isinf(v) || std::fabs(v) == std::numeric_limits<double>::max(); }

constexpr size_t kRows = static_cast<size_t>(kBlockRows);
// Lanes (and stack positions) lie kStride values apart, one cache line
// more than a block's rows: at a stride of a power of two every lane's row r
// would fall in the same few cache sets, and reading a row across the lanes
// would miss the cache on every lane.
constexpr size_t kStride = kRows + 8;

bool blockcode(Code c) {
  switch (c) {
    case kPush: case kPushK: case kStore: case kPop: case kDup:
    case kAdd: case kSub: case kMul: case kDiv: case kPow: case kNeg: case kNot: case kPlus:
    case kLt: case kLe: case kGt: case kGe: case kEq: case kNe: case kAnd: case kOr: case kMinOp: case kMaxOp:
    case kFn1: case kFn2: case kFnN: case kEnd: case kCopyActual: case kDerivSkip:
    case kEqStore: case kPushResBase: case kPushFitted:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The plan of a block's code
// ---------------------------------------------------------------------------
void planblock(const Program* prog, CodeBlock* block) {
  block->blockable = false;
  block->blockclear.clear();
  block->blockslots.clear();
  block->blockclearplain.clear();
  const std::vector<Ins>& code = block->code;
  if (code.empty() || !prog->lags.empty()) return;
  const size_t nslots = static_cast<size_t>(std::max(prog->nslots, 0));
  std::vector<uint8_t> cleared(nslots, 0);
  for (const Sym* s : prog->resetmissing)
    if (s->slot >= 0 && static_cast<size_t>(s->slot) < nslots) cleared[static_cast<size_t>(s->slot)] = 1;
  // First use of each slot when the derivative code runs (derivs) and when
  // the derivative skip steps over it (plain): 0 none, 1 a store, 2 any
  // other use (a read, a conditional store).
  std::vector<uint8_t> derivs(nslots, 0), plain(nslots, 0);
  size_t skipend = 0;  // the derivative skip's region ends before this position
  auto valid = [&](int32_t s) { return s >= 0 && static_cast<size_t>(s) < nslots; };
  auto use = [&](int32_t s, bool store, size_t pc) {
    if (!valid(s)) return false;
    const uint8_t kind = store ? 1 : 2;
    if (derivs[static_cast<size_t>(s)] == 0) derivs[static_cast<size_t>(s)] = kind;
    if (pc >= skipend && plain[static_cast<size_t>(s)] == 0) plain[static_cast<size_t>(s)] = kind;
    return true;
  };
  for (size_t pc = 0; pc < code.size(); ++pc) {
    const Ins& in = code[pc];
    if (!blockcode(in.code)) return;
    bool ok = true;
    switch (in.code) {
      case kPush:
        ok = use(in.a, false, pc);
        break;
      case kStore:
      case kEqStore:
        ok = use(in.a, true, pc) && cleared[static_cast<size_t>(in.a)] != 0;
        break;
      case kFn1:
      case kFn2:
      case kFnN:
        ok = in.a < kFnFirstRandom;
        break;
      case kDerivSkip:
        // a forward skip over derivative code only
        ok = static_cast<size_t>(in.a) > pc && static_cast<size_t>(in.a) <= code.size();
        skipend = std::max(skipend, static_cast<size_t>(in.a));
        break;
      case kPushResBase:
      case kPushFitted:
      case kCopyActual: {
        const size_t t = static_cast<size_t>(in.a);
        ok = t < prog->tables.size() && prog->tables[t].size() >= 2 && use(prog->tables[t][0], false, pc) &&
             use(prog->tables[t][1], false, pc);
        if (ok && in.code == kCopyActual) ok = cleared[static_cast<size_t>(prog->tables[t][1])] != 0;
        break;
      }
      default:
        break;
    }
    if (!ok) return;
  }
  for (size_t s = 0; s < nslots; ++s) {
    if (cleared[s] == 0 || derivs[s] == 0) continue;
    block->blockslots.push_back(static_cast<int32_t>(s));
    if (derivs[s] != 1) block->blockclear.push_back(static_cast<int32_t>(s));
    if (plain[s] != 1) block->blockclearplain.push_back(static_cast<int32_t>(s));
  }
  block->blockable = true;
}

namespace {

// Whether the program's group 0 can run a block now.
bool blockready(const Program* prog) {
  return prog->groups[0].blockable && !prog->solving && prog->odevectorsyms.empty() &&
         !prog->anyodetable.load(std::memory_order_acquire) && !prog->anybyref.load(std::memory_order_acquire);
}

// A source of values for the rows: a lane (row r at p[r]) or one value.
// `clean` says no row's value is a NaN, so none is missing: arithmetic on
// clean sources needs no missing-value rule and runs as plain loops.
struct Src {
  const double* p;
  bool one;
  bool clean = false;
  double at(size_t r) const { return one ? *p : p[r]; }
};

inline Src onevalue(const double* p) { return Src{p, true, *p == *p}; }

// Whether none of the n values is a NaN.
bool nonan(const double* p, size_t n) {
  double bad = 0;  // a double flag: the loop vectorizes
OMB_IVDEP
  for (size_t r = 0; r < n; ++r) bad = p[r] != p[r] ? 1.0 : bad;
  return bad == 0;
}

template <uint32_t Op>
inline double plain(double a, double b) {
  return Op == kAdd ? a + b : (Op == kSub ? a - b : a * b);
}

// out := a op b over n rows of clean sources; whether the results are clean
// too.  out may be a or b's lane (each row reads only its own values).
template <uint32_t Op>
bool plainrows(double* out, Src a, Src b, size_t n) {
  double bad = 0;  // a double flag: the loop vectorizes
  if (a.one) {
    const double x = *a.p;
    const double* y = b.p;
OMB_IVDEP
    for (size_t r = 0; r < n; ++r) {
      const double v = plain<Op>(x, y[r]);
      out[r] = v;
      bad = v != v ? 1.0 : bad;
    }
  } else if (b.one) {
    const double* x = a.p;
    const double y = *b.p;
OMB_IVDEP
    for (size_t r = 0; r < n; ++r) {
      const double v = plain<Op>(x[r], y);
      out[r] = v;
      bad = v != v ? 1.0 : bad;
    }
  } else {
    const double* x = a.p;
    const double* y = b.p;
OMB_IVDEP
    for (size_t r = 0; r < n; ++r) {
      const double v = plain<Op>(x[r], y[r]);
      out[r] = v;
      bad = v != v ? 1.0 : bad;
    }
  }
  return bad == 0;
}

// The rows of one block on an instance.
class BlockRun {
 public:
  BlockRun(const Program* prog, Instance* inst, const CodeBlock& block, size_t rows)
      : prog_(prog), inst_(inst), block_(block), rows_(rows), v_(inst->slots.get()), k_(prog->constants.data()),
        lanes_(inst->blocklanes.data()), lane_(inst->blocklane.data()), clean_(inst->blockclean.data()),
        stack_(inst->blockstack.data()), ones_(static_cast<size_t>(block.maxstack) + 2) {}

  // Runs the code; the rows done from the first.
  size_t run(omb::ZvMessages* msgs);

 private:
  Src slot(int32_t s) const {
    const int32_t at = lane_[static_cast<size_t>(s)];
    return at >= 0 ? Src{lanes_ + static_cast<size_t>(at) * kStride, false, clean_[at] != 0} : onevalue(v_ + s);
  }
  double* lane(int32_t s) { return lanes_ + static_cast<size_t>(lane_[static_cast<size_t>(s)]) * kStride; }
  uint8_t& laneclean(int32_t s) { return clean_[lane_[static_cast<size_t>(s)]]; }
  Src konst(int32_t a) const { return onevalue(k_ + a); }
  Src operand(int32_t a, bool isconst) const { return isconst ? konst(a) : slot(a); }
  double* own(size_t pos) { return stack_ + pos * kStride; }
  Src top(size_t pos) const { return st_[pos]; }

  // Places x at stack position pos (a lane is copied into the position's own).
  void put(size_t pos, Src x) {
    if (x.one) {
      ones_[pos] = *x.p;
      st_[pos] = Src{&ones_[pos], true, x.clean};
      return;
    }
    double* out = own(pos);
    if (x.p != out) std::copy(x.p, x.p + rows_, out);
    st_[pos] = Src{out, false, x.clean};
  }
  // Stores x into slot s (a lane: the code stores only cleared slots).
  void store(int32_t s, Src x) {
    double* out = lane(s);
    if (x.one) {
      std::fill(out, out + rows_, *x.p);
    } else if (x.p != out) {
      std::copy(x.p, x.p + rows_, out);
    }
    laneclean(s) = x.clean ? 1 : 0;
  }
  // Addition, subtraction or multiplication at stack position pos: plain
  // loops on clean sources, the missing-value rule otherwise.
  void arith(size_t pos, uint32_t op, Src a, Src b);
  // out := f(a, b) row by row at stack position pos.
  template <class F>
  void binary(size_t pos, Src a, Src b, F f) {
    if (a.one && b.one) {
      ones_[pos] = f(*a.p, *b.p);
      st_[pos] = onevalue(&ones_[pos]);
      return;
    }
    double* out = own(pos);
    const size_t n = rows_;
    if (a.one) {
      const double x = *a.p;
      for (size_t r = 0; r < n; ++r) out[r] = f(x, b.p[r]);
    } else if (b.one) {
      const double y = *b.p;
      for (size_t r = 0; r < n; ++r) out[r] = f(a.p[r], y);
    } else {
      for (size_t r = 0; r < n; ++r) out[r] = f(a.p[r], b.p[r]);
    }
    st_[pos] = Src{out, false};
  }

  const Program* prog_;
  Instance* inst_;
  const CodeBlock& block_;
  size_t rows_;
  double* v_;
  const double* k_;
  double* lanes_;
  const int32_t* lane_;
  uint8_t* clean_;
  double* stack_;
  std::vector<double> ones_;
  std::vector<Src> st_ = std::vector<Src>(ones_.size());
};

inline double arith(uint32_t op, double a, double b) {
  if (ismissing(a) || ismissing(b)) return missingvalue();
  return op == kAdd ? a + b : (op == kSub ? a - b : a * b);
}

// acc := acc op (a * b) row by row, a missing operand giving a missing value;
// whether acc is clean after (never when it or an operand was not before).
template <uint32_t Op>
bool mulacc(double* acc, bool accclean, Src a, Src b, size_t rows) {
  if (accclean && a.clean && b.clean) {
    double bad = 0;  // a double flag: the loop vectorizes
    if (a.one && b.one) {
      const double prod = *a.p * *b.p;
OMB_IVDEP
      for (size_t r = 0; r < rows; ++r) {
        const double v = plain<Op>(acc[r], prod);
        acc[r] = v;
        bad = v != v ? 1.0 : bad;
      }
    } else if (a.one || b.one) {
      const double x = a.one ? *a.p : *b.p;
      const double* y = a.one ? b.p : a.p;
      // x * y and y * x are the same number
OMB_IVDEP
      for (size_t r = 0; r < rows; ++r) {
        const double v = plain<Op>(acc[r], x * y[r]);
        acc[r] = v;
        bad = v != v ? 1.0 : bad;
      }
    } else {
OMB_IVDEP
      for (size_t r = 0; r < rows; ++r) {
        const double v = plain<Op>(acc[r], a.p[r] * b.p[r]);
        acc[r] = v;
        bad = v != v ? 1.0 : bad;
      }
    }
    return bad == 0;
  }
  const double M = missingvalue();
  auto step = [M](double s, double x, double y) {
    if (ismissing(x) || ismissing(y)) return M;
    const double prod = x * y;
    if (ismissing(s) || ismissing(prod)) return M;
    return Op == kAdd ? s + prod : s - prod;
  };
  if (a.one && b.one) {
    const double x = *a.p, y = *b.p;
    for (size_t r = 0; r < rows; ++r) acc[r] = step(acc[r], x, y);
  } else if (a.one) {
    const double x = *a.p;
    for (size_t r = 0; r < rows; ++r) acc[r] = step(acc[r], x, b.p[r]);
  } else if (b.one) {
    const double y = *b.p;
    for (size_t r = 0; r < rows; ++r) acc[r] = step(acc[r], a.p[r], y);
  } else {
    for (size_t r = 0; r < rows; ++r) acc[r] = step(acc[r], a.p[r], b.p[r]);
  }
  return false;
}

void BlockRun::arith(size_t pos, uint32_t op, Src a, Src b) {
  if (a.one && b.one) {
    ones_[pos] = kelpix::arith(op, *a.p, *b.p);
    st_[pos] = onevalue(&ones_[pos]);
    return;
  }
  if (!a.clean || !b.clean) {
    binary(pos, a, b, [op](double x, double y) { return kelpix::arith(op, x, y); });
    return;
  }
  double* out = own(pos);
  const bool clean = op == kAdd   ? plainrows<kAdd>(out, a, b, rows_)
                     : op == kSub ? plainrows<kSub>(out, a, b, rows_)
                                  : plainrows<kMul>(out, a, b, rows_);
  st_[pos] = Src{out, false, clean};
}

size_t BlockRun::run(omb::ZvMessages*) {
  const double M = missingvalue();
  const Ins* const code = block_.run.size() == block_.code.size() ? block_.run.data() : block_.code.data();
  const size_t n = block_.code.size();
  size_t sp = 0;  // next free stack position
  size_t pc = 0;
  while (pc < n && rows_ > 0) {
    const Ins& in = code[pc++];
    switch (in.code) {
      case kPush: put(sp++, slot(in.a)); break;
      case kPushK: put(sp++, konst(in.a)); break;
      case kStore: store(in.a, top(--sp)); break;
      case kEqStore: store(in.a, top(--sp)); break;
      case kPushResBase: put(sp++, slot(prog_->tables[static_cast<size_t>(in.a)][0])); break;
      case kPushFitted: {
        const std::vector<int32_t>& t = prog_->tables[static_cast<size_t>(in.a)];
        put(sp++, slot(prog_->slotowner[static_cast<size_t>(t[0])]->fitted ? t[1] : t[0]));
        break;
      }
      case kPop: --sp; break;
      case kDup: put(sp, top(sp - 1)); ++sp; break;
      case kAdd: case kSub: case kMul: {
        const uint32_t op = in.code;
        --sp;
        arith(sp - 1, op, top(sp - 1), top(sp));
        break;
      }
      case kDiv: {
        --sp;
        const Src a = top(sp - 1), b = top(sp);
        for (size_t r = 0; r < rows_; ++r) {
          const double x = a.at(r), y = b.at(r);
          if (!ismissing(x) && !ismissing(y) && y == 0)
            mathnote(inst_, -1, block_.lineat(pc - 1), static_cast<int32_t>(r));
        }
        binary(sp - 1, a, b, [M](double x, double y) { return ismissing(x) || ismissing(y) || y == 0 ? M : x / y; });
        break;
      }
      case kPow:
        --sp;
        binary(sp - 1, top(sp - 1), top(sp),
               [M](double a, double b) { return ismissing(a) || ismissing(b) ? M : omb::prbpow(a, b); });
        break;
      case kNeg: {
        const Src a = top(sp - 1);
        binary(sp - 1, a, a, [M](double x, double) { return ismissing(x) ? M : -x; });
        break;
      }
      case kPlus: break;
      case kNot: {
        const Src a = top(sp - 1);
        binary(sp - 1, a, a, [](double x, double) { return truthof(x) ? 0.0 : 1.0; });
        break;
      }
      case kLt: case kLe: case kGt: case kGe: case kEq: case kNe: {
        const Code op = in.code;
        --sp;
        binary(sp - 1, top(sp - 1), top(sp), [op](double a, double b) {
          const int c = ordercompare(a, b);
          switch (op) {
            case kLt: return c < 0 ? 1.0 : 0.0;
            case kLe: return c <= 0 ? 1.0 : 0.0;
            case kGt: return c > 0 ? 1.0 : 0.0;
            case kGe: return c >= 0 ? 1.0 : 0.0;
            case kEq: return c == 0 ? 1.0 : 0.0;
            default: return c != 0 ? 1.0 : 0.0;
          }
        });
        break;
      }
      case kAnd:
        --sp;
        binary(sp - 1, top(sp - 1), top(sp), [](double a, double b) { return truthof(a) && truthof(b) ? 1.0 : 0.0; });
        break;
      case kOr:
        --sp;
        binary(sp - 1, top(sp - 1), top(sp), [](double a, double b) { return truthof(a) || truthof(b) ? 1.0 : 0.0; });
        break;
      case kMinOp:
        --sp;
        binary(sp - 1, top(sp - 1), top(sp), [](double a, double b) { return ordercompare(b, a) < 0 ? b : a; });
        break;
      case kMaxOp:
        --sp;
        binary(sp - 1, top(sp - 1), top(sp), [](double a, double b) { return ordercompare(b, a) > 0 ? b : a; });
        break;
      case kFn1: case kFn2: case kFnN: {
        const size_t argc = in.code == kFn1 ? 1 : (in.code == kFn2 ? 2 : in.n);
        sp -= argc;
        double args[256];
        Src from[256];
        for (size_t j = 0; j < argc; ++j) from[j] = top(sp + j);
        double* out = own(sp);
        bool faultwatch = !faultflag();
        for (size_t r = 0; r < rows_; ++r) {
          for (size_t j = 0; j < argc; ++j) args[j] = from[j].at(r);
          argoverflow(inst_, args, static_cast<int>(argc), static_cast<int32_t>(r), pc - 1);
          bool domain = false;
          out[r] = callbuiltin(in.a, args, static_cast<int>(argc), inst_, &domain);
          if (faultwatch && faultflag()) {
            omb::ombfpnotefault(block_.lineat(pc - 1), static_cast<int32_t>(r));
            faultwatch = false;
          }
          if (domain)
            mathnote(inst_, in.a, block_.lineat(pc - 1), static_cast<int32_t>(r), in.b);
        }
        st_[sp++] = Src{out, false};
        break;
      }
      case kEnd: pc = n; break;
      case kDerivSkip:
        if (inst_->derivlevel == 0) pc = static_cast<size_t>(in.a);
        break;
      case kCopyActual: {
        // A fit fills ACTUAL. from the variable where the data left it missing.
        const std::vector<int32_t>& t = prog_->tables[static_cast<size_t>(in.a)];
        const Src from = slot(t[0]);
        double* to = lane(t[1]);
        for (size_t r = 0; r < rows_; ++r)
          if (ismissing(to[r])) to[r] = from.at(r);
        laneclean(t[1]) = nonan(to, rows_) ? 1 : 0;
        break;
      }
      // ---- fused sequences: pc is one past their first instruction
      case kFCopy:
        store(in.b, slot(in.a));
        pc += 1;
        break;
      case kFCopyRun: {
        const Ins* term = &in;
        for (uint32_t t = 0; t < in.aux; ++t, term += 2) store(term->b, slot(term->a));
        pc += 2 * static_cast<size_t>(in.aux) - 1;
        break;
      }
      case kFOpV: {
        const uint32_t op = in.aux;
        arith(sp - 1, op, top(sp - 1), operand(in.a, in.n & 1));
        pc += 1;
        break;
      }
      case kFPushOp: {
        const uint32_t op = in.aux;
        arith(sp, op, operand(in.a, in.n & 1), operand(in.b, in.n & 2));
        ++sp;
        pc += 2;
        break;
      }
      case kFMulAcc:
      case kFMulAccRun: {
        // one accumulator per row, the terms in their order
        const size_t terms = in.code == kFMulAcc ? 1 : in.aux;
        const Src acc0 = top(sp - 1);
        double* acc = own(sp - 1);
        bool clean = acc0.clean;
        if (acc0.one) {
          std::fill(acc, acc + rows_, *acc0.p);
        } else if (acc0.p != acc) {
          std::copy(acc0.p, acc0.p + rows_, acc);
        }
        const Ins* term = &in;
        for (size_t t = 0; t < terms; ++t, term += 4) {
          const uint32_t op = in.code == kFMulAcc ? in.aux : static_cast<uint32_t>(term->n >> 2);
          const Src a = operand(term->a, term->n & 1), b = operand(term->b, term->n & 2);
          clean = op == kAdd ? mulacc<kAdd>(acc, clean, a, b, rows_) : mulacc<kSub>(acc, clean, a, b, rows_);
        }
        st_[sp - 1] = Src{acc, false, clean};
        pc += in.code == kFMulAcc ? 3 : 4 * terms - 1;
        break;
      }
      case kFEqStoreV:
        store(in.b, slot(in.a));
        pc += 1;
        break;
      case kFResid: {
        const std::vector<int32_t>& t = prog_->tables[static_cast<size_t>(in.b)];
        arith(sp, kSub, slot(in.a), slot(t[0]));
        ++sp;
        pc += 2;
        break;
      }
      default:
        // not in a plan's code
        return 0;
    }
  }
  return rows_;
}

}  // namespace

// ---------------------------------------------------------------------------
// Overflow
// ---------------------------------------------------------------------------
namespace {

// The overflow flag of the thread's double arithmetic, read twice for every
// row a program runs alone.  Where that arithmetic is the SSE unit's, its
// control word is read alone: the x87 unit's status, which fetestexcept
// reads too at about twice the cost, is not touched by double arithmetic.
bool overflowflag() {
#if defined(__SSE2_MATH__)
  return (_mm_getcsr() & _MM_EXCEPT_OVERFLOW) != 0;
#else
  return std::fetestexcept(FE_OVERFLOW) != 0;
#endif
}

}  // namespace

bool faultflag() {
#if defined(__SSE2_MATH__)
  return (_mm_getcsr() & (_MM_EXCEPT_DIV_ZERO | _MM_EXCEPT_INVALID)) != 0;
#else
  return std::fetestexcept(FE_DIVBYZERO | FE_INVALID) != 0;
#endif
}

void argoverflow(Instance* inst, const double* args, int n, int32_t row, size_t pc) {
  bool any = false;
  for (int j = 0; j < n; ++j) any = any || overflowed(args[j]);
  if (!any) return;
  if (inst->argoverflowrow < 0 || row < inst->argoverflowrow ||
      (row == inst->argoverflowrow && pc < inst->argoverflowpc)) {
    inst->argoverflowrow = row;
    inst->argoverflowpc = pc;
  }
}

RunOverflow::RunOverflow(Instance* inst) : hold_(true), clean_(!overflowflag()) { inst->argoverflowrow = -1; }

void RunOverflow::finish(Instance* inst, const CodeBlock& block, int rows) {
  const bool raised = (hold_.held() & static_cast<uint32_t>(FE_OVERFLOW)) != 0;
  const int32_t argrow = inst->argoverflowrow;
  const size_t argpc = inst->argoverflowpc;
  inst->argoverflowrow = -1;
  if (!raised && !(clean_ && overflowflag())) return;
  if (raised) std::feraiseexcept(FE_OVERFLOW);
  const int n = rows > 0 ? rows : 1;
  int firstrow = n;
  int32_t line = 0;
  size_t firstpc = 0;
  for (size_t pc = 0; pc < block.code.size(); ++pc) {
    const Ins& in = block.code[pc];
    if ((in.code != kStore && in.code != kEqStore) || in.a < 0) continue;
    const auto slot = static_cast<size_t>(in.a);
    const int32_t lane = rows > 0 && slot < inst->blocklane.size() ? inst->blocklane[slot] : -1;
    const double* values = lane >= 0 ? inst->blocklanes.data() + static_cast<size_t>(lane) * kStride : nullptr;
    for (int r = 0; r < firstrow; ++r) {
      const double v = values != nullptr ? values[r] : inst->slots[slot];
      if (overflowed(v)) {
        firstrow = r;
        line = block.lineat(pc);
        firstpc = pc;
        break;
      }
    }
  }
  // a function given an overflowed argument, where it comes first
  if (argrow >= 0 && argrow < n && (argrow < firstrow || (argrow == firstrow && argpc < firstpc))) {
    firstrow = argrow;
    line = block.lineat(argpc);
  }
  // A row-by-row run is one row even when no store shows the overflow.
  if (firstrow < n) omb::ombfpnoteoverflow(line, firstrow);
  else if (rows == 0) omb::ombfpnoteoverflow(0, 0);
}

// ---------------------------------------------------------------------------
// The entry points
// ---------------------------------------------------------------------------
bool kelpixblockable(omb::ZvProgram* program) { return program != nullptr && blockready(P(program)); }

int kelpixrunblock(omb::ZvProgram* program, int task, uint32_t derivlevel, int rows, int ninputs,
                   omb::ZvSymbol* const* inputs, const double* const* values, omb::ZvMessages* messages) {
  if (program == nullptr || rows < 1 || rows > kBlockRows) return -1;
  Program* prog = P(program);
  if (!blockready(prog) || task < 0 || static_cast<size_t>(task) >= prog->instances.size()) return -1;
  for (int i = 0; i < ninputs; ++i)
    if (inputs[i] == nullptr || S(inputs[i])->slot < 0 || S(inputs[i])->chr >= 0) return -1;
  Instance* inst = prog->instances[static_cast<size_t>(task)].get();
  const CodeBlock& block = prog->groups[0];
  const size_t nslots = static_cast<size_t>(prog->nslots);
  const size_t depth = static_cast<size_t>(block.maxstack) + 2;
  for (int32_t s : block.blockslots)
    if (static_cast<size_t>(s) >= nslots) return -1;
  // ---- the lanes: the cleared slots the code uses, then the data's
  std::vector<int32_t>& lanelist = inst->blockslots;
  std::vector<int32_t>& laneof = inst->blocklane;
  try {
    if (laneof.size() != nslots) laneof.assign(nslots, -1);
    for (int32_t s : lanelist) laneof[static_cast<size_t>(s)] = -1;
    lanelist.clear();
    for (int32_t s : block.blockslots) {
      laneof[static_cast<size_t>(s)] = static_cast<int32_t>(lanelist.size());
      lanelist.push_back(s);
    }
    for (int i = 0; i < ninputs; ++i) {
      const int32_t s = S(inputs[i])->slot;
      if (static_cast<size_t>(s) >= nslots) return -1;
      if (laneof[static_cast<size_t>(s)] >= 0) continue;
      laneof[static_cast<size_t>(s)] = static_cast<int32_t>(lanelist.size());
      lanelist.push_back(s);
    }
    if (inst->blocklanes.size() < lanelist.size() * kStride) inst->blocklanes.resize(lanelist.size() * kStride);
    inst->blockclean.assign(lanelist.size(), 0);
    if (inst->blockstack.size() < depth * kStride) inst->blockstack.resize(depth * kStride);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const size_t n = static_cast<size_t>(rows);
  const double M = missingvalue();
  double* lanes = inst->blocklanes.data();
  // ---- each row as after the observation reset and the data binding
  for (int32_t s : derivlevel != 0 ? block.blockclear : block.blockclearplain) {
    double* at = lanes + static_cast<size_t>(laneof[static_cast<size_t>(s)]) * kStride;
    std::fill(at, at + n, M);
  }
  for (int i = 0; i < ninputs; ++i) {
    const size_t s = static_cast<size_t>(S(inputs[i])->slot);
    std::copy(values[i], values[i] + n, lanes + static_cast<size_t>(laneof[s]) * kStride);
    inst->blockclean[static_cast<size_t>(laneof[s])] = nonan(values[i], n) ? 1 : 0;
  }
  inst->derivlevel = derivlevel;
  // ---- the code over the rows
  BlockRun run(prog, inst, block, n);
  RunOverflow overflow(inst);
  const size_t done = run.run(messages);
  // (rows a block did not finish run again row by row, and raise again there)
  if (done > 0) overflow.finish(inst, block, static_cast<int>(done));
  inst->blockrows = static_cast<int>(done);
  if (done == 0) return 0;
  // ---- the instance as the row-by-row path leaves it after the last row
  inst->observation += done;
  inst->drawobs += done;
  inst->executions += done;
  // the cleared slots the code leaves alone are missing after every row
  for (const Sym* s : prog->resetmissing)
    if (static_cast<size_t>(s->slot) >= nslots || laneof[static_cast<size_t>(s->slot)] < 0)
      inst->slots[static_cast<size_t>(s->slot)] = M;
  kelpixblockrow(program, task, static_cast<int>(done) - 1);
  return static_cast<int>(done);
}

const double* kelpixblockvalues(omb::ZvProgram* program, int task, omb::ZvSymbol* symbol) {
  if (program == nullptr || symbol == nullptr) return nullptr;
  Program* prog = P(program);
  if (task < 0 || static_cast<size_t>(task) >= prog->instances.size()) return nullptr;
  const Instance* inst = prog->instances[static_cast<size_t>(task)].get();
  const int32_t s = S(symbol)->slot;
  if (s < 0 || static_cast<size_t>(s) >= inst->blocklane.size() || inst->blocklane[static_cast<size_t>(s)] < 0)
    return nullptr;
  return inst->blocklanes.data() + static_cast<size_t>(inst->blocklane[static_cast<size_t>(s)]) * kStride;
}

void kelpixblockrow(omb::ZvProgram* program, int task, int r) {
  if (program == nullptr) return;
  Program* prog = P(program);
  if (task < 0 || static_cast<size_t>(task) >= prog->instances.size()) return;
  Instance* inst = prog->instances[static_cast<size_t>(task)].get();
  if (r < 0 || r >= inst->blockrows) return;
  double* v = inst->slots.get();
  const double* at = inst->blocklanes.data() + static_cast<size_t>(r);
  for (size_t i = 0; i < inst->blockslots.size(); ++i) v[inst->blockslots[i]] = at[i * kStride];
}

}  // namespace kelpix
