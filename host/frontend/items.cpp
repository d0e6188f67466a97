// The output items of a run (the library's item tree) shown as tables of the
// run's own table channel, so that they are rendered with its tables, in the
// same format and order: path "NAME SECOND NUMBER" like the tables'.
//
// Items of labelled values (ModSummary, ConvCrit, RangeInfo, ...) become a
// table of two text columns, Label and Value; items of note lines
// (Equations, ModVars) a table of two columns, Section and Contents, built
// from the lines' levels (see notesections).  Matrices, plot data and the
// other opaque items are left to the writers that know their layout.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "items.h"
#include "out/out.h"
#include "zvgrun.h"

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

// Significant digits of a format name such as "BEST8." (8 without one).
int digitsof(const char* format) {
  if (format == nullptr) return 8;
  int digits = 0;
  for (const char* p = format; *p != '\0'; ++p)
    if (*p >= '0' && *p <= '9') digits = digits * 10 + (*p - '0');
  return digits > 0 && digits <= 17 ? digits : 8;
}

std::string entryvalue(const OutItemEntry& e) {
  if (e.value == nullptr) return ".";
  switch (e.type) {
    case 0: {
      int32_t v;
      std::memcpy(&v, e.value, sizeof v);
      return std::to_string(v);
    }
    case 1: {
      double v;
      std::memcpy(&v, e.value, sizeof v);
      return ombhost::tablesformatdouble(v, digitsof(e.format));
    }
    default:
      return std::string(static_cast<const char*>(e.value), static_cast<size_t>(e.length));
  }
}

// A table of text columns on the channel, filled row by row.
class TextTable {
 public:
  TextTable(omb::ZvTableChannel* channel, const std::u16string& path, const std::u16string& title,
            const std::vector<const char*>& columns) {
    omb::OutTableDesc desc{};
    desc.path = path.c_str();
    desc.pathlen = path.size();
    desc.title = title.empty() ? nullptr : title.c_str();
    desc.titlelen = title.size();
    desc.kind = 1;
    const auto create = omb::outmethod<omb::ZvChannelCreateFn>(channel, omb::kChannelCreate);
    table_ = create != nullptr ? create(channel, &desc, 0) : nullptr;
    const auto add = omb::outmethod<omb::ZvTableAddFn>(table_, omb::kTableAddColumn);
    slots_.resize(columns.size());
    binds_.resize(columns.size());
    for (size_t k = 0; k < columns.size() && add != nullptr; ++k) {
      slots_[k].assign(kTextWidth + 1, ' ');
      omb::OutColumnDesc col{};
      col.name = columns[k];
      col.type = omb::kOutText8;
      col.width = kTextWidth;
      col.bind = &binds_[k];
      binds_[k].column = add(table_, &col, 0);
      binds_[k].value = slots_[k].data();
    }
  }
  void row(const std::vector<std::string>& cells) {
    for (size_t k = 0; k < binds_.size() && k < cells.size(); ++k) {
      auto* column = static_cast<omb::ZvTableColumn*>(binds_[k].column);
      const auto copy = omb::outmethod<omb::ZvTableCopyFn>(column, omb::kColumnCopyValue);
      if (copy == nullptr) continue;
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

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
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

std::u16string widen(const char* text) {
  std::u16string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

}  // namespace

int renderitems(void* itemtree, omb::ZvTableChannel* channel) {
  if (itemtree == nullptr || channel == nullptr) return 0;
  auto* tree = static_cast<omb::ZvTree*>(itemtree);
  int rendered = 0;
  for (void* node = tree->first(&tree->rec); node != nullptr; node = tree->next(node)) {
    const auto* item = static_cast<const OutItem*>(node);
    const OutItemList* list = item->list;
    if (list == nullptr || list->entries == nullptr || list->count <= 0) continue;
    const std::u16string name(item->key.name, static_cast<size_t>(item->key.namelen));
    const bool entries = entryitems().count(name) != 0;
    const bool notes = noteitems().count(name) != 0;
    if (!entries && !notes) continue;
    std::u16string path = name + u" " + widen(item->key.second) + u" ";
    for (char c : std::to_string(item->key.number)) path.push_back(static_cast<char16_t>(c));
    const std::u16string title = widen(list->title != nullptr && list->title[0] != '\0' ? list->title : list->title2);
    if (entries) {
      TextTable table(channel, path, title, {"Label", "Value"});
      const auto* e = static_cast<const OutItemEntry*>(list->entries);
      for (int32_t k = 0; k < list->count; ++k) table.row({e[k].label != nullptr ? e[k].label : "", entryvalue(e[k])});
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
