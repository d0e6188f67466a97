// `ombrix PROGRAM [options]` as a user runs it: exit statuses, errors that
// name the program's line and column or the data file's row and column, the
// calls of each run written with --trace-calls, output switches, and no
// output data set left by a failed run.
#include "e2e.h"

#include <algorithm>
#include <map>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

struct CommandResult {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

struct CommandWorkspace {
  fs::path dir;
  CommandWorkspace() {
    char tmpl[] = "/tmp/omb2eXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~CommandWorkspace() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  std::string macromodel(const std::string& statement) const {
    fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", dir / "klein.csv", fs::copy_options::overwrite_existing);
    return write("klein.mdl", readfile(fs::path(OMBRIX_FIXTURES) / "programs/klein.mdl") + statement + "\n");
  }
  // Runs the command in this directory; stdout and stderr apart.
  CommandResult run(const std::string& args) const {
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + args + " >stdout.txt 2>stderr.txt";
    CommandResult r;
    const int raw = std::system(cmd.c_str());
    r.status = e2e::exitstatus(raw);
    r.out = e2e::csvtables(e2e::outdirof(dir, args), readfile(dir / "stdout.txt"));
    r.err = readfile(dir / "stderr.txt");
    fs::remove(dir / "stdout.txt");
    fs::remove(dir / "stderr.txt");
    return r;
  }
};

const char* kCommandModel = "parms a b;\ny = a + b * x;\n";

TEST(OmbrixProgram, BadCommandLinesProgramsAndDataFiles) {
  struct Case {
    const char* name;
    std::string program;  // p.mdl ("" : none written)
    std::string csv;      // d.csv
    std::string args;
    int status;
    std::vector<std::string> err;  // parts of stderr
  };
  const std::string fit = std::string(kCommandModel) + "fit y / data=d;\n";
  const Case cases[] = {
      {"threads zero", fit, "x,y\n1,2\n", "p.mdl --threads 0", 1, {"--threads needs a whole number"}},
      {"threads text", fit, "x,y\n1,2\n", "p.mdl --threads many", 1, {"--threads needs a whole number"}},
      {"bad format", fit, "x,y\n1,2\n", "p.mdl --output xml", 1, {"--output needs text, csv, json or html"}},
      {"bad --data", fit, "x,y\n1,2\n", "p.mdl --data d", 1, {"--data needs NAME=PATH"}},
      {"--data twice", fit, "x,y\n1,2\n", "p.mdl --data d=a.csv --data D=b.csv", 1, {"--data D is given twice"}},
      {"quiet alone", "", "", "--quiet", 1, {"need a PROGRAM"}},
      {"version and program", fit, "x,y\n1,2\n", "p.mdl --version", 1, {"--version takes no program"}},
      {"no program file", "", "", "nothere.mdl", 2, {"cannot read the program nothere.mdl"}},
      {"unknown option", std::string(kCommandModel) + "fit y / data=d ols bogus;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:3:20: BOGUS is not an option"}},
      {"misplaced option", std::string(kCommandModel) + "fit y / data=d seidel;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:3:16: SEIDEL is an option of SOLVE, not of FIT"}},
      {"syntax", "y = a + ;\nfit y / data=d;\n", "x,y\n1,2\n", "p.mdl", 2, {"p.mdl:1:9: syntax error"}},
      {"missing data file", std::string(kCommandModel) + "fit y / data=nothere;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:3:14: DATA=NOTHERE", "nothere.csv"}},
      {"--out-dir in a file", fit, "x,y\n1,2\n", "p.mdl --out-dir d.csv/results", 1,
       {"--out-dir d.csv/results: not a directory this user can write in"}},
      // statements
      {"PARMS not closed", "parms a b\ny = a + b * x;\nfit y / data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:2:1: a \";\" is missing before Y: the PARMS statement at line 1 is not closed"}},
      {"FIT not closed", std::string(kCommandModel) + "fit y\nz = a * x;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:4:1: a \";\" is missing before Z"}},
      {"option without its slash", std::string(kCommandModel) + "fit y data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:3:7: DATA= is an option: the options follow a \"/\""}},
      {"two equations for one variable", "parms a b;\ny = a + b * x;\ny = a * x;\nfit y / data=d;\n",
       "x,y\n1,2\n", "p.mdl", 2, {"p.mdl:3:1: Y has an equation already (line 2, column 1)"}},
      {"two derivatives for one state", "parms k 0.1;\ndert.c = -k*c;\ndert.c = -5*k*c;\ny = c;\nfit y / data=d;\n",
       "time,c,y\n0,1,1\n1,,0.9\n", "p.mdl", 2, {"p.mdl:3:1: DERT.C has an equation already (line 2, column 1)"}},
      {"two general-form equations", "parms a b;\neq.g = y - a - b * x;\neq.g = y - a;\nfit g / data=d;\n",
       "x,y\n1,2\n", "p.mdl", 2, {"p.mdl:3:1: EQ.G has an equation already (line 2, column 1)"}},
      {"two variance equations", std::string(kCommandModel) + "parms s 1;\nh.y = s;\nh.y = s * x;\nfit y / data=d;\n",
       "x,y\n1,2\n", "p.mdl", 2, {"p.mdl:5:1: H.Y has an equation already (line 4, column 1)"}},
      {"2SLS without instruments", std::string(kCommandModel) + "fit y / 2sls data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:3:9: 2SLS needs instruments"}},
      {"3SLS without instruments", std::string(kCommandModel) + "fit y / ols 3sls data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:3:13: 3SLS needs instruments"}},
      {"a function in an instrument list", std::string(kCommandModel) + "instruments x lag(y);\nfit y / 2sls data=d;\n",
       "x,y\n1,2\n2,4\n3,5\n", "p.mdl", 2,
       {"p.mdl:3:15: INSTRUMENTS: an instrument is a variable, not an expression such as LAG(...)",
        "(lag_y = lag(y);)"}},
      {"a function of higher order in an instrument list", std::string(kCommandModel) + "instruments dif2 (x);\nfit y / 2sls data=d;\n",
       "x,y\n1,2\n2,4\n3,5\n", "p.mdl", 2, {"p.mdl:3:13: INSTRUMENTS: ", "(dif2_x = dif2(x);)"}},
      // names of statements that the data or the program lack, found before the run
      {"BOUNDS on a data variable", std::string(kCommandModel) + "bounds x > 0;\nfit y / data=d;\n", "x,y\n1,2\n2,4\n3,5\n",
       "p.mdl", 2, {"p.mdl:3:8: BOUNDS: X is a variable of ./d.csv, not a parameter"}},
      {"HETERO of an unknown variable", std::string(kCommandModel) + "hetero nosuch / bp;\nfit y / data=d;\n",
       "x,y\n1,2\n2,4\n3,5\n", "p.mdl", 2,
       {"p.mdl:3:8: HETERO: the variable NOSUCH is neither a symbol of the model program nor a variable of ./d.csv"}},
      {"an unknown ERRORMODEL parameter", "parms a 1 b 2;\ny = a + b * x;\nerrormodel y ~ normal(nosuch);\n"
       "solve y / data=d out=o random=3;\n", "x,y\n1,2\n2,4\n3,5\n", "p.mdl", 2,
       {"p.mdl:3:23: the ERRORMODEL parameter NOSUCH is not a symbol of the model program"}},
      // parameters
      {"a parameter named twice", "parms a b a;\ny = a + b * x;\nfit y / data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:1:11: the parameter A is named twice (first at line 1, column 7)"}},
      {"a parameter named on two PARMS", "parms a 1 b 2;\nparms a 3;\ny = a + b * x;\nfit y / data=d;\n",
       "x,y\n1,2\n", "p.mdl", 2, {"p.mdl:2:7: the parameter A is named twice (first at line 1, column 7)"}},
      {"a parameter named as a data column", "parms a b x;\ny = a + b * x;\nfit y / data=d;\n", "x,y\n1,2\n",
       "p.mdl", 2, {"p.mdl:1:11: the parameter X has the name of a variable of", "d.csv"}},
      {"a parameter named as a data column in a SOLVE", "parms a 1 z 3;\ny = a + x + z;\nsolve y / data=d out=o;\n",
       "x,z\n1,10\n2,20\n", "p.mdl", 2, {"p.mdl:1:11: the parameter Z has the name of a variable of", "d.csv"}},
      // names that are neither data, parameters nor assigned
      {"misspelt variable", "parms a b;\ny = a + b * xx;\nfit y / data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:2:13: XX is not a variable of", "not a parameter"}},
      {"parameter missing from PARMS", "parms a;\ny = a + b * x;\nfit y / data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:2:9: B is not a variable of"}},
      {"unknown name in a lag", "parms a b;\ny = a + b * lag(xx);\nfit y / data=d;\n", "x,y\n1,2\n", "p.mdl", 2,
       {"p.mdl:2:17: XX is not a variable of"}},
      // a data column whose name has a dot: the program reads the name as a prefixed one
      {"dotted column read", "parms a b;\ny = a + b * Petal.Length;\nfit y / data=d;\n", "Petal.Length,y\n1,2\n2,4\n",
       "p.mdl", 2, {"p.mdl:2:13: the program reads PETAL.LENGTH as a prefixed name", "Petal.Length of ./d.csv",
                    "rename the column without the dot, such as Petal_Length"}},
      {"dotted column fitted", "parms a b;\nSepal.Length = a + b * x;\nfit Sepal.Length / data=d;\n",
       "x,Sepal.Length\n1,2\n2,4\n", "p.mdl", 2,
       {"p.mdl:2:1: the program reads SEPAL.LENGTH as a prefixed name", "such as Sepal_Length"}},
      {"--data to a missing file", fit, "x,y\n1,2\n", "p.mdl --data d=/nonexistent/d.csv", 2,
       {"/nonexistent/d.csv given with --data does not exist"}},
      {"bad cell", fit, "x,y\n1,2\n3,4\n5,five\n", "p.mdl", 2, {"d.csv", "row 4", "y", "five"}},
      {"row names", fit, "\"\",\"x\",\"y\"\n\"1\",1,2\n\"2\",3,4\n", "p.mdl", 2,
       {"d.csv: row 1, column 1: the first header cell is empty", "row names", "give the first column a name"}},
      {"ragged row", fit, "x,y\n1,2\n3\n", "p.mdl", 2, {"d.csv: row 3 has 1 fields"}},
      {"quote not closed", fit, "x,y,note\n1,2,\"a\nb\"\n3,\"4\n", "p.mdl", 2,
       {"d.csv: row 4, column y: a quoted field is not closed"}},
      {"infinity", fit, "x,y\n1,2\n3,inf\n", "p.mdl", 2, {"d.csv: row 3, column y: \"inf\" is not a number"}},
      {"semicolons", fit, "x;y\n1;2\n3;4\n", "p.mdl", 2, {"d.csv: row 1: ", "semicolons", "commas"}},
      {"tabs", fit, "x\ty\n1\t2\n3\t4\n", "p.mdl", 2, {"d.csv: row 1: ", "tabs", "commas"}},
      {"no library", fit, "x,y\n1,2\n", "p.mdl --library /nonexistent/libombrix.so", 2,
       {"cannot load /nonexistent/libombrix.so"}},
      {"a sibling fails", fit, "x,y\n1,2\n", "p.mdl --fail-sibling zvquem", 5,
       {"The sibling service \"zvquem\" could not be loaded", "the instance could not be created"}},
      {"path in a name", std::string(kCommandModel) + "fit y / data='/etc/passwd';\n", "x,y\n1,2\n", "p.mdl", 2,
       {"plain file name"}},
      // a text column the program reads as a number: refused at its first text cell, not fitted without data
      {"text read as a number", "parms a b;\ny = a + b * x;\nfit y / data=d;\n", "x,y\nlow,2\nhigh,4\n", "p.mdl", 2,
       {"d.csv: row 2, column x: \"low\" is not a number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWorkspace w;
    if (!c.program.empty()) w.write("p.mdl", c.program);
    if (!c.csv.empty()) w.write("d.csv", c.csv);
    CommandResult r = w.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& t : c.err) EXPECT_NE(r.err.find(t), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("NOTE:"), std::string::npos);  // nothing ran
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

// The program beside a library that cannot be loaded (the first the loader's
// search finds): it says which library it cannot load and why, with status 2,
// whatever it was asked to do; the dynamic loader does not end it first.
TEST(OmbrixProgram, UnloadableLibraryIsNamedWithStatus2) {
  struct Case {
    const char* name;
    std::string library;  // the bytes of the libombrix.so beside the program
    std::string why;      // the loader's reason, as the message gives it
  };
  const Case cases[] = {
      {"a text file", "not a library\n", "it is not a shared library (no ELF header)"},
      {"a truncated object", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'), "libombrix.so"},
      {"a library cut short", readfile(OMBRIX_LIBRARY).substr(0, 100000), "it is cut short"},
  };
  // (a program under test that is a script running another copies without it)
  if (readfile(OMBRIX_CLI).rfind("\x7f" "ELF", 0) != 0) GTEST_SKIP() << OMBRIX_CLI << " is not the program itself";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWorkspace w;
    fs::copy_file(OMBRIX_CLI, w.dir / "ombrix");
    w.write("libombrix.so", c.library);
    w.write("p.mdl", std::string(kCommandModel) + "fit y / data=d;\n");
    w.write("d.csv", "x,y\n1,2\n2,4\n3,7\n");
    for (const char* args : {"--version", "p.mdl"}) {
      SCOPED_TRACE(args);
      const std::string cmd = "cd '" + w.dir.string() + "' && ./ombrix " + args + " >stdout.txt 2>stderr.txt";
      const int status = e2e::exitstatus(std::system(cmd.c_str()));
      const std::string err = readfile(w.dir / "stderr.txt");
      EXPECT_EQ(status, 2) << err;
      EXPECT_EQ(err.rfind("ombrix: cannot load libombrix.so: ", 0), 0u) << err;
      EXPECT_NE(err.find((w.dir / "libombrix.so").string()), std::string::npos) << err;
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
      EXPECT_EQ(readfile(w.dir / "stdout.txt"), "");
    }
  }
}

// Missing numbers as other programs write them (an empty cell, NA, NaN in
// any case), a leading byte-order mark and columns the program never reads
// (whatever they hold): the fit is that of the file with the incomplete rows
// taken out.
TEST(OmbrixProgram, MissingCellsAndByteOrderMark) {
  const std::string complete = "x,y\n1,2.1\n2,3.9\n4,8.2\n5,9.8\n7,14.1\n";
  struct Case {
    const char* name;
    std::string csv;
  };
  const Case cases[] = {
      {"missing cells",
       "x,y\n1,2.1\nNA,5\n2,3.9\n3,NaN\n4,8.2\n,7\n5,9.8\nnan,1\n6,na\n7,14.1\n8,\n9,.\n"},
      {"byte-order mark", "\xEF\xBB\xBF" + complete},
      // columns the program never reads are not checked
      {"a column nobody reads", "x,w,y\n1,3,2.1\n2,inf,3.9\n4,4,8.2\n5,-Inf,9.8\n7,n/a,14.1\n"},
      {"a column nobody reads with a dot in its name", "Other.Name,x,y\n1,1,2.1\n2,2,3.9\n3,4,8.2\n4,5,9.8\n5,7,14.1\n"},
  };
  CommandWorkspace w;
  w.write("full.csv", complete);
  w.write("p.mdl", std::string(kCommandModel) + "fit y / data=d outest=e;\n");
  w.write("q.mdl", std::string(kCommandModel) + "fit y / data=full outest=f;\n");
  const CommandResult want = w.run("q.mdl --output csv");
  ASSERT_EQ(want.status, 0) << want.err;
  const e2e::Table wanted = e2e::table(want.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(wanted.rows.size(), 2u) << want.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.write("d.csv", c.csv);
    const CommandResult r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::table(r.out, "ParameterEstimates OLS 0").rows, wanted.rows) << r.out;
    std::stringstream est(readfile(w.dir / "e.csv"));
    std::string header, row;
    std::getline(est, header);
    std::getline(est, row);
    const std::vector<std::string> names = e2e::split(header), cells = e2e::split(row);
    const auto used = std::find(names.begin(), names.end(), "_NUSED_");
    ASSERT_NE(used, names.end()) << header;
    EXPECT_EQ(cells.at(static_cast<size_t>(used - names.begin())), "5") << row;
  }
}

// Programs whose statements only look like the faults above: a grid of
// start values (TO and BY), commas between parameters, 2SLS whose
// instruments are the variables declared exogenous, a variable assigned
// again after its first value was used, a data-set name written as its file
// name.  Each fits the line through the data by least squares (the
// instruments of the 2SLS are its regressors).
TEST(OmbrixProgram, StatementsThatLookLikeFaultsButAreNot) {
  const std::string csv = "x,y\n1,2.9\n2,5.2\n3,6.8\n4,9.1\n5,11.2\n6,12.8\n";
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double xs[] = {1, 2, 3, 4, 5, 6}, ys[] = {2.9, 5.2, 6.8, 9.1, 11.2, 12.8};
  for (int t = 0; t < 6; ++t) {
    sx += xs[t];
    sy += ys[t];
    sxx += xs[t] * xs[t];
    sxy += xs[t] * ys[t];
  }
  const double b = (sxy - sx * sy / 6) / (sxx - sx * sx / 6);
  const double a = (sy - b * sx) / 6;
  struct Case {
    const char* program;
    const char* title;
  };
  const Case cases[] = {
      {"parms a 0 to 2 by 1 b 1;\ny = a + b * x;\nfit y / data=d;\n", "ParameterEstimates OLS 0"},
      {"parms a, b;\ny = a + b * x;\nfit y / data=d;\n", "ParameterEstimates OLS 0"},
      {"exogenous x;\nparms a b;\ny = a + b * x;\nfit y / 2sls data=d;\n", "ParameterEstimates 2SLS 0"},
      {"parms a b;\nt = b * x;\ny = a + t;\nt = 0;\nfit y / data=d;\n", "ParameterEstimates OLS 0"},
      {"parms a b;\neq.g = y - a;\neq.g = eq.g - b * x;\nfit g / data=d;\n", "ParameterEstimates OLS 0"},
      {"parms a b;\neq.g = y - a - b * x;\nif x < 0 then eq.g = 0;\nfit g / data=d;\n", "ParameterEstimates OLS 0"},
      // a data-set name that is the file name
      {"parms a b;\ny = a + b * x;\nfit y / data=d.csv;\n", "ParameterEstimates OLS 0"},
      {"parms a b;\ny = a + b * x;\nfit y / data=D.CSV;\n", "ParameterEstimates OLS 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    CommandWorkspace w;
    w.write("p.mdl", c.program);
    w.write("d.csv", csv);
    const CommandResult r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const e2e::Table est = e2e::table(r.out, c.title);
    ASSERT_EQ(est.rows.size(), 2u) << r.out;
    EXPECT_NEAR(est.at(0, "Estimate"), a, 1e-9);
    EXPECT_NEAR(est.at(1, "Estimate"), b, 1e-9);
  }
}

// A column declared character by the program is read as text even where its
// first cells look like numbers, and compared as text; the observations it
// marks drop out of the fit.
TEST(OmbrixProgram, ProgramDeclaresACharacterColumn) {
  CommandWorkspace w;
  w.write("p.mdl",
          "length code $ 4;\nparms a b;\ny = a + b * x;\nif code = 'x3' then delete;\nfit y / ols data=d outest=e;\n");
  w.write("d.csv", "y,x,code\n1,1,01\n2,2,02\n9,3,x3\n4,4,04\n5,5,05\n");
  const CommandResult r = w.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  // without the row coded x3 the line is exact: y = x
  const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(est.rows.size(), 2u) << r.out;
  EXPECT_NEAR(est.at(0, "Estimate"), 0.0, 1e-9);
  EXPECT_NEAR(est.at(1, "Estimate"), 1.0, 1e-9);
}

// Texts in the data longer than the program's LENGTH for their variable are
// cut to that length when the program reads them (with a note), and never
// written past the variable's room: the program compares the cut text, the
// fit takes the dummy the cut text gives, and OUT= holds the cut text.
TEST(OmbrixProgram, DataTextLongerThanItsLengthIsCut) {
  struct Case {
    const char* name;
    int length;
    int textlength;  // of the long texts in the data
  };
  const Case cases[] = {{"one byte kept of 116", 1, 116}, {"two of six", 2, 6}, {"three of 4000", 3, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rows alternate between texts that start with the kept prefix and
    // others; the dummy d is 1 exactly when the cut text equals the prefix
    const std::string prefix = std::string("KQZ").substr(0, size_t(c.length));
    std::string csv = "code,x,y\n";
    std::vector<std::string> cut;
    std::vector<double> xs, ds, ys;
    for (int i = 0; i < 16; ++i) {
      const bool marked = i % 3 != 0;
      const std::string text =
          marked ? prefix + std::string(size_t(c.textlength) - prefix.size(), char('a' + i % 26)) : std::string("w");
      const double x = i + 0.5 * std::sin(1.7 * i), d = marked ? 1.0 : 0.0;
      const double y = 1.0 + 0.5 * x + 3.0 * d + 0.1 * std::cos(2.3 * i);
      char tail[64];
      std::snprintf(tail, sizeof tail, ",%.17g,%.17g\n", x, y);
      csv += text + tail;
      cut.push_back(text.substr(0, size_t(c.length)));
      xs.push_back(x);  // %.17g gives back the same doubles
      ds.push_back(d);
      ys.push_back(y);
    }
    CommandWorkspace w;
    w.write("d.csv", csv);
    w.write("p.mdl", "length code $ " + std::to_string(c.length) + ";\nparms a b g;\nif code = '" + prefix +
                         "' then d = 1; else d = 0;\ny = a + b * x + g * d;\nfit y / ols data=d out=o outall;\n");
    const CommandResult r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("NOTE: ./d.csv: the text of code is up to " + std::to_string(c.textlength) +
                         " characters long"),
              std::string::npos)
        << r.err;
    // least squares on (1, x, d) from the normal equations
    std::vector<std::vector<double>> m(3, std::vector<double>(4, 0.0));
    for (size_t t = 0; t < xs.size(); ++t) {
      const double row[3] = {1.0, xs[t], ds[t]};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[size_t(i)][size_t(j)] += row[i] * row[j];
        m[size_t(i)][3] += row[i] * ys[t];
      }
    }
    e2e::gaussjordan(m);
    const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(est.rows.size(), 3u) << r.out;
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(est.at(k, "Estimate"), m[k][3], 1e-8 * (1.0 + std::fabs(m[k][3])));
    // OUT= holds each row's text as the program saw it
    std::stringstream out(readfile(w.dir / "o.csv"));
    std::string line;
    std::getline(out, line);
    size_t row = 0;
    while (std::getline(out, line)) {
      if (line.find(",ACTUAL,") == std::string::npos) continue;
      ASSERT_LT(row, cut.size());
      EXPECT_EQ(e2e::split(line)[0], cut[row]) << line;
      ++row;
    }
    EXPECT_EQ(row, cut.size());
  }
}

// BY groups: each group is its own fit.  The OUTEST= rows, one per group
// with its BY value, hold each group's least-squares line computed here from
// the same rows, with 1 and with 8 threads; the printed tables of a group
// come under a line of its BY value.
TEST(OmbrixProgram, ByGroupsFitEachGroupApart) {
  CommandWorkspace w;
  w.write("p.mdl", "by g;\nparms a b;\ny = a + b * x;\nfit y / ols data=d outest=e;\n");
  struct Group {
    int g;
    double a, b;
  };
  const Group groups[] = {{4, 1.0, 2.0}, {7, 5.0, -1.0}, {9, 0.0, 0.5}};
  std::string csv = "g,x,y\n";
  std::map<int, std::vector<std::pair<double, double>>> rows;
  for (const Group& gr : groups) {
    for (int i = 0; i < 12; ++i) {
      const double x = i + 0.25 * std::sin(3.0 * i + gr.g);
      const double y = gr.a + gr.b * x + 0.1 * std::cos(7.0 * i * gr.g);
      rows[gr.g].emplace_back(x, y);
      char line[96];
      std::snprintf(line, sizeof line, "%d,%.17g,%.17g\n", gr.g, x, y);
      csv += line;
    }
  }
  w.write("d.csv", csv);
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const CommandResult r = w.run(std::string("p.mdl --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    // each group's tables under the line of its BY value
    size_t at = 0;
    for (size_t k = 0; k < 3; ++k) {
      at = r.out.find("\ng=" + std::to_string(groups[k].g) + "\n", at);
      ASSERT_NE(at, std::string::npos) << r.out;
      at = r.out.find("\nOLS Parameter Estimates\n", at);
      ASSERT_NE(at, std::string::npos) << r.out;
      // before the next group's heading
      if (k + 1 < 3) {
        EXPECT_LT(at, r.out.find("\ng=" + std::to_string(groups[k + 1].g) + "\n")) << r.out;
      }
    }
    const std::string est = readfile(w.dir / "e.csv");
    // the numeric columns by name (the data set also holds text columns)
    std::map<std::string, std::vector<double>> cols;
    {
      std::istringstream in(est);
      std::string line;
      std::getline(in, line);
      const std::vector<std::string> names = e2e::split(line);
      while (std::getline(in, line)) {
        const std::vector<std::string> cells = e2e::split(line);
        for (size_t j = 0; j < names.size() && j < cells.size(); ++j)
          if (names[j] == "g" || names[j] == "A" || names[j] == "B") cols[names[j]].push_back(std::stod(cells[j]));
      }
    }
    ASSERT_EQ(cols["g"].size(), 3u) << est;
    for (size_t k = 0; k < 3; ++k) {
      const int g = static_cast<int>(cols.at("g")[k]);
      ASSERT_EQ(g, groups[k].g);
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      const double n = static_cast<double>(rows[g].size());
      for (const auto& [x, y] : rows[g]) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
      }
      const double b = (sxy - sx * sy / n) / (sxx - sx * sx / n);
      const double a = (sy - b * sx) / n;
      EXPECT_NEAR(cols.at("A")[k], a, 1e-9 * (1 + std::fabs(a)));
      EXPECT_NEAR(cols.at("B")[k], b, 1e-9 * (1 + std::fabs(b)));
    }
  }
}

// OUT= holds, beside the residuals, the data variables the program reads,
// found whatever the case the data file spells them in.
TEST(OmbrixProgram, OutDataSetCarriesTheDataVariables) {
  CommandWorkspace w;
  w.write("p.mdl", "parms a b;\ny = a + b * xVal;\nfit y / ols data=d out=o;\n");
  w.write("d.csv", "Y,xVal,other\n1,1,7\n2,2.5,7\n2,3,7\n5,4,7\n");
  const CommandResult r = w.run("p.mdl");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = readfile(w.dir / "o.csv");
  const std::vector<std::string> header = e2e::split(out.substr(0, out.find('\n')));
  const auto col = [&](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  ASSERT_LT(col("XVAL"), header.size()) << out;
  ASSERT_LT(col("Y"), header.size()) << out;
  EXPECT_EQ(col("OTHER"), header.size()) << out;  // not read by the program
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  std::vector<double> x;
  while (std::getline(in, line)) x.push_back(std::stod(e2e::split(line)[col("XVAL")]));
  EXPECT_EQ(x, (std::vector<double>{1, 2.5, 3, 4})) << out;
}

// WEIGHT: each observation counts by its weight variable, the same as the
// program's own _WEIGHT_; an observation of weight 0 drops out.  Both against
// weighted least squares computed here.
TEST(OmbrixProgram, WeightVariableWeighsTheObservations) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7}, y = {1, 2.2, 2.9, 4.5, 4.8, 6.3, 40},
                            wt = {1, 4, 1, 9, 1, 2, 0};
  std::string csv = "x,y,wt\n";
  for (size_t i = 0; i < x.size(); ++i)
    csv += std::to_string(x[i]) + "," + std::to_string(y[i]) + "," + std::to_string(wt[i]) + "\n";
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sw += wt[i];
    sx += wt[i] * x[i];
    sy += wt[i] * y[i];
    sxx += wt[i] * x[i] * x[i];
    sxy += wt[i] * x[i] * y[i];
  }
  const double b = (sxy - sx * sy / sw) / (sxx - sx * sx / sw), a = (sy - b * sx) / sw;
  for (const char* how : {"weight wt;\n", "_weight_ = wt;\n"}) {
    SCOPED_TRACE(how);
    CommandWorkspace w;
    w.write("d.csv", csv);
    w.write("p.mdl", std::string("parms a b;\ny = a + b * x;\n") + how + "fit y / ols data=d outest=e;\n");
    const CommandResult r = w.run("p.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string est = readfile(w.dir / "e.csv");
    const std::vector<std::string> names = e2e::split(est.substr(0, est.find('\n')));
    const std::vector<std::string> row = e2e::split(est.substr(est.find('\n') + 1, est.find('\n', est.find('\n') + 1)));
    std::map<std::string, std::string> cell;
    for (size_t j = 0; j < names.size() && j < row.size(); ++j) cell[names[j]] = row[j];
    EXPECT_NEAR(std::stod(cell["A"]), a, 1e-9) << est;
    EXPECT_NEAR(std::stod(cell["B"]), b, 1e-9) << est;
    EXPECT_EQ(cell["_NUSED_"], "6") << est;  // the weight-0 row is not used
  }
}

// Every run goes through the same calls, in order, up to the run driver and
// the finish driver; the process loads the library once and makes one
// instance for all runs.
TEST(OmbrixProgram, CallsOfEachRun) {
  CommandWorkspace w;
  w.macromodel("fit consump invest privwage / data=klein ols threads=2;\nfit consump / data=klein 2sls threads=1;");
  CommandResult r = w.run("klein.mdl --quiet --trace-calls calls.txt");
  EXPECT_TRUE(r.status == 0 || r.status == 7) << r.err;
  const char* run[] = {"ombnewmodel",         "slot 37 ombnewmsgs", "slot 20 ombtasklayout", "slot 21 ombntasks",
                       "slot 22 ombnctx",     "slot 5 ombscheme1",  "slot 6 ombscheme2",     "slot 8 ombschemesize",
                       "slot 4 ombnouter",    "slot 15 ombmaptask", "slot 7 ombcollist", "slot 1 ombstartrun",    "fill lists",
                       "slot 36 ombspecvars", "slot 0 ombmarksyms", "run driver",            "slot 31 ombtesterror",
                       "finish driver"};
  std::string expect = "dlopen\nzvextver\nombrix\nombnewinst\nshutdown\nombfreeinst\n";
  for (int k = 1; k <= 2; ++k)
    for (const char* call : run) expect += "run " + std::to_string(k) + ": " + call + "\n";
  EXPECT_EQ(readfile(w.dir / "calls.txt"), expect);
  // --quiet: the tables, no notes
  EXPECT_NE(r.out.find("OLS Parameter Estimates"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2SLS Parameter Estimates"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("NOTE:"), std::string::npos) << r.err;
}

// A run whose error flag is up ends the command with status 7 and leaves no
// output data set; here the WEIGHT variable is neither in the program nor in
// the data, which the front end finds once the program is compiled.
TEST(OmbrixProgram, FailedRunGivesStatus7AndNoOutput) {
  CommandWorkspace w;
  w.write("d.csv", "x,y\n1,2\n2,3\n");
  w.write("p.mdl", std::string(kCommandModel) + "weight wt;\nfit y / data=d out=o outest=e outparms=p threads=1;\n");
  CommandResult r = w.run("p.mdl --verbose --trace-calls calls.txt");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("p.mdl:3:8: the WEIGHT variable WT is neither"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  EXPECT_FALSE(fs::exists(w.dir / "e.csv"));
  EXPECT_FALSE(fs::exists(w.dir / "p.csv"));
  const std::string calls = readfile(w.dir / "calls.txt");
  EXPECT_EQ(calls.find("run driver"), std::string::npos) << calls;  // the run stopped before it
  EXPECT_EQ(calls.find("outparmsds"), std::string::npos) << calls;
  EXPECT_NE(calls.find("run 1: finish driver"), std::string::npos) << calls;
  // --verbose: the library's notes (the task count) reach stderr, stdout keeps the tables
  EXPECT_NE(r.err.find("NOTE:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("NOTE:"), std::string::npos) << r.out;
}

// An estimation that stops short of convergence reports it as an error: the
// run's status is 7, while its estimates and data sets, which say so, are
// kept.  The same model with room to iterate converges with status 0.
TEST(OmbrixProgram, NotConvergedGivesStatus7WithItsDataSets) {
  CommandWorkspace w;
  std::string csv = "x,y\n";
  for (int i = 0; i < 10; ++i) csv += std::to_string(i) + "," + std::to_string(2 * std::exp(0.3 * i) + 0.01 * std::sin(i)) + "\n";
  w.write("d.csv", csv);
  struct Case {
    const char* limit;
    int status;
    const char* fitstatus;
  };
  for (const Case& c : {Case{"maxiter=1", 7, "Not Converged"}, Case{"maxiter=100", 0, "Converged"}}) {
    SCOPED_TRACE(c.limit);
    w.write("p.mdl", std::string("parms a 1 b 0.1;\ny = a * exp(b * x);\nfit y / ") + c.limit + " data=d outest=e;\n");
    fs::remove(w.dir / "e.csv");
    const CommandResult r = w.run("p.mdl");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("did not converge") != std::string::npos, c.status != 0) << r.err;
    const std::string est = readfile(w.dir / "e.csv");
    EXPECT_NE(est.find(std::string(",") + c.fitstatus + ","), std::string::npos) << est;
    EXPECT_NE(est.find(",10,"), std::string::npos) << est;  // _NUSED_ as a plain whole number
  }
}

// The output switches are taken; a run that writes nothing leaves --out-dir
// empty, and the program's directory is where inputs are found whatever the
// working directory.  --quiet keeps the tables (with --output csv, the table
// files in the output directory).
TEST(OmbrixProgram, SwitchesAndDirectories) {
  CommandWorkspace w;
  fs::create_directories(w.dir / "models");
  fs::create_directories(w.dir / "results");
  w.write("models/d.csv", "x,y\n1,2\n2,3\n3,5\n");
  w.write("models/p.mdl", std::string(kCommandModel) + "fit y / data=d threads=1;\n");
  struct Case {
    const char* format;
    const char* estimates;  // how the estimates table shows in stdout
  };
  const Case formats[] = {{"text", "Parameter Estimates"},
                          {"json", "ParameterEstimates"},
                          {"html", "Parameter Estimates"},
                          {"csv", "ParameterEstimates"}};
  for (const Case& c : formats) {
    SCOPED_TRACE(c.format);
    CommandResult r = w.run(std::string("models/p.mdl --quiet --output ") + c.format + " --out-dir results --threads 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.estimates), std::string::npos) << r.out;
    EXPECT_EQ(fs::is_empty(w.dir / "results"), std::string(c.format) != "csv");
    fs::remove_all(w.dir / "results");
    fs::create_directories(w.dir / "results");
  }
  // A run that writes a data set writes it into --out-dir, not beside the
  // program.
  w.write("models/q.mdl", std::string(kCommandModel) + "fit y / data=d outest=e;\n");
  fs::create_directories(w.dir / "results/new");
  const CommandResult r = w.run("models/q.mdl --out-dir results/new");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readfile(w.dir / "results/new/e.csv").find("A"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(w.dir / "models/e.csv"));
}

// What reaches stderr: a run of a few rows prints no note on its task count
// unless --verbose; --quiet drops the notes and keeps the tables and the
// errors; DW= explains itself in a note, not a warning.
TEST(OmbrixProgram, NotesWarningsAndTablesBySwitch) {
  CommandWorkspace w;
  std::string csv = "x,y\n";
  for (int i = 0; i < 10; ++i) csv += std::to_string(i) + "," + std::to_string(2 * std::exp(0.3 * i) + 0.01 * std::sin(i)) + "\n";
  w.write("d.csv", csv);
  struct Case {
    const char* name;
    const char* statement;
    const char* args;
    int status;
    std::vector<std::string> err;    // parts of stderr
    std::vector<std::string> noerr;  // not in stderr
  };
  const std::string tasks = "NOTE: The estimation runs as";
  const std::string dw = "Durbin-Watson statistics (DW=) are computed";
  const Case cases[] = {
      {"plain", "fit y / data=d;", "", 0, {}, {tasks, "WARNING"}},
      {"verbose", "fit y / data=d;", "--verbose", 0, {tasks}, {}},
      {"dw", "fit y / data=d dw=1;", "", 0, {"NOTE: " + dw}, {"WARNING", tasks}},
      {"dw quiet", "fit y / data=d dw=1;", "--quiet", 0, {}, {"NOTE", dw}},
      {"error quiet", "fit y / data=d maxiter=1;", "--quiet", 7, {"ERROR: ", "did not converge"}, {"NOTE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.write("p.mdl", std::string("parms a 1 b 0.1;\ny = a * exp(b * x);\n") + c.statement + "\n");
    const CommandResult r = w.run(std::string("p.mdl --threads 8 ") + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
    for (const std::string& t : c.err) EXPECT_NE(r.err.find(t), std::string::npos) << r.err;
    for (const std::string& t : c.noerr) EXPECT_EQ(r.err.find(t), std::string::npos) << r.err;
  }
}

// A whole estimation of the macro model (with its identities) on its data,
// with tables and an OUTEST= data set.
TEST(OmbrixProgram, RealFitOfTheMacroModel) {
  CommandWorkspace w;
  w.macromodel("fit consump invest privwage / data=klein outest=est;");
  CommandResult r = w.run("klein.mdl");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A0"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(w.dir / "est.csv"));
  EXPECT_NE(readfile(w.dir / "est.csv").find("A0"), std::string::npos);
}

}  // namespace
