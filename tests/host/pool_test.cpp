// Pools: zero fill, alignment, accounting, free, resize, release of
// everything, failure injection, and concurrent allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "testutil.h"

namespace {

using hosttest::host;

// Owns one pool for a scope. p is null when creation fails, and the destructor then skips the
// release. A guard declared after the pool is destroyed before it, so the release runs with
// failure injection already switched off.
struct Pool {
  Pool() : p(omb::zvnewpool(host(), nullptr, nullptr, nullptr)) {}
  ~Pool() {
    if (p != nullptr) omb::zvrelease(p);
  }
  omb::ZvPool* p;
};

// The injection counters belong to the host and not to a pool, so they would carry over into later
// tests. The destructor clears both kinds, even when an ASSERT leaves the test early.
struct NoFailures {
  ~NoFailures() {
    ombhost::hostfailallocations(0, 0);
    ombhost::hostfailpoolcreation(0, 0);
  }
};

TEST(Pool, ZeroFilledAndAligned) {
  Pool pool;
  ASSERT_NE(pool.p, nullptr);
  // Size 0 must still give a non-null, aligned block. 1, 7 and 33 are not multiples of the
  // alignment, and 1 << 20 covers a block of one mebibyte.
  const uint64_t sizes[] = {0, 1, 7, 16, 33, 1000, 1 << 20};
  for (uint64_t n : sizes) {
    SCOPED_TRACE(n);
    // Dirty memory first, so a missing zero fill shows.
    void* dirty = omb::zvpoolalloc(pool.p, n + 64, 0);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, n + 64);
    // Freeing right before the next request gives the allocator the chance to hand the same dirty
    // bytes back.
    omb::zvpoolfree(pool.p, dirty);
    auto* block = static_cast<unsigned char*>(omb::zvpoolalloc(pool.p, n, omb::kZvZeroFill));
    ASSERT_NE(block, nullptr);
    // On a cache line: records that threads write side by side in one
    // block share no line with the blocks around it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    // For n = 0 the range is empty and this holds trivially, so that size tests only the pointer
    // and its alignment.
    EXPECT_TRUE(std::all_of(block, block + n, [](unsigned char b) { return b == 0; }));
  }
}

TEST(Pool, AccountingFreeAndForeignBlocks) {
  Pool a, b;
  void* x = omb::zvpoolalloc(a.p, 100, omb::kZvZeroFill);
  void* y = omb::zvpoolalloc(a.p, 28, 0);
  void* z = omb::zvpoolalloc(b.p, 8, 0);
  EXPECT_EQ(ombhost::hostpoolblocks(a.p), 2);
  // 100 + 28 = 128: the count is of the bytes asked for, without padding or headers.
  EXPECT_EQ(ombhost::hostpoolbytes(a.p), 128);
  EXPECT_EQ(omb::zvpoolfree(a.p, nullptr), omb::kZvOk);
  EXPECT_EQ(omb::zvpoolfree(a.p, z), omb::kZvBadArgument);  // b's block: refused, nothing changes
  EXPECT_EQ(ombhost::hostpoolblocks(b.p), 1);
  EXPECT_EQ(omb::zvpoolfree(a.p, x), omb::kZvOk);
  EXPECT_EQ(ombhost::hostpoolblocks(a.p), 1);
  // Taking x away leaves 128 - 100 = 28, so the pool remembers each block's own size.
  EXPECT_EQ(ombhost::hostpoolbytes(a.p), 28);
  EXPECT_EQ(omb::zvpoolfree(a.p, y), omb::kZvOk);
  EXPECT_EQ(ombhost::hostpoolblocks(a.p), 0);
}

TEST(Pool, ReleaseFreesEveryBlock) {
  // The test compares with the count at its start, so pools that are alive elsewhere do not
  // disturb it.
  int64_t before = ombhost::hostlivepools();
  omb::ZvPool* p = omb::zvnewpool(host(), nullptr, nullptr, " for zzvj");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ombhost::hostlivepools(), before + 1);
  // Sizes run from 64 to 1063 bytes, and no block is freed by hand, so the release has all 1000
  // left to free.
  for (int k = 0; k < 1000; ++k) ASSERT_NE(omb::zvpoolalloc(p, 64 + k, omb::kZvZeroFill), nullptr);
  EXPECT_EQ(ombhost::hostpoolblocks(p), 1000);
  EXPECT_EQ(omb::zvrelease(p), omb::kZvOk);  // a leak here shows under the sanitizer build
  EXPECT_EQ(ombhost::hostlivepools(), before);
}

TEST(Pool, ResizeKeepsContentsAndZeroFillsTheRest) {
  Pool pool;
  // Allocated without the zero-fill flag, so the zeros checked after growing must come from the
  // resize itself.
  auto* block = static_cast<unsigned char*>(omb::zvpoolalloc(pool.p, 16, 0));
  // Bytes 0 to 15 get 1 to 16, none of them zero, so a lost byte cannot pass for a filled one.
  for (int k = 0; k < 16; ++k) block[k] = static_cast<unsigned char>(k + 1);
  auto* grown = static_cast<unsigned char*>(omb::zvpoolresize(pool.p, block, 64));
  ASSERT_NE(grown, nullptr);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(grown[k], k + 1);
  for (int k = 16; k < 64; ++k) EXPECT_EQ(grown[k], 0);
  auto* shrunk = static_cast<unsigned char*>(omb::zvpoolresize(pool.p, grown, 4));
  ASSERT_NE(shrunk, nullptr);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(shrunk[k], k + 1);
  // Two resizes still leave one block of 4 bytes: a resize replaces the block's entry and size and
  // does not add a second one.
  EXPECT_EQ(ombhost::hostpoolblocks(pool.p), 1);
  EXPECT_EQ(ombhost::hostpoolbytes(pool.p), 4);
  // A failed resize leaves the old block valid and in the pool.
  NoFailures restore;
  // After 0 successes, fail 1: the next allocation is the one the resize needs to grow from 4 to
  // 1024 bytes.
  ombhost::hostfailallocations(0, 1);
  EXPECT_EQ(omb::zvpoolresize(pool.p, shrunk, 1 << 10), nullptr);
  EXPECT_EQ(shrunk[3], 4);
  EXPECT_EQ(ombhost::hostpoolblocks(pool.p), 1);
  EXPECT_EQ(omb::zvpoolfree(pool.p, shrunk), omb::kZvOk);
}

TEST(Pool, FailureInjection) {
  struct Case {
    const char* name;
    // The first `after` allocations succeed, then `count` of them fail, and later ones succeed
    // again. A count of -1 has no end. With after 2 and count 1 only the third fails.
    int64_t after, count;
    std::vector<bool> expected;  // success of each of six allocations
  };
  const Case cases[] = {
      {"third fails once", 2, 1, {true, true, false, true, true, true}},
      {"first two fail", 0, 2, {false, false, true, true, true, true}},
      {"all after one", 1, -1, {true, false, false, false, false, false}},
      {"off", 0, 0, {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    NoFailures restore;
    // Set once the pool exists, so that nothing its creation allocates can use up the counters.
    ombhost::hostfailallocations(c.after, c.count);
    for (size_t k = 0; k < c.expected.size(); ++k)
      EXPECT_EQ(omb::zvpoolalloc(pool.p, 32, omb::kZvZeroFill) != nullptr, c.expected[k]) << k;
  }
  NoFailures restore;
  // Pool creation has its own counters: the one failure is spent on the next call, and the pool
  // after it is created normally.
  ombhost::hostfailpoolcreation(0, 1);
  EXPECT_EQ(omb::zvnewpool(host(), nullptr, nullptr, nullptr), nullptr);
  Pool next;
  EXPECT_NE(next.p, nullptr);
}

TEST(Pool, ConcurrentAllocationFromOnePool) {
  Pool pool;
  constexpr int kThreads = 8, kBlocks = 500;
  // Sized before the threads start. Each thread then appends only to its own inner vector, so the
  // test needs no lock of its own.
  std::vector<std::vector<void*>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kBlocks; ++k) {
        void* b = omb::zvpoolalloc(pool.p, 24, omb::kZvZeroFill);
        got[t].push_back(b);
        // True for k = 0, 3, ..., 498, so each thread frees 167 of its 500 blocks while the others
        // are still allocating.
        if (k % 3 == 0) {
          omb::zvpoolfree(pool.p, b);
          got[t].back() = nullptr;
        }
      }
    });
  for (auto& th : threads) th.join();
  // If two threads were given the same live block, the set would hold it once and its size would
  // fall short of the pool's count.
  std::set<void*> live;
  for (auto& v : got)
    for (void* b : v)
      if (b != nullptr) live.insert(b);
  EXPECT_EQ(static_cast<int64_t>(live.size()), ombhost::hostpoolblocks(pool.p));
  // (500 + 2) / 3 rounds 500 / 3 up to 167, so 8 * (500 - 167) = 2664 blocks must remain.
  EXPECT_EQ(ombhost::hostpoolblocks(pool.p), kThreads * (kBlocks - (kBlocks + 2) / 3));
}

}  // namespace
