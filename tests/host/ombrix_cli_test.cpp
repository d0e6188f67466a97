// The ombrix command, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include "buildpaths.h"

namespace {

struct Result {
  int status;
  std::string out;
};

Result run(const std::string& args) {
  std::string cmd = std::string(OMBRIX_CLI_BUILT) + " " + args + " 2>&1";
  Result r{-1, {}};
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// The test programs run with the BLAS's thread count set; the program, run
// without it, sets the count before it loads the library and the BLAS, and
// runs as asked.
TEST(OmbrixCommand, StartsAgainWithTheBlasThreadCountSet) {
  const std::string unset = "env -u OPENBLAS_NUM_THREADS ";
  std::string cmd = unset + OMBRIX_CLI_BUILT + " --check-instance 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int raw = pclose(p);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << out;
  EXPECT_EQ(out, "instance created and destroyed\n");
  cmd = unset + OMBRIX_CLI_BUILT + " --option bogus=1 2>&1";
  p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  out.clear();
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 1);
  EXPECT_NE(out.find("--option bogus: no such host option"), std::string::npos) << out;
}

TEST(OmbrixCommand, ArgumentsAndUsage) {
  struct Case {
    const char* args;
    int status;
    const char* output;  // a part of the output
  };
  const Case cases[] = {
      {"--help", 0, "usage: ombrix"},
      {"", 0, "usage: ombrix"},
      {"--option host.cpucorecount=2", 0, "usage: ombrix"},
      {"p.mdl --check-instance", 1, "--check-instance takes no program"},
      {"--version --check-instance", 1, "--version and --check-instance exclude each other"},
      {"--bogus", 1, "unknown argument \"--bogus\""},
      {"--option novalue", 1, "--option needs NAME=VALUE"},
      {"--option bogus=1", 1, "--option bogus: no such host option; the known ones are host.cpucorecount, "},
      {"--option HOST.CPUCORECOUNT=2", 1, "--option HOST.CPUCORECOUNT: no such host option"},
      {"--option host.cpucorecount", 1, "--option needs NAME=VALUE"},
      {"p.mdl --quiet --verbose", 1, "--quiet and --verbose exclude each other"},
      {"--verbose", 1, "need a PROGRAM"},
      {"--library /nonexistent/libombrix.so --check-instance", 2, "cannot load /nonexistent/libombrix.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
  }
}

// The manual page has an entry for every option --help lists, and names no
// option the command does not have.
TEST(OmbrixCommand, ManualPageListsEveryOption) {
  const Result help = run("--help");
  ASSERT_EQ(help.status, 0);
  std::ifstream in(OMBRIX_MANPAGE);
  ASSERT_TRUE(in.good()) << OMBRIX_MANPAGE;
  std::stringstream text;
  text << in.rdbuf();
  // roff writes a hyphen as "\-"
  const std::string page = std::regex_replace(text.str(), std::regex(R"(\\-)"), "-");
  const std::regex option(R"(--[a-z][a-z-]*)");
  const auto options = [&](const std::string& s) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), option); it != std::sregex_iterator(); ++it)
      found.insert(it->str());
    return found;
  };
  const std::set<std::string> listed = options(help.out), documented = options(page);
  EXPECT_GE(listed.size(), 12u) << help.out;
  for (const std::string& o : listed) {
    SCOPED_TRACE(o);
    // an entry of its own under OPTIONS: a tagged paragraph that begins with it
    EXPECT_TRUE(std::regex_search(page, std::regex("\\.TP\n\\.B[IR]? " + o + "[ \n,\"]"))) << page;
  }
  for (const std::string& o : documented) EXPECT_EQ(listed.count(o), 1u) << o << " is no option of --help";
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
      {lib + " --check-instance", 0, "instance created and destroyed"},
      {lib + " --check-instance --fail-sibling kelpix", 5, "The sibling service \"kelpix\" could not be loaded."},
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
      {"--check-instance", 0, "instance created and destroyed"},
      {"--check-instance --option host.cpucorecount=2", 0, "instance created and destroyed"},
      {"--check-instance --option zvbug.RNGSEED=5 --option OSENV.OMBRIX_RNG_METHOD=XOR128", 0,
       "instance created and destroyed"},
      {"--check-instance --fail-sibling zvquem", 5, "The sibling service \"zvquem\" could not be loaded."},
      {"--check-instance --fail-sibling zvwint", 5, "the instance could not be created"},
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
