// Tree objects of the front end: variable sets ordered by name, and the
// balanced-tree service that runs a tree by the caller's operation table.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "hostdata.h"

namespace ombhost {
namespace {

using omb::OmbDataVarNode;
using omb::OmbVarKey;
using omb::ZvTree;
using omb::ZvTreeRecord;

// ---- variable sets

// Variable names are not case-sensitive: "corpProf" in a data file is the
// program's CORPPROF.  Letters compare as upper case.
int comparenames(const char* a, int32_t na, const char* b, int32_t nb) {
  // The shared prefix decides first; if it is equal, the shorter name sorts first, so "x" comes
  // before "X1" and "x" equals "X". The cast to unsigned char is needed because toupper is
  // undefined for negative char values.
  const int32_t n = std::min(na, nb);
  for (int32_t k = 0; k < n; ++k) {
    const int x = std::toupper(static_cast<unsigned char>(a[k]));
    const int y = std::toupper(static_cast<unsigned char>(b[k]));
    if (x != y) return x < y ? -1 : 1;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Holds pointers only: releasing the set frees the vector, not the nodes. No two nodes have names
// that compare equal, because varsetinsert turns duplicates away.
struct VarSet : ZvTree {
  std::vector<OmbDataVarNode*> nodes;  // ascending by name

  // Binary search for the first node whose name is not below the given one. The nullptr is a dummy
  // search value, since the lambda compares with the captured name. The result may be end() or a
  // greater name, so callers that need a match must compare again.
  std::vector<OmbDataVarNode*>::iterator lower(const char* name, int32_t n) {
    return std::lower_bound(nodes.begin(), nodes.end(), nullptr, [&](OmbDataVarNode* node, std::nullptr_t) {
      return comparenames(node->var.name, node->var.namelen, name, n) < 0;
    });
  }
};

VarSet* varsetof(ZvTreeRecord* rec) { return static_cast<VarSet*>(omb::zvtreeof(rec)); }

omb::ZvStatus varsetrelease(ZvTree* tree) {
  delete static_cast<VarSet*>(tree);
  return omb::kZvOk;
}

// On a duplicate name the node already in the set is returned and the new one stays unlinked, so a
// caller learns which happened by comparing the result with what it passed.
void* varsetinsert(ZvTreeRecord* rec, void* p) {
  VarSet* set = varsetof(rec);
  auto* node = static_cast<OmbDataVarNode*>(p);
  auto it = set->lower(node->var.name, node->var.namelen);
  if (it != set->nodes.end() &&
      comparenames((*it)->var.name, (*it)->var.namelen, node->var.name, node->var.namelen) == 0)
    return *it;
  node->left = reinterpret_cast<uint64_t>(set);  // the link words are the tree's: they lead back to it
  node->right = 0;
  set->nodes.insert(it, node);
  return node;
}

void* varsetfind(ZvTreeRecord* rec, const void* k) {
  VarSet* set = varsetof(rec);
  const auto* key = static_cast<const OmbVarKey*>(k);
  auto it = set->lower(key->name, key->namelen);
  if (it != set->nodes.end() && comparenames((*it)->var.name, (*it)->var.namelen, key->name, key->namelen) == 0)
    return *it;
  return nullptr;
}

void* varsetfirst(ZvTreeRecord* rec) {
  VarSet* set = varsetof(rec);
  return set->nodes.empty() ? nullptr : set->nodes.front();
}

// Only the node is passed in, so its left word supplies the set; the node must have been linked by
// varsetinsert. Searching by name again, not keeping a position, lets a walk survive insertions
// between calls, but a linked node's name must not change. With A, B, C, the search for B finds B
// and the step gives C; after C comes null.
void* varsetnext(void* p) {
  auto* node = static_cast<OmbDataVarNode*>(p);
  auto* set = reinterpret_cast<VarSet*>(node->left);
  auto it = set->lower(node->var.name, node->var.namelen);
  if (it == set->nodes.end() || ++it == set->nodes.end()) return nullptr;
  return *it;
}

// ---- trees run by an operation table (threaded links: bit 1 thread)

struct TreeOps {
  void* (*insert)(ZvTreeRecord*, void*);
  void* (*find)(ZvTreeRecord*, const void*);
  void* rest[6];
};

// newopstree reads the caller's descriptor through this layout, so field order and sizes must
// stay: four 4-byte words, then two 8-byte ones, 32 bytes in all.
struct TreeDesc {
  uint32_t one;
  uint32_t keyoff;
  uint32_t keykind;
  uint32_t flag;
  const TreeOps* ops;
  uint64_t zero;
};
static_assert(sizeof(TreeDesc) == 32);

constexpr uint64_t kThread = 2;
// Clears the two low bits, which leaves the address: the word 0x1002 is a thread to 0x1000.
constexpr uint64_t kAddr = ~uint64_t{3};

// A node starts with its two link words, left (side 0) at byte 0 and right (side 1) at byte 8.
uint64_t linkword(const void* node, int side) {
  uint64_t w;
  std::memcpy(&w, static_cast<const char*>(node) + 8 * side, 8);
  return w;
}

// Needs a non-null node, and the walk ends only at a left word with the thread bit set.
void* leftmost(void* node) {
  while ((linkword(node, 0) & kThread) == 0) node = reinterpret_cast<void*>(linkword(node, 0) & kAddr);
  return node;
}

struct OpsTree : ZvTree {
  // Borrowed from the descriptor, not copied, so the table must outlive the tree.
  const TreeOps* ops = nullptr;
};

omb::ZvStatus opsrelease(ZvTree* tree) {
  delete static_cast<OpsTree*>(tree);
  return omb::kZvOk;
}
void* opsinsert(ZvTreeRecord* rec, void* node) {
  return static_cast<OpsTree*>(omb::zvtreeof(rec))->ops->insert(rec, node);
}
void* opsfind(ZvTreeRecord* rec, const void* key) {
  return static_cast<OpsTree*>(omb::zvtreeof(rec))->ops->find(rec, key);
}
void* opsfirst(ZvTreeRecord* rec) { return rec->root != nullptr ? leftmost(rec->root) : nullptr; }
void* opsnext(void* node) {
  // In-order successor: a thread leads straight to it, while a real right child means the leftmost
  // node of that subtree. A zero address ends the walk.
  const uint64_t right = linkword(node, 1);
  void* target = reinterpret_cast<void*>(right & kAddr);
  if ((right & kThread) != 0 || target == nullptr) return target;
  return leftmost(target);
}

ZvTree* newopstree(omb::ZvTreeService*, const omb::ZvTreeDesc* d, uint64_t, uint64_t) {
  const auto* desc = reinterpret_cast<const TreeDesc*>(d);
  if (desc == nullptr || desc->ops == nullptr) return nullptr;
  auto* tree = new OpsTree{};
  tree->release = &opsrelease;
  tree->rec.keyoff = static_cast<int32_t>(desc->keyoff);
  tree->insert = &opsinsert;
  tree->find = &opsfind;
  tree->first = &opsfirst;
  tree->next = &opsnext;
  tree->ops = desc->ops;
  return tree;
}

}  // namespace

ZvTree* newvarset() {
  auto* set = new VarSet{};
  set->release = &varsetrelease;
  set->rec.keyoff = 16;
  set->insert = &varsetinsert;
  set->find = &varsetfind;
  set->first = &varsetfirst;
  set->next = &varsetnext;
  return set;
}

omb::ZvTreeService* treeservice() {
  // Built once, on the first call; every caller shares this one object and must not free it.
  static omb::ZvTreeService service = [] {
    omb::ZvTreeService s{};
    s.newtree = &newopstree;
    return s;
  }();
  return &service;
}

}  // namespace ombhost
