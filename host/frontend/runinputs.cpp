// A run's input data sets before the library sees them: the rows a RANGE
// keeps, the check that subjects come together and that a data set holds
// one BY group, the main input parsed once and prepared, the names the
// program reads checked against its columns, and the observations dealt to
// the tasks.
#include "session.h"

namespace ombfront {
namespace drv {

namespace {

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// How an input other than DATA= is read.
ombhost::CsvOptions furtherinput(DataRole role) {
  // An all-blank _NAME_ or _TYPE_ column holds blank names, not missing numbers.
  ombhost::CsvOptions one;
  one.types = {{"_NAME_", 'c'}, {"_TYPE_", 'c'}};
  // The moment labels of VDATA= are names, the intercept's among them
  // written "1": a label column whose first cell is that one is text too.
  if (role == DataRole::kVData)
    for (const char* label : {"EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL"}) one.types.emplace(label, 'c');
  return one;
}

// Per data row of a file, the values of some of its columns as the BY
// grouping compares them (numbers by value, texts cut to the program's
// length), as the data reader reads the file.
struct RowKeys {
  std::vector<std::string> keys;                 // per data row: the values joined
  std::vector<std::vector<std::string>> values;  // per column found: its values by row
  std::vector<std::string> spellings;            // per column found: the header's name
  bool all = true;                               // every column asked for is in the file
};

// The keys of a parse that kept the cells of the columns `names`.
void keysof(const ombhost::CsvParse& parsed, const std::vector<std::string>& names,
            const std::map<std::string, int32_t>& cuts, RowKeys* out) {
  size_t rows = 0;
  for (const std::string& n : names) {
    std::string spelling;
    std::vector<std::string> v = ombhost::keptvalues(parsed, n, cuts, &spelling);
    if (spelling.empty()) {
      out->all = false;
      continue;
    }
    rows = std::max(rows, v.size());
    out->values.push_back(std::move(v));
    out->spellings.push_back(std::move(spelling));
  }
  out->keys.assign(rows, std::string());
  for (const std::vector<std::string>& v : out->values)
    for (size_t r = 0; r < v.size(); ++r) out->keys[r] += v[r] + '\x1f';
}

bool rowkeys(const std::string& path, ombhost::CsvOptions opt, const std::vector<std::string>& names,
             const std::map<std::string, int32_t>& cuts, RowKeys* out, std::string* why,
             std::vector<std::string>* types = nullptr) {
  for (const std::string& n : names) opt.keep.push_back(n);
  if (types != nullptr) opt.keep.push_back("_TYPE_");
  const auto parsed = ombhost::parsecsv(path, opt, why);
  if (parsed == nullptr) return false;
  if (types != nullptr) *types = ombhost::keptcolumn(*parsed, "_TYPE_");
  keysof(*parsed, names, cuts, out);
  return true;
}

}  // namespace

// Writes the header and the rows of `path` whose RANGE variable lies in the
// range to a temporary file (removed with the session) named in *kept.
// `parsed` is the file's parse, which kept the cells of the RANGE and BY
// variables: the rows are chosen by it and copied line for line, so that a
// quoted cell holding line breaks goes whole and the file is not parsed
// again for them.
bool Session::rangefile(const std::string& path, const ombhost::CsvParse& parsed, const RunPlan& plan,
                        std::string* kept, MainInput* main) {
  auto say = [&](const std::string& text) { problem(plan.rangevar.line, plan.rangevar.column, text); };
  std::string spelling;
  const std::vector<std::string> cells = ombhost::keptcolumn(parsed, plan.rangevar.name, &spelling);
  if (spelling.empty()) {
    say("the RANGE variable " + plan.rangevar.name + " is not a variable of " + path);
    return false;
  }
  main->rangename = spelling;
  // The rows just before the first row in range of each BY group feed the
  // program's lags: they are kept as that group's lead-in (the run's
  // lead-in is the longest lag), those of its own group only: a row of the
  // group before would make a group of lead-in alone.
  // The rows' BY values as the grouping compares them (1 and 1.0 are one
  // group).
  RowKeys by;
  if (!plan.by.empty()) {
    std::vector<std::string> bynames;
    for (const NameRef& n : plan.by) bynames.push_back(n.name);
    keysof(parsed, bynames, textcuts(), &by);
  }
  auto bykey = [&](size_t r) { return r < by.keys.size() ? by.keys[r] : std::string(); };
  std::vector<size_t> chosen;  // the data rows copied, in file order
  struct Before {
    std::string key;
    size_t row;
  };
  std::deque<Before> before;  // rows since the last row in range
  std::string lastkey;        // the BY key of the last row in range
  int64_t rows = 0;           // rows in range
  const size_t leadin = static_cast<size_t>(std::max<int64_t>(programlag_, 0));
  for (size_t r = 0; r < cells.size(); ++r) {
    const std::string v = trimmed(cells[r]);
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    if (v.empty() || end == v.c_str() || *end != '\0' || !(x >= plan.rangefirst && x <= plan.rangelast)) {
      if (leadin > 0) {
        before.push_back({bykey(r), r});
        if (before.size() > leadin) before.pop_front();
      }
      continue;
    }
    // The first row in range of a group (the first of all without BY).
    const std::string key = bykey(r);
    if (rows == 0 || key != lastkey) {
      size_t from = before.size();
      while (from > 0 && before[from - 1].key == key) --from;
      for (size_t k = from; k < before.size(); ++k) chosen.push_back(before[k].row);
    }
    before.clear();
    lastkey = key;
    chosen.push_back(r);
    if (rows == 0) main->rangefirst = x;
    main->rangelast = x;
    ++rows;
  }
  if (rows == 0) {
    say("no row of " + path + " lies in the RANGE");
    return false;
  }
  // The lines copied, [first, end) each: the header's, then those from each
  // chosen row's first line to the next row's (blank lines after it and the
  // line breaks of its quoted cells among them).
  constexpr int64_t kLastLine = std::numeric_limits<int64_t>::max();
  const auto lineof = [&](size_t r) {
    return r < cells.size() ? ombhost::fileline(parsed, static_cast<int64_t>(r)) : kLastLine;
  };
  std::vector<std::pair<int64_t, int64_t>> spans{{1, lineof(0)}};
  // The data set's row (1 = its first data row) and line of each row copied.
  main->rangerows.clear();
  main->rangelines.clear();
  for (const size_t r : chosen) {
    const int64_t first = lineof(r), last = lineof(r + 1);
    main->rangerows.push_back(static_cast<int64_t>(r) + 1);
    main->rangelines.push_back(first);
    if (spans.back().second == first) spans.back().second = last;
    else spans.emplace_back(first, last);
  }
  char name[] = "/tmp/ombrixrangeXXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    std::fprintf(err_, "ombrix: no temporary file for the RANGE rows: %s\n", std::strerror(errno));
    return false;
  }
  close(fd);
  tempfiles_.emplace_back(name);
  tempslots_.push_back(ombhost::registertemporary(tempfiles_.back().c_str()));
  std::ifstream in(path, std::ios::binary);
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!in) {
    std::fprintf(err_, "ombrix: %s: cannot be read\n", path.c_str());
    return false;
  }
  // The file in blocks, each piece of a line written when its line is in a span.
  std::vector<char> block(size_t{1} << 16);
  int64_t line = 1;
  size_t span = 0;
  while (span < spans.size() && out) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    for (const char *p = block.data(), *end = p + n; p < end;) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl != nullptr ? nl + 1 : end;
      while (span < spans.size() && spans[span].second <= line) ++span;
      if (span < spans.size() && spans[span].first <= line) out.write(p, stop - p);
      p = stop;
      if (nl != nullptr) ++line;
    }
  }
  if (in.bad()) {
    std::fprintf(err_, "ombrix: %s: cannot be read\n", path.c_str());
    return false;
  }
  out.close();
  if (!out) {
    std::fprintf(err_, "ombrix: %s: cannot be written\n", name);
    return false;
  }
  *kept = name;
  return true;
}

// A subject is the run of rows that share their SUBJECT values (within a BY
// group): the rows of one subject must stand together, or the subject would
// be taken for two.
bool Session::subjectstogether(const RunPlan& plan, const MainInput& main) {
  // The BY and SUBJECT values as the grouping compares them (1 and 1.0 are
  // one subject), read by the data reader.
  // The parse of the run's rows keeps their cells.
  std::vector<std::string> names = main.by;
  names.insert(names.end(), main.subject.begin(), main.subject.end());
  if (main.parsed == nullptr) return true;
  RowKeys keys;
  keysof(*main.parsed, names, textcuts(), &keys);
  std::set<std::string> ended;
  for (size_t r = 0; r < keys.keys.size(); ++r) {
    const std::string& key = keys.keys[r];
    if (r > 0 && key == keys.keys[r - 1]) continue;
    if (r > 0) ended.insert(keys.keys[r - 1]);
    if (ended.count(key) == 0) continue;
    std::string shown;
    for (size_t k = main.by.size(); k < keys.values.size(); ++k)
      shown += (shown.empty() ? "" : " ") + keys.spellings[k] + "=" + keys.values[k][r];
    problem(plan.subject.front().line, plan.subject.front().column,
            "RANDOM: row " + std::to_string(ombhost::fileline(*main.parsed, static_cast<int64_t>(r))) + " of " + main.file + " comes back to the subject " + shown +
                "; the rows of a subject must stand together");
    return false;
  }
  return true;
}

// ESTDATA=, SDATA= and VDATA= give one set of values for every BY group of
// the run (a FIT's starting values, a SOLVE's estimates, S, the GMM weight):
// their reader takes the rows it uses one after the other, and the last one
// of each kind stands.  A data set whose rows it uses carry the run's BY
// variables with more than one group of values (the OUTEST=, OUTS= or OUTV=
// of a FIT by the same groups) would give every group the last group's
// values: it is refused, naming the groups it holds.
bool Session::onebygroup(const RunPlan& plan, const DataRef& ref, const std::string& path) {
  if (plan.by.empty()) return true;
  if (ref.role != DataRole::kSData && ref.role != DataRole::kEstData && ref.role != DataRole::kVData) return true;
  // The rows' BY values as the grouping compares them (1 and 1.0 are one
  // group), read by the data reader.
  std::vector<std::string> bynames;
  for (const NameRef& n : plan.by) bynames.push_back(n.name);
  RowKeys by;
  std::string why;
  std::vector<std::string> types;  // the rows' _TYPE_ when the file has one
  if (!rowkeys(path, furtherinput(ref.role), bynames, textcuts(), &by, &why, &types))
    return true;  // the reader reports a bad file
  if (!by.all) return true;  // not a data set of these groups
  // ESTDATA=: only the rows of the type TYPE= asks for are read.
  std::string wanted;
  if (ref.role == DataRole::kEstData) {
    const char* type = plan.run.estdatatype;
    wanted = upper(trimmed(std::string(type, strnlen(type, sizeof plan.run.estdatatype))));
  }
  if (wanted.empty()) types.clear();
  std::set<std::string> groups;
  std::string first, second;
  for (size_t r = 0; r < by.keys.size(); ++r) {
    if (!types.empty() && upper(trimmed(types[r])).compare(0, wanted.size(), wanted) != 0) continue;
    if (!groups.insert(by.keys[r]).second) continue;
    std::string shown;
    for (size_t k = 0; k < by.values.size(); ++k)
      shown += (shown.empty() ? "" : " ") + by.spellings[k] + "=" + by.values[k][r];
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
                                                           std::string* why, const MainInput* main) {
  ombhost::CsvOptions opt;
  opt.types = progtypes_;
  opt.readable = readable_;
  if (main != nullptr) {
    opt.origin = main->file;
    opt.originlines = main->rangelines;
  }
  // The cells of the BY and SUBJECT variables, and of the RANGE variable
  // that chooses the rows.
  for (const NameRef& n : plan.by) opt.keep.push_back(n.name);
  for (const NameRef& n : plan.subject) opt.keep.push_back(n.name);
  if (!plan.rangevar.name.empty()) opt.keep.push_back(plan.rangevar.name);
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

// The output of the run that writes the file `path` ("OUT=NAME"), or "".
std::string Session::writerof(const RunPlan& plan, const std::string& path) const {
  const std::string input = fileidentity(path);
  std::string error;
  for (const DataRef& ref : plan.datasets)
    if (isoutput(ref.role))
      if (const std::string out = resolveoutput(ref, places_, &error); !out.empty() && fileidentity(out) == input)
        return std::string(rolename(ref.role)) + "=" + (ref.quoted ? "'" + ref.name + "'" : ref.name);
  for (const StmtPlan& sp : plan.stmts)
    if (!sp.out.name.empty())
      if (const std::string out = resolveoutput(sp.out, places_, &error); !out.empty() && fileidentity(out) == input)
        return std::string(sp.kind == 1 ? "TEST" : "ESTIMATE") + ": OUT=" + sp.out.name;
  return {};
}

// Whether an output of the run writes the file `path` that its input `ref`
// reads; if so, the problem is recorded.
bool Session::overinput(const RunPlan& plan, const DataRef& ref, const std::string& path) {
  const std::string writer = writerof(plan, path);
  if (writer.empty()) return false;
  problem(ref.line, ref.column,
          std::string(rolename(ref.role)) + "=" + (ref.quoted ? "'" + ref.name + "'" : ref.name) + ": " + path +
              " is the file that " + writer + " of the same run writes; an output may not replace an input of its run");
  return true;
}

// ESTDATA= and PARMSDATA= give the parameters' values: a missing or text
// cell where a value row gives one would be passed over, and the run would
// go on with the parameter's PARMS value without a word.  The parameters'
// columns are read as numbers, so that the data reader refuses a text with
// its file, row and column; a missing value is refused the same way.  The
// value rows of ESTDATA= are those of the type TYPE= asks for with a blank
// _NAME_ (a covariance row names a parameter there); every row of
// PARMSDATA= is one.  A parameter without a column in the ESTDATA= of a
// SOLVE keeps its PARMS value, which a note says.  (SDATA= may give one
// triangle of its matrix, the other missing: its reader judges its cells.)
// Null, with the fault said, when the file is no data set or a value is bad.
std::shared_ptr<const ombhost::CsvParse> Session::parsevalues(const RunPlan& plan, const DataRef& ref,
                                                              const std::string& path) {
  ombhost::CsvOptions opt = furtherinput(ref.role);
  const bool values = ref.role == DataRole::kEstData || ref.role == DataRole::kParmsData;
  // The parameters' columns (a dot of a name is written as an underscore).
  std::vector<std::string> columns;
  if (values) {
    for (const NameRef& n : plan.parms) {
      columns.push_back(n.name);
      std::replace(columns.back().begin(), columns.back().end(), '.', '_');
      opt.types.emplace(columns.back(), 'n');
      opt.keep.push_back(columns.back());
    }
    opt.keep.push_back("_TYPE_");
    opt.keep.push_back("_NAME_");
  }
  std::string why;
  auto parsed = ombhost::parsecsv(path, opt, &why);
  if (parsed == nullptr) {
    std::fprintf(err_, "ombrix: %s\n", why.c_str());
    return nullptr;
  }
  if (!values) return parsed;
  const std::vector<std::string> types = ombhost::keptcolumn(*parsed, "_TYPE_");
  const std::vector<std::string> names = ombhost::keptcolumn(*parsed, "_NAME_");
  std::vector<bool> valuerow;
  const char* type = plan.run.estdatatype;
  const std::string wanted = ref.role != DataRole::kEstData
                                 ? std::string()
                                 : upper(trimmed(std::string(type, strnlen(type, sizeof plan.run.estdatatype))));
  const std::string label = std::string(rolename(ref.role)) + "=" + (ref.quoted ? "'" + ref.name + "'" : ref.name);
  std::set<std::string> found;
  for (const std::string& column : columns) {
    std::string spelling;
    const std::vector<std::string> cells = ombhost::keptcolumn(*parsed, column, &spelling);
    if (cells.empty()) continue;
    found.insert(column);
    for (size_t r = 0; r < cells.size(); ++r) {
      if (ref.role == DataRole::kEstData) {
        if (!wanted.empty() && !types.empty() && upper(trimmed(types[r])).compare(0, wanted.size(), wanted) != 0)
          continue;
        if (!names.empty() && !trimmed(names[r]).empty()) continue;
      }
      double x = 0;
      if (!ombhost::parsenumber(trimmed(cells[r]), &x) || !std::isnan(x)) continue;
      problem(ref.line, ref.column,
              label + ": " + path + ": row " + std::to_string(ombhost::fileline(*parsed, static_cast<int64_t>(r))) +
                  ", column " + spelling +
                  ": the value is missing (\"" + trimmed(cells[r]) + "\"); the run cannot do without it");
      return nullptr;
    }
  }
  if (ref.role == DataRole::kEstData && plan.mode == 2 && !config_.quiet)
    for (size_t k = 0; k < columns.size(); ++k)
      if (found.count(columns[k]) == 0)
        std::fprintf(err_, "NOTE: %s: %s has no column %s: the parameter %s keeps its PARMS value.\n", label.c_str(),
                     path.c_str(), columns[k].c_str(), plan.parms[k].name.c_str());
  return parsed;
}

bool Session::prepareinputs(const RunPlan& plan, MainInput* main, bool outputs, bool inputs) {
  bool ok = true;
  // ---- outputs: each a file an output may replace, no two of the run the
  // same file (one of the two would be lost)
  std::map<std::string, std::string> written;  // file identity -> who writes it
  const std::string programid = fileidentity(config_.program);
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
    // The model program is the first input of every run: no output replaces it.
    const std::string id = fileidentity(path);
    if (!id.empty() && id == programid) {
      problem(ref.line, ref.column,
              label + ": " + path + " is the model program; an output may not replace an input of its run");
      ok = false;
      return;
    }
    if (auto [at, fresh] = written.emplace(id, who); !fresh) {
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
    // An output of the run over one of its inputs would replace the data
    // it reads with the run's results, whether the user gave that file or
    // an earlier run of the program wrote it (a file an earlier run writes
    // may be written again by a run that does not read it).
    if (overinput(plan, ref, path)) {
      ok = false;
      continue;
    }
    inputfiles_.push_back(path);
    if (!onebygroup(plan, ref, path)) {
      ok = false;
      continue;
    }
    if (ref.role != DataRole::kData) {
      // The run opens its other inputs as it goes; a file that is no data
      // set at all (empty, no header, a broken row) or a bad value is said
      // now, with its place, before anything runs.
      if (parsevalues(plan, ref, path) == nullptr) ok = false;
      continue;
    }
    std::string why;
    // Read and check the whole file once; its names decide the types.
    ombhost::CsvOptions opt;
    opt.cuts = textcuts();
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
    if (plan.mode == 1 && !plan.weight.name.empty() && assigned_.count(upper(plan.weight.name)) == 0 &&
        !config_.quiet) {
      // A row whose weight is negative is not used, as one whose weight is
      // missing: say how many there are, and why they are left out.
      int64_t first = 0;
      const int64_t negative = ombhost::negativecells(*parsed, plan.weight.name, &first);
      if (negative == 1)
        std::fprintf(err_, "NOTE: %s: row %lld has a negative value of the weight %s; the estimation does not use "
                     "it.\n", path.c_str(), static_cast<long long>(first), plan.weight.name.c_str());
      else if (negative > 1)
        std::fprintf(err_, "NOTE: %s: %lld rows (the first is row %lld) have negative values of the weight %s; the "
                     "estimation does not use them.\n", path.c_str(), static_cast<long long>(negative),
                     static_cast<long long>(first), plan.weight.name.c_str());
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
      if (!rangefile(path, *parsed, plan, &kept, main)) {
        ok = false;
        continue;
      }
      parsed = parsemain(plan, kept, &why, main);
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
      byopt.cuts = textcuts();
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
  const auto maptask = m->callbacks->maptask;
  const int32_t scheme1 = static_cast<int32_t>(m->layout->scheme1);
  // Scheme 3 deals a group's observations over the sub-tasks of its block by
  // the position that it is given: the position of a row is the share of its
  // group's run of blocks (kObsBlockRows rows each, counted over the input's
  // rows) that it falls in, so every sub-task gets whole blocks, in order.
  int64_t parts = 1;
  if (plan.mode == 1 && scheme1 == 3) {
    int32_t count = 0, stride = 0;
    m->callbacks->schemesize(m, scheme1, &count, &stride);
    parts = std::max<int64_t>(1, int64_t{count} / std::max<int64_t>(1, int64_t{stride} * std::max<int64_t>(1, nctx)));
  }
  ombhost::CsvOptions opt;
  opt.types = progtypes_;
  opt.cuts = textcuts();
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
  st->desctable.descs[omb::kDescMain] = ds->desc();
  // An ID variable goes to the output data sets as the input holds it,
  // cut to the program's length for it as the program would read it.
  std::map<std::string, int32_t> idlengths;
  for (const std::string& id : main.id)
    if (const auto it = progwidths_.find(upper(id)); it != progwidths_.end() && it->second > 0)
      idlengths[upper(id)] = it->second;
  st->service.settextlengths(std::move(idlengths));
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
  m->callbacks->collist(m, ds->desc());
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
      auto in = path.empty() ? nullptr : ombhost::opencsv(path, furtherinput(ref.role), &why);
      if (in == nullptr) {
        std::fprintf(err_, "ombrix: %s\n", path.empty() ? error.c_str() : why.c_str());
        return false;
      }
      st->desctable.descs[descentry(ref.role)] = in->desc();
      m->callbacks->collist(m, in->desc());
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
    st->desctable.descs[descentry(ref.role)] = &out->desc;
    st->service.addoutput(&out->desc, path);
    st->outputs.push_back(std::move(out));
  }
  (void)nctx;
  return true;
}

}  // namespace drv
}  // namespace ombfront
