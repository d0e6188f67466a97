// The output-item tree: the eight item-key operations (the shared threaded
// tree over the item-key order), the item writers' helpers, the note-line
// appenders and the RangeInfo item.
#include <algorithm>
#include <cstring>
#include <vector>

#include "out/out.h"
#include "out/outframe.h"

namespace omb {
namespace {

// ---------------------------------------------------------------------------
// Item-key order
// ---------------------------------------------------------------------------

// < 0 when key a sorts before key b.  The item numbers are compared directly
// (a 32-bit difference would overflow for numbers far apart).
int itemcmp(const OutItemKey* a, const OutItemKey* b) {
  // The number decides first, then the name's length, then its text, then the second part in the
  // same way.
  if (a->number != b->number) return a->number < b->number ? -1 : 1;
  // Length comes before text, so names are not in alphabetical order: "Z" with 1 character sorts
  // before "AB" with 2. It also means the text comparison below gets two names of the same length.
  if (a->namelen != b->namelen) return a->namelen < b->namelen ? -1 : 1;
  const int names = ombwcompare(a->name, b->name, a->namelen);
  if (names != 0) return names;
  const int64_t sa = ombstrlen(a->second);
  const int64_t sb = ombstrlen(b->second);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Two keys without a second part are equal here, so memcmp is not reached with nothing to
  // compare.
  if (sa == 0) return 0;
  return std::memcmp(a->second, b->second, static_cast<size_t>(sa));
}

// The key order as the shared threaded tree takes it.
struct ItemOrder {
  static int cmp(const void* a, const void* b) {
    return itemcmp(static_cast<const OutItemKey*>(a), static_cast<const OutItemKey*>(b));
  }
};

// ---------------------------------------------------------------------------
// Tree object calls
// ---------------------------------------------------------------------------
using TreeInsertSlot = void* (*)(OmbTreeRec* rec, void* node);
using TreeFindSlot = void* (*)(OmbTreeRec* rec, const void* key);

// Gives the address of the word at kTreeObjRecord inside the tree object, not the pointer value
// stored there: the record is embedded in the object.
OmbTreeRec* treerecord(void* tree) {
  return reinterpret_cast<OmbTreeRec*>(static_cast<void**>(tree) + kTreeObjRecord);
}

// The 8-bit form of a message text under the instance's locale.
char* msgnarrow(OmbModel* model, uint32_t number, int64_t cap) {
  // One element more than cap, all zero, leaves a terminator even when the message fills the whole
  // cap.
  std::vector<char16_t> wide(static_cast<size_t>(cap) + 1, 0);
  int64_t chars = 0;
  // A message that cannot be fetched becomes an empty text, so the caller goes on with an empty
  // label instead of failing.
  if (ombmsgtextloc(outfr::locale(model), number, wide.data(), cap, &chars) != kZvOk) chars = 0;
  return ombnarrow(model, wide.data(), std::clamp<int64_t>(chars, 0, cap));
}

// Appends a text line; a full list doubles (a list of capacity 0 gets 1).
void appendnote(OmbModel* model, OutItemList* list, int64_t level, const char16_t* text, int64_t chars) {
  // The entries are treated as OutNoteLine, so the list must have been created for note lines. One
  // holding OutItemEntry records, such as the RangeInfo list, must not be passed.
  if (list == nullptr) return;
  if (list->count >= list->capacity) {
    // Capacities run 0, 1, 2, 4, 8: doubling alone would leave a list of capacity 0 at 0.
    const int32_t grown = std::max<int32_t>(1, 2 * list->capacity);
    auto* lines = static_cast<OutNoteLine*>(outfr::alloc(model, sizeof(OutNoteLine) * static_cast<uint64_t>(grown)));
    if (lines == nullptr) {
      // The list keeps its old array and count. Only the new line is lost, and the run's error
      // flag records it.
      ombseterror(model->runopts);
      return;
    }
    // The old lines are copied before their array goes back to the pool. A list that starts at
    // capacity 0 has no array, hence both guards.
    if (list->count > 0) std::memcpy(lines, list->entries, sizeof(OutNoteLine) * static_cast<size_t>(list->count));
    if (list->entries != nullptr) ombpoolfree(list->entries, static_cast<ZvPool*>(model->pool));
    list->entries = lines;
    list->capacity = grown;
  }
  OutNoteLine& line = static_cast<OutNoteLine*>(list->entries)[list->count];
  line.kind = kOutNoteText;
  line.text = ombnarrow(model, text, chars);
  line.level = static_cast<uint64_t>(level);
  // Raised last, once the line at the old count is filled.
  ++list->count;
}

constexpr int64_t kNoteChars = 2048;

}  // namespace

const OmbTreeOps outitemops = treeavl::Tree<ItemOrder>::ops;

ZvTreeDesc outitemtreedesc() {
  ZvTreeDesc desc{};
  desc.one = 1;
  desc.keyoff = 16;
  desc.keykind = 0;
  desc.flag = 0;
  // The descriptor is returned by value but points at the namespace-level operations table, which
  // outlives any tree made from it.
  desc.ops = &outitemops;
  return desc;
}

// Enters an item in the model's tree and returns the list to write to. That list may already hold
// entries from an earlier item with an equal key, so callers must use the result and not assume it
// is empty. The count is not set here, nor are entries and capacity when capacity is 0; appendnote
// and outrangeinfo read them as zero, so the allocation has to come back cleared.
OutItemList* outnewitem(OmbModel* model, const char16_t* name, int32_t number, const char* second,
                        int32_t capacity, uint64_t entrysize) {
  if (model == nullptr) return nullptr;
  auto* item = static_cast<OutItem*>(outfr::alloc(model, sizeof(OutItem)));
  auto* list = static_cast<OutItemList*>(outfr::alloc(model, sizeof(OutItemList)));
  if (item == nullptr || list == nullptr) return nullptr;
  // The key stores the caller's name and second pointers, not copies, so both strings must live as
  // long as the item.
  item->key.name = name;
  item->key.namelen = static_cast<int32_t>(ombwcslen(name));
  item->key.number = number;
  item->key.second = second;
  item->list = list;
  if (capacity > 0 && entrysize > 0) {
    list->entries = outfr::alloc(model, entrysize * static_cast<uint64_t>(capacity));
    if (list->entries == nullptr) return nullptr;
    list->capacity = capacity;
  }
  void* tree = model->itemtree;
  const auto insert = tree != nullptr ? reinterpret_cast<TreeInsertSlot>(static_cast<void**>(tree)[kTreeObjInsert])
                                      : nullptr;
  // Without a tree the caller still gets a usable list, but outfinditem cannot reach it.
  if (insert == nullptr) return list;
  auto* holder = static_cast<OutItem*>(insert(treerecord(tree), item));
  // The item the tree holds under this key wins over the one just built.
  return holder != nullptr ? holder->list : list;
}

// Here second comes before number, the reverse of outnewitem. All the parts must match those given
// at creation.
OutItemList* outfinditem(OmbModel* model, const char16_t* name, const char* second, int32_t number) {
  if (model == nullptr || model->itemtree == nullptr) return nullptr;
  void* tree = model->itemtree;
  const auto find = reinterpret_cast<TreeFindSlot>(static_cast<void**>(tree)[kTreeObjFind]);
  if (find == nullptr) return nullptr;
  OutItemKey key{};
  key.name = name;
  key.namelen = static_cast<int32_t>(ombwcslen(name));
  key.number = number;
  key.second = second;
  auto* item = static_cast<OutItem*>(find(treerecord(tree), &key));
  return item != nullptr ? item->list : nullptr;
}

// The result is 0 on every path, so it tells the caller nothing about success.
int64_t outrangeinfo(OmbModel* model, int32_t number, double first, double last, const char* rangevar,
                     int32_t formatcode) {
  if (model == nullptr) return 0;
  // Capacity 0 leaves the entries of a new list null, which is how an already filled one is
  // recognized below.
  OutItemList* list = outnewitem(model, u"RangeInfo", number, nullptr, 0, 0);
  if (list == nullptr) return 0;
  // A second call for the same number keeps the list that the first filled.
  if (list->entries != nullptr) return 0;

  constexpr int64_t kItemNameChars = 2048;
  constexpr int64_t kLabelChars = 1024;
  list->name = msgnarrow(model, kOutMsgRangeItem, kItemNameChars);
  list->title = static_cast<char*>(outfr::alloc(model, 1));
  list->title2 = msgnarrow(model, kOutMsgRangeItem, kItemNameChars);
  auto* entries = static_cast<OutItemEntry*>(outfr::alloc(model, 3 * sizeof(OutItemEntry)));
  auto* values = static_cast<double*>(outfr::alloc(model, 2 * sizeof(double)));
  // The entries are attached only once both arrays exist, so after a failed allocation a later
  // call can still fill the list.
  if (entries == nullptr || values == nullptr) return 0;
  list->entries = entries;
  list->capacity = 3;
  list->count = 0;

  // ---- (a) the range variable's name
  const int64_t namelen = ombstrlen(rangevar);
  auto* name = static_cast<char*>(outfr::alloc(model, static_cast<uint64_t>(namelen) + 1));
  if (name != nullptr && namelen > 0) std::memcpy(name, rangevar, static_cast<size_t>(namelen));
  OutItemEntry& var = entries[list->count++];
  var.label = msgnarrow(model, kOutMsgRangeVar, kLabelChars);
  var.type = kOutEntryText;
  var.value = name;
  var.length = static_cast<uint64_t>(namelen);
  var.formatcode = kOutNoFormat;
  var.width = 0;
  var.position = 1;

  // ---- (b), (c) the first and the last value
  values[0] = first;
  // The two numbers sit in pool memory because the entries keep pointers to them after this call
  // returns.
  values[1] = last;
  const uint32_t labels[2] = {kOutMsgRangeFirst, kOutMsgRangeLast};
  for (int k = 0; k < 2; ++k) {
    OutItemEntry& e = entries[list->count++];
    e.label = msgnarrow(model, labels[k], kLabelChars);
    e.type = kOutEntryDouble;
    e.value = &values[k];
    e.length = sizeof(double);
    e.formatcode = formatcode;
    e.width = 9;
    // Position 1 is the variable's name, so k = 0 gives 2 for the first value and k = 1 gives 3
    // for the last.
    e.position = 2 + k;
  }
  return 0;
}

// Appends a numbered message, formatted with the trailing arguments, at the fixed level 2.
void outnotemsg(OmbModel* model, OutItemList* list, int64_t /*ignored*/, uint32_t number, ...) {
  if (model == nullptr || list == nullptr) return;
  std::vector<char16_t> text(kNoteChars + 1, 0);
  int64_t chars = 0;
  va_list ap;
  va_start(ap, number);
  const ZvStatus status = ombvmsgtextloc(outfr::locale(model), number, text.data(), kNoteChars, &chars, ap);
  va_end(ap);
  // A failed format still appends a line, with empty text.
  if (status != kZvOk) chars = 0;
  appendnote(model, list, 2, text.data(), std::clamp<int64_t>(chars, 0, kNoteChars));
}

// Like outnotemsg, but the caller supplies the format text itself and the level.
void outnotefmt(OmbModel* model, OutItemList* list, int64_t level, const char16_t* format, ...) {
  if (model == nullptr || list == nullptr) return;
  std::vector<char16_t> text(kNoteChars + 1, 0);
  int64_t chars = 0;
  va_list ap;
  va_start(ap, format);
  const ZvStatus status = ombvformatloc(outfr::locale(model), format, 0, text.data(), kNoteChars, &chars, ap);
  va_end(ap);
  if (status != kZvOk) chars = 0;
  appendnote(model, list, level, text.data(), std::clamp<int64_t>(chars, 0, kNoteChars));
}

}  // namespace omb
