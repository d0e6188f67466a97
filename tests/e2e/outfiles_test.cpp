// The output files of `ombrix` as a careless or hostile user meets them:
// their permission bits, targets that are no regular file, two outputs of a
// run naming one file, failed runs, a missing output directory, runs
// stopped by a signal and the temporaries they leave, and a trace file that
// would replace one of the run's own files.  Every case runs the program as
// a child process.
#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;
using e2e::Result;
using e2e::Workspace;

const char* const kOutfilesData = "x,y\n1,2\n2,3\n3,5\n4,4\n";
const char* const kOutfilesModel = "parms a b;\ny = a + b * x;\n";

// The names in a directory that look like temporaries of an output.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".ombrix-tmp.") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

mode_t permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ombrix with `args` in `w`'s directory under the umask `mask`.
Result rununder(const Workspace& w, mode_t mask, const std::string& args) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
  const std::string cmd = std::string("umask ") + octal + " && cd '" + w.dir.string() + "' && " + OMBRIX_CLI + " " +
                          args + " >stdout.txt 2>stderr.txt";
  Result r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = readfile(w.dir / "stdout.txt");
  r.err = readfile(w.dir / "stderr.txt");
  return r;
}

// A new output gets the bits of any new file (0666 less the umask); a
// replaced one keeps its own.
TEST(OmbrixOutputFiles, PermissionBitsFollowTheUmaskOrTheReplacedFile) {
  struct Case {
    const char* name;
    mode_t umask;
    std::string statement;
    const char* target;
    int before;  // the target's bits before the run; -1: no target yet
    mode_t after;
  };
  const Case cases[] = {
      {"new, umask 022", 022, "fit y / data=d outest=e;", "e.csv", -1, 0644},
      {"new, umask 027", 027, "fit y / data=d outest=e;", "e.csv", -1, 0640},
      {"new, umask 077", 077, "fit y / data=d outest=e;", "e.csv", -1, 0600},
      {"new, umask 002", 002, "fit y / data=d out=o;", "o.csv", -1, 0664},
      {"replaced 0604 under umask 077", 077, "fit y / data=d outest=e;", "e.csv", 0604, 0604},
      {"replaced 0640 under umask 000", 000, "fit y / data=d outest=e;", "e.csv", 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    w.write("p.mdl", std::string(kOutfilesModel) + c.statement + "\n");
    if (c.before >= 0) {
      if (!fs::exists(w.dir / c.target)) w.write(c.target, "old\n");
      ASSERT_EQ(::chmod((w.dir / c.target).c_str(), static_cast<mode_t>(c.before)), 0);
    }
    const Result r = rununder(w, c.umask, "p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readfile(w.dir / c.target).find("_TYPE_"), std::string::npos);  // the output, not the old text
    EXPECT_EQ(permissions(w.dir / c.target), c.after) << std::oct << permissions(w.dir / c.target);
    EXPECT_TRUE(temporaries(w.dir).empty());
  }
}

// An output replaces a regular file or makes a new one, nothing else: a
// symbolic link (even to a regular file), a FIFO, a directory or a device is
// refused before anything runs, and stays what it was.
TEST(OmbrixOutputFiles, TargetsThatAreNoRegularFileAreRefused) {
  struct Case {
    const char* name;
    std::string args;
    const char* made;  // what the test puts at the target first
    std::string text;  // in the message
  };
  const Case cases[] = {
      {"symbolic link to a regular file", "p.mdl", "link", "OUTEST=E: ./e.csv is a symbolic link"},
      {"dangling symbolic link", "p.mdl", "dangling", "OUTEST=E: ./e.csv is a symbolic link"},
      {"FIFO", "p.mdl", "fifo", "OUTEST=E: ./e.csv is a FIFO, not a regular file"},
      {"directory", "p.mdl", "dir", "OUTEST=E: ./e.csv is a directory, not a regular file"},
      {"character device", "p.mdl", "device", "OUTEST=E: ./e.csv is a character device, not a regular file"},
      {"--data to a FIFO", "p.mdl --data e=pipe", "pipe", "OUTEST=E: pipe is a FIFO"},
      {"--data into a missing directory", "p.mdl --data e=none/e.csv", "", "none/e.csv cannot be written: no directory none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    w.write("p.mdl", std::string(kOutfilesModel) + "fit y / data=d outest=e out=o;\n");
    w.write("real.csv", "good\n");
    const fs::path e = w.dir / "e.csv";
    const std::string made = c.made;
    mode_t kind = S_IFREG;
    if (made == "link") {
      fs::create_symlink("real.csv", e);
      kind = S_IFLNK;
    } else if (made == "dangling") {
      fs::create_symlink("nowhere.csv", e);
      kind = S_IFLNK;
    } else if (made == "fifo" || made == "pipe") {
      ASSERT_EQ(::mkfifo((made == "fifo" ? e : w.dir / "pipe").c_str(), 0644), 0);
      kind = S_IFIFO;
    } else if (made == "dir") {
      fs::create_directory(e);
      kind = S_IFDIR;
    } else if (made == "device") {
      // The null device's numbers, made in the scratch directory (a user
      // without the right to make device nodes skips this case).
      if (::mknod(e.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) continue;
      kind = S_IFCHR;
    }
    const Result r = w.run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("NOTE:"), std::string::npos) << r.err;  // nothing ran
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));                      // not even the other output
    const fs::path target = made == "pipe" ? w.dir / "pipe" : e;
    struct stat st {};
    if (!made.empty()) {
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, kind);
    }
    EXPECT_EQ(readfile(w.dir / "real.csv"), "good\n");
    EXPECT_TRUE(temporaries(w.dir).empty());
  }
}

// Two outputs of one run naming one file would keep one of them only: the
// program is refused before anything runs.  Two runs may write one file in
// turn.
TEST(OmbrixOutputFiles, TwoOutputsOfOneRunNamingOneFileAreRefused) {
  struct Case {
    const char* name;
    std::string statements;
    std::string args;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"OUT= and OUTEST=", "fit y / data=d out=same outest=same;", "p.mdl", 2,
       "p.mdl:3:32: OUTEST=SAME is written by OUT= already"},
      {"OUTS= and OUTV= by other spellings", "fit y / data=d outs=s outv='s.csv';", "p.mdl", 2,
       "OUTV='s.csv' is written by OUTS= already"},
      {"a --data path to the same file", "fit y / data=d outest=e out=o;", "p.mdl --data o=./e.csv", 2,
       "OUT=O is written by OUTEST= already"},
      {"a TEST statement and OUTEST=", "test b = 0 / out=same;\nfit y / data=d outest=same;", "p.mdl", 2,
       "TEST: OUT=SAME is written by OUTEST= already"},
      {"two runs in turn", "fit y / data=d outest=same;\nfit y / data=d outest=same;", "p.mdl", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    w.write("p.mdl", std::string(kOutfilesModel) + c.statements + "\n");
    w.write("same.csv", "old\n");
    w.write("s.csv", "old\n");
    const Result r = w.run(c.args + " --quiet");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      EXPECT_EQ(readfile(w.dir / "same.csv"), "old\n");
      EXPECT_EQ(readfile(w.dir / "s.csv"), "old\n");
      EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
      EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
    } else {
      EXPECT_NE(readfile(w.dir / "same.csv").find("_TYPE_"), std::string::npos);
    }
  }
}

// A run that ends with an error writes none of its outputs and leaves the
// files from an earlier good run as they were; an estimation that did not
// converge still writes its data sets, which say so.
TEST(OmbrixOutputFiles, AFailedRunKeepsTheEarlierGoodFiles) {
  Workspace w;
  w.write("d.csv", kOutfilesData);
  w.write("z.csv", "x,y\n1,.\n2,.\n3,.\n");
  w.write("good.mdl", std::string(kOutfilesModel) + "fit y / data=d outest=e out=o outparms=p;\n");
  w.write("bad.mdl", std::string(kOutfilesModel) + "fit y / data=z outest=e out=o outparms=p;\n");
  const Result good = w.run("good.mdl --quiet");
  ASSERT_EQ(good.status, 0) << good.err;
  const std::string e = readfile(w.dir / "e.csv"), o = readfile(w.dir / "o.csv"), p = readfile(w.dir / "p.csv");
  ASSERT_NE(e.find("\n"), e.size() - 1);  // a header and a row
  const Result bad = w.run("bad.mdl");
  EXPECT_EQ(bad.status, 7) << bad.err;
  EXPECT_NE(bad.err.find("The estimation used 0 observations"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("its output data sets are not written"), std::string::npos) << bad.err;
  EXPECT_EQ(readfile(w.dir / "e.csv"), e);
  EXPECT_EQ(readfile(w.dir / "o.csv"), o);
  EXPECT_EQ(readfile(w.dir / "p.csv"), p);
  EXPECT_TRUE(temporaries(w.dir).empty());

  // Not converged: status 7, and OUTEST= written with its status.
  std::string csv = "x,y\n";
  for (int i = 0; i < 10; ++i) csv += std::to_string(i) + "," + std::to_string(2 * std::exp(0.3 * i) + 0.01 * std::sin(i)) + "\n";
  w.write("n.csv", csv);
  w.write("slow.mdl", "parms a 1 b 0.1;\ny = a * exp(b * x);\nfit y / maxiter=1 data=n outest=e;\n");
  const Result slow = w.run("slow.mdl --quiet");
  EXPECT_EQ(slow.status, 7) << slow.err;
  EXPECT_NE(readfile(w.dir / "e.csv").find(",Not Converged,"), std::string::npos);
}

// An OUT= of many more rows than a writer holds in memory: every row is
// written once, in observation order, at the values that solve the system
// (computed here in closed form), and the file is the same byte for byte
// on one thread and on three.
TEST(OmbrixOutputFiles, AnOutputOfManyRowsIsWrittenWholeAndInOrder) {
  constexpr int kRows = 40000;
  const double a = 1, b = 0.5, g = 0.2, c = 2, d = 0.1, h = 0.3;
  Workspace w;
  std::string data = "x1,x2,y1,y2\n";
  for (int i = 0; i < kRows; ++i) data += std::to_string(i % 100) + "," + std::to_string((i * 7) % 13) + ",0,0\n";
  w.write("d.csv", data);
  w.write("p.mdl",
          "parms a 1 b 0.5 g 0.2 c 2 d 0.1 h 0.3;\ny1 = a + b*y2 + g*x1;\ny2 = c + d*y1 + h*x2;\n"
          "solve y1 y2 / data=d out=sol;\n");
  const Result one = w.run("p.mdl --quiet --threads 1");
  ASSERT_EQ(one.status, 0) << one.err;
  const std::string file = readfile(w.dir / "sol.csv");
  const Result three = w.run("p.mdl --quiet --threads 3");
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_TRUE(readfile(w.dir / "sol.csv") == file) << "the file depends on the thread count";
  EXPECT_TRUE(temporaries(w.dir).empty());

  std::istringstream in(file);
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line.rfind("X1,X2,Y1,Y2,", 0), 0u) << line;
  int row = 0;
  for (; std::getline(in, line); ++row) {
    ASSERT_LT(row, kRows);
    std::istringstream cells(line);
    std::string x1, x2, y1, y2;
    std::getline(cells, x1, ',');
    std::getline(cells, x2, ',');
    std::getline(cells, y1, ',');
    std::getline(cells, y2, ',');
    ASSERT_EQ(x1, std::to_string(row % 100)) << "row " << row;
    ASSERT_EQ(x2, std::to_string((row * 7) % 13)) << "row " << row;
    const double want1 = (a + g * (row % 100) + b * (c + h * ((row * 7) % 13))) / (1 - b * d);
    const double want2 = c + d * want1 + h * ((row * 7) % 13);
    ASSERT_NEAR(std::stod(y1), want1, 1e-9 * std::fabs(want1)) << "row " << row;
    ASSERT_NEAR(std::stod(y2), want2, 1e-9 * std::fabs(want2)) << "row " << row;
  }
  EXPECT_EQ(row, kRows);
}

// The output directory is the user's to make: a missing one is refused
// before anything runs, with its name, and nothing is made.
TEST(OmbrixOutputFiles, AMissingOutputDirectoryIsRefusedAndNotMade) {
  Workspace w;
  w.write("d.csv", kOutfilesData);
  w.write("p.mdl", std::string(kOutfilesModel) + "fit y / data=d outest=e;\n");
  for (const char* format : {"text", "csv"}) {
    SCOPED_TRACE(format);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second run fares no better
      const Result r = w.run(std::string("p.mdl --output ") + format + " --out-dir results/new");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("--out-dir results/new: no such directory"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(w.dir / "results"));
      EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
    }
  }
  fs::create_directories(w.dir / "results/new");
  const Result r = w.run("p.mdl --quiet --out-dir results/new");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(w.dir / "results/new/e.csv"));
}

// A program read from the standard input has no folder of its own: its
// data sets are read from and written to the working folder (never among
// the devices), and the run writes what the same program run from its
// file writes.
TEST(OmbrixOutputFiles, AProgramFromAStreamUsesTheWorkingFolder) {
  Workspace w;
  w.write("d.csv", kOutfilesData);
  w.write("p.mdl", std::string(kOutfilesModel) + "fit y / data=d outest=e;\n");
  Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = readfile(w.dir / "e.csv");
  ASSERT_FALSE(expected.empty());
  const char* const ways[] = {"ombrix /dev/stdin < p.mdl", "cat p.mdl | ombrix /dev/stdin",
                              "cat p.mdl | ombrix /proc/self/fd/0 --output csv"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    fs::remove(w.dir / "e.csv");
    std::string line = way;
    line.replace(line.find("ombrix"), 6, std::string(OMBRIX_CLI) + " --quiet");
    const std::string cmd = "cd '" + w.dir.string() + "' && " + line + " >stdout.txt 2>stderr.txt";
    EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(w.dir / "stderr.txt");
    EXPECT_EQ(readfile(w.dir / "e.csv"), expected);
    if (std::string(way).find("csv") != std::string::npos) {
      EXPECT_TRUE(fs::exists(w.dir / "0-1-ParameterEstimates-OLS.csv"));
    }
  }
}

// ---- runs stopped by a signal

// Starts ombrix in `dir` with `args`, its outputs discarded.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    // A signal the test's own parent ignores must still reach the program.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(OMBRIX_CLI)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OMBRIX_CLI, argv.data());
    _exit(127);
  }
  return pid;
}

// A data file big enough that writing its OUT= data set takes a while.
void bigdata(const Workspace& w, int rows) {
  std::string csv = "x,y\n";
  csv.reserve(static_cast<size_t>(rows) * 16);
  for (int i = 0; i < rows; ++i)
    csv += std::to_string(i % 97) + "," + std::to_string(2 * (i % 97) + (i * 7919 % 13) / 13.0) + "\n";
  w.write("big.csv", csv);
  w.write("big.mdl", std::string(kOutfilesModel) + "fit y / data=big out=o outactual outpredict outresid;\n");
}

// Sends `sig` to a run as soon as its temporary is made; returns the wait
// status, and whether the signal was sent.  The directory is watched for the
// creation, so a loaded machine that runs the test late still sees it.
int stopwhilewriting(const Workspace& w, int sig, bool* seen) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, w.dir.c_str(), IN_CREATE), 0);
  const pid_t pid = spawn(w.dir, {"big.mdl", "--quiet"});
  *seen = false;
  int status = 0;
  alignas(inotify_event) char buffer[4096];
  while (!*seen) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) {
      const ssize_t got = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && std::string(e->name).find(".ombrix-tmp.") != std::string::npos) *seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (*seen) break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      close(watch);
      return status;
    }
  }
  kill(pid, sig);
  close(watch);
  waitpid(pid, &status, 0);
  return status;
}

// Runs big.mdl and signals it while it writes; a run that finished its file
// before the signal reached it is tried again on more rows.  Returns the
// rows of the interrupted run.
int interruptwriting(const Workspace& w, int sig, int* status) {
  for (int rows : {60000, 240000, 960000}) {
    bigdata(w, rows);
    w.write("o.csv", "good\n");
    bool seen = false;
    *status = stopwhilewriting(w, sig, &seen);
    EXPECT_TRUE(seen) << "the run ended before its temporary showed";
    if (!seen || WIFSIGNALED(*status)) return rows;
  }
  return 0;
}

// SIGINT and SIGTERM while the OUT= data set is being written: the run dies
// of the signal, its temporary goes with it, and the target holds the good
// file of before (or, when the signal came after the rename, the whole new
// one: never a part).
TEST(OmbrixOutputFiles, AnInterruptedRunRemovesItsTemporary) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Workspace w;
    int status = 0;
    const int rows = interruptwriting(w, sig, &status);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(temporaries(w.dir).empty());
    const std::string o = readfile(w.dir / "o.csv");
    if (o != "good\n") {
      EXPECT_EQ(std::count(o.begin(), o.end(), '\n'), 1 + 3 * rows);
    }
  }
}

// A run killed outright cannot clean up: the next run into that folder
// removes what it left, and only that.  A temporary of a live process (a run
// writing at the same time) and files of the user that merely look alike
// stay.
TEST(OmbrixOutputFiles, TheNextRunSweepsTheTemporariesOfDeadRuns) {
  Workspace w;
  int status = 0;
  interruptwriting(w, SIGKILL, &status);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = temporaries(w.dir);
  // A process that has ended, for a temporary made by hand.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string stale = "e.csv.ombrix-tmp." + std::to_string(dead) + ".Ab3dE9";
  const std::string live = "e.csv.ombrix-tmp." + std::to_string(getpid()) + ".Zz9yX8";
  const std::vector<std::string> alike = {"e.csv.ombrix-tmp." + std::to_string(dead) + ".notes.txt",
                                          "e.csv.ombrix-tmp.", "ombrix-tmp." + std::to_string(dead) + ".Ab3dE9x"};
  for (const std::string& name : {stale, live}) w.write(name, "partial");
  for (const std::string& name : alike) w.write(name, "mine");
  // The live one is held as its writer holds it.
  const int held = open((w.dir / live).c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  w.write("small.mdl", std::string(kOutfilesModel) + "fit y / data=d out=o;\n");
  w.write("d.csv", kOutfilesData);
  const Result r = w.run("small.mdl");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& name : left) {
    EXPECT_FALSE(fs::exists(w.dir / name)) << name;
    EXPECT_NE(r.err.find(name + ", left by a run that was stopped"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(w.dir / stale));
  EXPECT_NE(r.err.find(stale + ", left by a run that was stopped"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(w.dir / live));
  for (const std::string& name : alike) EXPECT_EQ(readfile(w.dir / name), "mine") << name;
  close(held);
}

// --trace-calls writes its file after the runs: a file the run reads or
// writes is refused before anything runs, and stays as it was.
TEST(OmbrixOutputFiles, ATraceFileThatIsOneOfTheRunsFilesIsRefused) {
  struct Case {
    const char* name;
    const char* trace;
    const char* file;  // the file that must stay
    const char* text;
  };
  const Case cases[] = {
      {"the program", "p.mdl", "p.mdl", "that file is the model program"},
      {"the program by another path", "./sub/../p.mdl", "p.mdl", "that file is the model program"},
      {"a link to the program", "link.mdl", "p.mdl", "that file is the model program"},
      {"the data", "d.csv", "d.csv", "that file is an input data set of the program"},
      {"an output data set", "e.csv", "e.csv", "that file is an output data set of the program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    w.write("p.mdl", std::string(kOutfilesModel) + "fit y / data=d outest=e;\n");
    w.write("e.csv", "old\n");
    fs::create_directory(w.dir / "sub");
    fs::create_symlink("p.mdl", w.dir / "link.mdl");
    const std::string before = readfile(w.dir / c.file);
    const Result r = w.run(std::string("p.mdl --trace-calls ") + c.trace);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("--trace-calls ") + c.trace + ": " + c.text), std::string::npos) << r.err;
    EXPECT_EQ(readfile(w.dir / c.file), before);
    EXPECT_EQ(readfile(w.dir / "e.csv"), "old\n");  // nothing ran
  }
}

// ombrix with `args` in `w`'s directory, stopped after 30 seconds (status
// 124): a run that blocks on opening a file must not hang the test.
Result runbounded(const Workspace& w, const std::string& args) {
  const std::string cmd = "cd '" + w.dir.string() + "' && timeout -k 5 30 " + OMBRIX_CLI + " " + args +
                          " >stdout.txt 2>stderr.txt";
  Result r;
  r.status = e2e::exitstatus(std::system(cmd.c_str()));
  r.out = readfile(w.dir / "stdout.txt");
  r.err = readfile(w.dir / "stderr.txt");
  return r;
}

// The table files of --output csv obey the rules of the output data sets: a
// name that holds no regular file is neither followed nor opened (a FIFO
// would block the run for ever, a link would replace the file it points to),
// and the files of one run take their places together or not at all, the
// index listing only files that were written.  The run whose tables cannot
// be written fails; the runs before it keep theirs.
TEST(OmbrixOutputFiles, TableFilesThatAreNoRegularFileAreRefused) {
  struct Case {
    const char* name;
    const char* made;  // what the test puts at the name of a table file of run 2
    std::string text;  // in the message
    mode_t kind;
  };
  const Case cases[] = {
      {"symbolic link to a regular file", "link", "is a symbolic link; an output replaces only a regular file", S_IFLNK},
      {"dangling symbolic link", "dangling", "is a symbolic link", S_IFLNK},
      {"FIFO", "fifo", "is a FIFO, not a regular file", S_IFIFO},
      {"directory", "dir", "is a directory, not a regular file", S_IFDIR},
  };
  const std::string target = "p-2-ParameterEstimates-OLS.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    w.write("p.mdl", std::string(kOutfilesModel) + "fit y / data=d;\nfit y / data=d;\n");
    w.write("victim.txt", "victim\n");
    const fs::path t = w.dir / target;
    const std::string made = c.made;
    if (made == "link") fs::create_symlink("victim.txt", t);
    if (made == "dangling") fs::create_symlink("nowhere.txt", t);
    if (made == "fifo") { ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0); }
    if (made == "dir") fs::create_directory(t);
    const Result r = runbounded(w, "p.mdl --output csv --quiet");
    ASSERT_NE(r.status, 124) << "the run blocked on " << target;
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("the table file ./" + target + " " + c.text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no table file of the run is written"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(readfile(w.dir / "victim.txt"), "victim\n");
    EXPECT_FALSE(fs::exists(w.dir / "nowhere.txt"));
    // Run 1 wrote its tables and lists them; run 2 neither wrote nor listed any.
    EXPECT_TRUE(fs::is_regular_file(w.dir / "p-1-ParameterEstimates-OLS.csv"));
    EXPECT_NE(r.out.find("\np-1-ParameterEstimates-OLS.csv,1,"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\np-2-"), std::string::npos) << r.out;
    for (const auto& e : fs::directory_iterator(w.dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("p-2-", 0) == 0) { EXPECT_EQ(name, target); }
    }
    EXPECT_TRUE(temporaries(w.dir).empty());
  }
}

}  // namespace

namespace {

// The solved values of y in OUT= file `sol`: the least squares line of kData,
// computed here.
void expectleastsquaresline(const fs::path& sol) {
  const std::vector<double> x = {1, 2, 3, 4}, y = {2, 3, 5, 4};
  double xbar = 0, ybar = 0;
  for (size_t i = 0; i < x.size(); ++i) xbar += x[i] / 4, ybar += y[i] / 4;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) sxy += (x[i] - xbar) * (y[i] - ybar), sxx += (x[i] - xbar) * (x[i] - xbar);
  const double b = sxy / sxx, a = ybar - b * xbar;
  std::ifstream in(sol);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << sol;
  const std::vector<std::string> names = e2e::csvfields(line);
  const size_t col = static_cast<size_t>(std::find(names.begin(), names.end(), "Y") - names.begin());
  ASSERT_LT(col, names.size()) << line;
  size_t i = 0;
  for (; std::getline(in, line); ++i) {
    ASSERT_LT(i, x.size());
    EXPECT_NEAR(std::stod(e2e::csvfields(line)[col]), a + b * x[i], 1e-12) << i;
  }
  EXPECT_EQ(i, x.size());
}

}  // namespace

// The estimates a fit writes with OUTEST= are a data set a later SOLVE reads
// with ESTDATA=: its blank _NAME_ column reads back as text, and the solve
// runs at the fitted values.
TEST(OmbrixOutputFiles, OutestReadsBackAsEstdata) {
  Workspace w;
  w.write("d.csv", kOutfilesData);
  w.write("fit.mdl", std::string(kOutfilesModel) + "fit y / data=d outest=est;\n");
  const Result f = w.run("fit.mdl --quiet");
  ASSERT_EQ(f.status, 0) << f.err;
  w.write("solve.mdl", std::string(kOutfilesModel) + "solve y / data=d estdata=est out=sol;\n");
  const Result s = w.run("solve.mdl --quiet");
  ASSERT_EQ(s.status, 0) << s.err;
  expectleastsquaresline(w.dir / "sol.csv");

  // written by hand: empty _NAME_ and _TYPE_ cells without quotes are blank names
  fs::remove(w.dir / "sol.csv");
  w.write("est.csv", "_NAME_,_TYPE_,A,B\n,,1.5,0.8\n");
  const Result h = w.run("solve.mdl --quiet");
  ASSERT_EQ(h.status, 0) << h.err;
  expectleastsquaresline(w.dir / "sol.csv");
}

// Within one program a run reads what an earlier run wrote: the file need
// not exist before the program starts, and one left by an older program is
// not read in its place.  When the run that writes it fails, the run that
// reads it does not run at all.
TEST(OmbrixOutputFiles, LaterRunReadsWhatAnEarlierRunWrote) {
  struct Case {
    const char* name;
    const char* program;
    const char* stale;  // est.csv before the program runs, or null
    int status;
    const char* message;  // on stderr, or null
  };
  const std::string fitsolve = "fit y / data=d outest=est;\nsolve y / data=d estdata=est out=sol;\n";
  const Case cases[] = {
      {"no file before", fitsolve.c_str(), nullptr, 0, nullptr},
      {"an old file replaced", fitsolve.c_str(), "_NAME_,_TYPE_,A,B\n,OLS,100,100\n", 0, nullptr},
      {"the output of a solve as the data of a fit",
       "solve y / data=d estdata=est0 out=sol;\nfit y / data=sol outest=est;\nsolve y / data=d estdata=est out=sol2;\n",
       nullptr, 0, nullptr},
      {"the writer fails", "fit y / data=d outest=est maxiter=0;\nsolve y / data=d estdata=est out=sol;\n",
       "_NAME_,_TYPE_,A,B\n,OLS,100,100\n", 7, "that writes it failed; this SOLVE does not run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    // least squares start values on the line itself: a solve at them
    // reproduces the fitted values, from which a fit finds the line again
    w.write("est0.csv", "_NAME_,_TYPE_,A,B\n\"\",OLS,1.5,0.8\n");
    if (c.stale != nullptr) w.write("est.csv", c.stale);
    w.write("p.mdl", std::string("parms a 0 b 0;\ny = a + b * x;\n") + c.program);
    const Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message != nullptr) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(w.dir / "sol.csv"));
      continue;
    }
    expectleastsquaresline(w.dir / (fs::exists(w.dir / "sol2.csv") ? "sol2.csv" : "sol.csv"));
  }
}

// The row types a FIT writes to OUT=, in order, for each observation: ERROR
// rows are a SOLVE's, so OUTERRORS adds none to a FIT, and alone it leaves
// the RESIDUAL rows that a FIT writes when neither ACTUAL nor PREDICT is
// asked for.
TEST(OmbrixOutputFiles, FitRowTypesAreThoseItsOptionsAsk) {
  struct Case {
    const char* options;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"", {"RESIDUAL"}},
      {"outerrors", {"RESIDUAL"}},
      {"outactual outerrors", {"ACTUAL"}},
      {"outpredict outresid outerrors", {"PREDICT", "RESIDUAL"}},
      {"outall", {"ACTUAL", "PREDICT", "RESIDUAL", "UNWGTRES"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Workspace w;
    w.write("d.csv", kOutfilesData);
    w.write("p.mdl", std::string(kOutfilesModel) + "fit y / data=d out=o " + c.options + ";\n");
    const Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(readfile(w.dir / "o.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const std::vector<std::string> names = e2e::csvfields(line);
    const size_t type = std::find(names.begin(), names.end(), "_TYPE_") - names.begin();
    ASSERT_LT(type, names.size()) << line;
    std::vector<std::string> got;
    while (std::getline(in, line)) got.push_back(e2e::csvfields(line).at(type));
    std::vector<std::string> want;
    for (int obs = 0; obs < 4; ++obs) want.insert(want.end(), c.types.begin(), c.types.end());
    EXPECT_EQ(got, want);
  }
}
