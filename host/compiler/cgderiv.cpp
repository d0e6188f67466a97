// The code generator's differentiation (derivative graph nodes of the
// values computed, with the derivative code stored beside each value) and
// its code emission (instructions and constants).
#include "codegen.h"

namespace kelpix {
namespace gen {

DNode* Gen::dvar(Sym* s) {
  if (!dm()) return nullptr;
  expose(s);
  return graph().var(s);
}

// A read of s where no store to s can have run yet in this observation:
// straight-line code of the model's statements (no loop, branch, jump,
// function body or lag around it) before any store to s.  Its derivatives
// are those of the observation's start value, not of what the program
// stores into s later; retained and integrated values carry theirs.
bool Gen::freshread(const Sym* s) const {
  if (!dm() || block_ != &prog_->groups[0] || hasjumps_ || hasdert_ || conddepth_ > 0 || lagdepth_ > 0) return false;
  for (const Scope& sc : scopes_)
    if (sc.infunction || sc.returned) return false;
  return s->pub.cls == omb::kSymVariable && s->array == nullptr && !s->retained && !s->odestate && !s->odemark &&
         assigned_.count(const_cast<Sym*>(s)) == 0;
}

DNode* Gen::freshvar(Sym* s) {
  if (!dm()) return nullptr;
  expose(s);
  return graph().freshvar(s);
}

void Gen::expose(Sym* s) {
  if (dm() && definite_.count(s) == 0) exposed_.insert(s);
}

bool Gen::definite() const {
  if (conddepth_ > 0 || hasjumps_) return false;
  for (const Scope& sc : scopes_)
    if (sc.returned) return false;
  return true;
}

// The value on top of the stack, kept in a temporary: derivative code
// reads it there instead of computing it again.
DNode* Gen::capture() {
  if (!dm()) return nullptr;
  Sym* t = temp('n');
  emit(kDup);
  emit(kStore, t->slot);
  return graph().var(t);
}

Sym* Gen::must(Sym* s) {
  if (s == nullptr) throw std::runtime_error("symbol capacity");
  return s;
}

// Stores the value on top of the stack in target; with derivatives, the
// target's derivatives are stored first (they read the old values).
void Gen::storeto(Sym* target, DNode* v, Code op) {
  if (dmode_ == 1 && v != nullptr) {
    StoreRec r;
    r.target = target;
    r.expr = v;
    r.missing = v->op == DOp::kConst && ismissing(v->value);
    prog_->deriv.stores.push_back(r);
  } else if (dmode_ == 2 && v != nullptr) {
    emitderivs(target, v, nullptr, nullptr);
  }
  emit(op, target->slot);
  assigned_.insert(target);
  if (dm() && definite()) definite_.insert(target);
}

// The same for an element stored at a run-time index (the index, captured
// in `index`, is on top of the value).
void Gen::storeindexed(ArrayInfo* a, Sym* index, DNode* v) {
  if (dmode_ == 1 && v != nullptr) {
    for (int32_t sl : a->slots) {
      StoreRec r;
      r.target = prog_->slotowner[static_cast<size_t>(sl)];
      r.expr = v;
      r.indexed = true;
      r.array = a;
      prog_->deriv.stores.push_back(r);
    }
  } else if (dmode_ == 2 && v != nullptr && !a->slots.empty()) {
    emitderivs(prog_->slotowner[static_cast<size_t>(a->slots[0])], v, a, index);
  }
  emit(kAStore, arraytable(a), 0, 0);
  for (int32_t sl : a->slots) assigned_.insert(prog_->slotowner[static_cast<size_t>(sl)]);
}

void Gen::emitderivs(Sym* target, DNode* v, ArrayInfo* a, Sym* index) {
  const bool missing = v->op == DOp::kConst && ismissing(v->value);
  const auto stores = derivativestores(prog_, target, v, missing);
  if (stores.empty()) return;
  // level 0 executions skip the derivatives, unless they feed lag queues
  const size_t skip = prog_->deriv.anylag ? SIZE_MAX : emit(kDerivSkip);
  // ---- common subexpressions: computed once, before any derivative store
  // (uses counts the references from the nodes reached; `order` lists the
  // nodes children first, found by a walk with its own stack)
  std::unordered_map<DNode*, int> uses;
  std::vector<DNode*> order;
  std::vector<std::pair<DNode*, size_t>> walk;
  for (auto& st : stores) {
    if (uses[st.second]++ > 0) continue;
    walk.emplace_back(st.second, 0);
    while (!walk.empty()) {
      auto& [n, next] = walk.back();
      const size_t nchildren = n->args.size() + n->elems.size();
      if (next == nchildren) {
        order.push_back(n);
        walk.pop_back();
        continue;
      }
      DNode* c = next < n->args.size() ? n->args[next] : n->elems[next - n->args.size()];
      ++next;
      if (uses[c]++ == 0) walk.emplace_back(c, 0);
    }
  }
  csecount_ = 0;
  for (DNode* n : order) {
    if (uses[n] < 2 || n->op == DOp::kConst || n->op == DOp::kVar || n->sym != nullptr) continue;
    emitnode(n);
    Sym* t = temp('n', "%D");
    emit(kStore, t->slot);
    cse_[n] = t->slot;
  }
  // ---- the stores
  for (auto& [key, d] : stores) {
    std::vector<Sym*> reads;
    collectvars(d, reads);
    emitnode(d);
    if (a == nullptr) {
      emit(kStore, key->sym->slot);
      noteassign(key->sym, reads, 0, {});
    } else {
      const std::vector<Sym*> syms = elementkeys(prog_, a, key->vars);
      std::vector<int32_t> slots;
      for (Sym* s : syms) slots.push_back(s != nullptr ? s->slot : key->sym->slot);
      for (Sym* s : syms)
        if (s != nullptr) noteassign(s, reads, 0, {});
      emit(kPush, index->slot);
      const int32_t t = static_cast<int32_t>(prog_->tables.size());
      prog_->tables.push_back(slots);
      emit(kAStore, t, 0, 0);
    }
  }
  cse_.clear();
  if (skip != SIZE_MAX) patch(skip, here());
}

// The variables a derivative expression reads, in the order first met.
void Gen::collectvars(DNode* root, std::vector<Sym*>& out) {
  std::unordered_set<const DNode*> seen{root};
  std::unordered_set<const Sym*> listed(out.begin(), out.end());
  std::vector<DNode*> pending{root};
  while (!pending.empty()) {
    DNode* n = pending.back();
    pending.pop_back();
    if (n->op == DOp::kVar && listed.insert(n->sym).second) out.push_back(n->sym);
    for (auto it = n->elems.rbegin(); it != n->elems.rend(); ++it)
      if (seen.insert(*it).second) pending.push_back(*it);
    for (auto it = n->args.rbegin(); it != n->args.rend(); ++it)
      if (seen.insert(*it).second) pending.push_back(*it);
  }
}

// Code of a derivative expression: operands first, then the operation,
// by a walk with its own stack (a derivative can be as deep as the sum it
// comes from is long).
void Gen::emitnode(DNode* root) {
  std::vector<std::pair<DNode*, size_t>> walk{{root, 0}};
  while (!walk.empty()) {
    auto& [n, next] = walk.back();
    if (next == 0 && emitleaf(n)) {
      walk.pop_back();
      continue;
    }
    if (next < n->args.size()) {
      DNode* c = n->args[next++];
      walk.emplace_back(c, 0);
      continue;
    }
    DNode* done = n;
    walk.pop_back();
    emitop(done);
  }
}

// A node whose code needs no operand code: a common subexpression kept in
// a temporary, a constant, a variable, a captured value.
bool Gen::emitleaf(DNode* n) {
  auto it = cse_.find(n);
  if (it != cse_.end()) {
    emit(kPush, it->second);
    return true;
  }
  switch (n->op) {
    case DOp::kConst: emit(kPushK, konst(n->value)); return true;
    case DOp::kVar: emit(kPush, n->sym->slot); return true;
    case DOp::kLag:
    case DOp::kALoad:
      if (n->sym != nullptr) {
        emit(kPush, n->sym->slot);
        return true;
      }
      return n->op == DOp::kALoad ? (emitop(n), true) : false;
    default: return false;
  }
}

// The operation of a node whose operands' code was emitted.
void Gen::emitop(DNode* n) {
  switch (n->op) {
    case DOp::kConst: case DOp::kVar: return;
    case DOp::kAdd: case DOp::kSub: case DOp::kMul: case DOp::kDiv: case DOp::kPow: {
      static const Code codes[] = {kAdd, kSub, kMul, kDiv, kPow};
      emit(codes[static_cast<int>(n->op) - static_cast<int>(DOp::kAdd)]);
      return;
    }
    case DOp::kNeg: emit(kNeg); return;
    case DOp::kCmp:
      emit(n->code);
      return;
    case DOp::kFn: {
      const size_t k = n->args.size();
      const size_t at =
          k == 1 ? emit(kFn1, n->fn) : (k == 2 ? emit(kFn2, n->fn) : emit(kFnN, n->fn, static_cast<uint8_t>(k)));
      // the column of the program's own call of it on the statement's line,
      // if any (a function that only a derivative calls has none)
      const auto call = graph().calledat.find(n);
      if (call != graph().calledat.end() && call->second.first == line_) block_->code[at].b = call->second.second;
      return;
    }
    case DOp::kLag: {
      LagQueue q;
      q.order = static_cast<uint32_t>(n->fn);
      q.zero = n->value != 0.0;
      q.offset = prog_->lagsize;
      prog_->lagsize += q.order;
      prog_->lags.push_back(q);
      emit(kLag, static_cast<int32_t>(prog_->lags.size() - 1));
      return;
    }
    case DOp::kALoad: {
      std::vector<int32_t> slots;
      for (DNode* e : n->elems) {
        if (e->op == DOp::kVar) {
          slots.push_back(e->sym->slot);
        } else {
          char text[40];
          std::snprintf(text, sizeof text, "%.17g", e->value);
          Sym* lit = must(constsym(prog_, text, e->value));
          slots.push_back(lit->slot);
        }
      }
      emit(kPush, n->index->slot);
      const int32_t t = static_cast<int32_t>(prog_->tables.size());
      prog_->tables.push_back(slots);
      emit(kALoad, t, 0, 0);
      return;
    }
  }
}

void Gen::diag(uint32_t number, int line, int col, const std::string& token, const std::string& text) {
  Diagnostic d = mkdiag(number, line, col, token, text);
  diags_->push_back(d);
  ++errors_;
}

size_t Gen::emit(Code c, int32_t a, uint8_t n, uint16_t aux) {
  Ins in;
  in.code = c;
  in.a = a;
  in.n = n;
  in.aux = aux;
  block_->code.push_back(in);
  block_->lines.push_back(line_);
  switch (c) {
    case kPush: case kPushK: case kDup: case kPushResBase: case kPushFitted: ++depth; break;
    case kStore: case kEqStore: case kPop: case kJf: case kJt: case kAStore: --depth; break;
    case kAdd: case kSub: case kMul: case kDiv: case kPow: case kLt: case kLe: case kGt: case kGe:
    case kEq: case kNe: case kAnd: case kOr: case kMinOp: case kMaxOp: case kFn2: --depth; break;
    case kFnN: depth -= n - 1; break;
    case kCCompare: ++depth; break;
    default: break;
  }
  if (c == kAStore) --depth;  // value and index
  block_->maxstack = std::max(block_->maxstack, depth + 2);
  return block_->code.size() - 1;
}

int32_t Gen::konst(double v) {
  prog_->constants.push_back(v);
  return static_cast<int32_t>(prog_->constants.size() - 1);
}

}  // namespace gen
}  // namespace kelpix
