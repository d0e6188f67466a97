// RANGE together with BY: the groups are those of the rows in range.  A
// group the range leaves out has no tables, a group the range cuts counts
// only its rows in range, and the lead-in rows kept before the first row in
// range belong to that row's group or are not kept.  The estimates are
// checked against least squares computed here group by group.
#include "e2e.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Result;
using e2e::Workspace;

struct RangebyRow {
  int t, g;
  double x, y;
};

// 120 rows: group 1 at t 1..40, group 2 at 41..70, group 3 at 71..120;
// y = g + 2 x - 0.5 lag(x) + noise.
std::vector<RangebyRow> panel() {
  e2e::Stream s{20260101};
  std::vector<RangebyRow> rows;
  for (int t = 1; t <= 120; ++t) {
    const int g = t <= 40 ? 1 : t <= 70 ? 2 : 3;
    const double x = 5.0 * s.uniform();
    const double lagx = rows.empty() ? 0.0 : rows.back().x;
    rows.push_back({t, g, x, g + 2.0 * x - 0.5 * lagx + 0.3 * s.normal()});
  }
  return rows;
}

std::string rangebycsv(const std::vector<RangebyRow>& rows) {
  std::ostringstream out;
  out.precision(17);
  out << "t,g,x,y\n";
  for (const RangebyRow& r : rows) out << r.t << ',' << r.g << ',' << r.x << ',' << r.y << '\n';
  return out.str();
}

// Least squares of y on (1, x, lag x) over the rows of group g with t in
// [first, last]; lag x is the previous row's x when that row is of the same
// group and either in range or the lead-in just before `first` (only the
// first row in range has one).  The count of observations used goes to *n.
std::vector<double> rangebyleastsquares(const std::vector<RangebyRow>& rows, int g, int first, int last, int* n) {
  std::vector<std::vector<double>> xtx(3, std::vector<double>(3, 0.0));
  std::vector<double> xty(3, 0.0);
  *n = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const RangebyRow& r = rows[i];
    const RangebyRow& p = rows[i - 1];
    if (r.g != g || r.t < first || r.t > last || p.g != g) continue;
    const double z[3] = {1.0, r.x, p.x};
    for (int a = 0; a < 3; ++a) {
      xty[a] += z[a] * r.y;
      for (int b = 0; b < 3; ++b) xtx[a][b] += z[a] * z[b];
    }
    ++*n;
  }
  return e2e::mulv(e2e::inverse(xtx), xty);
}

TEST(RangeBy, GroupsCutByTheRangeAreFittedOnTheirRowsInRange) {
  const std::vector<RangebyRow> rows = panel();
  struct Case {
    const char* name;
    int first, last;
    std::vector<int> groups;  // the groups in range, in order
  };
  const Case cases[] = {
      // The range starts inside group 2 (its row 44 is the lead-in of row 45)
      // and ends inside group 3.
      {"cut inside groups 2 and 3", 45, 100, {2, 3}},
      // The range starts at group 2's first row: the row before it is group
      // 1's, no lead-in of group 2, and group 1 gets no tables.
      {"starting at a group's first row", 41, 100, {2, 3}},
      // Group 1 cut at its end: its first row in range has row 29 as lead-in.
      {"group 1 cut, group 3 left out", 30, 55, {1, 2}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads=" + std::to_string(threads));
      Workspace ws;
      ws.write("d.csv", rangebycsv(rows));
      ws.write("p.mdl", "parms a b c;\nby g;\nrange t = " + std::to_string(c.first) + " to " +
                            std::to_string(c.last) + ";\ny = a + b * x + c * lag(x);\nfit y / data=d threads=" +
                            std::to_string(threads) + ";\n");
      const Result r = ws.run("p.mdl --output csv");
      ASSERT_EQ(r.status, 0) << r.err;
      for (size_t k = 0; k < c.groups.size(); ++k) {
        const int g = c.groups[k];
        SCOPED_TRACE("group " + std::to_string(g));
        int n = 0;
        const std::vector<double> want = rangebyleastsquares(rows, g, c.first, c.last, &n);
        const e2e::Table est = e2e::table(r.out, "ParameterEstimates OLS " + std::to_string(k));
        ASSERT_EQ(est.rows.size(), 3u) << r.out;
        EXPECT_EQ(est.rows[0][0], std::to_string(g));
        for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(est.at(j, "Estimate"), want[j], 1e-9 * (1 + std::fabs(want[j])));
        const e2e::Table stats = e2e::table(r.out, "EstSummaryStats OLS " + std::to_string(k));
        ASSERT_FALSE(stats.rows.empty()) << r.out;
        EXPECT_EQ(stats.rows[0][1], "Observations Used");
        EXPECT_EQ(stats.at(0, "Value"), n);
      }
      // No tables for a group the range leaves out.
      EXPECT_TRUE(e2e::table(r.out, "ParameterEstimates OLS " + std::to_string(c.groups.size())).rows.empty())
          << r.out;
    }
  }
}

// A SOLVE by groups over a range that leaves a group out: a Simulation
// Summary per group in range and none more, and every row in range solved.
TEST(RangeBy, SolveSummariesAreThoseOfTheGroupsInRange) {
  const std::vector<RangebyRow> rows = panel();
  Workspace ws;
  ws.write("d.csv", rangebycsv(rows));
  ws.write("p.mdl", "parms a 1.5 b -2;\nby g;\nrange t = 50 to 110;\nw = a + b * x;\nsolve w / data=d out=o;\n");
  const Result r = ws.run("p.mdl --output csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(e2e::table(r.out, "SimulationSummary  0").rows.empty()) << r.out;
  EXPECT_FALSE(e2e::table(r.out, "SimulationSummary  1").rows.empty()) << r.out;
  EXPECT_TRUE(e2e::table(r.out, "SimulationSummary  2").rows.empty()) << r.out;
  std::istringstream o(e2e::readfile(ws.dir / "o.csv"));
  std::string line;
  std::getline(o, line);
  const std::vector<std::string> header = e2e::split(line);
  const auto column = [&](const char* name) { return std::find(header.begin(), header.end(), name) - header.begin(); };
  const auto g = column("g"), w = column("W");
  ASSERT_LT(w, static_cast<long>(header.size())) << line;
  size_t i = 0;
  for (; std::getline(o, line); ++i) {
    ASSERT_LT(i, 61u);
    const std::vector<std::string> cells = e2e::split(line);
    const RangebyRow& row = rows[49 + i];
    EXPECT_EQ(std::stoi(cells.at(g)), row.g);
    EXPECT_NEAR(std::stod(cells.at(w)), 1.5 - 2.0 * row.x, 1e-12 * (1 + std::fabs(row.x)));
  }
  EXPECT_EQ(i, 61u);
}

}  // namespace

// ---------------------------------------------------------------------------
// RANGE over a time index that starts again in every BY group: each group
// keeps its own rows before its first row in range as the lead-in of its
// lags.  A run by groups must give, group by group, what a run over that
// group's rows alone gives.
namespace {

// Three groups of six rows, t = 1..6 in each.
const char* const kLagPanel =
    "g,t,x,y\n"
    "1,1,1,2\n1,2,2,3\n1,3,3,5\n1,4,4,4\n1,5,2,6\n1,6,1,3\n"
    "2,1,1,1\n2,2,2,6\n2,3,3,2\n2,4,4,7\n2,5,5,4\n2,6,3,8\n"
    "3,1,2,4\n3,2,1,2\n3,3,4,6\n3,4,2,5\n3,5,3,1\n3,6,5,7\n";

// The rows of group g (with the header).
std::string groupcsv(int g) {
  std::istringstream in(kLagPanel);
  std::string line, out;
  std::getline(in, line);
  out = line + '\n';
  while (std::getline(in, line))
    if (std::stoi(line) == g) out += line + '\n';
  return out;
}

// The solved Y of an OUT= data set by (g, t); rows whose Y is missing are
// left out.
std::map<std::pair<int, int>, double> rangebysolved(const std::filesystem::path& file, int fixedgroup) {
  std::istringstream o(e2e::readfile(file));
  std::string line;
  std::getline(o, line);
  const std::vector<std::string> header = e2e::split(line);
  const auto column = [&](const char* name) {
    for (size_t j = 0; j < header.size(); ++j)
      if (header[j] == name || header[j] == std::string(1, static_cast<char>(std::tolower(name[0])))) return j;
    return header.size();
  };
  const size_t g = column("g"), t = column("t"), y = column("Y");
  std::map<std::pair<int, int>, double> out;
  while (std::getline(o, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    if (t >= cells.size() || y >= cells.size() || cells[y] == "." || cells[y].empty()) continue;
    const int group = g < cells.size() ? std::stoi(cells[g]) : fixedgroup;
    out[{group, std::stoi(cells[t])}] = std::stod(cells[y]);
  }
  return out;
}

std::string lagprogram(const char* lag, int first, int last, bool by, const std::string& statement) {
  return std::string("parms a 1 c 0.5;\nid g t;\n") + (by ? "by g;\n" : "") + "range t = " + std::to_string(first) +
         " to " + std::to_string(last) + ";\ny = a + c*" + lag + "(y) + x;\n" + statement + "\n";
}

}  // namespace

TEST(RangeBy, EveryGroupSolvesFromItsOwnLeadInRows) {
  struct Case {
    const char* lag;
    int first, last;
    const char* mode;
  };
  const Case cases[] = {
      {"lag", 2, 4, "static"}, {"lag", 2, 4, "dynamic"}, {"lag", 3, 6, "static"},
      {"lag2", 3, 6, "static"}, {"lag2", 3, 6, "dynamic"}, {"lag2", 2, 5, "dynamic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lag) + " " + c.mode + " t = " + std::to_string(c.first) + " to " +
                 std::to_string(c.last));
    const std::string statement = std::string("solve y / simulate ") + c.mode + " data=d out=rs;";
    Workspace ws;
    ws.write("d.csv", kLagPanel);
    ws.write("p.mdl", lagprogram(c.lag, c.first, c.last, true, statement));
    const Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto together = rangebysolved(ws.dir / "rs.csv", 0);
    std::map<std::pair<int, int>, double> apart;
    for (int g = 1; g <= 3; ++g) {
      Workspace one;
      one.write("d.csv", groupcsv(g));
      one.write("p.mdl", lagprogram(c.lag, c.first, c.last, false, statement));
      const Result s = one.run("p.mdl --output csv");
      ASSERT_EQ(s.status, 0) << s.err;
      for (const auto& [key, value] : rangebysolved(one.dir / "rs.csv", g))
        if (key.second >= c.first && key.second <= c.last) apart[{g, key.second}] = value;
    }
    std::map<std::pair<int, int>, double> inrange;
    for (const auto& [key, value] : together)
      if (key.second >= c.first && key.second <= c.last) inrange[key] = value;
    ASSERT_EQ(inrange.size(), apart.size()) << e2e::readfile(ws.dir / "rs.csv");
    for (const auto& [key, value] : apart) {
      SCOPED_TRACE("group " + std::to_string(key.first) + ", t = " + std::to_string(key.second));
      ASSERT_EQ(inrange.count(key), 1u);
      EXPECT_NEAR(inrange[key], value, 1e-12 * (1 + std::fabs(value)));
    }
    // each group's first solved row reads its lead-in row's y:
    // 1 + 0.5 * y(t - 1) + x(t) for lag
    if (std::string(c.lag) == "lag" && c.first == 2) {
      EXPECT_NEAR(inrange[std::make_pair(2, 2)], 1 + 0.5 * 1 + 2, 1e-12);
      EXPECT_NEAR(inrange[std::make_pair(3, 2)], 1 + 0.5 * 4 + 1, 1e-12);
    }
  }
}

// A group's lead-in row whose BY value is written otherwise ("2.0", "+2",
// "2e0" for 2) is of that group, as the grouping takes it: the solve is
// the one of the plain spelling.
TEST(RangeBy, TheLeadInRowIsOfItsGroupByValue) {
  const std::string statement = "solve y / simulate static data=d out=rs;";
  Workspace plain;
  plain.write("d.csv", kLagPanel);
  plain.write("p.mdl", lagprogram("lag", 2, 4, true, statement));
  ASSERT_EQ(plain.run("p.mdl --quiet").status, 0);
  const auto expected = rangebysolved(plain.dir / "rs.csv", 0);
  ASSERT_EQ(expected.size(), 9u);
  EXPECT_NEAR(expected.at({2, 2}), 1 + 0.5 * 1 + 2, 1e-12);
  for (const char* spelling : {"2.0", "+2", "2e0"}) {
    SCOPED_TRACE(spelling);
    std::string panel = kLagPanel;
    panel.replace(panel.find("2,1,1,1\n"), 1, spelling);
    Workspace w;
    w.write("d.csv", panel);
    w.write("p.mdl", lagprogram("lag", 2, 4, true, statement));
    const Result r = w.run("p.mdl --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rangebysolved(w.dir / "rs.csv", 0), expected) << e2e::readfile(w.dir / "rs.csv");
  }
}

TEST(RangeBy, AFitByGroupsUsesTheRowsOfSeparateFits) {
  for (const char* lag : {"lag", "lag2"}) {
    SCOPED_TRACE(lag);
    const std::string statement = "fit y / data=d;";
    Workspace ws;
    ws.write("d.csv", kLagPanel);
    ws.write("p.mdl", lagprogram(lag, 3, 6, true, statement));
    const Result r = ws.run("p.mdl --output csv");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int g = 1; g <= 3; ++g) {
      SCOPED_TRACE("group " + std::to_string(g));
      Workspace one;
      one.write("d.csv", groupcsv(g));
      one.write("p.mdl", lagprogram(lag, 3, 6, false, statement));
      const Result s = one.run("p.mdl --output csv");
      ASSERT_EQ(s.status, 0) << s.err;
      const e2e::Table want = e2e::table(s.out, "EstSummaryStats OLS 0");
      const e2e::Table got = e2e::table(r.out, "EstSummaryStats OLS " + std::to_string(g - 1));
      ASSERT_FALSE(want.rows.empty()) << s.out;
      ASSERT_FALSE(got.rows.empty()) << r.out;
      EXPECT_EQ(got.at(0, "Value"), want.at(0, "Value"));
      EXPECT_EQ(got.at(0, "Value"), 4.0);  // t = 3..6, each with its lags in the group
      const e2e::Table westimates = e2e::table(s.out, "ParameterEstimates OLS 0");
      const e2e::Table gestimates = e2e::table(r.out, "ParameterEstimates OLS " + std::to_string(g - 1));
      ASSERT_EQ(gestimates.rows.size(), 2u) << r.out;
      ASSERT_EQ(westimates.rows.size(), 2u) << s.out;
      for (size_t j = 0; j < 2; ++j)
        EXPECT_NEAR(gestimates.at(j, "Estimate"), westimates.at(j, "Estimate"),
                    1e-9 * (1 + std::fabs(westimates.at(j, "Estimate"))));
    }
  }
}

// A fault of the data found in a RANGE run names the data set's file and
// the line its row starts on (a blank line, rows out of range and the line
// breaks of quoted cells before it count), never the rows in range as a file
// of their own: the same message as the run without RANGE.
TEST(RangeBy, AFaultOfTheRowsInRangeNamesTheDataSetsLine) {
  struct Data {
    const char* text;
    const char* row;  // the line of the row that comes back
  };
  const Data datas[] = {
      {"t,id,x,y\n1,1,1,2\n\n2,1,2,3\n3,2,4,5\n4,3,4,4\n5,2,5,6\n6,1,5,6\n", "7"},
      {"t,id,x,y,note\n1,1,1,2,\"a\nb\"\n\n2,1,2,3,c\n3,2,4,5,\"d\n\ne\"\n4,3,4,4,f\n5,2,5,6,g\n6,1,5,6,h\n", "10"},
  };
  struct Case {
    const char* program;
    const char* before;  // the message, up to the row
    const char* after;
  };
  const Case cases[] = {
      {"y = x;\nsolve y / data=d out=o;\nby id;\n", "./d.csv: row ",
       ": the BY variables come back to values of an earlier group"},
      {"parms a 1 b 1 s2 1;\ny = a + u + b*x;\nrandom u ~ normal(s2) / subject=id;\nfit y / data=d;\n", "RANDOM: row ",
       " of ./d.csv comes back to the subject id=2"},
  };
  for (const Data& d : datas) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.text) + c.program);
      const std::string message = std::string(c.before) + d.row + c.after;
      for (const char* range : {"", "range t = 2 to 6;\n"}) {
        Workspace w;
        w.write("d.csv", d.text);
        w.write("p.mdl", std::string(range) + c.program);
        const Result r = w.run("p.mdl");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << range << r.err;
        EXPECT_EQ(r.err.find("/tmp/"), std::string::npos) << r.err;
      }
    }
  }
}

// A text column the program does not read whose quoted cells hold line
// breaks, commas and quotes, in lead-in rows and in rows in range: every row
// goes whole to the rows RANGE keeps, and the solve is the one of the panel
// without such cells.
TEST(RangeBy, RowsWhoseCellsHoldLineBreaksGoWhole) {
  const auto withnotes = [](const std::map<std::string, std::string>& notes) {
    std::istringstream in(kLagPanel);
    std::string line, out;
    std::getline(in, line);
    out = line + ",note\n";
    while (std::getline(in, line)) {
      const std::string at = line.substr(0, line.find(',', 2));  // "g,t"
      out += line + "," + (notes.count(at) != 0 ? notes.at(at) : "n") + "\n";
    }
    return out;
  };
  const std::string statement = "solve y / simulate static data=d out=rs;";
  Workspace plain;
  plain.write("d.csv", withnotes({}));
  plain.write("p.mdl", lagprogram("lag", 2, 4, true, statement));
  ASSERT_EQ(plain.run("p.mdl --quiet").status, 0);
  const auto expected = rangebysolved(plain.dir / "rs.csv", 0);
  ASSERT_EQ(expected.size(), 9u);
  EXPECT_NEAR(expected.at({2, 2}), 1 + 0.5 * 1 + 2, 1e-12);  // from its lead-in row's y
  // the lead-in row of group 2, a row in range of group 1, the last row in
  // range of group 3, and rows out of range after them
  const std::map<std::string, std::string> notes = {
      {"2,1", "\"a\nb\""}, {"1,3", "\"c,\"\"d\"\"\n\ne\""}, {"3,4", "\"\n\""}, {"3,5", "\"f\ng\""}};
  Workspace w;
  w.write("d.csv", withnotes(notes));
  w.write("p.mdl", lagprogram("lag", 2, 4, true, statement));
  const Result r = w.run("p.mdl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rangebysolved(w.dir / "rs.csv", 0), expected) << e2e::readfile(w.dir / "rs.csv");
}

// The checks a run makes of its rows (the SUBJECT variables' runs, the BY
// groups of a RANGE's lead-in rows) read them from the one reading of the
// data file: the file is opened once, and once more with RANGE to copy the
// rows in range.  The opens are counted by the system's file events.
TEST(RangeBy, TheChecksOfTheRowsReadTheDataFileOnce) {
  struct Case {
    const char* what;
    const char* program;
    int opens;
  };
  const Case cases[] = {
      {"subjects", "parms a 1 b 1 s2 1;\ny = a + u + b*x;\nrandom u ~ normal(s2) / subject=g;\nfit y / data=d;\n", 1},
      {"RANGE by groups with a lead-in", "parms a 1 c 0.5;\nby g;\nrange t = 2 to 4;\ny = a + c*lag(y) + x;\n"
       "solve y / simulate static data=d out=rs;\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    w.write("d.csv", kLagPanel);
    w.write("p.mdl", c.program);
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reads and closes are watched too: two opens in a row would be told as one.
    ASSERT_GE(inotify_add_watch(fd, (w.dir / "d.csv").c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE), 0);
    const Result r = w.run("p.mdl --quiet");
    EXPECT_EQ(r.status, 0) << r.err;
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(fd, events, sizeof events)) > 0;)
      for (const char* p = events; p < events + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_OPEN) != 0) ++opens;
        p += sizeof(inotify_event) + e->len;
      }
    close(fd);
    EXPECT_EQ(opens, c.opens);
  }
}
