// The fused code (host/compiler/fuse.cpp) against the plain code it is made
// from: the same program compiled twice, one copy made to run its plain
// instructions, both run on the same observations with parameter
// derivatives.  Every value slot, every status and the lag queues' effect on
// later observations must agree to the bit, on programs whose code fuses
// (linear predictors, derivative stores, residuals) and on programs where
// control flow, lags, retained state, missing values and run-time errors
// cross or break the fused sequences.
#include <random>

#include "harness.h"
#include "internal.h"

using kelpixtest::bits;
using kelpixtest::kMiss;
using kelpixtest::missingcode;
using kelpixtest::Prog;
using kelpixtest::requestderivatives;

namespace {

struct FuseCase {
  const char* name;
  const char* source;
  std::vector<std::string> residuals;  // derivative request: functions
  std::vector<std::string> parms;      // and variables (with their values)
  std::vector<std::string> inputs;     // data names, written per observation
  bool fuses;                          // the fused code must hold fused instructions
};


int fusedcount(const kelpix::CodeBlock& b) {
  int n = 0;
  for (const kelpix::Ins& in : b.run) n += in.code >= kelpix::kFCopy ? 1 : 0;
  return n;
}

// The values of the data: ordinary numbers, with missing values (the
// standard one and a special one), zeros and negative numbers mixed in.
double fusedatum(std::mt19937_64& gen, int row, int col) {
  std::uniform_real_distribution<double> u(-2.0, 3.0);
  const int pick = (row * 7 + col * 3) % 23;
  if (pick == 5) return kMiss;
  if (pick == 11) return missingcode(0xA5);
  if (pick == 17) return 0.0;
  return u(gen);
}

}  // namespace

TEST(CompilerFuse, FusedCodeGivesThePlainCodesBits) {
  const FuseCase cases[] = {
      {"linear system with derivatives",
       "y0 = b0 + b1 * x0 + b2 * x1 + b3 * x2; y1 = c0 + c1 * x0 - c2 * x1 + c3 * x2;",
       {"RESID.Y0", "RESID.Y1"}, {"B0", "B1", "B2", "B3", "C0", "C1", "C2", "C3"}, {"X0", "X1", "X2", "Y0", "Y1"}, true},
      {"constants, subtraction and products",
       "y = 2 * x0 - 3 * x1 + b1 * 4 - x2 * x0; z = x0 * x1 + x2 - b1; w = (x0 + x1) * (x2 - x0) * b1;",
       {"RESID.Y"}, {"B1"}, {"X0", "X1", "X2", "Y"}, true},
      {"lags between fused terms", "y = b0 + b1 * LAG(x0) + b2 * x1 + b3 * DIF2(x1); l = LAG(y) + x2 * b0;",
       {"RESID.Y"}, {"B0", "B1", "B2", "B3"}, {"X0", "X1", "X2", "Y"}, true},
      {"retained state", "RETAIN s 0 n; s = s + b1 * x0; n = SUM(n, 1); y = b0 + b1 * x1 + s / n;", {"RESID.Y"},
       {"B0", "B1"}, {"X0", "X1", "Y"}, true},
      {"IF/ELSE around and inside sums",
       "IF x0 > 0 THEN y = b0 + b1 * x1 + b2 * x2; ELSE y = b0 - b1 * x2 + b2 * x1; IF x2 THEN z = y * b1 + x0;",
       {"RESID.Y"}, {"B0", "B1", "B2"}, {"X0", "X1", "X2", "Y"}, true},
      {"loops, GOTO and LINK",
       "s = 0; DO i = 1 TO 3; s = s + i * x0 + b1 * x1; END; IF x2 > 1 THEN GOTO skip; s = s + b0 * x2; "
       "skip: t = s * b0 + x1; LINK more; y = t + b1 * x0; RETURN; more: t = t + 2 * x2 - b1 * x1; RETURN;",
       {"RESID.Y"}, {"B0", "B1"}, {"X0", "X1", "X2", "Y"}, true},
      {"arrays and functions",
       "ARRAY w[3] x0 x1 x2; y = b0 + b1 * w[1] + b2 * EXP(w[2] / 4) + b1 * MAX(w[3], b2 * x0); q = LOG(x1) + b2 * x2;",
       {"RESID.Y"}, {"B0", "B1", "B2"}, {"X0", "X1", "X2", "Y"}, true},
      {"errors and deletions mid-way",
       "a = b0 * x0 + x1; IF x2 < -1.5 THEN DELETE; r = SQRT(x1) + b1 * x2; q = x0 / x2; y = b0 + b1 * r + a;",
       {"RESID.Y"}, {"B0", "B1"}, {"X0", "X1", "X2", "Y"}, true},
      {"the counters of the task", "y = b0 + b1 * _OBS_ + b1 * x0; z = x1 * _N_;", {}, {"B0", "B1"},
       {"X0", "X1", "Y"}, true},
  };
  for (const FuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prog fused(c.source), plain(c.source);
    ASSERT_TRUE(fused.ok()) << fused.errors();
    ASSERT_TRUE(plain.ok()) << plain.errors();
    requestderivatives(fused, c.residuals, c.parms);
    requestderivatives(plain, c.residuals, c.parms);
    auto* fp = kelpix::P(fused.p());
    auto* pp = kelpix::P(plain.p());
    for (kelpix::CodeBlock& b : pp->groups) b.run.clear();
    ASSERT_EQ(fp->groups[0].run.size(), fp->groups[0].code.size());
    if (c.fuses) {
      EXPECT_GT(fusedcount(fp->groups[0]), 0);
    }
    ASSERT_EQ(fp->capacity, pp->capacity);

    fused.fullreset();
    plain.fullreset();
    std::mt19937_64 gen(20261215);
    int nonzero = 0;
    for (int row = 0; row < 60; ++row) {
      SCOPED_TRACE(row);
      std::map<std::string, double> in;
      for (size_t k = 0; k < c.parms.size(); ++k) in[c.parms[k]] = 0.25 + 0.5 * static_cast<double>(k);
      for (size_t k = 0; k < c.inputs.size(); ++k) in[c.inputs[k]] = fusedatum(gen, row, static_cast<int>(k));
      omb::ZvResetRecord r{};
      omb::ombfpsetobservation(row + 1);
      int64_t status[2];
      for (int which = 0; which < 2; ++which) {
        const Prog& prog = which == 0 ? fused : plain;
        omb::ZvProgram* p = prog.p();
        p->reset(p, 0, &r);
        for (auto& [n, v] : in) prog.set(n, v);
        omb::FitExecRequest req{};
        req.derivlevel = 1;
        req.count = 1;
        req.self56 = &req.odebase;
        status[which] = p->run(p, &req);
      }
      EXPECT_EQ(status[0], status[1]);
      const auto* fi = static_cast<kelpix::Instance*>(fused.inst());
      const auto* pi = static_cast<kelpix::Instance*>(plain.inst());
      for (int32_t s = 0; s < fp->capacity; ++s) {
        ASSERT_EQ(bits(fi->slots[s]), bits(pi->slots[s]))
            << "slot " << s << " (" << (s < static_cast<int32_t>(fp->slotowner.size()) && fp->slotowner[s] != nullptr
                                            ? fp->slotowner[s]->name
                                            : std::string("?"))
            << ")";
        nonzero += fi->slots[s] != 0 && !kelpixtest::missing(fi->slots[s]) ? 1 : 0;
      }
      EXPECT_TRUE(kelpix::P(fused.p())->notes == kelpix::P(plain.p())->notes);
    }
    omb::ombfpsetrows(nullptr, 0);
    EXPECT_GT(nonzero, 0);
  }
}

// The fused linear predictor equals the sum written out in the test, term by
// term left to right, and its derivatives are the regressors.
TEST(CompilerFuse, LinearPredictorAndDerivatives) {
  Prog prog("y = b0 + b1 * x0 + b2 * x1 - b3 * x2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  FuseCase c{"", "", {"RESID.Y"}, {"B0", "B1", "B2", "B3"}, {}, true};
  requestderivatives(prog, c.residuals, c.parms);
  EXPECT_GT(fusedcount(kelpix::P(prog.p())->groups[0]), 0);
  const double b[4] = {0.3, -1.25, 2.5e-3, 7.0}, x[3] = {1.0 / 3, -2.75, 1e5}, actual = 0.1;
  prog.fullreset();
  omb::ZvProgram* p = prog.p();
  omb::ZvResetRecord r{};
  p->reset(p, 0, &r);
  for (int k = 0; k < 4; ++k) prog.set("B" + std::to_string(k), b[k]);
  for (int k = 0; k < 3; ++k) prog.set("X" + std::to_string(k), x[k]);
  prog.set("Y", actual);
  omb::FitExecRequest req{};
  req.derivlevel = 1;
  req.count = 1;
  req.self56 = &req.odebase;
  ASSERT_EQ(p->run(p, &req), 0);
  volatile double t1 = b[1] * x[0], t2 = b[2] * x[1], t3 = b[3] * x[2];
  volatile double pred = b[0] + t1;
  pred = pred + t2;
  pred = pred - t3;
  EXPECT_EQ(bits(prog.get("PRED.Y")), bits(pred));
  EXPECT_EQ(bits(prog.get("RESID.Y")), bits(pred - actual));
  EXPECT_EQ(prog.get("@RESID.Y/@B1"), x[0]);
  EXPECT_EQ(prog.get("@RESID.Y/@B2"), x[1]);
  EXPECT_EQ(prog.get("@RESID.Y/@B3"), -x[2]);
}
