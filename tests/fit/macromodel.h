// The interwar macro model the full-information tests fit: consumption,
// investment and private wages, with the identities X = C + I + G and
// P = X - T - Wp substituted into the Jacobian with respect to (C, I, Wp).
// Parameters a0..a3, b0..b3, c0..c3 (q[0..11]); the data are the 21 years of
// tests/fixtures/klein.csv that have every lag.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "buildpaths.h"

namespace fittest {

struct MacroObs {
  double c, p, plag, wp, wg, i, klag, x, xlag, a;
};

inline std::vector<MacroObs> macrodata() {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/tests/fixtures/klein.csv");
  std::string line;
  std::getline(in, line);
  std::vector<MacroObs> out;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (f.size() < 15 || f[4] == "." || f[11] == ".") continue;
    auto v = [&](int k) { return std::stod(f[static_cast<size_t>(k)]); };
    // year trend consump corpProf corpProfLag privWage wages invest capitalLag
    // capital gnp gnpLag govWage govExp taxes
    out.push_back({v(2), v(3), v(4), v(5), v(12), v(7), v(8), v(10), v(11), v(1)});
  }
  return out;
}

// The residuals of the three behavioural equations.
inline void macroresid(const MacroObs& o, const double* q, double* r) {
  r[0] = o.c - q[0] - q[1] * o.p - q[2] * o.plag - q[3] * (o.wp + o.wg);
  r[1] = o.i - q[4] - q[5] * o.p - q[6] * o.plag - q[7] * o.klag;
  r[2] = o.wp - q[8] - q[9] * o.x - q[10] * o.xlag - q[11] * o.a;
}

// The Jacobian of the residuals with respect to (C, I, Wp), row major.
inline std::vector<double> macrojac(const double* q) {
  return {1 - q[1], -q[1], q[1] - q[3], -q[5], 1 - q[5], q[5], -q[9], -q[9], 1.0};
}

}  // namespace fittest
