// The code generator's state, shared by its files: the generator (Gen)
// walks the statements once, resolving and flagging symbols, expanding user
// functions and emitting stack-machine code.  Its steps are defined by
// concern: the driver and the TEST/RESTRICT/ESTIMATE groups in codegen.cpp,
// differentiation and code emission in cgderiv.cpp, the pre-pass, symbols
// and expressions in cgexpr.cpp, statements in cgstmt.cpp.
#pragma once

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
namespace gen {

inline constexpr const char* kEquationPrefixes[] = {"RESID.", "EQ.", "ERROR.", "PRED.", "H.", "DERT.", "LHS.", "GMM_H."};
// The most elements one array may have (the product of its dimensions).
inline constexpr int64_t kMostArrayElements = 100000;

inline bool hasprefix(const std::string& n, std::string_view p) { return n.size() > p.size() && n.compare(0, p.size(), p) == 0; }
inline bool prefixed(const std::string& n) { return n.find('.') != std::string::npos; }
// The equation prefixes a program writes itself (LHS. and GMM_H. are made
// by the compiler).
inline bool userequation(const std::string& n) {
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

// A set of symbols by address: open addressing in a power-of-two table at
// most half full, plus the members in the order they were added (what a
// walk over the set visits).  No allocation per member: the generator adds
// symbols to its sets at every read and store.
class SymSet {
 public:
  bool insert(Sym* s) {
    if (2 * (items_.size() + 1) > table_.size()) grow();
    size_t at = slotof(s);
    for (; table_[at] != nullptr; at = (at + 1) & (table_.size() - 1))
      if (table_[at] == s) return false;
    table_[at] = s;
    items_.push_back(s);
    return true;
  }
  size_t count(const Sym* s) const {
    if (table_.empty()) return 0;
    for (size_t at = slotof(s); table_[at] != nullptr; at = (at + 1) & (table_.size() - 1))
      if (table_[at] == s) return 1;
    return 0;
  }
  std::vector<Sym*>::const_iterator begin() const { return items_.begin(); }
  std::vector<Sym*>::const_iterator end() const { return items_.end(); }

 private:
  size_t slotof(const Sym* s) const { return addressslot(s, table_.size()); }
  void grow() {
    std::vector<Sym*> old(std::max<size_t>(table_.size() * 2, 64), nullptr);
    table_.swap(old);
    for (Sym* s : items_) {
      size_t at = slotof(s);
      while (table_[at] != nullptr) at = (at + 1) & (table_.size() - 1);
      table_[at] = s;
    }
  }
  std::vector<Sym*> table_;
  std::vector<Sym*> items_;
};

// A map from symbols to values by address: the generator counts and marks
// symbols at every read and store.
template <class V>
using SymMap = AddressMap<Sym, V>;

class Gen {
 public:
  Gen(Program* p, std::vector<Diagnostic>* d, int dmode = 0) : prog_(p), diags_(d), dmode_(dmode) {}

  void exposedinto(std::vector<Sym*>* out) const { out->assign(exposed_.begin(), exposed_.end()); }

  bool run(const std::vector<StmtP>& stmts);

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
  std::set<std::string> targets_;  // every name an assignment targets
  std::deque<Scope> scopes_;  // a deque: references to outer scopes survive nested expansions
  std::vector<std::string> active_;  // functions being expanded
  int tempcount_ = 0;
  int expansion_ = 0;
  std::vector<std::pair<Sym*, Sym*>> actuals_;   // in the order met
  SymMap<Sym*> actualmap_;
  std::vector<std::pair<Sym*, Sym*>> copies_;
  // symbol sets and counts, looked up by address (never iterated in an
  // order that reaches the code)
  SymSet assigned_, read_;
  SymSet equationdone_;  // variables whose normalized equation has been generated
  std::vector<Sym*>* related_ = nullptr;   // collects the symbols an expression reads
  std::vector<Sym*>* lagged_ = nullptr;
  int exprlag_ = 0;
  int lagdepth_ = 0;
  int laglength_ = 0;  // the orders of the lags around the expression being emitted
  // ---- differentiation
  int dmode_ = 0;                      // 0 plain, 1 analysis, 2 derivative code
  bool ownexprs_ = false;              // generating the program's own statements
  std::vector<const Expr*> spine_;     // operators of the binary chains being generated (expr)
  int conddepth_ = 0;                  // inside IF, DO, SELECT
  bool hasjumps_ = false;              // GOTO, LINK or labels: no store is definite
  bool mayskip_ = false;               // a RETURN, DELETE, STOP or ABORT may end an observation early
  SymMap<int> reads_;                  // reads of each symbol so far
  // The last equation of each variable that surely runs: line, column and
  // the variable's read count after it.
  SymMap<std::array<int, 3>> equationat_;
  bool hasdert_ = false;               // the program has differential equations
  SymSet definite_;  // stored on every path so far
  SymSet exposed_;   // read where not definitely stored
  std::vector<std::pair<Sym*, double>> seeds_;
  std::unordered_map<DNode*, int32_t> cse_;
  int csecount_ = 0;

  bool dm() const { return dmode_ != 0; }
  // Inside the body of a user function being expanded.
  bool inuserfunction() const { return !scopes_.empty() && scopes_.back().infunction; }
  DGraph& graph() { return prog_->graph; }
  DNode* dnum(double v) { return dm() ? graph().num(v) : nullptr; }
  DNode* dvar(Sym* s);
  // A read of s where no store to s can have run yet in this observation:
  // straight-line code of the model's statements (no loop, branch, jump,
  // function body or lag around it) before any store to s.  Its derivatives
  // are those of the observation's start value, not of what the program
  // stores into s later; retained and integrated values carry theirs.
  bool freshread(const Sym* s) const;
  DNode* freshvar(Sym* s);
  void expose(Sym* s);
  bool definite() const;
  // The value on top of the stack, kept in a temporary: derivative code
  // reads it there instead of computing it again.
  DNode* capture();
  Sym* must(Sym* s);

  // Stores the value on top of the stack in target; with derivatives, the
  // target's derivatives are stored first (they read the old values).
  void storeto(Sym* target, DNode* v, Code op = kStore);
  // The same for an element stored at a run-time index (the index, captured
  // in `index`, is on top of the value).
  void storeindexed(ArrayInfo* a, Sym* index, DNode* v);

  void emitderivs(Sym* target, DNode* v, ArrayInfo* a, Sym* index);

  // The variables a derivative expression reads, in the order first met.
  void collectvars(DNode* root, std::vector<Sym*>& out);

  // Code of a derivative expression: operands first, then the operation,
  // by a walk with its own stack (a derivative can be as deep as the sum it
  // comes from is long).
  void emitnode(DNode* root);

  // A node whose code needs no operand code: a common subexpression kept in
  // a temporary, a constant, a variable, a captured value.
  bool emitleaf(DNode* n);

  // The operation of a node whose operands' code was emitted.
  void emitop(DNode* n);

  void diag(uint32_t number, int line, int col, const std::string& token, const std::string& text = "");

  // ---- code emission --------------------------------------------------------
  int depth = 0;
  size_t emit(Code c, int32_t a = 0, uint8_t n = 0, uint16_t aux = 0);
  int32_t here() const { return static_cast<int32_t>(block_->code.size()); }
  void patch(size_t at, int32_t target) { block_->code[at].a = target; }
  int32_t konst(double v);

  // ---- pre-pass ---------------------------------------------------------------
  void prescan(const Stmt* s, bool toplevel);

  bool ischarexpr(const Expr* e);

  // ---- symbols ----------------------------------------------------------------
  Sym* lookup(const std::string& name);
  Sym* varof(const Expr* e);  // the symbol of a variable read (kVar)
  // A variable that must be numeric (loop variables, OUTARGS targets).
  Sym* numvar(const std::string& name, int line, int col);
  Sym* temp(char type, const char* prefix = "%T");
  void noteread(Sym* s);
  void noteassign(Sym* s, const std::vector<Sym*>& reads, int lag, const std::vector<Sym*>& lagged);

  // ---- expressions ------------------------------------------------------------
  // Emits the code of an expression; returns its node for differentiation
  // (null without differentiation).
  // The left operands of a chain of binary operators ("a + b * x + x + ...",
  // as the parser builds it) are followed in a loop, not by recursion: a
  // wide sum is no deep nesting, and only the right operands and the
  // operands of other operators count towards the depth limit.
  DNode* expr(const Expr* e);

  static Code binarycode(Op op);
  static bool comparison(Op op);
  // A numeric binary operation: its left operand's code comes first, then
  // the right operand's and the operator's.
  bool plainbinary(const Expr* e);
  // The right operand and the operator of e, its left operand's value
  // being on the stack already (node a).
  DNode* binary(const Expr* e, DNode* a);

  DNode* missingpush();

  DNode* exprbody(const Expr* e);

  // Character operands: variables are registered as character symbols.
  void checkchar(const Expr* root);

  // Linear element index (1-based) of an array reference, or -1 with the code
  // for a computed index emitted.
  ArrayInfo* arrayof(const Expr* e, const std::string& name, int line, int col);

  // Pushes the linear 1-based index; returns the constant index when known.
  int64_t index(ArrayInfo* a, const std::vector<ExprP>& subs, int line, int col, const std::string& name);

  int32_t arraytable(ArrayInfo* a);

  DNode* element(const Expr* e, bool /*store*/);

  static bool lagname(const std::string& n, const char* base, int* order);

  DNode* call(const Expr* e);

  // Expands a user function or subroutine at a call site; returns the result
  // symbol (functions) or a non-null marker (subroutines).
  Sym* expand(const Stmt* f, const std::vector<ExprP>& args, int line, int col);

  // ---- statements --------------------------------------------------------------
  void finishscope();

  void body(const std::vector<StmtP>& stmts);

  void stmt(const Stmt* s);

  void stmtbody(const Stmt* s);

  void declarearray(const Stmt* s);

  void assign(const Stmt* s);

  Sym* actualof(Sym* var);

  // numvar(prefix + name) of an assignment outside a function, found by
  // name once and kept in the statement (slot k of its `found`).
  Sym* statementvar(const Stmt* s, int k, const char* prefix, const std::string& name);

  // Pushes the value of an assignment (with x += e as x = x + e).
  DNode* valueof(const Stmt* s, Sym* target);

  void doloop(const Stmt* s);

  void select(const Stmt* s);

  // Declarative procedure statements the program itself uses.
  void procedure(const ProcStmt& p);

  void finishflags();
};

}  // namespace gen
}  // namespace kelpix
