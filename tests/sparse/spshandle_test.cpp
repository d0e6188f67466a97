// The sparse direct solver's handle: defaults, option ranges, the host's core
// count as thread cap, and the release of the task-service record.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// Exercises the solver handle through a fixture that gives each test its own pool and a freshly
// created handle. The tests set options by numeric id through spssetint and spssetreal, then read
// the handle's fields directly to see where a value landed or that a refusal changed nothing. The
// status codes checked are 0 for accepted, 9 for a refused value or id, 15 for a missing
// prerequisite and 1 for a failed creation. Host options and injected allocation failures outlive
// a single handle, so TearDown puts them back along with the previous host.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = ombhost::hosttable();
    previous_ = ombhost();
    ombsethost(host_);
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(host_, kEmpty, nullptr, nullptr);
    ASSERT_NE(nullptr, pool_);
    // Starting from -1 makes the later check for 0 prove that creation wrote the status.
    int32_t status = -1;
    handle_ = spssolvernew(pool_, nullptr, &status);
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(0, status);
  }
  void TearDown() override {
    // The handle's memory comes from the pool, so it must go before the pool is released. A test
    // that already freed it leaves null here, which is accepted.
    spssolverfree(&handle_);
    zvrelease(pool_);
    ombhost::hostresetoptions();
    ombhost::hostfailallocations(0, 0);
    ombsethost(previous_);
  }
  ZvHost* host_ = nullptr;
  ZvHost* previous_ = nullptr;
  ZvPool* pool_ = nullptr;
  SpsSolver* handle_ = nullptr;
};

TEST_F(HandleTest, DefaultsAreTheDocumentedOnes) {
  EXPECT_EQ(pool_, handle_->pool);
  EXPECT_EQ(1, handle_->ordclass);
  EXPECT_EQ(-1, handle_->ordmethod);
  EXPECT_EQ(1, handle_->threads);
  EXPECT_EQ(0u, handle_->ordaid);
  EXPECT_EQ(1, handle_->opt6);
  EXPECT_EQ(0u, handle_->matching);
  EXPECT_EQ(0u, handle_->pivotfail);
  EXPECT_EQ(1u, handle_->refinekind);
  EXPECT_EQ(1.053671212772351e-08, handle_->pivotthreshold);
  EXPECT_EQ(64, handle_->refineiters);
  EXPECT_EQ(4, handle_->gmresinner);
  EXPECT_EQ(16, handle_->gmresrestart);
  EXPECT_EQ(0, handle_->gmresvariant);
  EXPECT_EQ(1e-16, handle_->refinetol);
  EXPECT_EQ(1u, handle_->opt23);
  EXPECT_EQ(-1, handle_->opt24);
  EXPECT_EQ(1, handle_->opt26);
  EXPECT_EQ(nullptr, handle_->taskservice);
  EXPECT_EQ(0u, handle_->prerequisite);
  EXPECT_EQ(0u, handle_->opt29);
}

TEST_F(HandleTest, ThreadCountIsCappedByTheHostCoreCount) {
  struct Case {
    const char* name;
    int64_t cores;  // -1: option absent
    int32_t asked;
    int32_t expected;
  };
  // The result is the smaller of the asked count and the cores, but at least 1: 9 asked with 4
  // cores gives 4, and 8 asked with 0 cores gives 1.
  const Case cases[] = {
      {"no core count", -1, 8, 1}, {"four cores", 4, 4, 4},   {"sixteen cores", 16, 8, 8},
      {"zero asked", 16, 0, 1},    {"zero cores", 0, 8, 1},   {"more than cores", 4, 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cores < 0) {
      ombhost::hostremoveoption(u"host.cpucorecount");
    } else {
      ombhost::hostsetoptionint(u"host.cpucorecount", c.cores);
    }
    // 77 is no row's expected value, so each call must really write the field.
    handle_->threads = 77;
    EXPECT_EQ(0, spssetint(handle_, 0, c.asked));
    EXPECT_EQ(c.expected, handle_->threads);
  }
  // A negative count is refused, while zero is accepted and raised to 1.
  EXPECT_EQ(9, spssetint(handle_, 0, -1));
}

// Every integer id: one value it takes and where it lands, one it refuses.
TEST_F(HandleTest, IntegerOptionRanges) {
  struct Case {
    int32_t id;
    int32_t good;
    int32_t bad;  // refused with 9, field unchanged
    const void* field;
  };
  const SpsSolver& h = *handle_;
  const Case cases[] = {
      {1, 7, 8, &h.ordclass},      {1, 0, -1, &h.ordclass},      {2, 1, 2, &h.ordaid},
      {3, 1, -1, &h.matching},     {4, 1, 2, &h.opt4},           {5, 0, -1, &h.opt5},
      {6, 1, 0, &h.opt6},          {7, -1, -2, &h.ordmethod},    {7, 4, 5, &h.ordmethod},
      {8, 1, 2, &h.pivotfail},     {9, 1, -1, &h.opt9},          {14, 1, 2, &h.opt14},
      {15, 0, 2, &h.refinekind},   {16, 0, -1, &h.refineiters},  {17, 1, 0, &h.gmresinner},
      {18, 1, 0, &h.gmresrestart}, {19, 2, 3, &h.gmresvariant},  {23, 0, 2, &h.opt23},
      {24, -5, 0, &h.opt24},       {26, 1, 0, &h.opt26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " value " + std::to_string(c.good));
    // Fields are signed or unsigned but four bytes wide, so they are compared through a raw copy.
    int32_t before = 0;
    std::memcpy(&before, c.field, 4);
    // The refused value goes first, so the field must keep what an earlier row or the defaults
    // left there.
    EXPECT_EQ(9, spssetint(handle_, c.id, c.bad));
    int32_t after = 0;
    std::memcpy(&after, c.field, 4);
    EXPECT_EQ(before, after);
    EXPECT_EQ(0, spssetint(handle_, c.id, c.good));
    std::memcpy(&after, c.field, 4);
    EXPECT_EQ(c.good, after);
  }
}

TEST_F(HandleTest, IgnoredAndUnknownIds) {
  SpsSolver before;
  std::memcpy(&before, handle_, sizeof before);
  for (int32_t id : {10, 11, 12, 13, 20, 21, 22, 25, 27, 28}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(0, spssetint(handle_, id, -12345));
  }
  EXPECT_EQ(0, std::memcmp(&before, handle_, sizeof before));
  EXPECT_EQ(9, spssetint(handle_, 30, 0));
  EXPECT_EQ(9, spssetreal(handle_, 30, 1.0));
  // Id 5 is an integer option, yet the real setter accepts it with 0 and changes nothing.
  EXPECT_EQ(0, spssetreal(handle_, 5, 99.0));
  EXPECT_EQ(0, std::memcmp(&before, handle_, sizeof before));
}

TEST_F(HandleTest, OptionTwentyNineNeedsItsPrerequisite) {
  // Set by hand to show that the refusal with 15 also clears the field.
  handle_->opt29 = 1;
  EXPECT_EQ(15, spssetint(handle_, 29, 1));
  EXPECT_EQ(0u, handle_->opt29);
  // The prerequisite is still missing here, so getting 9 and not 15 shows that the range check
  // wins.
  EXPECT_EQ(9, spssetint(handle_, 29, 2));
  handle_->prerequisite = 1;
  EXPECT_EQ(0, spssetint(handle_, 29, 1));
  EXPECT_EQ(1u, handle_->opt29);
}

TEST_F(HandleTest, RealOptions) {
  EXPECT_EQ(0, spssetreal(handle_, 13, 0.0));
  EXPECT_EQ(0.0, handle_->pivotthreshold);
  EXPECT_EQ(9, spssetreal(handle_, 13, -1e-20));
  EXPECT_EQ(0.0, handle_->pivotthreshold);
  EXPECT_EQ(0, spssetreal(handle_, 20, 1e-10));
  EXPECT_EQ(1e-10, handle_->refinetol);
  EXPECT_EQ(9, spssetreal(handle_, 20, -1.0));
  EXPECT_EQ(1e-10, handle_->refinetol);
}

TEST_F(HandleTest, InitFillsDefaultsButKeepsThePrerequisite) {
  SpsSolver memory;
  // The fill makes taskservice non-null, so finding null afterwards proves that init wrote it.
  std::memset(&memory, 0xff, sizeof memory);
  memory.prerequisite = 42;
  EXPECT_EQ(9, spssolverinit(nullptr, pool_, nullptr));
  EXPECT_EQ(9, spssolverinit(&memory, nullptr, nullptr));
  EXPECT_EQ(0, spssolverinit(&memory, pool_, nullptr));
  EXPECT_EQ(42u, memory.prerequisite);
  EXPECT_EQ(-1, memory.ordmethod);
  EXPECT_EQ(nullptr, memory.taskservice);
}

int gReleased = 0;
ZvStatus countrelease(void*) {
  ++gReleased;
  return 0;
}

TEST_F(HandleTest, FreeReleasesTheTaskServiceAndNullsThePointer) {
  const int64_t blocks = ombhost::hostpoolblocks(pool_);
  // Slot 2 holds the release function. Both record entries point at this one object, so the
  // counter must reach 2.
  void* object[4] = {nullptr, nullptr, reinterpret_cast<void*>(&countrelease), nullptr};
  auto* record = static_cast<SpsTaskService*>(zvpoolalloc(pool_, sizeof(SpsTaskService), 0));
  record->buffer = zvpoolalloc(pool_, 64, 0);
  record->objects[0] = object;
  record->objects[1] = object;
  handle_->taskservice = record;
  gReleased = 0;
  spssolverfree(&handle_);
  EXPECT_EQ(nullptr, handle_);
  EXPECT_EQ(2, gReleased);
  // The count was taken before the record and its buffer were allocated, so both must be gone,
  // plus the handle.
  EXPECT_EQ(blocks - 1, ombhost::hostpoolblocks(pool_));  // the handle itself went too
  spssolverfree(&handle_);  // a null handle is a no-op
}

TEST_F(HandleTest, CreationFailureReportsOne) {
  // Armed only now, after SetUp has obtained its pool and handle.
  ombhost::hostfailallocations(0, 1);
  int32_t status = -1;
  EXPECT_EQ(nullptr, spssolvernew(pool_, nullptr, &status));
  EXPECT_EQ(1, status);
}

}  // namespace
}  // namespace omb
