// Distribution library against Boost.Math on the same inputs: normal CDF and
// quantile, t CDF, incomplete gamma and beta.  Compare the pairs of lines
// (omb vs boost) for the time ratio.
#include <benchmark/benchmark.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <random>
#include <vector>

#include "prb/prb.h"

namespace {

// Times each distribution function in two versions that walk the same tables of 4096 random
// inputs. The tables are filled from fixed seeds on first use and then kept, so both versions and
// repeated runs of the same build see equal values. Each benchmark fetches its tables before the
// timed loop, which keeps their generation out of the measurement, and steps through them with a
// wrapping index.
std::vector<double> Uniform(double lo, double hi, int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

const std::vector<double>& Xs() {
  static const std::vector<double> v = Uniform(-8.0, 8.0, 4096, 1);
  return v;
}
// The bounds stay clear of 0 and 1, where the normal quantile is infinite.
const std::vector<double>& Ps() {
  static const std::vector<double> v = Uniform(1e-12, 1.0 - 1e-12, 4096, 2);
  return v;
}
// One table serves as degrees of freedom, gamma shapes and both beta shapes, so its range must
// stay positive.
const std::vector<double>& Shapes() {
  static const std::vector<double> v = Uniform(0.2, 60.0, 4096, 3);
  return v;
}

void BM_NormalCdf_omb(benchmark::State& state) {
  const auto& xs = Xs();
  size_t i = 0;
  // The mask wraps the index from 4095 back to 0. It works because 4096 is a power of two, so a
  // change of table size must change the mask as well.
  for (auto _ : state) benchmark::DoNotOptimize(omb::prbnormcdf(xs[i++ & 4095]));
}
void BM_NormalCdf_boost(benchmark::State& state) {
  const auto& xs = Xs();
  boost::math::normal n01;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(boost::math::cdf(n01, xs[i++ & 4095]));
}

void BM_NormalQuantile_omb(benchmark::State& state) {
  const auto& ps = Ps();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(omb::prbnorminv(ps[i++ & 4095]));
}
void BM_NormalQuantile_boost(benchmark::State& state) {
  const auto& ps = Ps();
  boost::math::normal n01;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(boost::math::quantile(n01, ps[i++ & 4095]));
}

void BM_TCdf_omb(benchmark::State& state) {
  const auto& xs = Xs();
  const auto& nus = Shapes();
  size_t i = 0;
  for (auto _ : state) {
    double f;
    const size_t k = i++ & 4095;
    benchmark::DoNotOptimize(omb::prbtcdf(xs[k], nus[k], 0.0, &f));
    benchmark::DoNotOptimize(f);
  }
}
void BM_TCdf_boost(benchmark::State& state) {
  const auto& xs = Xs();
  const auto& nus = Shapes();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 4095;
    // The distribution object depends on nus[k], so it is built anew on each pass and its
    // construction counts in the time, unlike the normal one, which is made once before the loop.
    benchmark::DoNotOptimize(boost::math::cdf(boost::math::students_t(nus[k]), xs[k]));
  }
}

void BM_IncGamma_omb(benchmark::State& state) {
  const auto& as = Shapes();
  const auto& ps = Ps();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 4095;
    double p, q, d;
    // The point is 2 * a * p, spread over 0 to twice the shape and so on both sides of the
    // distribution's mean: a = 10 and p = 0.25 give 5. The point comes first here and the shape
    // second; gamma_p takes them the other way round.
    omb::prbincgamma(as[k] * 2.0 * ps[k], as[k], &p, &q, &d);
    benchmark::DoNotOptimize(p);
  }
}
void BM_IncGamma_boost(benchmark::State& state) {
  const auto& as = Shapes();
  const auto& ps = Ps();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 4095;
    benchmark::DoNotOptimize(boost::math::gamma_p(as[k], as[k] * 2.0 * ps[k]));
  }
}

void BM_IncBeta_omb(benchmark::State& state) {
  const auto& as = Shapes();
  const auto& ps = Ps();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 4095;
    double v, d;
    // The second shape is the entry seven places on, wrapped by the mask: k = 4090 uses entry 1.
    // The boost version must keep the same offset to get equal inputs.
    omb::prbincbeta(ps[k], as[k], as[(k + 7) & 4095], &v, &d);
    benchmark::DoNotOptimize(v);
  }
}
void BM_IncBeta_boost(benchmark::State& state) {
  const auto& as = Shapes();
  const auto& ps = Ps();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & 4095;
    benchmark::DoNotOptimize(boost::math::ibeta(as[k], as[(k + 7) & 4095], ps[k]));
  }
}

}  // namespace

BENCHMARK(BM_NormalCdf_omb);
BENCHMARK(BM_NormalCdf_boost);
BENCHMARK(BM_NormalQuantile_omb);
BENCHMARK(BM_NormalQuantile_boost);
BENCHMARK(BM_TCdf_omb);
BENCHMARK(BM_TCdf_boost);
BENCHMARK(BM_IncGamma_omb);
BENCHMARK(BM_IncGamma_boost);
BENCHMARK(BM_IncBeta_omb);
BENCHMARK(BM_IncBeta_boost);
