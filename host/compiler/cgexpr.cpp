// The code generator's pre-pass (functions, character variables, explicit
// residuals), its symbols (lookup, temporaries, reads and assignments noted)
// and its expressions (operators, array elements, calls and the expansion of
// user functions).
#include "codegen.h"

namespace kelpix {
namespace gen {

void Gen::prescan(const Stmt* s, bool toplevel) {
  if (s == nullptr) return;
  if (s->kind == St::kGoto || s->kind == St::kLink || s->kind == St::kLabel) hasjumps_ = true;
  switch (s->kind) {
    case St::kFunction:
      if (!toplevel) {
        diag(kMsgMisplaced, s->line, s->column, s->subroutine ? "SUBROUTINE" : "FUNCTION");
      } else if (functions_.count(s->name) != 0) {
        diag(kMsgDuplicateLabel, s->line, s->column, s->name);
      } else {
        functions_[s->name] = s;
      }
      for (auto& b : s->body)
        if (b && (b->kind == St::kGoto || b->kind == St::kLink || b->kind == St::kLabel)) hasjumps_ = true;
      return;
    case St::kAssign:
      if (hasprefix(s->name, "DERT.")) hasdert_ = true;
      if (s->value && ischarexpr(s->value.get())) charnames_.insert(s->name);
      if (hasprefix(s->name, "RESID.")) explicitresid_.insert(s->name.substr(6));
      targets_.insert(s->name);
      break;
    case St::kLength:
      for (auto& n : s->names) charnames_.insert(n);
      break;
    default:
      break;
  }
  for (auto& b : s->body) prescan(b.get(), false);
  for (auto& b : s->orelse) prescan(b.get(), false);
  for (auto& w : s->whens) prescan(w.action.get(), false);
}

bool Gen::ischarexpr(const Expr* e) {
  if (e == nullptr) return false;
  if (e->op == Op::kStr || e->op == Op::kConcat) return true;
  if (e->op == Op::kVar) {
    if (charnames_.count(e->name) != 0) return true;
    Sym* s = findsym(prog_, e->name);
    return s != nullptr && s->chr >= 0;
  }
  if (e->op == Op::kCall && (e->name == "SUBSTR" || e->name == "TRIM" || e->name == "UPCASE" ||
                             e->name == "LOWCASE" || e->name == "LEFT"))
    return true;
  return false;
}

Sym* Gen::lookup(const std::string& name) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (!it->infunction) break;
    auto f = it->locals.find(name);
    if (f != it->locals.end()) return f->second;
    // Inside a function every name is local.
    Sym* t = temp('n');
    it->locals[name] = t;
    return t;
  }
  Sym* s = findsym(prog_, name);
  if (s == nullptr) {
    s = makesym(prog_, name, omb::kSymVariable, charnames_.count(name) ? omb::kSymCharacter : omb::kSymNumeric);
  }
  return s;
}

// The symbol a variable read names: found by name once, then kept in the
// expression for the program's next generations.  Only in the program's
// own statements (the expressions of TEST, RESTRICT and ESTIMATE items may
// outlive it), and not in a function, whose names are its own at every call.
Sym* Gen::varof(const Expr* e) {
  if (!ownexprs_ || inuserfunction()) return lookup(e->name);
  Sym* s = e->found;
  if (s != nullptr && s->prog == prog_ && s->name == e->name) return s;
  s = lookup(e->name);
  e->found = s;
  return s;
}

// A variable that must be numeric (loop variables, OUTARGS targets).
Sym* Gen::numvar(const std::string& name, int line, int col) {
  Sym* s = lookup(name);
  if (s->slot < 0 || s->array != nullptr) {
    diag(kMsgTypeMismatch, line, col, name);
    return temp('n');
  }
  return s;
}

Sym* Gen::temp(char type, const char* prefix) {
  const std::string name = prefix + std::to_string(prefix[1] == 'T' ? ++tempcount_ : ++csecount_);
  Sym* t = findsym(prog_, name);
  if (t == nullptr) t = must(makesym(prog_, name, omb::kSymTemporary, type));
  t->pub.flags[0] |= omb::kFlag25NoOutput;
  t->pub.flags[2] |= omb::kFlag27NoOut;
  assigned_.insert(t);
  return t;
}

void Gen::noteread(Sym* s) {
  read_.insert(s);
  ++reads_[s];
  if (related_ != nullptr && std::find(related_->begin(), related_->end(), s) == related_->end())
    related_->push_back(s);
  if (lagdepth_ > 0 && lagged_ != nullptr && std::find(lagged_->begin(), lagged_->end(), s) == lagged_->end())
    lagged_->push_back(s);
  if (lagdepth_ > 0) prog_->lagreads.push_back({s, assigned_.count(s) == 0});
}

void Gen::noteassign(Sym* s, const std::vector<Sym*>& reads, int lag, const std::vector<Sym*>& lagged) {
  assigned_.insert(s);
  if (!definite() || inuserfunction()) s->condassigned = true;
  for (Sym* r : reads)
    if (std::find(s->related.begin(), s->related.end(), r) == s->related.end()) s->related.push_back(r);
  for (Sym* r : lagged)
    if (std::find(s->lagged.begin(), s->lagged.end(), r) == s->lagged.end()) s->lagged.push_back(r);
  s->maxlag = std::max(s->maxlag, lag);
}

// Emits the code of an expression; returns its node for differentiation
// (null without differentiation).
// The left operands of a chain of binary operators ("a + b * x + x + ...",
// as the parser builds it) are followed in a loop, not by recursion: a
// wide sum is no deep nesting, and only the right operands and the
// operands of other operators count towards the depth limit.
DNode* Gen::expr(const Expr* e) {
  if (++depth_ > 500) {
    diag(kMsgSyntax, e->line, e->column, e->name, "a shallower expression");
    --depth_;
    emit(kPushK, konst(missingvalue()));
    return dnum(missingvalue());
  }
  DNode* r = nullptr;
  if (plainbinary(e)) {
    // the chain's operators on the generator's stack of them, above those
    // of the chains this expression is part of
    const size_t base = spine_.size();
    const Expr* bottom = e;
    while (plainbinary(bottom)) {
      spine_.push_back(bottom);
      bottom = bottom->args[0].get();
    }
    r = expr(bottom);
    for (size_t k = spine_.size(); k > base; --k) r = binary(spine_[k - 1], r);
    spine_.resize(base);
  } else {
    r = exprbody(e);
  }
  --depth_;
  return r;
}

Code Gen::binarycode(Op op) {
  switch (op) {
    case Op::kAdd: return kAdd;
    case Op::kSub: return kSub;
    case Op::kMul: return kMul;
    case Op::kDiv: return kDiv;
    case Op::kPow: return kPow;
    case Op::kLt: return kLt;
    case Op::kLe: return kLe;
    case Op::kGt: return kGt;
    case Op::kGe: return kGe;
    case Op::kEq: return kEq;
    case Op::kNe: return kNe;
    case Op::kAnd: return kAnd;
    case Op::kOr: return kOr;
    case Op::kMin: return kMinOp;
    case Op::kMax: return kMaxOp;
    default: return kEnd;
  }
}

bool Gen::comparison(Op op) {
  return op == Op::kEq || op == Op::kNe || op == Op::kLt || op == Op::kLe || op == Op::kGt || op == Op::kGe;
}

// A numeric binary operation: its left operand's code comes first, then
// the right operand's and the operator's.
bool Gen::plainbinary(const Expr* e) {
  if (e->args.size() != 2 || binarycode(e->op) == kEnd) return false;
  return !(comparison(e->op) && (ischarexpr(e->args[0].get()) || ischarexpr(e->args[1].get())));
}

// The right operand and the operator of e, its left operand's value
// being on the stack already (node a).
DNode* Gen::binary(const Expr* e, DNode* a) {
  DNode* b = expr(e->args[1].get());
  const Code c = binarycode(e->op);
  emit(c);
  if (!dm()) return nullptr;
  switch (e->op) {
    case Op::kAdd: return graph().add(a, b);
    case Op::kSub: return graph().sub(a, b);
    case Op::kMul: return graph().mul(a, b);
    case Op::kDiv: return graph().div(a, b);
    case Op::kPow: return graph().pow(a, b);
    default: return graph().cmp(c, {a, b});
  }
}

DNode* Gen::missingpush() {
  emit(kPushK, konst(missingvalue()));
  return dnum(missingvalue());
}

DNode* Gen::exprbody(const Expr* e) {
  switch (e->op) {
    case Op::kNum:
      emit(kPushK, konst(e->number));
      return dnum(e->number);
    case Op::kStr:
      diag(kMsgTypeMismatch, e->line, e->column, "'" + e->name + "'");
      return missingpush();
    case Op::kVar: {
      Sym* s = varof(e);
      if (s->array != nullptr) {
        diag(kMsgNotArray, e->line, e->column, e->name);
        return missingpush();
      }
      if (s->chr >= 0) {
        diag(kMsgTypeMismatch, e->line, e->column, e->name);
        return missingpush();
      }
      noteread(s);
      if (s->readline == 0) {
        s->readline = e->line;
        s->readcolumn = e->column;
      }
      if (equationdone_.count(s) != 0) {
        // After its equation the variable holds the prediction; a fit that
        // estimates the equation has the statements after it read the data.
        Sym* actual = actualof(s);
        emit(kPushFitted, static_cast<int32_t>(prog_->tables.size()));
        prog_->tables.push_back({s->slot, actual->slot});
        if (dm() && s->fitted && !prog_->solving) return freshread(actual) ? freshvar(actual) : dvar(actual);
        return freshread(s) ? freshvar(s) : dvar(s);
      }
      emit(kPush, s->slot);
      // Before its equation a fitted variable holds its data, and so does a
      // lag of it: data that no parameter moves.
      if (dm() && s->fitted && !prog_->solving && lagdepth_ > 0) return freshvar(s);
      return freshread(s) ? freshvar(s) : dvar(s);
    }
    case Op::kIndex:
      return element(e, false);
    case Op::kCall:
      return call(e);
    case Op::kNeg: {
      DNode* a = expr(e->args[0].get());
      emit(kNeg);
      return dm() ? graph().neg(a) : nullptr;
    }
    case Op::kPlus: return expr(e->args[0].get());
    case Op::kNot: {
      DNode* a = expr(e->args[0].get());
      emit(kNot);
      return dm() ? graph().cmp(kNot, {a}) : nullptr;
    }
    case Op::kIn: {
      // x IN (a, b, ...): or of equalities
      Sym* t = temp('n');
      expr(e->args[0].get());
      emit(kStore, t->slot);
      emit(kPushK, konst(0));
      for (size_t k = 1; k < e->args.size(); ++k) {
        emit(kPush, t->slot);
        expr(e->args[k].get());
        emit(kEq);
        emit(kOr);
      }
      return capture();
    }
    default:
      break;
  }
  // binary operators
  const bool cmp = e->op == Op::kEq || e->op == Op::kNe || e->op == Op::kLt || e->op == Op::kLe ||
                   e->op == Op::kGt || e->op == Op::kGe;
  if (cmp && (ischarexpr(e->args[0].get()) || ischarexpr(e->args[1].get()))) {
    CharOp op;
    op.expr = e->args[0];
    op.rhs = e->args[1];
    op.cmp = e->op;
    checkchar(e->args[0].get());
    checkchar(e->args[1].get());
    prog_->charops.push_back(op);
    emit(kCCompare, static_cast<int32_t>(prog_->charops.size() - 1));
    return capture();
  }
  if (e->op == Op::kConcat) {
    diag(kMsgTypeMismatch, e->line, e->column, "||");
    return missingpush();
  }
  // plain binary operators are taken by expr(); what is left is malformed
  diag(kMsgSyntax, e->line, e->column, e->name, "an expression");
  return missingpush();
}

// Character operands: variables are registered as character symbols.
void Gen::checkchar(const Expr* root) {
  std::vector<const Expr*> pending{root};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (e->op == Op::kVar) {
      Sym* s = lookup(e->name);
      noteread(s);
    }
    for (auto it = e->args.rbegin(); it != e->args.rend(); ++it) pending.push_back(it->get());
  }
}

// Linear element index (1-based) of an array reference, or -1 with the code
// for a computed index emitted.
ArrayInfo* Gen::arrayof(const Expr* e, const std::string& name, int line, int col) {
  Sym* s = findsym(prog_, name);
  if (s == nullptr || s->array == nullptr) {
    diag(kMsgNotArray, line, col, name);
    return nullptr;
  }
  (void)e;
  return s->array;
}

// Pushes the linear 1-based index; returns the constant index when known.
int64_t Gen::index(ArrayInfo* a, const std::vector<ExprP>& subs, int line, int col, const std::string& name) {
  if (subs.size() != a->dims.size()) {
    diag(kMsgBadArray, line, col, name);
    return 0;
  }
  bool allconst = true;
  int64_t lin = 0;
  for (size_t k = 0; k < subs.size(); ++k) {
    if (subs[k]->op != Op::kNum) {
      allconst = false;
      break;
    }
    const double v = subs[k]->number;
    if (v != std::floor(v) || v < 1 || v > a->dims[k]) {
      diag(kMsgBadArray, subs[k]->line, subs[k]->column, name);
      return 0;
    }
    lin = lin * a->dims[k] + static_cast<int64_t>(v) - 1;
  }
  if (allconst) return lin + 1;
  // computed: ((i1 - 1) * d2 + (i2 - 1)) ... + 1, checked per dimension at run time
  for (size_t k = 0; k < subs.size(); ++k) {
    if (k > 0) {
      emit(kPushK, konst(a->dims[k]));
      emit(kMul);
    }
    expr(subs[k].get());
    // range check of this subscript
    const int32_t tbl = static_cast<int32_t>(prog_->tables.size());
    prog_->tables.push_back({a->dims[k], line});
    emit(kAIndex, tbl);
    if (k > 0) emit(kAdd);
  }
  emit(kPushK, konst(1));
  emit(kAdd);
  return -1;
}

int32_t Gen::arraytable(ArrayInfo* a) {
  const int32_t t = static_cast<int32_t>(prog_->tables.size());
  prog_->tables.push_back(a->slots);
  return t;
}

DNode* Gen::element(const Expr* e, bool /*store*/) {
  ArrayInfo* a = arrayof(e, e->name, e->line, e->column);
  if (a == nullptr) return missingpush();
  const int64_t k = index(a, e->args, e->line, e->column, e->name);
  if (k == 0) return missingpush();
  if (k > 0) {
    Sym* el = prog_->slotowner[static_cast<size_t>(a->slots[static_cast<size_t>(k - 1)])];
    noteread(el);
    emit(kPush, a->slots[static_cast<size_t>(k - 1)]);
    return dvar(el);
  }
  noteread(a->sym);
  Sym* idx = nullptr;
  if (dm()) {
    idx = temp('n');
    emit(kDup);
    emit(kStore, idx->slot);
    for (int32_t sl : a->slots) expose(prog_->slotowner[static_cast<size_t>(sl)]);
  }
  emit(kALoad, arraytable(a), 0, static_cast<uint16_t>(std::min(e->line, 65535)));
  if (!dm()) return nullptr;
  DNode* cap = capture();
  return graph().aload(a, idx, cap->sym, {});
}

bool Gen::lagname(const std::string& n, const char* base, int* order) {
  const size_t bl = std::strlen(base);
  if (n.compare(0, bl, base) != 0) return false;
  if (n.size() == bl) {
    *order = 1;
    return true;
  }
  int v = 0;
  for (size_t k = bl; k < n.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(n[k]))) return false;
    v = v * 10 + (n[k] - '0');
    if (v > 100000) return false;
  }
  if (v < 1) return false;
  *order = v;
  return true;
}

DNode* Gen::call(const Expr* e) {
  const std::string& n = e->name;
  // array element written with parentheses
  Sym* asym = findsym(prog_, n);
  if (asym != nullptr && asym->array != nullptr && functions_.count(n) == 0) return element(e, false);
  int order = 0;
  const bool iszlag = lagname(n, "ZLAG", &order);
  const bool islag = iszlag || lagname(n, "LAG", &order);
  const bool isdif = !islag && lagname(n, "DIF", &order);
  if (islag || isdif) {
    if (e->args.size() != 1) {
      diag(kMsgArgCount, e->line, e->column, n, std::to_string(e->args.size()));
      return missingpush();
    }
    // A lag that may not run on every observation, or that lags a lag,
    // carries more than its own order of observations.
    if (lagdepth_ > 0 || !definite() || mayskip_ || block_ != &prog_->groups[0] ||
        inuserfunction())
      prog_->lagunsure = true;
    // A lag of a lag reaches back the sum of their orders: the lead-in
    // counts the whole chain.
    const int reach = laglength_ + order;
    ++lagdepth_;
    laglength_ = reach;
    DNode* child = expr(e->args[0].get());
    laglength_ = reach - order;
    --lagdepth_;
    LagQueue q;
    q.order = static_cast<uint32_t>(order);
    q.zero = iszlag;
    q.offset = prog_->lagsize;
    prog_->lagsize += q.order;
    prog_->lags.push_back(q);
    prog_->maxlag = std::max(prog_->maxlag, reach);
    exprlag_ = std::max(exprlag_, reach);
    const int32_t qi = static_cast<int32_t>(prog_->lags.size() - 1);
    if (isdif) {
      emit(kDup);
      emit(kLag, qi);
      DNode* cap = capture();
      emit(kSub);
      return dm() ? graph().sub(child, graph().lag(child, order, cap->sym, false)) : nullptr;
    }
    emit(kLag, qi);
    DNode* cap = capture();
    return dm() ? graph().lag(child, order, cap->sym, iszlag) : nullptr;
  }
  auto f = functions_.find(n);
  if (f != functions_.end()) {
    if (f->second->subroutine) {
      diag(kMsgUnknownFunction, e->line, e->column, n);
      return missingpush();
    }
    Sym* result = expand(f->second, e->args, e->line, e->column);
    if (result == nullptr) return missingpush();
    emit(kPush, result->slot);
    return dvar(result);
  }
  int minargs = 0, maxargs = 0;
  const int id = builtinid(n, &minargs, &maxargs);
  if (id < 0) {
    diag(kMsgUnknownFunction, e->line, e->column, n);
    return missingpush();
  }
  const int nargs = static_cast<int>(e->args.size());
  if (nargs < minargs || (maxargs >= 0 && nargs > maxargs) || nargs > 250) {
    diag(kMsgArgCount, e->line, e->column, n, std::to_string(nargs));
    return missingpush();
  }
  if (id >= kFnFirstRandom) prog_->usesrandom = true;
  std::vector<DNode*> args;
  for (auto& a : e->args) args.push_back(expr(a.get()));
  size_t at = 0;
  if (nargs == 0) {
    emit(kPushK, konst(0));
    at = emit(kFnN, id, 1);
  } else if (nargs == 1) {
    at = emit(kFn1, id);
  } else if (nargs == 2) {
    at = emit(kFn2, id);
  } else {
    at = emit(kFnN, id, static_cast<uint8_t>(nargs));
  }
  block_->code[at].b = e->column;  // the call's column, for its run-time notes
  if (!dm()) return nullptr;
  if (id >= kFnFirstRandom) return capture();  // one draw: its derivative is 0
  DNode* call = graph().fn(builtincanonical(id), std::move(args));
  if (call->op == DOp::kFn) graph().calledat.try_emplace(call, e->line, e->column);
  return call;
}

// Expands a user function or subroutine at a call site; returns the result
// symbol (functions) or a non-null marker (subroutines).
Sym* Gen::expand(const Stmt* f, const std::vector<ExprP>& args, int line, int col) {
  if (std::find(active_.begin(), active_.end(), f->name) != active_.end()) {
    diag(kMsgRecursion, line, col, f->name);
    return nullptr;
  }
  if (args.size() != f->names.size()) {
    diag(kMsgArgCount, line, col, f->name, std::to_string(args.size()));
    return nullptr;
  }
  if (++expansion_ > 10000) {
    diag(kMsgRecursion, line, col, f->name);
    return nullptr;
  }
  // argument values first, in the caller's scope
  std::vector<Sym*> params;
  for (size_t k = 0; k < args.size(); ++k) {
    Sym* p = temp('n');
    DNode* v = expr(args[k].get());
    storeto(p, v);
    params.push_back(p);
  }
  Scope sc;
  sc.infunction = true;
  for (size_t k = 0; k < params.size(); ++k) sc.locals[f->names[k]] = params[k];
  Sym* result = temp('n');
  sc.returnslot = result->slot;
  sc.returnsym = result;
  emit(kPushK, konst(missingvalue()));
  storeto(result, dnum(missingvalue()));
  scopes_.push_back(std::move(sc));
  active_.push_back(f->name);
  for (auto& b : f->body) stmt(b.get());
  active_.pop_back();
  for (size_t at : scopes_.back().returns) patch(at, here());
  finishscope();
  scopes_.pop_back();
  // subroutine OUTARGS: copy back into the caller's variables
  if (f->subroutine) {
    for (const std::string& out : f->outargs) {
      auto pos = std::find(f->names.begin(), f->names.end(), out);
      if (pos == f->names.end()) continue;
      const size_t k = static_cast<size_t>(pos - f->names.begin());
      const Expr* a = args[k].get();
      if (a->op != Op::kVar) continue;
      Sym* target = numvar(a->name, a->line, a->column);
      emit(kPush, params[k]->slot);
      storeto(target, dvar(params[k]));
      target->pub.flags[0] |= omb::kFlag25Assigned;
      noteassign(target, {params[k]}, 0, {});
    }
  }
  return result;
}

}  // namespace gen
}  // namespace kelpix
