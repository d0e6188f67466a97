// The model programs shipped as fixtures (also the fuzz seed corpus) compile,
// or, for the broken one, report every error with its line and column.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "buildpaths.h"

namespace {

std::string readprogram(const std::string& name) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/tests/fixtures/programs/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Fixtures, ShippedProgramsCompile) {
  for (const char* name : {"klein.mdl", "control.mdl"}) {
    SCOPED_TRACE(name);
    const std::string src = readprogram(name);
    ASSERT_FALSE(src.empty());
    kelpixtest::Prog prog(src);
    EXPECT_TRUE(prog.ok()) << prog.errors();
    EXPECT_TRUE(prog.diags().empty()) << prog.errors();
  }
}

TEST(Fixtures, ControlProgramComputesItsValue) {
  kelpixtest::Prog prog(readprogram("control.mdl"));
  ASSERT_TRUE(prog.ok()) << prog.errors();
  ASSERT_EQ(prog.obs({{"x", 2.0}}), 0);
  // total = 1*2 + 2*4 + 3*8 = 34 > 10, so scale = log(34) and y = 1 + 0.5*log(34).
  EXPECT_NEAR(prog.get("y"), 1.0 + 0.5 * std::log(34.0), 1e-14);
}

TEST(Fixtures, BrokenProgramReportsEachErrorWithItsPosition) {
  kelpixtest::Prog prog(readprogram("broken.mdl"));
  EXPECT_FALSE(prog.ok());
  ASSERT_GE(prog.diags().size(), 2u) << prog.errors();
  EXPECT_EQ(prog.diags()[0].line, 2);
  EXPECT_EQ(prog.diags()[0].column, 9);
  for (const auto& d : prog.diags()) {
    EXPECT_GT(d.line, 0);
    EXPECT_GT(d.column, 0);
  }
}

}  // namespace
