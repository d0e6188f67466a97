// Convergence status of the current method against the optimizer's iteration
// limit, with its reason text and messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fitstat/fitstat.h"
#include "fitstat/fixture.h"

namespace {

using fsttest::StatModel;

// Checks how fstconvstatus turns the optimizer kind, the converged flag and the iteration count
// into a status, a reason text and messages. Each table case builds its own StatModel, so message
// counts are taken per case, and the iteration count is read back because the call may lower it.
// The UTF-16 reason is cut to single bytes before it is searched, which suits ASCII text; a null
// pointer gives an empty string.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

TEST(FstConvStatus, StatusReasonAndIterationLimit) {
  struct Case {
    const char* name;
    int32_t optimizer, converged, iters, maxiter;
    int32_t status, itersafter;
    int limitnotes, failures;
  };
  const Case cases[] = {
      {"converged within the limit", 1, 1, 3, 50, 0, 3, 0, 0},
      {"at the limit is not reported", 1, 1, 50, 50, 0, 50, 0, 0},
      {"above the limit: noted, lowered, not converged", 1, 1, 51, 50, 3, 50, 1, 1},
      {"not converged", 1, 0, 4, 50, 3, 4, 0, 1},
      {"the nonlinear-optimization service has no limit", 2, 1, 51, 50, 0, 51, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatModel m;
    m.method.optimizer = c.optimizer;
    m.method.maxiter = static_cast<int16_t>(c.maxiter);
    m.ctx.converged = c.converged;
    m.ctx.iters = c.iters;
    // The stage name fills a 16-byte field with trailing blanks and no terminator; the reason must
    // still read "OLS estimation", with the padding gone.
    std::memcpy(m.ctx.stagename, "OLS             ", 16);
    int32_t status = -1;
    char16_t* reason = nullptr;
    omb::fstconvstatus(&m.ctx, &status, &reason);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(m.ctx.iters, c.itersafter);
    EXPECT_EQ(m.count(0x863fc839u), c.limitnotes);
    EXPECT_EQ(m.count(0x863fc83au), c.failures);
    ASSERT_NE(reason, nullptr);
    const std::string text = narrow(reason);
    if (c.status == 0) {
      EXPECT_EQ(text.find("not"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("OLS estimation did not converge"), std::string::npos) << text;
    }
  }
}

}  // namespace
