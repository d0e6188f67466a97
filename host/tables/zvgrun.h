// The table-output sibling `zvgrun`: keeps every table of a channel in
// memory with typed columns and renders them when the channel closes, as
// aligned text, CSV, JSON or HTML.  The output does not depend on thread
// timing: tables are ordered by their group number (the number at the end of
// the path name; run-level tables, -1 or none, first) and then by creation.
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
// own use and for tests).
std::string tablesrender(const omb::ZvTableChannel* channel, TableFormat format);

// The text of one cell as the renderers show it: missing values as ".",
// "._", ".A" .. ".Z"; doubles with `digits` significant digits.
std::string tablesformatdouble(double value, int digits);

}  // namespace ombhost
