// The host table handed to the frame reaches the model-context code.  This
// file sees the model record through the model code's headers only.
#include "frame/modelsvc.h"

#include <gtest/gtest.h>

namespace omb {
int32_t ombzvextent(ZvHost* host);  // frame/frame.h
void ombsethost(ZvHost* host);

namespace {

TEST(ModelSlot, HostTableReachesTheModelCode) {
  ZvHost host{};
  ombsethost(nullptr);
  EXPECT_EQ(ombhost(), nullptr);
  EXPECT_EQ(ombzvextent(&host), 0);
  EXPECT_EQ(ombhost(), &host);
  ombsethost(nullptr);
  EXPECT_EQ(ombhost(), nullptr);
}

}  // namespace
}  // namespace omb
