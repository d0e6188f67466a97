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
  int32_t type = 0;     // the column's type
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

// The tables in rendering order: by group number, then creation; attached
// tables follow their parent.
std::vector<const Table*> ordered(const Channel& channel);
// The group-heading function the front end set (a copy; null when none).
std::function<std::string(int64_t)> groupheading();

}  // namespace ombhost::tables
