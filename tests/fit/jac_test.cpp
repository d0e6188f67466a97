// Structure checks of the likelihood Jacobian and the covariance choice.
#include "fixture.h"

namespace {

using fittest::FitModel;
using fittest::Symbols;

TEST(FitJacobian, EndogenousCountMustMatchTheEquations) {
  struct Case {
    const char* name;
    int32_t nendo, neq;
    bool fiml;
    bool ok, flag, dropped;
  };
  const Case cases[] = {
      {"square", 3, 3, true, true, false, false},
      {"fewer endogenous, likelihood", 2, 3, true, false, true, false},
      {"fewer endogenous, diagonal request only", 2, 3, false, false, false, true},
      {"more endogenous, likelihood", 4, 3, true, false, true, false},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    m.method.diagjac = 1;
    EXPECT_EQ(omb::fitjaccountcheck(&m.ctx, c.nendo, c.neq, c.fiml), c.ok ? 1 : 0);
    EXPECT_EQ(m.errorflag != 0, c.flag);
    EXPECT_EQ(m.method.diagjac, c.dropped ? 0 : 1);
    const auto msgs = m.messages();
    if (c.ok) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, omb::kFitMsgEndoCount);
    EXPECT_EQ(msgs[0].level, 4);
    EXPECT_EQ(msgs[0].inserts, (std::vector<std::string>{std::to_string(c.nendo), std::to_string(c.neq)}));
    EXPECT_EQ(msgs.size(), c.dropped ? 2u : 1u);
    if (c.dropped) EXPECT_EQ(msgs[1].number, omb::kFitMsgDiagDropped);
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitJacobian, EveryVariableAndEquationNeedsAnEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> entries;  // (equation, endogenous)
    std::vector<std::string> reported;                  // names, in order
  };
  const std::vector<Case> cases = {
      {"full diagonal", {{0, 0}, {1, 1}}, {}},
      {"triangular", {{0, 0}, {1, 0}, {1, 1}}, {}},
      {"variable without entry", {{0, 0}, {1, 0}}, {"y2"}},
      {"variable and equation without entries", {{0, 0}}, {"y2", "eq_b"}},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    Symbols s;
    omb::ZvSymbol* endo[] = {s.make("y1"), s.make("y2")};
    omb::ZvSymbol* eqs[] = {s.make("eq_a"), s.make("eq_b")};
    std::vector<int32_t> rows, cols;
    for (auto [r, k] : c.entries) {
      rows.push_back(r);
      cols.push_back(k);
    }
    omb::FitJacPattern pat{};
    pat.nentries = static_cast<int32_t>(rows.size());
    pat.rows = rows.data();
    pat.cols = cols.data();
    EXPECT_EQ(omb::fitjacstructcheck(&m.ctx, pat, endo, 2, eqs, 2), c.reported.empty() ? 1 : 0);
    EXPECT_EQ(m.errorflag != 0, !c.reported.empty());
    std::vector<std::string> got;
    for (const auto& r : m.messages()) {
      EXPECT_TRUE(r.number == omb::kFitMsgEndoNoEntry || r.number == omb::kFitMsgEqNoEntry);
      EXPECT_EQ(r.number == omb::kFitMsgEndoNoEntry, r.inserts.at(0)[0] == 'y');
      got.push_back(r.inserts.at(0));
    }
    EXPECT_EQ(got, c.reported);
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitJacobian, CovarianceChoice) {
  struct Case {
    const char* name;
    uint8_t hess;
    uint8_t cov[3];
    uint8_t opt;
    bool hequations;
    uint8_t wanthess;
    uint8_t wantcov[3];
    uint8_t wantopt;
  };
  const Case cases[] = {
      {"defaults", 0, {0, 0, 0}, 0, false, 'g', {1, 0, 0}, 'G'},
      {"hessian letter h", 'h', {0, 0, 0}, 'M', false, 'h', {0, 0, 1}, 'M'},
      {"letter g", 'g', {0, 0, 0}, 'x', false, 'g', {0, 1, 0}, 'G'},
      {"given choice kept", 'c', {0, 1, 1}, 'G', false, 'c', {0, 1, 1}, 'G'},
      {"variance equations turn g into c", 'g', {0, 0, 0}, 'G', true, 'c', {1, 0, 0}, 'G'},
      {"variance equations drop the outer choice", 'h', {0, 1, 0}, 'G', true, 'h', {1, 0, 0}, 'G'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    omb::OmbMethodOptions mo{};
    mo.fimlhess = c.hess;
    for (int k = 0; k < 3; ++k) mo.fimlcov[k] = c.cov[k];
    mo.optmethod = c.opt;
    omb::fitfimlcovchoice(&mo, c.hequations);
    EXPECT_EQ(mo.fimlhess, c.wanthess);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mo.fimlcov[k], c.wantcov[k]) << k;
    EXPECT_EQ(mo.optmethod, c.wantopt);
  }
}

}  // namespace
