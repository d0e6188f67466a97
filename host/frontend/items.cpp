// The output items of a run (the library's item tree) shown as tables of the
// run's own table channel, so that they are rendered with its tables, in the
// same format and order: path "NAME SECOND NUMBER" like the tables'.
//
// Items of labelled values (ModSummary, ConvCrit, RangeInfo, ...) become a
// table of two text columns, Label and Value; items of note lines
// (Equations, ModVars) a table of one column, Note.  Matrices, plot data and
// the other opaque items are left to the writers that know their layout.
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
      TextTable table(channel, path, title, {"Note"});
      const auto* n = static_cast<const OutNoteLine*>(list->entries);
      for (int32_t k = 0; k < list->count; ++k)
        table.row({n[k].kind == omb::kOutNoteText ? std::string(n[k].text != nullptr ? n[k].text : "")
                                                  : ombhost::tablesformatdouble(n[k].value, 8)});
    }
    ++rendered;
  }
  return rendered;
}

}  // namespace ombfront
