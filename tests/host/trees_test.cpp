// The keyed-tree service and the association table: every key kind checked
// against std::set over random insert sequences, the tree lock's modes, and
// the table's exact-key store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "omb_tree.h"
#include "testutil.h"

namespace {

using hosttest::host;
using omb::OmbTreeNode;
using omb::OmbTreeRec;

omb::ZvSibling* treesload(const char* name) {
  std::u16string wide = ombhost::hostutf16(name);
  return omb::zvloadsibling(host(), wide.data(), static_cast<int64_t>(wide.size()));
}

template <class Fn>
Fn treesword(void* object, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(object) + 8 * k, 8);
  return reinterpret_cast<Fn>(w);
}

using NewTree = void* (*)(omb::ZvSibling*, const omb::ZvTreeDesc*, uint64_t, uint64_t);
using Insert = void* (*)(void* tree, void* node);
using Find = void* (*)(void* tree, const void* key);
using First = void* (*)(void* tree);
using Next = void* (*)(void* node);
using TreesRelease = uint32_t (*)(void*);
using Acquire = int64_t (*)(void* lock, int64_t mode, int64_t one);
using Unlock = int64_t (*)(void* lock);

struct TreeHandle {
  omb::ZvSibling* svc = treesload("zvomak");
  void* tree = nullptr;
  explicit TreeHandle(uint32_t kind, const omb::OmbTreeOps* ops = nullptr) {
    omb::ZvTreeDesc desc{1, 16, kind, 1, ops, 0};
    tree = treesword<NewTree>(svc, 9)(svc, &desc, 0, 0);
  }
  ~TreeHandle() {
    if (tree != nullptr) treesword<TreesRelease>(tree, 2)(tree);
    omb::zvrelease(svc);
  }
  OmbTreeRec* record() const { return reinterpret_cast<OmbTreeRec*>(static_cast<char*>(tree) + 24); }
  void* insert(void* node) const { return treesword<Insert>(tree, 6)(tree, node); }
  void* find(const void* key) const { return treesword<Find>(tree, 7)(tree, key); }
  std::vector<void*> walk() const {
    std::vector<void*> out;
    for (void* n = treesword<First>(tree, 10)(tree); n != nullptr; n = treesword<Next>(tree, 12)(n)) out.push_back(n);
    return out;
  }
};

// Takes the lock in `mode` on another thread; true when that succeeded within
// the time-out (the lock was then released again).
bool takeable(void* lock, int64_t mode, std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
  // A detached thread: when the lock is held it stays blocked until the
  // holder lets go, and this function must not wait for it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([lock, mode, done] {
    treesword<Acquire>(lock, 3)(lock, mode, 1);
    treesword<Unlock>(lock, 4)(lock);
    done->set_value();
  }).detach();
  return f.wait_for(wait) == std::future_status::ready;
}

// Nodes of the three built-in kinds.
struct Node64 {
  OmbTreeNode links;
  int64_t key;
};
struct Node32 {
  OmbTreeNode links;
  int32_t key;
};
struct NodeText {
  OmbTreeNode links;
  const char* text;
  uint32_t len;
};
static_assert(offsetof(Node64, key) == 16 && offsetof(Node32, key) == 16 && offsetof(NodeText, text) == 16);

// Random inserts with repeats, one kind at a time: insert keeps the first
// node of a key, the walk is std::set's order, find hits every key and only those.
TEST(TreeService, BuiltInKindsMatchStdSet) {
  std::mt19937 rng(20261214);
  struct Case {
    uint32_t kind;
    int count;
    int range;
  };
  const Case cases[] = {{5, 1, 5}, {5, 600, 400}, {9, 600, 300}, {13, 500, 200}, {9, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " count " << c.count);
    TreeHandle t(c.kind);
    ASSERT_NE(t.tree, nullptr);
    ASSERT_EQ(t.record()->keyoff, 16);
    std::vector<Node64> n64(c.count);
    std::vector<Node32> n32(c.count);
    std::vector<NodeText> ntext(c.count);
    std::vector<std::string> texts(c.count);
    std::map<std::string, void*> firstnode;  // key (as text) -> node that must hold it
    std::uniform_int_distribution<int> pick(-c.range, c.range);
    auto keytext = [](int v) { return std::string(static_cast<size_t>(v < 0 ? -v % 7 : v % 5), 'a' + (v & 7)) + std::to_string(v); };
    for (int i = 0; i < c.count; ++i) {
      const int v = pick(rng);
      void* node;
      std::string k;
      if (c.kind == 5) {
        n64[i].key = int64_t{v} * 1000003;  // beyond 32 bits
        node = &n64[i];
        k = std::to_string(n64[i].key);
      } else if (c.kind == 9) {
        n32[i].key = v;
        node = &n32[i];
        k = std::to_string(v);
      } else {
        texts[i] = keytext(v);
        ntext[i].text = texts[i].data();
        ntext[i].len = static_cast<uint32_t>(texts[i].size());
        node = &ntext[i];
        k = texts[i];
      }
      auto [it, fresh] = firstnode.emplace(k, node);
      void* got = t.insert(node);
      ASSERT_EQ(got, it->second) << "insert of " << k << (fresh ? " (new)" : " (repeat)");
    }
    // Walk order and membership.
    std::vector<void*> walk = t.walk();
    ASSERT_EQ(walk.size(), firstnode.size());
    std::vector<std::string> walked;
    for (size_t i = 0; i < walk.size(); ++i) {
      if (c.kind == 5) {
        if (i > 0) {
          EXPECT_LT(static_cast<Node64*>(walk[i - 1])->key, static_cast<Node64*>(walk[i])->key);
        }
        walked.push_back(std::to_string(static_cast<Node64*>(walk[i])->key));
      } else if (c.kind == 9) {
        if (i > 0) {
          EXPECT_LT(static_cast<Node32*>(walk[i - 1])->key, static_cast<Node32*>(walk[i])->key);
        }
        walked.push_back(std::to_string(static_cast<Node32*>(walk[i])->key));
      } else {
        auto* n = static_cast<NodeText*>(walk[i]);
        walked.emplace_back(n->text, n->len);
      }
    }
    if (c.kind == 13) {
      // Byte order, the shorter text first: std::string's own order.
      std::vector<std::string> expected;
      for (auto& [k, node] : firstnode) expected.push_back(k);
      EXPECT_EQ(walked, expected);
    }
    std::set<std::string> walkedset(walked.begin(), walked.end());
    EXPECT_EQ(walkedset.size(), firstnode.size());
    for (auto& [k, node] : firstnode) EXPECT_EQ(walkedset.count(k), 1u) << k;
    // Find: every stored key gives its first node; absent keys give null.
    for (int v = -c.range - 2; v <= c.range + 2; ++v) {
      std::string k;
      void* got;
      if (c.kind == 5) {
        int64_t key = int64_t{v} * 1000003;
        got = t.find(&key);
        k = std::to_string(key);
      } else if (c.kind == 9) {
        int32_t key = v;
        got = t.find(&key);
        k = std::to_string(v);
      } else {
        std::string s = keytext(v);
        struct {
          const char* p;
          uint32_t n;
        } key{s.data(), static_cast<uint32_t>(s.size())};
        got = t.find(&key);
        k = s;
      }
      auto it = firstnode.find(k);
      EXPECT_EQ(got, it == firstnode.end() ? nullptr : it->second) << k;
    }
    // The lock is free again after every operation.
    EXPECT_TRUE(takeable(t.record()->lock, 1));
  }
}

// Key kind 0: the caller's operation table decides the order (here a
// descending one), and its locked forms take the tree's lock.
struct Descending {
  static int cmp(const void* a, const void* b) { return -omb::treeavl::I64Order::cmp(a, b); }
};

TEST(TreeService, KindZeroUsesTheCallersOperations) {
  const omb::OmbTreeOps& ops = omb::treeavl::Tree<Descending>::ops;
  TreeHandle t(0, &ops);
  ASSERT_NE(t.tree, nullptr);
  std::vector<Node64> nodes(50);
  std::set<int64_t, std::greater<>> expected;
  std::mt19937 rng(7);
  for (auto& n : nodes) {
    n.key = static_cast<int64_t>(rng() % 40);
    const bool fresh = expected.insert(n.key).second;
    void* got = t.insert(&n);
    if (fresh) {
      EXPECT_EQ(got, &n);
    } else {
      EXPECT_NE(got, &n);
    }
  }
  std::vector<int64_t> walked;
  for (void* n : t.walk()) walked.push_back(static_cast<Node64*>(n)->key);
  EXPECT_EQ(walked, std::vector<int64_t>(expected.begin(), expected.end()));
  // The embedded record works with the library's operations directly, and
  // the methods accept the record's address as well as the tree.
  int64_t key = *expected.begin();
  EXPECT_EQ(ops.find(t.record(), &key), treesword<Find>(t.tree, 7)(t.record(), &key));
  EXPECT_NE(treesword<First>(t.tree, 10)(t.record()), nullptr);
  // While another holder changes the tree, a look-up waits.
  void* lock = t.record()->lock;
  treesword<Acquire>(lock, 3)(lock, 1, 1);
  auto lookup = std::async(std::launch::async, [&] { return t.find(&key); });
  EXPECT_EQ(lookup.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  treesword<Unlock>(lock, 4)(lock);
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(lookup.get(), nullptr);
}

TEST(TreeService, LockModes) {
  TreeHandle t(5);
  void* lock = t.record()->lock;
  ASSERT_NE(lock, nullptr);
  // Look-ups share the lock; a change excludes both.
  treesword<Acquire>(lock, 3)(lock, 0, 1);
  EXPECT_TRUE(takeable(lock, 0));
  EXPECT_FALSE(takeable(lock, 1, std::chrono::milliseconds(100)));
  treesword<Unlock>(lock, 4)(lock);
  // (The waiting thread above now finishes; the lock is free again.)
  EXPECT_TRUE(takeable(lock, 1));
  treesword<Acquire>(lock, 3)(lock, 1, 1);
  EXPECT_FALSE(takeable(lock, 0, std::chrono::milliseconds(100)));
  treesword<Unlock>(lock, 4)(lock);
  EXPECT_TRUE(takeable(lock, 1));
}

TEST(TreeService, ConcurrentInsertsAllLand) {
  TreeHandle t(5);
  constexpr int kThreads = 8, kEach = 4000;
  std::vector<Node64> nodes(kThreads * kEach);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].key = static_cast<int64_t>((i * 7919) % nodes.size());
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      // Start together, so that the inserts overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) t.insert(&nodes[k * kEach + i]);
    });
  for (auto& th : threads) th.join();
  std::vector<void*> walk = t.walk();
  ASSERT_EQ(walk.size(), nodes.size());
  for (size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(static_cast<Node64*>(walk[i])->key, static_cast<int64_t>(i));
}

TEST(TreeService, RefusesDescriptorsItCannotServe) {
  omb::ZvSibling* svc = treesload("zvomak");
  auto newtree = treesword<NewTree>(svc, 9);
  struct Case {
    const char* what;
    omb::ZvTreeDesc desc;
  };
  const Case cases[] = {
      {"unknown kind", {1, 16, 7, 1, nullptr, 0}},
      {"kind 0 without operations", {1, 16, 0, 1, nullptr, 0}},
      {"key inside the links", {1, 8, 5, 1, nullptr, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(newtree(svc, &c.desc, 0, 0), nullptr);
  }
  EXPECT_EQ(newtree(svc, nullptr, 0, 0), nullptr);
  omb::zvrelease(svc);
}

// ---- association table --------------------------------------------------------

using NewTable = void* (*)(omb::ZvSibling*, const uint64_t* desc, uint64_t, uint64_t);
using Add = uint32_t (*)(void* t, const void* value, const char* name, int64_t len);
using TreesLookup = uint32_t (*)(void* t, const char* name, int64_t len, void** out);

TEST(AssocTable, ExactKeysReplaceAndStayPut) {
  omb::ZvSibling* svc = treesload("zvidun");
  const uint64_t desc[8] = {8, 260, 32};
  void* t = treesword<NewTable>(svc, 9)(svc, desc, 0, 0);
  ASSERT_NE(t, nullptr);
  auto add = treesword<Add>(t, 3);
  auto find = treesword<TreesLookup>(t, 5);
  std::map<std::string, uint64_t> oracle;
  std::mt19937 rng(11);
  std::vector<std::string> names = {"x", "X", "x ", "alpha", "ALPHA", std::string("a\0b", 3), ""};
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(rng() % 150));
  std::map<std::string, void*> where;
  for (const std::string& n : names) {
    uint64_t v = rng();
    ASSERT_EQ(add(t, &v, n.data(), static_cast<int64_t>(n.size())), 0u) << n;
    oracle[n] = v;
    void* out = nullptr;
    ASSERT_EQ(find(t, n.data(), static_cast<int64_t>(n.size()), &out), 0u);
    // A replaced value keeps its address.
    auto [it, fresh] = where.emplace(n, out);
    if (!fresh) {
      EXPECT_EQ(it->second, out) << n;
    }
  }
  for (auto& [n, v] : oracle) {
    void* out = nullptr;
    ASSERT_EQ(find(t, n.data(), static_cast<int64_t>(n.size()), &out), 0u) << n;
    uint64_t got;
    std::memcpy(&got, out, 8);
    EXPECT_EQ(got, v) << n;
  }
  struct Miss {
    std::string name;
  };
  for (const Miss& m : {Miss{"Alpha"}, Miss{"n150"}, Miss{"a"}, Miss{"x  "}}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(find(t, m.name.data(), static_cast<int64_t>(m.name.size()), &out), omb::kZvNotFound) << m.name;
    EXPECT_EQ(out, nullptr);
  }
  // Longer keys than the descriptor allows are refused.
  std::string longname(261, 'k');
  uint64_t v = 1;
  EXPECT_EQ(add(t, &v, longname.data(), 261), omb::kZvBadArgument);
  EXPECT_EQ(add(t, &v, longname.data(), 260), 0u);
  EXPECT_EQ(treesword<TreesRelease>(t, 2)(t), 0u);
  omb::zvrelease(svc);
}

}  // namespace
