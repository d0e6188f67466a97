// Keyed threaded tree: structure checked against std::set after every change,
// the neighbour search, the four key orders and the locking protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/model.h"

namespace {

using omb::OmbTreeNode;
using omb::OmbTreeOps;
using omb::OmbTreeRec;

// The links come first so that a node pointer and a link pointer are the same address, which keyof
// and the casts in the tests rely on. The key offset asserted below is the same 16 that newtree
// puts into the tree record.
struct Int4Node {
  OmbTreeNode links;
  std::array<int32_t, 4> key;
};
static_assert(offsetof(Int4Node, key) == 16);

using Key = std::array<int32_t, 4>;

// A link word holds an address plus flag bits, so it must be masked before use. A masked value of
// null means there is no neighbour on that side.
OmbTreeNode* addr(uint64_t link) { return reinterpret_cast<OmbTreeNode*>(link & omb::kTreeAddrMask); }
// True when the word leads to the in-order neighbour instead of a child. Code that descends has to
// test this first or it would climb back up the tree.
bool thread(uint64_t link) { return (link & omb::kTreeThread) != 0; }
Key keyof(const OmbTreeNode* n) { return reinterpret_cast<const Int4Node*>(n)->key; }

// Checks the subtree at n: order bounds, balance bits against heights, and
// that each thread addresses the in-order neighbour given by `lo`/`hi`.
// Returns the height.
int checksubtree(OmbTreeNode* n, OmbTreeNode* lo, OmbTreeNode* hi, std::vector<OmbTreeNode*>* inorder) {
  // Recurses with the nearest ancestors as bounds: a left child gets n as its upper neighbour, a
  // right child gets n as its lower one. A thread met at the edge must therefore address exactly
  // that bound. n must not be null.
  const bool lbal = (n->left & omb::kTreeBalance) != 0;
  const bool rbal = (n->right & omb::kTreeBalance) != 0;
  EXPECT_FALSE(lbal && rbal) << "both balance bits set";
  int lh = 0, rh = 0;
  if (thread(n->left)) {
    EXPECT_EQ(addr(n->left), lo) << "left thread is not the predecessor";
  } else {
    EXPECT_LT(keyof(addr(n->left)), keyof(n));
    lh = checksubtree(addr(n->left), lo, n, inorder);
  }
  // Pushed between the two recursions, which gives ascending key order.
  inorder->push_back(n);
  if (thread(n->right)) {
    EXPECT_EQ(addr(n->right), hi) << "right thread is not the successor";
  } else {
    EXPECT_GT(keyof(addr(n->right)), keyof(n));
    rh = checksubtree(addr(n->right), n, hi, inorder);
  }
  // Heights of the two sides may differ by one at most, and the balance bit must be set on the
  // taller side and on neither when they are equal. A side that ends in a thread has height 0.
  EXPECT_LE(std::abs(lh - rh), 1) << "height difference";
  EXPECT_EQ(lbal, lh > rh);
  EXPECT_EQ(rbal, rh > lh);
  return 1 + std::max(lh, rh);
}

// Walks the tree in order by its links only (as the tree service does).
std::vector<Key> walk(const OmbTreeRec& tree) {
  std::vector<Key> keys;
  auto* n = static_cast<OmbTreeNode*>(tree.root);
  if (n == nullptr) return keys;
  while (!thread(n->left)) n = addr(n->left);
  while (n != nullptr) {
    keys.push_back(keyof(n));
    // A right thread leads straight to the successor. With a real right child the successor is the
    // leftmost node below it. The thread of the last node holds a null address, which ends the
    // loop.
    if (thread(n->right)) {
      n = addr(n->right);
    } else {
      n = addr(n->right);
      while (!thread(n->left)) n = addr(n->left);
    }
  }
  return keys;
}

// Compares the tree with the set twice: the threaded walk must give the same keys, and the
// recursion over child links must meet the same number of nodes. It stops through ASSERT, which
// leaves just this function, so a caller that must stop too needs ASSERT_NO_FATAL_FAILURE.
void checktree(const OmbTreeRec& tree, const std::set<Key>& expect) {
  std::vector<OmbTreeNode*> inorder;
  // The outer bounds are null, so the leftmost and rightmost threads must hold a null address.
  if (tree.root != nullptr) checksubtree(static_cast<OmbTreeNode*>(tree.root), nullptr, nullptr, &inorder);
  std::vector<Key> keys = walk(tree);
  ASSERT_EQ(keys, std::vector<Key>(expect.begin(), expect.end()));
  ASSERT_EQ(inorder.size(), expect.size());
}

// The last field is the lock. It is null here because these tests use the operations that do not
// lock.
OmbTreeRec newtree() { return OmbTreeRec{nullptr, 16, nullptr}; }

TEST(TreeTest, RandomInsertsAndRemovesMatchStdSet) {
  const OmbTreeOps& ops = omb::ombtreeopsint4;
  // Fixed seeds repeat the same steps on each run, so a failing step number can be reproduced.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, 299);
    std::vector<Int4Node> pool(300);
    // The first three fields together give back i, so no two nodes share a key: 137 gives {2, 1,
    // 7, 2}. The second field runs from -2 to 2 and brings in negative values.
    for (int i = 0; i < 300; ++i) pool[i].key = {i / 50, (i % 50) / 10 - 2, i % 10, i % 3};
    OmbTreeRec tree = newtree();
    std::set<Key> expect;
    for (int step = 0; step < 3000; ++step) {
      const int i = pick(gen);
      Int4Node& node = pool[i];
      const bool present = expect.count(node.key) != 0;
      // About three steps in five insert and the others remove, so the tree fills up while
      // removals still hit nodes in many positions.
      if (gen() % 5 < 3) {
        // Used when the key is already in the tree. Offering the stored node itself would not show
        // whether the tree writes to the node it turns down; the two patterns in the links do.
        Int4Node probe{};
        probe.key = node.key;
        probe.links = {0xAAAA, 0xBBBB};
        void* got = ops.insert(&tree, present ? static_cast<void*>(&probe) : &node);
        // Holds in both cases: a new key returns the node given, a present key returns the node
        // stored earlier.
        ASSERT_EQ(got, &node);
        if (present) {
          // An equal key is present: nothing changes, the given node is untouched.
          EXPECT_EQ(probe.links.left, 0xAAAAu);
          EXPECT_EQ(probe.links.right, 0xBBBBu);
        }
        expect.insert(node.key);
      } else {
        void* got = ops.remove(&tree, node.key.data());
        if (present) {
          ASSERT_EQ(got, &node);
          // A removed node gets its links cleared, and a later step may insert the same node
          // again.
          EXPECT_EQ(node.links.left, 0u);
          EXPECT_EQ(node.links.right, 0u);
          expect.erase(node.key);
        } else {
          ASSERT_EQ(got, nullptr);
        }
      }
      // Run after each step, so the first change that breaks the structure is the one reported.
      ASSERT_NO_FATAL_FAILURE(checktree(tree, expect)) << "step " << step;
      for (int probe = 0; probe < 3; ++probe) {
        const Int4Node& q = pool[pick(gen)];
        void* found = ops.find(&tree, q.key.data());
        EXPECT_EQ(found != nullptr, expect.count(q.key) != 0);
        if (found != nullptr) {
          EXPECT_EQ(static_cast<Int4Node*>(found)->key, q.key);
        }
      }
    }
  }
}

TEST(TreeTest, FirstInsertAndLastRemove) {
  const OmbTreeOps& ops = omb::ombtreeopsint4;
  OmbTreeRec tree = newtree();
  // The links start with junk, so the expected values below show that insert writes them and does
  // not count on zeros.
  Int4Node a{{7, 7}, {1, 2, 3, 4}};
  EXPECT_EQ(ops.insert(&tree, &a), &a);
  EXPECT_EQ(tree.root, &a);
  // A lone node has no neighbours: both links are a null address with the thread bit set and no
  // balance bit.
  EXPECT_EQ(a.links.left, 2u);
  EXPECT_EQ(a.links.right, 2u);
  // Differs from the stored key in the last field alone, so a comparison that stops early would
  // remove the wrong node.
  const Key other{1, 2, 3, 5};
  EXPECT_EQ(ops.remove(&tree, other.data()), nullptr);
  EXPECT_EQ(tree.root, &a);
  EXPECT_EQ(ops.remove(&tree, a.key.data()), &a);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(a.links.left, 0u);
  EXPECT_EQ(a.links.right, 0u);
  EXPECT_EQ(ops.find(&tree, a.key.data()), nullptr);
}

TEST(TreeTest, RemoveTwoChildNodeTakesNeighbourBySlant) {
  struct Case {
    const char* name;
    std::vector<int> inserts;
    int remove;
    int newroot;
  };
  // The taller side supplies the replacement, and the predecessor is taken when both are equal. In
  // the last case both sides have height 2, and the predecessor of 20 is 15, found below the left
  // child 10.
  const Case cases[] = {
      {"balanced root: predecessor", {20, 10, 30}, 20, 10},
      {"left-leaning root: predecessor", {20, 10, 30, 5}, 20, 10},
      {"right-leaning root: successor", {20, 10, 30, 40}, 20, 30},
      {"predecessor deeper than the left child", {20, 10, 30, 5, 15, 40}, 20, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized once and not grown afterwards, because the tree keeps the addresses of the nodes.
    std::vector<Int4Node> nodes(c.inserts.size());
    OmbTreeRec tree = newtree();
    std::set<Key> expect;
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].key = {c.inserts[i], 0, 0, 0};
      omb::ombtreeopsint4.insert(&tree, &nodes[i]);
      expect.insert(nodes[i].key);
    }
    const Key k{c.remove, 0, 0, 0};
    ASSERT_NE(omb::ombtreeopsint4.remove(&tree, k.data()), nullptr);
    expect.erase(k);
    EXPECT_EQ(keyof(static_cast<OmbTreeNode*>(tree.root))[0], c.newroot);
    checktree(tree, expect);
  }
}

TEST(TreeTest, FindWithNeighbours) {
  std::vector<Int4Node> nodes(5);
  OmbTreeRec tree = newtree();
  // Both start as a non-null address, so the null results on the empty tree show that findnb
  // writes them even when it finds nothing.
  void* prev = &tree;
  void* next = &tree;
  const Key probe{25, 0, 0, 0};
  EXPECT_EQ(omb::ombtreeopsint4.findnb(&tree, probe.data(), &prev, &next), nullptr);
  EXPECT_EQ(prev, nullptr);
  EXPECT_EQ(next, nullptr);

  for (int i = 0; i < 5; ++i) {
    nodes[i].key = {10 * (i + 1), 0, 0, 0};  // 10 20 30 40 50
    omb::ombtreeopsint4.insert(&tree, &nodes[i]);
  }
  struct Case {
    int key;
    int found;  // index or -1
    int prev;
    int next;
  };
  // Columns are the key, the index found, and the indexes before and after. For 25 nothing is
  // found and the neighbours are 1 and 2 (20 and 30); for 30 the node itself is index 2 and is not
  // its own neighbour.
  const Case cases[] = {
      {5, -1, -1, 0},   // below every key
      {55, -1, 4, -1},  // above every key
      {25, -1, 1, 2},   {35, -1, 2, 3}, {15, -1, 0, 1},
      {10, 0, -1, 1},   {30, 2, 1, 3},  {50, 4, 3, -1},
      {20, 1, 0, 2},    {40, 3, 2, 4},
  };
  auto at = [&](int i) -> void* { return i < 0 ? nullptr : &nodes[i]; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Key k{c.key, 0, 0, 0};
    EXPECT_EQ(omb::ombtreeopsint4.findnb(&tree, k.data(), &prev, &next), at(c.found));
    EXPECT_EQ(prev, at(c.prev));
    EXPECT_EQ(next, at(c.next));
    // Either out-pointer may be null.
    EXPECT_EQ(omb::ombtreeopsint4.findnb(&tree, k.data(), nullptr, nullptr), at(c.found));
  }
}

TEST(TreeTest, Int4OrderComparesFieldByFieldSigned) {
  // Listed in ascending order. The first key leads with -1, which would come last if fields
  // compared unsigned, and the second and third differ first in their third field, which must
  // outweigh the fourth.
  const Key keys[] = {{-1, 5, 5, 5}, {0, -3, 9, 9}, {0, -3, 10, -7}, {0, 2, 0, 0}, {0, 2, 0, 1}, {3, 0, 0, 0}};
  std::vector<Int4Node> nodes(std::size(keys));
  OmbTreeRec tree = newtree();
  // Inserted from last to first, so the ascending walk comes from the tree and not from the order
  // of insertion. The decrement in the condition keeps the unsigned index from running below 0.
  for (size_t i = std::size(keys); i-- > 0;) {
    nodes[i].key = keys[i];
    omb::ombtreeopsint4.insert(&tree, &nodes[i]);
  }
  EXPECT_EQ(walk(tree), std::vector<Key>(std::begin(keys), std::end(keys)));
}

// ---- key order of data records by key list
struct DataVar {
  const char* name;
  uint32_t namelen;
  char pad[4];
  char type;
  char pad2[3];
  int32_t offset;
  int32_t width;
};
// The library receives these records through untyped pointers, so the compiler cannot check the
// layout there. The asserts hold the offsets fixed should a member change.
static_assert(offsetof(DataVar, type) == 16 && offsetof(DataVar, offset) == 20 && offsetof(DataVar, width) == 24);

struct KeyList {
  int32_t count;
  DataVar** vars;
  int32_t groupoff;
};

// The padding puts the fields at 0, 8 and 16, the offsets that the DataVar entries in the test
// name.
struct Record {
  char text[4];
  char pad[4];
  double num;
  char other[4];
};

// After the links come the record and its key list, the same pair in the same order that find
// expects as its key.
struct ByKeyNode {
  OmbTreeNode links;
  const Record* rec;
  const KeyList* list;
};

// Builds a NaN that carries the code in bits 40 to 47: 0xD1 gives 0xFFFFD10000000000. memcpy moves
// the bits unchanged, where a numeric conversion would not.
double missing(uint8_t code) {
  const uint64_t bits = 0xFFFF000000000000ull | (uint64_t{code} << 40);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

TEST(TreeTest, ByKeyOrderCaseBlindTextAndMissingNumbers) {
  DataVar text{"T", 1, {}, 'c', {}, 0, 4};
  DataVar num{"N", 1, {}, 'n', {}, 8, 8};
  DataVar other{"O", 1, {}, 'r', {}, 16, 4};
  DataVar* fields[] = {&text, &num, &other};
  KeyList list{3, fields, 0};
  // With no fields to compare, any two records count as equal, which the last case of the table
  // relies on.
  KeyList empty{0, nullptr, 0};

  struct Case {
    const char* name;
    Record stored;
    Record probe;
    const KeyList* probelist;
    bool found;
  };
  // A missing number on either side matches any number, and the 'r' field is passed over, as the
  // first case shows with "x" against "y".
  const Case cases[] = {
      {"case differs only", {"abc", {}, 1.5, "x"}, {"ABC", {}, 1.5, "y"}, &list, true},
      {"text differs", {"abc", {}, 1.5, "x"}, {"abd", {}, 1.5, "x"}, &list, false},
      {"byte above Z", {"\xE9" "bc", {}, 1.5, "x"}, {"Zbc", {}, 1.5, "x"}, &list, false},
      {"stored missing", {"abc", {}, missing(0xD1), "x"}, {"abc", {}, 9.0, "x"}, &list, true},
      {"probe letter missing", {"abc", {}, 2.0, "x"}, {"ABC", {}, missing(0xBE), "x"}, &list, true},
      {"numbers differ", {"abc", {}, 2.0, "x"}, {"abc", {}, 2.5, "x"}, &list, false},
      {"empty key list", {"abc", {}, 2.0, "x"}, {"zzz", {}, 7.0, "q"}, &empty, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree with a single node for each case, so find hits exactly when the two keys compare
    // equal. With more nodes a missing value would match several of them and the hit would depend
    // on the tree's shape.
    OmbTreeRec tree = newtree();
    ByKeyNode node{{0, 0}, &c.stored, &list};
    omb::ombtreeopsbykey.insert(&tree, &node);
    // The probe brings its own key list. In the last case the stored node has three fields and the
    // probe's empty list still makes them equal.
    const void* key[2] = {&c.probe, c.probelist};
    EXPECT_EQ(omb::ombtreeopsbykey.find(&tree, key) == &node, c.found);
  }

  // The first differing field decides: text before number.
  Record lo{"ABC", {}, 9.0, ""}, hi{"abd", {}, 1.0, ""};
  // The two fields disagree on purpose: "ABC" is below "abd", but 9.0 is above 1.0. If the number
  // decided first, `a` would not come before `b`.
  ByKeyNode a{{0, 0}, &lo, &list}, b{{0, 0}, &hi, &list};
  OmbTreeRec tree = newtree();
  omb::ombtreeopsbykey.insert(&tree, &b);
  omb::ombtreeopsbykey.insert(&tree, &a);
  void* prev = nullptr;
  void* next = nullptr;
  const void* key[2] = {&hi, &list};
  EXPECT_EQ(omb::ombtreeopsbykey.findnb(&tree, key, &prev, &next), &b);
  EXPECT_EQ(prev, &a);
}

// ---- key order of list pairs
struct PtrList {
  int32_t count;
  uint64_t* items;
};
struct ListsNode {
  OmbTreeNode links;
  PtrList* first;
  PtrList* second;
};

TEST(TreeTest, ListsOrderCountsThenUnsignedItems) {
  // All bits set. Compared signed it would be -1 and sort before 1, so its place after 1 in the
  // node table shows an unsigned comparison.
  uint64_t big[] = {~uint64_t{0}};
  uint64_t one[] = {1};
  uint64_t two[] = {1, 2};
  uint64_t two2[] = {1, 3};
  PtrList empty{0, nullptr}, lbig{1, big}, lone{1, one}, ltwo{2, two}, ltwo2{2, two2};
  // Ascending: by first list's count, its items unsigned, then the second list.
  std::vector<ListsNode> nodes = {
      {{0, 0}, &empty, &ltwo}, {{0, 0}, &lone, &empty}, {{0, 0}, &lone, &lone},
      {{0, 0}, &lone, &lbig},  {{0, 0}, &lbig, &empty}, {{0, 0}, &ltwo, &empty},
      {{0, 0}, &ltwo2, &empty},
  };
  OmbTreeRec tree = newtree();
  // Inserted in reverse of the expected order. The count outweighs the items: the single all-ones
  // item comes before the pair {1, 2}.
  for (size_t i = nodes.size(); i-- > 0;) omb::ombtreeopslists.insert(&tree, &nodes[i]);
  auto* n = static_cast<OmbTreeNode*>(tree.root);
  while (!thread(n->left)) n = addr(n->left);
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(n, &nodes[i].links);
    void* prev = nullptr;
    void* next = nullptr;
    const void* key[2] = {nodes[i].first, nodes[i].second};
    // Looking up the pair must give this very node, so no two neighbouring pairs may compare
    // equal.
    EXPECT_EQ(omb::ombtreeopslists.findnb(&tree, key, &prev, &next), &nodes[i]);
    uint64_t w = n->right;
    if (!thread(w)) {
      w = reinterpret_cast<uint64_t>(addr(w));
      while (!thread(reinterpret_cast<OmbTreeNode*>(w)->left)) w = reinterpret_cast<OmbTreeNode*>(w)->left;
    }
    n = addr(w);
  }
  // The walk must end exactly after the last expected node, whose right thread holds a null
  // address.
  EXPECT_EQ(n, nullptr);
}

// ---- derivative key order
struct TreeSymList {
  uint32_t count;
  void** syms;
  uint64_t word;
};

struct DerivNode {
  OmbTreeNode links;
  omb::OmbDerivKey key;
};

TEST(TreeTest, DerivOrderEntriesKindsAndSymbolPositions) {
  // Five zeroed entries of 40 bytes each. The keys hold pointers to them, and the tests tell them
  // apart by position.
  alignas(8) unsigned char entries[5 * 40] = {};
  void* e[5];
  for (int i = 0; i < 5; ++i) e[i] = entries + 40 * i;
  // Used for their addresses. symbols[3] is in none of the three lists and serves as the absent
  // symbol.
  int symbols[4];
  void* dsyms[] = {&symbols[0], &symbols[1]};
  // The reverse order of dsyms, so the same two symbols sort one way by list D and the other way
  // by list Y, which shows which list was consulted.
  void* ysyms[] = {&symbols[1], &symbols[0]};
  void* bsyms[] = {&symbols[2]};
  alignas(8) unsigned char ode[256] = {};
  TreeSymList d{2, dsyms, 0}, y{2, ysyms, 0}, b{1, bsyms, 0};
  // The lists are copied into the raw block at the offsets the library reads them from; the block
  // must be large enough for the highest offset plus one list.
  std::memcpy(ode + omb::kOdeListD, &d, sizeof d);
  std::memcpy(ode + omb::kOdeListY, &y, sizeof y);
  std::memcpy(ode + omb::kOdeListB, &b, sizeof b);

  void* one0[] = {e[0]};
  void* one3[] = {e[3]};
  void* two01[] = {e[0], e[1]};
  void* two02[] = {e[0], e[2]};
  struct Case {
    const char* name;
    omb::OmbDerivKey lo;
    omb::OmbDerivKey hi;
  };
  // In each pair `lo` must sort before `hi`. Where several fields differ, the later ones may point
  // the other way: in the first case `lo` has the higher entry and the higher kind, so the smaller
  // order has to decide.
  const Case cases[] = {
      {"order first", {1, one3, 1, &symbols[2], ode, 0}, {2, two01, 0, &symbols[0], ode, 0}},
      {"entry index", {2, two01, 0, &symbols[0], ode, 0}, {2, two02, 0, &symbols[0], ode, 0}},
      {"kind", {1, one0, 0, &symbols[1], ode, 0}, {1, one0, 1, &symbols[2], ode, 0}},
      {"list D position", {1, one0, 0, &symbols[0], ode, 0}, {1, one0, 0, &symbols[1], ode, 0}},
      {"list Y position", {1, one0, 0, &symbols[1], ode, 1}, {1, one0, 0, &symbols[0], ode, 1}},
      {"absent symbol sorts first", {1, one0, 0, &symbols[3], ode, 0}, {1, one0, 0, &symbols[0], ode, 0}},
      {"absent from list B", {1, one0, 1, &symbols[0], ode, 0}, {1, one0, 1, &symbols[2], ode, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerivNode lo{{0, 0}, c.lo}, hi{{0, 0}, c.hi};
    OmbTreeRec tree = newtree();
    // `hi` goes in first, so `lo` has to be placed before a node that is already there. That `hi`
    // is then the next neighbour of `lo` proves the order.
    omb::ombtreeopsderiv.insert(&tree, &hi);
    EXPECT_EQ(omb::ombtreeopsderiv.insert(&tree, &lo), &lo);
    void* prev = nullptr;
    void* next = nullptr;
    EXPECT_EQ(omb::ombtreeopsderiv.findnb(&tree, &c.lo, &prev, &next), &lo);
    EXPECT_EQ(next, &hi);
    EXPECT_EQ(omb::ombtreeopsderiv.find(&tree, &c.hi), &hi);
  }
}

TEST(TreeTest, EntryIndexComparisonTruncates) {
  // Left without values because the comparison works on the addresses and does not read the
  // entries.
  alignas(8) unsigned char entries[400];
  struct Case {
    int a, b, expect;
  };
  // The result is the byte distance divided by the entry size of 40, cut towards zero: 79 gives 1,
  // 39 gives 0 and -79 gives -1, where rounding down would give -2. The exact number is expected,
  // not just the sign.
  const Case cases[] = {{80, 0, 2}, {0, 80, -2}, {79, 0, 1}, {0, 79, -1}, {39, 0, 0}, {0, 39, 0}, {120, 120, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    void* pa = entries + c.a;
    void* pb = entries + c.b;
    // The arguments are addresses of the entry pointers, because a sort hands its comparison the
    // addresses of the array elements.
    EXPECT_EQ(omb::ombentryidxcmp(&pa, &pb), c.expect);
  }
  // As the sort's comparison it orders entry pointers by entry index.
  void* ptrs[] = {entries + 240, entries + 0, entries + 120, entries + 40};
  // The offsets stand for indexes 6, 0, 3 and 1, all multiples of 40, so the truncation plays no
  // part here.
  omb::ombsort(ptrs, 4, sizeof(void*), omb::ombentryidxcmp);
  EXPECT_EQ(ptrs[0], entries + 0);
  EXPECT_EQ(ptrs[1], entries + 40);
  EXPECT_EQ(ptrs[2], entries + 120);
  EXPECT_EQ(ptrs[3], entries + 240);
}

// ---- locked operations
std::vector<std::string> g_lockcalls;
int64_t acquire(void* lock, int64_t mode, int64_t one) {
  (void)lock;
  // Keeps both arguments in the text, so a test can check the mode: in the cases below, 0 goes
  // with the lookups and 1 with insert and remove.
  g_lockcalls.push_back("acquire " + std::to_string(mode) + " " + std::to_string(one));
  return 0;
}
int64_t release(void* lock) {
  (void)lock;
  g_lockcalls.push_back("release");
  return 0;
}

TEST(TreeTest, LockedOperationsTakeAndReleaseTheLockOnEveryPath) {
  // The library calls the two functions through the lock object, and takes acquire from the fourth
  // word and release from the fifth. Moving them in the array breaks the call.
  void* lock[5] = {nullptr, nullptr, nullptr, reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release)};
  std::vector<Int4Node> nodes(3);
  for (int i = 0; i < 3; ++i) nodes[i].key = {i, 0, 0, 0};
  // Has the key of nodes[1], so inserting it must return nodes[1] and leave this node out of the
  // tree.
  Int4Node dup{{0, 0}, {1, 0, 0, 0}};
  const Key absent{9, 0, 0, 0};
  const Key present{1, 0, 0, 0};
  OmbTreeRec tree{nullptr, 16, lock};
  const OmbTreeOps& ops = omb::ombtreeopsint4;

  struct Case {
    const char* name;
    std::function<void*()> op;
    const char* acquire;
    void* result;
  };
  // The cases share one tree and depend on their order: the first three need it empty, the later
  // ones need the inserts before them, and the removal of the present key comes last.
  const Case cases[] = {
      {"find on empty tree", [&] { return ops.lockfind(&tree, present.data()); }, "acquire 0 1", nullptr},
      {"findnb on empty tree", [&] { return ops.lockfindnb(&tree, present.data(), nullptr, nullptr); }, "acquire 0 1",
       nullptr},
      {"remove on empty tree", [&] { return ops.lockremove(&tree, present.data()); }, "acquire 1 1", nullptr},
      {"insert into empty tree", [&] { return ops.lockinsert(&tree, &nodes[1]); }, "acquire 1 1", &nodes[1]},
      {"insert", [&] { return ops.lockinsert(&tree, &nodes[0]); }, "acquire 1 1", &nodes[0]},
      {"insert present key", [&] { return ops.lockinsert(&tree, &dup); }, "acquire 1 1", &nodes[1]},
      {"find present", [&] { return ops.lockfind(&tree, present.data()); }, "acquire 0 1", &nodes[1]},
      {"find absent", [&] { return ops.lockfind(&tree, absent.data()); }, "acquire 0 1", nullptr},
      {"findnb present", [&] { return ops.lockfindnb(&tree, present.data(), nullptr, nullptr); }, "acquire 0 1",
       &nodes[1]},
      {"findnb absent", [&] { return ops.lockfindnb(&tree, absent.data(), nullptr, nullptr); }, "acquire 0 1",
       nullptr},
      {"remove absent", [&] { return ops.lockremove(&tree, absent.data()); }, "acquire 1 1", nullptr},
      {"remove present", [&] { return ops.lockremove(&tree, present.data()); }, "acquire 1 1", &nodes[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the operation, so the record holds the calls of this case alone.
    g_lockcalls.clear();
    EXPECT_EQ(c.op(), c.result);
    // Exactly one acquire followed by one release is expected, also where nothing is found or the
    // tree is empty. A path that returned early with the lock held would lack the release.
    EXPECT_EQ(g_lockcalls, (std::vector<std::string>{c.acquire, "release"}));
  }
}

}  // namespace

namespace {

// The tree service's built-in key kinds run the same tree with their own
// total orders; first and next walk the threaded links.
template <class Key, class Order>
std::vector<Key> walkbuiltin(const std::vector<Key>& keys, const std::vector<size_t>& removes) {
  // The key follows the two link words and so lies at offset 16, the value given to the tree
  // record below. Key is the template parameter here, not the array type declared earlier.
  struct Node {
    omb::OmbTreeNode links;
    Key key;
  };
  std::vector<Node> nodes(keys.size());
  omb::OmbTreeRec tree{nullptr, 16, nullptr};
  using T = omb::treeavl::Tree<Order>;
  for (size_t i = 0; i < keys.size(); ++i) {
    nodes[i].key = keys[i];
    // The result is not looked at: when a key is already present its node stays out of the tree,
    // so duplicates appear once in the walk.
    T::ombtreeinsert(&tree, &nodes[i]);
  }
  // The removes are indexes into `keys`, and what is removed is the key found there, whichever
  // node holds it.
  for (size_t r : removes) T::ombtreeremove(&tree, &keys[r]);
  std::vector<Key> out;
  for (void* n = omb::treeavl::first(&tree); n != nullptr; n = omb::treeavl::next(n)) {
    out.push_back(static_cast<Node*>(n)->key);
  }
  return out;
}

TEST(TreeTest, BuiltInKeyKindsWalkInOrder) {
  std::mt19937_64 gen(99);
  std::vector<int64_t> i64(500);
  // Covers the full 64-bit range, so about half the keys are negative and a comparison by
  // subtraction would overflow.
  for (auto& k : i64) k = static_cast<int64_t>(gen());
  std::set<int64_t> s64(i64.begin(), i64.end());
  for (size_t r : {3u, 10u, 400u}) s64.erase(i64[r]);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((walkbuiltin<int64_t, omb::treeavl::I64Order>(i64, {3, 10, 400})),
            std::vector<int64_t>(s64.begin(), s64.end()));

  std::vector<int32_t> i32(300);
  // 300 draws from the 200 values -100 to 99, so duplicates are certain to occur.
  for (auto& k : i32) k = static_cast<int32_t>(gen() % 200) - 100;  // duplicates: first wins
  std::set<int32_t> s32(i32.begin(), i32.end());
  // One removal makes the value vanish altogether, because the tree held a single node for it
  // however often it was drawn.
  s32.erase(i32[0]);
  EXPECT_EQ((walkbuiltin<int32_t, omb::treeavl::I32Order>(i32, {0})), std::vector<int32_t>(s32.begin(), s32.end()));

  // Refers to the characters without owning them, so `words` must outlive the texts built from it.
  struct Text {
    const char* p;
    uint32_t n;
    uint32_t pad;
  };
  // The entry with the zero byte is built from a C string and ends there, so it becomes a second
  // "ab". Its duplicate is left out by the tree and dropped from the expected list by unique.
  const std::vector<std::string> words = {"b", "ab", "a", "", "abc", "\xE9", "B", "ab\0x", "zz"};
  std::vector<Text> texts;
  for (const auto& w : words) texts.push_back({w.data(), static_cast<uint32_t>(w.size()), 0});
  std::vector<Text> got = walkbuiltin<Text, omb::treeavl::TextOrder>(texts, {});
  std::vector<std::string> gots;
  for (const Text& t : got) gots.emplace_back(t.p, t.n);
  std::vector<std::string> expect(words);
  std::sort(expect.begin(), expect.end());  // bytes unsigned, shorter prefix first
  expect.erase(std::unique(expect.begin(), expect.end()), expect.end());
  // The expected order is "", "B", "a", "ab", "abc", "b", "zz" and last 0xE9, which a signed
  // comparison of bytes would put before "B".
  EXPECT_EQ(gots, expect);
}

}  // namespace
