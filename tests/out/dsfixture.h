// A model for the output data sets: several thread contexts, each with one
// sub-task (task t) and one accumulator; the front end's data service, which
// writes every registered output description as a CSV file; output
// descriptions made as the front end makes them; a main input read from a
// CSV text with its BY groups dealt to the thread contexts; equation and
// parameter symbols made by hand; and a compiled program that answers value
// addresses per program instance.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame/data.h"
#include "hostdata.h"
#include "outfixture.h"
#include "stagefixture.h"
#include "zvprogram.h"

namespace outtest {

// An output data set as the front end builds it: an empty description with
// a variable set and one writer entry per part.
struct OutputSet {
  omb::OmbDataDesc desc{};
  std::vector<omb::OmbObsCursor> entries;
  std::string path;
  OutputSet(int32_t parts, std::string file) : entries(static_cast<size_t>(parts)), path(std::move(file)) {
    desc.vars = ombhost::newvarset();
    desc.obsoff = -1;
    desc.fieldoff = -1;
    desc.nexttaskoff = -1;
    for (auto& e : entries) e.desc = &desc;
    desc.nparts = parts;
    desc.cursors = entries.data();
    desc.name = path.c_str();
  }
  ~OutputSet() { desc.vars->release(desc.vars); }
};

// A CSV file read back: header names and rows of cells.
struct CsvFile {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool exists = false;
  int col(const std::string& name) const {
    for (size_t j = 0; j < columns.size(); ++j)
      if (columns[j] == name) return static_cast<int>(j);
    return -1;
  }
  std::string cell(size_t row, const std::string& name) const {
    const int j = col(name);
    return row < rows.size() && j >= 0 ? rows[row][static_cast<size_t>(j)] : "<none>";
  }
  double num(size_t row, const std::string& name) const {
    double v = 0.0;
    EXPECT_TRUE(ombhost::parsenumber(cell(row, name), &v)) << name << " = " << cell(row, name);
    return v;
  }
};

inline CsvFile readcsv(const std::string& path) {
  CsvFile f;
  std::ifstream in(path);
  if (!in) return f;
  f.exists = true;
  std::string line;
  if (std::getline(in, line)) f.columns = csvsplit(line);
  while (std::getline(in, line)) f.rows.push_back(csvsplit(line));
  return f;
}

// A compiled program that knows only value addresses: symbol -> one value
// per program instance (instances are the addresses of the sub-tasks' words).
struct AddressProgram {
  omb::ZvProgram prog{};
  std::map<std::pair<const omb::ZvSymbol*, const void*>, double> values;
  std::vector<void*> instances;          // per task
  std::vector<omb::ZvSymbol*> symbols;   // walked by the next-symbol method
  static AddressProgram*& current() {
    static AddressProgram* p = nullptr;
    return p;
  }
  AddressProgram() {
    current() = this;
    prog.address = [](omb::ZvProgram*, omb::ZvSymbol* sym, void* instance, int64_t) -> double* {
      auto it = current()->values.find({sym, instance});
      return it == current()->values.end() ? nullptr : &it->second;
    };
    prog.instance = [](omb::ZvProgram*, int64_t k) -> void* {
      auto& v = current()->instances;
      return k >= 0 && static_cast<size_t>(k) < v.size() ? v[static_cast<size_t>(k)] : nullptr;
    };
    prog.next = [](omb::ZvProgram*, omb::ZvSymbol* prev) -> omb::ZvSymbol* {
      auto& v = current()->symbols;
      if (prev == nullptr) return v.empty() ? nullptr : v.front();
      for (size_t j = 0; j + 1 < v.size(); ++j)
        if (v[j] == prev) return v[j + 1];
      return nullptr;
    };
  }
  ~AddressProgram() { current() = nullptr; }
};

struct DsModel : OutModel {
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts counts{};
  std::vector<omb::OmbThreadCtx> ctxs;
  std::deque<omb::FitThreadAcc> accs;
  std::deque<omb::OmbSubTask> subs;
  std::vector<omb::OmbTaskRec> tasks;
  void* descs[omb::kDescTableWords] = {};
  ombhost::DataService service;
  std::deque<OutputSet> outputs;
  std::unique_ptr<ombhost::InputDataSet> input;
  std::deque<omb::ZvSymbol> syms;
  std::deque<std::string> names;
  std::deque<std::vector<omb::ZvSymbol*>> lists;
  AddressProgram program;
  std::string dir;

  explicit DsModel(int32_t nctx = 1) : OutModel(false), ctxs(static_cast<size_t>(nctx)), tasks(static_cast<size_t>(nctx)) {
    ombhost::hostrecordmessages(true);
    model.methodopts = &method;
    model.solveopts = &solve;
    counts = {1.0, 0, 0, static_cast<uint32_t>(nctx), 1, 1};
    run.workers = nctx;
    layout.counts = &counts;
    model.layout = &layout;
    model.datadescs = descs;
    model.datasvc = service.object();
    model.tasks = tasks.data();
    model.program = &program.prog;
    model.ctxs = ctxs.data();
    for (int32_t t = 0; t < nctx; ++t) {
      omb::OmbThreadCtx& c = ctxs[static_cast<size_t>(t)];
      accs.emplace_back();
      subs.emplace_back();
      c.model = c.model2 = &model;
      c.accs = &accs.back();
      c.accs->ctx = &c;
      c.subcount = 1;
      c.subtasks = &subs.back();
      subs.back().ctx = &c;
      subs.back().taskid = static_cast<uint32_t>(t);
      subs.back().instance = &subs.back();  // a distinct instance per sub-task
      c.pool = model.pool;
      c.curproblem = &c.problems[omb::kProbMain];
      std::memcpy(c.stagename, "OLS             ", 16);
      tasks[static_cast<size_t>(t)].model = &model;
      program.instances.push_back(subs.back().instance);
    }
    dir = testing::TempDir() + "outds_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_";
  }
  ~DsModel() { ombhost::hostrecordmessages(false); }

  // A symbol made by hand.
  omb::ZvSymbol* sym(const std::string& name) {
    names.push_back(name);
    syms.emplace_back();
    syms.back().name = names.back().data();
    syms.back().namelen = static_cast<uint16_t>(name.size());
    syms.back().cls = 'v';
    syms.back().type = 'n';
    return &syms.back();
  }
  omb::FitSymList symlist(const std::vector<omb::ZvSymbol*>& items) {
    lists.push_back(items);
    omb::FitSymList l{};
    l.count = static_cast<uint32_t>(items.size());
    l.items = lists.back().data();
    return l;
  }
  // Equations (dependent variables) of the main problem of every context.
  void equations(const std::vector<std::string>& deps) {
    std::vector<omb::ZvSymbol*> v;
    for (const auto& d : deps) v.push_back(sym(d));
    std::vector<omb::ZvSymbol*> r;
    for (const auto& d : deps) r.push_back(sym("RESID." + d));
    for (auto& c : ctxs) {
      c.problems[omb::kProbMain].vars = symlist(v);
      c.problems[omb::kProbMain].resfns = symlist(r);
    }
  }
  // An output description in place k with `parts` writer entries, written to
  // dir + file by the data service.
  omb::OmbDataDesc* output(int k, int32_t parts, const std::string& file) {
    outputs.emplace_back(parts, dir + file);
    descs[k] = &outputs.back().desc;
    service.addoutput(&outputs.back().desc, outputs.back().path);
    return &outputs.back().desc;
  }
  // The main input from CSV text, BY group g dealt to part g mod nctx.
  void maininput(const std::string& text, const std::vector<std::string>& by, bool byrow = false) {
    const std::string path = dir + "main.csv";
    std::ofstream(path) << text;
    ombhost::CsvOptions opt;
    opt.by = by;
    opt.nparts = static_cast<int32_t>(ctxs.size());
    const int32_t n = opt.nparts;
    if (byrow) opt.partof = [n](int64_t row, int64_t) { return static_cast<int32_t>(row % n); };
    else opt.partof = [n](int64_t, int64_t group) { return static_cast<int32_t>(group % n); };
    std::string error;
    input = ombhost::opencsv(path, opt, &error);
    ASSERT_NE(input, nullptr) << error;
    descs[omb::kDescMain] = input->desc();
  }
  // Moves the main cursor of context t past its group's k-th record, so that
  // the cursor's previous record is that record.
  void standafter(int32_t t, int64_t k) {
    omb::OmbObsCursor* cur = input->desc()->cursors + t;
    omb::ombcurrewind(cur);
    for (int64_t j = 0; j <= k; ++j) omb::ombcurnext(cur);
  }
  // Closes the data service (writes the files); 0 on success.
  omb::ZvStatus closeall() { return service.close(); }
  CsvFile file(const std::string& name) { return readcsv(dir + name); }
  int count(uint32_t number) const {
    int n = 0;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs))) n += r.number == number;
    return n;
  }
};

}  // namespace outtest
