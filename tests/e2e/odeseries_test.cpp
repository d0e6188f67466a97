// Series of differential equations in a SOLVE: BY groups and replications
// each start their series from the same integrator state whatever ran before
// them (on whichever thread).  Checked against the closed form of the decay
// dc/dt = -k c, against separate runs of each group, and against one thread
// count and the plain solve.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;
using Vec = std::vector<double>;

// The rows of a CSV file as maps from column name to cell text.
std::vector<std::map<std::string, std::string>> rowsof(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::map<std::string, std::string>> rows;
  if (!std::getline(in, line)) return rows;
  const std::vector<std::string> header = e2e::split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    std::map<std::string, std::string>& row = rows.emplace_back();
    for (size_t j = 0; j < header.size() && j < cells.size(); ++j) row[header[j]] = cells[j];
  }
  return rows;
}

// Three groups of nine rows, each from its own start value; the groups' time
// steps differ so that an integrator state carried from one group into the
// next would show.
std::string groupdata(int only) {
  std::string csv = "g,time,c\n";
  const double start[3] = {10.0, 7.0, 4.0}, step[3] = {0.5, 0.25, 0.7};
  for (int g = 1; g <= 3; ++g) {
    if (only != 0 && g != only) continue;
    for (int i = 0; i < 9; ++i) {
      csv += std::to_string(g) + ',' + e2e::number(step[g - 1] * i) + ',';
      if (i == 0) csv += e2e::number(start[g - 1]);
      csv += '\n';
    }
  }
  return csv;
}

TEST(OdeSeries, GroupsAndReplicationsStartAlikeOnAnyThread) {
  const std::string program =
      "parms k 0.3;\nid g time;\nby g;\ndert.c = -k*c;\ny = c;\n"
      "solve c y / data=b out=plain;\nsolve c y / data=b out=reps random=20 seed=3 sdata=s;\n";
  std::map<std::string, std::string> outputs;  // by file and thread count
  for (const char* threads : {"1", "4"}) {
    Workspace ws;
    ws.write("b.csv", groupdata(0));
    ws.write("s.csv", "_NAME_,y\ny,0.04\n");
    ws.write("p.mdl", program);
    const Result r = ws.run(std::string("p.mdl --output csv --threads ") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"plain", "reps"}) outputs[std::string(file) + threads] = e2e::readfile(ws.dir / (std::string(file) + ".csv"));
  }
  EXPECT_EQ(outputs["plain1"], outputs["plain4"]);
  EXPECT_EQ(outputs["reps1"], outputs["reps4"]);

  const auto plain = rowsof(outputs["plain1"]);
  ASSERT_EQ(plain.size(), 27u);
  std::map<std::pair<std::string, std::string>, std::string> plainc, plainy;
  for (const auto& row : plain) {
    const auto key = std::make_pair(row.at("g"), row.at("time"));
    plainc[key] = row.at("C");
    plainy[key] = row.at("Y");
    const double start[3] = {10.0, 7.0, 4.0};
    const double want = start[std::stoi(row.at("g")) - 1] * std::exp(-0.3 * std::stod(row.at("time")));
    EXPECT_NEAR(std::stod(row.at("C")), want, 1e-7 * want);
  }
  // replication 0 is the plain solve; C, which draws no error, is the same
  // in every replication
  std::map<std::pair<std::string, std::string>, std::set<std::string>> cs;
  size_t zero = 0;
  for (const auto& row : rowsof(outputs["reps1"])) {
    const auto key = std::make_pair(row.at("g"), row.at("time"));
    cs[key].insert(row.at("C"));
    if (row.at("_REP_") != "0") continue;
    ++zero;
    EXPECT_EQ(row.at("C"), plainc.at(key));
    EXPECT_EQ(row.at("Y"), plainy.at(key));
  }
  EXPECT_EQ(zero, 27u);
  for (const auto& [key, values] : cs) EXPECT_EQ(values.size(), 1u) << key.first << ' ' << key.second;

  // each group solved alone gives the digits of the run by groups
  for (int g = 1; g <= 3; ++g) {
    Workspace ws;
    ws.write("b.csv", groupdata(g));
    ws.write("p.mdl", "parms k 0.3;\nid g time;\ndert.c = -k*c;\ny = c;\nsolve c y / data=b out=plain;\n");
    const Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto alone = rowsof(e2e::readfile(ws.dir / "plain.csv"));
    ASSERT_EQ(alone.size(), 9u);
    for (const auto& row : alone) EXPECT_EQ(row.at("C"), plainc.at({row.at("g"), row.at("time")}));
  }
}

}  // namespace
