// Callback harness: drives the built-in optimizer on small textbook problems
// given by objective, gradient, Hessian and constraint callbacks.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "opt/opt.h"

namespace omb::testing {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

struct Constraint {
  bool inequality;  // value >= 0 satisfied; else value = 0
  std::function<double(const Vec&)> value;
  std::function<Vec(const Vec&)> gradient;
  std::function<Mat(const Vec&)> hessian;  // empty for a linear row
};

struct Problem {
  std::string name;
  int n;
  std::function<double(const Vec&)> f;
  std::function<Vec(const Vec&)> grad;
  std::function<Mat(const Vec&)> hess;
  std::vector<Constraint> cons;
};

// Owns the optimizer, its pool and the doubles that constraint records point to.
class Harness {
 public:
  // reserve: room for further equality records (added later by a caller).
  Harness(const Problem& p, uint8_t method, uint8_t derivmode, int reserve = 0) : prob_(p) {
    pool_ = optpoolnew();
    int neq = 0, nineq = 0;
    for (const auto& c : p.cons) (c.inequality ? nineq : neq) += 1;
    core_ = optbicreate(pool_, p.n, neq + reserve, nineq);
    core_->method = method;
    core_->derivmode = derivmode;
    core_->problem = this;
    core_->objfn = objcb;
    core_->gradfn = gradcb;
    core_->hessfn = hesscb;
    core_->ls.lsmaxtrials = core_->maxsubit;
    const size_t k = p.cons.size();
    values_.assign(k, 0.0);
    coefs_.assign(k, Vec(size_t(p.n), 0.0));
    hvals_.assign(k, Vec(size_t(p.n) * size_t(p.n), 0.0));
    if (k > 0) {
      core_->confn = concb;
      core_->congradfn = congradcb;
    }
    for (size_t i = 0; i < k; ++i) {
      const Constraint& c = p.cons[i];
      std::vector<int32_t> terms(size_t(p.n));
      for (int j = 0; j < p.n; ++j) terms[size_t(j)] = j;
      std::vector<int32_t> partner, entryparm;
      if (c.hessian)
        for (int a = 0; a < p.n; ++a)
          for (int b = 0; b < p.n; ++b) entryparm.push_back(a), partner.push_back(b);
      fill_.push_back(Fill{this, int(i)});
      optbiaddcon(terms.data(), p.n, c.inequality ? 1 : 0, partner.data(), entryparm.data(),
                  int32_t(entryparm.size()), "row", nullptr, core_, fillcb, nullptr);
    }
    // The fill callback needs the record's index: records are added in order,
    // so bind after the fact.
    bindall();
  }
  ~Harness() { optpooldel(pool_); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  OptCore* core() { return core_; }
  void start(const Vec& x) {
    std::memcpy(core_->xtrial, x.data(), sizeof(double) * x.size());
    std::memcpy(core_->xcur, x.data(), sizeof(double) * x.size());
  }
  Vec x() const { return Vec(core_->xcur, core_->xcur + prob_.n); }
  double f() const { return prob_.f(x()); }
  int hesscalls = 0;
  int objcalls = 0;
  double offset = 0.0;  // constant added to the objective the optimizer sees

 private:
  struct Fill {
    Harness* h;
    int index;
  };
  static Vec at(OptCore* core) {
    auto* h = static_cast<Harness*>(core->problem);
    return Vec(core->xtrial, core->xtrial + h->prob_.n);
  }
  static int32_t objcb(OptCore* core) {
    auto* h = static_cast<Harness*>(core->problem);
    h->objcalls += 1;
    core->obj = h->prob_.f(at(core)) + h->offset;
    core->nobs = 100;
    return 0;
  }
  static int32_t gradcb(OptCore* core) {
    auto* h = static_cast<Harness*>(core->problem);
    const Vec x = at(core), g = h->prob_.grad(x);
    for (int i = 0; i < h->prob_.n; ++i) core->grad[i] = g[size_t(i)];
    core->grad[h->prob_.n] = h->prob_.f(x) + h->offset;
    return 0;
  }
  static int32_t hesscb(OptCore* core) {
    auto* h = static_cast<Harness*>(core->problem);
    h->hesscalls += 1;
    const int n = h->prob_.n;
    const Vec x = at(core), g = h->prob_.grad(x);
    const Mat hm = h->prob_.hess(x);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) core->mat[i * (i + 1) / 2 + j] = hm[size_t(i)][size_t(j)];
      core->mat[n * (n + 1) / 2 + i] = g[size_t(i)];
    }
    core->mat[n * (n + 1) / 2 + n] = h->prob_.f(x) + h->offset;
    core->nobs = 100;
    return 0;
  }
  static int32_t concb(OptCore* core) {
    auto* h = static_cast<Harness*>(core->problem);
    const Vec x = at(core);
    for (size_t i = 0; i < h->prob_.cons.size(); ++i) h->values_[i] = h->prob_.cons[i].value(x);
    return 0;
  }
  static int32_t congradcb(OptCore* core) {
    auto* h = static_cast<Harness*>(core->problem);
    const Vec x = at(core);
    const int n = h->prob_.n;
    for (size_t i = 0; i < h->prob_.cons.size(); ++i) {
      const Constraint& c = h->prob_.cons[i];
      h->values_[i] = c.value(x);
      const Vec g = c.gradient(x);
      std::copy(g.begin(), g.end(), h->coefs_[i].begin());  // keep the bound addresses
      if (c.hessian) {
        const Mat hm = c.hessian(x);
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) h->hvals_[i][size_t(a * n + b)] = hm[size_t(a)][size_t(b)];
      }
    }
    return 0;
  }
  static void fillcb(void*, int32_t, int32_t, double**) {}
  void bindall();

  Problem prob_;
  OptPool* pool_ = nullptr;
  OptCore* core_ = nullptr;
  Vec values_;
  Mat coefs_;
  Mat hvals_;
  std::vector<Fill> fill_;
};

// Points each record's value, coefficient and second-derivative slots at the
// harness's storage (equalities and inequalities keep their own lists).
inline void Harness::bindall() {
  int eq = 0, in = 0;
  const int n = prob_.n;
  for (size_t i = 0; i < prob_.cons.size(); ++i) {
    OptConstraint* rec = prob_.cons[i].inequality ? core_->ineqlist[in++] : core_->eqlist[eq++];
    rec->valueptr = &values_[i];
    for (int j = 0; j < n; ++j) rec->coefs[j] = &coefs_[i][size_t(j)];
    if (rec->second != nullptr) {
      // Entries are compressed by parameter a with partners in reverse order.
      for (int a = 0; a < n; ++a)
        for (int32_t e = rec->second->start[a]; e < rec->second->start[a + 1]; ++e)
          rec->second->values[e] = &hvals_[i][size_t(a * n + rec->second->partner[e])];
    }
  }
}

}  // namespace omb::testing
