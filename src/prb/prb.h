// Probability distributions and special functions.
//
// Distribution functions and quantiles (normal and normal mixtures, Student's
// t central and noncentral, chi-square central and noncentral, F, gamma and
// beta with their log-space engines), log-gamma, incomplete gamma and beta,
// digamma, expm1, log1p, the normal Mills ratio, the modified Bessel function
// of the first kind, a one-dimensional integrator, a bracketing quantile root
// finder, and the library's own exponential and power.
//
// Every function here is pure: no state outside the caller's records, no
// allocation, no messages; all may run concurrently on separate records.
// Status-returning functions give 0 on success.  Where a function has no
// result to give it stores the standard missing value, never a plain NaN.  A
// missing or NaN argument never produces a finite number: each function gives
// its missing result or its failure status for it.
#pragma once

#include <cstdint>

#include "omb_hostcall.h"
#include "prb/prbexp.h"

namespace omb {

// ---------------------------------------------------------------------------
// Exponential and power (prbexp.cpp)
// ---------------------------------------------------------------------------

// e^x: prbexp (prb/prbexp.h).

// x^y.  x = 0 gives 1 for y = 0 and 0 otherwise (NaN y included).  A whole y
// of 32-bit range is computed by repeated squaring.  A negative x with any
// other y reports kFpNegativePower and returns DBL_MAX; |y| beyond 2147483647
// overflowing reports kFpOverflow and returns DBL_MAX.  Otherwise the power
// is computed to within one unit in the last place, overflow giving the
// standard missing value and underflow 0.  A NaN argument (x != 0) gives the
// standard missing value.
OMB_HOSTCALL double prbpow(double x, double y);

// ---------------------------------------------------------------------------
// Normal family (prbnormal.cpp)
// ---------------------------------------------------------------------------

OMB_HOSTCALL double prberf(double x);
OMB_HOSTCALL double prberfc(double x);
OMB_HOSTCALL double prbnormcdf(double x);
// log Phi(x), log(1 - Phi(x)), log phi(x).  1 when the Mills ratio fails
// (|x| >= 5), only the log density stored; 1 and all three missing for a NaN x.
int32_t prbnormlogs(double x, double* log_cdf, double* log_sf, double* log_pdf);
// Phi^-1(p); p = 0 gives -37.64030867301702, p = 1 gives 7.941345326170997,
// -37.51776241585513 when the deep-tail Newton iteration fails.
OMB_HOSTCALL double prbnorminv(double p);
// CDF of the inverse Gaussian distribution with mean 1 and shape lambda.
OMB_HOSTCALL double prbinvgausscdf(double x, double lambda);
// Phi(a) - Phi(b) without cancellation; h = a - b is used near a = b.
double prbnormdiff(double a, double b, double h);

// ---------------------------------------------------------------------------
// Digamma, expm1, log1p, Mills ratio (prbspecial.cpp)
// ---------------------------------------------------------------------------

OMB_HOSTCALL int32_t prbdigamma(double x, double* result);
int32_t prbdigammadiff(double x, double y, double* result);
OMB_HOSTCALL double prbexpm1(double x);
OMB_HOSTCALL double prblog1p(double x);
// (1 - Phi(x)) / phi(x); 1 when the continued fraction needs 100 terms or more.
int32_t prbmills(double x, double* result);

// ---------------------------------------------------------------------------
// Digamma on the real line, trigamma, polygamma (prbpolygamma.cpp)
// ---------------------------------------------------------------------------

// psi(x), psi'(x) and psi^(n)(x) for n = 2 to 5 at every x but 0 and the
// negative integers (status 1 there, the result untouched); a value beyond
// the range of doubles overflows where it is (x near a pole).
OMB_HOSTCALL int32_t prbdigammareal(double x, double* result);
OMB_HOSTCALL int32_t prbtrigamma(double x, double* result);
OMB_HOSTCALL int32_t prbpolygamma(int32_t n, double x, double* result);

// ---------------------------------------------------------------------------
// Log-gamma family (prblgamma.cpp)
// ---------------------------------------------------------------------------

OMB_HOSTCALL double prblgamma(double x);           // -99.0 for x <= 2.225073858507202e-308
OMB_HOSTCALL double prbstirling(double x);         // ln Gamma(x) - Stirling's formula, x >= 10
double prblbeta(double a, double b);  // +99.0 for a <= 0 or b <= 0
int32_t prblmvgamma(double x, int32_t p, double* result);

// ---------------------------------------------------------------------------
// Incomplete gamma and beta (prbincgamma.cpp, prbincbeta.cpp)
// ---------------------------------------------------------------------------

// P(a, x), Q(a, x) and the gamma density at x; status 1 with P = Q = -2 and
// density 0 on bad arguments or a non-converging expansion.
OMB_HOSTCALL int32_t prbincgamma(double x, double a, double* lower, double* upper, double* density);
int32_t prbgammalpdf(double x, double a, double* result);
// I_x(a, b) and the beta density at x.  1 (outputs untouched) when a or b
// exceeds 2147483647; -1 with I = -1 and density 0 on other failures.
OMB_HOSTCALL int32_t prbincbeta(double x, double a, double b, double* value, double* density);
int32_t prbbetalpdf(double x, double a, double b, double* result);

// ---------------------------------------------------------------------------
// Chi-square, t and F tails (prbchi.cpp)
// ---------------------------------------------------------------------------

double prbtpvalue(double t_squared, int32_t df);     // -2 on failure
double prbtaupvalue(double v, int32_t n);            // missing on failure
double prbchiupper(double x, int32_t df);            // missing on failure
double prbfupper(double f, double df1, double df2);  // -1 bad arguments, -2 failure
OMB_HOSTCALL int32_t prbchiinv(double p, double df, double* x);

// ---------------------------------------------------------------------------
// Both tails at any shapes (prbtails.cpp)
// ---------------------------------------------------------------------------

// Each stores P(X <= x) in *lower and P(X > x) in *upper and gives 0, or
// gives 1 (outputs untouched) for a NaN or missing argument, a negative
// point or a shape that is not positive and finite.  The smaller tail is
// computed directly, never as 1 minus the other, and no 1 - x is formed, so
// that it keeps its relative precision into the far tail; shapes have no
// upper limit.
//
// The beta distribution of shapes a, b at the point z = a f/(a f + b), that
// is the F(2a, 2b) distribution at the statistic f, with f - 1 given as fm1
// (formed exactly by the caller where it can: the centre of large shapes
// is read from it).
int32_t prbbetatails(double f, double fm1, double a, double b, double* lower, double* upper);
// I_z(a, b) for a small second shape, 0 < b <= 1/2, at the point whose
// odds z/(1 - z) are a f / b (or, with inverse non-zero, a / (b f)), where
// those odds are at least (a + 1)/(b + 1): the side on which the continued
// fraction converges on the other tail, 1 less this one.  Formed with no 1
// less a number near 1, so that it keeps its relative precision however
// small b is.  1 (the result untouched) where it does not apply.
OMB_HOSTCALL int32_t prbbetasmallsecond(double f, double a, double b, int32_t inverse, double* lower);
// F(df1, df2) at f, Student's t with df degrees of freedom at t (any real
// t), chi-square with df degrees of freedom at x, and P(a, y), Q(a, y) of the
// gamma distribution of shape a.
OMB_HOSTCALL int32_t prbftails(double f, double df1, double df2, double* lower, double* upper);
OMB_HOSTCALL int32_t prbttails(double t, double df, double* lower, double* upper);
OMB_HOSTCALL int32_t prbchitails(double x, double df, double* lower, double* upper);
int32_t prbgammatails(double y, double a, double* lower, double* upper);

// ---------------------------------------------------------------------------
// Student's t (prbt.cpp)
// ---------------------------------------------------------------------------

int32_t prbtinvcentral(double p, double df, double* x);
OMB_HOSTCALL int32_t prbbetainvnewton(double p, double a, double b, double* x);
OMB_HOSTCALL int32_t prbtcdf(double t, double df, double delta, double* cdf);
int32_t prbtcdfseries(int32_t k, double t, double df, double delta, double* deviation_sum,
                      double* start_sum, double tolerance = 2e-15);
OMB_HOSTCALL int32_t prbtinv(double p, double df, double delta, double* t);
// Integrand of the integration path: Phi(c sqrt(y) - delta) times the gamma
// density of y; context holds c, delta, nu/2 - 1 and ln Gamma(nu/2).
int32_t prbtcdfkernel(double y, void* context, double* value);

// ---------------------------------------------------------------------------
// One-dimensional integration (prbintegrate.cpp)
// ---------------------------------------------------------------------------

// integrand(x, context, value): 0 with f(x) stored, non-zero for failure.
using PrbIntegrand = int32_t (*)(double x, void* context, double* value);

// One integration; the caller clears it and fills the settings.
struct PrbQuad {
  double sum = 0;
  double tolerance = 0;       // setting
  double tail_tolerance = 0;
  double last_term = 0;
  double running_result = 0;
  double lower = 0;           // setting (mappings 2 and 3)
  double upper = 0;           // setting (mapping 3)
  double width = 0;
  double estimate = 0;
  int32_t count_below = 0;
  int32_t count_above = 0;
  int32_t failed = 0;         // set on overflow; a callback may set it to stop
  int32_t strict_ends = 0;    // setting
  double centre = 0;          // setting; converted in place to the mapped variable
  double first_step = 0;      // setting
  double step = 0;
  double half_step = 0;
  int32_t halving_limit = 0;  // setting
  int32_t halvings = 0;       // output
  int32_t mapping = 0;        // setting: 1 whole line, 2 [a, inf), 3 (a, b)
  int32_t rule = 0;           // setting: convergence rule 0 or 1
  double relative_change = 0;
  double scale_base = 0;      // setting: base B of the scaling protocol
  double inverse_log_base = 0;
  int32_t sum_exponent = 0;
  int32_t exponent = 0;       // callback-maintained exponent E under scaling
  int32_t scaled = 0;         // setting
  void* context = nullptr;    // setting
  PrbIntegrand integrand = nullptr;  // setting
  double log_base = 0;
  int32_t point_limit = 0;    // setting; below 32767 counts as 32767
  int32_t accept_tiny = 0;    // setting
  int32_t precision_mark = 0; // setting: 1234567 selects tol^(3/4)
  int32_t saturated = 0;      // output
  double saturation_point = 0;
  double term_before_saturation = 0;
};

inline constexpr int32_t kPrbPrecisionMark = 1234567;

int32_t prbintegrate(PrbQuad* quad, double* result);
int32_t prbquadpass(int32_t first_pass, PrbQuad* quad);

// ---------------------------------------------------------------------------
// Quantile root finder (prbroot.cpp)
// ---------------------------------------------------------------------------

struct PrbRoot;
using PrbRootCallback = int32_t (*)(PrbRoot* root);

struct PrbRoot {
  int32_t kind = 0;           // 0 P, 1 ln P, 2 ln Q
  int32_t support = 0;        // 1 whole line, 2 positive
  int32_t code = 0;           // out: 0, 1, or kPrbRootBadStart
  int32_t bracket_given = 0;
  double tolerance = 0;
  double value_tolerance = 0;
  double* value = nullptr;    // target on entry; the callback's value
  double current_value = 0, lower_value = 0, upper_value = 0;
  double current_logit = 0, lower_logit = 0, upper_logit = 0;
  double target_logit = 0;
  double target = 0;
  double factor_up = 0, factor_down = 0;
  double lower_end = 0;
  double trial = 0;           // the x handed to the callback; the root
  double upper_end = 0;
  double start = 0;
  double floor = 0;
  void* context = nullptr;
  uint8_t converged = 0;
  PrbRootCallback start_callback = nullptr;
  PrbRootCallback eval_callback = nullptr;
  uint8_t midpoint = 0;
};

inline constexpr int32_t kPrbRootBadStart = 12345677;

int32_t prbquantroot(PrbRoot* root);

// ---------------------------------------------------------------------------
// Modified Bessel function of the first kind (prbbesseli.cpp)
// ---------------------------------------------------------------------------

struct PrbBesselI {
  double x = 0;               // setting
  double half_x = 0;
  double quarter_x_squared = 0;
  double nu = 0;              // setting
  double fraction = 0;
  double two_over_x = 0;
  double working_order = 0;
  double log_upper_start = 0, log_lower_start = 0;
  double result = 0;          // output
  int32_t integer_part = 0;
  int32_t start_order = 0;
  int32_t scaled_log = 0;
  int32_t output_mode = 0;    // setting: 0 value, 1 e^-x I, 2 ln I
  int32_t error = 0;          // output and status
};

int32_t prbbesseli(PrbBesselI* bessel);

// Coefficients of the polynomials u_1 .. u_11 of the uniform asymptotic
// expansion of I_nu, k + 1 per u_k in increasing
// powers of t (t^k, t^(k+2), ..., t^(3k)).
inline constexpr int kPrbUniformCount = 77;
extern const double kPrbUniform[kPrbUniformCount];

// ---------------------------------------------------------------------------
// Log-space engines: operation bits
// ---------------------------------------------------------------------------

inline constexpr uint32_t kPrbLogTails = 1;
inline constexpr uint32_t kPrbLogDensity = 2;
inline constexpr uint32_t kPrbQuantileP = 4;
inline constexpr uint32_t kPrbQuantileQ = 8;

// Gamma distribution in log space (prbgammalog.cpp).
struct PrbGammaState {
  uint32_t operations = 0;
  double p = 0;
  double x = 0;
  double a = 0;
  double log_p = 0;
  double log_q = 0;
  double log_density = 0;
  double tolerance = 0;
  double q = 0;
  double a_minus_one = 0;
  double tail_value = 0;
  int32_t method = 0;
  double step_up = 0;
  double step_down = 0;
  PrbQuad* quad = nullptr;
  double x_floor = 0;
};

OMB_HOSTCALL int32_t prbgammalog(PrbGammaState* state);
int32_t prbgammalogcf(PrbGammaState* state);
int32_t prbgammalogint(PrbGammaState* state);
int32_t prbgammaintegrand(double t, void* state, double* value);
int32_t prbgammarootstart(PrbRoot* root);
int32_t prbgammarooteval(PrbRoot* root);

// Beta distribution in log space (prbbetalog.cpp).
struct PrbBetaState {
  uint32_t operations = 0;
  double x = 0;
  double a = 0, b = 0;
  double log_p = 0, log_q = 0;
  double log_density = 0;
  double tolerance = 0;
  double direct_tail = 0;
  double other_side = 0;
  double first_shape_before_shift = 0;
  double shape_sum = 0;
  double saved_x = 0, saved_a = 0, saved_b = 0;
  double p = 0;
  int32_t shifted = 0, exchanged = 0;
  int32_t start_kind = 0;
  int32_t moments_known = 0;
  double mean = 0, sd = 0;
  double start = 0;
  double target_tail = 0;
  double q = 0;
  double working_a = 0, working_b = 0;
  uint8_t clamp_state = 0;
  uint8_t flipped = 0;
  double lower_end = 0, upper_end = 0;
  double target_log_p = 0;
  double p_lower_end = 0, p_upper_end = 0;
};

int32_t prbbetalog(PrbBetaState* state);
int32_t prbbetalogcf(PrbBetaState* state);
int32_t prbbetainvsearch(PrbBetaState* state);

// Noncentral t in log space (prbntlog.cpp).
struct PrbNtState {
  uint32_t operations = 0;
  double t = 0;
  double nu = 0, delta = 0;
  double log_cdf = 0, log_sf = 0, log_density = 0;
  double p = 0;
  double tolerance = 0;
  double q = 0;
  int32_t lower_tail = 0, reflected = 0;
  double abs_t = 0, t_squared = 0, t_squared_over_nu = 0, u = 0, half_nu = 0,
         half_nu_minus_one = 0, lgamma_half_nu = 0;
  double factor_up = 0, factor_down = 0;
  PrbQuad* quad = nullptr;
  int32_t point_limit = 0;
  int32_t moments_known = 0;
  double mean = 0, sd = 0;
  double x_floor = 0;
  double x_tolerance = 0;
  int32_t small_nu = 0;
};

OMB_HOSTCALL int32_t prbntlog(PrbNtState* state);
int32_t prbntlogtails(PrbNtState* state);
int32_t prbntlogkernel(double y, void* state, double* value);
int32_t prbntlogpdf(double t, double nu, double delta, double* log_density);
int32_t prbntpdfkernel(double y, void* state, double* value);
int32_t prbntrootstart(PrbRoot* root);
int32_t prbntrooteval(PrbRoot* root);

// Noncentral chi-square (prbncchi.cpp).
struct PrbNcChiState {
  double p = 0;
  double x = 0;
  double nu = 0, lambda = 0;
  double log_cdf = 0, log_sf = 0, log_density = 0;
  double tolerance = 0;
  double q = 0;
  int32_t lower_tail = 0;
  uint32_t operations = 0;
  double mu = 0, half_mu = 0, sqrt_lambda = 0;
  double factor_up = 0, factor_down = 0;
  PrbQuad* quad = nullptr;
  int32_t moments_known = 0;
  double mean = 0, sd = 0;
  double x_floor = 0;
};

OMB_HOSTCALL int32_t prbncchicdf(double x, double nu, double lambda, double* lower, double* upper);
int32_t prbncchilog(PrbNcChiState* state);
int32_t prbncchilogtails(PrbNcChiState* state);
int32_t prbncchilogseries(PrbNcChiState* state);
int32_t prbncchipdfkernel(double y, void* state, double* value);
int32_t prbncchirooteval(PrbRoot* root);
int32_t prbchirootstart(PrbRoot* root);
int32_t prbncchirootstart(PrbRoot* root);

// Normal mixtures (prbnormmix.cpp).
struct PrbNormMix {
  uint32_t flags = 0;     // bit 0: validated and normalised
  uint32_t mode = 0;      // 0 evaluate, 2 quantile of p, 4 quantile of q
  int32_t selector = 0;   // 1 log CDF, 2 log CDF with slope, 3 log survival
  double x = 0;
  double target = 0;
  double p = 0;
  double q = 0;
  int32_t n = 0;
  double* weight = nullptr;
  double* mean = nullptr;
  double* sd = nullptr;
  double log_cdf = 0, log_sf = 0, log_pdf = 0;
};

int32_t prbnormmix(PrbNormMix* mix);
int32_t prbnormmixeval(PrbNormMix* mix);
int32_t prbnormmixinv(PrbNormMix* mix);

}  // namespace omb
