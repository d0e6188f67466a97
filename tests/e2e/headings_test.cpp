// Column headings and row labels that every output format shows whole: the
// text tables head a column group's columns (the parameters of the
// collinearity diagnostics, the solved variables of SOLVEPRINT) with their
// names, as the CSV files do; the kinds of the TEST results are the whole
// words of the catalogue in text, JSON and CSV.
#include "e2e.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>


namespace {

// The words of the heading line of the text table titled `title`.
std::vector<std::string> textheading(const std::string& out, const std::string& title) {
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line))
    if (line == title) break;
  std::vector<std::string> words;
  if (!std::getline(s, line)) return words;
  std::stringstream w(line);
  std::string word;
  while (w >> word) words.push_back(word);
  return words;
}

bool has(const std::vector<std::string>& words, const std::string& word) {
  for (const std::string& w : words)
    if (w == word) return true;
  return false;
}

constexpr const char* kData = "x,y\n1,2.1\n2,2.9\n3,4.2\n4,4.8\n5,6.3\n6,6.8\n7,8.4\n";

TEST(Headings, ColumnGroupsShowTheirNamesInText) {
  struct Case {
    const char* name;
    const char* program;
    const char* title;        // of the text table
    const char* csvtable;     // the same table in the CSV output
    std::vector<std::string> names;
    const char* label;        // the group's label, which must not head a column
  };
  const Case cases[] = {
      {"collinearity of three parameters", "parms a b c;\ny = a + b * x + c * x * x;\nfit y / data=d collin;\n",
       "OLS Collinearity Diagnostics", "CollinDiagnostics OLS 0", {"A", "B", "C"}, "Parameter"},
      {"collinearity of one parameter", "parms a;\ny = a * x;\nfit y / data=d collin;\n",
       "OLS Collinearity Diagnostics", "CollinDiagnostics OLS 0", {"A"}, "Parameter"},
      {"two solved variables", "y1 = x + 1;\ny2 = 2 * y1 - x;\nsolve y1 y2 / solveprint data=d;\n",
       "Simulation Solution", "SolvePrintBlock 0 0", {"Y1", "Y2"}, "Solved"},
      {"one solved variable", "y1 = x + 1;\nsolve y1 / solveprint data=d;\n", "Simulation Solution",
       "SolvePrintBlock 0 0", {"Y1"}, "Solved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("d.csv", kData);
    ws.write("m.mdl", c.program);
    const e2e::Result text = ws.run("m.mdl");
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> words = textheading(text.out, c.title);
    ASSERT_FALSE(words.empty()) << text.out;
    for (const std::string& n : c.names) EXPECT_TRUE(has(words, n)) << n << " in\n" << text.out;
    EXPECT_FALSE(has(words, c.label)) << text.out;
    // The CSV file names the same columns.
    const e2e::Result csv = ws.run("m.mdl --output csv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    const e2e::Table t = e2e::table(csv.out, c.csvtable);
    for (const std::string& n : c.names) EXPECT_TRUE(has(t.header, n)) << n;
  }
}

TEST(Headings, TestKindsAreWholeWordsInEveryFormat) {
  e2e::Workspace ws;
  ws.write("d.csv", kData);
  ws.write("m.mdl", "parms a b;\ny = a + b * x;\ntest b = 1 / wald lr lm;\nfit y / data=d;\n");
  const std::vector<std::string> kinds = {"Wald", "Likelihood Ratio", "Lagrange Multiplier"};

  const e2e::Result csv = ws.run("m.mdl --output csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  const e2e::Table t = e2e::table(csv.out, "TestResults OLS 0");
  ASSERT_EQ(t.rows.size(), 3u) << csv.out;
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(t.rows[k][1], kinds[k]);

  const e2e::Result text = ws.run("m.mdl");
  ASSERT_EQ(text.status, 0) << text.err;
  for (const std::string& kind : kinds)
    EXPECT_NE(text.out.find("  " + kind + "  "), std::string::npos) << kind << " in\n" << text.out;

  const e2e::Result json = ws.run("m.mdl --output json");
  ASSERT_EQ(json.status, 0) << json.err;
  for (const std::string& kind : kinds)
    EXPECT_NE(json.out.find("\"" + kind + "\""), std::string::npos) << kind << " in\n" << json.out;
}

// The model description says which variables the run takes as exogenous
// and why: those the program reads and never assigns.  In a system written
// in general form the dependent variables are never assigned, so they are
// listed there until ENDOGENOUS declares them.
TEST(Headings, ExogenousVariablesAreThoseReadAndNotAssigned) {
  std::ostringstream data;
  data << "q,p,d,f,a\n";
  for (int t = 1; t <= 20; ++t)
    data << 100 + (t * 7) % 11 << "," << 90 + (t * 5) % 13 << "," << 80 + t << "," << 95 + (t * 3) % 7 << ","
         << (t * t) % 17 << "\n";  // a apart from d, so that the instruments identify the supply
  struct Case {
    const char* name;
    const char* declaration;
    std::string exogenous;
  };
  const Case cases[] = {{"without ENDOGENOUS", "", "Q P D F A"},
                        {"with ENDOGENOUS", "endogenous q p;\n", "D F A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Workspace ws;
    ws.write("k.csv", data.str());
    ws.write("m.mdl", std::string("parms a0 a1 a2 b0 b1 b2 b3;\n") + c.declaration +
                          "eq.demand = q - (a0 + a1 * p + a2 * d);\n"
                          "eq.supply = q - (b0 + b1 * p + b2 * f + b3 * a);\n"
                          "instruments d f a;\n"
                          "fit demand supply / data=k 2sls;\n");
    const e2e::Result r = ws.run("m.mdl");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string section = "Exogenous (Read, Not Assigned)";
    std::string listed = "(no row)";
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(section, 0) == 0) listed = line.substr(line.find_first_not_of(' ', section.size()));
    EXPECT_EQ(listed, c.exogenous) << r.out;
  }
}

}  // namespace
