// The random-number library on the host runtime's table: named options,
// numbered messages rendered from the catalogue, printed lines, the clock,
// processor features, the transcoder and pools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/frame.h"
#include "hostrt.h"
#include "rng/core/host.h"
#include "rng/rng.h"
#include "buildpaths.h"

namespace omb {
namespace {

// Puts the library on the host runtime's table for one test. Options are reset before the table is
// installed, so nothing carries over from an earlier test. The destructor detaches the library
// first and then stops recording and clears the options, and it also runs when a fatal assertion
// leaves the test early.
struct OnHostTable {
  OnHostTable() {
    ombhost::hostresetoptions();
    ombhost::hostrecordmessages(true);
    zvnrhost(ombhost::hosttable());
  }
  ~OnHostTable() {
    zvnrhost(nullptr);
    ombhost::hostrecordmessages(false);
    ombhost::hostresetoptions();
  }
  std::vector<ombhost::MessageRecord> with(uint32_t number) {
    std::vector<ombhost::MessageRecord> out;
    for (auto& r : ombhost::hostmessagerecords())
      if (r.number == number) out.push_back(r);
    return out;
  }
};

TEST(HostTable, CatalogueTextsLoad) {
  std::vector<std::string> problems;
  ASSERT_GT(ombhost::hostloadcatalogue(std::string(OMBRIX_SOURCE_DIR) + "/host/messages", &problems), 0);
  // Problems in other catalogues are tolerated; only those that mention rng.msg fail the test.
  for (const auto& p : problems) EXPECT_EQ(p.find("rng.msg"), std::string::npos) << p;
  for (uint32_t number : {kZvnrMsgSeedMapped, kZvnrMsgStreamLimit, kZvnrMsgSeedNoteStream, kZvnrMsgBadKeyword,
                          kZvnrMsgLimitReached, kZvnrDegenerate})
    EXPECT_TRUE(ombhost::hostcataloguetext(number).has_value()) << std::hex << number;
}

TEST(HostTable, OptionsAndMessages) {
  OnHostTable on;
  ombhost::hostsetoptiontext(u"OSENV.OMBRIX_RNG_MESSAGES", u"warn");
  ombhost::hostsetoptiontext(u"OSENV.OMBRIX_RNG_METHOD", u"XOR64");
  // calloc gives a stream with all fields zero, so the method comes from the option set above.
  auto* s = static_cast<ZvnrStream*>(std::calloc(1, sizeof(ZvnrStream)));
  // The fraction makes the seed one that has to be mapped, and XOR64 has no streams, so the stream
  // value is reported as ignored and sets the status.
  s->seedValue = 12345.5;
  s->streamValue = 2.0;
  zvnrstreaminit(s);
  EXPECT_STREQ(s->method->name, "XOR64");
  auto mapped = on.with(kZvnrMsgSeedMapped);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].level, 3);
  EXPECT_NE(mapped[0].text.find("XOR64"), std::string::npos) << mapped[0].text;
  EXPECT_NE(mapped[0].text.find("12345.5"), std::string::npos) << mapped[0].text;
  EXPECT_EQ(on.with(kZvnrMsgStreamIgnored).size(), 1u);
  EXPECT_EQ(s->status, kZvnrNoStreams);
  // Two warnings counted down from the default limit.
  int64_t left = 0, size = 8;
  // 28 is the length of the name in characters, and size gives the room in left, 8 bytes.
  ASSERT_EQ(ombhost::hosttable()->namevalueget(ombhost::hosttable(), u"OSENV.OMBRIX_RNG_ERROR_LIMIT", 28, 3, &left, &size), 0u);
  EXPECT_EQ(left, 99);
  // Dumps are printed lines of the default message object.
  ombhost::hostclearmessagerecords();
  s->method->dump64(s->state, 5);
  auto records = ombhost::hostmessagerecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].number, 0u);
  EXPECT_EQ(records[0].text.substr(0, 8), "     0: ");
  std::free(s);
}

TEST(HostTable, SeedsClockAndFeatures) {
  OnHostTable on;
  ombhost::hostsetoptiondouble(u"zvbug.RNGSEED", 42.0);
  EXPECT_EQ(zvnrseed64(), 42u);
  EXPECT_EQ(zvnrseed31(), 42u);
  // Without this, zvnrseed31 below would still return 42 and its range would go untested.
  ombhost::hostremoveoption(u"zvbug.RNGSEED");
  EXPECT_EQ(zvnrrdrandok(), zvnr::builtinhost().rdrandFlag(nullptr));
  double t0 = zvnrclock();
  double t1 = t0;
  // The clock may tick coarsely, so the loop polls until it moves; the bound keeps a stopped clock
  // from hanging the test.
  for (int i = 0; i < 100000000 && t1 == t0; ++i) t1 = zvnrclock();
  EXPECT_GT(t1, t0);
  uint32_t s31 = zvnrseed31();
  // The accepted range is 1 to 2^31 - 2.
  EXPECT_GE(s31, 1u);
  EXPECT_LE(s31, 0x7FFFFFFEu);
  ZvnrMethod m;
  // The name also has blanks around it, is in lower case and is an alias of FRY2X64.
  EXPECT_EQ(zvnrselect(" threefry2x64 ", -1, &m, 0), 0u);  // through the transcoder
  EXPECT_STREQ(m.name, "FRY2X64");
  uint8_t desc[24] = {};
  ZvPool* pool = zvnewpool(ombhost::hosttable(), desc, nullptr, "rng");
  ASSERT_NE(pool, nullptr);
  ZvnrSobol* sobol = zvnrsobolnew(4, pool, 0);
  ASSERT_NE(sobol, nullptr);
  double p[4];
  EXPECT_EQ(zvnrsobolnext(p, sobol), 0);
  EXPECT_EQ(p[3], 0.5);
  ZvnrFaure* faure = zvnrfaurenew(4, pool, 0);
  ASSERT_NE(faure, nullptr);
  // 5 is the smallest prime not below the dimension 4.
  EXPECT_EQ(faure->base, 5u);
  // Both sequences were created in this pool, so neither is freed on its own.
  zvrelease(pool);
}

TEST(HostTable, TheFrameTableServesByDefault) {
  ombhost::hostresetoptions();
  ombhost::hostsetoptiondouble(u"zvbug.RNGSEED", 7.0);
  // A table left over from another test would make the result meaningless. zvnrhost is not called
  // here, so the seeds must come through the frame's table, which is removed again at the end.
  ASSERT_EQ(ombhost(), nullptr);
  ombsethost(ombhost::hosttable());
  EXPECT_EQ(zvnrseed64(), 7u);
  EXPECT_EQ(zvnrseed31(), 7u);
  ombsethost(nullptr);
  ombhost::hostresetoptions();
}

}  // namespace
}  // namespace omb
