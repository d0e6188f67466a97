// The table formats of the command on one program of two FIT statements
// with BY groups: JSON is one document with every table and its BY values,
// CSV one readable file per table, HTML a whole document, text the tables of
// each method together under titles a reader understands.  The numbers are
// checked against least squares computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "json.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::JsonReader;
using e2e::Result;
using e2e::Workspace;

// Two groups of a line with deterministic noise; the second with its own line.
struct Group {
  std::string region;
  std::vector<double> x, y;
};

std::vector<Group> groups() {
  std::vector<Group> g = {{"north", {}, {}}, {"south", {}, {}}};
  for (int i = 0; i < 12; ++i) {
    const double x = 0.5 * i + 1.0;
    const double noise = 0.3 * ((i * 7) % 5 - 2) + 0.05 * (i % 3);
    g[0].x.push_back(x);
    g[0].y.push_back(1.0 + 2.0 * x + noise);
    g[1].x.push_back(x * 1.5);
    g[1].y.push_back(-3.0 + 0.5 * x * 1.5 - noise);
  }
  return g;
}

// Least squares of y on 1 and x: intercept, slope, and the residual sum of squares.
struct OutputLine {
  double a, b, sse;
};
OutputLine outputleastsquares(const Group& g) {
  const double n = static_cast<double>(g.x.size());
  double mx = 0, my = 0;
  for (size_t i = 0; i < g.x.size(); ++i) {
    mx += g.x[i] / n;
    my += g.y[i] / n;
  }
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < g.x.size(); ++i) {
    sxy += (g.x[i] - mx) * (g.y[i] - my);
    sxx += (g.x[i] - mx) * (g.x[i] - mx);
  }
  OutputLine l{0, sxy / sxx, 0};
  l.a = my - l.b * mx;
  for (size_t i = 0; i < g.x.size(); ++i) l.sse += std::pow(g.y[i] - l.a - l.b * g.x[i], 2);
  return l;
}

// The program's lines: FIT statements on lines 4 and 5.
constexpr const char* kProgram =
    "parms a b;\n"
    "y = a + b * x;\n"
    "by region;\n"
    "fit y / data=byd ols;\n"
    "fit y / data=byd ols sur;\n";

void writeinputs(const Workspace& w) {
  std::ostringstream data;
  data.precision(17);
  data << "region,x,y\n";
  for (const Group& g : groups())
    for (size_t i = 0; i < g.x.size(); ++i) data << g.region << "," << g.x[i] << "," << g.y[i] << "\n";
  w.write("byd.csv", data.str());
  w.write("p.mdl", kProgram);
}

bool near(double got, double want, double rel) { return std::fabs(got - want) <= rel * std::max(1.0, std::fabs(want)); }

// The value of the row labelled `label` in a Label/Value table of JSON.
const Json* outputlabelled(const Json& table, const std::string& label) {
  for (const Json& row : table["rows"].items)
    if (row["Label"].text == label) return &row["Value"];
  return nullptr;
}

// Every row of every table is an object whose keys are the table's column
// names in the order of its column list; a double or integer column holds
// numbers or null, never text.
void expectrowobjects(const Json& doc) {
  for (const Json& run : doc["runs"].items) {
    for (const Json& t : run["tables"].items) {
      SCOPED_TRACE(t["path"].text);
      const Json& cols = t["columns"];
      ASSERT_EQ(cols.kind, Json::Kind::kArray);
      ASSERT_EQ(t["rows"].kind, Json::Kind::kArray);
      for (const Json& row : t["rows"].items) {
        ASSERT_EQ(row.kind, Json::Kind::kObject);
        ASSERT_EQ(row.members.size(), cols.size());
        for (size_t j = 0; j < cols.size(); ++j) {
          EXPECT_EQ(row.members[j].first, cols[j]["name"].text);
          const std::string& type = cols[j]["type"].text;
          const Json::Kind kind = row.members[j].second.kind;
          if (type == "double" || type == "integer") {
            EXPECT_TRUE(kind == Json::Kind::kNumber || kind == Json::Kind::kNull) << cols[j]["name"].text;
          }
        }
      }
    }
  }
}

// Each method's Convergence Criteria end with the criterion the fit was held
// to: the default 0.001 without CONVERGE=, else the value given, for every
// method of the statement.
TEST(OutputFormats, ConvergenceCriteriaShowTheConvergeUsed) {
  struct Case {
    const char* name;
    const char* options;
    double converge;
  };
  const Case cases[] = {{"default", "ols sur", 0.001},
                        {"given", "ols sur converge=1e-6", 1e-6},
                        {"with the covariance's own criterion", "itsur converge=(2e-5, 0.01)", 2e-5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.write("d.csv", "x,y1,y2\n1,2.1,0.9\n2,2.9,2.2\n3,4.2,2.8\n4,4.8,4.1\n5,6.3,5.2\n6,6.8,5.8\n7,8.4,7.1\n");
    w.write("p.mdl", std::string("parms a b c d;\ny1 = a + b * x;\ny2 = c + d * x;\nfit y1 y2 / data=d ") + c.options +
                         ";\n");
    const Result r = w.run("p.mdl --output json");
    ASSERT_EQ(r.status, 0) << r.err;
    Json doc;
    std::string error;
    ASSERT_TRUE(JsonReader::read(r.out, &doc, &error)) << error;
    size_t checked = 0;
    for (const Json& t : doc["runs"][0]["tables"].items) {
      if (t["name"].text != "ConvCrit") continue;
      SCOPED_TRACE(t["stage"].text);
      const Json* value = outputlabelled(t, "CONVERGE=");
      ASSERT_NE(value, nullptr) << t["path"].text;
      EXPECT_EQ(value->number, c.converge);
      EXPECT_EQ(t["rows"].items.back()["Label"].text, "CONVERGE=");
      ++checked;
    }
    EXPECT_GE(checked, 1u);
  }
}

TEST(OutputFormats, JsonIsOneDocumentWithEveryTableAndItsByValues) {
  Workspace w;
  writeinputs(w);
  const Result r = w.run("p.mdl --output json");
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc;
  std::string error;
  ASSERT_TRUE(JsonReader::read(r.out, &doc, &error)) << error << "\n" << r.out;
  expectrowobjects(doc);
  EXPECT_EQ(doc["program"].text, "p.mdl");
  const Json& runs = doc["runs"];
  ASSERT_EQ(runs.kind, Json::Kind::kArray);
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<Group> data = groups();
  const std::vector<std::vector<std::string>> stages = {{"OLS"}, {"OLS", "SUR"}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("run " + std::to_string(k + 1));
    const Json& run = runs[k];
    EXPECT_EQ(run["run"].number, static_cast<double>(k + 1));
    EXPECT_EQ(run["statement"].text, "FIT");
    EXPECT_EQ(run["line"].number, static_cast<double>(4 + k));
    ASSERT_EQ(run["by"].size(), 1u);
    EXPECT_EQ(run["by"][0].text, "region");
    std::set<std::string> seen;
    for (const Json& t : run["tables"].items) {
      const int group = static_cast<int>(t["group"].number);
      seen.insert(t["name"].text + " " + (t["stage"].isnull() ? "" : t["stage"].text) + " " + std::to_string(group));
      EXPECT_FALSE(t["title"].text.empty());
      EXPECT_EQ(t["title"].text.find(t["path"].text), std::string::npos);  // a title, not the internal name
      if (group < 0) {
        EXPECT_TRUE(t["by"].isnull()) << t["name"].text;
        continue;
      }
      // every table of a group carries the group's BY value
      ASSERT_EQ(t["by"].kind, Json::Kind::kObject) << t["name"].text;
      EXPECT_EQ(t["by"]["region"].text, data.at(static_cast<size_t>(group)).region) << t["name"].text;
    }
    for (size_t g = 0; g < data.size(); ++g) {
      SCOPED_TRACE(data[g].region);
      const OutputLine want = outputleastsquares(data[g]);
      const double n = static_cast<double>(data[g].x.size());
      for (const std::string& stage : stages[k]) {
        SCOPED_TRACE(stage);
        for (const char* name :
             {"ConvergenceStatus", "MinSummary", "ConvCrit", "ResidSummary", "ParameterEstimates", "EstSummaryStats"})
          EXPECT_EQ(seen.count(std::string(name) + " " + stage + " " + std::to_string(g)), 1u) << name;
        for (const Json& t : run["tables"].items) {
          if (t["stage"].text != stage || t["group"].number != static_cast<double>(g)) continue;
          if (t["name"].text == "ParameterEstimates") {
            ASSERT_EQ(t["rows"].size(), 2u);
            EXPECT_TRUE(near(t["rows"][0]["Estimate"].number, want.a, 1e-9)) << t["rows"][0]["Estimate"].number;
            EXPECT_TRUE(near(t["rows"][1]["Estimate"].number, want.b, 1e-9)) << t["rows"][1]["Estimate"].number;
            for (const Json& row : t["rows"].items) EXPECT_EQ(row["Probt"].kind, Json::Kind::kNumber);
          }
          if (t["name"].text == "EstSummaryStats") {
            // numbers as numbers to the last digit: the objective is SSE / n,
            // for SUR the residuals weighted by their variance SSE / (n - 2)
            const double objectivewant = stage == "OLS" ? want.sse / n : (n - 2.0) / n;
            const Json* objective = outputlabelled(t, "Objective");
            const Json* used = outputlabelled(t, "Observations Used");
            ASSERT_NE(objective, nullptr);
            ASSERT_NE(used, nullptr);
            ASSERT_EQ(objective->kind, Json::Kind::kNumber);
            EXPECT_EQ(used->kind, Json::Kind::kNumber);
            EXPECT_EQ(used->number, n);
            EXPECT_TRUE(near(objective->number, objectivewant, 1e-12)) << objective->number << " " << objectivewant;
          }
        }
      }
    }
  }
}

// The order of a stage's tables: the summaries of the minimization, then the
// residuals, the estimates and the summary statistics.
const std::vector<std::string> kStageOrder = {"ConvergenceStatus", "MinSummary", "ConvCrit", "ResidSummary",
                                              "ParameterEstimates", "EstSummaryStats"};

TEST(OutputFormats, EachMethodsTablesComeTogetherInTheOrderTheMethodsRan) {
  Workspace w;
  writeinputs(w);
  const Result r = w.run("p.mdl --output json");
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc;
  std::string error;
  ASSERT_TRUE(JsonReader::read(r.out, &doc, &error)) << error;
  const Json& run = doc["runs"][1];
  // the run-level tables, then per group: OLS's tables, then SUR's
  std::vector<std::string> got;
  for (const Json& t : run["tables"].items) {
    const std::string name = t["name"].text;
    if (std::find(kStageOrder.begin(), kStageOrder.end(), name) == kStageOrder.end()) continue;
    got.push_back(std::to_string(static_cast<int>(t["group"].number)) + " " + t["stage"].text + " " + name);
  }
  std::vector<std::string> want;
  for (int g = 0; g < 2; ++g)
    for (const char* stage : {"OLS", "SUR"})
      for (const std::string& name : kStageOrder) want.push_back(std::to_string(g) + " " + stage + " " + name);
  EXPECT_EQ(got, want);

  // The text shows the same order under readable titles, each group under its BY line.
  const Result text = w.run("p.mdl");
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> lines;
  std::istringstream in(text.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const std::string& line : lines) {
    EXPECT_FALSE(std::regex_match(line, std::regex("[A-Za-z]+ [A-Z0-9]* -?[0-9]+"))) << "internal name: " << line;
  }
  const std::map<std::string, std::string> titles = {
      {"ConvergenceStatus", "Convergence Status"}, {"MinSummary", "Minimization Summary"},
      {"ConvCrit", "Convergence Criteria"},        {"ResidSummary", "Residual Summary"},
      {"ParameterEstimates", "Parameter Estimates"}, {"EstSummaryStats", "Observations and Objective"}};
  // Positions of the titles of run 2 (after the second "Model Variables").
  size_t at = 0;
  for (int seen = 0; at < lines.size() && seen < 2; ++at) seen += lines[at] == "Model Variables";
  std::vector<std::string> shown;
  for (; at < lines.size(); ++at) {
    if (lines[at] == "region=north" || lines[at] == "region=south") shown.push_back(lines[at]);
    for (const char* stage : {"OLS", "SUR"})
      for (const std::string& name : kStageOrder)
        if (lines[at] == std::string(stage) + " " + titles.at(name)) shown.push_back(std::string(stage) + " " + name);
  }
  std::vector<std::string> expect;
  for (const char* region : {"region=north", "region=south"}) {
    expect.push_back(region);
    for (const char* stage : {"OLS", "SUR"})
      for (const std::string& name : kStageOrder) expect.push_back(std::string(stage) + " " + name);
  }
  EXPECT_EQ(shown, expect) << text.out;
}

// p-values in text: "<.0001" below 1e-4, else four decimals of the full
// value JSON gives; other numbers keep their digits.
TEST(OutputFormats, TextPValuesHaveFourDecimals) {
  Workspace w;
  writeinputs(w);
  const Result json = w.run("p.mdl --output json");
  const Result text = w.run("p.mdl");
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(text.status, 0) << text.err;
  Json doc;
  std::string error;
  ASSERT_TRUE(JsonReader::read(json.out, &doc, &error)) << error;
  expectrowobjects(doc);
  // the first run's OLS estimates of the first group, in both outputs
  const Json* estimates = nullptr;
  for (const Json& t : doc["runs"][0]["tables"].items)
    if (t["name"].text == "ParameterEstimates" && t["group"].number == 0) estimates = &t;
  ASSERT_NE(estimates, nullptr);
  std::istringstream in(text.out);
  std::string line;
  while (std::getline(in, line) && line != "OLS Parameter Estimates") {
  }
  std::getline(in, line);  // the heading
  std::getline(in, line);  // the rule
  bool small = false;
  for (size_t row = 0; row < estimates->size() && row < 2; ++row) {
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream cells(line);
    std::vector<std::string> words;
    for (std::string word; cells >> word;) words.push_back(word);
    ASSERT_GE(words.size(), 6u) << line;
    const std::string shown = words[words.size() - 2];  // the last column is DF
    const double full = (*estimates)["rows"][row]["Probt"].number;
    char want[32];
    std::snprintf(want, sizeof want, "%.4f", full);
    EXPECT_EQ(shown, full < 1e-4 ? std::string("<.0001") : std::string(want)) << line;
    small = small || full < 1e-4;
  }
  EXPECT_TRUE(small);  // the slope of a clear line: a p-value below 1e-4
}

// CSV: one file per table in the output directory, each a header row and
// rows of equal length, BY values in the leading columns, numbers at full
// precision and the internal name in the index on stdout.
TEST(OutputFormats, CsvIsOneFilePerTableWithAnIndex) {
  Workspace w;
  writeinputs(w);
  fs::create_directory(w.dir / "res");
  const std::string args = "p.mdl --output csv --out-dir res";
  const std::string cmd = "cd '" + w.dir.string() + "' && " + OMBRIX_CLI + " " + args + " >index.txt 2>err.txt";
  ASSERT_EQ(e2e::exitstatus(std::system(cmd.c_str())), 0) << e2e::readfile(w.dir / "err.txt");
  const std::string index = e2e::readfile(w.dir / "index.txt");
  std::istringstream in(index);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, e2e::kCsvIndexHeader);
  const std::vector<Group> data = groups();
  size_t files = 0, checked = 0;
  std::set<std::string> names;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = e2e::csvfields(line);
    ASSERT_EQ(f.size(), 9u) << line;
    SCOPED_TRACE(f[0]);
    EXPECT_TRUE(names.insert(f[0]).second);  // names are unique
    EXPECT_EQ(f[0].rfind("p-" + f[1] + "-" + f[4], 0), 0u);
    const fs::path file = w.dir / "res" / f[0];
    ASSERT_TRUE(fs::exists(file));
    ++files;
    // rectangular
    std::istringstream rows(e2e::readfile(file));
    std::string header, row;
    ASSERT_TRUE(std::getline(rows, header));
    const std::vector<std::string> columns = e2e::csvfields(header);
    std::vector<std::vector<std::string>> cells;
    while (std::getline(rows, row)) {
      cells.push_back(e2e::csvfields(row));
      EXPECT_EQ(cells.back().size(), columns.size()) << row;
    }
    const int group = std::stoi(f[6]);
    if (group < 0) continue;
    ASSERT_EQ(columns.at(0), "region");
    EXPECT_EQ(f[7], "region=" + data.at(static_cast<size_t>(group)).region);
    for (const auto& c : cells) EXPECT_EQ(c.at(0), data.at(static_cast<size_t>(group)).region);
    const OutputLine want = outputleastsquares(data.at(static_cast<size_t>(group)));
    if (f[4] == "ParameterEstimates") {
      ASSERT_EQ(cells.size(), 2u);
      ASSERT_EQ(columns.at(2), "Estimate");
      EXPECT_TRUE(near(std::stod(cells[0][2]), want.a, 1e-9)) << cells[0][2];
      EXPECT_TRUE(near(std::stod(cells[1][2]), want.b, 1e-9)) << cells[1][2];
      ++checked;
    }
    if (f[4] == "EstSummaryStats") {
      for (const auto& c : cells)
        if (c.at(1) == "Objective") {
          const double objectivewant = f[5] == "OLS" ? want.sse / 12.0 : 10.0 / 12.0;  // SUR: SSE / (SSE / 10) / 12
          EXPECT_TRUE(near(std::stod(c.at(2)), objectivewant, 1e-12)) << c.at(2);
          ++checked;
        }
    }
  }
  EXPECT_EQ(checked, 2u * 3u * 2u);  // two tables of three stages of two groups
  // as many files as JSON has tables
  const Result json = w.run("p.mdl --output json");
  Json doc;
  std::string error;
  ASSERT_TRUE(JsonReader::read(json.out, &doc, &error)) << error;
  size_t tables = 0;
  for (const Json& run : doc["runs"].items) tables += run["tables"].size();
  EXPECT_EQ(files, tables);
}

// HTML: a whole document (doctype, charset, title), its elements well nested.
TEST(OutputFormats, HtmlIsACompleteWellFormedDocument) {
  Workspace w;
  writeinputs(w);
  const Result r = w.run("p.mdl --output html");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& h = r.out;
  EXPECT_EQ(h.rfind("<!DOCTYPE html>\n", 0), 0u) << h.substr(0, 80);
  EXPECT_NE(h.find("<meta charset=\"utf-8\">"), std::string::npos);
  const std::smatch title = [&] {
    std::smatch m;
    std::regex_search(h, m, std::regex("<title>([^<]+)</title>"));
    return m;
  }();
  ASSERT_FALSE(title.empty());
  EXPECT_NE(title[1].str().find("p.mdl"), std::string::npos);
  // every element closed in order (meta is a void element); no stray '<' or '&'
  std::vector<std::string> open;
  std::map<std::string, int> count;
  size_t at = h.find('>') + 1;  // after the doctype
  while (at < h.size()) {
    const size_t lt = h.find('<', at);
    const std::string text = h.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
    for (size_t amp = text.find('&'); amp != std::string::npos; amp = text.find('&', amp + 1))
      EXPECT_TRUE(std::regex_search(text.substr(amp), std::regex("^&(amp|lt|gt|quot);"))) << text;
    EXPECT_EQ(text.find('>'), std::string::npos) << text;
    if (lt == std::string::npos) break;
    const size_t gt = h.find('>', lt);
    ASSERT_NE(gt, std::string::npos);
    const std::string tag = h.substr(lt + 1, gt - lt - 1);
    ASSERT_FALSE(tag.empty());
    if (tag[0] == '/') {
      ASSERT_FALSE(open.empty()) << tag;
      EXPECT_EQ(open.back(), tag.substr(1));
      open.pop_back();
    } else {
      const std::string name = tag.substr(0, tag.find(' '));
      ++count[name];
      if (name != "meta") open.push_back(name);
    }
    at = gt + 1;
  }
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(count["html"], 1);
  EXPECT_EQ(count["head"], 1);
  EXPECT_EQ(count["body"], 1);
  EXPECT_EQ(count["title"], 1);
  EXPECT_GE(count["table"], 2 * 2 + 3 * 2 * 6);
}

}  // namespace

namespace {

// The tables on stdout are the results: when stdout cannot take them (a full
// disk, here the full device) the command fails with status 1 and says so on
// stderr, in every format and for every command that prints; the output
// data sets of the runs are written all the same.
TEST(OutputFormats, AStdoutThatCannotBeWrittenFailsTheCommand) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Workspace w;
  writeinputs(w);
  w.write("q.mdl", "parms a b;\ny = a + b * x;\nfit y / data=byd outest=e;\n");
  const char* const kFull = "cannot write the standard output: No space left on device";
  struct Case {
    std::string args;
    bool outest;  // the run writes e.csv
  };
  const Case cases[] = {
      {"p.mdl", false},
      {"p.mdl --output csv", false},
      {"p.mdl --output json", false},
      {"p.mdl --output html", false},
      {"q.mdl --quiet", true},
      {"--help", false},
      {"--version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(w.dir / "e.csv");
    const std::string cmd = "cd '" + w.dir.string() + "' && " + OMBRIX_CLI + " " + c.args +
                            " >/dev/full 2>stderr.txt";
    const int status = e2e::exitstatus(std::system(cmd.c_str()));
    const std::string err = e2e::readfile(w.dir / "stderr.txt");
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(kFull), std::string::npos) << err;
    EXPECT_EQ(err.find(kFull), err.rfind(kFull)) << "reported once\n" << err;
    EXPECT_EQ(fs::exists(w.dir / "e.csv"), c.outest);
  }
}

}  // namespace
