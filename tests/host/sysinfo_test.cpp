// System information (entry 33).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "testutil.h"

namespace {

using hosttest::host;

TEST(SysInfo, ElapsedSecondsGrow) {
  // Each call fills two values: [0] is the current reading and [1] the start, so the elapsed time
  // is their difference.
  double first[2], second[2];
  ASSERT_EQ(omb::zvsysinfo(host(), omb::kZvInfoClassTime, first, omb::kZvInfoElapsed), omb::kZvOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(omb::zvsysinfo(host(), omb::kZvInfoClassTime, second, omb::kZvInfoElapsed), omb::kZvOk);
  EXPECT_GE(first[0] - first[1], 0.0);
  EXPECT_EQ(first[1], second[1]);  // the same start
  // One millisecond less than the sleep leaves room for rounding. The upper limit is wide, but it
  // would still catch milliseconds returned as seconds: 20 is above 5.
  EXPECT_GE(second[0] - first[0], 0.019);
  EXPECT_LT(second[0] - first[0], 5.0);
}

TEST(SysInfo, FeatureRecordAndProcessWord) {
  alignas(8) unsigned char record[400];
  std::memset(record, 0, sizeof record);
  ASSERT_EQ(omb::zvsysinfo(host(), omb::kZvInfoClassTime, record, omb::kZvInfoFeatures), omb::kZvOk);
  const unsigned char* features;
  // The record holds a pointer at this offset. Copying its bytes avoids reading the char array
  // through a pointer of another type.
  std::memcpy(&features, record + omb::kZvInfoFeaturesOffset, sizeof features);
  ASSERT_NE(features, nullptr);
  uint32_t valid;
  std::memcpy(&valid, features, 4);
  EXPECT_EQ(valid, 0u);
  // The RDRAND bit may be set or clear, depending on the processor, but each other bit of this
  // byte must be zero.
  EXPECT_EQ(features[omb::kZvFeatureRdrandByte] & ~omb::kZvFeatureRdrandBit, 0);

  uint64_t a = 0, b = 0;
  ASSERT_EQ(omb::zvsysinfo(host(), omb::kZvInfoClassProcess, record, omb::kZvInfoProcessWord), omb::kZvOk);
  std::memcpy(&a, record + omb::kZvInfoProcessWordOffset, 8);
  ASSERT_EQ(omb::zvsysinfo(host(), omb::kZvInfoClassProcess, record, omb::kZvInfoProcessWord), omb::kZvOk);
  std::memcpy(&b, record + omb::kZvInfoProcessWordOffset, 8);
  EXPECT_NE(a, 0u);
  // The word must stay the same for the whole process, so two calls have to agree.
  EXPECT_EQ(a, b);
  // Class 5 is not a known class and must be refused.
  EXPECT_EQ(omb::zvsysinfo(host(), 5, record, 0), omb::kZvBadArgument);
}

}  // namespace
