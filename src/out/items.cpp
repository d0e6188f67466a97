// The output-item tree: the eight item-key operations (a height-balanced
// threaded tree in the link format that the tree service walks), the item
// writers' helpers, the note-line appenders and the RangeInfo item.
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
  if (a->number != b->number) return a->number < b->number ? -1 : 1;
  if (a->namelen != b->namelen) return a->namelen < b->namelen ? -1 : 1;
  const int names = ombwcompare(a->name, b->name, a->namelen);
  if (names != 0) return names;
  const int64_t sa = ombstrlen(a->second);
  const int64_t sb = ombstrlen(b->second);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  return std::memcmp(a->second, b->second, static_cast<size_t>(sa));
}

// ---------------------------------------------------------------------------
// Threaded height-balanced tree over OutItem nodes
// ---------------------------------------------------------------------------

constexpr int kLeft = 0;
constexpr int kRight = 1;
constexpr int kMaxPath = 90;  // no tree that fits in memory is taller

inline OmbTreeNode* addr(uint64_t link) { return reinterpret_cast<OmbTreeNode*>(link & kTreeAddrMask); }
inline uint64_t word(const OmbTreeNode* n) { return reinterpret_cast<uint64_t>(n); }
inline uint64_t& link(OmbTreeNode* n, int side) { return side == kLeft ? n->left : n->right; }
inline bool thread(uint64_t w) { return (w & kTreeThread) != 0; }
inline OmbTreeNode* child(OmbTreeNode* n, int side) {
  const uint64_t w = link(n, side);
  return thread(w) ? nullptr : addr(w);
}
inline const OutItemKey* keyof(const OmbTreeNode* n) { return &reinterpret_cast<const OutItem*>(n)->key; }

// Balance: -1 left taller, +1 right taller, 0 equal.
inline int balance(const OmbTreeNode* n) {
  if ((n->left & kTreeBalance) != 0) return -1;
  if ((n->right & kTreeBalance) != 0) return 1;
  return 0;
}
inline void setbalance(OmbTreeNode* n, int b) {
  n->left &= ~kTreeBalance;
  n->right &= ~kTreeBalance;
  if (b < 0) n->left |= kTreeBalance;
  if (b > 0) n->right |= kTreeBalance;
}
inline int lean(int side) { return side == kLeft ? -1 : 1; }

// Points n's link on `side` at a child (or a thread to `target`), keeping n's
// balance bit on that side.
inline void setchild(OmbTreeNode* n, int side, OmbTreeNode* target) {
  uint64_t& w = link(n, side);
  w = word(target) | (w & kTreeBalance);
}
inline void setthread(OmbTreeNode* n, int side, OmbTreeNode* target) {
  uint64_t& w = link(n, side);
  w = word(target) | kTreeThread | (w & kTreeBalance);
}
// Moves link `from` (a child or a thread) into n's link on `side`; a thread
// is redirected to `threadto`, the node that takes the old target's place.
inline void movelink(OmbTreeNode* n, int side, uint64_t from, OmbTreeNode* threadto) {
  if (thread(from)) {
    setthread(n, side, threadto);
  } else {
    setchild(n, side, addr(from));
  }
}

inline OmbTreeNode* neighbour(OmbTreeNode* n, int side) {
  const uint64_t w = link(n, side);
  if (thread(w)) return addr(w);
  OmbTreeNode* m = addr(w);
  while (!thread(link(m, 1 - side))) m = addr(link(m, 1 - side));
  return m;
}

void* treefind(OmbTreeRec* tree, const void* key) {
  const auto* k = static_cast<const OutItemKey*>(key);
  OmbTreeNode* p = static_cast<OmbTreeNode*>(tree->root);
  while (p != nullptr) {
    const int c = itemcmp(k, keyof(p));
    if (c == 0) return p;
    p = child(p, c > 0 ? kRight : kLeft);
  }
  return nullptr;
}

void* treefindnb(OmbTreeRec* tree, const void* key, void** prev, void** next) {
  const auto* k = static_cast<const OutItemKey*>(key);
  OmbTreeNode* before = nullptr;
  OmbTreeNode* after = nullptr;
  OmbTreeNode* found = nullptr;
  OmbTreeNode* p = static_cast<OmbTreeNode*>(tree->root);
  while (p != nullptr) {
    const int c = itemcmp(k, keyof(p));
    if (c == 0) {
      found = p;
      before = neighbour(p, kLeft);
      after = neighbour(p, kRight);
      break;
    }
    const int side = c > 0 ? kRight : kLeft;
    const uint64_t w = link(p, side);
    if (thread(w)) {
      before = side == kRight ? p : addr(w);
      after = side == kRight ? addr(w) : p;
      break;
    }
    p = addr(w);
  }
  if (prev != nullptr) *prev = before;
  if (next != nullptr) *next = after;
  return found;
}

// Rebalances at path[top], which leans to `side` by two levels after an
// insertion below its child path[top+1]; returns the subtree's new root.
OmbTreeNode* rotate(OmbTreeNode* s, int side, int childside, int grandbalance) {
  OmbTreeNode* c = child(s, side);
  const int other = 1 - side;
  if (childside == side) {
    // ---- single rotation: c comes up, s goes down on the other side
    movelink(s, side, link(c, other), c);
    setchild(c, other, s);
    setbalance(s, 0);
    setbalance(c, 0);
    return c;
  }
  // ---- double rotation: c's inner child g comes up
  OmbTreeNode* g = child(c, other);
  movelink(c, other, link(g, side), g);
  movelink(s, side, link(g, other), g);
  setchild(g, side, c);
  setchild(g, other, s);
  setbalance(s, grandbalance == lean(side) ? lean(other) : 0);
  setbalance(c, grandbalance == lean(other) ? lean(side) : 0);
  setbalance(g, 0);
  return g;
}

void* treeinsert(OmbTreeRec* tree, void* newnode) {
  auto* node = static_cast<OmbTreeNode*>(newnode);
  if (tree->root == nullptr) {
    node->left = node->right = kTreeThread;
    tree->root = node;
    return node;
  }

  // ---- descend, recording the path and the sides taken
  OmbTreeNode* path[kMaxPath];
  int sides[kMaxPath];
  int depth = 0;
  OmbTreeNode* p = static_cast<OmbTreeNode*>(tree->root);
  for (;;) {
    const int c = itemcmp(keyof(node), keyof(p));
    if (c == 0) return p;
    const int side = c > 0 ? kRight : kLeft;
    path[depth] = p;
    sides[depth] = side;
    ++depth;
    OmbTreeNode* next = child(p, side);
    if (next == nullptr) break;
    p = next;
  }

  // ---- hang the node as a leaf: it inherits the parent's thread on its side
  const int side = sides[depth - 1];
  node->left = node->right = 0;
  link(node, side) = (link(p, side) & ~kTreeBalance) | kTreeThread;
  link(node, 1 - side) = word(p) | kTreeThread;
  setchild(p, side, node);

  // ---- the deepest node on the path that leaned (or the root) absorbs the growth
  int top = 0;
  for (int i = depth - 1; i >= 0; --i) {
    if (balance(path[i]) != 0) {
      top = i;
      break;
    }
  }
  for (int i = top + 1; i < depth; ++i) setbalance(path[i], lean(sides[i]));
  OmbTreeNode* s = path[top];
  const int b = balance(s);
  if (b == 0) {
    setbalance(s, lean(sides[top]));
    return node;
  }
  if (b != lean(sides[top])) {
    setbalance(s, 0);
    return node;
  }
  const int childside = sides[top + 1 < depth ? top + 1 : top];
  OmbTreeNode* grand = top + 2 < depth ? path[top + 2] : node;
  const int grandbalance = grand == node ? 0 : balance(grand);
  OmbTreeNode* sub = rotate(s, sides[top], childside, grandbalance);
  if (top == 0) {
    tree->root = sub;
  } else {
    setchild(path[top - 1], sides[top - 1], sub);
  }
  return node;
}

// Builds a balanced threaded tree of nodes[lo, hi) (ascending); returns the
// subtree's root and stores its height.
OmbTreeNode* rebuild(std::vector<OmbTreeNode*>& nodes, int64_t lo, int64_t hi, int* height) {
  if (lo >= hi) {
    *height = 0;
    return nullptr;
  }
  const int64_t mid = lo + (hi - lo) / 2;
  OmbTreeNode* n = nodes[static_cast<size_t>(mid)];
  int hl = 0, hr = 0;
  OmbTreeNode* l = rebuild(nodes, lo, mid, &hl);
  OmbTreeNode* r = rebuild(nodes, mid + 1, hi, &hr);
  n->left = l != nullptr ? word(l) : (word(mid > 0 ? nodes[static_cast<size_t>(mid - 1)] : nullptr) | kTreeThread);
  n->right = r != nullptr ? word(r)
                          : (word(mid + 1 < static_cast<int64_t>(nodes.size()) ? nodes[static_cast<size_t>(mid + 1)]
                                                                                 : nullptr) |
                             kTreeThread);
  setbalance(n, hr - hl);
  *height = 1 + std::max(hl, hr);
  return n;
}

// Removal (no writer removes items): the remaining nodes are relinked as a
// balanced tree in key order.
void* treeremove(OmbTreeRec* tree, const void* key) {
  auto* found = static_cast<OmbTreeNode*>(treefind(tree, key));
  if (found == nullptr) return nullptr;
  std::vector<OmbTreeNode*> nodes;
  OmbTreeNode* p = static_cast<OmbTreeNode*>(tree->root);
  while (!thread(link(p, kLeft))) p = addr(link(p, kLeft));
  for (; p != nullptr; p = neighbour(p, kRight)) {
    if (p != found) nodes.push_back(p);
  }
  int height = 0;
  tree->root = rebuild(nodes, 0, static_cast<int64_t>(nodes.size()), &height);
  found->left = found->right = 0;
  return found;
}

// ---- locked forms: slot 3 acquires (lock, mode, 1), slot 4 releases (lock)
using LockAcquire = int64_t (*)(void* lock, int64_t mode, int64_t one);
using LockRelease = int64_t (*)(void* lock);
class Locked {
 public:
  Locked(OmbTreeRec* tree, int64_t mode) : lock_(tree->lock) {
    if (lock_ != nullptr) reinterpret_cast<LockAcquire>(static_cast<void**>(lock_)[3])(lock_, mode, 1);
  }
  ~Locked() {
    if (lock_ != nullptr) reinterpret_cast<LockRelease>(static_cast<void**>(lock_)[4])(lock_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  void* lock_;
};

void* lockinsert(OmbTreeRec* tree, void* node) {
  Locked guard(tree, 1);
  return treeinsert(tree, node);
}
void* lockfind(OmbTreeRec* tree, const void* key) {
  Locked guard(tree, 0);
  return treefind(tree, key);
}
void* lockfindnb(OmbTreeRec* tree, const void* key, void** prev, void** next) {
  Locked guard(tree, 0);
  return treefindnb(tree, key, prev, next);
}
void* lockremove(OmbTreeRec* tree, const void* key) {
  Locked guard(tree, 1);
  return treeremove(tree, key);
}

// ---------------------------------------------------------------------------
// Tree object calls
// ---------------------------------------------------------------------------
using TreeInsertSlot = void* (*)(OmbTreeRec* rec, void* node);
using TreeFindSlot = void* (*)(OmbTreeRec* rec, const void* key);

OmbTreeRec* treerecord(void* tree) {
  return reinterpret_cast<OmbTreeRec*>(static_cast<void**>(tree) + kTreeObjRecord);
}

// The 8-bit form of a message text under the instance's locale.
char* msgnarrow(OmbModel* model, uint32_t number, int64_t cap) {
  std::vector<char16_t> wide(static_cast<size_t>(cap) + 1, 0);
  int64_t chars = 0;
  if (ombmsgtextloc(outfr::locale(model), number, wide.data(), cap, &chars) != kZvOk) chars = 0;
  return ombnarrow(model, wide.data(), std::clamp<int64_t>(chars, 0, cap));
}

// Appends a text line; a full list doubles (a list of capacity 0 gets 1).
void appendnote(OmbModel* model, OutItemList* list, int64_t level, const char16_t* text, int64_t chars) {
  if (list == nullptr) return;
  if (list->count >= list->capacity) {
    const int32_t grown = std::max<int32_t>(1, 2 * list->capacity);
    auto* lines = static_cast<OutNoteLine*>(outfr::alloc(model, sizeof(OutNoteLine) * static_cast<uint64_t>(grown)));
    if (lines == nullptr) {
      ombseterror(model->runopts);
      return;
    }
    if (list->count > 0) std::memcpy(lines, list->entries, sizeof(OutNoteLine) * static_cast<size_t>(list->count));
    if (list->entries != nullptr) ombpoolfree(list->entries, static_cast<ZvPool*>(model->pool));
    list->entries = lines;
    list->capacity = grown;
  }
  OutNoteLine& line = static_cast<OutNoteLine*>(list->entries)[list->count];
  line.kind = kOutNoteText;
  line.text = ombnarrow(model, text, chars);
  line.level = static_cast<uint64_t>(level);
  ++list->count;
}

constexpr int64_t kNoteChars = 2048;

}  // namespace

const OmbTreeOps outitemops = {treeinsert, treefind, treefindnb, treeremove,
                               lockinsert, lockfind, lockfindnb, lockremove};

ZvTreeDesc outitemtreedesc() {
  ZvTreeDesc desc{};
  desc.one = 1;
  desc.keyoff = 16;
  desc.keykind = 0;
  desc.flag = 0;
  desc.ops = &outitemops;
  return desc;
}

OutItemList* outnewitem(OmbModel* model, const char16_t* name, int32_t number, const char* second,
                        int32_t capacity, uint64_t entrysize) {
  if (model == nullptr) return nullptr;
  auto* item = static_cast<OutItem*>(outfr::alloc(model, sizeof(OutItem)));
  auto* list = static_cast<OutItemList*>(outfr::alloc(model, sizeof(OutItemList)));
  if (item == nullptr || list == nullptr) return nullptr;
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
  if (insert == nullptr) return list;
  auto* holder = static_cast<OutItem*>(insert(treerecord(tree), item));
  return holder != nullptr ? holder->list : list;
}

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

int64_t outrangeinfo(OmbModel* model, int32_t number, double first, double last, const char* rangevar,
                     int32_t formatcode) {
  if (model == nullptr) return 0;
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
    e.position = 2 + k;
  }
  return 0;
}

void outnotemsg(OmbModel* model, OutItemList* list, int64_t /*ignored*/, uint32_t number, ...) {
  if (model == nullptr || list == nullptr) return;
  std::vector<char16_t> text(kNoteChars + 1, 0);
  int64_t chars = 0;
  va_list ap;
  va_start(ap, number);
  const ZvStatus status = ombvmsgtextloc(outfr::locale(model), number, text.data(), kNoteChars, &chars, ap);
  va_end(ap);
  if (status != kZvOk) chars = 0;
  appendnote(model, list, 2, text.data(), std::clamp<int64_t>(chars, 0, kNoteChars));
}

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
