// A model with one thread context on the process host for the statistics
// tests: pool, recorded messages, option records, sub-tasks, one block
// accumulator, problems made from small tables, and a compiled program made
// by hand (symbols by name, lists, values) for the routines that ask it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "hostrt.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace fsttest {

// Builds in memory the model state that the statistics routines read, so a test can call one
// routine directly. A test creates a StatModel, fills a problem slot, makes it current in the
// context, allocates S matrices if needed, and afterwards reads results from the context, the
// accumulator or the recorded messages. FakeProgram answers program calls from maps that the test
// fills. Symmetric matrices are packed lower triangles, row by row; this index accepts either
// order, so (2, 0) and (0, 2) both give 3.
inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

inline double missing() { return omb::ombmissing(); }
inline bool ismissing(double v) { return omb::ombismissing(v); }

// ---------------------------------------------------------------------------
// A compiled program made by hand: the methods the statistics code calls.
// ---------------------------------------------------------------------------
struct FakeProgram {
  omb::ZvProgram prog{};
  // Symbols and names are handed out by address. A deque keeps its elements in place when it grows
  // at the end, where a vector could move them.
  std::deque<omb::ZvSymbol> syms;
  std::deque<std::string> names;
  std::map<std::string, omb::ZvSymbol*> byname;
  std::map<const omb::ZvSymbol*, double> given;      // values the program reports as given (method 58)
  std::map<const omb::ZvSymbol*, double> setvalues;  // values set through method 57
  std::map<const omb::ZvSymbol*, double> taskvalue;  // value on the first task (method 59)
  std::map<const omb::ZvSymbol*, int> rejected;      // method 131 answers 0 for these
  // One backing vector for each list set up by initlist, kept until the program is destroyed.
  std::deque<std::vector<omb::ZvSymbol*>> storage;
  int resets = 0;
  std::map<uint32_t, int> runs;  // executions of the program per task (method 33)

  // The callbacks below capture nothing, so they reach their state through this pointer. Keep one
  // FakeProgram alive at a time: a second one takes over the pointer, and destroying either clears
  // it.
  static FakeProgram*& current() {
    static FakeProgram* p = nullptr;
    return p;
  }

  FakeProgram() {
    current() = this;
    prog.find = [](omb::ZvProgram*, const char* name, int64_t len, int64_t) -> omb::ZvSymbol* {
      auto it = current()->byname.find(std::string(name, static_cast<size_t>(len)));
      return it == current()->byname.end() ? nullptr : it->second;
    };
    prog.initlist = [](omb::ZvProgram*, omb::ZvSymList* list, int64_t cap) -> int64_t {
      current()->storage.emplace_back();
      current()->storage.back().reserve(static_cast<size_t>(cap > 0 ? cap : 1));
      list->count = 0;
      list->items = current()->storage.back().data();
      // The capacity field carries the address of the backing vector, not a size. append casts it
      // back, so a list must pass through initlist first and keep this field unchanged.
      list->capacity = reinterpret_cast<uint64_t>(&current()->storage.back());
      return 0;
    };
    prog.append = [](omb::ZvProgram*, omb::ZvSymList* list, omb::ZvSymbol* sym) -> int64_t {
      auto* vec = reinterpret_cast<std::vector<omb::ZvSymbol*>*>(list->capacity);
      vec->push_back(sym);
      // push_back may move the block, so items is refreshed on each append; a pointer to the items
      // taken earlier may be stale.
      list->items = vec->data();
      list->count = static_cast<uint32_t>(vec->size());
      return 0;
    };
    prog.anyrelated = [](omb::ZvProgram*, omb::ZvSymbol* sym, int64_t, int64_t, int64_t) -> int64_t {
      // Being in the map is what counts; the mapped number is not read.
      return current()->rejected.count(sym) != 0 ? 0 : 1;
    };
    prog.values = [](omb::ZvProgram*, omb::ZvSymbol* sym, double** out, uint32_t* count) -> int64_t {
      // A listed symbol yields a pointer to its single value inside the map, so a write through it
      // changes the map; an unlisted one yields null and count 0.
      auto it = current()->given.find(sym);
      if (it == current()->given.end()) {
        *out = nullptr;
        *count = 0;
      } else {
        *out = &it->second;
        *count = 1;
      }
      return 0;
    };
    prog.setvalue = [](omb::ZvProgram*, omb::ZvSymbol* sym, double* value, int64_t) -> int64_t {
      // The value is only recorded. It does not reach the given map, so a later call of values
      // still reports what the test put there.
      current()->setvalues[sym] = *value;
      return 0;
    };
    prog.address = [](omb::ZvProgram*, omb::ZvSymbol* sym, void*, int64_t) -> double* {
      // The answer depends on the symbol alone, whichever task is passed; an unlisted symbol gives
      // null.
      auto it = current()->taskvalue.find(sym);
      return it == current()->taskvalue.end() ? nullptr : &it->second;
    };
    prog.reset = [](omb::ZvProgram*, int64_t, const omb::ZvResetRecord*) -> int64_t {
      ++current()->resets;
      return 0;
    };
    prog.run = [](omb::ZvProgram*, omb::FitExecRequest* req) -> int64_t {
      // Only counts the execution for this task; nothing is evaluated, so a test must supply the
      // values that a run would have produced.
      ++current()->runs[req->task];
      return 0;
    };
  }
  ~FakeProgram() { current() = nullptr; }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  omb::ZvSymbol* make(const std::string& name, char cls = omb::kSymVariable) {
    names.push_back(name);
    omb::ZvSymbol s{};
    // The symbol points at the stored copy of the name, so the caller's string may be temporary. A
    // second make with the same name makes find return the newer symbol, while the older one
    // remains valid.
    s.name = names.back().data();
    s.namelen = static_cast<uint16_t>(name.size());
    s.cls = cls;
    syms.push_back(s);
    byname[name] = &syms.back();
    return &syms.back();
  }
};

// ---------------------------------------------------------------------------
// One problem from a small table: equations, parameters and derivative items.
// ---------------------------------------------------------------------------
struct ProblemSpec {
  int32_t neqs = 1;
  int32_t nparms = 0;
  int32_t ncols = 0;                 // order of the cross-product matrix
  int32_t ninst = 0;
  // The three item vectors run in parallel and need equal lengths. With itemeq {0, 1, 1}, itemcol
  // {2, 3, 4} and itemparm {0, 0, 1}, parameter 0 has its derivatives in row 2 for equation 0 and
  // row 3 for equation 1.
  std::vector<int32_t> itemeq;       // per derivative item: equation,
  std::vector<int32_t> itemcol;      //   row in the cross-products,
  std::vector<int32_t> itemparm;     //   parameter position
  std::vector<int32_t> rescol;       // per equation: its residual row
};

// ---------------------------------------------------------------------------
// The model.
// ---------------------------------------------------------------------------
struct StatModel {
  uint32_t mode = 1;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fit{};
  omb::OmbInstance instance{};
  omb::OmbModel model{};
  omb::OmbThreadCtx ctx{};
  // All entries start null, so a data set is absent until a test stores its descriptor.
  void* descs[omb::kDescTableWords] = {};
  std::vector<omb::OmbTaskRec> tasks;
  std::vector<omb::OmbSubTask> subs;
  std::vector<omb::FitThreadAcc> accs;
  // Storage of the problems.
  std::deque<std::vector<int32_t>> ints;
  std::deque<std::vector<double>> dbls;
  std::deque<std::vector<omb::FitParmRec>> parmrecs;
  std::deque<std::vector<omb::FitEqRec>> eqrecs;
  std::deque<std::vector<omb::FitEntry>> entries;
  std::deque<std::vector<omb::ZvSymbol*>> symlists;
  std::deque<std::vector<omb::FitParmSlot>> slots;
  std::deque<omb::ZvSymbol> syms;
  std::deque<std::string> symnames;

  explicit StatModel(uint32_t nsub = 2) {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    ombhost::hostrecordmessages(true);
    const uint64_t desc[3] = {};
    model.pool = omb::zvnewpool(host, desc, nullptr, nullptr);
    const uint64_t mdesc[11] = {};
    model.msgs = omb::zvnewmessages(host, mdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    run.singulartol = 1e-12;
    std::memcpy(method.vardef, "DF      ", 8);
    model.runopts = &run;
    model.methodopts = &method;
    model.solveopts = &solve;
    model.instance = &instance;
    model.datadescs = descs;
    fit = {0, 0, 1, 1, 1, nsub};
    layout.counts = &fit;
    model.layout = &layout;
    // tasks, subs and accs get their final size before their addresses go into the model and
    // context; resizing them later could leave those pointers dangling.
    tasks.resize(nsub);
    model.tasks = tasks.data();
    subs.resize(nsub);
    accs.resize(1);
    ctx.model = ctx.model2 = &model;
    ctx.subcount = static_cast<int32_t>(nsub);
    ctx.subtasks = subs.data();
    ctx.accs = accs.data();
    ctx.pool = model.pool;
    // The context has its own VARDEF= beside the one in the method options. The tests of the
    // divisors change this one.
    std::memcpy(ctx.vardef, "DF      ", 8);
    model.ctxs = &ctx;
    for (uint32_t j = 0; j < nsub; ++j) {
      subs[j].ctx = &ctx;
      subs[j].taskid = j;
      tasks[j].model = &model;
    }
    accs[0].ctx = &ctx;
  }
  ~StatModel() {
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  StatModel(const StatModel&) = delete;
  StatModel& operator=(const StatModel&) = delete;

  std::vector<ombhost::MessageRecord> messages() const {
    return ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs));
  }
  // Counts over the whole life of the model, so a message repeated by a second call to a routine
  // shows up as 2.
  int count(uint32_t number) const {
    int n = 0;
    for (const auto& r : messages()) n += r.number == number;
    return n;
  }

  // Each call returns a new block that lives as long as the model; nothing is freed or reused
  // earlier.
  double* vec(size_t n, double fill = 0.0) {
    dbls.emplace_back(n, fill);
    return dbls.back().data();
  }
  int32_t* ivec(const std::vector<int32_t>& v) {
    ints.push_back(v);
    return ints.back().data();
  }
  // Makes a symbol owned by the model. It is not entered in FakeProgram, so find does not return
  // it.
  omb::ZvSymbol* sym(const std::string& name) {
    symnames.push_back(name);
    omb::ZvSymbol s{};
    s.name = symnames.back().data();
    s.namelen = static_cast<uint16_t>(name.size());
    s.cls = omb::kSymVariable;
    syms.push_back(s);
    return &syms.back();
  }

  // Fills problem `slot` from a table; parameters p0, p1, ... with their
  // current values in `values` (one per parameter, in a stable block), and
  // one parameter slot per sub-task.
  omb::FitProblem& problem(int32_t slot, const ProblemSpec& sp) {
    omb::FitProblem& p = ctx.problems[slot];
    // Clears whatever an earlier call left in the slot, so fields the table does not cover, such
    // as eqsyms or parmmap, must be set after this call.
    p = omb::FitProblem{};
    symlists.emplace_back();
    for (int32_t i = 0; i < sp.nparms; ++i) symlists.back().push_back(sym("p" + std::to_string(slot) + "_" + std::to_string(i)));
    p.parms.count = static_cast<uint32_t>(sp.nparms);
    // Taken after the last push_back, since growth could have moved the block.
    p.parms.items = symlists.back().data();
    p.resfns.count = static_cast<uint32_t>(sp.neqs);
    p.nparms = sp.nparms;
    p.nparms1 = sp.nparms + 1;
    p.ncols = sp.ncols;
    p.ninst = sp.ninst;
    // At least one record is allocated even without parameters, so the pointer refers to real
    // storage.
    parmrecs.emplace_back(static_cast<size_t>(sp.nparms > 0 ? sp.nparms : 1));
    p.parmrecs = parmrecs.back().data();
    double* values = vec(static_cast<size_t>(sp.nparms > 0 ? sp.nparms : 1));
    for (int32_t i = 0; i < sp.nparms; ++i) {
      p.parmrecs[i].valueaddr = &values[i];
      p.parmrecs[i].start = 0.0;
    }
    eqrecs.emplace_back(static_cast<size_t>(sp.neqs));
    p.eqrecs = eqrecs.back().data();
    const int32_t nitems = static_cast<int32_t>(sp.itemeq.size());
    p.nentries = nitems;
    p.entryeq = ivec(sp.itemeq);
    p.entrycol = ivec(sp.itemcol);
    p.entryparm = ivec(sp.itemparm);
    for (int32_t e = 0; e < sp.neqs; ++e) {
      entries.emplace_back();
      // Picks this equation's items in table order. With itemeq {0, 1, 1}, equation 0 gets one
      // entry and equation 1 gets two.
      for (int32_t k = 0; k < nitems; ++k) {
        if (sp.itemeq[k] != e) continue;
        omb::FitEntry en{};
        en.parm = sp.itemparm[k] < sp.nparms ? p.parms.items[sp.itemparm[k]] : nullptr;
        en.index = sp.itemparm[k];
        en.column = sp.itemcol[k];
        entries.back().push_back(en);
        ++p.parmrecs[sp.itemparm[k]].usecount;
      }
      p.eqrecs[e].entries = entries.back().data();
      p.eqrecs[e].nentries = static_cast<int32_t>(entries.back().size());
      // An equation beyond the end of rescol gets residual row 0.
      p.eqrecs[e].rescolumn = e < static_cast<int32_t>(sp.rescol.size()) ? sp.rescol[e] : 0;
      p.eqrecs[e].eqindex = e;
    }
    for (int32_t s = 0; s < ctx.subcount; ++s) {
      slots.emplace_back(static_cast<size_t>(sp.nparms > 0 ? sp.nparms : 1));
      subs[s].slots[slot].parms = slots.back().data();
      // Each sub-task gets its own zeroed cell for each parameter, apart from the values block
      // above, so writing one sub-task's value changes neither another's nor the current value.
      for (int32_t i = 0; i < sp.nparms; ++i) slots.back()[i].addr = vec(1);
    }
    return p;
  }

  // S matrices of order m in the context (S, its copies) and the residual size.
  void smatrices(int32_t m) {
    // Packed size: order 3 needs 3 * 4 / 2 = 6 elements, so ressize becomes 48, in bytes and not
    // elements.
    const size_t n = static_cast<size_t>(m) * (m + 1) / 2;
    ctx.ressize = static_cast<int64_t>(n * sizeof(double));
    ctx.s = vec(n);
    // The copies are separate zeroed blocks, so a test can set a previous S here without touching
    // the current one. Calling again replaces all five pointers and loses earlier contents.
    ctx.scopy = vec(n);
    ctx.resmat1 = vec(n);
    ctx.resmat2 = vec(n);
    ctx.ssaved = vec(n);
  }
};

// Packed lower triangle of the cross-products of the columns of a row-major
// table (rows observations).
inline std::vector<double> crossproducts(const std::vector<std::vector<double>>& rows) {
  // The first row sets the width, so the others must be at least as wide; an empty table gives an
  // empty result. Rows {1, 2} and {3, 4} give 1 + 9 = 10, 2 + 12 = 14 and 4 + 16 = 20.
  const size_t m = rows.empty() ? 0 : rows[0].size();
  std::vector<double> x(m * (m + 1) / 2, 0.0);
  for (const auto& r : rows)
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j <= i; ++j) x[static_cast<size_t>(pk(static_cast<int64_t>(i), static_cast<int64_t>(j)))] += r[i] * r[j];
  return x;
}

}  // namespace fsttest
