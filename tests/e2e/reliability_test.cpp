// The program under a user who pushes it: BY values spelt in several ways,
// texts cut to the program's length, outputs aimed at the program's own
// files, a closed pipe, write-protected outputs, data sets the program never
// uses, more threads than work, missing cells in the data sets of values,
// and messages that must not depend on the thread count.  Each case runs the
// program as a child process and checks its status, its message and what it
// left on disk.
#include "e2e.h"
#include "json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;
using e2e::Result;
using e2e::Workspace;

// The rows of a CSV file as fields (header first).
std::vector<std::vector<std::string>> relrows(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream s(readfile(path));
  std::string line;
  while (std::getline(s, line))
    if (!line.empty()) rows.push_back(e2e::csvfields(line));
  return rows;
}

// The column `name` of rows read by relrows.
size_t relcolumn(const std::vector<std::vector<std::string>>& rows, const std::string& name) {
  for (size_t j = 0; !rows.empty() && j < rows[0].size(); ++j)
    if (rows[0][j] == name) return j;
  ADD_FAILURE() << "no column " << name;
  return 0;
}

// Intercept and slope of the least-squares line of y on x.
void relline(const std::vector<double>& x, const std::vector<double>& y, double* a, double* b) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  *b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  *a = (sy - *b * sx) / n;
}

// Whether a text is well-formed UTF-8.
bool relutf8(const std::string& text) {
  for (size_t k = 0; k < text.size();) {
    const auto lead = static_cast<unsigned char>(text[k]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                              : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || k + n > text.size()) return false;
    for (size_t i = 1; i < n; ++i)
      if ((static_cast<unsigned char>(text[k + i]) & 0xC0) != 0x80) return false;
    k += n;
  }
  return true;
}

// Rows are of one BY group when the program holds equal values: a number
// by its value whatever its spelling (every spelling of the standard
// missing value alike, each special missing value apart), a text cut to the
// program's LENGTH for it (never inside a UTF-8 character).  Each group's
// OUTEST= row carries its value as the output writes it and the line of its
// own rows; the printed heading names the group once.
TEST(OmbrixReliability, ByGroupsAreFormedByTheValueTheProgramHolds) {
  struct Case {
    const char* name;
    const char* length;  // a declaration before the BY statement
    std::vector<std::string> cells;  // g of rows 1..6
    std::vector<std::string> groups;  // the BY values of the groups, in order
    std::vector<size_t> sizes;        // their rows
  };
  const std::vector<Case> cases = {
      {"one number spelt two ways", "", {"1", "1", "1", "1.0", "1.0", "1.0"}, {"1"}, {6}},
      {"zero and minus zero", "", {"0", "0", "0", "-0", "-0.0", "-0"}, {"0"}, {6}},
      {"the missing spellings", "", {".", "NA", "", "nan", "NaN", "."}, {"."}, {6}},
      {"special missing values", "", {".A", ".a", ".A", ".B", ".b", ".B"}, {".A", ".B"}, {3, 3}},
      {"a number and missing", "", {"2", "2e0", "2", ".", "", "."}, {"2", "."}, {3, 3}},
      {"texts cut to their length", "length g $ 2;\n", {"zza", "zza", "zza", "zzb", "zzb", "zzb"}, {"zz"}, {6}},
      {"a cut inside a character", "length g $ 2;\n", {"a\xC3\xA9" "b", "a\xC3\xA9" "c", "a", "b", "b", "b"},
       {"a", "b"}, {3, 3}},
      {"texts apart", "", {"zza", "zza", "zza", "zzb", "zzb", "zzb"}, {"zza", "zzb"}, {3, 3}},
  };
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  const std::vector<double> y = {2.1, 3.9, 6.2, 7.8, 10.1, 12.7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::string csv = "x,y,g\n";
    for (size_t i = 0; i < x.size(); ++i)
      csv += e2e::number(x[i]) + "," + e2e::number(y[i]) + "," + c.cells[i] + "\n";
    w.write("d.csv", csv);
    w.write("p.mdl", std::string(c.length) + "parms a b;\ny = a + b * x;\nby g;\nid g;\nfit y / data=d outest=e out=o;\n");
    const Result r = w.run("p.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto est = relrows(w.dir / "e.csv");
    ASSERT_EQ(est.size(), c.groups.size() + 1) << readfile(w.dir / "e.csv");
    size_t first = 0;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      EXPECT_EQ(est[g + 1][relcolumn(est, "g")], c.groups[g]);
      double a = 0, b = 0;
      relline(std::vector<double>(x.begin() + first, x.begin() + first + c.sizes[g]),
              std::vector<double>(y.begin() + first, y.begin() + first + c.sizes[g]), &a, &b);
      EXPECT_NEAR(std::stod(est[g + 1][relcolumn(est, "A")]), a, 1e-9);
      EXPECT_NEAR(std::stod(est[g + 1][relcolumn(est, "B")]), b, 1e-9);
      EXPECT_EQ(std::stod(est[g + 1][relcolumn(est, "_NUSED_")]), static_cast<double>(c.sizes[g]));
      // The heading of the group, once.
      const std::string heading = "\ng=" + c.groups[g] + "\n";
      const size_t at = r.out.find(heading);
      EXPECT_NE(at, std::string::npos) << r.out.substr(0, 2000);
      EXPECT_EQ(r.out.find(heading, at + 1), std::string::npos);
      first += c.sizes[g];
    }
    // OUT= names each row by its group's value, in whole characters.
    const std::string out = readfile(w.dir / "o.csv");
    EXPECT_TRUE(relutf8(out)) << out;
    EXPECT_TRUE(relutf8(readfile(w.dir / "e.csv")));
    const auto rows = relrows(w.dir / "o.csv");
    ASSERT_EQ(rows.size(), x.size() + 1) << out;
    size_t row = 1;
    for (size_t g = 0; g < c.groups.size(); ++g)
      for (size_t k = 0; k < c.sizes[g]; ++k, ++row) EXPECT_EQ(rows[row][relcolumn(rows, "g")], c.groups[g]);
  }
}

// The model program is an input of every run: an output data set named onto
// it (through --data, by any path) is refused before anything runs, and the
// program stays as it was.
TEST(OmbrixReliability, NoOutputReplacesTheModelProgram) {
  struct Case {
    const char* name;
    const char* program;
    const char* args;
  };
  const std::vector<Case> cases = {
      {"OUT= through --data", "parms a b;\ny = a + b * x;\nfit y / data=d out=o;\n", "p.mdl --data O=p.mdl"},
      {"OUTEST= by another path", "parms a b;\ny = a + b * x;\nfit y / data=d outest=e;\n", "p.mdl --data E=../$(basename $PWD)/p.mdl"},
      {"a TEST's OUT=", "parms a b;\ny = a + b * x;\nfit y / data=d;\ntest b = 2 / out=t;\n", "p.mdl --data T=p.mdl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n");
    w.write("p.mdl", c.program);
    const Result r = w.run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is the model program"), std::string::npos) << r.err;
    EXPECT_EQ(readfile(w.dir / "p.mdl"), c.program);
  }
}

// An output replaces its file by a rename, which needs only the folder: a
// file the user may not write in place (write-protected, another user's in a
// folder anyone may write) is refused as an unwritable output, and left as it
// was.  Run as an unprivileged user when the tests run as root (who may
// write any file).
TEST(OmbrixReliability, AWriteProtectedOutputIsNotReplaced) {
  Workspace w;
  w.write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n");
  w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d outest=est;\n");
  w.write("est.csv", "kept\n");
  ASSERT_EQ(::chmod((w.dir / "est.csv").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(w.dir.c_str(), 0777), 0);
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // a build tree in a private folder (a clone under a temporary folder of
  // mode 0700) is out of the unprivileged user's reach
  if (!as.empty() && e2e::exitstatus(std::system((as + OMBRIX_CLI + " --version >/dev/null 2>&1").c_str())) != 0)
    GTEST_SKIP() << "the unprivileged user cannot run the program under test from where it was built";
  const std::string cmd = "cd '" + w.dir.string() + "' && " + as + OMBRIX_CLI + " p.mdl >stdout.txt 2>stderr.txt";
  const int status = e2e::exitstatus(std::system(cmd.c_str()));
  const std::string err = readfile(w.dir / "stderr.txt");
  EXPECT_EQ(status, 2) << err;
  EXPECT_NE(err.find("est.csv cannot be written: the file is write-protected"), std::string::npos) << err;
  EXPECT_EQ(readfile(w.dir / "est.csv"), "kept\n");
  // A file the user may write is replaced as before.
  ASSERT_EQ(::chmod((w.dir / "est.csv").c_str(), 0666), 0);
  EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(w.dir / "stderr.txt");
  EXPECT_EQ(relrows(w.dir / "est.csv").size(), 2u) << readfile(w.dir / "est.csv");
}

// A reader that has closed the pipe of the standard output (`| head -1`
// once head is done) is a standard output that cannot be written: status 1,
// a message once, and the run's data sets written, as for a full disk; never
// a death by the signal with nothing said and nothing written.
TEST(OmbrixReliability, AClosedPipeIsAFailedWriteNotADeath) {
  Workspace w;
  w.write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n");
  w.write("pp.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d outest=e;\n");
  for (const char* args : {"pp.mdl", "pp.mdl --output json", "--help"}) {
    SCOPED_TRACE(args);
    fs::remove(w.dir / "e.csv");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // no reader: every write meets a broken pipe
    const std::string cmd = "cd '" + w.dir.string() + "' && " + OMBRIX_CLI + " " + args + " >&" +
                            std::to_string(fds[1]) + " 2>stderr.txt";
    const int status = e2e::exitstatus(std::system(cmd.c_str()));
    ::close(fds[1]);
    const std::string err = readfile(w.dir / "stderr.txt");
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("cannot write the standard output: Broken pipe"), std::string::npos) << err;
    if (std::string(args) == "--help") continue;
    // The estimates of y = a + b x over the five rows, written whole.
    double a = 0, b = 0;
    relline({1, 2, 3, 4, 5}, {2.1, 3.9, 6.2, 7.8, 10.1}, &a, &b);
    const auto est = relrows(w.dir / "e.csv");
    ASSERT_EQ(est.size(), 2u) << err;
    EXPECT_NEAR(std::stod(est[1][relcolumn(est, "A")]), a, 1e-9);
    EXPECT_NEAR(std::stod(est[1][relcolumn(est, "B")]), b, 1e-9);
  }
}

// --data NAME=PATH places a data set the program names; a NAME that no
// statement names (misspelt, or a file name where the program gives a name)
// is a bad data-set name, refused with status 2 before anything runs.  The
// names the program gives, in any case, are taken.
TEST(OmbrixReliability, ADataNameTheProgramNeverUsesIsRefused) {
  struct Case {
    const char* args;
    int status;
    const char* message;  // in stderr; "" for none
  };
  const std::vector<Case> cases = {
      {"--data Q=other.csv", 2, "--data Q=other.csv: the program names no data set Q"},
      {"--data d.csv=other.csv", 2, "the program names no data set D.CSV"},
      {"--data D=other.csv --data Z=other.csv", 2, "names no data set Z"},
      {"--data d=other.csv --data E=est.csv --data t=t2.csv", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Workspace w;
    w.write("other.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n");
    w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d outest=e;\ntest b = 2 / out=T;\n");
    const Result r = w.run(std::string("p.mdl ") + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.message != '\0') {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
    } else {
      EXPECT_TRUE(fs::exists(w.dir / "est.csv"));
      EXPECT_TRUE(fs::exists(w.dir / "t2.csv"));
    }
  }
}

// THREADS= up to its limit is legal, but a run starts no more workers than
// it has items of work: 1024 threads for five rows run as five tasks, and
// the run does not die starting threads it has no use for (under a limit
// of the address space that a thousand threads would pass).
TEST(OmbrixReliability, NoMoreThreadsThanWork) {
  Workspace w;
  w.write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n");
  w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d outest=e threads=1024;\n");
  const Result r = w.run("p.mdl --verbose");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("The estimation runs as 5 tasks."), std::string::npos) << r.err;
  double a = 0, b = 0;
  relline({1, 2, 3, 4, 5}, {2.1, 3.9, 6.2, 7.8, 10.1}, &a, &b);
  const auto est = relrows(w.dir / "e.csv");
  ASSERT_EQ(est.size(), 2u);
  EXPECT_NEAR(std::stod(est[1][relcolumn(est, "A")]), a, 1e-9);
  EXPECT_NEAR(std::stod(est[1][relcolumn(est, "B")]), b, 1e-9);
  // A sanitized program reserves more address space than the limit allows.
  if (const char* env = std::getenv("OMBRIX_TEST_CLI"); env != nullptr && *env != '\0') return;
  fs::remove(w.dir / "e.csv");
  const std::string cmd = "cd '" + w.dir.string() + "' && ulimit -v 4000000 && " + OMBRIX_CLI +
                          " p.mdl >stdout.txt 2>stderr.txt";
  EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(w.dir / "stderr.txt");
  EXPECT_EQ(relrows(w.dir / "e.csv").size(), 2u);
}

// A missing or text cell of ESTDATA= or PARMSDATA= where the run reads a
// parameter's value is refused with its file, row and column (status 2),
// never replaced by the PARMS value.  A parameter without a
// column in the ESTDATA= of a SOLVE keeps its PARMS value, and a note says
// so; the solve then uses it (y = a + b x with a = 1 from ESTDATA=, b its
// PARMS value 0.0001).
TEST(OmbrixReliability, MissingValuesOfEstimatesAreNotPassedOver) {
  struct Case {
    const char* name;
    const char* program;
    const char* file;  // v.csv
    int status;
    const char* message;
  };
  const char* const kSolve = "parms a 0.0001 b 0.0001;\ny = a + b * x;\nsolve y / data=d estdata=v out=o;\n";
  const char* const kFit = "parms a 0.0001 b 0.0001;\ny = a + b * x;\nfit y / data=d estdata=v outest=e;\n";
  const std::vector<Case> cases = {
      {"a parameter's value missing", kSolve, "_NAME_,_TYPE_,a,b\n,OLS,1,.\n", 2, "v.csv: row 2, column b: the value is missing"},
      {"NA for a starting value", kFit, "_NAME_,_TYPE_,a,b\n,OLS,NA,2\n", 2, "v.csv: row 2, column a: the value is missing"},
      {"the row of the type asked for", "parms a 0.0001 b 0.0001;\ny = a + b * x;\nsolve y / data=d estdata=v type=ols out=o;\n",
       "_NAME_,_TYPE_,a,b\n,SUR,1,2\n,OLS,1,.\n", 2, "v.csv: row 3, column b: the value is missing"},
      {"a text for an estimate", kSolve, "_NAME_,_TYPE_,a,b\n,OLS,1,abc\n", 2,
       "v.csv: row 2, column b: \"abc\" is not a number"},
      {"a text for a starting value", "parms a 0.0001 b 0.0001;\ny = a + b * x;\nfit y / data=d parmsdata=v outest=e;\n",
       "a,b\n1,2\n3,abc\n", 2, "v.csv: row 3, column b: \"abc\" is not a number"},
      {"a text for a solve's value", "parms a 0.0001 b 0.0001;\ny = a + b * x;\nsolve y / data=d parmsdata=v out=o;\n",
       "A,B\nabc,2\n", 2, "v.csv: row 2, column A: \"abc\" is not a number"},
      {"a solve's value missing", "parms a 0.0001 b 0.0001;\ny = a + b * x;\nsolve y / data=d parmsdata=v out=o;\n",
       "a,b,c\n1,,x\n", 2, "PARMSDATA=V: ./v.csv: row 2, column b: the value is missing"},
      // a column that is no parameter's is not read
      {"a text beside the parameters", "parms a 0.0001 b 0.0001;\ny = a + b * x;\nsolve y / data=d parmsdata=v out=o;\n",
       "a,b,c\n1,0.0001,x\n", 0, ""},
      {"a parameter without a column", kSolve, "_NAME_,_TYPE_,a\n,OLS,1\n", 0,
       "ESTDATA=V: ./v.csv has no column B: the parameter B keeps its PARMS value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", "x,y,z\n1,2.1,1\n2,3.9,2\n3,6.2,1\n4,7.8,3\n5,10.1,2\n");
    w.write("v.csv", c.file);
    w.write("p.mdl", c.program);
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
      EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
      continue;
    }
    const auto rows = relrows(w.dir / "o.csv");
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 1; i < rows.size(); ++i)
      EXPECT_NEAR(std::stod(rows[i][relcolumn(rows, "Y")]), 1 + 0.0001 * static_cast<double>(i), 1e-12);
  }
}

// A BY value holding a byte that is no part of a UTF-8 character (a data
// file may hold one) is written in the JSON document as the text \xHH, so
// the document is valid UTF-8 that a JSON reader takes; a whole UTF-8
// character stays as it is.
TEST(OmbrixReliability, JsonStaysUtf8WhateverTheCellsHold) {
  Workspace w;
  w.write("d.csv", "x,y,g\n1,2.1,a\xFF" "b\n2,3.9,a\xFF" "b\n3,6.2,a\xFF" "b\n4,7.8,\xC3\xA9\n5,10.1,\xC3\xA9\n"
                   "6,12.2,\xC3\xA9\n");
  w.write("p.mdl", "parms a b;\ny = a + b * x;\nby g;\nfit y / data=d;\n");
  const Result r = w.run("p.mdl --output json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(relutf8(r.out));
  e2e::Json doc;
  std::string error;
  ASSERT_TRUE(e2e::JsonReader::read(r.out, &doc, &error)) << error;
  EXPECT_NE(r.out.find("\"a\\\\xFFb\""), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("\"\xC3\xA9\""), std::string::npos);
}

}  // namespace
