// Option defaults and the choice of the method of a thread context.
#include <cfloat>

#include "fixture.h"

namespace {

using fittest::FitModel;

// The call rewrites run.singulartol in place and stores a separately capped copy in ctx.tolerance.
// Zero and negative inputs both count as not given and become 1e-12.
TEST(FitDefaults, Tolerances) {
  struct Case {
    double given, singular, copy;
  };
  const Case cases[] = {
      {0.0, 1e-12, 1e-12},
      {-1.0, 1e-12, 1e-12},
      {1e-20, DBL_EPSILON / 2, DBL_EPSILON / 2},  // not below half the machine epsilon
      {1e-8, 1e-8, 1e-8},
      {0.5, 0.5, 1e-4},                           // the context's copy is at most 1e-4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    FitModel m;
    m.run.singulartol = c.given;
    omb::fitoptdefaults(&m.ctx);
    EXPECT_DOUBLE_EQ(m.run.singulartol, c.singular);
    EXPECT_DOUBLE_EQ(m.ctx.tolerance, c.copy);
  }
}

TEST(FitDefaults, IterationsConvergenceAndVardef) {
  struct Case {
    const char* name;
    // A maxiter of -1 or 0 gives way to 100, while a maxsubit of 0 becomes 30 and 1 is kept.
    int16_t maxiter, maxsubit;
    double conv, sconv;
    const char* vardef;
    int16_t wantmaxiter, wantmaxsubit;
    double wantconv, wantsconv;
    // Expected sconvgiven: 1 where the case supplies a positive second tolerance, 0 where it is
    // derived. With conv 1e-5 and sconv -1 the result is 1e-5 and the flag stays 0.
    uint8_t sgiven;
    const char* wantvardef;
  };
  const Case cases[] = {
      {"all defaults", -1, 0, 0, 0, "", 100, 30, 0.001, 0.001, 0, "DF      "},
      {"given values kept", 5, 7, 1e-6, 1e-4, "WDF     ", 5, 7, 1e-6, 1e-4, 1, "WDF     "},
      {"second tolerance follows the first", 0, 1, 1e-5, -1, "N       ", 0, 1, 1e-5, 1e-5, 0, "N       "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    m.method.maxiter = c.maxiter;
    m.method.maxsubit = c.maxsubit;
    m.method.convcrit = c.conv;
    m.method.sconvcrit = c.sconv;
    // Copies the characters without a terminator, because the field is read back below as exactly
    // eight blank-padded characters.
    std::memcpy(m.method.vardef, c.vardef, std::strlen(c.vardef));
    omb::fitoptdefaults(&m.ctx);
    EXPECT_EQ(m.method.maxiter, c.wantmaxiter);
    EXPECT_EQ(m.method.maxsubit, c.wantmaxsubit);
    EXPECT_EQ(m.method.convcrit, c.wantconv);
    EXPECT_EQ(m.method.sconvcrit, c.wantsconv);
    EXPECT_EQ(m.method.sconvgiven, c.sgiven);
    EXPECT_EQ(std::string(m.ctx.vardef, 8), c.wantvardef);
    EXPECT_EQ(std::string(m.method.vardef, 8), c.wantvardef);
    EXPECT_EQ(m.method.optmethod, 'G');
  }
}

TEST(FitDefaults, MethodChoice) {
  // Indices into method.methods, where a nonzero element selects that method.
  enum { OLS = 0, TWOSLS = 2, SUR = 6, GMM = 12, FIML = 14 };
  struct Case {
    const char* name;
    int asked;          // method flag set before, -1 none
    bool instruments;
    bool ndraw;
    bool likelihood;
    int chosen;         // flag expected set, -1 none
    // In these cases 1 means the chosen method itself uses the instruments, 2 that only the OUTV=
    // moments do, and 0 that neither does.
    int32_t instrumental;
    int warnings;
    bool outv = false;  // OUTV= or VDATA= given
  };
  const Case cases[] = {
      {"nothing asked, no instruments", -1, false, false, false, OLS, 0, 0},
      {"nothing asked, instruments", -1, true, false, false, TWOSLS, 1, 0},
      {"simulated moments", -1, true, true, false, GMM, 1, 0},
      {"likelihood: no method", -1, false, false, true, -1, 0, 0},
      {"SUR with instruments: they are ignored", SUR, true, false, false, SUR, 0, 1},
      {"FIML with instruments", FIML, true, false, false, FIML, 1, 0},
      {"FIML without instruments", FIML, false, false, false, FIML, 0, 0},
      // the moments of OUTV= need instruments; the stages do not change
      {"FIML without instruments, OUTV=", FIML, false, false, false, FIML, 2, 0, true},
      {"OLS with instruments, OUTV=: they are ignored by the fit", OLS, true, false, false, OLS, 2, 1, true},
      {"FIML with instruments, OUTV=", FIML, true, false, false, FIML, 1, 0, true},
  };
  // Recording must be on before the cases run, since each one counts its messages. The loop uses
  // only non-fatal checks, so a failing case still reaches the call that turns it off.
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m;
    omb::FitSymList inst{};
    // The list is attached in every case, so having no instruments is expressed by a zero count
    // and not by a null pointer.
    inst.count = c.instruments ? 2 : 0;
    m.method.instlista = &inst;
    m.method.ndraw = c.ndraw ? 1 : 0;
    m.ctx.likelihood = c.likelihood ? 1 : 0;
    if (c.asked >= 0) m.method.methods[c.asked] = 1;
    omb::fitmethoddefault(&m.ctx, c.outv);
    // Summing all 16 flags also catches a second method left set beside the chosen one.
    int set = 0;
    for (int k = 0; k < 16; ++k) set += m.method.methods[k];
    EXPECT_EQ(set, c.chosen < 0 ? 0 : 1);
    if (c.chosen >= 0) { EXPECT_EQ(m.method.methods[c.chosen], 1); }
    EXPECT_EQ(m.ctx.instrumental, c.instrumental);
    EXPECT_EQ(m.count(omb::kFitMsgInstIgnored), c.warnings);
    // The total must match too, so no other counted warning may accompany the expected one.
    EXPECT_EQ(m.run.warncount, c.warnings);
  }
  ombhost::hostrecordmessages(false);
}

}  // namespace
