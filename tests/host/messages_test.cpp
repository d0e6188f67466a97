// Message objects and the catalogue: loading, unknown numbers, the test
// recorder, and serialised output from many threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testutil.h"
#include "buildpaths.h"

namespace {

using hosttest::host;
namespace fs = std::filesystem;

// A catalogue directory of its own, restored to the real one afterwards.
class Catalogue : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run side by side out of each
  // other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ombhostmsg" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  // The catalogue is shared by the whole process, so the source tree's messages are loaded again
  // for the tests that follow.
  void TearDown() override {
    fs::remove_all(dir_);
    ombhost::hostloadcatalogue(OMBRIX_MESSAGES_SOURCE);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before a test loads the folder.
  void write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file) << text;
  }
  fs::path dir_;
};

// Every message file of the source tree reads without a problem: each line a
// number and a text, no number given twice across files.
TEST(CatalogueFiles, SourceTreeFilesAreWellFormed) {
  std::vector<std::string> problems;
  int n = ombhost::hostloadcatalogue(OMBRIX_MESSAGES_SOURCE, &problems);
  // Without this check a wrong or empty folder would pass, as it could give no problems either.
  EXPECT_GT(n, 0);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

TEST_F(Catalogue, LoadsEveryFileAndReportsBadLines) {
  // The comment and the blank line count neither as messages nor as problems, and the second
  // message ends in a carriage return and line feed.
  write("a.msg", "# comment\n\n0x863fc801\tParameter %s has %d values.\n0x863fc802\tPlain.\r\n");
  write("b.msg", "0x863fc803\tFrom %hs.\nnot a line\n0x863fc801\tAgain.\n");
  write("c.txt", "0x863fc804\tNot a message file.\n");
  std::vector<std::string> problems;
  // The three are 0x863fc801 and 0x863fc802 from a.msg and 0x863fc803 from b.msg. The two problems
  // are the second and third lines of b.msg, while c.txt is passed over for its extension.
  ASSERT_EQ(ombhost::hostloadcatalogue(dir_.string(), &problems), 3);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("b.msg:2"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("given twice"), std::string::npos) << problems[1];
  // The first text given for a number stays. Since that is the one from a.msg, the files have to
  // be read in the order of their names.
  EXPECT_EQ(*ombhost::hostcataloguetext(0x863fc801), u"Parameter %s has %d values.");
  EXPECT_EQ(*ombhost::hostcataloguetext(0x863fc802), u"Plain.");  // carriage return dropped
  EXPECT_FALSE(ombhost::hostcataloguetext(0x863fc804).has_value());
}

TEST_F(Catalogue, TextOfAMessageWithInsertsAndLength) {
  write("a.msg", "0x863fc801\tParameter %s has %d values.\n");
  ASSERT_EQ(ombhost::hostloadcatalogue(dir_.string()), 1);
  struct Case {
    const char* name;
    uint32_t number;
    // Room in the buffer, counted in UTF-16 units and not in bytes.
    int64_t cap;
    std::u16string expected;  // the whole text
  };
  const Case cases[] = {
      {"known", 0x863fc801, 64, u"Parameter B1 has 3 values."},
      {"known, short buffer", 0x863fc801, 10, u"Parameter B1 has 3 values."},
      {"unknown number", 0x863fcd99, 64, u"message 0x863fcd99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t buf[64];
    int64_t outlen = -1;
    ASSERT_EQ(hosttest::msgtext(host()->defaultmessages, c.number, buf, c.cap, &outlen, u"B1", 3), omb::kZvOk);
    // The length reported is that of the whole text even when the buffer is too short: 26 for the
    // known message, also with room for 10.
    EXPECT_EQ(outlen, static_cast<int64_t>(c.expected.size()));
    // With room for 10 only "Parameter " is compared. The buffer is read by length, so the test
    // does not rely on a terminator.
    size_t stored = std::min<size_t>(c.expected.size(), static_cast<size_t>(c.cap));
    EXPECT_EQ(std::u16string(buf, stored), c.expected.substr(0, stored));
    // The same through host entry 234.
    char16_t buf2[64];
    int64_t outlen2 = -1;
    omb::ZvFormatContext ctx{nullptr, 0};
    ASSERT_EQ(hosttest::hostmsgtext(&ctx, c.number, buf2, c.cap, &outlen2, u"B1", 3), omb::kZvOk);
    EXPECT_EQ(outlen2, outlen);
    EXPECT_EQ(std::u16string(buf2, stored), c.expected.substr(0, stored));
  }
}

TEST_F(Catalogue, RecorderKeepsLevelNumberAndInsertsInOrderPerObject) {
  // The width in %5i affects the text but not the recorded insert: 3 is padded to five places in
  // the text and kept as "3" among the inserts.
  write("a.msg", "0x863fc801\tParameter %s has %5i values (%g).\n");
  ASSERT_EQ(ombhost::hostloadcatalogue(dir_.string()), 1);
  hosttest::Recording rec;
  omb::ZvMessages* run1 = omb::zvnewmessages(host(), nullptr);
  omb::ZvMessages* run2 = omb::zvnewmessages(host(), nullptr);
  ASSERT_NE(run1, nullptr);
  ASSERT_NE(run2, nullptr);
  EXPECT_EQ(hosttest::msgissue(run1, omb::kZvLevelWarning, 0x863fc801, u"B1", 3, 0.5), omb::kZvOk);
  EXPECT_EQ(hosttest::msgissue(run2, omb::kZvLevelError, 0x863fcd99), omb::kZvOk);  // unknown: never fails
  // Text written directly has no catalogue number and is recorded under number 0. Its insert is a
  // narrow string, which is what %hs takes.
  EXPECT_EQ(hosttest::msgwrite(run1, omb::kZvLevelPlain, u"out of %hs", "memory"), omb::kZvOk);

  auto all = ombhost::hostmessagerecords();
  ASSERT_EQ(all.size(), 3u);
  // Filtering by object keeps the order of issue: run1 has the first and third of the three
  // messages, run2 the second.
  auto mine = ombhost::hostmessagerecords(run1);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].level, omb::kZvLevelWarning);
  EXPECT_EQ(mine[0].number, 0x863fc801u);
  EXPECT_EQ(mine[0].inserts, (std::vector<std::string>{"B1", "3", "0.5"}));
  EXPECT_EQ(mine[0].text, "Parameter B1 has     3 values (0.5).");
  EXPECT_EQ(mine[1].number, 0u);
  EXPECT_EQ(mine[1].text, "out of memory");
  auto other = ombhost::hostmessagerecords(run2);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].level, omb::kZvLevelError);
  EXPECT_EQ(other[0].text, "message 0x863fcd99");
  omb::zvrelease(run1);
  omb::zvrelease(run2);
}

// A view shows a message at the level it returns or drops it; an error is
// shown and counted as issued whatever the view says.
TEST_F(Catalogue, ViewRelevelsAndDropsAllButErrors) {
  hosttest::Recording rec;
  // A return of -1 asks for the message to be dropped, and another value is the level to show it
  // at. For the two errors in the table it returns -1 and the note level, and both must still
  // appear as errors.
  ombhost::hostsetmessageview([](int32_t level, uint32_t number) -> int32_t {
    if (number == 0x863fc802u) return -1;
    if (number == 0x863fc803u) return omb::kZvLevelNote;
    return level == omb::kZvLevelError ? -1 : level;  // would drop errors too
  });
  omb::ZvMessages* run = omb::zvnewmessages(host(), nullptr);
  ASSERT_NE(run, nullptr);
  // The count runs on across tests, so only its growth is checked: 2, for the two error rows.
  const int64_t errors = ombhost::hosterrorcount();
  struct Case {
    int32_t level;
    uint32_t number;
    int32_t shown;  // -1: dropped
  };
  const Case cases[] = {
      {omb::kZvLevelNote, 0x863fc801u, omb::kZvLevelNote},      {omb::kZvLevelNote, 0x863fc802u, -1},
      {omb::kZvLevelWarning, 0x863fc803u, omb::kZvLevelNote},   {omb::kZvLevelWarning, 0x863fc801u, omb::kZvLevelWarning},
      {omb::kZvLevelError, 0x863fc802u, omb::kZvLevelError},    {omb::kZvLevelError, 0x863fc803u, omb::kZvLevelError},
  };
  for (const Case& c : cases) EXPECT_EQ(hosttest::msgissue(run, c.level, c.number), omb::kZvOk);
  // Taken out before the checks, so that the last message below and later tests are not filtered.
  ombhost::hostsetmessageview(nullptr);
  EXPECT_EQ(ombhost::hosterrorcount() - errors, 2);
  std::vector<std::pair<int32_t, uint32_t>> want, got;
  for (const Case& c : cases)
    if (c.shown >= 0) want.emplace_back(c.shown, c.number);
  for (const auto& r : ombhost::hostmessagerecords(run)) got.emplace_back(r.level, r.number);
  // Comparing the vectors checks order as well as content: six messages are issued and five
  // remain, without the note 0x863fc802.
  EXPECT_EQ(got, want);
  // without a view, every message as issued
  EXPECT_EQ(hosttest::msgissue(run, omb::kZvLevelNote, 0x863fc802u), omb::kZvOk);
  // The same note that the view dropped is now kept, which makes six records.
  EXPECT_EQ(ombhost::hostmessagerecords(run).size(), want.size() + 1);
  omb::zvrelease(run);
}

// Lines issued from many threads at once come out whole, each with the
// prefix of its level.
TEST_F(Catalogue, OutputFromManyThreadsIsNotInterleaved) {
  write("a.msg", "0x863fc801\tThread %d line %d of a message long enough to interleave.\n");
  ASSERT_EQ(ombhost::hostloadcatalogue(dir_.string()), 1);
  // A temporary file that disappears when it is closed.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  ombhost::hostsetmessagesink(sink);
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int k = 0; k < kLines; ++k)
          hosttest::msgissue(host()->defaultmessages, omb::kZvLevelNote, 0x863fc801, t, k);
      });
    for (auto& th : threads) th.join();
  }
  // The sink is detached before the file is closed, so no later message is written to a closed
  // stream.
  ombhost::hostsetmessagesink(nullptr);
  std::rewind(sink);
  // Every pair of thread and line number gives a different text, so whole lines make exactly 8 *
  // 200 = 1600 entries. A lost line would leave fewer.
  std::set<std::string> seen;
  // Far longer than the longest expected line, so each fgets reads one complete line.
  char line[256];
  while (std::fgets(line, sizeof line, sink) != nullptr) seen.insert(line);
  std::fclose(sink);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kLines; k += 37) {
      std::string want = "NOTE: Thread " + std::to_string(t) + " line " + std::to_string(k) +
                         " of a message long enough to interleave.\n";
      EXPECT_EQ(seen.count(want), 1u) << want;
    }
}

}  // namespace
