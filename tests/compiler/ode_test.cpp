// Differential equations in the compiled program: the "LHS." values, the
// sensitivity equations (their symbols, partners and variables of
// differentiation), initial values, integration marks and the
// partial-derivative tables.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "harness.h"
#include "hostrt.h"

using kelpixtest::missing;
using kelpixtest::Prog;

namespace {

std::vector<std::string> odenames(const omb::ZvSymList& l) {
  std::vector<std::string> out;
  for (uint32_t k = 0; k < l.count; ++k) out.emplace_back(l.items[k]->name, l.items[k]->namelen);
  return out;
}

// One execution of the model at derivative level 1 without resetting the
// integrated values.
void run(const Prog& prog) {
  omb::FitExecRequest req{};
  req.derivlevel = 1;
  req.count = 1;
  ASSERT_EQ(prog.p()->run(prog.p(), &req), 0);
}

TEST(CompilerOde, SensitivityEquations) {
  Prog prog("DERT.y = -k * y * y + c * w; DERT.w = y - w; z = 2 * y + w; PARMS k 0.5 c 1 y0 2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  EXPECT_NE(prog.sym("LHS.Y"), nullptr);
  EXPECT_NE(prog.sym("LHS.Z"), nullptr);
  omb::ZvSymList d{};
  p->collect(p, &d, 19);
  EXPECT_EQ(odenames(d), (std::vector<std::string>{"DERT.Y", "DERT.W"}));
  p->freelist(p, &d);
  // the run's parameters, then the prepare step
  p->kindset(prog.sym("K"), 20, 0);
  p->kindset(prog.sym("C"), 20, 0);
  unsigned char desc[16] = {};
  ASSERT_EQ(p->prepare(p, desc), 0);
  p->collect(p, &d, 19);
  std::vector<std::string> got = odenames(d);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"@DERT.W/@C", "@DERT.W/@K", "@DERT.Y/@C", "@DERT.Y/@K", "DERT.W", "DERT.Y"}));
  // partners and variables of differentiation
  for (const char* state : {"Y", "W"}) {
    for (const char* parm : {"K", "C"}) {
      SCOPED_TRACE(std::string(state) + parm);
      const std::string sens = std::string("@") + state + "/@" + parm;
      const std::string tder = std::string("@DERT.") + state + "/@" + parm;
      omb::ZvSymbol* s = p->findderivative(p, sens.data(), static_cast<int64_t>(sens.size()), 0);
      omb::ZvSymbol* t = prog.sym(tder);
      ASSERT_NE(s, nullptr);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(s->cls, 'd');
      EXPECT_EQ(p->partner(t, 0, 0), s);
      EXPECT_EQ(p->partner(s, 0, 0), t);
      EXPECT_EQ(p->diffvariable(s, 0, 0), prog.sym(parm));
      EXPECT_EQ(p->diffvariable(t, 0, 0), prog.sym(state));
    }
  }
  p->freelist(p, &d);
  // The time derivative of a sensitivity is the derivative of the right-hand
  // side along y(k) = y + s (k - k0), w(k) = w + r (k - k0): checked by
  // central differences of the program's own right-hand side.
  const double y = 1.5, w = 0.7, sy = 0.3, sw = -0.2, k = 0.5, c = 1.2;
  auto rhs = [&](double kk, double yy, double ww) {
    prog.set("K", kk);
    prog.set("C", c);
    prog.set("Y", yy);
    prog.set("W", ww);
    prog.set("@Y/@K", sy);
    prog.set("@W/@K", sw);
    prog.set("@Y/@C", 0);
    prog.set("@W/@C", 0);
    run(prog);
    return prog.get("DERT.Y");
  };
  const double h = 1e-6;
  const double fd = (rhs(k + h, y + sy * h, w + sw * h) - rhs(k - h, y - sy * h, w - sw * h)) / (2 * h);
  rhs(k, y, w);
  EXPECT_NEAR(prog.get("@DERT.Y/@K"), fd, 1e-7);
  EXPECT_NEAR(prog.get("@DERT.Y/@K"), -y * y - 2 * k * y * sy + c * sw, 1e-12);
  EXPECT_NEAR(prog.get("@DERT.W/@K"), sy - sw, 1e-12);
  // the dependent variable's sensitivity, found by name
  omb::ZvSymbol* dz = p->findderivative(p, "@Z/@K", 5, 0);
  ASSERT_NE(dz, nullptr);
  EXPECT_NEAR(*p->address(p, dz, prog.inst(), 0), 2 * sy + sw, 1e-12);
  EXPECT_NE(p->findderivative(p, "@PRED.Z/@K", 10, 0), nullptr);
  // the Jacobian of the left-hand sides in the states
  omb::ZvSymList f{}, v{};
  for (const char* n : {"LHS.Y", "LHS.W"}) p->append(p, &f, prog.sym(n));
  for (const char* n : {"Y", "W"}) p->append(p, &v, prog.sym(n));
  omb::ZvDerivRequest jr{};
  jr.functions = &f;
  jr.variables = &v;
  jr.code1 = 101;
  jr.code2 = 100;
  ASSERT_EQ(p->derivatives(p, &jr, 0), 0);
  ASSERT_EQ(jr.pattern.entries.count, 4u);
  rhs(k, y, w);
  const double jac[4] = {-2 * k * y, c, 1, -1};  // row-major: dY/dy, dY/dw, dW/dy, dW/dw
  for (uint32_t e = 0; e < 4; ++e)
    EXPECT_NEAR(*p->address(p, jr.pattern.entries.items[e], prog.inst(), 0), jac[jr.pattern.rowindex[e] * 2 + jr.pattern.colindex[e]], 1e-12) << e;
  // Second derivatives through the states: a second-order request brings the
  // sensitivities of order 2 (@@Y/@K/@C, integrated beside their time
  // derivatives), so d(@DERT.Y/@K)/dC is known.  Oracle: central differences
  // in C of the program's @DERT.Y/@K along the first and second
  // sensitivities.
  omb::ZvSymList f2{}, v2{};
  p->append(p, &f2, prog.sym("@DERT.Y/@K"));
  p->append(p, &v2, prog.sym("C"));
  omb::ZvDerivRequest r2{};
  r2.functions = &f2;
  r2.variables = &v2;
  ASSERT_EQ(p->derivatives(p, &r2, 1), 0);
  ASSERT_EQ(r2.pattern.entries.count, 1u);
  omb::ZvSymbol* second = r2.pattern.entries.items[0];
  EXPECT_EQ(second->cls, 'd');
  for (const char* n : {"@@Y/@K/@C", "@@W/@K/@C", "@@Y/@C/@C"}) {
    SCOPED_TRACE(n);
    omb::ZvSymbol* s2 = p->findderivative(p, n, static_cast<int64_t>(std::strlen(n)), 0);
    ASSERT_NE(s2, nullptr);
    const std::string tder = std::string("@@DERT.") + (n + 2);
    EXPECT_EQ(p->partner(s2, 0, 0), prog.sym(tder));
    EXPECT_EQ(p->partner(prog.sym(tder), 0, 0), s2);
  }
  // y(c) = y + syc h, w(c) = w + swc h, @Y/@K(c) = syk + sykc h, @W/@K(c) = swk + swkc h
  const double syc = 0.45, swc = -0.35, syk = 0.3, swk = -0.2, sykc = 0.15, swkc = 0.8;
  auto tderk = [&](double step) {
    prog.set("K", k);
    prog.set("C", c + step);
    prog.set("Y", y + syc * step);
    prog.set("W", w + swc * step);
    prog.set("@Y/@K", syk + sykc * step);
    prog.set("@W/@K", swk + swkc * step);
    prog.set("@Y/@C", syc);
    prog.set("@W/@C", swc);
    prog.set("@@Y/@K/@C", sykc);
    prog.set("@@W/@K/@C", swkc);
    run(prog);
    return prog.get("@DERT.Y/@K");
  };
  const double fd2 = (tderk(h) - tderk(-h)) / (2 * h);
  tderk(0.0);
  const double value = *p->address(p, second, prog.inst(), 0);
  EXPECT_NEAR(value, fd2, 1e-7);
  EXPECT_NEAR(value, -2 * y * syc - 2 * k * syc * syk - 2 * k * y * sykc + swk + c * swkc, 1e-12);
  // third order through a state is not integrated: missing, not zero
  omb::ZvSymList f3{};
  p->append(p, &f3, second);
  omb::ZvDerivRequest r3{};
  r3.functions = &f3;
  r3.variables = &v2;
  ASSERT_EQ(p->derivatives(p, &r3, 1), 0);
  ASSERT_EQ(r3.pattern.entries.count, 1u);
  tderk(0.0);
  EXPECT_TRUE(missing(*p->address(p, r3.pattern.entries.items[0], prog.inst(), 0)));
  for (omb::ZvSymList* l : {&f, &v, &jr.pattern.rows, &jr.pattern.columns, &jr.pattern.entries, &f2, &v2, &f3})
    p->freelist(p, l);
  kelpixtest::freepattern(p, r2.pattern);
  kelpixtest::freepattern(p, r3.pattern);
}

TEST(CompilerOde, InitialValuesMarksAndTables) {
  Prog prog("DERT.y = -k * y; z = 3 * y; PARMS k 0.5 y0 2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  // (derivative, value) pairs: the state starts at y0, its sensitivity to y0 at 1
  omb::ZvSymList pairs{};
  p->append(p, &pairs, prog.sym("DERT.Y"));
  p->append(p, &pairs, prog.sym("Y0"));
  ASSERT_EQ(p->initvalues(p, &pairs), 0);
  p->freelist(p, &pairs);
  EXPECT_EQ(p->kindget(prog.sym("Y0"), 0, 0), 33);
  omb::ZvSymbol* s = p->findderivative(p, "@Y/@Y0", 6, 0);
  ASSERT_NE(s, nullptr);
  prog.fullreset();
  EXPECT_EQ(prog.get("Y"), 2.0);
  EXPECT_EQ(prog.get("@Y/@Y0"), 1.0);
  run(prog);
  EXPECT_DOUBLE_EQ(prog.get("@DERT.Y/@Y0"), -0.5 * 1.0);
  // an integrated dependent variable keeps its value across observations
  EXPECT_EQ(p->odemark(prog.sym("Z"), 0, 0), 0);
  prog.set("Z", 7);
  omb::ZvResetRecord rr{};
  p->reset(p, 0, &rr);
  EXPECT_EQ(prog.get("Z"), 7.0);
  EXPECT_TRUE(missing(prog.get("DERT.Y")));
  // the partial-derivative table: slot 1 holds the bound symbol's value
  // after each execution
  struct {
    uint32_t bytes, count;
    const char* name;
    uint64_t rest[2];
  } desc{16, 2, "_partial_derivs_", {0, 0}};
  auto* table = static_cast<double*>(p->registertable(p, &desc));
  ASSERT_NE(table, nullptr);
  unsigned char record[72] = {};
  omb::ZvSymList one{};
  p->append(p, &one, prog.sym("@DERT.Y/@Y0"));
  std::memcpy(record + 48, &one, sizeof one);
  EXPECT_EQ(p->bindtable(p, table, record, 0, 8), 0);
  EXPECT_NE(p->bindtable(p, table, record, 0, 16), 0);  // beyond the table
  EXPECT_EQ(p->odeplan(p), 0);
  prog.set("Y", 1);
  prog.set("@Y/@Y0", 0.25);
  run(prog);
  EXPECT_DOUBLE_EQ(table[1], -0.5 * 0.25);
  EXPECT_EQ(table[0], 0.0);
  p->freelist(p, &one);
}

// A derivative request with respect to parameters brings the sensitivities
// of the states that depend on them, before the program is prepared: a
// residual that reads only states moves with the states' parameters.
TEST(CompilerOde, SensitivitiesComeWithTheDerivativeRequest) {
  Prog prog("PARMS k 0.5 a 2 b 1; DERT.y = -k * y; DERT.w = b * y - w; x = y * w + a;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  omb::ZvSymList d{};
  p->collect(p, &d, 19);
  EXPECT_EQ(odenames(d), (std::vector<std::string>{"DERT.Y", "DERT.W"}));
  p->freelist(p, &d);
  // dependence through a state (methods 129 to 131)
  struct Dep {
    const char* f;
    const char* v;
    int64_t expected;
  };
  for (const Dep& c : {Dep{"RESID.X", "K", 1}, Dep{"RESID.X", "B", 1}, Dep{"RESID.X", "A", 1}, Dep{"Y", "K", 1},
                       Dep{"Y", "B", 0}, Dep{"W", "K", 1}, Dep{"DERT.Y", "B", 0}}) {
    SCOPED_TRACE(std::string(c.f) + " on " + c.v);
    EXPECT_EQ(p->depends(p, prog.sym(c.f), prog.sym(c.v), 0, 1), c.expected);
  }
  EXPECT_EQ(p->anyrelated(p, prog.sym("Y"), 0, 1, 0), 1);
  EXPECT_EQ(p->nextrelated(p, prog.sym("Y"), nullptr, 0, 1), prog.sym("DERT.Y"));
  // a state is read and never stored, but it is no exogenous candidate (no
  // default instrument), before and after the request regenerates the code
  auto exogenous = [&](const char* n) { return (prog.sym(n)->flags[1] & omb::kFlag26Exogenous) != 0; };
  EXPECT_FALSE(exogenous("Y"));
  EXPECT_FALSE(exogenous("W"));
  // the request: residual by A, K, B
  omb::ZvSymList f{}, v{};
  p->append(p, &f, prog.sym("RESID.X"));
  for (const char* n : {"A", "K", "B"}) p->append(p, &v, prog.sym(n));
  omb::ZvDerivRequest req{};
  req.functions = &f;
  req.variables = &v;
  req.code1 = 1;
  ASSERT_EQ(p->derivatives(p, &req, 0), 0);
  ASSERT_EQ(req.pattern.entries.count, 3u);
  EXPECT_FALSE(exogenous("Y"));
  EXPECT_FALSE(exogenous("W"));
  // the sensitivities that exist are those of a state that moves with the variable
  struct Sens {
    const char* name;
    bool exists;
  };
  for (const Sens& c : {Sens{"@Y/@K", true}, Sens{"@W/@K", true}, Sens{"@W/@B", true}, Sens{"@Y/@B", false},
                        Sens{"@Y/@A", false}, Sens{"@W/@A", false}}) {
    SCOPED_TRACE(c.name);
    omb::ZvSymbol* s = p->findderivative(p, c.name, static_cast<int64_t>(std::strlen(c.name)), 0);
    EXPECT_EQ(s != nullptr, c.exists);
    if (s == nullptr) continue;
    const std::string tder = std::string("@DERT.") + (c.name + 1);
    EXPECT_EQ(p->partner(s, 0, 0), prog.sym(tder));
    EXPECT_EQ(p->partner(prog.sym(tder), 0, 0), s);
  }
  p->collect(p, &d, 19);
  std::vector<std::string> got = odenames(d);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"@DERT.W/@B", "@DERT.W/@K", "@DERT.Y/@K", "DERT.W", "DERT.Y"}));
  p->freelist(p, &d);
  // The residual's derivatives against central differences of the program's
  // residual along the states' sensitivities: y(q) = y + sy (q - q0), ...
  const double y = 1.3, w = 0.6, s[3][2] = {{0, 0}, {-0.7, 0.25}, {0, 0.9}};  // by A, K, B: (dY, dW)
  const double parm0[3] = {2.0, 0.5, 1.0};
  const char* const parms[3] = {"A", "K", "B"};
  auto resid = [&](int j, double step) {
    for (int q = 0; q < 3; ++q) prog.set(parms[q], parm0[q] + (q == j ? step : 0.0));
    prog.set("Y", y + s[j][0] * step);
    prog.set("W", w + s[j][1] * step);
    prog.set("ACTUAL.X", 0.0);
    for (const char* n : {"@Y/@K", "@W/@K", "@W/@B"}) prog.set(n, 0.0);
    if (j == 1) prog.set("@Y/@K", s[1][0]), prog.set("@W/@K", s[1][1]);
    if (j == 2) prog.set("@W/@B", s[2][1]);
    run(prog);
    return prog.get("RESID.X");
  };
  const double h = 1e-6;
  for (uint32_t e = 0; e < req.pattern.entries.count; ++e) {
    const int j = static_cast<int>(req.pattern.colindex[e]);
    SCOPED_TRACE(parms[j]);
    const double fd = (resid(j, h) - resid(j, -h)) / (2 * h);
    resid(j, 0.0);
    EXPECT_NEAR(*p->address(p, req.pattern.entries.items[e], prog.inst(), 0), fd, 1e-8);
  }
  kelpixtest::freelists(p, {&f, &v});
  kelpixtest::freepattern(p, req.pattern);
}

// Sensitivities bound to a partial-derivative table live in the task's ODE
// value vector: method 75 says so, method 59 gives their offset there (the
// instance's own slot with a non-zero last argument), and an execution that
// names a vector reads them from it.
TEST(CompilerOde, SensitivitiesInTheOdeValueVector) {
  Prog prog("PARMS k 0.5; DERT.y = -k * y; DERT.w = k * y - w; x = y + w;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  omb::ZvSymList f{}, v{};
  p->append(p, &f, prog.sym("RESID.X"));
  p->append(p, &v, prog.sym("K"));
  omb::ZvDerivRequest req{};
  req.functions = &f;
  req.variables = &v;
  ASSERT_EQ(p->derivatives(p, &req, 0), 0);
  omb::ZvSymbol* sy = prog.sym("@Y/@K");
  omb::ZvSymbol* sw = prog.sym("@W/@K");
  omb::ZvSymbol* ty = prog.sym("@DERT.Y/@K");
  ASSERT_NE(sy, nullptr);
  ASSERT_NE(sw, nullptr);
  ASSERT_NE(ty, nullptr);
  double* slotw = p->address(p, sw, prog.inst(), 0);
  for (omb::ZvSymbol* s : {sy, sw, ty}) EXPECT_EQ(p->inodevector(s, 0, 0), 0);
  // the table: W's sensitivity in slot 0, Y's in slot 1, and a time
  // derivative (no integrated value) in slot 2
  struct {
    uint32_t bytes, count;
    const char* name;
    uint64_t rest[2];
  } desc{24, 3, "_partial_derivs_", {0, 0}};
  void* table = p->registertable(p, &desc);
  ASSERT_NE(table, nullptr);
  const omb::ZvSymbol* bound[3] = {sw, sy, ty};
  for (int i = 0; i < 3; ++i) {
    unsigned char record[72] = {};
    omb::ZvSymList one{};
    p->append(p, &one, const_cast<omb::ZvSymbol*>(bound[i]));
    std::memcpy(record + 48, &one, sizeof one);
    ASSERT_EQ(p->bindtable(p, table, record, 0, 8 * i), 0);
    p->freelist(p, &one);
  }
  struct Kept {
    omb::ZvSymbol* s;
    int64_t in;
    uintptr_t offset;
  };
  for (const Kept& c : {Kept{sw, 1, 0}, Kept{sy, 1, 8}, Kept{ty, 0, 0}}) {
    SCOPED_TRACE(std::string(c.s->name, c.s->namelen));
    EXPECT_EQ(p->inodevector(c.s, 0, 0), c.in);
    EXPECT_EQ(p->inodevector(p, reinterpret_cast<uint64_t>(c.s), 0), c.in);  // program-first form
    if (c.in == 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p->address(p, c.s, prog.inst(), 0)), c.offset);
      EXPECT_NE(p->address(p, c.s, prog.inst(), 1), nullptr);
    }
  }
  EXPECT_EQ(p->address(p, sw, prog.inst(), 1), slotw);  // the own slot stays where it was
  // An execution with the vector (element 1 on) reads the sensitivities from
  // it; one without reads the instance's slots.
  const double k = 0.5, y = 1.2, w = 0.3;
  auto eval = [&](const double* vec, double dy, double dw) {
    prog.set("K", k);
    prog.set("Y", y);
    prog.set("W", w);
    *p->address(p, sy, prog.inst(), 1) = dy;
    *p->address(p, sw, prog.inst(), 1) = dw;
    omb::FitExecRequest r{};
    r.derivlevel = 1;
    r.count = 1;
    r.self56 = &r.odebase;
    r.odebase = const_cast<double*>(vec);
    EXPECT_EQ(p->run(p, &r), 0);
  };
  const double vec[3] = {0.125, -0.75, 99.0};  // W's, Y's sensitivity; slot 2 is not read
  eval(vec, 5.0, 6.0);
  EXPECT_DOUBLE_EQ(prog.get("@RESID.X/@K"), vec[1] + vec[0]);
  EXPECT_DOUBLE_EQ(prog.get("@DERT.Y/@K"), -y - k * vec[1]);
  EXPECT_DOUBLE_EQ(prog.get("@DERT.W/@K"), y + k * vec[1] - vec[0]);
  eval(nullptr, 5.0, 6.0);
  EXPECT_DOUBLE_EQ(prog.get("@RESID.X/@K"), 11.0);
  EXPECT_DOUBLE_EQ(prog.get("@DERT.Y/@K"), -y - k * 5.0);
  kelpixtest::freelists(p, {&f, &v});
  kelpixtest::freepattern(p, req.pattern);
}

// Method 25 is no operation of the program: refused with a message.
TEST(CompilerOde, MethodTwentyFiveIsRefused) {
  ombhost::hostrecordmessages(true);
  ombhost::hostclearmessagerecords();
  omb::ZvProgram* p = kelpix::kelpixcompile("DERT.y = -y;", 1, ombhost::hosttable()->defaultmessages, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->unused25(p), -1);
  int reported = 0;
  for (auto& m : ombhost::hostmessagerecords()) {
    if (m.number != kelpix::kMsgNoMethod) continue;
    ++reported;
    EXPECT_EQ(m.level, omb::kZvLevelError);
    EXPECT_NE(m.text.find("25"), std::string::npos) << m.text;
  }
  EXPECT_EQ(reported, 1);
  kelpix::kelpixfree(p);
  ombhost::hostrecordmessages(false);
}

}  // namespace

// A dependent variable that a derivative reads before the variable's own
// equation is integrated with the states (method 125): its sensitivity,
// bound to the partial-derivative table, comes from the ODE value vector at
// each execution and enters the derivative's sensitivity equation, which
// holds d/dk (-k z) = -z - k dz/dk.
TEST(CompilerOde, DependentVariableReadBeforeItsEquationCarriesItsSensitivity) {
  Prog prog("PARMS k 0.3; DERT.c = -k * z; z = c + 0.5; y = c;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  ASSERT_EQ(p->odemark(prog.sym("Z"), 0, 0), 0);
  p->kindset(prog.sym("K"), 20, 0);  // a parameter
  unsigned char prep[16] = {};
  ASSERT_EQ(p->prepare(p, prep), 0);
  omb::ZvSymList f{}, v{};
  p->append(p, &f, prog.sym("RESID.Y"));
  p->append(p, &v, prog.sym("K"));
  omb::ZvDerivRequest req{};
  req.functions = &f;
  req.variables = &v;
  ASSERT_EQ(p->derivatives(p, &req, 0), 0);
  omb::ZvSymbol* sc = p->findderivative(p, "@C/@K", 5, 0);
  omb::ZvSymbol* sz = p->findderivative(p, "@Z/@K", 5, 0);
  omb::ZvSymbol* tc = p->findderivative(p, "@DERT.C/@K", 10, 0);
  ASSERT_NE(sc, nullptr);
  ASSERT_NE(sz, nullptr);
  ASSERT_NE(tc, nullptr);
  struct {
    uint32_t bytes, count;
    const char* name;
    uint64_t rest[2];
  } desc{16, 2, "_partial_derivs_", {0, 0}};
  void* table = p->registertable(p, &desc);
  ASSERT_NE(table, nullptr);
  const omb::ZvSymbol* bound[2] = {sc, sz};
  for (int i = 0; i < 2; ++i) {
    unsigned char record[72] = {};
    omb::ZvSymList one{};
    p->append(p, &one, const_cast<omb::ZvSymbol*>(bound[i]));
    std::memcpy(record + 48, &one, sizeof one);
    ASSERT_EQ(p->bindtable(p, table, record, 0, 8 * i), 0);
    p->freelist(p, &one);
  }
  EXPECT_EQ(p->inodevector(sz, 0, 0), 1);
  // two executions with different sensitivities: nothing stale is read
  const double k = 0.3, c = 2.0, z = 2.5;
  for (const double dz : {-0.7, 0.4}) {
    SCOPED_TRACE(dz);
    const double vec[2] = {-0.6, dz};
    prog.set("K", k);
    prog.set("C", c);
    prog.set("Z", z);
    omb::FitExecRequest r{};
    r.derivlevel = 1;
    r.count = 1;
    r.self56 = &r.odebase;
    r.odebase = const_cast<double*>(vec);
    ASSERT_EQ(p->run(p, &r), 0);
    EXPECT_DOUBLE_EQ(*p->address(p, tc, prog.inst(), 0), -z - k * dz);
  }
  kelpixtest::freelists(p, {&f, &v});
  kelpixtest::freepattern(p, req.pattern);
}
