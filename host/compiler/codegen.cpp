// Semantic analysis and code generation: symbols are resolved and flagged,
// equations in normalized form get their predicted and residual symbols, user
// functions are expanded at their call sites, and every statement becomes
// stack-machine code over the instance's value slots.
#include <algorithm>
#include <array>
#include <deque>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
#include <stdexcept>

#include "internal.h"

namespace kelpix {
namespace {

constexpr const char* kEquationPrefixes[] = {"RESID.", "EQ.", "ERROR.", "PRED.", "H.", "DERT.", "LHS.", "GMM_H."};

bool hasprefix(const std::string& n, std::string_view p) { return n.size() > p.size() && n.compare(0, p.size(), p) == 0; }
bool prefixed(const std::string& n) { return n.find('.') != std::string::npos; }
// The equation prefixes a program writes itself (LHS. and GMM_H. are made
// by the compiler).
bool userequation(const std::string& n) {
  for (const char* p : {"RESID.", "EQ.", "ERROR.", "PRED.", "H.", "DERT."})
    if (hasprefix(n, p)) return true;
  return false;
}

struct Scope {
  std::map<std::string, Sym*> locals;  // function-local names
  std::map<std::string, int32_t> labels;
  std::vector<std::pair<size_t, std::pair<std::string, const Stmt*>>> gotos;  // pending jumps
  int32_t returnslot = -1;             // function result
  Sym* returnsym = nullptr;
  std::vector<size_t> returns;         // jumps to the function's end
  bool infunction = false;
  bool returned = false;               // a RETURN was seen: later stores are conditional
};

class Gen {
 public:
  Gen(Program* p, std::vector<Diagnostic>* d, int dmode = 0) : prog_(p), diags_(d), dmode_(dmode) {}

  void exposedinto(std::vector<Sym*>* out) const { out->assign(exposed_.begin(), exposed_.end()); }

  bool run(const std::vector<StmtP>& stmts) {
    // ---- pre-pass: functions, character variables, explicit residuals
    for (const StmtP& s : stmts) prescan(s.get(), true);
    block_ = &prog_->groups[0];
    scopes_.emplace_back();
    // ---- prologue: ACTUAL.y := y for every equation in normalized form
    prologueat_ = block_->code.size();
    for (const StmtP& s : stmts) stmt(s.get());
    emit(kEnd);
    finishscope();
    if (dmode_ == 2) {
      for (auto& [sym, seed] : derivativeseeds(prog_)) seeds_.push_back({sym, seed});
    }
    // The prologue is emitted last and spliced in front, once every
    // normalized equation is known.
    std::vector<Ins> pro;
    for (auto& [y, actual] : actuals_) {
      Ins in;
      in.code = kCopyActual;
      in.a = static_cast<int32_t>(prog_->tables.size());
      prog_->tables.push_back({y->slot, actual->slot});
      pro.push_back(in);
      prog_->resetmissing.push_back(actual);
    }
    // derivatives that can be read before the program stores them start
    // each observation at their value there
    size_t seedskip = SIZE_MAX;
    if (!seeds_.empty() && !prog_->deriv.anylag) {
      Ins skip;
      skip.code = kDerivSkip;
      seedskip = pro.size();
      pro.push_back(skip);
    }
    for (auto& [sym, seed] : seeds_) {
      Ins push;
      push.code = kPushK;
      push.a = konst(seed);
      Ins store;
      store.code = kStore;
      store.a = sym->slot;
      pro.push_back(push);
      pro.push_back(store);
    }
    if (seedskip != SIZE_MAX) pro[seedskip].a = static_cast<int32_t>(pro.size());
    if (!pro.empty()) {
      const int32_t shift = static_cast<int32_t>(pro.size());
      for (Ins& in : block_->code)
        if (in.code == kJmp || in.code == kJf || in.code == kJt || in.code == kLinkC || in.code == kCountLoop ||
            in.code == kLoopBack || in.code == kDerivSkip)
          in.a += shift;
      block_->code.insert(block_->code.begin(), pro.begin(), pro.end());
      block_->lines.insert(block_->lines.begin(), pro.size(), 0);
    }
    // ---- the statement groups of TEST, RESTRICT and ESTIMATE expressions
    for (int grp = 1; grp < 5; ++grp) {
      const auto& assigns = prog_->extra[grp].assigns;
      if (assigns.empty()) continue;
      block_ = &prog_->groups[grp];
      depth = 0;
      for (const auto& [target, e] : assigns) {
        line_ = e->line;
        std::vector<Sym*> reads;
        std::vector<Sym*> lagged;
        related_ = &reads;
        lagged_ = &lagged;
        exprlag_ = 0;
        DNode* v = expr(e.get());
        related_ = nullptr;
        lagged_ = nullptr;
        target->pub.flags[0] |= omb::kFlag25Assigned;
        storeto(target, v);
        noteassign(target, reads, exprlag_, lagged);
      }
      emit(kEnd);
    }
    block_ = &prog_->groups[0];
    finishflags();
    for (CodeBlock& b : prog_->groups) {
      fusecode(&b);
      planblock(prog_, &b);
    }
    return errors_ == 0;
  }

 private:
  Program* prog_;
  std::vector<Diagnostic>* diags_;
  CodeBlock* block_ = nullptr;
  int depth_ = 0;
  int line_ = 0;  // line of the statement being compiled
  int errors_ = 0;
  size_t prologueat_ = 0;
  std::map<std::string, const Stmt*> functions_;
  std::set<std::string> charnames_;
  std::set<std::string> explicitresid_;
  std::deque<Scope> scopes_;  // a deque: references to outer scopes survive nested expansions
  std::vector<std::string> active_;  // functions being expanded
  int tempcount_ = 0;
  int expansion_ = 0;
  std::vector<std::pair<Sym*, Sym*>> actuals_;   // in the order met
  std::unordered_map<Sym*, Sym*> actualmap_;
  std::vector<std::pair<Sym*, Sym*>> copies_;
  std::set<Sym*> assigned_, read_;
  std::set<Sym*> equationdone_;  // variables whose normalized equation has been generated
  std::vector<Sym*>* related_ = nullptr;   // collects the symbols an expression reads
  std::vector<Sym*>* lagged_ = nullptr;
  int exprlag_ = 0;
  int lagdepth_ = 0;
  // ---- differentiation
  int dmode_ = 0;                      // 0 plain, 1 analysis, 2 derivative code
  int conddepth_ = 0;                  // inside IF, DO, SELECT
  bool hasjumps_ = false;              // GOTO, LINK or labels: no store is definite
  bool mayskip_ = false;               // a RETURN, DELETE, STOP or ABORT may end an observation early
  std::map<Sym*, int> reads_;          // reads of each symbol so far
  // The last equation of each variable that surely runs: line, column and
  // the variable's read count after it.
  std::map<Sym*, std::array<int, 3>> equationat_;
  bool hasdert_ = false;               // the program has differential equations
  std::set<Sym*> definite_;            // stored on every path so far
  std::set<Sym*> exposed_;             // read where not definitely stored
  std::vector<std::pair<Sym*, double>> seeds_;
  std::unordered_map<DNode*, int32_t> cse_;
  int csecount_ = 0;

  bool dm() const { return dmode_ != 0; }
  DGraph& graph() { return prog_->graph; }
  DNode* dnum(double v) { return dm() ? graph().num(v) : nullptr; }
  DNode* dvar(Sym* s) {
    if (!dm()) return nullptr;
    expose(s);
    return graph().var(s);
  }
  // A read of s where no store to s can have run yet in this observation:
  // straight-line code of the model's statements (no loop, branch, jump,
  // function body or lag around it) before any store to s.  Its derivatives
  // are those of the observation's start value, not of what the program
  // stores into s later; retained and integrated values carry theirs.
  bool freshread(const Sym* s) const {
    if (!dm() || block_ != &prog_->groups[0] || hasjumps_ || hasdert_ || conddepth_ > 0 || lagdepth_ > 0) return false;
    for (const Scope& sc : scopes_)
      if (sc.infunction || sc.returned) return false;
    return s->pub.cls == omb::kSymVariable && s->array == nullptr && !s->retained && !s->odestate && !s->odemark &&
           assigned_.count(const_cast<Sym*>(s)) == 0;
  }
  DNode* freshvar(Sym* s) {
    if (!dm()) return nullptr;
    expose(s);
    return graph().freshvar(s);
  }
  void expose(Sym* s) {
    if (dm() && definite_.count(s) == 0) exposed_.insert(s);
  }
  bool definite() const {
    if (conddepth_ > 0 || hasjumps_) return false;
    for (const Scope& sc : scopes_)
      if (sc.returned) return false;
    return true;
  }
  // The value on top of the stack, kept in a temporary: derivative code
  // reads it there instead of computing it again.
  DNode* capture() {
    if (!dm()) return nullptr;
    Sym* t = temp('n');
    emit(kDup);
    emit(kStore, t->slot);
    return graph().var(t);
  }
  Sym* must(Sym* s) {
    if (s == nullptr) throw std::runtime_error("symbol capacity");
    return s;
  }

  // Stores the value on top of the stack in target; with derivatives, the
  // target's derivatives are stored first (they read the old values).
  void storeto(Sym* target, DNode* v, Code op = kStore) {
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
  void storeindexed(ArrayInfo* a, Sym* index, DNode* v) {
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

  void emitderivs(Sym* target, DNode* v, ArrayInfo* a, Sym* index) {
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
  void collectvars(DNode* root, std::vector<Sym*>& out) {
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
  void emitnode(DNode* root) {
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
  bool emitleaf(DNode* n) {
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
  void emitop(DNode* n) {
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
        if (k == 1) emit(kFn1, n->fn);
        else if (k == 2) emit(kFn2, n->fn);
        else emit(kFnN, n->fn, static_cast<uint8_t>(k));
        return;
      }
      case DOp::kLag: {
        LagQueue q;
        q.order = static_cast<uint32_t>(n->fn);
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

  void diag(uint32_t number, int line, int col, const std::string& token, const std::string& text = "") {
    Diagnostic d = mkdiag(number, line, col, token, text);
    diags_->push_back(d);
    ++errors_;
  }

  // ---- code emission --------------------------------------------------------
  int depth = 0;
  size_t emit(Code c, int32_t a = 0, uint8_t n = 0, uint16_t aux = 0) {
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
  int32_t here() const { return static_cast<int32_t>(block_->code.size()); }
  void patch(size_t at, int32_t target) { block_->code[at].a = target; }
  int32_t konst(double v) {
    prog_->constants.push_back(v);
    return static_cast<int32_t>(prog_->constants.size() - 1);
  }

  // ---- pre-pass ---------------------------------------------------------------
  void prescan(const Stmt* s, bool toplevel) {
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

  bool ischarexpr(const Expr* e) {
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

  // ---- symbols ----------------------------------------------------------------
  Sym* lookup(const std::string& name) {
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
  // A variable that must be numeric (loop variables, OUTARGS targets).
  Sym* numvar(const std::string& name, int line, int col) {
    Sym* s = lookup(name);
    if (s->slot < 0 || s->array != nullptr) {
      diag(kMsgTypeMismatch, line, col, name);
      return temp('n');
    }
    return s;
  }
  Sym* temp(char type, const char* prefix = "%T") {
    const std::string name = prefix + std::to_string(prefix[1] == 'T' ? ++tempcount_ : ++csecount_);
    Sym* t = findsym(prog_, name);
    if (t == nullptr) t = must(makesym(prog_, name, omb::kSymTemporary, type));
    t->pub.flags[0] |= omb::kFlag25NoOutput;
    t->pub.flags[2] |= omb::kFlag27NoOut;
    assigned_.insert(t);
    return t;
  }
  void noteread(Sym* s) {
    read_.insert(s);
    ++reads_[s];
    if (related_ != nullptr && std::find(related_->begin(), related_->end(), s) == related_->end())
      related_->push_back(s);
    if (lagdepth_ > 0 && lagged_ != nullptr && std::find(lagged_->begin(), lagged_->end(), s) == lagged_->end())
      lagged_->push_back(s);
    if (lagdepth_ > 0) prog_->lagreads.push_back({s, assigned_.count(s) == 0});
  }
  void noteassign(Sym* s, const std::vector<Sym*>& reads, int lag, const std::vector<Sym*>& lagged) {
    assigned_.insert(s);
    if (!definite() || (!scopes_.empty() && scopes_.back().infunction)) s->condassigned = true;
    for (Sym* r : reads)
      if (std::find(s->related.begin(), s->related.end(), r) == s->related.end()) s->related.push_back(r);
    for (Sym* r : lagged)
      if (std::find(s->lagged.begin(), s->lagged.end(), r) == s->lagged.end()) s->lagged.push_back(r);
    s->maxlag = std::max(s->maxlag, lag);
  }

  // ---- expressions ------------------------------------------------------------
  // Emits the code of an expression; returns its node for differentiation
  // (null without differentiation).
  // The left operands of a chain of binary operators ("a + b * x + x + ...",
  // as the parser builds it) are followed in a loop, not by recursion: a
  // wide sum is no deep nesting, and only the right operands and the
  // operands of other operators count towards the depth limit.
  DNode* expr(const Expr* e) {
    if (++depth_ > 500) {
      diag(kMsgSyntax, e->line, e->column, e->name, "a shallower expression");
      --depth_;
      emit(kPushK, konst(missingvalue()));
      return dnum(missingvalue());
    }
    DNode* r = nullptr;
    if (plainbinary(e)) {
      std::vector<const Expr*> spine;
      const Expr* bottom = e;
      while (plainbinary(bottom)) {
        spine.push_back(bottom);
        bottom = bottom->args[0].get();
      }
      r = expr(bottom);
      for (auto it = spine.rbegin(); it != spine.rend(); ++it) r = binary(*it, r);
    } else {
      r = exprbody(e);
    }
    --depth_;
    return r;
  }

  static Code binarycode(Op op) {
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
  static bool comparison(Op op) {
    return op == Op::kEq || op == Op::kNe || op == Op::kLt || op == Op::kLe || op == Op::kGt || op == Op::kGe;
  }
  // A numeric binary operation: its left operand's code comes first, then
  // the right operand's and the operator's.
  bool plainbinary(const Expr* e) {
    if (e->args.size() != 2 || binarycode(e->op) == kEnd) return false;
    return !(comparison(e->op) && (ischarexpr(e->args[0].get()) || ischarexpr(e->args[1].get())));
  }
  // The right operand and the operator of e, its left operand's value
  // being on the stack already (node a).
  DNode* binary(const Expr* e, DNode* a) {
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

  DNode* missingpush() {
    emit(kPushK, konst(missingvalue()));
    return dnum(missingvalue());
  }

  DNode* exprbody(const Expr* e) {
    switch (e->op) {
      case Op::kNum:
        emit(kPushK, konst(e->number));
        return dnum(e->number);
      case Op::kStr:
        diag(kMsgTypeMismatch, e->line, e->column, "'" + e->name + "'");
        return missingpush();
      case Op::kVar: {
        Sym* s = lookup(e->name);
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
  void checkchar(const Expr* root) {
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
  ArrayInfo* arrayof(const Expr* e, const std::string& name, int line, int col) {
    Sym* s = findsym(prog_, name);
    if (s == nullptr || s->array == nullptr) {
      diag(kMsgNotArray, line, col, name);
      return nullptr;
    }
    (void)e;
    return s->array;
  }

  // Pushes the linear 1-based index; returns the constant index when known.
  int64_t index(ArrayInfo* a, const std::vector<ExprP>& subs, int line, int col, const std::string& name) {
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

  int32_t arraytable(ArrayInfo* a) {
    const int32_t t = static_cast<int32_t>(prog_->tables.size());
    prog_->tables.push_back(a->slots);
    return t;
  }

  DNode* element(const Expr* e, bool /*store*/) {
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

  static bool lagname(const std::string& n, const char* base, int* order) {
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

  DNode* call(const Expr* e) {
    const std::string& n = e->name;
    // array element written with parentheses
    Sym* asym = findsym(prog_, n);
    if (asym != nullptr && asym->array != nullptr && functions_.count(n) == 0) return element(e, false);
    int order = 0;
    const bool islag = lagname(n, "LAG", &order) || lagname(n, "ZLAG", &order);
    const bool isdif = !islag && lagname(n, "DIF", &order);
    if (islag || isdif) {
      if (e->args.size() != 1) {
        diag(kMsgArgCount, e->line, e->column, n, std::to_string(e->args.size()));
        return missingpush();
      }
      // A lag that may not run on every observation, or that lags a lag,
      // carries more than its own order of observations.
      if (lagdepth_ > 0 || !definite() || mayskip_ || block_ != &prog_->groups[0] ||
          (!scopes_.empty() && scopes_.back().infunction))
        prog_->lagunsure = true;
      ++lagdepth_;
      DNode* child = expr(e->args[0].get());
      --lagdepth_;
      LagQueue q;
      q.order = static_cast<uint32_t>(order);
      q.offset = prog_->lagsize;
      prog_->lagsize += q.order;
      prog_->lags.push_back(q);
      prog_->maxlag = std::max(prog_->maxlag, order);
      exprlag_ = std::max(exprlag_, order);
      const int32_t qi = static_cast<int32_t>(prog_->lags.size() - 1);
      if (isdif) {
        emit(kDup);
        emit(kLag, qi);
        DNode* cap = capture();
        emit(kSub);
        return dm() ? graph().sub(child, graph().lag(child, order, cap->sym)) : nullptr;
      }
      emit(kLag, qi);
      DNode* cap = capture();
      return dm() ? graph().lag(child, order, cap->sym) : nullptr;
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
    if (nargs == 0) {
      emit(kPushK, konst(0));
      emit(kFnN, id, 1);
    } else if (nargs == 1) {
      emit(kFn1, id);
    } else if (nargs == 2) {
      emit(kFn2, id);
    } else {
      emit(kFnN, id, static_cast<uint8_t>(nargs));
    }
    if (!dm()) return nullptr;
    if (id >= kFnFirstRandom) return capture();  // one draw: its derivative is 0
    return graph().fn(id, std::move(args));
  }

  // Expands a user function or subroutine at a call site; returns the result
  // symbol (functions) or a non-null marker (subroutines).
  Sym* expand(const Stmt* f, const std::vector<ExprP>& args, int line, int col) {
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

  // ---- statements --------------------------------------------------------------
  void finishscope() {
    Scope& sc = scopes_.back();
    for (auto& [at, target] : sc.gotos) {
      auto l = sc.labels.find(target.first);
      if (l == sc.labels.end()) {
        diag(kMsgUnknownLabel, target.second->line, target.second->column, target.first);
      } else {
        patch(at, l->second);
      }
    }
    sc.gotos.clear();
  }

  void body(const std::vector<StmtP>& stmts) {
    for (auto& s : stmts) stmt(s.get());
  }

  void stmt(const Stmt* s) {
    if (s == nullptr) return;
    if (++depth_ > 400) {
      --depth_;
      diag(kMsgSyntax, s->line, s->column, "", "a shallower nesting");
      return;
    }
    prog_->listing.push_back({s->line, ""});
    const int outer = line_;
    line_ = s->line;
    stmtbody(s);
    line_ = outer;
    --depth_;
  }

  void stmtbody(const Stmt* s) {
    switch (s->kind) {
      case St::kNull:
      case St::kFunction:
      case St::kOutargs:
        return;
      case St::kLabel: {
        Scope& sc = scopes_.back();
        if (sc.labels.count(s->name) != 0) diag(kMsgDuplicateLabel, s->line, s->column, s->name);
        sc.labels[s->name] = here();
        return;
      }
      case St::kAssign:
        assign(s);
        return;
      case St::kIf: {
        expr(s->value.get());
        const size_t jf = emit(kJf);
        ++conddepth_;
        body(s->body);
        if (!s->orelse.empty()) {
          const size_t jend = emit(kJmp);
          patch(jf, here());
          body(s->orelse);
          patch(jend, here());
        } else {
          patch(jf, here());
        }
        --conddepth_;
        return;
      }
      case St::kDo:
        ++conddepth_;
        doloop(s);
        --conddepth_;
        return;
      case St::kSelect:
        ++conddepth_;
        select(s);
        --conddepth_;
        return;
      case St::kGoto:
      case St::kLink: {
        const size_t at = emit(s->kind == St::kGoto ? kJmp : kLinkC);
        scopes_.back().gotos.push_back({at, {s->name, s}});
        return;
      }
      case St::kReturn: {
        Scope& sc = scopes_.back();
        if (sc.infunction) {
          if (s->value) {
            DNode* v = expr(s->value.get());
            storeto(sc.returnsym, v);
          }
          sc.returns.push_back(emit(kJmp));
          scopes_.back().returned = true;
        } else {
          emit(kReturnC);
          mayskip_ = true;
        }
        return;
      }
      case St::kDelete: emit(kDelete, s->line); mayskip_ = true; return;
      case St::kStop: emit(kStopC, s->line); mayskip_ = true; return;
      case St::kAbort: emit(kAbortC, s->line); mayskip_ = true; return;
      case St::kRetain:
        for (size_t k = 0; k < s->names.size(); ++k) {
          Sym* v = lookup(s->names[k]);
          v->retained = true;
          v->pub.flags[2] |= omb::kFlag27Carried;
          if (k < s->values.size() && s->values[k]) {
            const Expr* e = s->values[k].get();
            if (e->op == Op::kNum) v->init = e->number, v->hasinit = true;
            else if (e->op == Op::kNeg && e->args[0]->op == Op::kNum) v->init = -e->args[0]->number, v->hasinit = true;
          }
        }
        return;
      case St::kArray:
        declarearray(s);
        return;
      case St::kLength:
        for (size_t k = 0; k < s->names.size(); ++k) {
          Sym* v = lookup(s->names[k]);
          if (v->chr >= 0 && k < s->dims.size() && s->dims[k] > 0 && s->dims[k] <= 32767) v->width = s->dims[k];
        }
        return;
      case St::kPut: {
        std::vector<PutItem> items;
        for (size_t k = 0; k < s->names.size(); ++k) {
          PutItem it;
          it.text = s->names[k];
          if (s->values[k]) {
            Sym* v = lookup(s->names[k]);
            noteread(v);
            if (v->chr >= 0) it.chr = v->chr;
            else it.slot = v->slot;
            it.named = s->puteq[k];
          }
          items.push_back(it);
        }
        prog_->puts.push_back(std::move(items));
        emit(kPut, static_cast<int32_t>(prog_->puts.size() - 1));
        return;
      }
      case St::kCall: {
        auto f = functions_.find(s->name);
        if (f == functions_.end()) {
          diag(kMsgUnknownFunction, s->line, s->column, s->name);
          return;
        }
        expand(f->second, s->values, s->line, s->column);
        return;
      }
      case St::kDrop:
        for (auto& n : s->names) {
          Sym* v = lookup(n);
          v->pub.flags[0] |= omb::kFlag25NoOutput;
        }
        return;
      case St::kLabelStmt:
        for (size_t k = 0; k < s->names.size(); ++k) lookup(s->names[k])->label = s->values[k]->name;
        return;
      case St::kProc:
        procedure(s->proc);
        return;
      default:
        return;
    }
  }

  void declarearray(const Stmt* s) {
    if (dm()) return;  // regenerating: the array exists
    if (findsym(prog_, s->name) != nullptr && findsym(prog_, s->name)->array != nullptr) {
      diag(kMsgBadArray, s->line, s->column, s->name);
      return;
    }
    int64_t n = 1;
    std::vector<int> dims = s->dims;
    if (dims.empty() || (dims.size() == 1 && dims[0] == -1)) dims = {static_cast<int>(s->names.size())};
    for (int d : dims) {
      if (d < 1) {
        diag(kMsgBadArray, s->line, s->column, s->name);
        return;
      }
      n *= d;
      if (n > 100000) {
        diag(kMsgBadArray, s->line, s->column, s->name);
        return;
      }
    }
    if (!s->names.empty() && static_cast<int64_t>(s->names.size()) != n) {
      diag(kMsgBadArray, s->line, s->column, s->name);
      return;
    }
    Sym* a = lookup(s->name);
    if (a->slot >= 0 && (a->pub.flags[0] & (omb::kFlag25Assigned | omb::kFlag25Read))) {
      diag(kMsgBadArray, s->line, s->column, s->name);
      return;
    }
    auto info = std::make_unique<ArrayInfo>();
    info->sym = a;
    info->dims = dims;
    a->pub.cls = omb::kSymArray;
    a->pub.arraykind = 'a';
    a->pub.flags[0] |= omb::kFlag25NoOutput;
    for (int64_t k = 0; k < n; ++k) {
      const std::string en = s->names.empty() ? s->name + std::to_string(k + 1) : s->names[static_cast<size_t>(k)];
      Sym* el = lookup(en);
      if (el->chr >= 0 || el->array != nullptr) {
        diag(kMsgBadArray, s->line, s->column, s->name);
        return;
      }
      if (static_cast<size_t>(k) < s->values.size()) {
        const Expr* v = s->values[static_cast<size_t>(k)].get();
        double x = missingvalue();
        if (v->op == Op::kNum) x = v->number;
        else if (v->op == Op::kNeg && v->args[0]->op == Op::kNum) x = -v->args[0]->number;
        el->init = x;
        el->hasinit = true;
        el->retained = true;
        el->pub.flags[2] |= omb::kFlag27Carried;
      }
      info->slots.push_back(el->slot);
    }
    a->array = info.get();
    prog_->arrays.push_back(std::move(info));
  }

  void assign(const Stmt* s) {
    std::vector<Sym*> reads;
    std::vector<Sym*> lagged;
    related_ = &reads;
    lagged_ = &lagged;
    exprlag_ = 0;
    const std::string& n = s->name;
    Sym* target = findsym(prog_, n);
    // ---- array element
    if (!s->exprs.empty()) {
      ArrayInfo* a = target != nullptr ? target->array : nullptr;
      if (a == nullptr) {
        diag(kMsgNotArray, s->line, s->column, n);
        related_ = nullptr;
        return;
      }
      DNode* v = valueof(s, nullptr);
      const int64_t k = index(a, s->exprs, s->line, s->column, n);
      if (k == 0) {
        emit(kPop);
      } else if (k > 0) {
        Sym* el = prog_->slotowner[static_cast<size_t>(a->slots[static_cast<size_t>(k - 1)])];
        storeto(el, v);
        el->pub.flags[0] |= omb::kFlag25Assigned;
        noteassign(el, reads, exprlag_, lagged);
      } else {
        Sym* idx = nullptr;
        if (dm()) {
          idx = temp('n');
          emit(kDup);
          emit(kStore, idx->slot);
        }
        if (dm()) storeindexed(a, idx, v);
        else emit(kAStore, arraytable(a), 0, static_cast<uint16_t>(std::min(s->line, 65535)));
        for (int32_t sl : a->slots) {
          Sym* el = prog_->slotowner[static_cast<size_t>(sl)];
          el->pub.flags[0] |= omb::kFlag25Assigned;
          noteassign(el, reads, exprlag_, lagged);
        }
      }
      a->sym->pub.flags[0] |= omb::kFlag25Assigned;
      related_ = nullptr;
      lagged_ = nullptr;
      return;
    }
    target = lookup(n);
    if (target->array != nullptr) {
      diag(kMsgNotArray, s->line, s->column, n);
      related_ = nullptr;
      return;
    }
    // ---- character assignment
    if (target->chr >= 0) {
      if (!ischarexpr(s->value.get()) && s->value->op != Op::kNum) {
        diag(kMsgTypeMismatch, s->line, s->column, n);
      }
      checkchar(s->value.get());
      if (s->value->op == Op::kStr && static_cast<int>(s->value->name.size()) > target->width &&
          prog_->instances.empty())
        target->width = std::min<int>(static_cast<int>(s->value->name.size()), 32767);
      CharOp op;
      op.target = target->chr;
      op.expr = s->value;
      prog_->charops.push_back(op);
      emit(kCAssign, static_cast<int32_t>(prog_->charops.size() - 1));
      target->pub.flags[0] |= omb::kFlag25Assigned;
      noteassign(target, reads, 0, lagged);
      related_ = nullptr;
      lagged_ = nullptr;
      return;
    }
    DNode* v = valueof(s, target);
    related_ = nullptr;
    lagged_ = nullptr;
    const bool infunction = scopes_.back().infunction;
    target->pub.flags[0] |= omb::kFlag25Assigned;
    const bool isprefixed = prefixed(n);
    // ---- normalized form: y = expr defines PRED.y and RESID.y
    if (!isprefixed && !infunction && target->pub.cls == omb::kSymVariable && n[0] != '_' &&
        explicitresid_.count(n) == 0) {
      // A second equation for the variable that surely runs, with nothing
      // having read the first one's value in between, replaces it: the first
      // could never be fitted or solved.
      const bool sure = !dm() && definite() && !s->plusassign;
      if (auto first = equationat_.find(target); sure && first != equationat_.end() && first->second[2] == reads_[target])
        diag(kMsgTwoEquations, s->line, s->column, n,
             "line " + std::to_string(first->second[0]) + ", column " + std::to_string(first->second[1]));
      Sym* pred = numvar("PRED." + n, s->line, s->column);
      Sym* resid = numvar("RESID." + n, s->line, s->column);
      Sym* actual = actualof(target);
      storeto(pred, v);
      if (hasdert_) {
        // in a model with differential equations every equation variable
        // may be a dependent variable of the integration
        Sym* lhs = numvar("LHS." + n, s->line, s->column);
        emit(kPush, pred->slot);
        storeto(lhs, dvar(pred));
        lhs->pub.flags[0] |= omb::kFlag25Assigned;
        noteassign(lhs, {pred}, 0, {});
      }
      // A solve leaves the variable at the value it is solving for (its
      // derivatives are those of an independent variable) and measures the
      // residual against it; a fit measures it against the data.
      emit(kPush, pred->slot);
      storeto(target, prog_->solving ? nullptr : dvar(pred), kEqStore);
      emit(kPush, pred->slot);
      emit(kPushResBase, static_cast<int32_t>(prog_->tables.size()));
      prog_->tables.push_back({actual->slot, target->slot});
      emit(kSub);
      storeto(resid, dm() ? graph().sub(dvar(pred), dvar(actual)) : nullptr);
      pred->pub.flags[0] |= omb::kFlag25Assigned;
      resid->pub.flags[0] |= omb::kFlag25Assigned;
      resid->pub.flags[2] |= omb::kFlag27Normalized;
      resid->equation = true;
      noteassign(pred, reads, exprlag_, lagged);
      noteassign(target, reads, exprlag_, lagged);
      std::vector<Sym*> rr = reads;
      rr.push_back(actual);
      noteassign(resid, rr, exprlag_, lagged);
      resid->partner = target;
      if (target->kind == 0) target->kind = 10;  // a model variable: an equation defines it
      if (sure) equationat_[target] = {s->line, s->column, reads_[target]};
      equationdone_.insert(target);
      return;
    }
    // A second equation of a prefix the program writes (EQ.g, DERT.c, H.y,
    // ...) that surely runs with nothing having read the first replaces it
    // as the normalized form would: refused the same way.
    const bool equation = isprefixed && !infunction && userequation(n);
    const bool sure = equation && !dm() && definite() && !s->plusassign;
    if (auto first = equationat_.find(target); sure && first != equationat_.end() && first->second[2] == reads_[target])
      diag(kMsgTwoEquations, s->line, s->column, n,
           "line " + std::to_string(first->second[0]) + ", column " + std::to_string(first->second[1]));
    storeto(target, v);
    noteassign(target, reads, exprlag_, lagged);
    if (sure) equationat_[target] = {s->line, s->column, reads_[target]};
    if (!isprefixed || infunction) return;
    // ---- general form and the other equation prefixes
    for (const char* p : kEquationPrefixes)
      if (hasprefix(n, p)) target->equation = true;
    if (hasprefix(n, "PRED.") && explicitresid_.count(n.substr(5)) == 0) {
      const std::string y = n.substr(5);
      Sym* var = numvar(y, s->line, s->column);
      Sym* resid = numvar("RESID." + y, s->line, s->column);
      Sym* actual = actualof(var);
      emit(kPush, target->slot);
      emit(kPush, actual->slot);
      emit(kSub);
      storeto(resid, dm() ? graph().sub(dvar(target), dvar(actual)) : nullptr);
      resid->pub.flags[0] |= omb::kFlag25Assigned;
      resid->equation = true;
      noteassign(resid, {target, actual}, exprlag_, lagged);
    } else if (hasprefix(n, "H.")) {
      // the moment of the variance equation: squared residual less the variance
      const std::string y = n.substr(2);
      Sym* resid = numvar("RESID." + y, s->line, s->column);
      Sym* gmm = numvar("GMM_H." + y, s->line, s->column);
      emit(kPush, resid->slot);
      emit(kPush, resid->slot);
      emit(kMul);
      emit(kPush, target->slot);
      emit(kSub);
      storeto(gmm, dm() ? graph().sub(graph().mul(dvar(resid), dvar(resid)), dvar(target)) : nullptr);
      gmm->pub.flags[0] |= omb::kFlag25Assigned;
      gmm->equation = true;
      noteread(resid);
      noteassign(gmm, {resid, target}, exprlag_, lagged);
    } else if (hasprefix(n, "DERT.")) {
      Sym* state = lookup(n.substr(5));
      target->partner = state;
      state->partner = target;
      // the left-hand side's value, of which the integrator's linear
      // solver asks the derivatives
      Sym* lhs = numvar("LHS." + state->name, s->line, s->column);
      emit(kPush, target->slot);
      storeto(lhs, dvar(target));
      lhs->pub.flags[0] |= omb::kFlag25Assigned;
      lhs->equation = true;
      noteassign(lhs, {target}, 0, {});
    }
  }

  Sym* actualof(Sym* var) {
    if (auto it = actualmap_.find(var); it != actualmap_.end()) return it->second;
    Sym* actual = lookup("ACTUAL." + var->name);
    actual->partner = var;
    actual->actualof = var;
    actuals_.push_back({var, actual});
    actualmap_.emplace(var, actual);
    noteread(var);
    return actual;
  }

  // Pushes the value of an assignment (with x += e as x = x + e).
  DNode* valueof(const Stmt* s, Sym* target) {
    if (s->plusassign && target != nullptr) {
      emit(kPush, target->slot);
      DNode* old = dvar(target);
      DNode* v = expr(s->value.get());
      emit(kAdd);
      return dm() ? graph().add(old, v) : nullptr;
    }
    return expr(s->value.get());
  }

  void doloop(const Stmt* s) {
    if (!s->dolist.empty()) {
      // DO i = a, b, c: the body once per listed value
      Sym* v = numvar(s->name, s->line, s->column);
      v->pub.flags[0] |= omb::kFlag25Assigned;
      assigned_.insert(v);
      for (auto& e : s->dolist) {
        expr(e.get());
        emit(kStore, v->slot);
        body(s->body);
      }
      return;
    }
    if (s->exprs.empty()) {
      // DO; ... END;  DO WHILE(...);  DO UNTIL(...);
      if (!s->whilecond && !s->untilcond) {
        body(s->body);
        return;
      }
      const int32_t top = here();
      size_t jexit = SIZE_MAX;
      if (s->whilecond) {
        expr(s->whilecond.get());
        jexit = emit(kJf);
      }
      body(s->body);
      if (s->untilcond) {
        expr(s->untilcond.get());
        const size_t jt = emit(kJt);
        emit(kLoopBack, top);
        patch(jt, here());
      } else {
        emit(kLoopBack, top);
      }
      if (jexit != SIZE_MAX) patch(jexit, here());
      return;
    }
    // DO i = from TO to [BY by] [WHILE(...) | UNTIL(...)]
    Sym* v = numvar(s->name, s->line, s->column);
    v->pub.flags[0] |= omb::kFlag25Assigned;
    assigned_.insert(v);
    Sym* to = temp('n');
    Sym* by = temp('n');
    expr(s->exprs[0].get());
    emit(kStore, v->slot);
    expr(s->exprs[1].get());
    emit(kStore, to->slot);
    if (s->exprs.size() > 2) expr(s->exprs[2].get());
    else emit(kPushK, konst(1));
    emit(kStore, by->slot);
    const int32_t tbl = static_cast<int32_t>(prog_->tables.size());
    prog_->tables.push_back({v->slot, to->slot, by->slot});
    const int32_t top = here();
    const size_t jexit = emit(kCountLoop, 0, 0, static_cast<uint16_t>(tbl));
    if (tbl > 65535) diag(kMsgSyntax, s->line, s->column, "DO", "a smaller program");
    size_t jwhile = SIZE_MAX;
    if (s->whilecond) {
      expr(s->whilecond.get());
      jwhile = emit(kJf);
    }
    body(s->body);
    size_t juntil = SIZE_MAX;
    if (s->untilcond) {
      expr(s->untilcond.get());
      juntil = emit(kJt);
    }
    emit(kPush, v->slot);
    emit(kPush, by->slot);
    emit(kAdd);
    emit(kStore, v->slot);
    emit(kLoopBack, top);
    patch(jexit, here());
    if (jwhile != SIZE_MAX) patch(jwhile, here());
    if (juntil != SIZE_MAX) patch(juntil, here());
  }

  void select(const Stmt* s) {
    Sym* subject = nullptr;
    if (s->value) {
      subject = temp('n');
      expr(s->value.get());
      emit(kStore, subject->slot);
    }
    std::vector<size_t> ends;
    for (const auto& w : s->whens) {
      std::vector<size_t> hits;
      for (const auto& v : w.values) {
        if (subject != nullptr) {
          emit(kPush, subject->slot);
          expr(v.get());
          emit(kEq);
        } else {
          expr(v.get());
        }
        hits.push_back(emit(kJt));
      }
      const size_t next = emit(kJmp);
      for (size_t h : hits) patch(h, here());
      stmt(w.action.get());
      ends.push_back(emit(kJmp));
      patch(next, here());
    }
    body(s->orelse);
    for (size_t e : ends) patch(e, here());
  }

  // Declarative procedure statements the program itself uses.
  void procedure(const ProcStmt& p) {
    if (dm()) return;  // regenerating: already taken
    prog_->procs.push_back(p);
    const std::string& k = p.keyword;
    if (k == "PARMS" || k == "PARM" || k == "PARAMETERS" || k == "PARAMETER" || k == "CONTROL") {
      Sym* cur = nullptr;
      for (size_t i = 0; i < p.items.size(); ++i) {
        const ProcItem& it = p.items[i];
        if (it.kind == ProcItem::kName && it.text != "TO" && it.text != "BY" && it.text != "," &&
            it.text != "-") {
          cur = lookup(it.text);
          if (k == "CONTROL")
            cur->kind = 30;
          else
            cur->declparm = true;
        } else if (it.kind == ProcItem::kNumber && cur != nullptr) {
          // a value; "a TO b BY c" makes a grid
          const bool grid = i + 2 < p.items.size() && p.items[i + 1].kind == ProcItem::kName &&
                            p.items[i + 1].text == "TO" && p.items[i + 2].kind == ProcItem::kNumber;
          if (grid) {
            const double from = it.number, upto = p.items[i + 2].number;
            std::string range = it.text + " TO " + p.items[i + 2].text;
            double step = 1;
            i += 2;
            if (i + 2 < p.items.size() && p.items[i + 1].text == "BY" && p.items[i + 2].kind == ProcItem::kNumber) {
              step = p.items[i + 2].number;
              range += " BY " + p.items[i + 2].text;
              i += 2;
            }
            const size_t before = cur->values.size();
            if (step != 0 && (upto - from) / step >= 0 && (upto - from) / step < 1e6)
              for (double x = from; step > 0 ? x <= upto + 1e-12 * std::fabs(upto) : x >= upto - 1e-12 * std::fabs(upto);
                   x += step)
                cur->values.push_back(x);
            if (cur->values.size() == before) {
              // "51 TO 3" steps away from its end: no starting value at all
              diag(kMsgEmptyRange, it.line, it.column, range);
              continue;
            }
          } else {
            cur->values.push_back(it.number);
          }
          cur->hasvalue = true;
          cur->value = cur->values.front();
          // Several starting values make a grid of starts (byte 28, bit 0x10).
          if (cur->values.size() > 1) cur->pub.flags[3] |= 0x10;
        }
      }
      return;
    }
    uint16_t role = 0;
    if (k == "ENDOGENOUS" || k == "ENDO" || k == "ENDOG") role = 3;
    if (k == "EXOGENOUS" || k == "EXO" || k == "EXOG") role = 2;
    if (role != 0) {
      for (const ProcItem& it : p.items)
        if (it.kind == ProcItem::kName && it.text != "=" && it.text != ",") lookup(it.text)->role = role;
    }
  }

  void finishflags() {
    for (Sym* s : read_) s->pub.flags[0] |= omb::kFlag25Read;
    for (auto& sp : prog_->symbols) {
      Sym* s = sp.get();
      if ((s->pub.flags[0] & omb::kFlag25Assigned) && !s->retained && !s->odemark && s->slot >= 0)
        prog_->resetmissing.push_back(s);
      if (s->retained) prog_->retainedinit.push_back(s);
      // Parameters are not exogenous variables, with or without a start
      // value, nor are the variables the program declares endogenous.
      if ((s->pub.flags[0] & omb::kFlag25Read) && !(s->pub.flags[0] & omb::kFlag25Assigned) && !s->hasvalue &&
          !s->declparm && s->role != 3 && s->pub.cls == omb::kSymVariable)
        s->pub.flags[1] |= omb::kFlag26Exogenous;
    }
  }
};

}  // namespace

bool generate(Program* prog, const std::vector<StmtP>& stmts) {
  Gen g(prog, &prog->diagnostics);
  return g.run(stmts);
}

bool generatewith(Program* prog, int dmode, std::vector<Diagnostic>* diags) {
  Gen g(prog, diags, dmode);
  const bool ok = g.run(prog->stmts);
  if (dmode == 1) g.exposedinto(&prog->deriv.exposed);
  return ok;
}

}  // namespace kelpix
