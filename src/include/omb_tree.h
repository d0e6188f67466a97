// The keyed threaded tree: node links, the tree record, the table of eight
// operations and the descriptor handed to the tree service; and the
// height-balanced threaded tree itself as a template over a key order, so
// that the library's four key orders and the tree service's built-in key
// kinds share one implementation and one link format.
//
// A key order is a type with `static int cmp(const void* searchkey, const
// void* nodekey)`: negative when the search key sorts first, 0 when equal,
// positive when after.  Nodes belong to the caller; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace omb {

// Link word of a tree node: bits 63-2 a node address (or 0), bit 1 thread
// (no child on this side: the address is the in-order neighbour), bit 0
// balance (this side's subtree is one level taller).
inline constexpr uint64_t kTreeBalance = 1;
inline constexpr uint64_t kTreeThread = 2;
inline constexpr uint64_t kTreeAddrMask = ~uint64_t{3};

// The two link words that begin every record kept in a tree.
struct OmbTreeNode {
  uint64_t left;
  uint64_t right;
};
static_assert(sizeof(OmbTreeNode) == 16);

// The tree record embedded in the tree object at its byte 24.  `lock` is the
// tree service's lock object: slot 3 acquires (lock, mode, 1) with mode 1 for
// a change and 0 for a look-up, slot 4 releases (lock).
struct OmbTreeRec {
  void* root;
  int32_t keyoff;
  void* lock;
};
static_assert(sizeof(OmbTreeRec) == 24);

using OmbTreeInsertFn = void* (*)(OmbTreeRec* tree, void* node);
using OmbTreeFindFn = void* (*)(OmbTreeRec* tree, const void* key);
using OmbTreeFindNbFn = void* (*)(OmbTreeRec* tree, const void* key, void** prev, void** next);
using OmbTreeRemoveFn = void* (*)(OmbTreeRec* tree, const void* key);

// The eight operations handed to the tree service, in its order.
struct OmbTreeOps {
  OmbTreeInsertFn insert;
  OmbTreeFindFn find;
  OmbTreeFindNbFn findnb;
  OmbTreeRemoveFn remove;
  OmbTreeInsertFn lockinsert;
  OmbTreeFindFn lockfind;
  OmbTreeFindNbFn lockfindnb;
  OmbTreeRemoveFn lockremove;
};
static_assert(sizeof(OmbTreeOps) == 64);

// Descriptor of a tree for the tree service (method 9).
struct ZvTreeDesc {
  uint32_t one;      // 1
  uint32_t keyoff;   // 16
  uint32_t keykind;  // 0: the library's operations in `ops`
  uint32_t flag;     // 1 frame trees, 0 the output-item tree
  const OmbTreeOps* ops;
  uint64_t zero;
};
static_assert(sizeof(ZvTreeDesc) == 32);

namespace treeavl {

inline constexpr int kMaxPath = 90;  // no tree that fits in memory is taller

enum Side : int { kLeft = 0, kRight = 1 };

inline OmbTreeNode* asnode(void* p) { return static_cast<OmbTreeNode*>(p); }
inline OmbTreeNode* addrof(uint64_t link) { return reinterpret_cast<OmbTreeNode*>(link & kTreeAddrMask); }
inline uint64_t wordof(const OmbTreeNode* n) { return reinterpret_cast<uint64_t>(n); }
inline uint64_t& linkof(OmbTreeNode* n, int side) { return side == kLeft ? n->left : n->right; }
inline bool isthread(uint64_t link) { return (link & kTreeThread) != 0; }
inline bool leans(const OmbTreeNode* n, int side) {
  return ((side == kLeft ? n->left : n->right) & kTreeBalance) != 0;
}
inline bool balanced(const OmbTreeNode* n) { return ((n->left | n->right) & kTreeBalance) == 0; }
inline void clearbalance(OmbTreeNode* n) {
  n->left &= ~kTreeBalance;
  n->right &= ~kTreeBalance;
}
inline void setlean(OmbTreeNode* n, int side) {
  clearbalance(n);
  linkof(n, side) |= kTreeBalance;
}
// Child on `side`, or null when that link is a thread.
inline OmbTreeNode* childof(OmbTreeNode* n, int side) {
  const uint64_t w = linkof(n, side);
  return isthread(w) ? nullptr : addrof(w);
}
// Points n's link on `side` at `target`: a child when `child`, else a thread;
// n's balance bit on that side is kept.
inline void pointlink(OmbTreeNode* n, int side, OmbTreeNode* target, bool child) {
  uint64_t& w = linkof(n, side);
  w = wordof(target) | (child ? 0 : kTreeThread) | (w & kTreeBalance);
}
// In-order neighbour of n on `side`: the outermost node of that subtree
// (followed on the opposite side), or the thread's address.
inline OmbTreeNode* neighbour(OmbTreeNode* n, int side) {
  const uint64_t w = linkof(n, side);
  if (isthread(w)) return addrof(w);
  OmbTreeNode* m = addrof(w);
  while (!isthread(linkof(m, 1 - side))) m = addrof(linkof(m, 1 - side));
  return m;
}
// Side on which `child` hangs from `parent` (the link's balance bit ignored).
inline int sideof(OmbTreeNode* parent, OmbTreeNode* child) {
  return (parent->left & ~kTreeBalance) == wordof(child) ? kLeft : kRight;
}

inline const void* keyof(const OmbTreeRec* tree, const void* node) {
  return static_cast<const char*>(node) + tree->keyoff;
}

// Stores `repl` where `old` hung: in the parent's link (keeping its balance
// bit) or in the root.
inline void relink(OmbTreeRec* tree, OmbTreeNode* parent, int side, OmbTreeNode* repl) {
  if (parent == nullptr) {
    tree->root = repl;
  } else {
    pointlink(parent, side, repl, true);
  }
}

// ---- lock of the locked operations: slot 3 acquire (lock, mode, 1), slot 4 release
using LockAcquire = int64_t (*)(void* lock, int64_t mode, int64_t one);
using LockRelease = int64_t (*)(void* lock);

class TreeLockGuard {
 public:
  TreeLockGuard(OmbTreeRec* tree, int64_t mode) : lock_(tree->lock) {
    if (lock_ != nullptr) reinterpret_cast<LockAcquire>(static_cast<void**>(lock_)[3])(lock_, mode, 1);
  }
  ~TreeLockGuard() {
    if (lock_ != nullptr) reinterpret_cast<LockRelease>(static_cast<void**>(lock_)[4])(lock_);
  }
  TreeLockGuard(const TreeLockGuard&) = delete;
  TreeLockGuard& operator=(const TreeLockGuard&) = delete;

 private:
  void* lock_;
};

// ---------------------------------------------------------------------------
// The eight operations, one instance per key order.
// ---------------------------------------------------------------------------

template <class Order>
struct Tree {
  static int cmp(const OmbTreeRec* tree, const void* key, const void* node) {
    return Order::cmp(key, keyof(tree, node));
  }

  static void* ombtreefind(OmbTreeRec* tree, const void* key) {
    OmbTreeNode* p = asnode(tree->root);
    while (p != nullptr) {
      const int c = cmp(tree, key, p);
      if (c == 0) return p;
      const uint64_t w = linkof(p, c > 0 ? kRight : kLeft);
      if (isthread(w)) return nullptr;
      p = addrof(w);
    }
    return nullptr;
  }

  static void* ombtreefindnb(OmbTreeRec* tree, const void* key, void** prev, void** next) {
    OmbTreeNode* before = nullptr;
    OmbTreeNode* after = nullptr;
    OmbTreeNode* found = nullptr;
    OmbTreeNode* p = asnode(tree->root);
    while (p != nullptr) {
      const int c = cmp(tree, key, p);
      if (c == 0) {
        found = p;
        // Predecessor: rightmost node of the left subtree, or the left thread.
        before = neighbour(p, kLeft);
        after = neighbour(p, kRight);
        break;
      }
      const int side = c > 0 ? kRight : kLeft;
      const uint64_t w = linkof(p, side);
      if (isthread(w)) {
        before = side == kRight ? p : addrof(w);
        after = side == kRight ? addrof(w) : p;
        break;
      }
      p = addrof(w);
    }
    if (prev != nullptr) *prev = before;
    if (next != nullptr) *next = after;
    return found;
  }

  static void* ombtreeinsert(OmbTreeRec* tree, void* newnode) {
    OmbTreeNode* node = asnode(newnode);
    if (tree->root == nullptr) {
      node->left = node->right = kTreeThread;
      tree->root = node;
      return node;
    }

    // ---- descend, recording the path
    OmbTreeNode* path[kMaxPath];
    int depth = 0;
    const void* key = keyof(tree, node);
    OmbTreeNode* p = asnode(tree->root);
    int side;
    for (;;) {
      path[depth++] = p;
      const int c = cmp(tree, key, p);
      if (c == 0) return p;
      side = c > 0 ? kRight : kLeft;
      if (isthread(linkof(p, side))) break;
      p = addrof(linkof(p, side));
    }

    // ---- hang the node as a leaf below p
    const int other = 1 - side;
    linkof(node, side) = linkof(p, side) & ~kTreeBalance;  // thread to p's old neighbour
    linkof(node, other) = wordof(p) | kTreeThread;
    pointlink(p, side, node, true);

    // ---- walk up while subtrees grow
    OmbTreeNode* k = node;
    int i = depth - 1;
    for (;;) {
      p = path[i];
      const int kside = sideof(p, k);
      if (balanced(p)) {
        setlean(p, kside);
        if (i == 0) return node;
        k = p;
        --i;
        continue;
      }
      const bool leaned_to_k = leans(p, kside);
      clearbalance(p);
      if (!leaned_to_k) return node;  // p is balanced now
      break;
    }

    // ---- p leaned toward k, which grew: rotate
    const int s = sideof(p, k);  // k's side of p
    const int inner = 1 - s;
    OmbTreeNode* top;
    if (leans(k, s)) {
      // single rotation: k takes p's place
      OmbTreeNode* kin = childof(k, inner);
      pointlink(p, s, kin != nullptr ? kin : k, kin != nullptr);
      pointlink(k, inner, p, true);
      clearbalance(p);
      clearbalance(k);
      top = k;
    } else {
      // double rotation through g, k's inner child
      OmbTreeNode* g = childof(k, inner);
      const bool g_leans_s = leans(g, s);
      const bool g_leans_inner = leans(g, inner);
      OmbTreeNode* gs = childof(g, s);
      OmbTreeNode* gi = childof(g, inner);
      pointlink(k, inner, gs != nullptr ? gs : g, gs != nullptr);
      pointlink(p, s, gi != nullptr ? gi : g, gi != nullptr);
      g->left = g->right = 0;
      pointlink(g, s, k, true);
      pointlink(g, inner, p, true);
      clearbalance(p);
      clearbalance(k);
      if (g_leans_s) {
        setlean(p, inner);
      } else if (g_leans_inner) {
        setlean(k, s);
      }
      top = g;
    }
    OmbTreeNode* parent = i > 0 ? path[i - 1] : nullptr;
    relink(tree, parent, parent != nullptr ? sideof(parent, p) : kLeft, top);
    return node;
  }

  static void* ombtreeremove(OmbTreeRec* tree, const void* key) {
    OmbTreeNode* path[kMaxPath];
    int sides[kMaxPath];
    int depth = 0;

    // ---- descend
    OmbTreeNode* n = asnode(tree->root);
    if (n == nullptr) return nullptr;
    for (;;) {
      const int c = cmp(tree, key, n);
      if (c == 0) break;
      const int side = c > 0 ? kRight : kLeft;
      const uint64_t w = linkof(n, side);
      if (isthread(w)) return nullptr;
      path[depth] = n;
      sides[depth] = side;
      ++depth;
      n = addrof(w);
    }
    OmbTreeNode* parent = depth > 0 ? path[depth - 1] : nullptr;
    const int pside = depth > 0 ? sides[depth - 1] : kLeft;

    // ---- unlink n
    OmbTreeNode* lchild = childof(n, kLeft);
    OmbTreeNode* rchild = childof(n, kRight);
    if (lchild == nullptr && rchild == nullptr) {
      if (parent == nullptr) {
        tree->root = nullptr;
        n->left = n->right = 0;
        return n;
      }
      uint64_t& w = linkof(parent, pside);
      w = (linkof(n, pside) & ~kTreeBalance) | (w & kTreeBalance);
    } else if (rchild == nullptr || lchild == nullptr) {
      const int cs = lchild != nullptr ? kLeft : kRight;
      OmbTreeNode* k = lchild != nullptr ? lchild : rchild;
      uint64_t& kw = linkof(k, 1 - cs);  // k's thread back to n
      kw = (linkof(n, 1 - cs) & ~kTreeBalance) | (kw & kTreeBalance);
      relink(tree, parent, pside, k);
    } else {
      const int qs = leans(n, kRight) ? kRight : kLeft;  // side of the replacement
      const int qo = 1 - qs;
      path[depth] = n;  // replaced by q below
      sides[depth] = qs;
      const int nslot = depth++;
      // Replacement q: the in-order neighbour of n on side qs.
      OmbTreeNode* r = n;
      OmbTreeNode* q = childof(n, qs);
      while (childof(q, qo) != nullptr) {
        r = q;
        path[depth] = r;
        sides[depth] = qo;
        ++depth;
        q = childof(q, qo);
      }
      if (r != n) {
        OmbTreeNode* qc = childof(q, qs);
        pointlink(r, qo, qc != nullptr ? qc : q, qc != nullptr);
      } else {
        uint64_t& nw = linkof(n, qs);
        nw = (linkof(q, qs) & ~kTreeBalance) | (nw & kTreeBalance);
      }
      // n's neighbour on the far side, whose thread pointed to n, now threads to q.
      pointlink(neighbour(n, qo), qs, q, false);
      q->left = n->left;
      q->right = n->right;
      path[nslot] = q;
      relink(tree, parent, pside, q);
    }

    // ---- rebalance toward the root
    for (int i = depth - 1; i >= 0; --i) {
      OmbTreeNode* x = path[i];
      const int s = sides[i];
      const int o = 1 - s;
      if (balanced(x)) {
        setlean(x, o);
        break;
      }
      if (leans(x, s)) {
        clearbalance(x);
        continue;
      }
      // x leaned away from s and its short side lost a level
      OmbTreeNode* t = childof(x, o);
      OmbTreeNode* top;
      bool stop = false;
      if (!leans(t, s)) {
        const bool t_was_balanced = balanced(t);
        OmbTreeNode* tin = childof(t, s);
        pointlink(x, o, tin != nullptr ? tin : t, tin != nullptr);
        pointlink(t, s, x, true);
        if (t_was_balanced) {
          setlean(x, o);
          setlean(t, s);
          stop = true;
        } else {
          clearbalance(x);
          clearbalance(t);
        }
        top = t;
      } else {
        OmbTreeNode* g = childof(t, s);
        const bool g_leans_o = leans(g, o);
        const bool g_leans_s = leans(g, s);
        OmbTreeNode* go = childof(g, o);
        OmbTreeNode* gs = childof(g, s);
        pointlink(t, s, go != nullptr ? go : g, go != nullptr);
        pointlink(x, o, gs != nullptr ? gs : g, gs != nullptr);
        g->left = g->right = 0;
        pointlink(g, o, t, true);
        pointlink(g, s, x, true);
        clearbalance(x);
        clearbalance(t);
        if (g_leans_o) {
          setlean(x, s);
        } else if (g_leans_s) {
          setlean(t, o);
        }
        top = g;
      }
      relink(tree, i > 0 ? path[i - 1] : nullptr, i > 0 ? sides[i - 1] : kLeft, top);
      if (stop) break;
    }

    n->left = n->right = 0;
    return n;
  }

  static void* ombtreelockinsert(OmbTreeRec* tree, void* node) {
    TreeLockGuard guard(tree, 1);
    return ombtreeinsert(tree, node);
  }
  static void* ombtreelockfind(OmbTreeRec* tree, const void* key) {
    TreeLockGuard guard(tree, 0);
    return ombtreefind(tree, key);
  }
  static void* ombtreelockfindnb(OmbTreeRec* tree, const void* key, void** prev, void** next) {
    TreeLockGuard guard(tree, 0);
    return ombtreefindnb(tree, key, prev, next);
  }
  static void* ombtreelockremove(OmbTreeRec* tree, const void* key) {
    TreeLockGuard guard(tree, 1);
    return ombtreeremove(tree, key);
  }

  static constexpr OmbTreeOps ops{&ombtreeinsert,     &ombtreefind,     &ombtreefindnb,     &ombtreeremove,
                                  &ombtreelockinsert, &ombtreelockfind, &ombtreelockfindnb, &ombtreelockremove};
};


// ---- key orders of the tree service's built-in key kinds

// Kind 5: a signed 64-bit key.
struct I64Order {
  static int cmp(const void* a, const void* b) {
    int64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

// Kind 9: a signed 32-bit key.
struct I32Order {
  static int cmp(const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

// Kind 13: {8-bit text pointer, u32 length at +8}: bytes unsigned, then the
// shorter text first.
struct TextOrder {
  static int cmp(const void* a, const void* b) {
    const unsigned char* x;
    const unsigned char* y;
    uint32_t nx, ny;
    std::memcpy(&x, a, 8);
    std::memcpy(&nx, static_cast<const char*>(a) + 8, 4);
    std::memcpy(&y, b, 8);
    std::memcpy(&ny, static_cast<const char*>(b) + 8, 4);
    const uint32_t n = nx < ny ? nx : ny;
    const int r = n > 0 ? std::memcmp(x, y, n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    return nx < ny ? -1 : (nx > ny ? 1 : 0);
  }
};

// First node in key order, and the node after a given one (null at the end),
// walking the threaded links only.
inline void* first(const OmbTreeRec* tree) {
  auto* n = static_cast<OmbTreeNode*>(tree->root);
  if (n == nullptr) return nullptr;
  while (!isthread(n->left)) n = addrof(n->left);
  return n;
}
inline void* next(const void* node) {
  const auto* n = static_cast<const OmbTreeNode*>(node);
  if (isthread(n->right)) return addrof(n->right);
  OmbTreeNode* m = addrof(n->right);
  while (!isthread(m->left)) m = addrof(m->left);
  return m;
}

}  // namespace treeavl
}  // namespace omb
