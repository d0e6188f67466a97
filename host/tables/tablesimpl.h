// The table sibling's objects, shared by its methods and its renderers.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "out/outsvc.h"
#include "zvgrun.h"

namespace ombhost::tables {

// One cell of a row.
struct Cell {
  bool set = false;     // false: no value was copied for this column
  int32_t type = 0;     // the column's type (the value's own in a kTableMixed column)
  int32_t digits = 0;   // of a double in a kTableMixed column; 0: the column's
  int32_t integer = 0;
  double number = 0;
  std::string text;     // UTF-8, trailing blanks removed
};

struct Table;

struct Column : omb::ZvTableColumn {
  Table* table = nullptr;
  size_t index = 0;
  std::string name;
  std::string label;    // UTF-8, at most 32 UTF-16 units of the source
  int32_t type = 0;
  uint64_t width = 0;
};

// Significant digits of a double column (the column's 32-bit word).
inline constexpr int32_t kDefaultDigits = 8;

struct Table : omb::ZvTable {
  uint64_t sequence = 0;
  int64_t number = -1;   // group number from the path name; -1 run level
  std::string path;
  std::string title;     // empty: none
  bool incomplete = false;
  std::string columngroup;
  std::vector<std::unique_ptr<Column>> columns;
  std::vector<Cell> pending;
  std::vector<std::vector<Cell>> rows;
  std::vector<Table*> attached;
  bool isattached = false;
  bool columnsdone = false;
  std::mutex mutex;
};

struct Channel : omb::ZvTableChannel {
  std::mutex mutex;
  uint64_t nextsequence = 0;
  std::vector<std::unique_ptr<Table>> tables;
};

std::string utf8(const char16_t* text, size_t maxunits);

// The parts of a path name "NAME STAGE GROUP" (the stage may be empty or
// hold blanks; the group is -1 without one).
struct PathParts {
  std::string name;
  std::string stage;
  int64_t group = -1;
};
PathParts splitpath(const std::string& path);

// The tables in rendering order: by group number; within a group by stage,
// in the order the stages made their first table (tables without a stage
// first); within a stage by their place among the stage's results (the
// minimization and convergence summaries, the residual summary, the
// estimates, their covariance matrices, the ESTIMATE statements' results, the
// summary statistics, the tests), then creation.  Attached tables follow
// their parent.
std::vector<const Table*> ordered(const Channel& channel);
// The group-heading function the front end set (a copy; null when none).
std::function<std::string(int64_t)> groupheading();
// The run the front end described (a copy).
TableRunInfo runinfo();

// The CSV format's files of a channel, in rendering order: each with its
// unique name, its contents and its row of the index.  A missing value is an
// empty cell, or with `codes` its code (".", ".B", ...): the form
// tablesrender gives, every table under its path name, for the front end's
// own checks and the tests.
struct CsvFile {
  std::string path;  // the table's path name
  std::string name;
  std::string content;
  std::string indexrow;
};
std::vector<CsvFile> csvfiles(const Channel& channel, bool codes);
// The index's header row.
std::string csvindexheader();
// The head and tail of a whole document in a format (empty where it has none).
std::string documenthead(TableFormat format, const std::string& program);
std::string documenttail(TableFormat format);

}  // namespace ombhost::tables
