// From the command line: programs and data a careless user gives.  A wide
// regression written as one flat sum fits to the closed-form estimates; run
// time notes name the statement's line; a byte-order mark is skipped, a NUL
// byte shows escaped; a directory or a device where a file belongs is named
// for what it is; a number beyond the double range is refused in the program
// as in the data; a data file with a header and no rows is an error; rows
// whose values are too large to estimate with are named.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Workspace;

// The lines of a run's messages for which keep holds, each with its line break.
std::string lineswhere(const std::string& err, const std::function<bool(const std::string&)>& keep) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (keep(line)) kept += line + "\n";
  return kept;
}

// A line with noise, 12 points.
std::string robustlinedata(std::vector<double>* xs, std::vector<double>* ys) {
  std::string csv = "x,y\n";
  for (int i = 1; i <= 12; ++i) {
    const double x = 0.5 * i, y = 1.0 + 2.0 * x + ((i * 7) % 5 - 2) * 0.125;
    xs->push_back(x);
    ys->push_back(y);
    char row[64];
    std::snprintf(row, sizeof row, "%.17g,%.17g\n", x, y);
    csv += row;
  }
  return csv;
}

// y = a + b x + x + x + ... (terms in all): the slope of x is b + terms - 2,
// so b comes out as the least-squares slope less terms - 2.
TEST(RobustInput, FlatSumOfManyTermsFitsToTheClosedForm) {
  for (int terms : {600, 5000}) {
    SCOPED_TRACE(terms);
    Workspace w;
    std::vector<double> x, y;
    w.write("d.csv", robustlinedata(&x, &y));
    std::string program = "parms a b;\ny = a + b * x";
    for (int k = 2; k < terms; ++k) program += " + x";
    w.write("p.mdl", program + ";\nfit y / data=d;\n");
    const e2e::Result r = w.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    // least squares by the normal equations
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
    ASSERT_EQ(t.rows.size(), 2u) << r.out;
    EXPECT_NEAR(t.at(0, "Estimate"), intercept, 1e-7 * (1 + std::fabs(intercept)));
    EXPECT_NEAR(t.at(1, "Estimate"), slope - (terms - 2), 1e-7 * terms);
  }
}

// A data value too large for the cross-products drops its row: the notes
// say which rows and why, and the fit is that of the other rows.
TEST(RobustInput, RowsWithHugeValuesAreNamedWithTheirCause) {
  Workspace w;
  std::vector<double> x, y;
  std::string csv = robustlinedata(&x, &y);
  csv += "7,1e120\n-1.5e130,2\n";
  for (int k = 0; k < 6; ++k) csv += "8,-3e200\n";
  w.write("d.csv", csv);
  w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d;\n");
  const e2e::Result r = w.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("./d.csv row 14: the value 1e120 of y is 2.6e101 or more in magnitude"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("./d.csv row 15: the value -1.5e130 of x"), std::string::npos) << r.err;
  // five rows named, the three after them counted
  EXPECT_NE(r.err.find("./d.csv row 18: the value -3e200 of y"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("row 19:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("./d.csv: 3 more rows hold such values and are not used."), std::string::npos) << r.err;
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const e2e::Table t = e2e::table(r.out, "ParameterEstimates OLS 0");
  ASSERT_EQ(t.rows.size(), 2u) << r.out;
  EXPECT_NEAR(t.at(1, "Estimate"), slope, 1e-9 * (1 + std::fabs(slope)));
  EXPECT_NEAR(t.at(0, "Estimate"), (sy - slope * sx) / n, 1e-9 * (1 + std::fabs(sy)));
}

// Notes and errors of the running program give the line of their statement.
TEST(RobustInput, RunTimeMessagesNameTheStatementLine) {
  struct Case {
    const char* name;
    const char* program;
    const char* message;
    // no message may claim what the program did not do
    const char* absent = "ABORT statement";
  };
  const Case cases[] = {
      {"division in the program", "parms a b;\nz = x - 1;\n\nq = a / z;\ny = a + b * x + q * 0;\nfit y / data=d;\n",
       "Division by zero at line 4"},
      // d SQRT(a z^2) / da = z^2 / (2 SQRT(a z^2)): 0 / 0 where x = 1
      {"division in a derivative", "parms a 1 b 1;\nz = x - 1;\n\n\ny = b * x + SQRT(a * z * z);\nfit y / data=d;\n",
       "Division by zero at line 5"},
      {"LOG outside its domain", "parms a b;\nz = x - 1;\n\nq = log(z);\ny = a + b * x + q * 0;\nfit y / data=d;\n",
       "The function LOG was called with an argument outside its domain at line 4, column 5;"},
      {"SQRT outside its domain",
       "parms a b;\nz = x - 1;\n\n\nq = sqrt(z);\ny = a + b * x + q * 0;\nfit y / data=d;\n",
       "The function SQRT was called with an argument outside its domain at line 5, column 5;"},
      {"endless loop", "parms a b;\nk = 0;\ndo while (1);\n  k = k + 1;\nend;\ny = a + b * x;\nfit y / data=d;\n",
       "without end (statement at line 3)"},
      {"array index", "parms a b;\narray v[2] v1 v2;\nk = 3;\n\nv[k] = 1;\ny = a + b * x;\nfit y / data=d;\n",
       "(statement at line 5"},
      // the program's own ABORT statement, and only it, is named so
      {"ABORT statement", "parms a b;\nif x > 3 then abort;\ny = a + b * x;\nfit y / data=d;\n",
       "ABORT at observation", "ABORT statement at observation"},
      {"array too large", "parms a b;\narray q[1000000];\ny = a + b * x;\nfit y / data=d;\n",
       "p.mdl:2:1: the array Q is not declared correctly: it would have more than 100000 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    std::vector<double> x, y;
    w.write("d.csv", robustlinedata(&x, &y));
    w.write("p.mdl", c.program);
    const e2e::Result r = w.run("p.mdl");
    EXPECT_EQ(r.err.find("line 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
  }
}

// SOLVE's MAXITER=0 takes the default limit, 50 (a solve always iterates):
// it solves and counts as MAXITER=50 does, where one iteration is too few.
TEST(RobustInput, SolveMaxiterZeroTakesTheDefault) {
  Workspace w;
  std::vector<double> x, y;
  w.write("d.csv", robustlinedata(&x, &y));
  const auto solve = [&](const std::string& maxiter) {
    w.write("p.mdl", "y = x - 0.2 * y * y * y;\nsolve y / data=d out=o " + maxiter + ";\n");
    return w.run("p.mdl --output csv");
  };
  const e2e::Result zero = solve("maxiter=0"), fifty = solve("maxiter=50"), one = solve("maxiter=1");
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_EQ(fifty.status, 0) << fifty.err;
  EXPECT_NE(one.status, 0) << one.err;
  EXPECT_EQ(e2e::cell(zero.out, "Total Iterations", 1), e2e::cell(fifty.out, "Total Iterations", 1));
  EXPECT_GT(e2e::cell(zero.out, "Total Iterations", 1), double(x.size()));
  EXPECT_EQ(e2e::cell(zero.out, "Maximum Iterations", 1), e2e::cell(fifty.out, "Maximum Iterations", 1));
}

TEST(RobustInput, ByteOrderMarkIsSkippedAndControlBytesShowEscaped) {
  Workspace w;
  std::vector<double> x, y;
  w.write("d.csv", robustlinedata(&x, &y));
  w.write("bom.mdl", "\xEF\xBB\xBFparms a b;\ny = a + b * x;\nfit y / data=d;\n");
  const e2e::Result bom = w.run("bom.mdl");
  EXPECT_EQ(bom.status, 0) << bom.err;
  EXPECT_EQ(bom.err.find("not valid"), std::string::npos) << bom.err;

  const char nul[] = "parms a b;\ny = a + b * x\0;\nfit y / data=d;\n";
  w.write("nul.mdl", std::string(nul, sizeof nul - 1));
  const e2e::Result bad = w.run("nul.mdl");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("nul.mdl:2:14: the character \\x00 is not valid here."), std::string::npos) << bad.err;

  const char nulcell[] = "x,y\n1,\0\n";
  w.write("nul.csv", std::string(nulcell, sizeof nulcell - 1));
  w.write("q.mdl", "parms a b;\ny = a + b * x;\nfit y / data=nul;\n");
  const e2e::Result cell = w.run("q.mdl");
  EXPECT_NE(cell.status, 0);
  EXPECT_NE(cell.err.find("row 2, column y: \"\\x00\" is not a number"), std::string::npos) << cell.err;
}

// What stands where a file belongs is named; nothing runs.
TEST(RobustInput, DirectoriesAndDevicesAreNamedForWhatTheyAre) {
  struct Case {
    const char* name;
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"a directory as the program", "dir.mdl", "the program dir.mdl is a directory"},
      {"a device as a data file", "p.mdl --data D=/dev/null", "/dev/null given with --data is a character device"},
      {"a directory given as a data file", "p.mdl --data D=dir.mdl", "dir.mdl given with --data is a directory"},
      {"a directory beside the program", "q.mdl", "./e.csv is a directory, not a data file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    fs::create_directory(w.dir / "dir.mdl");
    fs::create_directory(w.dir / "e.csv");
    w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d out=o;\n");
    w.write("q.mdl", "parms a b;\ny = a + b * x;\nfit y / data=e out=o;\n");
    const e2e::Result r = w.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

TEST(RobustInput, EmptyInputsAndNumbersBeyondTheRangeAreErrors) {
  struct Case {
    const char* name;
    const char* program;
    const char* data;
    const char* message;
  };
  const Case cases[] = {
      {"a start value beyond the double range", "parms a 1e400 b;\ny = a + b * x;\nfit y / data=d out=o;\n",
       "x,y\n1,2\n2,3\n3,5\n", "p.mdl:1:9: syntax error at 1e400"},
      {"a constant beyond the double range", "parms a b;\ny = a + b * x + 0 * 2e308;\nfit y / data=d out=o;\n",
       "x,y\n1,2\n2,3\n3,5\n", "p.mdl:2:21: syntax error at 2e308"},
      {"a header and no rows", "parms a b;\ny = a + b * x;\nfit y / data=d out=o;\n", "x,y\n",
       "p.mdl:3:14: DATA=D: ./d.csv has a header row but no rows of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", c.data);
    w.write("p.mdl", c.program);
    const e2e::Result r = w.run("p.mdl");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
  }
}

// A function called outside its domain, or a division by zero, is noted
// once per statement and observation for the whole run (not per pass or
// iteration), naming the observation, in the order of the observations,
// the same at any thread count; MAXERRORS= keeps the first n and says that
// more were met.
TEST(RobustInput, DomainNotesNameEachObservationOnce) {
  // 1500 rows; x is negative and z zero at observations 7, 300, 1001, 1500
  const std::vector<int> bad = {7, 300, 1001, 1500};
  std::ostringstream data;
  data << "x,z,y\n";
  for (int i = 1; i <= 1500; ++i) {
    const bool b = std::find(bad.begin(), bad.end(), i) != bad.end();
    data << (b ? -1.0 - i : 1.0 + i) << ',' << (b ? 0 : i) << ',' << 2.0 + 0.001 * i << '\n';
  }
  const std::string logline = "The function LOG was called with an argument outside its domain at line 2, column 5; "
                              "the result is missing for observation ";
  const std::string divline = "Division by zero at line 2; the result is missing for observation ";
  struct Case {
    const char* program;
    std::string note;     // the note of observation k is note + k
    size_t shown;         // the first `shown` bad observations are noted
    bool more;            // then the note that more were met
  };
  const Case cases[] = {
      {"parms a 1 b 0.1;\nq = log(x);\ny = a + b * q;\nfit y / data=d;\n", logline, 4, false},
      {"parms a 1 b 0.1;\nq = log(x);\ny = a + b * q;\nfit y / data=d maxerrors=2;\n", logline, 2, true},
      {"parms a 1 b 0.1;\nq = a / z;\ny = a + b * q;\nfit y / data=d;\n", divline, 4, false},
      {"\nq = log(x);\ny = q;\nsolve y / newton data=d out=o;\n", logline, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string want;
    for (size_t k = 0; k < c.shown; ++k) want += "NOTE: " + c.note + std::to_string(bad[k]) + ".\n";
    if (c.more) want += "NOTE: The notes of functions called outside their domain and of divisions by zero stop at "
                        "MAXERRORS=" + std::to_string(c.shown) + "; more were met.\n";
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(threads);
      Workspace w;
      w.write("d.csv", data.str());
      w.write("p.mdl", c.program);
      const e2e::Result r = w.run(std::string("p.mdl --threads ") + threads);
      const std::string notes = lineswhere(r.err, [](const std::string& line) {
        return line.find("outside their domain") != std::string::npos ||
               line.find("outside its domain") != std::string::npos || line.find("ivision by zero") != std::string::npos;
      });
      EXPECT_EQ(notes, want) << r.err;
    }
  }
}

// Each call outside its domain is noted with its column, so that two calls
// of one function on one line are two notes; under RANGE= the observation
// is the data set's (the run reads a copy of the rows in range), in a
// solve and in a fit, at any thread count; a row that leads in (it only
// feeds the lags of the rows after it) is named as the others are.
TEST(RobustInput, DomainNotesNameEachCallAndTheDataSetsObservation) {
  // 12 rows; x is negative at observations 4, 9 and 11
  std::ostringstream data;
  data << "t,x,y\n";
  for (int t = 1; t <= 12; ++t) {
    const bool bad = t == 4 || t == 9 || t == 11;
    data << t << ',' << (bad ? -t : t + 1) << ',' << 2.0 + 0.1 * t + 0.01 * (t % 3) << '\n';
  }
  auto note = [](int line, int column, int obs) {
    return "NOTE: The function LOG was called with an argument outside its domain at line " + std::to_string(line) +
           ", column " + std::to_string(column) + "; the result is missing for observation " + std::to_string(obs) +
           ".\n";
  };
  struct Case {
    const char* program;
    std::string notes;
  };
  const Case cases[] = {
      {"id t;\nv = log(x) + 2 * log(x - 1);\nsolve v / onepass data=d out=o;\n",
       note(2, 5, 4) + note(2, 18, 4) + note(2, 5, 9) + note(2, 18, 9) + note(2, 5, 11) + note(2, 18, 11)},
      {"id t;\nrange t = 3 to 12;\nv = log(x);\nsolve v / onepass data=d out=o;\n",
       note(3, 5, 4) + note(3, 5, 9) + note(3, 5, 11)},
      {"parms a 1 b 0.1;\nrange t = 3 to 12;\nq = log(x);\ny = a + b * q;\nfit y / data=d;\n",
       note(3, 5, 4) + note(3, 5, 9) + note(3, 5, 11)},
      // observation 4 leads in: it only feeds the lag of the first row
      {"id t;\nrange t = 5 to 12;\nw = log(x);\nv = lag(w);\nsolve v / onepass data=d out=o;\n",
       note(3, 5, 4) + note(3, 5, 9) + note(3, 5, 11)},
      {"parms a 1 b 0.1;\nrange t = 5 to 12;\nw = log(x);\nq = lag(w);\ny = a + b * q;\nfit y / data=d;\n",
       note(3, 5, 4) + note(3, 5, 9) + note(3, 5, 11)},
      {"id t;\nw = log(x);\nv = lag4(w);\nsolve v / onepass data=d out=o;\n",
       note(2, 5, 4) + note(2, 5, 9) + note(2, 5, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(threads);
      Workspace w;
      w.write("d.csv", data.str());
      w.write("p.mdl", c.program);
      const e2e::Result r = w.run(std::string("p.mdl --threads ") + threads);
      const std::string notes =
          lineswhere(r.err, [](const std::string& line) { return line.rfind("NOTE: The function", 0) == 0; });
      EXPECT_EQ(notes, c.notes) << r.err;
    }
  }
}

// Under RANGE= (the run reads a copy of the rows in range) the messages of
// observations a solve leaves unsolved and the error of an overflow name
// the data set's observation, as the domain notes do, in a solve and in a
// fit, at any thread count.
TEST(RobustInput, MessagesOfObservationsNameTheDataSetsObservation) {
  // 12 rows; x is negative at observations 4, 9 and 11
  std::ostringstream data;
  data << "t,x,y\n";
  for (int t = 1; t <= 12; ++t) {
    const bool bad = t == 4 || t == 9 || t == 11;
    data << t << ',' << (bad ? -t : t + 1) << ',' << 2.0 + 0.1 * t + 0.01 * (t % 3) << '\n';
  }
  auto nodata = [](int obs) {
    return "WARNING: ONEPASS gives V no value at observation " + std::to_string(obs) +
           ": their equations give missing values (a missing value of the data, or a function outside its domain).\n";
  };
  struct Case {
    const char* program;
    const char* match;  // the lines checked hold this
    std::string lines;
  };
  const Case cases[] = {
      {"id t;\nrange t = 3 to 12;\nv = log(x);\nsolve v / onepass data=d out=o;\n", "WARNING: ONEPASS",
       nodata(4) + nodata(9) + nodata(11)},
      {"id t;\nrange t = 3 to 12;\nv = log(x);\nsolve v / data=d out=o;\n", "at observation",
       "ERROR: 1 missing residuals at observation 4 (NEWTON, iteration 0): the observation is not solved.\n"},
      {"id t;\nrange t = 3 to 12;\nw = (x < 0) * 1e306 * 500;\nv = x;\nsolve v / data=d out=o;\n", "overflow",
       "ERROR: Floating-point overflow in the statement at line 3, observation 4.\n"},
      {"parms a 1 b 0.1;\nrange t = 3 to 12;\nw = (x < 0) * 1e306 * 500;\ny = a + b * x;\nfit y / data=d;\n",
       "overflow", "ERROR: Floating-point overflow in the statement at line 3, observation 4.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(threads);
      Workspace w;
      w.write("d.csv", data.str());
      w.write("p.mdl", c.program);
      const e2e::Result r = w.run(std::string("p.mdl --threads ") + threads);
      const std::string lines =
          lineswhere(r.err, [&](const std::string& line) { return line.find(c.match) != std::string::npos; });
      EXPECT_EQ(lines, c.lines) << r.err;
    }
  }
}

// The evaluations of a differential equation's integrator between two
// observations are trials whose values no observation keeps: a function
// outside its domain there (a step that overshoots a decaying state below
// 0) is noted only when the integration fails, naming the observation it
// was integrating to, whose results are then missing.  u' = -5u from
// u(0) = 1 stays above 0 (log u = -5t); u' = -sqrt(u) reaches 0 at t = 2,
// u = (1 - t/2)^2 before.
TEST(RobustInput, DomainNotesOfAnIntegrationNameOnlyTheObservationItFails) {
  const std::string times = "time,u\n0,1\n1,\n2,\n3,\n4,\n5,\n";
  std::string fitdata = "time,u\n";
  for (int t = 0; t <= 5; ++t) {
    char line[64];
    std::snprintf(line, sizeof line, "%d,%.17g\n", t, std::exp(-5.0 * t));
    fitdata += line;
  }
  struct Case {
    const char* program;
    std::string data;
    std::string notes;
    const char* column;       // of OUT=, checked against `value`
    std::vector<double> value;  // at each observation; NaN: missing
  };
  const double M = std::nan("");
  const Case cases[] = {
      {"parms k 5;\ndert.u = -k*u;\nq = log(u);\ny = u;\nsolve y q / data=d out=o;\n", times, "", "Q",
       {0, -5, -10, -15, -20, -25}},
      {"parms k 4;\ndert.u = -k*u;\nq = log(u);\nfit u / data=d;\n", fitdata, "", nullptr, {}},
      {"dert.u = -sqrt(u);\ny = u;\nsolve y / data=d out=o;\n", times,
       "NOTE: The function SQRT was called with an argument outside its domain at line 1, column 11; the result is "
       "missing for observation 3.\n",
       "Y", {1, 0.25, M, M, M, M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Workspace w;
    w.write("d.csv", c.data);
    w.write("p.mdl", c.program);
    const e2e::Result r = w.run("p.mdl");
    const std::string notes =
        lineswhere(r.err, [](const std::string& line) { return line.find("outside its domain") != std::string::npos; });
    EXPECT_EQ(notes, c.notes) << r.err;
    if (c.column == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    const auto out = e2e::readcsv(w.dir / "o.csv");
    ASSERT_EQ(out.count(c.column), 1u) << r.err;
    const std::vector<double>& got = out.at(c.column);
    ASSERT_EQ(got.size(), c.value.size()) << r.err;
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.value[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_NEAR(got[i], c.value[i], 1e-6 * (1 + std::fabs(c.value[i]))) << i;
      }
    }
  }
}

// MAXERRORS=0 asks for the default: the first 50 notes of divisions by zero
// (of 60 observations) and the first 50 errors of BY groups with too few
// observations (of 60 groups), each then with its note of the rest.
TEST(RobustInput, MaxErrorsZeroShowsFifty) {
  std::string rows = "g,x,z,y\n";
  for (int i = 1; i <= 60; ++i) rows += std::to_string(i) + ",1,0," + std::to_string(i) + "\n";
  struct Case {
    const char* program;
    const char* each;  // a line each message shown has
    const char* rest;  // the note of the rest
  };
  const Case cases[] = {
      {"parms a 1;\nq = a / z;\ny = a + 0 * q;\nfit y / data=d maxerrors=0;\n", "ivision by zero",
       "stop at MAXERRORS=50; more were met."},
      {"\nq = 1 / z;\ny = 2 + 0 * q;\nsolve y / data=d maxerrors=0;\n", "ivision by zero",
       "stop at MAXERRORS=50; more were met."},
      {"parms a b;\nby g;\ny = a + b*x;\nfit y / data=d maxerrors=0;\n", "ERROR: The estimation used 1 observations",
       "in 10 more BY groups; MAXERRORS=50 messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Workspace w;
    w.write("d.csv", rows);
    w.write("p.mdl", c.program);
    const e2e::Result r = w.run("p.mdl");
    size_t shown = 0, rest = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(c.rest) != std::string::npos) ++rest;
      else if (line.find(c.each) != std::string::npos) ++shown;
    }
    EXPECT_EQ(shown, 50u) << r.err;
    EXPECT_EQ(rest, 1u) << r.err;
  }
}

}  // namespace
