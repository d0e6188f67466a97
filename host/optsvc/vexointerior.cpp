// The interior-point choice of the optimization service, over Ipopt's TNLP
// interface: dense Jacobian of m*n entries in row-major order, Hessian of the
// Lagrangian as the packed lower triangle row by row, or its limited-memory
// approximation.
//
// Bounds and row limits are not relaxed: the point returned satisfies them.
//
// Ipopt's outcomes become the service's statuses: solved 10, acceptable 12,
// feasible point found 102, infeasible 14, iteration limit 16, restoration
// failure, tiny search direction or step computation error 18, diverging 25,
// invalid number 33, CPU-time limit 35, anything else 99.
//
// Solves are serialised process-wide: the sparse direct solver that Ipopt
// uses keeps global state and is not safe to run on two threads at once.
#include <IpIpoptApplication.hpp>
#include <IpSolveStatistics.hpp>
#include <IpTNLP.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "optsvcint.h"

namespace ombhost::optsvc {
namespace {

using Ipopt::Index;
using Ipopt::Number;

std::mutex g_interiorlock;

class Nlp : public Ipopt::TNLP {
 public:
  explicit Nlp(Problem& p) : p_(p), ev_{&p, {}, {}, {}} {}
  bool finalized = false;

  bool get_nlp_info(Index& n, Index& m, Index& nnz_jac_g, Index& nnz_h_lag, IndexStyleEnum& style) override {
    n = p_.n;
    m = p_.m;
    nnz_jac_g = p_.m * p_.n;
    nnz_h_lag = Index(p_.hessrow.size());
    style = C_STYLE;
    return true;
  }

  bool get_bounds_info(Index n, Number* xl, Number* xu, Index m, Number* gl, Number* gu) override {
    // The limits at FLT_MAX lie beyond Ipopt's infinity (1e19): no limit.
    for (Index j = 0; j < n; ++j) {
      xl[j] = p_.lower[size_t(j)] <= -kInfinite ? -2e19 : p_.lower[size_t(j)];
      xu[j] = p_.upper[size_t(j)] >= kInfinite ? 2e19 : p_.upper[size_t(j)];
    }
    for (Index r = 0; r < m; ++r) {
      gl[r] = p_.rowlo[size_t(r)] <= -kInfinite ? -2e19 : p_.rowlo[size_t(r)];
      gu[r] = p_.rowhi[size_t(r)] >= kInfinite ? 2e19 : p_.rowhi[size_t(r)];
    }
    return true;
  }

  bool get_starting_point(Index n, bool init_x, Number* x, bool, Number*, Number*, Index, bool, Number*) override {
    if (init_x) std::copy(p_.start.begin(), p_.start.begin() + n, x);
    return true;
  }

  bool eval_f(Index, const Number* x, bool, Number& obj) override { return ev_.objective(x, &obj, nullptr); }

  bool eval_grad_f(Index n, const Number* x, bool, Number* grad) override {
    double f = 0.0;
    return ev_.objective(x, &f, grad) && n == p_.n;
  }

  bool eval_g(Index, const Number* x, bool, Index, Number* g) override { return ev_.constraints(x, g); }

  bool eval_jac_g(Index, const Number* x, bool, Index, Index nele, Index* irow, Index* jcol,
                  Number* values) override {
    if (values == nullptr) {
      for (Index r = 0, k = 0; r < p_.m; ++r)
        for (Index j = 0; j < p_.n; ++j, ++k) {
          irow[k] = r;
          jcol[k] = j;
        }
      return true;
    }
    if (!ev_.jacobian(x)) return false;
    std::copy(ev_.jac.begin(), ev_.jac.begin() + nele, values);
    return true;
  }

  bool eval_h(Index, const Number* x, bool, Number sigma, Index, const Number* lambda, bool, Index nele,
              Index* irow, Index* jcol, Number* values) override {
    if (values == nullptr) {
      for (Index k = 0; k < nele; ++k) {
        irow[k] = p_.hessrow[size_t(k)];
        jcol[k] = p_.hesscol[size_t(k)];
      }
      return true;
    }
    std::vector<double> zero;
    if (lambda == nullptr) zero.assign(size_t(p_.m), 0.0);
    if (!ev_.hessian(x, sigma, lambda != nullptr ? lambda : zero.data())) return false;
    std::copy(ev_.packed.begin(), ev_.packed.begin() + nele, values);
    return true;
  }

  void finalize_solution(Ipopt::SolverReturn, Index n, const Number* x, const Number*, const Number*, Index m,
                         const Number*, const Number* lambda, Number obj, const Ipopt::IpoptData*,
                         Ipopt::IpoptCalculatedQuantities*) override {
    if (x != nullptr) p_.solution.assign(x, x + n);
    if (lambda != nullptr) p_.multipliers.assign(lambda, lambda + m);
    p_.objective = obj;
    finalized = true;
  }

 private:
  Problem& p_;
  Evaluator ev_;
};

int32_t statusof(Ipopt::ApplicationReturnStatus s) {
  switch (s) {
    case Ipopt::Solve_Succeeded: return omb::kOptSvcSolved;
    case Ipopt::Solved_To_Acceptable_Level: return omb::kOptSvcAcceptable;
    case Ipopt::Feasible_Point_Found: return omb::kOptSvcFeasible;
    case Ipopt::Infeasible_Problem_Detected: return omb::kOptSvcInfeasible;
    case Ipopt::Maximum_Iterations_Exceeded: return omb::kOptSvcIterLimit;
    case Ipopt::Restoration_Failed:
    case Ipopt::Search_Direction_Becomes_Too_Small:
    case Ipopt::Error_In_Step_Computation: return omb::kOptSvcStepFailure;
    case Ipopt::Diverging_Iterates: return omb::kOptSvcDiverging;
    case Ipopt::Invalid_Number_Detected: return omb::kOptSvcEvalError;
    case Ipopt::Maximum_CpuTime_Exceeded: return omb::kOptSvcTimeLimit;
    default: return omb::kOptSvcOtherFailure;
  }
}

}  // namespace

int32_t solveinterior(Problem& p) {
  std::lock_guard<std::mutex> lock(g_interiorlock);
  try {
    Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();
    Ipopt::OptionsList& opts = *app->Options();
    opts.SetStringValue("sb", "yes");  // no banner
    // The service writes no iteration log: the solver's own journal would go
    // to standard output, into the tables of --output csv and json.  The
    // print option is kept and read back, and changes nothing.
    opts.SetIntegerValue("print_level", 0);
    opts.SetIntegerValue("max_iter", p.maxiter);
    opts.SetNumericValue("tol", p.tol > 0.0 ? p.tol : 1e-8);
    opts.SetStringValue("hessian_approximation", exacthessian(p) ? "exact" : "limited-memory");
    // The solver would otherwise relax every bound and row limit by a
    // relative 1e-8 and could stop outside them by as much; the estimates
    // must satisfy their bounds and restrictions as stated.
    opts.SetNumericValue("bound_relax_factor", 0.0);
    // No options file: the service is configured by its numbered options only.
    if (app->Initialize("") != Ipopt::Solve_Succeeded) return 1;
    Ipopt::SmartPtr<Nlp> nlp = new Nlp(p);
    const Ipopt::ApplicationReturnStatus s = app->OptimizeTNLP(Ipopt::SmartPtr<Ipopt::TNLP>(GetRawPtr(nlp)));
    p.status = statusof(s);
    if (Ipopt::SmartPtr<Ipopt::SolveStatistics> st = app->Statistics(); Ipopt::IsValid(st))
      p.iterations = st->IterationCount();
    return 0;
  } catch (...) {
    p.status = omb::kOptSvcOtherFailure;
    return 1;
  }
}

}  // namespace ombhost::optsvc
