// The output-item tree: key order, duplicates, look-ups, the tree's shape
// after many insertions and removals, note lines and the RangeInfo item.
#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "outfixture.h"

namespace {

using omb::OmbTreeNode;
using omb::OutItem;
using outtest::OutModel;

// A link word carries flag bits beside the node address, so it has to be masked before it can be
// used as a pointer.
OmbTreeNode* addr(uint64_t w) { return reinterpret_cast<OmbTreeNode*>(w & omb::kTreeAddrMask); }
// When this bit is set the link is no child: it leads to the in-order neighbour on that side, so
// descending code must stop here.
bool thread(uint64_t w) { return (w & omb::kTreeThread) != 0; }

// In-order walk along the threads, as the tree service walks.
std::vector<OutItem*> walk(const omb::OmbTreeRec& tree) {
  std::vector<OutItem*> out;
  auto* p = static_cast<OmbTreeNode*>(tree.root);
  if (p == nullptr) return out;
  while (!thread(p->left)) p = addr(p->left);
  // A right thread leads straight to the successor. A real right child means the successor is the
  // leftmost node of that subtree. The walk ends because the last node's right thread has a null
  // address.
  while (p != nullptr) {
    out.push_back(reinterpret_cast<OutItem*>(p));
    if (thread(p->right)) {
      p = addr(p->right);
    } else {
      p = addr(p->right);
      while (!thread(p->left)) p = addr(p->left);
    }
  }
  return out;
}

// Height of a subtree; checks the balance bits against the heights and the
// AVL bound on the way.
int height(OmbTreeNode* n) {
  // Null arrives here only for an empty tree, since the recursion below never descends through a
  // thread.
  if (n == nullptr) return 0;
  // A thread counts as an empty subtree of height 0. Following it would climb back to an ancestor
  // and the recursion would not end.
  const int hl = thread(n->left) ? 0 : height(addr(n->left));
  const int hr = thread(n->right) ? 0 : height(addr(n->right));
  EXPECT_LE(std::abs(hl - hr), 1);
  // The bit in the left word marks a taller left subtree and the bit in the right word a taller
  // right one. With equal heights both must be clear.
  EXPECT_EQ((n->left & omb::kTreeBalance) != 0, hl > hr);
  EXPECT_EQ((n->right & omb::kTreeBalance) != 0, hr > hl);
  return 1 + std::max(hl, hr);
}

using Key = std::tuple<int32_t, std::u16string, std::string, bool>;  // number, name, second, has second

TEST(ItemTreeTest, KeyOrderDuplicatesAndLookups) {
  OutModel m;
  struct Case {
    int32_t number;
    const char16_t* name;
    const char* second;
  };
  // Listed in key order: number, then name length, name, second-key length, bytes.
  const Case order[] = {
      {INT_MIN, u"A", nullptr}, {-1, u"A", nullptr}, {-1, u"B", nullptr}, {-1, u"AA", nullptr},
      {0, u"A", nullptr},       {0, u"A", "x"},      {0, u"A", "y"},      {0, u"A", "xy"},
      {0, u"\u00e9", nullptr},  {3, u"CovB", "OLS"}, {3, u"CovB", "2SLS"}, {INT_MAX, u"A", nullptr},
  };
  const int n = static_cast<int>(std::size(order));
  std::vector<int> shuffled(static_cast<size_t>(n));
  // The insertion order becomes 0, 5, 10, 3, 8, 1, 6, 11, 4, 9, 2, 7. If the table grows to a
  // multiple of 5, the step repeats indices and leaves some lists null, so the step must change
  // with it.
  for (int i = 0; i < n; ++i) shuffled[static_cast<size_t>(i)] = (i * 5) % n;  // 5 and 12 coprime
  std::vector<omb::OutItemList*> lists(static_cast<size_t>(n));
  for (int i : shuffled) {
    // Each list is stored at its index in key order, not in insertion order, so the walk below can
    // be compared position by position.
    lists[static_cast<size_t>(i)] = omb::outnewitem(&m.model, order[i].name, order[i].number, order[i].second, 0, 0);
    ASSERT_NE(lists[static_cast<size_t>(i)], nullptr);
  }
  const std::vector<OutItem*> walked = walk(m.trees.tree.rec);
  ASSERT_EQ(walked.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walked[static_cast<size_t>(i)]->list, lists[static_cast<size_t>(i)]);
    EXPECT_EQ(omb::outfinditem(&m.model, order[i].name, order[i].second, order[i].number),
              lists[static_cast<size_t>(i)]);
  }
  // Called for the expectations inside it; the returned height is not needed here.
  height(static_cast<OmbTreeNode*>(m.trees.tree.rec.root));

  // A second insert of a present key returns the first node's list.
  lists[4]->count = 7;
  EXPECT_EQ(omb::outnewitem(&m.model, u"A", 0, nullptr, 0, 0), lists[4]);
  EXPECT_EQ(walk(m.trees.tree.rec).size(), static_cast<size_t>(n));
  // A second key that is empty text counts as no second key.
  EXPECT_EQ(omb::outfinditem(&m.model, u"A", "", 0), lists[4]);

  // Keys never inserted.
  const Case absent[] = {{1, u"A", nullptr}, {0, u"A", "z"}, {-1, u"C", nullptr}, {0, u"AB", nullptr}};
  // Each of these keys misses a present one by a single part: the number, the second key, the
  // name, or the name's length.
  for (const Case& c : absent) EXPECT_EQ(omb::outfinditem(&m.model, c.name, c.second, c.number), nullptr);

  // Find with neighbours through the table of operations.
  omb::OutItemKey between{u"A", 1, 0, 0, 0, "xa"};  // after "y" (shorter), before "xy"
  void* prev = nullptr;
  void* next = nullptr;
  // An absent key gives null but still fills in both neighbours. Here they are the entries for "y"
  // and "xy".
  EXPECT_EQ(omb::outitemops.findnb(&m.trees.tree.rec, &between, &prev, &next), nullptr);
  EXPECT_EQ(static_cast<OutItem*>(prev)->list, lists[6]);
  EXPECT_EQ(static_cast<OutItem*>(next)->list, lists[7]);
  omb::OutItemKey first{u"A", 1, 0, INT_MIN, 0, nullptr};
  EXPECT_NE(omb::outitemops.findnb(&m.trees.tree.rec, &first, &prev, &next), nullptr);
  // Before this call prev still held the node for "y", so null here shows that findnb overwrites
  // it when the found key has no predecessor.
  EXPECT_EQ(prev, nullptr);
  EXPECT_EQ(static_cast<OutItem*>(next)->list, lists[1]);
}

// A std::map serves as the reference: the tree must agree with it after 2000 random insertions and
// again after half of the keys are removed.
TEST(ItemTreeTest, ManyInsertionsAndRemovalsKeepOrderBalanceAndThreads) {
  OutModel m;
  // The fixed seed gives the same key sequence on every run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  std::map<Key, omb::OutItemList*> expect;
  static const char16_t* kNames[] = {u"CovB", u"CorrB", u"Hessian", u"ModSummary", u"ConvCrit"};
  static const char* kStages[] = {nullptr, "OLS", "2SLS", "3SLS"};
  for (int i = 0; i < 2000; ++i) {
    // Numbers run from -1 to 298. With 5 names and 4 second keys that makes 6000 possible keys, so
    // repeated keys can turn up among the 2000 draws.
    const int32_t number = static_cast<int32_t>(rng() % 300) - 1;
    const char16_t* name = kNames[rng() % 5];
    const char* second = kStages[rng() % 4];
    omb::OutItemList* l = omb::outnewitem(&m.model, name, number, second, 0, 0);
    // The flag records that the second key was null, so that later look-ups and removals can pass
    // null again instead of empty text.
    const Key k{number, name, second != nullptr ? second : "", second != nullptr};
    // emplace leaves an existing entry alone, so for a repeated key it->second is the list from
    // the first insertion, which the tree must return as well.
    auto [it, inserted] = expect.emplace(k, l);
    if (!inserted) {
      EXPECT_EQ(l, it->second);
    }
  }
  auto check = [&] {
    const std::vector<OutItem*> walked = walk(m.trees.tree.rec);
    ASSERT_EQ(walked.size(), expect.size());
    for (size_t i = 1; i < walked.size(); ++i) {
      const omb::OutItemKey& a = walked[i - 1]->key;
      const omb::OutItemKey& b = walked[i]->key;
      // Only number and name length are compared, and ties pass. The walk can't be matched against
      // the map in sequence, because the map sorts names by their characters before length.
      const bool ordered = a.number < b.number || (a.number == b.number && a.namelen <= b.namelen);
      EXPECT_TRUE(ordered) << i;
    }
    // The call also checks the balance bits of every node. As an example of the bound, 1000
    // entries allow 1.45 * log2(1002), about 14.4, so a height of 14 passes and 15 fails.
    const int h = height(static_cast<OmbTreeNode*>(m.trees.tree.rec.root));
    // An AVL tree of n nodes is at most 1.44 log2(n + 2) tall.
    EXPECT_LE(h, 1.45 * std::log2(static_cast<double>(expect.size()) + 2));
    for (const auto& [key, list] : expect) {
      const auto& [number, name, second, hassecond] = key;
      EXPECT_EQ(omb::outfinditem(&m.model, name.c_str(), hassecond ? second.c_str() : nullptr, number), list);
    }
  };
  check();
  // Remove every other key; the removed node comes back with cleared links.
  int k = 0;
  // The loop header has no increment: erase hands back the next iterator in one branch, and the
  // other branch steps on by itself.
  for (auto it = expect.begin(); it != expect.end();) {
    if (k++ % 2 == 0) {
      const auto& [number, name, second, hassecond] = it->first;
      // The key borrows the text pointers of the map entry, so the entry may be erased only after
      // the last use of this key.
      omb::OutItemKey key{name.c_str(), static_cast<int32_t>(name.size()), 0, number, 0,
                          hassecond ? second.c_str() : nullptr};
      auto* node = static_cast<OutItem*>(omb::outitemops.remove(&m.trees.tree.rec, &key));
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->list, it->second);
      // The whole word must be zero, so the thread and balance flags are cleared along with the
      // address.
      EXPECT_EQ(node->links.left, 0u);
      EXPECT_EQ(node->links.right, 0u);
      EXPECT_EQ(omb::outitemops.remove(&m.trees.tree.rec, &key), nullptr);
      it = expect.erase(it);
    } else {
      ++it;
    }
  }
  // The second pass shows that removals also rebalanced the tree, repaired the threads and left
  // the remaining keys reachable.
  check();
}

TEST(ItemTreeTest, LockedOperationsTakeTheTreeLockByMode) {
  struct Lock {
    void* words[5] = {};
    std::vector<int64_t> log;  // mode on acquire, -1 on release
  };
  // The two callbacks must be plain functions and so can't capture the local lock; they reach it
  // through this static pointer.
  static Lock* current = nullptr;
  Lock lock;
  current = &lock;
  // The unary plus turns the captureless lambda into a function pointer, which the cast to void*
  // needs.
  lock.words[3] = reinterpret_cast<void*>(+[](void*, int64_t mode, int64_t one) -> int64_t {
    EXPECT_EQ(one, 1);
    current->log.push_back(mode);
    return 0;
  });
  lock.words[4] = reinterpret_cast<void*>(+[](void*) -> int64_t {
    current->log.push_back(-1);
    return 0;
  });
  omb::OmbTreeRec tree{nullptr, 16, &lock};
  OutItem node{};
  node.key = {u"A", 1, 0, 0, 0, nullptr};
  // The tree links the caller's own node instead of a copy, so the node must outlive its stay in
  // the tree.
  EXPECT_EQ(omb::outitemops.lockinsert(&tree, &node), &node);
  EXPECT_EQ(omb::outitemops.lockfind(&tree, &node.key), &node);
  EXPECT_EQ(omb::outitemops.lockfindnb(&tree, &node.key, nullptr, nullptr), &node);
  EXPECT_EQ(omb::outitemops.lockremove(&tree, &node.key), &node);
  // Insert and remove, which change the tree, acquire with mode 1; the two look-ups use mode 0.
  // Each acquire is followed by its release before the next operation.
  EXPECT_EQ(lock.log, (std::vector<int64_t>{1, -1, 0, -1, 0, -1, 1, -1}));
  EXPECT_EQ(tree.root, nullptr);
}

TEST(ItemTreeTest, WithoutTreeServiceItemsAreFilledButNotFound) {
  OutModel m(true, false);
  EXPECT_EQ(m.model.itemtree, nullptr);
  // The list is still created with the requested capacity; it just isn't entered in any tree, so
  // the look-up below gives null.
  omb::OutItemList* l = omb::outnewitem(&m.model, u"ModSummary", -1, nullptr, 4, sizeof(omb::OutItemEntry));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->capacity, 4);
  EXPECT_EQ(omb::outfinditem(&m.model, u"ModSummary", nullptr, -1), nullptr);
  EXPECT_EQ(omb::outrangeinfo(&m.model, 1, 0, 1, "T", 0), 0);
  EXPECT_EQ(m.errorflag, 0);
}

TEST(NoteLineTest, ListsGrowByDoublingFromAnyCapacity) {
  OutModel m;
  struct Case {
    const char* label;
    int32_t initial;
    std::vector<int32_t> capacities;  // after each of 8 lines
  };
  const Case cases[] = {
      {"capacity 1", 1, {1, 2, 4, 4, 8, 8, 8, 8}},
      {"capacity 0 still grows", 0, {1, 2, 4, 4, 8, 8, 8, 8}},
      {"capacity 3", 3, {3, 3, 3, 6, 6, 6, 12, 12}},
  };
  int item = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new item number per case keeps the keys distinct. With a repeated key the list of the
    // earlier case would come back, already holding 8 lines.
    omb::OutItemList* l =
        omb::outnewitem(&m.model, u"ModVars", item++, nullptr, c.initial, sizeof(omb::OutNoteLine));
    ASSERT_NE(l, nullptr);
    for (int i = 0; i < 8; ++i) {
      omb::outnotefmt(&m.model, l, 1 + i % 5, u"line %d of %hs", i, "eight");
      // From capacity 3, the fourth line doubles it to 6 and the seventh to 12. From 0, the first
      // line makes it 1 and doubling goes on from there.
      EXPECT_EQ(l->capacity, c.capacities[static_cast<size_t>(i)]);
      EXPECT_EQ(l->count, i + 1);
    }
    // The pointer is taken after the last line because growth may replace the entries block. The
    // loop then checks that earlier lines survived each growth.
    const auto* lines = static_cast<const omb::OutNoteLine*>(l->entries);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(lines[i].kind, omb::kOutNoteText);
      EXPECT_EQ(std::string(lines[i].text), "line " + std::to_string(i) + " of eight");
      EXPECT_EQ(lines[i].level, static_cast<uint64_t>(1 + i % 5));
    }
  }
  EXPECT_EQ(m.errorflag, 0);
}

TEST(NoteLineTest, MessageNotesTakeTheCatalogueTextAtLevelTwo) {
  OutModel m;
  omb::OutItemList* l = omb::outnewitem(&m.model, u"Equations", -1, nullptr, 1, sizeof(omb::OutNoteLine));
  const uint32_t number = 0x863fcc1au;  // "... for %d GMM lags."
  std::string expect = outtest::catalogue(number);
  ASSERT_NE(expect.find("%d"), std::string::npos);
  // The expected text is made by putting the argument into the catalogue text by hand, which is
  // why the placeholder is checked first.
  expect.replace(expect.find("%d"), 2, "12");
  omb::outnotemsg(&m.model, l, 99, number, 12);
  ASSERT_EQ(l->count, 1);
  const auto* line = static_cast<const omb::OutNoteLine*>(l->entries);
  EXPECT_EQ(line->kind, omb::kOutNoteText);
  EXPECT_EQ(std::string(line->text), expect);
  // The level is 2 although 99 was passed where outnotefmt takes its level.
  EXPECT_EQ(line->level, 2u);
}

TEST(NoteLineTest, FailedGrowthRaisesTheErrorFlagAndKeepsTheList) {
  OutModel m;
  omb::OutItemList* l = omb::outnewitem(&m.model, u"ModVars", -1, nullptr, 1, sizeof(omb::OutNoteLine));
  omb::outnotefmt(&m.model, l, 2, u"first");
  void* const before = l->entries;
  // The list is full with one line at capacity 1, so the next line has to allocate. The failure is
  // switched off again right after that call.
  ombhost::hostfailallocations(0, 1);
  omb::outnotefmt(&m.model, l, 2, u"second");
  ombhost::hostfailallocations(0, 0);
  EXPECT_EQ(l->count, 1);
  EXPECT_EQ(l->capacity, 1);
  // A failed growth must leave the old block in place, so that the first line stays readable.
  EXPECT_EQ(l->entries, before);
  EXPECT_NE(m.errorflag, 0);
  EXPECT_EQ(std::string(static_cast<const omb::OutNoteLine*>(l->entries)->text), "first");
}

TEST(RangeInfoTest, ThreeEntriesWithTheirLabelsValuesAndFormats) {
  OutModel m;
  struct Case {
    int32_t number;
    double first, last;
    const char* var;
    int32_t format;
  };
  // The second case has a format code with only the top bit set, a negative int32_t, to show that
  // the code reaches the entries unchanged.
  const Case cases[] = {{-1, 1.0, 40.0, "DATE", 7}, {5, -2.5, 1e10, "T", static_cast<int32_t>(0x80000000u)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(omb::outrangeinfo(&m.model, c.number, c.first, c.last, c.var, c.format), 0);
    omb::OutItemList* l = omb::outfinditem(&m.model, u"RangeInfo", nullptr, c.number);
    ASSERT_NE(l, nullptr);
    const std::string itemname = outtest::catalogue(omb::kOutMsgRangeItem);
    ASSERT_FALSE(itemname.empty());
    EXPECT_EQ(std::string(l->name), itemname);
    EXPECT_EQ(std::string(l->title), "");
    EXPECT_EQ(std::string(l->title2), itemname);
    EXPECT_EQ(l->count, 3);
    EXPECT_EQ(l->capacity, 3);
    const auto* e = static_cast<const omb::OutItemEntry*>(l->entries);
    const uint32_t labels[3] = {omb::kOutMsgRangeVar, omb::kOutMsgRangeFirst, omb::kOutMsgRangeLast};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_FALSE(outtest::catalogue(labels[k]).empty());
      EXPECT_EQ(std::string(e[k].label), outtest::catalogue(labels[k]));
      EXPECT_EQ(e[k].position, k + 1);
      EXPECT_EQ(e[k].format, nullptr);
    }
    EXPECT_EQ(e[0].type, omb::kOutEntryText);
    // The text is read by its stored length, so the check doesn't depend on a terminating zero.
    EXPECT_EQ(std::string(static_cast<const char*>(e[0].value), e[0].length), c.var);
    EXPECT_EQ(e[0].formatcode, omb::kOutNoFormat);
    EXPECT_EQ(e[0].width, 0);
    const double values[2] = {c.first, c.last};
    for (int k = 1; k < 3; ++k) {
      EXPECT_EQ(e[k].type, omb::kOutEntryDouble);
      // Entries 1 and 2 hold the first and last value in that order, hence values[k - 1].
      EXPECT_EQ(e[k].length, 8u);
      EXPECT_EQ(*static_cast<const double*>(e[k].value), values[k - 1]);
      EXPECT_EQ(e[k].formatcode, c.format);
      EXPECT_EQ(e[k].width, 9);
    }
  }
  EXPECT_EQ(omb::outfinditem(&m.model, u"RangeInfo", nullptr, 0), nullptr);
  // The item was stored without a second key, so the same name and number with "OLS" is a
  // different key.
  EXPECT_EQ(omb::outfinditem(&m.model, u"RangeInfo", "OLS", -1), nullptr);
}

}  // namespace
