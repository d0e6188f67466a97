// The compiler's own records: tokens, the syntax tree, the symbol record,
// the compiled code, the program and its per-task instances.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelpix.h"
#include "omb_fpe.h"
#include "omb_grammar.h"
#include "zvprogram.h"

namespace kelpix {

// ---------------------------------------------------------------------------
// Missing values: top 16 bits all ones, the kind in bits 47..40.
// ---------------------------------------------------------------------------
inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;
inline double missingvalue() {
  double d;
  std::memcpy(&d, &kMissingBits, 8);
  return d;
}
inline double missingcode(uint8_t code) {
  const uint64_t bits = 0xFFFF000000000000ull | (static_cast<uint64_t>(code) << 40);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
inline bool ismissing(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return (bits >> 48) == 0xFFFF;
}
// Sort rank of a missing value: underscore, standard, A..Z (0..27).
inline int missingrank(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  const unsigned code = static_cast<unsigned>((bits >> 40) & 0xFF);
  if (code == 0xD2) return 0;
  if (code >= 0xA5 && code <= 0xBE) return 2 + (0xBE - code);
  return 1;
}

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------
enum TokKind : uint8_t { kTokEnd, kTokName, kTokNumber, kTokString, kTokMissing, kTokOp, kTokBad };

struct Token {
  TokKind kind = kTokEnd;
  int keyword = 0;        // token number of the keyword list (names and operators), 0 none
  std::string text;       // upper-cased for names; the contents for strings
  double number = 0;
  int line = 0;
  int column = 0;
};

// The vocabulary: looks words up in the keyword list of the grammar record.
class Vocabulary {
 public:
  explicit Vocabulary(const omb::OmbGrammar* grammar);
  // Token number of a word (exact, else with the '$' alias suffix), 0 when none.
  int lookup(std::string_view upper) const;
  const std::string& word(int token) const { return words_[static_cast<size_t>(token - 1)]; }
  int count() const { return static_cast<int>(words_.size()); }

 private:
  std::vector<std::string> words_;
  int sortedbegin_ = 19;
};
// The library's vocabulary, built once from `ombgrammar` (or the filler given).
const Vocabulary& vocabulary(omb::OmbGrammar* (*filler)(omb::OmbGrammar*) = nullptr);

std::vector<Token> lex(std::string_view source, const Vocabulary& vocab, std::vector<Diagnostic>* diags);

// Whether a program line ends at `at`: a line feed, or a carriage return
// that no line feed follows (a program written with carriage returns alone).
inline bool lineendat(std::string_view src, size_t at) {
  return src[at] == '\n' || (src[at] == '\r' && (at + 1 == src.size() || src[at + 1] != '\n'));
}

// ---------------------------------------------------------------------------
// Syntax tree
// ---------------------------------------------------------------------------
enum class Op : uint8_t {
  kNum, kStr, kVar, kIndex, kCall, kNeg, kNot, kPlus,
  kAdd, kSub, kMul, kDiv, kPow, kLt, kLe, kGt, kGe, kEq, kNe, kAnd, kOr, kMin, kMax, kConcat, kIn
};

struct Sym;

struct Expr {
  Op op = Op::kNum;
  double number = 0;
  std::string name;                          // kVar, kIndex, kCall (upper case); kStr contents
  std::vector<std::shared_ptr<Expr>> args;   // operands, indexes, call arguments
  int line = 0;
  int column = 0;
  // kVar outside a function: the symbol the last generation found by the
  // name (a generation takes it when it is its program's, of that name).
  mutable Sym* found = nullptr;
  Expr() = default;
  Expr(const Expr&) = default;
  Expr& operator=(const Expr&) = default;
  // Frees the operands without recursion: a sum of a million terms is a
  // left chain a million deep, deeper than any stack.
  ~Expr();
};
using ExprP = std::shared_ptr<Expr>;

enum class St : uint8_t {
  kAssign, kIf, kDo, kSelect, kGoto, kLink, kReturn, kDelete, kStop, kAbort, kRetain, kArray,
  kPut, kLength, kFunction, kCall, kOutargs, kDrop, kLabelStmt, kBlock, kProc, kNull, kLabel
};

struct Stmt;
struct Sym;
using StmtP = std::shared_ptr<Stmt>;

struct Stmt {
  St kind = St::kNull;
  bool plusassign = false;          // x += e
  int line = 0;
  int column = 0;
  std::string name;                 // assignment target / label / function / array / goto target
  std::vector<ExprP> exprs;         // assignment: [index..] then value at back; IF cond; DO bounds
  ExprP value;                      // assignment value, RETURN value, SELECT subject
  // An assignment outside a function: the symbols its generation found by
  // name (the target; PRED. and RESID. of a normalized equation), kept for
  // the program's next generation (a statement belongs to one program).
  // Beside what every generation of an assignment reads.
  mutable Sym* found[3] = {};
  std::vector<StmtP> body;          // DO/block/function body; IF then at [0]
  std::vector<StmtP> orelse;        // IF else
  // DO: loop variable in name, exprs = {from, to, by or null}; while/until below.
  ExprP whilecond;
  ExprP untilcond;
  std::vector<ExprP> dolist;        // DO i = a, b, c
  // SELECT: each WHEN in `whens` with its values, OTHERWISE in orelse.
  struct When {
    std::vector<ExprP> values;
    StmtP action;
  };
  std::vector<When> whens;
  // Declarations: names and values (RETAIN, ARRAY, PUT, LENGTH, FUNCTION args, DROP, LABEL).
  std::vector<std::string> names;
  std::vector<ExprP> values;
  std::vector<int> dims;            // ARRAY dimensions
  bool character = false;           // ARRAY/LENGTH with $
  int width = 0;                    // LENGTH width
  bool subroutine = false;          // FUNCTION vs SUBROUTINE
  std::vector<std::string> outargs;
  std::vector<bool> puteq;          // PUT name= forms
  ProcStmt proc;                    // kProc
};

// Parses tokens into statements; appends every error to diags.
std::vector<StmtP> parseprogram(const std::vector<Token>& tokens, std::vector<Diagnostic>* diags,
                                std::vector<ProcStmt>* procs);
ExprP parseexpression(const std::vector<Token>& tokens, size_t* pos, std::vector<Diagnostic>* diags);

// Renders a diagnostic's text (without a catalogue).
std::string diagtext(const Diagnostic& d);
inline Diagnostic mkdiag(uint32_t number, int line, int column, std::string token, std::string text = "") {
  Diagnostic d;
  d.number = number;
  d.line = line;
  d.column = column;
  d.token = std::move(token);
  d.text = std::move(text);
  return d;
}
std::string diagwhat(const Diagnostic& d);

// ---------------------------------------------------------------------------
// Compiled code: a stack machine over the instance's value slots.
// ---------------------------------------------------------------------------
enum Code : uint8_t {
  kPush, kPushK, kStore, kPop, kDup,
  kAdd, kSub, kMul, kDiv, kPow, kNeg, kNot, kPlus,
  kLt, kLe, kGt, kGe, kEq, kNe, kAnd, kOr, kMinOp, kMaxOp,
  kJmp, kJf, kJt,
  kFn1, kFn2, kFnN, kLag, kALoad, kAStore, kAIndex,
  kDelete, kStopC, kAbortC, kLinkC, kReturnC, kEnd,
  kPut, kCAssign, kCCompare, kCopyActual, kCountLoop, kLoopBack,
  kDerivSkip,  // jump to a when the execution asks for no derivatives
  // Normalized equations: the store of the variable (a) from its prediction,
  // which a solve makes only while its SEIDEL marker is on, and the value the
  // residual is taken against: the data (ACTUAL., a) when fitting, the
  // variable itself (aux) when solving.
  kEqStore, kPushResBase,
  // A read of a variable after its normalized equation: the data (ACTUAL.)
  // when a fit estimates the equation, else the variable (table a).
  kPushFitted,
  // Fused sequences (fuse.cpp): they stand at the first instruction of the
  // sequence they replace in CodeBlock::run, and do its operations in its
  // order.  Operand flags in n: bit 0 the first operand a is a constant,
  // bit 1 the second operand b is; the arithmetic (kAdd, kSub or kMul) in aux.
  kFCopy,       // push a; store b
  kFCopyRun,    // n copies (count in aux), every second instruction
  kFOpV,        // push a; op: top := top op a
  kFPushOp,     // push a; push b; op
  kFMulAcc,     // push a; push b; mul; op: top := top op (a * b)
  kFMulAccRun,  // aux terms of kFMulAcc, every fourth instruction
  kFEqStoreV,   // push a; eqstore b
  kFResid       // push a; pushresbase b; sub
};

struct Ins {
  Code code;
  uint8_t n = 0;      // argument count for kFnN, comparison op for kCCompare
  uint16_t aux = 0;
  int32_t a = 0;      // slot, constant index, jump target, table index
  int32_t b = 0;      // fused instructions: the second operand or target slot; calls: the column
};

struct Sym;
struct Program;
struct DKey;

// A lag queue of one LAGn / DIFn occurrence.
struct LagQueue {
  uint32_t order = 0;
  uint32_t offset = 0;  // in the instance's lag buffer
  bool zero = false;    // ZLAGn: reads 0 until the queue holds its order of values
};

// An array: its element slots.
struct ArrayInfo {
  Sym* sym = nullptr;
  std::vector<int32_t> slots;
  std::vector<int> dims;
  std::vector<omb::ZvSymbol*> members;             // element symbols (method 65)
  std::unique_ptr<omb::ZvArrayRecord> record;
};

// A PUT item.
struct PutItem {
  std::string text;     // literal text, or the name
  int32_t slot = -1;    // numeric slot, -1 for literal
  int32_t chr = -1;     // character symbol index
  bool named = false;
};

// A character assignment or comparison, evaluated from its tree.
struct CharOp {
  int32_t target = -1;  // character index of the target symbol
  ExprP expr;
  ExprP rhs;            // comparisons: right side
  Op cmp = Op::kEq;
};

struct CodeBlock {
  std::vector<Ins> code;
  // The code the machine runs: `code` with common sequences fused into one
  // instruction each (fuse.cpp), at the same positions, so that jump targets
  // and the source lines of run-time messages stay those of `code`.  Empty
  // when not built: the machine runs `code`.
  std::vector<Ins> run;
  std::vector<int32_t> lines;  // source line of each instruction's statement (run-time messages)
  int maxstack = 0;
  int32_t lineat(size_t pc) const { return pc < lines.size() ? lines[pc] : 0; }
  // Whether the code can run a block of observations in one execution
  // (block.cpp): straight-line code without lags, arrays, character values,
  // random numbers, messages other than its run-time notes, or a store to a
  // slot that the observation reset does not clear.
  bool blockable = false;
  // The cleared slots the code uses: a block keeps them per row.
  std::vector<int32_t> blockslots;
  // Those whose first use is not a store: their rows start a block as
  // missing values.  The others are stored before they are read.  With the
  // derivative code run, and with it skipped.
  std::vector<int32_t> blockclear;
  std::vector<int32_t> blockclearplain;
};

// ---------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------
struct Sym {
  // The fields are grouped by size: a large model has several symbols per
  // equation, and the generator and the derivative analysis touch them all.
  omb::ZvSymbol pub{};
  Program* prog = nullptr;
  std::string name;
  size_t order = 0;           // index in the program's symbols (derivative variables sort by it)
  int32_t slot = -1;          // value slot (numeric), -1 for none
  int32_t chr = -1;           // character index, -1 for numeric
  int width = 8;              // character width
  int maxlag = 0;             // largest lag of its defining expressions
  uint16_t role = 0;
  uint8_t kind = 0;
  bool declparm = false;      // named on a PARMS statement
  bool retained = false;
  bool hasinit = false;       // RETAIN/ARRAY initial value, literal value
  bool hasvalue = false;      // a program-level value (below)
  bool condassigned = false;  // some store to it may not run (branch, loop, jump, function)
  bool odevector = false;     // kept in the task's ODE value vector (method 75)
  bool odemark = false;
  bool equation = false;      // has a normalized or general-form equation
  bool fitted = false;        // a fit estimates its normalized equation: later statements read its data
  bool odesens = false;       // time derivative of a sensitivity (a differential-equation symbol)
  bool odestate = false;      // an integrated state with sensitivities
  bool perobs = false;        // a value of the observation (data, equation variable): lags do not depend on it
  int32_t odeindex = -1;      // its element in the ODE value vector, from the element the execution request names
  int stmtgroup = 0;          // the statement group computing its statement expression, 0 none yet
  int readline = 0;           // where the program first reads it by name (0: not by name)
  int readcolumn = 0;
  // Scratch of the derivative analysis (derivs.cpp), -1 outside it: the
  // variable's number among the variables of a request, and the stored
  // symbol's set of the variables it can move with.
  int32_t dcol = -1;
  int32_t dreach = -1;
  int32_t dsolve = -1;        // its number in the fixpoint's lists of stores and readers
  int32_t nstores = 0;        // the stores into it that the last analysis logged
  double init = 0;
  ArrayInfo* array = nullptr;
  Sym* partner = nullptr;
  Sym* diffvar = nullptr;
  // Derivative symbols: the function and the multiset of variables
  // (sorted by symbol position, below) they differentiate it by.
  Sym* dbase = nullptr;
  Sym* actualof = nullptr;    // "ACTUAL.x": x, whose occurrence it counts as
  Sym* actualsym = nullptr;   // x: its "ACTUAL.x", once the generator has named it outside a function
  // The derivative keys of this base (in the order made; they live as long
  // as the program).
  std::vector<DKey*> dkeys;
  // Program-level values (methods 57, 58, 116, 117).
  double* byref = nullptr;
  double value = 0;
  std::vector<double> values;  // grid start values / lag history (count > 1)
  omb::ZvValueRecord* record = nullptr;
  std::unique_ptr<omb::ZvValueRecord> ownrecord;
  std::vector<Sym*> dvars;
  std::vector<Sym*> related;  // symbols its defining statements read
  std::vector<Sym*> lagged;   // symbols read through lags
  std::string label;
  ExprP stmtexpr;             // a statement expression's value (method 24)
};

inline Sym* S(omb::ZvSymbol* s) { return reinterpret_cast<Sym*>(s); }

// The storage of a program's symbols: blocks that grow with the program,
// each symbol made in the next free place, so that the symbols lie in
// memory in the order they were made and the passes over every symbol read
// them in that order.  A symbol is destroyed with the program's list of
// symbols (SymPtr); its place goes with the blocks, after the list.
struct SymRelease {
  void operator()(Sym* s) const { s->~Sym(); }
};
using SymPtr = std::unique_ptr<Sym, SymRelease>;

class SymArena {
 public:
  SymPtr make() {
    if (free_ == 0) {
      last_ = blocks_.empty() ? 16 : std::min<size_t>(2 * last_, 1024);
      blocks_.emplace_back(new Place[last_]);
      free_ = last_;
    }
    Place* at = &blocks_.back()[last_ - free_];
    --free_;
    return SymPtr(new (at) Sym());
  }

 private:
  struct alignas(Sym) Place {
    unsigned char bytes[sizeof(Sym)];
  };
  std::vector<std::unique_ptr<Place[]>> blocks_;
  size_t last_ = 0;  // places in the last block
  size_t free_ = 0;  // of them unused
};

// ---------------------------------------------------------------------------
// Expressions for differentiation: a hash-consed graph over value slots.
// Nodes are pure: values the program computes once (lags, random draws,
// character comparisons, array elements picked at run time) are captured in
// temporaries by the primal code and enter as variables, with what their
// derivative needs kept beside.
// ---------------------------------------------------------------------------
enum class DOp : uint8_t { kConst, kVar, kAdd, kSub, kMul, kDiv, kPow, kNeg, kFn, kCmp, kLag, kALoad };

struct DNode;

// The operands of a node: a run of node pointers in the graph's arena (or,
// for a node being looked up, in the caller's storage).
class NodeList {
 public:
  NodeList() = default;
  NodeList(DNode* const* data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  DNode* operator[](size_t k) const { return data_[k]; }
  DNode* const* begin() const { return data_; }
  DNode* const* end() const { return data_ + size_; }
  std::reverse_iterator<DNode* const*> rbegin() const { return std::reverse_iterator<DNode* const*>(end()); }
  std::reverse_iterator<DNode* const*> rend() const { return std::reverse_iterator<DNode* const*>(begin()); }
  bool operator==(const NodeList& o) const {
    if (size_ != o.size_) return false;
    for (size_t k = 0; k < size_; ++k)
      if (data_[k] != o.data_[k]) return false;
    return true;
  }

 private:
  DNode* const* data_ = nullptr;
  size_t size_ = 0;
};

struct DNode {
  DOp op = DOp::kConst;
  Code code = kAdd;              // kCmp: the comparison or logical instruction
  int32_t fn = 0;                // kFn: builtin id; kLag: the lag order
  double value = 0;              // kConst; kLag: 1 for a lag that reads 0 before its queue is full
  Sym* sym = nullptr;            // kVar; kLag, kALoad: the primal value's capture (null in derivative code)
  ArrayInfo* array = nullptr;    // kALoad
  Sym* index = nullptr;          // kALoad: the captured 1-based element number
  NodeList args;
  NodeList elems;                // kALoad in derivative code: one node per element
  size_t hash = 0;               // of the fields above (interning)
  // Its place in the order the graph made its nodes: the operands of a sum
  // or product are put in this order, so that the code does not depend on
  // where the nodes happen to lie in memory.
  size_t serial = 0;
};

class DGraph {
 public:
  DNode* num(double v);
  DNode* var(Sym* s);
  // The value s has at the start of an observation, read where no store to
  // s can have run yet: its derivative is 1 with respect to s itself (or the
  // variable an "ACTUAL." symbol counts as) and 0 with respect to anything
  // else, whatever the program stores into s later.
  DNode* freshvar(Sym* s);
  DNode* add(DNode* a, DNode* b);
  DNode* sub(DNode* a, DNode* b);
  DNode* mul(DNode* a, DNode* b);
  DNode* div(DNode* a, DNode* b);
  DNode* pow(DNode* a, DNode* b);
  DNode* neg(DNode* a);
  DNode* fn(int id, std::vector<DNode*> args);
  DNode* cmp(Code c, std::vector<DNode*> args);
  DNode* lag(DNode* child, int order, Sym* capture, bool zero);
  DNode* aload(ArrayInfo* a, Sym* index, Sym* capture, std::vector<DNode*> elems);
  static bool isconst(const DNode* n) { return n->op == DOp::kConst; }
  static bool iszero(const DNode* n);
  static bool isone(const DNode* n);
  void clear() {
    nodes_.clear();
    lists_.clear();
    nodesfree_ = listsfree_ = 0;
    made_ = 0;
    table_.clear();
    count_ = 0;
    calledat.clear();
  }
  // Functions met without a derivative rule: the builtin id and the line
  // and column of its first call in the program.
  struct NoDiff {
    int fn = 0;
    int line = 0;
    int column = 0;
  };
  std::vector<NoDiff> nodiff;
  // Where the program first calls each function node (for the messages).
  std::unordered_map<const DNode*, std::pair<int, int>> calledat;

 private:
  // Looks proto up by its fields (its operands may lie in the caller's
  // storage); a node not there yet is made, its operands copied into the
  // arena.
  DNode* intern(DNode&& proto);
  // The node of `op` over the operands (held only for the look-up).
  DNode* intern(DOp op, std::initializer_list<DNode*> ops);
  void grow();
  NodeList keep(const NodeList& l);
  // The nodes and their operand lists, in blocks that are allocated as the
  // graph grows and released together.
  std::vector<std::unique_ptr<DNode[]>> nodes_;
  std::vector<std::unique_ptr<DNode*[]>> lists_;
  size_t nodesfree_ = 0;   // unused nodes in the last block
  size_t listsfree_ = 0;   // unused pointers in the last list block
  size_t made_ = 0;        // nodes made
  // Open addressing over the nodes (each slot a node and its hash, or
  // null), a power of two in size, at most half full: a node is found by its
  // fields without building a key, and a probe reads no node whose hash
  // differs.
  struct Slot {
    size_t hash = 0;
    DNode* node = nullptr;
  };
  std::vector<Slot> table_;
  size_t count_ = 0;
};

// The slot of a 64-bit key in a power-of-two table of `size` slots, its
// bits mixed so that keys alike in their low bits spread.
inline size_t mixedslot(uint64_t h, size_t size) {
  h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
  return static_cast<size_t>(h ^ (h >> 29)) & (size - 1);
}
// The slot of an address.
inline size_t addressslot(const void* p, size_t size) {
  return mixedslot(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), size);
}

// A map from objects to values by their address: open addressing in a
// power-of-two table at most half full, with no node per entry.
template <class K, class V>
class AddressMap {
 public:
  V* find(const K* k) {
    if (keys_.empty()) return nullptr;
    for (size_t at = addressslot(k, keys_.size()); keys_[at] != nullptr; at = (at + 1) & (keys_.size() - 1))
      if (keys_[at] == k) return &values_[at];
    return nullptr;
  }
  const V* find(const K* k) const { return const_cast<AddressMap*>(this)->find(k); }
  // Empties the map.  A small table is kept for the entries to come; a
  // large one that holds few entries is released, so that emptying costs
  // no more than the entries made since.
  void clear() {
    if (keys_.size() <= 64 || 8 * count_ >= keys_.size()) {
      std::fill(keys_.begin(), keys_.end(), nullptr);
    } else {
      keys_ = {};
      values_ = {};
    }
    count_ = 0;
  }
  // The value of k, a value-initialized one added when k has none.
  V& operator[](const K* k) {
    if (V* v = find(k)) return *v;
    if (2 * (count_ + 1) > keys_.size()) grow();
    size_t at = addressslot(k, keys_.size());
    while (keys_[at] != nullptr) at = (at + 1) & (keys_.size() - 1);
    keys_[at] = k;
    values_[at] = V{};
    ++count_;
    return values_[at];
  }

 private:
  void grow() {
    std::vector<const K*> oldkeys(std::max<size_t>(keys_.size() * 2, 16), nullptr);
    std::vector<V> oldvalues(oldkeys.size());
    keys_.swap(oldkeys);
    values_.swap(oldvalues);
    for (size_t k = 0; k < oldkeys.size(); ++k) {
      if (oldkeys[k] == nullptr) continue;
      size_t at = addressslot(oldkeys[k], keys_.size());
      while (keys_[at] != nullptr) at = (at + 1) & (keys_.size() - 1);
      keys_[at] = oldkeys[k];
      values_[at] = std::move(oldvalues[k]);
    }
  }
  std::vector<const K*> keys_;
  std::vector<V> values_;
  size_t count_ = 0;
};

// The derivatives of nodes with respect to one variable, by node address (a
// derivative is taken of every node of every store).
class NodeMemo {
 public:
  DNode* get(const DNode* n) const {
    DNode* const* d = map_.find(n);
    return d != nullptr ? *d : nullptr;
  }
  size_t count(const DNode* n) const { return get(n) != nullptr ? 1 : 0; }
  // n's derivative d (never null), unless n has one.
  void put(const DNode* n, DNode* d) {
    DNode*& slot = map_[n];
    if (slot == nullptr) slot = d;
  }
  // Forgets every derivative (the table stays for the next ones).
  void clear() { map_.clear(); }
  // Scratch of the differentiation's walk, kept between its calls.
  std::vector<DNode*> walk;

 private:
  AddressMap<DNode, DNode*> map_;
};

// The derivatives of nodes per variable, while the tangents do not change.
// Emptying it keeps the memos and their tables for the variables to come:
// the derivative analysis empties it at every change of a key, and the
// generator for every store, and neither makes its tables anew each time.
class MemoSet {
 public:
  NodeMemo& of(const Sym* v) {
    if (const uint32_t* at = index_.find(v)) return *memos_[*at];
    const uint32_t k = static_cast<uint32_t>(used_++);
    if (k == memos_.size()) memos_.push_back(std::make_unique<NodeMemo>());
    index_[v] = k;
    return *memos_[k];
  }
  void clear() {
    for (size_t k = 0; k < used_; ++k) memos_[k]->clear();
    used_ = 0;
    index_.clear();
  }

 private:
  AddressMap<Sym, uint32_t> index_;
  std::vector<std::unique_ptr<NodeMemo>> memos_;
  size_t used_ = 0;
};

// The derivative of a variable s with respect to v: a constant node, or a
// variable node of a derivative symbol.
using TangentFn = DNode* (*)(void* context, Sym* s, Sym* v);
// d n / d v, simplified.
// `memo` (null for none) keeps the derivatives in v of the nodes already
// seen; valid while the tangents do not change.
DNode* dderive(DGraph& g, DNode* n, Sym* v, TangentFn tangent, void* context, NodeMemo* memo = nullptr);

// One store of the compiled program: target := expression.
struct StoreRec {
  Sym* target = nullptr;
  DNode* expr = nullptr;
  bool missing = false;       // a missing constant: no derivative information
  bool indexed = false;       // an array element written with a run-time index
  ArrayInfo* array = nullptr; // its array
};

// A derivative of (base, multiset of variables).
struct DKey {
  Sym* base = nullptr;
  std::vector<Sym*> vars;     // sorted by symbol position
  size_t hash = 0;            // of base and vars (the key index)
  int state = 0;              // 0 none yet, 1 constant, 2 varies
  uint32_t id = 0;            // its place in the program's keys
  double value = 0;           // state 1
  Sym* sym = nullptr;         // the class 'd' symbol (state 2)
  double seed = 0;            // value at the start of an observation
  bool forced = false;        // always a class 'd' symbol (sensitivity time derivatives)
};

// What the stores of the last analysis read, for finding which variables
// each symbol can move with: store i writes target[i] and reads
// reads[begin[i] .. begin[i+1]) (fresh[k]: the value the observation starts
// with).  An element stored at a run-time index reads every element of its
// array as well.
struct ReadGraph {
  std::vector<Sym*> target;
  std::vector<uint32_t> begin{0};
  std::vector<Sym*> reads;
  std::vector<uint8_t> fresh;
  bool valid = false;
  void clear() {
    target.clear();
    begin.assign(1, 0);
    reads.clear();
    fresh.clear();
    valid = false;
  }
};

// A pattern request: its functions and variables.
struct DerivRequestRec {
  std::vector<Sym*> rows;
  std::vector<Sym*> cols;
};

struct DerivTable {
  std::deque<DKey> keys;
  // Open addressing over the keys by (base, variables), a power of two in
  // size, at most half full; each slot with its key's hash.
  struct KeySlot {
    size_t hash = 0;
    DKey* key = nullptr;
  };
  std::vector<KeySlot> index;
  ReadGraph readgraph;                           // of the last analysis
  bool prune = false;                            // requests skip the pairs the read graph rules out
  std::vector<StoreRec> stores;                  // of the last analysis
  std::vector<Sym*> counted;                     // the targets whose `nstores` the last analysis set
  std::vector<Sym*> exposed;                     // read before a definite store
  std::unordered_map<std::string, Sym*> sensitivities;  // "@state/@var": integrated, not computed
  std::vector<int> nodiffnoted;                  // functions already reported without a derivative
  MemoSet memos;                                 // the generator's, emptied for each store
  bool active = false;                           // derivatives were asked for
  bool anylag = false;                           // derivative code feeds lag queues
  bool changed = false;
};

// ---------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------
// One task's instance, on cache lines of its own: the tasks write their
// instances on every observation, and two instances sharing a line would
// make the tasks take it from one another.
struct alignas(64) Instance {
  uint64_t tag = 0;             // kInstanceTag
  Program* prog = nullptr;
  int task = 0;
  std::unique_ptr<double[]> slots;
  std::unique_ptr<double[]> lagbuf;
  std::unique_ptr<uint32_t[]> lagfill;   // per queue: values held
  std::unique_ptr<uint32_t[]> laghead;   // per queue: next write position
  // A queue moves on once per observation: an execution of the same
  // observation again (the iterations of a solve) replaces the value the
  // queue took in this observation and reads what the first execution read.
  std::unique_ptr<uint64_t[]> lagstamp;  // per queue: observation of its last push
  std::unique_ptr<double[]> lagread;     // per queue: the value that push read
  uint64_t observation = 1;              // counts observation resets
  std::vector<std::unique_ptr<char[]>> texts;
  std::deque<omb::ZvTextRecord> textrecs;  // a deque: method 60 addresses stay valid
  std::vector<std::unique_ptr<omb::ZvArrayRecord>> arrayrecs;
  // The random functions' count of observations: as `observation`, but a
  // restored state takes the count it was saved with, and a reset that
  // gives a key of the observation (a solve's) takes that key.
  uint64_t drawobs = 0;
  std::vector<std::pair<uint64_t, uint64_t>> draws;  // per seed (its bits): draws in this execution
  uint64_t executions = 0;
  std::vector<double> stack;
  std::vector<int32_t> links;
  uint32_t missingnotes = 0;
  uint32_t derivlevel = 1;      // of the running request
  // The rows of the last block (block.cpp): the slots it keeps per row
  // (blockslots[i], lane i), the lane of each slot (blocklane[s], -1 for a
  // slot with one value, in `slots`), and the values of lane i in rows
  // 0 .. blockrows-1 in blocklanes, lane i from i times the stride of
  // block.cpp (a little over kBlockRows).
  std::vector<int32_t> blockslots;
  std::vector<int32_t> blocklane;
  std::vector<double> blocklanes;
  std::vector<double> blockstack;
  std::vector<uint8_t> blockclean;  // per lane: no NaN among the block's rows
  int blockrows = 0;
  // The first call of a function, in the current run of the code, with an
  // overflowed argument (the row, then the code position; row -1: none):
  // the functions that give a missing value for one leave no overflowed
  // value to find among the stores.
  int32_t argoverflowrow = -1;
  size_t argoverflowpc = 0;
  // Program-level value last placed into each slot (bit pattern): a full
  // reset places a program-level value again only when it has changed, so
  // a value the library wrote through the slot's address since is kept.
  std::unordered_map<int32_t, uint64_t> picked;
};

// A saved instance state (methods 93 to 95).
struct SavedState {
  std::vector<double> slots;
  std::vector<double> lagbuf;
  std::vector<uint32_t> lagfill;
  std::vector<uint32_t> laghead;
  std::vector<uint64_t> lagstamp;
  std::vector<double> lagread;
  std::vector<std::string> texts;
  uint64_t drawobs = 0;
};

// The program's own pool: the arrays of the derivative patterns it returns
// come from it (a pattern's pool word), and live until the program is released.
struct ProgPool {
  omb::ZvPool head{};          // must stay first: the object the library holds
  std::mutex mutex;
  std::vector<void*> blocks;
  ProgPool();
  ~ProgPool();
  ProgPool(const ProgPool&) = delete;
  ProgPool& operator=(const ProgPool&) = delete;
  void* alloc(size_t bytes);   // zeroed; null when out of memory
};

// A partial-derivative table of the integration (method 81) and its slots'
// symbols (method 86).
struct OdeTable {
  std::vector<double> values;
  std::vector<std::pair<size_t, Sym*>> bindings;
};

inline constexpr uint64_t kProgramTag = 0x5850524b50584c4bull;  // program object word 0
inline constexpr uint64_t kInstanceTag = 0x54534e4b50584c4bull;

// Statement listing line.
struct ListingLine {
  int line = 0;
  std::string text;
};

// The symbols by name: open addressing in a power-of-two table at most half
// full, each slot the name's hash, the symbol and the name (the symbol's
// own, or a second name kept here), so a look-up reads one slot and the
// symbol it finds, and a symbol costs no allocation of its own.  A name
// keeps the symbol it was first given.
class NameTable {
 public:
  Sym* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const size_t h = hashof(name);
    for (size_t at = h & mask(); slots_[at].sym != nullptr; at = (at + 1) & mask())
      if (slots_[at].hash == h && *slots_[at].name == name) return slots_[at].sym;
    return nullptr;
  }
  // Adds name -> s unless the name is there; `name` must outlive the table
  // (the symbol's own name), else use alias().
  bool emplace(const std::string& name, Sym* s) { return add(name, s, false); }
  bool alias(const std::string& name, Sym* s) { return add(name, s, true); }
  size_t size() const { return count_; }

 private:
  struct Slot {
    size_t hash = 0;
    Sym* sym = nullptr;
    const std::string* name = nullptr;
  };
  static size_t hashof(std::string_view s) { return std::hash<std::string_view>{}(s); }
  size_t mask() const { return slots_.size() - 1; }
  bool add(const std::string& name, Sym* s, bool copy) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const size_t h = hashof(name);
    size_t at = h & mask();
    for (; slots_[at].sym != nullptr; at = (at + 1) & mask())
      if (slots_[at].hash == h && *slots_[at].name == name) return false;
    const std::string* key = &name;
    if (copy) key = &aliases_.emplace_back(name);
    slots_[at] = {h, s, key};
    ++count_;
    return true;
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(slots_.size() * 2, 64));
    old.swap(slots_);
    for (const Slot& e : old) {
      if (e.sym == nullptr) continue;
      size_t at = e.hash & mask();
      while (slots_[at].sym != nullptr) at = (at + 1) & mask();
      slots_[at] = e;
    }
  }
  std::vector<Slot> slots_;
  std::deque<std::string> aliases_;
  size_t count_ = 0;
};

struct Program {
  omb::ZvProgram table{};       // must stay first: the object the library holds
  const Vocabulary* vocab = nullptr;
  omb::ZvMessages* messages = nullptr;
  int ntasks = 1;
  std::string source;
  SymArena symstore;                                    // before `symbols`: it outlives them
  std::vector<SymPtr> symbols;                          // in creation order
  // Found by any string or string view without building a string.
  NameTable byname;
  std::vector<std::unique_ptr<ArrayInfo>> arrays;
  std::vector<double> constants;
  std::vector<LagQueue> lags;
  uint32_t lagsize = 0;
  int maxlag = 0;
  std::vector<std::vector<PutItem>> puts;
  std::vector<CharOp> charops;
  std::vector<std::vector<int32_t>> tables;             // array element slots for kALoad
  std::vector<int> stmtlines;                           // source line per table entry (messages)
  CodeBlock groups[5];                                  // execution groups 0..4
  std::vector<ListingLine> listing;
  std::vector<Sym*> slotowner;                          // symbol of each value slot
  int32_t nslots = 0;
  int32_t capacity = 0;
  int32_t nchars = 0;
  std::vector<Sym*> charsyms;
  std::vector<Sym*> resetmissing;                       // assigned, not retained
  std::vector<Sym*> retainedinit;                       // retained with an initial value
  std::vector<std::unique_ptr<Instance>> instances;
  std::mutex valuemutex;                                // program-level values
  std::vector<Diagnostic> diagnostics;
  std::vector<ProcStmt> procs;
  bool usesrandom = false;
  // The data set's row (1 = its first) of each observation number the
  // data hand the program, where they differ (a RANGE run reads a copy of
  // the rows in range): the draws of a solve are keyed to it.  Empty: the
  // observation number is the row.
  std::vector<int64_t> drawrows;
  // The notes of the run's calls of functions outside their domain and of
  // its divisions by zero: one per function, statement and observation
  // (the derivatives call the function again), however often the passes
  // and iterations run it, the first `notelimit` by observation and line,
  // whichever task ran them (kelpixmathnotes prints them).
  struct MathNote {
    int64_t obs;
    int32_t line;
    int32_t column;  // of a function's call; 0 unknown (a derivative's own function, a division)
    int fn;  // the function, or -1: a division
    auto operator<=>(const MathNote&) const = default;
  };
  std::mutex notelock;
  std::set<MathNote> notes;
  bool notesbeyond = false;  // a note past the first notelimit was met
  size_t notelimit = 50;
  // What a lag carries from one observation to the next: the symbols read
  // inside lag arguments, each with whether the read sees the value the
  // observation starts with (no store to it before); and whether some lag
  // may not run on every observation (a branch, loop, jump, function or
  // skip before it) or sits inside another lag's argument.
  std::vector<std::pair<Sym*, bool>> lagreads;
  bool lagunsure = false;
  bool prepared = false;
  int namelist = -1;
  std::vector<std::string> names[5];
  int32_t optioncode = 0;
  // Solving (method 19 in mode 2): normalized equations leave their variable
  // alone unless the SEIDEL marker (slot from method 128) is on.
  bool solving = false;
  int32_t seidelslot = -1;
  // Read by every task on every observation, written only at set-up: no
  // counter the tasks bump may share its cache line (each task counts its
  // own executions in its instance).
  std::atomic<bool> anybyref{false};
  int derivmode = 0;
  int stmtcount = 0;                                    // statement expression symbols made
  std::vector<std::pair<Sym*, Sym*>> odeinit;           // (state, initial-value symbol)
  std::vector<std::unique_ptr<OdeTable>> odetables;
  std::atomic<bool> anyodetable{false};
  std::vector<Sym*> odevectorsyms;                      // symbols kept in the ODE value vector
  // Differentiation: the parsed statements (kept for regeneration), the
  // derivative keys and the expression graph.
  std::vector<StmtP> stmts;
  DerivTable deriv;
  DGraph graph;
  struct ExtraGroup {
    std::vector<std::pair<Sym*, ExprP>> assigns;   // target := expression
  };
  ExtraGroup extra[5];                                // statement groups 1..4 (method 24)
  ProgPool pool;                                     // owns the arrays of returned patterns
};

inline Program* P(omb::ZvProgram* p) { return reinterpret_cast<Program*>(p); }

// Differentiation (derivs.cpp): analyses the program for the derivative
// keys and regenerates every statement group with the derivative code.
// False when the program could not be regenerated.
// `pending` (null for none): a pattern request whose keys are added after
// the analysis, for the pairs that are not structural zeros.
// `pairs` (null for none) receives the (row, column) positions of `pending`
// that are not known structural zeros, row-major, by the new analysis.
bool regenerate(Program* prog, const DerivRequestRec* pending = nullptr,
                std::vector<std::pair<uint32_t, uint32_t>>* pairs = nullptr);
// The keys of a request's positions that are not known structural zeros
// (by the read graph of the last analysis), true when a key was added; the
// positions, row-major, into *pairs.
bool wantrequest(Program* prog, const DerivRequestRec& req, std::vector<std::pair<uint32_t, uint32_t>>* pairs);
// Finds or adds the key of d(function)/d(variable); null for a structural
// zero that needs no key (a literal, or a symbol the program never stores).
DKey* wantkey(Program* prog, Sym* function, Sym* variable);
// The symbol of d(function)/d(variable) after regeneration: a class 'd'
// symbol, a class 'l' constant, or null for a structural zero.
Sym* derivativeof(Program* prog, Sym* function, Sym* variable);

// For the code generator: the derivative stores that precede the store
// "target := e" (highest order first); the start-of-observation values of
// derivatives; the derivative symbols of an array's elements.
std::vector<std::pair<DKey*, DNode*>> derivativestores(Program* prog, Sym* target, DNode* e, bool missing);
std::vector<std::pair<Sym*, double>> derivativeseeds(Program* prog);
std::vector<Sym*> elementkeys(Program* prog, ArrayInfo* array, const std::vector<Sym*>& vars);
// Generates every statement group: dmode 0 plain, 1 analysis (logs the
// stores), 2 with the derivative code.
bool generatewith(Program* prog, int dmode, std::vector<Diagnostic>* diags);

// Methods 21, 22, 23 (patterns.cpp).
int64_t derivpattern(Program* prog, omb::ZvDerivRequest* req);
int64_t combine2(Program* prog, omb::ZvCombine2Request* req);
int64_t combine3(Program* prog, omb::ZvCombine3Request* req);
int64_t statements(Program* prog, omb::ZvStmtRequest* req);

// Differential equations (ode.cpp).
bool odesensitivities(Program* prog, const std::vector<Sym*>& vars, bool initial);
void odelinkstates(Program* prog);
// Method 21's part: the sensitivities a request with respect to `vars` needs
// (of order 2 as well when `second`).
bool oderequest(Program* prog, const std::vector<Sym*>& vars, bool second);
// Whether the value of s moves with v (through the symbols it reads).
bool odereaches(const Sym* s, const Sym* v);
bool odeprepare(Program* prog);
int64_t odeinitvalues(Program* prog, const omb::ZvSymList* pairs);
void odestart(Program* prog, Instance* inst);
void odemark(Program* prog, Sym* s);
void* oderegistertable(Program* prog, const uint32_t* desc);
int64_t odebindtable(Program* prog, void* table, const unsigned char* record, int64_t offset);
void odeaftertrun(Program* prog, Instance* inst);
void odebeforerun(Program* prog, Instance* inst, const double* vector);

// Symbol table operations (program.cpp).
Sym* findsym(Program* prog, std::string_view name);
Sym* makesym(Program* prog, std::string_view name, char cls, char type);
Sym* constsym(Program* prog, std::string_view text, double value);
std::string upper(std::string_view s);

// Compiles the parsed statements into prog (codegen.cpp).  False on errors.
bool generate(Program* prog, const std::vector<StmtP>& stmts);

// Builds block->run from block->code (fuse.cpp).
void fusecode(CodeBlock* block);

// Block execution (block.cpp): the plan of a block's code, made once the
// code and the program's cleared slots are final.
void planblock(const Program* prog, CodeBlock* block);

// The overflow of one run of a block's code, for the report of the pass
// with its place (block.cpp).  While the run lasts, the raises of the
// library routines the code calls (the exponential, the power) are held
// back.  finish(): an overflow that the run raised or newly left in the
// thread's flags is noted with the first row, then the first statement in
// the code's order, that stored an overflowed value (infinite, or the
// largest finite value the power gives for one) or called a function with
// one, and left in the flags for the pass to report; the other conditions
// raised are dropped, the routine's value standing for them.
class RunOverflow {
 public:
  explicit RunOverflow(Instance* inst);
  RunOverflow(const RunOverflow&) = delete;
  RunOverflow& operator=(const RunOverflow&) = delete;
  // After the run over `rows` rows of the instance's lanes (0: a row-by-row
  // run, the instance's slots).
  void finish(Instance* inst, const CodeBlock& block, int rows);

 private:
  omb::OmbFpHold hold_;
  bool clean_;  // no overflow in the thread's flags before the run
};

// Notes in `inst` the call of a function at code position `pc` in row
// `row` when one of its `n` arguments (row r at args[r]) is overflowed
// (block.cpp).
void argoverflow(Instance* inst, const double* args, int n, int32_t row, size_t pc);

// Whether a division by zero or an invalid operation is in the calling
// thread's flags (block.cpp): a built-in function that raises one where the
// flags were clear has its statement and row noted for the pass's report.
bool faultflag();

// Execution (vm.cpp).
int64_t execute(Program* prog, Instance* inst, const CodeBlock& block, omb::ZvMessages* msgs,
                uint32_t* count);
double callbuiltin(int fn, const double* args, int n, Instance* inst, bool* domainerror);
// Keeps the note of a call of function `fn` outside its domain (-1: a
// division by zero) in the statement at `line`, in row `row` of the rows
// the observation loop named (0 in a run of one row).
void mathnote(Instance* inst, int fn, int32_t line, int32_t row, int32_t column = 0);
// The ordering of two values, missing values below every number, and the
// truth of a value (vm.cpp).
int ordercompare(double a, double b);
bool truthof(double x);
// Builtin functions: id by name, and their argument counts (min, max; -1 unbounded).
int builtinid(std::string_view upper, int* minargs, int* maxargs);
const char* builtinname(int id);
// The id whose rules an alias's id follows (ARSIN: ASIN, ARCOS: ACOS); an
// alias keeps an id of its own so that its messages name it as written.
int builtincanonical(int id);
inline constexpr int kFnFirstRandom = 1000;  // first random-number function id
// psi^(n)(x) of arguments (n, x), n = 2 to 5: the derivatives of TRIGAMMA,
// which the derivative code calls; no name of the language reaches it.
inline constexpr int kFnPolygamma = 999;
// Of arguments (p, u, v): u where p is nonzero (and not missing), else v;
// the value not chosen may be missing.  The derivatives of the list
// functions choose through it, so that an argument the function skips adds
// nothing and does not make the derivative missing; no name of the
// language reaches it.
inline constexpr int kFnChoose = 998;
// Of arguments (which, x, df1[, df2]): the derivative of PROBCHI (which =
// 1), PROBT (2) or PROBF (3 by df1, 4 by df2) at (x, df1[, df2]) with
// respect to a degrees of freedom; no name of the language reaches it.
inline constexpr int kFnShapeSlope = 997;

// Instance life (program.cpp).
Instance* makeinstance(Program* prog, int task);
void fullreset(Program* prog, Instance* inst);
void obsreset(Program* prog, Instance* inst);

// Messages.
void issue(omb::ZvMessages* msgs, int32_t level, uint32_t number, ...);
void writeline(omb::ZvMessages* msgs, const std::string& text);

}  // namespace kelpix
