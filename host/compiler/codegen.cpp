// Semantic analysis and code generation: symbols are resolved and flagged,
// equations in normalized form get their predicted and residual symbols, user
// functions are expanded at their call sites, and every statement becomes
// stack-machine code over the instance's value slots.  The generator's
// driver is here; its other steps are in cgderiv.cpp, cgexpr.cpp and
// cgstmt.cpp (see codegen.h).
#include "codegen.h"

namespace kelpix {
namespace gen {

bool Gen::run(const std::vector<StmtP>& stmts) {
  // ---- pre-pass: functions, character variables, explicit residuals
  for (const StmtP& s : stmts) prescan(s.get(), true);
  block_ = &prog_->groups[0];
  scopes_.emplace_back();
  // ---- prologue: ACTUAL.y := y for every equation in normalized form
  prologueat_ = block_->code.size();
  ownexprs_ = true;
  for (const StmtP& s : stmts) stmt(s.get());
  ownexprs_ = false;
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
  // (the analysis' code is never run: it is not fused or planned)
  if (dmode_ != 1)
    for (CodeBlock& b : prog_->groups) {
      fusecode(&b);
      planblock(prog_, &b);
    }
  return errors_ == 0;
}

}  // namespace gen

bool generate(Program* prog, const std::vector<StmtP>& stmts) {
  gen::Gen g(prog, &prog->diagnostics);
  return g.run(stmts);
}

bool generatewith(Program* prog, int dmode, std::vector<Diagnostic>* diags) {
  gen::Gen g(prog, diags, dmode);
  const bool ok = g.run(prog->stmts);
  if (dmode == 1) g.exposedinto(&prog->deriv.exposed);
  return ok;
}

}  // namespace kelpix
