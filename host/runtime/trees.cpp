// The keyed-tree service `zvomak` (method 9 makes a tree) and the
// symbol-state association table `zvidun` (method 9 makes a table).
//
// A tree object embeds the tree record {root, key offset, lock} at words
// 3..5, so that the library's own tree operations work on it directly.  Key
// kind 0 inserts and finds through the library's operation table; kinds 5
// (i64 key), 9 (i32 key) and 13 ({8-bit text, u32 length}) through the same
// threaded height-balanced tree with a built-in order.  Nodes belong to the
// caller: the tree never allocates or frees one.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "hostimpl.h"
#include "omb_data.h"
#include "omb_tree.h"
#include "services.h"

namespace ombhost {
namespace {

using omb::OmbTreeOps;
using omb::OmbTreeRec;
using omb::ZvSibling;
using omb::ZvTreeDesc;

// ---- the tree lock: slot 3 acquire (lock, mode, 1), slot 4 release ----------

struct TreeLock;
struct TreeLockPub {
  omb::ZvObjectHead head;
  ZvStatus (*release)(TreeLockPub*);
  ZvStatus (*acquire)(TreeLockPub*, int64_t mode, int64_t one);
  ZvStatus (*unlock)(TreeLockPub*);
};
static_assert(offsetof(TreeLockPub, acquire) == 8 * 3);
static_assert(offsetof(TreeLockPub, unlock) == 8 * 4);

struct TreeLock {
  TreeLockPub pub{};
  std::shared_mutex mutex;
  std::mutex modemutex;
  // Mode of the current holders: mode 1 excludes every other holder, mode 0
  // admits other look-ups.
  std::unordered_map<std::thread::id, int> held;
};

constexpr uint64_t kKindTreeLock = 0x6b636c74;  // "tlck"

TreeLock* lockof(TreeLockPub* p) { return static_cast<TreeLock*>(p->head.hostdata); }

ZvStatus lockacquire(TreeLockPub* pub, int64_t mode, int64_t) {
  if (pub == nullptr) return omb::kZvBadArgument;
  TreeLock* lock = lockof(pub);
  if (mode != 0) lock->mutex.lock();
  else lock->mutex.lock_shared();
  std::lock_guard<std::mutex> g(lock->modemutex);
  lock->held[std::this_thread::get_id()] = mode != 0 ? 1 : 0;
  return omb::kZvOk;
}

ZvStatus lockrelease(TreeLockPub* pub) {
  if (pub == nullptr) return omb::kZvBadArgument;
  TreeLock* lock = lockof(pub);
  int mode;
  {
    std::lock_guard<std::mutex> g(lock->modemutex);
    auto it = lock->held.find(std::this_thread::get_id());
    if (it == lock->held.end()) return omb::kZvBadArgument;  // not held by this thread
    mode = it->second;
    lock->held.erase(it);
  }
  if (mode != 0) lock->mutex.unlock();
  else lock->mutex.unlock_shared();
  return omb::kZvOk;
}

// ---- the tree object ---------------------------------------------------------

// Word 0 of a tree object.  Bit 0 is set so that it never equals a root
// pointer (nodes are 8-byte aligned): the methods accept the tree object or
// the address of its embedded record.
constexpr uint64_t kKindTree = 0x65657274'00000001ull;  // "tree"
constexpr int kTreeWords = 16;

struct TreeObject {
  uint64_t kind;                    // 0
  void* hostdata;                   // 1: the TreeImpl
  ZvStatus (*release)(TreeObject*); // 2
  OmbTreeRec record;                // 3..5
  void* methods[kTreeWords - 6];    // 6..15
};
static_assert(offsetof(TreeObject, record) == 24);
static_assert(offsetof(TreeObject, methods) == 48);

// Tree objects made and not yet released.
std::atomic<int64_t> g_livetrees{0};

struct TreeImpl {
  TreeObject pub{};
  uint32_t keykind = 0;
  const OmbTreeOps* ops;
  TreeLock lock;
};

TreeImpl* treeof(void* p) {
  if (p == nullptr) return nullptr;
  uint64_t word;
  std::memcpy(&word, p, 8);
  auto* object = word == kKindTree
                     ? static_cast<TreeObject*>(p)
                     : reinterpret_cast<TreeObject*>(static_cast<char*>(p) - offsetof(TreeObject, record));
  return static_cast<TreeImpl*>(object->hostdata);
}

template <class Order>
using Avl = omb::treeavl::Tree<Order>;

void* treeinsert(void* tree, void* node) {
  TreeImpl* t = treeof(tree);
  if (t == nullptr || node == nullptr) return nullptr;
  OmbTreeRec* r = &t->pub.record;
  switch (t->keykind) {
    case 0: return (t->ops->lockinsert != nullptr ? t->ops->lockinsert : t->ops->insert)(r, node);
    case 5: return Avl<omb::treeavl::I64Order>::ombtreelockinsert(r, node);
    case 9: return Avl<omb::treeavl::I32Order>::ombtreelockinsert(r, node);
    case 13: return Avl<omb::treeavl::TextOrder>::ombtreelockinsert(r, node);
  }
  return nullptr;
}

void* treefind(void* tree, const void* key) {
  TreeImpl* t = treeof(tree);
  if (t == nullptr || key == nullptr) return nullptr;
  OmbTreeRec* r = &t->pub.record;
  switch (t->keykind) {
    case 0: return (t->ops->lockfind != nullptr ? t->ops->lockfind : t->ops->find)(r, key);
    case 5: return Avl<omb::treeavl::I64Order>::ombtreelockfind(r, key);
    case 9: return Avl<omb::treeavl::I32Order>::ombtreelockfind(r, key);
    case 13: return Avl<omb::treeavl::TextOrder>::ombtreelockfind(r, key);
  }
  return nullptr;
}

void* treefirst(void* tree) {
  TreeImpl* t = treeof(tree);
  return t != nullptr ? omb::treeavl::first(&t->pub.record) : nullptr;
}

void* treenext(void* node) { return node != nullptr ? omb::treeavl::next(node) : nullptr; }

// The words a tree does not define.
uint64_t treeundefined(void*) { return 0; }

ZvStatus treerelease(TreeObject* t) {
  if (t == nullptr) return omb::kZvBadArgument;
  delete static_cast<TreeImpl*>(t->hostdata);
  g_livetrees.fetch_sub(1);
  return omb::kZvOk;
}

// Method 9: (svc, descriptor, 0, 0) -> tree object, or null for a descriptor
// it cannot serve.
omb::ZvTree* newtree(omb::ZvTreeService*, const ZvTreeDesc* desc, uint64_t, uint64_t) {
  if (desc == nullptr) return nullptr;
  const uint32_t kind = desc->keykind;
  if (kind != 0 && kind != 5 && kind != 9 && kind != 13) return nullptr;
  if (kind == 0 && (desc->ops == nullptr || desc->ops->insert == nullptr || desc->ops->find == nullptr))
    return nullptr;
  if (desc->keyoff < sizeof(omb::OmbTreeNode)) return nullptr;  // the key would overlap the links
  auto* t = new (std::nothrow) TreeImpl;
  if (t == nullptr) return nullptr;
  TreeObject& o = t->pub;
  o.kind = kKindTree;
  o.hostdata = t;
  o.release = treerelease;
  o.record.root = nullptr;
  o.record.keyoff = static_cast<int32_t>(desc->keyoff);
  o.record.lock = &t->lock.pub;
  for (void*& m : o.methods) m = reinterpret_cast<void*>(treeundefined);
  o.methods[6 - 6] = reinterpret_cast<void*>(treeinsert);
  o.methods[7 - 6] = reinterpret_cast<void*>(treefind);
  o.methods[10 - 6] = reinterpret_cast<void*>(treefirst);
  o.methods[12 - 6] = reinterpret_cast<void*>(treenext);
  t->keykind = kind;
  t->ops = kind == 0 ? desc->ops : nullptr;
  TreeLockPub& l = t->lock.pub;
  l.head.kind = kKindTreeLock;
  l.head.hostdata = &t->lock;
  l.release = [](TreeLockPub*) -> ZvStatus { return omb::kZvOk; };  // owned by the tree
  l.acquire = lockacquire;
  l.unlock = lockrelease;
  g_livetrees.fetch_add(1);
  return reinterpret_cast<omb::ZvTree*>(&t->pub);
}

// ---- the association table ---------------------------------------------------

// Descriptor words: value width (bytes), longest key (bytes), a third word
// (32); the rest zero.
constexpr uint64_t kDefaultWidth = 8;
constexpr uint64_t kDefaultKeyMax = 260;
constexpr uint64_t kKindAssoc = 0x636f7373;  // "ssoc"

using AssocTable = omb::ZvAssocTable;

struct AssocImpl {
  AssocTable pub{};
  uint64_t width;
  uint64_t keymax;
  std::mutex mutex;
  // Node-based: a stored value keeps its address while the table lives.
  std::unordered_map<std::string, std::string> values;
};

AssocImpl* assocof(AssocTable* t) { return static_cast<AssocImpl*>(t->head.hostdata); }

ZvStatus assocadd(AssocTable* pub, const void* value, const char* name, int64_t len) {
  AssocImpl* t = pub != nullptr ? assocof(pub) : nullptr;
  if (t == nullptr || value == nullptr || (name == nullptr && len != 0) || len < 0 ||
      static_cast<uint64_t>(len) > t->keymax)
    return omb::kZvBadArgument;
  std::string key(name != nullptr ? name : "", static_cast<size_t>(len));
  std::lock_guard<std::mutex> g(t->mutex);
  std::string& slot = t->values[key];
  // A second add of a key replaces the value in place.
  slot.assign(static_cast<const char*>(value), t->width);
  return omb::kZvOk;
}

ZvStatus assocfind(AssocTable* pub, const char* name, int64_t len, void** out) {
  if (out != nullptr) *out = nullptr;
  AssocImpl* t = pub != nullptr ? assocof(pub) : nullptr;
  if (t == nullptr || out == nullptr || (name == nullptr && len != 0) || len < 0) return omb::kZvBadArgument;
  std::lock_guard<std::mutex> g(t->mutex);
  auto it = t->values.find(std::string(name != nullptr ? name : "", static_cast<size_t>(len)));
  if (it == t->values.end()) return omb::kZvNotFound;
  *out = it->second.data();
  return omb::kZvOk;
}

ZvStatus assocrelease(AssocTable* t) {
  if (t == nullptr) return omb::kZvBadArgument;
  delete assocof(t);
  return omb::kZvOk;
}

AssocTable* newassoc(omb::ZvAssocService*, const uint64_t* desc, uint64_t, uint64_t) {
  auto* t = new (std::nothrow) AssocImpl;
  if (t == nullptr) return nullptr;
  t->pub.head.kind = kKindAssoc;
  t->pub.head.hostdata = t;
  t->pub.release = assocrelease;
  t->pub.add = assocadd;
  t->pub.reserved4 = [](AssocTable*) -> ZvStatus { return omb::kZvNotBuilt; };
  t->pub.find = assocfind;
  t->width = desc != nullptr && desc[0] != 0 && desc[0] <= 4096 ? desc[0] : kDefaultWidth;
  t->keymax = desc != nullptr && desc[1] != 0 ? desc[1] : kDefaultKeyMax;
  return &t->pub;
}

}  // namespace

int64_t hostlivetrees() { return g_livetrees.load(); }

void buildtreeservice(ZvSibling* handle) { reinterpret_cast<omb::ZvTreeService*>(handle)->newtree = newtree; }

void buildassocservice(ZvSibling* handle) { reinterpret_cast<omb::ZvAssocService*>(handle)->newtable = newassoc; }

}  // namespace ombhost
