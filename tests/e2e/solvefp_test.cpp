// From the command line: the floating-point safety net of solving.  A
// condition that no routine reported (an overflow in the program's
// arithmetic, which the program turns into a missing value) is reported once
// for the solve, whichever thread and however many observations raised it,
// naming the first observation where the program overflowed (in job order),
// and the solve fails without writing its data set; a clean solve reports
// nothing.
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

int solvefpcount(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SolveFloatingPoint, UnreportedConditionsAreReportedOncePerSolve) {
  const e2e::TempDir scratch;
  const fs::path& dir = scratch.path;
  struct Case {
    const char* name;
    const char* data;
    const char* options;
    int reports;
    int observation;  // of the report
  };
  const Case cases[] = {
      {"nothing raised", "x,g\n1,1\n2,1\n3,1\n4,1\n", "", 0, 0},
      {"one observation, one thread", "x,g\n1,1\n1e200,1\n3,1\n", "threads=1", 1, 2},
      {"observations of four jobs", "x,g\n1e200,1\n1e200,2\n1e200,3\n1e200,4\n", "threads=4", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "d.csv") << c.data;
    // y = x^2 / x^2 + 0.5 y: the squares overflow for x = 1e200.
    std::ofstream(dir / "p.mdl") << "y = (x * x) / (x * x) + 0.5 * y;\nby g;\nsolve y / newton data=d out=o "
                                 << c.options << ";\n";
    fs::remove(dir / "o.csv");
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl >out.txt 2>err.txt";
    const int status = e2e::exitstatus(std::system(cmd.c_str()));
    const std::string err = readfile(dir / "err.txt");
    // (the squares are not stored: the place is the program's, at the observation)
    EXPECT_EQ(solvefpcount(err, "Floating-point"), c.reports) << err;
    if (c.reports != 0) {
      const std::string want = "Floating-point overflow in the program at observation " + std::to_string(c.observation);
      EXPECT_EQ(solvefpcount(err, want + ".\n"), 1) << err;
    }
    EXPECT_EQ(status, c.reports == 0 ? 0 : 7) << err;
    EXPECT_EQ(fs::exists(dir / "o.csv"), c.reports == 0);
  }
}

}  // namespace
