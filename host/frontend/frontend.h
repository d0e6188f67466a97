// The front end of the `ombrix` command: reads a model program, turns its
// procedure statements into option records, and drives the library through
// one model run per FIT or SOLVE statement.
//
// Three layers, each usable alone (the tests use them separately):
//   - `planscript`: statements -> `RunPlan`s (option records filled from the
//     statement options, name lists with their source positions, the data
//     sets named).  Pure; no library, no files.
//   - `resolveinput` / `resolveoutput`: a data-set name of the program ->
//     the CSV file it stands for.
//   - `runcommand`: load the library by name and drive it for every plan.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelpix.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvgrun.h"

namespace ombfront {

// A name of the program with the place it was written.
struct NameRef {
  std::string name;  // upper case, as the parser gives it
  int line = 0;
  int column = 0;
};

// Data sets a statement names.
enum class DataRole {
  kData,       // DATA=: the observations (main input)
  kParmsData,  // PARMSDATA=: parameter values by name
  kEstData,    // ESTDATA=
  kSData,      // SDATA=
  kVData,      // VDATA=
  kOut,        // OUT=: one writer entry per task
  kOutParms,   // OUTPARMS=: one writer entry
  kOutEst,     // OUTEST=: one writer entry per thread context
  kOutS,       // OUTS=
  kOutV,       // OUTV=
  kOutSUsed,   // OUTSUSED=
  kResidData,  // RESIDDATA=: the data of empirical error distributions (SOLVE)
};
bool isoutput(DataRole role);
// The data set's entry in the model's table of data descriptions.
int descentry(DataRole role);
// "DATA", "OUT", ... as the user writes the option.
const char* rolename(DataRole role);

struct DataRef {
  DataRole role = DataRole::kData;
  std::string name;   // upper-case name, or the text of a quoted name as written
  bool quoted = false;
  int line = 0;
  int column = 0;
};

// A TEST, ESTIMATE or RESTRICT statement: its expressions as the parser
// gave them (the compiled program makes one symbol of each), and the names
// they use.
struct StmtPlan {
  int32_t kind = 0;                       // 1 TEST, 3 RESTRICT, 4 ESTIMATE
  int line = 0;
  int column = 0;
  std::vector<kelpix::ProcItem> exprs;    // items of kind kExpr, with their labels
  std::vector<NameRef> names;             // variables the expressions use
  uint8_t testkinds = 0;                  // TEST: Wald 0x80, L.R. 0x40, L.M. 0x20
  uint8_t outopts[3] = {};                // ESTIMATE: COVB, CORRB, an output data set
  DataRef out;                            // TEST, ESTIMATE: OUT= (empty name: none)
};

// One side of a bound: a name (a parameter) or a number.
struct BoundSide {
  NameRef name;          // empty name: a number
  double value = 0;
  std::string text;      // the number as written
};
// One relation of a BOUNDS statement, the smaller side first.
struct BoundPlan {
  BoundSide small, large;
  bool strict = false;
};
struct BoundsPlan {
  int line = 0;
  int column = 0;
  std::vector<BoundPlan> bounds;
};

// One FIT or SOLVE statement with everything the run needs.
// Method options of a statement before its options apply: the iteration
// limits, where 0 is a value a user may give, and GMM's bandwidth factor and
// exponent, where 0 would mean no lag terms, start out as "not given" (-1),
// so that the library's defaults apply to them (GMM without KERNEL= weighs
// its lag terms by the Parzen kernel at bandwidth n^0.2).
inline omb::OmbMethodOptions unsetmethodoptions() {
  omb::OmbMethodOptions m{};
  m.maxiter = -1;
  m.gridmaxiter = -1;
  m.bwfactor = -1.0;
  m.bwexponent = -1.0;
  return m;
}
// Solve options likewise: the step halvings of a Newton iteration, where 0
// would mean a step taken whole even when it leaves the domain of a function,
// start out as "not given", so that the library's default applies.
inline omb::OmbSolveOptions unsetsolveoptions() {
  omb::OmbSolveOptions s{};
  s.maxsubiter = -1;
  return s;
}

// An EQGROUP or VARGROUP statement: a named group of equations or variables.
struct GroupPlan {
  NameRef name;
  std::vector<NameRef> members;
};

// A per-equation INSTRUMENTS list: INSTRUMENTS (equation, instruments ...).
struct EqInstPlan {
  NameRef equation;
  std::vector<NameRef> instruments;
};

// HETERO [variables] [/ WHITE | BP]: a heteroscedasticity test of every
// equation's residuals, White's (no variables) or Breusch-Pagan's on the
// variables named.
struct HeteroPlan {
  char kind = 'W';
  std::vector<NameRef> vars;
  int line = 0;
  int column = 0;
};

// An ERRORMODEL statement of a solve: equations ~ DISTRIBUTION(parameters).
struct ErrorModelPlan {
  std::vector<NameRef> equations;
  std::string dist;                  // upper case: NORMAL, T, EMPIRICAL, POISSON, ...
  uint32_t code = 0;                 // the library's distribution code
  std::vector<NameRef> parms;        // parameters or variables of the program
  bool tails = false;                // EMPIRICAL(TAILS ...)
  double percent = 10.0;             // probability in each tail, percent
  double df = 300.0;                 // degrees of freedom of the tails
  int line = 0;
  int column = 0;
  int distline = 0;                  // where the distribution is named
  int distcolumn = 0;
};

struct RunPlan {
  uint32_t mode = 1;  // 1 estimation (FIT), 2 solving (SOLVE)
  int line = 0;
  int column = 0;
  // Scalar fields as the statement and the declarations set them; the
  // pointer fields stay null here (the driver points them at its lists).
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method = unsetmethodoptions();
  omb::OmbSolveOptions solve = unsetsolveoptions();
  // COPULA=(NORMALMIX ...): the components' probabilities and variances.
  std::vector<double> mixprobs, mixvars;
  std::vector<int32_t> chowpoints;   // CHOW=
  std::vector<int32_t> pchowpoints;  // PCHOW=

  std::vector<NameRef> items;        // FIT: equations; SOLVE: variables solved for
  std::vector<NameRef> parms;        // PARMS names
  std::vector<NameRef> endogenous;
  std::vector<NameRef> exogenous;
  std::vector<NameRef> control;
  std::vector<NameRef> vars;         // VAR
  std::vector<NameRef> instruments;  // INSTRUMENTS names
  std::vector<EqInstPlan> eqinst;    // INSTRUMENTS (equation, ...) lists
  std::vector<NameRef> outvars;      // OUTVARS: further variables of the OUT= data set
  std::vector<GroupPlan> eqgroups;   // EQGROUP statements, in program order
  std::vector<GroupPlan> vargroups;  // VARGROUP statements
  std::vector<NameRef> exclude;      // INSTRUMENTS ... / EXCLUDE=
  std::vector<NameRef> by;           // BY variables
  std::vector<NameRef> id;           // ID variables
  NameRef weight;                    // WEIGHT variable (empty name: none)
  NameRef time;                      // TIME= variable (empty name: none)
  std::vector<DataRef> datasets;
  NameRef instmethod;                // the first method option that needs instruments (empty: none)
  bool threadsgiven = false;         // THREADS=, CPUCOUNT= or NOTHREADS given
  bool lusolvergiven = false;        // LUSOLVER= names the linear-equation solver
  // TEST, ESTIMATE, RESTRICT and BOUNDS statements (FIT runs), in program order.
  std::vector<StmtPlan> stmts;
  std::vector<BoundsPlan> bounds;
  std::vector<HeteroPlan> hetero;    // HETERO statements, in program order
  // ERRORMODEL with a multivariate t distribution (FIT runs): the equations,
  // then the degrees-of-freedom symbol last; empty when none.
  std::vector<NameRef> errormodel;
  // ERRORMODEL statements of a SOLVE run, in program order.
  std::vector<ErrorModelPlan> errorstmts;
  // RANGE var [= first] [TO last]: only the rows of the main input whose
  // value of var lies in [first, last] are read (empty name: every row).
  NameRef rangevar;
  double rangefirst = -HUGE_VAL;
  double rangelast = HUGE_VAL;
  // RANDOM effect ... ~ NORMAL(covariance parameters) / SUBJECT=... (FIT
  // runs): the random effects; the parameters of their covariance, the
  // lower triangle by rows (q(q+1)/2 of them for q effects); the variables
  // of the main input whose change starts a new subject.  Empty: no random
  // effects.  The statement's other options are in `method`.
  std::vector<NameRef> randomeffects;
  std::vector<NameRef> randomcov;
  std::vector<NameRef> subject;
  // SOLVE runs: the random effects of RANDOM, which the solve takes at their
  // mean, 0.
  std::vector<NameRef> solverandom;
};

// A problem of the program, at its place.
struct Problem {
  int line = 0;
  int column = 0;
  std::string text;
};

// Parses a script and plans its runs.  Returns false, with every problem
// found (in source order), when the program does not parse or a procedure
// statement is wrong: an option that is not a keyword of the language, a
// keyword that is no option of its statement, a bad option value, a
// statement this front end cannot carry out.
bool planscript(std::string_view source, std::vector<RunPlan>* runs, std::vector<Problem>* problems);

// Whether `name` is an option of FIT (mode 1) or SOLVE (mode 2).
bool knownoption(uint32_t mode, std::string_view name);

// Every option name of FIT (mode 1) or SOLVE (mode 2), in the order of the
// option table, each once.
std::vector<std::string> optionnames(uint32_t mode);

// ---------------------------------------------------------------------------
// Data-set names -> files
// ---------------------------------------------------------------------------

// Where the names of a program lead: `--data NAME=PATH` pairs (upper-case
// names; a path as typed, used as it stands), the program's directory (input
// files) and the directory output files are written to.
struct DataPlaces {
  std::map<std::string, std::string> given;
  std::string programdir = ".";
  std::string outdir = ".";
  // The files earlier runs of the program write: a name that leads to one of
  // them is read from there, the file the earlier run made.
  std::set<std::string> produced;
};

// An input data set's file.  A name given on the command line takes its
// path; otherwise the name must be a plain file name (letters, digits,
// underscores, dots, dashes; no directory part) and leads to NAME.csv (lower
// case first, then as written; a quoted name that ends in ".csv" stays as
// written) in the program's directory.  Returns "" and sets *error when the
// name is not a plain name or no such file exists.  A name whose output file
// is one of `produced` leads to that file, which need not exist yet.
std::string resolveinput(const DataRef& ref, const DataPlaces& places, std::string* error);
// An output data set's file: the path given on the command line, else the
// lower-case NAME.csv (a quoted name as written) in the output directory.
std::string resolveoutput(const DataRef& ref, const DataPlaces& places, std::string* error);

// ---------------------------------------------------------------------------
// Driving the library
// ---------------------------------------------------------------------------

struct Config {
  std::string program;                 // path of the model program
  std::map<std::string, std::string> data;  // --data NAME=PATH (NAME upper case)
  int threads = 0;                     // --threads N; 0: not given
  ombhost::TableFormat format = ombhost::TableFormat::kText;
  std::string outdir;                  // --out-dir (an existing directory); empty: beside the program
  std::string tracefile;               // --trace-calls: checked to be none of the program's files
  bool quiet = false;                  // no notes: tables on stdout, warnings and errors on stderr
  bool verbose = false;                // also the notes on each run's task count
  std::string library = "libombrix.so";
  // Called with each run's model context just before its run driver (for
  // tests that stand in for drivers); may be empty.
  std::function<void(omb::OmbModel*)> beforerun;
};

// What a run did, for tests and --trace-calls: the calls in order, and the
// model's copies of the option records as the run driver received them.
struct RunTrace {
  uint32_t mode = 0;
  std::vector<std::string> calls;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  int64_t ntasks = 0;
  int64_t nctx = 0;
  std::vector<int64_t> partobs;  // observations of each part (task) of the main input
  bool errorflag = false;
  // The names behind the records' lists when the run driver was called:
  // "equations", "parms", "vars", "exogenous", "control", "instruments",
  // "exclude", "solvevars", "weight", "time", "namelist0".."namelist4",
  // "arrays" (the second list of the symbol marks), the statement nodes
  // "TEST", "ESTIMATE", "RESTRICT" and "BOUNDS", and for random effects
  // "rfxlist" and "rfxsymlist" (the method options' two lists), "keys" (the
  // main input's key fields) and "subjectfield" (the variable at the main
  // input's subject-field offset).
  std::map<std::string, std::vector<std::string>> lists;
};
struct Trace {
  std::vector<std::string> calls;  // process-level calls (load, instance, shutdown)
  std::vector<RunTrace> runs;
  // Set once the trace file (Config::tracefile) is known to be neither the
  // program nor one of its data sets; the trace is written only then.
  bool writable = false;
};

// Exit statuses of the command.
// The run options' linear-solver choice: 1 the threshold-pivoting sparse LU,
// any other value the sparse direct solver.
inline constexpr int32_t kLinSolverThreshold = 1;
inline constexpr int32_t kLinSolverDirect = 2;
// Without LUSOLVER= a model of at least this many equations is solved by the
// sparse direct solver, analysed once per solver object: from there on its
// factor-and-solve is faster on the solve benchmarks' Jacobians (chains,
// tridiagonal models, stacked simultaneous blocks, where the threshold LU's
// time grows faster than the entries), and its refined solutions are at
// least as accurate.  Below it both take microseconds and the threshold LU,
// which needs no analysis of its own, is kept.
inline constexpr size_t kDirectSolverFromEquations = 1000;
inline int32_t defaultlinsolver(size_t equations) {
  return equations >= kDirectSolverFromEquations ? kLinSolverDirect : kLinSolverThreshold;
}

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;        // a bad command line, or stdout could not be written
inline constexpr int kExitInput = 2;        // a bad program, data file or data-set name; no library
inline constexpr int kExitVersion = 3;      // the library's interface version is not 7.1
inline constexpr int kExitNoExtension = 4;  // the library gave no extension object
inline constexpr int kExitInstance = 5;     // the instance could not be created
inline constexpr int kExitShutdown = 6;     // the instance could not be destroyed
inline constexpr int kExitRunFailed = 7;    // a run ended with its error flag up

// Runs the program of `config`: tables go to stdout; problems (file, line,
// column) and the library's messages to `err`.  `trace` (may be null)
// receives the calls.
int runcommand(const Config& config, Trace* trace, std::FILE* err);

// Ends the command's output: flushes stdout and returns `status`, unless a
// write to stdout failed (a full disk, say) here or in runcommand; then it
// reports that on `err` and returns kExitUsage, since the results are lost.
int finishoutput(int status, std::FILE* err);

}  // namespace ombfront
