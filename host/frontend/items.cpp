// The output items of a run (the library's item tree) shown as tables of the
// run's own table channel, so that they are rendered with its tables, in the
// same format and order: path "NAME SECOND NUMBER" like the tables'.
//
// Items of labelled values (ModSummary, ConvCrit, RangeInfo, ...) become a
// table of two columns, the text Label and the Value, a number or a text by
// the entry; items of note lines
// (Equations, ModVars) a table of two columns, Section and Contents, built
// from the lines' levels (see notesections); matrix items (Hessian, CovB,
// CorrB, CovResiduals, CorrResiduals, an ESTIMATE's CovBn/CorrBn) a table of
// a Name column and one numeric column per row name; the residual-plot data
// (ResidualPlots) a table of one row per equation and observation, read back
// from the files its stage wrote.  The other opaque items are left to the
// writers that know their layout.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "items.h"
#include "out/out.h"
#include "out/outest.h"
#include "sim/simstruct.h"
#include "zvgrun.h"
#include "zvprogram.h"

namespace ombfront {
namespace {

using omb::OutItem;
using omb::OutItemEntry;
using omb::OutItemList;
using omb::OutNoteLine;

constexpr int32_t kTextWidth = 260;

const std::set<std::u16string>& entryitems() {
  static const std::set<std::u16string> names = {
      u"WgtVar", u"LagLength", u"ModSummary", u"PerformanceSummary", u"EstSummaryStats", u"EstSummaryMiss",
      u"MinSummary", u"ConvCrit", u"RangeInfo", u"SimulationSummary"};
  return names;
}
const std::set<std::u16string>& noteitems() {
  static const std::set<std::u16string> names = {u"Equations", u"ModVars"};
  return names;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Significant digits of a format name such as "BEST8." (8 without one).
int digitsof(const char* format) {
  if (format == nullptr) return 8;
  int digits = 0;
  for (const char* p = format; *p != '\0'; ++p)
    if (*p >= '0' && *p <= '9') digits = digits * 10 + (*p - '0');
  return digits > 0 && digits <= 17 ? digits : 8;
}

// An entry's value as a cell of the Value column: numbers stay numbers (with
// the digits of their format), texts come blank-padded on either side, a
// missing value is the standard missing value.
constexpr uint64_t kMissingValueBits = 0xFFFFD10000000000ull;

struct EntryValue {
  ombhost::TableMixedValue cell;
  std::string text;
};

EntryValue entryvalue(const OutItemEntry& e) {
  EntryValue v;
  if (e.value == nullptr) {
    v.cell.type = omb::kOutDouble;
    std::memcpy(&v.cell.number, &kMissingValueBits, sizeof v.cell.number);
    return v;
  }
  switch (e.type) {
    case 0:
      v.cell.type = omb::kOutInt32;
      std::memcpy(&v.cell.integer, e.value, sizeof v.cell.integer);
      break;
    case 1:
      v.cell.type = omb::kOutDouble;
      v.cell.digits = digitsof(e.format);
      std::memcpy(&v.cell.number, e.value, sizeof v.cell.number);
      break;
    default: {
      std::string text(static_cast<const char*>(e.value), static_cast<size_t>(e.length));
      text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
      v.text = trimmed(text.substr(0, text.find('\0')));
      v.cell.type = omb::kOutText8;
      break;
    }
  }
  return v;
}

// A new table of the channel at `path` (no title when `title` is empty), or
// null when the channel makes none.
omb::ZvTable* createtable(omb::ZvTableChannel* channel, const std::u16string& path, const std::u16string& title) {
  omb::OutTableDesc desc{};
  desc.path = path.c_str();
  desc.pathlen = path.size();
  desc.title = title.empty() ? nullptr : title.c_str();
  desc.titlelen = title.size();
  desc.kind = 1;
  const auto create = omb::outmethod<omb::ZvChannelCreateFn>(channel, omb::kChannelCreate);
  return create != nullptr ? create(channel, &desc, 0) : nullptr;
}

// A table of text columns on the channel, filled row by row.
class TextTable {
 public:
  // `mixed`: the last column holds cells of their own type (row() then
  // takes its value from `last`).
  TextTable(omb::ZvTableChannel* channel, const std::u16string& path, const std::u16string& title,
            const std::vector<const char*>& columns, bool mixed = false) {
    table_ = createtable(channel, path, title);
    const auto add = omb::outmethod<omb::ZvTableAddFn>(table_, omb::kTableAddColumn);
    slots_.resize(columns.size());
    binds_.resize(columns.size());
    for (size_t k = 0; k < columns.size() && add != nullptr; ++k) {
      slots_[k].assign(kTextWidth + 1, ' ');
      omb::OutColumnDesc col{};
      col.name = columns[k];
      const bool last = mixed && k + 1 == columns.size();
      col.type = last ? ombhost::kTableMixed : omb::kOutText8;
      col.width = last ? sizeof(ombhost::TableMixedValue) : kTextWidth;
      col.bind = &binds_[k];
      binds_[k].column = add(table_, &col, 0);
      binds_[k].value = slots_[k].data();
    }
  }
  void row(const std::vector<std::string>& cells, const ombhost::TableMixedValue* last = nullptr) {
    for (size_t k = 0; k < binds_.size() && (k < cells.size() || last != nullptr); ++k) {
      auto* column = static_cast<omb::ZvTableColumn*>(binds_[k].column);
      const auto copy = omb::outmethod<omb::ZvTableCopyFn>(column, omb::kColumnCopyValue);
      if (copy == nullptr) continue;
      if (last != nullptr && k + 1 == binds_.size()) {
        copy(column, column->word, last);
        continue;
      }
      std::string& slot = slots_[k];
      std::fill(slot.begin(), slot.end() - 1, ' ');
      slot.back() = '\0';
      std::memcpy(slot.data(), cells[k].data(), std::min<size_t>(cells[k].size(), kTextWidth));
      copy(column, column->word, slot.data());
    }
    const auto emit = omb::outmethod<omb::ZvTableEmitFn>(table_, omb::kTableEmitRow);
    if (emit != nullptr) emit(table_);
  }

 private:
  omb::ZvTable* table_ = nullptr;
  std::vector<std::string> slots_;
  std::vector<omb::OutColumnBind> binds_;
};

// ---- note lines as sections -------------------------------------------------
// A note item is an outline: level-2 lines are headings, level-3 lines the
// entries under them, deeper lines the arguments of the entry before them (a
// text line at level 5 the argument of the level-4 text before it; a value
// line always an argument of the entry).  A heading ending in "= " is an
// equation whose single entry is its form, "F(A0, A1(X))".  A level-1 line
// other than the title is a heading of its own.
struct NoteArg {
  std::string text;
  std::vector<std::string> subs;
};
struct NoteEntry {
  std::string text;
  std::vector<NoteArg> args;
};
struct NoteSection {
  std::string heading;
  std::vector<NoteEntry> entries;
};

std::string linetext(const OutNoteLine& n) {
  if (n.kind == omb::kOutNoteText) return n.text != nullptr ? std::string(n.text) : std::string();
  return ombhost::tablesformatdouble(n.value, 8);
}

std::vector<NoteSection> notesections(const OutItemList* list) {
  std::vector<NoteSection> sections;
  const auto* n = static_cast<const OutNoteLine*>(list->entries);
  const std::string title = list->title != nullptr ? list->title : "";
  auto section = [&]() -> NoteSection& {
    if (sections.empty()) sections.emplace_back();
    return sections.back();
  };
  for (int32_t k = 0; k < list->count; ++k) {
    const std::string text = linetext(n[k]);
    const uint64_t level = n[k].level;
    if (level <= 2) {
      if (level <= 1 && (text.empty() || text == title)) continue;
      sections.push_back({trimmed(text), {}});
      continue;
    }
    NoteSection& s = section();
    if (level == 3 || s.entries.empty()) {
      s.entries.push_back({text, {}});
      continue;
    }
    NoteEntry& e = s.entries.back();
    if (n[k].kind == omb::kOutNoteText && level >= 5 && !e.args.empty())
      e.args.back().subs.push_back(text);
    else
      e.args.push_back({text, {}});
  }
  return sections;
}

std::string entrytext(const NoteEntry& e) {
  if (e.args.empty()) return e.text;
  std::string out = e.text + "(";
  for (size_t a = 0; a < e.args.size(); ++a) {
    if (a > 0) out += ", ";
    out += e.args[a].text;
    if (!e.args[a].subs.empty()) {
      out += "(";
      for (size_t b = 0; b < e.args[a].subs.size(); ++b) out += (b > 0 ? ", " : "") + e.args[a].subs[b];
      out += ")";
    }
  }
  return out + ")";
}

// Rows of a section: entries with arguments one to a row; plain names packed
// into rows of at most kPackWidth characters; an entry ending in "->" (the
// head of an equation's own instrument list) starts a row.
constexpr size_t kPackWidth = 64;

std::vector<std::string> sectionrows(const NoteSection& s) {
  std::vector<std::string> rows;
  std::string row;
  auto flush = [&] {
    if (!row.empty()) rows.push_back(row);
    row.clear();
  };
  for (const NoteEntry& e : s.entries) {
    const std::string text = entrytext(e);
    const bool head = text.size() >= 2 && text.compare(text.size() - 2, 2, "->") == 0;
    if (!e.args.empty() || head) {
      flush();
      if (!e.args.empty()) {
        rows.push_back(text);
        continue;
      }
    } else if (!row.empty() && row.size() + 1 + text.size() > kPackWidth) {
      flush();
    }
    row += (row.empty() ? "" : " ") + text;
  }
  flush();
  return rows;
}

// ---- matrix items ---------------------------------------------------------------
bool matrixname(const std::u16string& name) {
  static const std::set<std::u16string> names = {u"Hessian", u"CovResiduals", u"CorrResiduals", u"CovB", u"CorrB"};
  if (names.count(name) != 0) return true;
  for (const std::u16string prefix : {u"CovB", u"CorrB"}) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char16_t c) { return c >= u'0' && c <= u'9'; }))
      return true;
  }
  return false;
}

const omb::OutItemMatrix* matrixof(const OutItemList* list) {
  if (list->count != 1 || list->entries == nullptr) return nullptr;
  const auto* m = static_cast<const omb::OutItemMatrix*>(list->entries);
  return m->kind == omb::kOutMatrixKind && m->packed != nullptr && m->n > 0 ? m : nullptr;
}

std::string rowname(const omb::OutItemMatrix& m, int32_t i) {
  std::string name = m.names != nullptr && m.names[i] != nullptr ? m.names[i] : "";
  name = trimmed(name);
  return name.empty() ? "ROW" + std::to_string(i + 1) : name;
}

// Packed index of (i, j) in the lower triangle stored row by row.
size_t packedindex(size_t i, size_t j) {
  const size_t hi = std::max(i, j), lo = std::min(i, j);
  return hi * (hi + 1) / 2 + lo;
}

// A table of one text column, then numeric columns, emitted row by row: the
// shape of the matrix items and of the residual-plot data.
class NamedNumbersTable {
 public:
  NamedNumbersTable(omb::ZvTableChannel* channel, const std::u16string& path, const std::u16string& title,
                    const char* textname, size_t width, const std::vector<const char*>& numbers)
      : nameslot_(width + 1, ' '), values_(numbers.size(), 0.0), binds_(numbers.size() + 1) {
    table_ = createtable(channel, path, title);
    const auto add = omb::outmethod<omb::ZvTableAddFn>(table_, omb::kTableAddColumn);
    if (add == nullptr) return;
    omb::OutColumnDesc first{};
    first.name = textname;
    first.type = omb::kOutText8;
    first.width = width;
    first.bind = &binds_[0];
    binds_[0].column = add(table_, &first, 0);
    binds_[0].value = nameslot_.data();
    for (size_t j = 0; j < numbers.size(); ++j) {
      omb::OutColumnDesc col{};
      col.name = numbers[j];
      col.type = omb::kOutDouble;
      col.width = sizeof(double);
      col.bind = &binds_[j + 1];
      binds_[j + 1].column = add(table_, &col, 0);
      binds_[j + 1].value = &values_[j];
    }
    emit_ = omb::outmethod<omb::ZvTableEmitFn>(table_, omb::kTableEmitRow);
    ok_ = true;
  }

  bool ok() const { return ok_; }

  // The numbers of the next row, filled before `emit`.
  std::vector<double>& values() { return values_; }

  // Emits one row: the name (cut to the column's width) and the numbers.
  void emit(const std::string& name) {
    const size_t width = nameslot_.size() - 1;
    std::fill(nameslot_.begin(), nameslot_.end() - 1, ' ');
    nameslot_.back() = '\0';
    std::memcpy(nameslot_.data(), name.data(), std::min(name.size(), width));
    for (const omb::OutColumnBind& bind : binds_) {
      auto* column = static_cast<omb::ZvTableColumn*>(bind.column);
      const auto copy = omb::outmethod<omb::ZvTableCopyFn>(column, omb::kColumnCopyValue);
      if (copy != nullptr) copy(column, column->word, bind.value);
    }
    if (emit_ != nullptr) emit_(table_);
  }

 private:
  std::string nameslot_;
  std::vector<double> values_;
  std::vector<omb::OutColumnBind> binds_;
  omb::ZvTable* table_ = nullptr;
  omb::ZvTableEmitFn emit_ = nullptr;
  bool ok_ = false;
};

// The symmetric matrix with its names: one text column, then a numeric
// column per name, one row per name.
void matrixtable(omb::ZvTableChannel* channel, const std::u16string& path, const std::u16string& title,
                 const omb::OutItemMatrix& m) {
  const auto n = static_cast<size_t>(m.n);
  std::vector<std::string> names(n);
  std::vector<const char*> columns(n);
  size_t width = 4;
  for (size_t i = 0; i < n; ++i) {
    names[i] = rowname(m, static_cast<int32_t>(i));
    width = std::max(width, names[i].size());
  }
  for (size_t j = 0; j < n; ++j) columns[j] = names[j].c_str();
  NamedNumbersTable table(channel, path, title, "Name", width, columns);
  if (!table.ok()) return;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) table.values()[j] = m.packed[packedindex(i, j)];
    table.emit(names[i]);
  }
}

std::u16string widen(const char* text) {
  std::u16string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// ---- the block listing of a solve ------------------------------------------------
// The DependencyPlots item's record: the plots, then the listing and its
// count.  The listing becomes a table of one row per block (its part, its
// equation- and variable-block names and their members) and a last row for
// what the structure analysis left out.
struct DepItemRecord {
  const void* plots;
  const omb::SimDepListing* listing;
  int64_t count;
};

const char* parttext(int32_t code) {
  switch (code) {
    case omb::kSimCellUnder: return "Under-determined";
    case omb::kSimCellSquare: return "Well-determined";
    case omb::kSimCellOver: return "Over-determined";
    default: return "Left out";
  }
}

bool blocklisting(omb::ZvTableChannel* channel, const std::u16string& path, const OutItemList* list) {
  const auto* rec = static_cast<const DepItemRecord*>(list->entries);
  if (rec->listing == nullptr || rec->count <= 0) return false;
  TextTable table(channel, path, u"Block Listing", {"Part", "Equation Block", "Variable Block", "Equations",
                                                     "Variables"});
  auto text = [](const char* t) { return trimmed(t != nullptr ? t : ""); };
  for (int64_t k = 0; k < rec->count; ++k) {
    const omb::SimDepListing& l = rec->listing[k];
    table.row({parttext(l.partcode), text(l.eqblockname), text(l.varblockname), text(l.eqtext), text(l.vartext)});
  }
  return true;
}

// ---- the residual-plot data of a stage --------------------------------------------
// The rows each sub-task wrote to its file for the stage (the record's part
// of a file that the stages of a thread context share): per equation seven
// doubles (minus the residual, predicted, actual, leverage, weight,
// observation number, the main input's second field).  This program points that field at the row's
// own observation number in the data (an integer of 8 bytes), so the rows of
// all files come back in the data's order; a row of missing values stands
// for an observation the pass rejected and is left out.
template <class Fn>
Fn fileword(void* file, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(file) + 8 * k, sizeof w);
  return reinterpret_cast<Fn>(w);
}
using PlotReadFn = uint32_t (*)(void* file, void** buffer, uint32_t* bytes, uint32_t* got, uint64_t, const void* ctl);
using PlotSeekFn = uint32_t (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);

struct PlotRow {
  int64_t obs;
  int64_t order;  // file and row within it, for rows without a number
  std::vector<double> values;
};

std::vector<PlotRow> plotrows(const omb::OutPlotRecord& record) {
  const omb::OutPlotData& plot = record.data;
  const size_t width = static_cast<size_t>(omb::kOutPlotValues) * static_cast<size_t>(std::max(plot.neq, 0));
  std::vector<PlotRow> rows;
  if (width == 0 || plot.files == nullptr) return rows;
  const uint8_t control[32] = {};
  for (int32_t s = 0; s < record.nsub; ++s) {
    void* file = plot.files[s];
    if (file == nullptr) continue;
    const int64_t from = record.first != nullptr ? record.first[s] : 0;
    const int64_t to = record.last != nullptr ? record.last[s] : -1;
    if (from < 0 || fileword<PlotSeekFn>(file, 20)(file, &from, 0, 0) != 0) continue;
    const auto rowbytes = static_cast<int64_t>(width * sizeof(double));
    const int64_t count = to < 0 ? std::numeric_limits<int64_t>::max() : (to - from) / rowbytes;
    for (int64_t k = 0; k < count; ++k) {
      PlotRow row{0, (int64_t{s} << 40) + k, std::vector<double>(width)};
      void* buffer = row.values.data();
      uint32_t bytes = static_cast<uint32_t>(width * sizeof(double)), got = 0;
      if (fileword<PlotReadFn>(file, 16)(file, &buffer, &bytes, &got, 0, control) != 0) break;
      if (std::isnan(row.values[5])) continue;  // a rejected observation
      const double field = row.values[6];
      row.obs = plot.hasfield != 0 && !std::isnan(field) ? std::bit_cast<int64_t>(field) : 0;
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const PlotRow& a, const PlotRow& b) {
    return a.obs != b.obs ? a.obs < b.obs : a.order < b.order;
  });
  return rows;
}

bool residualplots(omb::ZvTableChannel* channel, const std::u16string& path, const omb::OutPlotRecord& record) {
  const omb::OutPlotData& plot = record.data;
  if (plot.neq <= 0) return false;
  const std::vector<PlotRow> rows = plotrows(record);
  static constexpr char16_t kTitle[] = u"Residual Plot Data";

  // ---- columns: the equation, then the numbers of the row
  const auto* names = static_cast<omb::ZvSymbol* const*>(plot.eqnames);
  std::vector<std::string> eqnames(static_cast<size_t>(plot.neq));
  size_t width = 8;
  for (int32_t e = 0; e < plot.neq; ++e) {
    const omb::ZvSymbol* sym = names != nullptr ? names[e] : nullptr;
    eqnames[e] = sym != nullptr && sym->name != nullptr ? std::string(sym->name, sym->namelen)
                                                        : "EQ" + std::to_string(e + 1);
    width = std::max(width, eqnames[e].size());
  }
  const std::vector<const char*> columns = {"Obs", "Residual", "Predicted", "Actual", "Leverage", "Weight"};
  NamedNumbersTable table(channel, path, kTitle, "Equation", width, columns);
  if (!table.ok()) return false;

  // ---- one row per equation and observation, the equations in order
  std::vector<double>& values = table.values();
  for (int32_t e = 0; e < plot.neq; ++e) {
    for (const PlotRow& row : rows) {
      const double* v = row.values.data() + static_cast<size_t>(omb::kOutPlotValues) * static_cast<size_t>(e);
      values[0] = plot.hasfield != 0 ? static_cast<double>(row.obs) : v[5];
      // The file holds the program's residual (predicted less actual) with
      // its sign changed: the residual as the tables report it.
      values[1] = v[0];
      for (size_t j = 2; j < columns.size(); ++j) values[j] = v[j - 1];
      table.emit(eqnames[e]);
    }
  }
  return true;
}

}  // namespace

int renderitems(void* itemtree, omb::ZvTableChannel* channel, bool plots) {
  if (itemtree == nullptr || channel == nullptr) return 0;
  auto* tree = static_cast<omb::ZvTree*>(itemtree);
  int rendered = 0;
  for (void* node = tree->first(&tree->rec); node != nullptr; node = tree->next(node)) {
    const auto* item = static_cast<const OutItem*>(node);
    const OutItemList* list = item->list;
    const std::u16string name(item->key.name, static_cast<size_t>(item->key.namelen));
    if (name == u"ResidualPlots") {
      if (!plots || list == nullptr || list->entries == nullptr) continue;
      std::u16string path = name + u" " + widen(item->key.second) + u" ";
      for (char c : std::to_string(item->key.number)) path.push_back(static_cast<char16_t>(c));
      if (residualplots(channel, path, *static_cast<const omb::OutPlotRecord*>(list->entries))) ++rendered;
      continue;
    }
    if (list == nullptr || list->entries == nullptr || list->count <= 0) continue;
    if (name == u"DependencyPlots") {
      std::u16string path = u"BlockListing";
      if (blocklisting(channel, path, list)) ++rendered;
      continue;
    }
    const bool entries = entryitems().count(name) != 0;
    const bool notes = noteitems().count(name) != 0;
    const omb::OutItemMatrix* matrix = matrixname(name) ? matrixof(list) : nullptr;
    if (!entries && !notes && matrix == nullptr) continue;
    std::u16string path = name + u" " + widen(item->key.second) + u" ";
    for (char c : std::to_string(item->key.number)) path.push_back(static_cast<char16_t>(c));
    if (matrix != nullptr) {
      // A matrix item's title is the list's name field.
      matrixtable(channel, path, widen(list->name), *matrix);
      ++rendered;
      continue;
    }
    const std::u16string title = widen(list->title != nullptr && list->title[0] != '\0' ? list->title : list->title2);
    if (entries) {
      TextTable table(channel, path, title, {"Label", "Value"}, true);
      const auto* e = static_cast<const OutItemEntry*>(list->entries);
      for (int32_t k = 0; k < list->count; ++k) {
        EntryValue value = entryvalue(e[k]);
        value.cell.text = value.text.c_str();
        table.row({e[k].label != nullptr ? e[k].label : ""}, &value.cell);
      }
    } else {
      const std::vector<NoteSection> sections = notesections(list);
      if (sections.empty()) continue;
      TextTable table(channel, path, title, {"Section", "Contents"});
      for (const NoteSection& sec : sections) {
        const std::vector<std::string> rows = sectionrows(sec);
        if (rows.empty()) table.row({sec.heading, ""});
        for (size_t r = 0; r < rows.size(); ++r) table.row({r == 0 ? sec.heading : "", rows[r]});
      }
    }
    ++rendered;
  }
  return rendered;
}

}  // namespace ombfront
