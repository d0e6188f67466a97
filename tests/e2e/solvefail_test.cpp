// From the command line: a SOLVE whose set-up fails, or whose replications
// have no source of random variation, ends with its error and without the
// solve's tables or data set: no summary describes observations that were
// never solved.
#include "e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

TEST(SolveFailure, NoSummaryAfterAFailedSetUpOrMissingRandomness) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  std::ofstream(dir / "d.csv") << "x,a\n1,2\n2,3\n";
  struct Case {
    const char* name;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"replications without randomness", "y = 1 + 0.5 * x;\nsolve y / newton random=3 data=d out=o;\n",
       "3 replications were requested, but the model has no source of random variation"},
      {"a solved name that is no variable of the model", "eq.y = a * y - x;\nsolve y / data=d out=o;\n",
       "Y is not a variable of the model and cannot be solved for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "p.mdl") << c.program;
    fs::remove(dir / "o.csv");
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl >out.txt 2>err.txt";
    EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 7);
    const std::string err = readfile(dir / "err.txt"), out = readfile(dir / "out.txt");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(out.find("Simulation Summary"), std::string::npos) << out;
    EXPECT_EQ(out.find("Solution"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "o.csv"));
  }
}

}  // namespace
