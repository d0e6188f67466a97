// The table sibling's renderers on a small table built through the library:
// the layout rules of each format, shown by whole outputs.
#include <algorithm>
#include <thread>
#include <vector>

#include "outfixture.h"

namespace {

using ombhost::TableFormat;
using outtest::OutModel;

// Two tables: a group-1 table created first, a run-level table second (it
// renders first), with a title and a text cell that needs quoting.
void buildtables(OutModel& m) {
  char eq[8];
  char16_t test[5];
  double stat = 0;
  int32_t df = 0;
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"HeteroTest", nullptr, "OLS", 1, nullptr);
  omb::outaddcolumn(&m.model, t, 0, "Equation", omb::kOutText8, eq, 8);
  omb::outaddcolumn(&m.model, t, 0, "Test", omb::kOutText16, test, 10);
  omb::outaddcolumn(&m.model, t, 0, "Statistic", omb::kOutDouble, &stat, 8);
  omb::outaddcolumn(&m.model, t, 0, "DF", omb::kOutInt32, &df, 4);
  struct Row {
    const char* eq;
    const char16_t* test;
    double stat;
    int32_t df;
  };
  const Row rows[] = {
      {"y1", u"White", 12.345678912, 3},
      {"y2,b", u"BP", outtest::missingcode(outtest::kStandard), 2},
      {"y3", u"White", outtest::missingcode(outtest::letter('B')), 1},
      {"y4", u"BP", outtest::missingcode(outtest::kUnderscore), 0},
      {"y5", u"White", outtest::missingcode(outtest::letter('I')), -1},
  };
  for (const Row& r : rows) {
    std::memset(eq, ' ', sizeof eq);
    std::memcpy(eq, r.eq, std::strlen(r.eq));
    for (char16_t& ch : test) ch = u' ';
    std::u16string_view tv(r.test);
    std::copy(tv.begin(), tv.end(), test);
    stat = r.stat;
    df = r.df;
    omb::outtablerow(t);
  }
  m.run.stopword = 1;
  double factor = 0.5;
  omb::ZvTable* u = omb::outcreatetable(&m.model, u"Multithreading", u"Multithreading Configuration", "", -1, nullptr);
  m.run.stopword = 0;
  omb::outaddcolumn(&m.model, u, 0, "Factor", omb::kOutDouble, &factor, 8);
  omb::outtablerow(u);
}

TEST(RenderTest, GoldenOutputsOfEachFormat) {
  struct Case {
    TableFormat format;
    const char* name;
    std::string expect;
  };
  const Case cases[] = {
      {TableFormat::kText, "text: columns aligned, numbers right, text left, missing codes",
       "Multithreading Configuration\n"
       "Multithreading  -1\n"
       "(incomplete: the run was stopped while this table was made)\n"
       "Factor\n"
       "------\n"
       "   0.5\n"
       "\n"
       "HeteroTest OLS 1\n"
       "Equation  Test   Statistic  DF\n"
       "--------  -----  ---------  --\n"
       "y1        White  12.345679   3\n"
       "y2,b      BP             .   2\n"
       "y3        White         .B   1\n"
       "y4        BP            ._   0\n"
       "y5        White         .I  -1\n"},
      {TableFormat::kCsv, "CSV: path, names, full-precision numbers, quoted commas",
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
      {TableFormat::kJson, "JSON: missing values as strings",
       "{\"tables\":[\n"
       "{\"path\":\"Multithreading  -1\",\"title\":\"Multithreading Configuration\",\"incomplete\":true,"
       "\"columns\":[{\"name\":\"Factor\",\"label\":\"\",\"type\":\"double\"}],\"rows\":[[0.5]]},\n"
       "{\"path\":\"HeteroTest OLS 1\",\"title\":null,\"incomplete\":false,\"columns\":["
       "{\"name\":\"Equation\",\"label\":\"\",\"type\":\"text\"},{\"name\":\"Test\",\"label\":\"\",\"type\":\"text\"},"
       "{\"name\":\"Statistic\",\"label\":\"\",\"type\":\"double\"},"
       "{\"name\":\"DF\",\"label\":\"\",\"type\":\"integer\"}],"
       "\"rows\":[[\"y1\",\"White\",12.345678912,3],[\"y2,b\",\"BP\",\".\",2],[\"y3\",\"White\",\".B\",1],"
       "[\"y4\",\"BP\",\"._\",0],[\"y5\",\"White\",\".I\",-1]]}\n"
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
       "<caption>HeteroTest OLS 1</caption>\n"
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
  const std::string label = outtest::catalogue(kStatusLabel);
  ASSERT_FALSE(label.empty());
  int32_t status = 0;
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
  ++head;
  const std::string line = out.substr(head, out.find('\n', head) - head);
  EXPECT_NE(line.find("Reason"), std::string::npos) << out;
  EXPECT_EQ(line.find(label, label.size()), std::string::npos) << out;  // shown once
  const std::string html = m.render(TableFormat::kHtml);
  EXPECT_NE(html.find("<th>Reason</th>"), std::string::npos) << html;
}

// With a group-heading function, each group's tables come under its heading
// in text and HTML; run-level tables and CSV get none.
TEST(RenderTest, GroupHeadingsPrecedeEachGroupsTables) {
  OutModel m(true, false);
  double v = 1;
  for (int64_t g : {2, 0, -1}) {
    omb::ZvTable* t = omb::outcreatetable(&m.model, u"Part", nullptr, "OLS", g, nullptr);
    omb::outaddcolumn(&m.model, t, 0, "V", omb::kOutDouble, &v, 8);
    omb::outtablerow(t);
  }
  ombhost::tablessetgroupheadings([](int64_t g) { return g == 1 ? std::string() : "region=R" + std::to_string(g); });
  const std::string text = m.render(TableFormat::kText);
  const std::string html = m.render(TableFormat::kHtml);
  const std::string csv = m.render(TableFormat::kCsv);
  ombhost::tablessetgroupheadings(nullptr);
  const size_t runlevel = text.find("Part OLS -1");
  const size_t h0 = text.find("\nregion=R0\n");
  const size_t t0 = text.find("Part OLS 0");
  const size_t h2 = text.find("\nregion=R2\n");
  const size_t t2 = text.find("Part OLS 2");
  ASSERT_NE(h0, std::string::npos) << text;
  ASSERT_NE(h2, std::string::npos) << text;
  EXPECT_LT(runlevel, h0) << text;
  EXPECT_LT(h0, t0) << text;
  EXPECT_LT(t0, h2) << text;
  EXPECT_LT(h2, t2) << text;
  EXPECT_EQ(text.find("region=R-1"), std::string::npos) << text;
  EXPECT_NE(html.find("<h2>region=R2</h2>"), std::string::npos) << html;
  EXPECT_EQ(csv.find("region"), std::string::npos) << csv;
  EXPECT_EQ(m.render(TableFormat::kText).find("region"), std::string::npos);  // cleared
}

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

TEST(RenderTest, FindAndAttachGatherBlocksUnderTheirParent) {
  OutModel m;
  int32_t obs = 0;
  auto* ch = static_cast<omb::ZvTableChannel*>(m.model.tablechan);
  omb::ZvTable* parent = omb::outcreatetable(&m.model, u"SimulationSolution", nullptr, "", 0, "Solution");
  omb::outaddcolumn(&m.model, parent, 0, "Obs", omb::kOutInt32, &obs, 4);
  for (int job = 1; job <= 2; ++job) {
    char16_t path[32];
    int64_t chars = 0;
    omb::ZvTable* block = omb::outcreatetable(&m.model, u"SolvePrintBlock", nullptr, job == 1 ? "1" : "2", 0, nullptr);
    omb::outaddcolumn(&m.model, block, 0, "Obs", omb::kOutInt32, &obs, 4);
    obs = 100 * job;
    omb::outtablerow(block);
    (void)path;
    (void)chars;
  }
  const auto find = omb::outmethod<omb::ZvChannelFindFn>(ch, omb::kChannelFind);
  const auto attach = omb::outmethod<omb::ZvTableAttachFn>(parent, omb::kTableAttach);
  ASSERT_NE(find, nullptr);
  ASSERT_NE(attach, nullptr);
  for (const char16_t* path : {u"SolvePrintBlock 2 0", u"SolvePrintBlock 1 0"}) {
    omb::ZvTable* found = find(ch, path, static_cast<int64_t>(std::u16string_view(path).size()), 0);
    ASSERT_NE(found, nullptr);
    attach(parent, found);
  }
  EXPECT_EQ(find(ch, u"SolvePrintBlock 3 0", 19, 0), nullptr);
  EXPECT_EQ(m.render(TableFormat::kCsv),
            "SimulationSolution  0\nObs\n\nSolvePrintBlock 2 0\nObs\n200\n\nSolvePrintBlock 1 0\nObs\n100\n");
}

TEST(RenderTest, TablesOrderByGroupThenCreationWhateverTheThreadTiming) {
  OutModel m;
  int32_t v = 0;
  const int32_t groups[] = {2, -1, 0, 2, 1, -1};
  for (int k = 0; k < 6; ++k) {
    omb::ZvTable* t = omb::outcreatetable(&m.model, k % 2 == 0 ? u"A" : u"B", nullptr, "", groups[k], nullptr);
    omb::outaddcolumn(&m.model, t, 0, "K", omb::kOutInt32, &v, 4);
    v = k;
    omb::outtablerow(t);
  }
  EXPECT_EQ(m.render(TableFormat::kCsv),
            "B  -1\nK\n1\n\nB  -1\nK\n5\n\nA  0\nK\n2\n\nA  1\nK\n4\n\nA  2\nK\n0\n\nB  2\nK\n3\n");
}

TEST(RenderTest, OpenNeedsTheChannelDescriptor) {
  OutModel m;
  using Open = omb::ZvTableChannel* (*)(omb::ZvSibling*, const omb::OutChannelDesc*, omb::ZvMessages*);
  const auto open = reinterpret_cast<Open>(m.grun->slots[omb::kTableSvcOpen - 3]);
  omb::OutChannelDesc bad{};
  EXPECT_EQ(open(m.grun, nullptr, nullptr), nullptr);
  EXPECT_EQ(open(m.grun, &bad, nullptr), nullptr);
  omb::OutChannelDesc good{};
  good.one = 1;
  omb::ZvTableChannel* ch = open(m.grun, &good, nullptr);
  ASSERT_NE(ch, nullptr);
  // A channel without tables renders nothing in text.
  EXPECT_EQ(ombhost::tablesrender(ch, TableFormat::kText), "");
  const auto close = omb::outmethod<omb::ZvChannelCloseFn>(ch, omb::kChannelClose);
  close(&ch);
  EXPECT_EQ(ch, nullptr);
}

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
  OutModel m;
  auto body = [&m](int group) {
    int32_t row = 0;
    double value = 0;
    for (int t = 0; t < 3; ++t) {
      omb::ZvTable* table = omb::outcreatetable(&m.model, t == 0 ? u"ParameterEstimates" : u"ResidSummary", nullptr,
                                                "OLS", group, nullptr);
      omb::outaddcolumn(&m.model, table, 0, "Row", omb::kOutInt32, &row, 4);
      omb::outaddcolumn(&m.model, table, 0, "Value", omb::kOutDouble, &value, 8);
      for (row = 0; row < 200; ++row) {
        value = group + row / 8.0;
        omb::outtablerow(table);
      }
    }
  };
  if (threaded) {
    std::vector<std::thread> threads;
    for (int g = 3; g >= 0; --g) threads.emplace_back(body, g);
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
  for (int k = 0; k < 3; ++k) EXPECT_EQ(writegroups(true), single);
}

}  // namespace
