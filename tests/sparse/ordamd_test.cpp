// Minimum-degree orderings and the postorder of their elimination forest.
// Fill is counted by a symbolic factorization written in the tests and
// compared with the approximate-minimum-degree ordering of an independent
// library (linked into the tests only).
#include <amd.h>
#include <camd.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <numeric>
#include <vector>

#include "include/zvhost.h"
#include "sparse/order/order.h"
#include "sparse/order_graphs.h"

namespace omb::order {
namespace {

using omb::test::SymGraph;

enum class Method { kAmd, kMinFill, kMinDeg };

struct Result {
  int32_t status = -99;
  std::vector<int32_t> perm, inv, parent, size, post;
};

// Runs one of the orderings on a copy of the graph with `extra` free slots
// beyond the n that every call needs.
Result runorder(const SymGraph& g, Method method, int64_t extra, int32_t kind = 1,
                const std::vector<int32_t>* group = nullptr, int32_t quasi = 0, int32_t force = 0,
                const ZvTask* task = nullptr) {
  const int32_t n = g.n;
  const int64_t nnz = g.colptr[n];
  const int64_t cap = nnz + n + extra;
  std::vector<int32_t> start(n + 1), len(n), lists(cap, -7);
  for (int32_t j = 0; j < n; ++j) {
    start[j] = g.colptr[j];
    len[j] = g.colptr[j + 1] - g.colptr[j];
  }
  start[n] = static_cast<int32_t>(nnz);
  std::copy(g.rows.begin(), g.rows.end(), lists.begin());
  std::vector<int32_t> size(n, -5), next(n, -5), prev(n, -5), head(n + 1, -5), nelem(n), degree(n),
      mark(n), score(n), order(n);
  Result r;
  switch (method) {
    case Method::kAmd:
      r.status = ordamd(n, start.data(), lists.data(), len.data(), cap, nnz,
                        group != nullptr ? group->data() : nullptr, size.data(), next.data(),
                        prev.data(), head.data(), nelem.data(), degree.data(), mark.data(),
                        score.data(), order.data(), kind);
      break;
    case Method::kMinFill:
      r.status = ordminfill(n, start.data(), lists.data(), len.data(), cap, nnz, size.data(),
                            next.data(), prev.data(), head.data(), nelem.data(), degree.data(),
                            mark.data(), score.data(), quasi, kind, force, task);
      break;
    case Method::kMinDeg:
      r.status = ordmindeg(n, start.data(), lists.data(), len.data(), cap, nnz, size.data(),
                           next.data(), prev.data(), head.data(), nelem.data(), degree.data(),
                           mark.data(), quasi, kind, force, task);
      break;
  }
  r.perm = prev;
  r.inv = next;
  r.parent.assign(start.begin(), start.begin() + n);
  r.size = size;
  r.post = mark;
  return r;
}

void expectpermutation(const Result& r, int32_t n) {
  ASSERT_EQ(r.perm.size(), static_cast<size_t>(n));
  std::vector<int32_t> seen(n, 0);
  for (int32_t k = 0; k < n; ++k) {
    ASSERT_GE(r.perm[k], 0);
    ASSERT_LT(r.perm[k], n);
    ++seen[r.perm[k]];
    EXPECT_EQ(r.inv[r.perm[k]], k);
  }
  for (int32_t v = 0; v < n; ++v) EXPECT_EQ(seen[v], 1) << "vertex " << v;
}

std::vector<int32_t> amdoracle(const SymGraph& g) {
  std::vector<int32_t> perm(g.n);
  double control[AMD_CONTROL];
  amd_defaults(control);
  int status = amd_order(g.n, g.colptr.data(), g.rows.data(), perm.data(), control, nullptr);
  EXPECT_EQ(status, AMD_OK);
  return perm;
}

// ---------------------------------------------------------------- postorder

TEST(OrdPostorder, SmallForests) {
  struct Case {
    const char* name;
    std::vector<int32_t> parent, size, front;
    std::vector<int32_t> post, perm;
  };
  const std::vector<Case> cases = {
      {"single node", {-1}, {1}, {1}, {0}, {0}},
      {"isolated roots", {-1, -1, -1, -1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      // Node 2 has children 0 and 1 with equal fronts: the later (1) is last.
      {"equal fronts", {2, 2, -1}, {1, 1, 1}, {3, 3, 1}, {0, 1, 2}, {0, 1, 2}},
      // The larger front (child 0) moves behind child 1.
      {"largest front last", {2, 2, -1}, {1, 1, 1}, {5, 3, 1}, {1, 0, 2}, {1, 0, 2}},
      // Vertex 1 is absorbed into element 3 (size 2); 0 and 4 are dense.
      {"absorbed and dense", {-1, 3, -1, -1, -1}, {0, 0, 1, 2, 0}, {0, 0, 1, 2, 0},
       {-1, -1, 0, 1, -1}, {2, 1, 3, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.parent.size());
    std::vector<int32_t> post(n, -9), child(n), sibling(n), stack(n), next(n), prev(n), head(n);
    ordpostorder(n, c.parent.data(), c.size.data(), c.front.data(), post.data(), child.data(),
                 sibling.data(), stack.data(), nullptr, nullptr);
    EXPECT_EQ(post, c.post);
    ordfinishperm(n, c.parent.data(), c.size.data(), post.data(), next.data(), prev.data(),
                  head.data());
    EXPECT_EQ(prev, c.perm);
    for (int32_t k = 0; k < n; ++k) EXPECT_EQ(next[prev[k]], k);
  }
}

TEST(OrdPostorder, EmptyWritesNothing) {
  int32_t post = 42, child = 42, sibling = 42, stack = 42;
  ordpostorder(0, nullptr, nullptr, nullptr, &post, &child, &sibling, &stack, nullptr, nullptr);
  EXPECT_EQ(post, 42);
  EXPECT_EQ(child, 42);
}

// A deep chain is numbered without recursion, children before parents.
TEST(OrdPostorder, ChildrenBeforeParentsOnARandomForest) {
  const int32_t n = 2000;
  std::mt19937 gen(7);
  std::vector<int32_t> parent(n), size(n, 1), front(n);
  for (int32_t j = 0; j < n; ++j) {
    bool root = j + 1 == n || gen() % 10 == 0;
    parent[j] = root ? -1 : j + 1 + static_cast<int32_t>(gen() % std::min(5, n - j - 1));
    front[j] = static_cast<int32_t>(gen() % 7);
  }
  std::vector<int32_t> post(n), child(n), sibling(n), stack(n);
  ordpostorder(n, parent.data(), size.data(), front.data(), post.data(), child.data(),
               sibling.data(), stack.data(), nullptr, nullptr);
  std::vector<int32_t> seen(n, 0);
  for (int32_t j = 0; j < n; ++j) {
    ++seen[post[j]];
    if (parent[j] != -1) {
      EXPECT_LT(post[j], post[parent[j]]);
    }
  }
  for (int32_t k = 0; k < n; ++k) EXPECT_EQ(seen[k], 1);
  // Each subtree is numbered contiguously: its size equals its number span.
  std::vector<int32_t> desc(n, 1), lowest(n);
  for (int32_t j = 0; j < n; ++j) lowest[j] = post[j];
  for (int32_t j = 0; j < n; ++j) {
    if (parent[j] == -1) continue;
    desc[parent[j]] += desc[j];
    lowest[parent[j]] = std::min(lowest[parent[j]], lowest[j]);
  }
  for (int32_t j = 0; j < n; ++j) EXPECT_EQ(post[j] - lowest[j] + 1, desc[j]);
}

// ---------------------------------------------------------------- ordamd edges

TEST(OrdAmd, EmptyGraphWritesHeadOnly) {
  int32_t head = 5;
  EXPECT_EQ(ordamd(0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, &head,
                   nullptr, nullptr, nullptr, nullptr, nullptr, 1),
            kOrdOk);
  EXPECT_EQ(head, -1);
}

TEST(OrdAmd, NoEdgesGivesIdentity) {
  SymGraph g = omb::test::fromedges("no edges", 6, {});
  for (Method m : {Method::kAmd, Method::kMinFill, Method::kMinDeg}) {
    Result r = runorder(g, m, 0);
    ASSERT_EQ(r.status, kOrdOk);
    std::vector<int32_t> id(6);
    std::iota(id.begin(), id.end(), 0);
    EXPECT_EQ(r.perm, id);
  }
}

// A vertex joined to more than max(16, 10 sqrt(n)) others goes last; several
// keep their increasing order.
TEST(OrdAmd, DenseVerticesLast) {
  const int32_t big = 400;  // threshold min(trunc(10 * 20), 400) = 200
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t i = 0; i + 1 < big; ++i) e.insert({i, i + 1});
  for (int32_t hub : {5, 17}) {
    for (int32_t j = 100; j < 350; ++j) e.insert({hub, j});
  }
  SymGraph g = omb::test::fromedges("two hubs", big, e);
  ASSERT_GT(g.colptr[6] - g.colptr[5], 200);
  ASSERT_GT(g.colptr[18] - g.colptr[17], 200);
  Result r = runorder(g, Method::kAmd, 0);
  ASSERT_EQ(r.status, kOrdOk);
  expectpermutation(r, big);
  EXPECT_EQ(r.perm[big - 2], 5);
  EXPECT_EQ(r.perm[big - 1], 17);
}

// Without groups, of equal scores the highest-numbered vertex goes first.
// With groups, no vertex of a later group is eliminated before the earlier
// groups are done.
TEST(OrdAmd, TiesAndGroups) {
  SymGraph path = omb::test::fromedges("path", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  Result r = runorder(path, Method::kAmd, 0);
  ASSERT_EQ(r.status, kOrdOk);
  // Ends 0 and 4 have score 0; 4 entered the bucket last and is taken first.
  // Its element's block ends at the back of the tree, so check through the
  // forest: vertex 4 is an element whose postorder precedes vertex 0's.
  expectpermutation(r, 5);
  EXPECT_LT(r.inv[4], r.inv[0]);

}

// Constraint sets as groups: the fill of the grouped ordering against the
// constrained ordering of the independent library, and the forest shows that
// no vertex of a later group was eliminated before an earlier group's.
TEST(OrdAmd, GroupsAgainstConstrainedOracle) {
  for (const SymGraph& g : {omb::test::grid2d(60), omb::test::randomgraph(3000, 5, 21)}) {
    for (int32_t ngroups : {2, 3}) {
      SCOPED_TRACE(g.name + " groups " + std::to_string(ngroups));
      std::vector<int32_t> group(g.n);
      for (int32_t v = 0; v < g.n; ++v) group[v] = (v * ngroups) / g.n;
      Result r = runorder(g, Method::kAmd, g.colptr[g.n], 1, &group);
      ASSERT_EQ(r.status, kOrdOk);
      expectpermutation(r, g.n);
      for (int32_t v = 0; v < g.n; ++v) {
        int32_t p = r.parent[v];
        if (p == -1) continue;
        // An element's parent is eliminated later; an absorbed vertex goes
        // with its element, which is of its own group.
        if (r.size[v] > 0) { EXPECT_LE(group[v], group[p]) << v; }
        else EXPECT_EQ(group[v], group[p]) << v;
      }
      std::vector<int32_t> perm(g.n);
      double control[CAMD_CONTROL];
      camd_defaults(control);
      ASSERT_EQ(camd_order(g.n, g.colptr.data(), g.rows.data(), perm.data(), control, nullptr,
                           group.data()),
                CAMD_OK);
      const int64_t oracle = omb::test::choleskyfill(g, perm);
      const int64_t fill = omb::test::choleskyfill(g, r.perm);
      EXPECT_LE(static_cast<double>(fill), 1.10 * static_cast<double>(oracle))
          << "ours " << fill << " oracle " << oracle;
    }
  }
}

// ---------------------------------------------------------------- fill quality

struct FillCase {
  SymGraph g;
};

std::vector<SymGraph> fillgraphs() {
  return {omb::test::grid2d(100), omb::test::grid3d(20), omb::test::randomgraph(3000, 4, 11),
          omb::test::randomgraph(5000, 6, 12), omb::test::grid2d(37)};
}

TEST(OrdAmd, FillWithinTenPercentOfTheOracle) {
  for (const SymGraph& g : fillgraphs()) {
    SCOPED_TRACE(g.name);
    const int64_t oracle = omb::test::choleskyfill(g, amdoracle(g));
    for (Method m : {Method::kAmd, Method::kMinFill, Method::kMinDeg}) {
      for (int32_t kind : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(m) * 10 + kind);
        Result r = runorder(g, m, g.colptr[g.n] / 5, kind, nullptr, 0, 1);
        ASSERT_EQ(r.status, kOrdOk);
        expectpermutation(r, g.n);
        const int64_t fill = omb::test::choleskyfill(g, r.perm);
        EXPECT_LE(static_cast<double>(fill), 1.10 * static_cast<double>(oracle))
            << "ours " << fill << " oracle " << oracle;
      }
    }
  }
}

// The tightest list capacity forces compactions; the order must not change.
TEST(OrdAmd, CompactionLeavesTheOrderUnchanged) {
  for (const SymGraph& g : {omb::test::grid2d(40), omb::test::grid3d(12),
                            omb::test::randomgraph(2000, 6, 3)}) {
    SCOPED_TRACE(g.name);
    for (Method m : {Method::kAmd, Method::kMinFill, Method::kMinDeg}) {
      Result tight = runorder(g, m, 0, 1, nullptr, 0, 1);
      Result roomy = runorder(g, m, 10 * g.colptr[g.n], 1, nullptr, 0, 1);
      ASSERT_EQ(tight.status, kOrdOk);
      EXPECT_EQ(tight.perm, roomy.perm);
    }
  }
}

// ---------------------------------------------------------------- dense rules

// kind 1 without force: dense above 50*trunc(E/n); with E < n the threshold
// is 0, every vertex with a neighbour is dense and the empties come first.
TEST(OrdMinFill, SparseThresholdSetsEveryVertexWithANeighbourAside) {
  SymGraph g = omb::test::fromedges("two edges", 6, {{1, 4}, {2, 5}});  // E = 4 < 6
  for (Method m : {Method::kMinFill, Method::kMinDeg}) {
    Result r = runorder(g, m, 0, 1, nullptr, 0, 0);
    ASSERT_EQ(r.status, kOrdOk);
    EXPECT_EQ(r.perm, (std::vector<int32_t>{0, 3, 1, 2, 4, 5}));
    // force 1: the square-root rule keeps them, and the order is a valid one.
    Result f = runorder(g, m, 0, 1, nullptr, 0, 1);
    ASSERT_EQ(f.status, kOrdOk);
    expectpermutation(f, 6);
    EXPECT_NE(f.perm, r.perm);
  }
}

// A star of 1000: mean 1.998, the centre is quasi-dense and placed last.
TEST(OrdMinFill, QuasiDensePrePassRemovesTheCentreOfAStar) {
  std::set<std::pair<int32_t, int32_t>> e;
  for (int32_t j = 1; j < 1000; ++j) e.insert({0, j});
  SymGraph g = omb::test::fromedges("star", 1000, e);
  for (Method m : {Method::kMinFill, Method::kMinDeg}) {
    Result r = runorder(g, m, 0, 1, nullptr, 1, 0);
    ASSERT_EQ(r.status, kOrdOk);
    expectpermutation(r, 1000);
    EXPECT_EQ(r.perm[999], 0);
    EXPECT_EQ(r.size[0], 0);
    EXPECT_EQ(r.parent[0], -1);
  }
}

// The pre-pass with a single vertex, or with two joined ones, has no mean to
// lower: no division by zero, and the order is the plain one.
TEST(OrdMinFill, QuasiDensePrePassOnTinyGraphsRaisesNoDivision) {
  for (const SymGraph& g : {omb::test::fromedges("one", 1, {}),
                            omb::test::fromedges("edge", 2, {{0, 1}}),
                            omb::test::fromedges("triangle", 3, {{0, 1}, {1, 2}, {0, 2}})}) {
    SCOPED_TRACE(g.name);
    for (Method m : {Method::kMinFill, Method::kMinDeg}) {
      std::feclearexcept(FE_ALL_EXCEPT);
      Result r = runorder(g, m, 0, 1, nullptr, 1, 0);
      EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID));
      ASSERT_EQ(r.status, kOrdOk);
      expectpermutation(r, g.n);
    }
  }
}

TEST(OrdMinFill, StopWordEndsBeforeTheFirstPivot) {
  ZvTask task{};
  task.stopword = 1;
  SymGraph g = omb::test::grid2d(5);
  for (Method m : {Method::kMinFill, Method::kMinDeg}) {
    EXPECT_EQ(runorder(g, m, 0, 1, nullptr, 0, 1, &task).status, kOrdStopped);
    // Nothing to pivot on: every vertex empty or dense completes.
    SymGraph sparse = omb::test::fromedges("two edges", 6, {{1, 4}, {2, 5}});
    EXPECT_EQ(runorder(sparse, m, 0, 1, nullptr, 0, 0, &task).status, kOrdOk);
  }
}

}  // namespace
}  // namespace omb::order
