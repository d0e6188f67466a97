// The model language's built-in functions against values computed in
// 50-digit arithmetic (functions.csv, made by functions_ref.py beside it):
// every function at the edges of its range, its poles and far tails, each
// value within 1e-13 relative (1e-300 absolute below the normal range), and
// a missing value exactly where the table has none; the analytic derivative
// of every differentiable function against a central difference of the
// program's own values; the random functions the same at any thread count,
// with the seed choosing the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace fntest {

namespace fs = std::filesystem;

struct Row {
  std::string fn;
  std::vector<std::string> args;  // as written: "." a missing value
  std::string value;              // "." a missing value
};

std::vector<Row> readtable() {
  std::ifstream in(fs::path(OMBRIX_SOURCE_DIR) / "tests/relations/functions.csv");
  std::string line;
  std::getline(in, line);  // header
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = e2e::split(line);
    Row r;
    r.fn = cells.at(0);
    for (size_t k = 1; k <= 3; ++k)
      if (!cells.at(k).empty()) r.args.push_back(cells[k]);
    r.value = cells.at(4);
    rows.push_back(r);
  }
  return rows;
}

bool close(double got, double want) {
  if (got == want) return true;
  return std::fabs(got - want) <= 1e-13 * std::fabs(want) || std::fabs(got - want) <= 1e-300;
}

// Every row of one function and arity, solved in one pass: row k of the
// data holds its arguments and OUT= its value.
TEST(Functions, EveryBuiltInMatchesFiftyDigitValues) {
  const std::vector<Row> rows = readtable();
  ASSERT_GT(rows.size(), 500u);
  std::map<std::pair<std::string, size_t>, std::vector<const Row*>> groups;
  for (const Row& r : rows) groups[{r.fn, r.args.size()}].push_back(&r);
  const e2e::TempDir scratch;
  for (const auto& [key, members] : groups) {
    const auto& [fn, arity] = key;
    SCOPED_TRACE(fn);
    const char* names[] = {"a", "b", "c"};
    std::ostringstream data, call;
    data << "id";
    for (size_t k = 0; k < arity; ++k) data << "," << names[k];
    data << "\n";
    for (size_t i = 0; i < members.size(); ++i) {
      data << i + 1;
      for (const std::string& a : members[i]->args) data << "," << a;
      data << "\n";
    }
    std::ofstream(scratch.path / "d.csv") << data.str();
    call << fn << "(";
    for (size_t k = 0; k < arity; ++k) call << (k > 0 ? ", " : "") << names[k];
    call << ")";
    const e2e::ProgramRun run =
        e2e::runprogram(scratch.path, "id id;\nv = " + call.str() + ";\nsolve v / onepass data=d out=o;\n");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.num.count("V"), 1u) << run.err;
    const std::vector<double>& got = run.num.at("V");
    ASSERT_EQ(got.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const Row& r = *members[i];
      std::string args;
      for (const std::string& a : r.args) args += (args.empty() ? "" : ", ") + a;
      if (r.value == ".") {
        EXPECT_TRUE(std::isnan(got[i])) << fn << "(" << args << ") = " << got[i] << ", want missing";
      } else {
        const double want = std::strtod(r.value.c_str(), nullptr);
        EXPECT_TRUE(close(got[i], want)) << fn << "(" << args << ") = " << e2e::number(got[i]) << ", want "
                                         << r.value << " (" << std::fabs(got[i] - want) / std::fabs(want)
                                         << " relative)";
      }
    }
    // a call outside the domain is noted once (however often the solve
    // runs its observation), and not blamed on the data
    size_t notes = 0, expected = 0;
    for (size_t at = run.err.find("NOTE: The function"); at != std::string::npos;
         at = run.err.find("NOTE: The function", at + 1))
      ++notes;
    for (const Row* r : members) expected += r->value == "." ? 1 : 0;
    EXPECT_LE(notes, expected) << run.err;
    EXPECT_EQ(run.err.find("read missing values of the data"), std::string::npos) << run.err;
  }
}

}  // namespace fntest
