// Drives the library for a model program: load by name, one instance, one
// model run per FIT or SOLVE statement, shutdown.
//
// Order of one run (each step under its banner below): option records and
// compiler words; the model context; the run's message object (slot 37);
// the task layout and its queries (slots 20, 21, 22, 5, 6, 8, 4); the data
// descriptions, observations dealt to tasks by slot 15; run start (slot 1);
// the symbol lists filled from the compiled program; special variables and
// symbol marks (slots 36 and 0); the start values carried from an earlier
// FIT; the run driver; a FIT's final estimates read; the error flag (slot
// 31); the finish driver.  Where the finish driver reports that it is not
// available, the front end closes what it would have closed.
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
namespace {

using omb::OmbModel;
using omb::ZvProgram;
using omb::ZvSymbol;
using omb::ZvSymList;

using ExtVerFn = int (*)(omb::ZvHost* host, int64_t* major, int64_t* minor);
using ExtensionFn = void* (*)();

constexpr uint32_t kNotAvailable = 0x863fcf10u;  // the library's "routine not available" status

// Library messages the command shows otherwise than as issued: the notes on
// a run's task count (for --verbose only), and the warning on how Durbin-
// Watson statistics are computed, which explains and warns of nothing (a
// note).
constexpr uint32_t kNoteSolveTasks = 0x863fcb75u;
constexpr uint32_t kNoteFitTasks = 0x863fcb76u;
constexpr uint32_t kWarnExtraStats = 0x863fcbf8u;
// The error of an estimation that did not converge: its data sets are
// written all the same, and say so.
constexpr uint32_t kErrNotConverged = 0x863fc83au;
// Observations of a Monte Carlo replication that were not solved: the run
// goes on, their rows carry the failure, and the data sets are kept.
constexpr uint32_t kErrRepNotSolved[] = {0x863fc9d3u, 0x863fc9d4u};

// Callback slots.
constexpr int kSlotMarkSyms = 0;
constexpr int kSlotStartRun = 1;
constexpr int kSlotNOuter = 4;
constexpr int kSlotScheme1 = 5;
constexpr int kSlotScheme2 = 6;
constexpr int kSlotSchemeSize = 8;
constexpr int kSlotColList = 7;
constexpr int kSlotMapTask = 15;
constexpr int kSlotOutParms = 19;
constexpr int kSlotTaskLayout = 20;
constexpr int kSlotNTasks = 21;
constexpr int kSlotNCtx = 22;
constexpr int kSlotTestError = 31;
constexpr int kSlotSetError = 32;
constexpr int kSlotSpecVars = 36;
constexpr int kSlotRangeInfo = 38;
constexpr int kSlotNewMsgs = 37;

template <class Fn>
Fn slot(const OmbModel* m, int k) {
  return reinterpret_cast<Fn>(m->callbacks->slot[k]);
}

// Releases a host object through its word 2.
void releaseobject(void* object) {
  if (object == nullptr) return;
  using Release = omb::ZvStatus (*)(void*);
  reinterpret_cast<Release>(static_cast<void**>(object)[2])(object);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file's identity whatever the spelling of its path: the device and inode
// of the file, or, for a file not made yet, of its directory with its name.
std::string fileidentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::stat(ombhost::directoryof(path).c_str(), &st) == 0)
    return "dir " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
  return "path " + path;
}

// ---- equations named by statements

// The equations a FIT statement may name: a variable with an equation in
// normalized form (Y for Y = ...), or a general-form equation by the name
// after its prefix (DEMAND for EQ.DEMAND = ...), written with or without the
// prefix.
constexpr const char* kEquationPrefixes[] = {"RESID.", "EQ.", "ERROR."};

std::string equationvariable(const std::string& name) {
  for (const char* prefix : kEquationPrefixes) {
    const size_t n = std::strlen(prefix);
    if (name.size() > n && name.compare(0, n, prefix) == 0) return name.substr(n);
  }
  return name;
}

ZvSymbol* findname(ZvProgram* program, const std::string& name) {
  return program->find(program, name.data(), static_cast<int64_t>(name.size()), 0);
}

// Whether the program has the variable, or an equation for it.
bool hasequation(ZvProgram* program, const std::string& name) {
  const std::string var = equationvariable(name);
  if (findname(program, var) != nullptr) return true;
  for (const char* prefix : kEquationPrefixes)
    if (findname(program, prefix + var) != nullptr) return true;
  return false;
}

// The symbol that stands for a named equation: its variable, made (numeric,
// marked as an equation variable) when only the general-form equation has
// that name.  Null when the program has neither.
ZvSymbol* equationsymbol(ZvProgram* program, const std::string& name) {
  const std::string var = equationvariable(name);
  if (ZvSymbol* s = findname(program, var); s != nullptr) return s;
  if (!hasequation(program, var)) return nullptr;
  ZvSymbol* s = program->create(program, var.data(), static_cast<int64_t>(var.size()), omb::kSymVariable,
                                omb::kSymNumeric);
  if (s != nullptr) s->flags[0] |= omb::kFlag25EquationVar;
  return s;
}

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

void initinstance(void* context, omb::OmbInstance* instance) {
  auto* r = static_cast<Records*>(context);
  instance->runopts = &r->run;
  instance->methodopts = &r->method;
  instance->solveopts = &r->solve;
  instance->compilerwords = r->compilerwords;
}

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
  void* descs[omb::kDescTableWords] = {};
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
    void operator()(omb::OmbHeteroReq* r) const {
      std::free(r->vars.items);
      delete r;
    }
  };
  std::vector<std::unique_ptr<omb::OmbHeteroReq, HeteroFree>> heteroreqs;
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
std::vector<std::string> keyfields(const MainInput& main) {
  std::vector<std::string> keys = main.id;
  for (const std::string& s : main.subject)
    if (std::find(keys.begin(), keys.end(), s) == keys.end()) keys.push_back(s);
  return keys;
}

// The names of a symbol list.
std::vector<std::string> namesof(const ZvSymList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (uint32_t k = 0; k < list->count; ++k)
    out.emplace_back(list->items[k]->name, list->items[k]->namelen);
  return out;
}

// What the run driver is handed: the model's option copies and the names
// behind their lists.
void snapshot(const OmbModel* m, const RunState* st, RunTrace* rt) {
  rt->run = *m->runopts;
  rt->method = *m->methodopts;
  rt->solve = *m->solveopts;
  const omb::OmbRunOptions& r = *m->runopts;
  const omb::OmbMethodOptions& o = *m->methodopts;
  auto& l = rt->lists;
  l["equations"] = namesof(static_cast<const ZvSymList*>(o.eqlist));
  l["parms"] = namesof(static_cast<const ZvSymList*>(r.parmlist));
  l["vars"] = namesof(static_cast<const ZvSymList*>(r.modelvars));
  l["exogenous"] = namesof(static_cast<const ZvSymList*>(r.exoglist));
  l["control"] = namesof(static_cast<const ZvSymList*>(r.misschecklist));
  l["instruments"] = namesof(static_cast<const ZvSymList*>(o.instlista));
  l["exclude"] = namesof(static_cast<const ZvSymList*>(o.instlistb));
  l["outvars"] = namesof(static_cast<const ZvSymList*>(r.modelsyms));
  // groups: "NAME: MEMBER ..." per EQGROUP and VARGROUP
  for (const char* key : {"eqgroups", "vargroups"}) {
    for (auto* g = static_cast<const omb::OmbNameGroup*>(key[0] == 'e' ? r.eqgroups : r.vargroups); g != nullptr;
         g = g->next) {
      std::string line = std::string(g->name) + ":";
      for (const std::string& n : namesof(&g->members)) line += " " + n;
      l[key].push_back(line);
    }
  }
  // per-equation instruments: "EQUATION: INSTRUMENT ..." per statement
  for (auto* s = static_cast<const omb::OmbEqInstStmt*>(r.eqinstchain); s != nullptr; s = s->next) {
    std::string line = s->eqvar != nullptr ? std::string(s->eqvar->name, s->eqvar->namelen) + ":" : std::string(":");
    for (uint32_t k = 0; k < s->list.count; ++k) line += " " + std::string(s->list.items[k]->name, s->list.items[k]->namelen);
    l["eqinst"].push_back(line);
  }
  int32_t nsolve = 0;
  ZvSymbol** solve = nullptr;
  std::memcpy(&nsolve, m->solveopts->solvevars, sizeof nsolve);
  std::memcpy(&solve, m->solveopts->solvevars + 8, sizeof solve);
  ZvSymList solvelist{};
  solvelist.count = static_cast<uint32_t>(nsolve);
  solvelist.items = solve;
  l["solvevars"] = namesof(&solvelist);
  const auto* weight = static_cast<const ZvSymbol*>(o.weightsym);
  l["weight"] = weight != nullptr ? std::vector<std::string>{weight->name} : std::vector<std::string>{};
  const auto* time = static_cast<const ZvSymbol*>(r.timesym);
  l["time"] = time != nullptr ? std::vector<std::string>{time->name} : std::vector<std::string>{};
  for (int k = 0; k < 5; ++k) {
    std::vector<std::string>& names = l["namelist" + std::to_string(k)];
    for (uint32_t j = 0; r.namelists != nullptr && j < r.namelists[k].count; ++j) names.emplace_back(r.namelists[k].names[j]);
  }
  l["arrays"] = st->arraynames;
  // Random effects: the two lists, the main input's key fields and the
  // variable its subject field lies on.
  l["rfxlist"] = namesof(static_cast<const ZvSymList*>(o.rfxlist));
  l["rfxsymlist"] = namesof(static_cast<const ZvSymList*>(o.rfxsymlist));
  if (const auto* main = static_cast<const omb::OmbDataDesc*>(m->datadescs[omb::kDescMain]); main != nullptr) {
    for (int32_t k = 0; main->keys != nullptr && k < main->keys->count; ++k)
      l["keys"].emplace_back(main->keys->vars[k]->name, static_cast<size_t>(main->keys->vars[k]->namelen));
    auto* tree = main->vars;
    for (void* n = main->fieldoff >= 0 ? tree->first(&tree->rec) : nullptr; n != nullptr; n = tree->next(n)) {
      const auto* node = static_cast<const omb::OmbDataVarNode*>(n);
      if (node->var.offset == main->fieldoff)
        l["subjectfield"].emplace_back(node->var.name, static_cast<size_t>(node->var.namelen));
    }
  }
  // The statement nodes: per TEST, ESTIMATE and RESTRICT node its kind, test
  // kinds and option bytes, then its expressions' names and labels; per
  // BOUNDS relation "small <= large" or "small < large".
  for (const char* key : {"TEST", "ESTIMATE", "RESTRICT"}) {
    void* head = key[0] == 'T' ? r.testhead : key[0] == 'E' ? r.estimatehead : r.restricthead;
    std::vector<std::string>& out = l[key];
    for (auto* n = static_cast<const omb::OmbStmtNode*>(head); n != nullptr; n = n->next) {
      char word[64];
      std::snprintf(word, sizeof word, "kind %d tests 0x%02x options %d%d%d", n->kind, n->testkinds, n->outopts[0],
                    n->outopts[1], n->outopts[2]);
      out.emplace_back(word);
      for (uint32_t k = 0; k < n->exprs.count; ++k) {
        std::string e(n->exprs.items[k]->name, n->exprs.items[k]->namelen);
        if (n->exprs.items[k]->type == omb::kSymInequality) e += " (inequality)";
        if (n->labels != nullptr && n->labels[k][0] != 0) e += " '" + std::string(n->labels[k]) + "'";
        out.push_back(e);
      }
    }
  }
  std::vector<std::string>& bounds = l["BOUNDS"];
  for (auto* n = static_cast<const omb::OmbBoundsNode*>(r.boundshead); n != nullptr; n = n->next) {
    for (uint32_t k = 0; k < n->leftns.count; ++k)
      bounds.push_back(std::string(n->leftns.items[k]->name) + " <= " + n->rightns.items[k]->name);
    for (uint32_t k = 0; k < n->leftst.count; ++k)
      bounds.push_back(std::string(n->leftst.items[k]->name) + " < " + n->rightst.items[k]->name);
  }
}

// The first failed write of the tables to stdout (its errno), 0 while none
// failed: finishoutput reports it.  A channel may close on any thread.
std::atomic<int> g_stdouterror{0};

void notestdouterror() {
  int none = 0;
  g_stdouterror.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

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
  std::shared_ptr<const ombhost::CsvParse> parsemain(const RunPlan& plan, const std::string& path, std::string* why);
  bool checkdatanames(const RunPlan& plan, const MainInput& main);
  bool rangefile(const std::string& path, const RunPlan& plan, std::string* kept, MainInput* main);
  bool subjectstogether(const RunPlan& plan, const MainInput& main);
  bool onebygroup(const RunPlan& plan, const DataRef& ref, const std::string& path);
  int runone(const RunPlan& plan, const MainInput& main, RunTrace* rt);
  bool dealinputs(const RunPlan& plan, const MainInput& main, OmbModel* m, RunState* st, int64_t ntasks,
                  int64_t nctx, RunTrace* rt);
  bool filllists(const RunPlan& plan, OmbModel* m, RunState* st);
  bool fillstatements(const RunPlan& plan, OmbModel* m, RunState* st);
  void finish(OmbModel* m, RunState* st, RunTrace* rt, bool failed);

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
  std::set<std::string> namesreported_;  // "line:column" of problems already shown
  // Column types the program decides: 'c' for its character variables, 'n'
  // for the numeric variables it reads (upper-case names).
  std::map<std::string, char> progtypes_;
  std::map<std::string, int> progwidths_;  // character variable -> its length in bytes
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

// ---------------------------------------------------------------------------

namespace {

// The fields of one CSV line: commas outside double quotes separate them,
// quotes are dropped.
std::vector<std::string> csvfields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Writes the header and the rows of `path` whose RANGE variable lies in the
// range to a temporary file (removed with the session) named in *kept.
bool Session::rangefile(const std::string& path, const RunPlan& plan, std::string* kept, MainInput* main) {
  auto say = [&](const std::string& text) { problem(plan.rangevar.line, plan.rangevar.column, text); };
  std::ifstream in(path, std::ios::binary);
  std::string header;
  if (!in || !std::getline(in, header)) {
    std::fprintf(err_, "ombrix: %s: cannot be read\n", path.c_str());
    return false;
  }
  const std::vector<std::string> names = csvfields(header);
  size_t column = names.size();
  for (size_t j = 0; j < names.size(); ++j)
    if (upper(trimmed(names[j])) == plan.rangevar.name) column = j;
  if (column == names.size()) {
    say("the RANGE variable " + plan.rangevar.name + " is not a variable of " + path);
    return false;
  }
  main->rangename = trimmed(names[column]);
  char name[] = "/tmp/ombrixrangeXXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    std::fprintf(err_, "ombrix: no temporary file for the RANGE rows: %s\n", std::strerror(errno));
    return false;
  }
  close(fd);
  tempfiles_.emplace_back(name);
  tempslots_.push_back(ombhost::registertemporary(tempfiles_.back().c_str()));
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << header << '\n';
  std::string line;
  int64_t rows = 0;
  // The rows just before the first one in range feed the program's lags:
  // they are kept as its lead-in (the run's lead-in is the longest lag),
  // those of its own BY group only: a row of the group before would make a
  // group of lead-in alone.
  std::vector<size_t> bycolumns;
  for (const NameRef& n : plan.by)
    for (size_t j = 0; j < names.size(); ++j)
      if (upper(trimmed(names[j])) == n.name) bycolumns.push_back(j);
  auto bykey = [&](const std::vector<std::string>& f) {
    std::string key;
    for (size_t j : bycolumns) key += (j < f.size() ? trimmed(f[j]) : std::string()) + '\x1f';
    return key;
  };
  std::deque<std::pair<std::string, std::string>> before;  // (BY key, line)
  const size_t leadin = static_cast<size_t>(std::max<int64_t>(programlag_, 0));
  while (std::getline(in, line)) {
    if (trimmed(line).empty()) continue;
    const std::vector<std::string> f = csvfields(line);
    if (column >= f.size()) continue;
    const std::string v = trimmed(f[column]);
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    if (v.empty() || end == v.c_str() || *end != '\0' || !(x >= plan.rangefirst && x <= plan.rangelast)) {
      if (rows == 0 && leadin > 0) {
        before.emplace_back(bykey(f), line);
        if (before.size() > leadin) before.pop_front();
      }
      continue;
    }
    if (rows == 0) {
      const std::string key = bykey(f);
      size_t from = before.size();
      while (from > 0 && before[from - 1].first == key) --from;
      for (size_t k = from; k < before.size(); ++k) out << before[k].second << '\n';
    }
    out << line << '\n';
    if (rows == 0) main->rangefirst = x;
    main->rangelast = x;
    ++rows;
  }
  out.close();
  if (!out) {
    std::fprintf(err_, "ombrix: %s: cannot be written\n", name);
    return false;
  }
  if (rows == 0) {
    say("no row of " + path + " lies in the RANGE");
    return false;
  }
  *kept = name;
  return true;
}

// A subject is the run of rows that share their SUBJECT values (within a BY
// group): the rows of one subject must stand together, or the subject would
// be taken for two.
bool Session::subjectstogether(const RunPlan& plan, const MainInput& main) {
  std::ifstream in(main.path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return true;  // the reader reports an unreadable file
  const std::vector<std::string> header = csvfields(line);
  std::vector<size_t> columns;  // the BY columns, then the SUBJECT columns
  for (const std::vector<std::string>* names : {&main.by, &main.subject})
    for (const std::string& n : *names)
      for (size_t j = 0; j < header.size(); ++j)
        if (trimmed(header[j]) == n) columns.push_back(j);
  std::set<std::string> ended;
  std::string current;
  bool first = true;
  int64_t row = 1;
  while (std::getline(in, line)) {
    ++row;
    if (trimmed(line).empty()) continue;
    const std::vector<std::string> f = csvfields(line);
    std::string key;
    for (size_t j : columns) key += (j < f.size() ? trimmed(f[j]) : std::string()) + '\x1f';
    if (!first && key == current) continue;
    if (!first) ended.insert(current);
    if (ended.count(key) != 0) {
      std::string shown;
      for (size_t k = main.by.size(); k < columns.size(); ++k) {
        const size_t j = columns[k];
        shown += (shown.empty() ? "" : " ") + trimmed(header[j]) + "=" + (j < f.size() ? trimmed(f[j]) : "");
      }
      problem(plan.subject.front().line, plan.subject.front().column,
              "RANDOM: row " + std::to_string(row) + " of " + main.path + " comes back to the subject " + shown +
                  "; the rows of a subject must stand together");
      return false;
    }
    current = key;
    first = false;
  }
  return true;
}

// ESTDATA= (of a SOLVE) and SDATA= give one set of values for every BY group
// of the run: their reader takes the rows it uses one after the other, and
// the last one of each kind stands.  A data set whose rows it uses carry the
// run's BY variables with more than one group of values (the OUTEST= or
// OUTS= of a FIT by the same groups) would give every group the last
// group's values: it is refused, naming the groups it holds.
bool Session::onebygroup(const RunPlan& plan, const DataRef& ref, const std::string& path) {
  if (plan.by.empty()) return true;
  if (ref.role != DataRole::kSData && !(ref.role == DataRole::kEstData && plan.mode == 2)) return true;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return true;  // the reader reports an unreadable file
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  const std::vector<std::string> header = csvfields(line);
  std::vector<size_t> columns;
  for (const NameRef& n : plan.by)
    for (size_t j = 0; j < header.size(); ++j)
      if (upper(trimmed(header[j])) == n.name) columns.push_back(j);
  if (columns.size() != plan.by.size()) return true;  // not a data set of these groups
  // ESTDATA=: only the rows of the type TYPE= asks for are read.
  size_t typecol = header.size();
  for (size_t j = 0; j < header.size(); ++j)
    if (upper(trimmed(header[j])) == "_TYPE_") typecol = j;
  std::string wanted;
  if (ref.role == DataRole::kEstData) {
    const char* type = plan.run.estdatatype;
    wanted = upper(trimmed(std::string(type, strnlen(type, sizeof plan.run.estdatatype))));
  }
  std::set<std::string> groups;
  std::string first, second;
  while (std::getline(in, line)) {
    if (trimmed(line).empty()) continue;
    const std::vector<std::string> f = csvfields(line);
    if (!wanted.empty() && typecol < header.size()) {
      const std::string type = typecol < f.size() ? upper(trimmed(f[typecol])) : std::string();
      if (type.compare(0, wanted.size(), wanted) != 0) continue;
    }
    std::string key, shown;
    for (size_t j : columns) {
      const std::string v = j < f.size() ? trimmed(f[j]) : std::string();
      key += v + '\x1f';
      shown += (shown.empty() ? "" : " ") + trimmed(header[j]) + "=" + v;
    }
    if (!groups.insert(key).second) continue;
    if (groups.size() == 1) first = shown;
    if (groups.size() == 2) second = shown;
  }
  if (groups.size() < 2) return true;
  const std::string label = std::string(rolename(ref.role)) + "=" + (ref.quoted ? "'" + ref.name + "'" : ref.name);
  problem(ref.line, ref.column,
          label + ": " + path + " holds the rows of " + std::to_string(groups.size()) + " BY groups (" + first + ", " +
              second + (groups.size() > 2 ? ", ..." : "") +
              "); the run reads one set of its values for all of its groups: give it the rows of one group");
  return false;
}

// The main input of a run read and checked once, on the threads the run
// may use, keeping the cells of the run's BY variables; the parse of the same
// unchanged file another run holds is shared.  Null with *why on a fault.
std::shared_ptr<const ombhost::CsvParse> Session::parsemain(const RunPlan& plan, const std::string& path,
                                                           std::string* why) {
  ombhost::CsvOptions opt;
  opt.types = progtypes_;
  opt.readable = readable_;
  for (const NameRef& n : plan.by) opt.keep.push_back(n.name);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  opt.threads = plan.threadsgiven ? plan.run.workers
                                  : config_.threads > 0 ? config_.threads : static_cast<int32_t>(std::min(cores, 64u));
  std::string key;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    for (const std::string& k : opt.keep) key += "|" + k;
    if (auto it = parses_.find(key); it != parses_.end())
      if (auto shared = it->second.lock()) return shared;
  }
  auto parsed = ombhost::parsecsv(path, opt, why);
  if (parsed != nullptr && !key.empty()) parses_[key] = parsed;
  return parsed;
}

bool Session::prepareinputs(const RunPlan& plan, MainInput* main, bool outputs, bool inputs) {
  bool ok = true;
  // ---- outputs: each a file an output may replace, no two of the run the
  // same file (one of the two would be lost)
  std::map<std::string, std::string> written;  // file identity -> who writes it
  auto output = [&](const DataRef& ref, const std::string& label, const std::string& who) {
    std::string error;
    const std::string path = resolveoutput(ref, places_, &error);
    if (path.empty()) {
      std::fprintf(err_, "%s:%s\n", config_.program.c_str(), error.c_str());
      ok = false;
      return;
    }
    if (const std::string why = ombhost::outputtargetproblem(path); !why.empty()) {
      problem(ref.line, ref.column, label + ": " + path + " " + why);
      ok = false;
      return;
    }
    if (auto [at, fresh] = written.emplace(fileidentity(path), who); !fresh) {
      problem(ref.line, ref.column, label + " is written by " + at->second + " already");
      ok = false;
      return;
    }
    outputfiles_.push_back(path);
  };
  for (const DataRef& ref : plan.datasets)
    if (outputs && isoutput(ref.role)) {
      const std::string label = std::string(rolename(ref.role)) + "=" + (ref.quoted ? "'" + ref.name + "'" : ref.name);
      output(ref, label, std::string(rolename(ref.role)) + "=");
    }
  for (const StmtPlan& sp : plan.stmts) {
    if (!outputs || sp.out.name.empty()) continue;
    const char* who = sp.kind == 1 ? "TEST" : "ESTIMATE";
    output(sp.out, std::string(who) + ": OUT=" + sp.out.name, std::string("another ") + who + " statement");
  }
  for (const DataRef& ref : plan.datasets) {
    if (!inputs || isoutput(ref.role)) continue;
    std::string error;
    const std::string path = resolveinput(ref, places_, &error);
    if (path.empty()) {
      std::fprintf(err_, "%s:%s\n", config_.program.c_str(), error.c_str());
      ok = false;
      continue;
    }
    inputfiles_.push_back(path);
    if (!onebygroup(plan, ref, path)) {
      ok = false;
      continue;
    }
    if (ref.role != DataRole::kData) continue;
    // Read and check the whole file once; its names decide the types.
    std::string why;
    ombhost::CsvOptions opt;
    auto parsed = parsemain(plan, path, &why);
    auto ds = parsed == nullptr ? nullptr : ombhost::opencsv(parsed, opt, &why);
    if (ds == nullptr) {
      std::fprintf(err_, "ombrix: %s\n", why.c_str());
      ok = false;
      continue;
    }
    main->path = path;
    main->file = path;
    main->parsed = parsed;
    main->nobs = ds->nobs();
    if (main->nobs == 0) {
      // a header and no rows: nothing to estimate or solve, and no output
      // data set worth writing
      problem(ref.line, ref.column,
              std::string(rolename(ref.role)) + "=" + ref.name + ": " + path + " has a header row but no rows of data");
      ok = false;
      continue;
    }
    if (plan.mode == 1 && ds->hugerows() > 0 && !config_.quiet) {
      // The estimation counts an observation with a value this large as
      // missing (its cross-products would overflow): say which and why.
      for (const auto& cell : ds->hugecells())
        std::fprintf(err_, "NOTE: %s row %lld: the value %s of %s is 2.6e101 or more in magnitude, too large for the "
                     "estimation; the observation is not used.\n",
                     path.c_str(), static_cast<long long>(cell.row), cell.text.c_str(), cell.column.c_str());
      if (ds->hugerows() > static_cast<int64_t>(ds->hugecells().size()))
        std::fprintf(err_, "NOTE: %s: %lld more rows hold such values and are not used.\n", path.c_str(),
                     static_cast<long long>(ds->hugerows() - static_cast<int64_t>(ds->hugecells().size())));
    }
    if (!config_.quiet) {
      // A text longer than the program's length for its variable is cut to
      // that length when the program reads it: say so once per data set.
      for (const auto& [name, width] : ds->textwidths()) {
        const auto it = progwidths_.find(upper(name));
        if (it == progwidths_.end() || it->second <= 0 || width <= it->second) continue;
        std::fprintf(err_, "NOTE: %s: the text of %s is up to %d characters long; the program's length of %s is %d: "
                     "longer values are cut to their first %d characters.\n",
                     path.c_str(), name.c_str(), static_cast<int>(width), it->first.c_str(), it->second, it->second);
      }
    }
    if (!plan.rangevar.name.empty()) {
      // RANGE: the rows in range, as a data file of their own.
      std::string kept;
      if (!rangefile(path, plan, &kept, main)) {
        ok = false;
        continue;
      }
      parsed = parsemain(plan, kept, &why);
      ds = parsed == nullptr ? nullptr : ombhost::opencsv(parsed, opt, &why);
      if (ds == nullptr) {
        std::fprintf(err_, "ombrix: %s\n", why.c_str());
        ok = false;
        continue;
      }
      main->parsed = parsed;
      main->path = kept;
      main->nobs = ds->nobs();
    }
    // the variables in header order: by their offsets in the record
    std::vector<std::pair<int32_t, std::string>> byoffset;
    auto* tree = ds->desc()->vars;
    for (void* n = tree->first(&tree->rec); n != nullptr; n = tree->next(n)) {
      const auto* node = static_cast<const omb::OmbDataVarNode*>(n);
      byoffset.emplace_back(node->var.offset,
                            std::string(node->var.name, static_cast<size_t>(node->var.namelen)));
    }
    std::sort(byoffset.begin(), byoffset.end());
    main->header.clear();
    for (auto& [off, name] : byoffset) main->header.push_back(name);
    auto headername = [&](const NameRef& n, const char* what, std::vector<std::string>* out) {
      for (const std::string& h : main->header) {
        if (upper(h) == n.name) {
          out->push_back(h);
          return;
        }
      }
      problem(n.line, n.column, std::string("the ") + what + " variable " + n.name + " is not a variable of " + path);
      ok = false;
    };
    for (const NameRef& n : plan.by) headername(n, "BY", &main->by);
    for (const NameRef& n : plan.id) headername(n, "ID", &main->id);
    for (const NameRef& n : plan.subject) headername(n, "SUBJECT", &main->subject);
    if (ok && !main->subject.empty() && !subjectstogether(plan, *main)) ok = false;
    // Dependent variables are bound both as themselves and as ACTUAL.name.
    for (const std::vector<NameRef>* list : {&plan.items, &plan.endogenous}) {
      for (const NameRef& n : *list)
        for (const std::string& h : main->header)
          if (upper(h) == n.name) main->flags[h] = omb::kVarActual;
    }
    if (plan.mode == 2 && plan.items.empty())
      for (const std::string& v : equationvars_)
        for (const std::string& h : main->header)
          if (upper(h) == v) main->flags[h] = omb::kVarActual;
    // ID variables name the rows of the output data sets; a SUBJECT variable
    // among them still starts a new run of rows when it changes.
    for (const std::string& h : main->id)
      if (std::find(main->subject.begin(), main->subject.end(), h) == main->subject.end())
        main->flags[h] |= omb::kVarIdent;
    main->ngroups = ds->ngroups();
    main->groupsizes.assign(1, main->nobs);
    if (!main->by.empty()) {
      ombhost::CsvOptions byopt;
      byopt.by = main->by;
      byopt.keys = keyfields(*main);
      main->groupsizes.clear();
      byopt.partof = [main](int64_t, int64_t group) -> int32_t {
        if (group >= 0) {
          if (static_cast<size_t>(group) >= main->groupsizes.size()) main->groupsizes.resize(static_cast<size_t>(group) + 1);
          main->groupsizes[static_cast<size_t>(group)] += 1;
        }
        return 0;
      };
      // The groups of the rows the run reads: with RANGE, those of the rows
      // in range (and their lead-in), not those of the whole file.
      auto grouped = ombhost::opencsv(parsed, byopt, &why);
      if (grouped == nullptr) {
        std::fprintf(err_, "ombrix: %s\n", why.c_str());
        ok = false;
        continue;
      }
      main->ngroups = grouped->ngroups();
    }
  }
  return ok;
}

// Once the data set's variables are known, before anything runs: a
// parameter must not have the name of a variable of the data (the data
// would overwrite its value at every observation, in a SOLVE as in a FIT),
// and every variable the program reads without assigning it must be one of
// the data's or be declared by a statement.  That second test is for
// estimation runs only: a SOLVE may make the variables it solves for.
bool Session::checkdatanames(const RunPlan& plan, const MainInput& main) {
  if (main.header.empty()) return true;
  std::set<std::string> columns;
  for (const std::string& h : main.header) columns.insert(upper(h));
  bool ok = true;
  auto report = [&](int line, int column, const std::string& text) {
    ok = false;
    if (namesreported_.insert(std::to_string(line) + ":" + std::to_string(column)).second) problem(line, column, text);
  };
  for (const NameRef& n : plan.parms)
    if (columns.count(n.name) != 0)
      report(n.line, n.column,
             "the parameter " + n.name + " has the name of a variable of " + main.file +
                 ": the data would replace its value; rename the one or the other");
  // A name with a dot is a prefixed name (RESID.Y, EQ.Y, ...) in the
  // program, never a variable of the data: a column named so that the
  // program names is refused; one it never names is not read.
  for (const std::string& h : main.header) {
    const auto at = names_.find(upper(h));
    if (h.find('.') == std::string::npos || at == names_.end()) continue;
    const auto [line, column] = at->second;
    std::string renamed = h;
    std::replace(renamed.begin(), renamed.end(), '.', '_');
    report(line, column,
           "the program reads " + upper(h) + " as a prefixed name, as it reads every name with a dot, not as the "
               "variable " + h + " of " + main.file + ": rename the column without the dot, such as " + renamed +
               ", and use that name in the program");
  }
  if (plan.mode != 1) return ok;
  // BOUNDS of a FIT hold its parameters; HETERO tests against variables of
  // the program or of the data.
  std::set<std::string> parms;
  for (const NameRef& n : plan.parms) parms.insert(n.name);
  for (const BoundsPlan& bp : plan.bounds)
    for (const BoundPlan& b : bp.bounds)
      for (const BoundSide* side : {&b.small, &b.large})
        if (!side->name.name.empty() && columns.count(side->name.name) != 0 && parms.count(side->name.name) == 0)
          report(side->name.line, side->name.column,
                 "BOUNDS: " + side->name.name + " is a variable of " + main.file +
                     ", not a parameter: BOUNDS limits the parameters a FIT estimates, not the data");
  for (const HeteroPlan& h : plan.hetero)
    for (const NameRef& n : h.vars)
      if (columns.count(n.name) == 0 && symbols_.count(n.name) == 0)
        report(n.line, n.column,
               "HETERO: the variable " + n.name + " is neither a symbol of the model program nor a variable of " +
                   main.file);
  std::set<std::string> declared;
  for (const std::vector<NameRef>* list :
       {&plan.parms, &plan.endogenous, &plan.exogenous, &plan.control, &plan.vars, &plan.instruments, &plan.exclude,
        &plan.randomeffects, &plan.randomcov, &plan.errormodel})
    for (const NameRef& n : *list) declared.insert(n.name);
  for (const kelpix::FreeName& f : freenames_)
    if (columns.count(f.name) == 0 && declared.count(f.name) == 0)
      report(f.line, f.column,
             f.name + " is not a variable of " + main.file +
                 ", not a parameter, and the program assigns it no value (misspelt, or missing from PARMS?)");
  return ok;
}

bool Session::dealinputs(const RunPlan& plan, const MainInput& main, OmbModel* m, RunState* st, int64_t ntasks,
                         int64_t nctx, RunTrace* rt) {
  // ---- main input: one part per task, observations dealt by slot 15
  const auto maptask = slot<int64_t (*)(const OmbModel*, int32_t, int64_t, int64_t, int64_t, int64_t)>(m, kSlotMapTask);
  const int32_t scheme1 = static_cast<int32_t>(m->layout->scheme1);
  // Scheme 3 deals a group's observations over the sub-tasks of its block by
  // the position that it is given: the position of a row is the share of its
  // group's run of blocks (kObsBlockRows rows each, counted over the input's
  // rows) that it falls in, so every sub-task gets whole blocks, in order.
  int64_t parts = 1;
  if (plan.mode == 1 && scheme1 == 3) {
    int32_t count = 0, stride = 0;
    slot<void (*)(const OmbModel*, int32_t, int32_t*, int32_t*)>(m, kSlotSchemeSize)(m, scheme1, &count, &stride);
    parts = std::max<int64_t>(1, int64_t{count} / std::max<int64_t>(1, int64_t{stride} * std::max<int64_t>(1, nctx)));
  }
  ombhost::CsvOptions opt;
  opt.types = progtypes_;
  opt.by = main.by;
  opt.keys = keyfields(main);
  opt.flags = main.flags;
  opt.nparts = static_cast<int32_t>(std::max<int64_t>(1, ntasks));
  opt.leadrows = plan.mode == 1 && ntasks > 1 ? leadrows_ : 0;
  // A subject of a random-effects fit is a run of equal keys: its rows stay
  // in one task, which integrates the subject's likelihood whole.
  opt.keepkeyruns = plan.mode == 1 && !plan.randomeffects.empty();
  int64_t currentgroup = -1, firstrow = 0, firstblock = 0, nblocks = 1, groupsize = 1;
  bool mapped = true;
  opt.partof = [&](int64_t row, int64_t group) -> int32_t {
    if (group != currentgroup) {
      currentgroup = group;
      firstrow = row;
      const int64_t size = group >= 0 && static_cast<size_t>(group) < main.groupsizes.size()
                               ? main.groupsizes[static_cast<size_t>(group)]
                               : 1;
      groupsize = std::max<int64_t>(size, 1);
      firstblock = row / omb::kObsBlockRows;
      nblocks = (row + groupsize - 1) / omb::kObsBlockRows - firstblock + 1;
    }
    const int64_t within = row - firstrow;
    // With lead-in rows, the blocks up to the one of the group's row past
    // the longest lag go with that block: the group's first run holds its
    // own lead-in and the first observation after it, and every later run
    // has the rows before it to take.
    const int64_t placed = opt.leadrows > 0 ? std::max(row, firstrow + std::min(opt.leadrows, groupsize - 1)) : row;
    const int64_t position = parts > 1 ? (placed / omb::kObsBlockRows - firstblock) * parts / nblocks : within;
    const int64_t task = maptask(m, scheme1, group, 0, within, std::min(position, parts > 1 ? parts - 1 : position));
    if (task < 0 || task >= ntasks) mapped = false;
    return static_cast<int32_t>(task);
  };
  std::string why;
  // The file as prepareinputs parsed it: not read again.
  auto ds = main.parsed != nullptr ? ombhost::opencsv(main.parsed, opt, &why) : ombhost::opencsv(main.path, opt, &why);
  runcall(rt, "slot 15 ombmaptask");
  if (ds == nullptr) {
    std::fprintf(err_, "ombrix: %s%s\n", why.c_str(), mapped ? "" : " (the task layout dealt it to no task)");
    return false;
  }
  // Each BY group's tables under a line of its BY values; JSON and CSV give
  // the values with every table of the group.
  runinfo_.byvars = main.by;
  runinfo_.bynumeric = ds->bynumeric();
  runinfo_.byvalues = ds->groupvalues();
  if (main.by.empty()) runinfo_.byvalues.clear();
  ombhost::tablessetrun(runinfo_);
  if (std::vector<std::string> labels = ds->grouplabels(); labels.empty()) {
    ombhost::tablessetgroupheadings(nullptr);
  } else {
    ombhost::tablessetgroupheadings([labels = std::move(labels)](int64_t g) {
      return g >= 0 && g < static_cast<int64_t>(labels.size()) ? labels[static_cast<size_t>(g)] : std::string();
    });
  }
  st->descs[omb::kDescMain] = ds->desc();
  // Random effects: the subject field of each record is the first SUBJECT
  // variable's 8 bytes (its value, or the first 8 bytes from its text on;
  // every record ends with its 8-byte observation number, so they lie
  // inside it).  The subjects themselves are told apart by the key fields.
  if (!main.subject.empty()) {
    auto* tree = ds->desc()->vars;
    for (void* n = tree->first(&tree->rec); n != nullptr; n = tree->next(n)) {
      const auto* node = static_cast<const omb::OmbDataVarNode*>(n);
      if (std::string(node->var.name, static_cast<size_t>(node->var.namelen)) == main.subject.front())
        ds->desc()->fieldoff = node->var.offset;
    }
  } else if (plan.mode == 1 && plan.method.residgraphics != 0) {
    // Residual plots: the second field is the record's own observation
    // number, which every row of the plot data then carries, so that the
    // rows of all sub-tasks come back in the data's order.
    ds->desc()->fieldoff = ds->desc()->obsoff;
  }
  // The library binds program symbols to the variables through the
  // description's column list, which it builds itself from the variable set.
  using ColList = void (*)(OmbModel*, omb::OmbDataDesc*);
  slot<ColList>(m, kSlotColList)(m, ds->desc());
  runcall(rt, "slot 7 ombcollist");
  if (rt != nullptr) {
    for (int32_t k = 0; k < ds->desc()->nparts; ++k) rt->partobs.push_back(ombhost::partcount(ds->desc()->cursors[k].part));
  }
  st->inputs.push_back(std::move(ds));

  // ---- further inputs (one part) and outputs (writer entries per part)
  for (const DataRef& ref : plan.datasets) {
    if (ref.role == DataRole::kData) continue;
    std::string error;
    if (!isoutput(ref.role)) {
      const std::string path = resolveinput(ref, places_, &error);
      // An all-blank _NAME_ or _TYPE_ column holds blank names, not missing numbers.
      ombhost::CsvOptions one;
      one.types = {{"_NAME_", 'c'}, {"_TYPE_", 'c'}};
      // The moment labels of VDATA= are names, the intercept's among them
      // written "1": a label column whose first cell is that one is text too.
      if (ref.role == DataRole::kVData)
        for (const char* label : {"EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL"}) one.types.emplace(label, 'c');
      auto in = path.empty() ? nullptr : ombhost::opencsv(path, one, &why);
      if (in == nullptr) {
        std::fprintf(err_, "ombrix: %s\n", path.empty() ? error.c_str() : why.c_str());
        return false;
      }
      st->descs[descentry(ref.role)] = in->desc();
      slot<ColList>(m, kSlotColList)(m, in->desc());
      st->inputs.push_back(std::move(in));
      continue;
    }
    const std::string path = resolveoutput(ref, places_, &error);
    if (path.empty()) {
      std::fprintf(err_, "%s:%s\n", config_.program.c_str(), error.c_str());
      return false;
    }
    auto out = std::make_unique<OutputDesc>();
    const int64_t parts = ref.role == DataRole::kOut ? ntasks : ref.role == DataRole::kOutParms ? 1 : nctx;
    out->entries.resize(static_cast<size_t>(std::max<int64_t>(1, parts)));
    for (omb::OmbObsCursor& e : out->entries) e.desc = &out->desc;
    out->name = path;
    out->desc.nparts = static_cast<int32_t>(out->entries.size());
    out->desc.cursors = out->entries.data();
    out->desc.name = out->name.c_str();
    st->descs[descentry(ref.role)] = &out->desc;
    st->service.addoutput(&out->desc, path);
    st->outputs.push_back(std::move(out));
  }
  (void)nctx;
  return true;
}

// The name-bearing lists, resolved against the compiled program.
bool Session::filllists(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto resolve = [&](const std::vector<NameRef>& names, const char* what) {
    std::vector<ZvSymbol*> out;
    for (const NameRef& n : names) {
      ZvSymbol* s = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
      if (s == nullptr) {
        problem(n.line, n.column, std::string(what) + " " + n.name + " is not a symbol of the model program");
        ok = false;
      } else {
        out.push_back(s);
      }
    }
    return out;
  };
  if (plan.mode == 1) {
    std::vector<ZvSymbol*> eqs;
    for (const NameRef& n : plan.items) {
      if (ZvSymbol* s = equationsymbol(program, n.name); s != nullptr) {
        eqs.push_back(s);
      } else {
        problem(n.line, n.column, "the equation " + n.name + " is not an equation of the model program");
        ok = false;
      }
    }
    st->eqlist.fill(eqs);
  } else {
    st->solvevars = resolve(plan.items, "the variable");
    // A state of a differential equation named for solving is a model
    // variable: its equation is the differential one, which the integration
    // solves.
    if (plan.mode == 2)
      for (ZvSymbol* s : st->solvevars) {
        const std::string dert = "DERT." + std::string(s->name, s->namelen);
        if (program->kindget(s, 0, 0) == 0 && program->find(program, dert.data(), static_cast<int64_t>(dert.size()), 0) != nullptr)
          program->kindset(s, 10, 0);
      }
  }
  st->parmlist.fill(resolve(plan.parms, "the parameter"));
  st->modelvars.fill(resolve(plan.vars, "the variable"));
  if (plan.mode == 2) {
    // The data of a solved variable are its actual values: starting values,
    // and the values FORECAST keeps.  A variable of an equation in general
    // form gets the ACTUAL. symbol they are read into.
    std::vector<std::string> solved = equationvars_;
    if (!plan.items.empty()) {
      solved.clear();
      for (const NameRef& n : plan.items) solved.push_back(n.name);
    }
    for (const std::string& v : solved) {
      bool column = false;
      for (const std::string& h : st->inputnames) column = column || upper(h) == v;
      const std::string actual = "ACTUAL." + v;
      if (column && findname(program, actual) == nullptr)
        program->create(program, actual.data(), static_cast<int64_t>(actual.size()), omb::kSymVariable,
                        omb::kSymNumeric);
    }
  }
  if (plan.mode == 2 && plan.vars.empty()) {
    // A solve without a VAR statement: the model's variables are those an
    // equation defines or a statement declares endogenous or exogenous.
    std::vector<ZvSymbol*> vars;
    for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s))
      if (s->cls == omb::kSymVariable && (program->kindget(s, 0, 0) == 10 || program->roleget(s, 0, 0) != 0))
        vars.push_back(s);
    st->modelvars.fill(vars);
  }
  st->exoglist.fill(resolve(plan.exogenous, "the exogenous variable"));
  st->control.fill(resolve(plan.control, "the control variable"));
  // Fields held in the records themselves, not behind a list pointer, go
  // into the model's copies too (the copies were made at model creation).
  // The WEIGHT and TIME= variables may be data-set variables the program
  // never mentions: those get a numeric variable symbol of their own.
  auto datavariable = [&](const NameRef& n, const char* what) -> ZvSymbol* {
    if (n.name.empty()) return nullptr;
    ZvSymbol* s = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
    if (s != nullptr) return s;
    for (const std::string& h : st->inputnames) {
      if (upper(h) == n.name) {
        s = program->create(program, n.name.data(), static_cast<int64_t>(n.name.size()), omb::kSymVariable,
                            omb::kSymNumeric);
        if (s != nullptr) return s;
      }
    }
    problem(n.line, n.column, std::string(what) + " " + n.name + " is neither a symbol of the model program nor a variable of the data set");
    ok = false;
    return nullptr;
  };
  // Instruments, too, may be data-set variables the program never mentions.
  auto datavariables = [&](const std::vector<NameRef>& names, const char* what) {
    std::vector<ZvSymbol*> out;
    for (const NameRef& n : names)
      if (ZvSymbol* s = datavariable(n, what); s != nullptr) out.push_back(s);
    return out;
  };
  st->instruments.fill(datavariables(plan.instruments, "the instrument"));
  st->exclude.fill(datavariables(plan.exclude, "the excluded instrument"));
  // Per-equation lists: a chain of statements, each with its own list.
  omb::OmbEqInstStmt* eqchain = nullptr;
  for (auto it = plan.eqinst.rbegin(); it != plan.eqinst.rend(); ++it) {
    ZvSymbol* eq = equationsymbol(program, it->equation.name);
    if (eq == nullptr) {
      problem(it->equation.line, it->equation.column,
              "INSTRUMENTS: the equation " + it->equation.name + " is not a symbol of the model program");
      ok = false;
      continue;
    }
    st->eqinstlists.push_back(std::make_unique<SymList>());
    st->eqinstlists.back()->fill(datavariables(it->instruments, "the instrument"));
    st->eqinststmts.emplace_back(new omb::OmbEqInstStmt{});
    omb::OmbEqInstStmt* node = st->eqinststmts.back().get();
    *node = omb::OmbEqInstStmt{};
    node->eqvar = eq;
    // The statement owns its list from here: the program may grow it.
    node->list = st->eqinstlists.back()->list;
    st->eqinstlists.back()->list = ZvSymList{};
    node->next = eqchain;
    eqchain = node;
  }
  records_.run.eqinstchain = eqchain;
  m->runopts->eqinstchain = eqchain;
  // EQGROUP and VARGROUP: chains of named groups, in program order.
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<GroupPlan>& groups = kind == 0 ? plan.eqgroups : plan.vargroups;
    omb::OmbNameGroup* head = nullptr;
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      std::vector<ZvSymbol*> members;
      for (const NameRef& n : g->members) {
        ZvSymbol* sym = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
        if (sym == nullptr) {
          problem(n.line, n.column, std::string(kind == 0 ? "EQGROUP" : "VARGROUP") + ": " + n.name +
                                        " is not a symbol of the model program");
          ok = false;
          continue;
        }
        members.push_back(sym);
      }
      st->groups.push_back(std::make_unique<omb::OmbNameGroup>());
      omb::OmbNameGroup* node = st->groups.back().get();
      *node = omb::OmbNameGroup{};
      std::memcpy(node->name, g->name.name.data(), std::min<size_t>(g->name.name.size(), omb::kNameGroupBytes - 1));
      st->symarrays.push_back(std::make_unique<std::vector<ZvSymbol*>>(std::move(members)));
      std::vector<ZvSymbol*>& v = *st->symarrays.back();
      node->members = ZvSymList{static_cast<uint32_t>(v.size()), 0, v.empty() ? nullptr : v.data(), v.size()};
      node->next = head;
      head = node;
    }
    (kind == 0 ? records_.run.eqgroups : records_.run.vargroups) = head;
    (kind == 0 ? m->runopts->eqgroups : m->runopts->vargroups) = head;
  }
  // HETERO: a chain of requests in program order, each with its own list.
  if (plan.mode == 1) {
    omb::OmbHeteroReq* heterochain = nullptr;
    for (auto it = plan.hetero.rbegin(); it != plan.hetero.rend(); ++it) {
      SymList vars;
      vars.fill(datavariables(it->vars, "HETERO: the variable"));
      st->heteroreqs.emplace_back(new omb::OmbHeteroReq{});
      omb::OmbHeteroReq* node = st->heteroreqs.back().get();
      node->kind = static_cast<uint8_t>(it->kind);
      node->vars = vars.list;
      vars.list = ZvSymList{};
      node->next = heterochain;
      heterochain = node;
    }
    records_.run.heterolist = heterochain;
    m->runopts->heterolist = heterochain;
  }
  // OUTVARS: the run's second symbol list, written to OUT= beside the rest.
  st->outvars.fill(datavariables(plan.outvars, "the OUTVARS variable"));
  records_.run.modelsyms = plan.outvars.empty() ? nullptr : &st->outvars.list;
  m->runopts->modelsyms = records_.run.modelsyms;
  ZvSymbol* weight = datavariable(plan.weight, "the WEIGHT variable");
  ZvSymbol* time = datavariable(plan.time, "the TIME= variable");
  records_.method.weightsym = weight;
  m->methodopts->weightsym = weight;
  records_.run.timesym = time;
  m->runopts->timesym = time;
  if (plan.mode == 2) {
    const int32_t n = static_cast<int32_t>(st->solvevars.size());
    ZvSymbol** items = st->solvevars.empty() ? nullptr : st->solvevars.data();
    st->mixprobs = plan.mixprobs;
    st->mixvars = plan.mixvars;
    for (omb::OmbSolveOptions* s : {&records_.solve, m->solveopts}) {
      std::memcpy(s->solvevars, &n, sizeof n);
      std::memcpy(s->solvevars + 8, &items, sizeof items);
      s->mixcount = static_cast<int32_t>(st->mixprobs.size());
      s->mixprobs = st->mixprobs.empty() ? nullptr : st->mixprobs.data();
      s->mixvars = st->mixvars.empty() ? nullptr : st->mixvars.data();
    }
  }

  // ERRORMODEL in a solve: the statements, chained, with their equations'
  // names and their parameters' symbols.
  if (plan.mode == 2 && !plan.errorstmts.empty()) {
    const size_t n = plan.errorstmts.size();
    st->errstmts.assign(n, omb::OmbErrStmt{});
    st->errnames.assign(n, {});
    st->errnameptrs.assign(n, {});
    st->errparms.assign(n, {});
    st->errdists.assign(n, {});
    bool resolved = true;
    for (size_t i = 0; i < n; ++i) {
      const ErrorModelPlan& e = plan.errorstmts[i];
      for (const NameRef& q : e.equations) st->errnames[i].push_back(q.name);
      for (const std::string& q : st->errnames[i]) st->errnameptrs[i].push_back(q.c_str());
      st->errparms[i] = resolve(e.parms, "the ERRORMODEL parameter");
      resolved = resolved && st->errparms[i].size() == e.parms.size();
      st->errdists[i] = e.dist;
      omb::OmbErrStmt& r = st->errstmts[i];
      r.next = i + 1 < n ? &st->errstmts[i + 1] : nullptr;
      r.neqs = static_cast<int32_t>(e.equations.size());
      r.nparms = static_cast<int32_t>(e.parms.size());
      r.eqnames = st->errnameptrs[i].data();
      r.parms = st->errparms[i].data();
      r.code = e.code;
      r.notails = e.tails ? 0 : 1;
      r.tailpercent = e.percent;
      r.taildf = e.df;
      r.line = e.line;
      r.column = e.column;
      r.name = st->errdists[i].c_str();
    }
    if (resolved) {
      records_.run.errormodelstmts = st->errstmts.data();
      m->runopts->errormodelstmts = st->errstmts.data();
    }
  }

  if ((plan.mode == 1 || !plan.bounds.empty() || !plan.stmts.empty()) && !fillstatements(plan, m, st)) ok = false;

  // RANDOM: the random effects, and the effects followed by the parameters
  // of their covariance.
  if (plan.mode == 1 && !plan.randomeffects.empty()) {
    const std::vector<ZvSymbol*> effects = resolve(plan.randomeffects, "RANDOM: the random effect");
    std::vector<ZvSymbol*> all = effects;
    for (ZvSymbol* c : resolve(plan.randomcov, "RANDOM: the covariance parameter")) all.push_back(c);
    st->rfxlist.fill(effects);
    st->rfxsymlist.fill(all);
  }
  // A SOLVE has no subjects to integrate the random effects over: it takes
  // them at their mean, 0, as a FIT's statistics and OUT= residuals do.  An
  // effect the data or the program give values to keeps them.
  if (plan.mode == 2 && !plan.solverandom.empty()) {
    std::string zeroed;
    for (const NameRef& n : plan.solverandom) {
      ZvSymbol* u = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
      bool column = false;
      for (const std::string& h : st->inputnames) column = column || upper(h) == n.name;
      if (u == nullptr || column || (u->flags[0] & omb::kFlag25Assigned) != 0) continue;
      double zero = 0.0;
      program->setvalue(program, u, &zero, 0);
      zeroed += (zeroed.empty() ? "" : " ") + n.name;
    }
    if (!zeroed.empty() && !config_.quiet)
      std::fprintf(err_, "NOTE: The SOLVE takes the random effects of RANDOM (%s) at their mean, 0.\n", zeroed.c_str());
  }

  // A program that assigns a variable named "like..." gives its own
  // objective (a general likelihood): the likelihood record of kind 4.
  if (plan.mode == 1 && !plan.errormodel.empty()) {
    const std::vector<ZvSymbol*> syms = resolve(plan.errormodel, "the ERRORMODEL symbol");
    if (syms.size() == plan.errormodel.size()) {
      st->likelist.fill(syms);
      const int32_t kind = 1;
      std::memcpy(st->likerecord.data() + 16, &kind, sizeof kind);
      std::memcpy(st->likerecord.data() + 24, &st->likelist.list, sizeof(ZvSymList));
      records_.run.likerecin = st->likerecord.data();
      m->runopts->likerecin = st->likerecord.data();
    }
  } else if (plan.mode == 1) {
    bool assigned = false;
    for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s)) {
      const std::string name(s->name, s->namelen);
      if (s->cls == omb::kSymVariable && (s->flags[0] & omb::kFlag25Assigned) != 0 && upper(name).rfind("LIKE", 0) == 0)
        assigned = true;
    }
    if (assigned) {
      const int32_t kind = 4;
      std::memcpy(st->likerecord.data() + 16, &kind, sizeof kind);
      records_.run.likerecin = st->likerecord.data();
      m->runopts->likerecin = st->likerecord.data();
    }
  }

  // ---- the five name lists: input variables, ENDOGENOUS, EXOGENOUS, PARMS, CONTROL
  const std::vector<NameRef>* lists[5] = {nullptr, &plan.endogenous, &plan.exogenous, &plan.parms, &plan.control};
  for (int k = 0; k < 5; ++k) {
    st->namestore[k].clear();
    if (k == 0) {
      st->namestore[k] = st->inputnames;
    } else {
      for (const NameRef& n : *lists[k]) st->namestore[k].push_back(n.name);
    }
    st->namelists[k].clear();
    for (std::string& s : st->namestore[k]) st->namelists[k].push_back(s.data());
    records_.namelists[k].count = static_cast<uint32_t>(st->namelists[k].size());
    records_.namelists[k].names = st->namelists[k].empty() ? nullptr : st->namelists[k].data();
  }
  // ---- the program's arrays (second list of the symbol marks)
  for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s)) {
    if (s->cls == omb::kSymArray || s->arraykind == 'a') st->arraynames.emplace_back(s->name, s->namelen);
  }
  for (std::string& s : st->arraynames) st->arraynameptrs.push_back(s.data());
  for (std::string& s : st->inputnames) st->inputnameptrs.push_back(s.data());
  return ok;
}

// The statement nodes of TEST, ESTIMATE, RESTRICT and BOUNDS: one program
// symbol per expression (made by the compiler), labels, and the bounds'
// symbols, chained on the run options' statement lists (the model's copy
// and the front end's record alike).
bool Session::fillstatements(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto symlist = [&](std::vector<ZvSymbol*> syms) {
    st->symarrays.push_back(std::make_unique<std::vector<ZvSymbol*>>(std::move(syms)));
    std::vector<ZvSymbol*>& v = *st->symarrays.back();
    return ZvSymList{static_cast<uint32_t>(v.size()), 0, v.empty() ? nullptr : v.data(), v.size()};
  };
  omb::OmbStmtNode* tails[5] = {};
  void** heads[5] = {};
  heads[1] = &m->runopts->testhead;
  heads[3] = &m->runopts->restricthead;
  heads[4] = &m->runopts->estimatehead;
  for (void** h : heads)
    if (h != nullptr) *h = nullptr;
  const char* prefixes[5] = {"", "_TEST", "", "_RESTRICT", "_EST"};
  for (const StmtPlan& sp : plan.stmts) {
    auto node = std::make_unique<omb::OmbStmtNode>();
    *node = omb::OmbStmtNode{};
    node->kind = sp.kind;
    node->line = sp.line;
    node->column = sp.column;
    node->testkinds = sp.testkinds;
    std::memcpy(node->outopts, sp.outopts, sizeof node->outopts);
    std::vector<ZvSymbol*> exprs;
    st->labelarrays.push_back(std::make_unique<std::vector<std::array<char, omb::kFstLabelBytes>>>(sp.exprs.size()));
    auto& labels = *st->labelarrays.back();
    for (size_t k = 0; k < sp.exprs.size(); ++k) {
      const kelpix::ProcItem& item = sp.exprs[k];
      ZvSymbol* sym = kelpix::kelpixstatementexpr(program, item, prefixes[sp.kind]);
      if (sym == nullptr) {
        problem(item.line, item.column, "the expression could not be compiled");
        ok = false;
        continue;
      }
      exprs.push_back(sym);
      labels[k].fill(0);
      std::memcpy(labels[k].data(), item.label.data(), std::min<size_t>(item.label.size(), omb::kFstLabelBytes - 1));
    }
    node->exprs = symlist(std::move(exprs));
    node->labels = labels.empty() ? nullptr : reinterpret_cast<char(*)[omb::kFstLabelBytes]>(labels.data()->data());
    node->count = static_cast<int32_t>(node->exprs.count);
    // OUT=: a data set of its own, one writer entry per thread context.
    if (!sp.out.name.empty() && sp.kind != omb::kFstStmtRestrict) {
      std::string error;
      const std::string path = resolveoutput(sp.out, places_, &error);
      if (path.empty()) {
        std::fprintf(err_, "%s:%s\n", config_.program.c_str(), error.c_str());
        ok = false;
      } else {
        using Query = int64_t (*)(OmbModel*);
        const int64_t nctx = slot<Query>(m, kSlotNCtx)(m);
        auto out = std::make_unique<OutputDesc>();
        out->entries.resize(static_cast<size_t>(std::max<int64_t>(1, nctx)));
        for (omb::OmbObsCursor& e : out->entries) e.desc = &out->desc;
        out->name = path;
        out->desc.nparts = static_cast<int32_t>(out->entries.size());
        out->desc.cursors = out->entries.data();
        out->desc.name = out->name.c_str();
        st->service.addoutput(&out->desc, path);
        node->outdesc = &out->desc;
        st->outputs.push_back(std::move(out));
      }
    }
    omb::OmbStmtNode* raw = node.get();
    st->stmtnodes.push_back(std::move(node));
    if (tails[sp.kind] == nullptr) *heads[sp.kind] = raw;
    else tails[sp.kind]->next = raw;
    tails[sp.kind] = raw;
  }
  m->runopts->testtail = tails[1];
  m->runopts->estimatetail = tails[4];

  // ---- BOUNDS: one node per statement, its relations split into the
  // non-strict (small <= large) and the strict (small < large) pairs of
  // symbol lists, the smaller side first.  A number stands as the program's
  // literal of that value.  The optimizer makes its bound records from them
  // (a strict bound keeps the method options' margin).
  m->runopts->boundshead = nullptr;
  omb::OmbBoundsNode* boundstail = nullptr;
  for (const BoundsPlan& bp : plan.bounds) {
    std::vector<ZvSymbol*> sides[4];  // left/right non-strict, left/right strict
    for (const BoundPlan& b : bp.bounds) {
      ZvSymbol* pair[2] = {};
      bool found = true;
      for (int k = 0; k < 2 && found; ++k) {
        const BoundSide& sd = k == 0 ? b.small : b.large;
        if (sd.name.name.empty()) {
          pair[k] = program->constant(program, sd.text.data(), static_cast<int64_t>(sd.text.size()), sd.value);
          if (pair[k] == nullptr) {
            problem(bp.line, bp.column, "the bound " + sd.text + " could not be made a program constant");
            found = false;
          }
        } else {
          pair[k] = program->find(program, sd.name.name.data(), static_cast<int64_t>(sd.name.name.size()), 0);
          if (pair[k] == nullptr) {
            problem(sd.name.line, sd.name.column, "the bounded name " + sd.name.name + " is not a symbol of the model program");
            found = false;
          }
        }
      }
      if (!found) {
        ok = false;
        continue;
      }
      const int at = b.strict ? 2 : 0;
      sides[at].push_back(pair[0]);
      sides[at + 1].push_back(pair[1]);
    }
    const size_t count = sides[0].size() + sides[2].size();
    if (count == 0) continue;
    auto node = std::make_unique<omb::OmbBoundsNode>();
    *node = omb::OmbBoundsNode{};
    node->count = static_cast<int32_t>(count);
    node->line = bp.line;
    node->leftns = symlist(std::move(sides[0]));
    node->rightns = symlist(std::move(sides[1]));
    node->leftst = symlist(std::move(sides[2]));
    node->rightst = symlist(std::move(sides[3]));
    omb::OmbBoundsNode* raw = node.get();
    st->boundsnodes.push_back(std::move(node));
    if (boundstail == nullptr) m->runopts->boundshead = raw;
    else boundstail->next = raw;
    boundstail = raw;
  }
  // The front end's record sees the same lists.
  records_.run.testhead = m->runopts->testhead;
  records_.run.testtail = m->runopts->testtail;
  records_.run.restricthead = m->runopts->restricthead;
  records_.run.estimatehead = m->runopts->estimatehead;
  records_.run.estimatetail = m->runopts->estimatetail;
  records_.run.boundshead = m->runopts->boundshead;
  return ok;
}

void Session::finish(OmbModel* m, RunState* st, RunTrace* rt, bool failed) {
  int64_t status = 0;
  // A run that failed leaves no output data sets behind (their rows would
  // pass for results), whoever closes the data service.
  if (failed || records_.errorflag != 0) st->service.discard();
  if (m->finishdriver != nullptr) {
    runcall(rt, "finish driver");
    status = m->finishdriver(m);
  }
  if (static_cast<uint32_t>(status) == kNotAvailable) {
    // What the finish driver would have closed and released.
    auto* compiler = reinterpret_cast<omb::ZvCompiler*>(instance_->kelpix);
    if (m->program != nullptr && compiler != nullptr) compiler->close(compiler, static_cast<ZvProgram*>(m->program));
    m->program = nullptr;
    releaseobject(m->jobpool);
    m->jobpool = nullptr;
    releaseobject(m->containers);
    m->containers = nullptr;
  }
  // The output items were rendered before the finish: their tree goes now
  // (its nodes are blocks of the model's pool).
  releaseobject(m->itemtree);
  m->itemtree = nullptr;
  // The table channel renders when it closes; the data service writes its
  // data sets to their temporaries (both idempotent: a finish driver that
  // closed them left null).  The run decides afterwards whether they replace
  // their targets.
  if (m->tablechan != nullptr) {
    auto* channel = static_cast<void**>(m->tablechan);
    using Close = void (*)(void**);
    reinterpret_cast<Close>(static_cast<void* const*>(channel[0])[1])(&m->tablechan);
  }
  failed = failed || records_.errorflag != 0;
  if (!failed && !st->outputs.empty() && st->service.stage() != 0) {
    std::fprintf(err_, "ombrix: %s\n", st->service.error().c_str());
    records_.errorflag = 1;
  }
  // Last, the model's pool: the data descriptions and their column lists,
  // which the data service read while closing, are blocks of it.
  releaseobject(m->pool);
  m->pool = nullptr;
}

int Session::runone(const RunPlan& plan, const MainInput& main, RunTrace* rt) {
  auto st = std::make_unique<RunState>();
  // An error reported without the error flag (an estimation that did not
  // converge, say) still makes the run a failed one; its data sets stay.
  const int64_t errorsbefore = ombhost::hosterrorcount();
  int64_t notconvergedbefore = ombhost::hosterrorcount(kErrNotConverged);
  for (uint32_t number : kErrRepNotSolved) notconvergedbefore += ombhost::hosterrorcount(number);

  // ---- option records, mode word, compiler words
  records_.run = plan.run;
  records_.method = plan.method;
  // DW=n: the statistics pass keeps n lag sums per equation.
  if (plan.mode == 1 && records_.method.dwrequest > 0 && records_.method.eqveclen == 0)
    records_.method.eqveclen = records_.method.dwrequest;
  records_.solve = plan.solve;
  records_.mode = plan.mode;
  // A solve learns from the lags of the program whether it can be dynamic.
  if (plan.mode == 2) records_.run.lagcount = programlag_;
  // Without LUSOLVER= the model's size chooses the linear-equation solver.
  if (!plan.lusolvergiven) records_.run.linsolver = defaultlinsolver(equationvars_.size());
  records_.errorflag = 0;
  records_.run.runmode = &records_.mode;
  records_.run.errorflag = reinterpret_cast<int64_t*>(&records_.errorflag);
  records_.run.namelists = records_.namelists;
  if (!plan.threadsgiven) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    records_.run.workers = config_.threads > 0 ? config_.threads : static_cast<int32_t>(std::min(cores, 64u));
  }
  records_.run.modelvars = &st->modelvars.list;
  records_.run.exoglist = &st->exoglist.list;
  records_.run.parmlist = &st->parmlist.list;
  records_.run.misschecklist = &st->control.list;
  records_.method.eqlist = plan.mode == 1 ? &st->eqlist.list : nullptr;
  records_.method.instlista = &st->instruments.list;
  records_.method.instlistb = &st->exclude.list;
  // Random effects: both lists, or neither (a list, even an empty one, asks
  // the estimation for its random-effects set-up).
  const bool hasrandom = plan.mode == 1 && !plan.randomeffects.empty();
  records_.method.rfxlist = hasrandom ? &st->rfxlist.list : nullptr;
  records_.method.rfxsymlist = hasrandom ? &st->rfxsymlist.list : nullptr;
  st->chowpoints = plan.chowpoints;
  st->pchowpoints = plan.pchowpoints;
  records_.method.chowpoints = st->chowpoints.empty() ? nullptr : st->chowpoints.data();
  records_.method.pchowpoints = st->pchowpoints.empty() ? nullptr : st->pchowpoints.data();
  if (plan.mode == 2 && records_.run.solveshare1override < 1.0) {
    // One job per group: a job reads its group's observations through its
    // own reader part, which holds each observation once.
    records_.run.solveshare1override = 1.0;
  }
  records_.compilerwords[0] = reinterpret_cast<uint64_t>(source_.data());
  records_.compilerwords[1] = source_.size();
  records_.compilerwords[2] = 0;
  st->inputnames = main.header;

  // ---- task layout made by the front end, filled by slot 20
  st->layout.itemtotal = main.nobs;
  st->layout.outer = static_cast<int32_t>(std::max<int64_t>(1, main.ngroups));
  st->layout.inner = plan.mode == 2 ? std::max(1, plan.solve.replications + 1) : 1;
  st->layout.counts = plan.mode == 1 ? static_cast<void*>(&st->fitcounts) : static_cast<void*>(&st->solvecounts);
  // Lagged values need the observations of a group in order.  When the
  // program carries nothing else from one observation to the next, each
  // task's part holds the longest lag's count of observations before each of
  // its runs as lead-in, which fill the lag queues as one task over the whole
  // group would have; otherwise (and with a START= lead-in of its own) an
  // estimation of a program with lags runs its observations as one task.
  // So do the Durbin-Watson lag sums, which difference each residual with
  // the ones before it in the pass itself: spread over tasks they would lose
  // the pairs across a boundary.  So, too, do the observations of a model
  // with differential equations, whose states are integrated from each
  // observation to the next, and of a program that reads the task's
  // counters (_OBS_ and the like) or keeps a RETAIN value: cut into parts,
  // each part would count, or sum, from its own start, and the estimates
  // would change with the thread count.  (A random-effects subject's
  // observations stay in one task by the dealing of the input.)
  const bool lagsplit = programlag_ > 0 && lagslocal_ && records_.run.leadingiven == 0;
  leadrows_ = plan.mode == 1 && lagsplit ? programlag_ : 0;
  if (plan.mode == 1 &&
      ((programlag_ > 0 && !lagsplit) || carries_ || records_.method.dwrequest > 0 || hasdert_))
    st->layout.forced = 1;

  // ---- the model context
  runcall(rt, "ombnewmodel");
  OmbModel* m = ext_->newmodel(ext_, instance_);
  if (m == nullptr) {
    std::fprintf(err_, "ombrix: the model context could not be created\n");
    return kExitRunFailed;
  }
  m->datadescs = st->descs;
  m->layout = &st->layout;
  m->datasvc = st->service.object();
  ombhost::HostRun hostrun;
  hostrun.errorflag = &records_.errorflag;
  ombhost::HostRun* previous = ombhost::hostsetcurrentrun(&hostrun);

  // ---- message object, layout and its queries
  runcall(rt, "slot 37 ombnewmsgs");
  hostrun.messages = slot<omb::ZvMessages* (*)(OmbModel*)>(m, kSlotNewMsgs)(m);
  runcall(rt, "slot 20 ombtasklayout");
  slot<void (*)(OmbModel*)>(m, kSlotTaskLayout)(m);
  using Query = int64_t (*)(const OmbModel*);
  runcall(rt, "slot 21 ombntasks");
  const int64_t ntasks = slot<Query>(m, kSlotNTasks)(m);
  runcall(rt, "slot 22 ombnctx");
  const int64_t nctx = slot<Query>(m, kSlotNCtx)(m);
  runcall(rt, "slot 5 ombscheme1");
  const int64_t scheme1 = slot<Query>(m, kSlotScheme1)(m);
  runcall(rt, "slot 6 ombscheme2");
  slot<Query>(m, kSlotScheme2)(m);
  runcall(rt, "slot 8 ombschemesize");
  int32_t count = 0, stride = 0;
  slot<void (*)(const OmbModel*, int32_t, int32_t*, int32_t*)>(m, kSlotSchemeSize)(m, static_cast<int32_t>(scheme1),
                                                                                   &count, &stride);
  runcall(rt, "slot 4 ombnouter");
  slot<Query>(m, kSlotNOuter)(m);
  if (rt != nullptr) {
    rt->ntasks = ntasks;
    rt->nctx = nctx;
  }

  // ---- data descriptions
  const bool dealt = dealinputs(plan, main, m, st.get(), ntasks, nctx, rt);
  bool ready = dealt;
  if (!dealt) records_.errorflag = 1;

  // ---- run start: task records, drivers, output channel, compiled program
  if (ready) {
    runcall(rt, "slot 1 ombstartrun");
    slot<void (*)(OmbModel*)>(m, kSlotStartRun)(m);
    ready = m->program != nullptr;
  }
  // ---- lists, special variables, symbol marks
  if (ready) {
    runcall(rt, "fill lists");
    if (!filllists(plan, m, st.get())) {
      slot<int64_t (*)(omb::OmbRunOptions*)>(m, kSlotSetError)(m->runopts);
      ready = false;
    }
  }
  if (ready) {
    runcall(rt, "slot 36 ombspecvars");
    slot<void (*)(OmbModel*)>(m, kSlotSpecVars)(m);
    runcall(rt, "slot 0 ombmarksyms");
    const int64_t marked = slot<int64_t (*)(OmbModel*, int32_t, char**, int32_t, char**)>(m, kSlotMarkSyms)(
        m, static_cast<int32_t>(st->inputnameptrs.size()), st->inputnameptrs.data(),
        static_cast<int32_t>(st->arraynameptrs.size()), st->arraynameptrs.data());
    ready = marked == 0;
  }
  // ---- start values: a parameter an earlier FIT estimated starts from its
  // estimate
  if (ready && !carried_.empty()) {
    auto* program = static_cast<ZvProgram*>(m->program);
    const ZvSymList& parms = st->parmlist.list;
    st->carried.assign(parms.count, 0.0);
    for (uint32_t k = 0; k < parms.count; ++k) {
      const auto found = carried_.find(upper(std::string(parms.items[k]->name, parms.items[k]->namelen)));
      if (found == carried_.end()) continue;
      // The declared value becomes the estimate (the listing shows it, and
      // a data set of values read later in the run still replaces it).
      st->carried[k] = found->second;
      if (omb::ZvValueRecord* rec = program->valuerecord(program, reinterpret_cast<uint64_t>(parms.items[k]), 0))
        rec->value = found->second;
      else
        program->setvalue(program, parms.items[k], &st->carried[k], 0);
    }
  }
  // ---- the run driver
  const bool driven = ready && m->rundriver != nullptr;
  if (driven) {
    if (rt != nullptr) snapshot(m, st.get(), rt);
    if (config_.beforerun) config_.beforerun(m);
    runcall(rt, "run driver");
    m->rundriver(m);
  }
  // ---- a FIT's final estimates, read before the program closes
  std::map<std::string, double> estimates;
  if (driven && plan.mode == 1 && m->program != nullptr) {
    auto* program = static_cast<ZvProgram*>(m->program);
    void* instance =
        m->ctxs != nullptr && m->ctxs[0].subtasks != nullptr ? m->ctxs[0].subtasks[0].instance : nullptr;
    const ZvSymList& parms = st->parmlist.list;
    for (uint32_t k = 0; k < parms.count && instance != nullptr; ++k) {
      const double* value = program->address(program, parms.items[k], instance, 0);
      if (value != nullptr && std::isfinite(*value))
        estimates[upper(std::string(parms.items[k]->name, parms.items[k]->namelen))] = *value;
    }
  }
  // ---- OUTPARMS=: the parameters' values, written only by a run without errors
  bool outparms = false;
  for (const DataRef& d : plan.datasets) outparms = outparms || d.role == DataRole::kOutParms;
  if (ready && outparms && slot<int64_t (*)(const omb::OmbRunOptions*)>(m, kSlotTestError)(m->runopts) == 0) {
    runcall(rt, "slot 19 outparmsds");
    slot<void (*)(OmbModel*)>(m, kSlotOutParms)(m);
  }
  // ---- RANGE: the rows the run read, as its RangeInfo item
  if (ready && !main.rangename.empty()) {
    runcall(rt, "slot 38 outrangeinfo");
    using RangeInfo = int64_t (*)(OmbModel*, int32_t, double, double, const char*, int32_t);
    slot<RangeInfo>(m, kSlotRangeInfo)(m, 0, main.rangefirst, main.rangelast, main.rangename.c_str(),
                                       static_cast<int32_t>(0x80000000u));
  }
  // ---- the run's output items join its tables
  if (m->itemtree != nullptr && m->tablechan != nullptr)
    renderitems(m->itemtree, static_cast<omb::ZvTableChannel*>(m->tablechan),
                plan.mode == 1 && plan.method.residgraphics != 0);
  runcall(rt, "slot 31 ombtesterror");
  bool failed = slot<int64_t (*)(const omb::OmbRunOptions*)>(m, kSlotTestError)(m->runopts) != 0;

  // ---- finish
  finish(m, st.get(), rt, failed);
  failed = failed || records_.errorflag != 0;
  if (rt != nullptr) rt->errorflag = failed;
  ombhost::hostsetcurrentrun(previous);
  if (hostrun.messages != nullptr) omb::zvrelease(hostrun.messages);
  // ---- the output data sets: all of them replace their targets, or none.
  // An estimation that did not converge, and replications with observations
  // not solved, keep their data sets (they say so); any other error leaves
  // the files as they were.
  const int64_t errors = ombhost::hosterrorcount() - errorsbefore;
  int64_t notconverged = ombhost::hosterrorcount(kErrNotConverged) - notconvergedbefore;
  for (uint32_t number : kErrRepNotSolved) notconverged += ombhost::hosterrorcount(number);
  // ---- the estimates later runs start from: those of a FIT that ended
  // without errors and converged, over one group of observations
  if (driven && plan.mode == 1 && !lastrun_) {
    if (failed || errors > notconverged) {
      // a failed run estimated nothing: later runs start as they would have
    } else if (notconverged > 0) {
      if (!config_.quiet)
        std::fprintf(err_, "NOTE: The estimation did not converge; later runs do not start from its estimates.\n");
    } else if (!main.by.empty()) {
      if (!config_.quiet)
        std::fprintf(err_, "NOTE: A FIT with BY groups does not carry its estimates; later runs do not start from "
                           "them.\n");
    } else {
      for (const auto& [name, value] : estimates) carried_[name] = value;
    }
  }
  if (!st->outputs.empty()) {
    if (failed || errors > notconverged) {
      st->service.discard();
      if (!config_.quiet)
        std::fprintf(err_, "ombrix: the run ended with errors; its output data sets are not written\n");
    } else if (st->service.commit() != 0) {
      std::fprintf(err_, "ombrix: %s\n", st->service.error().c_str());
      failed = true;
    }
  }
  return failed || errors > 0 ? kExitRunFailed : kExitOk;
}

int Session::run() {
  // ---- the program
  struct stat programstat {};
  if (::stat(config_.program.c_str(), &programstat) == 0 && S_ISDIR(programstat.st_mode)) {
    std::fprintf(err_, "ombrix: the program %s is a directory, not a model program\n", config_.program.c_str());
    return kExitInput;
  }
  std::ifstream in(config_.program, std::ios::binary);
  if (!in) {
    std::fprintf(err_, "ombrix: cannot read the program %s: %s\n", config_.program.c_str(), std::strerror(errno));
    return kExitInput;
  }
  std::stringstream text;
  text << in.rdbuf();
  source_ = text.str();
  std::vector<RunPlan> plans;
  std::vector<Problem> problems;
  if (!planscript(source_, &plans, &problems)) {
    for (const Problem& p : problems) problem(p.line, p.column, p.text);
    return kExitInput;
  }
  std::vector<kelpix::Diagnostic> diags;
  omb::ZvProgram* check = kelpix::kelpixcompile(source_, 1, nullptr, &diags);
  if (check == nullptr) {
    for (const kelpix::Diagnostic& d : diags) problem(d.line, d.column, d.detail);
    if (diags.empty()) problem(1, 1, "the program does not compile");
    return kExitInput;
  }
  programlag_ = check->query != nullptr ? check->query(check, 'l') : 0;
  lagslocal_ = kelpix::kelpixlagslocal(check);
  carries_ = kelpix::kelpixcarries(check);
  freenames_ = kelpix::kelpixfreenames(check);
  names_ = kelpix::kelpixnames(source_);
  const auto readable = [&](const std::string& name) {
    readable_.insert(upper(name));
    if (const size_t dot = name.find('.'); dot != std::string::npos) readable_.insert(upper(name.substr(dot + 1)));
  };
  readable("TIME");
  for (const auto& [name, at] : names_) readable(name);
  // The variables an equation is written for: a SOLVE without a variable
  // list solves for them, and their data are their actual values.
  for (ZvSymbol* s = check->next(check, nullptr); s != nullptr; s = check->next(check, s)) {
    const std::string name(s->name, s->namelen);
    readable(name);
    symbols_.insert(upper(name));
    if (upper(name).rfind("DERT.", 0) == 0) hasdert_ = true;
    if (s->cls == omb::kSymVariable && name.find('.') == std::string::npos &&
        (findname(check, "RESID." + name) != nullptr || findname(check, "EQ." + name) != nullptr ||
         findname(check, "ERROR." + name) != nullptr))
      equationvars_.push_back(upper(name));
  }
  // Every name a statement gives must be a symbol of the program.
  bool namesok = true;
  bool stmtschecked = false;
  std::set<std::pair<int, int>> stmtsdone;  // (line, column) of each statement checked
  for (const RunPlan& plan : plans) {
    auto known = [&](const std::vector<NameRef>& names, const char* what) {
      for (const NameRef& n : names) {
        if (check->find(check, n.name.data(), static_cast<int64_t>(n.name.size()), 0) == nullptr) {
          problem(n.line, n.column, std::string(what) + " " + n.name + " is not a symbol of the model program");
          namesok = false;
        }
      }
    };
    if (plan.mode == 1) {
      for (const NameRef& n : plan.items)
        if (!hasequation(check, n.name)) {
          problem(n.line, n.column, "the equation " + n.name + " is not an equation of the model program");
          namesok = false;
        }
    } else {
      known(plan.items, "the variable");
    }
    known(plan.parms, "the parameter");
    for (const ErrorModelPlan& e : plan.errorstmts) known(e.parms, "the ERRORMODEL parameter");
    if (plan.mode == 2 && plan.solve.solvemethod != 5 && plan.solve.solvemethod != 6) {
      // BOUNDS and RESTRICT on solved variables hold only in a constrained
      // solve: another method would print a solution that breaks them.
      std::set<std::string> solved;
      for (const NameRef& n : plan.items) solved.insert(n.name);
      if (plan.items.empty()) solved.insert(equationvars_.begin(), equationvars_.end());
      auto refuse = [&](const NameRef& n, const char* what) {
        if (solved.count(n.name) == 0) return;
        problem(n.line, n.column,
                std::string(what) + " on the solved variable " + n.name +
                    " holds only in a constrained solve: give INTERIORPOINT or ACTIVESET to the SOLVE at line " +
                    std::to_string(plan.line));
        namesok = false;
      };
      for (const BoundsPlan& bp : plan.bounds)
        for (const BoundPlan& b : bp.bounds)
          for (const BoundSide* side : {&b.small, &b.large})
            if (!side->name.name.empty()) refuse(side->name, "BOUNDS");
      for (const StmtPlan& sp : plan.stmts)
        if (sp.kind == 3)
          for (const NameRef& n : sp.names) refuse(n, "RESTRICT");
    }
    for (const EqInstPlan& e : plan.eqinst)
      if (!hasequation(check, e.equation.name)) known({e.equation}, "INSTRUMENTS: the equation");
    for (const GroupPlan& g : plan.eqgroups) known(g.members, "EQGROUP: the name");
    for (const GroupPlan& g : plan.vargroups) known(g.members, "VARGROUP: the name");
    // The statements hold for every FIT run (RESTRICT for every SOLVE run
    // too): each is checked once.
    if (plan.mode == 1 && !stmtschecked) {
      stmtschecked = true;
      known(plan.randomeffects, "RANDOM: the random effect");
      known(plan.randomcov, "RANDOM: the covariance parameter");
      // A random effect is integrated out, not estimated: named in PARMS
      // too it would be both, and the estimates would mix the two.
      for (const NameRef& e : plan.randomeffects)
        for (const NameRef& p : plan.parms)
          if (upper(e.name) == upper(p.name)) {
            problem(e.line, e.column,
                    "RANDOM: the random effect " + e.name + " is also a parameter (PARMS, line " +
                        std::to_string(p.line) + "); a random effect is not estimated: leave it out of PARMS");
            namesok = false;
            break;
          }
      for (const BoundsPlan& bp : plan.bounds)
        for (const BoundPlan& b : bp.bounds)
          for (const BoundSide* side : {&b.small, &b.large})
            if (!side->name.name.empty()) known({side->name}, "BOUNDS: the name");
    }
    for (const StmtPlan& sp : plan.stmts) {
      if (!stmtsdone.insert({sp.line, sp.column}).second) continue;
      const char* what = sp.kind == 1 ? "TEST: the name" : sp.kind == 3 ? "RESTRICT: the name" : "ESTIMATE: the name";
      const size_t before = namesok ? 0 : 1;
      known(sp.names, what);
      if (!namesok && before == 0) continue;
      // Each expression must compile on its own.
      for (const kelpix::ProcItem& item : sp.exprs) {
        ZvSymbol* sym = kelpix::kelpixstatementexpr(check, item, "_CHECK");
        ZvSymList one{sym != nullptr ? 1u : 0u, 0, &sym, 1};
        ZvSymList none{};
        omb::ZvStmtRequest req{};
        req.exprs = &one;
        req.params = &none;
        req.mode = 1;
        req.kind = sp.kind;
        req.pad24 = static_cast<uint32_t>(omb::kZvStmtValueType);
        if (sym == nullptr || check->statements(check, &req) != 0) {
          problem(item.line, item.column, "the expression does not compile");
          namesok = false;
          continue;
        }
        auto* v = reinterpret_cast<omb::ZvStmtValues*>(req.result);
        check->freelist(check, &v->params);
        check->freelist(check, &v->used);
      }
    }
    // instruments may also be data-set variables: checked once the data set is read
  }
  for (omb::ZvSymbol* sym = check->next(check, nullptr); sym != nullptr; sym = check->next(check, sym)) {
    if (sym->cls != omb::kSymVariable || sym->name == nullptr) continue;
    if (sym->type == 'c') {
      progtypes_[sym->name] = 'c';
      progwidths_[upper(sym->name)] = kelpix::kelpixtextwidth(check, sym->name);
    }
    else if (sym->type == 'n' && (sym->flags[0] & omb::kFlag25Read) != 0)
      progtypes_[sym->name] = 'n';
  }
  kelpix::kelpixfree(check);
  if (!namesok) return kExitInput;

  // ---- where data sets are
  const size_t slash = config_.program.find_last_of('/');
  places_.programdir = slash == std::string::npos ? "." : config_.program.substr(0, slash == 0 ? 1 : slash);
  places_.outdir = config_.outdir.empty() ? places_.programdir : config_.outdir;
  places_.given = config_.data;
  // A data set an earlier run writes is read from the file that run makes:
  // such a run's inputs are read and checked when its turn comes, the
  // others' all before anything runs.
  std::vector<MainInput> mains(plans.size());
  std::vector<std::set<std::string>> produced(plans.size());
  std::vector<std::map<std::string, size_t>> producer(plans.size());  // file -> the run that last writes it
  std::vector<char> deferred(plans.size(), 0);
  std::map<std::string, size_t> written;
  for (size_t k = 0; k < plans.size(); ++k) {
    producer[k] = written;
    for (const auto& [path, run] : written) produced[k].insert(path);
    places_.produced = produced[k];
    for (const DataRef& ref : plans[k].datasets) {
      if (isoutput(ref.role)) continue;
      std::string error;
      const std::string path = resolveoutput(ref, places_, &error);
      if (!path.empty() && produced[k].count(path) != 0) deferred[k] = 1;
    }
    std::string error;
    for (const DataRef& ref : plans[k].datasets)
      if (isoutput(ref.role))
        if (const std::string path = resolveoutput(ref, places_, &error); !path.empty()) written[path] = k;
    for (const StmtPlan& sp : plans[k].stmts)
      if (!sp.out.name.empty())
        if (const std::string path = resolveoutput(sp.out, places_, &error); !path.empty()) written[path] = k;
  }
  bool inputsok = true;
  for (size_t k = 0; k < plans.size(); ++k) {
    places_.produced = produced[k];
    inputsok = prepareinputs(plans[k], &mains[k], true, deferred[k] == 0) && inputsok;
  }
  for (size_t k = 0; k < plans.size() && inputsok; ++k)
    if (deferred[k] == 0) inputsok = checkdatanames(plans[k], mains[k]) && inputsok;
  if (!inputsok) return kExitInput;
  places_.produced.clear();

  // ---- the trace is written last, over whatever has its name: never over
  // the program or a data set of the runs
  if (!config_.tracefile.empty()) {
    const std::string trace = fileidentity(config_.tracefile);
    auto clash = [&](const std::string& path, const char* what) {
      if (fileidentity(path) != trace) return false;
      std::fprintf(err_, "ombrix: --trace-calls %s: that file is %s%s; the trace would replace it\n",
                   config_.tracefile.c_str(), what, path == config_.tracefile ? "" : (" (" + path + ")").c_str());
      return true;
    };
    if (clash(config_.program, "the model program")) return kExitUsage;
    for (const std::string& f : inputfiles_)
      if (clash(f, "an input data set of the program")) return kExitUsage;
    for (const std::string& f : outputfiles_)
      if (clash(f, "an output data set of the program")) return kExitUsage;
  }
  if (trace_ != nullptr) trace_->writable = true;

  // ---- the output directory is the user's to make: a missing one is
  // refused before anything runs, and nothing is made on the way
  std::set<std::string> outdirs;
  for (const std::string& f : outputfiles_) outdirs.insert(ombhost::directoryof(f));
  if (config_.format == ombhost::TableFormat::kCsv) {
    struct stat st {};
    if (::stat(places_.outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(err_, "ombrix: the output directory %s does not exist\n", places_.outdir.c_str());
      return kExitUsage;
    }
    outdirs.insert(places_.outdir);
  }
  // What runs killed before they could clean up left in those directories.
  for (const std::string& dir : outdirs)
    for (const std::string& f : ombhost::sweeptemporaries(dir))
      if (!config_.quiet) std::fprintf(err_, "ombrix: removed %s, left by a run that was stopped\n", f.c_str());

  // ---- output: tables in the chosen format, messages
  ombhost::tablessetoutput(config_.format, [](std::string_view t) {
    if (std::fwrite(t.data(), 1, t.size(), stdout) != t.size() || std::fflush(stdout) != 0) notestdouterror();
  });
  // CSV: a file per table in the output directory, their index on stdout.
  if (config_.format == ombhost::TableFormat::kCsv) {
    // The files of a run's tables take their places together or not at all,
    // by the rules of the output data sets: a link, FIFO or device at a
    // file's name is neither followed nor opened.
    ombhost::tablessetcsvfiles(
        [this](const std::string& name, std::string_view content) {
          std::string why;
          if (tablefileerror_.empty() && !tablefiles_.write(places_.outdir + "/" + name, content, &why))
            tablefileerror_ = why + "; no table file of the run is written";
        },
        [this] {
          std::string error = std::move(tablefileerror_);
          tablefileerror_.clear();
          if (error.empty()) error = tablefiles_.commit();
          tablefiles_.abandon();
          if (error.empty()) return true;
          std::fprintf(err_, "ombrix: the table file %s\n", error.c_str());
          tablefilesfailed_ = true;
          return false;
        });
  } else {
    ombhost::tablessetcsvfiles(nullptr);
  }
  // One document for all the runs (JSON, HTML), ended on every way out.
  const std::string programfile = config_.program.substr(slash == std::string::npos ? 0 : slash + 1);
  ombhost::tablesbegindocument(programfile);
  struct DocumentEnd {
    ~DocumentEnd() {
      ombhost::tablesenddocument();
      ombhost::tablessetcsvfiles(nullptr);
      ombhost::tablessetrun({});
    }
  } documentend;
  // Tables (the results) on stdout; the library's messages beside the front
  // end's own, on the error stream: notes unless --quiet, the task counts
  // only with --verbose.
  const bool quiet = config_.quiet;
  const bool verbose = config_.verbose;
  ombhost::hostrecordmessages(false);
  ombhost::hostsetmessagesink(err_);
  ombhost::hostsetmessageview([quiet, verbose](int32_t level, uint32_t number) -> int32_t {
    if ((number == kNoteFitTasks || number == kNoteSolveTasks) && !verbose) return -1;
    if (number == kWarnExtraStats) level = omb::kZvLevelNote;
    return quiet && level < omb::kZvLevelWarning ? -1 : level;
  });
  struct SinkReset {
    ~SinkReset() {
      ombhost::hostsetmessagesink(nullptr);
      ombhost::hostsetmessageview(nullptr);
    }
  } sinkreset;

  // ---- load the library
  call("dlopen");
  void* lib = dlopen(config_.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(err_, "ombrix: cannot load %s: %s\n", config_.library.c_str(), dlerror());
    return kExitInput;
  }
  auto extver = reinterpret_cast<ExtVerFn>(dlsym(lib, "zvextver"));
  auto extension = reinterpret_cast<ExtensionFn>(dlsym(lib, "ombrix"));
  if (extver == nullptr || extension == nullptr) {
    std::fprintf(err_, "ombrix: %s lacks the entry points zvextver and ombrix\n", config_.library.c_str());
    return kExitInput;
  }
  call("zvextver");
  int64_t major = 0, minor = 0;
  if (extver(ombhost::hosttable(), &major, &minor) != 0 || major != 7 || minor != 1) {
    std::fprintf(err_, "ombrix: interface version %lld.%lld, expected 7.1\n", static_cast<long long>(major),
                 static_cast<long long>(minor));
    return kExitVersion;
  }
  call("ombrix");
  ext_ = static_cast<omb::OmbExtension*>(extension());
  if (ext_ == nullptr || std::memcmp(&ext_->tag, omb::kOmbExtensionTag, 4) != 0) {
    std::fprintf(err_, "ombrix: the library gave no extension object\n");
    return kExitNoExtension;
  }

  // ---- the instance
  call("ombnewinst");
  omb::OmbInitDesc desc{&records_, initinstance};
  ombhost::HostRun startup;
  startup.errorflag = &records_.errorflag;
  ombhost::HostRun* previous = ombhost::hostsetcurrentrun(&startup);
  instance_ = ext_->newinst(ext_, &desc);
  ombhost::hostsetcurrentrun(previous);
  if (instance_ == nullptr) {
    std::fprintf(err_, "ombrix: the instance could not be created\n");
    if (ext_->pool != nullptr) omb::zvrelease(ext_->pool);
    return kExitInstance;
  }

  // ---- one model run per FIT or SOLVE statement
  int status = kExitOk;
  std::set<size_t> failedruns;
  for (size_t k = 0; k < plans.size(); ++k) {
    RunTrace* rt = nullptr;
    if (trace_ != nullptr) {
      trace_->runs.emplace_back();
      rt = &trace_->runs.back();
      rt->mode = plans[k].mode;
    }
    // A line per run on a terminal: runs may take long.
    if (!config_.quiet && isatty(fileno(err_)) != 0)
      std::fprintf(err_, "ombrix: run %zu of %zu: %s at line %d\n", k + 1, plans.size(),
                   plans[k].mode == 1 ? "FIT" : "SOLVE", plans[k].line);
    runinfo_ = {};
    runinfo_.number = static_cast<int>(k + 1);
    runinfo_.statement = plans[k].mode == 1 ? "FIT" : "SOLVE";
    runinfo_.line = plans[k].line;
    const size_t dot = programfile.find_last_of('.');
    runinfo_.program = dot == std::string::npos || dot == 0 ? programfile : programfile.substr(0, dot);
    ombhost::tablessetrun(runinfo_);
    lastrun_ = k + 1 == plans.size();
    places_.produced = produced[k];
    if (deferred[k] != 0) {
      // Its inputs now exist, unless the run that writes one failed.
      bool ready = true;
      for (const DataRef& ref : plans[k].datasets) {
        if (isoutput(ref.role)) continue;
        std::string error;
        const std::string path = resolveoutput(ref, places_, &error);
        const auto by = producer[k].find(path);
        if (path.empty() || by == producer[k].end() || !failedruns.count(by->second)) continue;
        problem(ref.line, ref.column,
                std::string(rolename(ref.role)) + "=" + ref.name + ": the " + (plans[by->second].mode == 1 ? "FIT" : "SOLVE") +
                    " at line " + std::to_string(plans[by->second].line) + " that writes it failed; this " +
                    (plans[k].mode == 1 ? "FIT" : "SOLVE") + " does not run");
        ready = false;
      }
      if (!ready || !prepareinputs(plans[k], &mains[k], false, true) || !checkdatanames(plans[k], mains[k])) {
        status = status == kExitOk ? kExitInput : status;
        failedruns.insert(k);
        continue;
      }
    }
    if (runone(plans[k], mains[k], rt) != kExitOk) {
      status = kExitRunFailed;
      failedruns.insert(k);
    }
    mains[k].parsed.reset();  // its copy goes unless a later run shares it
  }
  places_.produced.clear();
  if (tablefilesfailed_) status = kExitRunFailed;

  // ---- shutdown: end the service task, then destroy the instance
  call("shutdown");
  omb::OmbMainTask* task = instance_->maintask;
  omb::ZvStatus waited = omb::kZvOk;
  if (task != nullptr && task->thread != nullptr && task->request != nullptr && task->reply != nullptr) {
    void* block[2] = {nullptr, nullptr};
    task->arg = block;
    task->fn = [](void*, void*) -> int32_t { return 1; };
    omb::zveventset(task->request);
    omb::ZvTask* self = omb::zvcurrenttask(ombhost::hosttable());
    void* objects[1] = {task->reply};
    waited = omb::zvtaskwait(self, 1, objects, false, omb::kZvInfinite);
  }
  call("ombfreeinst");
  const omb::ZvStatus freed = ext_->freeinst(ext_, instance_);
  if (ext_->pool != nullptr) omb::zvrelease(ext_->pool);
  if (waited != omb::kZvOk || freed != omb::kZvOk) {
    std::fprintf(err_, "ombrix: destroying the instance failed (wait 0x%08x, release 0x%08x)\n", waited, freed);
    return kExitShutdown;
  }
  return status;
}

}  // namespace

int runcommand(const Config& config, Trace* trace, std::FILE* err) {
  Session session(config, trace, err);
  return session.run();
}

int finishoutput(int status, std::FILE* err) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) notestdouterror();
  const int error = g_stdouterror.exchange(0);
  if (error == 0) return status;
  std::fprintf(err, "ombrix: cannot write the standard output: %s; the results are incomplete\n",
               std::strerror(error));
  std::clearerr(stdout);
  return kExitUsage;
}

}  // namespace ombfront
