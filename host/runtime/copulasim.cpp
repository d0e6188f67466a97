// The copula-simulation service (zvsorv): one simulator per simulation job.
// It turns d independent uniforms into d uniforms joined by an Archimedean
// copula through its frailty (the Marshall-Olkin construction): with
// E_i = -ln u_i and a frailty V whose Laplace transform is the copula's
// generator psi, U_i = psi(E_i / V).
//
//   CLAYTON  psi(t) = (1 + t)^(-1/theta), V ~ Gamma(1/theta), theta > 0
//   GUMBEL   psi(t) = exp(-t^(1/theta)), V positive stable of index 1/theta,
//            theta >= 1 (made from one uniform and one unit exponential that
//            the simulator pulls from the job)
//   FRANK    psi(t) = -ln(1 - (1 - e^-theta) e^-t) / theta, V logarithmic
//            with parameter 1 - e^-theta, theta > 0; for two components
//            and theta < 0 the second uniform is instead the conditional
//            quantile of the first (the construction needs theta > 0);
//            theta = 0 is the independence copula: the uniforms as drawn
//
// The gamma and logarithmic frailties come from the simulator's own
// generator (SplitMix64, restarted whenever the block's seed changes and
// carried on otherwise), so a simulation depends only on the block's seed,
// the observations simulated since it was set, and the job's uniforms.
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "services.h"
#include "zvcopula.h"
#include "zvhost.h"

namespace ombhost {
namespace {

using omb::ZvCopulaRequest;
using omb::ZvCopulaSim;

constexpr double kPi = 3.141592653589793;
// The least theta whose reciprocal is a finite double (1 / DBL_MAX).
constexpr double kLeastInvertible = 1.0 / std::numeric_limits<double>::max();

struct CopulaSim {
  ZvCopulaSim pub{};
  std::vector<double> inputs;
};

uint64_t nextword(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A uniform strictly inside (0, 1).
double uniform(uint64_t* state) { return (static_cast<double>(nextword(state) >> 11) + 0.5) * 0x1.0p-53; }

double normal(uint64_t* state) {
  const double u1 = uniform(state), u2 = uniform(state);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Gamma(shape, 1) by squeeze and rejection; a shape below 1 is boosted by
// one and scaled back by u^(1/shape).
double gamma(uint64_t* state, double shape) {
  if (shape < 1.0) return gamma(state, shape + 1.0) * std::pow(uniform(state), 1.0 / shape);
  const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = normal(state);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    const double y = c * x;
    v = v * v * v;
    const double u = uniform(state);
    if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
    // 1 - v + ln v with v = (1 + y)^3, written so that nothing of size y
    // cancels: at a large shape y is of order shape^(-1/2) and d times the
    // plain difference would be rounding noise.
    const double gap = 3.0 * (std::log1p(y) - y) - y * y * (3.0 + y);
    if (std::log(u) < 0.5 * x * x + d * gap) return d * v;
  }
}

// Logarithmic distribution P(k) = -p^k / (k ln(1 - p)), with ln(1 - p) = h.
double logseries(uint64_t* state, double p, double h) {
  const double u = uniform(state);
  if (u > p) return 1.0;
  const double q = -std::expm1(h * uniform(state));
  if (u < q * q) return std::floor(1.0 + std::log(u) / std::log(q));
  return u > q ? 1.0 : 2.0;
}

// One value pulled from the job through a request record of our own.
bool pull(ZvCopulaSim* sim, ZvCopulaRequest* request, double* out, int64_t count) {
  request->count = count;
  request->output = out;
  if (sim->pull == nullptr) return false;
  sim->pull(request, nullptr, nullptr, sim->context);
  return true;
}

int32_t simulate(ZvCopulaSim* pub, void* params) {
  auto* sim = reinterpret_cast<CopulaSim*>(pub);
  auto* block = reinterpret_cast<omb::SimCopula*>(static_cast<char*>(params) - 8);
  const int32_t d = block->dimension;
  const double theta = block->theta;
  if (d < 1 || block->vector == nullptr) return 1;
  if (pub->seeded == 0 || pub->lastseed != block->seed) {
    pub->state = 0x5eed0000ull ^ (static_cast<uint64_t>(static_cast<uint32_t>(block->seed)) << 17);
    pub->lastseed = block->seed;
    pub->seeded = 1;
  }
  // The buffer grows once, at the first simulation of the dimension.
  if (sim->inputs.size() < static_cast<size_t>(d)) {
    try {
      sim->inputs.resize(static_cast<size_t>(d));
    } catch (...) {
      return 1;
    }
  }
  ZvCopulaRequest first{}, second{}, third{};
  double* u = sim->inputs.data();

  // ---- the frailty V and the job's uniforms
  double v = 1.0;
  switch (block->kind) {
    case omb::kCopulaClayton:
      if (!(theta > 0.0)) return 1;
      if (!pull(pub, &first, u, d)) return 1;
      if (theta < kLeastInvertible) {
        // A theta so small that the frailty's shape 1/theta overflows (the
        // division alone would raise the overflow the run traps) is the
        // independence copula to every digit a double holds.
        for (int32_t i = 0; i < d; ++i) block->vector[i] = u[i];
        return 0;
      }
      v = gamma(&pub->state, 1.0 / theta);
      break;
    case omb::kCopulaGumbel: {
      if (!(theta >= 1.0)) return 1;
      double w = 0.0, e = 0.0;
      if (!pull(pub, &first, &w, 1) || !pull(pub, &second, &e, 1) || !pull(pub, &third, u, d)) return 1;
      // Kanter's form of the positive stable law with transform exp(-s^a).
      const double a = 1.0 / theta, angle = kPi * w;
      if (a < 1.0 && e > 0.0 && w > 0.0 && w < 1.0)
        v = std::sin(a * angle) / std::pow(std::sin(angle), 1.0 / a) *
            std::pow(std::sin((1.0 - a) * angle) / e, (1.0 - a) / a);
      break;
    }
    case omb::kCopulaFrank:
      if (!std::isfinite(theta)) return 1;
      if (!pull(pub, &first, u, d)) return 1;
      if (theta == 0.0) {
        for (int32_t i = 0; i < d; ++i) block->vector[i] = u[i];
        return 0;
      }
      if (theta < 0.0) {
        if (d != 2) return 1;
        // The conditional quantile of the second given the first.
        const double a = std::exp(-theta * u[0]);
        block->vector[0] = u[0];
        block->vector[1] = -std::log1p(u[1] * std::expm1(-theta) / (u[1] + (1.0 - u[1]) * a)) / theta;
        return 0;
      }
      v = logseries(&pub->state, -std::expm1(-theta), -theta);
      break;
    default: return 1;
  }
  if (!(v > 0.0) || !std::isfinite(v)) return 1;

  // ---- U_i = psi(E_i / V)
  for (int32_t i = 0; i < d; ++i) {
    if (!(u[i] > 0.0 && u[i] < 1.0)) return 1;
    const double t = -std::log(u[i]) / v;
    double out;
    switch (block->kind) {
      // (1 + t)^(-1/theta) as exp(-log1p(t)/theta): near independence t is
      // of order theta, and 1 + t would round away the whole draw.
      case omb::kCopulaClayton: out = std::exp(-std::log1p(t) / theta); break;
      case omb::kCopulaGumbel: out = std::exp(-std::pow(t, 1.0 / theta)); break;
      default: out = -std::log1p(std::expm1(-theta) * std::exp(-t)) / theta; break;
    }
    block->vector[i] = out;
  }
  return 0;
}

int64_t release(ZvCopulaSim* pub) {
  delete reinterpret_cast<CopulaSim*>(pub);
  return 0;
}

// Method 16: create(service, job, messages) -> a simulator, null when
// memory cannot be had.
ZvCopulaSim* create(omb::ZvCopulaService*, void* job, omb::ZvMessages*) {
  auto* sim = new (std::nothrow) CopulaSim;
  if (sim == nullptr) return nullptr;
  sim->pub.release = release;
  sim->pub.context = job;
  sim->pub.simulate = simulate;
  return &sim->pub;
}

}  // namespace

void buildcopulaservice(omb::ZvSibling* handle) { reinterpret_cast<omb::ZvCopulaService*>(handle)->create = create; }

}  // namespace ombhost
