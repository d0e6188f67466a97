// The table sibling's renderers on a small table built through the library:
// the layout rules of each format, shown by whole outputs.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outfixture.h"

namespace {

using ombhost::TableFormat;
using outtest::OutModel;

// Two tables: a group-1 table created first, a run-level table second (it
// renders first), with a title and a text cell that needs quoting.
void buildtables(OutModel& m) {
  // The cell variables are bound to the columns by address, and outtablerow reads whatever they
  // hold at that moment. They must therefore stay in scope, and be refilled, for every row
  // written.
  char eq[8];
  char16_t test[5];
  double stat = 0;
  int32_t df = 0;
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"HeteroTest", nullptr, "OLS", 1, nullptr);
  omb::outaddcolumn(&m.model, t, 0, "Equation", omb::kOutText8, eq, 8);
  // The width is in bytes, not characters: five char16_t units make 10.
  omb::outaddcolumn(&m.model, t, 0, "Test", omb::kOutText16, test, 10);
  omb::outaddcolumn(&m.model, t, 0, "Statistic", omb::kOutDouble, &stat, 8);
  omb::outaddcolumn(&m.model, t, 0, "DF", omb::kOutInt32, &df, 4);
  struct Row {
    const char* eq;
    const char16_t* test;
    double stat;
    int32_t df;
  };
  // Each row after the first carries a different missing code in Statistic, so one table shows how
  // each format writes ".", ".B", "._" and ".I". The comma in "y2,b" makes the CSV writer quote
  // that cell.
  const Row rows[] = {
      {"y1", u"White", 12.345678912, 3},
      {"y2,b", u"BP", outtest::missingcode(outtest::kStandard), 2},
      {"y3", u"White", outtest::missingcode(outtest::letter('B')), 1},
      {"y4", u"BP", outtest::missingcode(outtest::kUnderscore), 0},
      {"y5", u"White", outtest::missingcode(outtest::letter('I')), -1},
  };
  for (const Row& r : rows) {
    // Text cells have a fixed width and no terminator, so the buffer is blanked before each copy.
    // Without this, "y3" would keep the ",b" of the row before. The padding does not reach the
    // output: "y1" comes out as two characters.
    std::memset(eq, ' ', sizeof eq);
    std::memcpy(eq, r.eq, std::strlen(r.eq));
    for (char16_t& ch : test) ch = u' ';
    std::u16string_view tv(r.test);
    // Nothing here checks the length. "White" fills all five units of the cell, so a longer test
    // name in the rows needs a larger buffer and a larger column width.
    std::copy(tv.begin(), tv.end(), test);
    stat = r.stat;
    df = r.df;
    omb::outtablerow(t);
  }
  // The stop word is set only around the creation of this table and is back to 0 before its row is
  // written. The table still renders as incomplete and the first one does not, so the mark is
  // taken when a table is created.
  m.run.stopword = 1;
  double factor = 0.5;
  omb::ZvTable* u = omb::outcreatetable(&m.model, u"Multithreading", u"Multithreading Configuration", "", -1, nullptr);
  m.run.stopword = 0;
  omb::outaddcolumn(&m.model, u, 0, "Factor", omb::kOutDouble, &factor, 8);
  omb::outtablerow(u);
}

// Compares the whole output of each format for the same two tables. A table without a stage keeps
// two blanks in its CSV and HTML path ("Multithreading  -1") but one in its JSON path. Text and
// HTML show 12.345678912 to eight significant digits as 12.345679, while CSV and JSON keep all its
// digits.
TEST(RenderTest, GoldenOutputsOfEachFormat) {
  struct Case {
    TableFormat format;
    const char* name;
    std::string expect;
  };
  const Case cases[] = {
      {TableFormat::kText, "text: titles for readers, columns aligned, numbers right, text left, missing codes",
       "Multithreading Configuration\n"
       "(incomplete: made after a fit that did not converge, or after the run was stopped)\n"
       "Factor\n"
       "------\n"
       "   0.5\n"
       "\n"
       "OLS Hetero Test\n"
       "Equation  Test   Statistic  DF\n"
       "--------  -----  ---------  --\n"
       "y1        White  12.345679   3\n"
       "y2,b      BP             .   2\n"
       "y3        White         .B   1\n"
       "y4        BP            ._   0\n"
       "y5        White         .I  -1\n"},
      {TableFormat::kCsv, "CSV listing: each table under its path, names, full-precision numbers, quoted commas",
       "Multithreading  -1\n"
       "Factor\n"
       "0.5\n"
       "\n"
       "HeteroTest OLS 1\n"
       "Equation,Test,Statistic,DF\n"
       "y1,White,12.345678912,3\n"
       "\"y2,b\",BP,.,2\n"
       "y3,White,.B,1\n"
       "y4,BP,._,0\n"
       "y5,White,.I,-1\n"},
      {TableFormat::kJson, "JSON: the run's tables with their names and titles, missing values null",
       "{\"run\":0,\"statement\":\"\",\"line\":0,\"by\":[],\"tables\":[\n"
       "{\"name\":\"Multithreading\",\"stage\":null,\"group\":-1,\"path\":\"Multithreading -1\","
       "\"title\":\"Multithreading Configuration\",\"by\":null,\"incomplete\":true,"
       "\"columns\":[{\"name\":\"Factor\",\"label\":\"\",\"type\":\"double\"}],\"rows\":[{\"Factor\":0.5}]},\n"
       "{\"name\":\"HeteroTest\",\"stage\":\"OLS\",\"group\":1,\"path\":\"HeteroTest OLS 1\","
       "\"title\":\"OLS Hetero Test\",\"by\":null,\"incomplete\":false,\"columns\":["
       "{\"name\":\"Equation\",\"label\":\"\",\"type\":\"text\"},{\"name\":\"Test\",\"label\":\"\",\"type\":\"text\"},"
       "{\"name\":\"Statistic\",\"label\":\"\",\"type\":\"double\"},"
       "{\"name\":\"DF\",\"label\":\"\",\"type\":\"integer\"}],"
       "\"rows\":[{\"Equation\":\"y1\",\"Test\":\"White\",\"Statistic\":12.345678912,\"DF\":3},"
       "{\"Equation\":\"y2,b\",\"Test\":\"BP\",\"Statistic\":null,\"DF\":2},"
       "{\"Equation\":\"y3\",\"Test\":\"White\",\"Statistic\":null,\"DF\":1},"
       "{\"Equation\":\"y4\",\"Test\":\"BP\",\"Statistic\":null,\"DF\":0},"
       "{\"Equation\":\"y5\",\"Test\":\"White\",\"Statistic\":null,\"DF\":-1}]}\n"
       "]}\n"},
      {TableFormat::kHtml, "HTML: caption, header row, numeric cells marked",
       "<table data-path=\"Multithreading  -1\">\n"
       "<caption>Multithreading Configuration (incomplete)</caption>\n"
       "<thead><tr><th>Factor</th></tr></thead>\n"
       "<tbody>\n"
       "<tr><td class=\"num\">0.5</td></tr>\n"
       "</tbody>\n"
       "</table>\n"
       "<table data-path=\"HeteroTest OLS 1\">\n"
       "<caption>OLS Hetero Test</caption>\n"
       "<thead><tr><th>Equation</th><th>Test</th><th>Statistic</th><th>DF</th></tr></thead>\n"
       "<tbody>\n"
       "<tr><td>y1</td><td>White</td><td class=\"num\">12.345679</td><td class=\"num\">3</td></tr>\n"
       "<tr><td>y2,b</td><td>BP</td><td class=\"num\">.</td><td class=\"num\">2</td></tr>\n"
       "<tr><td>y3</td><td>White</td><td class=\"num\">.B</td><td class=\"num\">1</td></tr>\n"
       "<tr><td>y4</td><td>BP</td><td class=\"num\">._</td><td class=\"num\">0</td></tr>\n"
       "<tr><td>y5</td><td>White</td><td class=\"num\">.I</td><td class=\"num\">-1</td></tr>\n"
       "</tbody>\n"
       "</table>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each format gets its own model, because close returns the rendered text and also ends the
    // channel, leaving tablechan null.
    OutModel m;
    buildtables(m);
    EXPECT_EQ(m.close(c.format), c.expect);
    EXPECT_EQ(m.model.tablechan, nullptr);
  }
}

// Two columns labelled by one message (a status code and its reason): the
// later one is headed by its own name, in every format that shows labels.
TEST(RenderTest, ALabelShownTwiceGivesWayToTheColumnName) {
  OutModel m(true, false);
  constexpr uint32_t kStatusLabel = 0x863fcc26;
  // The label's wording is read from the message catalogue, so the checks below hold for any text
  // it gives, as long as it is not empty.
  const std::string label = outtest::catalogue(kStatusLabel);
  ASSERT_FALSE(label.empty());
  int32_t status = 0;
  // Twelve units of two bytes match the column width of 24. "Converged." takes ten of them, and
  // the other two must be blanks.
  char16_t reason[12];
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"ConvergenceStatus", nullptr, "OLS", 0, nullptr);
  omb::outaddcolumn(&m.model, t, kStatusLabel, "Status", omb::kOutInt32, &status, 4);
  omb::outaddcolumn(&m.model, t, kStatusLabel, "Reason", omb::kOutText16, reason, 24);
  for (char16_t& ch : reason) ch = u' ';
  std::u16string_view text(u"Converged.");
  std::copy(text.begin(), text.end(), reason);
  omb::outtablerow(t);
  const std::string out = m.render(TableFormat::kText);
  size_t head = out.find("\n" + label);  // the heading line, not the table's path
  ASSERT_NE(head, std::string::npos) << out;
  // Steps over the newline that was part of the search, so that the heading line begins exactly at
  // the label.
  ++head;
  const std::string line = out.substr(head, out.find('\n', head) - head);
  EXPECT_NE(line.find("Reason"), std::string::npos) << out;
  // The line begins with the label, so a search from label.size() on can only find a second copy.
  EXPECT_EQ(line.find(label, label.size()), std::string::npos) << out;  // shown once
  // Unlike close, render leaves the channel open, so the same table can be rendered again in
  // another format.
  const std::string html = m.render(TableFormat::kHtml);
  EXPECT_NE(html.find("<th>Reason</th>"), std::string::npos) << html;
}

// With a group-heading function, each group's tables come under its heading
// in text and HTML; run-level tables and CSV get none.
TEST(RenderTest, GroupHeadingsPrecedeEachGroupsTables) {
  OutModel m(true, false);
  double v = 1;
  // The groups are created in falling order, so the order 2, 0, -1 in the output would mean that
  // the renderer had not sorted them.
  for (int64_t g : {2, 0, -1}) {
    // named by group, so that each shows its own title
    const char16_t* name = g == 2 ? u"PartTwo" : g == 0 ? u"PartZero" : u"PartRun";
    omb::ZvTable* t = omb::outcreatetable(&m.model, name, nullptr, "OLS", g, nullptr);
    omb::outaddcolumn(&m.model, t, 0, "V", omb::kOutDouble, &v, 8);
    omb::outtablerow(t);
  }
  // The function would give "region=R-1" for the run-level table, so the absence of that text
  // below shows that such tables get no heading. The setting belongs to the library and not to the
  // model, so it outlives m unless it is cleared.
  ombhost::tablessetgroupheadings([](int64_t g) { return g == 1 ? std::string() : "region=R" + std::to_string(g); });
  const std::string text = m.render(TableFormat::kText);
  const std::string html = m.render(TableFormat::kHtml);
  const std::string csv = m.render(TableFormat::kCsv);
  // The function is removed before any assertion can leave the test early. Otherwise it would put
  // headings into the output of later tests.
  ombhost::tablessetgroupheadings(nullptr);
  const size_t runlevel = text.find("OLS Part Run\n");
  // The newlines on both sides require the heading to stand on a line of its own.
  const size_t h0 = text.find("\nregion=R0\n");
  const size_t t0 = text.find("OLS Part Zero\n");
  const size_t h2 = text.find("\nregion=R2\n");
  const size_t t2 = text.find("OLS Part Two\n");
  ASSERT_NE(h0, std::string::npos) << text;
  ASSERT_NE(h2, std::string::npos) << text;
  // A title that is not found gives npos, the largest size_t, so a lost run-level table fails this
  // comparison too.
  EXPECT_LT(runlevel, h0) << text;
  EXPECT_LT(h0, t0) << text;
  EXPECT_LT(t0, h2) << text;
  EXPECT_LT(h2, t2) << text;
  EXPECT_EQ(text.find("region=R-1"), std::string::npos) << text;
  EXPECT_NE(html.find("<h3>region=R2</h3>"), std::string::npos) << html;
  EXPECT_EQ(csv.find("region"), std::string::npos) << csv;
  EXPECT_EQ(m.render(TableFormat::kText).find("region"), std::string::npos);  // cleared
}

// The digits argument counts significant digits, not decimals: 1/3 with 4 gives 0.3333. A number
// with more digits before the point than that turns to an exponent, so 123456789 with 8 gives
// 1.2345679e+08, while -0.0001234 stays in plain form.
TEST(RenderTest, MissingCodesAndSignificantDigits) {
  struct Case {
    double value;
    int digits;
    const char* shown;
  };
  const Case cases[] = {
      {outtest::missingcode(outtest::kStandard), 8, "."},
      {outtest::missingcode(outtest::kUnderscore), 8, "._"},
      {outtest::missingcode(outtest::letter('A')), 8, ".A"},
      {outtest::missingcode(outtest::letter('Z')), 8, ".Z"},
      {1.0 / 3.0, 8, "0.33333333"},
      {1.0 / 3.0, 4, "0.3333"},
      {123456789.0, 8, "1.2345679e+08"},
      {-0.0001234, 8, "-0.0001234"},
      {0.0, 8, "0"},
      {-0.0, 8, "0"},  // a zero correlation computed as -0 shows as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(ombhost::tablesformatdouble(c.value, c.digits), c.shown);
  }
}

// Blocks are looked up by path in the channel and hung under a parent table. They then render
// after the parent in the order they were attached, not the order they were created.
TEST(RenderTest, FindAndAttachGatherBlocksUnderTheirParent) {
  OutModel m;
  int32_t obs = 0;
  auto* ch = static_cast<omb::ZvTableChannel*>(m.model.tablechan);
  omb::ZvTable* parent = omb::outcreatetable(&m.model, u"SimulationSolution", nullptr, "", 0, "Solution");
  // The parent binds the same variable as the blocks but never gets a row of its own, so it
  // renders as its path and header alone.
  omb::outaddcolumn(&m.model, parent, 0, "Obs", omb::kOutInt32, &obs, 4);
  for (int job = 1; job <= 2; ++job) {
    char16_t path[32];
    int64_t chars = 0;
    // The job number takes the place of the stage name, which makes the paths "SolvePrintBlock 1
    // 0" and "SolvePrintBlock 2 0" that the search below uses.
    omb::ZvTable* block = omb::outcreatetable(&m.model, u"SolvePrintBlock", nullptr, job == 1 ? "1" : "2", 0, nullptr);
    omb::outaddcolumn(&m.model, block, 0, "Obs", omb::kOutInt32, &obs, 4);
    obs = 100 * job;
    omb::outtablerow(block);
    (void)path;
    (void)chars;
  }
  // The channel's and the table's operations are reached through numbered method slots. Each is
  // checked for null before it is called.
  const auto find = omb::outmethod<omb::ZvChannelFindFn>(ch, omb::kChannelFind);
  const auto attach = omb::outmethod<omb::ZvTableAttachFn>(parent, omb::kTableAttach);
  ASSERT_NE(find, nullptr);
  ASSERT_NE(attach, nullptr);
  // Job 2 is attached before job 1, the reverse of creation, so the expected output lists 200
  // before 100.
  for (const char16_t* path : {u"SolvePrintBlock 2 0", u"SolvePrintBlock 1 0"}) {
    // The path length is given in characters and leaves out the terminator.
    omb::ZvTable* found = find(ch, path, static_cast<int64_t>(std::u16string_view(path).size()), 0);
    ASSERT_NE(found, nullptr);
    attach(parent, found);
  }
  // The 19 is the length of "SolvePrintBlock 3 0": 15 for the name, then a blank, the 3, a blank
  // and the 0. A path that no table has gives null.
  EXPECT_EQ(find(ch, u"SolvePrintBlock 3 0", 19, 0), nullptr);
  EXPECT_EQ(m.render(TableFormat::kCsv),
            "SimulationSolution  0\nObs\n\nSolvePrintBlock 2 0\nObs\n200\n\nSolvePrintBlock 1 0\nObs\n100\n");
}

// Tables sort by group first, and within a group by creation.
TEST(RenderTest, TablesOrderByGroupThenCreationWhateverTheThreadTiming) {
  OutModel m;
  int32_t v = 0;
  // By creation index, group -1 holds 1 and 5, group 0 holds 2, group 1 holds 4 and group 2 holds
  // 0 and 3. The K column carries that index, so the output must read 1, 5, 2, 4, 0, 3.
  const int32_t groups[] = {2, -1, 0, 2, 1, -1};
  for (int k = 0; k < 6; ++k) {
    omb::ZvTable* t = omb::outcreatetable(&m.model, k % 2 == 0 ? u"A" : u"B", nullptr, "", groups[k], nullptr);
    omb::outaddcolumn(&m.model, t, 0, "K", omb::kOutInt32, &v, 4);
    // The value is set after the column is bound and before the row is written, which is enough
    // because the row reads the bound variable.
    v = k;
    omb::outtablerow(t);
  }
  EXPECT_EQ(m.render(TableFormat::kCsv),
            "B  -1\nK\n1\n\nB  -1\nK\n5\n\nA  0\nK\n2\n\nA  1\nK\n4\n\nA  2\nK\n0\n\nB  2\nK\n3\n");
}

// A stage's results keep together whatever made them when: the front end
// adds the summaries (made as items) after every stage's tables, and each
// finds its place among its own stage's tables, in the order the estimation
// results are written; stages in the order they ran, groups in order.
TEST(RenderTest, EachStagesResultsComeTogether) {
  OutModel m;
  int32_t v = 0;
  // One table to create. An empty stage marks a table that belongs to no stage.
  struct Made {
    const char16_t* name;
    const char* stage;
    int32_t group;
  };
  // as a run of two stages and two groups makes them, the items last
  const Made made[] = {
      {u"ModVars", "", -1},           {u"ConvergenceStatus", "OLS", 0}, {u"ResidSummary", "OLS", 0},
      {u"ParameterEstimates", "OLS", 0}, {u"TermEstimates0", "OLS", 0}, {u"TestResults", "OLS", 0},
      {u"ConvergenceStatus", "SUR", 0}, {u"ResidSummary", "SUR", 0},   {u"ParameterEstimates", "SUR", 0},
      {u"ConvergenceStatus", "OLS", 1}, {u"ParameterEstimates", "OLS", 1}, {u"ConvCrit", "OLS", 0},
      {u"ConvCrit", "SUR", 0},        {u"CovB", "OLS", 0},             {u"EstSummaryStats", "OLS", 0},
      {u"EstSummaryStats", "SUR", 0}, {u"MinSummary", "OLS", 0},       {u"MinSummary", "SUR", 0},
      {u"MinSummary", "OLS", 1},      {u"Hessian", "OLS", 1},          {u"RangeInfo", "", 0},
  };
  // No rows are written: a table with columns only still renders its path and header, and the
  // order of the paths is all that is compared.
  for (const Made& t : made) {
    omb::ZvTable* table = omb::outcreatetable(&m.model, t.name, nullptr, t.stage, t.group, nullptr);
    omb::outaddcolumn(&m.model, table, 0, "K", omb::kOutInt32, &v, 4);
  }
  // each table's path line: the first line and every line after a blank one
  std::vector<std::string> lines, got;
  std::istringstream csv(m.render(TableFormat::kCsv));
  for (std::string line; std::getline(csv, line);) lines.push_back(line);
  // The first line has no predecessor, so k == 0 is tested before lines[k - 1] is read. With no
  // data rows there is no blank line except the ones between tables.
  for (size_t k = 0; k < lines.size(); ++k)
    if (k == 0 || lines[k - 1].empty()) got.push_back(lines[k]);
  // Tables without a stage come first, even RangeInfo, which is created last. Then the group
  // outranks the stage, so SUR of group 0 stands before OLS of group 1. Within a stage the table's
  // name decides: CovB, created after the TermEstimates0 table, moves up to follow
  // ParameterEstimates.
  const std::vector<std::string> want = {
      "ModVars  -1",            "RangeInfo  0",           "ConvergenceStatus OLS 0", "MinSummary OLS 0",
      "ConvCrit OLS 0",         "ResidSummary OLS 0",     "ParameterEstimates OLS 0", "CovB OLS 0",
      "TermEstimates0 OLS 0",   "EstSummaryStats OLS 0",  "TestResults OLS 0",       "ConvergenceStatus SUR 0",
      "MinSummary SUR 0",       "ConvCrit SUR 0",         "ResidSummary SUR 0",      "ParameterEstimates SUR 0",
      "EstSummaryStats SUR 0",  "ConvergenceStatus OLS 1", "Hessian OLS 1",          "MinSummary OLS 1",
      "ParameterEstimates OLS 1"};
  EXPECT_EQ(got, want);
}

// A title is made from the path's name, stage and group, or from the given title when there is
// one. The stage goes in front and may itself hold a blank ("Random Effects"), and the group is
// dropped.
TEST(RenderTest, TitlesForReaders) {
  struct Case {
    const char* path;
    const char* title;
    const char* shown;
  };
  // Some names do not simply split at their capitals. The 1 in TermEstimates1 counts from zero, so
  // it is shown as statement 2. The stage of a SolvePrintBlock is a block number and follows the
  // title instead of leading it. CollinDiagnostics has its own wording.
  const Case cases[] = {
      {"ParameterEstimates 3SLS 0", "", "3SLS Parameter Estimates"},
      {"ConvergenceStatus Random Effects 2", "", "Random Effects Convergence Status"},
      {"TermEstimates1 OLS 0", "", "OLS ESTIMATE Statement 2"},
      {"ConvCrit ITSUR 0", "Convergence Criteria", "ITSUR Convergence Criteria"},
      {"ModVars  -1", "Model Variables", "Model Variables"},
      {"SolvePrintBlock 2 0", "", "Solve Print Block 2"},
      {"CollinDiagnostics OLS 0", "", "OLS Collinearity Diagnostics"},
      {"Multithreading  -1", "Multithreading Configuration", "Multithreading Configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ombhost::tablestitle(c.path, c.title), c.shown);
  }
}

// The formatter is checked by itself first, and then through a column whose name makes the
// renderers use it.
TEST(RenderTest, PValuesInTextHaveFourDecimals) {
  struct Case {
    double value;
    const char* shown;
  };
  // The limit applies to the value before rounding: 9.99e-05 would round to 0.0001 but shows as
  // <.0001, while 1e-4 itself shows as 0.0001. Trailing zeros stay, as in 1.0000, and missing
  // codes pass through unchanged.
  const Case cases[] = {
      {2.3818548e-09, "<.0001"}, {0.0, "<.0001"},      {9.99e-05, "<.0001"}, {1e-4, "0.0001"},
      {0.31326448, "0.3133"},    {0.049473523, "0.0495"}, {1.0, "1.0000"},
      {outtest::missingcode(outtest::kStandard), "."}, {outtest::missingcode(outtest::letter('B')), ".B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(ombhost::tablesformatpvalue(c.value), c.shown);
  }
  // a Prob column in text and HTML; JSON and CSV keep every digit
  OutModel m;
  double p = 0.0123456789;
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"ParameterEstimates", nullptr, "OLS", 0, nullptr);
  omb::outaddcolumn(&m.model, t, 0, "Probt", omb::kOutDouble, &p, 8);
  omb::outtablerow(t);
  // The cell 0.0123 is wider than its five-letter heading, so it has no padding and fills its line
  // between the two newlines.
  EXPECT_NE(m.render(TableFormat::kText).find("\n0.0123\n"), std::string::npos) << m.render(TableFormat::kText);
  EXPECT_NE(m.render(TableFormat::kHtml).find(">0.0123<"), std::string::npos);
  EXPECT_NE(m.render(TableFormat::kCsv).find("\n0.0123456789\n"), std::string::npos);
  EXPECT_NE(m.render(TableFormat::kJson).find("[{\"Probt\":0.0123456789}]"), std::string::npos);
}

// A table wider than 100 characters prints in panels of whole columns, each
// within 100 characters, its first (text) column leading every panel so that
// each row keeps its name; every other column shows once, in order, with
// all its cells; a narrow table stays one panel.
TEST(RenderTest, WideTextTablesWrapIntoPanels) {
  struct Case {
    const char* name;
    int columns;     // numeric columns after the name column
    size_t panels;   // 16 characters a column with its gap: 8 + 16 k
  };
  // With the name column's 8 characters, five numeric columns reach 88 and a sixth would reach
  // 104, over the limit of 100. A panel therefore holds five, and 14 columns need three panels.
  const Case cases[] = {{"fits in 100: 8 + 5 x 16 = 88", 5, 1},
                        {"one more column: 104", 6, 2},
                        {"five columns a panel: 5 + 5 + 4", 14, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutModel m;
    char eq[8];
    // The vector gets its full size before any column is bound, since the columns keep the
    // addresses of its elements. Growing it later could move them.
    std::vector<double> values(static_cast<size_t>(c.columns));
    omb::ZvTable* t = omb::outcreatetable(&m.model, u"WideTable", nullptr, "OLS", 0, nullptr);
    omb::outaddcolumn(&m.model, t, 0, "Equation", omb::kOutText8, eq, 8);
    for (int k = 0; k < c.columns; ++k) {
      // The name is always 14 characters long, which with a gap of two gives the 16 counted above.
      // The zero in front keeps the column number in two digits at position 6, where the checks
      // read it back.
      const std::string name = "Column" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "xxxxxx";
      omb::outaddcolumn(&m.model, t, 0, name.c_str(), omb::kOutDouble, &values[static_cast<size_t>(k)], 8);
    }
    for (const char* row : {"CONSUMP", "INVEST"}) {
      std::memset(eq, ' ', sizeof eq);
      std::memcpy(eq, row, std::strlen(row));
      // Each value tells its row and its column: 1003 is column 3 of CONSUMP and 2003 is column 3
      // of INVEST. A cell printed in the wrong panel or under the wrong heading is noticed.
      for (int k = 0; k < c.columns; ++k) values[static_cast<size_t>(k)] = (row[0] == 'C' ? 1000 : 2000) + k;
      omb::outtablerow(t);
    }
    const std::string text = m.render(TableFormat::kText);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t panels = 0;
    std::vector<std::string> seen;
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_LE(lines[k].size(), 100u) << lines[k];
      // A panel is recognised by its heading line, which starts with the leading column's name.
      // The title line starts with the stage instead.
      if (lines[k].rfind("Equation", 0) != 0) continue;
      ++panels;
      // heading, rule, two rows named by the leading column
      ASSERT_LT(k + 3, lines.size()) << text;
      EXPECT_EQ(lines[k + 2].rfind("CONSUMP ", 0), 0u) << text;
      EXPECT_EQ(lines[k + 3].rfind("INVEST ", 0), 0u) << text;
      std::istringstream heads(lines[k]), first(lines[k + 2]), second(lines[k + 3]);
      std::string head, a, b;
      // The first word of each of the three lines is the leading column, read off here so that the
      // loop sees only numeric columns.
      heads >> head;
      first >> a;
      second >> b;
      // Takes one cell from each row for every heading. A row with too few cells stops the test,
      // and one whose cells have shifted fails the comparison.
      while (heads >> head) {
        ASSERT_TRUE(first >> a) << text;
        ASSERT_TRUE(second >> b) << text;
        const int index = std::stoi(head.substr(6, 2));
        EXPECT_EQ(a, std::to_string(1000 + index)) << head;
        EXPECT_EQ(b, std::to_string(2000 + index)) << head;
        seen.push_back(head);
      }
    }
    EXPECT_EQ(panels, c.panels) << text;
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.columns)) << text;
    // Together with the count just checked, finding number k at place k proves that no column is
    // lost, repeated or out of order across the panels.
    for (int k = 0; k < c.columns; ++k) EXPECT_EQ(std::stoi(seen[static_cast<size_t>(k)].substr(6, 2)), k);
  }
}

// A table whose last column holds a text too long for the page (a list of
// names) keeps its columns and breaks that text between words onto lines of
// their own under its column, within 100 characters; the words keep their
// order, and the next row starts on a line of its own.
TEST(RenderTest, LongTextCellsWrapUnderTheirColumn) {
  OutModel m;
  char section[16];
  // Must hold the longer text: 60 names of four characters with 59 blanks between them make 299,
  // which also cannot fit on a line of 100.
  char contents[400];
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"NameLists", nullptr, "", -1, nullptr);
  omb::outaddcolumn(&m.model, t, 0, "Section", omb::kOutText8, section, sizeof section);
  omb::outaddcolumn(&m.model, t, 0, "Contents", omb::kOutText8, contents, sizeof contents);
  std::string names;
  // Gives P101 to P160. All differ, so a lost, repeated or moved name changes the joined text
  // checked at the end.
  for (int k = 1; k <= 60; ++k) names += (k > 1 ? " P" : "P") + std::to_string(100 + k);
  const std::pair<std::string, std::string> rows[] = {{"Parameters", names}, {"Equations", "Y1 Y2"}};
  for (const auto& [head, text] : rows) {
    std::memset(section, ' ', sizeof section);
    std::memcpy(section, head.data(), head.size());
    std::memset(contents, ' ', sizeof contents);
    std::memcpy(contents, text.data(), text.size());
    omb::outtablerow(t);
  }
  const std::string out = m.render(TableFormat::kText);
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Six is the least a broken list needs: title, heading, rule, two lines of names and the row
  // after them.
  ASSERT_GE(lines.size(), 6u) << out;
  // Text columns are left-aligned, so the place of the heading is also where each line of the cell
  // must begin.
  const size_t column = lines[1].find("Contents");
  ASSERT_NE(column, std::string::npos) << out;
  std::string joined;
  size_t k = 3;
  ASSERT_EQ(lines[k].rfind("Parameters", 0), 0u) << out;
  for (; k < lines.size() && lines[k].rfind("Equations", 0) != 0; ++k) {
    EXPECT_LE(lines[k].size(), 100u) << lines[k];
    if (k > 3) {
      // A continuation line leaves the Section column empty: nothing but blanks stands before the
      // text.
      EXPECT_EQ(lines[k].find_first_not_of(' '), column) << lines[k];
    }
    // The pieces are joined again with one blank each. That restores the original only if the
    // breaks fall between words and no line ends in a blank.
    joined += (joined.empty() ? "" : " ") + lines[k].substr(column);
  }
  // The first row alone would stop the loop at 4, so a larger k means at least two lines of names.
  EXPECT_GT(k, 4u) << "the list was not broken:\n" << out;
  EXPECT_EQ(joined, names) << out;
  ASSERT_LT(k, lines.size()) << out;
  EXPECT_EQ(lines[k].substr(column), "Y1 Y2");
}

// Each JSON row is an object keyed by column name; a name that an earlier
// column of the table has already taken gets a suffix, so that no key of a
// row is lost.
TEST(RenderTest, JsonRowKeysAreTheColumnNamesMadeUnique) {
  // The second X is written as X_2. With equal keys, a JSON reader would usually keep just one of
  // the two values.
  OutModel m;
  double a = 1.5, b = 2.5, c = 3.5;
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"Twice", nullptr, "OLS", 0, nullptr);
  omb::outaddcolumn(&m.model, t, 0, "X", omb::kOutDouble, &a, 8);
  omb::outaddcolumn(&m.model, t, 0, "X", omb::kOutDouble, &b, 8);
  omb::outaddcolumn(&m.model, t, 0, "Y", omb::kOutDouble, &c, 8);
  omb::outtablerow(t);
  const std::string json = m.render(TableFormat::kJson);
  EXPECT_NE(json.find("\"rows\":[{\"X\":1.5,\"X_2\":2.5,\"Y\":3.5}]"), std::string::npos) << json;
}

// A column of mixed cells (the host's labelled values): numbers as numbers
// (their own digits in text), texts as texts, a missing value null or empty.
TEST(RenderTest, MixedCellsKeepTheirTypes) {
  OutModel m;
  auto* ch = static_cast<omb::ZvTableChannel*>(m.model.tablechan);
  // The descriptor holds a pointer to the path, with its length in characters, so the string is
  // kept in a variable that lives through the create call.
  omb::OutTableDesc desc{};
  const std::u16string path = u"EstSummaryStats OLS 0";
  desc.path = path.c_str();
  desc.pathlen = path.size();
  desc.kind = 1;
  omb::ZvTable* t = omb::outmethod<omb::ZvChannelCreateFn>(ch, omb::kChannelCreate)(ch, &desc, 0);
  // The binding stays zeroed. Values do not come from a bound variable here but are copied into
  // the column before each row.
  omb::OutColumnBind bind{};
  omb::OutColumnDesc col{};
  col.name = "Value";
  col.type = ombhost::kTableMixed;
  col.width = sizeof(ombhost::TableMixedValue);
  col.bind = &bind;
  omb::ZvTableColumn* column = omb::outmethod<omb::ZvTableAddFn>(t, omb::kTableAddColumn)(t, &col, 0);
  const auto copy = omb::outmethod<omb::ZvTableCopyFn>(column, omb::kColumnCopyValue);
  const auto emit = omb::outmethod<omb::ZvTableEmitFn>(t, omb::kTableEmitRow);
  // The type of each cell says which of its fields counts: integer, number or text. The digits
  // field matters for a number shown in text.
  ombhost::TableMixedValue cells[4];
  cells[0].type = omb::kOutInt32;
  cells[0].integer = 21;
  cells[1].type = omb::kOutDouble;
  cells[1].digits = 6;
  cells[1].number = 2.152709634417;
  cells[2].type = omb::kOutText8;
  cells[2].text = "Gauss";
  cells[3].type = omb::kOutDouble;
  cells[3].number = outtest::missingcode(outtest::kStandard);
  for (const auto& cell : cells) {
    // The order matters: the copy places the value in the column, and the emit then closes the row
    // with it.
    copy(column, column->word, &cell);
    emit(t);
  }
  // Alignment goes by the cell and not by the column: numbers and the missing code stand right in
  // a width of seven, while Gauss stands left. With digits set to 6, 2.152709634417 becomes
  // 2.15271. CSV and JSON below keep the full number.
  EXPECT_EQ(m.render(TableFormat::kText), "OLS Observations and Objective\nValue\n-------\n     21\n2.15271\nGauss\n      .\n");
  EXPECT_EQ(m.render(TableFormat::kCsv), "EstSummaryStats OLS 0\nValue\n21\n2.152709634417\nGauss\n.\n");
  EXPECT_NE(m.render(TableFormat::kJson).find("\"rows\":[{\"Value\":21},{\"Value\":2.152709634417},{\"Value\":\"Gauss\"},{\"Value\":null}]"), std::string::npos)
      << m.render(TableFormat::kJson);
}

// With a run described, JSON gives the run and each group's BY values (a
// numeric BY variable's as numbers); CSV writes one file per table, the BY
// values in leading columns, and hands the sink the index rows; a document
// holds every run.
TEST(RenderTest, RunsAndByValuesInJsonAndCsv) {
  // The run's description is held by the library and not by a model, so it applies to each model
  // rendered until it is replaced at the end of the test.
  ombhost::TableRunInfo run;
  run.number = 2;
  run.statement = "FIT";
  run.line = 7;
  run.program = "macro";
  // The lists run in parallel: bynumeric has one flag for each variable. Each entry of byvalues
  // belongs to the group of the same number, so group 0 is NY and 1990.
  run.byvars = {"state", "year"};
  run.bynumeric = {false, true};
  run.byvalues = {{"NY", "1990"}, {"a,b", "."}};
  ombhost::tablessetrun(run);
  auto make = [](OutModel& m) {
    double v = 1.5;
    for (int32_t g : {-1, 0, 1}) {
      // The run-level table has no stage and, having no group, no BY values either.
      omb::ZvTable* t = omb::outcreatetable(&m.model, u"ParameterEstimates", nullptr, g < 0 ? "" : "OLS", g, nullptr);
      omb::outaddcolumn(&m.model, t, 0, "Estimate", omb::kOutDouble, &v, 8);
      omb::outtablerow(t);
    }
  };
  OutModel m;
  make(m);
  const std::string json = m.render(TableFormat::kJson);
  // Searching backwards from position 0 can match only at the very start, so this is a test of the
  // prefix.
  EXPECT_EQ(json.rfind("{\"run\":2,\"statement\":\"FIT\",\"line\":7,\"by\":[\"state\",\"year\"],\"tables\":[", 0), 0u)
      << json;
  EXPECT_NE(json.find("\"path\":\"ParameterEstimates -1\",\"title\":\"Parameter Estimates\",\"by\":null"),
            std::string::npos) << json;
  EXPECT_NE(json.find("\"by\":{\"state\":\"NY\",\"year\":1990}"), std::string::npos) << json;
  // Year is flagged numeric, so its "." becomes null, and 1990 above stands without quotes. State
  // is text, and its comma needs no special care in JSON.
  EXPECT_NE(json.find("\"by\":{\"state\":\"a,b\",\"year\":null}"), std::string::npos) << json;

  std::map<std::string, std::string> files;
  // The function captures the map by reference and stays installed in the library, so it has to be
  // removed before the map goes out of scope.
  ombhost::tablessetcsvfiles([&](const std::string& name, std::string_view content) { files[name] = content; });
  OutModel c;
  make(c);
  std::string index;
  // With a file sink installed, the tables go to that sink and this one receives just the index
  // rows. Both must be in place before the channel is closed.
  ombhost::tablessetoutput(TableFormat::kCsv, [&](std::string_view text) { index.append(text); });
  ombhost::tablesbegindocument("macro.mdl");
  // Nothing calls render in this part: closing the channel within the document is what sends its
  // tables out.
  omb::outchannelclose(&c.model);
  ombhost::tablesenddocument();
  ombhost::tablessetoutput(TableFormat::kText, nullptr);
  ombhost::tablessetcsvfiles(nullptr);
  // A file name is built from the program, the run number and the table, with the stage and the
  // group added for a table that has them. In the BY columns the missing year is an empty field,
  // and "a,b" is quoted.
  const std::map<std::string, std::string> want = {
      {"macro-2-ParameterEstimates.csv", "Estimate\n1.5\n"},
      {"macro-2-ParameterEstimates-OLS-g0.csv", "state,year,Estimate\nNY,1990,1.5\n"},
      {"macro-2-ParameterEstimates-OLS-g1.csv", "state,year,Estimate\n\"a,b\",,1.5\n"}};
  EXPECT_EQ(files, want);
  // In the index the BY values share one field, so the comma in "state=a,b year=." puts quotes
  // around the whole field. Here the missing year keeps its point.
  EXPECT_EQ(index,
            "file,run,statement,line,table,stage,group,by,title\n"
            "macro-2-ParameterEstimates.csv,2,FIT,7,ParameterEstimates,,-1,,Parameter Estimates\n"
            "macro-2-ParameterEstimates-OLS-g0.csv,2,FIT,7,ParameterEstimates,OLS,0,state=NY year=1990,"
            "OLS Parameter Estimates\n"
            "macro-2-ParameterEstimates-OLS-g1.csv,2,FIT,7,ParameterEstimates,OLS,1,\"state=a,b year=.\","
            "OLS Parameter Estimates\n");

  // Two runs in one JSON document: a comma between them, one value in all.
  std::string doc;
  ombhost::tablessetoutput(TableFormat::kJson, [&](std::string_view text) { doc.append(text); });
  ombhost::tablesbegindocument("macro.mdl");
  // Each turn closes a model of its own inside the same document. The run's description does not
  // change between them, so both runs carry the number 2.
  for (int k = 0; k < 2; ++k) {
    OutModel j;
    make(j);
    omb::outchannelclose(&j.model);
  }
  ombhost::tablesenddocument();
  ombhost::tablessetoutput(TableFormat::kText, nullptr);
  // Puts back an empty run, so that later tests render without BY values or a run number.
  ombhost::tablessetrun({});
  EXPECT_EQ(doc.rfind("{\"program\":\"macro.mdl\",\"runs\":[\n{\"run\":2,", 0), 0u) << doc;
  EXPECT_NE(doc.find("]}\n,\n{\"run\":2,"), std::string::npos) << doc;
  // Guards the subtraction below: on a shorter text the unsigned result would wrap round and
  // substr would throw.
  ASSERT_GE(doc.size(), 7u);
  // The first closing pair ends the second run's tables and the second ends the document's list of
  // runs, so the document is complete once tablesenddocument has returned.
  EXPECT_EQ(doc.substr(doc.size() - 7), "\n]}\n]}\n") << doc;
}

// Opening gives null for a missing descriptor and also for one that is all zero.
TEST(RenderTest, OpenNeedsTheChannelDescriptor) {
  OutModel m;
  const auto open = m.grun->open;
  omb::OutChannelDesc bad{};
  EXPECT_EQ(open(m.grun, nullptr, nullptr), nullptr);
  EXPECT_EQ(open(m.grun, &bad, nullptr), nullptr);
  omb::OutChannelDesc good{};
  // This field is all that separates the accepted descriptor from the refused one.
  good.one = 1;
  omb::ZvTableChannel* ch = open(m.grun, &good, nullptr);
  ASSERT_NE(ch, nullptr);
  // A channel without tables renders nothing in text.
  EXPECT_EQ(ombhost::tablesrender(ch, TableFormat::kText), "");
  const auto close = omb::outmethod<omb::ZvChannelCloseFn>(ch, omb::kChannelClose);
  // Close takes the address of the pointer and sets it to null, so the caller is not left holding
  // the closed channel.
  close(&ch);
  EXPECT_EQ(ch, nullptr);
}

// Names match in lower case only, and an empty name is refused.
TEST(RenderTest, FormatNames) {
  struct Case {
    const char* name;
    bool ok;
    TableFormat format;
  };
  const Case cases[] = {{"text", true, TableFormat::kText}, {"csv", true, TableFormat::kCsv},
                        {"json", true, TableFormat::kJson}, {"html", true, TableFormat::kHtml},
                        {"HTML", false, TableFormat::kText}, {"", false, TableFormat::kText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused name must leave the output value as it was: the expected format for "HTML" and for
    // the empty name is this starting value.
    TableFormat f = TableFormat::kText;
    EXPECT_EQ(ombhost::tablesparseformat(c.name, &f), c.ok);
    EXPECT_EQ(f, c.format);
  }
}

}  // namespace

namespace {

// Four thread contexts write their own tables at the same time; the rendered
// report is the one a single thread gives.
std::string writegroups(bool threaded) {
  // The one model is shared by all the threads, so creating tables and writing rows on it overlap
  // in the threaded run.
  OutModel m;
  auto body = [&m](int group) {
    // These belong to one call of body, so each thread binds its columns to its own variables and
    // no cell is shared.
    int32_t row = 0;
    double value = 0;
    // The second and third tables have the same name, stage and group. Only the order in which
    // their thread created them can tell them apart in the report.
    for (int t = 0; t < 3; ++t) {
      omb::ZvTable* table = omb::outcreatetable(&m.model, t == 0 ? u"ParameterEstimates" : u"ResidSummary", nullptr,
                                                "OLS", group, nullptr);
      omb::outaddcolumn(&m.model, table, 0, "Row", omb::kOutInt32, &row, 4);
      omb::outaddcolumn(&m.model, table, 0, "Value", omb::kOutDouble, &value, 8);
      // The loop counter is itself the variable bound to the Row column, so each turn writes its
      // own number.
      for (row = 0; row < 200; ++row) {
        // Eighths are exact in binary and print briefly, and the whole part gives the group: row 3
        // of group 1 is 1.375.
        value = group + row / 8.0;
        omb::outtablerow(table);
      }
    }
  };
  if (threaded) {
    std::vector<std::thread> threads;
    // Starting with group 3 makes it likely that tables are created out of group order, which the
    // report must not show.
    for (int g = 3; g >= 0; --g) threads.emplace_back(body, g);
    // Every writer has to finish before close renders the tables. The threads also hold a
    // reference to m, which must outlive them.
    for (auto& t : threads) t.join();
  } else {
    for (int g = 0; g < 4; ++g) body(g);
  }
  return m.close(TableFormat::kCsv);
}

TEST(RenderTest, ConcurrentWritersGiveTheSingleThreadReport) {
  const std::string single = writegroups(false);
  // Twelve tables of a path line, a header and 200 rows, a blank line between two.
  EXPECT_EQ(std::count(single.begin(), single.end(), '\n'), 12 * 202 + 11);
  // Thread timing differs from run to run, so the comparison is made three times.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(writegroups(true), single);
}

}  // namespace
