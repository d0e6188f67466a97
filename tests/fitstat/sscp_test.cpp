// The crossproducts accumulator: its sums against X'WX and X'Wy formed here
// with plain loops over a small random fixture (weights, frequencies,
// missing values of every role), the column order that merging and the role
// groups give, incremental resets with their exclusion list, block-buffered
// batch runs and chains, the name maps and the extraction of sub-matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fitstat/fstsscp.h"
#include "frame/frame.h"
#include "zvhost.h"

namespace {

using omb::FstColName;
using omb::FstNameMap;
using omb::FstSscp;

// The largest frequency accepted. Divided by sqrt(w f) it also bounds the size of a value, so that
// w f x x stays within the square of this number, which is still finite.
constexpr double kCap = 1.3407807929942597e152;

// A pool of malloc blocks whose n-th allocation or any resize can be made to
// fail.  Blocks are zero-filled and 16-aligned as the host's are.
struct TestPool {
  omb::ZvPool pool{};
  // Holds each block handed out. A freed block leaves a null in its slot, so the destructor does
  // not free it twice.
  std::vector<void*> blocks;
  // Counts attempts, failed ones too. Setting failalloc to the current count makes the very next
  // allocation fail.
  int allocs = 0;
  int failalloc = -1;  // fail the allocation with this ordinal (from 0)
  bool failresize = false;

  // The pool's callbacks are plain function pointers and can capture nothing, so they find their
  // object through hostdata.
  static TestPool* self(omb::ZvPool* p) { return static_cast<TestPool*>(p->head.hostdata); }

  TestPool() {
    pool.head.hostdata = this;
    pool.alloc = [](omb::ZvPool* p, uint64_t bytes, uint32_t) -> void* {
      TestPool* t = self(p);
      if (t->allocs++ == t->failalloc) return nullptr;
      void* b = std::calloc(1, bytes);
      t->blocks.push_back(b);
      return b;
    };
    pool.free = [](omb::ZvPool* p, void* block) -> omb::ZvStatus {
      TestPool* t = self(p);
      // A pointer that is not in the list is ignored, and so is a null one.
      for (auto& b : t->blocks)
        if (b == block && block != nullptr) {
          std::free(b);
          b = nullptr;
        }
      return 0;
    };
    pool.resize = [](omb::ZvPool* p, void* block, uint64_t bytes, uint64_t) -> void* {
      TestPool* t = self(p);
      // A refused resize leaves the old block untouched and still listed, so the caller can go on
      // using it.
      if (t->failresize) return nullptr;
      void* grown = std::realloc(block, bytes);
      if (grown == nullptr) return nullptr;
      // The block may have moved; the list must follow it, or the destructor would free the old
      // address and lose the new one.
      for (auto& b : t->blocks)
        if (b == block) b = grown;
      return grown;
    };
  }
  // The tests do not release their accumulators and maps one by one. They live in this pool and
  // end with it, so the pool has to outlive every use of them.
  ~TestPool() {
    for (void* b : blocks) std::free(b);
  }
  // A copy would free the same blocks again, and its hostdata would still point to the first
  // object.
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;
  omb::ZvPool* get() { return &pool; }
};

// Column names that live as long as the test.
struct SscpNames {
  std::vector<std::string> text;
  std::vector<FstColName> cols;
  // cols points into the strings of the member text, not into the argument, so the names hold for
  // as long as this object does. An empty name becomes a null pointer with length 0.
  explicit SscpNames(const std::vector<std::string>& names) : text(names) {
    for (const std::string& s : text)
      cols.push_back({0, static_cast<int16_t>(s.size()), s.empty() ? nullptr : s.data()});
  }
  const FstColName* data() const { return cols.data(); }
  int32_t size() const { return static_cast<int32_t>(cols.size()); }
};

// Index into a packed lower triangle, with the two positions in either order: (2, 1) and (1, 2)
// both give 2 * 3 / 2 + 1 = 4.
int64_t sscppk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
// Takes positions in matrix order, which merging and roles can change. Go through posof to reach a
// given column.
double at(const FstSscp* acc, int64_t i, int64_t j) { return acc->matrix[sscppk(i, j)]; }
double missing() { return omb::ombmissing(); }
// The tolerance is relative for large values and absolute near zero, through the added 1.0. A NaN
// on either side compares as not close.
bool sscpclose(double a, double b) { return std::fabs(a - b) <= 1e-12 * (1.0 + std::fabs(a) + std::fabs(b)); }

// Position of the given column `given` in the accumulator's order.
int32_t posof(const FstSscp* acc, int32_t given) {
  for (int32_t c = 0; c < acc->p; ++c)
    if (acc->colmap[c] == given) return c;
  return -1;
}

// ---------------------------------------------------------------------------
// A random fixture: rows of given columns, weights, frequencies; and the
// plain-loop sums over the rows that count.
// ---------------------------------------------------------------------------
struct Rows {
  int32_t ncols;
  std::vector<std::vector<double>> x;
  std::vector<double> w, f;
};

// The seed is fixed, so a test sees the same rows on each run. The expected sums come from these
// same rows, so no test depends on particular random values.
Rows randomrows(int n, int ncols, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  // Weights stay positive, so a row is never rejected for its weight unless a test changes it.
  std::uniform_real_distribution<double> ud(0.5, 2.0);
  Rows r{ncols, {}, {}, {}};
  for (int t = 0; t < n; ++t) {
    std::vector<double> row(static_cast<size_t>(ncols));
    for (double& v : row) v = 3.0 * nd(gen);
    r.x.push_back(row);
    r.w.push_back(ud(gen));
    // Every third row counts twice, so a sum that forgot the frequency would not match.
    r.f.push_back(t % 3 == 0 ? 2.0 : 1.0);
  }
  return r;
}

// sum over the counted rows of w f x_a x_b, by given column.
std::vector<std::vector<double>> plainsums(const Rows& r, const std::vector<bool>& counted) {
  std::vector<std::vector<double>> s(static_cast<size_t>(r.ncols), std::vector<double>(static_cast<size_t>(r.ncols)));
  for (size_t t = 0; t < r.x.size(); ++t) {
    // A row that does not count is skipped before any product is formed; one missing value would
    // otherwise spoil whole rows of the sums.
    if (!counted[t]) continue;
    for (int a = 0; a < r.ncols; ++a)
      for (int b = 0; b < r.ncols; ++b) s[a][b] += r.w[t] * r.f[t] * r.x[t][a] * r.x[t][b];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

TEST(Sscp, NameHashAndEquality) {
  const SscpNames n({"ABCDE", "abcde", "ab", "abc", "", "", "x"});
  // The three high bytes are the first three letters in upper case, A, B and C. Names that are
  // equal without regard to case must share a hash, or merging and look-ups would miss them.
  EXPECT_EQ(omb::fstsscphash(n.cols[0]), 0x41424301u);
  EXPECT_EQ(omb::fstsscphash(n.cols[1]), 0x41424301u);
  EXPECT_EQ(omb::fstsscphash(n.cols[4]), 0u);
  EXPECT_TRUE(omb::fstsscpnameeq(n.cols[0], n.cols[1]));
  EXPECT_TRUE(omb::fstsscpnameeq(n.cols[4], n.cols[5]));
  EXPECT_FALSE(omb::fstsscpnameeq(n.cols[2], n.cols[3]));
  // "ab" pointing into "abc": the bytes after the shorter name do not count.
  const FstColName ab{0, 2, n.text[3].data()};
  // A comparison of bytes up to the shorter length would call these equal; the lengths have to
  // agree as well.
  EXPECT_FALSE(omb::fstsscpnameeq(ab, n.cols[3]));
  EXPECT_TRUE(omb::fstsscpnameeq(ab, n.cols[2]));
  EXPECT_FALSE(omb::fstsscpnameeq(n.cols[6], n.cols[4]));
}

TEST(Sscp, CreationMergesNamesAndGroupsRoles) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<int> roles;  // empty: none
    int32_t mode;
    int32_t p;
    std::vector<int32_t> mapped;  // given columns in matrix order; empty: not checked
    // Creation writes to the caller's array. With roles 0 2 0 for three equal names the last
    // column is kept and takes over role 2 from the middle one, giving 0 2 2.
    std::vector<int> rolesafter;  // the creator's role array afterwards
    // Running counts over the groups: role 2 alone, then with role 1, then with role 0. Roles 0 2
    // 1 2 give 2, 3, 4; a role-3 column lies outside all three. Without roles they are 0.
    uint32_t cross, required, inner;
  };
  const Case cases[] = {
      {"x X x merged, role 2 moves to the kept column", {"x", "X", "x"}, {0, 2, 0}, 0, 1, {2}, {0, 2, 2}, 1, 1, 1},
      {"x X x merged without role 2", {"x", "X", "x"}, {1, 0, 1}, 0, 1, {2}, {1, 0, 1}, 0, 1, 1},
      {"ab and abc stay apart", {"ab", "abc"}, {}, 0, 2, {}, {}, 0, 0, 0},
      {"empty names merge", {"", "a", ""}, {}, 0, 2, {}, {}, 0, 0, 0},
      {"columns as given keep a and A", {"a", "A"}, {}, 1, 2, {0, 1}, {}, 0, 0, 0},
      {"roles 0 2 1 2", {"a", "b", "c", "d"}, {0, 2, 1, 2}, 0, 4, {}, {0, 2, 1, 2}, 2, 3, 4},
      {"roles 3 0 1 2 as given", {"a", "b", "c", "d"}, {3, 0, 1, 2}, 1, 4, {3, 2, 1, 0}, {3, 0, 1, 2}, 1, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    const SscpNames names(c.names);
    // A fresh copy for each case, because creation can change the codes.
    std::vector<uint8_t> roles(c.roles.begin(), c.roles.end());
    FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), names.size(), roles.empty() ? nullptr : roles.data(), c.mode);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->p, c.p);
    // One packed triangle of eight-byte doubles: four columns need 4 * 5 / 2 = 10 cells, 80 bytes.
    EXPECT_EQ(acc->matrixbytes, int64_t{c.p} * (c.p + 1) / 2 * 8);
    if (!c.mapped.empty()) {
      EXPECT_EQ(std::vector<int32_t>(acc->colmap, acc->colmap + acc->p), c.mapped);
    }
    if (!c.rolesafter.empty()) {
      EXPECT_EQ(std::vector<int>(roles.begin(), roles.end()), c.rolesafter);
    }
    EXPECT_EQ(acc->ncross, c.cross);
    EXPECT_EQ(acc->crossonly, c.cross);
    EXPECT_EQ(acc->nrequired, c.required);
    EXPECT_EQ(acc->ninner, c.inner);
    // Every group is contiguous and in role order 2, 1, 0, 3.
    if (!roles.empty()) {
      // Indexed by role code, it gives the group's place in the matrix. The codes are read after
      // creation, so a merged column is judged by the role it ended up with.
      const int rank[4] = {2, 1, 0, 3};
      for (int32_t k = 1; k < acc->p; ++k)
        EXPECT_LE(rank[roles[static_cast<size_t>(acc->colmap[k - 1])]], rank[roles[static_cast<size_t>(acc->colmap[k])]]);
    }
  }
}

TEST(Sscp, RolesKeepTheMergedOrderWithinAGroup) {
  // Four distinct names: the two role-2 columns first in their order after
  // merging, then role 1, then role 0.
  TestPool pool;
  const SscpNames names({"a", "b", "c", "d"});
  uint8_t roles[4] = {0, 2, 1, 2};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 4, roles, 0);
  ASSERT_NE(acc, nullptr);
  TestPool pool2;
  // The same names without roles show the order that merging alone gives. Picking from it role by
  // role yields the expected order without assuming how the names are sorted.
  FstSscp* plain = omb::fstsscpnew(pool2.get(), names.data(), 4, nullptr, 0);
  ASSERT_NE(plain, nullptr);
  std::vector<int32_t> want;
  for (int role : {2, 1, 0})
    for (int32_t c = 0; c < 4; ++c)
      if (roles[plain->colmap[c]] == role) want.push_back(plain->colmap[c]);
  EXPECT_EQ(std::vector<int32_t>(acc->colmap, acc->colmap + 4), want);
}

TEST(Sscp, CreationFailures) {
  const SscpNames names({"a", "b", "a"});
  struct Case {
    const char* name;
    bool nullpool;
    int32_t n;
    int failalloc;
    uint8_t badrole;
  };
  // The allocation ordinals follow the order in which creation asks for memory: 0 the record, 1
  // the column map, 2 the merge table, 5 the role scratch, 6 the matrix. A new allocation in
  // between shifts the later ones.
  const Case cases[] = {
      {"null pool", true, 3, -1, 0},
      {"no columns", false, 0, -1, 0},
      {"record not allocated", false, 3, 0, 0},
      {"column map not allocated", false, 3, 1, 0},
      {"merge table not allocated", false, 3, 2, 0},
      {"role scratch not allocated", false, 3, 5, 0},
      {"matrix not allocated", false, 3, 6, 0},
      {"role code 4", false, 3, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    pool.failalloc = c.failalloc;
    // Codes run from 0 to 3. Cases that test something else use 0 here, so that the role array is
    // valid for them.
    uint8_t roles[3] = {0, c.badrole, 0};
    EXPECT_EQ(omb::fstsscpnew(c.nullpool ? nullptr : pool.get(), names.data(), c.n, roles, 0), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Sums against plain loops
// ---------------------------------------------------------------------------

TEST(Sscp, SumsMatchPlainLoopsWithWeightsAndMissingValues) {
  // Given columns: one x1 x2 (role 2), y (role 1), z (role 0).  A missing x
  // or y rejects the row; a missing z leaves it out of the matrix.  With the
  // cross-only rule, rows y and z keep only their products with one x1 x2:
  // X'WX, X'Wy and X'Wz.
  Rows r = randomrows(23, 5, 7);
  // A constant column makes the products with it plain weighted sums, as for an intercept.
  for (auto& row : r.x) row[0] = 1.0;
  std::vector<bool> counted(r.x.size(), true);
  const int rejected[] = {2, 9}, excluded[] = {4, 17};
  r.x[2][1] = missing();
  r.x[9][3] = missing();
  r.x[4][4] = missing();
  // An ordinary NaN must count as missing just as the library's own missing value does.
  r.x[17][4] = std::numeric_limits<double>::quiet_NaN();
  for (int t : rejected) counted[static_cast<size_t>(t)] = false;
  for (int t : excluded) counted[static_cast<size_t>(t)] = false;
  const auto want = plainsums(r, counted);

  TestPool pool;
  const SscpNames names({"one", "x1", "x2", "y", "z"});
  uint8_t roles[5] = {2, 2, 2, 1, 0};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 5, roles, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  double used = 0.0;
  for (size_t t = 0; t < r.x.size(); ++t) {
    const double got = omb::fstsscpadd(acc, r.x[t].data(), nullptr, r.w[t], r.f[t]);
    // The return value is w f for a row that entered the matrix and 0.0 otherwise. It does not
    // tell a rejected row from an excluded one; obsno and the list do.
    EXPECT_EQ(got, counted[t] ? r.w[t] * r.f[t] : 0.0) << t;
    used += got;
  }
  EXPECT_EQ(acc->obsno, 21);  // the two rejected rows get no number
  EXPECT_EQ(acc->listlen, 2);
  EXPECT_EQ(acc->list[0], 4);   // row 4 is the 4th accepted (row 2 was rejected)
  EXPECT_EQ(acc->list[1], 16);  // row 17 the 16th
  // The list carries an end mark just after its last entry, so it can be walked without its
  // length.
  EXPECT_EQ(acc->list[2], omb::kFstListEnd);
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b <= a; ++b) {
      const double got = at(acc, posof(acc, a), posof(acc, b));
      // Columns 0 to 2 have role 2. A product is kept when at least one side is such a column, so
      // y with y, z with y and z with z stay 0.
      const bool kept = a < 3 || b < 3;
      EXPECT_TRUE(sscpclose(got, kept ? want[a][b] : 0.0)) << a << "," << b << ": " << got << " vs " << want[a][b];
    }

  // By name, in an order of our own and in other cases: X'WX of (x2, ONE)
  // and X'Wy, X'Wz with columns (ONE, X1, x2).
  const SscpNames rowset({"X2", "ONE"});
  FstNameMap* xx = omb::fstnamemap(acc, rowset.data(), 2, nullptr, 0);
  ASSERT_NE(xx, nullptr);
  double out[3];
  // The result is packed in the order asked for: X2 with X2, ONE with X2, ONE with ONE, whatever
  // their order in the matrix.
  omb::fstsscpextract(xx, out);
  EXPECT_TRUE(sscpclose(out[0], want[2][2]));
  EXPECT_TRUE(sscpclose(out[1], want[0][2]));
  EXPECT_TRUE(sscpclose(out[2], want[0][0]));
  const SscpNames cols({"ONE", "X1", "x2"}), ys({"Y", "z"});
  FstNameMap* xy = omb::fstnamemap(acc, ys.data(), 2, cols.data(), 3);
  ASSERT_NE(xy, nullptr);
  // Room for a packed triangle over three columns and two rows, 5 * 6 / 2 = 15 cells. The -7.0
  // marks cells that the extraction leaves alone.
  std::vector<double> packed(15, -7.0);
  omb::fstsscpextract(xy, packed.data());
  // The row set comes after the three columns, so Y is row 3 and z is row 4. They fill cells 6 to
  // 8 and 10 to 12.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(sscpclose(packed[static_cast<size_t>(sscppk(3 + i, j))], want[3 + i][j])) << i << j;
  // The leading block and the rest of each row are not written.
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(packed[static_cast<size_t>(k)], -7.0);
  EXPECT_EQ(packed[static_cast<size_t>(sscppk(3, 3))], -7.0);
  EXPECT_EQ(packed[static_cast<size_t>(sscppk(4, 3))], -7.0);
  EXPECT_EQ(packed[static_cast<size_t>(sscppk(4, 4))], -7.0);
}

TEST(Sscp, WithoutRolesEveryProductIsKeptAndAnyMissingValueExcludes) {
  Rows r = randomrows(11, 3, 8);
  r.x[5][0] = missing();
  std::vector<bool> counted(r.x.size(), true);
  // Without roles a gap does not reject the row. It still takes a number and goes on the list, so
  // obsno below is the full 11 and the entry is 6, counted from 1.
  counted[5] = false;
  const auto want = plainsums(r, counted);
  TestPool pool;
  const SscpNames names({"a", "b", "c"});
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 3, nullptr, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  // Through the pointer row this time.
  std::vector<double> cur(3);
  // The pointers are set once. Each later assignment to cur has the same size and reuses its
  // storage, so they stay valid.
  double* ptrs[3] = {&cur[0], &cur[1], &cur[2]};
  for (size_t t = 0; t < r.x.size(); ++t) {
    cur = r.x[t];
    omb::fstsscpadd(acc, nullptr, ptrs, r.w[t], r.f[t]);
  }
  EXPECT_EQ(acc->obsno, 11);
  ASSERT_EQ(acc->listlen, 1);
  EXPECT_EQ(acc->list[0], 6);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b <= a; ++b) EXPECT_TRUE(sscpclose(at(acc, posof(acc, a), posof(acc, b)), want[a][b]));
}

TEST(Sscp, ColumnsAsGivenZeroAnOptionalMissingValue) {
  TestPool pool;
  const SscpNames names({"a", "A", "b"});
  uint8_t roles[3] = {2, 0, 0};
  // Mode 1 keeps a and A as two columns and takes a missing optional value as 0. The check then
  // gives 0, complete, where mode 0 would give 1.
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 3, roles, 1);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  const double row[3] = {2.0, missing(), 3.0};
  EXPECT_EQ(omb::fstsscpcheck(acc, row, nullptr, 1.0, 1.0), 0);
  EXPECT_EQ(acc->row[1], 0.0);
  // The check leaves the row gathered in acc->row and the update adds that row, so the two calls
  // have to come in this order.
  EXPECT_EQ(omb::fstsscpupdate(acc, 1.0, 0), 1.0);
  EXPECT_EQ(at(acc, 0, 0), 4.0);
  EXPECT_EQ(at(acc, 1, 0), 0.0);
  // 2.0 * 3.0: the row still contributes its other values although A was missing.
  EXPECT_EQ(at(acc, 2, 0), 6.0);
  EXPECT_EQ(at(acc, 2, 2), 0.0);  // cross-only: b x b is not kept
  // A missing role-2 value still rejects.
  const double bad[3] = {missing(), 1.0, 1.0};
  EXPECT_EQ(omb::fstsscpcheck(acc, bad, nullptr, 1.0, 1.0), -1);
}

TEST(Sscp, WeightFrequencyAndValueBounds) {
  // The bound that goes with w = f = 2, the values used in the cases at and above it: w f = 4, so
  // it is half the cap.
  const double bound = kCap / std::sqrt(4.0);
  // The next double upwards, so the test pins the comparison to the exact value.
  const double above = std::nextafter(bound, 1e300);
  struct Case {
    const char* name;
    double w, f;
    double required, optional;
    // 0 is a complete row, 1 a row that is accepted but lacks a usable optional value, -1 a
    // rejected row.
    int32_t check;
  };
  const Case cases[] = {
      {"weight 0", 0.0, 1.0, 1.0, 1.0, -1},
      {"negative weight", -1.0, 1.0, 1.0, 1.0, -1},
      {"missing weight", missing(), 1.0, 1.0, 1.0, -1},
      {"missing frequency", 1.0, missing(), 1.0, 1.0, -1},
      {"frequency 0", 1.0, 0.0, 1.0, 1.0, -1},
      {"frequency at the cap", 1.0, kCap, 1.0, 1.0, 0},
      {"frequency just above the cap", 1.0, std::nextafter(kCap, 1e300), 1.0, 1.0, -1},
      {"values at the bound", 2.0, 2.0, bound, -bound, 0},
      {"required value above the bound", 2.0, 2.0, above, 1.0, -1},
      {"optional value above the bound", 2.0, 2.0, 1.0, -above, 1},
      {"optional value missing", 2.0, 2.0, 1.0, missing(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    const SscpNames names({"r", "o"});
    uint8_t roles[2] = {1, 0};
    FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 2, roles, 0);
    ASSERT_NE(acc, nullptr);
    omb::fstsscpreset(acc, omb::kFstResetFull);
    const double row[2] = {c.required, c.optional};
    EXPECT_EQ(omb::fstsscpcheck(acc, row, nullptr, c.w, c.f), c.check);
    // Results 0 and 1 both take an observation number; a rejected row takes none.
    EXPECT_EQ(acc->obsno, c.check < 0 ? 0 : 1);
    if (c.check < 0) {
      // fstsscpadd gives 0.0 and leaves the matrix alone
      EXPECT_EQ(omb::fstsscpadd(acc, row, nullptr, c.w, c.f), 0.0);
      EXPECT_EQ(acc->obsno, 0);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(acc->matrix[k], 0.0);
    }
  }
}

// ---------------------------------------------------------------------------
// Incremental resets and the exclusion list
// ---------------------------------------------------------------------------

TEST(Sscp, ResetKeepsTheLeadingBlock) {
  TestPool pool;
  const SscpNames names({"a", "b", "c", "d", "e"});
  uint8_t roles[5] = {2, 1, 1, 0, 0};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 5, roles, 0);
  ASSERT_NE(acc, nullptr);
  ASSERT_EQ(acc->nrequired, 3u);
  ASSERT_EQ(acc->ninner, 5u);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  // A different value in each cell shows exactly which cells a reset clears.
  for (int k = 0; k < 15; ++k) acc->matrix[k] = k + 1.0;
  acc->list[0] = 9;
  acc->list[1] = omb::kFstListEnd;
  acc->listlen = 1;
  omb::fstsscpreset(acc, omb::kFstResetKeepRequired);
  // Three required columns own the first 3 * 4 / 2 = 6 packed cells. This is why the required
  // groups come first in the matrix: the kept part is one leading run.
  for (int k = 0; k < 15; ++k) EXPECT_EQ(acc->matrix[k], k < 6 ? k + 1.0 : 0.0) << k;
  // The list survives a keeping reset, because the next pass must know which rows are absent from
  // the kept block.
  EXPECT_EQ(acc->listlen, 1);
  EXPECT_EQ(acc->list[0], 9);
  EXPECT_EQ(acc->resetkind, omb::kFstResetKeepRequired);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(acc->matrix[k], 0.0);
  EXPECT_EQ(acc->listlen, 0);
  EXPECT_EQ(acc->list[0], omb::kFstListEnd);

  // Without role codes nothing is kept.
  TestPool pool2;
  FstSscp* plain = omb::fstsscpnew(pool2.get(), names.data(), 5, nullptr, 0);
  ASSERT_NE(plain, nullptr);
  omb::fstsscpreset(plain, omb::kFstResetFull);
  for (int k = 0; k < 15; ++k) plain->matrix[k] = 1.0;
  // Without roles the count of inner columns is 0, so the block to keep is empty and the whole
  // matrix is cleared.
  omb::fstsscpreset(plain, omb::kFstResetKeepInner);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(plain->matrix[k], 0.0);
}

TEST(Sscp, KeptBlockPassEqualsASumFromScratch) {
  // Required a, b (role 2 and 1); optional c.  Pass 1 (kind 1): row 3 lacks
  // c.  Pass 2 (kind 0): row 3 is complete again, row 4 lacks c.  The
  // matrix after pass 2 must be the one a fresh sum over rows 1, 2, 3, 5
  // gives, and the list must hold 4.
  Rows r = randomrows(5, 3, 9);
  std::vector<std::vector<double>> second = r.x;
  r.x[2][2] = missing();
  second[3][2] = missing();
  // The required values are the same in both passes, c differs.
  for (auto& row : second) row[2] += 0.5;
  // Set again after the shift, so that the row holds the missing value itself whatever the
  // addition made of it.
  second[3][2] = missing();

  TestPool pool;
  const SscpNames names({"a", "b", "c"});
  uint8_t roles[3] = {2, 1, 0};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 3, roles, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  for (size_t t = 0; t < 5; ++t)
    EXPECT_EQ(omb::fstsscpadd(acc, r.x[t].data(), nullptr, r.w[t], r.f[t]), t == 2 ? 0.0 : r.w[t] * r.f[t]);
  ASSERT_EQ(acc->listlen, 1);
  EXPECT_EQ(acc->list[0], 3);
  EXPECT_EQ(acc->obsno, 5);

  // The kept block now holds a and b of rows 1, 2, 4 and 5. The second pass has to add row 3 to
  // it, take row 4 out, and for the others add only the products with c.
  omb::fstsscpreset(acc, omb::kFstResetKeepRequired);
  for (size_t t = 0; t < 5; ++t)
    EXPECT_EQ(omb::fstsscpadd(acc, second[t].data(), nullptr, r.w[t], r.f[t]), t == 3 ? 0.0 : r.w[t] * r.f[t]);
  ASSERT_EQ(acc->listlen, 1);
  // Row 3 has left the list and row 4 has entered it, so the list describes the matrix as it now
  // stands.
  EXPECT_EQ(acc->list[0], 4);
  EXPECT_EQ(acc->list[1], omb::kFstListEnd);

  Rows fresh = r;
  fresh.x = second;
  // The weights and frequencies are those of the first pass; only the fourth row is left out.
  const auto want = plainsums(fresh, {true, true, true, false, true});
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b <= a; ++b) {
      // cross-only (one role-2 column): row c keeps only its product with a;
      // row b likewise
      const bool kept = b == 0 || a == 0;
      EXPECT_TRUE(sscpclose(at(acc, posof(acc, a), posof(acc, b)), kept ? want[a][b] : 0.0)) << a << b;
    }
}

TEST(Sscp, ExclusionListGrowsBy32AndAFailedGrowthChangesNothing) {
  TestPool pool;
  const SscpNames names({"a", "b"});
  uint8_t roles[2] = {2, 0};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 2, roles, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  const double incomplete[2] = {1.0, missing()};
  for (int k = 0; k < 15; ++k) EXPECT_EQ(omb::fstsscpadd(acc, incomplete, nullptr, 1.0, 1.0), 0.0);
  // Sixteen slots hold fifteen entries and the end mark, so the next entry is the first that needs
  // more room.
  EXPECT_EQ(acc->listcap, 16);
  EXPECT_EQ(acc->listlen, 15);
  // The 16th insertion: the pool refuses, nothing changes.
  pool.failresize = true;
  const std::vector<double> before(acc->matrix, acc->matrix + 3);
  // -1.0 sets a failed allocation apart from the 0.0 of a row that was left out.
  EXPECT_EQ(omb::fstsscpadd(acc, incomplete, nullptr, 1.0, 1.0), -1.0);
  EXPECT_EQ(acc->listlen, 15);
  EXPECT_EQ(acc->listcap, 16);
  EXPECT_EQ(acc->list[15], omb::kFstListEnd);
  EXPECT_EQ(std::vector<double>(acc->matrix, acc->matrix + 3), before);
  // Then it grows 16 -> 48 and keeps the list ascending.
  pool.failresize = false;
  EXPECT_EQ(omb::fstsscpadd(acc, incomplete, nullptr, 1.0, 1.0), 0.0);
  // 16 + 32. Sixteen entries and the end mark need 17 slots.
  EXPECT_EQ(acc->listcap, 48);
  EXPECT_EQ(acc->listlen, 16);
  for (int k = 1; k < 16; ++k) EXPECT_LT(acc->list[k - 1], acc->list[k]);
  EXPECT_EQ(acc->list[16], omb::kFstListEnd);
}

// ---------------------------------------------------------------------------
// Block buffers and batch runs
// ---------------------------------------------------------------------------

struct Source {
  const Rows* rows = nullptr;
  size_t next = 0;
  std::vector<double> cur;
  double w = 1.0, f = 1.0;
  // The step callback receives only the accumulator, so the active source is kept in a static. The
  // reference lets a test assign it, and it must do so before a run; one source is active at a
  // time.
  static Source*& current() {
    static Source* s = nullptr;
    return s;
  }
  // Returns 0 with the next row in place and 1 at the end, when cur is left as it was.
  static int32_t step(FstSscp*) {
    Source* s = current();
    if (s->next >= s->rows->x.size()) return 1;
    // Copies into the existing storage, because the accumulators hold pointers to the elements of
    // cur.
    std::copy(s->rows->x[s->next].begin(), s->rows->x[s->next].end(), s->cur.begin());
    s->w = s->rows->w[s->next];
    s->f = s->rows->f[s->next];
    ++s->next;
    return 0;
  }
};

FstSscp* sourced(TestPool& pool, const SscpNames& names, uint8_t* roles, Source& src) {
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), names.size(), roles, 0);
  if (acc == nullptr) return nullptr;
  omb::fstsscpreset(acc, omb::kFstResetFull);
  // These addresses are read again for each row. cur must have its full size before this call, and
  // src must outlive the run.
  acc->valuesrc = src.cur.data();
  acc->weightsrc = &src.w;
  acc->freqsrc = &src.f;
  acc->nextobs = Source::step;
  return acc;
}

TEST(Sscp, BufferedRunsMatchPlainLoopsAtEveryBatchBoundary) {
  struct Case {
    const char* name;
    int n;
    int32_t block;
    bool roles;
  };
  const Case cases[] = {
      {"10 rows in blocks of 4", 10, 4, false},
      {"8 rows in blocks of 4", 8, 4, false},
      {"3 rows, block of 4", 3, 4, false},
      {"no buffering", 7, 0, false},
      {"10 rows in blocks of 4, cross-only", 10, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r = randomrows(c.n, 4, 20 + static_cast<uint32_t>(c.n));
    std::vector<bool> counted(r.x.size(), true);
    // Only the longer cases have a row 5. Leaving it out shifts the batches: ten rows buffer nine,
    // in blocks of 4, 4 and 1, and eight rows buffer seven, as 4 and 3.
    if (c.n > 5) {
      r.x[5][3] = missing();  // optional: excluded, not buffered
      counted[5] = false;
    }
    const auto want = plainsums(r, counted);
    TestPool pool;
    const SscpNames names({"a", "b", "c", "d"});
    uint8_t roles[4] = {2, 1, 0, 0};
    Source src;
    src.rows = &r;
    src.cur.resize(4);
    Source::current() = &src;
    FstSscp* acc = sourced(pool, names, c.roles ? roles : nullptr, src);
    ASSERT_NE(acc, nullptr);
    // Set before the run, which makes its own buffers for this block size; 0 adds each row
    // directly.
    acc->blocksize = c.block;
    EXPECT_EQ(omb::fstsscprun(acc), 0);
    // The run also flushes the last, partly filled block. Otherwise its rows would be missing from
    // the matrix.
    EXPECT_EQ(acc->buffered, 0);
    double wsum = 0.0;
    // The accumulator's own total covers w f of the counted rows only.
    for (size_t t = 0; t < r.x.size(); ++t) wsum += counted[t] ? r.w[t] * r.f[t] : 0.0;
    EXPECT_TRUE(sscpclose(acc->sum, wsum));
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b <= a; ++b) {
        const bool kept = !c.roles || b == 0 || a == 0;
        EXPECT_TRUE(sscpclose(at(acc, posof(acc, a), posof(acc, b)), kept ? want[a][b] : 0.0)) << a << b;
      }
  }
}

TEST(Sscp, BlockOfFourFlushesTwiceInTenRows) {
  // Counting the flushes: the buffered count after each row.
  Rows r = randomrows(10, 2, 31);
  TestPool pool;
  const SscpNames names({"a", "b"});
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 2, nullptr, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  // Four rows of two columns each. The rows are added without fstsscprun, so the test supplies
  // both buffers.
  std::vector<double> rows(8), wrows(8);
  acc->blocksize = 4;
  acc->rowbuf = rows.data();
  acc->wrowbuf = wrows.data();
  std::vector<int32_t> seen;
  for (size_t t = 0; t < 10; ++t) {
    omb::fstsscpadd(acc, r.x[t].data(), nullptr, r.w[t], r.f[t]);
    seen.push_back(acc->buffered);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 0, 1, 2, 3, 0, 1, 2}));
  // Two rows are still waiting here. The matrix is complete only after this flush.
  omb::fstsscpflush(acc);
  EXPECT_EQ(acc->buffered, 0);
  const auto want = plainsums(r, std::vector<bool>(10, true));
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b <= a; ++b) EXPECT_TRUE(sscpclose(at(acc, posof(acc, a), posof(acc, b)), want[a][b]));
}

TEST(Sscp, ChainsOfferRowsToEveryAccumulatorUnlessTheFirstRejects) {
  // The first accumulator requires a, the second only needs b; row 2 lacks a.
  Rows r = randomrows(6, 2, 41);
  r.x[2][0] = missing();
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop at rejection" : "offer to all");
    TestPool pool;
    const SscpNames first({"a", "b"}), second({"B"});
    uint8_t roles1[2] = {2, 0};
    uint8_t roles2[1] = {2};
    Source src;
    src.rows = &r;
    src.cur.resize(2);
    Source::current() = &src;
    FstSscp* one = sourced(pool, first, roles1, src);
    ASSERT_NE(one, nullptr);
    // The second reads b of the same row through a pointer.
    FstSscp* two = omb::fstsscpnew(pool.get(), second.data(), 1, roles2, 0);
    ASSERT_NE(two, nullptr);
    omb::fstsscpreset(two, omb::kFstResetFull);
    // Points to b inside the source's row. The second accumulator has no source of its own and
    // sees each row that the first one steps to.
    double* bptr[1] = {&src.cur[1]};
    two->pointersrc = bptr;
    two->weightsrc = &src.w;
    // The chain is run from its first member, whose nextobs supplies the rows. Link and flag have
    // to be in place before the run.
    one->next = two;
    one->stoponreject = stop ? 1 : 0;
    EXPECT_EQ(omb::fstsscprun(one), 0);
    double want = 0.0;
    for (size_t t = 0; t < 6; ++t)
      if (t != 2 || !stop) want += r.w[t] * r.x[t][1] * r.x[t][1];  // no frequency source: 1.0
    EXPECT_TRUE(sscpclose(two->matrix[0], want));
    // Row 2 has a usable b. With the flag set, the first accumulator's rejection keeps it from the
    // second, which then numbers five rows instead of six.
    EXPECT_EQ(two->obsno, stop ? 5 : 6);
    EXPECT_EQ(one->obsno, 5);
  }
}

TEST(Sscp, RunWithoutSourceOrObservations) {
  TestPool pool;
  const SscpNames names({"a"});
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 1, nullptr, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  // No nextobs is set, so there is nothing to read and the run reports 1. An empty source, below,
  // is a normal run and gives 0.
  EXPECT_EQ(omb::fstsscprun(acc), 1);
  Rows none{1, {}, {}, {}};
  Source src;
  src.rows = &none;
  src.cur.resize(1);
  Source::current() = &src;
  acc->valuesrc = src.cur.data();
  acc->nextobs = Source::step;
  // A leftover total that the run must clear even when no row arrives.
  acc->sum = 5.0;
  EXPECT_EQ(omb::fstsscprun(acc), 0);
  EXPECT_EQ(acc->sum, 0.0);
  EXPECT_EQ(acc->matrix[0], 0.0);
  // Buffers that cannot be made: nothing is read.
  TestPool failing;
  FstSscp* b = omb::fstsscpnew(failing.get(), names.data(), 1, nullptr, 0);
  ASSERT_NE(b, nullptr);
  // Set after creation, so that the failure hits the first allocation of the run itself.
  failing.failalloc = failing.allocs;
  b->nextobs = Source::step;
  b->blocksize = 4;
  Rows one = randomrows(1, 1, 3);
  src.rows = &one;
  src.next = 0;
  EXPECT_EQ(omb::fstsscprun(b), 1);
  // The buffers are made before the first row is asked for, so a failed run loses no observation.
  EXPECT_EQ(src.next, 0u);
}

TEST(Sscp, AddTailGathersTheRestAndNeverAddsAMissingValue) {
  TestPool pool;
  const SscpNames names({"a", "b", "c"});
  uint8_t roles[3] = {2, 1, 0};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 3, roles, 0);
  ASSERT_NE(acc, nullptr);
  omb::fstsscpreset(acc, omb::kFstResetFull);
  const double first[3] = {2.0, 3.0, 5.0};
  // Gathers a = 2 and b = 3 for the tail call to build on. Nothing is in the matrix yet.
  ASSERT_EQ(omb::fstsscpcheck(acc, first, nullptr, 1.0, 1.0), 0);
  // The tail from another row: c = 7.
  const double tail[3] = {0.0, 0.0, 7.0};
  // The required values of this row are zeros and must be ignored: a and b come from the check,
  // while c = 7 and the weight 2 come from this call.
  EXPECT_EQ(omb::fstsscpaddtail(acc, tail, nullptr, 2.0, 1.0, 0), 2.0);
  EXPECT_EQ(at(acc, posof(acc, 2), posof(acc, 0)), 2.0 * 7.0 * 2.0);
  // 2 * 3 * 2 = 12. It would be 0 had the tail row's own a and b been used.
  EXPECT_EQ(at(acc, posof(acc, 1), posof(acc, 0)), 2.0 * 3.0 * 2.0);
  // The check has already numbered the observation; the tail call does not number it again.
  EXPECT_EQ(acc->obsno, 1);
  const double gap[3] = {0.0, 0.0, missing()};
  const std::vector<double> before(acc->matrix, acc->matrix + 6);
  EXPECT_EQ(omb::fstsscpaddtail(acc, gap, nullptr, 1.0, 1.0, 0), 0.0);
  EXPECT_EQ(std::vector<double>(acc->matrix, acc->matrix + 6), before);
  // The gap puts the observation on the exclusion list, and the matrix stays as it was.
  EXPECT_EQ(acc->listlen, 1);
}

// ---------------------------------------------------------------------------
// Name maps
// ---------------------------------------------------------------------------

TEST(SscpNameMap, LookUpsAndFailures) {
  TestPool pool;
  const SscpNames names({"alpha", "beta", "Beta", "gamma"});
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 4, nullptr, 0);
  ASSERT_NE(acc, nullptr);
  ASSERT_EQ(acc->p, 3);  // beta and Beta merged
  struct Case {
    const char* name;
    std::vector<std::string> rows, cols;
    bool made;
  };
  const Case cases[] = {
      {"case differs", {"ALPHA", "GaMmA"}, {}, true},
      {"the merged name either way", {"beta", "BETA"}, {}, true},
      {"unknown row name", {"alpha", "delta"}, {}, false},
      {"prefix of a name", {"alph"}, {}, false},
      {"longer than a name", {"alphas"}, {}, false},
      {"unknown column name", {"alpha"}, {"zeta"}, false},
      {"row and column sets", {"gamma"}, {"alpha", "beta"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SscpNames rows(c.rows), cols(c.cols);
    // A null column set asks for a square map, with the row set on both sides.
    FstNameMap* map = omb::fstnamemap(acc, rows.data(), rows.size(), c.cols.empty() ? nullptr : cols.data(), cols.size());
    EXPECT_EQ(map != nullptr, c.made);
    if (map == nullptr) continue;
    // Two steps lead back to a name: rowmap gives the matrix position and colmap the given column,
    // by which names is indexed. The comparison ignores case, so either spelling of a merged name
    // passes.
    for (int32_t i = 0; i < rows.size(); ++i)
      EXPECT_TRUE(omb::fstsscpnameeq(acc->names[acc->colmap[map->rowmap[i]]], rows.cols[static_cast<size_t>(i)]));
    EXPECT_EQ(map->rowsonly, c.cols.empty() ? 1 : 0);
    // A square map takes its column count from the row set.
    EXPECT_EQ(map->ncols, c.cols.empty() ? rows.size() : cols.size());
  }
  // A name asked twice maps twice to the same column.
  const SscpNames twice({"beta", "Beta"});
  FstNameMap* map = omb::fstnamemap(acc, twice.data(), 2, nullptr, 0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->rowmap[0], map->rowmap[1]);
  const SscpNames some({"alpha"});
  EXPECT_EQ(omb::fstnamemap(nullptr, some.data(), 1, nullptr, 0), nullptr);
  EXPECT_EQ(omb::fstnamemap(acc, nullptr, 1, nullptr, 0), nullptr);
  EXPECT_EQ(omb::fstnamemap(acc, some.data(), 0, nullptr, 0), nullptr);
  // Makes the map's first allocation fail, which must give null just as a bad argument does.
  pool.failalloc = pool.allocs;
  EXPECT_EQ(omb::fstnamemap(acc, some.data(), 1, nullptr, 0), nullptr);
}

TEST(SscpNameMap, AllColumnsInMatrixOrderCopyTheWholeMatrix) {
  TestPool pool;
  const SscpNames names({"u", "v", "w", "x"});
  uint8_t roles[4] = {0, 2, 1, 2};
  FstSscp* acc = omb::fstsscpnew(pool.get(), names.data(), 4, roles, 0);
  ASSERT_NE(acc, nullptr);
  // Written by hand, so each cell has its own value and a misplaced one shows.
  for (int k = 0; k < 10; ++k) acc->matrix[k] = 1.5 * k - 2.0;
  // The other accumulator's columns in its order are this one's.
  FstNameMap* map = omb::fstnamemapfrom(acc, acc, nullptr, 0);
  ASSERT_NE(map, nullptr);
  // 99.0 does not occur in the matrix, whose values run from -2 to 11.5, so an unwritten cell
  // would be seen.
  std::vector<double> out(10, 99.0);
  omb::fstsscpextract(map, out.data());
  EXPECT_EQ(out, std::vector<double>(acc->matrix, acc->matrix + 10));
  // From another accumulator whose columns are a subset named in other case.
  TestPool pool2;
  const SscpNames sub({"X", "U"});
  FstSscp* other = omb::fstsscpnew(pool2.get(), sub.data(), 2, nullptr, 0);
  ASSERT_NE(other, nullptr);
  // Names link the two accumulators, not positions: map entry i belongs to the other one's column
  // i in its own matrix order.
  FstNameMap* from = omb::fstnamemapfrom(acc, other, nullptr, 0);
  ASSERT_NE(from, nullptr);
  for (int32_t i = 0; i < 2; ++i)
    EXPECT_TRUE(omb::fstsscpnameeq(acc->names[acc->colmap[from->rowmap[i]]], other->names[other->colmap[i]]));
  // A column the first accumulator lacks: no map.
  const SscpNames foreign({"y"});
  FstSscp* third = omb::fstsscpnew(pool2.get(), foreign.data(), 1, nullptr, 0);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(omb::fstnamemapfrom(acc, third, nullptr, 0), nullptr);
}

}  // namespace
