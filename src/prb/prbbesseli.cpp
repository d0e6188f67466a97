// The modified Bessel function of the first kind I_nu(x), nu >= 0, x >= 0:
// power series, uniform asymptotic expansion, backward recurrence
// started by either, and the large-argument expansion; the result
// as the value, e^-x I_nu(x) or ln I_nu(x).
#include <cmath>

#include "prb/prb.h"
#include "prb/prb_internal.h"

namespace omb {
namespace {

using namespace prbdetail;

constexpr double kStop = 1.110223024625157e-17;

// ln I_mu(x) by the power series; sets the error flag at its 100th term.
double seriesLog(PrbBesselI* b, double mu) {
  double l0;
  if (mu < 15.0)
    l0 = mu * std::log(b->half_x) - prblgamma(mu + 1.0);
  else
    l0 = (std::log(b->half_x / (mu + 1.0)) + 1.0) * (mu + 0.5) - kLnSqrt2Pi - 0.5 * (std::log(b->half_x) - 1.0) -
         prbstirling(mu + 1.0);
  double sum = 0.0;
  if (std::fabs(l0) * kStop < 1.0) {
    double term = 1.0;
    for (int k = 1; k <= 100; ++k) {
      term *= b->quarter_x_squared / (k * (mu + k));
      sum += term;
      if (std::fabs(term) <= (sum + std::fabs(l0)) * kStop) break;
      if (k == 100) b->error = 1;
    }
  }
  return l0 + prblog1p(sum);
}

// ln I_mu(x) by the uniform asymptotic expansion with the 11 tabulated
// polynomials.
double uniformLog(PrbBesselI* b, double mu) {
  const double z = b->x / mu;
  const double w = std::sqrt(1.0 + z * z);
  const double t = 1.0 / w;
  const double t2 = t * t;
  const double lead = mu * (w + std::log(z / (1.0 + w))) - 0.5 * std::log(2.0 * 3.141592653589793 * mu * w);
  double sum = 0.0, power = 1.0;
  int offset = 0;
  for (int k = 1; k <= 11; ++k) {
    power *= t / mu;
    double poly = 0.0;
    for (int i = k; i >= 0; --i) poly = poly * t2 + kPrbUniform[offset + i];
    offset += k + 1;
    const double term = power * poly;
    sum += term;
    if (std::fabs(term) <= (std::fabs(sum) + std::fabs(lead)) * kStop) break;
  }
  return lead + std::log(1.0 + sum);
}

// ln I at order fraction + n from the logs at orders fraction + m + 1 and
// fraction + m by I_(j-1) = (2j/x) I_j + I_(j+1), rescaled by powers of two.
double recurrenceLog(PrbBesselI* b, double log_upper, double log_lower, int32_t m, int32_t n) {
  double scale, upper, lower;
  if (log_upper > log_lower) {
    scale = log_upper;
    upper = 1.0;
    lower = prbexp(log_lower - log_upper);
  } else {
    scale = log_lower;
    lower = 1.0;
    upper = prbexp(log_upper - log_lower);
  }
  double factor = 2.0 * (b->fraction + m) / b->x;
  for (int32_t j = m; j >= n + 1; --j) {
    const double next = factor * lower + upper;
    upper = lower;
    lower = next;
    factor -= b->two_over_x;
    if (lower > kHuge) {
      int e;
      lower = std::frexp(lower, &e);
      upper = std::ldexp(upper, -e);
      scale += e * kLn2;
    }
  }
  return scale + std::log(lower);
}

}  // namespace

int32_t prbbesseli(PrbBesselI* b) {
  b->error = 0;
  b->scaled_log = 0;
  if (anynan(b->nu, b->x) || b->nu < 0.0 || b->x < 0.0) {
    b->result = -kDblMax;
    b->error = 1;
    return 1;
  }
  const double x = b->x, nu = b->nu;
  b->half_x = x / 2.0;
  b->quarter_x_squared = b->half_x * b->half_x;
  b->integer_part = static_cast<int32_t>(nu);
  b->fraction = nu - b->integer_part;
  b->two_over_x = 2.0 / x;

  double log_i;
  if (x == 0.0) {
    log_i = nu == 0.0 ? 0.0 : -kHuge;
  } else if (x < 2.0 || b->quarter_x_squared < nu + 1.0) {
    b->working_order = nu;
    log_i = seriesLog(b, nu);
  } else if ((x < 17.0 || nu >= 1.348 * std::sqrt(x)) && nu <= 35.0) {
    if (x <= 12.0) {
      const int32_t ns = static_cast<int32_t>(std::ceil(b->quarter_x_squared + 1.0));
      b->start_order = ns;
      b->log_upper_start = seriesLog(b, b->fraction + ns + 1);
      b->log_lower_start = seriesLog(b, b->fraction + ns);
    } else {
      b->start_order = 35;
      b->log_upper_start = uniformLog(b, b->fraction + 36);
      b->log_lower_start = uniformLog(b, b->fraction + 35);
    }
    log_i = recurrenceLog(b, b->log_upper_start, b->log_lower_start, b->start_order, b->integer_part);
  } else if (x < 17.0 || nu >= 1.348 * std::sqrt(x)) {
    b->working_order = nu;
    log_i = uniformLog(b, nu);
  } else {
    // large-argument expansion of ln(e^-x I_nu(x))
    const double m = 4.0 * nu * nu;
    double a = 1.0, sum = 1.0;
    for (int k = 1; k <= 50; ++k) {
      a = a * (-(m - (2.0 * k - 1.0) * (2.0 * k - 1.0)) / (8.0 * x)) / k;
      sum += a;
      if (std::fabs(a) <= 1e-12 * std::fabs(sum)) break;
      if (k == 50) b->error = 1;
    }
    log_i = std::log(sum) - kLnSqrt2Pi - 0.5 * std::log(x);
    b->scaled_log = 1;
  }

  // --- output mode ---
  const double unscaled = b->scaled_log ? log_i + x : log_i;
  double exponent;
  if (b->output_mode == 2) {
    b->result = unscaled;
    return b->error;
  }
  if (b->output_mode == 1)
    exponent = b->scaled_log ? log_i : unscaled - x;
  else
    exponent = unscaled;
  if (exponent >= kExpOverflow) {
    b->result = exponent;  // the logarithm, since the value overflows
    b->error = 1;
  } else {
    b->result = prbexp(exponent);
  }
  return b->error;
}

}  // namespace omb
