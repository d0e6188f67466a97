// Procedure statements to run plans: the option records filled from real
// statements, checked at the records' fixed byte offsets, and the problems a
// bad statement gives, each at its line and column.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend.h"

namespace {

using ombfront::Problem;
using ombfront::RunPlan;

// A field read at a literal byte offset of a record.
template <class T>
T at(const void* record, size_t offset) {
  // Copying the bytes into a local, rather than casting the address to T*, keeps the read valid
  // for an offset that is not aligned for T and for a record whose declared fields have other
  // types. T has to be trivially copyable, and the offset is not checked against the record's
  // size, so the caller must keep offset + sizeof(T) within it.
  T v;
  std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
  return v;
}

// Plans a program that must hold exactly one run. The checks are EXPECTs, since an ASSERT cannot
// be used in a function that returns a value; on failure the caller gets a default RunPlan or the
// first run found, and goes on to compare that.
RunPlan planone(const std::string& source) {
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  const bool ok = ombfront::planscript(source, &runs, &problems);
  // On failure the message shows the first problem's text; the empty test guards the index for a
  // failure that reports no problem.
  EXPECT_TRUE(ok) << (problems.empty() ? "" : problems[0].text);
  EXPECT_EQ(runs.size(), 1u);
  return runs.empty() ? RunPlan{} : runs[0];
}

// One expected value at an offset of one of the three records.
struct Field {
  // Any letter other than R or O selects the solve record.
  char record;  // 'R' run, 'O' method, 'S' solve
  size_t offset;
  // The width has to match the field at that offset, because the read takes exactly that many
  // bytes. A letter outside these four matches no case in expectfields, so nothing would be
  // compared.
  char type;    // 'b' byte, 'h' i16, 'i' i32, 'd' f64
  // One double serves all four widths: it holds every i32 exactly, and character codes such as 'M'
  // pass through it unchanged before being narrowed to the field's type.
  double value;
};

// Reads each listed field straight from the record's bytes and compares it with the expected value
// narrowed to the same type. Offsets that are not listed are not looked at, so a case only pins
// the fields it names.
void expectfields(const RunPlan& p, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    // A failure is labelled with the record and offset, for example "O+178" for the i16 that
    // MAXITER= fills.
    SCOPED_TRACE(std::string(1, f.record) + "+" + std::to_string(f.offset));
    // The three records have different types, and the conditional operator needs one common type
    // for its arms, hence the casts to const void*.
    const void* rec = f.record == 'R' ? static_cast<const void*>(&p.run)
                      : f.record == 'O' ? static_cast<const void*>(&p.method)
                                        : static_cast<const void*>(&p.solve);
    switch (f.type) {
      case 'b': EXPECT_EQ(at<uint8_t>(rec, f.offset), static_cast<uint8_t>(f.value)); break;
      // The expected -1 of a limit that was not given is compared as a signed 16-bit value, which
      // keeps it distinct from a limit of zero.
      case 'h': EXPECT_EQ(at<int16_t>(rec, f.offset), static_cast<int16_t>(f.value)); break;
      case 'i': EXPECT_EQ(at<int32_t>(rec, f.offset), static_cast<int32_t>(f.value)); break;
      // Compared exactly, without a tolerance: a number such as 0.002 in a statement has to become
      // the same double as the C++ literal 0.002.
      case 'd': EXPECT_EQ(at<double>(rec, f.offset), f.value); break;
    }
  }
}

// Each case is a small model plus one statement, planned on its own, so an option from one case
// cannot show up in another. The offsets are literals on purpose: a field that moves within its
// record makes a case fail even if the code filling it still compiles.
TEST(FrontPlan, StatementOptionsFillTheRecordsAtTheirOffsets) {
  struct Case {
    const char* name;
    std::string statement;  // appended to a small model
    std::vector<Field> fields;
  };
  // Some rows work only as a set. A method and its negation use neighbouring bytes: OLS sets O+88,
  // while NOOLS sets O+89 and leaves O+88 at 0. The kernels have a byte each, PARZEN at 168, BART
  // at 169 and QS at 170, so the covariance case also checks that the other two stay 0. CONVERGE=
  // with two numbers fills O+128 and O+136 and sets byte 144; with one number both O+136 and byte
  // 144 stay 0.
  const Case cases[] = {
      {"defaults", "fit y / data=d;",
       {{'O', 212, 'i', 1}, {'R', 656, 'i', 1}, {'O', 88, 'b', 0}, {'O', 90, 'b', 0}, {'O', 100, 'b', 0},
        {'O', 128, 'd', 0}, {'O', 178, 'h', -1}, {'O', 182, 'h', -1}}},  // limits not given: library defaults
      {"an iteration limit of zero is a value", "fit y / data=d maxiter=0 startiter=0;",
       {{'O', 178, 'h', 0}, {'O', 182, 'h', 0}}},
      {"methods", "instruments x;\nfit y / data=d ols n2sls 3sls sur itols it2sls it3sls itsur gmm itgmm fiml;",
       {{'O', 88, 'b', 1}, {'O', 89, 'b', 0}, {'O', 90, 'b', 1}, {'O', 92, 'b', 1}, {'O', 94, 'b', 1},
        {'O', 96, 'b', 1}, {'O', 97, 'b', 1}, {'O', 98, 'b', 1}, {'O', 99, 'b', 1}, {'O', 100, 'b', 1},
        {'O', 101, 'b', 1}, {'O', 102, 'b', 1}}},
      {"negated methods", "fit y / data=d nools no2sls non3sls nosur;",
       {{'O', 88, 'b', 0}, {'O', 89, 'b', 1}, {'O', 91, 'b', 1}, {'O', 93, 'b', 1}, {'O', 95, 'b', 1}}},
      {"iteration", "fit y / data=d converge=(0.01, 0.002) maxiter=40 maxsubiter=7 startiter=3 method=marquardt;",
       {{'O', 128, 'd', 0.01}, {'O', 136, 'd', 0.002}, {'O', 144, 'b', 1}, {'O', 178, 'h', 40},
        {'O', 180, 'h', 7}, {'O', 182, 'h', 3}, {'O', 176, 'b', 'M'}}},
      {"one criterion", "fit y / data=d converge=0.0005 method=gauss;",
       {{'O', 128, 'd', 0.0005}, {'O', 136, 'd', 0}, {'O', 144, 'b', 0}, {'O', 176, 'b', 'G'}}},
      {"covariance", "fit y / data=d hccme=1 kernel=(qs, 0.5, 0.2) hessian=gls covbest=fda;",
       {{'O', 120, 'd', 2}, {'O', 168, 'b', 0}, {'O', 169, 'b', 0}, {'O', 170, 'b', 1}, {'O', 152, 'd', 0.5},
        {'O', 160, 'd', 0.2}, {'O', 174, 'b', 'g'}, {'O', 171, 'b', 0}, {'O', 173, 'b', 1}}},
      // HCCME=k asks for the form HCk, which the library numbers k + 1 (0: none).
      {"hccme HC0", "fit y / data=d hccme=0;", {{'O', 120, 'd', 1}}},
      {"hccme HC3", "fit y / data=d hccme=3;", {{'O', 120, 'd', 4}}},
      {"hccme no", "fit y / data=d hccme=no;", {{'O', 120, 'd', 0}}},
      // A kernel alone leaves its bandwidth to the kernel's own rule (factor and
      // exponent negative); a factor alone leaves the exponent to the library.
      {"kernel alone and printed matrices", "fit y / data=d kernel=bart hessian covb corrb covs corrs fsrsq;",
       {{'O', 169, 'b', 1}, {'O', 152, 'd', -1}, {'O', 160, 'd', -1}, {'O', 325, 'b', 1}, {'O', 326, 'b', 1}, {'O', 327, 'b', 1},
        {'O', 328, 'b', 1}, {'O', 329, 'b', 1}, {'O', 330, 'b', 1}}},
      {"kernel and factor", "fit y / data=d kernel=(parzen, 2);",
       {{'O', 168, 'b', 1}, {'O', 152, 'd', 2}, {'O', 160, 'd', -1}}},
      {"no kernel", "fit y / data=d;", {{'O', 168, 'b', 0}, {'O', 152, 'd', -1}, {'O', 160, 'd', -1}}},
      {"draws", "fit y / data=d ndraw=15 nvdraw=25 npreobs=3;",
       {{'O', 104, 'b', 1}, {'O', 280, 'i', 15}, {'O', 288, 'i', 25}, {'O', 284, 'i', 3}}},
      {"optimizer and tests", "fit y / data=d optimizer=quem dw=2 collin normal itprint itdetails itall ginv=g4;",
       {{'O', 212, 'i', 2}, {'O', 320, 'i', 2}, {'O', 232, 'b', 1}, {'O', 233, 'b', 1}, {'O', 240, 'b', 1},
        {'O', 241, 'b', 1}, {'O', 244, 'b', 1}, {'O', 246, 'b', 0}, {'O', 250, 'b', 1}}},
      {"external optimizer", "fit y / data=d optimizer=vexo gengmmv;", {{'O', 212, 'i', 0}, {'O', 304, 'b', 1}}},
      // NTHREADS=n > 1: the service's parallel setting (settings byte 36 at
      // 368), its first tuning value (f64 at 368) nonzero, and a share of the
      // threads for the blocks its workers evaluate on (byte 348).
      {"service workers", "fit y / data=d optimizer=vexo nthreads=4;",
       {{'O', 404, 'b', 1}, {'O', 368, 'd', 1.0}, {'O', 348, 'b', 1}}},
      {"one service worker", "fit y / data=d optimizer=vexo nthreads=1;",
       {{'O', 404, 'b', 0}, {'O', 368, 'd', 0.0}, {'O', 348, 'b', 0}}},
      {"run options", "fit y / data=d threads=3 singular=1e-8 noprint printall maxerrors=7 missing=pairwise trace;",
       {{'R', 596, 'i', 3}, {'R', 552, 'd', 1e-8}, {'R', 545, 'b', 1}, {'R', 546, 'b', 1}, {'R', 560, 'i', 7},
        {'R', 544, 'b', 1}, {'R', 650, 'b', 1}, {'R', 600, 'b', 0}}},
      {"single thread", "fit y / data=d nothreads;", {{'R', 600, 'b', 1}, {'R', 596, 'i', 1}}},
      {"priorities", "fit y / data=d bypriority=2 gridpriority=1.5 partpriority=3;",
       {{'R', 608, 'd', 2}, {'R', 624, 'd', 1.5}, {'R', 632, 'd', 3}}},
      {"OUT= rows", "fit y / data=d out=o outactual outresid outpredict outerrors outlags;",
       {{'R', 585, 'b', 1}, {'R', 586, 'b', 1}, {'R', 587, 'b', 1}, {'R', 588, 'b', 1}, {'R', 593, 'b', 1}}},
      {"OUTALL", "fit y / data=d outall;",
       {{'R', 585, 'b', 1}, {'R', 586, 'b', 1}, {'R', 587, 'b', 1}, {'R', 588, 'b', 1}, {'R', 590, 'b', 1},
        {'R', 591, 'b', 1}}},
      {"lead-in", "fit y / data=d start=4;", {{'R', 713, 'b', 1}, {'R', 716, 'i', 4}}},
      {"solve defaults", "solve y / data=d;", {{'S', 17, 'b', 0}, {'S', 16, 'b', 0}, {'R', 656, 'i', 1}}},
      {"solve", "solve y / data=d seidel forecast nahead=4 random=10 seed=7 quasi=sobol converge=1e-6 maxiter=20 "
                "maxsubiter=5 solveprint block;",
       {{'S', 17, 'b', 2}, {'S', 16, 'b', 1}, {'S', 52, 'i', 4}, {'S', 60, 'i', 10}, {'S', 40, 'i', 7},
        {'S', 22, 'b', 's'}, {'S', 24, 'd', 1e-6}, {'S', 32, 'i', 20}, {'S', 36, 'i', 5}, {'S', 20, 'b', 1},
        {'S', 23, 'b', 1}}},
      {"solve methods", "solve y / data=d static jacobi start=3 quasi=faure;",
       {{'S', 17, 'b', 3}, {'S', 18, 'b', 1}, {'S', 48, 'i', 3}, {'S', 22, 'b', 'f'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPlan p = planone("parms a b;\ny = a + b * x;\n" + c.statement);
    expectfields(p, c.fields);
  }
}

TEST(FrontPlan, TextFieldsListsAndDeclarations) {
  RunPlan p = planone(
      "parms a 1 b 0.5; endogenous y; exogenous x z; control k 2; instruments x z _exog_ / exclude=(z) noint;\n"
      "weight w; id firm; by region;\ny = a + b * x + k;\n"
      "fit y / data=d vardef=wgt estdata=e type=ols chow=(5 10) pchow=12 time=t;");
  // The text fields are eight bytes padded with blanks, so the string is built with an explicit
  // length instead of relying on a terminating null: WGT comes back followed by five blanks.
  EXPECT_EQ(std::string(p.method.vardef, 8), "WGT     ");
  EXPECT_EQ(std::string(p.run.estdatatype, 8), "OLS     ");
  // The points are kept in a list of the plan, and the method record carries their count, so the
  // two have to agree. CHOW=(5 10) gives two points; PCHOW=12, without parentheses, gives a list
  // of one.
  EXPECT_EQ(p.chowpoints, (std::vector<int32_t>{5, 10}));
  EXPECT_EQ(p.method.chowcount, 2);
  EXPECT_EQ(p.pchowpoints, (std::vector<int32_t>{12}));
  EXPECT_EQ(p.method.pchowcount, 1);
  // Reduces name references to their text for comparison, dropping whatever else they carry. The
  // expected names are in capitals although the program is written in small letters.
  auto names = [](const std::vector<ombfront::NameRef>& v) {
    std::vector<std::string> out;
    for (const auto& n : v) out.push_back(n.name);
    return out;
  };
  EXPECT_EQ(names(p.items), (std::vector<std::string>{"Y"}));
  // The numbers after the names in PARMS and CONTROL do not turn up as names: "a 1 b 0.5" gives A
  // and B alone.
  EXPECT_EQ(names(p.parms), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(names(p.endogenous), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(names(p.exogenous), (std::vector<std::string>{"X", "Z"}));
  EXPECT_EQ(names(p.control), (std::vector<std::string>{"K"}));
  // _EXOG_ is not kept as a name but sets exoginst, and NOINT sets nointinst, both checked below.
  // Z is in EXCLUDE= as well as in the instrument list, and the plan keeps it in both: the
  // exclusion is recorded, not applied, at this stage.
  EXPECT_EQ(names(p.instruments), (std::vector<std::string>{"X", "Z"}));
  EXPECT_EQ(names(p.exclude), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(names(p.by), (std::vector<std::string>{"REGION"}));
  EXPECT_EQ(names(p.id), (std::vector<std::string>{"FIRM"}));
  EXPECT_EQ(p.weight.name, "W");
  EXPECT_EQ(p.time.name, "T");
  EXPECT_EQ(p.method.exoginst, 1);
  EXPECT_EQ(p.method.nointinst, 1);
  // An ASSERT, because the lines below index both entries. The data sets stand in the order the
  // statement names them, DATA= before ESTDATA=.
  ASSERT_EQ(p.datasets.size(), 2u);
  EXPECT_EQ(p.datasets[0].role, ombfront::DataRole::kData);
  EXPECT_EQ(p.datasets[1].role, ombfront::DataRole::kEstData);
  EXPECT_EQ(p.datasets[1].name, "E");
  EXPECT_EQ(p.datasets[1].line, 4);
  // the declarations hold for every run, in statement order
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  ASSERT_TRUE(ombfront::planscript("y = a * x;\nfit y / data=d ols;\nparms a;\nsolve y / data=d;\n", &runs, &problems));
  ASSERT_EQ(runs.size(), 2u);
  // Mode 1 is a FIT run and mode 2 a SOLVE run, the same numbers knownoption takes for its
  // statement.
  EXPECT_EQ(runs[0].mode, 1u);
  EXPECT_EQ(runs[1].mode, 2u);
  EXPECT_EQ(runs[0].line, 2);
  EXPECT_EQ(runs[1].line, 4);
  EXPECT_EQ(names(runs[0].parms), (std::vector<std::string>{"A"}));
  EXPECT_EQ(runs[1].method.methods[0], 0);  // options of one statement stay with it
}

// Each program must be refused, and its first problem must have the given position and contain the
// given text. Matching only a part of the text leaves the rest of the message free to change.
TEST(FrontPlan, BadStatementsNameLineAndColumn) {
  struct Case {
    const char* source;
    // Lines and columns both count from 1. In "fit y / data=d bogus" the option begins at column
    // 16; SOLVE is two letters longer than FIT, so the same place there is column 18.
    int line;
    int column;
    const char* text;  // a part of the problem's text
  };
  // The position depends on the kind of problem. A bad option value is reported at the option's
  // keyword, so maxiter=abc gives column 16, not the column of abc, and an option on a
  // continuation line gives that line. A repeated option is reported at its second use: column 20
  // for "ols ols". A stray item in a declaration is reported at the item itself, and something
  // missing from a whole statement at the statement's start. MAXITER= stops at 32767 because its
  // field is 16 bits wide.
  const Case cases[] = {
      {"y = a * x;\nfit y / data=d bogus;", 2, 16, "BOGUS is not an option (it is no keyword"},
      {"y = a * x;\nfit y / data=d newton;", 2, 16, "NEWTON is an option of SOLVE, not of FIT"},
      {"y = a * x;\nsolve y / data=d ols;", 2, 18, "OLS is an option of FIT, not of SOLVE"},
      {"y = a * x;\nfit y / data=d weight;", 2, 16, "WEIGHT is not an option of the FIT statement"},
      {"y = a * x;\nfit y / data=d maxiter=abc;", 2, 16, "MAXITER= needs a whole number"},
      {"y = a * x;\nfit y / data=d maxiter=1.5;", 2, 16, "MAXITER= needs a whole number"},
      {"y = a * x;\nfit y / data=d maxiter=40000;", 2, 16, "from 0 to 32767"},
      {"y = a * x;\nfit y / data=d ols ols;", 2, 20, "OLS is given twice"},
      {"y = a * x;\nfit y / data=d ols=2;", 2, 16, "OLS takes no value"},
      {"y = a * x;\nfit y / data=d vardef=xyz;", 2, 16, "VARDEF= needs N, DF, WGT or WDF"},
      {"y = a * x;\nfit y / data=d method=newton;", 2, 16, "must be one of GAUSS, MARQUARDT"},
      {"y = a * x;\nfit y / data=d kernel=(triangle, 1);", 2, 16, "the kernel must be PARZEN, BART or QS"},
      {"y = a * x;\nfit y / data=d kernel=(bart, -1);", 2, 16, "KERNEL= needs numbers not below 0"},
      {"y = a * x;\nfit y / data=d kernel=(qs, 1, x);", 2, 16, "KERNEL= needs numbers after the kernel"},
      {"y = a * x;\nfit y / data=d kernel=(qs, 1, 0.2, 3);", 2, 16, "KERNEL= needs PARZEN, BART or QS"},
      {"y = a * x;\nfit y / data=d converge=(0, 1);", 2, 16, "CONVERGE= needs positive numbers"},
      {"y = a * x;\nfit y / data=d threads=0;", 2, 16, "THREADS= needs a whole number from 1"},
      {"y = a * x;\nfit y / data=(a b);", 2, 9, "DATA= needs a data-set name"},
      {"y = a * x;\nfit y;", 2, 1, "FIT needs DATA="},
      {"y = a * x;\n\n  fit y / data=d\n        hccme=9;", 4, 9, "HCCME= is out of range"},
      {"y = a * x;\nfit y / data=d hccme=4;", 2, 16, "HCCME= is out of range"},
      {"y = a * x;\nfit y / data=d singular=2;", 2, 16, "SINGULAR= is out of range (0 to 1)"},
      {"y = a * x;\nsolve y / data=d converge=-1;", 2, 18, "CONVERGE= is out of range (0 to 1e+300)"},
      {"y = a * x;\nfit y / data=d hccme=1.5;", 2, 16, "HCCME= needs 0, 1, 2, 3 or NO"},
      {"y = a * x;\nfit y / data=d hccme=yes;", 2, 16, "HCCME= needs 0, 1, 2, 3 or NO"},
      {"eqgroup;\ny = a * x;\nfit y / data=d;", 1, 1, "EQGROUP needs a group name and its members"},
      {"eqgroup g;\ny = a * x;\nfit y / data=d;", 1, 1, "EQGROUP G has no members"},
      {"vargroup g = x 2;\ny = a * x;\nfit y / data=d;", 1, 16, "VARGROUP: only names may be members"},
      {"vargroup g x / all;\ny = a * x;\nfit y / data=d;", 1, 16, "VARGROUP statements take no options"},
      {"outvars x / all;\ny = a * x;\nfit y / data=d;", 1, 13, "OUTVARS statements take no options"},
      {"outvars x 3;\ny = a * x;\nfit y / data=d;", 1, 11, "OUTVARS: only names may follow the keyword"},
      {"range;\ny = a * x;\nfit y / data=d;", 1, 1, "RANGE needs a variable name"},
      {"range x = abc;\ny = a * x;\nfit y / data=d;", 1, 9, "RANGE: a number is expected after \"=\""},
      {"range x to;\ny = a * x;\nfit y / data=d;", 1, 9, "RANGE: a number is expected after TO"},
      {"range x to 5 6;\ny = a * x;\nfit y / data=d;", 1, 14, "\"= first\" or \"TO last\" is expected here"},
      {"range x = 5 to 1;\ny = a * x;\nfit y / data=d;", 1, 1, "the first value is above the last"},
      {"range x;\nrange x;\ny = a * x;\nfit y / data=d;", 2, 1, "RANGE is given twice"},
      {"range x / all;\ny = a * x;\nfit y / data=d;", 1, 11, "RANGE statements take no options"},
      {"instruments ();\ny = a * x;\nfit y / data=d;", 1, 13, "an equation's list begins with the equation's name"},
      {"instruments (y, 2);\ny = a * x;\nfit y / data=d;", 1, 17, "holds the equation and variable names only"},
      {"instruments (y, x) (y, z);\ny = a * x;\nfit y / data=d;", 1, 21, "has a list of its own already"},
      {"weight w / wide;\ny = a * x;\nfit y / data=d;", 1, 12, "WEIGHT statements take no options"},
      {"y = a * x;", 1, 1, "no FIT or SOLVE statement"},
      {"y = a +;\nfit y / data=d;", 1, 8, "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<RunPlan> runs;
    std::vector<Problem> problems;
    EXPECT_FALSE(ombfront::planscript(c.source, &runs, &problems));
    // The checks below index problems[0]. As an ASSERT in the test body, this ends the whole test,
    // so the cases after a failing one are not run.
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0].line, c.line);
    EXPECT_EQ(problems[0].column, c.column);
    EXPECT_NE(problems[0].text.find(c.text), std::string::npos) << problems[0].text;
  }
  // every problem of a program is reported, in source order
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  EXPECT_FALSE(ombfront::planscript("y = a * x;\nfit y / data=d bogus;\nfit y / data=d ols nada;\n", &runs, &problems));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].line, 2);
  EXPECT_EQ(problems[1].line, 3);
  EXPECT_EQ(problems[1].column, 20);
}

// Every option the front end accepts is a keyword of the language: a program
// that names it parses with the option's keyword token.
TEST(FrontPlan, EveryOptionIsAKeyword) {
  // Names for statement 1, FIT. The list is written out by hand, so the loops below check just the
  // names entered here; a new option has to be added to be covered.
  const char* fit[] = {"OLS", "2SLS", "N3SLS", "NOOLS", "ITGMM", "FIML", "VARDEF", "HCCME", "CONVERGE", "KERNEL",
                       "COVBEST", "HESSIAN", "METHOD", "MAXITER", "MAXSUBITER", "STARTITER", "OPTIMIZER", "DW",
                       "COLLIN", "NORMAL", "ITPRINT", "ITDETAILS", "ITALL", "GINV", "GENGMMV", "NOGENGMMV", "CHOW",
                       "PCHOW", "COVB", "CORRB", "COVS", "CORRS", "FSRSQ", "FITPLOT", "START", "TIME", "SINGULAR",
                       "NOPRINT", "PRINTALL", "MISSING", "MAXERRORS", "OUTALL", "THREADS", "CPUCOUNT", "NOTHREADS",
                       "BYPRIORITY", "GRIDPRIORITY", "PARTPRIORITY", "TRACE", "DATA", "OUT", "OUTEST", "ESTDATA",
                       "SDATA", "VDATA", "OUTS", "OUTV", "OUTSUSED", "OUTPARMS", "PARMSDATA", "TYPE", "NDRAW",
                       "NVDRAW", "NPREOBS"};
  // These must be options of SOLVE alone, since the loop below also requires FIT to refuse them. A
  // name both statements take, such as CONVERGE, would fail here.
  const char* solve[] = {"NEWTON", "SEIDEL", "JACOBI", "ONEPASS", "FORECAST", "SIMULATE", "STATIC",
                         "DYNAMIC", "NAHEAD", "RANDOM", "SEED", "QUASI", "SOLVEPRINT", "BLOCK"};
  // The algorithm of a constrained solve is also the optimization service's
  // algorithm on FIT.
  for (const char* name : {"INTERIORPOINT", "ACTIVESET"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ombfront::knownoption(1, name));
    EXPECT_TRUE(ombfront::knownoption(2, name));
  }
  for (const char* name : fit) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ombfront::knownoption(1, name));
  }
  for (const char* name : solve) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ombfront::knownoption(2, name));
    EXPECT_FALSE(ombfront::knownoption(1, name));
  }
  // A name that is no keyword is refused as such, whatever the statement.
  std::vector<RunPlan> runs;
  std::vector<Problem> problems;
  for (const char* name : fit) {
    problems.clear();
    // Every name gets "=1", whether it takes a value or not, so many of these programs are refused
    // for other reasons; OLS=1, for one, takes no value. The result of planscript is therefore not
    // checked.
    const std::string src = std::string("y = a * x;\nfit y / data=d ") + name + "=1;";
    ombfront::planscript(src, &runs, &problems);
    // Only the wording for an unknown name counts as a failure here. It is the phrase the BOGUS
    // case above expects, so a change to that message has to be made in both tests, or this loop
    // would no longer notice anything.
    for (const Problem& p : problems) EXPECT_EQ(p.text.find("no keyword"), std::string::npos) << name << ": " << p.text;
  }
}

}  // namespace
