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

// The place a pass names for its condition: the earliest note by
// observation and then line, but an overflow's note before any note of a
// function's division by zero or invalid operation (the overflow is the
// condition reported first).
TEST(FpRaise, AnOverflowsPlaceOutranksAFunctionFaultsPlace) {
  struct Note {
    bool fault;
    int32_t line, row;
  };
  struct Case {
    std::vector<Note> notes;
    int32_t line;
    int64_t obs;
    bool fault;
  };
  const int64_t rows[] = {7, 3};  // row 0 is observation 7, row 1 observation 3
  const Case cases[] = {
      {{{true, 4, 1}, {false, 9, 0}}, 9, 7, false},   // a later overflow replaces a fault
      {{{false, 6, 0}, {true, 1, 1}}, 6, 7, false},   // an earlier fault does not replace an overflow
      {{{true, 5, 0}, {true, 2, 1}}, 2, 3, true},     // faults alone: the earliest
      {{{false, 8, 1}, {false, 2, 1}}, 2, 3, false},  // overflows alone: the first line at one observation
      {{{true, 3, 2}}, 0, 0, false},                  // outside the named rows: nothing
  };
  for (const Case& c : cases) {
    omb::ombfpsetrows(rows, 2);
    for (const Note& n : c.notes) {
      if (n.fault)
        omb::ombfpnotefault(n.line, n.row);
      else
        omb::ombfpnoteoverflow(n.line, n.row);
    }
    int32_t line = -1;
    int64_t obs = -1;
    bool fault = !c.fault;
    EXPECT_EQ(omb::ombfptakenote(&line, &obs, &fault), c.obs != 0);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(obs, c.obs);
    EXPECT_EQ(fault, c.fault);
    // taken: the thread holds no note
    EXPECT_FALSE(omb::ombfptakenote(&line, &obs));
    omb::ombfpsetrows(nullptr, 0);
  }
}
