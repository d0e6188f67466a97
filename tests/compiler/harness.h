// A small driver for compiled programs in tests: compile, set inputs through
// the value addresses, run observations the way the observation loop does
// (reset, inputs, execute), read results.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "kelpix.h"
#include "zvprogram.h"

namespace kelpixtest {

inline uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}
inline bool missing(double x) { return (bits(x) >> 48) == 0xFFFF; }
inline double missingcode(uint8_t code) {
  const uint64_t b = 0xFFFF000000000000ull | (static_cast<uint64_t>(code) << 40);
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
inline const double kMiss = missingcode(0xD1);

class Prog {
 public:
  explicit Prog(const std::string& src, int ntasks = 1) {
    p_ = kelpix::kelpixcompile(src, ntasks, nullptr, &diags_);
    if (p_ != nullptr) fullreset();
  }
  ~Prog() { kelpix::kelpixfree(p_); }
  Prog(const Prog&) = delete;
  Prog& operator=(const Prog&) = delete;

  bool ok() const { return p_ != nullptr; }
  omb::ZvProgram* p() const { return p_; }
  const std::vector<kelpix::Diagnostic>& diags() const { return diags_; }
  std::string errors() const {
    std::string s;
    for (auto& d : diags_) s += d.text + "\n";
    return s;
  }

  omb::ZvSymbol* sym(const std::string& name) const { return p_->find(p_, name.data(), static_cast<int64_t>(name.size()), 0); }
  void* inst(int task = 0) const { return p_->instance(p_, task); }
  double* addr(const std::string& name, int task = 0) const {
    omb::ZvSymbol* s = sym(name);
    return s != nullptr ? p_->address(p_, s, inst(task), 0) : nullptr;
  }
  double get(const std::string& name, int task = 0) const {
    double* a = addr(name, task);
    EXPECT_NE(a, nullptr) << name;
    return a != nullptr ? *a : -12345.0;
  }
  void set(const std::string& name, double v, int task = 0) const {
    double* a = addr(name, task);
    ASSERT_NE(a, nullptr) << name;
    *a = v;
  }
  void fullreset(int task = 0) const {
    omb::ZvResetRecord r{};
    r.full = 1;
    r.restart = 1;
    p_->reset(p_, task, &r);
  }
  // One observation: reset, inputs, execute code 0.  Returns the status.
  int64_t obs(const std::map<std::string, double>& inputs, int task = 0, uint32_t code = 0) const {
    omb::ZvResetRecord r{};
    p_->reset(p_, task, &r);
    for (auto& [n, v] : inputs) set(n, v, task);
    omb::FitExecRequest req{};
    req.code = code;
    req.task = static_cast<uint32_t>(task);
    req.count = 1;
    req.self56 = &req.odebase;
    return p_->run(p_, &req);
  }

 private:
  omb::ZvProgram* p_ = nullptr;
  std::vector<kelpix::Diagnostic> diags_;
};


// The lists of returned patterns are the caller's (method 109 frees them).
inline void freelists(omb::ZvProgram* p, std::initializer_list<omb::ZvSymList*> lists) {
  for (omb::ZvSymList* l : lists) p->freelist(p, l);
}
inline void freepattern(omb::ZvProgram* p, omb::SimPattern& x) { freelists(p, {&x.rows, &x.columns, &x.entries}); }
inline void freepattern(omb::ZvProgram* p, omb::RfxPattern2& x) { freelists(p, {&x.rows, &x.first, &x.second, &x.entries}); }
inline void freepattern(omb::ZvProgram* p, omb::RfxPattern3& x) {
  freelists(p, {&x.rows, &x.first, &x.second, &x.third, &x.entries});
}

// A symbol list of the named symbols of a program (each must exist).
inline omb::ZvSymList symlist(const Prog& prog, const std::vector<std::string>& names) {
  omb::ZvSymList l{};
  omb::ZvProgram* p = prog.p();
  p->initlist(p, &l, 4);
  for (const std::string& n : names) {
    omb::ZvSymbol* s = prog.sym(n);
    EXPECT_NE(s, nullptr) << n;
    if (s != nullptr) p->append(p, &l, s);
  }
  return l;
}


// Asks the program for the derivatives of the named functions with respect
// to the named variables; nothing when no function is named.
inline void requestderivatives(const Prog& prog, const std::vector<std::string>& functions,
                               const std::vector<std::string>& variables) {
  if (functions.empty()) return;
  omb::ZvProgram* p = prog.p();
  omb::ZvSymList f = symlist(prog, functions), v = symlist(prog, variables);
  omb::ZvDerivRequest req{};
  req.functions = &f;
  req.variables = &v;
  ASSERT_EQ(p->derivatives(p, &req, 0), 0);
  freepattern(p, req.pattern);
  freelists(p, {&f, &v});
}

}  // namespace kelpixtest
