// What the command-line tests share: files read whole, CSV lines and data
// files, the exit status of a command, and the tables of CSV output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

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

// A data file as columns by name; "." is missing (NaN).
inline std::map<std::string, std::vector<double>> readcsv(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = split(line);
  std::map<std::string, std::vector<double>> cols;
  while (std::getline(in, line)) {
    const std::vector<std::string> cells = split(line);
    for (size_t k = 0; k < names.size() && k < cells.size(); ++k)
      cols[names[k]].push_back(cells[k] == "." ? std::nan("") : std::stod(cells[k]));
  }
  return cols;
}

// The exit status of a std::system call, -1 when the command did not exit.
inline int exitstatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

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

}  // namespace e2e
