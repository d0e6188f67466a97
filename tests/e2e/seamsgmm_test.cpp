// GMM on the generated simultaneous system of three groups, checked by
// relations that hold whatever the data: the estimates do not depend on the
// stages run before GMM or on HCCME= (which GMM does not use), nor on the
// units of an instrument; a restriction gives what the model with the
// restricted value written in gives.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kSeamsgmmParms = "parms a0 a1 a2 a3 b0 b1 b2 b3;\n";
const char* const kSeamsgmmEquations =
    "y1 = a0 + a1*x1 + a2*x2 + a3*y2;\n"
    "y2 = b0 + b1*z1 + b2*z2 + b3*x1;\n"
    "instruments x1 x2 z1 z2;\n";

// What one stage printed: each parameter's estimate and standard error, the
// objective, and the rows of its test table by type.
struct SeamsgmmFit {
  int status = -1;
  std::string err;
  std::map<std::string, double> est, se, test;
  double objective = NAN;
};

// The seams data as d.csv, x1 multiplied by `x1scale`.
void seamsgmmwritedata(const e2e::Workspace& ws, double x1scale) {
  std::ifstream in(fs::path(OMBRIX_FIXTURES) / "seams.csv");
  std::string line, out;
  std::getline(in, line);
  const std::vector<std::string> names = e2e::split(line);
  out = line + "\n";
  while (std::getline(in, line)) {
    std::vector<std::string> cells = e2e::split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k)
      if (names[k] == "x1" && x1scale != 1.0) cells[k] = e2e::number(std::stod(cells[k]) * x1scale);
    for (size_t k = 0; k < cells.size(); ++k) out += (k ? "," : "") + cells[k];
    out += "\n";
  }
  ws.write("d.csv", out);
}

// Runs `program` on the seams data and reads the tables of stage `stage`.
SeamsgmmFit runfit(const std::string& program, const std::string& stage = "GMM", double x1scale = 1.0) {
  e2e::Workspace ws;
  seamsgmmwritedata(ws, x1scale);
  ws.write("p.mdl", program);
  const e2e::Result r = ws.run("p.mdl --output csv");
  SeamsgmmFit f;
  f.status = r.status;
  f.err = r.err;
  const e2e::Table pe = e2e::table(r.out, "ParameterEstimates " + stage + " 0");
  for (size_t i = 0; i < pe.rows.size(); ++i) {
    f.est[pe.rows[i][0]] = pe.at(i, "Estimate");
    f.se[pe.rows[i][0]] = pe.rows[i][2].empty() ? NAN : pe.at(i, "StdErr");
  }
  const e2e::Table st = e2e::table(r.out, "EstSummaryStats " + stage + " 0");
  for (size_t i = 0; i < st.rows.size(); ++i)
    if (st.rows[i][0] == "Objective") f.objective = std::stod(st.rows[i][1]);
  const e2e::Table tt = e2e::table(r.out, "TestResults " + stage + " 0");
  for (size_t i = 0; i < tt.rows.size(); ++i) f.test[tt.rows[i][1]] = tt.at(i, "Statistic");
  return f;
}

void seamsgmmexpectnear(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// GMM weights its moments by the inverse of their covariance at the 2SLS
// estimates, whichever system stage ran in between and whatever HCCME= says
// (the sandwich belongs to the least-squares and instrumental stages).
TEST(SeamsGmm, SameEstimatesWhateverStagesAndHccmeRanBefore) {
  const SeamsgmmFit plain = runfit(std::string(kSeamsgmmParms) + kSeamsgmmEquations + "fit y1 y2 / gmm data=d;\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.est.size(), 8u);
  const char* const kOptions[] = {
      "3sls gmm hccme=1 converge=1e-12 maxiter=1000", "sur gmm hccme=1", "3sls gmm hccme=3",
      "2sls gmm hccme=1", "3sls gmm",
  };
  for (const char* options : kOptions) {
    const SeamsgmmFit f = runfit(std::string(kSeamsgmmParms) + kSeamsgmmEquations + "fit y1 y2 / " + options + " data=d;\n");
    ASSERT_EQ(f.status, 0) << options << "\n" << f.err;
    for (const auto& [name, v] : plain.est) {
      seamsgmmexpectnear(f.est.at(name), v, 1e-8, std::string(options) + " " + name);
      seamsgmmexpectnear(f.se.at(name), plain.se.at(name), 1e-8, std::string(options) + " stderr " + name);
    }
    seamsgmmexpectnear(f.objective, plain.objective, 1e-8, std::string(options) + " objective");
  }
}

// The GMM objective is invariant to the units of an instrument: x1 in
// thousands leaves the objective and scales the coefficients of x1 by 1/1000,
// after a 3SLS stage with HCCME= as well.
TEST(SeamsGmm, InvariantToTheUnitsOfAnInstrumentAfterHccme) {
  const std::string program = std::string(kSeamsgmmParms) + kSeamsgmmEquations + "fit y1 y2 / 3sls gmm hccme=1 data=d;\n";
  const SeamsgmmFit base = runfit(program);
  const SeamsgmmFit scaled = runfit(program, "GMM", 1000.0);
  ASSERT_EQ(base.status, 0) << base.err;
  ASSERT_EQ(scaled.status, 0) << scaled.err;
  for (const auto& [name, v] : base.est) {
    const double factor = name == "A1" || name == "B3" ? 1000.0 : 1.0;
    seamsgmmexpectnear(scaled.est.at(name) * factor, v, 1e-7, name);
  }
  seamsgmmexpectnear(scaled.objective, base.objective, 1e-7, "objective");
}

// A restriction that fixes a parameter gives the GMM fit of the model with
// the value written in: the same estimates, standard errors and objective
// (whose weight matrix divides by the parameters actually estimated), and
// the same Wald and likelihood-ratio tests, for one equation and for two.
TEST(SeamsGmm, RestrictionIsTheSubstitutedModel) {
  const std::string substituted =
      "parms a0 a1 a3 b0 b1 b2 b3;\n"
      "y1 = a0 + a1*x1 - 0.8*x2 + a3*y2;\n"
      "y2 = b0 + b1*z1 + b2*z2 + b3*x1;\n"
      "instruments x1 x2 z1 z2;\n";
  const std::string restricted = std::string(kSeamsgmmParms) + kSeamsgmmEquations + "restrict a2 = -0.8;\n";
  struct Case {
    const char* fit;
    bool test;
  };
  const Case kCases[] = {
      {"fit y1 / gmm data=d;\n", false},
      {"fit y1 y2 / gmm converge=1e-9 data=d;\ntest a1 = 1.5 / wald lr;\n", true},
      {"fit y1 y2 / gmm converge=1e-9 optimizer=vexo data=d;\n", false},
  };
  for (const Case& c : kCases) {
    const SeamsgmmFit r = runfit(restricted + c.fit);
    const SeamsgmmFit s = runfit(substituted + c.fit);
    ASSERT_EQ(r.status, 0) << c.fit << r.err;
    ASSERT_EQ(s.status, 0) << c.fit << s.err;
    ASSERT_FALSE(s.est.empty()) << c.fit;
    seamsgmmexpectnear(r.est.at("A2"), -0.8, 1e-12, c.fit);
    for (const auto& [name, v] : s.est) {
      seamsgmmexpectnear(r.est.at(name), v, 1e-8, std::string(c.fit) + name);
      seamsgmmexpectnear(r.se.at(name), s.se.at(name), 1e-7, std::string(c.fit) + " stderr " + name);
    }
    seamsgmmexpectnear(r.objective, s.objective, 1e-9, std::string(c.fit) + " objective");
    if (!c.test) continue;
    ASSERT_EQ(s.test.count("Wald"), 1u);
    ASSERT_EQ(s.test.count("Likelihood Ratio"), 1u);
    seamsgmmexpectnear(r.test.at("Wald"), s.test.at("Wald"), 1e-6, "Wald");
    seamsgmmexpectnear(r.test.at("Likelihood Ratio"), s.test.at("Likelihood Ratio"), 1e-6, "LR");
  }
}

}  // namespace
