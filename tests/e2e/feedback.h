// A two-equation system with feedback and its estimates computed here, for
// the command-line tests that fit or solve it:
//   y1 = 1 + 0.5 y2 + x1 + u1,  y2 = 2 + 0.3 y1 + x2 + u2,
// its rows drawn from a fixed stream and written through the reduced form,
// and the least-squares and two-stage estimates from the normal equations
// with plain matrix algebra.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {

using Column = std::vector<double>;
using Matrix = std::vector<std::vector<double>>;

struct FeedbackSystem {
  Column y1, y2, x1, x2;

  // n rows from the xorshift stream started at `seed` (not 0).
  FeedbackSystem(int n, uint64_t seed) {
    uint64_t state = seed;
    auto uniform = [&state]() {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    for (int i = 0; i < n; ++i) {
      const double a = 2 * uniform(), b = 2 * uniform(), u1 = uniform(), u2 = uniform();
      // y1 = 1 + 0.5 (2 + 0.3 y1 + b + u2) + a + u1
      const double v1 = (1 + 0.5 * (2 + b + u2) + a + u1) / (1 - 0.5 * 0.3);
      x1.push_back(a);
      x2.push_back(b);
      y1.push_back(v1);
      y2.push_back(2 + 0.3 * v1 + b + u2);
    }
  }

  // The rows as a data file y1,y2,x1,x2; with `groups`, a first column grp
  // puts the first half of the rows in group 1 and the rest in group 2.
  std::string csv(bool groups = false) const {
    std::string text = groups ? "grp,y1,y2,x1,x2\n" : "y1,y2,x1,x2\n";
    char line[200];
    for (size_t i = 0; i < y1.size(); ++i) {
      if (groups) {
        std::snprintf(line, sizeof line, "%d,", 2 * i < y1.size() ? 1 : 2);
        text += line;
      }
      std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g\n", y1[i], y2[i], x1[i], x2[i]);
      text += line;
    }
    return text;
  }
};

// Columns side by side as the rows of a matrix.
inline Matrix columns(const std::vector<Column>& cols) {
  Matrix m(cols[0].size(), Column(cols.size()));
  for (size_t i = 0; i < cols[0].size(); ++i)
    for (size_t j = 0; j < cols.size(); ++j) m[i][j] = cols[j][i];
  return m;
}

inline Column firstcolumn(const Matrix& m) {
  Column out;
  for (const Column& r : m) out.push_back(r[0]);
  return out;
}

// b = (X'X)^-1 X'y
inline Column leastsquares(const Column& y, const std::vector<Column>& xs) {
  const Matrix x = columns(xs), xt = transpose(x);
  return firstcolumn(mul(mul(inverse(mul(xt, x)), xt), columns({y})));
}

// b = (X'P X)^-1 X'P y with P = Z (Z'Z)^-1 Z'
inline Column twostage(const Column& y, const std::vector<Column>& xs, const std::vector<Column>& zs) {
  const Matrix x = columns(xs), z = columns(zs), zt = transpose(z), xt = transpose(x);
  const Matrix p = mul(mul(z, inverse(mul(zt, z))), zt);
  const Matrix xtp = mul(xt, p);
  return firstcolumn(mul(mul(inverse(mul(xtp, x)), xtp), columns({y})));
}

}  // namespace e2e
