// The random-effects stage of an estimation: its record per thread context
// (the random effects, the covariance parameters, the quadrature grid), the
// subject observation loop that evaluates one subject's equations at given
// random effects, and the observation passes that sum the subjects' negative
// marginal log-likelihoods (with the gradient and Hessian in the stage
// parameters from the program's derivatives, by central differences of the
// sum where the program cannot give them).
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dla/dla.h"
#include "fit/fitcalls.h"
#include "fit/fiteval.h"
#include "pass/fitrecords.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "omb_model.h"
#include "omb_options.h"
#include "out/outest.h"
#include "rfx/rfx.h"
#include "rfx/rfxla.h"
#include "rfx/rfxrecord.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr double kLogHalf2Pi = 0.9189385332046728;  // log sqrt(2 pi)
// Relative steps of the differences in the stage parameters.
constexpr double kGradStep = 1e-5;
constexpr double kHessStep = 1e-3;
// Relative step of the central differences of the analytic gradient, and
// the largest step in standard errors of the parameter.
constexpr double kGradDiffStep = 1e-4;
constexpr double kStepPerStdErr = 0.01;
// A step within kStepSlack times that is kept; at most kStepRounds rounds.
constexpr double kStepSlack = 2.0;
constexpr int32_t kStepRounds = 4;
constexpr uint32_t kMsgRfxSubject = 0x863fcc82u;      // subject, reason
constexpr uint32_t kMsgRfxRejected = 0x863fcc83u;     // where and why
constexpr uint32_t kMsgRfxOneRow = 0x863fcc84u;       // every subject a single observation

// Where an evaluation failed: the status, and the subject (1-based within
// its task; 0 for the covariance itself).
struct Failure {
  int32_t status = 0;
  int64_t subject = 0;
};
thread_local Failure tfailure;

bool posdef(const double* sigma, int32_t q);
bool packedposdef(const std::vector<double>& a, int32_t n) { return n == 0 || posdef(a.data(), n); }
bool absolutecurvature(std::vector<double>* hess, int32_t n);
bool atcovbound(OmbThreadCtx* ctx);

ZvProgram* progof(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

OmbObsCursor* cursorof(const OmbModel* model, int64_t k) {
  auto* d = model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain]) : nullptr;
  return d != nullptr && d->cursors != nullptr ? &d->cursors[k] : nullptr;
}

// What one subject's evaluation collects, observation by observation, from
// the accumulation kernel (rfxquadobs / rfxinnerobs on this thread).
struct Collector {
  std::vector<double> rho;
  double kappa = 0.0;
  int64_t rows = 0;           // observations whose residuals were taken
  int64_t dropped = 0;        // observations with a missing residual
  double droppedweight = 0.0;
  // With derivatives: C and its derivatives to `order` are summed into
  // `out` (sized by the caller); `bad` notes a missing derivative value.
  RfxCondDerivs* out = nullptr;
  int32_t order = 0;
  bool bad = false;
  // Cleared for the next walk; the residual array keeps its storage.
  void reset() {
    rho.clear();
    kappa = 0.0;
    rows = 0;
    dropped = 0;
    droppedweight = 0.0;
    out = nullptr;
    order = 0;
    bad = false;
  }
};
thread_local Collector* tcollector = nullptr;

// The value addresses of the derivatives in one program instance, looked
// up once per evaluation instead of once per observation: the residuals,
// the scale values and the derivatives to third order (found in the
// record's indices by rfxdsym), dense by function and variable.  A
// derivative that is identically 0 (no symbol) points at a constant 0; one
// without a value address at a NaN.
struct DerivAddrs {
  const RfxRecord* rec = nullptr;
  const void* instance = nullptr;
  std::vector<const double*> res, scale, d1, d2, d3;
};
thread_local DerivAddrs taddrs;
const double kZeroValue = 0.0;
const double kNoValue = std::numeric_limits<double>::quiet_NaN();

const double* derivaddr(ZvProgram* prog, ZvSymbol* sym, void* instance) {
  if (sym == nullptr) return &kZeroValue;
  const double* a = prog->address(prog, sym, instance, 0);
  return a != nullptr ? a : &kNoValue;
}

void derivaddrsfill(ZvProgram* prog, const RfxRecord* rec, void* instance) {
  DerivAddrs& t = taddrs;
  t.rec = rec;
  t.instance = instance;
  const size_t neq = size_t(rec->neq), nv = size_t(rec->q + rec->n), q = size_t(rec->q);
  auto fill = [&](std::vector<const double*>& v, ZvSymbol* const* syms, size_t count) {
    v.resize(count);
    for (size_t i = 0; i < count; ++i) v[i] = derivaddr(prog, syms != nullptr ? syms[i] : nullptr, instance);
  };
  fill(t.res, rec->resfns, neq);
  fill(t.scale, rec->scales, neq);
  // the derivatives, looked up once per instance in the sorted indices
  t.d1.resize(2 * neq * nv);
  t.d2.resize(2 * neq * q * nv);
  t.d3.resize(2 * neq * q * q * nv);
  for (size_t f = 0; f < 2 * neq; ++f)
    for (size_t x = 0; x < nv; ++x) {
      t.d1[f * nv + x] = derivaddr(prog, rfxdsym(rec, 1, int32_t(f), 0, 0, int32_t(x)), instance);
      for (size_t a = 0; a < q; ++a) {
        t.d2[(f * q + a) * nv + x] = derivaddr(prog, rfxdsym(rec, 2, int32_t(f), int32_t(a), 0, int32_t(x)), instance);
        for (size_t b = 0; b < q; ++b)
          t.d3[((f * q + a) * q + b) * nv + x] =
              derivaddr(prog, rfxdsym(rec, 3, int32_t(f), int32_t(a), int32_t(b), int32_t(x)), instance);
      }
    }
}

// The value behind a cached address: NaN for a missing value.
inline double addrvalue(const double* a) { return ombismissing(*a) ? kNoValue : *a; }

// One subject of task k: its observations from `start` up to the next change
// of the key fields, evaluated with the random effects set to b.
class SubjectLoop : public RfxSubjectModel {
 public:
  // With `notes` the walk that counts the subject's observations notes a
  // deleted one (PRINTALL).
  SubjectLoop(OmbModel* model, int64_t k, const RfxRecord& rec, bool notes = false)
      : model_(model), k_(k), rec_(rec), notes_(notes) {
    sub_ = ombsubtask(model, k);
    cur_ = cursorof(model, k);
    ZvProgram* prog = progof(model);
    for (int32_t j = 0; j < rec.q; ++j)
      addr_.push_back(prog != nullptr && sub_ != nullptr ? prog->address(prog, rec.effects[j], sub_->instance, 0)
                                                         : nullptr);
  }

  // Counts the subject's observations and leaves the cursor on the next
  // subject's first one.  With `order` >= 0 (analytic derivatives) the same
  // walk, at random effects 0, also forms C and its derivatives to that
  // order, which the first derivs() call at 0 (where every mode search
  // starts) takes instead of walking the observations again.  Returns 0, or
  // nonzero at the end of the task's observations (no subject left).
  int32_t begin(int32_t order = -1) {
    start_ = ombcurpos(cur_);
    zero_.assign(static_cast<size_t>(rec_.q), 0.0);
    Collector& c = collector();
    if (order >= 0) {
      sizederivs(order, &primed_);
      c.out = &primed_;
      c.order = order;
    }
    tcollector = &c;
    const int32_t s = rfxtaskloop(zero_.data(), true);
    tcollector = nullptr;
    nres_ = int32_t(c.rho.size());
    rows_ = c.rows;
    primedorder_ = -1;
    if (s == 0 && order >= 0) {
      primedorder_ = order;
      primedstatus_ = c.bad || !std::isfinite(primed_.value) ? kRfxMissing : 0;
    }
    return s;
  }
  bool ended() const { return ended_; }
  // The subject's observations whose residuals were taken (by begin()).
  int64_t rows() const { return rows_; }
  int32_t nres() const override { return nres_; }

  int32_t eval(const double* b, double* rho, double* kappa) override {
    Collector& c = collector();
    tcollector = &c;
    const int32_t s = rfxtaskloop(b, false);
    tcollector = nullptr;
    if (s != 0) return s;
    // An observation whose values go missing at these random effects changes
    // the subject's likelihood: the point is unusable.
    if (int32_t(c.rho.size()) != nres_) return kRfxMissing;
    std::memcpy(rho, c.rho.data(), c.rho.size() * sizeof(double));
    *kappa = c.kappa;
    return 0;
  }

  int32_t nparms() const override { return rec_.analytic != 0 ? rec_.n : -1; }

  int32_t derivs(const double* b, int32_t order, RfxCondDerivs* out) override {
    // The first evaluation at 0, formed by begin(): the same walk's sums.
    if (primedorder_ >= order && std::equal(b, b + rec_.q, zero_.begin())) {
      primedorder_ = -1;
      std::swap(*out, primed_);
      return primedstatus_;
    }
    sizederivs(order, out);
    Collector& c = collector();
    c.out = out;
    c.order = order;
    tcollector = &c;
    const int32_t s = rfxtaskloop(b, false);
    tcollector = nullptr;
    if (s != 0) return s;
    if (int32_t(c.rho.size()) != nres_ || c.bad || !std::isfinite(out->value)) return kRfxMissing;
    return 0;
  }

 private:
  // The observation loop over the subject, from the cursor's observation up
  // to the first change of the subject key, at random effects b.  With
  // `count` the cursor's counts,
  // the weight sum and the observation counter keep what the walk adds and
  // the cursor stays on the next subject; otherwise everything is put back.
  int32_t rfxtaskloop(const double* b, bool count) {
    OmbRunOptions* run = model_->runopts;
    OmbTaskRec* task = &model_->tasks[k_];
    FitPassSub* ps = fitpasssub(sub_);
    const int64_t used = cur_->used, missing = cur_->missing, obscount = task->obscount;
    const double weightsum = ps != nullptr ? ps->weightsum : 0.0;
    ombcurseek(cur_, start_);
    task->passmode = 'q';
    const uint32_t quadrature = ps != nullptr ? ps->quadrature : 0;
    // The walk's used rows are counted in the sub-task's record (while the
    // quadrature flag is set) and added to the cursor once, at its end.
    if (ps != nullptr) ps->walkused = 0;
    int32_t status = 0;
    ended_ = false;
    for (;;) {
      if (ombcuringroup(model_, cur_) == 0 || ombtesterror(run) != 0) {
        ended_ = true;
        break;
      }
      task->obscount += 1;
      fitobsreset(model_, k_);
      for (int32_t j = 0; j < rec_.q; ++j)
        if (addr_[size_t(j)] != nullptr) *addr_[size_t(j)] = b[j];
      const int64_t st = fitobsexec(model_, k_);
      if (st == kExecDelete) {
        // Noted as the observation loop notes it, once per pass: in the
        // walk that counts the subject's observations in the pass's own
        // evaluation, not in every walk of its mode search and grid nor in
        // the evaluations that difference the gradient.
        if (count && notes_ && run->printall != 0) {
          ombmsg(msvc::messages(model_), kZvLevelNote, kFitMsgObsStatus, "DELETE",
                 static_cast<long long>(task->obscount), static_cast<long long>(k_));
          std::atomic_ref<int32_t>(run->notecount).fetch_add(1, std::memory_order_relaxed);
        }
        cur_->missing += 1;
      } else if (st == kExecStop || st == kExecAbort) {
        ZvMessages* msgs = msvc::messages(model_);
        if (st == kExecStop) {
          ombmsg(msgs, kZvLevelNote, kFitMsgObsStop, static_cast<long long>(task->obscount),
                 static_cast<long long>(k_), "parameter estimation");
        } else {
          ombmsg(msgs, kZvLevelNote, kFitMsgObsStatus, "ABORT", static_cast<long long>(task->obscount),
                 static_cast<long long>(k_));
          ombmsg(msgs, kZvLevelError, kFitMsgObsAbort, "parameter estimation");
        }
        ombseterror(run);
        status = 30;
        break;
      } else if (st != 0) {
        status = 31;
        break;
      } else {
        // With the quadrature flag the kernel's screen takes the weight
        // only; the step reads the residuals itself.
        if (ps != nullptr) ps->quadrature = 1;
        fitaccum(model_, k_);
        if (ps != nullptr) ps->quadrature = quadrature;
      }
      const int32_t read = ombcurnext(cur_);
      if (read != 0 || ombcurgrpchg(cur_) != 0) {
        ended_ = true;
        break;
      }
      if (ombcurkeychg(cur_) != 0) break;
    }
    if (ps != nullptr) {
      ps->quadrature = quadrature;
      cur_->used += ps->walkused;
      if (ps->walkused > 0) cur_->missingatlast = cur_->missing;
    }
    if (count && tcollector != nullptr) {
      // Observations whose residuals are missing were counted as used by
      // the kernel's bookkeeping: they are missing.
      cur_->used -= tcollector->dropped;
      cur_->missing += tcollector->dropped;
      if (ps != nullptr) ps->weightsum -= tcollector->droppedweight;
    }
    if (!count) {
      cur_->used = used;
      cur_->missing = missing;
      task->obscount = obscount;
      if (ps != nullptr) ps->weightsum = weightsum;
    }
    return status;
  }

  // This thread's collector, cleared for a walk.
  static Collector& collector() {
    thread_local Collector c;
    c.reset();
    return c;
  }

  // The derivative arrays of `out` zeroed and sized for `order`.
  void sizederivs(int32_t order, RfxCondDerivs* out) const {
    const size_t q = size_t(rec_.q), n = size_t(rec_.n);
    out->value = 0.0;
    out->b.assign(order >= 1 ? q : 0, 0.0);
    out->th.assign(order >= 1 ? n : 0, 0.0);
    out->bb.assign(order >= 2 ? q * q : 0, 0.0);
    out->bth.assign(order >= 2 ? q * n : 0, 0.0);
    out->bbb.assign(order >= 3 ? q * q * q : 0, 0.0);
    out->bbth.assign(order >= 3 ? q * q * n : 0, 0.0);
  }

  OmbModel* model_;
  int64_t k_;
  const RfxRecord& rec_;
  bool notes_ = false;
  OmbSubTask* sub_ = nullptr;
  OmbObsCursor* cur_ = nullptr;
  std::vector<double*> addr_;
  std::vector<double> zero_;
  RfxCondDerivs primed_;
  int32_t primedorder_ = -1;
  int32_t primedstatus_ = 0;
  int64_t start_ = 0;
  int32_t nres_ = 0;
  int64_t rows_ = 0;
  bool ended_ = false;
};

// The value of a derivative symbol in the sub-task's instance: 0 for a
// derivative that is identically 0 (no symbol), NaN when it has no value.
double derivvalue(ZvProgram* prog, ZvSymbol* sym, void* instance) {
  if (sym == nullptr) return 0.0;
  const double* a = prog->address(prog, sym, instance, 0);
  return a != nullptr && !ombismissing(*a) ? *a : std::nan("");
}

// Adds the current observation's terms of C and of its derivatives to the
// collector's sums.  An equation's term is c = 0.5 w r^2/s + 0.5 log(s/w) +
// log sqrt(2 pi), the normal density's with the variance s/w (the weight
// scales the residual's variance, as in the other likelihoods), a function
// phi of its residual r and scale value s (1 without one, w > 0 from the
// kernel's screen); the derivatives of c follow from those of r and s by the
// chain rule to third order:
//   c_x   = sum_k phi_k g_kx
//   c_ax  = sum_kl phi_kl g_ka g_lx + sum_k phi_k g_kax
//   c_acx = sum_klm phi_klm g_ka g_lc g_mx
//           + sum_kl phi_kl (g_kac g_lx + g_kax g_lc + g_ka g_lcx) + sum_k phi_k g_kacx
// with a, c random effects, x any variable, g_0 = r and g_1 = s.
void collectderivs(OmbSubTask* sub, Collector* c) {
  const OmbThreadCtx* ctx = sub->ctx;
  const RfxRecord* rec = ctx->rfx;
  ZvProgram* prog = progof(ctx->model);
  const int32_t q = rec->q, n = rec->n, nv = q + n, neq = rec->neq, order = c->order;
  const size_t snv = size_t(nv), sq = size_t(q);
  const double w = sub->weight;
  void* inst = sub->instance;
  RfxCondDerivs& out = *c->out;
  if (taddrs.rec != rec || taddrs.instance != inst) derivaddrsfill(prog, rec, inst);
  const DerivAddrs& ad = taddrs;
  // Scratch of this thread, sized for the record's largest order.
  thread_local std::vector<double> g1, g2, g3;
  g1.resize(2 * snv);
  g2.resize(order >= 2 ? 2 * sq * snv : 0);
  g3.resize(order >= 3 ? 2 * sq * sq * snv : 0);
  for (int32_t e = 0; e < neq; ++e) {
    const double r = addrvalue(ad.res[size_t(e)]);
    const bool scaled = rec->scales != nullptr && rec->scales[e] != nullptr;
    const double s = scaled ? addrvalue(ad.scale[size_t(e)]) : 1.0;
    if (!std::isfinite(r) || !(s > 0.0) || !std::isfinite(s)) {
      c->bad = true;
      return;
    }
    out.value += 0.5 * w * r * r / s + 0.5 * std::log(s / w) + kLogHalf2Pi;
    if (order < 1) continue;
    // ---- the primitives' derivatives (row 0 the residual, row 1 the scale)
    for (int32_t k = 0; k < 2; ++k) {
      const size_t row = size_t(k == 0 ? e : neq + e);
      const bool none = k == 1 && !scaled;
      for (size_t x = 0; x < snv; ++x) g1[size_t(k) * snv + x] = none ? 0.0 : addrvalue(ad.d1[row * snv + x]);
      for (size_t x = 0; x < g2.size() / 2; ++x)
        g2[size_t(k) * sq * snv + x] = none ? 0.0 : addrvalue(ad.d2[row * sq * snv + x]);
      for (size_t x = 0; x < g3.size() / 2; ++x)
        g3[size_t(k) * sq * sq * snv + x] = none ? 0.0 : addrvalue(ad.d3[row * sq * sq * snv + x]);
    }
    for (const std::vector<double>* v : {&g1, &g2, &g3})
      for (double x : *v)
        if (!std::isfinite(x)) {
          c->bad = true;
          return;
        }
    // ---- phi's partial derivatives, the weight included
    const double s2 = s * s, s3 = s2 * s;
    const double p1[2] = {w * r / s, 0.5 / s - 0.5 * w * r * r / s2};
    const double p2[2][2] = {{w / s, -w * r / s2}, {-w * r / s2, w * r * r / s3 - 0.5 / s2}};
    // p3[k+l+m]: by the number of scale indices (0 to 3)
    const double p3[4] = {0.0, -w / s2, 2.0 * w * r / s3, 1.0 / s3 - 3.0 * w * r * r / (s3 * s)};
    auto G1 = [&](int32_t k, int32_t x) { return g1[size_t(k) * snv + size_t(x)]; };
    auto G2 = [&](int32_t k, int32_t a, int32_t x) { return g2[(size_t(k) * sq + size_t(a)) * snv + size_t(x)]; };
    auto G3 = [&](int32_t k, int32_t a, int32_t b, int32_t x) {
      return g3[((size_t(k) * sq + size_t(a)) * sq + size_t(b)) * snv + size_t(x)];
    };
    for (int32_t x = 0; x < nv; ++x) {
      const double cx = p1[0] * G1(0, x) + p1[1] * G1(1, x);
      if (x < q) out.b[size_t(x)] += cx;
      else out.th[size_t(x - q)] += cx;
    }
    if (order < 2) continue;
    for (int32_t a = 0; a < q; ++a)
      for (int32_t x = 0; x < nv; ++x) {
        double v = 0.0;
        for (int32_t k = 0; k < 2; ++k) {
          v += p1[k] * G2(k, a, x);
          for (int32_t l = 0; l < 2; ++l) v += p2[k][l] * G1(k, a) * G1(l, x);
        }
        if (x < q) out.bb[size_t(a) * sq + size_t(x)] += v;
        else out.bth[size_t(a) * size_t(n) + size_t(x - q)] += v;
      }
    if (order < 3) continue;
    for (int32_t a = 0; a < q; ++a)
      for (int32_t b = 0; b < q; ++b)
        for (int32_t x = 0; x < nv; ++x) {
          double v = 0.0;
          for (int32_t k = 0; k < 2; ++k) {
            v += p1[k] * G3(k, a, b, x);
            for (int32_t l = 0; l < 2; ++l) {
              v += p2[k][l] * (G2(k, a, b) * G1(l, x) + G2(k, a, x) * G1(l, b) + G1(k, a) * G2(l, b, x));
              for (int32_t m = 0; m < 2; ++m) v += p3[k + l + m] * G1(k, a) * G1(l, b) * G1(m, x);
            }
          }
          if (x < q) out.bbb[(size_t(a) * sq + size_t(b)) * sq + size_t(x)] += v;
          else out.bbth[(size_t(a) * sq + size_t(b)) * size_t(n) + size_t(x - q)] += v;
        }
  }
}

// Adds the current observation's scaled residuals of the main equations to
// this thread's collector; an observation with a missing (or unbounded)
// residual adds nothing and is noted as dropped.
void collect(OmbSubTask* sub) {
  Collector* c = tcollector;
  if (c == nullptr) return;
  const OmbThreadCtx* ctx = sub->ctx;
  const FitProblem* prob = &ctx->problems[kProbMain];
  const FitSubProblem& slot = sub->slots[kProbMain];
  const RfxRecord* rec = ctx->rfx;
  const int32_t neq = int32_t(prob->resfns.count);
  const double w = sub->weight;
  const size_t mark = c->rho.size();
  double kappa = 0.0;
  ZvProgram* prog = progof(ctx->model);
  for (int32_t e = 0; e < neq; ++e) {
    const double r = slot.colvec != nullptr ? fiteqread(slot.colvec[prob->rescolstart + e]) : ombmissing();
    double s = 1.0;
    if (rec->scales != nullptr && rec->scales[e] != nullptr && prog != nullptr) {
      const double* a = prog->address(prog, rec->scales[e], sub->instance, 0);
      s = a != nullptr ? *a : ombmissing();
    }
    if (ombismissing(r) || !std::isfinite(r) || ombismissing(s) || !(s > 0.0) || !std::isfinite(s)) {
      c->rho.resize(mark);
      c->dropped += 1;
      c->droppedweight += w;
      return;
    }
    c->rho.push_back(r * std::sqrt(w / s));
    // The normal density's constant with the variance s/w: the weight scales
    // the variance (it does not count the row w times); the scale's log
    // belongs to it, or a modelled variance would run off to infinity.
    kappa += kLogHalf2Pi + 0.5 * std::log(s / w);
  }
  c->kappa += kappa;
  c->rows += 1;
  if (c->out != nullptr) collectderivs(sub, c);
}


// Sigma from the covariance parameters' current values in task k's instance.
bool sigmaof(OmbModel* model, const RfxRecord& rec, int64_t k, double* sigma) {
  ZvProgram* prog = progof(model);
  OmbSubTask* sub = ombsubtask(model, k);
  for (int32_t j = 0; j < rec.t; ++j) {
    const double* a = prog != nullptr && sub != nullptr ? prog->address(prog, rec.cov[j], sub->instance, 0) : nullptr;
    if (a == nullptr || ombismissing(*a)) return false;
    sigma[j] = *a;
  }
  return true;
}

// dSigma/dtheta (n blocks of packed Sigma) from the derivative symbols'
// values in task k's instance; false when one has no value.
bool dsigmaof(OmbModel* model, const RfxRecord& rec, int64_t k, double* dsigma) {
  ZvProgram* prog = progof(model);
  OmbSubTask* sub = ombsubtask(model, k);
  if (prog == nullptr || sub == nullptr) return false;
  for (int32_t j = 0; j < rec.n; ++j)
    for (int32_t c = 0; c < rec.t; ++c) {
      const double v = derivvalue(prog, rec.cd1[size_t(c) * size_t(rec.n) + size_t(j)], sub->instance);
      if (!std::isfinite(v)) return false;
      dsigma[size_t(j) * size_t(rec.t) + size_t(c)] = v;
    }
  return true;
}

// EBESOPT: a subject's mode by the work area's inner optimizer.
class InnerOptimizerSearch : public RfxModeSearch {
 public:
  InnerOptimizerSearch(OmbThreadCtx* ctx, RfxWork* work, int64_t nobs) : ctx_(ctx), work_(work), nobs_(nobs) {}
  int32_t search(RfxInnerProblem& inner, double* mu) override { return rfxinnersearch(ctx_, work_, inner, nobs_, mu); }

 private:
  OmbThreadCtx* ctx_;
  RfxWork* work_;
  int64_t nobs_;
};

// The gradient of an evaluation in the stage parameters: the sum over the
// subjects, and each subject's own (for the outer-product matrix).
struct Gradients {
  std::vector<double> total;
  std::vector<std::vector<double>> subjects;
};

// What one task's subjects give an evaluation, subject by subject, so that
// the evaluation sums them in data order whichever thread ran the task and
// however the subjects were dealt to tasks.
struct TaskResult {
  bool ran = false;           // the task's body has run in this evaluation
  int32_t status = 0;
  Failure failure;            // subject 1-based within the task
  int64_t subjects = 0;       // subjects walked (all of them unless it failed)
  int64_t used = 0, missing = 0;
  int64_t mostrows = 0;       // the most observations of one subject
  std::vector<double> negll;  // per subject with observations
  std::vector<double> weights;  // per subject: the weight of its observations
  std::vector<std::vector<double>> grads;  // per subject, when asked for
};

// The negative marginal log-likelihood of task k's subjects into `out`,
// with the used and missing observations.  With `analytic` each subject's
// rule runs on the program's derivatives, and with `wantgrads` its gradient
// is kept too.  Returns 0 or the first failing status (also in out).
// Writes only task k's records and `out`: tasks run concurrently.
int32_t taskobjective(OmbThreadCtx* ctx, int64_t k, TaskResult* out, bool analytic, bool wantgrads, bool notes) {
  out->ran = true;
  const int32_t status = [&]() -> int32_t {
  OmbModel* model = ctx->model;
  const RfxRecord& rec = *ctx->rfx;
  OmbObsCursor* cur = cursorof(model, k);
  OmbSubTask* sub = ombsubtask(model, k);
  if (cur == nullptr || sub == nullptr) return 0;
  OmbTaskRec* task = &model->tasks[k];
  FitPassSub* ps = fitpasssub(sub);
  ombcurreread(cur);
  task->passmode = 'q';
  fittaskstart(model, cur);
  model->runsvc->taskleadin(model, k);
  task->obscount = 0;
  cur->used = cur->missing = 0;
  if (ps != nullptr) ps->weightsum = 0.0;
  if (ombcurremain(model, cur) <= 0) return 0;
  // The derivative tables' value addresses are looked up again for this
  // task's instance (a cached table may belong to an earlier run).
  taddrs.rec = nullptr;
  std::vector<double> sigma(static_cast<size_t>(rec.t));
  RfxQuadGrid grid;
  grid.m = rec.m;
  grid.q = rec.q;
  grid.total = rec.total;
  grid.nodes.assign(rec.nodes, rec.nodes + rec.m);
  grid.logw.assign(rec.logw, rec.logw + rec.m);
  RfxPlacement place;
  place.zerocentre = rec.zerocentre != 0;
  place.gaussnewton = rec.gaussnewton != 0;
  // An integrated path carries the integrator's error, which is not a
  // smooth function of the effects: whatever the rule, the mode search ends
  // where no step length lowers the inner objective.  The Laplace rule's
  // value rests on the inner Hessian itself, which such a path differences
  // over the longer step.
  if (sub->odework != nullptr) {
    if (rec.m == 1) place.diffstep = kRfxPathDiffStep;
    place.settlestill = true;
  }
  // With EBESOPT the inner optimizer places every subject (before any
  // zero centre).
  RfxWork* work = rfxworkarea(ctx, int32_t(sub - ctx->subtasks));
  const bool inneropt = work != nullptr && work->head.inner != nullptr;
  if (inneropt) place.zerocentre = false;
  int64_t& subject = out->subjects;
  for (;;) {
    ++subject;
    SubjectLoop loop(model, k, rec, notes);
    // The subject's weight from 0, so that the weight total is formed in
    // data order, subject by subject.
    const double weightbefore = ps != nullptr ? ps->weightsum : 0.0;
    if (ps != nullptr) ps->weightsum = 0.0;
    const int32_t begun = loop.begin(analytic ? (wantgrads ? 3 : 2) : -1);
    if (ps != nullptr) {
      out->weights.push_back(ps->weightsum);
      ps->weightsum += weightbefore;
    }
    if (begun != 0) {
      tfailure = {begun, subject};
      return begun;
    }
    const bool last = loop.ended();
    const int64_t next = ombcurpos(cur);
    out->mostrows = std::max(out->mostrows, loop.rows());
    // The covariance (and its derivatives) as the program left them at this
    // evaluation's parameters: a covariance parameter may be a function of
    // them, computed with the observations.
    if (!sigmaof(model, rec, k, sigma.data())) {
      tfailure = {kRfxMissing, 0};
      return kRfxMissing;
    }
    if (loop.nres() > 0) {
      std::vector<double> mu(static_cast<size_t>(rec.q), 0.0);
      double negll = 0.0;
      int32_t s = 0;
      InnerOptimizerSearch search(ctx, work, loop.nres());
      if (inneropt) place.search = &search;
      if (analytic) {
        std::vector<double> dsigma(size_t(rec.n) * size_t(rec.t)), g(wantgrads ? size_t(rec.n) : 0);
        if (!dsigmaof(model, rec, k, dsigma.data())) {
          tfailure = {kRfxMissing, 0};
          return kRfxMissing;
        }
        s = rfxsubjectgrad(grid, sigma.data(), dsigma.data(), loop, place, mu.data(), &negll,
                           wantgrads ? g.data() : nullptr);
        if (s == 0 && wantgrads) out->grads.push_back(std::move(g));
      } else {
        s = rfxquadsubject(grid, sigma.data(), loop, place, mu.data(), &negll);
      }
      if (s != 0) {
        // A covariance that cannot be factored fails at the first subject,
        // whichever it is: it is the covariance's failure.
        tfailure = {s, s == kRfxNotPd && subject == 1 && !posdef(sigma.data(), rec.q) ? 0 : subject};
        return s;
      }
      out->negll.push_back(negll);
    }
    if (last) break;
    ombcurseek(cur, next);
  }
  out->used = cur->used;
  out->missing = cur->missing;
  return 0;
  }();
  out->status = status;
  out->failure = tfailure;
  return status;
}

// The evaluation under way on a worker: what its task bodies read and
// where they write (one result per task of the block).
struct PassJob {
  OmbThreadCtx* ctx = nullptr;
  bool analytic = false;
  bool wantgrads = false;
  bool notes = false;  // deleted observations are noted
  int64_t first = 0;  // the block's first task
  std::vector<TaskResult> results;
};

}  // namespace

// The task body of a random-effects evaluation on the part threads: the
// subjects of `task` into its result of the evaluation under way (the pass
// mode and callback are not used).  Returns 1 when a subject failed, else 0.
int64_t rfxtaskbody(OmbModel* model, int64_t /*passmode*/, FitObsCallback /*callback*/, int64_t task) {
  OmbSubTask* sub = ombsubtask(model, task);
  if (sub == nullptr || sub->ctx == nullptr || sub->ctx->rfx == nullptr) return 0;
  auto* job = static_cast<PassJob*>(sub->ctx->rfx->job);
  if (job == nullptr || task < job->first || task - job->first >= int64_t(job->results.size())) return 0;
  TaskResult& r = job->results[size_t(task - job->first)];
  r = TaskResult{};
  tfailure = {};
  return taskobjective(job->ctx, task, &r, job->analytic, job->wantgrads, job->notes) != 0 ? 1 : 0;
}

namespace {

// Whether the record's derivative tables serve the current problem: made
// for its stage parameters, in its order.
bool analyticfor(OmbThreadCtx* ctx) {
  const RfxRecord* rec = ctx->rfx;
  const FitProblem* prob = fitcurproblem(ctx);
  if (rec->analytic == 0 || prob == nullptr || prob->nparms != rec->n || int32_t(prob->parms.count) != rec->n)
    return false;
  // The program's derivatives of a differential-equation model do not
  // follow its states through the integration: differences do.
  if (ctx->subcount > 0 && ctx->subtasks != nullptr && ctx->subtasks[0].odework != nullptr) return false;
  for (int32_t j = 0; j < rec->n; ++j)
    if (prob->parms.items[j] != rec->stage[j]) return false;
  return true;
}

// Pass begin: the per-observation arrays, the scale map and one result
// record per task of the worker's block; `wantgrads` only where the
// tables serve the current problem.
void rfxpassbegin(OmbThreadCtx* ctx, PassJob* job, bool wantgrads) {
  const int64_t w = fitworker(ctx);
  fitpassarrays(ctx);
  rfxsymmaps(ctx);
  job->ctx = ctx;
  job->analytic = analyticfor(ctx);
  job->wantgrads = wantgrads && job->analytic;
  job->first = ombctxtaskfirst(ctx, w);
  const int64_t end = ombctxtaskend(ctx, w);
  job->results.resize(size_t(std::max<int64_t>(end - job->first, 0)));
}

// Pass end: the subjects' terms summed in data order (whichever thread ran
// each task) into the objective, the per-subject terms and the gradients;
// the counts into the worker's accumulator; the random effects back at
// their mean.  Returns 0 or the first failing task's status.
int32_t rfxpassend(OmbThreadCtx* ctx, PassJob& job, double* objective, std::vector<double>* persubject,
                   Gradients* grads) {
  OmbModel* model = ctx->model;
  FitThreadAcc* acc = &ctx->accs[fitworker(ctx)];
  double obj = 0.0, weight = 0.0;
  int64_t used = 0, missing = 0, before = 0, mostrows = 0;
  int32_t status = 0;
  for (TaskResult& r : job.results) {
    for (double v : r.weights) weight += v;
    mostrows = std::max(mostrows, r.mostrows);
    if (r.status != 0) {
      status = r.status;
      Failure f = r.failure;
      if (f.subject > 0) f.subject += before;
      tfailure = f;
      break;
    }
    for (double v : r.negll) obj += v;
    if (persubject != nullptr) persubject->insert(persubject->end(), r.negll.begin(), r.negll.end());
    if (grads != nullptr)
      for (std::vector<double>& g : r.grads) {
        for (size_t j = 0; j < g.size(); ++j) grads->total[j] += g[j];
        grads->subjects.push_back(std::move(g));
      }
    used += r.used;
    missing += r.missing;
    before += r.subjects;
  }
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weight;
  *objective = status == 0 ? obj : ombmissing();
  // With one observation per subject an effect and its subject's residual
  // are one term: the likelihood sees only the sum of their variances.
  if (status == 0 && mostrows == 1 && std::atomic_ref<int32_t>(ctx->rfx->onerowwarned).exchange(1) == 0) {
    ombmsg(msvc::messages(model), kZvLevelWarning, kMsgRfxOneRow);
    std::atomic_ref<int32_t>(model->runopts->warncount).fetch_add(1, std::memory_order_relaxed);
  }
  // Between evaluations the random effects stand at their mean, 0: the
  // statistics pass and the output data sets show the fixed part.
  ZvProgram* prog = progof(model);
  for (int32_t s = 0; prog != nullptr && s < ctx->subcount; ++s)
    for (int32_t j = 0; j < ctx->rfx->q; ++j)
      if (double* a = prog->address(prog, ctx->rfx->effects[j], ctx->subtasks[s].instance, 0)) *a = 0.0;
  return status;
}

// One evaluation of the objective over the worker's tasks; with `grads`
// (analytic tables only) its gradient in the stage parameters too.  The
// tasks run on the part threads of the worker's block; their subjects'
// terms are then summed in data order, so that the result has the same bits
// whatever the number of tasks and threads.
int32_t evaluate(OmbThreadCtx* ctx, double* objective, std::vector<double>* persubject = nullptr,
                 Gradients* grads = nullptr, bool notes = false) {
  OmbModel* model = ctx->model;
  if (persubject != nullptr) persubject->clear();
  PassJob job;
  rfxpassbegin(ctx, &job, grads != nullptr);
  job.notes = notes;
  if (grads != nullptr) {
    grads->total.assign(job.analytic ? size_t(ctx->rfx->n) : 0, 0.0);
    grads->subjects.clear();
    if (!job.analytic) grads = nullptr;
  }
  const bool analytic = job.analytic;
  // The inner optimizer's tables keep state of their own: with them the
  // tasks run one after the other on this thread.
  bool parallel = job.results.size() > 1 && model->runopts->singlethread == 0;
  for (int32_t s = 0; parallel && s < ctx->subcount; ++s)
    if (RfxWork* work = rfxworkarea(ctx, s); work != nullptr && work->head.inner != nullptr) parallel = false;
  if (parallel) {
    const OmbPassBodyFn body = ctx->taskbody;
    ctx->taskbody = rfxtaskbody;
    ctx->rfx->job = &job;
    ombrunparts(ctx);
    ctx->rfx->job = nullptr;
    ctx->taskbody = body;
    // A task that no body reached (none should) runs here, so that no
    // subject is left out of the sums.
    for (size_t t = 0; t < job.results.size(); ++t)
      if (!job.results[t].ran) {
        tfailure = {};
        taskobjective(ctx, job.first + int64_t(t), &job.results[t], analytic, job.wantgrads, job.notes);
      }
  } else {
    for (size_t t = 0; t < job.results.size(); ++t) {
      tfailure = {};
      if (taskobjective(ctx, job.first + int64_t(t), &job.results[t], analytic, job.wantgrads, job.notes) != 0) break;
    }
  }
  return rfxpassend(ctx, job, objective, persubject, grads);
}

// The stage parameters: the current problem's parameters.
struct StageParms {
  FitProblem* prob;
  int32_t n;
  double get(int32_t i) const {
    const FitParmRec& r = prob->parmrecs[i];
    return r.valueaddr != nullptr ? *r.valueaddr : r.current;
  }
  void set(OmbThreadCtx* ctx, int32_t i, double v) const {
    FitParmRec& r = prob->parmrecs[i];
    if (r.valueaddr != nullptr) *r.valueaddr = v;
    r.current = v;
    // Every task's instance holds its own copy of the parameter.
    ZvProgram* prog = progof(ctx->model);
    for (int32_t s = 0; prog != nullptr && s < ctx->subcount; ++s)
      if (double* a = prog->address(prog, prob->parms.items[i], ctx->subtasks[s].instance, 0)) *a = v;
  }
};

// The step of the differences of the analytic gradient: relative above 1,
// absolute below.
double stepof(double x, double rel) { return rel * std::fmax(1.0, std::fabs(x)); }

// The steps of the differences of the objective itself are in proportion
// to the parameter: a variance of 1e-3 differenced with a step of 1e-3
// would be evaluated near 0 and at twice itself.  A parameter at or near 0
// takes the step of kStepFloor.
constexpr double kStepFloor = 1e-4;
double valuestepof(double x, double rel) { return rel * std::fmax(kStepFloor, std::fabs(x)); }

const char* reasonof(int32_t status) {
  switch (status) {
    case kRfxMissing: return "an equation has a missing value at some random effects";
    case kRfxNotPd: return "the Hessian of its inner problem is not positive definite";
    case kRfxNewtonNan: return "a Newton step of its mode search is not a number";
    case kRfxNewtonLimit: return "the Newton steps of its mode search did not settle";
    case kRfxNoMass: return "no grid point has a positive likelihood";
    default: return "the program stopped at one of its observations";
  }
}

// A failed evaluation: where the stage has no usable point yet (its start),
// an error that names the cause; later, one note per run, since the
// optimizer rejects such trial points and goes on.
void reportfailure(OmbThreadCtx* ctx) {
  RfxRecord* rec = ctx->rfx;
  OmbModel* model = ctx->model;
  ZvMessages* msgs = msvc::messages(model);
  const Failure f = tfailure;
  if (rec->evaluated == 0) {
    if (f.subject == 0)
      ombmsg(msgs, kZvLevelError, f.status == kRfxMissing ? kMsgRfxCovMissing : kMsgRfxCovNotPd);
    else
      ombmsg(msgs, kZvLevelError, kMsgRfxSubject, static_cast<long long>(f.subject), reasonof(f.status));
    ombseterror(model->runopts);
    return;
  }
  if (std::atomic_ref<int32_t>(rec->failnoted).exchange(1) != 0) return;
  const std::string why = f.subject == 0 ? std::string(f.status == kRfxMissing
                                                           ? "a covariance parameter has a missing value"
                                                           : "the covariance of the random effects is not positive definite")
                                          : "subject " + std::to_string(f.subject) + ", " + reasonof(f.status);
  ombmsg(msgs, kZvLevelNote, kMsgRfxRejected, why.c_str());
  std::atomic_ref<int32_t>(model->runopts->notecount).fetch_add(1, std::memory_order_relaxed);
}

// Where the Hessian is not positive definite (away from the maximum, or
// where a variance heads for its bound of 0 and the objective is concave
// in it), its eigenvalues by their magnitude: the optimizer's Newton
// step then goes downhill along every direction with the step length the
// curvature there gives, and a direction in which every subject's gradient
// vanishes (an intercept at a start that fits each subject's mean) keeps
// its curvature.  False when the decomposition fails.
bool absolutecurvature(std::vector<double>* hess, int32_t n) {
  if (n == 0) return true;
  std::vector<double> a(*hess), w(static_cast<size_t>(n)), z(size_t(n) * size_t(n)), work(size_t(9) * size_t(n));
  const int32_t s = dlaeigen(n, a.data(), w.data(), n, z.data(), work.data());
  if (s < -30 || s > 0) return false;
  double top = 0.0;
  for (double v : w) top = std::fmax(top, std::fabs(v));
  if (!(top > 0.0)) return false;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double v = 0.0;
      for (int32_t k = 0; k < n; ++k)
        v += z[size_t(k) * size_t(n) + size_t(i)] * std::fmax(std::fabs(w[size_t(k)]), 1e-10 * top) *
             z[size_t(k) * size_t(n) + size_t(j)];
      (*hess)[dlapackidx(i, j)] = v;
    }
  return true;
}

// Whether the covariance of the random effects stands at 0 in the first
// task's instance (the bound of a variance).
bool atcovbound(OmbThreadCtx* ctx) {
  const RfxRecord& rec = *ctx->rfx;
  std::vector<double> sigma(static_cast<size_t>(rec.t));
  if (!sigmaof(ctx->model, rec, ombctxtaskfirst(ctx, fitworker(ctx)), sigma.data())) return false;
  return std::all_of(sigma.begin(), sigma.end(), [](double v) { return v == 0.0; });
}

// Whether packed Sigma has a Cholesky factor.
bool posdef(const double* sigma, int32_t q) {
  std::vector<double> l(static_cast<size_t>(q) * static_cast<size_t>(q), 0.0);
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double v = sigma[size_t(i) * size_t(i + 1) / 2 + size_t(j)];
      for (int32_t k = 0; k < j; ++k) v -= l[size_t(i * q + k)] * l[size_t(j * q + k)];
      if (i == j) {
        if (!(v > 0.0)) return false;
        l[size_t(i * q + i)] = std::sqrt(v);
      } else {
        l[size_t(i * q + j)] = v / l[size_t(j * q + j)];
      }
    }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accumulation-kernel steps: both the grid points ('q') and the mode search
// ('m') take the observation's scaled residuals.
// ---------------------------------------------------------------------------

void rfxquadobs(OmbSubTask* sub) { collect(sub); }
void rfxinnerobs(OmbSubTask* sub) { collect(sub); }

// ---------------------------------------------------------------------------
// The inner optimizer of EBESOPT (its objective: rfxinner.cpp)
// ---------------------------------------------------------------------------

int32_t rfxinnersearch(OmbThreadCtx* ctx, RfxWork* w, RfxInnerProblem& inner, int64_t nobs, double* mu) {
  if (w == nullptr || w->head.inner == nullptr || w->effects == nullptr) return kRfxInnerFailed;
  const int32_t q = inner.q();
  for (int32_t a = 0; a < q; ++a) w->effects[a] = mu[a];
  w->inner = &inner;
  w->hasbest = 0;
  w->bestf = HUGE_VAL;
  w->head.nobs = nobs;
  const int32_t run = fitrfxinnerrun(ctx, w->head.inner);
  w->inner = nullptr;
  if (run != 0 || w->hasbest == 0) return kRfxInnerFailed;
  for (int32_t a = 0; a < q; ++a) mu[a] = w->best[a];
  return 0;
}


// ---------------------------------------------------------------------------
// Passes
// ---------------------------------------------------------------------------

// The objective: the sum of the subjects' negative marginal log-likelihoods.
int32_t ombreobjpass(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = fitacc(ctx);
  double obj = 0.0;
  const int32_t s = evaluate(ctx, &obj, nullptr, nullptr, true);
  acc->rfxobjective = obj;
  acc->objective = obj;
  if (FitOutInfo* info = fstoutinfo(ctx); info != nullptr) info->rfxloglik = s == 0 ? -obj : ombmissing();
  if (s != 0) reportfailure(ctx);
  else ctx->rfx->evaluated = 1;
  return s;
}

namespace {

// The end of a gradient pass: the unperturbed evaluation's counts and
// objective in the accumulator, a failure reported.  Returns the status.
int32_t passdone(OmbThreadCtx* ctx, int32_t status, double f0, int64_t used, int64_t missing, double weight) {
  FitThreadAcc* acc = fitacc(ctx);
  acc->used = used;
  acc->missing = missing;
  acc->weighttotal = weight;
  acc->rfxobjective = f0;
  acc->objective = f0;
  if (FitOutInfo* info = fstoutinfo(ctx); info != nullptr) info->rfxloglik = status == 0 ? -f0 : ombmissing();
  if (status != 0) {
    reportfailure(ctx);
    return status;
  }
  ctx->rfx->evaluated = 1;
  return 0;
}

// The accumulator's bordered matrix: Hessian in the leading block, gradient
// in the last row, |objective| in the corner; and the gradient's norm.
void storegradhess(FitThreadAcc* acc, int32_t n, double f0, const std::vector<double>& grad,
                   const std::vector<double>& hess) {
  double* pm = acc->pmat;
  if (pm != nullptr) {
    std::memset(pm, 0, sizeof(double) * size_t(n + 1) * size_t(n + 2) / 2);
    for (size_t e = 0; e < hess.size(); ++e) pm[e] = hess[e];
    for (int32_t j = 0; j < n; ++j) pm[dlapackidx(n, j)] = grad[size_t(j)];
    pm[dlapackidx(n, n)] = std::fabs(f0);
  }
  double norm = 0.0;
  for (double g : grad) norm += g * g;
  acc->gradnorm = std::sqrt(norm);
}

// The objective with its analytic gradient, and the Hessian by central
// differences of that gradient (2n evaluations).  Where the Hessian is not
// positive definite (away from the maximum) the outer product of the
// subjects' gradients takes its place.
int32_t gradpassanalytic(OmbThreadCtx* ctx) {
  FitThreadAcc* acc = fitacc(ctx);
  StageParms sp{fitcurproblem(ctx), ctx->rfx->n};
  const int32_t n = sp.n;
  std::vector<double> theta(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) theta[size_t(i)] = sp.get(i);
  double f0 = 0.0;
  Gradients g0;
  int32_t status = evaluate(ctx, &f0, nullptr, &g0, true);
  const int64_t used = acc->used, missing = acc->missing;
  const double weight = acc->weighttotal;
  std::vector<double> full(size_t(n) * size_t(n), 0.0), hess(size_t(n) * size_t(n + 1) / 2);
  Gradients gp, gm;
  // The optimization service differences the objective one-sided itself
  // where this pass cannot step to both sides of a variance.
  const OmbMethodOptions* mo = ctx->model->methodopts;
  const bool builtin = mo == nullptr || mo->optimizer == kOptBuiltin;
  // Column i of the Hessian by central differences of the gradient with step h;
  // at or near the bound of a variance (where the step below leaves a
  // covariance that cannot be factored) by forward differences.
  auto column = [&](int32_t i, double h) {
    double fp = 0.0, fm = 0.0;
    sp.set(ctx, i, theta[size_t(i)] + h);
    const int32_t splus = evaluate(ctx, &fp, nullptr, &gp);
    sp.set(ctx, i, theta[size_t(i)] - h);
    const int32_t s = splus == 0 ? evaluate(ctx, &fm, nullptr, &gm) : splus;
    sp.set(ctx, i, theta[size_t(i)]);
    if (builtin && splus == 0 && s == kRfxNotPd && tfailure.subject == 0) {
      tfailure = {};
      for (int32_t j = 0; j < n; ++j)
        full[size_t(j) * size_t(n) + size_t(i)] = (gp.total[size_t(j)] - g0.total[size_t(j)]) / h;
      return 0;
    }
    if (s != 0) return s;
    for (int32_t j = 0; j < n; ++j)
      full[size_t(j) * size_t(n) + size_t(i)] = (gp.total[size_t(j)] - gm.total[size_t(j)]) / (2.0 * h);
    return 0;
  };
  auto symmetrize = [&] {
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j)
        hess[dlapackidx(i, j)] =
            0.5 * (full[size_t(i) * size_t(n) + size_t(j)] + full[size_t(j) * size_t(n) + size_t(i)]);
  };
  for (int32_t i = 0; i < n && status == 0; ++i) status |= column(i, stepof(theta[size_t(i)], kGradDiffStep));
  // A step that is a sizable part of the parameter's standard error (a
  // variance of 1e-3 differenced with a step of 1e-4) biases its column by
  // the gradient's curvature over the step: such a column is differenced
  // again with a step of kStepPerStdErr standard errors of the Hessian
  // before, until every step is within that (a Hessian far off by its
  // steps gives standard errors that are themselves off).
  std::vector<double> steps(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) steps[size_t(i)] = stepof(theta[size_t(i)], kGradDiffStep);
  for (int32_t round = 0; round < kStepRounds && status == 0; ++round) {
    symmetrize();
    std::vector<double> l;
    if (rfxla::cholpacked(hess.data(), n, &l) != 0) break;
    std::vector<double> inv(hess.size());
    rfxla::cholinverse(l, n, inv.data());
    bool again = false;
    for (int32_t i = 0; i < n && status == 0; ++i) {
      const double h = kStepPerStdErr * std::sqrt(inv[dlapackidx(i, i)]);
      if (!(h > 0.0) || steps[size_t(i)] <= h * kStepSlack) continue;
      steps[size_t(i)] = h;
      status |= column(i, h);
      again = true;
    }
    if (!again) break;
  }
  if (int32_t s = passdone(ctx, status, f0, used, missing, weight); s != 0) return s;
  symmetrize();
  // On the bound of a variance the optimizer holds the variance by its
  // restriction and uses the Hessian of the other directions as it is: the
  // objective may well be concave in the variance there.
  if (!packedposdef(hess, n) && !atcovbound(ctx) && !absolutecurvature(&hess, n)) {
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        double v = 0.0;
        for (const std::vector<double>& g : g0.subjects) v += g[size_t(i)] * g[size_t(j)];
        hess[dlapackidx(i, j)] = v;
      }
  }
  storegradhess(acc, n, f0, g0.total, hess);
  return 0;
}

}  // namespace

// The objective with its gradient and Hessian in the stage parameters into
// the accumulator's bordered matrix: from the program's derivatives where
// the record has them, else by central differences of the objective.
int32_t ombregradpass(OmbThreadCtx* ctx) {
  if (analyticfor(ctx)) return gradpassanalytic(ctx);
  FitThreadAcc* acc = fitacc(ctx);
  StageParms sp{fitcurproblem(ctx), 0};
  sp.n = sp.prob != nullptr ? sp.prob->nparms : 0;
  const int32_t n = sp.n;
  std::vector<double> theta(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) theta[size_t(i)] = sp.get(i);
  double f0 = 0.0;
  // the objective at the point, with its subjects' terms (the forward
  // differences below use both)
  std::vector<double> s0_;
  int32_t status = evaluate(ctx, &f0, &s0_, nullptr, true);
  const int64_t used = acc->used, missing = acc->missing;
  const double weight = acc->weighttotal;
  auto at = [&](std::initializer_list<std::pair<int32_t, double>> moves, double* f,
                std::vector<double>* persubject = nullptr) {
    for (auto [i, h] : moves) sp.set(ctx, i, theta[size_t(i)] + h);
    const int32_t s = evaluate(ctx, f, persubject);
    for (auto [i, h] : moves) sp.set(ctx, i, theta[size_t(i)]);
    return s;
  };
  std::vector<double> grad(static_cast<size_t>(n)), hess(static_cast<size_t>(n) * static_cast<size_t>(n + 1) / 2);
  // The subjects' gradients, for the outer-product matrix.
  std::vector<std::vector<double>> subgrad(static_cast<size_t>(n));
  std::vector<double> sp_(0), sm_(0), s2_(0);
  // A parameter whose backward point cannot be evaluated (a variance at its
  // bound 0, where the covariance below it is not one) is differenced
  // forward, to second order for the gradient.
  std::vector<char> forward(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n && status == 0; ++i) {
    const double h = valuestepof(theta[size_t(i)], kGradStep);
    double fp = 0.0, fm = 0.0;
    status |= at({{i, h}}, &fp, &sp_);
    const int32_t back = status == 0 ? at({{i, -h}}, &fm, &sm_) : 0;
    if (back == kRfxNotPd && tfailure.subject == 0) {
      tfailure = {};
      double f2 = 0.0;
      status |= at({{i, 2.0 * h}}, &f2, &s2_);
      forward[size_t(i)] = 1;
      grad[size_t(i)] = (-3.0 * f0 + 4.0 * fp - f2) / (2.0 * h);
      for (size_t k = 0; k < sp_.size() && k < s2_.size() && k < s0_.size(); ++k)
        subgrad[size_t(i)].push_back((-3.0 * s0_[k] + 4.0 * sp_[k] - s2_[k]) / (2.0 * h));
      continue;
    }
    status |= back;
    grad[size_t(i)] = (fp - fm) / (2.0 * h);
    for (size_t k = 0; k < sp_.size() && k < sm_.size(); ++k) subgrad[size_t(i)].push_back((sp_[k] - sm_[k]) / (2.0 * h));
  }
  // the objective one Hessian step up in each parameter, for the forward
  // cross differences
  std::vector<double> fplus(static_cast<size_t>(n));
  for (int32_t i = 0; i < n && status == 0; ++i) {
    const double hi = valuestepof(theta[size_t(i)], kHessStep);
    const bool fi = forward[size_t(i)] != 0;
    double fp = 0.0, fm = 0.0;
    status |= at({{i, hi}}, &fp);
    fplus[size_t(i)] = fp;
    status |= at({{i, fi ? 2.0 * hi : -hi}}, &fm);
    hess[dlapackidx(i, i)] = (fi ? f0 - 2.0 * fp + fm : fp - 2.0 * f0 + fm) / (hi * hi);
    for (int32_t j = 0; j < i && status == 0; ++j) {
      const double hj = valuestepof(theta[size_t(j)], kHessStep);
      if (fi || forward[size_t(j)] != 0) {
        double fpp = 0.0;
        status |= at({{i, hi}, {j, hj}}, &fpp);
        hess[dlapackidx(i, j)] = (fpp - fplus[size_t(i)] - fplus[size_t(j)] + f0) / (hi * hj);
        continue;
      }
      double fpp = 0.0, fpm = 0.0, fmp = 0.0, fmm = 0.0;
      status |= at({{i, hi}, {j, hj}}, &fpp);
      status |= at({{i, hi}, {j, -hj}}, &fpm);
      status |= at({{i, -hi}, {j, hj}}, &fmp);
      status |= at({{i, -hi}, {j, -hj}}, &fmm);
      hess[dlapackidx(i, j)] = (fpp - fpm - fmp + fmm) / (4.0 * hi * hj);
    }
  }
  if (int32_t s = passdone(ctx, status, f0, used, missing, weight); s != 0) return s;
  // Away from the maximum the Hessian need not be positive definite, and the
  // optimizer would hold the directions of negative curvature still (a
  // random intercept and slope then stops short of its maximum, reported as
  // not converged): there the outer product of the subjects' gradients takes
  // its place.
  if (!packedposdef(hess, n) && !absolutecurvature(&hess, n)) {
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) {
        double v = 0.0;
        for (size_t k = 0; k < subgrad[size_t(i)].size() && k < subgrad[size_t(j)].size(); ++k)
          v += subgrad[size_t(i)][k] * subgrad[size_t(j)][k];
        hess[dlapackidx(i, j)] = v;
      }
  }
  storegradhess(acc, n, f0, grad, hess);
  return 0;
}

}  // namespace omb
