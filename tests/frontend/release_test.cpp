// A run gives back what it made: after the command has driven the library
// through a run (one that succeeds, one with several thread contexts, one
// with a Jacobian solver per sub-task, one whose finish driver is not built,
// one that stops on an error), no pool and no keyed tree of the run is left.
#include <thread>
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend.h"
#include "hostrt.h"
#include "buildpaths.h"

namespace {

namespace fs = std::filesystem;

std::string readtext(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/ombreleaseXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

struct Counts {
  int64_t pools, trees, threads;
  static Counts now() { return {ombhost::hostlivepools(), ombhost::hostlivetrees(), ombhost::hostlivethreads()}; }
};

TEST(FrontRelease, ARunLeavesNoPoolOrTreeBehind) {
  struct Case {
    const char* name;
    const char* statement;  // after the macro model
    const char* program;    // a whole program instead, with d.csv
    bool ok;                // the run must succeed (else either way)
  };
  const Case cases[] = {
      {"single-equation estimates and an OUTEST= data set",
       "fit consump invest privwage / data=klein ols 2sls outest=est;", nullptr, true},
      {"full information likelihood (a Jacobian solver per sub-task)",
       "fit consump invest privwage / data=klein fiml maxiter=3;", nullptr, false},
      {"several thread contexts", nullptr,
       "parms a b;\ny = a + b * x;\nfit y / data=d ols threads=4;\n", true},
      {"several statements, one model each", nullptr,
       "parms a b;\ny = a + b * x;\nfit y / data=d ols;\nfit y / data=d sur;\n", true},
      {"a solve run, whose finish the front end does itself", nullptr,
       "parms a 1 b 2;\ny = a + b * x;\nsolve y / data=d seidel;\n", false},
      {"a run without usable observations (its one row missing), which fails", nullptr,
       "parms a b;\ny = a + b * x;\nfit y / data=e ols;\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch w;
    ombfront::Config config;
    config.library = OMBRIX_LIBRARY;
    config.quiet = true;
    if (c.program != nullptr) {
      std::string rows = "x,y\n";
      for (int i = 1; i <= 12; ++i) rows += std::to_string(i) + "," + std::to_string(1 + 2 * i + (i % 3) - 1) + "\n";
      w.write("d.csv", rows);
      w.write("e.csv", "x,y\n.,.\n");
      config.program = w.write("p.mdl", c.program);
    } else {
      fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", w.dir / "klein.csv");
      config.program = w.write("klein.mdl", readtext(fs::path(OMBRIX_FIXTURES) / "programs/klein.mdl") +
                                                c.statement + "\n");
    }
    const Counts before = Counts::now();
    ombfront::Trace trace;
    std::FILE* err = std::tmpfile();
    const int rc = ombfront::runcommand(config, &trace, err);
    std::fclose(err);
    ombhost::hostrecordmessages(false);
    ASSERT_FALSE(trace.runs.empty());
    if (c.ok) { EXPECT_EQ(rc, ombfront::kExitOk); }
    Counts after = Counts::now();
    // A worker thread counts itself out as it returns, just after it has
    // signalled the end event the run waited on: give it a moment.
    for (int k = 0; k < 500 && after.threads != before.threads; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after = Counts::now();
    }
    EXPECT_EQ(after.pools, before.pools);
    EXPECT_EQ(after.trees, before.trees);
    EXPECT_EQ(after.threads, before.threads);
  }
}

}  // namespace
