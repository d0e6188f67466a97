// The table-output sibling `zvgrun`: keeps every table of a channel in
// memory with typed columns and renders them when the channel closes, as
// aligned text, CSV, JSON or HTML.  The output does not depend on thread
// timing: tables are ordered by their group number (the number at the end of
// the path name; run-level tables, -1 or none, first), then by stage (the
// middle of the path name, in the order the stages first made a table), then
// by their place among a stage's results (see tables::ordered) and creation.
//
// A path name "NAME STAGE GROUP" is the table's internal name: text and HTML
// show a title made for a reader instead, JSON and CSV keep the parts as
// fields beside that title.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zvhost.h"

namespace omb {
struct ZvTableChannel;
}

namespace ombhost {

enum class TableFormat { kText, kCsv, kJson, kHtml };

// A column type of the host's own tables (not one of the library's): each
// cell brings its own type and digits in a TableMixedValue, so a column of
// labelled values holds numbers as numbers beside texts.
inline constexpr int32_t kTableMixed = 0x4D;
struct TableMixedValue {
  int32_t type = 4;      // omb::kOutInt32, omb::kOutDouble or omb::kOutText8
  int32_t digits = 0;    // significant digits of a double in text and HTML; 0: the column's
  int32_t integer = 0;
  double number = 0;
  const char* text = nullptr;  // zero-terminated UTF-8; null: a missing cell
};

// What the renderers know of the run whose tables a channel holds: JSON gives
// it with the run's tables, CSV with each table file; each table of a BY
// group carries the group's BY values (numbers as numbers in JSON).
struct TableRunInfo {
  int number = 0;                 // 1-based place of the statement among the runs
  std::string statement;          // "FIT", "SOLVE"
  int line = 0;                   // of the statement in the program
  std::string program;            // the program's file name without directory and extension
  std::vector<std::string> byvars;
  std::vector<bool> bynumeric;    // per BY variable
  std::vector<std::vector<std::string>> byvalues;  // per group, per BY variable, as an output data set writes it
};
// Process-wide; the front end sets it before each run.
void tablessetrun(TableRunInfo info);

// Where the CSV format writes its files: one CSV file per table, named
// "<program>-<run>-<table>[-<stage>][-g<group>].csv" (tablescsvname); the
// text sink of tablessetoutput receives one index row per file.  Null: the
// files are not written.  `commit`, when given, is called after the writer
// has had every file of a channel: the files take their places then, and
// the index rows go to the sink only when it returns true.  Process-wide.
void tablessetcsvfiles(std::function<void(const std::string& name, std::string_view content)> writer,
                       std::function<bool()> commit = nullptr);

// One document for the whole program in the format of tablessetoutput: the
// begin writes its head to the sink (HTML: doctype, charset and title; JSON:
// the opening of {"program":...,"runs":[...]}; CSV: the index's header row),
// each closing channel its run, the end its tail.  Without a document a
// channel renders on its own (a JSON run object, HTML tables).
void tablesbegindocument(const std::string& program);
void tablesenddocument();

// Fills the methods of a `zvgrun` handle (the sibling registry calls it).
void buildtables(omb::ZvSibling* handle);

// Where a closing channel renders its tables, and in which format.  A null
// sink writes to stdout.  Process-wide; the front end sets it once.
void tablessetoutput(TableFormat format, std::function<void(std::string_view)> sink);

// The heading of a group's tables in the text and HTML formats (the BY
// values of the group, say): called with each group number >= 0 before the
// group's first table; an empty text or a null function shows none.
// Process-wide; the front end sets it for each run.
void tablessetgroupheadings(std::function<std::string(int64_t)> heading);

// "text", "csv", "json", "html" -> the format; false for anything else.
bool tablesparseformat(std::string_view name, TableFormat* format);

// The tables of an open channel rendered in a format (for the front end's
// own use and for tests).  CSV: every table under a line of its path name, a
// blank line between two, missing values by their codes (".", ".B", ...).
std::string tablesrender(const omb::ZvTableChannel* channel, TableFormat format);

// The text of one cell as the renderers show it: missing values as ".",
// "._", ".A" .. ".Z"; doubles with `digits` significant digits.
std::string tablesformatdouble(double value, int digits);

// A p-value as text and HTML show it: "<.0001" below 1e-4, else 4 decimals;
// missing codes as tablesformatdouble.
std::string tablesformatpvalue(double value);

// The title a reader sees for a table of path name `path` ("NAME STAGE
// GROUP") whose own title is `title` (may be empty).
std::string tablestitle(const std::string& path, const std::string& title);

}  // namespace ombhost
