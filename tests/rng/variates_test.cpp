// The variate table: array entries equal repeated scalar draws, domain tests
// draw nothing, set-up constants, exact values on scripted uniforms, bounded
// draws on degenerate generators, and goodness of fit at a fixed seed.
#include <gtest/gtest.h>

#include <boost/math/distributions.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakehost.h"
#include "prb/prb.h"
#include "rng/core/common.h"
#include "rng/rng.h"

namespace omb {
namespace {

using testing::FakeHost;

// Owns one prepared stream for the length of a scope. The destructor frees s, so these objects are
// built in place and not copied; a copy would free the same memory twice.
struct Stream {
  ZvnrStream* s;
  explicit Stream(double seed, const char* family = nullptr) {
    // Zeroed memory matters beyond the plain fields: it also fills the padding, which lets two
    // streams' caches be compared byte by byte.
    s = static_cast<ZvnrStream*>(std::calloc(1, sizeof(ZvnrStream)));
    s->seedValue = seed;
    s->requestedName = family;
    EXPECT_EQ(zvnrstreaminit(s), 0);
  }
  ~Stream() { std::free(s); }
  ZvnrVariates& v() { return s->variates; }
  // Draws straight from the generator, past the variates and their cache. The tests compare it on
  // two streams to check that both have used the same number of draws.
  double u() { return s->draw(s->state); }
};

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
bool isStandardMissing(double x) { return std::bit_cast<uint64_t>(x) == zvnr::kMissingBits; }

TEST(VariateTable, InitResetsAndInstalls) {
  FakeHost host;
  EXPECT_EQ(zvnrstreaminit(nullptr), 1);
  Stream st(123);
  EXPECT_EQ(st.s->ready, 1);
  EXPECT_STREQ(st.s->method->name, "MTHYBRID");
  // Neither starting value can come from a valid call, so the first gamma or binomial draw finds a
  // mismatch and computes its set-up.
  EXPECT_EQ(st.s->cache.gammaShape, -3.141592653589793);
  EXPECT_EQ(st.s->cache.binomN, -2147483647);
  const void* const* slots = reinterpret_cast<const void* const*>(&st.s->variates);
  // Reads the table as a plain array of pointers: 20 distributions, each with a scalar and an
  // array entry, make 40 slots. A member of another kind or a new distribution means a change
  // here.
  for (int k = 0; k < 40; ++k) EXPECT_NE(slots[k], nullptr) << k;
  // Preparing again discards a waiting normal value.
  st.v().normal(st.s);
  // Normal values are made in pairs, and the second waits in the cache for the next call. If a
  // second initialisation left it there, it would come out ahead of anything drawn from the new
  // seed.
  EXPECT_EQ(st.s->cache.normalPending, 1);
  zvnrstreaminit(st.s);
  EXPECT_EQ(st.s->cache.normalPending, 0);
  // An array entry without output or with no count draws nothing.
  Stream a(5), b(5);
  a.s->count = 0;
  double out[1];
  a.s->output = out;
  EXPECT_EQ(a.v().normalv(a.s), 1);
  a.s->count = 3;
  a.s->output = nullptr;
  EXPECT_EQ(a.v().uniformv(a.s), 1);
  EXPECT_EQ(a.u(), b.u());
}

struct Entry {
  const char* name;
  std::function<double(ZvnrStream*)> scalar;
  std::function<int32_t(ZvnrStream*)> array;
};

std::vector<Entry> allEntries() {
  // Static, since the lambdas are called after this function has returned and still read the
  // array; a static needs no capture.
  static const double probabilities[3] = {0.2, 0.3, 0.4};
  return {
      {"bernoulli", [](ZvnrStream* s) { return s->variates.bernoulli(s, 0.3); }, [](ZvnrStream* s) { return s->variates.bernoulliv(s, 0.3); }},
      {"beta", [](ZvnrStream* s) { return s->variates.beta(s, 0.5, 2.0); }, [](ZvnrStream* s) { return s->variates.betav(s, 0.5, 2.0); }},
      {"binomial", [](ZvnrStream* s) { return s->variates.binomial(s, 400, 0.4); }, [](ZvnrStream* s) { return s->variates.binomialv(s, 400, 0.4); }},
      {"cauchy", [](ZvnrStream* s) { return s->variates.cauchy(s); }, [](ZvnrStream* s) { return s->variates.cauchyv(s); }},
      {"chisq", [](ZvnrStream* s) { return s->variates.chisq(s, 3.0); }, [](ZvnrStream* s) { return s->variates.chisqv(s, 3.0); }},
      {"erlang", [](ZvnrStream* s) { return s->variates.erlang(s, 3); }, [](ZvnrStream* s) { return s->variates.erlangv(s, 3); }},
      {"expo", [](ZvnrStream* s) { return s->variates.expo(s); }, [](ZvnrStream* s) { return s->variates.expov(s); }},
      {"fdist", [](ZvnrStream* s) { return s->variates.fdist(s, 3.0, 7.0); }, [](ZvnrStream* s) { return s->variates.fdistv(s, 3.0, 7.0); }},
      {"gamma", [](ZvnrStream* s) { return s->variates.gamma(s, 0.7); }, [](ZvnrStream* s) { return s->variates.gammav(s, 0.7); }},
      {"geometric", [](ZvnrStream* s) { return s->variates.geometric(s, 0.2); }, [](ZvnrStream* s) { return s->variates.geometricv(s, 0.2); }},
      {"hyper", [](ZvnrStream* s) { return s->variates.hyper(s, 30, 12, 9); }, [](ZvnrStream* s) { return s->variates.hyperv(s, 30, 12, 9); }},
      {"lognormal", [](ZvnrStream* s) { return s->variates.lognormal(s); }, [](ZvnrStream* s) { return s->variates.lognormalv(s); }},
      {"negbin", [](ZvnrStream* s) { return s->variates.negbin(s, 0.4, 2.5); }, [](ZvnrStream* s) { return s->variates.negbinv(s, 0.4, 2.5); }},
      {"normal", [](ZvnrStream* s) { return s->variates.normal(s); }, [](ZvnrStream* s) { return s->variates.normalv(s); }},
      {"poisson", [](ZvnrStream* s) { return s->variates.poisson(s, 12.5); }, [](ZvnrStream* s) { return s->variates.poissonv(s, 12.5); }},
      {"table", [](ZvnrStream* s) { return s->variates.table(s, 3, probabilities); }, [](ZvnrStream* s) { return s->variates.tablev(s, 3, probabilities); }},
      {"tdist", [](ZvnrStream* s) { return s->variates.tdist(s, 4.0); }, [](ZvnrStream* s) { return s->variates.tdistv(s, 4.0); }},
      {"triangular", [](ZvnrStream* s) { return s->variates.triangular(s, 0.3); }, [](ZvnrStream* s) { return s->variates.triangularv(s, 0.3); }},
      {"uniform", [](ZvnrStream* s) { return s->variates.uniform(s); }, [](ZvnrStream* s) { return s->variates.uniformv(s); }},
      {"weibull", [](ZvnrStream* s) { return s->variates.weibull(s, 1.5, 2.0); }, [](ZvnrStream* s) { return s->variates.weibullv(s, 1.5, 2.0); }},
  };
}

TEST(VariateTable, ArrayEqualsRepeatedScalar) {
  FakeHost host;
  for (const char* family : {"MTHYBRID", "XOR128", "PCG32I", "FRY2X32"}) {
    for (const Entry& e : allEntries()) {
      SCOPED_TRACE(std::string(family) + " " + e.name);
      Stream a(2024, family), b(2024, family);
      // An odd number of values leaves a normal waiting across the boundary.
      double out[5];
      a.s->count = 5;
      a.s->output = out;
      ASSERT_EQ(e.array(a.s), 0);
      // Stream a has made five values in one call and b makes them one by one. A sixth value, one
      // raw draw and the bytes of both caches must then agree too, so neither a waiting normal,
      // the generator's position nor a stored set-up constant may differ.
      for (double x : out) ASSERT_TRUE(sameBits(x, e.scalar(b.s)));
      ASSERT_TRUE(sameBits(e.scalar(a.s), e.scalar(b.s)));
      ASSERT_EQ(a.u(), b.u());
      ASSERT_EQ(std::memcmp(&a.s->cache, &b.s->cache, sizeof a.s->cache), 0);
    }
  }
  EXPECT_EQ(allEntries().size(), 20u);
}

TEST(VariateTable, OutsideTheDomainDrawsNothing) {
  FakeHost host;
  struct Case {
    const char* name;
    std::function<double(ZvnrStream*)> call;
  };
  // Some values lie just past an edge, such as 1.0000001 for a triangular mode, and others sit on
  // an edge that is itself excluded, such as a gamma shape of 0. Hyper 5 6 2 asks for 6 marked
  // items in a population of 5.
  const Case cases[] = {
      {"bernoulli 1.5", [](ZvnrStream* s) { return s->variates.bernoulli(s, 1.5); }},
      {"bernoulli -0.1", [](ZvnrStream* s) { return s->variates.bernoulli(s, -0.1); }},
      {"triangular 1.0000001", [](ZvnrStream* s) { return s->variates.triangular(s, 1.0000001); }},
      {"weibull b 0", [](ZvnrStream* s) { return s->variates.weibull(s, 1.0, 0.0); }},
      {"weibull a 0", [](ZvnrStream* s) { return s->variates.weibull(s, 0.0, 1.0); }},
      {"chisq 0", [](ZvnrStream* s) { return s->variates.chisq(s, 0.0); }},
      {"t 0.05", [](ZvnrStream* s) { return s->variates.tdist(s, 0.05); }},
      {"beta 2 0", [](ZvnrStream* s) { return s->variates.beta(s, 2.0, 0.0); }},
      {"beta 3 -1", [](ZvnrStream* s) { return s->variates.beta(s, 3.0, -1.0); }},
      {"beta 0.5 0", [](ZvnrStream* s) { return s->variates.beta(s, 0.5, 0.0); }},
      {"F 0 5", [](ZvnrStream* s) { return s->variates.fdist(s, 0.0, 5.0); }},
      {"negbin p 0", [](ZvnrStream* s) { return s->variates.negbin(s, 0.0, 2.0); }},
      {"negbin k 0", [](ZvnrStream* s) { return s->variates.negbin(s, 0.5, 0.0); }},
      {"hyper 5 6 2", [](ZvnrStream* s) { return s->variates.hyper(s, 5, 6, 2); }},
      {"hyper 0 0 0", [](ZvnrStream* s) { return s->variates.hyper(s, 0, 0, 0); }},
      {"gamma 0", [](ZvnrStream* s) { return s->variates.gamma(s, 0.0); }},
      {"erlang -2", [](ZvnrStream* s) { return s->variates.erlang(s, -2); }},
      {"binomial p 1.5", [](ZvnrStream* s) { return s->variates.binomial(s, 10, 1.5); }},
      {"poisson -1", [](ZvnrStream* s) { return s->variates.poisson(s, -1.0); }},
      {"geometric 0", [](ZvnrStream* s) { return s->variates.geometric(s, 0.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream a(77), b(77);
    // With a normal value waiting on each stream, the later comparison shows that a refused call
    // leaves the cache alone as well as the generator. The status stays 0, because a bad parameter
    // is answered by the missing value alone.
    a.v().normal(a.s);  // leaves a normal value waiting
    b.v().normal(b.s);
    ASSERT_TRUE(isStandardMissing(c.call(a.s)));
    EXPECT_EQ(a.s->status, 0u);
    EXPECT_EQ(a.v().normal(a.s), b.v().normal(b.s));  // the waiting value is kept
    EXPECT_EQ(a.u(), b.u());
  }
  // Array forms give the missing value in every element.
  Stream a(1);
  double out[3] = {1, 2, 3};
  a.s->count = 3;
  a.s->output = out;
  EXPECT_EQ(a.v().bernoulliv(a.s, 2.0), 0);
  for (double x : out) EXPECT_TRUE(isStandardMissing(x));
}

TEST(VariateTable, SetUpConstants) {
  FakeHost host;
  Stream st(3);
  ZvnrVariateState& c = st.s->cache;
  // The value drawn is not used; the call is made for the constants it leaves in the cache. For
  // shape 2.5, gammaA is 1 / sqrt(2 * 2.5 - 1) = 0.5, gammaB is 2.5 - ln 4, and gammaC is 2.5 + 1
  // / 0.5 = 4.5.
  st.v().gamma(st.s, 2.5);
  EXPECT_DOUBLE_EQ(c.gammaA, 0.5);
  EXPECT_DOUBLE_EQ(c.gammaB, 1.1137056388801094);
  EXPECT_DOUBLE_EQ(c.gammaC, 4.5);
  // A shape below 1 uses another set of constants: 1 / 0.5 = 2 and 0.5 - 1 = -0.5. The mixing
  // weight for this shape equals 1 / (1 + exp(-0.5)).
  st.v().gamma(st.s, 0.5);
  EXPECT_DOUBLE_EQ(c.gammaFracInv, 2.0);
  EXPECT_DOUBLE_EQ(c.gammaFracM1, -0.5);
  EXPECT_DOUBLE_EQ(c.gammaMix, 0.6224593312018547);
  // With both parameters above 1, betaAlpha is 2 + 3 = 5, betaBeta is sqrt((5 - 2) / (2 * 2 * 3 -
  // 5)) = sqrt(3 / 7), and betaGamma is the smaller parameter plus 1 / betaBeta, 2 + 1.5275.
  st.v().beta(st.s, 2.0, 3.0);
  EXPECT_DOUBLE_EQ(c.betaAlpha, 5.0);
  EXPECT_DOUBLE_EQ(c.betaBeta, 0.6546536707079771);
  EXPECT_DOUBLE_EQ(c.betaGamma, 3.5275252316519468);
  // With one parameter below 1 the same fields are filled by other rules: betaBeta is now 1 / 0.5
  // = 2 and no square root. betaVmax equals ln(DBL_MAX) - ln 2. The stored constants therefore
  // belong to one parameter pair and cannot be mixed between calls.
  st.v().beta(st.s, 0.5, 2.0);
  EXPECT_DOUBLE_EQ(c.betaBeta, 2.0);
  EXPECT_DOUBLE_EQ(c.betaAlpha, 2.5);
  EXPECT_DOUBLE_EQ(c.betaGamma, 2.5);
  EXPECT_DOUBLE_EQ(c.betaK1, 0.026939655195823423);
  EXPECT_DOUBLE_EQ(c.betaK2, 0.55);
  EXPECT_DOUBLE_EQ(c.betaVmax, 709.0895657128241);
  st.v().beta(st.s, 0.5, 0.5);
  EXPECT_DOUBLE_EQ(c.betaC0, 0.5);
  EXPECT_DOUBLE_EQ(c.betaC1, 0.5);
  // A shared set-up: chi-square 5 after gamma 2.5 draws as a fresh stream would.
  Stream a(9), b(9);
  a.v().gamma(a.s, 2.5);
  b.v().gamma(b.s, 2.5);
  // Chi-square with 5 degrees of freedom is twice a gamma of shape 5 / 2, so stream a can use the
  // constants already stored for 2.5. Stream b has its stored shape overwritten and must compute
  // them again; equal draws show that reuse changes nothing.
  b.s->cache.gammaShape = -1;  // force a fresh set-up
  EXPECT_EQ(a.v().chisq(a.s, 5.0), b.v().chisq(b.s, 5.0));
  EXPECT_EQ(a.s->cache.gammaShape, 2.5);
}

// ---- scripted uniforms ----
std::deque<double> gScript;
int gCalls = 0;
// Takes the generator's place: it hands out the listed uniforms, then 0.5 for ever, and counts
// each call. A loop that runs past its list therefore shows up in gCalls and not as a read from an
// empty queue.
double scripted(void*) {
  ++gCalls;
  if (gScript.empty()) return 0.5;
  double u = gScript.front();
  gScript.pop_front();
  return u;
}

TEST(VariateTable, ScriptedUniforms) {
  FakeHost host;
  const double lambda = 0.6;
  struct Case {
    const char* name;
    std::function<double(ZvnrStream*)> call;
    std::vector<double> uniforms;
    double expected;
    int calls;
  };
  // The polar method maps 0.75 to 2 * 0.75 - 1 = 0.5. Two such values have the squared radius 0.5,
  // and this is the factor that turns each of them into a normal value.
  const double f = std::sqrt(-2.0 * std::log(0.5) / 0.5);
  // A table of {0.2, 0.3} sums to 0.5, so 0.6 falls past the end and gives 3, while a uniform
  // equal to a running sum belongs to that entry. For triangular 0, 1 - sqrt(1 - 0.36) = 0.2. The
  // approximations read exp(-0.5) as radius 1 and 0.25 as a quarter turn, whose cosine is 0, which
  // leaves the mean: 85 for Poisson, and 150.5 rounded to 151 for binomial. The sizes 300 and 301,
  // like the means 84.9 and 85, lie on either side of a change of method.
  const Case cases[] = {
      {"uniform", [](ZvnrStream* s) { return s->variates.uniform(s); }, {0.3}, 0.3, 1},
      {"triangular 0.5", [](ZvnrStream* s) { return s->variates.triangular(s, 0.5); }, {0.5}, 0.5, 1},
      {"triangular 0", [](ZvnrStream* s) { return s->variates.triangular(s, 0.0); }, {0.36}, 0.2, 1},
      {"weibull 1 2", [](ZvnrStream* s) { return s->variates.weibull(s, 1.0, 2.0); }, {0.3}, -2.0 * std::log(0.3), 1},
      {"expo", [](ZvnrStream* s) { return s->variates.expo(s); }, {0.3}, -std::log(0.3), 1},
      {"gamma 1", [](ZvnrStream* s) { return s->variates.gamma(s, 1.0); }, {0.3}, -std::log(0.3), 1},
      {"chisq 2", [](ZvnrStream* s) { return s->variates.chisq(s, 2.0); }, {0.3}, -2.0 * std::log(0.3), 1},
      {"table 0.6", [](ZvnrStream* s) { static const double p[2] = {0.2, 0.3}; return s->variates.table(s, 2, p); }, {0.6}, 3, 1},
      {"table equal", [](ZvnrStream* s) { static const double p[2] = {0.25, 0.25}; return s->variates.table(s, 2, p); }, {0.5}, 2, 1},
      {"table empty", [](ZvnrStream* s) { return s->variates.table(s, 0, nullptr); }, {0.5}, 1, 1},
      {"F 2 2", [](ZvnrStream* s) { return s->variates.fdist(s, 2.0, 2.0); }, {0.25}, 0.25 / 0.75, 1},
      {"beta 1 1", [](ZvnrStream* s) { return s->variates.beta(s, 1.0, 1.0); }, {0.3}, 0.3, 1},
      {"beta 2 1", [](ZvnrStream* s) { return s->variates.beta(s, 2.0, 1.0); }, {0.36}, 0.6, 1},
      {"beta 1 2", [](ZvnrStream* s) { return s->variates.beta(s, 1.0, 2.0); }, {0.36}, 0.4, 1},
      {"bernoulli 0", [](ZvnrStream* s) { return s->variates.bernoulli(s, 0.0); }, {0.1}, 0, 1},
      {"bernoulli 1", [](ZvnrStream* s) { return s->variates.bernoulli(s, 1.0); }, {0.9}, 1, 1},
      {"geometric 1", [](ZvnrStream* s) { return s->variates.geometric(s, 1.0); }, {}, 1, 0},
      {"geometric 0.5", [](ZvnrStream* s) { return s->variates.geometric(s, 0.5); }, {0.9, 0.8, 0.3}, 3, 3},
      {"geometric small", [](ZvnrStream* s) { return s->variates.geometric(s, 0.0005); }, {0.5}, std::ceil(std::log(0.5) / std::log1p(-0.0005)), 1},
      {"hyper 10 10 4", [](ZvnrStream* s) { return s->variates.hyper(s, 10, 10, 4); }, {0.9, 0.9, 0.9, 0.9}, 4, 4},
      {"hyper 10 0 4", [](ZvnrStream* s) { return s->variates.hyper(s, 10, 0, 4); }, {0.1, 0.1, 0.1, 0.1}, 0, 4},
      {"binomial 10 0", [](ZvnrStream* s) { return s->variates.binomial(s, 10, 0.0); }, {0.9}, 0, 1},
      {"binomial 10 1", [](ZvnrStream* s) { return s->variates.binomial(s, 10, 1.0); }, {0.9}, 10, 1},
      {"binomial 301 0.5 approx", [](ZvnrStream* s) { return s->variates.binomial(s, 301, 0.5); }, {std::exp(-0.5), 0.25}, 151, 2},
      {"binomial 300 0.5 inversion", [](ZvnrStream* s) { return s->variates.binomial(s, 300, 0.5); }, {0.5}, -1, 1},
      {"binomial 1000 0.004 inversion", [](ZvnrStream* s) { return s->variates.binomial(s, 1000, 0.004); }, {0.5}, -1, 1},
      {"poisson 0", [](ZvnrStream* s) { return s->variates.poisson(s, 0.0); }, {0.7}, 0, 1},
      {"poisson 84.9", [](ZvnrStream* s) { return s->variates.poisson(s, 84.9); }, {0.5, 0.5}, -1, 2},
      {"poisson 85", [](ZvnrStream* s) { return s->variates.poisson(s, 85.0); }, {std::exp(-0.5), 0.25}, 85, 2},
      {"poisson 3.5", [](ZvnrStream* s) { return s->variates.poisson(s, 3.5); }, {0.5}, -1, 1},
      {"poisson 5", [](ZvnrStream* s) { return s->variates.poisson(s, 5.0); }, {0.5}, -1, 1},
      {"poisson 0.6", [lambda](ZvnrStream* s) { return s->variates.poisson(s, lambda); }, {0.5}, 0, 1},
      {"negbin p 1", [](ZvnrStream* s) { return s->variates.negbin(s, 1.0, 3.0); }, {}, 0, 0},
      {"cauchy", [](ZvnrStream* s) { return s->variates.cauchy(s); }, {0.75, 0.25}, -1.0, 2},
      {"cauchy rejects", [](ZvnrStream* s) { return s->variates.cauchy(s); }, {0.99, 0.99, 0.75, 0.25}, -1.0, 4},
      {"normal", [](ZvnrStream* s) { return s->variates.normal(s); }, {0.75, 0.75}, 0.5 * f, 2},
      {"normal rejects", [](ZvnrStream* s) { return s->variates.normal(s); }, {0.99, 0.99, 0.75, 0.75}, 0.5 * f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st(1);
    st.s->draw = scripted;
    gScript.assign(c.uniforms.begin(), c.uniforms.end());
    gCalls = 0;
    double x = c.call(st.s);
    // Rows whose expected value is -1 are checked for the number of draws and the status, not for
    // the value.
    if (c.expected >= -0.5) {
      EXPECT_DOUBLE_EQ(x, c.expected);
    }
    EXPECT_EQ(gCalls, c.calls);
    EXPECT_EQ(st.s->status, 0u);
  }
}

TEST(VariateTable, ScriptedPairsAndShares) {
  FakeHost host;
  Stream st(1);
  st.s->draw = scripted;
  // The second value of the pair waits; lognormal takes it without drawing.
  gScript = {0.75, 0.75};
  gCalls = 0;
  double first = st.v().normal(st.s);
  // Both members of this pair are equal, as the two uniforms are, so the waiting one must give
  // exp(first), and the count of 2 shows that no draw was made for it.
  double lognormal = st.v().lognormal(st.s);
  EXPECT_EQ(gCalls, 2);
  EXPECT_DOUBLE_EQ(lognormal, std::exp(first));
  // t with a waiting normal: its first uniform goes to the gamma (shape 1/2 here).
  gScript = {0.75, 0.75};
  double z = st.v().normal(st.s);
  (void)z;
  gCalls = 0;
  gScript = {0.3, 0.2, 0.9};
  double t = st.v().tdist(st.s, 1.0);
  EXPECT_EQ(gCalls, 3);
  EXPECT_TRUE(std::isfinite(t));
  // Binomial (20, 0.7) mirrors (20, 0.3) on the same uniform.
  for (double u : {0.05, 0.3, 0.5, 0.77, 0.999}) {
    // The script is set again before each call, so both see the same uniform. For p above 1/2 the
    // result is n minus a draw with 1 - p, here 20 minus the value for 0.3.
    gScript = {u};
    double high = st.v().binomial(st.s, 20, 0.7);
    gScript = {u};
    double low = st.v().binomial(st.s, 20, 0.3);
    EXPECT_EQ(high, 20 - low) << u;
  }
  // Erlang 3 rejects in pairs of uniforms, not as three exponentials.
  for (int trial = 0; trial < 20; ++trial) {
    gScript.clear();
    // Steps of 0.618 modulo 1 spread the values over the interval, and trial * 40 moves each trial
    // to a new stretch, so the trials do not repeat each other. Three exponentials would use three
    // uniforms, an odd count.
    for (int k = 0; k < 40; ++k) gScript.push_back(std::fmod(0.123 + 0.618 * (k + trial * 40), 1.0));
    gCalls = 0;
    st.v().erlang(st.s, 3);
    EXPECT_EQ(gCalls % 2, 0);
  }
}

// On 0.5 the polar method sees the point (0, 0), whose squared radius of 0 allows neither the
// division nor the logarithm, so it rejects every time. The 0.0 of the next function is what the
// open conversions return when they give up after 99 draws.
double always(void*) { return 0.5; }
double exhausted(void*) { return 0.0; }

TEST(VariateTable, DegenerateGeneratorsEndWithAStatus) {
  FakeHost host;
  struct Case {
    const char* name;
    double (*draw)(void*);
    std::function<double(ZvnrStream*)> call;
  };
  const Case cases[] = {
      {"normal on 1/2", always, [](ZvnrStream* s) { return s->variates.normal(s); }},
      {"cauchy on 1/2", always, [](ZvnrStream* s) { return s->variates.cauchy(s); }},
      {"expo on 0", exhausted, [](ZvnrStream* s) { return s->variates.expo(s); }},
      {"uniform on 0", exhausted, [](ZvnrStream* s) { return s->variates.uniform(s); }},
      {"gamma on 0", exhausted, [](ZvnrStream* s) { return s->variates.gamma(s, 0.3); }},
      {"poisson on 0", exhausted, [](ZvnrStream* s) { return s->variates.poisson(s, 100.0); }},
      {"binomial on 0", exhausted, [](ZvnrStream* s) { return s->variates.binomial(s, 1000, 0.5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.messages.clear();
    Stream st(1);
    st.s->draw = c.draw;
    EXPECT_TRUE(isStandardMissing(c.call(st.s)));
    EXPECT_EQ(st.s->status, kZvnrDegenerate);
    // Reported once per stream as an error, however many draws give up.
    EXPECT_TRUE(isStandardMissing(c.call(st.s)));
    const auto reported = host.with(kZvnrDegenerate);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].level, 4);
  }
  // The give-up is the status even when opening left another one.
  {
    host.messages.clear();
    Stream st(1);
    st.s->status = kZvnrSeedIgnored;  // as opening a family without seeds leaves it
    st.s->draw = exhausted;
    EXPECT_TRUE(isStandardMissing(st.v().normal(st.s)));
    EXPECT_EQ(st.s->status, kZvnrDegenerate);
  }
  // An array entry whose draws give up says so in its status; one whose draws
  // all succeed returns 0.
  {
    host.messages.clear();
    Stream st(1);
    double out[4] = {};
    st.s->output = out;
    // Four values use up two whole pairs and leave no normal waiting. With an odd count the next
    // array would start with a finite value made by the old generator and only then give up.
    st.s->count = 4;
    EXPECT_EQ(st.v().normalv(st.s), 0);
    for (double x : out) EXPECT_TRUE(std::isfinite(x));
    st.s->draw = exhausted;
    EXPECT_EQ(st.v().normalv(st.s), kZvnrArrayGaveUp);
    for (double x : out) EXPECT_TRUE(isStandardMissing(x));
    EXPECT_EQ(host.with(kZvnrDegenerate).size(), 1u);
  }
  // A subtract-key stream with key 0 and value 0 gives up instead of looping.
  Stream sk(1, "SUBKEY64");
  // With value and key both 0 the generator produces nothing but zeros, which the open conversion
  // rejects until its limit, so the draw comes back as 0.0 and the normal in turn gives up.
  std::memset(sk.s->stateBuffer, 0, 16);
  EXPECT_EQ(sk.s->draw(sk.s->state), 0.0);
  EXPECT_TRUE(isStandardMissing(sk.v().normal(sk.s)));
  EXPECT_EQ(sk.s->status, kZvnrDegenerate);
}

// A rejection loop has a cap on its attempts (no sound generator comes near
// it: every acceptance probability of these algorithms is well above 0.1, so
// reaching it by chance has probability below 0.9^10000).  A generator stuck
// on one value may reject forever; the draw then ends at the cap with the
// missing value, the stream's status and one note, never with a value taken
// from a loop that did not accept.  Each gamma, beta, chi-square, t and F
// entry is driven by constant uniforms across (0, 1): a result is either a
// value accepted early or the missing value after the cap's attempts.
double gConstant = 0.5;
int64_t gConstantCalls = 0;
// Returns the same uniform on every call, so a loop that rejects gets no new input to change its
// mind, and counts the calls to show how long it went on.
double constant(void*) {
  ++gConstantCalls;
  return gConstant;
}

TEST(VariateTable, ARejectionLoopThatNeverAcceptsEndsMissingAtItsCap) {
  FakeHost host;
  constexpr int64_t kCap = 10000;
  struct Case {
    const char* name;
    std::function<double(ZvnrStream*)> call;
  };
  const Case cases[] = {
      {"gamma 3 (log-logistic)", [](ZvnrStream* s) { return s->variates.gamma(s, 3.0); }},
      {"gamma 0.3 (fractional part)", [](ZvnrStream* s) { return s->variates.gamma(s, 0.3); }},
      {"chi-square 7", [](ZvnrStream* s) { return s->variates.chisq(s, 7.0); }},
      {"t 5", [](ZvnrStream* s) { return s->variates.tdist(s, 5.0); }},
      {"beta 0.5 0.7 (switching)", [](ZvnrStream* s) { return s->variates.beta(s, 0.5, 0.7); }},
      {"beta 3 4", [](ZvnrStream* s) { return s->variates.beta(s, 3.0, 4.0); }},
      {"beta 0.4 5", [](ZvnrStream* s) { return s->variates.beta(s, 0.4, 5.0); }},
      {"F 3 8", [](ZvnrStream* s) { return s->variates.fdist(s, 3.0, 8.0); }},
  };
  int capped_total = 0, noted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int capped = 0;
    for (int k = 1; k < 1000; ++k) {
      gConstant = k / 1000.0;
      host.messages.clear();
      // Built anew for each constant, because the status and the single report stay with a stream
      // once it has given up.
      Stream st(1);
      st.s->draw = constant;
      gConstantCalls = 0;
      const double x = c.call(st.s);
      if (isStandardMissing(x)) {
        ++capped;
        // The cap is on attempts, but each attempt uses at least one uniform, so a capped draw has
        // made at least this many calls.
        EXPECT_GE(gConstantCalls, kCap) << "u = " << gConstant;
        EXPECT_EQ(st.s->status, kZvnrDegenerate) << "u = " << gConstant;
        // one note per stream (the run's limit on error messages may have
        // silenced it after the first hundred)
        const size_t notes = host.with(kZvnrDegenerate).size();
        EXPECT_LE(notes, 1u) << "u = " << gConstant;
        noted += static_cast<int>(notes);
      } else {
        // accepted: within the first few attempts, and a value of the support
        EXPECT_LT(gConstantCalls, 100) << "u = " << gConstant;
        EXPECT_TRUE(std::isfinite(x)) << "u = " << gConstant;
        EXPECT_EQ(st.s->status == kZvnrDegenerate, false) << "u = " << gConstant;
      }
    }
    EXPECT_GT(capped, 0);
    capped_total += capped;
  }
  // the cap is reached on some constants, or the test would show nothing
  EXPECT_GT(capped_total, 0);
  EXPECT_GT(noted, 0);
}

// ---- goodness of fit at a fixed seed ----
double ksContinuous(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double f = cdf(x[i]);
    // The sample's step function jumps at each point, so the gap to the true curve is measured on
    // both sides: at the first of 4 points, against 0 and against 0.25.
    d = std::max({d, std::fabs(f - i / n), std::fabs((i + 1) / n - f)});
  }
  return d * std::sqrt(n);
}

// For whole-number samples, where ties would make the comparison on both sides of each step
// overstate the gap. It compares once per integer, after all samples of that value are counted,
// and needs at least one sample, since it starts from the smallest one found.
double ksDiscrete(const std::vector<double>& x, const std::function<double(double)>& cdf) {
  std::map<double, int> counts;
  for (double v : x) ++counts[v];
  const double n = static_cast<double>(x.size());
  double cum = 0, d = 0;
  double lo = counts.begin()->first, hi = counts.rbegin()->first;
  // Integers with no sample are visited too, because the expected curve can still rise there. The
  // lookup is by exact double, which works since both the keys and k are whole numbers.
  for (double k = lo; k <= hi; k += 1.0) {
    auto it = counts.find(k);
    if (it != counts.end()) cum += it->second;
    d = std::max(d, std::fabs(cum / n - cdf(k)));
  }
  return d * std::sqrt(n);
}

TEST(VariateTable, GoodnessOfFit) {
  FakeHost host;
  namespace bm = boost::math;
  const int n = 20000;
  // 2 * exp(-2 * 1.95^2) is about 0.001, the chance that a correct generator exceeds this. With
  // 20000 samples it allows a largest gap of 1.95 / sqrt(20000), about 0.0138. For discrete
  // distributions the chance is smaller still.
  const double kCritical = 1.95;  // Kolmogorov distribution, upper 0.1 %
  struct Case {
    const char* name;
    std::function<double(ZvnrStream*)> draw;
    std::function<double(double)> cdf;
    bool discrete;
  };
  // The library's own distribution functions where it has them.
  auto gammacdf = [](double a) {
    return [a](double x) {
      double lower = 0, upper = 0, density = 0;
      prbincgamma(x, a, &lower, &upper, &density);
      return lower;
    };
  };
  auto betacdf = [](double a, double b) {
    return [a, b](double x) {
      double value = 0, density = 0;
      prbincbeta(x, a, b, &value, &density);
      return value;
    };
  };
  // Parameters are ordered differently on the two sides: hyper takes population 50, marked 20 and
  // sample 10, while Boost wants marked, sample, population. The geometric draw counts trials up
  // to the first success and starts at 1, where Boost counts failures from 0, hence k - 1.
  // Chi-square 5 is halved and compared with a gamma of shape 2.5.
  const Case cases[] = {
      {"uniform", [](ZvnrStream* s) { return s->variates.uniform(s); }, [](double x) { return x; }, false},
      {"normal", [](ZvnrStream* s) { return s->variates.normal(s); }, [](double x) { return prbnormcdf(x); }, false},
      {"lognormal", [](ZvnrStream* s) { return s->variates.lognormal(s); }, [](double x) { return bm::cdf(bm::lognormal(), x); }, false},
      {"expo", [](ZvnrStream* s) { return s->variates.expo(s); }, [](double x) { return bm::cdf(bm::exponential(), x); }, false},
      {"cauchy", [](ZvnrStream* s) { return s->variates.cauchy(s); }, [](double x) { return bm::cdf(bm::cauchy(), x); }, false},
      {"triangular 0.3", [](ZvnrStream* s) { return s->variates.triangular(s, 0.3); }, [](double x) { return bm::cdf(bm::triangular(0, 0.3, 1), x); }, false},
      {"weibull", [](ZvnrStream* s) { return s->variates.weibull(s, 1.5, 2.0); }, [](double x) { return bm::cdf(bm::weibull(1.5, 2.0), x); }, false},
      {"gamma 2.5", [](ZvnrStream* s) { return s->variates.gamma(s, 2.5); }, gammacdf(2.5), false},
      {"gamma 0.3", [](ZvnrStream* s) { return s->variates.gamma(s, 0.3); }, gammacdf(0.3), false},
      {"gamma 1", [](ZvnrStream* s) { return s->variates.gamma(s, 1.0); }, [](double x) { return bm::cdf(bm::gamma_distribution<>(1.0), x); }, false},
      {"erlang 4", [](ZvnrStream* s) { return s->variates.erlang(s, 4); }, [](double x) { return bm::cdf(bm::gamma_distribution<>(4.0), x); }, false},
      {"chisq 5", [](ZvnrStream* s) { return s->variates.chisq(s, 5.0); }, [gammacdf](double x) { return gammacdf(2.5)(x / 2); }, false},
      {"t 3", [](ZvnrStream* s) { return s->variates.tdist(s, 3.0); }, [](double x) { return bm::cdf(bm::students_t(3.0), x); }, false},
      {"beta 2 3", [](ZvnrStream* s) { return s->variates.beta(s, 2.0, 3.0); }, betacdf(2.0, 3.0), false},
      {"beta 0.5 0.5", [](ZvnrStream* s) { return s->variates.beta(s, 0.5, 0.5); }, betacdf(0.5, 0.5), false},
      {"beta 0.5 2", [](ZvnrStream* s) { return s->variates.beta(s, 0.5, 2.0); }, [](double x) { return bm::cdf(bm::beta_distribution<>(0.5, 2.0), x); }, false},
      {"beta 3 0.4", [](ZvnrStream* s) { return s->variates.beta(s, 3.0, 0.4); }, [](double x) { return bm::cdf(bm::beta_distribution<>(3.0, 0.4), x); }, false},
      {"F 4 6", [](ZvnrStream* s) { return s->variates.fdist(s, 4.0, 6.0); }, [](double x) { return bm::cdf(bm::fisher_f(4.0, 6.0), x); }, false},
      {"bernoulli", [](ZvnrStream* s) { return s->variates.bernoulli(s, 0.3); }, [](double k) { return bm::cdf(bm::bernoulli(0.3), k); }, true},
      {"binomial 20 0.3", [](ZvnrStream* s) { return s->variates.binomial(s, 20, 0.3); }, [](double k) { return bm::cdf(bm::binomial(20, 0.3), k); }, true},
      {"binomial 40 0.8", [](ZvnrStream* s) { return s->variates.binomial(s, 40, 0.8); }, [](double k) { return bm::cdf(bm::binomial(40, 0.8), k); }, true},
      {"poisson 3.5", [](ZvnrStream* s) { return s->variates.poisson(s, 3.5); }, [](double k) { return bm::cdf(bm::poisson(3.5), k); }, true},
      {"poisson 5", [](ZvnrStream* s) { return s->variates.poisson(s, 5.0); }, [](double k) { return bm::cdf(bm::poisson(5.0), k); }, true},
      {"poisson 30.4", [](ZvnrStream* s) { return s->variates.poisson(s, 30.4); }, [](double k) { return bm::cdf(bm::poisson(30.4), k); }, true},
      {"geometric 0.2", [](ZvnrStream* s) { return s->variates.geometric(s, 0.2); }, [](double k) { return bm::cdf(bm::geometric(0.2), k - 1); }, true},
      {"negbin 0.4 3", [](ZvnrStream* s) { return s->variates.negbin(s, 0.4, 3.0); }, [](double k) { return bm::cdf(bm::negative_binomial(3.0, 0.4), k); }, true},
      {"hyper 50 20 10", [](ZvnrStream* s) { return s->variates.hyper(s, 50, 20, 10); }, [](double k) { return bm::cdf(bm::hypergeometric(20, 10, 50), static_cast<unsigned>(k)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed seed makes the outcome repeatable, so a statistic that moves over the bound points
    // to a change in the code and not to chance.
    Stream st(20240611);
    std::vector<double> x(n);
    for (double& v : x) v = c.draw(st.s);
    double statistic = c.discrete ? ksDiscrete(x, c.cdf) : ksContinuous(x, c.cdf);
    EXPECT_LT(statistic, kCritical);
  }
  // The normal approximations: mean and variance.
  struct Moments {
    const char* name;
    std::function<double(ZvnrStream*)> draw;
    double mean, variance;
  };
  // Both lie past the change to the normal approximation. The binomial has mean 1000 * 0.4 = 400
  // and variance 400 * 0.6 = 240; a Poisson has both equal to its parameter.
  const Moments approximations[] = {
      {"binomial 1000 0.4", [](ZvnrStream* s) { return s->variates.binomial(s, 1000, 0.4); }, 400, 240},
      {"poisson 200", [](ZvnrStream* s) { return s->variates.poisson(s, 200.0); }, 200, 200},
  };
  for (const Moments& m : approximations) {
    SCOPED_TRACE(m.name);
    Stream st(99);
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
      double v = m.draw(st.s);
      sum += v;
      sq += v * v;
    }
    double mean = sum / n, variance = sq / n - mean * mean;
    // The margin is four standard errors of the mean: 4 * sqrt(240 / 20000) is about 0.44 for the
    // binomial, and the Poisson gets 0.4. The variance ratio has a standard error of about sqrt(2
    // / 20000) = 0.01, so 0.05 is five of them.
    EXPECT_NEAR(mean, m.mean, 4 * std::sqrt(m.variance / n));
    EXPECT_NEAR(variance / m.variance, 1.0, 0.05);
  }
}

}  // namespace
}  // namespace omb
