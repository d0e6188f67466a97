// The bundled certified nonlinear least-squares problem (an exponential rise
// to a ceiling, 14 observations) fitted from the command line from each of
// its two certified starts, against the certified values.
#include "e2e.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using e2e::readfile;

// The value in column `col` (0-based) of the CSV row that starts with `name,`.
double cell(const std::string& out, const std::string& name, int col) {
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind(name + ",", 0) != 0) continue;
    std::stringstream row(line);
    std::string v;
    for (int i = 0; i <= col && std::getline(row, v, ','); ++i) {
    }
    return std::stod(v);
  }
  ADD_FAILURE() << "no row " << name << " in\n" << out;
  return NAN;
}

TEST(CertifiedNonlinearFit, BothStartsReachTheCertifiedValues) {
  char tmpl[] = "/tmp/ombexXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path example = fs::path(OMBRIX_EXAMPLES) / "exprise";
  fs::copy_file(example / "exprise.csv", dir / "exprise.csv");
  const std::string program = readfile(example / "exprise.mdl");
  struct Start {
    const char* from;
    const char* to;
  };
  for (const Start& s : {Start{"b1 500 b2 0.0001", "b1 500 b2 0.0001"}, Start{"b1 500 b2 0.0001", "b1 250 b2 0.0005"}}) {
    SCOPED_TRACE(s.to);
    const std::string text = std::regex_replace(program, std::regex(s.from), s.to);
    ASSERT_NE(text.find(s.to), std::string::npos);
    std::ofstream(dir / "p.mdl") << text;
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " p.mdl --output csv >out.txt 2>err.txt";
    const int raw = std::system(cmd.c_str());
    ASSERT_EQ(e2e::exitstatus(raw), 0) << readfile(dir / "err.txt");
    const std::string out = e2e::readout(dir / "out.txt");
    // estimates, standard errors and the residual sum of squares, to nine digits
    auto near = [](double got, double want) { EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)); };
    near(cell(out, "B1", 1), 2.3894212918e+02);
    near(cell(out, "B2", 1), 5.5015643181e-04);
    near(cell(out, "B1", 2), 2.7070075241e+00);
    near(cell(out, "B2", 2), 7.2668688436e-06);
    near(cell(out, "Y", 3), 1.2455138894e-01);
  }
  fs::remove_all(dir);
}

}  // namespace
