// The SOLVE statement's options as the run driver receives them: the
// model's copy of the solve options, read at their fixed byte offsets, for
// a SOLVE run of a program that also has a FIT with random effects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontfixture.h"
#include "hostrt.h"
#include "buildpaths.h"

namespace {

namespace fs = std::filesystem;

template <class T>
T optsat(const void* record, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
  return v;
}

using fronttest::Workspace;

// One expected value at an offset of the solve options.
struct OptsField {
  size_t offset;
  char type;  // 'b' byte, 'i' i32, 'd' f64
  double value;
};

TEST(FrontSolveOptions, EveryOptionReachesTheRunDriverAtItsOffset) {
  struct Case {
    const char* options;
    std::vector<OptsField> fields;
  };
  const Case cases[] = {
      {"seidel forecast static start=2 nahead=3 random=4 seed=9 quasi=faure converge=1e-7 maxiter=30 maxsubiter=6 "
       "solveprint block",
       {{16, 'b', 1}, {17, 'b', 2}, {18, 'b', 1}, {20, 'b', 1}, {22, 'b', 'f'}, {23, 'b', 1}, {24, 'd', 1e-7},
        {32, 'i', 30}, {36, 'i', 6}, {40, 'i', 9}, {48, 'i', 2}, {52, 'i', 3}, {60, 'i', 4}, {64, 'i', 1}}},
      // SIMULATE and DYNAMIC are the defaults; method 0 is the library's NEWTON;
      // MAXSUBITER= not given is -1, the library's default (0 would take every
      // Newton step whole).
      {"simulate dynamic quasi=sobol",
       {{16, 'b', 0}, {17, 'b', 0}, {18, 'b', 0}, {22, 'b', 's'}, {36, 'i', -1}, {48, 'i', 0}, {52, 'i', 0},
        {60, 'i', 0}, {64, 'i', 1}}},
      {"jacobi random=0 nahead=1 start=0", {{17, 'b', 3}, {60, 'i', 0}, {52, 'i', 1}, {48, 'i', 0}}},
      {"onepass", {{17, 'b', 4}}},
      {"interiorpoint", {{17, 'b', 5}}},
      {"activeset", {{17, 'b', 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Workspace w;
    w.write("d.csv", "id,x,y\n1,1,2\n1,2,3\n2,3,5\n");
    ombfront::Config config;
    config.program = w.write("p.mdl", std::string("parms a 1 b 2 s 1;\ny = a + u + b * x;\n"
                                                  "random u ~ normal(s) / subject=id;\n"
                                                  "solve y / data=d ") +
                                          c.options + ";\n");
    config.library = OMBRIX_LIBRARY;
    config.quiet = true;
    ombfront::Trace trace;
    std::FILE* err = std::tmpfile();
    ombfront::runcommand(config, &trace, err);
    std::fclose(err);
    ombhost::hostrecordmessages(false);
    ASSERT_EQ(trace.runs.size(), 1u);
    const ombfront::RunTrace& rt = trace.runs[0];
    ASSERT_NE(std::find(rt.calls.begin(), rt.calls.end(), "run driver"), rt.calls.end());
    for (const OptsField& f : c.fields) {
      SCOPED_TRACE("S+" + std::to_string(f.offset));
      switch (f.type) {
        case 'b': EXPECT_EQ(optsat<uint8_t>(&rt.solve, f.offset), static_cast<uint8_t>(f.value)); break;
        case 'i': EXPECT_EQ(optsat<int32_t>(&rt.solve, f.offset), static_cast<int32_t>(f.value)); break;
        case 'd': EXPECT_EQ(optsat<double>(&rt.solve, f.offset), f.value); break;
      }
    }
    // The solved variable behind the list at S+64; no random effects in a
    // SOLVE run, and no subject keys on its input.
    EXPECT_EQ(rt.lists.at("solvevars"), (std::vector<std::string>{"Y"}));
    EXPECT_EQ(optsat<void*>(&rt.method, 336), nullptr);
    EXPECT_EQ(optsat<void*>(&rt.method, 352), nullptr);
    EXPECT_EQ(rt.lists.count("keys"), 0u);
  }
}

}  // namespace
