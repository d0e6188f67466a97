// Drives the library for a model program: load by name, one instance, one
// model run per FIT or SOLVE statement, shutdown.  This file holds the
// command's steps in order (Session::run): the program read and checked,
// the data sets placed, the trace and output directories checked, the
// tables and messages set up, the library loaded and its instance made,
// the runs, and shutdown.
#include "libfile.h"
#include "session.h"

namespace ombfront {
namespace drv {

// The longest model program read.
constexpr size_t kMostProgramBytes = size_t{64} << 20;

// Reads the program text and plans its runs; kExitOk, or the exit status.
int Session::readprogram(std::vector<RunPlan>* plans) {
  // A model program is a text file, or a pipe that hands one over; a device
  // such as /dev/zero would be read without end.
  const std::string& path = config_.program;
  struct stat programstat {};
  if (::stat(path.c_str(), &programstat) == 0 && !S_ISREG(programstat.st_mode) && !S_ISFIFO(programstat.st_mode)) {
    const char* kind = S_ISDIR(programstat.st_mode)    ? "a directory"
                       : S_ISCHR(programstat.st_mode)  ? "a character device"
                       : S_ISBLK(programstat.st_mode)  ? "a block device"
                       : S_ISSOCK(programstat.st_mode) ? "a socket"
                                                       : "not a regular file";
    std::fprintf(err_, "ombrix: the program %s is %s, not a model program\n", path.c_str(), kind);
    return kExitInput;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(err_, "ombrix: cannot read the program %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitInput;
  }
  // Read in blocks up to a bound far above any model program's size.
  std::string program;
  std::vector<char> block(size_t{1} << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    program.append(block.data(), static_cast<size_t>(in.gcount()));
    if (program.size() > kMostProgramBytes) {
      std::fprintf(err_, "ombrix: the program %s is longer than %zu MB, more than a model program holds\n",
                   path.c_str(), kMostProgramBytes >> 20);
      return kExitInput;
    }
  }
  if (in.bad()) {
    std::fprintf(err_, "ombrix: cannot read the program %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitInput;
  }
  source_ = std::move(program);
  std::vector<Problem> problems;
  if (!planscript(source_, plans, &problems)) {
    for (const Problem& p : problems) problem(p.line, p.column, p.text);
    return kExitInput;
  }
  return kExitOk;
}

// Compiles the program once to learn what the runs need of it: its lags and
// what it carries, its names and symbols, the variables with an equation,
// its column types; and checks the names the statements give.
bool Session::checkprogram(const std::vector<RunPlan>& plans) {
  std::vector<kelpix::Diagnostic> diags;
  omb::ZvProgram* check = kelpix::kelpixcompile(source_, 1, nullptr, &diags);
  if (check == nullptr) {
    for (const kelpix::Diagnostic& d : diags) problem(d.line, d.column, d.detail);
    if (diags.empty()) problem(1, 1, "the program does not compile");
    return false;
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
    if ((s->flags[0] & omb::kFlag25Assigned) != 0) assigned_.insert(upper(name));
    if (upper(name).rfind("DERT.", 0) == 0) hasdert_ = true;
    if (s->cls == omb::kSymVariable && name.find('.') == std::string::npos &&
        (findname(check, "RESID." + name) != nullptr || findname(check, "EQ." + name) != nullptr ||
         findname(check, "ERROR." + name) != nullptr))
      equationvars_.push_back(upper(name));
  }
  const bool namesok = checkplannames(check, plans);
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
  return namesok;
}

// Every name a statement gives must be a symbol of the program (compiled
// once as `check`); each problem is shown.  True when there is none.
bool Session::checkplannames(ZvProgram* check, const std::vector<RunPlan>& plans) {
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
    // An ERRORMODEL parameter may be a number, or a variable that a
    // statement declares and no equation reads (a column of the data): the
    // run makes it a symbol of the program.
    for (const ErrorModelPlan& e : plan.errorstmts) {
      std::vector<NameRef> names;
      for (const NameRef& n : e.parms)
        if (!errorliteral(n.name, nullptr) && !declaredvariable(plan, n.name)) names.push_back(n);
      known(names, "the ERRORMODEL parameter");
    }
    if (plan.mode == 2 && plan.solve.solvemethod != omb::kSimInterior && plan.solve.solvemethod != omb::kSimActive) {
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
  return namesok;
}

// Where the data sets are, and which runs read a data set an earlier run
// writes; the inputs of the other runs are read and checked now.
bool Session::placedata(const std::vector<RunPlan>& plans, RunOrder* order) {
  const size_t slash = config_.program.find_last_of('/');
  places_.programdir = slash == std::string::npos ? "." : config_.program.substr(0, slash == 0 ? 1 : slash);
  // A program read from a stream (a pipe, a terminal, the standard input
  // named /dev/stdin or /proc/self/fd/0) has no folder of its own: its data
  // sets are in the working folder, not among the devices.
  struct stat st {};
  const bool device = config_.program.compare(0, 5, "/dev/") == 0 || config_.program.compare(0, 6, "/proc/") == 0;
  if (device || ::stat(config_.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) places_.programdir = ".";
  places_.outdir = config_.outdir.empty() ? places_.programdir : config_.outdir;
  places_.given = config_.data;
  // A --data NAME that no statement names would be passed over without a
  // word, and the run would read or write another file than the one meant.
  std::set<std::string> named;
  for (const RunPlan& plan : plans) {
    for (const DataRef& ref : plan.datasets) named.insert(upper(ref.name));
    for (const StmtPlan& sp : plan.stmts)
      if (!sp.out.name.empty()) named.insert(upper(sp.out.name));
  }
  bool givenok = true;
  for (const auto& [name, path] : config_.data)
    if (named.count(upper(name)) == 0) {
      std::fprintf(err_, "ombrix: --data %s=%s: the program names no data set %s\n", name.c_str(), path.c_str(),
                   name.c_str());
      givenok = false;
    }
  if (!givenok) return false;
  // A data set an earlier run writes is read from the file that run makes:
  // such a run's inputs are read and checked when its turn comes, the
  // others' all before anything runs.
  order->mains.assign(plans.size(), MainInput{});
  order->produced.assign(plans.size(), {});
  order->producer.assign(plans.size(), {});
  order->deferred.assign(plans.size(), 0);
  std::vector<MainInput>& mains = order->mains;
  std::vector<std::set<std::string>>& produced = order->produced;
  std::vector<std::map<std::string, size_t>>& producer = order->producer;
  std::vector<char>& deferred = order->deferred;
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
    // A run that reads what an earlier run writes is read when its turn
    // comes; whether it would write over that input is known now, before
    // anything runs.
    if (deferred[k] == 0) continue;
    for (const DataRef& ref : plans[k].datasets) {
      std::string error;
      const std::string path = isoutput(ref.role) ? std::string() : resolveoutput(ref, places_, &error);
      if (path.empty() || produced[k].count(path) == 0) continue;
      if (overinput(plans[k], ref, path)) inputsok = false;
    }
  }
  for (size_t k = 0; k < plans.size() && inputsok; ++k)
    if (deferred[k] == 0) inputsok = checkdatanames(plans[k], mains[k]) && inputsok;
  places_.produced.clear();
  return inputsok;
}

// The trace is written last, over whatever has its name: never over the
// program or a data set of the runs.  kExitOk, or the exit status.
int Session::checktracefile() {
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
  return kExitOk;
}

// The output directory is the user's to make: a missing one is refused
// before anything runs, and nothing is made on the way.  kExitOk, or the
// exit status.
int Session::checkoutdirs() {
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

  return kExitOk;
}

// Tables in the chosen format (CSV: a file per table in the output
// directory, their index on stdout), and the document of all the runs begun.
void Session::setuptables(const std::string& programfile) {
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
  ombhost::tablesbegindocument(programfile);
}

// Tables (the results) on stdout; the library's messages beside the front
// end's own, on the error stream: notes unless --quiet, the task counts only
// with --verbose.
void Session::setupmessages() {
  const bool quiet = config_.quiet;
  const bool verbose = config_.verbose;
  ombhost::hostrecordmessages(false);
  ombhost::hostsetmessagesink(err_);
  ombhost::hostsetmessageview([quiet, verbose](int32_t level, uint32_t number) -> int32_t {
    if ((number == kNoteFitTasks || number == kNoteSolveTasks) && !verbose) return -1;
    if (number == kWarnExtraStats) level = omb::kZvLevelNote;
    return quiet && level < omb::kZvLevelWarning ? -1 : level;
  });
}

// Loads the library and takes its extension object.  kExitOk, or the exit
// status.
int Session::loadlibrary() {
  call("dlopen");
  // A path is looked at before the loader is given it: a file cut short
  // would kill the program inside the loader, a FIFO would block it.
  const std::string& path = config_.library;
  if (const std::string problem = ombhost::libraryfileproblem(path.c_str());
      !problem.empty() && (path.empty() || path.find('/') != std::string::npos)) {
    std::fprintf(err_, "ombrix: cannot load %s: %s\n", path.c_str(), problem.c_str());
    return kExitInput;
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(err_, "ombrix: cannot load %s: %s\n", path.c_str(), dlerror());
    return kExitInput;
  }
  auto extver = reinterpret_cast<ExtVerFn>(dlsym(lib, "zvextver"));
  auto extension = reinterpret_cast<ExtensionFn>(dlsym(lib, "ombrix"));
  // The entry points must be the file's own, not those of a library it links.
  if (!ombhost::definedby(lib, reinterpret_cast<void*>(extver)) ||
      !ombhost::definedby(lib, reinterpret_cast<void*>(extension))) {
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
  return kExitOk;
}

// Creates the instance.  kExitOk, or the exit status.
int Session::newinstance() {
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
  return kExitOk;
}

// One model run per FIT or SOLVE statement, in order; a run whose input an
// earlier failed run writes does not run.  The worst status of the runs.
int Session::runall(const std::vector<RunPlan>& plans, RunOrder* order, const std::string& programfile) {
  std::vector<MainInput>& mains = order->mains;
  const std::vector<std::set<std::string>>& produced = order->produced;
  const std::vector<std::map<std::string, size_t>>& producer = order->producer;
  const std::vector<char>& deferred = order->deferred;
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
  return status;
}

// Shutdown: ends the service task, then destroys the instance.  `status`,
// or the shutdown's own failure status.
int Session::shutdown(int status) {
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

// The whole command: the program read and checked, the data sets placed and
// checked, the output set up, the library loaded and its instance made, the
// runs, and shutdown.
int Session::run() {
  std::vector<RunPlan> plans;
  if (const int status = readprogram(&plans); status != kExitOk) return status;
  if (!checkprogram(plans)) return kExitInput;
  RunOrder order;
  if (!placedata(plans, &order)) return kExitInput;
  if (const int status = checktracefile(); status != kExitOk) return status;
  if (trace_ != nullptr) trace_->writable = true;
  if (const int status = checkoutdirs(); status != kExitOk) return status;

  // One document for all the runs (JSON, HTML), ended on every way out.
  const size_t slash = config_.program.find_last_of('/');
  const std::string programfile = config_.program.substr(slash == std::string::npos ? 0 : slash + 1);
  setuptables(programfile);
  struct DocumentEnd {
    ~DocumentEnd() {
      ombhost::tablesenddocument();
      ombhost::tablessetcsvfiles(nullptr);
      ombhost::tablessetrun({});
    }
  } documentend;
  setupmessages();
  struct SinkReset {
    ~SinkReset() {
      ombhost::hostsetmessagesink(nullptr);
      ombhost::hostsetmessageview(nullptr);
    }
  } sinkreset;

  if (const int status = loadlibrary(); status != kExitOk) return status;
  if (const int status = newinstance(); status != kExitOk) return status;
  return shutdown(runall(plans, &order, programfile));
}
}  // namespace drv

int runcommand(const Config& config, Trace* trace, std::FILE* err) {
  drv::Session session(config, trace, err);
  return session.run();
}

int finishoutput(int status, std::FILE* err) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) drv::notestdouterror();
  const int error = drv::g_stdouterror.exchange(0);
  if (error == 0) return status;
  std::fprintf(err, "ombrix: cannot write the standard output: %s; the results are incomplete\n",
               std::strerror(error));
  std::clearerr(stdout);
  return kExitUsage;
}

}  // namespace ombfront
