// The run's table-output channel: opening it with the item tree, declaring
// tables and columns bound to value slots, emitting rows, and the listing
// callbacks.  The library side of the data-set output service (its writers)
// is the frame's (frame/datawriters.cpp).
#include <algorithm>
#include <cstring>

#include "out/out.h"
#include "out/outframe.h"

namespace omb {
namespace {

// A path name of a table fits here unless its name is very long.
constexpr int64_t kPathChars = 512;

}  // namespace

void outinit(OmbModel* model) {
  if (model == nullptr) return;

  // ---- the table channel
  OutChannelDesc desc{};
  desc.one = 1;
  ZvTableService* tables = outfr::tablesibling(model);
  const auto open = tables != nullptr ? tables->open : nullptr;
  model->tablechan = open != nullptr ? open(tables, &desc, static_cast<ZvMessages*>(model->msgs)) : nullptr;

  // ---- the output-item tree
  const ZvTreeDesc treedesc = outitemtreedesc();
  ZvTreeService* trees = outfr::treesibling(model);
  const auto newtree = trees != nullptr ? trees->newtree : nullptr;
  model->itemtree = newtree != nullptr ? newtree(trees, &treedesc, 0, 0) : nullptr;

  model->labelcount = 0;
}

ZvTable* outcreatetable(OmbModel* model, const char16_t* name, const char16_t* title, const char* qualifier,
                        int32_t number, const char* columngroup) {
  if (model == nullptr) return nullptr;
  auto* channel = static_cast<ZvTableChannel*>(model->tablechan);
  const auto create = outmethod<ZvChannelCreateFn>(channel, kChannelCreate);
  if (create == nullptr) return nullptr;

  // ---- path name "%s %hs %d" under the instance's locale, in the model's pool
  char16_t local[kPathChars];
  int64_t chars = 0;
  const char16_t* tablename = name != nullptr ? name : u"";
  const char* qual = qualifier != nullptr ? qualifier : "";
  if (ombformatloc(outfr::locale(model), u"%s %hs %d", 0, local, kPathChars, &chars, tablename, qual,
                   number) != kZvOk) {
    return nullptr;
  }
  auto* path = static_cast<char16_t*>(outfr::alloc(model, 2 * static_cast<uint64_t>(chars + 1)));
  if (path == nullptr) return nullptr;
  if (chars < kPathChars) {
    std::memcpy(path, local, 2 * static_cast<size_t>(chars));
  } else {
    int64_t again = 0;
    ombformatloc(outfr::locale(model), u"%s %hs %d", 0, path, chars + 1, &again, tablename, qual, number);
  }
  path[chars] = 0;

  // ---- descriptor
  OutTableDesc desc{};
  desc.pathlen = static_cast<uint64_t>(chars);
  desc.path = path;
  desc.title = title;
  desc.titlelen = static_cast<uint64_t>(ombwcslen(title));
  desc.flag = ombstoprequested(model) != 0 ? -1 : 0;
  desc.kind = 1;
  desc.columngroup = columngroup;
  return create(channel, &desc, 0);
}

OutColumnBind* outaddcolumn(OmbModel* model, ZvTable* table, uint32_t label, const char* name, int32_t type,
                            void* value, int32_t width) {
  if (model == nullptr) return nullptr;
  auto* labelbuf = static_cast<char16_t*>(outfr::alloc(model, 2 * kOutLabelChars));
  auto* bind = static_cast<OutColumnBind*>(outfr::alloc(model, sizeof(OutColumnBind)));
  if (labelbuf == nullptr || bind == nullptr) return nullptr;
  if (label != 0) {
    int64_t chars = 0;
    ombmsgtext(static_cast<ZvMessages*>(model->msgs), label, labelbuf, kOutLabelChars, &chars);
  }
  OutColumnDesc desc{};
  desc.name = name;
  desc.label = labelbuf;
  desc.type = type;
  desc.width = static_cast<uint64_t>(std::max(width, 0));
  desc.bind = bind;
  const auto add = outmethod<ZvTableAddFn>(table, kTableAddColumn);
  bind->column = add != nullptr ? add(table, &desc, 0) : nullptr;
  // Set only now: the service must not read the slot at declaration.
  bind->value = value;
  return bind;
}

int64_t outtablerow(ZvTable* table) {
  if (table == nullptr) return 0;
  for (ZvTableColumn* column = table->first; column != nullptr; column = column->next) {
    const auto copy = outmethod<ZvTableCopyFn>(column, kColumnCopyValue);
    if (copy != nullptr) copy(column, column->word, column->bind != nullptr ? column->bind->value : nullptr);
  }
  const auto emit = outmethod<ZvTableEmitFn>(table, kTableEmitRow);
  return emit != nullptr ? static_cast<int64_t>(emit(table)) : 0;
}

void outsourceline(OutSourceRec* record, const char* line, int64_t length) {
  if (record == nullptr) return;
  const int64_t n = std::clamp<int64_t>(line != nullptr ? length : 0, 0, kOutSourceChars);
  if (n > 0) std::memcpy(record->text, line, static_cast<size_t>(n));
  record->text[n] = 0;
  outtablerow(record->table);
}

void outcountline(int32_t* counter) {
  if (counter != nullptr) ++*counter;
}

void outchannelclose(OmbModel* model) {
  if (model == nullptr) return;
  auto* channel = static_cast<ZvTableChannel*>(model->tablechan);
  const auto close = outmethod<ZvChannelCloseFn>(channel, kChannelClose);
  if (close != nullptr) close(reinterpret_cast<ZvTableChannel**>(&model->tablechan));
}

}  // namespace omb
