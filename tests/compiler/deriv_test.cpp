// Analytic derivatives of compiled programs (methods 21, 22, 23): every
// derivative of order 1, 2 and 3 agrees with central finite differences of
// the order below at random points, structural zeros are absent, constant
// derivatives are class 'l' symbols, and each (function, variables) pair has
// one symbol whatever the request.
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>

#include "buildpaths.h"
#include "harness.h"
#include "hostrt.h"

using kelpixtest::freepattern;
using kelpixtest::missing;
using kelpixtest::Prog;

namespace {


std::string nameof(const omb::ZvSymbol* s) { return std::string(s->name, s->namelen); }

// A model run the way the observation loop runs it: full reset, then per
// observation the reset, the inputs (data and parameter values), and an
// execution that asks for derivatives.
struct Runner {
  const Prog& prog;
  std::vector<std::map<std::string, double>> data;  // one map per observation

  int64_t run(const std::map<std::string, double>& parms) const {
    omb::ZvProgram* p = prog.p();
    prog.fullreset();
    int64_t st = 0;
    for (const auto& row : data) {
      omb::ZvResetRecord r{};
      p->reset(p, 0, &r);
      for (auto& [n, v] : parms) prog.set(n, v);
      for (auto& [n, v] : row) prog.set(n, v);
      omb::FitExecRequest req{};
      req.derivlevel = 1;
      req.count = 1;
      req.self56 = &req.odebase;
      st = p->run(p, &req);
    }
    return st;
  }
  double value(const std::map<std::string, double>& parms, const omb::ZvSymbol* s) const {
    run(parms);
    return *prog.p()->address(prog.p(), const_cast<omb::ZvSymbol*>(s), prog.inst(), 0);
  }
  // central difference of symbol s in variable v (a parameter or a data value
  // of the last observation)
  double fd(std::map<std::string, double> parms, const omb::ZvSymbol* s, const std::string& v, double h) const {
    const bool isparm = parms.count(v) != 0;
    auto shift = [&](double by) {
      if (isparm) {
        std::map<std::string, double> moved = parms;
        moved[v] += by;
        return value(moved, s);
      }
      Runner r2{prog, data};
      r2.data.back()[v] += by;
      return r2.value(parms, s);
    };
    const double up = shift(h);
    const double down = shift(-h);
    return (up - down) / (2 * h);
  }
};

struct DerivCase {
  const char* name;
  const char* program;
  std::vector<std::string> functions;
  std::vector<std::string> parms;      // variables of differentiation with random values
  double lo, hi;                       // their range
  std::vector<std::string> datanames;  // data variables with random values
  int nobs;
  int maxorder;
  std::vector<std::pair<std::string, std::string>> zeros;  // (function, variable) with no first derivative
};

const DerivCase kCases[] = {
    {"polynomial", "y = a + b * x + c * x ** 2 + a * b * x ** 3;", {"RESID.Y", "PRED.Y"}, {"A", "B", "C"}, -2, 2, {"X", "Y"}, 1, 3, {}},
    {"exp and log", "y = EXP(a * x) + LOG(b + x * x) * c;", {"RESID.Y"}, {"A", "B", "C"}, 0.2, 1.5, {"X", "Y"}, 1, 3, {}},
    {"parameter exponents", "y = a * x ** b + (x + 1) ** (a * b);", {"RESID.Y"}, {"A", "B"}, 0.3, 1.2, {"X", "Y"}, 1, 3, {}},
    {"branches", "IF x > 0.5 THEN y = a * x * b; ELSE y = EXP(b) - a * c;", {"RESID.Y"}, {"A", "B", "C"}, -1, 1, {"X", "Y"}, 1, 3, {}},
    {"lags and differences", "lz = LAG(z); IF MISSING(lz) THEN lz = 0; z = a * x + b * lz; y = z + c * DIF(x * a) + LAG2(a * x * x);", {"RESID.Y"}, {"A", "B", "C"}, 0.1, 0.9, {"X", "Y"}, 5, 3, {}},
    {"user functions", "FUNCTION f(u, v); t = u * EXP(v); RETURN(t + u * u); ENDFUNC; y = f(a, b * x) + f(c, a);", {"RESID.Y"}, {"A", "B", "C"}, -1, 1, {"X", "Y"}, 1, 3, {}},
    {"arrays at run-time indexes", "ARRAY p[3] p1 p2 p3; DO i = 1 TO 3; p[i] = a ** i * x; END; k = 2; y = p[k] + p1 * b + p[3] * c;", {"RESID.Y"}, {"A", "B", "C"}, 0.2, 1.4, {"X", "Y"}, 1, 3, {}},
    {"chains through run-time indexes", "ARRAY p[4]; ARRAY q[2]; p[1] = a; DO i = 2 TO 4; p[i] = p[i - 1] * b + x; END; q[2] = c * x; q[1] = 1; k = 2; DO j = 1 TO 2; IF j = 1 THEN q[j] = q[j] + p[k]; END; y = p[4] + c * q[1];", {"RESID.Y"}, {"A", "B", "C"}, 0.2, 1.4, {"X", "Y"}, 1, 3, {}},
    {"loop accumulation", "t = 0; DO i = 1 TO 3; t = t + a ** i / i; END; y = t * x + b * SQRT(a);", {"RESID.Y"}, {"A", "B"}, 0.2, 1.4, {"X", "Y"}, 1, 3, {{"RESID.Y", "C"}}},
    {"retained sums", "RETAIN s 0; s = s + a * x * b; y = s * c;", {"RESID.Y"}, {"A", "B", "C"}, -1, 1, {"X", "Y"}, 4, 3, {}},
    {"functions of the library", "y = SIN(a * x) + COS(b) * TANH(c * x) + ABS(a - 3) + LOGISTIC(b * c) + PROBNORM(a * c) + ATAN(b * x) + MAX(a, b * x) + MIN(c, 0.1);", {"RESID.Y"}, {"A", "B", "C"}, -1, 1, {"X", "Y"}, 1, 3, {}},
    {"data overwritten in one branch", "IF x > 0 THEN w = a * x; y = w * b + c;", {"RESID.Y"}, {"A", "B", "C"}, -1, 1, {"X", "Y", "W"}, 1, 3, {}},
    {"jumps", "t = a; IF x > 0 THEN GOTO done; t = t * b * x; done: y = t * c + a * b;", {"RESID.Y"}, {"A", "B", "C"}, -1, 1, {"X", "Y"}, 1, 3, {}},
    {"gamma functions", "y = LGAMMA(a * x + 1) + GAMMA(b + 1) * c;", {"RESID.Y"}, {"A", "B", "C"}, 0.5, 1.5, {"X", "Y"}, 1, 2, {}},
    {"division and self-reference", "u = a / (b + x * x); u = u * u + c / u; y = u;", {"RESID.Y"}, {"A", "B", "C"}, 0.5, 1.5, {"X", "Y"}, 1, 3, {}},
    {"simultaneous equations in the data", "y1 = a * y2 + x; y2 = b * y1;", {"RESID.Y1", "RESID.Y2"}, {"A", "B", "Y1", "Y2", "X"}, 0.2, 1.5, {}, 1, 2, {{"RESID.Y2", "Y1"}}},
};

// Values of the symbols of a pattern's entries, by entry.
std::vector<double> entryvalues(const Prog& prog, const omb::ZvSymList& entries) {
  std::vector<double> v;
  for (uint32_t k = 0; k < entries.count; ++k) v.push_back(*prog.p()->address(prog.p(), entries.items[k], prog.inst(), 0));
  return v;
}

void expectnear(double analytic, double numeric, const std::string& what) {
  const double tol = 2e-5 * std::max(1.0, std::fabs(numeric));
  EXPECT_FALSE(missing(analytic)) << what;
  EXPECT_NEAR(analytic, numeric, tol) << what;
}

TEST(CompilerDerivatives, AgreeWithFiniteDifferencesToThirdOrder) {
  std::mt19937 rng(20261214);
  for (const DerivCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    omb::ZvProgram* p = prog.p();
    omb::ZvSymList funcs = kelpixtest::symlist(prog, c.functions);
    omb::ZvSymList vars = kelpixtest::symlist(prog, c.parms);
    omb::ZvDerivRequest r1{};
    r1.functions = &funcs;
    r1.variables = &vars;
    r1.code1 = 1;
    r1.code2 = 112;
    r1.code3 = 1;
    ASSERT_EQ(p->derivatives(p, &r1, 0), 0);
    const omb::SimPattern& p1 = r1.pattern;
    ASSERT_EQ(p1.rows.count, funcs.count);
    ASSERT_EQ(p1.columns.count, vars.count);
    // counts agree with the index arrays
    std::vector<uint32_t> rc(funcs.count), cc(vars.count);
    for (uint32_t e = 0; e < p1.entries.count; ++e) {
      ++rc[p1.rowindex[e]];
      ++cc[p1.colindex[e]];
    }
    for (uint32_t k = 0; k < funcs.count; ++k) EXPECT_EQ(rc[k], p1.rowcounts[k]);
    for (uint32_t k = 0; k < vars.count; ++k) EXPECT_EQ(cc[k], p1.colcounts[k]);
    for (auto& [f, v] : c.zeros) {
      for (uint32_t e = 0; e < p1.entries.count; ++e)
        EXPECT_FALSE(nameof(p1.rows.items[p1.rowindex[e]]) == f && nameof(p1.columns.items[p1.colindex[e]]) == v)
            << "structural zero " << f << " / " << v << " is present";
    }
    // second order: the derivatives of the entries, combined
    omb::ZvDerivRequest r2{};
    r2.functions = const_cast<omb::ZvSymList*>(&p1.entries);
    r2.variables = &vars;
    ASSERT_EQ(p->derivatives(p, &r2, 1), 0);
    omb::ZvCombine2Request q2{};
    q2.first = &r1.pattern;
    q2.second = &r2.pattern;
    ASSERT_EQ(p->combine(p, &q2), 0);
    const omb::RfxPattern2& h = q2.result;
    // third order
    omb::ZvDerivRequest r3{};
    omb::ZvCombine3Request q3{};
    if (c.maxorder >= 3) {
      r3.functions = const_cast<omb::ZvSymList*>(&h.entries);
      r3.variables = &vars;
      ASSERT_EQ(p->derivatives(p, &r3, 1), 0);
      q3.first = &q2.result;
      q3.second = &r3.pattern;
      ASSERT_EQ(p->combine3(p, &q3, nullptr), 0);
    }
    // both orders of every pair, one symbol
    for (uint32_t e = 0; e < h.entries.count; ++e) {
      bool mirrored = false;
      for (uint32_t f = 0; f < h.entries.count; ++f)
        mirrored |= h.rowindex[f] == h.rowindex[e] && h.index1[f] == h.index2[e] && h.index2[f] == h.index1[e] &&
                    h.entries.items[f] == h.entries.items[e];
      EXPECT_TRUE(mirrored) << nameof(h.entries.items[e]);
    }
    for (int point = 0; point < 3; ++point) {
      SCOPED_TRACE(point);
      std::uniform_real_distribution<double> u(c.lo, c.hi);
      std::map<std::string, double> parms;
      for (const std::string& n : c.parms) parms[n] = u(rng);
      Runner run{prog, {}};
      for (int k = 0; k < c.nobs; ++k) {
        std::map<std::string, double> row;
        for (const std::string& n : c.datanames) row[n] = u(rng);
        run.data.push_back(row);
      }
      // data variables among the variables of differentiation are inputs of
      // the last observation
      std::map<std::string, double> p0;
      for (auto& [n, v] : parms) {
        if (std::find(c.datanames.begin(), c.datanames.end(), n) == c.datanames.end()) p0[n] = v;
      }
      const double hstep = 1e-5;
      // ---- order 1 against differences of the function
      ASSERT_EQ(run.run(p0), 0);
      const std::vector<double> d1 = entryvalues(prog, p1.entries);
      for (uint32_t e = 0; e < p1.entries.count; ++e) {
        const std::string what = nameof(p1.entries.items[e]);
        expectnear(d1[e], run.fd(p0, p1.rows.items[p1.rowindex[e]], nameof(p1.columns.items[p1.colindex[e]]), hstep), what);
      }
      // every absent entry is zero
      for (uint32_t rr = 0; rr < funcs.count; ++rr)
        for (uint32_t cc2 = 0; cc2 < vars.count; ++cc2) {
          bool present = false;
          for (uint32_t e = 0; e < p1.entries.count; ++e) present |= p1.rowindex[e] == rr && p1.colindex[e] == cc2;
          if (!present) {
            EXPECT_NEAR(run.fd(p0, funcs.items[rr], nameof(vars.items[cc2]), hstep), 0.0, 1e-7)
                << nameof(funcs.items[rr]) << " / " << nameof(vars.items[cc2]);
          }
        }
      // ---- order 2 against differences of the first derivatives
      run.run(p0);
      const std::vector<double> d2 = entryvalues(prog, h.entries);
      for (uint32_t e = 0; e < h.entries.count; ++e) {
        // the first-order entry (row, index1)
        const omb::ZvSymbol* first = nullptr;
        for (uint32_t k = 0; k < p1.entries.count; ++k)
          if (p1.rowindex[k] == h.rowindex[e] && p1.colindex[k] == h.index1[e]) first = p1.entries.items[k];
        ASSERT_NE(first, nullptr);
        expectnear(d2[e], run.fd(p0, first, nameof(h.second.items[h.index2[e]]), hstep), nameof(h.entries.items[e]));
      }
      if (c.maxorder < 3) continue;
      // ---- order 3 against differences of the second derivatives
      const omb::RfxPattern3& t = q3.result;
      run.run(p0);
      const std::vector<double> d3 = entryvalues(prog, t.entries);
      for (uint32_t e = 0; e < t.entries.count; ++e) {
        const omb::ZvSymbol* second = nullptr;
        for (uint32_t k = 0; k < h.entries.count; ++k)
          if (h.rowindex[k] == t.rowindex[e] && h.index1[k] == t.index1[e] && h.index2[k] == t.index2[e])
            second = h.entries.items[k];
        ASSERT_NE(second, nullptr);
        expectnear(d3[e], run.fd(p0, second, nameof(t.third.items[t.index3[e]]), hstep), nameof(t.entries.items[e]));
      }
    }
    for (omb::ZvSymList* l : {&funcs, &vars}) p->freelist(p, l);
    freepattern(p, r1.pattern);
    freepattern(p, r2.pattern);
    freepattern(p, q2.result);
    if (c.maxorder >= 3) {
      freepattern(p, r3.pattern);
      freepattern(p, q3.result);
    }
  }
}

}  // namespace

namespace {

struct Request {
  omb::ZvSymList funcs{};
  omb::ZvSymList vars{};
  omb::ZvDerivRequest req{};
  Request(const Prog& prog, const std::vector<std::string>& f, const std::vector<std::string>& v)
      : funcs(kelpixtest::symlist(prog, f)), vars(kelpixtest::symlist(prog, v)) {
    req.functions = &funcs;
    req.variables = &vars;
  }
  // the entry of (function, variable), or null
  omb::ZvSymbol* at(const std::string& f, const std::string& v) const {
    const omb::SimPattern& p = req.pattern;
    for (uint32_t e = 0; e < p.entries.count; ++e)
      if (nameof(p.rows.items[p.rowindex[e]]) == f && nameof(p.columns.items[p.colindex[e]]) == v) return p.entries.items[e];
    return nullptr;
  }
};

// Constant derivatives are literals, structural zeros are absent, and one
// symbol serves every request of the same (function, variables).
TEST(CompilerDerivatives, ConstantsZerosNamesAndSharing) {
  Prog prog("y = a + b * x + 3 * c + a * b * d * x; PARMS a 1 b 1 c 1 d 1 e 1;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  Request r(prog, {"RESID.Y"}, {"A", "B", "C", "D", "E"});
  ASSERT_EQ(p->derivatives(p, &r.req, 0), 0);
  struct Expect {
    const char* var;
    char cls;        // 0: absent
    const char* name;
  };
  const Expect expect[] = {{"A", 'd', "@RESID.Y/@A"}, {"B", 'd', "@RESID.Y/@B"}, {"C", 'l', "3"}, {"D", 'd', "@RESID.Y/@D"}, {"E", 0, ""}};
  for (const Expect& x : expect) {
    SCOPED_TRACE(x.var);
    omb::ZvSymbol* s = r.at("RESID.Y", x.var);
    if (x.cls == 0) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cls, x.cls);
    EXPECT_EQ(nameof(s), x.name);
  }
  EXPECT_EQ(r.req.pattern.rowcounts[0], 4u);
  EXPECT_EQ(r.req.pattern.colcounts[4], 0u);
  EXPECT_NE(r.req.pattern.pool, nullptr);
  // the literal holds its value in every instance
  EXPECT_EQ(*p->address(p, r.at("RESID.Y", "C"), prog.inst(), 0), 3.0);
  // the same symbols from a second request, in another order
  Request again(prog, {"PRED.Y", "RESID.Y"}, {"D", "B"});
  ASSERT_EQ(p->derivatives(p, &again.req, 0), 0);
  EXPECT_EQ(again.at("RESID.Y", "B"), r.at("RESID.Y", "B"));
  EXPECT_EQ(again.at("RESID.Y", "D"), r.at("RESID.Y", "D"));
  EXPECT_EQ(nameof(again.at("PRED.Y", "D")), "@PRED.Y/@D");
  // second derivatives: d(dR/dA)/dB and d(dR/dB)/dA are one symbol; pure
  // second derivatives of this model are structural zeros
  Request second(prog, {"@RESID.Y/@A", "@RESID.Y/@B"}, {"A", "B"});
  ASSERT_EQ(p->derivatives(p, &second.req, 1), 0);
  omb::ZvSymbol* ab = second.at("@RESID.Y/@A", "B");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab, second.at("@RESID.Y/@B", "A"));
  EXPECT_EQ(nameof(ab), "@@RESID.Y/@A/@B");
  EXPECT_EQ(second.at("@RESID.Y/@A", "A"), nullptr);
  EXPECT_EQ(second.at("@RESID.Y/@B", "B"), nullptr);
  // look-ups by name; partner and variable of differentiation
  EXPECT_EQ(p->findderivative(p, "@@RESID.Y/@A/@B", 15, 0), ab);
  EXPECT_EQ(p->findderivative(p, "@RESID.Y/@C", 11, 0), r.at("RESID.Y", "C"));
  EXPECT_EQ(p->findderivative(p, "RESID.Y", 7, 0), nullptr);
  EXPECT_EQ(p->findderivative(p, "@RESID.Y/@E", 11, 0), nullptr);
  EXPECT_EQ(p->partner(ab, 0, 0), prog.sym("@RESID.Y/@A"));
  EXPECT_EQ(p->partner(prog.sym("@RESID.Y/@A"), 0, 0), prog.sym("RESID.Y"));
  EXPECT_EQ(p->diffvariable(ab, 0, 0), prog.sym("B"));
  EXPECT_EQ(p->diffvariable(p, reinterpret_cast<uint64_t>(prog.sym("@RESID.Y/@A")), 0), prog.sym("A"));
  // values at one observation: d/dB = x (1 + a d), d2/dAdB = d x
  omb::ZvResetRecord rr{};
  p->reset(p, 0, &rr);
  prog.set("A", 2);
  prog.set("B", 5);
  prog.set("D", 0.5);
  prog.set("X", 3);
  prog.set("Y", 1);
  omb::FitExecRequest run{};
  run.derivlevel = 1;
  ASSERT_EQ(p->run(p, &run), 0);
  EXPECT_DOUBLE_EQ(*p->address(p, r.at("RESID.Y", "B"), prog.inst(), 0), 3 * (1 + 2 * 0.5));
  EXPECT_DOUBLE_EQ(*p->address(p, ab, prog.inst(), 0), 0.5 * 3);
  // an execution at derivative level 0 leaves the derivatives alone
  p->reset(p, 0, &rr);
  prog.set("A", 2);
  prog.set("B", 5);
  prog.set("D", 0.5);
  prog.set("X", 3);
  prog.set("Y", 1);
  run.derivlevel = 0;
  ASSERT_EQ(p->run(p, &run), 0);
  EXPECT_TRUE(missing(*p->address(p, r.at("RESID.Y", "B"), prog.inst(), 0)));
  EXPECT_FALSE(missing(prog.get("RESID.Y")));
  for (Request* q : {&r, &again, &second})
    for (omb::ZvSymList* l : {&q->funcs, &q->vars, &q->req.pattern.rows, &q->req.pattern.columns, &q->req.pattern.entries})
      p->freelist(p, l);
}

// The residual-symbol record makes an occurrence of ACTUAL.x one of x.
TEST(CompilerDerivatives, ActualValuesCountAsTheirVariable) {
  Prog prog("RESID.y = ACTUAL.y - a * x * y0; y0 = 2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  ASSERT_NE(p->create(p, "Y", 1, 'v', 'n'), nullptr);  // the equation variable, made by the estimation set-up
  Request plain(prog, {"RESID.Y"}, {"Y", "A"});
  ASSERT_EQ(p->derivatives(p, &plain.req, 0), 0);
  EXPECT_EQ(plain.at("RESID.Y", "Y"), nullptr);
  omb::ZvResidSymbols rec{};
  rec.count = 1;
  rec.actuals = kelpixtest::symlist(prog, {"ACTUAL.Y"});
  rec.variables = kelpixtest::symlist(prog, {"Y"});
  rec.residuals = kelpixtest::symlist(prog, {"RESID.Y"});
  Request fiml(prog, {"RESID.Y"}, {"Y"});
  fiml.req.code1 = 201;
  fiml.req.code2 = 101;
  fiml.req.varrecord = reinterpret_cast<uint64_t>(&rec);
  ASSERT_EQ(p->derivatives(p, &fiml.req, 0), 0);
  omb::ZvSymbol* dy = fiml.at("RESID.Y", "Y");
  ASSERT_NE(dy, nullptr);
  EXPECT_EQ(dy->cls, 'l');
  EXPECT_EQ(*p->address(p, dy, prog.inst(), 0), 1.0);
  for (omb::ZvSymList* l : {&rec.actuals, &rec.variables, &rec.residuals}) p->freelist(p, l);
  for (Request* q : {&plain, &fiml}) {
    freepattern(p, q->req.pattern);
    for (omb::ZvSymList* l : {&q->funcs, &q->vars}) p->freelist(p, l);
  }
}

// An identity that reads a variable before its equation stores it sees the
// observation's value: no derivative with respect to the equation's
// parameters flows back into it, while the one with respect to the
// variable itself does.
TEST(CompilerDerivatives, ValueReadBeforeItsStoreIsTheObservations) {
  Prog prog("g = c + x; c = a0 + a1 * g; w = b0 + b1 * g; PARMS a0 1 a1 0.5 b0 1 b1 2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  Request r(prog, {"RESID.C", "RESID.W"}, {"A0", "A1", "B0", "B1", "C"});
  ASSERT_EQ(p->derivatives(p, &r.req, 0), 0);
  struct Expect {
    const char* func;
    const char* var;
    char cls;  // 0: absent
    double value;
  };
  // at x = 4 and an observed c of 3: g = 7
  const Expect expect[] = {{"RESID.C", "A0", 'l', 1.0}, {"RESID.C", "A1", 'd', 7.0}, {"RESID.C", "B0", 0, 0},
                           {"RESID.C", "B1", 0, 0},     {"RESID.C", "C", 'd', -0.5}, {"RESID.W", "A0", 0, 0},
                           {"RESID.W", "A1", 0, 0},     {"RESID.W", "B0", 'l', 1.0}, {"RESID.W", "B1", 'd', 7.0},
                           {"RESID.W", "C", 'd', 2.0}};
  Runner run{prog, {{{"X", 4.0}, {"C", 3.0}}}};
  for (const Expect& x : expect) {
    SCOPED_TRACE(std::string(x.func) + " " + x.var);
    omb::ZvSymbol* s = r.at(x.func, x.var);
    if (x.cls == 0) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cls, x.cls);
    EXPECT_DOUBLE_EQ(run.value({{"A0", 1.0}, {"A1", 0.5}, {"B0", 1.0}, {"B1", 2.0}}, s), x.value);
  }
  freepattern(p, r.req.pattern);
  for (omb::ZvSymList* l : {&r.funcs, &r.vars}) p->freelist(p, l);
}

// A variable stored many times: the derivative of each store counts, the
// last ones (past the 64th store into the variable) as much as the first.
TEST(CompilerDerivatives, EveryStoreOfAVariableStoredManyTimesCounts) {
  for (int stores : {3, 64, 65, 70, 200}) {
    SCOPED_TRACE(stores);
    // u = 1 until its last store, which makes it move with a and b (a
    // store that reads the variable is no second equation of it)
    std::string text = "u = 1;\n";
    for (int k = 2; k < stores; ++k) text += "u = u * 0 + 1;\n";
    text += "u = u * a * a * b;\ny = u * x;\n";
    Prog prog(text);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    omb::ZvProgram* p = prog.p();
    Request r(prog, {"RESID.Y"}, {"A", "B"});
    ASSERT_EQ(p->derivatives(p, &r.req, 0), 0);
    const double a = 1.5, b = 0.5, x = 2.0;
    Runner run{prog, {{{"X", x}, {"Y", 0.0}}}};
    omb::ZvSymbol* da = r.at("RESID.Y", "A");
    omb::ZvSymbol* db = r.at("RESID.Y", "B");
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(da->cls, 'd');
    EXPECT_EQ(db->cls, 'd');
    EXPECT_DOUBLE_EQ(run.value({{"A", a}, {"B", b}}, da), 2 * a * b * x);
    EXPECT_DOUBLE_EQ(run.value({{"A", a}, {"B", b}}, db), a * a * x);
    freepattern(p, r.req.pattern);
    for (omb::ZvSymList* l : {&r.funcs, &r.vars}) p->freelist(p, l);
  }
}

// Requests without their lists fail with a message and write nothing.
TEST(CompilerDerivatives, IncompleteRequestsFail) {
  Prog prog("y = a * x;");
  ASSERT_TRUE(prog.ok());
  omb::ZvProgram* p = prog.p();
  omb::ZvDerivRequest r{};
  EXPECT_NE(p->derivatives(p, &r, 0), 0);
  EXPECT_EQ(r.pattern.entries.count, 0u);
  omb::ZvCombine2Request c2{};
  EXPECT_NE(p->combine(p, &c2), 0);
  omb::ZvCombine3Request c3{};
  EXPECT_NE(p->combine3(p, &c3, nullptr), 0);
}

}  // namespace

namespace {

// A function without a derivative rule: its derivatives are missing (not a
// silent zero), and a warning names the function and its call's place once.
TEST(CompilerDerivatives, FunctionsWithoutARuleGiveMissingDerivatives) {
  ombhost::hostrecordmessages(true);
  ombhost::hostclearmessagerecords();
  std::vector<kelpix::Diagnostic> diags;
  omb::ZvProgram* p = kelpix::kelpixcompile("y = b +\n  COALESCE(a * x);", 1, ombhost::hosttable()->defaultmessages, &diags);
  ASSERT_NE(p, nullptr);
  omb::ZvSymList f{}, v{};
  p->append(p, &f, p->find(p, "RESID.Y", 7, 0));
  p->append(p, &v, p->find(p, "A", 1, 0));
  p->append(p, &v, p->find(p, "B", 1, 0));
  omb::ZvDerivRequest r{};
  r.functions = &f;
  r.variables = &v;
  ASSERT_EQ(p->derivatives(p, &r, 0), 0);
  ASSERT_EQ(r.pattern.entries.count, 2u);
  int warned = 0;
  for (auto& m : ombhost::hostmessagerecords())
    if (m.number == kelpix::kMsgNoDerivative) {
      ++warned;
      EXPECT_EQ(m.level, omb::kZvLevelWarning);
      ASSERT_EQ(m.inserts.size(), 3u);
      EXPECT_EQ(m.inserts[0], "COALESCE");
      EXPECT_EQ(m.inserts[1], "2");  // the call's line and column
      EXPECT_EQ(m.inserts[2], "3");
    }
  EXPECT_EQ(warned, 1);
  omb::ZvResetRecord rr{};
  p->reset(p, 0, &rr);
  for (const char* n : {"A", "X", "B", "Y"}) *p->address(p, p->find(p, n, static_cast<int64_t>(std::strlen(n)), 0), p->instance(p, 0), 0) = 1;
  omb::FitExecRequest req{};
  req.derivlevel = 1;
  ASSERT_EQ(p->run(p, &req), 0);
  EXPECT_TRUE(missing(*p->address(p, r.pattern.entries.items[0], p->instance(p, 0), 0)));
  EXPECT_EQ(r.pattern.entries.items[1]->cls, 'l');  // d/db = 1
  for (omb::ZvSymList* l : {&f, &v, &r.pattern.rows, &r.pattern.columns, &r.pattern.entries}) p->freelist(p, l);
  kelpix::kelpixfree(p);
  ombhost::hostrecordmessages(false);
}

// First derivatives in A of functions whose rule must skip missing
// arguments (MIN, MAX, MEAN, VAR count only the values that are there) or
// keep the digits that a difference of nearly equal values would lose
// (LOGISTIC far in its tail, ARSIN and ARCOS near -1 and 1), against closed
// forms computed here; Z is missing in every case.
TEST(CompilerDerivatives, ListsSkipMissingArgumentsAndTailsKeepTheirDigits) {
  const double x = 2.0;
  struct Case {
    const char* expr;
    double a;
    double want;  // d expr / d a
  };
  const double e30 = std::exp(-30.0);
  const double near = -0.999999;  // 1 + near is exact
  const double root = std::sqrt((1.0 - near) * (1.0 + near));
  const Case cases[] = {
      {"MIN(z, a * x)", 0.8, x},          {"MIN(a * x, z)", 0.8, x},        {"MIN(z, a * x, 5)", 0.8, x},
      {"MIN(z, 5, a * x)", 0.8, x},       {"MIN(z, 1, a * x)", 0.8, 0.0},   {"MAX(z, a * x)", 0.8, x},
      {"MAX(a * x, z, -5)", 0.8, x},      {"MEAN(a, z, z)", 0.8, 1.0},      {"MEAN(a * x, z)", 0.8, x},
      {"MEAN(a, z, 2 * a, 1)", 0.8, 1.0}, {"VAR(z, z, a, 1)", 3.0, 2.0 * (3.0 - 2.0)},
      // a missing value times the parameter is an argument the function skips
      {"MIN(a * z, a * x)", 0.8, x},      {"MAX(a * x, a * z)", 0.8, x},    {"SUM(a * z, a)", 0.8, 1.0},
      {"MEAN(a * z, a, 1)", 0.8, 0.5},    {"USS(a * z, a)", 0.8, 1.6},      {"VAR(a * z, a, 1)", 3.0, 2.0},
      {"VAR(a, z, 1, 2)", 4.0, 2.0 * (4.0 - 7.0 / 3.0) / 2.0},
      {"LOGISTIC(a)", 30.0, e30 / ((1.0 + e30) * (1.0 + e30))},
      {"LOGISTIC(a)", -30.0, e30 / ((1.0 + e30) * (1.0 + e30))},
      {"ARSIN(a)", near, 1.0 / root},     {"ARCOS(a)", near, -1.0 / root},
      {"ASIN(a)", -near, 1.0 / root},     {"ACOS(a)", -near, -1.0 / root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const std::string text = std::string("y = ") + c.expr + ";";
    omb::ZvProgram* p = kelpix::kelpixcompile(text.c_str(), 1, ombhost::hosttable()->defaultmessages, nullptr);
    ASSERT_NE(p, nullptr);
    omb::ZvSymList f{}, v{};
    p->append(p, &f, p->find(p, "RESID.Y", 7, 0));
    p->append(p, &v, p->find(p, "A", 1, 0));
    omb::ZvDerivRequest r{};
    r.functions = &f;
    r.variables = &v;
    ASSERT_EQ(p->derivatives(p, &r, 0), 0);
    ASSERT_EQ(r.pattern.entries.count, 1u);
    omb::ZvResetRecord rr{};
    p->reset(p, 0, &rr);
    auto set = [&](const char* n, double value) {
      omb::ZvSymbol* s = p->find(p, n, static_cast<int64_t>(std::strlen(n)), 0);
      if (s != nullptr) *p->address(p, s, p->instance(p, 0), 0) = value;
    };
    set("A", c.a);
    set("X", x);
    set("Z", kelpixtest::kMiss);
    set("Y", 0.0);
    omb::FitExecRequest req{};
    req.derivlevel = 1;
    ASSERT_EQ(p->run(p, &req), 0);
    const double got = *p->address(p, r.pattern.entries.items[0], p->instance(p, 0), 0);
    EXPECT_NEAR(got, c.want, 1e-14 * std::fabs(c.want) + 1e-300);
    for (omb::ZvSymList* l : {&f, &v, &r.pattern.rows, &r.pattern.columns, &r.pattern.entries}) p->freelist(p, l);
    kelpix::kelpixfree(p);
  }
}

}  // namespace

#include <fstream>
#include <sstream>

namespace {

// The shipped macroeconomic model on its data: the derivatives of the
// behavioural residuals in the parameters and in the endogenous variables
// (the FIML Jacobian's shape) agree with finite differences at the last of
// five observations, through the lags of the model.
TEST(CompilerDerivatives, MacroModelOnItsData) {
  std::ifstream src(std::string(OMBRIX_SOURCE_DIR) + "/tests/fixtures/programs/klein.mdl");
  std::stringstream text;
  text << src.rdbuf();
  Prog prog(text.str());
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  // five years of data, from the third on (the lags are known there)
  std::ifstream csv(std::string(OMBRIX_SOURCE_DIR) + "/tests/fixtures/klein.csv");
  std::string line;
  std::getline(csv, line);
  std::vector<std::string> cols;
  {
    std::stringstream h(line);
    std::string c;
    while (std::getline(h, c, ',')) {
      for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      cols.push_back(c);
    }
  }
  Runner run{prog, {}};
  for (int row = 0; row < 7 && std::getline(csv, line); ++row) {
    if (row < 2) continue;
    std::stringstream r(line);
    std::string v;
    std::map<std::string, double> obs;
    for (size_t k = 0; std::getline(r, v, ','); ++k)
      if (k < cols.size() && prog.sym(cols[k]) != nullptr && v != ".") obs[cols[k]] = std::stod(v);
    run.data.push_back(obs);
  }
  ASSERT_EQ(run.data.size(), 5u);
  const std::vector<std::string> parms = {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3", "C0", "C1", "C2", "C3"};
  std::map<std::string, double> theta;
  const double values[] = {16.2, 0.19, 0.09, 0.8, 10.1, 0.48, 0.33, -0.11, 1.5, 0.44, 0.15, 0.13};
  for (size_t k = 0; k < parms.size(); ++k) theta[parms[k]] = values[k];
  const std::vector<std::string> resids = {"RESID.CONSUMP", "RESID.INVEST", "RESID.PRIVWAGE"};
  const std::vector<std::string> endo = {"CONSUMP", "INVEST", "PRIVWAGE", "WAGES", "GNP", "CORPPROF", "CAPITAL"};
  struct Shape {
    const char* name;
    std::vector<std::string> vars;
    bool parameters;
  };
  const Shape shapes[] = {{"parameters", parms, true}, {"endogenous", endo, false}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    omb::ZvSymList f = kelpixtest::symlist(prog, resids);
    omb::ZvSymList v = kelpixtest::symlist(prog, sh.vars);
    omb::ZvDerivRequest r{};
    r.functions = &f;
    r.variables = &v;
    r.code1 = sh.parameters ? 1 : 201;
    r.code2 = sh.parameters ? 112 : 101;
    ASSERT_EQ(p->derivatives(p, &r, 0), 0);
    ASSERT_EQ(run.run(theta), 0);
    const std::vector<double> d = entryvalues(prog, r.pattern.entries);
    for (uint32_t e = 0; e < r.pattern.entries.count; ++e) {
      const std::string fn = nameof(r.pattern.rows.items[r.pattern.rowindex[e]]);
      const std::string var = nameof(r.pattern.columns.items[r.pattern.colindex[e]]);
      expectnear(d[e], run.fd(theta, r.pattern.rows.items[r.pattern.rowindex[e]], var, 1e-5), fn + " / " + var);
    }
    // every absent entry is a zero
    for (uint32_t rr = 0; rr < f.count; ++rr)
      for (uint32_t cc = 0; cc < v.count; ++cc) {
        bool present = false;
        for (uint32_t e = 0; e < r.pattern.entries.count; ++e) present |= r.pattern.rowindex[e] == rr && r.pattern.colindex[e] == cc;
        if (!present) {
          EXPECT_NEAR(run.fd(theta, f.items[rr], nameof(v.items[cc]), 1e-5), 0.0, 1e-7) << nameof(f.items[rr]) << " / " << nameof(v.items[cc]);
        }
      }
    if (!sh.parameters) {
      // an equation's residual moves one for one against its own actual value
      omb::ZvSymbol* own = nullptr;
      for (uint32_t e = 0; e < r.pattern.entries.count; ++e)
        if (r.pattern.rowindex[e] == 0 && r.pattern.colindex[e] == 0) own = r.pattern.entries.items[e];
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->cls, 'l');
      EXPECT_EQ(*p->address(p, own, prog.inst(), 0), -1.0);
    }
    freepattern(p, r.pattern);
    kelpixtest::freelists(p, {&f, &v});
  }
}

}  // namespace

#include "internal.h"

namespace {

// A request the program has no room for fails with a message and leaves
// the program computing what it computed before.
TEST(CompilerDerivatives, RequestWithoutRoomLeavesTheProgramAsItWas) {
  ombhost::hostrecordmessages(true);
  ombhost::hostclearmessagerecords();
  std::vector<kelpix::Diagnostic> diags;
  omb::ZvProgram* p = kelpix::kelpixcompile("y = a * EXP(b * x) + LAG(x) * a;", 1, ombhost::hosttable()->defaultmessages, &diags);
  ASSERT_NE(p, nullptr);
  kelpix::Program* prog = kelpix::P(p);
  prog->capacity = prog->nslots + 2;  // room for two more symbols only
  omb::ZvSymList f{}, v{};
  p->append(p, &f, p->find(p, "RESID.Y", 7, 0));
  p->append(p, &v, p->find(p, "A", 1, 0));
  p->append(p, &v, p->find(p, "B", 1, 0));
  omb::ZvDerivRequest r{};
  r.functions = &f;
  r.variables = &v;
  EXPECT_NE(p->derivatives(p, &r, 0), 0);
  bool reported = false;
  for (auto& m : ombhost::hostmessagerecords()) reported |= m.number == kelpix::kMsgTooManySymbols;
  EXPECT_TRUE(reported);
  void* inst = p->instance(p, 0);
  auto at = [&](const char* n) { return p->address(p, p->find(p, n, static_cast<int64_t>(std::strlen(n)), 0), inst, 0); };
  for (int obs = 0; obs < 2; ++obs) {
    omb::ZvResetRecord rr{};
    p->reset(p, 0, &rr);
    *at("A") = 2;
    *at("B") = 0.5;
    *at("X") = 1 + obs;
    *at("Y") = 0;
    omb::FitExecRequest req{};
    req.derivlevel = 1;
    ASSERT_EQ(p->run(p, &req), 0);
  }
  EXPECT_DOUBLE_EQ(*at("PRED.Y"), 2 * std::exp(0.5 * 2) + 1 * 2);
  kelpixtest::freelists(p, {&f, &v});
  kelpix::kelpixfree(p);
  ombhost::hostrecordmessages(false);
}

// The code of a program with its derivatives, instruction by instruction
// (the program compiled, and its residuals differentiated with respect to
// its parameters).
std::vector<std::array<int64_t, 5>> derivativecode(const std::string& text) {
  std::vector<std::array<int64_t, 5>> out;
  omb::ZvProgram* p = kelpix::kelpixcompile(text, 1, nullptr, nullptr);
  if (p == nullptr) return out;
  kelpix::Program* prog = kelpix::P(p);
  omb::ZvSymList f{}, v{};
  std::vector<kelpix::Sym*> syms;
  for (auto& s : prog->symbols) syms.push_back(s.get());
  for (kelpix::Sym* s : syms) {
    if (s->name.rfind("RESID.", 0) == 0) p->append(p, &f, &s->pub);
    if (s->declparm) p->append(p, &v, &s->pub);
  }
  omb::ZvDerivRequest r{};
  r.functions = &f;
  r.variables = &v;
  if (p->derivatives(p, &r, 0) == 0) {
    for (const kelpix::CodeBlock& g : prog->groups)
      for (const kelpix::Ins& i : g.code) out.push_back({i.code, i.n, i.aux, i.a, i.b});
    kelpixtest::freepattern(p, r.pattern);
  }
  kelpixtest::freelists(p, {&f, &v});
  kelpix::kelpixfree(p);
  return out;
}

// The derivative code is the same whatever the state of the heap the
// compiler's expression graph is built in: the same program compiled again,
// after its first compile was freed and with the heap riddled with holes of
// the sizes the graph allocates, gives the same instructions.
TEST(CompilerDerivatives, CodeDoesNotDependOnWhereTheGraphLies) {
  std::string text = "parms a0 a1 a2 b0 b1 c0 c1 link;\n";
  for (int j = 0; j < 30; ++j) {
    const std::string t = "_" + std::to_string(j), prev = "_" + std::to_string(j == 0 ? 29 : j - 1);
    text += "c" + t + " = a0 + a1 * p" + t + " + a2 * w" + t + ";\n";
    text += "i" + t + " = b0 + b1 * p" + t + " + b1 * lag(k" + t + ");\n";
    text += "w" + t + " = c0 + c1 * y" + t + " + g" + t + ";\n";
    text += "y" + t + " = c" + t + " + i" + t + " - x" + t + " + link * y" + prev + ";\n";
    text += "p" + t + " = y" + t + " - x" + t + " - w" + t + ";\n";
    text += "k" + t + " = i" + t + " + lag(k" + t + ");\n";
  }
  const auto first = derivativecode(text);
  ASSERT_GT(first.size(), 1000u);
  // holes of every size the graph's nodes, operand lists and tables take
  std::vector<void*> held;
  for (int k = 0; k < 20000; ++k) held.push_back(std::malloc(static_cast<size_t>(16 + 16 * (k % 40))));
  // every second block freed, the last first: the holes are handed out
  // again from high addresses to low ones
  for (size_t k = held.size(); k-- > 0;)
    if (k % 2 == 0) {
      std::free(held[k]);
      held[k] = nullptr;
    }
  EXPECT_EQ(derivativecode(text), first);
  for (void* b : held) std::free(b);
}

}  // namespace

namespace {

// The derivative of a + b·LAG(x) with respect to b is the lagged value the
// residual used, observation after observation: evaluating the derivatives
// must not advance the lag a second time.
TEST(CompilerDerivatives, LagValueInADerivativeIsTheOneTheModelUsed) {
  std::vector<kelpix::Diagnostic> diags;
  omb::ZvProgram* p = kelpix::kelpixcompile("y = a + b * LAG(x);", 1, nullptr, &diags);
  ASSERT_NE(p, nullptr);
  omb::ZvSymList f{}, v{};
  p->append(p, &f, p->find(p, "RESID.Y", 7, 0));
  p->append(p, &v, p->find(p, "A", 1, 0));
  p->append(p, &v, p->find(p, "B", 1, 0));
  omb::ZvDerivRequest r{};
  r.functions = &f;
  r.variables = &v;
  ASSERT_EQ(p->derivatives(p, &r, 0), 0);
  void* inst = p->instance(p, 0);
  auto at = [&](const char* n) { return p->address(p, p->find(p, n, static_cast<int64_t>(std::strlen(n)), 0), inst, 0); };
  omb::ZvResetRecord full{};
  full.full = 1;
  p->reset(p, 0, &full);
  const double xs[4] = {3.0, 5.0, 7.0, 11.0};
  for (int obs = 0; obs < 4; ++obs) {
    SCOPED_TRACE(obs);
    omb::ZvResetRecord rr{};
    p->reset(p, 0, &rr);
    *at("A") = 1;
    *at("B") = 2;
    *at("X") = xs[obs];
    *at("Y") = 0;
    omb::FitExecRequest req{};
    req.derivlevel = 1;
    ASSERT_EQ(p->run(p, &req), 0);
    if (obs == 0) continue;
    EXPECT_DOUBLE_EQ(*at("PRED.Y"), 1 + 2 * xs[obs - 1]);
    EXPECT_DOUBLE_EQ(*at("@PRED.Y/@B"), xs[obs - 1]);
  }
  kelpixtest::freepattern(p, r.pattern);
  kelpixtest::freelists(p, {&f, &v});
  kelpix::kelpixfree(p);
}

}  // namespace
