#include <gtest/gtest.h>
#include "fakehost.h"
#include "rng/rng.h"
TEST(Placeholder, Builds) { omb::testing::FakeHost h; EXPECT_EQ(omb::zvnrparseint(u"42"), 42); }
