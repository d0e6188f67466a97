#include "omb_fpe.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct Raised {
  uint32_t code;
  std::vector<uint64_t> args;
};
std::vector<Raised> g_seen;

void record(uint32_t code, uint32_t, uint32_t argc, const uint64_t* args) {
  g_seen.push_back({code, std::vector<uint64_t>(args, args + argc)});
  // A raiser that disturbs the environment must not change the caller's.
  std::feraiseexcept(FE_INEXACT);
  std::fesetround(FE_UPWARD);
}

TEST(FpRaise, ReachesInstalledRaiserAndRestoresEnvironment) {
  g_seen.clear();
  auto previous = omb::ombsetfpraiser(record);
  std::feclearexcept(FE_ALL_EXCEPT);
  const uint64_t arg = omb::kFpInvalidDomainArg;
  omb::ombfpraise(omb::kFpInvalid, 0, 1, &arg);
  omb::ombfpraise(omb::kFpOverflow);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].code, omb::kFpInvalid);
  ASSERT_EQ(g_seen[0].args.size(), 1u);
  EXPECT_EQ(g_seen[0].args[0], 0x444F4DF1u);
  EXPECT_EQ(g_seen[1].code, omb::kFpOverflow);
  EXPECT_EQ(omb::ombsetfpraiser(previous), &record);
}

TEST(FpRaise, NoRaiserReportsNothing) {
  g_seen.clear();
  auto previous = omb::ombsetfpraiser(nullptr);
  omb::ombfpraise(omb::kFpDivideByZero);
  EXPECT_TRUE(g_seen.empty());
  omb::ombsetfpraiser(previous);
}

TEST(FpRaise, AHoldDropsWhatItIsNotAskedToReport) {
  // Conditions raised inside a hold reach nobody unless the hold hands them
  // on; handed on, the first one arrives with its arguments, once, through
  // the enclosing hold's report when there is one.  A hold built inactive
  // and a hold on another thread hold nothing of this thread's.
  g_seen.clear();
  auto previous = omb::ombsetfpraiser(record);
  const uint64_t arg = 77;
  {
    omb::OmbFpHold hold;
    EXPECT_TRUE(omb::ombfpholding());
    omb::ombfpraise(omb::kFpOverflow, 0, 1, &arg);
    omb::ombfpraise(omb::kFpDivideByZero);
    EXPECT_EQ(hold.held(), uint32_t(FE_OVERFLOW | FE_DIVBYZERO));
  }
  EXPECT_FALSE(omb::ombfpholding());
  EXPECT_TRUE(g_seen.empty());
  {
    omb::OmbFpHold outer;
    {
      omb::OmbFpHold inner;
      omb::ombfpraise(omb::kFpInvalid, 0, 1, &arg);
      omb::ombfpraise(omb::kFpOverflow);
      inner.report();
      inner.report();  // nothing left to hand on
    }
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(outer.held(), uint32_t(FE_INVALID));
    outer.report();
  }
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].code, omb::kFpInvalid);
  ASSERT_EQ(g_seen[0].args.size(), 1u);
  EXPECT_EQ(g_seen[0].args[0], 77u);
  g_seen.clear();
  {
    omb::OmbFpHold none(false);
    EXPECT_FALSE(omb::ombfpholding());
    omb::ombfpraise(omb::kFpOverflow);
  }
  EXPECT_EQ(g_seen.size(), 1u);
  g_seen.clear();
  {
    omb::OmbFpHold hold;
    bool other = true;
    std::thread([&] { other = omb::ombfpholding(); }).join();
    EXPECT_FALSE(other);
  }
  omb::ombsetfpraiser(previous);
}

}  // namespace
