// The ombrix command, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;
};

Result run(const std::string& args) {
  std::string cmd = std::string(OMBRIX_CLI) + " " + args + " 2>&1";
  Result r{-1, {}};
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(OmbrixCommand, ArgumentsAndUsage) {
  struct Case {
    const char* args;
    int status;
    const char* output;  // a part of the output
  };
  const Case cases[] = {
      {"--help", 0, "usage: ombrix"},
      {"--bogus", 1, "unknown argument \"--bogus\""},
      {"--option novalue", 1, "--option needs NAME=VALUE"},
      {"--library /nonexistent/libombrix.so", 2, "cannot load /nonexistent/libombrix.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
  }
}

// Against a stand-in library that keeps the instance protocol: the command
// hands over the table, checks the version, posts the function that ends the
// service task, and only then destroys the instance.
TEST(OmbrixCommand, StandInLibraryRoundTrip) {
  const std::string lib = std::string("--library ") + OMBRIX_FAKE_LIBRARY;
  struct Case {
    std::string args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {lib + " --version", 0, "ombrix fake-1\nbuild tree: tree\n"},
      {lib, 0, "instance created and destroyed"},
      {lib + " --fail-sibling kelpix", 5, "The sibling service \"kelpix\" could not be loaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
  }
}

#ifdef OMBRIX_LIBRARY_HAS_EXPORTS
// Through the built library, loaded by name with dlopen.
TEST(OmbrixCommand, VersionAndInstanceRoundTrip) {
  struct Case {
    const char* args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"--version", 0, "interface: 7.1"},
      {"", 0, "instance created and destroyed"},
      {"--option host.cpucorecount=2", 0, "instance created and destroyed"},
      {"--fail-sibling zvquem", 5, "The sibling service \"zvquem\" could not be loaded."},
      {"--fail-sibling zvwint", 5, "the instance could not be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
  }
}
#endif

}  // namespace
