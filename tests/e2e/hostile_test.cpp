// What a hostile user hands the program: NUL bytes and binary bytes in a
// data file, huge cells, lengths out of range, a device as the program, an
// output over the run's own input, names with blanks, a full disk and a
// temporary directory that cannot be used.  Each case runs the program as a
// child process and checks its status, its message, and what it left on
// disk.
#include "e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;
using e2e::Result;
using e2e::Workspace;

const char* const kFit = "parms a b;\ny = a + b * x;\n";

// The bytes of a message a terminal would act on: any control byte but the
// line feed and the tab.
bool rawcontrol(const std::string& text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7F) return true;
  }
  return false;
}

// A data file that no run may take: the message names the file, its row and
// column, shows the bad bytes escaped and short, and no output data set is
// written.
TEST(OmbrixHostileInput, BadBytesInADataFileAreRefusedWhereTheyAre) {
  const std::string huge(5'000'000, '7');
  struct Case {
    const char* name;
    std::string csv;
    std::string program;
    std::vector<std::string> message;  // each part must be in the errors
  };
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {"a NUL in a text cell",
       "x,y,name\n1,2,a" + nul + "b\n2,4.1,c\n3,5.9,d\n",
       "id name;\nfit y / data=d out=o;\n",
       {"d.csv: row 2, column name: \"a\\x00b\" holds a NUL byte"}},
      {"a NUL in a BY value",
       "g,x,y\na" + nul + "b,1,2\na" + nul + "b,2,4.1\nc,1,3\nc,2,5\n",
       "by g;\nfit y / data=d out=o;\n",
       {"d.csv: row 2, column g: \"a\\x00b\" holds a NUL byte"}},
      {"a NUL in a SOLVE input's text cell",
       "x,y,name\n1,2,ab\n2,4.1,c" + nul + "\n",
       "id name;\nsolve y / data=d out=o;\n",
       {"d.csv: row 3, column name: \"c\\x00\" holds a NUL byte"}},
      {"a NUL in the header",
       "x,y" + nul + "z\n1,2\n2,4.1\n3,5.9\n",
       "fit y / data=d out=o;\n",
       {"d.csv: row 1, column 2: the header cell \"y\\x00z\" holds a NUL byte"}},
      {"a five-megabyte cell that is no number",
       "x,y\n1,2\n2,4.1\n3," + huge + "x\n",
       "fit y / data=d out=o;\n",
       {"d.csv: row 4, column y: \"7777777777", "... (5000001 bytes)\" is not a number"}},
      {"control bytes in a header name given twice",
       "x,\x1b[2J\x07,y,\x1b[2J\x07\n1,2,3,4\n",
       "fit y / data=d out=o;\n",
       {"the variable name \\x1B[2J\\x07 is given twice"}},
      {"bytes that are no UTF-8 in a cell that is no number",
       "x,y\n1,2\n2,\xff\xfe\xc3(\xed\xa0\x80z\n3,5.9\n",
       "fit y / data=d out=o;\n",
       {"d.csv: row 3, column y: \"\\xFF\\xFE\\xC3(\\xED\\xA0\\x80z\" is not a number"}},
      {"well-formed UTF-8 in a cell that is no number",
       "x,y\n1,2\n2,\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n3,5.9\n",
       "fit y / data=d out=o;\n",
       {"d.csv: row 3, column y: \"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\" is not a number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", c.csv);
    w.write("p.mdl", std::string(kFit) + c.program);
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    for (const std::string& part : c.message) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_LT(r.err.size(), 1000u);
    EXPECT_FALSE(rawcontrol(r.err)) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

// A length is a whole number of bytes from 1 to 32767; anything else is
// refused where it is written, not wrapped or cut into another length.
TEST(OmbrixHostileInput, ALengthOutOfRangeIsRefusedAtItsPlace) {
  const char* const bad[] = {"1e308", "3e9", "1e9", "0", "1.5", "32768", "-2"};
  for (const char* length : bad) {
    SCOPED_TRACE(length);
    Workspace w;
    w.write("d.csv", "x,y,name\n1,2,ab\n2,4.1,cd\n3,5.9,ef\n");
    w.write("p.mdl", std::string("length name $ ") + length + ";\nid name;\n" + kFit + "fit y / data=d out=o;\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("p.mdl:1:15: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a whole number from 1 to 32767"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
  // the ends of the range are lengths
  for (const char* length : {"1", "32767"}) {
    SCOPED_TRACE(length);
    Workspace w;
    w.write("d.csv", "x,y,name\n1,2,ab\n2,4.1,cd\n3,5.9,ef\n");
    w.write("p.mdl", std::string("length name $ ") + length + ";\nid name;\n" + kFit + "fit y / data=d out=o;\n");
    const Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// The length a program gives an ID variable holds in the output data sets as
// it holds when the program reads the variable.
TEST(OmbrixHostileInput, TheLengthOfAnIdVariableHoldsInTheOutputDataSet) {
  Workspace w;
  w.write("d.csv", "x,y,name\n1,2,abcdefgh\n2,4.1,ijklmnop\n3,5.9,qr\n");
  w.write("p.mdl", std::string("length name $ 4;\nid name;\n") + kFit + "fit y / data=d out=o;\n");
  const Result r = w.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cut to their first 4 characters"), std::string::npos) << r.err;
  std::vector<std::string> names;
  std::stringstream s(readfile(w.dir / "o.csv"));
  std::string line;
  std::getline(s, line);
  ASSERT_EQ(e2e::split(line).at(0), "name") << line;
  while (std::getline(s, line)) names.push_back(e2e::split(line).at(0));
  EXPECT_EQ(names, (std::vector<std::string>{"abcd", "ijkl", "qr"}));
}

// A program is a text: a device is refused at once, and a pipe that never
// ends is read no further than any program's length.
TEST(OmbrixHostileInput, AProgramThatIsNoTextFileIsRefused) {
  struct Case {
    const char* name;
    std::string command;
    const char* message;
  };
  const Case cases[] = {
      {"a character device", std::string("timeout 60 ") + OMBRIX_CLI + " /dev/zero", "is a character device"},
      {"a directory", std::string("timeout 60 ") + OMBRIX_CLI + " .", "is a directory"},
      {"an endless pipe", std::string("head -c 80000000 /dev/zero | timeout 60 ") + OMBRIX_CLI + " /dev/stdin",
       "is longer than 64 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const std::string cmd = "cd '" + w.dir.string() + "' && " + c.command + " >stdout.txt 2>stderr.txt";
    const int status = e2e::exitstatus(std::system(cmd.c_str()));
    const std::string err = readfile(w.dir / "stderr.txt");
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_LT(err.size(), 1000u);
  }
  // a program handed over through a pipe still runs
  Workspace w;
  w.write("d.csv", "x,y\n1,2\n2,4.1\n3,5.9\n");
  w.write("p.txt", std::string(kFit) + "fit y / data=d;\n");
  const std::string cmd = "cd '" + w.dir.string() + "' && cat p.txt | " + OMBRIX_CLI +
                          " /dev/stdin --data D=d.csv --quiet >stdout.txt 2>stderr.txt";
  EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(w.dir / "stderr.txt");
}

// An output of a run over one of the run's inputs is refused before the run,
// and the input stays as it was.
TEST(OmbrixHostileInput, AnOutputOverAnInputOfItsRunIsRefused) {
  const char* const kData = "x,y\n1,2\n2,4.1\n3,5.9\n";
  struct Case {
    const char* statement;
    const char* message;
  };
  const Case cases[] = {
      {"fit y / data=d out='d.csv';", "DATA=D: ./d.csv is the file that OUT='d.csv' of the same run writes"},
      {"fit y / data=d out=d;", "DATA=D: ./d.csv is the file that OUT=D of the same run writes"},
      {"fit y / data=d outest=D;", "DATA=D: ./d.csv is the file that OUTEST=D of the same run writes"},
      {"fit y / data=e estdata=d outest=d;", "ESTDATA=D: ./d.csv is the file that OUTEST=D of the same run writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("d.csv", kData);
    w.write("e.csv", kData);
    w.write("p.mdl", std::string(kFit) + c.statement + "\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(readfile(w.dir / "d.csv"), kData);
  }
  // The same holds for a data set an earlier run of the program writes and
  // a later one reads: the later run is refused before anything runs, and
  // nothing is written.  A later run that does not read it may write it
  // again.
  const Case produced[] = {
      {"fit y / data=d out=o;\nfit y / data=o out=o;", "DATA=O: ./o.csv is the file that OUT=O of the same run writes"},
      {"fit y / data=d outest=e;\nsolve y / data=d estdata=e out=e;",
       "ESTDATA=E: ./e.csv is the file that OUT=E of the same run writes"},
  };
  for (const Case& c : produced) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("d.csv", kData);
    w.write("p.mdl", std::string(kFit) + c.statement + "\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
    EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
    EXPECT_EQ(readfile(w.dir / "d.csv"), kData);
  }
  Workspace w;
  w.write("d.csv", kData);
  w.write("p.mdl", std::string(kFit) + "fit y / data=d out=o;\nfit y / data=d out=o;\n");
  const Result r = w.run("p.mdl --quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(w.dir / "o.csv"));
}

// An input data set other than DATA= that is no data set at all (empty, or
// with a row that breaks the file) is refused before the run, as an empty
// DATA= is: status 2, the file named, and no output written.
TEST(OmbrixHostileInput, EveryBadInputDataSetIsRefusedBeforeTheRun) {
  struct Case {
    const char* statement;
    const char* contents;
    const char* message;
  };
  const Case cases[] = {
      {"solve y / data=d sdata=s random=2 out=o;", "", "s.csv: the header row is missing"},
      {"solve y / data=d estdata=s out=o;", "", "s.csv: the header row is missing"},
      {"fit y / data=d sdata=s out=o;", "", "s.csv: the header row is missing"},
      {"fit y / data=d estdata=s out=o;", "", "s.csv: the header row is missing"},
      {"fit y / data=d gmm vdata=s out=o;", "", "s.csv: the header row is missing"},
      {"fit y / data=d sdata=s out=o;", "_name_,y\ny,\"1\n", "s.csv: row 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Workspace w;
    w.write("d.csv", "x,y\n1,2\n2,4.1\n3,5.9\n4,8.2\n");
    w.write("s.csv", c.contents);
    w.write("p.mdl", std::string("parms a 1 b 2;\ny = a + b * x;\n") + c.statement + "\n");
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

// A quoted name is a file name as written: its blanks are read and written
// as they stand.  A quoted name that leads
// out of its directory is no plain file name: the message says so, and its
// hint is a --data option that works as written.
TEST(OmbrixHostileInput, AQuotedNameIsAFileNameAsWritten) {
  Workspace w;
  w.write("my Data.csv", "x,y\n1,2\n2,4.1\n3,5.9\n");
  w.write("p.mdl", std::string(kFit) + "fit y / data='my Data.csv' out='a b  c';\n");
  const Result r = w.run("p.mdl --quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readfile(w.dir / "a b  c.csv").find("_TYPE_"), std::string::npos);
  fs::create_directories(w.dir / "sub dir");
  w.write("sub dir/my Data.csv", "x,y\n1,2\n2,4.1\n3,5.9\n");
  w.write("q.mdl", std::string(kFit) + "fit y / data='sub dir/my Data.csv' out='a b.csv';\n");
  const Result refused = w.run("q.mdl");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("a data-set name must be a plain file name (no directory); give a path with "
                             "--data 'sub dir/my Data.csv=PATH'"),
            std::string::npos)
      << refused.err;
  const Result given = w.run("q.mdl --quiet --data 'sub dir/my Data.csv=sub dir/my Data.csv'");
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_NE(readfile(w.dir / "a b.csv").find("_TYPE_"), std::string::npos);
}

// ombrix with `args` in `dir`, where no file may grow past `limit` bytes (a
// write past it fails with EFBIG, as on a full disk); stdout and stderr to
// stdout.txt and stderr.txt there.
Result runwithfilelimit(const fs::path& dir, rlim_t limit, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit fsize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(OMBRIX_CLI)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(OMBRIX_CLI, argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Result r;
  r.status = e2e::exitstatus(raw);
  r.out = readfile(dir / "stdout.txt");
  r.err = readfile(dir / "stderr.txt");
  return r;
}

// Status 7 says that the run wrote no output data set: when its table files
// cannot be written (a disk that fills up), its data sets are not written
// either, and what was there before stays.
TEST(OmbrixHostileInput, ARunWhoseTableFilesFailWritesNoDataSet) {
  Workspace w;
  w.write("d.csv", "x,y\n1,2\n2,4.1\n3,5.9\n4,8.3\n5,9\n6,12\n7,15\n8,15\n");
  // the covariance table is over 512 bytes, the output data set below
  w.write("p.mdl", "parms a b c d1 e;\ny = a + b*x + c*x*x + d1*x**3 + e*x**4;\nfit y / data=d out=o covb;\n");
  fs::create_directories(w.dir / "t");
  const Result full = runwithfilelimit(w.dir, 512, {"p.mdl", "--output", "csv", "--out-dir", "t"});
  EXPECT_EQ(full.status, 7) << full.err;
  EXPECT_NE(full.err.find("no table file of the run is written"), std::string::npos) << full.err;
  EXPECT_TRUE(fs::is_empty(w.dir / "t")) << full.err;
  // the same run with room writes both, the data set below the limit
  const Result room = w.run("p.mdl --output csv --out-dir t");
  ASSERT_EQ(room.status, 0) << room.err;
  ASSERT_TRUE(fs::exists(w.dir / "t/o.csv"));
  EXPECT_LT(fs::file_size(w.dir / "t/o.csv"), 512u);
  // a failed run leaves the data set of the run before as it was
  const std::string before = readfile(w.dir / "t/o.csv");
  w.write("d.csv", "x,y\n1,2\n2,4.2\n3,5.9\n4,8.3\n5,9\n6,12\n7,15\n8,15\n");
  const Result again = runwithfilelimit(w.dir, 512, {"p.mdl", "--output", "csv", "--out-dir", "t"});
  EXPECT_EQ(again.status, 7) << again.err;
  EXPECT_EQ(readfile(w.dir / "t/o.csv"), before);
}

// An output data set too large to be held in memory is set aside in a
// temporary file: a TMPDIR that is relative, missing or no directory is
// passed over for the next place that takes the file, and the data set is
// written whole.
TEST(OmbrixHostileInput, AnUnusableTmpdirIsPassedOver) {
  Workspace w;
  std::string csv = "x,y\n";
  const int rows = 40000;  // megabytes of output rows on one thread, set aside in chunks of 512 KB
  for (int i = 0; i < rows; ++i)
    csv += std::to_string(i % 97) + "," + std::to_string(2 + 3 * (i % 97) + (i % 7) * 0.1) + "\n";
  w.write("d.csv", csv);
  w.write("p.mdl", std::string(kFit) + "fit y / data=d out=o;\n");
  for (const char* tmpdir : {"relative", "/no/such/directory", "/dev/null"}) {
    SCOPED_TRACE(tmpdir);
    fs::remove(w.dir / "o.csv");
    const std::string cmd = "cd '" + w.dir.string() + "' && TMPDIR=" + tmpdir + " " + OMBRIX_CLI +
                            " p.mdl --quiet --threads 1 >stdout.txt 2>stderr.txt";
    EXPECT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << readfile(w.dir / "stderr.txt");
    std::stringstream s(readfile(w.dir / "o.csv"));
    std::string line;
    int lines = 0;
    while (std::getline(s, line)) ++lines;
    EXPECT_EQ(lines, rows + 1);
  }
}

// A message about a mistake a user of another language makes says what to
// write instead.
TEST(OmbrixHostileInput, MessagesSayWhatToWriteInstead) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"# a comment\nfit y / data=d;\n",
       "p.mdl:3:1: the character # is not valid here; a comment is written /* like this */."},
      {"fit y / data=d white;\n",
       "p.mdl:3:16: WHITE is not an option of the FIT statement: White's test is the HETERO statement (HETERO; or "
       "HETERO / WHITE;)"},
      {"fit y / data=d bp;\n",
       "p.mdl:3:16: BP is not an option of the FIT statement: the Breusch-Pagan test is the HETERO statement "
       "(HETERO var ... / BP;)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Workspace w;
    w.write("d.csv", "x,y\n1,2\n2,4.1\n3,5.9\n");
    w.write("p.mdl", std::string(kFit) + c.program);
    const Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A table of no stage has its name and group one blank apart in its JSON
// path, as its CSV index row and its title have them.
TEST(OmbrixHostileInput, JsonPathsHoldOneBlankBetweenTheirParts) {
  Workspace w;
  w.write("d.csv", "x,y\n1,2\n2,4.1\n3,5.9\n");
  w.write("p.mdl", std::string(kFit) + "fit y / data=d;\n");
  const Result r = w.run("p.mdl --output json --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\":\"ModVars\",\"stage\":null,\"group\":-1,\"path\":\"ModVars -1\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"path\":\"ParameterEstimates OLS 0\""), std::string::npos) << r.out;
  int paths = 0;
  for (size_t at = r.out.find("\"path\":\""); at != std::string::npos; at = r.out.find("\"path\":\"", at + 1)) {
    const size_t begin = at + 8;
    const std::string path = r.out.substr(begin, r.out.find('"', begin) - begin);
    EXPECT_EQ(path.find("  "), std::string::npos) << path;
    EXPECT_NE(path.back(), ' ') << path;
    ++paths;
  }
  EXPECT_GT(paths, 5);
}

// SOLVEPRINT shows the solution as one table of the solved rows under its
// title, not an empty table and then the rows' own: here y = 1 + 2x solved
// at each observation.
TEST(OmbrixHostileInput, TheSolutionTableHoldsTheSolvedRows) {
  Workspace w;
  w.write("d.csv", "x,y\n1,.\n2,.\n3,.\n4,.\n");
  w.write("p.mdl", "parms a 1 b 2;\ny = a + b * x;\nsolve y / data=d solveprint;\n");
  const Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Solve Print Block"), std::string::npos) << r.out;
  const size_t at = r.out.find("Simulation Solution\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::stringstream s(r.out.substr(at));
  std::string line;
  std::getline(s, line);  // the title
  std::getline(s, line);
  EXPECT_EQ(e2e::split(line, ' ').front(), "Observation") << line;
  std::getline(s, line);  // the rule
  for (int obs = 1; obs <= 4; ++obs) {
    ASSERT_TRUE(std::getline(s, line));
    std::stringstream cells(line);
    int number = 0, iterations = 0;
    double y = 0;
    cells >> number >> iterations >> y;
    EXPECT_EQ(number, obs) << line;
    EXPECT_DOUBLE_EQ(y, 1 + 2.0 * obs) << line;
  }
  ASSERT_TRUE(std::getline(s, line));
  EXPECT_EQ(line, "");  // and no more rows
  // the data formats keep each solve job's table
  fs::create_directories(w.dir / "t");
  const Result csv = w.run("p.mdl --quiet --output csv --out-dir t");
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("SolvePrintBlock 0 0\n"), std::string::npos) << csv.out;
}

// Rows whose weight is negative are not used: a note says how many and
// why, and the estimates are those of the data without them.
TEST(OmbrixHostileInput, NegativeWeightsAreNamedInANote) {
  const std::string with = "x,y,w\n1,2.1,1\n2,3.9,-1\n3,6.2,2\n4,7.7,-0.5\n5,10.4,1\n6,11.8,3\n";
  const std::string without = "x,y,w\n1,2.1,1\n3,6.2,2\n5,10.4,1\n6,11.8,3\n";
  Workspace w;
  w.write("d.csv", with);
  w.write("e.csv", without);
  w.write("p.mdl", std::string(kFit) + "weight w;\nfit y / data=d;\n");
  w.write("q.mdl", std::string(kFit) + "weight w;\nfit y / data=e;\n");
  const Result r = w.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("NOTE: ./d.csv: 2 rows (the first is row 3) have negative values of the weight W; the "
                       "estimation does not use them."),
            std::string::npos)
      << r.err;
  const Result q = w.run("p.mdl --quiet");
  EXPECT_EQ(q.err.find("negative"), std::string::npos) << q.err;
  const Result e = w.run("q.mdl");
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err.find("negative"), std::string::npos) << e.err;
  EXPECT_EQ(e2e::table(r.out, "ParameterEstimates OLS 0").rows, e2e::table(e.out, "ParameterEstimates OLS 0").rows);
  // one such row, and a weight the program computes (its own rule for the
  // rows it leaves out) gets no note
  w.write("d.csv", "x,y,w\n1,2.1,1\n2,3.9,1\n3,6.2,-2\n4,7.7,1\n");
  EXPECT_NE(w.run("p.mdl").err.find("NOTE: ./d.csv: row 4 has a negative value of the weight W; the estimation "
                                    "does not use it."),
            std::string::npos);
  w.write("p.mdl", std::string(kFit) + "weight v;\nv = abs(w);\nfit y / data=d;\n");
  const Result computed = w.run("p.mdl");
  EXPECT_EQ(computed.status, 0) << computed.err;
  EXPECT_EQ(computed.err.find("negative"), std::string::npos) << computed.err;
}

}  // namespace
