// The front end's run of a model program, shared by its files: the records
// the instance sees, the state of one model run, the main input as first
// read, and the Session that drives the library through one program (its
// steps are in driver.cpp, the inputs in runinputs.cpp, the symbol lists in
// runlists.cpp, one model run in runone.cpp, shared helpers in session.cpp).
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "frontend.h"
#include "hostdata.h"
#include "hostrt.h"
#include "items.h"
#include "internal.h"
#include "kelpix.h"
#include "omb_data.h"
#include "omb_errmodel.h"
#include "omb_frame.h"
#include "omb_stmt.h"
#include "omb_thread.h"
#include "zvprogram.h"

namespace ombfront {
namespace drv {

using omb::OmbModel;
using omb::ZvProgram;
using omb::ZvSymbol;
using omb::ZvSymList;

using ExtVerFn = int (*)(omb::ZvHost* host, int64_t* major, int64_t* minor);
using ExtensionFn = void* (*)();

inline constexpr uint32_t kNotAvailable = 0x863fcf10u;  // the library's "routine not available" status

// Library messages the command shows otherwise than as issued: the notes on
// a run's task count (for --verbose only), and the warning on how Durbin-
// Watson statistics are computed, which explains and warns of nothing (a
// note).
inline constexpr uint32_t kNoteSolveTasks = 0x863fcb75u;
inline constexpr uint32_t kNoteFitTasks = 0x863fcb76u;
inline constexpr uint32_t kWarnExtraStats = 0x863fcbf8u;
// The error of an estimation that did not converge: its data sets are
// written all the same, and say so.
inline constexpr uint32_t kErrNotConverged = 0x863fc83au;
// The errors of an observation that a SOLVE could not solve (missing
// residuals, no convergence, a singular Jacobian or a value out of range,
// unmet bounds, a bad drawn error, a differential equation's state without
// a value where its series starts, and the counts of the dynamic
// observations that failed after one and of the failures that repeat one
// reported before): the SOLVE goes on, their rows carry the failure, and
// the data sets are kept.
inline constexpr uint32_t kErrRepNotSolved[] = {0x863fc827u, 0x863fc828u, 0x863fc9d3u, 0x863fc9d4u, 0x863fc9f2u,
                                                0x863fc859u, 0x863fc85au, 0x863fc85bu, 0x863fc85du, 0x863fcb3bu,
                                                0x863fcb89u, 0x863fcb1au, 0x863fc868u, 0x863fce42u, 0x863fcac2u};

// Releases a host object through its word 2.
void releaseobject(void* object);

// The name in upper case.
std::string upper(std::string s);

// A file's identity whatever the spelling of its path: the device and inode
// of the file, or, for a file not made yet, of its directory with its name.
std::string fileidentity(const std::string& path);

// ---- equations named by statements

// The variable an equation name stands for: the name without its equation
// prefix (RESID., EQ., ERROR.), or the name itself.
std::string equationvariable(const std::string& name);

// The program's symbol of that name, or null.
ZvSymbol* findname(ZvProgram* program, const std::string& name);

// Whether the program has the variable, or an equation for it.
bool hasequation(ZvProgram* program, const std::string& name);

// Whether an ERRORMODEL parameter is a number (its value in *value when
// given).
bool errorliteral(const std::string& name, double* value);

// Whether a VAR, ENDOGENOUS, EXOGENOUS or CONTROL statement declares the
// name as a variable of the run.
bool declaredvariable(const RunPlan& plan, const std::string& name);

// The symbol of an ERRORMODEL parameter: a number is a constant of the
// program, and a declared variable that no equation reads (a column of the
// data) is made a variable of the program.  Null when it is neither and the
// program has no symbol of that name.
ZvSymbol* errorparmsymbol(ZvProgram* program, const RunPlan& plan, const std::string& name);

// The symbol that stands for a named equation: its variable, made (numeric,
// marked as an equation variable) when only the general-form equation has
// that name.  Null when the program has neither.
ZvSymbol* equationsymbol(ZvProgram* program, const std::string& name);

// ---- the records the instance sees through its words 0, 1, 2 and 7

struct Records {
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  uint64_t compilerwords[3] = {};
  uint64_t errorflag = 0;
  uint32_t mode = 0;
  omb::OmbNameList namelists[5] = {};
};

void initinstance(void* context, omb::OmbInstance* instance);

// A symbol list whose items the compiled program may grow (malloc'd).
struct SymList {
  ZvSymList list{};
  ~SymList() { std::free(list.items); }
  void fill(const std::vector<ZvSymbol*>& symbols) {
    std::free(list.items);
    list = ZvSymList{};
    if (symbols.empty()) return;
    list.items = static_cast<ZvSymbol**>(std::malloc(symbols.size() * sizeof(ZvSymbol*)));
    if (list.items == nullptr) return;
    std::copy(symbols.begin(), symbols.end(), list.items);
    list.count = static_cast<uint32_t>(symbols.size());
    list.capacity = symbols.size();
  }
};

// An output data set: an empty description the library declares columns in
// and opens writers on, one writer entry per part.
struct OutputDesc {
  omb::OmbDataDesc desc{};
  std::vector<omb::OmbObsCursor> entries;
  std::string name;
  OutputDesc() {
    desc.vars = ombhost::newvarset();
    desc.obsoff = -1;
    desc.fieldoff = -1;
    desc.nexttaskoff = -1;
  }
  ~OutputDesc() {
    if (desc.vars != nullptr) desc.vars->release(desc.vars);
  }
  OutputDesc(const OutputDesc&) = delete;
  OutputDesc& operator=(const OutputDesc&) = delete;
};

// Everything one run holds; addresses stay put for the run's length.
struct RunState {
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fitcounts{};
  omb::OmbSolveCounts solvecounts{};
  omb::OmbDescTable desctable{};  // the model's table of data descriptions
  ombhost::DataService service;
  std::vector<std::unique_ptr<ombhost::InputDataSet>> inputs;
  std::vector<std::unique_ptr<OutputDesc>> outputs;
  SymList eqlist, parmlist, modelvars, exoglist, control, instruments, exclude, outvars;
  std::vector<ZvSymbol*> solvevars;
  std::vector<double> mixprobs, mixvars;  // the solve's normal-mixture components
  // ERRORMODEL statements of a solve: the records, and per record its
  // equations' names and its parameter symbols.
  std::vector<omb::OmbErrStmt> errstmts;
  std::vector<std::vector<std::string>> errnames;
  std::vector<std::vector<const char*>> errnameptrs;
  std::vector<std::vector<ZvSymbol*>> errparms;
  std::vector<std::string> errdists;
  std::vector<std::string> namestore[5];
  std::vector<char*> namelists[5];
  std::vector<std::string> inputnames;  // the main input's variables, header order
  std::vector<char*> inputnameptrs;
  std::vector<std::string> arraynames;
  std::vector<char*> arraynameptrs;
  std::vector<int32_t> chowpoints, pchowpoints;
  // HETERO requests; each owns its variable list (the program may grow it).
  struct HeteroFree {
    void operator()(omb::FstHeteroReq* r) const {
      std::free(r->vars.items);
      delete r;
    }
  };
  std::vector<std::unique_ptr<omb::FstHeteroReq, HeteroFree>> heteroreqs;
  // TEST, ESTIMATE, RESTRICT and BOUNDS statements: the nodes and what they
  // point to (symbol arrays, labels), alive for the whole run.
  std::vector<std::unique_ptr<omb::OmbStmtNode>> stmtnodes;
  std::vector<std::unique_ptr<omb::OmbBoundsNode>> boundsnodes;
  // Per-equation INSTRUMENTS statements; their lists are freed with them.
  struct EqInstFree {
    void operator()(omb::OmbEqInstStmt* s) const {
      std::free(s->list.items);
      delete s;
    }
  };
  std::vector<std::unique_ptr<omb::OmbEqInstStmt, EqInstFree>> eqinststmts;
  std::vector<std::unique_ptr<SymList>> eqinstlists;
  std::vector<std::unique_ptr<omb::OmbNameGroup>> groups;  // EQGROUP, VARGROUP
  std::vector<std::unique_ptr<std::vector<ZvSymbol*>>> symarrays;
  std::vector<std::unique_ptr<std::vector<std::array<char, omb::kFstLabelBytes>>>> labelarrays;
  // The likelihood record of a program that assigns its own objective, or
  // of an ERRORMODEL with a multivariate t distribution (its list: the
  // equations, then the degrees of freedom).
  std::array<uint8_t, 360> likerecord{};
  SymList likelist;
  // RANDOM: the random effects; the effects followed by their covariance
  // parameters.
  SymList rfxlist, rfxsymlist;
  // The start values carried from an earlier FIT of the program, one slot
  // per parameter the program reads them from.
  std::vector<double> carried;
};

// The main input as first read: its variable names and counts, used for
// the layout before the file is dealt to the tasks.
struct MainInput {
  std::string path;
  std::string file;  // the data set's own file (path may be the rows RANGE keeps)
  // RANGE: the variable's header spelling and its values on the first and
  // last rows kept.
  std::string rangename;
  double rangefirst = 0.0, rangelast = 0.0;
  // RANGE: per row of the copy at `path`, its row in the data set (1 = the
  // first data row) and the line of the file it starts on.
  std::vector<int64_t> rangerows, rangelines;
  std::vector<std::string> header;
  int64_t nobs = 0;
  int64_t ngroups = 0;
  std::vector<int64_t> groupsizes;               // rows of each BY group (one group without BY)
  std::vector<std::string> by, id;               // header spellings
  std::vector<std::string> subject;              // RANDOM's SUBJECT= variables, header spellings
  std::map<std::string, uint8_t> flags;          // header spelling -> flags
  // The file at `path` as read and checked once: every data set of the run
  // is opened from it, the file is not read again.
  std::shared_ptr<const ombhost::CsvParse> parsed;
};

// The main input's key fields: the ID variables, then the SUBJECT variables
// that are no ID variable.  A change of any starts a new key (and subject).
std::vector<std::string> keyfields(const MainInput& main);

// The names of a symbol list.
std::vector<std::string> namesof(const ZvSymList* list);

// What the run driver is handed: the model's option copies and the names
// behind their lists.
void snapshot(const OmbModel* m, const RunState* st, RunTrace* rt);

// The first failed write of the tables to stdout (its errno), 0 while none
// failed: finishoutput reports it.  A channel may close on any thread.
extern std::atomic<int> g_stdouterror;

void notestdouterror();

// The runs' main inputs, and which runs read a data set an earlier run
// writes (those are read and checked when their turn comes).
struct RunOrder {
  std::vector<MainInput> mains;
  std::vector<std::set<std::string>> produced;           // per run: the files earlier runs write
  std::vector<std::map<std::string, size_t>> producer;  // per run: file -> the run that last writes it
  std::vector<char> deferred;                            // per run: 1 when it reads such a file
};

class Session {
 public:
  Session(const Config& config, Trace* trace, std::FILE* err) : config_(config), trace_(trace), err_(err) {}
  ~Session() {
    for (int slot : tempslots_) ombhost::forgettemporary(slot);
    for (const std::string& f : tempfiles_) std::remove(f.c_str());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  int run();

 private:
  void call(const std::string& what) {
    if (trace_ != nullptr) trace_->calls.push_back(what);
  }
  void runcall(RunTrace* rt, const std::string& what) {
    if (rt != nullptr) rt->calls.push_back(what);
  }
  void problem(int line, int column, const std::string& text) {
    std::fprintf(err_, "%s:%d:%d: %s\n", config_.program.c_str(), line, column, text.c_str());
  }
  bool prepareinputs(const RunPlan& plan, MainInput* main, bool outputs, bool inputs);
  std::string writerof(const RunPlan& plan, const std::string& path) const;
  bool overinput(const RunPlan& plan, const DataRef& ref, const std::string& path);
  // `main`, when given, is the RANGE copy's: messages name the data set's file and lines.
  std::shared_ptr<const ombhost::CsvParse> parsemain(const RunPlan& plan, const std::string& path, std::string* why,
                                                     const MainInput* main = nullptr);
  bool checkdatanames(const RunPlan& plan, const MainInput& main);
  bool rangefile(const std::string& path, const ombhost::CsvParse& parsed, const RunPlan& plan, std::string* kept,
                 MainInput* main);
  bool subjectstogether(const RunPlan& plan, const MainInput& main);
  bool onebygroup(const RunPlan& plan, const DataRef& ref, const std::string& path);
  std::shared_ptr<const ombhost::CsvParse> parsevalues(const RunPlan& plan, const DataRef& ref,
                                                       const std::string& path);
  int runone(const RunPlan& plan, const MainInput& main, RunTrace* rt);
  bool dealinputs(const RunPlan& plan, const MainInput& main, OmbModel* m, RunState* st, int64_t ntasks,
                  int64_t nctx, RunTrace* rt);
  bool filllists(const RunPlan& plan, OmbModel* m, RunState* st);
  // The steps of filllists(), in order, and what they share.
  bool fillitems(const RunPlan& plan, OmbModel* m, RunState* st);
  bool fillinstruments(const RunPlan& plan, OmbModel* m, RunState* st);
  bool fillgroups(const RunPlan& plan, OmbModel* m, RunState* st);
  bool fillerrormodel(const RunPlan& plan, OmbModel* m, RunState* st);
  bool fillrandom(const RunPlan& plan, OmbModel* m, RunState* st);
  bool filllikelihood(const RunPlan& plan, OmbModel* m, RunState* st);
  bool fillnamelists(const RunPlan& plan, OmbModel* m, RunState* st);
  std::vector<ZvSymbol*> resolvenames(ZvProgram* program, const std::vector<NameRef>& names, const char* what,
                                      bool* ok);
  ZvSymbol* datavariableof(ZvProgram* program, const RunState* st, const NameRef& n, const char* what, bool* ok);
  std::vector<ZvSymbol*> datavariablesof(ZvProgram* program, const RunState* st, const std::vector<NameRef>& names,
                                         const char* what, bool* ok);
  bool fillstatements(const RunPlan& plan, OmbModel* m, RunState* st);
  void finish(OmbModel* m, RunState* st, RunTrace* rt, bool failed);

  // The steps of run(), in order.
  int readprogram(std::vector<RunPlan>* plans);
  bool checkprogram(const std::vector<RunPlan>& plans);
  bool checkplannames(ZvProgram* check, const std::vector<RunPlan>& plans);
  bool placedata(const std::vector<RunPlan>& plans, RunOrder* order);
  int checktracefile();
  int checkoutdirs();
  void setuptables(const std::string& programfile);
  void setupmessages();
  int loadlibrary();
  int newinstance();
  int runall(const std::vector<RunPlan>& plans, RunOrder* order, const std::string& programfile);
  int shutdown(int status);

  const Config& config_;
  Trace* trace_;
  std::FILE* err_;
  std::string source_;
  int64_t programlag_ = 0;  // the longest lag the program uses
  bool lagslocal_ = false;  // its lags carry only values of their own observations
  bool carries_ = false;    // it carries a counter or a retained value from one observation to the next
  int64_t leadrows_ = 0;    // lead-in rows a part takes before each run inside a group
  bool hasdert_ = false;    // the program has differential equations
  std::vector<std::string> equationvars_;  // variables with an equation of their own
  // The variables the program reads and never assigns that no declaration
  // of the program gives a value: each must be a variable of the data.
  std::vector<kelpix::FreeName> freenames_;
  // Every name the program text writes, where it first does.
  std::map<std::string, std::pair<int, int>> names_;
  // The columns a run may read: every name of the program text and every
  // symbol of the program (array elements too); a prefixed name such as
  // DERT.C reads C; differential equations read TIME unnamed.
  std::set<std::string> readable_;
  std::set<std::string> symbols_;  // the program's symbols (upper case)
  std::set<std::string> assigned_;  // the variables the program assigns (upper case)
  std::set<std::string> namesreported_;  // "line:column" of problems already shown
  // Column types the program decides: 'c' for its character variables, 'n'
  // for the numeric variables it reads (upper-case names).
  std::map<std::string, char> progtypes_;
  std::map<std::string, int> progwidths_;  // character variable -> its length in bytes
  // progwidths_ as the reader cuts texts to them.
  std::map<std::string, int32_t> textcuts() const {
    std::map<std::string, int32_t> cuts;
    for (const auto& [name, width] : progwidths_)
      if (width > 0) cuts[name] = width;
    return cuts;
  }
  DataPlaces places_;
  Records records_;
  omb::OmbExtension* ext_ = nullptr;
  omb::OmbInstance* instance_ = nullptr;
  // The main inputs parsed, by file (and the BY cells kept), while a run
  // still holds them: runs on the same unchanged file share one parse.
  std::map<std::string, std::weak_ptr<const ombhost::CsvParse>> parses_;
  std::vector<std::string> tempfiles_;  // removed with the session
  std::vector<int> tempslots_;          // their slots for the signal handler
  std::vector<std::string> inputfiles_;   // every input data set of the runs
  std::vector<std::string> outputfiles_;  // every output data set of the runs
  ombhost::TableRunInfo runinfo_;       // the current run, as its tables show it
  bool tablefilesfailed_ = false;       // a table's CSV file could not be written
  // The CSV files of a run's tables, written beside their targets and put in
  // place together when the run's tables close; the first failure meanwhile.
  ombhost::StagedFiles tablefiles_{"table file", false};
  std::string tablefileerror_;
  // The final estimates of the last FIT run whose estimates carry (upper-case
  // parameter name -> value): every later run starts from them.
  std::map<std::string, double> carried_;
  bool lastrun_ = false;  // the current run is the program's last
};

}  // namespace drv
}  // namespace ombfront
