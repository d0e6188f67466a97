// The labels of a TEST statement's restrictions name the test in the
// TestResults table: its first row shows them beside the test's name.
#include "e2e.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(TestLabels, TheLabelsShowInTheFirstRowOfTheirTest) {
  e2e::Workspace ws;
  fs::copy_file(fs::path(OMBRIX_FIXTURES) / "seams.csv", ws.dir / "d.csv");
  ws.write("m.mdl",
           "parms a0 a1 a2 a3;\ny1 = a0 + a1*x1 + a2*x2 + a3*z1;\nfit y1 / ols data=d;\n"
           "test 'slope one' a1 = 1.5;\ntest a2 = 0;\ntest 'both' a1 = 1.5, a3 = 0, 'third' a2 = 0 / all;\n");
  const e2e::Result r = ws.run("m.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  const e2e::Table t = e2e::table(r.out, "TestResults OLS 0");
  ASSERT_EQ(t.rows.size(), 5u) << r.out;
  size_t label = t.header.size();
  for (size_t j = 0; j < t.header.size(); ++j)
    if (t.header[j] == "Label") label = j;
  ASSERT_LT(label, t.header.size()) << r.out;
  struct Row {
    const char* test;
    const char* label;
  };
  const Row want[] = {{"Test0", "slope one"}, {"Test1", ""}, {"Test2", "\"both, third\""}, {"", ""}, {"", ""}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.rows[i][0], want[i].test);
    // the comma of a joined label comes quoted: the split leaves it in two cells
    std::string cell = t.rows[i].size() > label ? t.rows[i][label] : "";
    for (size_t j = label + 1; j < t.rows[i].size(); ++j) cell += "," + t.rows[i][j];
    EXPECT_EQ(cell, want[i].label);
  }
}

}  // namespace
