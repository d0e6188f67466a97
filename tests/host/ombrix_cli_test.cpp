// The ombrix command, run as a separate process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "buildpaths.h"

namespace {

struct Result {
  int status;
  std::string out;
};

// A shell command's status and what it printed.
Result runshell(const std::string& cmd) {
  Result r{-1, {}};
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

Result run(const std::string& args) { return runshell(std::string(OMBRIX_CLI_BUILT) + " " + args + " 2>&1"); }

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
      // the processor count is a whole number of processors, or nothing is set
      {"--option host.cpucorecount=abc p.mdl", 1, "--option host.cpucorecount needs a whole number from 1 to 1024, not \"abc\""},
      {"--option host.cpucorecount=0", 1, "needs a whole number from 1 to 1024, not \"0\""},
      {"--option host.cpucorecount=2.5", 1, "needs a whole number from 1 to 1024, not \"2.5\""},
      {"--option host.cpucorecount=-3", 1, "not \"-3\""},
      {"--option host.cpucorecount=1025", 1, "not \"1025\""},
      {"--option host.cpucorecount=99999999999999999999", 1, "not \"99999999999999999999\""},
      {"--option host.cpucorecount=", 1, "not \"\""},
      {"--option host.cpucorecount=1024", 0, "usage: ombrix"},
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

// A file that the dynamic loader must not be given (cut short, a FIFO,
// another machine's, a folder, no name at all) or that is no library of its
// own (the program's body, which links the library) is refused with status 2
// and a reason, whether the program only prints its version or runs a
// program; none kills the process or blocks it.
TEST(OmbrixCommand, LibraryFilesTheLoaderMustNotBeGiven) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ombclilib" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ifstream in(OMBRIX_LIBRARY, std::ios::binary);
  ASSERT_TRUE(in.good()) << OMBRIX_LIBRARY;
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 200000u);
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string early = write("early.so", image.substr(0, 100000));
  const std::string late = write("late.so", image.substr(0, image.size() - 100));
  std::string foreign = image;
  foreign[18] = static_cast<char>(0xb7);  // e_machine of another processor
  foreign[19] = 0;
  if (image[18] == static_cast<char>(0xb7)) foreign[18] = 0x3e;
  const std::string other = write("other.so", foreign);
  const std::string text = write("text.so", "not a library\n");
  const std::string fifo = (dir / "fifo.so").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string body = (fs::path(OMBRIX_CLI_BUILT).parent_path() / "ombrix-command.so").string();
  write("d.csv", "x,y\n1,2\n2,4\n3,7\n");
  const std::string program = write("p.mdl", "parms a; y = a*x; fit y / data=d;\n");
  struct Case {
    std::string library;
    const char* reason;
  };
  const Case cases[] = {
      {early, "it is cut short"},
      {late, "it is cut short"},
      {other, "a shared library for another kind of machine"},
      {text, "no ELF header"},
      {fifo, "not a regular file"},
      {dir.string(), "a directory"},
      {"", "the path is empty"},
      {body, "lacks the entry points"},
  };
  for (const Case& c : cases) {
    for (const std::string& what : std::vector<std::string>{"--version", "--check-instance", program}) {
      SCOPED_TRACE(c.library + " " + what);
      const Result r = run("--library '" + c.library + "' " + what);
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
      if (c.library != body) {
        EXPECT_NE(r.out.find("cannot load " + c.library + ": "), std::string::npos) << r.out;
      }
    }
  }
  fs::remove_all(dir);
}

// The program's run path holds no empty entry, which the loader would read
// as the current folder: run from a folder that holds files with the names
// of the libraries it needs (none of them a library), it still starts.
TEST(OmbrixCommand, LoadsNoLibraryFromTheCurrentFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ombclicwd" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"libstdc++.so.6", "libgcc_s.so.1", "libm.so.6", "libombrix.so", "ombrix-command.so",
                           "libopenblas.so.0", "libblas.so.3"})
    std::ofstream(dir / name) << "";
  const Result r = runshell("cd '" + dir.string() + "' && " + OMBRIX_CLI_BUILT + " --check-instance 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("instance created and destroyed"), std::string::npos) << r.out;
  fs::remove_all(dir);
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
