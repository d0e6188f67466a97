// The block cross-product kernel (with the widest vectors this processor has,
// and with the baseline's) against one rank-1 update per row: every entry
// must come out with the same bits, for the shapes the passes use (the
// whole triangle, the instrument rows below it, a band of rows from an
// offset, the residual columns of a wider row), for stretches of one row up
// to a whole block, with zero values (skipped coefficients), zero and
// negative-zero entries in the accumulator, and entries outside the update
// left alone.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fit/fit.h"

namespace {

int64_t packidx(int64_t r, int64_t j) { return r * (r + 1) / 2 + j; }

// The row-at-a-time update the kernel must equal: row t adds w_t x_r x_j to
// entry (r, j), r in [rfrom, rto), j < min(r + 1, cmax), skipping row r when
// w_t x_r is zero.
void rank1rows(std::vector<double>& a, const std::vector<std::vector<double>>& rows, const std::vector<double>& w,
               int32_t offset, int32_t rfrom, int32_t rto, int32_t cmax) {
  for (size_t t = 0; t < rows.size(); ++t) {
    const double* x = rows[t].data() + offset;
    for (int32_t r = rfrom; r < rto; ++r) {
      const double c = w[t] * x[r];
      if (c == 0.0) continue;
      for (int32_t j = 0; j < std::min(r + 1, cmax); ++j) a[static_cast<size_t>(packidx(r, j))] += c * x[j];
    }
  }
}

struct Shape {
  std::string name;
  int32_t k;       // columns of a row
  int32_t offset;  // first column the update reads
  int32_t rfrom, rto, cmax;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (int32_t k : {1, 2, 3, 7, 33, 100}) {
    const std::string n = "k=" + std::to_string(k);
    out.push_back({n + " triangle", k, 0, 0, k, k});
    const int32_t m = std::max(1, k / 3);
    // instruments first, their products with every later column
    out.push_back({n + " instrument rows", k, 0, 0, k, m});
    if (k > m) out.push_back({n + " band below the instruments", k, 0, m + (k - m) / 2, k, m});
    // the last min(3, k) columns: the residuals' own triangle
    const int32_t e = std::min(3, k);
    out.push_back({n + " residual columns", k, k - e, 0, e, e});
  }
  return out;
}

// nobs rows of k columns followed by 4 zeros, as the pass keeps them; values
// over many binades so that any change of summation order shows.
struct Rows {
  std::vector<std::vector<double>> rows;
  std::vector<double> w, x, scaled;
  int64_t ld;
  Rows(int32_t k, int32_t nobs, uint32_t seed) : ld(k + 4) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> scale(-30, 30), pick(0, 9);
    for (int32_t t = 0; t < nobs; ++t) {
      std::vector<double> r(static_cast<size_t>(k + 4), 0.0);
      for (int32_t j = 0; j < k; ++j) {
        const int p = pick(gen);
        // zeros of both signs: skipped coefficients
        r[static_cast<size_t>(j)] = p == 0 ? 0.0 : p == 1 ? -0.0 : std::ldexp(u(gen), scale(gen));
      }
      if (t % 17 == 5) std::fill(r.begin(), r.begin() + k, 0.0);  // a row of zeros (a dropped equation)
      rows.push_back(r);
      w.push_back(t % 3 == 0 ? 1.0 : std::ldexp(1.0 + u(gen) * 0.5, scale(gen) / 3));
    }
    for (int32_t t = 0; t < nobs; ++t)
      for (int64_t j = 0; j < ld; ++j) {
        x.push_back(rows[static_cast<size_t>(t)][static_cast<size_t>(j)]);
        scaled.push_back(w[static_cast<size_t>(t)] * rows[static_cast<size_t>(t)][static_cast<size_t>(j)]);
      }
  }
};

// Packed accumulator of order k: random starting values with zeros of both
// signs among them when `zeros`, or all +0.0 as a pass starts.
std::vector<double> accumulator(int32_t k, bool zeros, uint32_t seed) {
  std::vector<double> a(static_cast<size_t>(packidx(k, 0)), 0.0);
  if (!zeros) return a;
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-4.0, 4.0);
  for (size_t i = 0; i < a.size(); ++i) a[i] = i % 5 == 0 ? 0.0 : i % 7 == 3 ? -0.0 : u(gen);
  return a;
}

void expectsamebits(const std::vector<double>& want, const std::vector<double>& got) {
  ASSERT_EQ(want.size(), got.size());
  int bad = 0;
  for (size_t i = 0; i < want.size() && bad < 5; ++i) {
    if (std::bit_cast<uint64_t>(want[i]) != std::bit_cast<uint64_t>(got[i])) {
      ADD_FAILURE() << "entry " << i << ": " << want[i] << " (want) vs " << got[i];
      ++bad;
    }
  }
}

TEST(FitXprodTest, BlockKernelGivesTheBitsOfOneRankOneUpdatePerRow) {
  uint32_t seed = 1;
  for (const Shape& s : shapes()) {
    for (int32_t nobs : {1, 255, 256}) {
      for (bool zeros : {false, true}) {
        SCOPED_TRACE(s.name + ", " + std::to_string(nobs) + " rows" + (zeros ? ", signed zeros in a" : ""));
        const Rows data(s.k, nobs, ++seed);
        // the accumulator spans every column: entries outside the update stay
        const std::vector<double> start = accumulator(s.k, zeros, ++seed);
        std::vector<double> want = start, block = start, base = start, rows = start;
        rank1rows(want, data.rows, data.w, s.offset, s.rfrom, s.rto, s.cmax);
        omb::fitxpblock(block.data(), data.x.data() + s.offset, data.scaled.data() + s.offset, data.ld, nobs, s.rfrom,
                        s.rto, s.cmax);
        omb::fitxpblockbase(base.data(), data.x.data() + s.offset, data.scaled.data() + s.offset, data.ld, nobs,
                            s.rfrom, s.rto, s.cmax);
        omb::fitxprows(rows.data(), data.x.data() + s.offset, data.scaled.data() + s.offset, data.ld, nobs, s.rfrom,
                       s.rto, s.cmax);
        expectsamebits(want, block);
        expectsamebits(want, base);
        expectsamebits(want, rows);
        // the update did something where it should
        if (s.rto > s.rfrom && nobs > 1) {
          EXPECT_NE(want, start);
        }
      }
    }
  }
}

// The sums in stretches (as the pass flushes them) equal the sums of the
// whole block: the stretches only move where the entries wait in between.
TEST(FitXprodTest, StretchesOfABlockGiveTheBitsOfTheWholeBlock) {
  const int32_t k = 33;
  const int32_t nobs = 256;
  const Rows data(k, nobs, 77);
  std::vector<double> whole = accumulator(k, false, 5), parts = whole;
  omb::fitxpblock(whole.data(), data.x.data(), data.scaled.data(), data.ld, nobs, 0, k, 11);
  for (int32_t first = 0; first < nobs;) {
    const int32_t n = std::min(first % 2 == 0 ? 64 : 37, nobs - first);
    omb::fitxpblock(parts.data(), data.x.data() + first * data.ld, data.scaled.data() + first * data.ld, data.ld, n, 0,
                    k, 11);
    first += n;
  }
  expectsamebits(whole, parts);
}

}  // namespace
