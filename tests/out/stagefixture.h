// A model with one thread context for the stage-output writers: the output
// fixture's model with method options, a task layout (for group numbers), a
// thread context with one accumulator, the engine's output information, and
// optionally a compiled program.  Tables are read back from their CSV form.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelpix.h"
#include "outfixture.h"

namespace outtest {

// The output information the test's engine hands the writers; null: none.
extern omb::FitOutInfo* g_outinfo;

// One table read back from the CSV rendering.
struct CsvTable {
  std::string path;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  int col(const std::string& name) const {
    for (size_t j = 0; j < columns.size(); ++j)
      if (columns[j] == name) return static_cast<int>(j);
    return -1;
  }
  std::string cell(size_t row, const std::string& name) const {
    const int j = col(name);
    return row < rows.size() && j >= 0 && static_cast<size_t>(j) < rows[row].size() ? rows[row][static_cast<size_t>(j)]
                                                                                      : "<none>";
  }
  double num(size_t row, const std::string& name) const { return std::stod(cell(row, name)); }
};

// Splits one CSV line (quoted fields allowed).
inline std::vector<std::string> csvsplit(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (size_t k = 0; k < line.size(); ++k) {
    const char ch = line[k];
    if (quoted) {
      if (ch == '"' && k + 1 < line.size() && line[k + 1] == '"') {
        field += '"';
        ++k;
      } else if (ch == '"') {
        quoted = false;
      } else {
        field += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      out.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  out.push_back(field);
  return out;
}

// Tables of a CSV rendering by path name.
inline std::map<std::string, CsvTable> parsecsv(const std::string& text) {
  std::map<std::string, CsvTable> tables;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  size_t k = 0;
  while (k < lines.size()) {
    if (lines[k].empty()) {
      ++k;
      continue;
    }
    CsvTable t;
    t.path = lines[k++];
    if (k < lines.size() && !lines[k].empty()) t.columns = csvsplit(lines[k++]);
    while (k < lines.size() && !lines[k].empty()) t.rows.push_back(csvsplit(lines[k++]));
    tables[t.path] = t;
  }
  return tables;
}

struct StageModel : OutModel {
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts counts{};
  omb::OmbThreadCtx ctx{};
  std::vector<omb::FitThreadAcc> accs;
  omb::FitOutInfo info{};
  omb::ZvProgram* prog = nullptr;

  explicit StageModel(const std::string& source = "", bool tables = true) : OutModel(tables) {
    ombhost::hostrecordmessages(true);
    model.methodopts = &method;
    model.solveopts = &solve;
    std::memcpy(method.vardef, "DF      ", 8);
    counts = {0, 0, 0, 1, 1, 1};
    layout.counts = &counts;
    model.layout = &layout;
    accs.resize(1);
    accs[0].ctx = &ctx;
    ctx.model = ctx.model2 = &model;
    ctx.accs = accs.data();
    ctx.pool = model.pool;
    std::memcpy(ctx.vardef, "DF      ", 8);
    model.ctxs = &ctx;
    const uint64_t cdesc[3] = {};
    model.containers = omb::zvnewcontainers(host, cdesc);
    if (!source.empty()) {
      std::vector<kelpix::Diagnostic> diags;
      prog = kelpix::kelpixcompile(source, 1, nullptr, &diags);
      EXPECT_NE(prog, nullptr) << (diags.empty() ? "" : diags.front().text);
      model.program = prog;
    }
    g_outinfo = &info;
  }
  ~StageModel() {
    g_outinfo = nullptr;
    ombhost::hostrecordmessages(false);
    if (model.tablechan != nullptr) close();
    if (prog != nullptr) kelpix::kelpixfree(prog);
    if (model.containers != nullptr) omb::zvrelease(static_cast<omb::ZvContainers*>(model.containers));
  }

  // Makes ctx work on group g (one thread context per level-0 round).
  void setgroup(uint32_t g) {
    counts.l0 = 1;
    ctx.groupcount = g;
  }
  omb::ZvSymbol* sym(const std::string& name) const {
    return prog != nullptr ? prog->find(prog, name.data(), static_cast<int64_t>(name.size()), 0) : nullptr;
  }
  void setkind(omb::ZvSymbol* s, int kind) const {
    prog->kindset(prog, reinterpret_cast<uint64_t>(s), static_cast<uint64_t>(kind));
  }
  const omb::ZvValueRecord* record(omb::ZvSymbol* s) const {
    return prog->valuerecord(prog, reinterpret_cast<uint64_t>(s), 0);
  }
  std::map<std::string, CsvTable> tables() { return parsecsv(render(ombhost::TableFormat::kCsv)); }
  std::string text() { return render(ombhost::TableFormat::kText); }
  int count(uint32_t number) const {
    int n = 0;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs))) n += r.number == number;
    return n;
  }
};

// A symbol list over symbols owned by the caller.
struct SymList {
  std::vector<omb::ZvSymbol*> items;
  omb::FitSymList list{};
  explicit SymList(std::vector<omb::ZvSymbol*> syms) : items(std::move(syms)) {
    list.count = static_cast<uint32_t>(items.size());
    list.items = items.data();
  }
};

inline bool ismissing(double x) { return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFF; }
inline unsigned misscode(double x) { return static_cast<unsigned>((std::bit_cast<uint64_t>(x) >> 40) & 0xFF); }

}  // namespace outtest
