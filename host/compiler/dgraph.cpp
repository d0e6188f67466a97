// The expression graph of differentiation: hash-consed nodes (equal
// subexpressions are one node, which is what common-subexpression
// elimination in the derivative code works from), constant folding and the
// simplifications that keep structural zeros out, and the symbolic
// derivative of a node with respect to one variable.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "internal.h"
#include "prb/prb.h"

namespace kelpix {
namespace {

// Builtin ids the derivative rules need, looked up once by name.
struct FnIds {
  int exp, log, log10, log2, sqrt, sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, abs, sign, probnorm, cdfnormal,
      pdfnormal, logistic, expm1, log1p, erf, erfc, atan2, mod, intf, floor, ceil, round, missing, n, nmiss, min, max,
      sum, mean, probit, lgamma, gamma, digamma, trigamma, fact, probchi, probt, probf, uss, var;
};
const FnIds& ids() {
  static const FnIds f = [] {
    auto id = [](const char* name) {
      int lo = 0, hi = 0;
      return builtinid(name, &lo, &hi);
    };
    FnIds r{};
    r.exp = id("EXP"); r.log = id("LOG"); r.log10 = id("LOG10"); r.log2 = id("LOG2"); r.sqrt = id("SQRT");
    r.sin = id("SIN"); r.cos = id("COS"); r.tan = id("TAN"); r.asin = id("ASIN"); r.acos = id("ACOS");
    r.atan = id("ATAN"); r.sinh = id("SINH"); r.cosh = id("COSH"); r.tanh = id("TANH"); r.abs = id("ABS");
    r.sign = id("SIGN"); r.probnorm = id("PROBNORM"); r.cdfnormal = id("CDFNORMAL"); r.pdfnormal = id("PDFNORMAL");
    r.logistic = id("LOGISTIC"); r.expm1 = id("EXPM1"); r.log1p = id("LOG1P"); r.erf = id("ERF"); r.erfc = id("ERFC");
    r.atan2 = id("ATAN2"); r.mod = id("MOD"); r.intf = id("INT"); r.floor = id("FLOOR"); r.ceil = id("CEIL");
    r.round = id("ROUND"); r.missing = id("MISSING"); r.n = id("N"); r.nmiss = id("NMISS"); r.min = id("MIN");
    r.max = id("MAX"); r.sum = id("SUM"); r.mean = id("MEAN"); r.probit = id("PROBIT");
    r.lgamma = id("LGAMMA"); r.gamma = id("GAMMA"); r.digamma = id("DIGAMMA"); r.trigamma = id("TRIGAMMA");
    r.fact = id("FACT"); r.probchi = id("PROBCHI"); r.probt = id("PROBT"); r.probf = id("PROBF");
    r.uss = id("USS"); r.var = id("VAR");
    return r;
  }();
  return f;
}


constexpr double kLn10 = 2.302585092994045684;
constexpr double kLn2 = 0.6931471805599453094;
constexpr double kTwoOverSqrtPi = 1.1283791670955125739;

}  // namespace

// ---------------------------------------------------------------------------
// Interning
// ---------------------------------------------------------------------------
namespace {
inline size_t mixhash(size_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}
size_t nodehash(const DNode& n) {
  uint64_t value;
  std::memcpy(&value, &n.value, 8);
  size_t h = static_cast<size_t>(n.op) | static_cast<size_t>(n.code) << 8 | static_cast<size_t>(static_cast<uint32_t>(n.fn)) << 16;
  h = mixhash(h, value);
  h = mixhash(h, reinterpret_cast<uintptr_t>(n.sym));
  h = mixhash(h, reinterpret_cast<uintptr_t>(n.array));
  h = mixhash(h, reinterpret_cast<uintptr_t>(n.index));
  h = mixhash(h, n.args.size());
  for (const DNode* a : n.args) h = mixhash(h, reinterpret_cast<uintptr_t>(a));
  for (const DNode* a : n.elems) h = mixhash(h, reinterpret_cast<uintptr_t>(a));
  return h;
}
// Equal fields, the value compared by its bits (a NaN payload is a missing
// value's kind).
bool samenode(const DNode& a, const DNode& b) {
  return a.op == b.op && a.code == b.code && a.fn == b.fn && std::memcmp(&a.value, &b.value, 8) == 0 &&
         a.sym == b.sym && a.array == b.array && a.index == b.index && a.args == b.args && a.elems == b.elems;
}
}  // namespace

void DGraph::grow() {
  std::vector<Slot> bigger(std::max<size_t>(table_.size() * 2, 1024));
  const size_t mask = bigger.size() - 1;
  for (const Slot& e : table_) {
    if (e.node == nullptr) continue;
    size_t at = e.hash & mask;
    while (bigger[at].node != nullptr) at = (at + 1) & mask;
    bigger[at] = e;
  }
  table_.swap(bigger);
}

namespace {
constexpr size_t kNodeBlock = 4096;   // nodes per block
constexpr size_t kListBlock = 1024;   // operand pointers per block
}  // namespace

NodeList DGraph::keep(const NodeList& l) {
  if (l.empty()) return {};
  DNode** at = nullptr;
  if (l.size() > kListBlock / 8) {
    // a long list in a block of its own, before the block being filled
    auto own = std::make_unique_for_overwrite<DNode*[]>(l.size());
    at = own.get();
    lists_.insert(lists_.empty() ? lists_.end() : lists_.end() - 1, std::move(own));
  } else {
    if (l.size() > listsfree_) {
      lists_.push_back(std::make_unique_for_overwrite<DNode*[]>(kListBlock));
      listsfree_ = kListBlock;
    }
    at = lists_.back().get() + (kListBlock - listsfree_);
    listsfree_ -= l.size();
  }
  std::copy(l.begin(), l.end(), at);
  return NodeList(at, l.size());
}

DNode* DGraph::intern(DNode&& proto) {
  proto.hash = nodehash(proto);
  if (2 * (count_ + 1) > table_.size()) grow();
  const size_t mask = table_.size() - 1;
  size_t at = proto.hash & mask;
  for (; table_[at].node != nullptr; at = (at + 1) & mask)
    if (table_[at].hash == proto.hash && samenode(*table_[at].node, proto)) return table_[at].node;
  if (nodesfree_ == 0) {
    nodes_.push_back(std::make_unique<DNode[]>(kNodeBlock));
    nodesfree_ = kNodeBlock;
  }
  DNode* n = &nodes_.back()[kNodeBlock - nodesfree_--];
  proto.serial = made_++;
  proto.args = keep(proto.args);
  proto.elems = keep(proto.elems);
  *n = proto;
  table_[at] = {n->hash, n};
  ++count_;
  return n;
}

bool DGraph::iszero(const DNode* n) { return n->op == DOp::kConst && n->value == 0 && !ismissing(n->value); }
bool DGraph::isone(const DNode* n) { return n->op == DOp::kConst && n->value == 1; }

DNode* DGraph::num(double v) {
  DNode n;
  n.op = DOp::kConst;
  n.value = v == 0 ? 0.0 : v;  // one zero
  return intern(std::move(n));
}

DNode* DGraph::var(Sym* s) {
  DNode n;
  n.op = DOp::kVar;
  n.sym = s;
  return intern(std::move(n));
}

DNode* DGraph::freshvar(Sym* s) {
  DNode n;
  n.op = DOp::kVar;
  n.fn = 1;  // start-of-observation value: constant tangents
  n.sym = s;
  return intern(std::move(n));
}

namespace {
// A node to look up; its operands stay in the caller's storage until the
// graph keeps them.
DNode make(DOp op, DNode* const* args, size_t count) {
  DNode n;
  n.op = op;
  n.args = NodeList(args, count);
  return n;
}
bool bothconst(const DNode* a, const DNode* b) {
  return a->op == DOp::kConst && b->op == DOp::kConst && !ismissing(a->value) && !ismissing(b->value);
}
}  // namespace

DNode* DGraph::intern(DOp op, std::initializer_list<DNode*> ops) { return intern(make(op, ops.begin(), ops.size())); }

DNode* DGraph::add(DNode* a, DNode* b) {
  if (bothconst(a, b)) return num(a->value + b->value);
  if (iszero(a)) return b;
  if (iszero(b)) return a;
  if (b->op == DOp::kNeg) return sub(a, b->args[0]);
  if (a->op == DOp::kNeg) return sub(b, a->args[0]);
  if (a == b) return mul(num(2), a);
  if (b->op == DOp::kConst || (a->op != DOp::kConst && a->serial > b->serial)) std::swap(a, b);  // constants first, then a fixed order
  return intern(DOp::kAdd, {a, b});
}

DNode* DGraph::sub(DNode* a, DNode* b) {
  if (bothconst(a, b)) return num(a->value - b->value);
  if (iszero(b)) return a;
  if (iszero(a)) return neg(b);
  if (a == b) return num(0);
  if (b->op == DOp::kNeg) return add(a, b->args[0]);
  return intern(DOp::kSub, {a, b});
}

DNode* DGraph::mul(DNode* a, DNode* b) {
  if (bothconst(a, b)) return num(a->value * b->value);
  if (b->op == DOp::kConst) std::swap(a, b);
  if (iszero(a) || iszero(b)) return num(0);
  if (isone(a)) return b;
  if (a->op == DOp::kConst && a->value == -1) return neg(b);
  if (a->op == DOp::kConst && b->op == DOp::kMul && b->args[0]->op == DOp::kConst)
    return mul(num(a->value * b->args[0]->value), b->args[1]);
  if (a->op == DOp::kConst && b->op == DOp::kNeg) return mul(num(-a->value), b->args[0]);
  if (a->op == DOp::kNeg && b->op == DOp::kNeg) return mul(a->args[0], b->args[0]);
  if (a->op == DOp::kNeg) return neg(mul(a->args[0], b));
  if (b->op == DOp::kNeg) return neg(mul(a, b->args[0]));
  if (a->op != DOp::kConst && b->op != DOp::kConst && a->serial > b->serial) std::swap(a, b);
  return intern(DOp::kMul, {a, b});
}

DNode* DGraph::div(DNode* a, DNode* b) {
  if (bothconst(a, b) && b->value != 0) return num(a->value / b->value);
  if (iszero(a)) return num(0);
  if (isone(b)) return a;
  if (b->op == DOp::kConst && b->value == -1) return neg(a);
  if (a == b) return num(1);
  return intern(DOp::kDiv, {a, b});
}

DNode* DGraph::pow(DNode* a, DNode* b) {
  if (bothconst(a, b)) {
    // folding reports nothing: a power that overflows folds to its largest value
    const omb::OmbFpHold hold;
    const double r = omb::prbpow(a->value, b->value);
    if (std::isfinite(r)) return num(r);
  }
  if (iszero(b)) return num(1);
  if (isone(b)) return a;
  if (isone(a)) return num(1);
  return intern(DOp::kPow, {a, b});
}

DNode* DGraph::neg(DNode* a) {
  if (a->op == DOp::kConst && !ismissing(a->value)) return num(-a->value);
  if (a->op == DOp::kNeg) return a->args[0];
  return intern(DOp::kNeg, {a});
}

DNode* DGraph::fn(int id, std::vector<DNode*> args) {
  if (id < kFnFirstRandom && !args.empty()) {
    bool allconst = true;
    std::vector<double> v;
    for (DNode* a : args) {
      allconst = allconst && a->op == DOp::kConst;
      v.push_back(a->value);
    }
    if (allconst) {
      bool domain = false;
      const double r = callbuiltin(id, v.data(), static_cast<int>(v.size()), nullptr, &domain);
      if (!domain) return num(r);
    }
  }
  DNode n = make(DOp::kFn, args.data(), args.size());
  n.fn = id;
  return intern(std::move(n));
}

DNode* DGraph::cmp(Code c, std::vector<DNode*> args) {
  DNode n = make(DOp::kCmp, args.data(), args.size());
  n.code = c;
  return intern(std::move(n));
}

DNode* DGraph::lag(DNode* child, int order, Sym* capture, bool zero) {
  if (capture == nullptr && iszero(child)) return num(0);
  DNode* const ops[] = {child};
  DNode n = make(DOp::kLag, ops, 1);
  n.fn = order;
  n.value = zero ? 1.0 : 0.0;
  n.sym = capture;
  return intern(std::move(n));
}

DNode* DGraph::aload(ArrayInfo* a, Sym* index, Sym* capture, std::vector<DNode*> elems) {
  if (capture == nullptr) {
    bool same = !elems.empty();
    for (DNode* e : elems) same = same && e == elems[0];
    if (same && elems[0]->op == DOp::kConst) return elems[0];
  }
  DNode n;
  n.op = DOp::kALoad;
  n.array = a;
  n.index = index;
  n.sym = capture;
  n.elems = NodeList(elems.data(), elems.size());
  return intern(std::move(n));
}

// ---------------------------------------------------------------------------
// d n / d v
// ---------------------------------------------------------------------------
namespace {

struct Differ {
  DGraph& g;
  Sym* v;
  TangentFn tangent;
  void* context;
  NodeMemo& memo;

  // The derivative of n: the operands' derivatives a rule needs are found
  // first, by a walk with its own stack, so the rule's own calls of d() on
  // its operands find them in the memo and never recurse (a derivative is
  // taken of sums as deep as they are long).
  // The walk's stack is the memo's, kept from call to call; a rule that
  // differentiates a node of its own works above the walk that called it.
  DNode* d(DNode* root) {
    if (DNode* known = memo.get(root)) return known;
    std::vector<DNode*>& walk = memo.walk;
    const size_t base = walk.size();
    walk.push_back(root);
    while (walk.size() > base) {
      DNode* n = walk.back();
      if (memo.count(n) != 0) {
        walk.pop_back();
        continue;
      }
      if (DNode* operand = pending(n)) {
        walk.push_back(operand);
        continue;
      }
      DNode* dn = rule(n);
      memo.put(n, dn);
      walk.pop_back();
    }
    return memo.get(root);
  }

  // The first operand whose derivative rule(n) takes and the memo does not
  // hold yet; null when rule(n) can run.  It asks for exactly the operands
  // rule(n) differentiates, in its order (a derivative asked for may add a
  // derivative key).
  DNode* pending(DNode* n) {
    auto missing = [&](DNode* c) { return memo.count(c) == 0; };
    auto first = [&](const NodeList& list) -> DNode* {
      for (DNode* c : list)
        if (missing(c)) return c;
      return nullptr;
    };
    switch (n->op) {
      case DOp::kConst: case DOp::kVar: return nullptr;
      case DOp::kAdd: case DOp::kSub: case DOp::kNeg: case DOp::kMul: case DOp::kDiv: case DOp::kPow:
        return first(n->args);
      case DOp::kCmp:
        return n->code == kMinOp || n->code == kMaxOp ? first(n->args) : nullptr;
      case DOp::kLag:
        return v->perobs ? nullptr : first(n->args);
      case DOp::kALoad:
        return n->sym != nullptr ? nullptr : first(n->elems);
      case DOp::kFn: {
        const FnIds& f = ids();
        const int id = n->fn;
        const NodeList& a = n->args;
        if (id == f.sum || id == f.mean || id == f.min || id == f.max || id == f.uss || id == f.var ||
            id == f.probchi || id == f.probt || id == f.probf || id == kFnShapeSlope)
          return first(a);
        if (id == f.sign || id == f.intf || id == f.floor || id == f.ceil || id == f.round || id == f.missing ||
            id == f.n || id == f.nmiss || id >= kFnFirstRandom)
          return nullptr;
        if ((id == f.atan2 || id == f.mod || id == kFnPolygamma) && a.size() == 2) return first(a);
        if (id == kFnChoose && a.size() == 3) return missing(a[1]) ? a[1] : (missing(a[2]) ? a[2] : nullptr);
        if (a.size() != 1) {
          // differentiated up to the first operand that moves
          for (DNode* c : a) {
            if (missing(c)) return c;
            if (!DGraph::iszero(memo.get(c))) return nullptr;
          }
          return nullptr;
        }
        return first(a);
      }
    }
    return nullptr;
  }

  // min/max of two values: the derivative of the one chosen
  DNode* choose(Code c, DNode* a, DNode* b) {
    DNode* da = d(a);
    DNode* db = d(b);
    if (da == db) return da;
    DNode* pick = g.cmp(c, {a, b});
    return g.add(g.mul(pick, da), g.mul(g.sub(g.num(1), pick), db));
  }

  DNode* rule(DNode* n) {
    const FnIds& f = ids();
    switch (n->op) {
      case DOp::kConst: return g.num(0);
      case DOp::kVar:
        if (n->fn == 1) return g.num(n->sym == v || (n->sym->actualof != nullptr && n->sym->actualof == v) ? 1 : 0);
        return tangent(context, n->sym, v);
      case DOp::kAdd: return g.add(d(n->args[0]), d(n->args[1]));
      case DOp::kSub: return g.sub(d(n->args[0]), d(n->args[1]));
      case DOp::kNeg: return g.neg(d(n->args[0]));
      case DOp::kMul: {
        DNode *a = n->args[0], *b = n->args[1];
        return g.add(g.mul(d(a), b), g.mul(a, d(b)));
      }
      case DOp::kDiv: {
        DNode *a = n->args[0], *b = n->args[1];
        DNode* da = d(a);
        DNode* db = d(b);
        if (DGraph::iszero(db)) return g.div(da, b);
        // (da - (a / b) db) / b
        return g.div(g.sub(da, g.mul(n, db)), b);
      }
      case DOp::kPow: {
        DNode *a = n->args[0], *b = n->args[1];
        DNode* da = d(a);
        DNode* db = d(b);
        DNode* r = g.num(0);
        if (!DGraph::iszero(da)) r = g.mul(g.mul(b, g.pow(a, g.sub(b, g.num(1)))), da);
        if (!DGraph::iszero(db)) r = g.add(r, g.mul(g.mul(n, g.fn(f.log, {a})), db));
        return r;
      }
      case DOp::kCmp:
        if (n->code == kMinOp) return choose(kLe, n->args[0], n->args[1]);
        if (n->code == kMaxOp) return choose(kGe, n->args[0], n->args[1]);
        return g.num(0);  // comparisons and logic are piecewise constant
      case DOp::kLag: {
        // a value of the current observation does not move the lagged ones
        if (v->perobs) return g.num(0);
        DNode* dc = d(n->args[0]);
        if (DGraph::iszero(dc)) return g.num(0);
        return g.lag(dc, n->fn, nullptr, n->value != 0.0);
      }
      case DOp::kALoad: {
        std::vector<DNode*> elems;
        if (n->sym != nullptr) {
          for (int32_t sl : n->array->slots) elems.push_back(tangent(context, n->array->sym->prog->slotowner[static_cast<size_t>(sl)], v));
        } else {
          for (DNode* e : n->elems) elems.push_back(d(e));
        }
        return g.aload(n->array, n->index, nullptr, std::move(elems));
      }
      case DOp::kFn:
        return function(n);
    }
    return g.num(0);
  }

  // The logarithm of the density of PROBCHI(x, k), PROBT(t, v) or
  // PROBF(x, m, n) at its point.
  DNode* density(int id, const NodeList& a) {
    const FnIds& f = ids();
    DNode* half = g.num(0.5);
    auto lg = [&](DNode* z) { return g.fn(f.lgamma, {z}); };
    auto ln = [&](DNode* z) { return g.fn(f.log, {z}); };
    if (id == f.probchi) {
      // (k/2 - 1) ln x - x/2 - (k/2) ln 2 - lgamma(k/2)
      DNode *x = a[0], *k2 = g.mul(half, a[1]);
      return g.sub(g.sub(g.sub(g.mul(g.sub(k2, g.num(1)), ln(x)), g.mul(half, x)), g.mul(k2, g.num(kLn2))), lg(k2));
    }
    if (id == f.probt) {
      // lgamma((v + 1)/2) - lgamma(v/2) - ln(v pi)/2 - (v + 1)/2 ln(1 + t^2/v)
      DNode *t = a[0], *v = a[1], *v1 = g.mul(half, g.add(v, g.num(1)));
      return g.sub(g.sub(g.sub(lg(v1), lg(g.mul(half, v))), g.mul(half, ln(g.mul(v, g.num(3.141592653589793))))),
                   g.mul(v1, g.fn(f.log1p, {g.div(g.mul(t, t), v)})));
    }
    // m/2 ln m + n/2 ln n + (m/2 - 1) ln x - (m + n)/2 ln(n + m x) - lgamma(m/2) - lgamma(n/2) + lgamma((m + n)/2)
    DNode *x = a[0], *m = a[1], *nn = a[2];
    DNode *m2 = g.mul(half, m), *n2 = g.mul(half, nn), *mn2 = g.mul(half, g.add(m, nn));
    DNode* head = g.add(g.add(g.mul(m2, ln(m)), g.mul(n2, ln(nn))), g.mul(g.sub(m2, g.num(1)), ln(x)));
    DNode* tail = g.add(g.add(g.mul(mn2, ln(g.add(nn, g.mul(m, x)))), lg(m2)), lg(n2));
    return g.add(g.sub(head, tail), lg(mn2));
  }

  // No derivative rule: the derivative is missing, and the function is
  // noted with the place of the call.
  DNode* nodiff(const DNode* n) {
    const bool noted = std::any_of(g.nodiff.begin(), g.nodiff.end(), [&](const DGraph::NoDiff& d) { return d.fn == n->fn; });
    if (!noted) {
      DGraph::NoDiff d;
      d.fn = n->fn;
      if (auto at = g.calledat.find(n); at != g.calledat.end()) {
        d.line = at->second.first;
        d.column = at->second.second;
      }
      g.nodiff.push_back(d);
    }
    return g.num(missingvalue());
  }

  // d/dv of F(a0, ..., k, ...) through its argument k > 0, a degrees of
  // freedom: the slope the function library forms from the smaller tail
  DNode* shapedifference(DNode* n, size_t k, DNode* dk) {
    const FnIds& f = ids();
    const double which = n->fn == f.probchi ? 1 : (n->fn == f.probt ? 2 : 2 + static_cast<double>(k));
    std::vector<DNode*> args{g.num(which)};
    args.insert(args.end(), n->args.begin(), n->args.end());
    return g.mul(g.fn(kFnShapeSlope, std::move(args)), dk);
  }

  // The five-point difference in argument k > 0 (a degrees of freedom) of
  // relative step h = 2^-7 of the node that `at` makes from moved arguments,
  // (8 (G(k + h k) - G(k - h k)) - (G(k + 2 h k) - G(k - 2 h k))) / (12 h k):
  // the second derivatives through a degrees of freedom, which need no more
  // than its truncation of order h^4.
  template <class Make>
  DNode* fivepoint(const NodeList& a, size_t k, Make at) {
    const double h = 0x1p-7;
    auto moved = [&](double by) {
      std::vector<DNode*> args(a.begin(), a.end());
      args[k] = g.mul(g.num(1 + by), a[k]);
      return at(args);
    };
    DNode* diff = g.sub(g.mul(g.num(8), g.sub(moved(h), moved(-h))), g.sub(moved(2 * h), moved(-2 * h)));
    return g.div(diff, g.mul(g.num(12 * h), a[k]));
  }

  // The derivative of a degrees-of-freedom slope (which, x, df1[, df2]): by
  // the five-point difference of itself in each degrees of freedom that
  // moves, and with its point x by that of the density in the degrees of
  // freedom it is the slope of.
  DNode* shapeslope(DNode* n) {
    const FnIds& f = ids();
    const NodeList& a = n->args;
    const double which = a[0]->value;
    DNode* r = g.num(0);
    for (size_t k = 2; k < a.size(); ++k) {
      DNode* dk = d(a[k]);
      if (DGraph::iszero(dk)) continue;
      r = g.add(r, g.mul(fivepoint(a, k, [&](std::vector<DNode*>& m) { return g.fn(kFnShapeSlope, std::move(m)); }), dk));
    }
    DNode* dx = d(a[1]);
    if (!DGraph::iszero(dx)) {
      const int of = which == 1 ? f.probchi : (which == 2 ? f.probt : f.probf);
      auto density = [&](std::vector<DNode*>& m) {
        std::vector<DNode*> args(m.begin() + 1, m.end());
        return g.fn(f.exp, {this->density(of, NodeList(args.data(), args.size()))});
      };
      r = g.add(r, g.mul(fivepoint(a, which == 4 ? 3 : 2, density), dx));
    }
    return r;
  }

  // An argument's share of a list function's derivative: 0 where the
  // argument is missing (the function skips it), so that a missing value
  // times a parameter does not make the whole derivative missing.
  DNode* part(DNode* x, DNode* dx) {
    const FnIds& f = ids();
    return DGraph::iszero(dx) ? dx : g.fn(kFnChoose, {g.fn(f.missing, {x}), g.num(0), dx});
  }

  DNode* function(DNode* n) {
    const FnIds& f = ids();
    const int id = n->fn;
    const NodeList& a = n->args;
    if (id == kFnChoose && a.size() == 3) {
      DNode* du = d(a[1]);
      DNode* dv = d(a[2]);
      return du == dv ? du : g.fn(kFnChoose, {a[0], du, dv});
    }
    if (id == f.sum || id == f.mean) {
      DNode* r = g.num(0);
      for (DNode* x : a) r = g.add(r, part(x, d(x)));
      // the mean divides by the count of the values that are not missing
      return id == f.mean ? g.div(r, g.fn(f.n, std::vector<DNode*>(a.begin(), a.end()))) : r;
    }
    if (id == f.min || id == f.max) {
      // fold left: the derivative of the argument that is chosen; a missing
      // argument is never chosen, and the first one that is not missing is
      // chosen over the missing ones before it
      DNode* cur = a[0];
      DNode* dcur = d(a[0]);
      for (size_t k = 1; k < a.size(); ++k) {
        DNode* dk = d(a[k]);
        if (dcur != dk) {
          DNode* one = g.num(1);
          DNode* gone = g.fn(f.missing, {a[k]});
          DNode* none = g.sub(one, g.fn(f.min, {one, g.fn(f.n, std::vector<DNode*>(a.begin(), a.begin() + static_cast<long>(k)))}));
          DNode* better = g.cmp(id == f.min ? kLe : kGe, {cur, a[k]});
          // keep the derivative so far where a[k] is missing, or where
          // the values so far are not all missing and their extreme wins:
          // pick = 1 - (1 - gone) (1 - (1 - none) better); the derivative
          // not chosen may be missing (a missing value times a parameter)
          DNode* pick = g.sub(one, g.mul(g.sub(one, gone), g.sub(one, g.mul(g.sub(one, none), better))));
          dcur = g.fn(kFnChoose, {pick, dcur, dk});
        }
        cur = g.fn(id, std::vector<DNode*>(a.begin(), a.begin() + static_cast<long>(k) + 1));
      }
      return dcur;
    }
    if (id == f.sign || id == f.intf || id == f.floor || id == f.ceil || id == f.round || id == f.missing || id == f.n ||
        id == f.nmiss || id >= kFnFirstRandom)
      return g.num(0);
    if (id == f.atan2 && a.size() == 2) {
      // atan2(y, x): (x dy - y dx) / (x^2 + y^2)
      DNode *y = a[0], *x = a[1];
      DNode* dy = d(y);
      DNode* dx = d(x);
      if (DGraph::iszero(dy) && DGraph::iszero(dx)) return g.num(0);
      return g.div(g.sub(g.mul(x, dy), g.mul(y, dx)), g.add(g.mul(x, x), g.mul(y, y)));
    }
    if (id == f.mod && a.size() == 2) {
      // mod(a, b) = a - b int(a / b)
      DNode* da = d(a[0]);
      DNode* db = d(a[1]);
      return g.sub(da, g.mul(db, g.fn(f.intf, {g.div(a[0], a[1])})));
    }
    if (id == kFnPolygamma && a.size() == 2) {
      // psi^(n) moves with its point by psi^(n+1); its order is a constant
      DNode* dx = d(a[1]);
      if (DGraph::iszero(dx)) return g.num(0);
      return g.mul(g.fn(kFnPolygamma, {g.num(a[0]->value + 1), a[1]}), dx);
    }
    if (id == kFnShapeSlope && a.size() >= 3 && a[0]->op == DOp::kConst) return shapeslope(n);
    if ((id == f.probchi || id == f.probt || id == f.probf) && a.size() >= 2) {
      // a distribution function moves with its point by its density, and
      // with its degrees of freedom by a difference quotient
      DNode* r = g.num(0);
      for (size_t k = 1; k < a.size(); ++k) {
        DNode* dk = d(a[k]);
        if (!DGraph::iszero(dk)) r = g.add(r, shapedifference(n, k, dk));
      }
      DNode* dx = d(a[0]);
      if (DGraph::iszero(dx)) return r;
      return g.add(g.mul(g.fn(f.exp, {density(id, a)}), dx), r);
    }
    if (id == f.uss) {
      // the sum of squares: 2 sum x dx
      DNode* r = g.num(0);
      for (DNode* x : a) {
        DNode* dx = d(x);
        if (!DGraph::iszero(dx)) r = g.add(r, part(x, g.mul(x, dx)));
      }
      return g.mul(g.num(2), r);
    }
    if (id == f.var && a.size() >= 2) {
      // the variance with divisor n - 1, n the count of the values that are
      // not missing: 2 sum (x - mean) dx / (n - 1)
      DNode* mean = g.fn(f.mean, std::vector<DNode*>(a.begin(), a.end()));
      DNode* r = g.num(0);
      for (DNode* x : a) {
        DNode* dx = d(x);
        if (!DGraph::iszero(dx)) r = g.add(r, part(x, g.mul(g.sub(x, mean), dx)));
      }
      DNode* count = g.fn(f.n, std::vector<DNode*>(a.begin(), a.end()));
      return g.div(g.mul(g.num(2), r), g.sub(count, g.num(1)));
    }
    if (a.size() != 1) {
      bool constant = true;
      for (DNode* x : a) constant = constant && DGraph::iszero(d(x));
      return constant ? g.num(0) : nodiff(n);
    }
    DNode* u = a[0];
    DNode* du = d(u);
    if (DGraph::iszero(du)) return g.num(0);
    DNode* outer = nullptr;  // d f / d u
    if (id == f.exp) outer = n;
    else if (id == f.log) return g.div(du, u);
    else if (id == f.log10) return g.div(du, g.mul(g.num(kLn10), u));
    else if (id == f.log2) return g.div(du, g.mul(g.num(kLn2), u));
    else if (id == f.sqrt) return g.div(du, g.mul(g.num(2), n));
    else if (id == f.sin) outer = g.fn(f.cos, {u});
    else if (id == f.cos) outer = g.neg(g.fn(f.sin, {u}));
    else if (id == f.tan) outer = g.add(g.num(1), g.mul(n, n));
    // 1 - u^2 as (1 - u)(1 + u), which keeps its digits near u = -1 and 1
    else if (id == f.asin) return g.div(du, g.fn(f.sqrt, {g.mul(g.sub(g.num(1), u), g.add(g.num(1), u))}));
    else if (id == f.acos) return g.neg(g.div(du, g.fn(f.sqrt, {g.mul(g.sub(g.num(1), u), g.add(g.num(1), u))})));
    else if (id == f.atan) return g.div(du, g.add(g.num(1), g.mul(u, u)));
    else if (id == f.sinh) outer = g.fn(f.cosh, {u});
    else if (id == f.cosh) outer = g.fn(f.sinh, {u});
    // sech^2 u as 4 t / (1 + t)^2 with t = e^(-2|u|): 1 - tanh^2 u would lose
    // every digit once tanh u rounds to 1 (|u| above about 19)
    else if (id == f.tanh) {
      DNode* t = g.fn(f.exp, {g.mul(g.num(-2), g.fn(f.abs, {u}))});
      DNode* onet = g.add(g.num(1), t);
      outer = g.div(g.mul(g.num(4), t), g.mul(onet, onet));
    }
    else if (id == f.abs) outer = g.fn(f.sign, {u});
    else if (id == f.probnorm || id == f.cdfnormal) outer = g.fn(f.pdfnormal, {u});
    else if (id == f.pdfnormal) outer = g.neg(g.mul(u, n));
    // L(u) (1 - L(u)) as L(u) L(-u): 1 - L(u) would lose its digits for large u
    else if (id == f.logistic) outer = g.mul(n, g.fn(f.logistic, {g.neg(u)}));
    else if (id == f.expm1) outer = g.fn(f.exp, {u});
    else if (id == f.log1p) return g.div(du, g.add(g.num(1), u));
    else if (id == f.erf) outer = g.mul(g.num(kTwoOverSqrtPi), g.fn(f.exp, {g.neg(g.mul(u, u))}));
    else if (id == f.erfc) outer = g.mul(g.num(-kTwoOverSqrtPi), g.fn(f.exp, {g.neg(g.mul(u, u))}));
    else if (id == f.probit) return g.div(du, g.fn(f.pdfnormal, {n}));
    else if (id == f.lgamma) outer = g.fn(f.digamma, {u});
    else if (id == f.gamma) outer = g.mul(n, g.fn(f.digamma, {u}));
    else if (id == f.digamma) outer = g.fn(f.trigamma, {u});
    else if (id == f.trigamma) outer = g.fn(kFnPolygamma, {g.num(2), u});
    else if (id == f.fact) outer = g.mul(n, g.fn(f.digamma, {g.add(u, g.num(1))}));
    else return nodiff(n);
    return g.mul(outer, du);
  }
};

}  // namespace

DNode* dderive(DGraph& g, DNode* n, Sym* v, TangentFn tangent, void* context, NodeMemo* memo) {
  NodeMemo local;
  Differ differ{g, v, tangent, context, memo != nullptr ? *memo : local};
  return differ.d(n);
}

}  // namespace kelpix
