// What the command-line tests share: files read whole, CSV lines and data
// files, the exit status of a command, and the tables of CSV output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/stream.h"
#include "buildpaths.h"

#define OMBRIX_CLI (::e2e::cli())

namespace e2e {

using testdata::Stream;

// The program under test: the one built beside these tests, or the one the
// environment's OMBRIX_TEST_CLI names (the sanitized build runs these same
// tests on its own program).
inline const char* cli() {
  static const char* const path = [] {
    const char* env = std::getenv("OMBRIX_TEST_CLI");
    return env != nullptr && *env != '\0' ? env : OMBRIX_CLI_BUILT;
  }();
  return path;
}

namespace fs = std::filesystem;

inline std::string readfile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cells of one line; a trailing separator gives a last, empty cell.
inline std::vector<std::string> split(const std::string& line, char sep = ',') {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string cell;
  while (std::getline(s, cell, sep)) out.push_back(cell);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// A data file as columns by name; "." is missing (NaN); text cells and
// empty ones are left out.
inline std::map<std::string, std::vector<double>> readcsv(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::map<std::string, std::vector<double>> cols;
  if (!std::getline(in, line)) return cols;
  const std::vector<std::string> names = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      char* end = nullptr;
      const double v = std::strtod(cells[k].c_str(), &end);
      if (cells[k] == ".") {
        cols[names[k]].push_back(std::nan(""));
      } else if (!cells[k].empty() && *end == '\0') {
        cols[names[k]].push_back(v);
      }
    }
  }
  return cols;
}

// The fields of one CSV line, double quotes honoured ("a,b" is one field).
inline std::vector<std::string> csvfields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t k = 0; k < line.size(); ++k) {
    const char ch = line[k];
    if (quoted && ch == '"' && k + 1 < line.size() && line[k + 1] == '"') {
      out.back() += '"';
      ++k;
    } else if (ch == '"') {
      quoted = !quoted;
    } else if (ch == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += ch;
    }
  }
  return out;
}

// The header of the index that `--output csv` prints on stdout, a row per
// table file written to the output directory.
inline const std::string kCsvIndexHeader = "file,run,statement,line,table,stage,group,by,title";

// The tables of `--output csv` as one text that table() reads: for each row
// of the index `index` (stdout), the table's internal name ("NAME STAGE
// GROUP") on a line, its file from `outdir`, and a blank line.  Anything else
// than an index comes back as it is.
inline std::string csvtables(const fs::path& outdir, const std::string& index) {
  if (index.compare(0, kCsvIndexHeader.size() + 1, kCsvIndexHeader + "\n") != 0) return index;
  std::stringstream s(index);
  std::string line, out;
  std::getline(s, line);
  while (std::getline(s, line)) {
    const std::vector<std::string> f = csvfields(line);
    if (f.size() < 9) continue;
    if (!out.empty()) out += "\n";
    out += f[4] + " " + f[5] + " " + f[6] + "\n" + readfile(outdir / f[0]);
  }
  return out;
}

// A command's stdout saved in `path`, the tables of `--output csv` read at
// once from the file's directory (the output directory of the tests).
inline std::string readout(const fs::path& path) { return csvtables(path.parent_path(), readfile(path)); }

// The output directory of a command with arguments `args` run in `dir`:
// --out-dir's, else the program's directory.
inline fs::path outdirof(const fs::path& dir, const std::string& args) {
  fs::path outdir = dir;
  std::stringstream words(args);
  std::string word, previous;
  bool given = false;
  while (words >> word) {
    if (previous == "--out-dir") {
      outdir = dir / word;
      given = true;
    } else if (!given && word.size() > 4 && word.compare(word.size() - 4, 4, ".mdl") == 0) {
      outdir = (dir / word).parent_path();
    }
    previous = word;
  }
  return outdir;
}

// The exit status of a std::system call, -1 when the command did not exit.
// The value in column `col` (0-based) of the CSV row that starts with `name,`.
inline double cell(const std::string& out, const std::string& name, int col) {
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

inline int exitstatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// A program run as p.mdl in dir (the command's further arguments in args),
// with its OUT= data set read from o.csv there.
struct ProgramRun {
  int status = -1;
  std::string err;
  std::string out;                                        // the printed tables
  std::map<std::string, std::vector<double>> num;        // numeric columns of OUT=
  std::map<std::string, std::vector<std::string>> text;  // every column as text
};

inline ProgramRun runprogram(const fs::path& dir, const std::string& program, const std::string& args = "") {
  std::ofstream(dir / "p.mdl") << program;
  fs::remove(dir / "o.csv");
  const std::string cmd = "cd '" + dir.string() + "' && " + cli() + " p.mdl " + args + " >out.txt 2>err.txt";
  ProgramRun r;
  r.status = exitstatus(std::system(cmd.c_str()));
  r.err = readfile(dir / "err.txt");
  r.out = readfile(dir / "out.txt");
  std::ifstream in(dir / "o.csv");
  std::string line;
  if (!std::getline(in, line)) return r;
  const std::vector<std::string> names = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
      r.text[names[k]].push_back(cells[k]);
      char* end = nullptr;
      const double v = cells[k] == "." ? std::nan("") : std::strtod(cells[k].c_str(), &end);
      if (cells[k] == "." || (end != nullptr && *end == '\0' && !cells[k].empty())) r.num[names[k]].push_back(v);
    }
  }
  return r;
}

// A table of CSV output: its header and rows.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  double at(size_t row, const std::string& col) const {
    for (size_t j = 0; j < header.size(); ++j)
      if (header[j] == col) return std::stod(rows.at(row).at(j));
    ADD_FAILURE() << "no column " << col;
    return NAN;
  }
};

// The table whose title line is `title` ("ParameterEstimates OLS 0"): the
// header, then the rows up to the next blank line.
inline Table table(const std::string& out, const std::string& title) {
  Table t;
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line))
    if (line == title) break;
  if (!std::getline(s, line)) return t;
  t.header = split(line);
  while (std::getline(s, line) && !line.empty()) t.rows.push_back(split(line));
  return t;
}

// Gauss-Jordan elimination with partial pivoting on an augmented matrix of n
// rows: its leading n x n block becomes the identity and the columns after it
// the solution (the inverse, when they started as the identity).
inline void gaussjordan(std::vector<std::vector<double>>& m) {
  const size_t n = m.size();
  for (size_t c = 0; c < n; ++c) {
    size_t piv = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    std::swap(m[c], m[piv]);
    const double d = m[c][c];
    for (double& e : m[c]) e /= d;
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = m[r][c];
      for (size_t k = 0; k < m[r].size(); ++k) m[r][k] -= f * m[c][k];
    }
  }
}

// The inverse of a small square matrix.
inline std::vector<std::vector<double>> inverse(std::vector<std::vector<double>> m) {
  const size_t n = m.size();
  for (size_t r = 0; r < n; ++r) {
    m[r].resize(2 * n, 0.0);
    m[r][n + r] = 1.0;
  }
  gaussjordan(m);
  std::vector<std::vector<double>> out(n, std::vector<double>(n));
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) out[r][c] = m[r][n + c];
  return out;
}

// Eigenvalues (largest first) and eigenvectors (columns) of a small
// symmetric matrix by cyclic Jacobi rotations.
inline void symeigen(std::vector<std::vector<double>> a, std::vector<double>* values,
                     std::vector<std::vector<double>>* vectors) {
  const size_t n = a.size();
  std::vector<std::vector<double>> v(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) v[i][i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a[p][q] * a[p][q];
    if (off < 1e-30) break;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (size_t k = 0; k < n; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x][x] > a[y][y]; });
  values->clear();
  *vectors = std::vector<std::vector<double>>(n, std::vector<double>(n));
  for (size_t k = 0; k < n; ++k) {
    values->push_back(a[order[k]][order[k]]);
    for (size_t j = 0; j < n; ++j) (*vectors)[j][k] = v[j][order[k]];
  }
}

// The inner product of two vectors of one length.
inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// A number written with every digit it needs to read back the same double.
inline std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// The Hessian of f at v by central differences of step h in each pair of
// coordinates.
inline std::vector<std::vector<double>> diffhessian(const std::function<double(const std::vector<double>&)>& f,
                                                    const std::vector<double>& v, double h) {
  const size_t n = v.size();
  std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      auto at = [&](double di, double dj) {
        std::vector<double> w = v;
        w[i] += di;
        w[j] += dj;
        return f(w);
      };
      m[i][j] = (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
    }
  return m;
}

// Standard normal draws from a fixed 64-bit generator (Box-Muller), the same
// on every platform.
struct Noise {
  uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// The product of a matrix and a vector.
inline std::vector<double> mulv(const std::vector<std::vector<double>>& a, const std::vector<double>& v) {
  std::vector<double> out(a.size(), 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < v.size(); ++j) out[i] += a[i][j] * v[j];
  return out;
}

// The transpose and the product of small dense matrices (rows of columns).
inline std::vector<std::vector<double>> transpose(const std::vector<std::vector<double>>& a) {
  std::vector<std::vector<double>> t(a[0].size(), std::vector<double>(a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}
inline std::vector<std::vector<double>> mul(const std::vector<std::vector<double>>& a,
                                            const std::vector<std::vector<double>>& b) {
  std::vector<std::vector<double>> c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < b.size(); ++k)
      for (size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}


// A scratch directory for command runs, removed with the object.
struct Result {
  int status = -1;
  std::string out, err;
};
// A scratch directory for one test, removed with what it holds at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/omb2eXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct Workspace {
  fs::path dir;
  Workspace() {
    char tmpl[] = "/tmp/omb2eXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Workspace() { fs::remove_all(dir); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
  // ombrix with `args` in the directory: its exit status and its two outputs.
  Result run(const std::string& args) const {
    const std::string cmd = "cd '" + dir.string() + "' && " + OMBRIX_CLI + " " + args + " >stdout.txt 2>stderr.txt";
    Result r;
    r.status = exitstatus(std::system(cmd.c_str()));
    // CSV tables go to files in the output directory: read them now, before
    // another run of the program writes its own.
    r.out = csvtables(outdirof(dir, args), readfile(dir / "stdout.txt"));
    r.err = readfile(dir / "stderr.txt");
    return r;
  }
};

// Runs `program` on the data `csv` (as d.csv): the run must fail, and its
// errors must hold `message`.
inline void expectrefused(const std::string& program, const std::string& csv, const std::string& message) {
  Workspace ws;
  ws.write("d.csv", csv);
  ws.write("p.mdl", program);
  const Result r = ws.run("p.mdl --output csv");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

}  // namespace e2e
