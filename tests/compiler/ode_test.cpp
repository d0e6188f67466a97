// Differential equations in the compiled program: the "LHS." values, the
// sensitivity equations (their symbols, partners and variables of
// differentiation), initial values, integration marks and the
// partial-derivative tables.
#include <algorithm>
#include <cmath>

#include "harness.h"

using kelpixtest::missing;
using kelpixtest::Prog;

namespace {

std::vector<std::string> names(const omb::ZvSymList& l) {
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
  EXPECT_EQ(names(d), (std::vector<std::string>{"DERT.Y", "DERT.W"}));
  p->freelist(p, &d);
  // the run's parameters, then the prepare step
  p->kindset(prog.sym("K"), 20, 0);
  p->kindset(prog.sym("C"), 20, 0);
  unsigned char desc[16] = {};
  ASSERT_EQ(p->prepare(p, desc), 0);
  p->collect(p, &d, 19);
  std::vector<std::string> got = names(d);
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
  // second derivatives through an integrated state are not known: missing, not zero
  omb::ZvSymList f2{}, v2{};
  p->append(p, &f2, prog.sym("@DERT.Y/@K"));
  p->append(p, &v2, prog.sym("C"));
  omb::ZvDerivRequest r2{};
  r2.functions = &f2;
  r2.variables = &v2;
  ASSERT_EQ(p->derivatives(p, &r2, 1), 0);
  ASSERT_EQ(r2.pattern.entries.count, 1u);
  rhs(k, y, w);
  EXPECT_TRUE(missing(*p->address(p, r2.pattern.entries.items[0], prog.inst(), 0)));
  for (omb::ZvSymList* l : {&f, &v, &jr.pattern.rows, &jr.pattern.columns, &jr.pattern.entries, &f2, &v2}) p->freelist(p, l);
  kelpixtest::freepattern(p, r2.pattern);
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

}  // namespace
