// The model-program compiler `kelpix`: what the host's sibling registry, the
// front end and the tests use.
//
// The compiler sibling's handle (method 24 open, 25 close) is filled by
// `kelpixbuild`.  The model program reaches method 24 through the compile
// descriptor's three compiler words: word 0 the program text (UTF-8), word 1
// its length in bytes, word 2 the front end's parse session (kept, unused).
//
// The front end parses the whole script with `kelpixparse`: the model
// statements (assignments, control flow, declarations) go to the compiler in
// the program text, the procedure statements (FIT, SOLVE, PARMS, ...) come
// back as `ProcStmt` records with their items and options.  The compiler also
// reads the declarative procedure statements found in the program text
// (PARMS start values, ENDOGENOUS/EXOGENOUS roles, CONTROL values) and
// ignores the others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zvprogram.h"

namespace kelpix {

struct Expr;

// One diagnostic of a compile: message number, position and offending token.
struct Diagnostic {
  uint32_t number = 0;
  int line = 0;
  int column = 0;
  std::string token;
  std::string detail;  // what is wrong, without the position
  std::string text;    // the whole message: position and detail
};

// An item of a procedure statement, in source order.
struct ProcItem {
  enum Kind { kName, kNumber, kString, kGroup, kExpr } kind = kName;
  std::string text;                // upper-case name, string contents, number text
  double number = 0;
  std::vector<ProcItem> group;     // kGroup: the items between parentheses
  std::shared_ptr<Expr> expr;      // kExpr: a parsed expression (TEST, RESTRICT, ...)
  std::string label;               // kExpr: the 'label' given before it, if any
  int line = 0;
  int column = 0;
};

// An option after the slash: NAME, NAME=value or NAME=(values).
struct ProcOption {
  std::string name;                // upper case
  int token = 0;                   // keyword token number, 0 when not a keyword
  std::vector<ProcItem> values;    // empty for a bare option
  int line = 0;
  int column = 0;
};

struct ProcStmt {
  std::string keyword;             // upper case: "FIT", "PARMS", ...
  int token = 0;
  int line = 0;
  int column = 0;
  std::vector<ProcItem> items;     // before the slash
  std::vector<ProcOption> options; // after the slash
};

// The result of parsing a whole script.
struct Script {
  std::vector<ProcStmt> procs;
  std::vector<Diagnostic> diagnostics;
  bool ok() const { return diagnostics.empty(); }
};

// Parses a script (model statements and procedure statements).  Never throws.
Script kelpixparse(std::string_view source);

// Every name the script writes (upper case; a prefixed name such as "RESID.Y"
// is one name, keywords are names too), with the line and column where it
// first does.
std::map<std::string, std::pair<int, int>> kelpixnames(std::string_view source);

// Fills the methods of the compiler sibling's handle (24 open, 25 close).
void kelpixbuild(omb::ZvSibling* handle);

// Compiles a program directly (tests, benchmarks, the front end's checks):
// the same as method 24 with a descriptor of `ntasks` tasks and no message
// object.  Returns null when the program has errors; `diagnostics` receives
// every error of the program.
omb::ZvProgram* kelpixcompile(std::string_view source, int ntasks, omb::ZvMessages* messages,
                              std::vector<Diagnostic>* diagnostics);
// Makes the program symbol that stands for one expression of a TEST,
// ESTIMATE or RESTRICT statement (an item of kind kExpr of `kelpixparse`),
// to be handed to program method 24 in the request's expression list.  The
// symbol is named `prefix` followed by a number, has class 't' and carries
// the item's label.  "a = b" stands for a - b; an inequality "a >= b" (or
// ">") for a - b and "a <= b" (or "<") for b - a, both with type 'i'.
// Null when the item is not an expression.
omb::ZvSymbol* kelpixstatementexpr(omb::ZvProgram* program, const ProcItem& item, const std::string& prefix);
// A variable the program reads by name and never assigns that no
// declaration of the program gives a value (PARMS, CONTROL, ENDOGENOUS,
// EXOGENOUS, RETAIN, ARRAY): its values can only come from the data.  With
// the place of its first read; in the order of the program's symbols.
struct FreeName {
  std::string name;  // upper case
  int line = 0;
  int column = 0;
};
std::vector<FreeName> kelpixfreenames(omb::ZvProgram* program);
// The length in bytes of the program's character variable `name` (upper
// case), 0 when the program has no character variable of that name.
int kelpixtextwidth(omb::ZvProgram* program, std::string_view name);
// Whether an observation's values depend on the observations before it only
// through lags that the program's largest lag of observations fills again:
// every lag runs on every observation (no branch, loop, jump, function or
// possible early end before it), lags no lag, and lags values made afresh
// from the observation's own values; no RETAIN variable is stored, nothing is
// integrated or drawn at random, and the task's counters (_OBS_, _NUSED_,
// _NMISS_, _LAG_) are not read.  Then the observations of a data set can be
// cut into runs, each run preceded by that many observations of lead-in.
bool kelpixlagslocal(omb::ZvProgram* program);
// Whether the program carries something from one observation to the next
// other than through lags: it reads a counter of the task (_OBS_, _NUSED_,
// _NMISS_, _LAG_), stores a RETAIN variable, or integrates.  Cut into parts,
// such a program would see each part start afresh.
bool kelpixcarries(omb::ZvProgram* program);
// The data set's row of each observation number (rows[obs - 1]) when the
// observations are a selection of its rows: a solve's random functions
// draw by the data set's row, as they do when every row is read.
void kelpixdrawrows(omb::ZvProgram* program, std::vector<int64_t> rows);
// The notes of functions called outside their domain and of divisions by
// zero that a run keeps (its MAXERRORS=; below 1: 50), and their printing
// once the run's passes are over: one per call and observation, in the
// order of the observations, then a note that more were met.
void kelpixnotelimit(omb::ZvProgram* program, int32_t limit);
void kelpixmathnotes(omb::ZvProgram* program, omb::ZvMessages* msgs);
// ---- Blocks of observations
// The model program (group 0) can run a block of up to kBlockRows
// observations of one task as one execution: each instruction runs over all
// the block's rows before the next one, so its dispatch is paid once per
// block.  A block does for each row what the row-by-row path does (the
// observation reset, the data written into the value slots, one execution)
// with the same arithmetic in the same order, so every row's values are
// those of the row-by-row path to the bit.
inline constexpr int kBlockRows = omb::kZvBlockRows;
// Whether the program can run blocks of observations now: its code is
// straight-line (no branch, loop, jump, LINK, DELETE, STOP or ABORT), has no
// lag, array, character value, random number or PUT, stores only variables
// that each observation starts afresh (no RETAIN), and the program is not
// solving, has no differential equations and no value taken by reference
// before each observation.  A program that carries nothing from one
// observation to the next but does not pass runs row by row.
bool kelpixblockable(omb::ZvProgram* program);
// Runs `rows` (1 .. kBlockRows) observations of task `task` as one block at
// derivative level `derivlevel` (0 none, 1 parameter derivatives).  Inputs
// (not modified): `ninputs` numeric symbols with their values, row r of
// input i at values[i][r]: what the data binding writes after each
// observation reset.  The rows run in their order up to the first row whose
// execution issues a run-time note (a division by zero, a function outside
// its domain): that row and those after it are not done, and the caller
// runs that row on its own (method 33), where the note is issued, and may
// go on with a block of the rest.  Returns the number of rows done from the
// first, 0 .. rows, or -1 when the program cannot run blocks (nothing
// done).  The instance is left as the row-by-row path leaves it after the
// last row done.  Not concurrently on the same task.
int kelpixrunblock(omb::ZvProgram* program, int task, uint32_t derivlevel, int rows, int ninputs,
                   omb::ZvSymbol* const* inputs, const double* const* values, omb::ZvMessages* messages);
// The values of a numeric symbol in the rows done by the task's last block
// (row r at [r]); null when the symbol has one value for the whole block
// (read it at its address) or none.
const double* kelpixblockvalues(omb::ZvProgram* program, int task, omb::ZvSymbol* symbol);
// Places row r of the task's last block into the task's instance: every
// value slot as the row-by-row path leaves it after row r.
void kelpixblockrow(omb::ZvProgram* program, int task, int r);
// Releases a program made by kelpixcompile or method 24.
void kelpixfree(omb::ZvProgram* program);

// Message numbers of the compiler.
inline constexpr uint32_t kMsgSyntax = 0x807fa101u;          // line, column, token, what was expected
inline constexpr uint32_t kMsgUnknownFunction = 0x807fa102u; // line, column, name
inline constexpr uint32_t kMsgArgCount = 0x807fa103u;        // line, column, name, count
inline constexpr uint32_t kMsgUnknownLabel = 0x807fa104u;    // line, column, label
inline constexpr uint32_t kMsgNotArray = 0x807fa105u;        // line, column, name
inline constexpr uint32_t kMsgBadArray = 0x807fa106u;        // line, column, name
inline constexpr uint32_t kMsgRecursion = 0x807fa107u;       // line, column, name
inline constexpr uint32_t kMsgUnclosed = 0x807fa108u;        // line, column, block keyword
inline constexpr uint32_t kMsgBadChar = 0x807fa109u;         // line, column, character
inline constexpr uint32_t kMsgTooManyErrors = 0x807fa10au;   // count
inline constexpr uint32_t kMsgErrorCount = 0x807fa10bu;      // count
inline constexpr uint32_t kMsgDuplicateLabel = 0x807fa10cu;  // line, column, label
inline constexpr uint32_t kMsgMisplaced = 0x807fa10du;       // line, column, keyword
inline constexpr uint32_t kMsgTypeMismatch = 0x807fa10eu;    // line, column, name
inline constexpr uint32_t kMsgEmptyRange = 0x807fa10fu;      // line, column, range text
inline constexpr uint32_t kMsgTwoEquations = 0x807fa110u;    // line, column, variable, place of the first
inline constexpr uint32_t kMsgIndexRange = 0x807fa120u;      // array, index, observation
inline constexpr uint32_t kMsgMissingNote = 0x807fa121u;     // statement line, count
inline constexpr uint32_t kMsgMathNote = 0x807fa122u;        // function, line
inline constexpr uint32_t kMsgDivideNote = 0x807fa123u;      // line
inline constexpr uint32_t kMsgMathNoteAt = 0x807fa124u;      // function, line, observation
inline constexpr uint32_t kMsgDivideNoteAt = 0x807fa125u;    // line, observation
inline constexpr uint32_t kMsgMathNotesMore = 0x807fa126u;   // notes shown
inline constexpr uint32_t kMsgMathNoteColumn = 0x807fa127u;    // function, line, column
inline constexpr uint32_t kMsgMathNoteAtColumn = 0x807fa128u;  // function, line, column, observation
inline constexpr uint32_t kMsgNotBuilt = 0x807fa130u;        // method number, what
inline constexpr uint32_t kMsgTooManySymbols = 0x807fa131u;  // capacity
inline constexpr uint32_t kMsgAbort = 0x807fa132u;           // line
inline constexpr uint32_t kMsgNoSource = 0x807fa133u;
inline constexpr uint32_t kMsgBadRequest = 0x807fa134u;      // method number
inline constexpr uint32_t kMsgNoDerivative = 0x807fa135u;    // function name, line, column
inline constexpr uint32_t kMsgNoMethod = 0x807fa136u;        // method number

}  // namespace kelpix
