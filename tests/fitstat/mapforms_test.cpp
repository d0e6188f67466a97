// The weighted forms over a name map against the same sums written here as
// plain loops over every pair of indices (the forms themselves run over one
// triangle and double the mirrored terms), with the cross products summed
// here from the rows of a small fixture.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fitstat/fstsscp.h"
#include "frame/frame.h"
#include "hostrt.h"
#include "zvhost.h"

namespace {

using omb::FstColName;
using omb::FstNameMap;
using omb::FstSscp;
using Dense = std::vector<std::vector<double>>;

int64_t mapformspk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
bool close(double a, double b) { return std::fabs(a - b) <= 1e-11 * (1.0 + std::fabs(a) + std::fabs(b)); }

// Names that live as long as the test.
struct Names {
  std::vector<std::string> text;
  std::vector<FstColName> cols;
  explicit Names(const std::vector<std::string>& names) : text(names) {
    for (const std::string& s : text) cols.push_back({0, static_cast<int16_t>(s.size()), s.data()});
  }
  const FstColName* data() const { return cols.data(); }
  int32_t size() const { return static_cast<int32_t>(cols.size()); }
};

// Rows of named columns with weights; the accumulators fed with them; and
// the weighted sums of products by name, summed here.
struct Fixture {
  omb::ZvPool* pool;
  std::vector<std::string> names = {"z1", "z2", "x1", "x2", "e1", "e2"};
  std::vector<std::vector<double>> rows;
  std::vector<double> weights;
  std::map<std::string, size_t> col;

  Fixture() {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    const uint64_t desc[3] = {};
    pool = omb::zvnewpool(host, desc, nullptr, nullptr);
    std::mt19937 gen(17);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud(0.5, 2.0);
    for (int t = 0; t < 9; ++t) {
      std::vector<double> row;
      for (size_t k = 0; k < names.size(); ++k) row.push_back(2.0 * nd(gen));
      rows.push_back(row);
      weights.push_back(ud(gen));
    }
    for (size_t k = 0; k < names.size(); ++k) col[names[k]] = k;
  }
  // The sum of w a b over the rows, the names in either case.
  double sum(std::string a, std::string b) const {
    for (std::string* s : {&a, &b})
      for (char& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    double s = 0.0;
    for (size_t t = 0; t < rows.size(); ++t) s += weights[t] * rows[t][col.at(a)] * rows[t][col.at(b)];
    return s;
  }
  // An accumulator of the named columns with roles (empty: none), fed with
  // every row.
  FstSscp* feed(const Names& n, std::vector<uint8_t>& roles) const {
    FstSscp* acc = omb::fstsscpnew(pool, n.data(), n.size(), roles.empty() ? nullptr : roles.data(), 0);
    if (acc == nullptr) return nullptr;
    omb::fstsscpreset(acc, omb::kFstResetFull);
    for (size_t t = 0; t < rows.size(); ++t) {
      std::vector<double> values;
      for (const std::string& s : n.text) values.push_back(rows[t][col.at(s)]);
      omb::fstsscpadd(acc, values.data(), nullptr, weights[t], 1.0);
    }
    return acc;
  }
};

// The lower triangle of a dense symmetric result, packed.
std::vector<double> packed(const Dense& d) {
  std::vector<double> p;
  for (size_t i = 0; i < d.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(d[i][j]);
  return p;
}

TEST(MapForms, KronAgainstTheSumOverEveryPair) {
  Fixture fx;
  const Names all({"e1", "x1", "x2"});
  std::vector<uint8_t> none;
  FstSscp* acc = fx.feed(all, none);
  ASSERT_NE(acc, nullptr);
  // Columns x1, x2 of group 0 and e1 of group 1; x1 and e1 share output 0.
  const std::vector<std::string> cols = {"X1", "x2", "E1"};
  const Names set(cols);
  const int16_t group[3] = {0, 0, 1}, output[3] = {0, 1, 0};
  const double w[3] = {2.0, -0.5, 3.0};  // packed 2 x 2 weight
  FstNameMap* map = omb::fstnamemap(acc, set.data(), 3, nullptr, 0);
  ASSERT_NE(map, nullptr);
  std::vector<double> result(3, 99.0);
  EXPECT_EQ(omb::fstmapkron(map, w, result.data()), 1);  // no index fields yet
  ASSERT_EQ(omb::fstnamemapforms(map, group, output, nullptr, 2), 0);
  ASSERT_EQ(omb::fstmapkron(map, w, result.data()), 0);
  Dense want(2, std::vector<double>(2, 0.0));
  for (int l = 0; l < 3; ++l)
    for (int k = 0; k < 3; ++k)
      want[output[l]][output[k]] += fx.sum(set.text[l], set.text[k]) * w[mapformspk(group[l], group[k])];
  const std::vector<double> expect = packed(want);
  for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(close(result[k], expect[k])) << k << ": " << result[k] << " vs " << expect[k];

  // An output outside the order and a map that is not square are refused.
  const int16_t badout[3] = {0, 2, 0};
  EXPECT_EQ(omb::fstnamemapforms(map, group, badout, nullptr, 2), 1);
  const Names rows({"e1"}), two({"x1", "x2"});
  FstNameMap* rect = omb::fstnamemap(acc, rows.data(), 1, two.data(), 2);
  ASSERT_NE(rect, nullptr);
  ASSERT_EQ(omb::fstnamemapforms(rect, group, output, nullptr, 2), 0);
  EXPECT_EQ(omb::fstmapkron(rect, w, result.data()), 1);

  // From a packed matrix: its trailing block replaces the sums, then the
  // same assembly.
  const int32_t s = 2, order = s + acc->p;
  std::vector<double> pmat(static_cast<size_t>(order * (order + 1) / 2));
  for (size_t k = 0; k < pmat.size(); ++k) pmat[k] = std::sin(1.0 + 0.7 * double(k));
  ASSERT_EQ(omb::fstmapkronfrom(map, pmat.data(), s, w, result.data()), 0);
  for (int64_t i = 0; i < acc->p; ++i)
    for (int64_t j = 0; j <= i; ++j) EXPECT_EQ(acc->matrix[mapformspk(i, j)], pmat[mapformspk(s + i, s + j)]);
  Dense fromp(2, std::vector<double>(2, 0.0));
  for (int l = 0; l < 3; ++l)
    for (int k = 0; k < 3; ++k)
      fromp[output[l]][output[k]] += pmat[mapformspk(s + map->rowmap[l], s + map->rowmap[k])] * w[mapformspk(group[l], group[k])];
  const std::vector<double> expectp = packed(fromp);
  for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(close(result[k], expectp[k])) << k;
}

TEST(MapForms, KronVecGradientAndObjective) {
  // Two equations' residuals e1, e2 (the rows) and three parameters: x1 and
  // x2 in the first equation, x1 in the second (the columns).
  Fixture fx;
  const Names all({"x1", "x2", "e1", "e2"});
  std::vector<uint8_t> none;
  FstSscp* acc = fx.feed(all, none);
  ASSERT_NE(acc, nullptr);
  const Names rows({"e1", "e2"}), cols({"x1", "x2", "x1"});
  FstNameMap* map = omb::fstnamemap(acc, rows.data(), 2, cols.data(), 3);
  ASSERT_NE(map, nullptr);
  const int16_t group[3] = {0, 0, 1}, output[3] = {2, 0, 1};
  ASSERT_EQ(omb::fstnamemapforms(map, group, output, nullptr, 3), 0);
  const double w[3] = {1.5, 0.25, 0.75};
  std::vector<double> result(4, 99.0);
  ASSERT_EQ(omb::fstmapkronvec(map, w, result.data()), 0);
  std::vector<double> grad(3, 0.0);
  double objective = 0.0;
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 2; ++l) grad[output[k]] += fx.sum(rows.text[l], cols.text[k]) * w[mapformspk(l, group[k])];
  for (int l = 0; l < 2; ++l)
    for (int l2 = 0; l2 < 2; ++l2) objective += fx.sum(rows.text[l2], rows.text[l]) * w[mapformspk(l, l2)];
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(close(result[k], grad[k])) << k;
  EXPECT_TRUE(close(result[3], objective)) << result[3] << " vs " << objective;
}

TEST(MapForms, QuadFormIsTheToeplitzWeightedSum) {
  Fixture fx;
  const Names all({"x1", "x2", "e1"});
  std::vector<uint8_t> none;
  FstSscp* acc = fx.feed(all, none);
  ASSERT_NE(acc, nullptr);
  FstNameMap* map = omb::fstnamemap(acc, all.data(), 3, nullptr, 0);
  ASSERT_NE(map, nullptr);
  const double a[6] = {4.0, -1.0, 3.0, 0.5, 2.0, 5.0};
  const double w[3] = {1.0, 0.5, 0.125};
  struct Case {
    const char* name;
    std::vector<int> index;  // form and group index alike
  };
  const Case cases[] = {{"in order", {0, 1, 2}}, {"permuted", {2, 0, 1}}};
  const int16_t output[3] = {0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int16_t group[3] = {int16_t(c.index[0]), int16_t(c.index[1]), int16_t(c.index[2])};
    const uint32_t form[3] = {uint32_t(c.index[0]), uint32_t(c.index[1]), uint32_t(c.index[2])};
    if (map->form == nullptr) { EXPECT_EQ(omb::fstmapquadform(map, a, w), 0.0); }  // no form index yet
    ASSERT_EQ(omb::fstnamemapforms(map, group, output, form, 1), 0);
    double want = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) want += a[mapformspk(c.index[i], c.index[j])] * w[std::abs(i - j)];
    EXPECT_TRUE(close(omb::fstmapquadform(map, a, w), want)) << omb::fstmapquadform(map, a, w) << " vs " << want;
  }
}

TEST(MapForms, CrossWeightIsTheInstrumentWeightedCrossProduct) {
  // Z: instruments z1, z2 (its leading columns) crossed with x1, x2.  B
  // takes x1, x2; B = (Z'X)' W (Z'X), then assembled with V into a result
  // that already holds something (the form adds).
  Fixture fx;
  const Names zn({"x1", "z1", "x2", "z2"}), bn({"x2", "x1"});
  std::vector<uint8_t> zroles = {1, 2, 1, 2}, none;
  FstSscp* z = fx.feed(zn, zroles);
  FstSscp* b = fx.feed(bn, none);
  ASSERT_NE(z, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(z->ncross, 2u);
  const Names set({"x1", "x2"});
  FstNameMap* map = omb::fstnamemap(b, set.data(), 2, nullptr, 0);
  ASSERT_NE(map, nullptr);
  const int16_t group[2] = {0, 1}, output[2] = {1, 0};
  ASSERT_EQ(omb::fstnamemapforms(map, group, output, nullptr, 2), 0);
  // W over the instruments in Z's own order.
  const std::string zfirst = zn.text[size_t(z->colmap[0])], zsecond = zn.text[size_t(z->colmap[1])];
  const double w[3] = {2.0, 0.3, 1.0}, v[3] = {1.0, -0.4, 0.5};
  std::vector<double> result = {10.0, 20.0, 30.0};
  const std::vector<double> before = result;
  omb::FstCrossHolder holder{z, nullptr, nullptr};
  ASSERT_EQ(omb::fstmapcrossweight(&holder, map, w, v, result.data()), 0);

  const std::string inst[2] = {zfirst, zsecond};
  auto bwant = [&](const std::string& i, const std::string& i2) {
    double s = 0.0;
    for (int a = 0; a < 2; ++a)
      for (int c = 0; c < 2; ++c) s += fx.sum(inst[a], i) * w[mapformspk(a, c)] * fx.sum(inst[c], i2);
    return s;
  };
  for (const std::string& i : set.text)
    for (const std::string& i2 : set.text) {
      const int32_t pi = omb::fstsscpfind(b, set.cols[i == "x1" ? 0 : 1]);
      const int32_t p2 = omb::fstsscpfind(b, set.cols[i2 == "x1" ? 0 : 1]);
      EXPECT_TRUE(close(b->matrix[mapformspk(pi, p2)], bwant(i, i2))) << i << "," << i2;
    }
  Dense added(2, std::vector<double>(2, 0.0));
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < 2; ++k) added[output[l]][output[k]] += bwant(set.text[l], set.text[k]) * v[mapformspk(group[l], group[k])];
  const std::vector<double> add = packed(added);
  for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(close(result[k], before[k] + add[k])) << k;

  // The position map is made once and kept for the same accumulator.
  const uint32_t* kept = holder.zpos;
  ASSERT_EQ(omb::fstmapcrossweight(&holder, map, w, v, result.data()), 0);
  EXPECT_EQ(holder.zpos, kept);
  for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(close(result[k], before[k] + 2.0 * add[k])) << k;

  // A column of B that Z does not have.
  const Names other({"x1", "e1"});
  FstSscp* c = fx.feed(other, none);
  FstNameMap* cmap = omb::fstnamemap(c, other.data(), 2, nullptr, 0);
  ASSERT_EQ(omb::fstnamemapforms(cmap, group, output, nullptr, 2), 0);
  EXPECT_EQ(omb::fstmapcrossweight(&holder, cmap, w, v, result.data()), 1);
}

}  // namespace
