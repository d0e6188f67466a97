// The code generator's statements: scopes, assignments and equations,
// arrays, DO loops, SELECT groups, procedure statements and the final
// symbol flags.
#include "codegen.h"

namespace kelpix {
namespace gen {

// Resolves the jumps that GOTO and LINK left open in the innermost scope. It has to run after the
// whole scope is generated, because a jump may name a label further down, whose address is unknown
// when the jump is emitted.
void Gen::finishscope() {
  Scope& sc = scopes_.back();
  for (auto& [at, target] : sc.gotos) {
    auto l = sc.labels.find(target.first);
    // Each entry keeps its statement besides the label name, so an unknown label is reported at
    // the jump that asks for it; that jump stays unpatched.
    if (l == sc.labels.end()) {
      diag(kMsgUnknownLabel, target.second->line, target.second->column, target.first);
    } else {
      patch(at, l->second);
    }
  }
  sc.gotos.clear();
}

void Gen::body(const std::vector<StmtP>& stmts) {
  for (auto& s : stmts) stmt(s.get());
}

// Generates one statement and whatever is nested in it; a null statement, such as a WHEN without
// an action, yields nothing. Nested bodies come back here through body(), so depth_ measures the
// recursion.
void Gen::stmt(const Stmt* s) {
  if (s == nullptr) return;
  // The 401st level is refused, which bounds the native stack used by the recursion. The counter
  // is taken back before returning so that the statements that follow are measured from the right
  // level.
  if (++depth_ > 400) {
    --depth_;
    diag(kMsgSyntax, s->line, s->column, "", "a shallower nesting");
    return;
  }
  prog_->listing.push_back({s->line, ""});
  // The enclosing statement goes on emitting after its nested body, for example the step and the
  // back jump of a DO, so its own line must be in line_ again by then.
  const int outer = line_;
  line_ = s->line;
  stmtbody(s);
  line_ = outer;
  --depth_;
}

void Gen::stmtbody(const Stmt* s) {
  switch (s->kind) {
    case St::kNull:
    case St::kFunction:
    case St::kOutargs:
      return;
    case St::kLabel: {
      Scope& sc = scopes_.back();
      // A duplicate is reported and then overwrites the first address, so the jumps of this scope
      // resolve to the last label of that name.
      if (sc.labels.count(s->name) != 0) diag(kMsgDuplicateLabel, s->line, s->column, s->name);
      sc.labels[s->name] = here();
      return;
    }
    case St::kAssign:
      assign(s);
      return;
    case St::kIf: {
      expr(s->value.get());
      // Both jumps are emitted with an open target and patched once the code between is in place.
      // With an ELSE part, a false condition lands just behind the jump that ends the THEN part;
      // without one it lands at the end.
      const size_t jf = emit(kJf);
      // conddepth_ is raised only after the condition, which runs whenever the IF does. DO and
      // SELECT raise it around everything they generate, so even a plain DO group counts as
      // conditional.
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
      // The jump leaves here without an address; its position, label name and statement wait in
      // the scope until finishscope() patches it.
      const size_t at = emit(s->kind == St::kGoto ? kJmp : kLinkC);
      scopes_.back().gotos.push_back({at, {s->name, s}});
      return;
    }
    case St::kReturn: {
      Scope& sc = scopes_.back();
      // Inside a function RETURN cannot leave the program, as the function's code stands in the
      // middle of its caller's. The value goes to the scope's return symbol, and the jump is kept
      // in sc.returns because the end of the function is not generated yet.
      if (sc.infunction) {
        if (s->value) {
          DNode* v = expr(s->value.get());
          storeto(sc.returnsym, v);
        }
        sc.returns.push_back(emit(kJmp));
        scopes_.back().returned = true;
      } else {
        // Outside a function RETURN ends the pass over the statements, as DELETE, STOP and ABORT
        // do. The statements after it may then not run, which mayskip_ records for the rest of the
        // generation.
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
        // The list of values may be shorter than the list of names. Only a number or a negated
        // number gives an initial value: -5 arrives as a negation of 5 and is stored as -5. A name
        // without one is still retained.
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
        // A length is taken for character variables only, and only from 1 to 32767; other requests
        // leave the width as it was.
        if (v->chr >= 0 && k < s->dims.size() && s->dims[k] > 0 && s->dims[k] <= 32767) v->width = s->dims[k];
      }
      return;
    case St::kPut: {
      std::vector<PutItem> items;
      for (size_t k = 0; k < s->names.size(); ++k) {
        PutItem it;
        it.text = s->names[k];
        // names, values and puteq run in parallel. A null value marks literal text; otherwise the
        // entry is a variable found by its name, and the value itself is not generated as an
        // expression. The variable is noted as read, since printing uses it.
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
      // The items are too large for an instruction, so it carries their index in prog_->puts,
      // which is why they are appended first.
      emit(kPut, static_cast<int32_t>(prog_->puts.size() - 1));
      return;
    }
    case St::kCall: {
      auto f = functions_.find(s->name);
      if (f == functions_.end()) {
        diag(kMsgUnknownFunction, s->line, s->column, s->name);
        return;
      }
      // A CALL generates the function's code in place, with the arguments of this statement.
      expand(f->second, s->values, s->line, s->column);
      return;
    }
    case St::kDrop:
      for (auto& n : s->names) {
        // DROP only keeps the variable out of the output; its symbol and slot remain usable by the
        // program.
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

void Gen::declarearray(const Stmt* s) {
  if (dm()) return;  // regenerating: the array exists
  if (findsym(prog_, s->name) != nullptr && findsym(prog_, s->name)->array != nullptr) {
    diag(kMsgBadArray, s->line, s->column, s->name);
    return;
  }
  int64_t n = 1;
  std::vector<int> dims = s->dims;
  // Without dimensions, or with the single dimension -1, the element names give the size: three
  // names make {3}. With no names either, the size is 0 and the loop below refuses it.
  if (dims.empty() || (dims.size() == 1 && dims[0] == -1)) dims = {static_cast<int>(s->names.size())};
  for (int d : dims) {
    if (d < 1) {
      diag(kMsgBadArray, s->line, s->column, s->name);
      return;
    }
    // The limit is tested after each factor, so n enters every multiplication no larger than the
    // limit. Dimensions 2 and 3 take n to 2 and then 6.
    n *= d;
    if (n > kMostArrayElements) {
      diag(kMsgBadArray, s->line, s->column, s->name,
           "it would have more than " + std::to_string(kMostArrayElements) + " elements, the most an array may have");
      return;
    }
  }
  // Listed names must match the size exactly: dimensions 2 and 3 need six names or none.
  if (!s->names.empty() && static_cast<int64_t>(s->names.size()) != n) {
    diag(kMsgBadArray, s->line, s->column, s->name);
    return;
  }
  Sym* a = lookup(s->name);
  // A name already marked as assigned or read as a plain variable cannot turn into an array.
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
    // Elements without names of their own are numbered from 1, so an array x of three uses x1, x2
    // and x3. They are ordinary numeric variables, so the program can also use them directly.
    const std::string en = s->names.empty() ? s->name + std::to_string(k + 1) : s->names[static_cast<size_t>(k)];
    Sym* el = lookup(en);
    if (el->chr >= 0 || el->array != nullptr) {
      diag(kMsgBadArray, s->line, s->column, s->name);
      return;
    }
    // Initial values go to the leading elements and make just those retained. A value that is
    // neither a number nor a negated number starts its element at missing.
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
  // The symbol only points at the array's description; prog_->arrays owns it. The pointer must be
  // taken before the move empties info. It is set last, once every element has been accepted.
  a->array = info.get();
  prog_->arrays.push_back(std::move(info));
}

// Generates an assignment by the kind of its target: an array element, a character variable or a
// numeric one. A numeric target may also be an equation, for which the residual and other
// companion variables are generated too. While the expression is generated, related_ and lagged_
// point at the local lists, which noteassign() then receives as what the target depends on.
void Gen::assign(const Stmt* s) {
  std::vector<Sym*> reads;
  std::vector<Sym*> lagged;
  related_ = &reads;
  lagged_ = &lagged;
  exprlag_ = 0;
  const std::string& n = s->name;
  // (outside a function a name is the program's symbol: found once)
  const bool toplevel = !inuserfunction();
  Sym* known = toplevel ? s->found[0] : nullptr;
  Sym* target = known != nullptr ? known : findsym(prog_, n);
  // ---- array element
  if (!s->exprs.empty()) {
    ArrayInfo* a = target != nullptr ? target->array : nullptr;
    if (a == nullptr) {
      diag(kMsgNotArray, s->line, s->column, n);
      related_ = nullptr;
      return;
    }
    DNode* v = valueof(s, nullptr);
    // The value is already on the stack below the subscript. A positive k is an element known now,
    // counted from 1, so k = 3 takes slots[2]. For 0 nothing is stored and the pushed value is
    // popped, to keep the stack balanced. A negative k means that the element is known only when
    // the code runs.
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
        // kStore takes the subscript off the stack, so it is duplicated first: one copy stays for
        // the store, the other is kept in idx for the derivatives.
        emit(kDup);
        emit(kStore, idx->slot);
      }
      if (dm()) storeindexed(a, idx, v);
      else emit(kAStore, arraytable(a), 0, static_cast<uint16_t>(std::min(s->line, 65535)));
      // Any element may be the one stored to, so all of them are marked assigned and given the
      // same dependencies.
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
  target = known != nullptr ? known : lookup(n);
  if (toplevel) s->found[0] = target;
  if (target->array != nullptr) {
    diag(kMsgNotArray, s->line, s->column, n);
    related_ = nullptr;
    return;
  }
  // ---- character assignment
  if (target->chr >= 0) {
    // A plain number is accepted as the value of a character variable; other numeric expressions
    // are a type mismatch.
    if (!ischarexpr(s->value.get()) && s->value->op != Op::kNum) {
      diag(kMsgTypeMismatch, s->line, s->column, n);
    }
    checkchar(s->value.get());
    // A string constant longer than the variable widens it, up to 32767: width 8 and a constant of
    // 12 characters give 12. This stops once the program has instances.
    if (s->value->op == Op::kStr && static_cast<int>(s->value->name.size()) > target->width &&
        prog_->instances.empty())
      target->width = std::min<int>(static_cast<int>(s->value->name.size()), 32767);
    CharOp op;
    op.target = target->chr;
    op.expr = s->value;
    prog_->charops.push_back(op);
    // No stack code is emitted for the character value here; the instruction holds the index of
    // the operation, which keeps the target and the expression.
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
    // An entry of equationat_ holds the line, the column and the read count of the target at that
    // time. If the count was 2 and is still 2, nothing has read the first equation's result; at 3
    // something has, and the second equation is accepted.
    if (auto* first = equationat_.find(target); sure && first != nullptr && (*first)[2] == reads_[target])
      diag(kMsgTwoEquations, s->line, s->column, n,
           "line " + std::to_string((*first)[0]) + ", column " + std::to_string((*first)[1]));
    Sym* pred = statementvar(s, 1, "PRED.", n);
    Sym* resid = statementvar(s, 2, "RESID.", n);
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
    // The residual is predicted less base: 5 predicted against 3 observed gives 2. The table lists
    // both possible bases, the actual value for a fit and the variable itself for a solve. Its
    // index must be taken before the entry is appended.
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
    // The residual depends on the observed value as well as on everything the right-hand side
    // read.
    std::vector<Sym*> rr = reads;
    rr.push_back(actual);
    noteassign(resid, rr, exprlag_, lagged);
    resid->partner = target;
    // A kind that was set earlier, such as 30 from a CONTROL statement, is kept.
    if (target->kind == 0) target->kind = 10;  // a model variable: an equation defines it
    // The count is taken last, so reads noted while this equation was being generated do not pass
    // for a use of its result.
    if (sure) equationat_[target] = {s->line, s->column, reads_[target]};
    equationdone_.insert(target);
    return;
  }
  // A second equation of a prefix the program writes (EQ.g, DERT.c, H.y,
  // ...) that surely runs with nothing having read the first replaces it
  // as the normalized form would: refused the same way.
  const bool equation = isprefixed && !infunction && userequation(n);
  const bool sure = equation && !dm() && definite() && !s->plusassign;
  if (auto* first = equationat_.find(target); sure && first != nullptr && (*first)[2] == reads_[target])
    diag(kMsgTwoEquations, s->line, s->column, n,
         "line " + std::to_string((*first)[0]) + ", column " + std::to_string((*first)[1]));
  storeto(target, v);
  noteassign(target, reads, exprlag_, lagged);
  if (sure) equationat_[target] = {s->line, s->column, reads_[target]};
  // What follows derives companion equations from the prefix of the name. A plain variable, or a
  // name inside a function, is finished here.
  if (!isprefixed || infunction) return;
  // ---- general form and the other equation prefixes
  for (const char* p : kEquationPrefixes)
    if (hasprefix(n, p)) target->equation = true;
  // A program that writes PRED.y itself gets RESID.y = PRED.y - ACTUAL.y, unless it also writes
  // RESID.y. The prefix has five characters, so PRED.gdp leaves gdp.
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
    // the moment of the variance equation: squared residual less the
    // variance; the residual of an equation in general form only (EQ.y,
    // with no y, RESID.y or PRED.y assigned) is EQ.y itself
    const std::string y = n.substr(2);
    const bool general = targets_.count("EQ." + y) != 0 && targets_.count(y) == 0 &&
                         targets_.count("RESID." + y) == 0 && targets_.count("PRED." + y) == 0;
    Sym* resid = numvar((general ? "EQ." : "RESID.") + y, s->line, s->column);
    Sym* gmm = numvar("GMM_H." + y, s->line, s->column);
    // The stack has no squaring here: the residual is pushed twice and multiplied. A residual of 3
    // with a variance of 4 gives 9 - 4 = 5.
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
    // The state and its derivative point at each other, so either can be found from the other.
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
    // A fit of the state measures its integrated value against the data of
    // the observation: RESID.c = c - ACTUAL.c.  The data fill ACTUAL.c and
    // nothing else does, so a row that leaves the state missing has no
    // residual (a solve measures against the state itself: 0).
    if (explicitresid_.count(state->name) == 0 && state->pub.cls == omb::kSymVariable && state->chr < 0) {
      Sym* resid = numvar("RESID." + state->name, s->line, s->column);
      // This symbol is looked up directly and not through actualof(), which would put it in
      // actuals_. For the pairs in that list run() adds a copy of the variable to the prologue,
      // and that would overwrite the observed value with the state.
      Sym* actual = numvar("ACTUAL." + state->name, s->line, s->column);
      actual->partner = state;
      actual->actualof = state;
      emit(kPush, state->slot);
      emit(kPushResBase, static_cast<int32_t>(prog_->tables.size()));
      prog_->tables.push_back({actual->slot, state->slot});
      emit(kSub);
      storeto(resid, dm() ? graph().sub(dvar(state), dvar(actual)) : nullptr);
      resid->pub.flags[0] |= omb::kFlag25Assigned;
      resid->equation = true;
      noteread(state);
      noteassign(resid, {state, actual}, 0, {});
    }
  }
}

// Finds a companion variable of a statement, PRED.y in found[1] or RESID.y in found[2], and
// remembers it there so that the name is looked up once. If the name belongs to something without
// a numeric slot, or to an array, the error is reported and a temporary returned, so that the
// caller can go on emitting; the temporary is not remembered.
Sym* Gen::statementvar(const Stmt* s, int k, const char* prefix, const std::string& name) {
  Sym* known = s->found[k];
  if (known != nullptr && known->slot >= 0 && known->array == nullptr) return known;
  Sym* v = lookup(prefix + name);
  if (v->slot < 0 || v->array != nullptr) {
    diag(kMsgTypeMismatch, s->line, s->column, prefix + name);
    return temp('n');
  }
  s->found[k] = v;
  return v;
}

// Returns ACTUAL.y for a variable and, on its first use in this run, registers the pair in
// actuals_, from which run() builds the prologue that copies y before any equation changes it.
// actualmap_ keeps a variable with several equations from being copied twice.
Sym* Gen::actualof(Sym* var) {
  if (Sym** known = actualmap_.find(var)) return *known;
  const bool toplevel = !inuserfunction();
  Sym* actual = toplevel && var->actualsym != nullptr ? var->actualsym : lookup("ACTUAL." + var->name);
  if (toplevel) var->actualsym = actual;
  actual->partner = var;
  actual->actualof = var;
  actuals_.push_back({var, actual});
  actualmap_[var] = actual;
  // The prologue's copy reads the variable even if no expression does.
  noteread(var);
  return actual;
}

// Pushes the value of an assignment (with x += e as x = x + e).
DNode* Gen::valueof(const Stmt* s, Sym* target) {
  if (s->plusassign && target != nullptr) {
    // The old value is pushed before the expression is generated, and its derivative taken at the
    // same point, so both belong to the value before the assignment: x = 5 with x += 2 gives 7.
    emit(kPush, target->slot);
    DNode* old = dvar(target);
    DNode* v = expr(s->value.get());
    emit(kAdd);
    return dm() ? graph().add(old, v) : nullptr;
  }
  return expr(s->value.get());
}

// Generates the three forms of DO: a list of values, a group with an optional WHILE or UNTIL, and
// a counted loop. Jumps out of a loop are patched at its end; SIZE_MAX marks one that was not
// emitted.
void Gen::doloop(const Stmt* s) {
  if (!s->dolist.empty()) {
    // DO i = a, b, c: the body once per listed value
    Sym* v = numvar(s->name, s->line, s->column);
    v->pub.flags[0] |= omb::kFlag25Assigned;
    assigned_.insert(v);
    // The list is unrolled: three values give three copies of the body. Each value is computed
    // just before its copy, so it sees what the earlier copies changed, and the index keeps the
    // last value afterwards.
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
    // The loop returns to a point before the WHILE condition, so the condition is computed again
    // for each pass.
    const int32_t top = here();
    size_t jexit = SIZE_MAX;
    if (s->whilecond) {
      expr(s->whilecond.get());
      jexit = emit(kJf);
    }
    body(s->body);
    // UNTIL is tested after the body, which therefore runs at least once unless a WHILE stops it
    // first. A true condition jumps over the back jump.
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
  // The end and the step are computed once and kept in temporaries, so a body that changes the
  // variables they came from does not change the loop.
  Sym* to = temp('n');
  Sym* by = temp('n');
  expr(s->exprs[0].get());
  // The index has its starting value before the end is computed, so DO i = 3 TO i + 2 runs to 5.
  emit(kStore, v->slot);
  expr(s->exprs[1].get());
  emit(kStore, to->slot);
  if (s->exprs.size() > 2) expr(s->exprs[2].get());
  else emit(kPushK, konst(1));
  emit(kStore, by->slot);
  // The loop test needs three slots and a jump target. The slots go into a table whose index
  // travels in a 16-bit operand, so an index above 65535 is reported.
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
  // This test stands before the step, so a loop ended by UNTIL leaves the index at the value of
  // its last pass.
  if (s->untilcond) {
    expr(s->untilcond.get());
    juntil = emit(kJt);
  }
  // The step is added before the limit is tested again at top, so 1 TO 3 that runs out leaves the
  // index at 4.
  emit(kPush, v->slot);
  emit(kPush, by->slot);
  emit(kAdd);
  emit(kStore, v->slot);
  emit(kLoopBack, top);
  patch(jexit, here());
  if (jwhile != SIZE_MAX) patch(jwhile, here());
  if (juntil != SIZE_MAX) patch(juntil, here());
}

void Gen::select(const Stmt* s) {
  Sym* subject = nullptr;
  if (s->value) {
    // The subject is computed once and compared with each value in turn. Without a subject every
    // WHEN value is a condition of its own.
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
    // Reached when no value of this WHEN matched. For WHEN (1, 2) both tests jump past it to the
    // action.
    const size_t next = emit(kJmp);
    for (size_t h : hits) patch(h, here());
    stmt(w.action.get());
    // The first WHEN that matches ends the SELECT; without this jump its action would run on into
    // the next WHEN.
    ends.push_back(emit(kJmp));
    patch(next, here());
  }
  // If no WHEN matched, the last skip jump arrives here. An empty OTHERWISE part generates nothing
  // and the program simply goes on.
  body(s->orelse);
  for (size_t e : ends) patch(e, here());
}

// Declarative procedure statements the program itself uses.
void Gen::procedure(const ProcStmt& p) {
  if (dm()) return;  // regenerating: already taken
  // The statement is recorded whatever its keyword; only the parameter, control and role keywords
  // act on symbols below.
  prog_->procs.push_back(p);
  const std::string& k = p.keyword;
  if (k == "PARMS" || k == "PARM" || k == "PARAMETERS" || k == "PARAMETER" || k == "CONTROL") {
    Sym* cur = nullptr;
    for (size_t i = 0; i < p.items.size(); ++i) {
      const ProcItem& it = p.items[i];
      if (it.kind == ProcItem::kName && it.text != "TO" && it.text != "BY" && it.text != "," &&
          it.text != "-") {
        // Numbers belong to the last name before them, so in "a 1 2 b 3" a gets 1 and 2 and b gets
        // 3. Numbers ahead of the first name are ignored.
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
          // The index is moved to the last item used, and the loop's own increment then goes on to
          // the next one.
          i += 2;
          if (i + 2 < p.items.size() && p.items[i + 1].text == "BY" && p.items[i + 2].kind == ProcItem::kNumber) {
            step = p.items[i + 2].number;
            range += " BY " + p.items[i + 2].text;
            i += 2;
          }
          const size_t before = cur->values.size();
          // The step must not be 0, must lead towards the end and must take fewer than a million
          // steps, or nothing is added. The small tolerance keeps an end that rounding would miss:
          // 0 TO 0.3 BY 0.1 adds up to slightly more than 0.3, yet 0.3 is still included.
          if (step != 0 && (upto - from) / step >= 0 && (upto - from) / step < 1e6)
            for (double x = from; step > 0 ? x <= upto + 1e-12 * std::fabs(upto) : x >= upto - 1e-12 * std::fabs(upto);
                 x += step)
              cur->values.push_back(x);
          // The count is compared with the one before the range, because the name may already hold
          // values from earlier items.
          if (cur->values.size() == before) {
            // "51 TO 3" steps away from its end: no starting value at all
            diag(kMsgEmptyRange, it.line, it.column, range);
            continue;
          }
        } else {
          cur->values.push_back(it.number);
        }
        cur->hasvalue = true;
        // The starting value is the first one ever listed for the name; later items only extend
        // the grid.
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

// Turns what the whole generation has collected into the final symbol flags. run() calls it after
// the TEST, RESTRICT and ESTIMATE groups, so a variable used only there also counts as read.
void Gen::finishflags() {
  // This must come before the loop, whose test for exogenous variables relies on the read flag.
  for (Sym* s : read_) s->pub.flags[0] |= omb::kFlag25Read;
  for (auto& sp : prog_->symbols) {
    Sym* s = sp.get();
    // Assigned variables that do not keep their value go on the list to be reset to missing.
    // Retained ones go on the list of initial values instead, as do those marked retained by an
    // array's initial values.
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

}  // namespace gen
}  // namespace kelpix
